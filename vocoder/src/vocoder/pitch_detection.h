#pragma once
// Pitch detection: one f0 estimate per analysis hop from three kinds of evidence — the normalized
// autocorrelation of a low-passed, downsampled copy of the long frame, a harmonic template matched
// against the long frame's magnitude spectrum, and a decaying history of recent pitches on a
// quarter-semitone grid. Up to 24 scored candidates per hop go into a candidate record.
//
// Single-threaded; allocates only in pitch_detection_init (and the other _init functions).
#include <cstdint>

#include "vocoder/setup.h"

namespace kit {
class FFT;
}

constexpr int PITCH_MAX_CANDIDATES = 24;
constexpr int PITCH_HISTORY_BINS = 256;
constexpr int PITCH_AC_FFT_SIZE = 512;
constexpr int PITCH_AC_LOG2_FFT_SIZE = 9;
constexpr int KERNEL_TAPS = 512;

// Fixed after creation.
struct autocor_settings {
    int32_t length;         // downsampled frame length = span / decimation (384)
    int32_t max_lag;        // length / 2: lags computed
    int32_t analysis_rate;  // rate of the downsampled signal (Hz); 0 for a rate outside the table
    int32_t decimation;
    int32_t fft_size;       // 512
    int32_t log2_fft_size;  // 9
};

// Normalized autocorrelation through 512-point FFTs, on buffers aligned for the transforms.
struct normalized_ac_state {
    int32_t length;         // samples analysed
    int32_t max_lag;
    int32_t fft_size;       // 512
    int32_t log2_fft_size;  // 9
    int32_t half_size;      // 256
    uint32_t generation;    // counts the transforms of x_time, so a reader can tell whose spectrum it holds
    float* squares;         // [length]
    float* lag_energy;      // [max_lag]
    float* x_time;          // [fft_size]: x, zero beyond length
    float* y_time;          // [fft_size]: x's last max_lag samples reversed, zero beyond max_lag
    float* x_spectrum;      // [fft_size + 2] each: plain spectra, real and imaginary parts interleaved
    float* y_spectrum;
    float* product;         // [fft_size + 2]: product spectrum, overwritten by its inverse
    float* correlation;     // [fft_size]: the unscaled cross-correlation
    kit::FFT* fft;          // fft_size points
};

// The trained weights' on-line adjustment; the template match never reads it.
struct kernel_state {
    float weights[KERNEL_TAPS];
    float pending[KERNEL_TAPS];
};

struct pitch_candidate {
    float f0_hz;
    float score;
};

// Up to 24 scored f0 candidates of one hop; voicedness is written by the analyzer.
struct pitch_candidates {
    int32_t count;
    float voicedness;
    pitch_candidate candidates[PITCH_MAX_CANDIDATES];
};

// An autocorrelation peak that stands for an f0 in range, before its template score.
struct pitch_lag_candidate {
    int32_t m;      // lag
    float f;        // f0 (Hz)
    float base;     // the score's history and correlation terms
};

struct pitch_detection_state {
    autocor_settings* settings;     // owned
    const ::setup* setup;           // borrowed
    float* downsampled;             // [length]
    float* autocorrelation;         // [max(fft_len, 512)]; lags 0 … max_lag−1 meaningful
    normalized_ac_state* nac;       // owned
    float* hpf_spectrum;            // [fft_size + 2]: the downsampled frame's spectrum, high-passed
    float* hpf_work;                // [fft_size]: the high-passed frame
    float* hpf_autocorrelation;     // [512]
    uint32_t ac_generation;         // the transform generation of the latest autocorrelation's frame
    float* compressed_magnitude;    // [fft_len]; of fft_len/2 bins, those this hop's sums read (all with a record)
    float* template_pairs;          // [fft_len]: the compressed magnitude's pairs, as far as it is made
    float* template_block_max;      // [fft_len/32 + 1]: its maxima from each 16th bin to the end
    pitch_lag_candidate* lag_candidates;   // [max_lag/2 + 1]: this hop's peaks in lag order
    float* slow_ac;                 // [length]
    float* history;                 // [256]; bin k covers MIDI 35.5 + k/4
    float best_score;               // best template score of the latest hop that had a winner
    kernel_state* kernel;           // owned
    int32_t best_lag;               // winning lag of this hop, −1 when none
    float lowpass_gain;             // 1 + lowpass_feedback
    float lowpass_feedback;         // in (−1, 0]
    int lowpass_warmup;             // samples a start from zero takes to forget any state (multiple of 4)
};

// ---- Life cycle ---------------------------------------------------------------------------------

// Null when the setup is null, the downsampled frame would not fit the 512-point transforms, or
// memory runs out.
pitch_detection_state* pitch_detection_init(const ::setup* s);
void pitch_detection_destroy(pitch_detection_state* state);

// Fills settings from the setup by the rate table; returns 0 (analysis_rate 0, decimation 1) for a
// rate outside it, else 1.
int build_autocor_settings(const ::setup* s, autocor_settings* settings);

