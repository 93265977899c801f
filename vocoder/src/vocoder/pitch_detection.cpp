#include "vocoder/pitch_detection.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE3__)
#include <pmmintrin.h>
#endif

#include "kit/fft.h"
#include "kit/vector.h"
#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/spectral_kernel.h"

namespace {

constexpr float kLowpassCutoffHz = 5000.0f;
constexpr float kHighpassCutoffHz = 175.0f;
constexpr float kMinCandidateMidi = 35.5f;
constexpr float kMaxFundamentalHz = 1684.0f;
constexpr float kMinPeakCorrelation = 0.1f;
constexpr float kHistoryDecay = 0.95f;
constexpr float kHistoryWeight = 0.35f;
constexpr float kCorrelationWeight = 4.0f;
constexpr int kFirstLag = 5;

struct rate_entry {
    int32_t rate;
    int32_t analysis_rate;
    int32_t decimation;
};

// Setup rate → rate of the downsampled signal and the factor that gets there.
constexpr rate_entry kRateTable[] = {
    {8000, 8000, 1},    {11025, 11025, 1}, {12000, 12000, 1},  {16000, 8000, 2},    {22050, 11025, 2},
    {24000, 12000, 2},  {32000, 8000, 4},  {44100, 11025, 4},  {48000, 12000, 4},   {88200, 11025, 8},
    {96000, 12000, 8},  {176400, 11025, 16}, {192000, 12000, 16},
};

float* alloc_floats(int n) { return n > 0 ? static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float))) : nullptr; }

using v4f = float __attribute__((vector_size(16)));
using v4i = int32_t __attribute__((vector_size(16)));

inline v4f load4(const float* p)
{
    v4f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, v4f v) { std::memcpy(p, &v, sizeof v); }

// Correctly rounded like std::sqrt, four lanes at once.
inline v4f sqrt4(v4f v)
{
#if defined(__SSE__)
    return _mm_sqrt_ps(v);
#else
    return v4f{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}

// p = a·b on interleaved spectra of half + 1 bins, bins 0 … half − 1 two at a time; DC and Nyquist
// are real, so their products keep a zero imaginary part. Each part is formed as the scalar
// ar·br − ai·bi and ar·bi + ai·br would form it (x − y is x + (−y), and a sum does not depend on
// its operands' order).
inline void complex_product(const float* a, const float* b, float* p, int half)
{
#if defined(__SSE3__)
    // The same operations; the subtraction and addition in one instruction.
    for (int i = 0; i < 2 * half; i += 4) {
        const __m128 x = _mm_loadu_ps(a + i);
        const __m128 y = _mm_loadu_ps(b + i);
        const __m128 ys = _mm_shuffle_ps(y, y, _MM_SHUFFLE(2, 3, 0, 1));
        _mm_storeu_ps(p + i, _mm_addsub_ps(_mm_mul_ps(_mm_moveldup_ps(x), y), _mm_mul_ps(_mm_movehdup_ps(x), ys)));
    }
#else
    const v4f sign = {-1.0f, 1.0f, -1.0f, 1.0f};
    for (int i = 0; i < 2 * half; i += 4) {
        const v4f x = load4(a + i);
        const v4f y = load4(b + i);
        const v4f xr = __builtin_shufflevector(x, x, 0, 0, 2, 2);
        const v4f xi = __builtin_shufflevector(x, x, 1, 1, 3, 3);
        const v4f ys = __builtin_shufflevector(y, y, 1, 0, 3, 2);
        store4(p + i, xr * y + (xi * ys) * sign);
    }
#endif
    p[0] = a[0] * b[0];
    p[1] = 0.0f;
    p[2 * half] = a[2 * half] * b[2 * half];
    p[2 * half + 1] = 0.0f;
}

// out = float(√(m·c)) in double precision. For c a power of two, c = c₂·4^j with c₂ 1 or 2, that is
// √(m·c₂)·2^j in float: m·c₂ and the scaling are exact, and a float root rounded once from double
// is the correctly rounded one.
struct compressor {
    double c;
    bool power_of_two;
    float c2, scale;
};

compressor make_compressor(double c)
{
    compressor k{c, false, 1.0f, 1.0f};
    int e = 0;
    const double mantissa = std::frexp(c, &e);  // c = 0.5 · 2^e for a power of two
    if (mantissa != 0.5 || e < -120 || e > 120)
        return k;
    const int p = e - 1;                          // c = 2^p
    const int j = p >= 0 ? p / 2 : -((1 - p) / 2);  // ⌊p/2⌋
    k.power_of_two = true;
    k.c2 = p - 2 * j == 1 ? 2.0f : 1.0f;
    k.scale = std::ldexp(1.0f, j);
    return k;
}

void compress_magnitude(const compressor& k, const float* m, float* out, int n)
{
    if (!k.power_of_two) {
        for (int i = 0; i < n; ++i)
            out[i] = static_cast<float>(std::sqrt(static_cast<double>(m[i]) * k.c));
        return;
    }
    int i = 0;
    for (; i + 4 <= n; i += 4)
        store4(out + i, sqrt4(load4(m + i) * k.c2) * k.scale);
    for (; i < n; ++i)
        out[i] = std::sqrt(m[i] * k.c2) * k.scale;
}

// Bit k set where lane k of a comparison result is true.
inline unsigned lane_mask(v4i m)
{
#if defined(__SSE__)
    __m128 v;
    std::memcpy(&v, &m, sizeof v);
    return static_cast<unsigned>(_mm_movemask_ps(v));
#else
    return (m[0] ? 1u : 0u) | (m[1] ? 2u : 0u) | (m[2] ? 4u : 0u) | (m[3] ? 8u : 0u);
#endif
}

// Linear interpolation of x at a non-negative fractional index below n − 1.
inline float interp_at(const float* x, float pos)
{
    const int i = static_cast<int>(pos);
    const float f = pos - static_cast<float>(i);
    return x[i] + f * (x[i + 1] - x[i]);
}

}  // namespace

