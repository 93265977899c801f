#include "vocoder/declip.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vocoder/kesh_util.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define LUMORA_DECLIP_AVX2 1
#include <immintrin.h>
#else
#define LUMORA_DECLIP_AVX2 0
#endif

namespace {

constexpr float kLarge = 0.8f;        // a sample this large may be clipped
constexpr float kIndicatorOn = 0.5f;  // the indicator from which a frame counts as clipped
// Once declipping, it holds down to half that: a voice clipped throughout wavers around 0.5 as the
// long frame takes in more or fewer of its tops, and a hop left as received between repaired ones
// hands the time-domain shifter a raw clipped corner among rebuilt ones.
constexpr float kIndicatorHold = 0.25f;
constexpr int kFade = 40;             // samples faded into the periodic continuation
// A spline through steep edges around a long flat top can rise to many times the clip level; how
// far the voice really went is unknown there, so a rebuilt top is held within this factor of it
// (+3.5 dB: a light clip is rebuilt as the spline draws it, a hard one keeps near its input level).
constexpr float kRebuiltCeiling = 1.5f;

// The indicator's histogram: bin ⌊10·x + 10⌋ (truncated toward zero), 21 bins from −1.1 to 1.1.
// Bin 0 spans −1.1 < x < −0.9, bin k ≥ 1 spans (k − 10)/10 ≤ x < (k − 9)/10.
constexpr int kBins = 21;

// Step 2: three samples around every pair two apart that are both large and of one sign.
void mark_clipped_runs(const float* x, int n, int32_t* a, int32_t* b)
{
    for (int i = 0; i < n; ++i)
        a[i] = b[i] = 1;
    for (int i = 2; i < n; ++i) {
        if (std::fabs(x[i - 2]) > kLarge && std::fabs(x[i]) > kLarge && x[i] * x[i - 2] >= 0.0f)
            a[i - 2] = a[i - 1] = a[i] = b[i - 2] = b[i - 1] = b[i] = 0;
    }
}

// Step 3: a run's start is pushed back until a clean edge from below the large level leads into
// it, and its end pushed on while the signal still moves towards the run's side. The push back
// stops at the run's zero crossing too: a run entered straight from a top of the other sign (a
// clipped sawtooth's reset) has no clean edge, and the walk would mark the whole frame before it.
void extend_along_slopes(const float* x, int n, const int32_t* a, int32_t* b)
{
    if (n < 5)
        return;
    for (int k = 3; k <= n - 2; ++k) {
        if (a[k - 2] && !a[k - 1] && !a[k]) {
            const bool up = x[k - 1] > 0.0f;
            for (int p = k; p > 2; --p) {
                b[p] = 0;
                const bool edge = up ? x[p] > x[p - 1] && x[p - 1] > x[p - 2] : x[p] < x[p - 1] && x[p - 1] < x[p - 2];
                if ((edge && std::fabs(x[p - 2]) < kLarge) || (up ? x[p - 1] <= 0.0f : x[p - 1] >= 0.0f))
                    break;
            }
        } else if (!a[k - 2] && a[k - 1] && a[k]) {
            const bool up = x[k - 1] >= 0.0f;
            for (int p = k; p <= n - 2 && (up ? x[p + 1] >= x[p] : x[p + 1] <= x[p]); ++p)
                b[p] = 0;
        }
    }
}

// Step 4: a run entered more steeply than the slope before it keeps its first sample.
void restore_steep_entries(const float* x, int n, int32_t* b)
{
    if (n == 3)
        return;
    for (int s = 0; s + 3 < n; ++s) {
        if (b[s] && b[s + 1] && !b[s + 2] && !b[s + 3]) {
            const float d1 = x[s + 1] - x[s];
            const float d2 = x[s + 2] - x[s + 1];
            if (d1 * d2 >= 0.0f && std::fabs(d2) > std::fabs(d1))
                b[s + 2] = 1;
        }
    }
}

// Rebuilds x[m + 1 … B] into out with the spline, its part above the run's clip level (its largest
// sample as received) scaled so that the top stays within kRebuiltCeiling of that level. The scale
// comes from the whole run, so every hop that holds part of it rebuilds the same samples.
void rebuild_run(const float* x, int m, int B, int h, float* out, int frame_len)
{
    // A nearly square voice can leave a single reliable sample on an edge, and the run then spans
    // a top of each sign: a spline through a whole period turned one of them over, differently
    // from hop to hop. Such a run stays as received.
    bool up = false, down = false;
    for (int j = m + 1; j <= B; ++j) {
        up |= x[j] > kLarge;
        down |= x[j] < -kLarge;
    }
    if (up && down)
        return;
    const float kx[4] = {static_cast<float>(m - 1), static_cast<float>(m), static_cast<float>(B),
                         static_cast<float>(B + 1)};
    const float ky[4] = {x[m - 1], x[m], x[B], x[B + 1]};
    const declip_spline s = compute_splines(kx, ky);
    float clip = 0.0f, top = 0.0f;
    for (int j = m + 1; j <= B; ++j) {
        clip = std::fmax(clip, std::fabs(x[j]));
        top = std::fmax(top, std::fabs(declip_spline_value(s, static_cast<float>(j))));
    }
    const float ceiling = kRebuiltCeiling * clip;
    const float k = top > ceiling ? (ceiling - clip) / (top - clip) : 1.0f;
    for (int j = std::max(m + 1, h); j <= B && j - h < frame_len; ++j) {
        float v = declip_spline_value(s, static_cast<float>(j));
        if (k < 1.0f && std::fabs(v) > clip)
            v = std::copysign(clip + (std::fabs(v) - clip) * k, v);
        out[j - h] = v;
    }
}

// The period rounded to whole samples; 0 for an unvoiced hop or a period no frame can hold.
int whole_period(float period, int n)
{
    if (!(period > 0.0f) || !(period < static_cast<float>(n)))
        return 0;
    return static_cast<int>(std::lround(period));
}

// The histogram's position of a sample, 10·x + 10 as float arithmetic rounds it. It never falls as
// x rises, so "position ≥ edge" holds exactly for the samples from some least float on.
constexpr float position(float x) { return 10.0f * x + 10.0f; }

// Floats in order as integers: negative values reversed below the positive ones.
constexpr int64_t order_key(float x)
{
    const int32_t b = std::bit_cast<int32_t>(x);
    return b < 0 ? -static_cast<int64_t>(b & 0x7fffffff) : static_cast<int64_t>(b);
}

constexpr float from_key(int64_t k)
{
    return k < 0 ? std::bit_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(-k) | 0x80000000u))
                 : std::bit_cast<float>(static_cast<int32_t>(k));
}

