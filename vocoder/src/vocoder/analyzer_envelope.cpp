#include "vocoder/analyzer_envelope.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kit/fft.h"
#include "vocoder/kesh_util.h"
#include "vocoder/lf_model_tables.h"
#include "vocoder/log.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kErbStartHz = 65.0f;
constexpr float kUnvoicedLifterHz = 500.0f;
constexpr float kFitFloorDb = -10.0f;
// Peaks further apart than this many harmonics have lost the ones between them: the tracker kept
// only a few (a fundamental and a stray pair near Nyquist, on a low bright tone), and a line drawn
// across the gap lifted every bin in it to their level, up to 27 dB over the spectrum measured
// there, which a vocoder voice then played. The floored spectrum stands in such a gap.
constexpr float kWidestGapHarmonics = 8.0f;

inline float lip(float hz) { return kesh_util_bpf_lookup(LIP_RADIATION_BPF, LIP_RADIATION_POINTS, hz); }

// The lip radiation at rising frequencies: kesh_util_bpf_lookup's segment and arithmetic, the
// segment search resumed where the previous frequency's ended (the table rises).
struct lip_cursor {
    int segment = 1;
    float hz = 0.0f;

    float at(float x)
    {
        const bpf_point* p = LIP_RADIATION_BPF;
        constexpr int count = LIP_RADIATION_POINTS;
        if (x >= p[count - 1].x)
            return p[count - 1].y;
        if (x <= p[0].x)
            return p[0].y;
        int i = x >= hz ? segment : 1;  // a lower frequency or NaN searches from the start
        while (i < count - 1 && !(x <= p[i].x))
            ++i;
        segment = i;
        hz = x;
        const bpf_point& a = p[i - 1];
        const bpf_point& b = p[i];
        return a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x);
    }
};

inline int half_frame(const setup* s) { return s->frame_len / 2; }

// Q[N − k] = Q[k] for k = 1 … N/2 − 1.
void mirror(float* q, int n)
{
    const int h = n / 2;
    int k = 1;
#if defined(__SSE2__)
    for (; k + 4 <= h; k += 4) {
        const __m128 x = _mm_loadu_ps(q + k);
        _mm_storeu_ps(q + n - k - 3, _mm_shuffle_ps(x, x, _MM_SHUFFLE(0, 1, 2, 3)));
    }
#endif
    for (; k < h; ++k)
        q[n - k] = q[k];
}

// The largest of x[0 … count − 1] above `level`; NaN never wins, as in a scan with `x > level`.
float band_max(const float* x, int count, float level)
{
#if defined(__SSE2__)
    if (count >= 4) {
        // Four lanes, the last load overlapping the one before: a maximum does not mind a bin
        // read twice.
        __m128 a = _mm_set1_ps(level);
        for (int i = 0; i + 4 < count; i += 4)
            a = _mm_max_ps(_mm_loadu_ps(x + i), a);  // max(v, a) keeps a when v is NaN
        a = _mm_max_ps(_mm_loadu_ps(x + count - 4), a);
        a = _mm_max_ps(a, _mm_shuffle_ps(a, a, _MM_SHUFFLE(1, 0, 3, 2)));
        a = _mm_max_ps(a, _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1)));
        return _mm_cvtss_f32(a);
    }
#endif
    for (int i = 0; i < count; ++i)
        if (x[i] > level)
            level = x[i];
    return level;
}

// out[k] = max(F[k], (M[2k] + M[2k + 1]) / 2) for k = start … stop − 1: the scalar
// `mean < floor ? floor : mean`, so a NaN mean stays NaN.
void floored_means(const float* M, const float* F, float* out, int start, int stop)
{
    int k = start;
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(0.5f);  // x / 2 and x · 0.5 round alike
    for (; k + 4 <= stop; k += 4) {
        const __m128 a = _mm_loadu_ps(M + 2 * k);
        const __m128 b = _mm_loadu_ps(M + 2 * k + 4);
        const __m128 even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 mean = _mm_mul_ps(_mm_add_ps(even, odd), half);
        _mm_storeu_ps(out + k, _mm_max_ps(_mm_loadu_ps(F + k), mean));  // F > mean ? F : mean
    }
#endif
    for (; k < stop; ++k) {
        const float mean = (M[2 * k] + M[2 * k + 1]) / 2.0f;
        out[k] = mean < F[k] ? F[k] : mean;
    }
}

