// Loading presets into the engine, reading them, writing them back, chain presets.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "preset_test_support.h"
#include "support/alloc_counter.h"
#include "vocoder/log.h"

using namespace preset_test;

namespace {

// Walks the child list, so the names come back in document order with duplicates kept, which is
// what the order tests compare. A null object gives an empty list. Pass an object, not an array:
// array elements have no name, and a std::string cannot be built from a null pointer.
std::vector<std::string> member_names(const cJSON* object)
{
    std::vector<std::string> names;
    for (const cJSON* m = object ? object->child : nullptr; m; m = m->next)
        names.push_back(m->string);
    return names;
}

// Raises the log threshold to 5 for the scope of a test that provokes errors. The destructor puts
// back 2 rather than the level found at construction, so a nested instance would end the quiet
// early. Declared before the fixture, it outlives it.
struct quiet_log {
    quiet_log() { log_set_level(5); }
    ~quiet_log() { log_set_level(2); }
};

}  // namespace

TEST(PresetLoad, ResultCodes)
{
    quiet_log quiet;
    engine_fixture f;
    EXPECT_EQ(PRESET_LOADED, preset_io_load_preset_from_json_string(f.engine, minimal_preset_text()));
    // The text stops where a value must follow, so parsing fails. A null text on the next line
    // gets the same code as broken text.
    EXPECT_EQ(PRESET_NOT_JSON, preset_io_load_preset_from_json_string(f.engine, "{\"numVoices\": "));
    EXPECT_EQ(PRESET_NOT_JSON, preset_io_load_preset_from_json_string(f.engine, nullptr));
    // Both texts parse, so the code moves from PRESET_NOT_JSON to PRESET_INVALID: the first has
    // none of the members a preset needs and the second has an array at its root.
    EXPECT_EQ(PRESET_INVALID, preset_io_load_preset_from_json_string(f.engine, "{}"));
    EXPECT_EQ(PRESET_INVALID, preset_io_load_preset_from_json_string(f.engine, "[1, 2]"));

    const std::string path = source_path("tests/presets/roundtrip/glottal_voices.json");
    EXPECT_EQ(PRESET_LOADED, preset_io_load_preset_from_file(f.engine, path.c_str()));
    EXPECT_EQ(PRESET_UNREADABLE, preset_io_load_preset_from_file(f.engine, "/nonexistent/preset.json"));
    // mkstemp overwrites the six X characters with the name it chose, so this must be a writable
    // array and not a pointer to a literal. The same array then names the file for the load and
    // for unlink.
    char not_json[] = "/tmp/lumora_not_json_XXXXXX";
    const int fd = mkstemp(not_json);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, write(fd, "nope!", 5));
    close(fd);
    // The file exists and can be read, yet text that does not parse is reported as
    // PRESET_UNREADABLE. The string loader has a separate code, PRESET_NOT_JSON, for the same kind
    // of content, so callers cannot treat the two alike.
    EXPECT_EQ(PRESET_UNREADABLE, preset_io_load_preset_from_file(f.engine, not_json));
    unlink(not_json);
    char invalid[] = "/tmp/lumora_invalid_XXXXXX";
    const int fd2 = mkstemp(invalid);
    ASSERT_GE(fd2, 0);
    ASSERT_EQ(2, write(fd2, "{}", 2));
    close(fd2);
    // Once the content parses, the file loader agrees with the string loader: an empty object is
    // PRESET_INVALID.
    EXPECT_EQ(PRESET_INVALID, preset_io_load_preset_from_file(f.engine, invalid));
    unlink(invalid);

    // The text is a good preset, so the null engine alone causes the refusal. It shares the code
    // of an invalid document.
    EXPECT_EQ(PRESET_INVALID, preset_io_load_preset_from_json_string(nullptr, minimal_preset_text()));
    EXPECT_EQ(PRESET_INVALID, preset_io_load_preset_from_cjson(nullptr, nullptr));
}

