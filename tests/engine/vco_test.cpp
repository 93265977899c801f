#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../../tools/lumora-analyze/analysis_run.h"
#include "kit/fft.h"
#include "kit/vector.h"
#include "support/alloc_counter.h"
#include "vocoder/biquad.h"
#include "vocoder/kesh_util.h"
#include "vocoder/vco.h"

namespace {

// A voice whose harmonics of f0 (amplitudes 1/√h) stop at cut_hz, with white noise high-passed
// at cut_hz (four Butterworth sections) above them.
std::vector<float> harmonics_then_noise(int rate, double f0, double cut_hz, double seconds, double noise_db)
{
    const int n = static_cast<int>(seconds * rate);
    std::vector<float> noise(static_cast<size_t>(n));
    std::mt19937 g(static_cast<uint32_t>(f0 * 7 + cut_hz));
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (float& v : noise)
        v = nd(g);
    for (int k = 0; k < 4; ++k) {
        biquad_state* b = biquad_init();
        biquad_set_response(b, BIQUAD_BUTTERWORTH_HIGHPASS, rate, static_cast<float>(cut_hz), 0.707f);
        biquad_filter(b, noise.data(), n);
        biquad_destroy(b);
    }
    const double gain = std::pow(10.0, noise_db / 20.0);
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        double v = 0.0;
        for (int h = 1; h * f0 < cut_hz; ++h)
            v += std::sin(2.0 * M_PI * h * f0 * i / rate + 0.37 * h * h) / std::sqrt(h);
        x[i] = static_cast<float>(0.05 * v + gain * noise[i]);
    }
    return x;
}

// A mirrored dB spectrum with harmonic ripple of f0 up to cut_hz and random ±6 dB above it.
std::vector<float> crafted_log_spectrum(const setup* s, float f0, float cut_hz, uint32_t seed)
{
    const int n = s->fft_len;
    std::vector<float> x(static_cast<size_t>(n));
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-6.0f, 6.0f);
    for (int i = 0; i < n / 2; ++i) {
        const float hz = static_cast<float>(i) * s->bin_hz;
        x[i] = hz < cut_hz ? -50.0f + 15.0f * std::cos(2.0f * static_cast<float>(M_PI) * hz / f0) - 0.002f * hz
                           : -70.0f + u(g);
    }
    x[n / 2] = -120.0f;
    for (int k = 1; k < n / 2; ++k)
        x[n - k] = x[k];
    return x;
}

struct VcoRig {
    setup* s;
    cos_table* table;
    vco* v;
    explicit VcoRig(int rate)
        : s(pitch_feed::make_setup(rate)), table(init_cos_table()), v(s && table ? vco_init(s, nullptr, table) : nullptr)
    {
    }
    ~VcoRig()
    {
        if (v)
            vco_destroy(v);
        if (table)
            free_cos_table(table);
        std::free(s);
    }
};

// The estimate written the plain way: the mirrored spectrum through the split-layout transforms
// and back, every work array cleared per hop. The vco must give the same bits.
struct PlainVco {
    const setup* s;
    const cos_table* table;
    std::unique_ptr<kit::FFT> fft;
    std::vector<float> strength, corr, comb;
    float smoothed = VCO_START_HZ;
    int strategy = 1;

    PlainVco(const setup* su, const cos_table* t)
        : s(su), table(t), fft(kit::FFT::create(su->log2_fft_len)), strength(static_cast<size_t>(su->fft_len)),
          corr(static_cast<size_t>(su->fft_len)), comb(static_cast<size_t>(4.0f * VCO_MAX_F0_HZ / su->bin_hz))
    {
    }

