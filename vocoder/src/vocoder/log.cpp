#include "vocoder/log.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>

namespace {
// Set before any engine exists; not guarded.
int g_level = 2;
log_callback g_callback = nullptr;
}  // namespace

void log_set_level(int level) { g_level = level; }

void log_set_callback(log_callback callback) { g_callback = callback; }

void log_log(int level, const char* file, int line, const char* fmt, ...)
{
    if (level < g_level)
        return;
    if (g_callback) {
        log_event ev;
        ev.fmt = fmt;
        ev.file = file;
        ev.line = line;
        ev.level = level;
        va_start(ev.args, fmt);
        g_callback(&ev);
        va_end(ev.args);
        return;
    }
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm local;
    const time_t secs = tv.tv_sec;
    localtime_r(&secs, &local);
    // Microseconds padded to six digits, so that ".042000" never reads as 0.42 s.
    std::printf("%04d-%02d-%02d %02d:%02d:%02d.%06ld %s:%d : ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(tv.tv_usec), file,
                line);
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}
