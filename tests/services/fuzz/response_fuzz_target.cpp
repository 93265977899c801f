// Fuzz target: an answer's body read as JSON (every service reads its answers through this).
//   - never crashes or runs away, however deep, long or broken the bytes are;
//   - gives JSON only for a body whose text (after a byte-order mark and blanks) begins with "["
//     or "{", and then an array or an object;
//   - what it gives survives writing and reading again: the same members in the same order, the
//     same texts and whole numbers; a fraction to within the framework's inexact reading of
//     numbers (it reads 0.0006 as 0.0005999999999999999), an infinite one as null, and texts
//     with their surrogate pairs joined.
#include <cmath>

#include <juce_core/juce_core.h>

#include "CloudClient.h"
#include "JsonGuard.h"
#include "TextCoding.h"
#include "fuzz_target.h"

namespace
{
// The reader keeps a character beyond U+FFFF, which the writer spells as two escapes, as two
// surrogates: the services read texts with the pair joined.
bool sameText (const juce::String& a, const juce::String& b)
{
    return Lumora::withSurrogatesJoined (a) == Lumora::withSurrogatesJoined (b);
}

bool same (const juce::var& a, const juce::var& b)
{
    // A number past a double's range reads as infinity, which the framework writes as null.
    if (a.isDouble() && ! std::isfinite (static_cast<double> (a)))
        return b.isVoid();
    const auto isNumber = [] (const juce::var& v) { return v.isInt() || v.isInt64() || v.isDouble(); };
    if (isNumber (a) || isNumber (b))
    {
        if (! isNumber (a) || ! isNumber (b))
            return false;
        if (! a.isDouble() && ! b.isDouble())
            return static_cast<juce::int64> (a) == static_cast<juce::int64> (b);
        const auto x = static_cast<double> (a), y = static_cast<double> (b);
        return x == y || std::abs (x - y) <= 1e-12 * std::max (std::abs (x), std::abs (y));
    }
    if (const auto* list = a.getArray())
    {
        const auto* other = b.getArray();
        if (other == nullptr || other->size() != list->size())
            return false;
        for (int i = 0; i < list->size(); ++i)
            if (! same (list->getReference (i), other->getReference (i)))
                return false;
        return true;
    }
    if (auto* object = a.getDynamicObject())
    {
        auto* other = b.getDynamicObject();
        if (other == nullptr || other->getProperties().size() != object->getProperties().size())
            return false;
        for (int i = 0; i < object->getProperties().size(); ++i)
            if (! sameText (object->getProperties().getName (i).toString(), other->getProperties().getName (i).toString())
                || ! same (object->getProperties().getValueAt (i), other->getProperties().getValueAt (i)))
                return false;
        return true;
    }
    if (a.isString())
        return b.isString() && sameText (a.toString(), b.toString());
    return a.hasSameTypeAs (b) && a == b;
}
} // namespace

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
    if (again.isVoid() || ! same (json, again))
        fuzzBroken ("response", "JSON that does not survive writing and reading");
    return 0;
}
