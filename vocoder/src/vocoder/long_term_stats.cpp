/*
 * Tracks running voice statistics (pitch, level, voicing) and the peak levels of a vocal and a
 * backing signal. Analysis frames enter through lts_update, which also drives the EQ analyzers;
 * audio blocks enter through the peak updates, and the vocal ones also feed the loudness meter.
 * The mode decides which of these run and whether the getters report slow followers or plain
 * means. Both peak histories share one write index that the vocal update alone advances, so the
 * two signals have to be updated at the same block rate.
 */
#include "vocoder/long_term_stats.h"

#include <cmath>
#include <cstdlib>

#include "kit/vector.h"
#include "vocoder/eq_analyzer.h"
#include "vocoder/kesh_util.h"
#include "vocoder/log.h"

namespace {

constexpr float kFloorDb = -120.0f;
// A multiple of 8 (8 · 2047), so capping the count keeps the rounding done just before it.
constexpr int kMaxPeakValues = 16376;
// The smoothing factor as the single-precision 0.999 it was written as.
constexpr double kSlow = static_cast<double>(0.999f);

// Leaves the means themselves in place: they hold their last value until the next accepted frame,
// which then becomes the whole average.
void clear_voice_sums(long_term_stats* st)
{
    st->f0_sum = 0.0;
    st->rms_sum = 0.0;
    st->voiced_count = 0;
}

void reset_voice_values(long_term_stats* st)
{
    clear_voice_sums(st);
    st->mean_f0 = 150.0f;
    st->slow_f0 = 180.0f;
    st->mean_rms = -30.0f;
    st->slow_rms = -24.0f;
    st->voiced_prob = 0.5f;
}

// Takes two interleaved channels, so 256 frames are 512 values. The count is rounded down to a
// multiple of 8: 255 frames give 510 values, of which 504 are scanned.
float block_peak(const float* interleaved, int frames)
{
    if (!interleaved || frames <= 0)
        return 0.0f;
    long values = 2L * frames;
    values -= values % 8;
    if (values > kMaxPeakValues)
        values = kMaxPeakValues;
    return kit::peak(interleaved, static_cast<unsigned>(values));
}

// A conversion that gives infinity or not-a-number becomes the floor, so neither can get into the
// histories and followers.
inline float peak_db(float peak)
{
    const float db = kesh_util_amp_to_db(peak);
    return std::isfinite(db) ? db : kFloorDb;
}

// A follower that jumps up to db and falls by the release per block, never below −120.
inline float follow(float held, float db, float release)
{
    if (db >= held)
        return db;
    const float fallen = held - release;
    return fallen > kFloorDb ? fallen : kFloorDb;
}

// Scans the full window on each call. The fallback is not reached from here, since lts_init makes
// the window at least one block long.
float history_max(const float* history, int length)
{
    if (length <= 0)
        return -9999.0f;
    float m = history[0];
    for (int i = 1; i < length; ++i)
        if (history[i] > m)
            m = history[i];
    return m;
}

}  // namespace

// The peak window is counted in blocks: 3000 ms at 48000 Hz with 512-sample blocks is 281.25, cut
// to 281.
long_term_stats* lts_init(int sample_rate, int vector_size, int peak_window_ms)
{
    if (sample_rate <= 0 || vector_size <= 0) {
        LOG_AT(4, "invalid statistics settings: rate %d, vector %d", sample_rate, vector_size);
        return nullptr;
    }
    // Zeroed memory lets lts_destroy take a half-built object: pointers not yet set are null,
    // which it accepts.
    auto* st = static_cast<long_term_stats*>(std::calloc(1, sizeof(long_term_stats)));
    if (!st)
        return nullptr;
    const int length = static_cast<int>(sample_rate * (peak_window_ms / 1000.0) / vector_size);
    st->peak_window_length = length > 0 ? length : 1;  // the window holds at least the current block
    st->vocal_peak_history = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(st->peak_window_length)));
    st->backing_peak_history = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(st->peak_window_length)));
    st->lufs = lufs_init(sample_rate, vector_size, LUFS_KIND_VOCAL);
    if (!st->vocal_peak_history || !st->backing_peak_history || !st->lufs) {
        LOG_AT(3, "malloc failed");
        lts_destroy(st);
        return nullptr;
    }
    for (int i = 0; i < st->peak_window_length; ++i)
        st->vocal_peak_history[i] = st->backing_peak_history[i] = kFloorDb;
    st->mean_f0 = 150.0f;
    st->mean_rms = -30.0f;
    st->vocal_block_db = st->backing_block_db = kFloorDb;
    st->vocal_peak = st->vocal_current = kFloorDb;
    st->backing_peak = st->backing_current = kFloorDb;
    // A fall of 28 dB per second whatever the block size: 512 samples at 48000 Hz give about 0.3
    // dB per block.
    st->release_per_block = static_cast<float>(vector_size) / static_cast<float>(sample_rate) * 28.0f;
    return st;
}

