// The resynthesis engine hop by hop: steady partials through the overlap-add, the noise component
// against the input it came from, pan laws, EQ, noise shift, voice groups, the sequencer and its
// groove, the voicing gain, the LFOs and the tuned pitch's safeguards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "support/alloc_counter.h"
#include "support/python.h"
#include "kit/fft.h"
#include "synthesis_fixture.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/noise_reduction.h"
#include "vocoder/pan.h"

using namespace synth_test;

namespace {

struct Fit {
    double amp = 0.0;
    double freq = 0.0;
    double residual_db = 0.0;
};

Fit sine_fit(const std::vector<float>& x, int rate, size_t from, size_t to)
{
    bool ok = false;
    const auto v = numbers(lumora_test::run_python("tests/engine/synthesis_ref.py", "fit " + std::to_string(rate),
                                                   as_text(x, from, to), &ok));
    EXPECT_TRUE(ok);
    if (v.size() != 3)
        return {};
    return {v[0], v[1], v[2]};
}

}  // namespace

// One steady partial at level L renders a sine of amplitude 10^(L/20) at its frequency; over 200
// hops the output stays one continuous sine (phase carried from hop to hop through the tracker and
// the overlap-add), on and between bins, at several rates.
TEST(Synthesis, SteadyPartialIsOneContinuousSine)
{
    struct Case {
        int rate;
        float hz;
        float level_db;
    };
    for (const Case c : {Case{48000, 440.0f, -12.0f}, Case{48000, 1031.25f, -20.0f}, Case{44100, 217.3f, -6.0f},
                         Case{22050, 3001.7f, -30.0f}, Case{32000, 95.0f, -3.0f}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz rate, " << c.hz << " Hz at " << c.level_db << " dB");
        Rig r(c.rate);
        ASSERT_TRUE(r.ok());
        r.one_peak(c.hz, c.level_db, 0.4f);
        r.v(0)->panData[0] = 0.0f;  // hard left: gain 1
        std::vector<float> left, right;
        r.render(204, left, right);
        const size_t from = static_cast<size_t>(4 * r.hop());
        const Fit f = sine_fit(left, c.rate, from, left.size());
        std::printf("%5d Hz rate, %8.2f Hz: amplitude %+.3f dB, frequency %+.4f Hz, residual %.1f dB\n", c.rate,
                    c.hz, db(f.amp) - c.level_db, f.freq - c.hz, f.residual_db);
        EXPECT_NEAR(db(f.amp), c.level_db, 0.1);
        EXPECT_NEAR(f.freq, c.hz, 0.5);
        EXPECT_LT(f.residual_db, -60.0);
        // The right channel is the far end of the equal-power law.
        EXPECT_NEAR(db(amplitude_at(right, c.hz, c.rate, from) / amplitude_at(left, c.hz, c.rate, from)),
                    db(std::cos(127.0 / 128.0 * M_PI / 2.0)), 0.05);
    }
}

// A noise-only voice gives back the frame's own spectrum: on noise from the analyzer, the output
// nulls against the input delayed by the engine's latency (hop/2).
TEST(Synthesis, NoiseOnlyVoiceNullsAgainstDelayedInput)
{
    for (int rate : {48000, 44100, 22050}) {
        SCOPED_TRACE(rate);
        Chain ch(rate);
        ASSERT_TRUE(ch.ok());
        plain_voice(ch.v(0), SYNTH_TYPE_NOISE_ONLY);
        ch.v(0)->skipNoise = 0;
        ch.v(0)->panData[0] = 0.0f;  // compromise law at the left end: gain 1
        synthesis_set_preset(ch.syn, ch.preset);
        // Stationary noise is what the analyzer's noise reduction learns and pulls down; the null
        // is about the resynthesis alone.
        noise_reduction_set_bypass(ch.e.an->noise_reduction, 1);

        // White noise low-passed well below the analysis' top bin (windowed-sinc FIR).
        std::mt19937 rng(7);
        std::normal_distribution<float> g(0.0f, 0.1f);
        const size_t len = static_cast<size_t>(rate);
        std::vector<float> white(len + 256), x(len, 0.0f);
        for (float& v : white)
            v = g(rng);
        const double fc = 0.25 * std::min(rate * 0.48, 17000.0) / rate;  // a quarter of the top
        std::vector<double> taps(257);
        for (int k = 0; k < 257; ++k) {
            const double t = k - 128;
            const double sinc = t == 0 ? 2 * fc : std::sin(2 * M_PI * fc * t) / (M_PI * t);
            taps[static_cast<size_t>(k)] = sinc * (0.42 - 0.5 * std::cos(2 * M_PI * k / 256) + 0.08 * std::cos(4 * M_PI * k / 256));
        }
        for (size_t i = 0; i < len; ++i) {
            double acc = 0.0;
            for (size_t k = 0; k < taps.size() && k < i + 256; ++k)
                acc += taps[k] * white[i + 256 - k];
            x[i] = static_cast<float>(acc);
        }
        std::vector<float> left, right;
        ch.run(x, left, right);
        const size_t lat = static_cast<size_t>(ch.e.s->hop / 2);
        const size_t from = static_cast<size_t>(4 * ch.e.s->frame_len);
        const size_t to = x.size() / static_cast<size_t>(ch.e.s->hop) * static_cast<size_t>(ch.e.s->hop);
        double sig = 0.0, err = 0.0;
        for (size_t i = from; i < to; ++i) {
            const double ref = x[i - lat];
            sig += ref * ref;
            err += (left[i] - ref) * (left[i] - ref);
        }
        const double null_db = 10.0 * std::log10(sig / err);
        std::printf("%d Hz: noise-only voice nulls by %.1f dB (%d of %d hops voiced)\n", rate, null_db,
                    ch.voiced_hops, ch.hops);
        EXPECT_GE(null_db, 30.0);
    }
}

// A vocoder voice keeps about the singer's crest factor whatever the singer's phases: its
// harmonics are built, so they must not start lined up into one pulse per period (all at one
// phase, or in a sawtooth's or glottal pulse's own phases: from a low sawtooth's they came out
// as an impulse train 4 to 8 dB above the input's crest). A vowel at random phases and a sawtooth
// whose harmonics all start in sine phase, at the sung pitch and an octave below.
TEST(Synthesis, VocoderKeepsTheVoicesCrestFactor)
{
    const int rate = 48000;
    struct Case {
        double hz;
        bool saw;
        int steps;  // harmony in steps of C major
    };
    for (const Case c : {Case{130.81, false, 0}, Case{261.63, false, 0}, Case{523.25, false, 0},
                         Case{1046.5, false, 0}, Case{130.81, false, -7}, Case{65.41, true, 0},
                         Case{130.81, true, 0}, Case{65.41, true, -7}, Case{130.81, true, -7},
                         Case{261.63, true, -7}}) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, " << (c.saw ? "sawtooth" : "vowel") << ", " << c.steps
                                        << " steps");
        Chain ch(rate);
        ASSERT_TRUE(ch.ok());
        plain_voice(ch.v(0), SYNTH_TYPE_VOCODER);
        ch.v(0)->maxSinusoids = 127;
        ch.v(0)->panData[0] = 0.0f;  // hard left: gain 1
        for (int& h : ch.v(0)->harmony)
            h = c.steps;
        ch.set_scale(0, 0);
        synthesis_set_preset(ch.syn, ch.preset);
        // Harmonics falling 6 dB per octave: the vowel with two formant humps at fixed random
        // phases, the sawtooth plain.
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
        std::vector<double> amp, phase;
        for (int h = 1; h * c.hz < 8000.0; ++h) {
            const double f = h * c.hz;
            const double humps = c.saw ? 1.0
                                       : 1.0 + 3.0 * std::exp(-std::pow((f - 700.0) / 150.0, 2.0)) +
                                             2.0 * std::exp(-std::pow((f - 1200.0) / 200.0, 2.0));
            amp.push_back(humps / h);
            phase.push_back(c.saw ? 0.0 : angle(rng));
        }
        std::vector<float> x(static_cast<size_t>(2 * rate));
        double top = 0.0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            double v = 0.0;
            for (size_t k = 0; k < amp.size(); ++k)
                v += amp[k] * std::sin(2.0 * M_PI * c.hz * static_cast<double>(k + 1) * t + phase[k]);
            x[i] = static_cast<float>(v * std::min(1.0, t / 0.02));
            top = std::max(top, std::fabs(v));
        }
        for (float& v : x)
            v = static_cast<float>(0.89 * v / top);
        std::vector<float> left, right;
        ch.run(x, left, right);
        auto crest = [](const std::vector<float>& y, size_t from, size_t to) {
            double peak = 0.0, sum = 0.0;
            for (size_t i = from; i < to; ++i) {
                peak = std::max(peak, static_cast<double>(std::fabs(y[i])));
                sum += static_cast<double>(y[i]) * y[i];
            }
            return db(peak / std::sqrt(sum / static_cast<double>(to - from)));
        };
        const size_t from = static_cast<size_t>(rate / 2), to = static_cast<size_t>(rate * 18 / 10);
        const double in = crest(x, from, to), out = crest(left, from, to);
        std::printf("%7.2f Hz %-8s %+d steps: crest factor %.1f dB in, %.1f dB out\n", c.hz,
                    c.saw ? "sawtooth" : "vowel", c.steps, in, out);
        EXPECT_LT(out - in, 4.0);
    }
}

