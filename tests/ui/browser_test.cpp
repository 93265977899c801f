// The preset browser: what each tab lists, the search and its filter, the empty states, the
// import into My Presets, toasts, selection reporting and its reviewed pictures.
#include <gtest/gtest.h>

#include "AccountService.h"
#include "Analytics.h"
#include "Browser.h"
#include "FactoryCatalog.h"
#include "Platform.h"
#include "PluginProcessor.h"
#include "StarterPresets.h"
#include "TokenStore.h"
#include "support/ui_test_kit.h"

namespace
{
using Lumora::Browser;
using Lumora::BrowserTab;

// What analytics queued since it began, as "name key=value …" for the named properties.
struct EventLog
{
    // The lock is taken before the queue is counted and held until the log goes out of scope, so
    // no other thread that needs it can get in between the count and the reading. The test's own
    // thread can still queue events, because a JUCE critical section may be entered again by the
    // thread that holds it.
    EventLog() : lock (analytics->getLock())
    {
        before = analytics->queuedEvents().size();
    }

    // Builds one line per event queued after construction. The named properties appear in the
    // order of the keys argument, not in the event's own order, and a key the event lacks is left
    // out. Expected strings must therefore follow the keys: { "list", "search" } gives
    // "preset_select list=factory search=none".
    juce::StringArray events (std::initializer_list<const char*> keys)
    {
        juce::StringArray out;
        const auto queued = analytics->queuedEvents();
        for (int i = before; i < queued.size(); ++i)
        {
            const auto& e = queued.getReference (i);
            auto text = e["event"].toString();
            // An event whose properties are not an object is still listed, by its name alone.
            if (auto* props = e["properties"].getDynamicObject())
                for (const auto* name : keys)
                    if (props->hasProperty (name))
                        text << " " << name << "=" << props->getProperty (name).toString();
            out.add (text);
        }
        return out;
    }

    // Declared ahead of the lock, since members are built in this order and the lock's initialiser
    // goes through this pointer. On destruction the lock is released first, while the analytics
    // object is still held.
    juce::SharedResourcePointer<Lumora::Analytics> analytics;
    juce::ScopedLock lock;
    int before = 0;
};

// Gives each test a fresh browser on the Factory tab with an empty My Presets folder. The
// settings, account and library are shared resources, so whatever a test depends on in them is set
// again here. The browser is declared last and reset first, because it works through the host,
// which holds plain pointers to the other members.
struct BrowserTest : ::testing::Test
{
    BrowserTest()
    {
        // The folders have to be emptied before the rescan below, and the rescan has to come
        // before the browser is built. Otherwise the library could still list files that an
        // earlier test left behind.
        folder.deleteRecursively();
        folder.getSiblingFile ("my presets").deleteRecursively();
        settings->setBool (Lumora::SettingsKeys::brevantPresetsOnly, true);
        library->rescanLocalFiles();
        host.processor = &processor;
        host.account = &*account;
        host.settings = &*settings;
        host.library = &*library;
        browser = std::make_unique<Browser> (host);
        browser->setBounds (0, 0, 416, 420);
    }

    ~BrowserTest() override
    {
        // The browser goes while the host and the services it uses still exist. The messages
        // pumped at the end then run before the remaining members are destroyed, so nothing posted
        // during the test is left for the next one.
        browser.reset();
        folder.deleteRecursively();
        folder.getSiblingFile ("my presets").deleteRecursively();
        lumora_ui_test::pumpMessages();
    }

    // The field tells its listener after a posted message, as when the user types.
    void type (const juce::String& text)
    {
        browser->search.setText (text);
        lumora_ui_test::pumpMessages();
    }

    juce::StringArray names() const
    {
        juce::StringArray out;
        for (const auto& e : browser->rows->entries)
            out.add (e.record.name);
        return out;
    }

    // Makes the directory when it is missing and overwrites a file of the same name, so table
    // cases can reuse names freely.
    juce::File textFile (const juce::File& dir, const juce::String& name, const juce::String& text)
    {
        dir.createDirectory();
        auto f = dir.getChildFile (name);
        f.replaceWithText (text);
        return f;
    }

    // A file that loads: a starter preset's text.
    juce::File starterFile (const juce::File& dir, const juce::String& name)
    {
        return textFile (dir, name, Lumora::StarterPresets::all().front().data);
    }

    // Writes a small JSON object holding only the file's base name, which is enough for listing
    // and copying but is not a full preset. The extension is free: "notes.txt" gets
    // {"name":"notes"}. The name goes into the text unescaped, so it must contain no quote or
    // backslash.
    juce::File presetFile (const juce::File& dir, const juce::String& name)
    {
        dir.createDirectory();
        auto f = dir.getChildFile (name);
        f.replaceWithText ("{\"name\":\"" + f.getFileNameWithoutExtension() + "\"}");
        return f;
    }

