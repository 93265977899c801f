#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "support/python.h"
#include "vocoder/kesh_util.h"
#include "vocoder/mel_banks.h"
#include "vocoder/noise_reduction.h"

namespace {

struct setup_deleter {
    void operator()(::setup* s) const { std::free(s); }
};
struct nr_deleter {
    void operator()(noise_reduction_state* n) const { noise_reduction_destroy(n); }
};
struct banks_deleter {
    void operator()(mel_banks* b) const { mel_banks_destroy(b); }
};

struct Reduction {
    std::unique_ptr<::setup, setup_deleter> s;
    std::unique_ptr<noise_reduction_state, nr_deleter> nr;
    int N = 0;

    explicit Reduction(int rate = 44100) : s(engine_test::make_setup(rate))
    {
        if (s)
            nr.reset(noise_reduction_init(s.get()));
        N = s ? s->fft_len / 2 : 0;
    }
    noise_reduction_state* operator->() const { return nr.get(); }
    noise_reduction_state* get() const { return nr.get(); }
    int bin(double hz) const { return static_cast<int>(std::lround(hz / s->bin_hz)); }
};

// Stationary noise at −60 dB: every bin within 0.05 dB under it, a fresh draw per frame.
std::vector<float> noise_frame(int n, std::mt19937& rng)
{
    std::uniform_real_distribution<float> jitter(-0.05f, 0.0f);
    std::vector<float> x(static_cast<size_t>(n));
    for (float& v : x)
        v = -60.0f + jitter(rng);
    return x;
}

// Harmonics of f0 at −20 dB with a Hann main lobe (−6 dB one bin off, −20 dB two bins off) over
// the noise.
void add_tone(std::vector<float>& x, const Reduction& r, double f0)
{
    const double drop[] = {0.0, 6.0, 20.0};
    for (double f = f0; f < 5000.0; f += f0) {
        const int c = r.bin(f);
        for (int d = -2; d <= 2; ++d)
            x[static_cast<size_t>(c + d)] = std::max(x[static_cast<size_t>(c + d)], static_cast<float>(-20.0 - drop[std::abs(d)]));
    }
}

void learn(Reduction& r, int frames, std::mt19937& rng)
{
    for (int i = 0; i < frames; ++i)
        noise_reduction_update_profile(r.get(), noise_frame(r.N, rng).data(), -60.0f);
}

}  // namespace

// After learning −60 dB stationary noise, threshold 12: the pauses are pulled down at 20 % per
// frame towards −24 dB (−4.8, −8.6, −11.7 dB after 1, 2, 3 frames), a gated 440 Hz tone is not
// learned, and once three strongly voiced frames engaged the hold its harmonics pass within
// 0.5 dB, while the next pause goes down again.
TEST(NoiseReduction, StationaryNoiseIsPulledDownAndTheToneKept)
{
    Reduction r;
    ASSERT_TRUE(r.get());
    std::mt19937 rng(1);
    learn(r, 150, rng);
    EXPECT_FLOAT_EQ(r->floor_db, -60.0f);
    const int lo = r.bin(100.0), hi = r.bin(15000.0);

    const auto pause_gain = [&] {
        // The gain of the bins that peak regions cover, as the median over the band.
        std::vector<float> g;
        for (int i = lo; i < hi; ++i)
            if (r->applied[i] != 0.0f)
                g.push_back(r->applied[i]);
        std::nth_element(g.begin(), g.begin() + g.size() / 2, g.end());
        return g.empty() ? 0.0f : g[g.size() / 2];
    };
    const double expect[] = {-4.8, -8.64, -11.71, -14.17, -16.13};
    std::vector<float> out(static_cast<size_t>(r.N));
    for (int f = 0; f < 40; ++f) {
        const std::vector<float> x = noise_frame(r.N, rng);
        noise_reduction_update_profile(r.get(), x.data(), -60.0f);
        noise_reduction_compand2(r.get(), x.data(), out.data(), r.N, 12.0f, 2.0f, 0.1f);
        if (f < 5) {
            EXPECT_NEAR(pause_gain(), expect[f], 0.1) << "pause frame " << f + 1;
        }
    }
    EXPECT_NEAR(pause_gain(), -24.0, 0.1);

    // The tone, strongly voiced, louder than the floor: never learned.
    const int64_t learned = r->profile_frames;
    for (int f = 0; f < 10; ++f) {
        std::vector<float> x = noise_frame(r.N, rng);
        add_tone(x, r, 440.0);
        noise_reduction_update_profile(r.get(), x.data(), -20.0f);
        noise_reduction_compand2(r.get(), x.data(), out.data(), r.N, 12.0f, 2.0f, 0.95f);
        if (f < 2)
            continue;  // the hold takes three strong frames to engage
        for (double h = 440.0; h < 5000.0; h += 440.0) {
            const size_t c = static_cast<size_t>(r.bin(h));
            EXPECT_NEAR(out[c], x[c], 0.5) << "tone frame " << f + 1 << ", harmonic at " << h << " Hz";
        }
    }
    EXPECT_EQ(learned, r->profile_frames);

    // The next pause goes down again.
    for (int f = 0; f < 40; ++f) {
        const std::vector<float> x = noise_frame(r.N, rng);
        noise_reduction_compand2(r.get(), x.data(), out.data(), r.N, 12.0f, 2.0f, 0.1f);
    }
    EXPECT_LT(pause_gain(), -12.0f);
}

