// A build without cloud addresses, as the default build comes (no LUMORA_CLOUD_URL either): the
// browser sign-in has no page to open, so an attempt fails at once and says why in the account
// service, and the window's cards offer no sign-in. A program of its own, since every other test program
// runs against a local cloud.
#include <cstdlib>

#include <gtest/gtest.h>

#include "AccountService.h"
#include "Analytics.h"
#include "AnimationClock.h"
#include "Browser.h"
#include "CloudEnvironment.h"
#include "DeviceSettings.h"
#include "FirstRunOverlay.h"
#include "Header.h"
#include "LumoraDeployment.h"
#include "LumoraEditor.h"
#include "PanelOverlay.h"
#include "Platform.h"
#include "PluginProcessor.h"
#include "TokenStore.h"
#include "support/ui_test_kit.h"

using Lumora::AccountService;
using Lumora::Panel;
using lumora_ui_test::pumpMessages;
using lumora_ui_test::pumpUntil;

namespace
{
const juce::String noServiceText = "This build of Lumora has no sign-in service.";

// Before any service exists: no cloud override, analytics on, this run's own settings and store,
// and an opener that only records what it was asked to open.
class NoCloudEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        const auto root = juce::File (juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", "/tmp")).getChildFile ("lumora-no-cloud");
        root.createDirectory();
        unsetenv ("LUMORA_CLOUD_URL");
        unsetenv ("LUMORA_ANALYTICS");
        setenv ("LUMORA_TOKEN_STORE_FILE", root.getChildFile ("session.json").getFullPathName().toRawUTF8(), 1);
        setenv ("LUMORA_SETTINGS_DIR", root.getChildFile ("settings").getFullPathName().toRawUTF8(), 1);
        opened() = root.getChildFile ("opened.txt");
        const auto opener = root.getChildFile ("opener");
        opener.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + opened().getFullPathName() + "\"\n", false, false, "\n");
        opener.setExecutePermission (true);
        Lumora::Platform::setOpenerProgram (opener.getFullPathName());
    }

    static juce::File& opened()
    {
        static juce::File file;
        return file;
    }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new NoCloudEnvironment);

// A build configured with a cloud has a sign-in page; these tests are about one without.
bool buildHasCloud()
{
    return juce::String (Lumora::Deployment::cloudUrl).isNotEmpty();
}

// The "sign_in_failed" events waiting in the analytics queue (hold its lock to keep them there).
juce::StringArray queuedFailureReasons (const Lumora::Analytics& analytics)
{
    juce::StringArray reasons;
    for (const auto& e : analytics.queuedEvents())
        if (e["event"].toString() == "sign_in_failed")
            reasons.add (e["properties"]["reason"].toString());
    return reasons;
}

struct ChangeCounter : juce::ChangeListener
{
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
    int count = 0;
};
} // namespace

TEST (NoCloudAccount, SignInFailsAtOnceAndSaysTheBuildHasNoSignInService)
{
    if (buildHasCloud())
        GTEST_SKIP() << "this build names a cloud";
    ASSERT_EQ (Lumora::CloudEnvironment::get().kind, Lumora::CloudEnvironment::production);
    const juce::SharedResourcePointer<Lumora::Analytics> analytics;
    ASSERT_TRUE (analytics->isEnabled());
    juce::SharedResourcePointer<AccountService> account;
    ChangeCounter changes;
    account->addChangeListener (&changes);

    // Twice: "Try Again" fails the same way.
    for (int attempt = 1; attempt <= 2; ++attempt)
    {
        SCOPED_TRACE (attempt);
        const int heard = changes.count;
        {
            const juce::ScopedLock hold (analytics->getLock()); // the sender must not take the event away
            const auto before = queuedFailureReasons (*analytics);
            EXPECT_EQ (account->startSignIn(), "");
            const auto s = account->snapshot();
            EXPECT_EQ (s.signInPhase, AccountService::failed);
            EXPECT_EQ (s.signInUrl, "");
            EXPECT_EQ (s.message, noServiceText);
            auto reasons = queuedFailureReasons (*analytics);
            reasons.removeRange (0, before.size());
            EXPECT_EQ (reasons, juce::StringArray ({ "browser_error" }));
        }
        EXPECT_TRUE (pumpUntil ([&] { return changes.count > heard; }, 2000));
    }
    account->cancelSignIn();
    EXPECT_EQ (account->getSignInPhase(), AccountService::idle);
    account->removeChangeListener (&changes);
}

