#pragma once
// Loudness after ITU-R BS.1770: K-weighting, mean squares per vector, 400 ms blocks overlapping by
// 75 %, absolute gate −70 LUFS and relative gate −10 LU. Three kinds: a vocal loudness histogram,
// a full-track block history and a backing track's loudest 20 seconds. Everything is allocated by
// the init functions; processing and queries never allocate.
#include <cstdint>

struct biquad_state;
namespace kit {
class Filter;
}

enum {
    LUFS_KIND_BACKING = 0,
    LUFS_KIND_VOCAL = 1,
    LUFS_KIND_FULL_TRACK = 2,
};

inline constexpr int LUFS_MAX_VECTORS_PER_BLOCK = 100;
inline constexpr int LUFS_HISTOGRAM_BINS = 60;

// One K-weighting channel: the high-pass stage (a biquad) and the high shelf (the audio kit's).
struct k_filter {
    biquad_state* high_pass;
    kit::Filter* shelf;
    float* scratch;       // [2 × vector_size], interleaved stereo for the kit's shelf
    int32_t vector_size;
};

struct lufs_calc {
    int32_t sample_rate;
    int32_t samples_processed;
    int32_t kind;
    int32_t vector_counter;     // vectors collected towards the current block
    int32_t vectors_per_block;  // min(100, round(0.4 s / vector))
    float vector_mean_squares[LUFS_MAX_VECTORS_PER_BLOCK];
    float vocal_seconds;
    float vector_seconds;
    float loudest_20s;          // LUFS, −999999 until measured
    int32_t loudest_count;
    float* left;                // [vector_size]
    float* right;               // [vector_size]
    k_filter* k_left;
    k_filter* k_right;
    float* block_history;       // [block_capacity] LUFS per block
    int32_t block_count;        // blocks stored (kind 0: the ring position)
    int32_t block_capacity;     // 200, 250 or 21600 by kind
    int32_t blocks_seen;        // kind 0, at most 200
    int32_t blocks_since_measure;
    float vocal_histogram[LUFS_HISTOGRAM_BINS];  // bin b: vectors whose loudness rounds to −b LUFS
    int32_t vector_size;
};

// The K-weighting stages at the running rate. The high shelf is specified by f 1681.97 Hz,
// +3.99984 dB and Q 0.7071; the kit's shelf takes the Audio EQ Cookbook's shelf slope S, and
// K_SHELF_SLOPE is the S that gives that Q at that gain (0.99999).
// Taking 0.7071 as S itself would sit 0.61 to 0.63 dB under BS.1770 near 2.2 kHz. As a Q it stays
// within 0.5 dB; its 0.26 dB deficit at 1 kHz is what the +0.25 LU offset makes up, so a 1 kHz
// sine at −23 dBFS reads −23 LUFS.
inline constexpr float K_HIGH_PASS_HZ = 38.13547f;
inline constexpr float K_HIGH_PASS_Q = 0.5003f;
inline constexpr float K_SHELF_HZ = 1681.97f;
inline constexpr float K_SHELF_DB = 3.99984f;
inline constexpr float K_SHELF_Q = 0.7071f;
extern const float K_SHELF_SLOPE;

k_filter* k_filter_init(int sample_rate, int vector_size);  // null on bad arguments or no memory
void k_filter_destroy(k_filter* f);
// K-weights count samples in place (any count: longer runs go through the scratch in pieces).
void k_filter_process_mono(k_filter* f, float* x, int count);

lufs_calc* lufs_init(int sample_rate, int vector_size, int kind);  // null on bad arguments or no memory
void lufs_destroy(lufs_calc* m);

// One call is one vector of the meter; a call longer than the vector size is taken as several
// vectors of at most the vector size.
void lufs_process(lufs_calc* m, const float* interleaved, int frames);
void lufs_process_mono(lufs_calc* m, const float* x, int count);

// Mean loudness of the vocal vectors no more than 10 dB quieter than their mean; 1001 with less
// than half a second of voice, 999 for an empty or degenerate histogram.
float lufs_get_vocal_result(const lufs_calc* m);
void lufs_reset_vocal_histogram(lufs_calc* m);
float lufs_get_loudest_20_seconds_integrated_lufs(const lufs_calc* m);

// Full-track queries (kind 2; any other kind answers the failure value).
float lufs_get_full_track_integrated_lufs(const lufs_calc* m);                 // −999 on failure
float lufs_get_full_track_integrated_lufs_above(const lufs_calc* m, float threshold);  // −999
float lufs_get_full_track_block_stddev_db(const lufs_calc* m);                // −1
int lufs_get_full_track_num_blocks(const lufs_calc* m);
int lufs_get_full_track_content_blocks(const lufs_calc* m, float* out, int capacity);
