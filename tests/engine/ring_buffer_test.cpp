#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "vocoder/kesh_util.h"
#include "vocoder/ring_buffer.h"
#include "vocoder/setup.h"
#include "vocoder/window.h"

namespace {

using engine_test::make_setup;

struct Rig {
    setup* s;
    ring_buffer_state* rb;
    Rig(int rate, int vector_size, int overlap) : s(make_setup(rate, vector_size, overlap)), rb(s ? ring_buffer_init(s) : nullptr) {}
    ~Rig()
    {
        if (rb)
            ring_buffer_destroy(rb);
        std::free(s);
    }
};

// Runs Hann-windowed frames of the input through the overlap-add, as the synthesis would with an
// identity resynthesis: group 1 left gets the frame, group 1 right its negative, group 2 left half
// of it. Input goes in chunks; the output is read `extra_delay` samples behind the write side.
struct OlaRun {
    std::vector<float> g1l, g1r, g2l;
};

OlaRun run_identity(Rig& rig, const std::vector<float>& x, int chunk, int extra_delay)
{
    const int n = rig.s->frame_len;
    const int h = rig.s->hop;
    std::vector<float> w(n + 1);
    window_hann(w.data(), n);
    ring_buffer_increment_output_read_index(rig.rb, -extra_delay);
    OlaRun out;
    std::vector<float> in(chunk), l(chunk), r(chunk), l2(chunk), r2(chunk);
    for (size_t start = 0; start + chunk <= x.size(); start += chunk) {
        std::copy(x.begin() + start, x.begin() + start + chunk, in.begin());
        if (ring_buffer_process_input(rig.rb, in.data(), chunk)) {
            const float* frame = ring_buffer_get_fft_frame(rig.rb);
            float* cl = ring_buffer_get_output_buffer_left(rig.rb, 0);
            float* cr = ring_buffer_get_output_buffer_right(rig.rb, 0);
            float* dl = ring_buffer_get_output_buffer_left(rig.rb, 1);
            float* dr = ring_buffer_get_output_buffer_right(rig.rb, 1);
            for (int i = 0; i < n; ++i) {
                cl[i] = frame[i] * w[i];
                cr[i] = -cl[i];
                dl[i] = 0.5f * cl[i];
                dr[i] = 0.0f;
            }
            ring_buffer_overlap_add_and_write(rig.rb, 0, 0);
            ring_buffer_overlap_add_and_write(rig.rb, 0, 1);
            ring_buffer_update_output_write_state(rig.rb, h);
        }
        ring_buffer_write_output(rig.rb, l.data(), r.data(), chunk, 0);
        ring_buffer_write_output(rig.rb, l2.data(), r2.data(), chunk, 1);
        ring_buffer_increment_output_read_index(rig.rb, chunk);
        out.g1l.insert(out.g1l.end(), l.begin(), l.end());
        out.g1r.insert(out.g1r.end(), r.begin(), r.end());
        out.g2l.insert(out.g2l.end(), l2.begin(), l2.end());
    }
    return out;
}

// Hann-windowed frames of a sine come back as the sine, delayed by a quarter frame (h/2 at
// overlap 2, one hop at overlap 4), at every plug-in rate, across several ring wraps.
TEST(RingBuffer, OverlapAddIdentity)
{
    struct {
        int rate, overlap, chunk, extra_delay;
    } const rows[] = {
        {22050, 2, 256, 0}, {24000, 2, 256, 0}, {32000, 2, 512, 0}, {44100, 2, 512, 0}, {48000, 2, 512, 0},
        {32000, 4, 256, 0}, {44100, 4, 256, 0}, {48000, 4, 256, 0},
        // Chunks that do not divide the hop, read one hop behind (as the flow does for short blocks).
        {44100, 2, 100, 512}, {22050, 2, 96, 256}, {48000, 4, 100, 256},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.rate << " Hz, overlap " << r.overlap << ", chunk " << r.chunk);
        Rig rig(r.rate, 512, r.overlap);
        ASSERT_NE(rig.rb, nullptr);
        const int n = rig.s->frame_len;
        const int delay = n / 4 + r.extra_delay;
        std::vector<float> x(4 * rig.s->out_ring_len + 777);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = 0.8f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / r.rate));
        const OlaRun out = run_identity(rig, x, r.chunk, r.extra_delay);
        double worst = 0;
        for (size_t t = 0; t < out.g1l.size(); ++t) {
            const float expect = t >= static_cast<size_t>(delay) ? x[t - delay] : 0.0f;
            worst = std::fmax(worst, std::fabs(out.g1l[t] - expect));
            worst = std::fmax(worst, std::fabs(out.g1r[t] + expect));
            worst = std::fmax(worst, std::fabs(out.g2l[t] - 0.5f * expect));
        }
        EXPECT_LT(worst, 1e-5);
        std::printf("overlap-add identity %5d Hz overlap %d chunk %3d: delay %d, max error %.2e\n", r.rate, r.overlap,
                    r.chunk, delay, worst);
    }
}

