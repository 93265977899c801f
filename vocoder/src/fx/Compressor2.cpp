#include "fx/Compressor2.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kit/vector.h"

#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

namespace {

// x^y read off the float bit pattern, for x ≥ 0 (a NaN here is a positive one); the result is kept
// to non-negative floats. The pattern less the offset fits an int32 and t is never NaN, so the
// form vectorises and min and max give the clamps' values.
inline float fastpow_nonneg(float x, float y) noexcept
{
    int32_t b;
    std::memcpy(&b, &x, sizeof b);
    float t = float(int32_t(uint32_t(b) - 1064866808u)) * y + 1064866816.0f;
    t = std::min(std::max(t, 0.0f), 2139095039.0f);
    const int32_t r = static_cast<int32_t>(t);
    float out;
    std::memcpy(&out, &r, sizeof out);
    return out;
}

// 0 … 1, NaN to 0, in a form that vectorises.
inline float clamp01(float v) noexcept
{
    const float c = v < 1.0f ? v : 1.0f;
    return v > 0.0f ? c : 0.0f;
}

constexpr unsigned kPiece = 64;  // frames whose target gains are worked out at once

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
    // The target gain does not depend on the gain: it is worked out a piece ahead, several frames
    // at a time, and the loop that follows it carries only the gain and the hold count.
    float target[kPiece];
    for (unsigned done = 0; done < n; done += kPiece) {
        const unsigned m = std::min(kPiece, n - done);
        const float* sc = sidechain + 2 * size_t(done);
        unsigned i = 0;
#if defined(__SSE4_1__)
        // Four frames at a time, each step as the scalar form below takes it.
        const __m128 vP = _mm_set1_ps(P), vS0 = _mm_set1_ps(s0), vB0 = _mm_set1_ps(b0), vB1 = _mm_set1_ps(b1),
                     vE = _mm_set1_ps(e), vM = _mm_set1_ps(M), zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f),
                     top = _mm_set1_ps(2139095039.0f), base = _mm_set1_ps(1064866816.0f),
                     magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        const __m128i offset = _mm_set1_epi32(1064866808);
        for (; i + 4 <= m; i += 4) {
            const __m128 ab = _mm_and_ps(_mm_loadu_ps(sc + 2 * i), magnitude);
            const __m128 cd = _mm_and_ps(_mm_loadu_ps(sc + 2 * i + 4), magnitude);
            const __m128 l = _mm_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 r = _mm_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128 p = _mm_max_ps(r, l);  // std::max(l, r), a NaN on the left kept
            const __m128 v = _mm_mul_ps(_mm_sub_ps(vP, p), vS0);
            const __m128 k = _mm_and_ps(_mm_cmpgt_ps(v, zero), _mm_min_ps(v, one));
            const __m128 k2 = _mm_mul_ps(k, k);
            const __m128 x = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(k2, vB1), vB0), p);
            const __m128 y = _mm_sub_ps(vE, _mm_mul_ps(vE, k2));
            const __m128 u = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_castps_si128(x), offset));
            __m128 t = _mm_add_ps(_mm_mul_ps(u, y), base);
            t = _mm_min_ps(top, _mm_max_ps(zero, t));
            _mm_storeu_ps(target + i, _mm_mul_ps(_mm_castsi128_ps(_mm_cvttps_epi32(t)), vM));
        }
#endif
        for (; i < m; ++i) {
            const float p = std::max(std::fabs(sc[2 * i]), std::fabs(sc[2 * i + 1]));
            const float k = clamp01((P - p) * s0);
            const float k2 = k * k;
            target[i] = fastpow_nonneg((k2 * b1 + b0) * p, e - e * k2) * M;
        }
        const float* in = input + 2 * size_t(done);
        float* out = output + 2 * size_t(done);
        for (unsigned j = 0; j < m; ++j) {
            const float d = target[j] - gain;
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
            out[2 * j] = in[2 * j] * gain;
            out[2 * j + 1] = in[2 * j + 1] * gain;
        }
    }
    gain_ = std::isfinite(gain) ? gain : 1.0f;
    meter_ = std::isfinite(meter) ? meter : 1.0f;
    holdCounter_ = counter;
    return true;
}
