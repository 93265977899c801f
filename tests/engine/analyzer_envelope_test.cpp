#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "analysis_frame_fixture.h"
#include "support/alloc_counter.h"
#include "vocoder/analyzer_envelope.h"
#include "vocoder/analyzer_peaks.h"
#include "vocoder/kesh_util.h"
#include "vocoder/lf_model_tables.h"
#include "vocoder/phase_vocoder.h"

namespace {

using spectral_test::Engine;
using spectral_test::Frame;

struct EnvDeleter {
    void operator()(analyzer_envelope_state* p) const { analyzer_envelope_destroy(p); }
};
struct PvDeleter {
    void operator()(phase_vocoder_state* p) const { phase_vocoder_destroy(p); }
};

float lip(float hz) { return kesh_util_bpf_lookup(LIP_RADIATION_BPF, LIP_RADIATION_POINTS, hz); }

// The analysis of voiced hops as far as these steps go: spectrum, peaks, pruning, partial
// deltas, envelope, Rd fit, vocal-tract filter.
struct Analysis {
    Engine eng;
    std::unique_ptr<phase_vocoder_state, PvDeleter> pv;
    std::unique_ptr<analyzer_envelope_state, EnvDeleter> env;
    Frame fr;

    explicit Analysis(int rate) : eng(rate), pv(phase_vocoder_init(eng.s)), env(analyzer_envelope_init(eng.s)), fr(eng.s) {}

