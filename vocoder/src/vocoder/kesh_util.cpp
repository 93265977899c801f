/*
 * Converts levels, pitches and times, computes bulk logarithms, interpolates in lookup tables, and
 * filters, measures and checks float arrays. The array logarithms work in blocks of eight or four
 * lanes where the processor allows and leave the remainder to a scalar form; a serial sum over
 * other data can ride along in the same loop. The process-wide tables are filled once, under
 * once-flags, and read without locks afterwards. The exponential, sine and lifter tables hold
 * zeros until their initialisers have run, whereas powFastLookup computes the exact power until
 * its table is published. Cosine and sinc tables made by the init functions belong to the caller.
 */
#include "vocoder/kesh_util.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "vocoder/log.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif
#if defined(__SSE4_1__) && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
// The rest of the code is built for SSE4.1; only functions carrying the target attribute below may
// contain AVX2 instructions. They must be reached through the runtime flag, because a processor
// without AVX2 would stop on the first such instruction.
#define LUMORA_KESH_AVX2 1
#define LUMORA_AVX2 __attribute__((target("avx2")))
#include <immintrin.h>
#else
#define LUMORA_KESH_AVX2 0
#endif

namespace {

#if LUMORA_KESH_AVX2
// The 256-bit paths, on where the processor has AVX2 (the same bits as the 128-bit ones).
std::atomic<bool> g_wide_lanes{[] {
    // This lambda runs during static initialisation, possibly before the runtime has gathered its
    // processor data, so that data is set up explicitly before it is queried.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}()};
#endif

constexpr double kPi = 3.14159265358979323846;
constexpr float kTwoPiF = static_cast<float>(2.0 * kPi);  // 6.2831855
constexpr int kSincSize = 4096;

// ---- process-wide tables ----
// Each is written once under its guard and only read afterwards.

float g_exp_table[EXP_TABLE_SIZE];
float g_sin_table[SIN_TABLE_SIZE];
std::once_flag g_exp_sin_once;

float g_fast_pow_table[FAST_POW_TABLE_SIZE];
// The bounds belong to the table's contents: they are written inside the same once-call, before
// the ready flag, and a lookup must use them together with the table.
float g_fast_pow_lower = 0.0f;
float g_fast_pow_upper = 0.0f;
std::once_flag g_fast_pow_once;
// Lookups use the table only once it is published; before that they compute the exact power.
std::atomic<bool> g_fast_pow_ready{false};

float g_lifter_table[LIFTER_TABLE_SIZE];
std::once_flag g_lifter_once;

// Fills 1025 entries for a turn of 1024 steps. The extra entry repeats the start of the turn up to
// rounding, so interpolation from entry 1023 can read its right neighbour without wrapping the
// index.
void fill_cos_table(float* c, float* s)
{
    // The angle in single precision (2π and the product), the functions in double precision.
    for (int k = 0; k <= 1024; ++k) {
        const float angle = static_cast<float>(k) * kTwoPiF * (1.0f / 1024.0f);
        c[k] = static_cast<float>(std::cos(static_cast<double>(angle)));
        s[k] = static_cast<float>(std::sin(static_cast<double>(angle)));
    }
}

// Phase in cycles → [0, 1). Non-finite phases and rounding to 1 give 0.
inline float wrap_cycles(float p)
{
    // For a negative phase the whole number added is one more than its truncated size: −0.25 gets
    // trunc(1.25) = 1 and becomes 0.75. A whole negative phase lands on 1 (−1 + 2), which the
    // range check below turns into 0.
    if (p >= 0.0f)
        p = p - std::trunc(p);
    else
        p = p + std::trunc(1.0f - p);
    if (!(p >= 0.0f && p < 1.0f))
        p = 0.0f;
    return p;
}

// Linear interpolation in a 1025-entry periodic table at any position, the index masked to 0…1023.
inline float interp_masked_1024(const float* t, float position)
{
    // Written as a negated comparison so that a not-a-number is caught too. The limit keeps the
    // conversion to a 64-bit integer below defined.
    if (!(std::fabs(position) < 1e9f))
        position = 0.0f;
    const float fl = std::floor(position);
    // Floor and mask together also handle negative positions: −0.25 has floor −1, which masks to
    // 1023, and the fraction is 0.75, so the value lies between entries 1023 and 1024.
    const int i = static_cast<int>(static_cast<long long>(fl) & 1023);
    const float f = position - fl;
    return t[i] + (t[i + 1] - t[i]) * f;
}

// Dump used by the corruption check and log_array.
void dump_array(const float* x, int n)
{
    std::printf("*******************\n");
    for (int i = 0; i < n; ++i) {
        std::printf("%d %f\n", i + 1, static_cast<double>(x[i]));
        if ((i + 1) % 20 == 0)
            std::printf("\n");
    }
}

// Table value at a (clamped) position: linear between neighbours, or the nearest entry.
inline float sinc_at_interp(const sinc_table* t, float pos)
{
    // Not-a-number positions take this branch as well. The two clamps leave i at size − 1 or less,
    // so the read of entry i + 1 stays inside the size + 1 entries.
    if (!(pos > 0.0f))
        return t->table[0];
    if (pos >= static_cast<float>(t->size))
        return t->table[t->size];
    const int i = static_cast<int>(pos);
    const float f = pos - static_cast<float>(i);
    return t->table[i] + (t->table[i + 1] - t->table[i]) * f;
}

inline float sinc_at_nearest(const sinc_table* t, float pos)
{
    if (!(pos > 0.0f))
        return t->table[0];
    // Adding a half and truncating rounds a positive position to the nearest entry; the clamp then
    // holds positions past the end at the last one.
    int i = static_cast<int>(pos + 0.5f);
    if (i > t->size)
        i = t->size;
    return t->table[i];
}

// Fills the taps weights for a point lying between tap h − 1 and tap h. Only the fraction of the
// position matters, so the caller has to line the samples up itself. With 4 taps, 2048 steps per
// tap and a fraction of 0.25, c[1] and c[0] come from table positions 512 and 2560, and c[2] and
// c[3] from 1536 and 3584. The table holds one side of the sinc, which is why distances on both
// sides are taken as positive.
template <class Lookup>
void sinc_coefs(const sinc_table* t, float* c, float position, Lookup lookup)
{
    const int h = t->taps / 2;
    const float f = position - std::trunc(position);
    for (int j = 0; j < h; ++j) {
        c[h - 1 - j] = lookup(t, (f + static_cast<float>(j)) * t->steps);
        c[h + j] = lookup(t, (1.0f - f + static_cast<float>(j)) * t->steps);
    }
}

// Spectrum-range bins, rounded half away from zero; false when the range is unusable.
bool spectrum_range(float bin_hz, float f_low, float f_high, int* lo, int* hi)
{
    // The bins run from lo up to but not including hi: with 10 Hz bins, 95 to 204 Hz gives lo = 10
    // and hi = 20. Nothing here knows the length of the spectrum, so the caller must keep f_high
    // inside it.
    if (!(bin_hz > 0.0f) || !std::isfinite(f_low / bin_hz) || !std::isfinite(f_high / bin_hz))
        return false;
    *lo = static_cast<int>(std::lround(f_low / bin_hz));
    *hi = static_cast<int>(std::lround(f_high / bin_hz));
    if (*lo < 0)
        *lo = 0;
    return *hi > *lo;
}

inline float edge_reciprocal(int count)
{
    // The count must be at least 1, since entry count − 1 is read for the small counts.
    return count <= 256 ? RECIPROCALS_256[count - 1] : 1.0f / static_cast<float>(count);
}

}  // namespace

// The public names are read-only views of the private arrays. Until initialize_tables has run,
// both show zeros.
const float (&exp_table)[EXP_TABLE_SIZE] = g_exp_table;
const float (&sin_table)[SIN_TABLE_SIZE] = g_sin_table;

// ---- Conversions --------------------------------------------------------------------------------

float kesh_util_db_to_amp(float db)
{
    // The exponent is rounded to float before the power is taken in double precision, so removing
    // the cast would change the last bits of some results. 20 dB gives an exponent of 1 and an
    // amplitude of 10.
    const float e = static_cast<float>(static_cast<double>(db) * 0.05);
    return static_cast<float>(std::pow(10.0, static_cast<double>(e)));
}

float kesh_util_amp_to_db(float x)
{
    // Exactly zero is the one input that is floored. A tiny amplitude such as 1e-7 still gives
    // about −140 dB, below the value returned for silence, and a negative one gives not-a-number.
    if (x == 0.0f)
        return -120.0f;
    // 0.30103 is log10 2, which turns the base-2 logarithm into base 10: an amplitude of 2 gives 1
    // · 0.30103 · 20, about 6.02 dB.
    return std::log2(x) * 0.30103f * 20.0f;
}

float kesh_util_rms(const float* x, int n)
{
    float sum = 0.0f;
    for (int i = 0; i < n; ++i)
        sum += x[i] * x[i];
    // The result is a level in dB rather than a linear value; the shared helper also deals with an
    // empty or silent array.
    return kesh_util_rms_of_sum(sum, n);
}

float kesh_util_dominant_offset(const float* x, int n)
{
    if (n <= 0)
        return 0.0f;
    double sum = 0.0, squares = 0.0;
    for (int i = 0; i < n; ++i) {
        sum += static_cast<double>(x[i]);
        squares += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    }
    const double mean = sum / n;
    // The mean is reported only when its square exceeds the variance. For 3 and 1 the mean is 2
    // and the variance 5 − 4 = 1, so 2 is returned; for 1 and −0.5 the mean 0.25 squared is far
    // below the variance 0.5625, so the answer is 0. Not-a-number or infinite samples make the
    // comparison false and also give 0.
    return mean * mean > squares / n - mean * mean ? static_cast<float>(mean) : 0.0f;
}

bool kesh_util_remove_dominant_offset(float* x, int n)
{
    const float m = kesh_util_dominant_offset(x, n);
    // Zero stands for no dominant offset, so the array is left untouched and the return value
    // tells the caller whether the samples changed.
    if (m == 0.0f)
        return false;
    for (int i = 0; i < n; ++i)
        x[i] -= m;
    return true;
}

namespace {

// No work alongside.
struct no_side {
    void step() {}
};

// A spectrum's first moment and sum, Σ (i·hz)·x[i] and Σ x[i] for i = from … to − 1, each added bin
// by bin in order, K bins per step of a loop alongside, as serial_sum.
template <int K>
struct moment_sums {
    const float* x;
    float hz;
    int next;
    int stop;  // where the steps end: K bins fit before it
    int end;
    float weighted;
    float total;

    // The starting sums w and t let the caller continue earlier totals. The steps stop at
    // whichever comes first, the whole groups of K in the range or the number of steps expected:
    // from 2 to 12 with K = 3 and two steps, stop is 8 and finish() adds bins 8 to 11.
    moment_sums(const float* v, int from, int to, float bin_hz, int steps, float w, float t)
        : x(v), hz(bin_hz), next(from), end(to), weighted(w), total(t)
    {
        const int room = to > from ? (to - from) / K : 0;
        stop = from + std::min(room, steps > 0 ? steps : 0) * K;
    }
    inline void step()
    {
        // Once stop is reached further calls do nothing, so the host loop may call step() more
        // often than planned.
        if (next < stop) {
            for (int j = 0; j < K; ++j) {
                weighted += static_cast<float>(next + j) * hz * x[next + j];
                total += x[next + j];
            }
            next += K;
        }
    }
    void finish()
    {
        // Continues from wherever the steps ended, including from the very start if none were
        // taken. The bins are added in ascending order throughout, so the split between step() and
        // finish() does not alter the order of the additions.
        for (; next < end; ++next) {
            weighted += static_cast<float>(next) * hz * x[next];
            total += x[next];
        }
    }
};

#if LUMORA_KESH_AVX2
// e + log2 m for eight floats 2^e·m given by their bits, as the four-lane series.
LUMORA_AVX2 inline __m256 log2_series_x8(__m256i bits, __m256i e)
{
    const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f), root2 = _mm256_set1_ps(1.41421356f);
    // Clearing the exponent field and putting in that of 1 gives m in [1, 2). Values above √2 are
    // halved and e is raised by one, which keeps m close to 1. For 3 = 2·1.5, m becomes 0.75 and e
    // becomes 2, and the result is 2 − 0.415 = 1.585.
    __m256 m = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007fffff)), _mm256_set1_epi32(0x3f800000)));
    const __m256 high = _mm256_cmp_ps(m, root2, _CMP_GT_OQ);
    m = _mm256_blendv_ps(m, _mm256_mul_ps(m, half), high);
    e = _mm256_sub_epi32(e, _mm256_castps_si256(high));
    // With s = (m − 1)/(m + 1), log2 m is 2/ln 2 times s + s³/3 + s⁵/5 + …; the five constants are
    // 2/ln 2 divided by 1, 3, 5, 7 and 9. After the fold at √2, |s| is at most about 0.172, so the
    // terms shrink quickly.
    const __m256 sv = _mm256_div_ps(_mm256_sub_ps(m, one), _mm256_add_ps(m, one));
    const __m256 s2 = _mm256_mul_ps(sv, sv);
    __m256 p = _mm256_add_ps(_mm256_set1_ps(0.412198583f), _mm256_mul_ps(s2, _mm256_set1_ps(0.320598898f)));
    p = _mm256_add_ps(_mm256_set1_ps(0.577078016f), _mm256_mul_ps(s2, p));
    p = _mm256_add_ps(_mm256_set1_ps(0.961796694f), _mm256_mul_ps(s2, p));
    p = _mm256_add_ps(_mm256_set1_ps(2.88539008f), _mm256_mul_ps(s2, p));
    return _mm256_add_ps(_mm256_cvtepi32_ps(e), _mm256_mul_ps(sv, p));
}

