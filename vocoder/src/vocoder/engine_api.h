#pragma once
// The vocal engine's one flat set of functions. engine_api_init creates every module for one setup
// (one sample rate and vector size), wires them together and loads the default preset; the other
// operations forward settings and queries to the module that owns them. The real work of a block
// is the per-block flow (audio_flow.h).
//
// Every operation on one handle runs on one thread at a time. Everything processing needs is
// allocated in engine_api_init: engine_api_process, the setters and the queries allocate nothing.
// Preset loading from text or files and the operations returning new text or JSON trees do.
#include <cstdint>

#include <cjson/cJSON.h>

#include "vocoder/setup.h"

struct analysis_summary;
struct analyzer_state;
struct arc_tan_distortion_state;
struct audio_flow_state;
struct chopper_state;
struct compressor_state;
struct key_info;
struct long_term_stats;
struct phase_vocoder_state;
struct pitch_capture;
struct pitch_correction_state;
struct pitch_detection_state;
struct pitch_trajectory;
struct polish_t;
struct ring_buffer_state;
struct scale_info;
struct stereo_delay_state;
struct synthesis_state;
struct tesmar_preset;

struct engine_api_state {
    const scale_info* scale;                   // last set; an entry of all_scales, borrowed
    audio_flow_state* flow;
    pitch_correction_state* pitch_correction;
    pitch_detection_state* pitch_detection;
    analyzer_state* analyzer;
    synthesis_state* synthesis;
    phase_vocoder_state* phase_vocoder;
    chopper_state* gate1;
    chopper_state* gate2;
    stereo_delay_state* stereo_delay;          // kept at the engine's tempo; the flow does not run it
    compressor_state* compressor;              // handed to the flow, which does not run it
    arc_tan_distortion_state* distortion;      // shared by both groups
    ring_buffer_state* ring;
    tesmar_preset* current_preset;             // the one current preset, filled in place by loads
    ::setup* setup;                            // owned; freed last
};

// ---- Life cycle ---------------------------------------------------------------------------------

// Takes ownership of the setup (also on failure). Null (logged) for a null setup or when any
// module cannot be created; nothing stays allocated then.
engine_api_state* engine_api_init(::setup* s);
engine_api_state* engine_api_init_for_live_processor(::setup* s);
// Releases every module, the current preset and, last, the setup. Null is logged and ignored.
void engine_api_destroy(engine_api_state* engine);

// n mono samples in (sanitised in place: |x| > 100 and not-a-number become 0), n samples to each
// output. Blocks longer than the vector size run in vector-size pieces. 0, or the first non-zero
// voice-rendering code, which ends the block.
int engine_api_process(engine_api_state* engine, float* in, float* out_left, float* out_right, int n);

// Delay from input to output, the same for every sequence of block lengths.
int engine_api_get_latency_samples(const engine_api_state* engine);
// The same in seconds: the smallest value whose product with the sample rate, truncated, gives
// the samples back.
double engine_api_get_latency_seconds(const engine_api_state* engine);

// ---- Audio-path diagnostics ---------------------------------------------------------------------
// Processing, the setters and the queries do no I/O, so what they would otherwise log is counted
// in the module's own state and gathered here: the thread that processes reads it between blocks
// and leaves the reporting to a thread that may write. Counts grow from engine_api_init on
// (saturating); a reader keeps the last values it saw.

struct engine_api_diagnostics {
    uint32_t pitch_grid_clamps;      // tuning reads outside the scale grid, held at its end
    int32_t pitch_grid_clamp_index;  // the index of the last one (e.g. −31 for a harmony below C0)
};

// All zero for a null engine.
void engine_api_get_diagnostics(const engine_api_state* engine, engine_api_diagnostics* out);

// ---- Setup, flow and buffers --------------------------------------------------------------------

