#pragma once
// Typed helpers over cJSON. Members are looked up case-insensitively (cJSON_GetObjectItem).
#include <cjson/cJSON.h>

void cjson_add_int(cJSON* obj, const char* name, int value);
void cjson_add_long(cJSON* obj, const char* name, long value);
void cjson_add_double(cJSON* obj, const char* name, double value);
void cjson_add_string(cJSON* obj, const char* name, const char* text);  // null text adds nothing
void cjson_add_bool(cJSON* obj, const char* name, int flag);
void cjson_add_int_array(cJSON* obj, const char* name, const int* values, int n);
void cjson_add_float_array(cJSON* obj, const char* name, const float* values, int n);
void cjson_add_double_array(cJSON* obj, const char* name, const double* values, int n);

// Readers return the fallback when the member is missing.
double cjson_get_double(const cJSON* obj, const char* name, double fallback);
int cjson_get_int(const cJSON* obj, const char* name, int fallback);     // rounded half away from 0
long cjson_get_long(const cJSON* obj, const char* name, long fallback);  // rounded half away from 0
int cjson_get_bool(const cJSON* obj, const char* name, int fallback);
// The member's string, null when it is not a string.
const char* cjson_get_string(const cJSON* obj, const char* name, const char* fallback);
// *out = a new copy of the member's string, or null; the caller frees it with free().
void assign_string_or_null(char** out, const cJSON* obj, const char* name);

cJSON* cjson_duplicate(const cJSON* item);
// Reads and parses a whole file; null on failure (logged). The caller deletes the tree.
cJSON* cjson_read_file_to_cjson(const char* path);

// Why a text is not a JSON object, in words for the user, into out (size bytes, terminated):
// where it stops being JSON ("at line 3, column 7") and, where that can be told, why (NaN or
// infinity, nesting deeper than cJSON takes, an unfinished text), or what the top level is
// instead. False, and out empty, when the text is a JSON object. Logs nothing.
bool cjson_describe_object_problem(const char* text, char* out, int size);
