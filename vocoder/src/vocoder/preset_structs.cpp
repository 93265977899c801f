/*
 * Checks, clamps, reads and writes the five mastering stages of a preset's "polish" object, and
 * builds the table of their built-in settings. Row tables give each stage's keys and ranges; the
 * same rows drive both the check and the clamp, while separate functions copy a checked object
 * into a struct and back. A stage is chosen by an index that selects either a built-in record or,
 * at POLISH_CUSTOM_INDEX, the settings object stored beside it. Loading needs a table that
 * build_presets has filled, and free_presets releases both the records and the table.
 */
#include "vocoder/preset_structs.h"

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vocoder/log.h"

namespace {

// Nesting the cJSON parser allows, plus the root.
constexpr int kMaxDepth = CJSON_NESTING_LIMIT + 24;

// Compares in single precision, the precision the fields are stored in, so a double a hair past a
// bound passes if it rounds onto it: with a maximum of 1, 1.00000001 becomes 1.0f and is accepted.
// NaN fails both comparisons and is therefore out of range.
bool in_range(double v, double min, double max)
{
    const float f = preset_structs_number_to_float(v);
    return f >= preset_structs_number_to_float(min) && f <= preset_structs_number_to_float(max);
}

// Two NaNs count as equal here, so the clamp doesn't report a change for a NaN it has left alone.
bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Adds members to a new object and remembers whether every addition succeeded.
struct object_writer {
    // Must stay declared before ok, whose initial value reads it.
    cJSON* obj = cJSON_CreateObject();
    bool ok = obj != nullptr;

    // After the first failure further calls do nothing, so a serializer can list its members
    // without testing each one and learn the outcome from finish().
    void number(const char* key, double value)
    {
        if (ok && !cJSON_AddNumberToObject(obj, key, value))
            ok = false;
    }
    // Hands the object to the caller, or deletes the partial one and returns null. There is no
    // destructor, so a writer that never reaches finish() leaks its object.
    cJSON* finish()
    {
        if (!ok) {
            cJSON_Delete(obj);
            return nullptr;
        }
        return obj;
    }
};

// Readers of a validated stage object: a missing or non-number member leaves the field alone.
void read_float(const cJSON* object, const char* key, float* field)
{
    const cJSON* item = cJSON_GetObjectItem(object, key);
    // cJSON_IsNumber is false for null, so this one test covers both a missing member and one of
    // another type.
    if (cJSON_IsNumber(item))
        *field = preset_structs_number_to_float(item->valuedouble);
}

// Unlike read_float this always writes the field, so an absent optional member gets a fixed value
// instead of keeping whatever the struct held before.
void read_float_or(const cJSON* object, const char* key, float* field, float fallback)
{
    const cJSON* item = cJSON_GetObjectItem(object, key);
    *field = cJSON_IsNumber(item) ? preset_structs_number_to_float(item->valuedouble) : fallback;
}

void read_int(const cJSON* object, const char* key, int* field)
{
    const cJSON* item = cJSON_GetObjectItem(object, key);
    if (cJSON_IsNumber(item))
        *field = preset_structs_number_to_int(item->valuedouble);
}

// The two trailing zeros are the array item counts, which are read only for PARAM_ARRAY rows.
constexpr param_spec row_i(const char* key, double min, double max, int required = 1)
{
    return {key, PARAM_INTEGER, min, max, required, 0, 0};
}
constexpr param_spec row_n(const char* key, double min, double max, int required = 1)
{
    return {key, PARAM_NUMBER, min, max, required, 0, 0};
}
// The null key is what stops the loops in the check and the clamp. Every table has to end with
// this row or they would read past its end.
constexpr param_spec row_end() { return {nullptr, 0, 0.0, 0.0, 0, 0, 0}; }

// All members are required. Adding a key here also means adding it to the compressor serializer
// and deserializer, as nothing ties the three lists together; a required key the serializer left
// out would make its own output fail the check.
constexpr param_spec COMPRESSOR_PARAMS[] = {
    row_i("enabled", 0, 1),
    row_i("mode", 0, 2),
    row_n("attack_sec", 0, 10),
    row_n("hp_cutoff", 0, 24000),
    row_n("input_gain", -96, 48),
    row_n("output_gain", -96, 48),
    row_n("ratio", 0, 1000),
    row_n("wet_dry", 0, 1),
    row_n("threshold_db", -200, 48),
    row_n("auto_threshold_diff", -96, 96),
    row_n("release", 0, 60),
    row_end(),
};

// Takes only modes 0 and 1, where the compressor table also takes 2.
constexpr param_spec DE_ESSER_PARAMS[] = {
    row_i("enabled", 0, 1),
    row_i("mode", 0, 1),
    row_n("ratio", 0, 1000),
    row_n("attack_time_sec", 0, 10),
    row_n("crossover_freq", 0, 24000),
    row_n("release_time_sec", 0, 60),
    row_n("threshold_db", -200, 48),
    row_n("voiced_sibilance_diff", -96, 96),
    row_end(),
};

// The last five rows are optional, so an object that stops at band6_gain is still valid. The EQ
// deserializer supplies the values for those that are absent.
constexpr param_spec EQ_PARAMS[] = {
    row_i("enabled", 0, 1),
    row_n("band1_gain", -96, 48),
    row_n("band2_gain", -96, 48),
    row_n("band3_gain", -96, 48),
    row_n("band4_gain", -96, 48),
    row_n("band5_gain", -96, 48),
    row_n("band6_gain", -96, 48),
    row_n("band7_gain", -96, 48, 0),
    row_n("high_shelf_freq", 0, 24000, 0),
    row_n("high_shelf_boost", -96, 48, 0),
    row_n("low_cut_freq", 0, 24000, 0),
    row_n("corrective_eq", 0, 10, 0),
    row_end(),
};

// The attack and release rows allow 0, but with "duck" on both have a higher floor. One row can't
// express a rule across members, so delay_ducking_is_valid checks it separately.
constexpr param_spec DELAY_PARAMS[] = {
    row_i("enabled", 0, 1),
    row_i("tempo_sync", 0, 1),
    row_i("duck", 0, 1),
    row_n("pre_release_time_sec", 0, 60),
    row_n("release_time_sec", 0, 60),
    row_n("attack_time_sec", 0, 60),
    row_n("threshold", -200, 48),
    row_n("right_time_param", 0, 16),
    row_n("right_fb_db", -200, 1),
    row_n("left_time_param", 0, 16),
    row_n("left_fb_db", -200, 1),
    row_n("crossover_db", -200, 1),
    row_n("wet_db", -200, 24),
    row_n("dry_db", -200, 24),
    row_end(),
};

// Damp, mix, room size and width are fractions from 0 to 1; only the pre-delay has a wider range,
// up to 1000 ms.
constexpr param_spec REVERB_PARAMS[] = {
    row_i("enabled", 0, 1),
    row_n("damp", 0, 1),
    row_n("mix", 0, 1),
    row_n("room_size", 0, 1),
    row_n("width", 0, 1),
    row_n("pre_delay_ms", 0, 1000),
    row_end(),
};

// Ties a stage to its two keys in the polish object, the index used when none is given and the
// highest built-in index accepted.
struct stage_keys {
    const char* index_key;
    const char* custom_key;
    int default_index;
    int largest_index;
};

// Rows are looked up by stage number, so their order must match the POLISH_ stage constants. The
// de-esser accepts indices up to 5 although it has three records, because build_presets points the
// higher slots at the last one. Reverb goes to 6 since it has seven records.
constexpr stage_keys STAGES[5] = {
    {"compressor_preset", "custom_compressor_preset", 1, 5},
    {"de_esser_preset", "custom_de_esser_preset", 0, 5},
    {"eq_preset", "custom_eq_preset", 2, 5},
    {"delay_preset", "custom_delay_preset", 0, 5},
    {"reverb_preset", "custom_reverb_preset", 3, 6},
};

// Maps any number outside 0 to 3 to the reverb stage, so a lookup in STAGES can't run out of
// bounds. It matches the default branch of preset_structs_get_polish_params, which returns the
// reverb table for the same inputs.
int stage_number(int stage) { return (stage >= 0 && stage <= 3) ? stage : POLISH_REVERB; }

// Shortest attack and release, in seconds, for a delay that ducks. It is compared as a float:
// 0.001 in a document rounds to this same float and passes, whereas as a double it would fall just
// below the float's value, about 0.00100000005.
constexpr float kMinDuckTime = 0.001f;

// Built-in stage presets, in the order of their slots.
constexpr compression_preset BUILTIN_COMPRESSORS[6] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {1, 1, 1, 0, 14.5f, -4, 1, 0.025f, 0.04f, 4, -19, 1},
    {2, 1, 1, 0, 8, 3.5f, 1, 0.002f, 0.05f, 3, -27, 1},
    {3, 1, 1, 0, 18, -10, 1, 0.1f, 0.3f, 1.5f, -23, 1},
    {4, 1, 1, 0, 20.5f, -2, 0.65f, 0.005f, 0.05f, 3, -17, 1},
    {5, 1, 1, 0, 10, 3, 1, 0.001f, 0.05f, 10, -19, 1},
};

