#pragma once
// Stereo comb-and-all-pass reverb of the mastering chain (eight damped combs and four series
// all-passes per channel) behind a pre-delay with an optional low cut. Switching it off lets the
// tail ring out on silence before it stops writing.
#include "fx/Delay.h"
#include "fx/FX.h"
#include "kit/filter.h"

class Reverb : public FX {
public:
    static constexpr unsigned kChunk = 1024;        // frames per processing chunk
    static constexpr float kTailEnd = 0.0001f;      // wet peak under which a tail is over

    Reverb(uint32_t sampleRate, uint32_t maximumSampleRate) noexcept;
    ~Reverb() override;

    // A null input is read as silence.
    bool process(float* input, float* output, unsigned numberOfFrames) override;

    float dry = 0.9876884f;  // 0 … 1; derived from `mix`, or set directly
    float wet = 0.5877852f;  // … 1; derived from `mix`, or set directly
    float mix = 0.4f;        // 0 … 1
    float width = 1.0f;      // 0 … 1
    float damp = 0.5f;       // 0 … 1
    float roomSize = 0.8f;   // 0 … 1
    float preDelayMs = 0.0f; // … 500
    float lowCutHz = 0.0f;   // 20 … sampleRate / 2; 20 means no low cut

    // The combs (both channels side by side) and the all-passes run in 256-bit vectors where the
    // processor has AVX (chosen at construction); off, or without AVX, they take the 128-bit path.
    // Same bits either way. Returns whether the AVX path is now in use.
    bool useAvx(bool on) noexcept;

private:
    enum class State { Off, FadingOut, Tail, On, FadingIn };
    static constexpr unsigned kCombs = 8, kAllPasses = 4;

    // The low shelf as an effect, so that the pre-delay can write through it.
    class LowCut final : public FX {
    public:
        explicit LowCut(uint32_t rate) noexcept : FX(rate), filter(kit::Filter::Type::LowShelf, rate) {}
        bool process(float* input, float* output, unsigned frames) override
        {
            return filter.process(input, output, frames);
        }
        kit::Filter filter;
    };

    struct Line {
        float* buf = nullptr;
        unsigned len = 0;
        unsigned pos = 0;
        float store = 0.0f;  // damping memory (combs only)
    };

    void applyParameters() noexcept;
    void derive(float useDry, float useWet) noexcept;
    void setMix(float x) noexcept;
    void reset() noexcept;
    void runChunk(const float* in, unsigned frames) noexcept;
    void runCombs(unsigned frames) noexcept;
    void blend(const float* x, float* y, unsigned frames, float dDry, float dW1, float dW2, float& peakL,
               float& peakR) const noexcept;

    State state_ = State::Off;
    bool avx_ = false;
    Delay preDelay_;
    LowCut lowCut_;

    float* memory_ = nullptr;  // every line and scratch buffer, in one block
    Line comb_[2][kCombs];
    Line allPass_[2][kAllPasses];
    float* silence_ = nullptr;  // kChunk stereo frames of zeros
    float* mono_ = nullptr;     // kChunk comb inputs
    float* outL_ = nullptr;     // kChunk reverb outputs per channel
    float* outR_ = nullptr;

    // Values last used.
    uint32_t seenRate_;
    float seenDry_, seenWet_, seenMix_, seenWidth_, seenDamp_, seenRoomSize_, seenPreDelay_,
        seenLowCut_;

    float dryTarget_ = 1.0f;
    float d1_ = 0.0f, d2_ = 1.0f, g_ = 0.0f, w1_ = 0.0f, w2_ = 0.0f;
    float curDry_ = 1.0f, curW1_ = 0.0f, curW2_ = 0.0f;
    float peakL_ = 0.0f, peakR_ = 0.0f;
};
