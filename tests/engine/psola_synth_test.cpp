// The PSOLA voice synthesizer on a hand-built periodic glottal source: re-spacing, pulse cutting,
// the pulse-shaping steps, the tremor, the onset, degenerate periods and hostile settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../../tools/lumora-analyze/analysis_run.h"
#include "engine_test_util.h"
#include "psola_synth_fixture.h"
#include "support/python.h"
#include "synthesis_fixture.h"
#include "kit/fft.h"
#include "support/alloc_counter.h"
#include "vocoder/analyzer.h"
#include "vocoder/lf_synth.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/psola_synth.h"

using namespace psola_test;

namespace {

double rms(const std::vector<double>& x)
{
    double s = 0.0;
    for (double v : x)
        s += v * v;
    return std::sqrt(s / static_cast<double>(x.size()));
}

bool all_finite(const std::vector<float>& x)
{
    for (float v : x)
        if (!std::isfinite(v))
            return false;
    return true;
}

double hann(double i, double n) { return 0.5 - 0.5 * std::cos(2.0 * M_PI * i / n); }

}  // namespace

// At the analysed pitch with every shaping key off the pulses go back where they came from: the
// finished samples null against the source, and the output marks lie one period apart. A periodic
// source also shows that pulses cut near either end of the frame (filled from a period away) are
// whole.
TEST(PsolaSynth, SameTargetNullsAgainstTheSourceAtEveryRate)
{
    struct Case {
        int rate;
        double period;
    };
    for (const Case c : {Case{44100, 200}, Case{48000, 160}, Case{22050, 100}, Case{48000, 500}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, period " << c.period);
        Synth sy(c.rate);
        ASSERT_NE(sy.ps, nullptr);
        const Source src{c.period};
        auto g = plain_params(static_cast<float>(c.rate / c.period));
        const auto y = render(sy, src, g, 60);
        const int hop = sy.s->hop;
        std::vector<double> ref(y.size()), diff(y.size());
        for (size_t t = 0; t < y.size(); ++t) {
            ref[t] = src.at(static_cast<double>(hop + t));
            diff[t] = y[t] - ref[t];
        }
        EXPECT_GE(20.0 * std::log10(rms(ref) / rms(diff)), 20.0);

        const auto peaks = negative_peaks(y, -0.5f);
        ASSERT_GT(peaks.size(), 20u);
        for (size_t i = 1; i < peaks.size(); ++i)
            EXPECT_NEAR(static_cast<double>(peaks[i] - peaks[i - 1]), c.period, 1.0) << "peak " << i;
    }
}

// A source riding on an offset larger than itself (an input's DC that the glottal source kept)
// is shifted as the voice alone: the offset, cut into grains at the new pitch, came out as a buzz
// at that pitch, and the pulses took their level from the input's smallest sample measured from
// zero, far over the voice.
TEST(PsolaSynth, OffsetUnderTheSourceIsNotShifted)
{
    for (const double ratio : {0.8, 1.5}) {
        SCOPED_TRACE(testing::Message() << "ratio " << ratio);
        const double p = 120.0;
        const Source src{p};
        // A glottal flow derivative has no mean of its own.
        double mean = 0.0;
        for (int i = 0; i < 1200; ++i)
            mean += pulse_shape(i / 1200.0) / 1200.0;
        auto shifted = [&](float offset) {
            Synth sy(48000);
            EXPECT_NE(sy.ps, nullptr);
            auto g = plain_params(static_cast<float>(48000.0 / p * ratio));
            std::vector<float> input(static_cast<size_t>(sy.s->frame_len));
            return render(sy, src, g, 40, [&](long, Frame& fr) {
                for (size_t i = 0; i < fr.glottal.size(); ++i) {
                    fr.glottal[i] = 0.05f * (fr.glottal[i] - static_cast<float>(mean)) + offset;
                    fr.long_frame[i] = fr.glottal[i];
                }
                // The input frame as the analysis hands it over, and its smallest sample.
                std::copy(fr.long_frame.end() - static_cast<long>(input.size()), fr.long_frame.end(), input.begin());
                fr.f.frame = input.data();
                fr.f.min_sample = *std::min_element(input.begin(), input.end());
            });
        };
        const auto plain = shifted(0.0f);
        const auto with_offset = shifted(0.2f);
        ASSERT_EQ(plain.size(), with_offset.size());
        std::vector<double> ref, diff;
        for (size_t t = 0; t < plain.size(); ++t) {
            ref.push_back(plain[t]);
            diff.push_back(static_cast<double>(with_offset[t]) - plain[t]);
        }
        EXPECT_GE(20.0 * std::log10(rms(ref) / rms(diff)), 30.0);
    }
}

// An octave below, the output marks are two periods apart and each carries one whole analysed
// period (half length Ta) under a Hann window of 2·Ta: consecutive pulses just touch.
TEST(PsolaSynth, OctaveBelowSpacesMarksTwoPeriodsApartWithGrainsOfHalfLengthTa)
{
    Synth sy(44100);
    const double p = 200.0;
    const Source src{p};
    auto g = plain_params(static_cast<float>(44100.0 / p / 2.0));
    const auto y = render(sy, src, g, 60);
    const auto peaks = negative_peaks(y, -0.5f);
    ASSERT_GT(peaks.size(), 10u);
    for (size_t i = 1; i < peaks.size(); ++i)
        EXPECT_NEAR(static_cast<double>(peaks[i] - peaks[i - 1]), 2.0 * p, 1.0) << "peak " << i;

    // Around every output mark c: y[c − Ta + i] = hann(i / 2Ta) · source one period around a mark.
    std::vector<double> ref, diff;
    for (size_t k = 1; k + 1 < peaks.size(); ++k) {
        const double c = static_cast<double>(peaks[k]);
        for (int i = 0; i < 2 * static_cast<int>(p); ++i) {
            const double expect = hann(i, 2.0 * p) * src.at(src.mark_phase() + 10.0 * p - p + i);
            ref.push_back(expect);
            diff.push_back(y[static_cast<size_t>(c - p + i)] - expect);
        }
    }
    EXPECT_GE(20.0 * std::log10(rms(ref) / rms(diff)), 30.0);
}

// Subharmonic order 2 at amplitude 0.5 halves every second pulse; the level match of the pulse
// shaping does not bring the halved pulses back up. Vocal fry at amount 1 keeps only every k-th
// pulse, k = trunc(target / d) with d = max((level + 40)/2 + 35, 35) without statistics.
TEST(PsolaSynth, SubharmonicAndVocalFryScaleWholePulses)
{
    const double p = 200.0;
    const Source src{p};
    {
        Synth sy(44100);
        auto g = plain_params(static_cast<float>(44100.0 / p));
        g.subharmonicOrder = 2;
        g.subharmonicAmp = 0.5f;
        const auto y = render(sy, src, g, 40);
        const auto peaks = negative_peaks(y, -0.2f);
        ASSERT_GT(peaks.size(), 20u);
        for (size_t i = 1; i < peaks.size(); ++i) {
            const double big = std::max(-y[peaks[i]], -y[peaks[i - 1]]);
            const double small = std::min(-y[peaks[i]], -y[peaks[i - 1]]);
            EXPECT_NEAR(big / small, 2.0, 0.04) << "peaks " << i - 1 << " and " << i;
            EXPECT_NEAR(static_cast<double>(peaks[i] - peaks[i - 1]), p, 1.0);
        }
    }
    {
        Synth sy(44100);
        auto g = plain_params(static_cast<float>(44100.0 / p));
        g.vocalFryAmount = 1.0f;
        g.levelDb = -40.0f;  // d = 35
        const int k = psola_vocal_fry_period(sy.ps, &g);
        EXPECT_EQ(k, static_cast<int>(44100.0 / p / 35.0));
        const auto y = render(sy, src, g, 40);
        const auto peaks = negative_peaks(y, -0.5f);
        ASSERT_GT(peaks.size(), 3u);
        for (size_t i = 1; i < peaks.size(); ++i)
            EXPECT_NEAR(static_cast<double>(peaks[i] - peaks[i - 1]), k * p, 1.0);
        // Between the kept pulses, where the thinned ones sit, the output is silent.
        for (size_t i = 1; i < peaks.size(); ++i)
            for (int j = 1; j < k - 1; ++j)
                EXPECT_NEAR(y[peaks[i - 1] + static_cast<size_t>(j * p + p)], 0.0f, 1e-6f);
    }
}

// The level match brings a pulse's central negative peak to the frame's level. A pulse cut short on a
// high note can miss its closure and keep only a shallow dip there beside a large excursion near an
// edge; matching that dip lifted the pulse tens of times over the frame's level (spikes of +15 dBFS
// over a held soprano an octave up). The dip now counts as at least a quarter of the largest
// excursion, which leaves an ordinary pulse as it was.
TEST(PsolaSynth, LevelMatchNeverLiftsAPulseFarOverTheFramesLevel)
{
    Synth sy(44100);
    ASSERT_NE(sy.ps, nullptr);
    auto g = plain_params(1000.0f);
    g.psolaAmpMod = -0.5f;
    const int n = 40;
    struct Case {
        const char* name;
        float dip, edge;     // the central negative peak, and a sample near the start (outside 15–85 %)
        float want_min;      // the central minimum after the match
        float want_largest;  // the largest magnitude after the match
    };
    const Case cases[] = {
        {"ordinary pulse", -1.0f, 0.3f, -0.5f, 0.5f},
        {"dip a quarter of the edge", -0.25f, 1.0f, -0.5f, 2.0f},
        {"shallow dip beside a large edge", -0.01f, 1.0f, -0.02f, 2.0f},
    };
    for (const auto& c : cases) {
        std::vector<float> pulse(n);
        for (int i = 0; i < n; ++i)
            pulse[i] = c.dip * static_cast<float>(std::sin(M_PI * i / n));
        pulse[2] = c.edge;
        amplitude_modulation(sy.ps, &g, pulse.data(), n);
        float central = 0.0f, largest = 0.0f;
        for (int i = 0; i < n; ++i) {
            if (i >= 6 && i < 34)
                central = std::min(central, pulse[i]);
            largest = std::max(largest, std::fabs(pulse[i]));
        }
        EXPECT_NEAR(central, c.want_min, 1e-5f) << c.name;
        EXPECT_NEAR(largest, c.want_largest, 1e-5f) << c.name;
    }
}

// At an onset the slot starts over: the glottal source is copied up to the first output mark and
// faded out over one half pulse before it, the first pulse's rising window taking over. Vocal fry
// silences the first pulse here so that the fade shows on its own.
TEST(PsolaSynth, OnsetCopiesTheSourceFadedOverOneHalfPulse)
{
    Synth sy(44100);
    const setup* s = sy.s;
    const double p = 200.0;
    const Source src{p};
    Frame fr(s->span);
    fr.fill(src, 0, s->hop, 44100.0f, true);
    // Start from the first mark past N/2 + Ta, so the fade lies wholly inside the buffer.
    while (fr.f.pitch_marks[fr.f.first_mark] < 0.5f * s->frame_len + p)
        ++fr.f.first_mark;
    const float e = fr.f.pitch_marks[fr.f.first_mark] - 0.5f * static_cast<float>(s->frame_len);
    auto g = plain_params(static_cast<float>(44100.0 / p));
    g.vocalFryAmount = 1.0f;
    g.levelDb = -40.0f;
    g.resetFlag = 1;
    // Leftovers of an earlier note must not survive the onset.
    float* out = const_cast<float*>(psola_synth_get_output(sy.ps, 0));
    for (int i = 0; i < 3 * s->frame_len; ++i)
        out[i] = 5.0f;
    psola_synthesize_voice_at_interval(sy.ps, &g, &fr.f);
    const int fade_from = static_cast<int>(std::trunc(e - p));
    for (int i = 0; i < static_cast<int>(e); ++i) {
        const double w = i < fade_from ? 1.0 : hann(0.5 * (2 * p) + (i - fade_from), 2.0 * p);
        EXPECT_NEAR(out[i], w * fr.glottal[s->hop + i], 2e-4) << "sample " << i;
    }
    EXPECT_EQ(out[static_cast<int>(e)], 0.0f);  // the silenced first pulse, the faded copy ends
    EXPECT_FLOAT_EQ(psola_synth_get_output(sy.ps, 0)[3 * s->frame_len - 1], 0.0f);
}

namespace {

// The degenerate-period checks, in a process of their own (the warning's flag is process-wide).
[[noreturn]] void degenerate_period_child()
{
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
        }
    };
    check(!psola_synth_degenerate_period_seen(), "fresh process");
    engine_test::LogCapture log(3);
    Synth sy(44100);
    const setup* s = sy.s;
    const Source src{200.0};
    auto g = plain_params(220.5f);
    render(sy, src, g, 4);
    const std::vector<float> before(psola_synth_get_output(sy.ps, 0),
                                    psola_synth_get_output(sy.ps, 0) + 3 * s->frame_len);
    const float mark = sy.ps->last_mark[0];
    struct Case {
        float f0, target, tremor;
    };
    const float nan = std::nanf("");
    const float big = 44100.0f / (0.75f * s->frame_len);  // periods of exactly 3N/4
    for (const Case c : {Case{0.0f, 220.5f, 0}, Case{nan, 220.5f, 0}, Case{-100.0f, 220.5f, 0},
                         Case{big, big, 0}, Case{big * 0.5f, big * 0.9f, 0}, Case{220.5f, 0.0f, 0},
                         Case{220.5f, -50.0f, 0}, Case{220.5f, nan, 0}, Case{60000.0f, 220.5f, 12.0f},
                         Case{INFINITY, 220.5f, 12.0f}, Case{220.5f, 30000.0f, 0}}) {
        Frame fr(s->span);
        fr.fill(src, 5, s->hop, 44100.0f, false);
        fr.f.f0 = c.f0;
        g.targetF0 = c.target;
        g.tremorDepthSemitones = c.tremor;
        g.tremorMaxFreqHz = 5.0f;
        psola_synthesize_voice_at_interval(sy.ps, &g, &fr.f);
        check(std::equal(before.begin(), before.end(), psola_synth_get_output(sy.ps, 0)), "buffer unchanged");
        check(sy.ps->last_mark[0] == mark, "last mark unchanged");
    }
    check(psola_synth_degenerate_period_seen(), "seen");
    check(log.logged().empty(), "nothing logged on the audio path");
    Synth other(48000);
    Frame fr(other.s->span);
    fr.fill(src, 0, other.s->hop, 48000.0f, true);
    fr.f.f0 = 0.0f;
    psola_synthesize_voice_at_interval(other.ps, &g, &fr.f);
    psola_synth_report_degenerate_period();
    check(log.logged().size() == 1, "one message");
    check(!log.logged().empty() && log.logged()[0].level == 3 &&
              log.logged()[0].text.find("psola_synth: degenerate period (af->fund=0.000000 gsp->f0=220.500000") == 0 &&
              log.logged()[0].text.find("skipping frame (further occurrences unlogged)") != std::string::npos,
          "the message");
    psola_synth_report_degenerate_period();
    check(log.logged().size() == 1, "reported once");
    std::exit(failures == 0 ? 0 : 1);
}

}  // namespace

