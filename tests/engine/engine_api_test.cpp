// The engine facade: what a fresh engine reports, the latency in seconds, the sequencer position,
// the tempo fan-out, scale changes and harmony, presets applied from another record, the guards,
// the dry-voice spectrum, creation and destruction, and processing without allocation.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "vocoder/analyzer.h"
#include "vocoder/audio_flow.h"
#include "vocoder/chopper.h"
#include "vocoder/chorus.h"
#include "vocoder/engine_api.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/ring_mod.h"
#include "vocoder/stereo_delay.h"
#include "vocoder/synthesis.h"
#include "vocoder/tesmar_preset_loader.h"
#include "vocoder/vibrato.h"

using namespace engine_fixture;

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> sine(int n, double hz, int rate, float amplitude)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = amplitude * static_cast<float>(std::sin(2.0 * kPi * hz * i / rate));
    return x;
}

}  // namespace

TEST(EngineApi, FreshEngineReportsItsDefaults)
{
    struct fresh {
        int rate, vector_size, latency;
    };
    // The delay is a hop and a half less one sample (h = N/2), whatever the vector size.
    for (const fresh& c : {fresh{48000, 512, 767}, fresh{48000, 256, 767}, fresh{44100, 1024, 767},
                           fresh{22050, 128, 383}, fresh{32000, 300, 767}}) {
        SCOPED_TRACE(c.rate);
        engine_ptr e = make_engine(c.rate, c.vector_size);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(120.0f, engine_api_tempo(e.get()));
        EXPECT_EQ(0.0f, engine_api_get_beat_and_tick(e.get()));
        EXPECT_EQ(16, engine_api_get_engine_version_number());
        EXPECT_EQ(c.vector_size, engine_api_get_current_buffer_size(e.get()));
        EXPECT_EQ(c.latency, engine_api_get_latency_samples(e.get()));
        EXPECT_EQ(0, engine_api_get_use_internal_sequencer(e.get()));
        EXPECT_EQ(0, engine_api_get_key(e.get()));
        EXPECT_EQ(&all_scales[0], engine_api_get_scale(e.get()));
        EXPECT_EQ(7, engine_api_get_scale_length(e.get()));
        EXPECT_FLOAT_EQ(0.9f, engine_api_get_pitch_correction_strength(e.get()));
        EXPECT_EQ(2.0f, engine_api_get_preset_gain(e.get()));
        EXPECT_EQ(1, engine_api_current_preset_uses_pitch_correction(e.get()));
        EXPECT_EQ(16, engine_api_get_sequencer_modulus(e.get()));
        EXPECT_EQ(-1, engine_api_get_harmony_scale_degree(e.get()));
        EXPECT_EQ(0.0f, engine_api_get_correlation(e.get()));
    }
    EXPECT_EQ(0.0f, engine_api_get_correlation(nullptr));
}

// The host side turns the latency into samples by truncating seconds × rate: that must give the
// samples back for every supported rate and overlap.
TEST(EngineApi, LatencySecondsTruncateBackToTheSamples)
{
    for (const valid_fft_size& v : VALID_FFT_SIZES) {
        for (int overlap : {2, 4}) {
            if (overlap == 4 && v.frame_len / 4 < SETUP_MIN_HOP_OVERLAP_4)
                continue;
            engine_ptr e = make_engine(v.sample_rate, 256, overlap);
            ASSERT_NE(nullptr, e) << v.sample_rate << " overlap " << overlap;
            const int samples = engine_api_get_latency_samples(e.get());
            const int hop = e->setup->hop;
            EXPECT_EQ(overlap == 2 ? 3 * hop / 2 - 1 : 2 * hop - 1, samples);
            const double seconds = engine_api_get_latency_seconds(e.get());
            EXPECT_EQ(samples, static_cast<int>(seconds * v.sample_rate)) << v.sample_rate;
            EXPECT_NEAR(static_cast<double>(samples) / v.sample_rate, seconds, 1e-12);
        }
    }
}

