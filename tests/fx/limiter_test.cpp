#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fx/Limiter.h"
#include "fx_test_util.h"

using namespace fx_test;

namespace {
const double kCeiling = std::pow(10.0, -0.5 / 20.0);  // −0.5 dBFS
}

// Once the envelope has settled, a signal whose peaks stay below −0.5 dBFS comes out unchanged
// but 32 frames late. (In single precision the envelope comes to rest a few ulps above the
// threshold level, the more so the slower the release per frame: 5e-4 relative, 0.004 dB.)
TEST(Limiter, QuietSignalIsOnlyDelayed)
{
    for (unsigned rate : {22050u, 48000u, 96000u}) {
        SCOPED_TRACE(rate);
        Limiter lim(rate);
        lim.enabled = true;
        const unsigned frames = rate * 2;
        const std::vector<float> in = stereo_noise(frames, 0.9);
        const std::vector<float> out =
            run_blocks([&](float* i, float* o, unsigned n) { lim.process(i, o, n); }, in, 333);
        for (unsigned t = frames / 2; t < frames; ++t)
            for (unsigned c = 0; c < 2; ++c)
                ASSERT_NEAR(in[2 * (t - 32) + c], out[2 * t + c], 5e-4 * std::fabs(in[2 * (t - 32) + c]) + 1e-7)
                    << "frame " << t;
    }
}

// Louder peaks are pulled down to the ceiling: a steady sine 12 dB over full scale comes out
// with its peaks at −0.5 dBFS, within the envelope's ripple.
TEST(Limiter, LoudPeaksArePulledToTheCeiling)
{
    for (double freq : {200.0, 1000.0, 5000.0}) {
        for (double amp : {1.0, 4.0}) {
            SCOPED_TRACE(::testing::Message() << freq << " Hz, amplitude " << amp);
            Limiter lim(48000);
            lim.enabled = true;
            const std::vector<float> in = stereo_sine(96000, freq, 48000.0, amp);
            const std::vector<float> out =
                run_blocks([&](float* i, float* o, unsigned n) { lim.process(i, o, n); }, in, 512);
            const double p = peak(out.data() + out.size() / 2, out.size() / 2);
            EXPECT_NEAR(db(kCeiling), db(p), 0.1);
        }
    }
}

// A true ceiling: peaks that the envelope's attack cannot catch within the look-ahead (noise,
// a low sine) still never pass −0.5 dBFS.
TEST(Limiter, NeverExceedsTheCeiling)
{
    Limiter lim(48000);
    lim.enabled = true;
    std::vector<float> in = stereo_noise(96000, 2.0);
    const std::vector<float> sine = stereo_sine(96000, 50.0, 48000.0, 2.0);
    in.insert(in.end(), sine.begin(), sine.end());
    const std::vector<float> out =
        run_blocks([&](float* i, float* o, unsigned n) { lim.process(i, o, n); }, in, 256);
    // From the second block on the limiter is fully on.
    EXPECT_LE(peak(out.data() + 512, out.size() - 512), kCeiling * (1.0 + 1e-6));
}

// The ceiling sets the level of the limited peaks; the threshold raises a quiet signal by
// ceiling − threshold.
TEST(Limiter, CeilingAndThreshold)
{
    Limiter lim(48000);
    lim.ceilingDb = -6.0f;
    lim.thresholdDb = -20.0f;
    lim.enabled = true;
    const std::vector<float> quiet = stereo_sine(96000, 1000.0, 48000.0, 0.01);
    const std::vector<float> out =
        run_blocks([&](float* i, float* o, unsigned n) { lim.process(i, o, n); }, quiet, 512);
    const double gain = peak(out.data() + out.size() / 2, out.size() / 2) / 0.01;
    EXPECT_NEAR(14.0, db(gain), 0.05);
}

TEST(Limiter, ParametersAreHeldToTheirRanges)
{
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float Limiter::*member;
        float given, expected;
    } cases[] = {
        {&Limiter::ceilingDb, -50.0f, -40.0f},  {&Limiter::ceilingDb, 3.0f, 0.0f},
        {&Limiter::ceilingDb, kNaN, -20.0f},    {&Limiter::thresholdDb, -41.0f, -40.0f},
        {&Limiter::thresholdDb, kNaN, -20.0f},  {&Limiter::releaseSec, 0.0f, 0.001f},
        {&Limiter::releaseSec, 5.0f, 1.0f},     {&Limiter::releaseSec, kNaN, 0.5005f},
    };
    std::vector<float> block = stereo_noise(100, 0.9);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.given << " -> " << c.expected);
        Limiter lim(44100);
        lim.enabled = true;
        lim.process(block.data(), block.data(), 100);
        lim.*c.member = c.given;
        EXPECT_TRUE(lim.process(block.data(), block.data(), 100));
        EXPECT_EQ(c.expected, lim.*c.member);
        EXPECT_TRUE(all_finite(block));
    }
}

// Switching on crossfades from the undelayed input to the limited, delayed signal over one block.
TEST(Limiter, SwitchingOnCrossfadesFromDryToLimited)
{
    const unsigned n = 256;
    Limiter lim(48000);
    lim.enabled = true;
    std::vector<float> in(2 * n, 0.5f), out(2 * n);
    ASSERT_TRUE(lim.process(in.data(), out.data(), n));
    // The ring starts silent: during the first 32 frames only the fading dry part sounds.
    for (unsigned i = 0; i < 32; ++i)
        ASSERT_NEAR(0.5 * (1.0 - double(i) / n), out[2 * i], 1e-6) << "frame " << i;
}
