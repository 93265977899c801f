// The modal overlay's frame, the sign-in card and the welcome card: where the cards go, what each
// sign-in phase offers, and what the buttons, the backdrop and account changes do.
#include <gtest/gtest.h>

#include "AccountService.h"
#include "AnimationClock.h"
#include "DeviceSettings.h"
#include "PanelOverlay.h"
#include "TokenStore.h"
#include "controls_fixture.h"
#include "support/ui_test_kit.h"

namespace
{
using lumora_ui_test::matchesReference;
using lumora_ui_test::pumpMessages;
using Lumora::AccountService;
using Lumora::Panel;
using Lumora::PanelOverlay;

struct SignInPanel : ::testing::Test
{
    // The host only holds raw pointers and its getters throw on null, so both are set before a
    // test builds a PanelOverlay.
    void SetUp() override
    {
        host.account = &account.getObject();
        host.settings = &settings.getObject();
        // The account object is shared with whoever else in the process holds it, so each test
        // first drops any sign-in in progress. Pumping then delivers what that posted before a
        // card exists to hear it.
        account->cancelSignIn();
        pumpMessages();
    }
    void TearDown() override
    {
        account->cancelSignIn();
        // Commits an empty session against the version read in the same statement, so the next
        // test starts without the token and name this one may have set. By now the cards are gone,
        // since they are locals of the test body.
        account->commit ({}, account->snapshot().sessionVersion);
        pumpMessages();
    }
    std::unique_ptr<PanelOverlay> overlay (int w, int h)
    {
        // The overlay starts on the sign-in panel. Setting the size runs its layout at once, so
        // the areas can be read as soon as this returns, without pumping messages.
        auto made = std::make_unique<PanelOverlay> (host, Panel::signIn);
        made->setSize (w, h);
        return made;
    }
    // Members are destroyed in reverse order, so the host goes before the two objects its pointers
    // lead to. Keep it declared last.
    juce::SharedResourcePointer<AccountService> account;
    juce::SharedResourcePointer<Lumora::DeviceSettings> settings;
    lumora_ui_test::RecordingHost host;
};

TEST_F (SignInPanel, CardIsCentredAndLimitedByTheOverlay)
{
    auto wide = overlay (760, 480);
    // The card is 460 wide, so in 760 pixels it starts at (760 - 460) / 2 = 150. The vertical
    // centre is 480 / 2 = 240, with half a pixel left for rounding.
    EXPECT_FLOAT_EQ (460.0f, wide->cardArea.getWidth());
    EXPECT_FLOAT_EQ (150.0f, wide->cardArea.getX());
    EXPECT_NEAR (240.0f, wide->cardArea.getCentreY(), 0.5f);
    EXPECT_TRUE (wide->closeButton.isVisible());
    // With the card's right edge at 150 + 460 = 610, the button starts at 574.
    EXPECT_EQ (juce::roundToInt (wide->cardArea.getRight() - 36.0f), wide->closeButton.getX());

    auto narrow = overlay (300, 480);
    // Below the full width a margin of 16 stays on each side: 300 - 2 * 16 = 268.
    EXPECT_FLOAT_EQ (268.0f, narrow->cardArea.getWidth());
    EXPECT_FLOAT_EQ (16.0f, narrow->cardArea.getX());

    // Short: the card keeps its contents where they were and only loses height.
    auto shortOne = overlay (760, 200);
    // The same margin holds vertically: 200 - 2 * 16 = 168, starting at 16.
    EXPECT_FLOAT_EQ (168.0f, shortOne->cardArea.getHeight());
    EXPECT_FLOAT_EQ (16.0f, shortOne->cardArea.getY());
    EXPECT_FLOAT_EQ (wide->stepArea.getHeight(), shortOne->stepArea.getHeight());

    // Every button of the card lies inside it at full height.
    for (auto* o : { wide.get(), narrow.get() })
        EXPECT_TRUE (o->cardArea.contains (o->primaryButton.getBounds().toFloat())) << o->getWidth();

    // The pictures are taken at a set animation time, so that anything animated looks the same on
    // every run.
    const Lumora::AnimationClock::ScopedTime time (0.3);
    for (const float scale : { 1.0f, 2.0f })
    {
        EXPECT_TRUE (matchesReference (*wide, "sign_in_idle", scale));
        EXPECT_TRUE (matchesReference (*narrow, "sign_in_300", scale));
        EXPECT_TRUE (matchesReference (*shortOne, "sign_in_short", scale));
    }
}

TEST_F (SignInPanel, OpenBrowserWaitsThenCopyLinkAndCancel)
{
    auto card = overlay (760, 480);
    EXPECT_EQ (juce::String ("Open Browser"), card->primaryButton.text);
    EXPECT_FALSE (card->quietButton.isVisible());

    // Calling the handler directly needs no window or display. The pump that follows delivers the
    // account's change message, which is what switches the card to the waiting phase.
    card->primaryButton.onClick();
    pumpMessages();
    ASSERT_EQ (AccountService::waiting, account->getSignInPhase());
    ASSERT_EQ (1, host.urls.size());
    EXPECT_EQ (account->getSignInUrl(), host.urls[0]);

    // The broadcast lays the card out for the waiting phase: two buttons 8 pixels apart.
    EXPECT_EQ (juce::String ("Copy Link"), card->primaryButton.text);
    EXPECT_EQ (juce::String ("Cancel"), card->quietButton.text);
    EXPECT_TRUE (card->quietButton.isVisible());
    EXPECT_EQ (8, card->quietButton.getX() - card->primaryButton.getRight());
    EXPECT_EQ (card->primaryButton.getY(), card->quietButton.getY());
    {
        const Lumora::AnimationClock::ScopedTime time (0.3);
        for (const float scale : { 1.0f, 2.0f })
            EXPECT_TRUE (matchesReference (*card, "sign_in_waiting", scale));
    }
    // Between account changes only the spinner moves, so the timer repaints just its square.
    {
        // The pictures below are taken at scale 1, so a picture's pixel (x, y) is also the
        // component's point (x, y) and can be tested against this square directly.
        const auto square = card->spinnerArea();
        EXPECT_TRUE (card->stepArea.contains (square.toFloat()));
        juce::Image before, after;
        {
            const Lumora::AnimationClock::ScopedTime time (0.3);
            before = lumora_ui_test::snapshot (*card, 1.0f);
        }
        {
            const Lumora::AnimationClock::ScopedTime time (0.6);
            after = lumora_ui_test::snapshot (*card, 1.0f);
        }
        int changed = 0, outside = 0;
        for (int y = 0; y < before.getHeight(); ++y)
            for (int x = 0; x < before.getWidth(); ++x)
                if (before.getPixelAt (x, y) != after.getPixelAt (x, y))
                {
                    ++changed;
                    outside += square.contains (x, y) ? 0 : 1;
                }
        // Proves that the spinner really moved between 0.3 and 0.6. Without it, two equal pictures
        // would also pass the check for changes outside the square.
        EXPECT_GT (changed, 20);
        EXPECT_EQ (0, outside);
    }

    juce::StringArray copied;
    // Replaces the clipboard function, so the test sees the text and the system clipboard is left
    // alone.
    card->copyToClipboard = [&] (const juce::String& text) { copied.add (text); };
    card->primaryButton.onClick();
    EXPECT_EQ (juce::StringArray { host.urls[0] }, copied);

    card->quietButton.onClick();
    pumpMessages();
    EXPECT_EQ (AccountService::idle, account->getSignInPhase());
    EXPECT_EQ (juce::String ("Open Browser"), card->primaryButton.text);
    EXPECT_FALSE (card->quietButton.isVisible());
    // Cancelling goes back to the first step and asks the host for no panel, so the overlay stays
    // open.
    EXPECT_TRUE (host.panels.empty());
}

TEST_F (SignInPanel, SignedInClosesOrWelcomesOnce)
{
    for (const bool seen : { false, true })
    {
        settings->setBool (Lumora::SettingsKeys::welcomeSeen, seen);
        auto card = overlay (760, 480);
        // Clears the record after the card is built, so that the count below covers only the
        // reaction to the new session.
        host.panels.clear();
        Lumora::StoredSession session;
        session.tesmarToken = "token";
        session.userName = "Maren";
        ASSERT_TRUE (account->commit (session, account->snapshot().sessionVersion));
        // Calls the listener directly, so the reaction is there at once and exactly one panel
        // request is expected: welcome when it has not been seen, none when it has.
        card->changeListenerCallback (&account.getObject());
        ASSERT_EQ (1u, host.panels.size());
        EXPECT_EQ (seen ? Panel::none : Panel::welcome, host.panels[0]) << seen;
        // Ends the session, so the second pass starts signed out like the first.
        account->commit ({}, account->snapshot().sessionVersion);
    }
}

TEST_F (SignInPanel, BackdropReleaseClosesCardReleaseDoesNot)
{
    SKIP_WITHOUT_DISPLAY();
    auto card = overlay (760, 480);
    // Declared after the card so that it is destroyed first, while the component it refers to
    // still exists.
    lumora_ui_test::DesktopWindow window (*card);
    window.click (card->cardArea.getCentre().withY (card->cardArea.getY() + 30.0f));
    EXPECT_TRUE (host.panels.empty());
    // The card spans x from 150 to 610, so (40, 40) lies on the backdrop.
    window.click ({ 40.0f, 40.0f });
    ASSERT_EQ (1u, host.panels.size());
    EXPECT_EQ (Panel::none, host.panels[0]);
}

//==================================================================================================
TEST_F (SignInPanel, WelcomeGreetsByNameMarksItselfSeenAndStaysOpenForLinks)
{
    // Starts as not seen, so the first pass shows that making the welcome card is what sets the
    // flag.
    settings->setBool (Lumora::SettingsKeys::welcomeSeen, false);
    for (const auto& [name, picture] : { std::pair { juce::String ("Maren Holt-Vasquez de la Fontaine Oyelaran-Brightwater Lindqvist"),
                                                     "welcome_long_name" },
                                         std::pair { juce::String(), "welcome_empty_name" } })
    {
        Lumora::StoredSession session;
        session.tesmarToken = "token";
        session.userName = name;
        ASSERT_TRUE (account->commit (session, account->snapshot().sessionVersion));

        // Made after the commit, so the name to greet is already in the account when the card is
        // built.
        PanelOverlay card (host, Panel::welcome);
        card.setSize (760, 480);
        EXPECT_TRUE (settings->getBool (Lumora::SettingsKeys::welcomeSeen, false));
        EXPECT_FLOAT_EQ (560.0f, card.cardArea.getWidth());
        // Two cards of 251 and the gap of 10 make 512, which is the 560 of the panel less 24 on
        // either side. The button's right edge below keeps the same 24.
        EXPECT_FLOAT_EQ (251.0f, card.welcomeCardAreas[0].getWidth());
        EXPECT_FLOAT_EQ (10.0f, card.welcomeCardAreas[1].getX() - card.welcomeCardAreas[0].getRight());
        EXPECT_EQ (card.welcomeCardAreas[0].getHeight(), card.welcomeCardAreas[1].getHeight());
        // Buttons inside their cards: the links below each body, "Start Using Lumora" at the right.
        EXPECT_TRUE (card.welcomeCardAreas[0].contains (card.linkButton1.getBounds().toFloat()));
        EXPECT_TRUE (card.welcomeCardAreas[1].contains (card.linkButton2.getBounds().toFloat()));
        EXPECT_EQ (juce::roundToInt (card.cardArea.getRight() - 24.0f), card.primaryButton.getRight());
        EXPECT_TRUE (card.cardArea.contains (card.primaryButton.getBounds().toFloat()));
        for (const float scale : { 1.0f, 2.0f })
            EXPECT_TRUE (matchesReference (card, picture, scale));

        // An account change lays the card out again and leaves it open.
        host.panels.clear();
        card.changeListenerCallback (&account.getObject());
        EXPECT_TRUE (host.panels.empty());

        host.urls.clear();
        // Each link asks for one address and no panel. Only the primary button asks the host to
        // close the overlay.
        card.linkButton2.onClick();
        card.linkButton1.onClick();
        EXPECT_EQ (2, host.urls.size());
        EXPECT_TRUE (host.panels.empty());
        card.primaryButton.onClick();
        ASSERT_EQ (1u, host.panels.size());
        EXPECT_EQ (Panel::none, host.panels[0]);
        account->commit ({}, account->snapshot().sessionVersion);
    }
}
} // namespace
