#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "fx_test_util.h"
#include "support/alloc_counter.h"
#include "vocoder/kesh_util.h"
#include "vocoder/preset_structs.h"
#include "vocoder/stereo_delay.h"

using namespace fx_test;

namespace {

struct DelayDeleter {
    void operator()(stereo_delay_state* s) const { stereo_delay_destroy(s); }
};
using Echo = std::unique_ptr<stereo_delay_state, DelayDeleter>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// An echo with plain gains: wet and dry 0 dB, no feedback of either kind.
Echo plain_echo(int rate)
{
    Echo e(stereo_delay_init(rate));
    EXPECT_NE(nullptr, e);
    stereo_delay_set_wet(e.get(), 0.0f);
    stereo_delay_set_dry(e.get(), 0.0f);
    stereo_delay_set_left_fb(e.get(), -200.0f);
    stereo_delay_set_right_fb(e.get(), -200.0f);
    stereo_delay_set_xover_fb(e.get(), -200.0f);
    return e;
}

void process(stereo_delay_state* e, std::vector<float>& x, unsigned block)
{
    const unsigned frames = unsigned(x.size() / 2);
    for (unsigned done = 0; done < frames; done += block) {
        const unsigned n = frames - done < block ? frames - done : block;
        stereo_delay_process_interleaved(e, x.data() + 2 * size_t(done), int(n));
    }
}

}  // namespace

TEST(StereoDelay, LengthsFromBeatsAndSeconds)
{
    const struct {
        int rate;
        int sync;
        float bpm;
        double time;
        int expected;
    } cases[] = {
        {48000, 1, 120.0f, 0.75, 18000},
        {48000, 1, 60.0f, 4.0, 176639},    // clamped to the line
        {44100, 1, 90.0f, 1.5, 44100},
        {44100, 0, 120.0f, 3.0, 88200},    // free times stop at 2 s
        {44100, 0, 120.0f, 0.181, 7982},
        {48000, 0, 120.0f, kNaN, 96000},   // not a number counts as 2 s
        {48000, 1, 120.0f, kNaN, 0},
        {48000, 1, 120.0f, -1.0, 0},
        {48000, 1, 0.0f, 0.5, 12000},      // no tempo: the last one (120) stays
        {48000, 1, kNaN, 0.5, 12000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " sync " << c.sync << " bpm " << c.bpm << " t " << c.time);
        Echo e(stereo_delay_init(c.rate));
        stereo_delay_set_tempo_sync(e.get(), c.sync);
        stereo_delay_set_bpm(e.get(), c.bpm);
        stereo_delay_set_delay_time_left(e.get(), c.time);
        stereo_delay_set_delay_time_right(e.get(), 0.25);
        EXPECT_EQ(c.expected, e->left_len);
    }
    // Changing the tempo or the sync recomputes both sides.
    Echo e(stereo_delay_init(48000));
    stereo_delay_set_delay_time_left(e.get(), 1.0);
    stereo_delay_set_delay_time_right(e.get(), 0.5);
    stereo_delay_set_bpm(e.get(), 100.0f);
    EXPECT_EQ(28800, e->left_len);
    EXPECT_EQ(14400, e->right_len);
    stereo_delay_set_tempo_sync(e.get(), 0);
    EXPECT_EQ(48000, e->left_len);
    EXPECT_EQ(24000, e->right_len);

    EXPECT_EQ(18000, stereo_delay_beats_to_samples(0.75f, 0.5f, 48000.0f));
    EXPECT_EQ(0, stereo_delay_beats_to_samples(kNaN, 0.5f, 48000.0f));
    EXPECT_EQ(INT32_MAX, stereo_delay_beats_to_samples(1e30f, 1.0f, 48000.0f));
}

