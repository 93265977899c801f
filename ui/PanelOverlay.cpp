#include "PanelOverlay.h"

#include "AccountService.h"
#include "Analytics.h"
#include "AnimationClock.h"
#include "DeviceSettings.h"
#include "Icons.h"
#include "Theme.h"

namespace Lumora
{
namespace
{
    constexpr const char* signInIntro = "Use the account from the Tesmar app. You sign in on the Tesmar website, so "
                                        "your password never passes through Lumora.";
    constexpr const char* idleText = "Opens the Tesmar website. Sign in with Apple, Google, Facebook or your phone "
                                     "number, then come back to this window.";
    constexpr const char* waitingText = "Finish signing in on the Tesmar website. Lumora picks it up on its own.";
    constexpr const char* completingText = "Connecting Lumora to your Tesmar account.";
    constexpr const char* defaultFailure = "Couldn't reach Tesmar. Check your connection and try again.";

    juce::Font font (int weight, float size) { return Theme::font (weight, size, 0.2f); }

    // The step box is as tall in every phase: it fits the longest step text.
    float stepBoxHeight (float width)
    {
        const float textW = width - 32.0f;
        float tallest = 0.0f;
        for (const auto* text : { idleText, waitingText, completingText })
            tallest = juce::jmax (tallest, Theme::wrappedHeight (text, textW, font (400, 12.0f), 17.0f));
        return tallest + 70.0f + 16.0f + 34.0f + 16.0f;
    }

    juce::Rectangle<int> rounded (float x, float y, float w, float h)
    {
        return juce::Rectangle<float> (x, y, w, h).toNearestInt();
    }
} // namespace

PanelOverlay::PanelOverlay (UIHost& h, Panel p) : host (h), panel (p)
{
    setWantsKeyboardFocus (false);
    copyToClipboard = [] (const juce::String& text) { juce::SystemClipboard::copyTextToClipboard (text); };

    closeButton.icon = Icon::close;
    closeButton.iconSize = { 10.0f, 10.0f };
    closeButton.cornerRadius = 5.0f;
    closeButton.onClick = [this] { host.openPanel (Panel::none); };
    for (auto* button : { &closeButton, &primaryButton, &secondaryButton, &quietButton, &linkButton1, &linkButton2 })
        addChildComponent (button);
    closeButton.setVisible (panel != Panel::saveAs);

    host.getAccount().addChangeListener (this);
    if (panel == Panel::signIn)
        startTimer (100);
}

PanelOverlay::~PanelOverlay() { host.getAccount().removeChangeListener (this); }

PanelOverlay::SignInState PanelOverlay::readSignIn() const
{
    auto& account = host.getAccount();
    const juce::ScopedLock sl (account.getLock());
    return { account.getStatus(), account.getSignInPhase(), account.getSignInUrl(), account.getMessage() };
}

float PanelOverlay::signInContentHeight (float cardWidth) const
{
    const float innerW = juce::jmax (0.0f, cardWidth - 48.0f);
    const float bodyH = Theme::wrappedHeight (signInIntro, innerW - 24.0f, font (400, 13.0f), 18.0f);
    return 52.0f + bodyH + 18.0f + stepBoxHeight (innerW) + 14.0f + 18.0f + 18.0f;
}

void PanelOverlay::resized()
{
    const float availW = (float) juce::jmax (0, getWidth() - 32), availH = (float) juce::jmax (0, getHeight() - 32);
    // The welcome and save-as cards arrive with their own contents; until then those panels are
    // the backdrop alone.
    if (panel != Panel::signIn)
    {
        cardArea = {};
        closeButton.setVisible (false);
        return;
    }
    const float cw = juce::jmin (availW, 460.0f);
    const float ch = juce::jmin (signInContentHeight (cw), availH);
    cardArea = { availW / 2.0f + 16.0f - cw / 2.0f, availH / 2.0f + 16.0f - ch / 2.0f, cw, ch };
    closeButton.setBounds (juce::roundToInt (cardArea.getRight() - 36.0f), juce::roundToInt (cardArea.getY() + 10.0f),
                           26, 26);
    layoutSignIn();
}

void PanelOverlay::layoutSignIn()
{
    const auto state = readSignIn();
    const float x = cardArea.getX(), y = cardArea.getY(), cw = cardArea.getWidth();
    const float innerW = juce::jmax (0.0f, cw - 48.0f);
    const float bodyH = Theme::wrappedHeight (signInIntro, innerW - 24.0f, font (400, 13.0f), 18.0f);
    stepArea = { x + 24.0f, y + 70.0f + bodyH, innerW, stepBoxHeight (innerW) };
    errorArea = { x + 24.0f, stepArea.getBottom() + 14.0f, innerW, 18.0f };

    const float rx = stepArea.getX() + 16.0f, ry = stepArea.getBottom() - 16.0f - 34.0f;
    const float rw = innerW - 32.0f;
    if (state.phase == AccountService::waiting)
    {
        const float half = juce::jmax (0.0f, (rw - 8.0f) / 2.0f);
        primaryButton.configure (DesignButton::Style::outline, "Copy Link");
        primaryButton.font = font (700, 12.0f);
        primaryButton.setBounds (rounded (rx, ry, half, 34.0f));
        primaryButton.onClick = [this, url = state.url] { copyToClipboard (url); };
        quietButton.configure (DesignButton::Style::quiet, "Cancel");
        quietButton.font = font (700, 12.0f);
        quietButton.setBounds (rounded (rx + half + 8.0f, ry, juce::jmax (0.0f, rw - half - 8.0f), 34.0f));
        quietButton.onClick = [this] { host.getAccount().cancelSignIn(); };
        quietButton.setVisible (true);
    }
    else
    {
        primaryButton.configure (DesignButton::Style::light,
                                 state.phase == AccountService::failed ? "Try Again" : "Open Browser");
        primaryButton.font = font (700, 13.0f);
        primaryButton.setBounds (rounded (rx, ry, rw, 34.0f));
        primaryButton.onClick = [this] { startSignIn(); };
        quietButton.setVisible (false);
    }
    primaryButton.setVisible (state.phase != AccountService::completing);
}

void PanelOverlay::startSignIn()
{
    juce::NamedValueSet properties;
    properties.set ("from", "sign_in_panel");
    track ("sign_in_start", properties);
    const auto url = host.getAccount().startSignIn();
    if (url.isNotEmpty())
        host.openUrl (url);
}

void PanelOverlay::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black.withAlpha ((juce::uint8) 0xb2));
    if (cardArea.isEmpty())
        return;
    Theme::drawShadow (g, cardArea);
    g.setColour (Theme::Colours::raised);
    g.fillRoundedRectangle (cardArea, 5.0f);
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x1a));
    g.drawRoundedRectangle (cardArea.getX() + 0.5f, cardArea.getY() + 0.5f, juce::jmax (0.0f, cardArea.getWidth() - 1.0f),
                            juce::jmax (0.0f, cardArea.getHeight() - 1.0f), 5.0f, 1.0f);
    // A card limited by a short window keeps its layout; what falls below it is cut off rather
    // than drawn over the backdrop.
    const juce::Graphics::ScopedSaveState clip (g);
    g.reduceClipRegion (cardArea.getSmallestIntegerContainer());
    if (panel == Panel::signIn)
        paintSignIn (g);
}