// The least finite float whose position is at least `edge` (strictly above it when `strict`).
constexpr float least_at(float edge, bool strict)
{
    int64_t lo = order_key(-FLT_MAX), hi = order_key(FLT_MAX);  // the answer lies in [lo, hi]
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        const float v = position(from_key(mid));
        if (strict ? v > edge : v >= edge)
            hi = mid;
        else
            lo = mid + 1;
    }
    return from_key(lo);
}

// Sample thresholds equal to the position tests: any bin (−1 < position < 21) and the small bins
// (5 ≤ position < 15), so the loop compares samples without computing positions.
constexpr float kAnyFrom = least_at(-1.0f, true);
constexpr float kAnyBelow = least_at(static_cast<float>(kBins), false);
constexpr float kSmallFrom = least_at(5.0f, false);
constexpr float kSmallBelow = least_at(15.0f, false);

}  // namespace

declip_scratch* declip_scratch_init(int capacity)
{
    if (capacity < 1)
        return nullptr;
    auto* s = static_cast<declip_scratch*>(std::calloc(1, sizeof(declip_scratch)));
    if (!s)
        return nullptr;
    s->marks = static_cast<int32_t*>(std::calloc(static_cast<size_t>(capacity), sizeof(int32_t)));
    s->extended = static_cast<int32_t*>(std::calloc(static_cast<size_t>(capacity), sizeof(int32_t)));
    s->capacity = capacity;
    if (!s->marks || !s->extended) {
        declip_scratch_destroy(s);
        return nullptr;
    }
    return s;
}