// The ERB-floored spectrum into out[0 … h] (out[h] = out[h − 1]), h = frame_len/2. Frame bins
// that no run covers keep what they held. every_band: the maxima of all bands, else of those the
// floor reads only.
void erb_floored_half(analyzer_envelope_state* st, const float* M, float* out, bool every_band)
{
    const setup* s = st->setup;
    const int h = s->frame_len / 2;
    if (every_band) {
        compute_erb_maxima(st, M);
    } else {
        for (int i = 0; i < st->erb_read_count; ++i) {
            const int j = st->erb_read[i];
            const erb_span& span = st->erb_spans[j];
            st->erb_bands[j].level_db =
                span.first <= span.last ? band_max(M + span.first, span.last - span.first + 1, -99999.0f) : -99999.0f;
        }
    }
    if (st->erb_band_count > 0)
        for (int k = 0; k <= st->erb_first_top; ++k)
            out[k] = st->erb_bands[0].level_db;
    // Each covered frame bin's floor, the lower maximum of its run's two bands, filled run by run
    // (a run's bins are consecutive); then the bins of each stretch of adjacent runs in one pass.
    float* floor_db = st->erb_floor;
    for (int r = 0; r < st->erb_run_count; ++r) {
        const erb_run& run = st->erb_runs[r];
        const float a = st->erb_bands[run.band].level_db;
        const float b = st->erb_bands[run.band + 1].level_db;
        const float f = a < b ? a : b;
        for (int k = run.start; k < run.stop; ++k)
            floor_db[k] = f;
    }
    for (int g = 0; g < st->erb_stretch_count; ++g) {
        const erb_span& stretch = st->erb_stretches[g];
        floored_means(M, floor_db, out, stretch.first, stretch.last);
    }
    const int step = s->fft_len / s->frame_len;
    for (int k = st->erb_tail; k < h; ++k)
        out[k] = M[k * step];
    out[h] = out[h - 1];
}

// The peaks' levels drawn into q: before the first peak up to index `limit` at most, between
// peaks below frame_len/2, but not across a gap of more than kWidestGapHarmonics harmonics.
void peak_line(const analyzer_envelope_state* st, const analysis_frame* frame, float* q, int limit)
{
    const setup* s = st->setup;
    const int n = s->frame_len;
    const int h = n / 2;
    const int count = frame->peak_count > ANALYSIS_MAX_PEAKS ? ANALYSIS_MAX_PEAKS : frame->peak_count;
    if (count < 1)
        return;  // nothing to draw through: the floored spectrum stands
    const float e = static_cast<float>(n) / static_cast<float>(s->sample_rate);
    const spectral_peak* p = frame->peaks;

    const float first = p[0].freq_hz * e;
    int top = n;
    if (!(first >= 0.0f))
        top = -1;
    else if (first < static_cast<float>(n))
        top = static_cast<int>(first);
    if (top > limit)
        top = limit;
    for (int k = 0; k <= top; ++k)
        q[k] = p[0].magnitude_db;
    const float widest = kWidestGapHarmonics * frame->f0 * e;
    for (int i = 0; i + 1 < count; ++i) {
        const float x0 = e * p[i].freq_hz;
        const float x1 = e * p[i + 1].freq_hz;
        const float slope = (p[i + 1].magnitude_db - p[i].magnitude_db) / (x1 - x0);
        const float start = e * p[i].freq_hz + 1.0f;
        const bool gap = frame->f0 > 0.0f && x1 - x0 > widest;
        for (int k = start > 0.0f ? static_cast<int>(start) : 0; !gap && k < x1 && k < h; ++k)
            q[k] = p[i].magnitude_db + (static_cast<float>(k) - x0) * slope;
        if (p[i].freq_hz > frame->vco_hz)
            break;
    }
}

