#include "vocoder/phase_vocoder.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vocoder/kesh_util.h"
#include "vocoder/log.h"

#if defined(__SSE4_1__)
#include <smmintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__SSE4_1__) && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define LUMORA_PV_AVX2 1
#include <immintrin.h>
#else
#define LUMORA_PV_AVX2 0
#endif

// Working arrays of one search pass, kept with the state so the hop touches no allocator and
// little stack.
struct phase_vocoder_scratch {
    static constexpr int kCandidates = ANALYSIS_MAX_PEAKS;
    // Each candidate makes one entry; filled entries, at most one per harmonic below the limit,
    // come on top.
    static constexpr int kEntries = kCandidates + PHASE_VOCODER_MAX_HARMONIC;
    // A pass gathers up to a group of eight local maxima beyond what it needs, and writes each
    // one's values before it knows whether the maximum is a candidate.
    static constexpr int kSlack = 8;
    int32_t maxima[kCandidates + kSlack];
    int32_t bin[kCandidates + kSlack];
    float level[kCandidates + kSlack];
    float pos[kCandidates + kSlack];
    float fp[kCandidates + kSlack];
    float D[kCandidates + kSlack];
    int32_t h[kCandidates + kSlack];
    int32_t slot_bin[kCandidates + kSlack];  // each candidate's phase reading, as phase_slot gives it
    float slot_frac[kCandidates + kSlack];  // the chosen estimate's nearest harmonic, −1 outside 0 … the limit
    // Angle arguments and angles, batches padded to whole vectors.
    static constexpr int kAngles = 2 * kEntries + 4;
    float re[kAngles];
    float im[kAngles];
    float angle[kAngles];
    int32_t angle_bin[kAngles];
    int32_t entry_bin[kEntries];  // left bin of each new entry's phase reading and its fraction
    float entry_frac[kEntries];
    int32_t deferred_half;        // n/2 of the latest deferred search
};

