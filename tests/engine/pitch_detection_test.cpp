#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/pitch-eval/pitch_feed.h"
#include "engine_test_util.h"
#include "kit/fft.h"
#include "support/alloc_counter.h"
#include "support/python.h"
#include "vocoder/kesh_util.h"
#include "vocoder/pitch_detection.h"
#include "vocoder/setup.h"
#include "vocoder/spectral_kernel.h"

namespace {

constexpr int kPluginRates[] = {22050, 24000, 32000, 44100, 48000};

// A setup, a detector and the analyzer's feed at one rate.
struct Rig {
    setup* s = nullptr;
    pitch_detection_state* pd = nullptr;
    pitch_feed::Feed* feed = nullptr;

    explicit Rig(int rate)
    {
        s = pitch_feed::make_setup(rate);
        if (s) {
            pd = pitch_detection_init(s);
            feed = new pitch_feed::Feed(s);
        }
    }
    ~Rig()
    {
        delete feed;
        if (pd)
            pitch_detection_destroy(pd);
        std::free(s);
    }
    bool ok() const { return pd && feed && feed->ok(); }

    // One hop as the analyzer runs it (without the history update); returns the estimate.
    float hop(const std::vector<float>& frame, pitch_candidates* c = nullptr)
    {
        feed->long_frame = frame;
        feed->spectrum();
        pitch_detection_ac_via_fft2(pd, frame.data());
        return pitch_detection_run(pd, frame.data(), feed->magnitude.data(), c);
    }
};

// A voice-like long frame: harmonics falling 6 dB per octave, a little noise.
std::vector<float> harmonic_frame(const setup* s, double f0, double amp = 0.3, int harmonics = 12, double noise = 0.002,
                                  uint32_t seed = 7)
{
    std::vector<float> x(s->span);
    uint32_t r = seed;
    for (int i = 0; i < s->span; ++i) {
        double v = 0.0;
        for (int h = 1; h <= harmonics && h * f0 < 0.45 * s->sample_rate; ++h)
            v += std::sin(2.0 * M_PI * h * f0 * i / s->sample_rate + 0.3 * h) / h;
        r = r * 1664525u + 1013904223u;
        v = amp * v + noise * ((r >> 8) / 8388608.0 - 1.0);
        x[i] = static_cast<float>(v);
    }
    return x;
}

// Writes a crafted autocorrelation: zero except for peaks {lag, height} with half the height on
// both neighbours (a symmetric peak, so the interpolated lag is the lag itself).
void craft_autocorrelation(pitch_detection_state* pd, const std::vector<std::pair<int, float>>& peaks)
{
    std::fill(pd->autocorrelation, pd->autocorrelation + pd->settings->max_lag, 0.0f);
    for (auto [lag, height] : peaks) {
        pd->autocorrelation[lag] = height;
        pd->autocorrelation[lag - 1] = std::max(pd->autocorrelation[lag - 1], 0.5f * height);
        pd->autocorrelation[lag + 1] = std::max(pd->autocorrelation[lag + 1], 0.5f * height);
    }
}

bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// The normalized autocorrelation in its plain form: the kit's split-layout transforms, halved
// spectra, a scalar product and a lag-by-lag normalisation.
std::vector<float> plain_normalized_ac(const std::vector<float>& x, int lags, int log2n)
{
    const int n = static_cast<int>(x.size());
    const int size = 1 << log2n;
    const int half = size / 2;
    std::vector<float> out(static_cast<size_t>(lags), 0.0f), sq(static_cast<size_t>(n)), le(static_cast<size_t>(lags));
    for (int i = 0; i < n; ++i)
        sq[i] = x[i] * x[i];
    float energy = 0.0f;
    for (int i = lags; i < n; ++i)
        energy += sq[i];
    if (!(std::fabs(energy) <= FLT_MAX))
        return out;
    const float u = std::sqrt(energy);
    if (u == 0.0f)
        return out;
    le[0] = u;
    float ek = energy;
    for (int k = 1; k < lags; ++k) {
        ek = ek + sq[lags - k] - sq[n - k];
        le[k] = ek < 0.0f ? 0.0f : std::sqrt(ek);
    }
    std::vector<float> xr(half), xi(half), yr(half), yi(half), pr(half), pi(half);
    for (int i = 0; i < half; ++i) {
        xr[i] = 2 * i < n ? x[2 * i] : 0.0f;
        xi[i] = 2 * i + 1 < n ? x[2 * i + 1] : 0.0f;
        yr[i] = 2 * i < lags ? x[n - 1 - 2 * i] : 0.0f;
        yi[i] = 2 * i + 1 < lags ? x[n - 2 - 2 * i] : 0.0f;
    }
    kit::FFT* f = kit::FFT::create(log2n);
    f->real_forward(xr.data(), xi.data());
    f->real_forward(yr.data(), yi.data());
    for (int i = 0; i < half; ++i) {
        xr[i] *= 0.5f;
        xi[i] *= 0.5f;
        yr[i] *= 0.5f;
        yi[i] *= 0.5f;
    }
    pr[0] = xr[0] * yr[0];
    pi[0] = xi[0] * yi[0];
    for (int i = 1; i < half; ++i) {
        pr[i] = xr[i] * yr[i] - xi[i] * yi[i];
        pi[i] = xr[i] * yi[i] + xi[i] * yr[i];
    }
    f->real_inverse(pr.data(), pi.data());
    delete f;
    for (int k = 0; k < lags; ++k) {
        const int j = n - 1 - k;
        const float raw = ((j & 1) ? pi[j >> 1] : pr[j >> 1]) * (1.0f / static_cast<float>(size));
        const float norm = le[k] * u;
        out[k] = norm > 1e-10f ? raw / norm : 0.0f;
    }
    return out;
}

// The low-pass and decimation in their plain form: one sample at a time, each group's sum from 0.
std::vector<float> plain_downsample(const std::vector<float>& x, int d, int length, float g, float fb)
{
    std::vector<float> out(static_cast<size_t>(length), 0.0f);
    const int groups = std::min(length, static_cast<int>(x.size()) / d);
    float y1 = 0.0f, y2 = 0.0f;
    for (int j = 0; j < groups; ++j) {
        float sum = 0.0f;
        for (int r = 0; r < d; ++r) {
            y1 = g * x[static_cast<size_t>(j * d + r)] - fb * y1;
            y2 = g * y1 - fb * y2;
            sum += y2;
        }
        out[static_cast<size_t>(j)] = sum;
    }
    return out;
}

// The brick-wall high-pass in its plain form: split-layout forward, DC and low bins zeroed, inverse.
std::vector<float> plain_highpass(std::vector<float> x, int log2n, float rate, float cutoff_hz)
{
    const int n = static_cast<int>(x.size());
    const int half = (1 << log2n) / 2;
    std::vector<float> re(half), im(half);
    for (int i = 0; i < half; ++i) {
        re[i] = 2 * i < n ? x[2 * i] : 0.0f;
        im[i] = 2 * i + 1 < n ? x[2 * i + 1] : 0.0f;
    }
    kit::FFT* f = kit::FFT::create(log2n);
    f->real_forward(re.data(), im.data());
    re[0] = 0.0f;
    const float bin_width = rate / static_cast<float>(1 << log2n);
    for (int i = 1; i < half; ++i)
        if (static_cast<float>(i) * bin_width < cutoff_hz)
            re[i] = im[i] = 0.0f;
    f->real_inverse(re.data(), im.data());
    delete f;
    for (int j = 0; j < n; ++j)
        x[j] = (j & 1) ? im[j >> 1] : re[j >> 1];
    return x;
}

}  // namespace