TEST(RingBuffer, InputSanitisedInCallersBuffer)
{
    Rig rig(48000, 512, 2);
    ASSERT_NE(rig.rb, nullptr);
    float x[10] = {150.0f, -150.0f, NAN, 100.0f, -100.0f, 1e30f, -INFINITY, 0.25f, 100.0001f, -99.9f};
    const float expect[10] = {0, 0, 0, 100.0f, -100.0f, 0, 0, 0.25f, 0, -99.9f};
    ring_buffer_process_input(rig.rb, x, 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(x[i], expect[i]) << i;
        EXPECT_EQ(rig.rb->input_ring[i], expect[i]) << i;
    }
}

TEST(RingBuffer, HopBoundaries)
{
    Rig rig(48000, 512, 2);
    ASSERT_NE(rig.rb, nullptr);
    EXPECT_EQ(rig.rb->ring_length, 2048);
    EXPECT_EQ(rig.s->out_ring_len, 4096);
    std::vector<float> chunk(512, 0.0f);

    // 512-sample chunks from 0: one boundary per call, the first at hop 1 (position 512).
    EXPECT_EQ(ring_buffer_process_input(rig.rb, chunk.data(), 512), 1);
    EXPECT_EQ(rig.rb->last_hop_number, 1);
    EXPECT_EQ(rig.rb->hop_start, 512);
    EXPECT_EQ(rig.rb->frame_level, -120.0f);  // silence
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(ring_buffer_process_input(rig.rb, chunk.data(), 512), 1) << k;
    // 256-sample chunks: every second call.
    std::vector<int> crossed;
    for (int k = 0; k < 8; ++k)
        crossed.push_back(ring_buffer_process_input(rig.rb, chunk.data(), 256));
    EXPECT_EQ(crossed, (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1}));

    // Setting the index keeps the last hop number: here hop 3 is stale, so the next sample
    // already counts as the boundary at position 0 (the flow resets the hop number itself).
    ring_buffer_clear_input_buffer_and_set_index(rig.rb, 100);
    EXPECT_EQ(ring_buffer_get_read_offset(rig.rb), 100);
    EXPECT_EQ(rig.rb->input_index_offset, 100);
    float one = 0.0f;
    EXPECT_EQ(ring_buffer_process_input(rig.rb, &one, 1), 1);
    EXPECT_EQ(rig.rb->hop_start, 0);
    ring_buffer_clear_input_buffer_and_set_index(rig.rb, -5);
    EXPECT_EQ(ring_buffer_get_read_offset(rig.rb), 2043);

    // On a fresh ring, after setting the index to 100 the next boundary comes after 412 samples.
    Rig fresh(48000, 512, 2);
    ring_buffer_clear_input_buffer_and_set_index(fresh.rb, 100);
    int samples = 1;
    while (!ring_buffer_process_input(fresh.rb, &one, 1))
        ++samples;
    EXPECT_EQ(samples, 412);
    EXPECT_EQ(fresh.rb->hop_start, 512);
}

