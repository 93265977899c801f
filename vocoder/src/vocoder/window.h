#pragma once
// Analysis and synthesis windows: a setup's precomputed periodic Hann and square-root Welch
// windows with their normalisers (window sums in dB), and windows computed on the fly.
#include "vocoder/setup.h"

struct window_state {
    const ::setup* setup;              // borrowed
    float* hann;                       // [N+1], periodic Hann of length N, hann[N] = hann[0]
    float* long_sqrt_welch;            // [span]
    float long_sqrt_welch_normalizer;  // dB of span × 0.7834
    float* sqrt_welch;                 // [N+1], square-root Welch of length N in the first N
    float hann_normalizer;             // dB of the Hann window's sum
};

// Window types of window_apply_window and window_apply_zero_phase_window.
enum {
    WINDOW_HANN = 0,
    WINDOW_HAMMING = 1,
    WINDOW_WELCH = 3,
    WINDOW_SQRT_WELCH = 4,
};

window_state* window_init(const setup* s);  // null when s is null or memory runs out
void window_destroy(window_state* ws);

// Periodic Hann of length n into w[0 … n−1] and w[n] = w[0] (w holds n + 1 values); returns the
// dB of the sum of the n values.
float window_hann(float* w, int n);
void sqrt_welch(float* w, int n);
void welch(float* w, int n);

float window_apply_hann_window(const window_state* ws, float* x);        // x[0 … N−1]; Hann normaliser
float window_apply_sqrt_welch_window(const window_state* ws, float* x);  // x[0 … N−1]; dB of its sum
int window_apply_sqrt_welch_window_pd(const window_state* ws, float* x); // x[0 … span−1]; returns span
float window_get_analysis_hann_normalizer(const window_state* ws);
float window_get_sqrt_welch_normalizer(int n);
float window_get_hann_val_at_position(const window_state* ws, float position);  // position in [0, 1]

// Multiplies x by the window of length n of the given type; returns the dB of the window's sum,
// or −120 and leaves x unchanged for an unknown type.
float window_apply_window(float* x, int n, int type);
// Type 0: out[(i − n/2) mod out_len] = hann(i)·x[i], x untouched. Types 1, 3, 4: x windowed in
// place, out untouched. Other types: nothing, −120.
float window_apply_zero_phase_window(float* x, int n, float* out, int out_len, int type);
float apply_trig_hann(float* x, int n);
float apply_slow_sqrt_welch(float* x, int n);
// Divides by the square-root Welch window; samples where the window is 0 (the ends) are left as
// they are.
void reverse_apply_slow_sqrt_welch(float* x, int n);
// dB of the mean square of the Hann-windowed interior x[1 … n−2]; −120 for n < 3.
float window_find_window_inverted_rms(const float* x, int n);
