#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/lumora-analyze/analysis_run.h"
#include "engine_test_util.h"
#include "kit/fft.h"
#include "support/alloc_counter.h"
#include "support/python.h"
#include "vocoder/analyzer.h"
#include "vocoder/analyzer_envelope.h"
#include "vocoder/kesh_util.h"
#include "vocoder/noise_reduction.h"
#include "vocoder/lf_model_tables.h"
#include "vocoder/vco.h"
#include "vocoder/window.h"

namespace {

constexpr int kRates[] = {22050, 24000, 32000, 44100, 48000};

// A sung-vowel-like tone: harmonics of f0 with 1/h amplitudes and fixed phases.
void add_voice(std::vector<float>& x, int rate, long from, long to, double f0, double amp = 0.2)
{
    for (long i = from; i < to && i < static_cast<long>(x.size()); ++i) {
        double v = 0.0;
        for (int h = 1; h * f0 < 0.4 * rate && h <= 40; ++h)
            v += std::sin(2.0 * M_PI * h * f0 * static_cast<double>(i) / rate + 0.3 * h) / h;
        x[static_cast<size_t>(i)] += static_cast<float>(amp * v);
    }
}

std::vector<float> voice(int rate, double seconds, double f0, double amp = 0.2)
{
    std::vector<float> x(static_cast<size_t>(seconds * rate));
    add_voice(x, rate, 0, static_cast<long>(x.size()), f0, amp);
    return x;
}

// One hop straight into the analyzer (no ring buffer): long frame and frame end together.
analysis_frame* hop_at(analysis_run::Engine& e, const std::vector<float>& x, long end)
{
    std::vector<float> lf(static_cast<size_t>(e.s->span)), f(static_cast<size_t>(e.s->frame_len));
    for (int i = 0; i < e.s->span; ++i) {
        const long j = end - e.s->span + i;
        lf[static_cast<size_t>(i)] = j >= 0 && j < static_cast<long>(x.size()) ? x[static_cast<size_t>(j)] : 0.0f;
    }
    std::copy(lf.end() - e.s->frame_len, lf.end(), f.begin());
    return analyzer_analyze_audio_with_rms(e.an, lf.data(), f.data(), kesh_util_rms(f.data(), e.s->frame_len));
}

std::vector<double> numbers_after(const std::string& out, const std::string& tag)
{
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, tag.size() + 1, tag + " ") != 0)
            continue;
        std::istringstream l(line.substr(tag.size() + 1));
        std::vector<double> v;
        double d;
        while (l >> d)
            v.push_back(d);
        return v;
    }
    return {};
}

}  // namespace

// A sine of amplitude A reads 20·log10(A) at its peak of the frame's Hann log spectrum, on and off
// the bins, at every engine rate.
TEST(Analyzer, SineReadsItsAmplitude)
{
    for (int rate : kRates) {
        for (double hz : {440.0, 1000.3, 3517.7, 7777.7}) {
            for (double a : {1.0, 0.5, 0.1, 0.01, 0.001}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, sine " << hz << " Hz, amplitude " << a);
                analysis_run::Engine e(rate);
                ASSERT_TRUE(e.ok());
                std::vector<float> x(static_cast<size_t>(e.s->span + 4 * e.s->hop));
                for (size_t i = 0; i < x.size(); ++i)
                    x[i] = static_cast<float>(a * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate + 0.4));
                const analysis_frame* fr = nullptr;
                e.run(x.data(), static_cast<long>(x.size()), [&](long, const analysis_frame* f) { fr = f; });
                ASSERT_TRUE(fr);
                const int n = e.s->frame_len;
                const float top = *std::max_element(fr->magnitude_db, fr->magnitude_db + n);
                EXPECT_NEAR(top, 20.0 * std::log10(a), 0.5);
                const int peak = static_cast<int>(std::max_element(fr->magnitude_db, fr->magnitude_db + n) - fr->magnitude_db);
                EXPECT_NEAR(peak * e.s->bin_hz, hz, e.s->bin_hz);
                EXPECT_NEAR(fr->level_db, 20.0 * std::log10(a / std::sqrt(2.0)), 0.1);
                EXPECT_NEAR(fr->peak_sample, a, 0.001 + 1e-6);
                EXPECT_NEAR(fr->min_sample, -a, 0.001 + 1e-6);
                EXPECT_FLOAT_EQ(fr->hann_normalizer_db, window_get_analysis_hann_normalizer(e.an->windows));
            }
        }
    }
}

