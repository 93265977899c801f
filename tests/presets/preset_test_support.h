#pragma once
// Shared pieces of the preset tests: an engine with its default preset, a small valid document to
// vary, and the engine's written preset as text.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "vocoder/cjson_print.h"
#include "vocoder/engine_api.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/preset_io.h"
#include "vocoder/preset_structs.h"
#include "vocoder/setup.h"
#include "vocoder/tesmar_preset_loader.h"

namespace preset_test {

// An engine holding the default preset, and a mastering chain's stage choices beside it.
struct engine_fixture {
    engine_api_state* engine = engine_api_init(setup_builder_get_standard_setup(48000));
    void** table = static_cast<void**>(std::calloc(POLISH_PRESET_SLOTS, sizeof(void*)));
    polish_stage_presets stages{};

    engine_fixture()
    {
        EXPECT_NE(nullptr, engine);
        EXPECT_TRUE(build_presets(table));
        preset_structs_default_polish_stages(table, &stages);
    }
    ~engine_fixture()
    {
        free_presets(table);
        engine_api_destroy(engine);
    }
    engine_fixture(const engine_fixture&) = delete;
    engine_fixture& operator=(const engine_fixture&) = delete;

    tesmar_preset* preset() const { return engine->current_preset; }

    // Loads the document into the engine and its polish into the stage choices, as the plug-in
    // does with a prepared preset.
    int load(const cJSON* document)
    {
        const int result = preset_io_load_preset_from_cjson(engine, document);
        if (result == PRESET_LOADED)
            preset_structs_load_polish_stages(table, cJSON_GetObjectItem(document, "polish"), &stages);
        return result;
    }
    int load(const std::string& text)
    {
        cJSON* document = cJSON_Parse(text.c_str());
        const int result = document ? load(document) : PRESET_NOT_JSON;
        cJSON_Delete(document);
        return result;
    }

    // The written preset (a new document).
    cJSON* write() const
    {
        return preset_io_serialize_with_polish(engine, preset_structs_serialize_polish_stages(&stages));
    }
    // The written preset in the engine's printed layout.
    std::string text() const
    {
        cJSON* document = write();
        char* printed = cjson_print_formatted(document);
        std::string result = printed ? printed : "";
        cJSON_free(printed);
        cJSON_Delete(document);
        return result;
    }
};

inline std::string source_path(const std::string& relative) { return std::string(LUMORA_SOURCE_DIR) + "/" + relative; }

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A small valid preset: one partials voice in group 1, group 1, no polish.
inline const char* minimal_preset_text()
{
    return R"({
        "numVoices": 1, "tempo": 110, "presetScaleLength": 7,
        "voices": [{
            "synthesisType": 0, "unvoicedGainDb": -6, "hiPassNoiseGainDb": -12, "maxSinusoids": 64,
            "voiceAdjustmentDb": 0, "vibratoStrategy": 0, "vibratoAmplitude": 0, "vibratoFrequency": 0,
            "vibratoAttackSec": 0, "frequencyStrategy": 0, "stretchCoefficient": 1, "formantStrategy": 0,
            "formantPivot": 0, "formantMul": 1, "formantConstant": 0, "spectralEqType": 0, "eqSpeed": 0,
            "eqAmount": 0, "evidenceThreshold": 2, "clampFactor": 0.8, "panningType": 0,
            "eq": [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
                   0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],
            "panData": [], "harmonicEq": [], "harmony": [0,0,0,0,0,0,0,0,0,0,0,0],
            "sequencer": [1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]
        }],
        "group1": {"distortionOn": 0, "distortionMultiplier": 1, "gateAttackTime": 1, "gateHoldTime": 1,
                   "gateReleaseTime": 1, "chopperOn": 0, "gateSequencer": []}
    })";
}

struct json_deleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

inline json_ptr parse(const std::string& text) { return json_ptr(cJSON_Parse(text.c_str())); }
inline json_ptr minimal_preset() { return parse(minimal_preset_text()); }

// The first voice of a document.
inline cJSON* voice0(cJSON* document) { return cJSON_GetArrayItem(cJSON_GetObjectItem(document, "voices"), 0); }

// Replaces (or adds) a member.
inline void set(cJSON* object, const char* key, cJSON* value)
{
    if (cJSON_GetObjectItem(object, key))
        cJSON_ReplaceItemInObject(object, key, value);
    else
        cJSON_AddItemToObject(object, key, value);
}
inline void set_number(cJSON* object, const char* key, double value) { set(object, key, cJSON_CreateNumber(value)); }

}  // namespace preset_test