// The lip-adjusted level of every entry: peaks first, then the envelope at the harmonics past the
// last peak (entry i is harmonic i + 1). Entries past the envelope's top keep their values.
void lip_adjusted_levels(const setup* s, const analysis_frame* frame, float* out, float minus)
{
    int count = frame->peak_count;
    if (count < 0)
        count = 0;
    if (count > LIP_ADJUSTED_PARTIALS)
        count = LIP_ADJUSTED_PARTIALS;
    lip_cursor lips;
    for (int j = 0; j < count; ++j)
        out[j] = frame->peaks[j].magnitude_db - lips.at(frame->peaks[j].freq_hz) - minus;
    const float f0 = frame->f0;
    if (!(f0 > 0.0f))
        return;
    const int top = s->fft_len / 4;  // the envelope's length
    for (int i = count; i < LIP_ADJUSTED_PARTIALS; ++i) {
        const float hz = static_cast<float>(i + 1) * f0;
        const float pos = hz / (2.0f * s->bin_hz);
        if (!(pos < static_cast<float>(top)))
            break;
        out[i] = frame->envelope[static_cast<int>(pos)] - lips.at(hz) - minus;
    }
}

// The fit's first-partial reference level.
inline float first_partial_level(const analysis_frame* frame)
{
    return frame->peaks[0].magnitude_db - lip(frame->peaks[0].freq_hz);
}

}  // namespace

analyzer_envelope_state* analyzer_envelope_init(const setup* s)
{
    if (!s || s->frame_len <= 0) {
        LOG_AT(4, "invalid setup");
        return nullptr;
    }
    auto* st = static_cast<analyzer_envelope_state*>(std::calloc(1, sizeof(analyzer_envelope_state)));
    if (!st)
        return nullptr;
    st->setup = s;
    const size_t fft_len = static_cast<size_t>(s->fft_len);
    st->fft = kit::FFT::create(s->log2_frame_len);
    st->cep_time = kit::fft_alloc(s->frame_len);
    st->cep_spectrum = kit::fft_alloc(s->frame_len + 2);
    st->lifter_gain = static_cast<float*>(std::calloc(static_cast<size_t>(s->frame_len), sizeof(float)));
    st->lifter_len = -1;
    st->cep_even = kit::fft_alloc(s->frame_len);
    st->erb_floor = static_cast<float*>(std::calloc(static_cast<size_t>(s->frame_len / 2 + 1), sizeof(float)));
    st->cep_even_top = s->frame_len / 2;
    st->env_input = static_cast<float*>(std::calloc(fft_len, sizeof(float)));
    st->env_lip_smoothed = static_cast<float*>(std::calloc(fft_len / 2, sizeof(float)));
    st->lip_radiation = static_cast<float*>(std::calloc(fft_len / 2, sizeof(float)));
    if (!st->fft || !st->cep_time || !st->cep_spectrum || !st->cep_even || !st->erb_floor || !st->lifter_gain || !st->env_input || !st->env_lip_smoothed ||
        !st->lip_radiation) {
        LOG_AT(3, "malloc failed");
        analyzer_envelope_destroy(st);
        return nullptr;
    }
    for (int j = 0; j < half_frame(s); ++j)
        st->lip_radiation[j] = lip(static_cast<float>(j) * s->frame_hz);
    kesh_util_init_sinc_table(nullptr);  // the lifter's table, filled once per process
    init_erb_maxima(st);
    st->bins_per_khz = static_cast<int32_t>(1000.0f / s->bin_hz);
    st->rd_estimate = lf_model_rd_of_row(0);
    return st;
}

void analyzer_envelope_destroy(analyzer_envelope_state* st)
{
    if (!st) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    delete st->fft;
    kit::fft_free(st->cep_time);
    kit::fft_free(st->cep_spectrum);
    kit::fft_free(st->cep_even);
    std::free(st->erb_floor);
    std::free(st->lifter_gain);
    std::free(st->env_input);
    std::free(st->env_lip_smoothed);
    std::free(st->lip_radiation);
    std::free(st);
}

// ---- ERB bands ------------------------------------------------------------------------------------

