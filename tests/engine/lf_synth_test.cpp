// The glottal voice synthesizer on its own: the LF pulse against a numpy reference and Fant's Rd
// formula, the per-period events, the gain switch, the other glottal types, the whisper table,
// the vocal-tract filter and the overlap-add of the filtered frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "vocoder/lf_model_tables.h"
#include "vocoder/lf_synth.h"
#include "vocoder/noise_reduction.h"
#include "vocoder/psola_synth.h"
#include "vocoder/setup.h"
#include "vocoder/tesmar_preset_loader.h"
#include "vocoder/window.h"
#include "kit/fft.h"

namespace {

std::vector<std::vector<double>> number_lines(const std::string& text)
{
    std::vector<std::vector<double>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::vector<double> row;
        double d;
        while (l >> d)
            row.push_back(d);
        if (!row.empty())
            rows.push_back(row);
    }
    return rows;
}

double rms(const std::vector<double>& x)
{
    double s = 0.0;
    for (double v : x)
        s += v * v;
    return std::sqrt(s / static_cast<double>(x.size()));
}

// A synthesizer with a frame whose arrays it owns.
struct Synth {
    setup* s = nullptr;
    lf_synth_state* lf = nullptr;
    analysis_frame fr{};
    std::vector<float> vtf, envelope, glottal, comb;
    glottal_synth_params g{};
    resynth_group group{};

    explicit Synth(int rate = 48000)
    {
        s = engine_test::make_setup(rate);
        lf = lf_synth_init(s);
        const size_t n = static_cast<size_t>(s->frame_len);
        vtf.assign(n / 2, 0.0f);
        envelope.assign(n / 2, -20.0f);
        glottal.assign(static_cast<size_t>(s->span), 0.0f);
        comb.assign(n, 0.0f);
        fr.vtf = vtf.data();
        fr.envelope = envelope.data();
        fr.glottal_signal = glottal.data();
        fr.comb_strength = comb.data();
        fr.voiced = 1;
        fr.f0 = 200.0f;
        fr.rd = 1.0f;
        fr.level_db = -20.0f;
        fr.peak_count = 1;
        fr.peaks[0] = {200.0f, -20.0f, 1.0f, 0.0f};
        g.glottalSynthType = GLOTTAL_LF;
        g.targetF0 = 200.0f;
        g.rd = 1.0f;
        group.vtfAlterationAlgo = 2;
        group.vtfMultiplier = 1.0f;
        group.formantExponential = 1.0f;
    }
    ~Synth()
    {
        lf_synth_destroy(lf);
        std::free(s);
    }
    Synth(const Synth&) = delete;
    Synth& operator=(const Synth&) = delete;

    int n() const { return s->frame_len; }
    // The envelope moved by db: the level the LF voice follows.
    void louder(float db)
    {
        for (float& e : envelope)
            e += db;
    }
    int hop() const { return s->hop; }

    // Renders hops of the params' voice as the resynthesis does (onset: two calls); returns the
    // ring's newest samples appended per hop.
    std::vector<float> voice(int hops, bool onset_first = true)
    {
        std::vector<float> out;
        for (int k = 0; k < hops; ++k) {
            const bool onset = onset_first && k == 0;
            fr.onset = onset;
            g.resetFlag = onset;
            lf_synth_synthesize(lf, &g, &fr);
            if (onset) {
                std::vector<float> first(static_cast<size_t>(n()));
                lf_synth_read_from_ring(&lf->slots[g.slot].ring, first.data(), n(), 0);
                out.insert(out.end(), first.begin(), first.end());
                g.resetFlag = 0;
                fr.onset = 0;
                lf_synth_synthesize(lf, &g, &fr);
            }
            std::vector<float> h(static_cast<size_t>(hop()));
            lf_synth_read_from_ring(&lf->slots[g.slot].ring, h.data(), hop(), 0);
            out.insert(out.end(), h.begin(), h.end());
        }
        return out;
    }
};

// ---- LF pulse -----------------------------------------------------------------------------------

TEST(LfPulse, MatchesTheNumpyPulseAcrossRd)
{
    const int rate = 48000;
    const float f0 = 200.0f;
    const int count = 1024;
    const std::vector<float> rds = {0.3f, 0.45f, 0.6f, 0.8f, 1.0f, 1.3f, 1.6f, 2.0f, 2.2f, 2.5f, 2.69f};
    std::ostringstream args;
    args << "raw " << rate << " " << f0 << " " << count << " 0.0";
    for (float rd : rds)
        args << " " << rd;
    const auto ref = number_lines(engine_test::run_python("lf_pulse_ref.py", args.str()));
    ASSERT_EQ(ref.size(), rds.size());
    setup* s = engine_test::make_setup(rate);
    for (size_t r = 0; r < rds.size(); ++r) {
        SCOPED_TRACE(rds[r]);
        lf_state* lf = lf_init(s);
        glottal_synth_params g{};
        g.targetF0 = f0;
        g.rd = rds[r];
        g.resetFlag = 1;
        std::vector<float> y(count);
        lf_compute_glottal_pulse_derivative(lf, &g, y.data(), count);
        std::vector<double> err(count);
        for (int i = 0; i < count; ++i)
            err[i] = y[i] - ref[r][i];
        EXPECT_LT(20.0 * std::log10(rms(err) / rms(ref[r])), -60.0);
        std::free(lf);
    }
    std::free(s);
}

// What the pulse's harmonics above half the rate would fold back into the band. At f0 = 75 bins
// of an 8,192-point transform every harmonic sits on a bin and every image between them; the power
// from 4 to 16 kHz off the harmonics (Blackman-Harris window, ±4 bins kept for each harmonic) stays
// 52 dB under the train's (54 to 77 dB for Rd 0.3 to 1). Drawn at the rate itself it lay 28 to 50
// dB under.
TEST(LfPulse, TrainDoesNotFoldItsHarmonicsBackIntoTheBand)
{
    const int rate = 44100, n = 8192, spacing = 75;
    setup* s = engine_test::make_setup(rate);
    kit::FFT* fft = kit::FFT::create(13);
    ASSERT_NE(fft, nullptr);
    for (float rd : {0.3f, 0.6f, 1.0f}) {
        SCOPED_TRACE(rd);
        lf_state* lf = lf_init(s);
        glottal_synth_params g{};
        g.targetF0 = static_cast<float>(spacing) * static_cast<float>(rate) / static_cast<float>(n);
        g.rd = rd;
        g.resetFlag = 1;
        std::vector<float> y(static_cast<size_t>(n + 1000));
        lf_compute_glottal_pulse_derivative(lf, &g, y.data(), static_cast<int>(y.size()));
        std::free(lf);
        std::vector<float> re(n / 2), im(n / 2);
        auto windowed = [&](int i) {
            const double a = 2.0 * M_PI * i / (n - 1);
            const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
            return static_cast<float>(w * y[static_cast<size_t>(1000 + i)]);
        };
        for (int k = 0; k < n / 2; ++k) {
            re[k] = windowed(2 * k);
            im[k] = windowed(2 * k + 1);
        }
        fft->real_forward(re.data(), im.data());
        double total = 0.0, folded = 0.0;
        const double bin = static_cast<double>(rate) / n;
        for (int k = 1; k < n / 2; ++k) {
            const double p = static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k];
            total += p;
            const int off = k % spacing;
            if (k * bin > 4000.0 && k * bin < 16000.0 && off > 4 && off < spacing - 4)
                folded += p;
        }
        EXPECT_LT(10.0 * std::log10(folded / total), -52.0);
    }
    delete fft;
    std::free(s);
}

