// The analyzer's noise reduction: each hop learns the floor, publishes the dry spectrum, reduces
// magnitude_db in place and copies the applied change; the silence query; the correction step on
// its own; the warm-up frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "../../tools/lumora-analyze/analysis_run.h"
#include "support/alloc_counter.h"
#include "vocoder/analyzer.h"
#include "vocoder/noise_reduction.h"
#include "vocoder/spectrum_tap.h"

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

// A sung-vowel-like tone: harmonics of f0 with 1/h amplitudes.
void add_voice(std::vector<float>& x, int rate, size_t from, double f0, double amp)
{
    for (size_t i = from; i < x.size(); ++i) {
        double v = 0.0;
        for (int h = 1; h * f0 < 0.4 * rate && h <= 30; ++h)
            v += std::sin(2.0 * M_PI * h * f0 * static_cast<double>(i - from) / rate + 0.3 * h) / h;
        x[i] += static_cast<float>(amp * v);
    }
}

double median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace

// −60 dBFS white noise for 2 s, then a voice over it. In the noise the hop pulls magnitude_db down
// by applied_nr (the mirrored upper half keeps the values before), the dry-voice tap sees the
// spectrum before the reduction, and the analyzer reports silence; the voice's harmonics pass.
TEST(AnalyzerNoiseReduction, HopLearnsAndReducesStationaryNoise)
{
    for (int rate : {44100, 48000}) {
        SCOPED_TRACE(rate);
        analysis_run::Engine e(rate);
        ASSERT_TRUE(e.ok());
        analyzer_set_nr_params(e.an, 12.0f, 2.0f);
        spectrum_tap_set_enabled(e.an->spectrum_tap, 1);
        const int fft = e.s->fft_len, bins = fft / 2;
        const size_t noise_end = static_cast<size_t>(2 * rate);
        std::vector<float> x = white_noise(noise_end + static_cast<size_t>(rate), std::pow(10.0, -60.0 / 20), 7);
        const double f0 = 220.0;
        add_voice(x, rate, noise_end, f0, 0.1);
        const int lo = static_cast<int>(200.0f / e.s->bin_hz), hi = static_cast<int>(12000.0f / e.s->bin_hz);

        const long noise_hops = static_cast<long>(noise_end) / e.s->hop;
        int checked_noise = 0, checked_voice = 0;
        std::vector<float> tap(static_cast<size_t>(bins));
        e.run(x.data(), static_cast<long>(x.size()), [&](long k, const analysis_frame* fr) {
            ASSERT_EQ(0, fr->spectrum_corrupt);
            for (int i = 0; i < bins; ++i)
                ASSERT_EQ(fr->applied_nr[i], e.an->noise_reduction->applied[i]) << i;
            for (int i = 1; i < bins; ++i)
                ASSERT_NEAR(fr->magnitude_db[i], fr->magnitude_db[fft - i] + fr->applied_nr[i], 1e-3) << i;
            if (k > 110 && k < noise_hops - 4) {  // more than 100 hops learned
                ++checked_noise;
                std::vector<double> applied, before, after;
                for (int i = lo; i < hi; ++i) {
                    applied.push_back(fr->applied_nr[i]);
                    before.push_back(fr->magnitude_db[fft - i]);
                    after.push_back(fr->magnitude_db[i]);
                }
                EXPECT_LT(median(applied), -8.0) << "hop " << k;
                EXPECT_EQ(1, analyzer_get_is_silence(e.an)) << "hop " << k;
                // The tap (smoothed over hops) follows the spectrum before the reduction.
                ASSERT_EQ(bins, spectrum_tap_read_latest(e.an->spectrum_tap, tap.data(), bins));
                std::vector<double> seen(tap.begin() + lo, tap.begin() + hi);
                EXPECT_LT(std::fabs(median(seen) - median(before)), 3.0);
                EXPECT_GT(median(seen) - median(after), 6.0);
            }
            if (k > noise_hops + 20 && fr->voiced) {
                ++checked_voice;
                EXPECT_EQ(0, analyzer_get_is_silence(e.an));
                for (int h = 1; h <= 5; ++h) {
                    const int c = static_cast<int>(std::lround(h * f0 / e.s->bin_hz));
                    const int p = static_cast<int>(std::max_element(fr->magnitude_db + c - 2, fr->magnitude_db + c + 3) -
                                                   fr->magnitude_db);
                    EXPECT_GT(fr->applied_nr[p], -1.0f) << "hop " << k << ", harmonic " << h;
                }
            }
        });
        EXPECT_GT(checked_noise, 30);
        EXPECT_GT(checked_voice, 30);
        EXPECT_GT(e.an->noise_reduction->profile_frames, 100);
        EXPECT_NEAR(e.an->noise_reduction->floor_db, -60.0f, 3.0f);

        // A hop with a learned profile and reduction under way allocates nothing.
        std::vector<float> more = white_noise(static_cast<size_t>(e.s->hop), std::pow(10.0, -60.0 / 20), 8);
        EXPECT_NO_ALLOCATIONS(e.feed(more.data(), e.s->hop));
    }
}

