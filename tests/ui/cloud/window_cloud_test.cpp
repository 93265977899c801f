// The window against the stand-in cloud: update results as toasts in the browser's strip, the
// daily footer message on the injected clock, and the sign-in card, the first-run card and the
// banner's Retry driven with real mouse events through the window's peer. A stub xdg-open first on
// PATH records the addresses the window opens; curl plays the browser that follows them.
#include <optional>

#include <gtest/gtest.h>

#include "AccountService.h"
#include "AnimationClock.h"
#include "CloudPresetFormat.h"
#include "Analytics.h"
#include "DeviceSettings.h"
#include "FirstRunOverlay.h"
#include "LumoraEditor.h"
#include "PanelOverlay.h"
#include "PluginProcessor.h"
#include "ServiceClock.h"
#include "TokenStore.h"
#include "UpdateCheck.h"
#include "service_support.h"
#include "support/ui_test_kit.h"

using namespace lumora_services_test;
using lumora_ui_test::DesktopWindow;
using Lumora::AccountService;
using Lumora::LumoraEditor;
using Lumora::Panel;
using Lumora::UpdateCheck;
namespace Keys = Lumora::SettingsKeys;

namespace
{
// Records each run of xdg-open: the argument count, then the arguments, one a line.
class StubOpener
{
public:
    StubOpener()
    {
        folder = freshFolder ("opener");
        record = folder.getChildFile ("runs.txt");
        const auto script = folder.getChildFile ("xdg-open");
        script.replaceWithText ("#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> \""
                                    + record.getFullPathName() + "\"\n",
                                false, false, "\n");
        script.setExecutePermission (true);
        oldPath = juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");
        setenv ("PATH", (folder.getFullPathName() + ":" + oldPath).toRawUTF8(), 1);
    }
    ~StubOpener() { setenv ("PATH", oldPath.toRawUTF8(), 1); }

    // Every argument opened so far (each run must have exactly one); waits up to the time-out
    // for at least `atLeast` of them.
    juce::StringArray opened (int atLeast, int timeoutMs = 5000) const
    {
        juce::StringArray urls;
        pumpUntil (
            [&] {
                juce::StringArray lines;
                lines.addLines (record.loadFileAsString());
                lines.removeEmptyStrings (false);
                urls.clear();
                for (int i = 0; i + 1 < lines.size(); i += 2)
                {
                    EXPECT_EQ (juce::String ("1"), lines[i]);
                    urls.add (lines[i + 1]);
                }
                return urls.size() >= atLeast;
            },
            timeoutMs);
        return urls;
    }

