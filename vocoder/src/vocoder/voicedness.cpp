#include "vocoder/voicedness.h"

#include <cmath>
#include <cstdlib>

#include "kit/fft.h"
#include "vocoder/analysis_frame.h"
#include "vocoder/analyzer.h"
#include "vocoder/log.h"
#include "vocoder/pitch_detection.h"

namespace {

constexpr const char* kModelVersion = "v3-mlp-ptdb-20260909";

float* alloc_floats(int n) { return static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float))); }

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
    int count = 0;
    for (int i = 5; i <= max_lag - 2; ++i)
        if (ac[i] > 0.3f && ac[i] > ac[i - 1] && ac[i] > ac[i + 1])
            ++count;
    return static_cast<float>(count);
}

float spectral_flatness(const voicedness_state* st, const float* m)
{
    const int a = st->flatness_start;
    const int b = st->flatness_end;
    if (b < a)
        return 0.0f;
    const float c = static_cast<float>(b - a + 1);
    float sum = 0.0f;
    float log_sum = 0.0f;
    for (int i = a; i <= b; ++i) {
        sum += m[i];
        log_sum += m[i] > 1e-10f ? std::log10(m[i]) : -10.0f;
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

// Height of the real cepstrum's peak over periods of 2 … 20 ms above the regression line there.
float cepstral_peak_prominence(voicedness_state* st, const float* long_log_magnitude)
{
    const setup* s = st->setup;
    const int n = st->half_size;
    // The mean only moves cepstral index 0, which is not searched; taking it out first keeps the
    // single-precision transform's rounding at the level of the spectrum's ripple, not of its
    // (large, negative) dB offset.
    double mean = 0.0;
    for (int i = 0; i < s->fft_len; ++i)
        mean += long_log_magnitude[i];
    mean /= s->fft_len;
    for (int i = 0; i < s->fft_len; ++i)
        st->cepstrum_input[i] = static_cast<float>(long_log_magnitude[i] - mean);
    for (int i = 0; i < n; ++i) {
        st->cepstrum_re[i] = st->cepstrum_input[2 * i];
        st->cepstrum_im[i] = st->cepstrum_input[2 * i + 1];
    }
    st->fft->real_forward(st->cepstrum_re, st->cepstrum_im);
    const float* c = st->cepstrum_re;
    int lo = s->sample_rate / 500;
    if (lo < 3)
        lo = 2;
    int hi = s->sample_rate / 50;
    if (hi >= n)
        hi = n - 1;
    if (lo >= hi)
        return 0.0f;
    int k = lo;
    for (int i = lo + 1; i <= hi; ++i)
        if (c[i] > c[k])
            k = i;
    const double count = static_cast<double>(hi - lo + 1);
    double mean_i = 0.0, mean_c = 0.0;
    for (int i = lo; i <= hi; ++i) {
        mean_i += i;
        mean_c += c[i];
    }
    mean_i /= count;
    mean_c /= count;
    double sxx = 0.0, sxy = 0.0;
    for (int i = lo; i <= hi; ++i) {
        const double di = i - mean_i;
        sxx += di * di;
        sxy += di * (c[i] - mean_c);
    }
    const double slope = sxx > 1e-12 ? sxy / sxx : 0.0;
    const double intercept = mean_c - slope * mean_i;
    return static_cast<float>(static_cast<double>(c[k]) - (slope * k + intercept));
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
    st->cepstrum_input = alloc_floats(s->fft_len);
    st->cepstrum_re = alloc_floats(st->half_size);
    st->cepstrum_im = alloc_floats(st->half_size);
    st->fft = kit::FFT::create(s->log2_fft_len);
    if (!st->cepstrum_input || !st->cepstrum_re || !st->cepstrum_im || !st->fft) {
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
    std::free(state->cepstrum_input);
    std::free(state->cepstrum_re);
    std::free(state->cepstrum_im);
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
    float u[VOICEDNESS_HIDDEN_1];
    for (int j = 0; j < VOICEDNESS_HIDDEN_1; ++j) {
        float sum = VOICEDNESS_MLP_B_L1[j];
        for (int k = 0; k < VOICEDNESS_FEATURES; ++k)
            sum += VOICEDNESS_MLP_W_L1[k][j] * x[k];
        u[j] = sum > 0.0f ? sum : (std::isnan(sum) ? sum : 0.0f);
    }
    float v[VOICEDNESS_HIDDEN_2];
    for (int i = 0; i < VOICEDNESS_HIDDEN_2; ++i) {
        float sum = VOICEDNESS_MLP_B_L2[i];
        for (int j = 0; j < VOICEDNESS_HIDDEN_1; ++j)
            sum += VOICEDNESS_MLP_W_L2[j][i] * u[j];
        v[i] = sum > 0.0f ? sum : (std::isnan(sum) ? sum : 0.0f);
    }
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

int voicedness_get_model_type(const voicedness_state* state) { return state ? state->model_type : 0; }

const char* voicedness_get_model_version(const voicedness_state* state)
{
    return state ? state->model_version : "";
}
