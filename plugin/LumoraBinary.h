#pragma once
// The plug-in's embedded resources. The tables and named constants (for example
// LumoraBinary::tesmar_wordmark_svg and tesmar_wordmark_svgSize) come from the generated code; the
// lookups are ours: the generated getNamedResource matches a hash alone, so a name that is not a
// resource but shares a hash with one would return that resource.
#include "LumoraBinaryData.h"

namespace LumoraBinary
{
using namespace LumoraBinaryData;

// The resource-name hash: h = 31 × h + c over the name's bytes as signed chars, 32-bit wrap-around.
unsigned int resourceNameHash (const char* resourceNameUTF8) noexcept;

// The bytes of the resource with exactly this name and their count; null and 0 for any other name
// (including a null name and a file name such as "factory_catalog.json").
const char* getNamedResource (const char* resourceNameUTF8, int& dataSizeInBytes) noexcept;

// The file name the resource was made from; null for a name that is not a resource.
const char* getNamedResourceOriginalFilename (const char* resourceNameUTF8) noexcept;
} // namespace LumoraBinary
