#pragma once
// Base of the effect classes: interleaved stereo floats in, interleaved stereo floats out.
//
// Parameters are public members that the caller writes between calls, on the thread that calls
// `process`; each class notices a change at the start of its next `process` call and holds the
// value to its range (the held value is written back to the member).
#include <cmath>
#include <cstdint>
#include <cstring>

class FX {
public:
    explicit FX(uint32_t rate) noexcept : sampleRate(rate) {}

    // Processes `numberOfFrames` stereo frames; input and output may be the same buffer. Returns
    // whether `output` was written; when it returns false the output buffer is untouched.
    virtual bool process(float* input, float* output, unsigned numberOfFrames) = 0;
    virtual ~FX() = default;

    FX(const FX&) = delete;
    FX& operator=(const FX&) = delete;

    bool enabled = false;
    uint32_t sampleRate;

protected:
    // v held to lo … hi; a value that is not a finite number becomes `fallback`.
    static float held(float v, float lo, float hi, float fallback) noexcept
    {
        if (!std::isfinite(v))
            return fallback;
        return v < lo ? lo : (v > hi ? hi : v);
    }

    // Change test on the bit pattern, so that a NaN left in a member does not count as a new value
    // on every call.
    static bool same(float a, float b) noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }
};
