#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/lumora-analyze/analysis_run.h"
#include "kit/fft.h"
#include "support/alloc_counter.h"
#include "support/python.h"
#include "vocoder/analyzer.h"
#include "vocoder/kesh_util.h"
#include "vocoder/pitch_detection.h"
#include "vocoder/voicedness.h"

namespace {

constexpr int kRates[] = {22050, 24000, 32000, 44100, 48000};

// Test signals of 0.35 s: a sung vowel-like tone with vibrato, white noise, silence into a tone, a
// chirp with a little noise.
std::vector<std::vector<float>> test_signals(int rate)
{
    const int n = static_cast<int>(0.35 * rate);
    std::vector<std::vector<float>> out(4, std::vector<float>(static_cast<size_t>(n)));
    std::mt19937 g(static_cast<uint32_t>(rate));
    std::normal_distribution<float> nd(0.0f, 1.0f);
    double phase = 0.0, chirp = 0.0;
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        phase += 2.0 * M_PI * 220.0 * std::pow(2.0, 0.5 / 12.0 * std::sin(2.0 * M_PI * 5.5 * t)) / rate;
        double v = 0.0;
        for (int h = 1; h * 220.0 < 0.4 * rate && h <= 30; ++h)
            v += std::sin(h * phase + 0.3 * h) / h;
        out[0][i] = static_cast<float>(0.2 * v);
        out[1][i] = 0.05f * nd(g);
        out[2][i] = t < 0.15 ? 0.0f : static_cast<float>(0.3 * std::sin(2.0 * M_PI * 330.0 * t));
        chirp += 2.0 * M_PI * (100.0 + 1500.0 * t) / rate;
        out[3][i] = static_cast<float>(0.1 * std::sin(chirp) + 0.05 * std::sin(2.0 * chirp) + 0.002 * nd(g));
    }
    return out;
}

// The detector's estimate of the latest hop, as the analyzer passed it to the features.
float detector_estimate(pitch_detection_state* pd)
{
    return pd->best_lag >= 0 ? std::max(calculate_fundamental(pd, pd->best_lag), 0.0f) : 0.0f;
}

std::vector<std::vector<double>> parse_rows(const std::string& out, char tag)
{
    std::vector<std::vector<double>> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != tag)
            continue;
        std::istringstream l(line.substr(1));
        std::vector<double> v;
        std::string s;
        while (l >> s)
            v.push_back(s == "nan" ? std::nan("") : std::stod(s));
        rows.push_back(v);
    }
    return rows;
}

bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// The cepstral peak prominence in its plain form: the mirrored dB spectrum (bins 0 … fft_len/2
// read), its mean taken out in double, the kit's split-layout forward, a scalar search and a
// double-precision regression line.
float plain_cepstral_peak(const setup* s, const float* lm)
{
    const int size = s->fft_len;
    const int n = size / 2;
    std::vector<float> full(size);
    for (int i = 0; i <= n; ++i)
        full[i] = lm[i];
    for (int k = 1; k < n; ++k)
        full[size - k] = lm[k];
    double mean = 0.0;
    for (int i = 0; i < size; ++i)
        mean += full[i];
    mean /= size;
    std::vector<float> re(n), im(n);
    for (int i = 0; i < n; ++i) {
        re[i] = static_cast<float>(full[2 * i] - mean);
        im[i] = static_cast<float>(full[2 * i + 1] - mean);
    }
    kit::FFT* f = kit::FFT::create(s->log2_fft_len);
    f->real_forward(re.data(), im.data());
    delete f;
    const float* c = re.data();
    int lo = s->sample_rate / 500;
    if (lo < 3)
        lo = 2;
    int hi = s->sample_rate / 50;
    if (hi >= n)
        hi = n - 1;
    if (lo >= hi)
        return 0.0f;
    int k = lo;
    for (int i = lo + 1; i <= hi; ++i)
        if (c[i] > c[k])
            k = i;
    const double count = hi - lo + 1;
    double mean_i = 0.0, mean_c = 0.0;
    for (int i = lo; i <= hi; ++i) {
        mean_i += i;
        mean_c += c[i];
    }
    mean_i /= count;
    mean_c /= count;
    double sxx = 0.0, sxy = 0.0;
    for (int i = lo; i <= hi; ++i) {
        const double di = i - mean_i;
        sxx += di * di;
        sxy += di * (c[i] - mean_c);
    }
    const double slope = sxx > 1e-12 ? sxy / sxx : 0.0;
    return static_cast<float>(static_cast<double>(c[k]) - (slope * k + (mean_c - slope * mean_i)));
}

