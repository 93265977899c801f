#pragma once
// FM operators: three plain phase-accumulating operators and two feedback operators. An operator
// whose target is 0 or below is a carrier (it writes a signal); one with a target of 1 or more is
// a modulator (it writes a frequency deviation in Hz for the operator it feeds, through a DC
// blocker). Frequency and indices move linearly from the previous call's values over the first
// FM_RAMP_SAMPLES samples of a call, which avoids clicks when they change between hops.
//
// Phases are in cycles and brought back to [0, 1) after every call. The cosine comes from the
// process-wide 1024-step table with linear interpolation. Nothing here allocates except _init.
#include <cstdint>

struct cos_table;
struct fm_operator_params;

inline constexpr int FM_RAMP_SAMPLES = 16;
inline constexpr float FM_DC_BLOCKER_POLE = 0.997f;

struct fm_op_state {
    float freq;            // Hz
    float prev_freq;       // Hz, the previous call's frequency: start of the ramp
    float phase;           // cycles
    int32_t target;        // 1-based operator this one modulates, 0 output, -1 not in use
    float mod_index;
    float prev_mod_index;
    float last_cos;        // DC blocker input memory
    float dc_state;        // DC blocker output
    float amp;             // linear output amplitude of a carrier
    const cos_table* table;
    int32_t sample_rate;
};

struct fb_op_state {
    float freq;
    float prev_freq;
    float phase;
    float fb_index;
    float prev_fb_index;
    float mod_index;
    float prev_mod_index;
    float amp;
    float y1;              // last two outputs that feed back (carrier: the scaled outputs;
    float y2;              //  modulator: the DC blocker's outputs)
    float last_cos;
    float dc_state;
    int32_t target;
    const cos_table* table;
    int32_t sample_rate;
};

// Null when memory runs out or the rate is below 1. A null table takes the process-wide one.
fm_op_state* fm_op_init(int sample_rate, const cos_table* table);
void fm_op_destroy(fm_op_state* op);
fb_op_state* fb_op_init(int sample_rate, const cos_table* table);
void fb_op_destroy(fb_op_state* op);

// The values a new operator starts with (target 0, phase 0.75 or 0, indices 2.0 and 0.2).
void fm_op_set_initial(fm_op_state* op);
void fb_op_set_initial(fb_op_state* op);

// Restart at a voicing onset or an architecture change: phase 0.75, no ramp on the next call
// (previous values = current ones); a feedback operator also forgets its feedback and DC blocker.
void fm_op_restart(fm_op_state* op);
void fb_op_restart(fb_op_state* op);

// count samples; mod is the frequency deviation in Hz added per sample and may be out itself.
void fm_op_process(fm_op_state* op, float* out, const float* mod, int count);
// Feedback operator with phase feedback: cos(phase + fb·(y[n−1] + y[n−2])).
void pm_fb_process(fb_op_state* op, float* out, int count);
// The same operator with frequency feedback: the phase advances by f·(1 + fb·y[n−1])/sr.
void fb_op_process(fb_op_state* op, float* out, int count);

// The operator's frequency on the fundamental f0 by its tuning type: semitones, a multiple of f0,
// or the harmonic of f0 nearest to hzTarget (at least the first); any other type gives f0.
float compute_operator_freq(float f0, const fm_operator_params* op);