// ---- Normalized autocorrelation -----------------------------------------------------------------

normalized_ac_state* normalized_ac_init(int length, int max_lag, int fft_size, int log2_fft_size)
{
    if (max_lag < 1 || length < max_lag || log2_fft_size < kit::kFFTMinLog2 || log2_fft_size > kit::kFFTMaxLog2 ||
        fft_size != (1 << log2_fft_size) || length > fft_size)
        return nullptr;
    auto* nac = static_cast<normalized_ac_state*>(std::calloc(1, sizeof(normalized_ac_state)));
    if (!nac)
        return nullptr;
    nac->length = length;
    nac->max_lag = max_lag;
    nac->fft_size = fft_size;
    nac->log2_fft_size = log2_fft_size;
    nac->half_size = fft_size / 2;
    nac->generation = 1;
    nac->squares = alloc_floats(length);
    nac->lag_energy = alloc_floats(max_lag);
    // Zeroed once: the transforms' padding is never written.
    nac->x_time = kit::fft_alloc(fft_size);
    nac->y_time = kit::fft_alloc(fft_size);
    nac->x_spectrum = kit::fft_alloc(fft_size + 2);
    nac->y_spectrum = kit::fft_alloc(fft_size + 2);
    nac->product = kit::fft_alloc(fft_size + 2);
    nac->correlation = kit::fft_alloc(fft_size);
    nac->fft = kit::FFT::create(log2_fft_size);
    if (!nac->squares || !nac->lag_energy || !nac->x_time || !nac->y_time || !nac->x_spectrum || !nac->y_spectrum ||
        !nac->product || !nac->correlation || !nac->fft) {
        normalized_ac_destroy(nac);
        return nullptr;
    }
    return nac;
}

void normalized_ac_destroy(normalized_ac_state* nac)
{
    if (!nac) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    delete nac->fft;
    std::free(nac->squares);
    std::free(nac->lag_energy);
    kit::fft_free(nac->x_time);
    kit::fft_free(nac->y_time);
    kit::fft_free(nac->x_spectrum);
    kit::fft_free(nac->y_spectrum);
    kit::fft_free(nac->product);
    kit::fft_free(nac->correlation);
    std::free(nac);
}

int normalized_ac_compute(normalized_ac_state* nac, const float* x, float* out)
{
    const int n = nac->length;
    const int lags = nac->max_lag;
    const int half = nac->half_size;
    float* sq = nac->squares;
    for (int i = 0; i < n; ++i)
        sq[i] = x[i] * x[i];

    // Energy of the reference segment, the last n − lags samples. NaN counts as not finite.
    float energy = 0.0f;
    for (int i = lags; i < n; ++i)
        energy += sq[i];
    const float u = std::sqrt(energy);
    if (!(std::fabs(energy) <= FLT_MAX) || u == 0.0f) {
        std::fill(out, out + lags, 0.0f);
        return 0;
    }

    // Energy of the same-length segment k samples earlier: a running sum, then the roots four at a time.
    float* e = nac->lag_energy;
    float ek = energy;
    int k = 1;
    for (; k + 4 <= lags; k += 4) {  // unrolled: the sum stays one chain in its order
        ek = ek + sq[lags - k] - sq[n - k];
        e[k] = ek;
        ek = ek + sq[lags - k - 1] - sq[n - k - 1];
        e[k + 1] = ek;
        ek = ek + sq[lags - k - 2] - sq[n - k - 2];
        e[k + 2] = ek;
        ek = ek + sq[lags - k - 3] - sq[n - k - 3];
        e[k + 3] = ek;
    }
    for (; k < lags; ++k) {
        ek = ek + sq[lags - k] - sq[n - k];
        e[k] = ek;
    }
    e[0] = energy;
    k = 0;
    for (; k + 4 <= lags; k += 4) {
        const v4f v = load4(e + k);
        store4(e + k, v < 0.0f ? v4f{} : sqrt4(v));
    }
    for (; k < lags; ++k)
        e[k] = e[k] < 0.0f ? 0.0f : std::sqrt(e[k]);

    // Cross-correlation of x with its reversed tail as a product of spectra (no conjugate).
    std::memcpy(nac->x_time, x, sizeof(float) * static_cast<size_t>(n));
    float* y = nac->y_time;
    int r = 0;
    for (; r + 4 <= lags; r += 4) {
        const v4f v = load4(x + (n - 4 - r));
        store4(y + r, __builtin_shufflevector(v, v, 3, 2, 1, 0));
    }
    for (; r < lags; ++r)
        y[r] = x[n - 1 - r];
    nac->fft->forward_r2c(nac->x_time, nac->x_spectrum);
    nac->fft->forward_r2c(y, nac->y_spectrum);
    if (++nac->generation == 0)
        nac->generation = 1;  // 0 stands for "no spectrum"
    complex_product(nac->x_spectrum, nac->y_spectrum, nac->product, half);
    nac->fft->inverse_c2r(nac->product, nac->correlation);

    // Lag j reads the correlation at n − 1 − j: four lags from one reversed load. The quotient of a
    // lane whose norm is too small is computed and dropped.
    const float scale = 1.0f / static_cast<float>(nac->fft_size);
    const float* c = nac->correlation + (n - 1);
    int j = 0;
    for (; j + 4 <= lags; j += 4) {
        const v4f back = load4(c - j - 3);
        const v4f raw = __builtin_shufflevector(back, back, 3, 2, 1, 0) * scale;
        const v4f norm = load4(e + j) * u;
        store4(out + j, norm > 1e-10f ? raw / norm : v4f{});
    }
    for (; j < lags; ++j) {
        const float raw = c[-j] * scale;
        const float norm = e[j] * u;
        out[j] = norm > 1e-10f ? raw / norm : 0.0f;
    }
    return 1;
}