namespace {

constexpr float kPiF = 3.1415927f;
constexpr float kTwoPiF = 6.2831855f;
constexpr double kPi = 3.14159265358979323846;

inline long round_half_away(float x) { return phase_vocoder_round_half_away(x); }

// Where a phase is read at a fractional bin position: the left bin and the fraction towards the
// right one, both kept inside the array (n values).
inline int phase_slot(int n, float w, float* frac)
{
    if (!(w >= 0.0f))
        w = 0.0f;
    int i = static_cast<int>(w);
    if (i > n - 2) {
        // The fraction then reads the last pair's end.
        i = n - 2;
        w = static_cast<float>(n - 1);
    }
    *frac = w - static_cast<float>(i);
    return i;
}

// The two neighbours' phases blended, with a negative left value lifted by 2π when the right one
// is positive, then a negative result lifted into [0, 2π).
inline float phase_blend(float p0, float p1, float frac)
{
    if (p0 < 0.0f && p1 > 0.0f)
        p0 += kTwoPiF;
    float phi = (1.0f - frac) * p0 + frac * p1;
    if (phi < 0.0f)
        phi += kTwoPiF;
    return phi;
}

inline float phase_at(const float* phase, int n, float w)
{
    float frac;
    const int i = phase_slot(n, w, &frac);
    return phase_blend(phase[i], phase[i + 1], frac);
}

// The arctangent, worked out in double from the float arguments and rounded once: within an ulp
// of libm's atan2f and nearly always the correctly rounded value. The argument is brought to
// [0, tan(π/8)] by octant (a/b or (a − b)/(a + b) with a ≤ b the two magnitudes), where a
// polynomial fitted for relative error holds it within 1e-12.
constexpr double kTanPi8 = 0.41421356237309503;
constexpr double kPi4 = 0.78539816339744831;
constexpr double kPi2 = 1.5707963267948966;
constexpr double kHuge = 1.7976931348623157e308;
constexpr double kTiny = 1e-300;
constexpr double kAtanC[7] = {-0.3333333329646042, 0.19999994409576996, -0.1428542676726582, 0.11104058525771451,
                              -0.08997320270293473, 0.06993292211658365, -0.037959367735135946};

inline float atan2_plain(float y, float x)
{
    const double yd = y, xd = x;
    const double ax = std::fabs(xd), ay = std::fabs(yd);
    const bool steep = ay > ax;
    // An infinity is held to the largest double: the quotient then comes out 0 against a finite
    // value and the diagonal's 0/∞ against another infinity.
    double mx = steep ? ay : ax;
    mx = kHuge < mx ? kHuge : mx;
    double mn = steep ? ax : ay;
    mn = kHuge < mn ? kHuge : mn;
    const bool upper = mn > kTanPi8 * mx;
    const double num = upper ? mn - mx : mn;
    double den = upper ? mn + mx : mx;
    den = kTiny > den ? kTiny : den;  // 0/0 at the origin made 0
    const double t = num / den;
    const double z = t * t;
    const double p =
        ((((((kAtanC[6] * z + kAtanC[5]) * z + kAtanC[4]) * z + kAtanC[3]) * z + kAtanC[2]) * z + kAtanC[1]) * z +
         kAtanC[0]);
    double r = t + t * z * p;  // not below +0
    r = r + (upper ? kPi4 : 0.0);
    if (steep)
        r = kPi2 - r;
    if (std::signbit(xd))
        r = kPi - r;
    return std::copysign(static_cast<float>(r), y);
}

#if defined(__SSE4_1__)
// atan2_plain on two lanes; the same operations in the same order, so the same bits.
inline __m128 atan2_two(__m128d yd, __m128d xd, __m128 yf)
{
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d huge = _mm_set1_pd(kHuge);
    const __m128d ax = _mm_andnot_pd(sign, xd);
    const __m128d ay = _mm_andnot_pd(sign, yd);
    const __m128d steep = _mm_cmpgt_pd(ay, ax);
    // max(a, b) is a > b ? a : b and min(a, b) is a < b ? a : b, NaN included.
    const __m128d mx = _mm_min_pd(huge, _mm_max_pd(ay, ax));
    const __m128d mn = _mm_min_pd(huge, _mm_min_pd(ax, ay));
    const __m128d upper = _mm_cmpgt_pd(mn, _mm_mul_pd(_mm_set1_pd(kTanPi8), mx));
    const __m128d num = _mm_blendv_pd(mn, _mm_sub_pd(mn, mx), upper);
    __m128d den = _mm_blendv_pd(mx, _mm_add_pd(mn, mx), upper);
    den = _mm_max_pd(_mm_set1_pd(kTiny), den);
    const __m128d t = _mm_div_pd(num, den);
    const __m128d z = _mm_mul_pd(t, t);
    __m128d p = _mm_set1_pd(kAtanC[6]);
    for (int k = 5; k >= 0; --k)
        p = _mm_add_pd(_mm_mul_pd(p, z), _mm_set1_pd(kAtanC[k]));
    __m128d r = _mm_add_pd(t, _mm_mul_pd(_mm_mul_pd(t, z), p));
    r = _mm_add_pd(r, _mm_and_pd(upper, _mm_set1_pd(kPi4)));
    r = _mm_blendv_pd(r, _mm_sub_pd(_mm_set1_pd(kPi2), r), steep);
    r = _mm_blendv_pd(r, _mm_sub_pd(_mm_set1_pd(kPi), r), xd);  // by the sign bit of x
    const __m128 rf = _mm_cvtpd_ps(r);
    const __m128 fsign = _mm_set1_ps(-0.0f);
    return _mm_or_ps(_mm_andnot_ps(fsign, rf), _mm_and_ps(fsign, yf));
}
#endif

#if LUMORA_PV_AVX2
// AVX2 rather than AVX: without its 256-bit integer compares GCC turns the blends into a branch
// per lane. No FMA: the lanes must round as the plain form does.
#define LUMORA_AVX2 __attribute__((target("avx2")))

// atan2_two on four lanes: the same operations in the same order, so the same bits.
LUMORA_AVX2 inline __m128 atan2_four(__m128 yf, __m128 xf)
{
    const __m256d yd = _mm256_cvtps_pd(yf);
    const __m256d xd = _mm256_cvtps_pd(xf);
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d huge = _mm256_set1_pd(kHuge);
    const __m256d ax = _mm256_andnot_pd(sign, xd);
    const __m256d ay = _mm256_andnot_pd(sign, yd);
    const __m256d steep = _mm256_cmp_pd(ay, ax, _CMP_GT_OQ);
    const __m256d mx = _mm256_min_pd(huge, _mm256_max_pd(ay, ax));
    const __m256d mn = _mm256_min_pd(huge, _mm256_min_pd(ax, ay));
    const __m256d upper = _mm256_cmp_pd(mn, _mm256_mul_pd(_mm256_set1_pd(kTanPi8), mx), _CMP_GT_OQ);
    const __m256d num = _mm256_blendv_pd(mn, _mm256_sub_pd(mn, mx), upper);
    __m256d den = _mm256_blendv_pd(mx, _mm256_add_pd(mn, mx), upper);
    den = _mm256_max_pd(_mm256_set1_pd(kTiny), den);
    const __m256d t = _mm256_div_pd(num, den);
    const __m256d z = _mm256_mul_pd(t, t);
    __m256d p = _mm256_set1_pd(kAtanC[6]);
    for (int k = 5; k >= 0; --k)
        p = _mm256_add_pd(_mm256_mul_pd(p, z), _mm256_set1_pd(kAtanC[k]));
    __m256d r = _mm256_add_pd(t, _mm256_mul_pd(_mm256_mul_pd(t, z), p));
    r = _mm256_add_pd(r, _mm256_and_pd(upper, _mm256_set1_pd(kPi4)));
    r = _mm256_blendv_pd(r, _mm256_sub_pd(_mm256_set1_pd(kPi2), r), steep);
    r = _mm256_blendv_pd(r, _mm256_sub_pd(_mm256_set1_pd(kPi), r), xd);
    const __m128 rf = _mm256_cvtpd_ps(r);
    const __m128 fsign = _mm_set1_ps(-0.0f);
    return _mm_or_ps(_mm_andnot_ps(fsign, rf), _mm_and_ps(fsign, yf));
}

// Whole groups of four; returns how many values it did.
LUMORA_AVX2 int atan2_avx(const float* y, const float* x, float* out, int count)
{
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128 a = atan2_four(_mm_loadu_ps(y + i), _mm_loadu_ps(x + i));
        const __m128 b = atan2_four(_mm_loadu_ps(y + i + 4), _mm_loadu_ps(x + i + 4));
        _mm_storeu_ps(out + i, a);
        _mm_storeu_ps(out + i + 4, b);
    }
    for (; i + 4 <= count; i += 4)
        _mm_storeu_ps(out + i, atan2_four(_mm_loadu_ps(y + i), _mm_loadu_ps(x + i)));
    return i;
}
#endif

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
    pv->scratch = static_cast<phase_vocoder_scratch*>(std::calloc(1, sizeof(phase_vocoder_scratch)));
    if (!pv->previous_phase || !pv->phase_delta || !pv->previous_spectrum || !pv->scratch) {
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
    std::free(pv->scratch);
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
    pv->previous = pv->previous_spectrum;
}

