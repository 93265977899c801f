/*
 * Renders an FM voice block by block and manages its routing. fm_voice_process picks a render
 * function from the voice's own arch; that function loads the operators from the params, chains
 * them through the shared work buffer and leaves the sum in out, to which the gain is then
 * applied. An architecture change passes from the params to the operators in
 * fm_voice_state_update_check, which also leaves a restart request for the next render. The LFO
 * value is read, not computed, while rendering, so fm_voice_set_timing_info has to run first in
 * each hop. Serializing needs only the params, no voice.
 */
#include "synths/fm_voice.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/tesmar_preset_loader.h"

namespace {

// Operator setup for one call: frequency from the tuning, amplitude (carrier) or modulation index
// (modulator) with the LFO's value L; a restart skips the ramps and starts the phase again.
void setup_fm_op(fm_op_state* op, const fm_operator_params& p, float f0, float lfo, bool restart)
{
    op->freq = compute_operator_freq(f0, &p);
    // Target 0 is the output and a negative target an unused operator; both take the amplitude
    // branch.
    if (op->target <= 0)
        op->amp = kesh_util_db_to_amp(p.ampOutDb);
    else
        op->mod_index = lfo * p.lfoMulModIndex + p.modIndex;
    if (restart)
        fm_op_restart(op);
}

void setup_fb_op(fb_op_state* op, const fm_operator_params& p, float f0, float lfo, bool restart)
{
    op->freq = compute_operator_freq(f0, &p);
    // Set whatever the target is, because an operator that goes straight to the output still feeds
    // back into itself.
    op->fb_index = lfo * p.lfoMulFb + p.feedbackIndex;
    if (op->target <= 0)
        op->amp = kesh_util_db_to_amp(p.ampOutDb);
    else
        op->mod_index = lfo * p.lfoMulModIndex + p.modIndex;
    if (restart)
        fb_op_restart(op);
}

// The settings shared by the operators of one block. Fetching an operator through op() or fb()
// also loads its parameters and, if asked, restarts it, so each one is fetched once per block and
// before it is processed.
struct arch_setup {
    fm_voice_state* fm;
    const fm_synth_params* p;
    float f0;
    float lfo;
    bool restart;

    fm_op_state* op(int number)
    {
        // Takes numbers 1 to 3, unchecked.
        fm_op_state* o = fm->ops[number - 1];
        setup_fm_op(o, p->operators[number - 1], f0, lfo, restart);
        return o;
    }
    fb_op_state* fb(int number)
    {
        // Takes numbers 4 and 5, unchecked. The state and the params are indexed differently:
        // number 5 is fb_ops[1] but operators[4].
        fb_op_state* o = fm->fb_ops[number - 4];
        setup_fb_op(o, p->operators[number - 1], f0, lfo, restart);
        return o;
    }
};

arch_setup begin(fm_voice_state* fm, const glottal_synth_params* params, int count)
{
    // The first plain operator of a chain reads work as its modulation input, so leftovers of the
    // previous block must be cleared.
    std::memset(fm->work, 0, sizeof(float) * static_cast<size_t>(count));
    // The LFO value is taken once and holds for the whole block. A restart comes either from an
    // onset or from operators that were reset since the last render.
    return arch_setup{fm, &params->fm, params->targetF0, fm->lfo->value, params->resetFlag != 0 || fm->skip_ramps != 0};
}

void add(float* out, const float* x, int count)
{
    for (int i = 0; i < count; ++i)
        out[i] += x[i];
}

void copy(float* out, const float* x, int count) { std::memcpy(out, x, sizeof(float) * static_cast<size_t>(count)); }

}  // namespace

// ---- Life cycle ---------------------------------------------------------------------------------

fm_voice_state* fm_voice_init(int sample_rate, int max_count)
{
    if (sample_rate < 1 || max_count < 1)
        return nullptr;
    auto* fm = static_cast<fm_voice_state*>(std::calloc(1, sizeof(fm_voice_state)));
    if (!fm) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    const cos_table* table = get_static_cos_table();
    bool ok = true;
    // After the first failure the && skips the remaining allocations. Their pointers stay null
    // from calloc, which lets fm_voice_destroy take a half-built voice.
    for (fm_op_state*& op : fm->ops)
        ok = ok && (op = fm_op_init(sample_rate, table)) != nullptr;
    for (fb_op_state*& op : fm->fb_ops)
        ok = ok && (op = fb_op_init(sample_rate, table)) != nullptr;
    ok = ok && (fm->lfo = lfo_init(sample_rate, 0)) != nullptr;
    ok = ok && (fm->work = static_cast<float*>(std::calloc(static_cast<size_t>(max_count), sizeof(float)))) != nullptr;
    if (!ok) {
        LOG_AT(3, "malloc failed");
        fm_voice_destroy(fm);
        return nullptr;
    }
    fm->work_size = max_count;
    fm->inv_sample_rate = 1.0f / static_cast<float>(sample_rate);
    // Dereferences every operator, so it may run only once all allocations have succeeded.
    fm_voice_set_initial(fm);
    return fm;
}

