#include "vocoder/td_shifter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kit/fft.h"
#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/window.h"

namespace {

constexpr int kTaps = 10;
constexpr float kClipped = 0.8f;        // a declipped frame's samples above this were repaired
constexpr float kDeclipOn = 0.5f;
constexpr float kNearest = 10.0f;       // the reader stays at least this far behind the writer
constexpr float kQuietDb = -50.0f;
constexpr double kDcBlockHz = 5.0;      // the DC blocker on the singer's signal: below any voice
constexpr float kMaxRaiseDb = 12.0f;
constexpr float kMaxAboveEnvelopeDb = 3.0f;
constexpr int kFade = 10;               // samples faded at each end of the frame
constexpr float kPi = 3.14159265f;
constexpr float kRatioJump = 1.19f;     // a ratio step of more than three semitones between hops

float* alloc_floats(int n) { return static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float))); }

inline int wrap(int a, int n)
{
    a %= n;
    return a < 0 ? a + n : a;
}

inline float wrap_position(float x, float n)
{
    if (x >= n)
        x -= n;
    if (x < 0.0f)
        x += n;
    if (!(x >= 0.0f && x < n))  // far out of range (or not a number): start over at the ring's start
        x = std::isfinite(x) ? std::fmod(std::fmod(x, n) + n, n) : 0.0f;
    return x >= n ? 0.0f : x;
}

// The input ring's signal at a fractional position: ten samples around it through the sinc.
float read_at(const td_shifter_state* st, float x)
{
    const int len = st->input_length;
    const int i = static_cast<int>(x);
    float taps[kTaps];
    for (int t = 0; t < kTaps; ++t)
        taps[t] = st->input_ring[wrap(i - kTaps / 2 + 1 + t, len)];
    return tesmar_sinc_interpolate(st->interpolator, taps, x - static_cast<float>(i));
}

inline void write_output(td_shifter_state* st, float v)
{
    st->output_ring[st->output_write] = v;
    if (++st->output_write == st->output_length)
        st->output_write = 0;
}

// Reads count samples at ratio rho from the read position.
void read_plain(td_shifter_state* st, int count, float rho)
{
    const float len = static_cast<float>(st->input_length);
    for (int s = 0; s < count; ++s) {
        write_output(st, read_at(st, st->read_position));
        st->read_position = wrap_position(st->read_position + rho, len);
        st->available -= rho;
    }
}

// Step 1: the frame's new samples into the input ring. A declipped frame whose new part starts
// inside a repaired run also rewrites the run's earlier samples, which the previous hop appended
// before they were repaired. It also rewrites what the previous hop appended otherwise, as far as
// the reader has not reached it: a run at that frame's end was continued with the last period
// (or left as received), and the continuation joined this frame's samples with a step.
void append_input(td_shifter_state* st, const analysis_frame* fr)
{
    const setup* s = st->setup;
    const int n = s->frame_len;
    const int k = n - s->hop;
    int start = k;
    if (fr->declip_ratio >= kDeclipOn) {
        if (std::fabs(fr->frame[k]) > kClipped) {
            int j = k - 1;
            while (j >= 1 && std::fabs(fr->frame[j]) > kClipped)
                --j;
            if (j >= 1)
                start = j;
        }
        // Unread: beyond the reader's position and its interpolator's taps (none when not a number).
        const int unread = st->available > static_cast<float>(kTaps)
                               ? std::min(s->hop, static_cast<int>(std::fmin(st->available, static_cast<float>(n))) - kTaps)
                               : 0;
        for (int j = std::max(1, k - unread); j < start; ++j) {
            if (fr->frame[j] != st->heard_ring[wrap(st->input_write - (k - j), st->input_length)]) {
                start = j;
                break;
            }
        }
    }
    int w = wrap(st->input_write - (k - start), st->input_length);
    // The ring holds the singer's signal with its DC offset blocked: y = x − x[n−1] + c·y[n−1], the
    // previous output taken from the ring. Before its first sample the input counts as having
    // been at that sample, so an offset present from the start does not come out as a step.
    float x = st->heard ? fr->frame[start - 1] : fr->frame[start];
    float y = st->input_ring[wrap(w - 1, st->input_length)];
    for (int i = start; i < n; ++i) {
        y = (fr->frame[i] - x) + st->dc_pole * y;
        x = fr->frame[i];
        st->input_ring[w] = y;
        st->heard_ring[w] = x;
        if (++w == st->input_length)
            w = 0;
    }
    st->heard = 1;
    st->input_write = w;
    st->available += static_cast<float>(s->hop);
}

