/*
 * Draws a dimmed layer over the window with one centred card on it: sign-in, welcome or Save As;
 * other panels get no card. resized measures the wrapped texts to find the card's height, then
 * hands over to that panel's layout function, which places the buttons and stores the rectangles
 * that paint uses. The measuring, layout and painting functions repeat the same offsets and fonts
 * and must be changed together. Account changes and typing in the name field run the layout again.
 * Panels are closed or swapped through the host, which may delete this object during the call.
 */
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

    constexpr const char* welcomeIntro = "Your Tesmar account is connected. Your presets can do more on the rest of "
                                         "Tesmar.";
    struct WelcomeCard
    {
        const char* eyebrow;
        const char* title;
        const char* body;
    };
    constexpr WelcomeCard brevantCardText { "TESMAR BREVANT", "Design your own presets",
                                            "Edit every module in the chain, save to My Presets, and load them here." };
    constexpr WelcomeCard appCardText { "TESMAR APP", "Record with Tesmar on your phone",
                                        "Your favorites are in the Tesmar app too, with the same Featured and New "
                                        "presets." };

    // The width and font must match the drawWrapped call in paintWelcome, or the text could wrap
    // into a different number of lines than the room kept for it. A 560-wide card leaves 488 for
    // the text.
    float welcomeIntroHeight (float cardWidth)
    {
        return Theme::wrappedHeight (welcomeIntro, cardWidth - 72.0f, font (400, 13.0f), 18.0f);
    }

    // Both feature cards take the height of the taller one.
    float welcomeCardHeight (float featureWidth)
    {
        float tallest = 0.0f;
        for (const auto& card : { brevantCardText, appCardText })
        {
            const float t = Theme::wrappedHeight (card.title, featureWidth - 28.0f, font (800, 14.0f), 18.0f);
            const float b = Theme::wrappedHeight (card.body, featureWidth - 28.0f, font (400, 12.0f), 16.0f);
            // 6 is the gap between title and body, and 26 with the 14 added below leaves 40 under
            // the body. layoutWelcome starts the 16-high link 30 above the card's bottom, so 10
            // stays free above it and 14 below.
            tallest = juce::jmax (tallest, t + 6.0f + b + 26.0f);
        }
        return 114.0f + tallest + 14.0f;
    }

    // The step box is as tall in every phase: it fits the longest step text. Without a service
    // there is one text and no button row.
    float stepBoxHeight (float width, bool service)
    {
        const float textW = width - 32.0f;
        if (! service)
            return Theme::wrappedHeight (noSignInServiceText, textW, font (400, 12.0f), 17.0f) + 70.0f + 16.0f;
        float tallest = 0.0f;
        for (const auto* text : { idleText, waitingText, completingText })
            tallest = juce::jmax (tallest, Theme::wrappedHeight (text, textW, font (400, 12.0f), 17.0f));
        // From the top: 70 down to the text, the text itself, a gap of 16, the 34-high button row
        // and 16 below it. layoutSignIn places the row from the bottom with the same numbers.
        return tallest + 70.0f + 16.0f + 34.0f + 16.0f;
    }

    juce::Rectangle<int> rounded (float x, float y, float w, float h)
    {
        return juce::Rectangle<float> (x, y, w, h).toNearestInt();
    }
} // namespace

// The buttons and the name field are added hidden, and the layout functions show the buttons their
// panel uses. The name field is only set up for Save As. The account listener is added for every
// panel, while the timer runs only for sign-in, where a spinner may have to move.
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
    addChildComponent (nameField);
    if (panel == Panel::saveAs)
    {
        nameField.setFont (font (600, 13.0f));
        // paintSaveAs draws the box around the field, so the editor's own background and outlines
        // are made invisible.
        for (int id : { juce::TextEditor::backgroundColourId, juce::TextEditor::outlineColourId,
                        juce::TextEditor::focusedOutlineColourId })
            nameField.setColour (id, juce::Colours::transparentBlack);
        nameField.setColour (juce::TextEditor::textColourId, juce::Colours::white);
        nameField.setColour (juce::CaretComponent::caretColourId, Theme::Colours::pink);
        nameField.setColour (juce::TextEditor::highlightColourId, Theme::Colours::pink.withAlpha ((juce::uint8) 0x66));
        nameField.setIndents (0, 8);
        // Limits typed text to 100 characters; the last argument makes the editor own the filter
        // and delete it.
        nameField.setInputFilter (new juce::TextEditor::LengthAndCharacterRestriction (100, {}), true);
        nameField.addListener (this);
        nameField.setVisible (true);
    }

    host.getAccount().addChangeListener (this);
    if (panel == Panel::signIn)
        startTimer (100);
}