void PanelOverlay::paintSignIn (juce::Graphics& g)
{
    const auto state = readSignIn();
    const float x = cardArea.getX(), y = cardArea.getY(), cw = cardArea.getWidth(), ch = cardArea.getHeight();
    const float innerW = juce::jmax (0.0f, cw - 48.0f);

    g.setColour (juce::Colours::white);
    g.setFont (font (800, 18.0f));
    g.drawText ("Sign in to Tesmar", juce::Rectangle<float> (x + 24.0f, y + 22.0f, innerW, 24.0f),
                juce::Justification::centredLeft, true);
    Theme::drawWrapped (g, signInIntro, { x + 24.0f, y + 52.0f, juce::jmax (0.0f, cw - 72.0f), juce::jmax (0.0f, ch - 52.0f) },
                        font (400, 13.0f), juce::Colours::white.withAlpha ((juce::uint8) 0xb2), 18.0f,
                        juce::Justification::topLeft);

    g.setColour (Theme::Colours::raised2);
    g.fillRoundedRectangle (stepArea, 5.0f);
    const bool busy = state.phase == AccountService::waiting || state.phase == AccountService::completing;
    if (busy)
        drawSpinner (g, { stepArea.getX() + 19.0f, stepArea.getY() + 19.0f, 14.0f, 14.0f }, AnimationClock::now());
    else
        Icons::draw (g, Icon::computer, { stepArea.getX() + 16.0f, stepArea.getY() + 16.0f, 20.0f, 20.0f },
                     juce::Colours::white.withAlpha ((juce::uint8) 0xcc));

    const char* title = state.phase == AccountService::waiting      ? "Waiting for your browser"
                        : state.phase == AccountService::completing ? "Signing you in"
                                                                    : "Sign in with your browser";
    const char* text = state.phase == AccountService::waiting      ? waitingText
                       : state.phase == AccountService::completing ? completingText
                                                                   : idleText;
    const float textW = juce::jmax (0.0f, stepArea.getWidth() - 32.0f);
    g.setColour (juce::Colours::white);
    g.setFont (font (700, 14.0f));
    g.drawText (title, juce::Rectangle<float> (stepArea.getX() + 16.0f, stepArea.getY() + 44.0f, textW, 18.0f),
                juce::Justification::centredLeft, true);
    Theme::drawWrapped (g, text, { stepArea.getX() + 16.0f, stepArea.getY() + 70.0f, textW, 80.0f }, font (400, 12.0f),
                        juce::Colours::white.withAlpha ((juce::uint8) 0xb2), 17.0f, juce::Justification::topLeft);

    if (state.phase == AccountService::failed)
    {
        g.setColour (Theme::Colours::pinkLight);
        g.setFont (font (600, 12.0f));
        g.drawText (state.message.isNotEmpty() ? state.message : juce::String (defaultFailure), errorArea,
                    juce::Justification::centredLeft, true);
    }
}

void PanelOverlay::mouseUp (const juce::MouseEvent& e)
{
    // Only a release on the overlay itself, outside the card; this call deletes the overlay, so
    // nothing follows it.
    if (e.originalComponent == this && ! cardArea.contains (e.position))
        host.openPanel (Panel::none);
}

void PanelOverlay::changeListenerCallback (juce::ChangeBroadcaster*)
{
    if (panel == Panel::signIn && readSignIn().status == 1)
    {
        // Deletes this overlay: nothing may follow.
        host.openPanel (host.getSettings().getBool (SettingsKeys::welcomeSeen, false) ? Panel::none : Panel::welcome);
        return;
    }
    resized();
    repaint();
}

void PanelOverlay::timerCallback() { repaint(); }
} // namespace Lumora
