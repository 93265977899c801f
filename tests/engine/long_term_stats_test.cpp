#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "support/alloc_counter.h"
#include "vocoder/long_term_stats.h"

namespace {

struct StatsDeleter {
    void operator()(long_term_stats* s) const { lts_destroy(s); }
};
using StatsPtr = std::unique_ptr<long_term_stats, StatsDeleter>;

StatsPtr make(int mode)
{
    StatsPtr st(lts_init(48000, 512, 750));
    lts_reset(st.get());
    lts_set_mode(st.get(), mode);
    return st;
}

analysis_frame hop(int voiced, float f0, float level, float correlation, float voicedness = 1.0f)
{
    analysis_frame f{};
    f.voiced = voiced;
    f.f0 = f0;
    f.level_db = level;
    f.correlation = correlation;
    f.voicedness = voicedness;
    return f;
}

// Which hops count towards the voice statistics.
TEST(LongTermStats, CountingRules)
{
    struct Case {
        const char* name;
        int mode, voiced;
        float level, correlation;
        bool counts;
    } const cases[] = {
        {"voiced, loud, clean", LTS_MODE_PLUGIN, 1, -30.0f, 0.9f, true},
        {"unvoiced", LTS_MODE_PLUGIN, 0, -30.0f, 0.9f, false},
        {"level −46 dB", LTS_MODE_PLUGIN, 1, -46.0f, 0.9f, false},
        {"level exactly −45 dB", LTS_MODE_PLUGIN, 1, -45.0f, 0.9f, true},
        {"correlation 0.84", LTS_MODE_PLUGIN, 1, -30.0f, 0.84f, false},
        {"correlation exactly 0.85", LTS_MODE_PLUGIN, 1, -30.0f, 0.85f, true},
        {"level not a number", LTS_MODE_PLUGIN, 1, NAN, 0.9f, false},
        {"mode 0", LTS_MODE_MAIN_EQ, 1, -30.0f, 0.9f, true},
        {"mode 1", LTS_MODE_BOTH_EQ, 1, -30.0f, 0.9f, true},
        {"mode 3 updates nothing but the voicing", LTS_MODE_EQ_ONLY, 1, -30.0f, 0.9f, false},
        {"mode 4", LTS_MODE_STATS_ONLY, 1, -30.0f, 0.9f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatsPtr st = make(c.mode);
        const float mean_before = lts_get_mean_f0(st.get());
        const analysis_frame f = hop(c.voiced, 220.0f, c.level, c.correlation, 0.6f);
        EXPECT_NO_ALLOCATIONS(lts_update(st.get(), &f, 1));
        EXPECT_FLOAT_EQ(lts_get_voiced_prob(st.get()), 0.55f);  // every hop, counted or not
        EXPECT_EQ(st->voiced_count, c.counts ? 1 : 0);
        if (c.counts) {
            EXPECT_EQ(st->mean_f0, 220.0f);
            EXPECT_EQ(st->mean_rms, c.level);
            EXPECT_EQ(st->slow_f0, static_cast<float>(180.0 * static_cast<double>(0.999f) + 0.001 * 220.0));
            EXPECT_EQ(st->slow_rms, static_cast<float>(-24.0 * static_cast<double>(0.999f) + 0.001 * c.level));
        } else {
            EXPECT_EQ(lts_get_mean_f0(st.get()), mean_before);
        }
    }
}

// What the getters answer in each mode, before and after counted hops, and what entering a mode
// clears.
TEST(LongTermStats, ModesAndGetters)
{
    StatsPtr st(lts_init(48000, 512, 750));
    EXPECT_EQ(st->mode, 0);
    EXPECT_EQ(st->slow_f0, 0.0f);  // until the reset
    lts_reset(st.get());
    EXPECT_EQ(lts_get_mean_f0(st.get()), 180.0f);
    EXPECT_EQ(lts_get_mean_voiced_rms(st.get()), -24.0f);
    lts_set_mode(st.get(), LTS_MODE_PLUGIN);
    EXPECT_EQ(lts_get_mean_f0(st.get()), 150.0f);
    EXPECT_EQ(lts_get_mean_voiced_rms(st.get()), -30.0f);

    // Running means in mode 2.
    for (float f0 : {200.0f, 300.0f, 250.0f}) {
        const analysis_frame f = hop(1, f0, -20.0f, 0.95f);
        lts_update(st.get(), &f, 0);
    }
    EXPECT_FLOAT_EQ(lts_get_mean_f0(st.get()), 250.0f);
    EXPECT_FLOAT_EQ(lts_get_mean_voiced_rms(st.get()), -20.0f);
    lts_set_mode(st.get(), LTS_MODE_PLUGIN);  // the same mode: nothing happens
    EXPECT_EQ(st->voiced_count, 3);

    // Mode 1 clears the sums and the vocal histogram but leaves the mean until the next hop.
    st->lufs->vocal_histogram[20] = 5.0f;
    st->lufs->vocal_seconds = 3.0f;
    lts_set_mode(st.get(), LTS_MODE_BOTH_EQ);
    EXPECT_EQ(st->voiced_count, 0);
    EXPECT_EQ(st->mean_f0, 250.0f);
    EXPECT_EQ(st->lufs->vocal_histogram[20], 0.0f);
    EXPECT_EQ(st->lufs->vocal_seconds, 0.0f);
    const analysis_frame f = hop(1, 400.0f, -20.0f, 0.95f);
    lts_update(st.get(), &f, 0);
    EXPECT_EQ(st->mean_f0, 400.0f);

    // Mode 0 restores the start values; modes 2 to 4 keep everything.
    lts_set_mode(st.get(), LTS_MODE_STATS_ONLY);
    EXPECT_EQ(st->mean_f0, 400.0f);
    lts_set_mode(st.get(), LTS_MODE_MAIN_EQ);
    EXPECT_EQ(st->mean_f0, 150.0f);
    EXPECT_EQ(st->slow_f0, 180.0f);
    EXPECT_EQ(st->voiced_prob, 0.5f);
    lts_set_mode(st.get(), 9);  // not a mode
    EXPECT_EQ(st->mode, LTS_MODE_MAIN_EQ);
}

// The voicing probability halves its distance to the hop's every hop; NaN starts it again at 0.5.
TEST(LongTermStats, VoicingProbability)
{
    StatsPtr st = make(LTS_MODE_PLUGIN);
    const float expect[] = {0.75f, 0.875f, 0.9375f};
    for (float e : expect) {
        const analysis_frame f = hop(0, 0.0f, -90.0f, 0.0f, 1.0f);
        lts_update(st.get(), &f, 0);
        EXPECT_FLOAT_EQ(lts_get_voiced_prob(st.get()), e);
    }
    const analysis_frame bad = hop(0, 0.0f, -90.0f, 0.0f, NAN);
    lts_update(st.get(), &bad, 0);
    EXPECT_EQ(lts_get_voiced_prob(st.get()), 0.5f);
}

// Peak meters: the current value follows each block and falls at 28 dB/s; the peak holds the
// loudest block of the last 750 ms, then falls the same way; neither goes below −120 dB.
TEST(LongTermStats, PeakMeterRelease)
{
    StatsPtr st = make(LTS_MODE_PLUGIN);
    const int window = st->peak_window_length;
    EXPECT_EQ(window, 70);  // trunc(48000 × 0.75 / 512)
    const float release = st->release_per_block;
    EXPECT_FLOAT_EQ(release, 512.0f / 48000.0f * 28.0f);

    std::vector<float> loud(2 * 512, 0.0f);
    loud[37] = -0.5f;  // peak −6.02 dB
    EXPECT_NO_ALLOCATIONS(lts_update_vocal_peak(st.get(), loud.data(), 512));
    const float top = 20.0f * std::log10(0.5f);
    EXPECT_NEAR(lts_get_vocal_current(st.get()), top, 1e-4f);
    EXPECT_NEAR(lts_get_vocal_peak(st.get()), top, 1e-4f);
    EXPECT_EQ(st->vocal_block_db, lts_get_vocal_current(st.get()));

    for (int k = 1; k <= 480; ++k) {
        EXPECT_NO_ALLOCATIONS(lts_update_vocal_peak_with_silence(st.get()));
        const float current = std::max(top - k * release, -120.0f);
        ASSERT_NEAR(lts_get_vocal_current(st.get()), current, 1e-3f) << k;
        // The loud block stays in the history for window − 1 more blocks.
        const float held = k < window ? top : std::max(top - (k - window + 1) * release, -120.0f);
        ASSERT_NEAR(lts_get_vocal_peak(st.get()), held, 1e-3f) << k;
    }
    EXPECT_EQ(lts_get_vocal_peak(st.get()), -120.0f);

    // A block's peak counts only from the first 2·n values rounded down to a multiple of 8.
    std::vector<float> tail(2 * 13, 0.0f);
    tail[25] = 1.0f;  // value 25 of 26: outside the first 24
    lts_update_vocal_peak(st.get(), tail.data(), 13);
    EXPECT_EQ(st->vocal_block_db, -120.0f);

    // The backing meter writes at the shared position without advancing it, and feeds no loudness.
    const int index = st->peak_write_index;
    const int samples = st->lufs->samples_processed;
    EXPECT_NO_ALLOCATIONS(lts_update_backing_peak(st.get(), loud.data(), 512));
    EXPECT_EQ(st->peak_write_index, index);
    EXPECT_EQ(st->lufs->samples_processed, samples);
    EXPECT_NEAR(lts_get_backing_track_current(st.get()), top, 1e-4f);
    EXPECT_NEAR(lts_get_backing_peak(st.get()), top, 1e-4f);
    // Without vocal updates the position stands still, so the next backing block overwrites the
    // loud one and the peak releases at once.
    lts_update_backing_peak_with_silence(st.get());
    EXPECT_NEAR(lts_get_backing_peak(st.get()), top - release, 1e-4f);
    EXPECT_NEAR(lts_get_backing_track_current(st.get()), top - release, 1e-4f);
    for (int k = 0; k < 600; ++k)
        lts_update_backing_peak_with_silence(st.get());
    EXPECT_EQ(lts_get_backing_track_current(st.get()), -120.0f);
    EXPECT_EQ(lts_get_backing_peak(st.get()), -120.0f);
    // A non-finite peak reads as silence.
    update_vocal_peak_data(st.get(), NAN);
    EXPECT_EQ(st->vocal_block_db, -120.0f);
}

// The vocal peak meter feeds the loudness meter, and its result reads back through the stats.
TEST(LongTermStats, VocalLoudness)
{
    StatsPtr st = make(LTS_MODE_PLUGIN);
    EXPECT_EQ(lts_get_lufs_loudness(st.get()), 1001.0f);
    std::vector<float> block(2 * 512);
    double phase = 0.0;
    for (int k = 0; k < 200; ++k) {
        for (int i = 0; i < 512; ++i) {
            block[2 * i] = block[2 * i + 1] = static_cast<float>(0.1 * std::sin(phase));
            phase += 2.0 * M_PI * 997.0 / 48000.0;
        }
        lts_update_vocal_peak(st.get(), block.data(), 512);
    }
    EXPECT_NEAR(lts_get_lufs_loudness(st.get()), -20.0f, 1.0f);
    lts_reset_lufs(st.get());
    EXPECT_EQ(lts_get_lufs_loudness(st.get()), 1001.0f);
}

}  // namespace
