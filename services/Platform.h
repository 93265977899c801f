#pragma once
// What the services need of the operating system, in one place: the user's locale codes, the
// operating system's name, the machine model, the host program's identifier, exact file stamps,
// owner-only folders, and handing a web address or a folder to the desktop's opener.
#include <cstdint>

#include <juce_core/juce_core.h>

namespace Lumora
{
// What analytics and the request headers report about this machine: the operating system's name,
// the user's language and country codes (from LC_ALL, LC_MESSAGES or LANG) and the machine model
// (the SIMULATOR_MODEL_IDENTIFIER variable when set, else the DMI product name, else the CPU
// architecture).
namespace SystemInfo
{
    juce::String osType();
    juce::String languageCode();
    juce::String countryCode();
    juce::String deviceDescription();

    // The language asked of web services: the locale's language code, "en" when the locale names
    // none ("C", "POSIX" or unset).
    juce::String requestLanguage();

    // The two locale codes of a POSIX locale text such as "de_CH.UTF-8@euro"; "C" and "POSIX"
    // give empty codes.
    void splitLocale (const juce::String& locale, juce::String& language, juce::String& country);
} // namespace SystemInfo

namespace Platform
{
    // Fills the buffer from the system's random device (getrandom). False when it cannot.
    bool randomBytes (void* buffer, size_t size);

    // A new random version-4 UUID, 36 lower-case characters in the dashed 8-4-4-4-12 form.
    juce::String randomUuid();

    // The host program's name without its extension ("lumora-svc", a DAW's executable name);
    // "unknown" when it cannot be found.
    juce::String hostId();

    // What identifies one version of a file: two writes within the same millisecond, or a file
    // replaced by another of the same time, still differ in nanoseconds, size or inode.
    struct FileStamp
    {
        bool exists = false;
        int64_t mtimeNs = 0;
        int64_t size = 0;
        uint64_t inode = 0;
        uint64_t device = 0;

        // Modification time in ms since the epoch; 0 when the file could not be examined.
        int64_t millis() const noexcept { return exists ? mtimeNs / 1000000 : 0; }
        bool operator== (const FileStamp&) const = default;
    };

    FileStamp stampOf (const juce::File& file);

    // What reading a whole file gave: `missing` when nothing is at the path, `notRegular` for a
    // named pipe, a device or a folder, `tooLarge` beyond the limit, `failed` when it could not be
    // opened or read.
    struct FileRead
    {
        enum Outcome
        {
            ok,
            missing,
            notRegular,
            tooLarge,
            failed
        };
        Outcome outcome = missing;
        juce::MemoryBlock bytes;
        FileStamp stamp; // of the file that was read (its size as it was opened)
    };

    // The whole content of a regular file of at most maxBytes. The file is opened without
    // blocking and its kind checked on the open descriptor, so a named pipe or a device put in
    // its place never holds the calling thread.
    FileRead readRegularFile (const juce::File& file, int64_t maxBytes);

    // A file's modification time in ms (seconds × 1000 + nanoseconds / 1,000,000), 0 when it
    // cannot be examined.
    int64_t fileTimeMs (const juce::File& file);

    // Creates the folder (and missing parents) with mode 0700 for every level it creates. An
    // existing folder keeps its mode unless `tighten` is set. True when the folder exists after.
    bool makePrivateFolder (const juce::File& folder, bool tighten);

    // True for an address that may be handed to the desktop: "https://" with a host, or in the
    // mock cloud environment "http://" to 127.0.0.1 or localhost.
    bool isOpenableWebLink (const juce::String& address);

    // Starts the desktop's opener (xdg-open) with the address as its one argument, never through a
    // shell. False, and nothing started, when the address is not openable or the opener cannot be
    // started.
    bool openWebLink (const juce::String& address);

    // Shows the file's folder in the file manager: the opener with the folder's absolute path as
    // its one argument. False when the file has no existing folder or the opener cannot start.
    bool revealInFileManager (const juce::File& file);

    // The program started by openWebLink and revealInFileManager; empty restores xdg-open. Tests
    // put a recording program here.
    void setOpenerProgram (const juce::String& program);

    // Starts a program with the given arguments (argument 0 is the program, looked up on PATH)
    // as a detached process: no shell, no waiting for it to end, nothing left to reap.
    bool launchDetached (const juce::StringArray& arguments);
} // namespace Platform
} // namespace Lumora