// Each partial's left/right ratio follows the equal-power law of its pan position, interpolated
// between the 60 band values, and moved by the meta pan; the noise of the same voice follows the
// compromise law.
TEST(Synthesis, PanLawPerHarmonic)
{
    for (float meta : {0.5f, 0.7f, 0.3f}) {
        SCOPED_TRACE(meta);
        Rig r;
        plain_voice(r.v(0), SYNTH_TYPE_VOCODER);
        r.v(0)->panningType = 1;
        for (int k = 0; k <= 60; ++k)
            r.v(0)->panData[k] = std::min(k, 59) / 59.0f;
        r.use_voices(1);
        synthesis_set_meta_pan(r.syn, meta);
        r.fr.f0 = 187.5f;  // 4 bins of the 1024-point frame at 48 kHz
        std::fill(r.envelope.begin(), r.envelope.end(), -30.0f);
        std::vector<float> left, right;
        r.render(60, left, right);
        const size_t from = static_cast<size_t>(8 * r.hop());
        int checked = 0;
        for (int h = 1; h * 187.5 < 10000.0; ++h) {
            const double f = h * 187.5;
            const double u = 40.0 * std::log10(f / 700.0 + 1.0);
            const int i = static_cast<int>(u);
            double x = (i + (u - i)) / 59.0;  // the ramp, interpolated
            x = std::min(1.0, std::max(0.0, x + meta - 0.5));
            const int k = static_cast<int>(static_cast<float>(x) * 128.0f);
            const double gl = std::cos(std::min(k, 127) / 128.0 * M_PI / 2);
            const double gr = std::cos(std::min(128 - k, 127) / 128.0 * M_PI / 2);
            const double want = db(gl / gr);
            if (std::fabs(want) > 30.0)
                continue;  // the quiet side sinks into the other harmonics' leakage
            const double got = db(amplitude_at(left, f, 48000, from) / amplitude_at(right, f, 48000, from));
            EXPECT_NEAR(got, want, 0.2) << "harmonic " << h;
            ++checked;
        }
        EXPECT_GT(checked, 20);
    }
}

