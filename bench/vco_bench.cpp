#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "../tools/lumora-analyze/analysis_run.h"
#include "kit/fft.h"
#include "vocoder/kesh_util.h"
#include "bench_setup.h"
#include "vocoder/vco.h"
#include "vocoder/voicedness.h"

namespace {

// A cut-off estimate at one rate with its setup and cosine table; ok() is false (and the benchmark
// skipped) when the rate has none.
struct VcoAtRate {
    setup* s = nullptr;
    cos_table* table = nullptr;
    vco* v = nullptr;

    VcoAtRate(benchmark::State& state, int rate)
    {
        s = bench_setup(rate);
        table = init_cos_table();
        v = s && table ? vco_init(s, nullptr, table) : nullptr;
        if (!v)
            state.SkipWithError("no cut-off estimate at this rate");
    }
    ~VcoAtRate()
    {
        if (v)
            vco_destroy(v);
        if (table)
            free_cos_table(table);
        std::free(s);
    }
    VcoAtRate(const VcoAtRate&) = delete;
    VcoAtRate& operator=(const VcoAtRate&) = delete;
    bool ok() const { return v != nullptr; }
};

// A sung vowel's long-frame dB spectrum, bins 0 … fft_len/2 (mirrored above when `mirrored`):
// harmonic ripple up to 5 kHz with a falling tilt, noise ±6 dB above it, so the scan runs to about
// 5 kHz as it does on a sung vowel.
std::vector<float> vowel_db_spectrum(const setup* s, float f0, bool mirrored)
{
    const int n = s->fft_len;
    std::mt19937 g(7);
    std::uniform_real_distribution<float> u(-6.0f, 6.0f);
    std::vector<float> x(static_cast<size_t>(mirrored ? n : n / 2 + 1));
    for (int i = 0; i <= n / 2; ++i) {
        const float hz = static_cast<float>(i) * s->bin_hz;
        x[static_cast<size_t>(i)] = hz < 5000.0f ? -50.0f + 15.0f * std::cos(6.2831853f * hz / f0) - 0.002f * hz
                                                 : -70.0f + u(g);
    }
    if (mirrored)
        for (int i = n / 2 + 1; i < n; ++i)
            x[static_cast<size_t>(i)] = x[static_cast<size_t>(n - i)];
    return x;
}

// One voiced hop's cut-off estimate (two transforms of the mirrored log spectrum and the comb
// scan) at the rate in range(0) and f0 in range(1).
void BM_VcoEstimate(benchmark::State& state)
{
    VcoAtRate e(state, static_cast<int>(state.range(0)));
    if (!e.ok())
        return;
    const float f0 = static_cast<float>(state.range(1));
    const std::vector<float> x = vowel_db_spectrum(e.s, f0, false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vco_estimate(e.v, x.data(), f0));
        benchmark::ClobberMemory();
    }
}

// The same hop started from the voicedness features' transform of the spectrum (as the analyzer
// runs it): the forward transform is not repeated.
void BM_VcoEstimateShared(benchmark::State& state)
{
    VcoAtRate e(state, static_cast<int>(state.range(0)));
    if (!e.ok())
        return;
    const std::unique_ptr<kit::FFT> fft(kit::FFT::create(e.s->log2_fft_len));
    if (!fft) {
        state.SkipWithError("no transform at this rate");
        return;
    }
    const float f0 = static_cast<float>(state.range(1));
    const int n = e.s->fft_len;
    const std::vector<float> x = vowel_db_spectrum(e.s, f0, true);
    double mean = 0.0;
    for (float v : x)
        mean += v;
    mean /= n;
    std::vector<float> centred(static_cast<size_t>(n)), spectrum(static_cast<size_t>(n + 2));
    for (int i = 0; i < n; ++i)
        centred[static_cast<size_t>(i)] = static_cast<float>(x[static_cast<size_t>(i)] - mean);
    fft->forward_r2c(centred.data(), spectrum.data());
    const long_cepstrum shared{x.data(), spectrum.data(), mean};
    for (auto _ : state) {
        benchmark::DoNotOptimize(vco_estimate(e.v, x.data(), f0, &shared));
        benchmark::ClobberMemory();
    }
}

// What the analysis hands the estimate on one voiced hop: the dB spectrum, f0 and the voicedness
// features' transform of that spectrum.
struct VoicedHop {
    std::vector<float> spectrum, transform;
    double mean;
    float f0;
};

// The voiced hops of a sung tone with vibrato whose harmonics fade into breath noise, taken from
// the whole analysis, so the scans run as far as they do on a voice (some to the end of the
// spectrum, some stopping early).
std::vector<VoicedHop> sung_voiced_hops(analysis_run::Engine& e, int rate)
{
    const int count = rate * 3 / 2;
    std::vector<float> x(static_cast<size_t>(count));
    std::mt19937 g(11);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    double phase = 0.0;
    for (int i = 0; i < count; ++i) {
        const double f0 = 196.0 * (1.0 + 0.02 * std::sin(2.0 * M_PI * 5.5 * i / rate));
        phase += 2.0 * M_PI * f0 / rate;
        double v = 0.0;
        for (int h = 1; h * f0 < 0.45 * rate; ++h)
            v += std::sin(h * phase + 0.37 * h * h) / h * std::exp(-h * f0 / 4000.0);
        x[static_cast<size_t>(i)] = static_cast<float>(0.2 * v + 0.002 * nd(g));
    }
    std::vector<VoicedHop> hops;
    const int n = e.s->fft_len;
    e.run(x.data(), count, [&](long, const analysis_frame* fr) {
        const long_cepstrum* lc = voicedness_long_cepstrum(e.an->voicedness_model);
        if (!fr->voiced || !lc || !lc->spectrum || lc->source != e.an->long_log_magnitude)
            return;
        hops.push_back({std::vector<float>(lc->source, lc->source + n),
                        std::vector<float>(lc->spectrum, lc->spectrum + n + 2), lc->mean, fr->f0});
    });
    return hops;
}

// The estimate over every voiced hop of the sung tone, as the analyzer calls it (from the shared
// transform); the time is that of all of them, items per second counts hops. Argument: the rate.
void BM_VcoEstimateSungHops(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    analysis_run::Engine e(rate);
    VcoAtRate v(state, rate);
    if (!e.ok() || !v.ok()) {
        state.SkipWithError("no analysis at this rate");
        return;
    }
    const std::vector<VoicedHop> hops = sung_voiced_hops(e, rate);
    if (hops.empty()) {
        state.SkipWithError("no voiced hops");
        return;
    }
    for (auto _ : state) {
        for (const VoicedHop& hop : hops) {
            const long_cepstrum shared{hop.spectrum.data(), hop.transform.data(), hop.mean};
            benchmark::DoNotOptimize(vco_estimate(v.v, hop.spectrum.data(), hop.f0, &shared));
        }
        benchmark::ClobberMemory();
    }
    state.counters["hops"] = static_cast<double>(hops.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(hops.size()));
}

}  // namespace

BENCHMARK(BM_VcoEstimateSungHops)->Arg(44100)->Arg(48000)->ArgName("rate")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VcoEstimateShared)
    ->Args({44100, 150})
    ->Args({48000, 150})
    ->Args({48000, 300})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VcoEstimate)->Args({44100, 150})->Args({48000, 150})->Args({48000, 300})->Unit(benchmark::kMicrosecond);
