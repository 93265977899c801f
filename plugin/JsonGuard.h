#pragma once
// A guard in front of juce::JSON::parse for texts from outside the plug-in (chain presets, the
// factory catalogue, saved state). JUCE 7's parser recurses once per array or object level without
// a limit, so a deeply nested text overflows the stack; it accumulates the digits of a number in
// fixed-size integers without an overflow check, so an overlong number is read as a wrapped, wrong
// value; and on malformed UTF-8, or a minus at the very end, it steps past the end of the text.
// parseJsonGuarded refuses all of these before the parser sees them.
#include <juce_core/juce_core.h>

namespace Lumora
{
// The deepest array/object nesting accepted. Effect presets need five levels.
constexpr int maxJsonNesting = 64;

// True when the text is valid UTF-8, does not end in a minus, no array or object in it is nested
// deeper than the limit and no number has more digits in a row than the parser's arithmetic holds
// (18; 9 in an exponent).
// Characters inside strings do not count; strings and numbers are delimited as juce::JSON reads
// them.
bool jsonIsSafeToParse (const juce::String& text, int nestingLimit = maxJsonNesting) noexcept;

// juce::JSON::parse of the text, or a void var when the text fails the guard or does not parse.
juce::var parseJsonGuarded (const juce::String& text);
} // namespace Lumora
