/*
 * Builds a voice at a new pitch by cutting pulses of up to two periods around the input's pitch
 * marks, reshaping them and overlap-adding them under a Hann window. On each hop,
 * psola_synthesize_voice_at_interval works out the output period, calls time_stretching to take
 * over the frame's marks and prepare the source, and then steps through the output one period at a
 * time. The marks and scratch buffers belong to the state and are overwritten from call to call.
 * The output and last_mark of a slot carry over between hops, so an onset hop has to start them
 * afresh.
 */
#include "vocoder/psola_synth.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kit/fft.h"
#include "vocoder/biquad.h"
#include "vocoder/kesh_util.h"
#include "vocoder/lf_synth.h"
#include "vocoder/log.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/tesmar_preset_loader.h"
#include "vocoder/window.h"

namespace {

// Sizes the sinc table as well as the stack arrays that hold its taps, so a change here reaches
// all of them.
constexpr int kTaps = 10;
constexpr float kBreathCutoffHz = 3500.0f;
constexpr float kBreathQ = 0.5f;
constexpr int kFade = 32;                    // crossfade of a pulse cut at the input's edge
constexpr int kCounterRestart = 10000;       // the vocal fry restarts its pulse count here
constexpr int kCounterLimit = 2000000000;    // the count never overflows, fry or not
constexpr float kSecondaryStep = 1.3f;
constexpr float kMinOutputPeriod = 2.0f;     // shorter periods lie above the Nyquist frequency
constexpr float kMaxPulseOverDip = 4.0f;     // a scaled pulse peaks at most 12 dB over the frame's level
constexpr float kPreEmphasis = 0.97f;
constexpr int kMaxLpcOrder = 64;
constexpr double kLagBandwidthHz = 100.0;

// The degenerate-period warning: one per process, claimed by an atomic exchange on the audio path
// and logged later by psola_synth_report_degenerate_period. Only the claiming hop writes the values.
std::atomic<bool> g_degenerate_seen{false};
// Separate from the seen flag because a report clears this one, while the seen flag stays set and
// keeps later hops from writing the values again.
std::atomic<bool> g_degenerate_pending{false};
struct degenerate_values {
    float frame_f0, target_f0, period, max_period;
    int voiced, onset;
};
// Plain, non-atomic data: it is written before the release store to the pending flag and read
// after the acquiring exchange on it, and that order alone makes the read see whole values.
degenerate_values g_degenerate{};

float* alloc_floats(int n) { return static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float))); }

// Nearest integer, halves away from zero; callers keep x well inside the int range.
inline int nearest(float x) { return static_cast<int>(std::round(x)); }

// Callers pass positions from 0 to 1 across the whole window: 0.5 is its peak, and 0.5 upwards is
// the falling half.
inline float hann_at(const psola_synth_state* ps, float position)
{
    return window_get_hann_val_at_position(ps->windows, position);
}

// Ten taps of x (n samples) around position p through the sinc; zeros stand in beyond the source.
float interpolate(const sinc_table* sinc, const float* x, int n, float p)
{
    // The negated comparison also turns away a NaN, which must not reach the integer conversion
    // below.
    if (!(p >= 0.0f) || p >= static_cast<float>(n + kTaps))
        return 0.0f;
    const int i = static_cast<int>(p);
    // Four taps lie before the sample at or below p and five after it: p = 10.3 reads samples 6 to
    // 15.
    const int first = i - kTaps / 2 + 1;
    if (first >= 0 && first + kTaps <= n)
        return tesmar_sinc_interpolate(sinc, x + first, p);
    // Near either end the taps are copied, so that zeros can replace the samples that do not
    // exist.
    float taps[kTaps];
    for (int t = 0; t < kTaps; ++t) {
        const int k = first + t;
        taps[t] = k >= 0 && k < n ? x[k] : 0.0f;
    }
    return tesmar_sinc_interpolate(sinc, taps, p);
}

// Runs on the audio path, so it only stores values and sets flags. The first caller in the process
// wins the exchange; later ones leave at once.
void note_degenerate(const analysis_frame* frame, const glottal_synth_params* params, float v, float max_period)
{
    if (g_degenerate_seen.exchange(true, std::memory_order_acq_rel))
        return;
    g_degenerate = {frame->f0, params->targetF0, v, max_period, frame->voiced, frame->onset};
    g_degenerate_pending.store(true, std::memory_order_release);
}

// An empty range is stored as first 0 and last −1, which fails the last comparison, so this must
// be asked before marks is indexed.
bool marks_valid(const psola_synth_state* ps)
{
    return ps->first_mark >= 0 && ps->last_mark_index < ANALYSIS_PITCH_MARKS && ps->first_mark <= ps->last_mark_index;
}

// Whether a pulse of half length ta around mark position m fits inside span samples on each side.
inline bool fits_before(float m, float ta) { return std::trunc(m) - ta - 1.0f >= 0.0f; }
// One sample is kept in hand: with span 1000 and ta 100, a mark at 898.6 gives 999 and fits, while
// one at 899 gives 1000 and does not.
inline bool fits_after(float m, float ta, int span) { return std::trunc(m) + ta + 1.0f < static_cast<float>(span); }

}  // namespace

// ---- Life cycle ---------------------------------------------------------------------------------