    float estimate(const float* log_spectrum, float f0)
    {
        const int n = s->fft_len, h = n / 2;
        const float b = s->bin_hz;
        const long dl = std::isfinite(f0) && f0 > 0.0f ? std::lround(f0 / b) : 0;
        if (dl < 1 || 4 * dl > static_cast<long>(comb.size()))
            return smoothed;
        const int d = static_cast<int>(dl), L = 4 * d;
        std::vector<float> mirrored(static_cast<size_t>(n)), re(static_cast<size_t>(h)), im(static_cast<size_t>(h));
        std::fill(corr.begin(), corr.end(), 0.0f);
        for (int i = 0; i < n; ++i)
            mirrored[i] = log_spectrum[i < h ? i : n - i];
        mirrored[0] = mirrored[2];
        for (int i = 0; i < h; ++i) {
            re[i] = mirrored[2 * i];
            im[i] = mirrored[2 * i + 1];
        }
        fft->real_forward(re.data(), im.data());
        kesh_util_sinc_lifter(re.data(), h, s->sample_rate, 2.0f * f0);
        kesh_util_sinc_lifter(im.data(), h, s->sample_rate, 2.0f * f0);
        fft->real_inverse(re.data(), im.data());
        std::vector<float> residual(static_cast<size_t>(n));
        const float scale = 0.5f / static_cast<float>(n);
        for (int i = 0; i < n; ++i)
            residual[i] = mirrored[i] - (i % 2 ? im[i / 2] : re[i / 2]) * scale;
        for (int i = 0; i < L; ++i)
            comb[i] = safer_faster_cosine_1024(table, (static_cast<float>(i) * b - f0) / f0);
        const float lower = static_cast<float>(std::fmin(std::fmax(8.5 * static_cast<double>(f0), 800.0), 8000.0));
        const int e = static_cast<int>(std::floor(0.5 * n - L));
        float w = 10.0f, g = 0.0f, vmax = 0.0f, vmin = 999.0f;
        auto moved = [](float sm, float raw) {
            return static_cast<float>(0.1 * static_cast<double>(raw) + 0.9 * static_cast<double>(sm));
        };
        bool searching = true;
        for (int t = 0; e >= 1 && t < e && t + L < n;) {
            const float E = kit::dot_product_multi(comb.data(), residual.data() + t, static_cast<unsigned>(L));
            corr[t] = (E > 0.0f ? E : 0.0f) / static_cast<float>(d);
            if (t > d && t % d == 0) {
                w = 0.0f;
                for (int j = t - d; j < t; ++j)
                    w = std::max(w, corr[j]);
            }
            if (t > d) {
                const int k = t - d;
                g = 0.25f * w + 0.75f * g;
                strength[k] = g;
                if (E <= 0.0f)
                    strength[k + 1] = g;
                if (k >= 21 && g < vmin)
                    vmin = g;
                vmax = std::max(vmax, g);
                if (searching && (0.3f * vmax > g || (g < 7.0f && strength[k - 1] > g))) {
                    smoothed = moved(smoothed, std::fmax(static_cast<float>(k) * b, lower));
                    if (strategy != VCO_STRATEGY_KEEP_SCANNING)
                        return smoothed;
                    searching = false;
                }
            }
            t += E > 0.0f ? 1 : 2;
        }
        if (!searching)
            return smoothed;
        float raw = 8000.0f;
        for (int k = 1; k <= e - d - 1; ++k) {
            if (strength[k - 1] > strength[k] && strength[k] < 1.2f * vmin) {
                raw = std::fmax(static_cast<float>(k) * b, lower);
                break;
            }
        }
        smoothed = moved(smoothed, raw);
        return smoothed;
    }
};

// One hop through the vco and the plain form: the estimate and the comb strength, bit for bit.
void expect_plain_bits(VcoRig& r, PlainVco& plain, const std::vector<float>& x, float f0)
{
    const int h = r.s->fft_len / 2;
    const float got = vco_estimate(r.v, x.data(), f0);
    const float want = plain.estimate(x.data(), f0);
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " vs " << want;
    ASSERT_EQ(std::memcmp(r.v->comb_strength, plain.strength.data(), sizeof(float) * static_cast<size_t>(h)), 0);
}

}  // namespace

