// Loading presets from the window and Move to Trash with Undo: what each file or entry gives (the
// preset loaded, or a toast naming the preset that stays loaded and a mark on the row), where a
// trashed file ends up in a desktop Trash that trash-cli reads, what Undo brings back, and the
// toasts as the user sees and clicks them.
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "Browser.h"
#include "PluginProcessor.h"
#include "PresetMenu.h"
#include "Platform.h"
#include "StarterPresets.h"
#include "editor_fixture.h"
#include "support/alloc_counter.h"
#include "support/ui_test_kit.h"

namespace
{
using Lumora::PresetCheck;
using Lumora::PresetCloud;
using Lumora::PresetEntry;
using Lumora::PresetLibrary;
using lumora_ui_test::DesktopWindow;
using lumora_ui_test::EditorTest;
using lumora_ui_test::pumpMessages;

// Sets (or, with nullptr, removes) an environment variable for one scope.
struct ScopedEnv
{
    // The old value is copied, because setenv may overwrite or move the text getenv points to. An
    // unset variable leaves `previous` empty, which is not the same as one set to an empty string.
    ScopedEnv (const char* n, const char* value) : name (n)
    {
        if (const char* old = std::getenv (n))
            previous = old;
        if (value != nullptr)
            setenv (n, value, 1);
        else
            unsetenv (n);
    }
    ~ScopedEnv()
    {
        // Puts back the value or the absence of one. Scopes over the same variable may nest: they
        // end in reverse order, so each restores what it found.
        if (previous.has_value())
            setenv (name.c_str(), previous->c_str(), 1);
        else
            unsetenv (name.c_str());
    }
    std::string name;
    std::optional<std::string> previous;
};

// A launcher that records its one argument, in place of the desktop's opener.
struct RecordingOpener
{
    RecordingOpener()
    {
        folder.createDirectory();
        const auto script = folder.getChildFile ("opener");
        // The script writes its arguments to a ".tmp" file and then renames it. A rename within
        // one folder happens in a single step, so a reader that sees argument.txt sees all of it
        // and not a half-written line.
        script.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record.getFullPathName() + ".tmp\"\nmv \""
                                    + record.getFullPathName() + ".tmp\" \"" + record.getFullPathName() + "\"\n",
                                false, false, "\n");
        script.setExecutePermission (true);
        Lumora::Platform::setOpenerProgram (script.getFullPathName());
    }
    ~RecordingOpener()
    {
        Lumora::Platform::setOpenerProgram ({});
        folder.deleteRecursively();
    }
    // The argument of the last run; empty when nothing ran in time.
    juce::String lastRun (int timeoutMs = 5000)
    {
        // The opener runs as a process of its own, so its record can turn up after the click has
        // returned; this polls until then or until the timeout. The record is deleted after
        // reading, so the next call waits for a new run and can't be answered by this one.
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! record.existsAsFile() && juce::Time::getMillisecondCounter() < end)
            juce::Thread::sleep (5);
        const auto text = record.loadFileAsString().trim();
        record.deleteFile();
        return text;
    }
    juce::File folder = juce::File::createTempFile ("lumora-opener");
    juce::File record = folder.getChildFile ("argument.txt");
};

// The second starter preset, as JSON text that loads. `at` throws if there is no second one,
// rather than reading past the end.
juce::String goodText() { return Lumora::StarterPresets::all().at (1).data; }

juce::String withEngineVersion (int version)
{
    auto preset = juce::JSON::parse (goodText());
    preset.getDynamicObject()->setProperty ("engineVersion", version);
    return juce::JSON::toString (preset, true);
}

class PresetActions : public EditorTest
{
protected:
    void SetUp() override
    {
        EditorTest::SetUp();
        folder = juce::File::createTempFile ("lumora-presets");
        folder.createDirectory();
    }
    void TearDown() override
    {
        // The window and the processor go first, while the files they may still refer to exist;
        // the folder follows.
        EditorTest::TearDown();
        folder.deleteRecursively();
    }

    // The null line ending keeps the text's own line breaks, so the file holds the text unchanged
    // and tests can compare it after an Undo.
    juce::File write (const juce::String& name, const juce::String& text)
    {
        auto f = folder.getChildFile (name);
        f.replaceWithText (text, false, false, nullptr);
        return f;
    }

    Lumora::Browser::ToastView& toast() { return *editor->getBrowser().toast; }
    bool toastShown() { return toast().isVisible(); }
    juce::String currentId() { return processor->getCurrentPreset().id; }
    juce::String currentName() { return processor->getCurrentPreset().name; }
    // An id without an entry gives nullopt, which lets a test compare "no mark" and a particular
    // mark in the same way.
    std::optional<PresetCheck::Status> markOf (const juce::String& id)
    {
        const auto& errors = editor->getBrowser().loadErrors;
        const auto found = errors.find (id);
        return found == errors.end() ? std::nullopt : std::optional (found->second);
    }

    juce::File folder;
};

// ---- loading ---------------------------------------------------------------------------------------