// A rejected document must not change the preset in part. The engine first gets a known preset,
// its written text is kept, and that text is compared again after each refusal, so a loader that
// copied fields before it finished validating would show up here.
TEST(PresetLoad, RejectedDocumentLeavesTheWrittenPresetByteIdentical)
{
    quiet_log quiet;
    engine_fixture f;
    ASSERT_EQ(PRESET_LOADED, f.load(read_file(source_path("tests/presets/roundtrip/voices_and_groups.json"))));
    const std::string before = f.text();
    ASSERT_FALSE(before.empty());

    const std::string full = read_file(source_path("tests/presets/roundtrip/fm_voices.json"));
    // All four parse as JSON, including the bare null, so it is validation that has to turn them
    // down.
    std::vector<std::string> rejected = {"{}", "[]", "null", "{\"numVoices\": 1}"};
    // A full preset spoilt in one place, late in the document.
    const std::pair<const char*, const char*> spoils[] = {
        {"\"tempo\": 96.5", "\"tempo\": -1"},
        {"\"eq_preset\": 0", "\"eq_preset\": 2.5"},
        {"\"polish\": {", "\"group2\": 7, \"polish\": {"},
        {"\"polish\": {", "\"group2\": {}, \"polish\": {"},
        {"\"polish\": {", "\"x\": 1e999, \"polish\": {"},
    };
    // Each pair replaces the first match of its left text in a copy of the good preset. The pairs
    // anchored at polish put a new member in front of it, which keeps the JSON well formed. The
    // number 1e999 is beyond the range of a double.
    for (const auto& [from, to] : spoils) {
        std::string text = full;
        const size_t at = text.find(from);
        // The search texts must occur in fm_voices.json exactly as spelled, spaces included. If
        // that file is reformatted the test stops here instead of loading an unspoilt preset.
        ASSERT_NE(std::string::npos, at) << from;
        text.replace(at, std::strlen(from), to);
        rejected.push_back(text);
    }
    for (const std::string& text : rejected) {
        json_ptr doc = parse(text);
        // Proves that the text parses, so the PRESET_INVALID below comes from the check of the
        // content and not from a syntax error.
        ASSERT_TRUE(doc) << text.substr(0, 40);
        EXPECT_EQ(PRESET_INVALID, preset_io_load_preset_from_cjson(f.engine, doc.get()));
        // The same content goes through both entry points, since a caller may hand over a parsed
        // document or plain text.
        EXPECT_EQ(PRESET_INVALID, preset_io_load_preset_from_json_string(f.engine, text.c_str()));
        EXPECT_EQ(before, f.text());
    }
}

TEST(PresetLoad, LoadingAParsedDocumentAllocatesNothing)
{
    engine_fixture f;
    for (const char* name : {"voices_and_groups", "glottal_voices", "fm_voices", "number_forms"}) {
        // Reading and parsing allocate, so they stay outside the counted statements. Inside are
        // just the load and the validity check, and a temporary string or container added to
        // either would fail the test.
        json_ptr doc = parse(read_file(source_path(std::string("tests/presets/roundtrip/") + name + ".json")));
        ASSERT_TRUE(doc);
        EXPECT_NO_ALLOCATIONS(EXPECT_EQ(PRESET_LOADED, preset_io_load_preset_from_cjson(f.engine, doc.get())));
        EXPECT_NO_ALLOCATIONS(EXPECT_TRUE(preset_io_preset_is_valid(doc.get())));
    }
}

TEST(PresetRead, TopLevelDefaultsAndTheWrittenVersion)
{
    engine_fixture f;
    ASSERT_EQ(PRESET_LOADED, f.load(minimal_preset_text()));
    const tesmar_preset* p = f.preset();
    // The record holds 10 after the load, while the document written at the end of this test
    // carries 16. The writer therefore puts out its own version and does not echo the loaded one.
    EXPECT_EQ(10, p->engineVersion);
    EXPECT_EQ(-1, p->presetSelectionIndex);
    EXPECT_EQ(-1, p->suggestedScaleIdx);
    EXPECT_EQ(-1, p->tonicPitchClass);
    EXPECT_EQ(110.0f, p->tempo);
    EXPECT_EQ(0.0f, p->levelAdjustment);
    EXPECT_EQ(0.08f, p->grooveTiming);
    EXPECT_EQ(1, p->usesPitchCorrection);
    EXPECT_EQ(1, p->group1Used);
    EXPECT_EQ(0, p->group2Used);
    EXPECT_EQ(1000.0f, p->group1->highFreqSmoothing);
    EXPECT_EQ(0.15915494f, p->group1->distortionPostGain);
    EXPECT_EQ(200.0f, p->group1->ringModUnvoicedFreqMul);
    json_ptr written(f.write());
    EXPECT_EQ(16, cJSON_GetObjectItem(written.get(), "engineVersion")->valueint);
}

