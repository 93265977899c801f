#include "fx/Reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "kit/vector.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define LUMORA_REVERB_AVX 1
#include <immintrin.h>
#else
#define LUMORA_REVERB_AVX 0
#endif

namespace {

constexpr unsigned kCombLength[2][8] = {{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617},
                                        {1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640}};
constexpr unsigned kAllPassLength[2][4] = {{556, 441, 341, 225}, {579, 464, 364, 248}};
constexpr float kCombInputGain = 0.015f;
constexpr float kAllPassFeedback = 0.5f;
constexpr float kMaxPreDelayMs = 500.0f;
constexpr float kPi = 3.14159265358979f;

}  // namespace

Reverb::Reverb(uint32_t rate, uint32_t maximumSampleRate) noexcept
    : FX(rate), preDelay_(unsigned(kMaxPreDelayMs), maximumSampleRate, 4096, rate), lowCut_(rate)
{
    lowCut_.filter.enabled = true;
    lowCut_.filter.slope = 0.1f;
    lowCut_.filter.decibel = -12.0f;
    lowCut_.filter.frequency = 20.0f;

    size_t total = 2 * size_t(kChunk) + 3 * size_t(kChunk);
    for (int c = 0; c < 2; ++c) {
        for (unsigned k = 0; k < kCombs; ++k)
            total += kCombLength[c][k];
        for (unsigned k = 0; k < kAllPasses; ++k)
            total += kAllPassLength[c][k];
    }
    memory_ = new (std::nothrow) float[total]();
    if (memory_) {
        float* p = memory_;
        for (int c = 0; c < 2; ++c) {
            for (unsigned k = 0; k < kCombs; ++k) {
                comb_[c][k].buf = p;
                comb_[c][k].len = kCombLength[c][k];
                p += kCombLength[c][k];
            }
            for (unsigned k = 0; k < kAllPasses; ++k) {
                allPass_[c][k].buf = p;
                allPass_[c][k].len = kAllPassLength[c][k];
                p += kAllPassLength[c][k];
            }
        }
        silence_ = p;
        p += 2 * kChunk;
        mono_ = p;
        p += kChunk;
        outL_ = p;
        p += kChunk;
        outR_ = p;
    }

    setMix(mix);
    derive(dry, wet);
    seenRate_ = sampleRate;
    seenDry_ = dry;
    seenWet_ = wet;
    seenMix_ = mix;
    seenWidth_ = width;
    seenDamp_ = damp;
    seenRoomSize_ = roomSize;
    seenPreDelay_ = preDelayMs;
    // `lowCutHz` (0) is held to its range at the first call.
    seenLowCut_ = -1.0f;
    reset();
    useAvx(true);
}

bool Reverb::useAvx(bool on) noexcept
{
#if LUMORA_REVERB_AVX
    avx_ = on && __builtin_cpu_supports("avx");
#else
    (void)on;
#endif
    return avx_;
}

Reverb::~Reverb() { delete[] memory_; }

void Reverb::setMix(float x) noexcept
{
    if (x > 0.99f) {
        dry = 0.0f;
        wet = 1.0f;
        mix = 1.0f;
    } else if (x < 0.01f) {
        dry = 1.0f;
        wet = 0.0f;
        mix = 0.0f;
    } else {
        dry = x < 1.0f / 3.0f ? 1.0f : std::cos((x - 1.0f / 3.0f) * 3.0f * kPi / 4.0f);
        wet = std::cos((1.0f - x) * kPi / 2.0f);
    }
}

void Reverb::derive(float useDry, float useWet) noexcept
{
    d1_ = damp * 0.4f;
    d2_ = 1.0f - d1_;
    g_ = roomSize <= 0.98f ? 2.0f * roomSize - roomSize * roomSize : 0.98f;
    w1_ = useWet * (width * 0.5f + 0.5f);
    w2_ = useWet * (1.0f - width) * 0.5f;
    dryTarget_ = useDry;
}

