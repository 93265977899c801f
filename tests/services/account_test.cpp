// The account service against the stand-in: browser sign-in through the real receiver (curl plays
// the browser), failures, token renewal, the session check with its back-off and 401 handling,
// attempts ended while completing, the store shared with other lumora-svc processes, and the
// operations the window calls, which never wait.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "AccountService.h"
#include "Analytics.h"
#include "CloudEnvironment.h"
#include "ServiceClock.h"
#include "TokenStore.h"
#include "service_support.h"

using namespace lumora_services_test;
using Lumora::AccountService;
using Lumora::StoredSession;
namespace TokenStore = Lumora::TokenStore;
namespace ServiceClock = Lumora::ServiceClock;

namespace
{
// Every test starts signed out, on the real clock, with the stand-in's defaults.
struct AccountTest : ::testing::Test
{
    void SetUp() override
    {
        StandIn::get().reset();
        ServiceClock::resetForTesting();
        TokenStore::save ({});
        account = std::make_unique<AccountService>();
    }
    void TearDown() override
    {
        account.reset();
        ServiceClock::resetForTesting();
        StandIn::get().reset();
    }

    AccountService::Snapshot state() const { return account->snapshot(); }

    // The browser: curl follows the sign-in page's redirect to the receiver.
    void openInBrowser (const juce::String& address) const
    {
        const auto r = runProcess ({ "curl", "-s", "-L", "-o", "/dev/null", address });
        ASSERT_EQ (r.exitCode, 0) << r.output;
    }

    // Signs in through the browser with the stand-in's current sign-in mode; true when it ended
    // signed in.
    bool signIn()
    {
        const auto address = account->startSignIn();
        if (address.isEmpty())
            return false;
        openInBrowser (address);
        return waitForPhaseEnd() && state().status == 1;
    }

    bool waitForPhaseEnd (int timeoutMs = 10000) const
    {
        return pumpUntil (
            [&] {
                const auto s = state();
                return s.signInPhase == AccountService::failed || (s.signInPhase == AccountService::idle && s.status == 1);
            },
            timeoutMs);
    }

    // One session check, waited for.
    bool check (int timeoutMs = 15000) const
    {
        const auto before = state().checksDone;
        account->requestSessionCheck();
        return pumpUntil ([&] { return state().checksDone > before; }, timeoutMs);
    }

    std::unique_ptr<AccountService> account;
};

// What the window's calls may take. The requests they must not wait for are held until released,
// so any wait on them shows far beyond this; the calls themselves write the store (with a sync to
// disk) and start threads, which on a busy machine under a sanitizer take tens of milliseconds.
constexpr double promptMs = 1000.0;

// The properties of the analytics events of a name that went out, once everything queued was
// sent (and at least `atLeast` of them came, or 5 s passed).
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

juce::String lastReason()
{
    const auto events = sentEvents ("sign_in_failed");
    return events.isEmpty() ? juce::String() : events.getLast()["reason"].toString();
}

// An unsigned token of the stand-in's form with the given payload.
juce::String jwt (const juce::String& payload)
{
    auto b64url = [] (const juce::String& text) {
        return juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8())
            .replaceCharacter ('+', '-')
            .replaceCharacter ('/', '_')
            .trimCharactersAtEnd ("=");
    };
    return b64url ("{\"alg\":\"none\"}") + "." + b64url (payload) + ".";
}
} // namespace

