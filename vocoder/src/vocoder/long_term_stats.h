#pragma once
// Slow statistics of the singer's voice over the engine's run (mean f0, mean voiced level,
// smoothed voicing probability), block peak meters for a vocal and a backing signal with hold and
// release, and the vocal loudness meter. The mastering chain, the de-esser and the vocal-fry effect
// read them; the per-block flow feeds one analysis frame per hop.
#include <cstdint>

#include "vocoder/analysis_frame.h"
#include "vocoder/lufs.h"
#include "vocoder/setup.h"

struct eq_analyzer_state;

// Modes: which EQ analysis runs per hop, whether the voice statistics count, which values the
// getters answer (slow values in 0 and 1, running means otherwise).
enum {
    LTS_MODE_MAIN_EQ = 0,
    LTS_MODE_BOTH_EQ = 1,
    LTS_MODE_PLUGIN = 2,
    LTS_MODE_EQ_ONLY = 3,
    LTS_MODE_STATS_ONLY = 4,
};

struct long_term_stats {
    float mean_f0;              // Hz, running mean of the counted hops
    float slow_f0;              // Hz, exponentially smoothed
    float voiced_prob;          // smoothed voicing probability
    double f0_sum;
    float mean_rms;             // dB, running mean of the counted hops' levels
    float slow_rms;             // dB, exponentially smoothed
    double rms_sum;
    int64_t voiced_count;
    int32_t mode;
    lufs_calc* lufs;            // vocal loudness
    int32_t peak_window_length; // blocks in the peak window
    int32_t peak_write_index;   // shared by both histories
    float* vocal_peak_history;  // [peak_window_length] dB
    float* backing_peak_history;
    float vocal_block_db;
    float backing_block_db;
    float vocal_peak;
    float vocal_current;
    float backing_peak;
    float backing_current;
    float release_per_block;    // dB per block: 28 dB per second
    eq_analyzer_state* eq_analyzer_main;    // owned: the running EQ analysis (modes 0, 1, 3)
    eq_analyzer_state* eq_analyzer_second;  // owned: the per-recording EQ analysis (mode 1)
    const ::setup* setup;       // borrowed; null when made by lts_init
};

// lts_init with the setup's rate and vector size, plus the two EQ analyzers. The flow passes 750 ms.
long_term_stats* lts_init_with_setup(const setup* s, int peak_window_ms);
// Null on bad arguments or when memory runs out. slow_f0, slow_rms and voiced_prob stay 0 until
// lts_reset. Without a setup there are no EQ analyzers and the EQ analysis is skipped.
long_term_stats* lts_init(int sample_rate, int vector_size, int peak_window_ms);
void lts_reset(long_term_stats* stats);
void lts_destroy(long_term_stats* stats);
void lts_set_mode(long_term_stats* stats, int mode);  // 0 … 4; other values are logged and ignored

// Whether the mode runs an EQ analysis (which sorts voiced hops by the analyzer's Rd).
bool lts_runs_eq_analysis(const long_term_stats* stats);
// One hop. With eq_flag set the frame also goes to the EQ analyzers the mode names.
void lts_update(long_term_stats* stats, const analysis_frame* frame, int eq_flag);
float lts_get_mean_f0(const long_term_stats* stats);
float lts_get_mean_voiced_rms(const long_term_stats* stats);
float lts_get_voiced_prob(const long_term_stats* stats);

// Block peak meters on interleaved stereo; the vocal one also feeds the loudness meter.
void lts_update_vocal_peak(long_term_stats* stats, const float* interleaved, int frames);
void lts_update_backing_peak(long_term_stats* stats, const float* interleaved, int frames);
void lts_update_vocal_peak_with_silence(long_term_stats* stats);
void lts_update_backing_peak_with_silence(long_term_stats* stats);
void update_vocal_peak_data(long_term_stats* stats, float peak);
void update_backing_peak_data(long_term_stats* stats, float peak);
float lts_get_vocal_peak(const long_term_stats* stats);
float lts_get_vocal_current(const long_term_stats* stats);
float lts_get_backing_peak(const long_term_stats* stats);
float lts_get_backing_track_current(const long_term_stats* stats);

void lts_reset_lufs(long_term_stats* stats);
float lts_get_lufs_loudness(const long_term_stats* stats);
