#pragma once
// Pitch vibrato of a voice group: each channel is read from a delay line at a speed that a cosine
// LFO moves around 1 (1 ± depth), and a slow drift correction keeps the read head within about
// 1,024 samples of the writes. The output is the delayed signal alone, at 0.8 of the input level.
#include <cstdint>

#include "vocoder/kesh_util.h"

inline constexpr int VIBRATO_LINE_EXTRA = 4096;  // line length = vector size + this
inline constexpr float VIBRATO_MIN_RATE = 3.0f;  // Hz
inline constexpr float VIBRATO_MAX_DEPTH = 0.3f;
inline constexpr float VIBRATO_OUTPUT_GAIN = 0.8f;

struct vibrato_state {
    int32_t enabled;
    int32_t sample_rate;
    int32_t max_block;         // the setup's vector size
    cos_table* cos;
    sinc_table* sinc;          // 10 taps
    float* line_left;          // [line_length]
    float* line_right;
    int32_t line_length;       // max_block + 4096
    int32_t write_index;
    float read_position;       // 0 … line_length
    float phase;               // LFO phase in cycles, [0, 1)
    float increment;           // LFO cycles per sample
    float depth;               // 0 … 0.3
    double written;            // samples written in total
    double read_advance;       // read-position advance in total
};

// Null (logged) when an argument is not positive or memory runs out.
vibrato_state* vibrato_init(int sample_rate, int vector_size);
void vibrato_destroy(vibrato_state* v);

void vibrato_set_enabled(vibrato_state* v, int flag);
// LFO phase = 0; increment = max(rate, 3 Hz)/sample rate; depth held to 0 … 0.3.
void vibrato_set_rate_and_depth(vibrato_state* v, float rate, float depth);
// One LFO step: returns −depth·cos(2π·phase), then advances the phase.
float compute_lfo(vibrato_state* v);
// In place on both channels when enabled. Chunks longer than the vector size run in pieces.
void vibrato_process(vibrato_state* v, float* left, float* right, int count);
