#include "vocoder/inverse_fft_synthesis.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vocoder/log.h"
#include "vocoder/pan.h"
#include "vocoder/ring_buffer.h"
#include "vocoder/synthesis.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kTwoPiF = 6.2831855f;
constexpr int kMaxPartials = INV_FFT_TRACKED - 1;

// Tap signs: the window centred in the frame turns every bin of distance d into (−1)^d times the
// window's response, which is positive inside ±2 bins and alternates beyond.
constexpr float kSigns[INV_FFT_TAPS] = {-1, -1, -1, -1, -1, -1, 1, -1, 1, 1, 1, 1, 1, 1};

// 6 dB per doubling of the frame: the peak bin of a Hann-windowed unit sinusoid in the kit's
// forward scaling.
float level_offset_for(int n)
{
    switch (n) {
    case 256: return 42.1648f;
    case 512: return 48.1648f;
    case 1024: return 54.1648f;
    case 2048: return 60.1648f;
    case 4096: return 66.1648f;
    default: return 54.1648f;
    }
}

// One kernel added to a run of bins: re += c·v, im += s·v, with v given twice per tap (vd[2k] =
// vd[2k + 1] = v[k]) so the interleaved pairs line up.
inline void add_run(float* __restrict out, float c, float s, const float* __restrict vd)
{
#if defined(__SSE2__)
    const __m128 cs = _mm_setr_ps(c, s, c, s);
    for (int k = 0; k < 2 * INV_FFT_TAPS; k += 4)
        _mm_storeu_ps(out + k, _mm_add_ps(_mm_loadu_ps(out + k), _mm_mul_ps(cs, _mm_loadu_ps(vd + k))));
#else
    for (int k = 0; k < INV_FFT_TAPS; ++k) {
        out[2 * k] += c * vd[2 * k];
        out[2 * k + 1] += s * vd[2 * k + 1];
    }
#endif
}

}  // namespace

inv_fft_state* inv_fft_init(const setup* s, const pan_state* pan)
{
    if (!s || !pan) {
        LOG_AT(1, "invalid pointer supplied");
        return nullptr;
    }
    auto* st = static_cast<inv_fft_state*>(std::calloc(1, sizeof(inv_fft_state)));
    const int n = s->frame_len;
    float* table = static_cast<float*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(float)));
    if (!st || !table) {
        LOG_AT(3, "malloc failed");
        std::free(st);
        std::free(table);
        return nullptr;
    }
    st->setup = s;
    st->pan = pan;
    st->cosine_table = table;
    for (int i = 0; i <= n; ++i)
        table[i] = static_cast<float>(std::cos(2.0 * kPi * i / n));
    for (int t = 0; t < INV_FFT_TAPS; ++t) {
        st->kernel_signs[t] = kSigns[t];
        st->kernel_signs[INV_FFT_TAPS + t] = kSigns[INV_FFT_TAPS - 1 - t];
    }
    for (int w = 0; w < INV_FFT_ROWS; ++w)
        for (int k = 0; k < INV_FFT_TAPS; ++k)
            for (int dir = 0; dir < 2; ++dir) {
                const int tap = dir == 0 ? k : INV_FFT_TAPS - 1 - k;
                // A sign of ±1 commutes with every rounding of the interpolation below.
                const float v = _hann_response[static_cast<size_t>(w)][static_cast<size_t>(tap)] * kSigns[tap];
                st->kernel_rows[dir][w][2 * k] = v;
                st->kernel_rows[dir][w][2 * k + 1] = v;
            }
    const float sr = static_cast<float>(s->sample_rate);
    st->bins_per_hz = static_cast<float>(n) / sr;
    st->half_bin = 0.5f * sr / static_cast<float>(n);
    st->phase_per_hz = static_cast<float>(2.0 * kPi * s->hop / s->sample_rate);
    st->level_offset = level_offset_for(n);
    st->bins_per_radian = static_cast<float>(n / (2.0 * kPi));
    st->bin_width = sr / static_cast<float>(n);
    st->frame_length = n;
    st->three_quarters = 3 * n / 4;
    st->weight_alpha = s->hop > 0 ? ring_buffer_equal_weight_offset_samples(s) / static_cast<float>(s->hop) : 0.5f;
    return st;
}

