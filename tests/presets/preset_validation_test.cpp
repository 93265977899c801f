// The preset validator and the schema clamp.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "preset_test_support.h"

using namespace preset_test;

namespace {

// Checks the preset validator and the clamp on small edits of one valid document. Helpers build FM
// operators and voices or append a voice; the table gives each row a fresh minimal preset, applies
// its change and expects the same verdict from two validator functions. Further tests cover huge
// numbers in text, the node limit and the wording of a reported problem. The clamp tests show
// which values are brought into range and that a value of the wrong type is left alone. A cJSON
// item made by a helper has no owner until it is added to a document.
cJSON* fm_operator(int number, int tuning, const char* tuning_key, const char* second_key = nullptr)
{
    cJSON* op = cJSON_CreateObject();
    cJSON_AddNumberToObject(op, "operatorNumber", number);
    cJSON_AddNumberToObject(op, "tuningType", tuning);
    if (tuning_key)
        cJSON_AddNumberToObject(op, tuning_key, 1);
    if (second_key)
        cJSON_AddNumberToObject(op, second_key, 0.5);
    return op;
}

// Makes voice 0 an FM voice whose operators are given.
void make_fm_voice(cJSON* doc, std::vector<cJSON*> operators)
{
    cJSON* v = voice0(doc);
    // Types 4 and 12 together make the validator ask for FM parameters; a later row sets just
    // these two and fails for want of the object.
    set_number(v, "synthesisType", 4);
    set_number(v, "glottalSynthType", 12);
    cJSON* fm = cJSON_CreateObject();
    cJSON_AddNumberToObject(fm, "fmArchType", 4);
    cJSON* ops = cJSON_AddArrayToObject(fm, "operators");
    for (cJSON* op : operators)
        cJSON_AddItemToArray(ops, op);
    cJSON* settings = cJSON_CreateObject();
    cJSON_AddItemToObject(settings, "fmVoiceParams", fm);
    set(v, "glottalSynthParams", settings);
}

// Leaves numVoices alone, so a row can set the stated count and the real number of voices
// independently. The copy is deep because a cJSON item can sit in only one parent.
void add_voice_copy(cJSON* doc)
{
    cJSON_AddItemToArray(cJSON_GetObjectItem(doc, "voices"), cJSON_Duplicate(voice0(doc), 1));
}

// One row of the table: `change` edits a fresh minimal preset, and `name` identifies the row when
// an expectation fails.
struct validation_case {
    const char* name;
    bool valid;
    std::function<void(cJSON*)> change;
};

}  // namespace

