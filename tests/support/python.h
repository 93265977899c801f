#pragma once
// Runs an independent reference script with the system Python (numpy, scipy) and returns its
// standard output.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace lumora_test {

inline std::string source_path(const std::string& relative)
{
    return std::string(LUMORA_SOURCE_DIR) + "/" + relative;
}

// Runs `python3 <script> <args>` with `input` on standard input; `ok` is false when it could not
// run or exited non-zero.
inline std::string run_python(const std::string& script, const std::string& args,
                              const std::string& input = {}, bool* ok = nullptr)
{
    char path[] = "/tmp/lumora-py-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        if (ok)
            *ok = false;
        return {};
    }
    const ssize_t written = write(fd, input.data(), input.size());
    close(fd);
    const std::string cmd = std::string(LUMORA_PYTHON) + " " + source_path(script) + " " + args + " < " + path;
    std::string out;
    FILE* p = written == static_cast<ssize_t>(input.size()) ? popen(cmd.c_str(), "r") : nullptr;
    int rc = -1;
    if (p) {
        char buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, got);
        rc = pclose(p);
    }
    unlink(path);
    if (ok)
        *ok = rc == 0;
    return out;
}

}  // namespace lumora_test
