#pragma once
// The loaded preset written again with the user's current strength, speed and module switches, as
// the window's "Save As…" stores it. Built on a temporary engine of its own; the audio thread's
// engine is never touched. Message thread (or any thread but the audio thread).
#include <cstdint>

#include <juce_core/juce_core.h>

namespace Lumora
{
class LumoraProcessor;

struct EditedSettings
{
    float strength = 1.0f;
    float speed = 1.0f;
    bool fxOn = true;
    bool compOn = true;
    bool eqOn = true;
    bool echoOn = true;
    bool reverbOn = true;
};

// The preset text with the settings applied, in the engine's formatted JSON layout. A switch that
// differs from the preset's own state becomes a custom stage (the compressor's with its
// de-esser); the effects switch off adds "lumora": {"fx_bypassed": true}. Empty when the engine
// cannot be built at that rate and block (below 1: 48000 Hz, 512) or refuses the text.
juce::String writeEditedPreset (const juce::String& presetText, const EditedSettings& settings, int32_t rate,
                                int32_t block);

// The processor's current record and parameter values at its engine rate and block.
juce::String writeEditedPreset (LumoraProcessor& processor);
} // namespace Lumora