    juce::File folder, record;
    juce::String oldPath;
};

// The properties of every analytics event of that name the stand-in received, once everything
// queued went out (waiting up to 5 s for at least `atLeast`).
juce::Array<juce::var> sentEvents (const juce::String& name, int atLeast = 0)
{
    const juce::SharedResourcePointer<Lumora::Analytics> analytics;
    juce::Array<juce::var> events;
    pumpUntil (
        [&] {
            if (! analytics->isIdle())
                return false;
            events.clear();
            for (const auto& r : StandIn::get().requests ("/mixpanel/track"))
            {
                const auto body = juce::JSON::parse (r["body"].toString());
                if (auto* all = body.getArray())
                    for (const auto& e : *all)
                        if (e["event"].toString() == name)
                            events.add (e["properties"]);
            }
            return events.size() >= atLeast;
        },
        5000);
    return events;
}

std::optional<Lumora::Toast> shownToast (LumoraEditor& window)
{
    auto* strip = window.getBrowser().toast.get();
    if (strip == nullptr || ! strip->isVisible())
        return std::nullopt;
    return strip->toast;
}

// The centre of a child in the window's coordinates, where DesktopWindow sends events.
juce::Point<float> centreOf (LumoraEditor& window, juce::Component& child)
{
    return window.getLocalArea (&child, child.getLocalBounds()).getCentre().toFloat();
}

juce::String updateDocument (int build, const juce::String& notes)
{
    return juce::JSON::toString (object ({ { "buildNum", build },
                                           { "version", "1.1.0" },
                                           { "updateNotes", notes },
                                           { "updateUrl", "https://tesmar.example/get" } }));
}

class CloudWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        StandIn::get().reset();
        Lumora::ServiceClock::resetForTesting();
        Lumora::TokenStore::save ({});
        settings->setInt (Keys::zoomPercent, 100);
        settings->setBool (Keys::firstRunSeen, true);
        settings->setBool (Keys::welcomeSeen, false);
        processor = std::make_unique<Lumora::LumoraProcessor>();
    }
    void TearDown() override
    {
        windows.clear();
        pumpMessages();
        processor.reset();
        pumpMessages();
        Lumora::TokenStore::save ({});
        Lumora::ServiceClock::resetForTesting();
        StandIn::get().reset();
    }

    LumoraEditor& open()
    {
        auto* made = processor->createEditor();
        auto* window = dynamic_cast<LumoraEditor*> (made);
        if (window == nullptr)
        {
            delete made;
            throw std::runtime_error ("the plug-in's editor is not the window");
        }
        windows.emplace_back (window);
        return *window;
    }
    void closeAll()
    {
        windows.clear();
        pumpMessages();
    }

    AccountService& account() { return *processor->account; }

    // Waits until the update check of the open windows has a final result, and its broadcast
    // reached them.
    int settleUpdates()
    {
        const juce::SharedResourcePointer<UpdateCheck> updates;
        pumpUntil ([&] { return updates->getState() != UpdateCheck::checking; }, 10000);
        pumpMessages();
        return updates->getState();
    }

    // The browser the window opened: curl follows the sign-in page to the window's receiver.
    static void followInBrowser (const juce::String& address)
    {
        const auto r = runProcess ({ "curl", "-s", "-L", "-o", "/dev/null", address });
        ASSERT_EQ (r.exitCode, 0) << r.output;
    }

    // The account queues its change message before the new state can be read: once the state is
    // seen, one more pass over the queue lets every window hear of it.
    bool waitForPhase (int phase, int status)
    {
        const bool reached = pumpUntil (
            [&] {
                const auto s = account().snapshot();
                return s.signInPhase == phase && s.status == status;
            },
            10000);
        pumpMessages();
        return reached;
    }

    juce::SharedResourcePointer<Lumora::DeviceSettings> settings;
    std::unique_ptr<Lumora::LumoraProcessor> processor;
    std::vector<std::unique_ptr<LumoraEditor>> windows;
};

