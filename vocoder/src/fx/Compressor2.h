#pragma once
// Soft-knee compressor with an optional side-chain input (the de-esser's gain stage). It has no
// fade states: when disabled it ramps back to unity gain over one block and then stops writing.
#include <limits>

#include "fx/FX.h"

class Compressor2 : public FX {
public:
    explicit Compressor2(uint32_t sampleRate) noexcept;

    bool process(float* input, float* output, unsigned numberOfFrames) override;
    // The gain is computed from `sidechain` and applied to `input`. A null side chain is read as
    // the input itself.
    bool processWithSidechain(float* input, float* sidechain, float* output, unsigned numberOfFrames);

    float attackSec = 0.05f;    // 90 % of a downward gain step, 0.00001 … 10
    float holdSec = 0.005f;     // 0 … 1
    float releaseSec = 0.05f;   // 90 % of an upward gain step, 0.00001 … 10
    float ratio = 4.0f;         // 1 … 1,000
    float thresholdDb = -6.0f;  // −60 … 0
    float kneeDb = 6.0f;        // full knee width, 0 … 12
    float makeupDb = 0.0f;      // −24 … 24
    bool autoMakeup = true;     // add the gain that restores a full-scale peak

private:
    void updateTimes() noexcept;
    void updateKnee() noexcept;

    uint32_t seenRate_;
    float seenAttack_, seenHold_, seenRelease_, seenRatio_, seenThreshold_, seenKnee_, seenMakeup_;
    bool seenAutoMakeup_;

    float attackCoef_ = 0.0f, releaseCoef_ = 0.0f;
    uint32_t holdSamples_ = 0;
    float P_ = 1.0f;       // upper knee point
    float s0_ = 1.0f;      // knee slope
    float beta0_ = 1.0f, beta1_ = 0.0f;
    float e_ = 0.0f;       // 1/ratio − 1
    float M_ = 1.0f;       // make-up gain
    // 10^(kneeDb/40) and 10^(makeupDb/20) with the settings they were computed for (NaN: none yet).
    float kneeOfU_ = std::numeric_limits<float>::quiet_NaN(), u_ = 1.0f;
    float makeupOfGain_ = std::numeric_limits<float>::quiet_NaN(), makeupGain_ = 1.0f;
    float gain_ = 1.0f;
    float meter_ = 1.0f;
    uint32_t holdCounter_ = 0;
};
