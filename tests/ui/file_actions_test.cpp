// The window's file actions on a real My Presets folder: saving an opened file (what is copied,
// under which name, and what the window then shows), the save-as card and its name rules, the
// edited preset's Save As, cloud copies whose answer comes late, and "Open File…".
#include <iostream>

#include <gtest/gtest.h>

#include "AccountService.h"
#include "Analytics.h"
#include "Parameters.h"
#include "StarterPresets.h"
#include "TokenStore.h"
#include "editor_fixture.h"
#include "support/ui_test_kit.h"

namespace
{
using Lumora::Panel;
using Lumora::PresetRecord;
using lumora_ui_test::EditorTest;
using lumora_ui_test::matchesReference;
using lumora_ui_test::pumpMessages;

using lumora_ui_test::pumpUntil;

juce::File myPresets() { return Lumora::DeviceSettings::getMyPresetsFolder(); }

juce::StringArray presetFileNames()
{
    juce::StringArray names;
    for (const auto& f : myPresets().findChildFiles (juce::File::findFiles, false, "*.json"))
        names.add (f.getFileName());
    names.sort (true);
    return names;
}

struct FileActions : EditorTest
{
    void SetUp() override
    {
        EditorTest::SetUp();
        // A My Presets folder of this test's own: other test processes may run beside it.
        previousSettingsDir = juce::SystemStats::getEnvironmentVariable ("LUMORA_SETTINGS_DIR", {});
        privateSettings = juce::File::createTempFile ("file-actions");
        ASSERT_TRUE (privateSettings.createDirectory().wasOk());
        setenv ("LUMORA_SETTINGS_DIR", privateSettings.getFullPathName().toRawUTF8(), 1);
        myPresets().deleteRecursively();
        ASSERT_TRUE (myPresets().createDirectory().wasOk());
        outside = juce::File::createTempFile ("opened");
        ASSERT_TRUE (outside.createDirectory().wasOk());
    }
    void TearDown() override
    {
        auto& account = *processor->account;
        account.commit ({}, account.snapshot().sessionVersion);
        EditorTest::TearDown();
        outside.deleteRecursively();
        privateSettings.deleteRecursively();
        setenv ("LUMORA_SETTINGS_DIR", previousSettingsDir.toRawUTF8(), 1);
    }

    // The record as the loaded preset, its defaults at the given engine defaults.
    void load (const PresetRecord& r)
    {
        {
            const juce::ScopedLock sl (processor->presetLock);
            processor->currentPreset = r;
        }
        auto engine = Lumora::VocalEngine::create (48000, 512);
        Lumora::VocalEngine::PresetDefaults d;
        if (engine != nullptr && engine->loadPreset (r.data).isOk())
            d = engine->defaults;
        processor->applyPresetDefaults (d, false);
    }

    PresetRecord opened (const juce::String& name, const juce::String& text)
    {
        const auto file = outside.getChildFile (name + ".json");
        EXPECT_TRUE (file.replaceWithText (text, false, false, "\n"));
        PresetRecord r;
        r.source = PresetRecord::file;
        r.id = "opened/" + file.getFullPathName();
        r.name = name;
        r.data = text;
        r.file_path = file.getFullPathName();
        return r;
    }

    static juce::String starterText()
    {
        return Lumora::StarterPresets::all().front().data;
    }

    const Lumora::Toast& lastToast() { return editor->getBrowser().toast->toast; }

    juce::Array<juce::var> eventsOf (const std::function<void()>& action)
    {
        const juce::ScopedLock sl (analytics->getLock());
        const int before = analytics->queuedEvents().size();
        action();
        auto events = analytics->queuedEvents();
        events.removeRange (0, before);
        return events;
    }

