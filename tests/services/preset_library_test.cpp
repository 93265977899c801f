// The preset library on real folders: the My Presets scan, entries of files and cloud presets,
// copies that never overwrite another preset, the tabs' lists and load status, the analytics
// properties, and a copy that goes to the Trash and comes back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Platform.h"
#include "PresetLibrary.h"
#include "CloudEnvironment.h"
#include "StarterPresets.h"
#include "TokenStore.h"
#include "service_support.h"

using namespace lumora_services_test;
using Lumora::BrowserTab;
using Lumora::PresetEntry;
using Lumora::PresetLibrary;

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int busySaves = 100; // several times slower under a sanitizer
#else
constexpr int busySaves = 1000;
#endif

// A fresh settings folder for one test, so that My Presets starts empty.
struct FreshMyPresets
{
    // The constructor makes the folder and points the environment variable at it, so declare this
    // object before the first use of the library in a test: a PresetLibrary made earlier would
    // have scanned another My Presets.
    explicit FreshMyPresets (const juce::String& name)
        : root (freshFolder (name)), env ("LUMORA_SETTINGS_DIR", root.getFullPathName().toRawUTF8())
    {
    }
    // Names the path and creates nothing. Tests rely on that: one leaves it absent until the first
    // save, another writes a plain file at this very path.
    juce::File folder() const { return root.getChildFile ("My Presets"); }
    // Must stay declared above env. Members initialise in the order of declaration, and env's
    // value is read from root's path; swapped, the path would be read from a File not yet
    // constructed.
    juce::File root;
    ScopedEnv env;
};

// Makes the parent folders first, so a nested path such as sub/inner.json needs no setup. The null
// line ending leaves CR LF and LF in the text as they are, and the two false flags ask for neither
// UTF-16 nor a byte-order mark. A failed write isn't reported here; it shows up in the checks that
// follow. Returns f so that a test can write and name a file in one statement.
juce::File write (const juce::File& f, const juce::String& text)
{
    f.getParentDirectory().createDirectory();
    f.replaceWithText (text, false, false, nullptr);
    return f;
}

// Sets access and modification time alike, splitting the milliseconds for utimes: 1700000003123
// becomes 1700000003 seconds and 123000 microseconds. A failed ASSERT returns from this helper but
// not from the test that called it.
void setTimeMs (const juce::File& f, int64_t ms)
{
    timeval times[2] {};
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t> (ms / 1000);
    times[0].tv_usec = times[1].tv_usec = static_cast<suseconds_t> ((ms % 1000) * 1000);
    ASSERT_EQ (::utimes (f.getFullPathName().toRawUTF8(), times), 0) << f.getFullPathName();
}

// Keeps the order of the entries, so a test can check the sorting as well as the contents.
juce::StringArray ids (const juce::Array<PresetEntry>& entries)
{
    juce::StringArray out;
    for (const auto& e : entries)
        out.add (e.record.id);
    return out;
}

// Hidden files and folders are included, so a temporary file left behind by a failed save would
// show up in a comparison of two results. The sort minds case: capitals come before small letters,
// which puts Solo.JSON before Solo.json and lead.json after both.
juce::StringArray folderNames (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
        names.add (f.getFileName());
    names.sort (false);
    return names;
}

// An unsigned token of the stand-in's form that expires long after the test.
juce::String lastingToken()
{
    // Base64 in its URL-safe alphabet, as JSON Web Tokens use it: plus and slash are swapped for
    // minus and underscore, and the padding is cut off.
    auto b64url = [] (const juce::String& text) {
        return juce::Base64::toBase64 (text.toRawUTF8(), text.getNumBytesAsUTF8())
            .replaceCharacter ('+', '-')
            .replaceCharacter ('/', '_')
            .trimCharactersAtEnd ("=");
    };
    // Three parts joined by dots, the third (the signature) empty, hence the closing dot. The
    // expiry is in seconds since 1970 and falls in the year 2096.
    return b64url ("{\"alg\":\"none\"}") + "." + b64url ("{\"exp\": 4000000000}") + ".";
}

// The stand-in's user who owns "own-1" to "own-3" (an id past 2^31), signed in through the store.
constexpr const char* ownUserId = "3000000001";
// Signed in for one scope; signed out and without likes after it, for the tests that follow in
// the same process.
struct SignedInOwnUser
{
    // EXPECT, because ASSERT holds a return statement that a constructor can't compile. If the
    // save fails, the failure is recorded and the test goes on signed out.
    SignedInOwnUser() { EXPECT_TRUE (Lumora::TokenStore::save ({ "", lastingToken(), ownUserId, "Ada Lovelace", 1 })); }
    ~SignedInOwnUser()
    {
        Lumora::TokenStore::save ({});
        StandIn::get().control (object ({ { "op", "likes" }, { "ids", juce::Array<juce::var>() } }));
    }
};

// A plain int is enough: JUCE delivers change messages on the message thread, and the tests run
// that loop themselves with pumpUntil. Add it and remove it within one test, since the broadcaster
// keeps a bare pointer.
struct CountingListener : juce::ChangeListener
{
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
    int count = 0;
};
} // namespace

// The files hold text that isn't JSON and one entry is a pipe, so the list can be right only if it
// is built from names and file times.
TEST (PresetLibraryScan, JsonInAnyCaseHiddenToNewestFirstWithoutOpeningAFile)
{
    FreshMyPresets my ("scan");
    const auto folder = my.folder();
    struct File
    {
        const char* name;
        int64_t ms;
    };
    // Expected order by time: 3123, the two at 2500, 2000, 1000 (last four digits). notes.txt has
    // the newest time of the lot, so a scan that let other extensions through would put it first
    // and shift each index checked below.
    const File files[] = { { "Lead.JSON", 1700000003123 }, { "old.json", 1700000001000 }, { ".hidden.json", 1700000002000 },
                           { "b.json", 1700000002500 },    { "a.json", 1700000002500 },   { "notes.txt", 1700000009000 } };
    for (const auto& f : files)
        setTimeMs (write (folder.getChildFile (f.name), "not even JSON"), f.ms);
    // Two things that must not be counted: a folder whose name ends in .json, and a preset one
    // level down, since the scan doesn't go into subfolders.
    folder.getChildFile ("Folder.json").createDirectory();
    write (folder.getChildFile ("sub/inner.json"), "{}");
    // A pipe: opening it would block the scan.
    ASSERT_EQ (::mkfifo (folder.getChildFile ("Pipe.json").getFullPathName().toRawUTF8(), 0600), 0);
    // Older than the other files, which fixes the pipe at the last place. Setting its time by path
    // doesn't open it, so this can't block either.
    setTimeMs (folder.getChildFile ("Pipe.json"), 1600000000000);

    // Created after the files are in place. No rescan is called before entries is read, so the
    // list comes from the library's own construction. SharedResourcePointer builds the object for
    // its first holder and deletes it with the last one, which gives this test a new library if no
    // other holder is alive.
    juce::SharedResourcePointer<PresetLibrary> library;
    const auto listed = ids (library->entries);
    // Five files ending in .json in some case, plus the pipe. It has to be an ASSERT, because the
    // indexes below are read on the strength of it.
    ASSERT_EQ (listed.size(), 6) << listed.joinIntoString (", ");
    EXPECT_EQ (listed[0], "file/Lead.JSON");
    // Equal times both list, in either order, after the newer file.
    EXPECT_TRUE ((listed[1] == "file/a.json" && listed[2] == "file/b.json") || (listed[1] == "file/b.json" && listed[2] == "file/a.json"))
        << listed.joinIntoString (", ");
    EXPECT_EQ (listed[3], "file/.hidden.json");
    EXPECT_EQ (listed[4], "file/old.json");
    EXPECT_EQ (listed[5], "file/Pipe.json");

    const auto& lead = library->entries.getReference (0);
    EXPECT_EQ (lead.record.name, "Lead");
    EXPECT_EQ (lead.record.source, Lumora::PresetRecord::file);
    EXPECT_EQ (lead.record.file_path, folder.getChildFile ("Lead.JSON").getFullPathName());
    EXPECT_EQ (lead.origin, PresetEntry::localFile);
    EXPECT_EQ (lead.file, folder.getChildFile ("Lead.JSON"));
    // The 123 at the end matters: a time read in whole seconds would come back as 1700000003000.
    EXPECT_EQ (lead.time, 1700000003123);
    // These fields come from inside a preset, so they stay empty in an entry made without reading
    // the file. The name above is the file name without its extension.
    EXPECT_TRUE (lead.record.data.isEmpty() && lead.record.author.isEmpty() && lead.record.description.isEmpty());

    // Every rescan broadcasts; a folder that is gone gives no entries.
    CountingListener listener;
    library->addChangeListener (&listener);
    folder.deleteRecursively();
    library->rescanLocalFiles();
    EXPECT_TRUE (library->entries.isEmpty());
    EXPECT_TRUE (pumpUntil ([&] { return listener.count > 0; }, 2000));
    // Removed by hand before the end of the scope: listener was declared after library and so is
    // destroyed first, which would leave the library with a dangling pointer.
    library->removeChangeListener (&listener);
}

