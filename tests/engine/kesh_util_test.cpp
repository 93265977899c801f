#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "vocoder/kesh_util.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// ---- Conversions --------------------------------------------------------------------------------

TEST(KeshUtilConversions, MatchPythonMath)
{
    const std::string out = engine_test::run_python("kesh_util_ref.py");
    ASSERT_FALSE(out.empty()) << "reference script failed";
    const std::map<std::string, std::function<float(float)>> fns = {
        {"db_to_amp", kesh_util_db_to_amp},
        {"amp_to_db", kesh_util_amp_to_db},
        {"freq_to_midi", freq_to_midi},
        {"midi_to_freq", midi_to_freq},
        {"semitones_to_freq_ratio", semitones_to_freq_ratio},
        {"freq_to_mel", freq_to_mel},
        {"mel_to_freq", mel_to_freq},
        {"erb", kesh_util_get_erb},
    };
    std::istringstream lines(out);
    std::string name;
    double x, expected;
    int checked = 0;
    while (lines >> name >> x >> expected) {
        ASSERT_TRUE(fns.count(name)) << name;
        const double got = fns.at(name)(static_cast<float>(x));
        // Single precision with the engine's rounded constants (0.30103, 1.442695, 0.0014285714).
        EXPECT_NEAR(got, expected, 2e-6 * std::fabs(expected) + 2e-6) << name << "(" << x << ")";
        ++checked;
    }
    EXPECT_EQ(checked, 65);
}

TEST(KeshUtilConversions, ExactValuesAndEdges)
{
    EXPECT_EQ(kesh_util_amp_to_db(0.0f), -120.0f);
    EXPECT_EQ(kesh_util_amp_to_db(1.0f), 0.0f);
    EXPECT_TRUE(std::isnan(kesh_util_amp_to_db(-1.0f)));
    EXPECT_NEAR(kesh_util_db_to_amp(-6.0f), 0.501187f, 1e-6f);
    EXPECT_EQ(freq_to_midi(440.0f), 69.0f);
    EXPECT_NEAR(midi_to_freq(60.0f), 261.6256f, 1e-4f);
    EXPECT_EQ(semitones_to_freq_ratio(12.0f), 2.0f);

    const float silent[8] = {};
    EXPECT_EQ(kesh_util_rms(silent, 8), -120.0f);
    EXPECT_EQ(kesh_util_rms(silent, 0), -120.0f);
    const float tiny[2] = {1e-30f, 0.0f};  // squares underflow to 0
    EXPECT_EQ(kesh_util_rms(tiny, 2), -120.0f);
    std::vector<float> sine(4800);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<float>(std::sin(2 * kPi * 100 * i / 48000.0));
    EXPECT_NEAR(kesh_util_rms(sine.data(), 4800), -3.0103f, 1e-3f);
    const float small[4] = {1e-7f, -1e-7f, 1e-7f, -1e-7f};  // −140 dB, floored
    EXPECT_EQ(kesh_util_rms(small, 4), -120.0f);

    struct {
        int rate;
        double seconds;
        int samples;
    } const secs[] = {{48000, 0.5, 24000}, {10, 0.25, 3}, {10, -0.25, -3}, {44100, 1.0 / 44100 * 0.49, 0},
                      {48000, 1e9, 2147483647}, {48000, -1e9, -2147483647 - 1}, {48000, std::nan(""), 0}};
    for (const auto& c : secs)
        EXPECT_EQ(time_secs_to_samples(c.rate, c.seconds), c.samples) << c.rate << " " << c.seconds;
    EXPECT_DOUBLE_EQ(samples_to_time_secs(24000, 48000), 0.5);
    EXPECT_EQ(samples_to_time_secs(100, 0), 0.0);
}

// The vectorising log2 stays within a few float roundings of the exact value over the whole normal
// range (subnormals included), never decreases as x grows (the dB spectra compare neighbours),
// hits powers of two exactly and keeps libm's special values.
TEST(KeshUtilConversions, FastLog2AccurateMonotonicAndSpecial)
{
    // Where the FPU treats subnormals as zero (the engine's setting), they give −∞ like 0.
    volatile float subnormal = 1e-40f;
    const bool daz = !(subnormal > 0.0f);
    const int lowest = daz ? -126 : -149;
    if (daz) {
        EXPECT_EQ(kesh_util_log2(subnormal), -INFINITY);
    }
    std::vector<float> xs;
    for (int k = lowest; k <= 127; ++k)
        EXPECT_EQ(kesh_util_log2(std::ldexp(1.0f, k)), static_cast<float>(k)) << k;
    std::mt19937 g(11);
    std::uniform_real_distribution<double> e(lowest + 0.0, 127.9);
    for (int i = 0; i < 200000; ++i)
        xs.push_back(static_cast<float>(std::exp2(e(g))));
    // Either side of the mantissa's split at √2 and of 1, ulp by ulp.
    for (float c : {1.41421356f, 1.0f, 0.70710678f}) {
        float x = c, y = c;
        for (int i = 0; i < 400; ++i) {
            xs.push_back(x);
            xs.push_back(y);
            x = std::nextafter(x, 0.0f);
            y = std::nextafter(y, 4.0f);
        }
    }
    std::sort(xs.begin(), xs.end());
    float previous = -INFINITY;
    for (float x : xs) {
        const double exact = std::log2(static_cast<double>(x));
        const float got = kesh_util_log2(x);
        const double ulp = std::fabs(std::nextafter(static_cast<float>(exact), INFINITY) - static_cast<float>(exact));
        ASSERT_LE(std::fabs(got - exact), 3.0 * ulp) << x;
        ASSERT_GE(got, previous) << x;
        previous = got;
    }
    EXPECT_EQ(kesh_util_log2(0.0f), -INFINITY);
    EXPECT_EQ(kesh_util_log2(-0.0f), -INFINITY);
    EXPECT_EQ(kesh_util_log2(INFINITY), INFINITY);
    EXPECT_TRUE(std::isnan(kesh_util_log2(NAN)));
    EXPECT_TRUE(std::isnan(kesh_util_log2(-1.0f)));
    EXPECT_TRUE(std::isnan(kesh_util_log2(-INFINITY)));
}

// The log10 is the exact value rounded once to float (the reference: libm's double log10,
// rounded), scalar and four at a time with the same bits. A value whose exact logarithm lies a
// hair from a float rounding boundary may round either way: at most one float step, and rare.
// DISABLED_Log10EveryPositiveFloat below sweeps all 2^31 positive finite floats (run it with
// --gtest_also_run_disabled_tests).
struct log10_sweep {
    uint64_t checked = 0;
    uint64_t off_by_one_step = 0;
    uint64_t wrong = 0;  // further off, or the four-lane form's bits differ from the scalar form's
};

