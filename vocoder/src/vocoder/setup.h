#pragma once
// The engine's setup record: sample rate, block size, frame and FFT lengths, overlap and hop and
// the rates and limits derived from them. Built once per rate and block size and read by every
// engine module.
#include <cstdint>

struct setup_builder {
    int32_t sample_rate;
    int32_t overlap;        // corrected in place by the build when out of range
    int32_t vector_size;    // largest block the host will pass
    const char* model_path; // stored, never read
};

struct setup {
    int32_t sample_rate;
    int32_t vector_size;
    int32_t frame_len;        // N
    int32_t log2_frame_len;
    int32_t fft_len;          // 2N
    int32_t log2_fft_len;
    int32_t overlap;          // 2 or 4
    int32_t hop;              // N / overlap
    int32_t span;             // N + N/2, the long frame
    int32_t out_ring_len;     // 2·k·N, k ≥ 2 the smallest with k·N ≥ 2·vector_size
    int32_t half_frame_last;  // N/2 − 1
    float bin_hz;             // sample_rate / fft_len
    float frame_hz;           // sample_rate / N
    float fft_seconds;        // fft_len / sample_rate
    float frame_seconds;      // N / sample_rate
    int32_t max_bin;          // highest FFT bin the analysis uses
    float hop_seconds;        // hop / sample_rate
};

struct valid_fft_size {
    int32_t sample_rate;
    int32_t frame_len;
    int32_t fft_len;
};

// The supported rates and their frame and FFT lengths.
inline constexpr valid_fft_size VALID_FFT_SIZES[12] = {
    {8000, 256, 512},     {11025, 256, 512},    {16000, 512, 1024},   {22050, 512, 1024},
    {24000, 512, 1024},   {32000, 1024, 2048},  {44100, 1024, 2048},  {48000, 1024, 2048},
    {88200, 2048, 4096},  {96000, 2048, 4096},  {176400, 4096, 8192}, {192000, 4096, 8192},
};

// The shortest hop that the overlap-4 output cross-fade (200 samples) fits into.
inline constexpr int32_t SETUP_MIN_HOP_OVERLAP_4 = 200;

setup_builder* setup_builder_init();  // zeroed; null when memory runs out
void setup_builder_set_sample_rate(setup_builder* builder, int rate);
void setup_builder_set_vector_size(setup_builder* builder, int samples);
void setup_builder_set_overlap(setup_builder* builder, int overlap);
void setup_builder_set_path_to_ann_model(setup_builder* builder, const char* path);

// A new setup, or null (logged) for an unsupported rate, a vector size ≤ 0 or above half a
// second, overlap 3, or overlap 4 with a hop below 200 samples. Overlaps below 2 and above 4 are
// clamped (and written back into the builder). The record is calloc'ed: its owner (the engine
// once passed to engine_api_init) releases it with free().
setup* setup_builder_build(setup_builder* builder);
void setup_builder_free(setup_builder* builder);

// Overlap 2 and a vector size of 256 (≥ 44100 Hz), 128 (≥ 22050 Hz) or 64; rates above 48000 Hz
// are refused.
setup* setup_builder_get_standard_setup(int rate);
