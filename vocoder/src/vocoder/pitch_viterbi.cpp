/*
 * Finds the cheapest path through voiced pitch states and unvoiced states for a whole take and
 * turns it into one f0 and strength per frame. A frame's candidates become emission costs by
 * state, which the forward step adds to two alternating sets of accumulated costs while recording
 * where each state came from. After the last frame the cheapest end state is traced back through
 * those records, so the steps must run in frame order and the records must be kept until then.
 * Voiced states are finally replaced by a candidate in their band where there is one, and jumps at
 * run onsets are removed last.
 */
#include "vocoder/pitch_viterbi.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vocoder/pitch_detection.h"
#include "vocoder/pitch_trajectory.h"

// A replacement must fill the back pointers, the departed flags and the durations exactly as the
// default step does, because the backtrack and the next step read them.
viterbi_forward_step_fn forward_step = viterbi_forward_step;

namespace {

// Finite on purpose: sums with ordinary costs stay around 1e30 and lose every comparison with a
// reachable state, without infinities or NaN.
constexpr float kImpossible = 1e30f;
constexpr int kMaxStates = 32767;  // the back pointers are 16-bit
constexpr int kCancelCheckFrames = 64;
constexpr double kTwelfthCents = 1902.0;

// Clamps the stored count to the array's bounds, so a bad record is read as empty or full rather
// than past its end.
int candidate_count(const pitch_candidates* r)
{
    const int n = r->count;
    return n < 0 ? 0 : (n > PITCH_MAX_CANDIDATES ? PITCH_MAX_CANDIDATES : n);
}

// A score of zero or less still passes; it cannot raise a state's score above 0, but voiced_output
// may pick such a candidate.
bool usable(const pitch_candidate& c) { return std::isfinite(c.f0_hz) && c.f0_hz > 0.0f && std::isfinite(c.score); }

// The band reaches half a state either side of the centre, both ends included. With the defaults
// state 1 covers about 32.23 to 33.18 Hz.
bool in_band(const pitch_viterbi_config* c, int state, double f)
{
    const double centre = pitch_viterbi_state_hz(c, state);
    const double half = std::pow(2.0, static_cast<double>(c->cents_per_state) / 2400.0);
    const double lo = centre * std::pow(2.0, -static_cast<double>(c->cents_per_state) / 2400.0);
    return f >= lo && f <= centre * half;
}

// The voiced states whose band may hold f: the nearest one and its neighbours.
template <class F>
void for_each_band_of(const pitch_viterbi_config* c, int num_states, double f, F&& fn)
{
    // Distance above the lowest state, in states and counted from 0. 440 Hz over 32.7032 Hz is
    // 4500 cents, so x is 90 at 50 cents per state and the nearest state is 91.
    const double x = 1200.0 * std::log2(f / static_cast<double>(c->min_f0_hz)) / static_cast<double>(c->cents_per_state);
    // Written as negated comparisons so that NaN is rejected too, before x is converted to int.
    if (!(x > -2.0) || !(x < static_cast<double>(num_states) + 1.0))
        return;
    const int nearest = static_cast<int>(std::floor(x + 0.5)) + 1;
    // in_band has the last word on the neighbours, so a pitch near a band edge is assigned by the
    // same test that voiced_output applies later.
    for (int i = nearest - 1; i <= nearest + 1; ++i)
        if (i >= 1 && i <= num_states && in_band(c, i, f))
            fn(i);
}

// −ln of the voicing probability for voiced and unvoiced, after the prior's odds are removed.
void voicing_log_costs(float voicedness, const pitch_viterbi_config* c, double* voiced, double* unvoiced)
{
    *voiced = 0.0;
    *unvoiced = 0.0;
    // A voicedness of exactly 0 or 1, outside that range or NaN is treated as no information: both
    // costs stay 0.
    double p = voicedness;
    if (!(p > 0.0 && p < 1.0))
        return;
    // Keeps both logarithms finite.
    p = p < 1e-6 ? 1e-6 : (p > 0.999999 ? 0.999999 : p);
    // Rescales the odds so that a voicedness equal to the prior becomes 0.5. With a prior of 0.8,
    // 0.8 gives 0.5 and equal costs, while 0.5 gives 0.2, which at weight 3 costs about 4.83
    // voiced and 0.67 unvoiced.
    const double q = c->voicing_prior;
    if (q != 0.5 && q > 0.0 && q < 1.0)
        p = (1.0 - q) * p / ((1.0 - p) * q + (1.0 - q) * p);
    *voiced = -std::log(p) * c->voicing_weight;
    *unvoiced = -std::log(1.0 - p) * c->voicing_weight;
}

int states_apart(const pitch_viterbi_config* c, double cents) { return static_cast<int>(std::lround(cents / c->cents_per_state)); }

// Raises the cost of state i when a much stronger score lies `distance` states above it. Only
// costs change, not scores, so the octave and twelfth passes are independent and their penalties
// add up.
void penalise_subharmonics(const pitch_viterbi_config* c, int m, int distance, const float* scores, float* cost)
{
    for (int i = 1; i <= m; ++i) {
        // The target state and one on each side are searched, to absorb rounding and slight
        // mistuning. The lower bound matters when states are so wide that the distance rounds to
        // 0.
        const int first = i + distance - 1;
        if (scores[i] <= 0.0f || first > m || first < 1)
            continue;
        const int last = i + distance + 1 < m ? i + distance + 1 : m;
        float h = scores[first];
        for (int j = first + 1; j <= last; ++j)
            h = scores[j] > h ? scores[j] : h;
        // With the defaults, a score of 5 below one of 20 passes both tests (20 ≥ 10 and 20 ≥ 8)
        // and adds ln(4) · 2, about 2.77.
        if (h >= 2.0f * scores[i] && h >= c->harmonic_penalty_min_score)
            cost[i] += static_cast<float>(std::log(static_cast<double>(h) / scores[i]) * c->harmonic_penalty_weight);
    }
}

// Owns all memory of one decode. Pointers start null and the destructor frees them, so a partly
// failed allocation or a cancelled decode releases whatever was obtained.
struct work_arrays {
    float* voiced[2] = {nullptr, nullptr};
    float* unvoiced[2] = {nullptr, nullptr};
    int32_t* durations[2] = {nullptr, nullptr};
    float* emission = nullptr;
    float* scores = nullptr;
    float* move = nullptr;
    float* resume = nullptr;
    float* relief = nullptr;
    // One row of M + 1 cells per frame, kept for the whole take. With 137 states this and
    // `departed` need 138 · 3 = 414 bytes per frame.
    int16_t* back = nullptr;
    uint8_t* departed = nullptr;
    int32_t* path = nullptr;