// kesh_util_log2_array's 128-bit steps on eight values at a time: the same bits; side.step() once
// per eight. Returns where it stopped.
template <class Side>
LUMORA_AVX2 int log2_x8(const float* x, float* y, int n, Side& chain)
{
    Side side = chain;  // in registers: the stores to y could otherwise alias it
    int i = 0;
    const __m256 flt_min = _mm256_set1_ps(FLT_MIN), flt_max = _mm256_set1_ps(FLT_MAX), zero = _mm256_setzero_ps();
    const __m256 scale = _mm256_set1_ps(0x1p24f);
    const __m256 minus_inf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    const __m256 qnan = _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN());
    const __m256i byte = _mm256_set1_epi32(0xff), bias = _mm256_set1_epi32(127), bias_tiny = _mm256_set1_epi32(151);
    for (; i + 8 <= n; i += 8) {
        side.step();
        const __m256 xv = _mm256_loadu_ps(x + i);
        const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(xv, flt_min, _CMP_GE_OQ), _mm256_cmp_ps(xv, flt_max, _CMP_LE_OQ));
        // In this branch the sign bit is known to be clear, so a plain shift yields the exponent.
        // The general path below has to mask the exponent to eight bits because negative inputs
        // pass through it.
        if (_mm256_movemask_ps(ok) == 255) {
            const __m256i bits = _mm256_castps_si256(xv);
            _mm256_storeu_ps(y + i, log2_series_x8(bits, _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), bias)));
            continue;
        }
        // Subnormal values have no usable exponent field, so they are first multiplied by 2^24 and
        // later given the bias 151 = 127 + 24. For 2^−140 the scaled value is 2^−116 with stored
        // exponent 11, and 11 − 151 restores −140. Zero and negative lanes are scaled too, but
        // their results are replaced below.
        const __m256 tiny = _mm256_cmp_ps(xv, flt_min, _CMP_LT_OQ);
        const __m256 xs = _mm256_blendv_ps(xv, _mm256_mul_ps(xv, scale), tiny);
        const __m256i bits = _mm256_castps_si256(xs);
        const __m256i e = _mm256_sub_epi32(
            _mm256_and_si256(_mm256_srli_epi32(bits, 23), byte),
            _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(bias), _mm256_castsi256_ps(bias_tiny), tiny)));
        const __m256 r = log2_series_x8(bits, e);
        const __m256 normal = _mm256_and_ps(_mm256_cmp_ps(xv, zero, _CMP_GT_OQ), _mm256_cmp_ps(xv, flt_max, _CMP_LE_OQ));
        // Results for the lanes the series cannot serve: zero gives minus infinity, plus infinity
        // gives itself, and negative values and not-a-number give a quiet not-a-number.
        const __m256 special = _mm256_blendv_ps(_mm256_blendv_ps(qnan, xv, _mm256_cmp_ps(xv, zero, _CMP_GT_OQ)),
                                                minus_inf, _mm256_cmp_ps(xv, zero, _CMP_EQ_OQ));
        _mm256_storeu_ps(y + i, _mm256_blendv_ps(special, r, normal));
    }
    // The local copy must be written back, or the additions already made would be repeated by
    // whatever continues the sum.
    chain = side;
    return i;
}
#endif

// kesh_util_log2_array with side.step() once per four values (per eight on the wide path).
template <class Side>
void log2_array_with(const float* x, float* y, int n, Side& chain)
{
    // The index carries over from one stage to the next. On the wide path, n = 13 is handled as
    // eight values, then four, then one scalar. Each block is loaded before its results are
    // stored, so y may be the same array as x when nothing else reads x alongside.
    int i = 0;
#if LUMORA_KESH_AVX2
    // Relaxed ordering is enough because the flag protects no other data, and a thread that sees
    // an older setting merely takes the other path to the same bits.
    if (g_wide_lanes.load(std::memory_order_relaxed))
        i = log2_x8(x, y, n, chain);
#endif
    Side side = chain;
#if defined(__SSE4_1__)
    // kesh_util_log2's operations lane by lane, its choices as blends.
    const __m128 flt_min = _mm_set1_ps(FLT_MIN), flt_max = _mm_set1_ps(FLT_MAX), zero = _mm_setzero_ps();
    const __m128 scale = _mm_set1_ps(0x1p24f), one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
    const __m128 root2 = _mm_set1_ps(1.41421356f);
    const __m128 c0 = _mm_set1_ps(2.88539008f), c1 = _mm_set1_ps(0.961796694f), c2 = _mm_set1_ps(0.577078016f);
    const __m128 c3 = _mm_set1_ps(0.412198583f), c4 = _mm_set1_ps(0.320598898f);
    const __m128 minus_inf = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    const __m128 qnan = _mm_set1_ps(std::numeric_limits<float>::quiet_NaN());
    const __m128i mant = _mm_set1_epi32(0x007fffff), exp_one = _mm_set1_epi32(0x3f800000);
    const __m128i byte = _mm_set1_epi32(0xff), bias = _mm_set1_epi32(127), bias_tiny = _mm_set1_epi32(151);
    // e + log2 m for a float 2^e·m given by its bits (e before m is folded below √2).
    auto series = [&](__m128i bits, __m128i e) {
        __m128 m = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(bits, mant), exp_one));
        const __m128 high = _mm_cmpgt_ps(m, root2);
        m = _mm_blendv_ps(m, _mm_mul_ps(m, half), high);
        e = _mm_sub_epi32(e, _mm_castps_si128(high));  // a true lane is −1
        const __m128 sv = _mm_div_ps(_mm_sub_ps(m, one), _mm_add_ps(m, one));
        const __m128 s2 = _mm_mul_ps(sv, sv);
        __m128 p = _mm_add_ps(c3, _mm_mul_ps(s2, c4));
        p = _mm_add_ps(c2, _mm_mul_ps(s2, p));
        p = _mm_add_ps(c1, _mm_mul_ps(s2, p));
        p = _mm_add_ps(c0, _mm_mul_ps(s2, p));
        return _mm_add_ps(_mm_cvtepi32_ps(e), _mm_mul_ps(sv, p));
    };
    for (; i + 4 <= n; i += 4) {
        side.step();
        const __m128 xv = _mm_loadu_ps(x + i);
        // Four positive normal values (nearly every magnitude) need neither the scaling of tiny
        // values nor the special results.
        if (_mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(xv, flt_min), _mm_cmple_ps(xv, flt_max))) == 15) {
            const __m128i bits = _mm_castps_si128(xv);
            _mm_storeu_ps(y + i, series(bits, _mm_sub_epi32(_mm_srli_epi32(bits, 23), bias)));
            continue;
        }
        const __m128 tiny = _mm_cmplt_ps(xv, flt_min);
        const __m128 xs = _mm_blendv_ps(xv, _mm_mul_ps(xv, scale), tiny);
        const __m128i bits = _mm_castps_si128(xs);
        const __m128i e = _mm_sub_epi32(_mm_and_si128(_mm_srli_epi32(bits, 23), byte),
                                        _mm_castps_si128(_mm_blendv_ps(_mm_castsi128_ps(bias), _mm_castsi128_ps(bias_tiny), tiny)));
        const __m128 r = series(bits, e);
        const __m128 normal = _mm_and_ps(_mm_cmpgt_ps(xv, zero), _mm_cmple_ps(xv, flt_max));
        const __m128 special =
            _mm_blendv_ps(_mm_blendv_ps(qnan, xv, _mm_cmpgt_ps(xv, zero)), minus_inf, _mm_cmpeq_ps(xv, zero));
        _mm_storeu_ps(y + i, _mm_blendv_ps(special, r, normal));
    }
