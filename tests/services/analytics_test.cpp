// Analytics against the stand-in's ingestion routes: batches, settled bursts, the event's
// properties, the profile update, switching it off, and stopping while a send is held.
#include <gtest/gtest.h>

#include "Analytics.h"
#include "DeviceSettings.h"
#include "service_support.h"

using namespace lumora_services_test;
using Lumora::Analytics;

namespace
{
// The events of the logged /mixpanel/track batches whose name is `name`, batch by batch.
juce::Array<juce::Array<juce::var>> batchesOf (const juce::String& name)
{
    // Each request that holds a match becomes one inner array, in log order, so batches.size()
    // counts requests and batches[1][0] is the first matching event of the second one.
    juce::Array<juce::Array<juce::var>> batches;
    for (const auto& request : StandIn::get().requests ("/mixpanel/track"))
    {
        juce::Array<juce::var> events;
        const auto body = juce::JSON::parse (request["body"].toString());
        // getArray gives null for a body that did not parse or is not an array, so such a request
        // is passed over.
        if (auto* all = body.getArray())
            for (const auto& e : *all)
                if (e["event"].toString() == name)
                    events.add (e);
        // A request without a match leaves no empty entry, so traffic under other event names
        // cannot shift the batch indices.
        if (! events.isEmpty())
            batches.add (events);
    }
    return batches;
}

int eventCount (const juce::String& name)
{
    // Adds up the matches of every batch, so a test can wait for a total without caring how the
    // events were split over requests.
    int n = 0;
    for (const auto& b : batchesOf (name))
        n += b.size();
    return n;
}

juce::StringArray propertyNames (const juce::var& event)
{
    juce::StringArray names;
    // The local var keeps a reference to the properties object while the raw pointer below walks
    // it. Names come out in insertion order, which the property order test relies on.
    const auto properties = event["properties"];
    if (auto* o = properties.getDynamicObject())
        for (const auto& p : o->getProperties())
            names.add (p.name.toString());
    return names;
}
} // namespace

TEST (Analytics, QueuedEventsGoOutInBatchesOf50OnePassApart)
{
    Analytics a;
    {
        // The lock is a re-entrant juce::CriticalSection, so this thread may enter it again inside
        // track while the service's thread stays out.
        const juce::ScopedLock hold (a.getLock()); // all 130 queued before a pass takes any
        for (int i = 0; i < 130; ++i)
            a.track ("batch_test", { { "i", i } });
    }
    ASSERT_TRUE (pumpUntil ([] { return eventCount ("batch_test") == 130; }, 6000));
    const auto batches = batchesOf ("batch_test");
    // Asserted before any indexing: 130 events make 50 + 50 + 30. Fewer batches would make the
    // lookups below meaningless.
    ASSERT_EQ (batches.size(), 3);
    EXPECT_EQ (batches[0].size(), 50);
    EXPECT_EQ (batches[1].size(), 50);
    EXPECT_EQ (batches[2].size(), 30);
    // Index 50 at the head of the second batch and 129 (100 + 29) at the end of the third show
    // that the queue is sent oldest first.
    EXPECT_EQ (static_cast<int> (batches[1][0]["properties"]["i"]), 50);
    EXPECT_EQ (static_cast<int> (batches[2][29]["properties"]["i"]), 129);

    // One batch per pass; the stand-in accepted every batch's shape.
    juce::Array<double> times;
    for (const auto& r : StandIn::get().requests ("/mixpanel/track"))
    {
        EXPECT_EQ (static_cast<int> (r["status"]), 200) << r["body"].toString();
        EXPECT_EQ (r["query"].toString(), "verbose=1");
        EXPECT_EQ (r["method"].toString(), "POST");
        // The shape checks above cover every logged batch, but only this test's requests may count
        // towards the timing.
        if (r["body"].toString().contains ("batch_test"))
            times.add (static_cast<double> (r["time"]));
    }
    ASSERT_EQ (times.size(), 3);
    // Only lower bounds are set, so a late pass on a slow machine does not fail the test, while
    // two batches sent in one pass would.
    EXPECT_GT (times[1] - times[0], 0.7);
    EXPECT_GT (times[2] - times[1], 0.7);
}