// The network in its plain form: one unit at a time.
float plain_network(const voicedness_features* features)
{
    float x[VOICEDNESS_FEATURES];
    for (int k = 0; k < VOICEDNESS_FEATURES; ++k)
        x[k] = (features->values[k] - VOICEDNESS_FEATURE_MEAN[k]) / VOICEDNESS_FEATURE_STD[k];
    float u[VOICEDNESS_HIDDEN_1];
    for (int j = 0; j < VOICEDNESS_HIDDEN_1; ++j) {
        float sum = VOICEDNESS_MLP_B_L1[j];
        for (int k = 0; k < VOICEDNESS_FEATURES; ++k)
            sum += VOICEDNESS_MLP_W_L1[k][j] * x[k];
        u[j] = sum > 0.0f ? sum : (std::isnan(sum) ? sum : 0.0f);
    }
    float v[VOICEDNESS_HIDDEN_2];
    for (int i = 0; i < VOICEDNESS_HIDDEN_2; ++i) {
        float sum = VOICEDNESS_MLP_B_L2[i];
        for (int j = 0; j < VOICEDNESS_HIDDEN_1; ++j)
            sum += VOICEDNESS_MLP_W_L2[j][i] * u[j];
        v[i] = sum > 0.0f ? sum : (std::isnan(sum) ? sum : 0.0f);
    }
    float z = VOICEDNESS_MLP_B_OUT;
    for (int i = 0; i < VOICEDNESS_HIDDEN_2; ++i)
        z += VOICEDNESS_MLP_W_OUT[i] * v[i];
    return 1.0f / (std::exp(-z) + 1.0f);
}

}  // namespace

// Every feature of every hop against numpy, which recomputes the cepstrum, band sums, flatness,
// centroid, subharmonic ratio, peak count and level history from the analyzer's long-frame
// magnitude, and that magnitude from the samples.
TEST(Voicedness, FeaturesMatchNumpyReference)
{
    const char* names[] = {"level", "centroid", "correlation", "template", "subharmonic", "ac_peaks",
                           "flatness", "low_share", "mid_share", "level_change", "cpp"};
    for (int rate : kRates) {
        SCOPED_TRACE(rate);
        for (const std::vector<float>& x : test_signals(rate)) {
            analysis_run::Engine e(rate);
            ASSERT_TRUE(e.ok());
            std::ostringstream in;
            in.precision(9);
            std::vector<std::vector<float>> ours;
            long hops = 0;
            std::ostringstream body;
            body.precision(9);
            e.run(x.data(), static_cast<long>(x.size()), [&](long, const analysis_frame* fr) {
                ++hops;
                ours.emplace_back(std::begin(e.an->features.values), std::end(e.an->features.values));
                const int lags = e.pd->settings->max_lag;
                body << fr->level_db << ' ' << detector_estimate(e.pd) << ' ' << lags;
                for (int i = 0; i < lags; ++i)
                    body << ' ' << e.pd->autocorrelation[i];
                for (int i = 0; i < e.s->span; ++i)
                    body << ' ' << fr->long_frame[i];
                for (int i = 0; i < e.s->fft_len / 2; ++i)
                    body << ' ' << e.an->long_magnitude[i];
                body << '\n';
            });
            in << "features " << rate << ' ' << e.s->fft_len << ' ' << e.s->span << ' ' << hops << '\n' << body.str();
            bool ran = false;
            const std::string out = lumora_test::run_python("tests/engine/voicedness_ref.py", "", in.str(), &ran);
            ASSERT_TRUE(ran);
            const auto ref = parse_rows(out, 'f');
            const auto spectrum = parse_rows(out, 's');
            ASSERT_EQ(ref.size(), ours.size());
            ASSERT_EQ(spectrum.size(), ours.size());
            for (size_t h = 0; h < spectrum.size(); ++h)
                EXPECT_LT(spectrum[h][0], 1e-5) << "long-frame magnitude at hop " << h + 1;
            for (size_t h = 0; h < ref.size(); ++h) {
                ASSERT_EQ(ref[h].size(), 13u);
                for (int k = 0; k < VF_CEPSTRAL_PEAK; ++k) {
                    if (std::isnan(ref[h][k]))
                        continue;  // taken as given (correlation, template score)
                    const double tol = 1e-5 * std::max(1.0, std::fabs(ref[h][k]));
                    EXPECT_NEAR(ours[h][k], ref[h][k], tol) << names[k] << " at hop " << h + 1;
                }
                // Digital silence ties the cepstral peaks; any of the tied ones may come first.
                const double tol = 1e-5 * std::max(1.0, std::fabs(ref[h][10]));
                EXPECT_GE(ours[h][VF_CEPSTRAL_PEAK], ref[h][11] - tol) << "cpp at hop " << h + 1;
                EXPECT_LE(ours[h][VF_CEPSTRAL_PEAK], ref[h][12] + tol) << "cpp at hop " << h + 1;
            }
        }
    }
}

