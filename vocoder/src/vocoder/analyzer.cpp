#include "vocoder/analyzer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif
#if defined(__SSE4_1__) && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define LUMORA_ANALYZER_AVX2 1
#define LUMORA_AVX2 __attribute__((target("avx2")))
#include <immintrin.h>
#else
#define LUMORA_ANALYZER_AVX2 0
#endif

#include "kit/fft.h"
#include "vocoder/analyzer_envelope.h"
#include "vocoder/analyzer_peaks.h"
#include "vocoder/corrective_eq.h"
#include "vocoder/declip.h"
#include "vocoder/inv_glot.h"
#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/noise_reduction.h"
#include "vocoder/phase_vocoder.h"
#include "vocoder/pitch_capture.h"
#include "vocoder/pitch_trajectory.h"
#include "vocoder/psola.h"
#include "vocoder/spectrum_tap.h"
#include "vocoder/vco.h"
#include "vocoder/window.h"

namespace {

constexpr float kFloorDb = -120.0f;
constexpr double kOctaveUp = 1.33;
constexpr float kOctaveDown = 0.75f;
constexpr uint32_t kWarmupSeed = 0x2545F491u;
constexpr float kWarmupPeak = 0.0005f;
constexpr float kSilenceMarginDb = 6.0f;
constexpr int64_t kSilenceLearnedHops = 100;
constexpr float kTrajectoryToleranceCents = 100.0f;

float* alloc_floats(int n) { return static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float))); }

analysis_frame* frame_init(const setup* s)
{
    auto* f = static_cast<analysis_frame*>(std::calloc(1, sizeof(analysis_frame)));
    if (!f)
        return nullptr;
    const int n = s->frame_len;
    f->envelope = alloc_floats(n / 2);
    f->vtf = alloc_floats(n / 2);
    f->vtf_smoothed = alloc_floats(n / 2);
    f->frame = alloc_floats(n);
    f->long_frame = alloc_floats(s->span);
    f->magnitude_db = alloc_floats(s->fft_len);
    f->spectrum = kit::fft_alloc(s->fft_len + 2);
    f->comb_strength = alloc_floats(s->fft_len / 2);
    f->glottal_signal = alloc_floats(s->span);
    f->envelope_minus_lip = alloc_floats(n / 2);
    f->applied_nr = alloc_floats(s->fft_len / 2);
    f->f0 = ANALYSIS_START_F0;
    f->previous_f0 = ANALYSIS_START_F0;
    f->first_mark = ANALYSIS_PITCH_MARK_CENTRE;
    f->end_mark = ANALYSIS_PITCH_MARK_CENTRE;
    return f;
}

void frame_destroy(analysis_frame* f)
{
    if (!f)
        return;
    std::free(f->envelope);
    std::free(f->vtf);
    std::free(f->vtf_smoothed);
    std::free(f->frame);
    std::free(f->long_frame);
    std::free(f->magnitude_db);
    kit::fft_free(f->spectrum);
    std::free(f->comb_strength);
    std::free(f->glottal_signal);
    std::free(f->envelope_minus_lip);
    std::free(f->applied_nr);
    std::free(f);
}

bool frame_complete(const analysis_frame* f)
{
    return f->envelope && f->vtf && f->vtf_smoothed && f->frame && f->long_frame && f->magnitude_db && f->spectrum &&
           f->comb_strength && f->glottal_signal && f->envelope_minus_lip && f->applied_nr;
}

// The playhead clock runs at the rate R of the attached trajectory, else of the capture (a rate
// of 0 counts as none), else at the setup's rate. The caller holds `capture` (a hop, or a call
// bracketed like one), which becomes the capture the clock follows.
void recompute_clock(analyzer_state* st, pitch_capture* capture)
{
    st->clock_capture = capture;
    int64_t rate = st->setup->sample_rate;
    if (st->pitch_trajectory && st->pitch_trajectory->sample_rate != 0)
        rate = st->pitch_trajectory->sample_rate;
    else if (pitch_capture_sample_rate(capture) > 0)
        rate = pitch_capture_sample_rate(capture);
    st->playhead_step = rate * static_cast<int64_t>(st->setup->hop);
    st->playhead_rate = st->setup->sample_rate;
}

// Exact rate conversion in 64-bit integers: step / rate samples per hop, the remainder carried.
void advance_playhead(analyzer_state* st)
{
    if (st->playhead_rate <= 0)
        return;
    st->playhead_samples += st->playhead_step / st->playhead_rate;
    st->playhead_remainder += st->playhead_step % st->playhead_rate;
    if (st->playhead_remainder >= st->playhead_rate) {
        st->playhead_samples += 1;
        st->playhead_remainder -= st->playhead_rate;
    }
}

// Where the detector writes this hop's candidates: the capture slot of the playhead (its count
// cleared; *slot its index), else the internal record while a trajectory is attached, else none.
// A playhead before the capture's start has no slot.
pitch_candidates* candidate_target(analyzer_state* st, pitch_capture* capture, int* slot)
{
    *slot = -1;
    const int hop = pitch_capture_hop_size(capture);
    if (capture && hop > 0 && st->playhead_samples >= 0) {
        const int64_t p = st->playhead_samples;
        const int64_t k = p <= INT64_C(0xffffffff) ? static_cast<int64_t>(static_cast<uint32_t>(p) / static_cast<uint32_t>(hop))
                                                  : p / hop;
        if (k < pitch_capture_num_slots(capture)) {
            *slot = static_cast<int>(k);
            pitch_candidates* target = &pitch_capture_buffer(capture)[k];
            target->count = 0;
            return target;
        }
    }
    return st->pitch_trajectory ? &st->trajectory_candidates : nullptr;
}

// No work alongside.
struct no_side {
    void step() {}
    void step_one() {}
};

