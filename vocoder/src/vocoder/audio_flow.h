#pragma once
// The engine's per-block driver. A host block is cut into chunks of at most one hop; every chunk
// advances the beat/tick sequencer, enters the input framing ring, and when it completes a hop
// runs one analysis-and-synthesis step (analysis, long-term statistics, pitch-correction evidence,
// resynthesis of each used voice group, overlap-add into that group's output ring). Every chunk
// then reads the groups' output, runs the per-group effects and mixes the groups into stereo.
//
// The output trails the input by a constant audio_flow_latency_samples for any sequence of block
// lengths: each hop's overlap-add is placed relative to the output read position and to where
// the hop boundary fell inside its chunk, not relative to the block grid.
//
// Single-threaded, on the caller's thread; allocates only in audio_flow_init.
#include <cstdint>

#include "vocoder/setup.h"

struct analysis_frame;
struct analyzer_state;
struct arc_tan_distortion_state;
struct chopper_state;
struct chorus_state;
struct compressor_state;
struct long_term_stats;
struct pitch_correction_state;
struct ring_buffer_state;
struct ring_mod_state;
struct stereo_delay_state;
struct synthesis_state;
struct tesmar_preset;
struct vibrato_state;

inline constexpr int AUDIO_FLOW_TICKS_PER_BEAT = 100;
inline constexpr int AUDIO_FLOW_BEATS = 32;
inline constexpr float AUDIO_FLOW_MAX_BPM = 1000.0f;
// Peak window of the flow's long-term statistics, ms.
inline constexpr int AUDIO_FLOW_STATS_WINDOW_MS = 750;

// What the latest analysed hop found.
struct analysis_summary {
    int64_t position;     // hop × hop counter before this hop: samples since the last counter reset
    int32_t voiced;
    float f0;             // Hz
    float level;          // dB
    float voiced_cutoff;  // Hz
};

// Renders one hop of one voice group into N-sample left and right frames (the ring's current
// frame buffers); returns 0 or an error code that ends the block. The resynthesis is the
// renderer unless another one is installed (audio_flow_set_renderer).
using audio_flow_renderer = int (*)(void* context, analysis_frame* frame, const float* fft_frame, float* left,
                                    float* right, int group);

struct audio_flow_state {
    const ::setup* setup;                  // borrowed
    analyzer_state* analyzer;              // borrowed
    analysis_summary* summary;             // owned
    synthesis_state* synthesis;            // borrowed
    pitch_correction_state* pitch_correction;  // borrowed
    tesmar_preset* preset;                 // borrowed: the engine's current preset
    long_term_stats* stats;                // owned
    ring_buffer_state* ring;               // borrowed
    arc_tan_distortion_state* distortion;  // borrowed, shared by both groups
    stereo_delay_state* stereo_delay;      // borrowed; kept at the engine tempo, not run here
    compressor_state* compressor;          // borrowed; not run here
    ring_mod_state* ring_mod[2];           // owned, one per group
    chopper_state* gate[2];                // borrowed, one per group
    vibrato_state* vibrato[2];             // owned
    chorus_state* chorus[2];               // owned
    double tick_counter;                   // samples since the last tick, fraction included
    double samples_per_tick;
    int64_t hop_counter;
    int32_t beat;                          // 0 … 31
    int32_t tick;                          // 0 … 99
    float* group_buffers[4];               // [vector_size]: group 1 L, R, group 2 L, R
    int32_t skip_synthesis;
    int32_t use_internal_sequencer;
    // Output samples from a hop's first one to the sequencer position its frame is rendered for.
    int32_t frame_ahead;
    // Hops each group has been out of use, counted to 2: by then both of its frame buffers hold
    // silence and stay so, as nothing writes an unused group's frames.
    int32_t idle_hops[2];
    audio_flow_renderer renderer;          // null: the resynthesis
    void* renderer_context;
};

// Null (logged) when a required argument is null or memory runs out; nothing stays allocated.
// The statistics are created with AUDIO_FLOW_STATS_WINDOW_MS and reset; one vibrato, chorus and
// ring modulator per group. The stereo delay and the compressor may be null.
audio_flow_state* audio_flow_init(const ::setup* s, analyzer_state* analyzer, synthesis_state* synthesis,
                                  pitch_correction_state* pitch_correction, ring_buffer_state* ring,
                                  arc_tan_distortion_state* distortion, chopper_state* gate1, chopper_state* gate2,
                                  stereo_delay_state* stereo_delay, compressor_state* compressor = nullptr);
void audio_flow_destroy(audio_flow_state* flow);

// The preset whose groups and voices the flow reads (the engine's current preset).
void audio_flow_set_preset(audio_flow_state* flow, tesmar_preset* preset);

// One host block of n mono samples (sanitised in place: |x| > 100 and not-a-number become 0) into
// n samples of each output. Blocks longer than the vector size run in vector-size pieces. Returns
// 0 or the first non-zero renderer code, which ends the block (the rest of the output is left as
// it was).
int audio_flow_process(audio_flow_state* flow, float* in, float* out_left, float* out_right, int n);
// The per-group effects and the group mix for the count samples at position p of the group buffers.
void audio_flow_time_domain_post_fx(audio_flow_state* flow, float* out_left, float* out_right, int p, int count);

// Constant delay from input to output, in samples, of a flow on this setup: the un-windowed newest
// part of each hop's frame is output one sample before it could be needed, whatever the chunking.
int audio_flow_latency_samples(const ::setup* s);

// Tempo: samples per tick = rate × 60 / bpm / 100. A tempo that is not a positive number is
// ignored; tempos above AUDIO_FLOW_MAX_BPM are held there.
void audio_flow_set_tempo(audio_flow_state* flow, float bpm);
double audio_flow_get_tempo(const audio_flow_state* flow);
// Samples per tick directly; values that are not positive and finite are ignored.
void audio_flow_set_inter_tick_interval(audio_flow_state* flow, double samples);
double audio_flow_get_inter_tick_interval(const audio_flow_state* flow);
// Advances beat and tick by that many samples, carrying the fraction of a tick.
void audio_flow_timer_tick(audio_flow_state* flow, int samples);
// The position of the next chunk's first output sample; tick_fraction (0 … 1) is the fraction of
// the tick already gone by.
void audio_flow_set_beat_and_tick(audio_flow_state* flow, int beat, int tick, double tick_fraction = 0.0);

void audio_flow_reset_hop_counter(audio_flow_state* flow);
void audio_flow_set_skip_synthesis(audio_flow_state* flow, int flag);
void audio_flow_set_use_internal_sequencer(audio_flow_state* flow, int flag);
void audio_flow_set_processing_mode(audio_flow_state* flow, int mode);  // the statistics' mode
// Replaces the resynthesis as the hop's renderer (null restores it): a known renderer lets the
// framing path be measured on its own.
void audio_flow_set_renderer(audio_flow_state* flow, audio_flow_renderer renderer, void* context);
