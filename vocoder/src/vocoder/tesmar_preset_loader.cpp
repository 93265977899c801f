/*
 * Builds, resets, copies and applies the preset record that the engine's modules read. A preset is
 * one record pointing to a fixed set of voices, each with its own glottal parameters, and to two
 * group records; these blocks are allocated once and afterwards changed in place, because other
 * modules keep pointers to them. The default loader fills the engine's current record and then
 * hands it to the apply step, which also accepts a foreign preset and copies its contents in
 * first. The apply step then pushes the values to synthesis, flow, analyzer and group effects, so
 * a later edit of the record needs another apply to reach modules that were given values rather
 * than the record.
 */
#include "vocoder/tesmar_preset_loader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vocoder/analyzer.h"
#include "vocoder/audio_flow.h"
#include "vocoder/chopper.h"
#include "vocoder/chorus.h"
#include "vocoder/engine_api.h"
#include "vocoder/lf_synth.h"
#include "vocoder/log.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/psola_synth.h"
#include "vocoder/ring_mod.h"
#include "vocoder/synthesis.h"
#include "vocoder/vibrato.h"

namespace {

// Writes just the non-zero FM values. The feedback of operators 0 to 2 and the remaining fields
// are left as they are, so both callers zero the record first.
void set_fm_init_values(fm_synth_params* fm)
{
    for (int op = 0; op < 3; ++op)
        fm->operators[op].modIndex = 7.0f;
    for (int op = 3; op < 5; ++op) {
        fm->operators[op].modIndex = 1.0f;
        fm->operators[op].feedbackIndex = 0.1f;
    }
}

// Zeroes every record of the preset and sets the FM values of a new preset, keeping the
// allocations (and so every pointer other modules hold into the preset).
void reinit_in_place(tesmar_preset* preset)
{
    // The pointers are saved before the memset below wipes them along with the values. Every
    // voice, its glottal record and both groups must exist, since each is written through without
    // a check.
    voice* voices[TESMAR_MAX_VOICES];
    std::memcpy(voices, preset->voices, sizeof voices);
    resynth_group* g1 = preset->group1;
    resynth_group* g2 = preset->group2;
    std::memset(preset, 0, sizeof *preset);
    for (int i = 0; i < TESMAR_MAX_VOICES; ++i) {
        // The glottal pointer lives inside the voice record, so it has to be read before the voice
        // is zeroed and put back afterwards.
        glottal_synth_params* glottal = voices[i]->glottal;
        std::memset(voices[i], 0, sizeof *voices[i]);
        std::memset(glottal, 0, sizeof *glottal);
        set_fm_init_values(&glottal->fm);
        voices[i]->glottal = glottal;
        preset->voices[i] = voices[i];
    }
    std::memset(g1, 0, sizeof *g1);
    std::memset(g2, 0, sizeof *g2);
    preset->group1 = g1;
    preset->group2 = g2;
}

// Leaves the glottal pointer and scaledHarmony alone, so the FM values set when the record was
// created or reinitialized survive this reset.
void reset_voice(voice* v)
{
    v->synthesisType = 0;
    v->resynthesisGroup = 0;
    v->maxSinusoids = 128;
    v->unvoicedGainDb = 0.0f;
    v->hiPassNoiseGainDb = 0.0f;
    v->voiceAdjustmentDb = 0.0f;
    v->clampFactor = 0.9f;
    v->evidenceThreshold = 1.0f;
    v->vibratoStrategy = 0;
    v->vibratoAmplitude = 0.0f;
    v->vibratoTime = 0.0f;
    v->vibratoFrequency = 0.0f;
    v->vibratoAttackSec = 0.0f;
    v->formantStrategy = 0;
    v->formantMul = 1.0f;
    v->frequencyStrategy = 0;
    // The plain harmonic series: entry 0 becomes 1, entry 31 becomes 32.
    for (int i = 0; i < 32; ++i)
        v->harmRatios[i] = static_cast<float>(i + 1);
    v->noiseShiftAmount = 0.0f;
    v->skipNoise = 0;
    for (float& s : v->sequencer)
        s = 1.0f;
    for (int& h : v->harmony)
        h = 0;
    v->spectralEqType = 0;
    for (float& e : v->eq)
        e = 0.0f;
    v->panningType = 0;
    for (float& p : v->panData)
        p = 0.5f;
    for (int i = 0; i < 32; ++i)
        v->harmonicEq[i] = 0.0f;
}

}  // namespace

