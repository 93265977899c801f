#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "bench_setup.h"
#include "kit/fft.h"
#include "vocoder/analysis_frame.h"
#include "vocoder/analyzer_peaks.h"
#include "vocoder/kesh_util.h"
#include "vocoder/phase_vocoder.h"
#include "vocoder/window.h"

namespace {

// Consecutive voiced hops of a sung tone (196 Hz, vibrato, 25 harmonics rolling off, a noise
// floor) at 48 kHz in the analysis's layout: the dB spectrum with a −120 floor, mirrored, and the
// complex spectrum. Noise maxima between the harmonics fill the peak list as a voice does.
struct Hops {
    // Enough hops that a branch predictor cannot learn the whole sequence, as it cannot in use.
    static constexpr int kCount = 192;
    setup* s = nullptr;
    std::vector<std::vector<float>> magnitude, spectrum;
    std::vector<float> f0;

    // gaps: every fourth harmonic left out and levels below −70 dB held at the floor, as a voice
    // after noise reduction shows (missing partials, flat stretches whose bins are no candidates).
    explicit Hops(bool gaps = false)
    {
        s = bench_setup(48000);
        window_state* ws = window_init(s);
        std::unique_ptr<kit::FFT> fft(kit::FFT::create(s->log2_fft_len));
        const int n = s->frame_len, m = s->fft_len, hop = s->hop;
        std::vector<float> x(static_cast<size_t>(kCount * hop + n));
        std::mt19937 g(9);
        std::normal_distribution<float> nd(0.0f, 0.003f);
        double phase = 0.0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double hz = 196.0 * std::pow(2.0, 0.04 * std::sin(2.0 * M_PI * 5.5 * static_cast<double>(i) / 48000.0));
            phase += hz / 48000.0;
            double v = 0.0;
            for (int k = 1; k <= 25; ++k)
                if (!gaps || k % 4 != 3)
                    v += std::sin(2.0 * M_PI * k * phase + 0.3 * k) * 0.3 / k;
            x[i] = static_cast<float>(v) + nd(g);
        }
        std::vector<float> t(m), re(m / 2), im(m / 2);
        for (int h = 0; h < kCount; ++h) {
            std::fill(t.begin(), t.end(), 0.0f);
            for (int i = 0; i < n; ++i)
                t[i] = x[static_cast<size_t>(h * hop + i)] * ws->hann[i];
            std::vector<float> bins(m + 2), mag(m);
            fft->forward_r2c(t.data(), bins.data());
            for (int i = 0; i < m / 2; ++i) {
                const float a = std::hypot(bins[2 * i], bins[2 * i + 1]);
                const float db = 20.0f * std::log10(2.0f * a) - ws->hann_normalizer;
                mag[i] = std::isfinite(db) && db >= (gaps ? -70.0f : -120.0f) ? db : -120.0f;
            }
            for (int k = 1; k < m / 2; ++k)
                mag[m - k] = mag[k];
            magnitude.push_back(std::move(mag));
            spectrum.push_back(std::move(bins));
            const double centre = h * hop + n / 2;
            f0.push_back(static_cast<float>(196.0 * std::pow(2.0, 0.04 * std::sin(2.0 * M_PI * 5.5 * centre / 48000.0))));
        }
        window_destroy(ws);
    }
    ~Hops() { std::free(s); }
};

// One hop's peak search on the complex spectrum, phase advances against the previous hop's.
void BM_TrackPeaks(benchmark::State& state)
{
    Hops hops;
    phase_vocoder_state* pv = phase_vocoder_init(hops.s);
    std::vector<spectral_peak> out(ANALYSIS_MAX_PEAKS);
    int h = 0;
    long entries = 0;
    for (auto _ : state) {
        const int count = phase_vocoder_track_peaks(pv, hops.magnitude[h].data(), hops.spectrum[h].data(), out.data(),
                                                    ANALYSIS_MAX_PEAKS, hops.f0[h], hops.s->bin_hz, hops.s->fft_len);
        entries += count;
        benchmark::DoNotOptimize(out.data());
        h = (h + 1) % Hops::kCount;
    }
    state.counters["entries"] = benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kAvgIterations);
    phase_vocoder_destroy(pv);
}
BENCHMARK(BM_TrackPeaks);

