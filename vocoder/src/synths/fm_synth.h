#pragma once
// Per-operator edits of a voice's FM settings, as the facade makes them. Each setter stores its
// value even when it does not fit the operator (a tuning value of another tuning type, a
// modulation index on an output operator, …) and then only warns, so that an editor can prepare
// settings before it switches the tuning type or the architecture.
struct fm_operator_params;
struct voice;

void fm_synth_set_operator_set_tuning_coarse(fm_operator_params* op, int semitones);
void fm_synth_set_operator_set_tuning_fine(fm_operator_params* op, float semitones);
void fm_synth_set_operator_set_tuning_f0(fm_operator_params* op, float mul);
void fm_synth_set_operator_set_tuning_nearest_freq(fm_operator_params* op, float hz);
void fm_synth_set_operator_set_mod_index(fm_operator_params* op, float value);
void fm_synth_set_operator_set_lfo_mod_mul(fm_operator_params* op, float value);
// number: the operator's 1-based number; only 4 and 5 feed back.
void fm_synth_set_operator_set_fb_index(fm_operator_params* op, int number, float value);
void fm_synth_set_operator_set_lfo_fb_mul(fm_operator_params* op, int number, float value);
void fm_synth_set_operator_set_amp_out_db(fm_operator_params* op, float db);

// Warns when operator `number` (1-based) of the five is not used by the architecture.
void fm_synth_in_use_check(const fm_operator_params* operators, int number);
// 1 for a glottal voice (synthesis type 4) of glottal type 1 to 7 or 12, else 0.
int fm_synth_preset_uses_fm(const voice* v);
