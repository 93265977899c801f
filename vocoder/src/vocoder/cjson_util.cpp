/*
 * Writes and reads typed members of cJSON objects, loads a JSON file into a tree and explains why
 * a text is not a usable object. The getters look names up through member and keep two cases
 * apart: a missing member gives the caller's fallback, one of the wrong type gives 0 or null. The
 * integer getters take their value from cjson_get_double and round it. Trees returned by the file
 * reader and cjson_duplicate belong to the caller, who frees them with cJSON_Delete.
 */
#include "vocoder/cjson_util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>
#include <sys/stat.h>

#include "vocoder/log.h"

namespace {

// Half away from zero, saturated to T's range (a JSON number can be any double).
template <class T>
T round_saturated(double v)
{
    // Converting not-a-number to an integer is undefined, so it is settled before the cast.
    if (std::isnan(v))
        return 0;
    const double r = std::round(v);
    // The test must be >=: with a 64-bit long the maximum becomes 2^63 as a double, one more than
    // a long can hold.
    if (r >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    if (r <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    return static_cast<T>(r);
}

// cJSON_GetObjectItem ignores case, so "Gain" also finds "gain"; among duplicates the first one
// wins.
cJSON* member(const cJSON* obj, const char* name)
{
    return obj ? cJSON_GetObjectItem(obj, name) : nullptr;
}

// Adds a freshly created item, or deletes it when it cannot be added (null object or name).
void add_owned(cJSON* obj, const char* name, cJSON* item)
{
    if (item && !cJSON_AddItemToObject(obj, name, item))
        cJSON_Delete(item);
}

}  // namespace

void cjson_add_int(cJSON* obj, const char* name, int value) { cJSON_AddNumberToObject(obj, name, value); }

void cjson_add_long(cJSON* obj, const char* name, long value)
{
    // JSON numbers are doubles: beyond 2^53 neighbouring values merge, and 9007199254740993 is
    // stored as 9007199254740992.
    cJSON_AddNumberToObject(obj, name, static_cast<double>(value));
}

void cjson_add_double(cJSON* obj, const char* name, double value) { cJSON_AddNumberToObject(obj, name, value); }

// A null text adds no member, so cjson_get_string later returns its fallback.
void cjson_add_string(cJSON* obj, const char* name, const char* text)
{
    if (text)
        cJSON_AddStringToObject(obj, name, text);
}

void cjson_add_bool(cJSON* obj, const char* name, int flag) { cJSON_AddBoolToObject(obj, name, flag != 0); }

// Null values or a negative n make cJSON create no array, and then no member is added; the float
// and double versions behave alike.
void cjson_add_int_array(cJSON* obj, const char* name, const int* values, int n)
{
    add_owned(obj, name, cJSON_CreateIntArray(values, n));
}

void cjson_add_float_array(cJSON* obj, const char* name, const float* values, int n)
{
    add_owned(obj, name, cJSON_CreateFloatArray(values, n));
}

void cjson_add_double_array(cJSON* obj, const char* name, const double* values, int n)
{
    add_owned(obj, name, cJSON_CreateDoubleArray(values, n));
}

double cjson_get_double(const cJSON* obj, const char* name, double fallback)
{
    const cJSON* m = member(obj, name);
    if (!m)
        return fallback;
    return cJSON_IsNumber(m) ? m->valuedouble : 0.0;
}

// Rounds 2.5 to 3 and −2.5 to −3; a member that is not a number gives 0, not the fallback.
int cjson_get_int(const cJSON* obj, const char* name, int fallback)
{
    const cJSON* m = member(obj, name);
    return m ? round_saturated<int>(cjson_get_double(obj, name, 0.0)) : fallback;
}

long cjson_get_long(const cJSON* obj, const char* name, long fallback)
{
    const cJSON* m = member(obj, name);
    return m ? round_saturated<long>(cjson_get_double(obj, name, 0.0)) : fallback;
}

// 0.6 reads as 0 here although cjson_get_int makes it 1; strings, arrays and null also read as 0.
int cjson_get_bool(const cJSON* obj, const char* name, int fallback)
{
    const cJSON* m = member(obj, name);
    if (!m)
        return fallback;
    if (cJSON_IsTrue(m))
        return 1;
    // The member's integer value, truncated as cJSON stores it.
    return cJSON_IsNumber(m) && m->valueint != 0 ? 1 : 0;
}

// The text belongs to the tree and dies with it; assign_string_or_null makes a copy that outlives
// it.
const char* cjson_get_string(const cJSON* obj, const char* name, const char* fallback)
{
    const cJSON* m = member(obj, name);
    if (!m)
        return fallback;
    return cJSON_IsString(m) ? m->valuestring : nullptr;
}

// Overwrites *out without freeing what it held; the caller frees the new copy with free.
void assign_string_or_null(char** out, const cJSON* obj, const char* name)
{
    const cJSON* m = member(obj, name);
    *out = (m && cJSON_IsString(m) && m->valuestring) ? strdup(m->valuestring) : nullptr;
}

cJSON* cjson_duplicate(const cJSON* item) { return cJSON_Duplicate(item, 1); }

cJSON* cjson_read_file_to_cjson(const char* path)
{
    struct stat st;
    const int rc = path ? stat(path, &st) : -1;
    if (rc != 0) {
        LOG_AT(4, "stat check failed %d", rc);
        return nullptr;
    }
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        LOG_AT(4, "open failed: %s", path);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    char* buf = static_cast<char*>(std::malloc(size + 1));
    if (!buf) {
        LOG_AT(4, "buf error");
        std::fclose(f);
        return nullptr;
    }
    const size_t got = std::fread(buf, 1, size, f);
    std::fclose(f);
    // Terminated at the count actually read, so a file that shrank after stat leaves no unset
    // bytes for the parser.
    buf[got] = '\0';
    cJSON* tree = cJSON_Parse(buf);
    std::free(buf);
    if (!tree) {
        LOG_AT(4, "json parse error");
        return nullptr;
    }
    return tree;
}

// True means out holds a reason, cut to size if need be; false means the text parses to an object,
// or out cannot be written.
bool cjson_describe_object_problem(const char* text, char* out, int size)
{
    if (!out || size <= 0)
        return false;
    out[0] = '\0';
    if (!text) {
        std::snprintf(out, static_cast<size_t>(size), "there is no text");
        return true;
    }
    const size_t length = std::strlen(text);
    const char* end = nullptr;
    // The length includes the terminator. The final 0 accepts text after the first value, as
    // cJSON_Parse does.
    cJSON* root = cJSON_ParseWithLengthOpts(text, length + 1, &end, 0);
    if (root) {
        const bool object = cJSON_IsObject(root);
        const char* kind = cJSON_IsArray(root) ? "an array" : cJSON_IsString(root) ? "a string"
                         : cJSON_IsNumber(root) ? "a number" : "true, false or null";
        cJSON_Delete(root);
        if (object)
            return false;
        std::snprintf(out, static_cast<size_t>(size), "the top level is %s, not an object", kind);
        return true;
    }
    // Without a usable stop position the failure counts as being at the end of the text.
    if (!end || end < text || end > text + length)
        end = text + length;
    // cJSON reports some failures at the end of the text: name its last visible character instead.
    const char* at = end;
    if (at >= text + length) {
        at = text + length;
        while (at > text && std::strchr(" \t\r\n", at[-1]))
            --at;
        if (at > text)
            --at;
    }

    // Line and column of where parsing stopped, the deepest nesting up to there and the nesting
    // left open at the end of the text (outside strings).
    int line = 1, column = 1, depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (const char* p = text; p < text + length; ++p) {
        const char c = *p;
        if (p < at) {
            if (c == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        // Brackets inside strings are not nesting, and an escaped quote does not end the string.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
            // The bracket that exceeds the limit lies at end itself and is not counted, hence the
            // >= against the limit below.
            if (p < end)
                deepest = std::max(deepest, depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    const bool unfinished = in_string || depth > 0;

    auto starts = [&](const char* word) {
        const size_t n = std::strlen(word);
        return static_cast<size_t>(text + length - end) >= n && strncasecmp(end, word, n) == 0;
    };
    // The order matters: a text nested too deeply or stopped at NaN may also have open brackets,
    // and the cause that halted the parser should be named first.
    const char* why = "it is not valid JSON";
    if (length == 0 || std::strspn(text, " \t\r\n") == length)
        why = "the text is empty";
    else if (deepest >= CJSON_NESTING_LIMIT)
        why = "it nests arrays and objects deeper than the JSON reader takes";
    else if (starts("nan") || starts("-nan") || starts("inf") || starts("-inf"))
        why = "NaN and infinity are not JSON numbers";
    else if (unfinished)
        why = "the text ends before the JSON does";
    std::snprintf(out, static_cast<size_t>(size), "%s (line %d, column %d)", why, line, column);
    return true;
}
