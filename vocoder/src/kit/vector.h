#pragma once
// The audio kit's vector helpers. "Stereo" means interleaved L/R frames.
#include <cstdint>
#include <cstring>

namespace kit {

// Four lanes that the compiler maps onto the target's vector unit, or onto plain floats without one.
typedef float lanes4 __attribute__((vector_size(16)));

// Four floats from or to any address.
inline lanes4 load4(const float* p) noexcept
{
    lanes4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, lanes4 v) noexcept { std::memcpy(p, &v, sizeof v); }

// Rows into columns: lane j of row k becomes lane k of row j (moves only).
inline void transpose4(lanes4& a, lanes4& b, lanes4& c, lanes4& d) noexcept
{
    const lanes4 ab0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const lanes4 ab1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const lanes4 cd0 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const lanes4 cd1 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector(ab0, cd0, 0, 1, 4, 5);
    b = __builtin_shufflevector(ab0, cd0, 2, 3, 6, 7);
    c = __builtin_shufflevector(ab1, cd1, 0, 1, 4, 5);
    d = __builtin_shufflevector(ab1, cd1, 2, 3, 6, 7);
}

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
// by rounding only, and is the same on every call. Inline: its callers run it on short comb
// windows in their inner loops, where a call costs as much as the sums.
inline float dot_product_multi(const float* a, const float* b, unsigned n) noexcept
{
    lanes4 s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
    unsigned i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 += load4(a + i) * load4(b + i);
        s1 += load4(a + i + 4) * load4(b + i + 4);
        s2 += load4(a + i + 8) * load4(b + i + 8);
        s3 += load4(a + i + 12) * load4(b + i + 12);
    }
    // The tail's products four at a time, still added one by one in order.
    float tail = 0.0f;
    for (; i + 4 <= n; i += 4) {
        const lanes4 p = load4(a + i) * load4(b + i);
        tail = (((tail + p[0]) + p[1]) + p[2]) + p[3];
    }
    for (; i < n; ++i)
        tail += a[i] * b[i];
    const lanes4 s = (s0 + s1) + (s2 + s3);
    return ((s[0] + s[1]) + (s[2] + s[3])) + tail;
}

// Stereo gain ramp: frame i is multiplied by start + (end − start)·i/frames (in place allowed),
// so the next block continues from `end`.
void volume_ramp(const float* in, float* out, float start, float end, unsigned frames) noexcept;

// Stereo linear crossfade of a and b into out: frame i is
// a·(a_start + (a_end − a_start)·i/frames) + b·(b_start + (b_end − b_start)·i/frames).
void crossfade(const float* a, float a_start, float a_end, const float* b, float b_start, float b_end,
               float* out, unsigned frames) noexcept;

}  // namespace kit