void init_erb_maxima(analyzer_envelope_state* st)
{
    const setup* s = st->setup;
    st->erb_band_count = 0;
    if (s->sample_rate < 132)
        return;
    int width = s->sample_rate / s->fft_len;
    if (width < 1)
        width = 1;
    const float nyquist = static_cast<float>(s->sample_rate) / 2.0f;
    float f = kErbStartHz;
    while (f < nyquist && st->erb_band_count < ERB_MAX_BANDS) {
        erb_band& b = st->erb_bands[st->erb_band_count++];
        b.freq_hz = f;
        b.bin = f / static_cast<float>(width);
        b.level_db = -90.0f;
        f += kesh_util_get_erb(f) / 4.0f;
    }

    // Neighbouring bands share their boundary bin; the top band's bin stays inside the mirrored
    // fft_len spectrum for every supported rate.
    const int last_bin = s->fft_len - 1;
    int i = 0;
    for (int j = 0; j < st->erb_band_count; ++j) {
        int end = static_cast<int>(std::lround(st->erb_bands[j].bin));
        if (end > last_bin)
            end = last_bin;
        st->erb_spans[j] = {i, end};
        if (i < end)
            i = end;
    }

    // Frame bin k lies between bands a and b when a·c < k < b·c (c = frame_len / rate).
    const int h = s->frame_len / 2;
    const float c = static_cast<float>(s->frame_len) / static_cast<float>(s->sample_rate);
    st->erb_run_count = 0;
    st->erb_tail = 0;
    st->erb_first_top = -1;
    if (st->erb_band_count > 0) {
        int top = static_cast<int>(st->erb_bands[0].freq_hz * c);
        st->erb_first_top = top > h - 1 ? h - 1 : top;
    }
    for (int j = 0; j + 1 < st->erb_band_count; ++j) {
        const float end = st->erb_bands[j + 1].freq_hz * c;
        // k < end for an integer k is k < ⌈end⌉.
        const int stop = end < static_cast<float>(h) ? static_cast<int>(std::ceil(end)) : h;
        const int start = static_cast<int>(st->erb_bands[j].freq_hz * c + 1.0f);
        if (start < stop) {
            st->erb_runs[st->erb_run_count++] = {j, start, stop};
            st->erb_tail = stop - 1;
        }
    }
    // Stretches of adjacent runs (first … last − 1).
    st->erb_stretch_count = 0;
    for (int r = 0; r < st->erb_run_count; ++r) {
        const erb_run& run = st->erb_runs[r];
        erb_span* last = st->erb_stretch_count > 0 ? &st->erb_stretches[st->erb_stretch_count - 1] : nullptr;
        if (last && last->last == run.start)
            last->last = run.stop;
        else
            st->erb_stretches[st->erb_stretch_count++] = {run.start, run.stop};
    }
    // The bands the floor reads: the first, and both ends of every run (ascending, each once).
    st->erb_read_count = 0;
    auto read = [st](int j) {
        if (st->erb_read_count == 0 || st->erb_read[st->erb_read_count - 1] < j)
            st->erb_read[st->erb_read_count++] = j;
    };
    if (st->erb_band_count > 0)
        read(0);
    for (int r = 0; r < st->erb_run_count; ++r) {
        read(st->erb_runs[r].band);
        read(st->erb_runs[r].band + 1);
    }
}

void compute_erb_maxima(analyzer_envelope_state* st, const float* magnitude_db)
{
    for (int j = 0; j < st->erb_band_count; ++j) {
        const erb_span& span = st->erb_spans[j];
        st->erb_bands[j].level_db = span.first <= span.last
                                        ? band_max(magnitude_db + span.first, span.last - span.first + 1, -99999.0f)
                                        : -99999.0f;
    }
}

void erb_spectral_env_interpolation(analyzer_envelope_state* st, const float* magnitude_db, float* out)
{
    erb_floored_half(st, magnitude_db, out, true);
    mirror(out, st->setup->frame_len);
}

// ---- Envelope -------------------------------------------------------------------------------------

void interpolate_peaks(const analyzer_envelope_state* st, const analysis_frame* frame, float* q)
{
    if (frame->peak_count < 1)
        return;
    peak_line(st, frame, q, st->setup->frame_len);
    mirror(q, st->setup->frame_len);
}