// A +6 dB stretch of the 60-band EQ raises the harmonics inside it by 6 dB and leaves those well
// outside it alone; the harmonic EQ adds its element to its own harmonic only.
TEST(Synthesis, SpectralAndHarmonicEq)
{
    auto render = [](bool band, bool harmonic) {
        Rig r;
        plain_voice(r.v(0), SYNTH_TYPE_VOCODER);
        if (band)
            for (int k = 20; k <= 30; ++k)
                r.v(0)->eq[k] = 6.0f;
        if (harmonic)
            r.v(0)->harmonicEq[3] = -9.0f;
        r.use_voices(1);
        r.fr.f0 = 140.625f;  // 3 bins
        std::fill(r.envelope.begin(), r.envelope.end(), -30.0f);
        std::vector<float> left, right;
        r.render(50, left, right);
        left.erase(left.begin(), left.begin() + 8 * r.hop());
        return left;
    };
    const auto flat = render(false, false);
    const auto eq = render(true, false);
    const auto h3 = render(false, true);
    int inside = 0;
    for (int h = 1; h * 140.625 < 6000.0; ++h) {
        const double f = h * 140.625;
        const double u = 40.0 * std::log10(f / 700.0 + 1.0);
        const double gain = db(amplitude_at(eq, f, 48000) / amplitude_at(flat, f, 48000));
        if (u >= 20.0 && u < 30.0) {
            EXPECT_NEAR(gain, 6.0, 0.1) << "harmonic " << h << " at band " << u;
            ++inside;
        } else if (u < 19.0 || u >= 31.0) {
            EXPECT_NEAR(gain, 0.0, 0.1) << "harmonic " << h << " at band " << u;
        }
        EXPECT_NEAR(db(amplitude_at(h3, f, 48000) / amplitude_at(flat, f, 48000)), h == 3 ? -9.0 : 0.0, 0.1)
            << "harmonic " << h;
    }
    EXPECT_GT(inside, 5);
}

// "noiseShiftAmount" moves the noise up by whole FFT bins of the noise spectrum: 100 Hz measures
// 100 Hz within one bin (not the 47 Hz a frame-width bin would give).
TEST(Synthesis, NoiseShiftMovesByItsHertz)
{
    const int rate = 48000;
    Chain ch(rate);
    ASSERT_TRUE(ch.ok());
    plain_voice(ch.v(0), SYNTH_TYPE_NOISE_ONLY);
    ch.v(0)->skipNoise = 0;
    ch.v(0)->noiseShiftAmount = 100.0f;
    synthesis_set_preset(ch.syn, ch.preset);
    std::vector<float> x(static_cast<size_t>(rate));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / rate));
    std::vector<float> left, right;
    ch.run(x, left, right);
    const Fit f = sine_fit(left, rate, 8 * 1024, left.size() / 512 * 512);
    std::printf("100 Hz noise shift: 1000 Hz input comes out at %.2f Hz (bin %.2f Hz)\n", f.freq,
                static_cast<double>(ch.e.s->bin_hz));
    EXPECT_NEAR(f.freq - 1000.0, 100.0, ch.e.s->bin_hz);
}

