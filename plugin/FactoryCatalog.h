#pragma once
// The factory library embedded in the plug-in: the catalogue's packs, the effect presets by uid,
// and chain presets (a factory effect named by "effect_uid" with a few settings of its own)
// resolved into full effect presets. Everything is built on first use and read-only afterwards,
// so any thread may call these.
#include <map>
#include <vector>

#include "PresetRecord.h"

namespace Lumora
{
struct FactoryCatalog
{
    // The presets of every pack but the starter pack, in catalogue order; entries whose effect is
    // not embedded are left out.
    static const std::vector<PresetRecord>& packPresets();

    // The same list from a catalogue text (the embedded catalogue goes through this).
    static std::vector<PresetRecord> packPresetsFrom (const juce::String& catalogueText);

    // The embedded effect preset uid + ".json"; empty when there is none (and for the catalogue).
    static juce::String effectData (const juce::String& uid);

    // A chain preset (an object with an "effect_uid" and no "voices") as the full effect preset it
    // names, printed on one line; any other text unchanged; empty when the chain's effect is not
    // embedded or does not parse.
    static juce::String resolveChain (const juce::String& text);

    // Every embedded .json resource: file name → text.
    static const std::map<juce::String, juce::String>& bundledFiles();
};
} // namespace Lumora