#if LUMORA_ANALYZER_AVX2
// complex_magnitudes' loop on eight bins at a time (the same operations per bin); side.step_one()
// once per eight (this loop is short of work to hide more). Returns where it stopped; *nan: a lane
// held NaN.
template <bool doubled, class Side>
LUMORA_AVX2 int complex_magnitudes_x8(const float* c, float* m, int k, int to, Side& side, bool* nan)
{
    __m256 bad = _mm256_setzero_ps();
    for (; k + 8 <= to; k += 8) {
        // Per 128-bit half the shuffles give bins 0 1 4 5 | 2 3 6 7: whole pairs moved back after.
        const __m256 a = _mm256_loadu_ps(c + 2 * k);
        const __m256 b = _mm256_loadu_ps(c + 2 * k + 8);
        __m256 re = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        __m256 im = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        if constexpr (doubled) {
            re = _mm256_add_ps(re, re);
            im = _mm256_add_ps(im, im);
        }
        const __m256 mag = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im)));
        bad = _mm256_or_ps(bad, _mm256_cmp_ps(mag, mag, _CMP_UNORD_Q));
        _mm256_storeu_ps(m + k, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(mag), _MM_SHUFFLE(3, 1, 2, 0))));
        side.step_one();
    }
    *nan = _mm256_movemask_ps(bad) != 0;
    return k;
}
#endif

// m[k] = |c[2k] + i·c[2k + 1]| for k in [from, to), each part doubled first when `doubled` (exact);
// true when a part is not a number. Four bins at a time: the square root of a lane is the
// correctly rounded one, as sqrtf's. A magnitude is NaN exactly when a part is (squares of numbers
// sum to a number or +∞), so the lanes check the results. side.step() once per four bins: a serial
// chain that runs in this loop's shadow.
template <bool doubled, class Side = no_side>
bool complex_magnitudes(const float* c, float* m, int from, int to, Side& chain)
{
    Side side = chain;  // in registers: the stores to m could otherwise alias it
    int k = from;
    bool bad = false;
#if LUMORA_ANALYZER_AVX2
    if (kesh_util_wide_lanes())
        k = complex_magnitudes_x8<doubled>(c, m, k, to, side, &bad);
#endif
#if defined(__SSE2__)
    __m128 nan = _mm_setzero_ps();
    for (; k + 4 <= to; k += 4) {
        const __m128 a = _mm_loadu_ps(c + 2 * k);
        const __m128 b = _mm_loadu_ps(c + 2 * k + 4);
        __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        if constexpr (doubled) {
            re = _mm_add_ps(re, re);
            im = _mm_add_ps(im, im);
        }
        const __m128 mag = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
        nan = _mm_or_ps(nan, _mm_cmpunord_ps(mag, mag));
        _mm_storeu_ps(m + k, mag);
        side.step();
    }
    bad |= _mm_movemask_ps(nan) != 0;
#endif
    for (; k < to; ++k) {
        bad |= std::isnan(c[2 * k]) | std::isnan(c[2 * k + 1]);
        const float r = doubled ? 2.0f * c[2 * k] : c[2 * k];
        const float i = doubled ? 2.0f * c[2 * k + 1] : c[2 * k + 1];
        m[k] = std::sqrt(r * r + i * i);
    }
    chain = side;
    return bad;
}

template <bool doubled>
bool complex_magnitudes(const float* c, float* m, int from, int to)
{
    no_side none;
    return complex_magnitudes<doubled>(c, m, from, to, none);
}

// calculate_spectral_centroid's two sums, bin by bin in order (the same bits), two bins per step (or
// one) of the magnitudes' loop as bare additions (that loop starts at bin 1 and has written bins up
// to 4·step + 4 by then); the caller may go on from `next`; finish() adds the bins still left.
struct centroid_sums {
    const float* m;
    float hz;
    int next = 0;
    int stop;  // where the steps end
    int end;
    float weighted = 0.0f;
    float total = 0.0f;

    centroid_sums(const float* magnitude, int bins, float bin_hz, int steps) : m(magnitude), hz(bin_hz)
    {
        const int top = static_cast<int>(ANALYZER_CENTROID_TOP_HZ / bin_hz);
        end = top < 1 ? 0 : std::min(top, bins);
        stop = std::min(end / 2, steps > 0 ? steps : 0) * 2;
    }
    inline void step()
    {
        if (next < stop) {
            for (int j = 0; j < 2; ++j) {
                weighted += static_cast<float>(next + j) * hz * m[next + j];
                total += m[next + j];
            }
            next += 2;
        }
    }
    inline void step_one()
    {
        if (next < stop) {
            weighted += static_cast<float>(next) * hz * m[next];
            total += m[next];
            next += 1;
        }
    }
    float finish()
    {
        if (static_cast<int>(ANALYZER_CENTROID_TOP_HZ / hz) < 1)
            return std::nanf("");
        for (; next < end; ++next) {
            weighted += static_cast<float>(next) * hz * m[next];
            total += m[next];
        }
        return total > 0.0f ? weighted / total : 0.0f;
    }
};

#if LUMORA_ANALYZER_AVX2
// Lanes 7 … 0 of v.
LUMORA_AVX2 inline __m256 reversed(__m256 v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }

// long_db_from_log2's four-lane steps on eight bins at a time from bin i ≥ 1; returns where it stopped.
LUMORA_AVX2 int long_db_from_log2_x8(const float* m, float* lm, int i, int h, float normalizer)
{
    const int n = 2 * h;
    const __m256 floor = _mm256_set1_ps(-120.0f), c = _mm256_set1_ps(0.30103f), twenty = _mm256_set1_ps(20.0f);
    const __m256 nv = _mm256_set1_ps(normalizer), zero = _mm256_setzero_ps();
    for (; i + 8 <= h; i += 8) {
        const __m256 db = _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(lm + i), c), twenty);
        const __m256 silent = _mm256_cmp_ps(_mm256_loadu_ps(m + i), zero, _CMP_EQ_OQ);
        const __m256 v = _mm256_sub_ps(_mm256_blendv_ps(db, floor, silent), nv);
        _mm256_storeu_ps(lm + i, v);
        _mm256_storeu_ps(lm + n - i - 7, reversed(v));
    }
    return i;
}