    juce::SharedResourcePointer<Lumora::Analytics> analytics;
    juce::File outside, privateSettings;
    juce::String previousSettingsDir;
};

TEST_F (FileActions, SavingAnOpenedFileCopiesWhatIsLoaded)
{
    const juce::String text = "{\n\t\"name\": \"Lead\"\n}\n";
    struct Row
    {
        const char* what;
        std::function<void (const juce::File&)> meanwhile;
        juce::String expected; // the saved bytes
    } rows[] = {
        { "file as opened", [] (const juce::File&) {}, text },
        { "file deleted", [] (const juce::File& f) { f.deleteFile(); }, "{\r\n\t\"name\": \"Lead\"\r\n}\r\n" },
        { "file changed", [] (const juce::File& f) { f.replaceWithText ("{\"name\": \"Other\"}"); },
          "{\r\n\t\"name\": \"Lead\"\r\n}\r\n" },
    };
    auto& window = open();
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        myPresets().deleteRecursively();
        const auto record = opened ("Lead", text);
        load (record);
        row.meanwhile (juce::File (record.file_path));

        const auto events = eventsOf ([&] { window.saveOpenedPreset(); });
        const auto saved = myPresets().getChildFile ("Lead.json");
        ASSERT_TRUE (saved.existsAsFile());
        juce::MemoryBlock bytes;
        saved.loadFileAsData (bytes);
        EXPECT_EQ (row.expected, bytes.toString());

        // The loaded preset is now that My Presets file; a second save has nothing to do.
        const auto now = processor->getCurrentPreset();
        EXPECT_EQ ("file/Lead.json", now.id);
        EXPECT_EQ (saved.getFullPathName(), now.file_path);
        EXPECT_EQ (text, now.data);
        EXPECT_EQ (1, lastToast().kind);
        EXPECT_EQ ("Saved Lead to My Presets", lastToast().title);
        if (analytics->isEnabled())
        {
            ASSERT_EQ (1, events.size());
            EXPECT_EQ ("preset_save", events[0]["event"].toString());
            EXPECT_EQ ("opened_file", events[0]["properties"]["what"].toString());
        }
        window.saveOpenedPreset();
        EXPECT_EQ (juce::StringArray ("Lead.json"), presetFileNames());
        pumpMessages();
        EXPECT_FALSE (window.getHeader().saveToMyPresetsButton.isVisible());
    }
}

TEST_F (FileActions, SavedNamesNeverOverwrite)
{
    // A name at the file system's limit: its number takes the place of its last character.
    const auto longest = juce::String::repeatedString ("a", 250);
    struct Row
    {
        juce::String name, existing, expected;
    } rows[] = {
        { "Name", "Name.json", "Name2.json" },
        { "Take 1", "Take 1.json", "Take 1_2.json" },
        { "Mix (2)", "Mix (2).json", "Mix (3).json" },
        { "Fresh", {}, "Fresh.json" },
        { longest, longest + ".json", longest.dropLastCharacters (1) + ".json" },
    };
    auto& window = open();
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        myPresets().deleteRecursively();
        myPresets().createDirectory();
        const auto existing = myPresets().getChildFile (row.existing);
        if (row.existing.isNotEmpty())
        {
            // Written in place: a temporary name beside it would not fit at 255 bytes.
            ASSERT_TRUE (existing.create().wasOk() && existing.appendText ("keep"));
        }
        auto record = opened ("Opened", "{}");
        record.name = row.name; // what the save names the copy by
        load (record);
        window.saveOpenedPreset();
        EXPECT_TRUE (myPresets().getChildFile (row.expected).existsAsFile());
        if (row.existing.isNotEmpty())
        {
            EXPECT_EQ ("keep", existing.loadFileAsString());
        }
        EXPECT_EQ ("Saved " + row.expected.upToLastOccurrenceOf (".json", false, false) + " to My Presets", lastToast().title);
    }
}

TEST_F (FileActions, AMyPresetsPathThatIsAFileFailsWithAToast)
{
    auto& window = open();
    myPresets().deleteRecursively();
    ASSERT_TRUE (myPresets().replaceWithText ("not a folder"));
    const auto record = opened ("Lead", "{}");
    load (record);
    window.saveOpenedPreset();
    EXPECT_EQ (0, lastToast().kind);
    EXPECT_EQ ("Couldn't save Lead", lastToast().title);
    EXPECT_EQ (juce::String::fromUTF8 ("Lumora couldn't write to Documents \xe2\x80\xba Tesmar \xe2\x80\xba My Presets."),
               lastToast().message);
    EXPECT_EQ (record.id, processor->getCurrentPreset().id);
    myPresets().deleteFile();

    // Anything but an opened file: nothing at all.
    PresetRecord factory;
    factory.source = PresetRecord::factory;
    factory.id = "factory/1";
    factory.name = "Airy";
    load (factory);
    window.getBrowser().hideToast();
    window.saveOpenedPreset();
    EXPECT_FALSE (myPresets().exists());
}