// The setup pointer is kept, not copied, so the setup must outlive the statistics.
long_term_stats* lts_init_with_setup(const setup* s, int peak_window_ms)
{
    if (!s) {
        LOG_AT(4, "invalid setup");
        return nullptr;
    }
    long_term_stats* st = lts_init(s->sample_rate, s->vector_size, peak_window_ms);
    if (!st)
        return nullptr;
    st->setup = s;
    st->eq_analyzer_main = eq_analyzer_init(s);
    st->eq_analyzer_second = eq_analyzer_init(s);
    if (!st->eq_analyzer_main || !st->eq_analyzer_second) {
        lts_destroy(st);
        return nullptr;
    }
    return st;
}

// Restores the voice values only; mode, peaks, loudness and EQ analyzers keep their state.
void lts_reset(long_term_stats* stats) { reset_voice_values(stats); }

void lts_destroy(long_term_stats* stats)
{
    if (!stats) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(stats->vocal_peak_history);
    std::free(stats->backing_peak_history);
    if (stats->lufs)
        lufs_destroy(stats->lufs);
    if (stats->eq_analyzer_main)
        eq_analyzer_destroy(stats->eq_analyzer_main);
    if (stats->eq_analyzer_second)
        eq_analyzer_destroy(stats->eq_analyzer_second);
    std::free(stats);
}

void lts_set_mode(long_term_stats* stats, int mode)
{
    if (mode < LTS_MODE_MAIN_EQ || mode > LTS_MODE_STATS_ONLY) {
        LOG_AT(3, "invalid statistics mode: %d", mode);
        return;
    }
    // Selecting the current mode again must not wipe statistics already gathered.
    if (mode == stats->mode)
        return;
    stats->mode = mode;
    if (mode == LTS_MODE_MAIN_EQ) {
        reset_voice_values(stats);
    } else if (mode == LTS_MODE_BOTH_EQ) {
        // The slow followers carry on across this switch; only the plain averages and the loudness
        // histogram start over.
        clear_voice_sums(stats);
        lufs_reset_vocal_histogram(stats->lufs);
    }
}

// Also false for an object made by lts_init alone, which has no analyzers.
bool lts_runs_eq_analysis(const long_term_stats* stats)
{
    return stats && stats->mode != LTS_MODE_PLUGIN && stats->mode != LTS_MODE_STATS_ONLY && stats->eq_analyzer_main;
}

void lts_update(long_term_stats* stats, const analysis_frame* frame, int eq_flag)
{
    // The EQ analysis: the running analyzer in modes 0, 1 and 3, the per-recording one in mode 1.
    if (eq_flag && lts_runs_eq_analysis(stats)) {
        eq_analyzer_update(stats->eq_analyzer_main, frame);
        if (stats->mode == LTS_MODE_BOTH_EQ && stats->eq_analyzer_second)
            eq_analyzer_update(stats->eq_analyzer_second, frame);
    }
    // Each frame halves the weight of the past: from 0.5, two frames of voicedness 1 give 0.75,
    // then 0.875. Not-a-number falls back to 0.5, because it would otherwise feed itself forever.
    const double p = 0.5 * static_cast<double>(frame->voicedness) + 0.5 * static_cast<double>(stats->voiced_prob);
    stats->voiced_prob = std::isnan(p) ? 0.5f : static_cast<float>(p);

    // The negated comparisons also reject a level or correlation that is not a number, which would
    // spoil the sums for good.
    if (!frame->voiced || stats->mode == LTS_MODE_EQ_ONLY || !(frame->level_db >= -45.0f) ||
        !(frame->correlation >= 0.85f))
        return;
    const double f0 = frame->f0;
    const double level = frame->level_db;
    stats->f0_sum += f0;
    stats->rms_sum += level;
    stats->voiced_count += 1;
    const double count = static_cast<double>(stats->voiced_count);
    stats->mean_f0 = static_cast<float>(stats->f0_sum / count);
    stats->mean_rms = static_cast<float>(stats->rms_sum / count);
    // Each accepted frame moves the value by a thousandth of the distance: 180 Hz followed by a
    // frame at 280 Hz gives about 180.1 Hz.
    stats->slow_f0 = static_cast<float>(stats->slow_f0 * kSlow + 0.001 * f0);
    stats->slow_rms = static_cast<float>(stats->slow_rms * kSlow + 0.001 * level);
}

