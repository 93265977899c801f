/*
 * Runs a second-order filter over interleaved stereo, one channel after the other, each output
 * computed from the last two inputs and outputs of that channel. Both process and coefficients go
 * through update first, which recomputes only when one of the stored parameter copies no longer
 * matches. The channel memories outlive a coefficient change, so a new setting carries on from the
 * signal already in flight, and only reset clears them.
 */
#include "kit/filter.h"

#include <algorithm>
#include <cmath>

namespace kit {

Filter::Filter(Type t, unsigned rate) noexcept : type(t), samplerate(rate) {}

void Filter::reset() noexcept
{
    for (int c = 0; c < 2; ++c)
        x1_[c] = x2_[c] = y1_[c] = y2_[c] = 0.0;
}

void Filter::coefficients(double out[5]) noexcept
{
    update();
    out[0] = b0_;
    out[1] = b1_;
    out[2] = b2_;
    out[3] = a1_;
    out[4] = a2_;
}

void Filter::update() noexcept
{
    // The copies start at frequency −1 and rate 0, which the default parameters do not match, so
    // the first call computes. A NaN never equals its copy and is worked out again on each call,
    // with the same result.
    if (frequency == f_ && decibel == db_ && slope == s_ && octave == oct_ && samplerate == rate_)
        return;
    f_ = frequency;
    db_ = decibel;
    s_ = slope;
    oct_ = octave;
    rate_ = samplerate;

    // Values that the cookbook formulas cannot take (NaN included) fall back into range.
    const double fs = samplerate > 0 ? double(samplerate) : 48000.0;
    // At 48000 Hz the ceiling is 23520 Hz. It keeps w0 below π and sw above 0, which matters
    // because the peaking branch divides by sw.
    const double f = std::isfinite(frequency) ? std::clamp(double(frequency), 1.0, 0.49 * fs) : 1000.0;
    const double db = std::isfinite(decibel) ? std::clamp(double(decibel), -48.0, 48.0) : 0.0;
    // A slope of at most 1 keeps 1/s − 1 from going negative, so the root in the shelf alpha gets
    // an argument of at least 2.
    const double s = std::isfinite(slope) ? std::clamp(double(slope), 0.01, 1.0) : 1.0;
    const double bw = std::isfinite(octave) ? std::clamp(double(octave), 0.01, 10.0) : 1.0;

    // Dividing by 40 makes A the square root of the linear gain: 12 dB gives about 1.995, and the
    // peaking filter reaches A / (1/A) = A², about 3.98, at its centre.
    const double A = std::pow(10.0, db / 40.0);
    const double w0 = 2.0 * M_PI * f / fs;
    const double cw = std::cos(w0);
    const double sw = std::sin(w0);
    double b0, b1, b2, a0, a1, a2;
    if (type == Type::Parametric) {
        const double alpha = sw * std::sinh(std::log(2.0) / 2.0 * bw * w0 / sw);
        b0 = 1.0 + alpha * A;
        b1 = -2.0 * cw;
        b2 = 1.0 - alpha * A;
        a0 = 1.0 + alpha / A;
        a1 = -2.0 * cw;
        a2 = 1.0 - alpha / A;
    } else {
        const double alpha = sw / 2.0 * std::sqrt((A + 1.0 / A) * (1.0 / s - 1.0) + 2.0);
        const double k = 2.0 * std::sqrt(A) * alpha;
        if (type == Type::LowShelf) {
            b0 = A * ((A + 1.0) - (A - 1.0) * cw + k);
            b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * cw);
            b2 = A * ((A + 1.0) - (A - 1.0) * cw - k);
            a0 = (A + 1.0) + (A - 1.0) * cw + k;
            a1 = -2.0 * ((A - 1.0) + (A + 1.0) * cw);
            a2 = (A + 1.0) + (A - 1.0) * cw - k;
        } else {
            b0 = A * ((A + 1.0) + (A - 1.0) * cw + k);
            b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * cw);
            b2 = A * ((A + 1.0) + (A - 1.0) * cw - k);
            a0 = (A + 1.0) - (A - 1.0) * cw + k;
            a1 = 2.0 * ((A - 1.0) - (A + 1.0) * cw);
            a2 = (A + 1.0) - (A - 1.0) * cw - k;
        }
    }
    b0_ = b0 / a0;
    b1_ = b1 / a0;
    b2_ = b2 / a0;
    a1_ = a1 / a0;
    a2_ = a2 / a0;
}

bool Filter::process(const float* input, float* output, unsigned frames) noexcept
{
    if (!enabled || !input || !output || frames == 0)
        return false;
    update();
    for (int c = 0; c < 2; ++c) {
        double x1 = x1_[c], x2 = x2_[c], y1 = y1_[c], y2 = y2_[c];
        for (unsigned i = 0; i < frames; ++i) {
            const double x = input[2 * i + c];
            // The recursion runs on the double y. Only the stored sample is rounded to float, so
            // that rounding never enters the feedback. x is read before the write, which is what
            // permits filtering in place.
            const double y = b0_ * x + b1_ * x1 + b2_ * x2 - a1_ * y1 - a2_ * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            output[2 * i + c] = static_cast<float>(y);
        }
        x1_[c] = x1;
        x2_[c] = x2;
        y1_[c] = y1;
        y2_[c] = y2;
    }
    return true;
}

}  // namespace kit
