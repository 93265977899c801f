// lumora-svc: runs the plug-in's services in a console process, on a message loop of its own.
//
//   lumora-svc env
//   lumora-svc settings get KEY
//   lumora-svc settings set KEY VALUE
//   lumora-svc settings count KEY N        sets KEY to 1, 2, ... N, one write each
//   lumora-svc http METHOD URL [--json TEXT] [-H LINE]...
//   lumora-svc track EVENT [NAME=VALUE]...
//
// The services read the same environment as the plug-in: LUMORA_CLOUD_URL (a mock cloud),
// LUMORA_SETTINGS_DIR, LUMORA_TOKEN_STORE_FILE, LUMORA_ANALYTICS.
#include <cstdio>
#include <functional>

#include <juce_events/juce_events.h>

#include "Analytics.h"
#include "CloudClient.h"
#include "CloudEnvironment.h"
#include "DeviceSettings.h"
#include "JsonGuard.h"
#include "Platform.h"

namespace juce
{
// JUCE's Linux message loop step; this program's main thread is the message thread.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
void print (const juce::String& text)
{
    std::fputs ((text + "\n").toRawUTF8(), stdout);
    std::fflush (stdout);
}

int usage()
{
    std::fputs ("usage: lumora-svc env\n"
                "       lumora-svc settings get KEY | set KEY VALUE | count KEY N\n"
                "       lumora-svc http METHOD URL [--json TEXT] [-H LINE]...\n"
                "       lumora-svc track EVENT [NAME=VALUE]...\n",
                stderr);
    return 2;
}

// Runs the message loop until the condition holds or the time is up; true when it held.
bool runMessageLoopUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
    for (;;)
    {
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }
        if (done())
            return true;
        if (static_cast<int32_t> (juce::Time::getMillisecondCounter() - end) >= 0)
            return false;
        juce::Thread::sleep (5);
    }
}

juce::String kindName (int kind)
{
    switch (kind)
    {
        case Lumora::CloudEnvironment::qa:
            return "qa";
        case Lumora::CloudEnvironment::mock:
            return "mock";
        default:
            return "production";
    }
}

int commandEnv()
{
    const auto& e = Lumora::CloudEnvironment::get();
    print ("kind " + kindName (e.kind));
    print ("tag " + e.storageTag());
    print ("cloud " + e.cloudUrl);
    print ("settings " + Lumora::DeviceSettings::defaultFile().getFullPathName());
    print ("my_presets " + Lumora::DeviceSettings::getMyPresetsFolder().getFullPathName());
    print ("cache " + Lumora::DeviceSettings::cacheFolder (e.storageTag()).getFullPathName());
    print ("language " + Lumora::SystemInfo::languageCode());
    print ("region " + Lumora::SystemInfo::countryCode());
    print ("request_language " + Lumora::SystemInfo::requestLanguage());
    print ("host_id " + Lumora::Platform::hostId());
    print ("user_agent " + Lumora::CloudClient::userAgent());
    return 0;
}

int commandSettings (const juce::StringArray& args)
{
    const juce::SharedResourcePointer<Lumora::DeviceSettings> settings;
    if (args.size() == 2 && args[0] == "get")
    {
        print (settings->getString (args[1], {}));
        return 0;
    }
    if (args.size() == 3 && args[0] == "set")
    {
        settings->setString (args[1], args[2]);
        return 0;
    }
    if (args.size() == 3 && args[0] == "count" && args[2].containsOnly ("0123456789"))
    {
        const int n = args[2].getIntValue();
        for (int i = 1; i <= n; ++i)
            settings->setInt (args[1], i);
        print (settings->getString (args[1], {}));
        return 0;
    }
    return usage();
}

int commandHttp (const juce::StringArray& args)
{
    if (args.size() < 2)
        return usage();
    const auto method = args[0].toUpperCase();
    const auto url = args[1];
    juce::String json;
    bool hasJson = false;
    juce::StringArray headers;
    for (int i = 2; i < args.size(); ++i)
    {
        if (args[i] == "--json" && i + 1 < args.size())
        {
            json = args[++i];
            hasJson = true;
        }
        else if (args[i] == "-H" && i + 1 < args.size())
        {
            headers.add (args[++i]);
        }
        else
        {
            return usage();
        }
    }

    Lumora::CloudClient client;
    Lumora::CloudResponse r;
    if (hasJson)
    {
        const auto value = Lumora::parseJsonGuarded (json);
        if (value.isVoid() && json.trim() != "null")
        {
            std::fputs ("--json: not JSON\n", stderr);
            return 2;
        }
        r = method == "POST" ? client.postJson (url, value, headers) : client.sendJson (method, url, value, headers);
    }
    else
    {
        r = client.send (method, url, {}, headers);
    }
    print ("failed=" + juce::String (r.failed ? 1 : 0) + " status=" + juce::String (r.status));
    if (r.body.getSize() > 0)
        print (r.body.toString());
    return r.failed ? 1 : 0;
}

int commandTrack (const juce::StringArray& args)
{
    if (args.isEmpty())
        return usage();
    juce::NamedValueSet properties;
    for (int i = 1; i < args.size(); ++i)
    {
        if (! args[i].containsChar ('='))
            return usage();
        const auto name = args[i].upToFirstOccurrenceOf ("=", false, false);
        const auto value = args[i].fromFirstOccurrenceOf ("=", false, false);
        // Whole numbers travel as numbers, everything else as text.
        if (value.isNotEmpty() && value.trimCharactersAtStart ("-").containsOnly ("0123456789") && value.length() < 10)
            properties.set (name, value.getIntValue());
        else
            properties.set (name, value);
    }

    const juce::SharedResourcePointer<Lumora::Analytics> analytics;
    if (! analytics->isEnabled())
    {
        print ("analytics off");
        return 0;
    }
    analytics->track (args[0], properties);
    // Two passes at most: the queue empties at the next one.
    const bool sent = runMessageLoopUntil ([&] { return analytics->isIdle(); }, 2500 + Lumora::Analytics::passMs);
    print (sent ? "sent" : "not sent");
    return sent ? 0 : 1;
}
} // namespace

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
    if (args.isEmpty())
        return usage();

    const auto command = args[0];
    args.remove (0);
    if (command == "env")
        return commandEnv();
    if (command == "settings")
        return commandSettings (args);
    if (command == "http")
        return commandHttp (args);
    if (command == "track")
        return commandTrack (args);
    return usage();
}
