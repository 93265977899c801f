// Remote configuration on the account thread against the stand-in's installations and
// remote-configuration routes (which check keys, headers and body orders): when it fetches, the
// installation record, and how the entries become footer messages and links.
#include <gtest/gtest.h>

#include "AccountService.h"
#include "CloudEnvironment.h"
#include "DeviceSettings.h"
#include "LumoraDeployment.h"
#include "RemoteConfig.h"
#include "ServiceClock.h"
#include "TokenStore.h"
#include "service_support.h"

using namespace lumora_services_test;
using Lumora::AccountService;
using Lumora::FooterMessage;
namespace RemoteConfig = Lumora::RemoteConfig;
namespace ServiceClock = Lumora::ServiceClock;

namespace
{
// Settings the service keeps between processes: the installation record and the entries as JSON,
// and the time of the last successful fetch in milliseconds, as text. The tests set an entry to
// empty text to mean that nothing is stored.
const juce::String installKey = "mock_firebase_installation";
const juce::String configKey = "mock_remote_config";
const juce::String fetchedKey = "mock_remote_config_fetched_at";

// Hours in milliseconds: 11 gives 39,600,000.
int64_t hours (double h)
{
    return static_cast<int64_t> (h * 3600000.0);
}

struct RemoteConfigTest : ::testing::Test
{
    // Clears everything a service could pick up before one is built, since a new service applies
    // the stored entries from the start.
    void SetUp() override
    {
        StandIn::get().reset();
        ServiceClock::resetForTesting();
        Lumora::TokenStore::save ({});
        for (const auto& key : { installKey, configKey, fetchedKey })
            settings->setString (key, {});
    }
    void TearDown() override
    {
        account.reset();
        ServiceClock::resetForTesting();
        StandIn::get().reset();
    }

    // A service as a new process has it; with `window` its first editor opens.
    void start (bool window)
    {
        // The new service is built before the pointer lets go of an old one. Tests therefore reset
        // account before a second start, or two services would run side by side for a moment on
        // the same settings.
        account = std::make_unique<AccountService>();
        if (window)
            account->noteEditorOpened();
    }

    // Waits until the service made `n` attempts in all.
    bool attempts (int n, int timeoutMs = 10000)
    {
        // The count starts at zero with each new service, so attempts (1) after a start means that
        // service's first. A pass that skips the fetch because the last one is recent counts as
        // well.
        return pumpUntil ([&] { return account->snapshot().configAttempts >= n; }, timeoutMs);
    }

    // Counts over the whole log, which can hold requests from earlier tests, so tests compare with
    // a count taken beforehand.
    int requestsTo (const juce::String& prefix) const
    {
        int n = 0;
        for (const auto& r : StandIn::get().requests())
            if (r["path"].toString().startsWith (prefix))
                ++n;
        return n;
    }

    // Reads the record from the settings, not from the service, so it shows what the next process
    // would find.
    RemoteConfig::Installation installation() const { return RemoteConfig::Installation::fromJson (settings->getString (installKey, {})); }

    // Registers and fetches once, so that a valid installation is stored; then forgets the fetch.
    void registerOnce()
    {
        // The ASSERTs leave only this helper when they fail, not the test that called it. Clearing
        // the fetch time at the end matters: with it in place the next service would skip its
        // fetch.
        start (true);
        ASSERT_TRUE (attempts (1));
        ASSERT_TRUE (account->snapshot().configDone);
        account.reset();
        settings->setString (fetchedKey, {});
    }

    // Declared before the service so that it outlives it. The pointer shares one object within the
    // process, so what a test writes here is what the service reads.
    juce::SharedResourcePointer<Lumora::DeviceSettings> settings;
    std::unique_ptr<AccountService> account;
};

juce::var entriesWith (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    return object (members);
}
} // namespace