TEST_F (AccountTest, BrowserSignInWithACloudTokenOrARefreshToken)
{
    // The stand-in's log outlives a test: earlier sign-ins in this process are not counted.
    const auto earlier = sentEvents ("sign_in_complete").size();
    ASSERT_TRUE (signIn());
    auto s = state();
    EXPECT_EQ (s.userName, "Ada Lovelace");
    EXPECT_EQ (s.userId, "u-42");
    EXPECT_TRUE (s.hasTesmarToken);
    EXPECT_FALSE (s.hasRefreshToken);
    EXPECT_EQ (s.signInUrl, "");
    auto stored = TokenStore::load();
    EXPECT_EQ (stored.userName, "Ada Lovelace");
    EXPECT_NEAR (static_cast<double> (stored.signedInAt), static_cast<double> (juce::Time::currentTimeMillis()), 10000.0);
    EXPECT_GT (s.nextSessionCheck - ServiceClock::now(), AccountService::dayMs - 60000);

    StandIn::get().set ("signin_mode", "refresh");
    StandIn::get().set ("username", "Grace");
    ASSERT_TRUE (signIn());
    s = state();
    EXPECT_TRUE (s.hasRefreshToken);
    EXPECT_EQ (s.userName, "Grace");
    // The exchange sent the form in its order, with the key.
    const auto exchange = StandIn::get().requests ("/securetoken/v1/token").getLast();
    EXPECT_TRUE (exchange["body"].toString().startsWith ("grant_type=refresh_token&refresh_token="));
    EXPECT_EQ (exchange["query"].toString(), "key=" + Lumora::CloudEnvironment::get().apiKey);

    const auto methods = sentEvents ("sign_in_complete", earlier + 2);
    ASSERT_EQ (methods.size(), earlier + 2);
    EXPECT_EQ (methods[earlier]["method"].toString(), "vevavoraz");
    EXPECT_EQ (methods[earlier + 1]["method"].toString(), "firebase");
}

TEST_F (AccountTest, ASignInOverASessionEndsItsPhaseOnlyWithTheNewSession)
{
    ASSERT_TRUE (signIn());
    StandIn::get().set ("username", "Grace");
    const auto address = account->startSignIn();
    ASSERT_TRUE (address.isNotEmpty());
    // With the store held by another writer the completion cannot store its session; meanwhile
    // no view may see the attempt ended while the old session is still shown.
    TokenStore::withStoreLock ([&] {
        openInBrowser (address);
        const bool ended = pumpUntil (
            [&] {
                const auto p = state().signInPhase;
                return p != AccountService::waiting && p != AccountService::completing;
            },
            3000);
        const auto s = state();
        EXPECT_FALSE (ended) << s.signInPhase << " " << s.userName;
        EXPECT_EQ (s.signInPhase, AccountService::completing);
        EXPECT_EQ (s.userName, "Ada Lovelace");
    });
    ASSERT_TRUE (pumpUntil ([&] { return state().signInPhase == AccountService::idle; }, 10000));
    const auto s = state();
    EXPECT_EQ (s.userName, "Grace");
    EXPECT_EQ (s.status, 1);
    EXPECT_EQ (TokenStore::load().userName, "Grace");
}

