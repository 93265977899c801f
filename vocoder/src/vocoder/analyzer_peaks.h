#pragma once
// The analysis's clean-up of the peak list: one entry per harmonic number on voiced hops, and the
// operations on the list that the hop does not use.
#include "vocoder/analysis_frame.h"

// Keeps, among the entries within half a harmonic of the same integer, the one with the best
// level-minus-detuning score (equal scores all survive); entries below harmonic 0.75 go. With
// origin (ANALYSIS_MAX_PEAKS values), origin[i] = the index entry i had before.
void analyzer_prune_peaks(analysis_frame* frame, int* origin = nullptr);

// Drops every entry that has a louder entry within ±d Hz, d = 24.7 + 0.108·f held to 100 … 200 Hz.
void prune_peaks_unvoiced(analysis_frame* frame);

// For every entry with a non-zero harmonic number: its phase minus harmonic × fundamental_phase,
// modulo 2π, into out[entry]; other entries of out are left alone. out holds peak_count values.
void analyzer_compute_vertical_phase_structure(const analysis_frame* frame, float fundamental_phase, float* out);