// Rd back from the pulse's measured instants with Fant's formula.
TEST(LfPulse, FantsFormulaGivesTheRdBack)
{
    const int rate = 48000;
    const float f0 = 25.0f;  // 1,920 samples a period: the instants to a fraction of a percent
    setup* s = engine_test::make_setup(rate);
    for (float rd : {0.4f, 0.6f, 1.0f, 1.6f, 2.2f, 2.6f}) {
        SCOPED_TRACE(rd);
        lf_state* lf = lf_init(s);
        glottal_synth_params g{};
        g.targetF0 = f0;
        g.rd = rd;
        g.resetFlag = 1;
        const int period = rate / static_cast<int>(f0);
        std::vector<float> y(static_cast<size_t>(period));
        lf_compute_glottal_pulse_derivative(lf, &g, y.data(), period);
        // The train comes out LF_AA_DELAY samples behind its phase, the low-pass rising from
        // silence before it.
        // tp: the flow's maximum, where the derivative crosses zero downwards.
        double tp = 0.0;
        for (int i = 2 * LF_AA_DELAY; i < period; ++i)
            if (y[i - 1] > 0.0f && y[i] <= 0.0f) {
                tp = (i - 1) + y[i - 1] / (y[i - 1] - y[i]) - LF_AA_DELAY;
                break;
            }
        // te: the negative peak (to half a sample, a 0.03 % of the period).
        const int m = static_cast<int>(std::min_element(y.begin(), y.end()) - y.begin());
        const double te = m - LF_AA_DELAY;
        // ta: the return phase's time constant, from the decay of its steps once the low-pass's
        // reach past the corner at te has ended.
        const int k = m + LF_AA_DELAY + 2;
        const double d1 = y[k + 1] - y[k], d2 = y[k + 2] - y[k + 1];
        const double ta = -1.0 / std::log(d2 / d1);
        const double rap = ta / period, rkp = (te - tp) / tp, rgp = period / (2.0 * tp);
        const double measured = (0.5 + 1.2 * rkp) * (rkp / (4.0 * rgp) + rap) / 0.11;
        EXPECT_NEAR(measured, rd, 0.02 * rd);
        std::free(lf);
    }
    std::free(s);
}

// Jitter, shimmer, Rd wiggle and the glide to a new target each leave the pulse as it was until the
// phase of a period passes 0.95; shimmer then changes the amplitude exactly once per period.
TEST(LfPulse, ModulationsActOncePerPeriodLateInTheReturnPhase)
{
    setup* s = engine_test::make_setup(48000);
    struct Case {
        const char* name;
        float jitter, shimmer, wiggle, target;
    };
    const Case cases[] = {
        {"jitter", 0.05f, 0.0f, 0.0f, 200.0f},
        {"shimmer", 0.0f, 0.5f, 0.0f, 200.0f},
        {"wiggle", 0.0f, 0.0f, 1.0f, 200.0f},
        {"glide", 0.0f, 0.0f, 0.0f, 260.0f},
    };
    const int count = 2048;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<float> ref(count), var(count);
        float phase_at_start = 0.0f, inc = 0.0f;
        for (int which = 0; which < 2; ++which) {
            lf_state* lf = lf_init(s);
            glottal_synth_params g{};
            g.targetF0 = 200.0f;
            g.rd = 1.0f;
            g.resetFlag = 1;
            std::vector<float> warm(300);
            lf_compute_glottal_pulse_derivative(lf, &g, warm.data(), 300);  // mid-period now
            phase_at_start = lf->phase;
            inc = compute_time_inc(lf->sample_rate, lf->period);
            g.resetFlag = 0;
            if (which == 1) {
                g.glottalJitter = k.jitter;
                g.glottalShimmer = k.shimmer;
                g.rdWiggle = k.wiggle;
                g.targetF0 = k.target;
            }
            lf_compute_glottal_pulse_derivative(lf, &g, (which ? var : ref).data(), count);
            std::free(lf);
        }
        // The reference's phase is known sample by sample.
        std::vector<float> phase(count);
        float p = phase_at_start;
        for (int i = 0; i < count; ++i) {
            phase[i] = p;
            p += inc;
            while (p >= 1.0f)
                p -= 1.0f;
        }
        int first = -1;
        for (int i = 0; i < count && first < 0; ++i)
            if (var[i] != ref[i])
                first = i;
        ASSERT_GE(first, 0);
        // The change shows from the sample after the one that passed 0.95 (the draw comes after
        // that sample is written), and only there.
        EXPECT_TRUE(phase[first] > 0.95f || phase[first - 1] > 0.95f) << phase[first - 1] << " " << phase[first];
        if (k.shimmer > 0.0f) {
            int changes = 0, periods = 0;
            float previous = 1.0f;
            for (int i = 0; i < count; ++i) {
                if (i > 0 && phase[i] < phase[i - 1])
                    ++periods;
                if (std::fabs(ref[i]) < 1e-3f)
                    continue;  // the ratio is not defined near zero
                const float ratio = var[i] / ref[i];
                if (std::fabs(ratio - previous) > 1e-4f) {
                    ++changes;
                    EXPECT_GT(phase[i], 0.0f);
                    EXPECT_LT(phase[i], 0.5f) << "amplitude changed mid-pulse at " << i;
                    previous = ratio;
                }
            }
            EXPECT_EQ(changes, periods);
        }
    }
    std::free(s);
}

