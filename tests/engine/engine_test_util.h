#pragma once
// Helpers shared by the engine tests: stdout capture, log capture through the callback, and the
// Python reference runner.
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "vocoder/log.h"
#include "vocoder/setup.h"

namespace engine_test {

// Lag of the largest sample of y in [from, to), refined by a parabola through its neighbours.
inline double peak_lag(const std::vector<float>& y, size_t from, size_t to)
{
    size_t m = from;
    for (size_t i = from; i < to; ++i)
        if (std::fabs(y[i]) > std::fabs(y[m]))
            m = i;
    const double a = y[m - 1], b = y[m], c = y[m + 1];
    return double(m) + 0.5 * (a - c) / (a - 2 * b + c);
}

// A setup from the builder; null when the builder refuses the combination.
inline ::setup* make_setup(int rate, int vector_size = 512, int overlap = 2)
{
    setup_builder* b = setup_builder_init();
    setup_builder_set_sample_rate(b, rate);
    setup_builder_set_vector_size(b, vector_size);
    setup_builder_set_overlap(b, overlap);
    ::setup* s = setup_builder_build(b);
    setup_builder_free(b);
    return s;
}

// Redirects standard output (the file descriptor, so printf from any code lands here).
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        saved_ = dup(1);
        tmp_ = std::tmpfile();
        dup2(fileno(tmp_), 1);
    }
    ~StdoutCapture()
    {
        if (saved_ >= 0)
            finish();
    }
    std::string finish()
    {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
        std::string text;
        std::rewind(tmp_);
        char buf[4096];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, tmp_)) > 0)
            text.append(buf, got);
        std::fclose(tmp_);
        return text;
    }

private:
    int saved_ = -1;
    FILE* tmp_ = nullptr;
};

struct LoggedLine {
    int level;
    std::string file;
    int line;
    std::string fmt;
    std::string text;
};

// Collects every message that passes the threshold while alive; restores threshold and callback.
class LogCapture {
public:
    explicit LogCapture(int threshold = 2)
    {
        lines().clear();
        log_set_level(threshold);
        log_set_callback(&LogCapture::on_event);
    }
    ~LogCapture()
    {
        log_set_callback(nullptr);
        log_set_level(2);
    }
    const std::vector<LoggedLine>& logged() const { return lines(); }
    std::string all_text() const
    {
        std::string s;
        for (const auto& l : lines())
            s += l.text + "\n";
        return s;
    }

private:
    static std::vector<LoggedLine>& lines()
    {
        static std::vector<LoggedLine> v;
        return v;
    }
    static void on_event(log_event* ev)
    {
        va_list copy;
        va_copy(copy, ev->args);
        char buf[1024];
        std::vsnprintf(buf, sizeof buf, ev->fmt, copy);
        va_end(copy);
        lines().push_back({ev->level, ev->file, ev->line, ev->fmt, buf});
    }
};

// Runs a reference script from tests/engine with the project's Python and returns its stdout.
inline std::string run_python(const std::string& script, const std::string& args = "")
{
    const std::string cmd = std::string(LUMORA_PYTHON) + " " + LUMORA_SOURCE_DIR + "/tests/engine/" + script + " " + args;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return {};
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, got);
    if (pclose(p) != 0)
        return {};
    return out;
}

}  // namespace engine_test