    bool allocate(int m, int frames)
    {
        const auto n = static_cast<size_t>(m) + 1;
        for (int b = 0; b < 2; ++b) {
            voiced[b] = static_cast<float*>(std::calloc(n, sizeof(float)));
            unvoiced[b] = static_cast<float*>(std::calloc(n, sizeof(float)));
            durations[b] = static_cast<int32_t*>(std::calloc(n, sizeof(int32_t)));
        }
        emission = static_cast<float*>(std::calloc(n, sizeof(float)));
        scores = static_cast<float*>(std::calloc(n, sizeof(float)));
        move = static_cast<float*>(std::calloc(n, sizeof(float)));
        resume = static_cast<float*>(std::calloc(n, sizeof(float)));
        relief = static_cast<float*>(std::calloc(n, sizeof(float)));
        const size_t cells = static_cast<size_t>(frames) * n;
        back = static_cast<int16_t*>(std::calloc(cells, sizeof(int16_t)));
        departed = static_cast<uint8_t*>(std::calloc(cells, 1));
        path = static_cast<int32_t*>(std::calloc(static_cast<size_t>(frames), sizeof(int32_t)));
        return voiced[0] && voiced[1] && unvoiced[0] && unvoiced[1] && durations[0] && durations[1] && emission &&
               scores && move && resume && relief && back && departed && path;
    }
    ~work_arrays()
    {
        for (int b = 0; b < 2; ++b) {
            std::free(voiced[b]);
            std::free(unvoiced[b]);
            std::free(durations[b]);
        }
        std::free(emission);
        std::free(scores);
        std::free(move);
        std::free(resume);
        std::free(relief);
        std::free(back);
        std::free(departed);
        std::free(path);
    }
};

// Relaxed order is enough because the flag carries no other data with it. A null pointer means the
// decode cannot be cancelled.
bool cancelled(int* cancel) { return cancel && std::atomic_ref<int>(*cancel).load(std::memory_order_relaxed) != 0; }

// The strongest candidate in state i's band (strictly stronger replaces), or the state's centre.
pitch_trajectory_frame voiced_output(const pitch_candidates* r, const pitch_viterbi_config* c, int state)
{
    pitch_trajectory_frame f{static_cast<float>(pitch_viterbi_state_hz(c, state)), 0.0f};
    bool found = false;
    const int n = candidate_count(r);
    for (int k = 0; k < n; ++k) {
        const pitch_candidate& cand = r->candidates[k];
        if (!usable(cand) || !in_band(c, state, cand.f0_hz))
            continue;
        // `found` lets the first usable candidate replace the centre frequency even when its score
        // is not above the initial strength of 0.
        if (!found || cand.score > f.strength) {
            f = {cand.f0_hz, cand.score};
            found = true;
        }
    }
    return f;
}

// A voiced run whose first frames jump by more than onset_jump_cents loses the frames before the
// last such jump within its first onset_window_frames frames.
void drop_onset_glitches(const pitch_viterbi_config* c, pitch_trajectory_frame* out, int frames)
{
    // Jumps are measured between neighbouring frames, so a window below 2 has nothing to compare.
    const int window = c->onset_window_frames;
    if (!(c->onset_jump_cents > 0.0f) || window < 2)
        return;
    int t = 0;
    while (t < frames) {
        if (!(out[t].f0 > 0.0f)) {
            ++t;
            continue;
        }
        const int a = t;
        int g = a;
        while (g < frames && out[g].f0 > 0.0f)
            ++g;
        // Widened so that a large window cannot overflow the sum.
        const long long end = static_cast<long long>(a) + window;
        const int h = end < g ? static_cast<int>(end) : g;
        int glitch = -1;
        // The last jump wins. For a window of 3 and a run of 440, 220, 221 Hz, the jump at the
        // second frame makes only the first unvoiced; a further jump at the third would clear two.
        for (int k = a + 1; k < h; ++k) {
            const double cents = std::fabs(std::log2(static_cast<double>(out[k].f0) / out[k - 1].f0)) * 1200.0;
            if (cents > c->onset_jump_cents)
                glitch = k;
        }
        for (int k = a; k < glitch; ++k)
            out[k] = {-1.0f, 0.0f};
        // Continues after the whole run, so the frames kept are not examined again as a new onset.
        t = g;
    }
}

}  // namespace

