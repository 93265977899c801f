#pragma once
// Stereo chorus of a voice group: two 4,096-sample delay lines with feedback, read through a
// 10-tap windowed sinc at delays swept by a triangle LFO synced to the beat, the right line in
// opposite phase to the left. The dry signal passes at unity.
#include <cstdint>

#include "vocoder/kesh_util.h"
#include "vocoder/tesmar_preset_loader.h"

inline constexpr int CHORUS_LINE_LENGTH = 4096;
inline constexpr int CHORUS_LFO_TABLE_SIZE = 1025;
inline constexpr float CHORUS_MIN_PERIOD_BEATS = 0.0625f;
inline constexpr float CHORUS_MAX_DEPTH_SEC = 0.05f;
inline constexpr float CHORUS_MIN_DELAY = 6.0f;  // samples
// Largest sweep in samples: the minimum delay and the interpolator's 5 taps behind the read
// position stay inside the line (0.05 s is more than this above 80 kHz).
inline constexpr float CHORUS_MAX_SWEEP = static_cast<float>(CHORUS_LINE_LENGTH) - CHORUS_MIN_DELAY - 10.0f;
// Linear feedback is held at or below −0.25 dB: the 10-tap interpolator peaks at +0.125 dB between
// samples, so feedback near 0 dB would grow without bound while the delay rests near a half sample.
inline constexpr float CHORUS_MAX_FEEDBACK = 0.97162795f;

struct chorus_state {
    int32_t sample_rate;
    float inv_sample_rate;
    int32_t enabled;
    float period_beats;        // LFO period in beats
    float bpm;
    float* line_left;          // [CHORUS_LINE_LENGTH]
    float* line_right;
    int32_t write_index;       // 0 … 4095
    float* lfo_table;          // [CHORUS_LFO_TABLE_SIZE] triangle, peak 1 at 512 and 513, 0 at 0 and 1024
    float lfo_rate;            // Hz
    float depth;               // seconds
    float position;            // table units, kept in [0, 1024)
    float fb_left_db;
    float fb_right_db;
    float wet_left_db;
    float wet_right_db;
    sinc_table* sinc;          // 10 taps
};

// Null (logged) when the rate is not positive or memory runs out.
chorus_state* chorus_init(int sample_rate);
void chorus_destroy(chorus_state* ch);

// Enabled flag, period (raised to 0.0625 beats), depth (held to 0 … 0.05 s), feedback and wet
// gains from the group; the corrected period and depth are written back into the group. The LFO
// rate follows from the period and the stored tempo.
void chorus_set_params(chorus_state* ch, resynth_group* group);
// Stores the tempo only; a tempo that is not a positive number is ignored.
void chorus_set_bpm(chorus_state* ch, float bpm);
// LFO rate = 1/((60/bpm)·period).
void compute_lfo_period(chorus_state* ch);
void chorus_process(chorus_state* ch, float* left, float* right, int count);
