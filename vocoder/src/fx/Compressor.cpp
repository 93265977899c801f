#include "fx/Compressor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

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

}  // namespace

Compressor::Compressor(uint32_t rate) noexcept : FX(rate)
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

void Compressor::holdHpCutoff() noexcept
{
    hpCutoff = held(hpCutoff, 1.0f, 10000.0f, 5000.0f);
    seenHpCutoff_ = hpCutoff;
}

void Compressor::holdAttack() noexcept
{
    attackSec = held(attackSec, 0.0001f, 1.0f, 0.50005f);
    seenAttack_ = attackSec;
}

void Compressor::holdRelease() noexcept
{
    release = held(release, 0.1f, 4.0f, 2.05f);
    seenRelease_ = release;
}

void Compressor::updateDetectorFilter() noexcept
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

void Compressor::updateAttack() noexcept
{
    attackCoef_ = 1.0f - std::exp(-0.22314353f / (attackSec * rate()));
}

void Compressor::updateRelease() noexcept
{
    releaseCoef_ = 1.0f - std::exp(-0.22314353f / (release * 0.0625f * rate()));
}

// The output and detector gains the settings ask for; worked out when they change, not per block.
void Compressor::updateGainTargets() noexcept
{
    const float G = std::pow(10.0f, inputGain / 20.0f);
    const float H = std::pow(10.0f, outputGain / 20.0f);
    targetF0_ = (1.0f - wetDry) * H;
    targetF1_ = G * H * wetDry * 1.310017f;
    targetE_ = G / 128.0f;
}

void Compressor::updateCurve() noexcept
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

bool Compressor::process(float* input, float* output, unsigned n)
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
