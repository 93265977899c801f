#include "vocoder/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

namespace {
// Atomic, so that a host may install its callback while engines of another instance already log
// on other threads.
std::atomic<int> g_level{2};
std::atomic<log_callback> g_callback{nullptr};
}  // namespace

void log_set_level(int level) { g_level.store(level, std::memory_order_relaxed); }

void log_set_callback(log_callback callback) { g_callback.store(callback); }

void log_log(int level, const char* file, int line, const char* fmt, ...)
{
    if (level < g_level.load(std::memory_order_relaxed))
        return;
    if (const log_callback callback = g_callback.load()) {
        log_event ev;
        ev.fmt = fmt;
        ev.file = file;
        ev.line = line;
        ev.level = level;
        va_start(ev.args, fmt);
        callback(&ev);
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