void declip_scratch_destroy(declip_scratch* scratch)
{
    if (!scratch)
        return;
    std::free(scratch->marks);
    std::free(scratch->extended);
    std::free(scratch);
}

namespace {

#if defined(__SSE2__)
// Four lanes; a true comparison is a lane of all ones, −1 as an integer. The large samples are those
// in any bin less the small ones. Returns where it stopped.
int amp_counts_x4(const float* x, int n, int* large, int* small)
{
    const __m128 lo = _mm_set1_ps(kAnyFrom), hi = _mm_set1_ps(kAnyBelow);
    const __m128 mid_lo = _mm_set1_ps(kSmallFrom), mid_hi = _mm_set1_ps(kSmallBelow);
    __m128i any = _mm_setzero_si128(), sm = _mm_setzero_si128();
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(x + i);
        any = _mm_sub_epi32(any, _mm_castps_si128(_mm_and_ps(_mm_cmpge_ps(v, lo), _mm_cmplt_ps(v, hi))));
        sm = _mm_sub_epi32(sm, _mm_castps_si128(_mm_and_ps(_mm_cmpge_ps(v, mid_lo), _mm_cmplt_ps(v, mid_hi))));
    }
    alignas(16) int32_t a[4], b[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(a), any);
    _mm_store_si128(reinterpret_cast<__m128i*>(b), sm);
    *small = b[0] + b[1] + b[2] + b[3];
    *large = a[0] + a[1] + a[2] + a[3] - *small;
    return i;
}
#endif

#if LUMORA_DECLIP_AVX2
// amp_counts_x4 on eight samples at a time.
__attribute__((target("avx2"))) int amp_counts_x8(const float* x, int n, int* large, int* small)
{
    const __m256 lo = _mm256_set1_ps(kAnyFrom), hi = _mm256_set1_ps(kAnyBelow);
    const __m256 mid_lo = _mm256_set1_ps(kSmallFrom), mid_hi = _mm256_set1_ps(kSmallBelow);
    __m256i any = _mm256_setzero_si256(), sm = _mm256_setzero_si256();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        any = _mm256_sub_epi32(any, _mm256_castps_si256(_mm256_and_ps(_mm256_cmp_ps(v, lo, _CMP_GE_OQ),
                                                                      _mm256_cmp_ps(v, hi, _CMP_LT_OQ))));
        sm = _mm256_sub_epi32(sm, _mm256_castps_si256(_mm256_and_ps(_mm256_cmp_ps(v, mid_lo, _CMP_GE_OQ),
                                                                    _mm256_cmp_ps(v, mid_hi, _CMP_LT_OQ))));
    }
    alignas(32) int32_t a[8], b[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), any);
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), sm);
    int s = 0, t = 0;
    for (int k = 0; k < 8; ++k) {
        s += b[k];
        t += a[k];
    }
    *small = s;
    *large = t - s;
    return i;
}
#endif

}  // namespace

float compute_amp_histogram(const float* x, int n)
{
    // Bins 0…4 and 15…20 of tenths of full scale (from −1) are large, 5…14 small. Counted by range
    // rather than by bin so that the loop has no stores to vary: the same counts, in vector lanes.
    // Not-a-number fails every comparison and falls in no bin.
    int large = 0, small = 0;
    int i = 0;
#if LUMORA_DECLIP_AVX2
    if (kesh_util_wide_lanes())
        i = amp_counts_x8(x, n, &large, &small);
#endif
#if defined(__SSE2__)
    if (i == 0)  // not after the eight-lane pass: it leaves fewer than eight
        i = amp_counts_x4(x, n, &large, &small);
#endif
    for (; i < n; ++i) {
        const float v = 10.0f * x[i] + 10.0f;
        large += static_cast<int>((v > -1.0f) & (v < 5.0f)) + static_cast<int>((v >= 15.0f) & (v < static_cast<float>(kBins)));
        small += static_cast<int>((v >= 5.0f) & (v < 15.0f));
    }
    if (small > 0)
        return static_cast<float>(large) / static_cast<float>(small);
    // Nothing small: every sample large (or out of range). The indicator is then infinite, or not
    // a number when nothing was counted at all; either way the frame is declipped.
    return large > 0 ? INFINITY : std::nanf("");
}

