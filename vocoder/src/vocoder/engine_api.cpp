/*
 * Builds one vocal engine out of its modules, owns them until teardown, and passes a host's calls
 * on to whichever module holds the state in question. Audio takes a single path,
 * engine_api_process into the flow, while the rest reads or changes what the flow, analyzer,
 * synthesis, rings and current preset will use on later hops. Some values live in two places, such
 * as the tempo, the correction curve and the whisper table, and the setters here keep those copies
 * in step. Initialisation must come first, since the modules hold pointers to one another. Calls
 * on a null engine generally do nothing or return a neutral value.
 */
#include "vocoder/engine_api.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "synths/fm_synth.h"
#include "synths/fm_voice.h"
#include "vocoder/analysis_frame.h"
#include "vocoder/analyzer.h"
#include "vocoder/arc_tan_distortion.h"
#include "vocoder/audio_flow.h"
#include "vocoder/chopper.h"
#include "vocoder/chorus.h"
#include "vocoder/cjson_print.h"
#include "vocoder/compressor.h"
#include "vocoder/corrective_eq.h"
#include "vocoder/eq_analyzer.h"
#include "vocoder/lf_synth.h"
#include "vocoder/log.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/noise_reduction.h"
#include "vocoder/phase_vocoder.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/psola_synth.h"
#include "vocoder/pitch_detection.h"
#include "vocoder/pitch_trajectory.h"
#include "vocoder/polish_pipeline.h"
#include "vocoder/preset_io.h"
#include "vocoder/ring_buffer.h"
#include "vocoder/ring_mod.h"
#include "vocoder/spectrum_tap.h"
#include "vocoder/stereo_delay.h"
#include "vocoder/synthesis.h"
#include "vocoder/tesmar_preset_loader.h"
#include "vocoder/vibrato.h"
#include "vocoder/voicedness.h"

namespace {

// Checks the engine, then its preset, then the index range, so a caller that gets true may index
// the preset's voices without further tests. The voice's glottal parameters are not looked at, and
// callers that need them test that pointer themselves.
bool valid_voice(const engine_api_state* e, int v)
{
    return e && e->current_preset && v >= 0 && v < TESMAR_MAX_VOICES;
}

// Group 0 is the preset's group1 and any other number is group2, so there is no out-of-range
// group. The engine and its current preset must be non-null, which both callers test beforehand.
resynth_group* group_of(const engine_api_state* e, int group)
{
    return group == 0 ? e->current_preset->group1 : e->current_preset->group2;
}

// The harmony queries answer only for a voiced hop that was synthesised.
bool synthesising_voiced(const engine_api_state* e)
{
    const analyzer_state* an = e->analyzer;
    return an->frame_out->voiced && !e->flow->skip_synthesis && !an->pitch_only;
}

// The synthesised output not yet heard: every output ring whole and the overlap-add frames.
void drop_rendered_output(engine_api_state* e)
{
    // No ring index is set here. engine_api_clear_buffers_for_mixdown zeroes the positions itself,
    // while engine_api_restart_voices relies on input and output staying aligned and only wants
    // the sound gone.
    ring_buffer_state* rb = e->ring;
    for (float* out : rb->output_rings)
        std::memset(out, 0, sizeof(float) * static_cast<size_t>(e->setup->out_ring_len));
    ring_buffer_clear_output_buffers(rb);
}

}  // namespace

// ---- Life cycle ---------------------------------------------------------------------------------

engine_api_state* engine_api_init(::setup* s)
{
    if (!s) {
        LOG_AT(4, "invalid pointer supplied");
        return nullptr;
    }
    // The zeroed allocation matters: module pointers not yet reached stay null, which is how
    // engine_api_destroy tells what was built when creation stops halfway.
    auto* e = static_cast<engine_api_state*>(std::calloc(1, sizeof(engine_api_state)));
    if (!e) {
        LOG_AT(3, "malloc failed");
        // The engine takes ownership of the setup from the moment of the call, even when creation
        // fails. There is no engine yet to free it through, so it is freed directly here; the
        // later failure path frees it inside engine_api_destroy. A caller must not free or reuse
        // the setup after a null return.
        std::free(s);
        return nullptr;
    }
    e->setup = s;
    // Creation is a chain: once one module fails, the short-circuiting && skips the remaining
    // initialisers and ok stays false. The order follows the dependencies, with pitch detection
    // and the phase vocoder before the analyzer, the analyzer and pitch correction before the
    // synthesis, and the flow last because it is handed nearly all of them.
    bool ok = (e->pitch_detection = pitch_detection_init(s)) != nullptr;
    ok = ok && (e->phase_vocoder = phase_vocoder_init(s)) != nullptr;
    ok = ok && (e->pitch_correction = pitch_correction_init(s)) != nullptr;
    ok = ok && (e->distortion = arc_tan_distortion_init()) != nullptr;
    ok = ok && (e->gate1 = chopper_init(s)) != nullptr;
    ok = ok && (e->gate2 = chopper_init(s)) != nullptr;
    ok = ok && (e->stereo_delay = stereo_delay_init(s->sample_rate)) != nullptr;
    ok = ok && (e->ring = ring_buffer_init(s)) != nullptr;
    ok = ok && (e->compressor = compressor_init()) != nullptr;
    ok = ok && (e->analyzer = analyzer_init(s, e->phase_vocoder, e->pitch_detection)) != nullptr;
    // The synthesis shares the analyzer's windows and noise reduction, so it cannot be created
    // earlier. The && also keeps e->analyzer from being dereferenced when its own initialisation
    // returned null.
    ok = ok && (e->synthesis = synthesis_init_with_nr(s, e->pitch_correction, e->analyzer->windows,
                                                      e->analyzer->noise_reduction)) != nullptr;
    ok = ok && (e->flow = audio_flow_init(s, e->analyzer, e->synthesis, e->pitch_correction, e->ring, e->distortion,
                                          e->gate1, e->gate2, e->stereo_delay, e->compressor)) != nullptr;
    if (ok) {
        // The long-term statistics belong to the flow, which is created after the synthesis, so
        // the pointer has to be supplied in a separate step once both exist.
        synthesis_set_stats(e->synthesis, e->flow->stats);
        // Zero means the default preset loaded. An engine without one counts as a failed creation
        // and is torn down like any other.
        ok = load_default_preset(e) == 0;
    }
    if (!ok) {
        LOG_AT(4, "engine creation failed");
        engine_api_destroy(e);
        return nullptr;
    }
    // The tempo comes after the preset because engine_api_set_tempo finishes by giving the gates
    // their groups' settings, and that step does nothing while there is no current preset.
    engine_api_set_tempo(e, 120.0f);
    return e;
}

