#include "vocoder/synthesis.h"

synthesis_state* synthesis_init(const setup*, pitch_correction_state*, const window_state*) { return nullptr; }
synthesis_state* synthesis_init_with_nr(const setup*, pitch_correction_state*, const window_state*,
                                        noise_reduction_state*)
{
    return nullptr;
}
void synthesis_destroy(synthesis_state*) {}
void synthesis_set_stats(synthesis_state*, long_term_stats*) {}
void synthesis_set_preset(synthesis_state*, tesmar_preset*) {}
void synthesis_set_tick(synthesis_state*, int, int) {}
void synthesis_update_control_params(synthesis_state*) {}
int synthesis_generate_output(synthesis_state*, analysis_frame*, noise_reduction_state*, const float*, float*, float*,
                              int)
{
    return 0;
}
void synthesis_set_meta_pan(synthesis_state*, float) {}
float synthesis_get_meta_pan(const synthesis_state*) { return 0.5f; }
void synthesis_set_pitch_bend(synthesis_state*, float) {}
float synthesis_get_pitch_bend(const synthesis_state*) { return 0.0f; }
void synthesis_set_diatonic_transposition(synthesis_state*, int) {}
void synthesis_set_sequencer_length(synthesis_state*, int) {}
void synthesis_set_unvoiced_reduction(synthesis_state*, float) {}
float synthesis_get_unvoiced_reduction(const synthesis_state*) { return -6.0f; }
void synthesis_resize_harmonization_matrix(synthesis_state*, int) {}
cJSON* synthesis_get_fm_synth_state(synthesis_state*, int) { return nullptr; }
int calculate_num_voices_used(const synthesis_state*) { return 0; }
float get_tuned_pitch(synthesis_state*, const analysis_frame*, voice*, int, float*) { return -1.0f; }
float apply_vibrato(synthesis_state*, voice*, const analysis_frame*, float pitch) { return pitch; }
int synthesis_sixteenth_of_tick(int, float) { return 0; }
void process_noise(synthesis_state*, const analysis_frame*, const voice*) {}
int process_partials(synthesis_state*, const voice*, const analysis_frame*, float) { return 0; }
int process_partials_for_vocoder(synthesis_state*, const voice*, const analysis_frame*, int, float) { return 0; }
int process_frequencies(synthesis_state*, const voice*, int, float, float, float) { return 0; }
void process_formants(synthesis_state*, const analysis_frame*, const voice*, int) {}
void process_spectral_eq(const synthesis_state*, const voice*, synth_partial*, int) {}
void process_harmonic_eq(const voice*, synth_partial*, int) {}
void process_partial_panning(synthesis_state*, const voice*, int) {}
float synthesis_band_position(float) { return 0.0f; }
