#include "service_support.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include "LumoraDeployment.h"

extern char** environ;

namespace juce
{
// Declared by hand, so the parameter type has to match JUCE's own definition or the link fails.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace lumora_services_test
{
namespace
{
    // Set once in SetUp. The folder helpers and startProcess build on it, so they are usable only
    // after that.
    juce::File root;

    // Drops every inherited entry named in the changes, then appends the non-empty changes, so a
    // changed name appears at most once. With A="1" and B="", the result has A=1 and no B.
    std::vector<std::string> environmentWith (const std::map<std::string, std::string>& changes)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry (*e);
            const auto name = entry.substr (0, entry.find ('='));
            if (changes.find (name) == changes.end())
                env.push_back (entry);
        }
        for (const auto& [name, value] : changes)
            if (! value.empty())
                env.push_back (name + "=" + value);
        return env;
    }

    // Returns the child's pid, or -1 if it could not be started. The argument list must hold at
    // least the program name, which is looked up on PATH when it contains no slash.
    int spawn (const juce::StringArray& arguments, const std::map<std::string, std::string>& environment,
               const juce::File& output)
    {
        std::vector<std::string> argStore;
        for (const auto& a : arguments)
            argStore.push_back (a.toStdString());
        // Pointers are taken only once argStore is full: a growing vector moves its strings, and
        // short ones keep their characters inside the object, so earlier pointers would dangle.
        // The environment below follows the same order.
        std::vector<char*> argv;
        for (auto& a : argStore)
            argv.push_back (a.data());
        argv.push_back (nullptr);
        auto envStore = environmentWith (environment);
        std::vector<char*> envp;
        for (auto& e : envStore)
            envp.push_back (e.data());
        envp.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
        const auto outPath = output.getFullPathName().toStdString();
        posix_spawn_file_actions_addopen (&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Has to follow the opening of descriptor 1. Sharing one open file also shares the write
        // position, so the two streams do not overwrite each other.
        posix_spawn_file_actions_adddup2 (&actions, 1, 2);
        pid_t pid = -1;
        const int rc = posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy (&actions);
        return rc == 0 ? pid : -1;
    }

    // Polls for the end of the child and reaps it. A normal exit gives its code, 0 to 255; death
    // by a signal gives 128 plus its number, so SIGKILL (9) reads as 137. A time-out or a failed
    // wait gives -1, which no child can produce itself.
    int waitFor (int pid, int timeoutMs)
    {
        const auto end = nowMs() + timeoutMs;
        for (;;)
        {
            int status = 0;
            const auto r = ::waitpid (pid, &status, WNOHANG);
            if (r == pid)
                return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            if (r < 0 && errno != EINTR)
                return -1;
            // After the kill a blocking wait collects the child, so no zombie remains.
            if (nowMs() > end)
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, &status, 0);
                return -1;
            }
            ::usleep (2000);
        }
    }

    // Numbers the output files, so children running at the same time never share one.
    int outputCounter = 0;

    // Every test process: a fresh folder for everything the services write, and the stand-in,
    // before any service exists.
    class ServicesEnvironment : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            // A writable array, because mkdtemp replaces the X characters in place.
            char folder[] = "/tmp/lumora-services-XXXXXX";
            ASSERT_NE (mkdtemp (folder), nullptr);
            root = juce::File (folder);
            const std::pair<const char*, const char*> dirs[] = {
                { "HOME", "home" }, { "XDG_CONFIG_HOME", "config" }, { "XDG_DATA_HOME", "data" },
                { "XDG_CACHE_HOME", "cache" }, { "LUMORA_SETTINGS_DIR", "settings" }
            };
            for (const auto& [name, sub] : dirs)
            {
                const auto dir = root.getChildFile (sub);
                dir.createDirectory();
                setenv (name, dir.getFullPathName().toRawUTF8(), 1);
            }
            setenv ("LUMORA_TOKEN_STORE_FILE", root.getChildFile ("session.json").getFullPathName().toRawUTF8(), 1);
            // A value inherited from the shell would otherwise reach the tests and the programs
            // they start.
            unsetenv ("LUMORA_ANALYTICS");
            setenv ("NO_PROXY", "127.0.0.1,localhost", 1);
            setenv ("no_proxy", "127.0.0.1,localhost", 1);
            ASSERT_TRUE (StandIn::get().start (root.getChildFile ("standin")));
            setenv ("LUMORA_CLOUD_URL", StandIn::get().url().toRawUTF8(), 1);
        }

        void TearDown() override
        {
            // Stopped first, since its log and output files lie in the folder about to be deleted.
            StandIn::get().stop();
            root.deleteRecursively();
        }
    };

    // Runs during static initialisation, so the environment is registered before any test starts.
    // GoogleTest owns and deletes the object.
    [[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new ServicesEnvironment);
} // namespace

