/*
 * Collects named events in a bounded in-memory queue and reads the system facts that describe the
 * machine. Each event passes from the free track function through the shared Analytics instance,
 * which stamps it with time, system and host details and stores it as a nested juce::var. One lock
 * guards the queue and the host strings, so event relies on its caller, track, to hold it.
 */
#include "Analytics.h"

#include <cstdlib>

#include <sys/utsname.h>

namespace Lumora
{
namespace
{
    // Only the exact value "0" switches events off; unset, empty or "false" leaves them on. The
    // constructor asks once, so later changes to the environment do not reach an existing
    // instance.
    bool analyticsSwitchedOn()
    {
        const char* value = std::getenv ("LUMORA_ANALYTICS");
        return value == nullptr || juce::String (value) != "0";
    }
} // namespace

Analytics::Analytics() : enabled (analyticsSwitchedOn()) {}

juce::var Analytics::event (const juce::String& name, const juce::NamedValueSet& properties) const
{
    auto* props = new juce::DynamicObject();
    props->setProperty ("time", juce::Time::currentTimeMillis());
    props->setProperty ("$os", SystemInfo::osType());
    props->setProperty ("app_version", "1.0.0");
    // Events built before a wrapper type is known lack both host fields and are not filled in
    // afterwards.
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
    // When the queue is full the new event is dropped and the older ones stay.
    if (queue.size() < maxQueued)
        queue.add (event (name, properties));
}

void Analytics::setHostInformation (const juce::String& newWrapperType, const juce::String& newPluginHost)
{
    const juce::ScopedLock sl (lock);
    // The first non-empty wrapper type wins, and later calls change neither string.
    if (wrapperType.isNotEmpty())
        return;
    wrapperType = newWrapperType;
    pluginHost = newPluginHost;
}

juce::Array<juce::var> Analytics::queuedEvents() const
{
    const juce::ScopedLock sl (lock);
    return queue;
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

void track (const juce::String& name, const juce::NamedValueSet& properties)
{
    // The queued event outlives this call only while another SharedResourcePointer<Analytics>
    // keeps the instance alive.
    const juce::SharedResourcePointer<Analytics> analytics;
    analytics->track (name, properties);
}

namespace SystemInfo
{
    juce::String osType() { return juce::SystemStats::getOperatingSystemName(); }

    // For example, "pt_BR.UTF-8" is cut to "pt_BR" and gives "pt" and "BR"; "C", "POSIX" and empty
    // input leave both outputs empty.
    void splitLocale (const juce::String& locale, juce::String& language, juce::String& country)
    {
        // language[_COUNTRY][.codeset][@modifier]
        const auto base = locale.upToFirstOccurrenceOf (".", false, false).upToFirstOccurrenceOf ("@", false, false);
        language = {};
        country = {};
        if (base.isEmpty() || base == "C" || base == "POSIX")
            return;
        language = base.upToFirstOccurrenceOf ("_", false, false).toLowerCase();
        if (base.containsChar ('_'))
            country = base.fromFirstOccurrenceOf ("_", false, false).toUpperCase();
    }

    namespace
    {
        juce::String localeText()
        {
            // The first non-empty variable decides, so LC_ALL=C yields no language even when LANG
            // names one.
            for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" })
                if (const char* value = std::getenv (name); value != nullptr && *value != 0)
                    return value;
            return {};
        }
    } // namespace

    juce::String languageCode()
    {
        juce::String language, country;
        splitLocale (localeText(), language, country);
        return language;
    }

    juce::String countryCode()
    {
        juce::String language, country;
        splitLocale (localeText(), language, country);
        return country;
    }

    juce::String deviceDescription()
    {
        if (const char* simulated = std::getenv ("SIMULATOR_MODEL_IDENTIFIER"); simulated != nullptr)
            return simulated;
        const juce::File dmi ("/sys/class/dmi/id/product_name");
        // A missing or blank product name falls through to the machine architecture from uname,
        // such as "x86_64".
        if (dmi.existsAsFile())
            if (auto product = dmi.loadFileAsString().trim(); product.isNotEmpty())
                return product;
        struct utsname names {};
        if (uname (&names) == 0)
            return names.machine;
        return "unknown";
    }
} // namespace SystemInfo
} // namespace Lumora
