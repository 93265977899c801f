#include "fx/Compressor2.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "kit/vector.h"

namespace {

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

}  // namespace

Compressor2::Compressor2(uint32_t rate) noexcept : FX(rate)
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

void Compressor2::updateTimes() noexcept
{
    const float fs = float(sampleRate);
    const float a = fs * attackSec;
    const float r = fs * releaseSec;
    attackCoef_ = a > 0.0f ? 1.0f - std::pow(0.1f, 1.0f / a) : 1.0f;
    releaseCoef_ = r > 0.0f ? 1.0f - std::pow(0.1f, 1.0f / r) : 1.0f;
    holdSamples_ = static_cast<uint32_t>(fs * holdSec);
}

void Compressor2::updateKnee() noexcept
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

bool Compressor2::process(float* input, float* output, unsigned n)
{
    return processWithSidechain(input, input, output, n);
}

bool Compressor2::processWithSidechain(float* input, float* sidechain, float* output, unsigned n)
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