double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

int modeOf (const juce::File& f)
{
    // stat follows symbolic links, so a link reports the mode of its target.
    struct stat info {};
    return ::stat (f.getFullPathName().toRawUTF8(), &info) == 0 ? static_cast<int> (info.st_mode & 0777) : -1;
}

// Runs the action on the calling thread while a second thread reads inotify events and examines
// each new name. Only creation is watched: a file renamed into the folder does not count, but a
// new subfolder does.
CreatedModes modesOfFilesCreatedDuring (const juce::File& folder, const std::function<void()>& action)
{
    CreatedModes result;
    // Non-blocking, so the watcher keeps checking the done flag; a blocking read could leave the
    // join waiting forever.
    const int watch = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch (watch, folder.getFullPathName().toRawUTF8(), IN_CREATE) < 0)
    {
        ADD_FAILURE() << "cannot watch " << folder.getFullPathName();
        if (watch >= 0)
            ::close (watch);
        return result;
    }
    // With the mask at 0 a file shows the mode its creator asked for: a request for 0666 appears
    // as 0666, where a mask of 022 would show 0644. The mask belongs to the whole process, so
    // other threads are affected until it is restored.
    const auto oldMask = ::umask (0);
    std::atomic<bool> done { false };
    std::atomic<int> seen { 0 }, widest { -1 };
    std::thread watcher ([&] {
        alignas (inotify_event) char buffer[4096];
        while (! done)
        {
            const auto n = ::read (watch, buffer, sizeof buffer);
            for (ssize_t at = 0; n > 0 && at < n;)
            {
                const auto* e = reinterpret_cast<const inotify_event*> (buffer + at);
                if (e->len > 0)
                {
                    const int mode = modeOf (folder.getChildFile (e->name));
                    // A file already removed or renamed gives -1 and is not counted.
                    if (mode >= 0)
                    {
                        ++seen;
                        // Compares the modes as numbers: 0600 followed by 0644 leaves 0644.
                        widest = std::max (widest.load(), mode);
                    }
                }
                // Records vary in length: the header is followed by len bytes of padded name.
                at += static_cast<ssize_t> (sizeof (inotify_event) + e->len);
            }
            if (n <= 0)
                ::usleep (100);
        }
    });
    action();
    done = true;
    watcher.join();
    ::umask (oldMask);
    ::close (watch);
    result.seen = seen.load();
    result.widest = widest.load();
    return result;
}

bool isUuid4 (const juce::String& text)
{
    if (text.length() != 36)
        return false;
    for (int i = 0; i < 36; ++i)
    {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // A dash must stand at exactly the four dash positions, and every other character must be
        // a lower-case hex digit.
        if (dash != (text[i] == '-') || (! dash && ! juce::String ("0123456789abcdef").containsChar (text[i])))
            return false;
    }
    // Index 14 holds the version digit, and index 19 the variant, whose two top bits are 10, hence
    // 8, 9, a or b.
    return text[14] == '4' && juce::String ("89ab").containsChar (text[19]);
}

juce::File testRoot()
{
    return root;
}

juce::File freshFolder (const juce::String& name)
{
    // A name already taken gets a number added, so a test may ask for the same name repeatedly, as
    // in a loop, and still get an empty folder each time.
    auto dir = root.getChildFile ("t").getNonexistentChildFile (name, {}, false);
    dir.createDirectory();
    return dir;
}

StandIn& StandIn::get()
{
    static StandIn standIn;
    return standIn;
}

