#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "synthesis_fixture.h"
#include "vocoder/biquad.h"
#include "vocoder/kesh_util.h"
#include "vocoder/noise_reduction.h"
#include "vocoder/td_shifter.h"

using synth_test::amplitude_at;
using synth_test::as_text;
using synth_test::Measured;
using synth_test::median;
using synth_test::Chain;
using synth_test::db;
using synth_test::plain_voice;
using synth_test::praat_measure;

namespace {

// One shifter fed with hand-made frames: a steady tone cut into hops as the ring buffer cuts it,
// a flat envelope, no noise reduction. Output frames are overlap-added into `out` with the flow's
// hop.
struct Shifter {
    setup* s = nullptr;
    td_shifter_state* t = nullptr;
    analysis_frame fr{};
    std::vector<float> envelope, samples, applied_nr, out;
    std::function<float(long)> signal = [](long) { return 0.0f; };
    long hops = 0;

    explicit Shifter(int rate)
    {
        s = engine_test::make_setup(rate);
        t = td_shifter_init(s);
        const size_t n = static_cast<size_t>(s->frame_len);
        envelope.assign(n / 2, -20.0f);
        samples.assign(n, 0.0f);
        applied_nr.assign(n, 0.0f);
        fr.envelope = envelope.data();
        fr.frame = samples.data();
        fr.applied_nr = applied_nr.data();
        fr.f0 = 200.0f;
        fr.level_db = -20.0f;
    }
    ~Shifter()
    {
        td_shifter_destroy(t);
        std::free(s);
    }
    Shifter(const Shifter&) = delete;
    Shifter& operator=(const Shifter&) = delete;

    // The next hop: the frame ends at sample (hops + 1)·hop of the signal.
    void step(float target_hz, float unvoiced_gain_db = 0.0f)
    {
        const int n = s->frame_len;
        const long end = (hops + 1) * s->hop;
        for (int i = 0; i < n; ++i)
            samples[static_cast<size_t>(i)] = end - n + i >= 0 ? signal(end - n + i) : 0.0f;
        td_shifter_process(t, &fr, target_hz, unvoiced_gain_db);
        const size_t at = static_cast<size_t>(hops * s->hop);
        out.resize(at + static_cast<size_t>(n), 0.0f);
        for (int i = 0; i < n; ++i)
            out[at + static_cast<size_t>(i)] += t->output_frame[i];
        ++hops;
        fr.onset = 0;
    }
};

std::function<float(long)> tone(double hz, int rate, double amp = 0.3)
{
    return [=](long i) { return static_cast<float>(amp * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate)); };
}

std::vector<float> praat_vowel(int rate, double f0, double seconds)
{
    return [&] {
        std::vector<float> x;
        for (double v : synth_test::numbers(lumora_test::run_python(
                 "tests/engine/praat_ref.py", "vowel " + std::to_string(rate) + " " + std::to_string(f0) + " " +
                                                  std::to_string(seconds))))
            x.push_back(static_cast<float>(v));
        return x;
    }();
}

}  // namespace