engine_api_state* engine_api_init_for_live_processor(::setup* s) { return engine_api_init(s); }

void engine_api_destroy(engine_api_state* e)
{
    if (!e) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    // Modules are freed before the setup they read.
    if (e->current_preset)
        tesmar_preset_destroy(e->current_preset);
    if (e->pitch_detection)
        pitch_detection_destroy(e->pitch_detection);
    if (e->analyzer)
        analyzer_destroy(e->analyzer);
    if (e->synthesis)
        synthesis_destroy(e->synthesis);
    if (e->ring)
        ring_buffer_destroy(e->ring);
    arc_tan_distortion_destroy(e->distortion);
    if (e->gate1)
        chopper_destroy(e->gate1);
    if (e->gate2)
        chopper_destroy(e->gate2);
    if (e->phase_vocoder)
        phase_vocoder_destroy(e->phase_vocoder);
    if (e->stereo_delay)
        stereo_delay_destroy(e->stereo_delay);
    if (e->compressor)
        compressor_destroy(e->compressor);
    if (e->pitch_correction)
        pitch_correction_destroy(e->pitch_correction);
    if (e->flow)
        audio_flow_destroy(e->flow);
    // The setup was handed over at initialisation and is released together with the engine, so
    // pointers obtained from engine_api_get_setup end here too.
    std::free(e->setup);
    std::free(e);
}

int engine_api_process(engine_api_state* e, float* in, float* out_left, float* out_right, int n)
{
    // With a null engine the output buffers are not written at all; a caller that plays them
    // regardless hears whatever they held.
    if (!e)
        return 0;
    return audio_flow_process(e->flow, in, out_left, out_right, n);
}

int engine_api_get_latency_samples(const engine_api_state* e) { return e ? audio_flow_latency_samples(e->setup) : 0; }

double engine_api_get_latency_seconds(const engine_api_state* e)
{
    if (!e)
        return 0.0;
    const int samples = engine_api_get_latency_samples(e);
    const double rate = static_cast<double>(e->setup->sample_rate);
    // The quotient may round down, and multiplying back can then land just under the whole number.
    // In doubles 1 / 49 × 49 gives 0.9999999999999999, which truncates to 0 instead of 1; moving
    // the quotient up by one representable value brings the product back to at least 1. The loop
    // repeats such steps until truncation returns the sample count, and a latency of 0 needs none.
    double seconds = static_cast<double>(samples) / rate;
    // The host side truncates seconds × rate; make sure that gives the samples back.
    while (std::trunc(seconds * rate) < static_cast<double>(samples))
        seconds = std::nextafter(seconds, 1.0e9);
    return seconds;
}

void engine_api_get_diagnostics(const engine_api_state* e, engine_api_diagnostics* out)
{
    // The order of the tests is deliberate: the result is zeroed before the engine is examined, so
    // a null engine yields all zeros rather than the caller's old contents.
    if (!out)
        return;
    *out = {};
    if (!e)
        return;
    out->pitch_grid_clamps = pitch_correction_get_grid_clamps(e->pitch_correction);
    out->pitch_grid_clamp_index = pitch_correction_get_grid_clamp_index(e->pitch_correction);
}

// ---- Setup, flow and buffers --------------------------------------------------------------------

const ::setup* engine_api_get_setup(const engine_api_state* e) { return e ? e->setup : nullptr; }

int engine_api_get_current_buffer_size(const engine_api_state* e) { return e ? e->setup->vector_size : 0; }

int engine_api_get_engine_version_number() { return ENGINE_VERSION_NUMBER; }

void engine_api_set_processing_mode(engine_api_state* e, int mode)
{
    if (!e)
        return;
    audio_flow_set_processing_mode(e->flow, mode);
    // Runs after the flow has received the new mode; the other way round it would work from the
    // previous one.
    update_lf_fit_need(e);
}

int engine_api_get_processing_mode(const engine_api_state* e) { return e ? e->flow->stats->mode : 0; }

void engine_api_set_skip_synthesis(engine_api_state* e, int flag)
{
    if (e)
        audio_flow_set_skip_synthesis(e->flow, flag);
}

long_term_stats* engine_api_get_stats_ref(engine_api_state* e) { return e ? e->flow->stats : nullptr; }

const analysis_summary* engine_api_get_analysis_summary(const engine_api_state* e)
{
    return e ? e->flow->summary : nullptr;
}

void engine_api_reset_hop_counter(engine_api_state* e)
{
    if (e)
        audio_flow_reset_hop_counter(e->flow);
}

int engine_api_get_analysis_hop_phase_samples(const engine_api_state* e)
{
    // The remainder tells how far writing has moved past the last multiple of the hop. With a hop
    // of 256 and a write index of 1000 the answer is 1000 − 768 = 232.
    return e ? e->ring->input_write_index % e->setup->hop : 0;
}

const float* engine_api_get_latest_input_frame(const engine_api_state* e, int* length)
{
    if (!e)
        return nullptr;
    // The length is optional, and a null engine returns before it is written, so a caller must
    // test the returned pointer before trusting its length variable. The frame belongs to the
    // engine's ring buffer and is not the caller's to free.
    if (length)
        *length = e->setup->frame_len;
    return ring_buffer_get_fft_frame(e->ring);
}

void engine_api_reset_ring_input_buffer_and_set_offset(engine_api_state* e, int offset)
{
    if (e)
        ring_buffer_clear_input_buffer_and_set_index(e->ring, offset);
}

void engine_api_reset_ring_output_buffer_index(engine_api_state* e)
{
    if (e)
        clear_output_buffers_and_reset_index(e->ring);
}