psola_synth_state* psola_synth_create(const setup* s, uint32_t seed)
{
    if (!s) {
        LOG_AT(1, "invalid pointer supplied");
        return nullptr;
    }
    auto* ps = static_cast<psola_synth_state*>(std::calloc(1, sizeof(psola_synth_state)));
    if (!ps) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    ps->setup = s;
    const int n = s->frame_len;
    const int span = s->span;
    ps->windows = window_init(s);
    ps->interpolator = init_sync_table(kTaps);
    ps->breath_filter = biquad_init();
    ps->stretched = alloc_floats(span);
    ps->grain = alloc_floats(span);
    ps->work = alloc_floats(span);
    ps->envelope = alloc_floats(span);
    ps->whisper = whisper_init_without_buffer();
    // Twice the span keeps the ends of the frame apart; at the highest rates the kit's largest
    // transform must do, with a quarter span between them, and beyond that the phase stays in.
    int log2_phase = kit::kFFTMinLog2;
    // A span of 3000 asks for 6000 samples and so gets 8192, unless the largest transform is
    // smaller.
    while ((1 << log2_phase) < 2 * span && log2_phase < kit::kFFTMaxLog2)
        ++log2_phase;
    const bool tract = (1 << log2_phase) >= span + span / 4;
    // A length of 0 and a null transform switch the phase removal off:
    // psola_source_without_tract_phase then hands back the glottal signal untouched.
    ps->phase_len = tract ? 1 << log2_phase : 0;
    ps->phase_fft = tract ? kit::FFT::create(log2_phase) : nullptr;
    ps->phase_time = kit::fft_alloc(ps->phase_len);
    ps->phase_spectrum = kit::fft_alloc(ps->phase_len + 2);
    ps->tract_phase = alloc_floats(ps->phase_len + 2);
    ps->source = alloc_floats(span);
    ps->seen_source = alloc_floats(span);
    ps->seen_sung = alloc_floats(span);
    // The order grows with the rate: 44100 Hz gives 46, 48000 Hz gives 50, and 96000 Hz would give
    // 98 but stops at 64.
    ps->lpc_order = std::clamp(s->sample_rate / 1000 + 2, 8, kMaxLpcOrder);
    // One block holds the four arrays of 65 doubles. The other three pointers point into it, so
    // only lpc_r is freed.
    ps->lpc_r = static_cast<double*>(std::calloc(4 * (kMaxLpcOrder + 1), sizeof(double)));
    if (ps->lpc_r) {
        ps->lpc_a = ps->lpc_r + kMaxLpcOrder + 1;
        ps->lpc_tmp = ps->lpc_a + kMaxLpcOrder + 1;
        ps->lpc_lag = ps->lpc_tmp + kMaxLpcOrder + 1;
        // A Gaussian over the lag: at 48000 Hz c is about 0.0131, so lag 50 is scaled by about
        // 0.81 and lag 0 by exactly 1.
        const double c = 2.0 * M_PI * kLagBandwidthHz / static_cast<double>(s->sample_rate);
        for (int k = 0; k <= kMaxLpcOrder; ++k)
            ps->lpc_lag[k] = std::exp(-0.5 * c * c * static_cast<double>(k) * static_cast<double>(k));
    }
    // The transform and its two buffers are required only when the phase is to be removed.
    // tract_phase has two elements even at length 0 and is required either way.
    bool ok = ps->windows && ps->interpolator && ps->breath_filter && ps->stretched && ps->grain && ps->work &&
              ps->envelope && ps->whisper && (!tract || (ps->phase_fft && ps->phase_time && ps->phase_spectrum)) &&
              ps->tract_phase && ps->source && ps->seen_source && ps->seen_sung && ps->lpc_r;
    for (int slot = 0; slot < PSOLA_SLOTS && ok; ++slot) {
        // Three frames of room, because pulses marked up to a period past the frame are written
        // whole and their tails wait there for the next hops.
        ps->output[slot] = alloc_floats(3 * n);
        ok = ps->output[slot] != nullptr;
    }
    // The state may be half built here. calloc left the pointers that were not reached null, which
    // is what psola_synth_destroy tests for.
    if (!ok) {
        LOG_AT(3, "malloc failed");
        psola_synth_destroy(ps);
        return nullptr;
    }
    biquad_set_response(ps->breath_filter, BIQUAD_HIGHPASS, s->sample_rate, kBreathCutoffHz, kBreathQ);

    whisper_init_buffer(ps->whisper, s);
    // The random numbers are drawn once, here; while audio runs, get_ran only cycles through the
    // table.
    lf_random rng;
    lf_random_seed(&rng, seed);
    for (float& r : ps->random)
        r = lf_random_uniform(&rng);
    // An empty range, so that marks_valid answers false until time_stretching has brought in a
    // frame's marks.
    ps->first_mark = 0;
    ps->last_mark_index = -1;
    return ps;
}

void psola_synth_destroy(psola_synth_state* ps)
{
    if (!ps) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    // A warning still pending is logged now, since the audio path that noticed it does no logging.
    psola_synth_report_degenerate_period();
    if (ps->windows)
        window_destroy(ps->windows);
    if (ps->interpolator)
        tesmar_util_sinc_destroy(ps->interpolator);
    if (ps->breath_filter)
        biquad_destroy(ps->breath_filter);
    if (ps->whisper)
        whisper_destroy(ps->whisper);
    std::free(ps->stretched);
    std::free(ps->grain);
    std::free(ps->work);
    std::free(ps->envelope);
    delete ps->phase_fft;
    kit::fft_free(ps->phase_time);
    kit::fft_free(ps->phase_spectrum);
    std::free(ps->tract_phase);
    std::free(ps->source);
    std::free(ps->seen_source);
    std::free(ps->seen_sung);
    std::free(ps->lpc_r);
    for (float* out : ps->output)
        std::free(out);
    std::free(ps);
}

// The statistics are borrowed: they must outlive their use here and are not freed with the state.
// Null selects the level-based rule in psola_vocal_fry_period.
void psola_synth_set_lts(psola_synth_state* ps, const long_term_stats* stats)
{
    if (ps)
        ps->stats = stats;
}

void psola_set_whisper_buffer(psola_synth_state* ps, const float* table)
{
    if (ps)
        whisper_set_buffer(ps->whisper, table);
}

// The buffer is 3 · frame_len samples long and belongs to the state. The slot's next hop shifts or
// clears it, so it has to be read before that.
const float* psola_synth_get_output(const psola_synth_state* ps, int slot)
{
    if (!ps || slot < 0 || slot >= PSOLA_SLOTS)
        return nullptr;
    return ps->output[slot];
}

void psola_synth_report_degenerate_period()
{
    // The exchange both tests and clears, so when two threads report at once only one of them
    // logs.
    if (!g_degenerate_pending.exchange(false, std::memory_order_acq_rel))
        return;
    const degenerate_values& d = g_degenerate;
    LOG_AT(3,
           "psola_synth: degenerate period (af->fund=%f gsp->f0=%f target_period=%f max_period=%f voiced=%d "
           "onset=%d); skipping frame (further occurrences unlogged)",
           static_cast<double>(d.frame_f0), static_cast<double>(d.target_f0), static_cast<double>(d.period),
           static_cast<double>(d.max_period), d.voiced, d.onset);
}

// Stays true for the rest of the process, also after the warning has been logged.
bool psola_synth_degenerate_period_seen() { return g_degenerate_seen.load(std::memory_order_acquire); }

// ---- One hop ------------------------------------------------------------------------------------

