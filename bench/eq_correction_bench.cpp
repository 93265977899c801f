#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "vocoder/analysis_frame.h"
#include "vocoder/compressor.h"
#include "vocoder/corrective_eq.h"
#include "vocoder/eq_analyzer.h"
#include "vocoder/kesh_util.h"
#include "bench_setup.h"

namespace {


// One hop added to the EQ statistics (normalisation, 40-band mel reduction, sums) at the rate in
// range(0), over hops of varied pitch and Rd.
void BM_EqAnalyzerUpdate(benchmark::State& state)
{
    setup* s = bench_setup(static_cast<int>(state.range(0)));
    eq_analyzer_state* an = s ? eq_analyzer_init(s) : nullptr;
    if (!an) {
        state.SkipWithError("no analyzer at this rate");
        std::free(s);
        return;
    }
    std::mt19937 g(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> envelope(static_cast<size_t>(s->frame_len / 2));
    for (size_t i = 0; i < envelope.size(); ++i)
        envelope[i] = -20.0f - 40.0f * static_cast<float>(i) / envelope.size() + 3.0f * u(g);
    analysis_frame fr{};
    fr.envelope = envelope.data();
    fr.voiced = 1;
    fr.level_db = -18.0f;
    fr.correlation = 0.95f;
    int i = 0;
    for (auto _ : state) {
        fr.f0 = midi_to_freq(40.0f + static_cast<float>(i % 40));
        fr.rd = 0.4f + 0.05f * static_cast<float>(i % 47);
        eq_analyzer_update(an, &fr);
        ++i;
    }
    benchmark::DoNotOptimize(an->total_records);
    eq_analyzer_destroy(an);
    std::free(s);
}

// Creating the corrective EQ, which parses the built-in reference document (what every engine
// creation pays), at the rate in range(0).
void BM_CorrectiveEqInit(benchmark::State& state)
{
    setup* s = bench_setup(static_cast<int>(state.range(0)));
    if (!s) {
        state.SkipWithError("no setup at this rate");
        return;
    }
    for (auto _ : state) {
        corrective_eq_state* eq = corrective_eq_init(s);
        benchmark::DoNotOptimize(eq);
        corrective_eq_destroy(eq);
    }
    std::free(s);
}

// The engine compressor over 512 samples of a sine that moves through the knee.
void BM_EngineCompressor512(benchmark::State& state)
{
    compressor_state* c = compressor_init();
    std::vector<float> x(512), work(512);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>((0.05 + 0.9 * static_cast<double>(i) / 512.0) * std::sin(0.0627 * static_cast<double>(i)));
    for (auto _ : state) {
        work = x;
        compressor_compress(c, work.data(), 512);
        benchmark::DoNotOptimize(work.data());
    }
    compressor_destroy(c);
}

}  // namespace

BENCHMARK(BM_EqAnalyzerUpdate)->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CorrectiveEqInit)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineCompressor512)->Unit(benchmark::kMicrosecond);
