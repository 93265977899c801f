#pragma once
// The one-line notice under the header; shown only while the account service is offline with a
// stored session, with a button that asks for a session check at once.
#include <juce_gui_basics/juce_gui_basics.h>

#include "DesignButton.h"

namespace Lumora
{
class UIHost;

class Banner : public juce::Component
{
public:
    explicit Banner (UIHost& host);

    // The notice laid out for a text area that wide; the window sizes the banner from its height.
    juce::TextLayout layoutText (float width) const;
    // Width of the retry button for its caption and font.
    float buttonWidth() const;

    void paint (juce::Graphics& g) override;
    void resized() override;

    UIHost& host;
    int kind = 0; // 0 hidden, 1 offline
    DesignButton retryButton { DesignButton::Style::outline, "Retry" };

    JUCE_DECLARE_NON_COPYABLE (Banner)
};
} // namespace Lumora
