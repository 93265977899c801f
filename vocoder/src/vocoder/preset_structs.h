#pragma once
// Schema checks shared by the preset formats, and the mastering chain's stage presets: the five
// stage records, the table of built-in stage presets, the stage objects of a "polish" object and
// their validation.
#include <cjson/cJSON.h>

// One schema row. A table is an array of rows ended by a row whose key is null.
enum param_kind { PARAM_NUMBER = 0, PARAM_INTEGER = 1, PARAM_ARRAY = 2 };
struct param_spec {
    const char* key;
    int kind;
    double min;
    double max;
    int required;
    int min_count;  // arrays only
    int max_count;  // arrays only
};

// Largest magnitude a preset number may have (the largest single-precision value).
constexpr double PRESET_NUMBER_LIMIT = 3.4028234663852886e38;
// Most nodes a preset document may have.
constexpr int PRESET_NODE_BUDGET = 65536;
// The stage index that selects the custom values of a stage.
constexpr int POLISH_CUSTOM_INDEX = 42000;

// The format's number rules: a float field takes the number in single precision (magnitudes
// beyond the float range become infinities), an int field takes cJSON's integer value (truncated
// toward zero, saturated to the int range; 0 for not-a-number).
float preset_structs_number_to_float(double value);
int preset_structs_number_to_int(double value);

