#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "vocoder/kesh_util.h"
#include "bench_setup.h"
#include "vocoder/vco.h"

namespace {


// One voiced hop's cut-off estimate (two transforms of the mirrored log spectrum and the comb
// scan) at the rate in range(0) and f0 in range(1): harmonic ripple up to 5 kHz with a falling
// tilt, noise ±6 dB above it, so the scan runs to about 5 kHz as it does on a sung vowel.
void BM_VcoEstimate(benchmark::State& state)
{
    setup* s = bench_setup(static_cast<int>(state.range(0)));
    cos_table* table = init_cos_table();
    vco* v = s && table ? vco_init(s, nullptr, table) : nullptr;
    if (!v) {
        state.SkipWithError("no cut-off estimate at this rate");
        if (table)
            free_cos_table(table);
        std::free(s);
        return;
    }
    const float f0 = static_cast<float>(state.range(1));
    const int n = s->fft_len;
    std::mt19937 g(7);
    std::uniform_real_distribution<float> u(-6.0f, 6.0f);
    std::vector<float> x(static_cast<size_t>(n / 2 + 1));
    for (int i = 0; i <= n / 2; ++i) {
        const float hz = static_cast<float>(i) * s->bin_hz;
        x[static_cast<size_t>(i)] = hz < 5000.0f ? -50.0f + 15.0f * std::cos(6.2831853f * hz / f0) - 0.002f * hz
                                                 : -70.0f + u(g);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(vco_estimate(v, x.data(), f0));
        benchmark::ClobberMemory();
    }
    vco_destroy(v);
    free_cos_table(table);
    std::free(s);
}

}  // namespace

BENCHMARK(BM_VcoEstimate)->Args({44100, 150})->Args({48000, 150})->Args({48000, 300})->Unit(benchmark::kMicrosecond);
