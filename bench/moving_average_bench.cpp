#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "vocoder/kesh_util.h"

namespace {

// The centred moving average over a rough dB profile: n values in range(0), width in range(1)
// (the noise profile's smoothing: 1023 values, 11 wide; the vocal-tract filter's: 512, 128 and 42).
void BM_MovingAverage(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int width = static_cast<int>(state.range(1));
    std::vector<float> src(static_cast<size_t>(n)), dst(static_cast<size_t>(n));
    uint32_t seed = 5;
    for (float& v : src) {
        seed = seed * 1664525u + 1013904223u;
        v = -60.0f + 40.0f * static_cast<float>(seed >> 8) / 16777216.0f;
    }
    for (auto _ : state) {
        kesh_util_mov_avg_filter(src.data(), n, dst.data(), width);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_MovingAverage)->Args({1023, 11})->Args({512, 128})->Args({512, 42});
