#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fx/Compressor2.h"
#include "fx_test_util.h"
#include "support/alloc_counter.h"
#include "support/python.h"
#include "vocoder/biquad.h"
#include "vocoder/de_esser.h"
#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/preset_structs.h"

using namespace fx_test;

namespace {

struct DeEsserDeleter {
    void operator()(de_esser_state* s) const { de_esser_destroy(s); }
};
using DeEsser = std::unique_ptr<de_esser_state, DeEsserDeleter>;

// A fixed-threshold stage preset.
de_esser_preset fixed(float crossover, float threshold_db)
{
    de_esser_preset p{};
    p.index = 42000;
    p.enabled = 1;
    p.mode = 0;
    p.crossover_freq = crossover;
    p.threshold_db = threshold_db;
    p.ratio = 5.0f;
    p.attack_time_sec = 0.012f;
    p.release_time_sec = 0.012f;
    return p;
}

DeEsser make(int rate, float crossover, float threshold_db, int capacity = 12000)
{
    DeEsser d(de_esser_init(rate, capacity));
    EXPECT_NE(nullptr, d);
    const de_esser_preset p = fixed(crossover, threshold_db);
    de_esser_set_params(d.get(), &p);
    return d;
}

// Two sines per channel: a low one and a high one.
std::vector<float> two_tones(unsigned frames, double rate, double f_low, double a_low, double f_high, double a_high)
{
    std::vector<float> x(2 * size_t(frames));
    for (unsigned i = 0; i < frames; ++i) {
        const double t = i / rate;
        x[2 * i] = float(a_low * std::sin(2.0 * kPi * f_low * t) + a_high * std::sin(2.0 * kPi * f_high * t));
        x[2 * i + 1] = float(a_low * std::sin(2.0 * kPi * f_low * t + 1.0) + a_high * std::sin(2.0 * kPi * f_high * t + 2.0));
    }
    return x;
}

int g_warnings = 0;
void count_warnings(log_event* e)
{
    if (e->level >= 3)
        ++g_warnings;
}

}  // namespace

