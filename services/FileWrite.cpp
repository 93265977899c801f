#include "FileWrite.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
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
} // namespace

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
    // Within the 255 bytes of a file name, however long the target's name is.
    const auto stem = firstBytesOf (target.getFileName(), 255 - 1 - 5 - 8);
    juce::File temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
        // "." + name + ".tmp-" + random: hidden, and it never ends in the target's extension.
        uint32_t random = 0;
        if (! Platform::randomBytes (&random, sizeof random))
            random = static_cast<uint32_t> (juce::Random::getSystemRandom().nextInt());
        temporary = folder.getChildFile ("." + stem + ".tmp-" + juce::String::toHexString (static_cast<int> (random)).paddedLeft ('0', 8));
        fd = ::open (raw (temporary), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ownerOnly ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            return errno;
    }
    if (fd < 0)
        return EEXIST;

    // A umask that takes the owner's own bits away must not leave a secret unreadable to them.
    bool written = ! ownerOnly || ::fchmod (fd, 0600) == 0;
    written = written && writeAll (fd, static_cast<const char*> (data), size);
    written = written && (! ownerOnly || ::fsync (fd) == 0);
    const int writeError = written ? 0 : (errno != 0 ? errno : EIO);
    if (::close (fd) != 0 || ! written)
    {
        ::unlink (raw (temporary));
        return writeError != 0 ? writeError : EIO;
    }
    int failure = 0;
    if (mode == Mode::replace)
        failure = ::rename (raw (temporary), raw (target)) == 0 ? 0 : errno;
    else
        failure = renameNoReplace (temporary, target);
    if (failure != 0)
        ::unlink (raw (temporary));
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