// The id depends on the path alone. A file directly in My Presets gets file/ and its name; a file
// in a subfolder, in a folder of other case or anywhere else gets opened/ and its full path. The
// function is static, so no library is created here.
TEST (PresetLibraryScan, FilesInsideMyPresetsAreFileEntriesAndEverythingElseIsOpened)
{
    FreshMyPresets my ("entry");
    const auto inside = write (my.folder().getChildFile ("Mine.json"), "{}");
    const auto elsewhere = write (my.root.getChildFile ("Downloads/Theirs.json"), "{}");
    // Another folder on Linux, however alike its name.
    const auto otherCase = write (my.root.getChildFile ("my presets/Case.json"), "{}");
    const auto nested = write (my.folder().getChildFile ("sub/Deep.json"), "{}");
    const auto missing = my.folder().getChildFile ("Gone.json");

    struct Case
    {
        juce::File file;
        juce::String id;
        // False for the missing file only. It still gets a full entry with the id its path
        // implies, and its time is 0, so a caller must not take a returned entry as proof that the
        // file exists.
        bool hasTime;
    };
    const Case cases[] = {
        { inside, "file/Mine.json", true },
        { my.root.getChildFile ("My Presets/./Mine.json"), "file/Mine.json", true },
        { elsewhere, "opened/" + elsewhere.getFullPathName(), true },
        { otherCase, "opened/" + otherCase.getFullPathName(), true },
        { nested, "opened/" + nested.getFullPathName(), true },
        { missing, "file/Gone.json", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file.getFullPathName());
        const auto e = PresetLibrary::entryForFile (c.file);
        EXPECT_EQ (e.record.id, c.id);
        EXPECT_EQ (e.record.source, Lumora::PresetRecord::file);
        EXPECT_EQ (e.record.name, c.file.getFileNameWithoutExtension());
        EXPECT_EQ (e.record.file_path, c.file.getFullPathName());
        EXPECT_EQ (e.origin, PresetEntry::localFile);
        EXPECT_EQ (e.time != 0, c.hasTime);
    }
}

