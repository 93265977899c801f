#include "vocoder/voicedness.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kit/fft.h"
#include "vocoder/analysis_frame.h"
#include "vocoder/analyzer.h"
#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/pitch_detection.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

namespace {

constexpr const char* kModelVersion = "v3-mlp-ptdb-20260909";
constexpr float kLog10Of2 = 0.301029995663981f;

// m linearly interpolated at a fractional bin 0 < p < n, else 0.
inline float magnitude_at(const float* m, int n, float p)
{
    if (!(p > 0.0f && p < static_cast<float>(n)))
        return 0.0f;
    const int i = static_cast<int>(p);
    const float f = p - static_cast<float>(i);
    return m[i] + f * (m[i + 1] - m[i]);
}

float subharmonic_ratio(const voicedness_state* st, const float* m, float f0)
{
    if (!(f0 > 0.0f))
        return 0.0f;
    const setup* s = st->setup;
    const float p = static_cast<float>(s->fft_len) * f0 / static_cast<float>(s->sample_rate);
    const float a = magnitude_at(m, st->half_size, p);
    const float h = magnitude_at(m, st->half_size, p / 2.0f);
    if (a < 1e-10f)
        return 0.0f;
    const float r = h / a;
    return r < 1.5f ? r : 1.5f;
}

float autocorrelation_peaks(const pitch_detection_state* pd)
{
    const int max_lag = pd->settings->max_lag;
    if (max_lag < 7)
        return 0.0f;
    const float* ac = pd->autocorrelation;
    // Branch-free so the count vectorises.
    int count = 0;
    for (int i = 5; i <= max_lag - 2; ++i)
        count += static_cast<int>(ac[i] > 0.3f) & static_cast<int>(ac[i] > ac[i - 1]) &
                 static_cast<int>(ac[i] > ac[i + 1]);
    return static_cast<float>(count);
}

// log10(x[i]) for x[i] > 1e-10, else −10 (NaN included), into y: the four-lane log2, then
// times log10 2 in a loop that vectorises.
void log10_above_floor(const float* x, float* y, int n)
{
    kesh_util_log2_array(x, y, n);
    int i = 0;
#if defined(__SSE4_1__)
    const __m128 floor = _mm_set1_ps(1e-10f), k = _mm_set1_ps(kLog10Of2), low = _mm_set1_ps(-10.0f);
    for (; i + 4 <= n; i += 4) {
        const __m128 above = _mm_cmpgt_ps(_mm_loadu_ps(x + i), floor);
        _mm_storeu_ps(y + i, _mm_blendv_ps(low, _mm_mul_ps(_mm_loadu_ps(y + i), k), above));
    }
#endif
    for (; i < n; ++i)
        y[i] = x[i] > 1e-10f ? y[i] * kLog10Of2 : -10.0f;
}

float spectral_flatness(const voicedness_state* st, const float* m)
{
    const int a = st->flatness_start;
    const int b = st->flatness_end;
    if (b < a)
        return 0.0f;
    const int count = b - a + 1;
    const float c = static_cast<float>(count);
    // The logarithms first, in a loop that vectorises (libm's is a call per bin); the sums then
    // run in bin order as before.
    float* lg = st->log_scratch;
    log10_above_floor(m + a, lg, count);
    float sum = 0.0f;
    float log_sum = 0.0f;
    for (int i = 0; i < count; ++i) {
        sum += m[a + i];
        log_sum += lg[i];
    }
    const float mean = sum / c;
    if (mean < 1e-10f)
        return 0.0f;
    return std::pow(10.0f, log_sum / c) / mean;
}

void band_shares(const voicedness_state* st, const float* m, float* low, float* mid)
{
    *low = 0.0f;
    *mid = 0.0f;
    const int n = st->half_size;
    if (n < 2)
        return;
    float total = 0.0f;
    for (int i = 1; i < n; ++i)
        total += m[i];
    if (total < 1e-10f)
        return;
    float l = 0.0f;
    for (int i = st->low_band_start; i <= st->low_band_end; ++i)
        l += m[i];
    float md = 0.0f;
    for (int i = st->mid_band_start; i <= st->mid_band_end; ++i)
        md += m[i];
    *low = l / total;
    *mid = md / total;
}

float level_change(voicedness_state* st, float level)
{
    float change = 0.0f;
    if (st->level_count >= 1) {
        float sum = 0.0f;
        for (int i = 0; i < st->level_count; ++i)
            sum += st->level_history[i];
        change = level - sum / static_cast<float>(st->level_count);
    }
    st->level_history[st->level_write] = level;
    st->level_write = (st->level_write + 1) % VOICEDNESS_LEVEL_HISTORY;
    if (st->level_count < VOICEDNESS_LEVEL_HISTORY)
        ++st->level_count;
    return change;
}

using v4f = float __attribute__((vector_size(16)));
using v4i = int32_t __attribute__((vector_size(16)));
using v2f = float __attribute__((vector_size(8)));
using v2d = double __attribute__((vector_size(16)));

inline v2d widen(const float* p)
{
    v2f v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, v2d);
}

