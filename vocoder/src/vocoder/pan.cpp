/*
 * Converts a pan position into left and right gains by table lookup. pan_init fills the gain
 * tables and derives the dB tables from them; afterwards the lookups only read, taking the right
 * gain from the mirrored index of the same table. The meta pan functions use no table and work on
 * the position alone.
 */
#include "vocoder/pan.h"

#include <cmath>
#include <cstdlib>

#include "vocoder/kesh_util.h"
#include "vocoder/log.h"

namespace {

constexpr int kEntries = PAN_TABLE_STEPS + 1;

// Index of position x: 0 … 128. Positions outside [0, 1] (and not-a-number) are held to it, so a
// bad position can never read outside the tables.
inline int pan_index(float x)
{
    if (!(x > 0.0f))
        return 0;
    if (x >= 1.0f)
        return PAN_TABLE_STEPS;
    return static_cast<int>(x * static_cast<float>(PAN_TABLE_STEPS));
}

// Position 0.25 gives k = 32, so left reads entry 32 and right entry 96.
inline void gains(const float* table, float* left, float* right, float x)
{
    const int k = pan_index(x);
    *left = table[k];
    *right = table[PAN_TABLE_STEPS - k];
}

}  // namespace

pan_state* pan_init(const setup*)
{
    auto* pan = static_cast<pan_state*>(std::calloc(1, sizeof(pan_state)));
    float* mem = static_cast<float*>(std::calloc(4 * kEntries, sizeof(float)));
    // free accepts null, so one branch releases whichever of the two allocations succeeded.
    if (!pan || !mem) {
        LOG_AT(3, "malloc failed");
        std::free(pan);
        std::free(mem);
        return nullptr;
    }
    // This pointer must stay the start of the block, because pan_destroy frees all the tables
    // through it.
    pan->equal_power_mag = mem;
    pan->equal_power_db = mem + kEntries;
    pan->compromise_mag = mem + 2 * kEntries;
    pan->compromise_db = mem + 3 * kEntries;
    const double half_pi = M_PI / 2.0;
    for (int k = 0; k < PAN_TABLE_STEPS; ++k) {
        const double theta = static_cast<double>(k) / PAN_TABLE_STEPS * half_pi;
        const double c = std::cos(theta);
        pan->equal_power_mag[k] = static_cast<float>(c);
        pan->compromise_mag[k] = static_cast<float>(std::sqrt((half_pi - theta) * 0.63661975 * c));
    }
    // Both laws would reach zero here. Repeating entry 127, about 0.0123 for equal power, keeps
    // the far side above zero, and it must happen before the dB tables are derived.
    pan->equal_power_mag[PAN_TABLE_STEPS] = pan->equal_power_mag[PAN_TABLE_STEPS - 1];
    pan->compromise_mag[PAN_TABLE_STEPS] = pan->compromise_mag[PAN_TABLE_STEPS - 1];
    for (int k = 0; k < kEntries; ++k) {
        pan->equal_power_db[k] = kesh_util_amp_to_db(pan->equal_power_mag[k]);
        pan->compromise_db[k] = kesh_util_amp_to_db(pan->compromise_mag[k]);
    }
    return pan;
}

void pan_destroy(pan_state* pan)
{
    if (!pan) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(pan->equal_power_mag);  // the four tables share one block
    std::free(pan);
}

void pan_get_equal_power_mag(const pan_state* pan, float* left, float* right, float x)
{
    gains(pan->equal_power_mag, left, right, x);
}

void pan_get_equal_power_db(const pan_state* pan, float* left, float* right, float x)
{
    gains(pan->equal_power_db, left, right, x);
}

void pan_get_compromise_mag(const pan_state* pan, float* left, float* right, float x)
{
    gains(pan->compromise_mag, left, right, x);
}

void pan_get_compromise_db(const pan_state* pan, float* left, float* right, float x)
{
    gains(pan->compromise_db, left, right, x);
}

float apply_meta_pan(float meta_pan, float x)
{
    if (meta_pan == 0.5f)
        return x;
    // Meta pan 0.25 with x = 0.1 gives −0.15, which is held to 0.
    const float p = meta_pan - 0.5f + x;
    return p < 0.0f ? 0.0f : (p > 1.0f ? 1.0f : p);
}

float apply_meta_pan_but_fancy(float meta_pan, float x)
{
    if (meta_pan == 0.5f)
        return x;
    // Scaling keeps positions apart where a plain shift would pile them up at an edge: meta pan
    // 0.25 moves x = 0.8 to 0.4, and 0.75 moves x = 0.6 to 0.8.
    const float d = meta_pan - 0.5f;
    if (d < 0.0f)
        return x * 2.0f * meta_pan;
    const float p = x + (1.0f - x) * 2.0f * d;
    return p < 1.0f ? p : 1.0f;
}
