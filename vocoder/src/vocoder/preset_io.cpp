/*
 * Turns JSON effect documents into engine presets and back, and decides which documents are
 * acceptable. Loading has one order: check the whole tree against the range tables, reset the
 * engine's preset, then copy the values in, so a rejected document leaves the current preset
 * alone. The readers depend on the checks for required keys and array lengths, which means that
 * tables, readers and writers have to change together. Writing goes through a small builder with a
 * sticky failure flag that is tested at the end. Clamping is a separate step that edits the JSON
 * tree in place.
 */
#include "vocoder/preset_io.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "synths/fm_voice.h"
#include "vocoder/analyzer.h"
#include "vocoder/cjson_util.h"
#include "vocoder/engine_api.h"
#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/polish_pipeline.h"

// Factory effects, grouped as the factory library packs them.
const std::array<const char*, FACTORY_EFFECT_COUNT> FACTORY_EFFECT_UIDS = {
    // starter pack
    "hard_tune", "natural_tune", "big_chorus", "super_vocoder", "clean",
    // pop polish
    "pop_lead", "pop_double", "bright_air", "radio_ready", "glossy_stack", "sweet_harmony",
    // robot works
    "robot_voice", "square_bot", "metal_throat", "digital_choir", "crushed_circuit", "glitch_gate",
    // harmony stacks
    "thirds_up", "fifths_wide", "octave_stack", "choir_fourths", "gospel_triad",
    // vocoder lab
    "classic_vocoder", "string_vocoder", "bass_vocoder", "whisper_vocoder", "poly_vocoder",
    // lo-fi tape
    "tape_warmth", "telephone_line", "am_radio", "vinyl_dust", "cassette_wobble",
    // dream space
    "cloud_hall", "shimmer_trail", "ambient_wash", "slow_echo", "space_drift",
    // rhythm gates
    "quarter_gate", "eighth_chop", "triplet_stutter", "pulse_gate", "half_time_pulse",
    // dark textures
    "deep_octave", "growl_voice", "shadow_double", "monster_low", "sub_harmonic",
    // synth voices
    "fm_bell_voice", "fm_brass_voice", "glottal_pad", "saw_lead_voice", "sine_choir",
    // natural studio
    "subtle_tune", "studio_warmth", "live_vocal", "soft_double", "close_mic",
    // creative fx
    "ring_mod_voice", "chorus_swirl", "pan_spinner", "formant_shift_up", "formant_shift_down",
    // reachable only through chain presets
    "chain_clean_tune", "chain_hard_tune", "chain_wide_double", "chain_vocoder",
    // no effect at all
    "bypass",
};