// Step 2: one hop at the pitch ratio, jumping by whole periods when the reader drifts out of range.
void read_voiced(td_shifter_state* st, const analysis_frame* fr, float target_hz)
{
    const setup* s = st->setup;
    const int hop = s->hop;
    const float f0 = fr->f0;
    const float target = fr->onset ? f0 : target_hz;
    float rho = target / f0;
    if (!(rho > 0.0f) || !std::isfinite(rho))
        rho = 1.0f;
    st->previous_ratio = st->ratio;
    st->ratio = rho;

    const float ahead = st->available - static_cast<float>(hop) * rho;
    int done = 0;
    if (!(ahead >= kNearest && ahead <= static_cast<float>(s->frame_len))) {
        float period = static_cast<float>(s->sample_rate) / f0;
        if (f0 > 100.0f)
            period *= 2.0f;
        const float len = static_cast<float>(st->input_length);
        // Whole periods, as many as bring the reader back into range: when the reader drifts by
        // more than a period per hop (an octave up above about 86 Hz at 44.1 kHz), a single period
        // would leave it overtaking the writer, reading samples four frames old.
        const bool back = ahead < kNearest;
        const float far = static_cast<float>(s->frame_len);
        float periods = 1.0f;
        while ((back ? ahead + periods * period < kNearest : ahead - periods * period > far) &&
               (periods + 1.0f) * period < 0.5f * len)
            periods += 1.0f;
        const float jump = (back ? -period : period) * periods;
        st->available -= jump;
        float q = wrap_position(st->read_position + jump, len);
        float w_old = 1.0f, w_new = 0.0f;
        const int x = st->crossfade_length < hop ? st->crossfade_length : hop;
        for (int i = 0; i < x; ++i) {
            const float y_old = read_at(st, st->read_position);
            const float y_new = read_at(st, q);
            write_output(st, y_old * w_old + y_new * w_new);
            w_old -= st->crossfade_step;
            w_new += st->crossfade_step;
            st->read_position = wrap_position(st->read_position + rho, len);
            q = wrap_position(q + rho, len);
            st->available -= rho;
        }
        st->read_position = q;
        done = x;
    }
    read_plain(st, hop - done, rho);
}

bool all_finite(const float* x, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(x[i]))
            return false;
    return true;
}

}  // namespace

td_shifter_state* td_shifter_init(const setup* s)
{
    if (!s) {
        LOG_AT(1, "invalid pointer supplied");
        return nullptr;
    }
    auto* st = static_cast<td_shifter_state*>(std::calloc(1, sizeof(td_shifter_state)));
    if (!st)
        return nullptr;
    const int n = s->frame_len;
    st->setup = s;
    st->interpolator = init_sync_table(kTaps);
    st->input_length = 4 * n;
    st->input_ring = alloc_floats(4 * n);
    st->heard_ring = alloc_floats(4 * n);
    st->output_length = 4 * n;
    st->output_ring = alloc_floats(4 * n);
    st->output_frame = alloc_floats(2 * n);
    st->spectrum_re = alloc_floats(n);
    st->spectrum_im = alloc_floats(n);
    st->magnitude = alloc_floats(2 * n);
    st->warped_envelope = alloc_floats(n / 2);
    st->older_re = alloc_floats(n);
    st->older_im = alloc_floats(n);
    st->older_frame = alloc_floats(2 * n);
    st->windows = window_init(s);
    st->fft = kit::FFT::create(s->log2_fft_len);
    st->crossfade_length = s->sample_rate < 44100 ? 32 : 64;
    st->crossfade_step = 1.0f / static_cast<float>(st->crossfade_length);
    st->dc_pole = static_cast<float>(std::exp(-2.0 * M_PI * kDcBlockHz / static_cast<double>(s->sample_rate)));
    if (!st->interpolator || !st->input_ring || !st->heard_ring || !st->output_ring || !st->output_frame || !st->spectrum_re ||
        !st->spectrum_im || !st->magnitude || !st->warped_envelope || !st->older_re || !st->older_im ||
        !st->older_frame || !st->windows || !st->fft) {
        td_shifter_destroy(st);
        return nullptr;
    }
    return st;
}

void td_shifter_destroy(td_shifter_state* st)
{
    if (!st) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    tesmar_util_sinc_destroy(st->interpolator);
    std::free(st->input_ring);
    std::free(st->heard_ring);
    std::free(st->output_ring);
    std::free(st->output_frame);
    std::free(st->spectrum_re);
    std::free(st->spectrum_im);
    std::free(st->magnitude);
    std::free(st->warped_envelope);
    std::free(st->older_re);
    std::free(st->older_im);
    std::free(st->older_frame);
    if (st->windows)
        window_destroy(st->windows);
    delete st->fft;
    std::free(st);
}