log10_sweep sweep_log10(uint32_t first, uint32_t last, uint32_t stride)
{
    log10_sweep s;
    std::vector<float> x, y(1027);
    auto flush = [&] {
        // An odd count: the last values take the scalar tail.
        const int n = static_cast<int>(x.size());
        kesh_util_log10f_array(x.data(), y.data(), n);
        for (int i = 0; i < n; ++i) {
            const float got = kesh_util_log10f(x[i]);
            const float want = static_cast<float>(std::log10(static_cast<double>(x[i])));
            ++s.checked;
            if (std::bit_cast<uint32_t>(y[i]) != std::bit_cast<uint32_t>(got))
                ++s.wrong;
            else if (got != want)
                ++(got == std::nextafter(want, got) ? s.off_by_one_step : s.wrong);
        }
        x.clear();
    };
    for (uint64_t u = first; u <= last; u += stride) {
        x.push_back(std::bit_cast<float>(static_cast<uint32_t>(u)));
        if (x.size() == 1027)
            flush();
    }
    flush();
    return s;
}

TEST(KeshUtilConversions, Log10IsTheExactValueRoundedOnce)
{
    // Every mantissa at the smallest and largest exponents and either side of 1, then a stride
    // over all positive normal floats.
    for (int e : {-126, -1, 0, 1, 127}) {
        const uint32_t base = static_cast<uint32_t>(e + 127) << 23;
        const log10_sweep s = sweep_log10(base, base | 0x7fffffu, 1);
        EXPECT_EQ(s.wrong, 0u) << "exponent " << e;
        EXPECT_LE(s.off_by_one_step, 2u) << "exponent " << e;
    }
    const log10_sweep all = sweep_log10(0x00800000u, 0x7f7fffffu, 4099);
    EXPECT_EQ(all.wrong, 0u);
    EXPECT_EQ(all.off_by_one_step, 0u);

    // Exact where the logarithm is exact.
    EXPECT_EQ(std::bit_cast<uint32_t>(kesh_util_log10f(1.0f)), 0u);
    float power = 1.0f;
    for (int k = 0; k <= 10; ++k, power *= 10.0f)
        EXPECT_EQ(kesh_util_log10f(power), static_cast<float>(k)) << "10^" << k;

    // Values that are no positive normal number, between normal ones and in place (y = x): what
    // std::log10 gives them.
    std::vector<float> x = {0.0f, 3.0f, -0.0f, 1e-40f, FLT_MIN, 1.0f, FLT_MAX, INFINITY, -1.0f, -INFINITY,
                            -1e-40f, std::nanf(""), 0.1f, 7e-30f, 2.5e30f, 1e-45f};
    const std::vector<float> in = x;
    kesh_util_log10f_array(x.data(), x.data(), static_cast<int>(x.size()));
    for (size_t i = 0; i < in.size(); ++i) {
        const float got = kesh_util_log10f(in[i]);
        EXPECT_TRUE(std::bit_cast<uint32_t>(x[i]) == std::bit_cast<uint32_t>(got) || (std::isnan(x[i]) && std::isnan(got)))
            << in[i];
        const bool normal = in[i] >= FLT_MIN && in[i] <= FLT_MAX;
        if (!normal) {
            EXPECT_TRUE(std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(std::log10(in[i])) ||
                        (std::isnan(got) && std::isnan(std::log10(in[i]))))
                << in[i];
        }
    }
}

// The four-lane log2 gives the scalar one's bits for every float of a few exponents (subnormals
// included), a stride over all floats of both signs and the special values.
TEST(KeshUtilConversions, Log2ArraySameBitsAsScalar)
{
    std::vector<float> x;
    for (uint32_t base : {0x00000000u, 0x00800000u, 0x3f000000u, 0x3f800000u, 0x7f000000u})
        for (uint32_t m = 0; m <= 0x7fffffu; m += 3)
            x.push_back(std::bit_cast<float>(base | m));
    for (uint64_t u = 0; u <= 0xffffffffu; u += 65537)
        x.push_back(std::bit_cast<float>(static_cast<uint32_t>(u)));
    x.insert(x.end(), {0.0f, -0.0f, INFINITY, -INFINITY, std::nanf(""), -1.0f, FLT_MAX, FLT_MIN, 1e-45f});
    std::vector<float> y(x.size());
    kesh_util_log2_array(x.data(), y.data(), static_cast<int>(x.size()));
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(y[i]), std::bit_cast<uint32_t>(kesh_util_log2(x[i]))) << x[i];
}

