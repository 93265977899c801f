/*
 * Turns a phase in cycles into a cosine scaled by amount and by a fade-in. The phase is either
 * derived anew from the sequencer position or advanced from its last value; both ways share phase
 * and elapsed, so mixing them on one LFO affects both.
 */
#include "synths/lfo.h"

#include <cmath>
#include <cstdlib>

#include "vocoder/kesh_util.h"
#include "vocoder/log.h"

namespace {

float fade(const lfo_state* lfo)
{
    // Written as a negation so that a NaN onset time also means no fade. With 2 s of onset, 0.5 s
    // elapsed gives 0.25.
    if (!(lfo->onset_time > 0.0f))
        return 1.0f;
    const float f = lfo->elapsed / lfo->onset_time;
    return f < 1.0f ? f : 1.0f;
}

// A non-finite position or rate would poison every later value; it reads as phase 0 instead.
float fractional(float d)
{
    // trunc keeps the sign: 1.75 gives 0.75, -1.25 gives -0.25.
    const float p = d - std::trunc(d);
    return std::isfinite(p) ? p : 0.0f;
}

}  // namespace

lfo_state* lfo_init(int sample_rate, int type)
{
    if (sample_rate < 1)
        return nullptr;
    auto* lfo = static_cast<lfo_state*>(std::calloc(1, sizeof(lfo_state)));
    if (!lfo) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    lfo->type = type;
    // A cosine crosses zero, rising, at three quarters of a cycle.
    lfo->phase = 0.75f;
    lfo->rate = 1.0f;
    lfo->amount = 1.0f;
    lfo->sample_rate = sample_rate;
    lfo->inv_sample_rate = 1.0f / static_cast<float>(sample_rate);
    lfo->table = get_static_cos_table();
    return lfo;
}

void lfo_destroy(lfo_state* lfo)
{
    if (!lfo) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(lfo);
}

void lfo_set_type(lfo_state* lfo, int type) { lfo->type = type; }
void lfo_set_rate(lfo_state* lfo, float rate) { lfo->rate = rate; }
void lfo_set_onset_time(lfo_state* lfo, float seconds) { lfo->onset_time = seconds; }

float lfo_compute_beat_synchronous(lfo_state* lfo, int beat, int tick, int hop)
{
    const float d = (static_cast<float>(beat) + static_cast<float>(tick) / 100.0f) * lfo->rate;
    lfo->phase = fractional(d);
    lfo->elapsed += static_cast<float>(hop) * lfo->inv_sample_rate;
    // At rate 0 the phase would stay 0, where the cosine is 1, and shift the indices constantly.
    if (lfo->type != 0 || lfo->rate == 0.0f)
        lfo->value = 0.0f;
    else
        lfo->value = fast_cosine(lfo->table, lfo->phase) * lfo->amount * fade(lfo);
    return lfo->value;
}

float lfo_get_compute(lfo_state* lfo, int samples)
{
    lfo->phase = fractional(lfo->phase + lfo->rate * static_cast<float>(samples) * lfo->inv_sample_rate);
    lfo->elapsed += static_cast<float>(samples) * lfo->inv_sample_rate;
    // Tested after the advance, so time runs on for silent types.
    if (lfo->type != 0)
        return 0.0f;
    return fast_cosine(lfo->table, lfo->phase) * lfo->amount * fade(lfo);
}

void lfo_reset(lfo_state* lfo)
{
    lfo->elapsed = 0.0f;
    lfo->phase = 0.75f;
}
