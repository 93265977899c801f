// The LF voice over sung vowels, measured from outside: Praat's pitch and formants of KlattGrid
// vowels sung through a glottal voice, the first harmonic through the flat filter, the frame-rate
// ripple of the envelope, and the Rd that the engine's own analysis finds in the rendered voice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine_test_util.h"
#include "support/python.h"
#include "synthesis_fixture.h"
#include "vocoder/analyzer.h"
#include "vocoder/lf_model_tables.h"
#include "vocoder/lf_synth.h"
#include "vocoder/noise_reduction.h"
#include "vocoder/pan.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/synthesis.h"

using namespace synth_test;

namespace {

std::vector<float> praat_vowel(int rate, double f0, double seconds)
{
    std::vector<float> x;
    for (double v : numbers(lumora_test::run_python("tests/engine/praat_ref.py", "vowel " + std::to_string(rate) + " " +
                                                                                  std::to_string(f0) + " " +
                                                                                  std::to_string(seconds))))
        x.push_back(static_cast<float>(v));
    return x;
}

double percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// A chain with one LF voice; the analysis computes what glottal voices need.
void lf_voice(Chain& ch, int vtf_algo)
{
    plain_voice(ch.v(0), SYNTH_TYPE_GLOTTAL);
    ch.v(0)->glottal->glottalSynthType = GLOTTAL_LF;
    ch.preset->group1->vtfAlterationAlgo = vtf_algo;
    ch.preset->group1->vtfMultiplier = 1.0f;
    ch.preset->group1->formantExponential = 1.0f;
    ch.preset->group1->highFreqSmoothing = 1000.0f;
    synthesis_set_preset(ch.syn, ch.preset);
    analyzer_set_compute_vtf(ch.e.an, 1);
    analyzer_set_compute_glottal_signal(ch.e.an, 1);
    analyzer_set_compute_pitch_marks(ch.e.an, 1);
}

}  // namespace

// KlattGrid vowels at 150 to 300 Hz sung through one LF voice: Praat's pitch lands within ±5 cents
// of the corrected note or the harmony two degrees up, and F1 and F2 stay within 10 % of the
// input's.
TEST(LfVoice, PraatPitchAndFormantsOfKlattGridVowels)
{
    const int rate = 44100;
    struct Case {
        double f0;
        int harmony;
        double midi;  // expected, C major
    };
    for (const Case& c : {Case{150.0, 0, 50.0}, Case{196.0, 2, 59.0}, Case{220.0, 2, 60.0}, Case{300.0, 0, 62.0}}) {
        SCOPED_TRACE(testing::Message() << "f0 " << c.f0 << ", harmony " << c.harmony);
        const std::vector<float> x = praat_vowel(rate, c.f0, 1.5);
        ASSERT_GT(x.size(), 40000u);
        const Measured in = praat_measure(x, rate);
        std::vector<double> in_f1, in_f2;
        for (const auto& [t, a, b] : in.formants)
            if (t > 0.2 && t < 1.4) {
                in_f1.push_back(a);
                in_f2.push_back(b);
            }
        Chain ch(rate);
        ASSERT_TRUE(ch.ok());
        lf_voice(ch, 0);
        for (int& h : ch.v(0)->harmony)
            h = c.harmony;
        ch.set_scale(0, 0);
        std::vector<float> left, right;
        ch.run(x, left, right);
        const Measured out = praat_measure(left, rate);
        const double target = 440.0 * std::pow(2.0, (c.midi - 69.0) / 12.0);
        std::vector<double> cents, f1, f2;
        for (const auto& [t, hz] : out.pitch)
            if (t > 0.25 && t < 1.4)
                cents.push_back(1200.0 * std::log2(hz / target));
        for (const auto& [t, a, b] : out.formants)
            if (t > 0.25 && t < 1.4) {
                f1.push_back(a);
                f2.push_back(b);
            }
        ASSERT_GT(cents.size(), 80u);
        const double lo = percentile(cents, 0.05), hi = percentile(cents, 0.95);
        size_t within = 0;
        for (double v : cents)
            within += std::fabs(v) <= 5.0 ? 1 : 0;
        const double share = static_cast<double>(within) / static_cast<double>(cents.size());
        std::printf("[lf] f0 %.0f → %.2f Hz: median %+.2f cents (5th-95th %+.2f … %+.2f), %.0f %% of %zu frames within "
                    "±5 cents; F1 %.0f (in %.0f), F2 %.0f (in %.0f)\n",
                    c.f0, target, median(cents), lo, hi, 100.0 * share, cents.size(), median(f1), median(in_f1),
                    median(f2), median(in_f2));
        EXPECT_NEAR(median(cents), 0.0, 5.0);
        EXPECT_GE(share, 0.95);
        EXPECT_NEAR(median(f1), median(in_f1), 0.1 * median(in_f1));
        EXPECT_NEAR(median(f2), median(in_f2), 0.1 * median(in_f2));
    }
}

