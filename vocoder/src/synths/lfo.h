#pragma once
// The FM voice's LFO. In the engine it is beat-synchronous: its phase follows the sequencer
// position (beat and tick), its rate counts cycles per beat, and its depth fades in over the
// onset time once after the LFO is created. Type 0 is a cosine; any other type gives 0.
#include <cstdint>

struct cos_table;

struct lfo_state {
    int32_t type;          // 0 cosine; anything else is silent
    float phase;           // cycles
    float rate;            // cycles per beat (beat-synchronous) or per second (free running)
    float amount;
    float elapsed;         // seconds since creation (or lfo_reset)
    float onset_time;      // seconds of fade-in; not positive: no fade
    int32_t sample_rate;
    float inv_sample_rate;
    float value;           // the latest beat-synchronous value
    const cos_table* table;
};

// Rate 1, amount 1, phase 0.75, value 0. Null when memory runs out or the rate is below 1.
lfo_state* lfo_init(int sample_rate, int type);
void lfo_destroy(lfo_state* lfo);

void lfo_set_type(lfo_state* lfo, int type);
void lfo_set_rate(lfo_state* lfo, float rate);
void lfo_set_onset_time(lfo_state* lfo, float seconds);

// One hop at the sequencer position (beat, tick of 100 per beat): phase = the fractional part of
// (beat + tick/100)·rate, elapsed += hop/sample rate, value = cos·amount·fade. Returns the value.
float lfo_compute_beat_synchronous(lfo_state* lfo, int beat, int tick, int hop);
// Free-running step of `samples`: advances phase and elapsed time and returns cos·amount·fade
// without storing it as the current value.
float lfo_get_compute(lfo_state* lfo, int samples);
// Elapsed time 0 (the fade starts again), phase 0.75.
void lfo_reset(lfo_state* lfo);
