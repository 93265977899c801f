#pragma once
// The per-hop analysis result: written by the analysis (voicing, f0, levels, spectra, harmonic
// peaks, envelope, vocal-tract filter, pitch marks, glottal source) and read by everything
// downstream. One frame per engine, overwritten in place every hop; every array is allocated once
// with the frame.
#include <cstdint>

inline constexpr int ANALYSIS_MAX_PEAKS = 128;
inline constexpr int ANALYSIS_PITCH_MARKS = 128;
inline constexpr int ANALYSIS_PITCH_MARK_CENTRE = 64;
inline constexpr int ANALYSIS_PARTIAL_DELTAS = 128;   // entries 0 … 126 are written
inline constexpr float ANALYSIS_START_F0 = 150.0f;

// One harmonic peak of the frame.
struct spectral_peak {
    float freq_hz;
    float magnitude_db;
    float harmonic;   // freq_hz / f0, fractional
    float phase;      // radians in [0, 2π)
};

// N = the setup's frame_len, 2N = its fft_len, span = 3N/2.
struct analysis_frame {
    int32_t voiced;                // 1 voiced, 0 unvoiced
    float voicedness;              // 0 … 1
    int32_t spectrum_corrupt;      // the frame's spectrum held a not-a-number value
    float f0;                      // Hz of the last voiced hop (kept while unvoiced)
    float previous_f0;             // f0 before the last voiced hop
    float previous_level_db;
    float shifter_f0;              // written by the resynthesis
    float correlation;
    float correlation_hpf;
    float level_db;
    float rd;                      // LF shape parameter of the last voiced hop, 0.30 … 2.69
    int32_t peak_count;            // valid entries of peaks
    spectral_peak peaks[ANALYSIS_MAX_PEAKS];  // ascending frequency
    float* envelope;               // [N/2] dB, bins of frame_hz
    float* vtf;                    // [N/2] dB
    float* vtf_smoothed;           // [N/2] dB
    float* frame;                  // [N] input samples after declipping
    float* long_frame;             // [span] input samples as received
    float pitch_marks[ANALYSIS_PITCH_MARKS];  // sample positions in the long frame, centred on 64
    int32_t first_mark;
    int32_t end_mark;              // inclusive
    float* magnitude_db;           // [2N]: Hann log magnitude, lower half noise-reduced, upper half
                                   // mirrored from before noise reduction, entry N is 0
    float* spectrum;               // [2N + 2] the Hann spectrum before noise reduction, bins 0 … N as
                                   // re, im pairs (half the kit's scale; bin 0 the windowed sum, a
                                   // zero sum as −0 so that its angle is π). Phases are read from it
                                   // only where needed (phase_vocoder_bin_phase).
    float* comb_strength;          // [N]
    float* glottal_signal;         // [span]
    float* envelope_minus_lip;     // [N/2]
    float* applied_nr;             // [N]
    float declip_ratio;
    int32_t onset;
    int32_t offset;
    int32_t octave_jump;
    float min_sample;
    float excitation_db;
    float min_sample_declipped;
    float vco_hz;
    float peak_sample;
    float spectral_centroid;
    float hann_normalizer_db;
    float partial_deltas[ANALYSIS_PARTIAL_DELTAS];
    float rd_level_db;
};
