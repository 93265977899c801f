#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "engine_test_util.h"
#include "analysis_frame_fixture.h"
#include "support/alloc_counter.h"
#include "vocoder/analyzer_envelope.h"
#include "vocoder/analyzer_peaks.h"
#include "vocoder/kesh_util.h"
#include "vocoder/phase_vocoder.h"

namespace {

using spectral_test::Engine;
using spectral_test::Frame;

struct PvDeleter {
    void operator()(phase_vocoder_state* p) const { phase_vocoder_destroy(p); }
};
using PvPtr = std::unique_ptr<phase_vocoder_state, PvDeleter>;

struct Partial {
    double hz, amp, phase;
};

// frame_len samples of a sum of sines starting at sample `start`.
std::vector<float> tone(const std::vector<Partial>& partials, int rate, long start, int n)
{
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(start + i) / rate;
        double v = 0.0;
        for (const Partial& p : partials)
            v += p.amp * std::sin(2.0 * M_PI * p.hz * t + p.phase);
        x[i] = static_cast<float>(v);
    }
    return x;
}

// Runs the analysis's peak steps on two consecutive hops of the signal and leaves the second
// hop's pruned list in the frame.
struct Picker {
    Engine eng;
    PvPtr pv;
    Frame fr;
    explicit Picker(int rate) : eng(rate), pv(phase_vocoder_init(eng.s)), fr(eng.s) {}

    float floor_db = -120.0f;  // a noise floor under the spectrum, as noise reduction leaves it

    int hop(const std::vector<float>& x, float f0, bool prune = true)
    {
        eng.log_mag_and_phase(x.data(), fr->magnitude_db, fr.phase.data());
        for (int i = 0; i < eng.s->fft_len; ++i)
            fr->magnitude_db[i] = std::max(fr->magnitude_db[i], floor_db);
        phase_vocoder_compute_phase_deltas(pv.get(), fr.phase.data());
        fr->peak_count = phase_vocoder_find_peaks2(pv.get(), fr->magnitude_db, fr.phase.data(), nullptr, fr->peaks,
                                                   ANALYSIS_MAX_PEAKS, f0, eng.s->bin_hz, eng.s->fft_len);
        if (prune)
            analyzer_prune_peaks(fr.get());
        return fr->peak_count;
    }
    int two_hops(const std::vector<Partial>& partials, float f0, bool prune = true)
    {
        const int n = eng.s->frame_len;
        hop(tone(partials, eng.s->sample_rate, 10000, n), f0, prune);
        return hop(tone(partials, eng.s->sample_rate, 10000 + eng.s->hop, n), f0, prune);
    }
};

std::vector<Partial> harmonic_tone(double f0, double top_hz, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ph(0.0, 2.0 * M_PI);
    std::vector<Partial> p;
    for (int k = 1; k * f0 < top_hz; ++k)
        p.push_back({k * f0, 0.2 / k, ph(rng)});
    return p;
}

// Steady harmonic tones: every harmonic is listed once, at k·f0, with its level.
TEST(PhaseVocoder, HarmonicTonesAtSeveralF0)
{
    for (int rate : {48000, 44100}) {
        for (double f0 : {150.0, 196.0, 220.0, 330.0, 440.0, 587.0}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, f0 " << f0);
            Picker p(rate);
            ASSERT_NE(p.pv, nullptr);
            const auto partials = harmonic_tone(f0, 6000.0, static_cast<unsigned>(f0));
            const int count = p.two_hops(partials, static_cast<float>(f0));
            ASSERT_GT(count, 0);
            std::vector<double> errors;
            std::vector<int> found(partials.size() + 1, 0);
            for (int i = 0; i < count; ++i) {
                const spectral_peak& e = p.fr->peaks[i];
                if (i > 0) {
                    EXPECT_GE(e.freq_hz, p.fr->peaks[i - 1].freq_hz) << i;
                }
                EXPECT_GE(e.phase, 0.0f);
                EXPECT_LT(e.phase, 2.0f * static_cast<float>(M_PI));
                const long k = std::lround(e.harmonic);
                if (k < 1 || k > static_cast<long>(partials.size()))
                    continue;
                ++found[k];
                errors.push_back(std::fabs(e.freq_hz - k * f0));
                // A Hann peak read by a parabola on dB lies within a few tenths of a dB.
                EXPECT_NEAR(e.magnitude_db, 20.0 * std::log10(partials[k - 1].amp), 0.5) << "harmonic " << k;
            }
            for (size_t k = 1; k < found.size(); ++k)
                EXPECT_EQ(found[k], 1) << "harmonic " << k;
            const double med = spectral_test::median(errors);
            EXPECT_LT(med, 1.0);
            std::printf("[peaks] rate %d f0 %.0f: %zu harmonics, median |f − k·f0| %.4f Hz, max %.4f Hz\n", rate, f0,
                        errors.size(), med, *std::max_element(errors.begin(), errors.end()));
        }
    }
}

// A sine between two bins: the phase-vocoder frequency is chosen and beats the parabolic one.
TEST(PhaseVocoder, SineBetweenBinsPrefersPhaseVocoder)
{
    Picker p(48000);
    const float b = p.eng.s->bin_hz;
    for (double offset : {0.2, 0.37, 0.63}) {
        SCOPED_TRACE(offset);
        const double hz = (40.0 + offset) * b;
        p.two_hops({{hz, 0.5, 0.3}}, static_cast<float>(hz), false);
        ASSERT_GE(p.fr->peak_count, 1);
        // The loudest entry is the sine.
        const spectral_peak* best = &p.fr->peaks[0];
        for (int i = 1; i < p.fr->peak_count; ++i)
            if (p.fr->peaks[i].magnitude_db > best->magnitude_db)
                best = &p.fr->peaks[i];
        // The parabolic estimate from the same spectrum.
        const float* M = p.fr->magnitude_db;
        int j = static_cast<int>(hz / b);
        if (M[j + 1] > M[j]) {
            ++j;
        }
        const double v = 0.5 * (M[j - 1] - M[j + 1]) / (M[j - 1] - 2.0 * M[j] + M[j + 1]);
        const double fp = (j + v) * b;
        const double pv_error = std::fabs(best->freq_hz - hz);
        EXPECT_LT(pv_error, std::fabs(fp - hz));
        EXPECT_LT(pv_error, 0.01);
        EXPECT_NEAR(best->harmonic, 1.0f, 1e-5f);
        EXPECT_NEAR(best->magnitude_db, 20.0 * std::log10(0.5), 0.5);
        std::printf("[peaks] sine at bin 40 + %.2f: phase vocoder error %.5f Hz, parabolic %.4f Hz\n", offset,
                    pv_error, std::fabs(fp - hz));
    }
}

