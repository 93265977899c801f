#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "fx/Compressor2.h"
#include "fx_test_util.h"
#include "kit/denormals.h"
#include "kit/vector.h"

using namespace fx_test;

// The compressor as first written, the target gain worked out inside the per-frame loop: the
// reference the faster form must match bit for bit.
namespace plain {

// x^y read off the float bit pattern (x ≥ 0); the result is kept to non-negative finite floats.
inline float fastpow(float x, float y) noexcept
{
    int32_t b;
    std::memcpy(&b, &x, sizeof b);
    float t = float(int64_t(b) - 1064866808) * y + 1064866816.0f;
    if (!(t > 0.0f))
        t = 0.0f;
    else if (t > 2139095039.0f)
        t = 2139095039.0f;
    const uint32_t r = static_cast<uint32_t>(t);
    float out;
    std::memcpy(&out, &r, sizeof out);
    return out;
}

inline float clamp01(float v) noexcept { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }


class PlainCompressor2 : public FX {
public:
    explicit PlainCompressor2(uint32_t sampleRate) noexcept;

    bool process(float* input, float* output, unsigned numberOfFrames) override;
    // The gain is computed from `sidechain` and applied to `input`. A null side chain is read as
    // the input itself.
    bool processWithSidechain(float* input, float* sidechain, float* output, unsigned numberOfFrames);

    float attackSec = 0.05f;    // 90 % of a downward gain step, 0.00001 … 10
    float holdSec = 0.005f;     // 0 … 1
    float releaseSec = 0.05f;   // 90 % of an upward gain step, 0.00001 … 10
    float ratio = 4.0f;         // 1 … 1,000
    float thresholdDb = -6.0f;  // −60 … 0
    float kneeDb = 6.0f;        // full knee width, 0 … 12
    float makeupDb = 0.0f;      // −24 … 24
    bool autoMakeup = true;     // add the gain that restores a full-scale peak

private:
    void updateTimes() noexcept;
    void updateKnee() noexcept;

    uint32_t seenRate_;
    float seenAttack_, seenHold_, seenRelease_, seenRatio_, seenThreshold_, seenKnee_, seenMakeup_;
    bool seenAutoMakeup_;

