#include "vocoder/synthesis.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kit/fft.h"
#include "synths/fm_voice.h"
#include "vocoder/inverse_fft_synthesis.h"
#include "vocoder/kesh_util.h"
#include "vocoder/lf_synth.h"
#include "vocoder/log.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/pan.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/psola_synth.h"
#include "vocoder/td_shifter.h"
#include "vocoder/tesmar_preset_loader.h"
#include "vocoder/window.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr float kTwoPiF = 6.2831855f;
constexpr float kBandCycle = 60.0f;
constexpr float kPowLowerDb = SYNTH_POW_LOWER_DB;
constexpr float kPowUpperDb = SYNTH_POW_UPPER_DB;
constexpr float kLowBandWeights[10] = {0.0f, 0.0f, 0.05f, 0.08f, 0.15f, 0.2f, 0.3f, 0.4f, 0.5f, 0.75f};

float* alloc_floats(int n) { return static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float))); }

void clear(float* x, int n) { std::memset(x, 0, sizeof(float) * static_cast<size_t>(n)); }

int voice_count(const tesmar_preset* p)
{
    if (!p)
        return 0;
    const int n = p->numVoices;
    return n < 0 ? 0 : (n > TESMAR_MAX_VOICES ? TESMAR_MAX_VOICES : n);
}

// x modulo m into [0, m); not-a-number gives 0.
inline float wrap_into(float x, float m)
{
    if (!std::isfinite(x))
        return 0.0f;
    x = std::fmod(x, m);
    if (x < 0.0f)
        x += m;
    return x >= m ? 0.0f : x;
}

// One hop of the long-running vibrato clock, kept within a whole number of vibrato periods past
// the attack so the sine keeps its resolution over a long session.
inline float advance_vibrato_time(float t, float hop_seconds, float frequency, float attack)
{
    t += hop_seconds;
    constexpr float kSpan = 1024.0f;  // periods
    if (frequency > 0.0f && std::isfinite(frequency)) {
        const float start = attack > 0.0f ? attack : 0.0f;
        const double period = 1.0 / static_cast<double>(frequency);
        const double past = static_cast<double>(t) - start;
        if (past > kSpan * period)
            t = static_cast<float>(static_cast<double>(start) + std::fmod(past, period));
    }
    return t;
}

void free_state(synthesis_state* st)
{
    for (float* b : st->sine_spectrum)
        kit::fft_free(b);
    for (float* b : st->noise_spectrum)
        kit::fft_free(b);
    for (float* b : st->sine_out)
        kit::fft_free(b);
    for (float* b : st->noise_out)
        kit::fft_free(b);
    for (float* b : st->voice_mix)
        std::free(b);
    std::free(st->band_position);
    std::free(st->noise_level);
    if (st->trig_table)
        free_cos_table(st->trig_table);
    if (st->pan)
        pan_destroy(st->pan);
    if (st->inv_fft)
        inv_fft_destroy(st->inv_fft);
    if (st->glottal_synth)
        lf_synth_destroy(st->glottal_synth);
    if (st->psola_synth)
        psola_synth_destroy(st->psola_synth);
    delete st->fft_frame;
    delete st->fft_long;
    for (td_shifter_state* t : st->td_shifters)
        if (t)
            td_shifter_destroy(t);
    std::free(st);
}