void phase_vocoder_atan2(const float* y, const float* x, float* out, int count)
{
    int i = 0;
#if LUMORA_PV_AVX2
    // Four lanes of double where the engine's wide paths are on (processors with AVX2).
    if (kesh_util_wide_lanes())
        i = atan2_avx(y, x, out, count);
#endif
#if defined(__SSE4_1__)
    for (; i + 4 <= count; i += 4) {
        const __m128 yf = _mm_loadu_ps(y + i);
        const __m128 xf = _mm_loadu_ps(x + i);
        const __m128 lo = atan2_two(_mm_cvtps_pd(yf), _mm_cvtps_pd(xf), yf);
        const __m128 yh = _mm_movehl_ps(yf, yf);
        const __m128 hi = atan2_two(_mm_cvtps_pd(yh), _mm_cvtps_pd(_mm_movehl_ps(xf, xf)), yh);
        _mm_storeu_ps(out + i, _mm_movelh_ps(lo, hi));
    }
#endif
    for (; i < count; ++i)
        out[i] = atan2_plain(y[i], x[i]);
}

float phase_vocoder_atan2_one(float y, float x) { return atan2_plain(y, x); }

namespace {

// Phases and advances of a two-step search: read from the arrays.
struct array_angles {
    const float* phase;
    const float* phase_delta;
    void deltas(phase_vocoder_scratch*, const int32_t* bins, float* out, int count) const
    {
        for (int k = 0; k < count; ++k)
            out[k] = phase_delta[bins[k]];
    }
    void phases(phase_vocoder_scratch* sc, int count) const
    {
        for (int k = 0; k < count; ++k)
            sc->angle[k] = phase[sc->angle_bin[k]];
    }
};

// Phases and advances worked out from a complex spectrum in the frame's layout, all the bins of
// a pass in one batch. Bins from n/2 up read phase 0, as the phase arrays hold there.
struct spectrum_angles {
    const float* x;
    const float* prev;
    float* phase_delta;
    int half;
    void deltas(phase_vocoder_scratch* sc, const int32_t* bins, float* out, int count) const
    {
        // X·conj(P): one angle instead of two, already in [−π, π].
        for (int k = 0; k < count; ++k) {
            const int j = bins[k];
            const float xr = x[2 * j], xi = x[2 * j + 1];
            const float pr = prev[2 * j], pi = prev[2 * j + 1];
            sc->im[k] = xi * pr - xr * pi;
            sc->re[k] = xr * pr + xi * pi;
        }
        phase_vocoder_atan2(sc->im, sc->re, out, padded(sc, count));
        for (int k = 0; k < count; ++k) {
            if (std::isnan(out[k]))
                out[k] = 0.0f;
            phase_delta[bins[k]] = out[k];
        }
    }
    // Whole vectors: the padding's angle of (1, 0) is read by no one.
    static int padded(phase_vocoder_scratch* sc, int count)
    {
        int k = count;
        for (; k % 4 != 0; ++k) {
            sc->im[k] = 0.0f;
            sc->re[k] = 1.0f;
        }
        return k;
    }
    void phases(phase_vocoder_scratch* sc, int count) const
    {
        // The doubling to the polar transform's scale does not move an angle worked out in double.
        for (int k = 0; k < count; ++k) {
            const int j = sc->angle_bin[k];
            const bool in = j < half;
            sc->im[k] = in ? x[2 * j + 1] : 0.0f;
            sc->re[k] = in ? x[2 * j] : 1.0f;
        }
        phase_vocoder_atan2(sc->im, sc->re, sc->angle, padded(sc, count));
    }
};

// Whether M[0] is a local maximum (not below either neighbour; NaN never is).
inline bool local_max_at(const float* M) { return M[-1] <= M[0] && M[0] >= M[1]; }

// Bit i set where M[i] is a local maximum, i = 0 … 3.
inline unsigned local_max_mask4(const float* M)
{
#if defined(__SSE2__)
    const __m128 a = _mm_loadu_ps(M - 1);
    const __m128 b = _mm_loadu_ps(M);
    const __m128 c = _mm_loadu_ps(M + 1);
    return static_cast<unsigned>(_mm_movemask_ps(_mm_and_ps(_mm_cmple_ps(a, b), _mm_cmpge_ps(b, c))));
#else
    unsigned mask = 0;
    for (int i = 0; i < 4; ++i)
        mask |= local_max_at(M + i) ? 1u << i : 0u;
    return mask;
#endif
}

// The parabola through each of the found maxima and its neighbours: a candidate when its vertex
// is a number and lies at 0.75·f0 or above. Candidates go on from index nc; returns their new
// number. Each maximum's values are written whether it is taken or not, so the spectrum's shape
// costs no mispredicted branch.
inline int add_candidates(phase_vocoder_scratch* sc, int nc, const float* M, int found, float bin_hz, float f0)
{
    for (int k = 0; k < found; ++k) {
        const int j = sc->maxima[k];
        const float a = M[j - 1];
        const float b = M[j];
        const float c = M[j + 1];
        const float v =
            static_cast<float>(0.5 * (static_cast<double>(a) - c) / (static_cast<double>(a) - 2.0 * b + c));
        const float pos = static_cast<float>(j) + v;
        const float fp = pos * bin_hz;
        const float D = fp / f0;
        const bool finite = (std::bit_cast<uint32_t>(pos) & 0x7f800000u) != 0x7f800000u;
        sc->bin[nc] = j;
        sc->level[nc] = static_cast<float>(static_cast<double>(b) - 0.25 * (static_cast<double>(a) - c) * v);
        sc->pos[nc] = pos;
        sc->fp[nc] = fp;
        sc->D[nc] = D;
        nc += static_cast<int>(finite & !(D < 0.75f));
    }
    return nc;
}

// The choice between the parabola's and the phase advance's frequency for candidate q: the one
// nearer a harmonic of f0. Leaves the chosen frequency in fp[q], its harmonic number in D[q], its
// bin position in pos[q] and its nearest harmonic in h[q].
inline void choose_estimate(phase_vocoder_scratch* sc, int q, const float* delta, float f0, float m,
                            float rate_per_hop, float nf, float sample_rate, float inv_two_pi)
{
    const float fp = sc->fp[q];
    float D = sc->D[q];
    // Phase-vocoder frequency of the integer bin: the unwrapped advance nearest the expected.
    const float E = delta[q] * inv_two_pi;
    const float u = static_cast<float>(sc->bin[q]) * m - E;
    const float fv = (static_cast<float>(round_half_away(u)) + E) * rate_per_hop;
    long h = round_half_away(D);
    const float H = static_cast<float>(h) * f0;
    if (std::fabs(fp - H) > std::fabs(fv - H)) {
        sc->fp[q] = fv;
        D = fv / f0;
        sc->D[q] = D;
        sc->pos[q] = fv * nf / sample_rate;
        h = round_half_away(D);
    }
    sc->h[q] = h >= 0 && h <= PHASE_VOCODER_MAX_HARMONIC ? static_cast<int32_t>(h) : -1;
    sc->slot_bin[q] = phase_slot(static_cast<int>(nf), sc->pos[q], &sc->slot_frac[q]);
}

#if defined(__SSE4_1__)
// phase_slot on four lanes (last = n − 2): the same conversions, so the same values.
inline void phase_slot4(int last, __m128 w, int32_t* bin, float* frac)
{
    w = _mm_and_ps(_mm_cmpge_ps(w, _mm_setzero_ps()), w);
    __m128i i = _mm_cvttps_epi32(w);
    const __m128i over = _mm_cmpgt_epi32(i, _mm_set1_epi32(last));
    i = _mm_blendv_epi8(i, _mm_set1_epi32(last), over);
    w = _mm_blendv_ps(w, _mm_set1_ps(static_cast<float>(last + 1)), _mm_castsi128_ps(over));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bin), i);
    _mm_storeu_ps(frac, _mm_sub_ps(w, _mm_cvtepi32_ps(i)));
}

