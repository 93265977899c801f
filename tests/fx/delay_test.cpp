#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fx/Delay.h"
#include "fx/FX.h"
#include "fx_test_util.h"

using namespace fx_test;

namespace {

// Feeds a whole signal through the line in blocks, with `delayMs` set before block `at`.
std::vector<float> run(Delay& d, const std::vector<float>& in, unsigned block, unsigned at, float ms)
{
    std::vector<float> src = in, out(in.size());
    const unsigned frames = unsigned(in.size() / 2);
    for (unsigned b = 0, t = 0; t < frames; ++b, t += block) {
        if (b == at)
            d.delayMs = ms;
        const float* y = d.process(src.data() + 2 * t, int(block));
        EXPECT_NE(nullptr, y);
        if (!y)
            break;
        std::copy(y, y + 2 * block, out.begin() + 2 * t);
    }
    return out;
}

class Doubler : public FX {
public:
    Doubler() : FX(48000) {}
    bool process(float* in, float* out, unsigned n) override
    {
        if (!enabled)
            return false;
        for (unsigned i = 0; i < 2 * n; ++i)
            out[i] = 2.0f * in[i];
        return true;
    }
};

}  // namespace

// 0 → 100 ms at 48 kHz moves the read point by 4,800 frames, crossfading over one block: no
// click, then the exact delayed signal (across several wraps of the line).
TEST(Delay, TimeChangeCrossfadesToTheNewDelay)
{
    const unsigned block = 480, at = 20, frames = 400 * block;
    Delay d(500, 96000, 4096, 48000);
    ASSERT_EQ(76800u, d.lineFrames());
    // 123 Hz: 4,800 frames are 12.3 periods, so a hard switch would jump.
    const std::vector<float> in = stereo_sine(frames, 123.0, 48000.0, 1.0);
    const std::vector<float> out = run(d, in, block, at, 100.0f);

    const unsigned change = at * block;
    // The first block crossfades between two reads of the same undelayed frames.
    for (unsigned t = 0; t < change; ++t)
        ASSERT_NEAR(in[2 * t], out[2 * t], t < block ? 1e-6 : 0.0) << "frame " << t;
    for (unsigned i = 0; i < block; ++i) {
        const unsigned t = change + i;
        const double w = double(i) / block;
        ASSERT_NEAR(in[2 * t] * (1.0 - w) + in[2 * (t - 4800)] * w, out[2 * t], 1e-5) << "frame " << t;
    }
    for (unsigned t = change + block; t < frames; ++t)
        for (unsigned c = 0; c < 2; ++c)
            ASSERT_EQ(in[2 * (t - 4800) + c], out[2 * t + c]) << "frame " << t;

    // No click: the largest step between frames stays that of the sine plus the fade's slope.
    double step = 0.0;
    for (unsigned t = 1; t < frames; ++t)
        step = std::fmax(step, std::fabs(out[2 * t] - out[2 * t - 2]));
    EXPECT_LT(step, 2.0 * kPi * 123.0 / 48000.0 + 2.0 / block + 1e-3);
}

// After a reset the line reads silence where nothing was written since, whatever it held before.
TEST(Delay, FramesNeverWrittenReadAsZero)
{
    const unsigned block = 256;
    Delay d(500, 48000, 4096, 48000);
    d.delayMs = 50.0f;  // 2,400 frames
    const std::vector<float> ones(2 * 20 * block, 1.0f);
    run(d, ones, block, 0, 50.0f);

    EXPECT_EQ(nullptr, d.process(nullptr, 0));
    const std::vector<float> out = run(d, ones, block, 0, 50.0f);
    // The first block crossfades away from the undelayed input; after it nothing was written
    // 2,400 frames ago until frame 2,400.
    for (unsigned t = block; t < 2400; ++t)
        ASSERT_EQ(0.0f, out[2 * t]) << "frame " << t;
    for (unsigned t = 2400; t < 20 * block; ++t)
        ASSERT_EQ(1.0f, out[2 * t]) << "frame " << t;
}

// At a rate above the maximum one the line cannot hold the longest delay; it stops where the line
// runs out instead of reading outside it.
TEST(Delay, RateAboveTheMaximumKeepsTheDelayInsideTheLine)
{
    const unsigned block = 4096;
    Delay d(500, 96000, block, 192000);
    const unsigned longest = d.lineFrames() - block;
    ASSERT_LT(longest, 96000u);
    const std::vector<float> in = stereo_noise(40 * block, 1.0);
    const std::vector<float> out = run(d, in, block, 0, 800.0f);
    EXPECT_EQ(500.0f, d.delayMs);
    for (unsigned t = longest + block; t < 40 * block; ++t)
        ASSERT_EQ(in[2 * (t - longest)], out[2 * t]) << "frame " << t;
}

// processWithFx writes through the effect when it writes, else copies.
TEST(Delay, WritesThroughTheEffect)
{
    const unsigned n = 300;
    Delay d(500, 48000, 4096, 48000);
    Doubler fx;
    std::vector<float> in = stereo_noise(n, 0.5);
    fx.enabled = true;
    const float* y = d.processWithFx(in.data(), int(n), &fx);
    ASSERT_NE(nullptr, y);
    // (The first call crossfades between two reads of the same frames.)
    for (unsigned i = 0; i < 2 * n; ++i)
        ASSERT_NEAR(2.0f * in[i], y[i], 1e-6);
    fx.enabled = false;
    y = d.processWithFx(in.data(), int(n), &fx);
    ASSERT_NE(nullptr, y);
    for (unsigned i = 0; i < 2 * n; ++i)
        ASSERT_EQ(in[i], y[i]);
    // Blocks beyond the maximum are refused.
    std::vector<float> big(2 * 5000, 0.0f);
    EXPECT_EQ(nullptr, d.process(big.data(), 5000));
}