//==================================================================================================
TEST_F (CloudWindow, UpdateResultsAsToasts)
{
    // The automatic check finds build 7: the first window announces it, a second one does not,
    // and neither does a repeated broadcast.
    StandIn::get().set ("update_doc", updateDocument (7, "Faster."));
    auto& first = open();
    ASSERT_EQ (UpdateCheck::updateAvailable, settleUpdates());
    auto toast = shownToast (first);
    ASSERT_TRUE (toast.has_value());
    EXPECT_EQ (0, toast->kind);
    EXPECT_EQ (juce::String ("Tesmar Lumora 1.1.0 is available"), toast->title);
    EXPECT_EQ (juce::String ("Faster. You have version 1.0.0."), toast->message);
    EXPECT_EQ (juce::String ("Download Update"), toast->actionLabel);
    EXPECT_EQ (juce::String ("Not Now"), toast->action2Label);
    EXPECT_FALSE (static_cast<bool> (toast->action2));
    for (const float scale : { 1.0f, 2.0f })
        EXPECT_TRUE (lumora_ui_test::matchesReference (*first.getBrowser().toast, "update_toast_available", scale));
    first.getBrowser().hideToast();

    auto& second = open();
    first.updatesChanged();
    pumpMessages();
    EXPECT_FALSE (shownToast (second).has_value());
    EXPECT_FALSE (shownToast (first).has_value());
    EXPECT_EQ (1, StandIn::get().count ("/lumora_update_doc.json"));

    // "Download Update" opens the update's address.
    {
        StubOpener opener;
        toast->action();
        EXPECT_EQ (juce::StringArray { "https://tesmar.example/get" }, opener.opened (1));
    }

    // Manual checks always report: the announced update again (twice), with or without notes,
    // then up to date, then a failure.
    struct Case
    {
        const char* name;
        juce::var answer;
        int kind;
        const char* title;
        const char* message;
        const char* actionLabel;
        const char* picture = nullptr;
    };
    const Case cases[] = {
        { "available, announced before", answerBody (200, updateDocument (7, "Faster.")), 0,
          "Tesmar Lumora 1.1.0 is available", "Faster. You have version 1.0.0.", "Download Update" },
        { "available again, no notes", answerBody (200, updateDocument (7, "")), 0, "Tesmar Lumora 1.1.0 is available",
          "You have version 1.0.0.", "Download Update" },
        { "up to date", answerBody (200, updateDocument (6, "")), 1, "Tesmar Lumora is up to date",
          "Version 1.0.0 is the latest.", "", "update_toast_up_to_date" },
        { "no connection", object ({ { "status", 200 }, { "body", updateDocument (7, "") }, { "cut", 5 } }), 0,
          "Couldn't check for updates", "Check your connection and try again.", "", "update_toast_failed" },
        { "server error", answerBody (500, "{}"), 0, "Couldn't check for updates",
          "Check your connection and try again.", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        second.getBrowser().hideToast();
        StandIn::get().script ("/lumora_update_doc.json", { c.answer });
        second.checkForUpdates();
        settleUpdates();
        toast = shownToast (second);
        ASSERT_TRUE (toast.has_value());
        EXPECT_EQ (c.kind, toast->kind);
        EXPECT_EQ (juce::String (c.title), toast->title);
        EXPECT_EQ (juce::String (c.message), toast->message);
        EXPECT_EQ (juce::String (c.actionLabel), toast->actionLabel);
        EXPECT_EQ (juce::String (*c.actionLabel != 0 ? "Not Now" : "Dismiss"), toast->action2Label);
        if (c.picture != nullptr)
        {
            EXPECT_TRUE (lumora_ui_test::matchesReference (*second.getBrowser().toast, c.picture, 1.0f));
        }
        // Only the window that asked reports.
        EXPECT_FALSE (shownToast (first).has_value());
    }

    // Closing every window ends the instance; the next window's automatic check does not report
    // up to date or a failure.
    closeAll();
    for (const auto& answer : { answerBody (200, updateDocument (6, "")), answerBody (500, "{}") })
    {
        StandIn::get().script ("/lumora_update_doc.json", { answer });
        auto& window = open();
        settleUpdates();
        EXPECT_FALSE (shownToast (window).has_value());
        closeAll();
    }
}

TEST_F (CloudWindow, FooterMessageFromTheSixthOpeningOnePerDay)
{
    const auto messages = juce::String (R"json([{"id": "a", "text": "New voices this week.", "link_text": "See them", "url": "https://tesmar.example/a"},
        {"id": "b", "text": "Presets from the community.", "link_text": "Browse", "url": "https://tesmar.example/b"},
        {"id": "c", "text": "Tips for live vocals.", "link_text": "Read", "url": "https://tesmar.example/c"}])json");
    StandIn::get().set ("config_entries", object ({ { "lumora_footer_messages", messages } }));
    settings->setString (Keys::footerMessageDay, {});
    settings->setString (Keys::footerMessageId, {});
    settings->setString (Lumora::StoredKeys::key (Keys::remoteConfigFetchedAt), {}); // fetch again now

    // Waits for the account service's configuration, then lets its broadcast reach the windows.
    auto configured = [&] {
        const bool done = pumpUntil ([&] { return account().getFooterMessages().size() == 3; }, 15000);
        pumpMessages();
        return done;
    };
    auto today = [] { return juce::Time (Lumora::ServiceClock::now()).formatted ("%Y-%m-%d"); };

    // The fifth opening shows none, even once the messages are there.
    settings->setInt (Keys::windowOpens, 4);
    auto& fifth = open();
    EXPECT_EQ (5, fifth.getWindowOpens());
    ASSERT_TRUE (configured());
    fifth.chooseFooterMessage();
    EXPECT_TRUE (fifth.getFooter().message.text.isEmpty());
    EXPECT_TRUE (settings->getString (Keys::footerMessageDay, {}).isEmpty());

    // The sixth shows one, and stores the day and the id.
    auto& sixth = open();
    EXPECT_EQ (6, sixth.getWindowOpens());
    sixth.chooseFooterMessage();
    const auto chosen = sixth.getFooter().message;
    ASSERT_TRUE (chosen.text.isNotEmpty());
    EXPECT_EQ (today(), settings->getString (Keys::footerMessageDay, {}));
    EXPECT_EQ (chosen.id, settings->getString (Keys::footerMessageId, {}));
    EXPECT_FALSE (sixth.getFooter().messageLink().isEmpty());

    // Another window the same day shows the same one; a window places it only once.
    auto& seventh = open();
    seventh.chooseFooterMessage();
    EXPECT_EQ (chosen, seventh.getFooter().message);
    seventh.getFooter().message = {};
    seventh.chooseFooterMessage();
    EXPECT_TRUE (seventh.getFooter().message.text.isEmpty());

    // The next day the first window to open chooses again, and stores that day.
    closeAll();
    Lumora::ServiceClock::advanceForTesting (AccountService::dayMs);
    ASSERT_NE (today(), settings->getString (Keys::footerMessageDay, {}));
    auto& tomorrow = open();
    tomorrow.chooseFooterMessage();
    EXPECT_EQ (today(), settings->getString (Keys::footerMessageDay, {}));
    EXPECT_EQ (tomorrow.getFooter().message.id, settings->getString (Keys::footerMessageId, {}));
    EXPECT_TRUE (juce::StringArray ({ "a", "b", "c" }).contains (tomorrow.getFooter().message.id));
}

