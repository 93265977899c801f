#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "vocoder/resampler.h"

namespace {

struct Resampler {
    resampler_state* r = resampler_init();
    ~Resampler() { resampler_destroy(r); }
};

// Feeds x in blocks cycling through `blocks`, returns all outputs and each call's count.
std::vector<float> resample_all(resampler_state* r, int num, int den, const std::vector<float>& x,
                                const std::vector<int>& blocks, std::vector<int>* counts = nullptr)
{
    std::vector<float> out, buf(RESAMPLER_BUFFER);
    size_t pos = 0;
    for (size_t k = 0; pos < x.size(); ++k) {
        const int n = std::min<int>(blocks[k % blocks.size()], static_cast<int>(x.size() - pos));
        std::copy(x.begin() + pos, x.begin() + pos + n, buf.begin());
        const int got = resampler_resample_mono(r, num, den, buf.data(), n);
        out.insert(out.end(), buf.begin(), buf.begin() + got);
        if (counts)
            counts->push_back(got);
        pos += n;
    }
    return out;
}

// Half and quarter steps give exactly 2n and 4n outputs per call, whatever the block size.
TEST(Resampler, ExactCounts)
{
    struct {
        int num, den, factor;
    } const rows[] = {{48000, 96000, 2}, {44100, 88200, 2}, {48000, 192000, 4}, {44100, 176400, 4}, {1, 1, 1}};
    for (const auto& r : rows) {
        Resampler rs;
        std::vector<float> buf(RESAMPLER_BUFFER, 0.25f);
        for (int n : {256, 1, 7, 1000, 0, 4100}) {
            EXPECT_EQ(resampler_resample_mono(rs.r, r.num, r.den, buf.data(), n), r.factor * n)
                << r.num << "/" << r.den << ", n " << n;
        }
        EXPECT_EQ(rs.r->fraction, 0.0);
    }
}

// An upsampled sine equals the analytic sine at the output rate (6 input samples later), over
// many calls of changing size: the position carries across calls. The 10-tap interpolator's
// passband ripple is about −57 dB at 0.045 cycles per input sample, so the sines stay below
// 0.04 cycles per sample (vocal fundamentals and their first harmonics).
TEST(Resampler, UpsampledSineMatchesAnalytic)
{
    struct {
        int engine_rate, host_rate;
        double f;
    } const rows[] = {{22050, 44100, 800},   {24000, 48000, 440},    {24000, 48000, 1000}, {44100, 88200, 1500},
                      {48000, 192000, 1000}, {44100, 176400, 1500}, {44100, 48000, 1000}, {48000, 44100, 1000}};
    const std::vector<int> blocks = {256, 100, 37, 513, 1, 64};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.engine_rate << " -> " << r.host_rate << " Hz, sine " << r.f);
        Resampler rs;
        std::vector<float> x(20000);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<float>(0.7 * std::sin(2 * M_PI * r.f * i / r.engine_rate));
        std::vector<int> counts;
        const std::vector<float> y = resample_all(rs.r, r.engine_rate, r.host_rate, x, blocks, &counts);
        const double step = static_cast<double>(r.engine_rate) / r.host_rate;
        // Every output of the whole stream is there, none twice.
        EXPECT_NEAR(static_cast<double>(y.size()), x.size() / step, 1.0);

        double err2 = 0, sig2 = 0, worst = 0;
        for (size_t j = 0; j < y.size(); ++j) {
            const double tau = j * step - 6.0;  // input time of output j
            if (tau < 10)
                continue;  // the interpolation window still reaches before the first input
            const double expect = 0.7 * std::sin(2 * M_PI * r.f * tau / r.engine_rate);
            err2 += (y[j] - expect) * (y[j] - expect);
            sig2 += expect * expect;
            worst = std::fmax(worst, std::fabs(y[j] - expect));
        }
        const double err_db = 10 * std::log10(err2 / sig2);
        std::printf("resampler %5d -> %6d Hz, %4.0f Hz sine: error %.1f dB (max %.2e)\n", r.engine_rate, r.host_rate,
                    r.f, err_db, worst);
        EXPECT_LT(err_db, -60.0);
    }
}

// The same stream in one call and in pieces gives the same output.
TEST(Resampler, ChunkingDoesNotChangeOutput)
{
    std::vector<float> x(6007);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::sin(0.05 * i) + 0.3 * std::sin(0.31 * i));
    for (int den : {96000, 52000}) {
        Resampler whole, pieces;
        const std::vector<float> a = resample_all(whole.r, 48000, den, x, {6007});
        const std::vector<float> b = resample_all(pieces.r, 48000, den, x, {333, 17, 1000, 5});
        ASSERT_EQ(a.size(), b.size()) << den;
        double worst = 0;
        for (size_t i = 0; i < a.size(); ++i)
            worst = std::fmax(worst, std::fabs(a[i] - b[i]));
        EXPECT_LT(worst, 1e-4) << den;  // only the single-precision rounding of the position differs
    }
}

TEST(Resampler, DcPassesAtUnitGain)
{
    Resampler rs;
    std::vector<float> x(3000, 1.0f);
    const std::vector<float> y = resample_all(rs.r, 24000, 96000, x, {256});
    ASSERT_EQ(y.size(), 4 * x.size());
    // Output j reads input time j/4 − 6; the window lies wholly within the input from 10 samples on.
    for (size_t j = 0; j < y.size(); ++j) {
        if (j / 4.0 - 6.0 >= 10.0) {
            ASSERT_NEAR(y[j], 1.0f, 1e-6f) << j;
        }
    }
    EXPECT_NEAR(y[0], 0.0f, 1e-6f);  // silence before the stream
}

// Requests that would overrun the buffers or never advance do nothing.
TEST(Resampler, RefusedRequests)
{
    Resampler rs;
    std::vector<float> buf(RESAMPLER_BUFFER, 0.5f);
    struct {
        int num, den, n;
    } const rows[] = {{1, 2, RESAMPLER_BUFFER - 9}, {1, 2, -1}, {0, 2, 10}, {1, 0, 10}, {-1, 2, 10}, {1, -2, 10}};
    for (const auto& r : rows) {
        EXPECT_EQ(resampler_resample_mono(rs.r, r.num, r.den, buf.data(), r.n), 0) << r.num << "/" << r.den << " n " << r.n;
        EXPECT_EQ(buf[0], 0.5f);
    }
    // The largest block is accepted; its output stops when the output buffer is full.
    EXPECT_EQ(resampler_resample_mono(rs.r, 1, 2, buf.data(), RESAMPLER_BUFFER - 10), RESAMPLER_BUFFER);
    // A downsampling step fills at most the output buffer.
    EXPECT_EQ(resampler_resample_mono(rs.r, 4, 1, buf.data(), 4000), 1000);
}

TEST(Resampler, ProcessingDoesNotAllocate)
{
    Resampler rs;
    std::vector<float> buf(RESAMPLER_BUFFER, 0.1f);
    EXPECT_NO_ALLOCATIONS({
        for (int k = 0; k < 16; ++k)
            resampler_resample_mono(rs.r, 48000, 96000, buf.data(), 512);
        resampler_resample_mono(rs.r, 44100, 48000, buf.data(), 300);
    });
}

TEST(Resampler, NullDestroyIsLogged)
{
    engine_test::LogCapture log(0);
    resampler_destroy(nullptr);
    ASSERT_EQ(log.logged().size(), 1u);
    EXPECT_EQ(log.logged()[0].text, "invalid pointer supplied");
}

}  // namespace