TEST_F (RemoteConfigTest, FetchesAtMostTwiceADayAndOnlyOnceAWindowOpened)
{
    // A process whose window never opens sends nothing.
    // The stand-in's log is the process's; earlier tests in it may have written to it.
    const auto installationsBefore = requestsTo ("/installations");
    const auto fetchesBefore = requestsTo ("/remoteconfig");
    start (false);
    // Real time for the service's thread to run, so that the unchanged counts below mean
    // something.
    juce::Thread::sleep (1000);
    EXPECT_EQ (requestsTo ("/installations"), installationsBefore);
    EXPECT_EQ (requestsTo ("/remoteconfig"), fetchesBefore);
    EXPECT_EQ (account->snapshot().configAttempts, 0);

    // With no fetch yet, the first pass after the window opens registers and fetches.
    StandIn::get().set ("config_entries", object ({ { "lumora_app_url", "https://family.example/" } }));
    account->noteEditorOpened();
    ASSERT_TRUE (attempts (1));
    // Nothing was stored, so the service has to register before it can fetch.
    EXPECT_EQ (account->snapshot().configSteps, juce::StringArray ({ "register", "fetch" }));
    EXPECT_TRUE (account->snapshot().configDone);
    EXPECT_EQ (account->getAppUrl(), "https://family.example/");
    // The time is stored as text and read back as a 64-bit number, since milliseconds since 1970
    // do not fit in 32 bits. The 5 s allow for the time between the fetch and this check.
    EXPECT_NEAR (static_cast<double> (settings->getString (fetchedKey, {}).getLargeIntValue()),
                 static_cast<double> (ServiceClock::now()), 5000.0);
    EXPECT_EQ (juce::JSON::parse (settings->getString (configKey, {}))["lumora_app_url"].toString(), "https://family.example/");
    // The window's session check runs beside the fetch, so find the fetch among the requests.
    juce::var fetch;
    // Runs through to the end, so it keeps the latest fetch in the log, which is the one just
    // made.
    for (const auto& r : StandIn::get().requests())
        if (r["path"].toString().startsWith ("/remoteconfig"))
            fetch = r;
    EXPECT_EQ (juce::JSON::parse (fetch["body"].toString())["language_code"].toString(), Lumora::SystemInfo::requestLanguage());
    account.reset();

    struct Case
    {
        const char* name;
        int64_t fetchedAgo; // ms before now; negative: in the future
        bool fetches;
    };
    // Twelve hours is the limit, and exactly twelve already fetches. A stored time in the future
    // does not hold the fetch back: 5 h ahead is written as now plus 18,000,000 ms and still leads
    // to a fetch, so a clock that was once wrong cannot block it.
    for (const auto& c : { Case { "11 h ago", hours (11), false }, Case { "12 h ago", hours (12), true },
                           Case { "5 h ahead", -hours (5), true } })
    {
        SCOPED_TRACE (c.name);
        settings->setString (fetchedKey, juce::String (ServiceClock::now() - c.fetchedAgo));
        const auto before = requestsTo ("/remoteconfig");
        start (true);
        ASSERT_TRUE (attempts (1));
        // A skipped pass also ends as done, so the service has nothing left to try.
        EXPECT_TRUE (account->snapshot().configDone);
        EXPECT_EQ (requestsTo ("/remoteconfig"), before + (c.fetches ? 1 : 0));
        if (! c.fetches)
        {
            EXPECT_EQ (account->snapshot().configSteps, juce::StringArray ({ "skipped" }));
        }
        account.reset();
    }
}

