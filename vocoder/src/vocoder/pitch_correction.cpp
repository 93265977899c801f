#include "vocoder/pitch_correction.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vocoder/log.h"
#include "vocoder/pitch_trajectory.h"
#include "vocoder/tesmar_preset_loader.h"

namespace {

constexpr int kGridLast = PITCH_CORRECTION_GRID_SIZE - 1;
// The hop length the evidence constants were tuned for.
constexpr double kReferenceHopSeconds = 0.01163;
// A held note gives way to its neighbour once the neighbour has this many times its evidence, or
// has more and the input lies within this share of the span from it.
constexpr float kHoldRatio = 2.0f;
constexpr float kHoldNearShare = 0.25f;
// Trajectory weighting: a stable stretch is 150 ms within 80 cents, looked for up to 200 ms
// around the hop; a move must cross the midpoint by a quarter semitone within 120 ms of
// look-ahead, or hold for at least 60 ms of it.
constexpr int64_t kStableHundredths = 15;
constexpr int64_t kMaxStableFrames = 65;
constexpr int64_t kRunMarginHundredths = 20;
constexpr float kStableSpread = 1.0472941f;  // 80 cents
constexpr int64_t kLookAheadHundredths = 12;
constexpr int64_t kLookAheadMinHundredths = 6;
constexpr float kCrossingSemitones = 0.25f;
constexpr int kMaxStepCount = 32;

// NaN goes to the lower bound.
float clamp_value(float v, float lo, float hi)
{
    if (!(v >= lo))
        return lo;
    return v > hi ? hi : v;
}

bool valid_scale(const pitch_correction_state* s)
{
    return s->scale_size >= 1 && s->scale_size <= PITCH_CORRECTION_MAX_DEGREES;
}

void rebuild_grid(pitch_correction_state* s)
{
    const int size = s->scale_size;
    int n = 0;
    for (int octave = 0; n < PITCH_CORRECTION_GRID_SIZE; ++octave) {
        for (int i = 0; i < size && n < PITCH_CORRECTION_GRID_SIZE; ++i, ++n) {
            s->grid_pitch[n] = static_cast<float>(s->key + 12 + 12 * octave) + s->intervals[i];
            s->grid_degree[n] = i;
            s->evidence[n] = 0.0f;
        }
    }
}

// A grid read of the tuning. Harmony steps that a valid preset allows can reach past either end
// of the grid; the index is held to the grid. The tuning runs on the audio thread, so the read is
// counted for the engine's owner to report elsewhere, not logged.
float grid_at(pitch_correction_state* s, int index)
{
    if (index < 0 || index > kGridLast) {
        if (s->grid_clamps < UINT32_MAX)
            ++s->grid_clamps;
        s->grid_clamp_index = index;
        index = index < 0 ? 0 : kGridLast;
    }
    return s->grid_pitch[index];
}

// sin² or cos² of the position between two grid notes, sharpened.
float neighbour_weight(double phase)
{
    const auto bracket = static_cast<float>(0.5 * (1.0 - std::cos(phase)));
    return std::pow(bracket, 1.4f);
}

}  // namespace

// ---- Life cycle ---------------------------------------------------------------------------------

pitch_correction_state* pitch_correction_init(const ::setup* s)
{
    if (!s || s->hop <= 0 || s->sample_rate <= 0) {
        LOG_AT(4, "invalid setup");
        return nullptr;
    }
    auto* state = static_cast<pitch_correction_state*>(std::calloc(1, sizeof(pitch_correction_state)));
    if (!state) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    state->hop_size = s->hop;
    state->sample_rate = static_cast<float>(s->sample_rate);
    state->hop_seconds = static_cast<float>(s->hop) / state->sample_rate;
    state->evidence_decay =
        static_cast<float>(std::pow(0.9, static_cast<double>(state->hop_seconds) / kReferenceHopSeconds));
    state->previous_pitch = 48.0f;
    state->mobile_pc_strength = 0.9f;
    state->mobile_clamp_factor = 0.9f;
    state->mobile_attack_time = 0.01f;
    state->trajectory_targeting = 1;
    return state;
}

void pitch_correction_destroy(pitch_correction_state* state)
{
    if (!state) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(state);
}

// ---- Key and scale ------------------------------------------------------------------------------

