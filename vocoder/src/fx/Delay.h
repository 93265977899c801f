#pragma once
// Stereo delay line (the reverb's pre-delay). A change of delay time is crossfaded over one block,
// so it never clicks. Not an effect of its own: it has no switch.
#include <cstdint>
#include <limits>

class FX;

class Delay {
public:
    Delay(unsigned maximumDelayMs, unsigned maximumSampleRate, unsigned maximumFrames,
          unsigned sampleRate) noexcept;
    ~Delay();
    Delay(const Delay&) = delete;
    Delay& operator=(const Delay&) = delete;

    // Writes `frames` stereo frames and returns as many delayed ones (valid until the next call).
    // A null input resets the line and returns null; so does a line whose buffers are missing.
    float* process(float* input, int frames) noexcept;
    // As `process`, but the input is written into the line through `fx` (when it writes; else
    // copied unchanged).
    float* processWithFx(float* input, int frames, FX* fx) noexcept;

    float delayMs = 0.0f;  // 0 … the maximum delay
    uint32_t sampleRate;

    unsigned lineFrames() const noexcept { return R_; }

private:
    void reset() noexcept;
    void write(float* input, unsigned frames, FX* fx) noexcept;
    // Copies n frames starting at line frame `from` into `out`, silence for frames never written.
    void gather(unsigned from, unsigned n, float* out) const noexcept;
    unsigned validPrefix(unsigned from, unsigned n) const noexcept;

    float maxDelayMs_;
    unsigned maxFrames_;
    unsigned R_;              // line length in frames
    float* line_ = nullptr;   // R_ frames + an extension of maxFrames_
    float* scratchOld_ = nullptr;
    float* scratchNew_ = nullptr;
    unsigned writePos_ = 0;
    unsigned readPos_ = 0;
    unsigned written_ = 0;    // frames written since the reset, at most R_
    double samplesPerMs_;
    uint32_t seenRate_;
    // The delay in use; NaN when it must be recomputed (never equal to any value written).
    float lastDelay_ = std::numeric_limits<float>::quiet_NaN();
};
