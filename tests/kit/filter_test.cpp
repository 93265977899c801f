/*
 * Checks kit::Filter on interleaved stereo against reference values computed by a Python script,
 * both as coefficients and as the gain measured on steady sines. Further tests cover a disabled
 * filter, a parameter changed between two calls, and parameters that no usable filter could have.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "kit/filter.h"
#include "support/alloc_counter.h"
#include "support/python.h"

namespace {

// One filter setting with the name the reference script knows it by. The meaning of shape depends
// on the type: bandwidth in octaves for Parametric, slope for the shelves.
struct Design {
    kit::Filter::Type type;
    const char* name;
    float f0, gain, shape;
    unsigned fs;
};

const Design kDesigns[] = {
    {kit::Filter::Type::LowShelf, "lowshelf", 100.0f, -12.0f, 0.1f, 44100},
    {kit::Filter::Type::LowShelf, "lowshelf", 250.0f, 6.0f, 1.0f, 48000},
    {kit::Filter::Type::HighShelf, "highshelf", 1681.974f, 3.99984f, 0.7071f, 48000},
    {kit::Filter::Type::HighShelf, "highshelf", 12000.0f, 4.5f, 0.5f, 44100},
    {kit::Filter::Type::Parametric, "peaking", 200.0f, 6.0f, 1.3219f, 44100},
    {kit::Filter::Type::Parametric, "peaking", 3000.0f, -9.0f, 0.585f, 48000},
    {kit::Filter::Type::Parametric, "peaking", 8000.0f, 12.0f, 1.3219f, 22050},
};

const float kTestFreqs[] = {50.0f, 200.0f, 1000.0f, 3000.0f, 7000.0f};

// Parameters are plain fields set after construction, and the filter must be enabled before
// process writes anything.
kit::Filter make(const Design& d)
{
    kit::Filter f(d.type, d.fs);
    f.frequency = d.f0;
    f.decibel = d.gain;
    if (d.type == kit::Filter::Type::Parametric)
        f.octave = d.shape;
    else
        f.slope = d.shape;
    f.enabled = true;
    return f;
}

// Gain of a steady sine through the filter, measured after the transient.
double measured_gain_db(kit::Filter& f, double freq, unsigned fs)
{
    const int n = static_cast<int>(fs);  // one second
    std::vector<float> x(2 * n), y(2 * n);
    for (int i = 0; i < n; ++i)
        x[2 * i] = x[2 * i + 1] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * freq * i / fs));
    // The caller measures several frequencies with one filter, so each measurement starts with a
    // reset.
    f.reset();
    f.process(x.data(), y.data(), static_cast<unsigned>(n));
    // Least-squares amplitude over the second half, left and right alike.
    double sxx = 0, sxy = 0, sxc = 0;
    // Projects the output on a sine and a cosine, so a phase shift does not alter the result. The
    // half second holds a whole number of cycles for the test frequencies, 25 at 50 Hz, which
    // keeps the two orthogonal and their energies equal; sxx therefore serves for both.
    for (int i = n / 2; i < n; ++i) {
        const double s = std::sin(2.0 * M_PI * freq * i / fs), c = std::cos(2.0 * M_PI * freq * i / fs);
        sxx += s * s;
        sxy += y[2 * i] * s;
        sxc += y[2 * i] * c;
        EXPECT_EQ(y[2 * i], y[2 * i + 1]);
    }
    const double amp = std::sqrt(sxy * sxy + sxc * sxc) / sxx;
    // The input amplitude is 0.5, so an output amplitude of 1.0 reads as about 6.02 dB.
    return 20.0 * std::log10(amp / 0.5);
}

TEST(KitFilter, CoefficientsAndResponseMatchTheCookbook)
{
    std::ostringstream in;
    in.precision(9);  // the exact float parameters
    for (const auto& d : kDesigns) {
        in << d.name << ' ' << d.f0 << ' ' << d.gain << ' ' << d.shape << ' ' << d.fs;
        for (float t : kTestFreqs)
            in << ' ' << t;
        in << '\n';
    }
    bool ok = false;
    // The script gets one line per design and must answer in the same order: five coefficients, a
    // bar, then pairs of frequency and gain in dB.
    const std::string out = lumora_test::run_python("tests/kit/cookbook_ref.py", "", in.str(), &ok);
    ASSERT_TRUE(ok) << out;

    std::istringstream lines(out);
    for (const auto& d : kDesigns) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream fields(line);
        double ref[5];
        for (double& r : ref)
            fields >> r;
        std::string bar;
        fields >> bar;
        ASSERT_EQ(bar, "|");

        kit::Filter f = make(d);
        double c[5];
        f.coefficients(c);
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR(c[i], ref[i], 1e-6) << d.name << ' ' << d.f0 << " coefficient " << i;

        for (size_t t = 0; t < std::size(kTestFreqs); ++t) {
            double freq, ref_db;
            fields >> freq >> ref_db;
            // Skips frequencies close to Nyquist; at 22050 Hz the limit is 9922.5 Hz.
            if (freq >= 0.45 * d.fs)
                continue;
            EXPECT_NEAR(measured_gain_db(f, freq, d.fs), ref_db, 0.01) << d.name << ' ' << d.f0 << " at " << freq;
        }
    }
}

TEST(KitFilter, DisabledLeavesOutputAndReportsNothingWritten)
{
    kit::Filter f(kit::Filter::Type::Parametric, 48000);
    f.decibel = 12.0f;
    // The output starts at a value the input never has, so any write would show. 64 floats are 32
    // stereo frames.
    std::vector<float> in(64, 0.5f), out(64, -7.0f);
    EXPECT_FALSE(f.process(in.data(), out.data(), 32));
    for (float v : out)
        EXPECT_EQ(v, -7.0f);
    f.enabled = true;
    EXPECT_TRUE(f.process(in.data(), out.data(), 32));
}

// The gain changes inside the counted block, so any work process does to take up the new value
// must not allocate either.
TEST(KitFilter, ParameterChangeIsNoticedAndProcessingNeverAllocates)
{
    kit::Filter f(kit::Filter::Type::HighShelf, 48000);
    f.enabled = true;
    f.frequency = 12000.0f;
    std::vector<float> x(512 * 2, 0.25f);
    EXPECT_NO_ALLOCATIONS({
        f.process(x.data(), x.data(), 512);
        f.decibel = 6.0f;
        f.process(x.data(), x.data(), 512);
    });
    // At Nyquist z is -1, so the odd-power terms change sign. c[0] to c[2] form the numerator;
    // c[3] and c[4] follow a leading 1 in the denominator.
    double c[5];
    f.coefficients(c);
    // +6 dB high shelf: the response at Nyquist is 6 dB.
    const double num = c[0] - c[1] + c[2], den = 1.0 - c[3] + c[4];
    EXPECT_NEAR(20.0 * std::log10(std::fabs(num / den)), 6.0, 1e-3);
}

// Combines a NaN frequency, an enormous gain and zero bandwidth. Only finite output is required,
// not a particular response.
TEST(KitFilter, UnusableParametersStayFinite)
{
    kit::Filter f(kit::Filter::Type::Parametric, 44100);
    f.enabled = true;
    f.frequency = NAN;
    f.decibel = 1e9f;
    f.octave = 0.0f;
    std::vector<float> x(256, 0.5f);
    f.process(x.data(), x.data(), 128);
    for (float v : x)
        EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
