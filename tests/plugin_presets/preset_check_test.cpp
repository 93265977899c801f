// The preset check: every verdict and message against a golden table, built from a small valid
// preset with one change each.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PresetCheck.h"
#include "presets/preset_test_support.h"

using Lumora::PresetCheck;
using namespace preset_test;

namespace
{
using Status = PresetCheck::Status;

cJSON* numbers (std::initializer_list<double> values)
{
    cJSON* array = cJSON_CreateArray();
    for (double v : values)
        cJSON_AddItemToArray (array, cJSON_CreateNumber (v));
    return array;
}

cJSON* repeated (double value, int count)
{
    cJSON* array = cJSON_CreateArray();
    for (int i = 0; i < count; ++i)
        cJSON_AddItemToArray (array, cJSON_CreateNumber (value));
    return array;
}

cJSON* fmOperator (int number, int tuning, std::initializer_list<const char*> keys)
{
    cJSON* op = cJSON_CreateObject();
    cJSON_AddNumberToObject (op, "operatorNumber", number);
    cJSON_AddNumberToObject (op, "tuningType", tuning);
    for (auto* key : keys)
        cJSON_AddNumberToObject (op, key, 1);
    return op;
}

// Voice 0 becomes an FM voice with the given operators (or without any settings object).
void makeFmVoice (cJSON* doc, std::vector<cJSON*> operators, bool withSettings = true)
{
    cJSON* v = voice0 (doc);
    set_number (v, "synthesisType", 4);
    set_number (v, "glottalSynthType", 12);
    if (! withSettings)
        return;
    cJSON* fm = cJSON_CreateObject();
    cJSON_AddNumberToObject (fm, "fmArchType", 4);
    cJSON* ops = cJSON_AddArrayToObject (fm, "operators");
    for (cJSON* op : operators)
        cJSON_AddItemToArray (ops, op);
    cJSON* settings = cJSON_CreateObject();
    cJSON_AddItemToObject (settings, "fmVoiceParams", fm);
    set (v, "glottalSynthParams", settings);
}

cJSON* polishWith (cJSON* doc)
{
    if (cJSON* polish = cJSON_GetObjectItem (doc, "polish"))
        return polish;
    return cJSON_AddObjectToObject (doc, "polish");
}

void addVoiceCopy (cJSON* doc) { cJSON_AddItemToArray (cJSON_GetObjectItem (doc, "voices"), cJSON_Duplicate (voice0 (doc), 1)); }

juce::String print (const cJSON* doc)
{
    char* text = cJSON_PrintUnformatted (doc);
    const auto result = juce::String::fromUTF8 (text);
    cJSON_free (text);
    return result;
}

struct Case
{
    const char* name;
    std::function<juce::String()> text;
    Status status;
    int engineVersion;
    const char* message;
};

// A case made from the minimal preset and one change.
std::function<juce::String()> changed (std::function<void (cJSON*)> change)
{
    return [change]
    {
        auto doc = minimal_preset();
        change (doc.get());
        return print (doc.get());
    };
}

std::function<juce::String()> literal (const char* text)
{
    return [text] { return juce::String (text); };
}

const char* const refused = "The engine refused the preset: a value is missing, out of range or the wrong type";
} // namespace

