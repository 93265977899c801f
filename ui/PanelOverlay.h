#pragma once
// The window's one modal overlay: a dimmed backdrop over the whole content with a centred card.
// A release on the backdrop outside the card closes it. The sign-in card follows the account
// service's sign-in phase and gives way to the welcome card (or closes) once signed in; the
// welcome card greets the account once per device.
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "DesignButton.h"
#include "UIHost.h"

namespace Lumora
{
class PanelOverlay : public juce::Component, public juce::ChangeListener, public juce::Timer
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

private:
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

    JUCE_DECLARE_NON_COPYABLE (PanelOverlay)
};
} // namespace Lumora