// Through the whole analysis: the cut-off settles within f0 + 10 % of the true one for harmonics up
// to 2, 4 and 6 kHz with breath noise above.
TEST(Vco, ConvergesOnTheHarmonicLimit)
{
    for (int rate : {22050, 32000, 44100, 48000}) {
        for (double f0 : {110.0, 220.0}) {
            for (double cut : {2000.0, 4000.0, 6000.0}) {
                for (double noise_db : {-20.0, -40.0}) {
                    SCOPED_TRACE(testing::Message() << rate << " Hz, f0 " << f0 << ", cut-off " << cut << ", noise "
                                                    << noise_db << " dB");
                    analysis_run::Engine e(rate);
                    ASSERT_TRUE(e.ok());
                    const std::vector<float> x = harmonics_then_noise(rate, f0, cut, 2.0, noise_db);
                    std::vector<float> values;
                    long voiced = 0;
                    e.run(x.data(), static_cast<long>(x.size()), [&](long, const analysis_frame* fr) {
                        voiced += fr->voiced;
                        values.push_back(fr->vco_hz);
                    });
                    EXPECT_GT(voiced, static_cast<long>(values.size()) * 9 / 10);
                    // The settled value (mean of the last 30 hops) lies within f0 + 10 %; single
                    // hops jitter around it as hop-to-hop outliers of the raw cut-off move it.
                    const double tol = f0 + 0.1 * cut;
                    double mean = 0.0;
                    for (size_t i = values.size() - 30; i < values.size(); ++i) {
                        mean += values[i] / 30.0;
                        EXPECT_NEAR(values[i], cut, 1.5 * tol) << "hop " << i + 1;
                    }
                    EXPECT_NEAR(mean, cut, tol);
                }
            }
        }
    }
}

// Each estimate moves a tenth of the way from the previous one towards the hop's raw cut-off, which
// is never below the lower limit min(max(8.5·f0, 800), 8000).
TEST(Vco, SmoothingAndLowerLimit)
{
    VcoRig r(48000);
    ASSERT_TRUE(r.v);
    EXPECT_EQ(r.v->smoothed_hz, 2500.0f);
    EXPECT_EQ(r.v->strategy, 1);
    EXPECT_EQ(r.v->comb_len, static_cast<int>(4.0f * 1700.0f / r.s->bin_hz));

    const std::vector<float> spectrum = crafted_log_spectrum(r.s, 200.0f, 5000.0f, 1);
    const float first = vco_estimate(r.v, spectrum.data(), 200.0f);
    const double raw = (first - 0.9 * 2500.0) / 0.1;
    EXPECT_NEAR(raw, 5000.0, 200.0 + 500.0);
    const float second = vco_estimate(r.v, spectrum.data(), 200.0f);
    EXPECT_NEAR(second, 0.1 * raw + 0.9 * first, 0.02);
    EXPECT_EQ(r.v->smoothed_hz, second);

    // Without harmonic ripple the strength collapses at once: the raw value is the lower limit.
    struct Case {
        float f0, limit;
    };
    for (const Case& c : {Case{90.0f, 800.0f}, Case{94.0f, 800.0f}, Case{300.0f, 2550.0f}, Case{941.3f, 8000.0f},
                          Case{1000.0f, 8000.0f}, Case{1650.0f, 8000.0f}}) {
        SCOPED_TRACE(c.f0);
        VcoRig q(48000);
        const std::vector<float> flat = crafted_log_spectrum(q.s, c.f0, 0.0f, 3);
        EXPECT_NEAR(vco_estimate(q.v, flat.data(), c.f0), 0.1 * c.limit + 0.9 * 2500.0, 0.01);
        // With harmonics all the way up, the raw value is still at least the limit.
        VcoRig h(48000);
        const std::vector<float> full = crafted_log_spectrum(h.s, c.f0, 24000.0f, 3);
        EXPECT_GE(vco_estimate(h.v, full.data(), c.f0), 0.1 * c.limit + 0.9 * 2500.0 - 0.01);
    }
}