namespace {

// ---- schema tables ----

constexpr param_spec row_i(const char* key, double min, double max, int required = 0)
{
    // The last two fields are item counts, which have a meaning for array rows only.
    return {key, PARAM_INTEGER, min, max, required, 0, 0};
}
constexpr param_spec row_n(const char* key, double min, double max, int required = 0)
{
    return {key, PARAM_NUMBER, min, max, required, 0, 0};
}
constexpr param_spec row_a(const char* key, double min, double max, int required, int min_count, int max_count)
{
    // Here min and max bound the items, while min_count and max_count bound the length of the
    // array.
    return {key, PARAM_ARRAY, min, max, required, min_count, max_count};
}
// The null key marks the end of a table. Tables are passed around as bare pointers, so each one
// must finish with this row.
constexpr param_spec row_end() { return {nullptr, 0, 0.0, 0.0, 0, 0, 0}; }
constexpr int REQ = 1;

// Optional rows have a fixed default in read_preset. The three required ones fall back to whatever
// the preset already holds, so the check has to insist on them.
constexpr param_spec PRESET_PARAMS[] = {
    row_i("numVoices", 1, 8, REQ),
    row_n("tempo", 0.001, 100000, REQ),
    row_i("presetScaleLength", 1, 12, REQ),
    row_n("engineVersion", 0, 1000),
    row_n("presetSelectionIndex", -1, 1000000),
    row_n("suggestedScaleIdx", -1, 1000),
    row_n("tonicPitchClass", -1, 11),
    row_n("nrThreshold", -200, 200),
    row_n("nrRatio", 0, 1000),
    row_n("levelAdjustment", -200, 48),
    row_i("usesArp", 0, 1),
    row_i("usesPitchCorrection", 0, 1),
    row_n("sequencerLength", 0, 1000),
    row_n("grooveTiming", 0, 1),
    row_n("highFreqSmoothing", 0, 1900),
    row_n("maxNoiseJitter", 0, 10),
    row_end(),
};

// The least array lengths match what read_voice copies: 60 for "eq", 12 for "harmony" and 16 for
// "sequencer". Longer arrays pass, and the surplus is ignored. For "harmonicEq" and "harmRatios"
// the upper lengths, 33 and 32, are the numbers of items read.
constexpr param_spec VOICE_PARAMS[] = {
    row_i("synthesisType", 0, 4, REQ),
    row_n("unvoicedGainDb", -200, 48, REQ),
    row_n("hiPassNoiseGainDb", -200, 48, REQ),
    row_n("maxSinusoids", 0, 256, REQ),
    row_n("voiceAdjustmentDb", -200, 48, REQ),
    row_i("vibratoStrategy", 0, 2, REQ),
    row_n("vibratoAmplitude", 0, 48, REQ),
    row_n("vibratoFrequency", 0, 100, REQ),
    row_n("vibratoAttackSec", 0, 600, REQ),
    row_i("frequencyStrategy", 0, 2, REQ),
    row_n("stretchCoefficient", 0, 10, REQ),
    row_i("formantStrategy", 0, 1, REQ),
    row_n("formantPivot", 0, 24000, REQ),
    row_n("formantMul", 0, 10, REQ),
    row_n("formantConstant", 0, 24000, REQ),
    row_i("spectralEqType", 0, 3, REQ),
    row_n("eqSpeed", -1000, 1000, REQ),
    row_n("eqAmount", -1000, 1000, REQ),
    row_n("evidenceThreshold", 0, 100, REQ),
    row_n("clampFactor", 0, 1, REQ),
    row_i("panningType", 0, 4, REQ),
    row_i("glottalSynthType", -1, 13),
    row_i("lfoType", 0, 2),
    row_n("lfoFreq", 0, 1000),
    row_n("lfoOnsetTime", 0, 600),
    row_i("useTonicScaleDegree", 0, 1),
    row_i("resynthesisGroup", 0, 1),
    row_i("skipNoise", 0, 1),
    row_n("noiseShiftAmount", 0, 8000),
    row_n("attackTime", 0, 600),
    row_n("panLfoSpeed", -1000, 1000),
    row_n("panLfoAmount", -1000, 1000),
    row_a("eq", -200, 48, REQ, 60, 256),
    row_a("panData", 0, 1, REQ, 0, 256),
    row_a("harmonicEq", -200, 48, REQ, 0, 33),
    row_a("harmony", -96, 96, REQ, 12, 256),
    row_a("sequencer", 0, 10, REQ, 16, 256),
    row_a("harmRatios", 0, 99999, 0, 0, 32),
    row_end(),
};

// No row is required, since each setting has a fallback in GLOTTAL_KEYS. A new setting needs a row
// here as well as an entry there; the two lists are not linked.
constexpr param_spec GLOTTAL_PARAMS[] = {
    row_n("filteredDiffMul", -100, 100),
    row_n("gciAmpMul", -10, 10),
    row_n("gciSpeedChange", -1, 1),
    row_n("glottalJitter", 0, 1),
    row_n("glottalMovAvgNum", 0, 255),
    row_n("glottalShimmer", 0, 10),
    row_n("iirShapeCoef", -1, 1),
    row_n("maxRandAmpMul", 0, 10),
    row_n("numAmpRandoms", 0, 256),
    row_n("rdWiggle", 0, 2),
    row_n("secondaryGciAmp", -10, 10),
    row_n("shapedNoiseMaxMul", 0, 10),
    row_n("shapedNoiseMinMul", 0, 10),
    row_n("subharmonicAmp", 0, 10),
    row_n("subharmonicOrder", 0, 64),
    row_n("tremorDepthSemitones", 0, 48),
    row_n("tremorMaxFreqHz", 0, 1000),
    row_n("vocalFryAmount", 0, 1),
    row_end(),
};

constexpr param_spec FM_VOICE_PARAMS[] = {
    row_i("fmArchType", 0, 6, REQ),
    row_end(),
};

// The tuning values are optional here because which of them is needed depends on "tuningType".
// check_fm_voice enforces that part.
constexpr param_spec FM_OPERATOR_PARAMS[] = {
    row_i("operatorNumber", 1, 5, REQ),
    row_i("tuningType", 0, 2, REQ),
    row_n("coarseTuning", -96, 96),
    row_n("fineTuning", -100, 100),
    row_n("f0Mul", 0, 256),
    row_n("hzTarget", 0, 24000),
    row_n("modIndex", -10000, 10000),
    row_n("feedbackIndex", -100, 100),
    row_n("ampOutDb", -200, 48),
    row_n("lfoMulModIndex", -1000, 1000),
    row_n("lfoMulFb", -1000, 1000),
    row_end(),
};

// The multiplier's range here is the widest one; check_distortion_rule narrows it for distortion
// functions 4, 5 and 6.
constexpr param_spec GROUP_PARAMS[] = {
    row_i("distortionOn", 0, 1, REQ),
    row_n("distortionMultiplier", 0, 1000, REQ),
    row_n("gateAttackTime", 0, 60, REQ),
    row_n("gateHoldTime", 0, 60, REQ),
    row_n("gateReleaseTime", 0, 60, REQ),
    row_i("chopperOn", 0, 1, REQ),
    row_a("gateSequencer", 0, 1, REQ, 0, 16),
    row_n("busGain", -200, 48),
    row_i("vtfAlterationAlgo", 0, 3),
    row_n("vtfMultiplier", 0, 10),
    row_n("formantExponential", 0, 10),
    row_i("distortionFunction", 0, 8),
    row_n("distortionPostGain", 0, 100),
    row_i("vibratoEnabled", 0, 1),
    row_n("vibratoFrequency", 0, 100),
    row_n("vibratoDepth", 0, 10),
    row_i("ringModEnabled", 0, 1),
    row_n("ringModF0Mul", 0, 100),
    row_n("ringModUnvoicedFreqMul", 0, 24000),
    row_n("gateSequencerLength", 0, 1000),
    row_n("stereoDelaySend", 0, 10),
    row_i("chorusEnabled", 0, 1),
    row_n("chorusLfoPeriodBeats", 0, 1000),
    row_n("chorusLfoDepthSec", 0, 1),
    row_n("chorusFbLeftDb", -200, 0),
    row_n("chorusFbRightDb", -200, 0),
    row_n("chorusWetMixLeftDb", -200, 48),
    row_n("chorusWetMixRightDb", -200, 48),
    // A group may carry its own jitter; the top-level key applies to groups that do not.
    row_n("maxNoiseJitter", 0, 10),
    row_end(),
};

constexpr float kDefaultDistortionPostGain = 0.15915494f;  // 1/(2π)

// A preset's "evidenceThreshold" → correction attack (s), and back.
float attack_from_evidence(float evidence)
{
    // The schema lets thresholds up to 100 through, but the lookup is only asked for 0 to 8, so 12
    // gives the same attack as 8.
    const float e = evidence < 0.0f ? 0.0f : (evidence > 8.0f ? 8.0f : evidence);
    return kesh_util_bpf_lookup(evidence_attack_bpf, 4, e);
}

float evidence_from_attack(float attack)
{
    // NaN would pass both comparisons below unchanged, so it is answered here with the top of the
    // threshold range.
    if (std::isnan(attack))
        return 8.0f;
    // The attack is held between 1 ms and 1 s before the lookup: 0 is treated as 0.001 and 2.5 as
    // 1.
    const float a = attack < 0.001f ? 0.001f : (attack > 1.0f ? 1.0f : attack);
    return kesh_util_bpf_lookup(attack_evidence_bpf, 4, a);
}

// ---- reading ----

const cJSON* member(const cJSON* object, const char* key) { return cJSON_GetObjectItem(object, key); }

float read_float(const cJSON* object, const char* key, float fallback)
{
    const cJSON* item = member(object, key);
    // A member of the wrong type counts as missing and gives the fallback. A null object works
    // too, since cJSON finds nothing in it.
    return cJSON_IsNumber(item) ? preset_structs_number_to_float(item->valuedouble) : fallback;
}

int read_int(const cJSON* object, const char* key, int fallback)
{
    const cJSON* item = member(object, key);
    return cJSON_IsNumber(item) ? preset_structs_number_to_int(item->valuedouble) : fallback;
}

// Copies up to n numbers of an array member; returns how many items the array has.
int read_float_items(const cJSON* object, const char* key, float* out, int n)
{
    const cJSON* array = member(object, key);
    int count = 0;
    // Counting goes on past n, so the result can exceed what was stored. An item that is not a
    // number still uses up its position and leaves that slot of out as it was, as do positions
    // beyond the end of a short array.
    for (const cJSON* item = cJSON_IsArray(array) ? array->child : nullptr; item; item = item->next, ++count)
        if (count < n && cJSON_IsNumber(item))
            out[count] = preset_structs_number_to_float(item->valuedouble);
    return count;
}

int read_int_items(const cJSON* object, const char* key, int* out, int n)
{
    const cJSON* array = member(object, key);
    int count = 0;
    for (const cJSON* item = cJSON_IsArray(array) ? array->child : nullptr; item; item = item->next, ++count)
        if (count < n && cJSON_IsNumber(item))
            out[count] = preset_structs_number_to_int(item->valuedouble);
    return count;
}

int array_size(const cJSON* array)
{
    int n = 0;
    // Anything that is not an array, including a missing member, counts as empty.
    for (const cJSON* item = cJSON_IsArray(array) ? array->child : nullptr; item; item = item->next)
        ++n;
    return n;
}

// Marks an operator as given a value by the legacy conversion.
fm_operator_params& legacy_op(fm_synth_params* fm, int number)
{
    // Operators are numbered from 1 in the documents and stored from 0.
    fm_operator_params& op = fm->operators[number - 1];
    op.lfoMulModIndex = 0.0f;
    // Only operators 4 and 5 are given feedback by the conversion, so only they have a feedback
    // modulation to clear.
    if (number >= 4)
        op.lfoMulFb = 0.0f;
    return op;
}

void tune_semitones(fm_operator_params& op, int coarse, float fine)
{
    // Sets the tuning type along with the values that belong to it. The fields of the other tuning
    // types keep their old contents, which the type makes irrelevant.
    op.tuningType = SEMITONES;
    op.coarseTuning = coarse;
    op.fineTuning = fine;
}

void tune_f0(fm_operator_params& op, float mul)
{
    op.tuningType = F0_MUL;
    op.f0Mul = mul;
}

void tune_hz(fm_operator_params& op, float hz)
{
    op.tuningType = NEAREST_TO_FREQUENCY;
    op.hzTarget = hz;
}

// Glottal types 2 to 7 are fixed FM voices of the old format.
void convert_legacy_fm(glottal_synth_params* glottal, int type)
{
    // Each case picks a routing and fills in just the operators it uses. Fields it does not
    // mention keep what the reset preset holds, so the conversion relies on running on a freshly
    // reset record.
    fm_synth_params* fm = &glottal->fm;
    switch (type) {
    case 2: {
        fm->fmArchType = 2;
        fm_operator_params& op4 = legacy_op(fm, 4);
        tune_semitones(op4, 0, 0.0f);
        op4.feedbackIndex = 0.115f;
        op4.ampOutDb = 0.0f;
        break;
    }
    case 3: {
        // Two self-modulating operators an octave apart, with fine tunings of +0.01 and -0.01 so
        // that they drift slightly against each other.
        fm->fmArchType = 3;
        fm_operator_params& op4 = legacy_op(fm, 4);
        tune_semitones(op4, 0, 0.01f);
        op4.feedbackIndex = 0.115f;
        op4.ampOutDb = 0.0f;
        fm_operator_params& op5 = legacy_op(fm, 5);
        tune_semitones(op5, -12, -0.01f);
        op5.feedbackIndex = 0.115f;
        op5.ampOutDb = 0.0f;
        break;
    }
    case 4: {
        // Operators 1 and 2 are given output levels here, while 3, 4 and 5 are given modulation
        // depths instead.
        fm->fmArchType = 4;
        fm_operator_params& op1 = legacy_op(fm, 1);
        tune_semitones(op1, -12, 0.0f);
        op1.ampOutDb = 0.0f;
        fm_operator_params& op2 = legacy_op(fm, 2);
        tune_f0(op2, 3.0f);
        op2.ampOutDb = -6.0f;
        fm_operator_params& op3 = legacy_op(fm, 3);
        tune_f0(op3, 8.013f);
        op3.modIndex = 2.875f;
        fm_operator_params& op4 = legacy_op(fm, 4);
        tune_semitones(op4, 0, 0.02f);
        op4.modIndex = 3.5f;
        op4.feedbackIndex = 0.035f;
        fm_operator_params& op5 = legacy_op(fm, 5);
        tune_f0(op5, 3.01f);
        op5.modIndex = 0.625f;
        op5.feedbackIndex = 0.035f;
        break;
    }
    case 5: {
        fm->fmArchType = 5;
        fm_operator_params& op1 = legacy_op(fm, 1);
        tune_hz(op1, 2000.0f);
        op1.ampOutDb = -3.7f;
        fm_operator_params& op2 = legacy_op(fm, 2);
        tune_f0(op2, 2.0f);
        op2.modIndex = 230.0f;
        fm_operator_params& op3 = legacy_op(fm, 3);
        tune_f0(op3, 5.00003f);
        op3.ampOutDb = -10.45f;
        fm_operator_params& op4 = legacy_op(fm, 4);
        tune_f0(op4, 3.00001f);
        op4.modIndex = 1.165f;
        op4.feedbackIndex = 0.0f;
        fm_operator_params& op5 = legacy_op(fm, 5);
        tune_f0(op5, 0.996f);
        op5.feedbackIndex = 0.06f;
        op5.ampOutDb = -10.45f;
        break;
    }
    case 6: {
        // The multipliers are close to 16, 8, 4, 2 and 1, a stack of octaves over the sung pitch.
        // The small offsets on the lowest two keep them from locking together.
        fm->fmArchType = 6;
        fm_operator_params& op1 = legacy_op(fm, 1);
        tune_f0(op1, 16.0f);
        op1.ampOutDb = -29.0f;
        fm_operator_params& op2 = legacy_op(fm, 2);
        tune_f0(op2, 8.0f);
        op2.ampOutDb = -21.0f;
        fm_operator_params& op3 = legacy_op(fm, 3);
        tune_f0(op3, 4.0f);
        op3.ampOutDb = -4.3f;
        fm_operator_params& op4 = legacy_op(fm, 4);
        tune_f0(op4, 2.0012f);
        op4.feedbackIndex = 0.11f;
        op4.ampOutDb = -6.0f;
        fm_operator_params& op5 = legacy_op(fm, 5);
        tune_f0(op5, 0.9988f);
        op5.feedbackIndex = 0.07f;
        op5.ampOutDb = 1.58f;
        break;
    }
    case 7: {
        // Shares routing 5 with type 5 but uses other values: operators 1 and 3 aim at fixed
        // frequencies near 1000 and 5000 Hz, and two operators get LFO modulation.
        fm->fmArchType = 5;
        fm_operator_params& op1 = legacy_op(fm, 1);
        tune_hz(op1, 1000.0f);
        op1.ampOutDb = -13.0f;
        fm_operator_params& op2 = legacy_op(fm, 2);
        tune_f0(op2, 0.995f);
        op2.modIndex = 6.0f;
        op2.lfoMulModIndex = -7.0f;
        fm_operator_params& op3 = legacy_op(fm, 3);
        tune_hz(op3, 5000.0f);
        op3.ampOutDb = -26.0f;
        fm_operator_params& op4 = legacy_op(fm, 4);
        tune_f0(op4, 1.005f);
        op4.modIndex = 15.0f;
        op4.feedbackIndex = 0.02f;
        op4.lfoMulModIndex = 8.0f;
        fm_operator_params& op5 = legacy_op(fm, 5);
        tune_f0(op5, 1.0f);
        op5.feedbackIndex = 0.03f;
        op5.ampOutDb = -6.0f;
        break;
    }
    default:
        // Leaves the type as it is, so the caller's value survives for numbers this table does not
        // cover.
        return;
    }
    // From here on the voice is an ordinary FM voice. write_voice therefore saves it as type 12
    // with explicit operators, and the old number does not come back.
    glottal->glottalSynthType = 12;
}

void read_fm(fm_synth_params* fm, const cJSON* fm_voice)
{
    fm->fmArchType = read_int(fm_voice, "fmArchType", fm->fmArchType);
    const cJSON* operators = member(fm_voice, "operators");
    for (const cJSON* o = cJSON_IsArray(operators) ? operators->child : nullptr; o; o = o->next) {
        // The fallback 0 lies outside the valid range, so an item without a number is skipped by
        // the test below.
        const int number = read_int(o, "operatorNumber", 0);
        if (number < 1 || number > TESMAR_FM_OPERATORS)
            continue;
        // Items are applied in array order, so if two name the same operator the later values win.
        // Operators that no item names keep their current settings.
        fm_operator_params& op = fm->operators[number - 1];
        op.tuningType = read_int(o, "tuningType", op.tuningType);
        // Reads only the value that fits the tuning type, the same one that check_fm_voice
        // demands.
        if (op.tuningType == SEMITONES) {
            op.coarseTuning = read_int(o, "coarseTuning", op.coarseTuning);
            op.fineTuning = read_float(o, "fineTuning", op.fineTuning);
        } else if (op.tuningType == F0_MUL) {
            op.f0Mul = read_float(o, "f0Mul", op.f0Mul);
        } else if (op.tuningType == NEAREST_TO_FREQUENCY) {
            op.hzTarget = read_float(o, "hzTarget", op.hzTarget);
        }
        // Unlike the tuning values, these fall back to 0 and not to the current contents, so
        // leaving a key out switches that amount off.
        op.modIndex = read_float(o, "modIndex", 0.0f);
        op.feedbackIndex = read_float(o, "feedbackIndex", 0.0f);
        op.ampOutDb = read_float(o, "ampOutDb", 0.0f);
        op.lfoMulModIndex = read_float(o, "lfoMulModIndex", 0.0f);
        op.lfoMulFb = read_float(o, "lfoMulFb", 0.0f);
    }
}

// The glottal settings with the values a preset that omits them reads. Each is an int or a float
// field of the record.
struct glottal_key {
    const char* key;
    // Exactly one of the two member pointers is set, and integer() tells which. That lets a single
    // table drive reading, writing and the test for defaults.
    int glottal_synth_params::*int_field;
    float glottal_synth_params::*float_field;
    float fallback;

