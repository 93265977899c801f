// Fuzz target: remote-configuration entries as the fetch answer or the stored text gives them.
//   - never crashes, however deep, long or broken the text (or the messages' JSON inside it) is;
//   - every link is one the opener accepts, or its default; every message's address is empty or
//     one the opener accepts;
//   - an array of messages gives one message per object among its elements, in order.
#include <juce_core/juce_core.h>

#include "JsonGuard.h"
#include "CloudEnvironment.h"
#include "LumoraDeployment.h"
#include "Platform.h"
#include "RemoteConfig.h"
#include "TextCoding.h"
#include "fuzz_target.h"

LUMORA_FUZZ_TARGET (config)
{
    if (size > (1u << 18))
        return 0;
    const auto text = Lumora::textFromUtf8 (data, size);
    namespace RemoteConfig = Lumora::RemoteConfig;
    for (const auto& entries : { RemoteConfig::parseStoredEntries (text),
                                 // the same bytes as the messages' text inside an entries object
                                 [&] {
                                     auto* o = new juce::DynamicObject();
                                     o->setProperty ("lumora_footer_messages", text);
                                     o->setProperty ("lumora_app_url", text);
                                     return juce::var (o);
                                 }() })
    {
        const auto a = RemoteConfig::interpret (entries);
        auto linkOk = [] (const juce::String& link, const juce::String& fallback) {
            return link == fallback || Lumora::Platform::isOpenableWebLink (link);
        };
        if (! linkOk (a.brevantUrl, Lumora::Deployment::brevantUrl) || ! linkOk (a.appUrl, Lumora::Deployment::appUrl)
            || ! linkOk (a.accountUrl, Lumora::CloudEnvironment::get().cloudUrl + "/dashboard/profile"))
            fuzzBroken ("config", "a link the opener would refuse");
        for (const auto& m : a.footerMessages)
            if (m.url.isNotEmpty() && ! Lumora::Platform::isOpenableWebLink (m.url))
                fuzzBroken ("config", "a message address the opener would refuse");
        const auto messages = Lumora::parseJsonGuarded (entries["lumora_footer_messages"].toString());
        int objects = 0;
        if (const auto* list = messages.getArray())
            for (const auto& m : *list)
                objects += m.getDynamicObject() != nullptr ? 1 : 0;
        if (messages.isArray() && entries["lumora_footer_messages"].isString() && objects != a.footerMessages.size())
            fuzzBroken ("config", "messages lost or invented");
    }
    return 0;
}
