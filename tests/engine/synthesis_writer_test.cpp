// The sinusoid writer: kernels against numpy's spectrum of a Hann-windowed sinusoid, the range of
// bins it writes, the phase tracker across hops, and the generated Hann response table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "support/python.h"
#include "synthesis_fixture.h"
#include "vocoder/inverse_fft_synthesis.h"
#include "vocoder/pan.h"

using namespace synth_test;

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Writer {
    setup* s = make_setup(48000);
    pan_state* pan = pan_init(s);
    inv_fft_state* st = inv_fft_init(s, pan);
    std::vector<float> l, r;              // the spectra as the writer takes them, interleaved
    std::vector<float> lre, lim, rre, rim;  // bins 0 … N/2 + 2 of l and r, split
    Writer() { clear(); }
    ~Writer()
    {
        inv_fft_destroy(st);
        pan_destroy(pan);
        std::free(s);
    }
    int n() const { return s->frame_len; }
    void clear()
    {
        l.assign(static_cast<size_t>(inv_fft_spectrum_floats(n())), 0.0f);
        r = l;
        split();
    }
    void split()
    {
        for (auto [from, re, im] : {std::tuple{&l, &lre, &lim}, std::tuple{&r, &rre, &rim}}) {
            re->resize(from->size() / 2);
            im->resize(from->size() / 2);
            for (size_t k = 0; k < re->size(); ++k) {
                (*re)[k] = (*from)[2 * k];
                (*im)[k] = (*from)[2 * k + 1];
            }
        }
    }
    // One partial of slot 0, panned hard left.
    void write(float f, float level_db, float phase, float reference, int onset, int slot = 0)
    {
        synth_partial p{f, level_db, 0.0f, phase};
        inv_fft_write_sinusoids_optimized(st, &p, l.data(), r.data(), 0.0f, reference, 1, slot, onset);
        split();
    }
};

}  // namespace

// A partial that starts (no previous hop) writes the spectrum numpy computes for a Hann-windowed
// sinusoid with the analysed phase at the frame start: on a bin, between bins above and below the
// centre bin, close to DC where taps fold over, and high up. Bins outside the 14 taps stay empty.
TEST(SynthesisWriter, KernelMatchesHannWindowedSinusoid)
{
    Writer w;
    ASSERT_TRUE(w.st);
    const int n = w.n();
    const float bin = 48000.0f / static_cast<float>(n);
    struct Case {
        float d;      // position in bins
        float phase;  // analysed phase
    };
    const Case cases[] = {{40.0f, 0.0f}, {40.0f, 1.3f}, {9.5f, 2.0f}, {9.49f, -0.4f}, {2.3f, 0.7f},
                          {5.8f, 4.0f},  {123.27f, 5.9f}, {300.61f, 3.1f}, {n / 2.0f - 5.2f, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "D = " << c.d << ", phase " << c.phase);
        w.clear();
        const float f = c.d * bin;
        w.write(f, -20.0f, c.phase, f, 1);
        bool ok = false;
        const std::string out = lumora_test::run_python(
            "tests/engine/synthesis_ref.py",
            "spectrum " + std::to_string(n) + " 48000 " + std::to_string(f) + " 0.1 " + std::to_string(c.phase), {},
            &ok);
        ASSERT_TRUE(ok);
        const std::vector<double> ref = numbers(out);
        ASSERT_EQ(ref.size(), static_cast<size_t>(n));
        const double peak = 0.1 * n / 2;
        const int e = static_cast<int>(std::lround(c.d));
        double worst = 0.0;
        for (int k = 0; k < n / 2; ++k) {
            const bool written = (e <= 7 ? k <= e + 7 : std::abs(k - e) <= 7);
            double re = ref[2 * k];
            double im = ref[2 * k + 1];
            if (k == 0)
                im = 0.0;  // DC's imaginary part is never written
            if (!written) {
                EXPECT_EQ(w.lre[k], 0.0f) << "bin " << k;
                EXPECT_EQ(w.lim[k], 0.0f) << "bin " << k;
                continue;
            }
            worst = std::max(worst, std::hypot(w.lre[k] - re, w.lim[k] - im) / peak);
        }
        // Outside the kernel's reach the true spectrum is below 1.5e-3 of its peak; inside it the
        // table and the level offset agree with the exact values to a few 1e-3.
        EXPECT_LT(worst, 4e-3);
        std::printf("D %.2f: largest distance from numpy %.2e of the peak\n", c.d, worst);
        // Hard left: the right channel carries the same kernel at the law's far end (≈ −38 dB).
        const float far = w.pan->equal_power_mag[PAN_TABLE_STEPS];
        for (int k = 0; k < n / 2; ++k) {
            ASSERT_FLOAT_EQ(w.rre[k], w.lre[k] * far);
            ASSERT_FLOAT_EQ(w.rim[k], w.lim[k] * far);
        }
    }
}

