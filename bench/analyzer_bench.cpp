#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "../tools/lumora-analyze/analysis_run.h"

namespace {

// One analysis hop (long-frame spectrum, pitch detection, voicedness, frame spectrum and, when
// voiced, cut-off, peaks, envelope and Rd fit). Kind 0: a sung vowel-like tone at 196 Hz; 1: the
// same with the vocal-tract filter; 2: noise (unvoiced); 3: the tone overloaded (peak 1.2 clipped
// at ±0.95), so that every hop is declipped; 4: the tone with the vocal-tract filter and the glottal
// source; 5: the tone with pitch marks (on the long frame). Second argument: the rate.
void BM_AnalyzerHop(benchmark::State& state)
{
    const int kind = static_cast<int>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    analysis_run::Engine e(rate);
    if (!e.ok()) {
        state.SkipWithError("no analysis at this rate");
        return;
    }
    analyzer_set_compute_vtf(e.an, kind == 1 || kind == 4);
    analyzer_set_compute_glottal_signal(e.an, kind == 4);
    analyzer_set_compute_pitch_marks(e.an, kind == 5);
    std::vector<float> x(static_cast<size_t>(rate / 2));
    std::mt19937 g(3);
    std::normal_distribution<float> nd(0.0f, 0.05f);
    float peak = 0.0f;
    for (size_t i = 0; i < x.size(); ++i) {
        double v = 0.0;
        for (int h = 1; h <= 30; ++h)
            v += std::sin(2.0 * M_PI * h * 196.0 * static_cast<double>(i) / rate + 0.7 * h) / h;
        x[i] = kind == 2 ? nd(g) : static_cast<float>(0.2 * v) + 0.001f * nd(g);
        peak = std::max(peak, std::fabs(x[i]));
    }
    if (kind == 3)
        for (float& v : x)
            v = std::clamp(v * 1.2f / peak, -0.95f, 0.95f);
    e.run(x.data(), static_cast<long>(x.size()), [](long, const analysis_frame*) {});
    std::vector<float> long_frame(x.end() - e.s->span, x.end());
    std::vector<float> frame(long_frame.end() - e.s->frame_len, long_frame.end());
    const std::vector<float> input = frame;
    long voiced = 0, declipped = 0;
    for (auto _ : state) {
        std::copy(input.begin(), input.end(), frame.begin());  // the hop repairs the frame in place
        const analysis_frame* fr = analyzer_analyze_audio_with_rms(e.an, long_frame.data(), frame.data(), -20.0f);
        voiced += fr->voiced;
        declipped += fr->declip_ratio >= 0.5f ? 1 : 0;
        benchmark::DoNotOptimize(fr);
    }
    state.counters["voiced"] = benchmark::Counter(static_cast<double>(voiced), benchmark::Counter::kAvgIterations);
    state.counters["declipped"] =
        benchmark::Counter(static_cast<double>(declipped), benchmark::Counter::kAvgIterations);
}

// Consecutive hops of a sung tone with vibrato at 48 kHz through the analysis (the phase memory
// moves on every hop, as in use): the spectra, the peak search and its phase advances per hop.
void BM_AnalyzerHopSequence(benchmark::State& state)
{
    const int rate = 48000;
    analysis_run::Engine e(rate);
    if (!e.ok()) {
        state.SkipWithError("no analysis at this rate");
        return;
    }
    std::vector<float> x(static_cast<size_t>(rate));
    std::mt19937 g(5);
    std::normal_distribution<float> nd(0.0f, 0.002f);
    double phase = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double f0 = 220.0 * std::pow(2.0, 0.03 * std::sin(2.0 * M_PI * 5.5 * static_cast<double>(i) / rate));
        phase += f0 / rate;
        double v = 0.0;
        for (int h = 1; h <= 25; ++h)
            v += std::sin(2.0 * M_PI * h * phase + 0.3 * h) / h;
        x[i] = static_cast<float>(0.2 * v) + nd(g);
    }
    long hops = 0;
    for (auto _ : state) {
        e.run(x.data(), static_cast<long>(x.size()), [&hops](long, const analysis_frame* fr) {
            hops += 1;
            benchmark::DoNotOptimize(fr);
        });
    }
    state.counters["hops"] = benchmark::Counter(static_cast<double>(hops), benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_AnalyzerHopSequence)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_AnalyzerHop)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {44100, 48000}})
    ->ArgNames({"kind", "rate"})
    ->Unit(benchmark::kMicrosecond);
