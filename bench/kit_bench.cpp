#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "kit/fft.h"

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

}  // namespace
