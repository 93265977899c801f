#pragma once
// Pitch-mark analysis: one mark per glottal period, at the centre of mass of the negative lobe that
// each glottal closure leaves in the signal low-passed at 1 kHz. Marks are carried over from hop
// to hop (shifted by one hop) and only the new part of the frame is searched; on a voicing onset,
// after an octave jump or when nothing survives they are placed afresh from the best lobe of the
// whole frame outwards. The marks live in the analysis frame around its centre entry.
//
// Allocates only in psola_init.
#include <cstdint>

#include "vocoder/analysis_frame.h"
#include "vocoder/setup.h"

struct biquad_state;

struct psola_state {
    const ::setup* setup;   // borrowed
    biquad_state* filter;   // low-pass at 1 kHz, q = 1
    float* work;            // [span] the filtered signal of the hop
    int32_t status;         // 0 after a hop with marks (or none asked for), 1 when none was found
    float elapsed;          // seconds since the marks were last placed afresh
};

psola_state* psola_init(const setup* s);  // null when s is null or memory runs out
void psola_destroy(psola_state* st);

// The hop's marks in frame->pitch_marks (first_mark … end_mark) from `signal` (span samples) on a
// voiced frame; an offset larger than the voice is taken off first; a frame without a negative
// lobe is made unvoiced.
void psola_analyze(psola_state* st, const float* signal, analysis_frame* frame);
// Carries the previous hop's marks over (the work buffer holds this hop's filtered signal) and
// searches on; returns the new last entry, or −1 when nothing can be carried over. `unused` is not
// read.
int psola_find_peaks_for_continuation(psola_state* st, analysis_frame* frame, const float* unused, int span, float f0);

// The mark in lo … hi − 1: the point halving the area of the negative lobe around the best negative
// minimum (centre weight w), or −1. Lobe edges are searched below `limit`.
float find_best_pitch_mark_in_range_center_of_mass(const float* x, int lo, int hi, int limit, float w);
// The best negative minimum in lo … hi − 1 (deep, after a large positive swing, near the middle by
// weight w), or −1. Positions are judged with their true neighbours x[b − 1] and x[b + 1]; the scan
// ends at hi − 2, whose next sample is the window's last.
int find_best_minimum(const float* x, int lo, int hi, float w);
// The next mark one period after (forward ≠ 0) or before `mark`, searched within ±0.49 periods
// below `limit`, or −1.
int find_next_pitch_mark(const psola_state* st, int mark, const float* x, int limit, int forward, float period,
                         float w);
// Entries first … end of the frame's marks that lie below one hop (they leave with the next hop).
int psola_count_num_marks_aged_out(const psola_state* st, const analysis_frame* frame);
// Moves the marks that survive `aged_out` leaving ones down to the first entry, one hop earlier;
// returns the new last entry.
int psola_copy_surviving_marks(const psola_state* st, analysis_frame* frame, int aged_out);