// A voice of the other group adds exactly nothing, whatever its type, voiced or not.
TEST(Synthesis, OtherGroupAddsNothing)
{
    for (int voiced : {1, 0})
        for (int type : {SYNTH_TYPE_PARTIALS, SYNTH_TYPE_VOCODER, SYNTH_TYPE_TIME_DOMAIN, SYNTH_TYPE_NOISE_ONLY,
                         SYNTH_TYPE_GLOTTAL}) {
            for (int group : {0, 1}) {
                SCOPED_TRACE(testing::Message() << "type " << type << " in group " << 2 - group << ", voiced " << voiced);
                auto run = [&](int voices) {
                    Rig r;
                    plain_voice(r.v(0), SYNTH_TYPE_VOCODER, group);
                    r.v(0)->skipNoise = 0;
                    plain_voice(r.v(1), type, 1 - group);
                    r.v(1)->skipNoise = 0;
                    r.use_voices(voices);
                    r.fr.voiced = voiced;
                    std::fill(r.envelope.begin(), r.envelope.end(), -30.0f);
                    std::fill(r.magnitude.begin(), r.magnitude.end(), -40.0f);
                    for (size_t i = 0; 2 * i < r.spectrum.size(); ++i)
                        r.set_phase(i, static_cast<float>(i % 7));
                    std::vector<float> left, right;
                    r.render(6, left, right, group);
                    left.insert(left.end(), right.begin(), right.end());
                    return left;
                };
                const auto alone = run(1);
                EXPECT_EQ(run(2), alone);
            }
        }
}

// Sixteenths under the groove, the step table over a four-beat cycle for a short sequencer, and the
// length's limits.
TEST(Synthesis, SequencerAndGrooveSteps)
{
    struct Groove {
        float groove;
        int starts[4];  // first tick of each sixteenth
    };
    for (const Groove g : {Groove{0.0f, {0, 25, 50, 75}}, Groove{0.4f, {0, 30, 50, 80}}, Groove{1.0f, {0, 38, 50, 88}}}) {
        SCOPED_TRACE(g.groove);
        for (int tick = 0; tick < 100; ++tick) {
            int want = 0;
            for (int q = 1; q < 4; ++q)
                if (tick >= g.starts[q])
                    want = q;
            EXPECT_EQ(synthesis_sixteenth_of_tick(tick, g.groove), want) << "tick " << tick;
        }
    }

    Rig r;
    struct Length {
        int set;
        int length;
    };
    for (const Length l : {Length{0, 1}, Length{-3, 1}, Length{3, 3}, Length{16, 16}, Length{20, 16}}) {
        synthesis_set_sequencer_length(r.syn, l.set);
        EXPECT_EQ(r.syn->sequencer_length, l.length) << l.set;
    }
    synthesis_set_sequencer_length(r.syn, 3);
    std::vector<int> steps;
    for (int beat = 0; beat < 8; ++beat)
        for (int tick : {0, 30, 60, 90}) {
            synthesis_set_tick(r.syn, beat, tick);
            steps.push_back(r.syn->sequencer_step);
        }
    // 16 sixteenths per four beats: 0 1 2 0 1 2 … 0, restarting on every fourth beat.
    const std::vector<int> cycle = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0};
    std::vector<int> want = cycle;
    want.insert(want.end(), cycle.begin(), cycle.end());
    EXPECT_EQ(steps, want);
    synthesis_set_tick(r.syn, 31, 99);
    EXPECT_EQ(r.syn->sequencer_step, (3 + 12) % 3);
}

// A voice's level follows its sequencer value at the current step: 0.05 or less silences it on a
// voiced hop (not even its noise), above that it sits (s − 1)·16 dB from its own level; on an
// unvoiced hop the sequencer silences nothing. A vocoder voice is louder by its sung pitch.
TEST(Synthesis, SequencerValueAndVocoderLevels)
{
    auto level = [](int type, float s, float hz, int voiced = 1) {
        Rig r;
        plain_voice(r.v(0), type);
        r.v(0)->sequencer[0] = s;
        r.v(0)->panData[0] = 0.0f;
        r.v(0)->skipNoise = voiced ? 1 : 0;
        r.use_voices(1);
        r.one_peak(hz, -20.0f);
        std::fill(r.envelope.begin(), r.envelope.end(), -20.0f);
        if (!voiced) {
            r.fr.voiced = 0;
            std::fill(r.magnitude.begin(), r.magnitude.end(), -60.0f);
        }
        std::vector<float> left, right;
        r.render(40, left, right);
        left.erase(left.begin(), left.begin() + 8 * r.hop());
        double peak = 0.0;
        for (float v : left)
            peak = std::max(peak, static_cast<double>(std::fabs(v)));
        return peak == 0.0 ? -999.0 : db(amplitude_at(left, hz, 48000)) + 20.0;
    };
    const float c4 = 261.6256f;
    const float c3 = 130.8128f;
    EXPECT_EQ(level(SYNTH_TYPE_PARTIALS, 0.05f, 440.0f), -999.0);
    EXPECT_NEAR(level(SYNTH_TYPE_PARTIALS, 0.0501f, 440.0f), -15.2, 0.1);
    EXPECT_NEAR(level(SYNTH_TYPE_PARTIALS, 1.0f, 440.0f), 0.0, 0.1);
    EXPECT_NEAR(level(SYNTH_TYPE_PARTIALS, 1.2f, 440.0f), 3.2, 0.1);
    // Vocoder: +12 dB plus 4 dB per octave from MIDI 60, plus 4 dB per octave above MIDI 52.
    EXPECT_NEAR(level(SYNTH_TYPE_VOCODER, 1.0f, c4), 12.0 + 8.0 / 12.0 * 4.0, 0.1);
    EXPECT_NEAR(level(SYNTH_TYPE_VOCODER, 1.0f, c3), 8.0, 0.1);
    // Unvoiced: a switched-off step still gives the voice's noise.
    EXPECT_NE(level(SYNTH_TYPE_PARTIALS, 0.0f, 440.0f, 0), -999.0);
}