void Reverb::applyParameters() noexcept
{
    dry = held(dry, 0.0f, 1.0f, 1.0f);
    wet = std::isfinite(wet) ? std::min(wet, 1.0f) : 0.0f;
    mix = held(mix, 0.0f, 1.0f, 0.4f);
    width = held(width, 0.0f, 1.0f, 1.0f);
    damp = held(damp, 0.0f, 1.0f, 0.5f);
    roomSize = held(roomSize, 0.0f, 1.0f, 0.8f);
    preDelayMs = std::isfinite(preDelayMs) ? std::min(preDelayMs, kMaxPreDelayMs) : 0.0f;
    const float nyquist = float(sampleRate / 2);
    lowCutHz = held(std::isfinite(lowCutHz) ? lowCutHz : 0.0f, 20.0f, std::max(20.0f, nyquist), 20.0f);

    // What this call uses; a new mix gives new `dry` and `wet` that the next call takes up.
    const float useDry = dry, useWet = wet;
    if (!same(mix, seenMix_))
        setMix(mix);
    if (!same(lowCutHz, seenLowCut_))
        lowCut_.filter.frequency = lowCutHz;
    preDelay_.delayMs = preDelayMs;

    derive(useDry, useWet);

    seenDry_ = useDry;
    seenWet_ = useWet;
    seenMix_ = mix;
    seenWidth_ = width;
    seenDamp_ = damp;
    seenRoomSize_ = roomSize;
    seenPreDelay_ = preDelayMs;
    seenLowCut_ = lowCutHz;
}

void Reverb::reset() noexcept
{
    for (int c = 0; c < 2; ++c) {
        for (Line& l : comb_[c]) {
            if (l.buf)
                std::memset(l.buf, 0, sizeof(float) * l.len);
            l.pos = 0;
            l.store = 0.0f;
        }
        for (Line& l : allPass_[c]) {
            if (l.buf)
                std::memset(l.buf, 0, sizeof(float) * l.len);
            l.pos = 0;
        }
    }
    curDry_ = 1.0f;
    curW1_ = curW2_ = 0.0f;
    peakL_ = peakR_ = 0.0f;
    preDelay_.process(nullptr, 0);
    if (silence_) {
        // Flush the shelf's memory with silence; outL_ is free scratch here.
        lowCut_.filter.process(silence_, outL_, 8);
    }
}