    bool integer() const { return int_field != nullptr; }
    double value(const glottal_synth_params* g) const { return integer() ? g->*int_field : g->*float_field; }
    bool is_default(const glottal_synth_params* g) const
    {
        // Exact comparison is intended: a setting that was missing on reading got this very
        // fallback, so it compares equal and can be left out again on writing.
        return integer() ? g->*int_field == static_cast<int>(fallback) : g->*float_field == fallback;
    }
};

constexpr glottal_key float_key(const char* key, float glottal_synth_params::*field, float fallback)
{
    return {key, nullptr, field, fallback};
}
constexpr glottal_key int_key(const char* key, int glottal_synth_params::*field, int fallback)
{
    // The fallback passes through float and is cast back on use. That is exact for the small whole
    // numbers in the table, such as 2 for "subharmonicOrder".
    return {key, field, nullptr, static_cast<float>(fallback)};
}

// In the writer's order.
constexpr glottal_key GLOTTAL_KEYS[18] = {
    float_key("glottalJitter", &glottal_synth_params::glottalJitter, 0.0f),
    float_key("glottalShimmer", &glottal_synth_params::glottalShimmer, 0.0f),
    float_key("rdWiggle", &glottal_synth_params::rdWiggle, 0.0f),
    int_key("numAmpRandoms", &glottal_synth_params::numAmpRandoms, 0),
    float_key("maxRandAmpMul", &glottal_synth_params::maxRandAmpMul, 0.0f),
    float_key("gciAmpMul", &glottal_synth_params::gciAmpMul, 0.0f),
    float_key("gciSpeedChange", &glottal_synth_params::gciSpeedChange, 0.0f),
    int_key("glottalMovAvgNum", &glottal_synth_params::glottalMovAvgNum, 0),
    float_key("filteredDiffMul", &glottal_synth_params::filteredDiffMul, 1.0f),
    float_key("iirShapeCoef", &glottal_synth_params::iirShapeCoef, 0.0f),
    float_key("shapedNoiseMaxMul", &glottal_synth_params::shapedNoiseMaxMul, 0.0f),
    float_key("shapedNoiseMinMul", &glottal_synth_params::shapedNoiseMinMul, 0.0f),
    float_key("secondaryGciAmp", &glottal_synth_params::secondaryGciAmp, 0.0f),
    float_key("subharmonicAmp", &glottal_synth_params::subharmonicAmp, 1.0f),
    int_key("subharmonicOrder", &glottal_synth_params::subharmonicOrder, 2),
    float_key("tremorMaxFreqHz", &glottal_synth_params::tremorMaxFreqHz, 0.0f),
    float_key("tremorDepthSemitones", &glottal_synth_params::tremorDepthSemitones, 0.0f),
    float_key("vocalFryAmount", &glottal_synth_params::vocalFryAmount, 0.0f),
};

void read_glottal_settings(glottal_synth_params* g, const cJSON* object)
{
    // Writes a value for each key whether or not it is present, so nothing is left over from the
    // preset loaded before.
    for (const glottal_key& k : GLOTTAL_KEYS) {
        if (k.integer())
            g->*k.int_field = read_int(object, k.key, static_cast<int>(k.fallback));
        else
            g->*k.float_field = read_float(object, k.key, k.fallback);
    }
    // The tremor's running state has no keys in the document, so it starts from zero with each
    // load.
    g->tremorPeriod = 0.0f;
    g->tremorTargetDeviation = 0.0f;
    g->tremorPreviousDeviation = 0.0f;
    g->tremorTime = 0.0f;
}

void read_voice(tesmar_preset* p, voice* v, const cJSON* o)
{
    // Keys that the schema requires use the current value as fallback, which a checked document
    // never needs. Optional keys get a fixed default, so that a missing key does not inherit an
    // older setting.
    v->synthesisType = read_int(o, "synthesisType", v->synthesisType);
    // The uses flags on the preset are shared by the voices: one voice is enough to raise a flag,
    // and none lowers it. read_preset clears them beforehand.
    if (v->synthesisType == 2)
        p->usesTdShifter = 1;

    glottal_synth_params* g = v->glottal;
    g->glottalSynthType = read_int(o, "glottalSynthType", -1);
    // Type 11 plays the analysed glottal source, so it needs it computed as much as 0 and 9 do.
    if (g->glottalSynthType == 0 || g->glottalSynthType == 9 || g->glottalSynthType == 11)
        p->usesGlottalPulses = 1;
    if (v->synthesisType == 4)
        p->usesGlottalVoice = 1;
    const cJSON* glottal_object = member(o, "glottalSynthParams");
    // The conversion changes the type to 12, but the else keeps read_fm from running afterwards on
    // a document that has no operators.
    if (g->glottalSynthType >= 2 && g->glottalSynthType <= 7)
        convert_legacy_fm(g, g->glottalSynthType);
    else if (g->glottalSynthType == 12)
        read_fm(&g->fm, member(glottal_object, "fmVoiceParams"));
    // The settings may sit in their own object or directly on the voice. check_voice picks the
    // place by the same rule, so the values read are the ones that were checked.
    read_glottal_settings(g, glottal_object ? glottal_object : o);

    v->lfoType = read_int(o, "lfoType", 0);
    v->lfoFreq = read_float(o, "lfoFreq", 0.0f);
    v->lfoOnsetTime = read_float(o, "lfoOnsetTime", 0.0f);
    v->useTonicScaleDegree = read_int(o, "useTonicScaleDegree", 0);

    const cJSON* group = member(o, "resynthesisGroup");
    // A voice of synthesis type 4 goes to group 1 whatever its key says, as does a voice without
    // the key.
    if (group && v->synthesisType != 4) {
        v->resynthesisGroup = read_int(o, "resynthesisGroup", 0);
        if (v->resynthesisGroup == 0)
            p->group1Used = 1;
        else if (v->resynthesisGroup == 1)
            p->group2Used = 1;
    } else {
        v->resynthesisGroup = 0;
        p->group1Used = 1;
    }

    v->unvoicedGainDb = read_float(o, "unvoicedGainDb", v->unvoicedGainDb);
    v->hiPassNoiseGainDb = read_float(o, "hiPassNoiseGainDb", v->hiPassNoiseGainDb);
    v->maxSinusoids = read_int(o, "maxSinusoids", v->maxSinusoids);
    v->voiceAdjustmentDb = read_float(o, "voiceAdjustmentDb", v->voiceAdjustmentDb);
    v->skipNoise = read_int(o, "skipNoise", 0);
    v->vibratoStrategy = read_int(o, "vibratoStrategy", v->vibratoStrategy);
    v->vibratoTime = 0.0f;
    v->vibratoAmplitude = read_float(o, "vibratoAmplitude", v->vibratoAmplitude);
    v->vibratoFrequency = read_float(o, "vibratoFrequency", v->vibratoFrequency);
    v->vibratoAttackSec = read_float(o, "vibratoAttackSec", v->vibratoAttackSec);
    v->frequencyStrategy = read_int(o, "frequencyStrategy", v->frequencyStrategy);
    v->stretchCoefficient = read_float(o, "stretchCoefficient", v->stretchCoefficient);

    // A missing key leaves the count at its reset value. The schema caps the array at 32 items, so
    // the returned count fits the buffer.
    if (member(o, "harmRatios"))
        v->harmRatioCount = read_float_items(o, "harmRatios", v->harmRatios, 32);
    v->noiseShiftAmount = read_float(o, "noiseShiftAmount", 0.0f);

    v->formantStrategy = read_int(o, "formantStrategy", v->formantStrategy);
    v->formantPivot = read_float(o, "formantPivot", v->formantPivot);
    v->formantMul = read_float(o, "formantMul", v->formantMul);
    v->formantConstant = read_float(o, "formantConstant", v->formantConstant);
    v->spectralEqType = read_int(o, "spectralEqType", v->spectralEqType);
    v->eqSpeed = read_float(o, "eqSpeed", v->eqSpeed);
    v->eqAmount = read_float(o, "eqAmount", v->eqAmount);
    // Phases and times are running state, not settings, so they restart here.
    v->eqLfoPhase = 0.0f;
    read_float_items(o, "eq", v->eq, 60);
    // The 61st entry repeats the first, which closes the table into a ring: stepping on from item
    // 59 leads back to the start.
    v->eq[60] = v->eq[0];

    v->evidenceThreshold = read_float(o, "evidenceThreshold", v->evidenceThreshold);
    // The effective fields are the values in force and may later move away from the stored ones.
    // They start equal, and write_voice relies on that to notice a change of attack.
    v->effectiveEvidenceThreshold = v->evidenceThreshold;
    v->clampFactor = read_float(o, "clampFactor", v->clampFactor);
    v->effectiveClampFactor = v->clampFactor;
    // Documents without an attack time get one from the evidence threshold, so this has to follow
    // the reading of that threshold.
    v->attackTime = member(o, "attackTime") ? read_float(o, "attackTime", 0.0f)
                                            : attack_from_evidence(v->evidenceThreshold);
    v->effectiveAttackTime = v->attackTime;

    v->panningType = read_int(o, "panningType", v->panningType);
    // check_voice insists on both LFO keys when the voice pans, so the fallbacks are not reached
    // for a checked document.
    if (v->panningType > 0) {
        v->panLfoPhase = 0.0f;
        v->panLfoValue = 0.0f;
        v->panLfoSpeed = read_float(o, "panLfoSpeed", v->panLfoSpeed);
        v->panLfoAmount = read_float(o, "panLfoAmount", v->panLfoAmount);
    }
    read_float_items(o, "panData", v->panData, 60);
    // The pan table ends by holding its last value, unlike "eq", which wraps round to the first.
    v->panData[60] = v->panData[59];

    // The array may have anywhere from 0 to 33 items. With five given, entries 5 to 32 must be 0
    // and not the curve of an earlier preset.
    for (float& h : v->harmonicEq)
        h = 0.0f;
    read_float_items(o, "harmonicEq", v->harmonicEq, 33);

    read_int_items(o, "harmony", v->harmony, 12);
    read_float_items(o, "sequencer", v->sequencer, 16);
}

void read_group(resynth_group* g, const cJSON* o, const cJSON* document, int* used)
{
    // Without a group object the effects are switched off and the group is marked unused. This
    // overrides a flag that read_voice may have raised, so it must run after the voices.
    if (!o) {
        g->distortionOn = 0;
        g->chopperOn = 0;
        g->stereoDelaySend = 0.0f;
        g->stereoDelaySendOn = 0;
        g->chorusEnabled = 0;
        g->vibratoEnabled = 0;
        g->vibratoFrequency = 0.0f;
        g->vibratoDepth = 0.0f;
        g->ringModEnabled = 0;
        *used = 0;
        return;
    }
    g->busGain = read_float(o, "busGain", 0.0f);
    g->vtfAlterationAlgo = read_int(o, "vtfAlterationAlgo", 0);
    g->vtfMultiplier = read_float(o, "vtfMultiplier", 1.0f);
    g->formantExponential = read_float(o, "formantExponential", 1.0f);
    // The jitter may be the group's own or the document's; the smoothing is the document's.
    g->maxNoiseJitter = read_float(o, "maxNoiseJitter", read_float(document, "maxNoiseJitter", 0.0f));
    g->highFreqSmoothing = read_float(document, "highFreqSmoothing", 1000.0f);
    g->distortionOn = read_int(o, "distortionOn", g->distortionOn);
    g->distortionFunction = read_int(o, "distortionFunction", 1);
    g->distortionMultiplier = read_float(o, "distortionMultiplier", g->distortionMultiplier);
    g->distortionPostGain = read_float(o, "distortionPostGain", kDefaultDistortionPostGain);
    g->vibratoEnabled = read_int(o, "vibratoEnabled", 0);
    g->vibratoFrequency = read_float(o, "vibratoFrequency", 0.0f);
    g->vibratoDepth = read_float(o, "vibratoDepth", 0.0f);
    g->ringModEnabled = read_int(o, "ringModEnabled", 0);
    g->ringModF0Mul = read_float(o, "ringModF0Mul", 1.0f);
    g->ringModUnvoicedFreqMul = read_float(o, "ringModUnvoicedFreqMul", 200.0f);
    g->gateSequencerLength = read_int(o, "gateSequencerLength", 16);
    g->gateAttackTime = read_float(o, "gateAttackTime", g->gateAttackTime);
    g->gateHoldTime = read_float(o, "gateHoldTime", g->gateHoldTime);
    g->gateReleaseTime = read_float(o, "gateReleaseTime", g->gateReleaseTime);
    g->chopperOn = read_int(o, "chopperOn", g->chopperOn);
    read_int_items(o, "gateSequencer", g->gateSequencer, 16);
    g->stereoDelaySend = read_float(o, "stereoDelaySend", 0.0f);
    // The flag is derived from the amount and must be kept in step with it: a send of exactly 0
    // counts as off.
    g->stereoDelaySendOn = g->stereoDelaySend > 0.0f ? 1 : 0;
    g->chorusEnabled = read_int(o, "chorusEnabled", 0);
    g->chorusLfoPeriodBeats = read_float(o, "chorusLfoPeriodBeats", 8.0f);
    g->chorusLfoDepthSec = read_float(o, "chorusLfoDepthSec", 0.02f);
    g->chorusFbLeftDb = read_float(o, "chorusFbLeftDb", -3.0f);
    g->chorusFbRightDb = read_float(o, "chorusFbRightDb", -3.0f);
    g->chorusWetMixLeftDb = read_float(o, "chorusWetMixLeftDb", -3.0f);
    g->chorusWetMixRightDb = read_float(o, "chorusWetMixRightDb", -3.0f);
}

// Reads a validated document into the preset.
void read_preset(tesmar_preset* p, const cJSON* d)
{
    // Read before the voices, because the count bounds the loop below.
    p->numVoices = read_int(d, "numVoices", p->numVoices);
    p->engineVersion = read_int(d, "engineVersion", 10);
    p->presetSelectionIndex = read_int(d, "presetSelectionIndex", -1);
    p->suggestedScaleIdx = read_int(d, "suggestedScaleIdx", -1);
    p->tempo = read_float(d, "tempo", p->tempo);
    p->presetScaleLength = read_int(d, "presetScaleLength", p->presetScaleLength);
    p->tonicPitchClass = read_int(d, "tonicPitchClass", -1);
    p->nrThreshold = read_float(d, "nrThreshold", 12.0f);
    p->nrRatio = read_float(d, "nrRatio", 2.0f);
    p->levelAdjustment = read_float(d, "levelAdjustment", 0.0f);
    p->usesArp = read_int(d, "usesArp", 0);
    p->usesPitchCorrection = read_int(d, "usesPitchCorrection", 1);
    p->sequencerLength = read_int(d, "sequencerLength", 16);
    p->grooveTiming = read_float(d, "grooveTiming", 0.08f);
    // Cleared here because read_voice only ever raises these flags; without this, a flag from an
    // earlier preset would stick.
    p->usesTdShifter = 0;
    p->group1Used = 0;
    p->group2Used = 0;
    p->usesGlottalVoice = 0;
    p->usesGlottalPulses = 0;

    const cJSON* voices = member(d, "voices");
    const cJSON* item = cJSON_IsArray(voices) ? voices->child : nullptr;
    // Three limits apply: the stated count, the fixed number of voice slots and the end of the
    // list. Voices beyond "numVoices" are ignored.
    for (int i = 0; i < p->numVoices && i < TESMAR_MAX_VOICES && item; ++i, item = item->next)
        read_voice(p, p->voices[i], item);

    // Comes after the voices, since a missing group object has the last word on the used flags.
    read_group(p->group1, member(d, "group1"), d, &p->group1Used);
    read_group(p->group2, member(d, "group2"), d, &p->group2Used);
}

// ---- validation ----

// Names the place being checked, only when someone asks for the problem (loading on the audio
// thread asks for none, and formats nothing).
__attribute__((format(printf, 4, 5))) void name_place(const preset_problem* problem, char* out, size_t size,
                                                       const char* fmt, ...)
{
    // Leaves a valid empty string when no problem is wanted, so callers can pass the buffer on
    // without testing it.
    out[0] = '\0';
    if (!problem)
        return;
    va_list args;
    va_start(args, fmt);
    // Long names are cut to the buffer size, terminator included.
    std::vsnprintf(out, size, fmt, args);
    va_end(args);
}

bool check_distortion_rule(const cJSON* group, const char* place, preset_problem* problem)
{
    const cJSON* function = member(group, "distortionFunction");
    const cJSON* multiplier = member(group, "distortionMultiplier");
    // A group without a function passes, because read_group then falls back to function 1, which
    // has no special limit.
    if (!cJSON_IsNumber(function) || !cJSON_IsNumber(multiplier))
        return true;
    // Compared as float because the preset stores a float. A saved 0.01f reads back as about
    // 0.0099999998, which a comparison in double against 0.01 would turn down.
    const float m = preset_structs_number_to_float(multiplier->valuedouble);
    const double f = function->valuedouble;
    // The negated form also rejects a multiplier that is NaN.
    if ((f == 4.0 || f == 5.0) && !(m >= 0.01f)) {
        preset_problem_note(problem, "%s distortion %g needs a multiplier of at least 0.01", place, f);
        return false;
    }
    if (f == 6.0 && !(m <= 40.0f)) {
        preset_problem_note(problem, "%s distortion 6 needs a multiplier of at most 40", place);
        return false;
    }
    return true;
}

bool check_fm_voice(const cJSON* glottal_object, const char* place, preset_problem* problem)
{
    if (!glottal_object) {
        preset_problem_note(problem, "%s has glottal type 12 but no \"glottalSynthParams\"", place);
        return false;
    }
    // Twice the size of the place buffer in check_voice, so the voice's name fits together with
    // the text added to it.
    char where[96];
    name_place(problem, where, sizeof where, "%s FM voice", place);
    const cJSON* fm_voice = member(glottal_object, "fmVoiceParams");
    if (!preset_structs_check_params(fm_voice, FM_VOICE_PARAMS, where, problem))
        return false;
    const cJSON* operators = member(fm_voice, "operators");
    if (!cJSON_IsArray(operators)) {
        preset_problem_note(problem, "%s \"operators\" is not an array", where);
        return false;
    }
    // Bounds the list by the number of operator slots. The operator numbers themselves are checked
    // by the schema and need be neither unique nor in order.
    if (array_size(operators) > TESMAR_FM_OPERATORS) {
        preset_problem_note(problem, "%s has more than %d operators", where, TESMAR_FM_OPERATORS);
        return false;
    }
    int index = 0;
    for (const cJSON* op = operators->child; op; op = op->next) {
        // The buffer is reused for each item, so a message names the operator by its position in
        // the array, counted from 0, and not by its "operatorNumber".
        name_place(problem, where, sizeof where, "%s FM operator item %d", place, index++);
        if (!preset_structs_check_params(op, FM_OPERATOR_PARAMS, where, problem))
            return false;
        // Semitone tuning needs both its coarse and its fine value; the other two types need one
        // value each. The first one missing is reported.
        const int tuning = read_int(op, "tuningType", -1);
        const char* needed = nullptr;
        if (tuning == SEMITONES && !member(op, "coarseTuning"))
            needed = "coarseTuning";
        else if (tuning == SEMITONES && !member(op, "fineTuning"))
            needed = "fineTuning";
        else if (tuning == F0_MUL && !member(op, "f0Mul"))
            needed = "f0Mul";
        else if (tuning == NEAREST_TO_FREQUENCY && !member(op, "hzTarget"))
            needed = "hzTarget";
        if (needed) {
            preset_problem_note(problem, "%s has tuning type %d but no \"%s\"", where, tuning, needed);
            return false;
        }
    }
    return true;
}

bool check_voice(const cJSON* v, int index, int scale_length, preset_problem* problem)
{
    char place[48];
    name_place(problem, place, sizeof place, "voice %d", index + 1);
    // Must come first: the code below follows "harmony" without a null test, which holds only
    // because the schema requires that array.
    if (!preset_structs_check_params(v, VOICE_PARAMS, place, problem))
        return false;
    // Harmony is counted in scale steps, at most eight times the scale length either way. Seven
    // degrees allow 56 steps, and twelve allow 96, which is also the schema's own bound.
    const float limit = static_cast<float>(8 * scale_length);
    int k = 0;
    for (const cJSON* h = member(v, "harmony")->child; h; h = h->next, ++k) {
        if (!(std::fabs(preset_structs_number_to_float(h->valuedouble)) <= limit)) {
            preset_problem_note(problem, "%s \"harmony\" item %d is %g, beyond %g steps for %d scale degrees",
                                place, k, h->valuedouble, static_cast<double>(limit), scale_length);
            return false;
        }
    }
    const cJSON* glottal_object = member(v, "glottalSynthParams");
    // A member of another type must not be ignored, since read_voice would choose it over the
    // voice's flat keys.
    if (glottal_object && !cJSON_IsObject(glottal_object)) {
        preset_problem_note(problem, "%s \"glottalSynthParams\" is not an object", place);
        return false;
    }
    char where[96];
    if (glottal_object)
        name_place(problem, where, sizeof where, "%s glottal settings", place);
    else
        name_place(problem, where, sizeof where, "%s", place);
    if (!preset_structs_check_params(glottal_object ? glottal_object : v, GLOTTAL_PARAMS, where, problem))
        return false;
    // Runs even when the settings object is missing, because FM voices cannot do without it and
    // check_fm_voice reports that.
    if (read_int(v, "glottalSynthType", -1) == 12 && !check_fm_voice(glottal_object, place, problem))
        return false;
    if (read_int(v, "panningType", 0) != 0 && (!member(v, "panLfoSpeed") || !member(v, "panLfoAmount"))) {
        preset_problem_note(problem, "%s pans but lacks \"panLfoSpeed\" or \"panLfoAmount\"", place);
        return false;
    }
    return true;
}

// ---- writing ----

struct doc_writer {
    // Goes false at the first failure and stays false. The adders then do nothing, so callers need
    // not test each call, and one look at the end tells whether the document is complete.
    bool ok = true;