// The output of one channel: the sines' frame scaled by ss and centred by d (none on an unvoiced
// frame), the other voices' mix (zeros while nothing was mixed), and the noise's frame scaled by
// ns and faded in and out over its first and last ten samples, summed and scaled by gain. The same
// operations in the same order as scaling, shaping and summing the frames one pass at a time.
template <bool Sines, bool Mix>
void channel_to_output(float* __restrict out, const float* __restrict sine, float ss, float d,
                       const float* __restrict mix, const float* __restrict noise, float ns, float gain, int n)
{
    auto at = [&](int i, float z) {
        const float y = Sines ? sine[i] * ss - d : 0.0f;
        const float m = Mix ? mix[i] : 0.0f;
        return (y + m + z) * gain;
    };
    constexpr int kFade = 10;
    for (int k = 0; k < kFade; ++k)
        out[k] = at(k, noise[k] * ns * (static_cast<float>(k) * 0.1f));
    for (int i = kFade; i < n - kFade; ++i)
        out[i] = at(i, noise[i] * ns);
    for (int k = 0; k < kFade; ++k) {
        const int i = n - 1 - k;
        out[i] = at(i, noise[i] * ns * (static_cast<float>(k) * 0.1f));
    }
}

}  // namespace

// The inverse FFTs give the plain sum; 0.5/size brings them to the signal. A right spectrum that
// stands for the left's bits is not transformed, and with no mix the right output is the left's.
void synthesis_spectra_to_output(synthesis_state* st, bool voiced, float gain, float* out_left, float* out_right)
{
    const int n = st->setup->frame_len;
    const bool sine_shared = st->sine_right_is_left != 0;
    const bool noise_shared = st->noise_right_is_left != 0;
    if (st->noise_fresh)
        clear(st->noise_spectrum[0], 2 * n + 2);  // no voice had noise
    float d[2] = {0.0f, 0.0f};
    const float ss = 0.5f / static_cast<float>(st->fft_frame->size());
    const float ns = 0.5f / static_cast<float>(st->fft_long->size());
    for (int ch = 0; ch < 2; ++ch) {
        if (ch == 1 && noise_shared && (sine_shared || !voiced))
            break;
        if (voiced && (ch == 0 || !sine_shared)) {
            float* spectrum = st->sine_spectrum[ch];
            // The kernels' share at Nyquist and above belongs to no bin of the frame.
            spectrum[n] = 0.0f;
            spectrum[n + 1] = 0.0f;
            float* y = st->sine_out[ch];
            st->fft_frame->inverse_c2r(spectrum, y);
            // The truncated kernels leave the frame's ends slightly off zero; centre them.
            d[ch] = (y[0] * ss + y[n - 1] * ss) * 0.5f;
        }
        if (ch == 0 || !noise_shared)
            st->fft_long->inverse_c2r(st->noise_spectrum[ch], st->noise_out[ch]);
    }
    d[1] = sine_shared ? d[0] : d[1];
    const bool mix = st->voice_mix_dirty != 0;
    for (int ch = 0; ch < 2; ++ch) {
        float* out = ch == 0 ? out_left : out_right;
        if (ch == 1 && sine_shared && noise_shared && !mix) {
            std::memcpy(out_right, out_left, sizeof(float) * static_cast<size_t>(n));
            break;
        }
        const float* sine = st->sine_out[sine_shared ? 0 : ch];
        const float* noise = st->noise_out[noise_shared ? 0 : ch];
        const float* m = st->voice_mix[ch];
        if (voiced && mix)
            channel_to_output<true, true>(out, sine, ss, d[ch], m, noise, ns, gain, n);
        else if (voiced)
            channel_to_output<true, false>(out, sine, ss, d[ch], m, noise, ns, gain, n);
        else if (mix)
            channel_to_output<false, true>(out, sine, ss, d[ch], m, noise, ns, gain, n);
        else
            channel_to_output<false, false>(out, sine, ss, d[ch], m, noise, ns, gain, n);
    }
}