// The frames hold the last N and span samples before the boundary, also across the ring's wrap.
TEST(RingBuffer, FramesEndAtBoundary)
{
    Rig rig(44100, 512, 2);
    ASSERT_NE(rig.rb, nullptr);
    const int n = rig.s->frame_len, span = rig.s->span, h = rig.s->hop;
    int t = 0;
    int boundaries = 0;
    std::vector<float> chunk(h / 2 + 3);
    while (t < 5 * rig.rb->ring_length) {
        for (float& v : chunk)
            v = static_cast<float>(t++ % 50000) * 1e-3f;
        if (!ring_buffer_process_input(rig.rb, chunk.data(), static_cast<int>(chunk.size())))
            continue;
        ++boundaries;
        const int e = t - t % h;  // the boundary just crossed, in input time
        const float* f = ring_buffer_get_fft_frame(rig.rb);
        const float* lf = ring_buffer_get_long_frame(rig.rb);
        for (int k = 0; k < n; ++k) {
            const int src = e - n + k;
            ASSERT_EQ(f[k], src < 0 ? 0.0f : static_cast<float>(src % 50000) * 1e-3f) << "boundary " << e;
        }
        for (int k = 0; k < span; ++k) {
            const int src = e - span + k;
            ASSERT_EQ(lf[k], src < 0 ? 0.0f : static_cast<float>(src % 50000) * 1e-3f) << "boundary " << e;
        }
    }
    EXPECT_EQ(boundaries, 5 * rig.rb->ring_length / h);
}

TEST(RingBuffer, FrameLevel)
{
    Rig rig(48000, 512, 2);
    ASSERT_NE(rig.rb, nullptr);
    std::vector<float> x(512);
    for (int k = 0; k < 20; ++k) {
        for (int i = 0; i < 512; ++i)
            x[i] = 0.5f + static_cast<float>(std::sin(2 * M_PI * 984.375 * (k * 512 + i) / 48000.0));
        ring_buffer_process_input(rig.rb, x.data(), 512);
    }
    // The DC offset is blocked; a unit sine (21 whole periods per frame) is −3.01 dB RMS.
    EXPECT_NEAR(rig.rb->frame_level, -3.0103f, 0.02f);
}

TEST(RingBuffer, OverlapAddShapes)
{
    Rig rig(48000, 512, 2);
    ASSERT_NE(rig.rb, nullptr);
    const int n = 1024, h = 512;
    std::vector<float> w(n + 1), l(h), r(h);

    // Leftovers in the output rings are overwritten: all-zero frames write h zeros.
    std::fill_n(ring_buffer_get_output_buffer_left(rig.rb, 0), n, 1.0f);
    ring_buffer_overlap_add_and_write(rig.rb, 0, 0);
    clear_output_buffers_and_reset_index(rig.rb);
    ring_buffer_overlap_add_and_write(rig.rb, 0, 0);
    ring_buffer_write_output(rig.rb, l.data(), r.data(), h, 0);
    for (int i = 0; i < h; ++i)
        ASSERT_EQ(l[i], 0.0f) << i;

    // Previous frame 0, current frame the Hann window: an eased fade-in over N/16 samples, the window
    // up to h/2, then the window times its inverse.
    window_hann(w.data(), n);
    clear_output_buffers_and_reset_index(rig.rb);
    std::copy(w.begin(), w.end(), ring_buffer_get_output_buffer_left(rig.rb, 0));
    ring_buffer_overlap_add_and_write(rig.rb, 0, 0);
    ring_buffer_write_output(rig.rb, l.data(), r.data(), h, 0);
    EXPECT_EQ(l[0], 0.0f);
    for (int i = 0; i < n / 16; ++i) {
        const float m = static_cast<float>(i) / (n / 16);
        ASSERT_NEAR(l[i], m * m * (3.0f - 2.0f * m) * w[h / 2 + i], 1e-5f) << i;
    }
    for (int i = n / 16; i < h / 2; ++i)
        ASSERT_NEAR(l[i], w[h / 2 + i], 1e-6f) << i;
    for (int i = h / 2; i < h; ++i)
        ASSERT_NEAR(l[i], 1.0f, 1e-6f) << i;

    // Reading zeroes what it read; n ≤ 0 reads nothing; the read index only moves on request.
    ring_buffer_write_output(rig.rb, l.data(), r.data(), h, 0);
    for (int i = 0; i < h; ++i)
        ASSERT_EQ(l[i], 0.0f) << i;
    l[0] = 5.0f;
    ring_buffer_write_output(rig.rb, l.data(), r.data(), 0, 0);
    EXPECT_EQ(l[0], 5.0f);
    ring_buffer_increment_output_read_index(rig.rb, -1);
    EXPECT_EQ(rig.rb->output_read_index, 4095);
    ring_buffer_update_output_write_state(rig.rb, 4000);
    ring_buffer_update_output_write_state(rig.rb, 200);
    EXPECT_EQ(ring_buffer_get_write_offset(rig.rb), 104);
    EXPECT_EQ(rig.rb->frame_toggle, 0);
}