// Both paths of the log arrays (eight lanes where the processor has AVX2, four otherwise) give the
// scalar forms' bits: every mantissa of a few exponents, a stride over all floats of both signs,
// the special values among normal ones (a lane of each kind in every position of a group) and
// counts that leave a scalar tail; in place too. The fused sums (a serial sum; a spectrum's first
// moment and sum) are the plain loops' to the bit whether shorter or longer than the logarithms'
// pass, and leave the logarithms as they were.
TEST(KeshUtilConversions, LogArraysSameBitsOnEveryPath)
{
    auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
    std::vector<float> x;
    for (uint32_t base : {0x00000000u, 0x00800000u, 0x3f000000u, 0x3f800000u, 0x7f000000u})
        for (uint32_t m = 0; m <= 0x7fffffu; m += 5)
            x.push_back(std::bit_cast<float>(base | m));
    for (uint64_t u = 0; u <= 0xffffffffu; u += 65537)
        x.push_back(std::bit_cast<float>(static_cast<uint32_t>(u)));
    const float specials[] = {0.0f, -0.0f, INFINITY, -INFINITY, std::nanf(""), -1.0f, FLT_MAX, FLT_MIN, 1e-45f, 1e-40f};
    for (int pos = 0; pos < 8; ++pos)
        for (float v : specials) {
            for (int j = 0; j < 8; ++j)
                x.push_back(j == pos ? v : 0.37f + static_cast<float>(j));
        }
    const bool wide = kesh_util_use_wide_lanes(true);
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "wide path where available" : "four-lane path");
        kesh_util_use_wide_lanes(on);
        for (int n : {static_cast<int>(x.size()), 13, 7}) {
            std::vector<float> y2(static_cast<size_t>(n)), y10(static_cast<size_t>(n));
            kesh_util_log2_array(x.data(), y2.data(), n);
            kesh_util_log10f_array(x.data(), y10.data(), n);
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(bits(y2[static_cast<size_t>(i)]), bits(kesh_util_log2(x[static_cast<size_t>(i)]))) << x[i];
                const float want = kesh_util_log10f(x[static_cast<size_t>(i)]);
                ASSERT_TRUE(bits(y10[static_cast<size_t>(i)]) == bits(want) || (std::isnan(want) && std::isnan(y10[i])))
                    << x[i];
            }
            std::vector<float> in_place(x.begin(), x.begin() + n);
            kesh_util_log10f_array(in_place.data(), in_place.data(), n);
            ASSERT_EQ(std::memcmp(in_place.data(), y10.data(), sizeof(float) * static_cast<size_t>(n)), 0);
            in_place.assign(x.begin(), x.begin() + n);
            kesh_util_log2_array(in_place.data(), in_place.data(), n);
            ASSERT_EQ(std::memcmp(in_place.data(), y2.data(), sizeof(float) * static_cast<size_t>(n)), 0);
        }
        // Terms of mixed sizes, so that any other order of the additions rounds differently.
        std::mt19937 g(17);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> a(3000);
        for (size_t i = 0; i < a.size(); ++i)
            a[i] = u(g) * (i % 3 == 0 ? 1e4f : 1e-3f);
        std::vector<float> mags(1024);
        for (float& v : mags)
            v = std::fabs(u(g)) + 1e-6f;
        std::vector<float> want(mags.size());
        kesh_util_log10f_array(mags.data(), want.data(), static_cast<int>(mags.size()));
        for (int n : {1024, 1021, 5, 0})
            for (int m : {1024, 1000, 3000, 9, 1, 0}) {
                float plain = 0.25f;
                for (int i = 0; i < m; ++i)
                    plain += a[static_cast<size_t>(i)];
                std::vector<float> y(mags.size(), -7.0f);
                const float got = kesh_util_log10f_array_and_sum(mags.data(), y.data(), n, a.data(), m, 0.25f);
                ASSERT_EQ(bits(got), bits(plain)) << n << " values, " << m << " terms";
                ASSERT_EQ(std::memcmp(y.data(), want.data(), sizeof(float) * static_cast<size_t>(n)), 0) << n;
                ASSERT_EQ(y[static_cast<size_t>(n < 1024 ? n : 0)], n < 1024 ? -7.0f : want[0]);
            }
        // The first moment and sum of a spectrum's bins from … to − 1 along with its log2.
        std::vector<float> want2(mags.size());
        kesh_util_log2_array(mags.data(), want2.data(), static_cast<int>(mags.size()));
        const float hz = 23.4375f;
        for (int n : {1024, 1021, 5})
            for (auto [from, to] : {std::pair{0, 426}, {254, 426}, {255, 1024}, {3, 4}, {7, 7}, {0, 1024}}) {
                if (to > n)
                    continue;
                float w = 0.5f, t = 0.25f;
                for (int i = from; i < to; ++i) {
                    w += static_cast<float>(i) * hz * mags[static_cast<size_t>(i)];
                    t += mags[static_cast<size_t>(i)];
                }
                float gw = 0.5f, gt = 0.25f;
                std::vector<float> y(mags.size(), -7.0f);
                kesh_util_log2_array_and_moment(mags.data(), y.data(), n, from, to, hz, &gw, &gt);
                ASSERT_EQ(bits(gw), bits(w)) << n << " values, bins " << from << " to " << to;
                ASSERT_EQ(bits(gt), bits(t)) << n << " values, bins " << from << " to " << to;
                ASSERT_EQ(std::memcmp(y.data(), want2.data(), sizeof(float) * static_cast<size_t>(n)), 0) << n;
            }
    }
    kesh_util_use_wide_lanes(wide);
}