void fm_voice_destroy(fm_voice_state* fm)
{
    if (!fm) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    // The null tests are needed for the call from fm_voice_init, where creation may have stopped
    // partway.
    for (fm_op_state* op : fm->ops)
        if (op)
            fm_op_destroy(op);
    for (fb_op_state* op : fm->fb_ops)
        if (op)
            fb_op_destroy(op);
    if (fm->lfo)
        lfo_destroy(fm->lfo);
    std::free(fm->work);
    std::free(fm);
}

void fm_voice_set_initial(fm_voice_state* fm)
{
    for (fm_op_state* op : fm->ops)
        fm_op_set_initial(op);
    for (fb_op_state* op : fm->fb_ops)
        fb_op_set_initial(op);
    fm->arch = FM_ARCH_NONE;
    // From gain 0, a first render without the reset flag ramps up from silence.
    fm->prev_gain = 0.0f;
    fm->arch_changed = 0;
    fm->skip_ramps = 0;
}

// ---- Architectures ------------------------------------------------------------------------------

// op2 → op1 → out.
void fm_simple_arch_process(fm_voice_state* fm, float* out, glottal_synth_params* params, int count)
{
    arch_setup s = begin(fm, params, count);
    fm_op_state* op1 = s.op(1);
    // Runs in place: work holds zeros going in and op2's signal coming out, which op1 then reads
    // as its modulation.
    fm_op_process(s.op(2), fm->work, fm->work, count);
    fm_op_process(op1, fm->work, fm->work, count);
    copy(out, fm->work, count);
}

// Feedback operator 4 alone.
void fm_quorl_arch_process(fm_voice_state* fm, float* out, glottal_synth_params* params, int count)
{
    arch_setup s = begin(fm, params, count);
    pm_fb_process(s.fb(4), fm->work, count);
    copy(out, fm->work, count);
}

// Feedback operators 4 + 5.
void fm_quorl_arch_process_phat(fm_voice_state* fm, float* out, glottal_synth_params* params, int count)
{
    arch_setup s = begin(fm, params, count);
    // Writes straight to out, which nobody has cleared, so this relies on pm_fb_process
    // overwriting its buffer rather than adding to it.
    pm_fb_process(s.fb(4), out, count);
    pm_fb_process(s.fb(5), fm->work, count);
    add(out, fm->work, count);
}

// (op4 → op3 → op2) + (op5 → op1).
void fm_arch_process_thicc(fm_voice_state* fm, float* out, glottal_synth_params* params, int count)
{
    arch_setup s = begin(fm, params, count);
    fm_op_state* op1 = s.op(1);
    fm_op_state* op2 = s.op(2);
    fm_op_state* op3 = s.op(3);
    fb_op_state* op5 = s.fb(5);
    pm_fb_process(s.fb(4), fm->work, count);
    fm_op_process(op3, fm->work, fm->work, count);
    fm_op_process(op2, fm->work, fm->work, count);
    // The first branch has to be saved in out before op5 reuses work for the second one.
    copy(out, fm->work, count);
    pm_fb_process(op5, fm->work, count);
    fm_op_process(op1, fm->work, fm->work, count);
    add(out, fm->work, count);
}

// (op2 → op1) + (op4 → op3) + op5.
void fm_arch_process_patch_5(fm_voice_state* fm, float* out, glottal_synth_params* params, int count)
{
    arch_setup s = begin(fm, params, count);
    fm_op_state* op1 = s.op(1);
    fm_op_state* op3 = s.op(3);
    fb_op_state* op4 = s.fb(4);
    fb_op_state* op5 = s.fb(5);
    fm_op_process(s.op(2), fm->work, fm->work, count);
    fm_op_process(op1, fm->work, fm->work, count);
    copy(out, fm->work, count);
    // No clearing is needed before a feedback operator: it takes no modulation input and replaces
    // op1's signal in work.
    pm_fb_process(op4, fm->work, count);
    fm_op_process(op3, fm->work, fm->work, count);
    add(out, fm->work, count);
    pm_fb_process(op5, fm->work, count);
    add(out, fm->work, count);
}

