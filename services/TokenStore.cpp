#include "TokenStore.h"

#include <cerrno>
#include <cmath>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CloudClient.h"
#include "CloudEnvironment.h"
#include "JsonGuard.h"
#include "Platform.h"

namespace Lumora::TokenStore
{
namespace
{
    constexpr size_t maxStoreBytes = 1 << 20;

    enum class Read
    {
        ok,
        missing,
        unreadable
    };

    Read readWhole (const juce::File& file, juce::String& text)
    {
        text = {};
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT ? Read::missing : Read::unreadable;
        struct stat info {};
        if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
        {
            ::close (fd);
            return Read::unreadable;
        }
        std::string bytes;
        char buffer[8192];
        for (;;)
        {
            const auto n = ::read (fd, buffer, sizeof buffer);
            if (n < 0)
            {
                if (errno == EINTR)
                    continue;
                ::close (fd);
                return Read::unreadable;
            }
            if (n == 0)
                break;
            bytes.append (buffer, static_cast<size_t> (n));
            if (bytes.size() > maxStoreBytes)
                break; // no session is this large: what was read is not one
        }
        ::close (fd);
        text = textFromUtf8 (bytes.data(), bytes.size());
        return Read::ok;
    }

    // A new owner-only file beside the target, renamed over it: readers see the old or the new
    // content, and the content is never readable by others, not even for a moment.
    bool writeAtomically (const juce::File& target, const juce::String& text)
    {
        if (! target.getParentDirectory().isDirectory() && ! Platform::makePrivateFolder (target.getParentDirectory(), false))
            return false;
        unsigned char r[8] {};
        Platform::randomBytes (r, sizeof r);
        const auto temp = target.getSiblingFile (target.getFileName() + ".tmp-" + juce::String::toHexString (r, sizeof r, 0));
        const auto tempPath = temp.getFullPathName().toStdString();
        const int fd = ::open (tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return false;
        const auto* data = text.toRawUTF8();
        size_t left = text.getNumBytesAsUTF8();
        bool ok = ::fchmod (fd, 0600) == 0;
        while (ok && left > 0)
        {
            const auto n = ::write (fd, data, left);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            if (ok)
            {
                data += n;
                left -= static_cast<size_t> (n);
            }
        }
        ok = ok && ::fsync (fd) == 0;
        ok = ::close (fd) == 0 && ok;
        ok = ok && ::rename (tempPath.c_str(), target.getFullPathName().toRawUTF8()) == 0;
        if (! ok)
            ::unlink (tempPath.c_str());
        return ok;
    }

    juce::String currentAccount()
    {
        return accountName (Platform::hostId(), CloudEnvironment::get().storageTag());
    }

    juce::File lockFile()
    {
        const auto file = overrideFile();
        if (file != juce::File())
            return file.getSiblingFile (file.getFileName() + ".lock");
        return keychainFolder().getChildFile (".lock");
    }
} // namespace

juce::File overrideFile()
{
    const auto path = juce::SystemStats::getEnvironmentVariable ("LUMORA_TOKEN_STORE_FILE", {});
    if (path.isEmpty())
        return {};
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

juce::String accountName (const juce::String& hostId, const juce::String& storageTag)
{
    return "session/" + hostId + (storageTag.isEmpty() ? juce::String() : "/" + storageTag);
}

juce::String itemLabel (const juce::String& hostId)
{
    return "Tesmar Lumora (" + hostId + ")";
}

juce::File keychainFolder()
{
    const auto data = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
    const auto base = juce::File::isAbsolutePath (data) ? juce::File (data) : juce::File ("~/.local/share");
    return base.getChildFile ("Tesmar Lumora").getChildFile ("keychain");
}

juce::File itemFile (const juce::String& account)
{
    // One file per account; every character outside a safe set is escaped, so an account (a host
    // program's name among it) can never name another path.
    juce::String name;
    for (auto p = account.toUTF8(); *p != 0; ++p)
    {
        const auto c = static_cast<unsigned char> (*p);
        if (juce::CharacterFunctions::isLetterOrDigit (static_cast<char> (c)) && c < 0x80)
            name << static_cast<char> (c);
        else if (c == '-' || c == '_')
            name << static_cast<char> (c);
        else
            name << "%" << juce::String::toHexString (c).toUpperCase().paddedLeft ('0', 2);
    }
    return keychainFolder().getChildFile (name + ".item");
}

std::optional<StoredSession> read()
{
    juce::String text;
    if (const auto file = overrideFile(); file != juce::File())
    {
        const auto outcome = readWhole (file, text);
        if (outcome == Read::unreadable)
            return std::nullopt;
        return fromStoredForm (text);
    }

    const auto outcome = readWhole (itemFile (currentAccount()), text);
    if (outcome == Read::unreadable)
        return std::nullopt;
    const auto item = parseJsonGuarded (text);
    return fromStoredForm (item["data"].isString() ? item["data"].toString() : juce::String());
}

StoredSession load()
{
    return read().value_or (StoredSession {});
}

bool save (const StoredSession& session)
{
    const auto form = toStoredForm (session);
    if (const auto file = overrideFile(); file != juce::File())
        return writeAtomically (file, form);

    // The keychain stand-in: update the item's data, else add the item with its label.
    const auto hostId = Platform::hostId();
    const auto account = accountName (hostId, CloudEnvironment::get().storageTag());
    if (! Platform::makePrivateFolder (keychainFolder(), true))
        return false;
    const auto file = itemFile (account);
    juce::String existing;
    auto label = itemLabel (hostId);
    if (readWhole (file, existing) == Read::ok)
        if (const auto item = parseJsonGuarded (existing); item["label"].isString())
            label = item["label"].toString();
    auto* o = new juce::DynamicObject();
    o->setProperty ("service", service);
    o->setProperty ("account", account);
    o->setProperty ("label", label);
    o->setProperty ("data", form);
    return writeAtomically (file, juce::JSON::toString (juce::var (o), true));
}

void withStoreLock (const std::function<void()>& action)
{
    const auto file = lockFile();
    if (! file.getParentDirectory().isDirectory())
        Platform::makePrivateFolder (file.getParentDirectory(), false);
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Without a lock file the action still runs: the store itself stays consistent by renames.
    bool locked = false;
    if (fd >= 0)
    {
        const auto end = juce::Time::getMillisecondCounter() + 5000;
        while (! (locked = ::flock (fd, LOCK_EX | LOCK_NB) == 0)
               && static_cast<int32_t> (juce::Time::getMillisecondCounter() - end) < 0)
            juce::Thread::sleep (2);
    }
    action();
    if (fd >= 0)
    {
        if (locked)
            ::flock (fd, LOCK_UN);
        ::close (fd);
    }
}
} // namespace Lumora::TokenStore