TEST(KeshUtilConversions, DISABLED_Log10EveryPositiveFloat)
{
    constexpr uint32_t kThreads = 4;
    std::atomic<uint64_t> wrong{0}, off{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &wrong, &off] {
            const uint32_t first = 0x00800000u + t * (0x7f000000u / kThreads);
            const log10_sweep s = sweep_log10(first, first + 0x7f000000u / kThreads - 1, 1);
            wrong += s.wrong;
            off += s.off_by_one_step;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_LE(off.load(), 16u);  // of 2,130,706,432
}

TEST(KeshUtilConversions, SliderMapping)
{
    struct {
        float position, db;
    } const pairs[] = {{0.0f, -48.0f}, {0.25f, -30.0f}, {0.5f, -12.0f}, {0.75f, -1.5f}, {1.0f, 9.0f}};
    for (const auto& p : pairs) {
        EXPECT_FLOAT_EQ(tesmar_util_convert_slider_val_to_db(p.position), p.db) << p.position;
        EXPECT_FLOAT_EQ(tesmar_util_convert_db_to_slider_val(p.db), p.position) << p.db;
    }
    EXPECT_EQ(tesmar_util_convert_db_to_slider_val(20.0f), 1.0f);
    EXPECT_EQ(tesmar_util_convert_db_to_slider_val(-60.0f), 0.0f);
    for (float pos = 0.0f; pos <= 1.0f; pos += 0.01f)
        EXPECT_NEAR(tesmar_util_convert_db_to_slider_val(tesmar_util_convert_slider_val_to_db(pos)), pos, 1e-6f);
}

TEST(KeshUtilConversions, IntegerHelpers)
{
    struct {
        int n, log2;
    } const sizes[] = {{64, 6}, {128, 7}, {256, 8}, {512, 9}, {1024, 10}, {2048, 11}, {4096, 12}, {8192, 13},
                       {32, 1024}, {1000, 1024}, {16384, 1024}, {0, 1024}, {-64, 1024}};
    for (const auto& s : sizes)
        EXPECT_EQ(kesh_util_calc_log_fft_size(s.n), s.log2) << s.n;

    struct {
        int a, n, wrapped;
    } const wraps[] = {{-1, 10, 9}, {0, 10, 0}, {9, 10, 9}, {10, 10, 0}, {25, 10, 5}, {3, 0, 0}, {3, -4, 0}};
    for (const auto& w : wraps)
        EXPECT_EQ(tesmar_wrap_int_in_range(w.a, w.n), w.wrapped) << w.a << " mod " << w.n;

    EXPECT_EQ(kesh_util_constrain_int_val(-5, 0, 10), 0);
    EXPECT_EQ(kesh_util_constrain_int_val(15, 0, 10), 10);
    EXPECT_EQ(kesh_util_constrain_int_val(5, 0, 10), 5);
    EXPECT_EQ(kesh_util_constrain_int_val(5, 8, 2), 8);  // the low bound is tested first
    EXPECT_TRUE(tesmar_util_is_close_enough(1.0f, 1.05f, 0.1f));
    EXPECT_FALSE(tesmar_util_is_close_enough(1.0f, 1.1f, 0.1f));
    EXPECT_STREQ(get_platform_name(), "linux");
}

// ---- Tables and interpolation -------------------------------------------------------------------

TEST(KeshUtilTables, ExpAndSinTables)
{
    initialize_tables();
    for (int k = 0; k < EXP_TABLE_SIZE; ++k)
        EXPECT_NEAR(exp_table[k], std::exp(k / 64.0 - 8.0), 1e-7 * std::exp(k / 64.0 - 8.0)) << k;
    EXPECT_NEAR(exp_table[1024], 2980.958f, 1e-3f);
    for (int k = 0; k < SIN_TABLE_SIZE; ++k)
        EXPECT_NEAR(sin_table[k], std::sin(2 * kPi * k / 1024), 1e-7) << k;
}

TEST(KeshUtilTables, CosineTables)
{
    cos_table* t = init_cos_table();
    ASSERT_NE(t, nullptr);
    const cos_table* shared = get_static_cos_table();
    EXPECT_EQ(shared, get_static_cos_table());
    EXPECT_EQ(t->size, 1024);
    EXPECT_FLOAT_EQ(t->phase_scale, 162.97466f);
    EXPECT_EQ(std::memcmp(t->cos, shared->cos, 1025 * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(t->sin, shared->sin, 1025 * sizeof(float)), 0);
    for (int k = 0; k < 1024; ++k) {
        EXPECT_NEAR(t->cos[k], std::cos(2 * kPi * k / 1024), 1e-6) << k;  // angle rounded to float
        EXPECT_NEAR(t->sin[k], std::sin(2 * kPi * k / 1024), 1e-6) << k;
    }
    EXPECT_EQ(t->cos[1024], 1.0f);
    EXPECT_FLOAT_EQ(t->sin[1024], 1.7484555e-07f);

    // Phase wrapping in cycles: negative phases, whole cycles, a wrap to exactly 1.
    struct {
        float phase, value;
    } const phases[] = {{0.0f, 1.0f},      {0.25f, 0.0f},  {-0.75f, 0.0f}, {-1.0f, 1.0f},   {0.5f, -1.0f},
                        {2.125f, 0.70711f}, {-2.5f, -1.0f}, {7.0f, 1.0f},   {-1e-9f, 1.0f},  {std::nanf(""), 1.0f}};
    for (const auto& p : phases) {
        EXPECT_NEAR(fast_cosine(t, p.phase), p.value, 1e-5f) << p.phase;
        EXPECT_NEAR(safer_faster_cosine_1024(t, p.phase), p.value, 1e-5f) << p.phase;
    }
    // Radians in [−π, π): the tables read at φ + π.
    double worst = 0;
    for (int i = 0; i < 4000; ++i) {
        const float phi = static_cast<float>(-kPi + 2 * kPi * i / 4000.0);
        worst = std::fmax(worst, std::fabs(fast_cosine_from_phase(t, phi) - std::cos(phi + kPi)));
        worst = std::fmax(worst, std::fabs(fast_sine_from_phase(t, phi) - std::sin(phi + kPi)));
    }
    EXPECT_LT(worst, 1e-5);
    // Outside the documented range the index wraps instead of reading past the table.
    EXPECT_NEAR(fast_cosine_from_phase(t, 3 * static_cast<float>(kPi)), 1.0f, 1e-4f);

    std::vector<float> positions = {0.0f, 0.5f, 511.25f, 1023.5f, 1024.0f, -0.5f, 2048.75f};
    for (float p : positions)
        EXPECT_NEAR(linear_interp_safe_1024(t->cos, p), std::cos(2 * kPi * p / 1024), 1e-5) << p;
    free_cos_table(t);
}

TEST(KeshUtilTables, PolarToRectInPlace)
{
    const cos_table* t = get_static_cos_table();
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> ph(-40.0f, 40.0f), mag(0.0f, 10.0f);
    constexpr int n = 257;
    std::vector<float> m(n), p(n), expect_re(n), expect_im(n);
    for (int k = 0; k < n; ++k) {
        m[k] = mag(rng);
        p[k] = ph(rng);
        expect_re[k] = m[k] * std::cos(p[k]);
        expect_im[k] = m[k] * std::sin(p[k]);
    }
    p[0] = 0.0f;
    p[1] = static_cast<float>(2 * kPi);
    p[2] = -1e-8f;
    for (int k = 0; k < 3; ++k) {
        expect_re[k] = m[k] * std::cos(p[k]);
        expect_im[k] = m[k] * std::sin(p[k]);
    }
    // The engine passes the magnitude array as the real output and the phase array as imaginary.
    tesmar_util_pol_to_rect(t->cos, m.data(), p.data(), m.data(), p.data(), n);
    for (int k = 0; k < n; ++k) {
        EXPECT_NEAR(m[k], expect_re[k], 1e-4f) << k;
        EXPECT_NEAR(p[k], expect_im[k], 1e-4f) << k;
    }
}

TEST(KeshUtilTables, FastPowTable)
{
    engine_test::LogCapture log;
    powFastSetTable(-120.0f, 0.0f);
    powFastSetTable(-120.0f, 0.0f);  // same range: already filled, nothing to say
    EXPECT_TRUE(log.logged().empty());
    EXPECT_NEAR(powFastLookup(-6.0f), 0.501187f, 3e-6f);  // 0.0586 dB steps: ≤ 5.7e-6 relative
    double worst = 0;
    for (float db = -130.0f; db <= 10.0f; db += 0.0137f) {
        const double exact = std::pow(10.0, db / 20.0);
        worst = std::fmax(worst, std::fabs(powFastLookup(db) - exact) / exact);
    }
    EXPECT_LT(worst, 1e-5);
    EXPECT_FLOAT_EQ(powFastLookup(-0.5f), static_cast<float>(std::pow(10.0, -0.025)));  // exact power
    EXPECT_FLOAT_EQ(powFastLookup(-130.0f), static_cast<float>(std::pow(10.0, -6.5)));
    EXPECT_TRUE(std::isnan(powFastLookup(std::nanf(""))));

    // A different range does not rewrite the shared table.
    powFastSetTable(-60.0f, 12.0f);
    ASSERT_EQ(log.logged().size(), 1u);
    EXPECT_EQ(log.logged()[0].level, 3);
    EXPECT_NE(log.logged()[0].text.find("already set for -120.000000 to 0.000000"), std::string::npos);
    EXPECT_NEAR(powFastLookup(-100.0f), 1e-5f, 1e-10f);
    powFastSetTable(0.0f, 0.0f);
    EXPECT_EQ(log.logged().size(), 2u);
}

TEST(KeshUtilTables, InterpolationHelpers)
{
    const float tf[] = {0.0f, 10.0f, 20.0f, 40.0f};
    const double td[] = {0.0, 10.0, 20.0, 40.0};
    EXPECT_FLOAT_EQ(linear_interp_float(tf, 2.25f), 25.0f);
    EXPECT_DOUBLE_EQ(linear_interp_double(td, 1.5f), 15.0);
    EXPECT_FLOAT_EQ(linear_interp_two_values(0.25f, 4.0f, 8.0f), 5.0f);

    // Vertex of the parabola through three samples of −(x − 2.3)².
    auto y = [](float x) { return -(x - 2.3f) * (x - 2.3f); };
    EXPECT_NEAR(kesh_util_parabolic_interpolation(2, y(1), y(2), y(3)), 2.3f, 1e-5f);
    EXPECT_EQ(kesh_util_parabolic_interpolation(5, 1.0f, 1.0f, 1.0f), 5.0f);  // flat: no vertex

    const bpf_point bpf[] = {{0, 0.001f}, {2, 0.05f}, {4, 0.2f}, {8, 1.0f}};
    struct {
        float x, y;
    } const cases[] = {{3, 0.125f}, {-1, 0.001f}, {9, 1.0f}, {0, 0.001f}, {8, 1.0f}, {2, 0.05f}, {6, 0.6f}, {1, 0.0255f}};
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(kesh_util_bpf_lookup(bpf, 4, c.x), c.y) << c.x;
    EXPECT_FLOAT_EQ(kesh_util_bpf_lookup(bpf, 1, 5.0f), 0.001f);
}

// ---- Windowed sinc and lifter -------------------------------------------------------------------

TEST(KeshUtilSinc, TableShapeAndRefusals)
{
    sinc_table* t = init_sync_table(10);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, 4096);
    EXPECT_EQ(t->taps, 10);
    EXPECT_EQ(t->steps, 819.0f);
    EXPECT_NEAR(t->table[0], 1.0f, 1e-3f);
    EXPECT_EQ(t->table[4096], 0.0f);
    tesmar_util_sinc_destroy(t);
    tesmar_util_sinc_destroy(nullptr);

    engine_test::LogCapture log;
    for (int taps : {0, 1, 3, 24, -2})
        EXPECT_EQ(init_sync_table(taps), nullptr) << taps;
    EXPECT_EQ(log.logged().size(), 5u);
    for (int taps : {2, 4, 22}) {
        sinc_table* ok = init_sync_table(taps);
        EXPECT_NE(ok, nullptr) << taps;
        tesmar_util_sinc_destroy(ok);
    }
}

// Every set of tap weights sums to 1: the sets at the table's own positions (both lookups) and,
// for the interpolating lookup, at any position in between.
TEST(KeshUtilSinc, TapSetsSumToOne)
{
    for (int taps = 2; taps <= SINC_TABLE_MAX_TAPS; taps += 2) {
        sinc_table* t = init_sync_table(taps);
        ASSERT_NE(t, nullptr);
        float c[SINC_TABLE_MAX_TAPS];
        auto sum_error = [&](void (*coefs)(const sinc_table*, float*, float), float position) {
            coefs(t, c, position);
            double s = 0;
            for (int i = 0; i < taps; ++i)
                s += c[i];
            return std::fabs(s - 1);
        };
        double worst_table = 0, worst_between = 0;
        for (int p = 0; static_cast<float>(p) < t->steps; ++p) {
            const float position = static_cast<float>(p) / t->steps;
            worst_table = std::fmax(worst_table, sum_error(tesmar_calculate_sinc_coefs, position));
            worst_table = std::fmax(worst_table, sum_error(tesmar_calculate_sinc_coefs_interp, position));
        }
        std::mt19937 rng(taps);
        std::uniform_real_distribution<float> pos(0.0f, 1000.0f);
        for (int i = 0; i < 20000; ++i)
            worst_between = std::fmax(worst_between, sum_error(tesmar_calculate_sinc_coefs_interp, pos(rng)));
        EXPECT_LT(worst_table, 3e-7) << taps << " taps";
        EXPECT_LT(worst_between, 3e-7) << taps << " taps";
        if (taps == 10)
            std::printf("10-tap sets: worst |sum - 1| %.3g at table positions, %.3g between\n", worst_table,
                        worst_between);
        tesmar_util_sinc_destroy(t);
    }
}

// A band-limited sine read at fractional positions comes back as the sine.
TEST(KeshUtilSinc, InterpolatesSine)
{
    sinc_table* t = init_sync_table(10);
    ASSERT_NE(t, nullptr);
    std::vector<float> x(400);
    const double w = 2 * kPi * 0.05;  // 0.05 cycles per sample
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::sin(w * i));
    double worst = 0;
    for (float pos = 20.0f; pos < 380.0f; pos += 0.173f) {
        const int i = static_cast<int>(pos);
        const float y = tesmar_sinc_interpolate(t, &x[i - 4], pos);
        worst = std::fmax(worst, std::fabs(y - std::sin(w * pos)));
    }
    EXPECT_LT(worst, 2e-3);
    // A position exactly on a sample returns that sample.
    EXPECT_NEAR(tesmar_sinc_interpolate(t, &x[96], 100.0f), x[100], 1e-3f);
    tesmar_util_sinc_destroy(t);
}