// index, enabled, band 1-7, high_shelf_boost, high_shelf_freq, low_cut_freq, corrective_eq
constexpr eq_preset BUILTIN_EQS[6] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 80, 0},
    {1, 1, 0, -2, -3, -2, 0, 0, 0, 0, 12000, 100, 0.6f},
    {2, 1, 1, -2, 0, 0, 1, -2, 1, 3, 12000, 100, 0.6f},
    {3, 1, 2, -1, -2, 0, 0, 0, 2, 2, 12000, 90, 0.6f},
    {4, 1, 0, 1, 3, 3, 2, 0, 0, 2, 12000, 100, 0.6f},
    {5, 1, -12, 3, 4, 5, 0, -12, -12, -6, 12000, 200, 0.6f},
};

// As in the other built-in tables, each record's index equals its position. Loading copies the
// whole record, so that index is what later gets written back to the document.
constexpr reverb_preset BUILTIN_REVERBS[7] = {
    {0, 0, 0, 0, 0, 0, 0},
    {1, 1, 0.5f, 0.05f, 1, 1, 0},
    {2, 1, 0.1f, 0.72f, 0.9f, 1, 45},
    {3, 1, 0.12f, 0.65f, 0.86f, 0.68f, 35},
    {4, 1, 0.2f, 0.65f, 0.8f, 0.2f, 15},
    {5, 1, 0.15f, 0.8f, 0.8f, 0.8f, 60},
    {6, 1, 0.05f, 0.62f, 0.8f, 0.4f, 20},
};

// Fills in what the built-in delays share: the three ducking times, all well above kMinDuckTime,
// the -32 threshold and a dry level of 0 dB. Note that duck comes before tempo_sync in the
// arguments.
constexpr delay_preset make_delay(int index, int enabled, int duck, int tempo_sync, float left_time,
                                  float left_fb, float right_time, float right_fb, float wet, float crossover)
{
    return {index, enabled, duck, 0.04f, 0.04f, 0.02f, -32, tempo_sync, left_time, left_fb, right_time,
            right_fb, wet, 0, crossover};
}

