#pragma once
// Which cloud this process talks to: the family's cloud service, the identity service and the
// endpoints derived from them. Fixed once per process; LUMORA_CLOUD_URL switches it to a local
// mock server.
#include <juce_core/juce_core.h>

namespace Lumora
{
struct CloudEnvironment
{
    enum Kind : int
    {
        production = 0,
        qa = 1,
        mock = 2
    };

    int kind = production;
    juce::String cloudUrl;
    juce::String apiKey;
    juce::String projectId;
    juce::String appId;
    juce::String secureTokenUrl;
    juce::String installationsUrl;
    juce::String remoteConfigUrl;

    // The process-wide environment, built from LUMORA_CLOUD_URL at the first call.
    static const CloudEnvironment& get();

    // Separates settings keys, keychain accounts and caches per environment: empty in
    // production, "qa" or "mock" otherwise.
    juce::String storageTag() const;

    // The analytics ingestion base: the mock's cloudUrl + "/mixpanel", else the deployment's.
    juce::String analyticsUrl() const;
};

// The environment for an override address (the value of LUMORA_CLOUD_URL): production when it is
// empty once its trailing "/" characters are gone, else the mock environment at that address.
CloudEnvironment makeEnvironment (const juce::String& overrideUrl);
} // namespace Lumora