#endif
    for (; i < n; ++i)
        y[i] = kesh_util_log2(x[i]);
    chain = side;
}

}  // namespace

void kesh_util_log2_array(const float* x, float* y, int n)
{
    no_side none;
    log2_array_with(x, y, n, none);
}

void kesh_util_log2_array_and_moment(const float* x, float* y, int n, int from, int to, float hz, float* weighted,
                                     float* total)
{
    // This is a bound for the accompanying sum and not a promise. With n = 13 on the wide path it
    // is 1 while step() is called twice; the second call finds nothing to do, and finish() covers
    // the bins that remain.
    int steps = n / 4;
#if LUMORA_KESH_AVX2
    if (g_wide_lanes.load(std::memory_order_relaxed))
        steps = n / 8;
#endif
    // The moment is still reading x after parts of y have been stored, so y must not overlap the
    // summed bins here, unlike in the plain conversion.
    moment_sums<3> sums(x, from, to, hz, steps, *weighted, *total);
    log2_array_with(x, y, n, sums);
    sums.finish();
    *weighted = sums.weighted;
    *total = sums.total;
}

namespace {

// log10 of x = 2^e·m, m in [√½, √2), as e·log10 2 + log10 c + log10(1 + r) with r = (m − c)/c for
// the nearest of 128 centres c per octave. In double, r is below 1/128 and the sum is good to far
// below a float's rounding step, so the one rounding to float is nearly always the exact one.
constexpr double kLog10Of2 = 0x1.34413509f79ffp-2;
constexpr double kLog10OfE = 0x1.bcb7b1526e50ep-2;

// One row per stretch of mantissa values: its centre, the reciprocal that turns the division by c
// into a multiplication, and the centre's logarithm.
struct log10_row {
    double c;
    double inv_c;
    double log10_c;
};

// ln c = 2·atanh((c − 1)/(c + 1)); for c in [0.5, 2) the series is past double precision by 24 terms.
constexpr double log10_by_series(double c)
{
    const double s = (c - 1.0) / (c + 1.0);
    const double s2 = s * s;
    // Horner's scheme over the odd powers, from k = 47 down to 1, so the smallest terms are
    // combined first. At c = 0.5, s is −1/3 and each further term is at least nine times smaller
    // than the one before.
    double sum = 0.0;
    for (int k = 47; k >= 1; k -= 2)
        sum = sum * s2 + 1.0 / k;
    return 2.0 * s * sum * kLog10OfE;
}

// Row (octave bit, top 7 mantissa bits) of m's float form; the rows either side of 1 take c = 1,
// so that values near 1 keep their relative precision and log10(1) is exactly 0.
constexpr std::array<log10_row, 256> kLog10Rows = [] {
    // The lower half of the table holds centres in [0.5, 1), the upper half those in [1, 2). Row
    // 64 has the centre 0.5·(1 + 64.5/128) = 0.751953125. Since m is kept in [√½, √2), lookups
    // reach rows 53 to 181.
    std::array<log10_row, 256> t{};
    for (int i = 0; i < 256; ++i) {
        const double octave = i >= 128 ? 1.0 : 0.5;
        const double c = i == 127 || i == 128 ? 1.0 : octave * (1.0 + ((i & 127) + 0.5) / 128.0);
        t[static_cast<size_t>(i)] = {c, 1.0 / c, i == 127 || i == 128 ? 0.0 : log10_by_series(c)};
    }
    return t;
}();

// log10(1 + r) for |r| < 1/128.
inline double log10_1p_small(double r)
{
    // Evaluates r − r²/2 + r³/3 − … − r⁶/6 from the inside out and scales from natural to base-10
    // logarithm. The first term left out, r⁷/7, is below 3e-16 for the permitted r. The vector
    // versions repeat these operations in the same order, so a change here has to be made there as
    // well.
    double p = r * (-1.0 / 6.0) + 1.0 / 5.0;
    p = p * r - 1.0 / 4.0;
    p = p * r + 1.0 / 3.0;
    p = p * r - 1.0 / 2.0;
    p = p * r + 1.0;
    return p * r * kLog10OfE;
}

}  // namespace

float kesh_util_log10f(float x)
{
    const uint32_t hx = std::bit_cast<uint32_t>(x);
    // One unsigned comparison separates positive normal numbers from the rest. Zero and subnormals
    // wrap round to huge values, while infinity, not-a-number and numbers with the sign bit set
    // lie at or above the limit; all of these go to the library function.
    if (hx - 0x00800000u >= 0x7f000000u)
        return std::log10(x);
    // 0x3f3504f3 is the bit pattern of √½. Subtracting it before the shift puts the change of
    // exponent at √½ instead of at 1, so m falls in [√½, √2). For 3 this gives e = 2 and m = 0.75;
    // for 2 it gives e = 1 and m = 1.
    const int32_t e = static_cast<int32_t>(hx - 0x3f3504f3u) >> 23;
    const uint32_t mb = hx - (static_cast<uint32_t>(e) << 23);
    // The eight bits are the lowest exponent bit, which tells [0.5, 1) from [1, 2), followed by
    // the top seven mantissa bits.
    const log10_row& row = kLog10Rows[(mb >> 16) & 255u];
    const double m = static_cast<double>(std::bit_cast<float>(mb));
    const double r = (m - row.c) * row.inv_c;  // m − c is exact
    // The grouping is part of the result: exponent part and table value are added first and the
    // small correction last. The vector forms group the same way, which is needed for equal bits.
    return static_cast<float>((static_cast<double>(e) * kLog10Of2 + row.log10_c) + log10_1p_small(r));
}

namespace {

// 1/c and log10 c of each row side by side, so that one load fetches a lane's pair.
struct alignas(16) log10_pair {
    // The pair must stay 16 bytes in size and alignment: the vector code forms its byte offsets as
    // the row number times 16 and fetches the rows with aligned loads.
    double inv_c;
    double log10_c;
};

constexpr std::array<log10_pair, 256> kLog10Pairs = [] {
    std::array<log10_pair, 256> t{};
    for (size_t i = 0; i < 256; ++i)
        t[i] = {kLog10Rows[i].inv_c, kLog10Rows[i].log10_c};
    return t;
}();

}  // namespace

namespace {

// The serial sum s + a[0] + a[1] + … added one at a time in order, K terms per step of a loop whose
// own work is independent of it, so that the chain of additions waits in that work's shadow instead
// of on its own after it. A step is K bare additions: that loop is bound by how much of its work
// is in flight at once, and every extra instruction here would hold some back. What the steps
// leave, finish() adds.
template <int K>
struct serial_sum {
    const float* a;
    const float* stop;  // where the steps end: K terms fit before it
    const float* end;
    float s;