float normalized_ac_max_after_first_local_min(const float* v, int n)
{
    if (n < 3)
        return 0.0f;
    int i = 1;
    while (i <= n - 2 && !(v[i] < v[i - 1] && v[i] < v[i + 1]))
        ++i;
    // From the first local minimum on, the largest value above 0 (NaN never counts), four lanes at
    // a time: a maximum does not depend on the order it is taken in.
    const int end = n - 1;  // up to v[n − 2]
    v4f top = {0.0f, 0.0f, 0.0f, 0.0f};
    for (; i + 4 <= end; i += 4) {
        const v4f x = load4(v + i);
        top = x > top ? x : top;
    }
    float best = 0.0f;
    for (int k = 0; k < 4; ++k)
        best = top[k] > best ? top[k] : best;
    for (; i < end; ++i)
        best = v[i] > best ? v[i] : best;
    return best;
}

void normalized_ac_highpass_spectrum(normalized_ac_state* nac, const float* spectrum, float* masked, float* out,
                                     float rate, float cutoff_hz)
{
    const int half = nac->half_size;
    const float bin_width = rate / static_cast<float>(nac->fft_size);
    int first = 1;
    while (first < half && static_cast<float>(first) * bin_width < cutoff_hz)
        ++first;
    // Twice the plain spectrum, as the kit's split-layout forward gives it; DC and the bins below the
    // cut-off zero, the Nyquist bin kept.
    std::fill(masked, masked + 2 * first, 0.0f);
    for (int i = 2 * first; i < 2 * half; ++i)
        masked[i] = 2.0f * spectrum[i];
    masked[2 * half] = 2.0f * spectrum[2 * half];
    masked[2 * half + 1] = 0.0f;
    nac->fft->inverse_c2r(masked, out);
}

void normalized_ac_brickwall_highpass(normalized_ac_state* nac, float* x, float rate, float cutoff_hz)
{
    std::memcpy(nac->x_time, x, sizeof(float) * static_cast<size_t>(nac->length));
    nac->fft->forward_r2c(nac->x_time, nac->x_spectrum);
    if (++nac->generation == 0)
        nac->generation = 1;
    normalized_ac_highpass_spectrum(nac, nac->x_spectrum, nac->product, nac->correlation, rate, cutoff_hz);
    std::memcpy(x, nac->correlation, sizeof(float) * static_cast<size_t>(nac->length));
}

// ---- Harmonic template --------------------------------------------------------------------------

kernel_state* kernel_init() { return static_cast<kernel_state*>(std::calloc(1, sizeof(kernel_state))); }

void kernel_destroy(kernel_state* kernel)
{
    if (!kernel) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(kernel);
}

namespace {

// Four-tap groups that run: those whose last tap lies below the last bin. The tap positions grow
// with the group, so the groups that run are a prefix: found from an estimate and settled by the
// test itself, so the count is the one the test gives.
int kernel_groups(float step, float last)
{
    constexpr int kMax = KERNEL_TAPS / 4;
    auto runs = [&](int g) { return static_cast<float>(4 * g + 3) * step < last; };
    const double estimate = (static_cast<double>(last) / static_cast<double>(step) - 3.0) / 4.0;
    int g = estimate <= 0.0 ? 0 : estimate >= kMax ? kMax : static_cast<int>(estimate);
    while (g < kMax && runs(g))
        ++g;
    while (g > 0 && !runs(g - 1))
        --g;
    return g;
}

// Sums of the template's positive weights from tap 32·k on: what the
// taps from there on can add at most, per unit of magnitude (magnitudes are never negative).
constexpr int kBoundGroups = 8;  // four-tap groups between two looks at the bound
constexpr std::array<float, KERNEL_TAPS / (4 * kBoundGroups) + 1> kPositiveTail = [] {
    std::array<float, KERNEL_TAPS / (4 * kBoundGroups) + 1> tail{};
    double sum = 0.0;
    for (int t = KERNEL_TAPS - 1; t >= 0; --t) {
        sum += spectral_kernel[t] > 0.0f ? static_cast<double>(spectral_kernel[t]) : 0.0;
        if (t % (4 * kBoundGroups) == 0)
            tail[t / (4 * kBoundGroups)] = static_cast<float>(sum * 1.001);
    }
    return tail;
}();

// Sum of the template's absolute weights: the rounding of a partial sum stays far below
// 1e−4 · this · the largest magnitude.
constexpr float kAbsKernelSum = [] {
    double sum = 0.0;
    for (float w : spectral_kernel)
        sum += w < 0.0f ? -static_cast<double>(w) : static_cast<double>(w);
    return static_cast<float>(sum);
}();

// Bins per entry of the block maxima the bound reads.
constexpr int kMaxBlock = 16;

// The compressed spectrum and its pairs, made only as far as the template sums read: a pruned sum
// rarely reads past the first harmonics, and the winner of a high voice never reads the top bins.
struct lazy_pairs {
    const float* magnitude;
    float* compressed;
    float* pairs;
    compressor k;
    int bins;
    int ready;  // pairs made below this index, compressed bins up to it