const ::setup* engine_api_get_setup(const engine_api_state* engine);
int engine_api_get_current_buffer_size(const engine_api_state* engine);
int engine_api_get_engine_version_number();
void engine_api_set_processing_mode(engine_api_state* engine, int mode);
int engine_api_get_processing_mode(const engine_api_state* engine);
void engine_api_set_skip_synthesis(engine_api_state* engine, int flag);
long_term_stats* engine_api_get_stats_ref(engine_api_state* engine);
const analysis_summary* engine_api_get_analysis_summary(const engine_api_state* engine);
void engine_api_reset_hop_counter(engine_api_state* engine);
// How far the input stands past the last hop boundary.
int engine_api_get_analysis_hop_phase_samples(const engine_api_state* engine);
// The last complete frame of N input samples; N goes to *length.
const float* engine_api_get_latest_input_frame(const engine_api_state* engine, int* length);
void engine_api_reset_ring_input_buffer_and_set_offset(engine_api_state* engine, int offset);
void engine_api_reset_ring_output_buffer_index(engine_api_state* engine);
// Silences the input ring, all output rings and frames, restarts the input and output positions
// (the input at `offset`) and clears the pitch detector's history: the start of an offline render.
void engine_api_clear_buffers_for_mixdown(engine_api_state* engine, int offset);
// As engine_api_clear_buffers_for_mixdown(engine, 0), and the hop-to-hop history too (phases, the
// last frame's pitch decision, the voicedness's recent levels, the pitch correction's evidence and
// notes): the next input is
// heard as a new engine would hear it. Settings, presets, statistics and learned profiles stay.
void engine_api_reset_history(engine_api_state* engine);
// For a preset loaded mid-note: drops the synthesised output not yet heard (the overlap-add
// tails), which was rendered for the voices and group stages of the preset before and would be
// shaped differently now, and makes the next voiced hop an onset, so that every voice starts as
// at a sung note (a slot that played another kind of voice holds nothing the new one can go on
// from). A voice group's gate that was off starts shut. The input and the pitch history stay.
void engine_api_restart_voices(engine_api_state* engine);

// ---- Presets ------------------------------------------------------------------------------------

tesmar_preset* engine_api_get_current_preset(engine_api_state* engine);
// Applies the preset to every module. Another record than the current preset is copied into the
// current one first, so the engine never keeps a pointer to the caller's record.
void engine_api_set_tesmar_preset(engine_api_state* engine, tesmar_preset* preset);
void engine_api_load_default_preset(engine_api_state* engine);
int engine_api_load_preset_from_file(engine_api_state* engine, const char* path);
int engine_api_load_preset_from_json_string(engine_api_state* engine, const char* text);
// The current preset with the chain's stage choices, as formatted JSON text; the caller frees it
// with cJSON_free. Null when it cannot be written.
char* engine_api_serialized_vocal_chain(engine_api_state* engine, const polish_t* chain);
float engine_api_get_preset_gain(const engine_api_state* engine);
// Recomputes the per-voice rates after the current preset was edited in place.
void engine_api_refresh_control_params(engine_api_state* engine);
int engine_api_current_preset_uses_pitch_correction(const engine_api_state* engine);
int engine_api_current_preset_uses_arp(const engine_api_state* engine);
int engine_api_get_suggested_scale(const engine_api_state* engine);

// ---- Tempo and sequencer ------------------------------------------------------------------------

// The flow's sequencer, both gates, the stereo delay and both choruses follow; the gates reload
// their lengths (fractions of a beat). A tempo that is not a positive number is ignored.
void engine_api_set_tempo(engine_api_state* engine, float bpm);
float engine_api_tempo(const engine_api_state* engine);
void engine_api_compute_chopper_params(engine_api_state* engine);
int engine_api_get_use_internal_sequencer(const engine_api_state* engine);
void engine_api_set_use_internal_sequencer(engine_api_state* engine, int flag);
void engine_api_advance_sequencer(engine_api_state* engine, int samples);
// The position of the next output sample, in beats: beat = integer beats mod 32, tick = hundredths of
// the fraction (truncated, single precision); the internal sequencer runs on from the exact
// position, the fraction of the tick included.
void engine_api_set_beat_and_tick(engine_api_state* engine, float position);
float engine_api_get_beat_and_tick(const engine_api_state* engine);
int engine_api_get_sequencer_modulus(const engine_api_state* engine);

// ---- Key, scale and pitch correction ------------------------------------------------------------

void engine_api_set_key(engine_api_state* engine, const key_info* key);
int engine_api_key(const engine_api_state* engine);
int engine_api_get_key(const engine_api_state* engine);
// Pitch correction takes the scale; the voices' harmony steps are rescaled to it when the preset
// gives them for a scale length.
void engine_api_set_scale(engine_api_state* engine, const scale_info* scale);
const scale_info* engine_api_get_scale(const engine_api_state* engine);
int engine_api_get_scale_index(const engine_api_state* engine);
int engine_api_get_scale_length(const engine_api_state* engine);
const float* engine_api_get_scale_interval_pattern(const engine_api_state* engine);
void engine_api_resize_harmonization_matrix(engine_api_state* engine, int length);
void engine_api_set_pitch_correction_strength(engine_api_state* engine, float strength);
void engine_api_set_mobile_clamp_factor(engine_api_state* engine, float value);
void engine_api_set_mobile_attack_time(engine_api_state* engine, float value);
float engine_api_get_pitch_correction_strength(const engine_api_state* engine);
float engine_api_get_mobile_clamp_factor(const engine_api_state* engine);
float engine_api_get_mobile_attack_time(const engine_api_state* engine);
void engine_api_compute_effective_pc_strengths(engine_api_state* engine);
float engine_api_get_pitch_in_midi(const engine_api_state* engine);
// −1 (degree) and 0 (target) on unvoiced hops, while synthesis is skipped or in pitch-only mode.
int engine_api_get_harmony_scale_degree(const engine_api_state* engine);
float engine_api_get_voice_target_midi(const engine_api_state* engine, int voice);
void engine_api_set_diatonic_transposition(engine_api_state* engine, int steps);
void engine_api_set_pitch_bend(engine_api_state* engine, float semitones);
float engine_api_get_pitch_bend(const engine_api_state* engine);
void engine_api_set_pan(engine_api_state* engine, float pan);
float engine_api_get_pan(const engine_api_state* engine);