// The voicing hold: three consecutive frames above 0.8 set it to 24, every further one renews
// it, any other frame counts it down and restarts the count of strong frames.
TEST(NoiseReduction, VoicingHold)
{
    struct Case {
        const char* name;
        std::vector<float> control;
        std::vector<int> hold;  // after each frame
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"three strong, then weak", {0.9f, 0.9f, 0.9f, 0.5f}, {0, 0, 24, 23}},
        {"renewed from the third strong frame on", {0.9f, 0.9f, 0.9f, 0.5f, 0.5f, 0.9f, 0.9f, 0.95f, 0.9f},
         {0, 0, 24, 23, 22, 22, 22, 24, 24}},
        {"interrupted count", {0.9f, 0.9f, 0.5f, 0.9f, 0.9f}, {0, 0, 0, 0, 0}},
        {"0.8 is not strong", {0.8f, 0.8f, 0.8f}, {0, 0, 0}},
        {"NaN is not strong", {0.9f, 0.9f, 0.9f, nan}, {0, 0, 24, 23}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reduction r;
        ASSERT_TRUE(r.get());
        std::vector<float> x(static_cast<size_t>(r.N), -50.0f), out(x.size());
        for (size_t i = 0; i < c.control.size(); ++i) {
            noise_reduction_compand2(r.get(), x.data(), out.data(), r.N, 12.0f, 2.0f, c.control[i]);
            EXPECT_EQ(c.hold[i], r->hold) << "frame " << i;
        }
    }
}

// Bypass: the frame passes untouched, applied is 0, nothing is learned. Without subtraction only
// the EQ spread is added, unweighted; with both off the frame passes unchanged.
TEST(NoiseReduction, BypassAndSwitches)
{
    Reduction r;
    ASSERT_TRUE(r.get());
    std::mt19937 rng(2);
    learn(r, 150, rng);
    std::vector<float> out(static_cast<size_t>(r.N));
    for (int f = 0; f < 10; ++f) {
        const std::vector<float> x = noise_frame(r.N, rng);
        noise_reduction_compand2(r.get(), x.data(), out.data(), r.N, 12.0f, 2.0f, 0.1f);
    }
    std::vector<float> eq(static_cast<size_t>(r.N));
    for (int i = 0; i < r.N; ++i)
        eq[static_cast<size_t>(i)] = 3.0f * std::sin(static_cast<float>(i) * 0.01f);
    noise_reduction_set_eq_corection(r.get(), eq.data());

    noise_reduction_set_bypass(r.get(), 1);
    const std::vector<float> x = noise_frame(r.N, rng);
    std::vector<float> y = x;
    const int64_t learned = r->profile_frames;
    noise_reduction_update_profile(r.get(), y.data(), -60.0f);
    noise_reduction_compand2(r.get(), y.data(), y.data(), r.N, 12.0f, 2.0f, 0.1f);
    EXPECT_EQ(y, x);
    EXPECT_TRUE(std::all_of(r->applied, r->applied + r.N, [](float v) { return v == 0.0f; }));
    EXPECT_EQ(learned, r->profile_frames);
    EXPECT_EQ(1, noise_reduction_get_bypass(r.get()));
    noise_reduction_set_bypass(r.get(), 0);

    // EQ only: each region's bins take the EQ value of the region's peak, at full weight.
    noise_reduction_set_subtraction_enabled(r.get(), 0);
    noise_reduction_compand2(r.get(), x.data(), out.data(), r.N, 12.0f, 2.0f, 0.1f);
    int covered = 0;
    for (int i = 0; i < r.N; ++i) {
        const float added = out[static_cast<size_t>(i)] - x[static_cast<size_t>(i)];
        ASSERT_NEAR(r->applied[i], added, 1e-4);
        ASSERT_FLOAT_EQ(r->gain[i], 0.0f);
        if (added != 0.0f) {
            ++covered;
            // The value comes from some bin of the same region: never further than the region.
            ASSERT_LT(std::fabs(added), 3.0f + 1e-5f);
        }
    }
    EXPECT_GT(covered, r.N / 2);

    noise_reduction_set_eq_enabled(r.get(), 0);
    noise_reduction_compand2(r.get(), x.data(), out.data(), r.N, 12.0f, 2.0f, 0.1f);
    EXPECT_EQ(out, x);
}

