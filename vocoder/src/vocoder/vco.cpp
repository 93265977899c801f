#include "vocoder/vco.h"

#include <cmath>
#include <cstdlib>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define LUMORA_VCO_AVX 1
#include <immintrin.h>
#else
#define LUMORA_VCO_AVX 0
#endif

#include "kit/fft.h"
#include "kit/vector.h"
#include "vocoder/analyzer_envelope.h"
#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/voicedness.h"

namespace {

float* alloc_floats(int n) { return static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float))); }

// The lifter weights of f0 into v->lifter: w[0 … kept−1] are used. They depend on the lifter's
// length only, so a hop of the same length keeps the last ones.
int lifter_weights(vco* v, float f0)
{
    const int h = v->size / 2;
    const int rate = v->setup->sample_rate;
    const int len = kesh_util_sinc_lifter_length(h, rate, 2.0f * f0);
    if (len != v->lifter_len) {
        kesh_util_sinc_lifter_weights(v->lifter, h, rate, 2.0f * f0);
        v->lifter_len = len;
    }
    return len > 1 ? len - 1 : 0;
}

// The liftered cepstrum c (bin k at 2k and 2k + 1) back to the smoothed spectrum: its first n/2
// values into v->spectrum_envelope. c is used up.
void smoothed_from_cepstrum(vco* v, float* c)
{
    const int n = v->size;
    const int h = n / 2;
    v->fft->inverse_c2r(c, v->spectrum_envelope);
    const float scale = 1.0f / static_cast<float>(n);
    for (int i = 0; i < h; ++i)
        v->spectrum_envelope[i] *= scale;
}

// The cepstrally smoothed spectrum of v->spectrum (n mirrored dB values) into v->spectrum_envelope
// (its first n/2 values): quefrencies below half a pitch period survive. The DC and Nyquist
// coefficients take the lifter's first weight; the transforms run on the vco's own buffers.
void compute_spec_env(vco* v, float f0)
{
    const int n = v->size;
    float* c = v->cepstrum;  // bin k at 2k (real) and 2k + 1 (imaginary)
    v->fft->forward_r2c(v->spectrum, c);
    const float* w = v->lifter;
    const int kept = lifter_weights(v, f0);
    for (int k = 1; k < kept; ++k) {
        c[2 * k] *= w[k];
        c[2 * k + 1] *= w[k];
    }
    for (int i = 2 * (kept > 1 ? kept : 1); i < n; ++i)
        c[i] = 0.0f;
    c[0] = kept > 0 ? c[0] * w[0] : 0.0f;
    c[n] = kept > 0 ? c[n] * w[0] : 0.0f;
    c[1] = 0.0f;
    c[n + 1] = 0.0f;
    smoothed_from_cepstrum(v, c);
}

// The same from the transform the voicedness features took of the same dB spectrum: that one had
// its mean taken out and kept bin 0, where the mirror here holds bin 2. By linearity the mean only
// comes back at DC, and bin 0's change adds the same real value to every coefficient; only the
// kept coefficients are formed.
// The spectrum is even, so its cepstrum is real and even: the way back is even_cepstrum_forward.
// Writes the residual too.
void compute_spec_env_shared(vco* v, const long_cepstrum* shared, const float* log_spectrum, float f0)
{
    const int n = v->size;
    const int h = n / 2;
    const float* in = shared->spectrum;
    float* r = v->even_cepstrum;
    const float* w = v->lifter;
    const int kept = lifter_weights(v, f0);
    const float moved = log_spectrum[2] - log_spectrum[0];
    for (int k = 1; k < kept; ++k)
        r[k] = (in[2 * k] + moved) * w[k];
    const float dc = static_cast<float>(static_cast<double>(in[0]) + static_cast<double>(n) * shared->mean +
                                        static_cast<double>(moved));
    r[0] = kept > 0 ? dc * w[0] : 0.0f;
    r[h] = kept > 0 ? (in[n] + moved) * w[0] : 0.0f;
    float* c = v->cepstrum;
    even_cepstrum_forward(v->fft, r, kept > 1 ? kept : 1, &v->even_top, c);
    // The residual the scan reads is taken in the same pass.
    const float scale = 1.0f / static_cast<float>(n);
    float* env = v->spectrum_envelope;
    float* res = v->residual;
    env[0] = c[0] * scale;
    res[0] = log_spectrum[2] - env[0];
    for (int i = 1; i < h; ++i) {
        env[i] = c[2 * i] * scale;
        res[i] = log_spectrum[i] - env[i];
    }
}

