#include "vocoder/phase_vocoder.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vocoder/log.h"

namespace {

constexpr float kPiF = 3.1415927f;
constexpr float kTwoPiF = 6.2831855f;
constexpr double kPi = 3.14159265358979323846;

// Nearest integer, halves away from zero.
inline long round_half_away(double x) { return std::lround(x); }

// Phase at a fractional bin position: the two neighbours, with a negative left value lifted by
// 2π when the right one is positive, then a negative result lifted into [0, 2π).
template <class Phase>
inline float phase_at(Phase phase, int n, float w)
{
    if (!(w >= 0.0f))
        w = 0.0f;
    int i = static_cast<int>(w);
    if (i > n - 2) {
        // Keep both reads inside the array; the fraction then reads the last pair's end.
        i = n - 2;
        w = static_cast<float>(n - 1);
    }
    const float frac = w - static_cast<float>(i);
    float p0 = phase(i);
    const float p1 = phase(i + 1);
    if (p0 < 0.0f && p1 > 0.0f)
        p0 += kTwoPiF;
    float phi = (1.0f - frac) * p0 + frac * p1;
    if (phi < 0.0f)
        phi += kTwoPiF;
    return phi;
}

// Reads a phase array.
struct phase_array {
    const float* p;
    float operator()(int i) const { return p[i]; }
};

// Reads phases from a spectrum in the frame's layout; bins from n/2 up read 0, as the phase
// arrays hold there.
struct spectrum_phase {
    const float* x;
    int half;
    float operator()(int i) const { return i < half ? phase_vocoder_bin_phase(x, i) : 0.0f; }
};

// The advance from previous to current wrapped once into [−π, π]; NaN counts as none.
inline float wrapped_advance(float current, float previous)
{
    float d = current - previous;
    if (std::isnan(d))
        d = 0.0f;
    if (d < -kPiF)
        d += kTwoPiF;
    else if (d > kPiF)
        d -= kTwoPiF;
    return d;
}

}  // namespace

phase_vocoder_state* phase_vocoder_init(const setup* s)
{
    if (!s || s->fft_len <= 0) {
        LOG_AT(4, "invalid setup");
        return nullptr;
    }
    auto* pv = static_cast<phase_vocoder_state*>(std::calloc(1, sizeof(phase_vocoder_state)));
    if (!pv)
        return nullptr;
    pv->setup = s;
    pv->inv_two_pi = static_cast<float>(1.0 / (2.0 * kPi));
    pv->previous_phase = static_cast<float*>(std::calloc(static_cast<size_t>(s->fft_len), sizeof(float)));
    pv->phase_delta = static_cast<float*>(std::calloc(static_cast<size_t>(s->fft_len), sizeof(float)));
    pv->previous_spectrum = static_cast<float*>(std::calloc(static_cast<size_t>(s->fft_len + 2), sizeof(float)));
    if (!pv->previous_phase || !pv->phase_delta || !pv->previous_spectrum) {
        LOG_AT(3, "malloc failed");
        phase_vocoder_destroy(pv);
        return nullptr;
    }
    phase_vocoder_reset_arrays(pv);
    return pv;
}

void phase_vocoder_destroy(phase_vocoder_state* pv)
{
    if (!pv) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(pv->previous_phase);
    std::free(pv->phase_delta);
    std::free(pv->previous_spectrum);
    std::free(pv);
}

void phase_vocoder_compute_phase_deltas(phase_vocoder_state* pv, const float* phase)
{
    const int n = pv->setup->fft_len;
    for (int i = 0; i < n; ++i) {
        pv->phase_delta[i] = wrapped_advance(phase[i], pv->previous_phase[i]);
        pv->previous_phase[i] = phase[i];
    }
}

void phase_vocoder_reset_arrays(phase_vocoder_state* pv)
{
    const size_t bytes = static_cast<size_t>(pv->setup->fft_len) * sizeof(float);
    std::memset(pv->previous_phase, 0, bytes);
    std::memset(pv->phase_delta, 0, bytes);
    // A unit bin at angle 0: the first advance is the bin's own phase, as against a zero phase.
    for (int k = 0; k <= pv->setup->fft_len / 2; ++k) {
        pv->previous_spectrum[2 * k] = 1.0f;
        pv->previous_spectrum[2 * k + 1] = 0.0f;
    }
}

