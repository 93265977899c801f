#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fx/Compressor.h"
#include "fx_test_util.h"

using namespace fx_test;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> compress(float ratio, const std::vector<float>& in)
{
    Compressor c(48000);
    c.thresholdDb = -30.0f;
    c.ratio = ratio;
    c.attackSec = 0.001f;
    c.enabled = true;
    return run_blocks([&](float* i, float* o, unsigned n) { c.process(i, o, n); }, in, 512);
}

}  // namespace

// The ratio is quantised to {1.5, 2, 3, 4, 5, 10}: the first entry at or above it, the last
// beyond the table.
TEST(Compressor, RatioActsAsItsTableEntry)
{
    std::vector<float> in = stereo_noise(48000, 0.8);
    const std::vector<float> sine = stereo_sine(48000, 220.0, 48000.0, 0.5);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = 0.5f * in[i] + sine[i];

    const struct {
        float given, table;
    } cases[] = {{2.5f, 3.0f}, {20.0f, 10.0f}, {1.0f, 1.5f}, {3.5f, 4.0f}, {kInf, 10.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const std::vector<float> a = compress(c.given, in);
        const std::vector<float> b = compress(c.table, in);
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
    }
    // The signal is compressed: neighbouring table entries sound different.
    const std::vector<float> r2 = compress(2.0f, in);
    const std::vector<float> r3 = compress(3.0f, in);
    EXPECT_NE(0, std::memcmp(r2.data(), r3.data(), r2.size() * sizeof(float)));
}

// Out-of-range values are written back clamped, values that are not finite replaced.
TEST(Compressor, ParametersAreHeldToTheirRanges)
{
    const struct {
        float Compressor::*member;
        float given, expected;
    } cases[] = {
        {&Compressor::thresholdDb, -50.0f, -40.0f}, {&Compressor::thresholdDb, kNaN, -20.0f},
        {&Compressor::thresholdDb, 3.0f, 0.0f},     {&Compressor::inputGain, 30.0f, 24.0f},
        {&Compressor::inputGain, kInf, 0.0f},       {&Compressor::outputGain, -30.0f, -24.0f},
        {&Compressor::outputGain, kNaN, 0.0f},      {&Compressor::wetDry, -1.0f, 0.0f},
        {&Compressor::wetDry, kNaN, 0.5f},          {&Compressor::attackSec, 0.0f, 0.0001f},
        {&Compressor::attackSec, kNaN, 0.50005f},   {&Compressor::release, 10.0f, 4.0f},
        {&Compressor::release, -kInf, 2.05f},       {&Compressor::hpCutoff, 0.0f, 1.0f},
        {&Compressor::hpCutoff, 20000.0f, 10000.0f}, {&Compressor::hpCutoff, kNaN, 5000.0f},
    };
    std::vector<float> block = stereo_noise(256, 0.5);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.given << " -> " << c.expected);
        Compressor comp(44100);
        comp.enabled = true;
        comp.process(block.data(), block.data(), 256);
        comp.*c.member = c.given;
        EXPECT_TRUE(comp.process(block.data(), block.data(), 256));
        EXPECT_EQ(c.expected, comp.*c.member);
        EXPECT_TRUE(all_finite(block));
    }
}

// Without a new rate, one of the time constants is taken up per block, in the order high-pass,
// attack, release.
TEST(Compressor, TimeConstantsAreTakenUpOnePerBlock)
{
    std::vector<float> block = stereo_noise(64, 0.5);
    Compressor comp(48000);
    comp.enabled = true;
    comp.process(block.data(), block.data(), 64);
    comp.hpCutoff = -5.0f;
    comp.attackSec = 5.0f;
    comp.release = 0.0f;
    comp.process(block.data(), block.data(), 64);
    EXPECT_EQ(1.0f, comp.hpCutoff);
    EXPECT_EQ(5.0f, comp.attackSec);
    EXPECT_EQ(0.0f, comp.release);
    comp.process(block.data(), block.data(), 64);
    EXPECT_EQ(1.0f, comp.attackSec);
    EXPECT_EQ(0.0f, comp.release);
    comp.process(block.data(), block.data(), 64);
    EXPECT_EQ(0.1f, comp.release);

    // A new rate takes up all three at once.
    Compressor other(48000);
    other.enabled = true;
    other.process(block.data(), block.data(), 64);
    other.hpCutoff = -5.0f;
    other.attackSec = 5.0f;
    other.release = 0.0f;
    other.sampleRate = 44100;
    other.process(block.data(), block.data(), 64);
    EXPECT_EQ(1.0f, other.hpCutoff);
    EXPECT_EQ(1.0f, other.attackSec);
    EXPECT_EQ(0.1f, other.release);
}

