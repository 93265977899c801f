#include "vocoder/analyzer_peaks.h"

#include <cmath>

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

// Keeps the entries above the drop level, in order.
void compact(analysis_frame* frame, int count)
{
    int kept = 0;
    for (int i = 0; i < count; ++i)
        if (frame->peaks[i].magnitude_db > kDropped)
            frame->peaks[kept++] = frame->peaks[i];
    frame->peak_count = kept;
}

}  // namespace

void analyzer_prune_peaks(analysis_frame* frame)
{
    const int count = valid_count(frame);
    spectral_peak* p = frame->peaks;
    // Each entry's detuning cost, once; its level is read when compared, as a drop lowers it.
    float detune[ANALYSIS_MAX_PEAKS];
    for (int k = 0; k < count; ++k)
        detune[k] = 20.0f * std::fabs(std::floor(p[k].harmonic + 0.5f) - p[k].harmonic);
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
    compact(frame, count);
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