// All five operators as carriers.
void fm_arch_process_patch_6(fm_voice_state* fm, float* out, glottal_synth_params* params, int count)
{
    arch_setup s = begin(fm, params, count);
    fm_op_state* op2 = s.op(2);
    fm_op_state* op3 = s.op(3);
    fb_op_state* op4 = s.fb(4);
    fb_op_state* op5 = s.fb(5);
    // op1 writes to out and only reads work, so work is still zero when op2 uses it as input.
    fm_op_process(s.op(1), out, fm->work, count);
    fm_op_process(op2, fm->work, fm->work, count);
    add(out, fm->work, count);
    // op2 has left its signal in work; without clearing, it would modulate op3, which must sound
    // on its own here.
    std::memset(fm->work, 0, sizeof(float) * static_cast<size_t>(count));
    fm_op_process(op3, fm->work, fm->work, count);
    add(out, fm->work, count);
    pm_fb_process(op4, fm->work, count);
    add(out, fm->work, count);
    pm_fb_process(op5, fm->work, count);
    add(out, fm->work, count);
}

// ---- Voice --------------------------------------------------------------------------------------

void fm_voice_process(fm_voice_state* fm, glottal_synth_params* params, float* out, int count)
{
    // Returns before any state changes, so a pending skip_ramps request stays for the next real
    // block.
    if (count <= 0)
        return;
    // work holds only work_size samples; the render functions must not be given more.
    const int n = std::min(count, static_cast<int>(fm->work_size));
    switch (fm->arch) {
    case 2:
        fm_quorl_arch_process(fm, out, params, n);
        break;
    case 3:
        fm_quorl_arch_process_phat(fm, out, params, n);
        break;
    case 4:
        fm_arch_process_thicc(fm, out, params, n);
        break;
    case 5:
        fm_arch_process_patch_5(fm, out, params, n);
        break;
    case 6:
        fm_arch_process_patch_6(fm, out, params, n);
        break;
    // Takes every value outside 2 to 6: architectures 0 and 1 as well as a voice that has not
    // taken over any. Operator targets still decide how each one is set up.
    default:
        fm_simple_arch_process(fm, out, params, n);
        break;
    }
    if (n < count)
        std::memset(out + n, 0, sizeof(float) * static_cast<size_t>(count - n));
    // Cleared only after the render function has read it in begin().
    fm->skip_ramps = 0;

    // The level already holds the sequencer offset; adding it again is the voice's level law.
    float gain = kesh_util_db_to_amp(params->levelDb + params->sequencerLevelDb);
    // A non-finite gain would also be stored in prev_gain and spoil the next block's ramp.
    if (!std::isfinite(gain))
        gain = 0.0f;
    // At an onset both ends are equal, so the step is 0 and the attack is not softened.
    const float g0 = params->resetFlag ? gain : fm->prev_gain;
    const int ramp = std::min(n, FM_RAMP_SAMPLES);
    // Going from gain 0 to 1 over 16 samples, the step is 0.0625: sample 0 gets 0, sample 15 gets
    // 0.9375 and sample 16 the full gain.
    const float step = (gain - g0) / static_cast<float>(FM_RAMP_SAMPLES);
    for (int i = 0; i < ramp; ++i)
        out[i] *= g0 + static_cast<float>(i) * step;
    for (int i = ramp; i < n; ++i)
        out[i] *= gain;
    fm->prev_gain = gain;
}

// ---- Architecture changes -----------------------------------------------------------------------

int fm_voice_set_arch_on_voice_preset(fm_synth_params* params, int arch)
{
    if (!params)
        return -1;
    int targets[TESMAR_FM_OPERATORS];
    tesmar_preset_fm_arch_targets(arch, targets);
    params->fmArchType = arch;
    for (int i = 0; i < TESMAR_FM_OPERATORS; ++i) {
        params->operators[i].target = targets[i];
        // Target 1 or more names the operator being modulated; output (0) and unused (-1)
        // operators both get 0.
        params->operators[i].isModulator = targets[i] >= 1 ? 1 : 0;
    }
    return 0;
}

// Copies targets as they stand, so the params must already hold the routing that belongs to
// fmArchType. Neither pointer is checked.
void fm_voice_set_arch_internal(fm_voice_state* fm, const fm_synth_params* params)
{
    fm->arch = params->fmArchType;
    for (int i = 0; i < 3; ++i)
        fm->ops[i]->target = params->operators[i].target;
    // Entries 3 and 4 of the params are the feedback operators 4 and 5.
    for (int i = 0; i < 2; ++i)
        fm->fb_ops[i]->target = params->operators[i + 3].target;
}