// Only entry 3 has tempo sync off, with times of 0.12 and 0.181; the others use values such as
// 0.5, 0.75 and 1.5 with it on. Entry 0 is disabled and is the default.
constexpr delay_preset BUILTIN_DELAYS[6] = {
    make_delay(0, 0, 1, 1, 0.75f, -6, 0.75f, -6, -120, -120),
    make_delay(1, 1, 1, 1, 1.5f, -9, 0.5f, -6, -6, -120),
    make_delay(2, 1, 0, 1, 1, -6, 0.5f, -8, -14, -19),
    make_delay(3, 1, 0, 0, 0.12f, -6, 0.181f, -6, -6, -7),
    make_delay(4, 1, 0, 1, 1.5f, -7, 0.75f, -5, -19, -19),
    make_delay(5, 1, 0, 1, 0.75f, -10, 0.5f, -8, -4, -20),
};

// Here index 0, the default, is enabled and index 1 is the disabled one, while in the other four
// tables index 0 is disabled.
constexpr de_esser_preset BUILTIN_DE_ESSERS[3] = {
    {0, 1, 1, 4000, -40, 3, 0.012f, 0.012f, -6},
    {1, 0, 0, 2500, -40, 5, 0.012f, 0.012f, 0},
    {2, 1, 0, 2500, -40, 5, 0.012f, 0.012f, 0},
};

// The first slot that owns a record of its own past the de-esser's shared one.
constexpr int kDistinctSlots = 28;

// Stores a heap copy of the value. The memory comes from malloc and is later freed through a void
// pointer without a destructor call, so T has to stay a plain struct. A record already in the slot
// is overwritten, not freed.
template <class T>
bool fill_slot(void** table, int slot, const T& value)
{
    T* record = static_cast<T*>(std::malloc(sizeof(T)));
    if (!record)
        return false;
    *record = value;
    table[slot] = record;
    return true;
}

}  // namespace

// Converting a double outside the float range is undefined in C++, so such values become
// infinities first: 1e39 gives INFINITY. NaN fails both comparisons and stays NaN.
float preset_structs_number_to_float(double value)
{
    if (value > FLT_MAX)
        return INFINITY;
    if (value < -FLT_MAX)
        return -INFINITY;
    return static_cast<float>(value);
}

// Saturates instead of casting an out-of-range double, which would be undefined. The fraction is
// dropped toward zero: 2.9 gives 2, -2.9 gives -2, and 1e12 gives INT_MAX.
int preset_structs_number_to_int(double value)
{
    // NaN has to be caught first, since it would fail both limit tests below and reach the cast.
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value);
}

void preset_problem_note(preset_problem* problem, const char* fmt, ...)
{
    // Keeps the first problem only; later notes are dropped. A null problem means the caller wants
    // just the yes or no, so nothing is formatted.
    if (!problem || problem->found)
        return;
    problem->found = true;
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(problem->text, sizeof problem->text, fmt, args);
    va_end(args);
}

bool preset_structs_check_params(const cJSON* object, const param_spec* table, const char* place,
                                 preset_problem* problem)
{
    // This test must come before the loop: a lookup in a missing or non-object item would find
    // nothing and be reported as a missing key.
    if (!object || !cJSON_IsObject(object) || !table) {
        preset_problem_note(problem, "%s is not an object", place);
        return false;
    }
    // Stops at the first fault, in table order. Members the table doesn't name are ignored here.
    for (const param_spec* row = table; row->key; ++row) {
        const cJSON* item = cJSON_GetObjectItem(object, row->key);
        // Only an absent key counts as missing. A JSON null is an item of its own, so it fails the
        // type tests below even where the row is optional.
        if (!item) {
            if (!row->required)
                continue;
            preset_problem_note(problem, "%s is missing \"%s\"", place, row->key);
            return false;
        }
        if (row->kind == PARAM_ARRAY) {
            if (!cJSON_IsArray(item)) {
                preset_problem_note(problem, "%s \"%s\" is not an array", place, row->key);
                return false;
            }
            int count = 0;
            // Walks the child list once, counting as it goes, so an overlong array is refused at
            // the first item past max_count. With a maximum of 4, the fifth item makes count 5 and
            // ends the check. Messages use count - 1, the zero-based position.
            for (const cJSON* child = item->child; child; child = child->next) {
                if (++count > row->max_count) {
                    preset_problem_note(problem, "%s \"%s\" has more than %d items", place, row->key, row->max_count);
                    return false;
                }
                if (!cJSON_IsNumber(child)) {
                    preset_problem_note(problem, "%s \"%s\" item %d is not a number", place, row->key, count - 1);
                    return false;
                }
                if (!in_range(child->valuedouble, row->min, row->max)) {
                    preset_problem_note(problem, "%s \"%s\" item %d is %g, outside %g to %g", place, row->key,
                                        count - 1, child->valuedouble, row->min, row->max);
                    return false;
                }
            }
            if (count < row->min_count) {
                preset_problem_note(problem, "%s \"%s\" has %d items, fewer than %d", place, row->key, count,
                                    row->min_count);
                return false;
            }
            continue;
        }
        if (!cJSON_IsNumber(item)) {
            preset_problem_note(problem, "%s \"%s\" is not a number", place, row->key);
            return false;
        }
        if (!in_range(item->valuedouble, row->min, row->max)) {
            preset_problem_note(problem, "%s \"%s\" is %g, outside %g to %g", place, row->key, item->valuedouble,
                                row->min, row->max);
            return false;
        }
        // Infinities and NaN were already refused by the range test, so floor only sees finite
        // values: 1.5 fails and 2.0 passes.
        if (row->kind == PARAM_INTEGER && item->valuedouble != std::floor(item->valuedouble)) {
            preset_problem_note(problem, "%s \"%s\" is %g, not a whole number", place, row->key, item->valuedouble);
            return false;
        }
    }
    return true;
}

