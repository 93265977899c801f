// The browser against the services' stand-in cloud (tests/services/standin): the community search
// and its wait, the source rule and "Show All", hearts that like through the cloud service, and
// pictures of the community tabs with their covers and empty states.
//
// The cloud address is fixed for a whole process at its first use, so each test needs a process
// of its own (as ctest runs them); run alone in a shared process a test skips itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include "AccountService.h"
#include "Analytics.h"
#include "Browser.h"
#include "CloudEnvironment.h"
#include "PluginProcessor.h"
#include "TokenStore.h"
#include "support/ui_test_kit.h"

namespace
{
using Lumora::Browser;
using Lumora::BrowserTab;
using Lumora::PresetCloud;
using lumora_ui_test::DesktopWindow;

// Runs messages until the condition holds or the time is up.
using lumora_ui_test::pumpUntil;

// The stand-in cloud of this process, started before any service reads the cloud address.
class StandIn
{
public:
    StandIn()
    {
        folder = juce::File::createTempFile ("browser-standin");
        folder.createDirectory();
        log = folder.getChildFile ("requests.jsonl");
        const auto portFile = folder.getChildFile ("port");
        const auto script = juce::File (LUMORA_SOURCE_DIR).getChildFile ("tests/services/standin/cloud_standin.py");
        started = process.start (juce::StringArray { "/usr/bin/python3", script.getFullPathName(), "--port-file", portFile.getFullPathName(),
                                                     "--log", log.getFullPathName(), "--parent", juce::String ((int) ::getpid()) },
                                 0);
        for (int i = 0; started && i < 1000 && port == 0; ++i)
        {
            port = portFile.loadFileAsString().trim().getIntValue();
            juce::Thread::sleep (10);
        }
        setenv ("LUMORA_CLOUD_URL", url().toRawUTF8(), 1);
        setenv ("NO_PROXY", "127.0.0.1,localhost", 1);
        setenv ("no_proxy", "127.0.0.1,localhost", 1);
        unsetenv ("LUMORA_ANALYTICS");
    }

    ~StandIn()
    {
        process.kill();
        folder.deleteRecursively();
    }

    bool running() const { return port > 0; }
    juce::String url() const { return "http://127.0.0.1:" + juce::String (port); }

    juce::var control (const juce::var& command) const
    {
        const auto body = juce::JSON::toString (command, true);
        const auto request = "POST /__control HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
                             "Content-Length: "
                             + juce::String ((int) body.getNumBytesAsUTF8()) + "\r\n\r\n" + body;
        juce::StreamingSocket socket;
        if (! socket.connect ("127.0.0.1", port, 5000))
            return {};
        socket.write (request.toRawUTF8(), (int) request.getNumBytesAsUTF8());
        juce::MemoryOutputStream reply;
        char buffer[4096];
        for (int n; (n = socket.read (buffer, (int) sizeof (buffer), true)) > 0;)
            reply.write (buffer, (size_t) n);
        const auto text = reply.toString();
        return juce::JSON::parse (text.fromFirstOccurrenceOf ("\r\n\r\n", false, false));
    }

    void script (const juce::String& route, const juce::Array<juce::var>& answers, bool sticky = false) const
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("op", "script");
        o->setProperty ("route", route);
        o->setProperty ("answers", answers);
        o->setProperty ("sticky", sticky);
        control (juce::var (o));
    }

    void op (const char* name) const
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("op", name);
        control (juce::var (o));
    }

    // Every logged request to the path, oldest first; only those of the method when given.
    juce::Array<juce::var> requests (const juce::String& path, const juce::String& method = {}) const
    {
        juce::Array<juce::var> out;
        juce::StringArray lines;
        lines.addLines (log.loadFileAsString());
        for (const auto& line : lines)
            if (const auto r = juce::JSON::parse (line); r["path"].toString() == path && (method.isEmpty() || r["method"].toString() == method))
                out.add (r);
        return out;
    }

    // The queries of the community searches sent so far (the featured list has none).
    juce::StringArray searches() const
    {
        juce::StringArray out;
        for (const auto& r : requests ("/search/presets"))
            if (const auto body = juce::JSON::parse (r["body"].toString()); body.hasProperty ("query"))
                out.add (body["query"].toString());
        return out;
    }