// Rows often come in pairs on both sides of a rule. With presetScaleLength 7 the harmony limit is
// 8 × 7 = 56, so 56 passes while 57 and -57 fail. numVoices may be smaller than the number of
// items but not larger, and items beyond it are not checked, so even a string passes there.
TEST(PresetValidation, Table)
{
    const std::vector<validation_case> cases = {
        {"the minimal preset", true, [](cJSON*) {}},
        // voice count against the items
        {"numVoices 3 with one voice", false, [](cJSON* d) { set_number(d, "numVoices", 3); }},
        {"numVoices 2 with two voices", true,
         [](cJSON* d) { set_number(d, "numVoices", 2); add_voice_copy(d); }},
        {"numVoices 2 with three voices", true,
         [](cJSON* d) { set_number(d, "numVoices", 2); add_voice_copy(d); add_voice_copy(d); }},
        {"numVoices 9", false, [](cJSON* d) { set_number(d, "numVoices", 9); }},
        {"numVoices 1.5", false, [](cJSON* d) { set_number(d, "numVoices", 1.5); }},
        {"a voice beyond numVoices may be anything", true,
         [](cJSON* d) { cJSON_AddItemToArray(cJSON_GetObjectItem(d, "voices"), cJSON_CreateString("x")); }},
        // harmony limit: 8 × presetScaleLength
        {"harmony 56 with 7 degrees", true,
         [](cJSON* d) { cJSON_ReplaceItemInArray(cJSON_GetObjectItem(voice0(d), "harmony"), 3, cJSON_CreateNumber(56)); }},
        {"harmony 57 with 7 degrees", false,
         [](cJSON* d) { cJSON_ReplaceItemInArray(cJSON_GetObjectItem(voice0(d), "harmony"), 3, cJSON_CreateNumber(57)); }},
        {"harmony -57 with 7 degrees", false,
         [](cJSON* d) { cJSON_ReplaceItemInArray(cJSON_GetObjectItem(voice0(d), "harmony"), 0, cJSON_CreateNumber(-57)); }},
        {"harmony 9 with 1 degree", false,
         [](cJSON* d) {
             set_number(d, "presetScaleLength", 1);
             cJSON_ReplaceItemInArray(cJSON_GetObjectItem(voice0(d), "harmony"), 0, cJSON_CreateNumber(9));
         }},
        // required keys, ranges and types
        {"no tempo", false, [](cJSON* d) { cJSON_DeleteItemFromObject(d, "tempo"); }},
        {"tempo 0", false, [](cJSON* d) { set_number(d, "tempo", 0); }},
        {"tempo 0.001", true, [](cJSON* d) { set_number(d, "tempo", 0.001); }},
        {"tempo as text", false, [](cJSON* d) { set(d, "tempo", cJSON_CreateString("120")); }},
        {"synthesisType true", false, [](cJSON* d) { set(voice0(d), "synthesisType", cJSON_CreateTrue()); }},
        {"synthesisType 2.5", false, [](cJSON* d) { set_number(voice0(d), "synthesisType", 2.5); }},
        {"maxSinusoids 100.5 (a number row)", true, [](cJSON* d) { set_number(voice0(d), "maxSinusoids", 100.5); }},
        {"clampFactor 1.00000005 (1 in single precision)", true,
         [](cJSON* d) { set_number(voice0(d), "clampFactor", 1.00000005); }},
        {"clampFactor 1.001", false, [](cJSON* d) { set_number(voice0(d), "clampFactor", 1.001); }},
        {"voices an object", false, [](cJSON* d) { set(d, "voices", cJSON_CreateObject()); }},
        {"a voice that is an array", false,
         [](cJSON* d) { cJSON_ReplaceItemInArray(cJSON_GetObjectItem(d, "voices"), 0, cJSON_CreateArray()); }},
        {"eq with 59 items", false, [](cJSON* d) { cJSON_DeleteItemFromArray(cJSON_GetObjectItem(voice0(d), "eq"), 0); }},
        {"eq holding text", false,
         [](cJSON* d) { cJSON_ReplaceItemInArray(cJSON_GetObjectItem(voice0(d), "eq"), 5, cJSON_CreateString("0")); }},
        {"eq an object", false, [](cJSON* d) { set(voice0(d), "eq", cJSON_CreateObject()); }},
        {"harmRatios with 33 items", false,
         [](cJSON* d) {
             cJSON* a = cJSON_AddArrayToObject(voice0(d), "harmRatios");
             for (int i = 0; i < 33; ++i)
                 cJSON_AddItemToArray(a, cJSON_CreateNumber(i));
         }},
        {"panning without its LFO keys", false, [](cJSON* d) { set_number(voice0(d), "panningType", 2); }},
        {"panning with its LFO keys", true,
         [](cJSON* d) {
             // Type 2 makes both LFO keys required; the row before sets the same type without them
             // and fails.
             set_number(voice0(d), "panningType", 2);
             set_number(voice0(d), "panLfoSpeed", 1);
             set_number(voice0(d), "panLfoAmount", 1);
         }},
        {"glottalSynthParams an array", false, [](cJSON* d) { set(voice0(d), "glottalSynthParams", cJSON_CreateArray()); }},
        {"glottal setting out of range in glottalSynthParams", false,
         [](cJSON* d) {
             cJSON* g = cJSON_CreateObject();
             cJSON_AddNumberToObject(g, "glottalJitter", 2);
             set(voice0(d), "glottalSynthParams", g);
         }},
        {"glottal setting out of range on the voice", false,
         [](cJSON* d) { set_number(voice0(d), "rdWiggle", 3); }},
        {"glottal setting on the voice is ignored beside glottalSynthParams", true,
         [](cJSON* d) {
             // The row before shows that 3 fails here on its own. Beside glottalSynthParams, even
             // an empty one, the setting on the voice is not looked at.
             set_number(voice0(d), "rdWiggle", 3);
             set(voice0(d), "glottalSynthParams", cJSON_CreateObject());
         }},
        // FM voices
        {"FM voice with five operators", true,
         [](cJSON* d) {
             // The operators cover three tuning types: 0 needs coarseTuning and fineTuning, 1
             // needs f0Mul, and 2 needs hzTarget.
             make_fm_voice(d, {fm_operator(1, 0, "coarseTuning", "fineTuning"), fm_operator(2, 1, "f0Mul"),
                               fm_operator(3, 2, "hzTarget"), fm_operator(4, 1, "f0Mul"), fm_operator(5, 1, "f0Mul")});
         }},
        {"FM voice with six operators", false,
         [](cJSON* d) {
             // The sixth operator repeats number 1, since number 6 is rejected by a row of its own
             // and would hide the count as the cause.
             make_fm_voice(d, {fm_operator(1, 1, "f0Mul"), fm_operator(2, 1, "f0Mul"), fm_operator(3, 1, "f0Mul"),
                               fm_operator(4, 1, "f0Mul"), fm_operator(5, 1, "f0Mul"), fm_operator(1, 1, "f0Mul")});
         }},
        {"semitone operator without fineTuning", false,
         [](cJSON* d) { make_fm_voice(d, {fm_operator(1, 0, "coarseTuning")}); }},
        {"f0 operator without f0Mul", false, [](cJSON* d) { make_fm_voice(d, {fm_operator(2, 1, "hzTarget")}); }},
        {"frequency operator without hzTarget", false, [](cJSON* d) { make_fm_voice(d, {fm_operator(3, 2, "f0Mul")}); }},
        {"operator number 6", false, [](cJSON* d) { make_fm_voice(d, {fm_operator(6, 1, "f0Mul")}); }},
        {"FM voice without glottalSynthParams", false,
         [](cJSON* d) {
             set_number(voice0(d), "synthesisType", 4);
             set_number(voice0(d), "glottalSynthType", 12);
         }},
        {"FM voice without operators", false,
         [](cJSON* d) {
             // The empty operator list is built first and then removed, which leaves fmVoiceParams
             // with its fmArchType but no "operators" key.
             make_fm_voice(d, {});
             cJSON_DeleteItemFromObject(cJSON_GetObjectItem(cJSON_GetObjectItem(voice0(d), "glottalSynthParams"),
                                                            "fmVoiceParams"),
                                        "operators");
         }},
        {"legacy FM type needs no FM object", true, [](cJSON* d) { set_number(voice0(d), "glottalSynthType", 7); }},
        // groups and the distortion rule
        {"group1 not an object", false, [](cJSON* d) { set(d, "group1", cJSON_CreateNumber(1)); }},
        {"group2 without chopperOn", false,
         [](cJSON* d) {
             // The minimal preset passes without a group2, but one that is present needs its
             // chopperOn.
             cJSON* g = cJSON_Duplicate(cJSON_GetObjectItem(d, "group1"), 1);
             cJSON_DeleteItemFromObject(g, "chopperOn");
             cJSON_AddItemToObject(d, "group2", g);
         }},
        {"distortion 5 with multiplier 0.005", false,
         [](cJSON* d) {
             // Function 5 has a lower limit of 0.01 for the multiplier, the value to which the
             // clamp test below raises this same 0.005.
             set_number(cJSON_GetObjectItem(d, "group1"), "distortionFunction", 5);
             set_number(cJSON_GetObjectItem(d, "group1"), "distortionMultiplier", 0.005);
         }},
        {"distortion 4 with multiplier 0.01", true,
         [](cJSON* d) {
             set_number(cJSON_GetObjectItem(d, "group1"), "distortionFunction", 4);
             set_number(cJSON_GetObjectItem(d, "group1"), "distortionMultiplier", 0.01);
         }},
        {"distortion 6 with multiplier 40.5", false,
         [](cJSON* d) {
             // Function 6 has an upper limit of 40: 40.5 fails here, and the clamp test lowers 900
             // to 40.
             set_number(cJSON_GetObjectItem(d, "group1"), "distortionFunction", 6);
             set_number(cJSON_GetObjectItem(d, "group1"), "distortionMultiplier", 40.5);
         }},
        {"group jitter out of range", false,
         [](cJSON* d) { set_number(cJSON_GetObjectItem(d, "group1"), "maxNoiseJitter", 11); }},
        // polish
        {"polish not an object", false, [](cJSON* d) { set(d, "polish", cJSON_CreateArray()); }},
        {"polish compressor 6", false,
         [](cJSON* d) {
             cJSON* p = cJSON_CreateObject();
             cJSON_AddNumberToObject(p, "compressor_preset", 6);
             set(d, "polish", p);
         }},
        // numbers and size
        {"a number beyond the float range in an unknown member", false,
         [](cJSON* d) { cJSON_AddNumberToObject(d, "somethingElse", 3.5e38); }},
        {"the largest float", true, [](cJSON* d) { cJSON_AddNumberToObject(d, "somethingElse", 3.4028234663852886e38); }},
        {"70,000 array items", false,
         [](cJSON* d) {
             // Unknown members count toward the node limit too, and 70,000 items exceed the 65,536
             // nodes allowed for the whole document.
             cJSON* a = cJSON_AddArrayToObject(d, "padding");
             for (int i = 0; i < 70000; ++i)
                 cJSON_AddItemToArray(a, cJSON_CreateNumber(0));
         }},
    };
    for (const validation_case& c : cases) {
        // The change functions edit the document in place, so a shared one would carry the damage
        // of one row into the next.
        json_ptr doc = minimal_preset();
        ASSERT_TRUE(doc);
        c.change(doc.get());
        EXPECT_EQ(c.valid, preset_io_preset_is_valid(doc.get())) << c.name;
        // Starts as not found, so the check itself has to set `found` for an invalid preset and
        // leave it alone for a valid one.
        preset_problem problem{};
        EXPECT_EQ(c.valid, preset_io_preset_check(doc.get(), &problem)) << c.name;
        EXPECT_EQ(!c.valid, problem.found) << c.name;
    }
}

