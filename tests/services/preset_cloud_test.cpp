// The cloud preset service against the stand-in's catalogue: lists (freshness, superseded
// searches, the per-user disk cache, engine versions, account changes, 401s, favorites past the
// first page), likes with their undo and the toggle race, downloads through the data cache, and
// covers. The stand-in's request log counts what went over the wire.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <time.h>

#include <limits>

#include "AccountService.h"
#include "CloudEnvironment.h"
#include "FactoryCatalog.h"
#include "PresetCheck.h"
#include "PresetCloud.h"
#include "TextCoding.h"
#include "TokenStore.h"
#include "service_support.h"

using namespace lumora_services_test;
using Lumora::CloudList;
using Lumora::CloudPreset;
using Lumora::PresetCloud;

namespace
{
// The id is above 2,147,483,647, the largest signed 32-bit integer, so each test that signs in
// with it also exercises user ids that need 64 bits. signIn turns it into the token
// "tok-3000000001", and the cache tests compare a file's owner with it.
const juce::String ownUser = "3000000001";

// Change messages of a ChangeBroadcaster are delivered from the message loop and may be merged, so
// the count moves while messages are pumped and says that something changed, not how often. The
// broadcaster keeps a bare pointer, so a listener must be removed before it leaves its scope.
struct Broadcasts : juce::ChangeListener
{
    int count = 0;
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
};

juce::StringArray idsOf (const PresetCloud::List& list)
{
    // The list's order and any duplicates are kept, so a comparison of the joined ids checks the
    // order of a list as well as its members.
    juce::StringArray ids;
    for (const auto& p : list.presets)
        ids.add (p.id);
    return ids;
}

// The first preset with the id is copied out. A caller can therefore hold it as the state "before"
// and compare it with the service's lists after they have changed.
std::optional<CloudPreset> findIn (const PresetCloud::List& list, const juce::String& id)
{
    for (const auto& p : list.presets)
        if (p.id == id)
            return p;
    return std::nullopt;
}

juce::String downloadPath (const juce::String& id)
{
    return Lumora::downloadAddress ({}, id);
}

juce::MemoryBlock bytesOf (const juce::File& file)
{
    // A file that is missing or cannot be read leaves the block empty and no error is raised here,
    // so two missing files would compare as equal. Tests that compare bytes before and after need
    // a file that is known to exist.
    juce::MemoryBlock m;
    file.loadFileAsData (m);
    return m;
}

// An answer whose body is exactly these bytes (the stand-in sends a list of byte values as it is).
juce::var answerBytes (int status, const std::string& bytes)
{
    // The loop variable must be unsigned: where plain char is signed, the byte 0xef would become
    // -17 instead of 239. The byte-order mark, for example, is sent as 239, 187, 191.
    juce::Array<juce::var> values;
    for (const unsigned char b : bytes)
        values.add (static_cast<int> (b));
    return object ({ { "status", status }, { "body", values }, { "content_type", "application/json" } });
}

// Presets "p0", "p1", … with descriptions of the given length.
juce::Array<CloudPreset> madePresets (int count, int descriptionLength = 10)
{
    // Ids count from 0, so the first hundred of 300 presets end with "p99". The description length
    // sets the size of an answer: 80 presets of 30,000 characters hold 2,400,000 bytes of
    // descriptions, which is more than 2 MiB (2,097,152).
    juce::Array<CloudPreset> presets;
    for (int i = 0; i < count; ++i)
    {
        CloudPreset p;
        p.id = "p" + juce::String (i);
        p.name = "Made " + juce::String (i);
        p.description = juce::String::repeatedString ("d", descriptionLength);
        p.engineVersion = 12;
        p.updatedAt = "2026-01-01T00:00:00.000Z";
        presets.add (p);
    }
    return presets;
}

// A list answer of those presets.
std::string answerOf (const juce::Array<CloudPreset>& presets)
{
    // The list cache's text has its presets in a "data" array with member names that the answer
    // reader takes too, so it can stand for an answer of the cloud. The user is left empty because
    // an answer belongs to no one.
    return Lumora::listCacheText ({}, presets).toStdString();
}

struct PresetCloudTest : ::testing::Test
{
    void SetUp() override
    {
        StandIn::get().reset();
        PresetCloud::cacheFolder().deleteRecursively();
        signIn (ownUser);
    }

    void TearDown() override
    {
        cloud.reset();
        StandIn::get().release();
        StandIn::get().reset();
        pumpMessages();
    }

    // This writes the token store and tells no running service. Tests therefore sign in or out
    // before make(), and those that already have a service destroy it first.
    static void signIn (const juce::String& user)
    {
        Lumora::StoredSession s;
        s.tesmarToken = "tok-" + user;
        s.userId = user;
        s.userName = "Ada Lovelace";
        s.signedInAt = juce::Time::currentTimeMillis();
        Lumora::TokenStore::save (s);
    }

    // Storing an empty session is how a test signs out: without a token and a user id there is
    // nobody to ask for.
    static void signOut() { Lumora::TokenStore::save ({}); }

    PresetCloud& make()
    {
        // The new service is constructed before the assignment destroys the old one, so for a
        // moment both exist. Tests that change the session or need the old service gone first call
        // cloud.reset() themselves.
        cloud = std::make_unique<PresetCloud>();
        // Messages posted during construction are delivered here, so a listener that a test adds
        // afterwards does not count them.
        pumpMessages();
        return *cloud;
    }

    bool settled (CloudList list, int timeoutMs = 10000) const
    {
        // Any status other than loading ends the wait, so true also comes for a failed list or one
        // that was never asked for. Callers have to check the status themselves. The condition is
        // tested while messages are pumped, because answers reach the service through the message
        // loop.
        return pumpUntil ([&] { return cloud->get (list).status != PresetCloud::loading; }, timeoutMs);
    }

    // A list that is still fresh returns at once without a request, so tests that need a request
    // either build a new service or make the list stale first. A timeout is recorded as a failure
    // with EXPECT, since ASSERT cannot be used in a function that returns a value, and the list is
    // then returned as it stands.
    PresetCloud::List load (CloudList list, const juce::String& query = {})
    {
        cloud->fetch (list, query);
        EXPECT_TRUE (settled (list));
        return cloud->get (list);
    }