// Frames of a steady 440 Hz sine whose level leaps 24 dB from one frame to the next, as a voice's
// resynthesis does at a sung onset: the cross-fade from the previous frame into the overlap-add
// must not bend the output much more than the loud sine bends itself (a bend is a click).
TEST(RingBuffer, AFrameThatLeapsInLevelJoinsWithoutABend)
{
    Rig rig(48000, 512, 2);
    ASSERT_NE(rig.rb, nullptr);
    const int n = rig.s->frame_len, h = rig.s->hop;
    std::vector<float> w(n + 1), in(h), l(h), r(h), y;
    window_hann(w.data(), n);
    const double omega = 2 * M_PI * 440.0 / 48000.0, loud = 0.8;
    for (int k = 0; k < 24; ++k) {
        std::fill(in.begin(), in.end(), 0.0f);
        if (ring_buffer_process_input(rig.rb, in.data(), h)) {
            const double a = k < 12 ? loud / 16.0 : loud;
            float* cl = ring_buffer_get_output_buffer_left(rig.rb, 0);
            for (int i = 0; i < n; ++i)
                cl[i] = static_cast<float>(a * w[i] * std::sin(omega * (k * h + i)));
            ring_buffer_overlap_add_and_write(rig.rb, 0, 0);
            ring_buffer_update_output_write_state(rig.rb, h);
        }
        ring_buffer_write_output(rig.rb, l.data(), r.data(), h, 0);
        ring_buffer_increment_output_read_index(rig.rb, h);
        y.insert(y.end(), l.begin(), l.end());
    }
    double bend = 0.0;
    for (size_t t = 1; t + 1 < y.size(); ++t)
        bend = std::fmax(bend, std::fabs(static_cast<double>(y[t + 1]) - 2.0 * y[t] + y[t - 1]));
    const double own = loud * omega * omega;  // the loud sine's largest second difference
    std::printf("a 24 dB leap between frames: largest bend %.5f, %.2f times the loud sine's own\n", bend, bend / own);
    EXPECT_LT(bend, 2.0 * own);
}

// The output position where the previous and the current frame weigh equally.
TEST(RingBuffer, EqualWeightOffset)
{
    struct {
        int rate;
        float expected;
    } const rows[] = {{44100, 305.3f}, {48000, 305.3f}, {96000, 610.6f}, {22050, 152.65f}};
    for (const auto& r : rows) {
        setup* s = make_setup(r.rate, 512, 2);
        ASSERT_NE(s, nullptr);
        const float got = ring_buffer_equal_weight_offset_samples(s);
        std::printf("equal-weight offset, N %d: %.3f samples\n", s->frame_len, static_cast<double>(got));
        EXPECT_NEAR(got, r.expected, 0.1f) << r.rate;
        std::free(s);
    }
    setup* s4 = make_setup(48000, 512, 4);
    ASSERT_NE(s4, nullptr);
    const float got4 = ring_buffer_equal_weight_offset_samples(s4);
    EXPECT_TRUE(std::isfinite(got4));
    EXPECT_GT(got4, 0.0f);
    std::free(s4);
}

