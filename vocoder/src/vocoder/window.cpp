/*
 * Builds Hann, Hamming, Welch and square-root Welch weights and multiplies frames by them,
 * reporting window sums in dB so that callers can account for gain. One path precomputes:
 * window_init fills a window_state from a setup, the functions taking that state read its tables,
 * and window_destroy frees them. The other path keeps no state and evaluates the same per-sample
 * formulas on each call. Lengths are read from the borrowed setup on each use, so it must outlive
 * the state and keep the lengths the tables were sized for.
 */
#include "vocoder/window.h"

#include <cmath>
#include <cstdlib>

#include "vocoder/kesh_util.h"
#include "vocoder/log.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Widening the single-precision constant keeps its rounding in the double arithmetic below; a
// plain 0.54 would change the low bits of the weights.
constexpr double kHamming054 = static_cast<double>(0.54f);  // 0.5400000214576721

// Dividing by n makes the window periodic: n = 4 gives 0, 0.5, 1, 0.5, and the closing 0 falls at
// i = n.
inline float hann_at(int i, int n) { return static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * i / n)); }

inline float hamming_at(int i, int n)
{
    if (n < 2)
        return 1.0f;  // a one-sample window passes its sample
    // Dividing by n − 1 makes this one symmetric, with about 0.08 at both ends, and is why n = 1
    // returns earlier.
    return static_cast<float>(kHamming054 - 0.46 * std::cos(2.0 * kPi * i / (n - 1)));
}

// Welch and square-root Welch with c = (n − 1)/2 rounded to single precision.
inline float welch_at(int i, float c)
{
    // c is 0 for n = 1, where the division below would be 0/0.
    if (c == 0.0f)
        return 1.0f;
    // For n = 5, c = 2 and the weights are 0, 0.75, 1, 0.75, 0.
    const float r = (static_cast<float>(i) - c) / c;
    return 1.0f - r * r;
}

inline float welch_centre(int n) { return static_cast<float>((n - 1) * 0.5); }

inline float sqrt_welch_at(int i, float c)
{
    const float v = welch_at(i, c);
    // Rounding in c could push an end value just below zero, and its square root would be NaN.
    return v > 0.0f ? std::sqrt(v) : 0.0f;
}

// The window of a type at i, for types 0, 1, 3 and 4.
inline float window_at(int type, int i, int n, float c)
{
    switch (type) {
    case WINDOW_HANN:
        return hann_at(i, n);
    case WINDOW_HAMMING:
        return hamming_at(i, n);
    case WINDOW_WELCH:
        return welch_at(i, c);
    default:
        return sqrt_welch_at(i, c);
    }
}

inline bool known_type(int type)
{
    return type == WINDOW_HANN || type == WINDOW_HAMMING || type == WINDOW_WELCH || type == WINDOW_SQRT_WELCH;
}

}  // namespace

window_state* window_init(const setup* s)
{
    if (!s) {
        LOG_AT(1, "invalid pointer supplied");
        return nullptr;
    }
    const int n = s->frame_len;
    const int span = s->span;
    // Zeroed memory leaves the table pointers null, so window_destroy can clean up after a partly
    // failed allocation.
    auto* ws = static_cast<window_state*>(std::calloc(1, sizeof(window_state)));
    if (!ws) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    ws->setup = s;
    ws->hann = static_cast<float*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(float)));
    ws->long_sqrt_welch = static_cast<float*>(std::calloc(static_cast<size_t>(span), sizeof(float)));
    ws->sqrt_welch = static_cast<float*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(float)));
    if (!ws->hann || !ws->long_sqrt_welch || !ws->sqrt_welch) {
        LOG_AT(3, "malloc failed");
        window_destroy(ws);
        return nullptr;
    }
    ws->hann_normalizer = window_hann(ws->hann, n);
    sqrt_welch(ws->long_sqrt_welch, span);
    // This is an estimate from the length alone, not the sum of the table just filled.
    ws->long_sqrt_welch_normalizer = window_get_sqrt_welch_normalizer(span);
    sqrt_welch(ws->sqrt_welch, n);
    return ws;
}

void window_destroy(window_state* ws)
{
    if (!ws) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(ws->hann);
    std::free(ws->long_sqrt_welch);
    std::free(ws->sqrt_welch);
    std::free(ws);
}

float window_hann(float* w, int n)
{
    if (n <= 0)
        return -120.0f;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        w[i] = hann_at(i, n);
        sum += w[i];
    }
    // The extra point closes the period for interpolation and is left out of the sum.
    w[n] = w[0];
    return kesh_util_amp_to_db(sum);
}