// Strategy 4 keeps scanning after the find but returns the value found; an f0 the comb cannot hold
// changes nothing.
TEST(Vco, StrategyAndUnusableF0)
{
    VcoRig a(44100), b(44100);
    ASSERT_TRUE(a.v && b.v);
    vco_set_vco_strategy(b.v, 4);
    EXPECT_EQ(b.v->strategy, 4);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        const std::vector<float> spectrum = crafted_log_spectrum(a.s, 150.0f, 3000.0f, seed);
        EXPECT_EQ(vco_estimate(a.v, spectrum.data(), 150.0f), vco_estimate(b.v, spectrum.data(), 150.0f));
    }
    const float before = a.v->smoothed_hz;
    const std::vector<float> spectrum = crafted_log_spectrum(a.s, 150.0f, 3000.0f, 9);
    for (float f0 : {0.0f, -5.0f, std::nanf(""), INFINITY, 1800.0f, 5.0f})
        EXPECT_EQ(vco_estimate(a.v, spectrum.data(), f0), before) << f0;
    EXPECT_EQ(vco_init(nullptr, nullptr, nullptr), nullptr);
    vco_destroy(nullptr);
}

TEST(Vco, EstimateDoesNotAllocate)
{
    VcoRig r(48000);
    ASSERT_TRUE(r.v);
    const std::vector<float> spectrum = crafted_log_spectrum(r.s, 180.0f, 4000.0f, 5);
    EXPECT_NO_ALLOCATIONS(vco_estimate(r.v, spectrum.data(), 180.0f));
    EXPECT_NO_ALLOCATIONS(vco_estimate(r.v, spectrum.data(), 1684.0f));
}

// Hop after hop the estimate and the comb strength the analyzer copies are bit for bit those of
// the plain form, for crafted and random spectra, f0 from 64 Hz to the comb's limit, both
// strategies, several rates, and the comb sums four and (where the CPU has AVX) eight lanes wide.
TEST(Vco, SameBitsAsThePlainForm)
{
    for (int rate : {22050, 44100, 48000}) {
        for (int strategy : {1, VCO_STRATEGY_KEEP_SCANNING}) {
            for (bool wide : {false, true}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, strategy " << strategy
                                                << (wide ? ", wide" : ""));
                VcoRig r(rate);
                ASSERT_TRUE(r.v);
                if (vco_use_wide_sums(r.v, wide) != wide)
                    continue;  // no AVX here
                vco_set_vco_strategy(r.v, strategy);
                PlainVco plain(r.s, r.table);
                plain.strategy = strategy;
                std::mt19937 g(static_cast<uint32_t>(rate + strategy));
                std::uniform_real_distribution<float> u(0.0f, 1.0f);
                const int n = r.s->fft_len;
                for (int hop = 0; hop < 120; ++hop) {
                    SCOPED_TRACE(hop);
                    const float f0 = hop % 11 == 10 ? 1650.0f : 64.0f + 600.0f * u(g) * u(g);
                    std::vector<float> x;
                    if (hop % 3 == 2) {
                        x.assign(static_cast<size_t>(n), 0.0f);
                        for (float& v : x)
                            v = -90.0f + 60.0f * u(g);
                    } else {
                        x = crafted_log_spectrum(r.s, f0, 1000.0f + 9000.0f * u(g), static_cast<uint32_t>(hop));
                    }
                    ASSERT_NO_FATAL_FAILURE(expect_plain_bits(r, plain, x, f0));
                }
            }
        }
    }
}