// A hand-made setup that the builder would refuse: overlap 4 with a 128-sample hop.
TEST(RingBuffer, RefusesOverlap4WithShortHop)
{
    setup* s = make_setup(48000, 512, 2);
    ASSERT_NE(s, nullptr);
    s->frame_len = 512;
    s->fft_len = 1024;
    s->overlap = 4;
    s->hop = 128;
    s->span = 768;
    engine_test::LogCapture log;
    EXPECT_EQ(ring_buffer_init(s), nullptr);
    ASSERT_EQ(log.logged().size(), 1u);
    EXPECT_EQ(log.logged()[0].level, 4);
    std::free(s);

    engine_test::LogCapture quiet(0);
    EXPECT_EQ(ring_buffer_init(nullptr), nullptr);
    ring_buffer_destroy(nullptr);
    EXPECT_EQ(quiet.logged().size(), 2u);
}

// The ring as a plain per-sample loop with a modulo step at every sample: the straight runs the
// ring buffer uses must give the same bits wherever the rings wrap.
struct PlainRing {
    const setup* s;
    const float* inv;
    int len, ring_len, w = 0, write_offset = 0, read = 0;
    float prev = 0.0f, y = 0.0f;
    std::vector<float> in, filtered, out[4];
    PlainRing(const setup* su, const float* inverse_window)
        : s(su), inv(inverse_window), len(su->out_ring_len), ring_len(su->out_ring_len / 2),
          in(static_cast<size_t>(ring_len)), filtered(static_cast<size_t>(ring_len))
    {
        for (auto& o : out)
            o.assign(static_cast<size_t>(len), 0.0f);
    }
    void input(float* x, int n)
    {
        for (int i = 0; i < n; ++i) {
            if (!(x[i] <= 100.0f && x[i] >= -100.0f))
                x[i] = 0.0f;
            in[static_cast<size_t>(w)] = x[i];
            y = (x[i] - prev) + 0.995f * y;
            filtered[static_cast<size_t>(w)] = y;
            prev = x[i];
            w = (w + 1) % ring_len;
        }
    }
    void overlap_add(const float* p, const float* c, float* o, int offset)
    {
        const int n = s->frame_len, h = s->hop;
        int pos = ((offset + write_offset) % len + len) % len;
        auto put = [&](float v) {
            o[pos] = v;
            pos = (pos + 1) % len;
        };
        if (s->overlap == 2) {
            const int h2 = h / 2, fade = n / 16;
            float m = 0.0f;
            for (int i = 0; i < fade; ++i) {
                const int q = h + h2 + i;
                const float e = m * m * (3.0f - 2.0f * m);
                const float sum = e * (p[q] + c[h2 + i]);
                const double alone = (1.0 - static_cast<double>(e)) * static_cast<double>(p[q]) * static_cast<double>(inv[q]);
                put(static_cast<float>(static_cast<double>(sum) + alone));
                m += 1.0f / static_cast<float>(fade);
            }
            for (int i = fade; i < h2; ++i)
                put(p[h + h2 + i] + c[h2 + i]);
            for (int j = 0; j < h - h2; ++j)
                put(c[2 * h2 + j] * inv[2 * h2 + j]);
        } else {
            const int m0 = n / 2;
            float m = 0.0f;
            for (int i = 0; i < 200; ++i) {
                const float now = inv[m0 + i] * c[m0 + i] * m;
                const double before = static_cast<double>(p[m0 + h + i]) * static_cast<double>(inv[m0 + h + i]) *
                                      (1.0 - static_cast<double>(m));
                put(static_cast<float>(static_cast<double>(now) + before));
                m += 0.005f;
            }
            for (int i = 200; i < h; ++i)
                put(inv[m0 + i] * c[m0 + i]);
        }
    }
    void take(int ring, float* dst, int n)
    {
        for (int i = 0; i < n; ++i) {
            const size_t q = static_cast<size_t>((read + i) % len);
            dst[i] = out[ring][q];
            out[ring][q] = 0.0f;
        }
    }
};