namespace {

using Lanes4 = kit::lanes4;
typedef int32_t Ints4 __attribute__((vector_size(16)));

using kit::load4;
using kit::store4;

inline Lanes4 splat(float x) noexcept { return Lanes4{x, x, x, x}; }

// The frames (at most `rest`) before the first of K delay lines wraps, with each line's position
// in p: within them every line reads and writes straight on.
template <unsigned K, typename Line>
unsigned straightRun(Line* lines, unsigned rest, float** p) noexcept
{
    for (unsigned k = 0; k < K; ++k) {
        rest = std::min(rest, lines[k].len - lines[k].pos);
        p[k] = lines[k].buf + lines[k].pos;
    }
    return rest;
}

// Four frames of four combs whose next four delayed samples are y[0..3] (one row per comb): on
// return y holds what each comb writes back at those frames, x (the four frames' input) plus the
// damped feedback. The damping recursion runs one frame per step with one comb per lane, so every
// lane does the one-comb arithmetic in its order; the input is added after the transpose back.
inline void combFour(Lanes4* y, Lanes4& s, Lanes4 x, Lanes4 d1, Lanes4 d2, Lanes4 g) noexcept
{
    kit::transpose4(y[0], y[1], y[2], y[3]);
    for (int j = 0; j < 4; ++j) {
        s = y[j] * d2 + s * d1;
        y[j] = s * g;
    }
    kit::transpose4(y[0], y[1], y[2], y[3]);
    for (int k = 0; k < 4; ++k)
        y[k] = x + y[k];
}

#if LUMORA_REVERB_AVX
#define LUMORA_AVX __attribute__((target("avx")))

// Lane j of row k becomes lane k of row j, in each 128-bit half.
LUMORA_AVX inline void transposeHalves(__m256& a, __m256& b, __m256& c, __m256& d) noexcept
{
    const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
    const __m256 t2 = _mm256_unpacklo_ps(c, d), t3 = _mm256_unpackhi_ps(c, d);
    a = _mm256_shuffle_ps(t0, t2, 0x44);
    b = _mm256_shuffle_ps(t0, t2, 0xee);
    c = _mm256_shuffle_ps(t1, t3, 0x44);
    d = _mm256_shuffle_ps(t1, t3, 0xee);
}

// Both channels' combs side by side: a 256-bit vector holds the left channel in its low half and
// the right one in its high half, so the comb sums, the transposes and the damping recursions
// (combs 0-3 and 4-7 of both channels: two chains instead of four) take one instruction for both
// channels. No FMA: every lane does the 128-bit path's multiplies and adds in its order.
LUMORA_AVX void combsAvx(float* const buf[2][8], const unsigned len[2][8], unsigned pos[2][8],
                         float store[2][8], const float* mono, float* outL, float* outR, unsigned n,
                         float d1s, float d2s, float gs) noexcept
{
    const __m256 d1 = _mm256_set1_ps(d1s), d2 = _mm256_set1_ps(d2s), g = _mm256_set1_ps(gs);
    for (unsigned i = 0; i < n;) {
        unsigned stretch = n - i;
        for (int c = 0; c < 2; ++c)
            for (unsigned k = 0; k < 8; ++k)
                stretch = std::min(stretch, len[c][k] - pos[c][k]);
        float* pL[8];
        float* pR[8];
        for (unsigned k = 0; k < 8; ++k) {
            pL[k] = buf[0][k] + pos[0][k];
            pR[k] = buf[1][k] + pos[1][k];
        }
        const float* m = mono + i;
        float* oL = outL + i;
        float* oR = outR + i;
        __m256 sA = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(store[0])),
                                         _mm_loadu_ps(store[1]), 1);
        __m256 sB = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(store[0] + 4)),
                                         _mm_loadu_ps(store[1] + 4), 1);
        unsigned t = 0;
        for (; t + 4 <= stretch; t += 4) {
            const __m256 x = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(m + t));
            __m256 y[8];
            for (unsigned k = 0; k < 8; ++k)
                y[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(pL[k] + t)),
                                            _mm_loadu_ps(pR[k] + t), 1);
            __m256 sum = _mm256_setzero_ps();
            for (unsigned k = 0; k < 8; ++k)
                sum = _mm256_add_ps(sum, y[k]);
            _mm_storeu_ps(oL + t, _mm256_castps256_ps128(sum));
            _mm_storeu_ps(oR + t, _mm256_extractf128_ps(sum, 1));
            transposeHalves(y[0], y[1], y[2], y[3]);
            transposeHalves(y[4], y[5], y[6], y[7]);
            for (int j = 0; j < 4; ++j) {
                sA = _mm256_add_ps(_mm256_mul_ps(y[j], d2), _mm256_mul_ps(sA, d1));
                sB = _mm256_add_ps(_mm256_mul_ps(y[4 + j], d2), _mm256_mul_ps(sB, d1));
                y[j] = _mm256_mul_ps(sA, g);
                y[4 + j] = _mm256_mul_ps(sB, g);
            }
            transposeHalves(y[0], y[1], y[2], y[3]);
            transposeHalves(y[4], y[5], y[6], y[7]);
            for (unsigned k = 0; k < 8; ++k) {
                const __m256 v = _mm256_add_ps(x, y[k]);
                _mm_storeu_ps(pL[k] + t, _mm256_castps256_ps128(v));
                _mm_storeu_ps(pR[k] + t, _mm256_extractf128_ps(v, 1));
            }
        }
        _mm_storeu_ps(store[0], _mm256_castps256_ps128(sA));
        _mm_storeu_ps(store[1], _mm256_extractf128_ps(sA, 1));
        _mm_storeu_ps(store[0] + 4, _mm256_castps256_ps128(sB));
        _mm_storeu_ps(store[1] + 4, _mm256_extractf128_ps(sB, 1));
        for (; t < stretch; ++t) {
            const float x = m[t];
            float sumL = 0.0f, sumR = 0.0f;
            for (unsigned k = 0; k < 8; ++k) {
                const float yl = pL[k][t], yr = pR[k][t];
                store[0][k] = yl * d2s + store[0][k] * d1s;
                store[1][k] = yr * d2s + store[1][k] * d1s;
                pL[k][t] = x + store[0][k] * gs;
                pR[k][t] = x + store[1][k] * gs;
                sumL += yl;
                sumR += yr;
            }
            oL[t] = sumL;
            oR[t] = sumR;
        }
        for (int c = 0; c < 2; ++c)
            for (unsigned k = 0; k < 8; ++k) {
                pos[c][k] += stretch;
                if (pos[c][k] == len[c][k])
                    pos[c][k] = 0;
            }
        i += stretch;
    }
}

