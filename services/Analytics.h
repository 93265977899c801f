#pragma once
// The process-wide analytics service, shared by every plug-in instance through
// juce::SharedResourcePointer<Analytics>. Callers build event objects under a short lock and never
// wait on the network; the service's own low-priority thread sends the queue in batches of 50
// once a second, together with the latest profile update. Nothing is retried: a batch whose
// request fails is gone, and only counted (for the tools).
#include <map>

#include <juce_core/juce_core.h>

namespace Lumora
{
class Analytics : public juce::Thread
{
public:
    static constexpr int maxQueued = 200;    // events waiting beyond this are dropped
    static constexpr int batchSize = 50;
    static constexpr int passMs = 1000;
    static constexpr juce::uint32 settleMs = 1500;

    Analytics();
    // Stops the thread (a running request is cancelled); unsent events, bursts and the profile
    // update are discarded.
    ~Analytics() override;

    // Queues the event when analytics is on and fewer than maxQueued events wait.
    void track (const juce::String& name, const juce::NamedValueSet& properties);

    // Records a burst: one event with the latest properties goes out once 1.5 s passed without
    // another call for the same name.
    void trackSettled (const juce::String& name, const juce::NamedValueSet& properties);

    // Builds one event object {"event", "properties"}, the properties led by the service's own in
    // their fixed order (a caller's property of the same name replaces one in place). Called under
    // the lock.
    juce::var event (const juce::String& name, const juce::NamedValueSet& properties) const;

    // The plug-in format and host application that every event carries as "wrapper_type" and
    // "plugin_host". The first caller wins: a service that holds a wrapper type keeps both texts.
    void setHostInformation (const juce::String& wrapperType, const juce::String& pluginHost);

    // The account status: when it differs from the last one reported, or none was reported yet
    // in this process, the pending profile update is replaced by a new one.
    void noteAccountStatus (int status);

    // Settled bursts on an explicit reading of the wrapping millisecond counter.
    void recordSettled (const juce::String& name, const juce::NamedValueSet& properties, juce::uint32 now);
    // Under the lock: moves every due burst into the queue (or drops it when the queue is full);
    // returns how many were due.
    int moveDueSettled (juce::uint32 now);

    // Copies of the shared state, for the window, the tools and tests.
    juce::Array<juce::var> queuedEvents() const;
    int settledCount() const;
    juce::var pendingProfileUpdate() const;
    juce::String getWrapperType() const;
    juce::String getPluginHost() const;
    juce::String getDeviceId() const { return deviceId; }
    juce::String getBaseUrl() const { return baseUrl; }
    bool isEnabled() const noexcept { return enabled; }
    // Nothing queued, no burst settling, no profile update pending and no request running.
    bool isIdle() const;
    // Requests that failed or were refused (no address in this build among them) so far.
    int failedRequests() const noexcept { return failed.load(); }

    // Guards the queue, the bursts, the profile update and the host texts. Holding it keeps the
    // thread from taking anything out.
    juce::CriticalSection& getLock() const noexcept { return lock; }

private:
    struct Burst
    {
        juce::NamedValueSet properties;
        juce::uint32 due = 0;
    };

    void run() override;
    bool send (const juce::String& path, const juce::Array<juce::var>& batch);

    const bool enabled; // false when LUMORA_ANALYTICS is exactly "0"
    const juce::String baseUrl;
    juce::String deviceId;

    mutable juce::CriticalSection lock;
    juce::Array<juce::var> queue;
    juce::var profileUpdate;
    bool profileMade = false;
    std::map<juce::String, Burst> settled;
    juce::String wrapperType;
    juce::String pluginHost;
    int reportedStatus = 0;
    std::atomic<int> sending { 0 };
    std::atomic<int> failed { 0 };

    JUCE_DECLARE_NON_COPYABLE (Analytics)
};

// Obtain the shared service for the call (creating it when nothing holds one) and track.
void track (const juce::String& name, const juce::NamedValueSet& properties);
void trackSettled (const juce::String& name, const juce::NamedValueSet& properties);
} // namespace Lumora
