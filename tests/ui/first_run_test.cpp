// The first-run card: shown once per device while nobody is signed in, laid out around the
// centre, and ended by either of its buttons.
#include <gtest/gtest.h>

#include "AccountService.h"
#include "FirstRunOverlay.h"
#include "TokenStore.h"
#include "editor_fixture.h"
#include "support/ui_test_kit.h"

namespace
{
using lumora_ui_test::matchesReference;
using lumora_ui_test::pumpMessages;
using Lumora::FirstRunOverlay;
using Lumora::Panel;
using Lumora::SettingsKeys::firstRunSeen;

// Clears the device's flag before a window exists and hands out the card by its concrete type.
struct FirstRun : lumora_ui_test::EditorTest
{
    void SetUp() override
    {
        EditorTest::SetUp();
        // A window opened while the flag is true has no card, so this must come before open().
        settings->setBool (firstRunSeen, false);
    }
    // Throws instead of returning null: gtest reports the exception as this test's failure, where
    // a null dereference would end the whole run.
    FirstRunOverlay& card (Lumora::LumoraEditor& window)
    {
        auto* overlay = dynamic_cast<FirstRunOverlay*> (window.getFirstRun());
        if (overlay == nullptr)
            throw std::runtime_error ("no first-run card");
        return *overlay;
    }
};

TEST_F (FirstRun, CoversTheWindowCentredAtEverySize)
{
    auto& window = open();
    auto& overlay = card (window);
    EXPECT_EQ (window.getContent().getLocalBounds(), overlay.getBounds());
    // Centred in 760: (760 − 330) / 2 = 215. The second button starts 8 below the first: 274 + 44
    // + 8 = 326.
    EXPECT_EQ (juce::Rectangle<int> (215, 274, 330, 44), overlay.signInButton.getBounds());
    EXPECT_EQ (juce::Rectangle<int> (215, 326, 330, 44), overlay.continueButton.getBounds());
    // Our texts fit their boxes: the explanation in two lines of 420, the note in one of 360.
    EXPECT_LE (Lumora::Theme::wrappedHeight (FirstRunOverlay::explanation, 420.0f, Lumora::Theme::font (400, 13.0f, 0.2f), 19.0f), 38.5f);
    // Each limit is the allowed lines' height plus half a pixel: one line of 16 gives 16.5, so a
    // second line fails.
    EXPECT_LE (Lumora::Theme::wrappedHeight (FirstRunOverlay::later, 360.0f, Lumora::Theme::font (400, 11.0f, 0.2f), 16.0f), 16.5f);
    EXPECT_LE (Lumora::Theme::wrappedHeight (FirstRunOverlay::headline, 460.0f, Lumora::Theme::font (800, 24.0f, 0.2f), 33.0f), 33.5f);
    for (const float scale : { 1.0f, 2.0f })
        EXPECT_TRUE (matchesReference (overlay, "first_run_760x480", scale));

    window.applySize ({ 640, 420 });
    EXPECT_EQ (juce::Rectangle<int> (640, 420), overlay.getBounds());
    // 120 less width moves the button 60 left, 60 less height moves it 30 up.
    EXPECT_EQ (juce::Rectangle<int> (155, 244, 330, 44), overlay.signInButton.getBounds());
    for (const float scale : { 1.0f, 2.0f })
        EXPECT_TRUE (matchesReference (overlay, "first_run_640x420", scale));
}

TEST_F (FirstRun, EitherButtonEndsItOnceForTheDevice)
{
    {
        auto& window = open();
        card (window).continueButton.onClick();
        EXPECT_TRUE (settings->getBool (firstRunSeen, false));
        EXPECT_EQ (nullptr, window.getPanel());
        // The flag must be set when the click returns; the card itself may wait for the message
        // loop before it goes.
        pumpMessages();
        EXPECT_EQ (nullptr, window.getFirstRun());
        close();
    }
    {
        // Remembered: the next window opens without it.
        auto& window = open();
        EXPECT_EQ (nullptr, window.getFirstRun());
        close();
    }
    {
        settings->setBool (firstRunSeen, false);
        auto& window = open();
        card (window).signInButton.onClick();
        EXPECT_TRUE (settings->getBool (firstRunSeen, false));
        ASSERT_NE (nullptr, window.getPanel());
        EXPECT_EQ (Panel::signIn, window.getPanel()->getPanel());
        pumpMessages();
        EXPECT_EQ (nullptr, window.getFirstRun());
        // The card's removal must leave the panel that its button opened.
        EXPECT_NE (nullptr, window.getPanel());
        close();
    }
}

TEST_F (FirstRun, NotShownWhileSignedIn)
{
    auto& account = *processor->account;
    Lumora::StoredSession session;
    session.tesmarToken = "token";
    session.userName = "Maren";
    ASSERT_TRUE (account.commit (session, account.snapshot().sessionVersion));
    auto& window = open();
    EXPECT_EQ (nullptr, window.getFirstRun());
    // Being signed in hides the card without marking it as seen.
    EXPECT_FALSE (settings->getBool (firstRunSeen, false));
    close();
    // This fixture has no TearDown of its own, so the session is taken out here.
    account.commit ({}, account.snapshot().sessionVersion);
}
} // namespace