// Eight frames per step of one channel's four all-passes over a stretch (no line wraps in it),
// each lane doing the 128-bit path's arithmetic; returns the frames done.
LUMORA_AVX unsigned allPassesAvx(float* const b[4], float* o, unsigned stretch) noexcept
{
    const __m256 feedback = _mm256_set1_ps(kAllPassFeedback);
    unsigned t = 0;
    for (; t + 8 <= stretch; t += 8) {
        __m256 x = _mm256_loadu_ps(o + t);
        for (unsigned k = 0; k < 4; ++k) {
            const __m256 v = _mm256_loadu_ps(b[k] + t);
            _mm256_storeu_ps(b[k] + t, _mm256_add_ps(x, _mm256_mul_ps(v, feedback)));
            x = _mm256_sub_ps(v, x);
        }
        _mm256_storeu_ps(o + t, x);
    }
    return t;
}
#endif

}  // namespace

// Each channel's eight combs over n frames of mono_, their sums into outL_ and outR_.
void Reverb::runCombs(unsigned n) noexcept
{
#if LUMORA_REVERB_AVX
    if (avx_) {
        float* buf[2][kCombs];
        unsigned len[2][kCombs], pos[2][kCombs];
        float store[2][kCombs];
        for (int c = 0; c < 2; ++c)
            for (unsigned k = 0; k < kCombs; ++k) {
                buf[c][k] = comb_[c][k].buf;
                len[c][k] = comb_[c][k].len;
                pos[c][k] = comb_[c][k].pos;
                store[c][k] = comb_[c][k].store;
            }
        combsAvx(buf, len, pos, store, mono_, outL_, outR_, n, d1_, d2_, g_);
        for (int c = 0; c < 2; ++c)
            for (unsigned k = 0; k < kCombs; ++k) {
                comb_[c][k].pos = pos[c][k];
                comb_[c][k].store = store[c][k];
            }
        return;
    }
#endif
    const float* mono = mono_;
    const Lanes4 d1 = splat(d1_), d2 = splat(d2_), g = splat(g_);
    float* outs[2] = {outL_, outR_};
    for (int c = 0; c < 2; ++c) {
        Line* combs = comb_[c];
        float* __restrict out = outs[c];
        Lanes4 s[2] = {{combs[0].store, combs[1].store, combs[2].store, combs[3].store},
                       {combs[4].store, combs[5].store, combs[6].store, combs[7].store}};
        for (unsigned i = 0; i < n;) {
            float* p[kCombs];
            const unsigned stretch = straightRun<kCombs>(combs, n - i, p);
            const float* m = mono + i;
            float* o = out + i;
            unsigned t = 0;
            for (; t + 4 <= stretch; t += 4) {
                const Lanes4 x = load4(m + t);
                Lanes4 y[kCombs];
                for (unsigned k = 0; k < kCombs; ++k)
                    y[k] = load4(p[k] + t);
                Lanes4 sum = splat(0.0f);
                for (unsigned k = 0; k < kCombs; ++k)
                    sum += y[k];
                store4(o + t, sum);
                combFour(y, s[0], x, d1, d2, g);
                combFour(y + 4, s[1], x, d1, d2, g);
                for (unsigned k = 0; k < kCombs; ++k)
                    store4(p[k] + t, y[k]);
            }
            for (; t < stretch; ++t) {
                const float x = m[t];
                float sum = 0.0f;
                for (unsigned k = 0; k < kCombs; ++k) {
                    const float y = p[k][t];
                    const float v = y * d2_ + s[k / 4][k % 4] * d1_;
                    s[k / 4][k % 4] = v;
                    p[k][t] = x + v * g_;
                    sum += y;
                }
                o[t] = sum;
            }
            for (Line& l : comb_[c]) {
                l.pos += stretch;
                if (l.pos == l.len)
                    l.pos = 0;
            }
            i += stretch;
        }
        for (int h = 0; h < 2; ++h)
            for (int k = 0; k < 4; ++k)
                combs[4 * h + k].store = s[h][k];
    }

}