namespace {

// The peak search; delta(j) gives the wrapped phase advance of bin j, asked only for the bins
// that hold a local maximum.
template <class Phase, class Delta>
int find_peaks(phase_vocoder_state* pv, const float* magnitude_db, Phase phase, spectral_peak* out,
               int max_entries, float f0, float bin_hz, int n, Delta delta)
{
    std::memset(pv->harmonic_seen, 0, sizeof pv->harmonic_seen);
    // The phase memory holds fft_len bins: a longer spectrum cannot be read against it.
    if (n < 12 || n > pv->setup->fft_len || !(f0 > 0.0f) || !(bin_hz > 0.0f) || max_entries <= 0)
        return 0;
    const float* M = magnitude_db;
    const int hop = pv->setup->hop;
    const float sample_rate = static_cast<float>(pv->setup->sample_rate);
    const float m = static_cast<float>(hop) / static_cast<float>(n);
    const float rate_per_hop = sample_rate / static_cast<float>(hop);

    int count = 0;
    for (int j = 3; j <= n / 2 - 3; ++j) {
        const float a = M[j - 1];
        const float b = M[j];
        const float c = M[j + 1];
        if (!(a <= b && b >= c))
            continue;
        const float v = static_cast<float>(0.5 * (static_cast<double>(a) - c) /
                                           (static_cast<double>(a) - 2.0 * b + c));
        const float pos = static_cast<float>(j) + v;
        if (!std::isfinite(pos))
            continue;

        const float fp = pos * bin_hz;
        float D = fp / f0;
        if (D < 0.75f)
            continue;

        // Phase-vocoder frequency of the integer bin: the unwrapped advance nearest the expected.
        const float E = delta(j) * pv->inv_two_pi;
        const float u = static_cast<float>(j) * m - E;
        const float fv = (static_cast<float>(round_half_away(u)) + E) * rate_per_hop;

        const float H = static_cast<float>(round_half_away(D)) * f0;
        float freq;
        float w;
        if (std::fabs(fp - H) > std::fabs(fv - H)) {
            freq = fv;
            D = fv / f0;
            w = fv * static_cast<float>(n) / sample_rate;
        } else {
            freq = fp;
            w = pos;
        }
        const float phi = phase_at(phase, n, w);

        const long h = round_half_away(D);
        if (h >= 0 && h <= PHASE_VOCODER_MAX_HARMONIC) {
            pv->harmonic_seen[h] = 1;
            for (int g = 1; g < h && count < max_entries; ++g) {
                if (pv->harmonic_seen[g])
                    continue;
                const float gf = static_cast<float>(g) * f0;
                const int k = static_cast<int>(gf / bin_hz);
                float level = M[k];
                if (std::isnan(level) || M[k + 1] > level)
                    level = M[k + 1];
                spectral_peak& e = out[count++];
                e.freq_hz = gf;
                e.magnitude_db = level;
                e.harmonic = static_cast<float>(g);
                e.phase = phase_at(phase, n, gf / bin_hz);
                pv->harmonic_seen[g] = 1;
            }
        }
        if (count >= max_entries)
            return max_entries;
        spectral_peak& e = out[count++];
        e.freq_hz = freq;
        e.magnitude_db = static_cast<float>(static_cast<double>(b) - 0.25 * (static_cast<double>(a) - c) * v);
        e.harmonic = D;
        e.phase = phi;
    }
    return count;
}

}  // namespace

int phase_vocoder_find_peaks2(phase_vocoder_state* pv, const float* magnitude_db, const float* phase,
                              const float* /*unused*/, spectral_peak* out, int max_entries, float f0,
                              float bin_hz, int n)
{
    return find_peaks(pv, magnitude_db, phase_array{phase}, out, max_entries, f0, bin_hz, n,
                      [pv](int j) { return pv->phase_delta[j]; });
}