// The rate table and the frame sizes it gives at every rate the setup accepts.
TEST(PitchDetection, SettingsFollowTheRateTable)
{
    struct Case {
        int rate, analysis_rate, decimation;
    };
    const Case cases[] = {{8000, 8000, 1},    {11025, 11025, 1}, {16000, 8000, 2},   {22050, 11025, 2},
                          {24000, 12000, 2},  {32000, 8000, 4},  {44100, 11025, 4},  {48000, 12000, 4},
                          {88200, 11025, 8},  {96000, 12000, 8}, {176400, 11025, 16}, {192000, 12000, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        Rig rig(c.rate);
        ASSERT_TRUE(rig.pd);
        const autocor_settings& a = *rig.pd->settings;
        EXPECT_EQ(a.analysis_rate, c.analysis_rate);
        EXPECT_EQ(a.decimation, c.decimation);
        EXPECT_EQ(a.length, 384);
        EXPECT_EQ(a.max_lag, 192);
        EXPECT_EQ(a.fft_size, 512);
        EXPECT_EQ(a.log2_fft_size, 9);
        EXPECT_EQ(rig.pd->best_lag, -1);
        EXPECT_GT(rig.pd->lowpass_feedback, -1.0f);
        EXPECT_LE(rig.pd->lowpass_feedback, 0.0f);
        EXPECT_FLOAT_EQ(rig.pd->lowpass_gain, 1.0f + rig.pd->lowpass_feedback);
    }
    // 12000 Hz is in the rate table though no setup is built for it.
    setup twelve{};
    twelve.sample_rate = 12000;
    twelve.span = 384;
    autocor_settings a{};
    EXPECT_EQ(build_autocor_settings(&twelve, &a), 1);
    EXPECT_EQ(a.analysis_rate, 12000);
    EXPECT_EQ(a.decimation, 1);

    EXPECT_NEAR(pitch_detection_min_fundamental_hz(), 63.544, 1e-3);
    EXPECT_EQ(pitch_detection_max_fundamental_hz(), 1684.0f);
}

TEST(PitchDetection, DestroyNullLogsAndInitRefusesFramesThatDoNotFit)
{
    {
        engine_test::LogCapture log(0);
        pitch_detection_destroy(nullptr);
        ASSERT_EQ(log.logged().size(), 1u);
        EXPECT_EQ(log.logged()[0].level, 1);
        EXPECT_EQ(log.logged()[0].text, "invalid pointer supplied");
    }
    EXPECT_EQ(pitch_detection_init(nullptr), nullptr);
    // A rate outside the table keeps decimation 1: a 48 kHz-sized long frame would not fit the
    // 512-point transforms.
    setup* s = pitch_feed::make_setup(48000);
    ASSERT_TRUE(s);
    s->sample_rate = 47999;
    EXPECT_EQ(pitch_detection_init(s), nullptr);
    std::free(s);
}

// A rate outside the table gives analysis rate 0, so every candidate is 0 Hz and rejected.
TEST(PitchDetection, RateOutsideTheTableFindsNothing)
{
    setup* s = pitch_feed::make_setup(8000);
    ASSERT_TRUE(s);
    s->sample_rate = 9000;
    pitch_detection_state* pd = pitch_detection_init(s);
    ASSERT_TRUE(pd);
    EXPECT_EQ(pd->settings->analysis_rate, 0);
    pitch_feed::Feed feed(s);
    feed.long_frame = harmonic_frame(s, 200.0);
    feed.spectrum();
    EXPECT_EQ(pitch_detection_ac_via_fft2(pd, feed.long_frame.data()), 1);
    pitch_candidates c{};
    EXPECT_EQ(pitch_detection_run(pd, nullptr, feed.magnitude.data(), &c), -1.0f);
    EXPECT_EQ(c.count, 0);
    pitch_detection_destroy(pd);
    std::free(s);
}

// Downsampling, the normalized autocorrelation (brute-force dot products), both "maximum after the
// first local minimum" measures and the scored candidates against the numpy reference.
TEST(PitchDetection, MatchesReference)
{
    struct Case {
        int rate;
        double f0;
        int harmonics;
    };
    const Case cases[] = {{22050, 196.0, 12}, {32000, 87.0, 20}, {44100, 523.0, 8}, {48000, 311.0, 12}, {48000, 1100.0, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, f0 " << c.f0);
        Rig rig(c.rate);
        ASSERT_TRUE(rig.ok());
        const std::vector<float> frame = harmonic_frame(rig.s, c.f0, 0.3, c.harmonics, 0.01);
        // A history that makes a difference to the scores.
        for (int i = 0; i < PITCH_HISTORY_BINS; ++i)
            rig.pd->history[i] = 0.5f + 0.5f * std::sin(0.05f * i);

        pitch_candidates cand{};
        rig.feed->long_frame = frame;
        rig.feed->spectrum();
        ASSERT_EQ(pitch_detection_ac_via_fft2(rig.pd, frame.data()), 1);
        const float max_corr = pitch_detection_get_max_correlation_val(rig.pd);
        const float max_hpf = pitch_detection_get_max_correlation_val_hpf(rig.pd);
        const float f0 = pitch_detection_run(rig.pd, frame.data(), rig.feed->magnitude.data(), &cand);

        std::ostringstream in;
        in.precision(9);
        in << rig.s->sample_rate << ' ' << rig.s->span << ' ' << rig.s->fft_len << ' ' << rig.s->bin_hz << '\n';
        for (float v : frame)
            in << v << ' ';
        for (float v : rig.feed->magnitude)
            in << v << ' ';
        for (int i = 0; i < PITCH_HISTORY_BINS; ++i)
            in << rig.pd->history[i] << ' ';
        bool ran = false;
        const std::string out = lumora_test::run_python("tests/engine/pitch_detection_ref.py", "", in.str(), &ran);
        ASSERT_TRUE(ran) << "reference script failed";

        std::istringstream lines(out);
        std::string line;
        std::vector<std::pair<double, double>> ref_cands;
        int ref_lag = -2;
        double ref_f0 = 0, ref_score = 0;
        while (std::getline(lines, line)) {
            std::istringstream l(line);
            std::string tag;
            l >> tag;
            if (tag == "ac") {
                double v;
                int k = 0;
                while (l >> v) {
                    ASSERT_NEAR(rig.pd->autocorrelation[k], v, 2e-4) << "lag " << k;
                    ++k;
                }
                EXPECT_EQ(k, rig.pd->settings->max_lag);
            } else if (tag == "max") {
                double v;
                l >> v;
                EXPECT_NEAR(max_corr, v, 2e-4);
            } else if (tag == "hpf") {
                double v;
                l >> v;
                EXPECT_NEAR(max_hpf, v, 2e-3);
            } else if (tag == "cand") {
                double f, sc;
                l >> f >> sc;
                ref_cands.emplace_back(f, sc);
            } else if (tag == "best") {
                l >> ref_lag >> ref_f0 >> ref_score;
            }
        }
        ASSERT_FALSE(ref_cands.empty());
        ASSERT_LE(ref_cands.size(), 24u) << "pick a case with fewer peaks";
        ASSERT_EQ(cand.count, static_cast<int>(ref_cands.size()));
        for (int i = 0; i < cand.count; ++i) {
            EXPECT_NEAR(cand.candidates[i].f0_hz, ref_cands[i].first, 1e-4 * ref_cands[i].first) << i;
            EXPECT_NEAR(cand.candidates[i].score, ref_cands[i].second, 2e-3 * std::fabs(ref_cands[i].second) + 2e-3) << i;
        }
        EXPECT_EQ(rig.pd->best_lag, ref_lag);
        EXPECT_NEAR(f0, ref_f0, 1e-4 * ref_f0);
        EXPECT_NEAR(rig.pd->best_score, ref_score, 2e-3 * ref_score);
        // The voice is found (the last case is above the template's comfort: any octave is fine).
        if (c.f0 < 1000.0) {
            EXPECT_NEAR(1200.0 * std::log2(f0 / c.f0), 0.0, 10.0);
        }
    }
}

// The module's own lag-by-lag correlation agrees with the FFT form, and both "first peak" finders
// land on the period.
TEST(PitchDetection, SlowCorrelationAndFirstPeakEstimates)
{
    for (int rate : kPluginRates) {
        SCOPED_TRACE(rate);
        Rig rig(rate);
        ASSERT_TRUE(rig.ok());
        const std::vector<float> frame = harmonic_frame(rig.s, 220.0);
        ASSERT_EQ(pitch_detection_ac_via_fft2(rig.pd, frame.data()), 1);
        const float slow = pitch_detection_slow_ac_function(rig.pd);
        for (int k = 0; k < rig.pd->settings->max_lag; ++k)
            ASSERT_NEAR(rig.pd->slow_ac[k], rig.pd->autocorrelation[k], 1e-4) << k;
        EXPECT_NEAR(slow, 220.0f, 2.0f);
        EXPECT_NEAR(pitch_detection_get_estimate_from_first_ac_peak(rig.pd), 220.0f, 2.0f);
    }
}

// At every rate a steady 100 Hz sine has a single candidate and is found within a cent.
TEST(PitchDetection, SineHasOneCandidate)
{
    for (int rate : kPluginRates) {
        SCOPED_TRACE(rate);
        Rig rig(rate);
        ASSERT_TRUE(rig.ok());
        pitch_candidates c{};
        const float f0 = rig.hop(harmonic_frame(rig.s, 100.0, 0.5, 1, 0.0), &c);
        ASSERT_EQ(c.count, 1);
        EXPECT_NEAR(c.candidates[0].f0_hz, f0, 1e-4f);
        EXPECT_NEAR(1200.0 * std::log2(f0 / 100.0), 0.0, 1.0);
        if (rate == 48000) {
            EXPECT_NEAR(rig.pd->best_lag, 120, 1);
        }
    }
}

TEST(PitchDetection, MaxAfterFirstLocalMinimum)
{
    struct Case {
        std::vector<float> v;
        float expected;
    };
    const Case cases[] = {
        {{0.9f, 0.1f}, 0.0f},                                 // fewer than three values
        {{1.0f, 0.8f, 0.6f, 0.4f}, 0.0f},                     // no local minimum
        {{1.0f, 0.5f, 0.2f, 0.4f, 0.9f, 0.3f, 0.1f}, 0.9f},   // the peak after the dip
        {{1.0f, 0.7f, 0.9f}, 0.7f},                           // the minimum itself counts
        {{0.0f, -0.5f, -0.2f, -0.4f, -0.1f}, 0.0f},           // everything at or below 0
        {{1.0f, 0.5f, 0.7f, 0.6f, 0.99f}, 0.7f},              // the last value is never a candidate
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalized_ac_max_after_first_local_min(c.v.data(), static_cast<int>(c.v.size())), c.expected);
}

// Frames without a usable autocorrelation: −1, no candidates, best_score of the last winner kept.
TEST(PitchDetection, SilentAndCorruptFramesKeepTheBestScore)
{
    Rig rig(48000);
    ASSERT_TRUE(rig.ok());
    const std::vector<float> voiced = harmonic_frame(rig.s, 180.0);
    ASSERT_GT(rig.hop(voiced), 0.0f);
    const float kept = rig.pd->best_score;
    ASSERT_GT(kept, 0.0f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        int index;     // −1: whole frame; −2: the last two thirds
        float value;
    };
    const Case cases[] = {{"silence", -1, 0.0f},           {"NaN first sample", 0, nan},
                          {"NaN last sample", 1535, nan},    {"infinite sample", 700, inf},
                          {"energy overflows", -1, 1e30f},   {"silent reference segment", -2, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> frame = voiced;
        if (c.index == -1)
            std::fill(frame.begin(), frame.end(), c.value);
        else if (c.index == -2)
            std::fill(frame.begin() + frame.size() / 3, frame.end(), 0.0f);
        else
            frame[c.index] = c.value;
        pitch_candidates cand{};
        cand.count = 5;
        rig.feed->long_frame = voiced;  // a finite spectrum: only the correlation sees the fault
        rig.feed->spectrum();
        EXPECT_EQ(pitch_detection_ac_via_fft2(rig.pd, frame.data()), 0);
        for (int k = 0; k < rig.pd->settings->fft_size; ++k)
            ASSERT_EQ(rig.pd->autocorrelation[k], 0.0f) << k;
        EXPECT_EQ(pitch_detection_get_max_correlation_val(rig.pd), 0.0f);
        if (c.index != -2) {  // the high-passed copy of a half-silent frame is not silent
            EXPECT_EQ(pitch_detection_get_max_correlation_val_hpf(rig.pd), 0.0f);
        }
        EXPECT_EQ(pitch_detection_run(rig.pd, frame.data(), rig.feed->magnitude.data(), &cand), -1.0f);
        EXPECT_EQ(cand.count, 0);
        EXPECT_EQ(rig.pd->best_lag, -1);
        EXPECT_EQ(rig.pd->best_score, kept);
        // Nothing to weight the history with.
        std::vector<float> before(rig.pd->history, rig.pd->history + PITCH_HISTORY_BINS);
        pitch_detection_weight_history(rig.pd, 180.0f, 0.0f);
        EXPECT_EQ(std::vector<float>(rig.pd->history, rig.pd->history + PITCH_HISTORY_BINS), before);
    }
    // A frame whose peaks stay at or below 0.1 has no winner either.
    craft_autocorrelation(rig.pd, {{60, 0.1f}, {120, 0.09f}});
    EXPECT_EQ(pitch_detection_run(rig.pd, nullptr, rig.feed->magnitude.data(), nullptr), -1.0f);
    EXPECT_EQ(rig.pd->best_score, kept);
}

// Candidate retention: only frequencies inside 63.54 … 1684 Hz are scored; when more than 24
// qualify the record keeps the 24 highest scores, and an equal score does not replace an entry.
TEST(PitchDetection, CandidateRecordKeepsTheBest24)
{
    Rig rig(48000);  // analysis rate 12 kHz
    ASSERT_TRUE(rig.ok());
    std::vector<float> silent_spectrum(rig.s->fft_len / 2, 0.0f);  // template score 0: S = 4·peak

    // Lag 7 is 1714 Hz and lag 190 is 63.2 Hz: never scored. Lags 10 … 186 step 4: 45 candidates
    // with rising peaks, so the last 24 are the strongest.
    std::vector<std::pair<int, float>> peaks = {{7, 0.99f}, {190, 0.99f}};
    for (int lag = 10, i = 0; lag <= 186; lag += 4, ++i)
        peaks.push_back({lag, 0.2f + 0.015f * i});
    craft_autocorrelation(rig.pd, peaks);
    pitch_candidates c{};
    const float f0 = pitch_detection_run(rig.pd, nullptr, silent_spectrum.data(), &c);
    ASSERT_EQ(c.count, 24);
    std::vector<float> kept;
    for (int i = 0; i < c.count; ++i) {
        EXPECT_GE(c.candidates[i].f0_hz, pitch_detection_min_fundamental_hz());
        EXPECT_LE(c.candidates[i].f0_hz, pitch_detection_max_fundamental_hz());
        kept.push_back(c.candidates[i].f0_hz);
    }
    std::sort(kept.begin(), kept.end());
    std::vector<float> strongest;
    for (int lag = 186; strongest.size() < 24; lag -= 4)
        strongest.push_back(12000.0f / lag);
    std::sort(strongest.begin(), strongest.end());
    for (int i = 0; i < 24; ++i)
        EXPECT_NEAR(kept[i], strongest[i], 1e-3f) << i;
    EXPECT_EQ(rig.pd->best_lag, 186);
    EXPECT_NEAR(f0, 12000.0f / 186, 1e-3f);
    EXPECT_NEAR(rig.pd->best_score, 4.0f * (0.2f + 0.015f * 44), 1e-5f);

    // 30 equal peaks: the first 24 found stay.
    peaks.clear();
    for (int lag = 10; lag < 10 + 30 * 6; lag += 6)
        peaks.push_back({lag, 0.5f});
    craft_autocorrelation(rig.pd, peaks);
    pitch_detection_run(rig.pd, nullptr, silent_spectrum.data(), &c);
    ASSERT_EQ(c.count, 24);
    for (int i = 0; i < 24; ++i)
        EXPECT_NEAR(c.candidates[i].f0_hz, 12000.0f / (10 + 6 * i), 1e-3f) << i;
    EXPECT_EQ(rig.pd->best_lag, 10);  // ties keep the first winner too

    // Without a record nothing is written anywhere, and the winner is the same.
    pitch_detection_run(rig.pd, nullptr, silent_spectrum.data(), nullptr);
    EXPECT_EQ(rig.pd->best_lag, 10);
}

// The history grid: a 64-bin triangle peaking at the winning lag's correlation on bin
// ⌊(MIDI − 36)·4⌋, read back half a semitone higher by the score; decay 0.95 per hop.
TEST(PitchDetection, HistoryGrid)
{
    Rig rig(48000);
    ASSERT_TRUE(rig.ok());
    std::vector<float> silent_spectrum(rig.s->fft_len / 2, 0.0f);
    float* h = rig.pd->history;

    struct Case {
        float f0;
        int first, last;  // the bins written
    };
    const float just_above_min = pitch_detection_min_fundamental_hz() * 1.0005f;   // c = −2
    const float near_top = midi_to_freq(99.4f);                                     // c = 253
    const Case cases[] = {{220.0f, -1, -1}, {just_above_min, 0, 29}, {near_top, 222, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f0);
        std::fill(h, h + PITCH_HISTORY_BINS, 0.0f);
        const int lag = static_cast<int>(std::lround(12000.0 / c.f0));
        craft_autocorrelation(rig.pd, {{std::min(lag, 189), 0.8f}});
        rig.pd->best_lag = std::min(lag, 189);
        pitch_detection_weight_history(rig.pd, c.f0, 0.123f);
        const float w = rig.pd->autocorrelation[rig.pd->best_lag];
        const int centre = static_cast<int>(std::floor((freq_to_midi(c.f0) - 36.0f) * 4.0f));
        int first = -1, last = -1;
        for (int i = 0; i < PITCH_HISTORY_BINS; ++i) {
            const float expected = std::abs(i - centre) < 32 ? (1.0f - std::abs(i - centre) / 32.0f) * w : 0.0f;
            ASSERT_NEAR(h[i], expected, 1e-6f) << "bin " << i;
            if (h[i] != 0.0f) {
                if (first < 0)
                    first = i;
                last = i;
            }
        }
        if (c.first >= 0) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        } else {
            EXPECT_EQ(h[centre], w);
            EXPECT_EQ(last - first, 62);
        }
    }

    // The score reads the bump two bins above its peak: 0.35 · w · (1 − 2/32) more than before.
    std::fill(h, h + PITCH_HISTORY_BINS, 0.0f);
    craft_autocorrelation(rig.pd, {{60, 0.8f}});  // 200 Hz
    pitch_candidates c{};
    pitch_detection_run(rig.pd, nullptr, silent_spectrum.data(), &c);
    const float plain = c.candidates[0].score;
    pitch_detection_weight_history(rig.pd, c.candidates[0].f0_hz, 0.0f);
    pitch_detection_run(rig.pd, nullptr, silent_spectrum.data(), &c);
    const int read = static_cast<int>(std::floor((freq_to_midi(c.candidates[0].f0_hz) - 35.5f) * 4.0f));
    const int written = static_cast<int>(std::floor((freq_to_midi(c.candidates[0].f0_hz) - 36.0f) * 4.0f));
    EXPECT_EQ(read - written, 2);
    EXPECT_NEAR(c.candidates[0].score - plain, 0.35f * 0.8f * (1.0f - 2.0f / 32.0f), 1e-5f);

    // No winner this hop: weighting does nothing. Fifty hops of decay leave 0.95^50 of every bin;
    // the history holds the bump written above, so the decay has something to show on.
    std::vector<float> before(h, h + PITCH_HISTORY_BINS);
    rig.pd->best_lag = -1;
    pitch_detection_weight_history(rig.pd, 200.0f, 0.0f);
    EXPECT_EQ(std::vector<float>(h, h + PITCH_HISTORY_BINS), before);
    const auto peak = std::max_element(before.begin(), before.end()) - before.begin();
    ASSERT_GT(before[static_cast<size_t>(peak)], 0.1f);
    pitch_detection_apply_decay_to_history(rig.pd);
    EXPECT_FLOAT_EQ(h[peak], before[static_cast<size_t>(peak)] * 0.95f);
    for (int i = 1; i < 50; ++i)
        pitch_detection_apply_decay_to_history(rig.pd);
    for (int i = 0; i < PITCH_HISTORY_BINS; ++i)
        ASSERT_NEAR(h[i], before[i] * std::pow(0.95, 50), 1e-6) << i;
}

// The template: a harmonic spectrum scores higher at its f0 than an octave above or below, and
// the taps never read past the last bin, even at the highest candidate on the smallest FFT.
TEST(PitchDetection, TemplateScore)
{
    Rig rig(22050);
    ASSERT_TRUE(rig.ok());
    const int bins = rig.s->fft_len / 2;
    std::vector<float> cm(bins + 64, 1e6f);  // guard values past the end would show up in the sum
    std::fill(cm.begin(), cm.begin() + bins, 0.0f);
    const float f0 = 300.0f;
    for (int h = 1; f0 * h < 10000.0f; ++h) {
        const float pos = f0 * h / rig.s->bin_hz;
        const int b = static_cast<int>(pos);
        cm[b] += 1.0f - (pos - b);
        cm[b + 1] += pos - b;
    }
    const float at = kernel_dot_product(cm.data(), bins, rig.s->bin_hz, f0);
    EXPECT_GT(at, kernel_dot_product(cm.data(), bins, rig.s->bin_hz, 2.0f * f0));
    EXPECT_GT(at, kernel_dot_product(cm.data(), bins, rig.s->bin_hz, 0.5f * f0));
    EXPECT_LT(std::fabs(kernel_dot_product(cm.data(), bins, rig.s->bin_hz, 1684.0f)), 1e5f);
    std::vector<float> flat(bins, 1.0f);
    EXPECT_LT(std::fabs(kernel_dot_product(flat.data(), bins, rig.s->bin_hz, 1684.0f)), 100.0f);
    EXPECT_EQ(kernel_dot_product(cm.data(), bins, rig.s->bin_hz, 0.0f), 0.0f);
    EXPECT_EQ(kernel_dot_product(cm.data(), bins, 0.0f, f0), 0.0f);
}

// The template score against the plain form (four running sums of taps t ≡ 0 … 3 mod 4 over the
// linearly interpolated spectrum, added as (1 + 0) + 2 + 3): the same bits over pitches whose
// last group ends below the last bin and pitches that stop early, on a noisy spectrum; the same
// from the spectrum's neighbour pairs.
TEST(PitchDetection, TemplateScoreKeepsThePlainSumsBits)
{
    const int bins = 1024;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 30.0f);
    std::vector<float> m(bins);
    for (float& v : m)
        v = u(rng);
    auto plain = [&](float bin_width, float f0) {
        const float step = static_cast<float>(static_cast<double>(f0) / 24.0 / static_cast<double>(bin_width));
        const float last = static_cast<float>(bins - 1);
        auto at = [&](float pos) {
            const int i = static_cast<int>(pos);
            const float f = pos - static_cast<float>(i);
            return m[i] + f * (m[i + 1] - m[i]);
        };
        float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int t = 0; t < KERNEL_TAPS; t += 4) {
            if (static_cast<float>(t + 3) * step >= last)
                break;
            for (int k = 0; k < 4; ++k)
                p[k] += spectral_kernel[t + k] * at(static_cast<float>(t + k) * step);
        }
        return ((p[1] + p[0]) + p[2]) + p[3];
    };
    std::vector<float> pairs(2 * bins);
    kernel_make_pairs(m.data(), bins, pairs.data());
    // Pitches whose last tap of a group lands on the last bin or one step of rounding either side:
    // where the sum stops must be where the plain loop stops.
    for (float bin_width : {21.533203f, 10.766602f})
        for (int g = 1; g <= KERNEL_TAPS / 4; g += 3) {
            const double edge = static_cast<double>(bins - 1) / (4 * g + 3) * 24.0 * bin_width;
            for (int nudge = -2; nudge <= 2; ++nudge) {
                float f0 = static_cast<float>(edge);
                for (int k = 0; k < std::abs(nudge); ++k)
                    f0 = std::nextafter(f0, nudge < 0 ? 0.0f : INFINITY);
                ASSERT_TRUE(same_bits(kernel_dot_product_pairs(pairs.data(), bins, bin_width, f0), plain(bin_width, f0)))
                    << "edge of group " << g << ", " << bin_width << " Hz bins, f0 " << f0;
            }
        }
    for (float bin_width : {21.533203f, 23.4375f, 10.766602f})
        for (float f0 : {55.0f, 98.7f, 150.0f, 233.3f, 440.0f, 777.7f, 1200.0f, 1684.0f}) {
            EXPECT_EQ(kernel_dot_product(m.data(), bins, bin_width, f0), plain(bin_width, f0))
                << bin_width << " Hz bins, f0 " << f0;
            EXPECT_EQ(kernel_dot_product_pairs(pairs.data(), bins, bin_width, f0), plain(bin_width, f0))
                << "from pairs: " << bin_width << " Hz bins, f0 " << f0;
        }
}