// Start bins whose comb sums are taken together: eight, sixteen with AVX.
constexpr int kSumBlock = 8;
constexpr int kWideSumBlock = 16;

// The comb sums of start bins t … t + 7 (r points at residual + t) into out, each with the bits
// of kit::dot_product_multi(comb, r + j, L): the same products, added in the same order, with the
// start bins side by side in the lanes. comb4 holds each comb value four times. Taken one by one,
// each sum's start bin waited for the sign of the one before it.
// Returns a bit per sum: bit j set when out[j] > 0.
unsigned comb_sums(const float* comb4, const float* r, int L, float* out)
{
    using kit::lanes4;
    using kit::load4;
    const int whole = L & ~15;
    lanes4 lane_sum_lo[4], lane_sum_hi[4];
    for (int j = 0; j < 4; ++j) {  // lane j of dot_product_multi's four running sums
        lanes4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
        for (int i = j; i < whole; i += 16) {
            const lanes4 c0 = load4(comb4 + 4 * i), c1 = load4(comb4 + 4 * (i + 4));
            const lanes4 c2 = load4(comb4 + 4 * (i + 8)), c3 = load4(comb4 + 4 * (i + 12));
            a0 += c0 * load4(r + i);
            b0 += c0 * load4(r + i + 4);
            a1 += c1 * load4(r + i + 4);
            b1 += c1 * load4(r + i + 8);
            a2 += c2 * load4(r + i + 8);
            b2 += c2 * load4(r + i + 12);
            a3 += c3 * load4(r + i + 12);
            b3 += c3 * load4(r + i + 16);
        }
        lane_sum_lo[j] = (a0 + a1) + (a2 + a3);
        lane_sum_hi[j] = (b0 + b1) + (b2 + b3);
    }
    lanes4 tail_lo = {0, 0, 0, 0}, tail_hi = tail_lo;
    for (int i = whole; i < L; ++i) {
        const lanes4 c = load4(comb4 + 4 * i);
        tail_lo = tail_lo + c * load4(r + i);
        tail_hi = tail_hi + c * load4(r + i + 4);
    }
    const lanes4 lo = ((lane_sum_lo[0] + lane_sum_lo[1]) + (lane_sum_lo[2] + lane_sum_lo[3])) + tail_lo;
    const lanes4 hi = ((lane_sum_hi[0] + lane_sum_hi[1]) + (lane_sum_hi[2] + lane_sum_hi[3])) + tail_hi;
    kit::store4(out, lo);
    kit::store4(out + 4, hi);
    const kit::lanes4 zero = {0, 0, 0, 0};
    const auto plo = lo > zero, phi = hi > zero;
    unsigned bits = 0;
    for (int j = 0; j < 4; ++j)
        bits |= (static_cast<unsigned>(plo[j]) & 1u) << j | (static_cast<unsigned>(phi[j]) & 1u) << (j + 4);
    return bits;
}

// The largest of x[0 … n) (all ≥ +0, none NaN, so the order of the comparisons does not matter)
// over four running maxima: the period maximum waits on it.
inline float largest(const float* x, int n)
{
    float m0 = 0.0f, m1 = 0.0f, m2 = 0.0f, m3 = 0.0f;
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        m0 = x[j] > m0 ? x[j] : m0;
        m1 = x[j + 1] > m1 ? x[j + 1] : m1;
        m2 = x[j + 2] > m2 ? x[j + 2] : m2;
        m3 = x[j + 3] > m3 ? x[j + 3] : m3;
    }
    for (; j < n; ++j)
        m0 = x[j] > m0 ? x[j] : m0;
    m0 = m1 > m0 ? m1 : m0;
    m2 = m3 > m2 ? m3 : m2;
    return m2 > m0 ? m2 : m0;
}