// The port file doubles as the ready signal: start returns true once it holds a positive number,
// and gives up after ten seconds.
bool StandIn::start (const juce::File& folder)
{
    folder.createDirectory();
    log = folder.getChildFile ("requests.jsonl");
    const auto portFile = folder.getChildFile ("port");
    // A port file left from an earlier start would be taken for the new one.
    portFile.deleteFile();
    log.replaceWithText ({});
    pid = spawn ({ "/usr/bin/python3", LUMORA_STANDIN_PATH, "--port-file", portFile.getFullPathName(), "--log",
                   log.getFullPathName(), "--parent", juce::String (static_cast<int> (::getpid())), "--api-key",
                   Lumora::Deployment::webApiKey },
                 {}, folder.getChildFile ("output.txt"));
    if (pid <= 0)
        return false;
    const auto end = nowMs() + 10000;
    while (nowMs() < end)
    {
        if (portFile.existsAsFile())
        {
            portNumber = portFile.loadFileAsString().trim().getIntValue();
            // A file that exists but is still empty reads as 0, so the loop tries again.
            if (portNumber > 0)
                return true;
        }
        ::usleep (5000);
    }
    stop();
    return false;
}

void StandIn::stop()
{
    if (pid > 0)
    {
        ::kill (pid, SIGTERM);
        if (waitFor (pid, 3000) < 0)
            ::kill (pid, SIGKILL);
    }
    // Makes isRunning false and a second stop do nothing.
    pid = -1;
}

// Returns a void value when no complete reply header arrives. "Connection: close" matters because
// rawExchange reads until the peer closes; a connection kept open would cost its full time-out.
juce::var StandIn::control (const juce::var& command) const
{
    const auto body = juce::JSON::toString (command, true).toStdString();
    const std::string request = "POST /__control HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Connection: close\r\nContent-Length: "
                                + std::to_string (body.size()) + "\r\n\r\n" + body;
    const auto reply = rawExchange (portNumber, request);
    const auto split = reply.find ("\r\n\r\n");
    if (split == std::string::npos)
        return {};
    return juce::JSON::parse (juce::String (reply.substr (split + 4)));
}

void StandIn::script (const juce::String& route, const juce::Array<juce::var>& answers, bool sticky) const
{
    control (object ({ { "op", "script" }, { "route", route }, { "answers", juce::var (answers) }, { "sticky", sticky } }));
}

void StandIn::set (const juce::String& key, const juce::var& value) const
{
    control (object ({ { "op", "set" }, { "key", key }, { "value", value } }));
}

void StandIn::release() const
{
    control (object ({ { "op", "release" } }));
}

void StandIn::reset() const
{
    control (object ({ { "op", "reset" } }));
}

// Reads and parses the whole log on each call, as do count and waitForCount through it. The path
// must match exactly.
juce::Array<juce::var> StandIn::requests (const juce::String& path) const
{
    juce::Array<juce::var> result;
    juce::StringArray lines;
    lines.addLines (log.loadFileAsString());
    for (const auto& line : lines)
    {
        if (line.trim().isEmpty())
            continue;
        const auto entry = juce::JSON::parse (line);
        if (path.isEmpty() || entry["path"].toString() == path)
            result.add (entry);
    }
    return result;
}

bool StandIn::waitForCount (const juce::String& path, int n, int timeoutMs) const
{
    const auto end = nowMs() + timeoutMs;
    // Counts before looking at the clock, so requests already logged succeed even with a time-out
    // of 0.
    while (count (path) < n)
    {
        if (nowMs() > end)
            return false;
        ::usleep (5000);
    }
    return true;
}

juce::var answerJson (int status, const juce::var& json)
{
    return object ({ { "status", status }, { "json", json } });
}

juce::var answerBody (int status, const juce::String& body)
{
    return object ({ { "status", status }, { "body", body } });
}

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    // The returned var holds a counted reference and frees the object. A repeated name keeps its
    // last value.
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : members)
        o->setProperty (name, value);
    return juce::var (o);
}