// The generated table is what its generator writes, and holds the known weights and statistics.
TEST(PitchDetection, SpectralKernelTable)
{
    bool ran = false;
    const std::string out = lumora_test::run_python("scripts/gen_pitch_kernel.py", "--check --quiet", "", &ran);
    EXPECT_TRUE(ran) << out;
    const float first[] = {0.089f, 0.050f, 0.060f, 0.068f, 0.014f, -0.033f};
    for (int t = 0; t < 6; ++t)
        EXPECT_EQ(spectral_kernel[t], first[t]);
    EXPECT_EQ(spectral_kernel[24], 1.159f);
    EXPECT_EQ(spectral_kernel[36], -0.356f);
    EXPECT_EQ(spectral_kernel[47], 0.367f);
    double sum = 0.0;
    for (float w : spectral_kernel)
        sum += w;
    EXPECT_NEAR(sum, 0.3345, 1e-4);
    EXPECT_EQ(*std::min_element(spectral_kernel.begin(), spectral_kernel.end()), -0.356f);
    EXPECT_EQ(*std::max_element(spectral_kernel.begin(), spectral_kernel.end()), 1.159f);
}

TEST(PitchDetection, KernelUpdate)
{
    kernel_state* k = kernel_init();
    ASSERT_TRUE(k);
    std::vector<float> mag(1024, 2.0f);
    // f0 2000 Hz: tap t is t·83.3 Hz, so taps above 264 are past 22 kHz and skipped.
    kernel_update_kernel(k, mag.data(), 1024, 23.4375f, 2000.0f, -3.0f);
    EXPECT_NEAR(k->pending[10], 2.0f * -9.0f * 1e-8f, 1e-12f);
    EXPECT_EQ(k->pending[300], 0.0f);
    EXPECT_EQ(k->weights[10], 0.0f);
    kernel_apply_update(k);
    EXPECT_NEAR(k->weights[10], -1.8e-7f, 1e-12f);
    EXPECT_EQ(k->pending[10], 0.0f);
    kernel_destroy(k);
}