TEST_F (RemoteConfigTest, InstallationTokensAreReusedRefreshedOrRenewed)
{
    registerOnce();
    const auto first = installation();
    ASSERT_EQ (first.fid.length(), 22);
    ASSERT_TRUE (first.refreshToken.isNotEmpty());

    struct Case
    {
        const char* name;
        int64_t expiresIn;
        juce::StringArray steps;
    };
    // The token is renewed once less than an hour of it is left. The cases lie a minute to either
    // side, so the short time between writing the record and the service reading it cannot tip
    // them over.
    for (const auto& c : { Case { "59 min left", 59 * 60000, { "refresh", "fetch" } }, Case { "61 min left", 61 * 60000, { "fetch" } } })
    {
        SCOPED_TRACE (c.name);
        // Taken from the settings in each round, because the first case replaces the token and the
        // second must start from the new one.
        auto record = installation();
        record.authTokenExpiresAt = ServiceClock::now() + c.expiresIn;
        settings->setString (installKey, record.toJson());
        // The round before stored a fresh fetch time, which would make this service skip.
        settings->setString (fetchedKey, {});
        const auto before = StandIn::get().count();
        start (true);
        ASSERT_TRUE (attempts (1));
        EXPECT_EQ (account->snapshot().configSteps, c.steps);
        EXPECT_TRUE (account->snapshot().configDone);
        const auto sent = StandIn::get().requests();
        // The fetch is the last step of an attempt, so its request is the last in the log.
        const auto fetchBody = juce::JSON::parse (sent.getLast()["body"].toString());
        EXPECT_EQ (fetchBody["app_instance_id"].toString(), first.fid);
        // One step means that the stored token was used as it is, in a single request. Otherwise
        // the refreshed token must be both stored and the one sent. In both cases the installation
        // keeps its identifier.
        if (c.steps.size() == 1)
        {
            EXPECT_EQ (sent.size(), before + 1);
            EXPECT_EQ (fetchBody["app_instance_id_token"].toString(), record.authToken);
        }
        else
        {
            EXPECT_NE (installation().authToken, record.authToken);
            EXPECT_EQ (fetchBody["app_instance_id_token"].toString(), installation().authToken);
        }
        account.reset();
    }

    // A refused refresh registers anew in the same attempt.
    auto stale = installation();
    stale.refreshToken = "refused";
    stale.authTokenExpiresAt = 0;
    settings->setString (installKey, stale.toJson());
    settings->setString (fetchedKey, {});
    start (true);
    ASSERT_TRUE (attempts (1));
    EXPECT_EQ (account->snapshot().configSteps, juce::StringArray ({ "refresh", "register", "fetch" }));
    EXPECT_EQ (installation().fid.length(), 22);
    // Registering anew gives a new identifier; the old one is not carried over.
    EXPECT_NE (installation().fid, stale.fid);
    EXPECT_TRUE (account->snapshot().configDone);
}

TEST_F (RemoteConfigTest, RefusalsEndTheAttemptsAndNoConnectionRetriesAMinuteLater)
{
    registerOnce();
    // A refused registration: the emptied record is stored and no attempt follows in this process.
    auto record = installation();
    // The expired token forces a refresh. The two statuses set below then refuse first that
    // refresh and after it the registration, so the attempt runs out of ways to get a token.
    record.authTokenExpiresAt = 0;
    settings->setString (installKey, record.toJson());
    StandIn::get().set ("auth_status", 401);
    StandIn::get().set ("installations_status", 403);
    start (true);
    ASSERT_TRUE (attempts (1));
    EXPECT_EQ (account->snapshot().configSteps, juce::StringArray ({ "refresh", "register", "refused" }));
    // Done here means that no further attempt is planned, not that the entries arrived.
    EXPECT_TRUE (account->snapshot().configDone);
    EXPECT_EQ (installation().toJson(), RemoteConfig::Installation {}.toJson());
    // Moves the service's clock past the one-minute retry, then gives the thread 600 ms of real
    // time to use it. The count staying at 1 shows that no retry was planned.
    ServiceClock::advanceForTesting (61000);
    juce::Thread::sleep (600);
    EXPECT_EQ (account->snapshot().configAttempts, 1);
    account.reset();
    StandIn::get().reset();

    // No connection: nothing stored but the record, another attempt a minute later.
    StandIn::get().script ("/installations/v1/projects/" + Lumora::CloudEnvironment::get().projectId + "/installations",
                           { object ({ { "status", 200 }, { "body", "{\"fid\": \"x\"}" }, { "cut", 2 } }) });
    start (true);
    ASSERT_TRUE (attempts (1));
    auto s = account->snapshot();
    // Unlike a refusal, a broken connection leaves the service not done, with its next attempt a
    // minute ahead.
    EXPECT_FALSE (s.configDone);
    EXPECT_EQ (s.configSteps, juce::StringArray ({ "register", "no connection" }));
    EXPECT_NEAR (static_cast<double> (s.nextConfigFetch - ServiceClock::now()), 60000.0, 3000.0);
    EXPECT_EQ (settings->getString (fetchedKey, {}), "");
    // The service's clock has barely moved, so the second attempt must not come yet. Advancing it
    // by 61 s below makes it due without the test waiting a minute.
    juce::Thread::sleep (600);
    EXPECT_EQ (account->snapshot().configAttempts, 1);
    ServiceClock::advanceForTesting (61000);
    ASSERT_TRUE (attempts (2));
    s = account->snapshot();
    EXPECT_TRUE (s.configDone);
    // The broken answer gave no installation, so the second attempt registers again. The scripted
    // answer was used up by the first, and this one succeeds.
    EXPECT_EQ (s.configSteps, juce::StringArray ({ "register", "fetch" }));
}

