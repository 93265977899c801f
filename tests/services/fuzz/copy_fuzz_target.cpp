// Fuzz target: a preset text laid out for a copy in My Presets, its numbers as written.
//   - never crashes, however deep, long or broken the text is;
//   - text that is not JSON is not laid out; a laid-out copy laid out again is the same text, so
//     every number went through as its own characters;
//   - a copy is in the framework's own layout: without numbers, exactly what its writer makes.
#include <juce_core/juce_core.h>

#include "JsonGuard.h"
#include "JsonNumbers.h"
#include "TextCoding.h"
#include "fuzz_target.h"

LUMORA_FUZZ_TARGET (copy)
{
    if (size > (1u << 18))
        return 0;
    const auto text = Lumora::textFromUtf8 (data, size);
    namespace JsonNumbers = Lumora::JsonNumbers;
    const auto keep = [] (juce::var&) {};
    const auto once = JsonNumbers::relayout (text, keep);
    if (once.kind != JsonNumbers::Relayout::done)
        return 0;
    const auto twice = JsonNumbers::relayout (once.text, keep);
    if (twice.kind != JsonNumbers::Relayout::done || twice.text != once.text)
        fuzzBroken ("copy", "a laid-out copy does not lay out the same again");
    bool numbers = false;
    JsonNumbers::forEachNumber (text.toRawUTF8(), text.getNumBytesAsUTF8(), [&numbers] (const JsonNumbers::Token&) { numbers = true; });
    // (Text with a \u0000 escape is laid out though the framework's parser refuses it.)
    const auto parsed = Lumora::parseJsonGuarded (text);
    if (! numbers && ! parsed.isVoid() && once.text != juce::JSON::toString (parsed, false))
        fuzzBroken ("copy", "a copy in another layout than the framework's");
    return 0;
}
