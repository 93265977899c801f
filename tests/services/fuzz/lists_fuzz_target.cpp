// Fuzz target: a list answer of the cloud (featured, new and search answers, or favorites when the
// first byte is odd) read into presets, and those presets through the list cache and back.
//   - never crashes, however deep, long or broken the bytes are;
//   - every preset read has an id, and there are no more presets than elements;
//   - the list cache gives back the same presets (id, creator, counts, address, version, creation
//     time), characters beyond U+FFFF included.
#include <juce_core/juce_core.h>

#include "CloudClient.h"
#include "CloudPresetFormat.h"
#include "fuzz_target.h"

LUMORA_FUZZ_TARGET (lists)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    const bool liked = (data[0] & 1) != 0;
    const juce::MemoryBlock body (data + 1, size - 1);
    const auto json = Lumora::parseResponseJson (body);
    const auto presets = Lumora::parseCloudList (json, liked);
    if (! presets.isEmpty() && (! Lumora::hasDataArray (json) || presets.size() > json["data"].getArray()->size()))
        fuzzBroken ("lists", "more presets than elements of a data array");
    for (const auto& p : presets)
        if (p.id.isEmpty())
            fuzzBroken ("lists", "a preset without an id");

    const auto cache = Lumora::readListCache (Lumora::listCacheText ("u", presets));
    if (! cache.has_value() || cache->userId != "u" || cache->presets.size() != presets.size())
        fuzzBroken ("lists", "the list cache lost presets");
    for (int i = 0; i < presets.size(); ++i)
    {
        const auto& a = presets.getReference (i);
        const auto& b = cache->presets.getReference (i);
        if (a.id != b.id || a.name != b.name || a.description != b.description || a.userId != b.userId
            || a.username != b.username || a.imageUrl != b.imageUrl || a.source != b.source
            || a.engineVersion != b.engineVersion || a.likes != b.likes)
            fuzzBroken ("lists", "the list cache changed a preset");
        if (a.updatedAt.isNotEmpty() && a.updatedAt != b.updatedAt)
            fuzzBroken ("lists", "the list cache changed a content version");
        if (a.createdAt != b.createdAt)
            fuzzBroken ("lists", "the list cache changed a creation time");
    }
    return 0;
}