// The thread asked to end while the fetch runs: the installation just registered is stored all the
// same, so the next process uses it instead of registering again.
TEST_F (RemoteConfigTest, AnAttemptCutShortByTheServicesEndStillStoresItsInstallation)
{
    const auto fetch = "/remoteconfig/v1/projects/" + Lumora::CloudEnvironment::get().projectId + "/namespaces/firebase:fetch";
    StandIn::get().script (fetch, { object ({ { "never", true } }) });
    const auto fetchesBefore = StandIn::get().count (fetch);
    start (true);
    ASSERT_TRUE (StandIn::get().waitForCount (fetch, fetchesBefore + 1, 10000));
    account.reset();
    const auto registered = installation();
    EXPECT_EQ (registered.fid.length(), 22);
    EXPECT_TRUE (registered.refreshToken.isNotEmpty());
    EXPECT_TRUE (registered.authToken.isNotEmpty());
    // No fetch time is stored for a fetch that was cut short, so the next process does not skip.
    EXPECT_EQ (settings->getString (fetchedKey, {}), "");

    // Removes the scripted fetch that never answers; otherwise the second service would hang on it
    // too.
    StandIn::get().reset();
    start (true);
    ASSERT_TRUE (attempts (1));
    // No register step: the stored installation was enough.
    EXPECT_EQ (account->snapshot().configSteps, juce::StringArray ({ "fetch" }));
    EXPECT_EQ (installation().fid, registered.fid);
}

