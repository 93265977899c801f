#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "kit/fft.h"
#include "vocoder/analysis_frame.h"
#include "vocoder/analyzer_envelope.h"
#include "vocoder/analyzer_peaks.h"
#include "vocoder/kesh_util.h"
#include "vocoder/lufs.h"
#include "vocoder/phase_vocoder.h"
#include "vocoder/setup.h"
#include "vocoder/window.h"

namespace {

// The timbre steps of one voiced hop at 48 kHz (frame 1024, FFT 2048): peak picking and pruning,
// partial deltas, envelope, Rd fit, vocal-tract filter.
void BM_VoicedHopTimbre(benchmark::State& state)
{
    setup* s = setup_builder_get_standard_setup(48000);
    window_state* ws = window_init(s);
    kit::FFT* fft = kit::FFT::create(s->log2_fft_len);
    phase_vocoder_state* pv = phase_vocoder_init(s);
    analyzer_envelope_state* env = analyzer_envelope_init(s);
    const int n = s->frame_len, m = s->fft_len;
    std::vector<float> mag(m), spectrum(m + 2), envelope(n / 2), vtf(n / 2), vtf_s(n / 2), eml(n / 2);
    analysis_frame f{};
    f.magnitude_db = mag.data();
    f.spectrum = spectrum.data();
    f.envelope = envelope.data();
    f.vtf = vtf.data();
    f.vtf_smoothed = vtf_s.data();
    f.envelope_minus_lip = eml.data();
    f.voiced = 1;
    f.f0 = 180.0f;
    f.vco_hz = 6000.0f;

    // A harmonic tone's Hann spectrum in the analysis's layout.
    std::vector<float> re(m / 2, 0.0f), im(m / 2, 0.0f), x(m, 0.0f);
    for (int i = 0; i < n; ++i) {
        double v = 0.0;
        for (int k = 1; k * 180.0 < 10000.0; ++k)
            v += 0.2 / k * std::sin(2 * M_PI * 180.0 * k * i / 48000.0 + k);
        x[i] = static_cast<float>(v) * ws->hann[i];
    }
    for (int i = 0; i < m / 2; ++i) {
        re[i] = x[2 * i];
        im[i] = x[2 * i + 1];
    }
    fft->polar_forward(re.data(), im.data());
    for (int i = 0; i < m / 2; ++i) {
        mag[i] = std::max(20.0f * std::log10(re[i] + 1e-12f) - ws->hann_normalizer, -120.0f);
        spectrum[2 * i] = re[i] * std::cos(im[i]);
        spectrum[2 * i + 1] = re[i] * std::sin(im[i]);
    }
    for (int k = 1; k < m / 2; ++k)
        mag[m - k] = mag[k];

    for (auto _ : state) {
        f.peak_count = phase_vocoder_track_peaks(pv, f.magnitude_db, f.spectrum, f.peaks, ANALYSIS_MAX_PEAKS, f.f0,
                                                 s->bin_hz, m);
        analyzer_prune_peaks(&f);
        compute_partial_magnitude_deltas(env, &f);
        analyzer_calculate_spectral_envelope(env, &f);
        lf_analyze(env, &f);
        analyzer_compute_vtf(env, &f);
        benchmark::DoNotOptimize(f.vtf[10]);
    }
    analyzer_envelope_destroy(env);
    phase_vocoder_destroy(pv);
    delete fft;
    window_destroy(ws);
    std::free(s);
}
BENCHMARK(BM_VoicedHopTimbre);

// A hop's 1024 spectrum magnitudes to logarithms. 0: libm's log10f per bin; 1: the exactly
// rounded log10 per bin; 2: the same, four bins at a time (the same bits); 3: the vectorising
// log2 per bin; 4: the same four at a time; 5: the extremes of a 1024-sample frame (abs max, min);
// 6: the log10 array, then a 1024-sample frame's serial sum after it; 7: the same sum inside the
// log10 array's pass. Second argument 1: the four-lane path even where AVX2 is there.
void BM_SpectrumLogs(benchmark::State& state)
{
    const int kind = static_cast<int>(state.range(0));
    const bool wide = kesh_util_use_wide_lanes(state.range(1) == 0);
    std::vector<float> m(1024), y(1024), frame(1024);
    for (int k = 0; k < 1024; ++k)
        frame[k] = static_cast<float>(0.3 * std::sin(0.05 * k) * (0.5 - 0.5 * std::cos(2.0 * M_PI * k / 1024.0)));
    for (int k = 0; k < 1024; ++k)
        m[k] = static_cast<float>(0.5 + 200.0 * std::fabs(std::sin(0.37 * k)) / (1.0 + 0.02 * k));
    for (auto _ : state) {
        switch (kind) {
        case 0:
            for (int k = 0; k < 1024; ++k)
                y[k] = std::log10(m[k]);
            break;
        case 1:
            for (int k = 0; k < 1024; ++k)
                y[k] = kesh_util_log10f(m[k]);
            break;
        case 2:
            kesh_util_log10f_array(m.data(), y.data(), 1024);
            break;
        case 3:
            for (int k = 0; k < 1024; ++k)
                y[k] = kesh_util_log2(m[k]);
            break;
        case 4:
            kesh_util_log2_array(m.data(), y.data(), 1024);
            break;
        case 6: {
            kesh_util_log10f_array(m.data(), y.data(), 1024);
            float sum = 0.0f;
            for (int k = 0; k < 1024; ++k)
                sum += frame[k];
            y[0] = sum;
            break;
        }
        case 7:
            y[0] = kesh_util_log10f_array_and_sum(m.data(), y.data(), 1024, frame.data(), 1024, 0.0f);
            break;
        default:
            y[0] = kesh_util_get_abs_max(m.data(), 1024);
            y[1] = kesh_util_get_min(m.data(), 1024);
        }
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(wide ? "eight lanes" : "four lanes");
    kesh_util_use_wide_lanes(true);
}
BENCHMARK(BM_SpectrumLogs)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1}})->ArgNames({"kind", "narrow"});

// One 512-frame stereo vector through the loudness meter (K-weighting of both channels).
void BM_LoudnessVector(benchmark::State& state)
{
    lufs_calc* m = lufs_init(48000, 512, LUFS_KIND_FULL_TRACK);
    std::vector<float> x(1024);
    for (int i = 0; i < 512; ++i)
        x[2 * i] = x[2 * i + 1] = static_cast<float>(0.1 * std::sin(0.13 * i));
    for (auto _ : state) {
        lufs_process(m, x.data(), 512);
        benchmark::DoNotOptimize(m->vector_counter);
    }
    lufs_destroy(m);
}
BENCHMARK(BM_LoudnessVector);

}  // namespace
