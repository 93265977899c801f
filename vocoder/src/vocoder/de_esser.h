#pragma once
// De-esser of the mastering chain: splits a copy of each block at a crossover into a low and a high
// band (second-order Linkwitz–Riley), derives a threshold from the bands' level difference and a
// base threshold (fixed, or following the singer's long-term level), and compresses the whole
// block with a soft-knee compressor that listens only to the high band.
#include <cstdint>

class Compressor2;
struct biquad_state;
struct de_esser_preset;
struct long_term_stats;

struct de_esser_state {
    Compressor2* compressor;     // side-chain compressor; its enabled flag switches the de-esser
    biquad_state* low_band;      // Linkwitz–Riley low-pass at the crossover
    biquad_state* high_band;     // Linkwitz–Riley high-pass at the crossover
    long_term_stats* stats;      // not owned; null until set
    float* low_buf;              // 2 × capacity floats
    float* high_buf;
    int32_t sample_rate;
    int32_t capacity;            // frames analysed at once; longer blocks go in pieces
    float threshold_db;          // base threshold in fixed mode
    float voiced_sibilance_diff; // offset of the automatic base threshold, dB
    int32_t mode;                // 1: automatic base threshold; other values: fixed
    int32_t preset_index;        // stage preset last applied (42000 = custom)
};

de_esser_state* de_esser_init(int sample_rate, int capacity);  // null when memory runs out
void de_esser_destroy(de_esser_state* state);
void de_esser_set_params(de_esser_state* state, const de_esser_preset* preset);
void de_esser_set_stats(de_esser_state* state, long_term_stats* stats);
// In place. Blocks longer than `capacity` are processed in equal pieces of at most `capacity`.
void de_esser_process(de_esser_state* state, float* block, int frames);