// A degenerate period renders nothing: the slot's buffer and last mark stay as they were. The
// warning is claimed once per process on the audio path and logged only when reported (preset load,
// engine destruction). Run in a fresh process, since the flag is process-wide.
TEST(PsolaSynthDeathTest, DegeneratePeriodRendersNothingAndWarnsOncePerProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(degenerate_period_child(), testing::ExitedWithCode(0), "");
}

// The vocal-fry period is at least one pulse: a low target, a hop much louder than the singer's
// mean, missing statistics with a target below 35 Hz, or statistics without a voiced hop yet all
// keep every pulse instead of dividing by zero.
TEST(PsolaSynth, VocalFryPeriodBelowOnePulseKeepsEveryPulse)
{
    long_term_stats* stats = lts_init(44100, 512, 750);
    ASSERT_NE(stats, nullptr);
    lts_set_mode(stats, LTS_MODE_STATS_ONLY);
    struct Case {
        const char* name;
        float target, level, mean_f0, mean_rms;
        bool with_stats;
    };
    const Case cases[] = {
        {"two octaves below a bass", 20.0f, -20.0f, 0, 0, false},
        {"no statistics, target below 35 Hz", 34.0f, 60.0f, 0, 0, false},
        {"hop far louder than the mean", 110.0f, 0.0f, 110.0f, -90.0f, true},
        {"target far below the mean", 25.0f, -30.0f, 400.0f, -30.0f, true},
        {"statistics without a voiced hop", 110.0f, -30.0f, 0.0f, 0.0f, true},
    };
    const double p = 200.0;
    const Source src{p};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Synth sy(44100);
        stats->mean_f0 = c.mean_f0;
        stats->mean_rms = c.mean_rms;
        if (c.with_stats)
            psola_synth_set_lts(sy.ps, stats);
        auto g = plain_params(c.target);
        g.vocalFryAmount = 1.0f;
        g.levelDb = c.level;
        EXPECT_EQ(psola_vocal_fry_period(sy.ps, &g), 1);
        const auto y = render(sy, src, g, 30);
        EXPECT_TRUE(all_finite(y));
        EXPECT_GT(*std::max_element(y.begin(), y.end()), 0.1f);  // every pulse at full strength
    }
    lts_destroy(stats);
}