TEST(PresetRead, VoicesBeyondTheCountAreIgnored)
{
    engine_fixture f;
    json_ptr doc = minimal_preset();
    cJSON* voices = cJSON_GetObjectItem(doc.get(), "voices");
    // The array ends up with three voices: the original, a copy with 10 sinusoids and a copy with
    // 11. The count set below is 2, so the copy with 11 lies past the end.
    for (int i = 0; i < 2; ++i) {
        // The second argument asks for a deep copy, so changing the copy leaves the first voice
        // alone. The array takes ownership when the copy is added.
        cJSON* copy = cJSON_Duplicate(voice0(doc.get()), 1);
        set_number(copy, "maxSinusoids", 10 + i);
        cJSON_AddItemToArray(voices, copy);
    }
    set_number(doc.get(), "numVoices", 2);
    ASSERT_EQ(PRESET_LOADED, f.load(doc.get()));
    EXPECT_EQ(2, f.preset()->numVoices);
    EXPECT_EQ(10, f.preset()->voices[1]->maxSinusoids);
    // The third voice shows the reset value 128 and not the 11 from the document, so entries past
    // numVoices are not read into the record.
    EXPECT_EQ(128, f.preset()->voices[2]->maxSinusoids);
    json_ptr written(f.write());
    EXPECT_EQ(2, cJSON_GetArraySize(cJSON_GetObjectItem(written.get(), "voices")));
}

TEST(PresetRead, AttackFollowsTheEvidenceThresholdWhenAbsent)
{
    engine_fixture f;
    const struct {
        double evidence;
        float attack;
    } cases[] = {{3, 0.125f}, {20, 1.0f}, {0, 0.001f}, {8, 1.0f}, {1, 0.0255f}, {6, 0.6f}};
    for (const auto& c : cases) {
        json_ptr doc = minimal_preset();
        set_number(voice0(doc.get()), "evidenceThreshold", c.evidence);
        ASSERT_EQ(PRESET_LOADED, f.load(doc.get()));
        const voice* v = f.preset()->voices[0];
        EXPECT_NEAR(c.attack, v->attackTime, 1e-6f) << c.evidence;
        // After a load the effective values equal the loaded ones. They part when something
        // changes the effective field later, as is done by hand further down.
        EXPECT_EQ(v->attackTime, v->effectiveAttackTime);
        EXPECT_EQ(static_cast<float>(c.evidence), v->evidenceThreshold);
        EXPECT_EQ(v->evidenceThreshold, v->effectiveEvidenceThreshold);
        // Written back unchanged, above 8 too.
        json_ptr written(f.write());
        cJSON* wv = voice0(written.get());
        // Thresholds 8 and 20 both give an attack of 1.0, so 20 could not be worked back from the
        // attack. The writer has to use the stored threshold as long as the attack has not moved.
        EXPECT_EQ(c.evidence, cJSON_GetObjectItem(wv, "evidenceThreshold")->valuedouble);
    }
    // Once the correction controls moved the attack, the written threshold stands for the attack in force.
    f.preset()->voices[0]->effectiveAttackTime = 0.2f;
    json_ptr written(f.write());
    EXPECT_EQ(4.0, cJSON_GetObjectItem(voice0(written.get()), "evidenceThreshold")->valuedouble);
    EXPECT_NEAR(0.2, cJSON_GetObjectItem(voice0(written.get()), "attackTime")->valuedouble, 1e-7);
    // A NaN compares false with every number, so it fits no range of the conversion from attack to
    // threshold. The written threshold must still be a usable number, here 8.
    f.preset()->voices[0]->effectiveAttackTime = NAN;
    json_ptr nan_written(f.write());
    EXPECT_EQ(8.0, cJSON_GetObjectItem(voice0(nan_written.get()), "evidenceThreshold")->valuedouble);
}

TEST(PresetRead, GroupsVoicesAndTheirFlags)
{
    engine_fixture f;
    json_ptr doc = minimal_preset();
    cJSON* v = voice0(doc.get());
    set_number(v, "synthesisType", 4);
    set_number(v, "resynthesisGroup", 1);
    set_number(v, "glottalSynthType", 9);
    // The copy is taken after the group was set, so both voices ask for group index 1. The
    // synthesis types are then made to differ, which is what separates their outcomes below.
    cJSON* second = cJSON_Duplicate(v, 1);
    set_number(second, "synthesisType", 2);
    set_number(second, "glottalSynthType", -1);
    cJSON_AddItemToArray(cJSON_GetObjectItem(doc.get(), "voices"), second);
    set_number(doc.get(), "numVoices", 2);
    ASSERT_EQ(PRESET_LOADED, f.load(doc.get()));
    const tesmar_preset* p = f.preset();
    // The document asked for index 1, but the loader overrides it for this voice of synthesis type
    // 4. The second voice, of type 2, keeps its 1. Indices count from 0, so index 0 is group1.
    EXPECT_EQ(0, p->voices[0]->resynthesisGroup) << "a glottal voice renders in group 1";
    EXPECT_EQ(1, p->voices[1]->resynthesisGroup);
    EXPECT_EQ(1, p->usesGlottalVoice);
    EXPECT_EQ(1, p->usesGlottalPulses);
    EXPECT_EQ(1, p->usesTdShifter);
    EXPECT_EQ(1, p->group1Used);
    // The second voice points at index 1, but a group counts as used here just when the document
    // supplies it. The writer follows the same rule and leaves group2 out.
    EXPECT_EQ(0, p->group2Used) << "no group2 in the document";
    json_ptr written(f.write());
    EXPECT_TRUE(cJSON_GetObjectItem(written.get(), "group1"));
    EXPECT_FALSE(cJSON_GetObjectItem(written.get(), "group2"));
}