// A stage preset sets every setting and keeps positions, lines and the ducking state.
TEST(StereoDelay, StagePresetSettings)
{
    Echo e(stereo_delay_init(48000));
    std::vector<float> x = stereo_noise(1000, 0.5);
    process(e.get(), x, 1000);
    e->duck_gain = 0.25f;
    e->quiet_samples = 77;
    delay_preset p{};
    p.index = 4;
    p.enabled = 1;
    p.duck = 1;
    p.pre_release_time_sec = 0.03f;
    p.release_time_sec = 0.04f;
    p.attack_time_sec = 0.02f;
    p.threshold = -32.0f;
    p.tempo_sync = 1;
    p.left_time_param = 1.5f;
    p.left_fb_db = -7.0f;
    p.right_time_param = 0.75f;
    p.right_fb_db = -5.0f;
    p.wet_db = -19.0f;
    p.dry_db = 0.0f;
    p.crossover_db = -19.0f;
    stereo_delay_set_preset(e.get(), &p);
    EXPECT_EQ(0, e->bypass);
    EXPECT_EQ(36000, e->left_len);
    EXPECT_EQ(18000, e->right_len);
    EXPECT_FLOAT_EQ(kesh_util_db_to_amp(-7.0f), e->left_fb);
    EXPECT_FLOAT_EQ(kesh_util_db_to_amp(-5.0f), e->right_fb);
    EXPECT_FLOAT_EQ(kesh_util_db_to_amp(-19.0f), e->wet);
    EXPECT_FLOAT_EQ(kesh_util_db_to_amp(-19.0f), e->cross_fb);
    EXPECT_FLOAT_EQ(1.0f, e->dry);
    EXPECT_EQ(1, e->duck);
    EXPECT_EQ(0.03f, e->pre_release_sec);
    EXPECT_EQ(0.04f, e->release_sec);
    EXPECT_EQ(0.02f, e->attack_sec);
    EXPECT_EQ(-32.0f, e->threshold_db);
    EXPECT_EQ(4, e->preset_index);
    EXPECT_EQ(1000, e->left_pos);
    EXPECT_EQ(0.25f, e->duck_gain);
    EXPECT_EQ(77, e->quiet_samples);
    p.enabled = 0;
    stereo_delay_set_preset(e.get(), &p);
    EXPECT_EQ(1, e->bypass);
}

TEST(StereoDelay, GainSettersReturnLinearValues)
{
    Echo e(stereo_delay_init(48000));
    EXPECT_FLOAT_EQ(kesh_util_db_to_amp(-6.0f), stereo_delay_set_wet(e.get(), -6.0f));
    EXPECT_FLOAT_EQ(kesh_util_db_to_amp(-6.0f), e->wet);
    EXPECT_FLOAT_EQ(1.0f, stereo_delay_set_dry(e.get(), 0.0f));
    EXPECT_FLOAT_EQ(kesh_util_db_to_amp(-9.0f), stereo_delay_set_left_fb(e.get(), -9.0f));
    EXPECT_FLOAT_EQ(kesh_util_db_to_amp(-7.0f), stereo_delay_set_right_fb(e.get(), -7.0f));
    EXPECT_FLOAT_EQ(kesh_util_db_to_amp(-19.0f), stereo_delay_set_xover_fb(e.get(), -19.0f));
    EXPECT_FLOAT_EQ(kesh_util_db_to_amp(-19.0f), stereo_delay_set_xover_fb(e.get(), kNaN));
}

// An impulse comes back exactly `len` frames later on its own side, crossed feedback carries it to
// the other side after one more pass, whatever the block size.
TEST(StereoDelay, ImpulseEchoesExactlyLenFramesLater)
{
    for (unsigned block : {1u, 64u, 1000u, 4096u}) {
        SCOPED_TRACE(block);
        Echo e = plain_echo(48000);
        stereo_delay_set_wet(e.get(), -6.0f);
        stereo_delay_set_xover_fb(e.get(), -12.0f);
        stereo_delay_set_delay_time_left(e.get(), 0.75);   // 18,000
        stereo_delay_set_delay_time_right(e.get(), 0.25);  // 6,000
        const float wet = e->wet, x = e->cross_fb;
        std::vector<float> s(2 * 30000, 0.0f);
        s[2 * 10] = 1.0f;
        process(e.get(), s, block);
        for (unsigned i = 0; i < 30000; ++i) {
            const float l = i == 10 ? 1.0f : (i == 18010 ? wet : 0.0f);
            const float r = i == 24010 ? x * wet : 0.0f;
            ASSERT_FLOAT_EQ(l, s[2 * i]) << "left " << i;
            ASSERT_FLOAT_EQ(r, s[2 * i + 1]) << "right " << i;
        }
    }
}