//==================================================================================================
TEST_F (CloudWindow, SignInCardThroughTheWindow)
{
    if (! DesktopWindow::available())
        GTEST_SKIP() << "needs an X display (the ui tests run under xvfb-run)";
    StubOpener opener;
    auto& window = open();
    DesktopWindow desktop (window);
    const auto startsBefore = sentEvents ("sign_in_start").size();

    window.openPanel (Panel::signIn);
    auto* card = window.getPanel();
    ASSERT_NE (nullptr, card);

    // "Open Browser": one event, then the sign-in page through the opener.
    desktop.click (centreOf (window, card->primaryButton));
    ASSERT_EQ (AccountService::waiting, account().getSignInPhase());
    const auto address = account().getSignInUrl();
    EXPECT_EQ (juce::StringArray { address }, opener.opened (1));
    const auto starts = sentEvents ("sign_in_start", startsBefore + 1);
    ASSERT_EQ (startsBefore + 1, starts.size());
    EXPECT_EQ (juce::String ("sign_in_panel"), starts.getLast()["from"].toString());
    pumpMessages();
    ASSERT_EQ (juce::String ("Copy Link"), card->primaryButton.text);

    // "Copy Link" fills the X clipboard: xclip reads it back while this thread answers it.
    desktop.wait (600);
    desktop.click (centreOf (window, card->primaryButton));
    juce::ChildProcess xclip;
    ASSERT_TRUE (xclip.start ("xclip -o -selection clipboard"));
    pumpUntil ([&] { return ! xclip.isRunning(); }, 5000);
    EXPECT_EQ (address, xclip.readAllProcessOutput());

    // "Cancel" returns to idle and "Open Browser".
    desktop.wait (600);
    desktop.click (centreOf (window, card->quietButton));
    EXPECT_EQ (AccountService::idle, account().getSignInPhase());
    pumpMessages();
    EXPECT_EQ (juce::String ("Open Browser"), card->primaryButton.text);
    EXPECT_FALSE (card->quietButton.isVisible());

    // A press on the card's text keeps it; one on the backdrop closes it.
    desktop.wait (600);
    desktop.click ({ card->cardArea.getCentreX(), card->cardArea.getY() + 30.0f });
    EXPECT_EQ (card, window.getPanel());
    desktop.wait (600);
    desktop.click ({ 20.0f, 60.0f });
    EXPECT_EQ (nullptr, window.getPanel());
}