// Without this a later account change would call a deleted overlay. The timer needs no stop here,
// as its base class stops it.
PanelOverlay::~PanelOverlay() { host.getAccount().removeChangeListener (this); }

// Takes status, phase, link and message under one lock, so that they belong to the same moment.
// The lock is released on return, and callers work on the result without holding it.
PanelOverlay::SignInState PanelOverlay::readSignIn() const
{
    auto& account = host.getAccount();
    const juce::ScopedLock sl (account.getLock());
    return { account.getStatus(), account.getSignInPhase(), account.getSignInUrl(), account.getMessage() };
}

// Follows layoutSignIn from top to bottom: 52 down to the intro, the intro, 18, the step box, the
// failure line with its gap of 14, and 18 below. Room for the failure line is kept in every phase,
// so a failed sign-in does not change the card's size.
float PanelOverlay::signInContentHeight (float cardWidth) const
{
    const float innerW = juce::jmax (0.0f, cardWidth - 48.0f);
    const float bodyH = Theme::wrappedHeight (signInIntro, innerW - 24.0f, font (400, 13.0f), 18.0f);
    // Without a service there is no failure line under the box.
    const float failureLine = signInService ? 14.0f + 18.0f : 0.0f;
    return 52.0f + bodyH + 18.0f + stepBoxHeight (innerW, signInService) + failureLine + 18.0f;
}

void PanelOverlay::resized()
{
    const float availW = (float) juce::jmax (0, getWidth() - 32), availH = (float) juce::jmax (0, getHeight() - 32);
    if (panel != Panel::signIn && panel != Panel::welcome && panel != Panel::saveAs)
    {
        // With an empty card area paint stops after the dimmed layer, and mouseUp counts any click
        // on the overlay as outside the card.
        cardArea = {};
        closeButton.setVisible (false);
        return;
    }
    // The card takes its preferred width unless the window is too narrow: at 400 wide only 368
    // remain, so any of the three becomes 368 wide. The height is measured afterwards, because
    // wrapping depends on the width.
    const float cw = juce::jmin (availW, panel == Panel::signIn ? 460.0f : panel == Panel::welcome ? 560.0f : 420.0f);
    const float content = panel == Panel::signIn    ? signInContentHeight (cw)
                          : panel == Panel::welcome ? welcomeContentHeight (cw)
                                                    : saveAsContentHeight (cw);
    const float ch = juce::jmin (content, availH);
    // Centres the card within the margins. In a window 1000 wide availW is 968, so the sign-in
    // card starts at 484 + 16 - 230 = 270 and leaves 270 on the right as well.
    cardArea = { availW / 2.0f + 16.0f - cw / 2.0f, availH / 2.0f + 16.0f - ch / 2.0f, cw, ch };
    closeButton.setBounds (juce::roundToInt (cardArea.getRight() - 36.0f), juce::roundToInt (cardArea.getY() + 10.0f),
                           26, 26);
    if (panel == Panel::signIn)
        layoutSignIn();
    else if (panel == Panel::welcome)
        layoutWelcome();
    else
        layoutSaveAs();
}

void PanelOverlay::layoutSignIn()
{
    // Runs again after each account change, on buttons that may still be set up for the previous
    // phase. Each branch below must therefore set whatever another one may have left behind, such
    // as the visibility of quietButton.
    const auto state = readSignIn();
    const float x = cardArea.getX(), y = cardArea.getY(), cw = cardArea.getWidth();
    const float innerW = juce::jmax (0.0f, cw - 48.0f);
    const float bodyH = Theme::wrappedHeight (signInIntro, innerW - 24.0f, font (400, 13.0f), 18.0f);
    stepArea = { x + 24.0f, y + 70.0f + bodyH, innerW, stepBoxHeight (innerW, signInService) };
    errorArea = { x + 24.0f, stepArea.getBottom() + 14.0f, innerW, 18.0f };
    if (! signInService)
    {
        // Nothing to open and nothing to try again: the card only says why.
        primaryButton.setVisible (false);
        quietButton.setVisible (false);
        return;
    }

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
        // Any phase but waiting comes here. In completing the button is set up but then hidden
        // below, which leaves no button in the step box while the sign-in finishes.
        primaryButton.configure (DesignButton::Style::light,
                                 state.phase == AccountService::failed ? "Try Again" : "Open Browser");
        primaryButton.font = font (700, 13.0f);
        primaryButton.setBounds (rounded (rx, ry, rw, 34.0f));
        primaryButton.onClick = [this] { startSignIn(); };
        quietButton.setVisible (false);
    }
    primaryButton.setVisible (state.phase != AccountService::completing);
}