// No audio yet (a Standalone without a device, a host before its first prepare): the loaded
// preset's positions reach the controls all the same, so an edit shows and can be saved.
TEST_F (PresetActions, ALoadBeforeAudioStartsMovesTheControlsAndAnEditOffersSaveAs)
{
    auto& window = open();
    auto& header = window.getHeader();
    ASSERT_FALSE (processor->prepared.load());
    PresetEntry entry;
    for (const auto& r : Lumora::StarterPresets::all())
        if (r.name == "Natural Tune")
            entry.record = r;
    ASSERT_EQ ("Natural Tune", entry.record.name);

    window.loadEntry (entry);
    ASSERT_TRUE (lumora_ui_test::pumpUntil ([&] { return processor->hasDefaults.load(); }));
    const auto defaults = processor->getPresetDefaults();
    EXPECT_LT (defaults.strength, 0.9f); // a gentle preset, far from the parameter's own default
    EXPECT_FLOAT_EQ (defaults.strength, processor->raw.strength->load());
    EXPECT_FLOAT_EQ (defaults.speed, processor->raw.speed->load());
    // The header is refreshed by calling the window's timer by hand, so the check does not hang on
    // when a real tick comes. Nothing differs from the preset's own positions yet, so it is not an
    // edit.
    window.timerCallback();
    EXPECT_EQ ("Natural Tune", header.shownRecord().name);
    EXPECT_FALSE (header.isEdited());

    processor->parameters.set ("strength", defaults.strength + 0.2f, true);
    window.timerCallback();
    EXPECT_TRUE (header.isEdited());
    EXPECT_TRUE (header.saveAsButton.isVisible());
}

// Before any prepare, the first preset shows its own positions, and a restored session's edits
// show as edits.
TEST_F (PresetActions, WithoutAudioTheFirstPresetAndARestoredEditShowAsTheyAre)
{
    ASSERT_FALSE (processor->prepared.load());
    const auto& first = Lumora::StarterPresets::all().front();
    ASSERT_EQ ("Hard Tune", first.name);
    EXPECT_TRUE (processor->hasDefaults.load());
    EXPECT_NEAR (0.993f, processor->raw.speed->load(), 5.0e-4f); // shown as 0.993
    EXPECT_EQ (1.0f, processor->raw.bypass[3]->load()); // Echo off
    {
        auto& window = open();
        window.timerCallback();
        EXPECT_EQ ("Hard Tune", window.getHeader().shownRecord().name);
        EXPECT_FALSE (window.getHeader().isEdited());
    }

    // Speed 0.5 is well away from the preset's own 0.993, so the restored value can't be mistaken
    // for the preset's. The state is saved from the first processor and read into a new one, as a
    // host does with a project.
    processor->parameters.set ("speed", 0.5f, false);
    juce::MemoryBlock state;
    processor->getStateInformation (state);
    // JUCE wants an editor gone before its processor, and the next line replaces the processor.
    close();
    processor = std::make_unique<Lumora::LumoraProcessor>();
    processor->setStateInformation (state.getData(), (int) state.getSize());
    ASSERT_FALSE (processor->prepared.load());
    EXPECT_FLOAT_EQ (0.5f, processor->raw.speed->load());
    EXPECT_EQ (1.0f, processor->raw.bypass[3]->load());
    auto& window = open();
    window.timerCallback();
    EXPECT_EQ ("Hard Tune", window.getHeader().shownRecord().name);
    // The name comes back and so does the edit: restoring must not put the preset's own speed over
    // the saved 0.5.
    EXPECT_TRUE (window.getHeader().isEdited());
}