int phase_vocoder_track_peaks(phase_vocoder_state* pv, const float* magnitude_db, const float* spectrum,
                              spectral_peak* out, int max_entries, float f0, float bin_hz, int n)
{
    const float* prev = pv->previous_spectrum;
    const int count = find_peaks(pv, magnitude_db, spectrum_phase{spectrum, n / 2}, out, max_entries, f0, bin_hz, n,
                                 [pv, spectrum, prev](int j) {
                                     // X·conj(P): one angle instead of two, already in [−π, π].
                                     const float xr = spectrum[2 * j], xi = spectrum[2 * j + 1];
                                     const float pr = prev[2 * j], pi = prev[2 * j + 1];
                                     float d = std::atan2(xi * pr - xr * pi, xr * pr + xi * pi);
                                     if (std::isnan(d))
                                         d = 0.0f;
                                     pv->phase_delta[j] = d;
                                     return d;
                                 });
    std::memcpy(pv->previous_spectrum, spectrum, sizeof(float) * static_cast<size_t>(pv->setup->fft_len + 2));
    return count;
}

float interpolate_phase(const float* phase, int n, float position) { return phase_at(phase_array{phase}, n, position); }

float phase_vocoder_get_fund_phase(const phase_vocoder_state* pv, const float* phase, float f0)
{
    const setup* s = pv->setup;
    const float position = f0 * static_cast<float>(s->fft_len) / static_cast<float>(s->sample_rate);
    return phase_at(phase_array{phase}, s->fft_len, position);
}

float phase_vocoder_compute_peak_location(int k, float a, float b, float c)
{
    return static_cast<float>(k) + 0.5f * (a - c) / (a - 2.0f * b + c);
}

float phase_vocoder_compute_freq_from_phase_delta(const phase_vocoder_state* pv, int k)
{
    const setup* s = pv->setup;
    if (k < 0 || k >= s->fft_len)
        return 0.0f;
    const float m = static_cast<float>(s->hop) / static_cast<float>(s->fft_len);
    const float E = pv->phase_delta[k] * pv->inv_two_pi;
    const float u = static_cast<float>(k) * m - E;
    return (static_cast<float>(round_half_away(u)) + E) * static_cast<float>(s->sample_rate) /
           static_cast<float>(s->hop);
}

void unwrap_phase(float* phase, int n)
{
    if (n <= 0) {
        std::printf("Invalid input length\n");
        return;
    }
    float offset = 0.0f;
    float previous = phase[0];
    for (int i = 1; i < n; ++i) {
        const float raw = phase[i];
        if (!std::isfinite(raw) || !std::isfinite(previous)) {
            previous = raw;
            phase[i] = raw + offset;
            continue;
        }
        float d = raw - previous;
        while (d > kPiF) {
            d -= kTwoPiF;
            offset -= kTwoPiF;
        }
        while (d < -kPiF) {
            d += kTwoPiF;
            offset += kTwoPiF;
        }
        previous = raw;
        phase[i] = raw + offset;
    }
}

int remove_spurious_peaks(spectral_peak* peaks, int count)
{
    auto score = [](const spectral_peak& p) {
        return p.magnitude_db - 12.0f * std::fabs(p.harmonic - std::floor(p.harmonic + 0.5f));
    };
    for (int i = 0; i + 1 < count; ++i) {
        spectral_peak& a = peaks[i];
        spectral_peak& b = peaks[i + 1];
        if (a.freq_hz < 0.0f || b.freq_hz < 0.0f)
            continue;
        if (std::floor(a.harmonic + 0.5f) != std::floor(b.harmonic + 0.5f))
            continue;
        if (score(a) < score(b))
            a.freq_hz = -1.0f;
        else
            b.freq_hz = -1.0f;
    }
    int kept = 0;
    for (int i = 0; i < count; ++i)
        if (peaks[i].freq_hz != -1.0f)
            peaks[kept++] = peaks[i];
    return kept;
}

float phase_vocoder_get_spectral_centroid(const phase_vocoder_state* pv) { return pv->spectral_centroid; }

float phase_vocoder_get_loudest_freq(const phase_vocoder_state* pv) { return pv->loudest_freq; }