// The frame spectrum against numpy for every window code, with its layout: bin 0 from the windowed
// sum, the magnitude mirrored above frame_len, entry frame_len 0, the phase not mirrored.
TEST(Analyzer, LogMagnitudeAndPhaseMatchNumpy)
{
    struct Case {
        int rate, variant, code;
        std::vector<float> x;
    };
    std::vector<Case> cases;
    for (int rate : {22050, 48000}) {
        setup* s = pitch_feed::make_setup(rate);
        ASSERT_TRUE(s);
        const int n = s->frame_len;
        std::free(s);
        std::mt19937 g(static_cast<uint32_t>(rate));
        std::normal_distribution<float> nd(0.0f, 1.0f);
        for (int variant = 0; variant < 2; ++variant) {
            std::vector<float> x(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i)  // a tone plus noise; the second variant with a negative DC
                x[i] = static_cast<float>(0.3 * std::sin(0.05 * i) + 0.01 * nd(g) - (variant ? 0.2 : -0.05));
            for (int code : {0, 4, 6, 1})
                cases.push_back({rate, variant, code, x});
        }
    }
    std::ostringstream in;
    in.precision(9);
    in << cases.size() << '\n';
    for (const Case& c : cases) {
        in << c.x.size() << ' ' << c.code;
        for (float v : c.x)
            in << ' ' << v;
        in << '\n';
    }
    bool ran = false;
    const std::string out = lumora_test::run_python("tests/engine/analyzer_ref.py", "", in.str(), &ran);
    ASSERT_TRUE(ran);

    for (size_t ci = 0; ci < cases.size(); ++ci) {
        const Case& c = cases[ci];
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, variant " << c.variant << ", window " << c.code);
        analysis_run::Engine e(c.rate);
        ASSERT_TRUE(e.ok());
        const int n = e.s->frame_len;
        const int fft_len = e.s->fft_len;
        const std::string tag = std::to_string(ci);
        std::vector<double> mag = numbers_after(out, "mag " + tag);
        std::vector<double> phase = numbers_after(out, "phase " + tag);
        const std::vector<double> norm = numbers_after(out, "norm " + tag);
        ASSERT_EQ(mag.size(), static_cast<size_t>(n));
        ASSERT_EQ(phase.size(), static_cast<size_t>(n));
        ASSERT_EQ(norm.size(), 1u);

        std::vector<float> m(static_cast<size_t>(fft_len), 5.0f), p(static_cast<size_t>(fft_len), 5.0f);
        std::vector<float> only(static_cast<size_t>(fft_len), 5.0f);
        const float got_only = analyzer_compute_log_mag_only(e.an->fft, e.an->windows, c.x.data(), only.data(), c.code);
        EXPECT_NEAR(got_only, norm[0], 1e-4);
        std::vector<const std::vector<float>*> layouts = {&only};
        if (c.code != 6) {  // the magnitude-only variant's own code
            const float got = analyzer_compute_log_mag_and_phase(e.an->fft, e.an->windows, c.x.data(), m.data(),
                                                                 p.data(), c.code);
            EXPECT_NEAR(got, norm[0], 1e-4);
            layouts.push_back(&m);
            for (int i = 0; i < n; ++i) {
                if (mag[i] > -60.0) {
                    const double d = std::remainder(p[i] - phase[i], 2.0 * M_PI);
                    EXPECT_NEAR(d, 0.0, 2e-3) << "phase of bin " << i;
                }
            }
            EXPECT_EQ(p[0], c.variant ? static_cast<float>(M_PI) : 0.0f);
            for (int i = n; i < fft_len; ++i)
                ASSERT_EQ(p[i], 0.0f);
        }
        for (const std::vector<float>* v : layouts) {
            for (int i = 0; i < n; ++i) {
                if (mag[i] > -80.0) {
                    EXPECT_NEAR((*v)[i], mag[i], 2e-3) << "bin " << i;
                }
                ASSERT_GE((*v)[i], -120.0f);
            }
            EXPECT_EQ((*v)[n], 0.0f);
            for (int k = 1; k < n; ++k)
                ASSERT_EQ((*v)[fft_len - k], (*v)[k]);
        }
    }

    // The helpers the hop does not use.
    std::vector<float> lin = {1.0f, 0.1f, 0.0f, 1e-9f, 10.0f, 10.0f, 7.0f, 7.0f};
    analyzer_mag_to_log_mag(lin.data(), 8, 6.0f);
    EXPECT_FLOAT_EQ(lin[0], -6.0f);
    EXPECT_FLOAT_EQ(lin[1], -26.0f);
    EXPECT_FLOAT_EQ(lin[2], -120.0f);
    EXPECT_FLOAT_EQ(lin[3], -120.0f);
    EXPECT_FLOAT_EQ(lin[4], 10.0f);  // only the first half
    const float m3[] = {0.0f, 2.0f, 0.0f, 2.0f};
    EXPECT_FLOAT_EQ(calculate_spectral_centroid(m3, 4, 100.0f), 200.0f);
    EXPECT_TRUE(std::isnan(calculate_spectral_centroid(m3, 4, 20000.0f)));
    const float zeros[4] = {};
    EXPECT_EQ(calculate_spectral_centroid(zeros, 4, 100.0f), 0.0f);
}

// The hop's frame copy with its extremes in one pass: kesh_util's peak and minimum to the bit
// (NaN skipped, a zero minimum with the sign of the first zero, nothing below 1e8 gives 1e8) and
// an exact copy, at lengths around the four-lane blocks.
TEST(Analyzer, CopyWithExtremesSameBitsAsThePlainPasses)
{
    auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> x;
    };
    std::vector<Case> cases = {
        {"mixed", {0.5f, -0.25f, 0.75f, -0.9f, 0.1f, 0.2f, -0.3f, 0.4f, 0.05f}},
        {"NaN inside", {0.5f, nan, -0.7f, 0.1f, nan, 0.2f, 0.3f, -0.1f, 0.6f, nan}},
        {"all NaN", std::vector<float>(9, nan)},
        {"zeros, negative first", {-0.0f, 0.0f, 0.3f, 0.0f, -0.0f, 0.1f, 0.2f, 0.4f}},
        {"zeros, positive first", {0.0f, -0.0f, 0.3f, 0.0f, -0.0f, 0.1f, 0.2f, 0.4f, 0.0f}},
        {"infinities", {1.0f, -inf, 2.0f, inf, 0.5f, 0.25f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f}},
        {"above 1e8", std::vector<float>(12, 3e8f)},
        {"short", {0.2f, -0.6f, 0.1f}},
        {"empty", {}},
    };
    std::mt19937 g(5);
    std::normal_distribution<float> nd(0.0f, 0.3f);
    for (int n : {7, 8, 9, 1023, 1024, 1027}) {
        std::vector<float> x(static_cast<size_t>(n));
        for (float& v : x)
            v = nd(g);
        cases.push_back({"noise", x});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << c.x.size() << " values");
        const int n = static_cast<int>(c.x.size());
        std::vector<float> out(c.x.size() + 1, -7.0f);
        float peak = -1.0f, low = -1.0f;
        EXPECT_NO_ALLOCATIONS(analyzer_copy_with_extremes(c.x.data(), out.data(), n, &peak, &low));
        EXPECT_EQ(bits(peak), bits(kesh_util_get_abs_max(c.x.data(), n)));
        EXPECT_EQ(bits(low), bits(kesh_util_find_min_value(c.x.data(), n)));
        EXPECT_TRUE(std::equal(c.x.begin(), c.x.end(), out.begin(),
                               [&](float a, float b) { return bits(a) == bits(b); }));
        EXPECT_EQ(out[c.x.size()], -7.0f);
    }
}

