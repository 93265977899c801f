#pragma once
// Pan-law tables shared by the resynthesis: an equal-power law (partials) and a compromise law,
// the geometric mean of the linear and the equal-power laws (noise and mixed voices), each as
// gains and as dB. A pan position x runs from 0 (left) to 1 (right); the left gain is
// table[trunc(x·128)], the right gain table[128 − trunc(x·128)].
#include "vocoder/setup.h"

inline constexpr int PAN_TABLE_STEPS = 128;

struct pan_state {
    float* equal_power_mag;  // [129]: cos θ, θ = (k/128)·π/2; entry 128 repeats entry 127
    float* equal_power_db;   // [129]
    float* compromise_mag;   // [129]: sqrt((π/2 − θ)·(2/π)·cos θ), −4.5 dB at the centre
    float* compromise_db;    // [129]
};

// Null when memory runs out (the setup is not read).
pan_state* pan_init(const setup* s);
void pan_destroy(pan_state* pan);

// The two gains of position x (0 … 1) from the named table.
void pan_get_equal_power_mag(const pan_state* pan, float* left, float* right, float x);
void pan_get_equal_power_db(const pan_state* pan, float* left, float* right, float x);
void pan_get_compromise_mag(const pan_state* pan, float* left, float* right, float x);
void pan_get_compromise_db(const pan_state* pan, float* left, float* right, float x);

// x moved by meta pan − 0.5 and held to [0, 1]; x itself when the meta pan is exactly 0.5.
float apply_meta_pan(float meta_pan, float x);
// Meta pan below the centre scales x towards 0, above it pushes x towards 1.
float apply_meta_pan_but_fancy(float meta_pan, float x);