// Prepares the rings for a render that must not depend on what ran before. Input and filtered
// rings, rendered output, filter memory, positions and the pitch history are all put back to zero,
// after which the input position is set from offset. engine_api_reset_history builds on this for
// the analysis state that survives here.
void engine_api_clear_buffers_for_mixdown(engine_api_state* e, int offset)
{
    if (!e)
        return;
    ring_buffer_state* rb = e->ring;
    const size_t ring_bytes = sizeof(float) * static_cast<size_t>(rb->ring_length);
    std::memset(rb->input_ring, 0, ring_bytes);
    std::memset(rb->filtered_ring, 0, ring_bytes);
    // A render must not start with the end of the previous one.
    drop_rendered_output(e);
    // The input filter carries its last input and its state from sample to sample. Left as they
    // were, they would let the end of the previous take colour the first filtered samples of the
    // next.
    rb->previous_input = 0.0f;
    rb->filter_state = 0.0f;
    rb->input_write_index = 0;
    rb->last_hop_number = 0;
    rb->output_write_offset = 0;
    rb->output_read_index = 0;
    // Must follow the zeroing of input_write_index above, otherwise that assignment would wipe out
    // the offset just set.
    ring_buffer_clear_input_buffer_and_set_index(rb, offset);
    // The pitch history is part of the detector, not of the rings, so clearing the rings alone
    // would leave the earlier take's pitches in it.
    std::memset(e->pitch_detection->history, 0, sizeof(float) * PITCH_HISTORY_BINS);
}

// The deeper of the resets: after the buffers it also clears what the phase vocoder, pitch
// correction, voicedness model and last analysis frame remember. Use it when the next audio has no
// connection with the last; engine_api_restart_voices is the lighter choice when the input simply
// carries on.
void engine_api_reset_history(engine_api_state* e)
{
    if (!e)
        return;
    engine_api_clear_buffers_for_mixdown(e, 0);
    phase_vocoder_reset_arrays(e->phase_vocoder);
    pitch_correction_reset_history(e->pitch_correction);
    // The voicedness of the first hop must not weigh its level against the hops heard before.
    voicedness_reset_history(e->analyzer->voicedness_model);
    // The first voiced hop is an onset again, with no octave jump from a pitch heard before.
    analysis_frame* f = e->analyzer->frame_out;
    // The current and the previous pitch get the same starting value, so a comparison of the two
    // finds no movement. Clearing voiced alone would leave the old pitches in the frame.
    f->voiced = 0;
    f->f0 = ANALYSIS_START_F0;
    f->previous_f0 = ANALYSIS_START_F0;
}

// Silences what was rendered but not yet heard and makes the next voiced hop an onset, while the
// input rings, their positions and the pitch values stay as they are. Analysis therefore continues
// across the call without waiting for fresh input. Gates already enabled are left running, and
// only those switched off are closed.
void engine_api_restart_voices(engine_api_state* e)
{
    if (!e)
        return;
    drop_rendered_output(e);
    e->analyzer->frame_out->voiced = 0;
    // A gate that was off kept the envelope of whatever step it last saw: switched on by the load
    // it would open at once, mid-step, where its pattern may well be shut.
    for (chopper_state* g : e->flow->gate)
        if (g && !chopper_enabled(g))
            chopper_close(g);
}

// ---- Presets ------------------------------------------------------------------------------------

tesmar_preset* engine_api_get_current_preset(engine_api_state* e) { return e ? e->current_preset : nullptr; }

void engine_api_set_tesmar_preset(engine_api_state* e, tesmar_preset* preset) { set_tesmar_preset(e, preset); }

void engine_api_load_default_preset(engine_api_state* e) { load_default_preset(e); }

int engine_api_load_preset_from_file(engine_api_state* e, const char* path)
{
    return preset_io_load_preset_from_file(e, path);
}

int engine_api_load_preset_from_json_string(engine_api_state* e, const char* text)
{
    return preset_io_load_preset_from_json_string(e, text);
}

// Returns newly printed text that the engine keeps no pointer to, so the caller has to release it.
// Null means the engine was null, the chain could not be turned into a document, or printing gave
// nothing.
char* engine_api_serialized_vocal_chain(engine_api_state* e, const polish_t* chain)
{
    if (!e)
        return nullptr;
    cJSON* document = preset_io_serialize_vocal_chain(e, chain);
    if (!document)
        return nullptr;
    char* text = cjson_print_formatted(document);
    // The tree is needed only for printing and is deleted whether or not printing succeeded; the
    // text does not depend on it.
    cJSON_Delete(document);
    return text;
}

float engine_api_get_preset_gain(const engine_api_state* e)
{
    return e && e->current_preset ? e->current_preset->levelAdjustment : 0.0f;
}

// Hands the synthesis the preset it already works with. Some setters, such as those for the vocal
// tract multiplier and the LFO frequency, write straight into the preset without telling the
// synthesis, and this call gives it the chance to read the preset again.
void engine_api_refresh_control_params(engine_api_state* e)
{
    if (e)
        synthesis_set_preset(e->synthesis, e->current_preset);
}

int engine_api_current_preset_uses_pitch_correction(const engine_api_state* e)
{
    return e && e->current_preset ? e->current_preset->usesPitchCorrection : 0;
}

int engine_api_current_preset_uses_arp(const engine_api_state* e)
{
    return e && e->current_preset ? e->current_preset->usesArp : 0;
}

int engine_api_get_suggested_scale(const engine_api_state* e)
{
    return e && e->current_preset ? e->current_preset->suggestedScaleIdx : 0;
}

// ---- Tempo and sequencer ------------------------------------------------------------------------

