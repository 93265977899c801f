#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "analysis_frame_fixture.h"
#include "support/alloc_counter.h"
#include "vocoder/lufs.h"

namespace {

struct MeterDeleter {
    void operator()(lufs_calc* m) const { lufs_destroy(m); }
};
using MeterPtr = std::unique_ptr<lufs_calc, MeterDeleter>;
struct KDeleter {
    void operator()(k_filter* f) const { k_filter_destroy(f); }
};

// Feeds a stereo sine (the same in both channels, peak level in dBFS) in vector-sized calls.
struct SineFeeder {
    int rate;
    int vector;
    double phase = 0.0;
    std::vector<float> block;
    SineFeeder(int r, int v) : rate(r), vector(v), block(2 * static_cast<size_t>(v)) {}

    void feed(lufs_calc* m, double hz, double dbfs, double seconds)
    {
        const double amp = std::pow(10.0, dbfs / 20.0);
        const long vectors = std::lround(seconds * rate / vector);
        for (long k = 0; k < vectors; ++k) {
            for (int i = 0; i < vector; ++i) {
                const float v = static_cast<float>(amp * std::sin(phase));
                block[2 * i] = block[2 * i + 1] = v;
                phase = std::fmod(phase + 2.0 * M_PI * hz / rate, 2.0 * M_PI);
            }
            lufs_process(m, block.data(), vector);
        }
    }
};

std::vector<std::vector<double>> kweight_reference(int rate, const std::vector<double>& freqs)
{
    std::ostringstream args;
    args << rate;
    for (double f : freqs)
        args << " " << f;
    const std::string out = engine_test::run_python("kweight_ref.py", args.str());
    std::vector<std::vector<double>> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        rows.push_back(spectral_test::parse_numbers(line));
    return rows;
}

// The K-weighting's response (from its impulse response) against ITU-R BS.1770's filter.
TEST(Loudness, KWeightingFollowsBs1770)
{
    std::vector<double> freqs;
    for (double f = 20.0; f <= 20000.0; f *= 1.05)
        freqs.push_back(f);
    freqs.push_back(997.0);
    for (int rate : {48000, 44100, 32000}) {
        SCOPED_TRACE(rate);
        const auto ref = kweight_reference(rate, freqs);
        ASSERT_EQ(ref.size(), freqs.size()) << "reference script failed";
        std::unique_ptr<k_filter, KDeleter> k(k_filter_init(rate, 512));
        ASSERT_NE(k, nullptr);
        std::vector<float> h(1 << 17, 0.0f);
        h[0] = 1.0f;
        k_filter_process_mono(k.get(), h.data(), static_cast<int>(h.size()));  // several vectors in one call

        double worst = 0.0, worst_f = 0.0, approx_worst = 0.0;
        for (size_t i = 0; i < freqs.size(); ++i) {
            if (freqs[i] >= 0.49 * rate)
                continue;
            std::complex<double> sum = 0.0;
            const double w = 2.0 * M_PI * freqs[i] / rate;
            for (size_t n = 0; n < h.size(); ++n)
                sum += static_cast<double>(h[n]) * std::polar(1.0, -w * static_cast<double>(n));
            const double db = 20.0 * std::log10(std::abs(sum));
            const double dev = db - ref[i][1];
            if (std::fabs(dev) > std::fabs(worst)) {
                worst = dev;
                worst_f = freqs[i];
            }
            // The implementation is the two-biquad design the reference computes independently;
            // the high-pass's single-precision coefficients cost up to 0.07 dB at 20 Hz.
            approx_worst = std::max(approx_worst, std::fabs(db - ref[i][2]));
            if (freqs[i] == 997.0)
                std::printf("[loudness] %d Hz: K-weighting at 997 Hz %+.3f dB (BS.1770 %+.3f dB)\n", rate, db, ref[i][1]);
        }
        std::printf("[loudness] %d Hz: K-weighting vs BS.1770, 20 Hz … 20 kHz: largest deviation %+.3f dB at %.0f Hz\n",
                    rate, worst, worst_f);
        EXPECT_LT(std::fabs(worst), 0.6);
        EXPECT_LT(approx_worst, 0.1) << "largest deviation from the two-biquad design: " << approx_worst;
    }
}

// A 997 Hz stereo sine reads its level plus the meter's +0.25 offset, less the shelf's deficit at
// 997 Hz against BS.1770 (−0.26 dB): that is, its level within 0.1 LU.
TEST(Loudness, SineLevels)
{
    const auto ref = kweight_reference(48000, {997.0});
    ASSERT_EQ(ref.size(), 1u);
    const double deficit = ref[0][2] - ref[0][1];
    for (int rate : {48000, 44100}) {
        for (double level : {-23.0, -33.0}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << level << " dBFS");
            MeterPtr m(lufs_init(rate, 512, LUFS_KIND_FULL_TRACK));
            SineFeeder s(rate, 512);
            s.feed(m.get(), 997.0, level, 20.0);
            const float got = lufs_get_full_track_integrated_lufs(m.get());
            std::printf("[loudness] %d Hz: 997 Hz sine at %.0f dBFS reads %.3f LUFS (level + 0.25 %+.3f dB shelf = %.3f)\n",
                        rate, level, got, deficit, level + 0.25 + deficit);
            EXPECT_NEAR(got, level + 0.25 + deficit, 0.1);
            EXPECT_NEAR(got, level, 0.1);
            EXPECT_NEAR(lufs_get_full_track_integrated_lufs_above(m.get(), -70.0f), got, 0.01);
        }
    }
}