// Settings and inputs that reach the edges of the buffers and the arithmetic: a deep tremor that
// lengthens an upward-shifted period, silent and inverted pulses, an analysed period below one
// sample with the tremor on, and the strongest closure-speed warp. Each renders finite samples
// (and, in the sanitizer build, stays inside every buffer).
TEST(PsolaSynth, HostileSettingsStayInsideTheBuffersAndFinite)
{
    const double p = 200.0;
    struct Case {
        const char* name;
        std::function<void(glottal_synth_params&)> settings;
        std::function<void(long, Frame&)> tweak;
        // The voice is audible in the last hops (a tremor that holds the period longer than the
        // buffer places no pulse at all).
        bool sounds_after;
    };
    const Case cases[] = {
        {"upward shift, tremor holding the period long",
         [](glottal_synth_params& g) {
             g.targetF0 = static_cast<float>(2.0 * 44100.0 / 400.0);
             g.tremorDepthSemitones = 48.0f;
             g.tremorMaxFreqHz = 0.0f;
             g.tremorPeriod = 1e9f;
             g.tremorTargetDeviation = g.tremorPreviousDeviation = -0.85f * 110.0f / g.targetF0;
         },
         [](long, Frame& fr) { fr.f.f0 = 44100.0f / 400.0f; }, false},
        {"deep fast tremor", [](glottal_synth_params& g) { g.tremorDepthSemitones = 48.0f; g.tremorMaxFreqHz = 1000.0f; },
         {}, true},
        {"silent hops in the middle", [](glottal_synth_params&) {},
         [](long k, Frame& fr) {
             if (k >= 10 && k < 13) {
                 std::fill(fr.glottal.begin(), fr.glottal.end(), 0.0f);
                 fr.f.min_sample = 0.0f;
             }
         },
         true},
        {"pulses without a negative part",
         [](glottal_synth_params&) {},
         [](long, Frame& fr) {
             for (float& v : fr.glottal)
                 v = std::fabs(v);
         },
         true},
        {"analysed period below one sample, tremor on",
         [](glottal_synth_params& g) { g.tremorDepthSemitones = 12.0f; g.tremorMaxFreqHz = 8.0f; },
         [](long k, Frame& fr) {
             if (k % 3 == 1)
                 fr.f.f0 = 50000.0f;
         },
         true},
        {"closure sped up fully", [](glottal_synth_params& g) { g.gciSpeedChange = 1.0f; }, {}, true},
        {"closure slowed down fully", [](glottal_synth_params& g) { g.gciSpeedChange = -1.0f; }, {}, true},
        {"everything at its top",
         [](glottal_synth_params& g) {
             g.glottalJitter = 1.0f;
             g.glottalShimmer = 10.0f;
             g.numAmpRandoms = 256;
             g.maxRandAmpMul = 10.0f;
             g.gciAmpMul = 10.0f;
             g.gciSpeedChange = 1.0f;
             g.glottalMovAvgNum = 255;
             g.filteredDiffMul = 100.0f;
             g.iirShapeCoef = -1.0f;
             g.shapedNoiseMaxMul = 10.0f;
             g.shapedNoiseMinMul = 10.0f;
             g.secondaryGciAmp = 10.0f;
             g.subharmonicAmp = 10.0f;
             g.subharmonicOrder = 64;
             g.tremorMaxFreqHz = 1000.0f;
             g.tremorDepthSemitones = 48.0f;
             g.vocalFryAmount = 1.0f;
         },
         {}, false},
    };
    std::vector<float> whisper(WHISPER_TABLE_LENGTH);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& w : whisper)
        w = u(rng);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Synth sy(44100);
        psola_set_whisper_buffer(sy.ps, whisper.data());
        auto g = plain_params(static_cast<float>(44100.0 / p));
        c.settings(g);
        const auto y = render(sy, Source{p}, g, 300, c.tweak);
        EXPECT_TRUE(all_finite(y));
        if (c.sounds_after) {
            const std::vector<float> tail(y.end() - 4 * sy.s->hop, y.end());
            EXPECT_GT(*std::max_element(tail.begin(), tail.end()) - *std::min_element(tail.begin(), tail.end()),
                      0.01f);
        }
    }
}

