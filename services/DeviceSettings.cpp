#include "DeviceSettings.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CloudEnvironment.h"
#include "FileWrite.h"
#include "SettingsFile.h"

namespace Lumora
{
namespace
{
    // A writer holds the lock for one write of a small file. One that keeps it longer (stuck, or
    // hostile) must not keep the caller, the message thread among them, waiting: after this a
    // write is reported as not stored. A read goes on without the lock sooner: writers rename, so
    // it sees the old file or the new one.
    constexpr int writeWaitMs = 500;
    constexpr int readWaitMs = 100;
} // namespace

// Serialises reading and writing the file between processes: an exclusive flock on a file in the
// settings folder itself, which only the user can reach (the folder is made 0700). flock belongs
// to the open file, so two stores in one process exclude each other too.
class DeviceSettings::ProcessLock
{
public:
    struct Scoped
    {
        Scoped (ProcessLock& l, bool wanted, int waitMs) : owner (l), held (wanted && l.enter (waitMs)) {}
        ~Scoped()
        {
            if (held)
                owner.exit();
        }
        ProcessLock& owner;
        const bool held;
    };

    explicit ProcessLock (juce::File lockFile) : lockPath (std::move (lockFile)) {}
    ~ProcessLock()
    {
        if (fd >= 0)
            ::close (fd);
    }

    // Waits up to the time-out; false when the lock could not be had.
    bool enter (int timeoutMs)
    {
        if (fd < 0)
        {
            // Only a plain file locks: a link or anything else put there refuses, and so the write.
            fd = ::open (lockPath.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
            struct stat info {};
            if (fd >= 0 && (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode)))
            {
                ::close (fd);
                fd = -1;
            }
        }
        if (fd < 0)
            return false;
        // Having just let the lock go, step back for a moment: a writer of another process that
        // polls for it gets its turn instead of waiting out its time behind a run of our writes.
        if (juce::Time::getMillisecondCounterHiRes() - releasedAt < 1.0)
            ::usleep (1000);
        const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
        for (;;)
        {
            if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
                return true;
            if (errno != EWOULDBLOCK && errno != EINTR)
                return false;
            if (juce::Time::getMillisecondCounterHiRes() >= end)
                return false;
            ::usleep (250);
        }
    }