// The network against numpy's forward pass in double precision, on random standardised inputs
// (including far outside the training range) and on the features of real hops.
TEST(Voicedness, ForwardPassMatchesNumpyReference)
{
    std::vector<voicedness_features> rows;
    std::mt19937 g(11);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (int r = 0; r < 300; ++r) {
        voicedness_features f{};
        const float spread = r < 200 ? 1.5f : 6.0f;
        for (int k = 0; k < VOICEDNESS_FEATURES; ++k)
            f.values[k] = VOICEDNESS_FEATURE_MEAN[k] + spread * nd(g) * VOICEDNESS_FEATURE_STD[k];
        rows.push_back(f);
    }
    for (const std::vector<float>& x : test_signals(44100)) {
        analysis_run::Engine e(44100);
        ASSERT_TRUE(e.ok());
        e.run(x.data(), static_cast<long>(x.size()), [&](long, const analysis_frame*) { rows.push_back(e.an->features); });
    }
    std::ostringstream in;
    in.precision(9);
    in << "network " << rows.size() << '\n';
    for (const voicedness_features& f : rows) {
        for (float v : f.values)
            in << v << ' ';
        in << '\n';
    }
    bool ran = false;
    const std::string out = lumora_test::run_python("tests/engine/voicedness_ref.py", "", in.str(), &ran);
    ASSERT_TRUE(ran);
    const auto ref = parse_rows(out, 'p');
    ASSERT_EQ(ref.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const float p = trained_score(&rows[i]);
        EXPECT_NEAR(p, ref[i][0], 1e-5) << "row " << i;
        if (ref[i][0] > 1e-6 && ref[i][0] < 1.0 - 1e-6) {
            EXPECT_GT(p, 0.0f);
            EXPECT_LT(p, 1.0f);
        }
    }
}

