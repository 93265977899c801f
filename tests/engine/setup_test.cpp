/*
 * Drives the setup builder through its C interface and checks the numbers, log lines and null
 * results that come out. Most cases go through build(), which runs one builder from init to free
 * and hands back a setup that outlives it, so what the tests read is the finished setup alone. Two
 * tables pin the derived lengths, one the refusals and one the overlap clamp; the last tests cover
 * the ready-made setups and the bare builder. Cases about logging open an engine_test::LogCapture
 * before the calls they watch, since they check what it recorded.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engine_test_util.h"
#include "vocoder/setup.h"

namespace {

// A setup is released with std::free, so the default deleter's delete would not match its
// allocation. An empty SetupPtr never calls this.
struct SetupDeleter {
    void operator()(setup* s) const { std::free(s); }
};
using SetupPtr = std::unique_ptr<setup, SetupDeleter>;

// Returns an empty pointer when the builder refuses the values; the builder itself is freed either
// way.
SetupPtr build(int rate, int vector_size, int overlap, int* overlap_after = nullptr)
{
    setup_builder* b = setup_builder_init();
    setup_builder_set_overlap(b, overlap);
    setup_builder_set_sample_rate(b, rate);
    setup_builder_set_vector_size(b, vector_size);
    SetupPtr s(setup_builder_build(b));
    // Read after the build, to see a clamped overlap, and before the free, which ends the
    // builder's life.
    if (overlap_after)
        *overlap_after = b->overlap;
    setup_builder_free(b);
    return s;
}

// The rates the plug-in runs the engine at, overlap 2, vector size 512.
TEST(Setup, TableAtPluginRates)
{
    struct Row {
        int rate, frame, fft, log2_frame, log2_fft, hop, span, out_ring_len;
        float bin_hz;
        int max_bin;
    };
    // For 48000 Hz: the hop is 1024 / 2 = 512, the span is frame plus hop, 1536, and a bin is
    // 48000 / 2048 = 23.4375 Hz wide. Bin 725 then lies at about 16992 Hz, while at 32000 Hz the
    // last bin is 983 of 1024.
    const Row rows[] = {
        {22050, 512, 1024, 9, 10, 256, 768, 2048, 21.533203125f, 491},
        {24000, 512, 1024, 9, 10, 256, 768, 2048, 23.4375f, 491},
        {32000, 1024, 2048, 10, 11, 512, 1536, 4096, 15.625f, 983},
        {44100, 1024, 2048, 10, 11, 512, 1536, 4096, 21.533203125f, 789},
        {48000, 1024, 2048, 10, 11, 512, 1536, 4096, 23.4375f, 725},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rate);
        SetupPtr s = build(r.rate, 512, 2);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->sample_rate, r.rate);
        EXPECT_EQ(s->vector_size, 512);
        EXPECT_EQ(s->frame_len, r.frame);
        EXPECT_EQ(s->fft_len, r.fft);
        EXPECT_EQ(s->log2_frame_len, r.log2_frame);
        EXPECT_EQ(s->log2_fft_len, r.log2_fft);
        EXPECT_EQ(s->overlap, 2);
        EXPECT_EQ(s->hop, r.hop);
        EXPECT_EQ(s->span, r.span);
        EXPECT_EQ(s->out_ring_len, r.out_ring_len);
        EXPECT_EQ(s->half_frame_last, r.frame / 2 - 1);
        // Exact comparison works because the FFT length is a power of two, so the quotient has an
        // exact float value. The durations below divide by the rate and need the tolerance.
        EXPECT_EQ(s->bin_hz, r.bin_hz);
        EXPECT_EQ(s->max_bin, r.max_bin);
        EXPECT_FLOAT_EQ(s->frame_hz, static_cast<float>(r.rate) / r.frame);
        EXPECT_FLOAT_EQ(s->fft_seconds, static_cast<float>(r.fft) / r.rate);
        EXPECT_FLOAT_EQ(s->frame_seconds, static_cast<float>(r.frame) / r.rate);
        EXPECT_FLOAT_EQ(s->hop_seconds, static_cast<float>(r.hop) / r.rate);
    }
    SetupPtr s = build(48000, 512, 2);
    EXPECT_NEAR(s->hop_seconds, 0.010667f, 1e-6f);
}

TEST(Setup, OtherRatesAndRingLengths)
{
    // Each ring length here equals four times the larger of the frame and the vector size rounded
    // up to whole hops. Vector 1500 with hop 512 rounds to 1536 and gives 6144; vector 1 falls
    // back to the frame, 4 · 1024 = 4096.
    struct {
        int rate, vector_size, overlap, frame, hop, out_ring_len, max_bin;
    } const rows[] = {
        {8000, 64, 2, 256, 128, 1024, 245},      {11025, 64, 2, 256, 128, 1024, 245},
        {16000, 64, 2, 512, 256, 2048, 491},     {48000, 1500, 2, 1024, 512, 6144, 725},
        {48000, 2048, 2, 1024, 512, 8192, 725},  {48000, 4096, 2, 1024, 512, 16384, 725},
        {48000, 1, 4, 1024, 256, 4096, 725},     {32000, 512, 4, 1024, 256, 4096, 983},
        {96000, 48000, 2, 2048, 1024, 192512, 725}, {192000, 256, 4, 4096, 1024, 16384, 725},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.rate << " Hz, vector " << r.vector_size << ", overlap " << r.overlap);
        SetupPtr s = build(r.rate, r.vector_size, r.overlap);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->frame_len, r.frame);
        EXPECT_EQ(s->fft_len, 2 * r.frame);
        EXPECT_EQ(s->hop, r.hop);
        EXPECT_EQ(s->out_ring_len, r.out_ring_len);
        EXPECT_EQ(s->max_bin, r.max_bin);
    }
}

// Refused inputs: null and exactly one log line saying why.
TEST(Setup, RefusedInputs)
{
    // The limits are tight: 48001 samples at 96000 Hz just exceed half a second, while 48000 pass
    // in the table above. Overlap 3 lies inside the clamp range, so it is refused, not adjusted.
    // The 200-sample minimum concerns overlap 4; at overlap 2 a hop of 128 is accepted.
    struct {
        int rate, vector_size, overlap;
        const char* message;
    } const rows[] = {
        {12000, 256, 2, "Bad sample rate: 12000"},
        {0, 256, 2, "Bad sample rate: 0"},
        {44101, 256, 2, "Bad sample rate: 44101"},
        {96000, 48001, 2, "Vector is too big: 0.500010"},
        {48000, 0, 2, "invalid vector size: 0"},
        {48000, -256, 2, "invalid vector size: -256"},
        {48000, 256, 3, "invalid overlap: 3"},
        {22050, 256, 4, "overlap 4 needs a hop of at least 200 samples; frame length 512 gives 128"},
        {24000, 256, 4, "overlap 4 needs a hop of at least 200 samples; frame length 512 gives 128"},
        {8000, 64, 9, "overlap 4 needs a hop of at least 200 samples; frame length 256 gives 64"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        engine_test::LogCapture log;
        EXPECT_FALSE(build(r.rate, r.vector_size, r.overlap));
        ASSERT_FALSE(log.logged().empty());
        // The last entry is the refusal: overlap 9 is first brought down to 4, as its message
        // shows, and fails on the hop of 256 / 4 = 64.
        EXPECT_EQ(log.logged().back().text, r.message);
        EXPECT_EQ(log.logged().back().level, 4);
        EXPECT_EQ(log.logged().back().file, "setup.cpp");
    }
}

// Overlaps outside 2…4 are clamped, logged once, and written back into the builder.
TEST(Setup, OverlapClamp)
{
    struct {
        int given, used;
        size_t lines;
    } const rows[] = {{0, 2, 1}, {1, 2, 1}, {2, 2, 0}, {4, 4, 0}, {5, 4, 1}, {-7, 2, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.given);
        engine_test::LogCapture log;
        int after = 0;
        SetupPtr s = build(48000, 512, r.given, &after);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->overlap, r.used);
        EXPECT_EQ(after, r.used);
        // The hop follows the clamped value: 5 becomes 4 and gives 256, -7 becomes 2 and gives
        // 512.
        EXPECT_EQ(s->hop, 1024 / r.used);
        ASSERT_EQ(log.logged().size(), r.lines);
        if (r.lines) {
            EXPECT_EQ(log.logged()[0].level, 3);
            EXPECT_EQ(log.logged()[0].text, "invalid overlap: " + std::to_string(r.given));
        }
    }
}

TEST(Setup, StandardSetups)
{
    struct {
        int rate, vector_size;
    } const rows[] = {{48000, 256}, {44100, 256}, {32000, 128}, {22050, 128}, {16000, 64}, {8000, 64}};
    for (const auto& r : rows) {
        SetupPtr s(setup_builder_get_standard_setup(r.rate));
        ASSERT_TRUE(s) << r.rate;
        EXPECT_EQ(s->vector_size, r.vector_size) << r.rate;
        EXPECT_EQ(s->overlap, 2);
    }
    engine_test::LogCapture log;
    // Wrapped so that an unexpected setup would still be freed. 88200 gets a message of its own at
    // level 3, whereas 12000 ends in the builder's own bad-rate message.
    EXPECT_FALSE(SetupPtr(setup_builder_get_standard_setup(88200)));
    EXPECT_FALSE(SetupPtr(setup_builder_get_standard_setup(12000)));
    ASSERT_EQ(log.logged().size(), 2u);
    EXPECT_EQ(log.logged()[0].text, "invalid standard sample rate: 88200");
    EXPECT_EQ(log.logged()[0].level, 3);
    EXPECT_EQ(log.logged()[1].text, "Bad sample rate: 12000");
}

TEST(Setup, BuilderBasics)
{
    setup_builder* b = setup_builder_init();
    ASSERT_NE(b, nullptr);
    // Zero is not a usable rate or vector size, so both must be set before a build; an overlap
    // left at 0 is clamped to 2.
    EXPECT_EQ(b->sample_rate, 0);
    EXPECT_EQ(b->overlap, 0);
    EXPECT_EQ(b->vector_size, 0);
    EXPECT_EQ(b->model_path, nullptr);
    setup_builder_set_path_to_ann_model(b, "model.bin");
    // Compares the characters, not the pointer, so the test holds whether or not the builder keeps
    // its own copy.
    EXPECT_STREQ(b->model_path, "model.bin");
    setup_builder_free(b);

    // Null builders: logged at level 1 only (silent by default), nothing else happens.
    engine_test::LogCapture log(0);
    setup_builder_free(nullptr);
    setup_builder_set_sample_rate(nullptr, 48000);
    EXPECT_EQ(setup_builder_build(nullptr), nullptr);
    ASSERT_EQ(log.logged().size(), 3u);
    for (const auto& l : log.logged()) {
        EXPECT_EQ(l.level, 1);
        EXPECT_EQ(l.text, "invalid pointer supplied");
    }
}

}  // namespace