// The event goes out before the browser opens: the host counts the queued "sign_in_start" events
// when asked to open the address (the analytics lock, held here, keeps the sender from taking
// them away meanwhile).
TEST_F (CloudWindow, OpenBrowserQueuesItsEventBeforeTheBrowserOpens)
{
    const juce::SharedResourcePointer<Lumora::Analytics> analytics;
    ASSERT_TRUE (analytics->isEnabled());
    auto starts = [&] {
        int n = 0;
        for (const auto& e : analytics->queuedEvents())
            n += e["event"].toString() == "sign_in_start" && e["properties"]["from"].toString() == "sign_in_panel" ? 1 : 0;
        return n;
    };
    struct OrderHost : lumora_ui_test::RecordingHost
    {
        void openUrl (const juce::String& url) override
        {
            RecordingHost::openUrl (url);
            queuedAtOpen.push_back (count());
        }
        std::function<int()> count;
        std::vector<int> queuedAtOpen;
    } host;
    host.account = &account();
    host.settings = &settings.getObject();
    host.count = starts;
    Lumora::PanelOverlay card (host, Panel::signIn);
    card.setSize (760, 480);
    {
        const juce::ScopedLock sl (analytics->getLock());
        const int before = starts();
        card.primaryButton.onClick();
        ASSERT_EQ (1u, host.queuedAtOpen.size());
        EXPECT_EQ (before + 1, host.queuedAtOpen[0]);
        EXPECT_EQ (before + 1, starts());
    }
    EXPECT_EQ (juce::StringArray { account().getSignInUrl() }, host.urls);
    account().cancelSignIn();
    pumpMessages();
}

TEST_F (CloudWindow, ACompletedSignInWelcomesOnceAndWaitsForTheStop)
{
    if (! DesktopWindow::available())
        GTEST_SKIP() << "needs an X display (the ui tests run under xvfb-run)";
    StubOpener opener;
    auto& window = open();
    DesktopWindow desktop (window);

    struct Case
    {
        const char* name;
        bool welcomeSeen;
        bool playing;
        Panel after; // once signed in (and stopped)
    };
    const Case cases[] = {
        { "first time", false, false, Panel::welcome },
        { "seen before", true, false, Panel::none },
        { "first time, playing", false, true, Panel::welcome },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        settings->setBool (Keys::welcomeSeen, c.welcomeSeen);
        processor->hostPlaying = c.playing;
        window.openPanel (Panel::signIn);
        desktop.wait (600);
        desktop.click (centreOf (window, window.getPanel()->primaryButton));
        const auto address = opener.opened (1).joinIntoString ("");
        ASSERT_TRUE (address.isNotEmpty());
        opener.record.deleteFile();

        followInBrowser (address);
        ASSERT_TRUE (waitForPhase (AccountService::idle, 1));
        pumpMessages();
        if (c.playing)
        {
            // The sign-in card closes at once; the welcome waits for the host to stop.
            EXPECT_EQ (nullptr, window.getPanel());
            EXPECT_EQ (Panel::welcome, window.getPendingPanel());
            processor->hostPlaying = false;
            pumpUntil ([&] { return window.getPanel() != nullptr; }, 2000);
        }
        if (c.after == Panel::none)
        {
            EXPECT_EQ (nullptr, window.getPanel());
        }
        else
        {
            ASSERT_NE (nullptr, window.getPanel());
            EXPECT_EQ (c.after, window.getPanel()->getPanel());
            EXPECT_TRUE (settings->getBool (Keys::welcomeSeen, false));
        }
        window.openPanel (Panel::none);
        account().commit ({}, account().snapshot().sessionVersion);
        pumpMessages();
    }
}

TEST_F (CloudWindow, FirstRunButtonsThroughTheWindow)
{
    if (! DesktopWindow::available())
        GTEST_SKIP() << "needs an X display (the ui tests run under xvfb-run)";
    for (const bool signIn : { true, false })
    {
        SCOPED_TRACE (signIn ? "Sign In" : "Continue");
        settings->setBool (Keys::firstRunSeen, false);
        const auto before = sentEvents ("sign_in_panel_open").size();
        auto& window = open();
        auto* card = dynamic_cast<Lumora::FirstRunOverlay*> (window.getFirstRun());
        ASSERT_NE (nullptr, card);
        {
            DesktopWindow desktop (window);
            desktop.click (centreOf (window, signIn ? card->signInButton : card->continueButton));
            EXPECT_TRUE (settings->getBool (Keys::firstRunSeen, false));
            pumpMessages();
        }
        EXPECT_EQ (nullptr, window.getFirstRun());
        const auto opens = sentEvents ("sign_in_panel_open", before + (signIn ? 1 : 0));
        if (signIn)
        {
            ASSERT_EQ (before + 1, opens.size());
            EXPECT_EQ (juce::String ("first_run"), opens.getLast()["from"].toString());
            ASSERT_NE (nullptr, window.getPanel());
            EXPECT_EQ (Panel::signIn, window.getPanel()->getPanel());
        }
        else
        {
            EXPECT_EQ (before, opens.size());
            EXPECT_EQ (nullptr, window.getPanel());
        }
        closeAll();
    }
}