// For each four-bit mask, the byte shuffle that packs the 32-bit lanes of its set bits to the
// front.
constexpr auto kPackLanes = [] {
    std::array<std::array<uint8_t, 16>, 16> t{};
    for (int m = 0; m < 16; ++m) {
        int k = 0;
        for (int i = 0; i < 4; ++i) {
            if (m >> i & 1) {
                for (int b = 0; b < 4; ++b)
                    t[m][4 * k + b] = static_cast<uint8_t>(4 * i + b);
                ++k;
            }
        }
        for (; k < 4; ++k)
            for (int b = 0; b < 4; ++b)
                t[m][4 * k + b] = 0x80;
    }
    return t;
}();

// Writes the bins base + i of the set bits i of mask (four bits) to out, four values written in
// any case; returns how many are bins.
inline int push_maxima(int32_t* out, int base, unsigned mask)
{
    const __m128i bins = _mm_add_epi32(_mm_set1_epi32(base), _mm_setr_epi32(0, 1, 2, 3));
    const __m128i pack = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPackLanes[mask].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(bins, pack));
    return std::popcount(mask);
}

// round_half_away on four lanes, as 32-bit integers; lanes at or above 2^30 in size or NaN are
// marked in *plain (the plain form answers for them).
inline __m128i round_half_away4(__m128 x, __m128* plain)
{
    *plain = _mm_or_ps(*plain, _mm_cmpnlt_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), x), _mm_set1_ps(0x1p30f)));
    const __m128d sign = _mm_set1_pd(-0.0), half = _mm_set1_pd(0.5);
    const __m128d lo = _mm_cvtps_pd(x);
    const __m128d hi = _mm_cvtps_pd(_mm_movehl_ps(x, x));
    const __m128i il = _mm_cvttpd_epi32(_mm_add_pd(lo, _mm_or_pd(_mm_and_pd(lo, sign), half)));
    const __m128i ih = _mm_cvttpd_epi32(_mm_add_pd(hi, _mm_or_pd(_mm_and_pd(hi, sign), half)));
    return _mm_unpacklo_epi64(il, ih);
}
#endif