private:
    juce::File folder, log;
    juce::ChildProcess process;
    bool started = false;
    int port = 0;
};

// What analytics queued since it began, as "name key=value …" for the named properties.
struct EventLog
{
    EventLog() : lock (analytics->getLock()) { before = analytics->queuedEvents().size(); }

    juce::StringArray events (std::initializer_list<const char*> keys)
    {
        juce::StringArray out;
        const auto queued = analytics->queuedEvents();
        for (int i = before; i < queued.size(); ++i)
        {
            const auto& e = queued.getReference (i);
            auto text = e["event"].toString();
            if (auto* props = e["properties"].getDynamicObject())
                for (const auto* name : keys)
                    if (props->hasProperty (name))
                        text << " " << name << "=" << props->getProperty (name).toString();
            out.add (text);
        }
        return out;
    }

    juce::SharedResourcePointer<Lumora::Analytics> analytics;
    juce::ScopedLock lock;
    int before = 0;
};

// Signed in before the services start: likes and the favorited list need a session.
struct SignedIn
{
    SignedIn()
    {
        Lumora::StoredSession s;
        s.tesmarToken = "tok-ui";
        s.userId = "4242";
        s.userName = "Ada Lovelace";
        s.signedInAt = juce::Time::currentTimeMillis();
        Lumora::TokenStore::save (s);
    }
};

juce::var preset (const juce::String& base, int i, const char* name, const char* description, int likes, const char* source)
{
    auto* o = new juce::DynamicObject();
    // Ids of the stand-in's catalogue, so that its favorites know them.
    o->setProperty ("id", "lp-" + juce::String (i).paddedLeft ('0', 3));
    o->setProperty ("name", name);
    o->setProperty ("description", description);
    o->setProperty ("user_id", 1000 + i);
    o->setProperty ("username", i % 2 == 0 ? "mira" : "okafor");
    auto* images = new juce::DynamicObject();
    images->setProperty ("200", base + "/covers/c" + juce::String (7 + i * 5) + "-200x200.png");
    o->setProperty ("images", juce::var (images));
    o->setProperty ("source", source);
    o->setProperty ("engine_version", 12);
    o->setProperty ("like_count", likes);
    // Midday, so the date column reads the same in any time zone within eleven hours.
    const auto day = juce::String (i + 3).paddedLeft ('0', 2);
    o->setProperty ("created_at", "2026-03-" + day + "T12:00:00.000Z");
    o->setProperty ("updated_at", "2026-03-" + day + "T12:10:00.000Z");
    return juce::var (o);
}

// A list answer with long names and descriptions, likes 0, 999, 1234 and 15000, and covers the
// stand-in makes; one preset from Brevant ("plugin").
juce::var fixtureList (const juce::String& base)
{
    juce::Array<juce::var> data {
        preset (base, 1, "Airy Lead", "Bright top end for pop leads", 0, "plugin"),
        preset (base, 2, "Grit", "", 999, "app"),
        preset (base, 3, "A preset with a very long name that does not fit in its column",
                "A long description that needs the tip to be read in full, word by word, on a narrow window", 1234, "app"),
        preset (base, 4, "Stack", "Wide doubles", 15000, "app"),
    };
    auto* o = new juce::DynamicObject();
    o->setProperty ("data", data);
    auto* answer = new juce::DynamicObject();
    answer->setProperty ("status", 200);
    answer->setProperty ("json", juce::var (o));
    return juce::var (answer);
}

juce::var answerWith (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [k, v] : members)
        o->setProperty (k, v);
    return juce::var (o);
}

#define SKIP_WITHOUT_STANDIN()                                                                                         \
    if (! standIn.running() || Lumora::CloudEnvironment::get().cloudUrl != standIn.url())                              \
    GTEST_SKIP() << "needs a process of its own with the stand-in cloud (ctest runs each test alone)"

