#include <benchmark/benchmark.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "vocoder/custom_fft_filter.h"
#include "vocoder/noise_reduction.h"
#include "bench_setup.h"
#include "../tools/lumora-analyze/analysis_run.h"

namespace {


// kind 0: a noisy spectrum with a few harmonic peaks; 1: the same with the top half of the bins on
// the −120 dB floor, as a band-limited recording's; 2: a voice, harmonics of a gliding f0 with
// main lobes falling 6 dB per bin squared and a tilt, over a quieter noise floor; 3: see below.
std::vector<std::vector<float>> hop_frames(const setup* s, int kind);

// kind 3: the analyzer's own frame spectra (before the reduction) of a sung tone at 196 Hz with
// vibrato, breath noise and a quiet start, the last 16 hops of a second; profile takes the floor
// the analyzer learned.
std::vector<std::vector<float>> analysed_frames(const setup* s, std::vector<float>* profile = nullptr)
{
    const int rate = s->sample_rate;
    analysis_run::Engine e(rate);
    std::vector<std::vector<float>> frames;
    if (!e.ok())
        return frames;
    std::vector<float> x(static_cast<size_t>(rate));
    std::mt19937 g(3);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    double phase = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        phase += 2.0 * M_PI * 196.0 * (1.0 + 0.02 * std::sin(2.0 * M_PI * 5.5 * t)) / rate;
        double v = 0.0;
        for (int h = 1; h <= 40; ++h)
            v += std::sin(h * phase + 0.7 * h) / (h * std::sqrt(h));
        const double on = t < 0.2 ? 0.0 : 1.0;
        x[i] = static_cast<float>(0.15 * on * v) + 0.003f * nd(g);
    }
    const int n = s->fft_len / 2;
    e.run(x.data(), static_cast<long>(x.size()), [&](long, const analysis_frame* fr) {
        std::vector<float> f(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            f[static_cast<size_t>(i)] = fr->magnitude_db[i] - fr->applied_nr[i];
        frames.push_back(std::move(f));
    });
    if (frames.size() > 16)
        frames.erase(frames.begin(), frames.end() - 16);
    if (profile)
        profile->assign(e.an->noise_reduction->profile, e.an->noise_reduction->profile + n);
    return frames;
}

std::vector<std::vector<float>> hop_frames(const setup* s, int kind)
{
    if (kind == 3)
        return analysed_frames(s);
    const int n = s->fft_len / 2;
    std::mt19937 g(5);
    std::normal_distribution<float> nd(-60.0f, 5.0f), quiet(-75.0f, 3.0f);
    std::vector<std::vector<float>> frames(16, std::vector<float>(static_cast<size_t>(n)));
    int k = 0;
    for (auto& f : frames) {
        if (kind == 2) {
            const float f0 = 160.0f + 6.0f * static_cast<float>(k++);
            for (int i = 0; i < n; ++i) {
                const float hz = static_cast<float>(i) * s->bin_hz;
                const float h = std::max(1.0f, std::round(hz / f0));
                const float off = (hz - h * f0) / s->bin_hz;
                const float lobe = -18.0f - 9.0f * std::log2(h) - std::min(60.0f, 6.0f * off * off);
                f[static_cast<size_t>(i)] = std::max(lobe, quiet(g));
            }
            continue;
        }
        for (float& v : f)
            v = nd(g);
        for (int h = 1; h * 220.0f < 5000.0f; ++h)
            f[static_cast<size_t>(std::lround(h * 220.0f / s->bin_hz))] = -20.0f;
        if (kind == 1)
            std::fill(f.begin() + n / 2, f.end(), -120.0f);
    }
    return frames;
}

// One hop of noise reduction as the analyzer runs it (learn the floor, then reduce the frame in
// place) at the rate in range(0) on frames of hop_frames' kind range(1). range(2) says what is
// timed: 0 both, 1 the reduction alone, 2 the learning alone.
void BM_NoiseReductionHop(benchmark::State& state)
{
    const int timed = static_cast<int>(state.range(2));
    setup* s = bench_setup(static_cast<int>(state.range(0)));
    noise_reduction_state* nr = s ? noise_reduction_init(s) : nullptr;
    if (!nr) {
        state.SkipWithError("no noise reduction at this rate");
        std::free(s);
        return;
    }
    const int n = s->fft_len / 2;
    const std::vector<std::vector<float>> frames = hop_frames(s, static_cast<int>(state.range(1)));
    if (frames.empty()) {
        state.SkipWithError("no frames");
        noise_reduction_destroy(nr);
        std::free(s);
        return;
    }
    // A floor learned from the noise frames (or the analyzer's), for the reduction alone.
    const std::vector<std::vector<float>> noise = hop_frames(s, 0);
    for (int k = 0; k < 40; ++k)
        noise_reduction_update_profile(nr, noise[static_cast<size_t>(k) % noise.size()].data(), -58.0f);
    if (state.range(1) == 3) {
        std::vector<float> profile;
        analysed_frames(s, &profile);
        noise_reduction_set_profile(nr, profile.data());
    }
    std::vector<float> work(static_cast<size_t>(n));
    size_t i = 0;
    for (auto _ : state) {
        const std::vector<float>& f = frames[i++ % frames.size()];
        std::copy(f.begin(), f.end(), work.begin());
        if (timed != 1)
            noise_reduction_update_profile(nr, work.data(), -58.0f);
        if (timed != 2)
            noise_reduction_compand2(nr, work.data(), work.data(), n, 12.0f, 2.0f, 0.5f);
        benchmark::DoNotOptimize(work.data());
    }
    noise_reduction_destroy(nr);
    std::free(s);
}

// One minimum-phase filtering of a frame spectrum by a dB curve (three F-point transforms and the
// table look-ups), at the rate in range(0).
void BM_MinimumPhaseFilter(benchmark::State& state)
{
    setup* s = bench_setup(static_cast<int>(state.range(0)));
    custom_fft_filter_state* f = s ? custom_fft_filter_init(s) : nullptr;
    if (!f) {
        state.SkipWithError("no filter at this rate");
        std::free(s);
        return;
    }
    const int b = s->fft_len / 2;
    std::vector<float> curve(static_cast<size_t>(b)), re(static_cast<size_t>(b)), im(static_cast<size_t>(b));
    for (int k = 0; k < b; ++k)
        curve[static_cast<size_t>(k)] =
            12.0f * std::exp(-0.5f * std::pow((static_cast<float>(k) / b - 0.05f) / 0.02f, 2.0f)) - 10.0f * k / b;
    for (auto _ : state) {
        std::copy(curve.begin(), curve.end(), f->kernel_re);
        std::fill(re.begin(), re.end(), 0.01f);
        std::fill(im.begin(), im.end(), 0.01f);
        custom_fft_filter_minimum_phase_rect_input(f, re.data(), im.data());
        benchmark::DoNotOptimize(f->output);
    }
    custom_fft_filter_destroy(f);
    std::free(s);
}

}  // namespace

BENCHMARK(BM_NoiseReductionHop)
    ->Args({44100, 0, 0})
    ->Args({48000, 0, 0})
    ->Args({48000, 1, 0})
    ->Args({48000, 0, 1})
    ->Args({48000, 2, 1})
    ->Args({48000, 3, 1})
    ->Args({48000, 0, 2})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MinimumPhaseFilter)->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond);
