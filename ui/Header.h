#pragma once
// The strip across the top of the window: wordmark and product name, the loaded preset's cover,
// name and author line with an "EDITED" badge once the user moved away from its defaults, its
// actions (like, "Save to My Presets", "Save As…"), then "Sign In" or the account pill, and the
// settings button. Message thread only.
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "AccountPill.h"
#include "DesignButton.h"
#include "PresetRecord.h"
#include "Theme.h"

namespace Lumora
{
class UIHost;
class LumoraProcessor;

class Header : public juce::Component
{
public:
    explicit Header (UIHost& host);

    // Reloads the shown preset, the edited state and what is visible.
    void refresh();

    // A cloud preset: the id is "cloud/" and something after it.
    bool hasCover() const;
    // "From a file · F", "My Presets · F" or "By A".
    juce::String authorLine() const;
    // The author line opens the author's page: not a file, with an address.
    bool authorIsLink() const;
    bool isEdited() const noexcept { return edited; }
    const PresetRecord& shownRecord() const noexcept { return record; }

    // The loaded preset moved away from its defaults: a knob more than 0.002 away, or a module
    // switched against the preset. False while the processor has no defaults for it.
    static bool computeEdited (LumoraProcessor& processor);

    void paint (juce::Graphics& g) override;
    void resized() override;
    void mouseMove (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;

    std::function<void()> onSettings;
    UIHost& host;
    juce::SharedResourcePointer<Theme::Wordmark> wordmark;
    PresetRecord record;
    bool edited = false;
    DesignButton likeButton { DesignButton::Style::subtle, {} };
    DesignButton saveToMyPresetsButton { DesignButton::Style::outlineFill, juce::String::fromUTF8 ("Save to My Presets") };
    DesignButton saveAsButton { DesignButton::Style::outlineFill, juce::String::fromUTF8 ("Save As\xe2\x80\xa6") };
    DesignButton signInButton { DesignButton::Style::light, "Sign In" };
    DesignButton settingsButton { DesignButton::Style::subtle, {} };
    AccountPill accountPill;
    juce::Rectangle<float> coverArea, nameArea, authorArea;
    bool authorHover = false;

private:
    juce::String cloudId() const;
    void toggleLike();

    JUCE_DECLARE_NON_COPYABLE (Header)
};
} // namespace Lumora
