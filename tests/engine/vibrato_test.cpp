#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "support/python.h"
#include "vocoder/vibrato.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 48000;

struct Vibrato {
    explicit Vibrato(int vector_size = 512) : v(vibrato_init(kRate, vector_size)) {}
    ~Vibrato() { vibrato_destroy(v); }
    void run(std::vector<float>& l, std::vector<float>& r, int chunk)
    {
        for (size_t p = 0; p < l.size(); p += size_t(chunk))
            vibrato_process(v, l.data() + p, r.data() + p, int(std::min(l.size() - p, size_t(chunk))));
    }
    vibrato_state* v;
};

// A 220 Hz tone with six harmonics.
std::vector<float> voice_like(int n)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        double s = 0;
        for (int h = 1; h <= 6; ++h)
            s += 0.5 / h * std::sin(2 * kPi * 220 * h * i / kRate);
        x[size_t(i)] = float(s);
    }
    return x;
}

TEST(Vibrato, IndependentTrackerSeesTenPercentAtFiveHertz)
{
    Vibrato vib;
    vibrato_set_enabled(vib.v, 1);
    vibrato_set_rate_and_depth(vib.v, 5.0f, 0.1f);
    std::vector<float> l = voice_like(3 * kRate), r = l;
    vib.run(l, r, 256);
    EXPECT_EQ(l, r);

    bool ok = false;
    const std::string raw(reinterpret_cast<const char*>(l.data()), l.size() * sizeof(float));
    const std::string track = lumora_test::run_python("tests/engine/vibrato_pitch_ref.py", std::to_string(kRate), raw, &ok);
    ASSERT_TRUE(ok) << "aubiopitch reference failed";

    // Per vibrato cycle (0.2 s) after the first half second: the tracked peak and trough against
    // 220 Hz · (1 ± 0.1), and one cycle per 0.2 s.
    std::vector<double> hi(15, 0.0), lo(15, 1e9);
    std::istringstream lines(track);
    double t, f;
    int rises = 0;
    double prev = 0;
    while (lines >> t >> f) {
        if (t < 0.5 || t >= 2.9 || f <= 0)
            continue;
        const size_t cycle = size_t((t - 0.5) / 0.2);
        hi[cycle] = std::max(hi[cycle], f);
        lo[cycle] = std::min(lo[cycle], f);
        if (prev > 0 && prev < 220 && f >= 220)
            ++rises;
        prev = f;
    }
    double hi_mean = 0, lo_mean = 0;
    for (size_t c = 0; c < 12; ++c) {
        EXPECT_NEAR(hi[c] / 220, 1.10, 0.012) << "cycle " << c;
        EXPECT_NEAR(lo[c] / 220, 0.90, 0.012) << "cycle " << c;
        hi_mean += hi[c] / 12;
        lo_mean += lo[c] / 12;
    }
    EXPECT_NEAR(rises, 12, 1);  // 2.4 s at 5 Hz
    std::printf("vibrato 5 Hz, depth 0.1, 220 Hz tone: aubio peaks %+.2f %%, troughs %+.2f %%, %d cycles in 2.4 s\n",
                100 * (hi_mean / 220 - 1), 100 * (lo_mean / 220 - 1), rises);
}

// Amplitude and phase of the 500 Hz component of y[from, from + n), n whole periods.
std::pair<double, double> tone_at_500(const std::vector<float>& y, size_t from, size_t n)
{
    double c = 0, s = 0;
    for (size_t i = from; i < from + n; ++i) {
        c += y[i] * std::cos(2 * kPi * 500 * double(i) / kRate);
        s += y[i] * std::sin(2 * kPi * 500 * double(i) / kRate);
    }
    return {2 * std::hypot(c, s) / double(n), std::atan2(s, c)};
}

