// A PSOLA glottal voice through the analyzer, the resynthesis and the vocal-tract filter over
// KlattGrid vowels, measured by Praat: it sings at the asked pitch with the singer's formants. And
// eight shaped PSOLA voices through the resynthesis allocate nothing per hop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/alloc_counter.h"
#include "support/python.h"
#include "synthesis_fixture.h"
#include "vocoder/analyzer.h"
#include "vocoder/lf_synth.h"
#include "vocoder/psola_synth.h"

using namespace synth_test;

namespace {

constexpr int kRate = 44100;

std::vector<float> vowel_at_midi(int rate, double midi, double seconds)
{
    bool ok = false;
    const auto v = numbers(lumora_test::run_python(
        "tests/engine/synthesis_ref.py",
        "vowel " + std::to_string(rate) + " " + std::to_string(midi) + " " + std::to_string(seconds), {}, &ok));
    EXPECT_TRUE(ok);
    return std::vector<float>(v.begin(), v.end());
}

// Voice 0 as a PSOLA glottal voice with every shaping key off, the analyzer computing what it needs.
void psola_voice(Chain& ch)
{
    voice* v = ch.v(0);
    plain_voice(v, SYNTH_TYPE_GLOTTAL);
    glottal_synth_params* g = v->glottal;
    g->glottalSynthType = GLOTTAL_PSOLA;
    g->filteredDiffMul = 1.0f;
    g->subharmonicAmp = 1.0f;
    g->subharmonicOrder = 2;
    ch.preset->group1->vtfAlterationAlgo = 0;
    ch.preset->group1->vtfMultiplier = 1.0f;
    ch.preset->group1->formantExponential = 1.0f;
    ch.preset->group1->highFreqSmoothing = 1000.0f;
    ch.preset->usesGlottalVoice = 1;
    ch.preset->usesGlottalPulses = 1;
    analyzer_set_compute_vtf(ch.e.an, 1);
    analyzer_set_compute_pitch_marks(ch.e.an, 1);
    analyzer_set_compute_glottal_signal(ch.e.an, 1);
    synthesis_set_preset(ch.syn, ch.preset);
}

}  // namespace

// Praat's F1 and F2 of the input's spectral envelope heard at `f0_out`: the medians over the steady
// part (psola_formant_ref.py).
static std::pair<double, double> formants_at_pitch(const std::vector<float>& x, int rate, double f0_in, double f0_out)
{
    bool ok = false;
    std::istringstream in(lumora_test::run_python(
        "tests/engine/psola_formant_ref.py",
        "reference " + std::to_string(rate) + " " + std::to_string(f0_in) + " " + std::to_string(f0_out) + " 0.3 1.45",
        as_text(x), &ok));
    EXPECT_TRUE(ok);
    double f1 = NAN, f2 = NAN;
    in >> f1 >> f2;
    return {f1, f2};
}