struct BrowserCloud : ::testing::Test
{
    BrowserCloud()
    {
        settings->setBool (Lumora::SettingsKeys::brevantPresetsOnly, true);
        PresetCloud::cacheFolder().deleteRecursively();
        host.processor = &processor;
        host.account = &*account;
        host.settings = &*settings;
        host.library = &*library;
    }

    ~BrowserCloud() override
    {
        browser.reset();
        if (standIn.running())
        {
            standIn.op ("release");
            standIn.op ("reset");
        }
        lumora_ui_test::pumpMessages();
    }

    Browser& make (int width)
    {
        browser = std::make_unique<Browser> (host);
        browser->setSize (width, 420);
        host.window = browser.get();
        return *browser;
    }

    // Opens a community tab and waits for its list.
    void open (BrowserTab t)
    {
        browser->openTab (t);
        EXPECT_TRUE (pumpUntil ([&] { return library->getStatus (t, {}) != PresetCloud::loading; }));
        lumora_ui_test::pumpMessages();
    }

    // Waits until every listed cover has arrived (painting asks for them).
    void covers()
    {
        lumora_ui_test::snapshot (*browser, 1.0f);
        EXPECT_TRUE (pumpUntil ([&] {
            for (const auto& e : browser->rows->entries)
                if (! library->cloud->getArtwork (e.record.artwork_url).isValid())
                    return false;
            return true;
        }));
    }

    juce::StringArray names() const
    {
        juce::StringArray out;
        for (const auto& e : browser->rows->entries)
            out.add (e.record.name);
        return out;
    }

    juce::Point<float> inRows (juce::Point<float> p) const { return p + browser->viewport.getPosition().toFloat(); }

    StandIn standIn; // first: the services below read the cloud address it sets
    SignedIn session;
    Lumora::LumoraProcessor processor;
    juce::SharedResourcePointer<Lumora::AccountService> account;
    juce::SharedResourcePointer<Lumora::DeviceSettings> settings;
    juce::SharedResourcePointer<Lumora::PresetLibrary> library;
    lumora_ui_test::RecordingHost host;
    std::unique_ptr<Browser> browser;
};