// The analysed Rd changes from hop to hop. A new Rd takes effect late in the return phase without
// moving the next excitation instant (te is a share of the period, so the plain change would move it
// by the change of te): the negative peaks stay one period apart. A jump too large for the rest of
// the period delays that one excitation instead of bringing it early.
TEST(LfPulse, RdChangesKeepTheExcitationInstantsOnePeriodApart)
{
    const int rate = 48000;
    const float f0 = 150.0f;  // 320 samples a period
    const double period = rate / f0;
    struct Case {
        float a, b;      // Rd alternating hop by hop
        double late;     // how much later than a period an excitation may come, in samples
    };
    const Case cases[] = {
        {0.60f, 0.66f, 0.0}, {1.00f, 1.10f, 0.0}, {2.00f, 1.80f, 0.0},
        {0.60f, 1.60f, 0.25 * period},  // te moves by 0.24 of a period
    };
    setup* s = engine_test::make_setup(rate);
    const int hop = s->hop;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
        lf_state* lf = lf_init(s);
        glottal_synth_params g{};
        g.targetF0 = f0;
        g.rd = c.a;
        g.resetFlag = 1;
        std::vector<float> y(static_cast<size_t>(hop) * 24);
        for (int k = 0; k < 24; ++k) {
            lf_compute_glottal_pulse_derivative(lf, &g, y.data() + static_cast<long>(k) * hop, hop);
            g.resetFlag = 0;
            g.rd = k % 2 ? c.a : c.b;
        }
        // One negative peak (−1, at te) per period.
        std::vector<double> instants;
        for (size_t i = 1; i + 1 < y.size(); ++i)
            if (y[i] < -0.9f && y[i] <= y[i - 1] && y[i] < y[i + 1])
                instants.push_back(static_cast<double>(i));
        ASSERT_GT(instants.size(), 30u);
        for (size_t i = 1; i < instants.size(); ++i) {
            const double d = instants[i] - instants[i - 1] - period;
            EXPECT_GE(d, -2.0) << "excitation " << i << " came early";
            EXPECT_LE(d, 2.0 + c.late) << "excitation " << i << " came late";
        }
        std::free(lf);
    }
    std::free(s);
}

// The LF voice's gain moves to the new frame level at the first near-zero sample of a late return
// phase and not before; at an onset the new gain holds from the first sample.
TEST(LfPulse, GainChangesOnlyAtTheFirstNearZeroSample)
{
    Synth a;
    ASSERT_TRUE(a.lf);
    const int hop = a.hop();
    a.voice(1);  // onset at −20 dB
    const float g0 = a.lf->slots[0].lf->last_gain;
    EXPECT_FLOAT_EQ(g0, get_lf_mul(a.lf, &a.fr, 0));
    // The same pulse without the gain: an identical state copied before the hop.
    lf_state copy = *a.lf->slots[0].lf;
    a.louder(12.0f);
    a.g.resetFlag = 0;
    a.fr.onset = 0;
    lf_synth_synthesize(a.lf, &a.g, &a.fr);
    const float g1 = get_lf_mul(a.lf, &a.fr, 0);
    EXPECT_NEAR(g1 / g0, 3.981f, 1e-3f);  // 12 dB
    std::vector<float> bare(static_cast<size_t>(hop));
    lf_compute_params_from_rd(&copy, 1.0f);
    const int k = lf_compute_glottal_pulse_derivative(&copy, &a.g, bare.data(), hop);
    ASSERT_GT(k, 0) << "the hop should hold a pulse boundary";
    EXPECT_LE(std::fabs(bare[k]), 0.001f);
    for (int i = 0; i < hop; ++i) {
        const float expected = bare[i] * (i < k ? g0 : g1);
        ASSERT_NEAR(a.lf->slots[0].voice[i], expected, 1e-6f * std::fabs(expected) + 1e-9f) << i;
    }
}

// A period longer than the hop (60 Hz at 48 kHz: 800 samples against 512) leaves hops without a
// pulse boundary: such a hop keeps the gain in force, and the new frame level waits for the next
// boundary rather than stepping in mid-pulse at the start of the next hop.
TEST(LfPulse, GainWaitsForAPulseBoundaryWhenThePeriodOutlastsTheHop)
{
    Synth a;
    ASSERT_TRUE(a.lf);
    const int hop = a.hop();
    a.fr.f0 = a.g.targetF0 = 60.0f;
    a.fr.peaks[0] = {60.0f, -20.0f, 1.0f, 0.0f};
    a.voice(1);  // onset
    float in_force = a.lf->slots[0].lf->last_gain;
    int without = 0, switched = 0;
    for (int h = 0; h < 12; ++h) {
        a.louder(h % 2 ? -12.0f : 12.0f);  // a new level every hop
        const float pending = get_lf_mul(a.lf, &a.fr, 0);
        lf_state copy = *a.lf->slots[0].lf;
        std::vector<float> bare(static_cast<size_t>(hop));
        const int k = lf_compute_glottal_pulse_derivative(&copy, &a.g, bare.data(), hop);
        lf_synth_synthesize(a.lf, &a.g, &a.fr);
        const int from = k < 0 ? hop : k;
        for (int i = 0; i < hop; ++i) {
            const float expected = bare[size_t(i)] * (i < from ? in_force : pending);
            ASSERT_NEAR(a.lf->slots[0].voice[i], expected, 1e-6f * std::fabs(expected) + 1e-9f)
                << "hop " << h << ", sample " << i << ", boundary " << k;
        }
        if (k < 0) {
            ++without;
        } else {
            switched += pending != in_force;
            in_force = pending;
        }
    }
    EXPECT_GT(without, 2);
    EXPECT_GT(switched, 2);
}

// When the envelope is an LF pulse train whose first harmonic lies at b, shaped by the frame's
// filter and the lip radiation, the voice takes that level, less the fixed trim that keeps stored
// presets' balance, wherever the filter's resonance lies: on f0 (an "i" sung near its first
// formant), higher up (an "a") or nowhere. A rise the analysis took out of the filter (the envelope
// 6 dB above the shaped pulses throughout) comes back as 6 dB. Keyed to the first harmonic's level
// alone, the resonance on f0 would have counted twice. The flat filter keeps that keying, untrimmed.
TEST(LfPulse, GainCarriesTheEnvelopesPowerWhereverTheFilterRises)
{
    Synth a;
    const float f0 = a.fr.f0, b = -30.0f, bin = a.s->frame_hz;
    const int row = lf_model_rd_row(a.fr.rd);
    struct Case {
        const char* name;
        float resonance_hz, rise_db;
    };
    for (const Case& c : {Case{"resonance on f0", f0, 0.0f}, Case{"resonance on the third harmonic", 3 * f0, 0.0f},
                          Case{"no resonance", 0.0f, 0.0f}, Case{"a rise taken out of the filter", 3 * f0, 6.0f}}) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < a.vtf.size(); ++i) {
            const float d = (static_cast<float>(i) * bin - c.resonance_hz) / 150.0f;
            a.vtf[i] = c.resonance_hz > 0.0f ? 12.0f * std::exp(-d * d) : 0.0f;
        }
        for (int k = 1; static_cast<float>(k) * f0 < 4000.0f; ++k) {
            const auto i = static_cast<size_t>(std::lround(static_cast<float>(k) * f0 / bin));
            a.envelope[i] = a.lf->lip[i] + b + LF_MODEL_MAG_DIF[row][k - 1] + a.vtf[i] + c.rise_db;
        }
        const float want = kesh_util_db_to_amp(b + c.rise_db - LF_MODEL_EO_TO_P1_LOG_MAG[row] + LF_LEVEL_TRIM_DB);
        EXPECT_NEAR(get_lf_mul(a.lf, &a.fr, 0) / want, 1.0f, 1e-4f);
    }
    EXPECT_FLOAT_EQ(get_lf_mul(a.lf, &a.fr, 2),
                    kesh_util_db_to_amp(a.fr.peaks[0].magnitude_db - LF_MODEL_EO_TO_P1_LOG_MAG[row]));
    // Nothing to follow: no gain (the voice keeps the one in force).
    a.fr.envelope = nullptr;
    EXPECT_TRUE(std::isnan(get_lf_mul(a.lf, &a.fr, 0)));
}