// Harmonics 3 and up only: entries for 1 and 2 are filled in ahead of the first peak, at g·f0 with
// the louder of the two bins at ⌊g·f0/b⌋ and the phase interpolated there. A floor 25 dB under the
// partials keeps the window's side lobes below the third harmonic from counting as peaks (a flat
// stretch has none).
TEST(PhaseVocoder, MissingLowHarmonicsAreFilled)
{
    Picker p(48000);
    p.floor_db = -45.0f;
    const double f0 = 210.0;
    std::vector<Partial> partials;
    for (int k = 3; k <= 12; ++k)
        partials.push_back({k * f0, 0.1, 0.4 * k});
    p.two_hops(partials, static_cast<float>(f0));
    ASSERT_GE(p.fr->peak_count, 12);
    const float b = p.eng.s->bin_hz;
    const float* M = p.fr->magnitude_db;
    for (int g = 1; g <= 2; ++g) {
        const spectral_peak& e = p.fr->peaks[g - 1];
        const float gf = static_cast<float>(g * f0);
        const int k = static_cast<int>(gf / b);
        EXPECT_EQ(e.harmonic, static_cast<float>(g));
        EXPECT_EQ(e.freq_hz, gf);
        EXPECT_EQ(e.magnitude_db, std::max(M[k], M[k + 1]));
        EXPECT_EQ(e.phase, interpolate_phase(p.fr.phase.data(), p.eng.s->fft_len, gf / b));
    }
    EXPECT_NEAR(p.fr->peaks[2].harmonic, 3.0f, 0.01f);
    EXPECT_NEAR(p.fr->peaks[2].magnitude_db, -20.0f, 0.5f);
}

struct Entry {
    float harmonic, level;
};