// The reader's rules on a steady 200 Hz tone: the crossfade length by rate; the onset hop at ratio
// 1; at 48 kHz and ratio 1.5 the reader loses 256 samples a hop until it would come within 10 of
// the writer and then jumps back two periods (480 samples); two quiet unvoiced hops put it one hop
// behind the writer, a loud one keeps its distance; the unvoiced gain scales the frame.
TEST(TdShifter, ReaderRules)
{
    for (const auto& [rate, fade] : std::vector<std::pair<int, int>>{{22050, 32}, {24000, 32}, {32000, 32},
                                                                     {44100, 64}, {48000, 64}}) {
        Shifter sh(rate);
        ASSERT_TRUE(sh.t);
        EXPECT_EQ(sh.t->crossfade_length, fade) << rate;
        EXPECT_FLOAT_EQ(sh.t->crossfade_step, 1.0f / fade) << rate;
    }

    Shifter sh(48000);
    sh.signal = tone(200.0, 48000);
    sh.fr.voiced = 1;
    sh.fr.onset = 1;
    sh.step(300.0f);
    EXPECT_EQ(sh.t->ratio, 1.0f) << "the onset hop renders at ratio 1";
    sh.step(300.0f);
    EXPECT_EQ(sh.t->ratio, 1.5f);
    EXPECT_EQ(sh.t->previous_ratio, 1.0f);
    int jumps = 0, steady = 0;
    for (int k = 0; k < 40; ++k) {
        const float before = sh.t->available;
        sh.step(300.0f);
        const float change = sh.t->available - before;
        if (std::fabs(change - 224.0f) < 1e-3f) {
            ++jumps;  // 512 appended, 480 more to read after jumping back, 768 read
            EXPECT_LT(before + 512.0f - 768.0f, 10.0f) << "jumped without coming near the writer";
        } else {
            EXPECT_NEAR(change, -256.0f, 1e-3f) << "hop " << k;
            ++steady;
        }
    }
    EXPECT_GE(jumps, 15);
    EXPECT_LE(jumps, 25);

    // Whatever the ratio, a voiced hop leaves the reader between 10 samples and one frame behind
    // the writer, jumping by as many whole periods as that takes: an octave up at 220 Hz drifts by
    // 512 samples a hop, more than the doubled period of 401.
    struct Drift {
        int rate;
        float f0, rho;
    };
    for (const Drift& d : {Drift{48000, 200.0f, 1.5f}, Drift{44100, 220.0f, 2.0f}, Drift{44100, 300.0f, 2.0f},
                           Drift{22050, 300.0f, 4.0f}, Drift{48000, 400.0f, 0.25f}, Drift{24000, 90.0f, 0.5f}}) {
        SCOPED_TRACE(testing::Message() << d.rate << " Hz, f0 " << d.f0 << ", ratio " << d.rho);
        Shifter z(d.rate);
        z.signal = tone(d.f0, d.rate);
        z.fr.voiced = 1;
        z.fr.f0 = d.f0;
        for (int k = 0; k < 60; ++k) {
            z.step(d.f0 * d.rho);
            if (k >= 2) {
                ASSERT_GE(z.t->available, 10.0f) << "hop " << k;
                ASSERT_LE(z.t->available, static_cast<float>(z.s->frame_len)) << "hop " << k;
            }
        }
    }

    // Unvoiced: the first quiet hop follows a loud one and keeps the distance; the second quiet hop
    // re-aligns (the reader then reads the hop up to the writer).
    sh.fr.voiced = 0;
    sh.fr.level_db = -20.0f;
    float before = sh.t->available;
    sh.step(0.0f);
    EXPECT_FLOAT_EQ(sh.t->available, before);
    EXPECT_EQ(sh.t->ratio, 1.0f);
    sh.fr.level_db = -60.0f;
    before = sh.t->available;
    sh.step(0.0f);
    EXPECT_FLOAT_EQ(sh.t->available, before);
    sh.step(0.0f);
    EXPECT_EQ(sh.t->available, 0.0f);
    EXPECT_EQ(sh.t->read_position, static_cast<float>(sh.t->input_write));

    // The unvoiced gain: −6 dB is a factor 0.501 on the same frame.
    Shifter a(44100), b(44100);
    a.signal = b.signal = tone(300.0, 44100);
    for (int k = 0; k < 4; ++k) {
        a.step(0.0f, 0.0f);
        b.step(0.0f, -6.0f);
    }
    for (int i = 0; i < a.s->frame_len; ++i)
        ASSERT_NEAR(b.t->output_frame[i], 0.50118723f * a.t->output_frame[i], 1e-6f) << i;
}