// Feedback whose loop would gain is held just below unity: with 0.9 on both sides and 0.3 crossed
// (loop gain 1.2), and also with +1 dB on one side only, the echoes keep decaying.
TEST(StereoDelay, FeedbackLoopAlwaysDecays)
{
    const struct {
        float left_db, right_db, cross_db;
    } cases[] = {
        {20.0f * std::log10(0.9f), 20.0f * std::log10(0.9f), 20.0f * std::log10(0.3f)},
        {1.0f, -200.0f, -200.0f},
        {1.0f, 1.0f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left_db << " " << c.right_db << " " << c.cross_db);
        Echo e = plain_echo(48000);
        stereo_delay_set_left_fb(e.get(), c.left_db);
        stereo_delay_set_right_fb(e.get(), c.right_db);
        stereo_delay_set_xover_fb(e.get(), c.cross_db);
        stereo_delay_set_tempo_sync(e.get(), 0);
        stereo_delay_set_delay_time_left(e.get(), 0.01);
        stereo_delay_set_delay_time_right(e.get(), 0.013);
        std::vector<float> s(2 * 48000, 0.0f);
        s[0] = s[1] = 1.0f;
        process(e.get(), s, 512);
        float previous = peak(s.data() + 2 * 24000, 2 * 24000);
        ASSERT_GT(previous, 0.0f);
        for (int second = 0; second < 8; ++second) {
            std::fill(s.begin(), s.end(), 0.0f);
            process(e.get(), s, 512);
            const float p = peak(s.data(), s.size());
            EXPECT_LT(p, previous) << "second " << second;
            previous = p;
        }
    }
}

// The echo's ducking gain moves by 1/(R·attack) per frame when the input is loud, by 1/(R·release)
// once the input has stayed quiet for the pre-release time, and always ends a block within 0 … 1:
// the echo is never inverted and never louder than without ducking, for any block size.
TEST(StereoDelay, DuckGainStaysWithinUnitRange)
{
    for (unsigned block : {64u, 100u, 480u, 1024u, 2048u, 4096u}) {
        SCOPED_TRACE(block);
        const int rate = 48000;
        Echo e = plain_echo(rate);
        stereo_delay_set_do_sidechain(e.get(), 1);
        e->attack_sec = 0.01f;
        e->release_sec = 0.02f;
        e->pre_release_sec = 0.04f;
        e->threshold_db = -30.0f;
        stereo_delay_set_tempo_sync(e.get(), 0);
        stereo_delay_set_delay_time_left(e.get(), 0.005);
        stereo_delay_set_delay_time_right(e.get(), 0.007);

        // Loud positive input, then silence, then loud again: the echo part of the output is the
        // delayed (non-negative) input times the gain.
        const unsigned frames = 48000;
        std::vector<float> in(2 * frames, 0.0f);
        for (unsigned i = 0; i < frames; ++i)
            if (i < 12000 || i >= 30000)
                in[2 * i] = in[2 * i + 1] = 0.5f;
        std::vector<float> out = in;
        float lowest = 1.0f, highest = 0.0f;
        for (unsigned done = 0; done < frames; done += block) {
            const unsigned n = frames - done < block ? frames - done : block;
            const float g0 = e->duck_gain;
            stereo_delay_process_interleaved(e.get(), out.data() + 2 * size_t(done), int(n));
            ASSERT_GE(e->duck_gain, 0.0f);
            ASSERT_LE(e->duck_gain, 1.0f);
            lowest = std::fmin(lowest, e->duck_gain);
            highest = std::fmax(highest, e->duck_gain);
            if (done == 0) {
                // First loud block: one attack step per frame, or down to 0 at the block's end.
                const float expected = std::fmax(0.0f, g0 - float(n) / (rate * 0.01f));
                EXPECT_NEAR(expected, e->duck_gain, 1e-4);
            }
        }
        for (unsigned i = 0; i < frames; ++i) {
            const float echo = out[2 * i] - in[2 * i];
            ASSERT_GE(echo, 0.0f) << "frame " << i;
            ASSERT_LE(echo, 0.5f) << "frame " << i;
        }
        EXPECT_NEAR(0.0f, lowest, 1e-6);
        EXPECT_NEAR(1.0f, highest, 1e-6);
    }
}