    std::unique_ptr<PresetCloud> cloud;
};

// ---- lists -----------------------------------------------------------------------------------------

TEST_F (PresetCloudTest, FreshListsAreNotAskedAgainAndSearchesSupersedeOneAnother)
{
    auto& standIn = StandIn::get();
    make();

    // Requests are counted as a difference from here on, so the result does not depend on what the
    // log already holds.
    const int newBefore = standIn.count ("/preset/public");
    const auto first = load (CloudList::newest);
    EXPECT_EQ (first.status, PresetCloud::loaded);
    EXPECT_EQ (first.presets.size(), 99); // the newest hundred hold the preset needing engine 17
    // The newest list takes no search text. If the text made this a different request, or if the
    // list were not regarded as fresh, the count below would be 2 instead of 1.
    cloud->fetch (CloudList::newest, "ignored");
    pumpMessages();
    EXPECT_EQ (cloud->get (CloudList::newest).status, PresetCloud::loaded);
    EXPECT_EQ (standIn.count ("/preset/public") - newBefore, 1);

    // The first search is held; the same text with blanks joins it, another text supersedes it.
    const int searchBefore = standIn.count ("/search/presets");
    // The answer to the next search is held for one second, long enough for the two fetches that
    // follow it to be made while it is under way. The later search for "neon" has no script and is
    // answered at once.
    standIn.script ("/search/presets", { object ({ { "delay", 1.0 } }) });
    cloud->fetch (CloudList::search, " choir ");
    cloud->fetch (CloudList::search, "choir");
    ASSERT_TRUE (standIn.waitForCount ("/search/presets", searchBefore + 1, 5000));
    // The query is kept trimmed. That is what lets " choir " and "choir" count as one search, and
    // it is also the text that is sent.
    EXPECT_EQ (cloud->get (CloudList::search).query, "choir");
    cloud->fetch (CloudList::search, "neon");
    ASSERT_TRUE (standIn.waitForCount ("/search/presets", searchBefore + 2, 5000));
    ASSERT_TRUE (settled (CloudList::search));
    // The held answer for "choir" arrives last and is dropped.
    pumpUntil ([] { return false; }, 1300);
    // The wait of 1,300 ms is longer than the one second for which "choir" was held, so its answer
    // has come by now. Had it been taken, the query or the presets below would belong to the wrong
    // search.
    const auto search = cloud->get (CloudList::search);
    EXPECT_EQ (search.status, PresetCloud::loaded);
    EXPECT_EQ (search.query, "neon");
    ASSERT_FALSE (search.presets.isEmpty());
    for (const auto& p : search.presets)
        EXPECT_TRUE ((p.name + p.description + p.username).containsIgnoreCase ("neon")) << p.name;
    // Three fetches with text gave two requests: the second "choir" joined the first, and "neon"
    // needed one of its own.
    EXPECT_EQ (standIn.count ("/search/presets") - searchBefore, 2);

    const auto bodies = standIn.requests ("/search/presets");
    const auto sent = juce::JSON::parse (bodies[bodies.size() - 1]["body"].toString());
    // The comparison is made on the rewritten text, so it fixes the order of the members as well
    // as the page size of 100 and the trimmed query.
    EXPECT_EQ (juce::JSON::toString (sent, true), R"({"pagination": {"page_size": 100}, "query": "neon"})");

    // An empty search resets the list at once, without a request.
    cloud->fetch (CloudList::search, "   ");
    // No messages are pumped between the fetch and this check, so the reset has to happen inside
    // the call itself.
    EXPECT_EQ (cloud->get (CloudList::search).status, PresetCloud::idle);
    EXPECT_TRUE (cloud->get (CloudList::search).presets.isEmpty());
}

TEST_F (PresetCloudTest, FavoritedWhileSignedOutSendsNothingAndStaysIdle)
{
    signOut();
    make();
    Broadcasts broadcasts;
    cloud->addChangeListener (&broadcasts);
    const int before = StandIn::get().count ("/likes");
    cloud->fetch (CloudList::favorited, {});
    // Nothing is expected to happen, so the test gives a wrong request or a wrong change message
    // 200 ms to show itself before the counts are read.
    pumpUntil ([] { return false; }, 200);
    EXPECT_EQ (StandIn::get().count ("/likes"), before);
    EXPECT_EQ (cloud->get (CloudList::favorited).status, PresetCloud::idle);
    EXPECT_EQ (broadcasts.count, 0);
    EXPECT_TRUE (cloud->authHeader().isEmpty());
    cloud->removeChangeListener (&broadcasts);
}

TEST_F (PresetCloudTest, FeaturedAnswerKeepsRunnableEnginesAndWritesTheUsersCache)
{
    make();
    const auto list = load (CloudList::featured);
    ASSERT_EQ (list.status, PresetCloud::loaded);
    const auto ids = idsOf (list);
    // The two ids mark the limit on both sides: a preset that needs engine 17 is left out, and one
    // that needs 16 is kept.
    EXPECT_FALSE (ids.contains ("engine-17"));
    EXPECT_TRUE (ids.contains ("engine-16"));
    EXPECT_FALSE (list.fromCache);

    const auto hundredOnly = findIn (list, "images-100");
    ASSERT_TRUE (hundredOnly.has_value());
    EXPECT_TRUE (hundredOnly->imageUrl.endsWith ("/covers/c123-100x100.png")) << hundredOnly->imageUrl;
    // Creator ids past 2^31 stay whole, so the user's own presets are recognised.
    const auto own = findIn (list, "own-3");
    ASSERT_TRUE (own.has_value());
    EXPECT_TRUE (own->isByUser (ownUser));
    // findPreset looks a preset up by id without naming a list, so this checks that loading a list
    // also makes its presets known to the service.
    const auto big = cloud->findPreset ("lp-003");
    ASSERT_TRUE (big.has_value());
    // The id is 2^31 + 1. Cut to a signed 32-bit integer it would become -2147483647, which is why
    // the next check makes sure that this negative id is not taken for the creator.
    EXPECT_EQ (big->userId, int64_t { 2147483649 });
    EXPECT_FALSE (big->isByUser ("-2147483647"));
    EXPECT_EQ (big->createdAt, Lumora::parseIsoMillis ("2026-01-01T03:00:00.000Z"));

    const auto requests = StandIn::get().requests ("/search/presets");
    const auto& last = requests[requests.size() - 1];
    EXPECT_EQ (last["method"].toString(), "POST");
    bool bearer = false;
    for (const auto& h : *last["headers"].getArray())
        bearer = bearer || (h[0].toString() == "Authorization" && h[1].toString() == "Bearer tok-" + ownUser);
    EXPECT_TRUE (bearer);

    // The cache: the user, then eleven members per preset in order, CR LF line ends.
    const auto text = PresetCloud::listCacheFile (CloudList::featured).loadFileAsString();
    EXPECT_TRUE (text.contains ("\r\n"));
    // Taking out every CR LF pair must leave no line feed. A text such as "a\r\nb\n" would become
    // "ab\n" and fail, so mixed line ends are found as well as plain ones.
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));
    const auto cache = juce::JSON::parse (text);
    EXPECT_EQ (cache.getDynamicObject()->getProperties().getName (0).toString(), "user_id");
    EXPECT_EQ (cache["user_id"].toString(), ownUser);
    const auto& props = cache["data"][0].getDynamicObject()->getProperties();
    juce::StringArray names;
    for (int i = 0; i < props.size(); ++i)
        names.add (props.getName (i).toString());
    // The names are joined in the order in which the file holds them, so a member that is added,
    // dropped or moved changes the text and fails here.
    EXPECT_EQ (names.joinIntoString (","),
               "id,name,description,user_id,username,images,source,engine_version,like_count,created_at,updated_at");
    // The reader used by the service has to give back the same presets in the same order, because
    // a later start shows them from this file in place of an answer.
    const auto reread = Lumora::readListCache (text);
    ASSERT_TRUE (reread.has_value());
    ASSERT_EQ (reread->presets.size(), list.presets.size());
    for (int i = 0; i < list.presets.size(); ++i)
    {
        const auto& a = list.presets.getReference (i);
        const auto& b = reread->presets.getReference (i);
        EXPECT_EQ (a.id, b.id);
        EXPECT_EQ (a.userId, b.userId);
        EXPECT_EQ (a.imageUrl, b.imageUrl);
        EXPECT_EQ (a.likes, b.likes);
        EXPECT_EQ (a.createdAt, b.createdAt);
        EXPECT_EQ (a.updatedAt, b.updatedAt);
    }
}

TEST_F (PresetCloudTest, FailedAnswerFallsBackOnlyToTheSameUsersCache)
{
    struct Case
    {
        const char* name;
        bool signedIn;
        const char* cacheUser;
        bool expectCache;
    };
    // The last case gives the cache an empty user, which equals the user id of a signed-out
    // session. It is still expected not to be shown, so a plain comparison of the two ids is not
    // enough: a signed-in user is needed too.
    const Case cases[] = {
        { "same user", true, "3000000001", true },
        { "another user", true, "17", false },
        { "signed out", false, "", false },
    };
    CloudPreset cached;
    cached.id = "cached-1";
    cached.name = "From Disk";
    cached.updatedAt = "2025-05-05T05:05:05.000Z";
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The old service goes before the cache and the session are changed, so it can neither
        // write to the folder nor see the session of the next case.
        cloud.reset();
        PresetCloud::cacheFolder().deleteRecursively();
        if (c.signedIn)
            signIn (ownUser);
        else
            signOut();
        make();
        // Written after construction, so only the failure path can read it.
        const auto file = PresetCloud::listCacheFile (CloudList::featured);
        // The cache folder was deleted for this case, so the directory for the lists has to be
        // made again before a file can be written into it.
        file.getParentDirectory().createDirectory();
        file.replaceWithText (Lumora::listCacheText (c.cacheUser, { cached }));
        StandIn::get().script ("/search/presets", { answerJson (404, object ({ { "error", "gone" } })) });
        const auto list = load (CloudList::featured);
        // A list shown from the cache is still reported as failed. The status tells how the
        // request went, and fromCache tells where the presets came from.
        EXPECT_EQ (list.status, PresetCloud::failed);
        EXPECT_EQ (list.fromCache, c.expectCache);
        EXPECT_EQ (idsOf (list).joinIntoString (","), c.expectCache ? "cached-1" : "");
    }
}