    cJSON* object()
    {
        cJSON* o = cJSON_CreateObject();
        // Keeps an earlier failure: a successful allocation does not set the flag true again.
        ok = ok && o;
        return o;
    }
    void number(cJSON* o, const char* key, double value)
    {
        if (ok && !cJSON_AddNumberToObject(o, key, value))
            ok = false;
    }
    void floats(cJSON* o, const char* key, const float* values, int n)
    {
        if (!ok)
            return;
        cJSON* array = cJSON_CreateFloatArray(values, n);
        // The document takes over the array only when the add succeeds. Otherwise it is still held
        // here and deleted below; deleting null does no harm.
        ok = array && cJSON_AddItemToObject(o, key, array);
        if (!ok)
            cJSON_Delete(array);
    }
    void ints(cJSON* o, const char* key, const int* values, int n)
    {
        if (!ok)
            return;
        cJSON* array = cJSON_CreateIntArray(values, n);
        ok = array && cJSON_AddItemToObject(o, key, array);
        if (!ok)
            cJSON_Delete(array);
    }
    // Adds child to o, or deletes it when the document is already broken.
    void child(cJSON* o, const char* key, cJSON* c)
    {
        // A null child means that building it failed, so it marks the document as broken and is
        // not skipped quietly. Optional parts have to be tested before the call.
        if (!c) {
            ok = false;
            return;
        }
        if (ok && cJSON_AddItemToObject(o, key, c))
            return;
        ok = false;
        cJSON_Delete(c);
    }
    void item(cJSON* array, cJSON* c)
    {
        if (!c) {
            ok = false;
            return;
        }
        // As in child, the value is consumed either way: attached on success, deleted on failure.
        if (ok && cJSON_AddItemToArray(array, c))
            return;
        ok = false;
        cJSON_Delete(c);
    }
};

// The same object the FM voice reports, without the routing keys.
cJSON* write_fm(doc_writer& w, const fm_synth_params* fm)
{
    // Skips the work when the document is already broken. The null result is passed on to child,
    // which accepts it.
    cJSON* o = w.ok ? fm_voice_serialize(fm, 0) : nullptr;
    if (!o)
        w.ok = false;
    return o;
}

bool glottal_settings_are_default(const glottal_synth_params* g)
{
    // One setting away from its fallback is enough to make write_voice store the whole group of
    // settings.
    for (const glottal_key& k : GLOTTAL_KEYS)
        if (!k.is_default(g))
            return false;
    return true;
}

cJSON* write_voice(doc_writer& w, const voice* v)
{
    // Writes the values in force, not always the ones that were loaded: attack, clamp factor and
    // harmony come from their effective or scaled fields.
    cJSON* o = w.object();
    if (!o)
        return nullptr;
    w.number(o, "maxSinusoids", v->maxSinusoids);
    w.number(o, "synthesisType", v->synthesisType);
    w.number(o, "resynthesisGroup", v->resynthesisGroup);
    w.number(o, "unvoicedGainDb", v->unvoicedGainDb);
    w.number(o, "hiPassNoiseGainDb", v->hiPassNoiseGainDb);
    w.number(o, "max_sinusoids", v->maxSinusoids);
    w.number(o, "voiceAdjustmentDb", v->voiceAdjustmentDb);
    w.number(o, "reverseGrain", v->reverseGrain);
    w.number(o, "skipNoise", v->skipNoise);
    w.number(o, "vibratoStrategy", v->vibratoStrategy);
    w.number(o, "vibratoAmplitude", v->vibratoAmplitude);
    w.number(o, "vibratoFrequency", v->vibratoFrequency);
    w.number(o, "vibratoAttackSec", v->vibratoAttackSec);
    w.number(o, "frequencyStrategy", v->frequencyStrategy);
    w.number(o, "stretchCoefficient", v->stretchCoefficient);
    // As many ratios as the preset gave: the partials beyond them keep their own frequencies.
    const int ratios = v->harmRatioCount < 0 ? 0 : (v->harmRatioCount > 32 ? 32 : v->harmRatioCount);
    // An empty array is still written when the count is 0, and it reads back as a count of 0.
    w.floats(o, "harmRatios", v->harmRatios, ratios);
    w.number(o, "noiseShiftAmount", v->noiseShiftAmount);
    w.number(o, "formantStrategy", v->formantStrategy);
    w.number(o, "formantPivot", v->formantPivot);
    w.number(o, "formantMul", v->formantMul);
    w.number(o, "formantConstant", v->formantConstant);
    w.number(o, "spectralEqType", v->spectralEqType);
    w.number(o, "eqSpeed", v->eqSpeed);
    w.number(o, "eqAmount", v->eqAmount);
    // Only the 60 real points are saved. read_voice rebuilds the closing 61st entry here, and the
    // one in "panData" too.
    w.floats(o, "eq", v->eq, 60);
    w.number(o, "attackTime", v->effectiveAttackTime);
    // The stored threshold while the attack in force is the stored one; once the correction
    // controls moved the attack, the threshold that stands for it.
    const float evidence = v->effectiveAttackTime == v->attackTime ? v->evidenceThreshold
                                                                    : evidence_from_attack(v->effectiveAttackTime);
    // Keeping the stored threshold avoids a needless trip through two lookup curves, which could
    // shift it slightly. It also preserves a threshold and an attack time that were given
    // independently.
    w.number(o, "evidenceThreshold", evidence);
    w.number(o, "clampFactor", v->effectiveClampFactor);
    w.number(o, "panningType", v->panningType);
    w.number(o, "panLfoSpeed", v->panLfoSpeed);
    w.number(o, "panLfoAmount", v->panLfoAmount);
    w.floats(o, "panData", v->panData, 60);
    w.floats(o, "harmonicEq", v->harmonicEq, 33);
    // The scaled steps belong with the engine's current scale length, which
    // preset_io_serialize_with_polish writes in the same document.
    w.ints(o, "harmony", v->scaledHarmony, 12);
    w.floats(o, "sequencer", v->sequencer, 16);

    const glottal_synth_params* g = v->glottal;
    const int type = g->glottalSynthType;
    // Type -1 is what read_voice assumes for a missing key, so it can be left out, except for
    // synthesis type 4, where the type is always stated.
    if (v->synthesisType == 4 || type != -1)
        w.number(o, "glottalSynthType", type);
    // An FM voice must have this object even when its settings are at their defaults, because the
    // check refuses type 12 without it.
    if (type == 9 || type == 12 || !glottal_settings_are_default(g)) {
        cJSON* settings = w.object();
        if (settings) {
            for (const glottal_key& k : GLOTTAL_KEYS)
                w.number(settings, k.key, k.value(g));
            if (type == 12)
                w.child(settings, "fmVoiceParams", write_fm(w, &g->fm));
        }
        // Also called when the settings object could not be made: the null then marks the document
        // as broken.
        w.child(o, "glottalSynthParams", settings);
    }
    // The LFO keys and the tonic switch are left out at 0, which is the value read_voice gives
    // them when they are missing.
    if (v->lfoType != 0)
        w.number(o, "lfoType", v->lfoType);
    if (v->lfoFreq != 0.0f)
        w.number(o, "lfoFreq", v->lfoFreq);
    if (v->lfoOnsetTime != 0.0f)
        w.number(o, "lfoOnsetTime", v->lfoOnsetTime);
    if (v->useTonicScaleDegree != 0)
        w.number(o, "useTonicScaleDegree", v->useTonicScaleDegree);
    return o;
}

cJSON* write_group(doc_writer& w, const resynth_group* g)
{
    cJSON* o = w.object();
    if (!o)
        return nullptr;
    w.number(o, "busGain", g->busGain);
    w.number(o, "distortionOn", g->distortionOn);
    w.number(o, "distortionFunction", g->distortionFunction);
    w.number(o, "distortionMultiplier", g->distortionMultiplier);
    w.number(o, "distortionPostGain", g->distortionPostGain);
    w.number(o, "chopperOn", g->chopperOn);
    w.number(o, "gateAttackTime", g->gateAttackTime);
    w.number(o, "gateHoldTime", g->gateHoldTime);
    w.number(o, "gateReleaseTime", g->gateReleaseTime);
    w.ints(o, "gateSequencer", g->gateSequencer, 16);
    w.number(o, "gateSequencerLength", g->gateSequencerLength);
    w.number(o, "ringModEnabled", g->ringModEnabled);
    w.number(o, "ringModF0Mul", g->ringModF0Mul);
    // The spelling differs in case from the key that read_group asks for. It is still found,
    // because cJSON_GetObjectItem ignores case.
    w.number(o, "ringmodUnvoicedFreqMul", g->ringModUnvoicedFreqMul);
    w.number(o, "vibratoEnabled", g->vibratoEnabled);
    w.number(o, "vibratoFrequency", g->vibratoFrequency);
    w.number(o, "vibratoDepth", g->vibratoDepth);
    w.number(o, "stereoDelaySend", g->stereoDelaySend);
    w.number(o, "chorusEnabled", g->chorusEnabled);
    w.number(o, "chorusLfoPeriodBeats", g->chorusLfoPeriodBeats);
    w.number(o, "chorusLfoDepthSec", g->chorusLfoDepthSec);
    w.number(o, "chorusFbLeftDb", g->chorusFbLeftDb);
    w.number(o, "chorusFbRightDb", g->chorusFbRightDb);
    w.number(o, "chorusWetMixLeftDb", g->chorusWetMixLeftDb);
    w.number(o, "chorusWetMixRightDb", g->chorusWetMixRightDb);
    w.number(o, "vtfAlterationAlgo", g->vtfAlterationAlgo);
    w.number(o, "vtfMultiplier", g->vtfMultiplier);
    w.number(o, "formantExponential", g->formantExponential);
    // Written per group because the document-wide value comes from a single group, and the other
    // may have a different jitter. The smoothing has no such line, as read_group takes it from the
    // document alone.
    w.number(o, "maxNoiseJitter", g->maxNoiseJitter);
    return o;
}

// Loads a validated document; it stays the caller's.
int load_document(engine_api_state* engine, const cJSON* document)
{
    // The reset comes first because read_preset leaves some fields alone, such as unnamed FM
    // operators and the tail of short arrays. The preset is then edited in place and handed to the
    // engine again so that the new values take effect.
    reset_all_voices_and_groups(engine);
    read_preset(engine->current_preset, document);
    set_tesmar_preset(engine, engine->current_preset);
    return PRESET_LOADED;
}

bool engine_is_usable(const engine_api_state* engine)
{
    // The loaders need both the engine and its preset, since the document is read straight into
    // current_preset.
    if (engine && engine->current_preset)
        return true;
    LOG_AT(1, "invalid pointer supplied");
    return false;
}

}  // namespace

