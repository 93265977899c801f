#include "FileWrite.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform.h"
#include "TextCoding.h"

namespace Lumora::FileWrite
{
namespace
{
    const char* raw (const juce::File& f) { return f.getFullPathName().toRawUTF8(); }

    bool writeAll (int fd, const char* data, size_t size)
    {
        while (size > 0)
        {
            const auto n = ::write (fd, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t> (n);
        }
        return true;
    }

    // Locks the open file and checks that the path still names it.
    bool ownsPath (int fd, const juce::File& path)
    {
        struct stat opened {}, named {};
        return ::flock (fd, LOCK_EX | LOCK_NB) == 0 && ::fstat (fd, &opened) == 0 && ::lstat (raw (path), &named) == 0
               && opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
    }

    // "." + name + ".tmp-", within the 255 bytes of a file name with eight hexadecimal digits after
    // it, however long the target's name is: hidden, and never ending in the target's extension.
    juce::String temporaryPrefix (const juce::String& targetName)
    {
        return "." + firstBytesOf (targetName, 255 - 1 - 5 - 8) + ".tmp-";
    }

    // "." + name + ".tmp-" + eight lower-case hexadecimal digits.
    bool isTemporaryName (const char* name)
    {
        const auto length = std::strlen (name);
        constexpr size_t suffix = 5 + 8; // ".tmp-" and the digits
        if (name[0] != '.' || length < 2 + suffix || std::strncmp (name + length - suffix, ".tmp-", 5) != 0)
            return false;
        for (auto p = name + length - 8; *p != 0; ++p)
            if (! ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
                return false;
        return true;
    }
} // namespace

int removeStaleTemporaries (const juce::File& folder, const juce::String& targetName)
{
    DIR* listing = ::opendir (raw (folder));
    if (listing == nullptr)
        return 0;
    const auto prefix = targetName.isEmpty() ? juce::String() : temporaryPrefix (targetName);
    juce::StringArray stale;
    while (const auto* entry = ::readdir (listing))
    {
        const auto name = juce::String::fromUTF8 (entry->d_name);
        if (isTemporaryName (entry->d_name) && (prefix.isEmpty() || (name.startsWith (prefix) && name.length() == prefix.length() + 8)))
            stale.add (name);
    }
    ::closedir (listing);
    int removed = 0;
    for (const auto& name : stale)
    {
        // A writer holds its temporary locked: only one no process holds is stale.
        const auto path = folder.getChildFile (name);
        const int fd = ::open (raw (path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (ownsPath (fd, path) && ::unlink (raw (path)) == 0)
            ++removed;
        ::close (fd);
    }
    return removed;
}

int renameNoReplace (const juce::File& from, const juce::File& to)
{
    if (::renameat2 (AT_FDCWD, raw (from), AT_FDCWD, raw (to), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the flag: a hard link fails on an existing target.
    if (::link (raw (from), raw (to)) != 0)
        return errno;
    ::unlink (raw (from));
    return 0;
}

int writeAtomically (const juce::File& target, const void* data, size_t size, Mode mode, Access access)
{
    const bool ownerOnly = access == Access::ownerOnly;
    const auto folder = target.getParentDirectory();
    juce::File temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
        // "." + name + ".tmp-" + random: hidden, and it never ends in the target's extension.
        uint32_t random = 0;
        if (! Platform::randomBytes (&random, sizeof random))
            random = static_cast<uint32_t> (juce::Random::getSystemRandom().nextInt());
        temporary = folder.getChildFile (temporaryPrefix (target.getFileName()) + juce::String::toHexString (static_cast<int> (random)).paddedLeft ('0', 8));
        fd = ::open (raw (temporary), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ownerOnly ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            return errno;
        // Locked while it is written, so that a start's clean-up passes it over; one that the
        // clean-up took between the creation and the lock is left for a new name.
        if (fd >= 0 && ! ownsPath (fd, temporary))
        {
            ::close (fd);
            fd = -1;
        }
    }
    if (fd < 0)
        return EEXIST;

    // A umask that takes the owner's own bits away must not leave a secret unreadable to them.
    bool written = ! ownerOnly || ::fchmod (fd, 0600) == 0;
    written = written && writeAll (fd, static_cast<const char*> (data), size);
    written = written && (! ownerOnly || ::fsync (fd) == 0);
    const int writeError = written ? 0 : (errno != 0 ? errno : EIO);
    if (! written)
    {
        ::unlink (raw (temporary));
        ::close (fd);
        return writeError != 0 ? writeError : EIO;
    }
    int failure = 0;
    if (mode == Mode::replace)
        failure = ::rename (raw (temporary), raw (target)) == 0 ? 0 : errno;
    else
        failure = renameNoReplace (temporary, target);
    if (failure != 0)
        ::unlink (raw (temporary));
    // Closed (and unlocked) only once the temporary name is gone.
    if (::close (fd) != 0 && failure == 0)
        failure = EIO;
    return failure;
}

juce::String withCrLf (const juce::String& text)
{
    // One pass: String::replace copies the whole text for every line.
    juce::MemoryOutputStream out (text.getNumBytesAsUTF8() + 1024);
    const char* p = text.toRawUTF8();
    for (; *p != 0; ++p)
    {
        if (*p == '\r' && p[1] == '\n')
            continue; // the LF that follows writes the pair
        if (*p == '\n')
            out.write ("\r\n", 2);
        else
            out.writeByte (*p);
    }
    return out.toUTF8();
}
} // namespace Lumora::FileWrite
