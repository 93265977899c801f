/*
 * Mixes swept, delayed copies of two channels back into them in place. chorus_set_params loads the
 * group's values and, through compute_lfo_period, turns the period and stored tempo into an LFO
 * rate. chorus_process then stores each input sample, reads both lines at their swept delays, and
 * adds the wet signal to the output and the feedback to the lines. Write index and LFO position
 * persist in the state, so consecutive blocks join up.
 */
#include "vocoder/chorus.h"

#include <cmath>
#include <cstdlib>

#include "vocoder/log.h"

namespace {

// Wraps because the line length is a power of two; negative indices fold too, so −4 becomes 4092.
constexpr int kMask = CHORUS_LINE_LENGTH - 1;
constexpr int kTaps = 10;

// 10-tap windowed-sinc read of a circular line at p (0 ≤ p ≤ 4096), over trunc(p) − 4 … trunc(p) + 5.
inline float read_line(const sinc_table* sinc, const float* line, float p)
{
    float c[SINC_TABLE_MAX_TAPS];
    tesmar_calculate_sinc_coefs_interp(sinc, c, p);
    // p = 100.25 reads 96 … 105; near the ends of the line the mask below folds the taps that fall
    // outside.
    const int first = static_cast<int>(p) - kTaps / 2 + 1;
    float y = 0.0f;
    for (int j = 0; j < kTaps; ++j)
        y += c[j] * line[(first + j) & kMask];
    return y;
}

// Also takes a half-built state from a failed chorus_init, where calloc left the unset pointers
// null.
void chorus_free(chorus_state* ch)
{
    std::free(ch->line_left);
    std::free(ch->line_right);
    std::free(ch->lfo_table);
    tesmar_util_sinc_destroy(ch->sinc);
    std::free(ch);
}

}  // namespace

chorus_state* chorus_init(int sample_rate)
{
    if (sample_rate <= 0) {
        LOG_AT(4, "invalid sample rate: %d", sample_rate);
        return nullptr;
    }
    auto* ch = static_cast<chorus_state*>(std::calloc(1, sizeof(chorus_state)));
    if (!ch) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    ch->line_left = static_cast<float*>(std::calloc(CHORUS_LINE_LENGTH, sizeof(float)));
    ch->line_right = static_cast<float*>(std::calloc(CHORUS_LINE_LENGTH, sizeof(float)));
    ch->lfo_table = static_cast<float*>(std::calloc(CHORUS_LFO_TABLE_SIZE, sizeof(float)));
    ch->sinc = init_sync_table(kTaps);
    if (!ch->line_left || !ch->line_right || !ch->lfo_table || !ch->sinc) {
        LOG_AT(3, "malloc failed");
        chorus_free(ch);
        return nullptr;
    }
    ch->sample_rate = sample_rate;
    ch->inv_sample_rate = 1.0f / static_cast<float>(sample_rate);
    ch->period_beats = 4.0f;
    ch->bpm = 120.0f;
    for (int i = 0; i < CHORUS_LFO_TABLE_SIZE; ++i)
        ch->lfo_table[i] = static_cast<float>(i <= 512 ? i : 1025 - i) / 512.0f;
    // The entry past the end is where the next cycle begins: the read between 1023 and 1024 then
    // meets the value read from 0 on. Left at 1/512 it would make the delay jump at every cycle,
    // by a sample at a depth of 10 ms, and the jump clicks.
    ch->lfo_table[CHORUS_LFO_TABLE_SIZE - 1] = 0.0f;
    ch->lfo_rate = 0.0f;  // stands still until the first parameter load
    ch->depth = 30.0f;
    ch->fb_left_db = -6.0f;
    ch->fb_right_db = -6.0f;
    ch->wet_left_db = -2.0f;
    ch->wet_right_db = -2.0f;
    return ch;
}

void chorus_destroy(chorus_state* ch)
{
    if (!ch) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    chorus_free(ch);
}

void compute_lfo_period(chorus_state* ch)
{
    if (!ch)
        return;
    // 120 BPM and 4 beats give 0.5 s · 4 = 2 s per cycle, so 0.5 Hz.
    ch->lfo_rate = 1.0f / ((60.0f / ch->bpm) * ch->period_beats);
}