// The long frame's spectra: the mirrored dB copy, −120 in the middle, the centroid below 10 kHz.
TEST(Analyzer, LongFrameSpectrumLayout)
{
    analysis_run::Engine e(44100);
    ASSERT_TRUE(e.ok());
    const std::vector<float> x = voice(44100, 0.2, 200.0);
    const analysis_frame* fr = hop_at(e, x, static_cast<long>(x.size()));
    const int fft_len = e.s->fft_len;
    const float* lm = e.an->long_log_magnitude;
    EXPECT_EQ(lm[fft_len / 2], -120.0f);
    for (int k = 1; k < fft_len / 2; ++k)
        ASSERT_EQ(lm[fft_len - k], lm[k]);
    for (int i = 1; i < fft_len / 2; ++i)
        ASSERT_NEAR(lm[i], kesh_util_amp_to_db(e.an->long_magnitude[i]) - e.an->windows->long_sqrt_welch_normalizer,
                    1e-4);
    EXPECT_NEAR(fr->spectral_centroid,
                calculate_spectral_centroid(e.an->long_magnitude, fft_len / 2, e.s->bin_hz), 1e-3);
    EXPECT_GT(fr->spectral_centroid, 200.0f);
    EXPECT_LT(fr->spectral_centroid, 2000.0f);
    for (int i = 0; i < e.s->span; ++i)
        ASSERT_EQ(fr->long_frame[i], x[x.size() - e.s->span + i]);
}

// Both spectra of a hop, computed four bins at a time, hold the plain per-bin forms' values to the
// bit: each complex spectrum the transform of its samples windowed by the window module, the frame's
// dB through the scalar log10 from its complex spectrum, the long frame's magnitudes
// and dB through the scalar log2, both upper halves mirrors, and the centroid's sums; bin 0 of the
// frame from the windowed samples' sum added in order. Voice, digital silence (every bin exactly 0),
// a faint noise and a loud clipped voice, at every rate, with the log arrays on each of their paths.
TEST(Analyzer, SpectraSameBitsAsThePlainForms)
{
    auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
    const bool wide = kesh_util_use_wide_lanes(true);
    for (int rate : kRates)
    for (bool wide_logs : {true, false}) {
        kesh_util_use_wide_lanes(wide_logs);
        std::mt19937 g(9);
        std::normal_distribution<float> nd(0.0f, 1e-5f);
        std::vector<std::pair<const char*, std::vector<float>>> inputs;
        inputs.emplace_back("voice", voice(rate, 0.3, 210.0));
        inputs.emplace_back("silence", std::vector<float>(static_cast<size_t>(rate * 3 / 10), 0.0f));
        std::vector<float> noise(static_cast<size_t>(rate * 3 / 10));
        for (float& v : noise)
            v = nd(g);
        inputs.emplace_back("faint noise", noise);
        std::vector<float> loud = voice(rate, 0.3, 150.0, 0.9);
        for (float& v : loud)
            v = std::clamp(v, -0.95f, 0.95f);
        inputs.emplace_back("clipped voice", loud);
        for (const auto& [name, x] : inputs) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << name << (wide_logs ? "" : ", four lanes"));
            analysis_run::Engine e(rate);
            ASSERT_TRUE(e.ok());
            // The noise reduction rewrites the dB in place once it has learned a floor.
            noise_reduction_set_bypass(e.an->noise_reduction, 1);
            const analysis_frame* fr = hop_at(e, x, static_cast<long>(x.size()));
            ASSERT_EQ(fr->spectrum_corrupt, 0);
            const int n = e.s->fft_len, h = n / 2;
            const float* c = fr->spectrum;
            for (int k = 1; k < h; ++k) {
                const float r = 2.0f * c[2 * k], i = 2.0f * c[2 * k + 1];
                const float db = 20.0f * kesh_util_log10f(std::sqrt(r * r + i * i)) - fr->hann_normalizer_db;
                const float want = std::isfinite(db) && db >= -120.0f ? db : -120.0f;
                ASSERT_EQ(bits(fr->magnitude_db[k]), bits(want)) << k;
                ASSERT_EQ(bits(fr->magnitude_db[n - k]), bits(want)) << k;
            }
            {
                float sum = 0.0f;
                for (int i = 0; i < e.s->frame_len; ++i)
                    sum += fr->frame[i] * e.an->windows->hann[i];
                const float db = 20.0f * kesh_util_log10f(std::fabs(2.0f * sum)) - fr->hann_normalizer_db;
                ASSERT_EQ(bits(fr->magnitude_db[0]), bits(std::isfinite(db) && db >= -120.0f ? db : -120.0f));
                ASSERT_EQ(bits(c[0]), bits(sum > 0.0f ? sum : -std::fabs(sum)));
                ASSERT_EQ(c[1], 0.0f);
            }
            // Each spectrum is the transform of its samples windowed by the window module.
            {
                float* t = kit::fft_alloc(n);
                float* y = kit::fft_alloc(n + 2);
                std::fill(t, t + n, 0.0f);
                std::copy(fr->frame, fr->frame + e.s->frame_len, t);
                window_apply_hann_window(e.an->windows, t);
                e.an->fft->forward_r2c(t, y);
                for (int k = 1; k <= h; ++k) {
                    ASSERT_EQ(bits(c[2 * k]), bits(y[2 * k])) << k;
                    ASSERT_EQ(bits(c[2 * k + 1]), bits(y[2 * k + 1])) << k;
                }
                std::fill(t, t + n, 0.0f);
                std::copy(fr->long_frame, fr->long_frame + e.s->span, t);
                window_apply_sqrt_welch_window_pd(e.an->windows, t);
                e.an->fft->forward_r2c(t, y);
                ASSERT_EQ(std::memcmp(y, e.an->spectrum, sizeof(float) * static_cast<size_t>(n + 2)), 0);
                kit::fft_free(t);
                kit::fft_free(y);
            }
            const float* m = e.an->long_magnitude;
            const float* lm = e.an->long_log_magnitude;
            const float normalizer = e.an->windows->long_sqrt_welch_normalizer;
            const float* lc = e.an->spectrum;  // the long frame's complex spectrum
            for (int k = 1; k < h; ++k)
                ASSERT_EQ(bits(m[k]), bits(std::sqrt(lc[2 * k] * lc[2 * k] + lc[2 * k + 1] * lc[2 * k + 1]))) << k;
            for (int k = 0; k < h; ++k) {
                const float want = (m[k] == 0.0f ? -120.0f : kesh_util_log2(m[k]) * 0.30103f * 20.0f) - normalizer;
                ASSERT_EQ(bits(lm[k]), bits(want)) << k;
                if (k > 0) {
                    ASSERT_EQ(bits(lm[n - k]), bits(want)) << k;
                }
            }
            // The centroid's two sums bin by bin in order (it feeds the voicing decision).
            const int top = std::min(h, static_cast<int>(ANALYZER_CENTROID_TOP_HZ / e.s->bin_hz));
            float weighted = 0.0f, total = 0.0f;
            for (int k = 0; k < top; ++k) {
                weighted += static_cast<float>(k) * e.s->bin_hz * m[k];
                total += m[k];
            }
            ASSERT_EQ(bits(fr->spectral_centroid), bits(total > 0.0f ? weighted / total : 0.0f));
        }
    }
    kesh_util_use_wide_lanes(wide);
}

