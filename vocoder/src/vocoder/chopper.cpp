#include "vocoder/chopper.h"

#include <cmath>
#include <cstdlib>

#include "vocoder/log.h"

namespace {

constexpr int kSteps = 16;

// trunc(min(scale·time + 0.01, 1)²·B), B the samples per beat. A time that is not a number counts
// as 1; a negative base (only from a direct call) counts as 0.
int32_t envelope_length(const chopper_state* g, float time, float scale)
{
    if (std::isnan(time))
        time = 1.0f;
    float base = std::fmin(scale * time + 0.01f, 1.0f);
    if (!(base > 0.0f))
        base = 0.0f;
    const float samples_per_beat = static_cast<float>(g->sample_rate) * g->seconds_per_beat;
    const float length = base * base * samples_per_beat;
    if (!(length < static_cast<float>(CHOPPER_MAX_LENGTH)))
        return CHOPPER_MAX_LENGTH;
    return static_cast<int32_t>(length);
}

}  // namespace

chopper_state* chopper_init(const setup* s)
{
    if (!s) {
        LOG_AT(4, "invalid pointer supplied");
        return nullptr;
    }
    auto* g = static_cast<chopper_state*>(std::calloc(1, sizeof(chopper_state)));
    if (!g) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    g->pattern = static_cast<int32_t*>(std::calloc(kSteps, sizeof(int32_t)));
    if (!g->pattern) {
        LOG_AT(3, "malloc failed");
        std::free(g);
        return nullptr;
    }
    g->sample_rate = s->sample_rate;
    g->gain = 1.0f;
    g->sequencer_length = kSteps;
    return g;
}

void chopper_destroy(chopper_state* g)
{
    if (!g) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(g->pattern);
    std::free(g);
}

void chopper_set_attack_time(chopper_state* g, float value)
{
    if (!g)
        return;
    g->attack = envelope_length(g, value, 0.5f);
    // A length of 0 steps at once: the gain clamp turns the infinite increment into one jump.
    g->attack_increment = g->attack > 0 ? 1.0f / static_cast<float>(g->attack) : INFINITY;
}

void chopper_set_hold_time(chopper_state* g, float value)
{
    if (!g)
        return;
    g->hold = envelope_length(g, value, 0.5f);
}

void chopper_set_release_time(chopper_state* g, float value)
{
    if (!g)
        return;
    g->release = envelope_length(g, value, 1.0f);
    g->release_increment = g->release > 0 ? -1.0f / static_cast<float>(g->release) : -INFINITY;
}

void chopper_set_preset(chopper_state* g, const resynth_group* group)
{
    if (!g || !group)
        return;
    chopper_set_attack_time(g, group->gateAttackTime);
    chopper_set_hold_time(g, group->gateHoldTime);
    chopper_set_release_time(g, group->gateReleaseTime);
    chopper_set_enabled(g, group->chopperOn);
    for (int i = 0; i < kSteps; ++i)
        g->pattern[i] = group->gateSequencer[i];
    chopper_set_sequencer_length(g, group->gateSequencerLength);
}

void chopper_set_bpm(chopper_state* g, float bpm)
{
    if (!g || !(bpm > 0.0f) || !std::isfinite(bpm))
        return;  // a stopped or unknown host tempo keeps the last beat length
    g->seconds_per_beat = 60.0f / bpm;
}

void chopper_set_tick(chopper_state* g, int beat, int tick, float groove)
{
    if (!g)
        return;
    const float c = static_cast<float>(tick) / 100.0f;
    const float s = groove / 8.0f;
    int sixteenth;
    if (c < 0.25f + s)
        sixteenth = 0;
    else if (c < 0.5f)
        sixteenth = 1;
    else if (c < 0.75f + s)
        sixteenth = 2;
    else
        sixteenth = 3;
    const int beat_in_bar = ((beat % 4) + 4) % 4;  // host positions may be negative
    const int step = sixteenth + 4 * beat_in_bar;
    if (step == g->current_step)
        return;
    g->current_step = step;
    if (g->pattern[step % g->sequencer_length] == 1)
        g->position = 0;
}

void chopper_process(chopper_state* g, float* left, float* right, int count)
{
    if (!g || !g->enabled || count <= 0)
        return;
    // The stage is chosen once per chunk; the sums run in 64 bits.
    const int64_t pos = g->position;
    const int64_t attack_end = g->attack;
    const int64_t hold_end = attack_end + g->hold;
    const int64_t release_end = hold_end + g->release;
    // A release shorter than a chunk can lie wholly between two chunk starts; it then runs in the
    // next chunk, so that the gate still closes.
    if (pos < attack_end)
        g->chunk_increment = g->attack_increment;
    else if (pos < hold_end)
        g->chunk_increment = 0.0f;
    else if (pos < release_end || g->gain > 0.0f)
        g->chunk_increment = g->release_increment;
    else
        g->chunk_increment = 0.0f;

    const float inc = g->chunk_increment;
    float gain = g->gain;
    for (int i = 0; i < count; ++i) {
        gain = std::fmin(std::fmax(gain + inc, 0.0f), 1.0f);
        if (left)
            left[i] *= gain;
        if (right)
            right[i] *= gain;
    }
    g->gain = gain;
    // Without a trigger the position would overflow after about 12 h at 48 kHz; past the envelope
    // its exact value no longer matters.
    g->position = pos + count < CHOPPER_MAX_POSITION ? static_cast<int32_t>(pos + count) : CHOPPER_MAX_POSITION;
}

void chopper_set_sequencer_length(chopper_state* g, int n)
{
    if (!g)
        return;
    g->sequencer_length = n < 1 ? 1 : (n > kSteps ? kSteps : n);
}

int chopper_get_sequencer_length(const chopper_state* g) { return g ? g->sequencer_length : 0; }

void chopper_set_sequencer(chopper_state* g, int index, int value)
{
    if (!g || index < 0 || index >= kSteps)
        return;
    g->pattern[index] = value;
}

void chopper_set_enabled(chopper_state* g, int flag)
{
    if (g)
        g->enabled = flag != 0;
}

int chopper_enabled(const chopper_state* g) { return g ? g->enabled : 0; }

void chopper_close(chopper_state* g)
{
    if (!g)
        return;
    g->gain = 0.0f;
    g->position = CHOPPER_MAX_POSITION;
}