// An empty address means there is no page to open, and the browser is left alone. The card is not
// laid out again here: that happens in changeListenerCallback when the account reports a change.
void PanelOverlay::startSignIn()
{
    juce::NamedValueSet props;
    props.set ("from", "sign_in_panel");
    track ("sign_in_start", props);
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
    // Moving the outline in by half a pixel puts the one-pixel line on whole pixels instead of
    // smearing it over two.
    g.drawRoundedRectangle (cardArea.getX() + 0.5f, cardArea.getY() + 0.5f, juce::jmax (0.0f, cardArea.getWidth() - 1.0f),
                            juce::jmax (0.0f, cardArea.getHeight() - 1.0f), 5.0f, 1.0f);
    // A card limited by a short window keeps its layout; what falls below it is cut off rather
    // than drawn over the backdrop.
    const juce::Graphics::ScopedSaveState clip (g);
    g.reduceClipRegion (cardArea.getSmallestIntegerContainer());
    if (panel == Panel::signIn)
        paintSignIn (g);
    else if (panel == Panel::welcome)
        paintWelcome (g);
    else if (panel == Panel::saveAs)
        paintSaveAs (g);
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
    const bool busy = signInService && (state.phase == AccountService::waiting || state.phase == AccountService::completing);
    // The 14-wide spinner is centred in the place of the 20-wide icon: 16 + 3 = 19. spinnerArea
    // repeats this rectangle and has to follow any change here, or the timer would repaint the
    // wrong spot.
    if (busy)
        drawSpinner (g, { stepArea.getX() + 19.0f, stepArea.getY() + 19.0f, 14.0f, 14.0f }, AnimationClock::now());
    else
        Icons::draw (g, signInService ? Icon::computer : Icon::offline, { stepArea.getX() + 16.0f, stepArea.getY() + 16.0f, 20.0f, 20.0f },
                     juce::Colours::white.withAlpha ((juce::uint8) 0xcc));

    const char* title = ! signInService                              ? "No sign-in service"
                        : state.phase == AccountService::waiting    ? "Waiting for your browser"
                        : state.phase == AccountService::completing ? "Signing you in"
                                                                    : "Sign in with your browser";
    const char* text = ! signInService                              ? noSignInServiceText
                       : state.phase == AccountService::waiting    ? waitingText
                       : state.phase == AccountService::completing ? completingText
                                                                   : idleText;
    const float textW = juce::jmax (0.0f, stepArea.getWidth() - 32.0f);
    g.setColour (juce::Colours::white);
    g.setFont (font (700, 14.0f));
    g.drawText (title, juce::Rectangle<float> (stepArea.getX() + 16.0f, stepArea.getY() + 44.0f, textW, 18.0f),
                juce::Justification::centredLeft, true);
    Theme::drawWrapped (g, text, { stepArea.getX() + 16.0f, stepArea.getY() + 70.0f, textW, 80.0f }, font (400, 12.0f),
                        juce::Colours::white.withAlpha ((juce::uint8) 0xb2), 17.0f, juce::Justification::topLeft);

    if (signInService && state.phase == AccountService::failed)
    {
        g.setColour (Theme::Colours::pinkLight);
        g.setFont (font (600, 12.0f));
        g.drawText (state.message.isNotEmpty() ? state.message : juce::String (defaultFailure), errorArea,
                    juce::Justification::centredLeft, true);
    }
}

float PanelOverlay::welcomeContentHeight (float cw) const
{
    // Two feature cards side by side with 24 at the outer edges and 10 between them: a 560-wide
    // card gives (560 - 48 - 10) / 2 = 251 each.
    const float fw = (cw - 48.0f - 10.0f) / 2.0f;
    // 52 and 16 add up to the 68 that layoutWelcome uses above the feature cards; the last 34 + 18
    // are the 52 it counts back from the bottom for the button.
    return 52.0f + welcomeIntroHeight (cw) + 16.0f + welcomeCardHeight (fw) + 18.0f + 34.0f + 18.0f;
}

