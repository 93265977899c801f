#include "vocoder/inverse_fft_synthesis.h"

const std::array<std::array<float, INV_FFT_TAPS>, INV_FFT_ROWS> _hann_response{};

inv_fft_state* inv_fft_init(const setup*, const pan_state*) { return nullptr; }
void inv_fft_destroy(inv_fft_state*) {}
void inv_fft_write_sinusoids_optimized(inv_fft_state*, const synth_partial*, float*, float*, float*, float*, float,
                                       float, int, int, int)
{
}
void inv_fft_flip_partial_tracker(inv_fft_state*) {}