namespace {

// The conversion as separate passes: the kit's split-layout inverse per spectrum, the scale, the
// sines' centring, the noise's fades, then the sum with the mix and the gain.
void plain_spectra_to_output(const std::vector<float> (&sine)[2], const std::vector<float> (&noise)[2],
                             const std::vector<float> (&mix)[2], bool voiced, float gain, int n, float* out_l,
                             float* out_r)
{
    auto frame = [](int log2n, const std::vector<float>& spectrum, int count) {
        std::unique_ptr<kit::FFT> fft(kit::FFT::create(log2n));
        const int size = fft->size();
        std::vector<float> re(static_cast<size_t>(size / 2)), im(re.size()), y(static_cast<size_t>(count));
        re[0] = spectrum[0];
        im[0] = 0.0f;  // Nyquist: never part of the synthesised spectra
        for (int k = 1; k < size / 2; ++k) {
            re[static_cast<size_t>(k)] = spectrum[static_cast<size_t>(2 * k)];
            im[static_cast<size_t>(k)] = spectrum[static_cast<size_t>(2 * k + 1)];
        }
        fft->real_inverse(re.data(), im.data());
        const float scale = 0.5f / static_cast<float>(size);
        for (int k = 0; k < count / 2; ++k) {
            y[static_cast<size_t>(2 * k)] = re[static_cast<size_t>(k)] * scale;
            y[static_cast<size_t>(2 * k + 1)] = im[static_cast<size_t>(k)] * scale;
        }
        return y;
    };
    const int log2n = static_cast<int>(std::lround(std::log2(n)));
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<float> s(static_cast<size_t>(n), 0.0f);
        if (voiced) {
            s = frame(log2n, sine[ch], n);
            const float d = (s[0] + s[static_cast<size_t>(n - 1)]) * 0.5f;
            for (float& x : s)
                x -= d;
        }
        std::vector<float> z = frame(log2n + 1, noise[ch], n);
        for (int k = 0; k < 10; ++k) {
            const float g = static_cast<float>(k) * 0.1f;
            z[static_cast<size_t>(k)] *= g;
            z[static_cast<size_t>(n - 1 - k)] *= g;
        }
        float* out = ch == 0 ? out_l : out_r;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i)
            out[i] = (s[i] + mix[ch][i] + z[i]) * gain;
    }
}

}  // namespace