TEST_F (AccountTest, FailedSignInsSayWhyInTextReasonAndPhase)
{
    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        std::function<void (AccountTest&, const juce::String& address)> act;
        const char* text;
        const char* reason;
    };
    auto browse = [] (AccountTest& t, const juce::String& address) { t.openInBrowser (address); };
    // The browser's call back to the receiver, with the sign-in's state and `rest` of the query.
    auto callbackWith = [] (juce::String rest) {
        return [rest] (AccountTest&, const juce::String& address) {
            const auto port = address.fromFirstOccurrenceOf ("127.0.0.1%3A", false, false).getIntValue();
            const auto state = address.fromFirstOccurrenceOf ("&state=", false, false);
            rawExchange (port, ("GET /callback?state=" + state + rest + " HTTP/1.1\r\n\r\n").toStdString());
        };
    };
    const Case cases[] = {
        { "access denied", [] { StandIn::get().set ("signin_mode", "access_denied"); }, browse,
          "Sign-in was cancelled in the browser.", "cancelled" },
        { "another error",
          [] {},
          callbackWith ("&error=server_error"),
          "Sign-in didn't finish in the browser. Try again.", "browser_error" },
        { "no token", [] { StandIn::get().set ("signin_mode", "none"); }, browse,
          "Sign-in didn't finish in the browser. Try again.", "browser_error" },
        { "timed out", [] {},
          [] (AccountTest& t, const juce::String&) {
              ServiceClock::advanceForTesting (AccountService::signInWaitMs + 1000);
              t.account->notify();
          },
          "Sign-in timed out. Try again.", "timeout" },
        { "no connection",
          [] { StandIn::get().script ("/user/profile", { object ({ { "status", 200 }, { "body", "{\"user_id\": 1}" }, { "cut", 3 } }) }); },
          browse, "Couldn't reach Tesmar. Check your connection and try again.", "network" },
        { "account not finished", [] { StandIn::get().set ("profile_status", 403); }, browse,
          "Finish creating your Tesmar account in the browser, then sign in again.", "needs_signup" },
        { "refresh token refused",
          [] {
              StandIn::get().set ("signin_mode", "refresh");
              StandIn::get().set ("securetoken_error", "INVALID_REFRESH_TOKEN : the token is gone");
          },
          browse, "Tesmar didn't accept that sign-in. Try again.", "rejected" },
        { "profile without a user id", [] { StandIn::get().script ("/user/profile", { answerJson (200, object ({ { "username", "x" } })) }); },
          browse, "Tesmar didn't accept that sign-in. Try again.", "rejected" },
        // A store the next start would read as no session is not written.
        { "a profile too large to keep",
          [] {
              StandIn::get().script ("/user/profile", { answerJson (200, object ({ { "user_id", "u-42" },
                                                                                    { "username", juce::String::repeatedString ("x", 1500000) } })) });
          },
          browse, "Your Tesmar profile is too large for Lumora to keep on this computer.", "profile_too_large" },
        // A token with a line break could never be sent in a header: the answer that brought it
        // failed, not the connection.
        { "browser's token with a line break",
          [] {},
          callbackWith ("&tesmar_token=t%0D%0AX-Extra:%201"),
          "Sign-in didn't finish in the browser. Try again.", "browser_error" },
        { "cloud's token with a line break",
          [] {
              StandIn::get().set ("signin_mode", "refresh");
              StandIn::get().script ("/user/signin", { answerJson (200, object ({ { "token", "t\r\nX-Extra: 1" }, { "user_id", "u-42" } })) });
          },
          browse, "Tesmar didn't accept that sign-in. Try again.", "rejected" },
        { "cloud's token with another control character",
          [] {
              StandIn::get().set ("signin_mode", "refresh");
              StandIn::get().script ("/user/signin", { answerJson (200, object ({ { "token", juce::String ("t\x7f") }, { "user_id", "u-42" } })) });
          },
          browse, "Tesmar didn't accept that sign-in. Try again.", "rejected" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        StandIn::get().reset();
        ServiceClock::resetForTesting();
        c.arrange();
        const auto address = account->startSignIn();
        ASSERT_TRUE (address.isNotEmpty());
        const auto port = address.fromFirstOccurrenceOf ("127.0.0.1%3A", false, false).getIntValue();
        c.act (*this, address);
        ASSERT_TRUE (waitForPhaseEnd());
        const auto s = state();
        EXPECT_EQ (s.signInPhase, AccountService::failed);
        EXPECT_EQ (s.message, c.text);
        EXPECT_EQ (s.signInUrl, "");
        EXPECT_EQ (s.status, 0);
        EXPECT_EQ (lastReason(), c.reason);
        // The attempt's receiver is gone. Tests running beside this one may have been given the freed
        // port since, so only a page of the receiver's own kind (HTML) counts as an answer.
        const auto reply = rawExchange (port, "GET /favicon.ico HTTP/1.1\r\n\r\n", 500);
        EXPECT_TRUE (reply.empty() || reply.find ("text/html") == std::string::npos) << reply;
    }
    EXPECT_EQ (TokenStore::load(), StoredSession {});
}

