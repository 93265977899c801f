#pragma once
// A nesting guard in front of juce::JSON::parse, whose parser recurses once per array or object
// level without a limit: a text nested deep enough overflows the stack. Every text from outside
// the plug-in (chain presets, the factory catalogue, saved state) goes through parseJsonGuarded.
#include <juce_core/juce_core.h>

namespace Lumora
{
// The deepest array/object nesting accepted. Effect presets need five levels.
constexpr int maxJsonNesting = 64;

// True when no array or object in the text is nested deeper than the limit. Brackets inside
// strings do not count; strings are delimited as juce::JSON reads them (double or single quotes,
// a backslash escapes the next character).
bool jsonNestingIsWithin (const juce::String& text, int limit = maxJsonNesting) noexcept;

// juce::JSON::parse of the text, or a void var when the text is nested too deep or does not parse.
juce::var parseJsonGuarded (const juce::String& text);
} // namespace Lumora
