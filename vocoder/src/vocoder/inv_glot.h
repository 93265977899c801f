#pragma once
// Glottal source estimation: the voice's excitation before the vocal tract and the lips shaped it.
// On voiced hops the frame's spectrum loses the vocal-tract filter and the lip radiation and goes
// back to the time domain; on unvoiced hops the plain Hann-windowed frame is taken. Either is
// overlap-added into a ring, from which the analysis reads a signal aligned with its long frame.
//
// Allocates only in inv_glot_init.
#include <cstdint>

#include "vocoder/analysis_frame.h"
#include "vocoder/setup.h"

namespace kit {
class FFT;
}

struct inv_glot_state {
    const ::setup* setup;    // borrowed
    float* magnitude;        // [fft_len/2] excitation magnitude of the hop
    float* spectrum;         // [fft_len + 2] the hop's excitation spectrum, re, im pairs
    float* signal;           // [fft_len] the hop's excitation frame
    float* inverse_window;   // [N] 1/window; the ends copy their neighbours
    float* window;           // [N] periodic Hann
    int32_t fill_offset;     // fft_len/16
    float* ring;             // [2·fft_len] overlap-add ring of the excitation
    int32_t ring_write;
    int32_t ring_length;     // 2·fft_len
    kit::FFT* fft;           // owned, fft_len points
    float* lip_db;           // [fft_len/2] lip radiation at i·bin_hz
};

// hann_normalizer_db: the analysis window's dB normaliser (kept for the interface; each hop
// passes the frame's own). Null when s is null or memory runs out.
inv_glot_state* inv_glot_init(const setup* s, float hann_normalizer_db);
void inv_glot_destroy(inv_glot_state* st);

// Voiced hop: the frame's spectrum (magnitude_db, the phases of spectrum, hann_normalizer_db) minus its vocal-tract
// filter (vtf) and the lip radiation, overlap-added into the ring.
void inv_glot_estimate_glottal_source(inv_glot_state* st, const analysis_frame* frame);
// Unvoiced hop: the Hann-windowed samples (N) overlap-added into the ring.
void inv_glot_push_frame_to_buffer(inv_glot_state* st, const float* samples);
// count samples of the ring into out; with count = span, out[i] lines up with long-frame sample
// i + offset (the analysis passes −fft_len/16). The part that the next hop has not yet overlapped
// is divided by the window.
void inv_glot_fill_buffer(const inv_glot_state* st, float* out, int count, int offset);