// The fixed numbers of the model stand in the generated table as given.
TEST(Voicedness, TableHoldsTheFixedValues)
{
    const float mean[] = {-63.046383f, 2646.235f, 0.6497127f, 5.944607f, 0.022120234f, 5.7996206f,
                          0.5541126f, 0.31922534f, 0.53352475f, 0.0029992042f, 2134.5315f};
    const float dev[] = {22.459074f, 1257.8722f, 0.24663027f, 6.144748f, 0.0904388f, 6.5388556f,
                         0.2203878f, 0.24616204f, 0.27145943f, 3.5972297f, 1063.2544f};
    for (int k = 0; k < VOICEDNESS_FEATURES; ++k) {
        EXPECT_FLOAT_EQ(VOICEDNESS_FEATURE_MEAN[k], mean[k]) << k;
        EXPECT_FLOAT_EQ(VOICEDNESS_FEATURE_STD[k], dev[k]) << k;
    }
    const float b1[] = {-0.3193f, -0.5768f, -0.5381f, -1.6071f, -1.4420f, -1.5143f};
    const float w1[] = {-0.4649f, 0.7198f, 0.7302f, -1.4299f, 0.6945f, 1.7961f};
    const float b2[] = {-0.5686f, -1.7388f, -2.6035f, 0.9318f, 0.3008f, 0.1129f};
    const float w2[] = {-0.2839f, 0.5923f, -0.5866f, -0.5727f, -0.6999f, -0.8162f};
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(VOICEDNESS_MLP_B_L1[i], b1[i]) << i;
        EXPECT_FLOAT_EQ(VOICEDNESS_MLP_W_L1[0][i], w1[i]) << i;
        EXPECT_FLOAT_EQ(VOICEDNESS_MLP_B_L2[i], b2[i]) << i;
        EXPECT_FLOAT_EQ(VOICEDNESS_MLP_W_L2[0][i], w2[i]) << i;
    }
    const float w[] = {0.9153047f, -0.934115f, -2.185468f, -0.2855857f, -1.9998866f, -0.3947132f, -0.5115883f,
                       0.5869523f, -0.3056752f, 0.9308133f, 0.0f, 0.5145233f, 0.4222064f, -1.2961317f,
                       0.0f, 0.4564208f, 0.7453303f, -0.3254576f, -0.9337175f, 1.8204722f, -0.6378271f,
                       -0.3175472f, 0.4688548f, -0.2585016f, -0.5420119f, 0.9876977f, 0.6010626f,
                       0.5455871f, 0.0f, -0.8294747f, 0.6637793f, 0.0f};
    for (int i = 0; i < VOICEDNESS_HIDDEN_2; ++i)
        EXPECT_FLOAT_EQ(VOICEDNESS_MLP_W_OUT[i], w[i]) << i;
    for (int dead : {10, 14, 28, 31})
        EXPECT_EQ(VOICEDNESS_MLP_W_OUT[dead], 0.0f);
    EXPECT_FLOAT_EQ(VOICEDNESS_MLP_B_OUT, -0.0987923f);
    // Every trained entry is a finite number.
    for (int k = 0; k < VOICEDNESS_FEATURES; ++k)
        for (int j = 0; j < VOICEDNESS_HIDDEN_1; ++j)
            EXPECT_TRUE(std::isfinite(VOICEDNESS_MLP_W_L1[k][j]));
    for (int j = 0; j < VOICEDNESS_HIDDEN_1; ++j)
        for (int i = 0; i < VOICEDNESS_HIDDEN_2; ++i)
            EXPECT_TRUE(std::isfinite(VOICEDNESS_MLP_W_L2[j][i]));
}