// One entry per harmonic: the best level-minus-detuning score survives, equal scores all survive.
TEST(PhaseVocoder, PruningTable)
{
    struct Case {
        const char* name;
        std::vector<Entry> in;
        std::vector<float> kept;  // harmonics that survive, in order
    };
    const Case cases[] = {
        {"empty list", {}, {}},
        {"nearer harmonic wins at equal level", {{2.9f, -20}, {3.05f, -20}}, {3.05f}},
        {"equal scores both survive", {{2.9f, -20}, {3.1f, -20}}, {2.9f, 3.1f}},
        {"below 0.75 dropped", {{0.74f, -10}, {1.0f, -20}}, {1.0f}},
        {"louder but detuned wins by score", {{1.0f, -20}, {1.2f, -10}}, {1.2f}},
        {"detuning costs 20 dB per harmonic", {{1.0f, -20}, {2.0f, -30}, {2.4f, -25}}, {1.0f, 2.0f}},
        {"three in one harmonic", {{3.75f, -7}, {4.0f, -12}, {4.25f, -8}}, {3.75f, 4.0f}},
        {"floor-level entries go", {{1.0f, -120}, {2.0f, -30}}, {2.0f}},
        {"separate harmonics untouched", {{1.0f, -30}, {2.0f, -20}, {3.0f, -40}}, {1.0f, 2.0f, 3.0f}},
        {"an entry exactly half-way competes with no one", {{1.5f, -10}, {2.0f, -40}}, {1.5f, 2.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        analysis_frame f{};
        f.peak_count = static_cast<int>(c.in.size());
        for (size_t i = 0; i < c.in.size(); ++i)
            f.peaks[i] = {c.in[i].harmonic * 200.0f, c.in[i].level, c.in[i].harmonic, 0.0f};
        EXPECT_NO_ALLOCATIONS(analyzer_prune_peaks(&f));
        ASSERT_EQ(f.peak_count, static_cast<int>(c.kept.size()));
        for (size_t i = 0; i < c.kept.size(); ++i)
            EXPECT_EQ(f.peaks[i].harmonic, c.kept[i]) << i;
    }
}

// The unvoiced pruning keeps only entries with no louder neighbour within 100 … 200 Hz.
TEST(PhaseVocoder, UnvoicedPruningTable)
{
    struct Case {
        std::vector<Entry> in;  // harmonic field holds Hz here
        std::vector<float> kept;
    };
    const Case cases[] = {
        {{{1000, -20}, {1090, -10}}, {1090}},           // d(1000) = 132.7 Hz
        {{{1000, -20}, {1150, -10}}, {1000, 1150}},     // 150 Hz is outside 132.7
        {{{300, -20}, {390, -10}}, {390}},              // d held to 100 Hz
        {{{3000, -20}, {3190, -10}}, {3190}},           // d held to 200 Hz
        {{{3000, -20}, {3210, -10}}, {3000, 3210}},
        {{{500, -10}, {560, -10}}, {500, 560}},         // equal levels: neither is louder
    };
    for (const Case& c : cases) {
        analysis_frame f{};
        f.peak_count = static_cast<int>(c.in.size());
        for (size_t i = 0; i < c.in.size(); ++i)
            f.peaks[i] = {c.in[i].harmonic, c.in[i].level, 1.0f, 0.0f};
        EXPECT_NO_ALLOCATIONS(prune_peaks_unvoiced(&f));
        ASSERT_EQ(f.peak_count, static_cast<int>(c.kept.size())) << c.in[0].harmonic;
        for (size_t i = 0; i < c.kept.size(); ++i)
            EXPECT_EQ(f.peaks[i].freq_hz, c.kept[i]);
    }
}

// The list ends at the caller's maximum, for peaks and for filled entries alike.
TEST(PhaseVocoder, EntryCap)
{
    Engine eng(48000);
    PvPtr pv(phase_vocoder_init(eng.s));
    const int n = eng.s->fft_len;
    // A spectrum with a local maximum on every third bin: about 340 peaks.
    std::vector<float> M(n, -80.0f), P(n, 0.5f);
    for (int j = 3; j < n / 2 - 3; j += 3)
        M[j] = -40.0f;
    std::vector<spectral_peak> out(ANALYSIS_MAX_PEAKS + 8, spectral_peak{-7, -7, -7, -7});
    const float b = eng.s->bin_hz;

    int count = -1;
    EXPECT_NO_ALLOCATIONS(count = phase_vocoder_find_peaks2(pv.get(), M.data(), P.data(), nullptr, out.data(),
                                                            ANALYSIS_MAX_PEAKS, 3.0f * b, b, n));
    EXPECT_EQ(count, ANALYSIS_MAX_PEAKS);
    for (size_t i = ANALYSIS_MAX_PEAKS; i < out.size(); ++i)
        EXPECT_EQ(out[i].freq_hz, -7.0f) << i;
    EXPECT_NEAR(out[ANALYSIS_MAX_PEAKS - 1].harmonic, 128.0f, 0.01f);

    // First peak at harmonic 10 with room for 5: five filled entries, no peak.
    std::vector<float> M2(n, -80.0f);
    M2[30] = -40.0f;
    std::fill(out.begin(), out.end(), spectral_peak{-7, -7, -7, -7});
    count = phase_vocoder_find_peaks2(pv.get(), M2.data(), P.data(), nullptr, out.data(), 5, 3.0f * b, b, n);
    EXPECT_EQ(count, 5);
    for (int g = 1; g <= 5; ++g)
        EXPECT_EQ(out[g - 1].harmonic, static_cast<float>(g));
    EXPECT_EQ(out[5].freq_hz, -7.0f);

    // Peaks below 0.75 × f0 are never listed, and nothing is listed for a spectrum too short.
    count = phase_vocoder_find_peaks2(pv.get(), M2.data(), P.data(), nullptr, out.data(), 5, 60.0f * b, b, n);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(phase_vocoder_find_peaks2(pv.get(), M2.data(), P.data(), nullptr, out.data(), 5, 3.0f * b, b, 8), 0);
}

// Phase deltas wrap once into ±π, a NaN difference counts as no advance, and a reset makes the
// next deltas equal the raw phases.
TEST(PhaseVocoder, PhaseDeltasAndReset)
{
    Engine eng(48000);
    PvPtr pv(phase_vocoder_init(eng.s));
    const int n = eng.s->fft_len;
    std::vector<float> a(n, 0.0f), b(n, 0.0f);
    struct Row {
        float from, to, delta;
    } const rows[] = {
        {0.1f, 0.4f, 0.3f}, {3.0f, -3.0f, -6.0f + 6.2831855f}, {-3.0f, 3.0f, 6.0f - 6.2831855f},
        {0.0f, NAN, 0.0f},  {1.0f, 1.0f, 0.0f},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        a[i] = rows[i].from;
        b[i] = rows[i].to;
    }
    phase_vocoder_compute_phase_deltas(pv.get(), a.data());
    EXPECT_NO_ALLOCATIONS(phase_vocoder_compute_phase_deltas(pv.get(), b.data()));
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_NEAR(pv->phase_delta[i], rows[i].delta, 1e-6f) << i;

    EXPECT_NO_ALLOCATIONS(phase_vocoder_reset_arrays(pv.get()));
    std::vector<float> c(n, 0.0f);
    c[0] = 2.5f;
    c[1] = -2.5f;
    phase_vocoder_compute_phase_deltas(pv.get(), c.data());
    EXPECT_EQ(pv->phase_delta[0], 2.5f);
    EXPECT_EQ(pv->phase_delta[1], -2.5f);
    EXPECT_EQ(pv->phase_delta[5], 0.0f);
}

// The helpers the hop does not use.
TEST(PhaseVocoder, SideOperations)
{
    Engine eng(48000);
    PvPtr pv(phase_vocoder_init(eng.s));
    EXPECT_FLOAT_EQ(phase_vocoder_compute_peak_location(10, -20.0f, -10.0f, -30.0f), 10.0f + 0.5f * 10.0f / -30.0f);
    EXPECT_EQ(phase_vocoder_get_spectral_centroid(pv.get()), 0.0f);
    EXPECT_EQ(phase_vocoder_get_loudest_freq(pv.get()), 0.0f);

    // Interpolated phase: a negative left value is lifted by 2π when the right one is positive.
    std::vector<float> ph(eng.s->fft_len, 0.0f);
    ph[4] = -3.0f;
    ph[5] = 3.0f;
    ph[6] = 1.0f;
    ph[7] = -1.0f;
    EXPECT_FLOAT_EQ(interpolate_phase(ph.data(), eng.s->fft_len, 4.5f), 0.5f * (-3.0f + 6.2831855f) + 0.5f * 3.0f);
    EXPECT_FLOAT_EQ(interpolate_phase(ph.data(), eng.s->fft_len, 6.75f), 0.25f * 1.0f - 0.75f + 6.2831855f);
    const float f0_bin = 5.0f;
    EXPECT_FLOAT_EQ(phase_vocoder_get_fund_phase(pv.get(), ph.data(), f0_bin * eng.s->bin_hz), 3.0f);

    // Frequency from phase advance: a sine's bin gives the sine's frequency.
    const double hz = 1000.0;
    std::vector<float> x(eng.s->frame_len), m(eng.s->fft_len), p(eng.s->fft_len);
    for (int hop = 0; hop < 2; ++hop) {
        for (int i = 0; i < eng.s->frame_len; ++i)
            x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * (hop * eng.s->hop + i) / 48000.0));
        eng.log_mag_and_phase(x.data(), m.data(), p.data());
        phase_vocoder_compute_phase_deltas(pv.get(), p.data());
    }
    EXPECT_NEAR(phase_vocoder_compute_freq_from_phase_delta(pv.get(), static_cast<int>(hz / eng.s->bin_hz)), hz, 0.01);

    // Unwrapping: a wrapped linear ramp comes back as the ramp.
    std::vector<float> ramp(50);
    for (int i = 0; i < 50; ++i)
        ramp[i] = static_cast<float>(std::remainder(0.9 * i, 2 * M_PI));
    unwrap_phase(ramp.data(), 50);
    for (int i = 0; i < 50; ++i)
        EXPECT_NEAR(ramp[i], 0.9 * i, 1e-4) << i;
    engine_test::StdoutCapture cap;
    unwrap_phase(ramp.data(), 0);
    EXPECT_EQ(cap.finish(), "Invalid input length\n");

    // Spurious peaks: of two neighbours in one harmonic the weaker (level − 12·detuning) goes.
    spectral_peak list[4] = {{200, -20, 1.0f, 0}, {390, -20, 1.95f, 0}, {410, -15, 2.05f, 0}, {600, -30, 3.0f, 0}};
    EXPECT_EQ(remove_spurious_peaks(list, 4), 3);
    EXPECT_EQ(list[1].freq_hz, 410.0f);
    EXPECT_EQ(list[2].freq_hz, 600.0f);
}