void analyzer_calculate_spectral_envelope(analyzer_envelope_state* st, analysis_frame* frame)
{
    const setup* s = st->setup;
    const int n = s->frame_len;
    const int h = n / 2;
    // The input spectrum is even: only q[0 … h] is built, the upper half read by symmetry.
    float* q = st->env_input;
    erb_floored_half(st, frame->magnitude_db, q, false);
    if (frame->voiced)
        peak_line(st, frame, q, h);

    // Real cepstrum of the dB spectrum (scaled down to keep the transform in range).
    float* t = st->cep_time;
    for (int j = 0; j <= h; ++j)
        t[j] = q[j] * 0.001f;
    mirror(t, n);
    float* c = st->cep_spectrum;  // bin k at 2k (real) and 2k + 1 (imaginary), k = 0 … h
    st->fft->forward_r2c(t, c);

    // The sinc lifter on every bin below the Nyquist one, whose weight is that of bin 0. The gain
    // carries the factor 2 of the split-layout transform, so the products are those of that layout.
    const float fc = frame->voiced ? frame->f0 : kUnvoicedLifterHz;
    const int len = kesh_util_sinc_lifter_length(h, s->sample_rate, fc);
    float* g = st->lifter_gain;
    if (len != st->lifter_len) {
        const int r = kesh_util_sinc_lifter_weights(g, h, s->sample_rate, fc);
        for (int k = 0; k < r; ++k)
            g[k] = 2.0f * g[k];
        st->lifter_len = len;
    }
    const int m = len > 1 ? len - 1 : 0;  // weighted bins; the lifter zeroes the rest

    // The input is even, so the cepstrum is real and even.
    float* u = st->cep_even;
    const float nyquist = c[n];
    for (int k = 1; k < m; ++k)
        u[k] = c[2 * k] * g[k];
    u[0] = m > 0 ? c[0] * g[0] : 0.0f;
    u[h] = m > 0 ? nyquist * g[0] : 0.0f;
    even_cepstrum_forward(st->fft, u, m > 1 ? m : 1, &st->cep_even_top, c);
    const float scale = (0.5f / static_cast<float>(n)) * 1000.0f;
    for (int i = 0; i < h; ++i)
        frame->envelope[i] = c[2 * i] * scale;
}

void even_cepstrum_forward(kit::FFT* fft, float* u, int top, int32_t* written_top, float* spectrum)
{
    const int n = fft->size();
    for (int k = 1; k < top; ++k)
        u[n - k] = u[k];
    // The mirror's middle stays zero from hop to hop: only what the last hop wrote is cleared.
    for (int k = top; k < *written_top; ++k) {
        u[k] = 0.0f;
        u[n - k] = 0.0f;
    }
    *written_top = top;
    fft->forward_r2c(u, spectrum);
}

// ---- Partial levels and the Rd fit -----------------------------------------------------------------

void compute_lip_radiation_adjusted_partial_magnitudes(analyzer_envelope_state* st, const analysis_frame* frame)
{
    lip_adjusted_levels(st->setup, frame, st->lip_adjusted_partials, 0.0f);
}

void compute_partial_magnitude_deltas(analyzer_envelope_state* st, analysis_frame* frame)
{
    if (frame->peak_count < 1)
        return;
    lip_adjusted_levels(st->setup, frame, frame->partial_deltas, first_partial_level(frame));
}

float evaluate_function(const float* partials, int row, int n, float a0, float offset, float floor,
                        bool absolute)
{
    if (n <= 0 || row < 0 || row >= LF_MODEL_ROWS)
        return 0.0f;
    if (n > LF_MODEL_HARMONICS)
        n = LF_MODEL_HARMONICS;
    const float* model = LF_MODEL_MAG_DIF[row];
    float sum = 0.0f;
    for (int k = 0; k < n; ++k) {
        float d = partials[k] - (model[k] + a0 + offset);
        if (d < floor)
            d = floor;
        sum += absolute ? std::fabs(d) : d;
    }
    return sum / static_cast<float>(n);
}

namespace {

constexpr int kCoarseRows = 48;  // rows 0, 5, … 235

// evaluate_function's signed error for each of count rows (valid, 1 ≤ n ≤ LF_MODEL_HARMONICS):
// four rows side by side, each summed in the same order with the same operations.
void fit_errors(const float* A, const int* rows, int count, int n, float a0, float offset, float floor,
                float* out)
{
    int i = 0;
#if defined(__SSE2__)
    const __m128 a0v = _mm_set1_ps(a0), offv = _mm_set1_ps(offset), floorv = _mm_set1_ps(floor);
    const __m128 nv = _mm_set1_ps(static_cast<float>(n));
    for (; i + 4 <= count; i += 4) {
        const float* m0 = LF_MODEL_MAG_DIF[rows[i]];
        const float* m1 = LF_MODEL_MAG_DIF[rows[i + 1]];
        const float* m2 = LF_MODEL_MAG_DIF[rows[i + 2]];
        const float* m3 = LF_MODEL_MAG_DIF[rows[i + 3]];
        __m128 sum = _mm_setzero_ps();
        for (int k = 0; k < n; ++k) {
            const __m128 model = _mm_setr_ps(m0[k], m1[k], m2[k], m3[k]);
            const __m128 d = _mm_sub_ps(_mm_set1_ps(A[k]), _mm_add_ps(_mm_add_ps(model, a0v), offv));
            sum = _mm_add_ps(sum, _mm_max_ps(floorv, d));  // floor > d ? floor : d keeps a NaN d
        }
        _mm_storeu_ps(out + i, _mm_div_ps(sum, nv));
    }
#endif
    for (; i < count; ++i)
        out[i] = evaluate_function(A, rows[i], n, a0, offset, floor, false);
}

}  // namespace