TEST(KeshUtilSinc, Lifter)
{
    kesh_util_init_sinc_table(get_static_cos_table());
    kesh_util_init_sinc_table(nullptr);  // already filled; harmless

    // n = 512 at 44100 Hz and 200 Hz: L = trunc(512 / (200 / 86.13)) = 220.
    std::vector<float> c(512, 1.0f);
    EXPECT_EQ(kesh_util_sinc_lifter(c.data(), 512, 44100, 200.0f), 219);
    for (int i = 219; i < 512; ++i)
        ASSERT_EQ(c[i], 0.0f) << i;
    EXPECT_FLOAT_EQ(c[0], 1.0f);
    for (int i = 1; i < 219; ++i) {
        // Main lobe of a sinc from 0 to π times the raised bump 1.18 − 0.18·cos(2πu).
        const double u = i / 219.0;
        const double x = u * kPi;
        const double expect = std::sin(x) / x * (1.18 - 0.18 * std::cos(2 * kPi * u));
        EXPECT_NEAR(c[i], expect, 2e-3) << i;
    }

    // f0 of 0 or not a number: nothing cut but the last value; a negative f0 clears everything.
    std::vector<float> d(64, 1.0f);
    EXPECT_EQ(kesh_util_sinc_lifter(d.data(), 64, 48000, 0.0f), 63);
    EXPECT_EQ(d[63], 0.0f);
    std::fill(d.begin(), d.end(), 1.0f);
    EXPECT_EQ(kesh_util_sinc_lifter(d.data(), 64, 48000, -100.0f), -1);
    for (float v : d)
        EXPECT_EQ(v, 0.0f);
}

// The weights alone are the lifter applied to ones, bit for bit, and leave the rest of the array
// alone; the length is the one the lifter returns plus one. Lengths from none to all of n, and the
// quotients that are not numbers.
TEST(KeshUtilSinc, LifterWeightsAlone)
{
    kesh_util_init_sinc_table(nullptr);
    struct Case {
        int n, rate;
        float f0;
    } const cases[] = {{512, 44100, 200.0f},       {1024, 48000, 93.7f},   {1024, 48000, 1650.0f},
                       {1024, 48000, 23999.0f},    {1024, 48000, 48000.0f}, {512, 22050, 31.0f},
                       {64, 48000, 0.0f},          {64, 48000, -100.0f},   {64, 48000, std::nanf("")},
                       {64, 48000, INFINITY},      {2048, 48000, 3.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " at " << c.rate << " Hz, f0 " << c.f0);
        std::vector<float> ones(static_cast<size_t>(c.n), 1.0f), w(static_cast<size_t>(c.n), 7.0f);
        const int r = kesh_util_sinc_lifter(ones.data(), c.n, c.rate, c.f0);
        EXPECT_EQ(kesh_util_sinc_lifter_weights(w.data(), c.n, c.rate, c.f0), r);
        EXPECT_EQ(kesh_util_sinc_lifter_length(c.n, c.rate, c.f0), r + 1);
        for (int i = 0; i < c.n; ++i) {
            if (i < r)
                ASSERT_EQ(std::memcmp(&w[i], &ones[i], sizeof(float)), 0) << i;
            else
                ASSERT_EQ(w[i], 7.0f) << i;
        }
    }
    EXPECT_EQ(kesh_util_sinc_lifter_weights(nullptr, 64, 48000, 100.0f), -1);
    EXPECT_EQ(kesh_util_sinc_lifter_length(0, 48000, 100.0f), 0);
}

