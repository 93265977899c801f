// Fuzz entry point of the preset text loader. scripts/fuzz-presets.sh builds it with libFuzzer;
// the presets tests replay the committed corpus through it (PresetFuzzCorpus), so every corpus
// input also runs under the sanitizer build.
//
// Besides not crashing, every input must keep these promises:
//   - a rejected document leaves the written preset byte-identical;
//   - an accepted one writes a document that loads again and writes the same text (a fixed point);
//   - the validator with and without a problem report agree, and a failure names a problem;
//   - the clamp keeps valid documents valid and needs one pass;
//   - any parsed document prints and the print parses again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <cjson/cJSON.h>

#include "vocoder/cjson_print.h"
#include "vocoder/engine_api.h"
#include "vocoder/log.h"
#include "vocoder/preset_io.h"
#include "vocoder/preset_structs.h"
#include "vocoder/setup.h"
#include "vocoder/tesmar_preset_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

struct fuzz_engine {
    engine_api_state* engine = engine_api_init(setup_builder_get_standard_setup(48000));
    void** table = static_cast<void**>(std::calloc(POLISH_PRESET_SLOTS, sizeof(void*)));
    polish_stage_presets stages{};

    fuzz_engine()
    {
        if (!table || !build_presets(table) || !engine)
            std::abort();
    }
    void reset()
    {
        load_default_preset(engine);
        preset_structs_default_polish_stages(table, &stages);
    }
    std::string written() const
    {
        cJSON* document =
            preset_io_serialize_with_polish(engine, preset_structs_serialize_polish_stages(&stages));
        char* text = document ? cjson_print_formatted(document) : nullptr;
        std::string result = text ? text : "";
        cJSON_free(text);
        cJSON_Delete(document);
        return result;
    }
    int load(const std::string& text)
    {
        const int result = preset_io_load_preset_from_json_string(engine, text.c_str());
        if (result == PRESET_LOADED) {
            cJSON* document = cJSON_Parse(text.c_str());
            preset_structs_load_polish_stages(table, cJSON_GetObjectItem(document, "polish"), &stages);
            cJSON_Delete(document);
        }
        return result;
    }
};

[[noreturn]] void broken(const char* promise)
{
    std::fprintf(stderr, "preset fuzz: broken promise: %s\n", promise);
    std::abort();
}

void exercise_polish(const fuzz_engine& f, const cJSON* polish)
{
    static const char* const keys[5] = {"compressor_preset", "de_esser_preset", "eq_preset", "delay_preset",
                                        "reverb_preset"};
    for (int stage = 0; stage < 5; ++stage) {
        const int index = preset_structs_get_polish_index(polish, keys[stage], stage);
        if (index != POLISH_CUSTOM_INDEX && (index < 0 || index > (stage == POLISH_REVERB ? 6 : 5)))
            broken("a stage index outside the table");
    }
    polish_stage_presets stages = f.stages;
    preset_structs_load_polish_stages(f.table, polish, &stages);
    cJSON* written = preset_structs_serialize_polish_stages(&stages);
    if (!written || !preset_structs_polish_is_valid(written))
        broken("the written stages are not a valid polish object");
    cJSON_Delete(written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzz_engine f;
    f.reset();
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string before = f.written();
    const int result = f.load(text);
    if (result != PRESET_LOADED) {
        if (f.written() != before)
            broken("a rejected document changed the written preset");
    } else {
        const std::string first = f.written();
        if (first.empty())
            broken("the writer failed");
        if (f.load(first) != PRESET_LOADED)
            broken("the written preset does not load");
        if (f.written() != first)
            broken("write, read, write is not a fixed point");
    }

    cJSON* document = cJSON_Parse(text.c_str());
    if (!document)
        return 0;
    if ((result == PRESET_NOT_JSON))
        broken("parsed text reported as not JSON");

    preset_problem problem{};
    const bool valid = preset_io_preset_is_valid(document);
    if (preset_io_preset_check(document, &problem) != valid || problem.found == valid)
        broken("the validator and its report disagree");
    if (valid != (result == PRESET_LOADED))
        broken("the loader and the validator disagree");

    char* printed = cjson_print_formatted(document);
    if (!printed)
        broken("a parsed document does not print");
    cJSON* reparsed = cJSON_Parse(printed);
    if (!reparsed)
        broken("the print does not parse");
    cJSON_Delete(reparsed);
    cJSON_free(printed);

    const cJSON* polish = cJSON_GetObjectItem(document, "polish");
    exercise_polish(f, polish);
    preset_io_vocal_chain_is_valid(document);
    preset_structs_chain_id_is_valid(cJSON_GetObjectItem(document, "id"));
    float midpoint = 0.0f;
    preset_io_get_clamp_factor_midpoint(document, &midpoint);
    tesmar_preset_destroy(preset_io_convert_string_to_preset(text.c_str()));

    preset_io_clamp_preset(document);
    if (valid && !preset_io_preset_is_valid(document))
        broken("the clamp made a valid preset invalid");
    if (preset_io_clamp_preset(document))
        broken("a clamped document changed on a second clamp");
    if (preset_io_preset_is_valid(document) && preset_io_load_preset_from_cjson(f.engine, document) != PRESET_LOADED)
        broken("a valid clamped document does not load");
    cJSON_Delete(document);
    return 0;
}

#ifdef LUMORA_FUZZING
// libFuzzer runs many inputs: the engine's error lines would drown its own output.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    log_set_level(5);
    return 0;
}
#endif
