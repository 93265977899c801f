/*
 * Runs second-order recursive filters over float samples in place, for one channel or an
 * interleaved stereo pair. biquad_set_response turns a type, frequency and q into five
 * coefficients normalised so that the leading feedback term is 1, and the filter calls then apply
 * them. The state carries the last two inputs and outputs of a channel between calls, so a stream
 * may be cut into blocks at any point. Changing the response leaves that memory alone, so a
 * running filter carries on from its past samples.
 */
#include "vocoder/biquad.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vocoder/log.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kPiF = static_cast<float>(kPi);
constexpr float kTwoPiF = static_cast<float>(2.0 * kPi);

// With b0 = 1 and the rest 0 the recursion reduces to y = in, whatever the memory holds.
void set_pass_through(biquad_state* b)
{
    b->b0 = 1.0f;
    b->b1 = b->b2 = b->a1 = b->a2 = 0.0f;
}

// Direct form I over every `stride`-th sample, with one channel's memory.
void run(const biquad_state* b, float* x, int count, int stride, float& x1, float& x2, float& y1, float& y2)
{
    const float b0 = b->b0, b1 = b->b1, b2 = b->b2;
    // The feedback coefficients are negated once here, so the loop only adds products.
    const float na1 = -b->a1, na2 = -b->a2;
    float px1 = x1, px2 = x2, py1 = y1, py2 = y2;
    for (int i = 0; i < count; ++i) {
        float& s = x[i * stride];
        // The input is copied first because s is overwritten with the output below, while px1
        // needs the unfiltered value.
        const float in = s;
        const float y = (((b0 * in + na1 * py1) + na2 * py2) + b1 * px1) + b2 * px2;
        px2 = px1;
        px1 = in;
        py2 = py1;
        py1 = y;
        s = y;
    }
    x1 = px1;
    x2 = px2;
    y1 = py1;
    y2 = py2;
}

typedef float FloatLanes __attribute__((vector_size(8)));  // left, right

// Both channels of an interleaved block side by side, each with its own memory: the same
// arithmetic, in the same order, as `run` over each channel in turn.
void run_stereo(biquad_state* b, float* x, int frames)
{
    const float b0 = b->b0, b1 = b->b1, b2 = b->b2;
    const float na1 = -b->a1, na2 = -b->a2;
    FloatLanes px1 = {b->x1, b->rx1}, px2 = {b->x2, b->rx2}, py1 = {b->y1, b->ry1}, py2 = {b->y2, b->ry2};
    for (int i = 0; i < frames; ++i) {
        FloatLanes in;
        // memcpy lets x have plain float alignment; dereferencing it as a FloatLanes pointer would
        // demand more.
        std::memcpy(&in, x + 2 * i, sizeof in);
        const FloatLanes y = (((b0 * in + na1 * py1) + na2 * py2) + b1 * px1) + b2 * px2;
        px2 = px1;
        px1 = in;
        py2 = py1;
        py1 = y;
        std::memcpy(x + 2 * i, &y, sizeof y);
    }
    b->x1 = px1[0];
    b->x2 = px2[0];
    b->y1 = py1[0];
    b->y2 = py2[0];
    b->rx1 = px1[1];
    b->rx2 = px2[1];
    b->ry1 = py1[1];
    b->ry2 = py2[1];
}

}  // namespace

// The zeroed state has b0 = 0, so a new filter puts out silence until biquad_set_response is
// called.
biquad_state* biquad_init()
{
    auto* b = static_cast<biquad_state*>(std::calloc(1, sizeof(biquad_state)));
    if (!b)
        LOG_AT(3, "malloc failed");
    return b;
}

void biquad_destroy(biquad_state* b)
{
    if (!b) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(b);
}

