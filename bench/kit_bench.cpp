#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "kit/fft.h"
#include "kit/vector.h"

namespace {

// One forward and one inverse real FFT of n points, the engine's per-hop pattern.
void BM_RealFFTForwardInverse(benchmark::State& state)
{
    const int log2n = static_cast<int>(state.range(0));
    kit::FFT* fft = kit::FFT::create(log2n);
    const int h = fft->size() / 2;
    std::vector<float> re(h), im(h);
    for (int k = 0; k < h; ++k) {
        re[k] = std::sin(0.01f * k);
        im[k] = std::cos(0.02f * k);
    }
    const float scale = 1.0f / (2.0f * fft->size());
    for (auto _ : state) {
        fft->real_forward(re.data(), im.data());
        fft->real_inverse(re.data(), im.data());
        for (int k = 0; k < h; ++k) {
            re[k] *= scale;
            im[k] *= scale;
        }
        benchmark::DoNotOptimize(re.data());
    }
    delete fft;
}
BENCHMARK(BM_RealFFTForwardInverse)->Arg(9)->Arg(10)->Arg(11);

// The same pair on FFTW's own layout, on the caller's aligned buffers (no split, merge or scaling
// in the kit): what a caller that does not need the split layout pays.
void BM_RealFFTPlainForwardInverse(benchmark::State& state)
{
    const int log2n = static_cast<int>(state.range(0));
    kit::FFT* fft = kit::FFT::create(log2n);
    const int n = fft->size();
    float* time = kit::fft_alloc(n);
    float* bins = kit::fft_alloc(n + 2);
    for (int k = 0; k < n; ++k)
        time[k] = std::sin(0.01f * k) + std::cos(0.02f * k);
    const float scale = 1.0f / static_cast<float>(n);
    for (auto _ : state) {
        fft->forward_r2c(time, bins);
        fft->inverse_c2r(bins, time);
        for (int k = 0; k < n; ++k)
            time[k] *= scale;
        benchmark::DoNotOptimize(time);
    }
    kit::fft_free(time);
    kit::fft_free(bins);
    delete fft;
}
BENCHMARK(BM_RealFFTPlainForwardInverse)->Arg(9)->Arg(10)->Arg(11);

// Dot products the length of a cut-off comb (48) and of an autocorrelation window (512): one
// running sum against sixteen.
template <float (*Dot)(const float*, const float*, unsigned) noexcept>
void dot(benchmark::State& state)
{
    const unsigned n = static_cast<unsigned>(state.range(0));
    std::vector<float> a(n), b(n);
    for (unsigned k = 0; k < n; ++k) {
        a[k] = std::sin(0.1f * k);
        b[k] = std::cos(0.07f * k);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Dot(a.data(), b.data(), n));
        benchmark::ClobberMemory();
    }
}
void BM_DotProduct(benchmark::State& state) { dot<kit::dot_product>(state); }
void BM_DotProductMulti(benchmark::State& state) { dot<kit::dot_product_multi>(state); }
BENCHMARK(BM_DotProduct)->Arg(48)->Arg(512);
BENCHMARK(BM_DotProductMulti)->Arg(48)->Arg(512);

}  // namespace