void pitch_correction_set_scale(pitch_correction_state* state, const float* intervals, int size)
{
    if (!state)
        return;
    if (size <= 0) {
        state->scale_size = size;
        LOG_AT(4, "invalid size_of_scale: %d", size);
        return;
    }
    // The state holds twelve degrees; a longer or missing scale would be read past its end.
    if (size > PITCH_CORRECTION_MAX_DEGREES || !intervals) {
        LOG_AT(4, "invalid size_of_scale: %d", size);
        return;
    }
    for (int i = 0; i < PITCH_CORRECTION_MAX_DEGREES; ++i)
        state->intervals[i] = i < size ? intervals[i] : 0.0f;
    state->scale_size = size;
    rebuild_grid(state);
}

void pitch_correction_set_key(pitch_correction_state* state, int pitch_class)
{
    if (!state)
        return;
    state->key = pitch_class;
    if (state->scale_size < 1) {
        LOG_AT(4, "invalid size_of_scale: %d", state->scale_size);
        return;
    }
    rebuild_grid(state);
}

void pitch_correction_set_key_internal(pitch_correction_state* state, int pitch_class)
{
    pitch_correction_set_key(state, pitch_class);
}

int pitch_correction_get_key(const pitch_correction_state* state) { return state ? state->key : 0; }

int pitch_correction_get_scale_size(const pitch_correction_state* state) { return state ? state->scale_size : 0; }

const float* pitch_correction_get_scale_interval_pattern(const pitch_correction_state* state)
{
    return state ? state->intervals : nullptr;
}

float pitch_correction_get_scale_degree_value(const pitch_correction_state* state, int degree)
{
    if (!state || degree < 0 || degree >= PITCH_CORRECTION_MAX_DEGREES)
        return 0.0f;
    return state->intervals[degree];
}

int pitch_correction_get_scale_degree_at_index(const pitch_correction_state* state, int index)
{
    if (!state || index < 0 || index > kGridLast)
        return 0;
    return state->grid_degree[index];
}

float pitch_correction_get_evidence_at_index(const pitch_correction_state* state, int index)
{
    if (!state || index < 0 || index > kGridLast)
        return 0.0f;
    return state->evidence[index];
}

float pitch_correction_get_pitch_at_index(const pitch_correction_state* state, int index)
{
    if (!state)
        return 0.0f;
    if (index < 0 || index > kGridLast) {
        LOG_AT(4, "invalid index: %d", index);
        return 0.0f;
    }
    return state->grid_pitch[index];
}

// ---- Per hop ------------------------------------------------------------------------------------

void pitch_correction_reset_history(pitch_correction_state* state)
{
    if (!state)
        return;
    std::memset(state->evidence, 0, sizeof(state->evidence));
    std::memset(state->last_output, 0, sizeof(state->last_output));
    std::memset(state->voice_tuned, 0, sizeof(state->voice_tuned));
    std::memset(state->voice_target_midi, 0, sizeof(state->voice_target_midi));
    state->previous_pitch = 48.0f;
    state->unvoiced_hops = 0;
    state->previous_note = 0;
    state->current_note = 0;
    state->onset_note = 0;
    state->hops_since_onset = 0;
}

void pitch_correction_decay_evidence(pitch_correction_state* state, bool voiced)
{
    if (!state)
        return;
    for (float& e : state->evidence)
        e *= state->evidence_decay;
    if (voiced) {
        state->unvoiced_hops = 0;
    } else {
        // The first four hops of a pause only decay; from the fifth on the evidence is gone.
        if (state->unvoiced_hops >= 4)
            std::memset(state->evidence, 0, sizeof state->evidence);
        if (state->unvoiced_hops < INT32_MAX)
            ++state->unvoiced_hops;
    }
    std::memset(state->voice_target_midi, 0, sizeof state->voice_target_midi);
}

