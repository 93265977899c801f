#pragma once
// Mono rational resampler with 10-tap windowed-sinc interpolation; carries its history and
// fractional read position across calls. The output lags the input by 6 input samples.
#include "vocoder/kesh_util.h"

constexpr int RESAMPLER_TAPS = 10;
constexpr int RESAMPLER_BUFFER = 16640;

struct resampler_state {
    sinc_table* table;  // 10 taps
    float* history;     // [RESAMPLER_BUFFER]: the last 10 samples of the previous call, then this call's
    float* output;      // [RESAMPLER_BUFFER]
    double fraction;    // read position carried between calls
};

resampler_state* resampler_init();  // null when memory runs out
void resampler_destroy(resampler_state* r);
// Reads n samples from buf and writes the output back into buf (which must have room for it);
// the step is num/den input samples per output sample. Returns the number of outputs, or 0
// (state untouched) when n + 10 exceeds the history, n < 0, or num or den is not positive.
int resampler_resample_mono(resampler_state* r, int num, int den, float* buf, int n);