void engine_api_set_tempo(engine_api_state* e, float bpm)
{
    // Written as a negated comparison so that not-a-number is turned away along with zero and
    // negative tempos. Positive values outside the supported range pass this test and are limited
    // by the flow.
    if (!e || !(bpm > 0.0f))
        return;
    audio_flow_set_tempo(e->flow, bpm);
    // The modules take the tempo the flow holds (held to its range).
    const float held = static_cast<float>(audio_flow_get_tempo(e->flow));
    // The gates and the delay take the value read back from the flow, not bpm itself. Given the
    // raw argument, a tempo beyond the flow's range would leave the effects running at a different
    // speed from the sequencer.
    chopper_set_bpm(e->gate1, held);
    chopper_set_bpm(e->gate2, held);
    stereo_delay_set_bpm(e->stereo_delay, held);
    // The choruses' sweeps are synced to the beat as well: their rates follow at once, not only
    // at the next preset.
    for (chorus_state* ch : e->flow->chorus) {
        chorus_set_bpm(ch, held);
        // The period has to be computed after the new tempo is stored, or the sweep would keep the
        // rate of the old one.
        compute_lfo_period(ch);
    }
    // Comes last so that the gates receive their group settings with the new tempo already in
    // place. Without a current preset this step does nothing.
    engine_api_compute_chopper_params(e);
}

float engine_api_tempo(const engine_api_state* e) { return e ? static_cast<float>(audio_flow_get_tempo(e->flow)) : 0.0f; }

void engine_api_compute_chopper_params(engine_api_state* e)
{
    // Each gate belongs to one voice group, gate1 to group1 and gate2 to group2. Besides the tempo
    // change, this is the call that passes edited group settings on to the gates.
    if (!e || !e->current_preset)
        return;
    chopper_set_preset(e->gate1, e->current_preset->group1);
    chopper_set_preset(e->gate2, e->current_preset->group2);
}

int engine_api_get_use_internal_sequencer(const engine_api_state* e) { return e ? e->flow->use_internal_sequencer : 0; }

void engine_api_set_use_internal_sequencer(engine_api_state* e, int flag)
{
    if (e)
        audio_flow_set_use_internal_sequencer(e->flow, flag);
}

void engine_api_advance_sequencer(engine_api_state* e, int samples)
{
    if (e)
        audio_flow_timer_tick(e->flow, samples);
}

void engine_api_set_beat_and_tick(engine_api_state* e, float position)
{
    // Infinity and not-a-number are refused because they have no integer part to convert, and such
    // a conversion is undefined.
    if (!e || !std::isfinite(position))
        return;
    const float whole = std::trunc(position);
    // Positions beyond the int range keep only their place within the 32 beats.
    const float beat = std::fmod(whole, static_cast<float>(AUDIO_FLOW_BEATS));
    // The part after the decimal point counts hundredths of a beat, and what remains below one
    // tick travels separately as a fraction. For 37.375 the whole part is 37, which becomes beat 5
    // of 32; 0.375 × 100 = 37.5 gives tick 37 and fraction 0.5. Truncation and the remainder both
    // keep the sign, so a negative position is passed on as negative beat and tick.
    const float ticks = (position - whole) * 100.0f;
    const int tick = static_cast<int>(ticks);
    const double fraction = static_cast<double>(ticks - static_cast<float>(tick));
    audio_flow_set_beat_and_tick(e->flow, static_cast<int>(beat), tick, fraction);
}

float engine_api_get_beat_and_tick(const engine_api_state* e)
{
    if (!e)
        return 0.0f;
    // The inverse of the setter down to whole ticks: beat 5 and tick 37 read as 5.37. The fraction
    // below a tick is left out, so writing the result back can move the sequencer slightly.
    return static_cast<float>(e->flow->beat) + static_cast<float>(e->flow->tick) / 100.0f;
}

int engine_api_get_sequencer_modulus(const engine_api_state* e) { return e ? e->synthesis->sequencer_length : 0; }

// ---- Key, scale and pitch correction ------------------------------------------------------------

void engine_api_set_key(engine_api_state* e, const key_info* key)
{
    if (!e || !key) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    pitch_correction_set_key(e->pitch_correction, key->pitch_class);
}

int engine_api_key(const engine_api_state* e) { return e ? pitch_correction_get_key(e->pitch_correction) : 0; }

int engine_api_get_key(const engine_api_state* e) { return engine_api_key(e); }

void engine_api_set_scale(engine_api_state* e, const scale_info* scale)
{
    if (!e || !scale) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    pitch_correction_set_scale(e->pitch_correction, scale->intervals, scale->size);
    // The harmony matrix is adapted to the new scale's size only when the preset declares a scale
    // length of its own. For other presets the matrix keeps its dimensions.
    if (e->current_preset && e->current_preset->presetScaleLength > 0)
        synthesis_resize_harmonization_matrix(e->synthesis, scale->size);
    // The pointer is stored, not a copy, and the index query reads through it later. The scale
    // must therefore stay alive until another one is set or the engine is destroyed.
    e->scale = scale;
}

const scale_info* engine_api_get_scale(const engine_api_state* e) { return e ? e->scale : nullptr; }

// Zero is also the answer when no scale has been set, so callers that must tell this from the
// scale with index 0 should ask engine_api_get_scale for null.
int engine_api_get_scale_index(const engine_api_state* e) { return e && e->scale ? e->scale->index : 0; }

int engine_api_get_scale_length(const engine_api_state* e)
{
    return e ? pitch_correction_get_scale_size(e->pitch_correction) : 0;
}

const float* engine_api_get_scale_interval_pattern(const engine_api_state* e)
{
    return e ? pitch_correction_get_scale_interval_pattern(e->pitch_correction) : nullptr;
}

void engine_api_resize_harmonization_matrix(engine_api_state* e, int length)
{
    if (e)
        synthesis_resize_harmonization_matrix(e->synthesis, length);
}

// Like the clamp and attack setters below, this stores the user's value and then recomputes the
// effective strengths, which combine it with the current preset. A setter that skipped the second
// step would leave the correction working with the former result.
void engine_api_set_pitch_correction_strength(engine_api_state* e, float strength)
{
    if (!e)
        return;
    pitch_correction_set_mobile_pc_strength(e->pitch_correction, strength);
    engine_api_compute_effective_pc_strengths(e);
}

void engine_api_set_mobile_clamp_factor(engine_api_state* e, float value)
{
    if (!e)
        return;
    pitch_correction_set_mobile_clamp_factor(e->pitch_correction, value);
    engine_api_compute_effective_pc_strengths(e);
}