// The initialiser is positional: its values must follow the field order of the struct, and two
// swapped floats would still compile.
void pitch_viterbi_default_config(pitch_viterbi_config* config)
{
    if (!config)
        return;
    *config = pitch_viterbi_config{
        32.7032f,  // min_f0_hz
        1684.0f,   // max_f0_hz
        50.0f,     // cents_per_state
        10.0f,     // no_candidate_cost
        2.0f,      // unvoiced_cost
        1.0f,      // jump_cost
        8.0f,      // voicing_switch_cost
        3.0f,      // voicing_weight
        0.8f,      // voicing_prior
        24.0f,     // reentry_cost_cap
        2.0f,      // reentry_relief_start
        6.0f,      // reentry_relief_end
        12.0f,     // reentry_relief_max_semitones
        2.0f,      // harmonic_penalty_weight
        8.0f,      // harmonic_penalty_min_score
        2.0f,      // weak_candidate_weight
        12.0f,     // octave_jump_cost_cap
        3,         // onset_window_frames
        200.0f,    // onset_jump_cents
    };
}

int pitch_viterbi_num_voiced_states(const pitch_viterbi_config* config)
{
    if (!config)
        return 0;
    const double lo = config->min_f0_hz, hi = config->max_f0_hz, step = config->cents_per_state;
    // The negated forms reject NaN as well as values out of range.
    if (!(lo > 0.0) || !(hi >= lo) || !std::isfinite(hi) || !(step > 0.0) || !std::isfinite(step))
        return 0;
    // With the defaults the range is about 6823.6 cents, or 136.47 steps, giving 136 + 1 states.
    // The 32,767 limit also leaves room for −k in a back pointer.
    const double states = std::trunc(1200.0 * std::log2(hi / lo) / step) + 1.0;
    return states >= 1.0 && states <= kMaxStates ? static_cast<int>(states) : 0;
}