TEST (PresetLibrarySaveCopy, WritesNewNamesAndNeverAnotherPresetsFile)
{
    FreshMyPresets my ("copy");
    const auto folder = my.folder();
    juce::SharedResourcePointer<PresetLibrary> library;
    const auto other = write (folder.getChildFile ("Other.json"), "{\"name\": \"Other\"}");

    // One save and what it must leave behind. The rows run in order on the same folder and build
    // on each other: the first creates Fresh.json, the second clashes with it, the third replaces
    // it. Moving or removing a row changes what later ones meet.
    struct Case
    {
        const char* what;
        juce::String json;
        juce::String name;
        // The one existing file this save may overwrite. A default File permits none, so a name
        // that is taken makes the save fail.
        juce::File replaceable;
        juce::String file;     // expected file name; empty: the save fails
        juce::String expected; // the file's text afterwards
    };
    const Case cases[] = {
        { "a new name: the name is added at the end, multi-line with CR LF", "{\"a\": 1.5, \"b\": [1, 2]}", "Fresh", {},
          "Fresh.json", "{\r\n  \"a\": 1.5,\r\n  \"b\": [\r\n    1,\r\n    2\r\n  ],\r\n  \"name\": \"Fresh\"\r\n}" },
        { "a clash fails", "{}", "Fresh", {}, {}, {} },
        { "the replaceable file is overwritten and keeps its name", "{\"name\": \"x\", \"c\": true}", " Fresh ",
          folder.getChildFile ("Fresh.json"), "Fresh.json", "{\r\n  \"name\": \"Fresh\",\r\n  \"c\": true\r\n}" },
        { "another file as replaceable still fails", "{}", "Fresh", other, {}, {} },
        // Only a preset is copied: the rest would be a file in My Presets that never loads.
        { "an array is no preset", "[1, {\"x\": \"y\"}]", "Arr", {}, {}, {} },
        { "text that is not JSON is no preset", "line 1\nline 2\r\nline 3", "Text", {}, {}, {} },
        { "a portal's page is no preset", "<html><body>Sign in to the Wi-Fi</body></html>", "Portal", {}, {}, {} },
        { "a JSON string is no preset", "\"{}\"", "Str", {}, {}, {} },
        { "a cut object is no preset", "{\"a\": [1, 2", "Cut", {}, {}, {} },
        { "two commas between numbers are no JSON", "{\"a\": [1,,2]}", "Commas", {}, {}, {} },
        { "blanks trimmed and illegal characters removed", "{}", " A:b ", {}, "Ab.json", "{\r\n  \"name\": \"A:b\"\r\n}" },
        { "nothing legal in the name", "{}", "???", {}, {}, {} },
        { "a colon alone", "{}", ":", {}, {}, {} },
        { "blanks alone", "{}", "   ", {}, {}, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Taken anew for each row, since rows that succeed add files. A failed row must leave the
        // same set of names, temporary files included.
        const auto before = folderNames (folder);
        juce::String refusal;
        const auto entry = library->saveCopy (c.json, c.name, c.replaceable, &refusal);
        // Texts are refused with their reason.
        const bool preset = c.json.trimStart().startsWithChar ('{') && juce::JSON::parse (c.json).isObject();
        // The reason is set for a text that isn't a JSON object, and stays empty for the other
        // failures in this table. The clash with Fresh, for example, returns an empty entry and an
        // empty refusal, so the caller has to test the entry and not the refusal to learn whether
        // the save worked.
        EXPECT_EQ (refusal, preset ? "" : "It isn't a preset: the text isn't a JSON object.");
        if (c.file.isEmpty())
        {
            EXPECT_TRUE (entry.isEmpty());
            EXPECT_EQ (folderNames (folder), before);
            continue;
        }
        const auto target = folder.getChildFile (c.file);
        EXPECT_EQ (entry.record.id, "file/" + c.file);
        EXPECT_EQ (entry.file, target);
        EXPECT_EQ (target.loadFileAsString(), c.expected);
        // No rescan is called here: saveCopy has to bring entries up to date before it returns.
        EXPECT_TRUE (ids (library->entries).contains ("file/" + c.file));
    }
    // The fourth row passed this file as replaceable for the name Fresh. Permission to replace one
    // file must not spill over to the file that really holds the name, nor touch the one
    // permitted.
    EXPECT_EQ (other.loadFileAsString(), "{\"name\": \"Other\"}");
    EXPECT_EQ (folderNames (folder), juce::StringArray ({ "Ab.json", "Fresh.json", "Other.json" }));

    // The name lookup: trimmed and made legal.
    EXPECT_EQ (PresetLibrary::fileNamed (" A:b "), folder.getChildFile ("Ab.json"));
    EXPECT_EQ (PresetLibrary::fileNamed ("Fresh"), folder.getChildFile ("Fresh.json"));
    // A name with nothing legal in it and a name no file has both give the empty File, so the
    // result alone doesn't tell them apart.
    EXPECT_EQ (PresetLibrary::fileNamed ("???"), juce::File());
    EXPECT_EQ (PresetLibrary::fileNamed ("Nothing"), juce::File());
}

// Compares the saved text byte for byte. A copy that went through parsed values would fail here: a
// double turns 1e999999999999 into infinity and 1e-400 into 0, and a 30-digit integer loses its
// last digits.
TEST (PresetLibrarySaveCopy, NumbersAreCopiedAsWrittenAndJsonThatCannotBeKeptIsRefused)
{
    FreshMyPresets my ("numbers");
    juce::SharedResourcePointer<PresetLibrary> library;
    // Balanced brackets, so deep (2) is [[]] and nothing but the depth can be wrong with it. The
    // outermost value is an array, yet the refusal expected below is the one about copying and not
    // the one about a missing object; the depth is therefore judged first.
    const auto deep = [] (int levels) { return juce::String::repeatedString ("[", levels) + juce::String::repeatedString ("]", levels); };
    struct Case
    {
        const char* what;
        juce::String json;
        juce::String expected; // the file's text; empty: the save is refused
    };
    const Case cases[] = {
        { "beyond 64 bits, beyond a double, below it, and what the parser reads inexactly",
          "{\"big\": 123456789012345678901234567890, \"huge\": 1e999999999999, \"tiny\": 1e-400, \"x\": 1e-20,\n"
          " \"list\": [-0.0, 0.1, 5E+3], \"s\": \"12345678901234567890123\"}",
          "{\r\n  \"big\": 123456789012345678901234567890,\r\n  \"huge\": 1e999999999999,\r\n  \"tiny\": 1e-400,\r\n  \"x\": 1e-20,\r\n"
          "  \"list\": [\r\n    -0.0,\r\n    0.1,\r\n    5E+3\r\n  ],\r\n  \"s\": \"12345678901234567890123\",\r\n  \"name\": \"Copy\"\r\n}" },
        { "neighbours in arrays, among other values and in objects",
          "{\"m\": [1,2,\"x\",3 , 4,[5,6],{\"k\":7},8], \"n\": 9}",
          "{\r\n  \"m\": [\r\n    1,\r\n    2,\r\n    \"x\",\r\n    3,\r\n    4,\r\n    [\r\n      5,\r\n      6\r\n    ],\r\n"
          "    {\r\n      \"k\": 7\r\n    },\r\n    8\r\n  ],\r\n  \"n\": 9,\r\n  \"name\": \"Copy\"\r\n}" },
        { "a repeated member keeps its first place and its last value", "{\"a\": [1, 2], \"b\": 3, \"a\": [4]}",
          "{\r\n  \"a\": [\r\n    4\r\n  ],\r\n  \"b\": 3,\r\n  \"name\": \"Copy\"\r\n}" },
        { "\\u0000 in texts and a key, beside a private-use character and an escaped backslash",
          R"({"d": "a\u0000b", "k\u0000": 1, "p": "\ue000", "e": "\\u0000"})",
          "{\r\n  \"d\": \"a\\u0000b\",\r\n  \"k\\u0000\": 1,\r\n  \"p\": \"\\ue000\",\r\n  \"e\": \"\\\\u0000\",\r\n  \"name\": \"Copy\"\r\n}" },
        { "60,000 nested arrays", deep (60000), {} },
        { "deeper than the guard takes", deep (65), {} },
        { "a number that is not JSON's, whose value would be the parser's", "{\"a\": 007}", {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::String refusal;
        // The replaceable file doesn't exist at this point, because each successful row deletes
        // its copy at the end of the loop. Naming it anyway does no harm, and the missing file is
        // what lets the refused rows show that nothing was written.
        const auto entry = library->saveCopy (c.json, "Copy", my.folder().getChildFile ("Copy.json"), &refusal);
        const auto file = my.folder().getChildFile ("Copy.json");
        if (c.expected.isEmpty())
        {
            EXPECT_TRUE (entry.isEmpty());
            EXPECT_TRUE (refusal.startsWith ("Its JSON can't be copied as written")) << refusal;
            EXPECT_FALSE (file.exists());
            continue;
        }
        ASSERT_FALSE (entry.isEmpty());
        EXPECT_EQ (file.loadFileAsString(), c.expected);
        file.deleteFile();
    }
}

// Measures the process's peak memory around one save, then checks the layout of the result by line
// number.
TEST (PresetLibrarySaveCopy, ALargePresetOfNumbersCostsMemoryInProportionToItsText)
{
    // A million numbers in 2 MiB: the copy once held a parsed value and a marker string for each
    // one, some 300 bytes per number.
    FreshMyPresets my ("large");
    juce::SharedResourcePointer<PresetLibrary> library;
    constexpr int count = 1000000;
    std::string text = "{\"name\": \"Numbers\", \"values\": [";
    // Nine times "7," and once "-0.5," make 23 bytes for ten numbers, so the million comes to 2.3
    // million bytes. The loop leaves a comma at the end, and the extra 7 added after it closes the
    // array correctly, which makes count + 1 numbers in all.
    for (int i = 0; i < count; ++i)
        text += i % 10 == 9 ? "-0.5," : "7,";
    text += "7]}";
    const auto json = juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()));
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    // ru_maxrss is a high-water mark that doesn't fall when memory is freed. Reading it after the
    // text is built keeps the test's own strings out of the difference.
    const auto peakBefore = usage.ru_maxrss; // KiB
    const auto entry = library->saveCopy (json, "Copy", {});
    getrusage (RUSAGE_SELF, &usage);
    // 64 MiB, in the KiB that Linux reports. At 300 bytes per number the save would need about 286
    // MiB and go far past it, while a few buffers the size of the text fit easily.
    EXPECT_LT (usage.ru_maxrss - peakBefore, 64 * 1024);
    ASSERT_FALSE (entry.isEmpty());

    // Every number on a line of its own, as written.
    juce::StringArray lines;
    lines.addLines (entry.file.loadFileAsString());
    // Three lines before the numbers (the brace, the name, the opening of values), count + 1
    // numbers, then the two closing lines: 3 + count + 1 + 2. The numbers therefore start at index
    // 3, the first -0.5 (i = 9) is at index 12 and the last 7 at count + 3.
    ASSERT_EQ (lines.size(), count + 6);
    EXPECT_EQ (lines[1], "  \"name\": \"Copy\",");
    EXPECT_EQ (lines[3], "    7,");
    EXPECT_EQ (lines[12], "    -0.5,");
    EXPECT_EQ (lines[count + 3], "    7");
    EXPECT_EQ (lines[count + 4], "  ]");
}

TEST (PresetLibraryNames, OneCleaningRuleForEveryFileName)
{
    // Text beyond ASCII goes through CharPointer_UTF8 because juce::String expects plain ASCII
    // when it is built from a char pointer.
    const auto times = [] (const char* utf8, int n) { return juce::String::repeatedString (juce::String (juce::CharPointer_UTF8 (utf8)), n); };
    // The same word in two encodings: nfd writes the last letter as e plus a combining accent (6
    // bytes in all), nfc as one character (5 bytes). They look alike on screen but differ as
    // bytes, and so would be two file names on Linux.
    const juce::String nfd = juce::CharPointer_UTF8 ("Cafe\xcc\x81"), nfc = juce::CharPointer_UTF8 ("Caf\xc3\xa9");
    // The table serves twice, first for legalName alone and then for real saves. In the second
    // pass no file may be replaced, so two rows that clean to the same name would clash; a new row
    // needs a legal name of its own, or an empty one.
    struct Case
    {
        // Dots and blanks at the front go in turn until neither is left, so " . .x" ends as x.
        // Some literals below are split after a hex escape, since a following letter from a to f
        // would otherwise be read as part of the escape.
        juce::String name, legal;
    };
    // The limit worked out: 125 characters of 2 bytes fill the 250 exactly; with an "a" in front
    // 124 fit, as one more would make 251; of 3-byte characters 83 fit (249 bytes) and of 4-byte
    // ones 62 (248 bytes).
    const Case cases[] = {
        // Cut by bytes, whole characters only: 250 bytes and ".json" fill a file name's 255.
        { times ("\xc3\xa9", 200), times ("\xc3\xa9", 125) },
        { "a" + times ("\xc3\xa9", 200), "a" + times ("\xc3\xa9", 124) },
        { times ("\xe4\xb8\xad", 100), times ("\xe4\xb8\xad", 83) },
        { times ("\xf0\x9f\x8e\xb5", 70), times ("\xf0\x9f\x8e\xb5", 62) },
        { nfd, nfc },
        { " Lead\nVocal\t2\r\x7f ", "LeadVocal2" },
        { "../evil", "evil" },
        { "..hidden", "hidden" },
        { " . .x", "x" },
        { ".", "" },
        { "..", "" },
        { "...", "" },
        { " ./ ", "" },
        { "a/b\\c:d?", "abcd" },
        { "Trailing ?", "Trailing" },
        // Every Unicode blank trims (no-break, ideographic, line separator), also where dropped
        // characters leave one at either end.
        { juce::CharPointer_UTF8 ("\xc2\xa0Lead\xe3\x80\x80"), "Lead" },
        { juce::CharPointer_UTF8 ("\xe2\x80\xa8\xe2\x80\x83Pad\xe2\x80\xaf"), "Pad" },
        { juce::CharPointer_UTF8 ("\xe2\x80\x8b\xc2\xa0.Bass\xc2\xa0\xe2\x81\xa0"), "Bass" },
        // Format characters (zero-width ones, the direction overrides, the byte-order mark) and
        // noncharacters go; a blank inside the name stays.
        { juce::CharPointer_UTF8 ("evil\xe2\x80\xaenosj.exe"), "evilnosj.exe" },
        { juce::CharPointer_UTF8 ("a\xe2\x80\x8b" "b\xe2\x80\x8c" "c\xe2\x80\x8d" "d\xe2\x81\xa0" "e\xef\xbb\xbf\xc2\xad"), "abcde" },
        { juce::CharPointer_UTF8 ("\xe2\x81\xa6L\xe2\x81\xa9\xe2\x80\x8fR\xd8\x9c"), "LR" },
        { juce::CharPointer_UTF8 ("x\xef\xbf\xbe\xef\xbf\xbf\xef\xb7\x90\xef\xb7\xaf\xf0\x9f\xbf\xbe\xf4\x8f\xbf\xbfy"), "xy" },
        { juce::CharPointer_UTF8 ("Lead\xc2\xa0Vocal"), juce::CharPointer_UTF8 ("Lead\xc2\xa0Vocal") },
        { juce::CharPointer_UTF8 ("\xe2\x80\x8b\xe2\x80\xae"), "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name.toStdString());
        const auto legal = PresetLibrary::legalName (c.name);
        EXPECT_EQ (legal, c.legal);
        EXPECT_LE (legal.getNumBytesAsUTF8() + 5, 255u);
    }

    FreshMyPresets my ("names");
    juce::SharedResourcePointer<PresetLibrary> library;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name.toStdString());
        const auto entry = library->saveCopy ("{}", c.name, {});
        // Ties the save to the cleaning rule: it fails exactly where nothing legal is left of the
        // name.
        EXPECT_EQ (entry.isEmpty(), c.legal.isEmpty());
        if (! entry.isEmpty())
        {
            EXPECT_EQ (entry.file, my.folder().getChildFile (c.legal + ".json"));
        }
    }
    // No hidden preset, none outside My Presets.
    for (const auto& f : my.root.findChildFiles (juce::File::findFiles, true, "*.json"))
    {
        EXPECT_FALSE (f.getFileName().startsWithChar ('.')) << f.getFullPathName();
        EXPECT_EQ (f.getParentDirectory(), my.folder()) << f.getFullPathName();
    }

    // Either form of a name names the one file, whichever form is on disk.
    EXPECT_EQ (PresetLibrary::fileNamed (nfd), my.folder().getChildFile (nfc + ".json"));
    // The table's fourth-to-last encoding test aside, Café is on disk in its composed form by now,
    // so the decomposed spelling counts as taken and the save fails for want of a replaceable
    // file.
    EXPECT_TRUE (library->saveCopy ("{}", nfd, {}).isEmpty());
    // The opposite direction: here the decomposed form is on disk and the composed one is looked
    // up. The result has to be the path as it stands on disk, because the composed path would name
    // a file that doesn't exist.
    const auto decomposedOnDisk = write (my.folder().getChildFile (juce::String (juce::CharPointer_UTF8 ("Ni\xcc\x88ve.json"))), "{}");
    EXPECT_EQ (PresetLibrary::fileNamed (juce::CharPointer_UTF8 ("N\xc3\xafve")), decomposedOnDisk);
}