// A held, steady note with nothing quieter around it (digital silence before, or none) is not
// learned as the floor: its harmonics pass on every voiced hop rather than being gated down
// while the note lasts; their level still moves the floor.
TEST(AnalyzerNoiseReduction, HeldNoteIsNotLearnedAsTheFloor)
{
    struct Case {
        const char* name;
        double silence_s, amp, f0;
    };
    const Case cases[] = {
        {"F3 from the start", 0.0, 0.01, 174.6},
        {"C3 after silence", 0.5, 0.05, 130.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        analysis_run::Engine e(48000);
        ASSERT_TRUE(e.ok());
        analyzer_set_nr_params(e.an, 12.0f, 2.0f);
        const size_t from = static_cast<size_t>(c.silence_s * 48000);
        std::vector<float> x(from + static_cast<size_t>(3 * 48000), 0.0f);
        add_voice(x, 48000, from, c.f0, c.amp);
        const long settled = static_cast<long>(from + 24000) / e.s->hop;
        int checked = 0;
        double worst = 0.0;
        e.run(x.data(), static_cast<long>(x.size()), [&](long k, const analysis_frame* fr) {
            if (k < settled || !fr->voiced)
                return;
            ++checked;
            for (int h = 1; h <= 5; ++h) {
                const int b = static_cast<int>(std::lround(h * c.f0 / e.s->bin_hz));
                const int p = static_cast<int>(std::max_element(fr->magnitude_db + b - 2, fr->magnitude_db + b + 3) -
                                               fr->magnitude_db);
                worst = std::min(worst, static_cast<double>(fr->applied_nr[p]));
            }
        });
        EXPECT_GT(checked, 100);
        EXPECT_GT(worst, -1.0) << "dB taken from a harmonic";
        // The voiced hops still moved the floor down to the voice, as learned hops would have.
        EXPECT_LT(e.an->noise_reduction->floor_db, -20.0f);
    }
}

// Silence: an unvoiced hop less than 6 dB above the learned floor, once more than 100 hops were
// learned.
TEST(AnalyzerNoiseReduction, SilenceNeedsALearnedFloor)
{
    struct Case {
        const char* name;
        int64_t learned;
        float floor_db, level_db;
        int voiced, silent;
    };
    const Case cases[] = {
        {"quiet, learned", 101, -60.0f, -55.0f, 0, 1},
        {"just 100 hops learned", 100, -60.0f, -55.0f, 0, 0},
        {"6 dB above the floor", 101, -60.0f, -54.0f, 0, 0},
        {"voiced", 101, -60.0f, -70.0f, 1, 0},
        {"fresh analyzer", 0, 0.0f, -120.0f, 0, 0},
    };
    analysis_run::Engine e(48000);
    ASSERT_TRUE(e.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e.an->noise_reduction->profile_frames = c.learned;
        e.an->noise_reduction->floor_db = c.floor_db;
        e.an->frame_out->level_db = c.level_db;
        e.an->frame_out->voiced = c.voiced;
        EXPECT_EQ(c.silent, analyzer_get_is_silence(e.an));
    }
}

// The correction step on its own reduces the current frame again without learning: the hop's
// spectrum before the reduction, put back, comes out lowered by the new applied change.
TEST(AnalyzerNoiseReduction, CorrectionsWithoutLearning)
{
    analysis_run::Engine e(44100);
    ASSERT_TRUE(e.ok());
    analyzer_set_nr_params(e.an, 12.0f, 2.0f);
    const std::vector<float> x = white_noise(static_cast<size_t>(44100), 0.001, 3);
    e.run(x.data(), static_cast<long>(x.size()), [](long, const analysis_frame*) {});
    analysis_frame* fr = e.an->frame_out;
    const int fft = e.s->fft_len, bins = fft / 2;
    std::vector<float> before(static_cast<size_t>(bins));
    for (int i = 1; i < bins; ++i)
        before[static_cast<size_t>(i)] = fr->magnitude_db[i] = fr->magnitude_db[fft - i];
    before[0] = fr->magnitude_db[0] -= fr->applied_nr[0];
    const int64_t learned = e.an->noise_reduction->profile_frames;
    const std::vector<float> gain_before(e.an->noise_reduction->gain, e.an->noise_reduction->gain + bins);
    EXPECT_NO_ALLOCATIONS(analyzer_apply_the_corrections(e.an));
    EXPECT_EQ(learned, e.an->noise_reduction->profile_frames);
    int moved = 0;
    for (int i = 0; i < bins; ++i) {
        ASSERT_EQ(fr->applied_nr[i], e.an->noise_reduction->applied[i]);
        ASSERT_NEAR(fr->magnitude_db[i], before[static_cast<size_t>(i)] + fr->applied_nr[i], 1e-3) << i;
        moved += e.an->noise_reduction->gain[i] != gain_before[static_cast<size_t>(i)] ? 1 : 0;
    }
    EXPECT_GT(moved, bins / 2);  // the gains took one more step
}

// The warm-up frame: low-level noise (about −70.8 dB RMS) learned into the profile, the floor
// sliding as for any learned frame; the same on every analyzer; no allocation.
TEST(AnalyzerNoiseReduction, WarmupLearnsLowLevelNoise)
{
    analysis_run::Engine a(44100), b(44100);
    ASSERT_TRUE(a.ok() && b.ok());
    for (int i = 1; i <= 30; ++i) {
        EXPECT_NO_ALLOCATIONS(analyzer_warmup(a.an));
        analyzer_warmup(b.an);
        ASSERT_EQ(i, a.an->noise_reduction->profile_frames);
        if (i <= 25) {
            ASSERT_EQ(static_cast<float>(-i), a.an->noise_reduction->floor_db);
        }
    }
    EXPECT_NEAR(a.an->noise_reduction->floor_db, 20.0 * std::log10(0.0005 / std::sqrt(3.0)), 0.5);
    const noise_reduction_state* nr = a.an->noise_reduction;
    const int bins = a.s->fft_len / 2;
    for (int i = 0; i < bins; ++i) {
        ASSERT_EQ(nr->profile[i], b.an->noise_reduction->profile[i]) << i;
        ASSERT_TRUE(std::isfinite(nr->profile[i])) << i;
    }
    // Away from DC the learned floor is that of white noise of this level.
    std::vector<double> mid(nr->profile + bins / 8, nr->profile + bins / 2);
    EXPECT_GT(median(mid), -125.0);
    EXPECT_LT(median(mid), -70.0);
}
