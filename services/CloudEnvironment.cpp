/*
 * Picks the service addresses for the process, starting from the deployment's values and
 * redirecting the service URLs to one base address when an override is given.
 */
#include "CloudEnvironment.h"

#include "LumoraDeployment.h"

namespace Lumora
{
CloudEnvironment makeEnvironment (const juce::String& overrideUrl)
{
    CloudEnvironment e;
    e.kind = CloudEnvironment::production;
    e.cloudUrl = Deployment::cloudUrl;
    e.apiKey = Deployment::webApiKey;
    e.projectId = Deployment::projectId;
    e.appId = Deployment::appId;
    e.secureTokenUrl = Deployment::secureTokenUrl;
    e.installationsUrl = Deployment::installationsUrl;
    e.remoteConfigUrl = Deployment::remoteConfigUrl;

    auto base = overrideUrl;
    // An override of only slashes, such as "///", ends up empty and so leaves production in place.
    while (base.endsWithChar ('/'))
        base = base.dropLastCharacters (1);
    if (base.isNotEmpty())
    {
        // The key, project id and app id keep their deployment values; only the kind and the
        // addresses change.
        e.kind = CloudEnvironment::mock;
        e.cloudUrl = base;
        e.secureTokenUrl = base + "/securetoken";
        e.installationsUrl = base + "/installations";
        e.remoteConfigUrl = base + "/remoteconfig";
    }
    return e;
}

const CloudEnvironment& CloudEnvironment::get()
{
    // Initialised once, even with several threads calling, so later changes to the variable have
    // no effect.
    static const CloudEnvironment environment =
        makeEnvironment (juce::SystemStats::getEnvironmentVariable ("LUMORA_CLOUD_URL", {}));
    return environment;
}

juce::String CloudEnvironment::storageTag() const
{
    switch (kind)
    {
        case qa:
            return "qa";
        case mock:
            return "mock";
        default:
            return {};
    }
}

juce::String CloudEnvironment::analyticsUrl() const
{
    return kind == mock ? cloudUrl + "/mixpanel" : juce::String (Deployment::analyticsUrl);
}
} // namespace Lumora
