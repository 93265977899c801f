#pragma once
// Stereo echo of the mastering chain: separate left and right lines, own and crossed feedback,
// times in beats of the host tempo or in seconds, and optional ducking of the echo under a loud
// input. Processes interleaved stereo blocks in place.
#include <cstdint>

struct delay_preset;

constexpr int STEREO_DELAY_LINE = 176640;          // samples per line
constexpr int STEREO_DELAY_MAX_LEN = STEREO_DELAY_LINE - 1;
constexpr float STEREO_DELAY_MAX_FREE_SEC = 2.0f;  // longest unsynced time
constexpr int STEREO_DELAY_DUCK_FRAMES = 512;      // longest piece the ducking level is measured on

struct stereo_delay_state {
    int32_t bypass;           // non-zero: blocks pass untouched and the lines stand still
    int32_t sample_rate;
    int32_t tempo_sync;       // non-zero: times in beats, else seconds
    float bpm;
    float left_time;
    float right_time;
    int32_t right_len;        // samples
    int32_t left_len;
    int32_t duck;             // non-zero: ducking on
    float attack_sec;
    float pre_release_sec;    // quiet time before the echo comes back
    int32_t quiet_samples;    // samples at or below the threshold so far
    float release_sec;
    float threshold_db;       // dB RMS
    float duck_gain;          // gain on the delayed signal, 0 … 1
    float left_fb;            // linear
    float right_fb;
    float wet;
    float dry;
    float cross_fb;           // left into right and right into left
    int32_t left_pos;
    int32_t right_pos;
    float* left_line;
    float* right_line;
    int32_t preset_index;     // echo stage preset last applied (42000 = custom)
};

stereo_delay_state* stereo_delay_init(int sample_rate);  // null when memory runs out
void stereo_delay_destroy(stereo_delay_state* state);

void stereo_delay_set_preset(stereo_delay_state* state, const delay_preset* preset);
void stereo_delay_set_bpm(stereo_delay_state* state, float bpm);
void stereo_delay_set_tempo_sync(stereo_delay_state* state, int on);
void stereo_delay_set_delay_time_left(stereo_delay_state* state, double t);
void stereo_delay_set_delay_time_right(stereo_delay_state* state, double t);
// Gains from dB; each returns the linear value now in use.
float stereo_delay_set_dry(stereo_delay_state* state, float db);
float stereo_delay_set_wet(stereo_delay_state* state, float db);
float stereo_delay_set_left_fb(stereo_delay_state* state, float db);
float stereo_delay_set_right_fb(stereo_delay_state* state, float db);
float stereo_delay_set_xover_fb(stereo_delay_state* state, float db);
void stereo_delay_set_bypass(stereo_delay_state* state, int bypass);
void stereo_delay_set_do_sidechain(stereo_delay_state* state, int duck);
// Zeroes both lines unless the delay is bypassed.
void stereo_delay_clear_delay_lines(stereo_delay_state* state);
// trunc(a × b × c): beats × seconds per beat × sample rate.
int32_t stereo_delay_beats_to_samples(float a, float b, float c);

// In place. Blocks longer than STEREO_DELAY_DUCK_FRAMES are processed in equal pieces no longer
// than that, each with its own ducking level.
void stereo_delay_process_interleaved(stereo_delay_state* state, float* block, int frames);
