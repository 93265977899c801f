#pragma once
// The full-window card of a device's first window while nobody is signed in: the product, a
// headline and two ways on, signing in or going on without. Either one ends the first run. A
// build without a sign-in service says so and offers only the way on.
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "DesignButton.h"
#include "Theme.h"

namespace Lumora
{
class UIHost;

class FirstRunOverlay : public juce::Component
{
public:
    explicit FirstRunOverlay (UIHost& host);

    void paint (juce::Graphics& g) override;
    void resized() override;

    std::function<void()> onDone;
    UIHost& host;
    const bool offersSignIn;
    juce::SharedResourcePointer<Theme::Wordmark> wordmark;
    DesignButton signInButton { DesignButton::Style::light, "Sign In" };
    DesignButton continueButton { DesignButton::Style::outline, "Continue Without Signing In" };

    static constexpr const char* headline = "Tesmar presets on any vocal track";
    static constexpr const char* explanation = "Sign in to see Featured and New presets from the Tesmar community "
                                               "and keep your favorites with your account.";
    static constexpr const char* later = "You can sign in later with the Sign In button at the top of the window.";

    JUCE_DECLARE_NON_COPYABLE (FirstRunOverlay)
};
} // namespace Lumora