    void exit()
    {
        if (fd >= 0)
            ::flock (fd, LOCK_UN);
        releasedAt = juce::Time::getMillisecondCounterHiRes();
    }

private:
    const juce::File lockPath;
    int fd = -1;
    double releasedAt = -1.0e9;
};

DeviceSettings::DeviceSettings() : DeviceSettings (defaultFile()) {}

DeviceSettings::DeviceSettings (const juce::File& settingsFile)
    : path (settingsFile),
      processLock (std::make_unique<ProcessLock> (settingsFile.getParentDirectory().getChildFile (".TesmarLumoraSettings.lock")))
{
    // What a write killed midway left: the settings once more, beside the file.
    FileWrite::removeStaleTemporaries (path.getParentDirectory(), path.getFileName());
    const juce::ScopedLock sl (lock);
    if (Platform::stampOf (path).exists)
    {
        ProcessLock::Scoped pl (*processLock, true, readWaitMs);
        reloadFromDisk();
    }
}

DeviceSettings::~DeviceSettings() = default;

int64_t DeviceSettings::getLastModified() const
{
    return lastSeen.millis();
}

void DeviceSettings::reloadFromDisk()
{
    const auto read = Platform::readRegularFile (path, SettingsFile::maxBytes);
    std::optional<juce::StringPairArray> loaded;
    if (read.outcome == Platform::FileRead::ok)
        loaded = SettingsFile::read (read.bytes.getData(), read.bytes.getSize());
    lastSeen = read.outcome == Platform::FileRead::ok ? read.stamp : Platform::stampOf (path);
    // The file is the truth: keys it no longer holds are gone, and an unreadable file reads as empty.
    values = loaded.value_or (juce::StringPairArray (false));
    unsaved = false;
    unreadable = read.outcome != Platform::FileRead::missing && ! loaded.has_value();
}

void DeviceSettings::refresh()
{
    if (Platform::stampOf (path) == lastSeen)
        return;
    // Writers replace the file by renaming under the process lock; holding it here makes the
    // stamp and the content belong together.
    ProcessLock::Scoped pl (*processLock, path.getParentDirectory().isDirectory(), readWaitMs);
    reloadFromDisk();
}

juce::String DeviceSettings::read (const juce::String& key, const juce::String& defaultValue, bool& present)
{
    const juce::ScopedLock sl (lock);
    refresh();
    present = values.containsKey (key);
    return present ? values[key] : defaultValue;
}

bool DeviceSettings::write (const juce::String& key, const juce::String& text)
{
    const juce::ScopedLock sl (lock);
    const auto folder = path.getParentDirectory();
    // The folder holds installation tokens: only the user may enter it. Our own default folder is
    // tightened when it exists; a folder named by LUMORA_SETTINGS_DIR keeps the mode it has.
    const bool folderReady = Platform::makePrivateFolder (folder, folder.getFileName() == "Tesmar Lumora");
    ProcessLock::Scoped pl (*processLock, folderReady, writeWaitMs);

    // Another process's change is taken in first, so saving our copy cannot overwrite it.
    if (Platform::stampOf (path) != lastSeen)
        reloadFromDisk();

    if (values.containsKey (key) && values[key] == text && ! unsaved)
        return true;
    auto next = values;
    next.set (key, text);
    const auto xml = SettingsFile::write (next);
    // Never a file this store would refuse to read back: such a value is not taken.
    if (static_cast<int64_t> (xml.getNumBytesAsUTF8()) > SettingsFile::maxBytes)
        return false;
    // A failed save keeps the value in memory until the file changes.
    values = std::move (next);
    unsaved = true;
    if (! pl.held)
        return false;
    // What could not be read is not replaced, only moved out of the way.
    if (unreadable && ::rename (path.getFullPathName().toRawUTF8(), (path.getFullPathName() + ".unreadable").toRawUTF8()) != 0
        && errno != ENOENT)
        return false;
    if (FileWrite::writeAtomically (path, xml.toRawUTF8(), xml.getNumBytesAsUTF8(), FileWrite::Mode::replace,
                                    FileWrite::Access::ownerOnly)
        != 0)
        return false;
    lastSeen = Platform::stampOf (path);
    unreadable = false;
    unsaved = false;
    return true;
}

int DeviceSettings::getInt (const juce::String& key, int defaultValue)
{
    bool present = false;
    const auto text = read (key, {}, present);
    return present ? text.getIntValue() : defaultValue;
}

bool DeviceSettings::getBool (const juce::String& key, bool defaultValue)
{
    bool present = false;
    const auto text = read (key, {}, present);
    return present ? text.getIntValue() != 0 : defaultValue;
}

juce::String DeviceSettings::getString (const juce::String& key, const juce::String& defaultValue)
{
    bool present = false;
    return read (key, defaultValue, present);
}

bool DeviceSettings::setInt (const juce::String& key, int value)
{
    return write (key, juce::String (value));
}

bool DeviceSettings::setBool (const juce::String& key, bool value)
{
    return write (key, value ? "1" : "0");
}

bool DeviceSettings::setString (const juce::String& key, const juce::String& value)
{
    return write (key, value);
}

namespace StoredKeys
{
    juce::String key (const char* name, const juce::String& storageTag)
    {
        return storageTag.isEmpty() ? juce::String (name) : storageTag + "_" + name;
    }

    juce::String key (const char* name)
    {
        return key (name, CloudEnvironment::get().storageTag());
    }
} // namespace StoredKeys
} // namespace Lumora