// The first reason a check failed, in words, for tools. Checks given a null problem only answer.
struct preset_problem {
    char text[256];
    bool found;
};
void preset_problem_note(preset_problem* problem, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Schema check: false for a null or non-object item; otherwise every row must hold.
bool preset_structs_params_are_valid(const cJSON* object, const param_spec* table);
// The same, naming the first failure (place names the object, e.g. "voice 2").
bool preset_structs_check_params(const cJSON* object, const param_spec* table, const char* place,
                                 preset_problem* problem);
// Schema clamp in place; true when anything changed.
bool preset_structs_clamp_params(cJSON* object, const param_spec* table);
bool preset_structs_clamp_number(cJSON* item, int integer, double min, double max);
// Every number within ±PRESET_NUMBER_LIMIT and at most PRESET_NODE_BUDGET nodes (true for null).
// Nesting deeper than the JSON parser allows also fails.
bool preset_structs_numbers_are_finite(const cJSON* document);
bool preset_structs_check_numbers(const cJSON* document, const char* place, preset_problem* problem);

// Stage numbers.
enum polish_stage { POLISH_COMPRESSOR = 0, POLISH_DE_ESSER = 1, POLISH_EQ = 2, POLISH_DELAY = 3, POLISH_REVERB = 4 };

struct compression_preset {
    int index;
    int enabled;
    int mode;
    float auto_threshold_diff;
    float input_gain;
    float output_gain;
    float wet_dry;
    float attack_sec;
    float release;
    float ratio;
    float threshold_db;
    float hp_cutoff;
};

struct de_esser_preset {
    int index;
    int enabled;
    int mode;
    float crossover_freq;
    float threshold_db;
    float ratio;
    float attack_time_sec;
    float release_time_sec;
    float voiced_sibilance_diff;
};

struct eq_preset {
    int index;
    int enabled;
    float band1_gain;
    float band2_gain;
    float band3_gain;
    float band4_gain;
    float band5_gain;
    float band6_gain;
    float band7_gain;
    float high_shelf_boost;
    float high_shelf_freq;
    float low_cut_freq;
    float corrective_eq;
};

struct delay_preset {
    int index;
    int enabled;
    int duck;
    float pre_release_time_sec;
    float release_time_sec;
    float attack_time_sec;
    float threshold;
    int tempo_sync;
    float left_time_param;
    float left_fb_db;
    float right_time_param;
    float right_fb_db;
    float wet_db;
    float dry_db;
    float crossover_db;
};

struct reverb_preset {
    int index;
    int enabled;
    float mix;
    float room_size;
    float damp;
    float width;
    float pre_delay_ms;
};

// Built-in stage presets: 31 slots (compressor 0-5, EQ 6-11, reverb 12-18, delay 19-24, de-esser
// 25-30; slots 28-30 share the record of slot 27). The table is allocated by its owner with
// calloc(POLISH_PRESET_SLOTS, sizeof(void*)); free_presets frees the records and the table.
constexpr int POLISH_PRESET_SLOTS = 31;
constexpr int POLISH_SLOT_COMPRESSOR = 0;
constexpr int POLISH_SLOT_EQ = 6;
constexpr int POLISH_SLOT_REVERB = 12;
constexpr int POLISH_SLOT_DELAY = 19;
constexpr int POLISH_SLOT_DE_ESSER = 25;
// Fills the table; false (and the table emptied) when an allocation fails.
bool build_presets(void** table);
void free_presets(void** table);

// Stage objects: new JSON objects (owned by the caller), or null when an allocation fails.
cJSON* preset_structs_serialize_compressor_preset(const compression_preset* preset);
cJSON* preset_structs_serialize_de_esser_preset(const de_esser_preset* preset);
cJSON* preset_structs_serialize_eq_preset(const eq_preset* preset);
cJSON* preset_structs_serialize_delay_preset(const delay_preset* preset);
cJSON* preset_structs_serialize_reverb_preset(const reverb_preset* preset);
// Read a validated stage object into the record; `index` is not changed. A member that is missing
// or not a number leaves its field as it was (the EQ's optional members take their defaults).
void preset_structs_deserialize_compressor_preset(const cJSON* object, compression_preset* preset);
void preset_structs_deserialize_de_esser_preset(const cJSON* object, de_esser_preset* preset);
void preset_structs_deserialize_eq_preset(const cJSON* object, eq_preset* preset);
void preset_structs_deserialize_delay_preset(const cJSON* object, delay_preset* preset);
void preset_structs_deserialize_reverb_preset(const cJSON* object, reverb_preset* preset);

// The stage index a "polish" object selects: the stored index when valid (42000 only with a valid
// custom object), else the stage default (compressor 1, de-esser 0, EQ 2, delay 0, reverb 3).
int preset_structs_get_polish_index(const cJSON* polish, const char* key, int stage);
bool preset_structs_polish_index_is_valid(const cJSON* polish, const char* key, int stage);
bool preset_structs_polish_is_valid(const cJSON* polish);
bool preset_structs_check_polish(const cJSON* polish, preset_problem* problem);
bool delay_ducking_is_valid(const cJSON* delay);
// Clamps the custom stage objects in place; true when anything changed.
bool preset_structs_clamp_custom_polish(cJSON* polish);
// A string of 1 to 16 hexadecimal digits.
bool preset_structs_chain_id_is_valid(const cJSON* item);
// 0 compressor, 1 de-esser, 2 EQ, 3 delay, any other value reverb.
const param_spec* preset_structs_get_polish_params(int stage);
int preset_structs_default_polish_index(int stage);

// The five stage presets a "polish" object selects, as the mastering chain holds them. The chain
// loads them with preset_structs_load_polish_stages and writes them back with
// preset_structs_serialize_polish_stages.
struct polish_stage_presets {
    compression_preset compressor;
    de_esser_preset de_esser;
    eq_preset eq;
    delay_preset delay;
    reverb_preset reverb;
};
// The stage defaults of a new chain.
void preset_structs_default_polish_stages(void* const* table, polish_stage_presets* stages);
// Each stage from a "polish" object: the custom object for index 42000, else the built-in preset of
// the selected index. A null polish changes nothing.
void preset_structs_load_polish_stages(void* const* table, const cJSON* polish, polish_stage_presets* stages);
// The "polish" object: "compressor_preset", "eq_preset", "reverb_preset", "de_esser_preset",
// "delay_preset" (each record's own index), each 42000 followed by its custom object. Null when an
// allocation fails.
cJSON* preset_structs_serialize_polish_stages(const polish_stage_presets* stages);