void algo_4(analyzer_envelope_state* st, const analysis_frame* frame, float out[2])
{
    compute_lip_radiation_adjusted_partial_magnitudes(st, frame);
    const float f0 = frame->f0;
    if (frame->peak_count < 1 || !(f0 > 0.0f) || !std::isfinite(f0))
        return;  // no partials to fit: keep the last estimate
    const float top = frame->vco_hz > 6000.0f ? frame->vco_hz : 6000.0f;
    const float harmonics = top / f0;
    int n = harmonics < static_cast<float>(LF_MODEL_HARMONICS) ? static_cast<int>(harmonics) : LF_MODEL_HARMONICS;
    if (n < 1)
        n = 1;
    const float* A = st->lip_adjusted_partials;
    const float a0 = first_partial_level(frame);

    int rows[kCoarseRows];
    float errors[kCoarseRows];
    for (int i = 0; i < kCoarseRows; ++i)
        rows[i] = 5 * i;

    // Coarse pass without offset: its best mean error becomes the offset.
    fit_errors(A, rows, kCoarseRows, n, a0, 0.0f, kFitFloorDb, errors);
    float o1 = 999999.0f;
    for (int i = 0; i < kCoarseRows; ++i)
        if (std::fabs(errors[i]) < std::fabs(o1))
            o1 = errors[i];
    if (!(std::fabs(o1) < 999999.0f))
        return;  // no finite error anywhere (non-finite levels)
    const float g = o1 - 10.0f;

    fit_errors(A, rows, kCoarseRows, n, a0, o1, g, errors);
    int r2 = 0;
    float best = 99999.0f;
    for (int i = 0; i < kCoarseRows; ++i) {
        if (std::fabs(errors[i]) < best) {
            best = std::fabs(errors[i]);
            r2 = rows[i];
        }
    }

    // Fine pass around r2, measured like the first pass (no offset). Measured against o1 it would
    // only find again the coarse row whose error o1 is, never a row between the coarse ones.
    const int lo = (r2 > 10 ? r2 : 10) - 10;
    const int hi = (r2 < 230 ? r2 : 230) + 9;
    const int fine = hi - lo + 1;  // 20 rows
    for (int i = 0; i < fine; ++i)
        rows[i] = lo + i;
    fit_errors(A, rows, fine, n, a0, 0.0f, kFitFloorDb, errors);
    int r3 = r2;
    float e3 = 0.0f;
    best = 99999.0f;
    for (int i = 0; i < fine; ++i) {
        if (std::fabs(errors[i]) < best) {
            best = std::fabs(errors[i]);
            r3 = rows[i];
            e3 = errors[i];
        }
    }
    st->rd_row = r3;
    out[0] = lf_model_rd_of_row(r3);
    out[1] = a0 + e3;
}

void lf_analyze(analyzer_envelope_state* st, analysis_frame* frame)
{
    float out[2] = {st->rd_estimate, st->rd_level_estimate};
    algo_4(st, frame, out);
    st->rd_estimate = out[0];
    st->rd_level_estimate = out[1];
    frame->rd = st->rd_estimate;
}

// ---- Vocal-tract filter ------------------------------------------------------------------------------