namespace {

// One hop of a glottal voice; at a voicing onset the onset frame and then the hop.
void render_glottal_voice(synthesis_state* st, analysis_frame* frame, voice* v, int slot, float level_offset,
                          float target)
{
    glottal_synth_params* g = v->glottal;
    if (!g)
        return;
    g->sequencerLevelDb = level_offset;
    g->levelDb = level_offset + frame->level_db;
    g->rd = frame->rd;
    g->slot = slot;
    g->targetF0 = target;
    g->resetFlag = frame->onset;
    if (frame->onset)
        g->onsetF0 = target;
    lfo_set_rate(st->glottal_synth->slots[slot].fm->lfo, v->lfoFreq);
    const resynth_group* group = v->resynthesisGroup == 0 ? st->preset->group1 : st->preset->group2;
    st->glottal_synth->slots[slot].vtf_algo = group ? group->vtfAlterationAlgo : 0;
    lf_synth_synthesize(st->glottal_synth, g, frame);
    if (frame->onset) {
        g->resetFlag = 0;
        frame->onset = 0;
        lf_synth_synthesize(st->glottal_synth, g, frame);
        frame->onset = 1;
    }
}

}  // namespace

// ---- Life cycle ---------------------------------------------------------------------------------

synthesis_state* synthesis_init(const setup* s, pitch_correction_state* pc, const window_state* windows)
{
    if (!s || !pc || !windows) {
        LOG_AT(1, "invalid pointer supplied");
        return nullptr;
    }
    auto* st = static_cast<synthesis_state*>(std::calloc(1, sizeof(synthesis_state)));
    if (!st) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    const int n = s->frame_len;
    bool ok = true;
    for (float*& b : st->sine_spectrum)
        ok = ok && (b = kit::fft_alloc(n + 8)) != nullptr;
    for (float*& b : st->noise_spectrum)
        ok = ok && (b = kit::fft_alloc(2 * n + 2)) != nullptr;
    for (float*& b : st->sine_out)
        ok = ok && (b = kit::fft_alloc(n)) != nullptr;
    for (float*& b : st->noise_out)
        ok = ok && (b = kit::fft_alloc(2 * n)) != nullptr;
    for (float*& b : st->voice_mix)
        ok = ok && (b = alloc_floats(n)) != nullptr;
    ok = ok && (st->band_position = alloc_floats(n)) != nullptr && (st->noise_level = alloc_floats(n)) != nullptr;
    if (ok) {
        for (int i = 0; i < n; ++i)
            st->band_position[i] =
                40.0f * std::log10(static_cast<float>(i) * s->bin_hz * 0.0014285714f + 1.0f);
        st->setup = s;
        st->pitch_correction = pc;
        st->windows = windows;
        st->meta_pan = 0.5f;
        ok = (st->pan = pan_init(s)) != nullptr && (st->inv_fft = inv_fft_init(s, st->pan)) != nullptr &&
             (st->psola_synth = psola_synth_create(s, 0xbb67ae85u)) != nullptr &&
             (st->glottal_synth = lf_synth_init(s)) != nullptr && (st->trig_table = init_cos_table()) != nullptr &&
             (st->fft_frame = kit::FFT::create(s->log2_frame_len)) != nullptr &&
             (st->fft_long = kit::FFT::create(s->log2_fft_len)) != nullptr;
        for (td_shifter_state*& t : st->td_shifters)
            ok = ok && (t = td_shifter_init(s)) != nullptr;
    }
    if (!ok) {
        LOG_AT(3, "malloc failed");
        free_state(st);
        return nullptr;
    }
    st->sequencer_length = 16;
    std::memcpy(st->eq_low_band_weights, kLowBandWeights, sizeof kLowBandWeights);
    st->unvoiced_reduction = -6.0f;
    // The process-wide table is filled once; engines on other threads may be reading it.
    powFastSetTable(kPowLowerDb, kPowUpperDb);
    // The noise reads its own copy, filled the same way, so that its per-bin loop needs no
    // atomic check and no call.
    static_assert(sizeof st->pow_table / sizeof st->pow_table[0] == FAST_POW_TABLE_SIZE);
    powFastFillTable(st->pow_table, kPowLowerDb, kPowUpperDb);
    st->sine_right_is_left = 1;
    st->noise_right_is_left = 1;
    st->noise_fresh = 1;
    return st;
}