TEST (PresetCheck, GoldenTable)
{
    const std::vector<Case> cases = {
        { "the minimal preset", changed ([] (cJSON*) {}), Status::ok, 10, "" },
        { "engineVersion 16", changed ([] (cJSON* d) { set_number (d, "engineVersion", 16); }), Status::ok, 16, "" },

        // not an object
        { "an array", literal ("[1, 2]"), Status::invalid, 0, "Not a JSON object" },
        { "empty text", literal (""), Status::invalid, 0, "Not a JSON object" },
        { "not JSON", literal ("{\"numVoices\": 1,"), Status::invalid, 0, "Not a JSON object" },
        { "a number", literal ("16"), Status::invalid, 0, "Not a JSON object" },

        // engine version
        { "version 17 alone", literal ("{\"engineVersion\": 17}"), Status::newerEngine, 17, "" },
        { "version 16.9 is not newer", literal ("{\"engineVersion\": 16.9}"), Status::invalid, 16,
          "Preset is missing \"numVoices\"" },
        { "version 16 alone", literal ("{\"engineVersion\": 16}"), Status::invalid, 16,
          "Preset is missing \"numVoices\"" },
        { "version as text counts as absent", literal ("{\"engineVersion\": \"20\"}"), Status::invalid, 10,
          "Preset is missing \"numVoices\"" },

        // top level
        { "no tempo", changed ([] (cJSON* d) { cJSON_DeleteItemFromObject (d, "tempo"); }), Status::invalid, 10,
          "Preset is missing \"tempo\"" },
        { "no presetScaleLength", changed ([] (cJSON* d) { cJSON_DeleteItemFromObject (d, "presetScaleLength"); }),
          Status::invalid, 10, "Preset is missing \"presetScaleLength\"" },
        { "numVoices 0", changed ([] (cJSON* d) { set_number (d, "numVoices", 0); }), Status::invalid, 10,
          "Preset has 0 voices" },
        { "numVoices as text", changed ([] (cJSON* d) { set (d, "numVoices", cJSON_CreateString ("2")); }),
          Status::invalid, 10, "Preset has 0 voices" },
        { "numVoices 9", changed ([] (cJSON* d) { set_number (d, "numVoices", 9); }), Status::invalid, 10,
          "Preset has 9 voices" },
        { "numVoices 2 with one voice", changed ([] (cJSON* d) { set_number (d, "numVoices", 2); }), Status::invalid,
          10, "Preset needs \"voices\" with at least 2 items" },
        { "voices an object", changed ([] (cJSON* d) { set (d, "voices", cJSON_CreateObject()); }), Status::invalid,
          10, "Preset needs \"voices\" with at least 1 items" },
        { "numVoices 1.5 passes the named checks",
          changed ([] (cJSON* d) { set_number (d, "numVoices", 1.5); }), Status::invalid, 10, refused },

        // voices
        { "voice 2 not an object",
          changed ([] (cJSON* d) {
              set_number (d, "numVoices", 2);
              cJSON_AddItemToArray (cJSON_GetObjectItem (d, "voices"), cJSON_CreateNumber (3));
          }),
          Status::invalid, 10, "Voice 2 is missing" },
        { "no eqAmount", changed ([] (cJSON* d) { cJSON_DeleteItemFromObject (voice0 (d), "eqAmount"); }),
          Status::invalid, 10, "Voice 1 is missing \"eqAmount\"" },
        { "the first missing key in order",
          changed ([] (cJSON* d) {
              cJSON_DeleteItemFromObject (voice0 (d), "panningType");
              cJSON_DeleteItemFromObject (voice0 (d), "unvoicedGainDb");
          }),
          Status::invalid, 10, "Voice 1 is missing \"unvoicedGainDb\"" },
        { "a problem in voice 2",
          changed ([] (cJSON* d) {
              set_number (d, "numVoices", 2);
              addVoiceCopy (d);
              cJSON_DeleteItemFromObject (cJSON_GetArrayItem (cJSON_GetObjectItem (d, "voices"), 1), "clampFactor");
          }),
          Status::invalid, 10, "Voice 2 is missing \"clampFactor\"" },
        { "panning without its LFO amount",
          changed ([] (cJSON* d) {
              set_number (voice0 (d), "panningType", 2);
              set_number (voice0 (d), "panLfoSpeed", 1);
          }),
          Status::invalid, 10, "Voice 1 is missing \"panLfoAmount\"" },
        { "33 harmRatios", changed ([] (cJSON* d) { set (voice0 (d), "harmRatios", repeated (1, 33)); }),
          Status::invalid, 10, "Voice 1 has more than 32 \"harmRatios\" items" },
        { "59 eq bands", changed ([] (cJSON* d) { set (voice0 (d), "eq", repeated (0, 59)); }), Status::invalid, 10,
          "Voice 1 needs \"eq\" with at least 60 items" },
        { "34 harmonicEq", changed ([] (cJSON* d) { set (voice0 (d), "harmonicEq", repeated (0, 34)); }),
          Status::invalid, 10, "Voice 1 has more than 33 \"harmonicEq\" items" },
        { "11 harmony steps", changed ([] (cJSON* d) { set (voice0 (d), "harmony", repeated (0, 11)); }),
          Status::invalid, 10, "Voice 1 needs \"harmony\" with at least 12 items" },
        { "no sequencer", changed ([] (cJSON* d) { cJSON_DeleteItemFromObject (voice0 (d), "sequencer"); }),
          Status::invalid, 10, "Voice 1 needs \"sequencer\" with at least 16 items" },

        // FM voices
        { "FM voice without settings", changed ([] (cJSON* d) { makeFmVoice (d, {}, false); }), Status::invalid, 10,
          "Voice 1 FM params is missing \"fmArchType\"" },
        { "FM operator numbered 6",
          changed ([] (cJSON* d) { makeFmVoice (d, { fmOperator (1, 1, { "f0Mul" }), fmOperator (6, 1, { "f0Mul" }) }); }),
          Status::invalid, 10, "Voice 1 FM operator 2 has an operatorNumber outside 1-5" },
        { "FM operator without tuning type",
          changed ([] (cJSON* d) {
              cJSON* op = fmOperator (2, 1, { "f0Mul" });
              cJSON_DeleteItemFromObject (op, "tuningType");
              makeFmVoice (d, { op });
          }),
          Status::invalid, 10, "Voice 1 FM operator 1 is missing \"tuningType\"" },
        { "semitone tuning without fineTuning",
          changed ([] (cJSON* d) { makeFmVoice (d, { fmOperator (3, 0, { "coarseTuning" }) }); }), Status::invalid, 10,
          "Voice 1 FM operator 1 is missing \"fineTuning\"" },
        { "Hz tuning without hzTarget", changed ([] (cJSON* d) { makeFmVoice (d, { fmOperator (1, 2, { "f0Mul" }) }); }),
          Status::invalid, 10, "Voice 1 FM operator 1 is missing \"hzTarget\"" },
        { "a complete FM voice",
          changed ([] (cJSON* d) {
              makeFmVoice (d, { fmOperator (1, 0, { "coarseTuning", "fineTuning" }), fmOperator (4, 1, { "f0Mul" }),
                                fmOperator (5, 2, { "hzTarget" }) });
          }),
          Status::ok, 10, "" },

        // voice groups
        { "group2 without chopperOn",
          changed ([] (cJSON* d) {
              cJSON* g = cJSON_Duplicate (cJSON_GetObjectItem (d, "group1"), 1);
              cJSON_DeleteItemFromObject (g, "chopperOn");
              cJSON_AddItemToObject (d, "group2", g);
          }),
          Status::invalid, 10, "Bus group2 is missing \"chopperOn\"" },
        { "17 gate steps", changed ([] (cJSON* d) { set (cJSON_GetObjectItem (d, "group1"), "gateSequencer", repeated (1, 17)); }),
          Status::invalid, 10, "Bus group1 has more than 16 \"gateSequencer\" items" },

        // mastering stages
        { "delay_preset 6", changed ([] (cJSON* d) { cJSON_AddNumberToObject (polishWith (d), "delay_preset", 6); }),
          Status::invalid, 10, "Polish delay_preset 6 is out of range" },
        { "reverb_preset 6", changed ([] (cJSON* d) { cJSON_AddNumberToObject (polishWith (d), "reverb_preset", 6); }),
          Status::ok, 10, "" },
        { "reverb_preset 7", changed ([] (cJSON* d) { cJSON_AddNumberToObject (polishWith (d), "reverb_preset", 7); }),
          Status::invalid, 10, "Polish reverb_preset 7 is out of range" },
        { "compressor_preset -1",
          changed ([] (cJSON* d) { cJSON_AddNumberToObject (polishWith (d), "compressor_preset", -1); }),
          Status::invalid, 10, "Polish compressor_preset -1 is out of range" },
        { "custom compressor without its object",
          changed ([] (cJSON* d) { cJSON_AddNumberToObject (polishWith (d), "compressor_preset", 42000); }),
          Status::invalid, 10, refused },
        { "custom EQ without band3_gain",
          changed ([] (cJSON* d) {
              cJSON* polish = polishWith (d);
              cJSON_AddNumberToObject (polish, "eq_preset", 42000);
              cJSON* eq = cJSON_AddObjectToObject (polish, "custom_eq_preset");
              for (const char* key : { "enabled", "band1_gain", "band2_gain", "band4_gain", "band5_gain", "band6_gain" })
                  cJSON_AddNumberToObject (eq, key, 0);
          }),
          Status::invalid, 10, "Polish custom_eq_preset is missing \"band3_gain\"" },
        { "a complete custom reverb",
          changed ([] (cJSON* d) {
              cJSON* polish = polishWith (d);
              cJSON_AddNumberToObject (polish, "reverb_preset", 42000);
              cJSON* reverb = cJSON_AddObjectToObject (polish, "custom_reverb_preset");
              for (const char* key : { "enabled", "damp", "mix", "room_size", "width", "pre_delay_ms" })
                  cJSON_AddNumberToObject (reverb, key, 0.5);
              set_number (reverb, "enabled", 1);
          }),
          Status::ok, 10, "" },
        { "stages checked in order",
          changed ([] (cJSON* d) {
              cJSON* polish = polishWith (d);
              cJSON_AddNumberToObject (polish, "reverb_preset", 9);
              cJSON_AddNumberToObject (polish, "de_esser_preset", 8);
          }),
          Status::invalid, 10, "Polish de_esser_preset 8 is out of range" },

        // the engine's own validator
        { "tempo 0", changed ([] (cJSON* d) { set_number (d, "tempo", 0); }), Status::invalid, 10, refused },
        { "a harmony step beyond the scale", changed ([] (cJSON* d) { set (voice0 (d), "harmony", numbers ({ 57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 })); }),
          Status::invalid, 10, refused },
        { "synthesisType as text", changed ([] (cJSON* d) { set (voice0 (d), "synthesisType", cJSON_CreateString ("0")); }),
          Status::invalid, 10, refused },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto verdict = Lumora::checkPreset (c.text());
        EXPECT_EQ (c.status, verdict.status);
        EXPECT_EQ (c.engineVersion, verdict.engineVersion);
        EXPECT_EQ (juce::String (c.message), verdict.message);
        EXPECT_EQ (c.status == Status::ok, verdict.isOk());
    }
}

