#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "vocoder/declip.h"
#include "vocoder/kesh_util.h"

namespace {

// The clipping indicator over one long frame (3072 samples) of a voice-like signal that never clips,
// as every hop computes it. Argument 1: the four-lane path even where AVX2 is there.
void BM_AmpHistogram(benchmark::State& state)
{
    const bool wide = kesh_util_use_wide_lanes(state.range(0) == 0);
    const int n = 3072;
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] =
            0.4f * std::sin(0.021f * static_cast<float>(i)) + 0.2f * std::sin(0.113f * static_cast<float>(i));
    for (auto _ : state)
        benchmark::DoNotOptimize(compute_amp_histogram(x.data(), n));
    state.SetLabel(wide ? "eight lanes" : "four lanes");
    kesh_util_use_wide_lanes(true);
}

}  // namespace

BENCHMARK(BM_AmpHistogram)->Arg(0)->Arg(1)->ArgName("narrow")->Unit(benchmark::kMicrosecond);