// choose_estimate for candidates 0 … nc−1, four at a time without a branch where the processor
// allows: the same operations in the same order, so the same bits.
inline void choose_estimates(phase_vocoder_scratch* sc, const float* delta, int nc, float f0, float m,
                             float rate_per_hop, float nf, float sample_rate, float inv_two_pi)
{
    int q = 0;
#if defined(__SSE4_1__)
    const int nlast = static_cast<int>(nf) - 2;
    const __m128 f0v = _mm_set1_ps(f0), mv = _mm_set1_ps(m), rate = _mm_set1_ps(rate_per_hop);
    const __m128 nv = _mm_set1_ps(nf), srv = _mm_set1_ps(sample_rate), inv = _mm_set1_ps(inv_two_pi);
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128i top = _mm_set1_epi32(PHASE_VOCODER_MAX_HARMONIC);
    for (; q + 4 <= nc; q += 4) {
        __m128 plain = _mm_setzero_ps();
        const __m128 fp = _mm_loadu_ps(sc->fp + q);
        const __m128 D = _mm_loadu_ps(sc->D + q);
        const __m128 E = _mm_mul_ps(_mm_loadu_ps(delta + q), inv);
        const __m128 jq = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sc->bin + q)));
        const __m128 u = _mm_sub_ps(_mm_mul_ps(jq, mv), E);
        const __m128 fv = _mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(round_half_away4(u, &plain)), E), rate);
        const __m128i h = round_half_away4(D, &plain);
        const __m128 H = _mm_mul_ps(_mm_cvtepi32_ps(h), f0v);
        const __m128 by_phase =
            _mm_cmpgt_ps(_mm_and_ps(abs_mask, _mm_sub_ps(fp, H)), _mm_and_ps(abs_mask, _mm_sub_ps(fv, H)));
        const __m128 Dv = _mm_div_ps(fv, f0v);
        const __m128 wv = _mm_div_ps(_mm_mul_ps(fv, nv), srv);
        const __m128i hv = round_half_away4(Dv, &plain);
        __m128i hs = _mm_blendv_epi8(h, hv, _mm_castps_si128(by_phase));
        const __m128i out = _mm_or_si128(_mm_cmplt_epi32(hs, _mm_setzero_si128()), _mm_cmpgt_epi32(hs, top));
        hs = _mm_or_si128(hs, out);  // −1 outside the range
        // Lanes the plain form answers for keep their values for it to start from.
        const __m128 chosen = _mm_andnot_ps(plain, by_phase);
        const __m128 pos = _mm_loadu_ps(sc->pos + q);
        const __m128 w = _mm_blendv_ps(pos, wv, chosen);
        _mm_storeu_ps(sc->fp + q, _mm_blendv_ps(fp, fv, chosen));
        _mm_storeu_ps(sc->D + q, _mm_blendv_ps(D, Dv, chosen));
        _mm_storeu_ps(sc->pos + q, w);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sc->h + q), hs);
        phase_slot4(nlast, w, sc->slot_bin + q, sc->slot_frac + q);
        const int redo = _mm_movemask_ps(plain);
        if (redo != 0) {
            for (int k = 0; k < 4; ++k)
                if (redo >> k & 1)
                    choose_estimate(sc, q + k, delta, f0, m, rate_per_hop, nf, sample_rate, inv_two_pi);
        }
    }
