#include "vocoder/cjson_print.h"

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// cJSON's integer value of a number: truncated toward zero, saturated to the int range.
int integer_value(double d)
{
    if (d >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (d <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(d);
}

// Replaces every number of the tree by a raw item holding its printed text, so that cJSON's own
// printer lays out everything else. Recursion depth is bounded by the parser's nesting limit.
bool numbers_to_raw(cJSON* item, int depth)
{
    if (depth > CJSON_NESTING_LIMIT)
        return false;
    for (; item; item = item->next) {
        if (cJSON_IsNumber(item)) {
            char text[CJSON_NUMBER_BUFFER];
            if (!cjson_print_number(item->valuedouble, text))
                return false;
            char* copy = static_cast<char*>(cJSON_malloc(std::strlen(text) + 1));
            if (!copy)
                return false;
            std::strcpy(copy, text);
            item->type = (item->type & ~0xFF) | cJSON_Raw;
            item->valuestring = copy;
        } else if ((cJSON_IsArray(item) || cJSON_IsObject(item)) && !numbers_to_raw(item->child, depth + 1)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool cjson_print_number(double d, char out[CJSON_NUMBER_BUFFER])
{
    int length;
    if (std::isnan(d) || std::isinf(d)) {
        length = std::snprintf(out, CJSON_NUMBER_BUFFER, "null");
    } else {
        const int iv = integer_value(d);
        if (std::fabs(static_cast<double>(iv) - d) <= DBL_EPSILON && d >= static_cast<double>(INT_MIN)
            && d <= static_cast<double>(INT_MAX))
            length = std::snprintf(out, CJSON_NUMBER_BUFFER, "%d", iv);
        else if (std::fabs(d) < 1.0e21 && std::fabs(std::floor(d) - d) <= DBL_EPSILON)
            length = std::snprintf(out, CJSON_NUMBER_BUFFER, "%.0f", d);
        else if (std::fabs(d) < 1.0e-6 || std::fabs(d) > 1.0e9)
            length = std::snprintf(out, CJSON_NUMBER_BUFFER, "%e", d);
        else
            length = std::snprintf(out, CJSON_NUMBER_BUFFER, "%f", d);
    }
    if (length < 0 || length > CJSON_NUMBER_BUFFER - 1)
        return false;
    const lconv* locale = std::localeconv();
    const char point = (locale && locale->decimal_point) ? locale->decimal_point[0] : '.';
    if (point != '.') {
        for (char* p = out; *p; ++p)
            if (*p == point)
                *p = '.';
    }
    return true;
}

char* cjson_print_formatted(const cJSON* item)
{
    if (!item)
        return nullptr;
    cJSON* copy = cJSON_Duplicate(item, 1);
    if (!copy)
        return nullptr;
    // The copy's root is printed alone, whatever siblings the original has.
    char* text = nullptr;
    if (numbers_to_raw(copy, 0))
        text = cJSON_Print(copy);
    cJSON_Delete(copy);
    return text;
}