#if LUMORA_VCO_AVX
#define LUMORA_AVX __attribute__((target("avx")))
// comb_sums for sixteen start bins, eight to a register: every lane does the four-lane form's
// operations in the same order, so the sums have the same bits.
LUMORA_AVX unsigned comb_sums_wide(const float* comb4, const float* r, int L, float* out)
{
    const int whole = L & ~15;
    __m256 lane_sum_lo[4], lane_sum_hi[4];
    for (int j = 0; j < 4; ++j) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
        for (int i = j; i < whole; i += 16) {
            const __m256 c0 = _mm256_broadcast_ss(comb4 + 4 * i), c1 = _mm256_broadcast_ss(comb4 + 4 * (i + 4));
            const __m256 c2 = _mm256_broadcast_ss(comb4 + 4 * (i + 8)), c3 = _mm256_broadcast_ss(comb4 + 4 * (i + 12));
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(c0, _mm256_loadu_ps(r + i)));
            b0 = _mm256_add_ps(b0, _mm256_mul_ps(c0, _mm256_loadu_ps(r + i + 8)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(c1, _mm256_loadu_ps(r + i + 4)));
            b1 = _mm256_add_ps(b1, _mm256_mul_ps(c1, _mm256_loadu_ps(r + i + 12)));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(c2, _mm256_loadu_ps(r + i + 8)));
            b2 = _mm256_add_ps(b2, _mm256_mul_ps(c2, _mm256_loadu_ps(r + i + 16)));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(c3, _mm256_loadu_ps(r + i + 12)));
            b3 = _mm256_add_ps(b3, _mm256_mul_ps(c3, _mm256_loadu_ps(r + i + 20)));
        }
        lane_sum_lo[j] = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
        lane_sum_hi[j] = _mm256_add_ps(_mm256_add_ps(b0, b1), _mm256_add_ps(b2, b3));
    }
    __m256 tail_lo = _mm256_setzero_ps(), tail_hi = tail_lo;
    for (int i = whole; i < L; ++i) {
        const __m256 c = _mm256_broadcast_ss(comb4 + 4 * i);
        tail_lo = _mm256_add_ps(tail_lo, _mm256_mul_ps(c, _mm256_loadu_ps(r + i)));
        tail_hi = _mm256_add_ps(tail_hi, _mm256_mul_ps(c, _mm256_loadu_ps(r + i + 8)));
    }
    const __m256 lo = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(lane_sum_lo[0], lane_sum_lo[1]),
                                                  _mm256_add_ps(lane_sum_lo[2], lane_sum_lo[3])),
                                    tail_lo);
    const __m256 hi = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(lane_sum_hi[0], lane_sum_hi[1]),
                                                  _mm256_add_ps(lane_sum_hi[2], lane_sum_hi[3])),
                                    tail_hi);
    _mm256_storeu_ps(out, lo);
    _mm256_storeu_ps(out + 8, hi);
    const __m256 zero = _mm256_setzero_ps();
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(lo, zero, _CMP_GT_OQ))) |
           static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(hi, zero, _CMP_GT_OQ))) << 8;
}
#endif

inline float moved_towards(float smoothed, float raw)
{
    return static_cast<float>(0.1 * static_cast<double>(raw) + 0.9 * static_cast<double>(smoothed));
}

}  // namespace