    // Pairs below n (at most bins − 1), made in whole blocks.
    void ensure(int n)
    {
        if (n <= ready)
            return;
        n = std::min(bins - 1, (n + 63) & ~63);
        const int from = ready == 0 ? 0 : ready + 1;
        compress_magnitude(k, magnitude + from, compressed + from, n + 1 - from);
        kernel_make_pairs(compressed + ready, n + 1 - ready, pairs + 2 * ready);
        ready = n;
    }
};

// Lane k sums taps t ≡ k (mod 4), each with the scalar form's operations in its order, so the four
// lanes side by side give the same bits as four separate sums. Pairs: x holds (m[i], m[i + 1] − m[i])
// at 2i, a tap's left end and its interval's rise in one load; else x is the spectrum itself.
// With block_max (the maximum of the bins from each kMaxBlock-th on), every kBoundGroups
// groups the sum so far plus the most the remaining taps can add is checked against floor: once
// base plus that stays below floor, the sum stops and −∞ stands for it. A finished sum is the same
// with or without the bound.
// With lazy, the pairs each run of groups reads are made first (x is then lazy's pairs).
template <bool Pairs>
float kernel_sum(const float* x, int bins, float bin_width, float f0, const float* block_max = nullptr,
                 float base = 0.0f, float floor = 0.0f, lazy_pairs* lazy = nullptr)
{
    if (bins < 2 || !(bin_width > 0.0f) || !(f0 > 0.0f))
        return 0.0f;
    const float step = static_cast<float>(static_cast<double>(f0) / 24.0 / static_cast<double>(bin_width));
    const int groups = kernel_groups(step, static_cast<float>(bins - 1));
    v4f taps = {0.0f, 1.0f, 2.0f, 3.0f};  // whole numbers: exact, as the scalar form's t + k
    v4f sum = {0.0f, 0.0f, 0.0f, 0.0f};
    const int stride = block_max ? kBoundGroups : groups;
    for (int g0 = 0; g0 < groups; g0 += stride) {
        if (g0 > 0) {
            const float partial = ((sum[1] + sum[0]) + sum[2]) + sum[3];
            const int first_bin = static_cast<int>(static_cast<float>(4 * g0) * step);
            const float rest = kPositiveTail[g0 / kBoundGroups] * block_max[first_bin / kMaxBlock];
            // The margin covers the rounding of the sums, many times over.
            const float margin = 1e-4f * (std::fabs(base) + rest + kAbsKernelSum * block_max[0]);
            if ((base + partial) + rest + margin < floor)
                return -INFINITY;
        }
        const int g1 = std::min(groups, g0 + stride);
        if (lazy)  // the last tap of the run reads the highest pair
            lazy->ensure(static_cast<int>(static_cast<float>(4 * g1 - 1) * step) + 1);
        for (int g = g0; g < g1; ++g) {
            const v4f pos = taps * step;
            taps += 4.0f;
            const v4i i = __builtin_convertvector(pos, v4i);
            const v4f frac = pos - __builtin_convertvector(i, v4f);
            uint32_t at[4];  // non-negative: unsigned indices need no widening
            std::memcpy(at, &i, sizeof at);
            v4f a, rise;
            if constexpr (Pairs) {
                using v2d = double __attribute__((vector_size(16)));
                double p[4];
                for (int k = 0; k < 4; ++k)
                    std::memcpy(&p[k], x + 2 * static_cast<size_t>(at[k]), sizeof(double));
                const v2d lo = {p[0], p[1]};
                const v2d hi = {p[2], p[3]};
                v4f v0, v1;
                std::memcpy(&v0, &lo, sizeof v0);
                std::memcpy(&v1, &hi, sizeof v1);
                a = __builtin_shufflevector(v0, v1, 0, 2, 4, 6);
                rise = __builtin_shufflevector(v0, v1, 1, 3, 5, 7);
            } else {
                a = v4f{x[at[0]], x[at[1]], x[at[2]], x[at[3]]};
                const v4f b = v4f{x[at[0] + 1], x[at[1] + 1], x[at[2] + 1], x[at[3] + 1]};
                rise = b - a;
            }
            sum += load4(&spectral_kernel[4 * static_cast<size_t>(g)]) * (a + frac * rise);
        }
    }
    return ((sum[1] + sum[0]) + sum[2]) + sum[3];
}

}  // namespace

float kernel_dot_product(const float* magnitude, int bins, float bin_width, float f0)
{
    return kernel_sum<false>(magnitude, bins, bin_width, f0);
}

void kernel_make_pairs(const float* magnitude, int bins, float* pairs)
{
    int i = 0;
    for (; i + 5 <= bins; i += 4) {
        const v4f a = load4(magnitude + i);
        const v4f rise = load4(magnitude + i + 1) - a;
        store4(pairs + 2 * i, __builtin_shufflevector(a, rise, 0, 4, 1, 5));
        store4(pairs + 2 * i + 4, __builtin_shufflevector(a, rise, 2, 6, 3, 7));
    }
    for (; i + 1 < bins; ++i) {
        pairs[2 * i] = magnitude[i];
        pairs[2 * i + 1] = magnitude[i + 1] - magnitude[i];
    }
}

float kernel_dot_product_pairs(const float* pairs, int bins, float bin_width, float f0)
{
    return kernel_sum<true>(pairs, bins, bin_width, f0);
}

void kernel_update_kernel(kernel_state* kernel, const float* magnitude, int bins, float bin_width, float f0,
                          float error)
{
    if (!kernel || !magnitude || bins < 2 || !(bin_width > 0.0f) || !(f0 > 0.0f))
        return;
    const float signed_square = error * std::fabs(error);
    const float last = static_cast<float>(bins - 1);
    for (int t = 0; t < KERNEL_TAPS; ++t) {
        const float hz = static_cast<float>(t) * f0 / 24.0f;
        if (hz > 22000.0f)
            continue;
        const float pos = hz / bin_width;
        if (!(pos < last))
            continue;
        kernel->pending[t] += interp_at(magnitude, pos) * signed_square * 1e-8f;
    }
}

void kernel_apply_update(kernel_state* kernel)
{
    if (!kernel)
        return;
    for (int t = 0; t < KERNEL_TAPS; ++t) {
        kernel->weights[t] += kernel->pending[t];
        kernel->pending[t] = 0.0f;
    }
}