double pitch_viterbi_state_hz(const pitch_viterbi_config* config, int state)
{
    return static_cast<double>(config->min_f0_hz) *
           std::pow(2.0, static_cast<double>(state - 1) * static_cast<double>(config->cents_per_state) / 1200.0);
}

void voiced_emission_costs(const pitch_candidates* candidates, const pitch_viterbi_config* config, int num_states,
                           float* scores, float* costs)
{
    const int m = num_states;
    for (int i = 0; i <= m; ++i)
        scores[i] = 0.0f;
    // A null record counts as a frame without candidates and without voicing information.
    const int n = candidates ? candidate_count(candidates) : 0;
    for (int k = 0; k < n; ++k) {
        const pitch_candidate& c = candidates->candidates[k];
        if (!usable(c))
            continue;
        for_each_band_of(config, m, c.f0_hz, [&](int i) {
            if (c.score > scores[i])
                scores[i] = c.score;
        });
    }
    double voiced_log = 0.0, unvoiced_log = 0.0;
    if (candidates)
        voicing_log_costs(candidates->voicedness, config, &voiced_log, &unvoiced_log);

    double strongest = 0.0;
    for (int i = 1; i <= m; ++i)
        strongest = scores[i] > strongest ? scores[i] : strongest;
    for (int i = 1; i <= m; ++i) {
        // Scores above 1 give negative costs, so costs may fall along a path. With the defaults
        // and before voicing, 20 costs about −3.0, and 5 beside it costs −1.61 + 2.77 = 1.16.
        double v = scores[i] > 0.0f ? -std::log(static_cast<double>(scores[i])) : config->no_candidate_cost;
        v += voiced_log;
        // States without a score are left out: they already pay no_candidate_cost, and the
        // division needs a score above 0.
        if (config->weak_candidate_weight > 0.0f && scores[i] > 0.0f && scores[i] < strongest)
            v += std::log(strongest / scores[i]) * config->weak_candidate_weight;
        costs[i] = static_cast<float>(v);
    }
    if (config->harmonic_penalty_weight > 0.0f) {
        penalise_subharmonics(config, m, states_apart(config, 1200.0), scores, costs);
        penalise_subharmonics(config, m, states_apart(config, kTwelfthCents), scores, costs);
    }
    costs[0] = kImpossible;
    scores[0] = 0.0f;
}

float pitch_viterbi_unvoiced_cost(const pitch_candidates* candidates, const pitch_viterbi_config* config)
{
    double voiced_log = 0.0, unvoiced_log = 0.0;
    if (candidates)
        voicing_log_costs(candidates->voicedness, config, &voiced_log, &unvoiced_log);
    return static_cast<float>(config->unvoiced_cost + unvoiced_log);
}

