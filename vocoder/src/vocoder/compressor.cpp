/*
 * Turns each sample's level into a gain reduction in dB, smooths that reduction and applies it to
 * the sample in place. compressor_compress takes the static curve from gainComputer and feeds the
 * difference to levelDetector, whose result stays in level_db between calls, so consecutive blocks
 * of one channel must use the same state in order. The setters also refresh the derived values
 * that the per-sample loop reads.
 */
#include "vocoder/compressor.h"

#include <cmath>
#include <cstdlib>

#include "vocoder/kesh_util.h"
#include "vocoder/log.h"

compressor_state* compressor_init()
{
    // Zeroed memory starts level_db at 0 dB, so the first samples meet no leftover reduction.
    auto* c = static_cast<compressor_state*>(std::calloc(1, sizeof(compressor_state)));
    if (!c) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    compressor_setMakeupGain(c, 0.0f);
    compressor_setThreshold(c, -14.0f);
    compressor_setKneeWidth(c, 4.0f);
    compressor_setRatio(c, 3.0f);
    compressor_setIIRCoefficient(c, 0.99f);
    compressor_set_postgain(c, 4.0f);
    return c;
}

void compressor_destroy(compressor_state* c)
{
    if (!c) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(c);
}

void compressor_setMakeupGain(compressor_state* c, float db) { c->makeup_gain_db = db; }

void compressor_setThreshold(compressor_state* c, float db) { c->threshold_db = db; }

void compressor_setKneeWidth(compressor_state* c, float db)
{
    c->knee_width_db = db;
    c->twice_knee = 2.0f * db;
    c->half_knee = 0.5f * db;
    c->knee_factor = 1.0f / (2.0f * db);
    c->minus_half_knee = -0.5f * db;
}

void compressor_setRatio(compressor_state* c, float ratio)
{
    c->ratio = ratio;
    c->inverse_ratio = 1.0f / ratio;
}

void compressor_setIIRCoefficient(compressor_state* c, float coefficient)
{
    c->smoothing = coefficient;
    c->one_minus_smoothing = 1.0f - coefficient;
}

float compressor_set_postgain(compressor_state* c, float db)
{
    c->post_gain = kesh_util_db_to_amp(db);
    return c->post_gain;
}

float gainComputer(const compressor_state* c, float e)
{
    const float d = e - c->threshold_db;
    if (d < c->minus_half_knee)
        return e;
    if (d > c->half_knee)
        return c->threshold_db + d * c->inverse_ratio;
    // The quadratic joins both straight parts without a step. With the initial settings, 2 dB
    // above threshold gives k = 4 and e − 4/3, the same as −14 + 2/3 from the ratio branch.
    const float k = d + c->half_knee;
    return e + (c->inverse_ratio - 1.0f) * k * k * c->knee_factor;
}

float levelDetector(float coefficient, float one_minus_coefficient, float input, float previous)
{
    return std::sqrt(coefficient * previous * previous + one_minus_coefficient * input * input);
}

void compressor_compress(compressor_state* c, float* x, int count)
{
    for (int i = 0; i < count; ++i) {
        const float e = kesh_util_amp_to_db(std::fabs(x[i]));
        // An input at −2 dB is 12 dB over the −14 dB threshold, leaves the curve at −10 dB and so
        // asks for 8 dB. From a level of 0 the detector moves only to √(0.01 × 64) = 0.8 dB.
        const float reduction = e - gainComputer(c, e);
        // A sample that is not finite would leave the detector stuck at not-a-number for good.
        if (std::isfinite(reduction))
            c->level_db = levelDetector(c->smoothing, c->one_minus_smoothing, reduction, c->level_db);
        x[i] = x[i] * kesh_util_db_to_amp(c->makeup_gain_db - c->level_db) * c->post_gain;
    }
}
