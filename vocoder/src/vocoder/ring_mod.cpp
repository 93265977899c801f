#include "vocoder/ring_mod.h"

#include <cmath>
#include <cstdlib>

#include "vocoder/log.h"

namespace {
constexpr double kDcBlockHz = 5.0;  // below any voice's fundamental
}

ring_mod_state* ring_mod_init(const setup* s)
{
    if (!s || s->sample_rate <= 0) {
        LOG_AT(4, "invalid setup");
        return nullptr;
    }
    auto* r = static_cast<ring_mod_state*>(std::calloc(1, sizeof(ring_mod_state)));
    if (!r) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    r->cos = init_cos_table();
    if (!r->cos) {
        LOG_AT(3, "malloc failed");
        std::free(r);
        return nullptr;
    }
    r->inv_sample_rate = 1.0f / static_cast<float>(s->sample_rate);
    r->f0_mul = 1.0f;
    r->unvoiced_freq = 100.0f;
    r->dc_pole = static_cast<float>(std::exp(-2.0 * M_PI * kDcBlockHz / static_cast<double>(s->sample_rate)));
    return r;
}

void ring_mod_destroy(ring_mod_state* r)
{
    if (!r) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    free_cos_table(r->cos);
    std::free(r);
}

void ring_mod_set_enabled(ring_mod_state* r, int flag)
{
    if (!r)
        return;
    if (flag && !r->enabled)
        r->dc_in[0] = r->dc_in[1] = r->dc_out[0] = r->dc_out[1] = 0.0f;
    r->enabled = flag;
}

void ring_mod_set_f0_mul(ring_mod_state* r, float mul)
{
    if (r)
        r->f0_mul = mul;
}

void ring_mod_set_unvoiced_mod_freq(ring_mod_state* r, float hz)
{
    if (r)
        r->unvoiced_freq = hz;
}

void ring_mod_process(ring_mod_state* r, float* left, float* right, int count, float f0)
{
    if (!r || !r->enabled || count <= 0)
        return;
    const float freq = f0 > 0.0f ? f0 * r->f0_mul : r->unvoiced_freq;
    const float inc = freq * r->inv_sample_rate;
    const float pole = r->dc_pole;
    // An input offset (a singer's DC that the resynthesis carries) would come out as a tone at the
    // carrier; y = x − x[n−1] + pole·y[n−1] takes it off first.
    auto block = [pole](float x, float& in, float& out) {
        out = x - in + pole * out;
        in = x;
        return out;
    };
    if (inc == 0.0f || !std::isfinite(inc)) {
        // Unchanged, but the blocker follows, so that the modulation resumes without a step.
        for (int i = 0; i < count; ++i) {
            if (left)
                block(left[i], r->dc_in[0], r->dc_out[0]);
            if (right)
                block(right[i], r->dc_in[1], r->dc_out[1]);
        }
        return;
    }
    const float* table = r->cos->cos;
    float phase = r->phase;
    for (int i = 0; i < count; ++i) {
        // phase is in [0, 1): index 0 … 1023, the last step reading the closing entry 1024.
        const float x = phase * 1024.0f;
        const int k = static_cast<int>(x);
        const float c = table[k] + (table[k + 1] - table[k]) * (x - static_cast<float>(k));
        if (left)
            left[i] = block(left[i], r->dc_in[0], r->dc_out[0]) * c;
        if (right)
            right[i] = block(right[i], r->dc_in[1], r->dc_out[1]) * c;
        // Kept in [0, 1): an unwrapped phase loses the increment to rounding within minutes.
        phase += inc;
        phase -= std::floor(phase);
        if (!(phase < 1.0f))
            phase = 0.0f;  // a tiny negative phase can round up to 1
    }
    r->phase = phase;
}