// The compressor's threshold is the low band's lead over the high band (at least −6 dB) plus the
// base threshold; the band levels come from scipy's Linkwitz–Riley crossover. With base −30: a low
// band 20 dB ahead gives −10, equal bands −30, a high band 10 dB ahead −36.
TEST(DeEsser, ThresholdFollowsBandLevelsAgainstScipy)
{
    const int rate = 48000;
    const float crossover = 4000.0f;
    const unsigned block = 1024, blocks = 8;
    const struct {
        double a_low, a_high, expected;
    } cases[] = {
        {0.8, 0.0905, -10.0},  // levels chosen so that the bands differ by 20, 0 and −10 dB
        {0.3, 0.3476, -30.0},
        {0.1, 0.42, -36.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        DeEsser d = make(rate, crossover, -30.0f);
        const std::vector<float> in = two_tones(block * blocks, rate, 500.0, c.a_low, 9000.0, c.a_high);
        std::vector<float> x = in;
        std::vector<float> thresholds;
        for (unsigned b = 0; b < blocks; ++b) {
            de_esser_process(d.get(), x.data() + 2 * size_t(b) * block, int(block));
            thresholds.push_back(d->compressor->thresholdDb);
        }

        std::ostringstream req;
        req.precision(9);
        req << rate << ' ' << crossover << '\n';
        for (unsigned b = 0; b < blocks; ++b)
            req << b * block << ' ' << (b + 1) * block << '\n';
        req << "-\n";
        for (float v : in)
            req << v << '\n';
        bool ok = false;
        std::istringstream ref(lumora_test::run_python("tests/fx/de_esser_ref.py", "", req.str(), &ok));
        ASSERT_TRUE(ok);
        for (unsigned b = 0; b < blocks; ++b) {
            double low, high;
            ASSERT_TRUE(ref >> low >> high);
            const double expected = std::fmax(low - high, -6.0) - 30.0;
            EXPECT_NEAR(expected, thresholds[b], 0.01) << "block " << b;
        }
        EXPECT_NEAR(c.expected, thresholds.back(), 0.2);
    }
}

// Silence: both bands at −120, the threshold is the base, and silence comes out.
TEST(DeEsser, SilenceKeepsTheBaseThreshold)
{
    DeEsser d = make(44100, 2500.0f, -40.0f);
    std::vector<float> x(2 * 512, 0.0f);
    de_esser_process(d.get(), x.data(), 512);
    EXPECT_FLOAT_EQ(-40.0f, d->compressor->thresholdDb);
    for (float v : x)
        ASSERT_EQ(0.0f, v);
}

// The gain listens to the high band only: a loud low tone passes almost untouched, a loud high
// band of the same level is pulled down.
TEST(DeEsser, CompressesOnTheHighBandOnly)
{
    const int rate = 48000;
    for (const auto& [f, max_reduction, min_reduction] :
         {std::tuple{300.0, 0.5, 0.0}, std::tuple{9000.0, 100.0, 6.0}}) {
        SCOPED_TRACE(f);
        DeEsser d = make(rate, 4000.0f, -40.0f);
        std::vector<float> x = stereo_sine(96 * 512, f, rate, 0.5);
        const std::vector<float> in = x;
        for (unsigned b = 0; b < 96 * 512; b += 512)
            de_esser_process(d.get(), x.data() + 2 * size_t(b), 512);
        const double reduction = db(peak(in.data() + 48000, 48000)) - db(peak(x.data() + 48000, 48000));
        EXPECT_GE(reduction, min_reduction);
        EXPECT_LE(reduction, max_reduction);
    }
}

// Blocks longer than the capacity are processed in equal pieces, without a warning from the audio
// thread: 12,001 frames come out exactly as the same frames given in two calls of 6,001 and 6,000.
TEST(DeEsser, LongBlocksAreProcessedInPieces)
{
    const std::vector<float> in = two_tones(12001, 48000.0, 700.0, 0.2, 7000.0, 0.4);
    DeEsser whole = make(48000, 4000.0f, -40.0f);
    DeEsser split = make(48000, 4000.0f, -40.0f);
    std::vector<float> a = in, b = in;
    g_warnings = 0;
    log_set_callback(count_warnings);
    de_esser_process(whole.get(), a.data(), 12001);
    log_set_callback(nullptr);
    EXPECT_EQ(0, g_warnings);
    de_esser_process(split.get(), b.data(), 6001);
    de_esser_process(split.get(), b.data() + 2 * 6001, 6000);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
    EXPECT_LT(peak(a.data() + 12000, 12000), 0.9f * peak(in.data() + 12000, 12000));  // de-essed

    // A block of 25,000 frames with a capacity of 100 is de-essed too.
    DeEsser small = make(48000, 4000.0f, -40.0f, 100);
    std::vector<float> c = two_tones(25000, 48000.0, 700.0, 0.2, 7000.0, 0.4);
    de_esser_process(small.get(), c.data(), 25000);
    EXPECT_LT(peak(c.data() + 20000, 10000), 0.9f * 0.6f);
}

// A stage preset sets the switch, the times, the ratio and the crossover, and keeps hold, knee and
// make-up as created.
TEST(DeEsser, StagePresetSettings)
{
    DeEsser d(de_esser_init(44100, 512));
    de_esser_preset p = fixed(2500.0f, -40.0f);
    p.enabled = 0;
    p.attack_time_sec = 0.02f;
    p.release_time_sec = 0.1f;
    p.ratio = 3.0f;
    p.mode = 1;
    p.voiced_sibilance_diff = -4.0f;
    de_esser_set_params(d.get(), &p);
    const Compressor2& c = *d->compressor;
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(0.02f, c.attackSec);
    EXPECT_EQ(0.1f, c.releaseSec);
    EXPECT_EQ(3.0f, c.ratio);
    EXPECT_EQ(0.005f, c.holdSec);
    EXPECT_EQ(3.0f, c.kneeDb);
    EXPECT_EQ(0.0f, c.makeupDb);
    EXPECT_FALSE(c.autoMakeup);
    EXPECT_EQ(-40.0f, d->threshold_db);
    EXPECT_EQ(-4.0f, d->voiced_sibilance_diff);
    EXPECT_EQ(1, d->mode);
}

// Automatic mode: the base is the mean voiced level plus the offset, lowered by up to 6 dB as the
// voicing probability falls; without statistics (or in any other mode) the fixed base holds.
TEST(DeEsser, AutomaticBaseFollowsTheStatistics)
{
    long_term_stats* stats = lts_init(48000, 512, 750);
    ASSERT_NE(nullptr, stats);
    lts_reset(stats);
    lts_set_mode(stats, LTS_MODE_PLUGIN);  // answers the running mean: −30 before any voiced hop
    const struct {
        int mode;
        bool with_stats;
        float voiced_prob, expected;
    } cases[] = {
        {1, true, 0.5f, -30.0f - 6.0f - 3.0f},
        {1, true, 1.0f, -36.0f},
        {1, true, 0.0f, -42.0f},
        {1, false, 0.5f, -40.0f},
        {0, true, 0.5f, -40.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << ' ' << c.with_stats << ' ' << c.voiced_prob);
        DeEsser d = make(48000, 4000.0f, -40.0f);
        de_esser_preset p = fixed(4000.0f, -40.0f);
        p.mode = c.mode;
        p.voiced_sibilance_diff = -6.0f;
        de_esser_set_params(d.get(), &p);
        if (c.with_stats)
            de_esser_set_stats(d.get(), stats);
        stats->voiced_prob = c.voiced_prob;
        std::vector<float> silence(2 * 256, 0.0f);
        de_esser_process(d.get(), silence.data(), 256);
        EXPECT_NEAR(c.expected, d->compressor->thresholdDb, 1e-5);
    }
    lts_destroy(stats);
}

// A crossover that the rate cannot carry (a preset allows up to 24 kHz) is held below Nyquist, so
// the band filters stay stable.
TEST(DeEsser, CrossoverAboveNyquistStaysStable)
{
    for (float f : {0.0f, 11025.0f, 15000.0f, 24000.0f}) {
        SCOPED_TRACE(f);
        DeEsser d = make(22050, f, -40.0f);
        std::vector<float> x = stereo_noise(22050, 0.5);
        for (unsigned b = 0; b < 22050; b += 490)
            de_esser_process(d.get(), x.data() + 2 * size_t(b), 490);
        EXPECT_TRUE(all_finite(x));
        EXPECT_LE(peak(x.data(), x.size()), 0.5f);
    }
}

TEST(DeEsser, SwitchedOffLeavesTheBlockUntouched)
{
    DeEsser d = make(48000, 4000.0f, -60.0f);
    d->compressor->enabled = false;
    std::vector<float> x = stereo_noise(4096, 0.9);
    const std::vector<float> in = x;
    de_esser_process(d.get(), x.data(), 4096);
    EXPECT_EQ(0, std::memcmp(in.data(), x.data(), x.size() * sizeof(float)));
}

TEST(DeEsser, ProcessingDoesNotAllocate)
{
    DeEsser d = make(48000, 4000.0f, -40.0f, 1000);
    std::vector<float> x = stereo_noise(8192, 0.5);
    EXPECT_NO_ALLOCATIONS(de_esser_process(d.get(), x.data(), 512); de_esser_process(d.get(), x.data(), 8192));
}

namespace {

// The de-esser with its band filters summed in the biquad module's own order, one band and one
// sum of squares after the other: the reference for the faster split.
void plain_de_ess(de_esser_state* s, float* x, int frames)
{
    auto filter = [&](biquad_state* q, float* out) {
        float sum = 0.0f;
        float* m[2][4] = {{&q->x1, &q->x2, &q->y1, &q->y2}, {&q->rx1, &q->rx2, &q->ry1, &q->ry2}};
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < 2; ++c) {
                float &x1 = *m[c][0], &x2 = *m[c][1], &y1 = *m[c][2], &y2 = *m[c][3];
                const float in = x[2 * i + c];
                const float y = (((q->b0 * in + -q->a1 * y1) + -q->a2 * y2) + q->b1 * x1) + q->b2 * x2;
                x2 = x1;
                x1 = in;
                y2 = y1;
                y1 = y;
                out[2 * i + c] = y;
            }
        for (int i = 0; i < 2 * frames; ++i)
            sum += out[i] * out[i];
        return sum;
    };
    const float sum_low = filter(s->low_band, s->low_buf);
    const float sum_high = filter(s->high_band, s->high_buf);
    float t = kesh_util_rms_of_sum(sum_low, 2 * frames) - kesh_util_rms_of_sum(sum_high, 2 * frames);
    if (t < -6.0f)
        t = -6.0f;
    s->compressor->thresholdDb = t + s->threshold_db;
    s->compressor->processWithSidechain(x, s->high_buf, x, static_cast<unsigned>(frames));
}

// Sung vowels with sibilants: a tone whose level steps between −50 and −6 dBFS, and bursts of
// bright noise (differenced, so its energy sits high) between −40 and −6 dBFS.
std::vector<float> sung_with_sibilants(unsigned frames)
{
    std::vector<float> x(2 * size_t(frames));
    const std::vector<float> hiss = stereo_noise(frames + 1, 1.0, 99);
    uint32_t s = 3;
    auto next = [&s] {
        s = s * 1664525u + 1013904223u;
        return double(s >> 8) / double(1u << 24);
    };
    double tone = 0.0, noise = 0.0, phase = 0.0;
    unsigned left = 0;
    for (unsigned i = 0; i < frames; ++i) {
        if (left-- == 0) {
            left = 2400 + unsigned(next() * 7200);
            tone = std::pow(10.0, (-50.0 + 44.0 * next()) / 20.0);
            noise = next() < 0.4 ? std::pow(10.0, (-40.0 + 34.0 * next()) / 20.0) : 0.0;
        }
        phase += 2.0 * kPi * 220.0 / 48000.0;
        for (unsigned c = 0; c < 2; ++c) {
            const double bright = hiss[2 * (i + 1) + c] - hiss[2 * i + c];
            x[2 * i + c] = float(tone * (std::sin(phase + c) + 0.4 * std::sin(5.0 * phase)) + noise * bright);
        }
    }
    return x;
}

}  // namespace

