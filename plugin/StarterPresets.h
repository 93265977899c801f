#pragma once
// The five starter presets compiled into the plug-in. Entry 0 is the processor's first preset and
// its fallback when another preset fails.
#include <vector>

#include "PresetRecord.h"

namespace Lumora
{
struct StarterPresets
{
    // Built once (thread-safe), then the same list.
    static const std::vector<PresetRecord>& all();

    // A starter record: id "starter/" + key, author "Tesmar", content version "1".
    static PresetRecord make (const juce::String& key, const juce::String& name, const juce::String& description,
                              const juce::String& data);
};
} // namespace Lumora