void engine_api_set_mobile_attack_time(engine_api_state* e, float value)
{
    if (!e)
        return;
    pitch_correction_set_mobile_attack_time(e->pitch_correction, value);
    engine_api_compute_effective_pc_strengths(e);
}

float engine_api_get_pitch_correction_strength(const engine_api_state* e)
{
    // A null engine is passed on as a null module, so the value reported in that case is decided
    // by pitch correction and not here. The clamp and attack getters do the same.
    return pitch_correction_get_mobile_pc_strength(e ? e->pitch_correction : nullptr);
}

float engine_api_get_mobile_clamp_factor(const engine_api_state* e)
{
    return pitch_correction_get_mobile_clamp_factor(e ? e->pitch_correction : nullptr);
}

float engine_api_get_mobile_attack_time(const engine_api_state* e)
{
    return pitch_correction_get_mobile_attack_time(e ? e->pitch_correction : nullptr);
}

void engine_api_compute_effective_pc_strengths(engine_api_state* e)
{
    // Without a preset there is nothing to combine the stored values with, so they simply wait.
    // Call this again after changing correction settings inside the preset.
    if (e && e->current_preset)
        pitch_correction_compute_effective_strengths(e->pitch_correction, e->current_preset);
}

float engine_api_get_pitch_in_midi(const engine_api_state* e) { return e ? analyzer_get_current_pitch(e->analyzer) : 0.0f; }

int engine_api_get_harmony_scale_degree(const engine_api_state* e)
{
    // The answer −1 stands for no degree, because 0 could be a real one. The target query below
    // uses 0.0 for the same situation.
    if (!e || !synthesising_voiced(e))
        return -1;
    return pitch_correction_get_harmony_scale_degree(e->pitch_correction, e->synthesis->diatonic_transposition);
}

float engine_api_get_voice_target_midi(const engine_api_state* e, int voice)
{
    if (!e || !synthesising_voiced(e))
        return 0.0f;
    return pitch_correction_get_voice_target_midi(e->pitch_correction, voice);
}

void engine_api_set_diatonic_transposition(engine_api_state* e, int steps)
{
    if (e)
        synthesis_set_diatonic_transposition(e->synthesis, steps);
}

void engine_api_set_pitch_bend(engine_api_state* e, float semitones)
{
    if (e)
        synthesis_set_pitch_bend(e->synthesis, semitones);
}

float engine_api_get_pitch_bend(const engine_api_state* e) { return e ? synthesis_get_pitch_bend(e->synthesis) : 0.0f; }

void engine_api_set_pan(engine_api_state* e, float pan)
{
    if (e)
        synthesis_set_meta_pan(e->synthesis, pan);
}

float engine_api_get_pan(const engine_api_state* e) { return e ? synthesis_get_meta_pan(e->synthesis) : 0.5f; }

// ---- Analysis -----------------------------------------------------------------------------------

float engine_api_get_max_signal_level_db(const engine_api_state* e)
{
    // A missing engine reads as silence: −120 dB here, and 1 from engine_api_get_is_silent.
    return e ? analyzer_get_max_signal_level_db(e->analyzer) : -120.0f;
}

float engine_api_get_correlation(const engine_api_state* e)
{
    if (!e || !e->analyzer || !e->analyzer->frame_out)
        return 0.0f;
    return e->analyzer->frame_out->correlation;
}

int engine_api_get_is_silent(const engine_api_state* e) { return e ? analyzer_get_is_silence(e->analyzer) : 1; }

float engine_api_get_voiced_threshold(const engine_api_state* e)
{
    return e ? analyzer_get_voiced_threshold(e->analyzer) : 0.0f;
}

void engine_api_set_voiced_threshold(engine_api_state* e, float threshold)
{
    if (e)
        analyzer_set_voiced_threshold(e->analyzer, threshold);
}

void engine_api_set_compute_vtf(engine_api_state* e, int flag)
{
    if (e)
        analyzer_set_compute_vtf(e->analyzer, flag);
}

void engine_api_set_pitch_only_analysis(engine_api_state* e, int flag)
{
    if (e)
        analyzer_set_pitch_only(e->analyzer, flag);
}

void engine_api_set_pitch_trajectory(engine_api_state* e, pitch_trajectory* trajectory)
{
    if (e)
        analyzer_set_pitch_trajectory(e->analyzer, trajectory, 0);
}

void engine_api_set_pitch_trajectory_playhead_seconds(engine_api_state* e, double seconds)
{
    if (!e)
        return;
    analyzer_state* an = e->analyzer;
    // The trajectory's clock when one is set, else the capture's; without either nothing moves.
    const double rate = an->pitch_trajectory ? static_cast<double>(an->pitch_trajectory->sample_rate)
                                             : static_cast<double>(analyzer_get_capture_sample_rate(an));
    // Seconds become samples on the chosen clock: at 48000 Hz a position of 2.5 s is sample
    // 120000. The test below is phrased so that not-a-number fails it, and its limit of 9.0e18
    // lies under the 64-bit maximum of about 9.22e18, which keeps the rounding to an integer
    // defined.
    const double samples = rate * seconds;
    // A position that is not a number or lies beyond the 64-bit playhead is ignored.
    if (!(rate > 0.0) || !(std::fabs(samples) < 9.0e18))
        return;
    analyzer_set_trajectory_playhead_samples(e->analyzer, std::llround(samples));
}

// Enabling and disabling both return a ticket, and engine_api_candidate_capture_released answers
// for a given ticket. Switching capture off and having the capture released are thus separate
// events, and the buffer should be kept until the query says so. A null engine gives ticket 0 and
// reports released, so a caller does not wait for something that will not happen.
uint64_t engine_api_enable_candidate_capture(engine_api_state* e, pitch_capture* capture)
{
    return e ? analyzer_enable_candidate_capture(e->analyzer, capture) : 0;
}

uint64_t engine_api_disable_candidate_capture(engine_api_state* e)
{
    return e ? analyzer_disable_candidate_capture(e->analyzer) : 0;
}

int engine_api_candidate_capture_released(const engine_api_state* e, uint64_t ticket)
{
    return e ? analyzer_candidate_capture_released(e->analyzer, ticket) : 1;
}

