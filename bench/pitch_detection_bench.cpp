#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../tools/lumora-analyze/analysis_run.h"
#include "../tools/pitch-eval/pitch_feed.h"
#include "vocoder/pitch_detection.h"
#include "vocoder/voicedness.h"

namespace {

// A detector at one rate with a feed holding a sung vowel-like long frame; ok() is false (and the
// benchmark skipped) when the rate has no detector.
struct VowelDetector {
    setup* s = nullptr;
    pitch_detection_state* pd = nullptr;
    std::unique_ptr<pitch_feed::Feed> feed;

    VowelDetector(benchmark::State& state, int rate)
    {
        s = pitch_feed::make_setup(rate);
        pd = s ? pitch_detection_init(s) : nullptr;
        if (!pd) {
            state.SkipWithError("no detector at this rate");
            return;
        }
        feed = std::make_unique<pitch_feed::Feed>(s);
        for (int i = 0; i < s->span; ++i) {
            double v = 0.0;
            for (int h = 1; h <= 20; ++h)
                v += std::sin(2.0 * M_PI * h * 196.0 * i / rate + 0.7 * h) / h;
            feed->long_frame[i] = static_cast<float>(0.2 * v);
        }
    }
    ~VowelDetector()
    {
        feed.reset();
        pitch_detection_destroy(pd);
        std::free(s);
    }
    VowelDetector(const VowelDetector&) = delete;
    VowelDetector& operator=(const VowelDetector&) = delete;
    bool ok() const { return pd != nullptr; }
};

// One analysis hop of the pitch detector in the analyzer's order (autocorrelation, both
// correlation measures, template match with candidates, history decay and weighting) on a sung
// vowel-like frame. The long frame's spectrum is the analyzer's work and is made once outside.
void BM_PitchDetectionHop(benchmark::State& state)
{
    VowelDetector v(state, static_cast<int>(state.range(0)));
    if (!v.ok())
        return;
    v.feed->spectrum();
    pitch_candidates candidates{};
    for (auto _ : state) {
        pitch_detection_ac_via_fft2(v.pd, v.feed->long_frame.data());
        benchmark::DoNotOptimize(pitch_detection_get_max_correlation_val(v.pd));
        benchmark::DoNotOptimize(pitch_detection_get_max_correlation_val_hpf(v.pd));
        const float f0 = pitch_detection_run(v.pd, v.feed->long_frame.data(), v.feed->magnitude.data(), &candidates);
        pitch_detection_apply_decay_to_history(v.pd);
        pitch_detection_weight_history(v.pd, f0, 0.0f);
        benchmark::DoNotOptimize(f0);
    }
    state.counters["candidates"] = candidates.count;
}

// The hot spots of a hop one at a time at 48 kHz: the downsampling with the autocorrelation, the
// high-passed correlation after it (which starts from its spectrum), and the template match.
void BM_PitchAutocorrelation(benchmark::State& state)
{
    VowelDetector v(state, 48000);
    if (!v.ok())
        return;
    const bool hpf = state.range(0) != 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pitch_detection_ac_via_fft2(v.pd, v.feed->long_frame.data()));
        if (hpf)
            benchmark::DoNotOptimize(pitch_detection_get_max_correlation_val_hpf(v.pd));
    }
    state.SetLabel(hpf ? "with the high-passed correlation" : "autocorrelation only");
}

// The low-pass and decimation of one long frame alone, at 48 kHz (four samples a group) and
// 96 kHz (eight).
void BM_PitchDownsample(benchmark::State& state)
{
    VowelDetector v(state, static_cast<int>(state.range(0)));
    if (!v.ok())
        return;
    for (auto _ : state) {
        pitch_detection_downsample(v.pd, v.feed->long_frame.data());
        benchmark::DoNotOptimize(v.pd->downsampled[0]);
    }
}

// The downsampling's worst case: each eighth of the frame ends in a short silence, so a filter
// started from zero there cannot reach the true state and every part after the first is run again
// serially.
void BM_PitchDownsampleWorstCase(benchmark::State& state)
{
    VowelDetector v(state, 48000);
    if (!v.ok())
        return;
    const int span = v.s->span;
    const int part = span / 8;
    for (int i = 0; i < span; ++i)
        if (i % part >= part - std::min(part - 4, v.pd->lowpass_warmup + 8))
            v.feed->long_frame[i] = 0.0f;
    for (auto _ : state) {
        pitch_detection_downsample(v.pd, v.feed->long_frame.data());
        benchmark::DoNotOptimize(v.pd->downsampled[0]);
    }
}

void BM_PitchTemplateMatch(benchmark::State& state)
{
    VowelDetector v(state, 48000);
    if (!v.ok())
        return;
    v.feed->spectrum();
    pitch_detection_ac_via_fft2(v.pd, v.feed->long_frame.data());
    // With a record every candidate is scored in full; without one (the live analyzer's case)
    // only what can still win.
    const bool record = state.range(0) != 0;
    pitch_candidates candidates{};
    for (auto _ : state)
        benchmark::DoNotOptimize(pitch_detection_run(v.pd, v.feed->long_frame.data(), v.feed->magnitude.data(),
                                                     record ? &candidates : nullptr));
    if (record)
        state.counters["candidates"] = candidates.count;
    state.SetLabel(record ? "with a candidate record" : "winner only");
}

// One template score over a whole 1024-bin spectrum (f0 150 Hz: every tap runs), from the spectrum
// itself and from its neighbour pairs.
void BM_KernelDotProduct(benchmark::State& state)
{
    const bool pairs = state.range(0) != 0;
    std::vector<float> m(1024), p(2048);
    for (int i = 0; i < 1024; ++i)
        m[i] = 1.0f + std::sin(0.37f * i) * std::sin(0.37f * i);
    kernel_make_pairs(m.data(), 1024, p.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(pairs ? kernel_dot_product_pairs(p.data(), 1024, 23.4375f, 150.0f)
                                       : kernel_dot_product(m.data(), 1024, 23.4375f, 150.0f));
    }
    state.SetLabel(pairs ? "pairs" : "spectrum");
}

// The voicedness features of a voiced hop (cepstrum included) and the network's score.
void BM_VoicednessHop(benchmark::State& state)
{
    analysis_run::Engine e(48000);
    if (!e.ok()) {
        state.SkipWithError("no engine");
        return;
    }
    std::vector<float> x(static_cast<size_t>(0.3 * 48000));
    for (size_t i = 0; i < x.size(); ++i) {
        double v = 0.0;
        for (int h = 1; h <= 20; ++h)
            v += std::sin(2.0 * M_PI * h * 196.0 * static_cast<double>(i) / 48000.0 + 0.7 * h) / h;
        x[i] = static_cast<float>(0.2 * v);
    }
    e.run(x.data(), static_cast<long>(x.size()), [](long, const analysis_frame*) {});
    voicedness_features f{};
    for (auto _ : state) {
        voicedness_extract_features(e.an->voicedness_model, e.an, e.pd, e.an->frame_out, &f, 196.0f);
        benchmark::DoNotOptimize(voicedness_score(e.an->voicedness_model, &f));
    }
}

}  // namespace

BENCHMARK(BM_PitchAutocorrelation)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PitchDownsample)->Arg(48000)->Arg(96000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PitchDownsampleWorstCase)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PitchTemplateMatch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KernelDotProduct)->Arg(0)->Arg(1);
BENCHMARK(BM_VoicednessHop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PitchDetectionHop)->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond);