void psola_synthesize_voice_at_interval(psola_synth_state* ps, glottal_synth_params* params,
                                        const analysis_frame* frame)
{
    // The slot is checked here because it indexes output and last_mark without further tests
    // below.
    if (!ps || !params || !frame || params->slot < 0 || params->slot >= PSOLA_SLOTS)
        return;
    const setup* s = ps->setup;
    const int n = s->frame_len;
    const int span = s->span;
    const int hop = s->hop;
    const int len = 3 * n;
    const int slot = params->slot;
    const float sr = static_cast<float>(s->sample_rate);
    // Half the span, because a pulse is two half lengths long and the grain buffer holds one span.
    const float max_period = 0.5f * static_cast<float>(span);

    const float tt = sr / params->targetF0;
    const float ta = sr / frame->f0;
    // The analysed period is checked before the tremor divides by it.
    const bool ta_ok = std::isfinite(ta) && ta >= 1.0f && ta < max_period * 1024.0f;
    // apply_tremor returns a change in samples to add to the period. With an unusable input period
    // v becomes 0, which the next test rejects, and the tremor's state does not advance.
    const float v = ta_ok ? tt + apply_tremor(ps, params, ta) : 0.0f;
    // Only the shorter of the two periods has to stay below max_period, since it alone sets the
    // pulse length. The negated comparisons also catch NaN. Returning here leaves the slot's
    // output and last_mark untouched.
    if (!ta_ok || !std::isfinite(v) || !(v >= kMinOutputPeriod) || !(std::min(tt, ta) < max_period)) {
        note_degenerate(frame, params, v, max_period);
        return;
    }

    // The half length of a pulse is the shorter period. At 48000 Hz with an input of 200 Hz (240
    // samples), a target of 400 Hz gives 120, so pulses 240 long overlap by half. A target of 50
    // Hz gives 240, so pulses 480 long stand 960 apart with silence between them.
    const float l = std::min(tt, ta);
    // Has to come before any look at the marks: it copies them from the frame into the state and
    // fills the stretched buffer that the pulses are cut from.
    time_stretching(ps, params, frame, span);
    // An input offset larger than the voice, cut into grains at the new pitch, would come out as a
    // buzz at that pitch far over the voice.
    kesh_util_remove_dominant_offset(ps->stretched, span);

    float* out = ps->output[slot];
    const bool have_marks = marks_valid(ps);
    float e;
    float j;
    if (frame->onset) {
        // e is the output position of the next pulse's mark. On an onset it is the first input
        // mark less half a frame, or 0 without marks.
        e = have_marks ? ps->marks[ps->first_mark] - 0.5f * static_cast<float>(n) : 0.0f;
        // A mark that time_stretching replaced by −1.0e9 ends up here too and starts the voice at
        // 0.
        if (!std::isfinite(e) || e < -static_cast<float>(n) || e > static_cast<float>(n))
            e = 0.0f;
        // The input mark's index is kept as a float because it advances by fractions of a mark per
        // output pulse.
        j = static_cast<float>(ps->first_mark);
        std::memset(out, 0, sizeof(float) * static_cast<size_t>(len));
        // Up to the first pulse the output is the input itself; output sample i corresponds to
        // input sample hop + i.
        for (int i = 0; static_cast<float>(i) < e && hop + i < span; ++i)
            out[i] = ps->stretched[hop + i];
        // The copied input falls from full level to zero at the first output mark.
        const int from = static_cast<int>(std::trunc(e - l));
        // The falling half of the window covers the same l samples over which the first pulse's
        // rising half comes in, so the two weights add up to about one.
        for (int i = 0; static_cast<float>(i) < l; ++i) {
            const int k = from + i;
            if (k >= 0 && k < len)
                out[k] *= hann_at(ps, 0.5f + static_cast<float>(i) / (2.0f * l));
        }
    } else {
        // last_mark is measured in the previous hop's buffer, and that buffer is about to move
        // down by one hop.
        e = ps->last_mark[slot] + v - static_cast<float>(hop);
        j = static_cast<float>(psola_find_nearest_input_pitch_mark(ps, e + static_cast<float>(hop), ps->first_mark));
        // The regions overlap, hence memmove. Tails of earlier pulses move to the front, and the
        // freed end is cleared because pulses are added to what is there.
        std::memmove(out, out + hop, sizeof(float) * static_cast<size_t>(len - hop));
        std::memset(out + len - hop, 0, sizeof(float) * static_cast<size_t>(hop));
    }

    // Marks up to one period past the frame are placed now, because their rising halves still
    // reach into it. With n = 1024 and v = l = 240, a mark at 1263 starts its pulse at 1023.
    const float end = static_cast<float>(n) + v;
    // No pulse is due, which can happen when the period has just become much shorter. last_mark
    // still has to follow the buffer: with hop 512 a mark at 1600 becomes 1088. An onset never
    // gets here, as its e is at most n.
    if (!(e < end)) {
        ps->last_mark[slot] -= static_cast<float>(hop);
        return;
    }
    // A pulse's negative peak takes the voice's own, measured from an offset that outweighs it: from
    // zero, such an offset set the pulses far over the voice (or inverted them, above zero).
    const float level = frame->min_sample - (frame->frame ? kesh_util_dominant_offset(frame->frame, n) : 0.0f);
    const double marks_left = std::ceil((static_cast<double>(end) - e) / v);
    const float count = static_cast<float>(std::max(1.0, marks_left));
    // Spreads the remaining input marks over the pulses due: four marks over eight pulses give a
    // step of 0.5, and over two pulses a step of 2. Without marks the step is 0 and the grain
    // decision answers silent.
    const float step = std::trunc(static_cast<float>(ps->last_mark_index) - j + 1.0f) / count;
    const int f = nearest(2.0f * l);
    while (e < end) {
        int mark = nearest(j);
        // May move mark back by one, so the position has to be read after this call.
        const int decision = psola_input_grain_interpolation_decision(ps, &mark, ta, span);
        // The pulse is written from nearest(e − l): it must end inside the buffer.
        const float start_f = std::round(e - l);
        if (start_f + static_cast<float>(f) >= static_cast<float>(len))
            break;
        const int start = static_cast<int>(start_f);
        // A silent decision can come with an index outside the marks, so the array is not read in
        // that case.
        const float position = decision == PSOLA_GRAIN_SILENT ? 0.0f : ps->marks[mark];
        psola_fill_grain_buffer(ps, nullptr, ps->stretched, decision, position, l);
        // The pulse's target level travels in the params to amplitude_modulation, which reads it
        // inside the next call.
        params->psolaAmpMod = level;
        psola_process_glottal_pulse(ps, params, ps->grain, f);
        // A pulse that begins before the buffer loses its head but keeps its window phase, because
        // i still counts from the pulse's own start.
        for (int i = std::max(0, -start); i < f; ++i)
            out[start + i] += hann_at(ps, static_cast<float>(i) / static_cast<float>(f)) * ps->grain[i];
        // Stored for each pulse actually written, jitter included, so that the next hop continues
        // from the last one sounded.
        ps->last_mark[slot] = e;
        // Validated jitter (at most 1) keeps every step at least half a period long.
        e += std::max(v + params->glottalJitter * (get_ran(ps) - 0.5f) * v, 0.5f * v);
        // Held at the last mark, so pulses beyond the available marks repeat it.
        j = std::min(static_cast<float>(ps->last_mark_index), j + step);
    }
}