// The tremor wanders within ± the depth around the analysed fundamental, changes over time, and is
// off at depth 0. A segment shorter than the period (fast tremor, low voice) still keeps the depth.
TEST(PsolaSynth, TremorStaysWithinItsDepth)
{
    Synth sy(44100);
    struct Case {
        float depth, max_hz, ta;
    };
    for (const Case c : {Case{0.0f, 5.0f, 200.0f}, Case{1.0f, 6.0f, 200.0f}, Case{12.0f, 1000.0f, 700.0f},
                         Case{48.0f, 50.0f, 100.5f}}) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << " max " << c.max_hz << " Ta " << c.ta);
        auto g = plain_params(44100.0f / c.ta);
        g.tremorDepthSemitones = c.depth;
        g.tremorMaxFreqHz = c.max_hz;
        const double t = std::trunc(c.ta);
        const double fa = std::floor(44100.0 / t);
        const double reach = g.targetF0 * (std::pow(2.0, c.depth / 12.0) - 1.0);
        double lo = 1e30, hi = -1e30;
        for (int i = 0; i < 5000; ++i) {
            const double change = apply_tremor(sy.ps, &g, c.ta);
            if (c.depth == 0.0f) {
                ASSERT_EQ(change, 0.0);
                continue;
            }
            const double offset = fa * t / (t + change) - fa;  // the fundamental's offset in Hz
            lo = std::min(lo, offset);
            hi = std::max(hi, offset);
        }
        if (c.depth != 0.0f) {
            EXPECT_GE(lo, -reach * 1.001);
            EXPECT_LE(hi, reach * 1.001);
            EXPECT_GT(hi - lo, 0.1 * reach);
        }
    }
}

// A tremor segment drawn on a high note goes on sounding when the voice leaps down: its offset
// still keeps within the depth of the note it now moves. Held in Hz, 0.3 semitones drawn on C6
// pulled a following C2 down by up to 2.9 semitones (Growl Voice sang a held C2 near A1).
TEST(PsolaSynth, TremorKeepsItsDepthAcrossALeap)
{
    Synth sy(44100);
    struct Case {
        float from_hz, to_hz;
    };
    for (const Case c : {Case{1046.5f, 65.41f}, Case{65.41f, 1046.5f}}) {
        SCOPED_TRACE(testing::Message() << c.from_hz << " Hz to " << c.to_hz << " Hz");
        auto g = plain_params(c.from_hz);
        g.tremorDepthSemitones = 0.3f;
        g.tremorMaxFreqHz = 6.0f;
        for (int i = 0; i < 200; ++i)
            apply_tremor(sy.ps, &g, 44100.0f / c.from_hz);
        g.targetF0 = c.to_hz;
        const float ta = 44100.0f / c.to_hz;
        const double t = std::trunc(ta);
        const double fa = std::floor(44100.0 / t);
        double worst = 0.0;
        for (int i = 0; i < 50; ++i) {
            const double change = apply_tremor(sy.ps, &g, ta);
            worst = std::max(worst, std::fabs(12.0 * std::log2((fa * t / (t + change)) / fa)));
        }
        EXPECT_LE(worst, 0.3 * 1.01) << "semitones";
    }
}