// A frame with a NaN: the spectrum is corrupt, no peaks, the pitch history is not decayed, and
// nothing is printed; the next clean hop is analysed normally. The hop's frame samples come from
// the long frame (the declipper writes them): a NaN only in the caller's frame is overwritten.
TEST(Analyzer, NanFrameMarksSpectrumCorrupt)
{
    analysis_run::Engine e(48000);
    ASSERT_TRUE(e.ok());
    const std::vector<float> x = voice(48000, 0.5, 220.0);
    for (long end = e.s->hop; end <= 20L * e.s->hop; end += e.s->hop)
        hop_at(e, x, end);
    ASSERT_EQ(e.an->frame_out->voiced, 1);
    ASSERT_GT(e.an->frame_out->peak_count, 0);
    std::vector<float> history(e.pd->history, e.pd->history + PITCH_HISTORY_BINS);

    std::vector<float> lf(x.end() - e.s->span, x.end());
    std::vector<float> f(lf.end() - e.s->frame_len, lf.end());
    f[100] = std::nanf("");
    const analysis_frame* fr = analyzer_analyze_audio_with_rms(e.an, lf.data(), f.data(), -20.0f);
    EXPECT_EQ(fr->spectrum_corrupt, 0);
    EXPECT_EQ(f[100], lf[e.s->span - e.s->frame_len + 100]);
    EXPECT_GT(fr->peak_count, 0);
    history.assign(e.pd->history, e.pd->history + PITCH_HISTORY_BINS);

    // The NaN in the long frame, and so in the frame: the voicedness is NaN and the hop unvoiced.
    lf[e.s->span - e.s->frame_len + 100] = std::nanf("");
    f[100] = std::nanf("");
    engine_test::StdoutCapture capture;
    fr = analyzer_analyze_audio_with_rms(e.an, lf.data(), f.data(), -20.0f);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_TRUE(std::isnan(fr->voicedness));
    EXPECT_EQ(fr->voiced, 0);
    EXPECT_EQ(fr->spectrum_corrupt, 1);
    EXPECT_EQ(fr->peak_count, 0);
    for (int i = 0; i < PITCH_HISTORY_BINS; ++i)
        ASSERT_EQ(e.pd->history[i], history[i]) << i;

    phase_vocoder_reset_arrays(e.pv);
    fr = hop_at(e, x, static_cast<long>(x.size()));
    EXPECT_EQ(fr->spectrum_corrupt, 0);
    EXPECT_EQ(fr->voiced, 1);
    EXPECT_GT(fr->peak_count, 0);
}

