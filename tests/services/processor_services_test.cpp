// The processor with the real services behind it: a host that opens and closes many instances
// sees them stop without waiting on a thread's time-out, keeps no service thread afterwards, and
// the only traffic is the analytics batches with the processors' own events.
#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>

#include "Analytics.h"
#include "PluginProcessor.h"
#include "service_support.h"

using namespace lumora_services_test;

namespace
{
// Names of this process's threads that belong to the services ("Lumora …").
juce::StringArray serviceThreads()
{
    juce::StringArray names;
    if (DIR* dir = ::opendir ("/proc/self/task"))
    {
        while (const dirent* e = ::readdir (dir))
        {
            if (e->d_name[0] == '.')
                continue;
            const auto comm = juce::File ("/proc/self/task/" + juce::String (e->d_name) + "/comm").loadFileAsString().trim();
            if (comm.startsWith ("Lumora"))
                names.add (comm);
        }
        ::closedir (dir);
    }
    return names;
}

int eventsNamed (const juce::String& name)
{
    int n = 0;
    for (const auto& request : StandIn::get().requests ("/mixpanel/track"))
    {
        const auto batch = juce::JSON::parse (request["body"].toString());
        if (auto* all = batch.getArray())
            for (const auto& e : *all)
                n += e["event"].toString() == name ? 1 : 0;
    }
    return n;
}
} // namespace

TEST (ProcessorServices, HundredInstancesComeAndGoLeavingOnlyTheirAnalytics)
{
    ASSERT_TRUE (serviceThreads().isEmpty()) << serviceThreads().joinIntoString (", ");
    constexpr int instances = 100;
    {
        // The host's session: one analytics service outlives the instances, so that their events
        // are still sent after each one is gone (the account service comes and goes with them).
        juce::SharedResourcePointer<Lumora::Analytics> session;
        ASSERT_TRUE (session->isEnabled());

        const double start = nowMs();
        for (int i = 0; i < instances; ++i)
        {
            auto processor = std::make_unique<Lumora::LumoraProcessor>();
            processor->prepareToPlay (44100.0, 512);
            processor->releaseResources();
            processor.reset();
            pumpMessages();
        }
        const double took = nowMs() - start;
        // A hang guard, not a speed goal: one stop time-out of a service thread alone is 22 s.
        EXPECT_LT (took, 5000.0) << "100 instances took " << took << " ms";

        ASSERT_TRUE (pumpUntil ([] { return eventsNamed ("engine_init") == instances; }, 15000))
            << eventsNamed ("session_start") << " / " << eventsNamed ("engine_init");
        EXPECT_EQ (eventsNamed ("session_start"), instances);
    }
    EXPECT_TRUE (pumpUntil ([] { return serviceThreads().isEmpty(); }, 2000)) << serviceThreads().joinIntoString (", ");

    // Nothing but analytics reached the cloud: no account, session, configuration or preset call.
    for (const auto& request : StandIn::get().requests())
    {
        const auto path = request["path"].toString();
        EXPECT_TRUE (path.startsWith ("/mixpanel/")) << path;
        EXPECT_EQ (static_cast<int> (request["status"]), 200) << path;
    }
    int other = 0;
    for (const auto& request : StandIn::get().requests ("/mixpanel/track"))
    {
        const auto batch = juce::JSON::parse (request["body"].toString());
        if (auto* all = batch.getArray())
            for (const auto& e : *all)
                other += (e["event"].toString() != "session_start" && e["event"].toString() != "engine_init") ? 1 : 0;
    }
    EXPECT_EQ (other, 0);
}