// The closure-speed warp: without it the stretched input is the source; with it the closure is
// moved, and since each closure is sped up and then slowed down by the same amount, the samples
// between closures stay where they were.
TEST(PsolaSynth, ClosureSpeedWarpMovesOnlyTheClosures)
{
    Synth sy(44100);
    const setup* s = sy.s;
    const double p = 200.0;
    const Source src{p};
    Frame fr(s->span);
    fr.fill(src, 3, s->hop, 44100.0f, false);
    auto g = plain_params(220.5f);
    time_stretching(sy.ps, &g, &fr.f, s->span);
    EXPECT_TRUE(std::equal(fr.glottal.begin(), fr.glottal.end(), sy.ps->stretched));

    g.gciSpeedChange = 0.5f;
    time_stretching(sy.ps, &g, &fr.f, s->span);
    double moved = 0.0, kept = 0.0, kept_ref = 0.0;
    const int b = static_cast<int>(std::trunc(std::trunc(p) * 0.2));
    for (int i = 10; i < s->span - 10; ++i) {
        const double d = sy.ps->stretched[i] - fr.glottal[i];
        // Distance past the nearest preceding mark, in samples of the period.
        double since = std::fmod(i - (fr.f.pitch_marks[fr.f.first_mark] - p), p);
        if (since < 0)
            since += p;
        // The bumps start b/2 before the half crossing just after the closure and last 2·b.
        if (since < 3.0 * b)
            moved = std::max(moved, std::fabs(d));
        else if (since < p - b && fr.f.pitch_marks[fr.f.first_mark] < i) {
            kept = std::max(kept, std::fabs(d));
            kept_ref = std::max(kept_ref, std::fabs(static_cast<double>(fr.glottal[i])));
        }
    }
    EXPECT_GT(moved, 0.05);
    EXPECT_LT(kept, 0.01 * kept_ref);
}

// Cutting decisions by where the pulse lies in the frame: before the start, inside, past the end
// (a mark one back when that one fits), and outside the frame's marks.
TEST(PsolaSynth, GrainDecisionByWhereThePulseLies)
{
    Synth sy(44100);
    const int span = sy.s->span;
    psola_synth_state* ps = sy.ps;
    ps->first_mark = 10;
    ps->last_mark_index = 14;
    const float ta = 200.0f;
    const float marks[5] = {150.0f, 350.0f, 1300.0f, 1400.0f, 1500.0f};
    for (int i = 0; i < 5; ++i)
        ps->marks[10 + i] = marks[i];
    struct Case {
        int mark, expect, moved_to;
    };
    for (const Case c : {Case{10, PSOLA_GRAIN_NEAR_START, 10}, Case{11, PSOLA_GRAIN_INSIDE, 11},
                         Case{12, PSOLA_GRAIN_INSIDE, 12}, Case{13, PSOLA_GRAIN_INSIDE, 12},
                         Case{14, PSOLA_GRAIN_NEAR_END, 14}, Case{9, PSOLA_GRAIN_SILENT, 9},
                         Case{15, PSOLA_GRAIN_SILENT, 15}}) {
        int m = c.mark;
        EXPECT_EQ(psola_input_grain_interpolation_decision(ps, &m, ta, span), c.expect) << "mark " << c.mark;
        EXPECT_EQ(m, c.moved_to) << "mark " << c.mark;
    }
    // The mark's neighbour when 1400 is out: the nearest mark search moves on while not farther.
    EXPECT_EQ(psola_find_nearest_input_pitch_mark(ps, 1340.0f, 10), 12);
    EXPECT_EQ(psola_find_nearest_input_pitch_mark(ps, 1350.0f, 10), 13);
    EXPECT_EQ(psola_find_nearest_input_pitch_mark(ps, 9000.0f, 10), 14);
}

// Breath noise comes from the whisper table, the process's from creation on: without one the
// settings change nothing; with one the noise sits in the closing part of each pulse.
TEST(PsolaSynth, BreathNoiseNeedsTheWhisperTable)
{
    const double p = 200.0;
    const Source src{p};
    auto plain = plain_params(220.5f);
    auto breathy = plain;
    breathy.shapedNoiseMaxMul = 2.0f;
    breathy.shapedNoiseMinMul = 0.5f;
    std::vector<float> a, b, c;
    {
        Synth sy;
        psola_set_whisper_buffer(sy.ps, nullptr);
        a = render(sy, src, plain, 30);
    }
    {
        Synth sy;
        psola_set_whisper_buffer(sy.ps, nullptr);
        b = render(sy, src, breathy, 30);
    }
    {
        // The process's table is there from creation.
        Synth sy;
        auto g = breathy;
        const auto d = render(sy, src, g, 30);
        EXPECT_NE(d, a);
    }
    std::vector<float> whisper(WHISPER_TABLE_LENGTH);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& w : whisper)
        w = u(rng);
    {
        Synth sy;
        psola_set_whisper_buffer(sy.ps, whisper.data());
        auto g = breathy;
        c = render(sy, src, g, 30);
    }
    EXPECT_EQ(a, b);
    double diff = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        diff = std::max(diff, std::fabs(static_cast<double>(c[i] - a[i])));
    EXPECT_GT(diff, 0.01);
    EXPECT_TRUE(all_finite(c));
}

