/*
 * Checks the vocoder's window functions against reference values and against each other. Tests
 * that need a setup build a Fixture, which makes the setup for a sample rate and then the window
 * state from it; the rest work on plain arrays. Windowing a buffer of ones turns it into the
 * window itself, so the applying and the writing functions can be compared sample by sample. The
 * normalisers are the sum of the window in dB, and -120 stands for a case with nothing to window.
 * Many calls work in place, so a buffer is refilled before it is used again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "vocoder/kesh_util.h"
#include "vocoder/setup.h"
#include "vocoder/window.h"

namespace {

// Owns both objects for one test. The destructor also runs when an ASSERT leaves the test early,
// and either pointer may be null, so a test asserts ws before it uses the members.
struct Fixture {
    setup* s = nullptr;
    window_state* ws = nullptr;
    explicit Fixture(int rate)
    {
        s = engine_test::make_setup(rate);
        ws = s ? window_init(s) : nullptr;
    }
    ~Fixture()
    {
        // The window state goes first, while the setup it was built from still exists.
        if (ws)
            window_destroy(ws);
        std::free(s);
    }
};

// Every window type and several lengths against scipy (Hann, Hamming) and numpy (Welch).
TEST(Window, MatchesReference)
{
    const std::string out = engine_test::run_python("window_ref.py");
    ASSERT_FALSE(out.empty()) << "reference script failed";
    std::istringstream lines(out);
    std::string line;
    int checked = 0;
    // Each line holds the type, the length n, the normaliser in dB and then n window values.
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        int type, n;
        double db;
        in >> type >> n >> db;
        std::vector<double> ref(n);
        for (double& v : ref)
            in >> v;
        SCOPED_TRACE(testing::Message() << "type " << type << ", n " << n);

        // The input is all ones, so after the call x holds the window.
        std::vector<float> x(n, 1.0f);
        const float got_db = window_apply_window(x.data(), n, type);
        EXPECT_NEAR(got_db, db, 1e-4);
        for (int i = 0; i < n; ++i)
            ASSERT_NEAR(x[i], ref[i], 1e-6) << i;

        // The standalone writers and the on-the-fly forms give the same windows.
        std::vector<float> w(n + 1, -1.0f);
        // window_hann writes n + 1 values, the last repeating the first because the window is
        // periodic over n; hence the extra element in w. The in-place form covers n samples, so
        // the comparison leaves that element out.
        if (type == WINDOW_HANN) {
            EXPECT_NEAR(window_hann(w.data(), n), db, 1e-4);
            EXPECT_EQ(w[n], w[0]);
            std::vector<float> y(n, 1.0f);
            EXPECT_NEAR(apply_trig_hann(y.data(), n), db, 1e-4);
            EXPECT_EQ(y, std::vector<float>(w.begin(), w.end() - 1));
        } else if (type == WINDOW_WELCH) {
            welch(w.data(), n);
        } else if (type == WINDOW_SQRT_WELCH) {
            sqrt_welch(w.data(), n);
            std::vector<float> y(n, 1.0f);
            EXPECT_NEAR(apply_slow_sqrt_welch(y.data(), n), db, 1e-4);
            EXPECT_EQ(y, std::vector<float>(w.begin(), w.end() - 1));
        }
        // No standalone Hamming writer is called above, so w would still hold its -1 fill. For the
        // other types the two forms must agree exactly, not just within a tolerance.
        if (type != WINDOW_HAMMING) {
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(w[i], x[i]) << i;
        }
        ++checked;
    }
    // Guards against a script that stops early: its shorter output would otherwise pass with fewer
    // cases.
    EXPECT_EQ(checked, 28);
}

TEST(Window, SmallWindowsAndUnknownType)
{
    float h[5];
    // The first four values, 0, 0.5, 1 and 0.5, add up to 2, and 20·log10(2) = 6.0206 dB. The
    // closing fifth value is not part of the sum.
    EXPECT_NEAR(window_hann(h, 4), 6.0206f, 1e-4f);
    const float h_expect[5] = {0.0f, 0.5f, 1.0f, 0.5f, 0.0f};
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(h[i], h_expect[i], 1e-7f) << i;

    float sw[5];
    sqrt_welch(sw, 5);
    // Unlike the Hann window this one spans n − 1 steps, so both ends are zero: at i = 1 of 5 the
    // position is 2·1/4 − 1 = −0.5, and sqrt(1 − 0.25) = 0.8660254.
    const float sw_expect[5] = {0.0f, 0.8660254f, 1.0f, 0.8660254f, 0.0f};
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(sw[i], sw_expect[i], 1e-6f) << i;

    float x[6] = {1, 2, 3, 4, 5, 6};
    // Types without a window return the -120 floor and leave the samples alone.
    for (int type : {2, 5, -1}) {
        EXPECT_EQ(window_apply_window(x, 6, type), -120.0f);
        EXPECT_EQ(x[5], 6.0f);
    }
    // With one sample the n − 1 steps of a symmetric window come to zero, so this length needs its
    // own case: a weight of 1, whose sum is 1.
    float one[1] = {3.0f};
    EXPECT_EQ(window_apply_window(one, 1, WINDOW_HAMMING), kesh_util_amp_to_db(1.0f));
    EXPECT_EQ(window_apply_window(one, 1, WINDOW_WELCH), kesh_util_amp_to_db(1.0f));
    EXPECT_EQ(one[0], 3.0f);  // a one-sample window passes its sample
}

// The setup's windows and normalisers at N = 1024 and N = 2048.
TEST(Window, SetupWindowsAndNormalisers)
{
    struct {
        int rate;
        float hann_db, long_db;
    } const rows[] = {{48000, 54.19f, 61.61f}, {96000, 60.21f, 67.63f}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rate);
        Fixture f(r.rate);
        ASSERT_NE(f.ws, nullptr);
        const int n = f.s->frame_len;
        const int span = f.s->span;
        EXPECT_NEAR(window_get_analysis_hann_normalizer(f.ws), r.hann_db, 0.005f);
        // The periodic Hann window averages one half, so its sum is n/2: 512 at n = 1024, which is
        // 54.19 dB.
        EXPECT_FLOAT_EQ(window_get_analysis_hann_normalizer(f.ws), kesh_util_amp_to_db(n / 2.0f));
        EXPECT_NEAR(f.ws->long_sqrt_welch_normalizer, r.long_db, 0.005f);
        EXPECT_EQ(f.ws->long_sqrt_welch_normalizer, window_get_sqrt_welch_normalizer(span));

        // One element more than n for the closing value of window_hann; the stored table has it
        // too. sqrt_welch then reuses the first n.
        std::vector<float> w(n + 1);
        window_hann(w.data(), n);
        for (int i = 0; i <= n; ++i)
            ASSERT_EQ(f.ws->hann[i], w[i]) << i;
        sqrt_welch(w.data(), n);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(f.ws->sqrt_welch[i], w[i]) << i;
        std::vector<float> lw(span);
        sqrt_welch(lw.data(), span);
        for (int i = 0; i < span; ++i)
            ASSERT_EQ(f.ws->long_sqrt_welch[i], lw[i]) << i;

        // Twos instead of ones show that the samples are multiplied by the window, not replaced by
        // it. The buffer is span long, so x[n] lies just past the windowed part.
        std::vector<float> x(span, 2.0f);
        EXPECT_EQ(window_apply_hann_window(f.ws, x.data()), f.ws->hann_normalizer);
        EXPECT_FLOAT_EQ(x[n / 2], 2.0f);
        EXPECT_EQ(x[0], 0.0f);
        EXPECT_EQ(x[n], 2.0f);  // only N samples are windowed
        std::fill(x.begin(), x.end(), 2.0f);
        // The sum of a square-root Welch window is about N·π/4.
        EXPECT_NEAR(window_apply_sqrt_welch_window(f.ws, x.data()), kesh_util_amp_to_db(n * 0.7854f), 0.01f);
        EXPECT_FLOAT_EQ(x[n / 4], 2.0f * f.ws->sqrt_welch[n / 4]);
        std::fill(x.begin(), x.end(), 2.0f);
        // This form returns a sample count, not a level, and covers the whole span with the long
        // window.
        EXPECT_EQ(window_apply_sqrt_welch_window_pd(f.ws, x.data()), span);
        EXPECT_FLOAT_EQ(x[span / 4], 2.0f * lw[span / 4]);

        // Position runs from 0 to 1 across the window; outside that range the value is 0.
        struct {
            float position, value;
        } const at[] = {{0.0f, 0.0f}, {0.25f, 0.5f}, {0.5f, 1.0f}, {0.75f, 0.5f}, {1.0f, 0.0f}, {-1.0f, 0.0f}, {2.0f, 0.0f}};
        for (const auto& a : at)
            EXPECT_NEAR(window_get_hann_val_at_position(f.ws, a.position), a.value, 1e-6f) << a.position;
        // At n = 1024 position 0.1 is index 102.4, between two table entries. Taking the nearest
        // entry would be off by about 7e-4, far more than the tolerance.
        EXPECT_NEAR(window_get_hann_val_at_position(f.ws, 0.1f), 0.5f - 0.5f * std::cos(2 * M_PI * 0.1), 1e-5f);
    }
}

TEST(Window, ZeroPhaseWindow)
{
    // Type 0: the second half of the windowed input at the start of out, the first half at its end.
    float x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<float> out(16, -9.0f);
    float w[9];
    const float db = window_hann(w, 8);
    EXPECT_EQ(window_apply_zero_phase_window(x, 8, out.data(), 16, WINDOW_HANN), db);
    EXPECT_FLOAT_EQ(out[0], x[4] * w[4]);
    EXPECT_FLOAT_EQ(out[3], x[7] * w[7]);
    EXPECT_FLOAT_EQ(out[12], x[0] * w[0]);
    EXPECT_FLOAT_EQ(out[15], x[3] * w[3]);
    // The middle keeps what it held, so a caller that wants zero padding must clear out
    // beforehand.
    for (int k = 4; k < 12; ++k)
        EXPECT_EQ(out[k], -9.0f) << k;
    EXPECT_EQ(x[0], 1.0f);  // the input is left as it was

    // An input longer than twice the output still lands inside it.
    std::vector<float> long_x(40, 1.0f), small(8, 0.0f);
    // Half of 40 is 20 samples, more than the 8 floats of the output, so each half has to be
    // bounded by the output length.
    window_apply_zero_phase_window(long_x.data(), 40, small.data(), 8, WINDOW_HANN);

    // Types 1, 3, 4 window the input in place and leave out untouched.
    for (int type : {WINDOW_HAMMING, WINDOW_WELCH, WINDOW_SQRT_WELCH}) {
        float y[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        float ref[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        std::vector<float> o(16, -9.0f);
        EXPECT_EQ(window_apply_zero_phase_window(y, 8, o.data(), 16, type), window_apply_window(ref, 8, type));
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(y[i], ref[i]) << type;
        EXPECT_EQ(o, std::vector<float>(16, -9.0f));
    }
    float z[4] = {1, 1, 1, 1};
    EXPECT_EQ(window_apply_zero_phase_window(z, 4, out.data(), 16, 2), -120.0f);
    EXPECT_EQ(z[0], 1.0f);
}

// Dividing by the square-root Welch window undoes it; the zero ends stay finite and unchanged.
TEST(Window, ReverseSqrtWelch)
{
    for (int n : {5, 64, 1536}) {
        std::vector<float> x(n), orig(n);
        // The signal stays between 0.5 and 2.5, so the relative tolerance below never shrinks to
        // zero.
        for (int i = 0; i < n; ++i)
            orig[i] = x[i] = std::sin(0.37f * i) + 1.5f;
        apply_slow_sqrt_welch(x.data(), n);
        // The window is zero at both ends, so the original end samples are lost and dividing there
        // would be a division by zero. They must stay as the forward call left them, and the loop
        // below checks only the interior.
        const float first = x[0], last = x[n - 1];
        reverse_apply_slow_sqrt_welch(x.data(), n);
        EXPECT_EQ(x[0], first) << n;
        EXPECT_EQ(x[n - 1], last) << n;
        for (int i = 1; i < n - 1; ++i) {
            ASSERT_TRUE(std::isfinite(x[i])) << i;
            ASSERT_NEAR(x[i], orig[i], 2e-4f * std::fabs(orig[i])) << n << " at " << i;
        }
    }
}

TEST(Window, InvertedRms)
{
    // A constant 1: the mean square of the Hann window over i = 1 … n−2; over a whole period
    // Σw² = 3n/8, and w(0) = 0, so the interior holds 3n/8 − w(n−1)².
    for (int n : {8, 64, 1024}) {
        std::vector<float> ones(n, 1.0f);
        const double last = 0.5 - 0.5 * std::cos(2 * M_PI * (n - 1) / n);
        // For n = 8, w(7) = 0.1464, so the mean square is (3 − 0.0214)/6 = 0.4964. The level is
        // 20·log10 of that mean square, without a root: about −6.08 dB.
        const double ms = (3.0 * n / 8.0 - last * last) / (n - 2);
        EXPECT_NEAR(window_find_window_inverted_rms(ones.data(), n), 20 * std::log10(ms), 1e-4) << n;
    }
    // Two samples leave no interior, as n − 2 is 0, so the floor is returned instead of a division
    // by zero.
    const float two[2] = {1, 1};
    EXPECT_EQ(window_find_window_inverted_rms(two, 2), -120.0f);
}

TEST(Window, ProcessingDoesNotAllocate)
{
    Fixture f(44100);
    ASSERT_NE(f.ws, nullptr);
    // Setup and buffers are made before the counted block, so only the window calls themselves are
    // measured.
    std::vector<float> x(f.s->span, 1.0f), out(2 * f.s->frame_len);
    EXPECT_NO_ALLOCATIONS({
        window_apply_hann_window(f.ws, x.data());
        window_apply_sqrt_welch_window(f.ws, x.data());
        window_apply_sqrt_welch_window_pd(f.ws, x.data());
        window_apply_window(x.data(), 256, WINDOW_HAMMING);
        window_apply_zero_phase_window(x.data(), 1024, out.data(), 2048, WINDOW_HANN);
        reverse_apply_slow_sqrt_welch(x.data(), 256);
        window_get_hann_val_at_position(f.ws, 0.3f);
    });
}

TEST(Window, NullHandling)
{
    // The capture has to exist before the two calls, which must leave two entries between them.
    engine_test::LogCapture log(0);
    EXPECT_EQ(window_init(nullptr), nullptr);
    window_destroy(nullptr);
    ASSERT_EQ(log.logged().size(), 2u);
    EXPECT_EQ(log.logged()[1].text, "invalid pointer supplied");
    EXPECT_EQ(log.logged()[1].level, 1);
}

}  // namespace
