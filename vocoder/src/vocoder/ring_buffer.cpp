#include "vocoder/ring_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/window.h"

namespace {

float* alloc_floats(int n) { return static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float))); }

inline int wrap(int i, int len)
{
    i %= len;
    return i < 0 ? i + len : i;
}

// Index of a group's frame buffer: 0 A / 1 B for left, 2 A / 3 B for right, +4 for group 2.
void copy_from_ring(const float* ring, int len, int from, float* out, int n)
{
    const int first = std::min(n, len - from);
    std::memcpy(out, ring + from, sizeof(float) * static_cast<size_t>(first));
    std::memcpy(out + first, ring, sizeof(float) * static_cast<size_t>(n - first));
}

inline int frame_index(const ring_buffer_state* rb, int group, int right, bool current)
{
    const int base = (group == 0 ? 0 : 4) + (right ? 2 : 0);
    const bool b_is_current = rb->frame_toggle == 0;
    return base + ((current == b_is_current) ? 1 : 0);
}

// The cross-fade's gain for its linear position m (0 … 1): it leaves and joins with no bend, for a
// bend in a fade between two frames that disagree (a voice starting, its level leaping) is a click.
inline float eased(float m) { return m * m * (3.0f - 2.0f * m); }

// Overlap 2 (N = 2h): a cross-fade from the previous frame alone into the overlap-add sum, the
// overlap-add, and the newest part of the current frame un-windowed. Output samples [lo, hi) of
// the hop go to dst[0 … hi − lo); the fade's gain m runs on from one piece to the next.
struct overlap_2_run {
    const float* prev;
    const float* cur;
    const float* inv;
    int h;
    int h2;
    int fade;
    float step;
    float m;
    bool linear;
};

void overlap_add_2_piece(overlap_2_run& r, float* __restrict dst, int lo, int hi)
{
    const float* __restrict prev = r.prev;
    const float* __restrict cur = r.cur;
    const float* __restrict inv = r.inv;
    const int h = r.h;
    const int h2 = r.h2;
    int i = lo;
    const int fade_end = std::min(hi, r.fade);
#if defined(__SSE2__)
    // Four samples at a time: the gain still steps one sample at a time, the rest as below.
    const __m128d one = _mm_set1_pd(1.0);
    for (; i + 4 <= fade_end; i += 4) {
        const float m0 = r.m;
        const float m1 = m0 + r.step;
        const float m2 = m1 + r.step;
        const float m3 = m2 + r.step;
        r.m = m3 + r.step;
        const int p = h + h2 + i;
        const __m128 m = r.linear ? _mm_setr_ps(m0, m1, m2, m3)
                                  : _mm_setr_ps(eased(m0), eased(m1), eased(m2), eased(m3));
        const __m128 x = _mm_loadu_ps(prev + p);
        const __m128 w = _mm_loadu_ps(inv + p);
        const __m128 sum = _mm_mul_ps(m, _mm_add_ps(x, _mm_loadu_ps(cur + h2 + i)));
        auto half = [one](__m128 mf, __m128 xf, __m128 wf, __m128 sf) {
            const __m128d alone = _mm_mul_pd(_mm_mul_pd(_mm_sub_pd(one, _mm_cvtps_pd(mf)), _mm_cvtps_pd(xf)),
                                             _mm_cvtps_pd(wf));
            return _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(sf), alone));
        };
        const __m128 lo2 = half(m, x, w, sum);
        const __m128 hi2 = half(_mm_movehl_ps(m, m), _mm_movehl_ps(x, x), _mm_movehl_ps(w, w), _mm_movehl_ps(sum, sum));
        _mm_storeu_ps(dst + (i - lo), _mm_movelh_ps(lo2, hi2));
    }
#endif
    for (; i < fade_end; ++i) {
        const int p = h + h2 + i;
        const float m = r.linear ? r.m : eased(r.m);
        const float sum = m * (prev[p] + cur[h2 + i]);
        const double alone =
            (1.0 - static_cast<double>(m)) * static_cast<double>(prev[p]) * static_cast<double>(inv[p]);
        dst[i - lo] = static_cast<float>(static_cast<double>(sum) + alone);
        r.m += r.step;
    }
    for (const int e = std::min(hi, h2); i < e; ++i)
        dst[i - lo] = prev[h + h2 + i] + cur[h2 + i];
    for (; i < hi; ++i)
        dst[i - lo] = cur[h2 + i] * inv[h2 + i];
}