// ---- Per hop, in the analyzer's order -----------------------------------------------------------

// Downsamples the long frame (span samples) and computes the normalized autocorrelation; 0 when the
// frame is silent or its energy is not finite (the autocorrelation is then all zero).
int pitch_detection_ac_via_fft2(pitch_detection_state* state, const float* long_frame);
// Maximum of the autocorrelation after its first local minimum.
float pitch_detection_get_max_correlation_val(pitch_detection_state* state);
// The same on a 175 Hz brick-wall high-passed copy; 0 when that cannot be computed. Starts from
// the autocorrelation's spectrum of the frame when no transform has run since, else transforms the
// downsampled frame again.
float pitch_detection_get_max_correlation_val_hpf(pitch_detection_state* state);
// Scores the autocorrelation peaks against the template and the history; f0 in Hz or −1.
// magnitude: fft_len/2 linear bins of the long frame; candidates may be null, and then only the
// winner's template sum is completed (the same winner, f0 and best_score as with a record).
float pitch_detection_run(pitch_detection_state* state, const float* long_frame, const float* magnitude,
                          pitch_candidates* candidates);
float pitch_detection_calulate_spectral_template_match(pitch_detection_state* state, const float* magnitude,
                                                       pitch_candidates* candidates);
void pitch_detection_apply_decay_to_history(pitch_detection_state* state);
// Adds a 64-bin triangular bump peaking at the winning lag's correlation around f0 (written half a
// semitone below where the score reads it). Nothing when this hop had no winner.
void pitch_detection_weight_history(pitch_detection_state* state, float f0, float correlation);
float pitch_detection_min_fundamental_hz();  // MIDI 35.5, ≈ 63.544 Hz
float pitch_detection_max_fundamental_hz();  // 1684 Hz

// ---- Parts kept for tools and experiments -------------------------------------------------------

// Recomputes the low-pass coefficients for another cut-off; ignored for a rate ≤ 0.
void calculate_filter_coefficients(pitch_detection_state* state, float cutoff_hz, float sample_rate);
void pitch_detection_downsample(pitch_detection_state* state, const float* long_frame);
// Vertex of the parabola through (m−1, a), (m, b), (m+1, c).
float fit_curve(float a, float b, float c, int m);
// analysis_rate / the vertex around lag m of the autocorrelation; −1 for a lag without neighbours.
float calculate_fundamental(const pitch_detection_state* state, int m);
float pitch_detection_get_estimate_from_first_ac_peak(pitch_detection_state* state);
float pitch_detection_slow_ac_function(pitch_detection_state* state);

// ---- Normalized autocorrelation -----------------------------------------------------------------

// Null for sizes that do not fit (max_lag ≥ 1, max_lag ≤ length ≤ fft_size = 2^log2) or no memory.
normalized_ac_state* normalized_ac_init(int length, int max_lag, int fft_size, int log2_fft_size);
void normalized_ac_destroy(normalized_ac_state* nac);
// out[k], k < max_lag: normalized correlation of x's last length − max_lag samples with the same
// segment k samples earlier; out from max_lag on is not written. 0 (those outputs zero) for silence or
// a non-finite energy; x_spectrum then holds no new transform.
int normalized_ac_compute(normalized_ac_state* nac, const float* x, float* out);
float normalized_ac_max_after_first_local_min(const float* v, int n);
// Zeroes DC and the bins below cutoff_hz of x (length samples, zero-padded), unscaled inverse.
void normalized_ac_brickwall_highpass(normalized_ac_state* nac, float* x, float rate, float cutoff_hz);
// The same from x's plain spectrum (fft_size + 2 values, as forward_r2c writes it): the masked
// spectrum goes to masked (fft_size + 2, overwritten by the inverse), the high-passed frame to out
// (fft_size samples, the first length of them the frame). out and masked as from kit::fft_alloc.
void normalized_ac_highpass_spectrum(normalized_ac_state* nac, const float* spectrum, float* masked, float* out,
                                     float rate, float cutoff_hz);

// ---- Harmonic template --------------------------------------------------------------------------

kernel_state* kernel_init();  // zeroed; null when memory runs out
void kernel_destroy(kernel_state* kernel);
// Template score of f0 against a magnitude spectrum of `bins` bins of width bin_width (Hz).
float kernel_dot_product(const float* magnitude, int bins, float bin_width, float f0);
// Pairs (m[i], m[i + 1] − m[i]) side by side at 2i, i < bins − 1: a tap's interval in one load.
void kernel_make_pairs(const float* magnitude, int bins, float* pairs);
// kernel_dot_product's score from kernel_make_pairs's pairs of the same spectrum; the same bits.
float kernel_dot_product_pairs(const float* pairs, int bins, float bin_width, float f0);
// pending[t] += spectrum at t·f0/24 · error·|error| · 1e−8, taps above 22 kHz skipped.
void kernel_update_kernel(kernel_state* kernel, const float* magnitude, int bins, float bin_width, float f0,
                          float error);
void kernel_apply_update(kernel_state* kernel);  // weights += pending; pending cleared
