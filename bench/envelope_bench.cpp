#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "../tools/lumora-analyze/analysis_run.h"
#include "vocoder/analyzer_envelope.h"

namespace {

// A sung vowel-like tone at 196 Hz at the rate, with a little noise.
std::vector<float> tone(int rate, int samples)
{
    std::vector<float> x(static_cast<size_t>(samples));
    uint32_t seed = 3;
    for (size_t i = 0; i < x.size(); ++i) {
        double v = 0.0;
        for (int h = 1; h <= 30; ++h)
            v += std::sin(2.0 * M_PI * h * 196.0 * static_cast<double>(i) / rate + 0.7 * h) / h;
        seed = seed * 1664525u + 1013904223u;
        x[i] = static_cast<float>(0.2 * v) + 0.001f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    }
    return x;
}

// An analysis that has run half a second of the tone: its last frame is a voiced hop, with peaks,
// cut-off and spectrum in place for the timbre steps.
struct Warmed {
    analysis_run::Engine e;
    std::vector<float> x, long_frame, frame;

    explicit Warmed(int rate) : e(rate), x(tone(rate, rate / 2))
    {
        if (!e.ok())
            return;
        e.run(x.data(), static_cast<long>(x.size()), [](long, const analysis_frame*) {});
        long_frame.assign(x.end() - e.s->span, x.end());
        frame.assign(long_frame.end() - e.s->frame_len, long_frame.end());
    }
};

// The spectral envelope of one hop, voiced (liftered at f0) or not (at 500 Hz). Second argument:
// the rate.
void BM_SpectralEnvelope(benchmark::State& state)
{
    Warmed w(static_cast<int>(state.range(1)));
    if (!w.e.ok()) {
        state.SkipWithError("no analysis at this rate");
        return;
    }
    analysis_frame* fr = w.e.an->frame_out;
    fr->voiced = static_cast<int>(state.range(0));
    for (auto _ : state) {
        analyzer_calculate_spectral_envelope(w.e.an->envelope, fr);
        benchmark::DoNotOptimize(fr->envelope[3]);
    }
}
BENCHMARK(BM_SpectralEnvelope)
    ->ArgsProduct({{0, 1}, {44100, 48000}})
    ->ArgNames({"voiced", "rate"})
    ->Unit(benchmark::kMicrosecond);

// The Rd fit of one voiced hop with its partial deltas, the work a preset with a glottal voice or
// an EQ analysis pays per hop.
void BM_LfFit(benchmark::State& state)
{
    Warmed w(static_cast<int>(state.range(0)));
    if (!w.e.ok()) {
        state.SkipWithError("no analysis at this rate");
        return;
    }
    analysis_frame* fr = w.e.an->frame_out;
    for (auto _ : state) {
        compute_partial_magnitude_deltas(w.e.an->envelope, fr);
        lf_analyze(w.e.an->envelope, fr);
        benchmark::DoNotOptimize(fr->rd);
    }
}
BENCHMARK(BM_LfFit)->Arg(44100)->Arg(48000)->ArgName("rate")->Unit(benchmark::kMicrosecond);

// One whole analysis hop of the tone with the Rd fit on (fit 1) or skipped (fit 0, a preset whose
// voices and statistics read no Rd).
void BM_AnalyzerHopRdFit(benchmark::State& state)
{
    Warmed w(48000);
    if (!w.e.ok()) {
        state.SkipWithError("no analysis at this rate");
        return;
    }
    analyzer_set_compute_lf_fit(w.e.an, static_cast<int>(state.range(0)));
    const std::vector<float> input = w.frame;
    for (auto _ : state) {
        std::copy(input.begin(), input.end(), w.frame.begin());  // the hop repairs the frame in place
        const analysis_frame* fr =
            analyzer_analyze_audio_with_rms(w.e.an, w.long_frame.data(), w.frame.data(), -20.0f);
        benchmark::DoNotOptimize(fr);
    }
}
BENCHMARK(BM_AnalyzerHopRdFit)->Arg(0)->Arg(1)->ArgName("fit")->Unit(benchmark::kMicrosecond);

}  // namespace
