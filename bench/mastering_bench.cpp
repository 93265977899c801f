// Throughput of the mastering chain and of its own stages: stereo frames per second at 48 kHz,
// in place, in 512-frame blocks unless the name says otherwise. The per-stage and per-starter
// entries use only the chain's C interface, so that the same file measures older builds too.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "fx/FilterCascade.h"
#include "fx/NBandEQ.h"
#include "kit/denormals.h"
#include "kit/filter.h"
#include "vocoder/biquad.h"
#include "vocoder/de_esser.h"
#include "vocoder/polish_pipeline.h"
#include "vocoder/preset_structs.h"
#include "vocoder/spectrum_tap.h"
#include "vocoder/stereo_delay.h"

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;

std::vector<float> noise(int frames)
{
    std::vector<float> x(2 * size_t(frames));
    uint32_t s = 1;
    for (float& v : x) {
        s = s * 1664525u + 1013904223u;
        v = float(double(s >> 8) / double(1u << 24) - 0.5) * 0.5f;
    }
    return x;
}

template <class Process>
void run(benchmark::State& state, int block, Process&& process)
{
    kit::ScopedNoDenormals noDenormals;
    const std::vector<float> source = noise(block);
    std::vector<float> buf = source;
    for (auto _ : state) {
        buf = source;
        process(buf.data(), block);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * block);
}

// Every stage on (compressor 1, de-esser 0, EQ 2, echo 1, reverb 3), both spectrum taps reading.
void BM_PolishChain(benchmark::State& state)
{
    const int block = int(state.range(0));
    polish_t* chain = polish_pipeline_init(kRate, nullptr);
    cJSON* polish = cJSON_Parse(
        R"({"compressor_preset":1,"de_esser_preset":0,"eq_preset":2,"delay_preset":1,"reverb_preset":3})");
    polish_pipeline_load_json_preset(chain, polish);
    cJSON_Delete(polish);
    polish_set_spectrum_taps_enabled(chain, 1);
    run(state, block, [&](float* x, int n) { polish_pipeline_process(chain, x, n); });
    polish_pipeline_destroy(chain);
}
BENCHMARK(BM_PolishChain)->Arg(64)->Arg(kBlock)->Arg(4096);

// The chain with the "polish" objects of the starter presets (hard_tune, natural_tune, big_chorus,
// super_vocoder, clean) in 256-frame blocks, the taps off as in a plug-in without its window.
void BM_PolishChainStarter(benchmark::State& state)
{
    static const char* const kStarters[] = {
        R"({"compressor_preset":2,"eq_preset":2,"reverb_preset":6,"de_esser_preset":0,"delay_preset":0})",
        R"({"compressor_preset":3,"eq_preset":3,"reverb_preset":3,"de_esser_preset":0,"delay_preset":0})",
        R"({"compressor_preset":1,"eq_preset":2,"reverb_preset":5,"de_esser_preset":0,"delay_preset":4})",
        R"({"compressor_preset":4,"eq_preset":4,"reverb_preset":2,"de_esser_preset":0,"delay_preset":2})",
        R"({"compressor_preset":1,"eq_preset":1,"reverb_preset":0,"de_esser_preset":0,"delay_preset":0})",
    };
    polish_t* chain = polish_pipeline_init(kRate, nullptr);
    cJSON* polish = cJSON_Parse(kStarters[state.range(0)]);
    polish_pipeline_load_json_preset(chain, polish);
    cJSON_Delete(polish);
    run(state, 256, [&](float* x, int n) { polish_pipeline_process(chain, x, n); });
    polish_pipeline_destroy(chain);
}
BENCHMARK(BM_PolishChainStarter)->DenseRange(0, 4)->ArgName("starter");

// One stage of the chain on its own, as the Hard Tune starter sets it (the echo as Big Chorus
// does), 256-frame blocks: 0 EQ (low cut, bands, shelf), 1 compressor, 2 de-esser, 3 reverb,
// 4 echo.
void BM_PolishStage(benchmark::State& state)
{
    static const char* const kStages[] = {
        R"({"compressor_preset":0,"de_esser_preset":1,"eq_preset":2,"delay_preset":0,"reverb_preset":0})",
        R"({"compressor_preset":2,"de_esser_preset":1,"eq_preset":0,"delay_preset":0,"reverb_preset":0})",
        R"({"compressor_preset":0,"de_esser_preset":0,"eq_preset":0,"delay_preset":0,"reverb_preset":0})",
        R"({"compressor_preset":0,"de_esser_preset":1,"eq_preset":0,"delay_preset":0,"reverb_preset":6})",
        R"({"compressor_preset":0,"de_esser_preset":1,"eq_preset":0,"delay_preset":4,"reverb_preset":0})",
    };
    polish_t* chain = polish_pipeline_init(kRate, nullptr);
    cJSON* polish = cJSON_Parse(kStages[state.range(0)]);
    polish_pipeline_load_json_preset(chain, polish);
    cJSON_Delete(polish);
    run(state, 256, [&](float* x, int n) { polish_pipeline_process(chain, x, n); });
    polish_pipeline_destroy(chain);
}
BENCHMARK(BM_PolishStage)->DenseRange(0, 4)->ArgName("stage");

