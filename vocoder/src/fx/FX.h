#pragma once
// Base of the effect classes: interleaved stereo floats in, interleaved stereo floats out.
//
// Parameters are public members that the caller writes between calls, on the thread that calls
// `process`; each class notices a change at the start of its next `process` call and holds the
// value to its range (the held value is written back to the member).
#include <cmath>
#include <cstdint>
#include <cstring>

// Switching an effect on and off without a click: a switched-on effect fades in over its next
// block, a switched-off one fades out over its next block and then stops writing.
class FadeSwitch {
public:
    enum class State { Off, FadingIn, On, FadingOut };

    // At the start of a block: follows `enabled`; false when the effect writes nothing this block.
    bool follow(bool enabled) noexcept
    {
        switch (state) {
        case State::Off:
            if (enabled)
                state = State::FadingIn;
            break;
        case State::FadingIn:
            if (!enabled)
                state = State::Off;
            break;
        case State::On:
            if (!enabled)
                state = State::FadingOut;
            break;
        case State::FadingOut:
            if (enabled)
                state = State::On;
            break;
        }
        return state != State::Off;
    }

    // At the end of a block: the fade has run its course. True when the effect has just gone off.
    bool settle() noexcept
    {
        if (state == State::FadingIn) {
            state = State::On;
        } else if (state == State::FadingOut) {
            state = State::Off;
            return true;
        }
        return false;
    }

    State state = State::Off;
};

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