// Combs and all-passes over one chunk of pre-delayed stereo input, into outL_ and outR_.
//
// The loops run in stretches that end where a line wraps, so no sample tests its position. A
// stretch is shorter than every line, so each position is read before it is written and four
// frames can be read at once. The combs' sum over four frames is then one vector sum in comb
// order; their damping recursions run with one comb per lane after a transpose. The four
// all-passes of a channel run in one pass, four frames per step. Every value and every sum is
// computed as one comb or all-pass per sample in turn would, bit for bit; frames left over at the
// end of a stretch take the one-frame path. With AVX the same lanes run twice as wide (combsAvx,
// allPassesAvx).
void Reverb::runChunk(const float* in, unsigned n) noexcept
{
    float* __restrict mono = mono_;
    const Lanes4 inputGain = splat(kCombInputGain);
    unsigned f = 0;
    for (; f + 4 <= n; f += 4) {
        const Lanes4 a = load4(in + 2 * f), b = load4(in + 2 * f + 4);
        const Lanes4 l = __builtin_shufflevector(a, b, 0, 2, 4, 6);
        const Lanes4 r = __builtin_shufflevector(a, b, 1, 3, 5, 7);
        store4(mono + f, (l + r) * inputGain);
    }
    for (; f < n; ++f)
        mono[f] = (in[2 * f] + in[2 * f + 1]) * kCombInputGain;

    runCombs(n);

    float* outs[2] = {outL_, outR_};
    const Lanes4 feedback = splat(kAllPassFeedback);
    for (int c = 0; c < 2; ++c) {
        Line* lines = allPass_[c];
        float* __restrict out = outs[c];
        for (unsigned i = 0; i < n;) {
            float* b[kAllPasses];
            const unsigned stretch = straightRun<kAllPasses>(lines, n - i, b);
            float* o = out + i;
            unsigned t = 0;
#if LUMORA_REVERB_AVX
            if (avx_)
                t = allPassesAvx(b, o, stretch);
#endif
            for (; t + 4 <= stretch; t += 4) {
                Lanes4 x = load4(o + t);
                for (unsigned k = 0; k < kAllPasses; ++k) {
                    const Lanes4 v = load4(b[k] + t);
                    store4(b[k] + t, x + v * feedback);
                    x = v - x;
                }
                store4(o + t, x);
            }
            for (; t < stretch; ++t) {
                float x = o[t];
                for (unsigned k = 0; k < kAllPasses; ++k) {
                    const float v = b[k][t];
                    b[k][t] = x + v * kAllPassFeedback;
                    x = v - x;
                }
                o[t] = x;
            }
            for (unsigned k = 0; k < kAllPasses; ++k) {
                lines[k].pos += stretch;
                if (lines[k].pos == lines[k].len)
                    lines[k].pos = 0;
            }
            i += stretch;
        }
    }
}

// Dry input plus the all-passes' output with the gains ramping across the chunk, four frames per
// step (one frame per lane, interleaved to left, right pairs for the dry part and the store), and
// the chunk's largest |wet| per channel. Every lane computes what the one-frame loop would; the
// peaks are maxima of the same values (a NaN skipped as std::max skips it), so the result is the
// same bit for bit.
void Reverb::blend(const float* x, float* y, unsigned c, float dDry, float dW1, float dW2, float& peakL,
                   float& peakR) const noexcept
{
    const float* aL = outL_;
    const float* aR = outR_;
    const Lanes4 cd = splat(curDry_), c1 = splat(curW1_), c2 = splat(curW2_);
    const Lanes4 sd = splat(dDry), s1 = splat(dW1), s2 = splat(dW2);
    const Ints4 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    Ints4 frame = {0, 1, 2, 3};
    const Ints4 four = {4, 4, 4, 4};
    Lanes4 pkL = splat(0.0f), pkR = splat(0.0f);
    unsigned i = 0;
    for (; i + 4 <= c; i += 4, frame += four) {
        const Lanes4 fi = __builtin_convertvector(frame, Lanes4);
        const Lanes4 gd = cd + sd * fi;
        const Lanes4 g1 = c1 + s1 * fi;
        const Lanes4 g2 = c2 + s2 * fi;
        const Lanes4 l = load4(aL + i), r = load4(aR + i);
        const Lanes4 wetL = l * g1 + r * g2;
        const Lanes4 wetR = r * g1 + l * g2;
        const Lanes4 sizeL = (Lanes4)((Ints4)wetL & magnitude);
        const Lanes4 sizeR = (Lanes4)((Ints4)wetR & magnitude);
        pkL = sizeL > pkL ? sizeL : pkL;
        pkR = sizeR > pkR ? sizeR : pkR;
        const Lanes4 gLo = __builtin_shufflevector(gd, gd, 0, 0, 1, 1);
        const Lanes4 gHi = __builtin_shufflevector(gd, gd, 2, 2, 3, 3);
        const Lanes4 wLo = __builtin_shufflevector(wetL, wetR, 0, 4, 1, 5);
        const Lanes4 wHi = __builtin_shufflevector(wetL, wetR, 2, 6, 3, 7);
        store4(y + 2 * i, load4(x + 2 * i) * gLo + wLo);
        store4(y + 2 * i + 4, load4(x + 2 * i + 4) * gHi + wHi);
    }
    float pL = 0.0f, pR = 0.0f;
    for (int k = 0; k < 4; ++k) {
        pL = pkL[k] > pL ? pkL[k] : pL;
        pR = pkR[k] > pR ? pkR[k] : pR;
    }
    for (; i < c; ++i) {
        const float fi = float(i);
        const float gd = curDry_ + dDry * fi;
        const float g1 = curW1_ + dW1 * fi;
        const float g2 = curW2_ + dW2 * fi;
        const float wetL = aL[i] * g1 + aR[i] * g2;
        const float wetR = aR[i] * g1 + aL[i] * g2;
        pL = std::max(pL, std::fabs(wetL));
        pR = std::max(pR, std::fabs(wetR));
        y[2 * i] = x[2 * i] * gd + wetL;
        y[2 * i + 1] = x[2 * i + 1] * gd + wetR;
    }
    peakL = pL;
    peakR = pR;
}