// Eight voices with every shaping step on, statistics and whisper table attached: the hop path
// never touches the heap.
TEST(PsolaSynth, EightShapedVoicesAllocateNothingPerHop)
{
    Synth sy(48000);
    const setup* s = sy.s;
    long_term_stats* stats = lts_init(48000, 512, 750);
    stats->mean_f0 = 180.0f;
    stats->mean_rms = -25.0f;
    psola_synth_set_lts(sy.ps, stats);
    std::vector<float> whisper(WHISPER_TABLE_LENGTH, 0.25f);
    psola_set_whisper_buffer(sy.ps, whisper.data());
    const Source src{160.0};
    std::vector<glottal_synth_params> voices;
    for (int v = 0; v < PSOLA_SLOTS; ++v) {
        auto g = plain_params(300.0f * std::pow(2.0f, (v - 4) / 12.0f), v);
        g.glottalJitter = 0.3f;
        g.glottalShimmer = 0.5f;
        g.numAmpRandoms = 4;
        g.maxRandAmpMul = 0.3f;
        g.gciAmpMul = 0.5f;
        g.gciSpeedChange = 0.4f;
        g.glottalMovAvgNum = 5;
        g.filteredDiffMul = 0.5f;
        g.iirShapeCoef = 0.5f;
        g.shapedNoiseMaxMul = 1.0f;
        g.shapedNoiseMinMul = 0.2f;
        g.secondaryGciAmp = 0.5f;
        g.subharmonicOrder = 3;
        g.subharmonicAmp = 0.5f;
        g.tremorMaxFreqHz = 6.0f;
        g.tremorDepthSemitones = 0.5f;
        g.vocalFryAmount = 0.3f;
        voices.push_back(g);
    }
    Frame fr(s->span);
    for (long k = 0; k < 40; ++k) {
        fr.fill(src, k, s->hop, 48000.0f, k == 0);
        EXPECT_NO_ALLOCATIONS(for (auto& g : voices) {
            g.resetFlag = fr.f.onset;
            psola_synthesize_voice_at_interval(sy.ps, &g, &fr.f);
        });
    }
    lts_destroy(stats);
}

// The analysis divides only the vocal tract's magnitude out of the glottal source; its phase stays,
// and pulses cut from such a source ring at the formants and cancel between the sung harmonics. With
// the frame's vocal-tract filter present the synthesizer takes that phase out (from an all-pole fit of
// the sung frame): a pulse cut from a source that kept the phase of two formants (750 and 1,200 Hz)
// loses 7 to 10 dB between the harmonics next to them, and without that phase it comes within a few
// dB of the clean pulse. Without a filter, or without the sung frame, the source is used as it is;
// the work is done once per frame.
TEST(PsolaSynth, TheVocalTractsPhaseComesOutOfTheSource)
{
    Synth sy;
    ASSERT_NE(sy.ps, nullptr);
    const setup* s = sy.s;
    const int span = s->span;
    const double rate = s->sample_rate;
    // A long pulse train, its sung version (through the formants) and the source the analysis would
    // give (the formants' phase only), made on the FFT grid.
    constexpr int kLog2 = 13, kLen = 1 << kLog2, kFrom = 3000;
    const Source src{200.0};
    std::unique_ptr<kit::FFT> fft(kit::FFT::create(kLog2));
    float* t = kit::fft_alloc(kLen);
    float* bins = kit::fft_alloc(kLen + 2);
    float* x = kit::fft_alloc(kLen + 2);
    for (int i = 0; i < kLen; ++i)
        t[i] = static_cast<float>(src.at(i));
    fft->forward_r2c(t, x);
    auto through = [&](bool phase_only, float* out) {
        for (int k = 0; k <= kLen / 2; ++k) {
            std::complex<double> a = 1.0;
            const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * k / kLen);
            for (const auto& [hz, bw] : {std::pair{750.0, 80.0}, std::pair{1200.0, 90.0}}) {
                const double r = std::exp(-M_PI * bw / rate);
                a *= 1.0 - 2.0 * r * std::cos(2.0 * M_PI * hz / rate) * z1 + r * r * z1 * z1;
            }
            const std::complex<double> h = phase_only ? std::abs(a) / a : 1.0 / a;
            const std::complex<double> v = std::complex<double>(x[2 * k], x[2 * k + 1]) * h / double(kLen);
            bins[2 * k] = static_cast<float>(v.real());
            bins[2 * k + 1] = static_cast<float>(v.imag());
        }
        fft->inverse_c2r(bins, out);
    };
    Frame fr(span);
    through(false, t);
    std::copy(t + kFrom, t + kFrom + span, fr.long_frame.begin());
    through(true, t);
    std::copy(t + kFrom, t + kFrom + span, fr.glottal.begin());
    std::vector<float> clean(static_cast<size_t>(span));
    for (int i = 0; i < span; ++i)
        clean[i] = static_cast<float>(src.at(kFrom + i));
    kit::fft_free(t);
    kit::fft_free(bins);
    kit::fft_free(x);
    std::vector<float> vtf(static_cast<size_t>(s->frame_len / 2), 0.0f);

    // A pulse cut as the synthesizer cuts it for a fifth up (half length 2/3 of the period, Hann)
    // around a closure near the frame's middle, heard between the sung harmonics next to the formants
    // (800 and 1,250 Hz) against the same cut of the clean pulse train, each re its level at f0.
    const int mark = static_cast<int>(std::ceil((kFrom + span / 2 - src.mark_phase()) / src.period) * src.period +
                                      src.mark_phase()) - kFrom;
    const int half = static_cast<int>(src.period * 2.0 / 3.0);
    auto level_db = [&](const float* y, double hz) {
        std::complex<double> acc = 0.0;
        for (int i = 0; i < 2 * half; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (2 * half));
            acc += w * y[mark - half + i] * std::polar(1.0, -2.0 * M_PI * hz * i / rate);
        }
        return 20.0 * std::log10(std::abs(acc) + 1e-12);
    };
    auto dip_db = [&](const float* y, double hz) {
        const double f0 = rate / src.period;
        return (level_db(y, hz) - level_db(y, f0)) - (level_db(clean.data(), hz) - level_db(clean.data(), f0));
    };

    EXPECT_EQ(psola_source_without_tract_phase(sy.ps, &fr.f), fr.glottal.data()) << "no filter: the source itself";
    fr.f.vtf = vtf.data();
    fr.f.long_frame = nullptr;
    EXPECT_EQ(psola_source_without_tract_phase(sy.ps, &fr.f), fr.glottal.data()) << "no sung frame";
    fr.f.long_frame = fr.long_frame.data();

    const float* out = psola_source_without_tract_phase(sy.ps, &fr.f);
    ASSERT_NE(out, fr.glottal.data());
    for (double hz : {800.0, 1250.0}) {
        const double before = dip_db(fr.glottal.data(), hz), after = dip_db(out, hz);
        std::printf("[psola] pulse at %.0f Hz re the clean pulse: %+.1f dB with the tract's phase, %+.1f dB without\n",
                    hz, before, after);
        EXPECT_LT(before, -6.0) << hz << " Hz: the fixture shows the fault";
        // The fit's poles are widened to about 100 Hz (steady on a high voice): a shallow dip remains.
        EXPECT_NEAR(after, 0.0, 4.0) << hz << " Hz";
        EXPECT_GT(after, before + 4.0) << hz << " Hz";
    }

    // A second voice of the same hop gets the same samples without the work being redone; a new
    // frame is worked on afresh.
    const std::vector<float> first(out, out + span);
    EXPECT_NO_ALLOCATIONS(out = psola_source_without_tract_phase(sy.ps, &fr.f));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), out));
    fr.glottal[span / 2] += 0.5f;
    out = psola_source_without_tract_phase(sy.ps, &fr.f);
    EXPECT_FALSE(std::equal(first.begin(), first.end(), out));

    // A sung frame on an input offset that outweighs it gives the same fit: the fit saw the offset.
    const std::vector<float> plain(out, out + span);
    double level = 0.0;
    for (float v : fr.long_frame)
        level += static_cast<double>(v) * v / span;
    for (float& v : fr.long_frame)
        v += static_cast<float>(50.0 * std::sqrt(level));
    out = psola_source_without_tract_phase(sy.ps, &fr.f);
    std::vector<double> ref, diff;
    for (int i = 0; i < span; ++i) {
        ref.push_back(plain[i]);
        diff.push_back(static_cast<double>(out[i]) - plain[i]);
    }
    EXPECT_GE(20.0 * std::log10(rms(ref) / rms(diff)), 30.0);
}