#endif
    for (; q < nc; ++q)
        choose_estimate(sc, q, delta, f0, m, rate_per_hop, nf, sample_rate, inv_two_pi);
}

// The peak search, a pass at a time: the local maxima of a stretch of the spectrum first, then
// their phase advances in one batch, then the choice of frequency and the list entries, and last
// the entries' phases in one batch.
// defer: the entries' phase readings are kept by list index for phase_vocoder_peak_phases instead
// of being read in each pass (max_entries is then at most ANALYSIS_MAX_PEAKS).
// The phases of count entries from their two bins: entry i is the pass's entry origin[i] (or i).
// The blends read the fractions by the entries' old places, gathered as angle_bin is.
template <class Angles>
void blend_entry_phases(const Angles& angles, phase_vocoder_scratch* sc, spectral_peak* peaks, const int* origin,
                        int count)
{
    for (int i = 0; i < count; ++i) {
        const int e = origin ? origin[i] : i;
        sc->angle_bin[2 * i] = sc->entry_bin[e];
        sc->angle_bin[2 * i + 1] = sc->entry_bin[e] + 1;
    }
    angles.phases(sc, 2 * count);
    int i = 0;
#if defined(__SSE4_1__)
    // phase_blend four at a time with blends for its branches, which the phases' signs decide.
    const __m128 zero = _mm_setzero_ps(), two_pi = _mm_set1_ps(kTwoPiF), one = _mm_set1_ps(1.0f);
    for (; i + 4 <= count; i += 4) {
        const __m128 a = _mm_loadu_ps(sc->angle + 2 * i);
        const __m128 b = _mm_loadu_ps(sc->angle + 2 * i + 4);
        __m128 p0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 p1 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 frac = origin ? _mm_setr_ps(sc->entry_frac[origin[i]], sc->entry_frac[origin[i + 1]],
                                                 sc->entry_frac[origin[i + 2]], sc->entry_frac[origin[i + 3]])
                                   : _mm_loadu_ps(sc->entry_frac + i);
        const __m128 lift = _mm_and_ps(_mm_cmplt_ps(p0, zero), _mm_cmpgt_ps(p1, zero));
        p0 = _mm_blendv_ps(p0, _mm_add_ps(p0, two_pi), lift);
        __m128 phi = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, frac), p0), _mm_mul_ps(frac, p1));
        phi = _mm_blendv_ps(phi, _mm_add_ps(phi, two_pi), _mm_cmplt_ps(phi, zero));
        alignas(16) float out[4];
        _mm_store_ps(out, phi);
        for (int k = 0; k < 4; ++k)
            peaks[i + k].phase = out[k];
    }