TEST_F (PresetCloudTest, OnlyAListAnswerIsAListAndAnythingElseKeepsTheCacheShown)
{
    make();
    ASSERT_EQ (load (CloudList::newest).status, PresetCloud::loaded);
    const auto file = PresetCloud::listCacheFile (CloudList::newest);
    const auto before = bytesOf (file);
    // An empty or missing file would make the byte comparisons below pass for no reason, so the
    // cache must hold a real list before any case runs.
    ASSERT_GT (before.getSize(), 1000u);
    const auto cachedIds = idsOf (cloud->get (CloudList::newest));
    ASSERT_FALSE (cachedIds.isEmpty());

    const std::string bom = "\xef\xbb\xbf";
    // The three presets p0, p1 and p2 differ from the ids in the cache, so the ids alone tell
    // whether the answer or the cache is shown.
    const auto fresh = answerOf (madePresets (3));
    struct Case
    {
        const char* name;
        juce::var answer;
        bool isList; // loaded with the answer's presets; else failed, showing the cache
    };
    // Every case is answered with status 200, so the status cannot decide. What counts is an
    // object with a "data" array: null, an object without that member and a bare array all fail,
    // while a byte-order mark or blanks before the object do no harm.
    const Case cases[] = {
        { "portal page", object ({ { "status", 200 }, { "body", "<html><body>Sign in to the Wi-Fi</body></html>" }, { "content_type", "text/html" } }),
          false },
        { "empty body", answerBytes (200, ""), false },
        { "null", answerBytes (200, "null"), false },
        { "data null", answerBytes (200, "{\"data\": null}"), false },
        { "no data", answerBytes (200, "{\"presets\": []}"), false },
        { "an array", answerBytes (200, "[]"), false },
        { "blanks before the list", answerBytes (200, "\r\n  \t" + fresh), true },
        { "a byte-order mark before the list", answerBytes (200, bom + fresh), true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new service starts from the cache and asks again.
        make();
        // The new service has read the cache before any request is made. Without this the case
        // could not tell a list that was kept from one that was never there.
        ASSERT_TRUE (cloud->get (CloudList::newest).fromCache);
        StandIn::get().script ("/preset/public", { c.answer });
        const auto list = load (CloudList::newest);
        EXPECT_EQ (list.status, c.isList ? PresetCloud::loaded : PresetCloud::failed);
        EXPECT_EQ (list.fromCache, ! c.isList);
        EXPECT_EQ (idsOf (list), c.isList ? juce::StringArray ({ "p0", "p1", "p2" }) : cachedIds);
        // Only a list replaces the cache.
        EXPECT_EQ (bytesOf (file) == before, ! c.isList);
        // A case with a real list has replaced the cache with its three presets. Putting the first
        // bytes back lets each following case start from the same ids.
        file.replaceWithData (before.getData(), before.getSize());
    }
}

TEST_F (PresetCloudTest, OneOddValueNeitherEmptiesAListNorPassesForAnAnswer)
{
    make();
    // Integers beyond 64 bits: counts read at their top, an engine version no build runs, and
    // members no one reads do not matter.
    StandIn::get().script ("/search/presets", { answerBytes (200, R"({"total": 123456789012345678901234567890, "data": [
        {"id": "n1", "like_count": 123456789012345678901234567890, "rank": -99999999999999999999, "user_id": 1234567890123456789012},
        {"id": "n2", "engine_version": 100000000000000000000000000000}]})") });
    // Of the two presets "n2" is dropped, because the engine version it asks for is far above what
    // can run. "n1" stays in spite of its odd numbers, so one bad value costs at most its own
    // preset.
    auto list = load (CloudList::featured);
    EXPECT_EQ (list.status, PresetCloud::loaded);
    ASSERT_EQ (idsOf (list).joinIntoString (","), "n1");
    // The count of about 1.2 × 10^29 is held at 2,147,483,647, the largest int, instead of
    // wrapping to some other number. The creator's id, which does not fit 64 bits either, is read
    // as 0 and not as a number near it.
    EXPECT_EQ (list.presets[0].likes, std::numeric_limits<int>::max());
    EXPECT_EQ (list.presets[0].userId, 0);

    // A body the reader refuses is a failed list: what the list held, here from its cache, stays.
    const std::string refused[] = {
        R"({"data": [{"id": "x", "like_count": NaN}]})",
        "{\"data\": [{\"id\": \"x\", \"name\": \"\xff\"}]}",
        "{\"data\": " + std::string (100, '[') + std::string (100, ']') + "}",
        R"({"data": [{"id": "x", "like_count": 1e1234567890123}]})",
    };
    // The four bodies are refused for different reasons: NaN is not JSON, the byte 0xff is not
    // UTF-8, a hundred arrays are nested too deep, and an exponent has thirteen digits. In each
    // the text around the fault is well formed, so a reader that skipped over it would give the
    // preset "x" or an empty list instead of "n1".
    for (const auto& body : refused)
    {
        SCOPED_TRACE (body.substr (0, 40));
        make();
        // The cache still holds "n1" from the first answer. A refused answer does not write to it,
        // so each pass starts from the same state.
        ASSERT_TRUE (cloud->get (CloudList::featured).fromCache);
        StandIn::get().script ("/search/presets", { answerBytes (200, body) });
        list = load (CloudList::featured);
        EXPECT_EQ (list.status, PresetCloud::failed);
        EXPECT_EQ (idsOf (list).joinIntoString (","), "n1");
        EXPECT_TRUE (list.fromCache);
    }
}

TEST_F (PresetCloudTest, ListsHoldOnePageAtMostWhateverTheAnswerOrTheCacheHolds)
{
    make();
    StandIn::get().script ("/search/presets", { answerBytes (200, answerOf (madePresets (300))) });
    auto list = load (CloudList::featured);
    EXPECT_EQ (list.status, PresetCloud::loaded);
    // The cut keeps the first hundred in the order of the answer, p0 to p99, and the cache file
    // written from the list holds the same page and no more.
    ASSERT_EQ (list.presets.size(), 100);
    EXPECT_EQ (list.presets.getLast().id, "p99");
    const auto cache = PresetCloud::listCacheFile (CloudList::featured);
    EXPECT_EQ (Lumora::readListCache (cache.loadFileAsString())->presets.size(), 100);

    // An answer over 2 MiB is not taken: the list failed and keeps what it held.
    StandIn::get().script ("/search/presets", { answerBytes (200, answerOf (madePresets (80, 30000))) });
    // The service from before holds a fresh list and would not ask again. A new one starts from
    // the cache of 100 presets, and those are what the failed request leaves in place.
    make();
    list = load (CloudList::featured);
    EXPECT_EQ (list.status, PresetCloud::failed);
    EXPECT_EQ (list.presets.size(), 100);

    // A cache file of more than one page gives the first page; one over 2 MiB is not read.
    cache.replaceWithText (Lumora::listCacheText (ownUser, madePresets (300)));
    make();
    EXPECT_EQ (cloud->get (CloudList::featured).presets.size(), 100);
    cache.replaceWithText (Lumora::listCacheText (ownUser, madePresets (80, 30000)));
    make();
    // Eighty presets would fit on one page, so the empty list shows that the file was turned down
    // for its size and not for the number of its presets.
    EXPECT_TRUE (cloud->get (CloudList::featured).presets.isEmpty());
}

TEST_F (PresetCloudTest, UserChangeClearsEverythingWhileAStatusChangeOnlyMakesListsStale)
{
    // A SharedResourcePointer gives every holder in the process the same AccountService, so a
    // session committed here reaches the service under test as well.
    juce::SharedResourcePointer<Lumora::AccountService> account;
    make();
    ASSERT_EQ (load (CloudList::newest).status, PresetCloud::loaded);
    ASSERT_EQ (load (CloudList::favorited).status, PresetCloud::loaded);
    cloud->setLiked ("lp-010", true);
    ASSERT_TRUE (cloud->isLiked ("lp-010"));
    // Loading Favorited asks /likes once and the like sends a second request. Waiting for both
    // puts the like on its way before the session changes.
    ASSERT_TRUE (pumpUntil ([&] { return StandIn::get().count ("/likes") >= 2; }, 5000));
    ASSERT_TRUE (PresetCloud::listCacheFile (CloudList::newest).existsAsFile());

    // Same user, no tokens: status 0, lists kept but asked again.
    const int newBefore = StandIn::get().count ("/preset/public");
    // The session has the same user id but no tokens, so the account's status changes while its
    // user does not.
    Lumora::StoredSession sameUser;
    sameUser.userId = ownUser;
    ASSERT_TRUE (account->commit (sameUser, account->snapshot().sessionVersion));
    pumpMessages();
    // The 99 presets are still shown although they count as stale. The load that follows makes
    // exactly one request, which a list still regarded as fresh would not do.
    EXPECT_EQ (cloud->get (CloudList::newest).presets.size(), 99);
    EXPECT_TRUE (cloud->isLiked ("lp-010"));
    ASSERT_EQ (load (CloudList::newest).status, PresetCloud::loaded);
    EXPECT_EQ (StandIn::get().count ("/preset/public") - newBefore, 1);

    // Another user: lists, likes and known presets go, and so does the lists cache.
    Broadcasts broadcasts;
    cloud->addChangeListener (&broadcasts);
    Lumora::StoredSession other;
    other.tesmarToken = "tok-other";
    other.userId = "77";
    ASSERT_TRUE (account->commit (other, account->snapshot().sessionVersion));
    account->sendChangeMessage();
    // The wait is for the service's own change message, since the clearing follows from the
    // account's message and is not finished when commit returns.
    ASSERT_TRUE (pumpUntil ([&] { return broadcasts.count > 0; }, 2000));
    for (const auto list : { CloudList::featured, CloudList::newest, CloudList::favorited, CloudList::search })
    {
        EXPECT_EQ (cloud->get (list).status, PresetCloud::idle);
        EXPECT_TRUE (cloud->get (list).presets.isEmpty());
    }
    EXPECT_FALSE (cloud->isLiked ("lp-010"));
    EXPECT_FALSE (cloud->findPreset ("lp-050").has_value());
    // The whole folder of list caches has to go. A file that stayed would keep one user's lists on
    // disk after another has signed in.
    EXPECT_FALSE (PresetCloud::cacheFolder().getChildFile ("lists").exists());
    cloud->removeChangeListener (&broadcasts);
}

TEST_F (PresetCloudTest, UnauthorisedListAsksForASessionCheck)
{
    make();
    const int before = StandIn::get().count ("/user/profile");
    StandIn::get().script ("/preset/public", { answerJson (401, object ({ { "error", "unauthorized" } })) });
    EXPECT_EQ (load (CloudList::newest).status, PresetCloud::failed);
    // The failed list alone could come from any error. The request for the profile shows that a
    // 401 also has the session itself checked.
    EXPECT_TRUE (StandIn::get().waitForCount ("/user/profile", before + 1, 5000));
}

TEST_F (PresetCloudTest, FavoritesPastTheFirstPageCountAsLikedWhileTheListKeepsOnePage)
{
    juce::Array<juce::var> liked;
    for (int i = 1; i <= 120; ++i)
        liked.add (juce::String::formatted ("lp-%03d", i));
    for (const auto* id : { "engine-16", "images-100", "own-1", "own-2", "own-3", "chain-1", "a/b", "../x", "..", "cover-jpeg" })
        liked.add (juce::String (id));
    // These are the 120 numbered presets and ten others, some with ids such as "a/b" and "..".
    // With pages of 100 the favorites therefore need a second page, which holds 30.
    ASSERT_EQ (liked.size(), 130);
    StandIn::get().control (object ({ { "op", "likes" }, { "ids", liked } }));

    make();
    const int before = StandIn::get().count ("/likes");
    const auto list = load (CloudList::favorited);
    EXPECT_EQ (list.status, PresetCloud::loaded);
    EXPECT_EQ (list.presets.size(), 100);
    int likedCount = 0;
    for (const auto& id : liked)
        likedCount += cloud->isLiked (id.toString()) ? 1 : 0;
    // All 130 ids count as liked while the list shows 100, so the liked state cannot be derived
    // from the presets shown. A heart on a preset from the second page would be wrong otherwise.
    EXPECT_EQ (likedCount, 130);
    const auto requests = StandIn::get().requests ("/likes");
    ASSERT_EQ (requests.size() - before, 2);
    // The log's first "before" entries are older, so before + 1 is the second request of this
    // load. It starts at offset 100, right after the first page.
    EXPECT_TRUE (requests[before + 1]["query"].toString().contains ("offset=100"));
}

TEST_F (PresetCloudTest, DestructionWhileARequestIsHeldReturnsQuickly)
{
    make();
    StandIn::get().script ("/preset/public", { object ({ { "never", true } }) });
    const int before = StandIn::get().count ("/preset/public");
    cloud->fetch (CloudList::newest, {});
    ASSERT_TRUE (StandIn::get().waitForCount ("/preset/public", before + 1, 5000));
    const auto start = nowMs();
    cloud.reset();
    EXPECT_LT (nowMs() - start, 1000.0);
    pumpUntil ([] { return false; }, 200); // an answer posted late finds no service
}

TEST_F (PresetCloudTest, MessageThreadNeverWaitsOnTheNetwork)
{
    auto& standIn = StandIn::get();
    for (const auto* route : { "/search/presets", "/preset/public", "/likes", "/covers/c1-100x100.png" })
        standIn.script (route, { object ({ { "never", true } }) }, true);
    standIn.script (downloadPath ("lp-001"), { object ({ { "never", true } }) }, true);
    make();
    CloudPreset p;
    p.id = "lp-001";
    p.updatedAt = "x";
    // The calls run in this order on one service. The unlike therefore comes while the like before
    // it is still held, and the last two read the state while every request is open.
    const std::function<void()> calls[] = {
        [&] { cloud->fetch (CloudList::featured, {}); },
        [&] { cloud->fetch (CloudList::newest, {}); },
        [&] { cloud->fetch (CloudList::favorited, {}); },
        [&] { cloud->fetch (CloudList::search, "choir"); },
        [&] { cloud->setLiked ("lp-001", true); },
        [&] { cloud->setLiked ("lp-001", false); },
        [&] { cloud->fetchData (p, [] (const PresetCloud::DataResult&) {}); },
        [&] { (void) cloud->getArtwork (standIn.url() + "/covers/c1-100x100.png"); },
        [&] { (void) cloud->get (CloudList::featured); },
        [&] { (void) cloud->isLiked ("lp-001"); },
    };
    // Held answers never come, so a call that waited on one would take seconds; a loaded machine
    // stretches the wall time of short calls, not their own CPU time.
    auto cpuMs = [] {
        // The clock counts the processor time of this thread alone. Seconds and nanoseconds become
        // one number of milliseconds: 1 s and 500,000,000 ns give 1,500.
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double> (t.tv_sec) * 1000.0 + static_cast<double> (t.tv_nsec) * 1e-6;
    };
    for (size_t i = 0; i < std::size (calls); ++i)
    {
        const auto start = nowMs();
        const auto cpuStart = cpuMs();
        calls[i]();
        // The two limits catch different mistakes. Long work on this thread uses processor time
        // and breaks the 50 ms, while a call that sleeps on a held answer uses almost none and
        // breaks the one second of wall time below.
        EXPECT_LT (cpuMs() - cpuStart, 50.0) << "call " << i;
        EXPECT_LT (nowMs() - start, 1000.0) << "call " << i;
    }
    pumpMessages();
    const auto start = nowMs();
    // Lists, a like, a download and a cover may all be held at this point, so the destructor has
    // to give up every kind of request and not just wait for them.
    cloud.reset();
    EXPECT_LT (nowMs() - start, 1000.0);
}

// ---- likes ------------------------------------------------------------------------------------------

TEST_F (PresetCloudTest, LikeRaisesCountsEverywhereAndARefusalPutsThemBack)
{
    struct Case
    {
        const char* id;
        int status;
    };
    // lp-039 and lp-042 are both featured and among the newest.
    for (const auto& c : { Case { "lp-039", 200 }, Case { "lp-042", 500 } })
    {
        SCOPED_TRACE (c.id);
        StandIn::get().reset();
        cloud.reset();
        make();
        // All three lists are loaded first, because the like has to show in each of them: as a
        // higher count in Featured and Newest, and as a new entry in Favorited.
        load (CloudList::featured);
        load (CloudList::newest);
        load (CloudList::favorited);
        const auto before = findIn (cloud->get (CloudList::featured), c.id);
        ASSERT_TRUE (before.has_value());
        ASSERT_TRUE (findIn (cloud->get (CloudList::newest), c.id).has_value());

        // The refusal is held back for 0.3 s, so the raised counts can be checked before it
        // arrives. The accepted case needs no script, as the route answers by itself.
        if (c.status != 200)
            StandIn::get().script ("/likes", { object ({ { "status", c.status }, { "delay", 0.3 } }) });
        const int requestsBefore = StandIn::get().count ("/likes");
        cloud->setLiked (c.id, true);
        // At once: every list, the known presets and Favorited's first place.
        EXPECT_TRUE (cloud->isLiked (c.id));
        EXPECT_EQ (findIn (cloud->get (CloudList::featured), c.id)->likes, before->likes + 1);
        EXPECT_EQ (findIn (cloud->get (CloudList::newest), c.id)->likes, before->likes + 1);
        EXPECT_EQ (cloud->findPreset (c.id)->likes, before->likes + 1);
        // The liked preset goes in front of the favorites that are already there. The check runs
        // before any messages are pumped, so the place cannot come from an answer.
        EXPECT_EQ (idsOf (cloud->get (CloudList::favorited))[0], c.id);

        ASSERT_TRUE (StandIn::get().waitForCount ("/likes", requestsBefore + 1, 5000));
        // Pending ends when the answer has been dealt with, including the undo after a refusal.
        // Counts read before that could still be the raised ones.
        ASSERT_TRUE (pumpUntil ([&] { return ! cloud->isLikePending (c.id); }, 10000));
        const bool kept = c.status == 200;
        EXPECT_EQ (cloud->isLiked (c.id), kept);
        EXPECT_EQ (findIn (cloud->get (CloudList::featured), c.id)->likes, before->likes + (kept ? 1 : 0));
        EXPECT_EQ (findIn (cloud->get (CloudList::newest), c.id)->likes, before->likes + (kept ? 1 : 0));
        EXPECT_EQ (idsOf (cloud->get (CloudList::favorited)).contains (c.id), kept);
        const auto sent = StandIn::get().requests ("/likes").getLast();
        EXPECT_EQ (sent["method"].toString(), "PUT");
        // The body is read and written again on one line, so the check covers the names, the
        // values and the order of the two members but not their spacing.
        EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (sent["body"].toString()), true),
                   "{\"item_type\": \"PRESET\", \"item_id\": \"" + juce::String (c.id) + "\"}");
    }
}