synthesis_state* synthesis_init_with_nr(const setup* s, pitch_correction_state* pc, const window_state* windows,
                                        noise_reduction_state* nr)
{
    synthesis_state* st = synthesis_init(s, pc, windows);
    if (st)
        st->noise_reduction = nr;
    return st;
}

void synthesis_destroy(synthesis_state* st)
{
    if (!st) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    free_state(st);
}

void synthesis_set_stats(synthesis_state* st, long_term_stats* stats)
{
    if (!st)
        return;
    st->stats = stats;
    psola_synth_set_lts(st->psola_synth, stats);
    psola_synth_set_lts(st->glottal_synth->psola, stats);
}

// ---- Preset and controls ------------------------------------------------------------------------

void synthesis_set_preset(synthesis_state* st, tesmar_preset* preset)
{
    if (!st)
        return;
    st->preset = preset;
    const int count = voice_count(preset);
    if (count == 0)
        return;
    const float per_second = static_cast<float>(st->setup->sample_rate) / static_cast<float>(st->setup->hop);
    const double r = static_cast<float>(static_cast<double>(per_second) * 1.16);
    for (int c = 0; c < count; ++c) {
        voice* v = preset->voices[c];
        if (!v)
            continue;
        const float eq = static_cast<float>(v->eqSpeed / r);
        // Type 2 scrolls downwards, every other type upwards, whatever the sign of the speed.
        v->eqLfoIncrement = v->spectralEqType == 2 ? -std::fabs(eq) : std::fabs(eq);
        float pan = static_cast<float>(v->panLfoSpeed / r);
        if (v->panningType == 4)
            pan *= kTwoPiF;
        v->panLfoIncrement = pan;
        // The FM voices' LFOs belong to the glottal voice synthesizer.
        fm_voice_state* fm = st->glottal_synth->slots[c].fm;
        lfo_set_type(fm->lfo, v->lfoType);
        lfo_set_rate(fm->lfo, v->lfoFreq);
        lfo_set_onset_time(fm->lfo, v->lfoOnsetTime);
        // A legacy type-1 voice is never checked for an architecture: it plays the slot's FM voice
        // as it was created, whatever the slot played before.
        if (v->synthesisType == SYNTH_TYPE_GLOTTAL && v->glottal && v->glottal->glottalSynthType == 1 &&
            fm_voice_get_arch(fm) != FM_ARCH_NONE)
            fm_voice_set_initial(fm);
    }
}

int synthesis_sixteenth_of_tick(int tick, float groove)
{
    const double g = static_cast<double>(groove) * 0.125;
    const float t = static_cast<float>(tick) / 100.0f;
    if (t >= static_cast<float>(0.75 + g))
        return 3;
    if (t >= 0.5f)
        return 2;
    if (t >= static_cast<float>(0.25 + g))
        return 1;
    return 0;
}

void synthesis_set_tick(synthesis_state* st, int beat, int tick)
{
    if (!st)
        return;
    st->beat = beat;
    st->tick = tick;
    const float groove = st->preset ? st->preset->grooveTiming : 0.0f;
    const int sixteenth = synthesis_sixteenth_of_tick(tick, groove);
    const int beat_in_bar = ((beat % 4) + 4) % 4;
    const int len = st->sequencer_length > 0 ? st->sequencer_length : 1;
    st->sequencer_step = (sixteenth + 4 * beat_in_bar) % len;
}