// Silence from the start: unvoiced, f0 and peaks keep their values, no current pitch; the voicedness
// stays a number.
TEST(Analyzer, SilenceIsUnvoiced)
{
    for (int rate : kRates) {
        SCOPED_TRACE(rate);
        analysis_run::Engine e(rate);
        ASSERT_TRUE(e.ok());
        const analysis_frame* fr = e.an->frame_out;
        EXPECT_EQ(fr->f0, 150.0f);
        EXPECT_EQ(fr->previous_f0, 150.0f);
        EXPECT_EQ(fr->first_mark, 64);
        EXPECT_EQ(fr->end_mark, 64);
        EXPECT_EQ(e.an->trajectory_frame, -1);
        std::vector<float> x(static_cast<size_t>(rate / 2));
        long hops = 0;
        e.run(x.data(), static_cast<long>(x.size()), [&](long, const analysis_frame* f) {
            ++hops;
            EXPECT_EQ(f->voiced, 0);
            EXPECT_EQ(f->onset, 0);
            EXPECT_TRUE(std::isfinite(f->voicedness));
            EXPECT_LT(f->voicedness, 0.7f);
            EXPECT_EQ(f->level_db, -120.0f);
            EXPECT_EQ(f->spectral_centroid, 0.0f);
        });
        EXPECT_GT(hops, 10);
        EXPECT_EQ(fr->f0, 150.0f);
        EXPECT_EQ(fr->peak_count, 0);
        EXPECT_EQ(analyzer_get_current_pitch(e.an), 0.0f);
        EXPECT_EQ(analyzer_get_is_silence(e.an), 0);
        EXPECT_EQ(analyzer_get_max_signal_level_db(e.an), -120.0f);
    }
}

// Silence, a voice at 200 Hz, the same voice an octave up, silence: onset, octave jump and offset
// each on their hop; f0, peaks, cut-off and envelope follow the voice and are kept while unvoiced.
TEST(Analyzer, VoicingEventsAndVoicedHopOutputs)
{
    for (int rate : {22050, 44100, 48000}) {
        SCOPED_TRACE(rate);
        analysis_run::Engine e(rate);
        ASSERT_TRUE(e.ok());
        std::vector<float> x(static_cast<size_t>(2 * rate));
        add_voice(x, rate, rate / 4, rate, 200.0);
        add_voice(x, rate, rate, 7 * rate / 4, 400.0);
        int onsets = 0, offsets = 0, jumps = 0;
        long jump_hop = 0, voiced_hops = 0;
        float f0_before_offset = 0.0f;
        int peaks_before_offset = 0;
        e.run(x.data(), static_cast<long>(x.size()), [&](long k, const analysis_frame* f) {
            const double t = static_cast<double>(k * e.s->hop) / rate;
            onsets += f->onset;
            offsets += f->offset;
            if (f->octave_jump && !jumps) {
                jump_hop = k;
            }
            jumps += f->octave_jump;
            if (f->onset) {
                EXPECT_EQ(f->octave_jump, 0);
            }
            if (f->voiced) {
                ++voiced_hops;
                f0_before_offset = f->f0;
                peaks_before_offset = f->peak_count;
                ASSERT_GT(f->peak_count, 0);
                for (int i = 1; i < f->peak_count; ++i)
                    ASSERT_GT(f->peaks[i].freq_hz, f->peaks[i - 1].freq_hz);
                EXPECT_GE(f->rd, 0.3f);
                EXPECT_LE(f->rd, 2.69f);
                for (int i = 0; i < e.s->fft_len / 2; ++i)
                    ASSERT_EQ(f->comb_strength[i], e.an->vco->comb_strength[i]);
                if ((t > 0.4 && t < 0.95) || (t > 1.15 && t < 1.7)) {
                    const float expected = t < 1.0 ? 200.0f : 400.0f;
                    EXPECT_NEAR(f->f0, expected, 0.01f * expected);
                    // Steady voice: the pruned peaks are the harmonics. The picker's list of 128 local
                    // maxima (side lobes of this noiseless tone among them) may end between two
                    // harmonics, so its last entry can be a side lobe.
                    EXPECT_NEAR(f->peaks[0].freq_hz, f->f0, 0.02f * f->f0);
                    const float top = std::min(40.0f, std::floor(0.4f * rate / expected)) + 0.5f;
                    for (int i = 0; i + 1 < f->peak_count && f->peaks[i].harmonic < top; ++i)
                        ASSERT_NEAR(f->peaks[i].harmonic, std::round(f->peaks[i].harmonic), 0.1f) << i;
                }
            } else if (t > 1.8) {
                EXPECT_EQ(f->f0, f0_before_offset);
                EXPECT_EQ(f->peak_count, peaks_before_offset);
            }
            if (t > 0.4 && t < 0.95) {
                EXPECT_EQ(f->voiced, 1);
            }
        });
        EXPECT_EQ(onsets, 1);
        EXPECT_EQ(offsets, 1);
        EXPECT_EQ(jumps, 1);
        EXPECT_NEAR(static_cast<double>(jump_hop * e.s->hop) / rate, 1.0, 0.08);
        EXPECT_GT(voiced_hops, 100 * rate / 48000);
        EXPECT_NEAR(e.an->frame_out->previous_f0, 400.0f, 10.0f);
        EXPECT_GT(e.an->frame_out->vco_hz, 800.0f);
        EXPECT_NE(e.an->frame_out->vco_hz, 2500.0f);
        EXPECT_EQ(analyzer_get_current_pitch(e.an), 0.0f);
    }
}

