#pragma once
// The effect preset JSON format: validation, clamping, loading into the engine's current preset,
// and writing the current preset back as a document.
#include <array>

#include <cjson/cJSON.h>

#include "vocoder/preset_structs.h"
#include "vocoder/tesmar_preset_loader.h"

struct polish_t;

// Load results.
constexpr int PRESET_LOADED = 0;
constexpr int PRESET_INVALID = 1;
constexpr int PRESET_UNREADABLE = -1;  // file unreadable or not JSON
constexpr int PRESET_NOT_JSON = -2;    // text not JSON

// Every loader validates first; a rejected document changes nothing. An accepted one resets the
// voices and groups, is read into the current preset and is applied (set_tesmar_preset).
int preset_io_load_preset_from_file(engine_api_state* engine, const char* path);
int preset_io_load_preset_from_json_string(engine_api_state* engine, const char* text);
// Loads a document the caller keeps and frees. Allocates nothing. PRESET_LOADED or PRESET_INVALID.
int preset_io_load_preset_from_cjson(engine_api_state* engine, const cJSON* document);
// Parses, validates and reads into a new preset (no reset values, nothing applied); null when the
// text is not a valid preset. The caller destroys the preset.
tesmar_preset* preset_io_convert_string_to_preset(const char* text);

bool preset_io_preset_is_valid(const cJSON* document);
// The same check, naming the first problem.
bool preset_io_preset_check(const cJSON* document, preset_problem* problem);
// Clamps the document's values into their schema ranges in place; true when anything changed.
bool preset_io_clamp_preset(cJSON* document);

// The engine's current preset as a new document, with the key, scale, tempo and noise-reduction
// settings in force and the mastering chain's current stage choices as its last member, "polish"
// (a custom stage as index 42000 with its settings under the stage's custom key); a null chain
// leaves the member out. Null when the engine is missing or an allocation fails. The caller
// deletes the document.
cJSON* preset_io_serialize_vocal_chain(const engine_api_state* engine, const polish_t* chain);

// The same document with a ready "polish" object (stage choices held outside a chain, e.g.
// preset_structs_serialize_polish_stages's result) as its last member. The document takes the
// polish object over, also when it fails; a null polish leaves the member out.
cJSON* preset_io_serialize_with_polish(const engine_api_state* engine, cJSON* polish);

// Chain presets (a factory effect named by "effect_uid" with its own "polish").
bool preset_io_vocal_chain_settings_are_valid(const cJSON* document);
bool preset_io_vocal_chain_is_valid(const cJSON* document);

// The clamp-factor midpoint of the document's voices; false when the voices do not all give one.
bool preset_io_get_clamp_factor_midpoint(const cJSON* document, float* out);

// Schema tables: 0 top level, 1 voice, 2 glottal settings, 3 FM voice, 4 FM operator, other: group.
const param_spec* preset_io_get_params(int kind);
int get_int_param(const cJSON* object, const char* key, int fallback);
float get_float_param(const cJSON* object, const char* key, float fallback);

// The uids of the 66 factory effects and "bypass", the effects a chain preset may name.
constexpr int FACTORY_EFFECT_COUNT = 67;
extern const std::array<const char*, FACTORY_EFFECT_COUNT> FACTORY_EFFECT_UIDS;