// ---- Array operations ---------------------------------------------------------------------------

TEST(KeshUtilArrays, PeaksAndExtremes)
{
    struct {
        std::vector<float> x;
        int max_pos, min_neg, first_neg;
    } const cases[] = {
        {{0, 2, 1, 2, 0}, 1, -1, 2},  // the minimum 1 is not below 1
        {{0, 1, 2, 3, 4}, -1, -1, -1},
        {{0, -1, 0, -3, 0, -3, 0}, -1, 3, 1},
        {{5, 3, 5}, -1, -1, 1},  // a minimum at 3 is not below 1
        {{1, 2}, -1, -1, -1},
        {{-5, -1, -5, 0.5f, 0}, 3, 2, 2},
    };
    for (const auto& c : cases) {
        const int n = static_cast<int>(c.x.size());
        EXPECT_EQ(kesh_util_find_max_positive_peak(c.x.data(), n), c.max_pos);
        EXPECT_EQ(kesh_util_find_min_negative_peak(c.x.data(), n), c.min_neg);
        EXPECT_EQ(kesh_util_find_first_negative_peak(c.x.data(), n), c.first_neg);
    }

    const float v[] = {3.0f, std::nanf(""), -7.0f, 5.0f, -7.0f};
    EXPECT_EQ(kesh_util_get_abs_max(v, 5), 7.0f);
    EXPECT_EQ(kesh_util_get_max(v, 5), 5.0f);
    EXPECT_EQ(kesh_util_get_min(v, 5), -7.0f);
    EXPECT_EQ(kesh_util_find_min_value(v, 5), -7.0f);
    EXPECT_EQ(tesmar_util_get_index_of_minimum(v, 5), 2);
    EXPECT_EQ(kesh_util_get_abs_max(v, 0), 0.0f);
    EXPECT_EQ(kesh_util_get_max(v, 0), -1e8f);
    EXPECT_EQ(kesh_util_get_min(v, 0), 1e8f);
    const float big[] = {2e8f, 3e8f};
    EXPECT_EQ(tesmar_util_get_index_of_minimum(big, 2), -1);

    // Spectrum ranges: bins round(f/bin_hz), end exclusive.
    std::vector<float> bins(64);
    for (int i = 0; i < 64; ++i)
        bins[i] = static_cast<float>(i);
    EXPECT_FLOAT_EQ(kesh_util_get_avg_val_for_spectrum_range(bins.data(), 10.0f, 24.0f, 76.0f), 4.5f);  // bins 2…7
    EXPECT_FLOAT_EQ(kesh_util_get_max_val_for_spectrum_range(bins.data(), 10.0f, 25.0f, 76.0f), 7.0f);  // 3…7
    EXPECT_FLOAT_EQ(kesh_util_get_min_val_for_spectrum_range(bins.data(), 10.0f, 25.0f, 76.0f), 3.0f);
    EXPECT_EQ(kesh_util_get_avg_val_for_spectrum_range(bins.data(), 10.0f, 50.0f, 50.0f), 0.0f);  // empty
    EXPECT_EQ(kesh_util_get_max_val_for_spectrum_range(bins.data(), 10.0f, 50.0f, 50.0f), -999990.0f);
    EXPECT_EQ(kesh_util_get_min_val_for_spectrum_range(bins.data(), 0.0f, 50.0f, 90.0f), 999990.0f);
}

// The four-lane extremes give the plain scans' values to the bit: NaN anywhere, every length
// around the lane width, and minima of zero whose sign follows the first zero.
TEST(KeshUtilArrays, ExtremesSameBitsAsThePlainScan)
{
    auto plain_abs_max = [](const std::vector<float>& x) {
        float m = 0.0f;
        for (float v : x)
            if (std::fabs(v) > m)
                m = std::fabs(v);
        return m;
    };
    auto plain_min = [](const std::vector<float>& x) {
        float m = 1e8f;
        for (float v : x)
            if (v < m)
                m = v;
        return m;
    };
    std::vector<std::vector<float>> cases;
    std::mt19937 g(5);
    std::normal_distribution<float> d(0.0f, 0.3f);
    for (int n = 0; n <= 37; ++n) {
        std::vector<float> x(static_cast<size_t>(n));
        for (float& v : x)
            v = d(g);
        cases.push_back(x);
        if (n > 0) {
            for (int at : {0, n / 2, n - 1}) {
                std::vector<float> y = x;
                y[static_cast<size_t>(at)] = std::nanf("");
                cases.push_back(y);
            }
            std::vector<float> zeros(static_cast<size_t>(n), 0.0f);
            for (int at : {0, n / 3, n - 1}) {
                std::vector<float> z = zeros;
                z[static_cast<size_t>(at)] = -0.0f;  // a −0 first, in the middle or last
                cases.push_back(z);
                for (float& v : z)
                    v = -v;
                cases.push_back(z);
                for (float& v : z)
                    v = std::fabs(v) + 2.0f;
                z[static_cast<size_t>(at)] = 0.0f;
                cases.push_back(z);
            }
            cases.push_back(std::vector<float>(static_cast<size_t>(n), 3e8f));
            cases.push_back(std::vector<float>(static_cast<size_t>(n), std::nanf("")));
        }
    }
    for (const auto& x : cases) {
        const int n = static_cast<int>(x.size());
        EXPECT_EQ(std::bit_cast<uint32_t>(kesh_util_get_abs_max(x.data(), n)), std::bit_cast<uint32_t>(plain_abs_max(x)))
            << n;
        EXPECT_EQ(std::bit_cast<uint32_t>(kesh_util_get_min(x.data(), n)), std::bit_cast<uint32_t>(plain_min(x))) << n;
    }
}