TEST(Vibrato, NoDepthIsADelayedCopyAtFourFifths)
{
    // A depth of −1 acts as 0: once the drift correction has settled the read head, the output is
    // the input at 0.8 behind a fixed delay.
    Vibrato vib;
    vibrato_set_enabled(vib.v, 1);
    vibrato_set_rate_and_depth(vib.v, 5.0f, -1.0f);
    EXPECT_EQ(vib.v->depth, 0.0f);
    std::vector<float> l(kRate), r(kRate, 0.0f);
    for (int i = 0; i < kRate; ++i)
        l[size_t(i)] = float(std::sin(2 * kPi * 500 * i / kRate));
    vib.run(l, r, 256);
    const auto [a1, ph1] = tone_at_500(l, 9600, 9600);
    const auto [a2, ph2] = tone_at_500(l, 38400, 9600);
    EXPECT_NEAR(a1, 0.8, 0.8 * 2e-3);
    EXPECT_NEAR(a2, 0.8, 0.8 * 2e-3);
    EXPECT_NEAR(ph1, ph2, 1e-3);  // the same delay throughout
    // Nothing else in the output: a hard-panned voice keeps its side.
    EXPECT_EQ(r, std::vector<float>(kRate, 0.0f));
    double residual = 0;
    for (size_t i = 9600; i < 48000; ++i) {
        const double want = a2 * std::cos(2 * kPi * 500 * double(i) / kRate - ph2);
        residual = std::max(residual, std::fabs(l[i] - want));
    }
    EXPECT_LT(residual, 2e-3);
}

TEST(Vibrato, RateFloorDepthRangeAndLfo)
{
    Vibrato vib;
    vibrato_set_rate_and_depth(vib.v, 1.0f, 0.2f);  // runs at 3 Hz: 16,000 samples per cycle
    EXPECT_FLOAT_EQ(vib.v->increment, 3.0f / kRate);
    std::vector<float> lfo(16001);
    for (float& x : lfo)
        x = compute_lfo(vib.v);
    EXPECT_FLOAT_EQ(lfo[0], -0.2f);
    EXPECT_NEAR(lfo[4000], 0.0f, 1e-4f);
    EXPECT_NEAR(lfo[8000], 0.2f, 1e-5f);
    EXPECT_NEAR(lfo[16000], -0.2f, 1e-5f);
    EXPECT_GE(vib.v->phase, 0.0f);
    EXPECT_LT(vib.v->phase, 1.0f);

    vibrato_set_rate_and_depth(vib.v, 100.0f, 10.0f);
    EXPECT_EQ(vib.v->phase, 0.0f);  // every load restarts the LFO
    EXPECT_FLOAT_EQ(vib.v->increment, 100.0f / kRate);
    EXPECT_EQ(vib.v->depth, 0.3f);
    vibrato_set_rate_and_depth(vib.v, NAN, NAN);
    EXPECT_FLOAT_EQ(vib.v->increment, 3.0f / kRate);
    EXPECT_EQ(vib.v->depth, 0.0f);
}

TEST(Vibrato, ReadHeadNeverOvertakesTheWrites)
{
    // The deepest, slowest setting (0.3 at 3 Hz) swings the read head by ±764 samples, more than
    // the drift correction holds. The input is a time stamp (its own sample index), so the output
    // tells where the head read: never past the newest written sample, never a jump back by a
    // line length.
    for (int vector_size : {64, 512}) {
        Vibrato vib(vector_size);
        vibrato_set_enabled(vib.v, 1);
        vibrato_set_rate_and_depth(vib.v, 3.0f, 0.3f);
        std::mt19937 rng(11);
        constexpr int n = 10 * kRate;
        std::vector<float> l(n), r(n);
        for (int i = 0; i < n; ++i)
            l[size_t(i)] = r[size_t(i)] = float(i) * 1e-6f;
        int written = 0;
        double last = 0;
        while (written < n) {
            const int chunk = std::min(n - written, 1 + int(rng() % unsigned(vector_size)));
            vibrato_process(vib.v, l.data() + written, r.data() + written, chunk);
            for (int j = 0; j < chunk; ++j) {
                const double at = l[size_t(written + j)] / 0.8 / 1e-6;  // sample index read
                if (written + j > 2 * vector_size + 200) {
                    ASSERT_LE(at, written + chunk - 1 + 0.5) << "vector " << vector_size << " sample " << written + j;
                    ASSERT_GT(at - last, 0.5) << "vector " << vector_size << " sample " << written + j;
                    ASSERT_LT(at - last, 1.5) << "vector " << vector_size << " sample " << written + j;
                }
                last = at;
            }
            written += chunk;
        }
    }
}

