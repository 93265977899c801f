#pragma once
// The audio kit's biquad after the Audio EQ Cookbook (low shelf, high shelf, peaking EQ), on
// interleaved stereo floats with one memory per channel.
//
// Parameters are public members written between calls; `process` notices a change and recomputes
// the coefficients before filtering. Coefficients and channel memories are double precision.

namespace kit {

class Filter {
public:
    enum class Type { LowShelf, HighShelf, Parametric };

    Filter(Type type, unsigned samplerate) noexcept;

    // Filters `frames` interleaved stereo frames (in place allowed). A disabled filter leaves the
    // output untouched and returns false.
    bool process(const float* input, float* output, unsigned frames) noexcept;

    // Clears both channel memories.
    void reset() noexcept;

    Type type;
    float frequency = 1000.0f;  // Hz, held to 1 Hz … 0.49 × samplerate
    float decibel = 0.0f;       // gain in dB, held to ±48 dB
    float slope = 0.7071f;      // shelf slope S (shelves), held to 0.01 … 1
    float octave = 1.0f;        // bandwidth in octaves (peaking), held to 0.01 … 10
    bool enabled = false;
    unsigned samplerate;

    // The coefficients in use, normalised so that a0 = 1: {b0, b1, b2, a1, a2}.
    void coefficients(double out[5]) noexcept;

private:
    void update() noexcept;

    double b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
    double x1_[2] = {0, 0}, x2_[2] = {0, 0}, y1_[2] = {0, 0}, y2_[2] = {0, 0};
    // The parameters the coefficients were computed from.
    float f_ = -1.0f, db_ = 0.0f, s_ = 0.0f, oct_ = 0.0f;
    unsigned rate_ = 0;
};

}  // namespace kit