TEST_F (AccountTest, CloudTokensAreRenewedWithinSixDaysOfTheirExpiry)
{
    const auto now = juce::Time::currentTimeMillis() / 1000;
    EXPECT_EQ (AccountService::tokenExpiryMs (jwt ("{\"exp\": " + juce::String (now) + "}")), now * 1000);
    EXPECT_EQ (AccountService::tokenExpiryMs (jwt ("{\"exp\": 1.5}")), 1500);
    for (const auto& unreadable : { jwt ("{\"sub\": 1}"), jwt ("{\"exp\": \"1\"}"), jwt ("[1]"), jwt ("{\"exp\": 1e300}"),
                                    juce::String ("abc"), juce::String ("a.b"), juce::String ("a.%%%.c"), juce::String ("..") })
        EXPECT_EQ (AccountService::tokenExpiryMs (unreadable), 0) << unreadable;

    struct Case
    {
        juce::var days;
        bool renewed;
    };
    for (const auto& c : { Case { 7, false }, Case { 5, true }, Case { "none", true } })
    {
        SCOPED_TRACE (c.days.toString());
        StandIn::get().set ("token_exp_days", c.days);
        const auto before = StandIn::get().count ("/user/refresh_token");
        TokenStore::save ({});
        account = std::make_unique<AccountService>();
        ASSERT_TRUE (signIn());
        EXPECT_EQ (StandIn::get().count ("/user/refresh_token"), before + (c.renewed ? 1 : 0));
        if (c.renewed)
        {
            // The renewed token is the one kept.
            const auto issued = StandIn::get().control (object ({ { "op", "issued" } }))["tokens"];
            EXPECT_EQ (TokenStore::load().tesmarToken, issued[issued.size() - 1].toString());
        }
    }
}

TEST_F (AccountTest, ARenewedTokenWithALineBreakIsRefusedAndTheOldOneKept)
{
    // Renewal is due at once; its answer is malformed. Kept, such a token would fail every later
    // request before it left the machine, and the session would stay offline for good.
    StandIn::get().set ("token_exp_days", 5);
    StandIn::get().script ("/user/refresh_token", { answerJson (200, object ({ { "token", "t\r\nX-Extra: 1" } })) }, true);
    ASSERT_TRUE (signIn());
    const auto stored = TokenStore::load().tesmarToken;
    EXPECT_FALSE (stored.containsAnyOf ("\r\n"));
    const auto issued = StandIn::get().control (object ({ { "op", "issued" } }))["tokens"];
    EXPECT_EQ (stored, issued[issued.size() - 1].toString());
    ASSERT_TRUE (check());
    EXPECT_FALSE (state().offline);
    EXPECT_EQ (state().sessionRetries, 0);
}

TEST_F (AccountTest, FailingChecksBackOffAndAGoodOneResetsTheDay)
{
    ASSERT_TRUE (signIn());
    StandIn::get().script ("/user/profile", { answerJson (500, object ({})) }, true);
    const int expected[] = { 30, 60, 120, 240, 480, 960, 1920, 3600, 3600 };
    for (const int seconds : expected)
    {
        ASSERT_TRUE (check());
        const auto s = state();
        EXPECT_NEAR (static_cast<double> (s.nextSessionCheck - ServiceClock::now()) / 1000.0, seconds, 3.0);
        EXPECT_FALSE (s.offline); // answered, only not well
        EXPECT_EQ (s.status, 1);
    }
    EXPECT_EQ (state().sessionRetries, 8);

    // No connection: offline, still signed in, and the back-off goes on.
    StandIn::get().script ("/user/profile", { object ({ { "status", 200 }, { "body", "{}" }, { "cut", 1 } }) }, true);
    ASSERT_TRUE (check());
    EXPECT_TRUE (state().offline);
    EXPECT_EQ (state().status, 1);

    // The due time itself starts a check, without any request.
    StandIn::get().reset();
    const auto before = state().checksDone;
    ServiceClock::advanceForTesting (3601 * 1000);
    ASSERT_TRUE (pumpUntil ([&] { return state().checksDone > before; }, 5000));
    const auto s = state();
    EXPECT_FALSE (s.offline);
    EXPECT_EQ (s.sessionRetries, 0);
    EXPECT_NEAR (static_cast<double> (s.nextSessionCheck - ServiceClock::now()), static_cast<double> (AccountService::dayMs), 3000.0);
}

