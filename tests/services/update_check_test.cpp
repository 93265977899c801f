// The update check against the stand-in's update document: the validation table over real
// answers, what a failure keeps, quick repeated requests, what listeners see, and stopping.
#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include "UpdateCheck.h"
#include "service_support.h"

using namespace lumora_services_test;
using Lumora::UpdateCheck;

namespace
{
// Both arguments are pasted in as raw JSON, so a caller brings its own quotes: doc ("7") gives a
// number, doc ("\"7\"") gives a string, and a url of 5 gives an address that isn't text.
juce::String doc (const juce::String& buildNum, const juce::String& url = "\"https://tesmar.example/get\"")
{
    return "{\"buildNum\": " + buildNum + ", \"version\": \"1.1.0\", \"updateNotes\": \"Faster.\", \"updateUrl\": " + url + "}";
}

// A valid document of build 7 padded with spaces to exactly n bytes.
juce::String docOfSize (int n)
{
    // The closing brace is taken off, the gap is filled with spaces and the brace is put back:
    // (length - 1) + (n - length) + 1 = n. Blanks there are legal JSON, so only the size differs
    // from a good document. The text is plain ASCII, so characters equal bytes; n must be at least
    // the length of doc ("7").
    auto d = doc ("7");
    return d.dropLastCharacters (1) + juce::String::repeatedString (" ", n - d.length()) + "}";
}

// Registers itself for its whole lifetime, so it must be declared after the check it watches and
// destroyed before it. It stores the state at the time of the callback, not of the change: JUCE
// merges change messages that are still pending, so two quick changes may show up as one entry.
struct StateRecorder : juce::ChangeListener
{
    explicit StateRecorder (UpdateCheck& c) : check (c) { check.addChangeListener (this); }
    ~StateRecorder() override { check.removeChangeListener (this); }
    void changeListenerCallback (juce::ChangeBroadcaster*) override { states.add (check.getState()); }
    UpdateCheck& check;
    juce::Array<int> states;
};

int runCheck (UpdateCheck& check)
{
    // The wait below relies on the state being checking as soon as checkNow returns; an older
    // final state would end it at once. After 10 s without an answer the result is checking
    // itself, which no caller expects, so a hang shows up as a failed comparison.
    check.checkNow();
    pumpUntil ([&] { return check.getState() != UpdateCheck::checking; }, 10000);
    return check.getState();
}
} // namespace