void analyzer_compute_vtf(analyzer_envelope_state* st, analysis_frame* frame)
{
    const setup* s = st->setup;
    const int n = s->frame_len;
    const int h = n / 2;
    const float frame_hz = s->frame_hz;
    float* G = frame->vtf_smoothed;  // work array until step 7

    frame->rd = st->rd_estimate;
    const float b = st->rd_level_estimate;
    frame->rd_level_db = b;
    for (int i = 0; i < h; ++i)
        frame->envelope_minus_lip[i] = frame->envelope[i] - st->lip_radiation[i];

    // Glottal model spectrum: flat up to f0, the fitted LF row above it.
    const float f0 = frame->f0;
    long q = std::lround(f0 / frame_hz);
    if (!(q >= 0))
        q = 0;
    if (q > h - 1)
        q = h - 1;
    for (int i = 0; i <= q; ++i)
        G[i] = b;
    const float top_hz = frame->vco_hz > 4000.0f ? frame->vco_hz : 4000.0f;
    int e = static_cast<int>(top_hz * static_cast<float>(n) / static_cast<float>(s->sample_rate));
    const int nyquist_bin = static_cast<int>((static_cast<float>(s->sample_rate) / 2.0f) / frame_hz);
    if (e > nyquist_bin)
        e = nyquist_bin;
    if (e > h)
        e = h;
    const float* row = LF_MODEL_MAG_DIF[st->rd_row];
    constexpr int last = LF_MODEL_HARMONICS - 1;
    for (int i = static_cast<int>(q); i < e; ++i) {
        float x = static_cast<float>(i) * frame_hz / f0 - 1.0f;
        if (!(x > 0.0f))
            x = 0.0f;
        if (x >= static_cast<float>(last)) {
            G[i] = b + row[last];  // past the table's last harmonic
            continue;
        }
        const int k = static_cast<int>(x);
        const float frac = x - static_cast<float>(k);
        G[i] = b + row[k] + frac * (row[k + 1] - row[k]);
    }

    // Above the model's range: fade into the smoothed envelope.
    kesh_util_mov_avg_filter(frame->envelope_minus_lip, h, st->env_lip_smoothed, s->fft_len / 16);
    for (int i = e - 20; i < e; ++i) {
        if (i < 0)
            continue;
        const double w = 1.0 - 0.05 * (i - (e - 20));
        G[i] = static_cast<float>(st->env_lip_smoothed[i] * (1.0 - w) + w * G[i]);
    }
    for (int i = e; i < h; ++i)
        G[i] = st->env_lip_smoothed[i];

    for (int i = 0; i < h; ++i)
        frame->vtf[i] = frame->envelope_minus_lip[i] - G[i];
    kesh_util_mov_avg_filter(frame->vtf, h, frame->vtf_smoothed, st->bins_per_khz);
    for (int i = 0; i < h; ++i) {
        const float sm = frame->vtf_smoothed[i];
        if (sm > 0.0f)
            frame->vtf[i] -= sm * (i >= 10 ? 1.0f : 0.1f * static_cast<float>(i));
    }
}

void analyzer_compute_excitation_db(const analyzer_envelope_state* st, analysis_frame* frame)
{
    frame->excitation_db = frame->peaks[0].magnitude_db - LF_MODEL_EO_TO_P1_LOG_MAG[st->rd_row];
}

// ---- Older lifter and compression ------------------------------------------------------------------

namespace {
inline double sync_weight(double x)  // x = i/P
{
    if (x == 0.0)
        return 1.0;
    const double a = kPi * x;
    return std::sin(a) / a * (1.18 - 0.18 * std::cos(2.0 * kPi * x));
}
}  // namespace

void sync_lifter_old(float* c, int n, int rate, float fc)
{
    if (!c || n <= 0)
        return;
    const double period = static_cast<double>(rate) / static_cast<double>(fc);
    bool zero = !(period > 0.0) || !std::isfinite(period);
    for (int i = 0; i < n; ++i) {
        if (!zero) {
            const double w = sync_weight(static_cast<double>(i) / period);
            if (w < 0.01)
                zero = true;
            else
                c[i] = static_cast<float>(c[i] * w);
        }
        if (zero)
            c[i] = 0.0f;
    }
}

void compute_sync_lookup(float* out)
{
    for (int k = 0; k <= 1024; ++k)
        out[k] = static_cast<float>(sync_weight(k / 1024.0));
}

void analyzer_compress_vtf_response(float* vtf, int n)
{
    for (int i = 0; i < n; ++i) {
        float y = vtf[i];
        if (y > 15.0f)
            y = 15.0f + (y - 15.0f) * 0.5f;
        if (y > 20.0f)
            y = 20.0f + (y - 20.0f) * 0.3f;
        vtf[i] = y;
    }
}
