#include "vocoder/arc_tan_distortion.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "vocoder/log.h"

namespace {

inline float sign_of(float x) { return x < 0.0f ? -1.0f : 1.0f; }

// The curves are drawn for inputs up to full scale. The cubic turns back past |u| = 1 and the
// exponential and the powers have no ceiling, so an over (a rebuilt clipped top, a resonance) was
// multiplied many times over: their argument is held where the curve ends.
inline double unit(double u) { return std::clamp(u, -1.0, 1.0); }
inline float full_scale(float x) { return std::clamp(x, -1.0f, 1.0f); }

// A normaliser this small (or a drive that denormals-are-zero reads as 0) would divide by zero.
inline bool vanishing(float d) { return !(std::fabs(d) >= FLT_MIN); }

void scale(float* x, int count, float b)
{
    for (int i = 0; i < count; ++i)
        x[i] *= b;
}

}  // namespace

arc_tan_distortion_state* arc_tan_distortion_init()
{
    auto* d = static_cast<arc_tan_distortion_state*>(std::calloc(1, sizeof(arc_tan_distortion_state)));
    if (!d) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    d->gain = 1.0f;
    return d;
}

void arc_tan_distortion_destroy(arc_tan_distortion_state* d) { std::free(d); }

void arc_tan_distortion_process(arc_tan_distortion_state* d, const resynth_group* group, float* left,
                                float* right, int count)
{
    if (!d || !group || group->distortionOn == 0 || count <= 0)
        return;
    const int fn = group->distortionFunction;
    const float a = group->distortionMultiplier;
    const float b = group->distortionPostGain;
    if (left)
        distortion_apply_function(left, count, fn, a, b);
    if (right)
        distortion_apply_function(right, count, fn, a, b);
}

void distortion_apply_function(float* x, int count, int function, float a, float b)
{
    if (!x || count <= 0)
        return;
    switch (function) {
    case 1:
        for (int i = 0; i < count; ++i)
            x[i] = std::atan(a * x[i]) * b;
        break;
    case 2:
        for (int i = 0; i < count; ++i) {
            const double u = unit(static_cast<double>(a) * static_cast<double>(x[i]));
            x[i] = static_cast<float>((1.0 - 0.3333 * u * u) * 1.5 * u * static_cast<double>(b));
        }
        break;
    case 3:
        for (int i = 0; i < count; ++i)
            x[i] = (2.0f / (1.0f + std::exp(-a * x[i])) - 1.0f) * b;
        break;
    case 4: {
        const float norm = std::tanh(a);
        if (vanishing(norm)) {
            scale(x, count, b);  // tanh(a·x)/tanh(a) → x as a → 0
            break;
        }
        for (int i = 0; i < count; ++i)
            x[i] = std::tanh(a * x[i]) / norm * b;
        break;
    }
    case 5: {
        // 1 − e^(−y) as −expm1(−y): exact for small drives, where 1 − e^(−y) rounds to 0.
        const float norm = -std::expm1(-a);
        if (vanishing(norm)) {
            scale(x, count, b);  // the ratio → |x| as a → 0
            break;
        }
        for (int i = 0; i < count; ++i)
            x[i] = sign_of(x[i]) * -std::expm1(-std::fabs(a * x[i])) / norm * b;
        break;
    }
    case 6:
        for (int i = 0; i < count; ++i) {
            const float y = std::fmin(std::fabs(a * full_scale(x[i])), DISTORTION_EXP_LIMIT);
            x[i] = sign_of(x[i]) * (std::exp(y) - 1.0f) / 1.7182818f * b;
        }
        break;
    case 7:
        for (int i = 0; i < count; ++i) {
            const float u = a * full_scale(x[i]);
            x[i] = sign_of(x[i]) * u * u * b;
        }
        break;
    case 8:
        for (int i = 0; i < count; ++i) {
            const float u = a * full_scale(x[i]);
            x[i] = u * u * u * b;
        }
        break;
    default:
        break;  // 0 and anything outside 1 … 8: unchanged
    }
}
