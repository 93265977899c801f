#pragma once
// The process-wide analytics service, shared by every plug-in instance through
// juce::SharedResourcePointer<Analytics>. For now it only queues the events: building the event
// objects happens at the caller, under a short lock, and never waits on the network. Sending the
// queue (the service thread, device identifier and ingestion address) joins with the services.
#include <juce_core/juce_core.h>

namespace Lumora
{
class Analytics
{
public:
    // Events waiting beyond this are dropped without notice.
    static constexpr int maxQueued = 200;

    Analytics();

    // Queues the event when analytics is on and fewer than maxQueued events wait.
    void track (const juce::String& name, const juce::NamedValueSet& properties);

    // The plug-in format and host application that every event carries as "wrapper_type" and
    // "plugin_host". The first caller wins: a service that holds a wrapper type keeps both texts.
    void setHostInformation (const juce::String& wrapperType, const juce::String& pluginHost);

    // Copies of the shared state, for the sender and for tests.
    juce::Array<juce::var> queuedEvents() const;
    juce::String getWrapperType() const;
    juce::String getPluginHost() const;
    bool isEnabled() const noexcept { return enabled; }

    // Builds one event object {"event", "properties"}; called under the lock.
    juce::var event (const juce::String& name, const juce::NamedValueSet& properties) const;

private:
    const bool enabled; // false when LUMORA_ANALYTICS is exactly "0"

    juce::CriticalSection lock;
    juce::Array<juce::var> queue;
    juce::String wrapperType;
    juce::String pluginHost;

    JUCE_DECLARE_NON_COPYABLE (Analytics)
};

// Obtains the shared service for the call (creating it when nothing holds one) and tracks.
void track (const juce::String& name, const juce::NamedValueSet& properties);

// What "session_start" reports about this machine: the operating system's name, the user's
// language and country codes (from LC_ALL, LC_MESSAGES or LANG) and the machine model (the
// SIMULATOR_MODEL_IDENTIFIER variable when set, else the DMI product name, else the CPU
// architecture).
namespace SystemInfo
{
    juce::String osType();
    juce::String languageCode();
    juce::String countryCode();
    juce::String deviceDescription();

    // The two locale codes of a POSIX locale text such as "de_CH.UTF-8@euro"; "C" and "POSIX"
    // give empty codes.
    void splitLocale (const juce::String& locale, juce::String& language, juce::String& country);
} // namespace SystemInfo
} // namespace Lumora