vco* vco_init(const setup* s, const window_state* windows, const cos_table* table)
{
    (void)windows;
    if (!s || !table) {
        LOG_AT(1, "invalid pointer supplied");
        return nullptr;
    }
    auto* v = static_cast<vco*>(std::calloc(1, sizeof(vco)));
    if (!v)
        return nullptr;
    v->setup = s;
    v->cos_table = table;
    v->size = s->fft_len;
    v->strategy = 1;
    v->smoothed_hz = VCO_START_HZ;
    v->comb_len = static_cast<int32_t>(4.0f * VCO_MAX_F0_HZ / s->bin_hz);
    const int n = s->fft_len;
    const int h = n / 2;
    v->fft = kit::FFT::create(s->log2_fft_len);
    // The transforms' buffers come from the kit's aligned allocator so FFTW runs on them directly.
    v->spectrum = kit::fft_alloc(n);
    v->cepstrum = kit::fft_alloc(n + 2);
    v->spectrum_envelope = kit::fft_alloc(n);
    v->even_cepstrum = kit::fft_alloc(n);
    v->even_top = h;  // clear everything on the first hop (fft_alloc zeroes, but say so)
    v->lifter_len = -1;
    v->lifter = alloc_floats(h);
    v->residual = alloc_floats(h + kWideSumBlock);  // the last block of sums reads past h: zeros
    v->comb_correlation = alloc_floats(h);
    v->comb_strength = alloc_floats(n);
    v->comb = v->comb_len > 0 ? kit::fft_alloc(4 * v->comb_len) : nullptr;
    if (!v->fft || !v->spectrum || !v->cepstrum || !v->spectrum_envelope || !v->even_cepstrum || !v->lifter ||
        !v->residual ||
        !v->comb_correlation || !v->comb_strength || !v->comb) {
        LOG_AT(3, "malloc failed");
        vco_destroy(v);
        return nullptr;
    }
    vco_use_wide_sums(v, true);
    return v;
}

void vco_destroy(vco* v)
{
    if (!v) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    delete v->fft;
    kit::fft_free(v->spectrum);
    kit::fft_free(v->cepstrum);
    kit::fft_free(v->spectrum_envelope);
    kit::fft_free(v->even_cepstrum);
    std::free(v->lifter);
    std::free(v->residual);
    std::free(v->comb_correlation);
    std::free(v->comb_strength);
    kit::fft_free(v->comb);
    std::free(v);
}

bool vco_use_wide_sums(vco* v, bool on)
{
#if LUMORA_VCO_AVX
    v->wide = on && __builtin_cpu_supports("avx");
#else
    (void)on;
    v->wide = false;
#endif
    return v->wide;
}

void vco_set_vco_strategy(vco* v, int strategy)
{
    if (v)
        v->strategy = strategy;
}