TEST_F (PresetCloudTest, UnlikeAtZeroStaysAtZeroAndTheCurrentStateSendsNothing)
{
    StandIn::get().script ("/likes", { answerJson (200, object ({ { "data", juce::Array<juce::var> {
                                                                                object ({ { "preset", object ({ { "id", "lp-001" }, { "like_count", 0 } }) } }) } } })) });
    make();
    // The answer holds each favorite inside a "preset" member, here with a count of 0. The load
    // takes this scripted answer, which leaves the route to behave normally for the unlike.
    ASSERT_EQ (load (CloudList::favorited).presets.size(), 1);
    ASSERT_TRUE (cloud->isLiked ("lp-001"));
    const int before = StandIn::get().count ("/likes");
    cloud->setLiked ("lp-001", true); // already liked
    cloud->setLiked ("lp-001", false);
    // The count would be 0 - 1 = -1, so it has to stop at zero. It is checked straight after the
    // call, before the request can have been answered.
    EXPECT_EQ (cloud->findPreset ("lp-001")->likes, 0);
    cloud->setLiked ("lp-001", false); // already unliked
    ASSERT_TRUE (pumpUntil ([&] { return ! cloud->isLikePending ("lp-001"); }, 10000));
    // Of the three calls only the middle one changes the state, so one request is sent. The first
    // asks for a like that is there, and the last for one that is already gone.
    EXPECT_EQ (StandIn::get().count ("/likes") - before, 1);
    EXPECT_EQ (StandIn::get().requests ("/likes").getLast()["method"].toString(), "DELETE");
    EXPECT_FALSE (cloud->isLiked ("lp-001"));
}