// ---- public operations ----

const param_spec* preset_io_get_params(int kind)
{
    // Kinds 0 to 4 name a table, and any other number gives the group table. The tables are
    // static, so the result need not be released.
    switch (kind) {
    case 0:
        return PRESET_PARAMS;
    case 1:
        return VOICE_PARAMS;
    case 2:
        return GLOTTAL_PARAMS;
    case 3:
        return FM_VOICE_PARAMS;
    case 4:
        return FM_OPERATOR_PARAMS;
    default:
        return GROUP_PARAMS;
    }
}

int get_int_param(const cJSON* object, const char* key, int fallback) { return read_int(object, key, fallback); }

float get_float_param(const cJSON* object, const char* key, float fallback)
{
    return read_float(object, key, fallback);
}

bool preset_io_preset_check(const cJSON* d, preset_problem* problem)
{
    // Goes from general to particular: the numbers in the tree, the top-level keys, then voices,
    // polish and groups. The first problem ends the check, and later steps rely on what earlier
    // ones established.
    if (!preset_structs_check_numbers(d, "preset", problem))
        return false;
    if (!preset_structs_check_params(d, PRESET_PARAMS, "preset", problem))
        return false;
    const cJSON* voices = member(d, "voices");
    const int num_voices = read_int(d, "numVoices", 0);
    if (!cJSON_IsArray(voices)) {
        preset_problem_note(problem, "preset \"voices\" is not an array");
        return false;
    }
    // Surplus voices are accepted and not looked at; too few are refused. This is also what keeps
    // v non-null in the loop below.
    if (array_size(voices) < num_voices) {
        preset_problem_note(problem, "preset has %d voices in \"voices\" for \"numVoices\" %d", array_size(voices),
                            num_voices);
        return false;
    }
    const int scale_length = read_int(d, "presetScaleLength", 0);
    const cJSON* v = voices->child;
    for (int i = 0; i < num_voices; ++i, v = v->next)
        if (!check_voice(v, i, scale_length, problem))
            return false;
    // The polish object and both groups are optional, but if present they must be correct.
    const cJSON* polish = member(d, "polish");
    if (polish && !preset_structs_check_polish(polish, problem))
        return false;
    for (const char* key : {"group1", "group2"}) {
        const cJSON* group = member(d, key);
        if (group && (!preset_structs_check_params(group, GROUP_PARAMS, key, problem)
                      || !check_distortion_rule(group, key, problem)))
            return false;
    }
    return true;
}