    // A null pointer with m = 0 gives an empty range, so the plain conversion can use the same
    // code. With m = 10, K = 4 and five steps, two whole groups fit, stop lies 8 terms in, and
    // finish() adds the last 2.
    serial_sum(const float* from, int m, float start, int steps)
        : a(from), stop(from + std::min(m > 0 ? m / K : 0, steps > 0 ? steps : 0) * K), end(from + (m > 0 ? m : 0)),
          s(start)
    {
    }
    inline void step()
    {
        if (a < stop) {
            for (int j = 0; j < K; ++j)
                s += a[j];
            a += K;
        }
    }
    float finish()
    {
        // The remaining terms follow in order, so the total is the same serial sum whatever lane
        // width the host loop used. With no terms at all the starting value is returned.
        while (a < end)
            s += *a++;
        return s;
    }
};

void log10f_tail(const float* x, float* y, int i, int n)
{
    for (; i < n; ++i)
        y[i] = kesh_util_log10f(x[i]);
}

#if defined(__SSE4_1__)
// kesh_util_log10f's steps on four values, the double part in two pairs of lanes; lanes that hold
// no positive normal number are done again by the scalar form. A row's centre c is m's float form
// with the bits below the row's cut at half way (1 for the two rows either side of 1), so m − c is
// exact in float and converts to the scalar form's m − c. Returns where it stopped.
int log10f_x4(const float* x, float* y, int n, serial_sum<4>& chain)
{
    // A local copy stays in registers: the stores to y could otherwise alias it.
    auto sum = chain;
    int i = 0;
    const __m128i lowest = _mm_set1_epi32(0x00800000), span = _mm_set1_epi32(0x7f000000);
    const __m128i root_half = _mm_set1_epi32(0x3f3504f3), row_bits = _mm_set1_epi32(255);
    const __m128i row_cut = _mm_set1_epi32(static_cast<int>(0xffff0000u)), row_half = _mm_set1_epi32(0x8000);
    const __m128i below_one = _mm_set1_epi32(0x3f7f), at_one = _mm_set1_epi32(0x3f80);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128d log10_2 = _mm_set1_pd(kLog10Of2), log10_e = _mm_set1_pd(kLog10OfE);
    const auto* pairs = reinterpret_cast<const char*>(kLog10Pairs.data());
    // Computes two logarithms. The 64-bit word carries two row offsets, the low half for the first
    // lane. Unpacking the two loaded rows gathers both reciprocals in one register and both table
    // logarithms in another. The floats in d convert to double exactly.
    auto pair = [&](__m128 d, __m128d e, uint64_t offsets) {
        const __m128d a = _mm_load_pd(reinterpret_cast<const double*>(pairs + static_cast<uint32_t>(offsets)));
        const __m128d b = _mm_load_pd(reinterpret_cast<const double*>(pairs + (offsets >> 32)));
        const __m128d r = _mm_mul_pd(_mm_cvtps_pd(d), _mm_unpacklo_pd(a, b));
        __m128d p = _mm_add_pd(_mm_mul_pd(r, _mm_set1_pd(-1.0 / 6.0)), _mm_set1_pd(1.0 / 5.0));
        p = _mm_add_pd(_mm_mul_pd(p, r), _mm_set1_pd(-1.0 / 4.0));
        p = _mm_add_pd(_mm_mul_pd(p, r), _mm_set1_pd(1.0 / 3.0));
        p = _mm_add_pd(_mm_mul_pd(p, r), _mm_set1_pd(-1.0 / 2.0));
        p = _mm_add_pd(_mm_mul_pd(p, r), _mm_set1_pd(1.0));
        p = _mm_mul_pd(_mm_mul_pd(p, r), log10_e);
        const __m128d base = _mm_add_pd(_mm_mul_pd(e, log10_2), _mm_unpackhi_pd(a, b));
        return _mm_cvtpd_ps(_mm_add_pd(base, p));
    };
    for (; i + 4 <= n; i += 4) {
        sum.step();
        const __m128i hx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        // SSE has no unsigned integer comparison, so the scalar form's single test becomes two
        // signed ones: at least 0 and below the span. Zero and subnormals turn negative here;
        // infinity and not-a-number exceed the span.
        const __m128i t0 = _mm_sub_epi32(hx, lowest);
        const __m128i normal = _mm_and_si128(_mm_cmpgt_epi32(t0, _mm_set1_epi32(-1)), _mm_cmplt_epi32(t0, span));
        const __m128i e = _mm_srai_epi32(_mm_sub_epi32(hx, root_half), 23);
        const __m128i mb = _mm_sub_epi32(hx, _mm_slli_epi32(e, 23));
        const __m128i top = _mm_srli_epi32(mb, 16);
        const __m128i unit = _mm_or_si128(_mm_cmpeq_epi32(top, below_one), _mm_cmpeq_epi32(top, at_one));
        // Rebuilding the centre from the bits avoids a third table load. For m = 0.75 (0x3f400000)
        // it gives 0x3f408000, which is 0.751953125, the same value as the centre of row 64, so d
        // is −0.001953125.
        const __m128 c = _mm_blendv_ps(_mm_castsi128_ps(_mm_or_si128(_mm_and_si128(mb, row_cut), row_half)), one,
                                       _mm_castsi128_ps(unit));
        const __m128 d = _mm_sub_ps(_mm_castsi128_ps(mb), c);
        // Byte offsets of the four rows, two to a 64-bit word.
        const __m128i offsets = _mm_slli_epi32(_mm_and_si128(top, row_bits), 4);
        const uint64_t o01 = static_cast<uint64_t>(_mm_cvtsi128_si64(offsets));
        const uint64_t o23 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(offsets, offsets)));
        const __m128 lo = pair(d, _mm_cvtepi32_pd(e), o01);
        const __m128 hi = pair(_mm_movehl_ps(d, d), _mm_cvtepi32_pd(_mm_unpackhi_epi64(e, e)), o23);
        const int mask = _mm_movemask_ps(_mm_castsi128_ps(normal));
        if (mask == 15) {
            _mm_storeu_ps(y + i, _mm_movelh_ps(lo, hi));
        } else {
            alignas(16) float in[4];  // y may be x: the inputs as loaded
            alignas(16) float out[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(in), hx);
            _mm_store_ps(out, _mm_movelh_ps(lo, hi));
            // Only lanes outside the normal range are recomputed; the others keep the vector
            // result, so one zero in a block does not change its neighbours.
            for (int j = 0; j < 4; ++j)
                y[i + j] = mask & (1 << j) ? out[j] : kesh_util_log10f(in[j]);
        }
    }
    chain = sum;
    return i;
}
#endif

#if LUMORA_KESH_AVX2
// log10 of four values from their d = m − c, e and rows at byte offsets o, as the four-lane pairs.
LUMORA_AVX2 inline __m128 log10_quad(__m128 d, __m128i e, const uint32_t* o)
{
    const auto* pairs = reinterpret_cast<const char*>(kLog10Pairs.data());
    auto row = [pairs](uint32_t offset) { return _mm_load_pd(reinterpret_cast<const double*>(pairs + offset)); };
    // Rows 0 and 2 go into one register and rows 1 and 3 into the other because the 256-bit unpack
    // works within each 128-bit half. After it, the reciprocals and logarithms stand in lane order
    // 0, 1, 2, 3.
    const __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(row(o[0])), row(o[2]), 1);
    const __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(row(o[1])), row(o[3]), 1);
    const __m256d r = _mm256_mul_pd(_mm256_cvtps_pd(d), _mm256_unpacklo_pd(a, b));
    __m256d p = _mm256_add_pd(_mm256_mul_pd(r, _mm256_set1_pd(-1.0 / 6.0)), _mm256_set1_pd(1.0 / 5.0));
    p = _mm256_add_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(-1.0 / 4.0));
    p = _mm256_add_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(1.0 / 3.0));
    p = _mm256_add_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(-1.0 / 2.0));
    p = _mm256_add_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(1.0));
    p = _mm256_mul_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(kLog10OfE));
    const __m256d base =
        _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(e), _mm256_set1_pd(kLog10Of2)), _mm256_unpackhi_pd(a, b));
    return _mm256_cvtpd_ps(_mm256_add_pd(base, p));
}

// log10f_x4's operations on eight values, the double part in two quadruples of lanes: the same bits.
LUMORA_AVX2 int log10f_x8(const float* x, float* y, int n, serial_sum<8>& chain)
{
    // A local copy stays in registers: the stores to y could otherwise alias it.
    auto sum = chain;
    int i = 0;
    const __m256i lowest = _mm256_set1_epi32(0x00800000), span = _mm256_set1_epi32(0x7f000000);
    const __m256i root_half = _mm256_set1_epi32(0x3f3504f3), row_bits = _mm256_set1_epi32(255);
    const __m256i row_cut = _mm256_set1_epi32(static_cast<int>(0xffff0000u)), row_half = _mm256_set1_epi32(0x8000);
    const __m256i below_one = _mm256_set1_epi32(0x3f7f), at_one = _mm256_set1_epi32(0x3f80);
    const __m256 one = _mm256_set1_ps(1.0f);
    for (; i + 8 <= n; i += 8) {
        sum.step();
        const __m256i hx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
        const __m256i t0 = _mm256_sub_epi32(hx, lowest);
        // The upper bound is written as span > t0 because AVX2 offers just the greater-than
        // comparison for integers.
        const __m256i normal =
            _mm256_and_si256(_mm256_cmpgt_epi32(t0, _mm256_set1_epi32(-1)), _mm256_cmpgt_epi32(span, t0));
        const __m256i e = _mm256_srai_epi32(_mm256_sub_epi32(hx, root_half), 23);
        const __m256i mb = _mm256_sub_epi32(hx, _mm256_slli_epi32(e, 23));
        const __m256i top = _mm256_srli_epi32(mb, 16);
        const __m256i unit = _mm256_or_si256(_mm256_cmpeq_epi32(top, below_one), _mm256_cmpeq_epi32(top, at_one));
        const __m256 c = _mm256_blendv_ps(
            _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(mb, row_cut), row_half)), one, _mm256_castsi256_ps(unit));
        const __m256 d = _mm256_sub_ps(_mm256_castsi256_ps(mb), c);
        // The eight offsets go through memory: the first four serve the lower quadruple and o + 4
        // the upper one.
        alignas(32) uint32_t o[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(o), _mm256_slli_epi32(_mm256_and_si256(top, row_bits), 4));
        const __m128 lo = log10_quad(_mm256_castps256_ps128(d), _mm256_castsi256_si128(e), o);
        const __m128 hi = log10_quad(_mm256_extractf128_ps(d, 1), _mm256_extracti128_si256(e, 1), o + 4);
        const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(normal));
        if (mask == 255) {
            _mm256_storeu_ps(y + i, _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1));
        } else {
            alignas(32) float in[8];  // y may be x: the inputs as loaded
            alignas(32) float out[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(in), hx);
            _mm_store_ps(out, lo);
            _mm_store_ps(out + 4, hi);
            for (int j = 0; j < 8; ++j)
                y[i + j] = mask & (1 << j) ? out[j] : kesh_util_log10f(in[j]);
        }
    }
    chain = sum;
    return i;
}
#endif

float log10f_array_with(const float* x, float* y, int n, const float* a, int m, float s)
{
    int i = 0;
#if LUMORA_KESH_AVX2
    if (g_wide_lanes.load(std::memory_order_relaxed)) {
        // The sum lives beside the conversion, so a must not overlap y: terms are read while
        // results are being stored. With n = 16 and m = 20, two steps add 16 terms and finish()
        // the other 4.
        serial_sum<8> sum(a, m, s, n / 8);
        i = log10f_x8(x, y, n, sum);
        log10f_tail(x, y, i, n);
        return sum.finish();
    }
#endif
#if defined(__SSE4_1__)
    serial_sum<4> sum(a, m, s, n / 4);
    i = log10f_x4(x, y, n, sum);
#else
    // Without the vector loop there is nothing to run alongside, so no steps are planned and
    // finish() does the whole sum.
    serial_sum<4> sum(a, m, s, 0);
#endif
    log10f_tail(x, y, i, n);
    return sum.finish();
}

}  // namespace

// The empty sum range makes this a plain conversion. It works in place, since each block or value
// is read before it is written.
void kesh_util_log10f_array(const float* x, float* y, int n) { log10f_array_with(x, y, n, nullptr, 0, 0.0f); }