bool preset_structs_params_are_valid(const cJSON* object, const param_spec* table)
{
    return preset_structs_check_params(object, table, "", nullptr);
}

// Fits one number to its range and says whether it changed. An integer row with limits 0 and 2
// turns 1.5 into 2 and 7 into 2. Items that aren't numbers are left as they are, so a later check
// still refuses them.
bool preset_structs_clamp_number(cJSON* item, int integer, double min, double max)
{
    if (!cJSON_IsNumber(item))
        return false;
    const double original = item->valuedouble;
    double v = original;
    // Rounds to the nearest whole number, halves away from zero: 2.5 gives 3 and -2.5 gives -3.
    // The constant is the largest double below 0.5; adding 0.5 itself would lift
    // 0.49999999999999994 to 1. Infinities skip this and are cut to a limit below.
    if (integer && std::isfinite(v))
        v = std::trunc(v >= 0 ? v + 0.49999999999999994 : v - 0.49999999999999994);
    // Compares as floats, like in_range, so a value the check accepts is not altered: 1.00000001
    // against a maximum of 1 stays as written. NaN passes both tests unchanged.
    const float f = preset_structs_number_to_float(v);
    if (f < preset_structs_number_to_float(min))
        v = min;
    else if (f > preset_structs_number_to_float(max))
        v = max;
    if (same_number(v, original))
        return false;
    // cJSON keeps an integer copy beside the double; this call updates both, which assigning
    // valuedouble alone would not.
    cJSON_SetNumberValue(item, v);
    return true;
}

// Only changes what is present: missing members aren't added and short arrays aren't filled up, so
// a clamped object can still fail the check.
bool preset_structs_clamp_params(cJSON* object, const param_spec* table)
{
    if (!object || !cJSON_IsObject(object) || !table)
        return false;
    bool changed = false;
    for (const param_spec* row = table; row->key; ++row) {
        cJSON* item = cJSON_GetObjectItem(object, row->key);
        if (!item)
            continue;
        if (row->kind != PARAM_ARRAY) {
            changed |= preset_structs_clamp_number(item, row->kind == PARAM_INTEGER, row->min, row->max);
            continue;
        }
        if (!cJSON_IsArray(item))
            continue;
        int count = 0;
        cJSON* child = item->child;
        while (child) {
            // Read before the child may be deleted, since its next pointer is gone afterwards.
            cJSON* next = child->next;
            // Items past the limit are removed from the end part of the list and the first
            // max_count are kept: with a limit of 4, an array of 6 loses its last two. Detaching
            // first keeps the array's links intact before the item is freed.
            if (++count > row->max_count) {
                cJSON_Delete(cJSON_DetachItemViaPointer(item, child));
                changed = true;
            } else {
                changed |= preset_structs_clamp_number(child, 0, row->min, row->max);
            }
            child = next;
        }
    }
    return changed;
}

// Covers the whole tree, including members no table names. A null document passes. The node budget
// bounds the work on a large document, and the depth limit protects the fixed ancestor array.
bool preset_structs_check_numbers(const cJSON* document, const char* place, preset_problem* problem)
{
    if (!document)
        return true;
    // Depth-first walk with an explicit stack of ancestors: no recursion, no allocation.
    const cJSON* ancestors[kMaxDepth];
    int depth = 0;
    int nodes = 0;
    const cJSON* node = document;
    for (;;) {
        // The root counts as a node too, so exactly PRESET_NODE_BUDGET nodes are accepted.
        if (++nodes > PRESET_NODE_BUDGET) {
            preset_problem_note(problem, "%s has more than %d nodes", place, PRESET_NODE_BUDGET);
            return false;
        }
        // Written as a negated "within limit" so that NaN, which fails every comparison, is
        // refused as well. Array items and a root have no key string, hence the second wording.
        if (cJSON_IsNumber(node) && !(std::fabs(node->valuedouble) <= PRESET_NUMBER_LIMIT)) {
            if (node->string)
                preset_problem_note(problem, "%s \"%s\" is %g, beyond the single-precision range", place,
                                    node->string, node->valuedouble);
            else
                preset_problem_note(problem, "%s holds %g, beyond the single-precision range", place,
                                    node->valuedouble);
            return false;
        }
        // Goes down only into containers that have children; an empty one is treated as a leaf, as
        // its null child would otherwise be followed.
        if ((cJSON_IsArray(node) || cJSON_IsObject(node)) && node->child) {
            if (depth == kMaxDepth) {
                preset_problem_note(problem, "%s is nested more than %d levels deep", place, kMaxDepth);
                return false;
            }
            ancestors[depth++] = node;
            node = node->child;
            continue;
        }
        // Moves to the next sibling, climbing until some ancestor has one. For {"a":[1,2],"b":3}
        // the visit runs root, a, 1, 2; item 2 has no sibling, so it climbs to a, steps to b,
        // climbs to the root and ends after 5 nodes.
        for (;;) {
            if (depth == 0)
                return true;  // back at the root; its own siblings are not part of it
            if (node->next) {
                node = node->next;
                break;
            }
            node = ancestors[--depth];
        }
    }
}

bool preset_structs_numbers_are_finite(const cJSON* document)
{
    return preset_structs_check_numbers(document, "", nullptr);
}

// ---- built-in table ----