TEST_F (AccountTest, ProfileRefusedInACheck)
{
    // With a refresh token: renewed through the identity service, still signed in.
    StandIn::get().set ("signin_mode", "refresh");
    ASSERT_TRUE (signIn());
    const auto oldToken = TokenStore::load().tesmarToken;
    StandIn::get().script ("/user/profile", { answerJson (401, object ({})) });
    ASSERT_TRUE (check());
    EXPECT_EQ (state().status, 1);
    EXPECT_NE (TokenStore::load().tesmarToken, oldToken);
    EXPECT_EQ (state().message, "");

    // The exchange refused too: the session ends without a message.
    StandIn::get().script ("/user/profile", { answerJson (401, object ({})) });
    StandIn::get().set ("securetoken_error", "TOKEN_EXPIRED");
    ASSERT_TRUE (check());
    EXPECT_EQ (state().status, 0);
    EXPECT_EQ (state().message, "");
    EXPECT_EQ (state().signInPhase, AccountService::idle);
    EXPECT_EQ (TokenStore::load(), StoredSession {});

    // A cloud token alone: the session ends with the week's message.
    StandIn::get().reset();
    ASSERT_TRUE (signIn());
    StandIn::get().script ("/user/profile", { answerJson (401, object ({})) });
    ASSERT_TRUE (check());
    EXPECT_EQ (state().status, 0);
    EXPECT_EQ (state().signInPhase, AccountService::failed);
    EXPECT_EQ (state().message, "Your sign-in ran out after a week unused. Sign in again.");
}

TEST_F (AccountTest, AnAttemptEndedWhileCompletingCommitsNothingAndSendsNothing)
{
    for (const bool signOut : { false, true })
    {
        SCOPED_TRACE (signOut ? "signed out" : "cancelled");
        StandIn::get().script ("/user/profile", { object ({ { "never", true } }) });
        const auto completes = sentEvents ("sign_in_complete").size();
        const auto address = account->startSignIn();
        const auto before = StandIn::get().count ("/user/profile");
        openInBrowser (address);
        ASSERT_TRUE (pumpUntil ([&] { return state().signInPhase == AccountService::completing; }, 5000));
        ASSERT_TRUE (StandIn::get().waitForCount ("/user/profile", before + 1, 5000));
        const auto start = nowMs();
        if (signOut)
        {
            account->cancelSignIn();
            account->endSession ({});
        }
        else
        {
            account->cancelSignIn();
        }
        EXPECT_LT (nowMs() - start, promptMs);
        StandIn::get().release();
        juce::Thread::sleep (600);
        pumpMessages();
        EXPECT_EQ (state().status, 0);
        EXPECT_EQ (state().signInPhase, AccountService::idle);
        EXPECT_EQ (TokenStore::load(), StoredSession {});
        EXPECT_EQ (sentEvents ("sign_in_complete").size(), completes);
    }

    // A session that ends (with a message) while completing ends the attempt too.
    StandIn::get().script ("/user/profile", { object ({ { "delay", 1 } }) });
    openInBrowser (account->startSignIn());
    ASSERT_TRUE (pumpUntil ([&] { return state().signInPhase == AccountService::completing; }, 5000));
    account->endSession ("Signed out elsewhere.");
    juce::Thread::sleep (1500);
    EXPECT_EQ (state().status, 0);
    EXPECT_EQ (state().message, "Signed out elsewhere.");
    EXPECT_EQ (TokenStore::load(), StoredSession {});
}