// floored_db_mirrored's four-lane steps on eight bins at a time from bin k ≥ 1; returns where it
// stopped.
LUMORA_AVX2 int floored_db_mirrored_x8(float* x, int k, int h, float normalizer)
{
    const int n = 2 * h;
    const __m256 twenty = _mm256_set1_ps(20.0f), nv = _mm256_set1_ps(normalizer);
    const __m256 floor = _mm256_set1_ps(kFloorDb), top = _mm256_set1_ps(FLT_MAX);
    for (; k + 8 <= h; k += 8) {
        const __m256 db = _mm256_sub_ps(_mm256_mul_ps(twenty, _mm256_loadu_ps(x + k)), nv);
        const __m256 keep = _mm256_and_ps(_mm256_cmp_ps(db, floor, _CMP_GE_OS), _mm256_cmp_ps(db, top, _CMP_LE_OS));
        const __m256 v = _mm256_or_ps(_mm256_and_ps(keep, db), _mm256_andnot_ps(keep, floor));
        _mm256_storeu_ps(x + k, v);
        _mm256_storeu_ps(x + n - k - 7, reversed(v));
    }
    return k;
}

// out[i] = x[i]·w[i] eight at a time; returns where it stopped.
LUMORA_AVX2 int windowed_copy_x8(const float* x, const float* w, float* out, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(w + i)));
    return i;
}
#endif

// lm[i] = (m[i] == 0 ? −120 : lm[i]·0.30103·20) − normalizer for i < h (n = 2h): kesh_util_amp_to_db's
// values from the magnitudes' log2 in lm; lm[n − i] = lm[i] for 0 < i < h, in the same pass.
void long_db_from_log2(const float* m, float* lm, int h, float normalizer)
{
    const int n = 2 * h;
    auto one = [&](int i) {
        lm[i] = (m[i] == 0.0f ? -120.0f : lm[i] * 0.30103f * 20.0f) - normalizer;
        if (i > 0)
            lm[n - i] = lm[i];
    };
    int i = 0;
#if defined(__SSE4_1__)
    // The first four by the plain form: bin 0 has no mirror.
    for (; i < 4 && i < h; ++i)
        one(i);
#if LUMORA_ANALYZER_AVX2
    if (kesh_util_wide_lanes())
        i = long_db_from_log2_x8(m, lm, i, h, normalizer);
#endif
    const __m128 floor = _mm_set1_ps(-120.0f), c = _mm_set1_ps(0.30103f), twenty = _mm_set1_ps(20.0f);
    const __m128 nv = _mm_set1_ps(normalizer), zero = _mm_setzero_ps();
    for (; i + 4 <= h; i += 4) {
        const __m128 db = _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(lm + i), c), twenty);
        const __m128 silent = _mm_cmpeq_ps(_mm_loadu_ps(m + i), zero);
        const __m128 v = _mm_sub_ps(_mm_blendv_ps(db, floor, silent), nv);
        _mm_storeu_ps(lm + i, v);
        _mm_storeu_ps(lm + n - i - 3, _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)));
    }
#endif
    for (; i < h; ++i)
        one(i);
}

// out[i] = x[i]·w[i] for i < n: the window module's in-place products, written straight into the
// transform's buffer instead of onto a copy.
void windowed_copy(const float* x, const float* w, float* out, int n)
{
    int i = 0;
#if LUMORA_ANALYZER_AVX2
    if (kesh_util_wide_lanes())
        i = windowed_copy_x8(x, w, out, n);
#endif
    for (; i < n; ++i)
        out[i] = x[i] * w[i];
}

// Long-frame spectrum: square-root Welch window over span samples, zero-padded real FFT. The
// plain transform doubled (exact) gives the kit's split-layout values; bin 0 takes DC and Nyquist
// together as the split layout packs them.
void long_frame_spectrum(analyzer_state* st, const float* L)
{
    const setup* s = st->setup;
    const int n = s->fft_len;
    const int h = n / 2;
    float* x = st->long_time;
    windowed_copy(L, st->windows->long_sqrt_welch, x, s->span);
    const float* c = st->spectrum;
    st->fft->forward_r2c(x, st->spectrum);
    float* m = st->long_magnitude;
    m[0] = std::sqrt(c[0] * c[0] + c[n] * c[n]);
    // The centroid's chains of additions (the voicing reads it) run along with the magnitudes, and
    // what they leave along with the logarithms.
    centroid_sums centroid(m, h, s->bin_hz, (h - 1) / 4);
    complex_magnitudes<false>(c, m, 1, h, centroid);
    const float normalizer = st->windows->long_sqrt_welch_normalizer;
    float* lm = st->long_log_magnitude;
    // kesh_util_amp_to_db's values (exactly 0 gives −120) with a logarithm that vectorises.
    kesh_util_log2_array_and_moment(m, lm, h, centroid.next, centroid.end, s->bin_hz, &centroid.weighted,
                                    &centroid.total);
    centroid.next = centroid.end;
    st->frame_out->spectral_centroid = centroid.finish();
    // The cepstra transform all fft_len values: the upper half stays a mirror.
    long_db_from_log2(m, lm, h, normalizer);
    lm[h] = kFloorDb;
}

// 20·log10 of a magnitude less the normaliser, floored at −120 dB (not finite counts as below),
// from the magnitude's log10.
inline float floored_db_of_log(float log10_m, float normalizer)
{
    const float db = 20.0f * log10_m - normalizer;
    return db >= kFloorDb && db <= FLT_MAX ? db : kFloorDb;
}

// x[k] = floored_db_of_log(x[k]) for k < h (n = 2h), and x[n − k] = x[k] for 0 < k < h in the
// same pass.
void floored_db_mirrored(float* x, int h, float normalizer)
{
    const int n = 2 * h;
    auto one = [&](int k) {
        x[k] = floored_db_of_log(x[k], normalizer);
        if (k > 0)
            x[n - k] = x[k];
    };
    int k = 0;
#if defined(__SSE2__)
    for (; k < 4 && k < h; ++k)
        one(k);
#if LUMORA_ANALYZER_AVX2
    if (kesh_util_wide_lanes())
        k = floored_db_mirrored_x8(x, k, h, normalizer);
#endif
    const __m128 twenty = _mm_set1_ps(20.0f), nv = _mm_set1_ps(normalizer);
    const __m128 floor = _mm_set1_ps(kFloorDb), top = _mm_set1_ps(FLT_MAX);
    for (; k + 4 <= h; k += 4) {
        const __m128 db = _mm_sub_ps(_mm_mul_ps(twenty, _mm_loadu_ps(x + k)), nv);
        const __m128 keep = _mm_and_ps(_mm_cmpge_ps(db, floor), _mm_cmple_ps(db, top));
        const __m128 v = _mm_or_ps(_mm_and_ps(keep, db), _mm_andnot_ps(keep, floor));
        _mm_storeu_ps(x + k, v);
        _mm_storeu_ps(x + n - k - 3, _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)));
    }