// A free file for a name that is taken carries the next number; a name already at the limit is
// shortened first, so that the file name still fits in 255 bytes.
TEST (PresetLibraryNames, AFreeFileForATakenNameFitsItsNumber)
{
    FreshMyPresets my ("free");
    const auto longest = juce::String::repeatedString ("a", 250);
    struct Case
    {
        juce::String name;
        juce::StringArray taken;
        juce::String expected;
    };
    // A 250-byte name has no room for a digit. It is cut to these 249 bytes, and the cut name is
    // tried plain before a number is added. If that is taken too, 249 + "2" + ".json" makes 255
    // bytes.
    const auto shorter = longest.substring (0, 249);
    const Case cases[] = {
        { "Lead", {}, "Lead.json" },
        { "Lead", { "Lead.json" }, "Lead2.json" },
        { " ../Lead", { "Lead.json", "Lead2.json" }, "Lead3.json" },
        { longest, {}, longest + ".json" },
        { longest, { longest + ".json" }, shorter + ".json" },
        { longest, { longest + ".json", shorter + ".json" }, shorter + "2.json" },
        { "...", {}, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name.toStdString());
        // Each row starts from an empty folder, since files of an earlier row would count as taken
        // names.
        ASSERT_TRUE (my.folder().deleteRecursively() && my.folder().createDirectory().wasOk());
        for (const auto& taken : c.taken)
            ASSERT_TRUE (my.folder().getChildFile (taken).create().wasOk()); // no temporary name: 255 bytes fit
        // Returns a path and creates nothing, as the check on exists below shows. A name with
        // nothing legal in it gives the empty File, which passes the other two checks as well.
        const auto f = PresetLibrary::freeFileFor (c.name);
        EXPECT_EQ (f, c.expected.isEmpty() ? juce::File() : my.folder().getChildFile (c.expected));
        EXPECT_FALSE (f.exists());
        EXPECT_LE (f.getFileName().getNumBytesAsUTF8(), 255u);
    }
}