// The detail beside the message: where and why a text is not a JSON object, and the engine
// validator's own reason for a refusal; nothing where the message says it all.
TEST (PresetCheck, DetailSaysWhereAndWhy)
{
    const std::string deep = "{\"a\": " + std::string (1200, '[') + std::string (1200, ']') + "}";
    struct DetailCase
    {
        const char* name;
        std::function<juce::String()> text;
        const char* detail; // expected in full; "" for none
    };
    const std::vector<DetailCase> cases = {
        { "an array", literal ("[1, 2]"), "the top level is an array, not an object" },
        { "a string", literal ("\"preset\""), "the top level is a string, not an object" },
        { "empty text", literal (""), "the text is empty (line 1, column 1)" },
        { "cut short", literal ("{\"numVoices\": 1,"), "the text ends before the JSON does (line 1, column 16)" },
        { "NaN", literal ("{\"tempo\":\n  NaN}"), "NaN and infinity are not JSON numbers (line 2, column 3)" },
        { "-Infinity", literal ("{\"tempo\": -Infinity}"), "NaN and infinity are not JSON numbers (line 1, column 11)" },
        { "a stray comma", literal ("{\"tempo\": 1,}"), "it is not valid JSON (line 1, column 13)" },
        { "nested too deep", [deep] { return juce::String (deep); },
          "it nests arrays and objects deeper than the JSON reader takes (line 1, column 1006)" },
        { "tempo 0", changed ([] (cJSON* d) { set_number (d, "tempo", 0); }),
          "preset \"tempo\" is 0, outside 0.001 to 100000" },
        { "a named check says it all", changed ([] (cJSON* d) { set_number (d, "numVoices", 9); }), "" },
        { "a valid preset", changed ([] (cJSON*) {}), "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto verdict = Lumora::checkPreset (c.text());
        EXPECT_EQ (juce::String (c.detail), verdict.detail);
    }

    // A harmony step beyond eight scale lengths: the validator names the voice and the key.
    const auto harmony = Lumora::checkPreset (
        changed ([] (cJSON* d) { set (voice0 (d), "harmony", numbers ({ 57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 })); })());
    EXPECT_EQ (juce::String (refused), harmony.message);
    EXPECT_TRUE (harmony.detail.contains ("harmony")) << harmony.detail;
}