// The bands filtered in another order move the output by rounding only: within −90 dB of full
// scale of the plain sums on a sung line with sibilants that the de-esser pulls down by several
// dB, in blocks of 256 and of 61 frames.
TEST(DeEsser, StaysWithinRoundingOfThePlainSums)
{
    const unsigned frames = 48000 * 4;
    const std::vector<float> in = sung_with_sibilants(frames);
    for (unsigned block : {256u, 61u}) {
        SCOPED_TRACE(block);
        DeEsser fast = make(48000, 4000.0f, -30.0f);
        DeEsser plain = make(48000, 4000.0f, -30.0f);
        std::vector<float> a = in, b = in;
        for (unsigned done = 0; done < frames; done += block) {
            const int n = int(std::min(block, frames - done));
            de_esser_process(fast.get(), a.data() + 2 * size_t(done), n);
            plain_de_ess(plain.get(), b.data() + 2 * size_t(done), n);
        }
        double worst = 0.0, deepest = 0.0;
        for (size_t i = 0; i < a.size(); ++i) {
            worst = std::max(worst, std::fabs(double(a[i]) - double(b[i])));
            if (std::fabs(in[i]) > 0.05f)
                deepest = std::max(deepest, db(std::fabs(in[i])) - db(std::fabs(b[i]) + 1e-30));
        }
        EXPECT_LT(db(worst + 1e-30), -90.0);
        EXPECT_GT(deepest, 3.0);  // the reference does de-ess
        RecordProperty("worst_difference_db_" + std::to_string(block), std::to_string(db(worst + 1e-30)));
    }
}