// Overflow has two forms here: 1e400 is too large for a double and becomes infinity, while 1e39 is
// a finite double above the largest float, about 3.4e38. Parsing accepts both, so rejecting them
// falls to the validator.
TEST(PresetValidation, InfinityAndHugeNumbersFromTextFail)
{
    std::string text = minimal_preset_text();
    // Has to match the minimal text exactly: if `find` misses it, `replace` throws
    // std::out_of_range.
    const std::string tempo = "\"tempo\": 110";
    for (const char* bad : {"\"tempo\": 1e400", "\"tempo\": -1e400", "\"tempo\": 1e39"}) {
        std::string changed = text;
        changed.replace(changed.find(tempo), tempo.size(), bad);
        json_ptr doc = parse(changed);
        ASSERT_TRUE(doc) << bad;
        EXPECT_FALSE(preset_io_preset_is_valid(doc.get())) << bad;
        EXPECT_FALSE(preset_structs_numbers_are_finite(doc.get())) << bad;
    }
}

TEST(PresetValidation, NodeBudgetCountsEveryNode)
{
    // An object with one array of k numbers has k + 2 nodes.
    for (const auto& [items, within] : {std::pair{65534, true}, std::pair{65535, false}}) {
        json_ptr doc(cJSON_CreateObject());
        cJSON* a = cJSON_AddArrayToObject(doc.get(), "a");
        // Nulls are enough here, because the limit counts nodes whether or not they hold a number.
        for (int i = 0; i < items; ++i)
            cJSON_AddItemToArray(a, cJSON_CreateNull());
        // With the object and the array, 65,534 items make 65,536 nodes, which pass; one item more
        // makes 65,537 and fails.
        EXPECT_EQ(within, preset_structs_numbers_are_finite(doc.get())) << items;
    }
    EXPECT_TRUE(preset_structs_numbers_are_finite(nullptr));
}

