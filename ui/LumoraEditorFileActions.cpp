// The window's file actions: open a preset file, import files into My Presets, save an opened
// file into My Presets, and the two saves behind the save-as card (the loaded preset with the
// user's settings, a copy of a cloud preset). Message thread only; each ends in a toast.
#include "LumoraEditor.h"

#include "Analytics.h"
#include "EditedPreset.h"
#include "FileWrite.h"
#include "PluginProcessor.h"

namespace Lumora
{
namespace
{
    // Built once and shared by the toasts. fromUTF8 is needed because a juce::String made from a
    // plain literal expects ASCII, and the separators are multi-byte characters.
    const juce::String& myPresetsPlace()
    {
        static const auto text = juce::String::fromUTF8 ("Documents \xe2\x80\xba Tesmar \xe2\x80\xba My Presets");
        return text;
    }
    juce::String cantWriteMyPresets() { return "Lumora couldn't write to " + myPresetsPlace() + "."; }

    bool isOpenedFile (const PresetRecord& r) { return r.source == PresetRecord::file && r.id.startsWith ("opened/"); }

    // Success is judged by the file on disk. A default PresetEntry names no file, so a save that
    // was never attempted counts as failed without a separate flag.
    bool saved (const PresetEntry& entry) { return entry.file.existsAsFile(); }

    void sendEvent (const char* name, const juce::NamedValueSet& properties) { track (name, properties); }
} // namespace

void LumoraEditor::openPresetFile()
{
    // Shared by the replacement chooser and the system dialog. A cancelled choice given as an
    // empty File stops at the existence test, and the pointer is null if the window closed while
    // the dialog was open.
    auto done = [editor = juce::Component::SafePointer<LumoraEditor> (this)] (const juce::File& file) {
        if (editor == nullptr || ! file.existsAsFile())
            return;
        juce::NamedValueSet event;
        event.set ("list", "open_file");
        event.set ("search", "none");
        event.set ("outcome", "loaded");
        sendEvent ("preset_select", event);
        editor->loadEntry (PresetLibrary::entryForFile (file));
    };
    if (presetFileChooser)
    {
        presetFileChooser (done);
        return;
    }
    // Kept in a member because launchAsync() returns at once and the dialog needs its FileChooser
    // alive until the answer; the window's destructor releases it.
    chooser = std::make_unique<juce::FileChooser> ("Open Preset", juce::File::getSpecialLocation (juce::File::userHomeDirectory),
                                                   "*.json", true);
    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                          [done] (const juce::FileChooser& fc) {
                              const auto results = fc.getResults();
                              if (! results.isEmpty())
                                  done (results.getFirst());
                          });
}

void LumoraEditor::importPresetFiles() { browser->importFromChooser(); }

void LumoraEditor::saveOpenedPreset()
{
    // A copy of the loaded record, used throughout the save. The processor may load something else
    // meanwhile, which is why the id is compared again before the record is updated.
    const auto record = processor.getCurrentPreset();
    if (! isOpenedFile (record))
        return;

    const auto fail = [this, &record] {
        Toast toast;
        toast.kind = 0;
        toast.title = "Couldn't save " + record.name;
        toast.message = cantWriteMyPresets();
        showToast (toast);
    };

    const auto folder = DeviceSettings::getMyPresetsFolder();
    // The folder is made on demand and then tested again, so the save goes on only when a
    // directory is really there.
    if (! folder.isDirectory() && (folder.createDirectory().failed() || ! folder.isDirectory()))
        return fail();

    // Never over an existing file: the next free name, and a write that refuses to replace.
    const auto target = PresetLibrary::freeFileFor (record.name);
    const juce::File source (record.file_path);
    // The file is copied as it is only while it still holds the loaded text; a file changed or
    // removed since it was opened gives way to the text that is actually loaded.
    const bool copyAsIs = record.file_path.isNotEmpty() && source.existsAsFile()
                          && source.loadFileAsString() == record.data;
    juce::MemoryBlock bytes;
    if (copyAsIs)
    {
        if (! source.loadFileAsData (bytes))
            return fail();
    }
    else
    {
        const auto text = FileWrite::withCrLf (record.data);
        bytes.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
    }
    // An empty target means there is no name to write to, and the write is then not tried. A file
    // that appears under the chosen name before the write makes it fail, which ends in the same
    // toast.
    if (target == juce::File()
        || FileWrite::writeAtomically (target, bytes.getData(), bytes.getSize(), FileWrite::Mode::createOnly) != 0)
        return fail();

    // Reached only after a successful write; each failure above returns with the library and the
    // loaded record unchanged.
    library->rescanLocalFiles();
    const auto entry = PresetLibrary::entryForFile (target);
    sendEvent ("preset_save", [] {
        juce::NamedValueSet p;
        p.set ("what", "opened_file");
        return p;
    }());

    // Only the record that was saved becomes the My Presets file: a load or restore that came in
    // meanwhile keeps its own name and path.
    bool updated = false;
    {
        const juce::ScopedLock sl (processor.presetLock);
        // Compared under the lock, so no other holder of it can swap the record between the test
        // and the change. Only id, name and path move to the new file; the rest of the record
        // stays as loaded.
        if (processor.currentPreset.id == record.id)
        {
            processor.currentPreset.id = entry.record.id;
            processor.currentPreset.name = entry.record.name;
            processor.currentPreset.file_path = entry.record.file_path;
            updated = true;
        }
    }
    // Sent after the lock is released and only when the record changed; this window listens too
    // and refreshes itself from it.
    if (updated)
        processor.changes.sendChangeMessage();

    Toast toast;
    toast.kind = 1;
    toast.title = "Saved " + entry.record.name + " to My Presets";
    toast.message = "Copied into " + myPresetsPlace() + ", where Tesmar Brevant can open it too.";
    showToast (toast);
}

