#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "../tools/pitch-eval/pitch_feed.h"
#include "vocoder/pitch_detection.h"

namespace {

// One analysis hop of the pitch detector in the analyzer's order (autocorrelation, both
// correlation measures, template match with candidates, history decay and weighting) on a sung
// vowel-like frame. The long frame's spectrum is the analyzer's work and is made once outside.
void BM_PitchDetectionHop(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    setup* s = pitch_feed::make_setup(rate);
    pitch_detection_state* pd = s ? pitch_detection_init(s) : nullptr;
    if (!pd) {
        state.SkipWithError("no detector at this rate");
        std::free(s);
        return;
    }
    pitch_feed::Feed feed(s);
    for (int i = 0; i < s->span; ++i) {
        double v = 0.0;
        for (int h = 1; h <= 20; ++h)
            v += std::sin(2.0 * M_PI * h * 196.0 * i / rate + 0.7 * h) / h;
        feed.long_frame[i] = static_cast<float>(0.2 * v);
    }
    feed.spectrum();
    pitch_candidates candidates{};
    for (auto _ : state) {
        pitch_detection_ac_via_fft2(pd, feed.long_frame.data());
        benchmark::DoNotOptimize(pitch_detection_get_max_correlation_val(pd));
        benchmark::DoNotOptimize(pitch_detection_get_max_correlation_val_hpf(pd));
        const float f0 = pitch_detection_run(pd, feed.long_frame.data(), feed.magnitude.data(), &candidates);
        pitch_detection_apply_decay_to_history(pd);
        pitch_detection_weight_history(pd, f0, 0.0f);
        benchmark::DoNotOptimize(f0);
    }
    state.counters["candidates"] = candidates.count;
    pitch_detection_destroy(pd);
    std::free(s);
}

}  // namespace

BENCHMARK(BM_PitchDetectionHop)->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond);