// Returns a zeroed preset with the FM start values set, or null when an allocation fails. The
// other defaults come from load_default_preset. The caller owns the result and releases it with
// tesmar_preset_destroy.
tesmar_preset* tesmar_preset_init()
{
    auto* preset = static_cast<tesmar_preset*>(std::calloc(1, sizeof(tesmar_preset)));
    if (!preset)
        return nullptr;
    bool ok = true;
    // Stops at the first failed allocation. The entries not reached stay null from the calloc,
    // which lets the destroy call below clean up a half-built preset.
    for (int i = 0; i < TESMAR_MAX_VOICES && ok; ++i) {
        preset->voices[i] = static_cast<voice*>(std::calloc(1, sizeof(voice)));
        if (!preset->voices[i]) {
            ok = false;
            break;
        }
        preset->voices[i]->glottal =
            static_cast<glottal_synth_params*>(std::calloc(1, sizeof(glottal_synth_params)));
        if (!preset->voices[i]->glottal)
            ok = false;
        else
            set_fm_init_values(&preset->voices[i]->glottal->fm);
    }
    if (ok) {
        preset->group1 = static_cast<resynth_group*>(std::calloc(1, sizeof(resynth_group)));
        preset->group2 = static_cast<resynth_group*>(std::calloc(1, sizeof(resynth_group)));
        ok = preset->group1 && preset->group2;
    }
    if (!ok) {
        LOG_AT(3, "malloc failed");
        tesmar_preset_destroy(preset);
        return nullptr;
    }
    return preset;
}

// Also accepts a partly built preset: missing voices are skipped and free ignores null for the
// rest. Modules that still hold the record must have been given another one, or be gone, before
// this runs.
void tesmar_preset_destroy(tesmar_preset* preset)
{
    if (!preset) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    for (voice* v : preset->voices) {
        // The glottal record is reachable just through its voice, so it is freed first.
        if (v)
            std::free(v->glottal);
        std::free(v);
    }
    std::free(preset->group1);
    std::free(preset->group2);
    std::free(preset);
}

// Covers part of the group: the chorus settings, ringModF0Mul and the vocal tract filter settings
// keep their values. load_default_preset sets the first two itself after this call.
void reset_synth_group(resynth_group* group)
{
    if (!group)
        return;
    group->busGain = 0.0f;
    group->distortionOn = 0;
    group->distortionMultiplier = 1.0f;
    group->distortionPostGain = 0.0f;
    group->chopperOn = 0;
    for (int& step : group->gateSequencer)
        step = 1;
    group->gateSequencerLength = 16;
    group->stereoDelaySend = 0.0f;
    group->stereoDelaySendOn = 0;
    group->gateAttackTime = 1.0f;
    group->gateHoldTime = 1.0f;
    group->gateReleaseTime = 1.0f;
    group->vibratoEnabled = 0;
    group->vibratoFrequency = 0.0f;
    group->vibratoDepth = 0.0f;
    group->ringModEnabled = 0;
}

// Edits the current record without telling any module. A caller that wants the values taken over
// follows up with set_tesmar_preset, as load_default_preset does.
void reset_all_voices_and_groups(engine_api_state* engine)
{
    if (!engine || !engine->current_preset)
        return;
    tesmar_preset* preset = engine->current_preset;
    // Covers the voices beyond numVoices too, so raising that count later brings in voices that
    // already hold defaults.
    for (voice* v : preset->voices)
        reset_voice(v);
    reset_synth_group(preset->group1);
    reset_synth_group(preset->group2);
}

// Returns 0 on success and -1 when the engine is null or the first record cannot be allocated; in
// the latter case current_preset stays null.
int load_default_preset(engine_api_state* engine)
{
    if (!engine) {
        LOG_AT(1, "invalid pointer supplied");
        return -1;
    }
    // 1-2. A default record becomes the current preset. A second call reuses the record in place:
    // freeing it would leave the modules holding a dangling pointer, replacing it would leak it.
    if (engine->current_preset) {
        reinit_in_place(engine->current_preset);
    } else {
        engine->current_preset = tesmar_preset_init();
        if (!engine->current_preset)
            return -1;
    }
    tesmar_preset* preset = engine->current_preset;
    preset->numVoices = 1;
    preset->engineVersion = ENGINE_VERSION_NUMBER;
    synthesis_set_preset(engine->synthesis, preset);
    audio_flow_set_preset(engine->flow, preset);

    // 3.
    reset_all_voices_and_groups(engine);
    preset->group1->busGain = 0.0f;
    preset->group2->busGain = 0.0f;

    // 4. The first scale and key of the tables.
    engine_api_set_scale(engine, &all_scales[0]);
    engine_api_set_key(engine, &all_keys[0]);

    // 5-7.
    preset->levelAdjustment = 2.0f;
    preset->nrThreshold = 12.0f;
    preset->nrRatio = 2.0f;
    for (resynth_group* g : {preset->group1, preset->group2}) {
        g->chopperOn = 0;
        g->distortionOn = 0;
    }
    preset->group1->ringModEnabled = 0;
    preset->tempo = 120.0f;
    // Divisor for tesmar_preset_rescale_harmony. The harmonies were just reset to 0, so they scale
    // to 0 whatever length is asked for.
    preset->presetScaleLength = 7;
    preset->usesPitchCorrection = 1;
    preset->usesGlottalPulses = 0;
    preset->usesArp = 0;
    preset->sequencerLength = 16;
    for (resynth_group* g : {preset->group1, preset->group2}) {
        g->vibratoEnabled = 0;
        // reset_synth_group does not write this multiplier or the chorus values, and the record
        // was zeroed above, so without these lines they would stay 0.
        g->ringModF0Mul = 1.0f;
        g->chorusEnabled = 0;
        g->chorusLfoPeriodBeats = 8.0f;
        g->chorusLfoDepthSec = 0.01f;
        g->chorusWetMixLeftDb = -3.0f;
        g->chorusWetMixRightDb = -3.0f;
        g->chorusFbLeftDb = -3.0f;
        g->chorusFbRightDb = -3.0f;
    }

    // 8-9.
    engine_api_set_pitch_correction_strength(engine, 0.9f);
    // The record passed is the current one, so nothing is copied and the call just pushes its
    // values to the modules.
    set_tesmar_preset(engine, preset);
    return 0;
}

