#include "vocoder/resampler.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vocoder/log.h"

resampler_state* resampler_init()
{
    auto* r = static_cast<resampler_state*>(std::calloc(1, sizeof(resampler_state)));
    if (!r) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    r->table = init_sync_table(RESAMPLER_TAPS);
    r->history = static_cast<float*>(std::calloc(RESAMPLER_BUFFER, sizeof(float)));
    r->output = static_cast<float*>(std::calloc(RESAMPLER_BUFFER, sizeof(float)));
    if (!r->table || !r->history || !r->output) {
        LOG_AT(3, "malloc failed");
        resampler_destroy(r);
        return nullptr;
    }
    return r;
}

void resampler_destroy(resampler_state* r)
{
    if (!r) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    tesmar_util_sinc_destroy(r->table);
    std::free(r->history);
    std::free(r->output);
    std::free(r);
}

int resampler_resample_mono(resampler_state* r, int num, int den, float* buf, int n)
{
    constexpr int t = RESAMPLER_TAPS;
    constexpr int h = RESAMPLER_TAPS / 2;
    if (n < 0 || n > RESAMPLER_BUFFER - t || num <= 0 || den <= 0)
        return 0;
    std::memcpy(r->history + t, buf, static_cast<size_t>(n) * sizeof(float));

    double position = h - 1 + r->fraction;
    const double end = h + n - 1;
    const double step = static_cast<double>(num) / static_cast<double>(den);
    int count = 0;
    while (position < end && count < RESAMPLER_BUFFER) {
        // The sample index comes from the same single-precision position as the fraction, so a
        // position just below a whole number that rounds up to it reads the matching taps.
        const float p = static_cast<float>(position);
        const int i = static_cast<int>(p);
        r->output[count++] = tesmar_sinc_interpolate(r->table, r->history + (i - h + 1), p);
        position += step;
    }
    // With the output full the rest of this block is dropped; the position restarts in step.
    r->fraction = position < end ? 0.0 : position - end;

    std::memmove(r->history, r->history + n, t * sizeof(float));
    std::memcpy(buf, r->output, static_cast<size_t>(count) * sizeof(float));
    return count;
}