void td_shifter_process(td_shifter_state* st, const analysis_frame* frame, float target_hz, float unvoiced_gain_db)
{
    const setup* s = st->setup;
    const int n = s->frame_len;
    append_input(st, frame);
    const bool voiced = frame->voiced != 0 && frame->f0 > 0.0f && std::isfinite(frame->f0);
    if (voiced) {
        read_voiced(st, frame, target_hz);
        correct_formant(st, frame);
        return;
    }
    if (frame->level_db < kQuietDb && st->previous_level < kQuietDb) {
        // Quiet on two unvoiced hops: the reader moves to one hop behind the writer.
        st->read_position = static_cast<float>(wrap(st->input_write - s->hop, st->input_length));
        st->available = static_cast<float>(s->hop);
    }
    read_plain(st, s->hop, 1.0f);
    st->previous_ratio = st->ratio;
    st->ratio = 1.0f;
    st->previous_level = frame->level_db;
    correct_formant(st, frame);
    const float gain = kesh_util_db_to_amp(unvoiced_gain_db);
    for (int i = 0; i < n; ++i)
        st->output_frame[i] *= gain;
}

namespace {

// W: the singer's envelope as a signal read at `ratio` carries it (a feature at f now lies at
// f·ratio). The read stays inside the envelope, and the write inside W (an upward shift has a
// scale below 1 and would otherwise run past W's N/2 values).
void warp_envelope(td_shifter_state* st, const analysis_frame* frame, float ratio)
{
    const int half = st->setup->frame_len / 2;
    const float* env = frame->envelope;
    const float scale = frame->voiced && ratio > 0.0f ? 1.0f / ratio : 1.0f;
    float* W = st->warped_envelope;
    std::memcpy(W, env, sizeof(float) * static_cast<size_t>(half));
    for (int i = 0; i < half && static_cast<float>(i) * scale < static_cast<float>(half - 2); ++i)
        W[i] = linear_interp_float(env, static_cast<float>(i) * scale);
}

// Every peak region of the dB spectrum mag, rescaled in re/im against the envelope warped for
// `ratio`.
void move_peaks(const td_shifter_state* st, const analysis_frame* frame, float ratio, const float* mag, float* re,
                float* im)
{
    const float scale = frame->voiced && ratio > 0.0f ? 1.0f / ratio : 1.0f;
    const setup* s = st->setup;
    const int n = s->frame_len;
    const float* env = frame->envelope;
    const float* W = st->warped_envelope;
    for (int j = 1; j + 1 < n - 10; ++j) {
        const float a = mag[j - 1], b = mag[j], c = mag[j + 1];
        if (!(a <= b && c <= b && a + c != 2.0f * b))
            continue;
        const float delta = static_cast<float>(0.5 * (static_cast<double>(a) - c) /
                                               (static_cast<double>(a) - 2.0 * b + c));
        const float f = (static_cast<float>(j) + delta) * s->bin_hz;
        const float p = b - 0.25f * (a - c) * delta;
        const float w = linear_interp_float(W, f * s->frame_seconds);
        if (std::isnan(w))
            continue;
        const float e = linear_interp_float(env, f * s->frame_seconds);
        // The noise reduction's change where the peak was sung (its N bins): the reduction cuts
        // below the sung fundamental, where an octave-down voice's own fundamental lands.
        const float sung = f * scale * s->fft_seconds;
        const float nr = linear_interp_float(frame->applied_nr, std::min(sung, static_cast<float>(n - 2)));
        int left = j;
        if (j >= 2 && b > a) {
            int k = j - 1;
            while (k >= 2 && mag[k - 1] < mag[k])
                --k;
            left = k;
        }
        int right = j;
        if (j + 1 < n - 2 && b > c) {
            int k = j + 1;
            while (k + 1 < n - 2 && mag[k + 1] < mag[k])
                ++k;
            right = k;
        }
        // The peak onto the unshifted envelope, keeping at most 3 dB of its height above the
        // shifted one and raised by at most 12 dB; the noise reduction's change added.
        const float above = p - w < kMaxAboveEnvelopeDb ? p - w : kMaxAboveEnvelopeDb;
        const float move = e + above - p;
        const float g = kesh_util_db_to_amp(nr + (move < kMaxRaiseDb ? move : kMaxRaiseDb));
        for (int k = left; k < right; ++k) {
            re[k] *= g;
            im[k] *= g;
        }
    }
}

// The spectrum back into the frame's 2N samples.
void inverse_into(const td_shifter_state* st, float* re, float* im, float* y)
{
    const int n = st->setup->frame_len;
    st->fft->real_inverse(re, im);
    const float scale_back = 0.5f / static_cast<float>(st->setup->fft_len);
    for (int k = 0; k < n; ++k) {
        y[2 * k] = re[k] * scale_back;
        y[2 * k + 1] = im[k] * scale_back;
    }
}

}  // namespace

