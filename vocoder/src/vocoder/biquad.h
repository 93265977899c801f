#pragma once
// The engine's second-order IIR filter: seven response designs, direct form I, on mono blocks or
// interleaved stereo with separate channel memories.
#include <cstdint>

// Response types of biquad_set_response.
enum {
    BIQUAD_LOWPASS = 0,           // Audio EQ Cookbook
    BIQUAD_BANDPASS = 1,          // Audio EQ Cookbook, constant 0 dB peak gain
    BIQUAD_HIGHPASS = 2,          // Audio EQ Cookbook
    BIQUAD_CRITICAL_LOWPASS = 3,  // double real pole, −6 dB at f
    BIQUAD_CRITICAL_HIGHPASS = 4,
    BIQUAD_BUTTERWORTH_LOWPASS = 5,
    BIQUAD_BUTTERWORTH_HIGHPASS = 6,
};

struct biquad_state {
    int32_t type;   // the last response type designed
    float a0;       // unnormalised a0 of types 0–2 (1 + α); not used for filtering
    float a1, a2, b0, b1, b2;  // normalised (a0 = 1)
    float x1, x2, y1, y2;      // first (mono or left) channel
    float rx1, rx2, ry1, ry2;  // second (right) channel
};

biquad_state* biquad_init();  // all zero: outputs silence until designed; null when memory runs out
void biquad_destroy(biquad_state* b);
// Designs the coefficients; memories are kept. An unknown type or settings that give no finite
// filter are logged and leave a pass-through (b0 = 1, the rest 0).
void biquad_set_response(biquad_state* b, int type, int sample_rate, float f, float q);
void biquad_filter(biquad_state* b, float* x, int n);
void biquad_filter_stereo_interleaved(biquad_state* b, float* x, int frames);
void biquad_reset_memory(biquad_state* b);  // first channel only