TEST_F (AccountTest, EndSessionWhileWaitingKeepsTheAttemptAndStaleCommitsStoreNothing)
{
    const auto address = account->startSignIn();
    ASSERT_EQ (state().signInPhase, AccountService::waiting);
    account->endSession ("Your sign-in ran out after a week unused. Sign in again.");
    auto s = state();
    EXPECT_EQ (s.signInPhase, AccountService::waiting);
    EXPECT_EQ (s.signInUrl, address);
    EXPECT_EQ (s.message, "");
    // ... and the browser can still finish it.
    openInBrowser (address);
    ASSERT_TRUE (waitForPhaseEnd());
    EXPECT_EQ (state().status, 1);

    // Idle (or failed): the message shows.
    account->endSession ("Gone.");
    EXPECT_EQ (state().signInPhase, AccountService::failed);
    EXPECT_EQ (state().message, "Gone.");
    EXPECT_EQ (state().status, 0);

    const auto version = state().sessionVersion;
    EXPECT_FALSE (account->commit ({ "", "stale", "u", "n", 1 }, version - 1));
    EXPECT_EQ (TokenStore::load(), StoredSession {});
    EXPECT_EQ (state().status, 0);
    EXPECT_TRUE (account->commit ({ "", "current", "u", "n", 1 }, version));
    EXPECT_EQ (TokenStore::load().tesmarToken, "current");
    EXPECT_EQ (state().status, 1);
}

TEST_F (AccountTest, NothingTheWindowCallsWaitsOnTheNetwork)
{
    ASSERT_TRUE (signIn());
    for (const char* route : { "/user/profile", "/user/refresh_token", "/securetoken/v1/token", "/user/signin" })
        StandIn::get().script (route, { object ({ { "never", true } }) }, true);
    const auto before = StandIn::get().count ("/user/profile");
    account->requestSessionCheck();
    ASSERT_TRUE (StandIn::get().waitForCount ("/user/profile", before + 1, 5000)); // the thread is held

    for (int round = 0; round < 3; ++round)
    {
        auto start = nowMs();
        EXPECT_TRUE (account->startSignIn().isNotEmpty());
        EXPECT_LT (nowMs() - start, promptMs);
        start = nowMs();
        account->cancelSignIn();
        EXPECT_LT (nowMs() - start, promptMs);
    }
    auto start = nowMs();
    account->endSession ({});
    EXPECT_LT (nowMs() - start, promptMs);
    EXPECT_EQ (state().status, 0);

    // The last holder goes while its thread is inside a request.
    ASSERT_TRUE (TokenStore::save ({ "", jwt ("{\"exp\": 4000000000}"), "u", "n", 1 }));
    account = std::make_unique<AccountService>();
    const auto held = StandIn::get().count ("/user/profile");
    account->requestSessionCheck();
    ASSERT_TRUE (StandIn::get().waitForCount ("/user/profile", held + 1, 5000));
    start = nowMs();
    account.reset();
    EXPECT_LT (nowMs() - start, 1000);
}

TEST_F (AccountTest, AStoreThatCannotBeReadKeepsTheSession)
{
    ASSERT_TRUE (signIn());
    const auto store = TokenStore::overrideFile();
    ASSERT_TRUE (store.existsAsFile());
    const auto text = store.loadFileAsString();
    ASSERT_TRUE (store.deleteFile());
    ASSERT_TRUE (store.createDirectory()); // unreadable, even for root
    const auto version = state().sessionVersion;
    ServiceClock::advanceForTesting (4000); // past the next resync
    juce::Thread::sleep (600);
    pumpMessages();
    EXPECT_EQ (state().status, 1);
    EXPECT_EQ (state().sessionVersion, version);
    store.deleteRecursively();

    // A store that is gone is an answer: signed out.
    ServiceClock::advanceForTesting (4000);
    ASSERT_TRUE (pumpUntil ([&] { return state().status == 0; }, 3000));
    store.replaceWithText (text);
    ServiceClock::advanceForTesting (4000);
    ASSERT_TRUE (pumpUntil ([&] { return state().status == 1; }, 3000));
}

