/*
 * Gathers what the program asks of Linux: locale and device details, random bytes and ids, file
 * stamps and size-limited reads, private folders, and starting other programs. The SystemInfo
 * functions read the environment and system files afresh on each call. In Platform the only shared
 * state is the opener's name, guarded by a lock; openWebLink() and revealInFileManager() fetch it
 * and hand it to launchDetached(), which starts the program without a shell. Failures are reported
 * through return values.
 */
#include "Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CloudClient.h"
#include "CloudEnvironment.h"

// Passed to execve, so a started program gets this process's environment.
extern char** environ;

namespace Lumora
{
namespace SystemInfo
{
    juce::String osType() { return "Linux"; }

    // "de_at.UTF-8@euro" gives "de" and "AT", and "sr" gives "sr" with no country. "C.UTF-8" is
    // cut to "C" first, so it leaves both empty like plain "C".
    void splitLocale (const juce::String& locale, juce::String& language, juce::String& country)
    {
        // language[_COUNTRY][.codeset][@modifier]
        const auto base = locale.upToFirstOccurrenceOf (".", false, false).upToFirstOccurrenceOf ("@", false, false);
        language = {};
        country = {};
        if (base.isEmpty() || base == "C" || base == "POSIX")
            return;
        language = base.upToFirstOccurrenceOf ("_", false, false).toLowerCase();
        if (base.containsChar ('_'))
            country = base.fromFirstOccurrenceOf ("_", false, false).toUpperCase();
    }

    namespace
    {
        // The first variable that is set and not empty wins, in the order of precedence POSIX
        // gives for messages.
        juce::String localeText()
        {
            for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" })
                if (const char* value = std::getenv (name); value != nullptr && *value != 0)
                    return value;
            return {};
        }
    } // namespace

    juce::String languageCode()
    {
        juce::String language, country;
        splitLocale (localeText(), language, country);
        return language;
    }

    juce::String countryCode()
    {
        juce::String language, country;
        splitLocale (localeText(), language, country);
        return country;
    }

    // Falls back to "en" for an empty code, as the "C" locale gives, and for one of the wrong
    // length.
    juce::String requestLanguage()
    {
        const auto language = languageCode();
        // Only letters go into a header line.
        if (language.length() >= 2 && language.length() <= 3 && language.containsOnly ("abcdefghijklmnopqrstuvwxyz"))
            return language;
        return "en";
    }

    // Tries the environment variable, then the product name from the firmware tables, trimmed of
    // its line end, and last the architecture, such as "x86_64", for machines without those
    // tables.
    juce::String deviceDescription()
    {
        if (const char* simulated = std::getenv ("SIMULATOR_MODEL_IDENTIFIER"); simulated != nullptr)
            return simulated;
        const juce::File dmi ("/sys/class/dmi/id/product_name");
        if (dmi.existsAsFile())
            if (auto product = dmi.loadFileAsString().trim(); product.isNotEmpty())
                return product;
        struct utsname names {};
        if (uname (&names) == 0)
            return names.machine;
        return "unknown";
    }
} // namespace SystemInfo

namespace Platform
{
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, hence the
    // loop. After false the buffer may be partly filled and must not be used.
    bool randomBytes (void* buffer, size_t size)
    {
        auto* out = static_cast<unsigned char*> (buffer);
        while (size > 0)
        {
            const auto got = ::getrandom (out, size, 0);
            if (got < 0)
            {
                if (errno == EINTR)
                    continue;
                return false;
            }
            out += got;
            size -= static_cast<size_t> (got);
        }
        return true;
    }

    // Gives an id even when randomBytes() fails, so use it to tell things apart, not as a secret.
    juce::String randomUuid()
    {
        unsigned char b[16] {};
        if (! randomBytes (b, sizeof b))
        {
            // Without the random device (never on Linux) JUCE's generator still gives a unique id.
            juce::Random r;
            for (auto& x : b)
                x = static_cast<unsigned char> (r.nextInt (256));
        }
        // Keeps the low four bits and sets the high ones: 0xab becomes 0x4b.
        b[6] = static_cast<unsigned char> ((b[6] & 0x0f) | 0x40); // version 4
        // Keeps the low six bits: 0xff becomes 0xbf and 0x00 becomes 0x80, so this group begins
        // with 8, 9, a or b.
        b[8] = static_cast<unsigned char> ((b[8] & 0x3f) | 0x80); // RFC 4122 variant
        juce::String s;
        for (int i = 0; i < 16; ++i)
        {
            // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12
            // digits.
            if (i == 4 || i == 6 || i == 8 || i == 10)
                s << "-";
            // The padding keeps two digits per byte: 0x0a is written "0a", not "a".
            s << juce::String::toHexString (b[i]).paddedLeft ('0', 2);
        }
        return s;
    }

    juce::String hostId()
    {
        const auto host = juce::File::getSpecialLocation (juce::File::hostApplicationPath);
        const auto name = host.getFileNameWithoutExtension();
        return name.isNotEmpty() ? name : juce::String ("unknown");
    }