// A whole hop, in the analyzer's order, allocates nothing at any plug-in rate.
TEST(PitchDetection, HopDoesNotAllocate)
{
    for (int rate : kPluginRates) {
        SCOPED_TRACE(rate);
        Rig rig(rate);
        ASSERT_TRUE(rig.ok());
        rig.feed->long_frame = harmonic_frame(rig.s, 247.0);
        rig.feed->spectrum();
        const float* frame = rig.feed->long_frame.data();
        const float* mag = rig.feed->magnitude.data();
        pitch_candidates c{};
        float f0 = 0.0f;
        EXPECT_NO_ALLOCATIONS({
            pitch_detection_ac_via_fft2(rig.pd, frame);
            pitch_detection_get_max_correlation_val(rig.pd);
            pitch_detection_get_max_correlation_val_hpf(rig.pd);
            f0 = pitch_detection_run(rig.pd, frame, mag, &c);
            pitch_detection_run(rig.pd, frame, mag, nullptr);  // the winner alone, without a record
            pitch_detection_apply_decay_to_history(rig.pd);
            pitch_detection_weight_history(rig.pd, f0, 0.0f);
            pitch_detection_slow_ac_function(rig.pd);
            pitch_detection_get_estimate_from_first_ac_peak(rig.pd);
        });
        EXPECT_NEAR(1200.0 * std::log2(f0 / 247.0), 0.0, 10.0);
    }
}