void fm_voice_reset_ops(fm_voice_state* fm)
{
    for (fm_op_state* op : fm->ops)
        fm_op_restart(op);
    for (fb_op_state* op : fm->fb_ops)
        fb_op_restart(op);
    // The operators still hold the old frequencies and levels at this point. The flag makes the
    // next render restart them again once the new values are loaded.
    fm->skip_ramps = 1;
}

void fm_voice_state_update_check(fm_voice_state* fm, glottal_synth_params* params)
{
    if (!fm || !params || params->fm.fmArchType == fm->arch)
        return;
    // The order matters: the routing is written into the params first, because the next call
    // copies the targets from there.
    fm_voice_set_arch_on_voice_preset(&params->fm, params->fm.fmArchType);
    fm_voice_set_arch_internal(fm, &params->fm);
    fm_voice_reset_ops(fm);
    fm->arch_changed = 1;
}

int fm_voice_get_arch(const fm_voice_state* fm) { return fm->arch; }
int fm_voice_get_arch_changed(const fm_voice_state* fm) { return fm->arch_changed; }
void fm_voice_reset_arch_changed(fm_voice_state* fm) { fm->arch_changed = 0; }

void fm_voice_set_timing_info(fm_voice_state* fm, int beat, int tick, int hop)
{
    // Stores the value that begin() reads and advances the fade by hop samples, so calling it
    // twice in a hop would shorten the fade-in.
    lfo_compute_beat_synchronous(fm->lfo, beat, tick, hop);
}

// ---- Preset object ------------------------------------------------------------------------------

namespace {

// Remembers the first failed insertion and skips the later ones, so the serializer can test ok
// once at the end instead of after every field.
struct json_builder {
    bool ok = true;

    void number(cJSON* o, const char* key, double value)
    {
        if (ok && !cJSON_AddNumberToObject(o, key, value))
            ok = false;
    }
    void flag(cJSON* o, const char* key, bool value)
    {
        if (ok && !cJSON_AddBoolToObject(o, key, value))
            ok = false;
    }
};

}  // namespace

cJSON* fm_voice_serialize(const fm_synth_params* params, int with_routing)
{
    if (!params)
        return nullptr;
    cJSON* o = cJSON_CreateObject();
    if (!o)
        return nullptr;
    json_builder w;
    w.number(o, "fmArchType", params->fmArchType);
    cJSON* operators = cJSON_CreateArray();
    if (!operators || !cJSON_AddItemToObject(o, "operators", operators)) {
        // An item that could not be attached is still owned here and is deleted separately;
        // cJSON_Delete accepts null. Once attached, it goes with its parent.
        cJSON_Delete(operators);
        cJSON_Delete(o);
        return nullptr;
    }
    int targets[TESMAR_FM_OPERATORS];
    tesmar_preset_fm_arch_targets(params->fmArchType, targets);
    for (int i = 0; i < TESMAR_FM_OPERATORS && w.ok; ++i) {
        // Unused operators leave no gap in the array, so a reader must go by operatorNumber, not
        // by position.
        if (targets[i] < 0)
            continue;
        const fm_operator_params& op = params->operators[i];
        cJSON* j = cJSON_CreateObject();
        if (!j || !cJSON_AddItemToArray(operators, j)) {
            cJSON_Delete(j);
            w.ok = false;
            break;
        }
        w.number(j, "tuningType", op.tuningType);
        // Only the value belonging to the active tuning type is written; values prepared for the
        // other types are not kept in the object.
        if (op.tuningType == NEAREST_TO_FREQUENCY) {
            w.number(j, "hzTarget", op.hzTarget);
        } else if (op.tuningType == F0_MUL) {
            w.number(j, "f0Mul", op.f0Mul);
        } else if (op.tuningType == SEMITONES) {
            w.number(j, "coarseTuning", op.coarseTuning);
            w.number(j, "fineTuning", op.fineTuning);
        }
        w.number(j, "operatorNumber", i + 1);
        if (i >= 3) {
            w.number(j, "feedbackIndex", op.feedbackIndex);
            w.number(j, "lfoMulFb", op.lfoMulFb);
        }
        // Negative targets were skipped above, so nonzero means modulator, as in
        // fm_voice_set_arch_on_voice_preset.
        if (targets[i] != 0) {
            w.number(j, "modIndex", op.modIndex);
            w.number(j, "lfoMulModIndex", op.lfoMulModIndex);
        } else {
            w.number(j, "ampOutDb", op.ampOutDb);
        }
        if (with_routing) {
            w.number(j, "target", targets[i]);
            w.flag(j, "isFeedback", i >= 3);
            w.flag(j, "isModulator", targets[i] != 0);
        }
    }
    if (!w.ok) {
        // The array and the operator objects already hang on o, so this frees them too.
        cJSON_Delete(o);
        return nullptr;
    }
    return o;
}