// Takes the rest of the line after the first "tesmar_token=" anywhere in the raw reply, without
// following a redirect. The result is empty if that text is missing.
juce::String StandIn::acceptedCloudToken() const
{
    const auto reply = rawExchange (portNumber, "GET /dashboard/plugin/signin?redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcallback&state="
                                                    + std::string (32, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const juce::String text (reply);
    return text.fromFirstOccurrenceOf ("tesmar_token=", false, false).upToFirstOccurrenceOf ("\r", false, false).trim();
}

std::string rawExchange (int port, const std::string& request, int timeoutMs)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons (static_cast<uint16_t> (port));
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    std::string reply;
    if (::connect (fd, reinterpret_cast<sockaddr*> (&addr), sizeof addr) == 0)
    {
        size_t sent = 0;
        while (sent < request.size())
        {
            // May send only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
            // into an error; otherwise SIGPIPE could end the test process.
            const auto n = ::send (fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t> (n);
        }
        // The time-out covers reading only; connecting and sending come before it.
        const auto end = nowMs() + timeoutMs;
        char buffer[4096];
        while (nowMs() < end)
        {
            // Waits in 50 ms slices so that the deadline is checked even when the peer stays
            // silent.
            pollfd p { fd, POLLIN, 0 };
            if (::poll (&p, 1, 50) <= 0)
                continue;
            const auto n = ::recv (fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            reply.append (buffer, static_cast<size_t> (n));
        }
    }
    ::close (fd);
    return reply;
}

void pumpMessages()
{
    // Passing true returns when the queue is empty instead of blocking. Messages posted by a
    // handler meanwhile run as well.
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
}

bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto end = nowMs() + timeoutMs;
    for (;;)
    {
        // Pumping comes before the check, so even a time-out of 0 runs pending messages and tests
        // the condition once.
        pumpMessages();
        if (done())
            return true;
        if (nowMs() > end)
            return false;
        ::usleep (2000);
    }
}

Child startProcess (const juce::StringArray& arguments, const std::map<std::string, std::string>& environment)
{
    Child child;
    child.output = root.getChildFile ("output-" + juce::String (++outputCounter) + ".txt");
    child.pid = spawn (arguments, environment, child.output);
    return child;
}

int Child::wait (int timeoutMs)
{
    if (pid <= 0)
        return -1;
    const int code = waitFor (pid, timeoutMs);
    // Once reaped, the pid may be reused by the system, so it is forgotten and a second wait
    // returns -1.
    pid = -1;
    return code;
}

ProcessResult runProcess (const juce::StringArray& arguments, const std::map<std::string, std::string>& environment,
                          int timeoutMs)
{
    auto child = startProcess (arguments, environment);
    ProcessResult result;
    result.exitCode = child.wait (timeoutMs);
    // Read only after the wait, when the child has finished writing.
    result.output = child.text().toStdString();
    child.output.deleteFile();
    return result;
}

ProcessResult runSvc (const juce::StringArray& arguments, const std::map<std::string, std::string>& environment,
                      int timeoutMs)
{
    juce::StringArray all { LUMORA_SVC_PATH };
    all.addArray (arguments);
    return runProcess (all, environment, timeoutMs);
}

// A null value removes the variable while an empty string sets it to empty, unlike the environment
// maps for child processes, where empty means remove.
ScopedEnv::ScopedEnv (const char* n, const char* value) : name (n)
{
    if (const char* current = std::getenv (n))
    {
        had = true;
        // Copied before the change below, which may invalidate the pointer from getenv.
        old = current;
    }
    if (value == nullptr)
        unsetenv (n);
    else
        setenv (n, value, 1);
}

ScopedEnv::~ScopedEnv()
{
    if (had)
        setenv (name.c_str(), old.c_str(), 1);
    else
        unsetenv (name.c_str());
}

FullDisk::FullDisk()
{
    ::getrlimit (RLIMIT_FSIZE, &old);
    // Ignored before the limit drops, because the default action of SIGXFSZ ends the process.
    oldHandler = ::signal (SIGXFSZ, SIG_IGN);
    rlimit none = old;
    // Lowers only the soft limit. The hard limit stays, so the destructor can raise it again
    // without privileges. Children started meanwhile inherit the limit, so their output files stay
    // empty too.
    none.rlim_cur = 0;
    ::setrlimit (RLIMIT_FSIZE, &none);
}

FullDisk::~FullDisk()
{
    ::setrlimit (RLIMIT_FSIZE, &old);
    ::signal (SIGXFSZ, oldHandler);
}
} // namespace lumora_services_test