// The one-pass search the analysis runs on the complex spectrum finds the two-step form's peaks
// hop after hop (a vibrato moves the peaks across bins): the same levels, frequencies within the
// rounding of the phase advance (one angle of X·conj(P) in place of two angles subtracted) and
// phases within the rounding of its own arctangent; it keeps the spectrum as the next hop's memory
// and does not allocate. The spectrum's phases are the polar transform's, bin 0 included.
TEST(PhaseVocoder, TrackPeaksMatchesDeltasThenSearch)
{
    for (int rate : {44100, 48000}) {
        Picker two(rate);
        Picker one(rate);
        const int n = two.eng.s->frame_len;
        const int bins = two.eng.s->fft_len;
        std::vector<spectral_peak> got(ANALYSIS_MAX_PEAKS);
        for (int h = 0; h < 12; ++h) {
            const float f0 = 150.0f * std::pow(2.0f, 0.05f * std::sin(0.9f * static_cast<float>(h)));
            const auto x = tone(harmonic_tone(f0, 9000.0, 7u), rate, 5000 + static_cast<long>(h) * two.eng.s->hop, n);
            two.hop(x, f0, false);
            one.eng.log_mag_and_phase(x.data(), one.fr->magnitude_db, one.fr.phase.data());
            one.eng.complex_spectrum(x.data(), one.fr->spectrum);
            for (int k = 0; k < bins / 2; ++k)
                ASSERT_EQ(phase_vocoder_bin_phase(one.fr->spectrum, k), one.fr.phase[k]) << rate << " bin " << k;
            for (int i = 0; i < bins; ++i)
                one.fr->magnitude_db[i] = std::max(one.fr->magnitude_db[i], one.floor_db);
            int count = 0;
            EXPECT_NO_ALLOCATIONS(count = phase_vocoder_track_peaks(one.pv.get(), one.fr->magnitude_db,
                                                                     one.fr->spectrum, got.data(), ANALYSIS_MAX_PEAKS,
                                                                     f0, one.eng.s->bin_hz, bins));
            ASSERT_EQ(count, two.fr->peak_count) << rate << " hop " << h;
            ASSERT_GT(count, 10);
            for (int k = 0; k < count; ++k) {
                const spectral_peak& want = two.fr->peaks[k];
                EXPECT_NEAR(got[k].freq_hz, want.freq_hz, 1e-3f) << rate << " hop " << h << " peak " << k;
                EXPECT_EQ(got[k].magnitude_db, want.magnitude_db);
                EXPECT_NEAR(got[k].harmonic, want.harmonic, 1e-5f);
                // A peak read at its parabola's vertex blends the same two bins' phases, each
                // within an ulp or so.
                if (got[k].freq_hz == want.freq_hz)
                    EXPECT_NEAR(got[k].phase, want.phase, 1e-6f);
                else
                    EXPECT_NEAR(got[k].phase, want.phase, 1e-4f);
            }
            ASSERT_EQ(std::memcmp(one.pv->previous_spectrum, one.fr->spectrum, sizeof(float) * (bins + 2)), 0);
        }
    }
}

bool same_bits(const spectral_peak* a, const spectral_peak* b, int n);

// The deferred search, pruning with origins and phases of the kept entries give track_peaks and
// pruning's entries bit for bit, hop after hop, with the spectrum held by reference in two buffers
// taken in turn (as the analysis does), across an unvoiced gap and a reset; neither step allocates.
TEST(PhaseVocoder, DeferredPhasesSameBitsAsTrackThenPrune)
{
    for (int rate : {44100, 48000}) {
        Engine eng(rate);
        PvPtr plain(phase_vocoder_init(eng.s));
        PvPtr deferred(phase_vocoder_init(eng.s));
        Frame want(eng.s), got(eng.s);
        const int n = eng.s->frame_len;
        const int bins = eng.s->fft_len;
        std::vector<float> buffers[2] = {std::vector<float>(bins + 2), std::vector<float>(bins + 2)};
        int turn = 0;
        std::mt19937 rng(static_cast<unsigned>(rate));
        std::normal_distribution<float> noise(0.0f, 0.002f);
        int pruned = 0;
        for (int h = 0; h < 24; ++h) {
            if (h == 9 || h == 10)
                continue;  // unvoiced hops: no search, the held spectrum stays
            if (h == 16) {
                phase_vocoder_reset_arrays(plain.get());
                phase_vocoder_reset_arrays(deferred.get());
                EXPECT_FALSE(phase_vocoder_holds(deferred.get(), buffers[turn].data()));
            }
            const float f0 = 170.0f * std::pow(2.0f, 0.05f * std::sin(0.7f * static_cast<float>(h)));
            auto x = tone(harmonic_tone(f0, 11000.0, 5u), rate, 3000 + static_cast<long>(h) * eng.s->hop, n);
            for (float& v : x)
                v += noise(rng);
            if (phase_vocoder_holds(deferred.get(), buffers[turn].data()))
                turn ^= 1;
            float* spectrum = buffers[turn].data();
            eng.log_mag_and_phase(x.data(), want->magnitude_db, want.phase.data());
            eng.complex_spectrum(x.data(), spectrum);
            for (int i = 0; i < bins; ++i)
                want->magnitude_db[i] = std::max(want->magnitude_db[i], -120.0f);
            std::copy(want->magnitude_db, want->magnitude_db + bins, got->magnitude_db);
            want->peak_count = phase_vocoder_track_peaks(plain.get(), want->magnitude_db, spectrum, want->peaks,
                                                         ANALYSIS_MAX_PEAKS, f0, eng.s->bin_hz, bins);
            const int before = want->peak_count;
            analyzer_prune_peaks(want.get());
            int origin[ANALYSIS_MAX_PEAKS];
            EXPECT_NO_ALLOCATIONS({
                got->peak_count = phase_vocoder_track_peaks_deferred(deferred.get(), got->magnitude_db, spectrum,
                                                                     got->peaks, ANALYSIS_MAX_PEAKS, f0,
                                                                     eng.s->bin_hz, bins);
                analyzer_prune_peaks(got.get(), origin);
                phase_vocoder_peak_phases(deferred.get(), spectrum, got->peaks, origin, got->peak_count);
            });
            ASSERT_TRUE(phase_vocoder_holds(deferred.get(), spectrum));
            ASSERT_EQ(got->peak_count, want->peak_count) << rate << " hop " << h;
            ASSERT_TRUE(same_bits(got->peaks, want->peaks, got->peak_count)) << rate << " hop " << h;
            pruned += want->peak_count < before;
        }
        EXPECT_GT(pruned, 5) << rate;
    }
}