void PanelOverlay::layoutWelcome()
{
    const float x = cardArea.getX(), y = cardArea.getY(), cw = cardArea.getWidth(), ch = cardArea.getHeight();
    const float fw = (cw - 48.0f - 10.0f) / 2.0f;
    const float top = y + 68.0f + welcomeIntroHeight (cw);
    const float fh = welcomeCardHeight (fw);
    welcomeCardAreas[0] = { x + 24.0f, top, fw, fh };
    welcomeCardAreas[1] = { x + 24.0f + fw + 10.0f, top, fw, fh };

    primaryButton.configure (DesignButton::Style::light, "Start Using Lumora");
    primaryButton.font = font (700, 13.0f);
    // The caption is measured with the font just set and gets 18 of padding on each side, so text
    // and font have to be set first. The button then ends 24 from the card's right edge.
    const int w = juce::roundToInt (primaryButton.font.getStringWidthFloat (primaryButton.text) + 36.0f);
    primaryButton.setBounds (rounded (x + 24.0f + juce::jmax (0.0f, cw - 48.0f) - (float) w, y + ch - 52.0f, (float) w, 34.0f));
    primaryButton.onClick = [this] { host.openPanel (Panel::none); };
    primaryButton.setVisible (true);

    DesignButton* links[] = { &linkButton1, &linkButton2 };
    const char* captions[] = { "Get Tesmar Brevant \xe2\x80\xba", "Get the Tesmar App \xe2\x80\xba" };
    // Links, captions and welcomeCardAreas share one order, Brevant first and the app second, and
    // the texts in paintWelcome follow it too.
    for (int i = 0; i < 2; ++i)
    {
        auto& link = *links[i];
        link.configure (DesignButton::Style::link, juce::String::fromUTF8 (captions[i]));
        link.font = font (700, 12.0f);
        const auto& area = welcomeCardAreas[i];
        link.setBounds (rounded (area.getX() + 14.0f, area.getBottom() - 30.0f,
                                 (float) juce::roundToInt (link.font.getStringWidthFloat (link.text)), 16.0f));
        link.setVisible (true);
    }
    linkButton1.onClick = [this] { host.openBrevantLink ("welcome"); };
    linkButton2.onClick = [this] { host.openUrl (host.getAccount().getAppUrl()); };

    // Seen once laid out, even when closed at once; written only while still unset.
    auto& settings = host.getSettings();
    if (! settings.getBool (SettingsKeys::welcomeSeen, false))
        settings.setBool (SettingsKeys::welcomeSeen, true);
}

void PanelOverlay::paintWelcome (juce::Graphics& g)
{
    const float x = cardArea.getX(), y = cardArea.getY(), cw = cardArea.getWidth(), ch = cardArea.getHeight();
    g.setColour (juce::Colours::white);
    g.setFont (font (800, 18.0f));
    // A long name ends in an ellipsis before the close button rather than under it.
    g.drawText ("You're signed in, " + host.getAccount().getUserName(),
                juce::Rectangle<float> (x + 24.0f, y + 22.0f, juce::jmax (0.0f, cw - 24.0f - 44.0f), 24.0f),
                juce::Justification::centredLeft, true);
    Theme::drawWrapped (g, welcomeIntro, { x + 24.0f, y + 52.0f, juce::jmax (0.0f, cw - 72.0f), juce::jmax (0.0f, ch - 52.0f) },
                        font (400, 13.0f), juce::Colours::white.withAlpha ((juce::uint8) 0xb2), 18.0f,
                        juce::Justification::topLeft);

    const WelcomeCard texts[] = { brevantCardText, appCardText };
    for (int i = 0; i < 2; ++i)
    {
        const auto& r = welcomeCardAreas[i];
        g.setColour (Theme::Colours::raised2);
        g.fillRoundedRectangle (r, 5.0f);
        juce::Path art;
        art.addRoundedRectangle (r.getX(), r.getY(), r.getWidth(), 84.0f, 5.0f, 5.0f, true, true, false, false);
        g.setGradientFill (juce::ColourGradient (juce::Colour (0xff3a1030), r.getX(), r.getY(), juce::Colour (0xff102a4a),
                                                 r.getRight(), r.getY(), false));
        g.fillPath (art);

        const float tw = juce::jmax (0.0f, r.getWidth() - 28.0f);
        g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x8c));
        g.setFont (Theme::font (700, 9.0f, 0.6f));
        g.drawText (texts[i].eyebrow, juce::Rectangle<float> (r.getX() + 14.0f, r.getY() + 96.0f, tw, 12.0f),
                    juce::Justification::centredLeft, true);
        // drawWrapped returns the height the title took, and the body starts 6 below that, so a
        // title on two lines of 18 pushes the body one line lower.
        const float th = Theme::drawWrapped (g, texts[i].title,
                                             { r.getX() + 14.0f, r.getY() + 114.0f, tw,
                                               juce::jmax (0.0f, r.getBottom() - 12.0f - (r.getY() + 114.0f)) },
                                             font (800, 14.0f), juce::Colours::white, 18.0f, juce::Justification::topLeft);
        const float by = r.getY() + 114.0f + th + 6.0f;
        Theme::drawWrapped (g, texts[i].body, { r.getX() + 14.0f, by, tw, juce::jmax (0.0f, r.getBottom() - 12.0f - by) },
                            font (400, 12.0f), juce::Colours::white.withAlpha ((juce::uint8) 0xb2), 16.0f,
                            juce::Justification::topLeft);
    }
}