TEST (Analytics, AFullQueueDropsNewEventsAndDueBurstsUntilAPassMakesRoom)
{
    Analytics a;
    // Reads the live queue on every call and skips other event names, so the indices are those of
    // this test's events in queue order.
    auto queuedIndices = [&] {
        juce::Array<int> indices;
        for (const auto& e : a.queuedEvents())
            if (e["event"].toString() == "cap_test")
                indices.add (static_cast<int> (e["properties"]["i"]));
        return indices;
    };
    {
        const juce::ScopedLock hold (a.getLock()); // no pass takes any meanwhile
        // Goes 30 past the cap. The lock must be held for the whole loop, as a pass in between
        // would make room and let some of the last 30 in.
        for (int i = 0; i < Analytics::maxQueued + 30; ++i)
            a.track ("cap_test", { { "i", i } });
        const auto kept = queuedIndices();
        ASSERT_EQ (kept.size(), Analytics::maxQueued);
        EXPECT_EQ (kept.getFirst(), 0);
        EXPECT_EQ (kept.getLast(), Analytics::maxQueued - 1); // the newest 30 are the ones gone

        // recordSettled and moveDueSettled take the counter value as an argument, so the quiet
        // time can be played through here without waiting.
        const juce::uint32 t = 1000;
        a.recordSettled ("cap_settled", { { "v", 1 } }, t);
        // The result counts the bursts that were due, not the events that found room: it is 1
        // although the queue stays at maxQueued. The burst is gone from the settled list as well,
        // so it is not tried again later.
        EXPECT_EQ (a.moveDueSettled (t + Analytics::settleMs), 1);
        EXPECT_EQ (a.settledCount(), 0);
        EXPECT_EQ (a.queuedEvents().size(), Analytics::maxQueued);
    }
    // A pass sends 50; then there is room again.
    ASSERT_TRUE (pumpUntil ([&] { return a.queuedEvents().size() < Analytics::maxQueued; }, 4000));
    // Has to come after the wait above, because an event tracked while the queue is still full is
    // dropped.
    a.track ("cap_test", { { "i", 1000 } });
    EXPECT_TRUE (queuedIndices().contains (1000));
    // The total is the maxQueued events kept at first plus the one tracked after room was made.
    // The dropped 30 would push it past this number.
    ASSERT_TRUE (pumpUntil ([] { return eventCount ("cap_test") == Analytics::maxQueued + 1; }, 8000));
    EXPECT_EQ (eventCount ("cap_settled"), 0);
    for (const auto& batch : batchesOf ("cap_test"))
        for (const auto& e : batch)
        {
            // Checks which events arrived and not just how many: indices from maxQueued to
            // maxQueued + 29 were dropped and must not turn up.
            const int i = static_cast<int> (e["properties"]["i"]);
            EXPECT_TRUE (i < Analytics::maxQueued || i == 1000) << i;
        }
}

TEST (Analytics, SettledBurstSendsOnlyTheLastValueAfterTheQuietTime)
{
    Analytics a;
    juce::int64 lastCall = 0;
    for (int i = 0; i < 10; ++i)
    {
        // 50 ms is far below the quiet time, so each call finds the previous value still waiting
        // and replaces it.
        juce::Thread::sleep (50);
        // Taken just before the call, so that after the loop it holds a moment no later than the
        // last call, and the span measured below cannot come out too short because of it.
        lastCall = juce::Time::currentTimeMillis();
        a.trackSettled ("knob_test", { { "value", i } });
    }
    ASSERT_TRUE (pumpUntil ([] { return eventCount ("knob_test") >= 1; }, 5000));
    // The wait above ends at the first event. This pause gives a second one, from an earlier value
    // of the burst, time to show up.
    juce::Thread::sleep (1200); // nothing else follows
    const auto batches = batchesOf ("knob_test");
    ASSERT_EQ (batches.size(), 1);
    ASSERT_EQ (batches[0].size(), 1);
    const auto props = batches[0][0]["properties"];
    EXPECT_EQ (static_cast<int> (props["value"]), 9);
    // Built when it became due, 1.5 s or more after the last call (by the wall clock here and the
    // millisecond counter there, hence the few ms of slack).
    EXPECT_GE (static_cast<juce::int64> (props["time"]) - lastCall, 1495);
    EXPECT_EQ (a.settledCount(), 0);
}

