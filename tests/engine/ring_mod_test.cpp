#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <complex>
#include <memory>
#include <vector>

#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "vocoder/ring_mod.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 48000;

struct RingMod {
    RingMod()
    {
        s = engine_test::make_setup(kRate);
        r = ring_mod_init(s);
    }
    ~RingMod()
    {
        ring_mod_destroy(r);
        std::free(s);
    }
    setup* s;
    ring_mod_state* r;
};

std::vector<float> sine(double hz, int n, double amp = 1.0)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[size_t(i)] = float(amp * std::sin(2 * kPi * hz * i / kRate));
    return x;
}

// Magnitude of the plain DFT at f (an exact bin of n), scaled so that a unit sine reads 1.
double tone_level(const std::vector<float>& x, double f)
{
    std::complex<double> s = 0;
    for (size_t i = 0; i < x.size(); ++i)
        s += double(x[i]) * std::polar(1.0, -2 * kPi * f * double(i) / kRate);
    return 2 * std::abs(s) / double(x.size());
}

TEST(RingMod, OneKilohertzWithHundredHertzCarrierGivesSidebands)
{
    constexpr int n = 4800;  // 10 Hz bins: 900, 1000 and 1100 Hz fall on bins
    for (bool voiced : {true, false}) {
        RingMod m;
        ring_mod_set_enabled(m.r, 1);
        float f0 = 100.0f;
        if (!voiced) {
            ring_mod_set_unvoiced_mod_freq(m.r, 100.0f);
            f0 = 0.0f;
        }
        std::vector<float> l = sine(1000, n), r = sine(1000, n, 0.5);
        for (int p = 0; p < n; p += 240)  // one hop per call; the phase carries over
            ring_mod_process(m.r, l.data() + p, r.data() + p, 240, f0);

        EXPECT_NEAR(tone_level(l, 900), 0.5, 1e-4);
        EXPECT_NEAR(tone_level(l, 1100), 0.5, 1e-4);
        EXPECT_NEAR(tone_level(r, 900), 0.25, 1e-4);
        EXPECT_NEAR(tone_level(r, 1100), 0.25, 1e-4);
        double others = 0;
        for (int f = 10; f <= 4000; f += 10)
            if (f != 900 && f != 1100)
                others = std::max(others, tone_level(l, f));
        EXPECT_LT(others, 1e-4) << "largest other component";  // below −80 dB
        std::printf("ring mod %s: 900 Hz %.5f, 1100 Hz %.5f, largest other %.1f dB\n", voiced ? "f0 100 Hz" : "unvoiced 100 Hz",
                    tone_level(l, 900), tone_level(l, 1100), 20 * std::log10(others));

        // Sample by sample: the input times cos(2π·100·t), within the table's interpolation error
        // and the slow drift of a single-precision phase (rounding biased the same way within
        // one binade of the phase).
        const std::vector<float> x = sine(1000, n);
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR(l[size_t(i)], x[size_t(i)] * std::cos(2 * kPi * 100 * i / kRate), 1e-3) << i;
    }
}

TEST(RingMod, CarrierChoice)
{
    const std::vector<float> x = sine(330, 960);
    auto run = [&](bool enabled, float mul, float unvoiced, float f0) {
        RingMod m;
        ring_mod_set_enabled(m.r, enabled);
        ring_mod_set_f0_mul(m.r, mul);
        ring_mod_set_unvoiced_mod_freq(m.r, unvoiced);
        std::vector<float> l = x, r = x;
        ring_mod_process(m.r, l.data(), r.data(), 960, f0);
        EXPECT_EQ(l, r);
        return l;
    };
    auto modulated = [&](double carrier) {
        std::vector<float> y = x;
        for (size_t i = 0; i < y.size(); ++i)
            y[i] *= float(std::cos(2 * kPi * carrier * double(i) / kRate));
        return y;
    };
    auto near = [](const std::vector<float>& a, const std::vector<float>& b) {
        for (size_t i = 0; i < a.size(); ++i)
            if (std::fabs(a[i] - b[i]) > 1e-3f)
                return false;
        return true;
    };
    EXPECT_EQ(run(true, 1.0f, 0.0f, 0.0f), x);    // no fundamental and no unvoiced carrier
    EXPECT_EQ(run(false, 1.0f, 100.0f, 200.0f), x);  // off
    EXPECT_TRUE(near(run(true, 0.5f, 77.0f, 200.0f), modulated(100)));  // f0 · multiplier
    EXPECT_TRUE(near(run(true, 0.5f, 77.0f, -1.0f), modulated(77)));    // unvoiced carrier
    EXPECT_TRUE(near(run(true, 3.0f, 77.0f, 150.0f), modulated(450)));

    // A carrier above the sample rate still wraps the phase each sample.
    RingMod m;
    ring_mod_set_enabled(m.r, 1);
    ring_mod_set_f0_mul(m.r, 100.0f);
    std::vector<float> l(960, 1.0f), r(960, 1.0f);
    ring_mod_process(m.r, l.data(), r.data(), 960, 1000.0f);  // 100 kHz
    EXPECT_GE(m.r->phase, 0.0f);
    EXPECT_LT(m.r->phase, 1.0f);
}

TEST(RingMod, LifecycleAndNoAllocationsPerChunk)
{
    RingMod m;
    ASSERT_NE(m.r, nullptr);
    EXPECT_EQ(m.r->enabled, 0);
    EXPECT_EQ(m.r->f0_mul, 1.0f);
    EXPECT_EQ(m.r->unvoiced_freq, 100.0f);
    EXPECT_FLOAT_EQ(m.r->inv_sample_rate, 1.0f / kRate);
    {
        engine_test::LogCapture log(0);
        ring_mod_destroy(nullptr);
        ASSERT_EQ(log.logged().size(), 1u);
        EXPECT_EQ(log.logged()[0].text, "invalid pointer supplied");
        EXPECT_EQ(ring_mod_init(nullptr), nullptr);
    }
    ring_mod_set_enabled(m.r, 1);
    std::vector<float> l(256, 0.5f), r(256, 0.5f);
    EXPECT_NO_ALLOCATIONS({
        ring_mod_set_f0_mul(m.r, 2.0f);
        ring_mod_set_unvoiced_mod_freq(m.r, 150.0f);
        for (int k = 0; k < 10; ++k)
            ring_mod_process(m.r, l.data(), r.data(), 256, k % 2 ? 0.0f : 180.0f);
    });
}

}  // namespace