// Distance in ulps between two finite floats of the same sign.
long ulps(float a, float b)
{
    return std::labs(static_cast<long>(std::bit_cast<int32_t>(a)) - static_cast<long>(std::bit_cast<int32_t>(b)));
}

// The batch arctangent: atan2's exact answers at zeros, axes, diagonals and infinities; NaN in,
// NaN out; elsewhere within an ulp of libm and of the correctly rounded angle (and that one
// nearly always); both vector forms give the plain form's bits at every batch length.
TEST(PhaseVocoder, Atan2MatchesLibmWithinAnUlp)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        float y, x;
    } const special[] = {
        {0.0f, 1.0f},   {-0.0f, 1.0f},  {0.0f, -1.0f},  {-0.0f, -1.0f}, {0.0f, 0.0f},   {-0.0f, 0.0f},
        {0.0f, -0.0f},  {-0.0f, -0.0f}, {1.0f, 0.0f},   {-1.0f, -0.0f}, {2.0f, 2.0f},   {-3.0f, -3.0f},
        {5.0f, -5.0f},  {inf, inf},     {-inf, inf},    {inf, -inf},    {-inf, -inf},   {1.0f, inf},
        {-1.0f, -inf},  {inf, 1.0f},    {-inf, -1.0f},  {1e-30f, 1.0f}, {1.0f, 1e-30f}, {3e38f, -3e38f},
        {1e-37f, 1e-37f},
    };
    for (const Row& r : special) {
        const float want = std::atan2(r.y, r.x);
        const float got = phase_vocoder_atan2_one(r.y, r.x);
        EXPECT_EQ(got, want) << r.y << ", " << r.x;
        EXPECT_EQ(std::signbit(got), std::signbit(want)) << r.y << ", " << r.x;
    }
    EXPECT_TRUE(std::isnan(phase_vocoder_atan2_one(nan, 1.0f)));
    EXPECT_TRUE(std::isnan(phase_vocoder_atan2_one(1.0f, nan)));
    EXPECT_TRUE(std::isnan(phase_vocoder_atan2_one(nan, -inf)));

    // Arguments over 17 decades and every octant, as spectra and their products give.
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::uniform_real_distribution<float> e(-20.0f, 20.0f);
    const int n = 200000;
    std::vector<float> y(n), x(n), out(n);
    for (int i = 0; i < n; ++i) {
        y[i] = g(rng) * std::exp(e(rng));
        x[i] = g(rng) * std::exp(e(rng));
    }
    // Both batch paths (the wider one where the processor has it) give the plain form's bits.
    for (bool avx : {false, true}) {
        const bool wide = kesh_util_use_wide_lanes(avx);
        SCOPED_TRACE(wide ? "four lanes" : "two lanes");
        phase_vocoder_atan2(y.data(), x.data(), out.data(), n);
        long worst_libm = 0, worst_exact = 0, not_exact = 0;
        for (int i = 0; i < n; ++i) {
            const float exact = static_cast<float>(std::atan2(static_cast<double>(y[i]), static_cast<double>(x[i])));
            worst_libm = std::max(worst_libm, ulps(out[i], std::atan2(y[i], x[i])));
            worst_exact = std::max(worst_exact, ulps(out[i], exact));
            not_exact += out[i] != exact;
            ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(phase_vocoder_atan2_one(y[i], x[i])))
                << i;
        }
        EXPECT_LE(worst_libm, 1);
        EXPECT_LE(worst_exact, 1);
        EXPECT_LT(not_exact, n / 10000);
        std::printf("[atan2] %d angles, %s: worst %ld ulp from libm, %ld from the rounded exact angle (%ld not it)\n",
                    n, wide ? "four lanes" : "two lanes", worst_libm, worst_exact, not_exact);

        // Batch lengths around the vector widths, specials mixed in.
        for (int len = 0; len <= 17; ++len) {
            std::vector<float> ys(len), xs(len), got(len);
            for (int i = 0; i < len; ++i) {
                ys[i] = i % 2 == 0 ? special[(i + len) % std::size(special)].y : y[i];
                xs[i] = i % 2 == 0 ? special[(i + len) % std::size(special)].x : x[i];
            }
            if (len == 13)
                ys[4] = nan;
            phase_vocoder_atan2(ys.data(), xs.data(), got.data(), len);
            for (int i = 0; i < len; ++i)
                EXPECT_EQ(std::bit_cast<uint32_t>(got[i]),
                          std::bit_cast<uint32_t>(phase_vocoder_atan2_one(ys[i], xs[i])))
                    << len << " " << i;
        }
    }
    kesh_util_use_wide_lanes(true);
}

// The cheap rounding is std::lround bit for bit: halves away from zero, the values either side
// of them, signed zero, the float ranges where halves stop existing, and floats of every exponent.
TEST(PhaseVocoder, RoundHalfAwayIsLround)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float table[] = {0.0f,    -0.0f,    0.5f,     -0.5f,     1.5f,     -1.5f,    2.5f,    -2.5f,
                           0.49999997f, -0.49999997f, 0.50000006f, -0.50000006f, 1e-30f, -1e-30f, 8388607.5f,
                           -8388607.5f, 8388608.0f, 16777215.0f, 0x1p49f,  -0x1p49f, 0x1p50f, -0x1p50f,
                           0x1p51f, 0x1p62f,  -0x1p62f, 1e30f, -1e30f, inf, -inf};
    for (float v : table)
        EXPECT_EQ(phase_vocoder_round_half_away(v), std::lround(v)) << v;
    std::mt19937 rng(3);
    std::uniform_int_distribution<uint32_t> bits;
    for (int i = 0; i < 1000000; ++i) {
        const float v = std::bit_cast<float>(bits(rng));
        if (std::isnan(v))
            continue;
        ASSERT_EQ(phase_vocoder_round_half_away(v), std::lround(v)) << v;
    }
    for (float v = -64.0f; v <= 64.0f; v += 0.25f)
        ASSERT_EQ(phase_vocoder_round_half_away(v), std::lround(v)) << v;
}

