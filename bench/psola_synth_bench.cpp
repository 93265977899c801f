#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "vocoder/analysis_frame.h"
#include "vocoder/lf_synth.h"
#include "vocoder/psola_synth.h"
#include "vocoder/setup.h"
#include "vocoder/tesmar_preset_loader.h"

namespace {

// One hop of the PSOLA synthesizer for 1 or 8 voices (harmony a scale step apart around a sung
// 180 Hz) over a steady glottal pulse train with its pitch marks. Arguments: voices, rate, shaping
// (0 every shaping key off, 1 every shaping step on, with breath noise from a whisper table), tract
// (1: the frame carries a vocal-tract filter, as the analysis gives, and the tract's phase is taken
// out of the source once per frame; 0: it does not).
void BM_PsolaSynthHop(benchmark::State& state)
{
    const int voices = static_cast<int>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    const bool shaped = state.range(2) != 0;
    const bool tract = state.range(3) != 0;
    setup* s = setup_builder_get_standard_setup(rate);
    psola_synth_state* ps = s ? psola_synth_create(s) : nullptr;
    if (!ps) {
        state.SkipWithError("no synthesizer");
        return;
    }
    const int span = s->span;
    const double f0 = 180.0;
    const double period = rate / f0;
    std::vector<float> glottal(static_cast<size_t>(span)), whisper(WHISPER_TABLE_LENGTH);
    for (size_t i = 0; i < whisper.size(); ++i)
        whisper[i] = static_cast<float>(std::sin(0.7 * static_cast<double>(i)) * 0.3);
    if (shaped)
        psola_set_whisper_buffer(ps, whisper.data());
    analysis_frame fr{};
    fr.voiced = 1;
    fr.f0 = static_cast<float>(f0);
    fr.min_sample = -0.5f;
    fr.glottal_signal = glottal.data();
    fr.long_frame = glottal.data();
    std::vector<float> vtf(static_cast<size_t>(s->frame_len / 2), 0.0f);
    fr.vtf = tract ? vtf.data() : nullptr;
    std::vector<glottal_synth_params> params(static_cast<size_t>(voices));
    for (int v = 0; v < voices; ++v) {
        glottal_synth_params& g = params[static_cast<size_t>(v)];
        g.slot = v;
        g.glottalSynthType = 9;
        g.targetF0 = static_cast<float>(f0 * std::pow(2.0, (2 * v - 7) / 12.0));
        g.levelDb = -20.0f;
        g.filteredDiffMul = 1.0f;
        g.subharmonicAmp = 1.0f;
        g.subharmonicOrder = 2;
        if (shaped) {
            g.glottalJitter = 0.2f;
            g.glottalShimmer = 0.3f;
            g.numAmpRandoms = 4;
            g.maxRandAmpMul = 0.3f;
            g.gciAmpMul = 0.4f;
            g.gciSpeedChange = 0.3f;
            g.glottalMovAvgNum = 6;
            g.filteredDiffMul = 0.5f;
            g.iirShapeCoef = 0.4f;
            g.shapedNoiseMaxMul = 1.0f;
            g.shapedNoiseMinMul = 0.2f;
            g.secondaryGciAmp = 0.5f;
            g.subharmonicAmp = 0.5f;
            g.tremorMaxFreqHz = 6.0f;
            g.tremorDepthSemitones = 0.5f;
            g.vocalFryAmount = 0.3f;
        }
    }
    long hop_index = 0;
    auto fill = [&](bool onset) {
        const double t0 = static_cast<double>(hop_index) * s->hop;
        for (int i = 0; i < span; ++i) {
            const double u = std::fmod(t0 + i, period) / period;
            glottal[static_cast<size_t>(i)] = static_cast<float>(0.35 * std::sin(M_PI * std::min(u / 0.7, 1.0)) -
                                                                 std::exp(-std::pow((u - 0.7) / 0.03, 2.0)));
        }
        int idx = 0;
        fr.first_mark = 0;
        double m = std::fmod(0.7 * period - std::fmod(t0, period) + period, period);
        for (; m < span && idx < ANALYSIS_PITCH_MARKS; m += period)
            fr.pitch_marks[idx++] = static_cast<float>(m);
        fr.end_mark = idx - 1;
        fr.onset = onset ? 1 : 0;
        ++hop_index;
    };
    fill(true);
    for (auto& g : params) {
        g.resetFlag = 1;
        psola_synthesize_voice_at_interval(ps, &g, &fr);
        g.resetFlag = 0;
    }
    // A few frames of a steady voice, cycled: the marks move on by one hop each time.
    std::vector<analysis_frame> frames;
    std::vector<std::vector<float>> sources;
    for (int k = 0; k < 16; ++k) {
        fill(false);
        sources.push_back(glottal);
        frames.push_back(fr);
    }
    for (size_t k = 0; k < frames.size(); ++k)
        frames[k].glottal_signal = frames[k].long_frame = sources[k].data();
    size_t k = 0;
    for (auto _ : state) {
        const analysis_frame& f = frames[k];
        k = (k + 1) % frames.size();
        for (auto& g : params)
            psola_synthesize_voice_at_interval(ps, &g, &f);
        benchmark::DoNotOptimize(psola_synth_get_output(ps, 0));
    }
    psola_synth_destroy(ps);
    std::free(s);
}

}  // namespace

BENCHMARK(BM_PsolaSynthHop)
    ->ArgNames({"voices", "rate", "shaped", "tract"})
    ->Args({1, 44100, 0, 1})
    ->Args({8, 44100, 0, 1})
    ->Args({1, 44100, 1, 1})
    ->Args({8, 44100, 1, 1})
    ->Args({1, 48000, 0, 1})
    ->Args({8, 48000, 0, 1})
    ->Args({1, 48000, 1, 1})
    ->Args({8, 48000, 1, 1})
    ->Args({1, 44100, 1, 0})
    ->Args({8, 44100, 1, 0});