bool preset_io_preset_is_valid(const cJSON* d) { return preset_io_preset_check(d, nullptr); }

bool preset_io_clamp_preset(cJSON* d)
{
    // Brings numbers into range but does not make a document valid: parts of the wrong type are
    // skipped, and preset_io_preset_check still has to judge the result. Returns whether anything
    // was changed.
    if (!cJSON_IsObject(d))
        return false;
    // Done first, so that the voice count and the scale length read below are the clamped ones.
    bool changed = preset_structs_clamp_params(d, PRESET_PARAMS);
    const cJSON* num_voices = member(d, "numVoices");
    const cJSON* scale_length = member(d, "presetScaleLength");
    cJSON* voices = cJSON_GetObjectItem(d, "voices");
    if (cJSON_IsNumber(num_voices) && cJSON_IsNumber(scale_length) && cJSON_IsArray(voices)) {
        const int n = preset_structs_number_to_int(num_voices->valuedouble);
        // The same limit as in check_voice: five scale degrees give 40 steps either way.
        const double limit = 8.0 * scale_length->valuedouble;
        cJSON* v = voices->child;
        for (int i = 0; i < n && v; ++i, v = v->next) {
            if (!cJSON_IsObject(v))
                continue;
            changed |= preset_structs_clamp_params(v, VOICE_PARAMS);
            cJSON* harmony = cJSON_GetObjectItem(v, "harmony");
            for (cJSON* h = cJSON_IsArray(harmony) ? harmony->child : nullptr; h; h = h->next)
                changed |= preset_structs_clamp_number(h, 0, -limit, limit);
            cJSON* glottal_object = cJSON_GetObjectItem(v, "glottalSynthParams");
            // Looks in the same place as the reader and the check, in the settings object if there
            // is one, otherwise on the voice.
            changed |= preset_structs_clamp_params(glottal_object ? glottal_object : v, GLOTTAL_PARAMS);
            cJSON* fm_voice = cJSON_GetObjectItem(glottal_object, "fmVoiceParams");
            if (cJSON_IsObject(glottal_object) && cJSON_IsObject(fm_voice)) {
                changed |= preset_structs_clamp_params(fm_voice, FM_VOICE_PARAMS);
                cJSON* operators = cJSON_GetObjectItem(fm_voice, "operators");
                for (cJSON* op = cJSON_IsArray(operators) ? operators->child : nullptr; op; op = op->next)
                    changed |= preset_structs_clamp_params(op, FM_OPERATOR_PARAMS);
            }
        }
    }
    for (const char* key : {"group1", "group2"}) {
        cJSON* group = cJSON_GetObjectItem(d, key);
        if (!group)
            continue;
        changed |= preset_structs_clamp_params(group, GROUP_PARAMS);
        const cJSON* function = member(group, "distortionFunction");
        cJSON* multiplier = cJSON_GetObjectItem(group, "distortionMultiplier");
        // These limits depend on both values, so they can be applied only when both are numbers.
        if (!cJSON_IsObject(group) || !cJSON_IsNumber(function) || !cJSON_IsNumber(multiplier))
            continue;
        const double f = function->valuedouble;
        // The mirror image of check_distortion_rule, with the same comparison in float; the two
        // must be changed together.
        if ((f == 4.0 || f == 5.0) && preset_structs_number_to_float(multiplier->valuedouble) < 0.01f) {
            cJSON_SetNumberValue(multiplier, 0.01);
            changed = true;
        } else if (f == 6.0 && preset_structs_number_to_float(multiplier->valuedouble) > 40.0f) {
            cJSON_SetNumberValue(multiplier, 40.0);
            changed = true;
        }
    }
    changed |= preset_structs_clamp_custom_polish(cJSON_GetObjectItem(d, "polish"));
    return changed;
}

