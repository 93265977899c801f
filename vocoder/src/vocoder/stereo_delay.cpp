#include "vocoder/stereo_delay.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/preset_structs.h"

namespace {

int32_t length_from(float samples)
{
    if (!(samples >= 0.0f))  // negative or not a number
        return 0;
    if (samples > static_cast<float>(STEREO_DELAY_MAX_LEN))
        return STEREO_DELAY_MAX_LEN;
    return static_cast<int32_t>(samples);
}

int32_t length_of(const stereo_delay_state* s, float time)
{
    const float rate = static_cast<float>(s->sample_rate);
    if (s->tempo_sync)
        return length_from(rate * ((60.0f / s->bpm) * time));
    const float t = std::isnan(time) ? STEREO_DELAY_MAX_FREE_SEC : std::fmin(STEREO_DELAY_MAX_FREE_SEC, time);
    return length_from(rate * t);
}

void update_lengths(stereo_delay_state* s)
{
    s->left_len = length_of(s, s->left_time);
    s->right_len = length_of(s, s->right_time);
}

// A gain from dB; a value that is not a number leaves the gain as it was.
float set_gain(float& gain, float db)
{
    if (!std::isnan(db))
        gain = kesh_util_db_to_amp(db);
    return gain;
}

float clamp01(float g) { return g < 0.0f ? 0.0f : (g > 1.0f ? 1.0f : g); }

}  // namespace

stereo_delay_state* stereo_delay_init(int sample_rate)
{
    auto* s = static_cast<stereo_delay_state*>(std::calloc(1, sizeof(stereo_delay_state)));
    if (s) {
        s->left_line = static_cast<float*>(std::calloc(STEREO_DELAY_LINE, sizeof(float)));
        s->right_line = static_cast<float*>(std::calloc(STEREO_DELAY_LINE, sizeof(float)));
    }
    if (!s || !s->left_line || !s->right_line) {
        LOG_AT(3, "malloc failed");
        if (s) {
            std::free(s->left_line);
            std::free(s->right_line);
            std::free(s);
        }
        return nullptr;
    }
    s->sample_rate = sample_rate;
    s->tempo_sync = 1;
    s->bpm = 120.0f;
    s->attack_sec = 0.01f;
    s->pre_release_sec = 0.05f;
    s->release_sec = 0.05f;
    s->threshold_db = -30.0f;
    s->duck_gain = 1.0f;
    s->wet = 0.5f;
    s->dry = 1.0f;
    s->cross_fb = 0.3f;
    return s;
}

void stereo_delay_destroy(stereo_delay_state* state)
{
    if (!state) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(state->left_line);
    std::free(state->right_line);
    std::free(state);
}

void stereo_delay_set_preset(stereo_delay_state* state, const delay_preset* p)
{
    if (!p)
        return;
    state->bypass = p->enabled == 0;
    stereo_delay_set_dry(state, p->dry_db);
    stereo_delay_set_wet(state, p->wet_db);
    stereo_delay_set_left_fb(state, p->left_fb_db);
    stereo_delay_set_right_fb(state, p->right_fb_db);
    stereo_delay_set_xover_fb(state, p->crossover_db);
    state->tempo_sync = p->tempo_sync != 0;
    state->left_time = p->left_time_param;
    state->right_time = p->right_time_param;
    update_lengths(state);
    state->duck = p->duck;
    state->pre_release_sec = p->pre_release_time_sec;
    state->release_sec = p->release_time_sec;
    state->attack_sec = p->attack_time_sec;
    state->threshold_db = p->threshold;
    state->preset_index = p->index;
}

void stereo_delay_set_bpm(stereo_delay_state* state, float bpm)
{
    // A host may report no tempo; a tempo of zero would make every synced time infinite.
    if (std::isfinite(bpm) && bpm > 0.0f)
        state->bpm = bpm;
    update_lengths(state);
}

void stereo_delay_set_tempo_sync(stereo_delay_state* state, int on)
{
    state->tempo_sync = on != 0;
    update_lengths(state);
}

void stereo_delay_set_delay_time_left(stereo_delay_state* state, double t)
{
    state->left_time = static_cast<float>(t);
    update_lengths(state);
}

void stereo_delay_set_delay_time_right(stereo_delay_state* state, double t)
{
    state->right_time = static_cast<float>(t);
    update_lengths(state);
}

float stereo_delay_set_dry(stereo_delay_state* state, float db) { return set_gain(state->dry, db); }
float stereo_delay_set_wet(stereo_delay_state* state, float db) { return set_gain(state->wet, db); }
float stereo_delay_set_left_fb(stereo_delay_state* state, float db) { return set_gain(state->left_fb, db); }
float stereo_delay_set_right_fb(stereo_delay_state* state, float db) { return set_gain(state->right_fb, db); }
float stereo_delay_set_xover_fb(stereo_delay_state* state, float db) { return set_gain(state->cross_fb, db); }

void stereo_delay_set_bypass(stereo_delay_state* state, int bypass) { state->bypass = bypass; }
void stereo_delay_set_do_sidechain(stereo_delay_state* state, int duck) { state->duck = duck; }

