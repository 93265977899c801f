// The engine bridge: building the engine, preparing and loading presets, the defaults a preset
// implies, strength and speed on the voices, key and scale across loads, the module switches and
// the FX crossfade, and that the audio-thread operations never allocate.
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "PresetCheck.h"
#include "StarterPresets.h"
#include "VocalEngine.h"
#include "support/alloc_counter.h"
#include "fx/Compressor.h"
#include "fx/NBandEQ.h"
#include "fx/Reverb.h"
#include "vocoder/audio_flow.h"
#include "vocoder/engine_api.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/polish_pipeline.h"
#include "vocoder/setup.h"
#include "vocoder/tesmar_preset_loader.h"

using Lumora::VocalEngine;

namespace
{
struct JsonDeleter
{
    void operator() (cJSON* item) const { cJSON_Delete (item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

std::string printed (const cJSON* item)
{
    char* text = cJSON_PrintUnformatted (item);
    std::string result = text != nullptr ? text : "";
    cJSON_free (text);
    return result;
}

juce::String starterText (const char* file)
{
    return juce::File (juce::String (LUMORA_SOURCE_DIR) + "/resources/presets/" + file).loadFileAsString();
}

struct VoiceSpec
{
    float clamp;
    float attack;
};

// A valid preset built on the one-voice starter: the given voices (copies of its voice), then
// any further top-level members, given as JSON text each.
juce::String presetWith (std::initializer_list<VoiceSpec> voices, std::initializer_list<std::pair<const char*, const char*>> members = {})
{
    Json doc (cJSON_Parse (starterText ("natural_tune.json").toRawUTF8()));
    EXPECT_NE (nullptr, doc);
    cJSON* list = cJSON_GetObjectItem (doc.get(), "voices");
    Json model (cJSON_Duplicate (cJSON_GetArrayItem (list, 0), true));
    cJSON* fresh = cJSON_CreateArray();
    for (const auto& v : voices)
    {
        cJSON* copy = cJSON_Duplicate (model.get(), true);
        cJSON_ReplaceItemInObject (copy, "clampFactor", cJSON_CreateNumber (v.clamp));
        cJSON_ReplaceItemInObject (copy, "attackTime", cJSON_CreateNumber (v.attack));
        cJSON_AddItemToArray (fresh, copy);
    }
    cJSON_ReplaceItemInObject (doc.get(), "voices", fresh);
    cJSON_ReplaceItemInObject (doc.get(), "numVoices", cJSON_CreateNumber (static_cast<double> (voices.size())));
    for (const auto& [key, value] : members)
    {
        cJSON_DeleteItemFromObject (doc.get(), key);
        cJSON* item = cJSON_Parse (value);
        EXPECT_NE (nullptr, item) << value;
        cJSON_AddItemToObject (doc.get(), key, item);
    }
    return juce::String::fromUTF8 (printed (doc.get()).c_str());
}

// The preset text with its voice group changed by `edit`; empty when it has no group.
template <typename Edit>
juce::String withGroup (const juce::String& text, Edit edit)
{
    juce::var data = juce::JSON::parse (text);
    auto* group = data.getProperty ("group1", {}).getDynamicObject();
    if (group == nullptr)
        return {};
    edit (*group);
    return juce::JSON::toString (data, true);
}

std::unique_ptr<VocalEngine> makeEngine (int rate = 48000, int block = 512)
{
    auto engine = VocalEngine::create (rate, block);
    EXPECT_NE (nullptr, engine) << rate << " / " << block;
    return engine;
}

void load (VocalEngine& engine, const juce::String& text)
{
    const auto check = engine.loadPreset (text);
    ASSERT_TRUE (check.isOk()) << check.message;
}

// The processor's hand-over of a preset to an engine that has been playing.
void takeOver (VocalEngine& engine, const juce::String& text)
{
    Lumora::PresetCheck check;
    const auto prepared = VocalEngine::prepare (text, check);
    ASSERT_NE (nullptr, prepared) << check.message;
    engine.takeOver (*prepared);
}

voice& voiceAt (VocalEngine& engine, int i) { return *engine_api_get_current_preset (engine.engine.get())->voices[i]; }

// A "polish" object from the chain's own writer with every mastering module on custom settings,
// each a little off its built-in values so that a lost setting shows.
std::string customPolish (bool compressorEnabled = true)
{
    polish_t* chain = polish_pipeline_init (48000, nullptr);
    chain->compressor_index = chain->comp_params.index = POLISH_CUSTOM_INDEX;
    chain->comp_params.ratio += 0.5f;
    chain->comp_params.enabled = compressorEnabled ? 1 : 0;
    chain->eq_index = chain->eq_params.index = POLISH_CUSTOM_INDEX;
    chain->eq_params.band3_gain = 2.5f;
    chain->eq_params.enabled = 1;
    chain->reverb_index = chain->reverb_params.index = POLISH_CUSTOM_INDEX;
    chain->reverb_params.mix = 0.25f;
    chain->reverb_params.enabled = 1;
    chain->delay_params.index = POLISH_CUSTOM_INDEX;
    chain->delay_params.wet_db = -14.0f;
    chain->delay_params.enabled = 1;
    polish_pipeline_update_state_to_match_preset (chain);
    Json polish (polish_pipeline_serialize (chain));
    polish_pipeline_destroy (chain);
    return printed (polish.get());
}

std::string writtenPolish (const VocalEngine& engine)
{
    Json polish (polish_pipeline_serialize (engine.chain.get()));
    return printed (polish.get());
}

// A voiced test signal: a 196 Hz sawtooth-like tone with some harmonics, and a little noise.
std::vector<float> testSignal (int length, int rate)
{
    std::vector<float> x (static_cast<size_t> (length));
    juce::Random noise (7);
    for (int i = 0; i < length; ++i)
    {
        const double t = static_cast<double> (i) / rate;
        double s = 0.0;
        for (int h = 1; h <= 8; ++h)
            s += std::sin (2.0 * juce::MathConstants<double>::pi * 196.0 * h * t) / h;
        x[static_cast<size_t> (i)] = static_cast<float> (0.2 * s) + 0.01f * (noise.nextFloat() - 0.5f);
    }
    return x;
}

// Runs the engine and the crossfade over `input` in blocks, as the audio path does.
struct Stereo
{
    std::vector<float> left, right;
};
Stereo runBlocks (VocalEngine& engine, const std::vector<float>& input, int begin, int end, int block, Stereo run = {})
{
    run.left.resize (input.size());
    run.right.resize (input.size());
    std::vector<float> in (static_cast<size_t> (block));
    for (int s = begin; s < end; s += block)
    {
        const int n = std::min (block, end - s);
        std::copy_n (input.begin() + s, n, in.begin());
        engine_api_process (engine.engine.get(), in.data(), run.left.data() + s, run.right.data() + s, n);
        engine.processFxCrossfade (in.data(), run.left.data() + s, run.right.data() + s, n);
    }
    return run;
}
} // namespace

TEST (VocalEngineCreate, BuildsTheEngineChainAndBuffersForARate)
{
    for (const int rate : { 22050, 24000, 32000, 44100, 48000 })
    {
        for (const int block : { 256, 512 })
        {
            auto e = makeEngine (rate, block);
            ASSERT_NE (nullptr, e);
            engine_api_state* h = e->engine.get();
            EXPECT_EQ (engine_api_get_latency_samples (h), e->latencySamples) << rate << " / " << block;
            EXPECT_GT (e->latencySamples, 0);
            EXPECT_EQ (static_cast<size_t> (e->latencySamples), e->dryLine.size());
            EXPECT_EQ (static_cast<size_t> (2 * block), e->interleaved.size());
            EXPECT_GE (e->voiceBases.capacity(), 8u);
            EXPECT_FLOAT_EQ (static_cast<float> (1.0 / (0.02 * rate)), e->fxStep);
            EXPECT_EQ (2, engine_api_get_processing_mode (h));
            EXPECT_EQ (1, engine_api_get_use_internal_sequencer (h));
            EXPECT_EQ (block, engine_api_get_current_buffer_size (h));
            EXPECT_EQ (2, engine_api_get_setup (h)->overlap);
        }
    }

    auto e = makeEngine();
    EXPECT_EQ (VocalEngine::PresetDefaults {}, e->defaults);
    EXPECT_EQ (-1, e->lastKey);
    EXPECT_EQ (-1.0f, e->lastStrength);
    EXPECT_EQ (1.0f, e->fxMix);
    const voice& lead = voiceAt (*e, 0);
    EXPECT_NE (0.8f, lead.clampFactor) << "the first voice keeps the default preset's values";
    for (int i = 1; i < 8; ++i)
    {
        const voice& v = voiceAt (*e, i);
        EXPECT_EQ (0.8f, v.clampFactor);
        EXPECT_EQ (0.8f, v.effectiveClampFactor);
        EXPECT_EQ (2.0f, v.evidenceThreshold);
        EXPECT_EQ (2.0f, v.effectiveEvidenceThreshold);
        EXPECT_EQ (-16.0f, v.unvoicedGainDb);
        EXPECT_EQ (-16.0f, v.hiPassNoiseGainDb);
    }
}

TEST (VocalEngineCreate, RefusedSetupsGiveNoEngine)
{
    const std::pair<int, int> refused[] = { { 30000, 512 }, { 16001, 512 }, { 48000, 0 }, { 48000, -5 }, { 48000, 24001 }, { 0, 512 } };
    for (const auto& [rate, block] : refused)
        EXPECT_EQ (nullptr, VocalEngine::create (rate, block)) << rate << " / " << block;
    EXPECT_NE (nullptr, VocalEngine::create (48000, 24000)) << "half a second is still a block";
}

TEST (VocalEnginePrepare, RefusedTextsCarryTheCheckAndLeaveTheEngineAlone)
{
    Lumora::PresetCheck check;
    EXPECT_EQ (nullptr, VocalEngine::prepare ("not json at all", check));
    EXPECT_EQ (Lumora::PresetCheck::Status::invalid, check.status);
    EXPECT_FALSE (check.message.isEmpty());

    const auto newer = presetWith ({ { 0.5f, 0.1f } }, { { "engineVersion", "99" } });
    EXPECT_EQ (nullptr, VocalEngine::prepare (newer, check));
    EXPECT_EQ (Lumora::PresetCheck::Status::newerEngine, check.status);
    EXPECT_EQ (99, check.engineVersion);

    auto e = makeEngine();
    load (*e, presetWith ({ { 0.8f, 0.05f } }));
    const auto before = e->defaults;
    const auto refused = e->loadPreset (presetWith ({}, { { "numVoices", "3" } }));
    EXPECT_FALSE (refused.isOk());
    EXPECT_EQ (before, e->defaults);
    EXPECT_EQ (0.8f, voiceAt (*e, 0).clampFactor);

    auto prepared = VocalEngine::prepare (starterText ("hard_tune.json"), check);
    ASSERT_NE (nullptr, prepared);
    EXPECT_TRUE (check.isOk());
    EXPECT_NE (nullptr, prepared->json);
    EXPECT_FALSE (prepared->fxBypassed);
    EXPECT_EQ (-1.0f, prepared->pitchCorrectionStrength);
}

TEST (VocalEngineMaps, SpeedAndAttackMeetAtTheBreakpointsAndInvertEachOther)
{
    const std::pair<float, float> breakpoints[] = { { 1.0f, 0.0f }, { 0.67f, 0.05f }, { 0.34f, 0.2f }, { 0.0f, 1.0f } };
    for (const auto& [speed, attack] : breakpoints)
    {
        EXPECT_NEAR (attack, VocalEngine::speedToAttack (speed), 1e-5f) << speed;
        EXPECT_NEAR (speed, VocalEngine::attackToSpeed (attack), 1e-5f) << attack;
    }
    // Outside the control's range: as slow or as fast as it goes.
    EXPECT_NEAR (1.0f, VocalEngine::speedToAttack (-0.5f), 1e-6f);
    EXPECT_EQ (0.0f, VocalEngine::speedToAttack (1.5f));
    EXPECT_NEAR (0.0f, VocalEngine::attackToSpeed (3.0f), 1e-6f);
    EXPECT_NEAR (1.0f, VocalEngine::attackToSpeed (-1.0f), 1e-6f);

    // Between the breakpoints the pieces are continuous, falling and each other's inverse.
    float previous = 2.0f;
    for (int i = 0; i <= 1000; ++i)
    {
        const float speed = static_cast<float> (i) / 1000.0f;
        const float attack = VocalEngine::speedToAttack (speed);
        EXPECT_LT (attack, previous) << speed;
        EXPECT_NEAR (speed, VocalEngine::attackToSpeed (attack), 1e-4f) << speed;
        previous = attack;
    }
}

TEST (VocalEngineDefaults, VoicesPitchCorrectionStrengthAndModules)
{
    // Without voices both midpoints are 0.5: strength 0.5, speed of a 0.5 s attack.
    const auto none = VocalEngine::baseSettingsOf ({});
    EXPECT_FLOAT_EQ (0.5f, none.strength);
    EXPECT_NEAR (0.2125f, none.speed, 1e-6f);

    struct Case
    {
        const char* what;
        juce::String text;
        float strength, speed;
    };
    const Case cases[] = {
        { "one voice", presetWith ({ { 0.8f, 0.05f } }), 0.8f, 0.67f },
        { "midpoints, attack clamped to 1 s", presetWith ({ { 0.2f, 0.1f }, { 1.0f, 3.0f } }), 0.6f, 0.0f },
        { "midpoint of three", presetWith ({ { 0.9f, 0.02f }, { 0.5f, 0.38f }, { 0.7f, 0.1f } }), 0.7f, 0.34f },
        { "strength 0.3", presetWith ({ { 0.8f, 0.05f } }, { { "pitch_correction_strength", "0.3" } }), 0.3f, 0.3f },
        { "strength 1.7", presetWith ({ { 0.8f, 0.05f } }, { { "pitch_correction_strength", "1.7" } }), 1.0f, 1.0f },
        { "strength -0.2", presetWith ({ { 0.8f, 0.05f } }, { { "pitch_correction_strength", "-0.2" } }), 0.0f, 0.0f },
        { "strength 1 (integer)", presetWith ({ { 0.2f, 0.2f } }, { { "pitch_correction_strength", "1" } }), 1.0f, 1.0f },
        { "strength as text", presetWith ({ { 0.8f, 0.05f } }, { { "pitch_correction_strength", "\"0.3\"" } }), 0.8f, 0.67f },
        { "key spelt otherwise", presetWith ({ { 0.8f, 0.05f } }, { { "Pitch_Correction_Strength", "0.3" } }), 0.8f, 0.67f },
    };
    for (const auto& c : cases)
    {
        auto e = makeEngine();
        load (*e, c.text);
        EXPECT_NEAR (c.strength, e->defaults.strength, 1e-5f) << c.what;
        EXPECT_NEAR (c.speed, e->defaults.speed, 1e-5f) << c.what;
        // The voices now stand at their own pair.
        EXPECT_EQ (e->voiceStrength, e->lastStrength) << c.what;
        EXPECT_EQ (e->voiceSpeed, e->lastSpeed) << c.what;
    }

    struct FxCase
    {
        const char* lumora;
        bool fxOn;
    };
    const FxCase fx[] = {
        { R"({"fx_bypassed": true})", false },
        { R"({"FX_Bypassed": true})", false },
        { R"({"fx_bypassed": 1})", true },
        { R"({"fx_bypassed": "true"})", true },
        { R"({"fx_bypassed": false})", true },
        { R"([true])", true },
    };
    for (const auto& c : fx)
    {
        for (const char* key : { "lumora", "LUMORA" })
        {
            auto e = makeEngine();
            load (*e, presetWith ({ { 0.8f, 0.05f } }, { { key, c.lumora } }));
            EXPECT_EQ (c.fxOn, e->defaults.fxOn) << key << ": " << c.lumora;
            EXPECT_EQ (c.fxOn, e->fxOn) << key << ": " << c.lumora;
            EXPECT_EQ (c.fxOn ? 1.0f : 0.0f, e->fxMix) << "no crossfade on a load";
        }
    }

    // The chain modules' defaults are their stages' enabled flags.
    auto e = makeEngine();
    load (*e, presetWith ({ { 0.8f, 0.05f } }, { { "polish", customPolish (false).c_str() } }));
    EXPECT_FALSE (e->defaults.compOn);
    EXPECT_TRUE (e->defaults.eqOn && e->defaults.echoOn && e->defaults.reverbOn);
    EXPECT_FALSE (e->compOn);
    EXPECT_FALSE (e->chain->compressor->enabled);
    load (*e, presetWith ({ { 0.8f, 0.05f } }, { { "polish", customPolish (true).c_str() } }));
    EXPECT_TRUE (e->defaults.compOn);
}

TEST (VocalEnginePitchCorrection, OffsetsFromTheVoicesOwnPairStopAtTheBounds)
{
    auto e = makeEngine();
    load (*e, presetWith ({ { 0.6f, 0.02f }, { 1.0f, 0.08f } })); // strength 0.8, speed of 0.05 s: 0.67
    ASSERT_NEAR (0.8f, e->voiceStrength, 1e-6f);
    ASSERT_NEAR (0.67f, e->voiceSpeed, 1e-5f);

    auto effective = [&] {
        return std::vector<float> { voiceAt (*e, 0).effectiveClampFactor, voiceAt (*e, 1).effectiveClampFactor,
                                    voiceAt (*e, 0).effectiveAttackTime, voiceAt (*e, 1).effectiveAttackTime };
    };
    const auto loaded = effective();
    e->setPitchCorrection (e->voiceStrength, e->voiceSpeed);
    EXPECT_EQ (loaded, effective()) << "the voices' own pair changes nothing";

    struct Case
    {
        float strength, speed;
        float clamp0, clamp1, attack0, attack1;
    };
    const Case cases[] = {
        { 1.0f, 0.67f, 0.8f, 1.0f, 0.02f, 0.08f },  // clamp stops at 1
        { 0.3f, 0.67f, 0.1f, 0.5f, 0.02f, 0.08f },
        { 0.0f, 0.67f, 0.0f, 0.2f, 0.02f, 0.08f },  // and at 0
        { 0.8f, 0.34f, 0.6f, 1.0f, 0.17f, 0.23f },  // 0.2 s: 0.15 s slower
        { 0.8f, 1.0f, 0.6f, 1.0f, 0.0f, 0.03f },    // attack stops at 0
        { 0.8f, 0.0f, 0.6f, 1.0f, 0.97f, 1.0f },    // and at 1 s
        { 0.8f, 0.67f, 0.6f, 1.0f, 0.02f, 0.08f },  // back to the bases
    };
    for (const auto& c : cases)
    {
        e->setPitchCorrection (c.strength, c.speed);
        const auto got = effective();
        EXPECT_NEAR (c.clamp0, got[0], 1e-5f) << c.strength << " / " << c.speed;
        EXPECT_NEAR (c.clamp1, got[1], 1e-5f) << c.strength << " / " << c.speed;
        EXPECT_NEAR (c.attack0, got[2], 1e-5f) << c.strength << " / " << c.speed;
        EXPECT_NEAR (c.attack1, got[3], 1e-5f) << c.strength << " / " << c.speed;
    }
    // The preset's own values stay as loaded.
    EXPECT_FLOAT_EQ (0.6f, voiceAt (*e, 0).clampFactor);
    EXPECT_FLOAT_EQ (0.08f, voiceAt (*e, 1).attackTime);

    // Not a number is ignored rather than written into the voices.
    e->setPitchCorrection (std::nanf (""), 0.5f);
    EXPECT_NEAR (0.6f, voiceAt (*e, 0).effectiveClampFactor, 1e-6f);
}

TEST (VocalEngineKeyAndScale, ALoadKeepsTheKeyAndScaleInForce)
{
    auto e = makeEngine();
    engine_api_state* h = e->engine.get();
    e->applyKeyAndScale (5, 3);
    EXPECT_EQ (5, engine_api_get_key (h));
    EXPECT_EQ (3, engine_api_get_scale_index (h));

    for (const char* file : { "super_vocoder.json", "hard_tune.json" })
    {
        load (*e, starterText (file));
        EXPECT_EQ (5, engine_api_get_key (h)) << file;
        EXPECT_EQ (3, engine_api_get_scale_index (h)) << file;
        EXPECT_EQ (5, engine_api_get_scale_length (h)) << file;
        EXPECT_EQ (5, e->lastKey);
        EXPECT_EQ (3, e->lastScale);
    }

    // Indices outside the tables never reach the engine.
    e->applyKeyAndScale (12, -1);
    e->applyKeyAndScale (-1, 15);
    EXPECT_EQ (5, engine_api_get_key (h));
    EXPECT_EQ (3, engine_api_get_scale_index (h));
    e->applyKeyAndScale (11, 14);
    EXPECT_EQ (11, engine_api_get_key (h));
    EXPECT_EQ (14, engine_api_get_scale_index (h));
}

TEST (VocalEngineModules, SwitchingAModuleAwayAndBackKeepsEveryOtherStageSetting)
{
    for (const bool custom : { true, false })
    {
        auto e = makeEngine();
        load (*e, custom ? presetWith ({ { 0.8f, 0.05f } }, { { "polish", customPolish().c_str() } })
                         : starterText ("natural_tune.json"));
        polish_t* c = e->chain.get();
        const std::string original = writtenPolish (*e);
        const compression_preset comp = c->comp_params;
        const eq_preset eq = c->eq_params;
        const delay_preset echo = c->delay_params;
        const reverb_preset reverb = c->reverb_params;
        const auto& d = e->defaults;
        const bool defaults[5] = { d.fxOn, d.compOn, d.eqOn, d.echoOn, d.reverbOn };
        auto enabledFlags = [c] {
            return std::vector<int> { c->comp_params.enabled, c->eq_params.enabled, c->delay_params.enabled,
                                      c->reverb_params.enabled, c->compressor->enabled, c->band_eq->enabled,
                                      c->reverb->enabled };
        };
        const auto loadedFlags = enabledFlags();

        for (int module = 1; module < 5; ++module)
        {
            bool on[5];
            std::copy (std::begin (defaults), std::end (defaults), on);
            on[module] = ! on[module];
            e->applyModuleSwitches (on[0], on[1], on[2], on[3], on[4]);

            auto expected = loadedFlags;
            expected[static_cast<size_t> (module - 1)] = on[module] ? 1 : 0;
            if (module != 3) // the echo has no switch of its own beside its stage
                expected[static_cast<size_t> (module == 4 ? 6 : module + 3)] = on[module] ? 1 : 0;
            EXPECT_EQ (expected, enabledFlags()) << "module " << module;

            e->applyModuleSwitches (defaults[0], defaults[1], defaults[2], defaults[3], defaults[4]);
            EXPECT_EQ (original, writtenPolish (*e)) << "module " << module << (custom ? " (custom)" : " (built-in)");
            EXPECT_EQ (0, std::memcmp (&comp, &c->comp_params, sizeof comp)) << module;
            EXPECT_EQ (0, std::memcmp (&eq, &c->eq_params, sizeof eq)) << module;
            EXPECT_EQ (0, std::memcmp (&echo, &c->delay_params, sizeof echo)) << module;
            EXPECT_EQ (0, std::memcmp (&reverb, &c->reverb_params, sizeof reverb)) << module;
            EXPECT_EQ (loadedFlags, enabledFlags()) << module;
        }
    }
}

// With the FX module off the engine's input comes out, delayed by the engine's latency, on both
// sides; switched on again, the engine's output returns. Each change fades over 20 ms. A twin
// engine that is never switched gives the engine's own output.
TEST (VocalEngineFxCrossfade, OffGivesTheInputDelayedByTheLatencyAfter20Ms)
{
    constexpr int rate = 48000;
    constexpr int block = 480;
    const int fade = rate / 50;
    auto a = makeEngine (rate, block);
    auto b = makeEngine (rate, block);
    for (auto* e : { a.get(), b.get() })
        load (*e, starterText ("natural_tune.json"));
    const int latency = a->latencySamples;

    const int offAt = 10 * block, onAt = 30 * block, total = 50 * block;
    const auto x = testSignal (total, rate);
    Stereo twin = runBlocks (*b, x, 0, total, block);

    Stereo run = runBlocks (*a, x, 0, offAt, block);
    a->applyModuleSwitches (false, true, true, true, true);
    run = runBlocks (*a, x, offAt, onAt, block, run);
    a->applyModuleSwitches (true, true, true, true, true);
    run = runBlocks (*a, x, onAt, total, block, run);

    for (int i = 0; i < offAt; ++i)
        ASSERT_EQ (twin.left[i], run.left[i]) << i;

    // Fading: neither the engine's output nor the dry input yet.
    const int mid = offAt + fade / 2;
    EXPECT_NE (twin.left[mid], run.left[mid]);
    EXPECT_NE (x[mid - latency], run.left[mid]);
    EXPECT_NEAR (0.5f * (twin.left[mid] + x[mid - latency]), run.left[mid], 2e-3f);

    int exact = 0;
    for (int i = offAt + fade; i < onAt; ++i)
    {
        ASSERT_EQ (x[i - latency], run.left[i]) << i - offAt << " samples after switching off";
        ASSERT_EQ (x[i - latency], run.right[i]) << i - offAt << " samples after switching off";
        ++exact;
    }
    EXPECT_GT (exact, 0);

    for (int i = onAt + fade; i < total; ++i)
    {
        ASSERT_EQ (twin.left[i], run.left[i]) << i - onAt << " samples after switching on";
        ASSERT_EQ (twin.right[i], run.right[i]) << i - onAt << " samples after switching on";
    }
}

// A preset that turns the FX module off applies at once: from the first sample after the load
// the output is the delayed input.
TEST (VocalEngineFxCrossfade, APresetWithFxOffAppliesWithoutAFade)
{
    constexpr int rate = 44100;
    constexpr int block = 256;
    auto e = makeEngine (rate, block);
    const int total = 40 * block;
    const auto x = testSignal (total, rate);
    load (*e, presetWith ({ { 0.8f, 0.05f } }, { { "lumora", R"({"fx_bypassed": true})" } }));
    const Stereo run = runBlocks (*e, x, 0, total, block);
    for (int i = 0; i < total; ++i)
    {
        const float dry = i >= e->latencySamples ? x[i - e->latencySamples] : 0.0f;
        ASSERT_EQ (dry, run.left[i]) << i;
        ASSERT_EQ (dry, run.right[i]) << i;
    }
}

// Faded out with the FX module off, the engine rests: no analysis hop at all, with or without a
// compressor whose threshold follows the statistics (they hold meanwhile), its beat clock still
// moving with a twin's, the output the dry input exactly. The voice moves to another note during
// the pause. Switched on again, the output stays dry while the engine warms up, then fades in:
// after the fade the output is a new engine's fed from the switch (no pitch or phase history from
// before the pause), as loud as the twin that never rested, and no step in the fade is larger than
// the dry input's or the new engine's own.
TEST (VocalEngineFxCrossfade, FadedOutTheEngineRestsAndResumesAsANewEngine)
{
    constexpr int rate = 48000;
    constexpr int block = 480; // not a multiple of the hop
    const int fade = rate / 50;
    const int offAt = 10 * block, onAt = 40 * block, total = 90 * block;
    // 196 Hz until the module has faded out, a higher note from then on.
    const int highFrom = offAt + 5 * block;
    std::vector<float> x = testSignal (total, rate);
    const auto high = testSignal (total, rate * 196 / 330);
    std::copy (high.begin() + highFrom, high.end(), x.begin() + highFrom);

    for (const bool compressor : { false, true })
    {
        SCOPED_TRACE (compressor ? "compressor on" : "compressor off");
        auto a = makeEngine (rate, block);
        auto b = makeEngine (rate, block);
        for (auto* e : { a.get(), b.get() })
        {
            load (*e, starterText ("natural_tune.json"));
            e->applyModuleSwitches (true, compressor, true, true, true);
        }
        const int latency = a->latencySamples;
        const int warmUp = a->warmUpSamples;
        ASSERT_GT (warmUp, latency);

        Stereo twin, run, fresh;
        for (auto* r : { &twin, &run, &fresh })
        {
            r->left.resize (total);
            r->right.resize (total);
        }
        std::unique_ptr<VocalEngine> c; // made at the switch back on, as a new engine
        std::vector<float> in (block);
        const long_term_stats* sa = engine_api_get_stats_ref (a->engine.get());
        long_term_stats held {};
        int64_t hopsAtRest = -1;
        float pitchBefore = 0.0f, pitchAtRest = 0.0f;
        for (int s = 0; s < total; s += block)
        {
            if (s == offAt)
                a->applyModuleSwitches (false, compressor, true, true, true);
            if (s == onAt)
            {
                EXPECT_NEAR (engine_api_get_beat_and_tick (b->engine.get()),
                             engine_api_get_beat_and_tick (a->engine.get()), 0.011f)
                    << "the resting engine's beat clock kept time";
                a->applyModuleSwitches (true, compressor, true, true, true);
                c = makeEngine (rate, block);
                load (*c, starterText ("natural_tune.json"));
                c->applyModuleSwitches (true, compressor, true, true, true);
            }
            std::copy_n (x.begin() + s, block, in.begin());
            a->process (in.data(), run.left.data() + s, run.right.data() + s, block);
            std::copy_n (x.begin() + s, block, in.begin());
            b->process (in.data(), twin.left.data() + s, twin.right.data() + s, block);
            if (c != nullptr)
            {
                std::copy_n (x.begin() + s, block, in.begin());
                c->process (in.data(), fresh.left.data() + s, fresh.right.data() + s, block);
            }

            if (s == offAt - block)
                pitchBefore = engine_api_get_pitch_in_midi (a->engine.get());
            const int64_t hops = a->engine->flow->hop_counter;
            if (a->resting && hopsAtRest < 0)
            {
                hopsAtRest = hops;
                held = *sa;
                pitchAtRest = engine_api_get_pitch_in_midi (a->engine.get());
            }
            if (s + block <= onAt && hopsAtRest >= 0)
            {
                ASSERT_TRUE (a->resting) << s;
                ASSERT_EQ (hopsAtRest, hops) << "no analysis while resting, " << s - offAt << " samples after off";
                ASSERT_EQ (held.mean_rms, sa->mean_rms) << s;
                ASSERT_EQ (held.voiced_prob, sa->voiced_prob) << s;
                ASSERT_EQ (pitchAtRest, engine_api_get_pitch_in_midi (a->engine.get())) << "it heard nothing";
            }
        }
        EXPECT_GE (hopsAtRest, 0) << "the engine never rested";
        EXPECT_FALSE (a->resting);
        EXPECT_NEAR (55.0f, pitchBefore, 0.5f);
        EXPECT_NE (pitchBefore, pitchAtRest) << "the pitch history went with the rest";
        EXPECT_NEAR (64.0f, engine_api_get_pitch_in_midi (a->engine.get()), 0.5f);

        for (int i = 0; i < offAt; ++i)
            ASSERT_EQ (twin.left[i], run.left[i]) << i;
        for (int i = offAt + fade; i < onAt + warmUp; ++i)
        {
            ASSERT_EQ (x[i - latency], run.left[i]) << i - offAt << " samples after switching off";
            ASSERT_EQ (x[i - latency], run.right[i]) << i - offAt << " samples after switching off";
        }
        const int mid = onAt + warmUp + fade / 2;
        EXPECT_NE (x[mid - latency], run.left[mid]) << "fading in after the warm-up";
        for (int i = 0; i < total; ++i)
            ASSERT_TRUE (std::isfinite (run.left[i]) && std::isfinite (run.right[i])) << i;

        auto rmsDb = [] (const std::vector<float>& y, int from, int to)
        {
            double e = 0.0;
            for (int i = from; i < to; ++i)
                e += static_cast<double> (y[i]) * y[i];
            return 10.0 * std::log10 (e / (to - from) + 1e-30);
        };
        auto largestStep = [] (const std::vector<float>& y, int from, int to)
        {
            float m = 0.0f;
            for (int i = from + 1; i < to; ++i)
                m = std::max (m, std::abs (y[i] - y[i - 1]));
            return m;
        };
        const int settled = onAt + warmUp + fade;
        EXPECT_NEAR (rmsDb (twin.left, settled, total), rmsDb (run.left, settled, total), 1.0);
        EXPECT_NEAR (rmsDb (twin.right, settled, total), rmsDb (run.right, settled, total), 1.0);

        // Measured 46 dB: what is left are the statistics, which held over the pause.
        std::vector<float> diffL (total), diffR (total);
        for (int i = 0; i < total; ++i)
        {
            diffL[i] = run.left[i] - fresh.left[i];
            diffR[i] = run.right[i] - fresh.right[i];
        }
        EXPECT_GT (rmsDb (fresh.left, settled, total) - rmsDb (diffL, settled, total), 40.0);
        EXPECT_GT (rmsDb (fresh.right, settled, total) - rmsDb (diffR, settled, total), 40.0);

        // A blend of two signals steps by no more than the larger of their steps, plus the fade's
        // own step times their distance (under 1 here).
        const float allowed = std::max (largestStep (x, onAt - latency, total - latency),
                                        largestStep (fresh.left, settled, total))
                              + a->fxStep;
        EXPECT_LE (largestStep (run.left, onAt, total), allowed);
        EXPECT_LE (largestStep (run.right, onAt, total), allowed);
    }
}

// A preset loaded while the engine plays drops what the outgoing voices rendered and nobody heard
// yet, which would otherwise come out through the incoming preset's group stage. From Super Vocoder
// (voices 18-26 dB up, its stage 14 dB down and distorted) to a copy of it with the stage at 0 dB,
// undistorted and without chorus, the engine's output up to the next frame was those voices' sound
// 14 dB too loud (peak 1.21); it is silent now, and the next frame is heard from the sample before
// its hop.
TEST (VocalEngineLoad, APresetTakenMidNoteDropsWhatTheOutgoingVoicesRendered)
{
    constexpr int rate = 44100;
    constexpr int block = 32;
    auto e = makeEngine (rate, block);
    const auto x = testSignal (rate, rate);
    const auto& superVocoder = Lumora::StarterPresets::all()[3].data;
    const auto openStage = withGroup (superVocoder, [] (juce::DynamicObject& group) {
        group.setProperty ("busGain", 0);
        group.setProperty ("distortionOn", 0);
        group.setProperty ("chorusEnabled", 0);
    });
    ASSERT_TRUE (openStage.isNotEmpty());

    load (*e, superVocoder);
    const int at = rate / 2 + 7;
    Stereo run = runBlocks (*e, x, 0, at, block);
    takeOver (*e, openStage);
    const int silent = e->samplesToNextFrame() - 1;
    run = runBlocks (*e, x, at, at + silent + 64, block, run);
    float before = 0.0f, after = 0.0f;
    for (int i = at; i < at + silent + 64; ++i)
    {
        const float v = std::max (std::abs (run.left[static_cast<size_t> (i)]), std::abs (run.right[static_cast<size_t> (i)]));
        float& peak = i < at + silent ? before : after;
        peak = std::max (peak, v);
    }
    std::printf ("[load mid-note] %d samples to the next frame: peak %.3f, then %.3f\n", silent,
                 static_cast<double> (before), static_cast<double> (after));
    EXPECT_EQ (before, 0.0f);
    EXPECT_GT (after, 0.0f);
}

// A gate switched on by a load mid-note opens at its pattern's next open step, not at once. From
// Super Vocoder (no gate) to a copy whose gate is on with every step shut, the gate kept the
// envelope of the last step it had seen while off and let the voices through for its attack, hold
// and release (peak 0.29 after the load); the output now stays silent.
TEST (VocalEngineLoad, AGateSwitchedOnMidNoteWaitsForItsPattern)
{
    constexpr int rate = 44100;
    constexpr int block = 256;
    auto e = makeEngine (rate, block);
    const int at = rate / 2;
    const int total = at + rate / 4;
    const auto x = testSignal (total, rate);
    const auto& superVocoder = Lumora::StarterPresets::all()[3].data;
    const auto gated = withGroup (superVocoder, [] (juce::DynamicObject& group) {
        group.setProperty ("chopperOn", 1);
        juce::Array<juce::var> shut;
        for (int i = 0; i < 16; ++i)
            shut.add (0);
        group.setProperty ("gateSequencer", shut);
    });
    ASSERT_TRUE (gated.isNotEmpty());

    load (*e, superVocoder);
    Stereo run = runBlocks (*e, x, 0, at, block);
    takeOver (*e, gated);
    run = runBlocks (*e, x, at, total, block, run);
    float after = 0.0f;
    for (int i = at; i < total; ++i)
        after = std::max ({ after, std::abs (run.left[static_cast<size_t> (i)]), std::abs (run.right[static_cast<size_t> (i)]) });
    std::printf ("[load mid-note] a shut gate switched on: peak %.3f after the load\n", static_cast<double> (after));
    EXPECT_EQ (after, 0.0f);
}

TEST (VocalEngineRealTime, AllocationCounterSeesThisBinarysAllocations)
{
    static int* volatile sink = nullptr; // keeps the compiler from eliding the pair
    EXPECT_GT (lumora_test::count_allocations ([] {
                   sink = new int (1);
                   delete sink;
               }),
               0u);
#if ! defined(__SANITIZE_ADDRESS__) && ! defined(__SANITIZE_THREAD__) // a sanitizer's malloc goes uncounted
    EXPECT_GT (lumora_test::count_allocations ([] { cJSON_Delete (cJSON_CreateObject()); }), 0u);
#endif
    EXPECT_GT (lumora_test::count_allocations ([] { juce::String s ("a long enough text to need the heap"); }), 0u);
}

TEST (VocalEngineRealTime, LoadingPreparedPresetsAndProcessingAllocateNothing)
{
    constexpr int block = 512;
    auto e = makeEngine (48000, block);
    const auto x = testSignal (block, 48000);
    std::vector<float> in (x), left (block), right (block);

    Lumora::PresetCheck check;
    std::vector<std::unique_ptr<VocalEngine::PreparedPreset>> prepared;
    for (const auto& record : Lumora::StarterPresets::all())
        prepared.push_back (VocalEngine::prepare (record.data, check));
    prepared.push_back (VocalEngine::prepare (
        presetWith ({ { 0.3f, 0.4f } }, { { "polish", customPolish().c_str() }, { "lumora", R"({"fx_bypassed": true})" },
                                          { "pitch_correction_strength", "0.4" } }),
        check));

    int round = 0;
    for (const auto& p : prepared)
    {
        ASSERT_NE (nullptr, p);
        const bool odd = (++round % 2) != 0;
        e->applyKeyAndScale (round % 12, round % 15);
        EXPECT_NO_ALLOCATIONS (e->loadPrepared (*p));
        EXPECT_NO_ALLOCATIONS ({
            e->applyKeyAndScale ((round + 3) % 12, (round + 4) % 15);
            e->setPitchCorrection (odd ? 0.2f : 0.9f, odd ? 0.1f : 0.8f);
            e->applyModuleSwitches (! odd, odd, ! odd, odd, ! odd);
            std::copy (x.begin(), x.end(), in.begin());
            e->process (in.data(), left.data(), right.data(), block);
            for (int i = 0; i < block; ++i)
            {
                e->interleaved[2 * i] = left[i];
                e->interleaved[2 * i + 1] = right[i];
            }
            polish_pipeline_process (e->chain.get(), e->interleaved.data(), block);
            e->applyModuleSwitches (odd, ! odd, odd, ! odd, odd);
        });
    }
}
