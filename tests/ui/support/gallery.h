#pragma once
// One picture of the interface's building blocks, for review and for the snapshot tests: every
// icon at 12, 16 and 24 pixels; every button style, normal and hovered, and the button's
// variants (icon only, icon and caption, long captions, colour overrides); placeholder covers;
// the spinner at 0, 0.225 and 0.45 s; text in every weight with the characters the fonts must
// cover; wrapped text; a shadowed card; the wordmark and the sibling application's icon.
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "DesignButton.h"

namespace lumora_ui_test
{
class Gallery : public juce::Component
{
public:
    static constexpr int width = 680;
    static constexpr int height = 660;

    Gallery();
    ~Gallery() override;

    void paint (juce::Graphics& g) override;

    // The text line every weight is shown with.
    static juce::String sampleText();

private:
    Lumora::DesignButton& add (std::unique_ptr<Lumora::DesignButton> button, juce::Rectangle<int> bounds);

    std::vector<std::unique_ptr<Lumora::DesignButton>> buttons;
    juce::SharedResourcePointer<Lumora::Theme::Wordmark> wordmark;
};
} // namespace lumora_ui_test