// ---- Pitch detection ----------------------------------------------------------------------------

int build_autocor_settings(const ::setup* s, autocor_settings* settings)
{
    if (!s || !settings)
        return 0;
    int found = 0;
    settings->analysis_rate = 0;
    settings->decimation = 1;
    for (const rate_entry& e : kRateTable) {
        if (e.rate == s->sample_rate) {
            settings->analysis_rate = e.analysis_rate;
            settings->decimation = e.decimation;
            found = 1;
            break;
        }
    }
    settings->length = s->span / settings->decimation;
    settings->max_lag = settings->length / 2;
    settings->fft_size = PITCH_AC_FFT_SIZE;
    settings->log2_fft_size = PITCH_AC_LOG2_FFT_SIZE;
    return found;
}

void calculate_filter_coefficients(pitch_detection_state* state, float cutoff_hz, float sample_rate)
{
    if (!state || !(sample_rate > 0.0f))
        return;
    const float w = 2.0f * static_cast<float>(M_PI) * cutoff_hz / sample_rate;
    const float c = std::cos(w);
    const float d = 2.0f - c;
    state->lowpass_feedback = std::sqrt(d * d - 1.0f) - d;
    state->lowpass_gain = 1.0f + state->lowpass_feedback;
    // Both poles sit at the feedback, so a difference in the state fades as n·|fb|ⁿ; at 2⁻⁵³ of
    // it a fresh start has (nearly always) rounded onto the very same state.
    const double r = std::fabs(static_cast<double>(state->lowpass_feedback));
    int n = 4;
    while (n < 4096 && static_cast<double>(n) * std::pow(r, n) >= 0x1p-53)
        n += 4;
    state->lowpass_warmup = n;
}

pitch_detection_state* pitch_detection_init(const ::setup* s)
{
    if (!s)
        return nullptr;
    auto* st = static_cast<pitch_detection_state*>(std::calloc(1, sizeof(pitch_detection_state)));
    if (!st)
        return nullptr;
    st->setup = s;
    st->best_lag = -1;
    st->settings = static_cast<autocor_settings*>(std::calloc(1, sizeof(autocor_settings)));
    if (!st->settings) {
        pitch_detection_destroy(st);
        return nullptr;
    }
    build_autocor_settings(s, st->settings);
    const autocor_settings& a = *st->settings;
    if (a.length > a.fft_size || a.max_lag < 1) {
        LOG_AT(4, "pitch detection: frame of %d samples does not fit", a.length);
        pitch_detection_destroy(st);
        return nullptr;
    }
    st->downsampled = alloc_floats(a.length);
    st->autocorrelation = alloc_floats(std::max(s->fft_len, a.fft_size));
    st->nac = normalized_ac_init(a.length, a.max_lag, a.fft_size, a.log2_fft_size);
    st->hpf_spectrum = kit::fft_alloc(a.fft_size + 2);
    st->hpf_work = kit::fft_alloc(a.fft_size);
    st->hpf_autocorrelation = alloc_floats(a.fft_size);
    st->compressed_magnitude = alloc_floats(s->fft_len);
    st->template_pairs = alloc_floats(s->fft_len);
    st->template_block_max = alloc_floats(s->fft_len / 2 / kMaxBlock + 1);
    // Peaks are strict local maxima among the lags: at most one in two.
    st->lag_candidates =
        static_cast<pitch_lag_candidate*>(std::calloc(static_cast<size_t>(a.max_lag / 2 + 1), sizeof(pitch_lag_candidate)));
    st->slow_ac = alloc_floats(a.length);
    st->history = alloc_floats(PITCH_HISTORY_BINS);
    st->kernel = kernel_init();
    if (!st->downsampled || !st->autocorrelation || !st->nac || !st->hpf_spectrum || !st->hpf_work || !st->hpf_autocorrelation ||
        !st->compressed_magnitude || !st->template_pairs || !st->template_block_max || !st->lag_candidates || !st->slow_ac || !st->history || !st->kernel) {
        pitch_detection_destroy(st);
        return nullptr;
    }
    calculate_filter_coefficients(st, kLowpassCutoffHz, static_cast<float>(s->sample_rate));
    return st;
}

void pitch_detection_destroy(pitch_detection_state* state)
{
    if (!state) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(state->settings);
    std::free(state->downsampled);
    std::free(state->autocorrelation);
    if (state->nac)
        normalized_ac_destroy(state->nac);
    kit::fft_free(state->hpf_spectrum);
    kit::fft_free(state->hpf_work);
    std::free(state->hpf_autocorrelation);
    std::free(state->compressed_magnitude);
    std::free(state->template_pairs);
    std::free(state->template_block_max);
    std::free(state->lag_candidates);
    std::free(state->slow_ac);
    std::free(state->history);
    std::free(state->kernel);
    std::free(state);
}