// The normalized autocorrelation against its plain form, bit for bit: frame sizes whose lag count
// is and is not a multiple of four, a silent stretch whose lags fall under the norm floor, an
// infinite early sample (non-finite lag energies) and a silent or non-finite reference segment.
TEST(PitchDetection, NormalizedCorrelationKeepsThePlainFormsBits)
{
    struct Size {
        int length, lags, log2n;
    };
    const Size sizes[] = {{384, 192, 9}, {300, 101, 9}, {37, 13, 6}, {64, 61, 6}};
    for (const Size& z : sizes) {
        normalized_ac_state* nac = normalized_ac_init(z.length, z.lags, 1 << z.log2n, z.log2n);
        ASSERT_TRUE(nac);
        std::mt19937 rng(static_cast<uint32_t>(z.length));
        std::normal_distribution<float> nd(0.0f, 0.3f);
        auto voiced = [&] {
            std::vector<float> x(z.length);
            for (int i = 0; i < z.length; ++i)
                x[i] = 0.4f * std::sin(0.21f * i) + 0.2f * std::sin(0.63f * i + 1.0f) + 0.01f * nd(rng);
            return x;
        };
        struct Case {
            const char* name;
            std::vector<float> x;
            int expected;
        };
        std::vector<Case> cases;
        cases.push_back({"voiced", voiced(), 1});
        std::vector<float> noise(z.length);
        for (float& v : noise)
            v = nd(rng);
        cases.push_back({"noise", noise, 1});
        std::vector<float> late = voiced();
        std::fill(late.begin(), late.begin() + (z.length - z.lags), 0.0f);
        cases.push_back({"silent early part", late, 1});
        std::vector<float> inf_early = voiced();
        inf_early[1] = std::numeric_limits<float>::infinity();
        cases.push_back({"infinite early sample", inf_early, 1});
        std::vector<float> silent_ref = voiced();
        std::fill(silent_ref.begin() + z.lags, silent_ref.end(), 0.0f);
        cases.push_back({"silent reference", silent_ref, 0});
        std::vector<float> nan_ref = voiced();
        nan_ref.back() = std::numeric_limits<float>::quiet_NaN();
        cases.push_back({"NaN in the reference", nan_ref, 0});
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << z.length << "/" << z.lags << ", " << c.name);
            std::vector<float> out(1 << z.log2n, 7.0f);
            EXPECT_EQ(normalized_ac_compute(nac, c.x.data(), out.data()), c.expected);
            const std::vector<float> want = plain_normalized_ac(c.x, z.lags, z.log2n);
            for (int k = 0; k < z.lags; ++k)
                ASSERT_TRUE(same_bits(out[k], want[k])) << "lag " << k << ": " << out[k] << " vs " << want[k];
            EXPECT_EQ(out[z.lags], 7.0f) << "past the lags nothing is written";
        }
        normalized_ac_destroy(nac);
    }
}