// Σ x[i] in double, one running sum in index order: the widening is done two at a time, the sum
// is the plain loop's.
double sum_forward(const float* x, int n)
{
    double s = 0.0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const v2d a = widen(x + i);
        const v2d b = widen(x + i + 2);
        s += a[0];
        s += a[1];
        s += b[0];
        s += b[1];
    }
    for (; i < n; ++i)
        s += x[i];
    return s;
}

// The same over x[n − 1], x[n − 2], …, x[0].
double sum_backward(const float* x, int n)
{
    double s = 0.0;
    int i = n;
    for (; i >= 4; i -= 4) {
        const v2d a = widen(x + i - 2);
        const v2d b = widen(x + i - 4);
        s += a[1];
        s += a[0];
        s += b[1];
        s += b[0];
    }
    while (i > 0)
        s += x[--i];
    return s;
}

// Index of the first largest of x[0 … n) under >, as a scalar scan from x[0] finds it (a NaN
// never wins, and a leading NaN keeps index 0).
int first_max_index(const float* x, int n)
{
    bool has_nan = false;
    v4f top;
    int i = 0;
    if (n >= 4) {
        top = v4f{x[0], x[0], x[0], x[0]};
        v4i nan = {0, 0, 0, 0};
        for (; i + 4 <= n; i += 4) {
            v4f v;
            std::memcpy(&v, x + i, sizeof v);
            nan |= v != v;
            top = v > top ? v : top;
        }
        has_nan = (nan[0] | nan[1] | nan[2] | nan[3]) != 0;
    }
    if (has_nan || n < 4) {
        int k = 0;
        for (int j = 1; j < n; ++j)
            if (x[j] > x[k])
                k = j;
        return k;
    }
    float m = std::fmax(std::fmax(top[0], top[1]), std::fmax(top[2], top[3]));
    for (; i < n; ++i)
        m = x[i] > m ? x[i] : m;
    for (int j = 0; j < n; ++j)
        if (x[j] == m)
            return j;
    return 0;
}

#if defined(__SSE4_1__)
// Whether every sum of at most 2^log2_terms values drawn from floats whose magnitudes' bits lie in
// [min_bits, max_bits] (min_bits over the nonzero ones, less one) is exact in double, whatever its
// order: all are multiples of the smallest one's ulp, and every partial sum stays below 2^53 of
// them. Then a sum in lanes gives the running sum's bits.
bool sums_exact(uint32_t max_bits, uint32_t min_bits, int log2_terms)
{
    if (max_bits >= 0x7f800000u)
        return false;  // infinite or NaN
    if (min_bits == 0xffffffffu)
        return true;  // all zero
    const int emax = static_cast<int>(max_bits >> 23);
    int emin = static_cast<int>(min_bits >> 23);
    if (emin < 1)
        emin = 1;
    return log2_terms + emax - emin <= 29;
}

// Folds the lanes' bounds of |x| and adds one more value to them.
struct magnitude_bounds {
    uint32_t max_bits = 0;
    uint32_t min_bits = 0xffffffffu;  // least nonzero magnitude's bits, less one
    void fold(__m128i hi, __m128i lo)
    {
        hi = _mm_max_epu32(hi, _mm_shuffle_epi32(hi, _MM_SHUFFLE(1, 0, 3, 2)));
        hi = _mm_max_epu32(hi, _mm_shuffle_epi32(hi, _MM_SHUFFLE(2, 3, 0, 1)));
        lo = _mm_min_epu32(lo, _mm_shuffle_epi32(lo, _MM_SHUFFLE(1, 0, 3, 2)));
        lo = _mm_min_epu32(lo, _mm_shuffle_epi32(lo, _MM_SHUFFLE(2, 3, 0, 1)));
        max_bits = static_cast<uint32_t>(_mm_cvtsi128_si32(hi));
        min_bits = static_cast<uint32_t>(_mm_cvtsi128_si32(lo));
    }
    void add(float v)
    {
        uint32_t a;
        std::memcpy(&a, &v, sizeof a);
        a &= 0x7fffffffu;
        max_bits = a > max_bits ? a : max_bits;
        // A zero wraps to all ones and never wins; others lose one, which can only understate
        // the exponent (a safe direction).
        min_bits = a - 1u < min_bits ? a - 1u : min_bits;
    }
};

