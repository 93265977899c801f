#include "vocoder/vco.h"

#include <cmath>
#include <cstdlib>

#include "kit/fft.h"
#include "kit/vector.h"
#include "vocoder/analyzer_envelope.h"
#include "vocoder/kesh_util.h"
#include "vocoder/log.h"

namespace {

float* alloc_floats(int n) { return static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float))); }

// The cepstrally smoothed spectrum: quefrencies below half a pitch period survive.
void compute_spec_env(vco* v, float f0)
{
    const setup* s = v->setup;
    const int n = v->size;
    const int h = n / 2;
    v->spectrum[0] = v->spectrum[2];
    for (int i = 0; i < h; ++i) {
        v->work_re[i] = v->spectrum[2 * i];
        v->work_im[i] = v->spectrum[2 * i + 1];
    }
    v->fft->real_forward(v->work_re, v->work_im);
    kesh_util_sinc_lifter(v->work_re, h, s->sample_rate, 2.0f * f0);
    kesh_util_sinc_lifter(v->work_im, h, s->sample_rate, 2.0f * f0);
    v->fft->real_inverse(v->work_re, v->work_im);
    const float scale = 0.5f / static_cast<float>(n);
    for (int i = 0; i < h; ++i) {
        v->spectrum_envelope[2 * i] = v->work_re[i] * scale;
        v->spectrum_envelope[2 * i + 1] = v->work_im[i] * scale;
    }
}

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
    v->fft = kit::FFT::create(s->log2_fft_len);
    v->spectrum = alloc_floats(n);
    v->work_re = alloc_floats(n);
    v->work_im = alloc_floats(n);
    v->spectrum_envelope = alloc_floats(n);
    v->residual = alloc_floats(n);
    v->segment = alloc_floats(n);
    v->comb_correlation = alloc_floats(n);
    v->comb_strength = alloc_floats(n);
    v->comb = v->comb_len > 0 ? alloc_floats(v->comb_len) : nullptr;
    if (!v->fft || !v->spectrum || !v->work_re || !v->work_im || !v->spectrum_envelope || !v->residual ||
        !v->segment || !v->comb_correlation || !v->comb_strength || !v->comb) {
        LOG_AT(3, "malloc failed");
        vco_destroy(v);
        return nullptr;
    }
    return v;
}

void vco_destroy(vco* v)
{
    if (!v) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    delete v->fft;
    std::free(v->spectrum);
    std::free(v->work_re);
    std::free(v->work_im);
    std::free(v->spectrum_envelope);
    std::free(v->residual);
    std::free(v->segment);
    std::free(v->comb_correlation);
    std::free(v->comb_strength);
    std::free(v->comb);
    std::free(v);
}

void vco_set_vco_strategy(vco* v, int strategy)
{
    if (v)
        v->strategy = strategy;
}

float vco_estimate(vco* v, const float* log_spectrum, float f0)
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

    for (int i = 0; i < n; ++i) {
        v->work_re[i] = 0.0f;
        v->work_im[i] = 0.0f;
        // Start bins the scan skips keep 0, not a correlation left by an earlier hop.
        v->comb_correlation[i] = 0.0f;
    }
    for (int i = 0; i < h; ++i)
        v->spectrum[i] = log_spectrum[i];
    for (int i = h; i < n; ++i)
        v->spectrum[i] = log_spectrum[n - i];
    compute_spec_env(v, f0);
    for (int i = 0; i < n; ++i)
        v->residual[i] = v->spectrum[i] - v->spectrum_envelope[i];

    // A cosine with period f0 along the frequency axis, peaking on the harmonics.
    for (int i = 0; i < L; ++i) {
        const float x = (static_cast<float>(i) * b - f0) / f0;
        v->comb[i] = safer_faster_cosine_1024(v->cos_table, x);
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
        while (t < e && t + L < n) {
            const float E = kit::dot_product_multi(v->comb, v->residual + t, static_cast<unsigned>(L));
            corr[t] = (E > 0.0f ? E : 0.0f) / static_cast<float>(d);
            if (t > d && t % d == 0) {
                float top = 0.0f;
                for (int j = t - d; j < t; ++j)
                    if (corr[j] > top)
                        top = corr[j];
                w = top;
            }
            if (t > d) {
                const int k = t - d;
                g = 0.25f * w + 0.75f * g;
                strength[k] = g;
                if (E <= 0.0f)
                    strength[k + 1] = g;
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
            t += E > 0.0f ? 1 : 2;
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
