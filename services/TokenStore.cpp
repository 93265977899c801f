#include "TokenStore.h"

#include <cerrno>
#include <cmath>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CloudClient.h"
#include "CloudEnvironment.h"
#include "FileWrite.h"
#include "JsonGuard.h"
#include "Platform.h"

namespace Lumora::TokenStore
{
namespace
{

    enum class Read
    {
        ok,
        missing,
        unreadable
    };

    Read readWhole (const juce::File& file, juce::String& text)
    {
        text = {};
        const auto read = Platform::readRegularFile (file, maxStoreBytes);
        switch (read.outcome)
        {
            case Platform::FileRead::ok:
                text = textFromUtf8 (read.bytes.getData(), read.bytes.getSize());
                return Read::ok;
            case Platform::FileRead::tooLarge:
                return Read::ok; // no session is this large: what is there is not one
            case Platform::FileRead::missing:
                return Read::missing;
            case Platform::FileRead::notRegular:
            case Platform::FileRead::failed:
                break;
        }
        return Read::unreadable;
    }

    // A new owner-only file beside the target, renamed over it: readers see the old or the new
    // content, and the content is never readable by others, not even for a moment.
    bool writeAtomically (const juce::File& target, const juce::String& text)
    {
        if (text.getNumBytesAsUTF8() > maxStoreBytes)
            return false;
        if (! target.getParentDirectory().isDirectory() && ! Platform::makePrivateFolder (target.getParentDirectory(), false))
            return false;
        return FileWrite::writeAtomically (target, text.toRawUTF8(), text.getNumBytesAsUTF8(), FileWrite::Mode::replace,
                                           FileWrite::Access::ownerOnly)
               == 0;
    }

    // Ends whatever session the file holds without writing a byte: a plain file is emptied in
    // place (it reads as signed out), else the entry is removed. Neither needs free space, so a
    // full disk cannot keep a session stored that was signed out of. True when no session is
    // left there.
    bool emptyInPlace (const juce::File& file)
    {
        const auto path = file.getFullPathName().toRawUTF8();
        struct stat before {};
        if (::lstat (path, &before) != 0)
            return errno == ENOENT;
        if (S_ISDIR (before.st_mode))
            return false;
        if (S_ISREG (before.st_mode))
        {
            const int fd = ::open (path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat opened {};
            const bool emptied = fd >= 0 && ::fstat (fd, &opened) == 0 && S_ISREG (opened.st_mode)
                                 && opened.st_ino == before.st_ino && opened.st_dev == before.st_dev && ::ftruncate (fd, 0) == 0;
            if (fd >= 0)
                ::close (fd);
            if (emptied)
                return true;
        }
        return ::unlink (path) == 0 || errno == ENOENT;
    }

    juce::String currentAccount()
    {
        return accountName (Platform::hostId(), CloudEnvironment::get().storageTag());
    }

    // The keychain stand-in's item: the service, the account, its label and the stored form.
    juce::String itemText (const juce::String& account, const juce::String& label, const juce::String& form)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("service", service);
        o->setProperty ("account", account);
        o->setProperty ("label", label);
        o->setProperty ("data", form);
        return juce::JSON::toString (juce::var (o), true);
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

void removeStaleCopies()
{
    if (const auto file = overrideFile(); file != juce::File())
        FileWrite::removeStaleTemporaries (file.getParentDirectory(), file.getFileName());
    else
        FileWrite::removeStaleTemporaries (keychainFolder());
}

bool save (const StoredSession& session)
{
    // A sign-out leaves no copy of a token behind, not even in a write a kill cut short.
    if (! session.isSignedIn())
        removeStaleCopies();
    const auto form = toStoredForm (session);
    if (const auto file = overrideFile(); file != juce::File())
        return writeAtomically (file, form) || (! session.isSignedIn() && emptyInPlace (file));

    // The keychain stand-in: update the item's data, else add the item with its label.
    const auto hostId = Platform::hostId();
    const auto account = accountName (hostId, CloudEnvironment::get().storageTag());
    const auto file = itemFile (account);
    if (! Platform::makePrivateFolder (keychainFolder(), true))
        return ! session.isSignedIn() && emptyInPlace (file);
    juce::String existing;
    auto label = itemLabel (hostId);
    if (readWhole (file, existing) == Read::ok)
        if (const auto item = parseJsonGuarded (existing); item["label"].isString())
            label = item["label"].toString();
    return writeAtomically (file, itemText (account, label, form)) || (! session.isSignedIn() && emptyInPlace (file));
}

bool tooLarge (const StoredSession& session)
{
    const auto form = toStoredForm (session);
    const auto text = overrideFile() != juce::File() ? form : itemText (currentAccount(), itemLabel (Platform::hostId()), form);
    return text.getNumBytesAsUTF8() > maxStoreBytes;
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