// One lane step of the bounds: |x| bits into hi, |x| bits less one into lo.
inline void bound_lanes(__m128 v, __m128i& hi, __m128i& lo)
{
    const __m128i a = _mm_and_si128(_mm_castps_si128(v), _mm_set1_epi32(0x7fffffff));
    hi = _mm_max_epu32(hi, a);
    lo = _mm_min_epu32(lo, _mm_add_epi32(a, _mm_set1_epi32(-1)));
}

// Σ x[0 … n) in double over four lanes, with the bounds that tell whether it is exact.
double lane_sum(const float* x, int n, magnitude_bounds* b)
{
    __m128i hi = _mm_setzero_si128(), lo = _mm_set1_epi32(-1);
    __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(), s3 = _mm_setzero_pd();
    int i = 0;
    // Four running sums: the order only matters when the bounds say the sum is not exact, and
    // then the caller takes the running sum instead.
    for (; i + 8 <= n; i += 8) {
        const __m128 v = _mm_loadu_ps(x + i), u = _mm_loadu_ps(x + i + 4);
        bound_lanes(v, hi, lo);
        bound_lanes(u, hi, lo);
        s0 = _mm_add_pd(s0, _mm_cvtps_pd(v));
        s1 = _mm_add_pd(s1, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
        s2 = _mm_add_pd(s2, _mm_cvtps_pd(u));
        s3 = _mm_add_pd(s3, _mm_cvtps_pd(_mm_movehl_ps(u, u)));
    }
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(x + i);
        bound_lanes(v, hi, lo);
        s0 = _mm_add_pd(s0, _mm_cvtps_pd(v));
        s1 = _mm_add_pd(s1, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
    }
    b->fold(hi, lo);
    s0 = _mm_add_pd(_mm_add_pd(s0, s1), _mm_add_pd(s2, s3));
    double s = _mm_cvtsd_f64(_mm_add_sd(s0, _mm_unpackhi_pd(s0, s0)));
    for (; i < n; ++i) {
        b->add(x[i]);
        s += x[i];
    }
    return s;
}
#endif

// Mean of the mirrored spectrum (x[0 … h] then x[h − 1 … 1]): the forward running sum in double
// plus the backward one, as the plain form adds them up.
double mirrored_mean(const float* x, int h, int n)
{
#if defined(__SSE4_1__)
    magnitude_bounds b;
    const double all = lane_sum(x, h + 1, &b);
    // The mirrored sum is 2·Σ − x[0] − x[h]; its partial sums count at most n + 2 terms.
    if (sums_exact(b.max_bits, b.min_bits, std::bit_width(static_cast<unsigned>(n + 2))))
        return (2.0 * all - x[0] - x[h]) / n;
#endif
    double mean = sum_forward(x, h + 1);
    mean += sum_backward(x + 1, h - 1);
    return mean / n;
}

// in[i] = x[i] − mean for i ≤ h, rounded to float, and mirrored: in[n − i] = in[i].
void mirror_less_mean(const float* x, double mean, float* in, int h, int n)
{
    int i = 1;
#if defined(__SSE2__)
    const __m128d mv = _mm_set1_pd(mean);
    for (; i + 4 <= h; i += 4) {
        const __m128 v = _mm_loadu_ps(x + i);
        const __m128 lo = _mm_cvtpd_ps(_mm_sub_pd(_mm_cvtps_pd(v), mv));
        const __m128 hi = _mm_cvtpd_ps(_mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), mv));
        const __m128 r = _mm_movelh_ps(lo, hi);
        _mm_storeu_ps(in + i, r);
        _mm_storeu_ps(in + n - i - 3, _mm_shuffle_ps(r, r, _MM_SHUFFLE(0, 1, 2, 3)));
    }
#endif
    in[0] = static_cast<float>(x[0] - mean);
    for (; i <= h; ++i) {
        in[i] = static_cast<float>(x[i] - mean);
        if (i < h)
            in[n - i] = in[i];
    }
}

