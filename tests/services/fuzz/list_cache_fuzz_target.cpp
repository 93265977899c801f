// Fuzz target: a list cache file as read from disk.
//   - never crashes, whatever the bytes;
//   - every preset read has an id;
//   - a cache read, written again and read back reads the same.
#include <juce_core/juce_core.h>

#include "CloudPresetFormat.h"
#include "TextCoding.h"
#include "fuzz_target.h"

LUMORA_FUZZ_TARGET (list_cache)
{
    if (size > (1u << 20))
        return 0;
    const auto first = Lumora::readListCache (Lumora::textFromUtf8 (data, size));
    if (! first.has_value())
        return 0;
    for (const auto& p : first->presets)
        if (p.id.isEmpty())
            fuzzBroken ("list_cache", "a preset without an id");
    const auto text = Lumora::listCacheText (first->userId, first->presets);
    const auto second = Lumora::readListCache (text);
    if (! second.has_value() || second->userId != first->userId || second->presets.size() != first->presets.size())
        fuzzBroken ("list_cache", "a rewritten cache lost its user or presets");
    const auto third = Lumora::listCacheText (second->userId, second->presets);
    if (third != text)
        fuzzBroken ("list_cache", "a rewritten cache does not read back the same");
    return 0;
}