void synthesis_update_control_params(synthesis_state* st)
{
    if (!st)
        return;
    const int count = voice_count(st->preset);
    for (int c = 0; c < count; ++c) {
        voice* v = st->preset->voices[c];
        if (!v)
            continue;
        switch (v->spectralEqType) {
        case 0:
            v->eqLfoValue = 0.0f;
            break;
        case 1:
            v->eqLfoPhase = std::fmod(v->eqLfoPhase + v->eqLfoIncrement, kTwoPiF);
            v->eqLfoValue = std::sin(v->eqLfoPhase) * v->eqAmount;
            break;
        case 2:
        case 3:
            v->eqLfoPhase = std::fmod(v->eqLfoPhase + v->eqLfoIncrement, kBandCycle);
            v->eqLfoValue = v->eqLfoPhase;
            break;
        default:
            break;
        }
        if (std::isnan(v->eqLfoPhase))
            v->eqLfoPhase = 0.0f;

        switch (v->panningType) {
        case 0:
        case 1:
            v->panLfoPhase = 0.0f;
            v->panLfoValue = 0.0f;
            break;
        case 2:
            // Scrolls downwards; a negative speed scrolls upwards, so wrap both ways.
            v->panLfoPhase = wrap_into(v->panLfoPhase - v->panLfoIncrement, kBandCycle);
            v->panLfoValue = v->panLfoPhase;
            break;
        case 3:
            v->panLfoPhase = std::fmod(v->panLfoPhase + v->panLfoIncrement, kBandCycle);
            v->panLfoValue = v->panLfoPhase;
            break;
        case 4:
            v->panLfoPhase = std::fmod(v->panLfoPhase + v->panLfoIncrement, kTwoPiF);
            v->panLfoValue = std::sin(v->panLfoPhase) * v->panLfoAmount;
            break;
        default:
            break;
        }
        if (!std::isfinite(v->panLfoPhase)) {
            v->panLfoPhase = 0.0f;
            v->panLfoValue = 0.0f;
        }
    }
}

void synthesis_set_meta_pan(synthesis_state* st, float meta_pan)
{
    if (st)
        st->meta_pan = meta_pan;
}

float synthesis_get_meta_pan(const synthesis_state* st) { return st ? st->meta_pan : 0.5f; }

void synthesis_set_pitch_bend(synthesis_state* st, float semitones)
{
    if (st)
        st->pitch_bend = semitones;
}

float synthesis_get_pitch_bend(const synthesis_state* st) { return st ? st->pitch_bend : 0.0f; }

void synthesis_set_diatonic_transposition(synthesis_state* st, int steps)
{
    if (st)
        st->diatonic_transposition = steps;
}

void synthesis_set_sequencer_length(synthesis_state* st, int n)
{
    if (st)
        st->sequencer_length = n <= 0 ? 1 : (n > 16 ? 16 : n);
}

void synthesis_set_unvoiced_reduction(synthesis_state* st, float db)
{
    // Not-a-number or infinity would reach every output sample through the gain.
    if (st && std::isfinite(db))
        st->unvoiced_reduction = db;
}

float synthesis_get_unvoiced_reduction(const synthesis_state* st) { return st ? st->unvoiced_reduction : -6.0f; }

void synthesis_resize_harmonization_matrix(synthesis_state* st, int length)
{
    if (!st || !st->preset || voice_count(st->preset) == 0)
        return;
    const tesmar_preset* p = st->preset;
    if (p->presetScaleLength <= 0)
        return;  // nothing to scale from (validated presets have 1 … 12)
    const float q = static_cast<float>(length) / static_cast<float>(p->presetScaleLength);
    for (int c = 0; c < voice_count(p); ++c) {
        voice* v = p->voices[c];
        if (!v)
            continue;
        for (int k = 0; k < 12; ++k)
            v->scaledHarmony[k] = static_cast<int>(std::round(static_cast<float>(v->harmony[k]) * q));
    }
}

cJSON* synthesis_get_fm_synth_state(synthesis_state* st, int voice_index)
{
    if (!st || !st->preset || voice_index < 0 || voice_index >= SYNTH_VOICE_SLOTS)
        return nullptr;
    const voice* v = st->preset->voices[voice_index];
    return v && v->glottal ? fm_voice_serialize(&v->glottal->fm, 1) : nullptr;
}

// ---- Tuning -------------------------------------------------------------------------------------

