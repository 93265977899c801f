#include "vocoder/inv_glot.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kit/fft.h"
#include "vocoder/kesh_util.h"
#include "vocoder/lf_model_tables.h"
#include "vocoder/log.h"

namespace {

constexpr float kTopHz = 14000.0f;  // the excitation above this is not estimated
constexpr float kFloorDb = -120.0f;
constexpr int kTaper = 10;          // samples faded at each end of the excitation frame

float* alloc_floats(int n) { return static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float))); }

int wrap(int a, int n)
{
    a %= n;
    return a < 0 ? a + n : a;
}

// Overlap-adds the first N samples of x at the write position, clears the ring one FFT length
// ahead of them, and moves on by a hop.
void overlap_add(inv_glot_state* st, const float* x, const float* window)
{
    const int n = st->setup->frame_len;
    const int len = st->ring_length;
    const int ahead = st->setup->fft_len;
    int w = st->ring_write;
    for (int j = 0; j < n; ++j) {
        st->ring[w] += window ? x[j] * window[j] : x[j];
        st->ring[(w + ahead) % len] = 0.0f;
        if (++w == len)
            w = 0;
    }
    st->ring_write = (st->ring_write + st->setup->hop) % len;
}

}  // namespace

inv_glot_state* inv_glot_init(const setup* s, float hann_normalizer_db)
{
    (void)hann_normalizer_db;  // each hop brings the frame's own normaliser
    if (!s) {
        LOG_AT(1, "invalid pointer supplied");
        return nullptr;
    }
    auto* st = static_cast<inv_glot_state*>(std::calloc(1, sizeof(inv_glot_state)));
    if (!st)
        return nullptr;
    const int n = s->frame_len;
    const int m = s->fft_len;
    st->setup = s;
    st->magnitude = alloc_floats(m / 2);
    st->spectrum = kit::fft_alloc(m + 2);
    st->signal = kit::fft_alloc(m);
    st->inverse_window = alloc_floats(n);
    st->window = alloc_floats(n);
    st->ring_length = 2 * m;
    st->ring = alloc_floats(st->ring_length);
    st->fill_offset = m / 16;
    st->fft = kit::FFT::create(s->log2_fft_len);
    st->lip_db = alloc_floats(m / 2);
    if (!st->magnitude || !st->spectrum || !st->signal || !st->inverse_window || !st->window || !st->ring || !st->fft ||
        !st->lip_db || n < 4) {
        inv_glot_destroy(st);
        return nullptr;
    }
    for (int i = 0; i < n; ++i)
        st->window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
    for (int i = 1; i < n - 1; ++i)
        st->inverse_window[i] = 1.0f / st->window[i];
    st->inverse_window[0] = st->inverse_window[1];
    st->inverse_window[n - 1] = st->inverse_window[n - 2];
    for (int i = 0; i < m / 2; ++i)
        st->lip_db[i] = kesh_util_bpf_lookup(LIP_RADIATION_BPF, LIP_RADIATION_POINTS, static_cast<float>(i) * s->bin_hz);
    return st;
}

void inv_glot_destroy(inv_glot_state* st)
{
    if (!st) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(st->magnitude);
    kit::fft_free(st->spectrum);
    kit::fft_free(st->signal);
    std::free(st->inverse_window);
    std::free(st->window);
    std::free(st->ring);
    std::free(st->lip_db);
    delete st->fft;
    std::free(st);
}

void inv_glot_estimate_glottal_source(inv_glot_state* st, const analysis_frame* frame)
{
    const setup* s = st->setup;
    const int n = s->frame_len;
    const int half = s->fft_len / 2;  // = N bins of bin_hz
    float* mag = st->magnitude;
    std::memcpy(mag, frame->magnitude_db, sizeof(float) * static_cast<size_t>(half));

    // The vocal-tract filter has bins twice as wide; the larger of the two around each bin is
    // removed (a not-a-number first one gives way to the second).
    const float top = std::fmin(static_cast<float>(s->sample_rate) / 2.0f, kTopHz);
    int d = static_cast<int>(top / s->bin_hz);
    if (d > half)
        d = half;
    const int last_vtf = n / 2 - 1;
    for (int i = 1; i < d; ++i) {
        const int k = i / 2;
        // At 22.05 and 24 kHz the top bin is the Nyquist bin: its neighbour would lie one past the
        // filter's N/2 values, so the index is held at the last one.
        const int k1 = k + 1 < last_vtf ? k + 1 : last_vtf;
        const float v0 = frame->vtf[k];
        const float v1 = frame->vtf[k1];
        const float v = std::isnan(v0) ? v1 : (v1 > v0 ? v1 : v0);
        mag[i] -= v;
        mag[i] -= st->lip_db[i];
    }
    for (int i = d; i < half; ++i)
        mag[i] = kFloorDb;
    const float normalizer = frame->hann_normalizer_db;
    for (int i = 0; i < half; ++i)
        mag[i] = powFastLookup(mag[i] + normalizer);

    // Each bin keeps the frame's direction X/|X| (no angle taken and turned back); bin 0 is real,
    // and the Nyquist bin is left out as the polar form leaves it.
    const float* X = frame->spectrum;
    float* Y = st->spectrum;
    Y[0] = X[0] < 0.0f || (X[0] == 0.0f && std::signbit(X[0])) ? -mag[0] : mag[0];
    Y[1] = 0.0f;
    for (int k = 1; k < half; ++k) {
        float c;
        float sn;
        kesh_util_unit_direction(X[2 * k], X[2 * k + 1], &c, &sn);
        Y[2 * k] = mag[k] * c;
        Y[2 * k + 1] = mag[k] * sn;
    }
    Y[2 * half] = 0.0f;
    Y[2 * half + 1] = 0.0f;
    float* y = st->signal;
    st->fft->inverse_c2r(Y, y);
    const float scale = 0.5f / static_cast<float>(s->fft_len);
    for (int i = 0; i < s->fft_len; ++i)
        y[i] *= scale;
    const float c = (y[0] + y[n - 1]) * 0.5f;
    for (int i = 0; i < s->fft_len; ++i)
        y[i] -= c;
    for (int k = 0; k < kTaper; ++k) {
        const float g = static_cast<float>(k) * 0.1f;
        y[k] *= g;
        y[n - 1 - k] *= g;
    }
    overlap_add(st, y, nullptr);
}

void inv_glot_push_frame_to_buffer(inv_glot_state* st, const float* samples)
{
    overlap_add(st, samples, st->window);
}

void inv_glot_fill_buffer(const inv_glot_state* st, float* out, int count, int offset)
{
    const int quarter = st->setup->fft_len / 4;
    const int n = st->setup->frame_len;
    const int len = st->ring_length;
    int r = wrap(offset + st->ring_write + quarter - count, len);
    const int split = count - offset - quarter;
    for (int i = 0; i < count; ++i) {
        float v = st->ring[r];
        if (i >= split) {
            int k = i - split + quarter;
            k = k < 0 ? 0 : (k >= n ? n - 1 : k);
            v *= st->inverse_window[k];
        }
        out[i] = v;
        if (++r == len)
            r = 0;
    }
}
