/*
 * Generates FM operator signals by reading a cosine table at an accumulating phase. A caller
 * creates a state, writes frequency, indices, amplitude and target into it between calls, and then
 * processes a block; the process functions ramp from the prev_ fields to the current ones and copy
 * them over at the end. A modulator's output block serves as the mod input of fm_op_process. The
 * two feedback functions share one template and differ only in how the fed-back samples enter the
 * cosine's argument.
 */
#include "synths/fm_operator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/tesmar_preset_loader.h"

namespace {

// The table cosine at a phase in cycles, wrapped into [0, 1) first; inline because it runs once
// per sample and operator. A phase that is not finite reads entry 0.
inline float table_cos(const float* t, float p)
{
    // Negative phases are lifted by a whole number of cycles: −0.25 gains trunc(1.25) = 1 and
    // becomes 0.75. A whole negative number such as −2 lands on exactly 1, which the range check
    // below turns into 0.
    if (p >= 0.0f)
        p = p - std::trunc(p);
    else
        p = p + std::trunc(1.0f - p);
    // Written as a negated range test so that NaN, which fails every comparison, also takes entry
    // 0 and never reaches the integer cast.
    if (!(p >= 0.0f && p < 1.0f))
        p = 0.0f;
    // A phase of 0.3 gives x = 307.2, so the result lies a fifth of the way from entry 307 to
    // entry 308. i can reach 1023, so the table must also hold entry 1024.
    const float x = p * 1024.0f;
    const int i = static_cast<int>(x);
    const float f = x - static_cast<float>(i);
    return t[i] + (t[i + 1] - t[i]) * f;
}

// Back into [0, 1) after a call; whatever is not finite starts again at 0.
inline float wrap_phase(float p)
{
    // Keeping the stored phase small preserves float resolution over long runs. −1.25 becomes
    // −1.25 + 1 + 1 = 0.75, while −1 comes out as 1 and is reset to 0 below.
    if (p >= 1.0f)
        p = p - std::trunc(p);
    else if (p < 0.0f)
        p = p - std::ceil(p) + 1.0f;
    if (!(p >= 0.0f && p < 1.0f))
        p = 0.0f;
    return p;
}

inline float inv_rate(int sample_rate) { return 1.0f / static_cast<float>(sample_rate); }

// Value of a ramp at sample i (i < FM_RAMP_SAMPLES): already advanced for that sample, so the
// last ramp sample holds the new value.
inline float ramped(float prev, float step, int i) { return prev + step * static_cast<float>(i + 1); }

inline int ramp_length(int count) { return std::min(count, FM_RAMP_SAMPLES); }

const cos_table* table_or_static(const cos_table* table) { return table ? table : get_static_cos_table(); }

}  // namespace

// ---- Life cycle ---------------------------------------------------------------------------------

fm_op_state* fm_op_init(int sample_rate, const cos_table* table)
{
    // The rate becomes the divisor in inv_rate, so zero must not get into the state.
    if (sample_rate < 1)
        return nullptr;
    auto* op = static_cast<fm_op_state*>(std::calloc(1, sizeof(fm_op_state)));
    if (!op) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    // Only the pointer is kept, and destroy frees the state alone, so a caller's table must
    // outlive the operator.
    op->table = table_or_static(table);
    op->sample_rate = sample_rate;
    fm_op_set_initial(op);
    return op;
}

void fm_op_destroy(fm_op_state* op)
{
    if (!op) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(op);
}

fb_op_state* fb_op_init(int sample_rate, const cos_table* table)
{
    if (sample_rate < 1)
        return nullptr;
    auto* op = static_cast<fb_op_state*>(std::calloc(1, sizeof(fb_op_state)));
    if (!op) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    op->table = table_or_static(table);
    op->sample_rate = sample_rate;
    fb_op_set_initial(op);
    return op;
}

void fb_op_destroy(fb_op_state* op)
{
    if (!op) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(op);
}

// Leaves table and sample_rate alone, so it can also be run on an operator already in use.
void fm_op_set_initial(fm_op_state* op)
{
    op->freq = op->prev_freq = 0.0f;
    // Three quarters of a cycle is where the cosine crosses zero going up, so the signal begins
    // near silence instead of at its peak.
    op->phase = 0.75f;
    op->target = 0;
    op->mod_index = op->prev_mod_index = 2.0f;
    op->last_cos = 0.0f;
    op->dc_state = 0.0f;
    op->amp = 0.0f;
}