// Neither card offers a sign-in that can only fail: the first-run card leads with the way on, the
// sign-in card says why and has nothing to press; nothing reaches the desktop's opener.
TEST (NoCloudWindow, FirstRunAndSignInCardsOfferNoSignIn)
{
    if (buildHasCloud())
        GTEST_SKIP() << "this build names a cloud";
    if (! lumora_ui_test::DesktopWindow::available())
        GTEST_SKIP() << "needs an X display (the ui tests run under xvfb-run)";
    juce::SharedResourcePointer<Lumora::DeviceSettings> settings;
    settings->setInt (Lumora::SettingsKeys::zoomPercent, 100);
    settings->setBool (Lumora::SettingsKeys::firstRunSeen, false);
    auto processor = std::make_unique<Lumora::LumoraProcessor>();
    std::unique_ptr<Lumora::LumoraEditor> window (dynamic_cast<Lumora::LumoraEditor*> (processor->createEditor()));
    ASSERT_NE (nullptr, window);
    auto& account = *processor->account;
    {
        lumora_ui_test::DesktopWindow desktop (*window);
        const auto press = [&] (juce::Component& button) {
            desktop.wait (600);
            desktop.click (window->getLocalArea (&button, button.getLocalBounds()).getCentre().toFloat());
            pumpMessages();
        };

        auto* firstRun = dynamic_cast<Lumora::FirstRunOverlay*> (window->getFirstRun());
        ASSERT_NE (nullptr, firstRun);
        EXPECT_FALSE (firstRun->signInButton.isVisible());
        ASSERT_TRUE (firstRun->continueButton.isVisible());
        EXPECT_EQ (juce::String ("Continue"), firstRun->continueButton.text);
        EXPECT_EQ (juce::Rectangle<int> (215, 274, 330, 44), firstRun->continueButton.getBounds());
        EXPECT_LE (Lumora::Theme::wrappedHeight (Lumora::noSignInServiceText, 420.0f, Lumora::Theme::font (400, 13.0f, 0.2f), 19.0f), 57.5f);
        for (const float scale : { 1.0f, 2.0f })
            EXPECT_TRUE (lumora_ui_test::matchesReference (*firstRun, "first_run_no_service", scale));
        press (firstRun->continueButton);
        EXPECT_TRUE (settings->getBool (Lumora::SettingsKeys::firstRunSeen, false));
        EXPECT_EQ (nullptr, window->getFirstRun());
        EXPECT_EQ (nullptr, window->getPanel());

        // The header's "Sign In" still opens the card, which says why there is none.
        window->getHeader().signInButton.onClick();
        auto* card = window->getPanel();
        ASSERT_NE (nullptr, card);
        ASSERT_EQ (Panel::signIn, card->getPanel());
        EXPECT_FALSE (card->primaryButton.isVisible());
        EXPECT_FALSE (card->quietButton.isVisible());
        {
            const Lumora::AnimationClock::ScopedTime time (0.3);
            for (const float scale : { 1.0f, 2.0f })
                EXPECT_TRUE (lumora_ui_test::matchesReference (*card, "sign_in_no_service", scale));
        }
        // A press where the button was starts nothing; the card stays.
        desktop.wait (600);
        desktop.click (window->getLocalArea (card, card->stepArea.toNearestInt()).getCentre().toFloat());
        pumpMessages();
        EXPECT_EQ (AccountService::idle, account.getSignInPhase());
        EXPECT_EQ (card, window->getPanel());
    }
    juce::Thread::sleep (300);
    EXPECT_FALSE (NoCloudEnvironment::opened().existsAsFile()) << NoCloudEnvironment::opened().loadFileAsString();

    window.reset();
    pumpMessages();
    processor.reset();
    pumpMessages();
}

TEST (NoCloudWindow, CloudTabsAndTheUpdateCheckSayTheBuildHasNoService)
{
    if (buildHasCloud() || juce::String (Lumora::Deployment::updateUrl).isNotEmpty())
        GTEST_SKIP() << "this build names a cloud";
    juce::SharedResourcePointer<Lumora::DeviceSettings> settings;
    settings->setBool (Lumora::SettingsKeys::firstRunSeen, true);
    auto processor = std::make_unique<Lumora::LumoraProcessor>();
    std::unique_ptr<Lumora::LumoraEditor> window (dynamic_cast<Lumora::LumoraEditor*> (processor->createEditor()));
    ASSERT_NE (nullptr, window);
    window->setSize (760, 480);
    auto& browser = window->getBrowser();

    // Whatever the list fetch did, the card blames no connection and offers no retry.
    for (const auto tab : { Lumora::BrowserTab::featured, Lumora::BrowserTab::newest })
    {
        SCOPED_TRACE ((int) tab);
        browser.openTab (tab);
        pumpUntil ([&] { return browser.host.getLibrary().getStatus (tab, {}) != Lumora::PresetCloud::loading; }, 3000);
        browser.refresh();
        ASSERT_TRUE (browser.emptyState->isVisible());
        EXPECT_EQ (juce::String ("No cloud service"), browser.emptyState->title);
        EXPECT_EQ (juce::String ("This build of Lumora has no cloud service. Your files in My Presets and every factory preset still work."),
                   browser.emptyState->body);
        EXPECT_FALSE (browser.emptyState->button.isVisible());
    }

    window->checkForUpdates();
    ASSERT_TRUE (pumpUntil ([&] { return browser.toast->isVisible(); }, 5000));
    EXPECT_EQ (juce::String ("Couldn't check for updates"), browser.toast->toast.title);
    EXPECT_EQ (juce::String ("This build of Lumora has no update service."), browser.toast->toast.message);

    window.reset();
    pumpMessages();
    processor.reset();
    pumpMessages();
}