int calculate_num_voices_used(const synthesis_state* st)
{
    if (!st)
        return 0;
    int used = 0;
    const int step = st->sequencer_step;
    for (int c = 0; c < voice_count(st->preset); ++c) {
        const voice* v = st->preset->voices[c];
        if (v && step >= 0 && step < 16 && v->sequencer[step] > 0.05f)
            ++used;
    }
    return used;
}

float apply_vibrato(synthesis_state* st, voice* v, const analysis_frame* frame, float pitch)
{
    int strategy = v->vibratoStrategy;
    if (strategy <= 0)
        return pitch;
    if (strategy == 1 && frame->onset)
        v->vibratoTime = 0.0f;  // restarts with every note
    if (strategy > 2)
        v->vibratoStrategy = 0;  // unknown strategies: this hop only, then none
    const float t = v->vibratoTime;
    float depth = std::sin(kTwoPiF * t * v->vibratoFrequency) * v->vibratoAmplitude;
    if (t < v->vibratoAttackSec)
        depth = (t / v->vibratoAttackSec) * depth;
    v->vibratoTime = advance_vibrato_time(t, st->setup->hop_seconds, v->vibratoFrequency, v->vibratoAttackSec);
    return pitch + depth;
}

float get_tuned_pitch(synthesis_state* st, const analysis_frame* frame, voice* v, int slot, float* pitch)
{
    if (!frame->voiced)
        return -1.0f;
    const float f0 = frame->f0;
    tune_request request{};
    request.input = freq_to_midi(f0);
    request.attack_time = v->effectiveAttackTime;
    request.clamp_factor = v->effectiveClampFactor;
    request.diatonic_transposition = st->diatonic_transposition;
    request.voice_index = slot;
    request.harmony_steps = v->scaledHarmony;
    float m = pitch_correction_tune(st->pitch_correction, &request);
    m = apply_vibrato(st, v, frame, m);
    m += st->pitch_bend;
    if (pitch)
        *pitch = m;
    return midi_to_freq(m) / f0;
}

// ---- One hop ------------------------------------------------------------------------------------

