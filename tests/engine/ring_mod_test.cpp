#include <gtest/gtest.h>

#include <algorithm>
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

// x through the modulator's DC blocker, y = x − x[n−1] + p·y[n−1] with its pole at 5 Hz, in double.
std::vector<double> dc_blocked(const std::vector<float>& x)
{
    const double p = std::exp(-2 * kPi * 5.0 / kRate);
    std::vector<double> y(x.size());
    double in = 0, out = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        out = double(x[i]) - in + p * out;
        in = double(x[i]);
        y[i] = out;
    }
    return y;
}

// The blocker's gain at f: a little above 1 well above its pole.
double dc_blocker_gain(double f)
{
    const double p = std::exp(-2 * kPi * 5.0 / kRate);
    const std::complex<double> z = std::polar(1.0, -2 * kPi * f / kRate);
    return std::abs((1.0 - z) / (1.0 - p * z));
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
        // Twice over, the second measured: the DC blocker has settled by then. 100 ms hold whole
        // periods of the tone and the carrier, so the second pass starts at the same phases.
        std::vector<float> l, r;
        for (int pass = 0; pass < 2; ++pass) {
            l = sine(1000, n), r = sine(1000, n, 0.5);
            for (int p = 0; p < n; p += 240)  // one hop per call; the phase carries over
                ring_mod_process(m.r, l.data() + p, r.data() + p, 240, f0);
        }

        const double g = dc_blocker_gain(1000);
        EXPECT_NEAR(tone_level(l, 900), 0.5 * g, 1e-4);
        EXPECT_NEAR(tone_level(l, 1100), 0.5 * g, 1e-4);
        EXPECT_NEAR(tone_level(r, 900), 0.25 * g, 1e-4);
        EXPECT_NEAR(tone_level(r, 1100), 0.25 * g, 1e-4);
        double others = 0;
        for (int f = 10; f <= 4000; f += 10)
            if (f != 900 && f != 1100)
                others = std::max(others, tone_level(l, f));
        EXPECT_LT(others, 1e-4) << "largest other component";  // below −80 dB
        std::printf("ring mod %s: 900 Hz %.5f, 1100 Hz %.5f, largest other %.1f dB\n", voiced ? "f0 100 Hz" : "unvoiced 100 Hz",
                    tone_level(l, 900), tone_level(l, 1100), 20 * std::log10(others));

        // Sample by sample: the DC-blocked input times cos(2π·100·t), within the table's
        // interpolation error and the slow drift of a single-precision phase (rounding biased the
        // same way within one binade of the phase).
        std::vector<float> twice = sine(1000, n);
        twice.insert(twice.end(), twice.begin(), twice.end());
        const std::vector<double> blocked = dc_blocked(twice);
        const std::vector<double> x(blocked.begin() + n, blocked.end());
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR(l[size_t(i)], x[size_t(i)] * std::cos(2 * kPi * 100 * i / kRate), 1e-3) << i;
    }
}

// A voice riding on an offset (a singer's DC that the resynthesis carries through): the offset
// times the carrier would be a steady tone at the carrier, here 0.75 · 200 Hz. After the blocker
// has settled (0.4 s) the output at the carrier is that of the voice alone, and so is the level.
TEST(RingMod, OffsetGivesNoToneAtTheCarrier)
{
    constexpr int n = 4800, settle = 19200;  // 10 Hz bins: the carrier at 150 Hz falls on one
    auto run = [&](float offset) {
        RingMod m;
        ring_mod_set_enabled(m.r, 1);
        ring_mod_set_f0_mul(m.r, 0.75f);
        std::vector<float> l = sine(1000, settle + n, 0.1), r = l;
        for (float& v : l)
            v += offset;
        for (float& v : r)
            v += offset;
        for (int p = 0; p < settle + n; p += 256)
            ring_mod_process(m.r, l.data() + p, r.data() + p, std::min(256, settle + n - p), 200.0f);
        return std::vector<float>(l.begin() + settle, l.end());
    };
    const std::vector<float> plain = run(0.0f), offset = run(0.3f);
    auto rms = [](const std::vector<float>& x) {
        double sum = 0;
        for (float v : x)
            sum += double(v) * v;
        return std::sqrt(sum / double(x.size()));
    };
    std::printf("offset 0.3: at the carrier %.5f (alone %.5f), RMS %.5f (alone %.5f)\n", tone_level(offset, 150),
                tone_level(plain, 150), rms(offset), rms(plain));
    EXPECT_LT(tone_level(offset, 150), 1e-4);  // 0.3 without the blocker
    EXPECT_NEAR(20 * std::log10(rms(offset) / rms(plain)), 0.0, 0.05);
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
        const std::vector<double> b = dc_blocked(x);
        std::vector<float> y(x.size());
        for (size_t i = 0; i < y.size(); ++i)
            y[i] = float(b[i] * std::cos(2 * kPi * carrier * double(i) / kRate));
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