bool build_presets(void** table)
{
    // The entries below kDistinctSlots must be null on entry: the failure path frees all of them,
    // whether or not this call got as far as filling them.
    if (!table) {
        LOG_AT(1, "invalid pointer supplied");
        return false;
    }
    // Once one allocation fails, the short-circuit stops all further ones. The five groups hold 6
    // + 6 + 7 + 6 + 3 = 28 records, which is kDistinctSlots and must change with them.
    bool ok = true;
    for (int i = 0; i < 6; ++i)
        ok = ok && fill_slot(table, POLISH_SLOT_COMPRESSOR + i, BUILTIN_COMPRESSORS[i]);
    for (int i = 0; i < 6; ++i)
        ok = ok && fill_slot(table, POLISH_SLOT_EQ + i, BUILTIN_EQS[i]);
    for (int i = 0; i < 7; ++i)
        ok = ok && fill_slot(table, POLISH_SLOT_REVERB + i, BUILTIN_REVERBS[i]);
    for (int i = 0; i < 6; ++i)
        ok = ok && fill_slot(table, POLISH_SLOT_DELAY + i, BUILTIN_DELAYS[i]);
    for (int i = 0; i < 3; ++i)
        ok = ok && fill_slot(table, POLISH_SLOT_DE_ESSER + i, BUILTIN_DE_ESSERS[i]);
    if (!ok) {
        LOG_AT(3, "malloc failed");
        // Releases the records but not the table, which stays with the caller. Resetting the
        // entries to null keeps a later free_presets from freeing them twice.
        for (int slot = 0; slot < kDistinctSlots; ++slot) {
            std::free(table[slot]);
            table[slot] = nullptr;
        }
        return false;
    }
    // De-esser indices 2 to 5 all select the one record of index 2.
    for (int slot = kDistinctSlots; slot < POLISH_PRESET_SLOTS; ++slot)
        table[slot] = table[POLISH_SLOT_DE_ESSER + 2];
    return true;
}

// Also frees the table itself, so it must have come from malloc or calloc and can't be used
// afterwards.
void free_presets(void** table)
{
    if (!table) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    // Stops at kDistinctSlots because the slots above it repeat the pointer of de-esser record 2;
    // going on would free that record again.
    for (int slot = 0; slot < kDistinctSlots; ++slot)
        std::free(table[slot]);
    std::free(table);
}

// ---- stage objects ----

cJSON* preset_structs_serialize_compressor_preset(const compression_preset* p)
{
    if (!p)
        return nullptr;
    // The record's index is not written here; preset_structs_serialize_polish_stages stores it
    // beside this object. A float widens to double exactly, so reading the member back gives the
    // same float.
    object_writer w;
    w.number("enabled", p->enabled);
    w.number("mode", p->mode);
    w.number("attack_sec", p->attack_sec);
    w.number("hp_cutoff", p->hp_cutoff);
    w.number("input_gain", p->input_gain);
    w.number("output_gain", p->output_gain);
    w.number("ratio", p->ratio);
    w.number("wet_dry", p->wet_dry);
    w.number("threshold_db", p->threshold_db);
    w.number("auto_threshold_diff", p->auto_threshold_diff);
    w.number("release", p->release);
    return w.finish();
}

cJSON* preset_structs_serialize_de_esser_preset(const de_esser_preset* p)
{
    if (!p)
        return nullptr;
    object_writer w;
    w.number("enabled", p->enabled);
    w.number("mode", p->mode);
    w.number("crossover_freq", p->crossover_freq);
    w.number("threshold_db", p->threshold_db);
    w.number("ratio", p->ratio);
    w.number("attack_time_sec", p->attack_time_sec);
    w.number("release_time_sec", p->release_time_sec);
    w.number("voiced_sibilance_diff", p->voiced_sibilance_diff);
    return w.finish();
}

cJSON* preset_structs_serialize_eq_preset(const eq_preset* p)
{
    if (!p)
        return nullptr;
    // Writes the five optional members too, so an object made here never depends on the
    // deserializer's fallbacks.
    object_writer w;
    w.number("enabled", p->enabled);
    w.number("band1_gain", p->band1_gain);
    w.number("band2_gain", p->band2_gain);
    w.number("band3_gain", p->band3_gain);
    w.number("band4_gain", p->band4_gain);
    w.number("band5_gain", p->band5_gain);
    w.number("band6_gain", p->band6_gain);
    w.number("band7_gain", p->band7_gain);
    w.number("high_shelf_freq", p->high_shelf_freq);
    w.number("high_shelf_boost", p->high_shelf_boost);
    w.number("low_cut_freq", p->low_cut_freq);
    w.number("corrective_eq", p->corrective_eq);
    return w.finish();
}

cJSON* preset_structs_serialize_delay_preset(const delay_preset* p)
{
    if (!p)
        return nullptr;
    // Copies the fields unchecked. Key order has no effect on reading, which looks members up by
    // name.
    object_writer w;
    w.number("enabled", p->enabled);
    w.number("tempo_sync", p->tempo_sync);
    w.number("duck", p->duck);
    w.number("pre_release_time_sec", p->pre_release_time_sec);
    w.number("release_time_sec", p->release_time_sec);
    w.number("attack_time_sec", p->attack_time_sec);
    w.number("threshold", p->threshold);
    w.number("right_time_param", p->right_time_param);
    w.number("right_fb_db", p->right_fb_db);
    w.number("left_time_param", p->left_time_param);
    w.number("left_fb_db", p->left_fb_db);
    w.number("crossover_db", p->crossover_db);
    w.number("wet_db", p->wet_db);
    w.number("dry_db", p->dry_db);
    return w.finish();
}

cJSON* preset_structs_serialize_reverb_preset(const reverb_preset* p)
{
    if (!p)
        return nullptr;
    object_writer w;
    w.number("enabled", p->enabled);
    w.number("damp", p->damp);
    w.number("mix", p->mix);
    w.number("room_size", p->room_size);
    w.number("width", p->width);
    w.number("pre_delay_ms", p->pre_delay_ms);
    return w.finish();
}

