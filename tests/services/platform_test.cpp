// The platform layer: exact file stamps, the host id, random identifiers, and handing addresses
// and folders to the desktop's opener without a shell.
#include <gtest/gtest.h>

#include "Platform.h"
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