TEST_F (FileActions, TheSaveAsCardsNameRules)
{
    ASSERT_TRUE (myPresets().getChildFile ("Warm Verb.json").replaceWithText ("{}"));
    ASSERT_TRUE (myPresets().getChildFile ("warm verb.json").replaceWithText ("{}"));
    ASSERT_TRUE (myPresets().getChildFile ("Other.json").replaceWithText ("{}"));
    auto& window = open();

    Lumora::PresetEntry own;
    own.record.name = "Warm Verb";
    own.record.author = "mira";
    own.origin = Lumora::PresetEntry::localFile;
    own.file = myPresets().getChildFile ("Warm Verb.json");

    struct Row
    {
        bool edited;
        const char* typed;
        const char* caption;
        bool enabled;
        const char* note;
    } rows[] = {
        { true, "Warm Verb", "Replace", true, "Replaces Warm Verb.json in My Presets." },
        // Names compare by the folder's case rule, as the save does: here (as on Linux's file
        // systems) another case is another name, taken or free.
        { true, "warm verb", "Save", false, "My Presets already has a preset named warm verb. Choose another name." },
        { true, "WARM VERB", "Save", true, "" },
        { true, "Other", "Save", false, "My Presets already has a preset named Other. Choose another name." },
        { false, "Warm Verb", "Save", false, "My Presets already has a preset named Warm Verb. Choose another name." },
        { true, "  ", "Save", false, "" },
        { true, "New One", "Save", true, "" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.typed);
        window.openPanel (Panel::saveAs);
        auto* card = window.getPanel();
        ASSERT_NE (nullptr, card);
        int saves = 0;
        card->setSaveAsSource (own, row.edited, [&] (const juce::String&) { ++saves; });
        EXPECT_EQ ("Warm Verb", card->nameField.getText());
        card->nameField.setText (row.typed, true);
        pumpMessages(); // the field reports its change asynchronously
        EXPECT_EQ (row.caption, card->primaryButton.text);
        EXPECT_EQ (row.enabled, card->primaryButton.isEnabled());
        EXPECT_EQ (row.note, card->saveAsNote());
        // Return twice: one save at most, and the button then says so.
        card->saveAsNow();
        card->saveAsNow();
        EXPECT_EQ (row.enabled ? 1 : 0, saves);
        if (row.enabled)
        {
            EXPECT_EQ (juce::String::fromUTF8 ("Saving\xe2\x80\xa6"), card->primaryButton.text);
        }
    }

    // The note takes room: the card shrinks when it goes.
    window.openPanel (Panel::saveAs);
    auto* card = window.getPanel();
    card->setSaveAsSource (own, false, [] (const juce::String&) {});
    const float withNote = card->cardArea.getHeight();
    card->nameField.setText ("", true);
    pumpMessages();
    EXPECT_LT (card->cardArea.getHeight(), withNote);
    card->nameField.insertTextAtCaret (juce::String::repeatedString ("a", 101));
    EXPECT_EQ (100, card->nameField.getText().length());
    window.openPanel (Panel::none);
}

// Names typed into the card of "Save As…" of the loaded preset: the card offers Save only for a
// name that keeps something once cleaned for a file name (the library's rule), and what it offers
// is written under the cleaned name (leading dots and spaces dropped, a name of dots only empty,
// at most 255 bytes with ".json").
TEST_F (FileActions, SaveAsNamesFollowTheLibrarysCleaningRule)
{
    auto& window = open();
    load (Lumora::StarterPresets::all().front());
    const auto sharps = juce::String::repeatedString (juce::String::fromUTF8 ("\xe2\x99\xaf"), 100); // 3 bytes each

    struct Row
    {
        const char* what;
        juce::String typed;
        juce::String written; // the file in My Presets; empty: Save is disabled and nothing is written
    } rows[] = {
        { "???", "???", {} },
        { "a/b", "a/b", "ab.json" },
        { "100 x a", juce::String::repeatedString ("a", 100), juce::String::repeatedString ("a", 100) + ".json" },
        { "...", "...", {} },
        { "../evil", "../evil", "evil.json" },
        { " .x", " .x", "x.json" },
        { "100 x sharp", sharps, sharps.substring (0, 83) + ".json" }, // 249 + 5 bytes
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        ASSERT_TRUE (myPresets().deleteRecursively() && myPresets().createDirectory().wasOk());
        window.getBrowser().toast->setVisible (false);

        window.saveEditedPreset();
        auto* card = window.getPanel();
        ASSERT_NE (nullptr, card);
        card->nameField.setText (row.typed, true);
        pumpMessages();
        const bool offered = row.written.isNotEmpty();
        EXPECT_EQ ("Save", card->primaryButton.text);
        EXPECT_EQ (offered, card->primaryButton.isEnabled());
        EXPECT_EQ ("", card->saveAsNote());
        card->saveAsNow(); // the button and Return

        EXPECT_EQ (offered ? juce::StringArray (row.written) : juce::StringArray(), presetFileNames());
        if (offered)
        {
            EXPECT_EQ (nullptr, window.getPanel());
            EXPECT_EQ (1, lastToast().kind);
            EXPECT_EQ ("Saved " + row.written.upToLastOccurrenceOf (".json", false, false) + " to My Presets", lastToast().title);
        }
        else
        {
            // The card stays, and no toast blames the folder.
            EXPECT_EQ (card, window.getPanel());
            EXPECT_FALSE (window.getBrowser().toast->isVisible());
            window.openPanel (Panel::none);
        }
    }

    // The save behind the card decides by the same rule when asked directly.
    myPresets().deleteRecursively();
    window.getBrowser().toast->setVisible (false);
    window.saveEditedCopy ({}, "???");
    EXPECT_FALSE (myPresets().exists());
    EXPECT_FALSE (window.getBrowser().toast->isVisible());
}