// Overlap 4 (N = 4h): the current frame un-windowed, with a 200-sample cross-fade from the
// previous one (the builder guarantees h ≥ 200). Pieces as above.
struct overlap_4_run {
    const float* prev;
    const float* cur;
    const float* inv;
    int h;
    int c;
    float m;
};

void overlap_add_4_piece(overlap_4_run& r, float* __restrict dst, int lo, int hi)
{
    const float* __restrict prev = r.prev;
    const float* __restrict cur = r.cur;
    const float* __restrict inv = r.inv;
    const int c = r.c;
    const int h = r.h;
    int i = lo;
    for (const int e = std::min(hi, SETUP_MIN_HOP_OVERLAP_4); i < e; ++i) {
        const float now = inv[c + i] * cur[c + i] * r.m;
        const double before = static_cast<double>(prev[c + h + i]) * static_cast<double>(inv[c + h + i]) *
                              (1.0 - static_cast<double>(r.m));
        dst[i - lo] = static_cast<float>(static_cast<double>(now) + before);
        r.m += 0.005f;
    }
    for (; i < hi; ++i)
        dst[i - lo] = inv[c + i] * cur[c + i];
}

// Runs piece(lo, hi, dst) over the h output samples of a hop written from ring position a, in at
// most two straight runs split where the ring wraps.
template <class Piece>
void over_ring(float* out, int len, int a, int h, Piece piece)
{
    int lo = 0;
    while (lo < h) {
        const int run = std::min(h - lo, len - a);
        piece(out + a, lo, lo + run);
        lo += run;
        a = 0;
    }
}

void overlap_add_2(const ring_buffer_state* rb, const float* prev, const float* cur, float* out, int a)
{
    const int n = rb->setup->frame_len;
    const int h = rb->setup->hop;
    const int fade = n / 16;
    overlap_2_run r{prev, cur, rb->inverse_window, h, h / 2, fade, 1.0f / static_cast<float>(fade), 0.0f,
                    rb->linear_fade != 0};
    over_ring(out, rb->setup->out_ring_len, a, h,
              [&r](float* dst, int lo, int hi) { overlap_add_2_piece(r, dst, lo, hi); });
}

void overlap_add_4(const ring_buffer_state* rb, const float* prev, const float* cur, float* out, int a)
{
    const int h = rb->setup->hop;
    overlap_4_run r{prev, cur, rb->inverse_window, h, rb->setup->frame_len / 2, 0.0f};
    over_ring(out, rb->setup->out_ring_len, a, h,
              [&r](float* dst, int lo, int hi) { overlap_add_4_piece(r, dst, lo, hi); });
}

// The DC blocker over a straight run of the ring, y = (x − x[n−1]) + k·y[n−1], each output's square
// added to the K level sums in progress. The sums are independent chains that run in the shadow of
// the filter's own, where one pass per frame at its hop would wait on every addition in turn.
template <int K>
void dc_block_run(const float* __restrict x, float* __restrict ring, float* __restrict filtered, int n, float k,
                  float& prev, float& y, float* __restrict sums)
{
    float p = prev;
    float q = y;
    float s[K];
    for (int j = 0; j < K; ++j)
        s[j] = sums[j];
#pragma GCC unroll 4
    for (int i = 0; i < n; ++i) {
        const float v = x[i];
        ring[i] = v;
        q = (v - p) + k * q;
        filtered[i] = q;
        p = v;
        const float sq = q * q;
        for (int j = 0; j < K; ++j)
            s[j] += sq;
    }
    for (int j = 0; j < K; ++j)
        sums[j] = s[j];
    prev = p;
    y = q;
}

// sum + x[0]² + x[1]² + … added one at a time in order (the level is measured with these bits);
// only the squares are taken four at a time.
float sum_of_squares(const float* __restrict x, int n, float sum)
{
    int i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(x + i);
        const __m128 q = _mm_mul_ps(v, v);
        sum += _mm_cvtss_f32(q);
        sum += _mm_cvtss_f32(_mm_shuffle_ps(q, q, _MM_SHUFFLE(1, 1, 1, 1)));
        sum += _mm_cvtss_f32(_mm_movehl_ps(q, q));
        sum += _mm_cvtss_f32(_mm_shuffle_ps(q, q, _MM_SHUFFLE(3, 3, 3, 3)));
    }
#endif
    for (; i < n; ++i)
        sum += x[i] * x[i];
    return sum;
}