// On a sung tone with vibrato over a noise floor, the peaks of the one-pass search and of the
// two-step form give the same envelope within 0.01 dB hop after hop, with the peak list full as
// on a real voice.
TEST(PhaseVocoder, TrackPeaksKeepsTheEnvelope)
{
    struct EnvDeleter {
        void operator()(analyzer_envelope_state* p) const { analyzer_envelope_destroy(p); }
    };
    for (int rate : {44100, 48000}) {
        Picker two(rate);
        Picker one(rate);
        std::unique_ptr<analyzer_envelope_state, EnvDeleter> env_two(analyzer_envelope_init(two.eng.s));
        std::unique_ptr<analyzer_envelope_state, EnvDeleter> env_one(analyzer_envelope_init(one.eng.s));
        ASSERT_NE(env_one, nullptr);
        const int n = two.eng.s->frame_len;
        const int bins = two.eng.s->fft_len;
        const int hop = two.eng.s->hop;
        const int hops = 40;
        std::vector<float> signal(static_cast<size_t>(hops * hop + n));
        std::vector<float> f0_at(hops);
        std::mt19937 rng(rate);
        std::normal_distribution<float> noise(0.0f, 0.003f);
        double phase = 0.0;
        for (size_t i = 0; i < signal.size(); ++i) {
            const double f0 = 196.0 * std::pow(2.0, 0.04 * std::sin(2.0 * M_PI * 5.5 * static_cast<double>(i) / rate));
            phase += f0 / rate;
            double v = 0.0;
            for (int k = 1; k * f0 < 0.45 * rate; ++k)
                v += std::sin(2.0 * M_PI * k * phase + 0.7 * k) * 0.3 / (k + 2.0 * (k > 4 ? k - 4 : 0));
            signal[i] = static_cast<float>(v) + noise(rng);
        }
        for (int h = 0; h < hops; ++h) {
            const double centre = h * hop + n / 2;
            f0_at[h] = static_cast<float>(196.0 * std::pow(2.0, 0.04 * std::sin(2.0 * M_PI * 5.5 * centre / rate)));
        }
        double worst_db = 0.0;
        int full = 0;
        for (int h = 0; h < hops; ++h) {
            const float* x = signal.data() + static_cast<size_t>(h) * hop;
            const float f0 = f0_at[h];
            for (Picker* p : {&two, &one}) {
                p->fr->voiced = 1;
                p->fr->f0 = f0;
                p->fr->vco_hz = 5000.0f;
            }
            two.hop(std::vector<float>(x, x + n), f0, false);
            one.eng.log_mag_and_phase(x, one.fr->magnitude_db, one.fr.phase.data());
            one.eng.complex_spectrum(x, one.fr->spectrum);
            for (int i = 0; i < bins; ++i)
                one.fr->magnitude_db[i] = std::max(one.fr->magnitude_db[i], one.floor_db);
            one.fr->peak_count = phase_vocoder_track_peaks(one.pv.get(), one.fr->magnitude_db, one.fr->spectrum,
                                                           one.fr->peaks, ANALYSIS_MAX_PEAKS, f0, one.eng.s->bin_hz,
                                                           bins);
            full += one.fr->peak_count == ANALYSIS_MAX_PEAKS;
            ASSERT_EQ(one.fr->peak_count, two.fr->peak_count) << rate << " hop " << h;
            analyzer_prune_peaks(two.fr.get());
            analyzer_prune_peaks(one.fr.get());
            analyzer_calculate_spectral_envelope(env_two.get(), two.fr.get());
            analyzer_calculate_spectral_envelope(env_one.get(), one.fr.get());
            for (int k = 0; k < n / 2; ++k)
                worst_db = std::max(worst_db, std::fabs(static_cast<double>(one.fr->envelope[k]) - two.fr->envelope[k]));
        }
        EXPECT_LE(worst_db, 0.01) << rate;
        EXPECT_GT(full, hops / 2) << rate;
        std::printf("[peaks] %d Hz, %d hops (%d with the list full): envelope within %.2g dB\n", rate, hops, full,
                    worst_db);
    }
}

// The search and the pruning one candidate at a time, as plainly as they can be written: the
// reference for the forms the analysis runs.
int plain_search(const phase_vocoder_state* pv, const float* M, const float* phase, spectral_peak* out,
                 int max_entries, float f0, float bin_hz, int n, int32_t* seen)
{
    std::fill(seen, seen + PHASE_VOCODER_MAX_HARMONIC + 1, 0);
    if (n < 12 || n > pv->setup->fft_len || !(f0 > 0.0f) || !(bin_hz > 0.0f) || max_entries <= 0)
        return 0;
    const int hop = pv->setup->hop;
    const float rate = static_cast<float>(pv->setup->sample_rate);
    const float m = static_cast<float>(hop) / static_cast<float>(n);
    const float rate_per_hop = rate / static_cast<float>(hop);
    int count = 0;
    for (int j = 3; j <= n / 2 - 3; ++j) {
        const float a = M[j - 1], b = M[j], c = M[j + 1];
        if (!(a <= b && b >= c))
            continue;
        const float v = static_cast<float>(0.5 * (static_cast<double>(a) - c) / (static_cast<double>(a) - 2.0 * b + c));
        const float pos = static_cast<float>(j) + v;
        if (!std::isfinite(pos))
            continue;
        const float fp = pos * bin_hz;
        float D = fp / f0;
        if (D < 0.75f)
            continue;
        const float E = pv->phase_delta[j] * pv->inv_two_pi;
        const float fv = (static_cast<float>(std::lround(static_cast<float>(j) * m - E)) + E) * rate_per_hop;
        const float H = static_cast<float>(std::lround(D)) * f0;
        float freq = fp, w = pos;
        if (std::fabs(fp - H) > std::fabs(fv - H)) {
            freq = fv;
            D = fv / f0;
            w = fv * static_cast<float>(n) / rate;
        }
        const long h = std::lround(D);
        if (h >= 0 && h <= PHASE_VOCODER_MAX_HARMONIC) {
            seen[h] = 1;
            for (int g = 1; g < h && count < max_entries; ++g) {
                if (seen[g])
                    continue;
                const float gf = static_cast<float>(g) * f0;
                const int k = static_cast<int>(gf / bin_hz);
                float level = M[k];
                if (std::isnan(level) || M[k + 1] > level)
                    level = M[k + 1];
                out[count++] = {gf, level, static_cast<float>(g), interpolate_phase(phase, n, gf / bin_hz)};
                seen[g] = 1;
            }
        }
        if (count >= max_entries)
            return max_entries;
        out[count++] = {freq, static_cast<float>(static_cast<double>(b) - 0.25 * (static_cast<double>(a) - c) * v), D,
                        interpolate_phase(phase, n, w)};
    }
    return count;
}

