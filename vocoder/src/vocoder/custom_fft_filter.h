#pragma once
// FFT filter: multiplies the spectrum of one frame by a per-bin response and returns the filtered
// frame in the time domain. The main path is minimum phase: a magnitude response in dB becomes a
// minimum-phase complex response by the real cepstrum (folded, with a fixed lifter). Linear-phase
// kernel paths (kernel → time → centred, truncated, Hamming-windowed → frequency), a magnitude-only
// path, a direct convolution and plain O(n²) DFTs complete the module.
//
// F is the setup's fft_len and B = F/2. Spectra use the kit's split layout of an F-point real FFT
// (DC in re[0], Nyquist in im[0]). The spectrum arrays a caller passes are work space: on return
// they hold the inverse transform's split output. Every filtering result lands in `output`.
//
// Runs on the caller's thread and allocates only in custom_fft_filter_init. A call with a wrong
// length changes nothing and is counted in `length_errors` (nothing is printed on the audio path).
#include <cstdint>

#include "vocoder/setup.h"

namespace kit {
class FFT;
}
struct window_state;

// The gain limits of the minimum-phase path: e^−8 and e^7.9999 in natural-log amplitude.
inline constexpr float CUSTOM_FFT_LOG_GAIN_MIN = -8.0f;
inline constexpr float CUSTOM_FFT_LOG_GAIN_MAX = 7.9999f;

struct custom_fft_filter_state {
    const ::setup* setup;   // borrowed: F and log2 F
    float* kernel_re;       // [F] in: magnitude dB per bin (B values); out: response, real parts
    float* kernel_im;       // [F] in: phase per bin (B values); out: response, imaginary parts
    float* log_re;          // [F] the even log-magnitude sequence
    float* log_im;          // [F] zeros
    float* cepstrum_re;     // [2F] cepstrum, then the complex log response (first F used)
    float* cepstrum_im;     // [2F]
    float* kernel_time;     // [F] time-domain kernel
    float* output;          // [F] the filtered frame
    float* signal_re;       // [F] a frame's spectrum (polar-input path, signal transform)
    float* signal_im;       // [F]
    float* cos_table;       // [1025] cos(2πk/1024), entry 1024 = 1
    window_state* window;   // owned: the signal transform's periodic Hann
    float* scratch;         // [F] assembles the centred kernel
    kit::FFT* fft;          // owned, F points (real and complex)
    uint32_t length_errors; // calls refused for a wrong length
};

// Null when the setup is null, its FFT size is not supported or memory runs out.
custom_fft_filter_state* custom_fft_filter_init(const setup* s);
void custom_fft_filter_destroy(custom_fft_filter_state* st);

// Minimum-phase filtering. The caller puts B magnitudes in dB into kernel_re; re and im hold the
// frame's spectrum (B values each). Non-finite magnitudes count as the lowest gain.
void custom_fft_filter_minimum_phase_rect_input(custom_fft_filter_state* st, float* re, float* im);
// Multiplies the spectrum by the response in kernel_re/kernel_im (DC and Nyquist by one real
// factor each) and transforms back into output, scaled by 1/F.
void custom_fft_apply_filter_and_transform_to_td(custom_fft_filter_state* st, float* re, float* im);

// Linear-phase filtering of a signal given as dB and phase, with a kernel given as dB and phase
// (F/2 taps around time zero). count must be B.
void custom_fft_filter_convolve(custom_fft_filter_state* st, const float* kernel_db, const float* kernel_phase,
                                const float* signal_db, const float* signal_phase, int count);
// The same on a split spectrum, with the kernel (dB, phase) that the caller put into
// kernel_re/kernel_im; F/4 taps.
void custom_fft_filter_convolve_rect_input(custom_fft_filter_state* st, float* re, float* im, int count);
// The same without centring, truncation or window.
void custom_fft_filter_convolve_rect_input_no_shift(custom_fft_filter_state* st, float* re, float* im, int count);
// Magnitude only: bins 1 … B−1 times the linear magnitude of the dB values in kernel_re; DC and
// Nyquist pass unchanged.
void custom_fft_filter_convolve_rect_input_no_kernel(custom_fft_filter_state* st, float* re, float* im, int count);

// Kernel steps. (dB, phase) in kernel_re/kernel_im → kernel_time (scaled by 1/F).
void custom_fft_filter_compute_raw_kernel_complex_polar(custom_fft_filter_state* st);
// Centres kernel_time at index a, keeps 2a taps (zeros after them), Hamming window. Nothing for
// a < 1 or 2a > F.
void custom_fft_filter_shift_and_window_kernel(custom_fft_filter_state* st, int a);
// kernel_time → response in kernel_re/kernel_im (the plain DFT).
void custom_fft_filter_tranform_kernel_to_frequency_domain(custom_fft_filter_state* st);

// Hann-windows signal[0 … B−1] in place and transforms the F samples of signal into
// signal_re/signal_im (the plain DFT). length must be B; signal holds F samples.
void custom_fft_window_and_transform_time_signal(custom_fft_filter_state* st, float* signal, int length);
// Linear convolution of B signal samples with the first B taps of kernel_time into output.
void custom_fft_slow_td_convolution(custom_fft_filter_state* st, const float* signal);

// O(n²) reference transforms: dft with e^−iθ, idft with e^+iθ divided by n. The angle, its sine
// and cosine are single precision; the sums double (float in the _float forms). Outputs must not
// alias the inputs.
void dft(const double* in_re, const double* in_im, double* out_re, double* out_im, int n);
void idft(const double* in_re, const double* in_im, double* out_re, double* out_im, int n);
void dft_float(const float* in_re, const float* in_im, float* out_re, float* out_im, int n);
void idft_float(const float* in_re, const float* in_im, float* out_re, float* out_im, int n);