void PanelOverlay::mouseUp (const juce::MouseEvent& e)
{
    // Only a release on the overlay itself, outside the card; this call deletes the overlay, so
    // nothing follows it.
    if (e.originalComponent == this && ! cardArea.contains (e.position))
        host.openPanel (Panel::none);
}

// Leaves the sign-in panel once the account's status is 1: for the welcome card the first time,
// and for no panel when that card was seen before. Any other change, and every change in the other
// panels, only lays out and draws the card again with the new state.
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

// The spinner's rectangle from paintSignIn with one extra pixel on each side, so that soft edges
// and the rounding to whole pixels are covered by the repaint.
juce::Rectangle<int> PanelOverlay::spinnerArea() const
{
    return juce::Rectangle<float> (stepArea.getX() + 19.0f, stepArea.getY() + 19.0f, 14.0f, 14.0f)
        .expanded (1.0f)
        .getSmallestIntegerContainer();
}

void PanelOverlay::timerCallback()
{
    // Between account changes (which repaint the whole card) only the spinner moves. The overlay
    // is translucent, so a full repaint would paint the whole window under it ten times a second.
    const int phase = readSignIn().phase;
    if (phase == AccountService::waiting || phase == AccountService::completing)
        repaint (spinnerArea());
}

//==================================================================================================
namespace
{
    const juce::String& saveAsFolderNote()
    {
        static const auto text = juce::String::fromUTF8 ("Saved in Documents \xe2\x80\xba Tesmar \xe2\x80\xba My Presets");
        return text;
    }
} // namespace

// Fills the Save As panel after it is built. The source must be stored before resized runs, since
// the intro and the note are made from it and set the card's height.
void PanelOverlay::setSaveAsSource (const PresetEntry& entry, bool edited, std::function<void (const juce::String&)> save)
{
    source = entry;
    sourceEdited = edited;
    onSave = std::move (save);
    // The false keeps the field from telling its listener, so resized and repaint are called by
    // hand below.
    nameField.setText (entry.record.name, false);
    nameField.selectAll();
    resized();
    repaint();
    // Keyboard focus can only be taken by a component that is on screen, so this waits for the
    // message loop. The panel may be closed before then, hence the SafePointer and the checks.
    juce::MessageManager::callAsync ([overlay = juce::Component::SafePointer<PanelOverlay> (this)] {
        if (overlay != nullptr && overlay->isShowing() && overlay->nameField.isShowing())
            overlay->nameField.grabKeyboardFocus();
    });
}

// True only for an edited preset whose own file is among those the typed name stands for. Editing
// a My Presets entry and keeping its name replaces its file; without edits nothing is replaced,
// whatever the name.
bool PanelOverlay::saveAsReplaces() const
{
    // The save's own rule: the source's file is one that holds the name.
    return sourceEdited && PresetLibrary::filesNamed (nameField.getText()).contains (source.file);
}

// A file with this name blocks saving unless it is the source being replaced. Layout, painting and
// saveAsNow each ask again, as the answer depends on the disk as well as on the typed text.
bool PanelOverlay::saveAsNameTaken() const
{
    return PresetLibrary::fileNamed (nameField.getText()).existsAsFile() && ! saveAsReplaces();
}