// Learning the floor: the level slides down 1 dB per learned frame for the first 25 frames, then
// jumps to any lower frame level; frames more than 4 dB above it, at −120 dB or not finite are not
// learned; the profile is the 11-bin moving average of the raw profile, one bin up.
TEST(NoiseReduction, LearningTheFloor)
{
    Reduction r;
    ASSERT_TRUE(r.get());
    std::vector<float> m(static_cast<size_t>(r.N));
    for (int i = 0; i < r.N; ++i)
        m[static_cast<size_t>(i)] = -70.0f + 0.01f * static_cast<float>(i);  // a ramp
    for (int f = 1; f <= 25; ++f) {
        noise_reduction_update_profile(r.get(), m.data(), -50.0f);
        ASSERT_FLOAT_EQ(r->floor_db, static_cast<float>(-f));
    }
    noise_reduction_update_profile(r.get(), m.data(), -50.0f);
    EXPECT_FLOAT_EQ(r->floor_db, -50.0f);
    EXPECT_EQ(26, r->profile_frames);
    for (float level : {-45.9f, -120.0f, -200.0f, std::numeric_limits<float>::quiet_NaN(),
                        -std::numeric_limits<float>::infinity()}) {
        noise_reduction_update_profile(r.get(), m.data(), level);
        EXPECT_EQ(26, r->profile_frames) << level;
    }
    noise_reduction_update_profile(r.get(), m.data(), -46.0f);
    EXPECT_EQ(27, r->profile_frames);
    // A moving average keeps a ramp: profile[k] = raw[k + 1] away from the ends.
    for (int k = 10; k < r.N - 10; ++k)
        ASSERT_NEAR(r->profile[k], r->profile_raw[k + 1], 1e-3) << k;

    noise_reduction_reset_profiler(r.get());
    EXPECT_EQ(0.0f, r->floor_db);
    EXPECT_EQ(0, r->profile_frames);
    EXPECT_NEAR(r->profile[100], r->profile_raw[101], 1e-3);  // the profile stays
    noise_reduction_set_update_profile(r.get(), 0);
    noise_reduction_update_profile(r.get(), m.data(), -50.0f);
    EXPECT_EQ(0, r->profile_frames);
}

// The learned floor is the moving average (11 bins, centred one bin up) of the raw profile, each
// window summed on its own: within rounding of the library's running-sum filter on noisy spectra
// with harmonics and floored bins, the edges bit for bit, and the last bin left alone.
TEST(NoiseReduction, ProfileIsTheMovingAverageOfTheRawProfile)
{
    for (int rate : {22050, 48000}) {
        SCOPED_TRACE(rate);
        Reduction r(rate);
        ASSERT_TRUE(r.get());
        const int n = r.N - 1, half = 5;
        std::mt19937 rng(static_cast<uint32_t>(rate));
        std::normal_distribution<float> nd(-60.0f, 5.0f);
        std::vector<float> x(static_cast<size_t>(r.N)), expect(static_cast<size_t>(n));
        const float last = r->profile[n];
        float worst = 0.0f;
        for (int f = 0; f < 40; ++f) {
            for (float& v : x)
                v = nd(rng);
            add_tone(x, r, 150.0 + 10.0 * f);
            if (f % 3 == 2)
                std::fill(x.begin() + 3 * r.N / 4, x.end(), -120.0f);
            noise_reduction_update_profile(r.get(), x.data(), -60.0f);
            ASSERT_EQ(f + 1, r->profile_frames);
            kesh_util_mov_avg_filter(r->profile_raw + 1, n, expect.data(), 11);
            for (int k = 0; k < n; ++k) {
                const float e = expect[static_cast<size_t>(k)];
                if (k <= half || k >= n - half - 1) {
                    ASSERT_EQ(e, r->profile[k]) << "frame " << f << " bin " << k;
                }
                worst = std::max(worst, std::fabs(r->profile[k] - e));
            }
        }
        EXPECT_LT(worst, 1e-3f);
        EXPECT_EQ(last, r->profile[n]);
    }
}

