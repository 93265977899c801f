#pragma once
// The analysis's timbre steps: the smoothed spectral envelope (cepstral smoothing through the
// harmonic peaks on voiced hops, through ERB-band maxima on unvoiced ones), the fit of the LF
// glottal model's shape parameter Rd to the harmonic levels, and the vocal-tract filter that the
// fit implies. Envelope-type arrays have frame_len/2 bins of frame_hz; the frame's magnitude_db
// has bins of bin_hz, twice as fine.
//
// The state is the part of the analyzer that these steps own; the analyzer creates it once per
// setup and passes its frame to every step. Nothing here allocates after init.
#include <cstdint>

#include "vocoder/analysis_frame.h"
#include "vocoder/setup.h"

namespace kit {
class FFT;
}

inline constexpr int ERB_MAX_BANDS = 256;
inline constexpr int LIP_ADJUSTED_PARTIALS = 127;

struct erb_band {
    float freq_hz;
    float bin;       // freq_hz / ⌊sample_rate / fft_len⌋ (an integer quotient)
    float level_db;  // band maximum of the current hop; −90 at creation
};

// Bins first … last of the magnitude spectrum that one band's maximum reads; empty when first > last.
struct erb_span {
    int32_t first;
    int32_t last;
};

// Frame bins start … stop − 1, floored at the lower maximum of bands band and band + 1.
struct erb_run {
    int32_t band;
    int32_t start;
    int32_t stop;
};

struct analyzer_envelope_state {
    const ::setup* setup;                  // borrowed
    kit::FFT* fft;                         // frame_len points
    int32_t bins_per_khz;                  // ⌊1000 / bin_hz⌋
    erb_band erb_bands[ERB_MAX_BANDS];
    int32_t erb_band_count;
    erb_span erb_spans[ERB_MAX_BANDS];    // from the band table, for compute_erb_maxima
    erb_run erb_runs[ERB_MAX_BANDS];      // the non-empty runs between bands, ascending
    int32_t erb_run_count;
    erb_span erb_stretches[ERB_MAX_BANDS]; // adjacent runs joined: frame bins first … last − 1
    int32_t erb_stretch_count;
    float* erb_floor;                      // [frame_len/2 + 1] each covered bin's floor, per hop
    int32_t erb_read[ERB_MAX_BANDS];       // the bands the runs and the first bins read, ascending
    int32_t erb_read_count;
    int32_t erb_first_top;                 // frame bins 0 … erb_first_top take the first band's level
    int32_t erb_tail;                      // frame bins from here copy the spectrum
    float* cep_time;                       // [frame_len] the envelope input in dB/1000, SIMD-aligned
    float* cep_spectrum;                   // [frame_len + 2] its transform, interleaved, SIMD-aligned
    float* cep_even;                       // [frame_len] the liftered cepstrum, mirrored, SIMD-aligned;
    int32_t cep_even_top;                  //   zero from cep_even_top to frame_len − cep_even_top
    float* lifter_gain;                    // [frame_len/2] twice the lifter weight of each quefrency
    int32_t lifter_len;                    // the lifter length lifter_gain holds; −1: none yet
    float* env_input;                      // [fft_len] envelope input spectrum (bins 0 … frame_len/2 used)
    float* env_lip_smoothed;               // [fft_len/2]
    float* lip_radiation;                  // [fft_len/2], j·frame_hz for j < frame_len/2
    float lip_adjusted_partials[LIP_ADJUSTED_PARTIALS];
    float rd_estimate;
    float rd_level_estimate;
    int32_t rd_row;                        // LF table row of the last fit (rd_estimate = 0.3 + 0.01·row)
};

// Null when s is null, the frame length has no FFT or memory runs out.
analyzer_envelope_state* analyzer_envelope_init(const setup* s);
void analyzer_envelope_destroy(analyzer_envelope_state* st);

// ---- Steps of a hop ------------------------------------------------------------------------------

// Writes frame->envelope: voiced hops liftered at f0, unvoiced at 500 Hz.
void analyzer_calculate_spectral_envelope(analyzer_envelope_state* st, analysis_frame* frame);
// The ERB band maxima of magnitude_db (fft_len values) and the ERB-floored spectrum into
// out[0 … frame_len − 1] (mirrored).
void erb_spectral_env_interpolation(analyzer_envelope_state* st, const float* magnitude_db, float* out);
// frame->partial_deltas[0 … 126]: lip-adjusted partial levels relative to the first.
void compute_partial_magnitude_deltas(analyzer_envelope_state* st, analysis_frame* frame);
// lip_adjusted_partials: the peaks' levels, then the envelope at the missing harmonics.
void compute_lip_radiation_adjusted_partial_magnitudes(analyzer_envelope_state* st, const analysis_frame* frame);
// The Rd fit: out[0] = Rd (0.30 … 2.69 in steps of 0.01), out[1] = level offset. Leaves out and
// rd_row unchanged when the frame has no peak or no usable f0.
void algo_4(analyzer_envelope_state* st, const analysis_frame* frame, float out[2]);
// Writes vtf, vtf_smoothed, envelope_minus_lip, rd and rd_level_db from the last fit.
void analyzer_compute_vtf(analyzer_envelope_state* st, analysis_frame* frame);
// excitation_db = first peak's level − the LF model's first-harmonic level of the fitted row.
void analyzer_compute_excitation_db(const analyzer_envelope_state* st, analysis_frame* frame);

// The way back from a real, even cepstrum of n values (its transform is real and even): the
// caller has written u[0], u[n/2] and u[1 … top − 1]; those are mirrored, what an earlier hop
// wrote above them (below *written_top) is zeroed, and spectrum (n + 2 floats, interleaved) gets
// u's forward transform, whose real parts are the smoothed spectrum. Cheaper than the inverse
// of a complex cepstrum, and without its imaginary rounding noise.
void even_cepstrum_forward(kit::FFT* fft, float* u, int top, int32_t* written_top, float* spectrum);

// ---- Operations the hop does not use -------------------------------------------------------------

// The Rd fit into rd_estimate / rd_level_estimate, and rd into the frame.
void lf_analyze(analyzer_envelope_state* st, analysis_frame* frame);
// Envelope step 2: the peaks' levels interpolated into q (frame_len values, mirrored).
void interpolate_peaks(const analyzer_envelope_state* st, const analysis_frame* frame, float* q);
// The band maxima of magnitude_db into erb_bands[].level_db.
void compute_erb_maxima(analyzer_envelope_state* st, const float* magnitude_db);
// Builds the band table and the bin ranges derived from it.
void init_erb_maxima(analyzer_envelope_state* st);
// An older lifter: weight sin(πi/P)/(πi/P)·(1.18 − 0.18·cos(2πi/P)), P = rate/fc, and zero from
// the first weight below 0.01 on.
void sync_lifter_old(float* c, int n, int rate, float fc);
// That shape over one period P in 1024 steps: out[k] at i/P = k/1024 (1025 values).
void compute_sync_lookup(float* out);
// Fit error of one LF row over n partials: the mean of max(floor, A[k] − (row[k] + a0 + offset)),
// or of its absolute value.
float evaluate_function(const float* partials, int row, int n, float a0, float offset, float floor,
                        bool absolute);
// Compresses values from 15 dB up: 15 + (x − 15)·0.5, and above 20 dB: 20 + (y − 20)·0.3.
void analyzer_compress_vtf_response(float* vtf, int n);