TEST_F (PresetActions, EachKindOfEntryLoadsOrSaysWhyWithTheLoadedPresetNamed)
{
    auto& window = open();
    const auto bigFile = folder.getChildFile ("big.json");
    {
        // A valid preset padded past the read limit: refused unread, not parsed.
        juce::FileOutputStream out (bigFile);
        out << goodText();
        // 17 × 1 MiB of spaces is 17825792 bytes, past the 16777216 of 16 MiB. Trailing blanks
        // leave the JSON valid, so the size is the one reason to refuse it. The stream closes with
        // the block, before the file is loaded.
        const juce::String spaces = juce::String::repeatedString (" ", 1 << 20);
        for (int i = 0; i < 17; ++i)
            out << spaces;
    }
    // A directory whose name ends like a preset's: the path exists but can't be read as a file.
    folder.getChildFile ("folder.json").createDirectory();
    const auto entryOf = [] (const juce::File& f) { return PresetLibrary::entryForFile (f); };

    // A My Presets file that was listed and then deleted outside Lumora.
    const auto myPresets = Lumora::DeviceSettings::getMyPresetsFolder();
    myPresets.createDirectory();
    const auto goneFile = myPresets.getChildFile ("Gone Outside.json");
    goneFile.replaceWithText (goodText());
    // The scan runs while the file still exists, so the list really shows it; the entry is made
    // before the file goes as well. That is the state of a row whose file vanished after the last
    // scan.
    window.getBrowser().host.getLibrary().rescanLocalFiles();
    window.getBrowser().openTab (Lumora::BrowserTab::myPresets);
    const auto listed = [&] {
        for (const auto& e : window.getBrowser().rows->entries)
            if (e.file == goneFile)
                return true;
        return false;
    };
    ASSERT_TRUE (listed());
    const auto goneEntry = entryOf (goneFile);
    goneFile.deleteFile();

    PresetEntry cloudWithText;
    cloudWithText.origin = PresetEntry::fromCloud;
    cloudWithText.record.id = "cloud/lp-text";
    cloudWithText.record.name = "Handed Over";
    cloudWithText.record.data = goodText();
    cloudWithText.cloud.id = "lp-text";

    // Starts from the entry above and takes away both ways to a preset: the text and the cloud id
    // to fetch it by.
    PresetEntry noCloudId = cloudWithText;
    noCloudId.record.id = "cloud/";
    noCloudId.record.name = "Nameless Source";
    noCloudId.record.data = {};
    noCloudId.cloud.id = {};

    const juce::String damaged = " is damaged or incomplete. Ask the person who sent it for a new copy. ";
    struct Case
    {
        const char* what;
        PresetEntry entry;
        bool loads;
        juce::String title, message; // "C" stands for the name of the preset still loaded
        juce::String action, action2;
        std::optional<PresetCheck::Status> mark;
    };
    // The cases run in this order against one window, and a failure has to leave the loaded preset
    // in place. So "C" is the preset the plug-in started with at first, then Good.json, and the
    // cloud entry for the last case. The good file comes right after a failure because it must
    // also hide that failure's toast.
    const Case cases[] = {
        { "not JSON", entryOf (write ("Broken.json", "{\"name\": \"Broken\", ")), false, "Couldn't load Broken",
          "Broken.json" + damaged + "C is still loaded.", "Show in Folder", "Dismiss", PresetCheck::Status::invalid },
        { "a good file hides the failure", entryOf (write ("Good.json", goodText())), true, {}, {}, {}, {}, std::nullopt },
        { "engine 17", entryOf (write ("Future.json", withEngineVersion (17))), false, "Future needs a newer version of Lumora",
          "It was saved with engine 17, and this copy of Lumora runs 16. Update Lumora to load it. C is still loaded.",
          "Update Lumora", "Not Now", PresetCheck::Status::newerEngine },
        { "chain of an unknown effect", entryOf (write ("Lost.json", "{\"effect_uid\": \"no_such_effect\", \"name\": \"Lost\"}")),
          false, "Couldn't load Lost", "Lost.json" + damaged + "C is still loaded.", "Show in Folder", "Dismiss",
          PresetCheck::Status::invalid },
        { "missing file", entryOf (folder.getChildFile ("Gone.json")), false, "Couldn't load Gone",
          "Gone.json can't be read. C is still loaded.", {}, "Dismiss", PresetCheck::Status::invalid },
        { "My Presets file deleted outside", goneEntry, false, "Gone Outside is no longer in My Presets",
          "Gone Outside.json was moved or deleted outside Lumora. C is still loaded.", {}, "Dismiss", std::nullopt },
        { "folder", entryOf (folder.getChildFile ("folder.json")), false, "Couldn't load folder",
          "folder.json can't be read. C is still loaded.", {}, "Dismiss", PresetCheck::Status::invalid },
        { "empty file", entryOf (write ("Empty.json", {})), false, "Couldn't load Empty", "Empty.json can't be read. C is still loaded.",
          {}, "Dismiss", PresetCheck::Status::invalid },
        { "over 16 MiB", entryOf (bigFile), false, "Couldn't load big", "big.json can't be read. C is still loaded.", {}, "Dismiss",
          PresetCheck::Status::invalid },
        { "cloud entry with its text", cloudWithText, true, {}, {}, {}, {}, std::nullopt },
        { "cloud entry without id or file", noCloudId, false, "Couldn't load Nameless Source",
          "Nameless Source can't be read. C is still loaded.", {}, "Dismiss", PresetCheck::Status::invalid },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Read anew for each case, since a case that loads changes what the next failure must
        // name.
        const auto before = processor->getCurrentPreset();
        window.loadEntry (c.entry);
        pumpMessages();
        EXPECT_TRUE (window.getBrowser().pendingId.isEmpty()); // nothing here downloads
        if (c.loads)
        {
            EXPECT_EQ (currentId(), c.entry.record.id);
            EXPECT_EQ (currentName(), c.entry.record.name);
            EXPECT_FALSE (toastShown());
        }
        else
        {
            EXPECT_EQ (currentId(), before.id);
            ASSERT_TRUE (toastShown());
            EXPECT_EQ (toast().toast.kind, 0);
            EXPECT_EQ (toast().toast.title, c.title);
            // The whole phrase is replaced, not the bare letter, so another capital C in a message
            // would stay as it is.
            EXPECT_EQ (toast().toast.message, c.message.replace ("C is still", before.name + " is still"));
            EXPECT_EQ (toast().actionButton.isVisible(), c.action.isNotEmpty());
            EXPECT_EQ (toast().toast.actionLabel, c.action);
            EXPECT_EQ (toast().toast.action2Label, c.action2);
        }
        EXPECT_EQ (markOf (c.entry.record.id), c.mark);
    }
    // The failed load of the deleted file also took its row out of the list; no rescan is asked
    // for here.
    EXPECT_FALSE (listed());
}