void sqrt_welch(float* w, int n)
{
    const float c = welch_centre(n);
    for (int i = 0; i < n; ++i)
        w[i] = sqrt_welch_at(i, c);
}

void welch(float* w, int n)
{
    const float c = welch_centre(n);
    for (int i = 0; i < n; ++i)
        w[i] = welch_at(i, c);
}

float window_apply_hann_window(const window_state* ws, float* x)
{
    const int n = ws->setup->frame_len;
    for (int i = 0; i < n; ++i)
        x[i] *= ws->hann[i];
    return ws->hann_normalizer;
}

float window_apply_sqrt_welch_window(const window_state* ws, float* x)
{
    const int n = ws->setup->frame_len;
    if (n <= 0)
        return -120.0f;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        x[i] *= ws->sqrt_welch[i];
        sum += ws->sqrt_welch[i];
    }
    return kesh_util_amp_to_db(sum);
}

int window_apply_sqrt_welch_window_pd(const window_state* ws, float* x)
{
    const int span = ws->setup->span;
    for (int i = 0; i < span; ++i)
        x[i] *= ws->long_sqrt_welch[i];
    return span;
}

float window_get_analysis_hann_normalizer(const window_state* ws) { return ws->hann_normalizer; }

float window_get_sqrt_welch_normalizer(int n) { return kesh_util_amp_to_db(static_cast<float>(n) * 0.7834f); }

float window_get_hann_val_at_position(const window_state* ws, float position)
{
    const int n = ws->setup->frame_len;
    // The negated test also sends NaN here, before it could reach the integer conversion.
    if (!(position > 0.0f))
        return ws->hann[0];
    if (position >= 1.0f)
        return ws->hann[n];
    const float p = position * static_cast<float>(n);
    const int i = static_cast<int>(p);
    const float f = p - static_cast<float>(i);
    // With n = 4 and position 0.375, p = 1.5, so the result lies halfway between hann[1] = 0.5 and
    // hann[2] = 1, giving 0.75. In the last interval i + 1 is n, which is why the table has n + 1
    // entries.
    return ws->hann[i] + (ws->hann[i + 1] - ws->hann[i]) * f;
}

float window_apply_window(float* x, int n, int type)
{
    if (!known_type(type) || n <= 0)
        return -120.0f;
    const float c = welch_centre(n);
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float w = window_at(type, i, n, c);
        x[i] *= w;
        // The weights are summed, not the samples, so the result doesn't depend on the signal.
        sum += w;
    }
    return kesh_util_amp_to_db(sum);
}

float window_apply_zero_phase_window(float* x, int n, float* out, int out_len, int type)
{
    if (type != WINDOW_HANN)
        return window_apply_window(x, n, type);
    if (n <= 0 || out_len <= 0)
        return -120.0f;
    // The window's second half goes to the start of out, its first half to the end.
    const int half = n / 2;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float w = hann_at(i, n);
        // The remainder takes the sign of i − half, hence the correction below. With n = 4 and
        // out_len = 8, i = 0, 1, 2, 3 land at 6, 7, 0, 1, putting the peak at out[0]. A longer out
        // keeps its old contents in the gap, so clear it first if zeros are needed; in a shorter
        // one, later samples overwrite earlier ones.
        int k = (i - half) % out_len;
        if (k < 0)
            k += out_len;
        out[k] = w * x[i];
        sum += w;
    }
    return kesh_util_amp_to_db(sum);
}

float apply_trig_hann(float* x, int n) { return window_apply_window(x, n, WINDOW_HANN); }

float apply_slow_sqrt_welch(float* x, int n) { return window_apply_window(x, n, WINDOW_SQRT_WELCH); }

void reverse_apply_slow_sqrt_welch(float* x, int n)
{
    const float c = welch_centre(n);
    for (int i = 0; i < n; ++i) {
        const float w = sqrt_welch_at(i, c);
        if (w > 0.0f)
            x[i] /= w;
    }
}

float window_find_window_inverted_rms(const float* x, int n)
{
    if (n < 3)
        return -120.0f;
    float sum = 0.0f;
    // The loop covers n − 2 samples, matching the divisor: four ones give (0.25 + 1) / 2 = 0.625
    // before the dB conversion.
    for (int i = 1; i <= n - 2; ++i) {
        const float v = hann_at(i, n) * x[i];
        sum += v * v;
    }
    return kesh_util_amp_to_db(sum / static_cast<float>(n - 2));
}