// A random walk through validated settings, bends and inputs (pulse trains, noise, silence,
// clipping) with random marks, onsets and now and then a fundamental outside any detector's range. Every sample stays finite; the sanitizer build runs it
// too. LUMORA_PSOLA_FUZZ_HOPS sets the number of hops.
TEST(PsolaSynth, RandomValidatedSettingsStayFinite)
{
    long hops = 10000;
    if (const char* env = std::getenv("LUMORA_PSOLA_FUZZ_HOPS"))
        hops = std::atol(env);
    std::mt19937 rng(20261216);
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    const int rates[] = {22050, 24000, 32000, 44100, 48000};
    std::vector<float> whisper(WHISPER_TABLE_LENGTH);
    for (float& w : whisper)
        w = static_cast<float>(uni(-1.0, 1.0));
    long done = 0;
    while (done < hops) {
        const int rate = rates[pick(0, 4)];
        Synth sy(rate);
        ASSERT_NE(sy.ps, nullptr);
        const setup* s = sy.s;
        if (const int table = pick(0, 2))  // the process's table, ours, or none
            psola_set_whisper_buffer(sy.ps, table == 1 ? whisper.data() : nullptr);
        long_term_stats* stats = nullptr;
        if (pick(0, 1)) {
            stats = lts_init(rate, 256, 750);
            lts_set_mode(stats, LTS_MODE_STATS_ONLY);
            stats->mean_f0 = static_cast<float>(pick(0, 3) ? uni(60.0, 800.0) : 0.0);
            stats->mean_rms = static_cast<float>(uni(-120.0, 0.0));
            psola_synth_set_lts(sy.ps, stats);
        }
        glottal_synth_params g = plain_params(200.0f, pick(0, PSOLA_SLOTS - 1));
        g.glottalJitter = static_cast<float>(uni(0, 1));
        g.glottalShimmer = static_cast<float>(uni(0, 10));
        g.rdWiggle = static_cast<float>(uni(0, 2));
        g.numAmpRandoms = pick(0, 256);
        g.maxRandAmpMul = static_cast<float>(uni(0, 10));
        g.gciAmpMul = static_cast<float>(uni(-10, 10));
        g.gciSpeedChange = static_cast<float>(pick(0, 3) ? uni(-1, 1) : (pick(0, 1) ? 1.0 : -1.0));
        g.glottalMovAvgNum = pick(0, 255);
        g.filteredDiffMul = static_cast<float>(uni(-100, 100));
        g.iirShapeCoef = static_cast<float>(uni(-1, 1));
        g.shapedNoiseMaxMul = static_cast<float>(uni(0, 10));
        g.shapedNoiseMinMul = static_cast<float>(uni(0, 10));
        g.secondaryGciAmp = static_cast<float>(uni(-10, 10));
        g.subharmonicAmp = static_cast<float>(uni(0, 10));
        g.subharmonicOrder = pick(0, 64);
        g.tremorMaxFreqHz = static_cast<float>(uni(0, 1000));
        g.tremorDepthSemitones = static_cast<float>(pick(0, 2) ? uni(0, 48) : 0.0);
        g.vocalFryAmount = static_cast<float>(pick(0, 1) ? uni(0, 1) : 0.0);
        // Settings that zero the shaping now and then, as presets mostly do.
        for (float* f : {&g.glottalShimmer, &g.maxRandAmpMul, &g.gciAmpMul, &g.secondaryGciAmp, &g.iirShapeCoef,
                         &g.shapedNoiseMaxMul, &g.shapedNoiseMinMul})
            if (pick(0, 2) == 0)
                *f = 0.0f;
        if (pick(0, 2) == 0)
            g.glottalMovAvgNum = 0;
        if (pick(0, 2) == 0)
            g.numAmpRandoms = 0;

        Frame fr(s->span);
        // Half the runs carry a vocal-tract filter, as the analysis gives: the tract's phase comes out.
        std::vector<float> vtf(static_cast<size_t>(s->frame_len / 2), 3.0f);
        if (pick(0, 1))
            fr.f.vtf = vtf.data();
        const long run = pick(20, 400);
        double f0 = uni(60.0, 1000.0);
        double phase = 0.0;
        for (long k = 0; k < run && done < hops; ++k, ++done) {
            if (pick(0, 15) == 0)
                f0 = uni(60.0, 1000.0);
            const int kind = pick(0, 9);  // 0 silence, 1 noise, 2 clipped, else pulse train
            const double bend = std::pow(2.0, uni(-26.0, 26.0) / 12.0);
            g.targetF0 = static_cast<float>(f0 * bend);
            g.levelDb = static_cast<float>(uni(-90.0, 6.0));
            const Source src{rate / f0};
            float mn = 0.0f;
            for (int i = 0; i < s->span; ++i) {
                float v = 0.0f;
                if (kind == 1)
                    v = static_cast<float>(uni(-1.0, 1.0));
                else if (kind >= 2)
                    v = static_cast<float>(src.at(phase + i) * (kind == 2 ? 4.0 : 1.0));
                if (kind == 2)
                    v = std::clamp(v, -1.0f, 1.0f);
                fr.glottal[i] = v;
                fr.long_frame[i] = v;
                mn = std::min(mn, v);
            }
            if (fr.f.vtf && pick(0, 9) == 0)  // a sung frame unlike the source, now and then not finite
                for (int i = 0; i < s->span; ++i)
                    fr.long_frame[i] = pick(0, 200) ? static_cast<float>(uni(-2.0, 2.0)) : std::nanf("");
            phase += s->hop;
            fr.f.f0 = static_cast<float>(f0);
            if (pick(0, 49) == 0) {  // a fundamental no detector gives: the synthesizer must not trust it
                const float odd[] = {0.0f, -5.0f, std::nanf(""), INFINITY, 30000.0f, 50000.0f, 100000.0f, 1e-3f};
                fr.f.f0 = odd[pick(0, 7)];
            }
            fr.f.voiced = 1;
            fr.f.onset = k == 0 || pick(0, 40) == 0;
            fr.f.min_sample = mn;
            // Marks: the pulse train's closures, or random positions.
            int idx = pick(0, 80);
            fr.f.first_mark = idx;
            if (kind >= 2 && pick(0, 3)) {
                for (double m = std::fmod(src.mark_phase() - std::fmod(phase, src.period) + src.period, src.period);
                     m < s->span && idx < ANALYSIS_PITCH_MARKS; m += src.period)
                    fr.f.pitch_marks[idx++] = static_cast<float>(m);
            } else {
                const int count = pick(0, 30);
                for (int i = 0; i < count && idx < ANALYSIS_PITCH_MARKS; ++i)
                    fr.f.pitch_marks[idx++] = static_cast<float>(uni(0.0, s->span - 1));
                std::sort(fr.f.pitch_marks + fr.f.first_mark, fr.f.pitch_marks + idx);
            }
            fr.f.end_mark = idx - 1;
            g.resetFlag = fr.f.onset;
            psola_synthesize_voice_at_interval(sy.ps, &g, &fr.f);
            const float* o = psola_synth_get_output(sy.ps, g.slot);
            for (int i = 0; i < 3 * s->frame_len; ++i)
                ASSERT_TRUE(std::isfinite(o[i])) << "hop " << done << " sample " << i;
        }
        if (stats)
            lts_destroy(stats);
    }
}