// ---- Tremor -------------------------------------------------------------------------------------

float apply_tremor(psola_synth_state* ps, glottal_synth_params* params, float ta)
{
    // With no depth the tremor's clock and its random draws stand still as well.
    if (params->tremorDepthSemitones == 0.0f)
        return 0.0f;
    if (!std::isfinite(ta) || ta < 1.0f || ta > 1.0e9f)
        return 0.0f;
    const float t = std::trunc(ta);
    const int sr = ps->setup->sample_rate;
    const float target = params->targetF0;
    params->tremorTime += t;
    // Both values are whole numbers and t is at least 1 here, so the integer division is defined;
    // 48000 over 218 gives 220 Hz.
    const float fa = static_cast<float>(sr / static_cast<int>(t));
    // The offsets are kept as fractions of the target: one drawn on a high note goes on sounding
    // over a leap down, and in Hz its 0.3 semitones of C6 moved a C2 by 2.9.
    const float reach = semitones_to_freq_ratio(params->tremorDepthSemitones) - 1.0f;
    // A period longer than a segment walks through as many segments as it spans.
    for (int walked = 0; params->tremorTime > params->tremorPeriod && walked < 64; ++walked) {
        // A new segment starts from the deviation the old one was heading for, so the pitch has no
        // jump at the seam. The excess time is carried into the new segment.
        params->tremorTime -= params->tremorPeriod;
        params->tremorPreviousDeviation = params->tremorTargetDeviation;
        const float r1 = get_ran(ps);
        // The added 0.5 Hz bounds the length: a draw of 0 gives a segment of two seconds.
        params->tremorPeriod = static_cast<float>(sr) / (params->tremorMaxFreqHz * r1 + 0.5f);
        const float r2 = get_ran(ps);
        // For draws between 0 and 1 the result lies within ±reach and leans downward: two draws of
        // 0.5 give −0.5 · reach. r1 also set the segment's length, so short segments tend towards
        // the higher deviations.
        params->tremorTargetDeviation = (r1 * r2 - 0.5f) * reach * 2.0f;
        // Unusable rates fall back to a segment of one second, started at 0, which keeps the
        // division below defined.
        if (!(params->tremorPeriod > 0.0f) || !std::isfinite(params->tremorPeriod)) {
            params->tremorPeriod = static_cast<float>(sr);
            params->tremorTime = 0.0f;
            break;
        }
    }
    // The deviation moves in a straight line from the previous value to the target one over the
    // segment, and becomes Hz by multiplying with the target pitch.
    const float x = params->tremorTime / params->tremorPeriod;
    const float offset = target * (x * params->tremorTargetDeviation + (1.0f - x) * params->tremorPreviousDeviation);
    // The change of period that raises fa by offset: with fa = 200, t = 240 and offset = 10 it is
    // about −11.4 samples.
    return fa / (offset + fa) * t - t;
}

// ---- Stretched input ----------------------------------------------------------------------------

void time_stretching(psola_synth_state* ps, const glottal_synth_params* params, const analysis_frame* frame,
                     int span)
{
    // The buffers written here are one setup span long, whatever the caller passes.
    span = std::min(span, ps->setup->span);
    int first = frame->first_mark;
    int last = frame->end_mark;
    if (first < 0)
        first = 0;
    if (last >= ANALYSIS_PITCH_MARKS)
        last = ANALYSIS_PITCH_MARKS - 1;
    ps->first_mark = first;
    ps->last_mark_index = last;
    for (int i = first; i <= last; ++i) {
        const float m = frame->pitch_marks[i];
        // A mark outside the source makes its pulse silent (the decision reads it as out of range).
        ps->marks[i] = std::isfinite(m) ? m : -1.0e9f;
    }

    // Type 10 cuts its pulses straight from the sung frame; the other types use the glottal
    // source.
    const float* src =
        params->glottalSynthType == 10 ? frame->long_frame : psola_source_without_tract_phase(ps, frame);
    if (!src) {
        std::memset(ps->stretched, 0, sizeof(float) * static_cast<size_t>(span));
        return;
    }
    const float g = params->gciSpeedChange;
    // Without a speed change the source is copied as it is. The same holds below 11 samples, where
    // the copied ends and the resampled middle would not fit.
    if (g == 0.0f || span < kTaps + 1) {
        std::memcpy(ps->stretched, src, sizeof(float) * static_cast<size_t>(span));
        return;
    }

    // Speed curve: each closure is sped up and then slowed down by the same amount.
    float* w = ps->envelope;
    for (int i = 0; i < span; ++i)
        w[i] = 1.0f;
    const float ta = static_cast<float>(ps->setup->sample_rate) / frame->f0;
    // A fifth of the input period, 48 samples for a period of 240, or 0 when the period is
    // unusable, which leaves the speed at 1 throughout.
    const int b = std::isfinite(ta) && ta >= 1.0f && ta < static_cast<float>(span)
                      ? static_cast<int>(std::trunc(std::trunc(ta) * 0.2f))
                      : 0;
    if (b > 0) {
        for (int k = first; k <= last; ++k) {
            const float m = ps->marks[k];
            if (!(m >= 0.0f && m < static_cast<float>(span)))
                continue;
            // The curve is centred on the rise out of the closure, not on the mark, so that it is
            // fast around that edge.
            const int x = find_the_right_thresh_cross(src, span, static_cast<int>(m));
            const int start = std::max(0, static_cast<int>(std::trunc(static_cast<float>(x) - 0.5f * b)));
            // The gain here and the loss in the next loop cancel. With b = 48 and g = 0.5 the
            // reading position runs about 12 samples ahead and then falls back into step, so later
            // closures keep their places.
            for (int i = 0; i < b && start + i < span - 1; ++i)
                w[start + i] += g * hann_at(ps, static_cast<float>(i) / static_cast<float>(b));
            for (int i = 0; i < b && start + b + i < span - 1; ++i)
                w[start + b + i] -= g * hann_at(ps, static_cast<float>(i) / static_cast<float>(b));
        }
    }

    // Resample at the warped position; past the source the taps read zeros.
    for (int i = 0; i < 4; ++i)
        ps->stretched[i] = src[i];
    // The first four and last six samples are plain copies, so that at unit speed the ten taps of
    // each sample between them stay inside the source.
    for (int i = span - 6; i < span; ++i)
        ps->stretched[i] = src[i];
    // Between closures the speed is 1 and the fraction stays put: its taps are reused.
    float p = 4.0f;
    float c[kTaps];
    // No real fraction is negative, so the first sample always computes its coefficients.
    float fraction = -1.0f;
    for (int i = 4; i <= span - 7; ++i) {
        const int k = static_cast<int>(p) - kTaps / 2 + 1;
        if (p >= 0.0f && k >= 0 && k + kTaps <= span) {
            const float f = p - std::trunc(p);
            if (f != fraction) {
                tesmar_calculate_sinc_coefs_interp(ps->interpolator, c, p);
                fraction = f;
            }
            float sum = 0.0f;
            for (int t = 0; t < kTaps; ++t)
                sum += c[t] * src[k + t];
            ps->stretched[i] = sum;
        } else {
            // The warp has pushed some taps past an end of the source, and interpolate puts zeros
            // there.
            ps->stretched[i] = interpolate(ps->interpolator, src, span, p);
        }
        p += w[i];
    }
}