// A frame that cannot be reduced to finite values passes as it came in, with applied 0, and
// learning starts over; profile and EQ entries that are not finite become −120 dB and 0 dB, so a
// NaN EQ curve gives finite output.
TEST(NoiseReduction, NonFiniteValuesNeverReachTheOutput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Reduction r;
    ASSERT_TRUE(r.get());
    std::mt19937 rng(4);
    learn(r, 150, rng);
    std::vector<float> out(static_cast<size_t>(r.N));

    std::vector<float> bad_eq(static_cast<size_t>(r.N), 2.0f), bad_profile(static_cast<size_t>(r.N), -60.0f);
    for (int i = 0; i < r.N; i += 7) {
        bad_eq[static_cast<size_t>(i)] = i % 2 ? nan : inf;
        bad_profile[static_cast<size_t>(i)] = i % 2 ? -inf : nan;
    }
    noise_reduction_set_eq_corection(r.get(), bad_eq.data());
    noise_reduction_set_profile(r.get(), bad_profile.data());
    for (int i = 0; i < r.N; ++i) {
        ASSERT_TRUE(std::isfinite(r->eq_curve[i]) && std::isfinite(r->profile[i]) && std::isfinite(r->profile_raw[i]));
        if (i % 7 == 0) {
            ASSERT_EQ(0.0f, r->eq_curve[i]);
            ASSERT_EQ(-120.0f, r->profile[i]);
        }
    }
    for (int f = 0; f < 5; ++f) {
        const std::vector<float> x = noise_frame(r.N, rng);
        noise_reduction_compand2(r.get(), x.data(), out.data(), r.N, 12.0f, 2.0f, 0.1f);
        ASSERT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
    }
    EXPECT_EQ(0u, r->resets);

    // Bad input bins and a NaN threshold leave the applied change finite: the other bins are
    // reduced as usual and a bad bin passes as it came. An EQ value that slipped past the setter
    // (written straight into the field) or that overflows the sum makes the frame non-finite: it
    // passes unreduced, applied 0, and learning starts over.
    struct Case {
        const char* name;
        float bin_value;
        float threshold;
        float eq_value;  // written into eq_curve directly, every bin
        bool restarts;
    };
    const Case cases[] = {
        {"NaN bin", nan, 12.0f, 0.0f, false},
        {"-inf bin", -inf, 12.0f, 0.0f, false},
        {"+inf bin", inf, 12.0f, 0.0f, false},
        {"NaN threshold", -60.0f, nan, 0.0f, false},
        {"NaN in the EQ field", -60.0f, 12.0f, nan, true},
        {"EQ sum overflows", -60.0f, 12.0f, 3.0e38f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        learn(r, 150, rng);
        std::fill(r->eq_curve, r->eq_curve + r.N, c.eq_value);
        std::vector<float> x = noise_frame(r.N, rng);
        x[300] = c.bin_value;
        const uint32_t resets = r->resets;
        noise_reduction_compand2(r.get(), x.data(), out.data(), r.N, c.threshold, 2.0f, 0.1f);
        EXPECT_EQ(resets + (c.restarts ? 1 : 0), r->resets);
        int reduced = 0;
        for (int i = 0; i < r.N; ++i) {
            const size_t u = static_cast<size_t>(i);
            ASSERT_TRUE(std::isfinite(r->applied[i])) << i;
            if (!std::isfinite(x[u])) {
                ASSERT_EQ(std::isnan(out[u]), std::isnan(x[u])) << i;
                continue;
            }
            ASSERT_TRUE(std::isfinite(out[u])) << i;
            if (c.restarts) {
                ASSERT_EQ(out[u], x[u]) << i;
                ASSERT_EQ(0.0f, r->applied[i]) << i;
                ASSERT_EQ(-120.0f, r->profile[i]) << i;
            }
            reduced += out[u] < x[u] ? 1 : 0;
        }
        if (c.restarts) {
            EXPECT_EQ(0.0f, r->floor_db);
            EXPECT_EQ(0, r->profile_frames);
        } else {
            EXPECT_GT(reduced, r.N / 2);
        }
        std::fill(r->eq_curve, r->eq_curve + r.N, 0.0f);
    }
}

// 10^5 frames with NaN and ±inf sprinkled into the input, the profile updates and the EQ curve,
// random thresholds and controls: output and applied stay finite wherever the input is, and a
// clean frame afterwards comes out finite.
TEST(NoiseReduction, FuzzedFramesStayFinite)
{
    Reduction r(48000);
    ASSERT_TRUE(r.get());
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> db(-130.0f, 10.0f), unit(0.0f, 1.0f), thr(-60.0f, 60.0f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
    std::vector<float> x(static_cast<size_t>(r.N)), out(x.size()), eq(x.size());
    long bad_outputs = 0;
    for (int f = 0; f < 100000; ++f) {
        const float base = db(rng);
        for (float& v : x)
            v = base + 20.0f * unit(rng);
        const int sprinkle = unit(rng) < 0.05f ? 1 + static_cast<int>(unit(rng) * 4) : 0;
        for (int s = 0; s < sprinkle; ++s)
            x[static_cast<size_t>(unit(rng) * static_cast<float>(r.N - 1))] = specials[static_cast<int>(unit(rng) * 2.99f)];
        if (f % 97 == 0) {
            for (float& v : eq)
                v = unit(rng) < 0.01f ? specials[static_cast<int>(unit(rng) * 2.99f)] : 24.0f * (unit(rng) - 0.5f);
            noise_reduction_set_eq_corection(r.get(), eq.data());
        }
        const float level = unit(rng) < 0.01f ? specials[static_cast<int>(unit(rng) * 2.99f)] : base;
        noise_reduction_update_profile(r.get(), x.data(), level);
        const float t = unit(rng) < 0.001f ? std::numeric_limits<float>::quiet_NaN() : thr(rng);
        noise_reduction_compand2(r.get(), x.data(), out.data(), r.N, t, 2.0f, unit(rng));
        for (int i = 0; i < r.N; ++i) {
            const size_t u = static_cast<size_t>(i);
            if ((std::isfinite(x[u]) && !std::isfinite(out[u])) || !std::isfinite(r->applied[i]))
                ++bad_outputs;
        }
    }
    EXPECT_EQ(0, bad_outputs);
    std::fill(x.begin(), x.end(), -50.0f);
    for (int i = 0; i < r.N; i += 3)
        x[static_cast<size_t>(i)] = -55.0f;
    noise_reduction_compand2(r.get(), x.data(), out.data(), r.N, 12.0f, 2.0f, 0.5f);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
    for (int i = 0; i < r.N; ++i)
        ASSERT_TRUE(std::isfinite(r->profile[i]) && std::isfinite(r->gain[i])) << i;
}

// The per-hop operations and the floor report allocate nothing.
TEST(NoiseReduction, HopAndFloorReportDoNotAllocate)
{
    Reduction r;
    ASSERT_TRUE(r.get());
    std::mt19937 rng(5);
    const std::vector<float> x = noise_frame(r.N, rng);
    std::vector<float> out(x.size());
    float bands[NOISE_REDUCTION_FLOOR_BANDS];
    EXPECT_NO_ALLOCATIONS(noise_reduction_update_profile(r.get(), x.data(), -60.0f);
                          noise_reduction_compand2(r.get(), x.data(), out.data(), r.N, 12.0f, 2.0f, 0.9f);
                          noise_reduction_reduce_and_copy_noise_floor(r.get(), bands));
}

// The floor report: the learned −60 dB floor reads −60 dB in every band the rate can hold (unit-sum
// bands), and −120 in the bands above it.
TEST(NoiseReduction, FloorAsMelBands)
{
    for (int rate : {22050, 44100, 48000}) {
        SCOPED_TRACE(rate);
        Reduction r(rate);
        ASSERT_TRUE(r.get());
        std::vector<float> flat(static_cast<size_t>(r.N), -60.0f);
        noise_reduction_set_profile(r.get(), flat.data());
        float bands[NOISE_REDUCTION_FLOOR_BANDS];
        noise_reduction_reduce_and_copy_noise_floor(r.get(), bands);
        const int usable = r->floor_banks->band_count;
        EXPECT_EQ(rate == 22050 ? usable < 40 : usable == 40, true) << usable;
        for (int b = 0; b < NOISE_REDUCTION_FLOOR_BANDS; ++b) {
            const bool empty = b >= usable || r->floor_banks->edges[b + 1].length == 0 ||
                               r->floor_banks->edges[b + 1].last_bin >= r.N - 1;
            EXPECT_NEAR(bands[b], empty ? -120.0f : -60.0f, 0.01) << b;
        }
    }
}

namespace {

// The reduction written the plain way: four per-bin spreads filled from the peaks, then one pass
// over all bins with the band looked up per bin. The frame pass must give the same bits. Each
// bin's rate m is worked out in double; the gain moves in float by keep = 1 − m and pull = m·t as
// the frame pass does it, or, with double_gains, all in double (the reference for the rounding).
struct PlainReduction {
    std::vector<float> gain, applied;
    bool double_gains = false;

    void run(const noise_reduction_state* st, const float* in, float* out, int n, float threshold, int hold)
    {
        const float busy = 6.0f, loud = 15.0f, floor = -12.0f;
        const std::vector<float> x(in, in + n);
        std::vector<float> above(n), weight(n), eqw(n), gate(n);
        std::vector<float> s_target(n, 0.0f), s_eq(n, 0.0f), s_above(n, floor), s_weight(n, 0.0f);
        int edge[3];
        const float edges_hz[3] = {1500.0f, 4000.0f, 8000.0f};
        for (int b = 0; b < 3; ++b)
            edge[b] = std::min(static_cast<int>(edges_hz[b] / st->setup->bin_hz), n);
        auto band_of = [&](int i) { return i < edge[0] ? 0 : i < edge[1] ? 1 : i < edge[2] ? 2 : 3; };
        int active[4] = {0, 0, 0, 0};
        for (int i = 0; i < n; ++i) {
            const float d = x[i] - (st->profile[i] + threshold);
            const float w = d >= loud ? 1.0f : d >= busy ? (d - busy) / 9.0f : 0.0f;
            above[i] = d;
            weight[i] = w;
            eqw[i] = st->subtraction_enabled ? st->eq_curve[i] * (0.2f + 0.8f * w) : st->eq_curve[i];
            gate[i] = d > 0.0f ? 0.0f : (d > floor ? d : floor);
            if (d >= busy)
                ++active[band_of(i)];
        }
        const int start[4] = {0, edge[0], edge[1], edge[2]}, end[4] = {edge[0], edge[1], edge[2], n};
        float activity[4];
        for (int b = 0; b < 4; ++b)
            activity[b] = end[b] > start[b] ? static_cast<float>(active[b]) / static_cast<float>(end[b] - start[b]) : 0.0f;
        for (int p = 2; n >= 5 && p <= n - 3; ++p) {
            if (!(x[p - 1] <= x[p] && x[p] >= x[p + 1]))
                continue;
            int left = p, right = p;
            if (x[p - 1] < x[p]) {
                for (left = p - 1; left > 1 && x[left - 1] < x[left];)
                    --left;
            }
            if (p + 1 < n - 2 && x[p + 1] < x[p]) {
                for (right = p + 1; right + 1 < n - 2 && x[right + 1] < x[right];)
                    ++right;
            }
            for (int j = left; j < right; ++j) {
                s_target[j] = 2.0f * gate[p];
                s_eq[j] = eqw[p];
                s_above[j] = above[p];
                s_weight[j] = weight[p];
            }
        }
        for (int i = 0; i < n; ++i) {
            const int b = band_of(i);
            if (st->subtraction_enabled) {
                float t = s_target[i];
                if (b > 0 && hold > 0 && t < floor)
                    t = floor;
                double m;
                if (s_above[i] < busy)
                    m = 0.2;
                else if (hold > 0 || activity[b] > 0.35f)
                    m = 0.2 + 0.8 * static_cast<double>(s_weight[i]);
                else
                    m = s_above[i] >= loud ? 0.5 : 0.15;
                if (double_gains) {
                    gain[i] = static_cast<float>((1.0 - m) * static_cast<double>(gain[i]) + m * static_cast<double>(t));
                } else {
                    const float keep = static_cast<float>(1.0 - m), pull = static_cast<float>(m * static_cast<double>(t));
                    gain[i] = keep * gain[i] + pull;
                }
            } else {
                gain[i] = 0.0f;
            }
            const float e = st->eq_enabled ? s_eq[i] : 0.0f;
            applied[i] = gain[i] + e;
            out[i] = x[i] + gain[i] + e;
        }
        std::fill(applied.begin() + n, applied.end(), 0.0f);
    }
};

bool same_bits(const float* a, const float* b, int n) { return std::memcmp(a, b, sizeof(float) * static_cast<size_t>(n)) == 0; }

}  // namespace

// Frame after frame the reduction gives bit for bit what the plain per-bin form gives: spectra with
// plateaus (levels on a 1 dB grid, so neighbours tie), NaN and ±inf bins, frames shorter than the
// spectrum, every combination of the switches, the voicing hold on and off.
TEST(NoiseReduction, SameBitsAsThePlainForm)
{
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
    for (int rate : {22050, 48000}) {
        SCOPED_TRACE(rate);
        Reduction r(rate);
        ASSERT_TRUE(r.get());
        std::mt19937 rng(static_cast<uint32_t>(rate));
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        std::vector<float> eq(static_cast<size_t>(r.N));
        for (float& v : eq)
            v = 12.0f * (unit(rng) - 0.5f);
        noise_reduction_set_eq_corection(r.get(), eq.data());
        learn(r, 60, rng);
        PlainReduction plain;
        plain.gain.assign(static_cast<size_t>(r.N), 0.0f);
        plain.applied.assign(static_cast<size_t>(r.N), 0.0f);
        std::vector<float> x(static_cast<size_t>(r.N)), out(x.size()), expect(x.size());
        for (int f = 0; f < 400; ++f) {
            SCOPED_TRACE(f);
            const bool grid = f % 3 == 0;
            for (int i = 0; i < r.N; ++i) {
                const float v = -70.0f + 50.0f * unit(rng) * unit(rng) + 10.0f * std::sin(0.05f * static_cast<float>(i));
                x[static_cast<size_t>(i)] = grid ? std::round(v) : v;
            }
            if (f % 5 == 1)
                for (int s = 0; s < 3; ++s)
                    x[static_cast<size_t>(unit(rng) * static_cast<float>(r.N - 1))] = specials[s];
            const int n = f % 7 == 3 ? static_cast<int>(unit(rng) * static_cast<float>(r.N)) : r.N;
            noise_reduction_set_subtraction_enabled(r.get(), (f / 50) % 4 != 1);
            noise_reduction_set_eq_enabled(r.get(), (f / 50) % 4 != 2);
            const float control = (f / 20) % 2 ? 0.9f : 0.3f;
            const float threshold = 6.0f + 12.0f * unit(rng);
            const uint32_t resets = r->resets;
            noise_reduction_compand2(r.get(), x.data(), out.data(), n, threshold, 2.0f, control);
            ASSERT_EQ(resets, r->resets);  // these frames all reduce to finite values
            plain.run(r.get(), x.data(), expect.data(), n, threshold, r->hold);
            ASSERT_TRUE(same_bits(out.data(), expect.data(), n));
            ASSERT_TRUE(same_bits(r->gain, plain.gain.data(), n));
            ASSERT_TRUE(same_bits(r->applied, plain.applied.data(), r.N));
        }
    }
}

// The gains move in float: against the all-double form on a voiced sequence (harmonics gliding
// over noise, pauses, the hold on and off, EQ on) the gains, applied changes and output stay
// within 1e-4 dB frame after frame, the rounding never building up through the recursion.
TEST(NoiseReduction, FloatGainsFollowTheDoubleForm)
{
    for (int rate : {22050, 48000}) {
        SCOPED_TRACE(rate);
        Reduction r(rate);
        ASSERT_TRUE(r.get());
        std::mt19937 rng(static_cast<uint32_t>(rate) + 7);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        std::vector<float> eq(static_cast<size_t>(r.N));
        for (float& v : eq)
            v = 6.0f * (unit(rng) - 0.5f);
        noise_reduction_set_eq_corection(r.get(), eq.data());
        learn(r, 60, rng);
        PlainReduction plain;
        plain.double_gains = true;
        plain.gain.assign(static_cast<size_t>(r.N), 0.0f);
        plain.applied.assign(static_cast<size_t>(r.N), 0.0f);
        std::vector<float> out(static_cast<size_t>(r.N)), expect(out.size());
        float worst = 0.0f;
        for (int f = 0; f < 300; ++f) {
            std::vector<float> x = noise_frame(r.N, rng);
            for (float& v : x)
                v += 8.0f * unit(rng);
            const bool voiced = (f / 30) % 3 != 2;
            if (voiced)
                add_tone(x, r, 150.0 + static_cast<double>(f % 30) * 3.0);
            const float control = voiced && f % 60 < 40 ? 0.9f : 0.3f;
            noise_reduction_compand2(r.get(), x.data(), out.data(), r.N, 12.0f, 2.0f, control);
            plain.run(r.get(), x.data(), expect.data(), r.N, 12.0f, r->hold);
            for (int i = 0; i < r.N; ++i) {
                const size_t k = static_cast<size_t>(i);
                worst = std::max({worst, std::fabs(r->gain[i] - plain.gain[k]), std::fabs(r->applied[i] - plain.applied[k]),
                                  std::fabs(out[k] - expect[k])});
            }
        }
        EXPECT_LT(worst, 1e-4f);
        EXPECT_GT(worst, 0.0f);  // the forms do round differently: the bound is being tested
    }
}

// Large but finite EQ values: the frame starts over exactly when the plain form's applied
// changes, summed in bin order, overflow. The scales step across that limit, with the companding
// on (EQ weighted by loudness) and off.
TEST(NoiseReduction, RestartFollowsTheInOrderSum)
{
    Reduction r;
    ASSERT_TRUE(r.get());
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float share = std::numeric_limits<float>::max() / static_cast<float>(r.N);
    int restarted = 0, passed = 0;
    for (int subtract = 0; subtract < 2; ++subtract) {
        for (float scale : {0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, 10.0f}) {
            SCOPED_TRACE(testing::Message() << "subtract " << subtract << " scale " << scale);
            learn(r, 150, rng);
            noise_reduction_set_subtraction_enabled(r.get(), subtract);
            std::vector<float> eq(static_cast<size_t>(r.N));
            for (float& v : eq)
                v = scale * share * unit(rng);
            std::copy(eq.begin(), eq.end(), r->eq_curve);  // past the setter's range check on purpose
            std::vector<float> x = noise_frame(r.N, rng);
            add_tone(x, r, 220.0);
            PlainReduction plain;
            plain.gain.assign(r->gain, r->gain + r.N);
            plain.applied.assign(static_cast<size_t>(r.N), 0.0f);
            std::vector<float> expect(x.size()), out(x.size());
            ASSERT_EQ(0, r->hold);
            plain.run(r.get(), x.data(), expect.data(), r.N, 12.0f, 0);
            float total = 0.0f;
            for (float v : plain.applied)
                total += v;
            const uint32_t resets = r->resets;
            noise_reduction_compand2(r.get(), x.data(), out.data(), r.N, 12.0f, 2.0f, 0.1f);
            const bool restarts = !std::isfinite(total);
            EXPECT_EQ(resets + (restarts ? 1 : 0), r->resets);
            if (!restarts) {
                EXPECT_TRUE(same_bits(out.data(), expect.data(), r.N));
            }
            (restarts ? restarted : passed) += 1;
        }
    }
    noise_reduction_set_subtraction_enabled(r.get(), 1);
    EXPECT_GT(restarted, 0);
    EXPECT_GT(passed, 2);
}

// ---- Mel banks ----------------------------------------------------------------------------------

namespace {

struct MelRef {
    std::vector<double> edges, spectrum, mel;
    int count = 0;
    std::vector<int> first;
    std::vector<std::vector<double>> weights;
};

MelRef mel_ref(int rate, int fft_len, int bands, float top, int norm)
{
    std::ostringstream args;
    args << rate << " " << fft_len << " " << bands << " " << top << " " << norm;
    bool ok = false;
    const std::string out = lumora_test::run_python("tests/engine/mel_banks_ref.py", args.str(), {}, &ok);
    EXPECT_TRUE(ok);
    MelRef r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string tag;
        l >> tag;
        std::vector<double> v;
        double d;
        if (tag == "count") {
            l >> r.count;
            continue;
        }
        if (tag == "band") {
            int i, first;
            l >> i >> first;
            r.first.push_back(first);
        }
        while (l >> d)
            v.push_back(d);
        if (tag == "edges")
            r.edges = v;
        else if (tag == "band")
            r.weights.push_back(v);
        else if (tag == "spectrum")
            r.spectrum = v;
        else if (tag == "mel")
            r.mel = v;
    }
    return r;
}

}  // namespace

// Edges, band count, supports, weights and the mel spectrum against a numpy filter bank on the HTK
// scale, for both normalisations and rates whose Nyquist cuts the bands (22,050 Hz) or not.
TEST(MelBanks, MatchNumpyFilterBank)
{
    struct Case {
        int rate, fft_len, bands;
        float top;
        int norm;
    };
    for (const Case& c : {Case{22050, 1024, 40, 17000.0f, 0}, Case{44100, 2048, 40, 17000.0f, 0},
                          Case{48000, 2048, 40, 17000.0f, 1}, Case{16000, 512, 24, 8000.0f, 0},
                          Case{48000, 2048, 80, 20000.0f, 0}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.bands << " bands to " << c.top << " Hz, norm "
                                        << c.norm);
        const MelRef ref = mel_ref(c.rate, c.fft_len, c.bands, c.top, c.norm);
        const float bin_hz = static_cast<float>(c.rate) / static_cast<float>(c.fft_len);
        std::unique_ptr<mel_banks, banks_deleter> mb(mel_banks_init(c.rate, c.norm, c.fft_len, c.bands, bin_hz, c.top));
        ASSERT_TRUE(mb);
        ASSERT_EQ(ref.edges.size(), static_cast<size_t>(c.bands + 2));
        for (int k = 0; k < c.bands + 2; ++k)
            EXPECT_NEAR(mb->edges[k].freq_hz, ref.edges[static_cast<size_t>(k)], 1e-4 * ref.edges[static_cast<size_t>(k)] + 1e-3) << k;
        ASSERT_EQ(ref.count, mb->band_count);
        EXPECT_EQ(mb->band_count - 1, mb->last_band_below_nyquist);
        if (mb->band_count < c.bands) {
            EXPECT_NEAR(mb->top_hz, ref.edges[static_cast<size_t>(mb->band_count + 1)], 0.01);
        }
        for (int i = 0; i < mb->band_count; ++i) {
            const mel_banks_edge& e = mb->edges[i + 1];
            const std::vector<double>& w = ref.weights[static_cast<size_t>(i)];
            ASSERT_EQ(ref.first[static_cast<size_t>(i)], e.first_bin) << "band " << i;
            ASSERT_EQ(static_cast<int>(w.size()), e.length) << "band " << i;
            // Single-precision edges move a triangle's feet by about 1e-7 of their frequency.
            const double tol = 1e-4 * *std::max_element(w.begin(), w.end());
            for (int j = 0; j < e.length; ++j)
                ASSERT_NEAR(mb->weights[i][j], w[static_cast<size_t>(j)], tol) << "band " << i << " weight " << j;
        }
        std::vector<float> db(ref.spectrum.begin(), ref.spectrum.end()), out(static_cast<size_t>(mb->band_count));
        mel_banks_compute_mel_spectrum(mb.get(), db.data(), out.data());
        for (int i = 0; i < mb->band_count; ++i)
            EXPECT_NEAR(out[static_cast<size_t>(i)], ref.mel[static_cast<size_t>(i)], 0.01) << "band " << i;
    }
}

// The band scale: 0 at the first centre, 0.5 halfway to the second, i at band i's centre, −1 … 0
// below the first centre, band count − 0.01 past the last edge; expanding band values back to
// bins follows it, fading out past the last centre; the centre query answers −1 … 40 and −1 outside.
TEST(MelBanks, BandPositionsAndExpansion)
{
    const float bin_hz = 48000.0f / 2048.0f;
    std::unique_ptr<mel_banks, banks_deleter> mb(mel_banks_init(48000, 0, 2048, 40, bin_hz, 17000.0f));
    ASSERT_TRUE(mb);
    const auto centre = [&](int i) { return mb->edges[i + 1].freq_hz; };
    EXPECT_NEAR(mel_banks_get_mel_index_for_freq(mb.get(), centre(0)), 0.0f, 1e-5);
    EXPECT_NEAR(mel_banks_get_mel_index_for_freq(mb.get(), 0.5f * (centre(0) + centre(1))), 0.5f, 1e-5);
    for (int i : {3, 17, 38})
        EXPECT_NEAR(mel_banks_get_mel_index_for_freq(mb.get(), centre(i)), static_cast<float>(i), 1e-4);
    EXPECT_NEAR(mel_banks_get_mel_index_for_freq(mb.get(), 0.5f * centre(0)), -0.5f, 1e-5);
    EXPECT_EQ(0.0f, mel_banks_get_mel_index_for_freq(mb.get(), -10.0f));
    EXPECT_NEAR(mel_banks_get_mel_index_for_freq(mb.get(), 20000.0f), 39.99f, 1e-5);

    // Constant band values come back constant between the first and last centres, ramp up from 0
    // below the first and fade out past the last.
    std::vector<float> c(40, 2.0f), out(1024);
    mel_banks_expand_mel_coefs_to_linear_space(mb.get(), c.data(), 40, out.data(), 1024, bin_hz);
    for (int i = 0; i < 1024; ++i) {
        const float f = static_cast<float>(i) * bin_hz;
        if (f >= centre(0) && f <= centre(39)) {
            ASSERT_NEAR(out[static_cast<size_t>(i)], 2.0f, 1e-5) << i;
        } else if (f < centre(0)) {
            ASSERT_NEAR(out[static_cast<size_t>(i)], 2.0f * (1.0f + mel_banks_get_mel_index_for_freq(mb.get(), f)), 1e-5);
        }
    }
    EXPECT_NEAR(out[static_cast<size_t>(std::lround(0.5f * (centre(39) + mb->edges[41].freq_hz) / bin_hz))], 1.0f, 0.05f);
    // Past the top edge the position stays at 39.99: a hundredth of the last band remains.
    EXPECT_NEAR(out[1000], 0.02f, 1e-4);

    EXPECT_EQ(0.0f, mel_banks_get_center_freq_of_array_index(mb.get(), -1));
    EXPECT_EQ(mb->edges[41].freq_hz, mel_banks_get_center_freq_of_array_index(mb.get(), 40));
    EXPECT_EQ(-1.0f, mel_banks_get_center_freq_of_array_index(mb.get(), 41));
    EXPECT_EQ(-1.0f, mel_banks_get_center_freq_of_array_index(mb.get(), -2));

    engine_test::LogCapture log;
    EXPECT_EQ(nullptr, mel_banks_init(48000, 0, 2048, 255, bin_hz, 17000.0f));
    EXPECT_EQ(nullptr, mel_banks_init(48000, 0, 2048, 0, bin_hz, 17000.0f));
    EXPECT_EQ(2u, log.logged().size());
}