// The synthesizer on what the analysis gives it: KlattGrid vowels at C3 and A3 through the analyzer
// (glottal source and pitch marks), each voiced hop re-pitched by a ratio of the analysed f0 (0.5,
// 0.75, 1.25, 2). Praat's pitch of the excitation stream lies within ±5 cents of ratio × the sung
// pitch from 100 ms after the onset.
TEST(PsolaSynth, AnalysedVowelsFollowTheRatio)
{
    const int rate = 44100;
    for (double midi : {48.0, 57.0}) {
        bool ok = false;
        const auto v = synth_test::numbers(lumora_test::run_python(
            "tests/engine/synthesis_ref.py", "vowel " + std::to_string(rate) + " " + std::to_string(midi) + " 1.2", {},
            &ok));
        ASSERT_TRUE(ok);
        const std::vector<float> x(v.begin(), v.end());
        const double sung = 440.0 * std::pow(2.0, (midi - 69.0) / 12.0);
        for (double ratio : midi < 50.0 ? std::vector<double>{0.5, 1.25} : std::vector<double>{0.75, 2.0}) {
            SCOPED_TRACE(testing::Message() << "MIDI " << midi << ", ratio " << ratio);
            analysis_run::Engine e(rate);
            ASSERT_TRUE(e.ok());
            analyzer_set_compute_vtf(e.an, 1);
            analyzer_set_compute_pitch_marks(e.an, 1);
            analyzer_set_compute_glottal_signal(e.an, 1);
            psola_synth_state* ps = psola_synth_create(e.s);
            auto g = plain_params(0.0f);
            std::vector<float> y;
            double onset_s = -1.0;
            const int n = e.s->frame_len, hop = e.s->hop;
            e.run(x.data(), static_cast<long>(x.size()), [&](long k, const analysis_frame* fr) {
                if (!fr->voiced) {
                    y.insert(y.end(), static_cast<size_t>(hop), 0.0f);
                    return;
                }
                if (fr->onset && onset_s < 0.0)
                    onset_s = static_cast<double>(k * hop) / rate;
                g.targetF0 = static_cast<float>(ratio * fr->f0);
                g.resetFlag = fr->onset;
                psola_synthesize_voice_at_interval(ps, &g, fr);
                const float* o = psola_synth_get_output(ps, 0);
                if (fr->onset) {
                    // The onset's N samples end where a normal hop's would: drop the hop already out.
                    y.resize(y.size() >= static_cast<size_t>(hop) ? y.size() - hop : 0);
                    y.insert(y.end(), o, o + n);
                } else {
                    y.insert(y.end(), o + hop, o + 2 * hop);
                }
            });
            psola_synth_destroy(ps);
            ASSERT_GE(onset_s, 0.0);
            bool pok = false;
            const auto p = synth_test::numbers(lumora_test::run_python("tests/engine/synthesis_ref.py",
                                                                 "pitch " + std::to_string(rate) + " 50", synth_test::as_text(y), &pok));
            ASSERT_TRUE(pok);
            std::vector<double> cents;
            for (size_t i = 0; i + 1 < p.size(); i += 2)
                if (p[i] > onset_s + 0.1 && p[i] < 1.1)
                    cents.push_back(1200.0 * std::log2(p[i + 1] / (ratio * sung)));
            ASSERT_GT(cents.size(), 50u);
            double worst = 0.0;
            for (double c : cents)
                worst = std::max(worst, std::fabs(c));
            std::printf("[psola] MIDI %.0f ratio %.2f: %zu frames, worst %.2f cents\n", midi, ratio, cents.size(), worst);
            EXPECT_LE(worst, 5.0);
        }
    }
}