#endif
    for (; k < h; ++k)
        one(k);
}

// The hop's Hann log magnitude (analyzer_compute_log_mag_and_phase's values) and its complex
// spectrum through the plain real FFT straight into the frame: doubling the plain spectrum is
// exact, so the magnitudes are those of the kit's split-layout polar transform. Phases are left to
// the readers, at the bins they read. The dB come from the exactly rounded log10
// (kesh_util_log10f): the peak search compares neighbours, and a logarithm that rounds worse
// turned a near tie into another peak. *corrupt: a bin below fft_len/2 whose real or imaginary
// part is not a number (the magnitudes are floored and cannot be; bin 0 comes from the sum, whose
// phase was never one).
float frame_spectrum(analyzer_state* st, const float* F, float* magnitude_db, float* spectrum, bool* corrupt)
{
    const setup* s = st->setup;
    const int n = s->fft_len;
    const int h = n / 2;
    const int len = s->frame_len;
    float* x = st->frame_time;
    windowed_copy(F, st->windows->hann, x, len);
    const float normalizer = st->windows->hann_normalizer;
    st->fft->forward_r2c(x, spectrum);  // keeps x
    float* c = spectrum;
    // Magnitudes and the not-a-number check in one pass, then the dB in place. The windowed sum
    // (bin 0), a chain of len additions in order, runs along with the logarithms.
    *corrupt = complex_magnitudes<true>(c, magnitude_db, 1, h);
    magnitude_db[0] = 1.0f;  // bin 0 waits for the sum
    const float sum = kesh_util_log10f_array_and_sum(magnitude_db, magnitude_db, h, x, len, 0.0f);
    magnitude_db[0] = kesh_util_log10f(std::fabs(2.0f * sum));
    // The ERB band maxima read a little past fft_len/2: the upper half stays a mirror.
    floored_db_mirrored(magnitude_db, h, normalizer);
    // Bin 0 from the windowed sum, its angle 0 when positive and π otherwise.
    c[0] = sum > 0.0f ? sum : -std::fabs(sum);
    c[1] = 0.0f;
    magnitude_db[h] = 0.0f;
    return normalizer;
}

}  // namespace

void analyzer_copy_with_extremes(const float* x, float* out, int n, float* abs_max, float* min)
{
    int i = 0;
#if defined(__SSE2__)
    // A maximum of magnitudes and a minimum do not depend on the order, NaN skipped as the plain
    // passes skip it; only a minimum of zero can (−0 against +0), and the plain pass answers that.
    if (n >= 8) {
        const __m128 sign = _mm_set1_ps(-0.0f);
        __m128 hi = _mm_setzero_ps();
        __m128 lo = _mm_set1_ps(1e8f);
        for (; i + 4 <= n; i += 4) {
            const __m128 v = _mm_loadu_ps(x + i);
            _mm_storeu_ps(out + i, v);
            hi = _mm_max_ps(_mm_andnot_ps(sign, v), hi);
            lo = _mm_min_ps(v, lo);
        }
        alignas(16) float hl[4], ll[4];
        _mm_store_ps(hl, hi);
        _mm_store_ps(ll, lo);
        float m = 0.0f, l = 1e8f;
        for (int k = 0; k < 4; ++k) {
            m = hl[k] > m ? hl[k] : m;
            l = ll[k] < l ? ll[k] : l;
        }
        for (; i < n; ++i) {
            out[i] = x[i];
            m = std::fabs(x[i]) > m ? std::fabs(x[i]) : m;
            l = x[i] < l ? x[i] : l;
        }
        *abs_max = m;
        *min = l != 0.0f ? l : kesh_util_find_min_value(x, n);
        return;
    }
#endif
    if (n > 0)
        std::memcpy(out, x, sizeof(float) * static_cast<size_t>(n));
    *abs_max = kesh_util_get_abs_max(x, n);
    *min = kesh_util_find_min_value(x, n);
}

// ---- Life cycle ---------------------------------------------------------------------------------

analyzer_state* analyzer_init(::setup* s, phase_vocoder_state* pv, pitch_detection_state* pd)
{
    if (!s || !pv || !pd) {
        LOG_AT(4, "invalid pointer supplied");
        return nullptr;
    }
    auto* st = new (std::nothrow) analyzer_state{};
    if (!st)
        return nullptr;
    st->setup = s;
    st->phase_vocoder = pv;
    st->pitch_detection = pd;
    st->trajectory_frame = -1;
    st->psola = psola_init(s);
    // The declipper's flags cover the whole long frame, so every rate declips without allocating.
    st->declip = declip_scratch_init(s->span);
    const int n = s->fft_len;
    st->fft = kit::FFT::create(s->log2_fft_len);
    st->mag_work_re = alloc_floats(n);
    st->mag_work_im = alloc_floats(n);
    st->long_log_magnitude = alloc_floats(n);
    st->long_magnitude = alloc_floats(n);
    st->long_time = kit::fft_alloc(n);
    st->long_offset_free = alloc_floats(s->span);
    st->frame_time = kit::fft_alloc(n);
    st->spectrum = kit::fft_alloc(n + 2);
    st->spectrum_spare = kit::fft_alloc(n + 2);
    st->frame_out = frame_init(s);
    st->corrective_eq = corrective_eq_init(s);
    st->spectrum_tap = spectrum_tap_init();
    st->voiced_threshold = ANALYZER_VOICED_THRESHOLD;
    st->compute_lf_fit = 1;
    recompute_clock(st, nullptr);
    st->noise_reduction = noise_reduction_init(s);
    st->warmup_magnitude = alloc_floats(n);
    st->warmup_seed = kWarmupSeed;
    st->cos_table = init_cos_table();
    st->windows = window_init(s);
    st->inv_glot = st->windows ? inv_glot_init(s, window_get_analysis_hann_normalizer(st->windows)) : nullptr;
    st->vco = st->cos_table ? vco_init(s, st->windows, st->cos_table) : nullptr;
    initialize_tables();
    kesh_util_init_sinc_table(st->cos_table);
    st->envelope = analyzer_envelope_init(s);
    st->voicedness_model = voicedness_init(s);
    if (!st->fft || !st->mag_work_re || !st->mag_work_im || !st->long_log_magnitude || !st->long_magnitude ||
        !st->frame_out || !frame_complete(st->frame_out) || !st->cos_table || !st->windows || !st->vco ||
        !st->envelope || !st->voicedness_model || !st->spectrum_tap || !st->noise_reduction || !st->corrective_eq ||
        !st->warmup_magnitude || !st->declip || !st->inv_glot || !st->psola || !st->long_time || !st->frame_time ||
        !st->long_offset_free || !st->spectrum || !st->spectrum_spare) {
        LOG_AT(4, "analyzer: out of memory");
        analyzer_destroy(st);
        return nullptr;
    }
    return st;
}

