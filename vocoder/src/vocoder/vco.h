#pragma once
// Voiced cut-off estimate: the frequency above which a voiced hop's spectrum stops being harmonic.
// The log spectrum's fine structure (the spectrum minus its cepstrally smoothed envelope) is
// correlated with a cosine comb of the current f0, four harmonics long, at every start bin; where
// the smoothed comb strength collapses the harmonics end. The result moves a tenth of the way
// towards each hop's raw cut-off.
//
// Allocates only in vco_init.
#include <cstdint>

#include "vocoder/setup.h"

namespace kit {
class FFT;
}
struct window_state;
struct cos_table;
struct long_cepstrum;

inline constexpr float VCO_START_HZ = 2500.0f;
inline constexpr float VCO_MAX_F0_HZ = 1700.0f;   // the comb array holds four periods of this f0
inline constexpr int VCO_STRATEGY_KEEP_SCANNING = 4;

struct vco {
    const ::setup* setup;       // borrowed
    kit::FFT* fft;              // fft_len points
    float* spectrum;            // [fft_len] the input log spectrum, mirrored (aligned for the FFT)
    float* cepstrum;            // [fft_len + 2] its transform, bin k at 2k and 2k + 1, then liftered
    float* lifter;              // [fft_len/2] lifter weights of the current f0
    int32_t lifter_len;         // the lifter length those weights are for; −1: none yet
    float* even_cepstrum;       // [fft_len] liftered real cepstrum, mirrored; zero from even_top to fft_len − even_top
    int32_t even_top;
    float* spectrum_envelope;   // [fft_len] cepstrally smoothed spectrum (first fft_len/2 values)
    float* residual;            // [fft_len/2 + 16] spectrum − envelope (dB), then zeros
    float* comb_correlation;    // [fft_len/2] positive comb correlation per start bin up to the scan's end
    float* comb_strength;       // [fft_len] smoothed harmonic strength per bin offset
    float* comb;                // [4·comb_len] cosine comb of the current f0, each value four times
    int32_t comb_len;           // ⌊4·1700 / bin_hz⌋
    const ::cos_table* cos_table;  // borrowed
    int32_t size;               // fft_len
    int32_t strategy;           // 1; 4 keeps scanning after a cut-off was found
    float smoothed_hz;          // cut-off of the previous voiced hop
    bool wide;                  // comb sums sixteen start bins at a time with AVX (same bits)
};

// Null when s is null, the FFT length is unsupported or memory runs out. The window set is not
// used; the cosine table is borrowed for the comb.
vco* vco_init(const setup* s, const window_state* windows, const cos_table* table);
void vco_destroy(vco* v);

// log_spectrum: fft_len dB values, mirrored; f0 in Hz (≥ about 63.5). Returns the new smoothed
// cut-off (Hz). An f0 the comb cannot hold (not positive, not finite, or above 1700 Hz) leaves
// the estimate unchanged.
// shared, when it holds the voicedness features' transform of this same log_spectrum, replaces
// the forward transform (values move by its rounding only).
float vco_estimate(vco* v, const float* log_spectrum, float f0, const long_cepstrum* shared = nullptr);
void vco_set_vco_strategy(vco* v, int strategy);
// Whether the comb sums use AVX, where the CPU has it (on by default); false selects the four-lane
// form. Both give the same bits. Returns what is now in use.
bool vco_use_wide_sums(vco* v, bool on);

// The older cepstral lifter (kept for experiments; nothing calls it).
void vco_sinc_lifter(float* c, int n, int rate, float fc);