// Takes the tract's phase out of the source and leaves its magnitudes alone: it fits a filter to
// the sung frame, keeps only the phase of that filter's polynomial and turns the source's spectrum
// by it. The result may be the frame's own signal or a buffer of the state, so it is not the
// caller's to free or to keep past the hop.
const float* psola_source_without_tract_phase(psola_synth_state* ps, const analysis_frame* frame)
{
    const float* x = frame->glottal_signal;
    const float* sung = frame->long_frame;
    // Only a source that the analysis inverse-filtered (it carries the filter it divided out).
    if (!x || !sung || !frame->vtf || !ps->phase_fft)
        return x;
    const setup* s = ps->setup;
    const int span = s->span;
    const size_t bytes = sizeof(float) * static_cast<size_t>(span);
    // Every voice of a hop reads the same frame: the work is done for the first one.
    if (ps->source_ready && std::memcmp(x, ps->seen_source, bytes) == 0 && std::memcmp(sung, ps->seen_sung, bytes) == 0)
        return ps->source;
    // The contents are kept, not the addresses, so a buffer refilled in place is recognised as a
    // new frame.
    std::memcpy(ps->seen_source, x, bytes);
    std::memcpy(ps->seen_sung, sung, bytes);
    ps->source_ready = 1;
    // Starts as a plain copy, so the early return for a frame that cannot be fitted, and every
    // cached answer after it, delivers the unmodified source.
    std::memcpy(ps->source, x, bytes);

    // The tract's phase is that of an all-pole fit of the sung frame (pre-emphasised, Hann): the
    // analysis' own filter is too smooth for it, its formant peaks run into one another.
    const int order = ps->lpc_order;
    // The transform's time buffer serves three times: for the weighted frame, for the filter's
    // polynomial and for the source. Each use must be finished before the next begins.
    float* y = ps->phase_time;
    // An offset that outweighs the voice would be all the fit sees.
    const float o = kesh_util_dominant_offset(sung, span);
    for (int i = 0; i < span; ++i) {
        const float d = (sung[i] - o) - (i > 0 ? kPreEmphasis * (sung[i - 1] - o) : 0.0f);
        y[i] = d * hann_at(ps, (static_cast<float>(i) + 0.5f) / static_cast<float>(span));
    }
    double* r = ps->lpc_r;
    for (int k = 0; k <= order; ++k) {
        double acc = 0.0;
        for (int i = 0; i + k < span; ++i)
            acc += static_cast<double>(y[i]) * static_cast<double>(y[i + k]);
        r[k] = acc;
    }
    // A frame that is practically silent, or not finite, has no fit, and the recursion below
    // divides by this energy.
    if (!(r[0] > 1e-12) || !std::isfinite(r[0]))
        return ps->source;
    // A little white noise keeps the fit stable; the lag window widens its poles to about 100 Hz, so
    // that on a high voice they do not lock onto single harmonics and turn the phase from hop to hop.
    r[0] *= 1.0 + 1e-4;
    for (int k = 1; k <= order; ++k)
        r[k] *= ps->lpc_lag[k];
    double* a = ps->lpc_a;
    double* tmp = ps->lpc_tmp;
    // Levinson-Durbin recursion: each pass raises the order by one and keeps the coefficients
    // solved so far consistent with it.
    a[0] = 1.0;
    for (int k = 1; k <= order; ++k)
        a[k] = 0.0;
    double err = r[0];
    for (int m = 1; m <= order; ++m) {
        double acc = r[m];
        for (int k = 1; k < m; ++k)
            acc += a[k] * r[m - k];
        const double kk = -acc / err;
        // A reflection coefficient of magnitude 1 or more, or NaN, would make the filter unstable.
        // Stopping keeps the last stable lower order, since the higher coefficients are still 0.
        if (!(std::fabs(kk) < 1.0))
            break;
        // The update reads the coefficients in mirrored order, so it needs them as they were
        // before the pass.
        for (int k = 0; k <= m; ++k)
            tmp[k] = a[k];
        for (int k = 1; k < m; ++k)
            a[k] = tmp[k] + kk * tmp[m - k];
        a[m] = kk;
        err *= 1.0 - kk * kk;
    }

    // The source's spectrum times A/|A| (the inverse of the fit's phase); the zero padding keeps the
    // ends apart.
    const int m = ps->phase_len;
    const int half = m / 2;
    float* bins = ps->phase_spectrum;
    float* phasor = ps->tract_phase;
    // The polynomial is padded with zeros to the transform length, which samples its response at
    // the same bins as the source.
    for (int i = 0; i < m; ++i)
        y[i] = i <= order ? static_cast<float>(a[i]) : 0.0f;
    ps->phase_fft->forward_r2c(y, bins);
    for (int k = 0; k <= half; ++k) {
        const float re = bins[2 * k];
        const float im = bins[2 * k + 1];
        const float mag = std::sqrt(re * re + im * im);
        // Each bin is divided by its own magnitude, which leaves only its phase; a bin of 0
        // becomes 1 and turns nothing.
        phasor[2 * k] = mag > 0.0f ? re / mag : 1.0f;
        phasor[2 * k + 1] = mag > 0.0f ? im / mag : 0.0f;
    }
    std::memcpy(y, x, bytes);
    std::memset(y + span, 0, sizeof(float) * static_cast<size_t>(m - span));
    ps->phase_fft->forward_r2c(y, bins);
    // Nothing is scaled after the inverse transform, so the factor 1/m goes into the product.
    const float scale = 1.0f / static_cast<float>(m);
    for (int k = 0; k <= half; ++k) {
        const float re = bins[2 * k];
        const float im = bins[2 * k + 1];
        const float c = phasor[2 * k];
        const float sn = phasor[2 * k + 1];
        // A complex product with a factor of length 1: the bin is turned, and its magnitude
        // changes by the scale alone.
        bins[2 * k] = (re * c - im * sn) * scale;
        bins[2 * k + 1] = (re * sn + im * c) * scale;
    }
    ps->phase_fft->inverse_c2r(bins, y);
    for (int i = 0; i < span; ++i)
        ps->source[i] = std::isfinite(y[i]) ? y[i] : 0.0f;
    return ps->source;
}