// An Rd the analysis never fitted (0 on a first voiced hop) reads the table's first row and gives a
// finite pulse; so do values past either end.
TEST(LfPulse, RdOutsideTheTableIsHeldToIt)
{
    for (float rd : {0.0f, -1.0f, 0.29f, 2.7f, 5.0f, NAN}) {
        SCOPED_TRACE(rd);
        Synth a;
        a.fr.rd = rd;
        a.g.rd = rd;
        const auto y = a.voice(6);
        bool finite = true;
        float peak = 0.0f;
        for (float v : y) {
            finite = finite && std::isfinite(v);
            peak = std::max(peak, std::fabs(v));
        }
        EXPECT_TRUE(finite);
        EXPECT_GT(peak, 0.0f);
        EXPECT_LT(peak, 10.0f);
        // The gain is the held row's.
        const float gain = get_lf_mul(a.lf, &a.fr, 0);
        a.fr.rd = lf_clamp_rd(rd);
        EXPECT_FLOAT_EQ(gain, get_lf_mul(a.lf, &a.fr, 0));
    }
}

// ---- Other glottal types ------------------------------------------------------------------------

TEST(GlottalTypes, SilenceSourceAndToneRenderWhatTheyName)
{
    Synth a;
    const int n = a.n(), hop = a.hop();
    for (size_t i = 0; i < a.glottal.size(); ++i)
        a.glottal[i] = 0.01f * static_cast<float>(i);
    struct Case {
        int type;
        bool silent;
    };
    for (const Case& c : {Case{GLOTTAL_SILENCE, true}, Case{-1, true}, Case{99, true}}) {
        a.g.glottalSynthType = c.type;
        a.g.slot = 1;
        for (float v : a.voice(3))
            ASSERT_EQ(v, 0.0f) << "type " << c.type;
    }
    // The analysed source: the onset frame ends with its first hop (silence before; faded in,
    // see SourceFadesInAtAnOnset), then each hop from sample hop.
    a.g.glottalSynthType = GLOTTAL_SOURCE;
    a.g.slot = 2;
    const auto src = a.voice(2);
    for (int i = 0; i < n - hop; ++i)
        ASSERT_EQ(src[i], 0.0f);
    for (int k = 1; k <= 2; ++k)
        for (int i = 0; i < hop; ++i)
            ASSERT_EQ(src[n + (k - 1) * hop + i], a.glottal[hop + i]);

    // The PSOLA voice: the slot's samples are the PSOLA synthesizer's, N at an onset and then the hop
    // from sample hop.
    a.g.glottalSynthType = GLOTTAL_PSOLA;
    a.g.slot = 3;
    for (int k = 0; k < 3; ++k) {
        a.g.resetFlag = k == 0;
        a.fr.onset = k == 0;
        lf_synth_synthesize(a.lf, &a.g, &a.fr);
        const float* o = psola_synth_get_output(a.lf->psola, 3);
        const int count = k == 0 ? n : hop;
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(a.lf->slots[3].voice[i], o[(k == 0 ? 0 : hop) + i]) << "hop " << k << " sample " << i;
    }
    a.fr.onset = 0;

    // The tone: a 400 Hz cosine of 0.1 whose phase runs on across hops and from voice to voice.
    a.g.glottalSynthType = GLOTTAL_TEST_TONE;
    std::vector<float> tone;
    for (int k = 0; k < 4; ++k) {
        a.g.slot = k % 2;  // two voices take turns
        a.g.resetFlag = 0;
        a.fr.onset = 0;
        lf_synth_synthesize(a.lf, &a.g, &a.fr);
        tone.insert(tone.end(), a.lf->slots[a.g.slot].voice, a.lf->slots[a.g.slot].voice + hop);
    }
    for (size_t i = 0; i < tone.size(); ++i)
        ASSERT_NEAR(tone[i], 0.1 * std::cos(2.0 * M_PI * 400.0 * static_cast<double>(i) / 48000.0), 2e-6) << i;

    // Another synthesizer keeps its own phase.
    Synth b;
    b.g.glottalSynthType = GLOTTAL_TEST_TONE;
    b.fr.onset = 0;
    lf_synth_synthesize(b.lf, &b.g, &b.fr);
    EXPECT_FLOAT_EQ(b.lf->slots[0].voice[0], 0.1f);
}

// The analysed source resuming after one unvoiced hop: the source moves a hop on per hop, and
// what the resynthesis reads (the onset frame, the frame after it, then hop by hop) runs on
// without playing any stretch twice or jumping back.
TEST(GlottalTypes, SourceRunsOnAcrossAnOnset)
{
    Synth a;
    const int n = a.n(), hop = a.hop();
    a.g.glottalSynthType = GLOTTAL_SOURCE;
    auto source_at = [&](int k) {  // hop k's window on one rising line, a hop further each hop
        for (size_t i = 0; i < a.glottal.size(); ++i)
            a.glottal[i] = 0.001f * static_cast<float>(k * hop + static_cast<int>(i));
    };
    lf_ring* ring = &a.lf->slots[0].ring;
    for (int k = 0; k < 3; ++k) {  // a voiced stretch, then one unvoiced hop
        source_at(k);
        a.fr.onset = k == 0;
        a.g.resetFlag = k == 0;
        lf_synth_synthesize(a.lf, &a.g, &a.fr);
        if (k == 0) {
            a.fr.onset = 0;
            a.g.resetFlag = 0;
            lf_synth_synthesize(a.lf, &a.g, &a.fr);
        }
    }
    lf_synth_write_silence_to_ring_buffer(ring, 2 * hop);

    source_at(4);
    a.fr.onset = 1;
    a.g.resetFlag = 1;
    lf_synth_synthesize(a.lf, &a.g, &a.fr);
    a.fr.onset = 0;
    a.g.resetFlag = 0;
    lf_synth_synthesize(a.lf, &a.g, &a.fr);
    std::vector<float> heard(static_cast<size_t>(n + hop));
    lf_synth_read_from_ring(ring, heard.data(), n + hop, 0);  // the onset frame and the hop after it
    for (int k = 5; k < 8; ++k) {
        source_at(k);
        lf_synth_synthesize(a.lf, &a.g, &a.fr);
        std::vector<float> h(static_cast<size_t>(hop));
        lf_synth_read_from_ring(ring, h.data(), hop, 0);
        heard.insert(heard.end(), h.begin(), h.end());
    }
    // Each sample one step on from the last from the end of the onset hop (which fades the source
    // in) on, silence before the source's first sample.
    const int start = n - hop;
    for (size_t i = static_cast<size_t>(n); i < heard.size(); ++i)
        ASSERT_NEAR(heard[i] - heard[i - 1], 0.001f, 1e-4f) << "sample " << i << " of " << heard.size();
    for (int i = 0; i < start; ++i)
        ASSERT_EQ(heard[static_cast<size_t>(i)], 0.0f) << i;
}