namespace {

// Adds the input's evidence to its two grid neighbours and returns the better of the two; past a
// voicing onset the current note stays while it is one of them and the other is not clearly
// better, so a pitch sung between two scale notes does not trill between them.
int accumulate_evidence(pitch_correction_state* s, float m, bool onset)
{
    int j = 0;
    while (j < kGridLast && s->grid_pitch[j] < m)
        ++j;
    // An input at or below the lowest note still has two neighbours inside the grid.
    if (j < 1)
        j = 1;
    const int lower = j - 1;
    const int upper = j;
    const float span = s->grid_pitch[upper] - s->grid_pitch[lower];
    const float pos = m - s->grid_pitch[lower];

    const float closeness = 1.0f - std::fabs(m - s->previous_pitch);
    const float steady = closeness > 0.1f ? closeness : 0.1f;
    const float w = steady * steady;
    s->previous_pitch = m;

    const float f = (static_cast<float>(s->hop_size) / s->sample_rate) / static_cast<float>(kReferenceHopSeconds);

    float a_lower = 0.0f;
    float a_upper = 1.0f;
    if (span > 0.0f) {
        const double two_pi = 2.0 * M_PI;
        a_lower = neighbour_weight(two_pi * (static_cast<double>(span) + pos) / (2.0 * span));
        a_upper = neighbour_weight(two_pi * static_cast<double>(pos) / (2.0 * span));
    }
    s->evidence[lower] += f * w * a_lower;
    s->evidence[upper] += f * w * a_upper;
    // Equal evidence goes to the upper note.
    const int better = s->evidence[lower] > s->evidence[upper] ? lower : upper;
    const int cur = s->current_note;
    if (onset || better == cur || (cur != lower && cur != upper))
        return better;
    const bool clearly = s->evidence[better] > kHoldRatio * s->evidence[cur];
    const bool near = std::fabs(m - s->grid_pitch[better]) < kHoldNearShare * span;
    return clearly || near ? better : cur;
}

}  // namespace

namespace {

// The live note choice and its bookkeeping, with the candidate c of the evidence step.
int choose_live(pitch_correction_state* state, bool onset, int c)
{
    if (onset) {
        state->previous_note = c;
        state->hops_since_onset = 0;
        state->onset_note = c;
    } else {
        state->previous_note = state->current_note;
        if (state->hops_since_onset < INT32_MAX)
            ++state->hops_since_onset;
    }
    state->current_note = c;
    return c;
}

}  // namespace

int pitch_correction_candidate_weighting(pitch_correction_state* state, bool onset, float input_midi)
{
    if (!state)
        return 0;
    // A pitch that is not a number would poison the evidence until the next long pause.
    const int c = std::isfinite(input_midi) ? accumulate_evidence(state, input_midi, onset) : state->current_note;
    return choose_live(state, onset, c);
}

namespace {

// The grid note nearest to a pitch (MIDI); a pitch exactly halfway goes to the lower note.
int nearest_note(const pitch_correction_state* s, float h)
{
    int j = 1;
    while (j < kGridLast && !(h <= s->grid_pitch[j]))
        ++j;
    return s->grid_pitch[j] - h < h - s->grid_pitch[j - 1] ? j : j - 1;
}

bool frame_voiced(const pitch_trajectory* t, int64_t k) { return t->frames[k].f0 > 0.0f; }

float frame_midi(const pitch_trajectory* t, int64_t k) { return freq_to_midi(t->frames[k].f0); }

// Trajectory frames in a duration given in hundredths of a second, rounded up; exact in integers.
int64_t frames_in(int64_t hundredths, uint32_t rate, uint32_t hop)
{
    const int64_t num = hundredths * static_cast<int64_t>(rate);
    const int64_t den = 100 * static_cast<int64_t>(hop);
    return den > 0 ? (num + den - 1) / den : 0;
}

// Whether the voiced run around frame i holds a window of W frames within 80 cents.
bool trajectory_stable(const pitch_trajectory* t, int64_t i, int64_t w, int64_t margin)
{
    const int64_t n = t->frame_count;
    const int64_t lo = i - w - margin + 1 > 0 ? i - w - margin + 1 : 0;
    const int64_t hi = i + w + margin - 1 < n - 1 ? i + w + margin - 1 : n - 1;
    int64_t start = i;
    while (start > lo && frame_voiced(t, start - 1))
        --start;
    int64_t end = i;
    while (end < hi && frame_voiced(t, end + 1))
        ++end;
    for (int64_t q = start; q + w - 1 <= end; ++q) {
        float low = t->frames[q].f0, high = low;
        for (int64_t k = q + 1; k < q + w; ++k) {
            low = std::fmin(low, t->frames[k].f0);
            high = std::fmax(high, t->frames[k].f0);
        }
        if (high <= low * kStableSpread)
            return true;
    }
    return false;
}

// The note the trajectory moves to from cur towards n, or cur when it does not convincingly go.
int trajectory_move(const pitch_correction_state* s, const pitch_trajectory* t, int64_t i, int cur, int n)
{
    const int64_t count = t->frame_count;
    // Trajectory frames spanned by one engine hop.
    const int64_t engine_rate = std::llround(static_cast<double>(s->sample_rate));
    const int64_t per_hop_den = engine_rate * static_cast<int64_t>(t->hop_size);
    const int64_t per_hop_num = static_cast<int64_t>(t->sample_rate) * s->hop_size;
    const int64_t K = per_hop_den > 0 && per_hop_num > per_hop_den ? (per_hop_num + per_hop_den - 1) / per_hop_den : 1;
    int64_t k = i;
    while (k < i + K && k < count && frame_voiced(t, k) && nearest_note(s, frame_midi(t, k)) == cur)
        ++k;

    const int distance = n > cur ? n - cur : cur - n;
    const int dir = n > cur ? 1 : -1;
    const float threshold = (s->grid_pitch[cur] + s->grid_pitch[cur + dir]) / 2.0f;
    const int64_t N = frames_in(kLookAheadHundredths, t->sample_rate, t->hop_size);
    const int64_t Q = frames_in(kLookAheadMinHundredths, t->sample_rate, t->hop_size);
    if (N <= 0)
        return cur;
    int histogram[kMaxStepCount + 1] = {};
    bool crossed = false;
    int64_t f = k;
    for (; f < k + N; ++f) {
        if (f >= count || !frame_voiced(t, f))
            break;
        const float h = frame_midi(t, f);
        const int note = nearest_note(s, h);
        if (note == cur)
            break;
        if ((h - threshold) * static_cast<float>(dir) >= kCrossingSemitones)
            crossed = true;
        const int steps = (note - cur) * dir;
        if (steps >= 1 && steps <= distance && steps <= kMaxStepCount)
            ++histogram[steps];
    }
    if (!crossed || !(f >= k + N || f >= k + Q))
        return cur;
    int steps = distance;
    if (distance >= 2 && distance <= kMaxStepCount) {
        for (int d = distance - 1; d >= 1; --d)
            if (histogram[d] > histogram[steps])
                steps = d;
    }
    return cur + dir * steps;
}

}  // namespace