const char* engine_api_get_voicedness_model_version(const engine_api_state* e)
{
    return e ? voicedness_get_model_version(e->analyzer->voicedness_model) : nullptr;
}

// ---- Noise reduction ----------------------------------------------------------------------------

void engine_api_reset_noise_profile(engine_api_state* e)
{
    if (e)
        noise_reduction_reset_profiler(e->analyzer->noise_reduction);
}

void engine_api_set_update_noise_profile(engine_api_state* e, int flag)
{
    if (e)
        noise_reduction_set_update_profile(e->analyzer->noise_reduction, flag);
}

int engine_api_set_noise_profile(engine_api_state* e, const float* profile)
{
    // Here 0 means success and 1 a missing argument. No length is passed along, so the profile
    // must already have the size the noise reduction works with.
    if (!e || !profile)
        return 1;
    noise_reduction_set_profile(e->analyzer->noise_reduction, profile);
    return 0;
}

void engine_api_copy_and_reduce_noise_floor(engine_api_state* e, float* out)
{
    if (e && out)
        noise_reduction_reduce_and_copy_noise_floor(e->analyzer->noise_reduction, out);
}

void engine_api_get_applied_nr_field(const engine_api_state* e, float* out)
{
    if (!e || !out)
        return;
    // The destination must hold half the transform length in floats, for example 1024 for a length
    // of 2048; no size is taken from the caller to check against.
    std::memcpy(out, e->analyzer->noise_reduction->applied, sizeof(float) * static_cast<size_t>(e->setup->fft_len / 2));
}

int engine_api_get_noise_reduction_bypass(const engine_api_state* e)
{
    return e ? noise_reduction_get_bypass(e->analyzer->noise_reduction) : 0;
}

void engine_api_set_noise_reduction_bypass(engine_api_state* e, int flag)
{
    if (e)
        noise_reduction_set_bypass(e->analyzer->noise_reduction, flag);
}

int engine_api_get_spectral_subtraction_enabled(const engine_api_state* e)
{
    return e ? noise_reduction_get_subtraction_enabled(e->analyzer->noise_reduction) : 0;
}

void engine_api_set_spectral_subtraction_enabled(engine_api_state* e, int flag)
{
    if (e)
        noise_reduction_set_subtraction_enabled(e->analyzer->noise_reduction, flag);
}

int engine_api_get_eq_correction_enabled(const engine_api_state* e)
{
    return e ? noise_reduction_get_eq_enabled(e->analyzer->noise_reduction) : 0;
}

void engine_api_set_eq_correction_enabled(engine_api_state* e, int flag)
{
    if (e)
        noise_reduction_set_eq_enabled(e->analyzer->noise_reduction, flag);
}

// ---- EQ correction ------------------------------------------------------------------------------

namespace {

// The noise reduction keeps its own copy of the curve.
void hand_curve_to_noise_reduction(engine_api_state* e)
{
    noise_reduction_set_eq_corection(e->analyzer->noise_reduction, e->analyzer->corrective_eq->curve);
}

}  // namespace

void engine_api_set_eq_correction(engine_api_state* e, const float* response)
{
    if (!e || !response)
        return;
    corrective_eq_set_response(e->analyzer->corrective_eq, response);
    hand_curve_to_noise_reduction(e);
}

void engine_api_set_eq_correction_amount(engine_api_state* e, float amount)
{
    if (!e)
        return;
    corrective_eq_set_amount(e->analyzer->corrective_eq, amount);
    // A new amount needs the same hand-over as a new response. Without it the noise reduction
    // would go on applying the curve copied at the old amount.
    hand_curve_to_noise_reduction(e);
}

float engine_api_get_eq_correction_amount(const engine_api_state* e)
{
    return e ? e->analyzer->corrective_eq->amount : 0.0f;
}

int engine_api_get_eq_correction_response_unscaled(const engine_api_state* e, float* out, int length)
{
    if (!e || !out || length <= 0)
        return 0;
    // Copies from the stored response, not from the curve that is handed to the noise reduction,
    // and stops at the shorter of the two lengths. With a transform length of 2048 and room for
    // 100 values, min(1024, 100) = 100 are written and returned; a larger buffer keeps its old
    // contents after the first 1024.
    const int n = std::min(e->setup->fft_len / 2, length);
    std::memcpy(out, e->analyzer->corrective_eq->linear_response, sizeof(float) * static_cast<size_t>(n));
    return n;
}

// Clears the recording's own response records and leaves the running ones. Right after this call,
// engine_api_compute_eq_correction can still answer from the running material if there is enough
// of it.
void engine_api_reset_per_recording_eqa_state(engine_api_state* e)
{
    if (e)
        eq_analyzer_clear_data(e->flow->stats->eq_analyzer_second);
}

void engine_api_reset_eqa_states(engine_api_state* e)
{
    if (!e)
        return;
    eq_analyzer_clear_data(e->flow->stats->eq_analyzer_second);
    eq_analyzer_clear_data(e->flow->stats->eq_analyzer_main);
}

// Writes one value per band, EQ_ANALYZER_BANDS floats, and returns 0 on success. A null argument
// returns 1 with the output untouched, whereas too little material or a failed comparison returns
// non-zero with the output zeroed.
int engine_api_compute_eq_correction(engine_api_state* e, float* out)
{
    if (!e || !out)
        return 1;
    constexpr int kMinFrames = 200;
    eq_analyzer_state* per_recording = e->flow->stats->eq_analyzer_second;
    eq_analyzer_state* running = e->flow->stats->eq_analyzer_main;
    int status = 1;
    if (per_recording->total_records >= kMinFrames || running->total_records >= kMinFrames) {
        // The recording's own records win once there are more than 200 of them. With 350 of its
        // own and 5000 running, the recording is used; with 120 and 5000, the running set; with
        // both below 200 this branch is not reached and status keeps its initial 1.
        eq_analyzer_state* an = per_recording->total_records > kMinFrames ? per_recording : running;
        // The means must be brought up to date first, because the comparison with the reference is
        // made on the analyzer handed to it straight afterwards.
        eq_analyzer_compute_means(an);
        status = eq_analyzer_compute_mean_difference_with_reference(e->analyzer->corrective_eq->reference, an, out,
                                                                    EQ_ANALYZER_BANDS);
    } else {
        LOG_AT(1, "Not enough response records to compute automatic EQ");
    }
    // Whenever there is not enough material the answer is 40 zeros, never the caller's old values.
    if (status != 0)
        std::fill(out, out + EQ_ANALYZER_BANDS, 0.0f);
    return status;
}