// The conversion straight on the synthesis buffers, fused into one output pass, gives the bits of
// the separate passes on the kit's split layout: voiced and unvoiced, right spectra shared or
// their own, with and without a mix, at unit and reduced gain. What the kernels leave at Nyquist
// and above is ignored; a hop whose voices wrote no noise gives no noise.
TEST(Synthesis, ConversionSameBitsAsThePlainForm)
{
    struct Case {
        bool voiced;
        bool sine_shared;
        bool noise_shared;
        bool mix;
        float gain;
        bool no_noise;
    };
    const Case cases[] = {
        {true, true, true, false, 1.0f, false},   {true, false, true, false, 1.0f, false},
        {true, true, false, false, 0.7f, false},  {true, false, false, true, 0.7f, false},
        {true, true, true, true, 1.0f, false},    {false, true, true, false, 1.0f, false},
        {false, true, false, true, 0.5f, false},  {true, false, true, false, 1.0f, true},
    };
    Rig r;
    const int n = r.s->frame_len;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "voiced " << c.voiced << ", sines shared " << c.sine_shared
                                        << ", noise shared " << c.noise_shared << ", mix " << c.mix << ", gain "
                                        << c.gain << ", no noise " << c.no_noise);
        synthesis_state* st = r.syn;
        std::vector<float> sine[2], noise[2], mix[2];
        for (int ch = 0; ch < 2; ++ch) {
            sine[ch].resize(static_cast<size_t>(inv_fft_spectrum_floats(n)));
            for (float& x : sine[ch])
                x = 300.0f * u(rng);
            sine[ch][1] = 0.0f;  // DC's imaginary part is never written
            noise[ch].assign(static_cast<size_t>(2 * n + 2), 0.0f);
            if (!c.no_noise)
                for (size_t k = 2; k < static_cast<size_t>(2 * n); ++k)
                    noise[ch][k] = 0.01f * u(rng);
            noise[ch][0] = c.no_noise ? 0.0f : 0.02f;
            mix[ch].assign(static_cast<size_t>(n), 0.0f);
            if (c.mix)
                for (float& x : mix[ch])
                    x = 0.1f * u(rng);
        }
        if (c.sine_shared)
            sine[1] = sine[0];
        if (c.noise_shared)
            noise[1] = noise[0];
        for (int ch = 0; ch < 2; ++ch) {
            std::copy(sine[ch].begin(), sine[ch].end(), st->sine_spectrum[ch]);
            // What the last transform left: the conversion must clear it for a hop without noise.
            if (c.no_noise)
                std::fill(st->noise_spectrum[ch], st->noise_spectrum[ch] + 2 * n + 2, NAN);
            else
                std::copy(noise[ch].begin(), noise[ch].end(), st->noise_spectrum[ch]);
            std::copy(mix[ch].begin(), mix[ch].end(), st->voice_mix[ch]);
        }
        st->sine_right_is_left = c.sine_shared;
        st->noise_right_is_left = c.noise_shared;
        st->noise_fresh = c.no_noise;
        st->voice_mix_dirty = c.mix;
        std::vector<float> got[2], want[2];
        for (int ch = 0; ch < 2; ++ch) {
            got[ch].assign(static_cast<size_t>(n), NAN);
            want[ch].assign(static_cast<size_t>(n), NAN);
        }
        synthesis_spectra_to_output(st, c.voiced, c.gain, got[0].data(), got[1].data());
        plain_spectra_to_output(sine, noise, mix, c.voiced, c.gain, n, want[0].data(), want[1].data());
        for (int ch = 0; ch < 2; ++ch)
            for (size_t i = 0; i < static_cast<size_t>(n); ++i)
                ASSERT_EQ(std::memcmp(&got[ch][i], &want[ch][i], sizeof(float)), 0)
                    << "channel " << ch << " sample " << i << ": " << got[ch][i] << " against " << want[ch][i];
        EXPECT_GT(*std::max_element(got[0].begin(), got[0].end()), 0.0f);
    }
}

// The output follows the long-term voicing probability: 0 dB above 0.7, (0.7 − p) times the
// reduction below it; a reduction of 0 switches it off. A reduction that is not a finite number is
// ignored (the default −6 dB stays), so it cannot turn the output into not-a-number or infinity.
TEST(Synthesis, VoicedProbabilityGain)
{
    struct Case {
        float p;
        float reduction;
        double db;
    };
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (const Case c : {Case{0.9f, -6.0f, 0.0}, Case{0.7f, -6.0f, 0.0}, Case{0.35f, -6.0f, -2.1},
                         Case{0.0f, -6.0f, -4.2}, Case{0.35f, 0.0f, 0.0}, Case{0.1f, -10.0f, -6.0},
                         Case{0.35f, std::numeric_limits<float>::quiet_NaN(), -2.1}, Case{0.35f, kInf, -2.1},
                         Case{0.7f, -kInf, 0.0}}) {
        SCOPED_TRACE(testing::Message() << "p " << c.p << ", reduction " << c.reduction);
        Rig r;
        r.one_peak(500.0f, -10.0f);
        r.v(0)->panData[0] = 0.0f;
        long_term_stats* lts = lts_init_with_setup(r.s, 750);
        ASSERT_TRUE(lts);
        lts->voiced_prob = c.p;
        synthesis_set_stats(r.syn, lts);
        synthesis_set_unvoiced_reduction(r.syn, c.reduction);
        std::vector<float> left, right;
        r.render(30, left, right);
        left.erase(left.begin(), left.begin() + 8 * r.hop());
        EXPECT_NEAR(db(amplitude_at(left, 500.0, 48000)) + 10.0, c.db, 0.1);
        synthesis_set_stats(r.syn, nullptr);
        lts_destroy(lts);
    }
}