TEST(RingBuffer, SameBitsAsThePlainForm)
{
    struct {
        int rate, overlap;
    } const rows[] = {{48000, 2}, {44100, 2}, {22050, 2}, {48000, 4}, {44100, 4}};
    const int chunks[] = {100, 37, 256, 511, 3, 512, 200, 1};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.rate << " Hz, overlap " << row.overlap);
        Rig rig(row.rate, 512, row.overlap);
        ASSERT_NE(rig.rb, nullptr);
        PlainRing plain(rig.s, rig.rb->inverse_window);
        const int n = rig.s->frame_len;
        const int h = rig.s->hop;
        std::srand(11);
        auto noise = [] { return static_cast<float>(std::rand()) / static_cast<float>(RAND_MAX) - 0.5f; };
        // Frames of each group and side: the current one and the one before it.
        std::vector<float> frames[4][2];
        for (auto& f : frames)
            for (auto& v : f)
                v.assign(static_cast<size_t>(n + 1), 0.0f);
        std::vector<float> a(512), b(512), ga(512), gb(512), pa(512), pb(512);
        long written = 0;
        for (int k = 0; written < 6L * rig.s->out_ring_len; ++k) {
            const int len = std::min(chunks[k % std::size(chunks)], h);
            for (int i = 0; i < len; ++i)
                a[static_cast<size_t>(i)] = (i % 97 == 5) ? 150.0f : (i % 89 == 7 ? NAN : noise());
            b = a;
            const int crossed = ring_buffer_process_input(rig.rb, a.data(), len);
            plain.input(b.data(), len);
            for (int i = 0; i < len; ++i)
                ASSERT_EQ(a[static_cast<size_t>(i)], b[static_cast<size_t>(i)]);
            if (crossed) {
                const int offset = (k * 37) % 61;
                for (int g = 0; g < 2; ++g) {
                    for (int side = 0; side < 2; ++side) {
                        auto& f = frames[2 * g + side];
                        f[0].swap(f[1]);
                        for (auto& v : f[1])
                            v = noise();
                        float* cur = side ? ring_buffer_get_output_buffer_right(rig.rb, g)
                                          : ring_buffer_get_output_buffer_left(rig.rb, g);
                        std::copy(f[1].begin(), f[1].end(), cur);
                        plain.overlap_add(f[0].data(), f[1].data(), plain.out[2 * g + side].data(), offset);
                    }
                    ring_buffer_overlap_add_and_write(rig.rb, offset, g);
                }
                ring_buffer_update_output_write_state(rig.rb, h);
                plain.write_offset = (plain.write_offset + h) % plain.len;
                const int e = plain.w / h * h;
                const float* frame = ring_buffer_get_fft_frame(rig.rb);
                float sum = 0.0f;  // the level: squares added one at a time, oldest first
                for (int i = 0; i < n; ++i) {
                    const size_t q = static_cast<size_t>(((e - n + i) % plain.ring_len + plain.ring_len) % plain.ring_len);
                    ASSERT_EQ(frame[i], plain.in[q]);
                    sum += plain.filtered[q] * plain.filtered[q];
                }
                const float level = std::max(-120.0f, kesh_util_amp_to_db(std::sqrt(sum / static_cast<float>(n))));
                ASSERT_EQ(std::memcmp(&rig.rb->frame_level, &level, sizeof level), 0) << rig.rb->frame_level << " against " << level;
            }
            for (int g = 0; g < 2; ++g) {
                ring_buffer_write_output(rig.rb, ga.data(), gb.data(), len, g);
                plain.take(2 * g, pa.data(), len);
                plain.take(2 * g + 1, pb.data(), len);
                for (int i = 0; i < len; ++i) {
                    ASSERT_EQ(std::memcmp(&ga[static_cast<size_t>(i)], &pa[static_cast<size_t>(i)], sizeof(float)), 0)
                        << "group " << g << " left, chunk " << k << " sample " << i;
                    ASSERT_EQ(std::memcmp(&gb[static_cast<size_t>(i)], &pb[static_cast<size_t>(i)], sizeof(float)), 0)
                        << "group " << g << " right, chunk " << k << " sample " << i;
                }
            }
            ring_buffer_increment_output_read_index(rig.rb, len);
            plain.read = (plain.read + len) % plain.len;
            written += len;
        }
        EXPECT_EQ(rig.rb->input_write_index, plain.w);
        EXPECT_EQ(std::memcmp(rig.rb->filtered_ring, plain.filtered.data(), plain.filtered.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(rig.rb->input_ring, plain.in.data(), plain.in.size() * sizeof(float)), 0);
    }
}