juce::String PanelOverlay::saveAsIntro() const
{
    if (sourceEdited)
        return "Saves " + source.record.name + " with your Strength, Speed and chain settings to My Presets as a preset file.";
    return "Saves " + source.record.name + " by " + source.record.author
           + " to My Presets as a preset file. Its cover and description stay with the published preset.";
}

// saveAsNameTaken rules out saveAsReplaces, so at most one of the two notes applies. An empty
// result means that no note is drawn and no room is kept for it.
juce::String PanelOverlay::saveAsNote() const
{
    if (saveAsNameTaken())
        return "My Presets already has a preset named " + nameField.getText().trim() + ". Choose another name.";
    if (saveAsReplaces())
        return "Replaces " + source.file.getFileName() + " in My Presets.";
    return {};
}

float PanelOverlay::saveAsContentHeight (float cw) const
{
    const float innerW = juce::jmax (0.0f, cw - 44.0f);
    const float introH = Theme::wrappedHeight (saveAsIntro(), innerW, font (400, 13.0f), 18.0f);
    // The first part, 20 + 22 + 6 + 14 + 16 + 5 = 83 plus the intro, is where layoutSaveAs puts
    // the field. After it come the 32-high field, 16, the 32-high button row and 16.
    float ch = 20.0f + 22.0f + 6.0f + introH + 14.0f + 16.0f + 5.0f + 32.0f + 16.0f + 32.0f + 16.0f;
    const auto note = saveAsNote();
    // The note can come and go while typing, and the card grows and shrinks with it. The 20 taken
    // from the width is the icon's column in paintSaveAs.
    if (note.isNotEmpty())
        ch += 8.0f + Theme::wrappedHeight (note, innerW - 20.0f, font (400, 12.0f), 16.0f);
    return ch;
}

void PanelOverlay::layoutSaveAs()
{
    closeButton.setVisible (false);
    const float x = cardArea.getX(), y = cardArea.getY(), cw = cardArea.getWidth(), ch = cardArea.getHeight();
    const float innerW = juce::jmax (0.0f, cw - 44.0f);
    const float introH = Theme::wrappedHeight (saveAsIntro(), innerW, font (400, 13.0f), 18.0f);
    fieldArea = { x + 22.0f, y + 83.0f + introH, innerW, 32.0f };
    nameField.setBounds (juce::roundToInt (x + 32.0f), juce::roundToInt (fieldArea.getY() + 1.0f),
                         juce::roundToInt (juce::jmax (0.0f, innerW - 20.0f)), 30);

    // A name with nothing left once cleaned for a file name (an empty one included) is no name.
    const bool enabled = PresetLibrary::legalName (nameField.getText()).isNotEmpty() && ! saveAsNameTaken() && ! saving;
    primaryButton.configure (DesignButton::Style::light, saving            ? juce::String::fromUTF8 ("Saving\xe2\x80\xa6")
                                                         : saveAsReplaces() ? juce::String ("Replace")
                                                                            : juce::String ("Save"));
    primaryButton.font = font (700, 12.0f);
    primaryButton.setEnabled (enabled);
    primaryButton.setAlpha (enabled ? 1.0f : 0.4f);
    primaryButton.onClick = [this] { saveAsNow(); };
    primaryButton.setVisible (true);

    secondaryButton.configure (DesignButton::Style::outline, "Cancel");
    secondaryButton.font = font (700, 12.0f);
    secondaryButton.onClick = [this] { host.openPanel (Panel::none); };
    secondaryButton.setVisible (true);

    // 16 of padding on each side, and at least 64: a caption 25 wide would give 57 and is raised
    // to 64. Both buttons are then placed from the right edge, so a wider primary button pushes
    // Cancel to the left.
    const int w1 = juce::jmax (64, juce::roundToInt (primaryButton.font.getStringWidthFloat (primaryButton.text) + 32.0f));
    const int w2 = juce::roundToInt (secondaryButton.font.getStringWidthFloat (secondaryButton.text) + 28.0f);
    const float x1 = x + 22.0f + innerW - (float) w1;
    const float x2 = x1 - 8.0f - (float) w2;
    primaryButton.setBounds (rounded (x1, y + ch - 48.0f, (float) w1, 32.0f));
    secondaryButton.setBounds (rounded (x2, y + ch - 48.0f, (float) w2, 32.0f));
}

