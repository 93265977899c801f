#pragma once
// Numbers in JSON text, where the framework's parser would change them: it reads an integer into
// 64 bits without an overflow check (so the nesting guard refuses integers of more than 18
// digits, and with them the whole text), reads other numbers inexactly (1e-20 comes back as
// 9.999999999999999e-21) and turns what a double cannot hold into 0 or null. juce_core only (the
// fuzz targets link just this).
#include <cstddef>
#include <functional>

#include <juce_core/juce_core.h>

namespace Lumora::JsonNumbers
{
// One number of a JSON text, in the strict JSON form, with a delimiter (or the end) after it.
struct Token
{
    size_t begin = 0, end = 0;  // byte offsets in the text's UTF-8
    size_t integerDigits = 0;   // digits before a fraction or exponent
    bool plainInteger = false;  // neither a fraction nor an exponent
    bool valuePosition = false; // not where an object's key stands
};

// Every number outside strings, in text order. Strings are delimited as the framework's parser
// and the nesting guard read them ("…" and '…', with backslash escapes). `stray`, when given, is
// set when a number's first character (a digit or a minus) inside an array or object begins no
// such number: the parser would read one there, in its own way.
void forEachNumber (const char* text, size_t size, const std::function<void (const Token&)>& visit, bool* stray = nullptr);

// The text with every integer longer than 18 digits written as a double ("1.2345…e22"), which the
// parser reads safely and close to its value: enough for counts, and for members no one reads.
juce::String withLongIntegersAsDoubles (const juce::String& text);

// The text's JSON object or array after `edit` (when given), in the framework's multi-line layout
// (juce::JSON::toString), with every number written as the text's own characters and every
// \u0000 escape kept (the framework's parser refuses them).
struct Relayout
{
    enum Kind
    {
        notJson, // not a JSON object or array: nothing to lay out
        refused, // JSON that cannot be laid out keeping it: nested beyond the guard, or a number
                 // not in the strict JSON form
        done
    };
    Kind kind = notJson;
    juce::String text; // when done
};
Relayout relayout (const juce::String& text, const std::function<void (juce::var&)>& edit);
} // namespace Lumora::JsonNumbers