declip_spline compute_splines(const float x[4], const float y[4])
{
    declip_spline s{};
    double h[3], slope[3];
    for (int i = 0; i < 3; ++i) {
        s.x[i] = x[i];
        h[i] = static_cast<double>(x[i + 1]) - static_cast<double>(x[i]);
        slope[i] = (static_cast<double>(y[i + 1]) - static_cast<double>(y[i])) / h[i];
    }
    s.x[3] = x[3];
    // Second derivatives at the two inner knots; zero at the ends.
    const double a11 = 2.0 * (h[0] + h[1]), a12 = h[1], a22 = 2.0 * (h[1] + h[2]);
    const double r1 = 6.0 * (slope[1] - slope[0]), r2 = 6.0 * (slope[2] - slope[1]);
    const double det = a11 * a22 - a12 * a12;
    const double m[4] = {0.0, (r1 * a22 - a12 * r2) / det, (a11 * r2 - a12 * r1) / det, 0.0};
    for (int i = 0; i < 3; ++i) {
        s.a[i] = y[i];
        s.b[i] = static_cast<float>(slope[i] - h[i] * (2.0 * m[i] + m[i + 1]) / 6.0);
        s.c[i] = static_cast<float>(m[i] / 2.0);
        s.d[i] = static_cast<float>((m[i + 1] - m[i]) / (6.0 * h[i]));
    }
    return s;
}

float declip_spline_value(const declip_spline& s, float t)
{
    const int i = t < s.x[1] ? 0 : (t < s.x[2] ? 1 : 2);
    const double u = static_cast<double>(t) - static_cast<double>(s.x[i]);
    return static_cast<float>(s.a[i] + u * (s.b[i] + u * (s.c[i] + u * static_cast<double>(s.d[i]))));
}

float declip_signal(declip_scratch* scratch, const float* x, int n, float* out, int frame_len, float period)
{
    const float indicator = compute_amp_histogram(x, n);
    if (n < frame_len || frame_len < 1)
        return indicator;
    const int h = n - frame_len;  // out[j] is x[j + h]
    const bool held = scratch && scratch->holding && !(indicator < kIndicatorHold);
    if ((indicator < kIndicatorOn && !held) || !scratch || n > scratch->capacity) {
        if (scratch)
            scratch->holding = 0;
        std::memcpy(out, x + h, sizeof(float) * static_cast<size_t>(frame_len));
        return indicator;
    }
    scratch->holding = 1;
    int32_t* a = scratch->marks;
    int32_t* b = scratch->extended;
    mark_clipped_runs(x, n, a, b);
    extend_along_slopes(x, n, a, b);
    restore_steep_entries(x, n, b);
    if (n < 2)
        return indicator;

    const int P = whole_period(period, n);
    int m = 0;  // the last reliable index
    for (int o = 1; o < n; ++o) {
        if (b[o]) {
            m = o;
            if (o > h)
                out[o - h] = x[o];
            continue;
        }
        if (b[o - 1] || o <= h)
            continue;
        // Inside a run: the run ends just before the second reliable sample ahead.
        int second = -1;
        for (int j = o + 1, seen = 0; j < n; ++j) {
            if (b[j] && ++seen == 2) {
                second = j;
                break;
            }
        }
        if (m >= 1 && second >= 0) {
            const int B = second - 1;
            rebuild_run(x, m, B, h, out, frame_len);
            o = B;  // the walk goes on after B
            continue;
        }
        // The run lasts to the end (or starts before any reliable sample): on a voiced hop the
        // last period before it is faded in and repeated. Nothing is left to walk either way.
        const int e = m - h;
        if (P > 0 && e >= P + kFade) {
            for (int k = e - kFade; k < e; ++k) {
                const float w = static_cast<float>(k - (e - kFade)) * 0.025f;
                out[k] = out[k] * (1.0f - w) + out[k - P] * w;
            }
            if (m > h && e < frame_len) {
                for (int k = e; k < frame_len; ++k)
                    out[k] = out[k - P];
            }
        }
        break;
    }
    // A held frame reports the threshold, so that a reader of the indicator knows it was declipped.
    return indicator < kIndicatorOn ? kIndicatorOn : indicator;
}
