#include "vocoder/analyzer_peaks.h"

#include <cmath>
#include <limits>

#include "vocoder/phase_vocoder.h"

namespace {

constexpr float kDropped = -120.0f;

inline int valid_count(const analysis_frame* frame)
{
    int n = frame->peak_count;
    if (n < 0)
        return 0;
    return n > ANALYSIS_MAX_PEAKS ? ANALYSIS_MAX_PEAKS : n;
}

// Keeps the entries above the drop level, in order; origin[kept] = the entry's index before.
void compact(analysis_frame* frame, int count, int* origin)
{
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (frame->peaks[i].magnitude_db > kDropped) {
            if (origin)
                origin[kept] = i;
            frame->peaks[kept++] = frame->peaks[i];
        }
    }
    frame->peak_count = kept;
}

// The pruning entry by entry, each scanning the entries near its harmonic: any order of entries.
void prune_scan(spectral_peak* p, const float* detune, int count)
{
    int s = 0;
    for (int k = 0; k < count; ++k) {
        const float hk = p[k].harmonic;
        if (hk < 0.75f) {
            p[k].magnitude_db = kDropped;
            continue;
        }
        const double n = static_cast<double>(phase_vocoder_round_half_away(hk));
        const float lo = static_cast<float>(n - 0.5);
        const float hi = static_cast<float>(n + 0.5);
        if (s >= count || !(p[s].harmonic < hi))
            continue;
        const float score = p[k].magnitude_db - detune[k];
        for (int j = s; j < count; ++j) {
            const float hj = p[j].harmonic;
            if (!(hj < hi))
                break;
            if (hj < lo) {
                s = j;
                continue;
            }
            if (hj > lo && p[j].magnitude_db - detune[j] > score)
                p[k].magnitude_db = kDropped;
        }
    }
}

// The same decisions for harmonics whose nearest integers ascend (entries within a harmonic in any
// order; nearest is 0 below 0.5). The scan then compares an entry exactly with the run of entries sharing its
// nearest integer, less those exactly half-way below it: the entry goes when the best score of
// that run beats its own, the run's earlier entries counting at the drop level once dropped (as
// the scan reads them). Kept entries are compacted as they are decided.
void prune_by_runs(analysis_frame* frame, const float* h, const long* nearest, const float* detune,
                   const float* score, int count, int* origin)
{
    constexpr float kNone = -std::numeric_limits<float>::infinity();
    spectral_peak* p = frame->peaks;
    float suffix[ANALYSIS_MAX_PEAKS + 1];
    bool compared[ANALYSIS_MAX_PEAKS];
    int kept = 0;
    auto keep = [&](int k) {
        if (p[k].magnitude_db > kDropped) {
            if (origin)
                origin[kept] = k;
            p[kept++] = p[k];
        }
    };
    for (int a = 0; a < count;) {
        const long n = nearest[a];
        int b = a + 1;
        while (b < count && nearest[b] == n)
            ++b;
        if (b == a + 1) {
            // Alone in its run: compared with itself at most, which never drops it.
            if (!(h[a] < 0.75f))
                keep(a);
            a = b;
            continue;
        }
        const float lo = static_cast<float>(static_cast<double>(n) - 0.5);
        // A comparison with NaN is false: a NaN score never raises a maximum, as it never beats a
        // score in the scan.
        suffix[b] = kNone;
        for (int j = b - 1; j >= a; --j) {
            compared[j] = h[j] > lo;
            suffix[j] = compared[j] && score[j] > suffix[j + 1] ? score[j] : suffix[j + 1];
        }
        float before = kNone;  // best current score of the run's entries before k
        for (int k = a; k < b; ++k) {
            bool drop;
            if (h[k] < 0.75f) {
                drop = true;
            } else {
                const float best = suffix[k] > before ? suffix[k] : before;
                drop = best > score[k];
            }
            const float now = drop ? kDropped - detune[k] : score[k];
            if (compared[k] && now > before)
                before = now;
            if (!drop)
                keep(k);
        }
        a = b;
    }
    frame->peak_count = kept;
}

}  // namespace

void analyzer_prune_peaks(analysis_frame* frame, int* origin)
{
    const int count = valid_count(frame);
    spectral_peak* p = frame->peaks;
    // Each entry's detuning cost, once; its level is read when compared, as a drop lowers it.
    float detune[ANALYSIS_MAX_PEAKS];
    float h[ANALYSIS_MAX_PEAKS];
    float score[ANALYSIS_MAX_PEAKS];
    long nearest[ANALYSIS_MAX_PEAKS];
    // From 0.5 up to 2^22 the detuning's floor(h + 0.5) is the nearest integer, rounded half away
    // from zero (a sum that rounds lies at least 0.5 from the next integer). Entries below 0.5 are
    // only ever skipped by the scan, so one run of 0 serves them in any order; NaN, +∞ and larger
    // harmonics go to the scan.
    constexpr float kRunsTop = 4194304.0f;
    bool runs = true;
    for (int k = 0; k < count; ++k) {
        h[k] = p[k].harmonic;
        const float nearest_f = std::floor(h[k] + 0.5f);
        detune[k] = 20.0f * std::fabs(nearest_f - h[k]);
        score[k] = p[k].magnitude_db - detune[k];
        const bool low = h[k] < 0.5f;
        runs &= low || h[k] < kRunsTop;
        nearest[k] = low || !runs ? 0 : static_cast<long>(nearest_f);
        runs &= k == 0 || nearest[k - 1] <= nearest[k];
    }
    if (runs) {
        prune_by_runs(frame, h, nearest, detune, score, count, origin);
        return;
    }
    prune_scan(p, detune, count);
    compact(frame, count, origin);
}

void prune_peaks_unvoiced(analysis_frame* frame)
{
    const int count = valid_count(frame);
    bool drop[ANALYSIS_MAX_PEAKS] = {};
    for (int i = 0; i < count; ++i) {
        const float f = frame->peaks[i].freq_hz;
        float d = 24.7f + 0.108f * f;
        d = d < 100.0f ? 100.0f : (d > 200.0f ? 200.0f : d);
        for (int j = 0; j < count && !drop[i]; ++j)
            if (j != i && std::fabs(frame->peaks[j].freq_hz - f) <= d &&
                frame->peaks[j].magnitude_db > frame->peaks[i].magnitude_db)
                drop[i] = true;
    }
    int kept = 0;
    for (int i = 0; i < count; ++i)
        if (!drop[i])
            frame->peaks[kept++] = frame->peaks[i];
    frame->peak_count = kept;
}

void analyzer_compute_vertical_phase_structure(const analysis_frame* frame, float fundamental_phase, float* out)
{
    constexpr double kTwoPi = 6.283185307179586;
    const int count = valid_count(frame);
    for (int i = 0; i < count; ++i) {
        const float h = frame->peaks[i].harmonic;
        if (h == 0.0f)
            continue;
        double v = std::fmod(static_cast<double>(frame->peaks[i].phase) - static_cast<double>(h) * fundamental_phase, kTwoPi);
        if (v < 0.0)
            v += kTwoPi;
        out[i] = static_cast<float>(v);
    }
}
