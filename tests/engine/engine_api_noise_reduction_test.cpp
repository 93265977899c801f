// The facade's noise-reduction operations: the switches, the profile and its 40-band report, the
// applied change, the silence query, the hand-over to the resynthesis, and no allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine_fixture.h"
#include "support/alloc_counter.h"
#include "vocoder/analyzer.h"
#include "vocoder/engine_api.h"
#include "vocoder/noise_reduction.h"
#include "vocoder/synthesis.h"

using namespace engine_fixture;

namespace {

std::vector<float> white_noise(size_t n, double rms, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, rms);
    std::vector<float> x(n);
    for (float& v : x)
        v = static_cast<float>(g(rng));
    return x;
}

}  // namespace

// The resynthesis gets the analyzer's noise reduction; each switch reads back what was set and
// reaches the module; without an engine the setters do nothing and the getters read 0.
TEST(EngineApiNoiseReduction, SwitchesReachTheAnalyzersNoiseReduction)
{
    engine_ptr e = make_engine(48000, 512);
    ASSERT_NE(nullptr, e);
    noise_reduction_state* nr = e->analyzer->noise_reduction;
    ASSERT_NE(nullptr, nr);
    EXPECT_EQ(nr, e->synthesis->noise_reduction);

    struct Switch {
        const char* name;
        void (*set)(engine_api_state*, int);
        int (*get)(const engine_api_state*);
        int32_t noise_reduction_state::*field;
        int fresh;
    };
    const Switch switches[] = {
        {"bypass", engine_api_set_noise_reduction_bypass, engine_api_get_noise_reduction_bypass,
         &noise_reduction_state::bypass, 0},
        {"subtraction", engine_api_set_spectral_subtraction_enabled, engine_api_get_spectral_subtraction_enabled,
         &noise_reduction_state::subtraction_enabled, 1},
        {"EQ correction", engine_api_set_eq_correction_enabled, engine_api_get_eq_correction_enabled,
         &noise_reduction_state::eq_enabled, 1},
    };
    for (const Switch& s : switches) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.fresh, s.get(e.get()));
        for (int v : {1 - s.fresh, s.fresh}) {
            s.set(e.get(), v);
            EXPECT_EQ(v, s.get(e.get()));
            EXPECT_EQ(v, nr->*s.field);
        }
        s.set(nullptr, 1);
        EXPECT_EQ(0, s.get(nullptr));
    }
    engine_api_set_update_noise_profile(e.get(), 0);
    EXPECT_EQ(0, nr->update_profile);
    engine_api_set_update_noise_profile(e.get(), 1);
    EXPECT_EQ(1, nr->update_profile);
}

// Noise through the whole engine: the floor is learned, the applied field is the latest hop's
// change, the engine reports silence; the 40-band report reads the floor; a reset starts the
// learning over; an installed profile is what the report reads back.
TEST(EngineApiNoiseReduction, ProfileFloorAndAppliedField)
{
    engine_ptr e = make_engine(44100, 512);
    ASSERT_NE(nullptr, e);
    const int bins = e->setup->fft_len / 2;
    const std::vector<float> noise = white_noise(static_cast<size_t>(3 * 44100), std::pow(10.0, -60.0 / 20), 11);
    std::vector<float> left, right;
    ASSERT_EQ(0, run_blocks(e.get(), noise, block_lengths({"512", 512, 0, 0}, static_cast<int>(noise.size())), left, right));
    noise_reduction_state* nr = e->analyzer->noise_reduction;
    EXPECT_GT(nr->profile_frames, 100);
    EXPECT_EQ(1, engine_api_get_is_silent(e.get()));

    std::vector<float> applied(static_cast<size_t>(bins), 1.0f);
    engine_api_get_applied_nr_field(e.get(), applied.data());
    EXPECT_TRUE(std::equal(applied.begin(), applied.end(), e->analyzer->frame_out->applied_nr));
    std::vector<float> mid(applied.begin() + bins / 16, applied.begin() + bins / 2);
    std::nth_element(mid.begin(), mid.begin() + static_cast<long>(mid.size() / 2), mid.end());
    EXPECT_LT(mid[mid.size() / 2], -8.0f);

    // White noise is flat: its learned floor reads the same in every mel band (unit-sum bands
    // average the bins), within a few dB.
    float bands[NOISE_REDUCTION_FLOOR_BANDS];
    engine_api_copy_and_reduce_noise_floor(e.get(), bands);
    const auto [lo, hi] = std::minmax_element(bands + 4, bands + 36);
    EXPECT_LT(*hi - *lo, 3.0f);
    EXPECT_GT(*lo, -110.0f);

    engine_api_reset_noise_profile(e.get());
    EXPECT_EQ(0.0f, nr->floor_db);
    EXPECT_EQ(0, nr->profile_frames);
    EXPECT_EQ(0, engine_api_get_is_silent(e.get()));

    std::vector<float> flat(static_cast<size_t>(bins), -60.0f);
    EXPECT_EQ(0, engine_api_set_noise_profile(e.get(), flat.data()));
    engine_api_copy_and_reduce_noise_floor(e.get(), bands);
    for (int b = 0; b < NOISE_REDUCTION_FLOOR_BANDS; ++b)
        EXPECT_NEAR(bands[b], -60.0f, 0.01f) << b;
    EXPECT_EQ(1, engine_api_set_noise_profile(e.get(), nullptr));
    EXPECT_EQ(1, engine_api_set_noise_profile(nullptr, flat.data()));
}

// Every noise-reduction operation of the facade is callable from the audio thread: none allocates.
TEST(EngineApiNoiseReduction, OperationsDoNotAllocate)
{
    engine_ptr e = make_engine(48000, 256);
    ASSERT_NE(nullptr, e);
    const int bins = e->setup->fft_len / 2;
    std::vector<float> profile(static_cast<size_t>(bins), -70.0f), applied(static_cast<size_t>(bins));
    float bands[NOISE_REDUCTION_FLOOR_BANDS];
    int sink = 0;
    EXPECT_NO_ALLOCATIONS({
        engine_api_reset_noise_profile(e.get());
        engine_api_set_update_noise_profile(e.get(), 1);
        sink += engine_api_set_noise_profile(e.get(), profile.data());
        engine_api_copy_and_reduce_noise_floor(e.get(), bands);
        engine_api_get_applied_nr_field(e.get(), applied.data());
        engine_api_set_noise_reduction_bypass(e.get(), 0);
        sink += engine_api_get_noise_reduction_bypass(e.get());
        engine_api_set_spectral_subtraction_enabled(e.get(), 1);
        sink += engine_api_get_spectral_subtraction_enabled(e.get());
        engine_api_set_eq_correction_enabled(e.get(), 1);
        sink += engine_api_get_eq_correction_enabled(e.get());
        sink += engine_api_get_is_silent(e.get());
    });
    EXPECT_EQ(2, sink);
}
