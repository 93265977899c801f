#pragma once
// The audio kit's FFTs, computed by FFTW.
//
// Real FFT of n = 2^k points (k = 5 … 13), in place on a split layout:
//   time domain: even samples in `re`, odd samples in `im` (n/2 values each);
//   frequency domain: bin k at index k for k = 1 … n/2−1, DC in re[0], Nyquist in im[0].
//   Forward gives twice the plain DFT (sign e^−iωt); inverse gives the plain unnormalised sum,
//   so a forward + inverse pair scales by 2n.
// Polar variant: the same scaling, magnitude and phase in place of real and imaginary parts.
//   Index 0 holds the DC bin in polar form (|DC| and 0 or π); the Nyquist bin is dropped by the
//   forward transform and taken as 0 by the inverse, so a caller can write any magnitude and phase
//   into every index without creating a spurious Nyquist component.
// Complex FFT of n points on separate real and imaginary arrays (n values each): forward is the
//   plain, unscaled DFT (e^−iωt), inverse the plain sum (e^+iωt); a pair scales by n.
//
// Plain real FFT on the caller's own buffers, for callers that need neither the split layout nor
//   the factor 2: n real samples in natural order ↔ n/2 + 1 complex values, real and imaginary
//   parts interleaved (bin k at 2k and 2k + 1; the forward writes 0 as the imaginary part of DC
//   and Nyquist, the inverse ignores what stands there).
//   `forward_r2c` is the plain DFT (e^−iωt), `inverse_c2r` the plain unnormalised sum, so a pair
//   scales by n; the inverse may overwrite its spectrum. Buffers from fft_alloc (SIMD-aligned, not
//   the same array for input and output) run straight through FFTW; any others are copied through
//   the object's own buffers, with the same result.
//
// Plans are made once per size under a lock when an FFT object is created; processing calls only
// execute them, on the object's own aligned buffers or the caller's, so they never allocate or lock.

namespace kit {

struct FFTPlans;

constexpr int kFFTMinLog2 = 5;
constexpr int kFFTMaxLog2 = 13;

// Float buffers aligned for FFTW's SIMD code (zeroed), and their release. Not on the audio thread.
float* fft_alloc(int count) noexcept;
void fft_free(float* p) noexcept;

class FFT {
public:
    // Null when log2n is outside 5 … 13 or memory runs out. Never call on the audio thread.
    static FFT* create(int log2n) noexcept;
    ~FFT();

    FFT(const FFT&) = delete;
    FFT& operator=(const FFT&) = delete;

    int size() const noexcept { return n_; }
    int log2_size() const noexcept { return log2n_; }

    void real_forward(float* re, float* im) noexcept;
    void real_inverse(float* re, float* im) noexcept;
    void polar_forward(float* magnitude, float* phase) noexcept;
    void polar_inverse(float* magnitude, float* phase) noexcept;
    void complex_forward(float* re, float* im) noexcept;
    void complex_inverse(float* re, float* im) noexcept;

    // time: n floats; spectrum: n + 2 floats (n/2 + 1 complex values).
    void forward_r2c(const float* time, float* spectrum) noexcept;
    void inverse_c2r(float* spectrum, float* time) noexcept;

private:
    FFT() = default;

    int n_ = 0;
    int log2n_ = 0;
    float* time_ = nullptr;   // n real samples
    float* spec_ = nullptr;   // (n/2 + 1) complex values, interleaved
    float* cin_ = nullptr;    // n complex values, interleaved
    float* cout_ = nullptr;   // n complex values, interleaved
    const FFTPlans* plans_ = nullptr;  // the process-wide plans of this size
};

}  // namespace kit