#endif
    for (; i < count; ++i) {
        const int e = origin ? origin[i] : i;
        peaks[i].phase = phase_blend(sc->angle[2 * i], sc->angle[2 * i + 1], sc->entry_frac[e]);
    }
}

template <bool defer, class Angles>
int find_peaks(phase_vocoder_state* pv, const float* magnitude_db, const Angles& angles, spectral_peak* out,
               int max_entries, float f0, float bin_hz, int n)
{
    std::memset(pv->harmonic_seen, 0, sizeof pv->harmonic_seen);
    // The phase memory holds fft_len bins: a longer spectrum cannot be read against it.
    if (n < 12 || n > pv->setup->fft_len || !(f0 > 0.0f) || !(bin_hz > 0.0f) || max_entries <= 0)
        return 0;
    phase_vocoder_scratch* sc = pv->scratch;
    const float* M = magnitude_db;
    const int hop = pv->setup->hop;
    const float sample_rate = static_cast<float>(pv->setup->sample_rate);
    const float m = static_cast<float>(hop) / static_cast<float>(n);
    const float rate_per_hop = sample_rate / static_cast<float>(hop);

    int count = 0;
    int unseen = 1;  // harmonics 1 … unseen − 1 all have entries
    static_assert(PHASE_VOCODER_MAX_HARMONIC < 63, "the seen harmonics are bits of one word");
    uint64_t seen = 0;  // bit h: harmonic h has an entry; harmonic_seen is written from it on return
    auto finish = [&](int result) {
        for (int g = 0; g <= PHASE_VOCODER_MAX_HARMONIC; ++g)
            pv->harmonic_seen[g] = static_cast<int32_t>(seen >> g & 1u);
        return result;
    };
    int j = 3;
    const int last = n / 2 - 3;
    while (j <= last) {
        // A pass takes no more candidates than can still make entries, plus the one that finds
        // the list full.
        int want = max_entries - count + 1;
        if (want > phase_vocoder_scratch::kCandidates)
            want = phase_vocoder_scratch::kCandidates;
        int nc = 0;
        // Local maxima eight or four bins at a time, as many as the pass still needs candidates,
        // then their parabolas; a pass that fills up resumes after its last candidate.
        while (j <= last && nc < want) {
            int found = 0;
            while (j <= last && found < want - nc) {
                const int base = j;
                unsigned mask;
                int group;
                if (j + 7 <= last) {
                    mask = local_max_mask4(M + j) | local_max_mask4(M + j + 4) << 4;
                    group = 8;
                } else if (j + 3 <= last) {
                    mask = local_max_mask4(M + j);
                    group = 4;
                } else {
                    mask = local_max_at(M + j) ? 1u : 0u;
                    group = 1;
                }
                j += group;
                // No branch on the spectrum's shape.
#if defined(__SSE4_1__)
                if (group >= 4) {
                    found += push_maxima(sc->maxima + found, base, mask & 15u);
                    if (group == 8)
                        found += push_maxima(sc->maxima + found, base + 4, mask >> 4);
                    continue;
                }
#endif
                for (int i = 0; i < group; ++i) {
                    sc->maxima[found] = base + i;
                    found += static_cast<int>(mask >> i & 1u);
                }
            }
            nc = add_candidates(sc, nc, M, found, bin_hz, f0);
        }
        if (nc > want) {
            nc = want;
            j = sc->bin[want - 1] + 1;
        }
        if (nc == 0)
            break;

        float* delta = sc->angle;
        angles.deltas(sc, sc->bin, delta, nc);

        const int first = count;
        bool full = false;
        auto add = [&](float freq, float level, float harmonic, int bin, float frac) {
            spectral_peak& e = out[count];
            e.freq_hz = freq;
            e.magnitude_db = level;
            e.harmonic = harmonic;
            const int slot = defer ? count : count - first;
            sc->entry_bin[slot] = bin;
            sc->entry_frac[slot] = frac;
            ++count;
        };
        choose_estimates(sc, delta, nc, f0, m, rate_per_hop, static_cast<float>(n), sample_rate, pv->inv_two_pi);
        for (int q = 0; q < nc; ++q) {
            const float freq = sc->fp[q];
            const float D = sc->D[q];
            const int h = sc->h[q];
            if (h >= 0 && h <= PHASE_VOCODER_MAX_HARMONIC) {
                seen |= uint64_t{1} << h;
                // The harmonics from unseen up to h without an entry, lowest first.
                uint64_t missing = ~seen & ((uint64_t{1} << h) - 1) & ~((uint64_t{1} << unseen) - 1);
                for (; missing != 0 && count < max_entries; missing &= missing - 1) {
                    const int g = std::countr_zero(missing);
                    const float gf = static_cast<float>(g) * f0;
                    const int k = static_cast<int>(gf / bin_hz);
                    float level = M[k];
                    if (std::isnan(level) || M[k + 1] > level)
                        level = M[k + 1];
                    float frac;
                    const int bin = phase_slot(n, gf / bin_hz, &frac);
                    add(gf, level, static_cast<float>(g), bin, frac);
                    seen |= uint64_t{1} << g;
                }
                // Harmonic 0 counts as seen here: unseen starts at 1 and stops at the limit + 1.
                unseen = std::countr_one(seen | 1u);
            }
            if (count >= max_entries) {
                full = true;
                break;
            }
            add(freq, sc->level[q], D, sc->slot_bin[q], sc->slot_frac[q]);
        }

        const int made = count - first;
        if constexpr (defer) {
            if (full)
                return finish(max_entries);
            continue;
        }
        blend_entry_phases(angles, sc, out + first, nullptr, made);
        if (full)
            return finish(max_entries);
    }
    return finish(count);
}

}  // namespace

