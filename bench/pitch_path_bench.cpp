#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "vocoder/kesh_util.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/pitch_detection.h"
#include "vocoder/pitch_trajectory.h"
#include "vocoder/pitch_viterbi.h"
#include "vocoder/setup.h"

namespace {

// A sung line's candidates: ten per hop (the pitch, its octaves and fifths, a few strays) over
// a pitch wandering by vibrato and note changes, with a few unvoiced stretches.
std::vector<pitch_candidates> sung_candidates(int frames)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<pitch_candidates> recs(static_cast<size_t>(frames));
    for (int t = 0; t < frames; ++t) {
        pitch_candidates& r = recs[static_cast<size_t>(t)];
        const bool voiced = (t / 80) % 5 != 4;
        r.voicedness = voiced ? 0.9f + 0.1f * u(rng) : 0.1f * u(rng);
        const float f0 = 110.0f * std::exp2(static_cast<float>((t / 40) % 12) / 12.0f +
                                            0.02f * std::sin(0.5f * static_cast<float>(t)));
        const float ratios[] = {1.0f, 0.5f, 2.0f, 1.5f, 0.75f, 3.0f, 0.333f, 4.0f};
        for (float ratio : ratios)
            r.candidates[r.count++] = {f0 * ratio, (voiced ? 10.0f : 2.0f) * u(rng) / ratio};
        r.candidates[r.count++] = {60.0f + 1500.0f * u(rng), u(rng)};
        r.candidates[r.count++] = {60.0f + 1500.0f * u(rng), u(rng)};
    }
    return recs;
}

// The decoder with the default configuration (137 voiced states); items are frames.
void BM_PitchViterbiDecode(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    const std::vector<pitch_candidates> recs = sung_candidates(frames);
    std::vector<pitch_trajectory_frame> out(static_cast<size_t>(frames));
    pitch_viterbi_config c;
    pitch_viterbi_default_config(&c);
    for (auto _ : state) {
        const int n = pitch_viterbi_decode(recs.data(), frames, &c, out.data(), nullptr);
        if (n != frames)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * frames);
    state.counters["states"] = pitch_viterbi_num_voiced_states(&c);
}

// One voiced hop's trajectory-steered note choice at 48 kHz (hop 512) on a 10 ms trajectory,
// with the input moving to the next note each hop, so the look-ahead and its histogram run.
void BM_PitchCorrectionTrajectoryWeightingHop(benchmark::State& state)
{
    setup* s = setup_builder_get_standard_setup(48000);
    pitch_correction_state* pc = s ? pitch_correction_init(s) : nullptr;
    if (!pc) {
        state.SkipWithError("no pitch corrector");
        std::free(s);
        return;
    }
    pitch_correction_set_scale(pc, all_scales[7].intervals, all_scales[7].size);
    pitch_correction_set_key(pc, 0);
    const uint32_t frames = 6000;
    pitch_trajectory* t = pitch_trajectory_create(48000, 480, frames);
    for (uint32_t i = 0; i < frames; ++i)
        t->frames[i] = {midi_to_freq(60.0f + static_cast<float>((i / 30) % 2) * 2.0f), 1.0f};
    int64_t frame = 0;
    for (auto _ : state) {
        const float m = freq_to_midi(t->frames[frame].f0);
        pitch_correction_decay_evidence(pc, true);
        pc->current_note = 48;  // keep moving: C4 → D4 on every hop in the D stretches
        benchmark::DoNotOptimize(pitch_correction_trajectory_weighting(pc, false, t, frame, m));
        frame = (frame + 1) % (frames - 100);
    }
    pitch_trajectory_destroy(t);
    pitch_correction_destroy(pc);
    std::free(s);
}

}  // namespace

BENCHMARK(BM_PitchViterbiDecode)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PitchCorrectionTrajectoryWeightingHop)->Unit(benchmark::kNanosecond);