TEST(Voicedness, StateBandsModelAndHeuristic)
{
    struct Case {
        int rate, start, low_end, mid_end;
    };
    // ⌈80·n/rate⌉, ⌊1000·n/rate⌋, ⌊4000·n/rate⌋ with n = fft_len.
    for (const Case& c : {Case{48000, 4, 42, 170}, Case{44100, 4, 46, 185}, Case{22050, 4, 46, 185},
                          Case{24000, 4, 42, 170}, Case{32000, 6, 64, 256}}) {
        SCOPED_TRACE(c.rate);
        setup* s = pitch_feed::make_setup(c.rate);
        ASSERT_TRUE(s);
        voicedness_state* st = voicedness_init(s);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->low_band_start, c.start);
        EXPECT_EQ(st->mid_band_start, c.start);
        EXPECT_EQ(st->flatness_start, c.start);
        EXPECT_EQ(st->low_band_end, c.low_end);
        EXPECT_EQ(st->mid_band_end, c.mid_end);
        EXPECT_EQ(st->flatness_end, c.mid_end);
        EXPECT_EQ(st->half_size, s->fft_len / 2);
        EXPECT_EQ(voicedness_get_model_type(st), 3);
        EXPECT_STREQ(voicedness_get_model_version(st), "v3-mlp-ptdb-20260909");

        // The heuristic's closed form, with and without the bonus above a correlation of 0.92.
        voicedness_features f{};
        f.values[VF_LEVEL] = -20.0f;
        f.values[VF_SPECTRAL_CENTROID] = 1500.0f;
        f.values[VF_CORRELATION] = 0.95f;
        st->model_type = 0;
        EXPECT_NEAR(voicedness_score(st, &f), 0.8447 - 0.23 - 0.144 + 0.475 + 0.06, 1e-5);
        f.values[VF_CORRELATION] = 0.5f;
        EXPECT_NEAR(voicedness_score(st, &f), 0.8447 - 0.23 - 0.144 + 0.25, 1e-5);
        st->model_type = 3;
        EXPECT_FLOAT_EQ(voicedness_score(st, &f), trained_score(&f));
        // A NaN feature gives a NaN score with either model.
        f.values[VF_SUBHARMONIC_RATIO] = std::nanf("");
        EXPECT_TRUE(std::isnan(voicedness_score(st, &f)));
        f.values[VF_SUBHARMONIC_RATIO] = 0.0f;
        f.values[VF_LEVEL] = std::nanf("");
        st->model_type = 0;
        EXPECT_TRUE(std::isnan(voicedness_score(st, &f)));
        voicedness_destroy(st);
        std::free(s);
    }
    voicedness_destroy(nullptr);
    EXPECT_EQ(voicedness_init(nullptr), nullptr);
}

// Features and score of a hop allocate nothing.
TEST(Voicedness, FeaturesAndScoreDoNotAllocate)
{
    analysis_run::Engine e(48000);
    ASSERT_TRUE(e.ok());
    const std::vector<float> x = test_signals(48000)[0];
    e.run(x.data(), static_cast<long>(x.size()), [](long, const analysis_frame*) {});
    voicedness_features f{};
    EXPECT_NO_ALLOCATIONS(voicedness_extract_features(e.an->voicedness_model, e.an, e.pd, e.an->frame_out, &f, 220.0f));
    EXPECT_NO_ALLOCATIONS(voicedness_score(e.an->voicedness_model, &f));
}

// The cepstral peak prominence and the network against their plain forms, bit for bit, on every
// hop of the test signals (digital silence ties the cepstral peaks). The prominence reads only the
// lower half of the dB spectrum: what stands above it changes nothing.
TEST(Voicedness, CepstralPeakAndNetworkKeepThePlainFormsBits)
{
    for (int rate : kRates) {
        SCOPED_TRACE(rate);
        for (const std::vector<float>& x : test_signals(rate)) {
            analysis_run::Engine e(rate);
            ASSERT_TRUE(e.ok());
            const int n = e.s->fft_len;
            std::vector<float> lm(n);
            voicedness_features again{};
            long hop = 0;
            e.run(x.data(), static_cast<long>(x.size()), [&](long, const analysis_frame* fr) {
                ++hop;
                const voicedness_features& f = e.an->features;
                float* spectrum = e.an->long_log_magnitude;
                ASSERT_TRUE(same_bits(f.values[VF_CEPSTRAL_PEAK], plain_cepstral_peak(e.s, spectrum)))
                    << "hop " << hop << ": " << f.values[VF_CEPSTRAL_PEAK];
                ASSERT_TRUE(same_bits(trained_score(&f), plain_network(&f))) << "hop " << hop;
                std::copy(spectrum, spectrum + n, lm.begin());
                std::fill(spectrum + n / 2 + 1, spectrum + n, std::nanf(""));
                const voicedness_state kept = *e.an->voicedness_model;  // the level history moves
                voicedness_extract_features(e.an->voicedness_model, e.an, e.pd, fr, &again, fr->f0);
                *e.an->voicedness_model = kept;
                std::copy(lm.begin(), lm.end(), spectrum);
                ASSERT_TRUE(same_bits(again.values[VF_CEPSTRAL_PEAK], f.values[VF_CEPSTRAL_PEAK])) << "hop " << hop;
            });
        }
    }
}