    float attackCoef_ = 0.0f, releaseCoef_ = 0.0f;
    uint32_t holdSamples_ = 0;
    float P_ = 1.0f;       // upper knee point
    float s0_ = 1.0f;      // knee slope
    float beta0_ = 1.0f, beta1_ = 0.0f;
    float e_ = 0.0f;       // 1/ratio − 1
    float M_ = 1.0f;       // make-up gain
    // 10^(kneeDb/40) and 10^(makeupDb/20) with the settings they were computed for (NaN: none yet).
    float kneeOfU_ = std::numeric_limits<float>::quiet_NaN(), u_ = 1.0f;
    float makeupOfGain_ = std::numeric_limits<float>::quiet_NaN(), makeupGain_ = 1.0f;
    float gain_ = 1.0f;
    float meter_ = 1.0f;
    uint32_t holdCounter_ = 0;
};

PlainCompressor2::PlainCompressor2(uint32_t rate) noexcept : FX(rate)
{
    seenRate_ = sampleRate;
    seenAttack_ = attackSec;
    seenHold_ = holdSec;
    seenRelease_ = releaseSec;
    seenRatio_ = ratio;
    seenThreshold_ = thresholdDb;
    seenKnee_ = kneeDb;
    seenMakeup_ = makeupDb;
    seenAutoMakeup_ = autoMakeup;
    updateTimes();
    updateKnee();
}

void PlainCompressor2::updateTimes() noexcept
{
    const float fs = float(sampleRate);
    const float a = fs * attackSec;
    const float r = fs * releaseSec;
    attackCoef_ = a > 0.0f ? 1.0f - std::pow(0.1f, 1.0f / a) : 1.0f;
    releaseCoef_ = r > 0.0f ? 1.0f - std::pow(0.1f, 1.0f / r) : 1.0f;
    holdSamples_ = static_cast<uint32_t>(fs * holdSec);
}

void PlainCompressor2::updateKnee() noexcept
{
    // The de-esser moves the threshold every block; the knee and make-up powers keep their values.
    if (!same(kneeDb, kneeOfU_)) {
        kneeOfU_ = kneeDb;
        u_ = std::pow(10.0f, kneeDb / 40.0f);
    }
    if (!same(makeupDb, makeupOfGain_)) {
        makeupOfGain_ = makeupDb;
        makeupGain_ = std::pow(10.0f, makeupDb / 20.0f);
    }
    const float v = std::pow(10.0f, thresholdDb / 20.0f);
    const float u = u_;
    P_ = u * v;
    // A zero knee makes the knee a step; keep its slope finite so that the clamps below decide.
    const float width = u * v - v / u;
    s0_ = width > 0.0f ? 1.0f / width : FLT_MAX;
    beta0_ = 1.0f / v;
    beta1_ = u / v - 1.0f / v;
    e_ = 1.0f / ratio - 1.0f;
    float A = 1.0f;
    if (autoMakeup) {
        const float D = clamp01((u * v - 1.0f) * s0_);
        const float D2 = D * D;
        A = std::pow(beta1_ * D2 + beta0_, D2 * e_ - e_);
    }
    M_ = makeupGain_ * A;
}

bool PlainCompressor2::process(float* input, float* output, unsigned n)
{
    return processWithSidechain(input, input, output, n);
}

bool PlainCompressor2::processWithSidechain(float* input, float* sidechain, float* output, unsigned n)
{
    if (!input || !output || n == 0)
        return false;
    if (!sidechain)
        sidechain = input;

    if (!enabled) {
        if (gain_ == 1.0f)
            return false;
        kit::volume_ramp(input, output, gain_, 1.0f, n);
        gain_ = 1.0f;
        meter_ = 1.0f;
        holdCounter_ = 0;
        return true;
    }

    const bool rateChanged = sampleRate != seenRate_;
    if (rateChanged || !same(attackSec, seenAttack_) || !same(holdSec, seenHold_) ||
        !same(releaseSec, seenRelease_)) {
        attackSec = held(attackSec, 0.00001f, 10.0f, 0.05f);
        holdSec = held(holdSec, 0.0f, 1.0f, 0.005f);
        releaseSec = held(releaseSec, 0.00001f, 10.0f, 0.05f);
        seenAttack_ = attackSec;
        seenHold_ = holdSec;
        seenRelease_ = releaseSec;
        updateTimes();
    }
    if (rateChanged || !same(thresholdDb, seenThreshold_) || !same(ratio, seenRatio_) ||
        !same(kneeDb, seenKnee_) || !same(makeupDb, seenMakeup_) || autoMakeup != seenAutoMakeup_) {
        thresholdDb = held(thresholdDb, -60.0f, 0.0f, -6.0f);
        ratio = held(ratio, 1.0f, 1000.0f, 4.0f);
        kneeDb = held(kneeDb, 0.0f, 12.0f, 6.0f);
        makeupDb = held(makeupDb, -24.0f, 24.0f, 0.0f);
        seenThreshold_ = thresholdDb;
        seenRatio_ = ratio;
        seenKnee_ = kneeDb;
        seenMakeup_ = makeupDb;
        seenAutoMakeup_ = autoMakeup;
        updateKnee();
    }
    seenRate_ = sampleRate;

    const float P = P_, s0 = s0_, b0 = beta0_, b1 = beta1_, e = e_, M = M_;
    const float att = attackCoef_, rel = releaseCoef_;
    const uint32_t hold = holdSamples_;
    float gain = gain_, meter = meter_;
    uint32_t counter = holdCounter_;
    for (unsigned i = 0; i < n; ++i) {
        const float p = std::max(std::fabs(sidechain[2 * i]), std::fabs(sidechain[2 * i + 1]));
        const float k = clamp01((P - p) * s0);
        const float k2 = k * k;
        const float target = fastpow((k2 * b1 + b0) * p, e - e * k2) * M;
        const float d = target - gain;
        if (d < 0.0f) {
            gain += d * att;
            counter = 0;
        } else if (counter >= hold) {
            gain += d * rel;
        }
        // Counting stops at the hold length: past it the count no longer matters.
        if (counter < hold)
            ++counter;
        meter = std::min(meter, gain);
        output[2 * i] = input[2 * i] * gain;
        output[2 * i + 1] = input[2 * i + 1] * gain;
    }
    gain_ = std::isfinite(gain) ? gain : 1.0f;
    meter_ = std::isfinite(meter) ? meter : 1.0f;
    holdCounter_ = counter;
    return true;
}

}  // namespace plain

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