// The engine's synthesis and flow must already exist, since both are dereferenced here. Calling it
// again with the current preset is the way to apply edits made to that record.
void set_tesmar_preset(engine_api_state* engine, tesmar_preset* preset)
{
    if (!engine || !engine->current_preset || !preset) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    tesmar_preset* p = engine->current_preset;
    // The contents are copied, so the caller keeps ownership of its preset and the modules'
    // pointers into the current record stay valid.
    if (preset != p)
        tesmar_preset_copy(p, preset);
    // A degenerate period met by a PSOLA voice is logged here, off the hop path.
    psola_synth_report_degenerate_period();

    // Resynthesis; the flow reads the same record.
    synthesis_set_preset(engine->synthesis, p);
    audio_flow_set_preset(engine->flow, p);
    // The size comes from the pitch correction's scale, not from the preset's presetScaleLength,
    // so a new scale has to be set before this call.
    synthesis_resize_harmonization_matrix(engine->synthesis, pitch_correction_get_scale_size(engine->pitch_correction));
    synthesis_set_sequencer_length(engine->synthesis, p->sequencerLength);
    // The glottal synthesizer takes group 1's filter settings; each render takes its own group's.
    lf_synth_state* glottal = engine->synthesis->glottal_synth;
    lf_synth_set_max_noise_jitter(glottal, 0.0f);
    lf_synth_set_vtf_alteration_algo(glottal, p->group1->vtfAlterationAlgo);
    lf_synth_set_vtf_multiplier(glottal, p->group1->vtfMultiplier);
    lf_synth_set_formant_exponential(glottal, p->group1->formantExponential);

    // Analyzer.
    analyzer_state* an = engine->analyzer;
    analyzer_set_nr_params(an, p->nrThreshold, p->nrRatio);
    analyzer_set_compute_vtf(an, p->usesGlottalVoice);
    // Pitch marks serve two users, so either flag turns them on, while the glottal signal below
    // follows usesGlottalPulses alone.
    analyzer_set_compute_pitch_marks(an, p->usesTdShifter || p->usesGlottalPulses);
    analyzer_set_compute_glottal_signal(an, p->usesGlottalPulses);
    // Reads the current preset and its voices, so it has to run after the copy above.
    update_lf_fit_need(engine);

    // Group effects.
    chopper_set_preset(engine->gate1, p->group1);
    chopper_set_preset(engine->gate2, p->group2);
    audio_flow_state* flow = engine->flow;
    resynth_group* groups[2] = {p->group1, p->group2};
    for (int g = 0; g < 2; ++g)
        vibrato_set_enabled(flow->vibrato[g], groups[g]->vibratoEnabled);
    for (int g = 0; g < 2; ++g)
        vibrato_set_rate_and_depth(flow->vibrato[g], groups[g]->vibratoFrequency, groups[g]->vibratoDepth);
    for (int g = 0; g < 2; ++g)
        ring_mod_set_enabled(flow->ring_mod[g], groups[g]->ringModEnabled);
    for (int g = 0; g < 2; ++g)
        ring_mod_set_f0_mul(flow->ring_mod[g], groups[g]->ringModF0Mul);
    for (int g = 0; g < 2; ++g)
        ring_mod_set_unvoiced_mod_freq(flow->ring_mod[g], groups[g]->ringModUnvoicedFreqMul);
    for (int g = 0; g < 2; ++g)
        chorus_set_params(flow->chorus[g], groups[g]);
}