TEST(PresetRead, GroupKeysAnyLetterCaseAndBothPlacesOfTheJitter)
{
    engine_fixture f;
    json_ptr doc = minimal_preset();
    cJSON* g1 = cJSON_GetObjectItem(doc.get(), "group1");
    // Written in capitals to show that group keys match in any letter case. The writer has its own
    // spelling, ringmodUnvoicedFreqMul, which relies on the same matching when it is loaded again.
    cJSON_AddNumberToObject(g1, "RINGMODUNVOICEDFREQMUL", 440);
    cJSON_AddNumberToObject(g1, "maxNoiseJitter", 3);
    // The copy is made after both additions, so group2 starts with the 440 and a jitter of 3. The
    // next line removes that jitter, which leaves group2 to take the document's 1.5 while group1
    // keeps its own 3.
    cJSON_AddItemToObject(doc.get(), "group2", cJSON_Duplicate(g1, 1));
    cJSON_DeleteItemFromObject(cJSON_GetObjectItem(doc.get(), "group2"), "maxNoiseJitter");
    set_number(doc.get(), "maxNoiseJitter", 1.5);
    set_number(doc.get(), "highFreqSmoothing", 700);
    ASSERT_EQ(PRESET_LOADED, f.load(doc.get()));
    const tesmar_preset* p = f.preset();
    EXPECT_EQ(440.0f, p->group1->ringModUnvoicedFreqMul);
    EXPECT_EQ(3.0f, p->group1->maxNoiseJitter) << "the group's own";
    EXPECT_EQ(1.5f, p->group2->maxNoiseJitter) << "the document's";
    // The value 700 stands at the top level of the document and reaches both groups.
    EXPECT_EQ(700.0f, p->group1->highFreqSmoothing);
    EXPECT_EQ(700.0f, p->group2->highFreqSmoothing);
}

