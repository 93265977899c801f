#pragma once
// The engine's logger: numbered levels (0 debug … 4 error), threshold 2 by default. Without a
// callback a message at or above the threshold is one timestamped line on standard output.
#include <cstdarg>

struct log_event {
    const char* fmt;
    const char* file;
    int line;
    int level;
    va_list args;  // valid only during the callback
};

using log_callback = void (*)(log_event* event);

void log_log(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void log_set_level(int level);
void log_set_callback(log_callback callback);

// The base name of the calling source file, as every caller passes it.
constexpr const char* log_base_name(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/')
            base = p + 1;
    return base;
}

#define LOG_AT(level, ...) log_log((level), log_base_name(__FILE__), __LINE__, __VA_ARGS__)