// Centre bins below 2 or above N/2 − 5 write nothing and leave a record that no later partial
// continues.
TEST(SynthesisWriter, OutOfRangeBinsWriteNothing)
{
    Writer w;
    const int n = w.n();
    const float bin = 48000.0f / static_cast<float>(n);
    for (float d : {1.4f, 0.2f, static_cast<float>(n / 2 - 4), static_cast<float>(n / 2 - 1) + 0.3f}) {
        SCOPED_TRACE(d);
        w.clear();
        w.write(d * bin, 0.0f, 0.0f, d * bin, 1);
        for (float x : w.l)
            ASSERT_EQ(x, 0.0f);
        EXPECT_EQ(w.st->current[0][0].frequency, INV_FFT_UNWRITTEN);
    }
    // Not-a-number frequencies are dropped too.
    w.clear();
    w.write(NAN, 0.0f, 0.0f, 100.0f, 1);
    EXPECT_EQ(w.st->current[0][0].frequency, INV_FFT_UNWRITTEN);
}

// A partial that moves within the tolerance (half the reference frequency) continues its phase,
// advanced over the hop with the frequency weighted between the two hops, plus π per bin moved;
// a jump beyond it, an onset or a slot without a previous hop starts from the analysed phase.
TEST(SynthesisWriter, GlideKeepsPhaseJumpRestarts)
{
    Writer w;
    const inv_fft_state* st = w.st;
    const float analysed = 1.0f;
    auto start_phase = [&](float f) {
        const double d = f * st->bins_per_hz;
        const double e = std::round(d);
        return std::fmod(analysed + kPi * (d - std::trunc(d)) + kPi * (e - std::trunc(d)) + 8 * kPi, 2 * kPi);
    };
    auto phase_of = [&](int slot) { return static_cast<double>(st->current[slot][0].phase); };
    auto close = [](double a, double b) {
        const double d = std::remainder(a - b, 2 * kPi);
        return std::fabs(d) < 2e-4;
    };

    w.write(200.0f, 0.0f, analysed, 200.0f, 0);
    EXPECT_TRUE(close(phase_of(0), start_phase(200.0f))) << phase_of(0);
    const double first = phase_of(0);
    const float e1 = st->current[0][0].bin;
    inv_fft_flip_partial_tracker(w.st);

    struct Move {
        float to;
        int onset;
        bool continues;
    };
    for (const Move m : {Move{230.0f, 0, true}, Move{170.0f, 0, true}, Move{320.0f, 0, false},
                         Move{230.0f, 1, false}, Move{299.0f, 0, true}, Move{301.0f, 0, false}}) {
        SCOPED_TRACE(testing::Message() << "200 Hz → " << m.to << " Hz, onset " << m.onset);
        w.write(m.to, 0.0f, analysed, 200.0f, m.onset);
        const double a = st->weight_alpha;
        const double e2 = st->current[0][0].bin;
        const double continued =
            first + st->phase_per_hz * (a * 200.0 + (1.0 - a) * m.to) + kPi * (e2 - static_cast<double>(e1));
        if (m.continues)
            EXPECT_TRUE(close(phase_of(0), continued)) << phase_of(0) << " vs " << continued;
        else
            EXPECT_TRUE(close(phase_of(0), start_phase(m.to))) << phase_of(0) << " vs " << start_phase(m.to);
    }
    // Slot 1 has no previous hop: it starts whatever the tolerance.
    w.write(200.0f, 0.0f, analysed, 200.0f, 0, 1);
    EXPECT_TRUE(close(phase_of(1), start_phase(200.0f)));
    EXPECT_GT(st->weight_alpha, 0.0f);
    EXPECT_LT(st->weight_alpha, 1.0f);
}

// The DC value a call writes is doubled once (the mirrored half of a real sinusoid), and a second
// voice in the same spectrum doubles only its own share.
TEST(SynthesisWriter, DcOfEachVoiceDoubledOnce)
{
    Writer w;
    const float bin = 48000.0f / static_cast<float>(w.n());
    w.write(3.4f * bin, 0.0f, 0.3f, 3.4f * bin, 1, 0);
    const float one = w.lre[0];
    ASSERT_NE(one, 0.0f);
    w.clear();
    w.write(3.4f * bin, 0.0f, 0.3f, 3.4f * bin, 1, 0);
    w.write(3.4f * bin, 0.0f, 0.3f, 3.4f * bin, 1, 1);
    EXPECT_FLOAT_EQ(w.lre[0], 2.0f * one);
    // A call with no partials leaves the spectrum as it is and forgets the slot's partials.
    const std::vector<float> before = w.l;
    inv_fft_write_sinusoids_optimized(w.st, nullptr, w.l.data(), w.r.data(), 0.0f, 100.0f, 0, 0, 0);
    EXPECT_EQ(w.l, before);
    EXPECT_EQ(w.st->previous_count[0], 0);
}

