/*
 * Moves files into the desktop Trash by renaming them, finds them there again, and puts a deleted
 * file back from bytes kept in memory. A caller captures the file while it is still at its old
 * path, moves it, then notes the result in the same record, so that a later restore knows which
 * Trash item belongs to it. The move claims a name by creating the info file and only then renames
 * the file to it. Restoring writes the kept bytes rather than moving the item back, and drops the
 * Trash's copy only if it is provably the same file. Searching works from the info files alone, so
 * it also finds items that other programs put there.
 */
#include "Trash.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "FileWrite.h"
#include "Platform.h"
#include "TextCoding.h"

namespace Lumora
{
namespace
{
    // An info file holds two short lines; a path may take a few kilobytes percent-encoded.
    constexpr int64_t maxInfoBytes = 64 * 1024;

    // The pointer leads into the File's own path string, so it holds only while that File lives
    // unchanged.
    const char* raw (const juce::File& f) { return f.getFullPathName().toRawUTF8(); }

    juce::String errorText (int code) { return juce::String (std::strerror (code)); }

    // Does not follow links: a link is described as itself, and a dangling one still counts as
    // present.
    bool lstatOf (const juce::File& f, struct stat& info) { return ::lstat (raw (f), &info) == 0; }

    // The inode change time as one number: 5 s and 7 ns give 5000000007. Unlike the modification
    // time, programs cannot set it to a value of their choice.
    int64_t changedNs (const struct stat& info) { return static_cast<int64_t> (info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec; }

    // The device of the path, or of its nearest existing ancestor (a Trash not made yet).
    bool deviceOf (juce::File f, dev_t& device)
    {
        // Climbs until a path answers stat; the bound only guards against a walk that never
        // reaches the root.
        for (int depth = 0; depth < 4096; ++depth)
        {
            struct stat info {};
            if (::stat (raw (f), &info) == 0)
            {
                device = info.st_dev;
                return true;
            }
            const auto parent = f.getParentDirectory();
            // The root is its own parent, so there is nowhere left to climb.
            if (parent == f)
                return false;
            f = parent;
        }
        return false;
    }

    juce::File homeTrash()
    {
        const auto data = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
        // An unset, empty or relative XDG_DATA_HOME falls back to the default folder.
        const auto base = juce::File::isAbsolutePath (data) ? juce::File (data) : juce::File ("~/.local/share");
        return base.getChildFile ("Trash");
    }

    // The mount point of the folder's volume: the highest ancestor on the same device.
    juce::File mountPointOf (const juce::File& folder)
    {
        char resolved[PATH_MAX];
        // Links are resolved first, since the walk below climbs by name and must pass through the
        // folders that really contain this one.
        if (::realpath (raw (folder), resolved) == nullptr)
            return {};
        juce::File top { juce::String (juce::CharPointer_UTF8 (resolved)) };
        struct stat here {};
        if (::stat (raw (top), &here) != 0)
            return {};
        for (;;)
        {
            const auto parent = top.getParentDirectory();
            struct stat up {};
            // With a volume mounted at /media/usb, /media/usb/a climbs to /media/usb and stops
            // there, as /media is on another device. The root, or a parent that cannot be
            // examined, ends the climb as well.
            if (parent == top || ::stat (raw (parent), &up) != 0 || up.st_dev != here.st_dev)
                return top;
            top = parent;
        }
    }

    // A folder of the Trash: made 0700 when missing; an existing one must be a real folder (not a
    // link) of this user.
    bool ensureTrashFolder (const juce::File& folder, juce::String& error)
    {
        struct stat info {};
        if (lstatOf (folder, info))
        {
            if (! S_ISDIR (info.st_mode) || info.st_uid != ::getuid())
            {
                error = folder.getFullPathName() + " is not a usable Trash folder";
                return false;
            }
            return true;
        }
        // EEXIST means that something appeared here after the check above, such as another process
        // making the same Trash; the lstat below then decides whether it is a folder.
        if (::mkdir (raw (folder), 0700) != 0 && errno != EEXIST)
        {
            error = "cannot create " + folder.getFullPathName() + ": " + errorText (errno);
            return false;
        }
        return lstatOf (folder, info) && S_ISDIR (info.st_mode);
    }

    // makeParents is set for the home Trash, whose data folder may not exist yet. A volume's Trash
    // sits directly in the mount point, which does. The outer folder comes first because mkdir
    // makes one level at a time.
    bool prepareTrash (const juce::File& trash, bool makeParents, juce::String& error)
    {
        if (makeParents && ! trash.getParentDirectory().isDirectory())
        {
            const auto made = trash.getParentDirectory().createDirectory();
            if (made.failed())
            {
                error = "cannot create " + trash.getParentDirectory().getFullPathName() + ": " + made.getErrorMessage();
                return false;
            }
        }
        return ensureTrashFolder (trash, error) && ensureTrashFolder (trash.getChildFile ("files"), error)
               && ensureTrashFolder (trash.getChildFile ("info"), error);
    }

    // Percent-encoding of the path's bytes as URLs escape them; '/' and the unreserved characters
    // stay.
    juce::String encodePath (const juce::String& path)
    {
        juce::String out;
        // Goes byte by byte, so "é" becomes %C3%A9. "%" itself becomes %25, which lets
        // percentDecode restore the exact name, and a newline becomes %0A, which keeps the path on
        // one line of the info file.
        for (const char* p = path.toRawUTF8(); *p != 0; ++p)
        {
            const auto c = static_cast<unsigned char> (*p);
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
                || c == '.' || c == '~' || c == '/')
                out << static_cast<char> (c);
            else
                out << "%" << juce::String::toHexString (static_cast<int> (c)).paddedLeft ('0', 2).toUpperCase();
        }
        return out;
    }