// The level at every hop is the in-order sum over the filtered ring as it stands, also when the
// write index is set elsewhere between blocks, or set in place after the rings were cleared (as the
// mixdown reset does): no sum carried from before the change may be used.
TEST(RingBuffer, LevelFollowsTheRingAcrossIndexChanges)
{
    for (int overlap : {2, 4}) {
        SCOPED_TRACE(overlap);
        Rig rig(48000, 512, overlap);
        ASSERT_NE(rig.rb, nullptr);
        ring_buffer_state* rb = rig.rb;
        const int n = rig.s->frame_len, h = rig.s->hop, len = rb->ring_length;
        std::srand(5);
        auto below = [](int k) { return std::rand() % k; };
        std::vector<float> x(static_cast<size_t>(h));
        int hops = 0;
        for (int k = 0; k < 3000; ++k) {
            const int change = below(40);
            if (change == 0) {
                ring_buffer_clear_input_buffer_and_set_index(rb, below(3 * len) - len);
            } else if (change == 1) {
                std::memset(rb->filtered_ring, 0, sizeof(float) * static_cast<size_t>(len));
                rb->previous_input = 0.0f;
                rb->filter_state = 0.0f;
                ring_buffer_clear_input_buffer_and_set_index(rb, rb->input_write_index);
            }
            const int m = 1 + below(h);
            for (int i = 0; i < m; ++i)
                x[static_cast<size_t>(i)] = static_cast<float>(below(2001) - 1000) * 1e-3f;
            if (!ring_buffer_process_input(rb, x.data(), m))
                continue;
            ++hops;
            float sum = 0.0f;
            for (int i = 0; i < n; ++i) {
                const float v = rb->filtered_ring[((rb->hop_start - n + i) % len + len) % len];
                sum += v * v;
            }
            const float level = std::max(-120.0f, kesh_util_amp_to_db(std::sqrt(sum / static_cast<float>(n))));
            ASSERT_EQ(std::memcmp(&rb->frame_level, &level, sizeof level), 0)
                << "chunk " << k << ": " << rb->frame_level << " against " << level;
        }
        EXPECT_GT(hops, 1000);
    }
}

TEST(RingBuffer, ProcessingDoesNotAllocate)
{
    for (int overlap : {2, 4}) {
        Rig rig(48000, 512, overlap);
        ASSERT_NE(rig.rb, nullptr);
        std::vector<float> x(512, 0.1f), l(512), r(512);
        EXPECT_NO_ALLOCATIONS({
            for (int k = 0; k < 8; ++k) {
                ring_buffer_process_input(rig.rb, x.data(), 256);
                ring_buffer_overlap_add_and_write(rig.rb, 0, 0);
                ring_buffer_overlap_add_and_write(rig.rb, 3, 1);
                ring_buffer_update_output_write_state(rig.rb, rig.s->hop);
                ring_buffer_write_output(rig.rb, l.data(), r.data(), 256, 0);
                ring_buffer_write_output(rig.rb, l.data(), r.data(), 256, 1);
                ring_buffer_increment_output_read_index(rig.rb, 256);
            }
            ring_buffer_clear_input_buffer_and_set_index(rig.rb, 7);
            clear_output_buffers_and_reset_index(rig.rb);
        });
    }
}

}  // namespace