TEST_F (BrowserCloud, TypingSendsOneSearchAfterThePauseAndItsResultsIgnoreTheSourceRule)
{
    SKIP_WITHOUT_STANDIN();
    make (560);
    DesktopWindow desktop (*browser);
    open (BrowserTab::featured);
    // No stand-in preset comes from Brevant: with the rule on, Featured is empty and offers the filter.
    ASSERT_TRUE (browser->emptyState->isVisible());
    EXPECT_EQ ("No presets made in Brevant yet", browser->emptyState->title);
    EXPECT_TRUE (browser->sourceFilter->isVisible());

    // The search answer waits until released: until then the tab shows the search under way.
    standIn.script ("/search/presets", { answerWith ({ { "route", true }, { "hold", true } }) });
    EventLog log;
    browser->toggleSearch();
    ASSERT_TRUE (browser->search.hasKeyboardFocus (false));
    for (const auto c : { 'n', 'e', 'o' })
    {
        ASSERT_TRUE (desktop.key (juce::KeyPress (c, juce::ModifierKeys(), (juce::juce_wchar) c)));
        lumora_ui_test::pumpMessages();
    }
    EXPECT_EQ ("neo", browser->search.getText());
    EXPECT_TRUE (browser->rows->entries.isEmpty());
    EXPECT_EQ ("Searching community presets", browser->emptyState->title);
    EXPECT_FALSE (browser->sourceFilter->isVisible());
    EXPECT_TRUE (browser->isSearchingCommunity());

    ASSERT_TRUE (pumpUntil ([&] { return standIn.searches().size() > 0; }));
    juce::Thread::sleep (500);
    lumora_ui_test::pumpMessages();
    EXPECT_EQ ("neo", standIn.searches().joinIntoString ("|"));
    EXPECT_EQ ("Searching community presets", browser->emptyState->title);

    standIn.op ("release");
    ASSERT_TRUE (pumpUntil ([&] { return ! browser->rows->entries.isEmpty(); }));
    EXPECT_FALSE (browser->emptyState->isVisible());
    EXPECT_FALSE (browser->sourceFilter->isVisible()); // results are not the tab's list
    for (const auto& e : browser->rows->entries)
        EXPECT_NE ("plugin", e.cloud.source);
    EXPECT_TRUE (log.events ({ "scope" }).contains ("search scope=community"));

    // A match on the description alone is listed.
    browser->search.setText ("preset for neon");
    lumora_ui_test::pumpMessages();
    ASSERT_TRUE (pumpUntil ([&] { return standIn.searches().size() == 2; }));
    ASSERT_TRUE (pumpUntil ([&] { return ! browser->rows->entries.isEmpty(); }));
    for (const auto& e : browser->rows->entries)
    {
        EXPECT_FALSE ((e.record.name + " " + e.record.author).containsIgnoreCase ("preset for neon"));
        EXPECT_TRUE (e.record.description.containsIgnoreCase ("preset for neon"));
    }
    EXPECT_EQ ("neo|preset for neon", standIn.searches().joinIntoString ("|"));

    // A pick from the results reports a community search.
    desktop.wait (600);
    desktop.click (inRows ({ 100, 24 }));
    EXPECT_EQ ("loadEntry", host.calls.joinIntoString ("|"));
    EXPECT_TRUE (log.events ({ "list", "search" }).contains ("preset_select list=featured search=community"))
        << log.events ({ "list", "search" }).joinIntoString ("|").toStdString();

    // Closing the search brings back the tab's own list and its filter.
    browser->closeSearch();
    EXPECT_TRUE (browser->sourceFilter->isVisible());
    EXPECT_EQ ("No presets made in Brevant yet", browser->emptyState->title);
}

TEST_F (BrowserCloud, ShowAllClearsTheSettingAndTheFilterSetsItAgain)
{
    SKIP_WITHOUT_STANDIN();
    make (416);
    DesktopWindow desktop (*browser);
    open (BrowserTab::newest);
    const int all = library->cloud->get (Lumora::CloudList::newest).presets.size();
    ASSERT_GT (all, 0);
    auto& card = *browser->emptyState;
    ASSERT_TRUE (card.isVisible() && card.button.isVisible());
    ASSERT_EQ ("Show All", card.button.text);

    EventLog log;
    desktop.click (card.getPosition().toFloat() + card.button.getBounds().toFloat().getCentre());
    lumora_ui_test::pumpMessages();
    EXPECT_FALSE (settings->getBool (Lumora::SettingsKeys::brevantPresetsOnly, true));
    EXPECT_EQ (all, browser->rows->entries.size());
    EXPECT_FALSE (card.isVisible());

    // "Made in Brevant" in the filter turns the rule back on.
    auto& filter = *browser->sourceFilter;
    ASSERT_TRUE (filter.isVisible());
    const float x = 3.0f + filter.segmentWidth (false) + filter.segmentWidth (true) / 2.0f;
    desktop.wait (600);
    desktop.click (filter.getPosition().toFloat() + juce::Point<float> (x, 13.0f));
    lumora_ui_test::pumpMessages();
    EXPECT_TRUE (settings->getBool (Lumora::SettingsKeys::brevantPresetsOnly, false));
    EXPECT_TRUE (browser->rows->entries.isEmpty());
    const auto events = log.events ({ "filter", "tab" });
    EXPECT_TRUE (events.contains ("source_filter filter=all tab=new")) << events.joinIntoString ("|").toStdString();
    EXPECT_TRUE (events.contains ("source_filter filter=brevant tab=new")) << events.joinIntoString ("|").toStdString();
}