// The message counts voices from 1: the item at array index 1 is reported as "voice 2".
TEST(PresetValidation, ProblemNamesThePlace)
{
    json_ptr doc = minimal_preset();
    add_voice_copy(doc.get());
    set_number(doc.get(), "numVoices", 2);
    cJSON* second = cJSON_GetArrayItem(cJSON_GetObjectItem(doc.get(), "voices"), 1);
    cJSON_DeleteItemFromObject(second, "eqAmount");
    preset_problem problem{};
    EXPECT_FALSE(preset_io_preset_check(doc.get(), &problem));
    EXPECT_STREQ("voice 2 is missing \"eqAmount\"", problem.text);

    json_ptr doc2 = minimal_preset();
    set_number(doc2.get(), "numVoices", 3);
    // Clears the first result, so the text compared below has to come from the second check.
    problem = {};
    EXPECT_FALSE(preset_io_preset_check(doc2.get(), &problem));
    EXPECT_STREQ("preset has 1 voices in \"voices\" for \"numVoices\" 3", problem.text);
}

// Breaks several rules at once, clamps once and then expects a valid document. The clamp edits in
// place, so `v`, `eq` and `g`, taken beforehand, still show the results.
TEST(PresetClamp, BringsValuesIntoTheirRanges)
{
    json_ptr doc = minimal_preset();
    cJSON* v = voice0(doc.get());
    cJSON* eq = cJSON_GetObjectItem(v, "eq");
    // The list starts with 60 values and grows to 300. The clamp cuts it to 256 and lowers the
    // added 100s to 48.
    for (int i = 60; i < 300; ++i)
        cJSON_AddItemToArray(eq, cJSON_CreateNumber(100));  // beyond the count and the range
    set_number(v, "synthesisType", 3.6);
    // Just below 1.5, so it has to round to 1. In single precision it would become exactly 1.5 and
    // round to 2.
    set_number(v, "vibratoStrategy", 1.4999999999999998);
    set_number(v, "panningType", -0.5);
    set_number(v, "clampFactor", 7);
    cJSON_ReplaceItemInArray(cJSON_GetObjectItem(v, "harmony"), 0, cJSON_CreateNumber(60));
    set_number(doc.get(), "tempo", 0);
    cJSON* g = cJSON_GetObjectItem(doc.get(), "group1");
    set_number(g, "distortionFunction", 5);
    set_number(g, "distortionMultiplier", 0.005);
    // Makes sure the clamp has something to mend; otherwise the validity check after it would
    // prove nothing.
    ASSERT_FALSE(preset_io_preset_is_valid(doc.get()));

    EXPECT_TRUE(preset_io_clamp_preset(doc.get()));
    EXPECT_EQ(256, cJSON_GetArraySize(eq));
    EXPECT_EQ(48.0, cJSON_GetArrayItem(eq, 255)->valuedouble);
    EXPECT_EQ(4.0, cJSON_GetObjectItem(v, "synthesisType")->valuedouble);
    // cJSON keeps a number both as a double and as an int, so the clamp has to update the two
    // together.
    EXPECT_EQ(4, cJSON_GetObjectItem(v, "synthesisType")->valueint);
    EXPECT_EQ(1.0, cJSON_GetObjectItem(v, "vibratoStrategy")->valuedouble);
    EXPECT_EQ(0.0, cJSON_GetObjectItem(v, "panningType")->valuedouble);  // -0.5 rounds to -1, then 0
    EXPECT_EQ(1.0, cJSON_GetObjectItem(v, "clampFactor")->valuedouble);
    EXPECT_EQ(56.0, cJSON_GetArrayItem(cJSON_GetObjectItem(v, "harmony"), 0)->valuedouble);
    EXPECT_EQ(0.001, cJSON_GetObjectItem(doc.get(), "tempo")->valuedouble);
    EXPECT_EQ(0.01, cJSON_GetObjectItem(g, "distortionMultiplier")->valuedouble);
    EXPECT_TRUE(preset_io_preset_is_valid(doc.get()));
    EXPECT_FALSE(preset_io_clamp_preset(doc.get())) << "a clamped document needs nothing more";

    set_number(g, "distortionFunction", 6);
    set_number(g, "distortionMultiplier", 900);
    EXPECT_TRUE(preset_io_clamp_preset(doc.get()));
    EXPECT_EQ(40.0, cJSON_GetObjectItem(g, "distortionMultiplier")->valuedouble);
}