TEST_F (AccountTest, ASignInTheStoreCannotTakeFailsAndSaysSo)
{
    // A folder where the store's file should be: nothing can be written there, even by root.
    const auto store = TokenStore::overrideFile();
    ASSERT_TRUE (store.deleteFile());
    ASSERT_TRUE (store.createDirectory());
    EXPECT_FALSE (signIn());
    const auto s = state();
    EXPECT_EQ (s.status, 0);
    EXPECT_EQ (s.signInPhase, AccountService::failed);
    EXPECT_EQ (s.message, "Lumora couldn't save your sign-in on this computer. Try again.");
    EXPECT_EQ (lastReason(), "store_failed");
    store.deleteRecursively();
}

TEST_F (AccountTest, ASignOutOnAFullDiskStaysSignedOutHereAndAtTheNextStart)
{
    // Emptying the stored session in place needs no free space.
    ASSERT_TRUE (signIn());
    {
        const FullDisk full;
        EXPECT_TRUE (account->endSession ({}));
        EXPECT_EQ (TokenStore::load(), StoredSession {});
    }
    EXPECT_FALSE (state().signOutUnsaved);
    ServiceClock::advanceForTesting (4000); // past the next resync
    juce::Thread::sleep (600);
    pumpMessages();
    EXPECT_EQ (state().status, 0);

    // The same in another process: lumora-svc's sign-out holds, and the next one starts signed
    // out. Its output goes through a pipe, which the limit does not touch.
    ASSERT_TRUE (signIn());
    account.reset();
    const auto out = runProcess ({ "sh", "-c", "trap '' XFSZ; { (ulimit -f 0; exec \"$0\" signout 2>&1); echo \"exit=$?\"; } | cat",
                                   LUMORA_SVC_PATH });
    EXPECT_NE (out.output.find ("exit=0"), std::string::npos) << out.output;
    const auto next = runSvc ({ "session" }).output;
    EXPECT_NE (next.find ("status=0"), std::string::npos) << next;
}

TEST_F (AccountTest, ASignOutNothingCanStoreEndsTheSessionHereAndSaysSo)
{
    ASSERT_TRUE (signIn());
    // A folder where the store's file should be: it can be neither written nor emptied, even by
    // root.
    const auto store = TokenStore::overrideFile();
    ASSERT_TRUE (store.deleteFile());
    ASSERT_TRUE (store.createDirectory());
    EXPECT_FALSE (account->endSession ({}));
    EXPECT_EQ (state().status, 0);
    EXPECT_TRUE (state().signOutUnsaved);
    for (int i = 0; i < 2; ++i)
    {
        ServiceClock::advanceForTesting (4000);
        juce::Thread::sleep (600);
        pumpMessages();
        EXPECT_EQ (state().status, 0);
    }
    const auto out = runSvc ({ "signout" });
    EXPECT_EQ (out.exitCode, 1) << out.output;
    EXPECT_NE (out.output.find ("sign-out not stored"), std::string::npos) << out.output;

    // Once the store is an answer again, the sign-out is settled.
    ASSERT_TRUE (store.deleteRecursively());
    ServiceClock::advanceForTesting (4000);
    ASSERT_TRUE (pumpUntil ([&] { return ! state().signOutUnsaved; }, 3000));
    EXPECT_EQ (state().status, 0);
    EXPECT_EQ (TokenStore::load(), StoredSession {});
}