TEST_F (CloudWindow, OfflineBannerRetryChecksTheSessionAtOnce)
{
    if (! DesktopWindow::available())
        GTEST_SKIP() << "needs an X display (the ui tests run under xvfb-run)";
    // Signed in through the browser, then the cloud stops answering.
    ASSERT_TRUE ([&] {
        const auto address = account().startSignIn();
        followInBrowser (address);
        return waitForPhase (AccountService::idle, 1);
    }());
    StandIn::get().script ("/user/profile", { object ({ { "status", 200 }, { "body", "{}" }, { "cut", 0 } }) }, true);
    auto& window = open();
    account().requestSessionCheck();
    // The window's own first check may still be under way: wait for one that found no answer.
    pumpUntil ([&] { return account().snapshot().offline && window.getBanner().kind == 1; }, 15000);
    ASSERT_EQ (1, window.getBanner().kind);

    // Back online: Retry checks at once (no waiting for the next scheduled check) and the banner goes.
    StandIn::get().reset();
    DesktopWindow desktop (window);
    const auto profileBefore = StandIn::get().count ("/user/profile");
    desktop.click (centreOf (window, window.getBanner().retryButton));
    EXPECT_TRUE (StandIn::get().waitForCount ("/user/profile", profileBefore + 1, 5000));
    EXPECT_TRUE (pumpUntil ([&] { return window.getBanner().kind == 0; }, 10000));
    EXPECT_FALSE (window.getBanner().isVisible());
}
} // namespace

//==================================================================================================
// The sign-in card in the phases only a real attempt reaches: completing (the profile request
// held by the stand-in) and failed (the browser reports an error to the receiver).
TEST_F (CloudWindow, SignInCardCompletingAndFailedPictures)
{
    lumora_ui_test::RecordingHost host;
    host.account = &account();
    host.settings = &settings.getObject();
    Lumora::PanelOverlay card (host, Panel::signIn);
    card.setSize (760, 480);
    const Lumora::AnimationClock::ScopedTime time (0.3);

    StandIn::get().script ("/user/profile", { object ({ { "hold", true }, { "route", true } }) });
    auto browser = startProcess ({ "curl", "-s", "-L", "-o", "/dev/null", account().startSignIn() });
    ASSERT_TRUE (waitForPhase (AccountService::completing, 0));
    pumpMessages();
    EXPECT_FALSE (card.primaryButton.isVisible());
    EXPECT_FALSE (card.quietButton.isVisible());
    for (const float scale : { 1.0f, 2.0f })
        EXPECT_TRUE (lumora_ui_test::matchesReference (card, "sign_in_completing", scale));
    StandIn::get().release();
    ASSERT_TRUE (waitForPhase (AccountService::idle, 1));
    browser.wait (5000);
    account().commit ({}, account().snapshot().sessionVersion);

    const auto address = account().startSignIn();
    const auto port = address.fromFirstOccurrenceOf ("127.0.0.1%3A", false, false).getIntValue();
    const auto state = address.fromFirstOccurrenceOf ("&state=", false, false);
    rawExchange (port, ("GET /callback?state=" + state + "&error=server_error HTTP/1.1\r\n\r\n").toStdString());
    ASSERT_TRUE (waitForPhase (AccountService::failed, 0));
    pumpMessages();
    EXPECT_EQ (juce::String ("Try Again"), card.primaryButton.text);
    EXPECT_TRUE (card.primaryButton.isVisible());
    EXPECT_TRUE (account().getMessage().isNotEmpty());
    for (const float scale : { 1.0f, 2.0f })
        EXPECT_TRUE (lumora_ui_test::matchesReference (card, "sign_in_failed", scale));
    account().cancelSignIn();
    pumpMessages();
}

