// Rendered pitch: a KlattGrid vowel through the analyzer, the pitch corrector and a partials voice,
// measured by Praat's pitch tracker: harmony steps, pitch bend and vibrato land within ±10 cents of
// the pitch they ask for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/python.h"
#include "synthesis_fixture.h"

using namespace synth_test;

namespace {

constexpr int kRate = 48000;
constexpr double kSungMidi = 60.0;  // C4

const std::vector<float>& vowel()
{
    static const std::vector<float> x = [] {
        bool ok = false;
        const auto v = numbers(lumora_test::run_python("tests/engine/synthesis_ref.py",
                                                       "vowel " + std::to_string(kRate) + " 60 2.0", {}, &ok));
        EXPECT_TRUE(ok);
        return std::vector<float>(v.begin(), v.end());
    }();
    return x;
}

struct Track {
    std::vector<double> t;
    std::vector<double> cents;  // relative to MIDI 0, i.e. 100·MIDI
};

// Praat's pitch of the output between `from` and `to` seconds.
Track praat_track(const std::vector<float>& y, double from, double to)
{
    bool ok = false;
    const auto v = numbers(lumora_test::run_python("tests/engine/synthesis_ref.py",
                                                   "pitch " + std::to_string(kRate) + " 150", as_text(y), &ok));
    EXPECT_TRUE(ok);
    Track tr;
    for (size_t i = 0; i + 1 < v.size(); i += 2)
        if (v[i] >= from && v[i] <= to) {
            tr.t.push_back(v[i]);
            tr.cents.push_back(100.0 * (69.0 + 12.0 * std::log2(v[i + 1] / 440.0)));
        }
    return tr;
}

std::vector<float> render(Chain& ch)
{
    std::vector<float> left, right;
    ch.run(vowel(), left, right);
    return left;
}

void setup_voice(Chain& ch)
{
    plain_voice(ch.v(0), SYNTH_TYPE_PARTIALS);
    ch.v(0)->maxSinusoids = 64;  // follows the tuned pitch
    ch.v(0)->panData[0] = 0.0f;
    synthesis_set_preset(ch.syn, ch.preset);
}

}  // namespace

// A steady pitch asked for by harmony steps (two degrees of C major above C: E) or by the pitch
// bend, alone and together with a diatonic transposition.
TEST(SynthesisPitch, HarmonyAndBendOnASungVowel)
{
    ASSERT_FALSE(vowel().empty());
    struct Case {
        const char* what;
        int harmony;        // scale steps on every degree
        int transposition;  // diatonic steps
        float bend;         // semitones
        double midi;        // expected
    };
    for (const Case c : {Case{"as sung", 0, 0, 0.0f, 60.0}, Case{"+2 degrees", 2, 0, 0.0f, 64.0},
                         Case{"bend +1", 0, 0, 1.0f, 61.0}, Case{"bend -2.5", 0, 0, -2.5f, 57.5},
                         Case{"transposed +1 (D), -2 degrees (B3), bend +0.5", -2, 1, 0.5f, 59.5}}) {
        SCOPED_TRACE(c.what);
        Chain ch(kRate);
        ASSERT_TRUE(ch.ok());
        setup_voice(ch);
        for (int& h : ch.v(0)->harmony)
            h = c.harmony;
        ch.set_scale(0, 0);  // C major
        synthesis_set_pitch_bend(ch.syn, c.bend);
        synthesis_set_diatonic_transposition(ch.syn, c.transposition);
        const Track tr = praat_track(render(ch), 0.3, 1.8);
        ASSERT_GT(tr.cents.size(), 100u);
        std::vector<double> dev;
        for (double v : tr.cents)
            dev.push_back(v - 100.0 * c.midi);
        std::sort(dev.begin(), dev.end());
        const double median = dev[dev.size() / 2];
        const double p5 = dev[dev.size() / 20];
        const double p95 = dev[dev.size() * 19 / 20];
        std::printf("%-40s expected MIDI %.1f: median %+.2f cents, 5th-95th percentile %+.2f … %+.2f\n", c.what,
                    c.midi, median, p5, p95);
        EXPECT_NEAR(median, 0.0, 10.0);
        EXPECT_GT(p5, -10.0);
        EXPECT_LT(p95, 10.0);
    }
}

// A free-running vibrato of ±50 cents at 5 Hz: the tracked contour is the sung pitch plus that sine,
// within ±10 cents once the sine's phase is fitted.
TEST(SynthesisPitch, VibratoOnASungVowel)
{
    ASSERT_FALSE(vowel().empty());
    Chain ch(kRate);
    ASSERT_TRUE(ch.ok());
    setup_voice(ch);
    ch.v(0)->vibratoStrategy = 2;
    ch.v(0)->vibratoAmplitude = 0.5f;
    ch.v(0)->vibratoFrequency = 5.0f;
    ch.v(0)->vibratoAttackSec = 0.0f;
    ch.set_scale(7, 0);  // chromatic
    const Track tr = praat_track(render(ch), 0.3, 1.8);
    ASSERT_GT(tr.cents.size(), 100u);
    // Least squares for mean + a·cos + b·sin at 5 Hz.
    double s[3][3] = {}, r[3] = {};
    for (size_t i = 0; i < tr.t.size(); ++i) {
        const double b[3] = {1.0, std::cos(2 * M_PI * 5.0 * tr.t[i]), std::sin(2 * M_PI * 5.0 * tr.t[i])};
        for (int j = 0; j < 3; ++j) {
            r[j] += b[j] * tr.cents[i];
            for (int k = 0; k < 3; ++k)
                s[j][k] += b[j] * b[k];
        }
    }
    // Solve the 3×3 system (Cramer).
    auto det = [](double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    double coef[3];
    const double d = det(s);
    for (int j = 0; j < 3; ++j) {
        double m[3][3];
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                m[a][b] = b == j ? r[a] : s[a][b];
        coef[j] = det(m) / d;
    }
    const double depth = std::hypot(coef[1], coef[2]);
    double worst = 0.0;
    for (size_t i = 0; i < tr.t.size(); ++i) {
        const double fit = 100.0 * kSungMidi + coef[1] * std::cos(2 * M_PI * 5.0 * tr.t[i]) +
                           coef[2] * std::sin(2 * M_PI * 5.0 * tr.t[i]);
        worst = std::max(worst, std::fabs(tr.cents[i] - fit));
    }
    std::printf("vibrato: mean %+.2f cents from MIDI 60, depth %.1f cents (asked 50), largest deviation %.1f cents\n",
                coef[0] - 100.0 * kSungMidi, depth, worst);
    EXPECT_NEAR(coef[0], 100.0 * kSungMidi, 10.0);
    EXPECT_NEAR(depth, 50.0, 10.0);
    EXPECT_LT(worst, 10.0);
}