// The downsampled frame against the plain filter loop, bit for bit, at every decimation the rate
// table has: a voice, loud noise, a frame that fades into subnormals, negative zeros (a group sum
// of −0 must stay +0 as 0 + (−0) gives) and an infinite sample (the NaNs that follow stay NaN).
// Loud noise that drops to a whisper or to silence at every few samples of the frame leaves a
// filter state that a fresh start cannot reach for a while, wherever the frame is cut up.
TEST(PitchDetection, DownsamplingKeepsThePlainFormsBits)
{
    for (int rate : {8000, 16000, 22050, 44100, 48000, 96000, 192000}) {
        SCOPED_TRACE(rate);
        Rig rig(rate);
        ASSERT_TRUE(rig.pd);
        const autocor_settings& a = *rig.pd->settings;
        std::mt19937 rng(static_cast<uint32_t>(rate));
        std::normal_distribution<float> nd(0.0f, 0.5f);
        struct Case {
            std::string name;
            std::vector<float> x;
        };
        std::vector<Case> cases;
        cases.push_back({"voice", harmonic_frame(rig.s, 211.0, 0.3, 20, 0.01)});
        std::mt19937 drop_rng(static_cast<uint32_t>(rate) + 1u);
        for (int drop = 8; drop < rig.s->span; drop += 24) {
            for (float after : {1e-30f, 0.0f}) {
                std::vector<float> x(rig.s->span);
                for (int i = 0; i < rig.s->span; ++i)
                    x[i] = nd(drop_rng) * (i < drop ? 1.0f : after);
                cases.push_back({std::string(after > 0.0f ? "whisper" : "silence") + " from " + std::to_string(drop), x});
            }
        }
        std::vector<float> noise(rig.s->span);
        for (float& v : noise)
            v = nd(rng);
        cases.push_back({"noise", noise});
        std::vector<float> fade = harmonic_frame(rig.s, 150.0);
        for (int i = 0; i < rig.s->span; ++i)
            fade[i] *= std::pow(1e-3f, static_cast<float>(i) * 14.0f / static_cast<float>(rig.s->span));
        cases.push_back({"fade into subnormals", fade});
        cases.push_back({"negative zeros", std::vector<float>(rig.s->span, -0.0f)});
        std::vector<float> inf = harmonic_frame(rig.s, 300.0);
        inf[rig.s->span / 2 + 1] = std::numeric_limits<float>::infinity();
        cases.push_back({"infinite sample", inf});
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::fill(rig.pd->downsampled, rig.pd->downsampled + a.length, 7.0f);
            pitch_detection_downsample(rig.pd, c.x.data());
            const std::vector<float> want =
                plain_downsample(c.x, a.decimation, a.length, rig.pd->lowpass_gain, rig.pd->lowpass_feedback);
            for (int j = 0; j < a.length; ++j) {
                const float got = rig.pd->downsampled[j];
                ASSERT_TRUE(same_bits(got, want[j]) || (std::isnan(got) && std::isnan(want[j])))
                    << "sample " << j << ": " << got << " vs " << want[j];
            }
        }
    }
}