void fb_op_set_initial(fb_op_state* op)
{
    op->freq = op->prev_freq = 0.0f;
    op->phase = 0.0f;
    op->fb_index = op->prev_fb_index = 0.2f;
    op->mod_index = op->prev_mod_index = 2.0f;
    op->amp = 0.0f;
    op->y1 = op->y2 = 0.0f;
    op->last_cos = 0.0f;
    op->dc_state = 0.0f;
    op->target = 0;
}

void fm_op_restart(fm_op_state* op)
{
    op->phase = 0.75f;
    op->prev_freq = op->freq;
    op->prev_mod_index = op->mod_index;
}

void fb_op_restart(fb_op_state* op)
{
    op->phase = 0.75f;
    op->prev_freq = op->freq;
    op->prev_fb_index = op->fb_index;
    op->prev_mod_index = op->mod_index;
    op->y1 = op->y2 = 0.0f;
    op->last_cos = 0.0f;
    op->dc_state = 0.0f;
}

// ---- Processing ---------------------------------------------------------------------------------

void fm_op_process(fm_op_state* op, float* out, const float* mod, int count)
{
    // Returning before the prev_ fields are updated keeps a pending parameter change, which then
    // ramps in the next call that has samples.
    if (count <= 0)
        return;
    const float* t = op->table->cos;
    const float inv = inv_rate(op->sample_rate);
    const int ramp = ramp_length(count);
    // Going from 100 to 116 Hz gives a step of 1: sample 0 already uses 101 Hz and sample 15
    // reaches 116.
    const float f_step = (op->freq - op->prev_freq) / static_cast<float>(FM_RAMP_SAMPLES);
    float phase = op->phase;
    if (op->target <= 0) {
        // The amplitude is not ramped; a new value applies from the first sample of the call.
        const float amp = op->amp;
        for (int i = 0; i < count; ++i) {
            const float f = i < ramp ? ramped(op->prev_freq, f_step, i) : op->freq;
            // mod[i] is read before out[i] is written, which is what lets both be one buffer.
            phase += (f + mod[i]) * inv;
            out[i] = amp * table_cos(t, phase);
        }
    } else {
        const float m_step = (op->mod_index - op->prev_mod_index) / static_cast<float>(FM_RAMP_SAMPLES);
        float last = op->last_cos;
        float e = op->dc_state;
        for (int i = 0; i < count; ++i) {
            float f = op->freq;
            float m = op->mod_index;
            if (i < ramp) {
                f = ramped(op->prev_freq, f_step, i);
                m = ramped(op->prev_mod_index, m_step, i);
            }
            phase += (f + mod[i]) * inv;
            const float c = table_cos(t, phase);
            // The blocker passes changes of the cosine and lets a constant part decay by 0.997 per
            // sample. A constant left in the deviation would shift the pitch of the operator being
            // fed.
            e = FM_DC_BLOCKER_POLE * e + (c - last);
            last = c;
            // Scaling by the operator's own frequency turns the index into Hz: m = 2, f = 100 and
            // e = 0.5 give a deviation of 100 Hz.
            out[i] = m * f * e;
        }
        op->last_cos = last;
        op->dc_state = e;
    }
    // Also done for a carrier, whose index is unused, so that a later switch to modulator does not
    // ramp from an outdated index.
    op->prev_freq = op->freq;
    op->prev_mod_index = op->mod_index;
    op->phase = wrap_phase(phase);
}