TEST_F (PresetActions, ARepairedFileLosesItsMarkAndTheToastActionsReachTheLauncher)
{
    RecordingOpener opener;
    auto& window = open();
    const auto file = write ("Mended.json", "not a preset");
    const auto entry = PresetLibrary::entryForFile (file);
    window.loadEntry (entry);
    ASSERT_TRUE (markOf (entry.record.id).has_value());

    // "Show in Folder" hands the file's folder to the desktop and closes the toast.
    toast().actionButton.onClick();
    EXPECT_EQ (opener.lastRun(), folder.getFullPathName());
    EXPECT_FALSE (toastShown());

    // Without an update document "Update Lumora" opens the web page.
    window.loadEntry (PresetLibrary::entryForFile (write ("Newer.json", withEngineVersion (17))));
    ASSERT_EQ (toast().toast.actionLabel, "Update Lumora");
    toast().actionButton.onClick();
    EXPECT_EQ (opener.lastRun(), Lumora::UpdateCheck::website());

    // The same entry object is loaded again after the file on disk was mended, so the load has to
    // read the file anew and not go by the earlier failure.
    file.replaceWithText (goodText());
    window.loadEntry (entry);
    EXPECT_EQ (currentId(), entry.record.id);
    EXPECT_FALSE (markOf (entry.record.id).has_value());
}

// ---- Move to Trash -------------------------------------------------------------------------------

// A desktop Trash of its own and no redirected settings folder, so files really go to the Trash.
struct TrashScope
{
    // The Trash lies in the test's own folder and goes with it in TearDown. `data` must stay
    // declared before `xdg`, which takes its path from it.
    explicit TrashScope (const juce::File& root) : data (root.getChildFile ("xdg-data"))
    {
        data.createDirectory();
    }
    juce::File data;
    ScopedEnv xdg { "XDG_DATA_HOME", data.getFullPathName().toRawUTF8() };
    ScopedEnv settingsDir { "LUMORA_SETTINGS_DIR", nullptr };

    // trash-cli's view of this Trash: the original paths, one a line.
    juce::StringArray listed() const
    {
        // The child process inherits the environment, so trash-list looks at the Trash that
        // XDG_DATA_HOME names and not at the user's own.
        juce::ChildProcess list;
        juce::StringArray paths;
        if (! list.start (juce::StringArray { "trash-list" }))
            return paths;
        juce::StringArray lines;
        lines.addLines (list.readAllProcessOutput());
        // The date (10), a blank, the time (8) and a blank make 20 characters; a line no longer
        // than that holds no path and is skipped.
        for (auto& line : lines)
            if (line.length() > 20)
                paths.add (line.substring (20)); // after "YYYY-MM-DD HH:MM:SS "
        return paths;
    }
};

// utimes takes the access time first and the modification time second. The quarter second is there
// to be lost: a restore that kept whole seconds would give 1500000000000 ms instead of
// 1500000000250.
void setModified (const juce::File& f, int64_t seconds)
{
    timeval times[2] {};
    times[0].tv_sec = seconds;
    times[1].tv_sec = seconds;
    times[1].tv_usec = 250000;
    ASSERT_EQ (::utimes (f.getFullPathName().toRawUTF8(), times), 0);
}

int64_t modifiedMs (const juce::File& f)
{
    struct stat info {};
    ::stat (f.getFullPathName().toRawUTF8(), &info);
    return (int64_t) info.st_mtim.tv_sec * 1000 + info.st_mtim.tv_nsec / 1000000;
}