void inv_fft_destroy(inv_fft_state* st)
{
    if (!st) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(st->cosine_table);
    std::free(st);
}

void inv_fft_write_sinusoids_optimized(inv_fft_state* st, const synth_partial* partials, float* left, float* right,
                                       float level_db, float reference_hz, int count, int slot, int onset)
{
    if (slot < 0 || slot >= INV_FFT_SLOTS)
        return;
    if (count > kMaxPartials)
        count = kMaxPartials;
    const int n = st->frame_length;
    const int top_bin = n / 2 - 5;
    const tracked_partial* prev = st->previous[slot];
    tracked_partial* cur = st->current[slot];
    const int c = st->previous_count[slot];
    // A not-a-number reference leaves the tolerance at the half bin.
    const float half_ref = 0.5f * reference_hz;
    const float tolerance = half_ref > st->half_bin ? half_ref : st->half_bin;
    const bool restart = onset != 0 || c <= 0;
    const float* ct = st->cosine_table;
    const float alpha = st->weight_alpha;
    // DC written by this call; only it is doubled at the end (the real DC of a sinusoid is its
    // positive-frequency value plus the mirrored one), not what earlier voices left there.
    float dc_left = 0.0f;
    float dc_right = 0.0f;
    int j = 0;

    for (int i = 0; i < count; ++i) {
        const synth_partial& p = partials[i];
        const float f = p.frequency;

        // Nearest previous partial; the lists are ordered by frequency, so the walk is short.
        if (c > 0) {
            if (j >= c)
                j = c - 1;
            if (j <= 0)
                j = 0;
            float best = std::fabs(prev[j].frequency - f);
            while (j > 0 && std::fabs(prev[j - 1].frequency - f) < best)
                best = std::fabs(prev[--j].frequency - f);
            while (j < c - 1 && std::fabs(prev[j + 1].frequency - f) < best)
                best = std::fabs(prev[++j].frequency - f);
        }

        const float d = f * st->bins_per_hz;
        const double e_rounded = std::round(static_cast<double>(d));
        if (!(e_rounded >= 2.0 && e_rounded <= static_cast<double>(top_bin))) {
            cur[i].frequency = INV_FFT_UNWRITTEN;
            continue;
        }
        const int e = static_cast<int>(e_rounded);

        float phi_prev;
        float f_prev;
        int e_prev;
        if (!restart && std::fabs(prev[j].frequency - f) <= tolerance) {
            phi_prev = prev[j].phase;
            f_prev = prev[j].frequency;
            e_prev = static_cast<int>(prev[j].bin);
        } else {
            // Start from the analysed phase, taken back by one hop and moved by the fraction of
            // the bin the sinusoid lies off its lower bin.
            const double phi0 = static_cast<double>(p.phase) - static_cast<double>(st->phase_per_hz) * f;
            const double nu = static_cast<double>(d) - std::trunc(static_cast<double>(d));
            phi_prev = static_cast<float>((1.0 - nu) * phi0 + nu * (phi0 + kPi));
            f_prev = f;
            e_prev = static_cast<int>(d);
        }

        // Fractional row: the kernel is interpolated between the two table rows around the
        // partial's offset (rows are 1/100 of a bin apart; the nearest row alone would detune the
        // sinusoid inside the frame by up to 1/200 of a bin).
        const float offset = std::fabs(static_cast<float>(static_cast<double>(d) - e_rounded)) * 100.0f;
        const int row = offset < 50.0f ? static_cast<int>(offset) : 49;
        const float row_frac = offset - static_cast<float>(row);
        // The advance over the hop uses the frequency weighted towards where the two overlap-added
        // frames weigh equally; π per bin of movement because the window sits centred in the frame.
        const float phi = inv_fft_wrap_two_pi(phi_prev + st->phase_per_hz * (alpha * f_prev + (1.0f - alpha) * f) +
                                      static_cast<float>(kPi) * static_cast<float>(e - e_prev));
        const float amp = std::pow(10.0f, (p.level_db + level_db + st->level_offset) * 0.05f);
        cur[i] = {f, phi, static_cast<float>(e)};

        const float y = phi * st->bins_per_radian;
        const float yt = std::trunc(y);
        const float frac = y - yt;
        const int a = static_cast<int>(yt) % n;
        const int b = (a + st->three_quarters) % n;
        const float cosv = ct[a] + frac * (ct[a + 1] - ct[a]);
        const float sinv = ct[b] + frac * (ct[b + 1] - ct[b]);

        float gl;
        float gr;
        pan_get_equal_power_mag(st->pan, &gl, &gr, p.harmonic);
        if (!std::isfinite(amp))
            continue;
        const float lc = gl * amp * cosv;
        const float ls = gl * amp * sinv;
        const float rc = gr * amp * cosv;
        const float rs = gr * amp * sinv;
        // On or above its centre bin the row runs upwards from E − 6; below it, the row is read
        // backwards from E − 7.
        const bool above = static_cast<float>(e) <= d;
        const float* __restrict r0 = st->kernel_rows[above ? 0 : 1][row];
        const float* __restrict r1 = r0 + 2 * INV_FFT_TAPS;
        float vd[2 * INV_FFT_TAPS];
        for (int k = 0; k < 2 * INV_FFT_TAPS; ++k)
            vd[k] = r0[k] + (r1[k] - r0[k]) * row_frac;
        const int first = above ? e - 6 : e - 7;
        if (first > 0) {
            // The whole kernel above DC: the common case, in one straight run per side.
            add_run(left + 2 * first, lc, ls, vd);
            if (right)
                add_run(right + 2 * first, rc, rs, vd);
            continue;
        }
        for (int k = 0; k < INV_FFT_TAPS; ++k) {
            const int bin = first + k;
            const float v = vd[2 * k];
            if (bin > 0) {
                left[2 * bin] += lc * v;
                left[2 * bin + 1] += ls * v;
                if (right) {
                    right[2 * bin] += rc * v;
                    right[2 * bin + 1] += rs * v;
                }
            } else if (bin < 0) {
                // Below DC: the mirrored image, conjugated.
                left[-2 * bin] += lc * v;
                left[-2 * bin + 1] -= ls * v;
                if (right) {
                    right[-2 * bin] += rc * v;
                    right[-2 * bin + 1] -= rs * v;
                }
            } else {
                // DC's real part only.
                dc_left += lc * v;
                dc_right += rc * v;
            }
        }
    }
    left[0] += 2.0f * dc_left;
    if (right)
        right[0] += 2.0f * dc_right;
    st->previous_count[slot] = count > 0 ? count : 0;
}