// Voicing that comes back after unvoiced hops finds the analysed source mid-wave, at any level:
// the voice rises smoothly from silence over its onset hop, then follows the source. A step there
// clicks at every onset of a voice that flickers between voiced and unvoiced (a sung C2 did so
// every 0.1 s).
TEST(GlottalTypes, SourceFadesInAtAnOnset)
{
    for (float level : {0.5f, -0.3f}) {
        SCOPED_TRACE(level);
        Synth a;
        const int n = a.n(), hop = a.hop();
        a.g.glottalSynthType = GLOTTAL_SOURCE;
        std::fill(a.glottal.begin(), a.glottal.end(), level);
        const auto y = a.voice(2);
        float largest = 0.0f;
        for (int i = 1; i < n + hop; ++i)
            largest = std::max(largest, std::fabs(y[static_cast<size_t>(i)] - y[static_cast<size_t>(i - 1)]));
        // An eased rise over the hop steps by at most 1.5 / hop of the level.
        EXPECT_LE(largest, 1.5f * std::fabs(level) / static_cast<float>(hop)) << "onset hop of " << hop;
        for (int i = n; i < n + 2 * hop; ++i)
            ASSERT_EQ(y[static_cast<size_t>(i)], level) << i;
    }
}

TEST(GlottalTypes, WhisperRampsToTheFrameLevelAndIsSilentWithoutATable)
{
    Synth a;
    const int n = a.n(), hop = a.hop();
    ASSERT_NE(lf_synth_get_whisper_buffer(a.lf), nullptr) << "every synthesizer starts with the shared table";
    const float* table = lf_synth_get_whisper_buffer(a.lf);
    a.g.glottalSynthType = GLOTTAL_WHISPER;
    a.fr.level_db = -26.0f;
    const auto first = a.voice(1);
    const float g0 = kesh_util_db_to_amp(-20.0f);
    for (int i = 0; i < n + hop; ++i)
        ASSERT_NEAR(first[i], table[i] * g0, 1e-6f) << i;
    // A louder hop ramps linearly from the last target to the new one.
    a.fr.level_db = -6.0f;
    const auto next = a.voice(1, false);
    const float g1 = kesh_util_db_to_amp(0.0f);
    for (int i = 0; i < hop; ++i) {
        const float gain = g0 + (g1 - g0) * static_cast<float>(i + 1) / static_cast<float>(hop);
        ASSERT_NEAR(next[i], table[n + hop + i] * gain, 1e-5f) << i;
    }
    lf_synth_set_whisper_buffer(a.lf, nullptr);
    for (float v : a.voice(2))
        ASSERT_EQ(v, 0.0f);
}

// The table's spectrum in third octaves follows the noise shape, and it loops without a seam.
TEST(WhisperTable, ThirdOctaveSpectrumFollowsTheShapeAndTheLoopIsSeamless)
{
    for (int rate : {22050, 48000}) {
        SCOPED_TRACE(rate);
        const float* t = whisper_shared_table(rate);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t, whisper_shared_table(rate)) << "one table per rate and process";
        // Welch periodogram of the looping table: 8,192-point Hann segments, circular.
        const int m = 8192;
        kit::FFT* fft = kit::FFT::create(13);
        ASSERT_NE(fft, nullptr);
        std::vector<float> w(m + 1), re(m / 2), im(m / 2);
        window_hann(w.data(), m);
        std::vector<double> power(m / 2, 0.0);
        for (int start = 0; start < WHISPER_TABLE_LENGTH; start += m / 2) {
            for (int k = 0; k < m / 2; ++k) {
                re[k] = t[(start + 2 * k) % WHISPER_TABLE_LENGTH] * w[2 * k];
                im[k] = t[(start + 2 * k + 1) % WHISPER_TABLE_LENGTH] * w[2 * k + 1];
            }
            fft->real_forward(re.data(), im.data());
            for (int k = 1; k < m / 2; ++k)
                power[k] += static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k];
        }
        delete fft;
        const double bin = static_cast<double>(rate) / m;
        const double bands[] = {160, 200, 250, 315, 400, 500, 630, 800, 1000, 1250, 1600, 2000,
                                2500, 3150, 4000, 5000, 6300, 8000, 10000};
        std::vector<double> measured, expected;
        for (double fc : bands) {
            const double lo = fc / std::pow(2.0, 1.0 / 6.0), hi = fc * std::pow(2.0, 1.0 / 6.0);
            double p = 0.0, e = 0.0;
            int bins = 0;
            for (int b = static_cast<int>(std::ceil(lo / bin)); b * bin < hi && b < m / 2; ++b) {
                p += power[b];
                e += std::pow(10.0, kesh_util_bpf_lookup(WHISPER_NOISE_SHAPE, WHISPER_NOISE_SHAPE_POINTS,
                                                         static_cast<float>(b * bin)) / 10.0);
                ++bins;
            }
            measured.push_back(10.0 * std::log10(p / bins));
            expected.push_back(10.0 * std::log10(e / bins));
        }
        std::vector<double> diff;
        for (size_t i = 0; i < measured.size(); ++i)
            diff.push_back(measured[i] - expected[i]);
        std::vector<double> sorted = diff;
        std::sort(sorted.begin(), sorted.end());
        const double offset = sorted[sorted.size() / 2];
        for (size_t i = 0; i < diff.size(); ++i)
            EXPECT_NEAR(diff[i], offset, 2.0) << bands[i] << " Hz";

        // Seamless: the power around the wrap is that of the rest, and the step across it is an
        // ordinary sample step.
        auto local_rms = [&](int centre, int half) {
            double s = 0.0;
            for (int i = -half; i < half; ++i) {
                const float v = t[(centre + i + WHISPER_TABLE_LENGTH) % WHISPER_TABLE_LENGTH];
                s += v * v;
            }
            return std::sqrt(s / (2.0 * half));
        };
        double typical = 0.0;
        for (int c = 4096; c < WHISPER_TABLE_LENGTH - 4096; c += 4096)
            typical += local_rms(c, 1024);
        typical /= (WHISPER_TABLE_LENGTH - 8192) / 4096;
        EXPECT_NEAR(local_rms(0, 1024) / typical, 1.0, 0.25);
        EXPECT_NEAR(local_rms(512, 512) / typical, 1.0, 0.3);
        double max_step = 0.0;
        for (int i = 1; i < WHISPER_TABLE_LENGTH; ++i)
            max_step = std::max(max_step, static_cast<double>(std::fabs(t[i] - t[i - 1])));
        EXPECT_LT(std::fabs(t[0] - t[WHISPER_TABLE_LENGTH - 1]), max_step);
    }
}