// A sung vowel at A3 re-pitched by a bend of ratio 0.5, 0.75, 1.25 and 2, and one at C4 by harmony two
// degrees of C major up (E4): Praat's pitch of the voice lies within ±5 cents of the target on the
// voiced frames from 100 ms after the onset, and its F1 and F2 within 5 % of the input's. Praat reads
// formants through the harmonics (at 440 Hz a vowel's F1 of 750 Hz reads about 15 % high), so the
// input's formants are taken as Praat measures the input's own envelope at the voice's pitch.
TEST(PsolaEngine, RepitchedVowelsKeepTheTargetAndTheFormants)
{
    struct Case {
        const char* what;
        double sung_midi;
        double ratio;  // bend as a ratio; 0 for the harmony case
        int harmony;
    };
    const Case cases[] = {
        {"A3, ratio 0.5", 57.0, 0.5, 0},  {"A3, ratio 0.75", 57.0, 0.75, 0}, {"A3, ratio 1.25", 57.0, 1.25, 0},
        {"A3, ratio 2", 57.0, 2.0, 0},    {"C4, +2 degrees", 60.0, 0.0, 2},
    };
    double last_midi = -1.0;
    std::vector<float> x;
    double f1_in = 0.0, f2_in = 0.0, p_in = 0.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.sung_midi != last_midi) {
            x = vowel_at_midi(kRate, c.sung_midi, 1.6);
            ASSERT_GT(x.size(), 60000u);
            const Measured in = praat_measure(x, kRate);
            std::vector<double> pitch, f1, f2;
            for (const auto& [t, hz] : in.pitch)
                if (t > 0.2)
                    pitch.push_back(hz);
            for (const auto& [t, a, b] : in.formants)
                if (t > 0.2 && t < 1.45) {
                    f1.push_back(a);
                    f2.push_back(b);
                }
            p_in = median(pitch);
            f1_in = median(f1);
            f2_in = median(f2);
            last_midi = c.sung_midi;
        }
        Chain ch(kRate);
        ASSERT_TRUE(ch.ok());
        psola_voice(ch);
        double target;
        if (c.harmony) {
            for (int& h : ch.v(0)->harmony)
                h = c.harmony;
            ch.set_scale(0, 0);  // C major
            target = 440.0 * std::pow(2.0, (c.sung_midi + 4.0 - 69.0) / 12.0);
        } else {
            synthesis_set_pitch_bend(ch.syn, static_cast<float>(12.0 * std::log2(c.ratio)));
            target = c.ratio * p_in;
        }
        double onset_s = -1.0;
        ch.after_hop = [&](const analysis_frame* fr) {
            if (fr->onset && onset_s < 0.0)
                onset_s = static_cast<double>(ch.hops) * ch.e.s->hop / kRate;
        };
        std::vector<float> left, right;
        ch.run(x, left, right);
        ASSERT_GE(onset_s, 0.0);
        const Measured out = praat_measure(left, kRate);
        std::vector<double> cents, f1, f2;
        for (const auto& [t, hz] : out.pitch)
            if (t > onset_s + 0.1 && t < 1.45)
                cents.push_back(1200.0 * std::log2(hz / target));
        for (const auto& [t, a, b] : out.formants)
            if (t > onset_s + 0.1 && t < 1.45) {
                f1.push_back(a);
                f2.push_back(b);
            }
        ASSERT_GT(cents.size(), 80u);
        long within = 0;
        double worst = 0.0;
        for (double v : cents) {
            within += std::fabs(v) <= 5.0 ? 1 : 0;
            worst = std::max(worst, std::fabs(v));
        }
        const double of1 = median(f1), of2 = median(f2);
        const auto [r1, r2] = formants_at_pitch(x, kRate, p_in, target);
        std::printf("[psola] %-15s target %6.2f Hz: %zu voiced frames, %.1f %% within ±5 cents (median %+.2f, worst "
                    "%.1f); F1 %.0f (input %.0f, at this pitch %.0f: %+.1f %%), F2 %.0f (input %.0f, at this pitch "
                    "%.0f: %+.1f %%)\n",
                    c.what, target, cents.size(), 100.0 * within / static_cast<double>(cents.size()), median(cents),
                    worst, of1, f1_in, r1, 100.0 * (of1 / r1 - 1.0), of2, f2_in, r2, 100.0 * (of2 / r2 - 1.0));
        EXPECT_EQ(within, static_cast<long>(cents.size()));
        EXPECT_NEAR(of1, r1, 0.05 * r1);
        EXPECT_NEAR(of2, r2, 0.05 * r2);
    }
}

// Eight PSOLA voices in one group, a harmony each, every shaping step on, breath from the whisper
// table: a synthesis hop allocates nothing, onsets included.
TEST(PsolaEngine, EightShapedVoicesAllocateNothingPerSynthesisHop)
{
    const std::vector<float> x = vowel_at_midi(48000, 55.0, 0.8);
    Chain ch(48000);
    ASSERT_TRUE(ch.ok());
    psola_voice(ch);
    ch.preset->numVoices = 8;
    for (int c = 0; c < 8; ++c) {
        voice* v = ch.v(c);
        plain_voice(v, SYNTH_TYPE_GLOTTAL);
        for (int& h : v->harmony)
            h = c - 3;
        glottal_synth_params* g = v->glottal;
        g->glottalSynthType = GLOTTAL_PSOLA;
        g->glottalJitter = 0.3f;
        g->glottalShimmer = 0.5f;
        g->numAmpRandoms = 4;
        g->maxRandAmpMul = 0.3f;
        g->gciAmpMul = 0.5f;
        g->gciSpeedChange = 0.4f;
        g->glottalMovAvgNum = 5;
        g->filteredDiffMul = 0.5f;
        g->iirShapeCoef = 0.5f;
        g->shapedNoiseMaxMul = 1.0f;
        g->shapedNoiseMinMul = 0.2f;
        g->secondaryGciAmp = 0.5f;
        g->subharmonicOrder = 2;
        g->subharmonicAmp = 0.5f;
        g->tremorMaxFreqHz = 6.0f;
        g->tremorDepthSemitones = 0.5f;
        g->vocalFryAmount = 0.3f;
    }
    ch.set_scale(0, 0);
    synthesis_set_preset(ch.syn, ch.preset);
    std::vector<float> left(static_cast<size_t>(ch.e.s->frame_len)), right(left.size());
    int voiced = 0, onsets = 0;
    const int h = ch.e.s->hop;
    for (size_t pos = 0; pos + static_cast<size_t>(h) <= x.size(); pos += static_cast<size_t>(h)) {
        analysis_frame* fr = ch.e.feed(x.data() + pos, h);
        if (!fr)
            continue;
        synthesis_update_control_params(ch.syn);
        voiced += fr->voiced ? 1 : 0;
        onsets += fr->onset ? 1 : 0;
        EXPECT_NO_ALLOCATIONS(synthesis_generate_output(ch.syn, fr, nullptr, nullptr, left.data(), right.data(), 0));
        for (float v : left)
            ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_GT(voiced, 20);
    EXPECT_GE(onsets, 1);
}