float vco_estimate(vco* v, const float* log_spectrum, float f0, const long_cepstrum* shared)
{
    const int n = v->size;
    const int h = n / 2;
    const float b = v->setup->bin_hz;
    // The comb must hold at least one bin per harmonic and fit its array.
    const long d_long = std::isfinite(f0) && f0 > 0.0f ? std::lround(f0 / b) : 0;
    if (d_long < 1 || 4 * d_long > v->comb_len)
        return v->smoothed_hz;
    const int d = static_cast<int>(d_long);
    const int L = 4 * d;

    // The log spectrum mirrored to n points; bin 0 takes bin 2's value.
    if (shared && shared->source == log_spectrum && shared->spectrum) {
        compute_spec_env_shared(v, shared, log_spectrum, f0);  // the residual too
    } else {
        float* mirrored = v->spectrum;
        mirrored[0] = log_spectrum[2];
        for (int i = 1; i < h; ++i)
            mirrored[i] = log_spectrum[i];
        for (int i = h; i < n; ++i)
            mirrored[i] = log_spectrum[n - i];
        compute_spec_env(v, f0);
        // The scan below reads the first n/2 values only.
        v->residual[0] = log_spectrum[2] - v->spectrum_envelope[0];
        for (int i = 1; i < h; ++i)
            v->residual[i] = log_spectrum[i] - v->spectrum_envelope[i];
    }

    // A cosine with period f0 along the frequency axis, peaking on the harmonics.
    for (int i = 0; i < L; ++i) {
        const float x = (static_cast<float>(i) * b - f0) / f0;
        const float c = safer_faster_cosine_1024(v->cos_table, x);
        kit::store4(v->comb + 4 * i, kit::lanes4{c, c, c, c});
    }

    const float lower = static_cast<float>(std::fmin(std::fmax(8.5 * static_cast<double>(f0), 800.0), 8000.0));
    const int e = static_cast<int>(std::floor(0.5 * n - L));
    float w = 10.0f;   // running comb maximum of the previous period
    float g = 0.0f;    // smoothed strength
    float vmax = 0.0f;
    float vmin = 999.0f;
    bool searching = true;
    float* corr = v->comb_correlation;
    float* strength = v->comb_strength;
    if (e >= 1) {
        int t = 0;
        int phase = 0;  // t mod d
        float sums[kWideSumBlock];
        unsigned positive = 0;  // bit j: sums[j] > 0
        int block_start = 0, block_end = 0;
        while (t < e && t + L < n) {
            if (t >= block_end) {
                block_start = t;
#if LUMORA_VCO_AVX
                if (v->wide) {
                    positive = comb_sums_wide(v->comb, v->residual + t, L, sums);
                    block_end = t + kWideSumBlock;
                } else
#endif
                {
                    positive = comb_sums(v->comb, v->residual + t, L, sums);
                    block_end = t + kSumBlock;
                }
            }
            // The next start bin comes from the sign bits, not from a reloaded sum: that wait
            // would be in every step.
            const int o = t - block_start;
            const float E = sums[o];
            const int step = 2 - static_cast<int>((positive >> o) & 1u);
            // A sum that is not positive skips the next start bin, which then reads as zero and
            // takes this strength. Whether it does is as good as random, so the stores go to an
            // index (t or t + 1) rather than through a branch; corr[t] is zero in that case too.
            const int skip = E <= 0.0f ? 1 : 0;
            const float c = (E > 0.0f ? E : 0.0f) / static_cast<float>(d);
            corr[t] = c;
            corr[t + skip] = c;  // the period maximum must not see an older hop's value
            if (t > d && phase == 0)
                w = largest(corr + t - d, d);
            if (t > d) {
                const int k = t - d;
                g = 0.25f * w + 0.75f * g;
                strength[k] = g;
                strength[k + skip] = g;
                if (k >= 21 && g < vmin)
                    vmin = g;
                if (g > vmax)
                    vmax = g;
                if (searching && (0.3f * vmax > g || (g < 7.0f && strength[k - 1] > g))) {
                    const float raw = std::fmax(static_cast<float>(k) * b, lower);
                    v->smoothed_hz = moved_towards(v->smoothed_hz, raw);
                    if (v->strategy != VCO_STRATEGY_KEEP_SCANNING)
                        return v->smoothed_hz;
                    searching = false;
                }
            }
            t += step;  // a NaN sum steps two without the stores above
            phase += step;
            phase -= phase >= d ? d : 0;
            phase -= phase >= d ? d : 0;  // d = 1 and a step of two
        }
    }
    if (!searching)
        return v->smoothed_hz;

    // Nothing collapsed: the first falling point below 1.2 × the weakest strength, else 8 kHz.
    const float o = 1.2f * vmin;
    float raw = 8000.0f;
    if (e - d >= 2) {
        for (int k = 1; k <= e - d - 1; ++k) {
            if (strength[k - 1] > strength[k] && strength[k] < o) {
                raw = std::fmax(static_cast<float>(k) * b, lower);
                break;
            }
        }
    }
    v->smoothed_hz = moved_towards(v->smoothed_hz, raw);
    return v->smoothed_hz;
}

void vco_sinc_lifter(float* c, int n, int rate, float fc) { sync_lifter_old(c, n, rate, fc); }