// Twice the real parts of the interleaved spectrum s into c[0 … n) (the doubling is exact), the
// index of their first largest (as a scalar scan from c[0] finds it under >) and their mean in
// double (the running sum's).
void gather_peak_and_mean(const float* s, float* c, int n, int* peak, double* mean)
{
    int i = 0;
#if defined(__SSE4_1__)
    __m128i hi = _mm_setzero_si128(), lo = _mm_set1_epi32(-1);
    __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd();
    __m128 top = _mm_set1_ps(-INFINITY);
    for (; i + 4 <= n; i += 4) {
        const __m128 a = _mm_loadu_ps(s + 2 * i);
        const __m128 b = _mm_loadu_ps(s + 2 * i + 4);
        __m128 v = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        v = _mm_add_ps(v, v);
        _mm_storeu_ps(c + i, v);
        top = _mm_max_ps(v, top);  // v > top ? v : top, lane by lane
        bound_lanes(v, hi, lo);
        s0 = _mm_add_pd(s0, _mm_cvtps_pd(v));
        s1 = _mm_add_pd(s1, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
    }
    magnitude_bounds b;
    b.fold(hi, lo);
    s0 = _mm_add_pd(s0, s1);
    double sum = _mm_cvtsd_f64(_mm_add_sd(s0, _mm_unpackhi_pd(s0, s0)));
    float m = -INFINITY;
    for (int k = 0; k < 4; ++k)
        m = top[k] > m ? top[k] : m;
    for (; i < n; ++i) {
        c[i] = 2.0f * s[2 * i];
        b.add(c[i]);
        sum += c[i];
        m = c[i] > m ? c[i] : m;
    }
    if (b.max_bits <= 0x7f800000u) {
        // No NaN: the first value equal to the largest.
        int k = 0;
        const __m128 mv = _mm_set1_ps(m);
        for (; k + 4 <= n; k += 4) {
            const int hit = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(c + k), mv));
            if (hit) {
                k += std::countr_zero(static_cast<unsigned>(hit));
                break;
            }
        }
        while (k < n && c[k] != m)
            ++k;
        *peak = k < n ? k : 0;
    } else {
        *peak = first_max_index(c, n);
    }
    if (!sums_exact(b.max_bits, b.min_bits, std::bit_width(static_cast<unsigned>(n))))
        sum = sum_forward(c, n);
    *mean = sum / static_cast<double>(n);
#else
    for (; i < n; ++i)
        c[i] = 2.0f * s[2 * i];
    *peak = first_max_index(c, n);
    *mean = sum_forward(c, n) / static_cast<double>(n);
#endif
}

// Σ (lo + i − mean_i)·(c[i] − mean_c) in double, one running sum in index order; the products are
// taken two at a time.
double index_covariance(const float* c, int n, int lo, double mean_i, double mean_c)
{
    int i = 0;
#if defined(__SSE2__)
    __m128d di = _mm_set_pd(lo + 1 - mean_i, lo - mean_i);  // exact: whole and half numbers
    __m128d dj = _mm_add_pd(di, _mm_set1_pd(2.0));
    const __m128d two = _mm_set1_pd(2.0), four = _mm_set1_pd(4.0), mc = _mm_set1_pd(mean_c);
    __m128d s = _mm_setzero_pd();
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(c + i);
        const __m128d t = _mm_mul_pd(di, _mm_sub_pd(_mm_cvtps_pd(v), mc));
        const __m128d u = _mm_mul_pd(dj, _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), mc));
        di = _mm_add_pd(di, four);
        dj = _mm_add_pd(dj, four);
        s = _mm_add_sd(s, t);
        s = _mm_add_sd(s, _mm_unpackhi_pd(t, t));
        s = _mm_add_sd(s, u);
        s = _mm_add_sd(s, _mm_unpackhi_pd(u, u));
    }
    for (; i + 2 <= n; i += 2) {
        const __m128d v = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(c + i))));
        const __m128d t = _mm_mul_pd(di, _mm_sub_pd(v, mc));
        di = _mm_add_pd(di, two);
        s = _mm_add_sd(s, t);
        s = _mm_add_sd(s, _mm_unpackhi_pd(t, t));
    }
    double sxy = _mm_cvtsd_f64(s);
#else
    double sxy = 0.0;
#endif
    for (; i < n; ++i)
        sxy += (lo + i - mean_i) * (c[i] - mean_c);
    return sxy;
}

