#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "fx/Compressor.h"
#include "fx_test_util.h"
#include "kit/denormals.h"

using namespace fx_test;

// The compressor as first written: one statement per step of the per-sample feedback, kept as
// the reference the faster form must match bit for bit.
namespace plain {

constexpr float kRatios[6] = {1.5f, 2.0f, 3.0f, 4.0f, 5.0f, 10.0f};
constexpr float kThresholds[6] = {-0.2810353935f, -0.2654639482f, -0.2447021008f,
                                  -0.2395116985f, -0.2358783931f, -0.2197880894f};
constexpr float kFadeF0 = 0.0f, kFadeF1 = 1.0f, kFadeE = 1.0f / 128.0f;

inline uint32_t bits(float x) noexcept
{
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// 2^u read straight off the bit pattern; the result is kept to non-negative finite floats.
inline float fastexp2(float u) noexcept
{
    float t = (u + 126.94269f) * 8388608.0f;
    if (!(t > 0.0f))
        t = 0.0f;
    else if (t > 2139095039.0f)
        t = 2139095039.0f;
    const uint32_t b = static_cast<uint32_t>(t);
    float r;
    std::memcpy(&r, &b, sizeof r);
    return r;
}

inline float finite_or(float v, float fallback) noexcept { return std::isfinite(v) ? v : fallback; }


class PlainCompressor : public FX {
public:
    explicit PlainCompressor(uint32_t sampleRate) noexcept;

    bool process(float* input, float* output, unsigned n) override;

    float inputGain = 0.0f;     // dB, −24 … 24
    float outputGain = 0.0f;    // dB, −24 … 24
    float wetDry = 1.0f;        // 0 dry … 1 wet
    float attackSec = 0.003f;   // 0.0001 … 1
    float release = 0.3f;       // s, 0.1 … 4
    float ratio = 3.0f;         // quantised to {1.5, 2, 3, 4, 5, 10}
    float thresholdDb = 0.0f;   // −40 … 0
    float hpCutoff = 1.0f;      // detector high-pass, Hz, 1 … 10,000 (≤ 20: none)

private:
    void holdHpCutoff() noexcept;
    void holdAttack() noexcept;
    void holdRelease() noexcept;
    void updateDetectorFilter() noexcept;
    void updateAttack() noexcept;
    void updateRelease() noexcept;
    void updateCurve() noexcept;
    void updateGainTargets() noexcept;
    float rate() const noexcept { return sampleRate > 0 ? float(sampleRate) : 1.0f; }

    FadeSwitch fade_;

    // Values last taken up.
    uint32_t seenRate_;
    float seenInputGain_, seenOutputGain_, seenWetDry_, seenAttack_, seenRelease_, seenRatio_,
        seenThreshold_, seenHpCutoff_;

    int ratioIndex_ = 2;
    float sigma_ = 0.0f, tau_ = 0.0f, lambda_ = 0.0f;
    float attackCoef_ = 0.0f, releaseCoef_ = 0.0f;
    float a_ = 0.0f, b_ = 0.0f;          // detector high-pass coefficients
    float L_[2] = {0.0f, 0.0f};          // detector high-pass states, per channel
    float K_[2] = {0.0f, 0.0f};
    float N_ = 0.0f;                     // detector level
    float J_ = 0.0f;                     // smoothed reduction
    float targetF0_ = 0.0f, targetF1_ = 1.0f, targetE_ = 1.0f / 128.0f;  // what the settings ask for
    float F0_ = 0.0f, F1_ = 1.0f;        // dry and wet output gains
    float E_ = 1.0f / 128.0f;            // detector input scale
    float dF0_ = 0.0f, dF1_ = 0.0f, dE_ = 0.0f;
    float meter_ = 1.0f;
};

PlainCompressor::PlainCompressor(uint32_t rate) noexcept : FX(rate)
{
    seenRate_ = sampleRate;
    seenInputGain_ = inputGain;
    seenOutputGain_ = outputGain;
    seenWetDry_ = wetDry;
    seenAttack_ = attackSec;
    seenRelease_ = release;
    seenRatio_ = ratio;
    seenThreshold_ = thresholdDb;
    seenHpCutoff_ = hpCutoff;
    updateDetectorFilter();
    updateAttack();
    updateRelease();
    updateCurve();
    updateGainTargets();
}

void PlainCompressor::holdHpCutoff() noexcept
{
    hpCutoff = held(hpCutoff, 1.0f, 10000.0f, 5000.0f);
    seenHpCutoff_ = hpCutoff;
}

void PlainCompressor::holdAttack() noexcept
{
    attackSec = held(attackSec, 0.0001f, 1.0f, 0.50005f);
    seenAttack_ = attackSec;
}

void PlainCompressor::holdRelease() noexcept
{
    release = held(release, 0.1f, 4.0f, 2.05f);
    seenRelease_ = release;
}

void PlainCompressor::updateDetectorFilter() noexcept
{
    const float h = hpCutoff;
    if (!(h > 20.0f)) {
        a_ = b_ = 0.0f;
        L_[0] = L_[1] = 0.0f;
        return;
    }
    const float w = 6.2831853f * h / rate();
    const float t = 1.0f - w / (2.0f * (0.5f / (w + 1.0f) + 0.6f) + w - 2.0f);
    a_ = t * t;
    b_ = 1.0f + a_ - 2.0f * std::cos(w) * t;
}

void PlainCompressor::updateAttack() noexcept
{
    attackCoef_ = 1.0f - std::exp(-0.22314353f / (attackSec * rate()));
}

void PlainCompressor::updateRelease() noexcept
{
    releaseCoef_ = 1.0f - std::exp(-0.22314353f / (release * 0.0625f * rate()));
}

// The output and detector gains the settings ask for; worked out when they change, not per block.
void PlainCompressor::updateGainTargets() noexcept
{
    const float G = std::pow(10.0f, inputGain / 20.0f);
    const float H = std::pow(10.0f, outputGain / 20.0f);
    targetF0_ = (1.0f - wetDry) * H;
    targetF1_ = G * H * wetDry * 1.310017f;
    targetE_ = G / 128.0f;
}

void PlainCompressor::updateCurve() noexcept
{
    // First table entry at or above the ratio; anything beyond the table (NaN too) takes the last.
    int i = 0;
    while (i < 5 && !(kRatios[i] >= ratio))
        ++i;
    ratioIndex_ = i;
    const float R = kRatios[i];
    const float phi = 0.00519f * thresholdDb + kThresholds[i];
    sigma_ = (1.0f - R) * 3.7252903e-9f;  // 2^-28
    tau_ = (1.0f - R) * (3.9669592f + phi);
    lambda_ = (1.0f - R) * (-0.75f - phi);
}

bool PlainCompressor::process(float* input, float* output, unsigned n)
{
    if (!input || !output || n == 0)
        return false;

    if (!fade_.follow(enabled))
        return false;

    // Time constants: a new rate takes up everything; otherwise one change per block.
    if (sampleRate != seenRate_) {
        seenRate_ = sampleRate;
        holdHpCutoff();
        holdAttack();
        holdRelease();
        updateDetectorFilter();
        updateAttack();
        updateRelease();
    } else if (!same(hpCutoff, seenHpCutoff_)) {
        holdHpCutoff();
        updateDetectorFilter();
    } else if (!same(attackSec, seenAttack_)) {
        holdAttack();
        updateAttack();
    } else if (!same(release, seenRelease_)) {
        holdRelease();
        updateRelease();
    }

    if (!same(thresholdDb, seenThreshold_) || !same(ratio, seenRatio_)) {
        thresholdDb = held(thresholdDb, -40.0f, 0.0f, -20.0f);
        seenThreshold_ = thresholdDb;
        seenRatio_ = ratio;
        updateCurve();
    }

    bool gainsChanged = false;
    if (!same(inputGain, seenInputGain_) || !same(outputGain, seenOutputGain_) ||
        !same(wetDry, seenWetDry_)) {
        inputGain = held(inputGain, -24.0f, 24.0f, 0.0f);
        outputGain = held(outputGain, -24.0f, 24.0f, 0.0f);
        wetDry = held(wetDry, 0.0f, 1.0f, 0.5f);
        seenInputGain_ = inputGain;
        seenOutputGain_ = outputGain;
        seenWetDry_ = wetDry;
        gainsChanged = true;
    }

    if (gainsChanged)
        updateGainTargets();
    float tF0 = targetF0_, tF1 = targetF1_, tE = targetE_;
    bool ramp = true;
    if (fade_.state == FadeSwitch::State::FadingIn) {
        F0_ = kFadeF0;
        F1_ = kFadeF1;
        E_ = kFadeE;
    } else if (fade_.state == FadeSwitch::State::FadingOut) {
        tF0 = kFadeF0;
        tF1 = kFadeF1;
        tE = kFadeE;
    } else {
        ramp = gainsChanged;
    }
    if (ramp) {
        const float fn = float(n);
        dF0_ = (tF0 - F0_) / fn;
        dF1_ = (tF1 - F1_) / fn;
        dE_ = (tE - E_) / fn;
    } else {
        dF0_ = dF1_ = dE_ = 0.0f;
    }

    float L0 = L_[0], L1 = L_[1], K0 = K_[0], K1 = K_[1], N = N_, J = J_;
    float F0 = F0_, F1 = F1_, E = E_, meter = meter_;
    const float a = a_, b = b_, sigma = sigma_, tau = tau_, lambda = lambda_;
    const float att = attackCoef_, rel = releaseCoef_;
    for (unsigned i = 0; i < n; ++i) {
        const float xl = input[2 * i];
        const float xr = input[2 * i + 1];

        const float Q = std::min(lambda, float(bits(N)) * sigma - tau);
        const float S = Q > 0.0f ? 0.0f : std::min(-Q, 1.0f);
        J += (S - J) * (S > J ? att : rel);
        const float O = fastexp2(std::min(-32.0f * J, 0.0f));

        const float g = F0 + F1 * O;
        output[2 * i] = xl * g;
        output[2 * i + 1] = xr * g;

        const float sl = K0 + b * (xl - L0);
        L0 += sl;
        K0 = a * sl;
        const float hl = xl - L0;
        const float sr = K1 + b * (xr - L1);
        L1 += sr;
        K1 = a * sr;
        const float hr = xr - L1;
        N = std::min(1.0f, std::max(std::fabs(hl), std::fabs(hr)) * E * O);

        meter = std::min(meter, O);
        F0 += dF0_;
        F1 += dF1_;
        E += dE_;
    }

    L_[0] = finite_or(L0, 0.0f);
    L_[1] = finite_or(L1, 0.0f);
    K_[0] = finite_or(K0, 0.0f);
    K_[1] = finite_or(K1, 0.0f);
    N_ = finite_or(N, 0.0f);
    J_ = finite_or(J, 0.0f);
    meter_ = finite_or(meter, 1.0f);
    if (ramp) {
        F0_ = tF0;
        F1_ = tF1;
        E_ = tE;
        dF0_ = dF1_ = dE_ = 0.0f;
    } else {
        F0_ = F0;
        F1_ = F1;
        E_ = E;
    }

    if (fade_.settle()) {
        F0_ = kFadeF0;
        F1_ = kFadeF1;
        E_ = kFadeE;
        L_[0] = L_[1] = 0.0f;
        N_ = 0.0f;
        J_ = 0.0f;
        dF0_ = dF1_ = dE_ = 0.0f;
        meter_ = 1.0f;
    }
    return true;
}

}  // namespace plain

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


namespace {

// A singer's level: a tone with noise whose loudness jumps between −70 and +6 dBFS every 20 to
// 60 ms, with silent gaps, so the compressor attacks, holds, releases and sits idle.
std::vector<float> phrase(unsigned frames, uint32_t seed)
{
    std::vector<float> x(2 * size_t(frames));
    const std::vector<float> hiss = stereo_noise(frames, 1.0, seed);
    uint32_t s = seed;
    auto next = [&s] {
        s = s * 1664525u + 1013904223u;
        return double(s >> 8) / double(1u << 24);
    };
    double amp = 0.0, phase = 0.0, f = 180.0;
    unsigned left = 0;
    for (unsigned i = 0; i < frames; ++i) {
        if (left-- == 0) {
            left = 960 + unsigned(next() * 1920);
            amp = next() < 0.15 ? 0.0 : std::pow(10.0, (-70.0 + 76.0 * next()) / 20.0);
            f = 120.0 + 600.0 * next();
        }
        phase += 2.0 * kPi * f / 48000.0;
        const double tone = std::sin(phase) + 0.3 * std::sin(3.0 * phase);
        x[2 * i] = float(amp * (0.8 * tone + 0.2 * hiss[2 * i]));
        x[2 * i + 1] = float(amp * (0.7 * tone + 0.3 * hiss[2 * i + 1]));
    }
    return x;
}

bool same_bits_at(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// The per-sample feedback written for speed stays within rounding of the plain form, far below
// −90 dB sample by sample, with NaN and infinity where the plain form has them: every table ratio,
// thresholds and time constants at their ends, with and without the detector high-pass, settings
// and the switch changed while running, odd block lengths, samples that are not finite or huge in
// one channel or both, with and without flushing denormals.
TEST(Compressor, StaysWithinRoundingOfThePlainForm)
{
    const struct {
        float ratio, threshold, attack, release, hp, in_gain, out_gain, wet_dry;
        unsigned block;
        bool poison;
    } cases[] = {
        {1.5f, -40.0f, 0.0001f, 0.1f, 1.0f, 0.0f, 0.0f, 1.0f, 256, false},
        {2.0f, -20.0f, 0.003f, 0.3f, 150.0f, 6.0f, -3.0f, 0.7f, 256, false},
        {3.0f, -10.0f, 0.01f, 1.0f, 5000.0f, 24.0f, 0.0f, 1.0f, 64, false},
        {4.0f, 0.0f, 1.0f, 4.0f, 10000.0f, 18.0f, -24.0f, 0.5f, 513, false},
        {5.0f, -30.0f, 0.0005f, 0.2f, 21.0f, 12.0f, -12.0f, 0.0f, 1, false},
        {10.0f, -40.0f, 0.0001f, 0.1f, 1.0f, 24.0f, -6.0f, 1.0f, 256, false},
        {10.0f, -25.0f, 0.002f, 0.5f, 300.0f, 0.0f, 0.0f, 1.0f, 97, true},
        {3.0f, -40.0f, 0.0001f, 4.0f, 1.0f, 24.0f, 0.0f, 0.9f, 256, true},
    };
    const std::vector<float> source = phrase(48000 * 2, 7);
    for (bool flush : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "ratio " << c.ratio << " threshold " << c.threshold << " block "
                                              << c.block << " flush " << flush);
            std::vector<float> in = source;
            if (c.poison) {
                const float odd[] = {kNaN, kInf, -kInf, 1e30f, -kNaN, 1e-40f};
                for (size_t k = 0; k < 18; ++k)
                    in[(k * 9973 + 1) % in.size()] = odd[k % 6];
                in[20000] = in[20001] = kNaN;
            }
            auto setup = [&](auto& fx) {
                fx.ratio = c.ratio;
                fx.thresholdDb = c.threshold;
                fx.attackSec = c.attack;
                fx.release = c.release;
                fx.hpCutoff = c.hp;
                fx.inputGain = c.in_gain;
                fx.outputGain = c.out_gain;
                fx.wetDry = c.wet_dry;
                fx.enabled = true;
            };
            // The same changes at the same frames on both: a new threshold and ratio, new gains,
            // a switch off and back on, a new detector corner.
            auto drive = [&](auto& fx, float* i, float* o, unsigned n, unsigned at) {
                if (at >= 24000 && at < 24000 + n) {
                    fx.thresholdDb = c.threshold + 7.0f;
                    fx.ratio = 2.5f;
                }
                if (at >= 40000 && at < 40000 + n) {
                    fx.inputGain = -c.in_gain;
                    fx.wetDry = 1.0f - c.wet_dry;
                }
                if (at >= 56000 && at < 56000 + n)
                    fx.enabled = false;
                if (at >= 60000 && at < 60000 + n)
                    fx.enabled = true;
                if (at >= 70000 && at < 70000 + n)
                    fx.hpCutoff = c.hp > 20.0f ? 1.0f : 800.0f;
                if (at >= 76000 && at < 76000 + n) {
                    fx.attackSec = c.attack < 0.01f ? 1.0f : 0.0001f;
                    fx.release = c.release < 1.0f ? 4.0f : 0.1f;
                }
                if (!fx.process(i, o, n))
                    std::memcpy(o, i, 2 * size_t(n) * sizeof(float));
            };
            auto render = [&](auto& fx) {
                setup(fx);
                unsigned at = 0;
                std::vector<float> out = run_blocks(
                    [&](float* i, float* o, unsigned n) {
                        drive(fx, i, o, n, at);
                        at += n;
                    },
                    in, c.block);
                return out;
            };
            std::vector<float> fast, ref;
            {
                std::unique_ptr<kit::ScopedNoDenormals> ftz;
                if (flush)
                    ftz = std::make_unique<kit::ScopedNoDenormals>();
                Compressor a(48000);
                plain::PlainCompressor b(48000);
                fast = render(a);
                ref = render(b);
            }
            // Sample by sample, relative to the plain form's output: the gain is what may move.
            double worst = 0.0;
            size_t worst_at = 0;
            for (size_t k = 0; k < ref.size(); ++k) {
                if (std::isnan(ref[k]) || std::isnan(fast[k]) || std::isinf(ref[k]) || std::isinf(fast[k])) {
                    ASSERT_TRUE(same_bits_at(ref[k], fast[k])) << k << ": " << ref[k] << " vs " << fast[k];
                    continue;
                }
                const double d = std::fabs(double(fast[k]) - double(ref[k]));
                const double r = d == 0.0 ? 0.0 : d / std::fabs(double(ref[k]));
                if (r > worst) {
                    worst = r;
                    worst_at = k;
                }
            }
            // Mostly one step of the gain's bit pattern (−102 dB); two or three where the gain moves
            // fast (ratio 10, 24 dB in) or samples that are not finite slam the detector.
            const double bound = std::pow(10.0, (c.poison ? -90.0 : -95.0) / 20.0);
            EXPECT_LT(worst, bound) << "at " << worst_at << ": " << ref[worst_at] << " vs " << fast[worst_at];
            // The signal does move the gain: the output is not the input times one constant.
            if (!c.poison && c.wet_dry > 0.0f) {
                EXPECT_NE(ref[2 * 12000] / source[2 * 12000], ref[2 * 30000] / source[2 * 30000]);
            }
        }
    }
}