TEST_F (RemoteConfigTest, EntriesBecomeMessagesAndCheckedLinks)
{
    const auto cloud = Lumora::CloudEnvironment::get().cloudUrl;
    // The account page's default is built from the cloud address in use, while the other two are
    // fixed constants.
    const juce::String brevantDefault = Lumora::Deployment::brevantUrl, appDefault = Lumora::Deployment::appUrl,
                       accountDefault = cloud + "/dashboard/profile";

    // Footer messages in the remote order, duplicates and empty fields included; elements that are
    // not objects give none. An address the opener would refuse is dropped, its message kept.
    // Fields that arrive as whole numbers read as their digits, as the other answers' text fields do.
    const auto messages = juce::String (R"json([{"id": "a", "text": "A", "link_text": "L", "url": "https://x.example/a"},
        {"id": "a", "text": "A", "link_text": "L", "url": "https://x.example/a"}, {}, 5, 7, null, "str", [],
        {"id": "d", "text": "D", "url": "javascript:alert(1)"}, {"id": "e", "url": "file:///etc/passwd", "text": 7},
        {"id": 12, "text": 2026, "link_text": 4.0, "url": 1}, {"id": 1.5, "text": true, "link_text": [], "url": {}},
        {"id": 3000000001}])json");
    // The messages arrive as JSON text inside an entry, so they are parsed a second time here. Of
    // the 13 elements five are not objects, which leaves eight messages.
    const auto applied = RemoteConfig::interpret (entriesWith ({ { "lumora_footer_messages", messages } }));
    // Whole numbers become digits, also beyond 32 bits as in 3000000001, and 4.0 becomes 4. A
    // fraction, a boolean, a list or an object gives an empty field, so the element with id 1.5
    // ends up as an empty message.
    const juce::Array<FooterMessage> expected { FooterMessage { "a", "A", "L", "https://x.example/a" },
                                                FooterMessage { "a", "A", "L", "https://x.example/a" },
                                                FooterMessage {},
                                                FooterMessage { "d", "D", "", "" },
                                                FooterMessage { "e", "7", "", "" },
                                                FooterMessage { "12", "2026", "4", "" },
                                                FooterMessage {},
                                                FooterMessage { "3000000001", "", "", "" } };
    // Joins each list into one line of text, so that a single comparison covers count, order and
    // fields, and a failure prints both lists in full.
    auto describe = [] (const juce::Array<FooterMessage>& list) {
        juce::StringArray lines;
        for (const auto& m : list)
            lines.add ("[" + m.id + "|" + m.text + "|" + m.link_text + "|" + m.url + "]");
        return lines.joinIntoString (" ");
    };
    EXPECT_EQ (describe (applied.footerMessages), describe (expected));

    struct Case
    {
        juce::var value;
        bool kept;
    };
    // Each value is tried as all three links and as a message's address. The scheme may be in
    // capitals, but an address without a host, a number or a missing value is turned down.
    const Case links[] = {
        { "https://brevant.example/get", true }, { "HTTPS://Brevant.example/x", true }, { cloud + "/local", true }, // loopback: mock only
        { "http://example.com/", false },        { "javascript:alert(1)", false },      { "file:///etc/passwd", false },
        { "https://", false },                    { "", false },                         { 42, false },
        { juce::var(), false },
    };
    for (const auto& c : links)
    {
        SCOPED_TRACE (c.value.toString());
        const auto a = RemoteConfig::interpret (entriesWith (
            { { "lumora_brevant_url", c.value }, { "lumora_account_url", c.value }, { "lumora_app_url", c.value } }));
        // A refused link falls back to its built-in default, while a refused message address
        // becomes empty, because a message has no default to go to.
        EXPECT_EQ (a.brevantUrl, c.kept ? c.value.toString() : brevantDefault);
        EXPECT_EQ (a.accountUrl, c.kept ? c.value.toString() : accountDefault);
        EXPECT_EQ (a.appUrl, c.kept ? c.value.toString() : appDefault);
        // JSON::toString puts quotes around text and leaves a number bare, so 42 arrives in the
        // message as a number, not as the text 42.
        const auto m = RemoteConfig::interpret (entriesWith (
            { { "lumora_footer_messages", "[{\"text\": \"t\", \"url\": " + juce::JSON::toString (c.value) + "}]" } }));
        ASSERT_EQ (m.footerMessages.size(), 1);
        EXPECT_EQ (m.footerMessages[0].text, "t");
        EXPECT_EQ (m.footerMessages[0].url, c.kept ? c.value.toString() : juce::String());
    }

    // Deep nesting never reaches the parser: no messages, and stored entries read as none.
    const auto deep = juce::String::repeatedString ("[", 100) + juce::String::repeatedString ("]", 100);
    EXPECT_TRUE (RemoteConfig::interpret (entriesWith ({ { "lumora_footer_messages", deep } })).footerMessages.isEmpty());
    EXPECT_TRUE (RemoteConfig::parseStoredEntries ("{\"a\": " + deep + "}").isVoid());

    // A fetch answer without entries stores {} and resets everything to the defaults.
    settings->setString (configKey, "{\"lumora_app_url\": \"https://old.example/\", \"lumora_footer_messages\": \"[{\\\"id\\\": \\\"old\\\"}]\"}");
    // No window is opened, so nothing is fetched and what the service shows can only come from the
    // settings. Opening the window later starts the fetch that replaces it.
    start (false);
    EXPECT_EQ (account->getAppUrl(), "https://old.example/"); // the stored entries, from the start
    EXPECT_EQ (account->getFooterMessages().size(), 1);
    account->noteEditorOpened();
    ASSERT_TRUE (attempts (1));
    // An empty object is stored rather than the old entries being kept, so links withdrawn
    // remotely do not come back with the next process.
    EXPECT_EQ (settings->getString (configKey, {}), "{}");
    EXPECT_EQ (account->getAppUrl(), appDefault);
    EXPECT_EQ (account->getBrevantUrl(), brevantDefault);
    EXPECT_EQ (account->getAccountUrl(), accountDefault);
    EXPECT_TRUE (account->getFooterMessages().isEmpty());
}