    void voiced_hop(const std::vector<double>& x, float f0, float vco_hz)
    {
        std::vector<float> xf(x.begin(), x.end());
        eng.log_mag_and_phase(xf.data(), fr->magnitude_db, fr.phase.data());
        fr->voiced = 1;
        fr->f0 = f0;
        fr->vco_hz = vco_hz;
        phase_vocoder_compute_phase_deltas(pv.get(), fr.phase.data());
        fr->peak_count = phase_vocoder_find_peaks2(pv.get(), fr->magnitude_db, fr.phase.data(), nullptr, fr->peaks,
                                                   ANALYSIS_MAX_PEAKS, f0, eng.s->bin_hz, eng.s->fft_len);
        analyzer_prune_peaks(fr.get());
        compute_partial_magnitude_deltas(env.get(), fr.get());
        analyzer_calculate_spectral_envelope(env.get(), fr.get());
        lf_analyze(env.get(), fr.get());
        analyzer_compute_vtf(env.get(), fr.get());
        analyzer_compute_excitation_db(env.get(), fr.get());
    }
};

std::vector<std::vector<double>> reference_lines(const std::string& script, const std::string& args)
{
    const std::string out = engine_test::run_python(script, args);
    std::vector<std::vector<double>> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(spectral_test::parse_numbers(line));
    return lines;
}

// 65 Hz upwards in quarter-ERB steps below Nyquist.
TEST(SpectralEnvelope, ErbBandTable)
{
    struct Row {
        int rate, bands, width;
    } const rows[] = {{48000, 166, 23}, {44100, 163, 21}, {22050, 0, 21}, {32000, 0, 15}};
    for (const Row& r : rows) {
        Engine eng(r.rate);
        std::unique_ptr<analyzer_envelope_state, EnvDeleter> env(analyzer_envelope_init(eng.s));
        ASSERT_NE(env, nullptr);
        if (r.bands) {
            EXPECT_EQ(env->erb_band_count, r.bands) << r.rate;
        }
        const int n = env->erb_band_count;
        std::printf("[envelope] %d Hz: %d ERB bands, last at %.1f Hz\n", r.rate, n, env->erb_bands[n - 1].freq_hz);
        EXPECT_EQ(env->erb_bands[0].freq_hz, 65.0f);
        EXPECT_LT(env->erb_bands[n - 1].freq_hz, r.rate / 2.0f);
        for (int j = 0; j < n; ++j) {
            EXPECT_EQ(env->erb_bands[j].bin, env->erb_bands[j].freq_hz / static_cast<float>(r.width));
            EXPECT_EQ(env->erb_bands[j].level_db, -90.0f);
            if (j > 0) {
                const double f = env->erb_bands[j - 1].freq_hz;
                EXPECT_NEAR(env->erb_bands[j].freq_hz - f, 24.7 * (0.00437 * f + 1.0) / 4.0, 1e-3 * f);
            }
        }
        EXPECT_EQ(env->bins_per_khz, static_cast<int>(1000.0f / eng.s->bin_hz));
    }
}

// The envelope of a vowel made by a known formant filter follows the filter's response.
TEST(SpectralEnvelope, FollowsFormantFilter)
{
    for (double f0 : {110.0, 150.0, 220.0, 300.0}) {
        SCOPED_TRACE(f0);
        Analysis a(48000);
        const int n = a.eng.s->frame_len;
        std::ostringstream args;
        args << "48000 " << f0 << " " << n << " " << a.eng.s->hop;
        const auto lines = reference_lines("formant_vowel_ref.py", args.str());
        ASSERT_EQ(lines.size(), 3u) << "reference script failed";
        a.voiced_hop(lines[0], static_cast<float>(f0), 8000.0f);
        a.voiced_hop(lines[1], static_cast<float>(f0), 8000.0f);

        // Compare from the first harmonic to 5 kHz: on every envelope bin, and at the harmonics,
        // where the vowel carries the filter's level (between harmonics a narrow formant's peak
        // is not in the signal at all).
        const float frame_hz = a.eng.s->frame_hz;
        double worst = 0.0, sum2 = 0.0, worst_h = 0.0, sum2_h = 0.0;
        int count = 0, count_h = 0;
        for (int j = static_cast<int>(std::ceil(f0 / frame_hz)); j * frame_hz <= 5000.0f; ++j) {
            const double d = a.fr->envelope[j] - lines[2][j];
            worst = std::max(worst, std::fabs(d));
            sum2 += d * d;
            ++count;
        }
        for (int k = 1; k * f0 <= 5000.0; ++k) {
            const double pos = k * f0 / frame_hz;
            const int j = static_cast<int>(pos);
            const double t = pos - j;
            const double env = (1 - t) * a.fr->envelope[j] + t * a.fr->envelope[j + 1];
            const double ref = (1 - t) * lines[2][j] + t * lines[2][j + 1];
            worst_h = std::max(worst_h, std::fabs(env - ref));
            sum2_h += (env - ref) * (env - ref);
            ++count_h;
        }
        const double rms = std::sqrt(sum2 / count), rms_h = std::sqrt(sum2_h / count_h);
        std::printf("[envelope] formant vowel f0 %3.0f Hz, envelope − filter (dB) f0 … 5 kHz: all bins rms %.2f max %.2f;"
                    " at the harmonics rms %.2f max %.2f\n", f0, rms, worst, rms_h, worst_h);
        EXPECT_LT(rms_h, 0.75);
        EXPECT_LT(worst_h, 1.5);
        EXPECT_LT(rms, 2.0);
    }
}

// A flat spectrum gives a flat envelope, voiced or not; the cepstral smoothing keeps the level.
TEST(SpectralEnvelope, FlatSpectrumFlatEnvelope)
{
    Analysis a(48000);
    const int m = a.eng.s->fft_len;
    for (int voiced : {0, 1}) {
        SCOPED_TRACE(voiced);
        std::fill(a.fr.magnitude_db.begin(), a.fr.magnitude_db.end(), -40.0f);
        a.fr->magnitude_db[m / 2] = 0.0f;
        a.fr->voiced = voiced;
        a.fr->f0 = 200.0f;
        a.fr->vco_hz = 5000.0f;
        a.fr->peak_count = 20;
        for (int i = 0; i < 20; ++i)
            a.fr->peaks[i] = {200.0f * (i + 1), -40.0f, static_cast<float>(i + 1), 0.0f};
        EXPECT_NO_ALLOCATIONS(analyzer_calculate_spectral_envelope(a.env.get(), a.fr.get()));
        for (int j = 0; j < a.eng.s->frame_len / 2 - 8; ++j)
            ASSERT_NEAR(a.fr->envelope[j], -40.0f, 0.05f) << j;
    }
}

// A low bright tone's hop whose tracker kept only its fundamental and two stray peaks near Nyquist
// (as one did on a C2 sawtooth): the envelope between them is the spectrum measured there, not a
// line from the fundamental's level across 21 kHz.
TEST(SpectralEnvelope, NoLineAcrossAGapInThePeaks)
{
    Analysis a(44100);
    std::fill(a.fr.magnitude_db.begin(), a.fr.magnitude_db.end(), -40.0f);
    a.fr->voiced = 1;
    a.fr->f0 = 64.1f;
    a.fr->vco_hz = 3050.0f;
    a.fr->peak_count = 3;
    a.fr->peaks[0] = {64.3f, -11.0f, 1.0f, 0.0f};
    a.fr->peaks[1] = {21926.7f, -61.6f, 341.0f, 0.0f};
    a.fr->peaks[2] = {21985.8f, -61.3f, 342.0f, 0.0f};
    analyzer_calculate_spectral_envelope(a.env.get(), a.fr.get());
    const float frame_hz = a.eng.s->frame_hz;
    double worst = 0.0;
    for (int j = static_cast<int>(500.0f / frame_hz); j * frame_hz <= 4000.0f; ++j)
        worst = std::max(worst, std::fabs(a.fr->envelope[j] + 40.0));
    std::printf("[envelope] a gap in the peaks: the envelope at most %.2f dB off the spectrum at 0.5 to 4 kHz\n", worst);
    EXPECT_LT(worst, 3.0);
}

// The ERB-floored spectrum: band maxima, every frame bin above the lower of its two bands' maxima,
// the top copied, the whole mirrored.
TEST(SpectralEnvelope, ErbFlooredSpectrum)
{
    Analysis a(48000);
    const setup* s = a.eng.s;
    const int m = s->fft_len, n = s->frame_len;
    std::vector<float> M(m, -80.0f), Q(m, 0.0f);
    M[100] = -20.0f;  // 2.3 kHz
    M[101] = std::nanf("");
    for (int k = 1; k < m / 2; ++k)
        M[m - k] = M[k];
    M[m / 2] = 0.0f;
    EXPECT_NO_ALLOCATIONS(erb_spectral_env_interpolation(a.env.get(), M.data(), Q.data()));

    // The band that holds bin 100 reads its level; a NaN never wins.
    int holding = -1;
    for (int j = 0; j < a.env->erb_band_count; ++j)
        if (a.env->erb_bands[j].level_db == -20.0f)
            holding = j;
    ASSERT_GE(holding, 0);
    for (int j = 0; j < a.env->erb_band_count; ++j)
        EXPECT_FALSE(std::isnan(a.env->erb_bands[j].level_db)) << j;
    // Every frame bin between two bands is floored at the lower of their maxima (−80 here); the
    // NaN spectrum bin carries into frame bin 50.
    for (int k = 2; k < n / 2 - 1; ++k) {
        if (k == 50)
            continue;
        EXPECT_GE(Q[k], -80.0f) << k;
    }
    EXPECT_TRUE(std::isnan(Q[50]));
    const float c = static_cast<float>(n) / s->sample_rate;
    EXPECT_EQ(Q[0], a.env->erb_bands[0].level_db);
    EXPECT_EQ(Q[static_cast<int>(65.0f * c)], a.env->erb_bands[0].level_db);
    for (int k = 1; k < n / 2; ++k) {
        if (k != 50) {
            ASSERT_EQ(Q[n - k], Q[k]) << k;
        }
    }
    EXPECT_TRUE(std::isnan(Q[n - 50]));
    EXPECT_EQ(Q[n / 2], Q[n / 2 - 1]);
    EXPECT_EQ(Q[n / 2 - 1], M[n - 2]);  // the top bins copy every second spectrum bin
}

// Rd of LF pulse trains made in numpy, each analysed at eight frame positions spread over one
// pulse period: every frame lands within ±0.02 from 165 Hz up. At 120 Hz the harmonics lie under
// three frame bins apart, and as a pulse train's harmonics are phase-locked their leakage into
// each other adds up coherently: the levels of harmonics 2 and up move together against the first
// by up to ±0.2 dB, by where the pulse falls in the frame. At high Rd the model's mean level
// changes by only 0.06 dB per 0.01 of Rd, so a single frame there lands up to 0.03 (44.1 kHz) or
// 0.06 (48 kHz) away. The bias changes sign over the period: at every f0 the mean over the
// positions stays within one table step.
class RdRecovery : public testing::TestWithParam<int> {};

TEST_P(RdRecovery, LfPulseTrainsAtEightFramePositions)
{
    constexpr int positions = 8;
    const double rds[] = {0.35, 0.52, 0.8, 1.03, 1.3, 1.66, 2.0, 2.37, 2.6};
    struct Pitch {
        double f0, frame_tolerance;
    } const pitches[] = {{120.0, 0.06}, {165.0, 0.02}, {200.0, 0.02}, {230.0, 0.02}, {310.0, 0.02}};
    const int rate = GetParam();
    Engine probe(rate);
    std::ostringstream args;
    args << rate << " " << probe.s->frame_len << " " << probe.s->hop << " " << positions;
    for (const Pitch& p : pitches)
        for (double rd : rds)
            args << " " << p.f0 << ":" << rd;
    const auto lines = reference_lines("lf_pulse_ref.py", args.str());
    ASSERT_EQ(lines.size(), 2 * positions * std::size(pitches) * std::size(rds)) << "reference script failed";
    size_t line = 0;
    for (const Pitch& p : pitches) {
        double worst = 0.0, worst_mean = 0.0;
        for (double rd : rds) {
            SCOPED_TRACE(testing::Message() << "f0 " << p.f0 << ", Rd " << rd);
            double sum = 0.0;
            for (int position = 0; position < positions; ++position) {
                Analysis a(rate);
                a.voiced_hop(lines[line], static_cast<float>(p.f0), 6000.0f);
                a.voiced_hop(lines[line + 1], static_cast<float>(p.f0), 6000.0f);
                line += 2;
                EXPECT_NEAR(a.fr->rd, rd, p.frame_tolerance + 1e-6) << "position " << position;
                EXPECT_EQ(a.fr->rd, lf_model_rd_of_row(a.env->rd_row));
                worst = std::max(worst, std::fabs(a.fr->rd - rd));
                sum += a.fr->rd - rd;
                // The excitation level is the first harmonic's level minus the model's first
                // harmonic for the fitted row: the pulse's excitation amplitude (0 dB) plus
                // the lip radiation at f0, give or take the row's error.
                EXPECT_NEAR(a.fr->excitation_db, lip(static_cast<float>(p.f0)), 1.0);
            }
            EXPECT_NEAR(sum / positions, 0.0, 0.01);
            worst_mean = std::max(worst_mean, std::fabs(sum / positions));
        }
        std::printf("[envelope] Rd recovery, %d Hz, f0 %3.0f Hz, Rd 0.35 … 2.6, %d frame positions: largest error "
                    "%.3f, of the mean over the positions %.4f\n",
                    rate, p.f0, positions, worst, worst_mean);
    }
}

INSTANTIATE_TEST_SUITE_P(SpectralEnvelope, RdRecovery, testing::Values(48000, 44100),
                         testing::PrintToStringParamName());

// Exact model levels for every row: the fit lands on the row and on the level.
TEST(SpectralEnvelope, FitOnExactModelLevels)
{
    Analysis a(48000);
    const float f0 = 100.0f;
    a.fr->f0 = f0;
    a.fr->vco_hz = 6000.0f;  // 60 harmonics
    for (int r = 0; r < LF_MODEL_ROWS - 1; ++r) {
        a.fr->peak_count = 127;
        for (int k = 0; k < 127; ++k) {
            const float hz = f0 * (k + 1);
            a.fr->peaks[k] = {hz, LF_MODEL_MAG_DIF[r][k] + lip(hz) - 30.0f, static_cast<float>(k + 1), 0.0f};
        }
        float out[2] = {0, 0};
        EXPECT_NO_ALLOCATIONS(algo_4(a.env.get(), a.fr.get(), out));
        ASSERT_EQ(a.env->rd_row, r);
        EXPECT_EQ(out[0], lf_model_rd_of_row(r));
        EXPECT_NEAR(out[1], -30.0f, 1e-3f) << r;
    }
    // Nothing to fit: the last estimate stays.
    a.fr->peak_count = 0;
    float out[2] = {7.0f, 8.0f};
    algo_4(a.env.get(), a.fr.get(), out);
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_EQ(a.env->rd_row, LF_MODEL_ROWS - 2);
}

// The row of an Rd stays an integer: every fitted value maps back to its row, where ⌊rd·100 − 30⌋
// in double precision misses many rows.
TEST(SpectralEnvelope, RdRowsStayIntegers)
{
    int truncation_misses = 0;
    for (int r = 0; r < LF_MODEL_ROWS; ++r) {
        const float rd = lf_model_rd_of_row(r);
        EXPECT_EQ(lf_model_rd_row(rd), r);
        if (static_cast<int>(std::floor(static_cast<double>(rd) * 100.0 - 30.0)) != r)
            ++truncation_misses;
    }
    EXPECT_GT(truncation_misses, 20);
    EXPECT_EQ(lf_model_rd_row(0.0f), 0);
    EXPECT_EQ(lf_model_rd_row(9.0f), LF_MODEL_ROWS - 1);
    EXPECT_EQ(lf_model_rd_row(std::nanf("")), 0);
}

// Partial levels past the peak list come from the envelope at harmonic i + 1 and stop at the
// envelope's last bin instead of reading past it; the deltas are relative to the first partial.
TEST(SpectralEnvelope, PartialLevelsFromEnvelope)
{
    for (float f0 : {190.0f, 200.0f, 377.0f}) {
        SCOPED_TRACE(f0);
        Analysis a(48000);
        const setup* s = a.eng.s;
        for (int j = 0; j < s->frame_len / 2; ++j)
            a.fr->envelope[j] = -0.01f * j;
        a.fr->f0 = f0;
        a.fr->peak_count = 5;
        for (int i = 0; i < 5; ++i)
            a.fr->peaks[i] = {f0 * (i + 1), -20.0f - i, static_cast<float>(i + 1), 0.0f};
        std::fill(std::begin(a.env->lip_adjusted_partials), std::end(a.env->lip_adjusted_partials), 99.0f);
        std::fill(std::begin(a.fr->partial_deltas), std::end(a.fr->partial_deltas), 99.0f);
        compute_lip_radiation_adjusted_partial_magnitudes(a.env.get(), a.fr.get());
        compute_partial_magnitude_deltas(a.env.get(), a.fr.get());
        const float a0 = -20.0f - lip(f0);
        for (int i = 0; i < LIP_ADJUSTED_PARTIALS; ++i) {
            const float hz = f0 * (i + 1);
            float expect;
            if (i < 5) {
                expect = -20.0f - i - lip(hz);
            } else if (hz < s->sample_rate / 2.0f) {
                expect = a.fr->envelope[static_cast<int>(hz / s->frame_hz)] - lip(hz);
            } else {
                expect = 99.0f;  // past the envelope: kept
            }
            EXPECT_EQ(a.env->lip_adjusted_partials[i], expect) << i;
            EXPECT_EQ(a.fr->partial_deltas[i], expect == 99.0f ? 99.0f : expect - a0) << i;
        }
    }
}

// The vocal-tract filter: the envelope minus lip radiation minus the glottal model (flat to f0,
// then the fitted LF row, capped at its last harmonic), faded into the envelope's moving average
// above max(vco, 4 kHz).
TEST(SpectralEnvelope, VocalTractFilter)
{
    Analysis a(48000);
    const setup* s = a.eng.s;
    const int h = s->frame_len / 2;
    const float fhz = s->frame_hz;
    for (float f0 : {70.0f, 210.0f}) {
        SCOPED_TRACE(f0);
        for (int j = 0; j < h; ++j)
            a.fr->envelope[j] = -100.0f;
        a.fr->f0 = f0;
        a.fr->vco_hz = 16000.0f;  // at 70 Hz the model runs past its 127th harmonic
        a.env->rd_row = 100;
        a.env->rd_estimate = lf_model_rd_of_row(100);
        a.env->rd_level_estimate = -3.0f;
        EXPECT_NO_ALLOCATIONS(analyzer_compute_vtf(a.env.get(), a.fr.get()));
        EXPECT_EQ(a.fr->rd, a.env->rd_estimate);
        EXPECT_EQ(a.fr->rd_level_db, -3.0f);
        const float* row = LF_MODEL_MAG_DIF[100];
        const int e = static_cast<int>(16000.0f * s->frame_len / s->sample_rate);
        for (int j = 0; j < h; ++j) {
            const float eml = -100.0f - lip(j * fhz);
            ASSERT_FLOAT_EQ(a.fr->envelope_minus_lip[j], eml) << j;
            if (j >= e - 20)
                continue;
            // Model: flat to f0, LF row from there, held at the last entry past harmonic 127.
            float g;
            const double x = std::max(0.0, j * static_cast<double>(fhz) / f0 - 1.0);
            if (j <= std::lround(f0 / fhz))
                g = -3.0f;
            else if (x >= 126.0)
                g = -3.0f + row[126];
            else
                g = -3.0f + row[static_cast<int>(x)] +
                    static_cast<float>(x - std::floor(x)) * (row[static_cast<int>(x) + 1] - row[static_cast<int>(x)]);
            // Negative everywhere, so the smoothed-correction step leaves it alone.
            ASSERT_NEAR(a.fr->vtf[j], eml - g, 2e-3f) << j;
        }
        // Above the model's range the glottal part is the moving average of envelope − lip.
        std::vector<float> avg(h);
        kesh_util_mov_avg_filter(a.fr->envelope_minus_lip, h, avg.data(), s->fft_len / 16);
        for (int j = e; j < h; ++j)
            ASSERT_NEAR(a.fr->vtf[j], a.fr->envelope_minus_lip[j] - avg[j], 5e-3f) << j;
    }
}

// The envelope is the cepstral smoothing of the mirrored input spectrum through the split-layout
// transform, the lifter on each half, over hops whose lifter length repeats, changes, shrinks and
// reaches the whole cepstrum, voiced and unvoiced, with a non-finite bin. The input spectrum (the
// floor through the bands the envelope reads, the peaks' line) is the same bit for bit; the way
// back through the real cepstrum moves the envelope by rounding only.
TEST(SpectralEnvelope, SameAsSplitLayoutCepstrum)
{
    double worst = 0.0;
    for (int rate : {48000, 44100, 22050}) {
        SCOPED_TRACE(rate);
        Analysis a(rate);
        const setup* s = a.eng.s;
        const int n = s->frame_len, m = s->fft_len;
        std::unique_ptr<kit::FFT> fft(kit::FFT::create(s->log2_frame_len));
        std::vector<float> q(m), re(n / 2), im(n / 2), expected(n / 2);
        struct Hop {
            float f0;
            int voiced;
            bool nan_bin;
        } const hops[] = {{200.0f, 1, false}, {200.4f, 1, false}, {231.0f, 1, false}, {60.0f, 1, false},
                          {30.0f, 1, false},  {180.0f, 0, false}, {180.0f, 1, true},  {200.0f, 1, false}};
        for (const Hop& hop : hops) {
            SCOPED_TRACE(testing::Message() << "f0 " << hop.f0 << " voiced " << hop.voiced);
            std::vector<double> x(n);
            for (int i = 0; i < n; ++i)
                for (int k = 1; k * hop.f0 < 0.4 * rate; ++k)
                    x[i] += 0.3 / k * std::sin(2 * M_PI * hop.f0 * k * i / rate + 0.3 * k);
            a.voiced_hop(x, hop.f0, 6000.0f);
            a.fr->voiced = hop.voiced;
            if (hop.nan_bin)
                a.fr->magnitude_db[301] = a.fr->magnitude_db[m - 301] = std::nanf("");

            erb_spectral_env_interpolation(a.env.get(), a.fr->magnitude_db, q.data());
            if (hop.voiced)
                interpolate_peaks(a.env.get(), a.fr.get(), q.data());
            for (int i = 0; i < n / 2; ++i) {
                re[i] = q[2 * i] * 0.001f;
                im[i] = q[2 * i + 1] * 0.001f;
            }
            fft->real_forward(re.data(), im.data());
            const float fc = hop.voiced ? hop.f0 : 500.0f;
            kesh_util_sinc_lifter(re.data(), n / 2, rate, fc);
            kesh_util_sinc_lifter(im.data(), n / 2, rate, fc);
            im[n / 2 - 1] = 0.0f;
            fft->real_inverse(re.data(), im.data());
            const float scale = (0.5f / static_cast<float>(n)) * 1000.0f;
            for (int i = 0; i < n / 4; ++i) {
                expected[2 * i] = re[i] * scale;
                expected[2 * i + 1] = im[i] * scale;
            }

            analyzer_calculate_spectral_envelope(a.env.get(), a.fr.get());
            ASSERT_EQ(std::memcmp(a.env->env_input, q.data(), sizeof(float) * static_cast<size_t>(n / 2)), 0);
            for (int j = 0; j < n / 2; ++j) {
                ASSERT_EQ(std::isfinite(expected[j]), std::isfinite(a.fr->envelope[j])) << j;
                if (std::isfinite(expected[j]))
                    worst = std::max(worst, static_cast<double>(std::fabs(expected[j] - a.fr->envelope[j])));
            }
        }
    }
    std::printf("[envelope] worst change against the split-layout form: %.3g dB\n", worst);
    EXPECT_LT(worst, 1e-3);
}

// The ERB floor written the plain way from the band frequencies: every band's maximum, the first
// band's level up to its bin, each frame bin strictly between two bands floored at the lower of
// their maxima, the top copied from the spectrum. Both the whole-band form and the envelope's
// (which reads only the bands the floor needs) give the same bits, NaN bins included; bins no pair
// covers keep what they held.
TEST(SpectralEnvelope, ErbFloorSameBitsAsThePlainForm)
{
    for (int rate : {48000, 44100, 22050}) {
        SCOPED_TRACE(rate);
        Analysis a(rate);
        const setup* s = a.eng.s;
        const int m = s->fft_len, n = s->frame_len, h = n / 2;
        analyzer_envelope_state* env = a.env.get();
        std::mt19937 rng(static_cast<uint32_t>(rate));
        std::uniform_real_distribution<float> level(-100.0f, 0.0f);
        std::vector<float> M(m), want(h + 1), whole(n);
        const float c = static_cast<float>(n) / static_cast<float>(rate);
        for (int trial = 0; trial < 12; ++trial) {
            SCOPED_TRACE(trial);
            for (float& v : M)
                v = trial % 3 == 0 ? -60.0f + 0.01f * level(rng) : level(rng);  // nearly flat, then rough
            for (int i = trial % 5; trial > 2 && i < m; i += 9 + trial)
                M[i] = std::nanf("");
            for (int k = 1; k < m / 2; ++k)
                M[m - k] = M[k];

            const float sentinel = -1234.5f;
            std::fill(want.begin(), want.end(), sentinel);
            compute_erb_maxima(env, M.data());
            const erb_band* b = env->erb_bands;
            const int bands = env->erb_band_count;
            for (int k = 0; k <= std::min(static_cast<int>(b[0].freq_hz * c), h - 1); ++k)
                want[k] = b[0].level_db;
            int last_covered = 0;
            for (int j = 0; j + 1 < bands; ++j) {
                for (int k = 1; k < h; ++k) {
                    if (!(b[j].freq_hz * c < static_cast<float>(k) && static_cast<float>(k) < b[j + 1].freq_hz * c))
                        continue;
                    const float floor = std::min(b[j].level_db, b[j + 1].level_db);
                    const float mean = (M[2 * k] + M[2 * k + 1]) / 2.0f;
                    want[k] = mean < floor ? floor : mean;
                    last_covered = k;
                }
            }
            for (int k = last_covered; k < h; ++k)
                want[k] = M[k * (m / n)];
            want[h] = want[h - 1];

            std::fill(whole.begin(), whole.end(), sentinel);
            erb_spectral_env_interpolation(env, M.data(), whole.data());
            ASSERT_EQ(std::memcmp(whole.data(), want.data(), sizeof(float) * static_cast<size_t>(h + 1)), 0);

            std::copy(M.begin(), M.end(), a.fr->magnitude_db);
            a.fr->voiced = 0;
            std::fill(env->env_input, env->env_input + h + 1, sentinel);
            analyzer_calculate_spectral_envelope(env, a.fr.get());
            ASSERT_EQ(std::memcmp(env->env_input, want.data(), sizeof(float) * static_cast<size_t>(h + 1)), 0);
        }
    }
}

// Band maxima over spectra with NaN bins in every position of a vector: the largest finite value
// of each band's bins, as a scan with `>` finds it.
TEST(SpectralEnvelope, ErbBandMaximaSkipNaN)
{
    Analysis a(48000);
    const int m = a.eng.s->fft_len;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> level(-100.0f, 0.0f);
    std::vector<float> M(m);
    for (int trial = 0; trial < 20; ++trial) {
        for (float& v : M)
            v = level(rng);
        for (int i = trial % 9; i < m; i += 7 + trial % 5)
            M[i] = std::nanf("");
        compute_erb_maxima(a.env.get(), M.data());
        int i = 0;
        for (int j = 0; j < a.env->erb_band_count; ++j) {
            const int end = std::min(static_cast<int>(std::lround(a.env->erb_bands[j].bin)), m - 1);
            float best = -99999.0f;
            for (int k = i; k <= end; ++k)
                if (M[k] > best)
                    best = M[k];
            i = std::max(i, end);
            ASSERT_EQ(a.env->erb_bands[j].level_db, best) << "band " << j << " trial " << trial;
        }
    }
}

// The steps of a voiced and an unvoiced hop never allocate.
TEST(SpectralEnvelope, NoAllocationPerHop)
{
    Analysis a(44100);
    const int n = a.eng.s->frame_len;
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i)
        x[i] = 0.1 * std::sin(2 * M_PI * 180.0 * i / 44100.0) + 0.05 * std::sin(2 * M_PI * 360.0 * i / 44100.0);
    a.voiced_hop(x, 180.0f, 5000.0f);
    EXPECT_NO_ALLOCATIONS({
        compute_partial_magnitude_deltas(a.env.get(), a.fr.get());
        analyzer_calculate_spectral_envelope(a.env.get(), a.fr.get());
        lf_analyze(a.env.get(), a.fr.get());
        analyzer_compute_vtf(a.env.get(), a.fr.get());
        analyzer_compute_excitation_db(a.env.get(), a.fr.get());
        a.fr->voiced = 0;
        analyzer_calculate_spectral_envelope(a.env.get(), a.fr.get());
    });
}

