#include "fx/Compressor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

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

inline float fromBits(uint32_t u) noexcept
{
    float x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

#if defined(__SSE4_1__)
// Mask ? a : b with plain logic: GCC turns a blendv on a compare's mask back into extra steps.
inline __m128 pick(__m128 mask, __m128 a, __m128 b) noexcept
{
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}
#endif

inline float finite_or(float v, float fallback) noexcept { return std::isfinite(v) ? v : fallback; }

constexpr uint32_t kOneBits = 0x3f800000u;  // 1.0f
constexpr float kInf = std::numeric_limits<float>::infinity();
// The gain is 2^(−32·J), read off the bit pattern (126.94269 − 32·J)·2^23. The smoothed reduction
// J (0 … 1) is held as J·2^28, which makes that pattern kExpBase − J·2^28, the same float; J keeps
// to 0 … 1 (to within rounding), so the pattern never needs clamping.
constexpr float kJScale = 268435456.0f;
constexpr float kExpBase = 126.94269f * 8388608.0f;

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
    // The reduction is clamp((1 − R)·(3.9669592 + φ) − bits(N)·(1 − R)·2^-28, 0, 1), kept 2^28 times
    // larger. The curve's upper cap (1 − R)·(−0.75 − φ) is positive for every held threshold and
    // table ratio, so it never reaches past the clamp at 0 and is left out.
    slope_ = 1.0f - R;
    offset_ = (1.0f - R) * (3.9669592f + phi) * kJScale;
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

    float L0 = L_[0], L1 = L_[1], K0 = K_[0], K1 = K_[1], J = J_;
    float F0 = F0_, F1 = F1_, E = E_, meter = meter_;
    const float a = a_, b = b_, slope = slope_, offset = offset_;
    const float att = attackCoef_, rel = releaseCoef_, dF0 = dF0_, dF1 = dF1_, dE = dE_;
    const float keepAtt = 1.0f - att, keepRel = 1.0f - rel;
    // The cap of N at 1 taken on its bit pattern, carried through the (monotone) curve instead:
    // min(offset − cap·slope, 2^28) bounds u exactly as capping N first would.
    const float uTop = std::min(offset - float(int32_t(kOneBits)) * slope, kJScale);
    // S·c straight from the level, one product sooner: c·clamp(y, 0, top) as clamp(c·y, 0, c·top).
    const float offAtt = offset * att, slopeAtt = slope * att, topAtt = uTop * att;
    const float offRel = offset * rel, slopeRel = slope * rel, topRel = uTop * rel;
    uint32_t Nb = bits(N_);
    // Each sample's gain O feeds the next sample's detector level N, so the path N → u → J → O
    // sets the speed. It is kept short: the reduction runs 2^28 times larger (so the gain's bit
    // pattern is one subtraction away), N is capped through u's bound, and J is smoothed as
    // J·(1 − c) + S·c with both coefficients worked out and one picked at the end, so the parts
    // from the last J are ready before u is. The gain's pattern comes from its own sum rather
    // than from the new J, which moves it by rounding only. With J ≥ 0, u > J is the same test
    // as S > J.
#if defined(__SSE4_1__)
    const __m128 vSlope = _mm_set_ss(slope), vOffset = _mm_set_ss(offset), vTop = _mm_set_ss(uTop),
                 vZero = _mm_setzero_ps(),
                 vKeepAtt = _mm_set_ss(keepAtt), vKeepRel = _mm_set_ss(keepRel),
                 vBase = _mm_set_ss(kExpBase), vInf = _mm_set_ss(kInf);
    const __m128 vOffAtt = _mm_set_ss(offAtt), vSlopeAtt = _mm_set_ss(slopeAtt), vTopAtt = _mm_set_ss(topAtt),
                 vOffRel = _mm_set_ss(offRel), vSlopeRel = _mm_set_ss(slopeRel), vTopRel = _mm_set_ss(topRel);
    __m128 vJ = _mm_set_ss(J);
    __m128i vN = _mm_cvtsi32_si128(int(Nb));
#endif
    for (unsigned i = 0; i < n; ++i) {
        const float xl = input[2 * i];
        const float xr = input[2 * i + 1];

        const float sl = K0 + b * (xl - L0);
        L0 += sl;
        K0 = a * sl;
        const float hl = xl - L0;
        const float sr = K1 + b * (xr - L1);
        L1 += sr;
        K1 = a * sr;
        const float hr = xr - L1;
        const float level = std::max(std::fabs(hl), std::fabs(hr)) * E;

#if defined(__SSE4_1__)
        // A NaN level reads as full scale, as the cap at 1 would take it.
        const __m128 D = _mm_min_ss(_mm_set_ss(level), vInf);
        const __m128 JkA = _mm_mul_ss(vJ, vKeepAtt), JkR = _mm_mul_ss(vJ, vKeepRel);
        const __m128 PA = _mm_sub_ss(vBase, JkA), PR = _mm_sub_ss(vBase, JkR);
        const __m128 x = _mm_cvtepi32_ps(vN);
        const __m128 u = _mm_min_ss(_mm_sub_ss(vOffset, _mm_mul_ss(x, vSlope)), vTop);
        const __m128 up = _mm_cmpgt_ss(u, vJ);
        const __m128 SA = _mm_max_ss(_mm_min_ss(_mm_sub_ss(vOffAtt, _mm_mul_ss(x, vSlopeAtt)), vTopAtt), vZero);
        const __m128 SR = _mm_max_ss(_mm_min_ss(_mm_sub_ss(vOffRel, _mm_mul_ss(x, vSlopeRel)), vTopRel), vZero);
        const __m128 V = pick(up, _mm_sub_ss(PA, SA), _mm_sub_ss(PR, SR));
        vJ = pick(up, _mm_add_ss(JkA, SA), _mm_add_ss(JkR, SR));
        const __m128 vO = _mm_castsi128_ps(_mm_cvttps_epi32(V));
        vN = _mm_castps_si128(_mm_mul_ss(D, vO));
        const float O = _mm_cvtss_f32(vO);
#else
        const float x = float(int32_t(Nb));
        const float u = std::min(offset - x * slope, uTop);
        const bool up = u > J;
        const float Jk = J * (up ? keepAtt : keepRel);
        const float Sc = up ? std::max(std::min(offAtt - x * slopeAtt, topAtt), 0.0f)
                            : std::max(std::min(offRel - x * slopeRel, topRel), 0.0f);
        const float O = fromBits(uint32_t(int32_t((kExpBase - Jk) - Sc)));
        J = Jk + Sc;
        const float D = level < kInf ? level : kInf;  // a NaN level reads as full scale
        Nb = bits(D * O);
#endif

        const float g = F0 + F1 * O;
        output[2 * i] = xl * g;
        output[2 * i + 1] = xr * g;

        meter = std::min(meter, O);
        F0 += dF0;
        F1 += dF1;
        E += dE;
    }
#if defined(__SSE4_1__)
    J = _mm_cvtss_f32(vJ);
    Nb = uint32_t(_mm_cvtsi128_si32(vN));
#endif
    Nb = std::min(Nb, kOneBits);
    const float N = fromBits(Nb);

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