TEST(PresetRead, LegacyFmTypesBecomeType12)
{
    engine_fixture f;
    // Type 7 in full; only listed fields change, every listed operator loses its LFO multipliers.
    json_ptr doc = minimal_preset();
    set_number(voice0(doc.get()), "synthesisType", 4);
    set_number(voice0(doc.get()), "glottalSynthType", 7);
    // The reference stays good through all the loads below because they fill the same record in
    // place. It would dangle if a load replaced the preset or its voices.
    fm_synth_params& fm = f.preset()->voices[0]->glottal->fm;
    // Every operator is seeded with values that are easy to recognise before the load. A field the
    // conversion does not set must still hold its seed afterwards.
    for (fm_operator_params& op : fm.operators) {
        op.coarseTuning = 5;
        op.fineTuning = 0.25f;
        op.hzTarget = 99.0f;
        op.modIndex = 42.0f;
        op.feedbackIndex = 0.5f;
        op.ampOutDb = -1.0f;
        op.lfoMulModIndex = 3.0f;
        op.lfoMulFb = 3.0f;
    }
    ASSERT_EQ(PRESET_LOADED, f.load(doc.get()));
    EXPECT_EQ(12, f.preset()->voices[0]->glottal->glottalSynthType);
    EXPECT_EQ(5, fm.fmArchType);
    struct expected_op {
        int tuning;
        float value;  // hzTarget or f0Mul
        float mod, fb, amp, lfo_mod, lfo_fb;
    };
    // A number equal to its seed marks a field the conversion left alone. The first operator gets
    // 1000 Hz and an output of -13 dB, but keeps the seeded modulation index 42, feedback 0.5 and
    // feedback LFO multiplier 3.
    const expected_op expected[5] = {
        {2, 1000.0f, 42.0f, 0.5f, -13.0f, 0.0f, 3.0f},
        {1, 0.995f, 6.0f, 0.5f, -1.0f, -7.0f, 3.0f},
        {2, 5000.0f, 42.0f, 0.5f, -26.0f, 0.0f, 3.0f},
        {1, 1.005f, 15.0f, 0.02f, -1.0f, 8.0f, 0.0f},
        {1, 1.0f, 42.0f, 0.03f, -6.0f, 0.0f, 0.0f},
    };
    for (int i = 0; i < 5; ++i) {
        const fm_operator_params& op = fm.operators[i];
        SCOPED_TRACE("operator " + std::to_string(i + 1));
        EXPECT_EQ(expected[i].tuning, op.tuningType);
        // The tuning type decides which field holds the pitch: type 2 uses a fixed frequency in
        // hzTarget, while the other rows here use f0Mul.
        EXPECT_EQ(expected[i].value, op.tuningType == 2 ? op.hzTarget : op.f0Mul);
        EXPECT_EQ(expected[i].mod, op.modIndex);
        EXPECT_EQ(expected[i].fb, op.feedbackIndex);
        EXPECT_EQ(expected[i].amp, op.ampOutDb);
        EXPECT_EQ(expected[i].lfo_mod, op.lfoMulModIndex);
        EXPECT_EQ(expected[i].lfo_fb, op.lfoMulFb);
        EXPECT_EQ(5, op.coarseTuning);
        EXPECT_EQ(0.25f, op.fineTuning);
    }
    // The written voice is an FM voice of type 12 that loads again to the same operators.
    json_ptr written(f.write());
    cJSON* wv = voice0(written.get());
    EXPECT_EQ(12, cJSON_GetObjectItem(wv, "glottalSynthType")->valueint);
    // A copy by value is needed, because fm refers to the live record and the load two lines down
    // overwrites it. With a reference the loop would compare the operators with themselves.
    const fm_synth_params before = fm;
    char* text = cjson_print_formatted(written.get());
    ASSERT_EQ(PRESET_LOADED, f.load(std::string(text)));
    // The printed text belongs to the caller. The load was given a std::string copy, so the buffer
    // can go now.
    cJSON_free(text);
    for (int i : {0, 1, 2, 3, 4}) {  // every operator is in use in architecture 5
        EXPECT_EQ(before.operators[i].f0Mul, fm.operators[i].f0Mul);
        EXPECT_EQ(before.operators[i].hzTarget, fm.operators[i].hzTarget);
    }

    // The architecture of every legacy type.
    const int arch[8] = {0, 0, 2, 3, 4, 5, 6, 5};
    for (int type = 2; type <= 7; ++type) {
        set_number(voice0(doc.get()), "glottalSynthType", type);
        ASSERT_EQ(PRESET_LOADED, f.load(doc.get()));
        EXPECT_EQ(12, f.preset()->voices[0]->glottal->glottalSynthType) << type;
        EXPECT_EQ(arch[type], fm.fmArchType) << type;
    }
    // The lambda runs at once: it loads type 4 and returns the multiplier of the third operator.
    // It reads fm after the load, so it sees the new value.
    EXPECT_FLOAT_EQ(8.013f, [&] {
        set_number(voice0(doc.get()), "glottalSynthType", 4);
        f.load(doc.get());
        return fm.operators[2].f0Mul;
    }());
}