void correct_formant(td_shifter_state* st, const analysis_frame* frame)
{
    const setup* s = st->setup;
    const int n = s->frame_len;

    float* y = st->output_frame;
    int r = wrap(st->output_write - n, st->output_length);
    for (int i = 0; i < n; ++i) {
        y[i] = st->output_ring[r];
        if (++r == st->output_length)
            r = 0;
    }

    float* work = st->magnitude;
    std::memcpy(work, y, sizeof(float) * static_cast<size_t>(n));
    std::memset(work + n, 0, sizeof(float) * static_cast<size_t>(n));
    const float gw = window_apply_hann_window(st->windows, work);
    float* re = st->spectrum_re;
    float* im = st->spectrum_im;
    for (int k = 0; k < n; ++k) {
        re[k] = work[2 * k];
        im[k] = work[2 * k + 1];
    }
    st->fft->real_forward(re, im);
    float* mag = work;  // N dB values from here on
    mag[0] = kesh_util_amp_to_db(std::fabs(re[0])) - gw;
    for (int i = 1; i < n; ++i)
        mag[i] = kesh_util_amp_to_db(std::sqrt(re[i] * re[i] + im[i] * im[i])) - gw;

    // The frame's older half was read in the previous hop. When the ratio jumped since (the hop
    // after an onset, read at 1, and the transposed one after it), that half is corrected for its
    // own ratio: the new ratio's warp would take its peaks for shifted ones and raise them by up
    // to 12 dB. The two corrections meet in a crossfade across the frame's middle.
    const float jump = st->ratio > 0.0f && st->previous_ratio > 0.0f ? st->ratio / st->previous_ratio : 1.0f;
    const bool mixed = frame->voiced && (jump > kRatioJump || jump < 1.0f / kRatioJump);
    if (s->fft_len >= 24 && mixed) {
        float* old_re = st->older_re;
        float* old_im = st->older_im;
        std::memcpy(old_re, re, sizeof(float) * static_cast<size_t>(n));
        std::memcpy(old_im, im, sizeof(float) * static_cast<size_t>(n));
        warp_envelope(st, frame, st->previous_ratio);
        move_peaks(st, frame, st->previous_ratio, mag, old_re, old_im);
        warp_envelope(st, frame, st->ratio);
        move_peaks(st, frame, st->ratio, mag, re, im);
        inverse_into(st, old_re, old_im, st->older_frame);
        inverse_into(st, re, im, y);
        const int from = 3 * n / 8, to = 5 * n / 8;
        for (int i = 0; i < to; ++i) {
            const float c = i < from ? 0.0f
                                     : 0.5f - 0.5f * std::cos(kPi * static_cast<float>(i - from) /
                                                              static_cast<float>(to - from));
            y[i] = st->older_frame[i] * (1.0f - c) + y[i] * c;
        }
    } else {
        warp_envelope(st, frame, st->ratio);
        if (s->fft_len >= 24)
            move_peaks(st, frame, st->ratio, mag, re, im);
        inverse_into(st, re, im, y);
    }
    const float d = (y[0] + y[n - 1]) * 0.5f;
    for (int i = 0; i < n; ++i)
        y[i] -= d;
    for (int k = 0; k < kFade; ++k) {
        const float g = static_cast<float>(k) / 10.0f;
        y[k] *= g;
        y[n - 1 - k] *= g;
    }
    // A frame that is not finite would carry its not-a-number through the voice mix into the group
    // effects and the mastering chain (whose reverb keeps it for good): the slot is silent for the
    // hop instead. Counted here; nothing is printed on this thread.
    if (!all_finite(y, n)) {
        std::memset(y, 0, sizeof(float) * static_cast<size_t>(n));
        ++st->silenced_hops;
    }
}

void td_shifter_get_output(const td_shifter_state* st, float* out, int count)
{
    if (count > st->output_length)
        count = st->output_length;
    int r = wrap(st->output_write - count, st->output_length);
    for (int i = 0; i < count; ++i) {
        out[i] = st->output_ring[r];
        if (++r == st->output_length)
            r = 0;
    }
}
