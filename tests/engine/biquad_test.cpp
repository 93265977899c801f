#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <sstream>
#include <vector>

#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "vocoder/biquad.h"

namespace {

struct Biquad {
    biquad_state* b = biquad_init();
    ~Biquad() { biquad_destroy(b); }
};

// |H(e^jω)| of the stored coefficients, in dB.
double response_db(const biquad_state* b, double f, double rate)
{
    const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * f / rate);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> h =
        (static_cast<double>(b->b0) + static_cast<double>(b->b1) * z1 + static_cast<double>(b->b2) * z2) /
        (1.0 + static_cast<double>(b->a1) * z1 + static_cast<double>(b->a2) * z2);
    return 20 * std::log10(std::abs(h));
}

// Amplitude of the sinusoid at f in y, by least squares over sin and cos (exact for any length).
double measured_amplitude(const std::vector<float>& y, size_t from, double f, double rate)
{
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t i = from; i < y.size(); ++i) {
        const double s = std::sin(2 * M_PI * f * i / rate), c = std::cos(2 * M_PI * f * i / rate);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y[i] * s;
        yc += y[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    return std::hypot(a, b);
}

// All seven designs against the formulas computed independently in numpy.
TEST(Biquad, CoefficientsMatchNumpy)
{
    const std::string out = engine_test::run_python("biquad_ref.py");
    ASSERT_FALSE(out.empty()) << "reference script failed";
    std::istringstream lines(out);
    int type, rate, checked = 0;
    double f, q, ref[5];
    Biquad bq;
    while (lines >> type >> rate >> f >> q >> ref[0] >> ref[1] >> ref[2] >> ref[3] >> ref[4]) {
        SCOPED_TRACE(testing::Message() << "type " << type << ", " << rate << " Hz, f " << f << ", q " << q);
        biquad_set_response(bq.b, type, rate, static_cast<float>(f), static_cast<float>(q));
        EXPECT_EQ(bq.b->type, type);
        const float got[5] = {bq.b->b0, bq.b->b1, bq.b->b2, bq.b->a1, bq.b->a2};
        for (int k = 0; k < 5; ++k)
            EXPECT_NEAR(got[k], ref[k], 1e-6) << "coefficient " << k;
        ++checked;
    }
    EXPECT_EQ(checked, 42);
}

// Measured steady-state sine gain equals |H(e^jω)| of the coefficients.
TEST(Biquad, SineGainMatchesResponse)
{
    const double rate = 48000;
    const double tests[] = {100, 700, 1000, 2500, 6000, 15000};
    double worst = 0;
    for (int type = 0; type <= 6; ++type) {
        Biquad bq;
        biquad_set_response(bq.b, type, 48000, 1000.0f, 0.7071f);
        for (double f : tests) {
            const double expect_db = response_db(bq.b, f, rate);
            if (expect_db < -50)
                continue;  // too far down for single-precision filtering to measure to 0.01 dB
            std::vector<float> y(24000);
            for (size_t i = 0; i < y.size(); ++i)
                y[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * f * i / rate));
            biquad_reset_memory(bq.b);
            biquad_filter(bq.b, y.data(), static_cast<int>(y.size()));
            const double got_db = 20 * std::log10(measured_amplitude(y, 12000, f, rate) / 0.5);
            EXPECT_NEAR(got_db, expect_db, 0.01) << "type " << type << " at " << f << " Hz";
            worst = std::fmax(worst, std::fabs(got_db - expect_db));
        }
    }
    std::printf("biquad: measured sine gain vs |H|: worst %.4f dB\n", worst);
}

TEST(Biquad, DesignProperties)
{
    struct {
        int rate;
        float f;
    } const points[] = {{48000, 1000.0f}, {44100, 80.0f}, {22050, 5000.0f}};
    for (const auto& p : points) {
        // Critically damped low-pass: two real poles, −6.02 dB at f; its high-pass likewise.
        Biquad lp, hp, bw, ck;
        biquad_set_response(lp.b, BIQUAD_CRITICAL_LOWPASS, p.rate, p.f, 0.1f);  // q is ignored
        biquad_set_response(hp.b, BIQUAD_CRITICAL_HIGHPASS, p.rate, p.f, 5.0f);
        EXPECT_NEAR(response_db(lp.b, p.f, p.rate), -6.0206, 1e-3) << p.f;
        EXPECT_NEAR(response_db(hp.b, p.f, p.rate), -6.0206, 1e-3) << p.f;
        EXPECT_NEAR(response_db(lp.b, 0.0, p.rate), 0.0, 0.01);  // float coefficients, poles near 1
        // Butterworth −3.01 dB at f; equal to the cookbook low-pass with q = 1/√2.
        biquad_set_response(bw.b, BIQUAD_BUTTERWORTH_LOWPASS, p.rate, p.f, 0.0f);
        biquad_set_response(ck.b, BIQUAD_LOWPASS, p.rate, p.f, static_cast<float>(M_SQRT1_2));
        EXPECT_NEAR(response_db(bw.b, p.f, p.rate), -3.0103, 1e-3);
        EXPECT_NEAR(bw.b->b0, ck.b->b0, 1e-5f);
        EXPECT_NEAR(bw.b->b1, ck.b->b1, 1e-5f);
        EXPECT_NEAR(bw.b->a1, ck.b->a1, 1e-5f);
        EXPECT_NEAR(bw.b->a2, ck.b->a2, 1e-5f);
        // The band-pass peaks at 0 dB at f.
        biquad_set_response(ck.b, BIQUAD_BANDPASS, p.rate, p.f, 2.0f);
        EXPECT_NEAR(response_db(ck.b, p.f, p.rate), 0.0, 1e-3);
    }
    // The unnormalised a0 of the cookbook designs is kept; the others leave it as it was.
    Biquad bq;
    biquad_set_response(bq.b, BIQUAD_LOWPASS, 48000, 1000.0f, 0.5f);
    const float alpha = std::sin(2 * static_cast<float>(M_PI) * 1000.0f / 48000.0f) / 1.0f;
    EXPECT_NEAR(bq.b->a0, 1.0f + alpha, 1e-6f);
    biquad_set_response(bq.b, BIQUAD_BUTTERWORTH_HIGHPASS, 48000, 300.0f, 0.5f);
    EXPECT_NEAR(bq.b->a0, 1.0f + alpha, 1e-6f);
}

