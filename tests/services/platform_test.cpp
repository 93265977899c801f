// The platform layer: exact file stamps, whole-file reads that never wait on a pipe, the host id,
// random identifiers, and handing addresses and folders to the desktop's opener without a shell.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "CloudPresetFormat.h"
#include "Platform.h"
#include "TokenStore.h"
#include "service_support.h"

using namespace lumora_services_test;
namespace Platform = Lumora::Platform;

namespace
{
// A stand-in for xdg-open that writes each of its arguments on a line of its own.
struct RecordingOpener
{
    RecordingOpener()
    {
        const auto dir = freshFolder ("opener");
        script = dir.getChildFile ("record-opener");
        record = dir.getChildFile ("arguments.txt");
        script.replaceWithText ("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + record.getFullPathName() + ".tmp\"\n"
                                "mv \"" + record.getFullPathName() + ".tmp\" \"" + record.getFullPathName() + "\"\n",
                                false, false, "\n");
        script.setExecutePermission (true);
        Platform::setOpenerProgram (script.getFullPathName());
    }
    ~RecordingOpener() { Platform::setOpenerProgram ({}); }

    // The arguments of the last run, once it wrote them.
    juce::StringArray arguments (int timeoutMs = 5000) const
    {
        const auto end = nowMs() + timeoutMs;
        while (! record.existsAsFile() && nowMs() < end)
            juce::Thread::sleep (5);
        juce::StringArray lines;
        lines.addLines (record.loadFileAsString());
        lines.removeEmptyStrings();
        record.deleteFile();
        return lines;
    }

    juce::File script, record;
};
} // namespace

TEST (Platform, OpenerGetsTheAddressAsOneArgumentNeverThroughAShell)
{
    RecordingOpener opener;
    const auto marker = testRoot().getChildFile ("shell-ran");
    const juce::String address = "https://example.com/p?q=$(touch${IFS}" + marker.getFullPathName() + ")&x=`id`'\"";
    ASSERT_TRUE (Platform::isOpenableWebLink (address));
    ASSERT_TRUE (Platform::openWebLink (address));
    EXPECT_EQ (opener.arguments(), juce::StringArray { address });
    EXPECT_FALSE (marker.exists());

    // Loopback http is the mock cloud's (the tests run in it); anything else is refused unopened.
    ASSERT_TRUE (Platform::openWebLink (StandIn::get().url() + "/dashboard/profile"));
    EXPECT_EQ (opener.arguments(), juce::StringArray { StandIn::get().url() + "/dashboard/profile" });
    for (const char* refused : { "http://example.com/", "javascript:alert(1)", "file:///etc/passwd", "https://",
                                 "-https://example.com", "https://exa mple.com/", "" })
        EXPECT_FALSE (Platform::openWebLink (refused)) << refused;
    EXPECT_TRUE (opener.arguments (300).isEmpty());

    // A file's folder, as one absolute path, spaces and all.
    const auto file = freshFolder ("a folder $(x)").getChildFile ("preset.json");
    file.replaceWithText ("{}");
    ASSERT_TRUE (Platform::revealInFileManager (file));
    EXPECT_EQ (opener.arguments(), juce::StringArray { file.getParentDirectory().getFullPathName() });
    EXPECT_FALSE (Platform::revealInFileManager (juce::File ("/nonexistent-folder/x.json")));

    // An opener that cannot be started is reported.
    Platform::setOpenerProgram ("/nonexistent/opener");
    EXPECT_FALSE (Platform::openWebLink ("https://example.com/"));
}

TEST (Platform, FileStampsTellApartWritesOfOneMillisecond)
{
    const auto file = freshFolder ("stamps").getChildFile ("f.txt");
    EXPECT_FALSE (Platform::stampOf (file).exists);
    EXPECT_EQ (Platform::fileTimeMs (file), 0);
    file.replaceWithText ("a");
    const auto first = Platform::stampOf (file);
    ASSERT_TRUE (first.exists);
    EXPECT_EQ (first.millis(), Platform::fileTimeMs (file));
    // Replaced by another file of the same size at once: a new inode at least.
    const auto other = file.getSiblingFile ("g.txt");
    other.replaceWithText ("b");
    ASSERT_TRUE (other.moveFileTo (file));
    EXPECT_NE (Platform::stampOf (file), first);
}

