// Fuzz target: an answer's body read as JSON (every service reads its answers through this).
//   - never crashes or runs away, however deep, long or broken the bytes are;
//   - gives JSON only for a body whose text (after a byte-order mark and blanks) begins with "["
//     or "{", and then an array or an object;
//   - what it gives survives writing and reading again unchanged.
#include <juce_core/juce_core.h>

#include "CloudClient.h"
#include "JsonGuard.h"
#include "fuzz_target.h"

LUMORA_FUZZ_TARGET (response)
{
    if (size > (1u << 20))
        return 0;
    const juce::MemoryBlock body (data, size);
    const auto json = Lumora::parseResponseJson (body);
    if (json.isVoid())
        return 0;
    const auto start = Lumora::jsonTextStart (body);
    if (start >= size || (data[start] != '[' && data[start] != '{'))
        fuzzBroken ("response", "JSON from a body whose text begins with neither [ nor {");
    if (! json.isArray() && ! json.isObject())
        fuzzBroken ("response", "JSON that is neither an array nor an object");
    const auto text = juce::JSON::toString (json, true);
    const auto again = Lumora::parseJsonGuarded (text);
    if (again.isVoid() || juce::JSON::toString (again, true) != text)
        fuzzBroken ("response", "JSON that does not survive writing and reading");
    return 0;
}
