#include "vocoder/vibrato.h"

#include <cmath>
#include <cstdlib>

#include "vocoder/log.h"

namespace {

constexpr int kTaps = 10;
constexpr int kLookahead = kTaps / 2;  // samples the interpolator reads past trunc(P)

void vibrato_free(vibrato_state* v)
{
    if (v->cos)
        free_cos_table(v->cos);
    tesmar_util_sinc_destroy(v->sinc);
    std::free(v->line_left);
    std::free(v->line_right);
    std::free(v);
}

// 10-tap windowed-sinc read of a circular line of length n at p (0 ≤ p ≤ n), over the samples
// trunc(p) − 4 … trunc(p) + 5.
inline float read_line(const sinc_table* sinc, const float* line, int n, float p)
{
    const int first = static_cast<int>(p) - kTaps / 2 + 1;
    if (first >= 0 && first + kTaps <= n)
        return tesmar_sinc_interpolate(sinc, line + first, p);
    float x[kTaps];
    for (int j = 0; j < kTaps; ++j) {
        int k = first + j;
        if (k < 0)
            k += n;
        else if (k >= n)
            k -= n;
        x[j] = line[k];
    }
    return tesmar_sinc_interpolate(sinc, x, p);
}

void process_piece(vibrato_state* v, float* left, float* right, int count)
{
    // Drift correction from the samples written against the read head's advance.
    v->written += count;
    const float d = static_cast<float>(v->written - v->read_advance);
    float k = 0.0f;
    if (d > 1024.0f)
        k = 0.01f;
    else if (d < 1.1f * static_cast<float>(count))
        k = -0.01f;

    const int n = v->line_length;
    int w = v->write_index;
    for (int i = 0; i < count; ++i) {
        v->line_left[w] = left[i];
        v->line_right[w] = right[i];
        if (++w == n)
            w = 0;
    }
    v->write_index = w;

    float p = v->read_position;
    float phase = v->phase;
    double advance = v->read_advance;
    // How far the read head may still move before its interpolator reaches past the newest
    // sample (5 taps ahead, and one of margin). A deep, slow LFO swings the read head further
    // than the drift correction can hold it; ahead of the writes it would read audio a whole line
    // old. Where that would happen the head follows the writes at speed 1 instead.
    float room = static_cast<float>(w - 1 - (kLookahead + 1)) - p;
    if (room < 0.0f)
        room += static_cast<float>(n);
    for (int j = 0; j < count; ++j) {
        left[j] = VIBRATO_OUTPUT_GAIN * read_line(v->sinc, v->line_left, n, p);
        right[j] = VIBRATO_OUTPUT_GAIN * read_line(v->sinc, v->line_right, n, p);
        const float c = fast_cosine(v->cos, phase);
        phase += v->increment;
        if (phase >= 1.0f)
            phase -= std::floor(phase);
        float speed = 1.0f - c * v->depth + k;
        // Keep one sample of room for each output sample still to come in this chunk.
        const float allowed = room - static_cast<float>(count - 1 - j);
        if (speed > allowed)
            speed = allowed > 1.0f ? allowed : 1.0f;
        room -= speed;
        p += speed;
        advance += speed;
        while (p > static_cast<float>(n))
            p -= static_cast<float>(n);
    }
    v->read_position = p;
    v->phase = phase;
    v->read_advance = advance;
}

}  // namespace

vibrato_state* vibrato_init(int sample_rate, int vector_size)
{
    if (sample_rate <= 0 || vector_size <= 0) {
        LOG_AT(4, "invalid vibrato size: rate %d, vector size %d", sample_rate, vector_size);
        return nullptr;
    }
    auto* v = static_cast<vibrato_state*>(std::calloc(1, sizeof(vibrato_state)));
    if (!v) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    v->sample_rate = sample_rate;
    v->max_block = vector_size;
    v->line_length = vector_size + VIBRATO_LINE_EXTRA;
    v->cos = init_cos_table();
    v->sinc = init_sync_table(kTaps);
    v->line_left = static_cast<float*>(std::calloc(static_cast<size_t>(v->line_length), sizeof(float)));
    v->line_right = static_cast<float*>(std::calloc(static_cast<size_t>(v->line_length), sizeof(float)));
    if (!v->cos || !v->sinc || !v->line_left || !v->line_right) {
        LOG_AT(3, "malloc failed");
        vibrato_free(v);
        return nullptr;
    }
    // The read head starts just behind the writes (the interpolator's lookahead and a margin) and
    // the drift correction keeps it within its bound after that. Started a whole vector behind, the
    // group played as much later as the host's largest block: 45 ms at 2,048.
    v->write_index = kLookahead + 5;
    return v;
}

void vibrato_destroy(vibrato_state* v)
{
    if (!v) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    vibrato_free(v);
}

void vibrato_set_enabled(vibrato_state* v, int flag)
{
    if (v)
        v->enabled = flag;
}

void vibrato_set_rate_and_depth(vibrato_state* v, float rate, float depth)
{
    if (!v)
        return;
    v->phase = 0.0f;
    if (!(rate >= VIBRATO_MIN_RATE))
        rate = VIBRATO_MIN_RATE;
    v->increment = rate / static_cast<float>(v->sample_rate);
    if (!std::isfinite(v->increment))
        v->increment = VIBRATO_MIN_RATE / static_cast<float>(v->sample_rate);
    if (!(depth >= 0.0f))
        depth = 0.0f;
    v->depth = depth > VIBRATO_MAX_DEPTH ? VIBRATO_MAX_DEPTH : depth;
}

float compute_lfo(vibrato_state* v)
{
    if (!v)
        return 0.0f;
    const float value = -v->depth * fast_cosine(v->cos, v->phase);
    v->phase += v->increment;
    if (v->phase >= 1.0f)
        v->phase -= std::floor(v->phase);
    return value;
}

void vibrato_process(vibrato_state* v, float* left, float* right, int count)
{
    if (!v || !v->enabled || !left || !right)
        return;
    // The line holds one vector of writes ahead of the read head; longer chunks run in pieces.
    for (int done = 0; done < count;) {
        const int n = count - done < v->max_block ? count - done : v->max_block;
        process_piece(v, left + done, right + done, n);
        done += n;
    }
}
