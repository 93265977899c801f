/*
 * Limits a stereo block by delaying it through a ring and dividing it by a smoothed peak envelope,
 * scaled to the ceiling level. The effect must be switched on before changed parameters are looked
 * at, so edits made while it is off are picked up by the first block after switching on. Each
 * block ramps the wet and dry gains linearly to their targets, then carries envelope, ring
 * position and gains into the next call.
 */
#include "fx/Limiter.h"

#include <algorithm>
#include <cmath>

Limiter::Limiter(uint32_t rate) noexcept : FX(rate)
{
    seenRate_ = sampleRate;
    seenCeiling_ = ceilingDb;
    seenThreshold_ = thresholdDb;
    seenRelease_ = releaseSec;
    clearRing();
    updateRate();
    updateThreshold();
    updateCeiling();
}

void Limiter::clearRing() noexcept
{
    for (float& s : ring_)
        s = 0.0f;
    pos_ = 0;
}

void Limiter::updateRate() noexcept
{
    // A rate of 0 is treated as 1 so that the exponents stay finite.
    const float fs = sampleRate > 0 ? float(sampleRate) : 1.0f;
    attackCoef_ = std::exp(-1.0f / (0.001f * fs));
    releaseCoef_ = std::exp(-1.0f / (releaseSec * fs));
}

void Limiter::updateRelease() noexcept
{
    releaseSec = held(releaseSec, 0.001f, 1.0f, 0.5005f);
    seenRelease_ = releaseSec;
    updateRate();
}

void Limiter::updateThreshold() noexcept
{
    thresholdDb = held(thresholdDb, -40.0f, 0.0f, -20.0f);
    seenThreshold_ = thresholdDb;
    // The floor of the envelope: quiet input settles at gain Lc_ / Lt_, so threshold −20 with
    // ceiling 0 lifts it by 20 dB.
    Lt_ = std::pow(10.0f, (thresholdDb - 0.5f) / 20.0f);
}

void Limiter::updateCeiling() noexcept
{
    ceilingDb = held(ceilingDb, -40.0f, 0.0f, -20.0f);
    seenCeiling_ = ceilingDb;
    Lc_ = std::pow(10.0f, (ceilingDb - 0.5f) / 20.0f);
}

bool Limiter::process(float* input, float* output, unsigned n)
{
    if (!input || !output || n == 0)
        return false;

    if (!fade_.follow(enabled))
        return false;

    if (sampleRate != seenRate_) {
        seenRate_ = sampleRate;
        updateRate();
    }
    if (!same(releaseSec, seenRelease_))
        updateRelease();
    if (!same(thresholdDb, seenThreshold_))
        updateThreshold();
    const bool ceilingChanged = !same(ceilingDb, seenCeiling_);
    if (ceilingChanged)
        updateCeiling();

    // Gain ramps across this block.
    float wetEnd = wet_, dryEnd = dry_;
    if (fade_.state == FadeSwitch::State::FadingOut) {
        dry_ = 0.0f;
        dryEnd = 1.0f;
        wetEnd = 0.0f;
    } else if (fade_.state == FadeSwitch::State::FadingIn) {
        wet_ = 0.0f;
        wetEnd = Lc_;
        dry_ = 1.0f;
        dryEnd = 0.0f;
    } else if (ceilingChanged) {
        wetEnd = Lc_;
    }
    const float dWet = (wetEnd - wet_) / float(n);
    const float dDry = (dryEnd - dry_) / float(n);

    float wet = wet_, dry = dry_, v = v_, F = F_, meter = meter_;
    unsigned count = holdCount_, pos = pos_;
    const float Lt = Lt_, att = attackCoef_, rel = releaseCoef_;
    for (unsigned i = 0; i < n; ++i) {
        const float xl = input[2 * i];
        const float xr = input[2 * i + 1];
        const float peak = std::fmax(Lt, std::fmax(std::fabs(xl), std::fabs(xr)));
        ++count;
        // A higher peak is taken at once; a lower one only after 32 frames without a rise.
        if (count >= kLookahead || peak > v) {
            v = peak;
            count = 0;
        }
        // One-pole step towards v: at 48 kHz att is about 0.979, so F = 0.5 with v = 1 moves to
        // about 0.51.
        F = (F - v) * (v > F ? att : rel) + v;

        // Reading the slot before overwriting it gives the frame from 32 frames ago.
        const float yl = ring_[2 * pos];
        const float yr = ring_[2 * pos + 1];
        ring_[2 * pos] = xl;
        ring_[2 * pos + 1] = xr;
        pos = (pos + 1) & (kLookahead - 1);

        // The envelope's 1 ms attack can lag a peak that arrives within the look-ahead; dividing
        // by the delayed frame's own peak as well keeps the output at or below the ceiling.
        const float g = wet / std::fmax(F, std::fmax(std::fabs(yl), std::fabs(yr)));
        output[2 * i] = dry * xl + g * yl;
        output[2 * i + 1] = dry * xr + g * yr;
        meter = std::min(meter, 1.0f / F);
        wet += dWet;
        dry += dDry;
    }

    // An infinite sample turns F into NaN, which would otherwise persist into every later block.
    v_ = std::isfinite(v) ? v : 1.0f;
    F_ = std::isfinite(F) ? F : 1.0f;
    meter_ = meter;
    holdCount_ = count;
    pos_ = pos;
    wet_ = wetEnd;
    dry_ = dryEnd;

    if (fade_.settle()) {
        // The next fade-in then starts from silence, not from old audio.
        clearRing();
        v_ = F_ = meter_ = 1.0f;
        holdCount_ = 0;
    }
    return true;
}
