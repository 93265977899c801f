/*
 * Converts, measures and mixes float audio, with four-lane steps where samples are only moved or
 * searched for a peak. Those loops hand their leftover frames to a scalar loop, so counts need not
 * be multiples of four and buffers need no alignment. Nothing is kept between calls. The gain
 * functions derive each gain from the frame index instead of adding up steps, so rounding errors
 * do not accumulate along a block.
 */
#include "kit/vector.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace kit {

namespace {
typedef int32_t ilanes4 __attribute__((vector_size(16)));
}  // namespace

// Four frames per step: moves only, so every sample keeps its bits.
void interleave(const float* left, const float* right, float* out, unsigned frames) noexcept
{
    size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const lanes4 l = load4(left + i), r = load4(right + i);
        // Shuffle indices 0 to 3 pick from l and 4 to 7 from r, so this stores l0 r0 l1 r1 and the
        // next line l2 r2 l3 r3.
        store4(out + 2 * i, __builtin_shufflevector(l, r, 0, 4, 1, 5));
        store4(out + 2 * i + 4, __builtin_shufflevector(l, r, 2, 6, 3, 7));
    }
    for (; i < frames; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
}

void deinterleave(const float* in, float* left, float* right, unsigned frames) noexcept
{
    size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const lanes4 a = load4(in + 2 * i), b = load4(in + 2 * i + 4);
        // Across a and b the even positions 0, 2, 4, 6 hold the left samples and the odd ones the
        // right.
        store4(left + i, __builtin_shufflevector(a, b, 0, 2, 4, 6));
        store4(right + i, __builtin_shufflevector(a, b, 1, 3, 5, 7));
    }
    for (; i < frames; ++i) {
        left[i] = in[2 * i];
        right[i] = in[2 * i + 1];
    }
}

void float_to_int16(const float* in, int16_t* out, unsigned n) noexcept
{
    for (unsigned i = 0; i < n; ++i) {
        float v = in[i] * 32767.0f;
        // Clipping must come before the cast, since a value outside the 16-bit range has no
        // defined conversion. Full scale −1.0 gives −32767; −32768 is reached only by input
        // slightly below −1.
        v = v > 32767.0f ? 32767.0f : (v < -32768.0f ? -32768.0f : v);
        out[i] = static_cast<int16_t>(std::lrint(v));
    }
}

void int16_to_float(const int16_t* in, float* out, unsigned n) noexcept
{
    // The two directions use different factors, so a round trip is not exact at the top: 32767
    // becomes about 0.99997 and returns as 32766.
    for (unsigned i = 0; i < n; ++i)
        out[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
}

// A NaN never wins a comparison, so it is skipped in every lane as in the plain loop.
float peak(const float* x, unsigned n) noexcept
{
    const ilanes4 magnitude_bits = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    lanes4 m4 = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // Clearing the sign bit yields the absolute value without a branch: −0.5 becomes 0.5.
        const lanes4 a = reinterpret_cast<lanes4>(reinterpret_cast<ilanes4>(load4(x + i)) & magnitude_bits);
        m4 = a > m4 ? a : m4;
    }
    float m = 0.0f;
    for (int k = 0; k < 4; ++k)
        m = m4[k] > m ? m4[k] : m;
    for (; i < n; ++i) {
        const float a = std::fabs(x[i]);
        m = a > m ? a : m;
    }
    return m;
}

float dot_product(const float* a, const float* b, unsigned n) noexcept
{
    float s = 0.0f;
    for (unsigned i = 0; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

void volume_ramp(const float* in, float* out, float start, float end, unsigned frames) noexcept
{
    if (frames == 0)
        return;
    // Dividing by frames, not frames − 1, leaves the last frame one step short of end: 0 to 1 over
    // four frames gives 0, 0.25, 0.5, 0.75.
    const float step = (end - start) / static_cast<float>(frames);
    for (unsigned i = 0; i < frames; ++i) {
        const float g = start + step * static_cast<float>(i);
        out[2 * i] = in[2 * i] * g;
        out[2 * i + 1] = in[2 * i + 1] * g;
    }
}

void crossfade(const float* a, float a_start, float a_end, const float* b, float b_start, float b_end,
               float* out, unsigned frames) noexcept
{
    if (frames == 0)
        return;
    const float n = static_cast<float>(frames);
    const float step_a = (a_end - a_start) / n;
    const float step_b = (b_end - b_start) / n;
    for (unsigned i = 0; i < frames; ++i) {
        const float ga = a_start + step_a * static_cast<float>(i);
        const float gb = b_start + step_b * static_cast<float>(i);
        // Both inputs are read at this index before the write, so out may be the same buffer as a
        // or b.
        out[2 * i] = a[2 * i] * ga + b[2 * i] * gb;
        out[2 * i + 1] = a[2 * i + 1] * ga + b[2 * i + 1] * gb;
    }
}

}  // namespace kit