void plain_prune(analysis_frame* f)
{
    const int count = std::clamp(f->peak_count, 0, ANALYSIS_MAX_PEAKS);
    spectral_peak* p = f->peaks;
    auto cost = [](float h) { return 20.0f * std::fabs(std::floor(h + 0.5f) - h); };
    int s = 0;
    for (int k = 0; k < count; ++k) {
        const float hk = p[k].harmonic;
        if (hk < 0.75f) {
            p[k].magnitude_db = -120.0f;
            continue;
        }
        const double r = static_cast<double>(std::lround(hk));
        const float lo = static_cast<float>(r - 0.5), hi = static_cast<float>(r + 0.5);
        if (s >= count || !(p[s].harmonic < hi))
            continue;
        const float score = p[k].magnitude_db - cost(hk);
        for (int j = s; j < count && p[j].harmonic < hi; ++j) {
            if (p[j].harmonic < lo)
                s = j;
            else if (p[j].harmonic > lo && p[j].magnitude_db - cost(p[j].harmonic) > score)
                p[k].magnitude_db = -120.0f;
        }
    }
    int kept = 0;
    for (int i = 0; i < count; ++i)
        if (p[i].magnitude_db > -120.0f)
            p[kept++] = p[i];
    f->peak_count = kept;
}

bool same_bits(const spectral_peak* a, const spectral_peak* b, int n)
{
    return std::memcmp(a, b, sizeof(spectral_peak) * static_cast<size_t>(n)) == 0;
}

