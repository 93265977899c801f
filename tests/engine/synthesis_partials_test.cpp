// The spectral building blocks on their own: partial lists from peaks and from harmonics, the
// roll-off above the voiced cut-off, frequency strategies and their limit, formant mapping, and the
// noise component's cut-off ramp, per-band pan and formant mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "synthesis_fixture.h"
#include "vocoder/pan.h"

using namespace synth_test;

namespace {

// Envelope rising 0.1 dB per frame bin, so every envelope read says where it was taken.
void ramp_envelope(Rig& r)
{
    for (size_t i = 0; i < r.envelope.size(); ++i)
        r.envelope[i] = -40.0f + 0.1f * static_cast<float>(i);
}

float env_at(const Rig& r, float hz)
{
    return r.envelope[static_cast<size_t>(hz * r.s->frame_seconds + 0.5f)];
}

}  // namespace

// Peaks keep their distance from the envelope; above the voiced cut-off the k-th peak loses 2k dB
// more; transposition reads the envelope at the new frequency (formants stay put).
TEST(SynthesisPartials, PeaksRollOffAboveCutoffAndKeepFormants)
{
    Rig r;
    ramp_envelope(r);
    r.fr.f0 = 200.0f;
    r.fr.vco_hz = 900.0f;
    r.fr.peak_count = 8;
    for (int k = 0; k < 8; ++k)
        r.fr.peaks[k] = {200.0f * (k + 1), -20.0f - k, static_cast<float>(k + 1), 0.0f};
    for (float ratio : {1.0f, 1.5f}) {
        SCOPED_TRACE(ratio);
        const int n = process_partials(r.syn, r.v(0), &r.fr, ratio);
        ASSERT_EQ(n, 8);
        for (int k = 0; k < 8; ++k) {
            const float f = 200.0f * (k + 1);
            const float above = f > 900.0f ? 2.0f * static_cast<float>(k - 3) : 0.0f;  // 1000 Hz is the first
            const float distance = env_at(r, f) - (-20.0f - k);
            EXPECT_FLOAT_EQ(r.syn->partials[k].frequency, f * ratio);
            EXPECT_NEAR(r.syn->partials[k].level_db, env_at(r, f * ratio) - distance - above, 1e-4) << "peak " << k;
            EXPECT_FLOAT_EQ(r.syn->partials[k].harmonic, 0.5f);  // pan position of a centred voice
        }
    }
}

// A small peak far above a dip of the envelope (the envelope rings where the spectrum falls
// steeply), moved to where the envelope is high, ends at most 6 dB above the louder of its own
// level and the envelope there, not as far above it as it stood above the dip; unmoved it keeps
// its analysed level to the bit.
TEST(SynthesisPartials, MovedPeakStaysNearTheEnvelopeWhereItLands)
{
    Rig r;
    std::fill(r.envelope.begin(), r.envelope.end(), -12.0f);
    const float low = 3000.0f, high = 6000.0f;
    r.envelope[static_cast<size_t>(high * r.s->frame_seconds + 0.5f)] = -110.0f;  // the dip
    r.fr.f0 = 1000.0f;
    r.fr.vco_hz = 8000.0f;
    r.fr.peak_count = 2;
    r.fr.peaks[0] = {low, -12.0f, 3.0f, 0.0f};
    r.fr.peaks[1] = {high, -78.0f, 6.0f, 0.0f};
    struct Case {
        float ratio;
        float want_low, want_high;  // levels after the move
    };
    // Halved: the small peak lands on -12 dB of envelope; unclamped it would be -12 + 32 = +20.
    for (const Case c : {Case{0.5f, -12.0f, -12.0f + 6.0f}, Case{1.0f, -12.0f, -78.0f}}) {
        SCOPED_TRACE(c.ratio);
        ASSERT_EQ(process_partials(r.syn, r.v(0), &r.fr, c.ratio), 2);
        EXPECT_FLOAT_EQ(r.syn->partials[0].level_db, c.want_low);
        EXPECT_FLOAT_EQ(r.syn->partials[1].level_db, c.want_high);
    }
}

