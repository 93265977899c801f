// The Trash stand-in: items and their info files as the desktop's tools read them, unique names
// under concurrent trashing, the other volume's Trash, failures that leave the file alone, and
// Undo's write-back of the kept bytes and time.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "Platform.h"
#include "TextCoding.h"
#include "Trash.h"
#include "service_support.h"

using namespace lumora_services_test;
using Lumora::RestoreResult;
using Lumora::TrashedFile;

namespace
{
juce::File writeFile (const juce::File& f, const juce::String& text)
{
    f.getParentDirectory().createDirectory();
    f.replaceWithText (text);
    return f;
}

juce::String trashList()
{
    return juce::String (runProcess ({ "/usr/bin/trash-list" }).output);
}

// Sets a file's modification time to ms since the epoch.
void setTimeMs (const juce::File& f, int64_t ms)
{
    timeval times[2] {};
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t> (ms / 1000);
    times[0].tv_usec = times[1].tv_usec = static_cast<suseconds_t> ((ms % 1000) * 1000);
    ASSERT_EQ (::utimes (f.getFullPathName().toRawUTF8(), times), 0);
}
} // namespace

TEST (Trash, ItemsAndInfoFilesAreWhatTheDesktopToolsListAndSameNamesStayApart)
{
    const auto folder = freshFolder ("trash-home").getChildFile ("My Presets");
    // Names the info file must escape: a blank, a percent sign, a non-ASCII letter.
    const juce::StringArray names { "Lead.json", "Lead 100%.json", juce::String (juce::CharPointer_UTF8 ("Ch\xc3\xb6r.json")) };
    for (const auto& name : names)
    {
        SCOPED_TRACE (name);
        const auto file = writeFile (folder.getChildFile (name), "{\"name\": \"x\"}\r\n");
        const auto before = file.loadFileAsString();
        const auto result = Lumora::moveToTrash (file);
        ASSERT_TRUE (result.trashed) << result.error;
        EXPECT_FALSE (file.exists());
        EXPECT_EQ (result.trashDir, juce::File (juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {})).getChildFile ("Trash"));
        EXPECT_EQ (result.item.loadFileAsString(), before);
        EXPECT_EQ (result.info.getParentDirectory(), result.trashDir.getChildFile ("info"));
        EXPECT_EQ (result.info.getFileName(), result.item.getFileName() + ".trashinfo");

        juce::StringArray lines;
        lines.addLines (result.info.loadFileAsString());
        ASSERT_GE (lines.size(), 3);
        EXPECT_EQ (lines[0], "[Trash Info]");
        EXPECT_TRUE (lines[1].startsWith ("Path=/")) << lines[1];
        EXPECT_FALSE (lines[1].contains (" ")) << lines[1];
        EXPECT_TRUE (lines[2].startsWith ("DeletionDate="));
        EXPECT_EQ (lines[2].length(), juce::String ("DeletionDate=2024-05-01T12:34:56").length()) << lines[2];
        EXPECT_TRUE (trashList().contains (file.getFullPathName())) << trashList();
        EXPECT_EQ (Lumora::findTrashed (file).item, result.item);
    }

    // The same name again: a second item beside the first, each with its own info file.
    const auto again = writeFile (folder.getChildFile ("Lead.json"), "second");
    const auto second = Lumora::moveToTrash (again);
    ASSERT_TRUE (second.trashed) << second.error;
    EXPECT_NE (second.item.getFileName(), "Lead.json");
    EXPECT_EQ (second.item.loadFileAsString(), "second");
    EXPECT_EQ (second.trashDir.getChildFile ("files/Lead.json").loadFileAsString(), "{\"name\": \"x\"}\r\n");
    juce::StringArray listed;
    listed.addLines (trashList());
    int leads = 0;
    for (const auto& line : listed)
        leads += line.endsWith (" " + folder.getChildFile ("Lead.json").getFullPathName()) ? 1 : 0;
    EXPECT_EQ (leads, 2) << listed.joinIntoString ("\n");
}