TEST (Analytics, SettledDueTimesSurviveTheCounterWrapping)
{
    Analytics a;
    const juce::ScopedLock hold (a.getLock()); // the thread must not take the bursts meanwhile
    // Counted first, so the check below does not depend on what the new service may already have
    // queued.
    const auto before = a.queuedEvents().size();
    const juce::uint32 start = 0xFFFFFA00u; // 1,536 ms before the counter wraps
    // The second record replaces the value and moves the due time: from start + 1500 to start +
    // 1600, which is 64 after the wrap.
    a.recordSettled ("wrap_test", { { "v", 1 } }, start);
    a.recordSettled ("wrap_test", { { "v", 2 } }, start + 100);
    // Here the counter is still just below the wrap while the due time is the small number 64. A
    // plain "now >= due" would take the burst at once; the distance between the two has to be
    // compared.
    EXPECT_EQ (a.moveDueSettled (start + 1000), 0);
    // start + 1599 is 63 after the wrap, one millisecond early. The next line, at 64, is the first
    // moment the burst counts as due.
    EXPECT_EQ (a.moveDueSettled (start + 100 + 1499), 0); // past the wrap, not yet due
    EXPECT_EQ (a.moveDueSettled (start + 100 + 1500), 1);
    const auto queued = a.queuedEvents();
    ASSERT_EQ (queued.size(), before + 1);
    EXPECT_EQ (static_cast<int> (queued.getLast()["properties"]["v"]), 2);
}

TEST (Analytics, EventPropertiesLeadInTheirOrderAndCallersReplaceInPlace)
{
    Analytics a;
    const juce::ScopedLock hold (a.getLock());
    a.setHostInformation ("VST3", "Some Host");
    const auto e1 = a.event ("shape_test", { { "app_version", "2.0" }, { "extra", 1 } });
    const auto e2 = a.event ("shape_test", {});
    // The caller's app_version keeps the sixth place of the standard properties, and a name the
    // service does not set itself, such as extra, goes to the end.
    const juce::StringArray expected { "token", "time", "distinct_id", "$insert_id", "$os", "app_version",
                                       "wrapper_type", "plugin_host", "extra" };
    EXPECT_EQ (propertyNames (e1), expected);
    const auto p = e1["properties"];
    EXPECT_EQ (p["app_version"].toString(), "2.0"); // replaced at the sixth place
    EXPECT_EQ (p["$os"].toString(), "Linux");
    EXPECT_TRUE (p["token"].toString().containsOnly ("0123456789abcdef"));
    EXPECT_EQ (p["token"].toString().length(), 32);
    // A juce::var keeps 32-bit and 64-bit integers as different types; either will do, but a
    // double or a string will not.
    EXPECT_TRUE (p["time"].isInt64() || p["time"].isInt());
    EXPECT_EQ (e2["properties"]["app_version"].toString(), "1.0.0");
    const auto id1 = p["$insert_id"].toString(), id2 = e2["properties"]["$insert_id"].toString();
    EXPECT_NE (id1, id2);
    EXPECT_TRUE (isUuid4 (id1)) << id1;

    // The device id is made once, stored, and shared by every later service.
    const juce::SharedResourcePointer<Lumora::DeviceSettings> settings;
    const auto stored = settings->getString ("analytics_device_id", {});
    EXPECT_EQ (p["distinct_id"].toString(), stored);
    EXPECT_EQ (stored.length(), 36);
    // The second service is a temporary made only for this comparison. Equal ids mean that it read
    // the stored one instead of making its own.
    EXPECT_EQ (a.getDeviceId(), Analytics().getDeviceId());
}