// The vocal-tract filter only with compute_vtf, and then the excitation level and the declipped
// minimum with it.
TEST(Analyzer, VocalTractFilterFollowsTheFlag)
{
    analysis_run::Engine e(44100);
    ASSERT_TRUE(e.ok());
    const std::vector<float> x = voice(44100, 0.6, 180.0);
    e.run(x.data(), static_cast<long>(x.size()), [](long, const analysis_frame*) {});
    const analysis_frame* fr = e.an->frame_out;
    ASSERT_EQ(fr->voiced, 1);
    const int h = e.s->frame_len / 2;
    EXPECT_TRUE(std::all_of(fr->vtf, fr->vtf + h, [](float v) { return v == 0.0f; }));
    EXPECT_EQ(fr->excitation_db, 0.0f);

    analyzer_set_compute_vtf(e.an, 1);
    fr = hop_at(e, x, static_cast<long>(x.size()));
    ASSERT_EQ(fr->voiced, 1);
    EXPECT_FALSE(std::all_of(fr->vtf, fr->vtf + h, [](float v) { return v == 0.0f; }));
    EXPECT_FLOAT_EQ(fr->excitation_db,
                    fr->peaks[0].magnitude_db - LF_MODEL_EO_TO_P1_LOG_MAG[lf_model_rd_row(fr->rd)]);
    EXPECT_EQ(fr->min_sample_declipped, *std::min_element(fr->frame, fr->frame + e.s->frame_len));
    for (int i = 0; i < h; ++i)
        ASSERT_FLOAT_EQ(fr->envelope_minus_lip[i], fr->envelope[i] - e.an->envelope->lip_radiation[i]);
}

