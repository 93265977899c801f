#pragma once
// Pitch correction to a key and scale. Hop by hop it gathers evidence for which note of a
// 128-note scale grid the singer is aiming at, and turns the detected pitch of every voiced hop
// into a corrected target pitch per voice (harmony steps, diatonic transposition, deviation
// scaling, attack ramp and slew limit). All pitches are fractional MIDI note numbers.
//
// Per hop, in this order: pitch_correction_decay_evidence (every hop); on a voiced hop
// pitch_correction_candidate_weighting, or pitch_correction_trajectory_weighting when the hop
// followed an offline pitch trajectory; then pitch_correction_tune once per synthesised voice.
// Single-threaded; allocates only in pitch_correction_init.
#include <cstdint>

#include "vocoder/kesh_util.h"
#include "vocoder/setup.h"

struct tesmar_preset;
struct pitch_trajectory;

constexpr int PITCH_CORRECTION_GRID_SIZE = 128;
constexpr int PITCH_CORRECTION_MAX_DEGREES = 12;
constexpr int PITCH_CORRECTION_VOICES = 8;
constexpr int PITCH_CORRECTION_KEY_COUNT = 12;
constexpr int PITCH_CORRECTION_SCALE_COUNT = 15;

// ---- Keys and scales ----------------------------------------------------------------------------

struct key_info {
    const char* name;
    int32_t pitch_class;  // 0 … 11
};

struct scale_info {
    const char* name;
    int32_t index;       // own position in all_scales
    int32_t size;        // degrees, 5 … 12
    float intervals[PITCH_CORRECTION_MAX_DEGREES];  // semitones above the tonic; 0 from `size` on
};

// The plug-in's key and scale parameters are indices into these tables. The records are constant
// and are passed around by pointer, never copied.
inline constexpr key_info all_keys[PITCH_CORRECTION_KEY_COUNT] = {
    {"key_c", 0},  {"key_c#", 1}, {"key_d", 2},  {"key_d#", 3}, {"key_e", 4},   {"key_f", 5},
    {"key_f#", 6}, {"key_g", 7},  {"key_g#", 8}, {"key_a", 9},  {"key_a#", 10}, {"key_b", 11},
};