// The target gains worked out four frames at a time give the plain form's bits: soft and hard
// knees, every kind of threshold and ratio, make-up fixed and automatic, a hold, side chains of
// their own or the input, block lengths that leave every remainder of four and of the piece,
// settings and the switch changed while running, not-finite and huge samples in the side chain,
// with and without flushing denormals.
TEST(Compressor2, SameBitsAsThePlainForm)
{
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const struct {
        float threshold, ratio, knee, makeup;
        bool auto_makeup, own_sidechain;
        float hold;
        unsigned block;
        bool poison;
    } cases[] = {
        {-6.0f, 4.0f, 6.0f, 0.0f, true, false, 0.005f, 256, false},
        {-40.0f, 4.0f, 3.0f, 0.0f, false, true, 0.005f, 256, false},
        {-60.0f, 1000.0f, 0.0f, 24.0f, true, false, 0.0f, 65, false},
        {0.0f, 1.0f, 12.0f, -24.0f, false, true, 1.0f, 63, false},
        {-20.0f, 2.5f, 9.0f, 6.0f, true, true, 0.02f, 1, false},
        {-30.0f, 10.0f, 0.5f, 0.0f, false, false, 0.001f, 130, true},
        {-45.0f, 5.0f, 3.0f, 0.0f, false, true, 0.005f, 7, true},
        {-60.0f, 1000.0f, 0.0f, 0.0f, false, true, 0.0f, 66, true},
    };
    const std::vector<float> tone = stereo_sine(48000, 330.0, 48000.0, 0.6);
    const std::vector<float> hiss = stereo_noise(48000, 0.7, 77);
    std::vector<float> source(tone.size()), side(tone.size());
    for (size_t i = 0; i < source.size(); ++i) {
        // Level steps of 10 to 50 ms between −66 and 0 dBFS.
        const double level = std::pow(10.0, -3.3 * double(((i / 2) / 1200) * 7919 % 20) / 20.0);
        source[i] = float(level * (0.7 * tone[i] + 0.3 * hiss[i]));
        side[i] = float(level * hiss[(i + 4000) % hiss.size()]);
    }
    for (bool flush : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold << " ratio " << c.ratio << " block "
                                              << c.block << " flush " << flush);
            std::vector<float> sc = c.own_sidechain ? side : source;
            if (c.poison) {
                const float odd[] = {kNaN, kInf, -kInf, 1e30f, -kNaN, 1e-40f, 0.0f, -0.0f};
                for (size_t k = 0; k < 40; ++k)
                    sc[(k * 7919 + 3) % sc.size()] = odd[k % 8];
                sc[30000] = sc[30001] = kNaN;
            }
            auto render = [&](auto& fx) {
                fx.thresholdDb = c.threshold;
                fx.ratio = c.ratio;
                fx.kneeDb = c.knee;
                fx.makeupDb = c.makeup;
                fx.autoMakeup = c.auto_makeup;
                fx.holdSec = c.hold;
                fx.attackSec = 0.003f;
                fx.releaseSec = 0.05f;
                fx.enabled = true;
                std::vector<float> in = source, out(source.size(), 0.0f);
                for (unsigned done = 0; done < 48000; done += c.block) {
                    const unsigned n = std::min(c.block, 48000 - done);
                    if (done >= 20000 && done < 20000 + c.block) {
                        fx.thresholdDb = c.threshold - 9.0f;
                        fx.kneeDb = 12.0f - c.knee;
                    }
                    if (done >= 30000 && done < 30000 + c.block)
                        fx.enabled = false;
                    if (done >= 32000 && done < 32000 + c.block)
                        fx.enabled = true;
                    float* x = in.data() + 2 * size_t(done);
                    float* y = out.data() + 2 * size_t(done);
                    if (!fx.processWithSidechain(x, sc.data() + 2 * size_t(done), y, n))
                        std::memcpy(y, x, 2 * size_t(n) * sizeof(float));
                }
                return out;
            };
            std::vector<float> fast, ref;
            {
                std::unique_ptr<kit::ScopedNoDenormals> ftz;
                if (flush)
                    ftz = std::make_unique<kit::ScopedNoDenormals>();
                Compressor2 a(48000);
                plain::PlainCompressor2 b(48000);
                fast = render(a);
                ref = render(b);
            }
            size_t at = 0;
            while (at < ref.size() && std::memcmp(&ref[at], &fast[at], sizeof(float)) == 0)
                ++at;
            EXPECT_EQ(ref.size(), at) << "first difference at " << at;
            // The gain does move.
            if (!c.poison && c.ratio > 1.0f) {
                float lo = 1e30f, hi = 0.0f;
                for (size_t i = 0; i < ref.size(); i += 2)
                    if (std::fabs(source[i]) > 1e-3f) {
                        lo = std::min(lo, ref[i] / source[i]);
                        hi = std::max(hi, ref[i] / source[i]);
                    }
                EXPECT_LT(lo * 1.05f, hi);
            }
        }
    }
}