bool Reverb::process(float* input, float* output, unsigned n)
{
    switch (state_) {
    case State::Off:
        if (enabled)
            state_ = State::FadingIn;
        break;
    case State::FadingIn:
        if (!enabled) {
            reset();
            state_ = State::Off;
        }
        break;
    case State::On:
        if (!enabled)
            state_ = State::Tail;
        break;
    case State::Tail:
    case State::FadingOut:
        if (enabled)
            state_ = State::On;
        break;
    }
    if (n == 0 || !output || state_ == State::Off || !memory_)
        return false;

    if (sampleRate != seenRate_) {
        seenRate_ = sampleRate;
        lowCut_.filter.samplerate = sampleRate;
        preDelay_.sampleRate = sampleRate;
    }
    if (!same(dry, seenDry_) || !same(wet, seenWet_) || !same(mix, seenMix_) ||
        !same(width, seenWidth_) || !same(damp, seenDamp_) || !same(roomSize, seenRoomSize_) ||
        !same(preDelayMs, seenPreDelay_) || !same(lowCutHz, seenLowCut_))
        applyParameters();

    for (unsigned done = 0; done < n;) {
        const unsigned c = std::min(kChunk, n - done);
        float* x = input ? input + 2 * size_t(done) : silence_;
        float* y = output + 2 * size_t(done);
        done += c;

        if (state_ == State::Off) {
            // The tail ended earlier in this call: the rest passes dry.
            if (x != y)
                std::memmove(y, x, 2 * sizeof(float) * c);
            continue;
        }

        const bool listening = state_ == State::On || state_ == State::FadingIn;
        float* reverbIn = listening ? x : silence_;
        float* pre = preDelay_.processWithFx(reverbIn, int(c), lowCutHz > 20.0f ? &lowCut_ : nullptr);
        runChunk(pre ? pre : silence_, c);

        float dryEnd = dryTarget_, w1End = w1_, w2End = w2_;
        if (state_ == State::Tail) {
            dryEnd = 1.0f;
        } else if (state_ == State::FadingOut) {
            dryEnd = 1.0f;
            w1End = w2End = 0.0f;
        }
        const float fc = float(c);
        const float dDry = (dryEnd - curDry_) / fc;
        const float dW1 = (w1End - curW1_) / fc;
        const float dW2 = (w2End - curW2_) / fc;
        float peakL = 0.0f, peakR = 0.0f;
        blend(x, y, c, dDry, dW1, dW2, peakL, peakR);
        curDry_ = dryEnd;
        curW1_ = w1End;
        curW2_ = w2End;
        peakL_ = peakL;
        peakR_ = peakR;

        if (state_ == State::FadingIn) {
            state_ = State::On;
        } else if (state_ == State::Tail) {
            // Silence counts as the end too: with no wet gain the peak stays exactly 0.
            if (std::max(peakL, peakR) < kTailEnd)
                state_ = State::FadingOut;
        } else if (state_ == State::FadingOut) {
            reset();
            state_ = State::Off;
        }
    }
    return true;
}