namespace {

// The two-pole low-pass run over x from the state (y1, y2), each output added into the sum of its
// group of d samples; the state is left at the last sample. D is the decimation where it is known
// at compile time, 0 where it is d.
template <int D>
void lowpass_decimate(const float* x, float* out, int groups, int d, float g, float fb, float& y1_io, float& y2_io)
{
    if constexpr (D > 0)
        d = D;
    float y1 = y1_io, y2 = y2_io;
    for (int j = 0; j < groups; ++j) {
        float sum = 0.0f;
        for (int r = 0; r < d; ++r) {
            y1 = g * x[r] - fb * y1;
            y2 = g * y1 - fb * y2;
            sum += y2;
        }
        out[j] = sum;
        x += d;
    }
    y1_io = y1;
    y2_io = y2;
}

// The recursion is serial, so one chain is bound by a multiply and a subtraction per sample. The
// frame is cut into segments run side by side in vector lanes; each segment but the first starts
// from zero a warm-up of w samples early, and the filter forgets its state fast enough that it
// usually reaches the very bits of the true state by the segment's start. Where it has not, that
// segment is run again from the true state, so every value is the serial form's.
constexpr int kLowpassVectors = 2;  // two independent chains keep the pipelines busy
constexpr int kLowpassSegments = 4 * kLowpassVectors;

inline bool same_bits(float a, float b)
{
    uint32_t i, j;
    std::memcpy(&i, &a, sizeof i);
    std::memcpy(&j, &b, sizeof j);
    return i == j;
}

// False (nothing written) where the groups do not split into segments of whole four-sample blocks
// at least a warm-up (w, a multiple of 4) long.
template <int D>
bool lowpass_decimate_segments(const float* x, float* out, int groups, int d, float g, float fb, int w)
{
    if constexpr (D > 0)
        d = D;
    constexpr int V = kLowpassVectors;
    constexpr int N = kLowpassSegments;
    if (groups % N != 0)
        return false;
    const int gs = groups / N;
    const int ls = gs * d;
    if (ls % 4 != 0 || w % 4 != 0 || ls < w)
        return false;

    const v4f gv = {g, g, g, g};
    const v4f fbv = {fb, fb, fb, fb};
    v4f y1[V] = {}, y2[V] = {};
    // One step of every chain: the scalar form's operations lane by lane.
    auto step = [&](const v4f* xs) {
        for (int v = 0; v < V; ++v) {
            y1[v] = gv * xs[v] - fbv * y1[v];
            y2[v] = gv * y1[v] - fbv * y2[v];
        }
    };
    // Four samples of every segment from their starts p, lane k of step i holding p[k][i].
    auto load_blocks = [&](const float* const* p, int t, v4f (*xs)[V]) {
        for (int v = 0; v < V; ++v) {
            v4f a = load4(p[4 * v] + t), b = load4(p[4 * v + 1] + t), c = load4(p[4 * v + 2] + t), e = load4(p[4 * v + 3] + t);
            kit::transpose4(a, b, c, e);
            xs[0][v] = a;
            xs[1][v] = b;
            xs[2][v] = c;
            xs[3][v] = e;
        }
    };

    // The warm-up; the first segment has none and starts from zero after it.
    const float* p[N];
    p[0] = x;
    for (int k = 1; k < N; ++k)
        p[k] = x + k * ls - w;
    for (int t = 0; t < w; t += 4) {
        v4f xs[4][V];
        load_blocks(p, t, xs);
        for (int i = 0; i < 4; ++i)
            step(xs[i]);
    }
    float warm1[N], warm2[N];
    for (int k = 0; k < N; ++k) {
        warm1[k] = y1[k / 4][k % 4];
        warm2[k] = y2[k / 4][k % 4];
    }
    y1[0][0] = 0.0f;
    y2[0][0] = 0.0f;

    for (int k = 0; k < N; ++k)
        p[k] = x + k * ls;
    v4f sum[V] = {};
    for (int t = 0; t < ls; t += 4) {
        v4f xs[4][V];
        load_blocks(p, t, xs);
        for (int i = 0; i < 4; ++i) {
            step(xs[i]);
            for (int v = 0; v < V; ++v)
                sum[v] = sum[v] + y2[v];
            // D divides 4 where it is at most 4, and t is a multiple of 4.
            const bool group_ends = D > 0 && D <= 4 ? (i + 1) % D == 0 : (t + i + 1) % d == 0;
            if (group_ends) {
                const int j = (t + i) / d;
                for (int v = 0; v < V; ++v) {
                    for (int l = 0; l < 4; ++l)
                        out[(4 * v + l) * gs + j] = sum[v][l];
                    sum[v] = v4f{};
                }
            }
        }
    }

    // The true state at each segment's end decides whether the next one's warm-up reached it.
    float e1 = y1[0][0], e2 = y2[0][0];
    for (int k = 1; k < N; ++k) {
        if (same_bits(warm1[k], e1) && same_bits(warm2[k], e2)) {
            e1 = y1[k / 4][k % 4];
            e2 = y2[k / 4][k % 4];
        } else {
            lowpass_decimate<D>(x + k * ls, out + k * gs, gs, d, g, fb, e1, e2);
        }
    }
    return true;
}

}  // namespace

void pitch_detection_downsample(pitch_detection_state* state, const float* long_frame)
{
    const autocor_settings& a = *state->settings;
    // Sample i goes to group ⌊i / d⌋ (the table's factors are powers of two, so that is the scaled
    // index i·(1/d) exactly); a sum of `decimation` samples, the scale cancels later. The filter
    // output past the last whole group is never read.
    const int d = a.decimation;
    const int groups = std::min(a.length, state->setup->span / d);
    const float g = state->lowpass_gain;
    const float fb = state->lowpass_feedback;
    const int w = state->lowpass_warmup;
    float* out = state->downsampled;
    bool done = false;
    switch (d) {
    case 8:
        done = lowpass_decimate_segments<8>(long_frame, out, groups, d, g, fb, w);
        break;
    case 4:
        done = lowpass_decimate_segments<4>(long_frame, out, groups, d, g, fb, w);
        break;
    case 2:
        done = lowpass_decimate_segments<2>(long_frame, out, groups, d, g, fb, w);
        break;
    case 1:
        done = lowpass_decimate_segments<1>(long_frame, out, groups, d, g, fb, w);
        break;
    default:
        done = lowpass_decimate_segments<0>(long_frame, out, groups, d, g, fb, w);
        break;
    }
    if (!done) {
        float y1 = 0.0f, y2 = 0.0f;  // no filter state is kept across hops
        lowpass_decimate<0>(long_frame, out, groups, d, g, fb, y1, y2);
    }
    std::fill(out + groups, out + a.length, 0.0f);
    state->ac_generation = 0;  // no spectrum of this frame yet
}

