#pragma once
// The 22-pixel strip at the bottom of the window: hover help, the daily message with its link,
// the zoom or size label, the fine-adjustment badge and the window's resize corner. The window
// writes its texts; the strip draws them and reports the corner drag and link clicks.
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "RemoteConfig.h"

namespace Lumora
{
class DeviceSettings;

// The message of the day `today` ("%Y-%m-%d"): the stored choice while it is that day's, else a new
// one stored for every window. Empty when the stored id is no longer offered.
FooterMessage pickFooterMessage (const juce::Array<FooterMessage>& messages, DeviceSettings& settings,
                                 const juce::String& today, juce::Random& random);

class Footer : public juce::Component
{
public:
    Footer();

    // The message's clickable link, always inside the text area; empty without a message, while
    // help is shown, or when the text area has no room for it.
    juce::Rectangle<float> messageLink() const;
    // Width of the left text area (from x = 12) once the size label and the badge are placed.
    float textAreaWidth() const;

    void paint (juce::Graphics& g) override;
    void mouseMove (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;

    std::function<void (const juce::String& url)> onLinkClicked;
    std::function<void (juce::Point<int> offset)> onResizeDrag; // since the press, logical pixels
    std::function<void()> onResizeStart;
    std::function<void()> onResizeEnd;
    FooterMessage message;
    bool linkHover = false;
    juce::String helpText;
    juce::String sizeLabel;
    bool fine = false;
    bool resizing = false;

private:
    bool inCorner (juce::Point<float> p) const;

    JUCE_DECLARE_NON_COPYABLE (Footer)
};
} // namespace Lumora
