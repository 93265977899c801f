#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "fx/Compressor2.h"
#include "fx_test_util.h"

using namespace fx_test;

namespace {

// Gain per frame of a constant-magnitude signal (|x| = level on both channels).
std::vector<float> gains(Compressor2& c, float level, unsigned frames)
{
    std::vector<float> in(2 * size_t(frames), level), out(2 * size_t(frames));
    c.process(in.data(), out.data(), frames);
    std::vector<float> g(frames);
    for (unsigned i = 0; i < frames; ++i)
        g[i] = out[2 * i] / level;
    return g;
}

}  // namespace

// attackSec is the time for 90 % of a downward gain step, releaseSec likewise upwards, once the
// hold that follows the last downward step has run out.
TEST(Compressor2, AttackHoldAndReleaseTimes)
{
    const unsigned rate = 48000;
    Compressor2 c(rate);
    c.attackSec = 0.003f;
    c.holdSec = 0.002f;
    c.releaseSec = 0.01f;
    c.thresholdDb = -20.0f;
    c.ratio = 4.0f;
    c.kneeDb = 0.0f;
    c.autoMakeup = false;
    c.enabled = true;

    // Quiet (below the knee) to settle, then loud: a downward step.
    const float quiet = 0.01f, loud = 1.0f;
    const float high = gains(c, quiet, 4800).back();
    const std::vector<float> down = gains(c, loud, 9600);
    const float low = down.back();
    ASSERT_LT(low, 0.5f * high);
    // After n frames of attack the rest of the step is (1 − a)^n, with a reaching 90 % at
    // attackSec: frame 143 is the 144th update.
    EXPECT_NEAR(0.1, (down[143] - low) / (high - low), 1e-3);
    EXPECT_NEAR(high, gains(c, quiet, 9600).back(), 1e-5);

    // A short loud burst leaves the gain still falling at its last frame; the hold of 96 frames
    // counts from that frame, then the gain rises, 90 % of the way in 480 frames.
    const float last = gains(c, loud, 300).back();
    const std::vector<float> up = gains(c, quiet, 9600);
    for (unsigned i = 0; i < 95; ++i)
        ASSERT_EQ(last, up[i]) << "frame " << i;
    EXPECT_NE(last, up[95]);
    EXPECT_NEAR(0.1, (high - up[95 + 479]) / (high - last), 1e-3);
    EXPECT_NEAR(high, up.back(), 1e-5);
}

// With automatic make-up a steady full-scale peak comes out close to full scale.
TEST(Compressor2, AutoMakeupRestoresFullScale)
{
    Compressor2 c(48000);
    c.ratio = 4.0f;
    c.thresholdDb = -20.0f;
    c.kneeDb = 6.0f;
    c.autoMakeup = true;
    c.enabled = true;
    EXPECT_NEAR(0.0, db(gains(c, 1.0f, 48000).back()), 0.3);
}

// Above the knee the output rises by 1/ratio of the input. (Levels a power of two apart keep the
// bit-pattern power exact for ratios 2 and 4: 24.08 dB more input gives 6.02 dB more output at
// ratio 4.)
TEST(Compressor2, RatioAboveTheKnee)
{
    for (float ratio : {2.0f, 4.0f}) {
        SCOPED_TRACE(ratio);
        auto level = [&](float in) {
            Compressor2 c(48000);
            c.ratio = ratio;
            c.thresholdDb = -40.0f;
            c.enabled = true;
            return gains(c, in, 48000).back() * in;
        };
        EXPECT_NEAR(std::pow(16.0, 1.0 / ratio), level(1.0f) / level(1.0f / 16.0f), 1e-3);
    }
}

// The side chain sets the gain, the input receives it.
TEST(Compressor2, SidechainDrivesTheGain)
{
    const unsigned n = 4800;
    Compressor2 c(48000);
    c.thresholdDb = -30.0f;
    c.autoMakeup = false;
    c.enabled = true;
    std::vector<float> in(2 * n, 0.01f), side(2 * n, 1.0f), out(2 * n);
    ASSERT_TRUE(c.processWithSidechain(in.data(), side.data(), out.data(), n));
    EXPECT_LT(out[2 * n - 2], 0.01f * 0.2f);

    Compressor2 plain(48000);
    plain.thresholdDb = -30.0f;
    plain.autoMakeup = false;
    plain.enabled = true;
    std::vector<float> out2(2 * n);
    ASSERT_TRUE(plain.process(in.data(), out2.data(), n));
    EXPECT_GT(out2[2 * n - 2], 0.01f * 0.9f);
}

// Disabled, it ramps from its gain back to unity over one block, then stops writing.
TEST(Compressor2, DisabledRampsBackToUnityThenStops)
{
    const unsigned n = 500;
    Compressor2 c(48000);
    c.thresholdDb = -30.0f;
    c.autoMakeup = false;
    c.enabled = true;
    std::vector<float> in(2 * n, 1.0f), out(2 * n);
    ASSERT_TRUE(c.process(in.data(), out.data(), n));
    const float g = out[2 * n - 2];
    ASSERT_LT(g, 0.9f);

    c.enabled = false;
    ASSERT_TRUE(c.process(in.data(), out.data(), n));
    for (unsigned i = 0; i < n; ++i)
        ASSERT_NEAR(g + (1.0f - g) * float(i) / float(n), out[2 * i], 1e-5f) << "frame " << i;

    std::vector<float> untouched(2 * n, -7.0f);
    EXPECT_FALSE(c.process(in.data(), untouched.data(), n));
    for (float v : untouched)
        ASSERT_EQ(-7.0f, v);
}