// Vocoder lists: harmonics of the sung f0 up to the budget, levels straight from the envelope;
// frequency strategies (plain, stretched, explicit ratios) and the limit 15·f0 + cut-off.
TEST(SynthesisPartials, HarmonicListsAndFrequencyStrategies)
{
    Rig r;
    ramp_envelope(r);
    plain_voice(r.v(0), SYNTH_TYPE_VOCODER);
    r.fr.f0 = 100.0f;
    // Budget: harmonics 1 … budget − 1.
    EXPECT_EQ(process_partials_for_vocoder(r.syn, r.v(0), &r.fr, 10, 1.0f), 9);
    EXPECT_EQ(process_partials_for_vocoder(r.syn, r.v(0), &r.fr, 1, 1.0f), 0);
    for (int h = 1; h <= 9; ++h) {
        EXPECT_FLOAT_EQ(r.syn->partials[h - 1].frequency, 100.0f * h);
        EXPECT_FLOAT_EQ(r.syn->partials[h - 1].level_db, env_at(r, 100.0f * h));
    }
    // The vocoder's limit is 15·f0 + 40·f0 = 5.5 kHz: at ratio 2 the list ends below it.
    const int n = process_partials_for_vocoder(r.syn, r.v(0), &r.fr, 127, 2.0f);
    EXPECT_EQ(n, 27);
    EXPECT_LE(r.syn->partials[n - 1].frequency, 5500.0f);

    struct Case {
        int strategy;
        float stretch;
        std::vector<float> ratios;
        float ratio;
        std::vector<float> want;  // first five frequencies
    };
    const Case cases[] = {
        {0, 1.0f, {}, 1.5f, {150, 300, 450, 600, 750}},
        {1, 1.0f, {}, 1.0f, {100, 200, 300, 400, 500}},
        {1, 1.1f, {}, 1.0f, {100, 100 * std::pow(2.0f, 1.1f), 100 * std::pow(3.0f, 1.1f), 100 * std::pow(4.0f, 1.1f),
                             100 * std::pow(5.0f, 1.1f)}},
        {2, 1.0f, {1.0f, 2.5f, 3.7f}, 2.0f, {200, 500, 740, 800, 1000}},
        {7, 1.0f, {}, 3.0f, {100, 200, 300, 400, 500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strategy);
        r.v(0)->frequencyStrategy = c.strategy;
        r.v(0)->stretchCoefficient = c.stretch;
        r.v(0)->harmRatioCount = static_cast<int>(c.ratios.size());
        for (size_t i = 0; i < c.ratios.size(); ++i)
            r.v(0)->harmRatios[i] = c.ratios[i];
        process_partials_for_vocoder(r.syn, r.v(0), &r.fr, 20, c.ratio);
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR(r.syn->partials[i].frequency, c.want[static_cast<size_t>(i)], 1e-3) << "record " << i;
    }
}

// Formant strategy 1: above the pivot a partial takes the envelope level of its mapped frequency;
// mapped beyond the envelope it keeps its own.
TEST(SynthesisPartials, FormantMapping)
{
    Rig r;
    ramp_envelope(r);
    plain_voice(r.v(0), SYNTH_TYPE_VOCODER);
    r.v(0)->formantStrategy = 1;
    r.v(0)->formantPivot = 1000.0f;
    r.v(0)->formantMul = 1.5f;
    r.v(0)->formantConstant = 100.0f;
    r.fr.f0 = 250.0f;
    const int n = process_partials_for_vocoder(r.syn, r.v(0), &r.fr, 60, 1.0f);
    ASSERT_GT(n, 30);
    for (int i = 0; i < n; ++i) {
        const float f = r.syn->partials[i].frequency;
        const float mapped = f < 1000.0f ? f : (f - 1000.0f) * 1.5f + 100.0f + 1000.0f;
        const bool inside = mapped * r.s->frame_seconds + 0.5f < static_cast<float>(r.envelope.size());
        EXPECT_FLOAT_EQ(r.syn->partials[i].level_db, env_at(r, inside ? mapped : f)) << f << " Hz";
    }
}

// The noise component: nothing below the cut-off bin, a ten-bin ramp above cut-offs of 11 bins or
// more, full level from the cut-off below that; a noise-only voice starts at bin 0 and a glottal
// voice at 4 kHz at the least; unvoiced frames use the whole band at the unvoiced gain.
TEST(SynthesisPartials, NoiseCutoffAndRamp)
{
    struct Case {
        int type;
        int voiced;
        float cutoff_bins;  // voiced cut-off in FFT bins
        int first;          // first bin with noise
        bool ramp;
        float gain_db;      // expected level relative to the magnitude spectrum
    };
    Rig probe;
    const float bin = probe.s->bin_hz;
    const Case cases[] = {
        {SYNTH_TYPE_PARTIALS, 1, 40.2f, 41, true, -6.0f},  {SYNTH_TYPE_PARTIALS, 1, 5.5f, 5, false, -6.0f},
        {SYNTH_TYPE_NOISE_ONLY, 1, 40.2f, 0, false, -6.0f}, {SYNTH_TYPE_GLOTTAL, 1, 40.2f, 171, true, -6.0f},
        {SYNTH_TYPE_PARTIALS, 0, 40.2f, 0, false, 3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", voiced " << c.voiced << ", cut-off " << c.cutoff_bins);
        Rig r;
        plain_voice(r.v(0), c.type);
        r.v(0)->skipNoise = 0;
        r.v(0)->panData[0] = 0.0f;
        r.v(0)->hiPassNoiseGainDb = -6.0f;
        r.v(0)->unvoicedGainDb = 3.0f;
        r.fr.voiced = c.voiced;
        r.fr.vco_hz = c.cutoff_bins * bin;
        std::fill(r.magnitude.begin(), r.magnitude.end(), -40.0f);
        for (size_t i = 0; 2 * i < r.spectrum.size(); ++i)
            r.set_phase(i, 0.0f);
        process_noise(r.syn, &r.fr, r.v(0));
        const float* spectrum = r.syn->noise_spectrum[0];
        auto re = [spectrum](int i) { return spectrum[2 * i]; };
        const double full = std::pow(10.0, (-40.0 + c.gain_db + window_get_analysis_hann_normalizer(r.ws)) / 20.0);
        const int z = c.type == SYNTH_TYPE_GLOTTAL ? static_cast<int>(4000.0f / bin) : static_cast<int>(c.cutoff_bins);
        for (int i = 0; i < r.s->max_bin; ++i) {
            double want = 1.0;
            if (i < c.first)
                want = 0.0;
            else if (c.ramp && i < z + 10)
                want = (i - z) * 0.1;
            ASSERT_NEAR(re(i) / full, want, 1e-3) << "bin " << i;
        }
        for (int i = r.s->max_bin; i < r.s->frame_len; ++i)
            ASSERT_EQ(re(i), 0.0f);
    }
}

// Each noise bin points where the frame's spectrum bin points, whatever that bin's length: the
// level comes from the magnitude spectrum alone. A bin of length 0 (or not finite) points along its
// real part's sign, so a zero windowed sum stored as −0 gives π, as the DC phase rule says.
TEST(SynthesisPartials, NoiseTakesEachBinsDirection)
{
    struct Bin {
        float re, im;
        float c, s;  // expected direction
    };
    const Bin bins[] = {
        {3.0f, 4.0f, 0.6f, 0.8f},          {3e-20f, -4e-20f, 0.6f, -0.8f},    {-250.0f, 0.0f, -1.0f, 0.0f},
        {0.0f, -7.0f, 0.0f, -1.0f},        {0.0f, 0.0f, 1.0f, 0.0f},          {-0.0f, 0.0f, -1.0f, 0.0f},
        {INFINITY, 1.0f, 1.0f, 0.0f},      {-1e30f, 1e30f, -0.70710678f, 0.70710678f},
    };
    Rig r;
    plain_voice(r.v(0), SYNTH_TYPE_NOISE_ONLY);
    r.v(0)->skipNoise = 0;
    r.v(0)->panData[0] = 0.0f;
    r.v(0)->hiPassNoiseGainDb = 0.0f;
    r.fr.voiced = 1;
    std::fill(r.magnitude.begin(), r.magnitude.end(), -40.0f);
    const int first = 3;
    for (size_t k = 0; k < std::size(bins); ++k) {
        r.spectrum[2 * (first + k)] = bins[k].re;
        r.spectrum[2 * (first + k) + 1] = bins[k].im;
    }
    process_noise(r.syn, &r.fr, r.v(0));
    const double full = std::pow(10.0, (-40.0 + window_get_analysis_hann_normalizer(r.ws)) / 20.0);
    for (size_t k = 0; k < std::size(bins); ++k) {
        SCOPED_TRACE(testing::Message() << "bin (" << bins[k].re << ", " << bins[k].im << ")");
        const size_t j = first + k;
        EXPECT_NEAR(r.syn->noise_spectrum[0][2 * j] / full, bins[k].c, 1e-3);
        EXPECT_NEAR(r.syn->noise_spectrum[0][2 * j + 1] / full, bins[k].s, 1e-3);
    }
}

namespace {

// The noise spectra as a new hop finds them: what the last transform left behind.
void spoil_noise(Rig& r)
{
    for (float* side : r.syn->noise_spectrum)
        std::fill(side, side + 2 * r.s->frame_len + 2, NAN);
    r.syn->noise_fresh = 1;
    r.syn->noise_right_is_left = 1;
}

}  // namespace

// Per-band noise pan follows the compromise law of the band's pan value (with the meta pan); the
// formant mapping moves the noise's level by the envelope difference and drops bins mapped past it.
// Both start from spectra the last transform left spoilt.
TEST(SynthesisPartials, NoisePanAndFormants)
{
    Rig r;
    plain_voice(r.v(0), SYNTH_TYPE_NOISE_ONLY);
    r.v(0)->skipNoise = 0;
    r.v(0)->panningType = 1;
    for (int k = 0; k <= 60; ++k)
        r.v(0)->panData[k] = (k % 3) * 0.5f;
    synthesis_set_meta_pan(r.syn, 0.6f);
    std::fill(r.magnitude.begin(), r.magnitude.end(), -40.0f);
    spoil_noise(r);
    process_noise(r.syn, &r.fr, r.v(0));
    for (int i = 1; i < r.s->max_bin; i += 7) {
        const int k = static_cast<int>(std::trunc(40.0 * std::log10(i * r.s->bin_hz / 700.0 + 1.0) + 0.5)) % 60;
        const float x = std::min(1.0f, (k % 3) * 0.5f + 0.1f);
        float gl, gr;
        pan_get_compromise_mag(r.syn->pan, &gl, &gr, x);
        EXPECT_NEAR(r.syn->noise_spectrum[0][2 * i] / r.syn->noise_spectrum[1][2 * i], gl / gr, 1e-3 * gl / gr)
            << "bin " << i;
    }

    Rig f;
    plain_voice(f.v(0), SYNTH_TYPE_NOISE_ONLY);
    f.v(0)->skipNoise = 0;
    f.v(0)->formantStrategy = 1;
    f.v(0)->formantPivot = 2000.0f;
    f.v(0)->formantMul = 2.0f;
    f.v(0)->formantConstant = 0.0f;
    ramp_envelope(f);
    std::fill(f.magnitude.begin(), f.magnitude.end(), -40.0f);
    spoil_noise(f);
    process_noise(f.syn, &f.fr, f.v(0));
    const float* spectrum = f.syn->noise_spectrum[0];
    auto re = [spectrum](int i) { return spectrum[2 * i]; };
    const float flat = re(10);
    for (int i = 1; i < f.s->max_bin; ++i) {
        const float hz = i * f.s->bin_hz;
        const int i0 = static_cast<int>(hz * f.s->frame_seconds + 0.5f);
        const int i1 = hz > 2000.0f ? static_cast<int>(((hz - 2000.0f) * 2.0f + 2000.0f) * f.s->frame_seconds + 0.5f) : i0;
        if (i1 > f.s->half_frame_last) {
            EXPECT_EQ(re(i), 0.0f) << "bin " << i;
            continue;
        }
        EXPECT_NEAR(db(re(i) / flat), 0.1 * (i1 - i0), 0.01) << "bin " << i;
    }
}

namespace {

// The noise of one voice as a plain per-bin loop: the process-wide dB lookup and the kit's
// direction of each bin, added to both sides.
void plain_noise(const Rig& r, const voice* v, std::vector<float>* out)
{
    const setup* s = r.s;
    float gl, gr;
    pan_get_compromise_mag(r.syn->pan, &gl, &gr, apply_meta_pan(r.syn->meta_pan, v->panData[0]));
    const int shift = v->noiseShiftAmount != 0.0f ? static_cast<int>(v->noiseShiftAmount / s->bin_hz) : 0;
    float cutoff = v->synthesisType == SYNTH_TYPE_NOISE_ONLY ? 0.0f : r.fr.vco_hz;
    int z = 0;
    if (r.fr.voiced) {
        const float zf = cutoff / (static_cast<float>(s->sample_rate) / static_cast<float>(s->fft_len));
        z = zf > 0.0f ? (zf < static_cast<float>(s->fft_len) ? static_cast<int>(zf) : s->fft_len) : 0;
    }
    const float gain_db = (r.fr.voiced ? v->hiPassNoiseGainDb : v->unvoicedGainDb) +
                          window_get_analysis_hann_normalizer(r.ws) + v->voiceAdjustmentDb;
    for (int i = 0; i < s->max_bin; ++i) {
        const int j = i + shift;
        if (j < 0 || j >= s->frame_len)
            break;
        float ramp = 1.0f;
        if (i < z)
            ramp = 0.0f;
        else if (z >= 11 && i < z + 10)
            ramp = static_cast<float>(i - z) * 0.1f;
        if (ramp == 0.0f)
            continue;
        const float a = powFastLookup(r.fr.magnitude_db[i] + gain_db) * ramp;
        float c, sn;
        kesh_util_unit_direction(r.fr.spectrum[2 * i], r.fr.spectrum[2 * i + 1], &c, &sn);
        out[0][j] += gl * a * c;
        out[2][j] += gr * a * c;
        if (j > 0) {
            out[1][j] += gl * a * sn;
            out[3][j] += gr * a * sn;
        }
    }
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// The state's own dB table gives the process-wide lookup's bits, inside the table, at its edges
// and outside it (where both take the exact power).
TEST(SynthesisPartials, OwnDbTableHasTheLookupsBits)
{
    Rig r;
    for (float db = -131.0f; db < 6.0f; db += 0.00731f)
        ASSERT_TRUE(same_bits(synthesis_db_to_amp(r.syn, db), powFastLookup(db))) << db;
    for (float db : {-120.0f, std::nextafter(-120.0f, 0.0f), -1.0f, std::nextafter(-1.0f, -2.0f), 0.0f, -INFINITY,
                     INFINITY, NAN})
        EXPECT_TRUE(same_bits(synthesis_db_to_amp(r.syn, db), powFastLookup(db))) << db;
}

// Voices' noise written four bins at a time, with the right side kept only once a voice has a
// side and the first voice putting its bins in place of a spectrum the last transform spoilt, has
// the plain loop's bits on both sides, zeros everywhere else: spectra with odd bins (zero, −0,
// infinite, not-a-number, tiny, huge), levels inside and outside the dB table, cut-offs with and
// without the fade, shifts, unvoiced hops, and a centred voice followed by one with a side.
TEST(SynthesisPartials, NoiseSameBitsAsThePlainForm)
{
    struct Case {
        int voiced;
        float cutoff_bins;
        float shift_bins;
        float pans[2];  // per voice; 0.5 is the centre
        int voices;
    };
    const Case cases[] = {
        {1, 40.3f, 0.0f, {0.5f, 0.5f}, 1}, {1, 5.5f, 0.0f, {0.5f, 0.5f}, 1},  {1, 0.0f, 0.0f, {0.5f, 0.5f}, 1},
        {1, 40.3f, 3.0f, {0.5f, 0.5f}, 1}, {0, 40.3f, 0.0f, {0.5f, 0.5f}, 1},  {1, 0.0f, 7.0f, {0.2f, 0.5f}, 1},
        {1, 12.0f, 0.0f, {0.5f, 0.9f}, 2}, {1, 0.0f, 0.0f, {0.5f, 0.5f}, 2},   {1, 30.0f, 0.0f, {0.3f, 0.5f}, 2},
    };
    const float odd[] = {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 1e-30f, -1e30f, 3e38f};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "voiced " << c.voiced << ", cut-off " << c.cutoff_bins << ", shift "
                                        << c.shift_bins << ", pans " << c.pans[0] << " " << c.pans[1]);
        Rig r;
        std::srand(7);
        auto uniform = [] { return static_cast<float>(std::rand()) / static_cast<float>(RAND_MAX); };
        for (size_t i = 0; i < r.magnitude.size(); ++i)
            r.magnitude[i] = -150.0f + 160.0f * uniform();
        for (size_t i = 0; 2 * i + 1 < r.spectrum.size(); ++i) {
            r.spectrum[2 * i] = 200.0f * (uniform() - 0.5f);
            r.spectrum[2 * i + 1] = 200.0f * (uniform() - 0.5f);
        }
        for (size_t k = 0; k < std::size(odd); ++k) {
            r.spectrum[2 * (17 + 3 * k)] = odd[k];
            r.spectrum[2 * (18 + 3 * k) + 1] = odd[k];
            r.spectrum[2 * (19 + 3 * k)] = odd[k];
            r.spectrum[2 * (19 + 3 * k) + 1] = odd[std::size(odd) - 1 - k];
        }
        r.fr.voiced = c.voiced;
        r.fr.vco_hz = c.cutoff_bins * r.s->bin_hz;
        const size_t n = static_cast<size_t>(r.s->frame_len);
        std::vector<float> want[4];
        for (auto& w : want)
            w.assign(n, 0.0f);
        spoil_noise(r);
        for (int k = 0; k < c.voices; ++k) {
            voice* v = r.v(k);
            plain_voice(v, SYNTH_TYPE_PARTIALS);
            v->skipNoise = 0;
            v->hiPassNoiseGainDb = -3.0f + k;
            v->unvoicedGainDb = 2.0f;
            v->noiseShiftAmount = c.shift_bins * r.s->bin_hz;
            v->panData[0] = c.pans[k];
            process_noise(r.syn, &r.fr, v);
            plain_noise(r, v, want);
        }
        const float* left = r.syn->noise_spectrum[0];
        const float* right = r.syn->noise_spectrum[r.syn->noise_right_is_left ? 0 : 1];
        for (int a = 0; a < 4; ++a) {
            const float* got = (a < 2 ? left : right) + (a % 2);
            for (size_t j = 0; j <= n; ++j) {
                const float w = j < n ? want[a][j] : 0.0f;  // Nyquist is never written
                ASSERT_TRUE(same_bits(got[2 * j], w))
                    << "side " << a / 2 << (a % 2 ? " im" : " re") << " bin " << j << ": " << got[2 * j] << " against " << w;
            }
        }
    }
}

// A flat spectral EQ skips the band lookup and keeps the levels' bits: against an EQ that is flat
// wherever the partials read it (so the lookup runs and adds +0), for every EQ type, with and
// without an LFO offset, on levels of both zero signs, tiny, huge, infinite and not-a-number.
TEST(SynthesisPartials, FlatSpectralEqSameBitsAsTheLookup)
{
    const float levels[] = {-30.0f, 0.0f, -0.0f, 1e-30f, -1e-38f, 3e38f, -INFINITY, INFINITY, NAN, 12.5f};
    Rig r;
    voice* v = r.v(0);
    for (int type : {0, 1, 2, 3})
        for (float offset : {0.0f, 3.0f}) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", offset " << offset);
            v->spectralEqType = type;
            v->eqLfoValue = offset;
            synth_partial flat[std::size(levels)];
            synth_partial lookup[std::size(levels)];
            for (size_t i = 0; i < std::size(levels); ++i)
                flat[i] = lookup[i] = {60.0f + 1400.0f * static_cast<float>(i), levels[i], 1.0f, 0.0f};
            std::fill(std::begin(v->eq), std::end(v->eq), 0.0f);
            v->eq[7] = -0.0f;
            process_spectral_eq(r.syn, v, flat, static_cast<int>(std::size(levels)));
            v->eq[59] = 5.0f;  // beyond every position read here (the top partial sits near band 55)
            process_spectral_eq(r.syn, v, lookup, static_cast<int>(std::size(levels)));
            for (size_t i = 0; i < std::size(levels); ++i)
                EXPECT_EQ(std::memcmp(&flat[i].level_db, &lookup[i].level_db, sizeof(float)), 0)
                    << levels[i] << ": " << flat[i].level_db << " against " << lookup[i].level_db;
        }
}