void analyzer_destroy(analyzer_state* st)
{
    if (!st) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    delete st->fft;
    std::free(st->mag_work_re);
    std::free(st->mag_work_im);
    std::free(st->long_log_magnitude);
    std::free(st->long_magnitude);
    kit::fft_free(st->long_time);
    std::free(st->long_offset_free);
    kit::fft_free(st->frame_time);
    kit::fft_free(st->spectrum);
    kit::fft_free(st->spectrum_spare);
    frame_destroy(st->frame_out);
    if (st->corrective_eq)
        corrective_eq_destroy(st->corrective_eq);
    if (st->spectrum_tap)
        spectrum_tap_destroy(st->spectrum_tap);
    if (st->noise_reduction)
        noise_reduction_destroy(st->noise_reduction);
    std::free(st->warmup_magnitude);
    if (st->vco)
        vco_destroy(st->vco);
    if (st->cos_table)
        free_cos_table(st->cos_table);
    if (st->windows)
        window_destroy(st->windows);
    if (st->inv_glot)
        inv_glot_destroy(st->inv_glot);
    declip_scratch_destroy(st->declip);
    if (st->psola)
        psola_destroy(st->psola);
    if (st->envelope)
        analyzer_envelope_destroy(st->envelope);
    voicedness_destroy(st->voicedness_model);
    delete st;
}

// ---- The hop ------------------------------------------------------------------------------------

