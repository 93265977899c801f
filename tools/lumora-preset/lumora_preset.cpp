// lumora-preset: checks effect preset files and shows what the engine writes back for them.
//   lumora-preset validate FILE...   each file's verdict and its first problem
//   lumora-preset roundtrip FILE     the document after the engine read it and wrote it again
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <cjson/cJSON.h>

#include "vocoder/cjson_print.h"
#include "vocoder/engine_api.h"
#include "vocoder/log.h"
#include "vocoder/preset_io.h"
#include "vocoder/preset_structs.h"
#include "vocoder/setup.h"
#include "vocoder/tesmar_preset_loader.h"

namespace {

// Engine messages go to standard error, so that standard output holds only the document.
void log_to_stderr(log_event* event)
{
    std::fprintf(stderr, "%s:%d : ", event->file, event->line);
    std::vfprintf(stderr, event->fmt, event->args);
    std::fputc('\n', stderr);
}

bool read_text(const char* path, std::string* text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *text = buffer.str();
    return !in.bad();
}

// Parses the file; on failure prints why (prefixed with the path) and returns null.
cJSON* parse_file(const char* path, FILE* out)
{
    std::string text;
    if (!read_text(path, &text)) {
        std::fprintf(out, "%s: unreadable\n", path);
        return nullptr;
    }
    cJSON* document = cJSON_Parse(text.c_str());
    if (!document)
        std::fprintf(out, "%s: invalid: not JSON\n", path);
    return document;
}

int validate(int count, char** paths)
{
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        cJSON* document = parse_file(paths[i], stdout);
        if (!document) {
            ++failures;
            continue;
        }
        preset_problem problem{};
        if (preset_io_preset_check(document, &problem)) {
            std::printf("%s: valid\n", paths[i]);
        } else {
            std::printf("%s: invalid: %s\n", paths[i], problem.found ? problem.text : "rejected");
            ++failures;
        }
        cJSON_Delete(document);
    }
    return failures == 0 ? 0 : 1;
}

int roundtrip(const char* path)
{
    cJSON* document = parse_file(path, stderr);
    if (!document)
        return 1;
    preset_problem problem{};
    if (!preset_io_preset_check(document, &problem)) {
        std::fprintf(stderr, "%s: invalid: %s\n", path, problem.text);
        cJSON_Delete(document);
        return 1;
    }

    // A fresh engine and mastering-chain stage choices, loaded with the document.
    engine_api_state* engine = engine_api_init(setup_builder_get_standard_setup(48000));
    void** table = static_cast<void**>(std::calloc(POLISH_PRESET_SLOTS, sizeof(void*)));
    if (!engine || !table || !build_presets(table)) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
    }
    polish_stage_presets stages;
    preset_structs_default_polish_stages(table, &stages);
    int result = 1;
    if (preset_io_load_preset_from_cjson(engine, document) == PRESET_LOADED) {
        preset_structs_load_polish_stages(table, cJSON_GetObjectItem(document, "polish"), &stages);
        cJSON* written = preset_io_serialize_with_polish(engine, preset_structs_serialize_polish_stages(&stages));
        char* text = written ? cjson_print_formatted(written) : nullptr;
        if (text) {
            std::printf("%s\n", text);
            result = 0;
        } else {
            std::fprintf(stderr, "%s: could not write the preset\n", path);
        }
        cJSON_free(text);
        cJSON_Delete(written);
    }
    free_presets(table);
    engine_api_destroy(engine);
    cJSON_Delete(document);
    return result;
}

int usage()
{
    std::fprintf(stderr, "usage: lumora-preset validate FILE...\n"
                         "       lumora-preset roundtrip FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    log_set_callback(log_to_stderr);
    if (argc >= 3 && std::strcmp(argv[1], "validate") == 0)
        return validate(argc - 2, argv + 2);
    if (argc == 3 && std::strcmp(argv[1], "roundtrip") == 0)
        return roundtrip(argv[2]);
    return usage();
}