// Types outside 0–6 and settings that give no finite filter leave a pass-through, logged.
TEST(Biquad, RefusedDesignsPassThrough)
{
    struct {
        int type, rate;
        float f, q;
    } const rows[] = {{7, 48000, 1000, 0.7f}, {-1, 48000, 1000, 0.7f}, {0, 48000, 1000, 0.0f},
                      {0, 0, 1000, 0.7f},     {3, 48000, 0, 0.7f},    {5, 48000, 0, 0.7f},
                      {6, 0, 100, 0.7f},      {2, 48000, NAN, 0.7f}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << r.type << ", " << r.rate << " Hz, f " << r.f << ", q " << r.q);
        engine_test::LogCapture log;
        Biquad bq;
        biquad_set_response(bq.b, r.type, r.rate, r.f, r.q);
        ASSERT_EQ(log.logged().size(), 1u);
        EXPECT_EQ(log.logged()[0].level, 4);
        float x[4] = {1.0f, -0.5f, 0.25f, 3.0f};
        biquad_filter(bq.b, x, 4);
        EXPECT_EQ(x[0], 1.0f);
        EXPECT_EQ(x[3], 3.0f);
    }
}

TEST(Biquad, MemoriesAndStereo)
{
    // Fresh: silence until designed.
    Biquad fresh;
    float x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    biquad_filter(fresh.b, x, 8);
    for (float v : x)
        EXPECT_EQ(v, 0.0f);

    // Stereo: left and right run independently with their own memories, identical to mono.
    std::vector<float> left(300), right(300), stereo(600);
    for (int i = 0; i < 300; ++i) {
        left[i] = std::sin(0.05f * i);
        right[i] = (i % 7) * 0.1f;
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = right[i];
    }
    Biquad st, ml, mr;
    for (biquad_state* b : {st.b, ml.b, mr.b})
        biquad_set_response(b, BIQUAD_HIGHPASS, 44100, 500.0f, 0.9f);
    std::vector<float> l1 = left, r1 = right;
    biquad_filter(ml.b, l1.data(), 150);
    biquad_filter(ml.b, l1.data() + 150, 150);  // memory carries across calls
    biquad_filter(mr.b, r1.data(), 300);
    biquad_filter_stereo_interleaved(st.b, stereo.data(), 100);
    biquad_filter_stereo_interleaved(st.b, stereo.data() + 200, 200);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(stereo[2 * i], l1[i]) << i;
        ASSERT_EQ(stereo[2 * i + 1], r1[i]) << i;
    }

    // After a reset the left channel restarts from silence; the right continues; designing a
    // response keeps the memories.
    biquad_set_response(st.b, BIQUAD_HIGHPASS, 44100, 500.0f, 0.9f);
    biquad_reset_memory(st.b);
    std::vector<float> more(20);
    for (int i = 0; i < 10; ++i) {
        more[2 * i] = left[i];
        more[2 * i + 1] = right[i];
    }
    std::vector<float> l_new(left.begin(), left.begin() + 10), r_cont(right.begin(), right.begin() + 10);
    Biquad l_ref;
    biquad_set_response(l_ref.b, BIQUAD_HIGHPASS, 44100, 500.0f, 0.9f);
    biquad_filter(l_ref.b, l_new.data(), 10);
    biquad_filter(mr.b, r_cont.data(), 10);
    biquad_filter_stereo_interleaved(st.b, more.data(), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(more[2 * i], l_new[i]) << i;
        EXPECT_EQ(more[2 * i + 1], r_cont[i]) << i;
    }
}

TEST(Biquad, FilteringDoesNotAllocate)
{
    Biquad bq;
    biquad_set_response(bq.b, BIQUAD_LOWPASS, 96000, 16000.0f, 1.0f);
    std::vector<float> x(1024, 0.5f);
    EXPECT_NO_ALLOCATIONS({
        biquad_filter(bq.b, x.data(), 1024);
        biquad_filter_stereo_interleaved(bq.b, x.data(), 512);
        biquad_reset_memory(bq.b);
    });
}

TEST(Biquad, NullDestroyIsLogged)
{
    engine_test::LogCapture log(0);
    biquad_destroy(nullptr);
    ASSERT_EQ(log.logged().size(), 1u);
    EXPECT_EQ(log.logged()[0].text, "invalid pointer supplied");
    EXPECT_EQ(log.logged()[0].level, 1);
}

}  // namespace