TEST_F (FileActions, SaveAsOfTheEditedPresetWritesLoadsAndReports)
{
    auto& window = open();
    PresetRecord record = Lumora::StarterPresets::all().front();
    load (record);
    processor->parameters.set (Lumora::ParamIDs::strength, 0.3f);
    processor->parameters.set (Lumora::ParamIDs::bypass[0], 1.0f);
    window.timerCallback();
    ASSERT_TRUE (window.getHeader().saveAsButton.isVisible());

    window.saveEditedPreset();
    auto* card = window.getPanel();
    ASSERT_NE (nullptr, card);
    EXPECT_EQ (Panel::saveAs, card->getPanel());
    EXPECT_EQ (record.name, card->nameField.getText());
    EXPECT_TRUE (card->saveAsIntro().startsWith ("Saves " + record.name + " with your Strength"));
    card->nameField.setText ("Mine", true);
    pumpMessages();
    const auto events = eventsOf ([&] { card->saveAsNow(); });

    EXPECT_EQ (nullptr, window.getPanel());
    const auto saved = myPresets().getChildFile ("Mine.json");
    ASSERT_TRUE (saved.existsAsFile());
    const auto text = saved.loadFileAsString();
    EXPECT_TRUE (text.contains ("\r\n"));
    const auto json = juce::JSON::parse (text);
    EXPECT_EQ ("Mine", json["name"].toString());
    EXPECT_TRUE ((bool) json["lumora"]["fx_bypassed"]);
    EXPECT_FALSE (text.contains ("pitch_correction_strength"));
    EXPECT_EQ (1, lastToast().kind);
    EXPECT_EQ ("Saved Mine to My Presets", lastToast().title);
    EXPECT_EQ ("Show in My Presets", lastToast().actionLabel);
    // The saved file is the loaded preset now.
    EXPECT_EQ ("file/Mine.json", processor->getCurrentPreset().id);
    if (analytics->isEnabled())
    {
        ASSERT_GE (events.size(), 1);
        EXPECT_EQ ("preset_save", events[0]["event"].toString());
        EXPECT_EQ ("edited", events[0]["properties"]["what"].toString());
    }

    // A text the engine refuses gives no file and says so.
    record.data = "{ broken";
    {
        const juce::ScopedLock sl (processor->presetLock);
        processor->currentPreset = record;
    }
    window.saveEditedPreset();
    ASSERT_NE (nullptr, window.getPanel());
    window.getPanel()->nameField.setText ("Broken", true);
    pumpMessages();
    window.getPanel()->saveAsNow();
    EXPECT_EQ (nullptr, window.getPanel());
    EXPECT_EQ (0, lastToast().kind);
    EXPECT_EQ ("Couldn't save Broken", lastToast().title);
    EXPECT_EQ ("Lumora couldn't write this preset.", lastToast().message);
    EXPECT_FALSE (myPresets().getChildFile ("Broken.json").exists());
}

