#include "vocoder/psola.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vocoder/biquad.h"
#include "vocoder/kesh_util.h"
#include "vocoder/log.h"

namespace {

constexpr float kLowPassHz = 1000.0f;
constexpr double kTolerance = 0.49;       // a mark is searched within this share of a period
constexpr float kOnsetStrength = 0.65f;   // weaker closures end the backward marks on an onset
constexpr float kFreshWeight = 0.1f;
constexpr float kMaxWeight = 0.5f;
constexpr int kCentre = ANALYSIS_PITCH_MARK_CENTRE;
constexpr int kLastEntry = ANALYSIS_PITCH_MARKS - 1;

inline int trunc_int(double v) { return static_cast<int>(v); }

// The search window lo … hi − 1 around m with tolerance u.
inline int window_hi(double m, double u) { return trunc_int(u + m + 0.5); }
inline int window_lo(double m, double u)
{
    const int lo = trunc_int(m - u + 0.5);
    return lo > 0 ? lo : 0;
}

// Algorithms 3: the marks of the frame placed afresh from the best lobe of the whole frame.
void place_fresh(psola_state* st, analysis_frame* fr)
{
    const setup* s = st->setup;
    const int span = s->span;
    const float* x = st->work;
    st->elapsed = 0.0f;
    fr->first_mark = kCentre;
    const float c = find_best_pitch_mark_in_range_center_of_mass(x, 0, span, span, 0.0f);
    if (c < 0.0f) {
        // No negative lobe: nothing downstream may treat the hop as voiced. end_mark keeps its
        // value; the next voiced hop is an onset and places the marks afresh.
        st->status = 1;
        fr->voiced = 0;
        return;
    }
    fr->pitch_marks[kCentre] = c;
    const float period = static_cast<float>(s->sample_rate) / fr->f0;
    const double u = kTolerance * static_cast<double>(period);
    const float w = fr->onset ? 0.0f : kFreshWeight;

    int entry = kCentre;
    for (double m = static_cast<double>(c + period); m >= 0.0 && window_hi(m, u) <= span;) {
        if (entry + 1 > kLastEntry)
            break;
        const float mark = find_best_pitch_mark_in_range_center_of_mass(x, window_lo(m, u), window_hi(m, u), span, w);
        if (mark < 0.0f)
            break;
        fr->pitch_marks[++entry] = mark;
        m = static_cast<double>(mark + period);
    }
    fr->end_mark = entry;

    entry = kCentre;
    const float centre_depth = x[static_cast<int>(c)];
    for (double v = static_cast<double>(c - period); v >= 0.0 && window_hi(v, u) <= span;) {
        if (entry - 1 < 1)  // entry 0 is never used
            break;
        const float mark = find_best_pitch_mark_in_range_center_of_mass(x, window_lo(v, u), window_hi(v, u), span, w);
        if (mark < 0.0f)
            break;
        if (fr->onset && x[static_cast<int>(mark)] > kOnsetStrength * centre_depth)
            break;  // a weaker closure than the centre one: the voice had not started yet
        if (static_cast<float>(s->hop) > mark + period)
            break;  // more than a period before the first new sample
        fr->pitch_marks[--entry] = mark;
        v = static_cast<double>(mark - period);
    }
    fr->first_mark = entry;
}

}  // namespace

psola_state* psola_init(const setup* s)
{
    if (!s) {
        LOG_AT(1, "invalid pointer supplied");
        return nullptr;
    }
    auto* st = static_cast<psola_state*>(std::calloc(1, sizeof(psola_state)));
    if (!st)
        return nullptr;
    st->setup = s;
    st->work = static_cast<float*>(std::calloc(static_cast<size_t>(s->span), sizeof(float)));
    st->filter = biquad_init();
    if (!st->work || !st->filter) {
        psola_destroy(st);
        return nullptr;
    }
    biquad_set_response(st->filter, BIQUAD_LOWPASS, s->sample_rate, kLowPassHz, 1.0f);
    return st;
}

void psola_destroy(psola_state* st)
{
    if (!st) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(st->work);
    if (st->filter)
        biquad_destroy(st->filter);
    std::free(st);
}

void psola_analyze(psola_state* st, const float* signal, analysis_frame* frame)
{
    st->status = 0;
    if (!frame->voiced)
        return;
    const int span = st->setup->span;
    std::memcpy(st->work, signal, sizeof(float) * static_cast<size_t>(span));
    biquad_reset_memory(st->filter);  // every hop is filtered from silence
    biquad_filter(st->filter, st->work, span);
    // An input offset larger than the voice lifts or sinks every lobe past zero, and a voice without
    // zero crossings has no lobe to mark: it would fall silent in every voice that needs marks.
    kesh_util_remove_dominant_offset(st->work, span);
    if (!frame->onset && !frame->octave_jump &&
        psola_find_peaks_for_continuation(st, frame, nullptr, span, frame->f0) >= 0)
        return;
    place_fresh(st, frame);
}