float kesh_util_log10f_array_and_sum(const float* x, float* y, int n, const float* a, int m, float s)
{
    return log10f_array_with(x, y, n, a, m, s);
}

bool kesh_util_wide_lanes()
{
#if LUMORA_KESH_AVX2
    return g_wide_lanes.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

bool kesh_util_use_wide_lanes(bool on)
{
#if LUMORA_KESH_AVX2
    // The request is combined with what the processor supports, and the value returned is the
    // setting in force. Asking for wide lanes where AVX2 is missing therefore gives false and
    // leaves the narrower path on.
    g_wide_lanes.store(on && __builtin_cpu_supports("avx2"), std::memory_order_relaxed);
    return g_wide_lanes.load(std::memory_order_relaxed);
#else
    (void)on;
    return false;
#endif
}

float kesh_util_rms_of_sum(float sum, int n)
{
    if (n <= 0)
        return -120.0f;
    if (sum == 0.0f)
        return -120.0f;
    const float root = std::sqrt(sum / static_cast<float>(n));
    // A very small sum can underflow to zero in the division by n, so the root is tested again
    // before the logarithm.
    if (root == 0.0f)
        return -120.0f;
    const float db = std::log2(root) * 0.30103f * 20.0f;
    // Unlike kesh_util_amp_to_db, this holds small non-zero levels at −120 dB too. A not-a-number
    // sum fails the comparison and is passed on to the caller.
    return db < -120.0f ? -120.0f : db;
}

// 1.442695 is 1/ln 2, so the product counts octaves from 440 Hz, 12 notes each: 880 Hz gives 12 +
// 69 = 81. A frequency of 0 gives minus infinity.
float freq_to_midi(float hz) { return std::log(440.0f / hz) * -12.0f * 1.442695f + 69.0f; }

float midi_to_freq(float note)
{
    return static_cast<float>(440.0 * std::pow(2.0, (static_cast<double>(note) - 69.0) / 12.0));
}

float semitones_to_freq_ratio(float semitones)
{
    return static_cast<float>(std::pow(2.0, static_cast<double>(semitones) / 12.0));
}

// The factor inside is 1/700, so 700 Hz becomes 2595·log10 2, about 781 mel. mel_to_freq undoes
// this with the same two constants; they have to be changed together.
float freq_to_mel(float hz) { return 2595.0f * std::log10(1.0f + hz * 0.0014285714f); }

float mel_to_freq(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

// The bandwidth grows linearly with frequency, from 24.7 Hz at 0 to about 132.6 Hz at 1000 Hz.
float kesh_util_get_erb(float hz) { return static_cast<float>(24.7 * (0.00437 * static_cast<double>(hz) + 1.0)); }

double samples_to_time_secs(int samples, int rate)
{
    if (rate == 0)
        return 0.0;
    return static_cast<double>(samples) / static_cast<double>(rate);
}

int time_secs_to_samples(int rate, double seconds)
{
    // Product in single precision, then half away from zero; held to the int range.
    const float r = std::round(static_cast<float>(static_cast<double>(rate) * seconds));
    if (std::isnan(r))
        return 0;
    if (r <= -2147483648.0f)
        return std::numeric_limits<int>::min();
    // The largest int has no exact float form, so the test is against 2^31, the first value that
    // no longer fits. Converting such a value directly would be undefined.
    if (r >= 2147483648.0f)
        return std::numeric_limits<int>::max();
    return static_cast<int>(r);
}

float tesmar_util_convert_slider_val_to_db(float position)
{
    // Two straight pieces meet at −12 dB in the middle of the slider. The upper half covers 21 dB
    // up to 9, the lower half 36 dB down to −48; position 0.75 gives 0.25·2·21 − 12 = −1.5 dB.
    // Positions outside 0 to 1 are extrapolated.
    if (position >= 0.5f)
        return (position - 0.5f) * 2.0f * 21.0f - 12.0f;
    return position * 2.0f * 36.0f - 48.0f;
}

float tesmar_util_convert_db_to_slider_val(float db)
{
    if (db > 9.0f)
        return 1.0f;
    if (db < -48.0f)
        return 0.0f;
    // Inverse of the upper piece: −1.5 dB gives 10.5/21·0.5 + 0.5 = 0.75. Exactly −12 dB takes the
    // lower formula, which also yields 0.5, so the two pieces join without a jump.
    if (db > -12.0f)
        return (db + 12.0f) / 21.0f * 0.5f + 0.5f;
    return (db + 48.0f) / 36.0f * 0.5f;
}

int kesh_util_calc_log_fft_size(int n)
{
    // The recognised sizes are the powers of two from 64 to 8192; 512 gives 9.
    for (int k = 6; k <= 13; ++k)
        if (n == (1 << k))
            return k;
    return 1024;
}

int kesh_util_constrain_int_val(int x, int low, int high)
{
    if (x < low)
        return low;
    if (x > high)
        return high;
    return x;
}

int tesmar_wrap_int_in_range(int a, int n)
{
    if (n <= 0)
        return 0;
    // A negative value is raised by a single period, so a must be no lower than −n for the result
    // to be in range: −3 with n = 10 gives 7. Large positive values are reduced fully, 23 to 3.
    if (a < 0)
        return a + n;
    if (a < n)
        return a;
    return a % n;
}

bool tesmar_util_is_close_enough(float a, float b, float tolerance) { return std::fabs(a - b) < tolerance; }

// This build's platform.
const char* get_platform_name() { return "linux"; }

// ---- Tables and interpolation -------------------------------------------------------------------

void powFastSetTable(float lower, float upper)
{
    // The negated comparison rejects not-a-number bounds as well. Returning before the once-call
    // matters: a bad range does not use up the single chance to set the table.
    if (!(upper > lower) || !std::isfinite(lower) || !std::isfinite(upper)) {
        LOG_AT(3, "invalid fast pow range: %f to %f", static_cast<double>(lower), static_cast<double>(upper));
        return;
    }
    // The first valid range wins for the life of the process. Callers arriving meanwhile wait
    // here, so the bounds compared below are finished values.
    std::call_once(g_fast_pow_once, [lower, upper] {
        powFastFillTable(g_fast_pow_table, lower, upper);
        g_fast_pow_lower = lower;
        g_fast_pow_upper = upper;
        // This store must stay last. Its release order pairs with the acquire load in
        // powFastLookup: a thread that sees the flag also sees the complete table and both bounds.
        g_fast_pow_ready.store(true, std::memory_order_release);
    });
    if (g_fast_pow_lower != lower || g_fast_pow_upper != upper)
        LOG_AT(3, "fast pow table already set for %f to %f; keeping it", static_cast<double>(g_fast_pow_lower),
               static_cast<double>(g_fast_pow_upper));
}

void powFastFillTable(float* table, float lower, float upper)
{
    // The range is cut into 2048 equal steps, so upper must exceed lower. With −100 to 28 dB there
    // are 16 entries per dB, and entry 1600 stands for 0 dB and holds 1.
    const float mul = 2048.0f / (upper - lower);
    for (int k = 0; k < FAST_POW_TABLE_SIZE; ++k) {
        const float db = static_cast<float>(k) / mul + lower;
        table[k] = static_cast<float>(std::pow(10.0, static_cast<double>(db * 0.05f)));
    }
}

float powFastLookup(float db)
{
    // The caller need not set up the table first; without it each call costs a full power. Results
    // may differ slightly before and after publication, because the table path is an
    // interpolation.
    if (g_fast_pow_ready.load(std::memory_order_acquire))
        return powFastInterpolate(g_fast_pow_table, g_fast_pow_lower, g_fast_pow_upper, db);
    return static_cast<float>(std::pow(10.0, static_cast<double>(db) * 0.05));
}

void initialize_tables()
{
    std::call_once(g_exp_sin_once, [] {
        // The exponent runs from −8 in steps of 1/64, so entry 512 holds e^0 = 1. The sine table
        // advances 1/1024 of a turn per entry, which puts its peak of 1 at entry 256.
        for (int k = 0; k < EXP_TABLE_SIZE; ++k)
            g_exp_table[k] = static_cast<float>(std::exp(k / 64.0 - 8.0));
        for (int k = 0; k < SIN_TABLE_SIZE; ++k)
            g_sin_table[k] = static_cast<float>(std::sin(2.0 * kPi * k / 1024.0));
    });
}

cos_table* init_cos_table()
{
    auto* t = static_cast<cos_table*>(std::calloc(1, sizeof(cos_table)));
    if (!t)
        return nullptr;
    t->cos = static_cast<float*>(std::calloc(1025, sizeof(float)));
    t->sin = static_cast<float*>(std::calloc(1025, sizeof(float)));
    // Because the structure was zeroed, an array that could not be allocated is a null pointer
    // here, and the common free function can release whatever was obtained.
    if (!t->cos || !t->sin) {
        LOG_AT(3, "malloc failed");
        free_cos_table(t);
        return nullptr;
    }
    // This is 1024/2π, the number of table steps per radian, so it is tied to the size set next.
    t->phase_scale = 162.97466f;
    t->size = 1024;
    fill_cos_table(t->cos, t->sin);
    return t;
}

const cos_table* get_static_cos_table()
{
    static float cos_values[1025];
    static float sin_values[1025];
    // A function-local static is initialised exactly once, thread-safely.
    static const cos_table table = [] {
        fill_cos_table(cos_values, sin_values);
        return cos_table{cos_values, sin_values, 162.97466f, 1024};
    }();
    // The table and its arrays have static storage and are shared by the whole process. The
    // pointer must never be given to free_cos_table, which releases heap memory from
    // init_cos_table.
    return &table;
}

void free_cos_table(cos_table* table)
{
    if (!table) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(table->cos);
    std::free(table->sin);
    std::free(table);
}

float fast_cosine(const cos_table* table, float phase_cycles)
{
    // The wrapped phase is below 1 and multiplying by 1024 is exact in float, so the index is at
    // most 1023 and its right neighbour is the extra last entry.
    const float x = wrap_cycles(phase_cycles) * static_cast<float>(table->size);
    const int i = static_cast<int>(x);
    const float f = x - static_cast<float>(i);
    return table->cos[i] + (table->cos[i + 1] - table->cos[i]) * f;
}

float safer_faster_cosine_1024(const cos_table* table, float phase_cycles)
{
    return interp_masked_1024(table->cos, wrap_cycles(phase_cycles) * 1024.0f);
}

float linear_interp_safe_1024(const float* table, float position) { return interp_masked_1024(table, position); }

float fast_cosine_from_phase(const cos_table* table, float phase)
{
    // The half turn added moves the origin: phase 0 reads position 512, where the cosine is −1.
    // The value returned is therefore the cosine of phase + π, and the sine function below shifts
    // in the same way. The index mask takes care of phases outside one turn.
    const float pos = static_cast<float>(static_cast<double>(table->phase_scale) * (static_cast<double>(phase) + kPi));
    return interp_masked_1024(table->cos, pos);
}

float fast_sine_from_phase(const cos_table* table, float phase)
{
    const float pos = static_cast<float>(static_cast<double>(table->phase_scale) * (static_cast<double>(phase) + kPi));
    return interp_masked_1024(table->sin, pos);
}

void tesmar_util_pol_to_rect(const float* cos, const float* magnitude, const float* phase, float* re, float* im,
                             int n)
{
    for (int k = 0; k < n; ++k) {
        const float m = magnitude[k];
        const float ph = phase[k];
        // Brings the phase into one turn before scaling, which keeps the table fraction precise
        // for large phases. Magnitude and phase are both read before anything is written, so re
        // and im may reuse those arrays.
        const float r = ph - std::floor(ph * 0.15915494f) * kTwoPiF;
        float a = r * 162.97466f;
        // An infinite or undefined phase is treated as angle 0, so the magnitude goes entirely
        // into the real part.
        if (!(std::fabs(a) < 1e9f))
            a = 0.0f;
        const float fl = std::floor(a);
        const int i = static_cast<int>(static_cast<long long>(fl) & 1023);
        // The sine is read from the cosine table three quarters of a turn ahead. At a phase of
        // π/2, i is 256 and j wraps to 0, where the cosine is 1. The same fraction serves both
        // reads because 768 is a whole number of entries.
        const int j = (i + 768) & 1023;
        const float f = a - fl;
        const float c = cos[i] + (cos[i + 1] - cos[i]) * f;
        const float s = cos[j] + (cos[j + 1] - cos[j]) * f;
        re[k] = c * m;
        im[k] = s * m;
    }
}

float linear_interp_float(const float* table, float position)
{
    // There is no range check: the position must not be negative, and the entry after its whole
    // part must exist even when the fraction is 0.
    const int i = static_cast<int>(position);
    return table[i] + (table[i + 1] - table[i]) * (position - static_cast<float>(i));
}

double linear_interp_double(const double* table, float position)
{
    const int i = static_cast<int>(position);
    const double f = static_cast<double>(position - static_cast<float>(i));
    return (1.0 - f) * table[i] + f * table[i + 1];
}

float linear_interp_two_values(float t, float a, float b) { return a + t * (b - a); }

float kesh_util_parabolic_interpolation(int index, float left, float centre, float right)
{
    // Vertex of the parabola through three neighbouring values, for a peak or a dip alike. At
    // index 10 with values 1, 3, 2 the denominator is −3 and the shift 0.5·(1 − 2)/−3 = 0.167, so
    // the vertex is at 10.167.
    const double denom = static_cast<double>(left) - 2.0 * static_cast<double>(centre) + static_cast<double>(right);
    if (denom == 0.0)
        return static_cast<float>(index);  // flat or straight: the centre is the vertex
    return static_cast<float>(index + 0.5 * (static_cast<double>(left) - static_cast<double>(right)) / denom);
}

float kesh_util_bpf_lookup(const bpf_point* points, int count, float x)
{
    if (!points || count < 1)
        return 0.0f;
    // Outside the points the end values are held. The points must be in ascending order of x,
    // because the search below stops at the first one not less than x.
    if (x >= points[count - 1].x)
        return points[count - 1].y;
    if (x <= points[0].x)
        return points[0].y;
    int i = 1;
    while (i < count - 1 && !(x <= points[i].x))
        ++i;
    const bpf_point& a = points[i - 1];
    const bpf_point& b = points[i];
    // For an ordinary x the segment found satisfies a.x < x ≤ b.x, so the divisor is positive even
    // when two points share an x. With points (100, 10) and (200, 0), x = 150 gives 10 − 10·50/100
    // = 5.
    return a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x);
}

// ---- Windowed sinc and lifter -------------------------------------------------------------------

sinc_table* init_sync_table(int taps)
{
    // The count must be even because the weights are made in mirrored halves, and it is capped
    // because callers hold the weights in arrays of the maximum size on the stack.
    if (taps < 2 || taps > SINC_TABLE_MAX_TAPS || taps % 2 != 0) {
        LOG_AT(4, "invalid sinc taps: %d", taps);
        return nullptr;
    }
    auto* t = static_cast<sinc_table*>(std::calloc(1, sizeof(sinc_table)));
    if (!t) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    t->table = static_cast<float*>(std::calloc(kSincSize + 1, sizeof(float)));
    if (!t->table) {
        LOG_AT(3, "malloc failed");
        std::free(t);
        return nullptr;
    }
    const int h = taps / 2;
    float* e = t->table;
    t->size = kSincSize;
    t->taps = taps;

    // One side of a sinc with h zero crossings under a falling half Hann window.
    e[0] = 1.0f;
    // Scales the table index so that the sine passes through zero h times over the table, once per
    // tap spacing.
    const float s = static_cast<float>(h * kPi / kSincSize);
    for (int k = 1; k <= kSincSize; ++k) {
        const float u = static_cast<float>(k) * s;
        // The added π turns the rising Hann half round: the window is near 1 at the start, 0.5 at
        // entry 2048 and 0 at the end.
        const double w = 0.5 - 0.5 * std::cos(kPi * k / kSincSize + kPi);
        e[k] = std::sin(u) / u * static_cast<float>(w);
    }
    // An integer division: 8 taps give 1024 table steps per tap, and a half count that does not
    // divide 4096 is rounded down to a whole step.
    t->steps = static_cast<float>(kSincSize / h);

    // Scale every set of tap weights (a position and its mirror, h zero crossings apart) to sum 1.
    int idx[SINC_TABLE_MAX_TAPS];
    // Each pass handles one fractional position. For 4 taps, p = 512 gathers entries 512, 2560,
    // 1536 and 3584; p = 1536 gathers the same set again, already summing to about 1. At p = 0
    // entry 2048 occurs in both halves, which is the double use handled below.
    for (int p = 0; static_cast<float>(p) < t->steps; ++p) {
        const float f = static_cast<float>(p) / t->steps;
        float pos = f * t->steps;
        for (int j = 0; j < h; ++j, pos += t->steps)
            idx[j] = static_cast<int>(std::lround(pos));
        pos = (1.0f - f) * t->steps;
        for (int j = 0; j < h; ++j, pos += t->steps)
            idx[h + j] = static_cast<int>(std::lround(pos));
        // The sum in double precision keeps the scaled set within float rounding of 1.
        double sum = 0.0;
        for (int j = 0; j < 2 * h; ++j) {
            idx[j] = kesh_util_constrain_int_val(idx[j], 0, kSincSize);
            sum += e[idx[j]];
        }
        if (sum == 0.0)
            continue;
        // An entry used twice in the set (both halves meet on it) counts twice in the sum but is
        // scaled once; scaling it twice would leave the set off 1.
        const double g = 1.0 / sum;
        for (int j = 0; j < 2 * h; ++j) {
            bool seen = false;
            for (int i = 0; i < j; ++i)
                seen = seen || idx[i] == idx[j];
            if (!seen)
                e[idx[j]] = static_cast<float>(e[idx[j]] * g);
        }
    }
    return t;
}

void tesmar_util_sinc_destroy(sinc_table* table)
{
    if (!table)
        return;
    std::free(table->table);
    std::free(table);
}

float tesmar_sinc_interpolate(const sinc_table* table, const float* x, float position)
{
    // The table must come from init_sync_table, whose limit on taps makes this array large enough.
    // x has to hold taps samples around the wanted point, which lies between its two middle ones;
    // the whole part of the position is ignored, so 7.25 and 0.25 give the same result.
    float c[SINC_TABLE_MAX_TAPS];
    tesmar_calculate_sinc_coefs_interp(table, c, position);
    float sum = 0.0f;
    for (int i = 0; i < table->taps; ++i)
        sum += c[i] * x[i];
    return sum;
}

void tesmar_calculate_sinc_coefs_interp(const sinc_table* table, float* c, float position)
{
    sinc_coefs(table, c, position, sinc_at_interp);
}

void tesmar_calculate_sinc_coefs(const sinc_table* table, float* c, float position)
{
    // Takes the nearest entry instead of interpolating, which saves work at the price of rounding
    // the position to a table step.
    sinc_coefs(table, c, position, sinc_at_nearest);
}

void kesh_util_init_sinc_table(const cos_table* table)
{
    if (!table)
        table = get_static_cos_table();  // every cosine table holds the same values
    std::call_once(g_lifter_once, [table] {
        // The first entry is set directly because the formula would divide 0 by 0 there.
        g_lifter_table[0] = 1.0f;
        for (int k = 1; k < LIFTER_TABLE_SIZE; ++k) {
            const float x = static_cast<float>(k) * 0.0030679328f;
            const float cycles = static_cast<float>(k) * 0.0009765533f;
            const float c = linear_interp_float(table->cos, (cycles - std::trunc(cycles)) * 1024.0f);
            const double sinc = std::sin(static_cast<double>(x)) / static_cast<double>(x);
            // A sinc lobe multiplied by a raised weight. Around entry 512 the sinc is about 0.637
            // and the cosine about −1, so the weight is 0.637·1.36, about 0.87; near entry 1024 it
            // falls close to 0.
            g_lifter_table[k] = static_cast<float>(sinc * (1.18 - 0.18 * static_cast<double>(c)));
        }
    });
}

namespace {

int lifter_len(int n, int rate, float f0)
{
    const float bin = static_cast<float>(rate) / static_cast<float>(n);
    // The quotient reduces to rate/f0, the length of one pitch period in samples: at 48000 Hz and
    // an f0 of 200 Hz it is about 240, whatever n is. Periods of n or more are cut to n, and a
    // negative f0 gives 0.
    const float q = static_cast<float>(n) / (f0 / bin);
    if (!(q < static_cast<float>(n)))
        return n;  // also an infinite or undefined quotient (f0 of 0 or not a number)
    if (!(q >= 0.0f))
        return 0;
    return static_cast<int>(q);
}

// The weight of coefficient i for a lifter of len coefficients (len ≥ 2, i ≤ len − 2).
inline float lifter_weight(int i, float scale)
{
    return linear_interp_float(g_lifter_table, static_cast<float>(i) * scale);
}

}  // namespace

int kesh_util_sinc_lifter(float* c, int n, int rate, float f0)
{
    if (!c || n <= 0)
        return -1;
    const int len = lifter_len(n, rate, f0);
    // Coefficients from len − 1 on are cleared, and the earlier ones are weighted below. With len
    // = 240, indices 0 to 238 survive and the return value, 239, is the first cleared index.
    for (int i = len > 0 ? len - 1 : 0; i < n; ++i)
        c[i] = 0.0f;
    if (len >= 2) {
        // Stretches the lifter table over the kept coefficients. The last one, i = len − 2, stays
        // below position 1024, so its right neighbour is still in the table.
        // kesh_util_init_sinc_table must have run first: with the table at zero, the whole array
        // would be cleared.
        const float scale = 1024.0f / static_cast<float>(len - 1);
        for (int i = 0; i <= len - 2; ++i)
            c[i] *= lifter_weight(i, scale);
    }
    return len - 1;
}

int kesh_util_sinc_lifter_length(int n, int rate, float f0) { return n > 0 ? lifter_len(n, rate, f0) : 0; }

int kesh_util_sinc_lifter_weights(float* w, int n, int rate, float f0)
{
    if (!w || n <= 0)
        return -1;
    // Writes the weights kesh_util_sinc_lifter would apply, for callers that reuse them while f0
    // stays the same. Entries from len − 1 on are left as they were, so the return value must be
    // used to limit the product and the caller clears the rest.
    const int len = lifter_len(n, rate, f0);
    if (len >= 2) {
        const float scale = 1024.0f / static_cast<float>(len - 1);
        for (int i = 0; i <= len - 2; ++i)
            w[i] = lifter_weight(i, scale);
    }
    return len - 1;
}

// ---- Array operations ---------------------------------------------------------------------------

void kesh_util_copy_array(const float* src, int src_index, float* dst, int dst_index, int n)
{
    // A moving copy, so source and destination may overlap within one array. Zero or negative
    // counts do nothing.
    if (n > 0)
        std::memmove(dst + dst_index, src + src_index, static_cast<size_t>(n) * sizeof(float));
}

void kesh_util_fill_array(float* x, int n, float value)
{
    for (int i = 0; i < n; ++i)
        x[i] = value;
}

void kesh_util_scale_array(float* x, int n, float factor)
{
    for (int i = 0; i < n; ++i)
        x[i] *= factor;
}

void halve_array(float* x, int n) { kesh_util_scale_array(x, n, 0.5f); }

void kesh_util_apply_ramp(float* x, int n, int ramp, float from, float to)
{
    // The first sample gets the starting gain, and the target is reached at index ramp: from 0 to
    // 1 over 4 samples the gains are 0, 0.25, 0.5, 0.75 and then 1. A ramp of 0 applies the target
    // from the first sample.
    const float step = ramp > 0 ? (to - from) / static_cast<float>(ramp) : 0.0f;
    float g = from;
    for (int i = 0; i < n; ++i) {
        if (i < ramp) {
            x[i] *= g;
            g += step;
        } else {
            x[i] *= to;
        }
    }
}

float kesh_util_dot_product(const float* a, const float* b, int n)
{
    float sum = 0.0f;
    for (int i = 0; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

float kesh_util_dot_product_4mul(const float* a, const float* b, int n)
{
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    // The length is rounded up to a multiple of four, so n = 5 reads eight values from each array.
    // Both must be that long, and the products of the extra values count in the sum unless they
    // are zero.
    const int n4 = n > 0 ? (n + 3) & ~3 : 0;
    for (int i = 0; i < n4; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    return (s1 + s0) + s2 + s3;
}

float kesh_util_get_abs_max(const float* x, int n)
{
    // Starting from 0 means an empty array, or one holding nothing but not-a-number values, gives
    // 0.
    float m = 0.0f;
    int i = 0;
#if defined(__SSE2__)
    // Four running maxima: a maximum does not depend on the order, and max(a, m) keeps m when a
    // is not a number, as the comparison below does.
    if (n >= 8) {
        const __m128 sign = _mm_set1_ps(-0.0f);
        __m128 v = _mm_setzero_ps();
        for (; i + 4 <= n; i += 4)
            v = _mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(x + i)), v);
        alignas(16) float lane[4];
        _mm_store_ps(lane, v);
        for (float l : lane)
            m = l > m ? l : m;
    }
#endif
    for (; i < n; ++i)
        if (std::fabs(x[i]) > m)
            m = std::fabs(x[i]);
    return m;
}

float kesh_util_get_max(const float* x, int n)
{
    // The starting value doubles as the answer for an empty array, and no value at or below −1e8
    // can replace it. kesh_util_get_min mirrors this with +1e8.
    float m = -1e8f;
    for (int i = 0; i < n; ++i)
        if (x[i] > m)
            m = x[i];
    return m;
}

float kesh_util_get_min(const float* x, int n)
{
    float m = 1e8f;
    int i = 0;
#if defined(__SSE2__)
    // Four running minima, as the maxima above. Only a minimum of zero can depend on the order
    // (−0 against +0): the plain pass then gives the sign the first zero had.
    if (n >= 8) {
        __m128 v = _mm_set1_ps(1e8f);
        for (; i + 4 <= n; i += 4)
            v = _mm_min_ps(_mm_loadu_ps(x + i), v);
        alignas(16) float lane[4];
        _mm_store_ps(lane, v);
        for (float l : lane)
            m = l < m ? l : m;
        for (; i < n; ++i)
            m = x[i] < m ? x[i] : m;
        if (m != 0.0f)
            return m;
        m = 1e8f;
        i = 0;
    }
#endif
    for (; i < n; ++i)
        if (x[i] < m)
            m = x[i];
    return m;
}

float kesh_util_find_min_value(const float* x, int n) { return kesh_util_get_min(x, n); }

int tesmar_util_get_index_of_minimum(const float* x, int n)
{
    float m = 1e8f;
    // Minus one is returned when no value lies below 1e8. The comparison is strict, so the first
    // of several equal minima is reported.
    int index = -1;
    for (int i = 0; i < n; ++i)
        if (x[i] < m) {
            m = x[i];
            index = i;
        }
    return index;
}

int kesh_util_find_max_positive_peak(const float* x, int n)
{
    int index = -1;
    float best = 0.0f;
    // A peak must exceed both neighbours, so the two end samples and flat tops do not count. In 0,
    // 2, 1, 5, 5, 1 the answer is index 1, because neither 5 is higher than the other. Without a
    // peak above 0 the result is −1.
    for (int i = 1; i <= n - 2; ++i)
        if (x[i - 1] < x[i] && x[i] > x[i + 1] && x[i] > best) {
            best = x[i];
            index = i;
        }
    return index;
}

int kesh_util_find_min_negative_peak(const float* x, int n)
{
    int index = -1;
    // A dip counts when it lies below 1, so the value found can be positive; the deepest strict
    // dip wins, and the first among equals.
    float best = 1.0f;
    for (int i = 1; i <= n - 2; ++i)
        if (x[i - 1] > x[i] && x[i] < x[i + 1] && x[i] < best) {
            best = x[i];
            index = i;
        }
    return index;
}

int kesh_util_find_first_negative_peak(const float* x, int n)
{
    for (int i = 1; i <= n - 2; ++i)
        if (x[i - 1] > x[i] && x[i] < x[i + 1])
            return i;
    return -1;
}

float kesh_util_get_avg_val_for_spectrum_range(const float* x, float bin_hz, float f_low, float f_high)
{
    // An empty or unusable range is answered with 0, which a caller cannot tell from a true
    // average of 0. The minimum and maximum versions answer with values far outside normal levels
    // instead.
    int lo, hi;
    if (!spectrum_range(bin_hz, f_low, f_high, &lo, &hi))
        return 0.0f;
    float sum = 0.0f;
    for (int i = lo; i < hi; ++i)
        sum += x[i];
    return sum / static_cast<float>(hi - lo);
}

float kesh_util_get_max_val_for_spectrum_range(const float* x, float bin_hz, float f_low, float f_high)
{
    float m = -999990.0f;
    int lo, hi;
    if (!spectrum_range(bin_hz, f_low, f_high, &lo, &hi))
        return m;
    for (int i = lo; i < hi; ++i)
        if (x[i] > m)
            m = x[i];
    return m;
}

float kesh_util_get_min_val_for_spectrum_range(const float* x, float bin_hz, float f_low, float f_high)
{
    float m = 999990.0f;
    int lo, hi;
    if (!spectrum_range(bin_hz, f_low, f_high, &lo, &hi))
        return m;
    for (int i = lo; i < hi; ++i)
        if (x[i] < m)
            m = x[i];
    return m;
}

void kesh_util_mov_avg_filter(const float* src, int n, float* dst, int width)
{
    if (n <= 0 || width <= 0)
        return;
    if (width > n)
        width = n;  // the window cannot be wider than the data
    // With an even width the window reaches one sample further ahead than behind: width 4 gives
    // half = 1 and covers m − 1 to m + 2.
    const int half = (width - 1) / 2;

    // Leading edge: growing windows from the first sample.
    float sum = 0.0f;
    // Each output slot is written twice and keeps the wider average: for width 5, dst[0] ends as
    // the mean of two samples, dst[1] of four and dst[2] of all five. Outputs are written while
    // earlier inputs are still needed, so src and dst must not overlap.
    for (int j = 0; j < width; ++j) {
        sum += src[j];
        dst[j / 2] = sum * edge_reciprocal(j + 1);
    }
    dst[half] = sum / static_cast<float>(width);

    // Middle: the full window slides by one sample per output. The differences of entering and
    // leaving samples go into dst first (a pass that vectorises), so the running sum's serial pass
    // only adds and scales.
    const float inv = 1.0f / static_cast<float>(width);
    // For width 5 and n = 12 the middle runs from 3 to 8. At m = 3 sample 5 enters and sample 0
    // leaves, and the sum then covers 1 to 5.
    const int from = half + 1;
    const int to = n - half - 2;
    const int enter = width - 1 - half;  // the entering sample is src[m + enter], the leaving one src[m − half − 1]
    for (int m = from; m <= to; ++m)
        dst[m] = src[m + enter] - src[m - half - 1];
    int m = from;
    // Four outputs per turn, with the additions still chained in the order of the single-step loop
    // below, so the unrolling changes no result.
    for (; m + 3 <= to; m += 4) {
        const float s0 = sum + dst[m];
        const float s1 = s0 + dst[m + 1];
        const float s2 = s1 + dst[m + 2];
        const float s3 = s2 + dst[m + 3];
        dst[m] = s0 * inv;
        dst[m + 1] = s1 * inv;
        dst[m + 2] = s2 * inv;
        dst[m + 3] = s3 * inv;
        sum = s3;
    }
    for (; m <= to; ++m) {
        sum += dst[m];
        dst[m] = sum * inv;
    }

    // Trailing edge: centred on i, the window loses the samples past the end: src[i − half … n−1].
    const int first = n - half - 1 > 0 ? n - half - 1 : 0;
    // The tail is summed afresh from the source, which drops the rounding error gathered by the
    // running sum. For width 5 and n = 12, output 9 averages five samples and output 11 the last
    // three.
    float tail = 0.0f;
    for (int k = first - half > 0 ? first - half : 0; k < n; ++k)
        tail += src[k];
    for (int i = first; i < n; ++i) {
        const int lo = i - half > 0 ? i - half : 0;
        const int count = n - lo;
        dst[i] = tail * edge_reciprocal(count);
        if (i - half >= 0)
            tail -= src[i - half];
    }
}

void kesh_util_rect_filter(float* x, int n)
{
    if (n < 4)
        return;
    // The filter works in place, so the unfiltered left neighbour has to be kept aside; reading
    // x[i − 1] would feed a filtered value back in. The first sample and the last two are left as
    // they were.
    float prev = x[0];
    for (int i = 1; i <= n - 3; ++i) {
        const float cur = x[i];
        x[i] = (prev + cur + x[i + 1]) * 0.3333333f;
        prev = cur;
    }
}

void kesh_util_stereo_to_mid_side(const float* interleaved, float* mid, float* side, int frames)
{
    for (int i = 0; i < frames; ++i) {
        const float l = interleaved[2 * i];
        const float r = interleaved[2 * i + 1];
        const float m = (l + r) * 0.5f;
        mid[i] = m;
        // Equals half the difference of left and right. For left 1 and right 0.5, mid is 0.75 and
        // side 0.25; the inverse gives right 0.5 and then left 2·0.75 − 0.5 = 1.
        side[i] = m - r;
    }
}

void kesh_util_mid_side_to_stereo(const float* mid, const float* side, float* interleaved, int frames)
{
    for (int i = 0; i < frames; ++i) {
        const float r = mid[i] - side[i];
        const float l = static_cast<float>(2.0 * static_cast<double>(mid[i]) - static_cast<double>(r));
        interleaved[2 * i] = l;
        interleaved[2 * i + 1] = r;
    }
}

void swap(int* a, int* b)
{
    const int t = *a;
    *a = *b;
    *b = t;
}

void bubble_sort(int* x, int n)
{
    for (int i = 0; i < n - 1; ++i)
        for (int j = 0; j < n - 1 - i; ++j)
            if (x[j] > x[j + 1])
                swap(&x[j], &x[j + 1]);
}

void bubble_sort_descending(int* x, int n)
{
    for (int i = 0; i < n - 1; ++i)
        for (int j = 0; j < n - 1 - i; ++j)
            if (x[j] < x[j + 1])
                swap(&x[j], &x[j + 1]);
}

float tesmar_util_compute_euclidean_distance(const float* a, const float* b, int n)
{
    if (n < 1)
        return 0.0f;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    // No root is taken: the result is the mean of the squared differences. For (0, 0) and (3, 4)
    // it is 25/2 = 12.5.
    return sum / static_cast<float>(n);
}

namespace {
void impulse_response_at(const float* h, int n, float f, float rate, float* re, float* im)
{
    // Evaluates the impulse response's spectrum at a single frequency by direct summation, at a
    // sine and a cosine per coefficient. A rate of 0 is treated as frequency 0, which gives the
    // plain sum of the coefficients.
    const float w = rate != 0.0f ? kTwoPiF * f / rate : 0.0f;
    float r = 0.0f, i = 0.0f;
    for (int k = 0; k < n; ++k) {
        r += h[k] * std::cos(w * static_cast<float>(k));
        i -= h[k] * std::sin(w * static_cast<float>(k));
    }
    *re = r;
    *im = i;
}
}  // namespace

float tesmar_util_evaluate_magnitude_for_impulse_reponse(const float* h, int n, float f, float rate)
{
    float re, im;
    impulse_response_at(h, n, f, rate, &re, &im);
    // There is no floor here: a response that cancels exactly gives minus infinity.
    return 20.0f * std::log10(std::sqrt(re * re + im * im));
}

float tesmar_util_evaluate_phase_for_impulse_reponse(const float* h, int n, float f, float rate)
{
    float re, im;
    impulse_response_at(h, n, f, rate, &re, &im);
    return std::atan2(im, re);
}

void generate_pan_data(float* out, float cycles, float depth)
{
    // The output must have room for 60 values. They swing around 0.5 by half the depth; with one
    // cycle and a depth of 1, entry 15 is at the maximum of 1.
    for (int i = 0; i < 60; ++i)
        out[i] = 0.5f + 0.5f * depth * std::sin(static_cast<float>(i) * cycles / 60.0f * kTwoPiF);
}

void tesmar_util_fill_buffer_with_gaussian_noise(float* x, int n)
{
    for (int i = 0; i < n; ++i) {
        // The factor below is 1/2^31, so where RAND_MAX is 2^31 − 1 the samples are spread evenly
        // over −0.25 to 0.25. Two draws are used up per sample although one counts; dropping the
        // second would change the sequence for a given seed.
        const int r = std::rand();
        (void)std::rand();
        float v = (static_cast<float>(r) * 4.656612873077393e-10f * 2.0f - 1.0f) * 0.25f;
        if (v > 0.99f)
            v = 0.99f;
        if (v < -0.99f)
            v = -0.99f;
        x[i] = v;
    }
}

void free_ip(void* p)
{
    if (p)
        std::free(p);
}

void safe_strcpy(char* dst, const char* src, size_t size)
{
    // The size includes the terminator: with size 4, "hello" is cut to "hel". A null source yields
    // an empty string, and a destination of size 0 is left alone.
    if (!dst || size == 0)
        return;
    size_t i = 0;
    if (src)
        for (; i + 1 < size && src[i]; ++i)
            dst[i] = src[i];
    dst[i] = '\0';
}

// ---- Checks and debug output --------------------------------------------------------------------

bool kesh_util_contains_corruption(const float* x, int n)
{
    float sum = 0.0f;
    for (int i = 0; i < n; ++i)
        sum += x[i];
    // One sum tests the whole array, since a not-a-number or an infinity carries through to it.
    // The limit applies to the average, so large values of opposite sign can cancel: 5000 and
    // −5000 pass. A failed check prints every sample, which is slow.
    if (std::isnan(sum) || std::isinf(sum) || std::fabs(sum) > static_cast<float>(n) * 1000.0f) {
        dump_array(x, n);
        return true;
    }
    return false;
}

bool kesh_util_contains_corruption_double(const double* x, int n)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += x[i];
    // Unlike the float version, this has no limit on size and prints nothing; it reports just sums
    // that are not finite.
    return !std::isfinite(sum);
}

void log_array(const float* x, int n) { dump_array(x, n); }

bool bad_val_check(const float* x, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(x[i]))
            return true;
    return false;
}