// Finds where the signal climbs out of the closure: for a mark at −0.8, the first later sample
// that rises from below −0.4 to −0.4 or more. Without such a crossing, or with a mark out of
// range, the mark itself comes back.
int find_the_right_thresh_cross(const float* x, int n, int mark)
{
    if (mark < 0 || mark >= n)
        return mark;
    const float half = 0.5f * x[mark];
    for (int i = mark + 1; i < n; ++i)
        if (x[i - 1] < half && x[i] >= half)
            return i;
    return mark;
}

// ---- Cutting a pulse ----------------------------------------------------------------------------

int psola_find_nearest_input_pitch_mark(const psola_synth_state* ps, float position, int from)
{
    // The index returned for an empty range is not usable; the grain decision rejects it as
    // silent.
    if (!marks_valid(ps))
        return ps->first_mark;
    // Searches forward only and stops at the first mark that is farther away, which relies on
    // ascending marks. A tie goes to the later one: with marks at 340 and 580, position 460 picks
    // 580.
    int j = std::clamp(from, ps->first_mark, ps->last_mark_index);
    while (j < ps->last_mark_index &&
           std::fabs(ps->marks[j + 1] - position) <= std::fabs(ps->marks[j] - position))
        ++j;
    return j;
}

int psola_input_grain_interpolation_decision(const psola_synth_state* ps, int* mark, float ta, int span)
{
    const int l = *mark;
    if (!marks_valid(ps) || l < ps->first_mark || l > ps->last_mark_index)
        return PSOLA_GRAIN_SILENT;
    const float m = ps->marks[l];
    // Catches the −1.0e9 that stands for an unusable mark, and NaN, before any arithmetic on the
    // position.
    if (!(m > -static_cast<float>(span) && m < 2.0f * static_cast<float>(span)))
        return PSOLA_GRAIN_SILENT;
    // The start is tested first, so a pulse too long for both ends counts as near the start. The
    // test uses the full input period; the half length cut later is at most that, so a pulse
    // judged inside really is.
    if (!fits_before(m, ta))
        return PSOLA_GRAIN_NEAR_START;
    if (fits_after(m, ta, span))
        return PSOLA_GRAIN_INSIDE;
    if (l > ps->first_mark) {
        // A whole pulse from one period earlier is preferred to one with a patched end.
        const float previous = ps->marks[l - 1];
        if (fits_before(previous, ta) && fits_after(previous, ta, span)) {
            *mark = l - 1;
            return PSOLA_GRAIN_INSIDE;
        }
    }
    return PSOLA_GRAIN_NEAR_END;
}

void psola_fill_grain_buffer(psola_synth_state* ps, const float* ignored, const float* input, int decision,
                             float mark, float half_length)
{
    (void)ignored;
    const int span = ps->setup->span;
    // The whole grain is cleared, so a silent decision or a refused argument yields a pulse of
    // zeros rather than the previous one.
    std::memset(ps->grain, 0, sizeof(float) * static_cast<size_t>(span));
    if (decision == PSOLA_GRAIN_SILENT || !input || !std::isfinite(mark) || !std::isfinite(half_length) ||
        std::fabs(mark) > 4.0f * static_cast<float>(span) || !(half_length < static_cast<float>(span)))
        return;
    float* p = ps->grain;
    const int r = nearest(half_length);
    if (decision == PSOLA_GRAIN_INSIDE) {
        const int from = nearest(mark - half_length);
        // Both edges are rounded separately, so one sample more than the pulse length can be
        // written: mark 500.4 with half length 120.2 fills 241 samples where the caller uses 240.
        const int to = std::min(nearest(mark + half_length), from + span);
        for (int k = from; k < to; ++k)
            p[k - from] = k >= 0 && k < span ? input[k] : 0.0f;
        return;
    }
    // A half length of 0 would also keep the backward search near the end from ever finishing.
    if (r < 1)
        return;
    const int lo = static_cast<int>(std::trunc(mark - static_cast<float>(r)));
    const int count = std::min(static_cast<int>(std::trunc(mark + static_cast<float>(r))) - lo, span);
    if (decision == PSOLA_GRAIN_NEAR_START) {
        // The missing start is filled from one half length later, crossfaded over 32 samples.
        for (int i = 0; i < count; ++i) {
            const int k = lo + i;
            const float a = k >= 0 && k < span ? input[k] : 0.0f;
            const float b = k + r >= 0 && k + r < span ? input[k + r] : 0.0f;
            // At k = 8 a quarter comes from the real sample and three quarters from the one r
            // later; from k = 32 on the real sample stands alone.
            const float f = k < 0 ? 0.0f : k <= kFade - 1 ? static_cast<float>(k) / kFade : 1.0f;
            p[i] = a * f + b * (1.0f - f);
        }
    } else if (decision == PSOLA_GRAIN_NEAR_END) {
        // The missing end is filled from whole half lengths earlier.
        for (int i = 0; i < count; ++i) {
            const int k = lo + i;
            const float a = k >= 0 && k < span ? input[k] : 0.0f;
            float b = 0.0f;
            if (k > r) {
                int kk = k - r;
                // Steps back by whole half lengths until inside the source: with span 1000 and r =
                // 120, sample 1130 is taken from 1010 and then from 890.
                while (kk >= span)
                    kk -= r;
                b = kk >= 0 ? input[kk] : 0.0f;
            }
            // The mirror image of the fade at the start: 8 samples before the end the real sample
            // has a weight of a quarter.
            const float f = k >= span ? 0.0f : k >= span - kFade ? static_cast<float>(span - k) / kFade : 1.0f;
            p[i] = a * f + b * (1.0f - f);
        }
    }
}

// ---- Reshaping a pulse --------------------------------------------------------------------------