// Names compare by the folder's own case rule, in the lookup and in the save alike.
TEST (PresetLibrarySaveCopy, NamesFollowTheFoldersCaseRule)
{
    FreshMyPresets my ("case");
    const auto folder = my.folder();
    const auto upper = write (folder.getChildFile ("Lead.json"), "{}");
    const auto lower = write (folder.getChildFile ("lead.json"), "{}");
    // Two files that differ only in their extension's case hold one name.
    const auto soloUpper = write (folder.getChildFile ("Solo.JSON"), "{}");
    const auto soloLower = write (folder.getChildFile ("Solo.json"), "{}");
    juce::SharedResourcePointer<PresetLibrary> library;

    // This folder tells names apart by case (as Linux's file systems do): each name finds its own
    // file, and a save over either replaces that one only.
    EXPECT_EQ (PresetLibrary::fileNamed ("lead").getFileName(), "lead.json");
    EXPECT_EQ (PresetLibrary::fileNamed ("Lead").getFileName(), "Lead.json");
    // Two files differ from this name by case alone, and neither is offered: the empty File has an
    // empty file name.
    EXPECT_EQ (PresetLibrary::fileNamed ("LEAD").getFileName(), "");
    struct Case
    {
        const char* name;
        juce::File replaceable;
        juce::File written; // none: the save fails
    };
    // A save goes through when the name is free or when the file that holds it is the replaceable
    // one. "lead" over Lead.json fails because lead.json holds that name. Solo is held by two
    // files at once, so either may be replaced, and the text lands in the one that was passed,
    // with its extension's case kept.
    const Case cases[] = {
        { "lead", lower, lower },
        { "Lead", upper, upper },
        { "lead", upper, {} },
        { "Lead", {}, {} },
        { "Solo", soloUpper, soloUpper },
        { "Solo", soloLower, soloLower },
        { "Solo", {}, {} },
        { "LEAD", {}, folder.getChildFile ("LEAD.json") }, // another preset here
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.name) + " over " + c.replaceable.getFileName());
        const auto before = folderNames (folder);
        const auto entry = library->saveCopy ("{\"v\": 1}", c.name, c.replaceable);
        if (c.written == juce::File())
        {
            EXPECT_TRUE (entry.isEmpty());
            EXPECT_EQ (folderNames (folder), before);
            continue;
        }
        EXPECT_EQ (entry.file.getFullPathName(), c.written.getFullPathName());
        EXPECT_EQ (c.written.loadFileAsString(), "{\r\n  \"v\": 1,\r\n  \"name\": \"" + juce::String (c.name) + "\"\r\n}");
        // Puts the starting text back, so that the text found in a file comes from the row being
        // checked.
        c.written.replaceWithText ("{}");
    }
    EXPECT_EQ (folderNames (folder), juce::StringArray ({ "LEAD.json", "Lead.json", "Solo.JSON", "Solo.json", "lead.json" }));

    // Where a name in swapped case reaches the same file, the folder ignores case (as macOS's
    // does by default; a hard link stands in for that here): any case finds the file.
    FreshMyPresets folding ("folding");
    const auto only = write (folding.folder().getChildFile ("Lead.json"), "{}");
    // The link's name is Lead.json with the case of each letter swapped, extension included. Both
    // names lead to one file, which is how a folder that ignores case would answer for the swapped
    // name.
    ASSERT_EQ (::link (only.getFullPathName().toRawUTF8(), folding.folder().getChildFile ("lEAD.JSON").getFullPathName().toRawUTF8()), 0);
    EXPECT_EQ (PresetLibrary::fileNamed ("LEAD").getFileName(), "Lead.json");
    EXPECT_EQ (PresetLibrary::fileNamed ("lead").getFileName(), "Lead.json");
    EXPECT_TRUE (library->saveCopy ("{}", "LEAD", {}).isEmpty());
    // The entry keeps the file's existing name, although the preset is saved as "lead". The
    // library was created while the first folder was in force, yet it works in this one, so My
    // Presets is looked up again at the call.
    EXPECT_EQ (library->saveCopy ("{}", "lead", only).file.getFullPathName(), only.getFullPathName());
}

TEST (PresetLibrarySaveCopy, AFileInPlaceOfMyPresetsFailsAndChangesNothing)
{
    FreshMyPresets my ("blocked");
    // Root ignores modes, so a file stands where the folder should be.
    write (my.folder(), "a file");
    juce::SharedResourcePointer<PresetLibrary> library;
    const auto entry = library->saveCopy ("{}", "Name", {});
    EXPECT_TRUE (entry.isEmpty());
    EXPECT_EQ (my.folder().loadFileAsString(), "a file");
    // Searches the whole settings folder and not only My Presets, which would also find a copy put
    // down beside the blocked path.
    EXPECT_TRUE (my.root.findChildFiles (juce::File::findFiles, true, "*.json").isEmpty());
    EXPECT_TRUE (library->entries.isEmpty());
}

TEST (PresetLibrarySaveCopy, AReaderNeverSeesAPartialFileWhileSavesReplaceIt)
{
    FreshMyPresets my ("atomic");
    juce::SharedResourcePointer<PresetLibrary> library;
    // Large enough that a write takes more than one system call.
    juce::String big;
    // Gives about 22,900 characters of input, and more on disk, where each number gets a line of
    // its own.
    for (int i = 0; i < 4000; ++i)
        big << i << ", ";
    // The end member comes after the long list, so a text cut anywhere inside the list lacks it.
    const auto json = "{\"values\": [" + big + "0], \"end\": true}";
    ASSERT_FALSE (library->saveCopy (json, "Busy", {}).isEmpty());
    const auto target = my.folder().getChildFile ("Busy.json");

    std::atomic<bool> done { false };
    // The reader thread counts and the main thread judges after the join. The atomics are what
    // makes sharing the numbers between the two legal.
    std::atomic<int> reads { 0 }, bad { 0 }, strangers { 0 };
    std::thread reader ([&] {
        while (! done)
        {
            for (const auto& f : PresetLibrary::listPresetFiles (my.folder()))
            {
                // The folder should hold one preset throughout, so another path here means that a
                // file in the middle of being written got through listPresetFiles.
                if (f != target)
                {
                    ++strangers;
                    continue;
                }
                const auto parsed = juce::JSON::parse (f.loadFileAsString());
                ++reads;
                // An empty read counts as bad too: it parses to no object. This also catches a
                // moment in which the target is gone between being listed and being opened.
                if (! parsed.isObject() || ! static_cast<bool> (parsed["end"]))
                    ++bad;
            }
        }
    });
    // Failures are counted and not asserted inside the loop. An ASSERT would return while the
    // reader is still joinable, and destroying such a std::thread ends the whole process.
    int failed = 0;
    for (int i = 0; i < busySaves; ++i)
        failed += library->saveCopy (json, "Busy", target).isEmpty() ? 1 : 0;
    // Has to come before the join, since the reader's loop ends on nothing else.
    done = true;
    reader.join();
    EXPECT_EQ (failed, 0);
    // Without at least one read, the zero for bad below would prove nothing.
    EXPECT_GT (reads.load(), 0);
    EXPECT_EQ (bad.load(), 0);
    EXPECT_EQ (strangers.load(), 0) << "a temporary file was listed";
    EXPECT_EQ (folderNames (my.folder()), juce::StringArray ({ "Busy.json" }));
}