TEST_F (RemoteConfigTest, OnlyTheEntriesReadAreKeptAndNeverMoreThanTheSettingsHold)
{
    // Builds the list as JSON text, with quotes inside each message's text that have to be escaped
    // again when the list is stored as an entry. Two thousand messages make 76,890 characters,
    // 60,000 about 2.4 million.
    auto footerMessages = [] (int n) {
        juce::MemoryOutputStream m;
        m << "[";
        for (int i = 0; i < n; ++i)
            m << (i > 0 ? ", " : "") << "{\"id\": \"m" << i << "\", \"text\": \"Say \\\"hi\\\"\"}";
        m << "]";
        return m.toUTF8();
    };
    const juce::String before = "{\"lumora_app_url\": \"https://old.example/\"}";

    // 60,000 footer messages: refused whole, and what was kept stays.
    settings->setString (configKey, before);
    StandIn::get().set ("config_entries", object ({ { "lumora_footer_messages", footerMessages (60000) } }));
    start (true);
    ASSERT_TRUE (attempts (1));
    auto s = account->snapshot();
    // The fetch itself worked and only its content was refused, so both steps are listed.
    EXPECT_EQ (s.configSteps, juce::StringArray ({ "register", "fetch", "refused" }));
    EXPECT_TRUE (s.configDone);
    EXPECT_EQ (settings->getString (configKey, {}), before);
    // Without a fetch time the next service tries again instead of skipping, which the second
    // start below relies on.
    EXPECT_EQ (settings->getString (fetchedKey, {}), "");
    EXPECT_EQ (account->getAppUrl(), "https://old.example/");
    EXPECT_TRUE (account->getFooterMessages().isEmpty());
    // The size of the file shows that the large answer was not written under any other key either.
    EXPECT_LT (settings->getFile().getSize(), 16 * 1024);
    account.reset();

    // Only the entries read, and only as text, are stored.
    StandIn::get().set ("config_entries", object ({ { "lumora_app_url", "https://new.example/" },
                                                    { "other", juce::String::repeatedString ("x", 100000) },
                                                    { "lumora_brevant_url", 5 } }));
    start (true);
    ASSERT_TRUE (attempts (1));
    // The 100,000 characters under other do not get the answer refused; they are simply left out.
    // So is the link that came as the number 5.
    EXPECT_EQ (settings->getString (configKey, {}), "{\"lumora_app_url\": \"https://new.example/\"}");
    EXPECT_EQ (account->getAppUrl(), "https://new.example/");
    account.reset();

    // Entries stored by an earlier version, beyond what is kept now, are not applied.
    settings->setString (configKey, juce::JSON::toString (object ({ { "lumora_footer_messages", footerMessages (2000) } }), true));
    // Started without a window, so no fetch can replace the stored entries before they are
    // checked.
    start (false);
    EXPECT_TRUE (account->getFooterMessages().isEmpty());
    account.reset();
    settings->setString (configKey, juce::JSON::toString (object ({ { "lumora_footer_messages", footerMessages (2) } }), true));
    start (false);
    // The same form with two messages is applied, so it was the size of the list above that kept
    // it out, not the way it is written.
    EXPECT_EQ (account->getFooterMessages().size(), 2);
}

