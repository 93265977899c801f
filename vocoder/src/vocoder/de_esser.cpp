#include "vocoder/de_esser.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "fx/Compressor2.h"
#include "vocoder/biquad.h"
#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/preset_structs.h"

namespace {

// The low band's lead over the high band raises the threshold: a block dominated by low
// frequencies is left alone, one whose high band leads by 6 dB or more gets the base threshold − 6.
// In automatic mode the base follows the singer's mean voiced level, lowered by up to 6 dB when the
// voice is mostly unvoiced.
float threshold_for(const de_esser_state* s, float level_low, float level_high)
{
    float t = level_low - level_high;
    if (t < -6.0f)
        t = -6.0f;
    if (s->mode == 1 && s->stats)
        return (t + (lts_get_mean_voiced_rms(s->stats) + s->voiced_sibilance_diff)) +
               (1.0f - lts_get_voiced_prob(s->stats)) * -6.0f;
    return t + s->threshold_db;
}

// The crossover held where both band designs stay stable at this rate.
float crossover_corner(float f, int rate)
{
    const float top = 0.45f * static_cast<float>(rate);
    if (!(f >= 20.0f))
        return 20.0f;
    return f > top ? top : f;
}

typedef float Lanes __attribute__((vector_size(16)));  // low left, low right, high left, high right

// Both band filters side by side, as the biquad module's stereo filter with the sum in another
// order: everything but na1·y1 is known a frame ahead, so each frame waits on one product and one
// sum only.
struct bands {
    Lanes b0, b1, b2, na1, na2;
    Lanes x1, x2, y1, y2;

    bands(const biquad_state* lo, const biquad_state* hi)
        : b0{lo->b0, lo->b0, hi->b0, hi->b0}, b1{lo->b1, lo->b1, hi->b1, hi->b1}, b2{lo->b2, lo->b2, hi->b2, hi->b2},
          na1{-lo->a1, -lo->a1, -hi->a1, -hi->a1}, na2{-lo->a2, -lo->a2, -hi->a2, -hi->a2},
          x1{lo->x1, lo->rx1, hi->x1, hi->rx1}, x2{lo->x2, lo->rx2, hi->x2, hi->rx2},
          y1{lo->y1, lo->ry1, hi->y1, hi->ry1}, y2{lo->y2, lo->ry2, hi->y2, hi->ry2}
    {
    }
    Lanes step(Lanes in)
    {
        const Lanes y = (((b0 * in + b1 * x1) + b2 * x2) + na2 * y2) + na1 * y1;
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = y;
        return y;
    }
    void store(biquad_state* q, int at) const
    {
        q->x1 = x1[at];
        q->x2 = x2[at];
        q->y1 = y1[at];
        q->y2 = y2[at];
        q->rx1 = x1[at + 1];
        q->rx2 = x2[at + 1];
        q->ry1 = y1[at + 1];
        q->ry2 = y2[at + 1];
    }
};

// Both bands of the block and their sums of squares in one pass. Each channel keeps its own sum
// of squares, so that no frame waits on the one before it twice.
void split_bands(de_esser_state* s, const float* x, int frames, float& sum_low, float& sum_high)
{
    bands f(s->low_band, s->high_band);
    float* low = s->low_buf;
    float* high = s->high_buf;
    Lanes sum = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < frames; ++i) {
        const Lanes in = {x[2 * i], x[2 * i + 1], x[2 * i], x[2 * i + 1]};
        const Lanes y = f.step(in);
        std::memcpy(low + 2 * i, &y, 2 * sizeof(float));
        std::memcpy(high + 2 * i, reinterpret_cast<const float*>(&y) + 2, 2 * sizeof(float));
        sum += y * y;
    }
    f.store(s->low_band, 0);
    f.store(s->high_band, 2);
    sum_low = sum[0] + sum[1];
    sum_high = sum[2] + sum[3];
}

void process_piece(de_esser_state* s, float* x, int frames)
{
    float sum_low, sum_high;
    split_bands(s, x, frames, sum_low, sum_high);
    const float level_low = kesh_util_rms_of_sum(sum_low, 2 * frames);
    const float level_high = kesh_util_rms_of_sum(sum_high, 2 * frames);
    s->compressor->thresholdDb = threshold_for(s, level_low, level_high);
    s->compressor->processWithSidechain(x, s->high_buf, x, static_cast<unsigned>(frames));
}

}  // namespace

de_esser_state* de_esser_init(int sample_rate, int capacity)
{
    if (capacity < 1)
        capacity = 1;
    auto* s = static_cast<de_esser_state*>(std::calloc(1, sizeof(de_esser_state)));
    if (!s) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    s->sample_rate = sample_rate;
    s->capacity = capacity;
    s->compressor = new (std::nothrow) Compressor2(static_cast<uint32_t>(sample_rate > 0 ? sample_rate : 0));
    s->low_buf = static_cast<float*>(std::calloc(2 * static_cast<size_t>(capacity), sizeof(float)));
    s->high_buf = static_cast<float*>(std::calloc(2 * static_cast<size_t>(capacity), sizeof(float)));
    s->low_band = biquad_init();
    s->high_band = biquad_init();
    if (!s->compressor || !s->low_buf || !s->high_buf || !s->low_band || !s->high_band) {
        LOG_AT(3, "malloc failed");
        de_esser_destroy(s);
        return nullptr;
    }
    Compressor2& c = *s->compressor;
    c.enabled = true;
    c.attackSec = 0.003f;
    c.holdSec = 0.005f;
    c.releaseSec = 0.3f;
    c.ratio = 4.0f;
    c.thresholdDb = 0.0f;
    c.kneeDb = 3.0f;
    c.makeupDb = 0.0f;
    c.autoMakeup = false;
    return s;
}

void de_esser_destroy(de_esser_state* state)
{
    if (!state) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    delete state->compressor;
    std::free(state->low_buf);
    std::free(state->high_buf);
    if (state->low_band)
        biquad_destroy(state->low_band);
    if (state->high_band)
        biquad_destroy(state->high_band);
    std::free(state);
}

void de_esser_set_params(de_esser_state* state, const de_esser_preset* preset)
{
    if (!preset)
        return;
    const float f = crossover_corner(preset->crossover_freq, state->sample_rate);
    biquad_set_response(state->high_band, BIQUAD_CRITICAL_HIGHPASS, state->sample_rate, f, 1.0f);
    biquad_set_response(state->low_band, BIQUAD_CRITICAL_LOWPASS, state->sample_rate, f, 1.0f);
    Compressor2& c = *state->compressor;
    c.enabled = preset->enabled != 0;
    c.attackSec = preset->attack_time_sec;
    c.releaseSec = preset->release_time_sec;
    c.ratio = preset->ratio;
    state->threshold_db = preset->threshold_db;
    state->voiced_sibilance_diff = preset->voiced_sibilance_diff;
    state->mode = preset->mode;
}

void de_esser_set_stats(de_esser_state* state, long_term_stats* stats) { state->stats = stats; }

void de_esser_process(de_esser_state* state, float* block, int frames)
{
    if (!state->compressor->enabled || !block || frames <= 0)
        return;
    // The band copies live in buffers of `capacity` frames: a longer block is split into equal
    // pieces, each measured on its own as a block of that size would be.
    const int pieces = (frames + state->capacity - 1) / state->capacity;
    const int piece = (frames + pieces - 1) / pieces;
    for (int done = 0; done < frames; done += piece) {
        const int n = frames - done < piece ? frames - done : piece;
        process_piece(state, block + 2 * static_cast<size_t>(done), n);
    }
}