int synthesis_generate_output(synthesis_state* st, analysis_frame* frame, noise_reduction_state* nr,
                              const float*, float* out_left, float* out_right, int group)
{
    const int n = st->setup->frame_len;
    // Only what the sinusoid kernels reach, and only on the left until a voice with a side
    // arrives; the noise clears what its first voice leaves (process_noise), the frames are
    // written whole by the conversion.
    clear(st->sine_spectrum[0], inv_fft_spectrum_floats(n));
    st->sine_right_is_left = 1;
    st->noise_right_is_left = 1;
    st->noise_fresh = 1;
    if (st->voice_mix_dirty) {
        for (float* b : st->voice_mix)
            clear(b, n);
        st->voice_mix_dirty = 0;
    }
    std::memset(st->rendered, 0, sizeof st->rendered);
    // Once per hop: the LFOs' fade-in counts time, and a hop may render both groups.
    if (group == 0 || !st->preset || !st->preset->group1Used)
        lf_synth_update_time_info(st->glottal_synth, st->beat, st->tick, st->setup->hop);

    const int count = voice_count(st->preset);
    const bool voiced = frame->voiced != 0;
    const float f0 = frame->f0;
    const int step = st->sequencer_step >= 0 && st->sequencer_step < 16 ? st->sequencer_step : 0;
    for (int c = 0; c < count; ++c) {
        voice* v = st->preset->voices[c];
        if (!v || v->resynthesisGroup != group)
            continue;
        const float s = v->sequencer[step];
        // The sequencer silences a voice only while the singer is voiced. Compared as stored, so
        // a step of 0.05 is off (and not counted by calculate_num_voices_used either).
        if (voiced && s <= 0.05f)
            continue;
        st->rendered[c] = 1;
        process_noise(st, frame, v);

        if (v->synthesisType == SYNTH_TYPE_TIME_DOMAIN) {
            float target = 0.0f;
            if (voiced) {
                float r = get_tuned_pitch(st, frame, v, c, nullptr);
                if (std::isnan(r))
                    r = 1.0f;  // the shifter would index with it
                target = r * f0;
            }
            td_shifter_process(st->td_shifters[c], frame, target, v->unvoicedGainDb);
            frame->shifter_f0 = target;
            continue;
        }
        if (!voiced) {
            if (v->synthesisType == SYNTH_TYPE_GLOTTAL && v->glottal) {
                // The params may not have been voiced in this slot yet.
                v->glottal->slot = c;
                lf_synth_check_fm_arch_state(st->glottal_synth, v->glottal);
            }
            lf_synth_write_silence_to_ring_buffer(&st->glottal_synth->slots[c].ring, 2 * st->setup->hop);
            continue;
        }

        float level = (s - 1.0f) * 16.0f;
        float r = get_tuned_pitch(st, frame, v, c, nullptr);
        if (std::isnan(r))
            r = 1.0f;
        float budget = static_cast<float>(v->maxSinusoids);
        const float per_voice = static_cast<float>(512 / count);
        if (per_voice < budget)
            budget = per_voice;
        if (127.0f < budget)
            budget = 127.0f;
        const float m0 = freq_to_midi(f0);

        int partial_count = 0;
        float reference = r * f0;
        switch (v->synthesisType) {
        case SYNTH_TYPE_PARTIALS: {
            // maxSinusoids 0 keeps the voice as sung.
            const float g = v->maxSinusoids != 0 ? r : 1.0f;
            partial_count = process_partials(st, v, frame, g);
            reference = g * f0;
            break;
        }
        case SYNTH_TYPE_VOCODER: {
            // 4 dB louder per octave, 8 dB per octave above MIDI 52.
            level = static_cast<float>(static_cast<double>(level) + (static_cast<double>(m0) - 60.0) / 12.0 * 4.0);
            level = static_cast<float>(static_cast<double>(level) + 12.0);
            if (m0 > 52.0f)
                level = static_cast<float>(static_cast<double>(level) + (static_cast<double>(m0) - 52.0) / 12.0 * 4.0);
            partial_count = process_partials_for_vocoder(st, v, frame, static_cast<int>(budget), r);
            break;
        }
        case SYNTH_TYPE_NOISE_ONLY:
            continue;
        case SYNTH_TYPE_GLOTTAL:
            render_glottal_voice(st, frame, v, c, level, r * f0);
            continue;
        default:
            break;
        }
        float* right = nullptr;
        if (!st->sine_right_is_left || !inv_fft_partials_centred(st->inv_fft, st->partials, partial_count)) {
            if (st->sine_right_is_left) {
                std::memcpy(st->sine_spectrum[1], st->sine_spectrum[0],
                            sizeof(float) * static_cast<size_t>(inv_fft_spectrum_floats(n)));
                st->sine_right_is_left = 0;
            }
            right = st->sine_spectrum[1];
        }
        inv_fft_write_sinusoids_optimized(st->inv_fft, st->partials, st->sine_spectrum[0], right,
                                          level + v->voiceAdjustmentDb, reference, partial_count, c, frame->onset);
    }

    mix_and_pan_psola_voices(st, group);
    mix_and_pan_lf_model_voices(st, frame, nr ? nr : st->noise_reduction, group);
    float gain = 1.0f;
    if (st->stats) {
        const double p = static_cast<double>(lts_get_voiced_prob(st->stats));
        if (std::isfinite(p) && p <= 0.7)
            gain = kesh_util_db_to_amp(static_cast<float>((0.7 - p) * static_cast<double>(st->unvoiced_reduction)));
    }
    synthesis_spectra_to_output(st, frame->voiced != 0, gain, out_left, out_right);
    return 0;
}