analysis_frame* analyzer_analyze_audio_with_rms(analyzer_state* st, const float* L, float* F, float level_db)
{
    const setup* s = st->setup;
    analysis_frame* fr = st->frame_out;
    pitch_detection_state* pd = st->pitch_detection;
    const int n = s->frame_len;
    const int voiced_before = fr->voiced;

    analyzer_copy_with_extremes(F, fr->frame, n, &fr->peak_sample, &fr->min_sample);
    std::memcpy(fr->long_frame, L, sizeof(float) * static_cast<size_t>(s->span));
    // The pitch and voicing evidence: an input offset that outweighs the voice would fill the long
    // spectrum's lowest bins and lift the correlation at every lag, and a clearly sung note would
    // be called unvoiced. A voice without such an offset is read exactly as it came.
    std::memcpy(st->long_offset_free, L, sizeof(float) * static_cast<size_t>(s->span));
    const float* evidence = kesh_util_remove_dominant_offset(st->long_offset_free, s->span) ? st->long_offset_free : L;
    long_frame_spectrum(st, evidence);
    pitch_detection_ac_via_fft2(pd, evidence);
    fr->previous_level_db = fr->level_db;
    fr->level_db = level_db;
    fr->correlation = pitch_detection_get_max_correlation_val(pd);
    // Only the noise reduction reads the high-passed correlation, and only while it runs.
    fr->correlation_hpf = st->pitch_only || st->noise_reduction->bypass
                              ? 0.0f
                              : pitch_detection_get_max_correlation_val_hpf(pd);

    // From here until the pitch decision the hop may hold the capture: the counter is odd.
    st->capture_hops.fetch_add(1);
    pitch_capture* capture = st->pitch_capture.load();
    // The owner's thread only exchanges the pointer; the clock that follows the capture is
    // recomputed here, by the first hop that sees it, so the hop alone writes the clock fields.
    if (capture != st->clock_capture)
        recompute_clock(st, capture);
    int slot = -1;
    pitch_candidates* target = candidate_target(st, capture, &slot);
    const float estimate = pitch_detection_run(pd, evidence, st->long_magnitude, target);
    voicedness_extract_features(st->voicedness_model, st, pd, fr, &st->features, estimate > 0.0f ? estimate : 0.0f);
    fr->voicedness = voicedness_score(st->voicedness_model, &st->features);
    if (slot >= 0) {
        target->voicedness = fr->voicedness;
        pitch_capture_mark_covered(capture, slot);
    }

    // Pitch decision: the trajectory's f0 where it has a frame for this hop, refined against this
    // hop's candidates; the live decision elsewhere.
    bool voiced = false;
    float f0 = 0.0f;
    st->trajectory_frame = pitch_trajectory_frame_index(st->pitch_trajectory, st->playhead_samples);
    if (st->trajectory_frame >= 0) {
        const pitch_trajectory* traj = st->pitch_trajectory;
        const float t = pitch_trajectory_lookup_f0_interpolated(traj, st->playhead_samples);
        f0 = pitch_trajectory_refine_f0(target, t, kTrajectoryToleranceCents);
        if (fr->voicedness > 0.8f && fr->voicedness >= st->voiced_threshold && f0 <= 0.0f) {
            // Level 0: below the default threshold, so nothing is formatted or printed here.
            LOG_AT(0,
                   "[PITCH_TRAJ_DEBUG] disagree: model_p=%.3f traj_f0=%.2f playhead_samples=%lld playhead_sec=%.4f "
                   "frame_idx=%lld/%u traj_sr=%u traj_hop=%u",
                   static_cast<double>(fr->voicedness), static_cast<double>(t),
                   static_cast<long long>(st->playhead_samples),
                   traj->sample_rate ? static_cast<double>(st->playhead_samples) / traj->sample_rate : 0.0,
                   static_cast<long long>(st->trajectory_frame), traj->frame_count, traj->sample_rate, traj->hop_size);
        }
        voiced = pitch_detection_min_fundamental_hz() <= f0 && f0 <= pitch_detection_max_fundamental_hz();
    } else {
        voiced = !std::isnan(fr->voicedness) && st->voiced_threshold <= fr->voicedness && estimate > 0.0f;
        f0 = estimate;
    }
    // The refinement above may have read the capture's slot: only now is the hop done with it.
    st->capture_hops.fetch_add(1);
    if (voiced) {
        const float old = fr->f0;
        fr->voiced = 1;
        fr->previous_f0 = old;
        fr->f0 = f0;
        const float ratio = f0 / old;
        fr->octave_jump =
            voiced_before == 1 && (static_cast<double>(f0) / static_cast<double>(old) > kOctaveUp || ratio < kOctaveDown)
                ? 1
                : 0;
    } else {
        fr->voiced = 0;
    }
    // A pitch that came from the trajectory does not feed the detector's history.
    const bool weight_history = fr->voiced && st->trajectory_frame < 0;
    advance_playhead(st);

    fr->onset = fr->voiced && !voiced_before ? 1 : 0;
    fr->offset = !fr->voiced && voiced_before ? 1 : 0;
    if (st->pitch_only) {
        fr->spectrum_corrupt = 0;
        fr->peak_count = 0;
        pitch_detection_apply_decay_to_history(pd);
        if (weight_history)
            pitch_detection_weight_history(pd, fr->f0, fr->correlation);
        return fr;
    }

    // Clipped tops are rebuilt before anything measures the spectrum; the caller's frame takes the
    // repaired samples too. peak_sample and min_sample keep the values as received.
    const float period = fr->voiced ? static_cast<float>(s->sample_rate) / fr->f0 : 0.0f;
    fr->declip_ratio = declip_signal(st->declip, L, s->span, fr->frame, n, period);
    std::memcpy(F, fr->frame, sizeof(float) * static_cast<size_t>(n));

    bool corrupt = false;
    // The phase vocoder may still read the last voiced hop's spectrum: this one goes to the other buffer.
    if (phase_vocoder_holds(st->phase_vocoder, fr->spectrum))
        std::swap(fr->spectrum, st->spectrum_spare);
    fr->hann_normalizer_db = frame_spectrum(st, F, fr->magnitude_db, fr->spectrum, &corrupt);
    // Checked value by value: nothing is printed on this thread.
    if (corrupt) {
        fr->spectrum_corrupt = 1;
        fr->peak_count = 0;
        return fr;
    }
    fr->spectrum_corrupt = 0;
    // A voiced frame is the voice, not the room: learned, a held note becomes its own floor and is
    // gated down while it lasts (the floor starts at 0 dB and finds nothing quieter in silence).
    // Its level still moves the floor, so that the room's frames are found as before.
    if (fr->voiced)
        noise_reduction_follow_level(st->noise_reduction, fr->level_db);
    else
        noise_reduction_update_profile(st->noise_reduction, fr->magnitude_db, fr->level_db);
    analyzer_apply_the_corrections(st);
    pitch_detection_apply_decay_to_history(pd);

    analyzer_envelope_state* env = st->envelope;
    if (fr->voiced) {
        fr->vco_hz =
            vco_estimate(st->vco, st->long_log_magnitude, fr->f0, voicedness_long_cepstrum(st->voicedness_model));
        std::memcpy(fr->comb_strength, st->vco->comb_strength, sizeof(float) * static_cast<size_t>(s->fft_len / 2));
        fr->peak_count = phase_vocoder_track_peaks_deferred(
            st->phase_vocoder, fr->magnitude_db, fr->spectrum, fr->peaks, ANALYSIS_MAX_PEAKS, fr->f0,
            static_cast<float>(s->sample_rate) / static_cast<float>(s->fft_len), s->fft_len);
        if (weight_history)
            pitch_detection_weight_history(pd, fr->f0, fr->correlation);
        // Phases only for the entries the pruning keeps.
        int origin[ANALYSIS_MAX_PEAKS];
        analyzer_prune_peaks(fr, origin);
        phase_vocoder_peak_phases(st->phase_vocoder, fr->spectrum, fr->peaks, origin, fr->peak_count);
        const bool fit = st->compute_lf_fit || st->compute_vtf;
        if (fit)
            compute_partial_magnitude_deltas(env, fr);
        analyzer_calculate_spectral_envelope(env, fr);
        if (fit)
            lf_analyze(env, fr);
        if (st->compute_vtf) {
            analyzer_compute_vtf(env, fr);
            analyzer_compute_excitation_db(env, fr);
            fr->min_sample_declipped = kesh_util_find_min_value(fr->frame, n);
            if (st->compute_glottal_signal) {
                inv_glot_estimate_glottal_source(st->inv_glot, fr);
                inv_glot_fill_buffer(st->inv_glot, fr->glottal_signal, s->span, -st->inv_glot->fill_offset);
            }
        }
        // Pitch marks on the glottal source only when voiced hops fill it (it needs the vocal-tract
        // filter as well); otherwise the marks would be searched in a signal nothing writes, find
        // none and unvoice every hop. The long frame stands in then.
        if (st->compute_pitch_marks)
            psola_analyze(st->psola, analyzer_glottal_signal_filled(st) ? fr->glottal_signal : L, fr);
    } else {
        analyzer_calculate_spectral_envelope(env, fr);
        if (st->compute_glottal_signal)
            inv_glot_push_frame_to_buffer(st->inv_glot, fr->frame);
    }
    return fr;
}