// Save As of a cloud preset the service no longer has: the download answers 404, the card that
// started the save closes, the toast says so in the window's words and My Presets stays empty.
TEST_F (CloudWindow, CloudCopyOfAnUnpublishedPresetWritesNothing)
{
    const auto myPresets = Lumora::DeviceSettings::getMyPresetsFolder();
    myPresets.deleteRecursively();
    ASSERT_TRUE (myPresets.createDirectory().wasOk());
    Lumora::StoredSession session;
    session.tesmarToken = "token";
    session.userName = "Mira";
    ASSERT_TRUE (account().commit (session, account().snapshot().sessionVersion));

    auto& window = open();
    Lumora::PresetEntry entry;
    entry.origin = Lumora::PresetEntry::fromCloud;
    entry.cloud.id = "withdrawn-7";
    entry.cloud.updatedAt = "2026-01-01T00:00:00Z";
    entry.record.id = "cloud/withdrawn-7";
    entry.record.name = "Night Drive";
    entry.record.author = "mira";
    entry.record.source = Lumora::PresetRecord::community;
    const auto path = "/preset/withdrawn-7/download";

    window.saveAs (entry);
    ASSERT_NE (nullptr, window.getPanel());
    window.getPanel()->saveAsNow();
    ASSERT_TRUE (pumpUntil ([&] { return shownToast (window).has_value(); }, 10000));
    // The service's answer is "not found" (the unpublished case), not another failure.
    const auto asked = StandIn::get().requests (path);
    ASSERT_EQ (1, asked.size());
    EXPECT_EQ (404, static_cast<int> (asked[0]["status"]));

    const auto toast = *shownToast (window);
    EXPECT_EQ (0, toast.kind);
    EXPECT_EQ (juce::String ("Couldn't save Night Drive"), toast.title);
    EXPECT_EQ (juce::String ("Tesmar didn't send it. Try again later."), toast.message);
    EXPECT_TRUE (toast.actionLabel.isEmpty());
    EXPECT_EQ (nullptr, window.getPanel());
    EXPECT_TRUE (myPresets.findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty());
    EXPECT_TRUE (sentEvents ("preset_save_as").isEmpty());

    account().commit ({}, account().snapshot().sessionVersion);
    pumpMessages();
}

// Save As of a cloud preset whose download is no preset (a portal's page answered with 200) or a
// preset that cannot be copied as written: nothing is written, and the toast says why.
TEST_F (CloudWindow, CloudCopyOfWhatIsNoPresetWritesNothingAndSaysWhy)
{
    const auto myPresets = Lumora::DeviceSettings::getMyPresetsFolder();
    Lumora::StoredSession session;
    // A token the window's session check keeps: a sign-in card would take the save's place.
    session.tesmarToken = StandIn::get().acceptedCloudToken();
    session.userName = "Mira";
    ASSERT_TRUE (account().commit (session, account().snapshot().sessionVersion));
    auto& window = open();
    pumpMessages();

    struct Case
    {
        const char* id;
        juce::var answer;
        const char* message;
    };
    const Case cases[] = {
        { "portal-1", answerBody (200, "<html><body>Sign in to the Wi-Fi</body></html>"), "Check your connection and try again." },
        { "odd-number-1", answerBody (200, "{\"voices\": [], \"gain\": 007}"),
          "Its JSON can't be copied as written: it nests too deeply or holds a number JSON doesn't allow." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        myPresets.deleteRecursively();
        ASSERT_TRUE (myPresets.createDirectory().wasOk());
        window.getBrowser().toast->setVisible (false);
        StandIn::get().script (Lumora::downloadAddress ({}, c.id), { c.answer });
        Lumora::PresetEntry entry;
        entry.origin = Lumora::PresetEntry::fromCloud;
        entry.cloud.id = c.id;
        entry.cloud.updatedAt = "2026-01-01T00:00:00Z";
        entry.record.id = "cloud/" + juce::String (c.id);
        entry.record.name = "Night Drive";
        entry.record.source = Lumora::PresetRecord::community;

        window.saveAs (entry);
        ASSERT_NE (nullptr, window.getPanel());
        window.getPanel()->saveAsNow();
        ASSERT_TRUE (pumpUntil ([&] { return shownToast (window).has_value(); }, 10000));
        const auto toast = *shownToast (window);
        EXPECT_EQ (0, toast.kind);
        EXPECT_EQ (juce::String ("Couldn't save Night Drive"), toast.title);
        EXPECT_EQ (juce::String (c.message), toast.message);
        EXPECT_TRUE (myPresets.findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty());
    }
    EXPECT_TRUE (sentEvents ("preset_save_as").isEmpty());

    account().commit ({}, account().snapshot().sessionVersion);
    pumpMessages();
}