// ---- Vocal-tract filter -------------------------------------------------------------------------

float ceiling_of(float v, float c)
{
    if (v > c)
        v = c + 0.4f * (v - c);
    if (v > c + 3.0f)
        v = c + 3.0f + 0.25f * (v - c - 3.0f);
    return v;
}

TEST(VocalTractFilter, AlgorithmsLipRadiationAndCeiling)
{
    Synth a;
    const int e = a.n() / 2;
    const float bin = a.s->frame_hz;
    for (int i = 0; i < e; ++i)
        a.vtf[i] = 20.0f * std::sin(static_cast<float>(i) * 0.05f);  // above and below the ceiling
    a.fr.onset = 1;
    struct Case {
        int algo;
        int lip;
    };
    for (const Case& c : {Case{1, 0}, Case{1, 1}, Case{2, 0}, Case{2, 1}, Case{3, 1}}) {
        SCOPED_TRACE(testing::Message() << "algo " << c.algo << " lip " << c.lip);
        a.group.vtfAlterationAlgo = c.algo;
        massage_the_vocal_tract(a.lf, &a.fr, &a.group, c.lip);
        for (int i = 0; i < e; ++i) {
            const float hz = static_cast<float>(i) * bin;
            const float base = c.algo == 2 ? 0.0f : a.vtf[i];
            const float lip = c.lip ? kesh_util_bpf_lookup(LIP_RADIATION_BPF, LIP_RADIATION_POINTS, hz) : 0.0f;
            const float ceiling = hz <= 2000.0f ? 12.0f : (hz >= 4000.0f ? 7.0f : 12.0f - 5.0f * (hz - 2000.0f) / 2000.0f);
            ASSERT_NEAR(a.lf->vtf[i], ceiling_of(base + lip, ceiling), 1e-4f) << i;
        }
    }
    // An unknown algorithm keeps the previous filter (then lip and ceiling again).
    std::vector<float> before(a.lf->vtf, a.lf->vtf + e);
    a.group.vtfAlterationAlgo = 7;
    massage_the_vocal_tract(a.lf, &a.fr, &a.group, 0);
    for (int i = 0; i < e; ++i)
        ASSERT_NEAR(a.lf->vtf[i], ceiling_of(before[i], a.lf->ceiling[i]), 1e-5f);
    // The envelope follows the frame's filter by 0.3 per hop after an onset.
    a.fr.onset = 0;
    std::vector<float> previous = a.vtf;
    for (float& v : a.vtf)
        v = 0.0f;
    a.group.vtfAlterationAlgo = 3;
    massage_the_vocal_tract(a.lf, &a.fr, &a.group, 0);
    for (int i = 0; i < e; ++i)
        ASSERT_NEAR(a.lf->envelope[i], 0.7f * previous[i], 1e-5f);
}

// Algorithm 0: the multiplier with its ramp above 6 kHz, and what the high-frequency smoothing does
// to it: with smoothing the bins from 6 kHz follow the smoothed envelope and the ramp is gone. The
// smoothing's width in whole bins must be 2 or more; a width under two bins leaves the ramp.
TEST(VocalTractFilter, MultiplierRampWithoutSmoothingAndTheSmoothedEnvelopeWithIt)
{
    Synth a;
    const int e = a.n() / 2;
    const float bin = a.s->frame_hz;
    for (int i = 0; i < e; ++i)
        a.vtf[i] = -2.0f - 0.001f * static_cast<float>(i);  // below every ceiling
    a.group.vtfAlterationAlgo = 0;
    a.group.vtfMultiplier = 1.5f;
    a.fr.onset = 0;
    lf_synth_convolve_with_vtf(a.lf, &a.fr, nullptr, a.lf->sum, &a.group, 0);  // takes the group's values
    a.fr.onset = 1;  // envelope = the frame's filter
    const int lo = static_cast<int>(200.0f / bin), hi = static_cast<int>(6000.0f / bin);
    for (float smoothing : {0.0f, 1.5f * bin, 1.99f * bin, 2.0f * bin, 1000.0f}) {
        SCOPED_TRACE(smoothing);
        a.group.highFreqSmoothing = smoothing;
        const bool smoothed = static_cast<int>(smoothing / bin) > 1;
        massage_the_vocal_tract(a.lf, &a.fr, &a.group, 0);
        for (int i = 0; i < e; ++i) {
            const float env = a.vtf[i];
            float expected = env;  // μ > 1 on an onset frame: not applied below 6 kHz
            if (i < lo)
                expected *= static_cast<float>(i) / static_cast<float>(lo);
            if (i >= hi && i < hi + 10)
                expected *= 1.5f + 0.1f * static_cast<float>(i - hi);
            if (smoothed && i >= hi)
                expected = env;  // a straight line averages to itself (away from the ends)
            expected += a.lf->post_eq_lookup[i];
            if (smoothed && i >= e - 30)
                continue;  // the average's shrinking edge
            ASSERT_NEAR(a.lf->vtf[i], expected, 2e-3f) << i;
        }
    }
    // Not on an onset, the multiplier scales everything below 6 kHz.
    a.fr.onset = 0;
    a.group.highFreqSmoothing = 0.0f;
    massage_the_vocal_tract(a.lf, &a.fr, &a.group, 0);
    const int i = lo + 5;
    EXPECT_NEAR(a.lf->vtf[i], a.lf->envelope[i] * 1.5f + a.lf->post_eq_lookup[i], 1e-4f);
}