TEST(KeshUtilArrays, MovingAverage)
{
    // Worked example: width 3 over 1…10.
    std::vector<float> src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, dst(10, -1.0f);
    kesh_util_mov_avg_filter(src.data(), 10, dst.data(), 3);
    const std::vector<float> expect = {1.5f, 2, 3, 4, 5, 6, 7, 8, 9, 9.5f};
    for (int i = 0; i < 10; ++i)
        EXPECT_NEAR(dst[i], expect[i], 1e-5f) << i;

    // A constant stays constant everywhere, for odd, even, wide (exact divisors) and over-wide windows.
    for (int width : {1, 2, 5, 11, 64, 255, 300, 1200}) {
        std::vector<float> c(1000, 2.5f), out(1000, -1.0f);
        kesh_util_mov_avg_filter(c.data(), 1000, out.data(), width);
        for (int i = 0; i < 1000; ++i)
            // Edge divisors are six-decimal reciprocals: up to 1.3e-4 relative at 256 values.
            ASSERT_NEAR(out[i], 2.5f, 2.5f * 1.3e-4f) << "width " << width << " at " << i;
    }

    // A ramp passes a centred odd window unchanged away from the edges.
    std::vector<float> ramp(200), out(200);
    for (int i = 0; i < 200; ++i)
        ramp[i] = 0.5f * i;
    kesh_util_mov_avg_filter(ramp.data(), 200, out.data(), 11);
    for (int i = 5; i < 194; ++i)
        ASSERT_NEAR(out[i], ramp[i], 1e-4f) << i;
    // Trailing edge: the mean of what is left of the window.
    EXPECT_NEAR(out[199], (ramp[194] + ramp[195] + ramp[196] + ramp[197] + ramp[198] + ramp[199]) / 6, 5e-4f);  // divided by 0.166667
}

// The filter's middle as one running sum that adds each entering sample's difference to the
// leaving one and scales: the same bits, over odd and even widths, narrow to wider than the data,
// on rough data where rounding shows.
TEST(KeshUtilArrays, MovingAverageSameBitsAsTheRunningSum)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-90.0f, 10.0f);
    for (int n : {7, 512, 1000}) {
        std::vector<float> src(static_cast<size_t>(n));
        for (float& v : src)
            v = u(rng);
        for (int width : {1, 2, 3, 4, 5, 42, 128, n - 1, n, n + 5}) {
            if (width < 1)
                continue;
            SCOPED_TRACE(testing::Message() << "n " << n << ", width " << width);
            std::vector<float> got(static_cast<size_t>(n), -1.0f), want(static_cast<size_t>(n), -1.0f);
            kesh_util_mov_avg_filter(src.data(), n, got.data(), width);
            // The plain form of the middle, the edges taken from the filter's output.
            const int w = std::min(width, n), half = (w - 1) / 2;
            float sum = 0.0f;
            for (int j = 0; j < w; ++j)
                sum += src[j];
            want = got;
            const float inv = 1.0f / static_cast<float>(w);
            for (int i = half + 1; i <= n - half - 2; ++i) {
                sum += src[i - half + w - 1] - src[i - half - 1];
                want[i] = sum * inv;
            }
            ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * static_cast<size_t>(n)), 0);
        }
    }
}

