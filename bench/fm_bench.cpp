#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "synths/fm_voice.h"
#include "vocoder/setup.h"
#include "vocoder/tesmar_preset_loader.h"

namespace {

// FM settings that keep every operator of every architecture busy: a bell-like mix of ratios,
// indices and feedback, with the LFO on the indices.
void fill_params(glottal_synth_params* p, int arch)
{
    std::memset(p, 0, sizeof *p);
    p->glottalSynthType = 12;
    p->targetF0 = 220.0f;
    p->levelDb = -12.0f;
    p->fm.fmArchType = arch;
    const float muls[5] = {1.0f, 3.0f, 2.0f, 1.005f, 0.5f};
    for (int n = 0; n < 5; ++n) {
        fm_operator_params& op = p->fm.operators[n];
        op.tuningType = F0_MUL;
        op.f0Mul = muls[n];
        op.modIndex = 2.0f;
        op.feedbackIndex = 0.1f;
        op.ampOutDb = -6.0f;
        op.lfoMulModIndex = 0.5f;
        op.lfoMulFb = 0.05f;
    }
}

// One voiced hop (the standard setup's hop at 48 kHz) of `voices` FM voices, each with the LFO
// step the synthesizer makes per hop. Arguments: architecture, voices.
void BM_FmVoiceHop(benchmark::State& state)
{
    const int arch = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    setup* s = setup_builder_get_standard_setup(48000);
    if (!s) {
        state.SkipWithError("no setup");
        return;
    }
    const int hop = s->hop;
    std::vector<fm_voice_state*> voices;
    std::vector<glottal_synth_params> params(static_cast<size_t>(count));
    for (int v = 0; v < count; ++v) {
        fm_voice_state* fm = fm_voice_init(48000, s->frame_len);
        if (!fm) {
            state.SkipWithError("no voice");
            return;
        }
        fill_params(&params[static_cast<size_t>(v)], arch);
        params[static_cast<size_t>(v)].targetF0 = 220.0f * (1.0f + 0.25f * static_cast<float>(v));
        fm_voice_state_update_check(fm, &params[static_cast<size_t>(v)]);
        voices.push_back(fm);
    }
    std::vector<float> out(static_cast<size_t>(s->frame_len));
    int tick = 0;
    for (auto _ : state) {
        tick = (tick + 1) % 100;
        for (int v = 0; v < count; ++v) {
            fm_voice_set_timing_info(voices[static_cast<size_t>(v)], 0, tick, hop);
            fm_voice_process(voices[static_cast<size_t>(v)], &params[static_cast<size_t>(v)], out.data(), hop);
        }
        benchmark::DoNotOptimize(out.data());
    }
    for (fm_voice_state* fm : voices)
        fm_voice_destroy(fm);
    std::free(s);
}

}  // namespace

BENCHMARK(BM_FmVoiceHop)
    ->ArgNames({"arch", "voices"})
    ->Args({0, 1})->Args({2, 1})->Args({3, 1})->Args({4, 1})->Args({5, 1})->Args({6, 1})
    ->Args({4, 8})->Args({6, 8});