TEST (RemoteConfigParts, ExpiryAndInstallationIdentifiers)
{
    const int64_t now = 1700000000000;
    struct Case
    {
        juce::var value;
        int64_t expected;
    };
    // Seconds are added to now, with or without the s, as text or as a number. A fraction needs
    // digits on both sides of a single point and is cut, not rounded: 3599.999999999 gives
    // 3,599,999 ms. What cannot be read, or is negative, gives now: the token counts as expired
    // and is refreshed at its next use instead of being trusted too long.
    for (const auto& c : { Case { "3600s", now + 3600000 }, Case { 3600, now + 3600000 }, Case { "3600", now + 3600000 },
                           Case { "3600ss", now + 3600000 }, Case { "0s", now }, Case { "", now }, Case { "abc", now },
                           Case { "-5s", now }, Case { "1e9s", now }, Case { juce::var(), now },
                           // a fraction of a second, to the millisecond (what is finer falls away)
                           Case { "3600.5s", now + 3600500 }, Case { "3599.999999999s", now + 3599999 }, Case { "0.25", now + 250 },
                           Case { 3600.5, now + 3600500 }, Case { "3600.s", now }, Case { ".5s", now }, Case { "1.2.3s", now } })
        EXPECT_EQ (RemoteConfig::expiryFrom (c.value, now), c.expected) << c.value.toString();

    // 0x70 | low four bits, then Base64 with "-" and "_": the first character is c, d, e or f.
    const unsigned char ones[17] = { 0xff, 0xfb, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
    // The first byte 0xff becomes 0x7f, and the first six bits of that are 31, which is f.
    // Seventeen bytes make 23 Base64 characters, of which the first 22 are kept.
    EXPECT_EQ (RemoteConfig::fidFromBytes (ones), "f_v__v________________"); // independently: Python's base64
    // The remaining bytes are zero. 0x03 becomes 0x73: its first six bits are 28, which is c, and
    // its last two with the next four zeros give 48, which is w.
    const unsigned char zeros[17] = { 0x03 };
    EXPECT_EQ (RemoteConfig::fidFromBytes (zeros), "cwAAAAAAAAAAAAAAAAAAAA");
    juce::StringArray fids;
    for (int i = 0; i < 64; ++i)
    {
        const auto fid = RemoteConfig::makeFid();
        ASSERT_EQ (fid.length(), 22);
        EXPECT_TRUE (juce::String ("cdef").containsChar (fid[0])) << fid;
        EXPECT_TRUE (fid.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")) << fid;
        fids.addIfNotAlreadyThere (fid);
    }
    // The list takes a value only once, so 64 entries mean that no two identifiers were equal.
    EXPECT_EQ (fids.size(), 64);

    const RemoteConfig::Installation i { "fid", "r", "a", 12345 };
    // The exact text is compared: names, their order, the spaces and the expiry as a bare number.
    EXPECT_EQ (i.toJson(), "{\"fid\": \"fid\", \"refresh_token\": \"r\", \"auth_token\": \"a\", \"auth_token_expires_at\": 12345}");
    EXPECT_EQ (RemoteConfig::Installation::fromJson (i.toJson()).toJson(), i.toJson());
    // A field of the wrong type gives the same empty record as having none, so the service
    // registers instead of using half a record.
    EXPECT_EQ (RemoteConfig::Installation::fromJson ("{\"fid\": 5}").toJson(), RemoteConfig::Installation {}.toJson());
}
