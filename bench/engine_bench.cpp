// The whole engine per second of audio: CPU seconds spent per second processed (the counter
// cpu_s_per_audio_s), for the lead-only correction preset at 44.1 and 48 kHz and for a preset
// with two groups, four kinds of voice and every group effect on.
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_setup.h"
#include "kit/denormals.h"
#include "vocoder/engine_api.h"
#include "vocoder/preset_io.h"
#include "vocoder/setup.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// One second of a sung-like line: 12 harmonics of a note with vibrato, notes every 0.5 s.
std::vector<float> sung_second(int rate)
{
    std::vector<float> x(static_cast<size_t>(rate));
    double phase = 0.0;
    for (int i = 0; i < rate; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double midi = (t < 0.5 ? 57.3 : 60.7) + 0.3 * std::sin(2.0 * kPi * 5.5 * t);
        phase = std::fmod(phase + 2.0 * kPi * 440.0 * std::pow(2.0, (midi - 69.0) / 12.0) / rate, 2.0 * kPi);
        double v = 0.0;
        for (int k = 1; k <= 12; ++k)
            v += std::sin(k * phase) / k;
        x[static_cast<size_t>(i)] = static_cast<float>(0.2 * v);
    }
    return x;
}

void engine_second(benchmark::State& state, const std::string& preset)
{
    const int rate = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    engine_api_state* e = engine_api_init(bench_setup(rate, block));
    if (!e || engine_api_load_preset_from_file(e, (std::string(LUMORA_SOURCE_DIR) + "/" + preset).c_str()) !=
                  PRESET_LOADED) {
        state.SkipWithError("no engine or preset");
        if (e)
            engine_api_destroy(e);
        return;
    }
    engine_api_set_pitch_correction_strength(e, 1.0f);
    engine_api_set_use_internal_sequencer(e, 1);
    const std::vector<float> second = sung_second(rate);
    std::vector<float> in(second), l(second.size()), r(second.size());
    kit::ScopedNoDenormals no_denormals;
    for (auto _ : state) {
        in = second;
        for (size_t pos = 0; pos < in.size(); pos += static_cast<size_t>(block)) {
            const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(block), in.size() - pos));
            engine_api_process(e, in.data() + pos, l.data() + pos, r.data() + pos, n);
        }
        benchmark::DoNotOptimize(l.data());
        benchmark::ClobberMemory();
    }
    // One second of audio per iteration: the inverted rate is CPU seconds per audio second.
    state.counters["cpu_s_per_audio_s"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    engine_api_destroy(e);
}

void BM_EngineLeadCorrection(benchmark::State& state)
{
    engine_second(state, "tests/engine/data/lead_correction.json");
}

void BM_EngineEveryGroupEffect(benchmark::State& state)
{
    engine_second(state, "tests/presets/roundtrip/voices_and_groups.json");
}

}  // namespace

BENCHMARK(BM_EngineLeadCorrection)->Args({44100, 512})->Args({48000, 512})->Args({48000, 64})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineEveryGroupEffect)->Args({48000, 512})->Unit(benchmark::kMillisecond);