// The committed table is the generator's output, and the generator keeps it within 2e-4 of the
// three published rows; spot-check the closed form here as well.
TEST(SynthesisWriter, HannResponseTableIsGenerated)
{
    bool ok = false;
    const std::string out = lumora_test::run_python("scripts/gen_hann_response.py", "--check", {}, &ok);
    EXPECT_TRUE(ok) << out;
    for (int w = 0; w < INV_FFT_ROWS; ++w)
        for (int t = 0; t < INV_FFT_TAPS; ++t) {
            const double x = t - 6 - w / 100.0;
            double v = 1.0;
            if (std::fabs(x) > 1e-9)
                v = std::fabs(std::abs(std::fabs(x) - 1.0) < 1e-9 ? 0.5
                                                                  : std::sin(kPi * x) / (kPi * x * (1.0 - x * x)));
            EXPECT_NEAR(_hann_response[w][t], v, 1e-6) << "row " << w << " tap " << t;
        }
    EXPECT_NEAR(_hann_response[25][6], 0.96035, 2e-4);
    EXPECT_NEAR(_hann_response[50][7], 0.84876, 2e-4);
}

// A voice whose partials all pan to the centre may be written to the left spectra alone: those get
// the same bits as when both sides are written, and the right side would have received the same.
// Any partial off the centre makes the voice one with a side.
TEST(SynthesisWriter, CentredVoiceWritesTheLeftAloneWithTheSameBits)
{
    std::vector<synth_partial> partials;
    for (int k = 1; k <= 40; ++k)  // from below DC's mirror up to past the top bin
        partials.push_back({37.0f * k * k, -6.0f - 0.5f * k, 0.5f, 0.3f * k});
    Writer both;
    Writer left;
    for (int hop = 0; hop < 3; ++hop) {
        SCOPED_TRACE(hop);
        both.clear();
        left.clear();
        ASSERT_TRUE(inv_fft_partials_centred(left.st, partials.data(), static_cast<int>(partials.size())));
        inv_fft_write_sinusoids_optimized(both.st, partials.data(), both.l.data(), both.r.data(), 1.5f, 200.0f,
                                          static_cast<int>(partials.size()), 2, hop == 0);
        inv_fft_write_sinusoids_optimized(left.st, partials.data(), left.l.data(), nullptr, 1.5f, 200.0f,
                                          static_cast<int>(partials.size()), 2, hop == 0);
        inv_fft_flip_partial_tracker(both.st);
        inv_fft_flip_partial_tracker(left.st);
        const size_t bytes = sizeof(float) * both.l.size();
        EXPECT_EQ(std::memcmp(both.l.data(), left.l.data(), bytes), 0);
        EXPECT_EQ(std::memcmp(both.r.data(), left.l.data(), bytes), 0);
        EXPECT_TRUE(std::all_of(left.r.begin(), left.r.end(), [](float v) { return v == 0.0f; }));
        for (synth_partial& p : partials)
            p.frequency *= 1.01f;
    }
    for (float side : {0.0f, 0.49f, 0.51f, 1.0f}) {
        SCOPED_TRACE(side);
        std::vector<synth_partial> one = partials;
        one[17].harmonic = side;
        EXPECT_FALSE(inv_fft_partials_centred(left.st, one.data(), static_cast<int>(one.size())));
    }
    EXPECT_TRUE(inv_fft_partials_centred(left.st, partials.data(), 0));
}

// The phase wrap without the library's fmodf has its bits: a sweep over the phases a hop reaches,
// whole multiples of 2π and their neighbours, negatives, zeros of both signs, tiny and huge values
// on both sides of where the short form hands over to fmodf, and values that are not numbers.
TEST(SynthesisWriter, PhaseWrapSameBitsAsThePlainForm)
{
    const float two_pi = 6.2831855f;
    auto plain = [two_pi](float phi) {
        if (!std::isfinite(phi))
            return 0.0f;
        phi = std::fmod(phi, two_pi);
        if (phi < 0.0f)
            phi += two_pi;
        return phi >= two_pi ? 0.0f : phi;
    };
    std::vector<float> values = {0.0f, -0.0f, 1e-40f, -1e-40f, 1e-30f, two_pi, -two_pi, 3.0f * two_pi,
                                 1048575.9f, 1048576.0f, -1048576.0f, 1048577.0f, 3e9f, -3e38f, INFINITY,
                                 -INFINITY, NAN};
    for (int k = -200000; k <= 200000; k += 7) {
        const float m = static_cast<float>(k) * two_pi;
        for (float v : {m, std::nextafter(m, INFINITY), std::nextafter(m, -INFINITY)})
            values.push_back(v);
    }
    std::srand(3);
    for (int i = 0; i < 200000; ++i) {
        const float u = static_cast<float>(std::rand()) / static_cast<float>(RAND_MAX);
        values.push_back((u - 0.3f) * 700.0f);
        values.push_back(std::ldexp(u - 0.5f, i % 40));
    }
    for (float v : values) {
        const float got = inv_fft_wrap_two_pi(v);
        const float want = plain(v);
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << v << ": " << got << " against " << want;
    }
}