int pitch_detection_ac_via_fft2(pitch_detection_state* state, const float* long_frame)
{
    pitch_detection_downsample(state, long_frame);
    const int ok = normalized_ac_compute(state->nac, state->downsampled, state->autocorrelation);
    // The high-passed correlation starts from this frame's spectrum while it is still there.
    state->ac_generation = ok ? state->nac->generation : 0;
    return ok;
}

float pitch_detection_get_max_correlation_val(pitch_detection_state* state)
{
    return normalized_ac_max_after_first_local_min(state->autocorrelation, state->settings->max_lag);
}

float pitch_detection_get_max_correlation_val_hpf(pitch_detection_state* state)
{
    const autocor_settings& a = *state->settings;
    normalized_ac_state* nac = state->nac;
    if (state->ac_generation == 0 || state->ac_generation != nac->generation) {
        // The autocorrelation stopped before its transform, or the transforms ran on since.
        std::memcpy(nac->x_time, state->downsampled, sizeof(float) * static_cast<size_t>(a.length));
        nac->fft->forward_r2c(nac->x_time, nac->x_spectrum);
        if (++nac->generation == 0)
            nac->generation = 1;
    }
    normalized_ac_highpass_spectrum(nac, nac->x_spectrum, state->hpf_spectrum, state->hpf_work,
                                    static_cast<float>(a.analysis_rate), kHighpassCutoffHz);
    state->ac_generation = 0;  // the correlation below transforms the high-passed frame
    if (!normalized_ac_compute(nac, state->hpf_work, state->hpf_autocorrelation))
        return 0.0f;
    return normalized_ac_max_after_first_local_min(state->hpf_autocorrelation, a.max_lag);
}

float fit_curve(float a, float b, float c, int m)
{
    const float l = static_cast<float>(m - 1);
    const float x = static_cast<float>(m);
    const float r = static_cast<float>(m + 1);
    const float num = 0.5f * ((b - c) * l * l + (c - a) * x * x + (a - b) * r * r);
    const float den = (b - c) * l + (c - a) * x + (a - b) * r;
    return num / den;
}

float calculate_fundamental(const pitch_detection_state* state, int m)
{
    const float* ac = state->autocorrelation;
    if (m < 1 || m > state->settings->max_lag - 2)
        return -1.0f;
    return static_cast<float>(state->settings->analysis_rate) / fit_curve(ac[m - 1], ac[m], ac[m + 1], m);
}

namespace {

// block_max[k] = the largest of m[kMaxBlock·k …] up to the last bin: what any tap reading from
// there on can see. NaN may be dropped: a score that reads one never wins anyway.
void block_suffix_max(const float* m, int bins, float* block_max)
{
    const int blocks = (bins + kMaxBlock - 1) / kMaxBlock;
    float running = 0.0f;
    int k = blocks - 1;
    for (; k >= 0 && (k + 1) * kMaxBlock > bins; --k) {  // a partial last block
        for (int i = k * kMaxBlock; i < bins; ++i)
            running = m[i] > running ? m[i] : running;
        block_max[k] = running;
    }
    for (; k >= 0; --k) {
        const float* b = m + k * kMaxBlock;
        v4f v = load4(b);
        for (int i = 4; i < kMaxBlock; i += 4) {
            const v4f w = load4(b + i);
            v = v > w ? v : w;
        }
        const float top = std::max(std::max(v[0], v[1]), std::max(v[2], v[3]));
        running = top > running ? top : running;
        block_max[k] = running;
    }
}

}  // namespace