void preset_structs_deserialize_compressor_preset(const cJSON* o, compression_preset* p)
{
    if (!o || !p)
        return;
    // As in the other four deserializers, the record's index isn't touched;
    // preset_structs_load_polish_stages sets it. Values are taken unchecked, so the object should
    // have passed the check first.
    read_int(o, "enabled", &p->enabled);
    read_int(o, "mode", &p->mode);
    read_float(o, "attack_sec", &p->attack_sec);
    read_float(o, "hp_cutoff", &p->hp_cutoff);
    read_float(o, "input_gain", &p->input_gain);
    read_float(o, "output_gain", &p->output_gain);
    read_float(o, "ratio", &p->ratio);
    read_float(o, "wet_dry", &p->wet_dry);
    read_float(o, "threshold_db", &p->threshold_db);
    read_float(o, "auto_threshold_diff", &p->auto_threshold_diff);
    read_float(o, "release", &p->release);
}

void preset_structs_deserialize_de_esser_preset(const cJSON* o, de_esser_preset* p)
{
    if (!o || !p)
        return;
    read_int(o, "enabled", &p->enabled);
    read_int(o, "mode", &p->mode);
    read_float(o, "ratio", &p->ratio);
    read_float(o, "attack_time_sec", &p->attack_time_sec);
    read_float(o, "crossover_freq", &p->crossover_freq);
    read_float(o, "release_time_sec", &p->release_time_sec);
    read_float(o, "threshold_db", &p->threshold_db);
    read_float(o, "voiced_sibilance_diff", &p->voiced_sibilance_diff);
}

void preset_structs_deserialize_eq_preset(const cJSON* o, eq_preset* p)
{
    if (!o || !p)
        return;
    read_int(o, "enabled", &p->enabled);
    read_float(o, "band1_gain", &p->band1_gain);
    read_float(o, "band2_gain", &p->band2_gain);
    read_float(o, "band3_gain", &p->band3_gain);
    read_float(o, "band4_gain", &p->band4_gain);
    read_float(o, "band5_gain", &p->band5_gain);
    read_float(o, "band6_gain", &p->band6_gain);
    // These five match the optional rows of EQ_PARAMS. With fixed fallbacks an object without them
    // always gives the same result, whatever EQ was loaded before: a missing low_cut_freq becomes
    // 40, not the previous stage's value.
    read_float_or(o, "band7_gain", &p->band7_gain, 0.0f);
    read_float_or(o, "high_shelf_freq", &p->high_shelf_freq, 12000.0f);
    read_float_or(o, "high_shelf_boost", &p->high_shelf_boost, 0.0f);
    read_float_or(o, "low_cut_freq", &p->low_cut_freq, 40.0f);
    read_float_or(o, "corrective_eq", &p->corrective_eq, 0.6f);
}

void preset_structs_deserialize_delay_preset(const cJSON* o, delay_preset* p)
{
    if (!o || !p)
        return;
    read_int(o, "enabled", &p->enabled);
    read_int(o, "tempo_sync", &p->tempo_sync);
    read_int(o, "duck", &p->duck);
    read_float(o, "pre_release_time_sec", &p->pre_release_time_sec);
    read_float(o, "release_time_sec", &p->release_time_sec);
    read_float(o, "attack_time_sec", &p->attack_time_sec);
    read_float(o, "threshold", &p->threshold);
    read_float(o, "right_time_param", &p->right_time_param);
    read_float(o, "right_fb_db", &p->right_fb_db);
    read_float(o, "left_time_param", &p->left_time_param);
    read_float(o, "left_fb_db", &p->left_fb_db);
    read_float(o, "crossover_db", &p->crossover_db);
    read_float(o, "wet_db", &p->wet_db);
    read_float(o, "dry_db", &p->dry_db);
}

void preset_structs_deserialize_reverb_preset(const cJSON* o, reverb_preset* p)
{
    if (!o || !p)
        return;
    read_int(o, "enabled", &p->enabled);
    read_float(o, "damp", &p->damp);
    read_float(o, "mix", &p->mix);
    read_float(o, "room_size", &p->room_size);
    read_float(o, "width", &p->width);
    read_float(o, "pre_delay_ms", &p->pre_delay_ms);
}

// ---- "polish" object ----

const param_spec* preset_structs_get_polish_params(int stage)
{
    // Any other stage number gets the reverb table, so the result is never null.
    switch (stage) {
    case POLISH_COMPRESSOR:
        return COMPRESSOR_PARAMS;
    case POLISH_DE_ESSER:
        return DE_ESSER_PARAMS;
    case POLISH_EQ:
        return EQ_PARAMS;
    case POLISH_DELAY:
        return DELAY_PARAMS;
    default:
        return REVERB_PARAMS;
    }
}

int preset_structs_default_polish_index(int stage) { return STAGES[stage_number(stage)].default_index; }

// With "duck" absent or 0 the times don't matter. Otherwise both must be present and at least
// kMinDuckTime: an attack of 0.02 with a release of 0.0005 is refused.
bool delay_ducking_is_valid(const cJSON* delay)
{
    const cJSON* duck = cJSON_GetObjectItem(delay, "duck");
    if (!cJSON_IsNumber(duck) || duck->valuedouble == 0.0)
        return true;
    const cJSON* attack = cJSON_GetObjectItem(delay, "attack_time_sec");
    const cJSON* release = cJSON_GetObjectItem(delay, "release_time_sec");
    return cJSON_IsNumber(attack) && cJSON_IsNumber(release)
        && preset_structs_number_to_float(attack->valuedouble) >= kMinDuckTime
        && preset_structs_number_to_float(release->valuedouble) >= kMinDuckTime;
}

