#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "vocoder/chorus.h"

namespace {

resynth_group chorus_group(float period_beats, float depth_sec, float fb_db, float wet_db)
{
    resynth_group g{};
    g.chorusEnabled = 1;
    g.chorusLfoPeriodBeats = period_beats;
    g.chorusLfoDepthSec = depth_sec;
    g.chorusFbLeftDb = fb_db;
    g.chorusFbRightDb = fb_db;
    g.chorusWetMixLeftDb = wet_db;
    g.chorusWetMixRightDb = wet_db;
    return g;
}

struct Chorus {
    explicit Chorus(int rate = 48000) : ch(chorus_init(rate)) {}
    ~Chorus() { chorus_destroy(ch); }
    void run(std::vector<float>& l, std::vector<float>& r, int chunk = 256)
    {
        for (size_t p = 0; p < l.size(); p += size_t(chunk))
            chorus_process(ch, l.data() + p, r.data() + p, int(std::min(l.size() - p, size_t(chunk))));
    }
    chorus_state* ch;
};

// The LFO triangle: 0 at 0, 1 at 512 and 513, down to 1/512 at 1023 and 0 again at 1024.
double triangle(double pos)
{
    pos = std::fmod(pos, 1024.0);
    const int i = int(pos);
    auto t = [](int k) { return (k <= 512 ? k : (k < 1024 ? 1025 - k : 0)) / 512.0; };
    return t(i) + (t(i + 1) - t(i)) * (pos - i);
}

using engine_test::peak_lag;

TEST(Chorus, ParametersClampWriteBackAndFollowTempoOnlyOnLoad)
{
    Chorus c;
    ASSERT_NE(c.ch, nullptr);
    EXPECT_EQ(c.ch->enabled, 0);
    EXPECT_EQ(c.ch->period_beats, 4.0f);
    EXPECT_EQ(c.ch->bpm, 120.0f);
    EXPECT_EQ(c.ch->lfo_rate, 0.0f);
    EXPECT_EQ(c.ch->depth, 30.0f);
    EXPECT_EQ(c.ch->fb_left_db, -6.0f);
    EXPECT_EQ(c.ch->wet_right_db, -2.0f);
    EXPECT_EQ(c.ch->lfo_table[0], 0.0f);
    EXPECT_EQ(c.ch->lfo_table[256], 0.5f);
    EXPECT_EQ(c.ch->lfo_table[512], 1.0f);
    EXPECT_EQ(c.ch->lfo_table[513], 1.0f);
    EXPECT_EQ(c.ch->lfo_table[1023], 2.0f / 512);
    EXPECT_EQ(c.ch->lfo_table[1024], 0.0f);  // where the next cycle begins

    resynth_group g = chorus_group(0.01f, 0.2f, -3.0f, -1.0f);
    chorus_set_params(c.ch, &g);
    EXPECT_EQ(g.chorusLfoPeriodBeats, 0.0625f);  // written back
    EXPECT_EQ(g.chorusLfoDepthSec, 0.05f);
    EXPECT_EQ(c.ch->period_beats, 0.0625f);
    EXPECT_EQ(c.ch->depth, 0.05f);
    EXPECT_FLOAT_EQ(c.ch->lfo_rate, 32.0f);  // 1/(0.0625 · 0.5 s)

    g = chorus_group(4.0f, 0.01f, -3.0f, -1.0f);
    chorus_set_params(c.ch, &g);
    EXPECT_EQ(g.chorusLfoPeriodBeats, 4.0f);
    EXPECT_EQ(g.chorusLfoDepthSec, 0.01f);
    EXPECT_FLOAT_EQ(c.ch->lfo_rate, 0.5f);
    chorus_set_bpm(c.ch, 60.0f);
    EXPECT_FLOAT_EQ(c.ch->lfo_rate, 0.5f);  // a tempo change alone keeps the running rate
    chorus_set_params(c.ch, &g);
    EXPECT_FLOAT_EQ(c.ch->lfo_rate, 0.25f);
    chorus_set_bpm(c.ch, 0.0f);  // ignored, as is anything but a positive number
    chorus_set_bpm(c.ch, NAN);
    EXPECT_EQ(c.ch->bpm, 60.0f);
    chorus_set_bpm(c.ch, 180.0f);
    compute_lfo_period(c.ch);
    EXPECT_FLOAT_EQ(c.ch->lfo_rate, 0.75f);
}

TEST(Chorus, FixedDelayEchoesDecayByTheFeedback)
{
    // Depth 0: the delay rests at its 6-sample minimum, and each pass through the line is
    // scaled by the feedback gain.
    Chorus c;
    resynth_group g = chorus_group(4.0f, 0.0f, -6.0f, -6.0f);
    g.chorusFbRightDb = -12.0f;
    g.chorusWetMixRightDb = 0.0f;
    chorus_set_params(c.ch, &g);
    std::vector<float> l(64, 0.0f), r(64, 0.0f);
    l[0] = 1.0f;
    r[0] = 1.0f;
    c.run(l, r, 7);
    const double h6 = std::pow(10.0, -6.0 / 20), h12 = std::pow(10.0, -12.0 / 20);
    for (size_t i = 0; i < 64; ++i) {
        const double want_l = i == 0 ? 1.0 : (i % 6 == 0 ? h6 * std::pow(h6, double(i / 6 - 1)) : 0.0);
        const double want_r = i == 0 ? 1.0 : (i % 6 == 0 ? std::pow(h12, double(i / 6 - 1)) : 0.0);
        // The table's zero crossings fall between its entries: neighbours leak about 1e-4.
        EXPECT_NEAR(l[i], want_l, 5e-4) << i;
        EXPECT_NEAR(r[i], want_r, 5e-4) << i;
    }

    // Wet at −200 dB: the dry signal passes at unity.
    Chorus dry;
    g = chorus_group(4.0f, 0.01f, -3.0f, -200.0f);
    chorus_set_params(dry.ch, &g);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise;
    std::vector<float> x(2048);
    for (float& v : x)
        v = noise(rng);
    std::vector<float> dl = x, dr = x;
    dry.run(dl, dr);
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(dl[i], x[i], 1e-7) << i;
}

TEST(Chorus, DelaySweepFollowsTheTriangleInOppositePhase)
{
    // 0.5 Hz (4 beats at 120 BPM) over 480 samples (10 ms): one impulse every 1024 samples, the
    // wet echo's lag against the triangle, left at the LFO position and right half a cycle on.
    // The single-precision LFO position runs about 0.1 % off its rate (its rounding leans one
    // way within a binade): over these 2.5 s about 1 sample of delay.
    Chorus c;
    resynth_group g = chorus_group(4.0f, 0.01f, -200.0f, 0.0f);
    chorus_set_params(c.ch, &g);
    constexpr int n = 120 * 1024;
    std::vector<float> l(n, 0.0f), r(n, 0.0f);
    for (int p = 0; p < n; p += 1024)
        l[size_t(p)] = r[size_t(p)] = 1.0f;
    c.run(l, r);
    const double inc = 1024.0 * 0.5 / 48000;
    double lo = 1e9, hi = 0;
    for (int p = 1024; p + 1024 < n; p += 1024) {
        const double lag_l = peak_lag(l, size_t(p) + 3, size_t(p) + 1000) - p;
        const double lag_r = peak_lag(r, size_t(p) + 3, size_t(p) + 1000) - p;
        // Each echo is read at the LFO position of its own output sample.
        EXPECT_NEAR(lag_l, triangle(inc * (p + lag_l)) * 480 + 6, 1.5) << p;
        EXPECT_NEAR(lag_r, triangle(inc * (p + lag_r) + 512) * 480 + 6, 1.5) << p;
        lo = std::min(lo, lag_l);
        hi = std::max(hi, lag_l);
    }
    // Impulses 1024 samples apart land within 5 samples of the turning points.
    EXPECT_LT(lo, 12.0);  // the 6-sample minimum
    EXPECT_GT(hi, 480.0);
}

TEST(Chorus, DelayIsContinuousWhereTheTriangleWraps)
{
    // A fast, deep sweep (one beat, 9 ms) over a tone: the wet signal bends where the triangle
    // turns but never steps. A step shows as a spike in the first difference against its
    // neighbours; the turn, where the read reverses its speed, makes one of about 1.5e-3 of the
    // amplitude, a step of the delay at the wrap one of 2.5e-2.
    Chorus c;
    resynth_group g = chorus_group(1.0f, 0.009f, -200.0f, 0.0f);
    chorus_set_params(c.ch, &g);
    constexpr int n = 3 * 24000 + 4000;  // three LFO cycles, each side wrapping three times
    std::vector<float> l(n), r(n);
    for (int i = 0; i < n; ++i)
        l[size_t(i)] = r[size_t(i)] = float(std::sin(2.0 * M_PI * 220.0 * i / 48000.0));
    const std::vector<float> x = l;
    c.run(l, r);
    for (const auto* y : {&l, &r}) {
        double worst = 0.0;
        int at = 0;
        for (int i = 600; i + 1 < n; ++i) {  // after the line has filled
            auto wet = [&](int k) { return double((*y)[size_t(k)]) - x[size_t(k)]; };
            const double d0 = wet(i - 1) - wet(i - 2), d1 = wet(i) - wet(i - 1), d2 = wet(i + 1) - wet(i);
            const double spike = std::fabs(d1 - 0.5 * (d0 + d2));
            if (spike > worst) {
                worst = spike;
                at = i;
            }
        }
        EXPECT_LT(worst, 4e-3) << (y == &l ? "left" : "right") << " at sample " << at;
    }
}

TEST(Chorus, FullFeedbackDecaysWhereTheInterpolatorPeaks)
{
    // 0 dB feedback is valid. With the delay resting half a sample past 6, where the 10-tap
    // interpolator gains +0.12 dB near 0.6·Nyquist, full feedback would grow without bound.
    Chorus c;
    chorus_set_bpm(c.ch, 0.001f);
    resynth_group g = chorus_group(1000.0f, 1.0f / 48000, 0.0f, 0.0f);  // LFO at 2e-8 Hz
    chorus_set_params(c.ch, &g);
    c.ch->position = 256.0f;  // triangle 0.5: a delay of 6.5 samples
    std::mt19937 rng(5);
    std::normal_distribution<float> noise;
    std::vector<float> l(480000, 0.0f), r(480000, 0.0f);
    for (size_t i = 0; i < 4800; ++i)
        l[i] = r[i] = noise(rng);
    c.run(l, r);
    double tail = 0;  // a sum, so that a not-a-number fails the check
    for (size_t i = l.size() - 4800; i < l.size(); ++i)
        tail += double(l[i]) * l[i] + double(r[i]) * r[i];
    EXPECT_LT(tail, 1e-6);
}

TEST(Chorus, SweepStaysInsideTheLineAtHighRates)
{
    // At 96 kHz the largest depth (0.05 s) is 4,800 samples, more than the line holds: the sweep
    // is held to 4,080 samples instead of reading around the ring.
    Chorus c(96000);
    resynth_group g = chorus_group(4.0f, 0.05f, -200.0f, 0.0f);
    chorus_set_params(c.ch, &g);
    constexpr int n = 200000;
    std::vector<float> l(n, 0.0f), r(n, 0.0f);
    for (int p = 0; p < n; p += 8192)
        l[size_t(p)] = r[size_t(p)] = 1.0f;
    c.run(l, r);
    double hi = 0;
    for (int p = 8192; p + 8192 < n; p += 8192) {
        const double lag = peak_lag(l, size_t(p) + 3, size_t(p) + 8000) - p;
        hi = std::max(hi, lag);
        EXPECT_LE(lag, CHORUS_MAX_SWEEP + CHORUS_MIN_DELAY + 0.5) << p;
    }
    EXPECT_GT(hi, 4000.0);
}

TEST(Chorus, OffFreezesLifecycleAndNoAllocationsPerChunk)
{
    Chorus c;
    resynth_group g = chorus_group(2.0f, 0.01f, -3.0f, -3.0f);
    g.chorusEnabled = 0;
    chorus_set_params(c.ch, &g);
    std::vector<float> l(256, 0.25f), r(256, -0.25f);
    c.run(l, r);
    EXPECT_EQ(l, std::vector<float>(256, 0.25f));
    EXPECT_EQ(c.ch->write_index, 0);
    EXPECT_EQ(c.ch->position, 0.0f);
    {
        engine_test::LogCapture log(0);
        chorus_destroy(nullptr);
        ASSERT_EQ(log.logged().size(), 1u);
        EXPECT_EQ(log.logged()[0].text, "invalid pointer supplied");
        EXPECT_EQ(chorus_init(0), nullptr);
    }
    g.chorusEnabled = 1;
    EXPECT_NO_ALLOCATIONS({
        chorus_set_bpm(c.ch, 128.0f);
        chorus_set_params(c.ch, &g);
        compute_lfo_period(c.ch);
        for (int k = 0; k < 20; ++k)
            chorus_process(c.ch, l.data(), r.data(), 256);
    });
}

}  // namespace