// The hop's form of the peak step: the search without phases, the spectrum held by reference
// (two buffers taken in turn, as the analysis does), the pruning with origins, then the phases of
// the kept entries alone.
void BM_TrackPruneDeferred(benchmark::State& state)
{
    Hops hops(state.range(0) != 0);
    phase_vocoder_state* pv = phase_vocoder_init(hops.s);
    std::vector<float> buffers[2] = {std::vector<float>(hops.s->fft_len + 2), std::vector<float>(hops.s->fft_len + 2)};
    analysis_frame f{};
    int origin[ANALYSIS_MAX_PEAKS];
    int h = 0, turn = 0;
    long kept = 0;
    for (auto _ : state) {
        if (phase_vocoder_holds(pv, buffers[turn].data()))
            turn ^= 1;
        float* spectrum = buffers[turn].data();
        std::copy(hops.spectrum[h].begin(), hops.spectrum[h].end(), spectrum);
        f.peak_count = phase_vocoder_track_peaks_deferred(pv, hops.magnitude[h].data(), spectrum, f.peaks,
                                                          ANALYSIS_MAX_PEAKS, hops.f0[h], hops.s->bin_hz,
                                                          hops.s->fft_len);
        analyzer_prune_peaks(&f, origin);
        phase_vocoder_peak_phases(pv, spectrum, f.peaks, origin, f.peak_count);
        kept += f.peak_count;
        benchmark::DoNotOptimize(f.peaks);
        h = (h + 1) % Hops::kCount;
    }
    state.counters["kept"] = benchmark::Counter(static_cast<double>(kept), benchmark::Counter::kAvgIterations);
    phase_vocoder_destroy(pv);
}
BENCHMARK(BM_TrackPruneDeferred)->Arg(0)->Arg(1)->ArgName("gaps");

// The same step as it ran before: the search with every entry's phases and the spectrum copied,
// then the pruning (the spectrum copied in too, for the same memory traffic).
void BM_TrackThenPrune(benchmark::State& state)
{
    Hops hops;
    phase_vocoder_state* pv = phase_vocoder_init(hops.s);
    std::vector<float> spectrum(hops.s->fft_len + 2);
    analysis_frame f{};
    int h = 0;
    long kept = 0;
    for (auto _ : state) {
        std::copy(hops.spectrum[h].begin(), hops.spectrum[h].end(), spectrum.begin());
        f.peak_count = phase_vocoder_track_peaks(pv, hops.magnitude[h].data(), spectrum.data(), f.peaks,
                                                 ANALYSIS_MAX_PEAKS, hops.f0[h], hops.s->bin_hz, hops.s->fft_len);
        analyzer_prune_peaks(&f);
        kept += f.peak_count;
        benchmark::DoNotOptimize(f.peaks);
        h = (h + 1) % Hops::kCount;
    }
    state.counters["kept"] = benchmark::Counter(static_cast<double>(kept), benchmark::Counter::kAvgIterations);
    phase_vocoder_destroy(pv);
}
BENCHMARK(BM_TrackThenPrune);

// The pruning of those hops' peak lists (the list copied in each time, as the search leaves it).
void BM_PrunePeaks(benchmark::State& state)
{
    Hops hops;
    phase_vocoder_state* pv = phase_vocoder_init(hops.s);
    std::vector<analysis_frame> lists(Hops::kCount);
    for (int h = 0; h < Hops::kCount; ++h)
        lists[h].peak_count = phase_vocoder_track_peaks(pv, hops.magnitude[h].data(), hops.spectrum[h].data(),
                                                        lists[h].peaks, ANALYSIS_MAX_PEAKS, hops.f0[h],
                                                        hops.s->bin_hz, hops.s->fft_len);
    phase_vocoder_destroy(pv);
    analysis_frame f{};
    int h = 0;
    long kept = 0;
    for (auto _ : state) {
        f.peak_count = lists[h].peak_count;
        std::copy(lists[h].peaks, lists[h].peaks + f.peak_count, f.peaks);
        analyzer_prune_peaks(&f);
        kept += f.peak_count;
        benchmark::DoNotOptimize(f.peaks);
        h = (h + 1) % Hops::kCount;
    }
    state.counters["kept"] = benchmark::Counter(static_cast<double>(kept), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PrunePeaks);

// A batch of angles the size of a hop's phase work (about 400), libm one at a time and the batch.
void BM_Atan2(benchmark::State& state)
{
    const int n = 400;
    std::mt19937 g(1);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> y(n), x(n), out(n);
    for (int i = 0; i < n; ++i) {
        y[i] = nd(g);
        x[i] = nd(g);
    }
    // 1: the batch as the processor allows; 2: its two-lane form.
    const bool batch = state.range(0) != 0;
    kesh_util_use_wide_lanes(state.range(0) == 1);
    for (auto _ : state) {
        if (batch) {
            phase_vocoder_atan2(y.data(), x.data(), out.data(), n);
        } else {
            for (int i = 0; i < n; ++i)
                out[i] = std::atan2(y[i], x[i]);
        }
        benchmark::DoNotOptimize(out.data());
    }
    kesh_util_use_wide_lanes(true);
}
BENCHMARK(BM_Atan2)->Arg(0)->Arg(1)->Arg(2)->ArgName("batch");

}  // namespace