namespace {

// Checks one stage's choice. An absent index is valid and means the default. A built-in index must
// lie within the stage's range, so 6 is accepted for reverb but refused for EQ; a custom index
// needs a settings object that passes every check of its stage.
bool check_polish_index(const cJSON* polish, const char* key, int stage, preset_problem* problem)
{
    const cJSON* item = (polish && key) ? cJSON_GetObjectItem(polish, key) : nullptr;
    if (!item)
        return true;
    if (!cJSON_IsNumber(item) || item->valuedouble != std::floor(item->valuedouble)) {
        preset_problem_note(problem, "polish \"%s\" is not a whole number", key);
        return false;
    }
    const stage_keys& s = STAGES[stage_number(stage)];
    const double index = item->valuedouble;
    // The custom index lies outside the built-in range, so it must be handled before the range
    // test below. A custom object left beside a built-in index is not held against its table.
    if (index == POLISH_CUSTOM_INDEX) {
        const cJSON* custom = cJSON_GetObjectItem(polish, s.custom_key);
        // Filled only when a problem will be reported; without one the place text is never read.
        char place[64] = "";
        if (problem)
            std::snprintf(place, sizeof place, "polish \"%s\"", s.custom_key);
        if (!preset_structs_check_params(custom, preset_structs_get_polish_params(stage), place, problem))
            return false;
        // The table check ignored members it doesn't name; this walk also covers those and
        // anything nested in them.
        if (!preset_structs_check_numbers(custom, place, problem))
            return false;
        // Comes after the table check, so all the times it compares are known to be numbers within
        // their rows' ranges.
        if (stage_number(stage) == POLISH_DELAY && !delay_ducking_is_valid(custom)) {
            preset_problem_note(problem, "%s ducks with an attack or release below 0.001 s", place);
            return false;
        }
        return true;
    }
    if (index >= 0 && index <= s.largest_index)
        return true;
    preset_problem_note(problem, "polish \"%s\" is %g, outside 0 to %d and not %d", key, index, s.largest_index,
                        POLISH_CUSTOM_INDEX);
    return false;
}

}  // namespace

bool preset_structs_polish_index_is_valid(const cJSON* polish, const char* key, int stage)
{
    return check_polish_index(polish, key, stage, nullptr);
}

int preset_structs_get_polish_index(const cJSON* polish, const char* key, int stage)
{
    const cJSON* item = (polish && key) ? cJSON_GetObjectItem(polish, key) : nullptr;
    // The separate null test is needed because an absent index counts as valid, and the next line
    // reads the item.
    if (item && preset_structs_polish_index_is_valid(polish, key, stage))
        return preset_structs_number_to_int(item->valuedouble);
    return preset_structs_default_polish_index(stage);
}

bool preset_structs_check_polish(const cJSON* polish, preset_problem* problem)
{
    if (!cJSON_IsObject(polish)) {
        preset_problem_note(problem, "polish is not an object");
        return false;
    }
    // Runs before the stages are looked at, so an oversized or too deeply nested object is refused
    // first.
    if (!preset_structs_check_numbers(polish, "polish", problem))
        return false;
    for (int stage = 0; stage < 5; ++stage)
        if (!check_polish_index(polish, STAGES[stage].index_key, stage, problem))
            return false;
    return true;
}

bool preset_structs_polish_is_valid(const cJSON* polish) { return preset_structs_check_polish(polish, nullptr); }

// Works on every custom object present, whatever the stage's index says, and leaves the index
// itself alone, so a bad index still fails the check afterwards.
bool preset_structs_clamp_custom_polish(cJSON* polish)
{
    if (!cJSON_IsObject(polish))
        return false;
    bool changed = false;
    // Compressor, de-esser, EQ, delay, reverb.
    for (int stage = 0; stage < 5; ++stage) {
        cJSON* custom = cJSON_GetObjectItem(polish, STAGES[stage].custom_key);
        if (!cJSON_IsObject(custom))
            continue;
        // Must run before the ducking test, which relies on the rounded flag: a "duck" of 0.3
        // becomes 0 here and the times are then left as they are.
        changed |= preset_structs_clamp_params(custom, preset_structs_get_polish_params(stage));
        if (stage != POLISH_DELAY)
            continue;
        const cJSON* duck = cJSON_GetObjectItem(custom, "duck");
        if (!cJSON_IsNumber(duck) || duck->valuedouble == 0.0)
            continue;
        for (const char* key : {"attack_time_sec", "release_time_sec"}) {
            cJSON* item = cJSON_GetObjectItem(custom, key);
            // The rows allow 0, so this floor is applied on top. With "duck" at 1, an attack of 0
            // is raised to kMinDuckTime, and the widened float written here passes
            // delay_ducking_is_valid. A missing time isn't added.
            if (cJSON_IsNumber(item) && preset_structs_number_to_float(item->valuedouble) < kMinDuckTime) {
                cJSON_SetNumberValue(item, static_cast<double>(kMinDuckTime));
                changed = true;
            }
        }
    }
    return changed;
}

// Accepts 1 to 16 hexadecimal digits in either case, with no prefix: "1aF" passes, while "0x1a"
// fails on the x and an empty string fails on length.
bool preset_structs_chain_id_is_valid(const cJSON* item)
{
    if (!cJSON_IsString(item) || !item->valuestring)
        return false;
    const size_t length = std::strlen(item->valuestring);
    if (length < 1 || length > 16)
        return false;
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    for (size_t i = 0; i < length; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(item->valuestring[i])))
            return false;
    return true;
}

// ---- the five stages of a chain ----

void preset_structs_default_polish_stages(void* const* table, polish_stage_presets* stages)
{
    if (!table || !stages)
        return;
    // The offsets 1, 2, 0, 0 and 3 repeat the default_index values in STAGES and must be changed
    // together with them, or a fresh chain would differ from one loaded from an empty polish
    // object.
    stages->compressor = *static_cast<const compression_preset*>(table[POLISH_SLOT_COMPRESSOR + 1]);
    stages->eq = *static_cast<const eq_preset*>(table[POLISH_SLOT_EQ + 2]);
    stages->de_esser = *static_cast<const de_esser_preset*>(table[POLISH_SLOT_DE_ESSER + 0]);
    stages->delay = *static_cast<const delay_preset*>(table[POLISH_SLOT_DELAY + 0]);
    stages->reverb = *static_cast<const reverb_preset*>(table[POLISH_SLOT_REVERB + 3]);
}

