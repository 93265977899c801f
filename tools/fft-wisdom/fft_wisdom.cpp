// Measures FFTW's plans for the inverse real transforms the kit makes from stored wisdom and prints
// them as the header vocoder/src/kit/fft_wisdom.h:
//   lumora-fft-wisdom > vocoder/src/kit/fft_wisdom.h
// The problems are planned exactly as the kit plans them (out of place, on fftw_malloc buffers), so
// the wisdom applies to the kit's plans.

#include <fftw3.h>

#include <cstdio>
#include <cstdlib>

namespace {
// Keep in step with kit/fft.cpp.
constexpr int kFirstLog2 = 10;
constexpr int kLastLog2 = 13;
}  // namespace

int main()
{
    for (int log2n = kFirstLog2; log2n <= kLastLog2; ++log2n) {
        const int n = 1 << log2n;
        float* time = fftwf_alloc_real(static_cast<size_t>(n));
        fftwf_complex* bins = fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1));
        if (!time || !bins) {
            std::fprintf(stderr, "out of memory\n");
            return 1;
        }
        fftwf_plan p = fftwf_plan_dft_c2r_1d(n, bins, time, FFTW_PATIENT);
        if (!p) {
            std::fprintf(stderr, "no plan for %d points\n", n);
            return 1;
        }
        fftwf_destroy_plan(p);
        fftwf_free(time);
        fftwf_free(bins);
    }
    char* wisdom = fftwf_export_wisdom_to_string();
    if (!wisdom)
        return 1;
    std::printf("#pragma once\n"
                "// Written by tools/fft-wisdom (lumora-fft-wisdom > this file): FFTW's measured plans for the\n"
                "// inverse real transforms of 2^%d … 2^%d points. Do not edit by hand.\n\n"
                "namespace kit {\n\n"
                "inline constexpr int kInverseWisdomFirstLog2 = %d;\n"
                "inline constexpr int kInverseWisdomLastLog2 = %d;\n"
                "inline constexpr const char kInverseWisdom[] = R\"wisdom(%s)wisdom\";\n\n"
                "}  // namespace kit\n",
                kFirstLog2, kLastLog2, kFirstLog2, kLastLog2, wisdom);
    std::free(wisdom);
    return 0;
}