TEST(PresetWrite, MembersInTheirOrder)
{
    engine_fixture f;
    ASSERT_EQ(PRESET_LOADED, f.load(read_file(source_path("tests/presets/roundtrip/glottal_voices.json"))));
    json_ptr written(f.write());
    // The extra parentheses keep the commas of the list from being taken as separate macro
    // arguments. Comparing whole lists fixes the number of members as well as their order, so a
    // new member must be added here in its place.
    EXPECT_EQ((std::vector<std::string>{"presetSelectionIndex", "numVoices", "tonicPitchClass", "suggestedScaleIdx",
                                        "presetScaleLength", "nrThreshold", "nrRatio", "levelAdjustment", "tempo",
                                        "engineVersion", "usesArp", "usesPitchCorrection", "sequencerLength",
                                        "grooveTiming", "highFreqSmoothing", "maxNoiseJitter", "voices", "group1",
                                        "polish"}),
              member_names(written.get()));
    // Both maxSinusoids and max_sinusoids are written, so neither can be dropped as a duplicate
    // without failing here.
    EXPECT_EQ((std::vector<std::string>{
                  "maxSinusoids", "synthesisType", "resynthesisGroup", "unvoicedGainDb", "hiPassNoiseGainDb",
                  "max_sinusoids", "voiceAdjustmentDb", "reverseGrain", "skipNoise", "vibratoStrategy",
                  "vibratoAmplitude", "vibratoFrequency", "vibratoAttackSec", "frequencyStrategy",
                  "stretchCoefficient", "harmRatios", "noiseShiftAmount", "formantStrategy", "formantPivot",
                  "formantMul", "formantConstant", "spectralEqType", "eqSpeed", "eqAmount", "eq", "attackTime",
                  "evidenceThreshold", "clampFactor", "panningType", "panLfoSpeed", "panLfoAmount", "panData",
                  "harmonicEq", "harmony", "sequencer", "glottalSynthType", "glottalSynthParams", "lfoType",
                  "lfoFreq", "lfoOnsetTime"}),
              member_names(voice0(written.get())));
    EXPECT_EQ((std::vector<std::string>{"glottalJitter", "glottalShimmer", "rdWiggle", "numAmpRandoms",
                                        "maxRandAmpMul", "gciAmpMul", "gciSpeedChange", "glottalMovAvgNum",
                                        "filteredDiffMul", "iirShapeCoef", "shapedNoiseMaxMul", "shapedNoiseMinMul",
                                        "secondaryGciAmp", "subharmonicAmp", "subharmonicOrder", "tremorMaxFreqHz",
                                        "tremorDepthSemitones", "vocalFryAmount"}),
              member_names(cJSON_GetObjectItem(voice0(written.get()), "glottalSynthParams")));
    // The group has its own vibratoFrequency and maxNoiseJitter although members of the same names
    // stand in the voice and at the top level. They are separate values at separate levels.
    EXPECT_EQ((std::vector<std::string>{
                  "busGain", "distortionOn", "distortionFunction", "distortionMultiplier", "distortionPostGain",
                  "chopperOn", "gateAttackTime", "gateHoldTime", "gateReleaseTime", "gateSequencer",
                  "gateSequencerLength", "ringModEnabled", "ringModF0Mul", "ringmodUnvoicedFreqMul", "vibratoEnabled",
                  "vibratoFrequency", "vibratoDepth", "stereoDelaySend", "chorusEnabled", "chorusLfoPeriodBeats",
                  "chorusLfoDepthSec", "chorusFbLeftDb", "chorusFbRightDb", "chorusWetMixLeftDb",
                  "chorusWetMixRightDb", "vtfAlterationAlgo", "vtfMultiplier", "formantExponential",
                  "maxNoiseJitter"}),
              member_names(cJSON_GetObjectItem(written.get(), "group1")));
    EXPECT_EQ((std::vector<std::string>{"compressor_preset", "eq_preset", "reverb_preset", "custom_reverb_preset",
                                        "de_esser_preset", "custom_de_esser_preset", "delay_preset",
                                        "custom_delay_preset"}),
              member_names(cJSON_GetObjectItem(written.get(), "polish")));
}

TEST(PresetWrite, ValuesInForceAndIntegersAsIntegers)
{
    engine_fixture f;
    ASSERT_EQ(PRESET_LOADED, f.load(read_file(source_path("tests/presets/roundtrip/scale_and_spelling.json"))));
    // Key, scale and tempo are changed in the engine and not in the record, so the numbers checked
    // below can show that the writer asks the engine. The setters run before set_tesmar_preset,
    // which works out the harmony for the scale then in force.
    engine_api_set_key(f.engine, &all_keys[5]);
    engine_api_set_scale(f.engine, &all_scales[3]);  // five degrees
    engine_api_set_tempo(f.engine, 93.0f);
    set_tesmar_preset(f.engine, f.preset());
    // Only the effective clamp factor is changed. The writer must give 0.25 and not the stored
    // clampFactor, and 0.25 is exact in binary, so the comparison below can be exact.
    f.preset()->voices[0]->effectiveClampFactor = 0.25f;
    const std::string text = f.text();
    json_ptr written = parse(text);
    EXPECT_EQ(5, cJSON_GetObjectItem(written.get(), "tonicPitchClass")->valueint);
    EXPECT_EQ(3, cJSON_GetObjectItem(written.get(), "suggestedScaleIdx")->valueint);
    EXPECT_EQ(5, cJSON_GetObjectItem(written.get(), "presetScaleLength")->valueint);
    EXPECT_EQ(93.0, cJSON_GetObjectItem(written.get(), "tempo")->valuedouble);
    EXPECT_EQ(0.25, cJSON_GetObjectItem(voice0(written.get()), "clampFactor")->valuedouble);
    // The stored steps for five degrees, as the preset was written for five.
    cJSON* harmony = cJSON_GetObjectItem(voice0(written.get()), "harmony");
    // The harmony is written from the stored steps, not from the scaled ones. That matches the
    // written scale length of 5: a later load can rescale from the same basis.
    const int stored[12] = {2, 4, -3, 10, -10, 1, 0, 5, -5, 40, -40, 3};
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(stored[k], cJSON_GetArrayItem(harmony, k)->valueint);
    // Checked on the text, because a parsed number no longer shows how it was spelled: floats
    // carry six decimals and integers no decimal point.
    EXPECT_NE(std::string::npos, text.find("\"clampFactor\":\t0.250000,"));
    EXPECT_NE(std::string::npos, text.find("\"numVoices\":\t2,"));
}

