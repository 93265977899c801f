/*
 * Writes single fields of an FM operator's parameters, comparing each write with the operator's
 * tuning type, role or number and logging a warning on a mismatch. The setters touch only the
 * parameter struct; the voice picks a value up when it next sets that operator up for rendering.
 * They dereference op unchecked, so the caller must pass a valid pointer. Two queries, on operator
 * use and on a voice's synthesis type, change nothing.
 */
#include "synths/fm_synth.h"

#include "vocoder/log.h"
#include "vocoder/tesmar_preset_loader.h"

namespace {

// The warnings carry the module's name rather than the source file's.
#define FM_WARN(...) log_log(3, "fm_synth", __LINE__, __VA_ARGS__)

// Numbers are 1-based, so these are entries 3 and 4 of the operators array.
bool is_feedback_number(int number) { return number == 4 || number == 5; }

}  // namespace

void fm_synth_set_operator_set_tuning_coarse(fm_operator_params* op, int semitones)
{
    if (op->tuningType != SEMITONES)
        FM_WARN("You are attempting to modify the coarse tuning of an operator but its tuning type is not SEMITONES");
    op->coarseTuning = semitones;
}

void fm_synth_set_operator_set_tuning_fine(fm_operator_params* op, float semitones)
{
    if (op->tuningType != SEMITONES)
        FM_WARN("You are attempting to modify the fine tuning of an operator but its tuning type is not SEMITONES");
    op->fineTuning = semitones;
}

void fm_synth_set_operator_set_tuning_f0(fm_operator_params* op, float mul)
{
    if (op->tuningType != F0_MUL)
        FM_WARN("You are attempting to modify the F0 mul tuning of an operator but its tuning type is not F0_MUL");
    op->f0Mul = mul;
}

void fm_synth_set_operator_set_tuning_nearest_freq(fm_operator_params* op, float hz)
{
    if (op->tuningType != NEAREST_TO_FREQUENCY)
        FM_WARN("You are attempting to modify the hz target tuning of an operator but its tuning type is not "
                "NEAREST_TO_FREQUENCY");
    op->hzTarget = hz;
}

void fm_synth_set_operator_set_mod_index(fm_operator_params* op, float value)
{
    // fm_voice_set_arch_on_voice_preset sets this flag for a target of 1 or more and clears it for
    // 0 or below.
    if (!op->isModulator)
        FM_WARN("You are attempting to modify the modulation index of an operator that is not a modulator");
    op->modIndex = value;
}

void fm_synth_set_operator_set_lfo_mod_mul(fm_operator_params* op, float value)
{
    if (!op->isModulator)
        FM_WARN("You are attempting to modify the modulation index of an operator that is not a modulator");
    op->lfoMulModIndex = value;
}

void fm_synth_set_operator_set_fb_index(fm_operator_params* op, int number, float value)
{
    // Only the passed number is tested. It is not matched against op, so both must name the same
    // operator.
    if (!is_feedback_number(number))
        FM_WARN("You are attempting to modify the feedback index of an operator that is not a feedback operator");
    op->feedbackIndex = value;
}

void fm_synth_set_operator_set_lfo_fb_mul(fm_operator_params* op, int number, float value)
{
    if (!is_feedback_number(number))
        FM_WARN("You are attempting to modify the LFO feedback mul of an operator that is not a feedback operator");
    op->lfoMulFb = value;
}

void fm_synth_set_operator_set_amp_out_db(fm_operator_params* op, float db)
{
    if (op->isModulator)
        FM_WARN("You are attempting to modify amp out dB of an operator that is not an output operator.");
    op->ampOutDb = db;
}

void fm_synth_in_use_check(const fm_operator_params* operators, int number)
{
    // Keeps number - 1 inside the array; a number out of range returns without a warning.
    if (number < 1 || number > TESMAR_FM_OPERATORS)
        return;
    if (operators[number - 1].target == -1)
        FM_WARN("Operator is not in use. You should try to modify it.");
}

int fm_synth_preset_uses_fm(const voice* v)
{
    if (!v || !v->glottal || v->synthesisType != 4)
        return 0;
    const int type = v->glottal->glottalSynthType;
    // The conditional binds more loosely than ||, so it covers both tests: type 12 gives 1, type 8
    // gives 0.
    return (type >= 1 && type <= 7) || type == 12 ? 1 : 0;
}