TEST_F (PresetCloudTest, QuickTogglesEndInTheLastWishOnBothSides)
{
    struct Case
    {
        const char* name;
        int firstStatus;        // the held first request's answer
        std::vector<bool> more; // clicks while it is held
        const char* methods;    // what the service receives, in order
        bool finallyLiked;
    };
    // When the held answer comes, the last wish is compared with what the cloud now has, and a
    // further request is sent only if they differ. After a refused like the cloud has none, so the
    // wish true gives a second PUT and false gives nothing. After an accepted like, false gives a
    // DELETE and true gives nothing.
    const Case cases[] = {
        { "refused like, unlike, like", 500, { false, true }, "PUT,PUT", true },
        { "refused like, unlike", 500, { false }, "PUT", false },
        { "accepted like, unlike", 200, { false }, "PUT,DELETE", false },
        { "accepted like, unlike, like", 200, { false, true }, "PUT", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        StandIn::get().reset();
        cloud.reset();
        make();
        load (CloudList::featured);
        const juce::String id = "lp-048";
        const int likes = cloud->findPreset (id)->likes;
        const int before = StandIn::get().count ("/likes");
        // A held 200 is the route's own answer, so the stand-in records the like.
        StandIn::get().script ("/likes", { c.firstStatus == 200 ? object ({ { "route", true }, { "delay", 1.0 } })
                                                                : object ({ { "status", c.firstStatus }, { "delay", 1.0 } }) });
        cloud->setLiked (id, true);
        // The first request must have arrived before the other clicks are made. Otherwise they
        // could be settled before anything is sent, and the case would not be the race it
        // describes.
        ASSERT_TRUE (StandIn::get().waitForCount ("/likes", before + 1, 5000));
        for (const bool wish : c.more)
            cloud->setLiked (id, wish);
        EXPECT_TRUE (cloud->isLikePending (id));
        ASSERT_TRUE (pumpUntil ([&] { return ! cloud->isLikePending (id); }, 15000));

        // The methods are collected once nothing is pending, so a follow-up request is included,
        // and before curl asks for the favorites below, because that request would appear in the
        // same log.
        juce::StringArray methods;
        for (const auto& r : StandIn::get().requests ("/likes"))
            methods.add (r["method"].toString());
        methods.removeRange (0, before);
        EXPECT_EQ (methods.joinIntoString (","), c.methods);
        EXPECT_EQ (cloud->isLiked (id), c.finallyLiked);
        // The count may move by one at most, however many clicks there were. A change that was
        // applied twice or undone twice would show here as 2 or -1 against the first number.
        EXPECT_EQ (cloud->findPreset (id)->likes, likes + (c.finallyLiked ? 1 : 0));
        EXPECT_EQ (findIn (cloud->get (CloudList::featured), id)->likes, likes + (c.finallyLiked ? 1 : 0));
        EXPECT_EQ (idsOf (cloud->get (CloudList::favorited)).contains (id), c.finallyLiked);

        // The service's side: its favorites.
        const auto r = runProcess ({ "curl", "-s", "-H", "Authorization: Bearer x",
                                     StandIn::get().url() + "/likes?item_type=PRESET&expanded=true&offset=0&page_size=100" });
        EXPECT_EQ (juce::String (r.output).contains ("\"item_id\": \"" + id + "\""), c.finallyLiked);
    }
}

// ---- downloads --------------------------------------------------------------------------------------

struct Download
{
    bool done = false;
    PresetCloud::DataResult result;
};

// The data can come from disk or over the network, but in both cases the result arrives through
// the callback, so the message loop has to run until it does.
PresetCloud::DataResult download (PresetCloud& cloud, const CloudPreset& preset)
{
    auto state = std::make_shared<Download>();
    int calls = 0;
    cloud.fetchData (preset, [state, &calls] (const PresetCloud::DataResult& r) {
        state->done = true;
        state->result = r;
        ++calls;
    });
    EXPECT_TRUE (pumpUntil ([&] { return state->done; }, 10000));
    // Messages are pumped once more after the first result, so a callback made a second time would
    // be counted before the number is checked.
    pumpMessages();
    EXPECT_EQ (calls, 1);
    return state->result;
}

// The id and the content version are enough for a download: the id gives the address and the cache
// file, and the version decides whether the copy on disk is still the right one.
CloudPreset presetWith (const juce::String& id, const juce::String& version)
{
    CloudPreset p;
    p.id = id;
    p.updatedAt = version;
    return p;
}

TEST_F (PresetCloudTest, DownloadsAreCachedByContentVersion)
{
    make();
    const auto path = downloadPath ("lp-003");
    const int before = StandIn::get().count (path);
    const auto first = download (*cloud, presetWith ("lp-003", "v1"));
    EXPECT_EQ (first.code, PresetCloud::DataResult::ok);
    EXPECT_TRUE (Lumora::checkPreset (first.data).isOk());
    // The same id and version are answered from disk, so the request count stays at 1. The version
    // "v2" no longer matches the copy and raises it to 2.
    EXPECT_EQ (download (*cloud, presetWith ("lp-003", "v1")).data, first.data);
    EXPECT_EQ (StandIn::get().count (path) - before, 1);
    EXPECT_EQ (download (*cloud, presetWith ("lp-003", "v2")).code, PresetCloud::DataResult::ok);
    EXPECT_EQ (StandIn::get().count (path) - before, 2);

    // A chain preset is answered and kept resolved; an unknown effect gives nothing to keep.
    const auto chain = download (*cloud, presetWith ("chain-1", "c1"));
    EXPECT_EQ (chain.code, PresetCloud::DataResult::ok);
    EXPECT_TRUE (juce::JSON::parse (chain.data).hasProperty ("voices"));
    EXPECT_EQ (juce::JSON::parse (chain.data)["name"].toString(), "Chain Hard");
    const auto cachedChain = Lumora::readDataCache (PresetCloud::dataCacheFile ("chain-1").loadFileAsString());
    ASSERT_TRUE (cachedChain.has_value());
    // The cache holds the resolved preset and not the chain as it was sent, so a later start can
    // use the copy without resolving the effects again.
    EXPECT_EQ (cachedChain->data, chain.data);
    EXPECT_EQ (cachedChain->contentVersion, "c1");
    // Here the download itself worked but its content cannot be used, which has a code of its own.
    // No file is left behind, so the next call is free to ask again.
    EXPECT_EQ (download (*cloud, presetWith ("chain-missing", "m1")).code, PresetCloud::DataResult::unusable);
    EXPECT_FALSE (PresetCloud::dataCacheFile ("chain-missing").exists());

    // A byte-order mark and blanks before the preset are not part of it.
    StandIn::get().script (downloadPath ("lp-006"), { answerBytes (200, "\xef\xbb\xbf\r\n  " + first.data.toStdString()) });
    const auto marked = download (*cloud, presetWith ("lp-006", "v1"));
    EXPECT_EQ (marked.code, PresetCloud::DataResult::ok);
    // The data must equal the plain download byte for byte, so the mark and the blanks are cut off
    // before the text is handed out and not merely tolerated by the reader.
    EXPECT_EQ (marked.data, first.data);
    EXPECT_TRUE (Lumora::checkPreset (marked.data).isOk());
    EXPECT_TRUE (PresetCloud::dataCacheFile ("lp-006").exists());
}

TEST_F (PresetCloudTest, DownloadFailuresGiveTheirCodesAndKeepTheCopyOnDisk)
{
    make();
    const auto good = download (*cloud, presetWith ("lp-004", "v1"));
    ASSERT_EQ (good.code, PresetCloud::DataResult::ok);
    const auto file = PresetCloud::dataCacheFile ("lp-004");
    // The copy of version "v1" is the one that every case below may fall back on. Its bytes are
    // kept to show that no failed download touches it.
    const auto kept = bytesOf (file);
    const auto path = downloadPath ("lp-004");
    const auto body = juce::String (good.data);

    struct Case
    {
        const char* name;
        const char* id;
        juce::var answer;
        int code;
        const char* message;
        bool dataIsCopy;
    };
    // A broken transfer and a 200 without a preset fall back on the copy, with code 0 although the
    // copy is of the older version. An error answer such as 404 or 503 gives its own code and
    // message and no data, even though the same copy is there.
    const Case cases[] = {
        { "cut half-way, copy on disk", "lp-004", object ({ { "body", body }, { "cut", body.length() / 2 } }), 0, "", true },
        { "cut, no copy", "lp-005", object ({ { "body", body }, { "cut", 10 } }), 1, "", false },
        // A 200 that is no preset failed as a download: the copy on disk answers, else nothing.
        { "portal page, copy on disk", "lp-004", object ({ { "status", 200 }, { "body", "<html>portal</html>" } }), 0, "", true },
        { "portal page, no copy", "lp-005", object ({ { "status", 200 }, { "body", "<html>portal</html>" } }), 1, "", false },
        { "truncated JSON", "lp-004", object ({ { "status", 200 }, { "body", body.substring (0, 200) } }), 0, "", true },
        { "empty body", "lp-004", answerBytes (200, ""), 0, "", true },
        { "null", "lp-004", answerBytes (200, "null"), 0, "", true },
        { "an array", "lp-004", answerBytes (200, "[{\"name\": \"x\"}]"), 0, "", true },
        { "not found", "lp-004", answerJson (404, object ({ { "errors", juce::Array<juce::var> { object ({ { "message", "Preset not found." } }) } } })), 3,
          "Preset not found.", false },
        { "server error", "lp-004", answerJson (503, object ({ { "error", object ({ { "message", "Try later." } }) } })), 6, "Try later.", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        StandIn::get().script (downloadPath (c.id), { c.answer });
        // The version "v2" does not match the "v1" on disk, so a request is made and meets the
        // scripted answer. With "v1" the copy would answer and the script would stay unused.
        const auto r = download (*cloud, presetWith (c.id, "v2"));
        EXPECT_EQ (r.code, c.code);
        EXPECT_EQ (r.message, c.message);
        if (c.dataIsCopy)
        {
            EXPECT_EQ (r.data, good.data);
        }
        EXPECT_EQ (bytesOf (file), kept);
    }
    // The failures for "lp-005" must leave no file, because it never had a good download and a cut
    // body must not be taken for one later.
    EXPECT_FALSE (PresetCloud::dataCacheFile ("lp-005").exists());

    // 401: sign-in needed and a session check.
    const int checks = StandIn::get().count ("/user/profile");
    StandIn::get().script (path, { answerJson (401, object ({ { "errors", juce::Array<juce::var> { object ({ { "message", "Sign in." } }) } } })) });
    const auto unauthorised = download (*cloud, presetWith ("lp-004", "v3"));
    EXPECT_EQ (unauthorised.code, PresetCloud::DataResult::signInNeeded);
    EXPECT_EQ (unauthorised.message, "Sign in.");
    EXPECT_TRUE (StandIn::get().waitForCount ("/user/profile", checks + 1, 5000));

    // Signed out: no request, except that the same version on disk still answers.
    cloud.reset();
    signOut();
    make();
    const int requests = StandIn::get().count (path);
    // Version "v9" is not on disk and would need a request, so it asks for a sign-in. Version "v1"
    // still matches the copy, which no failure has replaced, and is answered without one.
    EXPECT_EQ (download (*cloud, presetWith ("lp-004", "v9")).code, PresetCloud::DataResult::signInNeeded);
    EXPECT_EQ (download (*cloud, presetWith ("lp-004", "v1")).code, PresetCloud::DataResult::ok);
    EXPECT_EQ (StandIn::get().count (path), requests);
}

TEST_F (PresetCloudTest, CacheFilesOfOddIdsStayInsideAndNeverMix)
{
    make();
    const auto folder = PresetCloud::cacheFolder().getChildFile ("presets");
    const juce::String longId = juce::String::repeatedString ("L", 200);
    for (const auto& id : { juce::String ("../x"), juce::String ("a/b"), juce::String (".."), juce::String ("."), longId,
                            juce::String::repeatedString ("q", 300), juce::String ("..\\..\\y") })
    {
        SCOPED_TRACE (id.toStdString());
        const auto file = PresetCloud::dataCacheFile (id);
        // Comparing the parent folder shows that ids such as "../x" and "a/b" do not turn into
        // path steps: each gives a file directly in the presets folder.
        EXPECT_EQ (file.getParentDirectory(), folder);
        EXPECT_LE (file.getFileName().length(), 133);
    }

    // Real downloads of the odd ids reach the right preset.
    for (const auto& id : { juce::String ("../x"), juce::String ("a/b"), juce::String (".."), longId })
    {
        SCOPED_TRACE (id.toStdString());
        const int before = StandIn::get().count (downloadPath (id));
        EXPECT_EQ (download (*cloud, presetWith (id, "v1")).code, PresetCloud::DataResult::ok);
        EXPECT_EQ (StandIn::get().count (downloadPath (id)) - before, 1);
        // The file name alone does not tell ids apart, so the file carries the full id. It is this
        // stored id that must match before a copy is used.
        EXPECT_EQ (Lumora::readDataCache (PresetCloud::dataCacheFile (id).loadFileAsString())->id, id);
    }

    // "ab" shares "a/b"'s file name: neither is answered with the other's copy, offline or not.
    ASSERT_EQ (PresetCloud::dataCacheFile ("ab"), PresetCloud::dataCacheFile ("a/b"));
    // The shared file holds the copy of "a/b" at this point. The stored id differs from "ab", so
    // the request is made, and its 404 is reported instead of the wrong preset.
    EXPECT_EQ (download (*cloud, presetWith ("ab", "v1")).code, PresetCloud::DataResult::notFound);
    StandIn::get().script (downloadPath ("ab"), { object ({ { "body", "{}" }, { "cut", 1 } }) });
    EXPECT_EQ (download (*cloud, presetWith ("ab", "v0")).code, PresetCloud::DataResult::offline);
}

// ---- covers -----------------------------------------------------------------------------------------

juce::Image waitForArtwork (PresetCloud& cloud, const juce::String& address, int timeoutMs = 10000)
{
    juce::Image image;
    Broadcasts done;
    // The listener is added before the cover is asked for, so the message cannot be missed. It
    // does not say which cover has changed, so this helper suits one load at a time. A failed load
    // and a timeout both end in a null image.
    cloud.artworkChanged.addChangeListener (&done);
    cloud.getArtwork (address);
    pumpUntil ([&] { return done.count > 0; }, timeoutMs);
    cloud.artworkChanged.removeChangeListener (&done);
    return cloud.getArtwork (address);
}

TEST_F (PresetCloudTest, CoversShareOneLoadPerKeyAndAreStoredAs68PixelPngs)
{
    make();
    auto& standIn = StandIn::get();
    const auto base = standIn.url() + "/covers/stripes-200x100.png";
    const int before = standIn.count ("/covers/stripes-200x100.png");
    Broadcasts done;
    cloud->artworkChanged.addChangeListener (&done);
    for (int i = 0; i < 5; ++i)
    {
        // The five addresses differ after the question mark only, and the key leaves that part
        // out. Ten calls therefore share one load, and each returns an invalid image at once
        // instead of waiting for it.
        EXPECT_FALSE (cloud->getArtwork (base + "?v=" + juce::String (i)).isValid());
        EXPECT_FALSE (cloud->getArtwork (base).isValid());
    }
    ASSERT_TRUE (pumpUntil ([&] { return done.count > 0; }, 10000));
    cloud->artworkChanged.removeChangeListener (&done);
    // A second load or a second message would come a little later than the first, so the test
    // waits 200 ms before it counts both.
    pumpUntil ([] { return false; }, 200);
    EXPECT_EQ (standIn.count ("/covers/stripes-200x100.png") - before, 1);
    EXPECT_EQ (done.count, 1);

    // Covering the square: only the middle, green band is left of the 200 × 100 picture.
    const auto cover = cloud->getArtwork (base + "?other");
    ASSERT_TRUE (cover.isValid());
    EXPECT_EQ (cover.getWidth(), 68);
    EXPECT_EQ (cover.getHeight(), 68);
    // The height of 100 scales by 0.68 to 68, which makes the width 136. The middle 68 columns
    // remain, which are the source columns 50 to 150. The points lie at the edges, where a picture
    // squeezed into the square instead would show its outer bands.
    for (const auto& [x, y] : { std::pair { 0, 0 }, std::pair { 67, 34 }, std::pair { 34, 67 }, std::pair { 2, 65 } })
    {
        const auto c = cover.getPixelAt (x, y);
        EXPECT_GT (c.getGreen(), 200) << x << "," << y;
        EXPECT_LT (c.getRed(), 20) << x << "," << y;
        EXPECT_LT (c.getBlue(), 20) << x << "," << y;
    }
    const auto file = PresetCloud::artworkCacheFile (Lumora::artworkKey (base));
    EXPECT_EQ (file.getParentDirectory(), PresetCloud::cacheFolder().getChildFile ("art"));
    juce::FileInputStream in (file);
    const auto onDisk = juce::PNGImageFormat().decodeImage (in);
    EXPECT_EQ (onDisk.getWidth(), 68);
    EXPECT_EQ (onDisk.getHeight(), 68);

    // JPEG and GIF covers, and a file on disk of another size is fetched again.
    for (const auto* name : { "cover.jpg", "cover.gif", "c9-640x480.png" })
    {
        SCOPED_TRACE (name);
        const auto image = waitForArtwork (*cloud, standIn.url() + "/covers/" + name);
        EXPECT_EQ (image.getWidth(), 68);
        EXPECT_EQ (image.getHeight(), 68);
    }
    const auto address = standIn.url() + "/covers/c11-200x200.png";
    const auto stale = PresetCloud::artworkCacheFile (Lumora::artworkKey (address));
    stale.getParentDirectory().createDirectory();
    {
        // The stream has its own scope, so the file is written out and closed before the service
        // reads it. The image is 100 × 100 and therefore a valid picture of the wrong size.
        juce::FileOutputStream out (stale);
        juce::PNGImageFormat().writeImageToStream (juce::Image (juce::Image::RGB, 100, 100, true), out);
    }
    const int staleBefore = standIn.count ("/covers/c11-200x200.png");
    EXPECT_EQ (waitForArtwork (*cloud, address).getWidth(), 68);
    EXPECT_EQ (standIn.count ("/covers/c11-200x200.png") - staleBefore, 1);
    juce::FileInputStream again (stale);
    // The fetched cover has also replaced the old file. If it had not, the next start would find
    // the wrong size and ask once more.
    EXPECT_EQ (juce::PNGImageFormat().decodeImage (again).getWidth(), 68);
}

TEST_F (PresetCloudTest, FailedCoverStaysNullUntilTheServiceIsRebuilt)
{
    make();
    auto& standIn = StandIn::get();
    const auto address = standIn.url() + "/covers/c5-100x100.png";
    standIn.script ("/covers/c5-100x100.png", { answerJson (404, object ({ { "error", "no" } })) });
    const int before = standIn.count ("/covers/c5-100x100.png");
    EXPECT_FALSE (waitForArtwork (*cloud, address).isValid());
    // The route works again, but this service does not ask.
    pumpUntil ([] { return false; }, 200);
    EXPECT_FALSE (cloud->getArtwork (address).isValid());
    pumpUntil ([] { return false; }, 200);
    EXPECT_EQ (standIn.count ("/covers/c5-100x100.png") - before, 1);

    // The failure is remembered by the service object and not on disk, so a new service asks
    // again, which makes it two requests in all.
    make();
    EXPECT_TRUE (waitForArtwork (*cloud, address).isValid());
    EXPECT_EQ (standIn.count ("/covers/c5-100x100.png") - before, 2);
}

juce::MemoryBlock coverCorpusFile (const char* name)
{
    return bytesOf (juce::File (juce::String (LUMORA_SOURCE_DIR) + "/tests/services/fuzz/corpus/cover/" + name));
}

// The cover route answers exactly these bytes.
void serveCover (const juce::String& route, const juce::MemoryBlock& bytes)
{
    StandIn::get().script (route, { answerBytes (200, std::string (static_cast<const char*> (bytes.getData()), bytes.getSize())) }, true);
}

TEST_F (PresetCloudTest, DamagedCoversGiveNoImageAndADamagedCacheFileIsFetchedAgain)
{
    auto& standIn = StandIn::get();
    // Through lumora-svc, a process of its own: the framework's loaders ended it with SIGSEGV or
    // SIGFPE on each of these.
    for (const auto* name : { "made_png_idat_flip_5", "made_png_idat_flip_5_crc_fixed", "made_png_missing_plte",
                              "made_png_bad_filter_byte", "made_png_bad_zlib_header", "made_png_ihdr_depth_3", "made_jpeg_cut_190",
                              "made_jpeg_progressive_cut_201", "made_jpeg_dht_overfull" })
    {
        SCOPED_TRACE (name);
        const auto route = "/covers/damaged/" + juce::String (name) + ".png";
        serveCover (route, coverCorpusFile (name));
        const auto out = freshFolder ("damaged-art").getChildFile ("out.png");
        const auto art = runSvc ({ "art", standIn.url() + route, out.getFullPathName() });
        // Exit code 1 together with the text "no image" shows that the process reached its own end
        // and reported the refusal. A process killed by a signal would not have written that line.
        EXPECT_EQ (art.exitCode, 1) << art.output;
        EXPECT_NE (art.output.find ("no image"), std::string::npos) << art.output;
        EXPECT_FALSE (out.exists());
    }

    // A damaged file in the cover cache is dropped and the cover fetched again; when the fetch
    // fails too, the file is gone all the same.
    make();
    const auto address = standIn.url() + "/covers/c12-100x100.png";
    const auto cached = PresetCloud::artworkCacheFile (Lumora::artworkKey (address));
    // SetUp deleted the whole cache, so the folder for covers has to be made before the damaged
    // file can be put there.
    ASSERT_TRUE (cached.getParentDirectory().createDirectory());
    const auto damaged = coverCorpusFile ("made_png_idat_flip_5");
    ASSERT_TRUE (cached.replaceWithData (damaged.getData(), damaged.getSize()));
    const int before = standIn.count ("/covers/c12-100x100.png");
    EXPECT_EQ (waitForArtwork (*cloud, address).getWidth(), 68);
    EXPECT_EQ (standIn.count ("/covers/c12-100x100.png") - before, 1);
    const auto rewritten = bytesOf (cached);
    // A width of 68 from the checked decoder shows that the damaged bytes on disk have been
    // replaced by a good cover, and not just that the image in memory is good.
    EXPECT_EQ (PresetCloud::decodeChecked (rewritten.getData(), rewritten.getSize()).getWidth(), 68);

    make();
    const auto offline = standIn.url() + "/covers/c13-100x100.png";
    standIn.script ("/covers/c13-100x100.png", { answerJson (404, object ({ { "error", "no" } })) });
    const auto offlineCache = PresetCloud::artworkCacheFile (Lumora::artworkKey (offline));
    ASSERT_TRUE (offlineCache.replaceWithData (damaged.getData(), damaged.getSize()));
    EXPECT_FALSE (waitForArtwork (*cloud, offline).isValid());
    EXPECT_FALSE (offlineCache.exists());
}

TEST_F (PresetCloudTest, ImagesDeclaringHugeSizesAreRefusedBeforeDecoding)
{
    make();
    auto& standIn = StandIn::get();
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    // This is the peak of the whole process since its start, and it does not fall when memory is
    // freed. A decoder that allocated the declared size and released it at once would therefore
    // still show in the difference, which may be 100 MiB at most.
    const auto peakBefore = usage.ru_maxrss; // KiB
    for (const auto* name : { "bomb.png", "wide.png" })
    {
        SCOPED_TRACE (name);
        EXPECT_FALSE (waitForArtwork (*cloud, standIn.url() + "/covers/" + name).isValid());
    }
    getrusage (RUSAGE_SELF, &usage);
    EXPECT_LT (usage.ru_maxrss - peakBefore, 100 * 1024);
}

TEST_F (PresetCloudTest, JpegCoversCostNoMoreThanABoundedNumberOfScans)
{
    make();
    auto& standIn = StandIn::get();
    const auto address = [&] (int side, int scans) {
        return standIn.url() + "/covers/progressive-" + juce::String (side) + "-" + juce::String (scans) + ".jpg";
    };
    // The cover once its load finished; the test fails when it does not finish in time.
    const auto loaded = [&] (const juce::String& where, int timeoutMs) {
        // The message comes for refused covers as well, so the wait ends early for them too. A
        // valid result cannot serve as the sign, because a refused cover never has one.
        Broadcasts done;
        cloud->artworkChanged.addChangeListener (&done);
        cloud->getArtwork (where);
        EXPECT_TRUE (pumpUntil ([&] { return done.count > 0; }, timeoutMs));
        cloud->artworkChanged.removeChangeListener (&done);
        return cloud->getArtwork (where);
    };
    // Each scan, even one without data, is a pass of the decoder over every block of the image.
    struct Case
    {
        int side, scans;
        bool decodes;
    };
    // The bound is on width × height × scans. Both 1024 × 1024 × 256 and 4096 × 4096 × 16 give
    // 268,435,456 and are decoded, and one scan more is refused in either case. The small image
    // with 10 scans comes to just 400,000.
    const Case cases[] = {
        { 200, 10, true },      // what progressive encoders write
        { 1024, 256, true },    // at the bound
        { 1024, 257, false },
        { 4096, 16, true },
        { 4096, 17, false },
        { 4096, 10000, false }, // 100 KB that kept a worker busy for 16 s
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (address (c.side, c.scans));
        // The file is also fetched directly, so its side and number of scans can be read from the
        // header. This makes sure that a refusal comes from the values the case names and not from
        // a file that was served wrongly.
        const auto bytes = Lumora::CloudClient().get (address (c.side, c.scans)).body;
        const auto header = Lumora::readImageHeader (bytes.getData(), bytes.getSize());
        ASSERT_TRUE (header.has_value());
        EXPECT_EQ (header->width, c.side);
        EXPECT_EQ (header->scans, c.scans);
        const auto cover = loaded (address (c.side, c.scans), 10000);
        EXPECT_EQ (cover.isValid(), c.decodes);
        if (c.decodes)
        {
            EXPECT_EQ (cover.getWidth(), 68);
        }
    }

    // Just under the size cap, about 190,000 scans, from the disk cache: refused there, and again
    // when it comes over the network, long before the minute it would take.
    const auto bomb = address (4096, 190000);
    const auto bytes = Lumora::CloudClient().get (bomb).body;
    // The file has to stay below the limit for covers, or it would be refused for its size and the
    // number of scans would not be tested at all.
    ASSERT_GT (bytes.getSize(), 1800000u);
    ASSERT_LT (static_cast<int64_t> (bytes.getSize()), PresetCloud::maxArtworkBytes);
    const auto file = PresetCloud::artworkCacheFile (Lumora::artworkKey (bomb));
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
    EXPECT_FALSE (loaded (bomb, 20000).isValid());
    // Nothing is left running for the shutdown to wait on.
    const auto start = nowMs();
    cloud.reset();
    EXPECT_LT (nowMs() - start, 1000.0);
}

TEST (CloudPresetFormat, CoverNamesFollowTheKeysHash)
{
    // h = h × 101 + code point, modulo 2^64, in lower-case hexadecimal without leading zeros.
    auto expected = [] (const juce::String& key) {
        // The 64-bit unsigned type gives the modulo by itself, since its overflow wraps. For the
        // key "x" the sum is 0 × 101 + 120, which is 0x78, so the name is "78.png".
        uint64_t h = 0;
        // The pointer moves by code points and not by bytes, so an "é" adds 0xe9 once instead of
        // its two UTF-8 bytes one after the other.
        for (auto p = key.getCharPointer(); ! p.isEmpty();)
            h = h * 101u + static_cast<uint64_t> (p.getAndAdvance());
        // The longest result is 16 hexadecimal digits, ".png" and the closing zero, 21 bytes in
        // all, so the buffer cannot cut a name short.
        char text[32];
        std::snprintf (text, sizeof text, "%llx.png", static_cast<unsigned long long> (h));
        return juce::String (text);
    };
    for (const auto& address : { juce::String ("https://cdn.example/a.png?x=1"), juce::String ("https://cdn.example/a.png"),
                                 juce::String (juce::CharPointer_UTF8 ("https://cdn.example/\xc3\xa9t\xc3\xa9.png")),
                                 juce::String ("x"), juce::String::repeatedString ("long/", 40) })
    {
        const auto key = Lumora::artworkKey (address);
        EXPECT_FALSE (key.containsChar ('?'));
        EXPECT_EQ (Lumora::artworkFileName (key), expected (key)) << address;
    }
    EXPECT_EQ (Lumora::artworkKey ("https://a/b?1"), Lumora::artworkKey ("https://a/b?2"));
}

TEST (CloudPresetFormat, ImageHeadersGiveTheSizeTheDecoderWouldAllocate)
{
    auto png = [] (uint32_t w, uint32_t h) {
        juce::MemoryOutputStream out;
        // The array holds the eight bytes of the signature, the chunk length 13 and the name IHDR.
        // Width and height follow as big-endian numbers, so the block ends after 24 bytes: enough
        // for the size, but not a complete PNG.
        const uint8_t sig[] = { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R' };
        out.write (sig, sizeof sig);
        out.writeIntBigEndian (static_cast<int> (w));
        out.writeIntBigEndian (static_cast<int> (h));
        return out.getMemoryBlock();
    };
    auto file = [] (const char* name) {
        juce::MemoryBlock m;
        juce::File (juce::String (LUMORA_SOURCE_DIR) + "/tests/services/standin/" + name).loadFileAsData (m);
        return m;
    };
    // A GIF whose first frame is larger than its screen.
    const uint8_t gif[] = { 'G', 'I', 'F', '8', '9', 'a', 10, 0, 10, 0, 0, 0, 0, '!', 0xf9, 4, 0, 0, 0, 0, 0,
                            ',', 0, 0, 0, 0, 0x40, 0x1f, 5, 0, 0 };
    struct Case
    {
        const char* name;
        juce::MemoryBlock bytes;
        int width, height; // 0: no header
    };
    // "png past int" declares a width of 4,294,967,295, which is held at the largest int. "png
    // cut" ends after 20 bytes, between width and height. In "gif frame" the screen is 10 × 10 and
    // the frame 8,000 (0x1f40) × 5, so the larger of each gives 8,000 × 10.
    const Case cases[] = {
        { "png", png (30000, 30000), 30000, 30000 },
        { "png past int", png (0xffffffffu, 1), std::numeric_limits<int>::max(), 1 },
        { "png cut", juce::MemoryBlock (png (5, 5).getData(), 20), 0, 0 },
        { "jpeg", file ("cover.jpg"), 96, 64 },
        { "jpeg cut", juce::MemoryBlock (file ("cover.jpg").getData(), 30), 0, 0 },
        { "gif", file ("cover.gif"), 96, 64 },
        { "gif frame", juce::MemoryBlock (gif, sizeof gif), 8000, 10 },
        { "text", juce::MemoryBlock ("<html>", 6), 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto h = Lumora::readImageHeader (c.bytes.getData(), c.bytes.getSize());
        EXPECT_EQ (h.has_value(), c.width > 0);
        if (h.has_value())
        {
            EXPECT_EQ (h->width, c.width);
            EXPECT_EQ (h->height, c.height);
        }
    }
}
TEST (CloudPresetFormat, CoversDecodeAsAnIndependentReaderSeesThem)
{
    // The committed covers (an interlaced GIF frame of 8-bit codes, a baseline JPEG), GIFs that PIL
    // writes (2-bit codes, a transparent colour, a full 256-colour table and frames larger than
    // one code table), a PNG with partial transparency, and from the cover corpus a palette PNG
    // with transparency, 16-bit grey with alpha, 2-bit grey, a progressive and a grey JPEG. PIL
    // reads each one back as the reference.
    const auto dir = freshFolder ("covers");
    const auto standIn = juce::File (juce::String (LUMORA_SOURCE_DIR) + "/tests/services/standin");
    const auto corpus = juce::File (juce::String (LUMORA_SOURCE_DIR) + "/tests/services/fuzz/corpus/cover");
    const auto cover = standIn.getChildFile ("cover.gif");
    for (const auto& f : { cover, standIn.getChildFile ("cover.jpg"), corpus.getChildFile ("made_png_palette_trns"),
                           corpus.getChildFile ("made_png_grey_alpha_16"), corpus.getChildFile ("made_png_grey_2_bit"),
                           corpus.getChildFile ("made_jpeg_progressive"), corpus.getChildFile ("made_jpeg_grey") })
        ASSERT_TRUE (f.copyFileTo (dir.getChildFile (f.getFileName())));
    // The script first writes three pictures into the folder and then prints every file there as
    // one line: name, width, height and the RGBA bytes in hexadecimal. The file names must have no
    // blanks, because the line is split at them.
    const auto script = R"py(
import sys, os
from PIL import Image
d = sys.argv[1]
two = Image.new("P", (37, 23)); two.putpalette([255, 0, 0, 0, 0, 255] + [0] * 762)
two.putdata([(x * y) % 2 for y in range(23) for x in range(37)])
two.save(os.path.join(d, "two.gif"), interlace=True)
full = Image.new("P", (211, 97)); full.putpalette([(i * 7) % 256 for i in range(768)])
full.putdata([(x * 13 + y * 7 + (x * y) % 11) % 256 for y in range(97) for x in range(211)])
full.save(os.path.join(d, "full.gif"), transparency=5, interlace=False)
alpha = Image.frombytes("RGBA", (29, 17), bytes((i * 37) % 256 for i in range(29 * 17 * 4)))
alpha.save(os.path.join(d, "alpha.png"))
for name in sorted(os.listdir(d)):
    im = Image.open(os.path.join(d, name)).convert("RGBA")
    print(name, im.size[0], im.size[1], im.tobytes().hex())
)py";
    const auto reference = runProcess ({ "/usr/bin/python3", "-c", script, dir.getFullPathName() });
    ASSERT_EQ (reference.exitCode, 0) << reference.output.substr (0, 2000);
    juce::StringArray lines;
    lines.addLines (juce::String (reference.output).trim());
    // Seven files were copied and three are made by the script. The exact number guards against a
    // picture that is missing and would otherwise go untested.
    ASSERT_EQ (lines.size(), 10);
    for (const auto& line : lines)
    {
        const auto parts = juce::StringArray::fromTokens (line, " ", "");
        ASSERT_EQ (parts.size(), 4);
        SCOPED_TRACE (parts[0].toStdString());
        juce::MemoryBlock bytes;
        ASSERT_TRUE (dir.getChildFile (parts[0]).loadFileAsData (bytes));
        const auto image = PresetCloud::decodeChecked (bytes.getData(), bytes.getSize());
        ASSERT_EQ (image.getWidth(), parts[1].getIntValue());
        ASSERT_EQ (image.getHeight(), parts[2].getIntValue());
        juce::MemoryBlock rgba;
        rgba.loadFromHexString (parts[3]);
        // Wrong pixels are counted and checked once per picture, since a check for each would
        // print thousands of lines for one broken decoder.
        int wrong = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
            {
                // The reference has four bytes per pixel, row by row from the top. In a picture 37
                // wide, the pixel at x = 2, y = 1 starts at byte 4 × (37 + 2) = 156.
                const auto* p = static_cast<const uint8_t*> (rgba.getData()) + 4 * (y * image.getWidth() + x);
                const auto c = image.getPixelAt (x, y);
                // The image keeps its pixels premultiplied: a colour under partial alpha comes
                // back to within the step its alpha leaves.
                const int step = p[3] == 0 || p[3] == 255 ? 0 : 255 / p[3] + 1;
                // The allowed difference grows as alpha falls: 255 / 128 + 1 = 2 for alpha 128 and
                // 255 / 51 + 1 = 6 for alpha 51. Opaque pixels must match exactly.
                const auto near = [step] (int a, int b) { return std::abs (a - b) <= step; };
                // Under alpha 0 the colour cannot be seen and a premultiplied pixel does not keep
                // it, so only the alpha is compared. In other pixels the alpha must match exactly
                // and the colours within the step.
                const bool same = p[3] == 0 ? c.getAlpha() == 0
                                            : c.getAlpha() == p[3] && near (c.getRed(), p[0]) && near (c.getGreen(), p[1])
                                                  && near (c.getBlue(), p[2]);
                wrong += same ? 0 : 1;
            }
        EXPECT_EQ (wrong, 0);
    }

    // Broken frames decode as far as their codes go, or not at all; nothing is read beyond them.
    juce::MemoryBlock whole;
    ASSERT_TRUE (cover.loadFileAsData (whole));
    for (size_t cut = 0; cut < whole.getSize(); cut += 7)
    {
        // Each part is copied into a buffer of exactly its own length, so a read past the cut
        // would leave the allocation instead of finding the rest of the file. The first pass has a
        // length of zero.
        std::vector<uint8_t> part (static_cast<const uint8_t*> (whole.getData()), static_cast<const uint8_t*> (whole.getData()) + cut);
        const auto frame = Lumora::decodeGif (part.data(), part.size());
        if (frame.has_value())
        {
            // A frame that is given at all has its full 96 × 64 = 6,144 pixels, even when the
            // codes ended early, so callers can index it by the declared size.
            EXPECT_EQ (frame->argb.size(), 96u * 64u);
        }
    }
}

// ---- lumora-svc -------------------------------------------------------------------------------------

TEST_F (PresetCloudTest, SvcListsLikesDownloadsAndDrawsCovers)
{
    auto& standIn = StandIn::get();
    const auto list = runSvc ({ "list", "new" });
    EXPECT_EQ (list.exitCode, 0) << list.output;
    EXPECT_NE (list.output.find ("status=loaded presets=99"), std::string::npos) << list.output;
    EXPECT_EQ (list.output.find ("engine-17"), std::string::npos);

    // A refused like: the count comes back.
    standIn.set ("like_status", 500);
    // The output has to show three states in turn: the count of 137 before, 138 as soon as the
    // like is set, and 137 again after the refusal. The exit code 1 reports that the like did not
    // hold.
    const auto like = runSvc ({ "like", "lp-101", "on" });
    EXPECT_EQ (like.exitCode, 1) << like.output;
    EXPECT_NE (like.output.find ("before liked=0 likes=137"), std::string::npos) << like.output;
    EXPECT_NE (like.output.find ("now liked=1 likes=138"), std::string::npos) << like.output;
    EXPECT_NE (like.output.find ("after liked=0 likes=137"), std::string::npos) << like.output;

    // Two downloads, one request.
    const int before = standIn.count (downloadPath ("lp-100"));
    for (int i = 0; i < 2; ++i)
    {
        const auto r = runSvc ({ "download", "lp-100" });
        EXPECT_EQ (r.exitCode, 0) << r.output;
        EXPECT_NE (r.output.find ("code=0 bytes="), std::string::npos) << r.output;
    }
    // The second process answers from the file that the first one left, which shows that the data
    // cache works across processes and not just within one service.
    EXPECT_EQ (standIn.count (downloadPath ("lp-100")) - before, 1);

    const auto out = freshFolder ("art").getChildFile ("out.png");
    const auto art = runSvc ({ "art", standIn.url() + "/covers/c9-640x480.png?v=2", out.getFullPathName() });
    EXPECT_EQ (art.exitCode, 0) << art.output;
    juce::FileInputStream in (out);
    const auto image = juce::PNGImageFormat().decodeImage (in);
    EXPECT_EQ (image.getWidth(), 68);
    EXPECT_EQ (image.getHeight(), 68);
}
} // namespace

namespace
{
TEST (CloudPresetFormat, TextsBeyondTheBasicPlaneSurviveAnswersAndCaches)
{
    // An answer that escapes a character beyond U+FFFF as a surrogate pair, and one lone surrogate.
    const auto answer = juce::JSON::parse (R"({"data": [{"id": "e1", "name": "Mic \ud83c\udfa4 Lead", "username": "x\udc00y"}]})");
    // The pair d83c and dfa4 stands for 0x10000 + 0x3c × 0x400 + 0x3a4 = 0x1f3a4. The lone dc00
    // has no partner and stands for no character, so it is replaced by U+FFFD, which unlike a lone
    // surrogate can be written as valid UTF-8.
    const auto presets = Lumora::parseCloudList (answer, false);
    ASSERT_EQ (presets.size(), 1);
    const juce::String mic = juce::String::charToString (0x1f3a4);
    EXPECT_EQ (presets[0].name, "Mic " + mic + " Lead");
    EXPECT_EQ (presets[0].username, "x" + juce::String::charToString (0xfffd) + "y");

    // The caches are written as files and read back through the strict UTF-8 reader.
    const auto listText = Lumora::listCacheText ("u", presets).toStdString();
    // The text goes through its UTF-8 bytes here. Two surrogates written separately would not be
    // valid UTF-8, so the joined form is what lets the cache be read back.
    const auto list = Lumora::readListCache (Lumora::textFromUtf8 (listText.data(), listText.size()));
    ASSERT_TRUE (list.has_value());
    ASSERT_EQ (list->presets.size(), 1);
    EXPECT_EQ (list->presets[0].name, presets[0].name);

    const auto data = "{\"name\": \"" + mic + "\"}";
    // The same character is used in the id as well as in the data, because a stored id that came
    // back changed would no longer match its preset and the copy would be useless.
    const auto dataText = Lumora::dataCacheText (mic, "v", data).toStdString();
    const auto copy = Lumora::readDataCache (Lumora::textFromUtf8 (dataText.data(), dataText.size()));
    ASSERT_TRUE (copy.has_value());
    EXPECT_EQ (copy->id, mic);
    EXPECT_EQ (copy->data, data);
}
} // namespace