float pitch_detection_calulate_spectral_template_match(pitch_detection_state* state, const float* magnitude,
                                                       pitch_candidates* candidates)
{
    const ::setup* s = state->setup;
    const autocor_settings& a = *state->settings;
    const int bins = s->fft_len / 2;
    if (candidates)
        candidates->count = 0;
    if (a.max_lag <= 6) {
        state->best_lag = -1;
        return -1.0f;
    }

    // The autocorrelation's peaks that stand for an f0 in range, in lag order.
    const float* ac = state->autocorrelation;
    const float rate = static_cast<float>(a.analysis_rate);
    pitch_lag_candidate* lags = state->lag_candidates;
    int count = 0;
    int first = -1;  // the candidate with the largest base, scored first when only the winner counts
    const int last = a.max_lag - 2;
    for (int m0 = kFirstLag; m0 <= last; m0 += 4) {
        // Peaks among four lags at once; lags past the last are masked off.
        const v4f peak4 = load4(ac + m0);
        const v4i is_peak = (peak4 > load4(ac + m0 - 1)) & (peak4 > kMinPeakCorrelation) & (peak4 > load4(ac + m0 + 1));
        unsigned bits = lane_mask(is_peak);
        if (last - m0 < 3)
            bits &= (1u << (last - m0 + 1)) - 1u;
        for (; bits != 0; bits &= bits - 1) {
            const int m = m0 + __builtin_ctz(bits);
            const float prev = ac[m - 1], peak = ac[m], next = ac[m + 1];
            const float f = rate / fit_curve(prev, peak, next, m);
            const float midi = freq_to_midi(f);
            if (!(midi >= kMinCandidateMidi) || !(f <= kMaxFundamentalHz))
                continue;
            const int bin = std::min(static_cast<int>(std::floor((midi - kMinCandidateMidi) * 4.0f)), PITCH_HISTORY_BINS - 1);
            const float base = state->history[bin] * kHistoryWeight + peak * kCorrelationWeight;
            lags[count] = {m, f, base};
            if (first < 0 || base > lags[first].base)
                first = count;
            ++count;
        }
    }
    lazy_pairs lazy{magnitude, state->compressed_magnitude, state->template_pairs,
                    make_compressor(512.0 / static_cast<double>(s->fft_len)), bins, 0};
    if (count > 0 && candidates)
        lazy.ensure(bins - 1);  // a record holds every sum in full: the whole spectrum

    // With no candidate record only the winner counts: the likeliest is scored first, and a
    // template sum stops as soon as it cannot reach the best score so far. The winner is the first
    // in lag order of the best score, as when every score is complete.
    const bool prune = candidates == nullptr && count > 1;
    if (prune) {
        // From the plain magnitudes: the compression is monotone, so it keeps the maxima.
        block_suffix_max(magnitude, bins, state->template_block_max);
        compress_magnitude(lazy.k, state->template_block_max, state->template_block_max, (bins + kMaxBlock - 1) / kMaxBlock);
    }
    float best = 0.0f;
    int winner = -1;
    for (int r = 0; r < count; ++r) {
        const int c = !prune ? r : r == 0 ? first : r <= first ? r - 1 : r;
        const pitch_lag_candidate& l = lags[c];
        const float template_score =
            prune ? kernel_sum<true>(state->template_pairs, bins, s->bin_hz, l.f, state->template_block_max, l.base, best, &lazy)
                  : kernel_sum<true>(state->template_pairs, bins, s->bin_hz, l.f, nullptr, 0.0f, 0.0f, &lazy);
        const float score = l.base + template_score;

        if (candidates) {
            if (candidates->count < PITCH_MAX_CANDIDATES) {
                candidates->candidates[candidates->count++] = {l.f, score};
            } else {
                int weakest = 0;  // the first of equal scores
                for (int i = 1; i < PITCH_MAX_CANDIDATES; ++i)
                    if (candidates->candidates[i].score < candidates->candidates[weakest].score)
                        weakest = i;
                if (score > candidates->candidates[weakest].score)
                    candidates->candidates[weakest] = {l.f, score};
            }
        }
        if (score > best || (score == best && winner >= 0 && l.m < winner)) {
            best = score;
            state->best_score = score;
            winner = l.m;
        }
    }
    if (winner < 0) {
        state->best_lag = -1;  // best_score keeps the value of the last hop that had a winner
        return -1.0f;
    }
    state->best_lag = winner;
    return rate / fit_curve(ac[winner - 1], ac[winner], ac[winner + 1], winner);
}

float pitch_detection_run(pitch_detection_state* state, const float* long_frame, const float* magnitude,
                          pitch_candidates* candidates)
{
    return pitch_detection_calulate_spectral_template_match(state, magnitude, candidates);
}

void pitch_detection_apply_decay_to_history(pitch_detection_state* state)
{
    for (int i = 0; i < PITCH_HISTORY_BINS; ++i)
        state->history[i] *= kHistoryDecay;
}

void pitch_detection_weight_history(pitch_detection_state* state, float f0, float correlation)
{
    if (state->best_lag < 0 || !(f0 > 0.0f) || !std::isfinite(f0))
        return;
    const float w = state->autocorrelation[state->best_lag];
    // Written from MIDI 36 while the score reads from MIDI 35.5: the bump lands half a semitone low.
    const float pos = std::floor((freq_to_midi(f0) - 36.0f) * 4.0f);
    const int c = static_cast<int>(std::clamp(pos, -64.0f, static_cast<float>(PITCH_HISTORY_BINS + 64)));
    for (int i = std::max(c - 32, 0); i < std::min(c, PITCH_HISTORY_BINS); ++i)
        state->history[i] += (1.0f - static_cast<float>(c - i) / 32.0f) * w;
    for (int i = std::max(c, 0); i < std::min(c + 32, PITCH_HISTORY_BINS); ++i)
        state->history[i] += (1.0f - static_cast<float>(i - c) / 32.0f) * w;
}

float pitch_detection_min_fundamental_hz() { return midi_to_freq(kMinCandidateMidi); }

float pitch_detection_max_fundamental_hz() { return kMaxFundamentalHz; }

float pitch_detection_get_estimate_from_first_ac_peak(pitch_detection_state* state)
{
    const float* ac = state->autocorrelation;
    const int lags = state->settings->max_lag;
    const float top = normalized_ac_max_after_first_local_min(ac, lags);
    for (int m = kFirstLag; m <= lags - 2; ++m) {
        if (ac[m] > ac[m - 1] && ac[m] > ac[m + 1] && ac[m] > 0.56f && ac[m] >= top - 0.1f)
            return calculate_fundamental(state, m);
    }
    return -1.0f;
}

float pitch_detection_slow_ac_function(pitch_detection_state* state)
{
    const autocor_settings& a = *state->settings;
    const float* x = state->downsampled;
    const int lags = a.max_lag;
    const int n = a.length - lags;
    float* ac = state->slow_ac;
    const float energy = kesh_util_dot_product(x + lags, x + lags, n);
    for (int k = 0; k < lags; ++k) {
        const float* xk = x + lags - k;
        const float product = kesh_util_dot_product(xk, xk, n) * energy;
        ac[k] = std::isnormal(product) ? kesh_util_dot_product(x + lags, xk, n) / std::sqrt(product) : -1.0f;
    }
    float top = -1.0f;
    for (int k = kFirstLag + 1; k < lags; ++k)
        top = std::max(top, ac[k]);
    for (int m = kFirstLag; m <= lags - 2; ++m) {
        if (ac[m] > ac[m - 1] && ac[m] > ac[m + 1] && ac[m] > 0.56f && ac[m] > top - 0.05f)
            return static_cast<float>(a.analysis_rate) / fit_curve(ac[m - 1], ac[m], ac[m + 1], m);
    }
    return -1.0f;
}