void stereo_delay_clear_delay_lines(stereo_delay_state* state)
{
    if (state->bypass)
        return;
    std::memset(state->left_line, 0, STEREO_DELAY_LINE * sizeof(float));
    std::memset(state->right_line, 0, STEREO_DELAY_LINE * sizeof(float));
}

int32_t stereo_delay_beats_to_samples(float a, float b, float c)
{
    const float v = a * b * c;
    if (!(v > -2147483520.0f))  // not a number or below the int range
        return v < 0.0f ? INT32_MIN : 0;
    if (v >= 2147483520.0f)
        return INT32_MAX;
    return static_cast<int32_t>(v);
}

namespace {

void process_piece(stereo_delay_state* s, float* x, int frames)
{

    // Ducking: the gain on the delayed signal moves by d per frame, in steps that end the block
    // within 0 … 1 whatever its length.
    float g = 1.0f, d = 0.0f;
    float end = -1.0f;  // when the step was cut to reach 0 or 1: that value, exactly, at the end
    if (s->duck) {
        g = clamp01(s->duck_gain);
        const float level = kesh_util_rms(x, 2 * frames);
        const float rate = static_cast<float>(s->sample_rate);
        const float n = static_cast<float>(frames);
        if (level > s->threshold_db) {
            s->quiet_samples = 0;
            const float span = rate * s->attack_sec;
            d = span > 0.0f ? -1.0f / span : -INFINITY;
            if (frames > 0 && n * d + g < 0.0f) {
                d = -g / n;
                end = 0.0f;
            } else if (frames == 0)
                d = 0.0f;
        } else if (s->pre_release_sec > static_cast<float>(s->quiet_samples) / rate) {
            // Counted in 64 bits: a quiet run long enough to overflow just keeps the echo down.
            const int64_t quiet = static_cast<int64_t>(s->quiet_samples) + frames;
            s->quiet_samples = quiet > INT32_MAX ? INT32_MAX : static_cast<int32_t>(quiet);
        } else {
            const float span = rate * s->release_sec;
            d = span > 0.0f ? 1.0f / span : INFINITY;
            if (frames > 0 && n * d + g > 1.0f) {
                d = (1.0f - g) / n;
                end = 1.0f;
            } else if (frames == 0)
                d = 0.0f;
        }
    }

    // Loop guard: the delayed signal is held below the level at which the feedback loop gains.
    // The loop gain is the largest eigenvalue of the feedback matrix [[l, x], [x, r]], which is
    // (l + r) / 2 + x when both sides feed back alike and stays bounded when they differ.
    const double l = std::fabs(static_cast<double>(s->left_fb)), r = std::fabs(static_cast<double>(s->right_fb));
    const double xf = std::fabs(static_cast<double>(s->cross_fb));
    const float c = static_cast<float>((l + r) * 0.5 + std::sqrt((l - r) * (l - r) * 0.25 + xf * xf));
    float cap = 1.0f;
    if (c > 0.98f) {
        cap = 0.98f / c;
        g = std::fmin(cap, g);
    }

    float* const ll = s->left_line;
    float* const rl = s->right_line;
    int lp = s->left_pos, rp = s->right_pos;
    const int llen = s->left_len, rlen = s->right_len;
    const float lfb = s->left_fb, rfb = s->right_fb, xfb = s->cross_fb, wet = s->wet, dry = s->dry;
    for (int k = 0; k < frames; ++k) {
        const float L = x[2 * k], R = x[2 * k + 1];
        if (++lp == STEREO_DELAY_LINE)
            lp = 0;
        if (++rp == STEREO_DELAY_LINE)
            rp = 0;
        int li = lp - llen, ri = rp - rlen;
        if (li < 0)
            li += STEREO_DELAY_LINE;
        if (ri < 0)
            ri += STEREO_DELAY_LINE;
        const float dl = ll[li] * g;
        const float dr = rl[ri] * g;
        ll[lp] = xfb * dr + (lfb * dl + L);
        rl[rp] = xfb * dl + (rfb * dr + R);
        x[2 * k] = dl * wet + L * dry;
        x[2 * k + 1] = dr * wet + R * dry;
        if (d != 0.0f)
            g = std::fmin(cap, clamp01(g + d));
    }
    if (end >= 0.0f)
        g = std::fmin(cap, end);
    s->left_pos = lp;
    s->right_pos = rp;
    s->duck_gain = g;
}

}  // namespace

void stereo_delay_process_interleaved(stereo_delay_state* state, float* x, int frames)
{
    if (state->bypass)
        return;
    if (frames <= 0) {
        process_piece(state, x, 0);
        return;
    }
    // The ducking level is measured once per piece: a long block is split into equal pieces of at
    // most STEREO_DELAY_DUCK_FRAMES, so that the ducking follows the voice whatever the block size.
    const int pieces = (frames + STEREO_DELAY_DUCK_FRAMES - 1) / STEREO_DELAY_DUCK_FRAMES;
    const int piece = (frames + pieces - 1) / pieces;
    for (int done = 0; done < frames; done += piece)
        process_piece(state, x + 2 * static_cast<size_t>(done), frames - done < piece ? frames - done : piece);
}
