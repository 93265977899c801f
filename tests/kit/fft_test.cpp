/*
 * Checks kit::FFT against a plain DFT summed in double precision. The size-parameterised tests
 * each create one object for 2^log2n points, run it on seeded noise, compare the spectrum, then
 * invert and check the round-trip scale. The real and polar transforms work in place on a split
 * layout, where even samples enter through one array and odd samples through the other. The
 * remaining tests use fixed sizes to cover refused exponents, allocation while transforming, and
 * creation on several threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "kit/fft.h"
#include "support/alloc_counter.h"

namespace {

using cd = std::complex<double>;

// Sums the definition directly in O(n²), unscaled, with sign -1 for the forward direction. The
// product k·t is taken in 64 bits and reduced modulo n, so the angle stays within one turn and
// keeps its precision: with n = 32, k = 5 and t = 7, 35 becomes 3.
std::vector<cd> naive_dft(const std::vector<cd>& x, int sign)
{
    const int n = static_cast<int>(x.size());
    std::vector<cd> y(n);
    for (int k = 0; k < n; ++k) {
        cd s = 0;
        for (int t = 0; t < n; ++t)
            s += x[t] * std::polar(1.0, sign * 2.0 * M_PI * double((long long)k * t % n) / n);
        y[k] = s;
    }
    return y;
}

// A fixed seed gives the same signal on every run. Callers add log2n to the seed, so each size
// gets its own noise.
std::vector<float> random_signal(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (auto& v : x)
        v = d(rng);
    return x;
}

struct FFTDeleter {
    void operator()(kit::FFT* f) const { delete f; }
};
using FFTPtr = std::unique_ptr<kit::FFT, FFTDeleter>;

// The parameter is the base-2 logarithm of the transform size, not the size itself.
class FFTSizes : public ::testing::TestWithParam<int> {};

// Every size against a double-precision DFT: layout, the factor 2, and the 2n round trip.
TEST_P(FFTSizes, RealForwardIsTwiceTheDFTInSplitLayout)
{
    const int log2n = GetParam();
    const int n = 1 << log2n, h = n / 2;
    FFTPtr fft(kit::FFT::create(log2n));
    ASSERT_TRUE(fft);
    const auto x = random_signal(n, 7u + log2n);
    std::vector<cd> xc(x.begin(), x.end());
    const auto ref = naive_dft(xc, -1);
    double ref_max = 0;
    for (const auto& v : ref)
        ref_max = std::max(ref_max, std::abs(v));

    // Packs n real samples into two arrays of n/2, even indices in re and odd ones in im. The
    // transform overwrites both.
    std::vector<float> re(h), im(h);
    for (int k = 0; k < h; ++k) {
        re[k] = x[2 * k];
        im[k] = x[2 * k + 1];
    }
    fft->real_forward(re.data(), im.data());

    // For real input the DC and Nyquist bins have no imaginary part, so they share slot 0: DC in
    // re[0], Nyquist in im[0]. They are compared apart from the loop, which would read slot 0 as
    // one complex bin.
    double err = std::abs(re[0] - 2.0 * ref[0].real()) + std::abs(im[0] - 2.0 * ref[h].real());
    for (int k = 1; k < h; ++k)
        err = std::max(err, std::abs(cd(re[k], im[k]) - 2.0 * ref[k]));
    // The error is relative to the largest bin, doubled like the output, so one limit serves all
    // sizes.
    EXPECT_LE(err / (2.0 * ref_max), 1e-5) << "n = " << n;

    // The forward contributes a factor 2 and the inverse a factor n, hence the division by 2n
    // below.
    fft->real_inverse(re.data(), im.data());
    double rt = 0;
    for (int k = 0; k < h; ++k) {
        rt = std::max(rt, std::abs(re[k] / (2.0 * n) - x[2 * k]));
        rt = std::max(rt, std::abs(im[k] / (2.0 * n) - x[2 * k + 1]));
    }
    EXPECT_LE(rt, 1e-5) << "n = " << n;
}

TEST_P(FFTSizes, PolarAgreesWithRealAndRoundTrips)
{
    const int log2n = GetParam();
    const int n = 1 << log2n, h = n / 2;
    FFTPtr fft(kit::FFT::create(log2n));
    ASSERT_TRUE(fft);
    auto x = random_signal(n, 11u + log2n);
    // A negative mean puts the DC bin at phase π.
    for (auto& v : x)
        v -= 0.3f;
    std::vector<float> re(h), im(h), mag(h), ph(h);
    for (int k = 0; k < h; ++k) {
        re[k] = mag[k] = x[2 * k];
        im[k] = ph[k] = x[2 * k + 1];
    }
    fft->real_forward(re.data(), im.data());
    fft->polar_forward(mag.data(), ph.data());

    // The magnitude drops the sign of DC, which moves into the phase. Slot 0 of the polar form has
    // no place for Nyquist, so im[0] has no counterpart here.
    EXPECT_NEAR(mag[0], std::fabs(re[0]), 1e-4f);
    EXPECT_FLOAT_EQ(ph[0], static_cast<float>(M_PI));
    for (int k = 1; k < h; ++k) {
        // The tolerance grows with the bin and with n. The floor of 1 keeps it from shrinking to
        // nothing on very small bins.
        const float scale = std::max(1.0f, mag[k]);
        EXPECT_NEAR(mag[k] * std::cos(ph[k]), re[k], 2e-5f * scale * n) << k;
        EXPECT_NEAR(mag[k] * std::sin(ph[k]), im[k], 2e-5f * scale * n) << k;
    }

    // Inverse of the polar spectrum: the input without its Nyquist component, times 2n.
    const float nyquist = im[0] / (2.0f * n);
    // The Nyquist component alternates in sign from sample to sample: +nyquist at even indices,
    // -nyquist at odd ones. Taking it out therefore subtracts it from x[2k] and adds it to x[2k +
    // 1].
    fft->polar_inverse(mag.data(), ph.data());
    double err = 0;
    for (int k = 0; k < h; ++k) {
        err = std::max(err, double(std::fabs(mag[k] / (2.0f * n) - (x[2 * k] - nyquist))));
        err = std::max(err, double(std::fabs(ph[k] / (2.0f * n) - (x[2 * k + 1] + nyquist))));
    }
    EXPECT_LE(err, 1e-5);
}

TEST_P(FFTSizes, ComplexIsThePlainDFT)
{
    const int log2n = GetParam();
    const int n = 1 << log2n;
    FFTPtr fft(kit::FFT::create(log2n));
    ASSERT_TRUE(fft);
    const auto a = random_signal(n, 3u + log2n);
    const auto b = random_signal(n, 5u + log2n);
    std::vector<cd> xc(n);
    for (int i = 0; i < n; ++i)
        xc[i] = cd(a[i], b[i]);
    const auto ref = naive_dft(xc, -1);
    double ref_max = 0;
    for (const auto& v : ref)
        ref_max = std::max(ref_max, std::abs(v));

    // The transform works in place, so it gets copies; xc keeps the input for the round-trip
    // check. This pair has no factor 2, and its round trip scales by n only.
    std::vector<float> re(a), im(b);
    fft->complex_forward(re.data(), im.data());
    double err = 0;
    for (int k = 0; k < n; ++k)
        err = std::max(err, std::abs(cd(re[k], im[k]) - ref[k]));
    EXPECT_LE(err / ref_max, 1e-5);

    fft->complex_inverse(re.data(), im.data());
    double rt = 0;
    for (int k = 0; k < n; ++k)
        rt = std::max(rt, std::abs(cd(re[k], im[k]) / double(n) - xc[k]));
    EXPECT_LE(rt, 1e-5);
}

// Memory from fft_alloc goes back through fft_free, so the array pointer must not fall back on its
// default delete[].
struct FFTFree {
    void operator()(float* p) const { kit::fft_free(p); }
};
using Aligned = std::unique_ptr<float[], FFTFree>;

// The plain transforms are the split-layout ones without the layout and the factor 2, bit for bit,
// whether the buffers run straight through FFTW (aligned, out of place) or through the object's own
// (misaligned, or one buffer for both sides); the inverse ignores the imaginary parts of DC and
// Nyquist, as the split layout has no room for them.
TEST_P(FFTSizes, PlainRealMatchesTheSplitLayoutBitForBit)
{
    const int log2n = GetParam();
    const int n = 1 << log2n, h = n / 2;
    FFTPtr fft(kit::FFT::create(log2n));
    ASSERT_TRUE(fft);
    const auto x = random_signal(n, 17u + log2n);

    std::vector<float> re(h), im(h);
    for (int k = 0; k < h; ++k) {
        re[k] = x[2 * k];
        im[k] = x[2 * k + 1];
    }
    fft->real_forward(re.data(), im.data());
    // The plain spectrum holds n/2 + 1 interleaved complex bins, which takes n + 2 floats: 17 bins
    // and 34 floats for n = 32. Nyquist moves from im[0] to its own bin at index n. Halving only
    // changes the exponent of a float, so exact comparison remains possible.
    std::vector<float> expected(n + 2);
    expected[0] = re[0] / 2.0f;
    expected[1] = 0.0f;
    expected[n] = im[0] / 2.0f;
    expected[n + 1] = 0.0f;
    for (int k = 1; k < h; ++k) {
        expected[2 * k] = re[k] / 2.0f;
        expected[2 * k + 1] = im[k] / 2.0f;
    }

    // Direct: FFTW's own buffers. Offset: one float in, so misaligned. Same: one buffer in place.
    Aligned time(kit::fft_alloc(n)), spec(kit::fft_alloc(n + 2));
    ASSERT_TRUE(time && spec);
    std::copy(x.begin(), x.end(), time.get());
    // The offset buffers have one spare float in front. The shared buffer needs n + 2 floats
    // because the spectrum is two longer than the signal it replaces.
    std::vector<float> offset_time(n + 1), offset_spec(n + 3), same(n + 2);
    std::copy(x.begin(), x.end(), offset_time.begin() + 1);
    std::copy(x.begin(), x.end(), same.begin());

    fft->forward_r2c(time.get(), spec.get());
    fft->forward_r2c(offset_time.data() + 1, offset_spec.data() + 1);
    fft->forward_r2c(same.data(), same.data());
    EXPECT_EQ(std::vector<float>(spec.get(), spec.get() + n + 2), expected);
    EXPECT_EQ(std::vector<float>(offset_spec.begin() + 1, offset_spec.end()), expected);
    EXPECT_EQ(same, expected);
    EXPECT_TRUE(std::equal(x.begin(), x.end(), time.get())) << "the forward keeps its input";

    // Inverse of an arbitrary spectrum, against real_inverse on the same values.
    const auto y = random_signal(n + 2, 19u + log2n);
    // Slot 0 takes the real parts y[0] and y[n]. The random values y[1] and y[n + 1] are left out
    // here but stay in the input of inverse_c2r, so equal results show that they have no effect.
    for (int k = 0; k < h; ++k) {
        re[k] = k == 0 ? y[0] : y[2 * k];
        im[k] = k == 0 ? y[n] : y[2 * k + 1];
    }
    fft->real_inverse(re.data(), im.data());
    // No halving here: given the same spectrum values, both inverses scale alike. The factor 2
    // belongs to the split forward alone.
    std::vector<float> expected_time(n);
    for (int k = 0; k < h; ++k) {
        expected_time[2 * k] = re[k];
        expected_time[2 * k + 1] = im[k];
    }
    std::copy(y.begin(), y.end(), spec.get());
    fft->inverse_c2r(spec.get(), time.get());
    EXPECT_EQ(std::vector<float>(time.get(), time.get() + n), expected_time);
    std::copy(y.begin(), y.end(), offset_spec.begin() + 1);
    fft->inverse_c2r(offset_spec.data() + 1, offset_time.data() + 1);
    EXPECT_EQ(std::vector<float>(offset_time.begin() + 1, offset_time.end()), expected_time);
    std::copy(y.begin(), y.end(), same.begin());
    fft->inverse_c2r(same.data(), same.data());
    EXPECT_EQ(std::vector<float>(same.begin(), same.begin() + n), expected_time);

    // Round trip through the plain pair: n times the signal.
    std::copy(x.begin(), x.end(), time.get());
    fft->forward_r2c(time.get(), spec.get());
    fft->inverse_c2r(spec.get(), time.get());
    double rt = 0;
    for (int i = 0; i < n; ++i)
        rt = std::max(rt, std::abs(time[i] / double(n) - x[i]));
    EXPECT_LE(rt, 1e-5);
}

// Range excludes its end, hence the + 1. Test names show the size, so parameter 10 reads as 1024.
INSTANTIATE_TEST_SUITE_P(AllSizes, FFTSizes, ::testing::Range(kit::kFFTMinLog2, kit::kFFTMaxLog2 + 1),
                         [](const auto& p) { return std::to_string(1 << p.param); });

// A refused size comes back as a null pointer, which is why the other tests check the pointer
// before using it.
TEST(FFT, RefusesSizesOutsideTheKitRange)
{
    for (int log2n : {-1, 0, 4, 14, 31})
        EXPECT_EQ(kit::FFT::create(log2n), nullptr) << log2n;
}

// The object and all buffers exist before the counted block, so only the transforms themselves are
// measured. For 2^11 = 2048 points the split arrays hold 1024 floats, the complex ones 2048 and
// the plain spectra 2050. Separate aligned buffers and a single shared one are both used, as they
// may take different paths.
TEST(FFT, TransformsNeverAllocate)
{
    FFTPtr fft(kit::FFT::create(11));
    ASSERT_TRUE(fft);
    std::vector<float> re(1024, 0.5f), im(1024, -0.25f), cre(2048, 0.1f), cim(2048, 0.2f);
    Aligned time(kit::fft_alloc(2048)), spec(kit::fft_alloc(2050));
    std::vector<float> plain(2050, 0.1f);
    EXPECT_NO_ALLOCATIONS({
        fft->forward_r2c(time.get(), spec.get());
        fft->inverse_c2r(spec.get(), time.get());
        fft->forward_r2c(plain.data(), plain.data());
        fft->inverse_c2r(plain.data(), plain.data());
        fft->real_forward(re.data(), im.data());
        fft->real_inverse(re.data(), im.data());
        fft->polar_forward(re.data(), im.data());
        fft->polar_inverse(re.data(), im.data());
        fft->complex_forward(cre.data(), cim.data());
        fft->complex_inverse(cre.data(), cim.data());
    });
}

// Engines are created on several threads at once; plan creation must be safe and every object
// must compute the same result.
TEST(FFT, ConcurrentCreationGivesIdenticalTransforms)
{
    constexpr int kThreads = 8;
    // Sized before the threads start, so each thread writes its own element without a lock and the
    // vector never reallocates.
    std::vector<std::vector<float>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &results] {
            // Every thread walks the sizes in the same order, which makes simultaneous creation of
            // equal sizes likely.
            for (int log2n = kit::kFFTMaxLog2; log2n >= kit::kFFTMinLog2; --log2n) {
                FFTPtr fft(kit::FFT::create(log2n));
                // A failed creation leaves this thread's result empty, and the size check after
                // the join reports it.
                if (!fft)
                    return;
                if (log2n == 10) {
                    std::vector<float> re(512), im(512);
                    for (int k = 0; k < 512; ++k) {
                        re[k] = std::sin(0.01f * k);
                        im[k] = std::cos(0.03f * k);
                    }
                    fft->real_forward(re.data(), im.data());
                    // Appends im to re, giving 512 + 512 = 1024 floats to compare.
                    re.insert(re.end(), im.begin(), im.end());
                    results[t] = re;
                }
            }
        });
    }
    // All threads must finish before the results are read.
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(results[t].size(), 1024u);
        EXPECT_EQ(results[t], results[0]);
    }
}

}  // namespace
