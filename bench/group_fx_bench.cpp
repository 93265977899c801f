// Throughput of each voice-group effect: samples per second of one group (stereo) at 48 kHz in
// 256-sample chunks, in place, switched on.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bench_setup.h"
#include "kit/denormals.h"
#include "vocoder/arc_tan_distortion.h"
#include "vocoder/chopper.h"
#include "vocoder/chorus.h"
#include "vocoder/ring_mod.h"
#include "vocoder/vibrato.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChunk = 256;

// Returns one channel of n samples. The seed is taken by value, so equal seeds give equal noise
// and callers vary it for different channels.
std::vector<float> noise(int n, uint32_t seed)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = float(double(seed >> 8) / double(1u << 24) - 0.5);
    }
    return x;
}


// Runs process(left, right) over fresh copies of a noise chunk.
template <class Process>
void run(benchmark::State& state, Process process)
{
    kit::ScopedNoDenormals noDenormals;
    // Different seeds keep left and right from being the same signal.
    const std::vector<float> sl = noise(kChunk, 1), sr = noise(kChunk, 2);
    std::vector<float> l = sl, r = sr;
    for (auto _ : state) {
        // Restores the input that the effect overwrote in place. The sizes match, so the
        // assignments reuse the existing storage and allocate nothing while timed.
        l = sl;
        r = sr;
        process(l.data(), r.data());
        benchmark::ClobberMemory();
    }
    // Counts samples per channel: one pass adds 256, although both channels are processed.
    state.SetItemsProcessed(int64_t(state.iterations()) * kChunk);
}

void BM_Distortion(benchmark::State& state)
{
    arc_tan_distortion_state* d = arc_tan_distortion_init();
    resynth_group g{};
    g.distortionOn = 1;
    g.distortionFunction = int(state.range(0));
    g.distortionMultiplier = 4.0f;
    g.distortionPostGain = 0.5f;
    // Captures by reference, which works because run() returns before the state and the group go
    // out of scope.
    run(state, [&](float* l, float* r) { arc_tan_distortion_process(d, &g, l, r, kChunk); });
    arc_tan_distortion_destroy(d);
}

void BM_Vibrato(benchmark::State& state)
{
    vibrato_state* v = vibrato_init(kRate, kChunk);
    vibrato_set_enabled(v, 1);
    vibrato_set_rate_and_depth(v, 5.0f, 0.1f);
    run(state, [&](float* l, float* r) { vibrato_process(v, l, r, kChunk); });
    vibrato_destroy(v);
}

void BM_RingMod(benchmark::State& state)
{
    setup* s = bench_setup(kRate, kChunk);
    ring_mod_state* rm = ring_mod_init(s);
    ring_mod_set_enabled(rm, 1);
    run(state, [&](float* l, float* r) { ring_mod_process(rm, l, r, kChunk, 220.0f); });
    ring_mod_destroy(rm);
    std::free(s);
}

void BM_Chorus(benchmark::State& state)
{
    chorus_state* ch = chorus_init(kRate);
    resynth_group g{};
    g.chorusEnabled = 1;
    g.chorusLfoPeriodBeats = 4.0f;
    g.chorusLfoDepthSec = 0.01f;
    g.chorusFbLeftDb = g.chorusFbRightDb = -3.0f;
    g.chorusWetMixLeftDb = g.chorusWetMixRightDb = -3.0f;
    // Called once, after the fields are filled and before run(), so parameter set-up is not timed.
    chorus_set_params(ch, &g);
    run(state, [&](float* l, float* r) { chorus_process(ch, l, r, kChunk); });
    chorus_destroy(ch);
}

void BM_Chopper(benchmark::State& state)
{
    setup* s = bench_setup(kRate, kChunk);
    chopper_state* gate = chopper_init(s);
    resynth_group g{};
    g.chopperOn = 1;
    // Turns on every entry of the array, not just the 16 covered by the length below.
    for (int& step : g.gateSequencer)
        step = 1;
    g.gateSequencerLength = 16;
    g.gateAttackTime = g.gateHoldTime = g.gateReleaseTime = 0.2f;
    chopper_set_bpm(gate, 120.0f);
    chopper_set_preset(gate, &g);
    // Lives outside the lambda and is captured by reference, so it carries on from one chunk to
    // the next.
    int tick = 0;
    run(state, [&](float* l, float* r) {
        // Splits the counter into a step and a hundredth of it: 257 gives 2 and 57. It advances
        // once per chunk and wraps after 3199, so the step runs from 0 to 31. This call is timed
        // along with the processing.
        chopper_set_tick(gate, tick / 100, tick % 100, 0.1f);
        tick = (tick + 1) % 3200;
        chopper_process(gate, l, r, kChunk);
    });
    // Destroyed before the setup it was created from is freed.
    chopper_destroy(gate);
    std::free(s);
}

}  // namespace

// Both ends are included, so this makes eight runs, each passing its number to distortionFunction.
BENCHMARK(BM_Distortion)->DenseRange(1, 8)->ArgName("function");
BENCHMARK(BM_Vibrato);
BENCHMARK(BM_RingMod);
BENCHMARK(BM_Chorus);
BENCHMARK(BM_Chopper);