// EBU Tech 3341's gating cases: the quiet parts fall below the relative gate, and the programme
// reads as the −23 dBFS part alone.
TEST(Loudness, Tech3341Gating)
{
    struct Segment {
        double dbfs, seconds;
    };
    const std::vector<Segment> cases[] = {
        {{-23.0, 20.0}},
        {{-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}},
        {{-72.0, 10.0}, {-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}, {-72.0, 10.0}},
    };
    float steady = 0.0f;
    for (const auto& parts : cases) {
        MeterPtr m(lufs_init(48000, 512, LUFS_KIND_FULL_TRACK));
        SineFeeder s(48000, 512);
        for (const Segment& p : parts)
            s.feed(m.get(), 997.0, p.dbfs, p.seconds);
        const float got = lufs_get_full_track_integrated_lufs(m.get());
        if (parts.size() == 1)
            steady = got;
        std::printf("[loudness] %zu-part gating case reads %.3f LUFS\n", parts.size(), got);
        EXPECT_NEAR(got, steady, 0.1);
        EXPECT_NEAR(got, -23.0, 0.1);
    }
}

// Block timing: 38 vectors of 512 samples make the first 400 ms block at 48 kHz, and each further
// block needs 10 more (38 − 28).
TEST(Loudness, BlockSchedule)
{
    MeterPtr m(lufs_init(48000, 512, LUFS_KIND_FULL_TRACK));
    EXPECT_EQ(m->vectors_per_block, 38);
    std::vector<float> v(1024, 0.1f);
    std::vector<int> block_after;
    for (int k = 1; k <= 70; ++k) {
        const int before = lufs_get_full_track_num_blocks(m.get());
        EXPECT_NO_ALLOCATIONS(lufs_process(m.get(), v.data(), 512));
        if (lufs_get_full_track_num_blocks(m.get()) != before)
            block_after.push_back(k);
    }
    EXPECT_EQ(block_after, (std::vector<int>{38, 48, 58, 68}));
    EXPECT_EQ(m->samples_processed, 70 * 512);
    EXPECT_EQ(MeterPtr(lufs_init(44100, 512, LUFS_KIND_VOCAL))->vectors_per_block, 34);   // 34.45
    EXPECT_EQ(MeterPtr(lufs_init(8000, 16, LUFS_KIND_VOCAL))->vectors_per_block, 100);    // held to 100
}