// ---- Dry-voice spectrum -------------------------------------------------------------------------

int engine_api_set_dry_vocal_spectrum_enabled(engine_api_state* e, int flag)
{
    return e ? spectrum_tap_set_enabled(e->analyzer->spectrum_tap, flag) : 0;
}

int engine_api_get_dry_vocal_spectrum(engine_api_state* e, float* out, int length)
{
    if (!e || !out || length <= 0)
        return 0;
    return spectrum_tap_read_latest(e->analyzer->spectrum_tap, out, length);
}

// ---- Voice synthesis ----------------------------------------------------------------------------

void engine_api_set_live_output(engine_api_state* e, int flag)
{
    if (e)
        lf_synth_set_live_output(e->synthesis->glottal_synth, flag);
}

void engine_api_set_vtf_algo(engine_api_state* e, int algo)
{
    if (e)
        lf_synth_set_vtf_alteration_algo(e->synthesis->glottal_synth, algo);
}

int engine_api_get_vtf_algo(const engine_api_state* e)
{
    return e ? lf_synth_get_vtf_alteration_algo(e->synthesis->glottal_synth) : 0;
}

void engine_api_set_system_volume(engine_api_state* e, float volume)
{
    if (e)
        lf_synth_set_system_volume(e->synthesis->glottal_synth, volume);
}

const float* engine_api_get_whisper_buffer(engine_api_state* e)
{
    return e ? lf_synth_get_whisper_buffer(e->synthesis->glottal_synth) : nullptr;
}

void engine_api_set_whisper_buffer(engine_api_state* e, const float* table)
{
    if (!e)
        return;
    // Three synthesisers use the table: the glottal one, the PSOLA unit inside it, and the PSOLA
    // unit of the synthesis itself. Leaving one out would make whisper sound differ between voice
    // types, and the getter, which asks the glottal synthesiser alone, would not show it.
    lf_synth_set_whisper_buffer(e->synthesis->glottal_synth, table);
    psola_set_whisper_buffer(e->synthesis->glottal_synth->psola, table);
    psola_set_whisper_buffer(e->synthesis->psola_synth, table);
}

void engine_api_set_unvoiced_reduction(engine_api_state* e, float db)
{
    if (e)
        synthesis_set_unvoiced_reduction(e->synthesis, db);
}

float engine_api_get_unvoiced_reduction(const engine_api_state* e)
{
    if (!e)
        return 0.0f;
    // This is not the value that was set but that value weighted by the share of voiced sound: a
    // setting of 12 with a voiced probability of 0.75 reads as 9. Feeding the result back into the
    // setter would therefore shrink the reduction.
    return synthesis_get_unvoiced_reduction(e->synthesis) * lts_get_voiced_prob(e->flow->stats);
}

float engine_api_get_vtf_multiplier(const engine_api_state* e, int group)
{
    return e && e->current_preset ? group_of(e, group)->vtfMultiplier : 0.0f;
}

void engine_api_set_vtf_multiplier(engine_api_state* e, int group, float value)
{
    // Written into the current preset itself, so the change lasts as long as that preset and is
    // lost when another replaces it.
    if (e && e->current_preset)
        group_of(e, group)->vtfMultiplier = value;
}

float engine_api_get_lfo_freq(const engine_api_state* e, int voice)
{
    return valid_voice(e, voice) ? e->current_preset->voices[voice]->lfoFreq : 0.0f;
}

void engine_api_set_fm_lfo_freq(engine_api_state* e, int voice, float hz)
{
    if (valid_voice(e, voice))
        e->current_preset->voices[voice]->lfoFreq = hz;
}

cJSON* engine_api_get_fm_synth_state_description_for_voice(engine_api_state* e, int voice)
{
    return valid_voice(e, voice) ? synthesis_get_fm_synth_state(e->synthesis, voice) : nullptr;
}

int engine_api_set_fm_architecture(engine_api_state* e, int voice, int arch)
{
    if (!valid_voice(e, voice))
        return -1;
    ::voice* v = e->current_preset->voices[voice];
    // Both type numbers must match and the glottal parameters must exist before the FM settings
    // are touched. The order of the tests keeps the null pointer from being read, and a refusal
    // returns −1 just as a bad voice number does.
    if (v->synthesisType != 4 || !v->glottal || v->glottal->glottalSynthType != 12) {
        LOG_AT(4, "In order to set the FM architecture of a voice, it must have the right resynthesis type");
        return -1;
    }
    // The change is made in the voice's preset parameters. engine_api_force_fm_arch_update is the
    // call that has the running synthesiser compare itself with them.
    return fm_voice_set_arch_on_voice_preset(&v->glottal->fm, arch);
}

void engine_api_force_fm_arch_update(engine_api_state* e, int voice)
{
    if (!valid_voice(e, voice) || !e->current_preset->voices[voice]->glottal)
        return;
    glottal_synth_params* g = e->current_preset->voices[voice]->glottal;
    // The check below receives the parameters and no voice number, so the slot has to be filled in
    // beforehand for it to find the right voice.
    g->slot = voice;
    lf_synth_check_fm_arch_state(e->synthesis->glottal_synth, g);
}

bool engine_api_get_fm_voice_arch_change_status(engine_api_state* e, int voice)
{
    // The flag is read from the running synthesiser's slot, not from the preset, and reading it
    // does not reset it here; the caller does that with the function below. The voice test comes
    // first so that an invalid number never indexes the slots.
    return valid_voice(e, voice) && fm_voice_get_arch_changed(e->synthesis->glottal_synth->slots[voice].fm) != 0;
}