TEST (Trash, ConcurrentTrashingOfOneNameLosesNothing)
{
    const auto folder = freshFolder ("trash-race");
    constexpr int perThread = 40;
    auto worker = [&] (int t, std::vector<Lumora::TrashResult>& out)
    {
        for (int i = 0; i < perThread; ++i)
        {
            const auto f = writeFile (folder.getChildFile ("t" + juce::String (t)).getChildFile ("Same.json"),
                                      juce::String (t) + "/" + juce::String (i));
            out.push_back (Lumora::moveToTrash (f));
        }
    };
    std::vector<Lumora::TrashResult> a, b;
    std::thread ta (worker, 0, std::ref (a)), tb (worker, 1, std::ref (b));
    ta.join();
    tb.join();

    std::set<juce::String> items;
    for (const auto* results : { &a, &b })
        for (const auto& r : *results)
        {
            ASSERT_TRUE (r.trashed) << r.error;
            EXPECT_TRUE (items.insert (r.item.getFullPathName()).second) << "two trashings share " << r.item.getFullPathName();
            EXPECT_TRUE (r.info.existsAsFile());
        }
    EXPECT_EQ (items.size(), 2u * perThread);
    // Every content arrived once.
    std::set<juce::String> contents;
    for (const auto& path : items)
        contents.insert (juce::File (path).loadFileAsString());
    EXPECT_EQ (contents.size(), 2u * perThread);
}

