#pragma once
// Sinusoids written straight into the spectrum of one output frame: each partial becomes the 14
// complex values around its bin that a Hann-windowed sinusoid of that frequency, amplitude and
// phase would have, so a whole voice group costs one inverse FFT per channel. A partial tracker per
// voice slot carries every partial's phase from hop to hop.
#include <array>
#include <cstdint>

#include "vocoder/hann_response.h"
#include "vocoder/setup.h"

struct pan_state;
struct synth_partial;

inline constexpr int INV_FFT_SLOTS = 8;
inline constexpr int INV_FFT_TRACKED = 129;       // records per slot; at most 128 are used
inline constexpr int INV_FFT_TAPS = 14;
inline constexpr int INV_FFT_ROWS = 51;           // fractional offsets 0, 0.01, … 0.5 of a bin
inline constexpr float INV_FFT_UNWRITTEN = -999999.0f;  // frequency of a record that was not written

// Floats of one spectrum the writer may touch for an N-point frame: bins 0 … N/2 + 2.
constexpr int inv_fft_spectrum_floats(int n) { return n + 6; }

static_assert(_hann_response.size() == INV_FFT_ROWS && _hann_response[0].size() == INV_FFT_TAPS);

struct tracked_partial {
    float frequency;  // Hz; INV_FFT_UNWRITTEN when its bin was out of range
    float phase;      // radians, 0 ≤ phase < 2π
    float bin;        // the whole bin the partial was centred on
};

struct inv_fft_state {
    const ::setup* setup;     // borrowed
    float* cosine_table;      // [N + 1]: cos(2π·i/N)
    const pan_state* pan;     // borrowed
    tracked_partial previous[INV_FFT_SLOTS][INV_FFT_TRACKED];
    tracked_partial current[INV_FFT_SLOTS][INV_FFT_TRACKED];
    int32_t previous_count[INV_FFT_SLOTS];
    float kernel_signs[2 * INV_FFT_TAPS];
    // The response rows with the tap signs applied, each tap twice (its real and imaginary slot),
    // read upwards [0] and backwards [1].
    float kernel_rows[2][INV_FFT_ROWS][2 * INV_FFT_TAPS];
    float bins_per_hz;        // N/sr
    float half_bin;           // 0.5·sr/N
    float phase_per_hz;       // 2π·hop/sr
    float level_offset;       // dB added to every partial, by N
    float bins_per_radian;    // N/2π
    float bin_width;          // sr/N
    int32_t frame_length;     // N
    int32_t three_quarters;   // 3N/4
    float weight_alpha;       // where in the hop two overlap-added frames weigh equally, 0 … 1
};

// Null (logged) when the setup is null or memory runs out. Measures the overlap-add weighting
// once, which allocates: never on the audio thread.
inv_fft_state* inv_fft_init(const setup* s, const pan_state* pan);
void inv_fft_destroy(inv_fft_state* state);

// Adds `count` partials of voice slot `slot` (0 … 7) to the left and right spectra of an N-point
// real FFT, bin k's real and imaginary parts at 2k and 2k + 1 (the kit's inverse_c2r layout), at
// least inv_fft_spectrum_floats(N) values each. Kernels reach up to bin N/2 + 2; what they add at
// and above Nyquist is not part of the signal (the caller clears Nyquist before the transform).
// DC's imaginary part is never written. level_db is added to every partial's level; reference_hz
// (the voice's f0) sets how far a partial may move and still continue its phase; onset 1 restarts
// every phase. A null right spectrum writes the left only, for a caller that knows the right would
// receive the same bits (see inv_fft_partials_centred).
void inv_fft_write_sinusoids_optimized(inv_fft_state* state, const synth_partial* partials, float* left,
                                       float* right, float level_db, float reference_hz, int count, int slot,
                                       int onset);
// Whether every one of the partials pans to equal left and right gains (bit for bit), so that
// the writer would add the same values to both sides.
bool inv_fft_partials_centred(const inv_fft_state* state, const synth_partial* partials, int count);
// phi brought into [0, 2π) as fmodf by 2π and one turn up for a negative remainder would (the same
// bits); not-a-number and infinity give 0.
float inv_fft_wrap_two_pi(float phi);
// Hop change: the partials written in this hop become the ones the next hop continues.
void inv_fft_flip_partial_tracker(inv_fft_state* state);