// The high-passed correlation, which starts from the autocorrelation's spectrum when it can,
// against the plain high-pass and correlation of the downsampled frame, bit for bit: right after
// the autocorrelation, called again (the spectrum is then the high-passed frame's), after a bare
// downsampling of another frame, and after an autocorrelation that stopped early.
TEST(PitchDetection, HighPassedCorrelationMatchesItsPlainForm)
{
    for (int rate : {22050, 48000}) {
        SCOPED_TRACE(rate);
        Rig rig(rate);
        ASSERT_TRUE(rig.ok());
        const autocor_settings& a = *rig.pd->settings;
        auto expect_plain = [&](const char* when) {
            SCOPED_TRACE(when);
            const std::vector<float> ds(rig.pd->downsampled, rig.pd->downsampled + a.length);
            const std::vector<float> hp =
                plain_highpass(ds, a.log2_fft_size, static_cast<float>(a.analysis_rate), 175.0f);
            const std::vector<float> ac = plain_normalized_ac(hp, a.max_lag, a.log2_fft_size);
            const bool silent = std::all_of(ac.begin(), ac.end(), [](float v) { return v == 0.0f; });
            const float want = silent ? 0.0f : normalized_ac_max_after_first_local_min(ac.data(), a.max_lag);
            EXPECT_TRUE(same_bits(pitch_detection_get_max_correlation_val_hpf(rig.pd), want));
            for (int k = 0; k < a.max_lag; ++k)
                ASSERT_TRUE(same_bits(rig.pd->hpf_autocorrelation[k], ac[k])) << "lag " << k;
        };
        const std::vector<float> voiced = harmonic_frame(rig.s, 180.0);
        std::vector<float> half_silent = harmonic_frame(rig.s, 260.0, 0.3, 6);
        std::fill(half_silent.begin() + half_silent.size() / 3, half_silent.end(), 0.0f);
        ASSERT_EQ(pitch_detection_ac_via_fft2(rig.pd, voiced.data()), 1);
        expect_plain("after the autocorrelation");
        expect_plain("called again");
        ASSERT_EQ(pitch_detection_ac_via_fft2(rig.pd, voiced.data()), 1);
        pitch_detection_downsample(rig.pd, harmonic_frame(rig.s, 97.0, 0.2, 20, 0.05).data());
        expect_plain("after a bare downsampling");
        ASSERT_EQ(pitch_detection_ac_via_fft2(rig.pd, half_silent.data()), 0);
        expect_plain("after a silent reference segment");
        ASSERT_EQ(pitch_detection_ac_via_fft2(rig.pd, voiced.data()), 1);
        expect_plain("back on the voiced frame");
    }
}