int pitch_correction_trajectory_weighting(pitch_correction_state* state, bool onset, const pitch_trajectory* trajectory,
                                          int64_t frame, float input_midi)
{
    if (!state)
        return 0;
    if (!std::isfinite(input_midi))
        return pitch_correction_candidate_weighting(state, onset, input_midi);
    const pitch_trajectory* t = trajectory;
    const int64_t L = t && t->hop_size ? frames_in(kStableHundredths, t->sample_rate, t->hop_size) : 0;
    if (!t || !state->trajectory_targeting || t->hop_size == 0 || !t->frames || L >= kMaxStableFrames || frame < 0 ||
        frame >= static_cast<int64_t>(t->frame_count) || !frame_voiced(t, frame))
        return pitch_correction_candidate_weighting(state, onset, input_midi);
    const int c = accumulate_evidence(state, input_midi, onset);
    const int64_t W = L > 2 ? L : 2;
    const int64_t margin = frames_in(kRunMarginHundredths, t->sample_rate, t->hop_size);
    if (!trajectory_stable(t, frame, W, margin))
        return choose_live(state, onset, c);

    const int n = nearest_note(state, input_midi);
    const int cur = state->current_note;
    if (onset) {
        state->previous_note = n;
        state->onset_note = n;
        state->hops_since_onset = 0;
        state->current_note = n;
        return n;
    }
    const int choice = n == cur ? cur : trajectory_move(state, t, frame, cur, n);
    state->previous_note = state->current_note;
    if (state->hops_since_onset < INT32_MAX)
        ++state->hops_since_onset;
    state->current_note = choice;
    return choice;
}

void pitch_correction_set_trajectory_targeting(pitch_correction_state* state, bool enabled)
{
    if (state)
        state->trajectory_targeting = enabled ? 1 : 0;
}

int calculate_scale_degree(int degree, int size, int offset, int* octave_offset)
{
    if (size <= 0) {
        if (octave_offset)
            *octave_offset = 0;
        return -1;
    }
    const int64_t base = degree < size - 1 ? degree : size - 1;
    const int64_t d = static_cast<int64_t>(offset) + base;
    // Whole octaves for any distance, down as well as up.
    int64_t octaves = d / size;
    int64_t deg = d % size;
    if (deg < 0) {
        deg += size;
        --octaves;
    }
    if (octave_offset) {
        int64_t semitones = 12 * octaves;
        semitones = semitones < INT_MIN ? INT_MIN : (semitones > INT_MAX ? INT_MAX : semitones);
        *octave_offset = static_cast<int>(semitones);
    }
    return static_cast<int>(deg);
}

