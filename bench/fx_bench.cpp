// Throughput of each effect class: stereo frames per second at 48 kHz in 512-frame blocks, in
// place, switched on and past its fade.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "fx/Compressor.h"
#include "fx/Compressor2.h"
#include "fx/Delay.h"
#include "fx/Limiter.h"
#include "fx/NBandEQ.h"
#include "fx/Reverb.h"
#include "kit/denormals.h"

namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kBlock = 512;

// Returns interleaved stereo, so 512 frames give 1024 floats. The fixed seed makes each run's
// input identical. The top 24 bits of the state map to -0.5 up to just under 0.5; the first value
// is about -0.26.
std::vector<float> noise(unsigned frames)
{
    std::vector<float> x(2 * size_t(frames));
    uint32_t s = 1;
    for (float& v : x) {
        s = s * 1664525u + 1013904223u;
        v = float(double(s >> 8) / double(1u << 24) - 0.5);
    }
    return x;
}

template <class Effect>
void run(benchmark::State& state, Effect& fx)
{
    kit::ScopedNoDenormals noDenormals;
    const std::vector<float> source = noise(kBlock);
    std::vector<float> buf = source;
    fx.enabled = true;
    // Four untimed blocks, 2048 frames or about 43 ms, let the switch-on fade finish before timing
    // starts.
    for (int k = 0; k < 4; ++k)
        fx.process(buf.data(), buf.data(), kBlock);
    for (auto _ : state) {
        // The effect works in place, so without this copy it would be fed its own output on each
        // pass. The copy is part of the measured time.
        buf = source;
        benchmark::DoNotOptimize(fx.process(buf.data(), buf.data(), kBlock));
        benchmark::ClobberMemory();
    }
    // Counts stereo frames, not single samples; the cast comes first so the product is 64-bit.
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlock);
}

void BM_Compressor(benchmark::State& state)
{
    Compressor fx(kRate);
    fx.thresholdDb = -20.0f;
    fx.hpCutoff = 100.0f;
    run(state, fx);
}

void BM_Compressor2(benchmark::State& state)
{
    Compressor2 fx(kRate);
    fx.thresholdDb = -20.0f;
    run(state, fx);
}

void BM_Limiter(benchmark::State& state)
{
    Limiter fx(kRate);
    fx.thresholdDb = -6.0f;
    run(state, fx);
}

void BM_Reverb(benchmark::State& state)
{
    Reverb fx(kRate, 96000);
    fx.preDelayMs = 20.0f;
    fx.lowCutHz = 150.0f;
    run(state, fx);
}

// The lines and the blend alone, as the mastering chain's starters run it.
void BM_ReverbNoLowCut(benchmark::State& state)
{
    // The low cut keeps its constructor default here, where BM_Reverb sets 150 Hz.
    Reverb fx(kRate, 96000);
    fx.preDelayMs = 20.0f;
    run(state, fx);
}

// The same on the 128-bit path, the one taken without AVX.
void BM_ReverbNoLowCut128(benchmark::State& state)
{
    Reverb fx(kRate, 96000);
    // Set before run(), so the warm-up blocks take the same path as the timed ones.
    fx.useAvx(false);
    fx.preDelayMs = 20.0f;
    run(state, fx);
}

void BM_NBandEQ(benchmark::State& state)
{
    const float freqs[] = {200, 500, 1000, 2000, 3000, 4500, 8000, 0};
    NBandEQ fx(kRate, freqs);
    // Covers the seven non-zero frequencies, alternating -3 dB at 200 Hz, +3 dB at 500 Hz and so
    // on.
    for (unsigned j = 0; j < 7; ++j)
        fx.setGainDb(j, j % 2 ? 3.0f : -3.0f);
    run(state, fx);
}

void BM_Delay(benchmark::State& state)
{
    kit::ScopedNoDenormals noDenormals;
    Delay d(500, 96000, 4096, kRate);
    d.delayMs = 120.0f;
    // Filled once and handed over again on each pass, with no fresh copy or warm-up as in run().
    // The 120 ms delay is 5760 frames, a little over 11 blocks.
    std::vector<float> buf = noise(kBlock);
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.process(buf.data(), int(kBlock)));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlock);
}

}  // namespace

BENCHMARK(BM_Compressor);
BENCHMARK(BM_Compressor2);
BENCHMARK(BM_Limiter);
BENCHMARK(BM_Reverb);
BENCHMARK(BM_ReverbNoLowCut);
BENCHMARK(BM_ReverbNoLowCut128);
BENCHMARK(BM_NBandEQ);
BENCHMARK(BM_Delay);