void PanelOverlay::paintSaveAs (juce::Graphics& g)
{
    const float x = cardArea.getX(), y = cardArea.getY(), cw = cardArea.getWidth(), ch = cardArea.getHeight();
    const float innerW = juce::jmax (0.0f, cw - 44.0f);
    g.setColour (juce::Colours::white);
    g.setFont (font (800, 16.0f));
    g.drawText ("Save As", juce::Rectangle<float> (x + 22.0f, y + 20.0f, innerW, 22.0f), juce::Justification::centredLeft, true);
    Theme::drawWrapped (g, saveAsIntro(), { x + 22.0f, y + 48.0f, innerW, juce::jmax (0.0f, ch - 64.0f) }, font (400, 13.0f),
                        juce::Colours::white.withAlpha ((juce::uint8) 0xb2), 18.0f, juce::Justification::topLeft);

    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0xbf));
    g.setFont (font (700, 11.0f));
    g.drawText ("Name", juce::Rectangle<float> (fieldArea.getX(), fieldArea.getY() - 21.0f, fieldArea.getWidth(), 16.0f),
                juce::Justification::centredLeft, true);

    const bool taken = saveAsNameTaken();
    g.setColour (Theme::Colours::raised2);
    g.fillRoundedRectangle (fieldArea, 5.0f);
    g.setColour (taken ? Theme::Colours::pinkLight : juce::Colours::white.withAlpha ((juce::uint8) 0x24));
    g.drawRoundedRectangle (fieldArea.getX() + 0.5f, fieldArea.getY() + 0.5f, juce::jmax (0.0f, fieldArea.getWidth() - 1.0f),
                            juce::jmax (0.0f, fieldArea.getHeight() - 1.0f), 5.0f, 1.0f);

    const auto note = saveAsNote();
    if (note.isNotEmpty())
    {
        const auto c = taken ? Theme::Colours::pinkLight : juce::Colours::white.withAlpha ((juce::uint8) 0xa6);
        Icons::draw (g, taken ? Icon::warning : Icon::file, { fieldArea.getX(), fieldArea.getBottom() + 9.0f, 13.0f, 13.0f }, c);
        Theme::drawWrapped (g, note,
                            { fieldArea.getX() + 20.0f, fieldArea.getBottom() + 8.0f, juce::jmax (0.0f, fieldArea.getWidth() - 20.0f),
                              60.0f },
                            font (400, 12.0f), c, 16.0f, juce::Justification::topLeft);
    }

    const float rowTop = y + ch - 48.0f;
    // The folder note gets what is left of the button row, ending 12 before Cancel, so it needs
    // the button's bounds from layoutSaveAs.
    const float nw = (float) secondaryButton.getX() - 12.0f - (x + 22.0f);
    const auto small = font (400, 11.0f);
    const float nh = Theme::wrappedHeight (saveAsFolderNote(), nw, small, 15.0f);
    // Centres the note on the 32-high row: one line of 15 starts 8.5 down, two lines start 1 down.
    // A taller note starts at the top of the row.
    const float top = rowTop + juce::jmax (0.0f, (32.0f - nh) / 2.0f);
    Theme::drawWrapped (g, saveAsFolderNote(), { x + 22.0f, top, nw, juce::jmax (0.0f, rowTop + 32.0f - top) }, small,
                        juce::Colours::white.withAlpha ((juce::uint8) 0x8c), 15.0f, juce::Justification::topLeft);
}

void PanelOverlay::saveAsNow()
{
    const auto name = nameField.getText().trim();
    // The Return key comes here without passing the button, so the conditions that disable the
    // button are checked again. A missing callback also ends it before saving is set.
    if (PresetLibrary::legalName (name).isEmpty() || saveAsNameTaken() || ! onSave || saving)
        return;
    saving = true;
    resized();
    // The save closes or replaces this panel: a copy of the callback outlives it, and nothing of
    // the panel is touched after the call.
    auto save = onSave;
    save (name);
}

// The name decides the note, the button's caption and whether it is enabled, and through the note
// the card's height, so the whole layout runs again.
void PanelOverlay::textEditorTextChanged (juce::TextEditor&)
{
    resized();
    repaint();
}

void PanelOverlay::textEditorReturnKeyPressed (juce::TextEditor&) { saveAsNow(); }

void PanelOverlay::textEditorEscapeKeyPressed (juce::TextEditor&) { host.openPanel (Panel::none); }
} // namespace Lumora