TEST (Trash, AFileOnAnotherVolumeGoesToThatVolumesTrash)
{
    struct stat shm {}, home {};
    const auto data = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
    if (::stat ("/dev/shm", &shm) != 0 || ::stat (data.toRawUTF8(), &home) != 0 || shm.st_dev == home.st_dev
        || ::access ("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second writable volume";

    char made[] = "/dev/shm/lumora-trash-XXXXXX";
    ASSERT_NE (::mkdtemp (made), nullptr);
    const juce::File folder (made);
    const auto file = writeFile (folder.getChildFile ("Other.json"), "other volume");
    const auto result = Lumora::moveToTrash (file);
    ASSERT_TRUE (result.trashed) << result.error;
    EXPECT_EQ (result.trashDir, juce::File ("/dev/shm/.Trash-" + juce::String (static_cast<int> (::getuid()))));
    EXPECT_EQ (result.item.loadFileAsString(), "other volume");
    // Relative to the volume's top, as the layout asks for volume Trashes.
    EXPECT_TRUE (result.info.loadFileAsString().contains ("\nPath=" + file.getRelativePathFrom (juce::File ("/dev/shm")) + "\n"))
        << result.info.loadFileAsString();
    EXPECT_EQ (Lumora::findTrashed (file).item, result.item);

    result.item.deleteFile();
    result.info.deleteFile();
    folder.deleteRecursively();
}

TEST (Trash, FailuresAreReportedAndTheFileStays)
{
    const auto folder = freshFolder ("trash-fail");
    EXPECT_FALSE (Lumora::moveToTrash (folder.getChildFile ("missing.json")).trashed);
    EXPECT_FALSE (Lumora::moveToTrash ({}).trashed);
    const auto sub = folder.getChildFile ("a folder.json");
    sub.createDirectory();
    EXPECT_FALSE (Lumora::moveToTrash (sub).trashed);
    EXPECT_TRUE (sub.isDirectory());

    // The home Trash cannot be made: a file stands where its parent folder should be.
    const auto blocked = writeFile (folder.getChildFile ("data-file"), "not a folder");
    const auto file = writeFile (folder.getChildFile ("Keep.json"), "keep me");
    {
        ScopedEnv env ("XDG_DATA_HOME", blocked.getFullPathName().toRawUTF8());
        const auto result = Lumora::moveToTrash (file);
        EXPECT_FALSE (result.trashed);
        EXPECT_FALSE (result.error.isEmpty());
    }
    EXPECT_EQ (file.loadFileAsString(), "keep me");
    EXPECT_EQ (blocked.loadFileAsString(), "not a folder");

    // A Trash whose "files" is not a folder refuses, and leaves no info file behind.
    const auto data = folder.getChildFile ("data");
    writeFile (data.getChildFile ("Trash/files"), "in the way");
    {
        ScopedEnv env ("XDG_DATA_HOME", data.getFullPathName().toRawUTF8());
        EXPECT_FALSE (Lumora::moveToTrash (file).trashed);
    }
    EXPECT_EQ (file.loadFileAsString(), "keep me");
    EXPECT_EQ (data.getChildFile ("Trash/info").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

TEST (Trash, UndoWritesTheKeptBytesAndTimeButNeverOverTheUsersFile)
{
    const auto folder = freshFolder ("trash-undo").getChildFile ("My Presets");
    const auto file = writeFile (folder.getChildFile ("Undo.json"), "{}");
    const char bytes[] = "{\r\n  \"name\": \"Undo\"\r\n}\r\n\0tail"; // a NUL inside: bytes, not text
    file.replaceWithData (bytes, sizeof (bytes));
    setTimeMs (file, 1700000000123);

    const auto record = TrashedFile::capture (file);
    EXPECT_EQ (record.modifiedMs, 1700000000123);
    EXPECT_EQ (record.bytes.getSize(), sizeof (bytes));
    EXPECT_TRUE (record.complete);
    ASSERT_TRUE (Lumora::moveToTrash (file).trashed);
    folder.deleteRecursively(); // the folder goes too: Undo makes it again

    EXPECT_EQ (Lumora::restoreTrashed (record), RestoreResult::restored);
    juce::MemoryBlock back;
    ASSERT_TRUE (file.loadFileAsData (back));
    EXPECT_EQ (back, record.bytes);
    EXPECT_EQ (Lumora::Platform::fileTimeMs (file), 1700000000123);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1) << "no temporary file left";

    // Restored, a record that knows its copy in the Trash takes it out, with its info file; a
    // copy that is no longer the one that went there stays.
    for (const bool replaced : { false, true })
    {
        SCOPED_TRACE (replaced ? "replaced in the Trash" : "as it went");
        auto again = TrashedFile::capture (file);
        const auto moved = Lumora::moveToTrash (file);
        ASSERT_TRUE (moved.trashed);
        again.noteTrashed (moved);
        if (replaced)
        {
            ASSERT_TRUE (moved.item.deleteFile());
            writeFile (moved.item, "another file");
        }
        EXPECT_EQ (Lumora::restoreTrashed (again), RestoreResult::restored);
        EXPECT_EQ (moved.item.exists(), replaced);
        EXPECT_EQ (moved.info.exists(), replaced);
        moved.item.deleteFile();
        moved.info.deleteFile();
    }

    // Saved again meanwhile: Undo leaves the new file alone.
    file.replaceWithText ("new");
    EXPECT_EQ (Lumora::restoreTrashed (record), RestoreResult::pathTaken);
    EXPECT_EQ (file.loadFileAsString(), "new");

    struct Case
    {
        const char* what;
        TrashedFile record;
        RestoreResult expected;
    };
    const auto emptyFile = folder.getChildFile ("Empty.json");
    TrashedFile noBytes;
    noBytes.file = emptyFile;
    TrashedFile noPath;
    noPath.bytes = record.bytes;
    const auto blocker = writeFile (folder.getChildFile ("blocker"), "a file");
    TrashedFile unwritable = record;
    unwritable.file = blocker.getChildFile ("Under.json");
    const Case cases[] = {
        { "an empty file kept no bytes", noBytes, RestoreResult::nothingKept },
        { "nothing was trashed", noPath, RestoreResult::nothingKept },
        { "the folder is a file", unwritable, RestoreResult::writeFailed },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (Lumora::restoreTrashed (c.record), c.expected);
    }
    EXPECT_FALSE (emptyFile.exists());
    EXPECT_EQ (blocker.loadFileAsString(), "a file");

    // A pipe is trashed like any file, but never read: that would wait for a writer.
    const auto pipe = folder.getChildFile ("Pipe.json");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    const auto kept = TrashedFile::capture (pipe);
    EXPECT_TRUE (kept.bytes.isEmpty());
    EXPECT_FALSE (kept.complete); // nothing to write back: the window leaves such a file alone
    EXPECT_TRUE (TrashedFile::capture (writeFile (folder.getChildFile ("Blank.json"), "")).complete);
    EXPECT_NE (kept.modifiedMs, 0);
    EXPECT_TRUE (Lumora::moveToTrash (pipe).trashed);
    EXPECT_EQ (Lumora::restoreTrashed (kept), RestoreResult::nothingKept);
}

TEST (Trash, ANamedPipeAmongTheInfoFilesIsPassedOver)
{
    // A Trash of its own: the desktop's tools, which other tests run, would wait on the pipe too.
    const auto root = freshFolder ("trash-pipe");
    const std::map<std::string, std::string> env { { "XDG_DATA_HOME", root.getChildFile ("data").getFullPathName().toStdString() } };
    const auto file = writeFile (root.getChildFile ("My Presets/Piped.json"), "{\"name\": \"Piped\"}");
    const auto trashed = runSvc ({ "trash", file.getFullPathName() }, env);
    ASSERT_EQ (trashed.exitCode, 0) << trashed.output;
    const auto info = root.getChildFile ("data/Trash/info");
    // Before and after the item's own info file in any listing order.
    for (const char* name : { "A.json.trashinfo", "z.trashinfo" })
        ASSERT_EQ (::mkfifo (info.getChildFile (name).getFullPathName().toRawUTF8(), 0600), 0) << name;

    const auto restored = runSvc ({ "restore", file.getFullPathName() }, env, 10000);
    EXPECT_EQ (restored.exitCode, 0) << restored.output;
    EXPECT_EQ (file.loadFileAsString(), "{\"name\": \"Piped\"}");
}

TEST (Trash, InfoFilesOfDamagedTextArePassedOver)
{
    // Info files are anyone's text: paths whose percent escapes give no UTF-8 (a lead byte the
    // framework's decoder reads beyond, a cut sequence, a zero byte), bytes that are no text.
    const auto root = freshFolder ("trash-damaged-info");
    const std::map<std::string, std::string> env { { "XDG_DATA_HOME", root.getChildFile ("data").getFullPathName().toStdString() } };
    const auto file = writeFile (root.getChildFile ("My Presets/Kept.json"), "{\"name\": \"Kept\"}");
    const auto trashed = runSvc ({ "trash", file.getFullPathName() }, env);
    ASSERT_EQ (trashed.exitCode, 0) << trashed.output;
    const auto trash = root.getChildFile ("data/Trash");
    const auto path = Lumora::percentEncode (file.getFullPathName()).replace ("%2F", "/");
    const char* const damaged[] = { "%F9", "%C3", "%00", "%ED%A0%80", "%FF%FE" };
    for (int i = 0; i < 5; ++i)
    {
        const auto name = "Kept.json_" + juce::String (i + 10);
        writeFile (trash.getChildFile ("files/" + name), "not this one");
        writeFile (trash.getChildFile ("info/" + name + ".trashinfo"),
                   "[Trash Info]\nPath=" + path.dropLastCharacters (5) + damaged[i] + ".json\nDeletionDate=2999-01-01T00:00:00\n");
    }
    const char garbage[] = { '[', '\xf9', '\xc3', 'P', 'a', 't', 'h', '=', '\xff', '\n', 0, 'D' };
    trash.getChildFile ("info/Kept.json_20.trashinfo").replaceWithData (garbage, sizeof garbage);

    const auto restored = runSvc ({ "restore", file.getFullPathName() }, env, 10000);
    EXPECT_EQ (restored.exitCode, 0) << restored.output;
    EXPECT_EQ (file.loadFileAsString(), "{\"name\": \"Kept\"}");
}

TEST (Trash, TheNewestOfTwoCopiesIsFoundAlsoWhenTheyWentInTheSameSecond)
{
    // The deletion dates name the second only: of two items of one second, the one whose info
    // file was written later is the newer, whatever order the folder lists them in.
    const auto folder = freshFolder ("trash-newest").getChildFile ("My Presets");
    const auto file = folder.getChildFile ("X.json");
    writeFile (file, "A");
    const auto first = Lumora::moveToTrash (file);
    writeFile (file, "B");
    const auto second = Lumora::moveToTrash (file);
    ASSERT_TRUE (first.trashed && second.trashed);
    second.info.replaceWithText (first.info.loadFileAsString()); // the same path and date
    for (const bool firstIsNewer : { false, true })
    {
        SCOPED_TRACE (firstIsNewer ? "the first written later" : "the second written later");
        setTimeMs (first.info, firstIsNewer ? 1700000000900 : 1700000000100);
        setTimeMs (second.info, firstIsNewer ? 1700000000100 : 1700000000900);
        const auto found = Lumora::findTrashed (file);
        ASSERT_TRUE (found.trashed);
        EXPECT_EQ (found.item, firstIsNewer ? first.item : second.item);
    }
}

TEST (Trash, AFileTooLargeToKeepIsNotReadIntoMemory)
{
    // 1 GB that takes no room on disk.
    const auto file = writeFile (freshFolder ("trash-large").getChildFile ("Big.json"), "{}");
    ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), 1 << 30), 0);
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    const auto peakBefore = usage.ru_maxrss; // KiB
    const auto record = TrashedFile::capture (file);
    getrusage (RUSAGE_SELF, &usage);
    EXPECT_TRUE (record.tooLarge);
    EXPECT_FALSE (record.complete);
    EXPECT_TRUE (record.bytes.isEmpty());
    EXPECT_NE (record.modifiedMs, 0);
    EXPECT_LT (usage.ru_maxrss - peakBefore, 64 * 1024);
    EXPECT_EQ (Lumora::restoreTrashed (record), RestoreResult::nothingKept);
    // Up to the limit a file is kept whole.
    ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), TrashedFile::maxKeptBytes), 0);
    const auto atLimit = TrashedFile::capture (file);
    EXPECT_TRUE (atLimit.complete);
    EXPECT_EQ (static_cast<int64_t> (atLimit.bytes.getSize()), TrashedFile::maxKeptBytes);
}