void mix_and_pan_psola_voices(synthesis_state* st, int group)
{
    const int n = st->setup->frame_len;
    const int count = voice_count(st->preset);
    for (int c = 0; c < count; ++c) {
        const voice* v = st->preset->voices[c];
        // Only slots rendered this hop: a voice the sequencer skipped would replay its last frame.
        if (!v || v->resynthesisGroup != group || v->synthesisType != SYNTH_TYPE_TIME_DOMAIN || !st->rendered[c])
            continue;
        float gl = 0.0f, gr = 0.0f;
        pan_get_compromise_mag(st->pan, &gl, &gr, apply_meta_pan(st->meta_pan, v->panData[0]));
        const float a = kesh_util_db_to_amp(v->voiceAdjustmentDb);
        const float* y = st->td_shifters[c]->output_frame;
        float* left = st->voice_mix[0];
        float* right = st->voice_mix[1];
        gl *= a;
        gr *= a;
        st->voice_mix_dirty = 1;
        for (int i = 0; i < n; ++i) {
            left[i] += gl * y[i];
            right[i] += gr * y[i];
        }
    }
}

void mix_and_pan_lf_model_voices(synthesis_state* st, analysis_frame* frame, noise_reduction_state* nr, int group)
{
    const int count = voice_count(st->preset);
    if (!frame->voiced || count == 0)
        return;
    lf_synth_state* lf = st->glottal_synth;
    const int n = st->setup->frame_len;
    const resynth_group* settings = group == 0 ? st->preset->group1 : st->preset->group2;
    // The sum buffer is only read below, so a group without a glottal voice leaves it alone.
    bool present = false;
    for (int c = 0; c < count && !present; ++c) {
        const voice* v = st->preset->voices[c];
        present = v && v->resynthesisGroup == group && v->synthesisType == SYNTH_TYPE_GLOTTAL && st->rendered[c];
    }
    if (!present)
        return;
    float* sum = lf->sum;
    clear(sum, 2 * n);

    bool any = false;
    int lip = 0;
    // At an onset each slot holds the onset frame and one hop after it: the first pass filters
    // the onset frame into a cleared overlap-add ring, the second the newest frame.
    const int passes = frame->onset ? 2 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int offset = pass == 0 && frame->onset ? -st->setup->hop : 0;
        if (pass == 0 && frame->onset) {
            clear(lf->ola, lf->ola_length);
        }
        for (int c = 0; c < count; ++c) {
            const voice* v = st->preset->voices[c];
            // Only slots rendered this hop: a skipped voice's ring holds an old frame.
            if (!v || v->resynthesisGroup != group || v->synthesisType != SYNTH_TYPE_GLOTTAL || !st->rendered[c])
                continue;
            any = true;
            float* y = lf->slots[c].voice;
            lf_synth_read_from_ring(&lf->slots[c].ring, y, n, offset);
            const int type = v->glottal ? v->glottal->glottalSynthType : -1;
            if (type == GLOTTAL_LF || type == GLOTTAL_WHISPER || type == GLOTTAL_PSOLA)
                lip = 1;
            const float a = kesh_util_db_to_amp(v->voiceAdjustmentDb);
            for (int i = 0; i < n; ++i)
                sum[i] += a * y[i];
        }
        if (!any)
            return;
        lf_synth_convolve_with_vtf(lf, frame, nr, sum, settings, lip);
    }

    const float p = st->meta_pan == 0.5f ? 0.5f : (st->meta_pan < 0.0f ? 0.0f : (st->meta_pan > 1.0f ? 1.0f : st->meta_pan));
    float gl = 0.0f, gr = 0.0f;
    pan_get_compromise_mag(st->pan, &gl, &gr, p);
    float* left = st->voice_mix[0];
    float* right = st->voice_mix[1];
    st->voice_mix_dirty = 1;
    for (int i = 0; i < n; ++i) {
        left[i] += gl * sum[i];
        right[i] += gr * sum[i];
    }
}
