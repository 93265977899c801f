/*
 * Checks the kit helpers that work on blocks of samples: interleaving, int16 conversion, peak, dot
 * products, gain ramps and crossfades. The tests share no state; each builds its own input, passes
 * raw pointers and a count to a helper, and compares the result with hand-worked values, a plain
 * loop or a simpler helper. The length sweeps pass several multiples of four, so whole four-wide
 * steps and leftover samples both get their turn. Many inputs are exact in float, which lets those
 * checks use plain equality.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kit/vector.h"

namespace {

// Every length around the four-frame steps, against the plain per-sample moves.
TEST(KitVector, InterleaveRoundTrip)
{
    for (unsigned n = 0; n <= 19; ++n) {
        SCOPED_TRACE(n);
        std::vector<float> l(n), r(n), s(2 * n), l2(n), r2(n), expected(2 * n);
        for (unsigned i = 0; i < n; ++i) {
            l[i] = float(i) + 0.25f;
            r[i] = -float(i) - 0.5f;
            expected[2 * i] = l[i];
            expected[2 * i + 1] = r[i];
        }
        kit::interleave(l.data(), r.data(), s.data(), n);
        EXPECT_EQ(s, expected);
        kit::deinterleave(s.data(), l2.data(), r2.data(), n);
        EXPECT_EQ(l2, l);
        EXPECT_EQ(r2, r);
    }
}

TEST(KitVector, Int16ConversionClipsAndScales)
{
    const std::vector<float> in = {0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.5f};
    std::vector<int16_t> q(in.size());
    kit::float_to_int16(in.data(), q.data(), static_cast<unsigned>(in.size()));
    // The scale on the way out is 32767: 0.5 gives 16383.5, rounded to 16384, and -1 gives -32767.
    // Only input beyond full scale reaches -32768, as -2 does after clipping.
    EXPECT_EQ(q, (std::vector<int16_t>{0, 32767, -32767, 32767, -32768, 16384}));
    std::vector<float> back(q.size());
    kit::int16_to_float(q.data(), back.data(), static_cast<unsigned>(q.size()));
    // The way back divides by 32768, not 32767: 16384 / 32768 is exactly 0.5, and -32768 gives
    // exactly -1.
    EXPECT_FLOAT_EQ(back[5], 0.5f);
    EXPECT_FLOAT_EQ(back[4], -1.0f);
}

TEST(KitVector, PeakAndDotProduct)
{
    const std::vector<float> x = {0.1f, -0.9f, NAN, 0.5f};
    EXPECT_FLOAT_EQ(kit::peak(x.data(), 4), 0.9f);
    EXPECT_EQ(kit::peak(x.data(), 0), 0.0f);
    const std::vector<float> a = {1, 2, 3}, b = {4, -5, 6};
    EXPECT_FLOAT_EQ(kit::dot_product(a.data(), b.data(), 3), 12.0f);
}

// The largest magnitude wherever it stands among the four-sample steps and the tail; NaN is
// skipped in any position, infinity wins, negative zero reads as zero.
TEST(KitVector, PeakFindsTheLargestMagnitudeInEveryPosition)
{
    for (unsigned n = 1; n <= 13; ++n)
        for (unsigned at = 0; at < n; ++at) {
            SCOPED_TRACE(testing::Message() << n << " " << at);
            std::vector<float> x(n);
            for (unsigned i = 0; i < n; ++i)
                x[i] = (i % 2 ? -0.125f : 0.0625f) * float(i % 3);
            x[at] = -0.75f;
            EXPECT_EQ(kit::peak(x.data(), n), 0.75f);
            // With n == 1 the index wraps onto the peak itself, so nothing but NaN is left and the
            // result is 0.
            x[(at + 1) % n] = NAN;
            EXPECT_EQ(kit::peak(x.data(), n), n == 1 ? 0.0f : 0.75f);
            x[at] = -INFINITY;
            EXPECT_EQ(kit::peak(x.data(), n), INFINITY);
        }
    const std::vector<float> z = {-0.0f, -0.0f, -0.0f, -0.0f, -0.0f};
    const float p = kit::peak(z.data(), 5);
    EXPECT_EQ(p, 0.0f);
    // Negative zero compares equal to zero, so only the sign bit can tell them apart.
    EXPECT_FALSE(std::signbit(p));
}

// The multi-sum dot product over every tail length: exact on values whose sums are exact, within
// float rounding of a double-precision sum on random values, and the same on every call.
TEST(KitVector, DotProductMultiMatchesThePlainSum)
{
    std::vector<float> a(203), b(203);
    uint32_t s = 3;
    for (size_t i = 0; i < a.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        a[i] = float(double(s >> 8) / double(1u << 24) * 2.0 - 1.0);
        s = s * 1664525u + 1013904223u;
        b[i] = float(double(s >> 8) / double(1u << 24) * 2.0 - 1.0);
    }
    std::vector<float> ia(a.size()), ib(b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        // Products are whole numbers of magnitude 15 or less, so 203 of them stay within 3045.
        // Float holds such sums exactly, and the order of adding cannot change the result.
        ia[i] = float(int(i % 7) - 3);
        ib[i] = float(int(i % 5) + 1);
    }
    for (unsigned n = 0; n <= 203; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(kit::dot_product_multi(ia.data(), ib.data(), n), kit::dot_product(ia.data(), ib.data(), n));
        double ref = 0.0, mag = 0.0;
        for (unsigned i = 0; i < n; ++i) {
            ref += double(a[i]) * b[i];
            mag += std::fabs(double(a[i]) * b[i]);
        }
        const float got = kit::dot_product_multi(a.data(), b.data(), n);
        // The tolerance follows the sum of magnitudes because terms that cancel still leave their
        // rounding behind; the added 1.0 keeps it above zero for n = 0.
        EXPECT_NEAR(got, ref, 1e-6 * (mag + 1.0));
        EXPECT_EQ(got, kit::dot_product_multi(a.data(), b.data(), n));
    }
}

TEST(KitVector, RampAndCrossfadeAreLinearAcrossTheBlock)
{
    const unsigned n = 4;
    std::vector<float> ones(2 * n, 1.0f), twos(2 * n, 2.0f), out(2 * n);
    kit::volume_ramp(ones.data(), out.data(), 0.0f, 1.0f, n);
    // Frame i has gain i / 4 on both channels, so the end gain of 1 is not reached inside the
    // block.
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0.25f, 0.25f, 0.5f, 0.5f, 0.75f, 0.75f}));
    // old 1 → 0, new 0 → 1
    kit::crossfade(ones.data(), 1.0f, 0.0f, twos.data(), 0.0f, 1.0f, out.data(), n);
    EXPECT_EQ(out, (std::vector<float>{1, 1, 1.25f, 1.25f, 1.5f, 1.5f, 1.75f, 1.75f}));
}

}  // namespace
