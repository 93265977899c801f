#pragma once
// The settings file's text: the framework's properties file in XML form, a PROPERTIES element
// holding one VALUE element per key with the attributes "name" and "val".
//
// Read and written here, not by the framework: its XML reader recurses once per element level
// without a limit (a deeply nested file overflows the stack) and adds each entity to the text it
// builds with a copy of everything so far (a value full of &quot; takes time with the square of
// its length), and its writer parses every value as XML first. This reader goes through the text
// once, keeps no stack and refuses what it cannot hold. juce_core only (the fuzz target links just
// this).
#include <cstddef>
#include <cstdint>
#include <optional>

#include <juce_core/juce_core.h>

namespace Lumora::SettingsFile
{
// The largest settings file read; the store never writes a larger one.
inline constexpr int64_t maxBytes = 1 << 20;
// The deepest element nesting read (the file itself needs two levels).
inline constexpr int maxDepth = 32;

// The values in the text, in the order of their names (a repeated name keeps its last value, an
// empty name is skipped). Nothing when the bytes are not strict UTF-8, hold no PROPERTIES
// element, nest deeper than maxDepth or break off inside the XML. A VALUE whose content is an
// element (an older writer's way with values that looked like XML) gives no value.
std::optional<juce::StringPairArray> read (const void* data, size_t size);

// The file's text for these values, each one a "val" attribute.
juce::String write (const juce::StringPairArray& values);
} // namespace Lumora::SettingsFile
