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
// Plans are made once per size under a lock when an FFT object is created; processing calls only
// execute them on the object's own aligned buffers, so they never allocate or lock.

namespace kit {

struct FFTPlans;

constexpr int kFFTMinLog2 = 5;
constexpr int kFFTMaxLog2 = 13;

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
