#pragma once
// Feedback compressor of the mastering chain. The detector and the gain computer work in a fast
// logarithmic domain built on the float bit pattern; the ratio is quantised to a fixed table.
#include "fx/FX.h"

class Compressor : public FX {
public:
    explicit Compressor(uint32_t sampleRate) noexcept;

    bool process(float* input, float* output, unsigned numberOfFrames) override;

    float inputGain = 0.0f;     // dB, −24 … 24
    float outputGain = 0.0f;    // dB, −24 … 24
    float wetDry = 1.0f;        // 0 dry … 1 wet
    float attackSec = 0.003f;   // 0.0001 … 1
    float release = 0.3f;       // s, 0.1 … 4
    float ratio = 3.0f;         // quantised to {1.5, 2, 3, 4, 5, 10}
    float thresholdDb = 0.0f;   // −40 … 0
    float hpCutoff = 1.0f;      // detector high-pass, Hz, 1 … 10,000 (≤ 20: none)

private:
    void holdHpCutoff() noexcept;
    void holdAttack() noexcept;
    void holdRelease() noexcept;
    void updateDetectorFilter() noexcept;
    void updateAttack() noexcept;
    void updateRelease() noexcept;
    void updateCurve() noexcept;
    void updateGainTargets() noexcept;
    float rate() const noexcept { return sampleRate > 0 ? float(sampleRate) : 1.0f; }

    FadeSwitch fade_;

    // Values last taken up.
    uint32_t seenRate_;
    float seenInputGain_, seenOutputGain_, seenWetDry_, seenAttack_, seenRelease_, seenRatio_,
        seenThreshold_, seenHpCutoff_;

    int ratioIndex_ = 2;
    float slope_ = 0.0f, offset_ = 0.0f;  // reduction curve, in units of 2^-28
    float attackCoef_ = 0.0f, releaseCoef_ = 0.0f;
    float a_ = 0.0f, b_ = 0.0f;          // detector high-pass coefficients
    float L_[2] = {0.0f, 0.0f};          // detector high-pass states, per channel
    float K_[2] = {0.0f, 0.0f};
    float N_ = 0.0f;                     // detector level
    float J_ = 0.0f;                     // smoothed reduction, times 2^28
    float targetF0_ = 0.0f, targetF1_ = 1.0f, targetE_ = 1.0f / 128.0f;  // what the settings ask for
    float F0_ = 0.0f, F1_ = 1.0f;        // dry and wet output gains
    float E_ = 1.0f / 128.0f;            // detector input scale
    float dF0_ = 0.0f, dF1_ = 0.0f, dE_ = 0.0f;
    float meter_ = 1.0f;
};
