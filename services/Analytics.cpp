/*
 * Collects analytics events in memory and sends them from one background thread, so calling code
 * does not wait on a request. An event joins the queue directly, or first settles in a map keyed
 * by name and moves over once calls for that name have paused; a profile update waits in a single
 * slot beside the queue. One lock guards this shared state. On each pass the thread takes a batch
 * and the profile update out under the lock, releases it, and then posts them through CloudClient.
 */
#include "Analytics.h"

#include <cstdlib>

#include "CloudClient.h"
#include "CloudEnvironment.h"
#include "DeviceSettings.h"
#include "LumoraDeployment.h"
#include "Platform.h"

namespace Lumora
{
namespace
{
    bool analyticsSwitchedOn()
    {
        const char* value = std::getenv ("LUMORA_ANALYTICS");
        return value == nullptr || juce::String (value) != "0";
    }

    juce::String osNameForAnalytics()
    {
        const auto os = SystemInfo::osType();
        if (os.startsWith ("Mac"))
            return "macOS";
        if (os.startsWith ("Windows"))
            return "Windows";
        return os;
    }

    juce::String readOrMakeDeviceId()
    {
        const juce::SharedResourcePointer<DeviceSettings> settings;
        // Held from the read to the write, so two threads that both find no id cannot each make
        // one and leave with different ids.
        const juce::ScopedLock sl (settings->lock);
        auto id = settings->getString (SettingsKeys::analyticsDeviceId, {});
        if (id.isEmpty())
        {
            id = Platform::randomUuid();
            settings->setString (SettingsKeys::analyticsDeviceId, id);
        }
        return id;
    }
} // namespace

Analytics::Analytics()
    : juce::Thread ("Lumora analytics"),
      enabled (analyticsSwitchedOn()),
      baseUrl (CloudEnvironment::get().analyticsUrl()),
      deviceId (readOrMakeDeviceId())
{
    // All members are initialised by now, so the thread may start. When analytics is off there is
    // no thread, and the recording methods return early so that nothing piles up.
    if (enabled)
        startThread (juce::Thread::Priority::low);
}

Analytics::~Analytics()
{
    // The thread's request watches threadShouldExit, so this returns within a pass's poll.
    stopThread (12000);
}

juce::var Analytics::event (const juce::String& name, const juce::NamedValueSet& properties) const
{
    auto* props = new juce::DynamicObject();
    props->setProperty ("token", Deployment::analyticsToken);
    // Stamped when the event is built. For a settled burst that is the move into the queue, at
    // least 1.5 s after its last call.
    props->setProperty ("time", juce::Time::currentTimeMillis());
    props->setProperty ("distinct_id", deviceId);
    props->setProperty ("$insert_id", Platform::randomUuid());
    props->setProperty ("$os", osNameForAnalytics());
    props->setProperty ("app_version", JucePlugin_VersionString);
    if (CloudEnvironment::get().kind == CloudEnvironment::qa)
        props->setProperty ("cloud_environment", "qa");
    // Events built before setHostInformation() lack both texts, and queued ones are not filled in
    // later.
    if (wrapperType.isNotEmpty())
    {
        props->setProperty ("wrapper_type", wrapperType);
        props->setProperty ("plugin_host", pluginHost);
    }
    // A caller's property of the same name replaces the value in place.
    for (const auto& p : properties)
        props->setProperty (p.name, p.value);

    auto* root = new juce::DynamicObject();
    root->setProperty ("event", name);
    root->setProperty ("properties", juce::var (props));
    return juce::var (root);
}

void Analytics::track (const juce::String& name, const juce::NamedValueSet& properties)
{
    if (! enabled)
        return;
    const juce::ScopedLock sl (lock);
    // A full queue keeps its older events and drops the new one.
    if (queue.size() < maxQueued)
        queue.add (event (name, properties));
}

void Analytics::trackSettled (const juce::String& name, const juce::NamedValueSet& properties)
{
    recordSettled (name, properties, juce::Time::getMillisecondCounter());
}

void Analytics::recordSettled (const juce::String& name, const juce::NamedValueSet& properties, juce::uint32 now)
{
    if (! enabled)
        return;
    const juce::ScopedLock sl (lock);
    auto& burst = settled[name];
    // The burst's earlier values are discarded, not merged.
    burst.properties = properties;
    // Each call pushes the due time back, so a name tracked more often than every 1.5 s keeps
    // waiting.
    burst.due = now + settleMs;
}

// Takes the lock again although run() already holds it, which works because juce::CriticalSection
// is re-entrant. Due bursts leave in the map's name order, not in the order they fell due.
int Analytics::moveDueSettled (juce::uint32 now)
{
    const juce::ScopedLock sl (lock);
    int due = 0;
    for (auto it = settled.begin(); it != settled.end();)
    {
        // The counter wraps: the signed difference says which side of the due time we are on.
        if (static_cast<int32_t> (now - it->second.due) >= 0)
        {
            ++due;
            if (queue.size() < maxQueued)
                queue.add (event (it->first, it->second.properties));
            it = settled.erase (it);
        }
        else
        {
            ++it;
        }
    }
    return due;
}

void Analytics::setHostInformation (const juce::String& newWrapperType, const juce::String& newPluginHost)
{
    const juce::ScopedLock sl (lock);
    // An empty wrapper type does not close the door: a later call can still replace both texts.
    if (wrapperType.isNotEmpty())
        return;
    wrapperType = newWrapperType;
    pluginHost = newPluginHost;
}

void Analytics::noteAccountStatus (int status)
{
    if (! enabled)
        return;
    const juce::ScopedLock sl (lock);
    // profileMade lets the first call through even when its status is 0, which equals the initial
    // reportedStatus.
    if (profileMade && status == reportedStatus)
        return;
    profileMade = true;
    reportedStatus = status;
    auto* set = new juce::DynamicObject();
    set->setProperty ("app_version", JucePlugin_VersionString);
    set->setProperty ("$os", osNameForAnalytics());
    auto* update = new juce::DynamicObject();
    update->setProperty ("$token", Deployment::analyticsToken);
    update->setProperty ("$distinct_id", deviceId);
    update->setProperty ("$set", juce::var (set));
    profileUpdate = juce::var (update);
}

juce::Array<juce::var> Analytics::queuedEvents() const
{
    const juce::ScopedLock sl (lock);
    // The array is a copy, but each juce::var in it refers to the same event object as the queue,
    // so treat the events as read-only.
    return queue;
}

int Analytics::settledCount() const
{
    const juce::ScopedLock sl (lock);
    return static_cast<int> (settled.size());
}

juce::var Analytics::pendingProfileUpdate() const
{
    const juce::ScopedLock sl (lock);
    return profileUpdate;
}

juce::String Analytics::getWrapperType() const
{
    const juce::ScopedLock sl (lock);
    return wrapperType;
}

juce::String Analytics::getPluginHost() const
{
    const juce::ScopedLock sl (lock);
    return pluginHost;
}

bool Analytics::isIdle() const
{
    const juce::ScopedLock sl (lock);
    // The sending flag covers the time when a batch has left the queue but its request has not
    // ended.
    return queue.isEmpty() && settled.empty() && profileUpdate.isVoid() && sending.load() == 0;
}

bool Analytics::send (const juce::String& path, const juce::Array<juce::var>& batch)
{
    CloudClient::Limits limits;
    limits.cancelled = [this] { return threadShouldExit(); };
    // A batch is sent once, whatever the answer.
    return CloudClient (limits).postJson (baseUrl + path + "?verbose=1", juce::var (batch)).isOk();
}

void Analytics::run()
{
    while (! threadShouldExit())
    {
        // stopThread() wakes this wait early, hence the second exit check before anything is taken
        // out.
        wait (passMs);
        if (threadShouldExit())
            break;

        juce::Array<juce::var> batch;
        juce::var profile;
        {
            const juce::ScopedLock sl (lock);
            moveDueSettled (juce::Time::getMillisecondCounter());
            // With 120 events waiting, three passes take 50, 50 and 20.
            const int n = juce::jmin (batchSize, queue.size());
            for (int i = 0; i < n; ++i)
                batch.add (queue.getReference (i));
            queue.removeRange (0, n);
            // The local starts void, so the swap takes the update and empties the slot in one
            // step.
            std::swap (profile, profileUpdate);
            // Set under the same lock that emptied the queue; otherwise isIdle() could report true
            // just before the request starts.
            sending = (batch.isEmpty() && profile.isVoid()) ? 0 : 1;
        }

        if (! batch.isEmpty() && ! send ("/track", batch))
            ++failed;
        if (! profile.isVoid() && ! send ("/engage", juce::Array<juce::var> { profile }))
            ++failed;
        sending = 0;
    }
}

void track (const juce::String& name, const juce::NamedValueSet& properties)
{
    // This pointer lasts only for the call. Something longer-lived must hold the service for the
    // queued event to be sent.
    const juce::SharedResourcePointer<Analytics> analytics;
    analytics->track (name, properties);
}

void trackSettled (const juce::String& name, const juce::NamedValueSet& properties)
{
    const juce::SharedResourcePointer<Analytics> analytics;
    analytics->trackSettled (name, properties);
}
} // namespace Lumora