TEST(PresetWrite, AllocationFailureIsNoHalfDocument)
{
    // A null polish is simply left out; a missing engine writes nothing and frees the polish.
    engine_fixture f;
    json_ptr without(preset_io_serialize_vocal_chain(f.engine, nullptr));
    ASSERT_TRUE(without);
    EXPECT_FALSE(cJSON_GetObjectItem(without.get(), "polish"));
    // The new object is passed without keeping a pointer, so the callee has to take ownership even
    // when it returns null.
    EXPECT_EQ(nullptr, preset_io_serialize_with_polish(nullptr, cJSON_CreateObject()));
    EXPECT_EQ(nullptr, preset_io_serialize_vocal_chain(nullptr, nullptr));
}

TEST(PresetConvert, StringToAFreshPreset)
{
    quiet_log quiet;
    tesmar_preset* p = preset_io_convert_string_to_preset(minimal_preset_text());
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1, p->numVoices);
    EXPECT_EQ(0.8f, p->voices[0]->clampFactor);
    // The converter fills a new record and does not run the reset. Voices missing from the
    // document stay zeroed, so this one holds 0 where an engine load would leave the reset value
    // 0.9.
    EXPECT_EQ(0.0f, p->voices[1]->clampFactor) << "no reset values";
    // The converted preset belongs to the caller. The two failures below return null, so there is
    // nothing to destroy and no way to tell broken text from an invalid preset.
    tesmar_preset_destroy(p);
    EXPECT_EQ(nullptr, preset_io_convert_string_to_preset("{"));
    EXPECT_EQ(nullptr, preset_io_convert_string_to_preset("{}"));
}

TEST(PresetChain, SettingsAndEffectUids)
{
    // The two flags differ in what they ask about the uid. The settings check looks at its form,
    // so unknown_effect passes; the chain check also wants a known effect or a full preset. A uid
    // of 40 characters is too long, while 39 two-byte characters pass, so characters are counted
    // and not bytes.
    const struct {
        const char* text;
        bool settings_valid;
        bool chain_valid;
    } cases[] = {
        {R"({"effect_uid": "hard_tune", "polish": {}})", true, true},
        {R"({"effect_uid": "bypass", "polish": {}, "id": "0aF9", "pitch_correction_strength": null})", true, true},
        {R"({"effect_uid": "unknown_effect", "polish": {}})", true, false},
        {R"({"effect_uid": "hard_tune"})", false, false},
        {R"({"effect_uid": "", "polish": {}})", false, false},
        {R"({"effect_uid": "0123456789012345678901234567890123456789", "polish": {}})", false, false},
        {R"({"effect_uid": "ééééééééééééééééééééééééééééééééééééééé", "polish": {}})",
         true, false},  // 39 characters in 78 bytes
        {R"({"effect_uid": "hard_tune", "polish": {}, "id": "12345678901234567"})", false, false},
        {R"({"effect_uid": "hard_tune", "polish": {}, "id": "xyz"})", false, false},
        {R"({"effect_uid": "hard_tune", "polish": {}, "pitch_correction_strength": 1.5})", false, false},
        {R"({"effect_uid": "hard_tune", "polish": {}, "pitch_correction_strength": 0.5})", true, true},
        {R"({"effect_uid": "hard_tune", "polish": {"reverb_preset": 7}})", false, false},
        {R"({"effect_uid": 7, "polish": {}})", false, false},
        {R"(["hard_tune"])", false, false},
    };
    for (const auto& c : cases) {
        json_ptr doc = parse(c.text);
        ASSERT_TRUE(doc) << c.text;
        EXPECT_EQ(c.settings_valid, preset_io_vocal_chain_settings_are_valid(doc.get())) << c.text;
        EXPECT_EQ(c.chain_valid, preset_io_vocal_chain_is_valid(doc.get())) << c.text;
    }
    // An unknown uid passes when the document is a full preset as well.
    json_ptr full = minimal_preset();
    cJSON_AddStringToObject(full.get(), "effect_uid", "my_own");
    // Polish is required for the settings part, as the case without it shows. With it in place,
    // my_own is accepted because the rest of the document is a full preset.
    cJSON_AddItemToObject(full.get(), "polish", cJSON_CreateObject());
    EXPECT_TRUE(preset_io_vocal_chain_is_valid(full.get()));
}