TEST(Vibrato, DelayDoesNotGrowWithTheVectorSize)
{
    // The vector size is the host's largest block. Started a whole vector behind the writes, the
    // read head played the group 45 ms late at blocks of 2,048 (90 ms at 4,096), so an abrupt stop
    // of the voice came out that much later than anything else could explain. Fed the same chunks,
    // every vector size reads the same places (to a sample or two: a float position wraps in lines
    // of different lengths), within the drift bound plus the LFO's swing (±204 samples at 0.08 and
    // 3 Hz) of the newest sample.
    constexpr int n = 3 * kRate;
    std::vector<std::vector<double>> lags;
    for (int vector_size : {256, 2048, 4096}) {
        Vibrato vib(vector_size);
        vibrato_set_enabled(vib.v, 1);
        vibrato_set_rate_and_depth(vib.v, 3.0f, 0.08f);
        std::vector<float> l(n), r(n);
        for (int i = 0; i < n; ++i)
            l[size_t(i)] = r[size_t(i)] = float(i) * 1e-6f;
        vib.run(l, r, 256);
        std::vector<double> lag(n);
        for (int i = 0; i < n; ++i)
            lag[size_t(i)] = i - l[size_t(i)] / 0.8 / 1e-6;
        EXPECT_LT(*std::max_element(lag.begin(), lag.end()), 1024 + 2 * 204) << "vector " << vector_size;
        lags.push_back(lag);
    }
    for (size_t k = 1; k < lags.size(); ++k)
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR(lags[k][size_t(i)], lags[0][size_t(i)], 2.0) << "vector " << k << " sample " << i;
}

TEST(Vibrato, LongChunksRunInPieces)
{
    // A chunk much longer than the vector size, written at once, would overwrite the samples the
    // read head has yet to reach in a line of vector size + 4,096.
    Vibrato a(64), b(64);
    for (Vibrato* v : {&a, &b}) {
        vibrato_set_enabled(v->v, 1);
        vibrato_set_rate_and_depth(v->v, 6.0f, 0.05f);
    }
    std::vector<float> l1 = voice_like(4 * 4096), r1 = l1, l2 = l1, r2 = l1;
    a.run(l1, r1, 4096);
    b.run(l2, r2, 64);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(r1, r2);
}

TEST(Vibrato, OffFreezesLifecycleAndNoAllocationsPerChunk)
{
    Vibrato vib(256);
    ASSERT_NE(vib.v, nullptr);
    EXPECT_EQ(vib.v->enabled, 0);
    EXPECT_EQ(vib.v->line_length, 256 + 4096);
    EXPECT_EQ(vib.v->write_index, 10);
    EXPECT_EQ(vib.v->read_position, 0.0f);
    std::vector<float> l(256, 0.5f), r(256, 0.5f);
    vibrato_process(vib.v, l.data(), r.data(), 256);
    EXPECT_EQ(l, std::vector<float>(256, 0.5f));
    EXPECT_EQ(vib.v->written, 0.0);
    {
        engine_test::LogCapture log(0);
        vibrato_destroy(nullptr);
        ASSERT_EQ(log.logged().size(), 1u);
        EXPECT_EQ(log.logged()[0].level, 1);
        EXPECT_EQ(log.logged()[0].text, "invalid pointer supplied");
        EXPECT_EQ(vibrato_init(0, 256), nullptr);
        EXPECT_EQ(vibrato_init(48000, 0), nullptr);
    }
    vibrato_set_enabled(vib.v, 1);
    EXPECT_NO_ALLOCATIONS({
        vibrato_set_rate_and_depth(vib.v, 4.0f, 0.2f);
        for (int k = 0; k < 20; ++k)
            vibrato_process(vib.v, l.data(), r.data(), 256);
        compute_lfo(vib.v);
    });
}

}  // namespace