float pitch_correction_tune(pitch_correction_state* state, const tune_request* request)
{
    if (!state || !request)
        return 0.0f;
    const float m = request->input;
    const int v = request->voice_index;
    const bool voice_ok = v >= 0 && v < PITCH_CORRECTION_VOICES;
    // No scale, nothing to aim at: the voice stays as sung.
    if (!valid_scale(state)) {
        if (voice_ok) {
            state->last_output[v] = m;
            state->voice_tuned[v] = 1;
        }
        return m;
    }
    const int size = state->scale_size;
    int c = state->current_note;
    c = c < 0 ? 0 : (c > kGridLast ? kGridLast : c);
    const float A = request->attack_time;
    const float C = request->clamp_factor;

    // 1-5. The voice's note: the current note moved by transposition and harmony steps.
    const float T = grid_at(state, c);
    const float octave_base = 12.0f * std::trunc((T - static_cast<float>(state->key)) / 12.0f);
    int shift = 0;
    const int deg = calculate_scale_degree(state->grid_degree[c], size, request->diatonic_transposition, &shift);
    const int r = 4 * size + deg;
    // Any p outside the grid reads the end note, and so does one step further out.
    const int64_t p_wide = static_cast<int64_t>(r) + (request->harmony_steps ? request->harmony_steps[deg] : 0);
    const int p = static_cast<int>(p_wide < -1 ? -1 : (p_wide > kGridLast + 1 ? kGridLast + 1 : p_wide));
    const float interval = grid_at(state, p) - grid_at(state, r);
    const float target = octave_base + state->intervals[deg] + static_cast<float>(state->key)
                         + static_cast<float>(shift) + interval;
    if (voice_ok)
        state->voice_target_midi[v] = target;

    // 7-8. The singer's deviation as a fraction of the local note step, carried over to the
    // voice note's own step.
    float lo;
    float hi;
    if (m < T) {
        lo = grid_at(state, c - 1);
        hi = T;
    } else {
        lo = T;
        hi = grid_at(state, c + 1);
    }
    const float span = hi - lo;
    const float u = span > 0.0f ? (m - T) / span : 0.0f;
    const float step = u < 0.0f ? grid_at(state, p) - grid_at(state, p - 1) : grid_at(state, p + 1) - grid_at(state, p);
    const float dev = u * step;

    // 9-10. Attack: the kept deviation falls linearly from all of it to 1 − C at t = A.
    const float t = static_cast<float>(state->hops_since_onset) * state->hop_seconds;
    float result;
    if (A > t && state->onset_note == c) {
        result = static_cast<float>(static_cast<double>(target)
                                    + (1.0 - static_cast<double>(C) * t / A) * static_cast<double>(dev));
    } else {
        result = target + (1.0f - C) * dev;
        // 11. Glide to a nearby note; a move of four or more grid steps jumps at once.
        if (std::abs(state->previous_note - c) <= 3) {
            state->onset_note = -1;
            if (voice_ok && state->voice_tuned[v]) {
                const float last = state->last_output[v];
                const float delta = result - last;
                const float rate = pitch_correction_compute_max_slew_rate(state, A, delta);
                if (rate < std::fabs(delta))
                    result = delta > 0.0f ? last + rate : last - rate;
            }
        }
    }
    if (voice_ok) {
        state->last_output[v] = result;
        state->voice_tuned[v] = 1;
    }
    return result;
}

uint32_t pitch_correction_get_grid_clamps(const pitch_correction_state* state)
{
    return state ? state->grid_clamps : 0;
}

int pitch_correction_get_grid_clamp_index(const pitch_correction_state* state)
{
    return state ? state->grid_clamp_index : 0;
}

float pitch_correction_get_voice_target_midi(const pitch_correction_state* state, int voice_index)
{
    if (!state || voice_index < 0 || voice_index >= PITCH_CORRECTION_VOICES)
        return 0.0f;
    return state->voice_target_midi[voice_index];
}

int pitch_correction_get_harmony_scale_degree(const pitch_correction_state* state, int shift)
{
    if (!state || !valid_scale(state))
        return -1;
    int c = state->current_note;
    c = c < 0 ? 0 : (c > kGridLast ? kGridLast : c);
    return calculate_scale_degree(state->grid_degree[c], state->scale_size, shift, nullptr);
}

// ---- Strength controls --------------------------------------------------------------------------

