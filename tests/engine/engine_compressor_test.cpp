#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "support/python.h"
#include "vocoder/compressor.h"

namespace {

struct CompressorDeleter {
    void operator()(compressor_state* c) const { compressor_destroy(c); }
};
using CompressorPtr = std::unique_ptr<compressor_state, CompressorDeleter>;

std::string join(const std::vector<float>& v)
{
    std::ostringstream s;
    s.precision(9);
    for (float x : v)
        s << x << ' ';
    return s.str();
}

std::vector<double> numbers(const std::string& text)
{
    std::istringstream in(text);
    std::vector<double> v;
    double x;
    while (in >> x)
        v.push_back(x);
    return v;
}

double db(float x) { return 20.0 * std::log10(std::fabs(static_cast<double>(x))); }

}  // namespace

// The defaults, and what each setter derives.
TEST(EngineCompressor, DefaultsAndDerivedValues)
{
    CompressorPtr c(compressor_init());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->makeup_gain_db, 0.0f);
    EXPECT_EQ(c->threshold_db, -14.0f);
    EXPECT_EQ(c->ratio, 3.0f);
    EXPECT_FLOAT_EQ(c->inverse_ratio, 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(c->smoothing, 0.99f);
    EXPECT_NEAR(c->one_minus_smoothing, 0.01f, 1e-7);
    EXPECT_EQ(c->level_db, 0.0f);
    EXPECT_NEAR(c->post_gain, 1.5848932, 1e-6);
    const float knee[] = {c->knee_width_db, c->twice_knee, c->half_knee, c->knee_factor, c->minus_half_knee};
    const float want_knee[] = {4.0f, 8.0f, 2.0f, 0.125f, -2.0f};
    for (int i = 0; i < 5; ++i)
        EXPECT_FLOAT_EQ(knee[i], want_knee[i]) << "knee value " << i;

    compressor_setKneeWidth(c.get(), 6.0f);
    EXPECT_FLOAT_EQ(c->half_knee, 3.0f);
    EXPECT_FLOAT_EQ(c->knee_factor, 1.0f / 12.0f);
    EXPECT_FLOAT_EQ(c->minus_half_knee, -3.0f);
    EXPECT_FLOAT_EQ(c->twice_knee, 12.0f);
    compressor_setRatio(c.get(), 4.0f);
    EXPECT_FLOAT_EQ(c->inverse_ratio, 0.25f);
    compressor_setIIRCoefficient(c.get(), 0.9f);
    EXPECT_NEAR(c->one_minus_smoothing, 0.1f, 1e-7);
    EXPECT_NEAR(compressor_set_postgain(c.get(), -6.0f), 0.5011872, 1e-6);
    EXPECT_NEAR(c->post_gain, 0.5011872, 1e-6);
    EXPECT_FLOAT_EQ(levelDetector(0.75f, 0.25f, 4.0f, 2.0f), std::sqrt(0.75f * 4.0f + 0.25f * 16.0f));
}

// The static curve below, inside and above the knee against numpy, for the default knee and a
// 6 dB knee with ratio 4; 1 dB over the default threshold lies inside the knee at e − 0.75.
TEST(EngineCompressor, StaticCurveMatchesNumpy)
{
    struct Case {
        float threshold, knee, ratio;
    };
    const Case cases[] = {{-14.0f, 4.0f, 3.0f}, {-20.0f, 6.0f, 4.0f}};
    std::vector<float> levels;
    for (float e = -40.0f; e <= 10.0f; e += 0.25f)
        levels.push_back(e);
    for (const Case& k : cases) {
        CompressorPtr c(compressor_init());
        compressor_setThreshold(c.get(), k.threshold);
        compressor_setKneeWidth(c.get(), k.knee);
        compressor_setRatio(c.get(), k.ratio);
        std::ostringstream args;
        args << "curve " << k.threshold << ' ' << k.knee << ' ' << k.ratio;
        bool ok = false;
        const std::vector<double> want = numbers(
            lumora_test::run_python("tests/engine/engine_compressor_ref.py", args.str(), join(levels), &ok));
        ASSERT_TRUE(ok);
        ASSERT_EQ(want.size(), levels.size());
        for (size_t i = 0; i < levels.size(); ++i)
            EXPECT_NEAR(gainComputer(c.get(), levels[i]), want[i], 1e-4) << "threshold " << k.threshold
                                                                        << ", level " << levels[i];
    }
    CompressorPtr c(compressor_init());
    EXPECT_FLOAT_EQ(gainComputer(c.get(), -13.0f), -13.75f);  // 1 dB over: inside the knee
    EXPECT_FLOAT_EQ(gainComputer(c.get(), -17.0f), -17.0f);   // 3 dB under: below it
}

// A steady input 10 dB over the threshold settles at a gain reduction of 10 − 10/3 dB: −4 dB in,
// −4 − 6.67 + 4 dB out.
TEST(EngineCompressor, SteadyLevelSettles)
{
    CompressorPtr c(compressor_init());
    const float a = std::pow(10.0f, -4.0f / 20.0f);
    std::vector<float> x(4000);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = i % 2 ? a : -a;
    compressor_compress(c.get(), x.data(), static_cast<int>(x.size()));
    EXPECT_NEAR(c->level_db, 20.0 / 3.0, 0.01);
    EXPECT_NEAR(db(x.back()), -20.0 / 3.0, 0.01);
    EXPECT_NEAR(db(x[x.size() - 2]), -20.0 / 3.0, 0.01);

    // A sample that is not finite leaves the detector where it was instead of stuck at NaN.
    float bad[3] = {std::nanf(""), std::numeric_limits<float>::infinity(), a};
    const float settled = c->level_db;
    compressor_compress(c.get(), bad, 3);
    EXPECT_NEAR(c->level_db, settled, 1e-4);
    EXPECT_NEAR(db(bad[2]), -20.0 / 3.0, 0.01);
}

// A decaying sine in blocks of uneven length (the level carries over between calls) against the
// numpy recursion; zeros count as −120 dB and pass as zeros; a count below 1 changes nothing;
// no call allocates.
TEST(EngineCompressor, SineMatchesNumpyRecursion)
{
    std::vector<float> x(3000);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(0.9 * std::exp(-static_cast<double>(i) / 1500.0) *
                                  std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
    for (size_t i = 1000; i < 1010; ++i)
        x[i] = 0.0f;
    bool ok = false;
    const std::vector<double> want =
        numbers(lumora_test::run_python("tests/engine/engine_compressor_ref.py", "run", join(x), &ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(want.size(), x.size());

    CompressorPtr c(compressor_init());
    std::vector<float> y(x);
    const int blocks[] = {1, 7, 512, 0, -3, 1000};
    size_t pos = 0;
    for (int i = 0; pos < y.size(); ++i) {
        const int n = blocks[i % 6];
        const int count = n > 0 ? static_cast<int>(std::min<size_t>(static_cast<size_t>(n), y.size() - pos)) : n;
        const float before = c->level_db;
        EXPECT_NO_ALLOCATIONS(compressor_compress(c.get(), y.data() + pos, count));
        if (count < 1)
            EXPECT_EQ(before, c->level_db);
        else
            pos += static_cast<size_t>(count);
    }
    double worst = 0.0;
    for (size_t i = 0; i < y.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(y[i]) - want[i]));
    EXPECT_LT(worst, 1e-6);
    for (size_t i = 1000; i < 1010; ++i)
        EXPECT_EQ(y[i], 0.0f);
}