// With the flat filter the rendered first harmonic is the analysed one plus lip radiation at f0;
// and the envelope of a sustained vowel has no component at the frame rate (sr/hop).
TEST(LfVoice, FlatFilterFirstHarmonicAndNoFrameRateRipple)
{
    const int rate = 44100;
    for (double f0 : {165.0, 220.0, 261.63}) {
        SCOPED_TRACE(f0);
        const std::vector<float> x = praat_vowel(rate, f0, 1.5);
        Chain ch(rate);
        ASSERT_TRUE(ch.ok());
        lf_voice(ch, 2);
        ch.set_scale(7, 0);  // chromatic: the voice stays on the sung note
        std::vector<double> h1;
        ch.after_hop = [&](const analysis_frame* fr) {
            if (fr->voiced && fr->peak_count > 0 && ch.hops * ch.e.s->hop > 0.3 * rate)
                h1.push_back(fr->peaks[0].magnitude_db);
        };
        std::vector<float> left, right;
        ch.run(x, left, right);
        const size_t from = static_cast<size_t>(0.4 * rate), to = static_cast<size_t>(1.3 * rate);
        const std::vector<float> steady(left.begin() + static_cast<long>(from), left.begin() + static_cast<long>(to));
        const double sung = median(h1);
        float gl = 0.0f, gr = 0.0f;
        pan_get_compromise_mag(ch.syn->pan, &gl, &gr, 0.5f);
        const double out = db(amplitude_at(steady, f0, rate)) - db(gl);
        const double lip = kesh_util_bpf_lookup(LIP_RADIATION_BPF, LIP_RADIATION_POINTS, static_cast<float>(f0));
        std::printf("[lf] flat filter, f0 %.0f: H1 out %.2f dB, analysed %.2f dB + lip %.2f dB = %.2f dB\n", f0, out,
                    sung, lip, sung + lip);
        EXPECT_NEAR(out, sung + lip, 1.0);

        // Envelope: the squared signal averaged over one period (which removes f0 and its
        // harmonics); its component at sr/hop against its mean.
        const int period = static_cast<int>(std::lround(rate / f0));
        std::vector<double> env;
        double acc = 0.0;
        for (size_t i = 0; i < steady.size(); ++i) {
            acc += static_cast<double>(steady[i]) * steady[i];
            if (i >= static_cast<size_t>(period))
                acc -= static_cast<double>(steady[i - period]) * steady[i - period];
            if (i >= static_cast<size_t>(period))
                env.push_back(acc / period);
        }
        double mean = 0.0;
        for (double v : env)
            mean += v;
        mean /= static_cast<double>(env.size());
        std::vector<float> centred(env.size());
        for (size_t i = 0; i < env.size(); ++i)
            centred[i] = static_cast<float>(env[i] - mean);
        const double frame_rate = static_cast<double>(rate) / ch.e.s->hop;
        const double ripple = db(amplitude_at(centred, frame_rate, rate) / mean);
        std::printf("[lf] f0 %.0f: envelope component at %.2f Hz %.1f dB\n", f0, frame_rate, ripple);
        EXPECT_LT(ripple, -40.0);
    }
}

// Closed loop: LF pulse trains (lip radiation included) are sung back by an LF voice at their own
// pitch through the analysed filter; the engine's analysis of the rendered voice finds the input's
// Rd. (Through the all-pole vowel of glottal_vowel_ref.py the analysis already misreads the input's
// Rd, by +0.5 to +1, so the loop is closed on the bare trains; scripts/measure_rd_vowel.py shows
// why.)
TEST(LfVoice, AnalysisOfTheRenderedVoiceFindsTheInputRd)
{
    const int rate = 44100;
    const double seconds = 1.5;
    const double rds[] = {0.6, 1.0, 1.6, 2.2};
    std::ostringstream args;
    args << rate << " " << seconds << " --raw";
    for (double rd : rds)
        args << " 196:" << rd;
    std::istringstream lines(engine_test::run_python("glottal_vowel_ref.py", args.str()));
    for (double rd : rds) {
        SCOPED_TRACE(rd);
        std::string samples, instants;
        ASSERT_TRUE(std::getline(lines, samples));
        ASSERT_TRUE(std::getline(lines, instants));
        std::vector<float> x;
        for (double v : numbers(samples))
            x.push_back(static_cast<float>(v));
        Chain ch(rate);
        ASSERT_TRUE(ch.ok());
        lf_voice(ch, 1);  // the analysed filter as it is
        ch.set_scale(7, 0);
        std::vector<double> analysed;
        ch.after_hop = [&](const analysis_frame* fr) {
            if (fr->voiced && ch.hops * ch.e.s->hop > 0.3 * rate)
                analysed.push_back(fr->rd);
        };
        std::vector<float> left, right;
        ch.run(x, left, right);
        analysis_run::Engine again(rate);
        ASSERT_TRUE(again.ok());
        std::vector<double> found;
        again.run(left.data(), static_cast<long>(left.size()), [&](long k, const analysis_frame* fr) {
            if (fr->voiced && again.centre_seconds(k) > 0.3 && again.centre_seconds(k) < seconds - 0.2)
                found.push_back(fr->rd);
        });
        ASSERT_GT(found.size(), 50u);
        size_t near = 0;
        for (double v : found)
            near += std::fabs(v - rd) <= 0.1 ? 1 : 0;
        const double share = static_cast<double>(near) / static_cast<double>(found.size());
        std::printf("[lf] closed loop, Rd %.1f (analysed in the input: median %.3f): median %.3f, %.0f %% of %zu voiced "
                    "hops within ±0.1\n",
                    rd, median(analysed), median(found), 100.0 * share, found.size());
        EXPECT_NEAR(median(found), rd, 0.05);
        EXPECT_GE(share, 0.9);
    }
}