// Turns the LF fit on when a glottal voice or the flow's EQ analysis needs it. Without a current
// preset the voice count is 0 and the EQ analysis alone decides.
void update_lf_fit_need(engine_api_state* engine)
{
    if (!engine || !engine->analyzer)
        return;
    const tesmar_preset* p = engine->current_preset;
    // The voices themselves, not only the flag the reader derives from them.
    bool glottal = p && p->usesGlottalVoice;
    // The clamp keeps a stored count outside the range from indexing past the voices array; a
    // negative count checks no voice.
    const int count = p ? std::clamp(p->numVoices, 0, TESMAR_MAX_VOICES) : 0;
    for (int i = 0; i < count && !glottal; ++i)
        glottal = p->voices[i] && p->voices[i]->synthesisType == SYNTH_TYPE_GLOTTAL;
    const bool eq = engine->flow && lts_runs_eq_analysis(engine->flow->stats);
    analyzer_set_compute_lf_fit(engine->analyzer, glottal || eq);
}

// A deep copy into the destination's own blocks. Both presets need all their voices, glottal
// records and groups allocated; null arguments and a copy onto itself are ignored.
void tesmar_preset_copy(tesmar_preset* dst, const tesmar_preset* src)
{
    if (!dst || !src || dst == src)
        return;
    // The struct assignments below overwrite the destination's pointers with the source's. Unless
    // the saved ones were put back, both presets would share records, the old blocks would leak
    // and destroying both presets would free the same memory twice.
    voice* voices[TESMAR_MAX_VOICES];
    glottal_synth_params* glottals[TESMAR_MAX_VOICES];
    for (int i = 0; i < TESMAR_MAX_VOICES; ++i) {
        voices[i] = dst->voices[i];
        glottals[i] = voices[i]->glottal;
    }
    resynth_group* g1 = dst->group1;
    resynth_group* g2 = dst->group2;
    *dst = *src;
    for (int i = 0; i < TESMAR_MAX_VOICES; ++i) {
        *voices[i] = *src->voices[i];
        *glottals[i] = *src->voices[i]->glottal;
        // The voice assignment has just brought in the source's glottal pointer; this restores the
        // destination's own.
        voices[i]->glottal = glottals[i];
        dst->voices[i] = voices[i];
    }
    *g1 = *src->group1;
    *g2 = *src->group2;
    dst->group1 = g1;
    dst->group2 = g2;
}

// Converts harmony steps stored for one scale length to another. The result goes to scaledHarmony
// and harmony stays untouched, so repeated scale changes do not add up rounding errors.
void tesmar_preset_rescale_harmony(tesmar_preset* preset, int scale_length)
{
    if (!preset)
        return;
    const int voices = preset->numVoices < TESMAR_MAX_VOICES ? preset->numVoices : TESMAR_MAX_VOICES;
    const int stored = preset->presetScaleLength;
    for (int i = 0; i < voices; ++i) {
        voice* v = preset->voices[i];
        for (int k = 0; k < 12; ++k) {
            // Without a usable stored length the steps are taken over unscaled, which also avoids
            // a division by zero.
            if (stored < 1) {
                v->scaledHarmony[k] = v->harmony[k];
                continue;
            }
            // The cast makes the whole product and quotient floating point. From 7 notes to 5, a
            // step of 4 gives 20 / 7 = 2.86 and rounds to 3, -4 gives -3, and a full 7 becomes 5.
            // Halves round away from zero.
            const double steps = static_cast<double>(v->harmony[k]) * scale_length / stored;
            v->scaledHarmony[k] = static_cast<int>(std::round(steps));
        }
    }
}

void tesmar_preset_fm_arch_targets(int arch, int targets[TESMAR_FM_OPERATORS])
{
    // Routing by architecture: 0/1 simple, 2 quorl, 3 phat, 4 thicc, 5 patch 5, 6 patch 6.
    static constexpr int routing[7][TESMAR_FM_OPERATORS] = {
        {0, 1, -1, -1, -1},
        {0, 1, -1, -1, -1},
        {-1, -1, -1, 0, -1},
        {-1, -1, -1, 0, 0},
        {0, 0, 2, 3, 1},
        {0, 1, 0, 3, 0},
        {0, 0, 0, 0, 0},
    };
    // The range test comes before the table lookup, so an arch such as -1 or 7 fills the targets
    // with -1 instead of reading outside the table. Arch 4 gives 0, 0, 2, 3, 1.
    for (int op = 0; op < TESMAR_FM_OPERATORS; ++op)
        targets[op] = (arch >= 0 && arch <= 6) ? routing[arch][op] : -1;
}
