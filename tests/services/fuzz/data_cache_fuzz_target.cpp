// Fuzz target: a preset data cache file as read from disk, and the same bytes taken as a preset id.
//   - never crashes, whatever the bytes;
//   - a copy read has its text, and writing it again reads back the same id, version and text;
//   - an id's cache file name is one name (no separator, not "." or ".."), at most 133 characters,
//     and its download address keeps the id inside one path segment.
#include <juce_core/juce_core.h>

#include "CloudPresetFormat.h"
#include "TextCoding.h"
#include "fuzz_target.h"

LUMORA_FUZZ_TARGET (data_cache)
{
    if (size > (1u << 20))
        return 0;
    const auto text = Lumora::textFromUtf8 (data, size);
    if (const auto cache = Lumora::readDataCache (text))
    {
        if (cache->data.isEmpty())
            fuzzBroken ("data_cache", "a copy without text");
        const auto again = Lumora::readDataCache (Lumora::dataCacheText (cache->id, cache->contentVersion, cache->data));
        if (! again.has_value() || again->id != cache->id || again->contentVersion != cache->contentVersion || again->data != cache->data)
            fuzzBroken ("data_cache", "a rewritten copy does not read back the same");
    }

    if (size > 4096)
        return 0;
    const auto name = Lumora::dataCacheFileName (text);
    if (name.containsChar ('/') || name == "." || name == ".." || name.length() > 133)
        fuzzBroken ("data_cache", "a cache file name that is not one name in the folder");
    const auto address = Lumora::downloadAddress ("https://cloud.example", text);
    const auto segment = address.fromFirstOccurrenceOf ("https://cloud.example/preset/", false, false)
                             .upToLastOccurrenceOf ("/download", false, false);
    if (segment.containsAnyOf ("/?#") || segment == "." || segment == "..")
        fuzzBroken ("data_cache", "an id that leaves its path segment");
    return 0;
}