void LumoraEditor::saveEditedPreset()
{
    const auto record = processor.getCurrentPreset();
    PresetEntry entry;
    entry.record = record;
    // The fallback for a record that is not a file already in My Presets, including an opened one.
    // Its entry.file stays empty, and only the local-file case below passes a path on to
    // saveEditedCopy().
    entry.origin = PresetEntry::builtIn;
    if (record.source == PresetRecord::file && ! record.id.startsWith ("opened/"))
    {
        entry.origin = PresetEntry::localFile;
        entry.file = juce::File (record.file_path);
    }
    openPanel (Panel::saveAs);
    if (panel != nullptr)
        panel->setSaveAsSource (entry, true, [this, entry] (const juce::String& name) { saveEditedCopy (entry, name); });
}

void LumoraEditor::saveEditedCopy (const PresetEntry& entry, const juce::String& name)
{
    // A name with nothing legal in it would fail as a write and blame the folder; the card never
    // offers one.
    if (PresetLibrary::legalName (name).isEmpty())
        return;
    const auto text = writeEditedPreset (processor);
    PresetEntry result;
    // Without text the save is skipped and `result` stays empty, so the failure toast below can
    // tell a preset that couldn't be produced from a folder that couldn't be written.
    if (text.isNotEmpty())
        result = library->saveCopy (text, name, entry.file);
    openPanel (Panel::none);

    if (saved (result))
    {
        juce::NamedValueSet event;
        event.set ("what", "edited");
        sendEvent ("preset_save", event);
        // The save itself only writes a file; loading the result makes the new copy the current
        // preset, so later edits belong to it.
        loadEntry (result);
        Toast toast;
        toast.kind = 1;
        toast.title = "Saved " + result.record.name + " to My Presets";
        toast.message = juce::String::fromUTF8 ("It\xe2\x80\x99s a preset file in ") + myPresetsPlace()
                        + ", where Tesmar Brevant can open it too.";
        toast.actionLabel = "Show in My Presets";
        toast.action = [editor = juce::Component::SafePointer<LumoraEditor> (this)] {
            if (editor != nullptr)
                editor->showTab (BrowserTab::myPresets);
        };
        showToast (toast);
        return;
    }
    Toast toast;
    toast.kind = 0;
    toast.title = "Couldn't save " + name;
    toast.message = text.isEmpty() ? juce::String ("Lumora couldn't write this preset.") : cantWriteMyPresets();
    showToast (toast);
}

void LumoraEditor::saveAs (const PresetEntry& entry)
{
    openPanel (Panel::saveAs);
    if (panel == nullptr)
        return;
    // Identifies the card that starts this save. It turns null when that card is deleted, even if
    // another panel has taken its place by the time the download answers.
    juce::Component::SafePointer<PanelOverlay> card (panel.get());
    panel->setSaveAsSource (entry, false, [this, entry, card] (const juce::String& name) { saveCopy (entry, name, card); });
}

void LumoraEditor::saveCopy (const PresetEntry& entry, const juce::String& name, juce::Component::SafePointer<PanelOverlay> card)
{
    if (PresetLibrary::legalName (name).isEmpty())
        return;
    // Entry, name and card are captured by value because the answer may come after this method has
    // returned and the card has gone.
    library->cloud->fetchData (entry.cloud, [editor = juce::Component::SafePointer<LumoraEditor> (this), entry, name,
                                             card] (const PresetCloud::DataResult& result) {
        if (editor == nullptr)
            return;
        auto& self = *editor;
        // Only the card that started this save is closed or replaced: a panel the user opened
        // while the answer was on its way stays.
        const bool cardOpen = card != nullptr && self.panel.get() == card.getComponent();
        if (result.code == PresetCloud::DataResult::signInNeeded)
        {
            // Signing in is offered in place of the card or in an empty window. With another panel
            // open the answer is dropped without a toast.
            if (cardOpen || self.panel == nullptr)
                self.offerSignIn ("save_as");
            return;
        }
        if (cardOpen)
            self.openPanel (Panel::none);

        PresetEntry copy;
        juce::String refusal;
        // The library may give its own reason in `refusal`, which is kept for the failure toast.
        if (result.code == PresetCloud::DataResult::ok)
            copy = self.library->saveCopy (result.data, name, {}, &refusal);
        if (result.code == PresetCloud::DataResult::ok && saved (copy))
        {
            sendEvent ("preset_save_as", analyticsProperties (entry));
            Toast toast;
            toast.kind = 1;
            toast.title = "Saved " + copy.record.name + " to My Presets";
            toast.message = juce::String::fromUTF8 ("It\xe2\x80\x99s a preset file on this computer now, so Tesmar Brevant can "
                                                    "open it too. Changes to the published preset won\xe2\x80\x99t reach this "
                                                    "copy.");
            toast.actionLabel = "Show in My Presets";
            toast.action = [editor] {
                if (editor != nullptr)
                    editor->showTab (BrowserTab::myPresets);
            };
            self.showToast (toast);
            return;
        }
        Toast toast;
        toast.kind = 0;
        toast.title = "Couldn't save " + name;
        // The most specific reason wins: the library's refusal, then a download that arrived but
        // could not be written, then a missing connection, and last any other answer from the
        // service.
        toast.message = refusal.isNotEmpty()                                ? refusal
                        : result.code == PresetCloud::DataResult::ok        ? cantWriteMyPresets()
                        : result.code == PresetCloud::DataResult::offline ? juce::String ("Check your connection and try again.")
                                                                          : juce::String ("Tesmar didn't send it. Try again later.");
        self.showToast (toast);
    });
}
} // namespace Lumora
