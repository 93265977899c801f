/*
 * Builds the fixed list of starter records once, on first use, by joining a small table of keys
 * and texts with the preset data the factory catalogue holds under the same keys.
 */
#include "StarterPresets.h"

#include "FactoryCatalog.h"

namespace Lumora
{
// Leaves the file path and the links empty, since a starter belongs to no file.
PresetRecord StarterPresets::make (const juce::String& key, const juce::String& name, const juce::String& description,
                                   const juce::String& data)
{
    PresetRecord record;
    record.id = "starter/" + key;
    record.name = name;
    record.author = "Tesmar";
    record.description = description;
    record.source = PresetRecord::starter;
    record.content_version = "1";
    record.data = data;
    return record;
}

const std::vector<PresetRecord>& StarterPresets::all()
{
    // The keys are the uids of the starter pack's effects in the factory catalogue.
    static const std::vector<PresetRecord> presets = []
    {
        struct Starter
        {
            const char* key;
            const char* name;
            const char* description;
        };
        // The order matters: hard_tune is entry 0, the one callers fall back to.
        static constexpr Starter starters[] = {
            { "hard_tune", "Hard Tune", "Hard, fast pitch correction for a robotic lead." },
            { "natural_tune", "Natural Tune", "Gentle correction that keeps the voice human." },
            { "big_chorus", "Big Chorus", "Stacked voices for wide, full hooks." },
            { "super_vocoder", "Super Vocoder", "Classic synth-voice vocoder." },
            { "clean", "Clean", "Noise reduction with no pitch correction." },
        };

        std::vector<PresetRecord> list;
        // The key serves twice: "clean" gives the id "starter/clean" and also selects the
        // catalogue data.
        for (const auto& s : starters)
            list.push_back (make (s.key, s.name, s.description, FactoryCatalog::effectData (s.key)));
        return list;
    }();
    return presets;
}
} // namespace Lumora