// Switched on, the first block ramps the output gain linearly from the fade start (dry 0, wet 1)
// to the settings; a quiet signal keeps the compressor out of gain reduction, so the wet gain
// factor O is constant and the block's gain is F0 + F1·O.
TEST(Compressor, SwitchingOnRampsFromTheFadeStartToTheSettings)
{
    const unsigned n = 400;
    Compressor comp(48000);
    comp.inputGain = 6.0f;
    comp.outputGain = -3.0f;
    comp.wetDry = 0.7f;
    comp.enabled = true;

    const float x = 1e-3f;
    std::vector<float> in(2 * n, x), out(2 * n);
    ASSERT_TRUE(comp.process(in.data(), out.data(), n));
    std::vector<float> next(2 * n);
    ASSERT_TRUE(comp.process(in.data(), next.data(), n));

    const double G = std::pow(10.0, 6.0 / 20.0), H = std::pow(10.0, -3.0 / 20.0);
    const double tF0 = 0.3 * H, tF1 = G * H * 0.7 * 1.310017;
    const double O = out[0] / x;  // F = (0, 1) at the first frame
    const double steady = next[0] / x;
    EXPECT_NEAR(tF0 + tF1 * O, steady, 1e-5);
    for (unsigned i = 0; i < n; ++i) {
        const double expected = O + (steady - O) * i / n;
        ASSERT_NEAR(expected, out[2 * i] / x, 1e-5) << "frame " << i;
        ASSERT_EQ(out[2 * i], out[2 * i + 1]);
    }
    for (unsigned i = 0; i < n; ++i)
        ASSERT_NEAR(steady, next[2 * i] / x, 1e-6);
}

// Static curve on a steady level (a full-scale-rate square wave, no detector filter): below the
// threshold the gain is constant, above it the output rises by 1/ratio of the input (within the
// bit-pattern logarithm's error).
TEST(Compressor, StaticCurveFollowsTheRatio)
{
    auto gain_db = [](float ratio, double level_db) {
        Compressor c(48000);
        c.ratio = ratio;
        c.thresholdDb = -30.0f;
        c.enabled = true;
        const float a = float(std::pow(10.0, level_db / 20.0));
        const unsigned n = 480;
        std::vector<float> x(2 * n), y(2 * n);
        for (unsigned i = 0; i < n; ++i)
            x[2 * i] = x[2 * i + 1] = (i & 1) ? a : -a;
        for (int b = 0; b < 400; ++b)
            c.process(x.data(), y.data(), n);
        return db(std::fabs(y[2 * n - 2])) - level_db;
    };
    for (float ratio : {1.5f, 2.0f, 3.0f, 4.0f, 10.0f}) {
        SCOPED_TRACE(ratio);
        EXPECT_NEAR(gain_db(ratio, -54.0), gain_db(ratio, -48.0), 1e-3);
        EXPECT_NEAR(-18.0 * (1.0 - 1.0 / ratio), gain_db(ratio, 0.0) - gain_db(ratio, -18.0), 0.5);
    }
}

// Input gain, output gain and wet/dry changed on a running compressor are taken up: after the
// block that ramps to them, the output is the same as a fresh compressor's with those settings,
// and all dry (wet/dry 0) it is the input times the output gain.
TEST(Compressor, GainsChangedWhileRunningAreTakenUp)
{
    const struct {
        float input, output, wet_dry;
    } finals[] = {{6.0f, -3.0f, 1.0f},   {-12.0f, 9.0f, 0.5f}, {0.0f, 0.0f, 0.25f},
                  {24.0f, -24.0f, 0.8f}, {6.0f, -9.0f, 0.0f},  {-3.0f, 12.0f, 0.0f}};
    const std::vector<float> tone = stereo_sine(48000, 220.0, 48000.0, 0.5);
    for (const auto& f : finals) {
        SCOPED_TRACE(testing::Message() << f.input << " " << f.output << " " << f.wet_dry);
        Compressor moved(48000), fresh(48000);
        for (Compressor* c : {&moved, &fresh}) {
            c->thresholdDb = -24.0f;
            c->enabled = true;
        }
        fresh.inputGain = f.input;
        fresh.outputGain = f.output;
        fresh.wetDry = f.wet_dry;
        unsigned block = 0;
        const std::vector<float> out = run_blocks(
            [&](float* i, float* o, unsigned n) {
                if (block++ == 40) {
                    moved.inputGain = f.input;
                    moved.outputGain = f.output;
                    moved.wetDry = f.wet_dry;
                }
                moved.process(i, o, n);
            },
            tone, 256);
        const std::vector<float> ref =
            run_blocks([&](float* i, float* o, unsigned n) { fresh.process(i, o, n); }, tone, 256);
        const float dry_gain = std::pow(10.0f, f.output / 20.0f);
        for (size_t i = out.size() - 512; i < out.size(); ++i) {
            ASSERT_NEAR(ref[i], out[i], 1e-5f) << i;
            if (f.wet_dry == 0.0f) {
                ASSERT_NEAR(tone[i] * dry_gain, out[i], 1e-6f) << i;
            }
        }
    }
}

