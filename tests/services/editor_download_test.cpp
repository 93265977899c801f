// A cloud row clicked in the window: the preset is downloaded through the stand-in cloud and
// loaded, or the answer becomes the toast the user reads. An answer that arrives after the user
// chose another preset, or after the window closed, changes nothing.
#include <gtest/gtest.h>

#include <memory>

#include "Browser.h"
#include "CloudPresetFormat.h"
#include "LumoraEditor.h"
#include "PluginProcessor.h"
#include "StarterPresets.h"
#include "TokenStore.h"
#include "service_support.h"

using namespace lumora_services_test;
using Lumora::PresetCloud;
using Lumora::PresetEntry;

namespace
{
struct WindowDownloads : ::testing::Test
{
    void SetUp() override
    {
        StandIn::get().reset();
        PresetCloud::cacheFolder().deleteRecursively();
        Lumora::StoredSession s;
        s.tesmarToken = StandIn::get().acceptedCloudToken();
        s.userId = "window-user";
        s.userName = "Ada Lovelace";
        s.signedInAt = juce::Time::currentTimeMillis();
        Lumora::TokenStore::save (s);
        processor = std::make_unique<Lumora::LumoraProcessor>();
        editor.reset (dynamic_cast<Lumora::LumoraEditor*> (processor->createEditor()));
        ASSERT_NE (editor, nullptr);
        pumpMessages();
    }

    void TearDown() override
    {
        editor.reset();
        processor.reset();
        StandIn::get().release();
        StandIn::get().reset();
        pumpMessages();
        Lumora::TokenStore::save ({});
    }

    PresetEntry cloudEntry (const juce::String& id, const juce::String& name)
    {
        Lumora::CloudPreset p;
        p.id = id;
        p.name = name;
        p.updatedAt = "v1";
        return editor->getLibrary().entryForCloud (p);
    }

    static juce::String path (const juce::String& id) { return Lumora::downloadAddress ({}, id); }

    Lumora::Browser& browser() { return editor->getBrowser(); }
    Lumora::Toast& toast() { return browser().toast->toast; }
    bool toastShown() { return browser().toast->isVisible(); }
    juce::String currentId() { return processor->getCurrentPreset().id; }