int preset_io_load_preset_from_cjson(engine_api_state* engine, const cJSON* document)
{
    if (!engine_is_usable(engine))
        return PRESET_INVALID;
    // Checked before the engine is touched, because load_document resets the voices at once and
    // has no way back.
    if (!preset_io_preset_is_valid(document)) {
        LOG_AT(4, "Invalid preset; keeping the current one");
        return PRESET_INVALID;
    }
    return load_document(engine, document);
}

int preset_io_load_preset_from_json_string(engine_api_state* engine, const char* text)
{
    if (!engine_is_usable(engine))
        return PRESET_INVALID;
    // A null text is handled like text that does not parse, and both return PRESET_NOT_JSON.
    // PRESET_INVALID is kept for an unusable engine and for JSON that fails the check.
    cJSON* document = text ? cJSON_Parse(text) : nullptr;
    if (!document) {
        LOG_AT(4, "cJSON_Parse failed");
        LOG_AT(1, "json_str: %s", text ? text : "(null)");
        return PRESET_NOT_JSON;
    }
    int result = PRESET_INVALID;
    if (preset_io_preset_is_valid(document)) {
        result = load_document(engine, document);
    } else {
        LOG_AT(4, "Invalid preset");
        LOG_AT(1, "json_str: %s", text);
    }
    // The document can go straight after loading, because the readers copy numbers and keep no
    // pointers into the tree.
    cJSON_Delete(document);
    return result;
}

