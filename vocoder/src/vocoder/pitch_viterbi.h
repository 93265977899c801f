#pragma once
// The pitch-path decoder: turns the captured f0 candidates of a whole take (pitch_capture.h) into
// the most probable sequence of voiced pitches and unvoiced stretches, by Viterbi decoding over
// voiced states spaced cents_per_state apart and unvoiced states that remember the voiced state
// they left. Octave moves are capped in cost and subharmonics of much stronger candidates are
// penalised, so a take decoded as a whole has no octave errors where single hops would.
//
// Runs on whatever thread its caller chooses, over a capture that is no longer attached. It
// allocates its work arrays per call and frees them before returning.
#include <cstdint>

struct pitch_candidates;
struct pitch_trajectory_frame;

struct pitch_viterbi_config {
    float min_f0_hz;                     // lowest voiced state (Hz)
    float max_f0_hz;                     // highest f0 considered (Hz)
    float cents_per_state;               // spacing of the voiced states
    float no_candidate_cost;             // emission cost of a voiced state without a candidate
    float unvoiced_cost;                 // constant part of the unvoiced emission cost
    float jump_cost;                     // per squared semitone of a voiced pitch move
    float voicing_switch_cost;           // every change between voiced and unvoiced
    float voicing_weight;                // weight of the voicing probability's log cost
    float voicing_prior;                 // the voicedness that counts as even odds
    float reentry_cost_cap;              // cap of the move cost when voicing resumes higher
    float reentry_relief_start;          // unvoiced frames after which that cost starts to fall
    float reentry_relief_end;            // … and after which it is 0
    float reentry_relief_max_semitones;  // largest resumption move that gets the relief
    float harmonic_penalty_weight;       // octave and twelfth penalties (0: off)
    float harmonic_penalty_min_score;    // smallest competing score that triggers them
    float weak_candidate_weight;         // penalty of states weaker than the hop's strongest
    float octave_jump_cost_cap;          // cap of the move cost for an octave ± one state
    int32_t onset_window_frames;         // frames at a voiced run's start checked for glitches
    float onset_jump_cents;              // jump that marks such a glitch (0: off)
};

// What one forward step needs besides the cost arrays; built by pitch_viterbi_decode.
struct pitch_viterbi_context {
    const pitch_viterbi_config* config;
    int32_t num_states;           // M, voiced states 1 … M
    int32_t states_per_octave;    // S
    float semitones_per_state;    // s
    const float* move_cost;       // [M + 1] by state distance, octave cap applied
    const float* resume_cost;     // [M + 1] by state distance, reentry cap applied, before relief
    float* relief;                // [M + 1] scratch of the step: the relief by unvoiced state
    int16_t* back_pointers;       // [frames × (M + 1)]: j > 0 voiced, 0 U0, −k U(k)
    uint8_t* departed;            // [frames × (M + 1)]: 1 where U(k) was entered from voiced k
};

// One step of the recursion at frame t > 0. Arrays have M + 1 entries; entry 0 of the voiced
// arrays is unused (1e30), entry 0 of the unvoiced arrays is U0 and entry k is U(k).
using viterbi_forward_step_fn = void (*)(const pitch_viterbi_context* ctx, int t, const float* emission,
                                         const float* prev_voiced, const float* prev_unvoiced,
                                         const int32_t* prev_durations, float unvoiced_emission,
                                         float* new_voiced, float* new_unvoiced, int32_t* new_durations);
void viterbi_forward_step(const pitch_viterbi_context* ctx, int t, const float* emission,
                          const float* prev_voiced, const float* prev_unvoiced, const int32_t* prev_durations,
                          float unvoiced_emission, float* new_voiced, float* new_unvoiced,
                          int32_t* new_durations);
// The decoder calls the step through this pointer (a faster step can replace it).
extern viterbi_forward_step_fn forward_step;

void pitch_viterbi_default_config(pitch_viterbi_config* config);
// trunc(1200·log2(max/min) / cents_per_state) + 1 (137 with the defaults); 0 for a configuration
// that gives no states or more than the 16-bit back pointers can name (32,767).
int pitch_viterbi_num_voiced_states(const pitch_viterbi_config* config);

// Voiced state i's centre frequency, min_f0_hz · 2^((i − 1)·cents_per_state / 1200).
double pitch_viterbi_state_hz(const pitch_viterbi_config* config, int state);

// One frame's emission: scores[i] the strongest candidate score in state i's band (0 when none),
// costs[i] the voiced emission cost (entry 0: 1e30). Both arrays hold M + 1 floats.
void voiced_emission_costs(const pitch_candidates* candidates, const pitch_viterbi_config* config, int num_states,
                           float* scores, float* costs);
// The unvoiced emission cost of a frame: unvoiced_cost + the unvoiced log cost of its voicedness.
float pitch_viterbi_unvoiced_cost(const pitch_candidates* candidates, const pitch_viterbi_config* config);

enum {
    PITCH_VITERBI_BAD_ARGUMENTS = 0,
    PITCH_VITERBI_NO_MEMORY = -1,
    PITCH_VITERBI_CANCELLED = -2,
};

// Decodes `frames` candidate records into out[frames] (f0 −1 and strength 0 when unvoiced).
// Returns the frame count; 0 for a frame count ≤ 0, a null pointer or an unusable configuration;
// −1 when memory is short; −2 when *cancel (read every 64 frames, from any thread) is non-zero.
int pitch_viterbi_decode(const pitch_candidates* records, int frames, const pitch_viterbi_config* config,
                         pitch_trajectory_frame* out, int* cancel);