// The engine's biquad over an interleaved stereo block (the chain's low cut, the de-esser's bands).
void BM_BiquadStereo(benchmark::State& state)
{
    biquad_state* b = biquad_init();
    biquad_set_response(b, BIQUAD_HIGHPASS, kRate, 100.0f, 0.6f);
    run(state, 256, [&](float* x, int n) { biquad_filter_stereo_interleaved(b, x, n); });
    biquad_destroy(b);
}
BENCHMARK(BM_BiquadStereo);

// The chain's equaliser on its own (bands and high shelf) as the starters (hard_tune,
// natural_tune, big_chorus, super_vocoder, clean) set it, 256-frame blocks: six, five, six, five
// and three sections running, the rest at 0 dB.
void BM_BandEqStarter(benchmark::State& state)
{
    static const float kGains[][8] = {
        {1, -2, 0, 0, 1, -2, 1, 3}, {2, -1, -2, 0, 0, 0, 2, 2}, {1, -2, 0, 0, 1, -2, 1, 3},
        {0, 1, 3, 3, 2, 0, 0, 2},   {0, -2, -3, -2, 0, 0, 0, 0},
    };
    const float* g = kGains[state.range(0)];
    NBandEQ eq(kRate, POLISH_EQ_BAND_FREQS);
    eq.enabled = true;
    for (unsigned j = 0; j < 7; ++j)
        eq.setGainDb(j, g[j]);
    kit::Filter shelf(kit::Filter::Type::HighShelf, kRate);
    shelf.enabled = true;
    shelf.frequency = 12000.0f;
    shelf.slope = 0.7f;
    shelf.decibel = g[7];
    run(state, 256, [&](float* x, int n) { eq.processWithTail(x, x, unsigned(n), &shelf); });
}
BENCHMARK(BM_BandEqStarter)->DenseRange(0, 4)->ArgName("starter");

// The cascade on its own, 256-frame blocks of `sections` peaking bands, on the plain path (wide 0)
// or four sections at a time in 256-bit vectors (wide 1, where the CPU has AVX).
void BM_FilterCascade(benchmark::State& state)
{
    const unsigned count = unsigned(state.range(0));
    std::vector<kit::Filter> bands;
    for (unsigned j = 0; j < count; ++j) {
        bands.emplace_back(kit::Filter::Type::Parametric, kRate);
        bands[j].frequency = 100.0f * float(j + 1);
        bands[j].decibel = 2.0f;
        bands[j].enabled = true;
    }
    std::vector<kit::Filter*> sections;
    for (auto& b : bands)
        sections.push_back(&b);
    FilterCascade cascade(count);
    cascade.setWide(state.range(1) != 0);
    if (cascade.wide() != (state.range(1) != 0))
        state.SkipWithError("no AVX");
    run(state, 256, [&](float* x, int n) { cascade.process(sections.data(), count, x, x, unsigned(n)); });
}
BENCHMARK(BM_FilterCascade)->ArgsProduct({{4, 6, 8}, {0, 1}})->ArgNames({"sections", "wide"});

void BM_DeEsser(benchmark::State& state)
{
    de_esser_state* d = de_esser_init(kRate, 12000);
    de_esser_preset p = {0, 1, 0, 4000.0f, -40.0f, 3.0f, 0.012f, 0.012f, -6.0f};
    de_esser_set_params(d, &p);
    run(state, kBlock, [&](float* x, int n) { de_esser_process(d, x, n); });
    de_esser_destroy(d);
}
BENCHMARK(BM_DeEsser);

void BM_StereoDelay(benchmark::State& state)
{
    stereo_delay_state* e = stereo_delay_init(kRate);
    stereo_delay_set_delay_time_left(e, 1.5);
    stereo_delay_set_delay_time_right(e, 0.5);
    stereo_delay_set_do_sidechain(e, 1);
    run(state, kBlock, [&](float* x, int n) { stereo_delay_process_interleaved(e, x, n); });
    stereo_delay_destroy(e);
}
BENCHMARK(BM_StereoDelay);

void BM_SpectrumTap(benchmark::State& state)
{
    spectrum_tap_state* t = spectrum_tap_init();
    spectrum_tap_set_enabled(t, 1);
    run(state, kBlock, [&](float* x, int n) { spectrum_tap_update_stereo_interleaved(t, x, n); });
    spectrum_tap_destroy(t);
}
BENCHMARK(BM_SpectrumTap);

}  // namespace
