#pragma once
// Look-ahead peak limiter: the signal is delayed by 32 frames while an envelope that follows the
// held peak (1 ms attack) sets its gain, so that peaks are pulled towards the ceiling.
#include "fx/FX.h"

class Limiter : public FX {
public:
    static constexpr unsigned kLookahead = 32;  // frames

    explicit Limiter(uint32_t sampleRate) noexcept;

    bool process(float* input, float* output, unsigned numberOfFrames) override;

    float ceilingDb = 0.0f;    // −40 … 0
    float thresholdDb = 0.0f;  // −40 … 0
    float releaseSec = 0.05f;  // 0.001 … 1

private:
    void updateRate() noexcept;
    void updateRelease() noexcept;
    void updateThreshold() noexcept;
    void updateCeiling() noexcept;
    void clearRing() noexcept;

    FadeSwitch fade_;
    uint32_t seenRate_;
    float seenCeiling_, seenThreshold_, seenRelease_;

    float ring_[2 * kLookahead];
    unsigned pos_ = 0;
    float v_ = 1.0f;       // held peak
    unsigned holdCount_ = 0;
    float F_ = 1.0f;       // envelope
    float attackCoef_ = 0.0f, releaseCoef_ = 0.0f;
    float Lt_ = 1.0f;      // threshold level
    float Lc_ = 1.0f;      // ceiling gain
    float wet_ = 0.0f, dry_ = 1.0f;
    float meter_ = 1.0f;
};
