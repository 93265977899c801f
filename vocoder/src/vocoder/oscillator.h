#pragma once
// Wavetable oscillator: one band-limited cycle built from harmonics (a waveform type, or a list
// of harmonic amplitudes in linear or decibel form), read with linear interpolation at any
// frequency. No caller in the engine; part of its interface.
#include <cstdint>

struct oscillator {
    float* table;          // [length + 1]: one cycle, entry `length` a copy of entry 0
    int32_t length;        // entries per cycle
    float head;            // read position, 0 ≤ head < length
    float sample_rate;     // Hz
    float entries_per_hz;  // length / sample_rate: entries advanced per sample for 1 Hz
};

// Waveform types: 0 cosine; 1 sawtooth; 2 odd harmonics 1/k; 3 triangle (odd, 1/k²); 4 pulse
// train (all harmonics at 1); any other value the cosine series 1/k.
enum {
    OSC_COSINE = 0,
    OSC_SAWTOOTH = 1,
    OSC_ODD = 2,
    OSC_TRIANGLE = 3,
    OSC_PULSE = 4,
};

// The builders return null when length or sample rate is below 1 or memory is short. A table without any harmonic
// below half the sample rate stays silent (all zeros).
//
// Up to 50 harmonics of f0 = sample_rate / length (in floating point), so the table holds one
// band-limited cycle when read at f0.
oscillator* build_osc(int sample_rate, int length, int type);
// Entry j = Σ amplitudes[k−1]·cos(2π·j·k/length + phases[k−1]) over k = 1 … count, normalised;
// null phases are all zero.
oscillator* build_multiharmonic_osc(int sample_rate, int length, int count, const float* amplitudes,
                                    const float* phases);
// The same with amplitudes 10^(dB/20) and zero phases.
oscillator* build_multiharmonic_oscDB(int sample_rate, int length, int count, const float* levels_db);
void oscillator_destroy(oscillator* osc);  // null is ignored

// Fills out[0 … length − 1] with the typed series of f0's harmonics up to max_harmonic (and below
// half the sample rate), normalised; no guard entry.
void generate_harmonic_waveform(float* out, int length, int max_harmonic, int type, int sample_rate, float f0);
// Scales the values so the largest magnitude is 1; all zeros stay zeros.
void normalize(float* values, int count);

// count interpolated samples at frequency_hz; the head advances and wraps into [0, length) for
// any step (a negative step reflects at zero). A frequency that is not finite writes zeros and
// leaves the head where it is.
void oscillate(oscillator* osc, float* out, int count, float frequency_hz);
// head = phase (brought into [0, 2π)) / 2π × length; a phase that is not finite is ignored.
void oscillator_reset_head(oscillator* osc, float phase_rad);
