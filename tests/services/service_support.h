#pragma once
// What the services tests share: the stand-in cloud that every test process starts before any
// service exists (with fresh settings, session-store, HOME and XDG folders), a tiny socket client
// that reaches it without going through the code under test, the message pump, and a runner for
// lumora-svc and other programs.
#include <functional>
#include <map>
#include <string>

#include <signal.h>
#include <sys/resource.h>

#include <juce_core/juce_core.h>

namespace lumora_services_test
{
// One stand-in per test process, started by the test environment.
class StandIn
{
public:
    static StandIn& get();

    bool start (const juce::File& folder);
    void stop();
    bool isRunning() const { return pid > 0; }

    int port() const { return portNumber; }
    // "http://127.0.0.1:PORT"
    juce::String url() const { return "http://127.0.0.1:" + juce::String (portNumber); }

    // The control commands (see cloud_standin.py).
    juce::var control (const juce::var& command) const;
    void script (const juce::String& route, const juce::Array<juce::var>& answers, bool sticky = false) const;
    void set (const juce::String& key, const juce::var& value) const;
    void release() const;
    void reset() const;

    // Every logged request so far, oldest first; `path` keeps only those to that path.
    juce::Array<juce::var> requests (const juce::String& path = {}) const;
    int count (const juce::String& path = {}) const { return requests (path).size(); }
    // Waits until at least `n` requests to the path were logged; false after the time-out. Any
    // thread may wait (it pumps no messages).
    bool waitForCount (const juce::String& path, int n, int timeoutMs) const;

    juce::File logFile() const { return log; }

    // A cloud token the stand-in's profile accepts, so a window's session check keeps the
    // session: the one its sign-in page hands out.
    juce::String acceptedCloudToken() const;

private:
    int pid = -1;
    int portNumber = 0;
    juce::File log;
};

// The fresh folder of this test process (settings, session store, HOME and XDG live inside).
juce::File testRoot();
// A new empty folder inside it, for one test.
juce::File freshFolder (const juce::String& name);

// An answer object for StandIn::script: {"status": status, "json": value} or with "body".
juce::var answerJson (int status, const juce::var& json);
juce::var answerBody (int status, const juce::String& body);
// An object from name/value pairs, in order.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members);

// A blocking HTTP exchange over a plain socket with 127.0.0.1:port: sends the bytes, returns all
// it reads until the peer closes (or the time-out). Independent of the code under test.
std::string rawExchange (int port, const std::string& request, int timeoutMs = 5000);

// Runs every message posted so far (the test is the message thread).
void pumpMessages();
// Pumps until the condition holds or the time is up.
bool pumpUntil (const std::function<bool()>& done, int timeoutMs);

struct ProcessResult
{
    int exitCode = -1;
    std::string output; // standard output and standard error together
};

// Runs a program with extra environment variables (an empty value removes the variable) and
// waits up to the time-out (then kills it).
ProcessResult runProcess (const juce::StringArray& arguments, const std::map<std::string, std::string>& environment = {},
                          int timeoutMs = 30000);

// lumora-svc with the given arguments, in this process's environment plus the given changes.
ProcessResult runSvc (const juce::StringArray& arguments, const std::map<std::string, std::string>& environment = {},
                      int timeoutMs = 30000);

// A running child process whose output is collected into a file.
struct Child
{
    int pid = -1;
    juce::File output;
    // Waits for the end (kills it after the time-out); the exit code, or -1.
    int wait (int timeoutMs);
    juce::String text() const { return output.loadFileAsString(); }
};
Child startProcess (const juce::StringArray& arguments, const std::map<std::string, std::string>& environment = {});

// A version-4 UUID in its dashed lower-case 8-4-4-4-12 form.
bool isUuid4 (const juce::String& text);

// The permission bits (st_mode & 0777) of a path; -1 when it cannot be examined.
int modeOf (const juce::File& f);

// What the files created in a folder while the action runs allowed, each looked at the moment it
// appeared (with the umask opened to 0 meanwhile): how many were seen and the widest mode among
// them (-1 when none was seen).
struct CreatedModes
{
    int seen = 0;
    int widest = -1;
};
CreatedModes modesOfFilesCreatedDuring (const juce::File& folder, const std::function<void()>& action);

// Milliseconds since an arbitrary start, for timing checks.
double nowMs();

// Sets an environment variable for one scope and restores it after.
struct ScopedEnv
{
    ScopedEnv (const char* name, const char* value);
    ~ScopedEnv();
    std::string name;
    bool had = false;
    std::string old;
};

// No file of this process may grow while it lives, as on a full disk: writes fail with EFBIG
// (SIGXFSZ is ignored meanwhile). Pipes and sockets are not files: the stand-in and the test's
// output are unaffected.
struct FullDisk
{
    FullDisk();
    ~FullDisk();
    rlimit old {};
    sighandler_t oldHandler = nullptr;
};
} // namespace lumora_services_test