// ---- Analysis -----------------------------------------------------------------------------------

float engine_api_get_max_signal_level_db(const engine_api_state* engine);
float engine_api_get_correlation(const engine_api_state* engine);  // 0 without a frame
int engine_api_get_is_silent(const engine_api_state* engine);
float engine_api_get_voiced_threshold(const engine_api_state* engine);
void engine_api_set_voiced_threshold(engine_api_state* engine, float threshold);
void engine_api_set_compute_vtf(engine_api_state* engine, int flag);
void engine_api_set_pitch_only_analysis(engine_api_state* engine, int flag);
void engine_api_set_pitch_trajectory(engine_api_state* engine, pitch_trajectory* trajectory);
// Moves the trajectory playhead to `seconds` of the trajectory's clock (the capture's when no
// trajectory is set); nothing without either, at a rate of 0, or for a position out of range.
void engine_api_set_pitch_trajectory_playhead_seconds(engine_api_state* engine, double seconds);
// Capture hand-over (from the owner's thread): each returns a ticket; the capture attached before
// may be freed once engine_api_candidate_capture_released answers 1 for that ticket.
uint64_t engine_api_enable_candidate_capture(engine_api_state* engine, pitch_capture* capture);
uint64_t engine_api_disable_candidate_capture(engine_api_state* engine);
int engine_api_candidate_capture_released(const engine_api_state* engine, uint64_t ticket);
const char* engine_api_get_voicedness_model_version(const engine_api_state* engine);

// ---- Noise reduction ----------------------------------------------------------------------------

// Learning of the noise floor starts over (the profile is kept until new frames are learned).
void engine_api_reset_noise_profile(engine_api_state* engine);
void engine_api_set_update_noise_profile(engine_api_state* engine, int flag);
// Installs fft_len/2 values (dB) as the noise profile; 0, or 1 without an engine or profile.
int engine_api_set_noise_profile(engine_api_state* engine, const float* profile);
// The learned floor as 40 mel bands in dB.
void engine_api_copy_and_reduce_noise_floor(engine_api_state* engine, float* out);
// The latest hop's per-bin change (dB), fft_len/2 values.
void engine_api_get_applied_nr_field(const engine_api_state* engine, float* out);
int engine_api_get_noise_reduction_bypass(const engine_api_state* engine);
void engine_api_set_noise_reduction_bypass(engine_api_state* engine, int flag);
int engine_api_get_spectral_subtraction_enabled(const engine_api_state* engine);
void engine_api_set_spectral_subtraction_enabled(engine_api_state* engine, int flag);
int engine_api_get_eq_correction_enabled(const engine_api_state* engine);
void engine_api_set_eq_correction_enabled(engine_api_state* engine, int flag);

// ---- EQ correction ------------------------------------------------------------------------------

// A 40-band response (dB) or an amount for the corrective EQ; either way the noise reduction gets
// a copy of the resulting curve.
void engine_api_set_eq_correction(engine_api_state* engine, const float* response);
void engine_api_set_eq_correction_amount(engine_api_state* engine, float amount);
float engine_api_get_eq_correction_amount(const engine_api_state* engine);
// Copies min(fft_len/2, length) values of the corrective EQ's response before the amount (dB per
// bin) and returns that count.
int engine_api_get_eq_correction_response_unscaled(const engine_api_state* engine, float* out, int length);
// Empties the per-recording EQ analyzer; the second form empties the running one as well.
void engine_api_reset_per_recording_eqa_state(engine_api_state* engine);
void engine_api_reset_eqa_states(engine_api_state* engine);
// The 40-band correction estimate from the statistics: the per-recording analyzer once it holds
// more than 200 frames, else the running one. 0 when done; 1 (with 40 zeros) when there is not
// enough material.
int engine_api_compute_eq_correction(engine_api_state* engine, float* out);

// ---- Dry-voice spectrum (reader thread) ---------------------------------------------------------

// Returns the previous state.
int engine_api_set_dry_vocal_spectrum_enabled(engine_api_state* engine, int flag);
// Bins copied (at most length), 0 when nothing is published.
int engine_api_get_dry_vocal_spectrum(engine_api_state* engine, float* out, int length);

// ---- Voice synthesis ----------------------------------------------------------------------------

