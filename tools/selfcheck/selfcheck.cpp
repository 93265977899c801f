// The engine's self-check: builds what the engine has so far and checks it end to end.
#include <cmath>
#include <cstdio>
#include <vector>

#include "kit/fft.h"

namespace {

bool check_fft_round_trip()
{
    bool ok = true;
    for (int log2n = kit::kFFTMinLog2; log2n <= kit::kFFTMaxLog2; ++log2n) {
        kit::FFT* fft = kit::FFT::create(log2n);
        if (!fft)
            return false;
        const int n = fft->size();
        std::vector<float> re(n / 2), im(n / 2), x(n);
        for (int i = 0; i < n; ++i)
            x[i] = std::sin(0.1f * i) + 0.25f * std::cos(1.3f * i);
        for (int k = 0; k < n / 2; ++k) {
            re[k] = x[2 * k];
            im[k] = x[2 * k + 1];
        }
        fft->real_forward(re.data(), im.data());
        fft->real_inverse(re.data(), im.data());
        double err = 0;
        for (int k = 0; k < n / 2; ++k) {
            err = std::fmax(err, std::fabs(re[k] / (2.0 * n) - x[2 * k]));
            err = std::fmax(err, std::fabs(im[k] / (2.0 * n) - x[2 * k + 1]));
        }
        std::printf("  FFT %5d points: forward + inverse error %.2e\n", n, err);
        ok = ok && err < 1e-5;
        delete fft;
    }
    return ok;
}

}  // namespace

int main()
{
    std::printf("Tesmar Lumora engine self-check\n");
    const bool fft_ok = check_fft_round_trip();
    std::printf("%s\n", fft_ok ? "self-check passed" : "self-check FAILED");
    return fft_ok ? 0 : 1;
}