// Extends every path by one frame. The new arrays must not alias the previous ones, since each
// voiced state reads all previous entries. U0 is silence since the start of the take; U(k) is
// silence after voiced state k, which lets a resumption be priced by its distance from k.
void viterbi_forward_step(const pitch_viterbi_context* ctx, int t, const float* emission, const float* prev_voiced,
                          const float* prev_unvoiced, const int32_t* prev_durations, float unvoiced_emission,
                          float* new_voiced, float* new_unvoiced, int32_t* new_durations)
{
    const pitch_viterbi_config* c = ctx->config;
    const int m = ctx->num_states;
    const auto row = static_cast<size_t>(t) * (static_cast<size_t>(m) + 1);
    int16_t* back = ctx->back_pointers + row;
    uint8_t* departed = ctx->departed + row;
    const float* move = ctx->move_cost;
    const float* resume = ctx->resume_cost;
    const float sw = c->voicing_switch_cost;

    // The relief of resuming higher after k's unvoiced stretch, by how long it has lasted.
    float* relief = ctx->relief;
    // A start at or after the end switches the relief off and keeps the division by the span from
    // being used.
    const bool relieved = c->reentry_relief_start < c->reentry_relief_end;
    const float relief_span = c->reentry_relief_end - c->reentry_relief_start;
    for (int k = 1; k <= m; ++k) {
        float r = 1.0f;
        if (relieved) {
            // With a start of 2 and an end of 6, a silence of 2 frames keeps the full cost, 4
            // frames half of it, and 6 or more none.
            r = 1.0f - (static_cast<float>(prev_durations[k]) - c->reentry_relief_start) / relief_span;
            r = r < 0.0f ? 0.0f : (r > 1.0f ? 1.0f : r);
        }
        relief[k] = r;
    }

    for (int i = 1; i <= m; ++i) {
        float best = prev_voiced[1] + move[i - 1];
        int bp = 1;
        for (int j = 2; j <= m; ++j) {
            // Strict comparison keeps the lowest index on ties.
            const float cost = prev_voiced[j] + move[j > i ? j - i : i - j];
            if (cost < best) {
                best = cost;
                bp = j;
            }
        }
        // There is no earlier pitch to compare with, so leaving U0 costs only the switch.
        const float from_silence = prev_unvoiced[0] + sw;
        if (from_silence < best) {
            best = from_silence;
            bp = 0;
        }
        for (int k = 1; k <= m; ++k) {
            float r = 0.0f;
            // Only resuming higher is charged; the same or a lower pitch pays just the switch.
            // With the defaults, 4 states up is 2 semitones and costs 4, or 2 after 4 silent
            // frames.
            if (k < i) {
                r = resume[i - k];
                if (relieved && static_cast<float>(i - k) * ctx->semitones_per_state <= c->reentry_relief_max_semitones)
                    r *= relief[k];
            }
            const float cost = prev_unvoiced[k] + sw + r;
            if (cost < best) {
                best = cost;
                bp = -k;
            }
        }
        new_voiced[i] = best + emission[i];
        back[i] = static_cast<int16_t>(bp);
    }
    new_voiced[0] = kImpossible;

    // Nothing voiced leads into U0, so its only predecessor is itself and the flag stays 0.
    new_unvoiced[0] = prev_unvoiced[0] + unvoiced_emission;
    departed[0] = 0;
    new_durations[0] = prev_durations[0] + 1;
    for (int k = 1; k <= m; ++k) {
        const float leaving = prev_voiced[k] + sw;
        // Either the silence goes on or it starts afresh from voiced k; a tie continues it. The
        // duration follows the path kept here, so the relief in the next step depends on this
        // choice.
        if (prev_unvoiced[k] <= leaving) {
            new_unvoiced[k] = prev_unvoiced[k] + unvoiced_emission;
            departed[k] = 0;
            new_durations[k] = prev_durations[k] + 1;
        } else {
            new_unvoiced[k] = leaving + unvoiced_emission;
            departed[k] = 1;
            new_durations[k] = 1;
        }
    }
}

