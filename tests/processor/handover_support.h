#pragma once
// Helpers for the preset hand-over tests: records that differ in a level the engine reports back,
// waiting for the loader and the message loop to settle, and the live-object counts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "LiveCount.h"
#include "PluginProcessor.h"
#include "StarterPresets.h"
#include "processor/processor_fixture.h"
#include "vocoder/engine_api.h"

namespace lumora_handover_test
{
using Lumora::LumoraProcessor;
using Lumora::PresetRecord;
using Lumora::VocalEngine;

// A starter preset with its own "levelAdjustment" (dB), which the loaded engine reports through
// engine_api_get_preset_gain: the record an engine plays can be read back from it.
inline PresetRecord recordWithLevel (int starter, float levelDb, const juce::String& id)
{
    PresetRecord r = Lumora::StarterPresets::all()[static_cast<size_t> (starter)];
    juce::var data = juce::JSON::parse (r.data);
    data.getDynamicObject()->setProperty ("levelAdjustment", levelDb);
    r.data = juce::JSON::toString (data, true);
    r.id = id;
    r.name = id;
    return r;
}

// The same with defaults of its own: strength and speed both `strength`, and the FX module off
// when `fxOff`.
inline PresetRecord recordWithDefaults (int starter, float levelDb, const juce::String& id, float strength, bool fxOff)
{
    PresetRecord r = recordWithLevel (starter, levelDb, id);
    juce::var data = juce::JSON::parse (r.data);
    data.getDynamicObject()->setProperty ("pitch_correction_strength", strength);
    if (fxOff)
    {
        auto* lumora = new juce::DynamicObject();
        lumora->setProperty ("fx_bypassed", true);
        data.getDynamicObject()->setProperty ("lumora", juce::var (lumora));
    }
    r.data = juce::JSON::toString (data, true);
    return r;
}

inline float levelOf (const PresetRecord& r)
{
    return static_cast<float> (juce::JSON::parse (r.data).getProperty ("levelAdjustment", 0.0));
}

// The level of the preset the live engine has loaded; NaN without an engine.
inline float engineLevel (const LumoraProcessor& p)
{
    return p.audio.engine != nullptr ? engine_api_get_preset_gain (p.audio.engine->engine.get()) : std::nanf ("");
}

// Message thread: waits until the loader has no job and every posted message ran (up to 20 s).
inline bool settleLoadsAndMessages (LumoraProcessor& p)
{
    const auto until = juce::Time::getMillisecondCounter() + 20000;
    for (;;)
    {
        lumora_processor_test::pumpMessages();
        if (p.loader.getNumJobs() == 0)
        {
            lumora_processor_test::pumpMessages();
            return true;
        }
        if (juce::Time::getMillisecondCounter() > until)
            return false;
        juce::Thread::sleep (1);
    }
}

// One silent block: the audio thread's take-over of a waiting preset.
inline void runBlock (LumoraProcessor& p, int samples = 256)
{
    juce::AudioBuffer<float> buffer (2, samples);
    buffer.clear();
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
}

inline int livePresets() { return Lumora::LiveCount<VocalEngine::PreparedPreset>::count(); }
inline int liveEngines() { return Lumora::LiveCount<VocalEngine>::count(); }

// The defaults a record's preset implies, read the way the loader reads them.
inline VocalEngine::PresetDefaults defaultsOf (const PresetRecord& r)
{
    VocalEngine::PresetDefaults d;
    EXPECT_NE (LumoraProcessor::preparePreset (r, 44100, 256, d), nullptr) << r.id;
    return d;
}

// The seven parameters a preset's defaults set, as the processor holds them.
inline VocalEngine::PresetDefaults parameterDefaults (const LumoraProcessor& p)
{
    VocalEngine::PresetDefaults d;
    d.strength = p.raw.strength->load();
    d.speed = p.raw.speed->load();
    d.fxOn = p.raw.bypass[0]->load() < 0.5f;
    d.compOn = p.raw.bypass[1]->load() < 0.5f;
    d.eqOn = p.raw.bypass[2]->load() < 0.5f;
    d.echoOn = p.raw.bypass[3]->load() < 0.5f;
    d.reverbOn = p.raw.bypass[4]->load() < 0.5f;
    return d;
}
} // namespace lumora_handover_test