// Formant shaping: exponent 1 leaves the peaks alone; any other value narrows a wide formant and
// widens a narrow one, whatever the value.
TEST(VocalTractFilter, FormantExponentSwitchesThePeakShaping)
{
    Synth a;
    const int e = a.n() / 2;
    const float bin = a.s->frame_hz;
    // A wide formant (≈600 Hz) at 800 Hz and a narrow one (three bins) at 2.5 kHz, each in a
    // valley of its own, so that the flank walks stop where the formant ends.
    const int c1 = static_cast<int>(std::lround(800.0f / bin)), c2 = static_cast<int>(std::lround(2500.0f / bin));
    for (int i = 0; i < e; ++i) {
        const float hz = static_cast<float>(i) * bin;
        a.vtf[i] = 1.0f + 0.05f * static_cast<float>(std::min(std::abs(i - c1), std::abs(i - c2))) +
                   9.0f * std::exp(-std::pow((hz - 800.0f) / 300.0f, 2.0f));
    }
    a.vtf[c2 - 1] += 5.0f;
    a.vtf[c2] += 10.0f;
    a.vtf[c2 + 1] += 5.0f;
    a.fr.onset = 1;
    a.group.vtfAlterationAlgo = 0;
    a.group.vtfMultiplier = 1.0f;
    a.group.highFreqSmoothing = 1000.0f;  // no multiplier ramp above 6 kHz
    auto shaped = [&](float exponent) {
        a.group.formantExponential = exponent;
        lf_synth_convolve_with_vtf(a.lf, &a.fr, nullptr, a.lf->sum, &a.group, 0);
        massage_the_vocal_tract(a.lf, &a.fr, &a.group, 0);
        std::vector<float> v(a.lf->vtf, a.lf->vtf + e);
        for (int i = 0; i < e; ++i)
            v[i] -= a.lf->post_eq_lookup[i];
        return v;
    };
    const auto plain = shaped(1.0f);
    const int wide = c1 + 4;  // on the wide formant's flank
    const int narrow = c2 - 1;
    const int hi = static_cast<int>(6000.0f / bin);  // above: the smoothed envelope
    for (int i = 10; i < hi; ++i)
        ASSERT_NEAR(plain[i], a.vtf[i], 1e-4f) << i;
    for (float exponent : {0.5f, 3.0f}) {
        SCOPED_TRACE(exponent);
        const auto v = shaped(exponent);
        EXPECT_LT(v[wide], plain[wide] - 0.5f) << "a wide formant narrows";
        EXPECT_GT(v[narrow], plain[narrow] + 0.01f) << "a narrow one widens";
        EXPECT_NEAR(v[c1], plain[c1], 1e-4f) << "the peaks stay";
        EXPECT_NEAR(v[c2], plain[c2], 1e-4f);
        std::printf("[vtf] exponent %.1f: wide flank %.2f → %.2f dB, narrow flank %.2f → %.2f dB\n", exponent,
                    plain[wide], v[wide], plain[narrow], v[narrow]);
    }
}

// With a flat filter the filtered, windowed frames overlap-add back to the mix, half a frame late;
// a mix holding a sample above 10 is filtered as silence.
TEST(VocalTractFilter, FlatFilterOverlapAddsBackToTheInput)
{
    Synth a;
    const int n = a.n(), hop = a.hop();
    a.group.vtfAlterationAlgo = 2;
    a.fr.onset = 0;
    const int hops = 40;
    std::vector<float> x(static_cast<size_t>((hops + 2) * hop));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = 0.3f * std::sin(2.0f * static_cast<float>(M_PI) * 440.0f * static_cast<float>(i) / 48000.0f);
    std::vector<float> y(x.size() + static_cast<size_t>(n), 0.0f);
    for (int k = 0; k < hops; ++k) {
        // The mix is the newest N samples ending at hop k + 2.
        const int end = (k + 2) * hop;
        std::copy(x.begin() + (end - n), x.begin() + end, a.lf->sum);
        lf_synth_convolve_with_vtf(a.lf, &a.fr, nullptr, a.lf->sum, &a.group, 0);
        for (int i = 0; i < n; ++i)
            y[static_cast<size_t>(k * hop + i)] += a.lf->sum[i];
    }
    // Frame k covers x[end − N … end); its output sits half a frame later than its start.
    double err = 0.0, ref = 0.0;
    for (int i = 4 * n; i < (hops - 4) * hop; ++i) {
        const double want = x[static_cast<size_t>(i - n / 2)];
        err += (y[static_cast<size_t>(i)] - want) * (y[static_cast<size_t>(i)] - want);
        ref += want * want;
    }
    EXPECT_LT(10.0 * std::log10(err / ref), -30.0);

    for (int i = 0; i < n; ++i)
        a.lf->sum[i] = 0.1f;
    a.lf->sum[17] = 11.0f;
    // Clear the overlap-add ring first so only this frame's contribution could show.
    std::fill(a.lf->ola, a.lf->ola + a.lf->ola_length, 0.0f);
    lf_synth_convolve_with_vtf(a.lf, &a.fr, nullptr, a.lf->sum, &a.group, 0);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(a.lf->sum[i], 0.0f);
}

// The noise reduction cuts between the input's harmonics. A voice at another pitch goes through
// the filter with that cut: its harmonics must not follow the comb (each would land in a notch or
// on a tooth, 18 dB apart), while a broad cut, as over a noisy upper band, still darkens the voice
// by 0.75 of it.
TEST(VocalTractFilter, NoiseReductionCutReachesOtherPitchesWithoutItsComb)
{
    Synth a;
    const int n = a.n(), hop = a.hop();
    const float rate = static_cast<float>(a.s->sample_rate);
    a.group.vtfAlterationAlgo = 2;  // flat filter: only the cut shapes the voice
    a.fr.onset = 0;
    std::vector<float> gain(static_cast<size_t>(a.s->fft_len / 2));
    noise_reduction_state nr{};
    nr.gain = gain.data();

    // Output over input level (dB) of each harmonic of a voice at voice_hz below top_hz.
    auto harmonic_levels = [&](float voice_hz, float top_hz) {
        const int hops = 64;
        std::vector<float> x(static_cast<size_t>((hops + 2) * hop));
        for (size_t i = 0; i < x.size(); ++i)
            for (float f = voice_hz; f < top_hz; f += voice_hz)
                x[i] += 0.02f * std::sin(2.0f * static_cast<float>(M_PI) * f * static_cast<float>(i) / rate);
        std::vector<float> y(x.size() + static_cast<size_t>(n), 0.0f);
        std::fill(a.lf->ola, a.lf->ola + a.lf->ola_length, 0.0f);
        for (int k = 0; k < hops; ++k) {
            const int end = (k + 2) * hop;
            std::copy(x.begin() + (end - n), x.begin() + end, a.lf->sum);
            lf_synth_convolve_with_vtf(a.lf, &a.fr, &nr, a.lf->sum, &a.group, 0);
            for (int i = 0; i < n; ++i)
                y[static_cast<size_t>(k * hop + i)] += a.lf->sum[i];
        }
        // Hann-windowed DFT at each harmonic; the output lags the input by half a frame.
        const int start = 4 * n, len = (hops - 4) * hop - start;
        auto level = [&](const std::vector<float>& v, int offset, float f) {
            double re = 0.0, im = 0.0;
            for (int i = 0; i < len; ++i) {
                const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / len);
                const double ph = 2.0 * M_PI * f * (start + i) / rate;
                re += w * v[static_cast<size_t>(start + i + offset)] * std::cos(ph);
                im += w * v[static_cast<size_t>(start + i + offset)] * std::sin(ph);
            }
            return 10.0 * std::log10(re * re + im * im);
        };
        std::vector<double> out;
        for (float f = voice_hz; f < top_hz; f += voice_hz)
            out.push_back(level(y, 0, f) - level(x, -n / 2, f));
        return out;
    };
    auto comb = [&](float input_hz) {  // 0 dB on the input's harmonics, −24 dB halfway between
        for (size_t i = 0; i < gain.size(); ++i)
            gain[i] = -12.0f + 12.0f * std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) *
                                                a.s->bin_hz / input_hz);
    };

    struct Case {
        float input_hz;  // the comb's spacing
        float frame_f0;  // the analysis f0 (0: none yet, the fixed width)
        float voice_hz;
    };
    for (const Case& c : {Case{200.0f, 200.0f, 233.0f}, Case{290.0f, 290.0f, 180.0f}, Case{437.0f, 437.0f, 150.0f},
                          Case{196.0f, 196.0f, 98.0f * 1.5f}, Case{200.0f, 0.0f, 260.0f}}) {
        SCOPED_TRACE(testing::Message() << "comb " << c.input_hz << " Hz, f0 " << c.frame_f0 << ", voice "
                                        << c.voice_hz << " Hz");
        comb(c.input_hz);
        a.fr.f0 = c.frame_f0;
        const auto levels = harmonic_levels(c.voice_hz, 5000.0f);
        const auto [lo, hi] = std::minmax_element(levels.begin(), levels.end());
        std::printf("[nr cut] comb %.0f Hz, voice %.0f Hz: harmonics %.2f … %.2f dB\n", c.input_hz, c.voice_hz, *lo,
                    *hi);
        EXPECT_LT(*hi - *lo, 1.0);
        EXPECT_GT(*lo, 0.75 * -24.0 + 1.0) << "below the deepest notch";
    }

    // A broad cut (none below 2 kHz, −20 dB above 4 kHz) passes as it is.
    for (size_t i = 0; i < gain.size(); ++i) {
        const float hz = static_cast<float>(i) * a.s->bin_hz;
        gain[i] = hz <= 2000.0f ? 0.0f : hz >= 4000.0f ? -20.0f : -20.0f * (hz - 2000.0f) / 2000.0f;
    }
    a.fr.f0 = 180.0f;
    const float voice_hz = 233.0f;
    const auto levels = harmonic_levels(voice_hz, 8000.0f);
    for (size_t k = 0; k < levels.size(); ++k) {
        const float hz = voice_hz * static_cast<float>(k + 1);
        if (hz < 1800.0f) {
            EXPECT_NEAR(levels[k], 0.0, 0.5) << hz;
        } else if (hz > 4300.0f) {
            EXPECT_NEAR(levels[k], 0.75 * -20.0, 0.5) << hz;
        }
    }
}