TEST_F (PresetActions, TrashedFilesLandInTheDesktopTrashAndUndoBringsThemBackAsTheyWere)
{
    auto& window = open();
    TrashScope trash (folder);
    const juce::String text = goodText();
    const auto first = write ("Take.json", text);
    // A time long past, so a file that was merely rewritten now can't pass for one with its old
    // time back.
    setModified (first, 1500000000);

    window.moveToTrash (PresetLibrary::entryForFile (first));
    EXPECT_FALSE (first.exists());
    ASSERT_TRUE (toastShown());
    EXPECT_EQ (toast().toast.kind, 1);
    EXPECT_EQ (toast().toast.title, "Moved Take to the Trash");
    EXPECT_EQ (toast().toast.message, "Restore it from the Trash, or click Undo.");
    EXPECT_EQ (toast().toast.actionLabel, "Undo");
    EXPECT_TRUE (trash.data.getChildFile ("Trash/info/Take.json.trashinfo").existsAsFile());
    EXPECT_EQ (trash.listed(), juce::StringArray (first.getFullPathName()));

    // Undo writes the bytes back with the old modification time, takes the copy out of the Trash
    // (it would be a duplicate), and closes the toast.
    toast().actionButton.onClick();
    ASSERT_TRUE (first.existsAsFile());
    EXPECT_EQ (first.loadFileAsString(), text);
    EXPECT_EQ (modifiedMs (first), 1500000000250);
    EXPECT_FALSE (toastShown());
    EXPECT_TRUE (trash.listed().isEmpty());
    EXPECT_FALSE (trash.data.getChildFile ("Trash/info/Take.json.trashinfo").exists());
    EXPECT_FALSE (trash.data.getChildFile ("Trash/files/Take.json").exists());

    // Trashed again while it is the loaded preset: the toast says it stays loaded.
    const auto entry = PresetLibrary::entryForFile (first);
    window.loadEntry (entry);
    ASSERT_EQ (currentId(), entry.record.id);
    window.moveToTrash (entry);
    EXPECT_EQ (toast().toast.message, "Restore it from the Trash, or click Undo. It stays loaded on this track.");
    EXPECT_EQ (currentId(), entry.record.id);
    EXPECT_EQ (trash.listed(), juce::StringArray (first.getFullPathName()));

    // A new file of that name saved meanwhile is left alone by Undo, which says so; the copy stays
    // in the Trash.
    first.replaceWithText ("newer");
    toast().actionButton.onClick();
    pumpMessages();
    EXPECT_EQ (first.loadFileAsString(), "newer");
    ASSERT_TRUE (toastShown());
    EXPECT_EQ (toast().toast.kind, 0);
    EXPECT_EQ (toast().toast.title, "Couldn't restore Take");
    EXPECT_EQ (toast().toast.message, "My Presets has a file named Take.json again, so Undo left it alone. The trashed copy is still in the Trash.");
    EXPECT_EQ (trash.listed(), juce::StringArray (first.getFullPathName()));

    // A copy the user took out of the Trash and replaced there meanwhile is not Undo's to remove.
    first.deleteFile();
    const auto second = write ("Other.json", text);
    window.moveToTrash (PresetLibrary::entryForFile (second));
    const auto item = trash.data.getChildFile ("Trash/files/Other.json");
    // Shows that this is the path the trashed copy really has before the next lines swap the file;
    // with a wrong path the last check would hold for no reason.
    ASSERT_TRUE (item.existsAsFile());
    ASSERT_TRUE (item.deleteFile());
    // Same name, different file: Undo can't go by the path in the Trash alone. The preset itself
    // still comes back, because its name is free in the folder.
    item.replaceWithText ("the user's own");
    toast().actionButton.onClick();
    EXPECT_EQ (second.loadFileAsString(), text);
    EXPECT_EQ (item.loadFileAsString(), "the user's own");
}