TEST (PresetLibraryAnalytics, PropertiesByKindOfPreset)
{
    const auto& starter = Lumora::StarterPresets::all().front();
    PresetEntry factory;
    factory.record.id = "factory/0123abcd";
    factory.record.name = "Radio";
    factory.record.source = Lumora::PresetRecord::factory;
    PresetEntry community;
    community.record.id = "cloud/c-77";
    community.record.name = "Theirs";
    community.record.source = Lumora::PresetRecord::community;
    // The bare id is the one reported, without the cloud/ prefix of the record's id.
    community.cloud.id = "c-77";
    // A copy that differs from the other creator's preset in its source alone, which shows that
    // the source decides whether anything is reported.
    PresetEntry mine = community;
    mine.record.source = Lumora::PresetRecord::mine;
    PresetEntry starterEntry;
    starterEntry.record = starter;

    struct Case
    {
        const char* what;
        PresetEntry entry;
        juce::String name, id; // empty: no properties at all
    };
    const Case cases[] = {
        { "a file", PresetLibrary::entryForFile (juce::File ("/tmp/x/Lead.json")), {}, {} },
        { "a starter", starterEntry, starter.name, starter.id },
        { "a factory preset", factory, "Radio", "factory/0123abcd" },
        { "another creator's preset", community, "Theirs", "c-77" },
        { "the user's own", mine, {}, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Starters and factory presets report the record's own id, another creator's preset its
        // cloud id. A local file and the user's own cloud preset report nothing, so names the user
        // chose stay out of the analytics.
        const auto p = Lumora::analyticsProperties (c.entry);
        if (c.id.isEmpty())
        {
            EXPECT_EQ (p.size(), 0);
            continue;
        }
        ASSERT_EQ (p.size(), 2);
        EXPECT_EQ (p.getName (0).toString(), "preset_name");
        EXPECT_EQ (p["preset_name"].toString(), c.name);
        EXPECT_EQ (p["preset_id"].toString(), c.id);
    }
}

TEST (PresetLibraryStory, ACopySavedAgainTrashedAndRestoredIsTheSameFile)
{
    FreshMyPresets my ("story");
    juce::SharedResourcePointer<PresetLibrary> library;
    const auto& starter = Lumora::StarterPresets::all().front();
    const auto first = library->saveCopy (starter.data, "My Tune", {});
    ASSERT_FALSE (first.isEmpty());
    // Saved again under a new name from its own file.
    const auto second = library->saveCopy (first.file.loadFileAsString(), "My Tune 2", {});
    ASSERT_FALSE (second.isEmpty());
    EXPECT_EQ (juce::JSON::parse (second.file.loadFileAsString())["name"].toString(), "My Tune 2");
    EXPECT_EQ (library->entries.size(), 2);

    const auto original = first.file;
    juce::MemoryBlock bytes;
    ASSERT_TRUE (original.loadFileAsData (bytes));
    const auto time = Lumora::Platform::fileTimeMs (original);

    // Taken while the file is still in its place. restoreTrashed gets this record and nothing
    // else, so it can't be made up after the move.
    const auto record = PresetLibrary::TrashedFile::capture (original);
    const auto trashed = Lumora::moveToTrash (original);
    ASSERT_TRUE (trashed.trashed) << trashed.error;
    // The info file that goes with a trashed item stores the original path percent-encoded, as
    // desktop trash folders on Linux do. The path has blanks in both "My Presets" and "My
    // Tune.json", so an unencoded one would fail.
    EXPECT_TRUE (trashed.info.loadFileAsString().contains ("Path=" + original.getFullPathName().replace (" ", "%20") + "\n"));
    library->rescanLocalFiles();
    EXPECT_EQ (ids (library->entries), juce::StringArray ({ "file/My Tune 2.json" }));

    juce::Thread::sleep (20); // a restore that took the current time would show
    ASSERT_EQ (Lumora::restoreTrashed (record), Lumora::RestoreResult::restored);
    library->rescanLocalFiles();
    juce::MemoryBlock back;
    ASSERT_TRUE (original.loadFileAsData (back));
    EXPECT_EQ (back, bytes);
    EXPECT_EQ (Lumora::Platform::fileTimeMs (original), time);
    auto listed = ids (library->entries);
    // Sorted because the two files may have been written within the same millisecond, which leaves
    // their order open. By name the one with the 2 comes first, as a blank sorts before a dot.
    listed.sort (false);
    EXPECT_EQ (listed, juce::StringArray ({ "file/My Tune 2.json", "file/My Tune.json" }));
}

TEST (PresetLibraryCloud, TabsAskForTheirListsAndReportTheirLoadStatus)
{
    FreshMyPresets my ("status");
    // Declared before the library, so at the end of the test the library pointer goes first, then
    // the sign-out runs, and the settings folder's variable is given up last.
    const SignedInOwnUser session;
    juce::SharedResourcePointer<PresetLibrary> library;
    CountingListener listener;
    library->addChangeListener (&listener);

    // The local tabs have nothing to wait for: they report loaded before any request and whatever
    // the query. The featured tab reports idle until somebody asks for its list.
    for (const auto tab : { BrowserTab::factory, BrowserTab::myPresets })
        EXPECT_EQ (library->getStatus (tab, "choir"), Lumora::PresetCloud::loaded);
    EXPECT_EQ (library->getStatus (BrowserTab::featured, {}), Lumora::PresetCloud::idle);

    // Other tests of this process may have asked before: counts are relative.
    const int likes0 = StandIn::get().count ("/likes"), search0 = StandIn::get().count ("/search/presets"),
              new0 = StandIn::get().count ("/preset/public");
    // Every tab refreshes the favorited list; a local tab asks for nothing else.
    library->fetch (BrowserTab::myPresets, "ignored");
    // Three blanks count as no query, so this is the status of the favorited list itself and not
    // of a search.
    EXPECT_EQ (library->getStatus (BrowserTab::favorited, "   "), Lumora::PresetCloud::loading);
    ASSERT_TRUE (pumpUntil ([&] { return library->getStatus (BrowserTab::favorited, "   ") == Lumora::PresetCloud::loaded; }, 5000));
    EXPECT_EQ (StandIn::get().count ("/likes"), likes0 + 1);
    EXPECT_EQ (StandIn::get().count ("/search/presets"), search0);
    EXPECT_EQ (StandIn::get().count ("/preset/public"), new0);
    EXPECT_GT (listener.count, 0) << "the cloud's changes reach the library's listeners";

    struct Step
    {
        BrowserTab tab;
        const char* query;
        const char* path; // the request it adds
    };
    const Step steps[] = { { BrowserTab::featured, "", "/search/presets" }, { BrowserTab::newest, "  ", "/preset/public" } };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.path);
        const int before = StandIn::get().count (step.path);
        library->fetch (step.tab, step.query);
        EXPECT_EQ (StandIn::get().waitForCount (step.path, before + 1, 5000), true);
        ASSERT_TRUE (pumpUntil ([&] { return library->getStatus (step.tab, step.query) == Lumora::PresetCloud::loaded; }, 5000));
    }
    EXPECT_EQ (StandIn::get().count ("/likes"), likes0 + 1) << "a fresh favorited list is not asked for again";

    // A query: every cloud tab shares the one search list, which reports loading until it holds
    // exactly that trimmed query.
    EXPECT_EQ (library->getStatus (BrowserTab::favorited, "choir"), Lumora::PresetCloud::loading);
    library->fetch (BrowserTab::favorited, " choir ");
    // Asked through another tab and with the blank on the other side than in the fetch. It still
    // matches, because both the tab and the outer blanks drop out.
    ASSERT_TRUE (pumpUntil ([&] { return library->getStatus (BrowserTab::newest, "choir ") == Lumora::PresetCloud::loaded; }, 5000));
    const auto searches = StandIn::get().requests ("/search/presets");
    EXPECT_EQ (juce::JSON::parse (searches.getLast()["body"].toString())["query"].toString(), "choir");
    // One letter more is another query, so results for "choir" are not passed off as its own. The
    // empty query on the next line goes back to the featured list, which the search has left in
    // place.
    EXPECT_EQ (library->getStatus (BrowserTab::featured, "choirs"), Lumora::PresetCloud::loading);
    EXPECT_EQ (library->getStatus (BrowserTab::featured, ""), Lumora::PresetCloud::loaded);
    library->removeChangeListener (&listener);
}