void engine_api_reset_fm_voice_arch_change_status(engine_api_state* e, int voice)
{
    if (valid_voice(e, voice))
        fm_voice_reset_arch_changed(e->synthesis->glottal_synth->slots[voice].fm);
}

namespace {

// The operator of a voice the per-operator setters change, after the in-use check; null when the
// voice or the operator number is out of range.
fm_operator_params* fm_operator_of(engine_api_state* e, int voice, int op)
{
    // Operators are numbered from 1 for callers and stored from 0, so operator 1 is operators[0]
    // and TESMAR_FM_OPERATORS is the last valid number. The setters below skip their change
    // silently when this returns null.
    if (!valid_voice(e, voice) || op < 1 || op > TESMAR_FM_OPERATORS || !e->current_preset->voices[voice]->glottal)
        return nullptr;
    fm_synth_params* fm = &e->current_preset->voices[voice]->glottal->fm;
    // The check takes the whole operator array and the number counted from 1. Its outcome does not
    // stop the change: the operator is returned either way.
    fm_synth_in_use_check(fm->operators, op);
    return &fm->operators[op - 1];
}

}  // namespace

void engine_api_set_fm_operator_tuning_type(engine_api_state* e, int voice, int op, int type)
{
    if (fm_operator_params* o = fm_operator_of(e, voice, op))
        o->tuningType = type;
}

void engine_api_set_fm_operator_tuning_coarse(engine_api_state* e, int voice, int op, int semitones)
{
    if (fm_operator_params* o = fm_operator_of(e, voice, op))
        fm_synth_set_operator_set_tuning_coarse(o, semitones);
}

void engine_api_set_fm_operator_tuning_fine(engine_api_state* e, int voice, int op, float semitones)
{
    if (fm_operator_params* o = fm_operator_of(e, voice, op))
        fm_synth_set_operator_set_tuning_fine(o, semitones);
}

void engine_api_set_fm_operator_tuning_f0_mul(engine_api_state* e, int voice, int op, float mul)
{
    if (fm_operator_params* o = fm_operator_of(e, voice, op))
        fm_synth_set_operator_set_tuning_f0(o, mul);
}

void engine_api_set_fm_operator_tuning_hz_target(engine_api_state* e, int voice, int op, float hz)
{
    if (fm_operator_params* o = fm_operator_of(e, voice, op))
        fm_synth_set_operator_set_tuning_nearest_freq(o, hz);
}

void engine_api_set_fm_operator_mod_index(engine_api_state* e, int voice, int op, float value)
{
    if (fm_operator_params* o = fm_operator_of(e, voice, op))
        fm_synth_set_operator_set_mod_index(o, value);
}

void engine_api_set_fm_operator_feedback(engine_api_state* e, int voice, int op, float value)
{
    // The operator's number goes along with the pointer here and in the LFO feedback setter, as
    // the parameters alone do not say which operator they belong to.
    if (fm_operator_params* o = fm_operator_of(e, voice, op))
        fm_synth_set_operator_set_fb_index(o, op, value);
}

void engine_api_set_fm_operator_amp_db_out(engine_api_state* e, int voice, int op, float db)
{
    if (fm_operator_params* o = fm_operator_of(e, voice, op))
        fm_synth_set_operator_set_amp_out_db(o, db);
}

void engine_api_set_fm_operator_lfo_mod_mul(engine_api_state* e, int voice, int op, float value)
{
    if (fm_operator_params* o = fm_operator_of(e, voice, op))
        fm_synth_set_operator_set_lfo_mod_mul(o, value);
}

void engine_api_set_fm_operator_lfo_fb_mul(engine_api_state* e, int voice, int op, float value)
{
    if (fm_operator_params* o = fm_operator_of(e, voice, op))
        fm_synth_set_operator_set_lfo_fb_mul(o, op, value);
}

// ---- Voice-group effects ------------------------------------------------------------------------

void engine_api_set_group_1_lfo_ps_enabled(engine_api_state* e, int flag)
{
    // Groups are numbered from 1 in these function names and from 0 in the flow's arrays, so group
    // 1 uses entry 0 and group 2 entry 1, for vibrato and ring modulation alike.
    if (e)
        vibrato_set_enabled(e->flow->vibrato[0], flag);
}

void engine_api_set_group_2_lfo_ps_enabled(engine_api_state* e, int flag)
{
    if (e)
        vibrato_set_enabled(e->flow->vibrato[1], flag);
}

void engine_api_set_group_1_lfo_ps_rate_and_depth(engine_api_state* e, float rate, float depth)
{
    if (e)
        vibrato_set_rate_and_depth(e->flow->vibrato[0], rate, depth);
}

void engine_api_set_group_2_lfo_ps_rate_and_depth(engine_api_state* e, float rate, float depth)
{
    if (e)
        vibrato_set_rate_and_depth(e->flow->vibrato[1], rate, depth);
}

void engine_api_set_group_1_ring_mod_enabled(engine_api_state* e, int flag)
{
    if (e)
        ring_mod_set_enabled(e->flow->ring_mod[0], flag);
}

void engine_api_set_group_2_ring_mod_enabled(engine_api_state* e, int flag)
{
    if (e)
        ring_mod_set_enabled(e->flow->ring_mod[1], flag);
}

void engine_api_set_group_1_ring_mod_f0_mul(engine_api_state* e, float mul)
{
    if (e)
        ring_mod_set_f0_mul(e->flow->ring_mod[0], mul);
}

void engine_api_set_group_2_ring_mod_f0_mul(engine_api_state* e, float mul)
{
    if (e)
        ring_mod_set_f0_mul(e->flow->ring_mod[1], mul);
}

void engine_api_set_group_1_ring_mod_unvoiced_freq(engine_api_state* e, float hz)
{
    // An unvoiced hop has no pitch for the f0 multiplier to act on, which is why its modulation
    // frequency is set separately, in Hz.
    if (e)
        ring_mod_set_unvoiced_mod_freq(e->flow->ring_mod[0], hz);
}

void engine_api_set_group_2_ring_mod_unvoiced_freq(engine_api_state* e, float hz)
{
    if (e)
        ring_mod_set_unvoiced_mod_freq(e->flow->ring_mod[1], hz);
}