int pitch_viterbi_decode(const pitch_candidates* records, int frames, const pitch_viterbi_config* config,
                         pitch_trajectory_frame* out, int* cancel)
{
    if (!records || !config || !out || frames <= 0)
        return PITCH_VITERBI_BAD_ARGUMENTS;
    const int m = pitch_viterbi_num_voiced_states(config);
    if (m < 1)
        return PITCH_VITERBI_BAD_ARGUMENTS;
    if (cancelled(cancel))
        return PITCH_VITERBI_CANCELLED;

    work_arrays w;
    if (!w.allocate(m, frames))
        return PITCH_VITERBI_NO_MEMORY;
    const float s = config->cents_per_state / 100.0f;
    const int per_octave = states_apart(config, 1200.0);
    for (int d = 0; d <= m; ++d) {
        const float semis = static_cast<float>(d) * s;
        // An octave move would cost 12² = 144 but is capped at 12 with the defaults, for distances
        // 23, 24 and 25 only; 22 states still cost 121.
        float mv = config->jump_cost * semis * semis;
        if ((d == per_octave - 1 || d == per_octave || d == per_octave + 1) && mv > config->octave_jump_cost_cap)
            mv = config->octave_jump_cost_cap;
        w.move[d] = mv;
        const float rs = config->jump_cost * semis * semis;
        w.resume[d] = rs < config->reentry_cost_cap ? rs : config->reentry_cost_cap;
    }
    pitch_viterbi_context ctx{config, m, per_octave, s, w.move, w.resume, w.relief, w.back, w.departed};

    // Frame 0.
    int cur = 0;
    // The first frame's emission is the whole path cost so far, written straight into the
    // accumulated array.
    voiced_emission_costs(&records[0], config, m, w.scores, w.voiced[cur]);
    w.unvoiced[cur][0] = pitch_viterbi_unvoiced_cost(&records[0], config);
    // No voiced state can have been left yet, so only U0 is open at the start.
    for (int k = 1; k <= m; ++k)
        w.unvoiced[cur][k] = kImpossible;
    for (int k = 0; k <= m; ++k)
        w.durations[cur][k] = 1;

    for (int t = 1; t < frames; ++t) {
        if (t % kCancelCheckFrames == 0 && cancelled(cancel))
            return PITCH_VITERBI_CANCELLED;
        voiced_emission_costs(&records[t], config, m, w.scores, w.emission);
        const float e = pitch_viterbi_unvoiced_cost(&records[t], config);
        // The two buffers swap roles, so the step reads one and writes the other.
        const int next = 1 - cur;
        forward_step(&ctx, t, w.emission, w.voiced[cur], w.unvoiced[cur], w.durations[cur], e, w.voiced[next],
                     w.unvoiced[next], w.durations[next]);
        cur = next;
    }

    // The cheapest voiced state (lowest index on ties) unless an unvoiced one is strictly cheaper.
    int state = 1;
    float best = w.voiced[cur][1];
    for (int i = 2; i <= m; ++i)
        if (w.voiced[cur][i] < best) {
            best = w.voiced[cur][i];
            state = i;
        }
    for (int k = 0; k <= m; ++k)
        if (w.unvoiced[cur][k] < best) {
            best = w.unvoiced[cur][k];
            state = -k;
        }
    // Voiced states are their index, U0 is 0 and U(k) is −k.
    for (int t = frames - 1; t >= 0; --t) {
        w.path[t] = state;
        // Row 0 of the records is never written, as frame 0 has no predecessor.
        if (t == 0)
            break;
        const size_t row = static_cast<size_t>(t) * (static_cast<size_t>(m) + 1);
        // A voiced state follows its back pointer; −40 becomes 40 where the silence was entered
        // and otherwise stays −40. State 0 stays 0 back to the first frame.
        if (state > 0)
            state = w.back[row + static_cast<size_t>(state)];
        else if (state < 0)
            state = w.departed[row + static_cast<size_t>(-state)] ? -state : state;
    }

    // `out` is first written here, so a cancelled or failed decode leaves it untouched. Using
    // candidate frequencies keeps the result from being quantised to the state grid.
    for (int t = 0; t < frames; ++t)
        out[t] = w.path[t] > 0 ? voiced_output(&records[t], config, w.path[t]) : pitch_trajectory_frame{-1.0f, 0.0f};
    drop_onset_glitches(config, out, frames);
    return frames;
}