TEST_F (BrowserCloud, HeartsLikeThroughTheCloudAndCountsShowTheirSize)
{
    SKIP_WITHOUT_STANDIN();
    settings->setBool (Lumora::SettingsKeys::brevantPresetsOnly, false);
    standIn.script ("/preset/public", { fixtureList (standIn.url()) }, true);
    make (560);
    DesktopWindow desktop (*browser);
    open (BrowserTab::newest);
    ASSERT_EQ (4, browser->rows->entries.size());
    juce::StringArray counts;
    for (const auto& e : browser->rows->entries)
        counts.add (e.likes > 0 ? Lumora::likesText (e.likes) : juce::String());
    EXPECT_EQ ("|999|1.2k|15k", counts.joinIntoString ("|"));

    // The heart of the second row (999 likes): liked at once, told to the service, 1k shown.
    EventLog log;
    const auto heart = inRows ({ 560.0f - 50.0f, 48.0f + 24.0f });
    desktop.click (heart);
    lumora_ui_test::pumpMessages();
    EXPECT_TRUE (browser->rows->entries.getReference (1).liked);
    EXPECT_EQ ("1k", Lumora::likesText (browser->rows->entries.getReference (1).likes));
    ASSERT_TRUE (pumpUntil ([&] { return standIn.requests ("/likes", "PUT").size() == 1; }));
    EXPECT_TRUE (standIn.requests ("/likes", "PUT").getFirst()["body"].toString().contains ("lp-002"));
    EXPECT_TRUE (host.calls.isEmpty()); // the heart loads nothing

    // Again: unliked, the service hears it, back to 999.
    ASSERT_TRUE (pumpUntil ([&] { return ! library->cloud->isLikePending ("lp-002"); }));
    desktop.wait (600);
    desktop.click (heart);
    lumora_ui_test::pumpMessages();
    EXPECT_FALSE (browser->rows->entries.getReference (1).liked);
    EXPECT_EQ (999, browser->rows->entries.getReference (1).likes);
    ASSERT_TRUE (pumpUntil ([&] { return standIn.requests ("/likes", "DELETE").size() == 1; }));
    EXPECT_TRUE (standIn.requests ("/likes", "DELETE").getFirst()["body"].toString().contains ("lp-002"));
    const auto events = log.events ({ "list" });
    EXPECT_TRUE (events.contains ("preset_favorite list=new")) << events.joinIntoString ("|").toStdString();
    EXPECT_TRUE (events.contains ("preset_unfavorite list=new")) << events.joinIntoString ("|").toStdString();
}

// The community tabs as the stand-in fills them: covers, likes, dates from 500 pixels on,
// descriptions from 560, the Brevant mark, the filter both ways and a community search.
TEST_F (BrowserCloud, CommunityTabsMatchTheReferences)
{
    SKIP_WITHOUT_STANDIN();
    settings->setBool (Lumora::SettingsKeys::brevantPresetsOnly, false);
    standIn.script ("/preset/public", { fixtureList (standIn.url()) }, true);
    // Two favorites of the catalogue: their hearts are lit wherever they are listed.
    standIn.control (answerWith ({ { "op", "likes" }, { "ids", juce::Array<juce::var> { "lp-004", "lp-001" } } }));
    make (416);
    open (BrowserTab::favorited);
    ASSERT_EQ (2, browser->rows->entries.size());
    covers();
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-favorited-416", 1.0f));

    open (BrowserTab::newest);
    ASSERT_EQ (4, browser->rows->entries.size());
    covers();
    for (const int width : { 416, 560, 720 })
    {
        browser->setSize (width, 420);
        EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-new-" + juce::String (width), 1.0f));
    }
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-new-720", 2.0f));

    // Marks on cloud rows: pending (a veil and the spinner), failed with each text, hovered.
    browser->setSize (560, 420);
    const auto& rows = browser->rows->entries;
    browser->setPendingLoad (rows.getReference (0).record.id);
    browser->markLoadError (rows.getReference (1).record.id, Lumora::PresetCheck::Status::newerEngine);
    browser->markLoadError (rows.getReference (2).record.id, Lumora::PresetCheck::Status::invalid);
    browser->rows->hoverRow = 3;
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-new-marks-560", 1.0f));
    browser->setPendingLoad ({});
    browser->rows->hoverRow = -1;

    // Featured, the filter both ways: only the Brevant preset, then all of them.
    standIn.script ("/search/presets", { fixtureList (standIn.url()) }, true);
    settings->setBool (Lumora::SettingsKeys::brevantPresetsOnly, true);
    open (BrowserTab::featured);
    ASSERT_EQ ("Airy Lead", names().joinIntoString ("|"));
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-featured-brevant-560", 1.0f));
    browser->chooseSource (false);
    ASSERT_EQ (4, browser->rows->entries.size());
    covers();
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-featured-all-560", 1.0f));
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-featured-all-560", 2.0f));

    // A community search: the outlined tab, the "All Community" chip, no filter.
    browser->toggleSearch();
    browser->search.setText ("a");
    lumora_ui_test::pumpMessages();
    ASSERT_TRUE (pumpUntil ([&] { return ! browser->rows->entries.isEmpty(); }));
    covers();
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-community-search-560", 1.0f));
}