// Height of the real cepstrum's peak over periods of 2 … 20 ms above the regression line there.
// Reads bins 0 … fft_len/2 of the dB spectrum and mirrors them itself.
float cepstral_peak_prominence(voicedness_state* st, const float* long_log_magnitude)
{
    const int lo = st->cepstrum_lo;
    const int hi = st->cepstrum_hi;
    st->shared.source = nullptr;
    if (lo >= hi)
        return 0.0f;
    const float* lm = long_log_magnitude;
    const int n = st->setup->fft_len;
    const int h = n / 2;
    // The mean only moves cepstral index 0, which is not searched; taking it out first keeps the
    // single-precision transform's rounding at the level of the spectrum's ripple, not of its
    // (large, negative) dB offset.
    const double mean = mirrored_mean(lm, h, n);
    float* in = st->cepstrum_input;
    mirror_less_mean(lm, mean, in, h, n);
    st->fft->forward_r2c(in, st->cepstrum);
    st->shared = {lm, st->cepstrum, mean};

    // Twice the plain transform's real part (the kit's split-layout scaling), gathered into the
    // input buffer, which the transform is done with.
    const int count = hi - lo + 1;
    float* c = st->cepstrum_input;
    int k = 0;
    double mean_c = 0.0;
    gather_peak_and_mean(st->cepstrum + 2 * lo, c, count, &k, &mean_c);
    const double mean_i = st->cepstrum_mean_index;
    const double sxy = index_covariance(c, count, lo, mean_i, mean_c);
    const double sxx = st->cepstrum_index_ss;
    const double slope = sxx > 1e-12 ? sxy / sxx : 0.0;
    const double intercept = mean_c - slope * mean_i;
    return static_cast<float>(static_cast<double>(c[k]) - (slope * (lo + k) + intercept));
}

float heuristic_score(const voicedness_features* f)
{
    const float* x = f->values;
    const float corr = x[VF_CORRELATION];
    const float excess = corr - 0.92f;
    return 0.8447f + 0.0115f * x[VF_LEVEL] - 0.000096f * x[VF_SPECTRAL_CENTROID] + 0.5f * corr +
           2.0f * (excess > 0.0f ? excess : 0.0f);
}

}  // namespace

void voicedness_reset_history(voicedness_state* state)
{
    if (!state)
        return;
    state->level_write = 0;
    state->level_count = 0;
}

voicedness_state* voicedness_init(const setup* s)
{
    if (!s) {
        LOG_AT(1, "invalid pointer supplied");
        return nullptr;
    }
    auto* st = static_cast<voicedness_state*>(std::calloc(1, sizeof(voicedness_state)));
    if (!st)
        return nullptr;
    st->setup = s;
    st->model_type = VOICEDNESS_MODEL_NETWORK;
    st->model_version = kModelVersion;
    st->half_size = s->fft_len / 2;
    const double bins_per_hz = static_cast<double>(s->fft_len) / static_cast<double>(s->sample_rate);
    int start = static_cast<int>(std::ceil(80.0 * bins_per_hz));
    if (start < 0)
        start = 0;
    int low_end = static_cast<int>(std::floor(1000.0 * bins_per_hz));
    if (low_end > st->half_size - 1)
        low_end = st->half_size - 1;
    int mid_end = static_cast<int>(std::floor(4000.0 * bins_per_hz));
    if (mid_end > st->half_size - 1)
        mid_end = st->half_size - 1;
    st->low_band_start = st->mid_band_start = st->flatness_start = start;
    st->low_band_end = low_end;
    st->mid_band_end = st->flatness_end = mid_end;
    int lo = s->sample_rate / 500;
    if (lo < 3)
        lo = 2;
    int hi = s->sample_rate / 50;
    if (hi >= st->half_size)
        hi = st->half_size - 1;
    st->cepstrum_lo = lo;
    st->cepstrum_hi = hi;
    // Sums of small integers and quarter-integers: exact in double, whatever their order.
    double mean_i = 0.0;
    for (int i = lo; i <= hi; ++i)
        mean_i += i;
    mean_i /= static_cast<double>(hi - lo + 1);
    double sxx = 0.0;
    for (int i = lo; i <= hi; ++i)
        sxx += (i - mean_i) * (i - mean_i);
    st->cepstrum_mean_index = mean_i;
    st->cepstrum_index_ss = sxx;
    st->cepstrum_input = kit::fft_alloc(s->fft_len);
    st->cepstrum = kit::fft_alloc(s->fft_len + 2);
    const size_t scratch = static_cast<size_t>(st->half_size > 1 ? st->half_size : 1);
    st->log_scratch = static_cast<float*>(std::calloc(scratch, sizeof(float)));
    st->fft = kit::FFT::create(s->log2_fft_len);
    if (!st->cepstrum_input || !st->cepstrum || !st->log_scratch || !st->fft) {
        voicedness_destroy(st);
        return nullptr;
    }
    return st;
}