// A call longer than the vector size is measured vector by vector, as separate calls would be.
TEST(Loudness, LongCallsInPieces)
{
    MeterPtr a(lufs_init(48000, 256, LUFS_KIND_FULL_TRACK));
    MeterPtr b(lufs_init(48000, 256, LUFS_KIND_FULL_TRACK));
    std::vector<float> x(2 * 256 * 40);
    for (size_t i = 0; i < x.size() / 2; ++i)
        x[2 * i] = x[2 * i + 1] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(i)));
    for (int rep = 0; rep < 10; ++rep) {
        EXPECT_NO_ALLOCATIONS(lufs_process(a.get(), x.data(), 256 * 40));
        for (int k = 0; k < 40; ++k)
            lufs_process(b.get(), x.data() + 2 * 256 * k, 256);
    }
    EXPECT_EQ(a->samples_processed, b->samples_processed);
    ASSERT_EQ(lufs_get_full_track_num_blocks(a.get()), lufs_get_full_track_num_blocks(b.get()));
    for (int i = 0; i < lufs_get_full_track_num_blocks(a.get()); ++i)
        EXPECT_EQ(a->block_history[i], b->block_history[i]) << i;

    MeterPtr mono(lufs_init(48000, 256, LUFS_KIND_VOCAL));
    std::vector<float> y(256 * 7 + 100, 0.2f);
    EXPECT_NO_ALLOCATIONS(lufs_process_mono(mono.get(), y.data(), static_cast<int>(y.size())));
    EXPECT_EQ(mono->samples_processed, 256 * 7 + 100);
}

// The vocal histogram: where vectors land, and what the result averages.
TEST(Loudness, VocalHistogramTable)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> bins;
        float seconds;
        float result;
    } const cases[] = {
        {"less than half a second", {{20, 10}}, 0.4f, 1001.0f},
        {"one bin", {{23, 100}}, 1.0f, -23.0f},
        {"mean bin 18.55: bins 0 … 28", {{10, 5}, {18, 10}, {27, 3}, {30, 2}}, 1.0f, -(50.0f + 180 + 81) / 18.0f},
        {"fractional counts truncated", {{20, 1.9f}, {22, 0.9f}}, 1.0f, -20.0f},
        {"empty histogram", {}, 1.0f, 999.0f},
        {"only counts below one", {{20, 0.5f}}, 1.0f, 999.0f},
    };
    MeterPtr m(lufs_init(48000, 512, LUFS_KIND_VOCAL));
    for (const Case& c : cases) {
        lufs_reset_vocal_histogram(m.get());
        for (auto [b, n] : c.bins)
            m->vocal_histogram[b] = n;
        m->vocal_seconds = c.seconds;
        EXPECT_FLOAT_EQ(lufs_get_vocal_result(m.get()), c.result) << c.name;
    }

    // Real vectors: a sine at −23 dBFS lands in bin 23 (±1 for the shelf), one at −50 dBFS is not
    // counted, and the result appears after half a second.
    lufs_reset_vocal_histogram(m.get());
    SineFeeder s(48000, 512);
    s.feed(m.get(), 997.0, -50.0, 1.0);
    EXPECT_EQ(m->vocal_seconds, 0.0f);
    s.feed(m.get(), 997.0, -23.0, 0.4);
    EXPECT_EQ(lufs_get_vocal_result(m.get()), 1001.0f);
    s.feed(m.get(), 997.0, -23.0, 0.6);
    EXPECT_NEAR(lufs_get_vocal_result(m.get()), -23.0f, 1.0f);
    EXPECT_NEAR(m->vocal_seconds, 1.0f, 0.02f);
}