// The empty states of the community tabs, each reached as the user would meet it.
TEST_F (BrowserCloud, CommunityEmptyStatesMatchTheReferences)
{
    SKIP_WITHOUT_STANDIN();
    make (416);
    const auto empty = [] {
        auto* o = new juce::DynamicObject();
        o->setProperty ("data", juce::Array<juce::var>());
        return answerWith ({ { "status", 200 }, { "json", juce::var (o) } });
    };
    struct Case
    {
        const char* picture;
        const char* title;
        std::function<void()> reach;
    };
    const Case cases[] = {
        { "browser-empty-failed", "Couldn't reach Tesmar",
          [&] {
              standIn.script ("/preset/public", { answerWith ({ { "status", 500 }, { "body", "down" } }) });
              open (BrowserTab::newest);
          } },
        { "browser-empty-loading", "Loading presets",
          [&] {
              standIn.script ("/preset/public", { answerWith ({ { "route", true }, { "hold", true } }) });
              browser->openTab (BrowserTab::newest);
          } },
        { "browser-empty-searching", "Searching community presets",
          [&] {
              standIn.script ("/search/presets", { answerWith ({ { "route", true }, { "hold", true } }) });
              browser->openTab (BrowserTab::favorited);
              browser->toggleSearch();
              browser->search.setText ("velvet");
              lumora_ui_test::pumpMessages();
          } },
        { "browser-empty-no-community-match", "No community presets match",
          [&] {
              open (BrowserTab::newest);
              browser->toggleSearch();
              browser->search.setText ("zzqx");
              lumora_ui_test::pumpMessages();
              pumpUntil ([&] { return library->getStatus (BrowserTab::newest, "zzqx") == PresetCloud::loaded; });
              lumora_ui_test::pumpMessages();
          } },
        { "browser-empty-favorites", "No favorites yet", [&] { open (BrowserTab::favorited); } },
        // Featured's first fetch: an empty list with the rule off, then the same with it on.
        { "browser-empty-nothing-here", "Nothing here yet",
          [&] {
              settings->setBool (Lumora::SettingsKeys::brevantPresetsOnly, false);
              standIn.script ("/search/presets", { empty() }, true);
              open (BrowserTab::featured);
          } },
        { "browser-empty-brevant-only", "No presets made in Brevant yet",
          [&] {
              settings->setBool (Lumora::SettingsKeys::brevantPresetsOnly, true);
              open (BrowserTab::featured);
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.picture);
        standIn.op ("release");
        standIn.op ("reset");
        browser->openTab (BrowserTab::factory);
        library->cloud->fetch (Lumora::CloudList::search, {}); // forget the last search
        c.reach();
        ASSERT_TRUE (browser->emptyState->isVisible());
        EXPECT_EQ (juce::String (c.title), browser->emptyState->title);
        EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, c.picture, 1.0f));
    }
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-empty-brevant-only", 2.0f));
}
} // namespace