TEST_F (FileActions, CloudCopiesSignedOutAndWhenTheAnswerComesLate)
{
    auto& window = open();
    Lumora::PresetEntry entry;
    entry.origin = Lumora::PresetEntry::fromCloud;
    entry.cloud.id = "late-copy-1";
    entry.record.id = "cloud/late-copy-1";
    entry.record.name = "Night Drive";
    entry.record.author = "mira";
    entry.record.source = PresetRecord::community;

    // Signed out: the sign-in card takes the save-as card's place.
    window.saveAs (entry);
    ASSERT_NE (nullptr, window.getPanel());
    EXPECT_TRUE (window.getPanel()->saveAsIntro().endsWith ("Its cover and description stay with the published preset."));
    window.getPanel()->saveAsNow();
    ASSERT_TRUE (pumpUntil ([&] { return window.getPanel() != nullptr && window.getPanel()->getPanel() == Panel::signIn; }, 5000));
    window.openPanel (Panel::none);

    // Signed out again, with a sign-in card the user opened before the answer: it is not
    // replaced by another.
    window.saveAs (entry);
    window.getPanel()->saveAsNow();
    window.openPanel (Panel::signIn);
    // A safe pointer: a replacing card could be built at the same address.
    juce::Component::SafePointer<Lumora::PanelOverlay> signInCard (window.getPanel());
    pumpUntil ([] { return false; }, 500);
    EXPECT_NE (nullptr, signInCard.getComponent());
    EXPECT_EQ (signInCard.getComponent(), window.getPanel());
    window.openPanel (Panel::none);

    // Signed in, no connection: a second save-as card opened before the answer stays; the toast
    // reports.
    auto& account = *processor->account;
    Lumora::StoredSession session;
    session.tesmarToken = "token";
    session.userName = "Mira";
    ASSERT_TRUE (account.commit (session, account.snapshot().sessionVersion));
    window.saveAs (entry);
    window.getPanel()->saveAsNow();
    auto other = entry;
    other.record.name = "Other";
    window.saveAs (other);
    juce::Component::SafePointer<Lumora::PanelOverlay> secondCard (window.getPanel());
    ASSERT_TRUE (pumpUntil ([&] { return lastToast().title == "Couldn't save Night Drive"; }, 10000));
    EXPECT_NE (nullptr, secondCard.getComponent());
    EXPECT_EQ (secondCard.getComponent(), window.getPanel());
    EXPECT_EQ ("Check your connection and try again.", lastToast().message);
    EXPECT_EQ (0, lastToast().kind);
    EXPECT_TRUE (presetFileNames().isEmpty());
}

TEST_F (FileActions, OpenFileSendsTheSelectionAndLoadsOnlyACheckedText)
{
    auto& window = open();
    std::function<void (const juce::File&)> complete;
    window.presetFileChooser = [&] (std::function<void (const juce::File&)> done) { complete = std::move (done); };
    window.openPresetFile();
    ASSERT_TRUE (complete != nullptr);
    const auto file = outside.getChildFile ("Chosen.json");
    ASSERT_TRUE (file.replaceWithText (starterText()));

    auto events = eventsOf ([&] { complete (outside.getChildFile ("Missing.json")); });
    EXPECT_TRUE (events.isEmpty());
    events = eventsOf ([&] { complete (file); });
    if (analytics->isEnabled())
    {
        ASSERT_EQ (1, events.size());
        EXPECT_EQ ("preset_select", events[0]["event"].toString());
        EXPECT_EQ ("open_file", events[0]["properties"]["list"].toString());
        EXPECT_EQ ("none", events[0]["properties"]["search"].toString());
        EXPECT_EQ ("loaded", events[0]["properties"]["outcome"].toString());
    }
    EXPECT_EQ ("opened/" + file.getFullPathName(), processor->getCurrentPreset().id);
    EXPECT_EQ (Lumora::PresetRecord::file, processor->getCurrentPreset().source);

    // A damaged file is chosen (the selection is still reported) but never reaches the processor.
    const auto damaged = outside.getChildFile ("Damaged.json");
    ASSERT_TRUE (damaged.replaceWithText ("{\"voices\": 3"));
    complete (damaged);
    EXPECT_EQ ("opened/" + file.getFullPathName(), processor->getCurrentPreset().id);
    EXPECT_EQ ("Couldn't load Damaged", lastToast().title);
}

TEST_F (FileActions, SaveAsCardPictures)
{
    ASSERT_TRUE (myPresets().getChildFile ("Warm Verb.json").replaceWithText ("{}"));
    auto& window = open();
    Lumora::PresetEntry own;
    own.record.name = "Warm Verb";
    own.record.author = "mira";
    own.origin = Lumora::PresetEntry::localFile;
    own.file = myPresets().getChildFile ("Warm Verb.json");
    window.openPanel (Panel::saveAs);
    window.getPanel()->setSaveAsSource (own, true, [] (const juce::String&) {});
    EXPECT_TRUE (matchesReference (window.getContent(), "save-as-replace", 1.0f));
    EXPECT_TRUE (matchesReference (window.getContent(), "save-as-replace", 2.0f));
    window.getPanel()->setSaveAsSource (own, false, [] (const juce::String&) {});
    EXPECT_TRUE (matchesReference (window.getContent(), "save-as-taken", 1.0f));
    window.openPanel (Panel::none);
}
} // namespace
