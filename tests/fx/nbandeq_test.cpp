#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "fx/NBandEQ.h"
#include "fx_test_util.h"

using namespace fx_test;

namespace {

const float kBandFreqs[] = {200, 500, 1000, 2000, 3000, 4500, 8000, 0};

struct Reference {
    std::vector<double> widths, db;
};

// Asks the scipy script for the band widths and the cascade's response.
Reference reference(unsigned rate, const std::vector<float>& centres, const std::vector<float>& gains,
                    const std::vector<double>& at)
{
    auto join = [](const auto& v) {
        std::ostringstream s;
        s.precision(10);
        for (size_t i = 0; i < v.size(); ++i)
            s << (i ? "," : "") << v[i];
        return s.str();
    };
    const std::string cmd = std::string(LUMORA_PYTHON) + " " + LUMORA_SOURCE_DIR +
                            "/tests/fx/eq_reference.py " + std::to_string(rate) + " " + join(centres) +
                            " " + join(gains) + " " + join(at);
    Reference r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        double v;
        if (std::sscanf(line, "width %lf", &v) == 1)
            r.widths.push_back(v);
        else if (std::sscanf(line, "db %lf", &v) == 1)
            r.db.push_back(v);
    }
    pclose(p);
    return r;
}

// Magnitude response in dB of the equaliser's left channel at `at`, from its impulse response.
std::vector<double> measured(NBandEQ& eq, unsigned rate, const std::vector<double>& at)
{
    const unsigned n = rate;  // one second: every band has long decayed
    std::vector<float> in(2 * size_t(n), 0.0f), out(2 * size_t(n));
    in[0] = 1.0f;
    EXPECT_TRUE(eq.process(in.data(), out.data(), n));
    std::vector<double> db;
    for (double f : at) {
        std::complex<double> s = 0.0;
        const double w = -2.0 * kPi * f / rate;
        for (unsigned i = 0; i < n; ++i)
            s += double(out[2 * i]) * std::polar(1.0, w * i);
        db.push_back(20.0 * std::log10(std::abs(s)));
    }
    return db;
}

}  // namespace

TEST(NBandEQ, BandWidthsReachToTheNextCentre)
{
    NBandEQ eq(48000, kBandFreqs);
    ASSERT_EQ(7u, eq.bandCount());
    const float widths[] = {1.3219f, 1.0f, 1.0f, 0.5850f, 0.5850f, 0.8301f, 1.3219f};
    for (unsigned j = 0; j < 7; ++j)
        EXPECT_NEAR(widths[j], eq.bandOctaves(j), 1e-4) << "band " << j;

    // A next value that is not higher: the band reaches to 20 kHz.
    const float falling[] = {1000, 500, 0};
    NBandEQ down(48000, falling);
    ASSERT_EQ(2u, down.bandCount());
    EXPECT_NEAR(4.3219f, down.bandOctaves(0), 1e-4);
    EXPECT_NEAR(5.3219f, down.bandOctaves(1), 1e-4);
}

TEST(NBandEQ, GainsAndIndicesBeyondTheBands)
{
    NBandEQ eq(48000, kBandFreqs);
    eq.setGainDb(3, -4.5f);
    EXPECT_EQ(-4.5f, eq.getBandDb(3));
    eq.setGainDb(7, 3.0f);
    for (unsigned j = 0; j < 7; ++j)
        EXPECT_EQ(j == 3 ? -4.5f : 0.0f, eq.getBandDb(j));
    EXPECT_EQ(0.0f, eq.getBandDb(7));
}

// No bands: an empty list, or no terminator among the first 1,024 values.
TEST(NBandEQ, NoBandsWritesNothing)
{
    const float empty[] = {0};
    std::vector<float> unterminated(2000, 440.0f);
    NBandEQ a(48000, empty), b(48000, unterminated.data()), c(48000, nullptr);
    std::vector<float> in = stereo_noise(64, 0.5), out(128, 9.0f);
    for (NBandEQ* eq : {&a, &b, &c}) {
        eq->enabled = true;
        EXPECT_EQ(0u, eq->bandCount());
        EXPECT_FALSE(eq->process(in.data(), out.data(), 64));
    }
    for (float v : out)
        ASSERT_EQ(9.0f, v);
}

// Disabled, the bands leave the buffer as it is.
TEST(NBandEQ, DisabledLeavesTheOutputUntouched)
{
    NBandEQ eq(48000, kBandFreqs);
    eq.setGainDb(0, 6.0f);
    std::vector<float> in = stereo_noise(64, 0.5), out(128, 9.0f);
    EXPECT_FALSE(eq.process(in.data(), out.data(), 64));
    for (float v : out)
        ASSERT_EQ(9.0f, v);
    eq.enabled = true;
    EXPECT_TRUE(eq.process(in.data(), out.data(), 64));
    eq.enabled = false;
    std::vector<float> again(128, 9.0f);
    EXPECT_FALSE(eq.process(in.data(), again.data(), 64));
    for (float v : again)
        ASSERT_EQ(9.0f, v);
}

// The cascade's response against scipy's evaluation of the cookbook peaking filters, within
// 0.05 dB, at the band centres, between them and at the edges of the range.
TEST(NBandEQ, ResponseMatchesTheCookbookCascade)
{
    const std::vector<float> centres(std::begin(kBandFreqs), std::end(kBandFreqs) - 1);
    const struct {
        unsigned rate;
        std::vector<float> gains;
    } cases[] = {
        {48000, {6, -3, 0, 4.5, -12, 2, 9}},
        {44100, {-12, 12, -12, 12, -12, 12, -12}},
        {96000, {3, 3, 3, 3, 3, 3, 3}},
        {22050, {-6, 0, 6, 0, -6, 0, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        std::vector<double> at = {20, 50, 100, 200, 350, 500, 700, 1000, 1500, 2000,
                                  2500, 3000, 3700, 4500, 6000, 8000, 10000};
        for (double f : {12000.0, 16000.0, 20000.0})
            if (f < 0.45 * c.rate)
                at.push_back(f);

        NBandEQ eq(c.rate, kBandFreqs);
        eq.enabled = true;
        for (unsigned j = 0; j < c.gains.size(); ++j)
            eq.setGainDb(j, c.gains[j]);
        const Reference ref = reference(c.rate, centres, c.gains, at);
        ASSERT_EQ(7u, ref.widths.size()) << "reference script failed";
        ASSERT_EQ(at.size(), ref.db.size());
        for (unsigned j = 0; j < 7; ++j)
            EXPECT_NEAR(ref.widths[j], eq.bandOctaves(j), 1e-5) << "band " << j;

        const std::vector<double> got = measured(eq, c.rate, at);
        for (size_t k = 0; k < at.size(); ++k)
            EXPECT_NEAR(ref.db[k], got[k], 0.05) << at[k] << " Hz";
    }
}