analysis_frame* analyzer_analyze_audio(analyzer_state* st, const float* long_frame, float* frame)
{
    return analyzer_analyze_audio_with_rms(st, long_frame, frame, kesh_util_rms(frame, st->setup->frame_len));
}

// ---- Log spectra --------------------------------------------------------------------------------

namespace {

// Windows samples[0 … frame_len − 1] into x by code; returns the normaliser and the windowed sum.
float window_frame(const window_state* ws, const float* samples, float* x, int code, float* sum)
{
    const int n = ws->setup->frame_len;
    std::memcpy(x, samples, sizeof(float) * static_cast<size_t>(n));
    float normalizer = 0.0f;
    if (code == ANALYZER_WINDOW_HANN)
        normalizer = window_apply_hann_window(ws, x);
    else if (code == ANALYZER_WINDOW_SQRT_WELCH)
        normalizer = window_apply_sqrt_welch_window(ws, x);
    float total = 0.0f;
    for (int i = 0; i < n; ++i)
        total += x[i];
    *sum = total;
    return normalizer;
}

// Splits x[0 … 2h − 1] into even samples in x[0 … h − 1] and odd samples in y[0 … h − 1].
void split_in_place(float* x, float* y, int h)
{
    for (int k = 0; k < h; ++k) {
        const float even = x[2 * k];
        y[k] = x[2 * k + 1];
        x[k] = even;
    }
}

}  // namespace

float analyzer_compute_log_mag_and_phase(kit::FFT* fft, const window_state* windows, const float* samples,
                                         float* magnitude_db, float* phase, int window_code)
{
    const int n = windows->setup->fft_len;
    const int h = n / 2;
    std::memset(magnitude_db, 0, sizeof(float) * static_cast<size_t>(n));
    std::memset(phase, 0, sizeof(float) * static_cast<size_t>(n));
    float sum = 0.0f;
    const float normalizer = window_frame(windows, samples, magnitude_db, window_code, &sum);
    split_in_place(magnitude_db, phase, h);
    fft->polar_forward(magnitude_db, phase);
    magnitude_db[0] = std::fabs(2.0f * sum);
    phase[0] = sum > 0.0f ? 0.0f : static_cast<float>(M_PI);
    kesh_util_log10f_array(magnitude_db, magnitude_db, h);
    for (int i = 0; i < h; ++i)
        magnitude_db[i] = floored_db_of_log(magnitude_db[i], normalizer);
    for (int k = 1; k < h; ++k)
        magnitude_db[n - k] = magnitude_db[k];
    magnitude_db[h] = 0.0f;
    return normalizer;
}

float analyzer_compute_log_mag_only(kit::FFT* fft, const window_state* windows, const float* samples,
                                    float* magnitude_db, int window_code)
{
    const setup* s = windows->setup;
    const int n = s->fft_len;
    const int h = n / 2;
    std::memset(magnitude_db, 0, sizeof(float) * static_cast<size_t>(n));
    float sum = 0.0f;
    float normalizer;
    if (window_code == ANALYZER_WINDOW_HANN_APPROX) {
        window_frame(windows, samples, magnitude_db, ANALYZER_WINDOW_HANN, &sum);
        normalizer = kesh_util_amp_to_db(static_cast<float>(h)) - 6.0f;
    } else {
        normalizer = window_frame(windows, samples, magnitude_db, window_code, &sum);
    }
    // The upper half (the zero padding) becomes the imaginary work array until the magnitudes are
    // mirrored into it; the frame's samples all lie in the lower half.
    float* re = magnitude_db;
    float* im = magnitude_db + h;
    const int frame_len = s->frame_len;
    for (int k = 0; k < h; ++k) {
        const float even = 2 * k < frame_len ? re[2 * k] : 0.0f;
        const float odd = 2 * k + 1 < frame_len ? re[2 * k + 1] : 0.0f;
        re[k] = even;
        im[k] = odd;
    }
    fft->real_forward(re, im);
    re[0] = std::fabs(2.0f * sum);
    for (int i = 1; i < h; ++i)
        re[i] = std::sqrt(re[i] * re[i] + im[i] * im[i]);
    kesh_util_log10f_array(re, re, h);
    for (int i = 0; i < h; ++i)
        re[i] = floored_db_of_log(re[i], normalizer);
    for (int k = 1; k < h; ++k)
        magnitude_db[n - k] = magnitude_db[k];
    magnitude_db[h] = 0.0f;
    return normalizer;
}

void analyzer_mag_to_log_mag(float* x, int n, float normalizer)
{
    kesh_util_log10f_array(x, x, n / 2);
    for (int i = 0; i < n / 2; ++i)
        x[i] = floored_db_of_log(x[i], normalizer);
}

float calculate_spectral_centroid(const float* magnitude, int bins, float bin_hz)
{
    const int top = static_cast<int>(ANALYZER_CENTROID_TOP_HZ / bin_hz);
    if (top < 1)
        return std::nanf("");
    const int end = top < bins ? top : bins;
    float weighted = 0.0f;
    float total = 0.0f;
    int i = 0;
#if defined(__SSE2__)
    // Both sums in the low two lanes of one register, each still added bin by bin in order; the
    // products four bins at a time (float(i) is exact, and a lane's product the scalar one).
    __m128 acc = _mm_setzero_ps();  // weighted, total, –, –
    __m128 index = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    const __m128 four = _mm_set1_ps(4.0f), hz = _mm_set1_ps(bin_hz);
    for (; i + 4 <= end; i += 4) {
        const __m128 m = _mm_loadu_ps(magnitude + i);
        const __m128 w = _mm_mul_ps(_mm_mul_ps(index, hz), m);
        const __m128 lo = _mm_unpacklo_ps(w, m);  // w0 m0 w1 m1
        const __m128 hi = _mm_unpackhi_ps(w, m);  // w2 m2 w3 m3
        acc = _mm_add_ps(acc, lo);
        acc = _mm_add_ps(acc, _mm_movehl_ps(lo, lo));
        acc = _mm_add_ps(acc, hi);
        acc = _mm_add_ps(acc, _mm_movehl_ps(hi, hi));
        index = _mm_add_ps(index, four);
    }
    weighted = _mm_cvtss_f32(acc);
    total = _mm_cvtss_f32(_mm_shuffle_ps(acc, acc, _MM_SHUFFLE(1, 1, 1, 1)));
#endif
    for (; i < end; ++i) {
        weighted += static_cast<float>(i) * bin_hz * magnitude[i];
        total += magnitude[i];
    }
    // A spectrum without energy has no centroid; 0 keeps the frame finite on digital silence.
    return total > 0.0f ? weighted / total : 0.0f;
}