TEST_F (PresetActions, TrashTellsWhatReallyHappened)
{
    auto& window = open();
    TrashScope trash (folder);
    const auto fifo = folder.getChildFile ("Pipe.json");
    // A named pipe exists but is no regular file. Opening one for reading with no writer at the
    // other end blocks, so code that simply tried to read it would hang the test.
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    // 1 GB that takes no room on disk: it was read whole into memory, and written back whole.
    const auto sparse = [this] (const char* name) {
        const auto f = write (name, "{}");
        EXPECT_EQ (::truncate (f.getFullPathName().toRawUTF8(), 1 << 30), 0);
        return f;
    };

    struct Case
    {
        const char* what;
        juce::File file;
        bool redirected; // LUMORA_SETTINGS_DIR set: deleted, not trashed
        int kind;
        juce::String title, message, action;
        bool fileStays;
    };
    // The pipe serves two cases, which works because it must stay in place in both. In these cases
    // kind 1 goes with a file that was removed and kind 0 with nothing removed; `fileStays` is
    // checked against the disk, apart from what the toast says.
    const Case cases[] = {
        { "redirected settings: deleted", write ("Kept.json", goodText()), true, 1, "Deleted Kept", "Click Undo to restore it.",
          "Undo", false },
        { "empty file: no Undo", write ("Blank.json", {}), false, 1, "Moved Blank to the Trash", "Restore it from the Trash.", {},
          false },
        { "empty file deleted", write ("Blank2.json", {}), true, 1, "Deleted Blank2",
          "It was empty, so there is nothing to restore.", {}, false },
        { "removed before the click", folder.getChildFile ("Vanished.json"), false, 0, "Vanished is no longer in My Presets",
          "Vanished.json was moved or deleted outside Lumora.", {}, false },
        { "unreadable: stays", fifo, false, 0, "Couldn't delete Pipe",
          "Lumora couldn't read Pipe.json, so it left the file where it is. Delete it in your file manager instead.", {}, true },
        { "unreadable, redirected: stays", fifo, true, 0, "Couldn't delete Pipe",
          "Lumora couldn't read Pipe.json, so it left the file where it is. Delete it in your file manager instead.", {}, true },
        { "too large to keep: trashed, no Undo", sparse ("Big.json"), false, 1, "Moved Big to the Trash",
          "It's too large to undo here (over 16 MB): restore it from the Trash.", {}, false },
        { "too large to keep, redirected: stays", sparse ("Big2.json"), true, 0, "Couldn't delete Big2",
          "Lumora can't keep a copy of Big2.json (over 16 MB) to undo with, so it left the file where it is. Delete it in your "
          "file manager instead.", {}, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // TrashScope has unset the variable. This sets it for one round where a case asks, and the
        // pointer's end at the close of the loop body unsets it again.
        const auto redirect = c.redirected ? std::make_unique<ScopedEnv> ("LUMORA_SETTINGS_DIR", folder.getFullPathName().toRawUTF8())
                                           : nullptr;
        // Copies from earlier cases stay in the Trash, so the count is compared with the one
        // before the move. It grows by one just when a file was removed and went to the Trash, not
        // when it was deleted.
        const auto before = trash.listed().size();
        window.moveToTrash (PresetLibrary::entryForFile (c.file));
        ASSERT_TRUE (toastShown());
        EXPECT_EQ (toast().toast.kind, c.kind);
        EXPECT_EQ (toast().toast.title, c.title);
        EXPECT_EQ (toast().toast.message, c.message);
        EXPECT_EQ (toast().toast.actionLabel, c.action);
        EXPECT_EQ (c.file.exists(), c.fileStays);
        EXPECT_EQ (trash.listed().size(), before + (c.kind == 1 && ! c.redirected ? 1 : 0));
    }

    // The deleted file's Undo brings it back.
    const auto kept = folder.getChildFile ("Kept.json");
    {
        // The redirection ends with the block, before Undo is clicked, so the Undo has to work
        // from the bytes kept at the time of deletion.
        ScopedEnv redirect ("LUMORA_SETTINGS_DIR", folder.getFullPathName().toRawUTF8());
        window.moveToTrash (PresetLibrary::entryForFile (write ("Kept.json", "{\"kept\": 2}")));
    }
    ASSERT_EQ (toast().toast.title, "Deleted Kept");
    toast().actionButton.onClick();
    EXPECT_EQ (kept.loadFileAsString(), "{\"kept\": 2}");
}
// ---- through the window's peer ------------------------------------------------------------------

TEST_F (PresetActions, RowClicksAndToastButtonsWorkWithTheMouse)
{
    if (! DesktopWindow::available())
        GTEST_SKIP() << "needs an X display (the ui tests run under xvfb-run)";
    RecordingOpener opener;
    const auto myPresets = Lumora::DeviceSettings::getMyPresetsFolder();
    myPresets.createDirectory();
    const auto damaged = myPresets.getChildFile ("Damaged.json");
    const auto future = myPresets.getChildFile ("Future.json");
    const auto keeper = myPresets.getChildFile ("Keeper.json");
    damaged.replaceWithText ("{\"voices\": ");
    future.replaceWithText (withEngineVersion (17));
    keeper.replaceWithText (goodText());
    // Newest first: Keeper, Future, Damaged.
    setModified (damaged, 1600000000);
    // The three times lie 100 seconds apart, so the newest-first order is fixed and does not hang
    // on how fast the files were written.
    setModified (future, 1600000100);
    setModified (keeper, 1600000200);

    const auto keeperText = keeper.loadFileAsString();
    auto& window = open();
    DesktopWindow desktop (window);
    auto& browser = window.getBrowser();
    auto& rows = *browser.rows;
    // Rows are 48 high, so row 2 is hit at 2 × 48 + 24 = 120, its middle. The point is then turned
    // from the list's coordinates into those of the window's content, which the clicks are given
    // in.
    const auto rowPoint = [&] (int row) {
        return window.getContent().getLocalPoint (&rows, juce::Point<float> (60.0f, row * 48.0f + 24.0f));
    };
    const auto centreOf = [&] (juce::Component& c) {
        return window.getContent().getLocalPoint (&c, c.getLocalBounds().getCentre().toFloat());
    };

    // A factory row loads its preset.
    ASSERT_GE (rows.entries.size(), 3);
    const auto factoryRow = rows.entries[2];
    desktop.click (rowPoint (2));
    EXPECT_EQ (currentId(), factoryRow.record.id);

    browser.openTab (Lumora::BrowserTab::myPresets);
    ASSERT_EQ (rows.entries.size(), 3);
    ASSERT_EQ (rows.entries[2].file, damaged);

    // The damaged file: its toast's "Show in Folder", then "Dismiss".
    desktop.wait (600);
    // JUCE joins presses close together in time and place into a multiple click. The 600 ms pauses
    // before this and the later clicks keep each of them single.
    desktop.click (rowPoint (2));
    ASSERT_TRUE (toastShown());
    EXPECT_TRUE (markOf (rows.entries[2].record.id).has_value());
    EXPECT_EQ (window.getFooter().helpText, "Damaged" + juce::String::fromUTF8 (" \u00b7 ") + "Couldn't load");
    desktop.wait (600);
    desktop.click (centreOf (toast().actionButton));
    EXPECT_EQ (opener.lastRun(), myPresets.getFullPathName());
    EXPECT_FALSE (toastShown());
    desktop.wait (600);
    desktop.click (rowPoint (2));
    ASSERT_TRUE (toastShown());
    desktop.wait (600);
    desktop.click (centreOf (toast().action2Button));
    EXPECT_FALSE (toastShown());
    // Dismiss must start nothing. As no record is expected, the wait is cut to 300 ms from the
    // usual 5000.
    EXPECT_TRUE (opener.lastRun (300).isEmpty());

    // The newer file: "Update Lumora" opens the web page.
    desktop.wait (600);
    desktop.click (rowPoint (1));
    ASSERT_EQ (toast().toast.actionLabel, "Update Lumora");
    desktop.wait (600);
    desktop.click (centreOf (toast().actionButton));
    EXPECT_EQ (opener.lastRun(), Lumora::UpdateCheck::website());

    // "Move to Trash" from the row menu, then "Undo" (this run's settings folder is redirected,
    // so the file is deleted and comes back from the kept bytes).
    desktop.wait (600);
    // Row 0, 100 pixels in from the right edge, is where a click opens the row's menu instead of
    // loading the preset.
    desktop.click (window.getContent().getLocalPoint (&rows, juce::Point<float> ((float) rows.getWidth() - 100.0f, 24.0f)));
    auto* menu = dynamic_cast<Lumora::PresetMenu*> (window.getPopupLayer().popup.get());
    ASSERT_NE (menu, nullptr);
    ASSERT_EQ (menu->items.size(), 2u);
    desktop.wait (600);
    desktop.click (window.getContent().getLocalPoint (menu, juce::Point<float> (60.0f, menu->itemTop (1) + 14.0f)));
    pumpMessages();
    EXPECT_FALSE (keeper.exists());
    ASSERT_TRUE (toastShown());
    EXPECT_EQ (toast().toast.title, "Deleted Keeper");
    EXPECT_EQ (rows.entries.size(), 2);
    desktop.wait (600);
    desktop.click (centreOf (toast().actionButton));
    pumpMessages();
    EXPECT_EQ (keeper.loadFileAsString(), keeperText);
    EXPECT_EQ (modifiedMs (keeper), 1600000200250);
    EXPECT_EQ (rows.entries.size(), 3);
    EXPECT_FALSE (toastShown());
    // These files lie in the run's My Presets folder, which TearDown does not clear; left there,
    // they could show up in the lists of later tests.
    for (const auto& f : { damaged, future, keeper })
        f.deleteFile();
}
// ---- pictures ----------------------------------------------------------------------------------------

// Each toast of loading and trashing as the window shows it, and rows loading and failed.
TEST_F (PresetActions, ToastsAndMarkedRowsMatchTheirReviewedPictures)
{
    auto& window = open();
    auto& browser = window.getBrowser();
    // The name is read before any load. The three loads ahead of the downloads all fail, so it is
    // still the right one when `download` hands it on.
    const auto current = processor->getCurrentPreset().name;
    // Each picture is compared at normal and double scale. A mismatch is recorded and the test
    // goes on, so one run can report several pictures that differ.
    const auto snap = [&] (const juce::String& name) {
        for (const float scale : { 1.0f, 2.0f })
            EXPECT_TRUE (lumora_ui_test::matchesReference (browser, "load-" + name, scale)) << name;
    };
    // Answers a download by hand: no request is sent, and each failure code can be shown at will.
    // The generation is read at the call, so the answer belongs to the window's latest load.
    const auto download = [&] (int code, const juce::String& message) {
        PresetEntry e;
        e.origin = PresetEntry::fromCloud;
        e.record.id = "cloud/lp-1";
        e.record.name = "Velvet Stack";
        e.cloud.id = "lp-1";
        window.downloadAnswered (e, current, window.getLoadGeneration(), { code, {}, message });
    };

    window.loadEntry (PresetLibrary::entryForFile (write ("Broken Take.json", "{")));
    snap ("damaged");
    window.loadEntry (PresetLibrary::entryForFile (write ("Future Choir.json", withEngineVersion (17))));
    snap ("newer-engine");
    window.loadEntry (PresetLibrary::entryForFile (folder.getChildFile ("Missing Take.json")));
    snap ("unreadable");
    download (PresetCloud::DataResult::offline, {});
    snap ("download-offline");
    download (PresetCloud::DataResult::notFound, {});
    snap ("download-unpublished");
    download (PresetCloud::DataResult::unusable, {});
    snap ("download-newer-effect");
    download (PresetCloud::DataResult::otherFailure, "The preset service is down for maintenance.");
    snap ("download-failed");

    {
        TrashScope trash (folder);
        window.moveToTrash (PresetLibrary::entryForFile (write ("Warm Room.json", goodText())));
        snap ("trash-moved");
        const auto loaded = PresetLibrary::entryForFile (write ("Night Drive.json", goodText()));
        window.loadEntry (loaded);
        {
            ScopedEnv redirect ("LUMORA_SETTINGS_DIR", folder.getFullPathName().toRawUTF8());
            window.moveToTrash (loaded);
        }
        snap ("trash-deleted-loaded");
        window.moveToTrash (PresetLibrary::entryForFile (folder.getChildFile ("Old Mix.json")));
        snap ("trash-gone");
        const auto fifo = folder.getChildFile ("Pipe Dream.json");
        ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
        window.moveToTrash (PresetLibrary::entryForFile (fifo));
        snap ("trash-unreadable");
    }

    // Rows: one loading, two failed (a file and a cloud preset), one loaded.
    browser.hideToast();
    juce::Array<PresetEntry> entries;
    const char* names[] = { "Velvet Stack", "Broken Take", "Future Choir", "Night Drive" };
    for (int i = 0; i < 4; ++i)
    {
        PresetEntry e;
        e.record.name = names[i];
        // Even rows are cloud presets and odd rows local files, so of the two failed rows, 1 and
        // 2, there is one of each kind.
        if (i % 2 == 0)
        {
            e.origin = PresetEntry::fromCloud;
            e.cloud.id = "lp-" + juce::String (i);
            e.record.id = "cloud/" + e.cloud.id;
            e.record.author = "Ada Lovelace";
        }
        else
        {
            e.origin = PresetEntry::localFile;
            e.record.id = "file/" + e.record.name + ".json";
        }
        entries.add (e);
    }
    entries.getReference (3).record.id = currentId(); // Night Drive is still the loaded preset
    browser.rows->entries = entries;
    // The entries are put in directly, past the browser's own filling, so the list's height is set
    // by hand as well: 4 × 48 = 192.
    browser.rows->setSize (browser.rows->getWidth(), 48 * entries.size());
    browser.setPendingLoad (entries[0].record.id);
    browser.markLoadError (entries[1].record.id, PresetCheck::Status::invalid);
    browser.markLoadError (entries[2].record.id, PresetCheck::Status::newerEngine);
    snap ("rows-pending-failed");
    browser.setPendingLoad ({});
}
// ---- the audio thread ------------------------------------------------------------------------------

// The audio thread plays on while the window loads presets from every source (the loader thread
// prepares them, the audio thread takes them over), starts downloads and trashes files: it never
// touches the heap.
TEST_F (PresetActions, ProcessingAllocatesNothingWhileLoadsAndTrashingRun)
{
    processor->prepareToPlay (48000.0, 256);
    auto& window = open();
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    // A plain variable: the audio thread writes it once before it ends and it is read after join,
    // which orders the two. The other two are used while both threads run, so they are atomic.
    size_t counted = 0;
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi); // first-use statics outside the count
        // Begin and end are called on the audio thread, around the loop. The window's thread
        // allocates meanwhile, so the expected 0 depends on the count covering the calling thread
        // alone.
        lumora_test::alloc_counting_begin();
        for (int b = 0; ! stop.load(); ++b)
        {
            // The block is filled anew because processing writes its output in place. b * 256 + i
            // carries the sine on from block to block without a jump; the second channel is
            // silent.
            for (int i = 0; i < 256; ++i)
                buffer.setSample (0, i, 0.3f * std::sin ((float) (b * 256 + i) * 0.05f)), buffer.setSample (1, i, 0.0f);
            processor->processBlock (buffer, midi);
            blocks.fetch_add (1);
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        counted = lumora_test::alloc_counting_end();
    });

    const auto settle = [&] {
        // Waits by blocks, not by time: 40 more must have been processed, so the audio thread has
        // surely run since the step before. Messages are pumped meanwhile, because this is the
        // message thread and would otherwise hold up whatever is posted to it.
        const int until = blocks.load() + 40;
        while (blocks.load() < until)
        {
            lumora_ui_test::pumpMessages();
            juce::Thread::sleep (2);
        }
        lumora_ui_test::pumpMessages();
    };
    TrashScope trash (folder);
    for (const auto& starter : Lumora::StarterPresets::all())
    {
        PresetEntry e;
        e.record = starter;
        window.loadEntry (e);
        settle();
    }
    const auto file = write ("Played.json", goodText());
    window.loadEntry (PresetLibrary::entryForFile (file));
    settle();
    window.loadEntry (PresetLibrary::entryForFile (write ("Newer.json", withEngineVersion (17))));
    PresetEntry cloud;
    cloud.origin = PresetEntry::fromCloud;
    cloud.record.id = "cloud/lp-1";
    cloud.record.name = "Remote";
    cloud.cloud.id = "lp-1";
    window.loadEntry (cloud); // this run has no session: the download ends in the sign-in card
    settle();
    // The file trashed here is the one still loaded: the two loads after it bring in no other
    // preset.
    window.moveToTrash (PresetLibrary::entryForFile (file));
    settle();
    window.getBrowser().toast->actionButton.onClick(); // Undo
    settle();

    stop = true;
    // The thread must have ended before `counted` is read and before the processor's resources are
    // released, since processBlock uses them.
    audio.join();
    EXPECT_EQ (processor->getCurrentPreset().id, PresetLibrary::entryForFile (file).record.id);
    EXPECT_TRUE (file.existsAsFile());
    // Shows that the thread really kept going. Each settle waits for 40 blocks and four follow the
    // starter loop, so four starters already make 8 × 40 = 320.
    EXPECT_GT (blocks.load(), 300);
    EXPECT_EQ (counted, 0u);
    close();
    processor->releaseResources();
}
} // namespace