void psola_process_glottal_pulse(psola_synth_state* ps, glottal_synth_params* params, float* pulse, int length)
{
    // The work and envelope buffers that the steps below fill hold one span.
    if (length <= 0 || length > ps->setup->span)
        return;
    // Counted before any reshaping, because the vocal fry and the subharmonic both pick their
    // pulses by this number and must see the same one.
    if (++params->glottalPulseCounter >= kCounterLimit || params->glottalPulseCounter < 0)
        params->glottalPulseCounter = 0;
    if (params->glottalMovAvgNum != 0)
        filtered_signal_difference(ps, params, pulse, length);
    if (params->secondaryGciAmp != 0.0f)
        secondary_gci(ps, params, pulse, length);
    if (params->iirShapeCoef != 0.0f)
        filter_glottal_pulse(params, pulse, length);
    if (params->vocalFryAmount != 0.0f)
        apply_vocal_fry(ps, params, pulse, length);
    // Follows the shaping steps, so that the level is measured on the pulse as they left it and
    // their effect on its depth is evened out.
    amplitude_modulation(ps, params, pulse, length);
    // After the level match, which would otherwise bring every scaled pulse back to full level.
    subharmonic_boost(params, pulse, length);
    // The noise goes in last: it then follows the pulse's final level and does not disturb the
    // measurement of its dip.
    if (!(params->shapedNoiseMaxMul == 0.0f && params->shapedNoiseMinMul == 0.0f) && !params->resetFlag)
        add_shaped_noise(ps, params, pulse, length);
}

void filtered_signal_difference(psola_synth_state* ps, const glottal_synth_params* params, float* pulse, int length)
{
    const int width = params->glottalMovAvgNum;
    if (width <= 0 || length <= 0)
        return;
    // The pulse is pushed away from its own moving average, which sharpens it: a sample of 1 over
    // an average of 0.6 becomes 1.2 with a multiplier of 0.5.
    kesh_util_mov_avg_filter(pulse, length, ps->work, width);
    const float mul = params->filteredDiffMul;
    for (int i = 0; i < length; ++i)
        pulse[i] += (pulse[i] - ps->work[i]) * mul;
}

void secondary_gci(psola_synth_state* ps, const glottal_synth_params* params, float* pulse, int length)
{
    const float amp = params->secondaryGciAmp;
    const int h = length / 2;
    if (amp == 0.0f || h < 1)
        return;
    // The copy is the middle half of the pulse under a window of its own. It is taken into the
    // work buffer before anything is added, so the echo does not feed on itself.
    const int offset = static_cast<int>(std::trunc(0.25f * static_cast<float>(length)));
    float* w = ps->work;
    for (int j = 0; j < h; ++j)
        w[j] = j + offset < length ? hann_at(ps, static_cast<float>(j) / static_cast<float>(h)) * pulse[j + offset] * amp
                                   : 0.0f;
    const int a = static_cast<int>(std::trunc(static_cast<float>(h) / kSecondaryStep));
    // A copy this short leaves no room for the ten taps of the interpolation.
    if (a <= 10)
        return;
    // Places the faster copy after the middle: for a length of 480 without jitter, a is 184 and
    // the copy starts at 312 − 92 = 220.
    const int start = static_cast<int>(
        std::trunc((params->glottalJitter * 0.2f + 0.65f) * static_cast<float>(length) - static_cast<float>(a / 2)));
    float position = 4.0f;
    for (int q = 0; q == 0 || position < static_cast<float>(a - 6); ++q) {
        const int k = start + q;
        if (k >= 0 && k < length)
            pulse[k] += interpolate(ps->interpolator, w, h, position);
        // Computed from q each time rather than summed up, so rounding errors do not build up
        // along the copy.
        position = 4.0f + kSecondaryStep * static_cast<float>(q + 1);
    }
}

void filter_glottal_pulse(const glottal_synth_params* params, float* pulse, int length)
{
    const float b = params->iirShapeCoef;
    if (b == 0.0f || length <= 1)
        return;
    // The smoothing is limited to the part after the closure: none up to 45 % of the pulse, full
    // between 50 % and 70 %, none again from 80 %.
    const bpf_point curve[6] = {{0.0f, 0.0f}, {0.45f, 0.0f}, {0.5f, b}, {0.7f, b}, {0.8f, 0.0f}, {1.1f, 0.0f}};
    for (int i = 1; i < length; ++i) {
        const float c = kesh_util_bpf_lookup(curve, 6, static_cast<float>(i) / static_cast<float>(length));
        // A one-pole low-pass in place: pulse[i − 1] is already smoothed. With c = 0.6 a sample
        // keeps 0.4 of itself, and with c = 0 it is unchanged.
        pulse[i] = c * pulse[i - 1] + (1.0f - c) * pulse[i];
    }
}

void subharmonic_boost(const glottal_synth_params* params, float* pulse, int length)
{
    const int k = params->subharmonicOrder;
    // An order below 2 means off. With order 3 the pulses counted 3, 6, 9 and so on are scaled,
    // which adds a component at a third of the pitch.
    if (k < 2 || params->glottalPulseCounter % k != 0)
        return;
    const float a = params->subharmonicAmp;
    for (int i = 0; i < length; ++i)
        pulse[i] *= a;
}

int psola_vocal_fry_period(const psola_synth_state* ps, const glottal_synth_params* params)
{
    const float target = params->targetF0;
    float d;
    if (ps->stats) {
        // A pitch or a level above the voice's own averages raises the divisor and so thins the
        // pulses less.
        d = (freq_to_midi(target) - freq_to_midi(lts_get_mean_f0(ps->stats))) +
            (params->levelDb - lts_get_mean_voiced_rms(ps->stats)) + 0.075f * target + 25.0f;
    } else {
        // Without statistics only the level counts: at −20 dB the divisor is 45, so a target of
        // 200 Hz keeps one pulse in 4. At −40 dB and below it stays at 35.
        d = std::max((params->levelDb + 40.0f) * 0.5f + 35.0f, 35.0f);
    }
    // Below one pulse, or from values that are not finite, nothing is thinned.
    if (!std::isfinite(d) || !std::isfinite(target) || !(d > 0.0f))
        return 1;
    const float q = target / d;
    if (!(q >= 1.0f))
        return 1;
    // Capped before the conversion to int. The results are at least 1 on every path, because the
    // caller takes a remainder by them.
    return q > 1.0e6f ? 1000000 : static_cast<int>(std::trunc(q));
}

void apply_vocal_fry(psola_synth_state* ps, glottal_synth_params* params, float* pulse, int length)
{
    const float a = params->vocalFryAmount;
    if (a == 0.0f)
        return;
    const int k = psola_vocal_fry_period(ps, params);
    // Every k-th pulse keeps its level and the others are lowered; an amount of 1 removes them
    // entirely.
    if (params->glottalPulseCounter % k != 0) {
        const float g = 1.0f - a;
        for (int i = 0; i < length; ++i)
            pulse[i] *= g;
    }
    if (params->glottalPulseCounter > kCounterRestart)
        params->glottalPulseCounter = 0;
}