// Full-track queries on a block history written directly, and the failure values.
TEST(Loudness, FullTrackQueries)
{
    MeterPtr m(lufs_init(48000, 512, LUFS_KIND_FULL_TRACK));
    m->block_history[0] = -20.0f;
    m->block_history[1] = -22.0f;
    m->block_count = 2;
    EXPECT_NEAR(lufs_get_full_track_block_stddev_db(m.get()), 1.0f, 1e-6f);
    EXPECT_EQ(lufs_get_full_track_integrated_lufs(m.get()), -999.0f);  // fewer than 10 blocks
    EXPECT_NEAR(lufs_get_full_track_integrated_lufs_above(m.get(), -21.0f), -20.0f + 0.25f, 1e-5f);
    EXPECT_EQ(lufs_get_full_track_integrated_lufs_above(m.get(), -10.0f), -999.0f);

    // Twelve blocks: ten at −20 and two at −80 (below the absolute gate).
    for (int i = 0; i < 12; ++i)
        m->block_history[i] = i % 6 == 5 ? -80.0f : -20.0f;
    m->block_count = 12;
    EXPECT_NEAR(lufs_get_full_track_integrated_lufs(m.get()), -19.75f, 1e-5f);
    EXPECT_NEAR(lufs_get_full_track_block_stddev_db(m.get()), 0.0f, 1e-6f);
    // Content blocks: every fourth block (the 75 % overlap) that is above −70.
    float out[8];
    EXPECT_EQ(lufs_get_full_track_content_blocks(m.get(), out, 8), 3);  // blocks 0, 4, 8
    EXPECT_EQ(lufs_get_full_track_content_blocks(m.get(), out, 2), 2);
    EXPECT_EQ(lufs_get_full_track_content_blocks(m.get(), nullptr, 8), 0);
    EXPECT_EQ(lufs_get_full_track_num_blocks(m.get()), 12);

    MeterPtr vocal(lufs_init(48000, 512, LUFS_KIND_VOCAL));
    vocal->block_count = 12;
    EXPECT_EQ(lufs_get_full_track_integrated_lufs(vocal.get()), -999.0f);
    EXPECT_EQ(lufs_get_full_track_integrated_lufs_above(vocal.get(), -30.0f), -999.0f);
    EXPECT_EQ(lufs_get_full_track_block_stddev_db(vocal.get()), -1.0f);
    EXPECT_EQ(lufs_get_full_track_num_blocks(vocal.get()), 0);
    EXPECT_EQ(lufs_get_full_track_content_blocks(vocal.get(), out, 8), 0);
    EXPECT_EQ(lufs_init(48000, 512, 3), nullptr);
    EXPECT_EQ(lufs_init(48000, 0, 1), nullptr);
}

// The backing track's loudest 20 seconds: measured first on the 200th block, then every 20th.
TEST(Loudness, BackingTrackLoudest20Seconds)
{
    MeterPtr m(lufs_init(48000, 480, LUFS_KIND_BACKING));  // 40 vectors a block, a block every 10
    ASSERT_EQ(m->vectors_per_block, 40);
    EXPECT_EQ(lufs_get_loudest_20_seconds_integrated_lufs(m.get()), -999999.0f);
    SineFeeder s(48000, 480);
    std::vector<int> measured_at;
    int blocks = 0;
    for (int k = 0; k < 40 + 10 * 460; ++k) {
        const int before = m->loudest_count;
        const int seen = m->blocks_since_measure + m->blocks_seen;
        s.feed(m.get(), 997.0, k < 40 + 10 * 230 ? -30.0 : -20.0, 0.01);
        if (m->blocks_since_measure + m->blocks_seen != seen)
            ++blocks;
        if (m->loudest_count != before)
            measured_at.push_back(blocks);
    }
    ASSERT_EQ(measured_at.size(), 14u);
    for (size_t i = 0; i < measured_at.size(); ++i)
        EXPECT_EQ(measured_at[i], 200 + 20 * static_cast<int>(i));
    EXPECT_EQ(m->loudest_count, 14);
    // 20 s at −30 dBFS were measured first; the loudest measure is the later 20 s at −20 dBFS
    // (no offset here: the sine's K-weighted level).
    EXPECT_NEAR(lufs_get_loudest_20_seconds_integrated_lufs(m.get()), -20.26f, 0.05f);
}

}  // namespace