// The operations the hop does not use.
TEST(SpectralEnvelope, SideOperations)
{
    // The older lifter: 1 at 0, zero from the first weight below 0.01 on.
    std::vector<float> c(100, 1.0f);
    sync_lifter_old(c.data(), 100, 48000, 1000.0f);  // P = 48
    EXPECT_EQ(c[0], 1.0f);
    EXPECT_NEAR(c[24], 2.0 / M_PI * 1.36, 1e-5);
    EXPECT_GT(c[46], 0.0f);
    EXPECT_EQ(c[48], 0.0f);
    EXPECT_EQ(c[99], 0.0f);
    std::vector<float> table(1025);
    compute_sync_lookup(table.data());
    EXPECT_EQ(table[0], 1.0f);
    EXPECT_NEAR(table[512], 2.0 / M_PI * 1.36, 1e-6);
    EXPECT_NEAR(table[1024], 0.0f, 1e-6);

    float v[5] = {10.0f, 15.0f, 19.0f, 25.0f, 40.0f};
    analyzer_compress_vtf_response(v, 5);
    EXPECT_EQ(v[0], 10.0f);
    EXPECT_EQ(v[1], 15.0f);
    EXPECT_EQ(v[2], 17.0f);
    EXPECT_EQ(v[3], 20.0f);
    EXPECT_FLOAT_EQ(v[4], 20.0f + 7.5f * 0.3f);

    // The fit error of one row, signed and absolute, with its floor.
    float A[4];
    for (int k = 0; k < 4; ++k)
        A[k] = LF_MODEL_MAG_DIF[50][k] - 5.0f;
    A[1] += 2.0f;
    A[2] -= 20.0f;
    EXPECT_FLOAT_EQ(evaluate_function(A, 50, 4, -5.0f, 0.0f, -10.0f, false), (0.0f + 2.0f - 10.0f + 0.0f) / 4.0f);
    EXPECT_FLOAT_EQ(evaluate_function(A, 50, 4, -5.0f, 0.0f, -10.0f, true), (2.0f + 10.0f) / 4.0f);

    // interpolate_peaks is envelope step 2 on its own: linear in dB between peaks.
    Analysis a(48000);
    a.fr->peak_count = 3;
    a.fr->vco_hz = 10000.0f;
    a.fr->peaks[0] = {468.75f, -10.0f, 1.0f, 0.0f};   // frame bin 10
    a.fr->peaks[1] = {937.5f, -30.0f, 2.0f, 0.0f};    // frame bin 20
    a.fr->peaks[2] = {1406.25f, -20.0f, 3.0f, 0.0f};  // frame bin 30
    std::vector<float> q(a.eng.s->fft_len, -99.0f);
    interpolate_peaks(a.env.get(), a.fr.get(), q.data());
    EXPECT_EQ(q[0], -10.0f);
    EXPECT_EQ(q[10], -10.0f);
    EXPECT_FLOAT_EQ(q[15], -20.0f);
    EXPECT_FLOAT_EQ(q[25], -25.0f);
    EXPECT_EQ(q[30], -99.0f);
    EXPECT_EQ(q[a.eng.s->frame_len - 15], q[15]);
}

}  // namespace