TEST(EngineApi, BeatAndTickFromAPosition)
{
    struct position_case {
        float position;
        int beat, tick;
    };
    // The fraction is taken in single precision and truncated.
    const position_case cases[] = {{37.456f, 5, 45}, {31.99f, 31, 98}, {0.07f, 0, 7}, {64.5f, 0, 50},
                                   {-1.25f, 31, 0}, {1e12f, 0, 0}};
    engine_ptr e = make_engine(48000, 512);
    for (const position_case& c : cases) {
        engine_api_set_beat_and_tick(e.get(), c.position);
        EXPECT_EQ(c.beat, e->flow->beat) << c.position;
        EXPECT_EQ(c.tick, e->flow->tick) << c.position;
        EXPECT_FLOAT_EQ(static_cast<float>(c.beat) + static_cast<float>(c.tick) / 100.0f,
                        engine_api_get_beat_and_tick(e.get()));
    }
    engine_api_set_beat_and_tick(e.get(), 37.456f);
    engine_api_set_beat_and_tick(e.get(), std::numeric_limits<float>::quiet_NaN());
    EXPECT_FLOAT_EQ(5.45f, engine_api_get_beat_and_tick(e.get())) << "not a number is ignored";
}

// A position set mid-tick runs on from there: the fraction of the tick already gone by counts, not what
// an earlier position left of its tick.
TEST(EngineApi, ASetPositionRunsOnFromItsFractionOfATick)
{
    engine_ptr e = make_engine(48000, 512);  // 120 BPM: 240 samples a tick
    engine_api_set_use_internal_sequencer(e.get(), 1);
    engine_api_advance_sequencer(e.get(), 100);
    // Beat 2, tick 50 and 0.390625 of it: 93.75 samples gone by, 146.25 to go.
    engine_api_set_beat_and_tick(e.get(), 2.50390625f);
    engine_api_advance_sequencer(e.get(), 146);
    EXPECT_EQ(50, e->flow->tick);
    engine_api_advance_sequencer(e.get(), 1);
    EXPECT_EQ(51, e->flow->tick);
    EXPECT_EQ(2, e->flow->beat);
}