float inv_fft_wrap_two_pi(float phi)
{
    if (!std::isfinite(phi))
        return 0.0f;
    const double a = std::fabs(static_cast<double>(phi));
    if (a < static_cast<double>(kTwoPiF)) {
        // Already its own remainder (kept as it is, whatever denormals-are-zero makes of it).
    } else if (a < 1048576.0) {
        // fmodf without the library call. Below 2^20 the multiple of 2π is exact in double, and so
        // is the difference (both are whole multiples of 2π's last bit), as fmodf's result is.
        const double m = static_cast<double>(kTwoPiF);
        double r = a - std::floor(a / m) * m;
        if (r < 0.0)
            r += m;
        else if (r >= m)
            r -= m;
        phi = std::copysign(static_cast<float>(r), phi);
    } else {
        phi = std::fmod(phi, kTwoPiF);
    }
    if (phi < 0.0f)
        phi += kTwoPiF;
    return phi >= kTwoPiF ? 0.0f : phi;
}

bool inv_fft_partials_centred(const inv_fft_state* st, const synth_partial* partials, int count)
{
    for (int i = 0; i < count; ++i) {
        float gl;
        float gr;
        pan_get_equal_power_mag(st->pan, &gl, &gr, partials[i].harmonic);
        if (std::memcmp(&gl, &gr, sizeof gl) != 0)
            return false;
    }
    return true;
}

void inv_fft_flip_partial_tracker(inv_fft_state* st)
{
    if (!st)
        return;
    // A slot's next hop reads only the records its last write filled.
    for (int slot = 0; slot < INV_FFT_SLOTS; ++slot) {
        const int c = st->previous_count[slot];
        if (c > 0)
            std::memcpy(st->previous[slot], st->current[slot], sizeof(tracked_partial) * static_cast<size_t>(c));
    }
}