inline constexpr scale_info all_scales[PITCH_CORRECTION_SCALE_COUNT] = {
    {"scale_major", 0, 7, {0, 2, 4, 5, 7, 9, 11}},
    {"scale_minor", 1, 7, {0, 2, 3, 5, 7, 8, 10}},
    {"scale_major_pentatonic", 2, 5, {0, 2, 4, 7, 9}},
    {"scale_minor_pentatonic", 3, 5, {0, 3, 5, 7, 10}},
    {"scale_blues", 4, 6, {0, 3, 5, 6, 7, 10}},
    {"scale_harmonic_minor", 5, 7, {0, 2, 3, 5, 7, 8, 11}},
    {"scale_whole_tone", 6, 6, {0, 2, 4, 6, 8, 10}},
    {"scale_chromatic", 7, 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {"scale_just_intonation_major", 8, 7, {0.0f, 2.04f, 3.86f, 4.98f, 7.02f, 8.84f, 10.88f}},
    {"scale_mixolydian", 9, 7, {0, 2, 4, 5, 7, 9, 10}},
    {"scale_dorian", 10, 7, {0, 2, 3, 5, 7, 9, 10}},
    {"scale_phrygian_dominant", 11, 7, {0, 1, 4, 5, 7, 8, 10}},
    {"scale_phrygian", 12, 7, {0, 1, 3, 5, 7, 8, 10}},
    {"scale_lydian", 13, 7, {0, 2, 4, 6, 7, 9, 11}},
    {"scale_just_intonation_minor", 14, 7,
     {0.0f, 2.0391f, 3.1564f, 4.9804f, 7.0196f, 8.1369f, 10.176f}},
};

// ---- Breakpoint tables (kesh_util_bpf_lookup) ---------------------------------------------------

// Seconds since the onset → evidence a note needs.
inline constexpr bpf_point time_evidence_bpf[5] = {
    {0.0f, 2.0f}, {0.075f, 2.5f}, {0.125f, 3.0f}, {500.0f, 6.0f}, {1000.0f, 8.0f}};
// Attack time (s) → slew rate (semitones per second).
inline constexpr bpf_point slew_rate_bpf[5] = {
    {0.0f, 100.0f}, {0.03f, 60.0f}, {0.05f, 40.0f}, {0.125f, 20.0f}, {1.0f, 18.0f}};
// Size of the pending pitch step (semitones) → slew rate multiplier.
inline constexpr bpf_point slew_rate_multiplier[7] = {
    {0.0f, 1.0f}, {1.8f, 1.0f}, {2.0f, 1.3f}, {2.5f, 2.0f}, {3.0f, 4.0f}, {4.0f, 8.0f}, {100.0f, 8.0f}};
// A preset's "evidenceThreshold" (0 … 8) → attack time (s), for presets without "attackTime".
inline constexpr bpf_point evidence_attack_bpf[4] = {{0.0f, 0.001f}, {2.0f, 0.05f}, {4.0f, 0.2f}, {8.0f, 1.0f}};
// Attack time (0.001 … 1 s) → the "evidenceThreshold" a written preset stores.
inline constexpr bpf_point attack_evidence_bpf[4] = {{0.001f, 0.0f}, {0.05f, 2.0f}, {0.2f, 4.0f}, {1.0f, 8.0f}};

// ---- State --------------------------------------------------------------------------------------

struct pitch_correction_state {
    float evidence_decay;    // per-hop factor 0.9^(hop_seconds / 0.01163)
    float hop_seconds;
    float previous_pitch;    // input of the previous evidence step (MIDI)
    int32_t unvoiced_hops;   // consecutive unvoiced hops
    float grid_pitch[PITCH_CORRECTION_GRID_SIZE];      // scale notes, ascending (MIDI)
    int32_t grid_degree[PITCH_CORRECTION_GRID_SIZE];   // scale degree of each grid note
    float evidence[PITCH_CORRECTION_GRID_SIZE];        // never negative
    float intervals[PITCH_CORRECTION_MAX_DEGREES];     // current scale; 0 from scale_size on
    float last_output[PITCH_CORRECTION_VOICES];        // last corrected pitch per voice (MIDI)
    // Non-zero once the voice has been tuned since init or reset: only then is there a pitch to
    // glide from (a voice a preset change brings in mid-note would otherwise rise from MIDI 0).
    uint8_t voice_tuned[PITCH_CORRECTION_VOICES];
    int32_t scale_size;      // 0 until a scale is set
    int32_t key;             // pitch class of the tonic
    float mobile_pc_strength;
    float mobile_clamp_factor;
    float mobile_attack_time;  // s
    int32_t previous_note;   // grid index chosen on the previous voiced hop
    int32_t current_note;    // grid index chosen on this hop
    int32_t onset_note;      // grid index chosen at the last onset, −1 once its attack is over
    int32_t hops_since_onset;
    int32_t hop_size;        // samples
    float sample_rate;       // Hz
    float voice_target_midi[PITCH_CORRECTION_VOICES];  // note each voice aimed at in this hop
    uint8_t trajectory_targeting;
    // Tunings that read outside the grid (held at its end), counted instead of logged: the tuning
    // runs on the audio thread. Saturates; never reset.
    uint32_t grid_clamps;
    int32_t grid_clamp_index;  // the index of the last such read
};

// What the resynthesis asks of the tuning for one voice and hop.
struct tune_request {
    float input;                     // MIDI of the frame's f0
    float attack_time;               // s: the voice's effective attack time
    float clamp_factor;              // 0 … 1: the voice's effective clamp factor
    int32_t diatonic_transposition;  // scale steps
    int32_t voice_index;             // 0 … 7
    const int* harmony_steps;        // one step count per scale degree; null = none
};

// ---- Life cycle ---------------------------------------------------------------------------------

// Null when the setup is null, has no positive hop or rate, or memory runs out.
pitch_correction_state* pitch_correction_init(const ::setup* s);
void pitch_correction_destroy(pitch_correction_state* state);

// ---- Key and scale ------------------------------------------------------------------------------

// Copies `size` intervals and rebuilds the grid (evidence cleared). A size ≤ 0 is stored and logged
// and leaves intervals and grid as they were; a size above 12 or null intervals are logged and
// change nothing.
void pitch_correction_set_scale(pitch_correction_state* state, const float* intervals, int size);
// Stores the key and rebuilds the grid (evidence cleared); without a valid scale only stores it.
void pitch_correction_set_key(pitch_correction_state* state, int pitch_class);
void pitch_correction_set_key_internal(pitch_correction_state* state, int pitch_class);
int pitch_correction_get_key(const pitch_correction_state* state);
int pitch_correction_get_scale_size(const pitch_correction_state* state);
const float* pitch_correction_get_scale_interval_pattern(const pitch_correction_state* state);  // 12 values
// Out-of-range degrees and indices read 0.
float pitch_correction_get_scale_degree_value(const pitch_correction_state* state, int degree);
int pitch_correction_get_scale_degree_at_index(const pitch_correction_state* state, int index);
float pitch_correction_get_evidence_at_index(const pitch_correction_state* state, int index);
// An index outside 0 … 127 logs "invalid index" and gives 0.
float pitch_correction_get_pitch_at_index(const pitch_correction_state* state, int index);

// ---- Per hop ------------------------------------------------------------------------------------

// Decays the evidence; the fifth and every further unvoiced hop in a row clears it. Clears the
// voice targets.
// Forgets the hops heard so far (evidence, chosen notes, onset, last outputs, voice targets) as a
// new state has; key, scale, grid and settings stay.
void pitch_correction_reset_history(pitch_correction_state* state);
void pitch_correction_decay_evidence(pitch_correction_state* state, bool voiced);
// Adds the input's evidence to its two grid neighbours and chooses the target note (grid index,
// returned). onset: voiced now, unvoiced on the previous hop. A non-finite input adds nothing.
int pitch_correction_candidate_weighting(pitch_correction_state* state, bool onset, float input_midi);
// The same evidence step with the note choice steered by the trajectory around `frame`: a move to
// another note is taken only where the trajectory is stable and its look-ahead crosses towards
// that note (and then by the step count its frames mostly show). Falls back to the live choice
// without a usable trajectory frame, a stable stretch, or with trajectory targeting off.
int pitch_correction_trajectory_weighting(pitch_correction_state* state, bool onset, const pitch_trajectory* trajectory,
                                          int64_t frame, float input_midi);
void pitch_correction_set_trajectory_targeting(pitch_correction_state* state, bool enabled);
// One voice's corrected pitch (MIDI). Without a valid scale the input comes back unchanged.
float pitch_correction_tune(pitch_correction_state* state, const tune_request* request);
// How many grid reads of the tuning fell outside the grid since init, and the last such index.
uint32_t pitch_correction_get_grid_clamps(const pitch_correction_state* state);
int pitch_correction_get_grid_clamp_index(const pitch_correction_state* state);

float pitch_correction_get_voice_target_midi(const pitch_correction_state* state, int voice_index);
// Scale degree of the current note moved by `shift` scale steps; −1 without a valid scale.
int pitch_correction_get_harmony_scale_degree(const pitch_correction_state* state, int shift);
// Degree (0 … size−1) of min(degree, size−1) moved by `offset` scale steps, with the octaves
// crossed written to *octave_offset in semitones (may be null). −1 and 0 for size ≤ 0.
int calculate_scale_degree(int degree, int size, int offset, int* octave_offset);

// ---- Strength controls --------------------------------------------------------------------------

float pitch_correction_get_mobile_pc_strength(const pitch_correction_state* state);
// Sets strength and clamp factor to s (not clamped) and derives the attack time from it.
void pitch_correction_set_mobile_pc_strength(pitch_correction_state* state, float strength);
float pitch_correction_get_mobile_clamp_factor(const pitch_correction_state* state);  // 0.9 for null
void pitch_correction_set_mobile_clamp_factor(pitch_correction_state* state, float value);  // 0 … 1
float pitch_correction_get_mobile_attack_time(const pitch_correction_state* state);  // 0.01 for null
void pitch_correction_set_mobile_attack_time(pitch_correction_state* state, float value);  // 0.001 … 1
// Writes every voice's effective clamp factor, evidence threshold and attack time: the voices'
// settings re-centred on the mobile values.
void pitch_correction_compute_effective_strengths(const pitch_correction_state* state, tesmar_preset* preset);
// (min(1, smallest) + max(0, largest)) / 2; 0.5 for no values.
float pitch_correction_get_clamp_factor_midpoint(const float* values, int count);
float pitch_correction_compute_evidence_coefficient(const pitch_correction_state* state);
// The tuning's slew limit per hop for a pending step of `pitch_step` semitones.
float pitch_correction_compute_max_slew_rate(const pitch_correction_state* state, float attack_time,
                                             float pitch_step);