    // Local time with zero-padded fields of fixed width, so that comparing two dates as text also
    // orders them in time.
    juce::String deletionDate()
    {
        const std::time_t now = std::time (nullptr);
        std::tm local {};
        ::localtime_r (&now, &local);
        char text[32];
        std::strftime (text, sizeof (text), "%Y-%m-%dT%H:%M:%S", &local);
        return text;
    }

    // For a.txt the attempts give a.txt, a_2.txt, a_3.txt and so on; the extension stays last.
    juce::String candidateName (const juce::File& file, int attempt)
    {
        if (attempt == 1)
            return file.getFileName();
        if (attempt > 1000) // a crowded Trash: random names end the search
            return file.getFileNameWithoutExtension() + "_" + Platform::randomUuid() + file.getFileExtension();
        return file.getFileNameWithoutExtension() + "_" + juce::String (attempt) + file.getFileExtension();
    }

    bool writeAll (int fd, const char* data, size_t size)
    {
        while (size > 0)
        {
            // write may take only part of the data, so the loop goes on from where it stopped. A
            // signal is no failure, but a result of 0 is, or the loop might never end.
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

    // When an item went to the Trash: its info's deletion date, to the second, then the time its
    // info file was written, to the nanosecond, for items of the same second.
    struct Deletion
    {
        juce::String date;
        int64_t infoTimeNs = 0;

        bool isAfter (const Deletion& other) const
        {
            // The file time decides only between equal date texts.
            return date != other.date ? date > other.date : infoTimeNs > other.infoTimeNs;
        }
    };

    // Scans one Trash for the newest item whose info names `path`.
    void scanTrash (const juce::File& trash, const juce::File& topDir, const juce::String& path, TrashResult& best,
                    Deletion& bestDeletion)
    {
        for (const auto& info : trash.getChildFile ("info").findChildFiles (juce::File::findFiles, false, "*.trashinfo"))
        {
            // Only a regular file is read: a named pipe put among the info files would hold the
            // scan for good.
            const auto read = Platform::readRegularFile (info, maxInfoBytes);
            if (read.outcome != Platform::FileRead::ok)
                continue;
            const auto [stored, date] = readTrashInfo (read.bytes.getData(), read.bytes.getSize());
            // Empty when there was no Path line or the content was not strict UTF-8.
            if (stored.isEmpty())
                continue;
            const auto original = stored.startsWithChar ('/') ? juce::File (stored) : topDir.getChildFile (stored);
            // Only the last extension goes: a.txt.trashinfo belongs to files/a.txt.
            const auto item = trash.getChildFile ("files").getChildFile (info.getFileNameWithoutExtension());
            // An info file whose item is gone is passed over, as there is nothing to find.
            if (original.getFullPathName() != path || ! item.exists())
                continue;
            const Deletion deletion { date, read.stamp.mtimeNs };
            // The first match is taken whatever its date. best and bestDeletion carry over between
            // calls, so the newest item wins across several Trash folders.
            if (! best.trashed || deletion.isAfter (bestDeletion))
            {
                best.trashed = true;
                best.trashDir = trash;
                best.item = item;
                best.info = info;
                bestDeletion = deletion;
            }
        }
    }
} // namespace

TrashInfo readTrashInfo (const void* data, size_t size)
{
    TrashInfo info;
    juce::StringArray lines;
    // Content that is not strict UTF-8 becomes empty text, which leaves both fields empty.
    lines.addLines (textFromUtf8 (data, size));
    for (const auto& line : lines)
    {
        // A "+" stays a plus, since encodePath writes a space as %20. If a key is repeated, its
        // last line counts.
        if (line.startsWith ("Path="))
            info.path = percentDecode (line.substring (5), false);
        else if (line.startsWith ("DeletionDate="))
            info.deletionDate = line.substring (13);
    }
    return info;
}

TrashedFile TrashedFile::capture (const juce::File& file)
{
    TrashedFile record;
    record.file = file;
    record.modifiedMs = Platform::fileTimeMs (file);
    // Only a regular file is read: opening a pipe or a device could block the message thread.
    auto read = Platform::readRegularFile (file, maxKeptBytes);
    record.tooLarge = read.outcome == Platform::FileRead::tooLarge;
    // The path, time and tooLarge flag are still returned, but without bytes restoreTrashed
    // answers nothingKept.
    if (read.outcome != Platform::FileRead::ok)
        return record;
    // A file that shrank meanwhile is not the file: only a read that matches its size counts.
    record.complete = static_cast<int64_t> (read.bytes.getSize()) == read.stamp.size;
    // Must follow the size comparison, which needs the bytes still in place.
    record.bytes = std::move (read.bytes);
    return record;
}

// Call this after the move: renaming can alter the change time, so a stamp taken earlier might not
// match. If nothing is noted, trashItem stays empty and a restore leaves the Trash alone.
void TrashedFile::noteTrashed (const TrashResult& result)
{
    if (! result.trashed)
        return;
    struct stat info {};
    if (! lstatOf (result.item, info))
        return;
    trashItem = result.item;
    trashInfo = result.info;
    trashItemInode = static_cast<uint64_t> (info.st_ino);
    trashItemDevice = static_cast<uint64_t> (info.st_dev);
    trashItemChangedNs = changedNs (info);
}

TrashResult moveToTrash (const juce::File& file)
{
    TrashResult result;
    struct stat info {};
    // A link is not followed, so the link itself is what goes to the Trash.
    if (file.getFullPathName().isEmpty() || ! lstatOf (file, info))
    {
        result.error = "no such file: " + file.getFullPathName();
        return result;
    }
    if (S_ISDIR (info.st_mode))
    {
        result.error = file.getFullPathName() + " is a folder";
        return result;
    }

    // The home Trash takes files of its own volume; any other volume has its own Trash.
    auto trash = homeTrash();
    juce::File topDir;
    dev_t homeDevice {};
    // The home Trash may not exist yet, in which case its nearest existing ancestor tells the
    // device.
    const bool home = deviceOf (trash, homeDevice) && homeDevice == info.st_dev;
    if (! home)
    {
        // Starts from the parent folder, because resolving a file that is a link could lead to
        // another volume.
        topDir = mountPointOf (file.getParentDirectory());
        if (topDir == juce::File())
        {
            result.error = "cannot find the volume of " + file.getFullPathName();
            return result;
        }
        trash = topDir.getChildFile (".Trash-" + juce::String (static_cast<int> (::getuid())));
    }
    if (! prepareTrash (trash, home, result.error))
        return result;

    // Inside a volume's Trash the path is stored relative to the volume's top.
    const auto path = home || topDir.getFullPathName() == "/" ? file.getFullPathName()
                                                               : file.getRelativePathFrom (topDir);
    // On a volume mounted at /media/usb, /media/usb/docs/a.txt is stored as docs/a.txt. In the
    // home Trash, or when the top is the root, the path stays absolute.
    const auto infoText = "[Trash Info]\nPath=" + encodePath (path) + "\nDeletionDate=" + deletionDate() + "\n";

    // Attempts 1 to 1000 use the plain and numbered names, the last 100 random ones.
    for (int attempt = 1; attempt <= 1100; ++attempt)
    {
        const auto name = candidateName (file, attempt);
        const auto infoFile = trash.getChildFile ("info").getChildFile (name + ".trashinfo");
        // O_EXCL makes creation and the check for a taken name one step, so two processes cannot
        // claim the same name.
        const int fd = ::open (raw (infoFile), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
        {
            if (errno == EEXIST)
                continue;
            result.error = "cannot write " + infoFile.getFullPathName() + ": " + errorText (errno);
            return result;
        }
        const bool written = writeAll (fd, infoText.toRawUTF8(), infoText.getNumBytesAsUTF8());
        // Some file systems report a failed write only on close, so its result counts too.
        const bool closed = ::close (fd) == 0;
        if (! written || ! closed)
        {
            ::unlink (raw (infoFile));
            result.error = "cannot write " + infoFile.getFullPathName();
            return result;
        }
        const auto item = trash.getChildFile ("files").getChildFile (name);
        // Can still meet EEXIST when files holds an item without an info file. The claimed info
        // file is then removed and the next name tried; any other failure ends the move with the
        // file where it was.
        const int failure = FileWrite::renameNoReplace (file, item);
        if (failure == 0)
        {
            result.trashed = true;
            result.trashDir = trash;
            result.item = item;
            result.info = infoFile;
            return result;
        }
        ::unlink (raw (infoFile));
        if (failure != EEXIST)
        {
            result.error = "cannot move " + file.getFullPathName() + " to the Trash: " + errorText (failure);
            return result;
        }
    }
    result.error = "no free name in " + trash.getFullPathName();
    return result;
}

RestoreResult restoreTrashed (const TrashedFile& record)
{
    const auto& target = record.file;
    // Empty bytes are the mark for nothing kept, so a record of an empty file ends here too.
    if (target.getFullPathName().isEmpty() || record.bytes.isEmpty())
        return RestoreResult::nothingKept;
    struct stat info {};
    if (lstatOf (target, info))
        return RestoreResult::pathTaken;

    const auto folder = target.getParentDirectory();
    if (! folder.isDirectory() && folder.createDirectory().failed())
        return RestoreResult::writeFailed;

    // createOnly covers the gap since the check above: something put at the path meanwhile is not
    // overwritten, and comes back as EEXIST.
    const int failure = FileWrite::writeAtomically (target, record.bytes.getData(), record.bytes.getSize(),
                                                    FileWrite::Mode::createOnly);
    if (failure == EEXIST)
        return RestoreResult::pathTaken;
    if (failure != 0)
        return RestoreResult::writeFailed;

    // A time of 0 means none is known. utimes sets both times at once, so the current access time
    // is read here to be passed back unchanged.
    if (record.modifiedMs != 0 && ::stat (raw (target), &info) == 0)
    {
        int64_t seconds = record.modifiedMs / 1000;
        int64_t ms = record.modifiedMs % 1000;
        // Division rounds toward zero, but the microseconds must not be negative: -1500 ms gives
        // -1 s and -500 ms, corrected to -2 s and 500 ms.
        if (ms < 0)
        {
            --seconds;
            ms += 1000;
        }
        timeval times[2] {};
        times[0].tv_sec = info.st_atim.tv_sec;
        times[0].tv_usec = info.st_atim.tv_nsec / 1000;
        times[1].tv_sec = static_cast<time_t> (seconds);
        times[1].tv_usec = static_cast<suseconds_t> (ms * 1000);
        ::utimes (raw (target), times);
    }
    // The Trash's copy goes only while it is the file that went there: the user may have put it
    // back, or something else under its name, meanwhile.
    if (record.trashItem != juce::File() && lstatOf (record.trashItem, info) && S_ISREG (info.st_mode)
        && static_cast<uint64_t> (info.st_ino) == record.trashItemInode && static_cast<uint64_t> (info.st_dev) == record.trashItemDevice
        && changedNs (info) == record.trashItemChangedNs && ::unlink (raw (record.trashItem)) == 0)
        ::unlink (raw (record.trashInfo));
    // The file is back even if its time could not be set or the Trash's copy stayed. The info file
    // goes only after its item was removed, so a kept item keeps its info.
    return RestoreResult::restored;
}

TrashResult findTrashed (const juce::File& original)
{
    TrashResult best;
    Deletion bestDeletion;
    const auto path = original.getFullPathName();
    scanTrash (homeTrash(), {}, path, best, bestDeletion);
    // If the original's folder no longer exists, no mount point is found and only the home Trash
    // is searched.
    const auto top = mountPointOf (original.getParentDirectory());
    if (top != juce::File())
    {
        const auto uid = juce::String (static_cast<int> (::getuid()));
        scanTrash (top.getChildFile (".Trash-" + uid), top, path, best, bestDeletion);
        // The shared .Trash layout is only searched here; moveToTrash does not put files into it.
        scanTrash (top.getChildFile (".Trash").getChildFile (uid), top, path, best, bestDeletion);
    }
    return best;
}
} // namespace Lumora