// Stored in the glottal voice synthesizer; nothing reads it.
void engine_api_set_live_output(engine_api_state* engine, int flag);
// The glottal synthesizer's vocal-tract filter alteration algorithm (each render takes its group's).
void engine_api_set_vtf_algo(engine_api_state* engine, int algo);
int engine_api_get_vtf_algo(const engine_api_state* engine);
// Stored in the glottal voice synthesizer; the output does not depend on it.
void engine_api_set_system_volume(engine_api_state* engine, float volume);
// The whisper noise table (WHISPER_TABLE_LENGTH samples) of the glottal voices. Every engine starts
// with the process's read-only table for its rate; a table set here is borrowed and must outlive
// the engine or be replaced first.
const float* engine_api_get_whisper_buffer(engine_api_state* engine);
void engine_api_set_whisper_buffer(engine_api_state* engine, const float* table);

void engine_api_set_unvoiced_reduction(engine_api_state* engine, float db);
// The reduction times the statistics' voiced probability.
float engine_api_get_unvoiced_reduction(const engine_api_state* engine);
// Group 0 is group 1, any other value group 2.
float engine_api_get_vtf_multiplier(const engine_api_state* engine, int group);
void engine_api_set_vtf_multiplier(engine_api_state* engine, int group, float value);
// Voices outside 0 … 7 read 0 and are ignored by the setter.
float engine_api_get_lfo_freq(const engine_api_state* engine, int voice);
void engine_api_set_fm_lfo_freq(engine_api_state* engine, int voice, float hz);
cJSON* engine_api_get_fm_synth_state_description_for_voice(engine_api_state* engine, int voice);
// Writes an FM architecture (its routing included) into the voice's settings; the voice takes it
// over on its next unvoiced hop or through engine_api_force_fm_arch_update. Only for a glottal
// voice of glottal type 12; any other voice is left as it is (a level-4 message) and gives -1.
int engine_api_set_fm_architecture(engine_api_state* engine, int voice, int arch);
// The voice's FM voice takes over its settings' architecture now (glottal type 12 only).
void engine_api_force_fm_arch_update(engine_api_state* engine, int voice);
// Whether the voice's FM voice took over an architecture change since the flag was last reset.
bool engine_api_get_fm_voice_arch_change_status(engine_api_state* engine, int voice);
void engine_api_reset_fm_voice_arch_change_status(engine_api_state* engine, int voice);
// Operator settings of a voice (operators numbered 1 to 5). Each warns when the operator is not
// in use by the voice's architecture, or when the value does not fit the operator, and stores the
// value anyway; a voice outside 0 … 7 or an operator outside 1 … 5 is ignored.
void engine_api_set_fm_operator_tuning_type(engine_api_state* engine, int voice, int op, int type);
void engine_api_set_fm_operator_tuning_coarse(engine_api_state* engine, int voice, int op, int semitones);
void engine_api_set_fm_operator_tuning_fine(engine_api_state* engine, int voice, int op, float semitones);
void engine_api_set_fm_operator_tuning_f0_mul(engine_api_state* engine, int voice, int op, float mul);
void engine_api_set_fm_operator_tuning_hz_target(engine_api_state* engine, int voice, int op, float hz);
void engine_api_set_fm_operator_mod_index(engine_api_state* engine, int voice, int op, float value);
void engine_api_set_fm_operator_feedback(engine_api_state* engine, int voice, int op, float value);
void engine_api_set_fm_operator_amp_db_out(engine_api_state* engine, int voice, int op, float db);
void engine_api_set_fm_operator_lfo_mod_mul(engine_api_state* engine, int voice, int op, float value);
void engine_api_set_fm_operator_lfo_fb_mul(engine_api_state* engine, int voice, int op, float value);

// ---- Voice-group effects ------------------------------------------------------------------------

void engine_api_set_group_1_lfo_ps_enabled(engine_api_state* engine, int flag);
void engine_api_set_group_2_lfo_ps_enabled(engine_api_state* engine, int flag);
void engine_api_set_group_1_lfo_ps_rate_and_depth(engine_api_state* engine, float rate, float depth);
void engine_api_set_group_2_lfo_ps_rate_and_depth(engine_api_state* engine, float rate, float depth);
void engine_api_set_group_1_ring_mod_enabled(engine_api_state* engine, int flag);
void engine_api_set_group_2_ring_mod_enabled(engine_api_state* engine, int flag);
void engine_api_set_group_1_ring_mod_f0_mul(engine_api_state* engine, float mul);
void engine_api_set_group_2_ring_mod_f0_mul(engine_api_state* engine, float mul);
void engine_api_set_group_1_ring_mod_unvoiced_freq(engine_api_state* engine, float hz);
void engine_api_set_group_2_ring_mod_unvoiced_freq(engine_api_state* engine, float hz);