// Works in local doubles and stores the coefficients only once all five have proved finite;
// otherwise the filter passes its input through. The type is recorded even then. q matters only to
// the first family of responses.
void biquad_set_response(biquad_state* b, int type, int sample_rate, float f, float q)
{
    b->type = type;
    double nb0, nb1, nb2, na1, na2;
    if (type >= BIQUAD_LOWPASS && type <= BIQUAD_HIGHPASS) {
        const float w0 = kTwoPiF * (f / static_cast<float>(sample_rate));
        const double c = std::cos(static_cast<double>(w0));
        const double s = std::sin(static_cast<double>(w0));
        // For a low-pass at a quarter of the rate with q = 1, c is about 0 and s about 1, so alpha
        // = 0.5 and a0 = 1.5. That gives b = 1/3, 2/3, 1/3 and a2 = 1/3, a gain of 1 at DC. A q of
        // 0 ends in a non-finite coefficient, caught below.
        const double alpha = s / static_cast<double>(2.0f * q);
        double cb0, cb1, cb2;
        if (type == BIQUAD_LOWPASS) {
            cb0 = (1.0 - c) / 2.0;
            cb1 = 1.0 - c;
            cb2 = (1.0 - c) / 2.0;
        } else if (type == BIQUAD_BANDPASS) {
            cb0 = alpha;
            cb1 = 0.0;
            cb2 = -alpha;
        } else {
            cb0 = (1.0 + c) / 2.0;
            cb1 = -(1.0 + c);
            cb2 = (1.0 + c) / 2.0;
        }
        const double a0 = 1.0 + alpha;
        nb0 = cb0 / a0;
        nb1 = cb1 / a0;
        nb2 = cb2 / a0;
        na1 = -2.0 * c / a0;
        na2 = (1.0 - alpha) / a0;
        if (std::isfinite(a0))
            b->a0 = static_cast<float>(a0);
    } else if (type == BIQUAD_CRITICAL_LOWPASS || type == BIQUAD_CRITICAL_HIGHPASS) {
        const double p = kPi * static_cast<double>(f);
        const float t = std::tan(kPiF * f / static_cast<float>(sample_rate));
        const double k = p / static_cast<double>(t);
        // This is (k + p)², so both poles fall together at (k − p)/(k + p). At a quarter of the
        // rate k is about p, and the low-pass becomes 1/4, 1/2, 1/4 with almost no feedback.
        const double d = k * k + 2.0 * k * p + p * p;
        const double g = type == BIQUAD_CRITICAL_LOWPASS ? p * p : k * k;
        nb0 = g / d;
        nb1 = (type == BIQUAD_CRITICAL_LOWPASS ? 2.0 : -2.0) * g / d;
        nb2 = g / d;
        na1 = 2.0 * (p * p - k * k) / d;
        na2 = (k * k - 2.0 * k * p + p * p) / d;
    } else if (type == BIQUAD_BUTTERWORTH_LOWPASS || type == BIQUAD_BUTTERWORTH_HIGHPASS) {
        // The tangent pre-warps the cutoff for the bilinear transform. At a quarter of the rate c
        // = 1 and d = 3.414, so the low-pass has b0 = 0.293 and a2 = 0.172.
        const double c = 1.0 / std::tan(kPi * static_cast<double>(f) / sample_rate);
        const double d = c * c + std::sqrt(2.0) * c + 1.0;
        const double g = type == BIQUAD_BUTTERWORTH_LOWPASS ? 1.0 : c * c;
        nb0 = g / d;
        nb1 = (type == BIQUAD_BUTTERWORTH_LOWPASS ? 2.0 : -2.0) * g / d;
        nb2 = g / d;
        na1 = 2.0 * (1.0 - c * c) / d;
        na2 = (1.0 - std::sqrt(2.0) * c + c * c) / d;
    } else {
        LOG_AT(4, "invalid filter type: %d", type);
        set_pass_through(b);
        return;
    }
    // Narrowing comes before the check, since a finite double can still overflow a float.
    const float v[5] = {static_cast<float>(nb0), static_cast<float>(nb1), static_cast<float>(nb2),
                        static_cast<float>(na1), static_cast<float>(na2)};
    for (float c : v)
        if (!std::isfinite(c)) {
            LOG_AT(4, "invalid filter settings: type %d, rate %d, f %f, q %f", type, sample_rate,
                   static_cast<double>(f), static_cast<double>(q));
            set_pass_through(b);
            return;
        }
    b->b0 = v[0];
    b->b1 = v[1];
    b->b2 = v[2];
    b->a1 = v[3];
    b->a2 = v[4];
}

// Uses the same memory as the left channel of the stereo call, so one state should serve one
// stream.
void biquad_filter(biquad_state* b, float* x, int n) { run(b, x, n, 1, b->x1, b->x2, b->y1, b->y2); }

void biquad_filter_stereo_interleaved(biquad_state* b, float* x, int frames) { run_stereo(b, x, frames); }

void biquad_reset_memory(biquad_state* b)
{
    b->x1 = b->x2 = b->y1 = b->y2 = 0.0f;
}