void preset_structs_load_polish_stages(void* const* table, const cJSON* polish, polish_stage_presets* stages)
{
    // Without a polish object the stages keep their present settings; with an empty one each stage
    // falls back to its default record.
    if (!table || !stages || !cJSON_IsObject(polish))
        return;
    const auto custom = [&](int stage) { return cJSON_GetObjectItem(polish, STAGES[stage].custom_key); };
    // Yields either the custom index or one within the stage's built-in range, replacing anything
    // invalid by the default. That keeps the table lookups below in bounds, and a custom index
    // implies a settings object that passed its checks.
    const auto index_of = [&](int stage) {
        return preset_structs_get_polish_index(polish, STAGES[stage].index_key, stage);
    };

    // A custom stage is read over the existing record and marked with the custom index; a built-in
    // one is replaced whole, index included. The other four stages follow the same pattern.
    int index = index_of(POLISH_COMPRESSOR);
    if (index == POLISH_CUSTOM_INDEX) {
        stages->compressor.index = index;
        preset_structs_deserialize_compressor_preset(custom(POLISH_COMPRESSOR), &stages->compressor);
    } else {
        stages->compressor = *static_cast<const compression_preset*>(table[POLISH_SLOT_COMPRESSOR + index]);
    }

    index = index_of(POLISH_DE_ESSER);
    if (index == POLISH_CUSTOM_INDEX) {
        stages->de_esser.index = index;
        preset_structs_deserialize_de_esser_preset(custom(POLISH_DE_ESSER), &stages->de_esser);
    } else {
        // Indices 3 to 5 share the record of index 2, so a document asking for 4 leaves index 2 in
        // the stage, and 2 is what serializing it writes.
        stages->de_esser = *static_cast<const de_esser_preset*>(table[POLISH_SLOT_DE_ESSER + index]);
    }

    index = index_of(POLISH_EQ);
    if (index == POLISH_CUSTOM_INDEX) {
        stages->eq.index = index;
        preset_structs_deserialize_eq_preset(custom(POLISH_EQ), &stages->eq);
    } else {
        stages->eq = *static_cast<const eq_preset*>(table[POLISH_SLOT_EQ + index]);
    }

    index = index_of(POLISH_DELAY);
    if (index == POLISH_CUSTOM_INDEX) {
        stages->delay.index = index;
        preset_structs_deserialize_delay_preset(custom(POLISH_DELAY), &stages->delay);
    } else {
        stages->delay = *static_cast<const delay_preset*>(table[POLISH_SLOT_DELAY + index]);
    }

    index = index_of(POLISH_REVERB);
    if (index == POLISH_CUSTOM_INDEX) {
        stages->reverb.index = index;
        preset_structs_deserialize_reverb_preset(custom(POLISH_REVERB), &stages->reverb);
    } else {
        stages->reverb = *static_cast<const reverb_preset*>(table[POLISH_SLOT_REVERB + index]);
    }
}

cJSON* preset_structs_serialize_polish_stages(const polish_stage_presets* stages)
{
    if (!stages)
        return nullptr;
    cJSON* polish = cJSON_CreateObject();
    bool ok = polish != nullptr;
    // Writes a stage's index and, only for a custom stage, its settings object; built-in settings
    // aren't spelled out, as the index is enough to find them. The void pointer lets one helper
    // serve five record types, so each lambda must cast to the type of the record passed with it.
    const auto add = [&](const char* key, int index, const char* custom_key, cJSON* (*make)(const void*),
                         const void* record) {
        if (!ok)
            return;
        ok = cJSON_AddNumberToObject(polish, key, index) != nullptr;
        if (ok && index == POLISH_CUSTOM_INDEX) {
            cJSON* object = make(record);
            // On success polish owns the object. If adding fails it still belongs here and must be
            // deleted; the delete also accepts the null left when make failed.
            ok = object && cJSON_AddItemToObject(polish, custom_key, object);
            if (!ok)
                cJSON_Delete(object);
        }
    };
    // The literal keys must equal those in STAGES, which the loader looks up.
    add("compressor_preset", stages->compressor.index, "custom_compressor_preset",
        [](const void* r) { return preset_structs_serialize_compressor_preset(static_cast<const compression_preset*>(r)); },
        &stages->compressor);
    add("eq_preset", stages->eq.index, "custom_eq_preset",
        [](const void* r) { return preset_structs_serialize_eq_preset(static_cast<const eq_preset*>(r)); },
        &stages->eq);
    add("reverb_preset", stages->reverb.index, "custom_reverb_preset",
        [](const void* r) { return preset_structs_serialize_reverb_preset(static_cast<const reverb_preset*>(r)); },
        &stages->reverb);
    add("de_esser_preset", stages->de_esser.index, "custom_de_esser_preset",
        [](const void* r) { return preset_structs_serialize_de_esser_preset(static_cast<const de_esser_preset*>(r)); },
        &stages->de_esser);
    add("delay_preset", stages->delay.index, "custom_delay_preset",
        [](const void* r) { return preset_structs_serialize_delay_preset(static_cast<const delay_preset*>(r)); },
        &stages->delay);
    // Deleting polish also frees the stage objects already added, so a failure leaves nothing
    // behind and the caller never gets a partial result.
    if (!ok) {
        cJSON_Delete(polish);
        return nullptr;
    }
    return polish;
}
