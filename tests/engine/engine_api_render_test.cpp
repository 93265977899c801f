// Whole-engine renders with the resynthesis: ten minutes of a sung phrase through the lead-only
// correction preset, and through a preset with two groups, four kinds of voice and every group
// effect on (the round-trip corpus's voices_and_groups), in random block lengths with tempo, key
// and scale changes along the way.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "vocoder/engine_api.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/preset_io.h"
#include "vocoder/synthesis.h"
#include "vocoder/tesmar_preset_loader.h"

using namespace engine_fixture;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A sung-like phrase: harmonics of a gliding, vibrating f0 under a vowel-ish envelope, with
// breathy noise and pauses, so that voiced, unvoiced and silent hops all occur.
std::vector<float> phrase(int rate, double seconds, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const int n = static_cast<int>(seconds * rate);
    std::vector<float> x(static_cast<size_t>(n));
    double phase = 0.0;
    const double notes[] = {57.3, 59.8, 61.35, 62.7, 64.25, 61.6};
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const int note = static_cast<int>(t / 0.6) % 6;
        const double within = std::fmod(t, 0.6);
        const double midi = notes[note] + 0.3 * std::sin(2.0 * kPi * 5.5 * t);
        phase += 2.0 * kPi * 440.0 * std::pow(2.0, (midi - 69.0) / 12.0) / rate;
        phase = std::fmod(phase, 2.0 * kPi);
        const double gate = within < 0.45 ? std::min(1.0, within / 0.02) * std::min(1.0, (0.45 - within) / 0.02) : 0.0;
        double v = 0.0;
        for (int k = 1; k <= 12; ++k)
            v += std::sin(k * phase) / (k * (1.0 + 0.2 * std::fabs(k - 3.0)));
        const float breath = within > 0.5 && within < 0.55 ? 0.05f * noise(rng) : 0.002f * noise(rng);
        x[static_cast<size_t>(i)] = static_cast<float>(0.25 * gate * v) + breath;
    }
    return x;
}

void render_ten_minutes(const std::string& preset)
{
    SCOPED_TRACE(preset);
    engine_ptr e = make_engine(44100, 512);
    ASSERT_EQ(PRESET_LOADED, engine_api_load_preset_from_file(e.get(), preset.c_str()));
    engine_api_set_use_internal_sequencer(e.get(), 1);
    engine_api_set_pitch_correction_strength(e.get(), 1.0f);
    const std::vector<float> source = phrase(44100, 30.0, 1);
    std::vector<float> in(512), l(512), r(512);
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> len(1, 512);
    const int64_t total = int64_t{600} * 44100;
    int64_t done = 0, bad = 0, calls = 0;
    double energy = 0.0;
    size_t at = 0;
    while (done < total) {
        const int n = len(rng);
        for (int i = 0; i < n; ++i) {
            in[static_cast<size_t>(i)] = source[at];
            at = at + 1 == source.size() ? 0 : at + 1;
        }
        ASSERT_EQ(0, engine_api_process(e.get(), in.data(), l.data(), r.data(), n));
        for (int i = 0; i < n; ++i) {
            bad += !std::isfinite(l[static_cast<size_t>(i)]) || !std::isfinite(r[static_cast<size_t>(i)]);
            energy += static_cast<double>(l[static_cast<size_t>(i)]) * l[static_cast<size_t>(i)];
        }
        done += n;
        // Every half minute the host moves tempo, key and scale.
        if (++calls % 2600 == 0) {
            engine_api_set_tempo(e.get(), 70.0f + static_cast<float>(calls % 97));
            engine_api_set_key(e.get(), &all_keys[calls % 12]);
            engine_api_set_scale(e.get(), &all_scales[calls % 15]);
        }
    }
    EXPECT_EQ(0, bad);
    EXPECT_GT(energy / static_cast<double>(total), 1e-4) << "the render is not silence";
}

}  // namespace

TEST(EngineRender, TenMinutesOfLeadCorrectionGiveNoNaNOrInfinity)
{
    render_ten_minutes(std::string(LUMORA_SOURCE_DIR) + "/tests/engine/data/lead_correction.json");
}

TEST(EngineRender, TenMinutesOfEveryGroupEffectGiveNoNaNOrInfinity)
{
    render_ten_minutes(std::string(LUMORA_SOURCE_DIR) + "/tests/presets/roundtrip/voices_and_groups.json");
}

// A singer's DC offset is no part of the voice: through a time-domain voice, the phrase with −0.3
// added from its first sample comes out without the offset and without a step where it starts,
// at every rate the engine runs at.
TEST(EngineRender, TimeDomainVoiceLeavesTheSingersDcOffsetOut)
{
    for (int rate : {22050, 44100, 48000}) {
        SCOPED_TRACE(rate);
        const std::vector<float> voice = phrase(rate, 2.0, 3);
        std::vector<float> outs[2];
        for (int offset = 0; offset < 2; ++offset) {
            engine_ptr e = make_engine(rate, 256);
            ASSERT_EQ(PRESET_LOADED, engine_api_load_preset_from_file(
                                         e.get(), LUMORA_SOURCE_DIR "/tests/engine/data/lead_correction.json"));
            engine_api_get_current_preset(e.get())->voices[0]->synthesisType = SYNTH_TYPE_TIME_DOMAIN;
            engine_api_refresh_control_params(e.get());
            std::vector<float> in(voice);
            for (float& x : in)
                x -= 0.3f * static_cast<float>(offset);
            std::vector<float> left, right;
            ASSERT_EQ(0, run_blocks(e.get(), in, block_lengths({"256", 256, 256, 0}, static_cast<int>(in.size())),
                                    left, right));
            outs[offset] = left;
        }
        double mean = 0.0;
        for (float x : outs[1])
            mean += x;
        mean /= static_cast<double>(outs[1].size());
        EXPECT_LT(std::fabs(mean), 1e-3) << "the offset comes out";
        // Where the input starts: no louder than the same voice without the offset anywhere.
        float start = 0.0f, plain = 0.0f;
        for (size_t i = 0; i < static_cast<size_t>(rate / 20); ++i)
            start = std::max(start, std::fabs(outs[1][i]));
        for (float x : outs[0])
            plain = std::max(plain, std::fabs(x));
        EXPECT_LT(start, plain) << "a step where the offset starts";
    }
}