// ---- Settings and the preset object -------------------------------------------------------------

TEST(LfSynthSettings, SettersGettersAndTheGlottalObject)
{
    Synth a;
    EXPECT_EQ(lf_synth_get_vtf_alteration_algo(a.lf), 1);
    EXPECT_FLOAT_EQ(lf_synth_get_vtf_multiplier(a.lf), 1.0f);
    lf_synth_set_vtf_alteration_algo(a.lf, 3);
    lf_synth_set_vtf_multiplier(a.lf, 1.7f);
    lf_synth_set_max_noise_jitter(a.lf, 0.2f);
    EXPECT_EQ(lf_synth_get_vtf_alteration_algo(a.lf), 3);
    EXPECT_FLOAT_EQ(lf_synth_get_vtf_multiplier(a.lf), 1.7f);
    EXPECT_FLOAT_EQ(lf_synth_get_max_noise_jitter(a.lf), 0.2f);
    // Post-filter EQ: index 0 … 6 moves a breakpoint and the lookup; others change nothing.
    lf_synth_set_post_vtf_eq(a.lf, 0, 3.0f);
    EXPECT_FLOAT_EQ(a.lf->post_eq_lookup[0], 3.0f);
    const std::vector<float> kept(a.lf->post_eq_lookup, a.lf->post_eq_lookup + a.n() / 2);
    lf_synth_set_post_vtf_eq(a.lf, 7, 50.0f);
    lf_synth_set_post_vtf_eq(a.lf, -1, 50.0f);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), a.lf->post_eq_lookup));

    glottal_synth_params g{};
    g.glottalJitter = 0.25f;
    g.numAmpRandoms = 7;
    g.glottalMovAvgNum = 3;
    g.subharmonicOrder = 2;
    g.vocalFryAmount = 0.5f;
    cJSON* o = lf_synth_serialize_glottal_params(&g);
    ASSERT_NE(o, nullptr);
    const char* order[] = {"glottalJitter",     "glottalShimmer",   "rdWiggle",        "numAmpRandoms",
                           "maxRandAmpMul",     "gciAmpMul",        "gciSpeedChange",  "glottalMovAvgNum",
                           "filteredDiffMul",   "iirShapeCoef",     "shapedNoiseMaxMul", "shapedNoiseMinMul",
                           "secondaryGciAmp",   "subharmonicAmp",   "subharmonicOrder", "tremorMaxFreqHz",
                           "tremorDepthSemitones", "vocalFryAmount"};
    int i = 0;
    for (cJSON* m = o->child; m; m = m->next, ++i) {
        ASSERT_LT(i, 18);
        EXPECT_STREQ(m->string, order[i]);
        EXPECT_TRUE(cJSON_IsNumber(m));
    }
    EXPECT_EQ(i, 18);
    EXPECT_EQ(cJSON_GetObjectItem(o, "numAmpRandoms")->valueint, 7);
    EXPECT_DOUBLE_EQ(cJSON_GetObjectItem(o, "glottalJitter")->valuedouble, 0.25);
    EXPECT_DOUBLE_EQ(cJSON_GetObjectItem(o, "vocalFryAmount")->valuedouble, 0.5);
    cJSON_Delete(o);

    // The unused phase-jitter helpers.
    EXPECT_FLOAT_EQ(get_phase_ran_factor(11.0f), 0.0f);
    EXPECT_FLOAT_EQ(get_phase_ran_factor(5.0f), 1.0f);
    EXPECT_FLOAT_EQ(get_phase_ran_factor(8.0f), 0.5f);
}

// The ring helpers: appends wrap, reads count back from the write position plus an offset.
TEST(LfSynthRing, AppendsWrapAndReadsBackWithOffset)
{
    float data[8] = {};
    lf_ring ring{data, 8, 0};
    const float a[6] = {1, 2, 3, 4, 5, 6};
    write_to_ring_buffer(&ring, a, 6);
    write_to_ring_buffer(&ring, a, 4);  // wraps: write at 2
    EXPECT_EQ(ring.write, 2);
    float out[4];
    lf_synth_read_from_ring(&ring, out, 4, 0);
    EXPECT_EQ((std::vector<float>(out, out + 4)), (std::vector<float>{1, 2, 3, 4}));
    lf_synth_read_from_ring(&ring, out, 4, -2);
    EXPECT_EQ((std::vector<float>(out, out + 4)), (std::vector<float>{5, 6, 1, 2}));
    lf_synth_write_silence_to_ring_buffer(&ring, 3);
    lf_synth_read_from_ring(&ring, out, 4, 0);
    EXPECT_EQ((std::vector<float>(out, out + 4)), (std::vector<float>{4, 0, 0, 0}));
}

}  // namespace
