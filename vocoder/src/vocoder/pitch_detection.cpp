#include "vocoder/pitch_detection.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kit/fft.h"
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

// Split layout of the kit's real FFT: even samples in re, odd in im; zero beyond n.
void split_zero_padded(const float* x, int n, float* re, float* im, int half)
{
    for (int i = 0; i < half; ++i) {
        re[i] = 2 * i < n ? x[2 * i] : 0.0f;
        im[i] = 2 * i + 1 < n ? x[2 * i + 1] : 0.0f;
    }
}

inline float split_at(const float* re, const float* im, int j) { return (j & 1) ? im[j >> 1] : re[j >> 1]; }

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
    nac->squares = alloc_floats(length);
    nac->lag_energy = alloc_floats(max_lag);
    nac->work = alloc_floats(fft_size);
    nac->x_re = alloc_floats(nac->half_size);
    nac->x_im = alloc_floats(nac->half_size);
    nac->y_re = alloc_floats(nac->half_size);
    nac->y_im = alloc_floats(nac->half_size);
    nac->fft = kit::FFT::create(log2_fft_size);
    if (!nac->squares || !nac->lag_energy || !nac->work || !nac->x_re || !nac->x_im || !nac->y_re || !nac->y_im ||
        !nac->fft) {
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
    std::free(nac->work);
    std::free(nac->x_re);
    std::free(nac->x_im);
    std::free(nac->y_re);
    std::free(nac->y_im);
    std::free(nac);
}

int normalized_ac_compute(normalized_ac_state* nac, const float* x, float* out)
{
    const int n = nac->length;
    const int lags = nac->max_lag;
    const int half = nac->half_size;
    std::fill(out, out + nac->fft_size, 0.0f);
    for (int i = 0; i < n; ++i)
        nac->squares[i] = x[i] * x[i];

    // Energy of the reference segment, the last n − lags samples. NaN counts as not finite.
    float energy = 0.0f;
    for (int i = lags; i < n; ++i)
        energy += nac->squares[i];
    if (!(std::fabs(energy) <= FLT_MAX))
        return 0;
    const float u = std::sqrt(energy);
    if (u == 0.0f)
        return 0;

    // Energy of the same-length segment k samples earlier.
    nac->lag_energy[0] = u;
    float ek = energy;
    for (int k = 1; k < lags; ++k) {
        ek = ek + nac->squares[lags - k] - nac->squares[n - k];
        nac->lag_energy[k] = ek < 0.0f ? 0.0f : std::sqrt(ek);
    }

    // Cross-correlation of x with its reversed tail as a product of spectra (no conjugate).
    split_zero_padded(x, n, nac->x_re, nac->x_im, half);
    for (int i = 0; i < half; ++i) {
        const int a = n - 1 - 2 * i;
        const int b = n - 2 - 2 * i;
        nac->y_re[i] = 2 * i < lags ? x[a] : 0.0f;
        nac->y_im[i] = 2 * i + 1 < lags ? x[b] : 0.0f;
    }
    nac->fft->real_forward(nac->x_re, nac->x_im);
    nac->fft->real_forward(nac->y_re, nac->y_im);
    for (int i = 0; i < half; ++i) {
        nac->x_re[i] *= 0.5f;
        nac->x_im[i] *= 0.5f;
        nac->y_re[i] *= 0.5f;
        nac->y_im[i] *= 0.5f;
    }
    float* pr = nac->work;
    float* pi = nac->work + half;
    pr[0] = nac->x_re[0] * nac->y_re[0];  // DC
    pi[0] = nac->x_im[0] * nac->y_im[0];  // Nyquist
    for (int i = 1; i < half; ++i) {
        const float ar = nac->x_re[i], ai = nac->x_im[i];
        const float br = nac->y_re[i], bi = nac->y_im[i];
        pr[i] = ar * br - ai * bi;
        pi[i] = ar * bi + ai * br;
    }
    nac->fft->real_inverse(pr, pi);
    const float scale = 1.0f / static_cast<float>(nac->fft_size);

    for (int k = 0; k < lags; ++k) {
        const float raw = split_at(pr, pi, n - 1 - k) * scale;
        const float norm = nac->lag_energy[k] * u;
        out[k] = norm > 1e-10f ? raw / norm : 0.0f;
    }
    return 1;
}