    namespace
    {
        // Inode and device are included so that a file replaced by another of the same size and
        // time still gets a different stamp.
        FileStamp stampFrom (const struct stat& info)
        {
            FileStamp stamp;
            stamp.exists = true;
            // Widened before multiplying. Nanoseconds since 1970 fit a signed 64-bit integer until
            // the year 2262.
            stamp.mtimeNs = static_cast<int64_t> (info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
            stamp.size = static_cast<int64_t> (info.st_size);
            stamp.inode = static_cast<uint64_t> (info.st_ino);
            stamp.device = static_cast<uint64_t> (info.st_dev);
            return stamp;
        }
    } // namespace

    // Follows symbolic links, so the stamp describes the target. A stat failure of whatever kind
    // gives the same default stamp as an absent file.
    FileStamp stampOf (const juce::File& file)
    {
        FileStamp stamp;
        struct stat info {};
        if (file.getFullPathName().isEmpty() || ::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
            return stamp;
        return stampFrom (info);
    }

    // Opens first and then examines the descriptor, so the type, size, stamp and bytes belong to
    // one file even if the path is replaced meanwhile.
    FileRead readRegularFile (const juce::File& file, int64_t maxBytes)
    {
        FileRead result;
        if (file.getFullPathName().isEmpty())
            return result;
        // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
        // terminal from becoming the controlling one.
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
        {
            // Only an absent path counts as missing; a file that exists but may not be opened is
            // reported as failed.
            result.outcome = errno == ENOENT ? FileRead::missing : FileRead::failed;
            return result;
        }
        struct stat info {};
        if (::fstat (fd, &info) != 0)
            result.outcome = FileRead::failed;
        else if (! S_ISREG (info.st_mode))
            result.outcome = FileRead::notRegular;
        else if (info.st_size > maxBytes)
            result.outcome = FileRead::tooLarge;
        else
            result.outcome = FileRead::ok;
        if (result.outcome == FileRead::ok)
        {
            // Taken before the bytes are read, so a write during the read can show up as a
            // difference from a later stampOf().
            result.stamp = stampFrom (info);
            result.bytes.ensureSize (static_cast<size_t> (info.st_size));
            size_t used = 0;
            // Reads to the end of the file rather than to st_size, which may be out of date. With
            // 1000 bytes and a limit of 5000, the full buffer grows to 5001, the next read returns
            // 0 and the result is ok.
            for (;;)
            {
                // One byte beyond the limit tells a file that grew past it since fstat.
                if (used == result.bytes.getSize())
                    result.bytes.ensureSize (std::min<size_t> (used * 2 + 4096, static_cast<size_t> (maxBytes) + 1));
                const auto room = result.bytes.getSize() - used;
                // The buffer could not grow, so maxBytes + 1 bytes have already been read.
                if (room == 0)
                {
                    result.outcome = FileRead::tooLarge;
                    break;
                }
                const auto n = ::read (fd, static_cast<char*> (result.bytes.getData()) + used, room);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                {
                    result.outcome = FileRead::failed;
                    break;
                }
                if (n == 0)
                    break;
                used += static_cast<size_t> (n);
            }
            // Trims the spare room after success and drops partial content after a failure. The
            // stamp stays set in both cases.
            result.bytes.setSize (result.outcome == FileRead::ok ? used : 0);
        }
        ::close (fd);
        return result;
    }

    // Returns 0 when the file cannot be examined, so callers cannot tell that from a file dated
    // 1970.
    int64_t fileTimeMs (const juce::File& file)
    {
        struct stat info {};
        if (file.getFullPathName().isEmpty() || ::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
            return 0;
        return static_cast<int64_t> (info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    }

    // Missing parents are created first, also with mode 0700, while parents that already exist
    // keep their mode. tighten matters only for a folder that exists: a new one is private from
    // the moment it is made.
    bool makePrivateFolder (const juce::File& folder, bool tighten)
    {
        if (folder.getFullPathName().isEmpty())
            return false;
        if (folder.isDirectory())
        {
            if (tighten)
                ::chmod (folder.getFullPathName().toRawUTF8(), 0700);
            return true;
        }
        const auto parent = folder.getParentDirectory();
        // The root is its own parent, so the first comparison ends the recursion there.
        if (parent != folder && ! parent.isDirectory() && ! makePrivateFolder (parent, false))
            return false;
        // Another process may create the folder in the meantime, so EEXIST is accepted; the check
        // after it rejects a plain file of that name.
        if (::mkdir (folder.getFullPathName().toRawUTF8(), 0700) != 0 && errno != EEXIST)
            return false;
        return folder.isDirectory();
    }

    namespace
    {
        juce::CriticalSection openerLock;
        juce::String openerProgram;

        // Returns a copy, so the lock is not held while the program is started.
        juce::String opener()
        {
            const juce::ScopedLock sl (openerLock);
            return openerProgram.isNotEmpty() ? openerProgram : juce::String ("xdg-open");
        }

        // The program's full path: as given when it names a path, else the first executable of
        // that name on PATH.
        std::string resolveProgram (const juce::String& program)
        {
            if (program.isEmpty())
                return {};
            if (program.containsChar ('/'))
                return program.toStdString();
            // PATH is searched here, before the fork, because execve does no search of its own.
            // The default applies when PATH is not set.
            const auto path = juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/local/bin:/usr/bin:/bin");
            for (const auto& dir : juce::StringArray::fromTokens (path, ":", ""))
            {
                // An empty entry traditionally means the current folder, which is not searched
                // here.
                if (dir.isEmpty())
                    continue;
                const auto candidate = (dir + "/" + program).toStdString();
                if (::access (candidate.c_str(), X_OK) == 0)
                    return candidate;
            }
            return {};
        }
    } // namespace

    // An empty name brings back xdg-open.
    void setOpenerProgram (const juce::String& program)
    {
        const juce::ScopedLock sl (openerLock);
        openerProgram = program;
    }

    // Waits until the exec has succeeded or failed, but not for the program itself, so true says
    // nothing about how the program ends. Arguments reach it unchanged, as no shell reads them.
    bool launchDetached (const juce::StringArray& arguments)
    {
        if (arguments.isEmpty())
            return false;
        const auto program = resolveProgram (arguments[0]);
        if (program.empty())
            return false;

        // Everything the children use is made before fork: after it only async-signal-safe calls.
        std::vector<std::string> storage;
        for (const auto& a : arguments)
            storage.push_back (a.toStdString());
        std::vector<char*> argv;
        // A separate loop, since adding to storage can move its strings and leave earlier pointers
        // dangling.
        for (auto& s : storage)
            argv.push_back (s.data());
        argv.push_back (nullptr);

        const int devNull = ::open ("/dev/null", O_RDWR | O_CLOEXEC);
        int report[2];
        if (devNull < 0 || ::pipe2 (report, O_CLOEXEC) != 0)
        {
            if (devNull >= 0)
                ::close (devNull);
            return false;
        }

        // Two forks: the middle child exits at once, so the program is nobody's child here and
        // needs no reaping; the pipe tells whether the exec happened.
        const pid_t child = ::fork();
        // The child has only the forking thread, and locks held by other threads stay locked in
        // it. That is why it leaves through _exit, which runs no exit handlers.
        if (child == 0)
        {
            ::close (report[0]);
            const pid_t grandchild = ::fork();
            // The program gets its own session and /dev/null as input and output; error output
            // stays the host's. Descriptors from 3 up are marked close-on-exec rather than closed,
            // so the pipe still works if the exec fails.
            if (grandchild == 0)
            {
                ::setsid();
                ::dup2 (devNull, 0);
                ::dup2 (devNull, 1);
                // No descriptor of ours (sockets, the settings lock) reaches the program.
                ::syscall (SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
                ::execve (program.c_str(), argv.data(), environ);
                // Reached only when execve failed; the bytes written here are what tells the
                // parent.
                const int error = errno;
                [[maybe_unused]] const auto written = ::write (report[1], &error, sizeof error);
                ::_exit (127);
            }
            ::_exit (grandchild < 0 ? 1 : 0);
        }
        ::close (report[1]);
        ::close (devNull);
        if (child < 0)
        {
            ::close (report[0]);
            return false;
        }

        // Reaps the middle child, which exits right after its own fork, so this wait is short.
        int status = 0;
        while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
        {
        }
        int error = 0;
        ssize_t got;
        // Returns 0 once every write end is closed, which a successful exec does for the last one.
        // This process must have closed its own copy above, or the read would never end.
        while ((got = ::read (report[0], &error, sizeof error)) < 0 && errno == EINTR)
        {
        }
        ::close (report[0]);
        // The exit status is needed as well as the empty pipe: if the second fork fails, nothing
        // is written either.
        return WIFEXITED (status) && WEXITSTATUS (status) == 0 && got == 0;
    }

    // The second argument is true only in the mock environment; the rule itself is CloudClient's.
    bool isOpenableWebLink (const juce::String& address)
    {
        return CloudClient::isAllowedAddress (address, CloudEnvironment::get().kind == CloudEnvironment::mock);
    }

    // Checks the address itself, so a caller need not have asked isOpenableWebLink() first.
    bool openWebLink (const juce::String& address)
    {
        if (! isOpenableWebLink (address))
            return false;
        return launchDetached ({ opener(), address });
    }

    bool revealInFileManager (const juce::File& file)
    {
        if (file.getFullPathName().isEmpty())
            return false;
        // A file is shown by opening the folder that holds it, which works even if the file itself
        // is gone.
        const auto folder = file.isDirectory() ? file : file.getParentDirectory();
        if (! folder.isDirectory())
            return false;
        // An absolute path always begins with "/", so the opener never reads it as an option.
        return launchDetached ({ opener(), folder.getFullPathName() });
    }
} // namespace Platform
} // namespace Lumora