TEST (Analytics, ProfileUpdateOnStatusChangesReachesEngage)
{
    // The log may already hold updates from other tests, so the count at the end starts from here.
    const auto earlier = StandIn::get().count ("/mixpanel/engage");
    Analytics a;
    {
        // Without the lock the service's thread could send the update before it is read below.
        const juce::ScopedLock hold (a.getLock());
        a.noteAccountStatus (0); // the first report of the process is always made
        const auto update = a.pendingProfileUpdate();
        EXPECT_EQ (update["$distinct_id"].toString(), a.getDeviceId());
        EXPECT_EQ (update["$set"]["app_version"].toString(), "1.0.0");
        EXPECT_EQ (update["$set"]["$os"].toString(), "Linux");
    }
    // The first update has to be out before the next report, or the check for a void pending
    // update could not tell a leftover from a new one.
    ASSERT_TRUE (pumpUntil ([&] { return a.isIdle(); }, 4000));
    a.noteAccountStatus (0); // unchanged: nothing new
    EXPECT_TRUE (a.pendingProfileUpdate().isVoid());
    a.noteAccountStatus (1);
    EXPECT_FALSE (a.pendingProfileUpdate().isVoid());
    ASSERT_TRUE (pumpUntil ([&] { return a.isIdle(); }, 4000));

    int updates = 0;
    const auto engaged = StandIn::get().requests ("/mixpanel/engage");
    for (int i = earlier; i < engaged.size(); ++i)
    {
        const auto& r = engaged.getReference (i);
        EXPECT_EQ (static_cast<int> (r["status"]), 200) << r["body"].toString();
        const auto body = juce::JSON::parse (r["body"].toString());
        ASSERT_EQ (body.size(), 1); // a one-element array
        if (body[0]["$distinct_id"].toString() == a.getDeviceId())
            ++updates;
    }
    // One for the first report of status 0 and one for the change to 1; the repeated 0 adds none.
    EXPECT_EQ (updates, 2);
}

TEST (Analytics, SwitchedOffItStartsNoThreadAndSendsNothing)
{
    {
        // Set before the service is constructed and restored at the end of the block, so the
        // services made further down do not see it.
        const ScopedEnv off ("LUMORA_ANALYTICS", "0");
        Analytics a;
        EXPECT_FALSE (a.isEnabled());
        EXPECT_FALSE (a.isThreadRunning());
        a.track ("off_test", {});
        a.trackSettled ("off_test", {});
        a.noteAccountStatus (1);
        EXPECT_TRUE (a.queuedEvents().isEmpty());
        EXPECT_TRUE (a.pendingProfileUpdate().isVoid());
        EXPECT_EQ (a.getDeviceId().length(), 36); // still read or made
    }
    // Of the values tried here only "0" switches the service off; an empty string and even "false"
    // leave it on.
    for (const char* on : { "1", "", "false" })
    {
        const ScopedEnv env ("LUMORA_ANALYTICS", on);
        Analytics a;
        EXPECT_TRUE (a.isEnabled()) << on;
        EXPECT_TRUE (a.isThreadRunning()) << on;
    }

    // With no holder, track makes a service for the one call; its end discards the event.
    Lumora::track ("lonely_test", {});
    // An absence can only be checked after giving a late send time to arrive.
    juce::Thread::sleep (1500);
    EXPECT_EQ (eventCount ("lonely_test"), 0);
}

TEST (Analytics, DestructionWhileASendIsHeldReturnsWithinASecond)
{
    const auto before = StandIn::get().count ("/mixpanel/track");
    StandIn::get().script ("/mixpanel/track", { object ({ { "never", true } }) });
    auto a = std::make_unique<Analytics>();
    a->track ("held_test", {});
    // Makes sure the send is really under way. Without this wait the destructor might run before
    // the request went out, and the test would pass without testing anything.
    ASSERT_TRUE (StandIn::get().waitForCount ("/mixpanel/track", before + 1, 5000));
    const auto start = nowMs();
    a.reset();
    EXPECT_LT (nowMs() - start, 1000);
}

TEST (Analytics, TheToolSaysSentOnlyForAnEventTheServiceTook)
{
    struct Case
    {
        const char* what;
        std::map<std::string, std::string> environment;
        std::function<void()> arrange;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        { "taken", {}, [] {}, 0, "sent" },
        { "refused", {}, [] { StandIn::get().script ("/mixpanel/track", { answerJson (500, object ({})) }); }, 1, "not sent" },
        // No cloud set: the build's own addresses, empty by default.
        { "no address in this build", { { "LUMORA_CLOUD_URL", "" } }, [] {}, 1, "not sent: this build has no analytics address" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        StandIn::get().reset();
        c.arrange();
        const auto out = runSvc ({ "track", "tool_check", "n=1" }, c.environment);
        EXPECT_EQ (out.exitCode, c.exitCode) << out.output;
        // Trimmed because the tool's output may end in a line break.
        EXPECT_EQ (juce::String (out.output).trim(), c.says);
    }
    StandIn::get().reset();
}