// The cepstral peak prominence and its transform's mean on crafted dB spectra against the plain
// forms, bit for bit: spectra whose sums are provably exact and spectra whose sums round (a bin
// next to 0 dB, subnormal and huge values, a pure ripple whose cepstrum is one spike over rounding
// noise, signed zeros), at every rate; a spectrum with ±inf or NaN gives NaN both ways.
TEST(Voicedness, CepstralPeakOnCraftedSpectraKeepsThePlainFormsBits)
{
    struct Case {
        const char* name;
        float (*value)(int i, int n, std::mt19937& g);
    };
    const Case cases[] = {
        {"random dB", [](int, int, std::mt19937& g) { return -100.0f + 80.0f * std::uniform_real_distribution<float>(0, 1)(g); }},
        {"a bin next to 0 dB", [](int i, int, std::mt19937& g) {
             return i == 37 ? 1e-6f : -100.0f + 80.0f * std::uniform_real_distribution<float>(0, 1)(g);
         }},
        {"subnormal and huge", [](int i, int, std::mt19937&) { return i % 5 == 0 ? 1e-40f : (i % 7 == 0 ? 1e30f : -60.0f); }},
        {"pure ripple", [](int i, int n, std::mt19937&) {
             return static_cast<float>(-60.0 + 10.0 * std::cos(2.0 * M_PI * 200.0 * i / n));
         }},
        {"flat", [](int, int, std::mt19937&) { return -50.0f; }},
        {"signed zeros", [](int i, int, std::mt19937&) { return i % 2 ? 0.0f : -0.0f; }},
        {"ripple on 0 dB", [](int i, int n, std::mt19937&) {
             return static_cast<float>(1e-3 * std::sin(2.0 * M_PI * 150.0 * i / n));
         }},
        {"+inf bin", [](int i, int, std::mt19937&) { return i == 11 ? std::numeric_limits<float>::infinity() : -60.0f; }},
        {"NaN bin", [](int i, int, std::mt19937&) { return i == 11 ? std::nanf("") : -60.0f; }},
    };
    for (int rate : kRates) {
        SCOPED_TRACE(rate);
        analysis_run::Engine e(rate);
        ASSERT_TRUE(e.ok());
        const std::vector<float> x = test_signals(rate)[0];
        e.run(x.data(), static_cast<long>(x.size()), [](long, const analysis_frame*) {});
        const int n = e.s->fft_len;
        std::mt19937 g(static_cast<uint32_t>(rate));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            float* lm = e.an->long_log_magnitude;
            for (int i = 0; i < n; ++i)
                lm[i] = c.value(i, n, g);
            voicedness_features f{};
            voicedness_extract_features(e.an->voicedness_model, e.an, e.pd, e.an->frame_out, &f, 200.0f);
            // The transform's mean as the running sums give it: forward over bins 0 … n/2, plus
            // the mirrored half summed on its own.
            double forward = 0.0, backward = 0.0;
            for (int i = 0; i <= n / 2; ++i)
                forward += lm[i];
            for (int i = n / 2 - 1; i >= 1; --i)
                backward += lm[i];
            const long_cepstrum* shared = voicedness_long_cepstrum(e.an->voicedness_model);
            ASSERT_NE(shared, nullptr);
            const double mean = (forward + backward) / n;
            if (!std::isnan(mean)) {
                EXPECT_EQ(std::bit_cast<uint64_t>(mean), std::bit_cast<uint64_t>(shared->mean)) << shared->mean;
            }
            const float expect = plain_cepstral_peak(e.s, lm);
            const float got = f.values[VF_CEPSTRAL_PEAK];
            if (std::isnan(expect))
                EXPECT_TRUE(std::isnan(got)) << got;
            else
                EXPECT_TRUE(same_bits(got, expect)) << got << " vs " << expect;
        }
    }
}