// A start bin the scan skips reads as zero, whatever an earlier hop left there: a hop with strong
// harmonic ripple over the whole spectrum, then one whose ripple is weak and half a period off (its
// sums are negative where the first one's were large), must give the plain form's bits.
TEST(Vco, SkippedBinsForgetTheLastHop)
{
    for (int rate : {44100, 48000}) {
        for (bool wide : {false, true}) {
            SCOPED_TRACE(testing::Message() << rate << (wide ? " Hz, wide" : " Hz"));
            VcoRig r(rate);
            ASSERT_TRUE(r.v);
            if (vco_use_wide_sums(r.v, wide) != wide)
                continue;
            PlainVco plain(r.s, r.table);
            const int n = r.s->fft_len, h = n / 2;
            const auto ripple = [&](float f0, float depth_db, float shift) {
                std::vector<float> x(static_cast<size_t>(n));
                for (int i = 0; i <= h; ++i) {
                    const float hz = static_cast<float>(i) * r.s->bin_hz;
                    x[static_cast<size_t>(i)] =
                        -60.0f + depth_db * std::cos(2.0f * static_cast<float>(M_PI) * (hz / f0 + shift)) -
                        0.001f * hz;
                }
                for (int k = 1; k < h; ++k)
                    x[static_cast<size_t>(n - k)] = x[static_cast<size_t>(k)];
                return x;
            };
            for (float f0 : {140.0f, 210.0f, 330.0f}) {
                SCOPED_TRACE(f0);
                for (const auto& x : {ripple(f0, 15.0f, 0.0f), ripple(f0, 0.5f, 0.5f), ripple(f0, 15.0f, 0.25f),
                                      ripple(f0, 1.0f, 0.75f)}) {
                    ASSERT_NO_FATAL_FAILURE(expect_plain_bits(r, plain, x, f0));
                }
            }
        }
    }
}

// Starting from the voicedness features' transform of the same dB spectrum (mean taken out, bin 0
// where the cut-off's mirror holds bin 2) moves the smoothed spectrum by rounding only, hop after
// hop of the analysis; a transform of another spectrum is not used.
TEST(Vco, SharedTransformMovesOnlyRounding)
{
    struct Case {
        int rate;
        double f0, cut, noise_db;
    };
    double worst_db = 0.0, worst_hz = 0.0;
    long hops = 0, moved = 0;
    for (const Case& c : {Case{48000, 110.0, 4000.0, -30.0}, Case{48000, 247.0, 6000.0, -20.0},
                          Case{44100, 180.0, 2500.0, -40.0}, Case{22050, 330.0, 3000.0, -30.0}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, f0 " << c.f0 << ", cut-off " << c.cut);
        analysis_run::Engine e(c.rate);
        ASSERT_TRUE(e.ok());
        cos_table* table = init_cos_table();
        vco* own = vco_init(e.s, nullptr, table);
        vco* shared = vco_init(e.s, nullptr, table);
        vco* other = vco_init(e.s, nullptr, table);
        ASSERT_TRUE(own && shared && other);
        const int h = e.s->fft_len / 2;
        std::vector<float> copy(static_cast<size_t>(e.s->fft_len));
        const std::vector<float> x = harmonics_then_noise(c.rate, c.f0, c.cut, 1.5, c.noise_db);
        e.run(x.data(), static_cast<long>(x.size()), [&](long, const analysis_frame* fr) {
            if (!fr->voiced)
                return;
            const float* lm = e.an->long_log_magnitude;
            const long_cepstrum* lc = voicedness_long_cepstrum(e.an->voicedness_model);
            ASSERT_TRUE(lc);
            ASSERT_EQ(lc->source, lm);
            const float a = vco_estimate(own, lm, fr->f0);
            const float b = vco_estimate(shared, lm, fr->f0, lc);
            for (int i = 0; i < h; ++i)
                worst_db = std::max(worst_db, static_cast<double>(std::fabs(own->spectrum_envelope[i] -
                                                                            shared->spectrum_envelope[i])));
            worst_hz = std::max(worst_hz, static_cast<double>(std::fabs(a - b)));
            moved += a != b;
            ++hops;
            // A copy of the spectrum is another source: the estimate transforms it itself.
            std::copy(lm, lm + e.s->fft_len, copy.begin());
            const float o = vco_estimate(other, copy.data(), fr->f0, lc);
            ASSERT_TRUE(std::memcmp(&o, &a, sizeof o) == 0);
            const size_t bytes = sizeof(float) * static_cast<size_t>(h);
            ASSERT_EQ(std::memcmp(other->spectrum_envelope, own->spectrum_envelope, bytes), 0);
        });
        vco_destroy(own);
        vco_destroy(shared);
        vco_destroy(other);
        free_cos_table(table);
    }
    EXPECT_GT(hops, 200);
    EXPECT_LT(worst_db, 1e-3) << "smoothed spectrum";
    EXPECT_LT(worst_hz, 1.0) << moved << " of " << hops << " hops moved";
}