// Reads and clears a straight run of two output rings.
void take_run(float* __restrict l, float* __restrict r, float* __restrict left, float* __restrict right, int n)
{
    for (int i = 0; i < n; ++i) {
        left[i] = l[i];
        right[i] = r[i];
        l[i] = 0.0f;
        r[i] = 0.0f;
    }
}

}  // namespace

ring_buffer_state* ring_buffer_init(const setup* s)
{
    if (!s) {
        LOG_AT(1, "invalid pointer supplied");
        return nullptr;
    }
    if (s->overlap == 4 && s->hop < SETUP_MIN_HOP_OVERLAP_4) {
        LOG_AT(4, "overlap 4 needs a hop of at least %d samples; frame length %d gives %d", SETUP_MIN_HOP_OVERLAP_4,
               s->frame_len, s->hop);
        return nullptr;
    }
    auto* rb = static_cast<ring_buffer_state*>(std::calloc(1, sizeof(ring_buffer_state)));
    if (!rb) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    const int n = s->frame_len;
    const int len = s->out_ring_len;
    rb->setup = s;
    rb->ring_length = len / 2;
    rb->filter_coefficient = 0.995f;
    rb->frame_level = -120.0f;
    rb->level_done_end = -1;
    rb->input_ring = alloc_floats(rb->ring_length);
    rb->filtered_ring = alloc_floats(rb->ring_length);
    rb->inverse_window = alloc_floats(n + 1);
    rb->long_frame = alloc_floats(s->span);
    rb->fft_frame = alloc_floats(n);
    bool ok = rb->input_ring && rb->filtered_ring && rb->inverse_window && rb->long_frame && rb->fft_frame;
    for (float*& f : rb->frames)
        ok = ok && (f = alloc_floats(n + 1)) != nullptr;
    for (float*& r : rb->output_rings)
        ok = ok && (r = alloc_floats(len)) != nullptr;
    if (!ok) {
        LOG_AT(3, "malloc failed");
        ring_buffer_destroy(rb);
        return nullptr;
    }
    // 1/w of the periodic Hann window; its zero (i = 0) gets a large finite stand-in.
    window_hann(rb->inverse_window, n);
    for (int i = 0; i < n; ++i)
        rb->inverse_window[i] = rb->inverse_window[i] == 0.0f ? 9999999.0f : 1.0f / rb->inverse_window[i];
    rb->inverse_window[n] = 0.0f;
    return rb;
}

void ring_buffer_destroy(ring_buffer_state* rb)
{
    if (!rb) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(rb->input_ring);
    std::free(rb->filtered_ring);
    for (float* f : rb->frames)
        std::free(f);
    std::free(rb->inverse_window);
    for (float* r : rb->output_rings)
        std::free(r);
    std::free(rb->long_frame);
    std::free(rb->fft_frame);
    std::free(rb);
}