float pitch_correction_get_mobile_pc_strength(const pitch_correction_state* state)
{
    return state ? state->mobile_pc_strength : 0.9f;
}

void pitch_correction_set_mobile_pc_strength(pitch_correction_state* state, float strength)
{
    if (!state)
        return;
    state->mobile_pc_strength = strength;
    state->mobile_clamp_factor = strength;
    // Weaker correction, slower attack: three linear pieces up to 0.05 s, 0.2 s and 1 s.
    const float x = 1.0f - strength;
    float attack;
    if (x < 0.333f)
        attack = x / 0.333f * 0.05f;
    else if (x < 0.666f)
        attack = (x - 0.333f) / 0.333f * 0.15f + 0.05f;
    else
        attack = (x - 0.666f) / 0.334f * 0.8f + 0.2f;
    state->mobile_attack_time = attack;
}

float pitch_correction_get_mobile_clamp_factor(const pitch_correction_state* state)
{
    return state ? state->mobile_clamp_factor : 0.9f;
}

void pitch_correction_set_mobile_clamp_factor(pitch_correction_state* state, float value)
{
    if (state)
        state->mobile_clamp_factor = clamp_value(value, 0.0f, 1.0f);
}

float pitch_correction_get_mobile_attack_time(const pitch_correction_state* state)
{
    return state ? state->mobile_attack_time : 0.01f;
}

void pitch_correction_set_mobile_attack_time(pitch_correction_state* state, float value)
{
    if (state)
        state->mobile_attack_time = clamp_value(value, 0.001f, 1.0f);
}

void pitch_correction_compute_effective_strengths(const pitch_correction_state* state, tesmar_preset* preset)
{
    if (!state || !preset || preset->numVoices < 1)
        return;
    const int n = preset->numVoices < TESMAR_MAX_VOICES ? preset->numVoices : TESMAR_MAX_VOICES;
    for (int i = 0; i < n; ++i)
        if (!preset->voices[i])
            return;
    float clamps[TESMAR_MAX_VOICES];
    float attacks[TESMAR_MAX_VOICES];
    for (int i = 0; i < n; ++i) {
        clamps[i] = preset->voices[i]->clampFactor;
        attacks[i] = preset->voices[i]->attackTime;
    }
    const float clamp_mid = pitch_correction_get_clamp_factor_midpoint(clamps, n);
    const float attack_mid = pitch_correction_get_clamp_factor_midpoint(attacks, n);
    for (int i = 0; i < n; ++i) {
        voice* v = preset->voices[i];
        const float clamp = clamp_value(v->clampFactor - clamp_mid + state->mobile_clamp_factor, 0.0f, 1.0f);
        const float threshold = 4.0f * (1.0f - clamp);
        v->effectiveClampFactor = clamp;
        v->effectiveEvidenceThreshold = threshold > 0.01f ? threshold : 0.01f;
        v->effectiveAttackTime = clamp_value(v->attackTime - attack_mid + state->mobile_attack_time, 0.001f, 1.0f);
    }
}

float pitch_correction_get_clamp_factor_midpoint(const float* values, int count)
{
    if (!values || count <= 0)
        return 0.5f;
    float smallest = values[0];
    float largest = values[0];
    for (int i = 1; i < count; ++i) {
        smallest = values[i] < smallest ? values[i] : smallest;
        largest = values[i] > largest ? values[i] : largest;
    }
    return ((smallest < 1.0f ? smallest : 1.0f) + (largest > 0.0f ? largest : 0.0f)) / 2.0f;
}

float pitch_correction_compute_evidence_coefficient(const pitch_correction_state* state)
{
    if (!state)
        return 0.0f;
    int c = state->current_note;
    c = c < 0 ? 0 : (c > kGridLast ? kGridLast : c);
    const float t = static_cast<float>(state->hops_since_onset) * state->hop_seconds;
    // The table never falls below 2, so the quotient is always defined.
    const float coefficient = state->evidence[c] / kesh_util_bpf_lookup(time_evidence_bpf, 5, t);
    return coefficient < 1.0f ? coefficient : 1.0f;
}

float pitch_correction_compute_max_slew_rate(const pitch_correction_state* state, float attack_time,
                                             float pitch_step)
{
    if (!state)
        return 0.0f;
    return kesh_util_bpf_lookup(slew_rate_bpf, 5, attack_time) * state->hop_seconds
           * kesh_util_bpf_lookup(slew_rate_multiplier, 7, std::fabs(pitch_step));
}