TEST(Compressor2, ParametersAreHeldToTheirRanges)
{
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float Compressor2::*member;
        float given, expected;
    } cases[] = {
        {&Compressor2::attackSec, 0.0f, 0.00001f}, {&Compressor2::attackSec, 20.0f, 10.0f},
        {&Compressor2::holdSec, -1.0f, 0.0f},      {&Compressor2::holdSec, 2.0f, 1.0f},
        {&Compressor2::releaseSec, kNaN, 0.05f},   {&Compressor2::ratio, 0.5f, 1.0f},
        {&Compressor2::ratio, 5000.0f, 1000.0f},   {&Compressor2::thresholdDb, -80.0f, -60.0f},
        {&Compressor2::thresholdDb, kNaN, -6.0f},  {&Compressor2::kneeDb, 20.0f, 12.0f},
        {&Compressor2::makeupDb, 30.0f, 24.0f},    {&Compressor2::makeupDb, -30.0f, -24.0f},
    };
    std::vector<float> block = stereo_noise(128, 0.9);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.given << " -> " << c.expected);
        Compressor2 comp(48000);
        comp.enabled = true;
        comp.*c.member = c.given;
        EXPECT_TRUE(comp.process(block.data(), block.data(), 128));
        EXPECT_EQ(c.expected, comp.*c.member);
        EXPECT_TRUE(all_finite(block));
    }
}

// A hard knee at 0 dB makes the knee a step right at full scale; the gain stays finite there.
TEST(Compressor2, HardKneeAtFullScaleStaysFinite)
{
    Compressor2 c(48000);
    c.kneeDb = 0.0f;
    c.thresholdDb = 0.0f;
    c.ratio = 1000.0f;
    c.enabled = true;
    std::vector<float> in(2 * 512);
    for (unsigned i = 0; i < 512; ++i)
        in[2 * i] = in[2 * i + 1] = (i & 1) ? 1.0f : -1.0f;
    std::vector<float> out(in.size());
    ASSERT_TRUE(c.process(in.data(), out.data(), 512));
    EXPECT_TRUE(all_finite(out));
}

// Settings changed between blocks (the de-esser moves the threshold on every block; knee and
// make-up change once) are taken up: a steady level in the knee settles the gain on the documented
// curve of the final settings, target = fastpow((k²·β1 + β0)·p, e − e·k²) · M.
TEST(Compressor2, SettingsChangedBetweenBlocksFollowTheCurve)
{
    auto fastpow = [](float x, float y) {
        int32_t b;
        std::memcpy(&b, &x, sizeof b);
        const float t = std::fmin(std::fmax(float(int64_t(b) - 1064866808) * y + 1064866816.0f, 0.0f), 2139095039.0f);
        const uint32_t r = uint32_t(t);
        float out;
        std::memcpy(&out, &r, sizeof out);
        return out;
    };
    const struct {
        float knee, makeup, threshold;
        bool auto_makeup;
    } finals[] = {
        {9.0f, 0.0f, -20.0f, false},
        {3.0f, 6.0f, -12.0f, false},
        {10.0f, -4.0f, -30.0f, true},
        {12.0f, 2.5f, -6.0f, true},
    };
    for (const auto& f : finals) {
        SCOPED_TRACE(testing::Message() << "knee " << f.knee << ", make-up " << f.makeup);
        // A level a quarter of the knee above the threshold.
        const float p = std::pow(10.0f, (f.threshold + f.knee / 4.0f) / 20.0f);
        Compressor2 c(48000);
        c.enabled = true;
        c.autoMakeup = f.auto_makeup;
        const std::vector<float> level(2 * 48000, p);
        unsigned block = 0;
        const std::vector<float> out = run_blocks(
            [&](float* i, float* o, unsigned n) {
                c.thresholdDb = block < 60 ? -40.0f + float(block % 7) * 5.0f : f.threshold;
                if (block == 30) {
                    c.kneeDb = f.knee;
                    c.makeupDb = f.makeup;
                }
                ++block;
                c.process(i, o, n);
            },
            level, 256);

        const float v = std::pow(10.0f, f.threshold / 20.0f), u = std::pow(10.0f, f.knee / 40.0f);
        const float s0 = 1.0f / (u * v - v / u), b0 = 1.0f / v, b1 = u / v - 1.0f / v, e = 1.0f / c.ratio - 1.0f;
        float M = std::pow(10.0f, f.makeup / 20.0f);
        if (f.auto_makeup) {
            const float D = std::clamp((u * v - 1.0f) * s0, 0.0f, 1.0f);
            M *= std::pow(b1 * D * D + b0, D * D * e - e);
        }
        const float k = std::clamp((u * v - p) * s0, 0.0f, 1.0f);
        ASSERT_GT(k, 0.0f);
        ASSERT_LT(k, 1.0f);
        const float target = fastpow((k * k * b1 + b0) * p, e - e * k * k) * M;
        EXPECT_NEAR(target * p, out.back(), 1e-4f * target * p);
    }
}

