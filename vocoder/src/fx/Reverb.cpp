#include "fx/Reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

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

// Combs and all-passes over one chunk of pre-delayed stereo input, into outL_ and outR_.
//
// The loops run in stretches that end where a line wraps, so no sample tests its position. Within
// a stretch shorter than every line involved, each line is read before it is written at every
// position: the all-passes are element by element (vectorised), and the eight combs of a channel
// run side by side, their damping recursions overlapping. Every value and every sum is computed
// as one comb or all-pass per sample in turn would (comb sums in comb order), bit for bit.
void Reverb::runChunk(const float* in, unsigned n) noexcept
{
    float* __restrict mono = mono_;
    for (unsigned i = 0; i < n; ++i)
        mono[i] = (in[2 * i] + in[2 * i + 1]) * kCombInputGain;

    const float d1 = d1_, d2 = d2_, g = g_;
    float* outs[2] = {outL_, outR_};
    for (int c = 0; c < 2; ++c) {
        float* __restrict out = outs[c];
        Line* combs = comb_[c];
        float s0 = combs[0].store, s1 = combs[1].store, s2 = combs[2].store, s3 = combs[3].store;
        float s4 = combs[4].store, s5 = combs[5].store, s6 = combs[6].store, s7 = combs[7].store;
        for (unsigned i = 0; i < n;) {
            unsigned stretch = n - i;
            for (unsigned k = 0; k < kCombs; ++k)
                stretch = std::min(stretch, combs[k].len - combs[k].pos);
            float* __restrict p0 = combs[0].buf + combs[0].pos;
            float* __restrict p1 = combs[1].buf + combs[1].pos;
            float* __restrict p2 = combs[2].buf + combs[2].pos;
            float* __restrict p3 = combs[3].buf + combs[3].pos;
            float* __restrict p4 = combs[4].buf + combs[4].pos;
            float* __restrict p5 = combs[5].buf + combs[5].pos;
            float* __restrict p6 = combs[6].buf + combs[6].pos;
            float* __restrict p7 = combs[7].buf + combs[7].pos;
            const float* __restrict m = mono + i;
            float* __restrict o = out + i;
            for (unsigned t = 0; t < stretch; ++t) {
                const float x = m[t];
                const float y0 = p0[t], y1 = p1[t], y2 = p2[t], y3 = p3[t];
                const float y4 = p4[t], y5 = p5[t], y6 = p6[t], y7 = p7[t];
                s0 = y0 * d2 + s0 * d1;
                s1 = y1 * d2 + s1 * d1;
                s2 = y2 * d2 + s2 * d1;
                s3 = y3 * d2 + s3 * d1;
                s4 = y4 * d2 + s4 * d1;
                s5 = y5 * d2 + s5 * d1;
                s6 = y6 * d2 + s6 * d1;
                s7 = y7 * d2 + s7 * d1;
                p0[t] = x + s0 * g;
                p1[t] = x + s1 * g;
                p2[t] = x + s2 * g;
                p3[t] = x + s3 * g;
                p4[t] = x + s4 * g;
                p5[t] = x + s5 * g;
                p6[t] = x + s6 * g;
                p7[t] = x + s7 * g;
                o[t] = (((((((0.0f + y0) + y1) + y2) + y3) + y4) + y5) + y6) + y7;
            }
            for (unsigned k = 0; k < kCombs; ++k) {
                combs[k].pos += stretch;
                if (combs[k].pos == combs[k].len)
                    combs[k].pos = 0;
            }
            i += stretch;
        }
        combs[0].store = s0;
        combs[1].store = s1;
        combs[2].store = s2;
        combs[3].store = s3;
        combs[4].store = s4;
        combs[5].store = s5;
        combs[6].store = s6;
        combs[7].store = s7;

        for (Line& l : allPass_[c]) {
            for (unsigned i = 0; i < n;) {
                const unsigned stretch = std::min(n - i, l.len - l.pos);
                float* __restrict b = l.buf + l.pos;
                float* __restrict o = out + i;
                for (unsigned t = 0; t < stretch; ++t) {
                    const float x = o[t];
                    const float v = b[t];
                    b[t] = x + v * kAllPassFeedback;
                    o[t] = v - x;
                }
                l.pos += stretch;
                if (l.pos == l.len)
                    l.pos = 0;
                i += stretch;
            }
        }
    }
}

namespace {
typedef float Lanes4 __attribute__((vector_size(16)));
typedef int32_t Ints4 __attribute__((vector_size(16)));
}  // namespace

// Dry input plus the all-passes' output with the gains ramping across the chunk, two frames per
// step (left, right, left, right lanes), and the chunk's largest |wet| per channel. Every lane
// computes what the one-frame loop would; the peaks are maxima of the same values (a NaN skipped
// as std::max skips it), so the result is the same bit for bit.
void Reverb::blend(const float* x, float* y, unsigned c, float dDry, float dW1, float dW2, float& peakL,
                   float& peakR) const noexcept
{
    const float* aL = outL_;
    const float* aR = outR_;
    const Lanes4 cd = {curDry_, curDry_, curDry_, curDry_};
    const Lanes4 c1 = {curW1_, curW1_, curW1_, curW1_};
    const Lanes4 c2 = {curW2_, curW2_, curW2_, curW2_};
    const Ints4 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    Lanes4 peak = {0.0f, 0.0f, 0.0f, 0.0f};
    unsigned i = 0;
    for (; i + 2 <= c; i += 2) {
        const float f0 = float(i), f1 = float(i + 1);
        const Lanes4 fi = {f0, f0, f1, f1};
        const Lanes4 gd = cd + dDry * fi;
        const Lanes4 g1 = c1 + dW1 * fi;
        const Lanes4 g2 = c2 + dW2 * fi;
        const Lanes4 a = {aL[i], aR[i], aL[i + 1], aR[i + 1]};
        const Lanes4 swapped = {aR[i], aL[i], aR[i + 1], aL[i + 1]};
        const Lanes4 w = a * g1 + swapped * g2;
        Lanes4 in;
        std::memcpy(&in, x + 2 * i, sizeof in);
        const Lanes4 out = in * gd + w;
        std::memcpy(y + 2 * i, &out, sizeof out);
        const Lanes4 size = (Lanes4)((Ints4)w & magnitude);
        peak = size > peak ? size : peak;
    }
    float pL = peak[2] > peak[0] ? peak[2] : peak[0];
    float pR = peak[3] > peak[1] ? peak[3] : peak[1];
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