int ring_buffer_process_input(ring_buffer_state* rb, float* x, int n)
{
    const int len = rb->ring_length;
    const int h = rb->setup->hop;
    int w = rb->input_write_index;
    float prev = rb->previous_input;
    float y = rb->filter_state;
    const float k = rb->filter_coefficient;
    for (int i = 0; i < n; ++i) {
        const float v = x[i];
        // Also not-a-number; both tests taken, so the loop vectorises.
        x[i] = (v <= 100.0f) & (v >= -100.0f) ? v : 0.0f;
    }
    // The sums are only trusted while the input arrives without a gap (anything that moves the
    // write index elsewhere starts them over).
    const int overlap = rb->setup->frame_len / h;
    // Slot (w / h) % overlap names the same frame all round the ring only when the ring holds whole
    // frames.
    const bool tracked = overlap >= 1 && overlap <= 4 && rb->setup->frame_len == overlap * h &&
                         len % rb->setup->frame_len == 0;
    if (w != rb->level_index || !tracked) {
        rb->level_valid = 0;
        rb->level_done_end = -1;
    }
    // Pieces end at hop boundaries and where the ring wraps.
    for (int i = 0; i < n;) {
        const int next = std::min((w / h + 1) * h, len);
        const int run = std::min(n - i, next - w);
        float* ring = rb->input_ring + w;
        float* filtered = rb->filtered_ring + w;
        switch (overlap) {
        case 1: dc_block_run<1>(x + i, ring, filtered, run, k, prev, y, rb->level_sums); break;
        case 2: dc_block_run<2>(x + i, ring, filtered, run, k, prev, y, rb->level_sums); break;
        case 3: dc_block_run<3>(x + i, ring, filtered, run, k, prev, y, rb->level_sums); break;
        default: dc_block_run<4>(x + i, ring, filtered, run, k, prev, y, rb->level_sums); break;
        }
        i += run;
        w += run;
        if (w == len)
            w = 0;
        if (tracked && w % h == 0) {
            // The frame that started one frame length ago ends here; its slot starts the next one.
            const int slot = (w / h) % overlap;
            const uint32_t bit = uint32_t{1} << slot;
            rb->level_done = rb->level_sums[slot];
            rb->level_done_end = rb->level_valid & bit ? w : -1;
            rb->level_sums[slot] = 0.0f;
            rb->level_valid |= bit;
        }
    }
    rb->input_write_index = w;
    rb->level_index = w;
    rb->previous_input = prev;
    rb->filter_state = y;

    const int c = w / h;
    if (c == rb->last_hop_number)
        return 0;
    const int n_frame = rb->setup->frame_len;
    const int span = rb->setup->span;
    const int e = c * h;
    rb->hop_start = e;
    // Both frames end at the hop: copied in at most two pieces, split where the ring wraps.
    copy_from_ring(rb->input_ring, len, wrap(e - span, len), rb->long_frame, span);
    std::memcpy(rb->fft_frame, rb->long_frame + (span - n_frame), sizeof(float) * static_cast<size_t>(n_frame));
    float sum = rb->level_done;
    if (rb->level_done_end != e) {
        const int p = wrap(e - n_frame, len);
        const int first = std::min(n_frame, len - p);
        sum = sum_of_squares(rb->filtered_ring + p, first, 0.0f);
        sum = sum_of_squares(rb->filtered_ring, n_frame - first, sum);
    }
    const float level = kesh_util_amp_to_db(std::sqrt(sum / static_cast<float>(n_frame)));
    rb->frame_level = level < -120.0f ? -120.0f : level;
    rb->last_hop_number = c;
    return 1;
}

const float* ring_buffer_get_fft_frame(const ring_buffer_state* rb) { return rb->fft_frame; }

const float* ring_buffer_get_long_frame(const ring_buffer_state* rb) { return rb->long_frame; }

float* ring_buffer_get_output_buffer_left(ring_buffer_state* rb, int group)
{
    return rb->frames[frame_index(rb, group, 0, true)];
}

float* ring_buffer_get_output_buffer_right(ring_buffer_state* rb, int group)
{
    return rb->frames[frame_index(rb, group, 1, true)];
}

void ring_buffer_overlap_add_and_write(ring_buffer_state* rb, int offset, int group)
{
    const int len = rb->setup->out_ring_len;
    const int a = wrap(offset + rb->output_write_offset, len);
    const int ring = group == 0 ? 0 : 2;
    for (int right = 0; right < 2; ++right) {
        const float* prev = rb->frames[frame_index(rb, group, right, false)];
        const float* cur = rb->frames[frame_index(rb, group, right, true)];
        float* out = rb->output_rings[ring + right];
        if (rb->setup->overlap == 2)
            overlap_add_2(rb, prev, cur, out, a);
        else if (rb->setup->overlap == 4)
            overlap_add_4(rb, prev, cur, out, a);
        // Any other overlap has no output stage (the builder refuses it).
    }
}

void ring_buffer_update_output_write_state(ring_buffer_state* rb, int h)
{
    rb->output_write_offset = wrap(rb->output_write_offset + h, rb->setup->out_ring_len);
    rb->frame_toggle = rb->frame_toggle ? 0 : 1;
}

void ring_buffer_write_output(ring_buffer_state* rb, float* left, float* right, int n, int group)
{
    const int len = rb->setup->out_ring_len;
    float* l = rb->output_rings[group == 0 ? 0 : 2];
    float* r = rb->output_rings[group == 0 ? 1 : 3];
    int p = rb->output_read_index;
    for (int i = 0; i < n;) {
        const int run = std::min(n - i, len - p);
        take_run(l + p, r + p, left + i, right + i, run);
        i += run;
        p += run;
        if (p == len)
            p = 0;
    }
}

void ring_buffer_increment_output_read_index(ring_buffer_state* rb, int n)
{
    rb->output_read_index = wrap(rb->output_read_index + n, rb->setup->out_ring_len);
}