    std::unique_ptr<Lumora::LumoraProcessor> processor;
    std::unique_ptr<Lumora::LumoraEditor> editor;
};

TEST_F (WindowDownloads, EachAnswerLoadsOrBecomesItsToast)
{
    const juce::String still = " C is still loaded."; // C: the name loaded when the row was clicked
    struct Case
    {
        const char* what;
        const char* id;
        juce::var answer; // void: the route's own answer
        bool loads;
        juce::String title, message, action, action2;
        bool signIn = false;
    };
    const Case cases[] = {
        { "0: the text", "lp-003", {}, true, {}, {}, {}, {} },
        { "1: no connection", "lp-005", object ({ { "body", "{\"name\": \"x\"}" }, { "cut", 3 } }), false, "Couldn't download Cut",
          "Check your connection and try again." + still, {}, "Dismiss" },
        { "3: unpublished", "lp-006", answerJson (404, object ({ { "error", "gone" } })), false, "Cut isn't available any more",
          "Its creator unpublished it." + still, {}, "Dismiss" },
        { "4: unknown effect", "chain-missing", {}, false, "Cut needs a newer version of Lumora",
          "It's built on a Tesmar effect this copy of Lumora doesn't have." + still, "Update Lumora", "Not Now" },
        { "6 with a message", "lp-008", answerJson (503, object ({ { "error", object ({ { "message", "Try later." } }) } })), false,
          "Couldn't load Cut", "Try later." + still, {}, "Dismiss" },
        { "6 without", "lp-009", answerBody (500, "oops"), false, "Couldn't load Cut", "Tesmar didn't send it." + still, {},
          "Dismiss" },
        // Last: the refusal also asks for a session check, which ends this session.
        { "5: sign in", "lp-007", answerJson (401, object ({ { "error", "unauthorized" } })), false, {}, {}, {}, {}, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        editor->openPanel (Lumora::Panel::none);
        browser().hideToast();
        if (! c.answer.isVoid())
            StandIn::get().script (path (c.id), { c.answer });
        const int before = StandIn::get().count (path (c.id));
        const auto entry = cloudEntry (c.id, "Cut");
        const auto was = currentId();
        const auto wasName = processor->getCurrentPreset().name;

        editor->loadEntry (entry);
        EXPECT_EQ (browser().pendingId, entry.record.id); // the row spins while it downloads
        ASSERT_TRUE (pumpUntil ([&] { return browser().pendingId.isEmpty(); }, 10000));
        pumpMessages();

        EXPECT_EQ (StandIn::get().count (path (c.id)) - before, 1);
        EXPECT_EQ (browser().loadErrors.count (entry.record.id), 0u); // download toasts set no mark
        EXPECT_EQ (currentId(), c.loads ? entry.record.id : was);
        EXPECT_EQ (editor->getPanel() != nullptr, c.signIn);
        if (c.loads || c.signIn)
        {
            EXPECT_FALSE (toastShown());
            continue;
        }
        ASSERT_TRUE (toastShown());
        EXPECT_EQ (toast().kind, 0);
        EXPECT_EQ (toast().title, c.title);
        EXPECT_EQ (toast().message, c.message.replace (" C is", " " + wasName + " is"));
        EXPECT_EQ (toast().actionLabel, c.action);
        EXPECT_EQ (toast().action2Label, c.action2);
    }

    // A downloaded preset loads exactly as the same text would from anywhere else.
    const auto downloaded = processor->getCurrentPreset();
    EXPECT_TRUE (Lumora::checkPreset (downloaded.data).isOk());
}

TEST_F (WindowDownloads, AnAnswerOverTakenByTheNextClickChangesNothing)
{
    const auto factory = Lumora::StarterPresets::all().at (2);
    PresetEntry starter;
    starter.record = factory;

    // Each case downloads presets of its own: the slow answer of one case keeps a copy on disk.
    struct Case
    {
        const char* what;
        const char* slowId;
        const char* quickId; // null: a factory row second
    };
    for (const auto& c : { Case { "cloud row second", "lp-011", "lp-012" }, Case { "factory row second", "lp-013", nullptr } })
    {
        SCOPED_TRACE (c.what);
        const juce::String slowId (c.slowId);
        StandIn::get().script (path (slowId), { object ({ { "route", true }, { "delay", 2.0 } }) });
        const int slowBefore = StandIn::get().count (path (slowId));
        const auto slow = cloudEntry (slowId, "Slow");
        const auto second = c.quickId != nullptr ? cloudEntry (c.quickId, "Quick") : starter;

        editor->loadEntry (slow);
        editor->loadEntry (second);
        if (c.quickId != nullptr)
            EXPECT_EQ (browser().pendingId, second.record.id);
        else
            EXPECT_TRUE (browser().pendingId.isEmpty()); // the superseded row stops spinning at once
        ASSERT_TRUE (pumpUntil ([&] { return currentId() == second.record.id; }, 10000));

        // The slow answer arrives later and is ignored.
        ASSERT_TRUE (StandIn::get().waitForCount (path (slowId), slowBefore + 1, 5000));
        pumpUntil ([] { return false; }, 2600);
        EXPECT_EQ (currentId(), second.record.id);
        EXPECT_TRUE (browser().pendingId.isEmpty());
        EXPECT_FALSE (toastShown());
    }
}

TEST_F (WindowDownloads, AWindowClosedDuringTheDownloadIsLeftAlone)
{
    StandIn::get().script (path ("lp-015"), { object ({ { "route", true }, { "delay", 2.0 } }) });
    const auto was = processor->getCurrentPreset();
    const int before = StandIn::get().count (path ("lp-015"));
    editor->loadEntry (cloudEntry ("lp-015", "Late"));
    // Closed once the request is with the service (a busy machine may take a while to send it),
    // while the answer is still held back.
    ASSERT_TRUE (StandIn::get().waitForCount (path ("lp-015"), before + 1, 10000));
    editor.reset();
    pumpUntil ([] { return false; }, 2600);
    EXPECT_EQ (processor->getCurrentPreset().id, was.id);
}
} // namespace