int preset_io_load_preset_from_file(engine_api_state* engine, const char* path)
{
    if (!engine_is_usable(engine))
        return PRESET_INVALID;
    if (!path) {
        LOG_AT(1, "invalid pointer supplied");
        return PRESET_UNREADABLE;
    }
    cJSON* document = cjson_read_file_to_cjson(path);
    // A file that cannot be opened and one that cannot be parsed give the same result here.
    if (!document)
        return PRESET_UNREADABLE;
    int result = PRESET_INVALID;
    if (preset_io_preset_is_valid(document))
        result = load_document(engine, document);
    else
        LOG_AT(4, "Invalid preset: %s", path);
    cJSON_Delete(document);
    return result;
}

tesmar_preset* preset_io_convert_string_to_preset(const char* text)
{
    cJSON* document = text ? cJSON_Parse(text) : nullptr;
    if (!document) {
        LOG_AT(4, "cJSON_Parse failed");
        LOG_AT(1, "json_str: %s", text ? text : "(null)");
        return nullptr;
    }
    tesmar_preset* preset = nullptr;
    if (!preset_io_preset_is_valid(document)) {
        LOG_AT(4, "Invalid preset");
    } else {
        // Builds a preset apart from any engine. The new record supplies the values that
        // read_preset falls back on, and the caller owns the result.
        preset = tesmar_preset_init();
        if (preset)
            read_preset(preset, document);
    }
    cJSON_Delete(document);
    return preset;
}

cJSON* preset_io_serialize_with_polish(const engine_api_state* engine, cJSON* polish)
{
    if (!engine || !engine->current_preset) {
        LOG_AT(1, "invalid pointer supplied");
        // This function takes over polish on every path, including the failures, so the caller
        // must not use or delete it afterwards.
        cJSON_Delete(polish);
        return nullptr;
    }
    const tesmar_preset* p = engine->current_preset;
    doc_writer w;
    cJSON* d = w.object();
    if (!d) {
        cJSON_Delete(polish);
        return nullptr;
    }
    w.number(d, "presetSelectionIndex", p->presetSelectionIndex);
    w.number(d, "numVoices", p->numVoices);
    // Key, scale, tempo and noise reduction come from the running engine and not from the preset,
    // so changes made since loading are saved.
    w.number(d, "tonicPitchClass", engine_api_get_key(engine));
    w.number(d, "suggestedScaleIdx", engine_api_get_scale_index(engine));
    w.number(d, "presetScaleLength", engine_api_get_scale_length(engine));
    w.number(d, "nrThreshold", engine->analyzer->nr_threshold);
    w.number(d, "nrRatio", engine->analyzer->nr_ratio);
    w.number(d, "levelAdjustment", p->levelAdjustment);
    w.number(d, "tempo", engine_api_tempo(engine));
    w.number(d, "engineVersion", ENGINE_VERSION_NUMBER);
    w.number(d, "usesArp", p->usesArp);
    w.number(d, "usesPitchCorrection", p->usesPitchCorrection);
    w.number(d, "sequencerLength", p->sequencerLength);
    w.number(d, "grooveTiming", p->grooveTiming);
    // Document-wide group settings, taken from the first group in use.
    const resynth_group* first = (!p->group1Used && p->group2Used) ? p->group2 : p->group1;
    // These two are single keys in the document but separate fields in each group. Group 2
    // supplies them only when it is used and group 1 is not.
    w.number(d, "highFreqSmoothing", first->highFreqSmoothing);
    w.number(d, "maxNoiseJitter", first->maxNoiseJitter);

    cJSON* voices = cJSON_CreateArray();
    const int n = p->numVoices < TESMAR_MAX_VOICES ? p->numVoices : TESMAR_MAX_VOICES;
    // If the array could not be created the loop does not run, and the child call below records
    // the failure.
    for (int i = 0; i < n && voices; ++i)
        w.item(voices, write_voice(w, p->voices[i]));
    w.child(d, "voices", voices);
    // An unused group is left out, and read_group takes the missing object to mean unused, so the
    // state survives saving and loading.
    if (p->group1Used)
        w.child(d, "group1", write_group(w, p->group1));
    if (p->group2Used)
        w.child(d, "group2", write_group(w, p->group2));
    // Tested first because child treats null as a failure, whereas a document without polish is
    // allowed.
    if (polish)
        w.child(d, "polish", polish);
    // The only place where the collected failures are acted on. Parts already attached are deleted
    // along with d.
    if (!w.ok) {
        cJSON_Delete(d);
        return nullptr;
    }
    return d;
}

bool preset_io_vocal_chain_settings_are_valid(const cJSON* d)
{
    if (!cJSON_IsObject(d))
        return false;
    const cJSON* uid = member(d, "effect_uid");
    if (!cJSON_IsString(uid) || !uid->valuestring)
        return false;
    // Characters, not bytes: a UTF-8 continuation byte does not start one.
    size_t length = 0;
    // Continuation bytes have 10 as their top two bits. An é stored as C3 A9 therefore counts
    // once: C3 is counted and A9 is not.
    for (const char* c = uid->valuestring; *c; ++c)
        length += (static_cast<unsigned char>(*c) & 0xC0) != 0x80;
    if (length < 1 || length > 39)
        return false;
    // The id may be missing, but one that is present has to be valid, even if it is null.
    const cJSON* id = member(d, "id");
    if (id && !preset_structs_chain_id_is_valid(id))
        return false;
    const cJSON* strength = member(d, "pitch_correction_strength");
    // Missing and null are both accepted. Testing for the inside of the range means that NaN is
    // refused.
    if (strength && !cJSON_IsNull(strength)
        && !(cJSON_IsNumber(strength) && strength->valuedouble >= 0.0 && strength->valuedouble <= 1.0))
        return false;
    return preset_structs_polish_is_valid(member(d, "polish"));
}

bool preset_io_vocal_chain_is_valid(const cJSON* d)
{
    // Must come first, because the next line follows "effect_uid" without testing it.
    if (!preset_io_vocal_chain_settings_are_valid(d))
        return false;
    const char* uid = member(d, "effect_uid")->valuestring;
    // A known factory effect needs no preset of its own in the document. With any other uid, the
    // same document must also pass as a complete preset.
    for (const char* known : FACTORY_EFFECT_UIDS)
        if (std::strcmp(uid, known) == 0)
            return true;
    return preset_io_preset_is_valid(d);
}

bool preset_io_get_clamp_factor_midpoint(const cJSON* d, float* out)
{
    const cJSON* num_voices = member(d, "numVoices");
    const cJSON* voices = member(d, "voices");
    // Usable on documents that have not been checked, so it tests for itself what it needs. On
    // failure out is left untouched.
    if (!out || !cJSON_IsNumber(num_voices) || !(num_voices->valuedouble >= 1.0 && num_voices->valuedouble <= 8.0)
        || !cJSON_IsArray(voices))
        return false;
    const int n = preset_structs_number_to_int(num_voices->valuedouble);
    if (array_size(voices) < n)
        return false;
    float clamps[TESMAR_MAX_VOICES];
    const cJSON* v = voices->child;
    for (int i = 0; i < n; ++i, v = v->next) {
        const cJSON* clamp = member(v, "clampFactor");
        // One voice without a clamp factor makes the midpoint undefined, so the whole request
        // fails and the voice is not passed over.
        if (!cJSON_IsNumber(clamp))
            return false;
        clamps[i] = preset_structs_number_to_float(clamp->valuedouble);
    }
    *out = pitch_correction_get_clamp_factor_midpoint(clamps, n);
    return true;
}

cJSON* preset_io_serialize_vocal_chain(const engine_api_state* engine, const polish_t* chain)
{
    if (!engine || !engine->current_preset) {
        LOG_AT(1, "invalid pointer supplied");
        return nullptr;
    }
    cJSON* polish = nullptr;
    if (chain) {
        polish = polish_pipeline_serialize(chain);
        // A chain that cannot be written fails the whole call, so that no document is returned
        // that silently lacks its polish settings.
        if (!polish)
            return nullptr;
    }
    // Hands over ownership of polish, which is why nothing is deleted here. Without a chain it is
    // null and the document has no "polish" member.
    return preset_io_serialize_with_polish(engine, polish);
}