// The search (a pass of local maxima at a time, angles in batches) and the pruning give the plain
// forms' entries bit for bit: voiced hops with noise, level plateaus where neighbours tie, NaN and
// infinite bins and advances, exact ties between the two frequency estimates, every cap on the list from one
// entry to more than a pass holds, f0 from very low (every harmonic filled) to above most peaks and
// so low that harmonic numbers overflow.
TEST(PhaseVocoder, SearchAndPruningSameBitsAsThePlainForm)
{
    Picker p(48000);
    const int n = p.eng.s->fft_len;
    const float b = p.eng.s->bin_hz;
    std::mt19937 rng(17);
    std::normal_distribution<float> noise(0.0f, 0.004f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> phase(n), M(n);
    std::vector<spectral_peak> got(400), want(400);
    int32_t seen[PHASE_VOCODER_MAX_HARMONIC + 1];
    int spectra = 0, pruned_lists = 0;
    int ties = 0;
    for (int kind = 0; kind < 5; ++kind) {
        // The last two put harmonic numbers beyond what 32 bits hold, and to infinity.
        for (int rep = 0; rep < 8; ++rep) {
            const float f0 = std::array<float, 8>{55.0f, 98.0f, 180.0f, 247.0f, 610.0f, 3.0f * b, 1e-6f, 1e-38f}[rep];
            if (kind == 0) {
                // A voiced hop with noise: phases and advances from two real spectra.
                std::vector<float> x = tone(harmonic_tone(std::max(f0, 70.0f), 12000.0, static_cast<unsigned>(rep)),
                                            48000, 0, p.eng.s->frame_len);
                for (float& v : x)
                    v += noise(rng);
                p.eng.log_mag_and_phase(x.data(), M.data(), phase.data());
                phase_vocoder_compute_phase_deltas(p.pv.get(), phase.data());
                for (float& v : x)
                    v = v * 0.9f + noise(rng);
                p.eng.log_mag_and_phase(x.data(), M.data(), phase.data());
                phase_vocoder_compute_phase_deltas(p.pv.get(), phase.data());
            } else {
                // Levels on a 1 dB grid (ties), a maximum on about every third bin, a few bad bins.
                for (int i = 0; i < n; ++i) {
                    M[i] = kind == 1 ? std::floor(-60.0f + 8.0f * unit(rng)) : (i % 3 == 0 ? -40.0f : -70.0f) + unit(rng);
                    phase[i] = static_cast<float>(M_PI) * (2.0f * unit(rng) - 1.0f);
                    p.pv->phase_delta[i] = static_cast<float>(M_PI) * (2.0f * unit(rng) - 1.0f);
                }
                if (kind == 3) {
                    for (int i = 5; i < n / 2; i += 37)
                        M[i] = i % 2 ? NAN : (i % 3 ? INFINITY : -INFINITY);
                    // Advances that are not numbers, among good ones.
                    for (int i = 3; i < n / 2; i += 29)
                        p.pv->phase_delta[i] = i % 2 ? NAN : INFINITY;
                }
                if (kind == 4) {
                    // Maxima with their vertex on the bin, and advances whose frequency lies
                    // exactly as far from the nearest harmonic on the other side: ties, which the
                    // parabola wins.
                    const float m = static_cast<float>(p.eng.s->hop) / static_cast<float>(n);
                    const float rate = static_cast<float>(p.eng.s->sample_rate) / static_cast<float>(p.eng.s->hop);
                    for (int i = 0; i < n; ++i)
                        M[i] = i % 3 == 0 ? -40.0f : -70.0f;
                    for (int i = 3; i < n / 2 && f0 > 1.0f; i += 3) {
                        const float fp = static_cast<float>(i) * b;
                        const float H = static_cast<float>(std::lround(fp / f0)) * f0;
                        const float target = 2.0f * H - fp;
                        float d = (target / rate - std::round(static_cast<float>(i) * m)) / p.pv->inv_two_pi;
                        for (int t = 0; t < 64; ++t)
                            d = std::nextafter(d, -INFINITY);
                        for (int t = 0; t < 128; ++t, d = std::nextafter(d, INFINITY)) {
                            const float E = d * p.pv->inv_two_pi;
                            const float u = static_cast<float>(i) * m - E;
                            const float fv = (static_cast<float>(std::lround(u)) + E) * rate;
                            if (fv != fp && std::fabs(fv - H) == std::fabs(fp - H)) {
                                p.pv->phase_delta[i] = d;
                                ++ties;
                                break;
                            }
                        }
                    }
                }
            }
            for (int cap : {1, 5, 40, ANALYSIS_MAX_PEAKS, 129, 300}) {
                SCOPED_TRACE(testing::Message() << "kind " << kind << ", f0 " << f0 << ", cap " << cap);
                std::fill(got.begin(), got.end(), spectral_peak{-7, -7, -7, -7});
                std::fill(want.begin(), want.end(), spectral_peak{-7, -7, -7, -7});
                const int c1 = phase_vocoder_find_peaks2(p.pv.get(), M.data(), phase.data(), nullptr, got.data(), cap,
                                                         f0, b, n);
                const int c2 = plain_search(p.pv.get(), M.data(), phase.data(), want.data(), cap, f0, b, n, seen);
                ASSERT_EQ(c1, c2);
                ASSERT_TRUE(same_bits(got.data(), want.data(), static_cast<int>(got.size())));
                ASSERT_EQ(std::memcmp(seen, p.pv->harmonic_seen, sizeof seen), 0);
                const bool voice_f0 = rep < 6;  // the others' lists have nothing to prune
                spectra += voice_f0;
                if (c1 > ANALYSIS_MAX_PEAKS)
                    continue;
                analysis_frame f1{}, f2{};
                f1.peak_count = f2.peak_count = c1;
                std::copy(got.begin(), got.begin() + c1, f1.peaks);
                std::copy(want.begin(), want.begin() + c1, f2.peaks);
                analyzer_prune_peaks(&f1);
                plain_prune(&f2);
                ASSERT_EQ(f1.peak_count, f2.peak_count);
                ASSERT_TRUE(same_bits(f1.peaks, f2.peaks, f1.peak_count));
                pruned_lists += voice_f0 && c1 > 1 && f1.peak_count < c1;
            }
        }
    }
    EXPECT_GT(pruned_lists, spectra / 3);
    EXPECT_GT(ties, 100);
}

// The pruning on lists the search rarely makes gives the plain form's bits too: harmonics on a
// grid of quarters (entries exactly half-way, several per window, equal values), levels on a 3 dB
// grid (ties) with some at or below the drop level or not numbers, a few harmonics at the edges of
// the rounding, in every order. origin names each kept entry's place in the list given.
TEST(PhaseVocoder, PruningSameBitsAsThePlainFormOnAnyList)
{
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> quarter(1, 60), level(0, 12), pick(0, 19);
    int lists = 0, pruned = 0;
    for (int round = 0; round < 3000; ++round) {
        // Ascending, shuffled within each nearest harmonic (as the phase-vocoder choice leaves a
        // list), shuffled, with a NaN harmonic, with an infinite one.
        const int mode = round % 5;
        analysis_frame f1{};
        const int count = 1 + static_cast<int>(rng() % ANALYSIS_MAX_PEAKS);
        std::vector<float> h(static_cast<size_t>(count));
        // Now and then a value at an edge: just below a half, below zero, far above any voice.
        const float edges[] = {0.49999997f, 0.74999994f, 1.4999999f, -0.3f, -INFINITY, 4194304.5f, 3e7f};
        for (float& v : h) {
            const int r = pick(rng);
            v = r == 1 ? edges[rng() % std::size(edges)]
                       : 0.25f * static_cast<float>(quarter(rng)) + (r == 0 ? 0.01f : 0.0f);
        }
        std::sort(h.begin(), h.end());
        if (mode == 1) {
            for (size_t a = 0; a < h.size();) {
                size_t b = a + 1;
                while (b < h.size() && std::lround(h[b]) == std::lround(h[a]))
                    ++b;
                std::shuffle(h.begin() + static_cast<long>(a), h.begin() + static_cast<long>(b), rng);
                a = b;
            }
        }
        if (mode == 2)
            std::shuffle(h.begin(), h.end(), rng);
        if (mode >= 3)
            h[rng() % h.size()] = mode == 3 ? NAN : INFINITY;
        for (int i = 0; i < count; ++i) {
            const int r = pick(rng);
            const float db = r == 0 ? NAN : (r == 1 ? -120.0f : (r == 2 ? -125.0f : -3.0f * static_cast<float>(level(rng))));
            f1.peaks[i] = {h[static_cast<size_t>(i)] * 150.0f, db, h[static_cast<size_t>(i)], static_cast<float>(i)};
        }
        f1.peak_count = count;
        analysis_frame f2 = f1;
        const analysis_frame given = f1;
        int origin[ANALYSIS_MAX_PEAKS];
        analyzer_prune_peaks(&f1, origin);
        plain_prune(&f2);
        SCOPED_TRACE(testing::Message() << "round " << round);
        ASSERT_EQ(f1.peak_count, f2.peak_count);
        ASSERT_TRUE(same_bits(f1.peaks, f2.peaks, f1.peak_count));
        for (int i = 0; i < f1.peak_count; ++i)
            ASSERT_TRUE(same_bits(&f1.peaks[i], &given.peaks[origin[i]], 1)) << i;
        ++lists;
        pruned += f1.peak_count < count;
    }
    EXPECT_GT(pruned, lists / 2);
}

// The hop's peak steps never allocate.
TEST(PhaseVocoder, NoAllocationPerHop)
{
    Picker p(48000);
    const auto partials = harmonic_tone(180.0, 8000.0, 3);
    const auto x = tone(partials, 48000, 0, p.eng.s->frame_len);
    p.eng.log_mag_and_phase(x.data(), p.fr->magnitude_db, p.fr.phase.data());
    EXPECT_NO_ALLOCATIONS({
        phase_vocoder_compute_phase_deltas(p.pv.get(), p.fr.phase.data());
        p.fr->peak_count = phase_vocoder_find_peaks2(p.pv.get(), p.fr->magnitude_db, p.fr.phase.data(), nullptr,
                                                     p.fr->peaks, ANALYSIS_MAX_PEAKS, 180.0f, p.eng.s->bin_hz,
                                                     p.eng.s->fft_len);
        analyzer_prune_peaks(p.fr.get());
    });
    EXPECT_GT(p.fr->peak_count, 30);
}

}  // namespace