// The template match's compressed spectrum (the square root of magnitude · 512/fft_len) is the
// double-precision root rounded once, for both kinds of factor (an even and an odd power of two),
// over ordinary, tiny, subnormal and large magnitudes; the candidate's score is the plain template
// score of that spectrum.
TEST(PitchDetection, TemplateMatchKeepsTheDoubleRootsBits)
{
    for (int rate : {22050, 48000}) {  // fft_len 1024 and 2048
        SCOPED_TRACE(rate);
        Rig rig(rate);
        ASSERT_TRUE(rig.ok());
        const int bins = rig.s->fft_len / 2;
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(0.0f, 40.0f);
        std::vector<float> mag(rig.s->fft_len, 0.0f);
        for (int i = 0; i < bins; ++i)
            mag[i] = u(rng);
        const float specials[] = {0.0f, 1e-42f, 1.17e-38f, 3e-30f, 1.0f, 2.0f, 3.0e37f};
        for (int i = 0; i < 7; ++i)
            mag[3 + 5 * i] = specials[i];
        std::fill(rig.pd->history, rig.pd->history + PITCH_HISTORY_BINS, 0.0f);
        craft_autocorrelation(rig.pd, {{60, 0.9f}});
        pitch_candidates cand{};
        ASSERT_GT(pitch_detection_run(rig.pd, nullptr, mag.data(), &cand), 0.0f);
        ASSERT_EQ(cand.count, 1);
        const double compress = 512.0 / rig.s->fft_len;
        std::vector<float> cm(bins);
        for (int i = 0; i < bins; ++i) {
            cm[i] = static_cast<float>(std::sqrt(static_cast<double>(mag[i]) * compress));
            ASSERT_TRUE(same_bits(rig.pd->compressed_magnitude[i], cm[i])) << "bin " << i << ": " << mag[i];
        }
        const float want = (0.0f * 0.35f + 0.9f * 4.0f) +
                           kernel_dot_product(cm.data(), bins, rig.s->bin_hz, cand.candidates[0].f0_hz);
        EXPECT_TRUE(same_bits(cand.candidates[0].score, want)) << cand.candidates[0].score << " vs " << want;
    }
}

// Without a candidate record the match scores the likeliest candidate first and stops template
// sums that cannot win; the winner must be the one a full scoring in lag order picks, bit for bit
// (f0, lag, best score). Voice-like frames (octave-ambiguous ones among them), noise, and crafted
// autocorrelations with many peaks over random spectra and histories.
TEST(PitchDetection, WinnerWithoutARecordIsTheFullScoringsWinner)
{
    for (int rate : {22050, 44100, 48000}) {
        SCOPED_TRACE(rate);
        Rig full(rate), pruned(rate);
        ASSERT_TRUE(full.ok() && pruned.ok());
        auto expect_same = [&](const char* what, const float* magnitude) {
            SCOPED_TRACE(what);
            std::copy(full.pd->autocorrelation, full.pd->autocorrelation + full.pd->settings->max_lag,
                      pruned.pd->autocorrelation);
            std::copy(full.pd->history, full.pd->history + PITCH_HISTORY_BINS, pruned.pd->history);
            pitch_candidates record{};
            const float want = pitch_detection_run(full.pd, nullptr, magnitude, &record);
            // The spectrum's compressed form is made only as far as the sums read: anything they
            // read beyond it would be this poison.
            std::fill(pruned.pd->compressed_magnitude, pruned.pd->compressed_magnitude + pruned.s->fft_len, 1e30f);
            std::fill(pruned.pd->template_pairs, pruned.pd->template_pairs + pruned.s->fft_len, 1e30f);
            const float got = pitch_detection_run(pruned.pd, nullptr, magnitude, nullptr);
            EXPECT_TRUE(same_bits(got, want)) << got << " vs " << want;
            EXPECT_EQ(pruned.pd->best_lag, full.pd->best_lag);
            if (full.pd->best_lag >= 0) {
                EXPECT_TRUE(same_bits(pruned.pd->best_score, full.pd->best_score));
            }
        };

        struct Frame {
            const char* name;
            std::vector<float> x;
        };
        std::vector<Frame> frames = {
            {"low voice", harmonic_frame(full.s, 98.0, 0.3, 30, 0.01)},
            {"mid voice", harmonic_frame(full.s, 247.0)},
            {"high voice", harmonic_frame(full.s, 880.0, 0.3, 6, 0.01)},
            {"noisy voice", harmonic_frame(full.s, 180.0, 0.1, 12, 0.08)},
            {"noise", harmonic_frame(full.s, 180.0, 0.0, 0, 0.3)},
        };
        // Even harmonics only: the octave below scores close to the true pitch.
        std::vector<float> even(full.s->span, 0.0f);
        for (int i = 0; i < full.s->span; ++i)
            for (int h = 2; h <= 16; h += 2)
                even[i] += static_cast<float>(0.2 * std::sin(2.0 * M_PI * h * 110.0 * i / rate) / h);
        frames.push_back({"even harmonics", even});
        std::mt19937 rng(static_cast<uint32_t>(rate));
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (const Frame& f : frames) {
            full.feed->long_frame = f.x;
            full.feed->spectrum();
            pitch_detection_ac_via_fft2(full.pd, f.x.data());
            for (int h = 0; h < 3; ++h) {  // no history, a random one, a strong one
                for (int i = 0; i < PITCH_HISTORY_BINS; ++i)
                    full.pd->history[i] = h == 0 ? 0.0f : static_cast<float>(h * h) * u(rng);
                expect_same(f.name, full.feed->magnitude.data());
            }
        }

        const int bins = full.s->fft_len / 2;
        const int max_lag = full.pd->settings->max_lag;
        std::vector<float> mag(full.s->fft_len, 0.0f);
        for (int trial = 0; trial < 200; ++trial) {
            for (int i = 0; i < bins; ++i)
                mag[i] = 50.0f * u(rng) * u(rng) * u(rng);
            std::vector<std::pair<int, float>> peaks;
            for (int lag = 6 + trial % 3; lag < max_lag - 2; lag += 3 + static_cast<int>(8.0f * u(rng)))
                peaks.push_back({lag, 0.1f + 0.9f * u(rng)});
            craft_autocorrelation(full.pd, peaks);
            for (int i = 0; i < PITCH_HISTORY_BINS; ++i)
                full.pd->history[i] = trial % 2 ? 3.0f * u(rng) : 0.0f;
            expect_same("crafted", mag.data());
        }
        // One peak: its sum runs in full even without a record, from a spectrum made as it reads.
        for (int lag : {7, 20, 61, max_lag - 4}) {
            for (int i = 0; i < bins; ++i)
                mag[i] = 50.0f * u(rng) * u(rng);
            craft_autocorrelation(full.pd, {{lag, 0.8f}});
            expect_same("one peak", mag.data());
        }
    }
}