bool bad_crazy_val_check(const float* x, int n, float limit)
{
    // Tests each value by itself, so values of opposite sign cannot hide one another as they can
    // in the summed check.
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(x[i]) || std::fabs(x[i]) > limit)
            return true;
    return false;
}

void bad_crazy_val_describe(const float* x, int n, int* has_nan, int* has_inf, float* max_abs)
{
    int nan = 0, inf = 0;
    // The maximum covers finite values alone, so it stays meaningful when the flags are set. Each
    // of the three outputs may be null if it is not wanted.
    float m = 0.0f;
    for (int i = 0; i < n; ++i) {
        if (std::isnan(x[i]))
            nan = 1;
        else if (std::isinf(x[i]))
            inf = 1;
        else if (std::fabs(x[i]) > m)
            m = std::fabs(x[i]);
    }
    if (has_nan)
        *has_nan = nan;
    if (has_inf)
        *has_inf = inf;
    if (max_abs)
        *max_abs = m;
}

bool tesmar_util_sample_exceeds_max(const float* x, int n, float limit)
{
    // A not-a-number compares as not greater and is passed over; infinity counts as exceeding a
    // finite limit.
    for (int i = 0; i < n; ++i)
        if (std::fabs(x[i]) > limit)
            return true;
    return false;
}

void kesh_util_print_array(const float* x, int n)
{
    for (int i = 0; i < n; ++i)
        std::printf("%f, ", static_cast<double>(x[i]));
    std::printf("\n");
}

void kesh_util_print_short_array(const int16_t* x, int n)
{
    for (int i = 0; i < n; ++i)
        std::printf("%d, ", static_cast<int>(x[i]));
    std::printf("\n");
}
