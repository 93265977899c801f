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
void Reverb::runChunk(const float* in, unsigned n) noexcept
{
    for (unsigned i = 0; i < n; ++i)
        mono_[i] = (in[2 * i] + in[2 * i + 1]) * kCombInputGain;

    const float d1 = d1_, d2 = d2_, g = g_;
    float* outs[2] = {outL_, outR_};
    for (int c = 0; c < 2; ++c) {
        float* out = outs[c];
        std::memset(out, 0, sizeof(float) * n);
        for (Line& l : comb_[c]) {
            float* buf = l.buf;
            unsigned pos = l.pos;
            float store = l.store;
            const unsigned len = l.len;
            for (unsigned i = 0; i < n; ++i) {
                const float y = buf[pos];
                store = y * d2 + store * d1;
                buf[pos] = mono_[i] + store * g;
                if (++pos == len)
                    pos = 0;
                out[i] += y;
            }
            l.pos = pos;
            l.store = store;
        }
        for (Line& l : allPass_[c]) {
            float* buf = l.buf;
            unsigned pos = l.pos;
            const unsigned len = l.len;
            for (unsigned i = 0; i < n; ++i) {
                const float x = out[i];
                const float b = buf[pos];
                buf[pos] = x + b * kAllPassFeedback;
                out[i] = b - x;
                if (++pos == len)
                    pos = 0;
            }
            l.pos = pos;
        }
    }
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
        for (unsigned i = 0; i < c; ++i) {
            const float fi = float(i);
            const float gd = curDry_ + dDry * fi;
            const float g1 = curW1_ + dW1 * fi;
            const float g2 = curW2_ + dW2 * fi;
            const float aL = outL_[i], aR = outR_[i];
            const float wetL = aL * g1 + aR * g2;
            const float wetR = aR * g1 + aL * g2;
            peakL = std::max(peakL, std::fabs(wetL));
            peakR = std::max(peakR, std::fabs(wetR));
            y[2 * i] = x[2 * i] * gd + wetL;
            y[2 * i + 1] = x[2 * i + 1] * gd + wetR;
        }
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