void amplitude_modulation(psola_synth_state* ps, const glottal_synth_params* params, float* pulse, int length)
{
    if (length <= 0)
        return;
    const float fl = static_cast<float>(length);
    // Only the middle 70 % is searched for the dip, since the ends belong to the neighbouring
    // closures and are windowed down anyway.
    float c = get_min(pulse, static_cast<int>(std::trunc(0.15f * fl)), static_cast<int>(std::trunc(0.85f * fl)));
    // A pulse cut short on a high note can miss its closure: a central dip far under its largest
    // excursion would lift the pulse many times over the frame's level, so the dip counts as at
    // least a fraction of that excursion.
    if (c < 0.0f) {
        float largest = 0.0f;
        for (int i = 0; i < length; ++i)
            largest = std::max(largest, std::fabs(pulse[i]));
        // With a largest excursion of 1, a dip of −0.1 counts as −0.25; for a frame level of −0.5
        // the pulse is then doubled instead of multiplied by 5.
        c = std::min(c, -largest / kMaxPulseOverDip);
    }
    float scale = 1.0f;
    // With vocal fry on there is no level match, because it would bring the lowered pulses back
    // up.
    if (params->vocalFryAmount == 0.0f && c < 0.0f) {
        // The pulse's negative peak takes the input frame's level; a silent or inverted pulse keeps its own.
        scale = params->psolaAmpMod / c;
        if (!std::isfinite(scale))
            scale = 1.0f;
    }
    float* env = ps->envelope;
    // One draw for the whole pulse: shimmer varies the level from pulse to pulse, not within one.
    const float base = scale * (1.0f + get_ran(ps) * params->glottalShimmer);
    for (int i = 0; i < length; ++i)
        env[i] = base;
    for (int r = 0; r < params->numAmpRandoms; ++r) {
        // All three draws come before the width is tested, so a skipped bump uses up as many
        // random numbers as a placed one.
        const float r2 = get_ran(ps);
        const float r3 = get_ran(ps);
        const float r4 = get_ran(ps);
        const int q = nearest((0.2f * r2 + 0.05f) * fl);
        if (q <= 0)
            continue;
        const int half = q / 2;
        // Keeps the bump inside the pulse: for a length of 480 and q = 100, draws from 0 to 1 give
        // starts from 0 to 380.
        const int start =
            static_cast<int>(std::trunc(0.5f * static_cast<float>(q) + static_cast<float>(length - 2 * half) * r3)) - half;
        const float depth = (r4 - 0.5f) * params->maxRandAmpMul * 2.0f;
        for (int j = 0; j < q; ++j) {
            const int k = start + j;
            if (k >= 0 && k < length)
                env[k] += hann_at(ps, static_cast<float>(j) / static_cast<float>(q)) * depth;
        }
    }
    const float gci = params->gciAmpMul;
    const int q = nearest(0.2f * fl);
    if (gci != 0.0f && q >= 1) {
        // The bump covers the middle fifth, where the closure lies: samples 192 to 287 of a pulse
        // of 480.
        const int start = length / 2 - q / 2;
        for (int i = 0; i < q; ++i) {
            const int k = start + i;
            if (k >= 0 && k < length)
                env[k] += hann_at(ps, static_cast<float>(i) / static_cast<float>(q)) * gci;
        }
    }
    for (int i = 0; i < length; ++i)
        pulse[i] *= env[i];
}

void add_shaped_noise(psola_synth_state* ps, const glottal_synth_params* params, float* pulse, int length)
{
    const float big = params->shapedNoiseMaxMul;
    const float small = params->shapedNoiseMinMul;
    if ((big == 0.0f && small == 0.0f) || params->resetFlag || length <= 1)
        return;
    // The noise starts at the first change of sign after the pulse's beginning, or at the middle
    // if there is none.
    const bool negative = pulse[0] < 0.0f;
    int z = length / 2;
    for (int i = 1; i < length; ++i) {
        if ((pulse[i] < 0.0f) != negative) {
            z = i;
            break;
        }
    }
    float energy = 0.0f;
    float sum = 0.0f;
    for (int i = z; i < length; ++i) {
        sum += pulse[i];
        // The largest value of the running sum from there on, used to normalise the same sum in
        // the last loop.
        energy = std::max(energy, sum);
    }
    float* noise = ps->work;
    // Noise is made and filtered for the whole pulse, although only the part from z is used, so
    // both generators run on steadily. The filter's memory is deliberately carried from pulse to
    // pulse.
    whisper_whisper_source(ps->whisper, noise, length);
    biquad_filter(ps->breath_filter, noise, length);
    const float mn = get_min(pulse, 0, length);
    // For a peak sum of 4 and big = 0.2 the noise weight reaches 0.2 at that peak. Sums below 1
    // are not scaled up, so a faint pulse does not get full noise.
    const float gain = big / std::max(1.0f, energy);
    sum = 0.0f;
    for (int i = z; i < length; ++i) {
        sum += pulse[i];
        // The sum takes in the sample before its noise is added. The pulse's minimum scales the
        // noise, so a pulse of zeros stays silent.
        pulse[i] += (gain * sum + small) * noise[i] * mn;
    }
}

// ---- Helpers ------------------------------------------------------------------------------------

float get_min(const float* x, int from, int to)
{
    // An empty range gives 0, which amplitude_modulation takes as having no dip.
    if (from >= to)
        return 0.0f;
    float m = x[from];
    for (int i = from + 1; i < to; ++i)
        m = std::min(m, x[i]);
    return m;
}

float get_ran(psola_synth_state* ps)
{
    // One index serves all slots of the state, so the numbers a voice gets depend on the order in
    // which the voices are run.
    if (++ps->random_index >= PSOLA_RANDOM_TABLE_SIZE)
        ps->random_index = 0;
    return ps->random[ps->random_index];
}

void psola_copy_grain_to_buffer(const float* pulse, float* out, const float* window, int reversed,
                                int window_length, float half_length, float centre, int out_length)
{
    if (!pulse || !out || !window || window_length <= 0 || !std::isfinite(half_length) || !std::isfinite(centre) ||
        std::fabs(centre) > 1.0e8f || !(half_length > 0.0f) || half_length > 1.0e8f)
        return;
    const int f = nearest(2.0f * half_length);
    const int start = nearest(centre - half_length);
    if (f <= 0)
        return;
    for (int i = 0; i < f; ++i) {
        const int k = start + i;
        if (k < 0 || k >= out_length)
            continue;
        // Stretches the window over the pulse: with f = 240 and a window length of 1024, sample 60
        // reads at 256.
        const float pos = static_cast<float>(i) * static_cast<float>(window_length) / static_cast<float>(f);
        const int w = std::min(static_cast<int>(pos), window_length - 1);
        const float frac = pos - static_cast<float>(w);
        // Reads one entry past w, so the window table needs window_length + 1 entries.
        const float weight = window[w] + (window[w + 1] - window[w]) * frac;
        out[k] += weight * pulse[reversed ? f - 1 - i : i];
    }
}