TEST(PresetChain, FactoryEffectUids)
{
    std::set<std::string> unique;
    for (const char* uid : FACTORY_EFFECT_UIDS) {
        // This must come before the std::string is built, since constructing one from a null
        // pointer is undefined.
        ASSERT_NE(nullptr, uid);
        const std::string s = uid;
        EXPECT_FALSE(s.empty());
        // The limit matches the settings check, where a uid of 40 characters is refused. These
        // names are plain ASCII, so bytes and characters agree.
        EXPECT_LE(s.size(), 39u);
        for (char c : s)
            EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c))
                        || c == '_')
                << s;
        unique.insert(s);
    }
    // The set merges repeated names, so replacing one uid with a copy of another lowers the count.
    // Adding or removing a factory effect means changing this number too.
    EXPECT_EQ(67u, unique.size());
    for (const char* starter : {"hard_tune", "natural_tune", "big_chorus", "super_vocoder", "clean", "bypass"})
        EXPECT_EQ(1u, unique.count(starter)) << starter;
}

TEST(PresetHelpers, ClampFactorMidpointAndParams)
{
    const struct {
        const char* text;
        bool ok;
        float midpoint;
    } cases[] = {
        {R"({"numVoices": 2, "voices": [{"clampFactor": 0.2}, {"clampFactor": 0.6}]})", true, 0.4f},
        {R"({"numVoices": 1, "voices": [{"clampFactor": 1.4}]})", true, 1.2f},
        {R"({"numVoices": 1, "voices": [{"clampFactor": -0.4}, {"clampFactor": 9}]})", true, -0.2f},
        {R"({"numVoices": 2, "voices": [{"clampFactor": -0.4}, {"clampFactor": 9}]})", true, 4.3f},
        {R"({"numVoices": 2, "voices": [{"clampFactor": 0.2}]})", false, 0},
        {R"({"numVoices": 2, "voices": [{"clampFactor": 0.2}, {}]})", false, 0},
        {R"({"numVoices": 0, "voices": []})", false, 0},
        {R"({"voices": [{"clampFactor": 0.2}]})", false, 0},
    };
    for (const auto& c : cases) {
        json_ptr doc = parse(c.text);
        float out = -1.0f;
        EXPECT_EQ(c.ok, preset_io_get_clamp_factor_midpoint(doc.get(), &out)) << c.text;
        // The output is compared just after a success. The failing cases make no promise about
        // what it holds.
        if (c.ok) {
            EXPECT_FLOAT_EQ(c.midpoint, out) << c.text;
        }
    }

    EXPECT_STREQ("numVoices", preset_io_get_params(0)[0].key);
    EXPECT_STREQ("synthesisType", preset_io_get_params(1)[0].key);
    EXPECT_STREQ("filteredDiffMul", preset_io_get_params(2)[0].key);
    EXPECT_STREQ("fmArchType", preset_io_get_params(3)[0].key);
    EXPECT_STREQ("operatorNumber", preset_io_get_params(4)[0].key);
    EXPECT_STREQ("distortionOn", preset_io_get_params(5)[0].key);
    // Compares pointers: an index outside the tables, here -3, gets the same table as 5 and not
    // null.
    EXPECT_EQ(preset_io_get_params(5), preset_io_get_params(-3));

    json_ptr doc = parse(R"({"a": 2.9, "b": -2.9, "c": "x"})");
    // Fractions are cut off towards zero, so 2.9 gives 2 and -2.9 gives -2, where rounding down
    // would give -3. A string value falls back to the default just like a missing key.
    EXPECT_EQ(2, get_int_param(doc.get(), "a", 7));
    EXPECT_EQ(-2, get_int_param(doc.get(), "b", 7));
    EXPECT_EQ(7, get_int_param(doc.get(), "c", 7));
    EXPECT_EQ(7, get_int_param(doc.get(), "missing", 7));
    EXPECT_EQ(2.9f, get_float_param(doc.get(), "A", 0.5f));
    EXPECT_EQ(0.5f, get_float_param(doc.get(), "missing", 0.5f));
}