TEST (PresetLibraryCloud, EntriesOfCloudPresetsNameTheirCreatorAndTheUsersLikes)
{
    FreshMyPresets my ("cloud-entries");
    // Set before the library asks for anything, so the first answer about likes already has these
    // two. The session's destructor empties the list again for later tests.
    StandIn::get().control (object ({ { "op", "likes" }, { "ids", juce::Array<juce::var> { "own-3", "lp-002" } } }));
    const SignedInOwnUser session;
    juce::SharedResourcePointer<PresetLibrary> library;
    library->fetch (BrowserTab::favorited, "Choir");
    // Both lists are awaited: the search supplies the presets, and the favorited list decides the
    // liked flag. With the first alone, the flags checked below could still be false.
    ASSERT_TRUE (pumpUntil ([&] { return library->getStatus (BrowserTab::favorited, "Choir") == Lumora::PresetCloud::loaded
                                         && library->getStatus (BrowserTab::favorited, {}) == Lumora::PresetCloud::loaded; },
                            5000));
    // Copies the presets, so the loop doesn't depend on a list that a later answer could change.
    const auto found = library->cloud->get (Lumora::CloudList::search).presets;
    ASSERT_GT (found.size(), 3);

    // The checks in the loop compare the entry with its preset and would also hold if no preset
    // were the user's own, liked or from a creator with a large id. These counts make sure that
    // each of the three cases really came up.
    int own = 0, liked = 0, bigId = 0;
    for (const auto& preset : found)
    {
        SCOPED_TRACE (preset.id);
        const auto e = library->entryForCloud (preset);
        EXPECT_EQ (e.record.id, "cloud/" + preset.id);
        EXPECT_EQ (e.record.name, preset.name);
        EXPECT_EQ (e.record.author, preset.username);
        EXPECT_EQ (e.record.description, preset.description);
        const bool mine = juce::String (preset.userId) == ownUserId;
        own += mine ? 1 : 0;
        EXPECT_EQ (e.record.source, mine ? Lumora::PresetRecord::mine : Lumora::PresetRecord::community);
        EXPECT_EQ (e.record.content_version, preset.updatedAt);
        EXPECT_EQ (e.record.author_url, Lumora::CloudEnvironment::get().cloudUrl + "/applinks/creator?id=" + juce::String (preset.userId));
        // 2147483649 is 2^31 + 1; squeezed into a signed 32-bit number it would come out as
        // -2147483647.
        bigId += e.record.author_url.endsWith ("id=2147483649") ? 1 : 0;
        EXPECT_EQ (e.record.artwork_url, preset.imageUrl);
        EXPECT_TRUE (e.record.share_url.isEmpty());
        EXPECT_TRUE (e.record.data.isEmpty());
        EXPECT_EQ (e.origin, PresetEntry::fromCloud);
        EXPECT_EQ (e.cloud.id, preset.id);
        EXPECT_EQ (e.likes, preset.likes);
        EXPECT_EQ (e.time, preset.createdAt);
        EXPECT_NE (e.time, 0);
        EXPECT_EQ (e.liked, preset.id == "own-3" || preset.id == "lp-002");
        liked += e.liked ? 1 : 0;
    }
    EXPECT_EQ (own, 1) << "Own Choir Stack";
    EXPECT_EQ (liked, 2);
    EXPECT_GE (bigId, 1) << "a creator id past 2^31 keeps its digits";
}

TEST (PresetLibraryTool, SaveCopyListTrashAndRestoreFromTheCommandLine)
{
    const auto settings = freshFolder ("tool");
    const std::map<std::string, std::string> env { { "LUMORA_SETTINGS_DIR", settings.getFullPathName().toStdString() } };
    const auto source = juce::File (juce::String (LUMORA_SOURCE_DIR) + "/resources/presets/hard_tune.json");
    write (settings.getChildFile ("My Presets/Older.json"), "{}");
    // Far in the past, so that the copy saved next is the newer one and heads the list.
    setTimeMs (settings.getChildFile ("My Presets/Older.json"), 1500000000000);

    auto saved = runSvc ({ "save-copy", source.getFullPathName(), " A:b " }, env);
    ASSERT_EQ (saved.exitCode, 0) << saved.output;
    const auto copy = settings.getChildFile ("My Presets/Ab.json");
    ASSERT_TRUE (copy.existsAsFile());
    const auto text = copy.loadFileAsString();
    EXPECT_TRUE (text.contains ("\r\n"));
    // Takes out the CR LF pairs and looks for a line feed that is left over.
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n')) << "every line ends in CR LF";
    EXPECT_EQ (juce::JSON::parse (text)["name"].toString(), "A:b");

    const auto listed = runSvc ({ "library" }, env);
    ASSERT_EQ (listed.exitCode, 0) << listed.output;
    juce::StringArray lines;
    lines.addLines (juce::String (listed.output).trim());
    ASSERT_EQ (lines.size(), 2) << listed.output;
    // The list shows the file's name, Ab, while the name inside the preset is still "A:b": it is
    // built without reading the file.
    EXPECT_TRUE (lines[0].endsWith (" file/Ab.json Ab")) << lines[0];
    EXPECT_TRUE (lines[1].endsWith (" file/Older.json Older")) << lines[1];

    juce::MemoryBlock bytes;
    ASSERT_TRUE (copy.loadFileAsData (bytes));
    const auto time = Lumora::Platform::fileTimeMs (copy);
    const auto trashed = runSvc ({ "trash", copy.getFullPathName() }, env);
    ASSERT_EQ (trashed.exitCode, 0) << trashed.output;
    EXPECT_FALSE (copy.exists());
    // The tool prints "trashed " and the item's path on one line; the path is what stands between
    // that word and the line break.
    const juce::File item (juce::String (trashed.output).fromFirstOccurrenceOf ("trashed ", false, false).upToFirstOccurrenceOf ("\n", false, false));
    ASSERT_TRUE (item.existsAsFile()) << trashed.output;
    // The command takes the original path and not the item's. It runs in a process of its own, so
    // what it needs to find the item must have been left on disk.
    const auto restored = runSvc ({ "restore", copy.getFullPathName() }, env);
    ASSERT_EQ (restored.exitCode, 0) << restored.output;
    EXPECT_FALSE (item.exists()) << "the Trash keeps no duplicate";
    juce::MemoryBlock back;
    ASSERT_TRUE (copy.loadFileAsData (back));
    EXPECT_EQ (back, bytes);
    EXPECT_EQ (Lumora::Platform::fileTimeMs (copy), time);

    // A refused copy says why.
    const auto deep = settings.getChildFile ("deep.json");
    write (deep, "{\"a\": " + juce::String::repeatedString ("[", 5000) + juce::String::repeatedString ("]", 5000) + "}");
    const auto blocked = freshFolder ("tool-blocked");
    write (blocked.getChildFile ("My Presets"), "a file, not a folder");
    struct Refusal
    {
        juce::File source;
        juce::String name;
        juce::File settingsDir;
        juce::String says;
    };
    // The second row needs the copy restored above, since that is the preset it clashes with. The
    // last row uses its own settings folder, where a plain file blocks My Presets.
    const Refusal refusals[] = {
        { source, "???", settings, "failed: The name has nothing a file name can keep." },
        { source, "Ab", settings, "failed: My Presets already has a preset named Ab (" + copy.getFullPathName() + ")." },
        { deep, "Deep", settings, "failed: Its JSON can't be copied as written: it nests too deeply or holds a number JSON doesn't allow." },
        { source, "New", blocked, "failed: There is no My Presets folder at " + blocked.getChildFile ("My Presets").getFullPathName() + ", and it can't be made." },
    };
    for (const auto& r : refusals)
    {
        SCOPED_TRACE (r.name);
        const auto out = runSvc ({ "save-copy", r.source.getFullPathName(), r.name },
                                { { "LUMORA_SETTINGS_DIR", r.settingsDir.getFullPathName().toStdString() } });
        EXPECT_EQ (out.exitCode, 1);
        EXPECT_EQ (juce::String (out.output).trim(), r.says);
    }

    // Restoring over the file that is back again writes nothing.
    EXPECT_NE (runSvc ({ "restore", copy.getFullPathName() }, env).exitCode, 0);
    EXPECT_NE (runSvc ({ "save-copy", source.getFullPathName(), "???" }, env).exitCode, 0);

    // What is not a preset is refused with its reason.
    const auto page = settings.getChildFile ("portal.json");
    write (page, "<html><body>Sign in to the Wi-Fi</body></html>");
    const auto refused = runSvc ({ "save-copy", page.getFullPathName(), "Portal" }, env);
    EXPECT_EQ (refused.exitCode, 1);
    EXPECT_EQ (juce::String (refused.output).trim(), "failed: It isn't a preset: the text isn't a JSON object.");
    EXPECT_FALSE (settings.getChildFile ("My Presets/Portal.json").exists());
}