namespace {

// Both feedback variants: the cosine's argument comes from `arg`, given the ramped frequency f,
// the ramped feedback index fb, the advancing phase and the last two fed-back values.
template <class Arg>
void feedback_operator(fb_op_state* op, float* out, int count, Arg arg)
{
    if (count <= 0)
        return;
    const float* t = op->table->cos;
    const float inv = inv_rate(op->sample_rate);
    const int ramp = ramp_length(count);
    const float f_step = (op->freq - op->prev_freq) / static_cast<float>(FM_RAMP_SAMPLES);
    const float b_step = (op->fb_index - op->prev_fb_index) / static_cast<float>(FM_RAMP_SAMPLES);
    float phase = op->phase;
    float y1 = op->y1;
    float y2 = op->y2;
    float last = op->last_cos;
    if (op->target <= 0) {
        const float amp = op->amp;
        for (int i = 0; i < count; ++i) {
            float f = op->freq;
            float fb = op->fb_index;
            if (i < ramp) {
                f = ramped(op->prev_freq, f_step, i);
                fb = ramped(op->prev_fb_index, b_step, i);
            }
            // arg advances phase through its reference parameter, so it must be called exactly
            // once per sample.
            const float c = table_cos(t, arg(phase, f, fb, y1, y2, inv));
            const float y = amp * c;
            // A carrier does not use the blocker, but keeping its input memory current avoids a
            // jump from an old cosine if the operator becomes a modulator.
            last = c;
            out[i] = y;
            y2 = y1;
            // The scaled output is fed back, so amp also sets the feedback depth: halving it
            // halves both.
            y1 = y;
        }
    } else {
        const float m_step = (op->mod_index - op->prev_mod_index) / static_cast<float>(FM_RAMP_SAMPLES);
        float e = op->dc_state;
        for (int i = 0; i < count; ++i) {
            float f = op->freq;
            float fb = op->fb_index;
            float m = op->mod_index;
            if (i < ramp) {
                f = ramped(op->prev_freq, f_step, i);
                fb = ramped(op->prev_fb_index, b_step, i);
                m = ramped(op->prev_mod_index, m_step, i);
            }
            const float c = table_cos(t, arg(phase, f, fb, y1, y2, inv));
            e = FM_DC_BLOCKER_POLE * e + (c - last);
            last = c;
            out[i] = m * f * e;
            y2 = y1;
            // Feeds back the blocker's output before the scaling to Hz; using out[i] would
            // multiply the feedback by index and frequency.
            y1 = e;
        }
        op->dc_state = e;
    }
    op->y1 = y1;
    op->y2 = y2;
    op->last_cos = last;
    op->prev_freq = op->freq;
    op->prev_fb_index = op->fb_index;
    op->prev_mod_index = op->mod_index;
    op->phase = wrap_phase(phase);
}

}  // namespace

void pm_fb_process(fb_op_state* op, float* out, int count)
{
    // The feedback shifts only the returned argument, not the accumulated phase, so it changes the
    // waveform without piling up as a frequency offset. Adding two successive outputs cancels a
    // component that flips sign from sample to sample.
    feedback_operator(op, out, count, [](float& phase, float f, float fb, float y1, float y2, float inv) {
        phase += f * inv;
        return phase + fb * (y1 + y2);
    });
}

void fb_op_process(fb_op_state* op, float* out, int count)
{
    // Here the feedback goes into the accumulated phase itself, and the older output is ignored.
    // With f = 100, fb = 0.2 and y1 = 0.5 the phase advances as if at 110 Hz.
    feedback_operator(op, out, count, [](float& phase, float f, float fb, float y1, float, float inv) {
        phase += (f + f * fb * y1) * inv;
        return phase;
    });
}

float compute_operator_freq(float f0, const fm_operator_params* op)
{
    switch (op->tuningType) {
    case SEMITONES:
        // Twelve semitones double the frequency: f0 = 200 with coarse 12 and fine 0 gives 400 Hz.
        return f0 * std::exp2((static_cast<float>(op->coarseTuning) + op->fineTuning) / 12.0f);
    case F0_MUL:
        return f0 * op->f0Mul;
    case NEAREST_TO_FREQUENCY: {
        // Without a fundamental there is no harmonic to choose: the first one (0 Hz).
        float k = f0 != 0.0f ? std::round(op->hzTarget / f0) : 1.0f;
        // A target far below f0 rounds to harmonic 0, which would stop the oscillator: 60 Hz on f0
        // = 200 gives 0.3, then 0, and is raised to 1, so 200 Hz. A target of 450 gives 2.25, then
        // 2, so 400 Hz. A quotient that overflows or is NaN also falls back to the first harmonic.
        if (k == 0.0f || !std::isfinite(k))
            k = 1.0f;
        return f0 * k;
    }
    default:
        return f0;
    }
}