void voicedness_destroy(voicedness_state* state)
{
    if (!state)
        return;
    delete state->fft;
    kit::fft_free(state->cepstrum_input);
    kit::fft_free(state->cepstrum);
    std::free(state->log_scratch);
    std::free(state);
}

void voicedness_extract_features(voicedness_state* state, const analyzer_state* analyzer,
                                 const pitch_detection_state* detector, const analysis_frame* frame,
                                 voicedness_features* out, float f0)
{
    float* x = out->values;
    const float* m = analyzer->long_magnitude;
    x[VF_LEVEL] = frame->level_db;
    x[VF_SPECTRAL_CENTROID] = frame->spectral_centroid;
    x[VF_CORRELATION] = frame->correlation;
    x[VF_TEMPLATE_SCORE] = detector->best_score;
    x[VF_SUBHARMONIC_RATIO] = subharmonic_ratio(state, m, f0);
    x[VF_AC_PEAKS] = autocorrelation_peaks(detector);
    x[VF_SPECTRAL_FLATNESS] = spectral_flatness(state, m);
    band_shares(state, m, &x[VF_LOW_BAND_SHARE], &x[VF_MID_BAND_SHARE]);
    x[VF_LEVEL_CHANGE] = level_change(state, frame->level_db);
    x[VF_CEPSTRAL_PEAK] = cepstral_peak_prominence(state, analyzer->long_log_magnitude);
}

float trained_score(const voicedness_features* features)
{
    float x[VOICEDNESS_FEATURES];
    for (int k = 0; k < VOICEDNESS_FEATURES; ++k)
        x[k] = (features->values[k] - VOICEDNESS_FEATURE_MEAN[k]) / VOICEDNESS_FEATURE_STD[k];
    // Each unit's sum runs over its inputs in order, units side by side so the loops vectorise.
    // A rectifier that keeps NaN: only values ≤ 0 (−0 included) become 0.
    float u[VOICEDNESS_HIDDEN_1];
    for (int j = 0; j < VOICEDNESS_HIDDEN_1; ++j)
        u[j] = VOICEDNESS_MLP_B_L1[j];
    for (int k = 0; k < VOICEDNESS_FEATURES; ++k)
        for (int j = 0; j < VOICEDNESS_HIDDEN_1; ++j)
            u[j] += VOICEDNESS_MLP_W_L1[k][j] * x[k];
    for (int j = 0; j < VOICEDNESS_HIDDEN_1; ++j)
        u[j] = u[j] <= 0.0f ? 0.0f : u[j];
    float v[VOICEDNESS_HIDDEN_2];
    for (int i = 0; i < VOICEDNESS_HIDDEN_2; ++i)
        v[i] = VOICEDNESS_MLP_B_L2[i];
    // A rectified unit (+0) adds ±0, which leaves every sum as it is: no sum is ever −0 (the
    // biases are not, and a rounded sum or a product of a nonzero unit cannot make one from +0).
    for (int j = 0; j < VOICEDNESS_HIDDEN_1; ++j) {
        if (u[j] == 0.0f)
            continue;
        for (int i = 0; i < VOICEDNESS_HIDDEN_2; ++i)
            v[i] += VOICEDNESS_MLP_W_L2[j][i] * u[j];
    }
    for (int i = 0; i < VOICEDNESS_HIDDEN_2; ++i)
        v[i] = v[i] <= 0.0f ? 0.0f : v[i];
    float z = VOICEDNESS_MLP_B_OUT;
    for (int i = 0; i < VOICEDNESS_HIDDEN_2; ++i)
        z += VOICEDNESS_MLP_W_OUT[i] * v[i];
    return 1.0f / (std::exp(-z) + 1.0f);
}

float voicedness_score(const voicedness_state* state, const voicedness_features* features)
{
    if (state->model_type == VOICEDNESS_MODEL_HEURISTIC)
        return heuristic_score(features);
    return trained_score(features);
}

const long_cepstrum* voicedness_long_cepstrum(const voicedness_state* state)
{
    return state && state->shared.source ? &state->shared : nullptr;
}

int voicedness_get_model_type(const voicedness_state* state) { return state ? state->model_type : 0; }

const char* voicedness_get_model_version(const voicedness_state* state)
{
    return state ? state->model_version : "";
}