// The EQ and pan LFOs per hop: scrolling types move by the same step every hop and stay within one
// cycle of bands (also a pan scroll with a negative speed), swaying types stay within ±amount.
TEST(Synthesis, ControlLfosStayInRange)
{
    Rig r;
    struct Case {
        int eq_type;
        float eq_speed;
        int pan_type;
        float pan_speed;
    };
    const Case cases[] = {{2, 3.0f, 2, -1000.0f}, {2, -3.0f, 2, 1000.0f}, {3, -3.0f, 3, 7.0f},
                          {3, 3.0f, 3, -7.0f},   {1, 50.0f, 4, -400.0f}, {0, 9.0f, 1, 5.0f}};
    const int n = static_cast<int>(std::size(cases));
    for (int c = 0; c < n; ++c) {
        voice* v = r.v(c);
        v->spectralEqType = cases[c].eq_type;
        v->eqSpeed = cases[c].eq_speed;
        v->eqAmount = 4.0f;
        v->panningType = cases[c].pan_type;
        v->panLfoSpeed = cases[c].pan_speed;
        v->panLfoAmount = 0.8f;
    }
    r.use_voices(n);
    const float rate = 48000.0f / 512.0f * 1.16f;
    std::vector<float> last_eq(n, 0.0f);
    for (int hop = 0; hop < 20000; ++hop) {
        synthesis_update_control_params(r.syn);
        for (int c = 0; c < n; ++c) {
            const voice* v = r.v(c);
            switch (cases[c].eq_type) {
            case 2:  // downwards through (−60, 0]
                EXPECT_LE(v->eqLfoValue, 0.0f);
                EXPECT_GT(v->eqLfoValue, -60.0f);
                if (hop > 0 && v->eqLfoValue < last_eq[c]) {
                    EXPECT_NEAR(v->eqLfoValue - last_eq[c], -3.0f / rate, 1e-3);
                }
                break;
            case 3:  // upwards through [0, 60)
                EXPECT_GE(v->eqLfoValue, 0.0f);
                EXPECT_LT(v->eqLfoValue, 60.0f);
                if (hop > 0 && v->eqLfoValue > last_eq[c]) {
                    EXPECT_NEAR(v->eqLfoValue - last_eq[c], 3.0f / rate, 1e-3);
                }
                break;
            case 1:
                EXPECT_LE(std::fabs(v->eqLfoValue), 4.0f);
                break;
            default:
                EXPECT_EQ(v->eqLfoValue, 0.0f);
            }
            last_eq[c] = v->eqLfoValue;
            if (cases[c].pan_type == 2 || cases[c].pan_type == 3) {
                EXPECT_GE(v->panLfoValue, cases[c].pan_type == 3 && cases[c].pan_speed < 0 ? -60.0f : 0.0f);
                EXPECT_LT(v->panLfoValue, 60.0f);
            } else if (cases[c].pan_type == 4) {
                EXPECT_LE(std::fabs(v->panLfoValue), 0.8f);
            } else {
                EXPECT_EQ(v->panLfoValue, 0.0f);
            }
        }
        if (::testing::Test::HasFailure())
            break;
    }
}

// Harmony steps rescaled to a new scale length, rounding halves away from zero.
TEST(Synthesis, HarmonyRescaling)
{
    Rig r;
    r.preset->presetScaleLength = 7;
    const int steps[12] = {2, -2, 7, -7, 3, -3, 0, 1, 14, -1, 5, 4};
    std::copy(std::begin(steps), std::end(steps), r.v(0)->harmony);
    struct Case {
        int length;
        int want[12];
    };
    for (const Case c : {Case{7, {2, -2, 7, -7, 3, -3, 0, 1, 14, -1, 5, 4}},
                         Case{5, {1, -1, 5, -5, 2, -2, 0, 1, 10, -1, 4, 3}},
                         Case{12, {3, -3, 12, -12, 5, -5, 0, 2, 24, -2, 9, 7}}}) {
        synthesis_resize_harmonization_matrix(r.syn, c.length);
        for (int k = 0; k < 12; ++k)
            EXPECT_EQ(r.v(0)->scaledHarmony[k], c.want[k]) << "length " << c.length << ", degree " << k;
    }
}

// A tuned ratio that is not a number (here from a not-a-number pitch bend) falls back to the sung
// pitch for every voice type, the time-domain target included; nothing non-finite reaches the
// output.
TEST(Synthesis, NonNumberTuningFallsBackToSungPitch)
{
    for (int type : {SYNTH_TYPE_PARTIALS, SYNTH_TYPE_VOCODER, SYNTH_TYPE_TIME_DOMAIN, SYNTH_TYPE_NOISE_ONLY}) {
        SCOPED_TRACE(type);
        Rig r;
        plain_voice(r.v(0), type);
        r.v(0)->skipNoise = 0;
        r.v(0)->maxSinusoids = 32;
        r.use_voices(1);
        r.one_peak(300.0f, -20.0f);
        std::fill(r.magnitude.begin(), r.magnitude.end(), -50.0f);
        synthesis_set_pitch_bend(r.syn, NAN);
        std::vector<float> left, right;
        r.render(10, left, right);
        for (float v : left)
            ASSERT_TRUE(std::isfinite(v));
        if (type == SYNTH_TYPE_TIME_DOMAIN) {
            EXPECT_FLOAT_EQ(r.fr.shifter_f0, 300.0f);
        }
        if (type == SYNTH_TYPE_PARTIALS) {
            EXPECT_NEAR(db(amplitude_at(left, 300.0, 48000, 4 * 512)), -20.0 - 3.0, 0.2);
        }
    }
}