int phase_vocoder_find_peaks2(phase_vocoder_state* pv, const float* magnitude_db, const float* phase,
                              const float* /*unused*/, spectral_peak* out, int max_entries, float f0,
                              float bin_hz, int n)
{
    return find_peaks<false>(pv, magnitude_db, array_angles{phase, pv->phase_delta}, out, max_entries, f0, bin_hz,
                             n);
}

int phase_vocoder_track_peaks(phase_vocoder_state* pv, const float* magnitude_db, const float* spectrum,
                              spectral_peak* out, int max_entries, float f0, float bin_hz, int n)
{
    const int count = find_peaks<false>(pv, magnitude_db,
                                        spectrum_angles{spectrum, pv->previous, pv->phase_delta, n / 2}, out,
                                        max_entries, f0, bin_hz, n);
    std::memcpy(pv->previous_spectrum, spectrum, sizeof(float) * static_cast<size_t>(pv->setup->fft_len + 2));
    pv->previous = pv->previous_spectrum;
    return count;
}

int phase_vocoder_track_peaks_deferred(phase_vocoder_state* pv, const float* magnitude_db, const float* spectrum,
                                       spectral_peak* out, int max_entries, float f0, float bin_hz, int n)
{
    if (max_entries > ANALYSIS_MAX_PEAKS)
        max_entries = ANALYSIS_MAX_PEAKS;
    pv->scratch->deferred_half = n / 2;
    const int count = find_peaks<true>(pv, magnitude_db,
                                       spectrum_angles{spectrum, pv->previous, pv->phase_delta, n / 2}, out,
                                       max_entries, f0, bin_hz, n);
    pv->previous = spectrum;
    return count;
}

void phase_vocoder_peak_phases(phase_vocoder_state* pv, const float* spectrum, spectral_peak* peaks,
                               const int* origin, int count)
{
    phase_vocoder_scratch* sc = pv->scratch;
    if (count > ANALYSIS_MAX_PEAKS)
        count = ANALYSIS_MAX_PEAKS;
    blend_entry_phases(spectrum_angles{spectrum, nullptr, nullptr, sc->deferred_half}, sc, peaks, origin, count);
}

float interpolate_phase(const float* phase, int n, float position) { return phase_at(phase, n, position); }

float phase_vocoder_get_fund_phase(const phase_vocoder_state* pv, const float* phase, float f0)
{
    const setup* s = pv->setup;
    const float position = f0 * static_cast<float>(s->fft_len) / static_cast<float>(s->sample_rate);
    return phase_at(phase, s->fft_len, position);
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