namespace {

// Band shares and flatness in their plain form: each sum its own loop in bin order; the flatness
// band's logarithms as log2 times log10 2, −10 at or below 1e-10.
struct PlainBands {
    float low = 0.0f, mid = 0.0f, flatness = 0.0f;
};

PlainBands plain_bands(const voicedness_state* st, const float* m)
{
    PlainBands r;
    const int n = st->half_size;
    float total = 0.0f;
    for (int i = 1; i < n; ++i)
        total += m[i];
    if (n >= 2 && total >= 1e-10f) {
        float l = 0.0f, md = 0.0f;
        for (int i = st->low_band_start; i <= st->low_band_end; ++i)
            l += m[i];
        for (int i = st->mid_band_start; i <= st->mid_band_end; ++i)
            md += m[i];
        r.low = l / total;
        r.mid = md / total;
    }
    const int a = st->flatness_start, b = st->flatness_end;
    if (b >= a) {
        const int count = b - a + 1;
        std::vector<float> lg(static_cast<size_t>(count));
        kesh_util_log2_array(m + a, lg.data(), count);
        float sum = 0.0f, log_sum = 0.0f;
        for (int i = 0; i < count; ++i) {
            sum += m[a + i];
            log_sum += m[a + i] > 1e-10f ? lg[i] * 0.301029995663981f : -10.0f;
        }
        const float mean = sum / static_cast<float>(count);
        r.flatness = mean < 1e-10f ? 0.0f : std::pow(10.0f, log_sum / static_cast<float>(count)) / mean;
    }
    return r;
}

}  // namespace

// The band shares and the flatness against their plain forms, bit for bit: on every hop of the
// test signals at every rate, and with band layouts other than the default one (a band from bin 0,
// an empty band, bands that overlap differently or reach the last bin), whose sums start and stop
// at other bins than the ones run side by side by default.
TEST(Voicedness, BandSharesAndFlatnessKeepThePlainFormsBits)
{
    struct Layout {
        const char* name;
        int low_start, low_end, mid_start, mid_end, flat_start, flat_end;  // −1: the default
    };
    const Layout layouts[] = {
        {"default", -1, -1, -1, -1, -1, -1},
        {"low band from bin 0", 0, 30, -1, -1, -1, -1},
        {"empty low band", 20, 10, -1, -1, -1, -1},
        {"flatness above the mid band", -1, -1, 5, 60, 100, 400},
        {"mid band to the last bin", 3, 3, 40, 10000, 2, 10000},
        {"nothing but the total", 5, 4, 7, 6, 9, 8},
    };
    for (int rate : kRates) {
        SCOPED_TRACE(rate);
        for (const Layout& lay : layouts) {
            SCOPED_TRACE(lay.name);
            analysis_run::Engine e(rate);
            ASSERT_TRUE(e.ok());
            voicedness_state* st = e.an->voicedness_model;
            const int last = st->half_size - 1;
            const auto pick = [last](int v, int d) { return v < 0 ? d : (v > last ? last : v); };
            st->low_band_start = pick(lay.low_start, st->low_band_start);
            st->low_band_end = pick(lay.low_end, st->low_band_end);
            st->mid_band_start = pick(lay.mid_start, st->mid_band_start);
            st->mid_band_end = pick(lay.mid_end, st->mid_band_end);
            st->flatness_start = pick(lay.flat_start, st->flatness_start);
            st->flatness_end = pick(lay.flat_end, st->flatness_end);
            long hop = 0;
            for (const std::vector<float>& x : test_signals(rate)) {
                e.run(x.data(), static_cast<long>(x.size()), [&](long, const analysis_frame*) {
                    ++hop;
                    const voicedness_features& f = e.an->features;
                    const PlainBands want = plain_bands(st, e.an->long_magnitude);
                    ASSERT_TRUE(same_bits(f.values[VF_LOW_BAND_SHARE], want.low))
                        << "hop " << hop << ": " << f.values[VF_LOW_BAND_SHARE] << " vs " << want.low;
                    ASSERT_TRUE(same_bits(f.values[VF_MID_BAND_SHARE], want.mid)) << "hop " << hop;
                    ASSERT_TRUE(same_bits(f.values[VF_SPECTRAL_FLATNESS], want.flatness)) << "hop " << hop;
                });
            }
            EXPECT_GT(hop, 20);
        }
    }
}