float lts_get_mean_f0(const long_term_stats* stats)
{
    return stats->mode == LTS_MODE_MAIN_EQ || stats->mode == LTS_MODE_BOTH_EQ ? stats->slow_f0 : stats->mean_f0;
}

float lts_get_mean_voiced_rms(const long_term_stats* stats)
{
    return stats->mode == LTS_MODE_MAIN_EQ || stats->mode == LTS_MODE_BOTH_EQ ? stats->slow_rms : stats->mean_rms;
}

float lts_get_voiced_prob(const long_term_stats* stats) { return stats->voiced_prob; }

// Needs one call per block, with silence if there is no vocal; without it the backing history
// would keep overwriting the same slot.
void update_vocal_peak_data(long_term_stats* stats, float peak)
{
    const float db = peak_db(peak);
    stats->vocal_block_db = db;
    stats->vocal_peak_history[stats->peak_write_index] = db;
    stats->peak_write_index = (stats->peak_write_index + 1) % stats->peak_window_length;
    stats->vocal_current = follow(stats->vocal_current, db, stats->release_per_block);
    // Follows the window's maximum, so a lone peak is held until it leaves the window and only
    // then falls, whereas the current level starts falling with the next block.
    stats->vocal_peak = follow(stats->vocal_peak, history_max(stats->vocal_peak_history, stats->peak_window_length),
                               stats->release_per_block);
}

void update_backing_peak_data(long_term_stats* stats, float peak)
{
    const float db = peak_db(peak);
    stats->backing_block_db = db;
    stats->backing_peak_history[stats->peak_write_index] = db;  // the vocal update advances the index
    stats->backing_current = follow(stats->backing_current, db, stats->release_per_block);
    stats->backing_peak = follow(stats->backing_peak,
                                 history_max(stats->backing_peak_history, stats->peak_window_length),
                                 stats->release_per_block);
}

// A missing or empty block counts as silence for the peaks but is not passed to the loudness
// meter.
void lts_update_vocal_peak(long_term_stats* stats, const float* interleaved, int frames)
{
    const float peak = block_peak(interleaved, frames);
    if (interleaved && frames > 0)
        lufs_process(stats->lufs, interleaved, frames);
    update_vocal_peak_data(stats, peak);
}

void lts_update_backing_peak(long_term_stats* stats, const float* interleaved, int frames)
{
    update_backing_peak_data(stats, block_peak(interleaved, frames));
}

// A peak of zero still takes a history slot and advances the shared index, so old peaks age out
// during silence.
void lts_update_vocal_peak_with_silence(long_term_stats* stats) { update_vocal_peak_data(stats, 0.0f); }

void lts_update_backing_peak_with_silence(long_term_stats* stats) { update_backing_peak_data(stats, 0.0f); }

float lts_get_vocal_peak(const long_term_stats* stats) { return stats->vocal_peak; }
float lts_get_vocal_current(const long_term_stats* stats) { return stats->vocal_current; }
float lts_get_backing_peak(const long_term_stats* stats) { return stats->backing_peak; }
float lts_get_backing_track_current(const long_term_stats* stats) { return stats->backing_current; }

void lts_reset_lufs(long_term_stats* stats) { lufs_reset_vocal_histogram(stats->lufs); }

float lts_get_lufs_loudness(const long_term_stats* stats) { return lufs_get_vocal_result(stats->lufs); }