TEST (PresetLibraryTool, MyPresetsThatCannotBeWrittenOrListedIsSaidSo)
{
    // Permissions hold for root too once it runs without its override of them.
    const auto asUser = [] (const juce::StringArray& args) {
        // As root the command is wrapped in setpriv, which drops the two capabilities that let
        // root pass over permission bits: one for reading and writing, one for reading and
        // searching folders. Otherwise the arguments go through as they are.
        juce::StringArray all;
        if (::geteuid() == 0)
            all.addArray ({ "setpriv", "--bounding-set=-dac_override,-dac_read_search" });
        all.addArray (args);
        return all;
    };
    const auto source = juce::File (juce::String (LUMORA_SOURCE_DIR) + "/resources/presets/hard_tune.json");
    struct Case
    {
        const char* what;
        // 0555 lets the folder be listed but takes no new file, 0 permits neither, and 0755 leaves
        // the file size limit as the only obstacle.
        int mode;      // of My Presets
        bool diskFull; // no byte may be written (a file size limit of 0)
    };
    for (const auto& c : { Case { "read-only", 0555, false }, Case { "unreadable", 0, false }, Case { "full disk", 0755, true } })
    {
        SCOPED_TRACE (c.what);
        const auto settings = freshFolder ("blocked-my-presets");
        const auto folder = settings.getChildFile ("My Presets");
        ASSERT_TRUE (folder.createDirectory());
        // Written before the mode changes, as it couldn't be afterwards. It gives the listing
        // something to show in the two cases where the folder can still be read.
        write (folder.getChildFile ("Kept.json"), "{}");
        ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), static_cast<mode_t> (c.mode)), 0);
        const std::map<std::string, std::string> env { { "LUMORA_SETTINGS_DIR", settings.getFullPathName().toStdString() } };
        // For the full disk the tool runs in a subshell with a file size limit of 0. Ignoring XFSZ
        // makes a write fail with an error where the signal would kill the process. cat stands
        // outside the subshell and so isn't limited, and pipefail hands on the tool's exit code in
        // place of cat's.
        juce::StringArray save;
        // The limit holds for the tool alone: its output goes through a pipe to a file.
        if (c.diskFull)
            save.addArray ({ "/bin/bash", "-c", "set -o pipefail; trap '' XFSZ; (ulimit -f 0; exec \"$@\") | cat", "bash" });
        // Appended after the wrapper, where there is one: the word "bash" at its end becomes $0,
        // and these arguments become the "$@" that it executes.
        save.addArray ({ LUMORA_SVC_PATH, "save-copy", source.getFullPathName(), "New" });
        const auto saved = runProcess (asUser (save), env);
        EXPECT_EQ (saved.exitCode, 1) << saved.output;
        EXPECT_EQ (juce::String (saved.output).trim(), "failed: Lumora couldn't write to My Presets at " + folder.getFullPathName() + ".");

        const auto listed = runProcess (asUser ({ LUMORA_SVC_PATH, "library" }), env);
        // A folder that can't be read must be an error with its cause. An empty list and exit code
        // 0 would look like a user without presets.
        if (c.mode == 0)
        {
            EXPECT_EQ (listed.exitCode, 1) << listed.output;
            EXPECT_EQ (juce::String (listed.output).trim(), "cannot read My Presets at " + folder.getFullPathName() + ": Permission denied");
        }
        else
        {
            EXPECT_EQ (listed.exitCode, 0) << listed.output;
            EXPECT_TRUE (juce::String (listed.output).trim().endsWith (" file/Kept.json Kept")) << listed.output;
        }
        ::chmod (folder.getFullPathName().toRawUTF8(), 0755);
    }
}

TEST (PresetLibraryTool, TemporariesOfKilledWritesGoAtTheNextStartAndATokenAtSignOut)
{
    const auto settings = freshFolder ("stale-temporaries");
    const auto store = settings.getChildFile ("session.json");
    const std::map<std::string, std::string> env { { "LUMORA_SETTINGS_DIR", settings.getFullPathName().toStdString() },
                                                   { "LUMORA_TOKEN_STORE_FILE", store.getFullPathName().toStdString() } };
    // Asks the tool itself where its settings file is, so the name isn't repeated here. This run
    // comes before the leftovers are made, because a start would clear them away.
    const auto settingsFile = juce::File (juce::String (runSvc ({ "env" }, env).output).fromFirstOccurrenceOf ("settings ", false, false)
                                              .upToFirstOccurrenceOf ("\n", false, false));
    ASSERT_EQ (settingsFile.getParentDirectory(), settings);
    const auto myPresets = settings.getChildFile ("My Presets");
    ASSERT_TRUE (myPresets.createDirectory());
    // What kill -9 leaves in the middle of a write: a hidden name of the target's with ".tmp-" and
    // eight hexadecimal digits.
    const auto stale = [] (const juce::File& folder, const juce::String& target, const char* digits) {
        // For Lead.json and 89abcdef this gives .Lead.json.tmp-89abcdef.
        const auto f = folder.getChildFile ("." + target + ".tmp-" + digits);
        write (f, "{\"tesmar_token\": \"left-behind\"}");
        return f;
    };
    const juce::File left[] = { stale (settings, settingsFile.getFileName(), "0123abcd"), stale (myPresets, "Lead.json", "89abcdef"),
                                stale (settings, store.getFileName(), "deadbeef") };
    // Not ours, or held by a writer that is still running: kept.
    const juce::File kept[] = { write (settings.getChildFile (".notes.tmp-1234"), "x"), write (myPresets.getChildFile ("Lead.json"), "{}"),
                                stale (myPresets, "Busy.json", "00000000") };
    // The lock is what tells a running writer from a dead one: the kernel drops it when the
    // process ends, so a killed write leaves its file unlocked. The descriptor has to stay open
    // until the tool has run, because closing it gives up the lock.
    const int busy = ::open (kept[2].getFullPathName().toRawUTF8(), O_RDONLY);
    ASSERT_EQ (::flock (busy, LOCK_EX), 0);

    const auto listed = runSvc ({ "library" }, env);
    EXPECT_EQ (listed.exitCode, 0) << listed.output;
    for (const auto& f : left)
        EXPECT_FALSE (f.exists()) << f.getFullPathName();
    for (const auto& f : kept)
        EXPECT_TRUE (f.exists()) << f.getFullPathName();
    ::close (busy);

    // A sign-out leaves no copy of a token, even one a write cut short while this process ran.
    const auto token = stale (settings, store.getFileName(), "feedf00d");
    EXPECT_EQ (runSvc ({ "signout" }, env).exitCode, 0);
    EXPECT_FALSE (token.exists());
}