    const juce::File folder = Lumora::DeviceSettings::getMyPresetsFolder();
    Lumora::LumoraProcessor processor;
    juce::SharedResourcePointer<Lumora::AccountService> account;
    juce::SharedResourcePointer<Lumora::DeviceSettings> settings;
    juce::SharedResourcePointer<Lumora::PresetLibrary> library;
    lumora_ui_test::RecordingHost host;
    std::unique_ptr<Browser> browser;
};

TEST (BrowserText, LikeCountsAndTabNames)
{
    // One decimal is kept when it is not zero: 1234 reads "1.2k" and 12345 reads "12.3k", while
    // 1000 and 15000 lose the ".0". Below 1000 the number is shown as it is.
    const std::pair<int, const char*> likes[] = { { 0, "0" }, { 999, "999" }, { 1000, "1k" }, { 1234, "1.2k" }, { 15000, "15k" }, { 12345, "12.3k" } };
    for (const auto& [n, text] : likes)
        EXPECT_EQ (juce::String (text), Lumora::likesText (n)) << n;
    EXPECT_EQ ("new", Lumora::tabAnalyticsName (BrowserTab::newest));
    // A value the function does not know as a tab gives an empty name.
    EXPECT_EQ ("", Lumora::tabAnalyticsName (static_cast<BrowserTab> (7)));
}

TEST_F (BrowserTest, FactoryListsStartersThenPackPresetsAndSearchFiltersEveryField)
{
    const auto& starters = Lumora::StarterPresets::all();
    const auto& packs = Lumora::FactoryCatalog::packPresets();
    // Stops the test here if there are no packs, because front() and back() on an empty vector are
    // undefined.
    ASSERT_FALSE (packs.empty());
    const auto listed = names();
    // The browser starts on Factory, so its rows can be read without opening a tab. With s
    // starters, index s is the first pack preset, which fixes both the order of the two groups and
    // that nothing is listed between them.
    ASSERT_EQ ((int) (starters.size() + packs.size()), listed.size());
    EXPECT_EQ (starters.front().name, listed[0]);
    EXPECT_EQ (packs.front().name, listed[(int) starters.size()]);
    EXPECT_EQ (packs.back().name, listed[listed.size() - 1]);
    EXPECT_FALSE (browser->emptyState->isVisible());

    // A pack name appears only in the description of its presets: it still finds them, in any
    // case and with blanks around it, and keeps catalogue order.
    const auto pack = packs.front().description;
    ASSERT_TRUE (pack.isNotEmpty());
    browser->toggleSearch();
    type ("  " + pack.toUpperCase() + " ");
    const auto found = browser->rows->entries;
    ASSERT_FALSE (found.isEmpty());
    for (const auto& e : found)
        EXPECT_TRUE ((e.record.name + " " + e.record.author + " " + e.record.description).containsIgnoreCase (pack));
    // The first pack preset carries the searched description itself, so it has to lead the results
    // if filtering keeps the catalogue order and no starter matches.
    EXPECT_EQ (packs.front().name, found.getReference (0).record.name);

    // Nothing matches: the Factory empty state, whose button clears the text and keeps the row open.
    type ("zzqx no such preset");
    EXPECT_TRUE (browser->rows->entries.isEmpty());
    ASSERT_TRUE (browser->emptyState->isVisible());
    EXPECT_EQ ("No factory presets match", browser->emptyState->title);
    ASSERT_TRUE (browser->emptyState->button.isVisible());
    EXPECT_EQ ("Clear Search", browser->emptyState->button.text);
    // The handler is called directly and no messages are pumped afterwards, so the button has to
    // clear the text and refill the list before it returns, without waiting for the field's posted
    // change message.
    browser->emptyState->button.onClick();
    EXPECT_TRUE (browser->search.getText().isEmpty());
    EXPECT_TRUE (browser->searchOpen);
    EXPECT_EQ (listed.size(), browser->rows->entries.size());
}

// The typed text's line sits in the middle of the search box, as the box's own chip and icon do,
// at every scope width.
TEST_F (BrowserTest, TypedSearchTextIsCentredInTheSearchBox)
{
    browser->toggleSearch();
    for (const auto& text : { juce::String ("pop"), juce::String ("Night Drive") })
    {
        type (text);
        // The text bounds are relative to the search field, while the box and the chip are laid
        // out in the browser. Adding the field's y brings them into the same coordinates; x is
        // left alone because only vertical centres are compared. One pixel of difference is
        // allowed for rounding.
        const auto line = browser->search.getTextBounds ({ 0, text.length() }).getBounds().toFloat()
                              .translated (0.0f, (float) browser->search.getY());
        EXPECT_NEAR (browser->searchBox.getCentreY(), line.getCentreY(), 1.0f) << text;
        EXPECT_NEAR (browser->scopeChip.getCentreY(), line.getCentreY(), 1.0f) << text;
    }
}

// A search lasts from the first typed text until the field is emptied or the tab changes. Here "a"
// starts one and "ab" continues it, the empty text ends it, "c" starts the second, and "x" on the
// other tab starts the third: three events from five changes of text.
TEST_F (BrowserTest, OneSearchEventPerSearchWithItsScope)
{
    EventLog log;
    browser->toggleSearch();
    type ("a");
    type ("ab");
    type ("");
    type ("c");
    browser->openTab (BrowserTab::myPresets);
    // Opening another tab has closed the search, so this toggle opens it again rather than closing
    // it.
    browser->toggleSearch();
    type ("x");
    juce::StringArray searches;
    // Opening a tab may queue events of its own, so only those whose name begins with "search" are
    // compared.
    for (const auto& e : log.events ({ "scope" }))
        if (e.startsWith ("search"))
            searches.add (e);
    EXPECT_EQ ("search scope=factory|search scope=factory|search scope=my_presets", searches.joinIntoString ("|"));
}

TEST_F (BrowserTest, EmptyStatesOfMyPresets)
{
    browser->openTab (BrowserTab::myPresets);
    // The same card object serves each empty state, so this reference stays good while its title,
    // outline and buttons change.
    auto& card = *browser->emptyState;
    ASSERT_TRUE (card.isVisible());
    EXPECT_EQ ("No presets yet", card.title);
    EXPECT_TRUE (card.dashed);
    EXPECT_TRUE (card.button.isVisible());
    EXPECT_EQ ("Import File", card.button.text);
    EXPECT_TRUE (card.link.isVisible());
    EXPECT_TRUE (browser->importButton.isVisible() && browser->showFolderButton.isVisible());

    // A search that finds nothing replaces the card's content and drops the outline and link.
    presetFile (folder, "Warm Room.json");
    // The file was written without the library's knowledge: the rescan makes the library see it,
    // and the refresh then makes the browser list it.
    library->rescanLocalFiles();
    browser->refresh();
    EXPECT_FALSE (card.isVisible());
    EXPECT_EQ ("Warm Room", names().joinIntoString ("|"));
    browser->toggleSearch();
    type ("cold");
    ASSERT_TRUE (card.isVisible());
    EXPECT_EQ ("Nothing in My Presets matches", card.title);
    EXPECT_FALSE (card.dashed);
    EXPECT_FALSE (card.link.isVisible());

    // Other tabs hide the My Presets row.
    browser->openTab (BrowserTab::factory);
    EXPECT_FALSE (browser->importButton.isVisible());
    EXPECT_FALSE (browser->searchOpen);
}

// Each case runs one import and compares the event, the folder's contents, the toast and whether
// an entry was loaded. In these cases a load follows only when a single file was chosen; with
// several, the files are copied but none is loaded.
TEST_F (BrowserTest, ImportCopiesIntoMyPresetsAndReportsFailures)
{
    // createTempFile only picks an unused path, so the directory still has to be made.
    const auto elsewhere = juce::File::createTempFile ("import");
    elsewhere.createDirectory();
    struct Case
    {
        const char* name;
        // A function rather than a list, because the files must be created after the loop has
        // emptied My Presets. Files made while the table is built would be deleted before the
        // import saw them.
        std::function<juce::Array<juce::File>()> chosen;
        int count;                     // "preset_import" count, 0 when none is sent
        juce::StringArray myPresets;   // files in My Presets afterwards
        const char* toastTitle;        // empty: no toast
        bool loaded;
    };
    const Case cases[] = {
        { "a file already in My Presets is loaded where it is",
          [&] { return juce::Array<juce::File> { presetFile (folder, "Own.json") }; }, 1, { "Own.json" }, "", true },
        { "a taken name gets a bracketed number",
          [&] {
              // The name is taken before the import begins, so the incoming Vox.json becomes
              // "Vox(2).json", with the number ahead of the extension, and the file that was there
              // keeps its name.
              presetFile (folder, "Vox.json");
              return juce::Array<juce::File> { presetFile (elsewhere, "Vox.json") };
          },
          1, { "Vox(2).json", "Vox.json" }, "", true },
        { "one good and one bad file",
          [&] {
              // Both files get the same kind of JSON content, so it is the file name and not the
              // text that makes the import refuse notes.txt. The good file is still copied and
              // counted.
              return juce::Array<juce::File> { presetFile (elsewhere, "Good.json"), presetFile (elsewhere, "notes.txt") };
          },
          1, { "Good.json" }, "Couldn't import notes.txt", false },
        // On a case-sensitive file system a folder differing only in case is another folder.
        { "a folder that differs only in case is elsewhere",
          [&] { return juce::Array<juce::File> { presetFile (folder.getSiblingFile ("my presets"), "Case.json") }; }, 1,
          { "Case.json" }, "", true },
        // Of several files, those that are no presets are named; they are copied all the same.
        { "several files, one no preset",
          [&] { return juce::Array<juce::File> { starterFile (elsewhere, "Lead.json"), textFile (elsewhere, "Broken.json", "{\"voices\": ") }; },
          2, { "Broken.json", "Lead.json" }, "Broken.json isn't a preset", false },
        { "several files, two no presets",
          [&] {
              // The toast names the rejects in the order they were chosen, Notes before Empty,
              // while the folder listing is compared in sorted order. All three files count as
              // imported, since the two that are no presets were copied too.
              return juce::Array<juce::File> { textFile (elsewhere, "Notes.json", "shopping list"), starterFile (elsewhere, "Lead.json"),
                                               textFile (elsewhere, "Empty.json", "") };
          },
          3, { "Empty.json", "Lead.json", "Notes.json" }, "Notes.json, Empty.json aren't presets", false },
        { "My Presets cannot be made: every file fails",
          [&] {
              // A plain file at the folder's path keeps the directory from being created, so even
              // A.json, which exists and is well formed, cannot be copied. Missing.json is never
              // written, and the toast has to name both.
              folder.replaceWithText ("not a folder");
              return juce::Array<juce::File> { presetFile (elsewhere, "A.json"), elsewhere.getChildFile ("Missing.json") };
          },
          0, {}, "Couldn't import A.json, Missing.json", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        folder.deleteRecursively();
        folder.deleteFile();
        host.calls.clear();
        host.toasts.clear();
        // Starting from Factory gives the later tab check a meaning: the import itself has to
        // switch to My Presets, even when every file fails.
        browser->openTab (BrowserTab::factory);
        // A new log for each case counts only that case's events and gives up the analytics lock
        // at the end of each pass.
        EventLog log;
        browser->importFiles (c.chosen());

        const auto events = log.events ({ "count" });
        EXPECT_EQ (c.count > 0, events.contains ("preset_import count=" + juce::String (c.count))) << events.joinIntoString ("|").toStdString();
        juce::StringArray present;
        for (const auto& f : folder.findChildFiles (juce::File::findFiles, false))
            present.add (f.getFileName());
        // A directory search promises no order, so the names are sorted before comparing. The sort
        // is by character code, which puts "Vox(2).json" ahead of "Vox.json" because a bracket
        // comes before a dot; the expected lists are written that way.
        present.sort (false);
        EXPECT_EQ (c.myPresets.joinIntoString ("|"), present.joinIntoString ("|"));
        EXPECT_EQ (BrowserTab::myPresets, browser->tab);
        // Cases without a toast come after cases that showed one, so this also requires the old
        // toast to be gone once a tab has been opened and a new import has run.
        EXPECT_EQ (juce::String (c.toastTitle).isNotEmpty(), browser->toast->isVisible());
        if (browser->toast->isVisible())
        {
            EXPECT_EQ (juce::String (c.toastTitle), browser->toast->toast.title);
            EXPECT_EQ (0, browser->toast->toast.kind);
            EXPECT_TRUE (browser->toast->action2Button.isVisible());
            EXPECT_FALSE (browser->toast->actionButton.isVisible());
        }
        EXPECT_EQ (c.loaded, host.calls.contains ("loadEntry"));
        // Removes the plain file that the last case put at the folder's path. A real folder with
        // files in it is not deleted by this call; it stays until the next pass or the fixture's
        // destructor deletes it recursively.
        folder.deleteFile();
        folder.getSiblingFile ("my presets").deleteRecursively();
    }
    elsewhere.deleteRecursively();
}

// The Import button goes through the chooser; what it hands back is what gets imported.
TEST_F (BrowserTest, ImportButtonImportsWhatTheChooserReturns)
{
    const auto elsewhere = juce::File::createTempFile ("chooser");
    elsewhere.createDirectory();
    int chooserCalls = 0;
    juce::Array<juce::File> answer;
    // Stands in for the system's file dialog and answers at once. It reads the answer by
    // reference, so each case must fill the array before clicking; an empty array plays the part
    // of a cancelled dialog.
    browser->importFileChooser = [&] (std::function<void (const juce::Array<juce::File>&)> done) {
        ++chooserCalls;
        done (answer);
    };
    struct Case
    {
        const char* name;
        juce::StringArray chosen;      // file names in a folder outside My Presets; none: cancelled
        int count;                     // "preset_import" count, 0 when none is sent
        juce::StringArray myPresets;   // files in My Presets afterwards
        const char* toastTitle;        // empty: no toast
        bool loaded;
    };
    const Case cases[] = {
        { "one file chosen is copied and loaded", { "Solo.json" }, 1, { "Solo.json" }, "", true },
        { "one good and one bad file", { "Good.json", "notes.txt" }, 1, { "Good.json" }, "Couldn't import notes.txt", false },
        { "the chooser cancelled", {}, 0, {}, "", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        folder.deleteRecursively();
        host.calls.clear();
        browser->openTab (BrowserTab::myPresets);
        // Closes the toast of the previous case, so that the cancelled case can show that it
        // raises none itself.
        browser->hideToast();
        answer.clear();
        for (const auto& n : c.chosen)
            answer.add (presetFile (elsewhere, n));
        const int callsBefore = chooserCalls;
        EventLog log;

        // Calling an empty std::function throws, so a button with no handler stops the test here
        // with a clear failure.
        ASSERT_TRUE (browser->importButton.onClick != nullptr);
        browser->importButton.onClick();
        lumora_ui_test::pumpMessages();

        EXPECT_EQ (callsBefore + 1, chooserCalls);
        const auto events = log.events ({ "count" });
        EXPECT_EQ (c.count > 0, events.contains ("preset_import count=" + juce::String (c.count))) << events.joinIntoString ("|").toStdString();
        if (c.count == 0)
        {
            // The comparison above only rules out an event with a count of 0. A cancelled chooser
            // must send no import event with any count.
            EXPECT_FALSE (events.joinIntoString ("|").contains ("preset_import")) << events.joinIntoString ("|").toStdString();
        }
        juce::StringArray present;
        for (const auto& f : folder.findChildFiles (juce::File::findFiles, false))
            present.add (f.getFileName());
        present.sort (false);
        EXPECT_EQ (c.myPresets.joinIntoString ("|"), present.joinIntoString ("|"));
        EXPECT_EQ (juce::String (c.toastTitle).isNotEmpty(), browser->toast->isVisible());
        if (browser->toast->isVisible())
        {
            EXPECT_EQ (juce::String (c.toastTitle), browser->toast->toast.title);
        }
        EXPECT_EQ (c.loaded, host.calls.contains ("loadEntry"));
        // The outside folder is emptied between cases, so no file chosen earlier is left in it.
        elsewhere.deleteRecursively();
        elsewhere.createDirectory();
    }
    elsewhere.deleteRecursively();
}

TEST_F (BrowserTest, ToastButtonsRunTheirActionThenClose)
{
    int undone = 0;
    Lumora::Toast t;
    t.kind = 1;
    t.title = "Moved to Trash";
    t.message = "Warm Room.json";
    t.actionLabel = "Undo";
    t.action = [&] { ++undone; };
    browser->showToast (t);
    auto& view = *browser->toast;
    ASSERT_TRUE (view.isVisible());
    EXPECT_TRUE (view.actionButton.isVisible());
    EXPECT_FALSE (view.action2Button.isVisible()); // a success shows its second button only with an action
    // The toast's lower edge is expected 10 pixels above the browser's, whatever height its text
    // needs.
    EXPECT_EQ (browser->getHeight() - 10, view.getBottom());
    view.actionButton.onClick();
    EXPECT_EQ (1, undone);
    EXPECT_FALSE (view.isVisible());

    // An action that replaces the toast runs safely: its own copy is what runs.
    Lumora::Toast chained = t;
    // The counter goes up after the new toast is shown, so the captured references are used once
    // the old toast has already been replaced. Reaching 2 shows that the action ran to its end.
    chained.action = [&] {
        Lumora::Toast next;
        next.title = "Next";
        browser->showToast (next);
        ++undone;
    };
    browser->showToast (chained);
    view.actionButton.onClick();
    EXPECT_EQ (2, undone);
}

TEST_F (BrowserTest, SelectionReportsListAndSearch)
{
    // A copy, because typing below replaces the list and would leave a reference into it dangling.
    const auto first = browser->rows->entries.getReference (0);
    EventLog log;
    browser->reportSelection (first);
    browser->toggleSearch();
    type (first.record.name);
    // The same entry is reported a second time; only the open search with text in it changes the
    // event from search=none to search=local.
    browser->reportSelection (first);
    const auto events = log.events ({ "list", "search", "outcome" });
    EXPECT_TRUE (events.contains ("preset_select list=factory search=none outcome=loaded")) << events.joinIntoString ("|").toStdString();
    EXPECT_TRUE (events.contains ("preset_select list=factory search=local outcome=loaded")) << events.joinIntoString ("|").toStdString();
}

TEST_F (BrowserTest, BrevantLinkWithoutAddressOpensNothingButCounts)
{
    EventLog log;
    host.openBrevantLink ("empty_my_presets");
    const auto url = account->getBrevantUrl();
    // Both outcomes are accepted, as the address depends on the account service: no address opens
    // nothing and an address opens one link. The event on the next line is expected either way.
    EXPECT_EQ (url.isEmpty() ? 0 : 1, host.urls.size());
    EXPECT_TRUE (log.events ({ "from" }).contains ("brevant_link_open from=empty_my_presets"));
}

TEST_F (BrowserTest, ShowFolderAndShowInFolderGoThroughTheLauncher)
{
    // The opener writes down its arguments and how many sockets it was handed.
    const auto dir = juce::File::createTempFile ("opener");
    ASSERT_TRUE (dir.createDirectory().wasOk());
    const auto log = dir.getChildFile ("opened.txt");
    const auto script = dir.getChildFile ("open.sh");
    const auto path = log.getFullPathName();
    // The script counts the socket links among its own open descriptors in /proc, then writes its
    // arguments and that count. It writes to a temporary name and renames it, so the log never
    // exists half written. The explicit "\n" matters: replaceWithText otherwise writes "\r\n", and
    // the shell named in the first line would not be found.
    ASSERT_TRUE (script.replaceWithText ("#!/bin/sh\nn=$(ls -l /proc/$$/fd | grep -c socket)\nprintf '%s sockets=%s\\n' \"$*\" \"$n\" > '"
                                             + path + ".tmp'\nmv '" + path + ".tmp' '" + path + "'\n",
                                         false, false, "\n"));
    ASSERT_TRUE (script.setExecutePermission (true));
    Lumora::Platform::setOpenerProgram (script.getFullPathName());

    presetFile (folder, "Warm Room.json");
    library->rescanLocalFiles();
    browser->openTab (BrowserTab::myPresets);
    ASSERT_EQ (1, browser->rows->entries.size());
    const auto items = browser->menuFor (browser->rows->entries.getReference (0));
    ASSERT_FALSE (items.empty());

    const std::pair<const char*, std::function<void()>> actions[] = {
        { "Show Folder", [&] { browser->showFolderButton.onClick(); } },
        { "Show in Folder", [&] { items[0].action(); } },
    };
    for (const auto& [name, act] : actions)
    {
        SCOPED_TRACE (name);
        // With the old log gone, its existence below proves that this action started the opener.
        log.deleteFile();
        act();
        // The opener is a separate process, so its output arrives some time after the action
        // returns; the wait ends after five seconds.
        ASSERT_TRUE (lumora_ui_test::pumpUntil ([&] { return log.existsAsFile(); }, 5000));
        // Both actions hand over the folder: "Show in Folder" opens the one that contains the
        // file, not the file itself. A count of 0 means the started program inherited no socket
        // from this process.
        EXPECT_EQ (folder.getFullPathName() + " sockets=0\n", log.loadFileAsString());
    }
    // The opener is set for the whole process, so it is cleared before the script's folder is
    // deleted; a later test would otherwise try to start a missing file.
    Lumora::Platform::setOpenerProgram ({});
    dir.deleteRecursively();
}

TEST_F (BrowserTest, RowMenusByKindAndTheirOpenMark)
{
    presetFile (folder, "Warm Room.json");
    presetFile (folder, "Cold Room.json");
    library->rescanLocalFiles();
    browser->openTab (BrowserTab::myPresets);
    ASSERT_EQ (2, browser->rows->entries.size());
    // Copies, since both are used again after the list they came from may have changed, and after
    // menus have opened and closed.
    const auto a = browser->rows->entries.getReference (0), b = browser->rows->entries.getReference (1);

    const auto items = browser->menuFor (a);
    ASSERT_EQ (2u, items.size());
    EXPECT_EQ ("Show in Folder", items[0].label);
    EXPECT_FALSE (items[0].destructive || items[0].separatorAbove);
    EXPECT_EQ ("Move to Trash", items[1].label);
    EXPECT_TRUE (items[1].destructive && items[1].separatorAbove);
    items[1].action();
    // The test host records the call by name, so the item's action can run and its wiring be
    // checked by what the host was asked to do.
    EXPECT_EQ ("moveToTrash", host.calls.joinIntoString ("|"));
    Lumora::PresetEntry starter;
    starter.record = Lumora::StarterPresets::all().front();
    EXPECT_TRUE (browser->menuFor (starter).empty());

    // The first menu goes away only after the second opened: the second row keeps its mark.
    browser->showPresetMenu (a, { 10, 10 });
    ASSERT_NE (nullptr, host.popup);
    EXPECT_EQ (juce::Point<int> (Lumora::PresetMenu::width, 33 + 28 + 37), host.popup->getBounds().getBottomRight());
    EXPECT_EQ (a.record.id, browser->rows->menuOpenId);
    browser->showPresetMenu (b, { 10, 60 });
    // Closing the first menu takes effect through a posted message. Running it here would wipe the
    // mark if the closing menu cleared it without checking which row it belongs to.
    lumora_ui_test::pumpMessages();
    EXPECT_EQ (b.record.id, browser->rows->menuOpenId);
    host.closePopup();
    lumora_ui_test::pumpMessages();
    EXPECT_TRUE (browser->rows->menuOpenId.isEmpty());

    // A menu outliving its rows does not touch them.
    browser->showPresetMenu (a, { 10, 10 });
    // Taking the popup out of the host keeps it alive past the browser. Its destructor then runs
    // with the rows already gone, which is the order being tested. The fixture's own reset of the
    // browser later finds an empty pointer and does nothing.
    auto kept = std::move (host.popup);
    browser.reset();
    kept.reset();
}

// Cloud rows made by hand: covers fall back to their placeholders, like counts, hearts, the
// creator line with and without the Brevant mark, descriptions and the row menu.
TEST_F (BrowserTest, CloudRowsAndMenuMatchTheReferences)
{
    struct Row
    {
        const char* name;
        const char* description;
        int likes;
        bool liked;
        const char* source;
    };
    const Row table[] = {
        { "Airy Lead", "Bright top end for pop leads", 0, false, "plugin" },
        { "Grit", "", 999, true, "app" },
        { "A preset with a very long name that does not fit", "A long description that needs the tip to be read in full", 1234, false, "plugin" },
        { "Stack", "Wide doubles", 15000, true, "app" },
    };
    juce::Array<Lumora::PresetEntry> entries;
    int n = 0;
    for (const auto& r : table)
    {
        Lumora::PresetEntry e;
        e.origin = Lumora::PresetEntry::fromCloud;
        e.cloud.id = "c" + juce::String (++n);
        e.cloud.source = r.source;
        e.record.id = "cloud/" + e.cloud.id;
        e.record.name = r.name;
        e.record.author = "maya";
        e.record.description = r.description;
        e.likes = r.likes;
        e.liked = r.liked;
        entries.add (e);
    }
    for (const int width : { 416, 720 })
    {
        browser->setBounds (0, 0, width, 420);
        auto& rows = *browser->rows;
        // The entries go straight into the rows without passing through the library, so anything
        // that refreshes the browser would replace them. They are set after the resize, together
        // with the rows' height of 48 pixels each (192 for four), and before the picture is taken.
        rows.entries = entries;
        rows.setSize (width, 48 * entries.size());
        // Setting the hover fields by hand replaces a real mouse, so the picture needs no window
        // and does not depend on where the pointer is.
        rows.hoverRow = 1;
        rows.hoverMenuRow = 1;
        rows.menuOpenId = {};
        EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-cloud-rows-" + juce::String (width), 1.0f));
    }
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-cloud-rows-720", 2.0f));

    presetFile (folder, "Warm Room.json");
    library->rescanLocalFiles();
    browser->openTab (BrowserTab::myPresets);
    browser->showPresetMenu (browser->rows->entries.getReference (0), { 0, 0 });
    ASSERT_NE (nullptr, host.popup);
    EXPECT_TRUE (lumora_ui_test::matchesReference (*host.popup, "browser-row-menu", 1.0f));
    EXPECT_TRUE (lumora_ui_test::matchesReference (*host.popup, "browser-row-menu", 2.0f));
}

TEST_F (BrowserTest, PicturesMatchTheReferences)
{
    const auto first = browser->rows->entries.getReference (1).record.id;
    // Load errors are attached by record id. With the hover on row 0 and the two failures on rows
    // 2 and 3, one picture shows each mark next to an unmarked row; the list must hold at least
    // four presets.
    browser->markLoadError (browser->rows->entries.getReference (2).record.id, Lumora::PresetCheck::Status::newerEngine);
    browser->markLoadError (browser->rows->entries.getReference (3).record.id, Lumora::PresetCheck::Status::invalid);
    browser->rows->hoverRow = 0;
    juce::ignoreUnused (first);

    for (const int width : { 416, 560, 720 })
    {
        browser->setBounds (0, 0, width, 420);
        EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-factory-" + juce::String (width), 1.0f));
    }
    browser->setBounds (0, 0, 416, 420);
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-factory-416", 2.0f));

    browser->toggleSearch();
    type ("zzqx");
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-search-empty", 1.0f));

    browser->openTab (BrowserTab::myPresets);
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-my-presets-empty", 1.0f));
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-my-presets-empty", 2.0f));

    Lumora::Toast warning;
    warning.title = "Couldn't import notes.txt";
    warning.message = "Only preset files saved by Tesmar Brevant (.json) can be imported.";
    browser->showToast (warning);
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-toast-warning", 1.0f));

    Lumora::Toast success;
    success.kind = 1;
    success.title = "Moved to Trash";
    success.message = "Warm Room.json is in the Trash. A long message wraps onto more lines when the strip is narrow.";
    success.actionLabel = "Undo";
    success.action = [] {};
    success.action2Label = "Show Trash";
    success.action2 = [] {};
    browser->showToast (success);
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-toast-two-buttons", 1.0f));
}
} // namespace

namespace
{
// The local tabs' remaining pictures: My Presets with dates, a pending row and an open menu; the
// search on each local scope; the strip scrolled between both arrows; the description tip; the
// success toast with Undo and a long warning.
TEST_F (BrowserTest, LocalStatesMatchTheReferences)
{
    // Midday in March, so the dates read the same in any time zone within eleven hours.
    const std::pair<const char*, int> files[] = { { "Warm Room.json", 7 }, { "A preset file with a long name that will not fit.json", 5 }, { "Cold Room.json", 3 } };
    // juce::Time counts months from 0, so 2 is March. The times are set before the rescan, so that
    // the library reads these dates and not the moment the files were written.
    for (const auto& [name, day] : files)
        presetFile (folder, name).setLastModificationTime (juce::Time (2026, 2, day, 12, 0));
    library->rescanLocalFiles();
    browser->openTab (BrowserTab::myPresets);
    ASSERT_EQ (3, browser->rows->entries.size());
    // The pending mark and the open menu sit on different rows, and both stay in place while the
    // widths change, so each picture shows the two states together.
    browser->setPendingLoad (browser->rows->entries.getReference (2).record.id);
    browser->showPresetMenu (browser->rows->entries.getReference (1), { 0, 0 });
    for (const int width : { 416, 560, 720 })
    {
        browser->setBounds (0, 0, width, 420);
        EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-my-presets-" + juce::String (width), 1.0f));
    }
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-my-presets-720", 2.0f));
    host.closePopup();
    // The row's open mark is cleared by a posted message after the popup closes; without this pump
    // it could still show in the pictures that follow.
    lumora_ui_test::pumpMessages();
    browser->setPendingLoad ({});

    // The search on My Presets: a match, then nothing.
    browser->setBounds (0, 0, 416, 420);
    browser->toggleSearch();
    type ("room");
    // "room" matches Warm Room and Cold Room whatever their case, and leaves out the file with the
    // long name.
    EXPECT_EQ (2, browser->rows->entries.size());
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-search-my-presets", 1.0f));
    type ("attic");
    EXPECT_EQ ("Nothing in My Presets matches", browser->emptyState->title);
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-my-presets-no-match", 1.0f));

    // The search on Factory.
    browser->openTab (BrowserTab::factory);
    browser->toggleSearch();
    type ("pop");
    EXPECT_FALSE (browser->rows->entries.isEmpty());
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-search-factory", 1.0f));
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-search-factory", 2.0f));

    // A narrow strip scrolled to a middle tab shows both arrows.
    browser->closeSearch();
    browser->setBounds (0, 0, 300, 420);
    // The scroll position is read right after this call with no timer run in between, so the strip
    // has to jump to the tab rather than glide there.
    browser->tabs->reveal (BrowserTab::favorited, false);
    auto& strip = *browser->tabs;
    // An arrow is needed on each side only when the strip is away from both ends. These checks
    // make sure of that by half a pixel, so a change in tab widths fails here and not as an
    // unexplained picture difference.
    ASSERT_GT (strip.scroll, 0.5f);
    ASSERT_LT (strip.scroll, strip.maxScroll() - 0.5f);
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-strip-arrows", 1.0f));
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-strip-arrows", 2.0f));

    // The description tip of a cloud row.
    browser->setBounds (0, 0, 416, 420);
    Lumora::PresetEntry e;
    e.origin = Lumora::PresetEntry::fromCloud;
    e.cloud.id = "c1";
    e.record.id = "cloud/c1";
    e.record.name = "Airy Lead";
    e.record.description = "A long description that needs the tip to be read in full, word by word, beside the browser";
    browser->rows->entries = { e };
    // Called directly, which skips the pause that a hovering mouse would have to wait through
    // before the tip opens.
    browser->rows->showDescription (0);
    ASSERT_NE (nullptr, host.tip);
    EXPECT_EQ (247, host.tip->getWidth());
    EXPECT_TRUE (lumora_ui_test::matchesReference (*host.tip, "browser-description-tip", 1.0f));
    EXPECT_TRUE (lumora_ui_test::matchesReference (*host.tip, "browser-description-tip", 2.0f));
    // Takes the tip away and brings back the tab's own list in place of the handmade entry.
    browser->refresh();

    // A success with Undo (no second button), and a long warning with only "Dismiss".
    Lumora::Toast undo;
    undo.kind = 1;
    undo.title = "Moved to Trash";
    undo.message = "Warm Room.json";
    undo.actionLabel = "Undo";
    undo.action = [] {};
    browser->showToast (undo);
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-toast-undo", 1.0f));
    Lumora::Toast warning;
    warning.title = "Couldn't load A preset file with a long name that will not fit";
    warning.message = "The file is damaged or is not a preset saved by Tesmar Brevant. The preset you had before, Hard Tune, is still loaded.";
    // The second button has a label but no action here. The kind is left at its default, the
    // warning, which shows that button without an action, unlike a success.
    warning.action2Label = "Dismiss";
    browser->showToast (warning);
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-toast-long", 1.0f));
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-toast-long", 2.0f));
}
} // namespace

namespace
{
// Signed in while the cloud cannot be reached (the tests' cloud is a closed port): the community
// tabs need a connection, hide the search and offer a retry; the local tabs still work.
TEST_F (BrowserTest, CommunityTabsOfflineOfferARetry)
{
    Lumora::StoredSession s;
    s.tesmarToken = "tok-offline";
    s.userId = "4242";
    // The session version is read in the same statement, so the commit refers to the current
    // session; the test goes on only if it is accepted.
    ASSERT_TRUE (account->commit (s, account->snapshot().sessionVersion));
    account->requestSessionCheck();
    const auto end = juce::Time::getMillisecondCounter() + 10000;
    // The session check runs in the background, so the loop gives it up to ten seconds, sleeping
    // briefly and running messages on each pass. If the time runs out, the assertion below stops
    // the test before any picture is compared.
    while (! account->snapshot().offline && juce::Time::getMillisecondCounter() < end)
    {
        juce::Thread::sleep (10);
        lumora_ui_test::pumpMessages();
    }
    ASSERT_TRUE (account->snapshot().offline);
    // The snapshot can turn offline before the browser has been told, so the messages still
    // waiting are run once more before the tab is opened.
    lumora_ui_test::pumpMessages();

    browser->openTab (BrowserTab::featured);
    auto& card = *browser->emptyState;
    ASSERT_TRUE (card.isVisible());
    EXPECT_EQ ("Featured needs a connection", card.title);
    EXPECT_EQ ("Retry", card.button.text);
    EXPECT_FALSE (browser->searchButton.isVisible());
    EXPECT_FALSE (browser->sourceFilter->isVisible());
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-empty-offline", 1.0f));
    EXPECT_TRUE (lumora_ui_test::matchesReference (*browser, "browser-empty-offline", 2.0f));

    browser->openTab (BrowserTab::factory);
    // The search button was hidden for the community tab only; a local tab has to bring it back
    // while the account is still offline.
    EXPECT_TRUE (browser->searchButton.isVisible());
    EXPECT_FALSE (browser->rows->entries.isEmpty());
    // Replaces the stored session with an empty one, so that a later test or process does not
    // start signed in.
    Lumora::TokenStore::save ({});
}
} // namespace