void ring_buffer_clear_input_buffer_and_set_index(ring_buffer_state* rb, int offset)
{
    std::memset(rb->input_ring, 0, static_cast<size_t>(rb->ring_length) * sizeof(float));
    rb->input_write_index = wrap(offset, rb->ring_length);
    rb->input_index_offset = offset;
    // Callers may clear the filtered ring too: the level sums start over.
    rb->level_valid = 0;
    rb->level_done_end = -1;
}

void ring_buffer_clear_output_buffers(ring_buffer_state* rb)
{
    const size_t bytes = static_cast<size_t>(rb->setup->frame_len + 1) * sizeof(float);
    for (float* f : rb->frames)
        std::memset(f, 0, bytes);
}

void clear_output_buffers_and_reset_index(ring_buffer_state* rb)
{
    rb->output_write_offset = 0;
    rb->output_read_index = 0;
    ring_buffer_clear_output_buffers(rb);
}

int ring_buffer_get_write_offset(const ring_buffer_state* rb) { return rb->output_write_offset; }

int ring_buffer_get_read_offset(const ring_buffer_state* rb) { return rb->input_write_index; }

namespace {

// One hop of group 1's left output with a as the previous and b as the current frame.
void probe(ring_buffer_state* rb, const float* a, const float* b, float* result, float* scratch)
{
    const int n = rb->setup->frame_len;
    const int h = rb->setup->hop;
    clear_output_buffers_and_reset_index(rb);
    const float* frames[2] = {a, b};
    for (int k = 0; k < 2; ++k) {
        std::memcpy(ring_buffer_get_output_buffer_left(rb, 0), frames[k], static_cast<size_t>(n) * sizeof(float));
        std::memset(ring_buffer_get_output_buffer_right(rb, 0), 0, static_cast<size_t>(n) * sizeof(float));
        ring_buffer_overlap_add_and_write(rb, 0, 0);
        ring_buffer_update_output_write_state(rb, h);
        ring_buffer_write_output(rb, k == 0 ? scratch : result, scratch + h, h, 0);
        ring_buffer_increment_output_read_index(rb, h);
    }
}

}  // namespace

float ring_buffer_equal_weight_offset_samples(const setup* s)
{
    if (!s) {
        LOG_AT(1, "invalid pointer supplied");
        return 0.0f;
    }
    const int n = s->frame_len;
    const int h = s->hop;
    const float fallback = static_cast<float>(h) * 0.5f;
    if (h < 2)
        return fallback;
    ring_buffer_state* rb = ring_buffer_init(s);
    // w, q, z (N + 1 each), then I, O, J and two hops of scratch.
    float* mem = alloc_floats(3 * (n + 1) + 5 * h);
    if (!rb || !mem) {
        if (rb)
            ring_buffer_destroy(rb);
        std::free(mem);
        return fallback;
    }
    // Weighed with a straight fade: the partials' phases and the sequencer are timed to where its
    // weights cross. The eased fade's cross 4 samples earlier (N 1024), and following them would
    // move every partial's phase for no gain in sound.
    rb->linear_fade = 1;
    float* w = mem;
    float* q = w + (n + 1);
    float* z = q + (n + 1);
    float* in_new = z + (n + 1);
    float* in_old = in_new + h;
    float* in_index = in_old + h;
    float* scratch = in_index + h;
    window_hann(w, n);
    for (int j = 0; j < n; ++j)
        q[j] = static_cast<float>(j) * w[j];

    probe(rb, z, w, in_new, scratch);    // the weight of the new frame
    probe(rb, w, z, in_old, scratch);    // the weight of the old frame
    probe(rb, z, q, in_index, scratch);  // the new frame's sample index, weighted

    // Offset between output position and frame index, taken where the new frame's weight peaks.
    float a = 0.0f;
    float top = 0.0f;
    for (int i = 0; i < h; ++i)
        if (in_new[i] > top) {
            top = in_new[i];
            a = std::round(in_index[i] / in_new[i]) - static_cast<float>(i);
        }
    float result = fallback;
    for (int j = 0; j + 1 < h; ++j) {
        const float d0 = in_new[j] - in_old[j];
        const float d1 = in_new[j + 1] - in_old[j + 1];
        if (d0 < 0.0f && d1 >= 0.0f) {
            const float x = static_cast<float>(j) + d0 / (d0 - d1);
            result = a + x - static_cast<float>(n / 2 - h);
            break;
        }
    }
    ring_buffer_destroy(rb);
    std::free(mem);
    return result;
}
