#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "vocoder/arc_tan_distortion.h"

namespace {

float shape_one(int fn, float a, float b, float x)
{
    distortion_apply_function(&x, 1, fn, a, b);
    return x;
}

TEST(Distortion, EveryFunctionMatchesNumpy)
{
    const std::string out = engine_test::run_python("arc_tan_distortion_ref.py");
    ASSERT_FALSE(out.empty()) << "reference script failed";
    std::istringstream lines(out);
    int fn;
    double a, b, x, expected;
    int checked = 0;
    while (lines >> fn >> a >> b >> x >> expected) {
        const double got = shape_one(fn, float(a), float(b), float(x));
        // Single precision; function 3 cancels near 0 (2/(1 + e^-u) − 1), hence the term in b.
        const double tol = 2e-5 * std::fabs(expected) + 1e-6 * b;
        EXPECT_NEAR(got, expected, tol) << "function " << fn << " a " << a << " b " << b << " x " << x;
        ++checked;
    }
    EXPECT_EQ(checked, 11 * 7 * 3 * 10);
}

TEST(Distortion, NamedPointsAndLimits)
{
    for (int fn : {0, 9, -1, 1000})
        EXPECT_EQ(shape_one(fn, 37.0f, 5.0f, -0.625f), -0.625f) << fn;
    EXPECT_FLOAT_EQ(shape_one(4, 1.0f, 1.0f, 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(shape_one(5, 2.5f, 3.0f, 1.0f), 3.0f);  // normalised: an input of 1 gives b
    EXPECT_LT(shape_one(6, 1.0f, 1.0f, -0.5f), 0.0f);
    EXPECT_FLOAT_EQ(shape_one(6, 1.0f, 1.0f, 1.0f), 1.0f);  // e − 1 over its rounded value

    // A drive of 0 is valid in a preset: 4 and 5 give their limit x·b, not 0/0.
    for (int fn : {4, 5})
        for (float x : {-1.5f, -0.25f, 0.0f, 0.75f}) {
            const float y = shape_one(fn, 0.0f, 2.0f, x);
            EXPECT_FLOAT_EQ(y, 2.0f * x) << fn << " " << x;
        }
    // A drive below the smallest normal float (read as 0 under denormals-are-zero) likewise.
    EXPECT_FLOAT_EQ(shape_one(4, 1e-39f, 1.0f, 0.5f), 0.5f);
    EXPECT_FLOAT_EQ(shape_one(5, 1e-39f, 1.0f, 0.5f), 0.5f);
    // Small drives keep the shape of the limit instead of rounding 1 − e^(−a·x) to 0.
    EXPECT_NEAR(shape_one(5, 1e-6f, 1.0f, 0.5f), 0.5f, 1e-6f);

    // Function 6 at the largest valid drive and gain stays finite and odd.
    const float top = shape_one(6, 1000.0f, 100.0f, 100.0f);
    EXPECT_TRUE(std::isfinite(top));
    EXPECT_FLOAT_EQ(top, (std::exp(DISTORTION_EXP_LIMIT) - 1.0f) / 1.7182818f * 100.0f);
    EXPECT_EQ(shape_one(6, 1000.0f, 100.0f, -100.0f), -top);
}

// Overs reach the shaper (a clipped voice's rebuilt tops, a resonance of the voices): the cubic
// folded over past |u| = 1 and the exponential and powers grew without bound, so a clipped voice
// came out at +45 dB. Every curve rises with its input, and those with no ceiling of their own give
// their full-scale value beyond full scale.
TEST(Distortion, NoCurveFoldsOverOrRunsAway)
{
    for (int fn = 1; fn <= 8; ++fn) {
        for (float a : {0.5f, 1.0f, 1.2f, 2.5f, 3.0f, 10.0f}) {
            SCOPED_TRACE(testing::Message() << "function " << fn << ", drive " << a);
            float last = shape_one(fn, a, 1.0f, -8.0f);
            for (float x = -8.0f; x <= 8.0f; x += 1.0f / 64.0f) {
                const float y = shape_one(fn, a, 1.0f, x);
                ASSERT_GE(y, last) << "at " << x;
                last = y;
            }
            if (fn == 2 || fn >= 6) {
                // The cubic ends at its turning point a·x = 1, the others at full scale.
                const float edge = fn == 2 ? std::max(1.0f, 1.0f / a) : 1.0f;
                const float top = shape_one(fn, a, 1.0f, edge);
                for (float x : {1.5f * edge, 4.0f * edge, 185.0f}) {
                    EXPECT_EQ(shape_one(fn, a, 1.0f, x), top) << x;
                    EXPECT_EQ(shape_one(fn, a, 1.0f, -x), -top) << x;
                }
            }
        }
    }
}

TEST(Distortion, ProcessFollowsTheGroupRecord)
{
    arc_tan_distortion_state* d = arc_tan_distortion_init();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->gain, 1.0f);
    resynth_group g{};
    g.distortionFunction = 1;
    g.distortionMultiplier = 4.0f;
    g.distortionPostGain = 0.5f;
    std::vector<float> l = {-1.0f, -0.1f, 0.0f, 0.2f, 0.9f};
    std::vector<float> r = {0.5f, 0.4f, -0.3f, 0.2f, -0.1f};
    const std::vector<float> l0 = l, r0 = r;

    arc_tan_distortion_process(d, &g, l.data(), r.data(), 5);  // off
    EXPECT_EQ(l, l0);
    EXPECT_EQ(r, r0);

    g.distortionOn = 1;
    arc_tan_distortion_process(d, &g, l.data(), r.data(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(l[i], std::atan(4.0f * l0[i]) * 0.5f);
        EXPECT_FLOAT_EQ(r[i], std::atan(4.0f * r0[i]) * 0.5f);
    }
    arc_tan_distortion_destroy(d);
    arc_tan_distortion_destroy(nullptr);  // ignored
}

TEST(Distortion, NoAllocationsPerChunk)
{
    arc_tan_distortion_state* d = arc_tan_distortion_init();
    resynth_group g{};
    g.distortionOn = 1;
    g.distortionMultiplier = 3.0f;
    g.distortionPostGain = 1.0f;
    std::vector<float> l(256, 0.3f), r(256, -0.2f);
    for (int fn = 0; fn <= 8; ++fn) {
        g.distortionFunction = fn;
        EXPECT_NO_ALLOCATIONS(arc_tan_distortion_process(d, &g, l.data(), r.data(), 256));
    }
    arc_tan_distortion_destroy(d);
}

}  // namespace