// The formant correction of a steady tone at a flat envelope, read through the overlap-added
// output: a peak more than 3 dB above the (unshifted) envelope comes down to 3 dB above it, one
// within 3 dB stays, the noise reduction's change is added, and a peak far below the envelope is
// raised by 12 dB at most (ratio 2 over an envelope that steps up by 40 dB at 3 kHz). The noise
// reduction's change is the one where the peak was sung: an octave down, a 500 Hz peak lands at
// 250 Hz, under the sung fundamental, where the reduction cut 24 dB of noise (it came out 24 dB
// down, which left Shadow Double's octave 8-32 dB under its lead on half of the demo's notes).
TEST(TdShifter, FormantCorrection)
{
    struct Case {
        const char* name;
        double in_hz, level_db, ratio;
        float env_low, env_high, nr;
        double nr_below_hz;  // the noise reduction's change applies below this
        double want_db;
    };
    const Case cases[] = {
        {"3 dB above the envelope at most", 1000.0, -10.0, 1.0, -30.0f, -30.0f, 0.0f, 24000.0, -27.0},
        {"within 3 dB: unchanged", 1000.0, -28.0, 1.0, -30.0f, -30.0f, 0.0f, 24000.0, -28.0},
        {"noise reduction added", 1000.0, -28.0, 1.0, -30.0f, -30.0f, -5.0f, 24000.0, -33.0},
        {"raised by 12 dB at most", 2000.0, -40.0, 2.0, -70.0f, -30.0f, 0.0f, 24000.0, -28.0},
        {"noise reduction where it was sung", 500.0, -28.0, 0.5, -30.0f, -30.0f, -24.0f, 400.0, -28.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shifter sh(48000);
        const float step_bin = 3000.0f / sh.s->frame_hz;
        for (size_t j = 0; j < sh.envelope.size(); ++j)
            sh.envelope[j] = static_cast<float>(j) < step_bin ? c.env_low : c.env_high;
        for (size_t j = 0; j < sh.applied_nr.size(); ++j)
            sh.applied_nr[j] = static_cast<double>(j) < c.nr_below_hz * sh.s->fft_seconds ? c.nr : 0.0f;
        sh.signal = tone(c.in_hz, 48000, std::pow(10.0, c.level_db / 20.0));
        sh.fr.voiced = 1;
        sh.fr.f0 = 250.0f;
        sh.fr.onset = 1;
        for (int k = 0; k < 40; ++k)
            sh.step(static_cast<float>(250.0 * c.ratio));
        const double out_hz = c.in_hz * c.ratio;
        const double got = db(amplitude_at(sh.out, out_hz, 48000, sh.out.size() - 20 * sh.s->hop));
        EXPECT_NEAR(got, c.want_db, 0.5) << "output at " << out_hz << " Hz";
        if (c.ratio != 1.0) {
            // W is the envelope read at i/ratio over all its N/2 values.
            for (int i = 0; i < sh.s->frame_len / 2; ++i)
                ASSERT_EQ(sh.t->warped_envelope[i],
                          static_cast<float>(i) / 2.0f < sh.s->frame_len / 2 - 2
                              ? linear_interp_float(sh.envelope.data(), static_cast<float>(i) * 0.5f)
                              : sh.envelope[static_cast<size_t>(i)])
                    << i;
        }
    }
}

// A transposed voice starts at ratio 1 on its onset hop; the next frame holds that hop's samples
// next to the first transposed ones. A high vowel-like tone (a strong fundamental, envelope high up
// to 700 Hz and 20 dB lower from 900 Hz) shifted down: the overlap-added output around the onset
// peaks at most 2.5 dB over its steady peak. Corrected with the new ratio's warp alone, the onset
// hop's fundamental was taken for a shifted harmonic and raised by up to 12 dB (5-7 dB over the
// steady peak here).
TEST(TdShifter, RatioJumpAfterOnsetDoesNotSpike)
{
    struct Case {
        int rate;
        double f0, ratio;
    };
    for (const Case& c : {Case{48000, 523.25, 0.5}, Case{44100, 523.25, 0.5}, Case{48000, 523.25, 0.6}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, f0 " + std::to_string(c.f0) + ", ratio " +
                     std::to_string(c.ratio));
        Shifter sh(c.rate);
        for (size_t j = 0; j < sh.envelope.size(); ++j) {
            const float hz = static_cast<float>(j) * sh.s->frame_hz;
            sh.envelope[j] = hz < 700.0f ? -4.0f : hz > 900.0f ? -24.0f : -4.0f - 20.0f * (hz - 700.0f) / 200.0f;
        }
        const int quiet = 6;
        const long start = quiet * sh.s->hop;
        const int rate = c.rate;
        const double f0 = c.f0;
        sh.signal = [=](long i) {
            if (i < start)
                return 0.0f;
            double v = 0.0;
            for (int k = 1; k * f0 < 5000.0; ++k)
                v += std::sin(2.0 * M_PI * k * f0 * static_cast<double>(i - start) / rate) / (k * k);
            return static_cast<float>(0.4 * v);
        };
        sh.fr.f0 = static_cast<float>(c.f0);
        sh.fr.level_db = -90.0f;
        for (int k = 0; k < quiet; ++k)
            sh.step(0.0f);
        // The analysis calls the tone voiced two hops after it starts.
        sh.fr.level_db = -10.0f;
        sh.step(0.0f);
        sh.step(0.0f);
        sh.fr.voiced = 1;
        sh.fr.onset = 1;
        for (int k = 0; k < 40; ++k)
            sh.step(static_cast<float>(c.f0 * c.ratio));
        const size_t hop = static_cast<size_t>(sh.s->hop);
        auto peak = [&](size_t from, size_t to) {
            float m = 0.0f;
            for (size_t i = from; i < to && i < sh.out.size(); ++i)
                m = std::max(m, std::fabs(sh.out[i]));
            return m;
        };
        const float onset = peak((quiet + 2) * hop, (quiet + 8) * hop);
        const float steady = peak((quiet + 22) * hop, (quiet + 40) * hop);
        ASSERT_GT(steady, 0.0f);
        EXPECT_LT(db(onset / steady), 2.5) << "onset peak " << onset << ", steady peak " << steady;
    }
}

// A frame that comes out not finite (here through a not-a-number noise-reduction change) is
// rendered as silence for that slot and hop, counted, and nothing is printed; the next clean hop
// renders normally.
TEST(TdShifter, NonFiniteFrameRendersSilence)
{
    Shifter sh(44100);
    sh.signal = tone(440.0, 44100);
    sh.fr.voiced = 1;
    sh.fr.f0 = 220.0f;
    for (int k = 0; k < 4; ++k)
        sh.step(330.0f);
    sh.applied_nr[40] = std::nanf("");
    {
        engine_test::StdoutCapture quiet;
        sh.step(330.0f);
        EXPECT_EQ(quiet.finish(), "");
    }
    EXPECT_EQ(sh.t->silenced_hops, 1);
    for (int i = 0; i < sh.s->frame_len; ++i)
        ASSERT_EQ(sh.t->output_frame[i], 0.0f) << i;
    sh.applied_nr[40] = 0.0f;
    sh.step(330.0f);
    EXPECT_EQ(sh.t->silenced_hops, 1);
    EXPECT_GT(*std::max_element(sh.t->output_frame, sh.t->output_frame + sh.s->frame_len), 0.01f);
}

// Declipped frames: when the new part of the frame starts inside a repaired run, the run's earlier
// samples (appended unrepaired by the previous hop) are written again; without the clipping
// indicator, or when the run reaches back to the frame's start, the append starts at the new part.
TEST(TdShifter, DeclippedAppendRewritesTheRun)
{
    struct Case {
        const char* name;
        float ratio;
        int run;      // samples > 0.8 before the new part
        int rewritten;
    };
    const Case cases[] = {{"clipped: run rewritten", 0.7f, 4, 5}, {"not clipped", 0.3f, 4, 0},
                          {"only the first new sample large", 0.7f, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shifter sh(44100);
        const int n = sh.s->frame_len, k = n - sh.s->hop;
        sh.fr.voiced = 0;
        sh.fr.level_db = -20.0f;
        sh.step(0.0f);
        const int write_before = sh.t->input_write;
        for (int i = 0; i < n; ++i)
            sh.samples[static_cast<size_t>(i)] = 0.1f;
        for (int i = k - c.run; i <= k; ++i)
            sh.samples[static_cast<size_t>(i)] = 1.2f;  // the repaired top
        sh.samples[static_cast<size_t>(k - c.run - 1)] = 0.5f;
        sh.fr.declip_ratio = c.ratio;
        // Straight into the shifter (step() would rebuild the frame from the signal).
        const float available = sh.t->available;
        td_shifter_process(sh.t, &sh.fr, 0.0f, 0.0f);
        EXPECT_EQ(sh.t->input_write, (write_before + sh.s->hop) % sh.t->input_length);
        EXPECT_EQ(sh.t->available, available);  // + hop appended, − hop read
        // The ring holds the DC-blocked signal: a rewritten sample is no longer the silence the
        // previous hop appended.
        for (int j = 1; j <= 6; ++j) {
            const float got = sh.t->input_ring[(write_before - j + sh.t->input_length) % sh.t->input_length];
            if (j <= c.rewritten)
                EXPECT_NE(got, 0.0f) << "sample " << j << " before the new part";
            else
                EXPECT_EQ(got, 0.0f) << "sample " << j << " before the new part";
        }
    }
}

// A declipped hop whose long frame ended inside a clipped run continued it with the last period;
// the next declipped hop holds the run as it really went on. The previous hop's samples that the
// reader has not reached are written again from the newer frame, so the ring holds the same signal
// as if the continuation had never been appended (it joined the newer samples with a step, a click
// through Chain Hard Tune). Without the clipping indicator the samples stay as appended.
TEST(TdShifter, DeclippedAppendReplacesThePreviousHopsContinuation)
{
    struct Case {
        const char* name;
        float ratio;
        bool replaced;
    };
    for (const Case c : {Case{"declipped", 0.7f, true}, Case{"not clipped", 0.3f, false}}) {
        SCOPED_TRACE(c.name);
        Shifter sh(44100), plain(44100);
        for (Shifter* x : {&sh, &plain}) {
            x->signal = tone(200.0, 44100);
            x->fr.voiced = 1;
            x->fr.f0 = 200.0f;
            for (int k = 0; k < 6; ++k)
                x->step(200.0f);
            x->fr.declip_ratio = c.ratio;
        }
        // The last 40 samples of sh's next hop are a continuation one period early (a sample off).
        const auto true_signal = sh.signal;
        const long end = (sh.hops + 1) * sh.s->hop;
        sh.signal = [&](long i) { return i >= end - 40 ? true_signal(i - 220 - 1) : true_signal(i); };
        sh.step(200.0f);
        plain.step(200.0f);
        sh.signal = true_signal;
        sh.step(200.0f);
        plain.step(200.0f);
        ASSERT_EQ(sh.t->input_write, plain.t->input_write);
        ASSERT_GT(sh.t->available, 60.0f);
        int differing = 0;
        for (int j = 1; j <= 40 + sh.s->hop; ++j) {
            const int at = (sh.t->input_write - j + sh.t->input_length) % sh.t->input_length;
            differing += sh.t->input_ring[at] != plain.t->input_ring[at];
        }
        if (c.replaced)
            EXPECT_EQ(differing, 0);
        else
            EXPECT_GE(differing, 40);
    }
}

// td_shifter_get_output returns the newest samples of the output ring.
TEST(TdShifter, GetOutputReadsTheNewestSamples)
{
    Shifter sh(22050);
    sh.signal = tone(500.0, 22050);
    sh.fr.voiced = 0;
    for (int k = 0; k < 9; ++k)
        sh.step(0.0f);
    std::vector<float> got(300);
    td_shifter_get_output(sh.t, got.data(), 300);
    for (int i = 0; i < 300; ++i) {
        const int r = (sh.t->output_write - 300 + i + sh.t->output_length) % sh.t->output_length;
        ASSERT_EQ(got[static_cast<size_t>(i)], sh.t->output_ring[r]);
    }
}

// One time-domain voice over KlattGrid vowels at 44.1 kHz, transposed by a pitch bend: Praat's
// pitch of the output lies on ρ × the input's (from 100 ms after the onset), its F1 and F2 stay
// within 10 % of the input's, and at ρ = 1 the output is the input delayed.
TEST(TdShifter, TransposedVowelsKeepPitchAndFormants)
{
    const int rate = 44100;
    for (double f0 : {150.0, 220.0, 300.0}) {
        const std::vector<float> x = praat_vowel(rate, f0, 1.5);
        ASSERT_GT(x.size(), 40000u);
        const Measured in = praat_measure(x, rate);
        std::vector<double> in_pitch, in_f1, in_f2;
        for (const auto& [t, hz] : in.pitch)
            if (t > 0.2)
                in_pitch.push_back(hz);
        for (const auto& [t, a, b] : in.formants)
            if (t > 0.2 && t < 1.4) {
                in_f1.push_back(a);
                in_f2.push_back(b);
            }
        const double p_in = median(in_pitch), f1_in = median(in_f1), f2_in = median(in_f2);
        for (double bend : {0.0, -12.0, 3.86, 12.0}) {
            SCOPED_TRACE(testing::Message() << "f0 " << f0 << ", bend " << bend);
            Chain ch(rate);
            ASSERT_TRUE(ch.ok());
            plain_voice(ch.v(0), SYNTH_TYPE_TIME_DOMAIN);
            synthesis_set_preset(ch.syn, ch.preset);
            synthesis_set_pitch_bend(ch.syn, static_cast<float>(bend));
            // The shifter alone: a noise-free vowel teaches the reduction its own valleys, and its
            // share of the formant correction is tested with the correction rules above.
            noise_reduction_set_bypass(ch.e.an->noise_reduction, 1);
            double onset_ratio = -1.0;
            ch.after_hop = [&](const analysis_frame* fr) {
                if (fr->onset)
                    onset_ratio = ch.syn->td_shifters[0]->ratio;
            };
            std::vector<float> left, right;
            ch.run(x, left, right);
            EXPECT_EQ(onset_ratio, 1.0);
            const double rho = std::pow(2.0, bend / 12.0);
            const Measured out = praat_measure(left, rate);
            std::vector<double> cents, f1, f2;
            for (const auto& [t, hz] : out.pitch)
                if (t > 0.2 && t < 1.45)
                    cents.push_back(1200.0 * std::log2(hz / (rho * p_in)));
            for (const auto& [t, a, b] : out.formants)
                if (t > 0.2 && t < 1.4) {
                    f1.push_back(a);
                    f2.push_back(b);
                }
            ASSERT_GT(cents.size(), 80u);
            long within = 0;
            double worst = 0.0;
            for (double c : cents) {
                within += std::fabs(c) <= 5.0 ? 1 : 0;
                worst = std::max(worst, std::fabs(c));
            }
            const double share = static_cast<double>(within) / static_cast<double>(cents.size());
            const double of1 = median(f1), of2 = median(f2);
            std::printf("[td] f0 %.0f, bend %+.2f: %.1f %% of %zu voiced frames within ±5 cents of %.2f Hz (worst "
                        "%.1f); F1 %.0f (in %.0f), F2 %.0f (in %.0f)\n",
                        f0, bend, 100.0 * share, cents.size(), rho * p_in, worst, of1, f1_in, of2, f2_in);
            EXPECT_GE(share, 0.95);
            // Within 10 % for small shifts. An octave moves the formants by a factor of 2 unless
            // corrected; the correction raises a peak by 12 dB at most, which restores them only
            // in part there (the figures above): within 25 %.
            const double tolerance = std::fabs(bend) < 5.0 ? 0.1 : 0.25;
            EXPECT_NEAR(of1, f1_in, tolerance * f1_in);
            EXPECT_NEAR(of2, f2_in, tolerance * f2_in);
            if (bend == 0.0) {
                // The delay: the lag of the best normalised cross-correlation over the steady part.
                const size_t from = static_cast<size_t>(0.4 * rate), len = static_cast<size_t>(0.6 * rate);
                double best = -1.0;
                int best_lag = 0;
                for (int lag = 0; lag < 3000; ++lag) {
                    double xy = 0, xx = 0, yy = 0;
                    for (size_t i = from; i < from + len; ++i) {
                        const double a = x[i - static_cast<size_t>(lag)], b = left[i];
                        xy += a * b;
                        xx += a * a;
                        yy += b * b;
                    }
                    const double r = xy / std::sqrt(xx * yy);
                    if (r > best) {
                        best = r;
                        best_lag = lag;
                    }
                }
                std::printf("[td] f0 %.0f, ratio 1: output = input delayed by %d samples (%.2f ms), normalised "
                            "cross-correlation %.4f\n",
                            f0, best_lag, 1000.0 * best_lag / rate, best);
                EXPECT_GE(best, 0.98);
            }
        }
    }
}

// Jumps at 48 kHz on a steady KlattGrid vowel at 200 Hz, ρ = 1.5: the reader jumps back 480 samples
// about every second hop. The energy above 8 kHz in 3 ms windows centred on the jumps' crossfades
// stays within 3 dB of the median of the other 3 ms windows: the splices do not click.
TEST(TdShifter, JumpsDoNotClick)
{
    const int rate = 48000;
    const std::vector<float> x = praat_vowel(rate, 200.0, 2.0);
    analysis_run::Engine e(rate);
    ASSERT_TRUE(e.ok());
    td_shifter_state* t = td_shifter_init(e.s);
    const int n = e.s->frame_len, hop = e.s->hop;
    std::vector<float> out(x.size() + static_cast<size_t>(n), 0.0f);
    std::vector<long> jump_centres;
    long k = 0;
    e.run(x.data(), static_cast<long>(x.size()), [&](long, const analysis_frame* fr) {
        const float before = t->available;
        td_shifter_process(t, fr, 1.5f * fr->f0, 0.0f);
        const size_t at = static_cast<size_t>(k * hop);
        for (int i = 0; i < n; ++i)
            out[at + static_cast<size_t>(i)] += t->output_frame[i];
        if (fr->voiced && !fr->onset && t->available > before && k * hop > 0.3 * rate)
            jump_centres.push_back(k * hop + (n - hop) + t->crossfade_length / 2);
        ++k;
    });
    td_shifter_destroy(t);
    // Fourth-order high-pass at 8 kHz, then 3 ms energies.
    biquad_state* hp = biquad_init();
    biquad_set_response(hp, BIQUAD_HIGHPASS, rate, 8000.0f, 0.7071f);
    std::vector<float> y = out;
    biquad_filter(hp, y.data(), static_cast<int>(y.size()));
    biquad_reset_memory(hp);
    biquad_filter(hp, y.data(), static_cast<int>(y.size()));
    biquad_destroy(hp);
    const int w = 3 * rate / 1000;
    auto energy = [&](long centre) {
        double s = 0.0;
        for (long i = centre - w / 2; i < centre + w / 2; ++i)
            s += static_cast<double>(y[static_cast<size_t>(i)]) * y[static_cast<size_t>(i)];
        return 10.0 * std::log10(s + 1e-20);
    };
    const long end = static_cast<long>(x.size()) - n;
    std::vector<double> others;
    for (long c = static_cast<long>(0.3 * rate) + w; c < end; c += w) {
        const bool near_jump = std::any_of(jump_centres.begin(), jump_centres.end(),
                                           [&](long j) { return std::labs(j - c) < w; });
        if (!near_jump)
            others.push_back(energy(c));
    }
    const double med = median(others);
    double worst = -1e9;
    for (long j : jump_centres)
        if (j < end)
            worst = std::max(worst, energy(j) - med);
    const double hops = static_cast<double>(end - 0.3 * rate) / hop;
    std::printf("[td] 48 kHz, f0 200 Hz, ratio 1.5: %zu jumps in %.0f hops; energy above 8 kHz around a jump at "
                "most %+.2f dB against the median 3 ms window (%.1f dB)\n",
                jump_centres.size(), hops, worst, med);
    EXPECT_GT(jump_centres.size(), static_cast<size_t>(0.35 * hops));
    EXPECT_LT(jump_centres.size(), static_cast<size_t>(0.65 * hops));
    EXPECT_LE(worst, 3.0);
}

// Ratios from 0.25 to 4 (bends of −24 to +24 semitones, swept across the hops) at 22.05, 44.1 and
// 48 kHz: every output frame finite, nothing silenced. Run under AddressSanitizer too: the warped
// envelope stays inside its N/2 values for upward shifts.
TEST(TdShifter, RatioSweepStaysFinite)
{
    for (int rate : {22050, 44100, 48000}) {
        SCOPED_TRACE(rate);
        analysis_run::Engine e(rate);
        ASSERT_TRUE(e.ok());
        td_shifter_state* t = td_shifter_init(e.s);
        std::vector<float> x(static_cast<size_t>(2 * rate));
        for (size_t i = 0; i < x.size(); ++i) {
            double v = 0.0;
            for (int h = 1; h <= 20; ++h)
                v += std::sin(2.0 * M_PI * h * 180.0 * static_cast<double>(i) / rate + 0.4 * h) / h;
            x[i] = static_cast<float>(0.25 * v);
        }
        long hops = 0;
        const long total = static_cast<long>(x.size()) / e.s->hop;
        e.run(x.data(), static_cast<long>(x.size()), [&](long k, const analysis_frame* fr) {
            const double bend = -24.0 + 48.0 * static_cast<double>(k) / static_cast<double>(total);
            td_shifter_process(t, fr, static_cast<float>(fr->f0 * std::pow(2.0, bend / 12.0)), -3.0f);
            for (int i = 0; i < e.s->frame_len; ++i)
                ASSERT_TRUE(std::isfinite(t->output_frame[i])) << "hop " << k;
            ++hops;
        });
        EXPECT_EQ(t->silenced_hops, 0);
        EXPECT_GT(hops, 100);
        td_shifter_destroy(t);
    }
}

// Eight time-domain voices: a synthesis hop allocates nothing, voiced or unvoiced; and ten thousand
// hops with random pitch bends and random valid voice settings (levels, pans, unvoiced gains,
// sequencer steps, groups) give finite output.
TEST(TdShifter, EightVoicesAllocateNothingAndStayFinite)
{
    const int rate = 44100;
    Chain ch(rate);
    ASSERT_TRUE(ch.ok());
    for (voice* v : ch.preset->voices)
        plain_voice(v, SYNTH_TYPE_TIME_DOMAIN);
    ch.preset->numVoices = 8;
    synthesis_set_preset(ch.syn, ch.preset);
    std::vector<float> x(static_cast<size_t>(rate / 2));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 210.0 * i / rate) + 0.1 * std::sin(2.0 * M_PI * 630.0 * i / rate));
    std::vector<float> left, right;
    ch.run(x, left, right);
    analysis_frame* fr = ch.e.an->frame_out;
    ASSERT_EQ(fr->voiced, 1);
    std::vector<float> l(static_cast<size_t>(ch.e.s->frame_len)), r(l.size());
    EXPECT_NO_ALLOCATIONS(synthesis_generate_output(ch.syn, fr, nullptr, nullptr, l.data(), r.data(), 0));
    fr->voiced = 0;
    EXPECT_NO_ALLOCATIONS(synthesis_generate_output(ch.syn, fr, nullptr, nullptr, l.data(), r.data(), 0));
    fr->voiced = 1;

    std::mt19937 g(77);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    long hops = 0;
    for (int block = 0; block < 40; ++block) {
        for (voice* v : ch.preset->voices) {
            v->voiceAdjustmentDb = -24.0f + 30.0f * u(g);
            v->unvoicedGainDb = -40.0f + 40.0f * u(g);
            v->panData[0] = u(g);
            v->resynthesisGroup = 0;
            for (float& s : v->sequencer)
                s = u(g) < 0.2f ? 0.0f : 1.2f * u(g);
        }
        synthesis_set_preset(ch.syn, ch.preset);
        std::vector<float> piece(static_cast<size_t>(250 * ch.e.s->hop));
        const double hz = 90.0 + 500.0 * u(g);
        for (size_t i = 0; i < piece.size(); ++i)
            piece[i] = u(g) < 0.1f ? 0.0f : static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * i / rate)) + 0.05f * (u(g) - 0.5f);
        ch.after_hop = [&](const analysis_frame*) {
            synthesis_set_pitch_bend(ch.syn, -24.0f + 48.0f * u(g));
            ++hops;
        };
        ch.run(piece, left, right);
        for (size_t i = 0; i < left.size(); ++i)
            ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << "block " << block << ", sample " << i;
    }
    EXPECT_GE(hops, 10000);
}