// Text in place of a number is not converted or replaced, and as nothing changed the call returns
// false. A null document gives false as well.
TEST(PresetClamp, LeavesWhatItCannotFix)
{
    json_ptr doc = minimal_preset();
    set(voice0(doc.get()), "clampFactor", cJSON_CreateString("high"));
    EXPECT_FALSE(preset_io_clamp_preset(doc.get()));
    EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(voice0(doc.get()), "clampFactor")));
    EXPECT_FALSE(preset_io_clamp_preset(nullptr));

    cJSON* item = cJSON_CreateNumber(2.5);
    // With 1 as the second argument the value is rounded to a whole number, halves going away from
    // zero: 2.5 gives 3 and -2.5 gives -3.
    EXPECT_TRUE(preset_structs_clamp_number(item, 1, 0, 10));
    EXPECT_EQ(3.0, item->valuedouble);
    cJSON_SetNumberValue(item, -2.5);
    EXPECT_TRUE(preset_structs_clamp_number(item, 1, -10, 10));
    EXPECT_EQ(-3.0, item->valuedouble);
    // The largest double below 0.5. Adding 0.5 and rounding down would give 1, because the sum
    // itself rounds up to 1.0; the expected result is 0.
    cJSON_SetNumberValue(item, 0.49999999999999994);
    EXPECT_TRUE(preset_structs_clamp_number(item, 1, -10, 10));
    EXPECT_EQ(0.0, item->valuedouble);
    cJSON_Delete(item);
}