float analyzer_estimate_noise_component(analyzer_state* st)
{
    const setup* s = st->setup;
    const analysis_frame* fr = st->frame_out;
    const float top_hz = std::fmin(static_cast<float>(s->sample_rate) / 2.0f - 200.0f, 15000.0f);
    int a = static_cast<int>(fr->vco_hz / s->bin_hz);
    int b = static_cast<int>(top_hz / s->bin_hz);
    if (a < 0)
        a = 0;
    if (b > s->fft_len / 2)
        b = s->fft_len / 2;
    float sum = 0.0f;
    for (int i = a; i < b; ++i)
        sum += fr->magnitude_db[i];
    st->noise_component = b > a ? sum / static_cast<float>(b - a) : 0.0f;
    return st->noise_component;
}

// ---- Noise reduction ----------------------------------------------------------------------------

void analyzer_apply_the_corrections(analyzer_state* st)
{
    analysis_frame* fr = st->frame_out;
    const int bins = st->setup->fft_len / 2;
    // The dry voice's spectrum, before the reduction (a disabled tap returns at once).
    spectrum_tap_publish_mag_db(st->spectrum_tap, fr->magnitude_db, bins);
    noise_reduction_compand2(st->noise_reduction, fr->magnitude_db, fr->magnitude_db, bins, st->nr_threshold,
                             st->nr_ratio, fr->correlation_hpf);
    std::memcpy(fr->applied_nr, st->noise_reduction->applied, sizeof(float) * static_cast<size_t>(bins));
}

void analyzer_warmup(analyzer_state* st)
{
    const int n = st->setup->frame_len;
    float* samples = st->mag_work_re;  // transform work, free between hops
    uint32_t x = st->warmup_seed;
    for (int i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        samples[i] = static_cast<float>(x >> 8) * (1.0f / 16777216.0f) * kWarmupPeak;
    }
    st->warmup_seed = x;
    analyzer_compute_log_mag_and_phase(st->fft, st->windows, samples, st->warmup_magnitude, st->mag_work_im,
                                       ANALYZER_WINDOW_HANN);
    noise_reduction_update_profile(st->noise_reduction, st->warmup_magnitude, kesh_util_rms(samples, n));
}

// ---- Settings and queries -----------------------------------------------------------------------

void analyzer_set_nr_params(analyzer_state* st, float threshold, float ratio)
{
    st->nr_threshold = threshold;
    st->nr_ratio = ratio;
}

void analyzer_set_compute_vtf(analyzer_state* st, int on) { st->compute_vtf = on; }
void analyzer_set_compute_glottal_signal(analyzer_state* st, int on) { st->compute_glottal_signal = on; }
void analyzer_set_compute_pitch_marks(analyzer_state* st, int on) { st->compute_pitch_marks = on; }
void analyzer_set_compute_lf_fit(analyzer_state* st, int on) { st->compute_lf_fit = on; }
void analyzer_set_pitch_only(analyzer_state* st, int on) { st->pitch_only = on; }
float analyzer_get_voiced_threshold(const analyzer_state* st) { return st->voiced_threshold; }
void analyzer_set_voiced_threshold(analyzer_state* st, float threshold) { st->voiced_threshold = threshold; }
float analyzer_get_max_signal_level_db(const analyzer_state* st) { return st->frame_out->level_db; }

float analyzer_get_current_pitch(const analyzer_state* st)
{
    const analysis_frame* fr = st->frame_out;
    return fr->voiced && fr->f0 > 0.0f ? freq_to_midi(fr->f0) : 0.0f;
}

int analyzer_get_is_silence(const analyzer_state* st)
{
    const noise_reduction_state* nr = st->noise_reduction;
    const analysis_frame* fr = st->frame_out;
    return fr->level_db < nr->floor_db + kSilenceMarginDb && fr->voiced == 0 &&
                   nr->profile_frames > kSilenceLearnedHops
               ? 1
               : 0;
}

// ---- Capture and trajectory ---------------------------------------------------------------------

uint64_t analyzer_enable_candidate_capture(analyzer_state* st, pitch_capture* capture)
{
    st->pitch_capture.exchange(capture);
    return st->capture_hops.load();
}

uint64_t analyzer_disable_candidate_capture(analyzer_state* st) { return analyzer_enable_candidate_capture(st, nullptr); }

int analyzer_candidate_capture_released(const analyzer_state* st, uint64_t ticket)
{
    // An even ticket: no hop held a pointer when it was exchanged. An odd one: the hop that may
    // hold the old pointer is done once the counter has moved on.
    return (ticket & 1u) == 0 || st->capture_hops.load() != ticket ? 1 : 0;
}

void analyzer_set_pitch_trajectory(analyzer_state* st, pitch_trajectory* trajectory, int64_t playhead_samples)
{
    // The clock reads the attached capture's rate: held like a hop holds it.
    st->capture_hops.fetch_add(1);
    st->pitch_trajectory = trajectory;
    recompute_clock(st, st->pitch_capture.load());
    st->capture_hops.fetch_add(1);
    st->playhead_samples = playhead_samples;
    st->playhead_remainder = 0;
}

void analyzer_set_trajectory_playhead_samples(analyzer_state* st, int64_t playhead_samples)
{
    st->playhead_samples = playhead_samples;
    st->playhead_remainder = 0;
}

int analyzer_get_capture_sample_rate(analyzer_state* st)
{
    st->capture_hops.fetch_add(1);
    const int rate = pitch_capture_sample_rate(st->pitch_capture.load());
    st->capture_hops.fetch_add(1);
    return rate;
}