TEST (Platform, IdentifiersAndHostId)
{
    EXPECT_EQ (Platform::hostId(), "services_tests");
    juce::StringArray ids;
    for (int i = 0; i < 64; ++i)
    {
        const auto id = Platform::randomUuid();
        ASSERT_EQ (id.length(), 36);
        EXPECT_TRUE (isUuid4 (id));
        EXPECT_TRUE (juce::String ("89ab").containsChar (id[19])) << id;
        EXPECT_TRUE (id.removeCharacters ("-").containsOnly ("0123456789abcdef"));
        ids.addIfNotAlreadyThere (id);
    }
    EXPECT_EQ (ids.size(), 64);
    EXPECT_EQ (Lumora::SystemInfo::osType(), "Linux");
    {
        const ScopedEnv c ("LC_ALL", "C");
        EXPECT_EQ (Lumora::SystemInfo::requestLanguage(), "en");
    }
    {
        const ScopedEnv de ("LC_ALL", "de_AT.UTF-8");
        EXPECT_EQ (Lumora::SystemInfo::requestLanguage(), "de");
        EXPECT_EQ (Lumora::SystemInfo::countryCode(), "AT");
    }
}

TEST (Platform, WholeFileReadsTakeRegularFilesWithinTheirLimitOnly)
{
    const auto dir = freshFolder ("reads");
    const auto file = dir.getChildFile ("f.txt");
    file.replaceWithText ("12345");
    const auto pipe = dir.getChildFile ("pipe");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    struct Case
    {
        juce::File file;
        int64_t limit;
        Platform::FileRead::Outcome outcome;
        size_t bytes;
    };
    const Case cases[] = {
        { file, 5, Platform::FileRead::ok, 5 },           { file, 4, Platform::FileRead::tooLarge, 0 },
        { pipe, 100, Platform::FileRead::notRegular, 0 }, { dir, 100, Platform::FileRead::notRegular, 0 },
        { dir.getChildFile ("none"), 100, Platform::FileRead::missing, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file.getFullPathName());
        const auto read = Platform::readRegularFile (c.file, c.limit);
        EXPECT_EQ (read.outcome, c.outcome);
        EXPECT_EQ (read.bytes.getSize(), c.bytes);
    }
    EXPECT_EQ (Platform::readRegularFile (file, 5).stamp, Platform::stampOf (file));
}

TEST (Platform, ANamedPipeAtAnyFileOfTheServicesNeverHoldsTheirThread)
{
    // Each file read by the service that owns it, in a lumora-svc process that is killed when it
    // waits; a pipe opened for reading waits for a writer that never comes.
    const auto cover = StandIn::get().url() + "/covers/c7-68x68.png";
    struct Case
    {
        const char* what;
        juce::String pipe; // relative to the settings folder; "store" is the session store
        juce::StringArray arguments;
        const char* output;
    };
    const Case cases[] = {
        { "session store", "store", { "session" }, "status=0" },
        { "settings", "settings.xml", { "settings", "get", "zoom_percent" }, "" },
        { "list cache", "Cache (mock)/lists/featured.json", { "list", "featured" }, "status=loaded" },
        { "preset data cache", "Cache (mock)/presets/lp-004.json", { "download", "lp-004", "--version", "v" }, "code=0" },
        { "cover cache", "Cache (mock)/art/" + Lumora::artworkFileName (Lumora::artworkKey (cover)), { "art", cover }, "68x68" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto dir = freshFolder ("pipes");
        auto arguments = c.arguments;
        if (arguments[0] == "art")
            arguments.add (dir.getChildFile ("cover.png").getFullPathName());
        const auto settings = dir.getChildFile ("settings");
        const auto store = dir.getChildFile ("session.json");
        // Signed in, so that the list caches are read at the start and downloads are asked for.
        ASSERT_TRUE (store.replaceWithText (Lumora::TokenStore::toStoredForm ({ "", "tok-3000000001", "3000000001", "Ada", 1 })));
        const auto pipe = c.pipe == "store" ? store : settings.getChildFile (c.pipe);
        pipe.deleteFile();
        ASSERT_TRUE (pipe.getParentDirectory().createDirectory());
        ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
        const auto r = runSvc (arguments,
                               { { "LUMORA_SETTINGS_DIR", settings.getFullPathName().toStdString() },
                                 { "LUMORA_TOKEN_STORE_FILE", store.getFullPathName().toStdString() } },
                               20000);
        EXPECT_EQ (r.exitCode, 0) << r.output;
        EXPECT_NE (r.output.find (c.output), std::string::npos) << r.output;
    }
}