// Another process may write the store between this service's load and its thread's start: the
// first pass reads the store again at once, not one resync interval later.
TEST_F (AccountTest, TheFirstPassReadsTheStoreAtOnce)
{
    account.reset();
    const auto store = TokenStore::overrideFile();
    ASSERT_TRUE (store.existsAsFile());
    const int watch = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE (watch, 0);
    ASSERT_GE (::inotify_add_watch (watch, store.getFullPathName().toRawUTF8(), IN_OPEN), 0);
    int opens = 0;
    auto countOpens = [&] {
        alignas (inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read (watch, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n;)
            {
                const auto* e = reinterpret_cast<const inotify_event*> (buffer + at);
                opens += (e->mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<ssize_t> (sizeof (inotify_event) + e->len);
            }
        return opens;
    };

    account = std::make_unique<AccountService>();
    // The construction's load, then the first pass's, well inside the resync interval (signed out
    // and without a window, nothing else reads the store).
    EXPECT_TRUE (pumpUntil ([&] { return countOpens() >= 2; }, static_cast<int> (AccountService::storeSyncMs) - 1000))
        << opens << " reads";
    ::close (watch);
}

TEST_F (AccountTest, TwoProcessesOnOneStore)
{
    ASSERT_TRUE (signIn());
    account.reset();

    // A sign-out in one process empties the other within 3.5 s.
    auto watcher = startProcess ({ LUMORA_SVC_PATH, "watch", "8" });
    ASSERT_TRUE (pumpUntil ([&] { return watcher.text().contains ("status=1"); }, 15000)) << watcher.text();
    const auto out = runSvc ({ "signout" });
    const auto signedOutAt = juce::Time::currentTimeMillis();
    ASSERT_EQ (out.exitCode, 0) << out.output;
    ASSERT_TRUE (pumpUntil ([&] { return watcher.text().contains ("status=0"); }, 5000)) << watcher.text();
    const auto seenAt = watcher.text().fromFirstOccurrenceOf ("status=0", false, false).fromFirstOccurrenceOf ("at=", false, false).getLargeIntValue();
    EXPECT_LT (seenAt - signedOutAt, 3500);
    ::kill (watcher.pid, SIGTERM);
    watcher.wait (3000);

    // The other process's check, busy while the sign-out happens, does not undo it: its profile
    // answer (a good one) is held until the sign-out is done.
    account = std::make_unique<AccountService>();
    ASSERT_TRUE (signIn());
    account.reset();
    StandIn::get().script ("/user/profile", { object ({ { "hold", true }, { "route", true } }) });
    const auto profiles = StandIn::get().count ("/user/profile");
    auto checker = startProcess ({ LUMORA_SVC_PATH, "check" });
    ASSERT_TRUE (StandIn::get().waitForCount ("/user/profile", profiles + 1, 15000)) << checker.text();
    ASSERT_EQ (runSvc ({ "signout" }).exitCode, 0);
    StandIn::get().release();
    EXPECT_EQ (checker.wait (15000), 0) << checker.text();
    EXPECT_TRUE (checker.text().contains ("status=0")) << checker.text();
    EXPECT_EQ (TokenStore::load(), StoredSession {});
}

TEST (AccountEndToEnd, LumoraSvcSignsInThroughCurlAndPrintsNoToken)
{
    for (const char* mode : { "tesmar", "refresh" })
    {
        SCOPED_TRACE (mode);
        StandIn::get().set ("signin_mode", mode);
        TokenStore::save ({});
        const auto out = runSvc ({ "signin", "--open-with", "curl -sL" }, {}, 30000);
        EXPECT_EQ (out.exitCode, 0) << out.output;
        EXPECT_NE (out.output.find ("status=1 user=Ada Lovelace"), std::string::npos) << out.output;
        const auto session = runSvc ({ "session" });
        EXPECT_NE (session.output.find ("status=1"), std::string::npos);
        const auto issued = StandIn::get().control (object ({ { "op", "issued" } }))["tokens"];
        ASSERT_GT (issued.size(), 0);
        for (int i = 0; i < issued.size(); ++i)
        {
            const auto token = issued[i].toString().toStdString();
            EXPECT_EQ (out.output.find (token), std::string::npos) << token;
            EXPECT_EQ (session.output.find (token), std::string::npos) << token;
        }
    }
}