// A tempo reaches the sequencer, both gates (which reload their beat-fraction lengths), the
// stereo delay and both choruses (whose beat-synced sweeps change rate at once); tempos that are
// no positive number change nothing.
TEST(EngineApi, TempoReachesEveryTempoFollower)
{
    engine_ptr e = make_engine(48000, 512);
    tesmar_preset* p = engine_api_get_current_preset(e.get());
    p->group2->gateHoldTime = 1.0f;
    engine_api_set_tesmar_preset(e.get(), p);
    const int hold_at_120 = e->gate2->hold;

    engine_api_set_tempo(e.get(), 90.0f);
    EXPECT_FLOAT_EQ(90.0f, engine_api_tempo(e.get()));
    EXPECT_NEAR(320.0, audio_flow_get_inter_tick_interval(e->flow), 1e-9);  // 48000 · 0.6 / 90
    for (const chopper_state* g : {e->gate1, e->gate2})
        EXPECT_FLOAT_EQ(60.0f / 90.0f, g->seconds_per_beat);
    EXPECT_NEAR(hold_at_120 * 120.0 / 90.0, e->gate2->hold, 1.0) << "the gate's lengths follow the beat";
    EXPECT_FLOAT_EQ(90.0f, e->stereo_delay->bpm);
    for (const chorus_state* ch : e->flow->chorus) {
        EXPECT_FLOAT_EQ(90.0f, ch->bpm);
        EXPECT_FLOAT_EQ(1.0f / ((60.0f / 90.0f) * ch->period_beats), ch->lfo_rate);
    }

    for (float bad : {0.0f, -30.0f, std::numeric_limits<float>::quiet_NaN()}) {
        engine_api_set_tempo(e.get(), bad);
        EXPECT_FLOAT_EQ(90.0f, engine_api_tempo(e.get())) << bad;
        EXPECT_FLOAT_EQ(90.0f, e->stereo_delay->bpm) << bad;
    }
    engine_api_set_tempo(e.get(), std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ(AUDIO_FLOW_MAX_BPM, engine_api_tempo(e.get()));
    EXPECT_FLOAT_EQ(AUDIO_FLOW_MAX_BPM, e->flow->chorus[1]->bpm) << "followers take the tempo in force";
}

// A new scale reaches pitch correction; the voices' harmony steps follow it only when the preset
// says for which scale length they were written.
TEST(EngineApi, ScaleChangeRescalesHarmonyOnlyForAPresetWithAScaleLength)
{
    engine_ptr e = make_engine(48000, 512);
    tesmar_preset* p = engine_api_get_current_preset(e.get());
    p->numVoices = 1;
    const int harmony[12] = {2, 4, -3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(p->voices[0]->harmony, harmony, sizeof harmony);

    p->presetScaleLength = 0;
    std::memcpy(p->voices[0]->scaledHarmony, harmony, sizeof harmony);
    engine_api_set_scale(e.get(), &all_scales[2]);  // five degrees
    EXPECT_EQ(5, engine_api_get_scale_length(e.get()));
    EXPECT_EQ(2, engine_api_get_scale_index(e.get()));
    EXPECT_EQ(2, p->voices[0]->scaledHarmony[0]) << "left unresized";

    p->presetScaleLength = 7;
    engine_api_set_scale(e.get(), &all_scales[3]);
    // 2·5/7 = 1.43, 4·5/7 = 2.86, −3·5/7 = −2.14
    EXPECT_EQ(1, p->voices[0]->scaledHarmony[0]);
    EXPECT_EQ(3, p->voices[0]->scaledHarmony[1]);
    EXPECT_EQ(-2, p->voices[0]->scaledHarmony[2]);

    engine_api_set_key(e.get(), &all_keys[9]);
    EXPECT_EQ(9, engine_api_get_key(e.get()));
    engine_api_set_scale(e.get(), nullptr);
    engine_api_set_key(e.get(), nullptr);
    EXPECT_EQ(&all_scales[3], engine_api_get_scale(e.get()));
    EXPECT_EQ(9, engine_api_key(e.get()));
}

// Strength, clamp factor and attack time are recomputed into every voice's effective settings.
TEST(EngineApi, StrengthControlsReachTheVoices)
{
    engine_ptr e = make_engine(48000, 512);
    tesmar_preset* p = engine_api_get_current_preset(e.get());
    engine_api_set_pitch_correction_strength(e.get(), 1.0f);
    const float full = p->voices[0]->effectiveClampFactor;
    engine_api_set_pitch_correction_strength(e.get(), 0.2f);
    EXPECT_LT(p->voices[0]->effectiveClampFactor, full);
    EXPECT_FLOAT_EQ(0.2f, engine_api_get_pitch_correction_strength(e.get()));
    engine_api_set_mobile_attack_time(e.get(), 0.5f);
    EXPECT_FLOAT_EQ(0.5f, engine_api_get_mobile_attack_time(e.get()));
    EXPECT_GT(p->voices[0]->effectiveAttackTime, 0.0f);
}

// A preset handed in as another record is copied into the engine's one current preset: the
// engine keeps no pointer to the caller's record, which may go away at once.
TEST(EngineApi, PresetFromAnotherRecordIsCopiedIntoTheCurrentOne)
{
    engine_ptr e = make_engine(48000, 512);
    tesmar_preset* current = engine_api_get_current_preset(e.get());
    tesmar_preset* other = tesmar_preset_init();
    ASSERT_NE(nullptr, other);
    other->numVoices = 3;
    other->voices[2]->resynthesisGroup = 1;
    other->voices[2]->glottal->glottalSynthType = 9;
    other->group2->busGain = -4.0f;
    other->group2->ringModEnabled = 1;
    other->group2->ringModF0Mul = 2.5f;
    other->levelAdjustment = -1.5f;
    other->sequencerLength = 3;
    engine_api_set_tesmar_preset(e.get(), other);
    tesmar_preset_destroy(other);

    EXPECT_EQ(current, engine_api_get_current_preset(e.get()));
    EXPECT_EQ(3, current->numVoices);
    EXPECT_EQ(9, current->voices[2]->glottal->glottalSynthType);
    EXPECT_EQ(-4.0f, current->group2->busGain);
    EXPECT_EQ(-1.5f, engine_api_get_preset_gain(e.get()));
    EXPECT_EQ(1, e->flow->ring_mod[1]->enabled);
    EXPECT_EQ(2.5f, e->flow->ring_mod[1]->f0_mul);
    EXPECT_EQ(current, e->synthesis->preset);
    EXPECT_EQ(current, e->flow->preset);
    std::vector<float> in(512, 0.1f), l(512), r(512);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(0, engine_api_process(e.get(), in.data(), l.data(), r.data(), 512));
}

// Group-effect setters reach the module of their own group and only that one.
TEST(EngineApi, GroupEffectSettersReachTheirOwnGroup)
{
    engine_ptr e = make_engine(48000, 512);
    audio_flow_state* f = e->flow;
    engine_api_set_group_2_lfo_ps_enabled(e.get(), 1);
    engine_api_set_group_1_lfo_ps_rate_and_depth(e.get(), 6.0f, 0.1f);
    engine_api_set_group_2_ring_mod_enabled(e.get(), 1);
    engine_api_set_group_1_ring_mod_f0_mul(e.get(), 3.0f);
    engine_api_set_group_2_ring_mod_unvoiced_freq(e.get(), 220.0f);
    EXPECT_EQ(0, f->vibrato[0]->enabled);
    EXPECT_EQ(1, f->vibrato[1]->enabled);
    EXPECT_FLOAT_EQ(0.1f, f->vibrato[0]->depth);
    EXPECT_FLOAT_EQ(0.0f, f->vibrato[1]->depth);
    EXPECT_EQ(0, f->ring_mod[0]->enabled);
    EXPECT_EQ(1, f->ring_mod[1]->enabled);
    EXPECT_FLOAT_EQ(3.0f, f->ring_mod[0]->f0_mul);
    EXPECT_FLOAT_EQ(220.0f, f->ring_mod[1]->unvoiced_freq);
    EXPECT_NE(220.0f, f->ring_mod[0]->unvoiced_freq);

    engine_api_set_vtf_multiplier(e.get(), 7, 1.25f);
    EXPECT_EQ(1.25f, e->current_preset->group2->vtfMultiplier);
    EXPECT_EQ(1.25f, engine_api_get_vtf_multiplier(e.get(), 1));
    engine_api_set_fm_lfo_freq(e.get(), 8, 3.0f);
    engine_api_set_fm_lfo_freq(e.get(), -1, 3.0f);
    engine_api_set_fm_lfo_freq(e.get(), 7, 3.0f);
    EXPECT_EQ(3.0f, engine_api_get_lfo_freq(e.get(), 7));
    EXPECT_EQ(0.0f, engine_api_get_lfo_freq(e.get(), 8));
}

// The dry voice's spectrum is published only while the tap is on, and shows the sung frequency.
TEST(EngineApi, DryVoiceSpectrumShowsTheInputWhileEnabled)
{
    engine_ptr e = make_engine(48000, 512);
    std::vector<float> tone = sine(48000, 1000.0, 48000, 0.3f), l(tone.size()), r(tone.size());
    std::vector<float> bins(2048);
    EXPECT_EQ(0, engine_api_process(e.get(), tone.data(), l.data(), r.data(), 512));
    EXPECT_EQ(0, engine_api_get_dry_vocal_spectrum(e.get(), bins.data(), 2048));

    EXPECT_EQ(0, engine_api_set_dry_vocal_spectrum_enabled(e.get(), 1));
    for (size_t pos = 0; pos + 512 <= tone.size(); pos += 512)
        engine_api_process(e.get(), tone.data() + pos, l.data() + pos, r.data() + pos, 512);
    const int n = engine_api_get_dry_vocal_spectrum(e.get(), bins.data(), 2048);
    ASSERT_EQ(1024, n);  // fft_len / 2
    const int peak = static_cast<int>(std::max_element(bins.begin(), bins.begin() + n) - bins.begin());
    EXPECT_NEAR(1000.0 / e->setup->bin_hz, peak, 1.0);
    EXPECT_EQ(1, engine_api_set_dry_vocal_spectrum_enabled(e.get(), 0));
}

// Engines at every kind of setup come and go a hundred times (the sanitizer build checks that
// nothing leaks and nothing is read after it was freed); bad setups give no engine.
TEST(EngineApi, HundredEnginesAreCreatedAndDestroyed)
{
    struct kind {
        int rate, vector_size, overlap;
    };
    const kind kinds[] = {{48000, 512, 2}, {44100, 256, 2}, {22050, 128, 2}, {32000, 300, 2}, {48000, 1024, 4}};
    std::vector<float> in(1024, 0.05f), l(1024), r(1024);
    for (int i = 0; i < 100; ++i) {
        const kind& k = kinds[i % 5];
        engine_ptr e = make_engine(k.rate, k.vector_size, k.overlap);
        ASSERT_NE(nullptr, e) << i;
        ASSERT_EQ(0, engine_api_process(e.get(), in.data(), l.data(), r.data(), k.vector_size));
    }

    engine_test::LogCapture log(0);
    EXPECT_EQ(nullptr, engine_api_init(nullptr));
    // Overlap 4 at 22050 Hz leaves a hop too short for the output cross-fade: no ring, no engine.
    EXPECT_EQ(nullptr, make_engine(22050, 128, 4));
    engine_api_destroy(nullptr);
    const auto& lines = log.logged();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(1, lines.back().level);
    EXPECT_EQ("invalid pointer supplied", lines.back().text);
}

// Processing and the per-block setters allocate nothing, whatever the block lengths.
TEST(EngineApi, ProcessAndSettersAllocateNothing)
{
    engine_ptr e = make_engine(44100, 512);
    ASSERT_EQ(0, engine_api_load_preset_from_file(
                     e.get(), (std::string(LUMORA_SOURCE_DIR) + "/tests/engine/data/lead_correction.json").c_str()));
    engine_api_set_use_internal_sequencer(e.get(), 1);
    std::vector<float> tone = sine(44100, 233.0, 44100, 0.4f), l(tone.size()), r(tone.size());
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> len(1, 512);
    size_t pos = 0;
    int call = 0;
    EXPECT_NO_ALLOCATIONS(while (pos + 512 <= tone.size()) {
        const int n = len(rng);
        engine_api_process(e.get(), tone.data() + pos, l.data() + pos, r.data() + pos, n);
        pos += static_cast<size_t>(n);
        ++call;
        engine_api_set_key(e.get(), &all_keys[call % 12]);
        engine_api_set_scale(e.get(), &all_scales[call % 15]);
        engine_api_set_pitch_correction_strength(e.get(), static_cast<float>(call % 10) / 10.0f);
        engine_api_set_tempo(e.get(), 90.0f + static_cast<float>(call % 40));
        engine_api_set_beat_and_tick(e.get(), static_cast<float>(call) * 0.37f);
        engine_api_get_pitch_in_midi(e.get());
        engine_api_get_harmony_scale_degree(e.get());
        engine_api_get_latency_seconds(e.get());
    });
}