TEST(KeshUtilArrays, SmallOperations)
{
    float r[6] = {0, 3, 0, 3, 0, 3};
    kesh_util_rect_filter(r, 6);  // uses the values before filtering
    const float r_expect[6] = {0, 1, 2, 1, 0, 3};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(r[i], r_expect[i], 1e-6f) << i;
    float r3[3] = {0, 3, 0};
    kesh_util_rect_filter(r3, 3);
    EXPECT_EQ(r3[1], 3.0f);

    float ramp[6] = {1, 1, 1, 1, 1, 1};
    kesh_util_apply_ramp(ramp, 6, 4, 0.0f, 1.0f);
    const float ramp_expect[6] = {0, 0.25f, 0.5f, 0.75f, 1, 1};
    for (int i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(ramp[i], ramp_expect[i]) << i;

    const float stereo[6] = {1.0f, 0.5f, -0.25f, 0.75f, 0.3f, -0.9f};
    float mid[3], side[3], back[6];
    kesh_util_stereo_to_mid_side(stereo, mid, side, 3);
    EXPECT_FLOAT_EQ(mid[0], 0.75f);
    EXPECT_FLOAT_EQ(side[0], 0.25f);
    kesh_util_mid_side_to_stereo(mid, side, back, 3);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(back[i], stereo[i], 1e-7f) << i;

    float a[8] = {1, 2, 3, 4, 5, 0, 0, 0}, b[8] = {2, 2, 2, 2, 2, 9, 9, 9};
    EXPECT_EQ(kesh_util_dot_product(a, b, 5), 30.0f);
    EXPECT_EQ(kesh_util_dot_product(a, b, 0), 0.0f);
    EXPECT_EQ(kesh_util_dot_product_4mul(a, b, 5), 30.0f);  // rounded up to 8; a is 0 there
    EXPECT_FLOAT_EQ(tesmar_util_compute_euclidean_distance(a, b, 4), (1 + 0 + 1 + 4) / 4.0f);

    float x[5] = {1, 2, 3, 4, 5};
    kesh_util_scale_array(x, 5, 2.0f);
    halve_array(x, 5);
    EXPECT_EQ(x[4], 5.0f);
    kesh_util_copy_array(x, 0, x, 1, 4);  // overlapping copy
    EXPECT_EQ(x[4], 4.0f);
    kesh_util_fill_array(x, 5, 7.0f);
    EXPECT_EQ(x[0], 7.0f);

    int s[6] = {5, -1, 3, 3, 0, 9};
    bubble_sort(s, 6);
    EXPECT_EQ(std::vector<int>(s, s + 6), (std::vector<int>{-1, 0, 3, 3, 5, 9}));
    bubble_sort_descending(s, 6);
    EXPECT_EQ(std::vector<int>(s, s + 6), (std::vector<int>{9, 5, 3, 3, 0, -1}));
    int p = 1, q = 2;
    swap(&p, &q);
    EXPECT_EQ(p * 10 + q, 21);

    // h = [0.5, 0.5] at a quarter of the rate: 0.5 − 0.5j, −3.01 dB at −45°.
    const float h[2] = {0.5f, 0.5f};
    EXPECT_NEAR(tesmar_util_evaluate_magnitude_for_impulse_reponse(h, 2, 12000.0f, 48000.0f), -3.0103f, 1e-4f);
    EXPECT_NEAR(tesmar_util_evaluate_phase_for_impulse_reponse(h, 2, 12000.0f, 48000.0f), -kPi / 4, 1e-6);

    float pan[60];
    generate_pan_data(pan, 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(pan[0], 0.5f);
    EXPECT_NEAR(pan[15], 1.0f, 1e-6f);
    EXPECT_NEAR(pan[45], 0.0f, 1e-6f);

    std::vector<float> noise(10000);
    tesmar_util_fill_buffer_with_gaussian_noise(noise.data(), 10000);
    float lo = 1, hi = -1, sum = 0;
    for (float v : noise) {
        lo = std::fmin(lo, v);
        hi = std::fmax(hi, v);
        sum += v;
    }
    EXPECT_GE(lo, -0.25f);
    EXPECT_LT(hi, 0.25f);
    EXPECT_GT(hi - lo, 0.45f);
    EXPECT_NEAR(sum / 10000, 0.0f, 0.01f);

    char buf[6] = "zzzzz";
    safe_strcpy(buf, "abcdefgh", sizeof buf);
    EXPECT_STREQ(buf, "abcde");
    safe_strcpy(buf, "ab", sizeof buf);
    EXPECT_STREQ(buf, "ab");
    safe_strcpy(nullptr, "ab", 4);
    safe_strcpy(buf, "xyz", 0);
    EXPECT_STREQ(buf, "ab");
    free_ip(nullptr);
    free_ip(std::malloc(4));
}

// ---- Checks and debug output --------------------------------------------------------------------

TEST(KeshUtilChecks, CorruptionChecksAndDumps)
{
    const float fine[3] = {1.0f, -2.0f, 3.0f};
    const float nan[3] = {1.0f, std::nanf(""), 3.0f};
    const float inf[2] = {1.0f, INFINITY};
    const float loud[2] = {1500.0f, 1500.0f};  // sum 3000 > 2 × 1000

    {
        engine_test::StdoutCapture cap;
        EXPECT_FALSE(kesh_util_contains_corruption(fine, 3));
        EXPECT_EQ(cap.finish(), "");
    }
    std::vector<float> many(21, 1.0f);
    many[20] = std::nanf("");
    {
        engine_test::StdoutCapture cap;
        EXPECT_TRUE(kesh_util_contains_corruption(many.data(), 21));
        const std::string out = cap.finish();
        EXPECT_EQ(out.rfind("*******************\n1 1.000000\n", 0), 0u) << out;
        EXPECT_NE(out.find("20 1.000000\n\n21 nan\n"), std::string::npos) << out;
    }
    {
        engine_test::StdoutCapture cap;
        EXPECT_TRUE(kesh_util_contains_corruption(loud, 2));
        EXPECT_TRUE(kesh_util_contains_corruption(inf, 2));
        log_array(fine, 3);
        kesh_util_print_array(fine, 3);
        const int16_t shorts[3] = {1, -2, 300};
        kesh_util_print_short_array(shorts, 3);
        const std::string out = cap.finish();
        EXPECT_NE(out.find("*******************\n1 1.000000\n2 -2.000000\n3 3.000000\n"), std::string::npos);
        EXPECT_NE(out.find("1.000000, -2.000000, 3.000000, \n1, -2, 300, \n"), std::string::npos) << out;
    }

    const double dnan[2] = {1.0, NAN};
    const double dfine[2] = {1.0, 1e300};
    EXPECT_TRUE(kesh_util_contains_corruption_double(dnan, 2));
    EXPECT_FALSE(kesh_util_contains_corruption_double(dfine, 2));

    EXPECT_FALSE(bad_val_check(fine, 3));
    EXPECT_TRUE(bad_val_check(nan, 3));
    EXPECT_TRUE(bad_val_check(inf, 2));
    EXPECT_TRUE(bad_crazy_val_check(fine, 3, 2.5f));
    EXPECT_FALSE(bad_crazy_val_check(fine, 3, 3.0f));
    EXPECT_TRUE(tesmar_util_sample_exceeds_max(fine, 3, 2.5f));
    EXPECT_FALSE(tesmar_util_sample_exceeds_max(fine, 3, 3.0f));

    const float mixed[4] = {1.0f, std::nanf(""), -4.0f, -INFINITY};
    int has_nan = -1, has_inf = -1;
    float max_abs = -1;
    bad_crazy_val_describe(mixed, 4, &has_nan, &has_inf, &max_abs);
    EXPECT_EQ(has_nan, 1);
    EXPECT_EQ(has_inf, 1);
    EXPECT_EQ(max_abs, 4.0f);
    bad_crazy_val_describe(fine, 3, &has_nan, &has_inf, &max_abs);
    EXPECT_EQ(has_nan + has_inf, 0);
    EXPECT_EQ(max_abs, 3.0f);
}

// ---- Real time and concurrency ------------------------------------------------------------------

// The lookups and array operations run on the audio thread.
TEST(KeshUtilRealtime, HotPathsDoNotAllocate)
{
    initialize_tables();
    powFastSetTable(-120.0f, 0.0f);
    const cos_table* t = get_static_cos_table();
    kesh_util_init_sinc_table(t);
    sinc_table* sinc = init_sync_table(10);
    ASSERT_NE(sinc, nullptr);
    std::vector<float> a(512, 0.25f), b(512, 0.5f), c(512);
    float sink = 0;
    EXPECT_NO_ALLOCATIONS({
        sink += powFastLookup(-20.0f) + kesh_util_db_to_amp(-3.0f) + kesh_util_amp_to_db(0.5f);
        sink += fast_cosine(t, 0.3f) + safer_faster_cosine_1024(t, -0.2f) + fast_sine_from_phase(t, 1.0f);
        sink += tesmar_sinc_interpolate(sinc, a.data(), 12.3f);
        sink += kesh_util_rms(a.data(), 512) + kesh_util_dot_product(a.data(), b.data(), 512);
        kesh_util_sinc_lifter(c.data(), 256, 48000, 220.0f);
        kesh_util_mov_avg_filter(a.data(), 512, c.data(), 17);
        tesmar_util_pol_to_rect(t->cos, a.data(), b.data(), c.data(), c.data() + 256, 256);
        kesh_util_apply_ramp(c.data(), 512, 64, 0.0f, 1.0f);
        sink += kesh_util_get_abs_max(c.data(), 512);
    });
    EXPECT_TRUE(std::isfinite(sink));
    tesmar_util_sinc_destroy(sinc);
}

// Eight threads fill every process-wide table at once and all see the same values. Runs in a
// fresh child process so the tables really start empty.
TEST(KeshUtilConcurrencyDeathTest, EightThreadsFillTablesOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            constexpr int kThreads = 8;
            std::latch start(kThreads);
            std::atomic<int> mismatches{0};
            std::vector<std::thread> threads;
            std::vector<const cos_table*> seen(kThreads);
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&, i] {
                    start.arrive_and_wait();
                    initialize_tables();
                    powFastSetTable(-120.0f, 0.0f);
                    const cos_table* t = get_static_cos_table();
                    kesh_util_init_sinc_table(t);
                    seen[i] = t;
                    if (std::fabs(exp_table[512] - 1.0f) > 1e-6f || std::fabs(sin_table[256] - 1.0f) > 1e-6f)
                        ++mismatches;
                    if (std::fabs(powFastLookup(-6.0f) - 0.501187f) > 1e-5f)
                        ++mismatches;
                    if (std::fabs(t->cos[512] + 1.0f) > 1e-6f)
                        ++mismatches;
                    std::vector<float> c(64, 1.0f);
                    kesh_util_sinc_lifter(c.data(), 64, 48000, 3000.0f);
                    if (c[0] != 1.0f || !(c[1] > 0.5f))
                        ++mismatches;
                });
            for (auto& th : threads)
                th.join();
            for (const cos_table* t : seen)
                if (t != seen[0])
                    ++mismatches;
            std::exit(mismatches.load() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
