#include <benchmark/benchmark.h>

#include <cstdlib>

#include "vocoder/pitch_correction.h"
#include "vocoder/setup.h"

namespace {

// One voiced hop of pitch correction as the engine runs it: evidence decay, note choice and the
// tuning of all eight voices with harmony steps, over a slowly wandering sung pitch.
void BM_PitchCorrectionHop(benchmark::State& state)
{
    setup* s = setup_builder_get_standard_setup(48000);
    pitch_correction_state* pc = s ? pitch_correction_init(s) : nullptr;
    if (!pc) {
        state.SkipWithError("no pitch corrector");
        std::free(s);
        return;
    }
    pitch_correction_set_scale(pc, all_scales[0].intervals, all_scales[0].size);
    pitch_correction_set_key(pc, 0);
    int harmony[8][12];
    for (int v = 0; v < 8; ++v)
        for (int& h : harmony[v])
            h = v - 3;
    int hop = 0;
    for (auto _ : state) {
        const float m = 60.0f + static_cast<float>(hop % 64) * 0.11f;
        pitch_correction_decay_evidence(pc, true);
        pitch_correction_candidate_weighting(pc, hop == 0, m);
        for (int v = 0; v < 8; ++v) {
            const tune_request r{m, 0.05f, 0.9f, 0, v, harmony[v]};
            benchmark::DoNotOptimize(pitch_correction_tune(pc, &r));
        }
        ++hop;
    }
    pitch_correction_destroy(pc);
    std::free(s);
}

}  // namespace

BENCHMARK(BM_PitchCorrectionHop)->Unit(benchmark::kNanosecond);
