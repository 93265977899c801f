#pragma once
// The engine's JSON printer: cJSON's formatted layout (tab indentation, a tab after each colon,
// one member per line, array items on one line) with the engine's own number format.
#include <cjson/cJSON.h>

// Longest printed number plus its terminator.
constexpr int CJSON_NUMBER_BUFFER = 26;

// Formats one number into out:
//   not a number or infinite          null
//   a whole number in the int range   "%d"
//   another whole number below 1e21   "%.0f"
//   below 1e-6 or above 1e9           "%e"
//   anything else                     "%f"
// with the locale's decimal point written as '.'. False when the text would not fit.
bool cjson_print_number(double d, char out[CJSON_NUMBER_BUFFER]);

// The item printed in the formatted layout with the number format above; null when a number
// does not fit or an allocation fails. The caller frees the text with cJSON_free.
char* cjson_print_formatted(const cJSON* item);
