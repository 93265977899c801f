#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "vocoder/declip.h"

namespace {

// The clipping indicator over one long frame (3072 samples, 48 kHz) of a voice-like signal that
// never clips, as every hop computes it.
void BM_AmpHistogram(benchmark::State& state)
{
    const int n = 3072;
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] =
            0.4f * std::sin(0.021f * static_cast<float>(i)) + 0.2f * std::sin(0.113f * static_cast<float>(i));
    for (auto _ : state)
        benchmark::DoNotOptimize(compute_amp_histogram(x.data(), n));
}

}  // namespace

BENCHMARK(BM_AmpHistogram)->Unit(benchmark::kMicrosecond);