TEST (UpdateCheck, DocumentTable)
{
    EXPECT_EQ (UpdateCheck::documentAddress(), StandIn::get().url() + "/lumora_update_doc.json");
    EXPECT_TRUE (UpdateCheck::website().startsWith ("https://"));

    struct Case
    {
        const char* name;
        juce::var answer; // a scripted answer
        int state;
        // 0 means that no update may be stored at all. It can't clash with a real build, as a
        // document with build 0 is itself refused.
        int buildNum;
    };
    // The step from upToDate to updateAvailable lies between builds 6 and 7. The number limits are
    // tested on both sides: 1 passes and 0 fails, 2147483647 passes and one more fails. The size
    // limit is tested the same way with 4,096 and 4,097 bytes.
    const Case cases[] = {
        { "build 7", answerBody (200, doc ("7")), UpdateCheck::updateAvailable, 7 },
        { "build 6", answerBody (200, doc ("6")), UpdateCheck::upToDate, 6 },
        { "build 1", answerBody (200, doc ("1")), UpdateCheck::upToDate, 1 },
        { "largest build", answerBody (200, doc ("2147483647")), UpdateCheck::updateAvailable, 2147483647 },
        { "7.0", answerBody (200, doc ("7.0")), UpdateCheck::failed, 0 },
        { "\"7\"", answerBody (200, doc ("\"7\"")), UpdateCheck::failed, 0 },
        { "true", answerBody (200, doc ("true")), UpdateCheck::failed, 0 },
        { "0", answerBody (200, doc ("0")), UpdateCheck::failed, 0 },
        { "-1", answerBody (200, doc ("-1")), UpdateCheck::failed, 0 },
        { "2147483648", answerBody (200, doc ("2147483648")), UpdateCheck::failed, 0 },
        { "4,096 bytes", answerBody (200, docOfSize (4096)), UpdateCheck::updateAvailable, 7 },
        { "4,097 bytes", answerBody (200, docOfSize (4097)), UpdateCheck::failed, 0 },
        { "100 KB", answerBody (200, docOfSize (100000)), UpdateCheck::failed, 0 },
        { "http://", answerBody (200, doc ("7", "\"http://tesmar.example/get\"")), UpdateCheck::failed, 0 },
        { "HTTPS://host", answerBody (200, doc ("7", "\"HTTPS://TESMAR.example/get\"")), UpdateCheck::updateAvailable, 7 },
        { "https:// without host", answerBody (200, doc ("7", "\"https://\"")), UpdateCheck::failed, 0 },
        { "address with a password", answerBody (200, doc ("7", "\"https://user:pw@tesmar.example/get\"")), UpdateCheck::failed, 0 },
        { "address with a user", answerBody (200, doc ("7", "\"https://tesmar.example@other.example/get\"")), UpdateCheck::failed, 0 },
        { "version with blanks", answerBody (200, doc ("7").replace ("\"1.1.0\"", "\" 1.1.0\\n\"")), UpdateCheck::updateAvailable, 7 },
        { "version with a line break", answerBody (200, doc ("7").replace ("\"1.1.0\"", "\"1.1\\n.0\"")), UpdateCheck::failed, 0 },
        { "address not text", answerBody (200, doc ("7", "5")), UpdateCheck::failed, 0 },
        { "notes missing", answerBody (200, "{\"buildNum\": 7, \"version\": \"1\", \"updateUrl\": \"https://x.example\"}"), UpdateCheck::failed, 0 },
        { "array", answerBody (200, "[" + doc ("7") + "]"), UpdateCheck::failed, 0 },
        { "not JSON", answerBody (200, "buildNum=7"), UpdateCheck::failed, 0 },
        { "empty", answerBody (200, ""), UpdateCheck::failed, 0 },
        { "500", answerBody (500, doc ("7")), UpdateCheck::failed, 0 },
        { "no connection", object ({ { "status", 200 }, { "body", doc ("7") }, { "cut", 10 } }), UpdateCheck::failed, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        UpdateCheck check; // a fresh one: nothing kept from the case before
        // The answer has to be in place before the check starts, since runCheck fetches straight
        // away.
        StandIn::get().script ("/lumora_update_doc.json", { c.answer });
        EXPECT_EQ (runCheck (check), c.state);
        const auto update = check.getUpdate();
        // An upToDate answer is stored as well: build 6 must leave an update with buildNum 6,
        // while a refused document leaves none.
        EXPECT_EQ (update.has_value(), c.buildNum != 0);
        if (update.has_value())
        {
            EXPECT_EQ (update->buildNum, c.buildNum);
            // This also holds for the case that sends " 1.1.0\n": blanks around the version are
            // trimmed, whereas a line break inside it makes the document fail.
            EXPECT_EQ (update->version, "1.1.0");
            EXPECT_EQ (update->notes, "Faster.");
        }
    }
}

TEST (UpdateCheck, ReadsNoMoreThanOneByteBeyondADocument)
{
    // 100 KB at 20 KB/s: read to the end it would take 5 s; the check stops after 4,097 bytes.
    UpdateCheck check;
    // 1,000 bytes every 0.05 s: the 4,097th byte comes with the fifth piece, after about 0.25 s,
    // well under the 2 s limit below.
    StandIn::get().script ("/lumora_update_doc.json",
                           { object ({ { "status", 200 }, { "body", docOfSize (100000) }, { "trickle", juce::Array<juce::var> { 1000, 0.05 } } }) });
    const auto start = nowMs();
    EXPECT_EQ (runCheck (check), UpdateCheck::failed);
    EXPECT_LT (nowMs() - start, 2000);
}

TEST (UpdateCheck, AFailureKeepsTheLastGoodUpdate)
{
    UpdateCheck check;
    // The answers are used in this order, one for each runCheck below, so adding or removing a
    // check shifts the rest.
    StandIn::get().script ("/lumora_update_doc.json", { answerBody (200, doc ("7")), answerBody (500, "{}"), answerBody (200, doc ("6")) });
    EXPECT_EQ (runCheck (check), UpdateCheck::updateAvailable);
    EXPECT_EQ (runCheck (check), UpdateCheck::failed);
    // An assertion that ends the test, because the lines below dereference the optional.
    ASSERT_TRUE (check.getUpdate().has_value());
    EXPECT_EQ (check.getUpdate()->buildNum, 7);
    EXPECT_EQ (check.getUpdate()->url, "https://tesmar.example/get");
    // A good answer replaces the kept update even when its build is lower, here 6 after 7.
    EXPECT_EQ (runCheck (check), UpdateCheck::upToDate);
    EXPECT_EQ (check.getUpdate()->buildNum, 6);

    // The window's flags.
    EXPECT_FALSE (check.isAnnounced());
    check.setAnnounced (true);
    EXPECT_TRUE (check.isAnnounced());
    // The exchange returns the previous value, so just the first caller gets false and may start
    // the automatic check.
    EXPECT_FALSE (check.exchangeAutoCheckStarted (true));
    EXPECT_TRUE (check.exchangeAutoCheckStarted (true));
}

TEST (UpdateCheck, ListenersSeeCheckingThenOneFinalStateForQuickRequests)
{
    auto& s = StandIn::get();
    // The delay keeps the state at checking while both requests are made and the first assertions
    // run.
    s.script ("/lumora_update_doc.json", { object ({ { "status", 200 }, { "body", doc ("7") }, { "delay", 0.5 } }) }, true);
    UpdateCheck check;
    StateRecorder recorder (check);
    // The server object is shared between tests, so fetches are counted from here rather than from
    // zero.
    const auto before = s.count ("/lumora_update_doc.json");
    const auto start = nowMs();
    check.checkNow(); // returns at once while the document is held
    check.checkNow();
    EXPECT_LT (nowMs() - start, 50);
    EXPECT_EQ (check.getState(), UpdateCheck::checking);
    // Delivers the first change while the document is still held. Without it that change could
    // merge with the final one, and the recorder would never see checking.
    pumpMessages();
    ASSERT_TRUE (pumpUntil ([&] { return check.getState() != UpdateCheck::checking; }, 5000));
    juce::Thread::sleep (1200); // a second fetch, if one was made, ends too
    pumpMessages();
    const auto fetches = s.count ("/lumora_update_doc.json") - before;
    // The second request may share the running fetch or cause one more; listeners must see the
    // same sequence either way.
    EXPECT_GE (fetches, 1);
    EXPECT_LE (fetches, 2);
    EXPECT_EQ (check.getState(), UpdateCheck::updateAvailable);
    ASSERT_FALSE (recorder.states.isEmpty());
    EXPECT_EQ (recorder.states.getFirst(), UpdateCheck::checking);
    EXPECT_EQ (recorder.states.getLast(), UpdateCheck::updateAvailable);
    for (const auto st : recorder.states)
        EXPECT_TRUE (st == UpdateCheck::checking || st == UpdateCheck::updateAvailable) << st;
}

TEST (UpdateCheck, DestructionDuringAHeldFetchReturnsWithinASecond)
{
    auto& s = StandIn::get();
    s.script ("/lumora_update_doc.json", { object ({ { "never", true } }) });
    const auto before = s.count ("/lumora_update_doc.json");
    auto check = std::make_unique<UpdateCheck>();
    check->checkNow();
    // Waits until the request has arrived, so that the destructor meets a fetch in progress and
    // not one that has yet to start.
    ASSERT_TRUE (s.waitForCount ("/lumora_update_doc.json", before + 1, 5000));
    const auto start = nowMs();
    // Runs the destructor on this thread, so the time measured is how long it blocks on an answer
    // that never comes.
    check.reset();
    EXPECT_LT (nowMs() - start, 1000);
}