// Setters, getters, creation and the null cases.
TEST(Synthesis, SettersAndLifecycle)
{
    Rig r;
    EXPECT_EQ(synthesis_get_meta_pan(r.syn), 0.5f);
    EXPECT_EQ(synthesis_get_pitch_bend(r.syn), 0.0f);
    EXPECT_EQ(synthesis_get_unvoiced_reduction(r.syn), -6.0f);
    EXPECT_EQ(r.syn->sequencer_length, 16);
    synthesis_set_meta_pan(r.syn, 0.7f);
    synthesis_set_pitch_bend(r.syn, -2.5f);
    synthesis_set_diatonic_transposition(r.syn, 3);
    EXPECT_EQ(synthesis_get_meta_pan(r.syn), 0.7f);
    EXPECT_EQ(synthesis_get_pitch_bend(r.syn), -2.5f);
    EXPECT_EQ(r.syn->diatonic_transposition, 3);
    // A preset load keeps them.
    synthesis_set_preset(r.syn, r.preset);
    EXPECT_EQ(synthesis_get_meta_pan(r.syn), 0.7f);
    EXPECT_EQ(r.syn->band_position[0], 0.0f);
    EXPECT_NEAR(r.syn->band_position[100], 40.0 * std::log10(100 * 23.4375 / 700.0 + 1.0), 1e-4);
    // The FM description of a voice, with its routing; nothing for a slot past the eighth.
    cJSON* fm = synthesis_get_fm_synth_state(r.syn, 0);
    ASSERT_NE(fm, nullptr);
    EXPECT_TRUE(cJSON_HasObjectItem(fm, "fmArchType"));
    cJSON_Delete(fm);
    EXPECT_EQ(synthesis_get_fm_synth_state(r.syn, 8), nullptr);

    EXPECT_EQ(synthesis_init(nullptr, r.pc, r.ws), nullptr);
    EXPECT_EQ(synthesis_init(r.s, nullptr, r.ws), nullptr);
    synthesis_destroy(nullptr);  // logged, nothing else
    synthesis_state* other = synthesis_init_with_nr(r.s, r.pc, r.ws, nullptr);
    ASSERT_TRUE(other);
    synthesis_set_preset(other, nullptr);
    std::vector<float> l(1024), rr(1024);
    EXPECT_EQ(synthesis_generate_output(other, &r.fr, nullptr, nullptr, l.data(), rr.data(), 0), 0);
    EXPECT_EQ(std::count(l.begin(), l.end(), 0.0f), 1024);
    synthesis_destroy(other);

    // Voices in use at the current step.
    r.use_voices(3);
    r.v(1)->sequencer[0] = 0.05f;
    synthesis_set_tick(r.syn, 0, 0);
    EXPECT_EQ(calculate_num_voices_used(r.syn), 2);
}

// No voice type allocates per hop, voiced or unvoiced, with every LFO and pan type in use.
TEST(Synthesis, HopsDoNotAllocate)
{
    Rig r;
    const int types[] = {SYNTH_TYPE_PARTIALS, SYNTH_TYPE_VOCODER, SYNTH_TYPE_TIME_DOMAIN, SYNTH_TYPE_NOISE_ONLY,
                         SYNTH_TYPE_GLOTTAL, SYNTH_TYPE_PARTIALS, SYNTH_TYPE_VOCODER, SYNTH_TYPE_NOISE_ONLY};
    for (int c = 0; c < 8; ++c) {
        plain_voice(r.v(c), types[c], c % 2);
        r.v(c)->skipNoise = 0;
        r.v(c)->panningType = c % 5;
        r.v(c)->spectralEqType = c % 4;
        r.v(c)->eqSpeed = 5.0f;
        r.v(c)->panLfoSpeed = -3.0f;
        r.v(c)->formantStrategy = c % 2;
        r.v(c)->formantPivot = 1000.0f;
        r.v(c)->formantMul = 1.2f;
        r.v(c)->vibratoStrategy = 2;
        r.v(c)->vibratoAmplitude = 0.5f;
        r.v(c)->vibratoFrequency = 5.0f;
        r.v(c)->noiseShiftAmount = 50.0f * c;
    }
    r.use_voices(8);
    r.fr.peak_count = 40;
    for (int k = 0; k < 40; ++k)
        r.fr.peaks[k] = {200.0f * (k + 1), -30.0f, k + 1.0f, 0.1f * k};
    std::vector<float> l(1024), rr(1024);
    for (int voiced : {1, 0}) {
        r.fr.voiced = voiced;
        EXPECT_NO_ALLOCATIONS(for (int hop = 0; hop < 4; ++hop) {
            synthesis_set_tick(r.syn, hop, 40);
            synthesis_update_control_params(r.syn);
            synthesis_generate_output(r.syn, &r.fr, nullptr, nullptr, l.data(), rr.data(), 0);
            synthesis_generate_output(r.syn, &r.fr, nullptr, nullptr, l.data(), rr.data(), 1);
            inv_fft_flip_partial_tracker(r.syn->inv_fft);
        });
    }
}