float normalized_ac_max_after_first_local_min(const float* v, int n)
{
    if (n < 3)
        return 0.0f;
    bool seen_min = false;
    float best = 0.0f;
    for (int i = 1; i <= n - 2; ++i) {
        if (!seen_min && v[i] < v[i - 1] && v[i] < v[i + 1])
            seen_min = true;
        if (seen_min && v[i] > best)
            best = v[i];
    }
    return best;
}

void normalized_ac_brickwall_highpass(normalized_ac_state* nac, float* x, float rate, float cutoff_hz)
{
    const int half = nac->half_size;
    float* re = nac->x_re;
    float* im = nac->x_im;
    split_zero_padded(x, nac->length, re, im, half);
    nac->fft->real_forward(re, im);
    re[0] = 0.0f;  // DC; the Nyquist value in im[0] stays
    const float bin_width = rate / static_cast<float>(nac->fft_size);
    for (int i = 1; i < half; ++i) {
        if (static_cast<float>(i) * bin_width < cutoff_hz) {
            re[i] = 0.0f;
            im[i] = 0.0f;
        }
    }
    nac->fft->real_inverse(re, im);
    for (int j = 0; j < nac->length; ++j)
        x[j] = split_at(re, im, j);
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

float kernel_dot_product(const float* magnitude, int bins, float bin_width, float f0)
{
    if (bins < 2 || !(bin_width > 0.0f) || !(f0 > 0.0f))
        return 0.0f;
    // Lane k sums taps t ≡ k (mod 4), each with the scalar form's operations in its order, so
    // the four lanes side by side give the same bits as four separate sums.
    using v4f = float __attribute__((vector_size(16)));
    using v4i = int32_t __attribute__((vector_size(16)));
    const float step = static_cast<float>(static_cast<double>(f0) / 24.0 / static_cast<double>(bin_width));
    const float last = static_cast<float>(bins - 1);
    const v4f lane = {0.0f, 1.0f, 2.0f, 3.0f};
    const float* x = magnitude;
    v4f sum = {0.0f, 0.0f, 0.0f, 0.0f};
    // Four taps at a time; a group runs only while its last tap stays below the last bin.
    for (int t = 0; t < KERNEL_TAPS; t += 4) {
        if (static_cast<float>(t + 3) * step >= last)
            break;
        const v4f pos = (static_cast<float>(t) + lane) * step;
        const v4i i = __builtin_convertvector(pos, v4i);
        const v4f frac = pos - __builtin_convertvector(i, v4f);
        const v4f a = {x[i[0]], x[i[1]], x[i[2]], x[i[3]]};
        const v4f b = {x[i[0] + 1], x[i[1] + 1], x[i[2] + 1], x[i[3] + 1]};
        v4f w;
        std::memcpy(&w, &spectral_kernel[static_cast<size_t>(t)], sizeof w);
        sum += w * (a + frac * (b - a));
    }
    return ((sum[1] + sum[0]) + sum[2]) + sum[3];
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
    st->hpf_work = alloc_floats(a.length);
    st->hpf_autocorrelation = alloc_floats(a.fft_size);
    st->compressed_magnitude = alloc_floats(s->fft_len);
    st->slow_ac = alloc_floats(a.length);
    st->history = alloc_floats(PITCH_HISTORY_BINS);
    st->kernel = kernel_init();
    if (!st->downsampled || !st->autocorrelation || !st->nac || !st->hpf_work || !st->hpf_autocorrelation ||
        !st->compressed_magnitude || !st->slow_ac || !st->history || !st->kernel) {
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
    std::free(state->hpf_work);
    std::free(state->hpf_autocorrelation);
    std::free(state->compressed_magnitude);
    std::free(state->slow_ac);
    std::free(state->history);
    std::free(state->kernel);
    std::free(state);
}

void pitch_detection_downsample(pitch_detection_state* state, const float* long_frame)
{
    const autocor_settings& a = *state->settings;
    std::fill(state->downsampled, state->downsampled + a.length, 0.0f);
    const float g = state->lowpass_gain;
    const float fb = state->lowpass_feedback;
    const float step = 1.0f / static_cast<float>(a.decimation);
    float y1 = 0.0f, y2 = 0.0f;  // no filter state is kept across hops
    const int span = state->setup->span;
    for (int i = 0; i < span; ++i) {
        y1 = g * long_frame[i] - fb * y1;
        y2 = g * y1 - fb * y2;
        const int j = static_cast<int>(static_cast<float>(i) * step);
        if (j < a.length)
            state->downsampled[j] += y2;  // a sum of `decimation` samples; the scale cancels later
    }
}

int pitch_detection_ac_via_fft2(pitch_detection_state* state, const float* long_frame)
{
    pitch_detection_downsample(state, long_frame);
    return normalized_ac_compute(state->nac, state->downsampled, state->autocorrelation);
}

float pitch_detection_get_max_correlation_val(pitch_detection_state* state)
{
    return normalized_ac_max_after_first_local_min(state->autocorrelation, state->settings->max_lag);
}

float pitch_detection_get_max_correlation_val_hpf(pitch_detection_state* state)
{
    const autocor_settings& a = *state->settings;
    std::copy(state->downsampled, state->downsampled + a.length, state->hpf_work);
    normalized_ac_brickwall_highpass(state->nac, state->hpf_work, static_cast<float>(a.analysis_rate),
                                     kHighpassCutoffHz);
    if (!normalized_ac_compute(state->nac, state->hpf_work, state->hpf_autocorrelation))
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

float pitch_detection_calulate_spectral_template_match(pitch_detection_state* state, const float* magnitude,
                                                       pitch_candidates* candidates)
{
    const ::setup* s = state->setup;
    const autocor_settings& a = *state->settings;
    const int bins = s->fft_len / 2;
    const double compress = 512.0 / static_cast<double>(s->fft_len);
    for (int i = 0; i < bins; ++i)
        state->compressed_magnitude[i] = static_cast<float>(std::sqrt(static_cast<double>(magnitude[i]) * compress));
    if (candidates)
        candidates->count = 0;
    if (a.max_lag <= 6) {
        state->best_lag = -1;
        return -1.0f;
    }

    const float* ac = state->autocorrelation;
    const float rate = static_cast<float>(a.analysis_rate);
    float best = 0.0f;
    int winner = -1;
    for (int m = kFirstLag; m <= a.max_lag - 2; ++m) {
        const float prev = ac[m - 1], peak = ac[m], next = ac[m + 1];
        if (!(peak > prev && peak > kMinPeakCorrelation && peak > next))
            continue;
        const float f = rate / fit_curve(prev, peak, next, m);
        const float midi = freq_to_midi(f);
        if (!(midi >= kMinCandidateMidi) || !(f <= kMaxFundamentalHz))
            continue;
        const float template_score = kernel_dot_product(state->compressed_magnitude, bins, s->bin_hz, f);
        const int bin = std::min(static_cast<int>(std::floor((midi - kMinCandidateMidi) * 4.0f)), PITCH_HISTORY_BINS - 1);
        const float score = (state->history[bin] * kHistoryWeight + peak * kCorrelationWeight) + template_score;

        if (candidates) {
            if (candidates->count < PITCH_MAX_CANDIDATES) {
                candidates->candidates[candidates->count++] = {f, score};
            } else {
                int weakest = 0;  // the first of equal scores
                for (int i = 1; i < PITCH_MAX_CANDIDATES; ++i)
                    if (candidates->candidates[i].score < candidates->candidates[weakest].score)
                        weakest = i;
                if (score > candidates->candidates[weakest].score)
                    candidates->candidates[weakest] = {f, score};
            }
        }
        if (score > best) {
            best = score;
            state->best_score = score;
            winner = m;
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
