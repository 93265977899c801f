#pragma once
// The window's one modal overlay: a dimmed backdrop over the whole content with a centred card.
// A release on the backdrop outside the card closes it. The sign-in card follows the account
// service's sign-in phase and gives way to the welcome card (or closes) once signed in; in a build
// without a sign-in service it says so and offers nothing to press. The welcome card greets the
// account once per device.
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "DesignButton.h"
#include "PresetLibrary.h"
#include "UIHost.h"

namespace Lumora
{
class PanelOverlay : public juce::Component,
                     public juce::ChangeListener,
                     public juce::TextEditor::Listener,
                     public juce::Timer
{
public:
    PanelOverlay (UIHost& host, Panel panel);
    ~PanelOverlay() override;

    Panel getPanel() const noexcept { return panel; }

    void paint (juce::Graphics& g) override;
    void resized() override;
    void mouseUp (const juce::MouseEvent& e) override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void timerCallback() override;
    // The sign-in card's spinner, all that the card's timer repaints.
    juce::Rectangle<int> spinnerArea() const;

    // The save-as card: the entry to save, whether it carries the user's current settings, and
    // what performs the save with the chosen name (it closes or replaces this panel).
    void setSaveAsSource (const PresetEntry& entry, bool edited, std::function<void (const juce::String&)> save);
    // Starts the save once: a name that is neither empty nor another preset's.
    void saveAsNow();
    // The typed name is another My Presets file (any case); this preset's own file is allowed
    // when it carries edits, and is then replaced.
    bool saveAsNameTaken() const;
    bool saveAsReplaces() const;
    juce::String saveAsIntro() const;
    juce::String saveAsNote() const;
    void textEditorTextChanged (juce::TextEditor&) override;
    void textEditorReturnKeyPressed (juce::TextEditor&) override;
    void textEditorEscapeKeyPressed (juce::TextEditor&) override;

    // Puts text on the system clipboard; replaceable so tests need no clipboard owner.
    std::function<void (const juce::String&)> copyToClipboard;

    UIHost& host;
    const Panel panel;
    DesignButton closeButton { DesignButton::Style::subtle, {} };
    DesignButton primaryButton { DesignButton::Style::light, {} };
    DesignButton secondaryButton { DesignButton::Style::outline, {} };
    DesignButton quietButton { DesignButton::Style::quiet, {} };
    DesignButton linkButton1 { DesignButton::Style::link, {} };
    DesignButton linkButton2 { DesignButton::Style::link, {} };
    juce::Rectangle<float> cardArea;
    juce::Rectangle<float> stepArea;
    juce::Rectangle<float> errorArea;
    juce::Rectangle<float> welcomeCardAreas[2];
    juce::TextEditor nameField;
    juce::Rectangle<float> fieldArea;
    PresetEntry source;
    bool sourceEdited = false;
    bool saving = false;
    std::function<void (const juce::String&)> onSave;

private:
    const bool signInService = hasCloudService();

    struct SignInState
    {
        int status = 0, phase = 0;
        juce::String url, message;
    };
    SignInState readSignIn() const;
    float signInContentHeight (float cardWidth) const;
    void layoutSignIn();
    void paintSignIn (juce::Graphics& g);
    void startSignIn();
    float welcomeContentHeight (float cardWidth) const;
    void layoutWelcome();
    void paintWelcome (juce::Graphics& g);
    float saveAsContentHeight (float cardWidth) const;
    void layoutSaveAs();
    void paintSaveAs (juce::Graphics& g);

    JUCE_DECLARE_NON_COPYABLE (PanelOverlay)
};
} // namespace Lumora