// Rise after the pre-release time: exactly 1/(R·release) per frame.
TEST(StereoDelay, DuckReleaseWaitsThenRises)
{
    Echo e = plain_echo(48000);
    stereo_delay_set_do_sidechain(e.get(), 1);
    e->attack_sec = 0.001f;
    e->release_sec = 0.1f;
    e->pre_release_sec = 0.01f;  // 480 frames
    std::vector<float> loud(2 * 64, 0.5f), quiet(2 * 64, 0.0f);
    stereo_delay_process_interleaved(e.get(), loud.data(), 64);
    ASSERT_EQ(0.0f, e->duck_gain);
    int blocks = 0;
    while (e->duck_gain == 0.0f && blocks < 100) {
        stereo_delay_process_interleaved(e.get(), quiet.data(), 64);
        ++blocks;
    }
    EXPECT_EQ(9, blocks);  // 8 blocks count 512 quiet frames, the 9th rises
    EXPECT_NEAR(64.0f / 4800.0f, e->duck_gain, 1e-6);
}

// The ducking level is measured on pieces of at most 512 frames: a long block ducks exactly as the
// same frames given in 512-frame blocks, so the echo follows the voice whatever the host's block.
TEST(StereoDelay, LongBlocksDuckLikeShortOnes)
{
    std::vector<float> in(2 * 8192, 0.0f);
    for (unsigned i = 0; i < 8192; ++i)
        if ((i / 1000) % 3 == 0)
            in[2 * i] = in[2 * i + 1] = 0.3f * float(std::sin(0.05 * i));
    std::vector<float> a = in, b = in;
    for (auto* x : {&a, &b}) {
        Echo e = plain_echo(48000);
        stereo_delay_set_do_sidechain(e.get(), 1);
        e->attack_sec = 0.002f;
        e->release_sec = 0.002f;
        e->pre_release_sec = 0.001f;
        stereo_delay_set_tempo_sync(e.get(), 0);
        stereo_delay_set_delay_time_left(e.get(), 0.01);
        stereo_delay_set_delay_time_right(e.get(), 0.02);
        process(e.get(), *x, x == &a ? 4096 : 512);
    }
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
    EXPECT_NE(0, std::memcmp(a.data(), in.data(), a.size() * sizeof(float)));
}

TEST(StereoDelay, BypassIsBitExactAndFreezesTheLines)
{
    Echo e(stereo_delay_init(44100));
    stereo_delay_set_delay_time_left(e.get(), 0.1);
    std::vector<float> x = stereo_noise(4096, 0.8);
    process(e.get(), x, 256);
    const int pos = e->left_pos;
    const float held = e->left_line[pos];
    stereo_delay_set_bypass(e.get(), 1);
    std::vector<float> y = stereo_noise(4096, 0.8, 99);
    const std::vector<float> before = y;
    process(e.get(), y, 300);
    EXPECT_EQ(0, std::memcmp(before.data(), y.data(), y.size() * sizeof(float)));
    EXPECT_EQ(pos, e->left_pos);
    stereo_delay_clear_delay_lines(e.get());  // a bypassed delay keeps its lines
    EXPECT_EQ(held, e->left_line[pos]);
    stereo_delay_set_bypass(e.get(), 0);
    stereo_delay_clear_delay_lines(e.get());
    EXPECT_EQ(0.0f, e->left_line[pos]);
}

TEST(StereoDelay, ProcessingDoesNotAllocate)
{
    Echo e(stereo_delay_init(48000));
    stereo_delay_set_do_sidechain(e.get(), 1);
    stereo_delay_set_delay_time_left(e.get(), 0.5);
    std::vector<float> x = stereo_noise(8192, 0.5);
    EXPECT_NO_ALLOCATIONS(process(e.get(), x, 512); stereo_delay_process_interleaved(e.get(), x.data(), 0));
}