void chorus_set_params(chorus_state* ch, resynth_group* group)
{
    if (!ch || !group)
        return;
    ch->enabled = group->chorusEnabled;
    float period = group->chorusLfoPeriodBeats;
    // The negated test also catches a period that is not a number; the depth test against 0 below
    // does the same.
    if (!(period >= CHORUS_MIN_PERIOD_BEATS))
        period = CHORUS_MIN_PERIOD_BEATS;
    float depth = group->chorusLfoDepthSec;
    if (depth > CHORUS_MAX_DEPTH_SEC)
        depth = CHORUS_MAX_DEPTH_SEC;
    if (!(depth >= 0.0f))
        depth = 0.0f;
    group->chorusLfoPeriodBeats = period;
    group->chorusLfoDepthSec = depth;
    ch->period_beats = period;
    ch->depth = depth;
    ch->fb_left_db = group->chorusFbLeftDb;
    ch->fb_right_db = group->chorusFbRightDb;
    ch->wet_left_db = group->chorusWetMixLeftDb;
    ch->wet_right_db = group->chorusWetMixRightDb;
    compute_lfo_period(ch);
}

// The running LFO keeps its old rate until compute_lfo_period or chorus_set_params is called.
void chorus_set_bpm(chorus_state* ch, float bpm)
{
    if (!ch || !(bpm > 0.0f) || !std::isfinite(bpm))
        return;
    ch->bpm = bpm;
}

void chorus_process(chorus_state* ch, float* left, float* right, int count)
{
    // While disabled, lines and LFO stand still, so old line contents sound again after
    // re-enabling.
    if (!ch || !ch->enabled || !left || !right || count <= 0)
        return;
    const float fb_l = std::fmin(kesh_util_db_to_amp(ch->fb_left_db), CHORUS_MAX_FEEDBACK);
    const float fb_r = std::fmin(kesh_util_db_to_amp(ch->fb_right_db), CHORUS_MAX_FEEDBACK);
    const float wet_l = kesh_util_db_to_amp(ch->wet_left_db);
    const float wet_r = kesh_util_db_to_amp(ch->wet_right_db);
    // 0.05 s is 2400 samples at 48 kHz; at 96 kHz the 4800 are cut to 4080.
    const float sweep = std::fmin(static_cast<float>(ch->sample_rate) * ch->depth, CHORUS_MAX_SWEEP);
    float inc = 1024.0f * ch->lfo_rate * ch->inv_sample_rate;
    // An extreme tempo can make the rate infinite; the position would then turn into not-a-number
    // and stay so.
    if (!std::isfinite(inc))
        inc = 0.0f;
    const float* lfo = ch->lfo_table;
    float* line_l = ch->line_left;
    float* line_r = ch->line_right;
    float pos = ch->position;
    int w = ch->write_index;

    for (int i = 0; i < count; ++i) {
        // The dry input replaces the oldest sample before the reads; feedback joins the same slot
        // afterwards.
        line_l[w] = left[i];
        line_r[w] = right[i];
        const float a = linear_interp_safe_1024(lfo, pos);
        const float b = linear_interp_safe_1024(lfo, pos + 512.0f);  // opposite phase
        // At position 0 the left delay is 6 samples and the right one sweep + 6. With at least 6,
        // the newest tap is w − 1, whose feedback is already in.
        float p_l = static_cast<float>(w) - (a * sweep + CHORUS_MIN_DELAY);
        float p_r = static_cast<float>(w) - (b * sweep + CHORUS_MIN_DELAY);
        // One addition is enough, as the delay stays below the line length: w = 2 with delay 6
        // gives −4, then 4092.
        if (p_l < 0.0f)
            p_l += static_cast<float>(CHORUS_LINE_LENGTH);
        if (p_r < 0.0f)
            p_r += static_cast<float>(CHORUS_LINE_LENGTH);
        const float y_l = read_line(ch->sinc, line_l, p_l);
        const float y_r = read_line(ch->sinc, line_r, p_r);
        // Kept in [0, 1024): an unwrapped position stops moving once its rounding step exceeds inc.
        pos += inc;
        if (pos >= 1024.0f)
            pos = std::fmod(pos, 1024.0f);
        left[i] += wet_l * y_l;
        line_l[w] += fb_l * y_l;
        right[i] += wet_r * y_r;
        line_r[w] += fb_r * y_r;
        w = (w + 1) & kMask;
    }
    ch->position = pos;
    ch->write_index = w;
}
