#pragma once
// Harmonic peak picking on a hop's log-magnitude spectrum. Each local maximum is refined both by
// parabolic interpolation and by the phase advance since the previous voiced hop (the phase
// vocoder estimate); the estimate closer to a harmonic of f0 wins. Harmonics below the first
// found peak that show no peak of their own get filled entries read from the spectrum.
#include <cmath>
#include <cstdint>

#include "vocoder/analysis_frame.h"
#include "vocoder/setup.h"

inline constexpr int PHASE_VOCODER_MAX_HARMONIC = 39;

struct phase_vocoder_scratch;

struct phase_vocoder_state {
    const ::setup* setup;      // borrowed
    float inv_two_pi;
    float* previous_phase;     // [fft_len] phase of the previous compute_phase_deltas call
    float* phase_delta;        // [fft_len] wrapped advance per bin since then
    float* previous_spectrum;  // [fft_len + 2] track_peaks' spectrum of the previous voiced hop,
                               // bins of (1, 0) after init and reset (an angle of 0)
    const float* previous;     // the spectrum the next search reads as the previous one: either
                               // previous_spectrum or the one a deferred search kept by reference
    int32_t harmonic_seen[PHASE_VOCODER_MAX_HARMONIC + 1];  // per hop, index = harmonic number
    phase_vocoder_scratch* scratch;  // the search's working arrays
    float spectral_centroid;   // nothing writes these two; their getters answer 0
    float loudest_freq;
};

phase_vocoder_state* phase_vocoder_init(const setup* s);  // null when s is null or memory runs out
void phase_vocoder_destroy(phase_vocoder_state* pv);

// phase[0 … fft_len−1]: phase_delta = phase − previous_phase wrapped once into [−π, π] (NaN
// counts as no advance); previous_phase = phase.
void phase_vocoder_compute_phase_deltas(phase_vocoder_state* pv, const float* phase);

// Fills out[] with at most max_entries peaks in ascending frequency and returns their number.
// magnitude_db and phase hold n = fft_len values; bin_hz = sample_rate / fft_len. The fourth
// argument is not used. Returns 0 for n < 12, n above the setup's fft_len or f0 ≤ 0.
int phase_vocoder_find_peaks2(phase_vocoder_state* pv, const float* magnitude_db, const float* phase,
                              const float* unused, spectral_peak* out, int max_entries, float f0,
                              float bin_hz, int n);

// The search of find_peaks2 on a complex spectrum (the frame's layout: bins 0 … fft_len/2 as re,
// im pairs), with phases and the advance since the previous call worked out only at the bins the
// search reads: the advance is the angle of the bin times the conjugate of the previous call's
// (phase_delta is current at those bins alone). Angles come from phase_vocoder_atan2, so they may
// differ from std::atan2's by an ulp. previous_spectrum = spectrum.
int phase_vocoder_track_peaks(phase_vocoder_state* pv, const float* magnitude_db, const float* spectrum,
                              spectral_peak* out, int max_entries, float f0, float bin_hz, int n);

// track_peaks without the entries' phases, and with the spectrum kept by reference rather than
// copied: the caller leaves it unchanged until the next search or reset (phase_vocoder_holds says
// whether it is still kept). Each entry's phase reading is kept by list index for
// phase_vocoder_peak_phases, so only entries that survive pruning cost their two angles. At most
// ANALYSIS_MAX_PEAKS entries.
int phase_vocoder_track_peaks_deferred(phase_vocoder_state* pv, const float* magnitude_db, const float* spectrum,
                                       spectral_peak* out, int max_entries, float f0, float bin_hz, int n);
// peaks[i].phase for i < count: the phase track_peaks gives the entry that stood at origin[i]
// (at i without origin) in the latest deferred search's list, read from the same spectrum.
void phase_vocoder_peak_phases(phase_vocoder_state* pv, const float* spectrum, spectral_peak* peaks,
                               const int* origin, int count);
inline bool phase_vocoder_holds(const phase_vocoder_state* pv, const float* spectrum)
{
    return pv->previous == spectrum;
}

void phase_vocoder_reset_arrays(phase_vocoder_state* pv);

// out[i] = the angle of (x[i], y[i]) in [−π, π] for i < count, with atan2's signed zeros,
// infinities and NaN; within an ulp of std::atan2 (nearly always the correctly rounded float),
// several values per instruction where the processor allows.
void phase_vocoder_atan2(const float* y, const float* x, float* out, int count);
// The same value one at a time, the plain form every build has.
float phase_vocoder_atan2_one(float y, float x);
// With kesh_util's wide lanes on (processors with AVX2) the batch takes four values per
// instruction, otherwise two; the same bits either way.

// std::lround(x) for a float x, bit for bit, without the library call: below 2^50, x ± 0.5 in
// double is exact or (for |x| under 2^−29) stays strictly between −1 and 1, so truncating it
// rounds halves away from zero.
inline long phase_vocoder_round_half_away(float x)
{
    const double d = x;
    if (std::fabs(d) < 0x1p50)
        return static_cast<long>(d + std::copysign(0.5, d));
    return std::lround(d);
}

// Phase in [−π, π] of bin k of a spectrum in the frame's layout: bit for bit the phase the kit's
// polar transform gives that bin (the values are doubled to its scale first, which is exact).
inline float phase_vocoder_bin_phase(const float* spectrum, int k)
{
    return std::atan2(2.0f * spectrum[2 * k + 1], 2.0f * spectrum[2 * k]);
}

// Phase interpolated linearly at a fractional bin position, in [0, 2π) for phases in [−π, π].
// The position is held inside the array (n values).
float interpolate_phase(const float* phase, int n, float position);
// interpolate_phase at the bin of f0.
float phase_vocoder_get_fund_phase(const phase_vocoder_state* pv, const float* phase, float f0);
// k + 0.5·(a − c)/(a − 2b + c): the vertex of the parabola through (k−1, a), (k, b), (k+1, c).
float phase_vocoder_compute_peak_location(int k, float a, float b, float c);
// The phase-vocoder frequency (Hz) of bin k from the current phase_delta.
float phase_vocoder_compute_freq_from_phase_delta(const phase_vocoder_state* pv, int k);
// Cumulative unwrapping in place; n ≤ 0 prints "Invalid input length".
void unwrap_phase(float* phase, int n);
// Between neighbouring entries with the same nearest harmonic the weaker (level − 12·detuning)
// is removed; returns the new count.
int remove_spurious_peaks(spectral_peak* peaks, int count);
float phase_vocoder_get_spectral_centroid(const phase_vocoder_state* pv);
float phase_vocoder_get_loudest_freq(const phase_vocoder_state* pv);