// Pitch-only mode: voicing and pitch history, but no frame spectrum, peaks or envelope.
TEST(Analyzer, PitchOnlyStopsAfterThePitchDecision)
{
    analysis_run::Engine e(48000);
    ASSERT_TRUE(e.ok());
    analyzer_set_pitch_only(e.an, 1);
    EXPECT_EQ(e.an->pitch_only, 1);
    std::vector<float> x = voice(48000, 0.6, 250.0);
    long voiced = 0, onsets = 0;
    e.run(x.data(), static_cast<long>(x.size()), [&](long, const analysis_frame* f) {
        voiced += f->voiced;
        onsets += f->onset;
        EXPECT_EQ(f->correlation_hpf, 0.0f);
        EXPECT_EQ(f->peak_count, 0);
        EXPECT_EQ(f->spectrum_corrupt, 0);
    });
    const analysis_frame* fr = e.an->frame_out;
    EXPECT_GT(voiced, 40);
    EXPECT_EQ(onsets, 1);
    EXPECT_NEAR(fr->f0, 250.0f, 3.0f);
    EXPECT_EQ(fr->vco_hz, 0.0f);
    EXPECT_TRUE(std::all_of(fr->magnitude_db, fr->magnitude_db + e.s->fft_len, [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(fr->envelope, fr->envelope + e.s->frame_len / 2, [](float v) { return v == 0.0f; }));
    EXPECT_GT(*std::max_element(e.pd->history, e.pd->history + PITCH_HISTORY_BINS), 1.0f);
}

// The voiced threshold decides against the score and is not clamped.
TEST(Analyzer, VoicedThresholdAndSettings)
{
    analysis_run::Engine e(44100);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(analyzer_get_voiced_threshold(e.an), 0.7f);
    analyzer_set_voiced_threshold(e.an, 1.5f);
    EXPECT_EQ(analyzer_get_voiced_threshold(e.an), 1.5f);
    const std::vector<float> x = voice(44100, 0.5, 300.0);
    long voiced = 0;
    e.run(x.data(), static_cast<long>(x.size()), [&](long, const analysis_frame* f) { voiced += f->voiced; });
    EXPECT_EQ(voiced, 0);
    EXPECT_EQ(e.an->frame_out->f0, 150.0f);

    analyzer_set_nr_params(e.an, -40.0f, 2.0f);
    EXPECT_EQ(e.an->nr_threshold, -40.0f);
    EXPECT_EQ(e.an->nr_ratio, 2.0f);
    analyzer_set_compute_glottal_signal(e.an, 1);
    analyzer_set_compute_pitch_marks(e.an, 1);
    EXPECT_EQ(e.an->compute_glottal_signal, 1);
    EXPECT_EQ(e.an->compute_pitch_marks, 1);
    // The glottal signal is filled only with the vocal-tract filter on as well.
    EXPECT_FALSE(analyzer_glottal_signal_filled(e.an));
    analyzer_set_compute_vtf(e.an, 1);
    EXPECT_TRUE(analyzer_glottal_signal_filled(e.an));
    analyzer_set_compute_glottal_signal(e.an, 0);
    EXPECT_FALSE(analyzer_glottal_signal_filled(e.an));

    // The level of analyzer_analyze_audio is the frame's RMS in dB.
    std::vector<float> lf(x.end() - e.s->span, x.end());
    std::vector<float> f(lf.end() - e.s->frame_len, lf.end());
    const float rms = kesh_util_rms(f.data(), e.s->frame_len);
    EXPECT_EQ(analyzer_analyze_audio(e.an, lf.data(), f.data())->level_db, rms);
    EXPECT_EQ(analyzer_get_max_signal_level_db(e.an), rms);

    engine_test::LogCapture log(0);
    EXPECT_EQ(analyzer_init(nullptr, e.pv, e.pd), nullptr);
    EXPECT_EQ(analyzer_init(e.s, nullptr, e.pd), nullptr);
    analyzer_destroy(nullptr);
    bool saw = false;
    for (const auto& l : log.logged())
        saw = saw || (l.level == 1 && l.text == "invalid pointer supplied");
    EXPECT_TRUE(saw);
}

// The playhead advances by the clock's step in exact integer arithmetic: 44.1 kHz on a 48 kHz
// engine with hop 512 gives 470 or 471 samples per hop and exactly 58,800 after 125 hops.
TEST(Analyzer, PlayheadClock)
{
    analysis_run::Engine e(48000);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.an->playhead_step, 48000LL * e.s->hop);
    EXPECT_EQ(e.an->playhead_rate, 48000);
    std::vector<float> x(static_cast<size_t>(130 * e.s->hop));
    long k = 0;
    e.run(x.data(), static_cast<long>(x.size()), [&](long, const analysis_frame*) {
        ++k;
        EXPECT_EQ(e.an->playhead_samples, k * e.s->hop);
    });

    analyzer_set_trajectory_playhead_samples(e.an, 0);
    ASSERT_EQ(e.s->hop, 512);
    e.an->playhead_step = 44100LL * 512;  // a 44.1 kHz capture clock
    int64_t last = 0;
    for (int hop = 1; hop <= 125; ++hop) {
        hop_at(e, x, 10L * e.s->hop);
        const int64_t step = e.an->playhead_samples - last;
        EXPECT_TRUE(step == 470 || step == 471) << step;
        last = e.an->playhead_samples;
    }
    EXPECT_EQ(e.an->playhead_samples, 58800);
    EXPECT_EQ(e.an->playhead_remainder, 0);

    analyzer_set_pitch_trajectory(e.an, nullptr, 1234);
    EXPECT_EQ(e.an->playhead_samples, 1234);
    EXPECT_EQ(e.an->playhead_remainder, 0);
    EXPECT_EQ(e.an->playhead_step, 48000LL * 512);
    EXPECT_EQ(e.an->trajectory_frame, -1);
}

// Capture hand-over: a detached capture is released at once when no hop holds it, and only after
// the hop that may hold it has finished otherwise.
TEST(Analyzer, CaptureHandOver)
{
    analysis_run::Engine e(44100);
    ASSERT_TRUE(e.ok());
    alignas(8) static unsigned char storage[64];
    auto* capture = reinterpret_cast<pitch_capture*>(storage);

    uint64_t ticket = analyzer_enable_candidate_capture(e.an, capture);
    EXPECT_EQ(e.an->pitch_capture.load(), capture);
    EXPECT_EQ(analyzer_candidate_capture_released(e.an, ticket), 1);  // nothing replaced, nothing held

    // A hop brackets its use: the counter moves by two and is even between hops.
    const uint64_t before = e.an->capture_hops.load();
    const std::vector<float> x = voice(44100, 0.1, 200.0);
    hop_at(e, x, static_cast<long>(x.size()));
    EXPECT_EQ(e.an->capture_hops.load(), before + 2);

    ticket = analyzer_disable_candidate_capture(e.an);
    EXPECT_EQ(e.an->pitch_capture.load(), nullptr);
    EXPECT_EQ(analyzer_candidate_capture_released(e.an, ticket), 1);

    // Detached while a hop is between reading the pointer and its last use.
    analyzer_enable_candidate_capture(e.an, capture);
    e.an->capture_hops.fetch_add(1);  // the hop has read the pointer
    ticket = analyzer_disable_candidate_capture(e.an);
    EXPECT_EQ(analyzer_candidate_capture_released(e.an, ticket), 0);
    EXPECT_EQ(analyzer_candidate_capture_released(e.an, ticket), 0);
    e.an->capture_hops.fetch_add(1);  // the hop is done with it
    EXPECT_EQ(analyzer_candidate_capture_released(e.an, ticket), 1);
    // A later hop reads null.
    hop_at(e, x, static_cast<long>(x.size()));
    EXPECT_EQ(analyzer_candidate_capture_released(e.an, ticket), 1);
}

// The same hand-over across threads: the engine thread runs hops while the owner attaches a
// capture, replaces it with another, detaches that one, and frees each the moment its ticket says
// released. A ticket must be released by the end of the hop that was running when it was issued.
// Run under ThreadSanitizer and AddressSanitizer too.
TEST(Analyzer, ConcurrentCaptureHandOver)
{
    analysis_run::Engine e(44100);
    ASSERT_TRUE(e.ok());
    const std::vector<float> x = voice(44100, 0.2, 200.0);
    std::atomic<bool> stop{false};
    std::atomic<long> hops{0};
    std::thread engine([&] {
        for (long end = e.s->span; !stop.load(); end = end + e.s->hop < static_cast<long>(x.size()) ? end + e.s->hop : e.s->span) {
            hop_at(e, x, end);
            hops.fetch_add(1);
        }
    });

    struct Capture {
        unsigned char bytes[256];
    };
    auto attach = [&](pitch_capture* c) { return analyzer_enable_candidate_capture(e.an, c); };
    auto detach = [&] { return analyzer_disable_candidate_capture(e.an); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int held = 0, handovers = 0;
    bool late = false, timed_out = false;
    // Frees a capture once the ticket that replaced it is released; counts tickets issued mid-hop.
    auto release = [&](Capture* old, uint64_t ticket) {
        const long running = hops.load();
        held += static_cast<int>(ticket & 1u);
        for (;;) {
            const long now = hops.load();
            if (analyzer_candidate_capture_released(e.an, ticket))
                break;
            late = late || now > running + 1;
            if (std::chrono::steady_clock::now() > deadline) {
                timed_out = true;
                return;
            }
            std::this_thread::yield();
        }
        std::fill(std::begin(old->bytes), std::end(old->bytes), 0xdd);
        delete old;
    };

    while (hops.load() < 2)
        std::this_thread::yield();
    // 300 ms is plenty on an idle machine; on a loaded one the threads may hardly overlap, so the
    // loop goes on for up to five seconds until at least one hand-over has landed inside a hop
    // (well before the deadline that stands for a ticket never released).
    const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto keep_going = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (held == 0)
            return now < patience;
        return now < soon && (handovers < 200 || held < 20);
    };
    while (!timed_out && keep_going()) {
        auto* a = new Capture{};
        auto* b = new Capture{};
        attach(reinterpret_cast<pitch_capture*>(a));  // replaces nothing: no ticket to wait for
        release(a, attach(reinterpret_cast<pitch_capture*>(b)));
        release(b, detach());
        ++handovers;
    }
    stop.store(true);
    engine.join();
    std::printf("[analyzer] %d concurrent hand-overs, %d tickets issued while a hop held the pointer, %ld hops\n",
                2 * handovers, held, hops.load());
    ASSERT_FALSE(timed_out) << "a ticket was never released";
    EXPECT_FALSE(late) << "a ticket outlived the hop that was running when it was issued";
    EXPECT_GT(held, 0) << "no hand-over landed inside a hop";
    EXPECT_EQ(e.an->pitch_capture.load(), nullptr);
    EXPECT_EQ(e.an->capture_hops.load() % 2, 0u);
}

// No path of a hop allocates: voiced with the vocal-tract filter, unvoiced, corrupt, pitch-only.
TEST(Analyzer, HopsDoNotAllocate)
{
    analysis_run::Engine e(44100);
    ASSERT_TRUE(e.ok());
    analyzer_set_compute_vtf(e.an, 1);
    const std::vector<float> x = voice(44100, 0.4, 220.0);
    for (long end = e.s->hop; end < 20L * e.s->hop; end += e.s->hop)
        hop_at(e, x, end);
    std::vector<float> lf(x.end() - e.s->span, x.end());
    std::vector<float> f(lf.end() - e.s->frame_len, lf.end());
    const analysis_frame* fr = nullptr;
    EXPECT_NO_ALLOCATIONS(fr = analyzer_analyze_audio_with_rms(e.an, lf.data(), f.data(), -20.0f));
    EXPECT_EQ(fr->voiced, 1);
    std::vector<float> quiet_lf(lf.size()), quiet_f(f.size());
    EXPECT_NO_ALLOCATIONS(fr = analyzer_analyze_audio_with_rms(e.an, quiet_lf.data(), quiet_f.data(), -120.0f));
    EXPECT_EQ(fr->voiced, 0);
    f[3] = std::nanf("");
    lf[e.s->span - e.s->frame_len + 3] = std::nanf("");
    {
        engine_test::StdoutCapture quiet;
        EXPECT_NO_ALLOCATIONS(fr = analyzer_analyze_audio_with_rms(e.an, lf.data(), f.data(), -20.0f));
    }
    EXPECT_EQ(fr->spectrum_corrupt, 1);
    analyzer_set_pitch_only(e.an, 1);
    f[3] = 0.0f;
    lf[e.s->span - e.s->frame_len + 3] = 0.0f;
    EXPECT_NO_ALLOCATIONS(analyzer_analyze_audio(e.an, lf.data(), f.data()));
    EXPECT_NO_ALLOCATIONS(analyzer_estimate_noise_component(e.an));
    EXPECT_NO_ALLOCATIONS(analyzer_get_current_pitch(e.an));
    EXPECT_NO_ALLOCATIONS(analyzer_disable_candidate_capture(e.an));
}

// A quiet sung note over an input offset larger than itself (a converter's DC, an edit) is read
// as the same note without it: voiced on the same hops, at its pitch. The offset used to fill the
// long spectrum's lowest bins and lift the correlation at every lag, and the note was unvoiced.
TEST(Analyzer, OffsetUnderAQuietNoteLeavesItVoiced)
{
    struct Case {
        int rate;
        double f0, amp, offset;
    };
    const Case cases[] = {
        {32000, 349.2, 0.005, 0.12},   // F4 at about −47 dB under +0.12
        {48000, 349.2, 0.005, -0.16},
        {44100, 830.6, 0.02, 0.21},    // G#5 at about −35 dB
        {22050, 110.0, 0.01, -0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, f0 " << c.f0 << ", offset " << c.offset);
        std::vector<float> x = voice(c.rate, 1.0, c.f0, c.amp);
        auto hops = [&](const std::vector<float>& in, std::vector<float>* f0s) {
            analysis_run::Engine e(c.rate);
            EXPECT_TRUE(e.ok());
            long voiced = 0;
            e.run(in.data(), static_cast<long>(in.size()), [&](long, const analysis_frame* f) {
                voiced += f->voiced;
                if (f->voiced)
                    f0s->push_back(f->f0);
            });
            return voiced;
        };
        std::vector<float> plain_f0, offset_f0;
        const long plain = hops(x, &plain_f0);
        for (float& v : x)
            v += static_cast<float>(c.offset);
        const long with_offset = hops(x, &offset_f0);
        ASSERT_GT(plain, 10);
        EXPECT_GE(with_offset, plain - 2);
        for (float f : offset_f0)
            EXPECT_NEAR(1200.0 * std::log2(f / c.f0), 0.0, 20.0);
    }
}
