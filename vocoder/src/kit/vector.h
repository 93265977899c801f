#pragma once
// The audio kit's vector helpers. "Stereo" means interleaved L/R frames.
#include <cstdint>

namespace kit {

// left/right → interleaved, and back.
void interleave(const float* left, const float* right, float* out, unsigned frames) noexcept;
void deinterleave(const float* in, float* left, float* right, unsigned frames) noexcept;

// float ↔ 16-bit: ×32767 with clipping to the 16-bit range; 16-bit to float divides by 32768.
void float_to_int16(const float* in, int16_t* out, unsigned n) noexcept;
void int16_to_float(const int16_t* in, float* out, unsigned n) noexcept;

// Largest absolute value of n samples (0 for n = 0).
float peak(const float* x, unsigned n) noexcept;

// Σ a[i]·b[i].
float dot_product(const float* a, const float* b, unsigned n) noexcept;

// Σ a[i]·b[i] over sixteen running sums (i mod 16, the tail in a sum of its own), added up in a
// fixed order at the end. A single running sum waits for each addition before the next; these keep
// a vector unit busy, several times faster for long arrays. The result differs from dot_product's
// by rounding only, and is the same on every call.
float dot_product_multi(const float* a, const float* b, unsigned n) noexcept;

// Stereo gain ramp: frame i is multiplied by start + (end − start)·i/frames (in place allowed),
// so the next block continues from `end`.
void volume_ramp(const float* in, float* out, float start, float end, unsigned frames) noexcept;

// Stereo linear crossfade of a and b into out: frame i is
// a·(a_start + (a_end − a_start)·i/frames) + b·(b_start + (b_end − b_start)·i/frames).
void crossfade(const float* a, float a_start, float a_end, const float* b, float b_start, float b_end,
               float* out, unsigned frames) noexcept;

}  // namespace kit