int psola_count_num_marks_aged_out(const psola_state* st, const analysis_frame* frame)
{
    const float hop = static_cast<float>(st->setup->hop);
    int aged = 0;
    for (int k = frame->first_mark; k <= frame->end_mark; ++k)
        aged += std::trunc(frame->pitch_marks[k]) < hop ? 1 : 0;
    return aged;
}

int psola_copy_surviving_marks(const psola_state* st, analysis_frame* frame, int aged_out)
{
    const float hop = static_cast<float>(st->setup->hop);
    const int last = frame->end_mark - aged_out;
    for (int k = frame->first_mark; k <= last; ++k)
        frame->pitch_marks[k] = frame->pitch_marks[k + aged_out] - hop;
    return last;
}

int psola_find_peaks_for_continuation(psola_state* st, analysis_frame* frame, const float*, int span, float f0)
{
    const setup* s = st->setup;
    const int first = frame->first_mark;
    const int end = frame->end_mark;
    if (first < 0 || first >= ANALYSIS_PITCH_MARKS || end > kLastEntry || end < first)
        return -1;
    const int aged = psola_count_num_marks_aged_out(st, frame);
    if (end - aged < first)
        return -1;  // no mark survives
    int last = psola_copy_surviving_marks(st, frame, aged);
    st->elapsed += s->hop_seconds;

    const float period = static_cast<float>(s->sample_rate) / f0;
    const double u = kTolerance * static_cast<double>(period);
    double v = std::trunc(frame->pitch_marks[last]) + static_cast<double>(period);
    int hi = window_hi(v, u);
    if (v >= 0.0 && hi <= span) {
        // The preference for the window's middle grows with the time since the fresh placement.
        const float w = 2.0f * st->elapsed < kMaxWeight ? 2.0f * st->elapsed : kMaxWeight;
        int i = last;
        for (;;) {
            if (i > kLastEntry - 1)
                break;
            const float mark = find_best_pitch_mark_in_range_center_of_mass(st->work, window_lo(v, u), hi, span, w);
            if (mark < 0.0f)
                break;
            frame->pitch_marks[i + 1] = mark;
            v = static_cast<double>(mark + period);
            ++i;
            if (v < 0.0)
                break;
            hi = window_hi(v, u);
            if (hi > span)
                break;
        }
        last = i;
    }
    frame->end_mark = last;
    return last;
}

int find_best_minimum(const float* x, int lo, int hi, float w)
{
    if (lo < 0)
        lo = 0;
    if (lo >= hi - 1)
        return -1;
    const int width = hi - lo;
    const int centre = trunc_int(0.5 * width + lo);
    float swing = -1.0f;   // largest sample since the last upward zero crossing
    float last = 1.0f;     // value of the last accepted candidate
    float score = 0.0f;
    int best = -1;
    for (int b = lo; b <= hi - 2; ++b) {
        const float c = x[b];
        const float d = b >= 1 ? x[b - 1] : c;  // the buffer's first sample has no left neighbour
        const float n = x[b + 1];
        if (d > swing)
            swing = d;
        if (d > c && last > c && c < 0.0f && n > c) {
            const float place = static_cast<float>((0.5 - std::fabs(static_cast<double>(b - centre)) / width) * w);
            const float sc = static_cast<float>(static_cast<double>(place) +
                                                (-0.39999998 * static_cast<double>(c) +
                                                 0.6 * (static_cast<double>(swing) - static_cast<double>(c))));
            if (sc > score) {
                score = sc;
                best = b;
            }
            last = c;
        }
        if (c <= 0.0f && n > 0.0f)
            swing = -1.0f;
    }
    return best;
}

float find_best_pitch_mark_in_range_center_of_mass(const float* x, int lo, int hi, int limit, float w)
{
    if (hi > limit)
        hi = limit;
    const int b = find_best_minimum(x, lo, hi, w);
    if (b < 0 || x[b] > 0.0f)
        return -1.0f;
    int left = -1;
    for (int k = b - 1; k >= 1; --k) {
        if (x[k] > 0.0f) {
            left = k;
            break;
        }
    }
    int right = -1;
    for (int k = b + 1; k < limit; ++k) {
        if (x[k] > 0.0f) {
            right = k;
            break;
        }
    }
    if (left < 0 || right < 0)
        return -1.0f;
    float area = 0.0f;
    for (int k = left; k < right; ++k)
        if (x[k] < 0.0f)
            area += x[k];
    // The running sum starts with the positive sample before the lobe, so it may only get there
    // past the lobe; it never reads beyond the limit.
    float run = 0.0f;
    for (int j = left; j + 1 < limit; ++j) {
        run += x[j];
        if (run <= 0.5f * area)
            return static_cast<float>(j + 1);
    }
    return -1.0f;
}

int find_next_pitch_mark(const psola_state* st, int mark, const float* x, int limit, int forward, float period,
                         float w)
{
    (void)st;
    const double u = kTolerance * static_cast<double>(period);
    const double m = static_cast<double>(mark) + (forward ? 1.0 : -1.0) * static_cast<double>(period);
    if (m < 0.0 || window_hi(m, u) > limit)
        return -1;
    return static_cast<int>(find_best_pitch_mark_in_range_center_of_mass(x, window_lo(m, u), window_hi(m, u), limit, w));
}
