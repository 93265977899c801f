#include "DeviceSettings.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "CloudEnvironment.h"
#include "FileWrite.h"
#include "SettingsFile.h"

namespace Lumora
{
namespace
{
    constexpr int lockWaitMs = 10000;
} // namespace

// Serialises reading and writing the file between processes: an exclusive flock on a file in the
// settings folder itself, which only the user can reach (the folder is made 0700). flock belongs
// to the open file, so two stores in one process exclude each other too.
class DeviceSettings::ProcessLock
{
public:
    struct Scoped
    {
        Scoped (ProcessLock& l, bool wanted) : owner (l), held (wanted && l.enter (lockWaitMs)) {}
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
            fd = ::open (lockPath.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return false;
        const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
        for (;;)
        {
            if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
                return true;
            if (errno != EWOULDBLOCK && errno != EINTR)
                return false;
            if (static_cast<int32_t> (juce::Time::getMillisecondCounter() - end) >= 0)
                return false;
            juce::Thread::sleep (2);
        }
    }

    void exit()
    {
        if (fd >= 0)
            ::flock (fd, LOCK_UN);
    }

private:
    const juce::File lockPath;
    int fd = -1;
};

DeviceSettings::DeviceSettings() : DeviceSettings (defaultFile()) {}

DeviceSettings::DeviceSettings (const juce::File& settingsFile)
    : path (settingsFile),
      processLock (std::make_unique<ProcessLock> (settingsFile.getParentDirectory().getChildFile (".TesmarLumoraSettings.lock")))
{
    const juce::ScopedLock sl (lock);
    if (Platform::stampOf (path).exists)
    {
        ProcessLock::Scoped pl (*processLock, true);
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
    unreadable = read.outcome != Platform::FileRead::missing && ! loaded.has_value();
}

void DeviceSettings::refresh()
{
    if (Platform::stampOf (path) == lastSeen)
        return;
    // Writers replace the file by renaming under the process lock; holding it here makes the
    // stamp and the content belong together.
    ProcessLock::Scoped pl (*processLock, path.getParentDirectory().isDirectory());
    reloadFromDisk();
}

juce::String DeviceSettings::read (const juce::String& key, const juce::String& defaultValue, bool& present)
{
    const juce::ScopedLock sl (lock);
    refresh();
    present = values.containsKey (key);
    return present ? values[key] : defaultValue;
}

void DeviceSettings::write (const juce::String& key, const juce::String& text)
{
    const juce::ScopedLock sl (lock);
    const auto folder = path.getParentDirectory();
    // The folder holds installation tokens: only the user may enter it. Our own default folder is
    // tightened when it exists; a folder named by LUMORA_SETTINGS_DIR keeps the mode it has.
    const bool folderReady = Platform::makePrivateFolder (folder, folder.getFileName() == "Tesmar Lumora");
    ProcessLock::Scoped pl (*processLock, folderReady);

    // Another process's change is taken in first, so saving our copy cannot overwrite it.
    if (Platform::stampOf (path) != lastSeen)
        reloadFromDisk();

    if (values.containsKey (key) && values[key] == text)
        return;
    auto next = values;
    next.set (key, text);
    const auto xml = SettingsFile::write (next);
    // Never a file this store would refuse to read back: such a value is not taken.
    if (static_cast<int64_t> (xml.getNumBytesAsUTF8()) > SettingsFile::maxBytes)
        return;
    // A failed save keeps the value in memory until the file changes.
    values = std::move (next);
    if (! pl.held)
        return;
    // What could not be read is not replaced, only moved out of the way.
    if (unreadable && ::rename (path.getFullPathName().toRawUTF8(), (path.getFullPathName() + ".unreadable").toRawUTF8()) != 0
        && errno != ENOENT)
        return;
    if (FileWrite::writeAtomically (path, xml.toRawUTF8(), xml.getNumBytesAsUTF8(), FileWrite::Mode::replace,
                                    FileWrite::Access::ownerOnly)
        == 0)
    {
        lastSeen = Platform::stampOf (path);
        unreadable = false;
    }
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

void DeviceSettings::setInt (const juce::String& key, int value)
{
    write (key, juce::String (value));
}

void DeviceSettings::setBool (const juce::String& key, bool value)
{
    write (key, value ? "1" : "0");
}

void DeviceSettings::setString (const juce::String& key, const juce::String& value)
{
    write (key, value);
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
