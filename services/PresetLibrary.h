#pragma once
// The process-wide index of the user's My Presets folder and the windows' one way to the cloud
// preset service, shared through juce::SharedResourcePointer<PresetLibrary>. It turns preset files
// and cloud presets into browser entries, asks the cloud for the list behind a browser tab and
// reports its load status, looks up and writes preset files, and passes every change of the cloud
// service on to its own listeners. Message thread only.
#include <array>
#include <cstdint>

#include <juce_events/juce_events.h>

#include "AccountService.h"
#include "DeviceSettings.h"
#include "PresetCloud.h"
#include "PresetRecord.h"
#include "Trash.h"

namespace Lumora
{
// One row of the browser, the header and the editor's preset actions; a plain copyable value.
struct PresetEntry
{
    enum Origin : int
    {
        builtIn = 0, // starter or factory
        fromCloud = 1,
        localFile = 2
    };

    PresetRecord record;
    CloudPreset cloud; // cloud entries only
    int origin = builtIn;
    juce::File file;   // local entries only
    int likes = 0;
    bool liked = false;
    int64_t time = 0;  // file modification or cloud creation time, ms since the epoch

    // An entry whose record id is empty stands for no entry at all (a failed saveCopy).
    bool isEmpty() const noexcept { return record.id.isEmpty(); }
};

enum class BrowserTab : int
{
    factory = 0,
    myPresets = 1,
    favorited = 2,
    featured = 3,
    newest = 4
};

// The cloud list behind each cloud tab, indexed by tab − 2.
inline constexpr std::array<CloudList, 3> cloudListOfTab { CloudList::favorited, CloudList::featured, CloudList::newest };

inline bool isCloudTab (BrowserTab tab) noexcept { return static_cast<int> (tab) >= 2 && static_cast<int> (tab) <= 4; }
// The tab's cloud list; only for cloud tabs.
inline CloudList cloudListOf (BrowserTab tab) noexcept { return cloudListOfTab[static_cast<size_t> (static_cast<int> (tab) - 2)]; }
// "Factory", "My Presets", "Favorited", "Featured", "New".
juce::String tabName (BrowserTab tab);

class PresetLibrary : public juce::ChangeBroadcaster, public juce::ChangeListener
{
public:
    // What the Move-to-Trash action keeps for Undo.
    using TrashedFile = Lumora::TrashedFile;

    PresetLibrary();
    ~PresetLibrary() override;

    // Re-broadcasts every change of the cloud service.
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    // Rebuilds `entries` from the My Presets folder (no file is opened), newest first, then
    // broadcasts.
    void rescanLocalFiles();

    // A preset file as an entry: "file/" + its name inside My Presets (the same folder by the file
    // system's own rule, exact on Linux), "opened/" + its full path elsewhere.
    static PresetEntry entryForFile (const juce::File& file);

    // A cloud preset as an entry: source 3 for the signed-in user's own, else 2.
    PresetEntry entryForCloud (const CloudPreset& preset) const;

    // Refreshes the favorited list for every tab; for a cloud tab also asks for its list, or for
    // the search list when the trimmed query is not empty.
    void fetch (BrowserTab tab, const juce::String& query);

    // The load status of the list behind the tab: PresetCloud::ListStatus; local tabs are loaded.
    int getStatus (BrowserTab tab, const juce::String& query) const;

    bool showsOnlyBrevantPresets() const;

    // The My Presets file whose name without extension equals the name's legalName (in either
    // Unicode form), by the folder's own case rule (case-sensitive unless its file system ignores
    // case); an empty File when there is none or the legal name is empty.
    static juce::File fileNamed (const juce::String& name);

    // Writes the preset text into My Presets under the name, never over another preset file than
    // `replaceable`; returns the written file's entry, or an empty entry when it failed. Text that
    // is not a JSON object, or JSON that cannot be copied keeping its numbers as written, is
    // refused, and `refusal` (when given) says why.
    PresetEntry saveCopy (const juce::String& presetJson, const juce::String& name, const juce::File& replaceable,
                          juce::String* refusal = nullptr);

    // The files the scan lists: "*.json" in any case, hidden ones too, not recursive. Any thread.
    static juce::Array<juce::File> listPresetFiles (const juce::File& folder);

    // The file name (without extension) a preset name is saved under: trimmed of every Unicode
    // blank and composed (NFC), without control and format characters (zero-width and direction
    // controls among them) and noncharacters, without the characters file systems refuse, without
    // leading dots and blanks, and cut to whole characters within 250 bytes, so that with ".json"
    // it fits a file name's 255. Empty when nothing is left (a name of only dots, for one).
    static juce::String legalName (const juce::String& name);

    // Every My Presets file that holds the name as fileNamed compares it, in listing order (more
    // than one only where names differ in their extension's case alone).
    static juce::Array<juce::File> filesNamed (const juce::String& name);

    // A My Presets file for the name that nothing holds yet: the legal name, else with the next
    // free number after it; where the number would pass 255 bytes, the name is shortened first.
    // An empty File when the legal name is empty.
    static juce::File freeFileFor (const juce::String& name);

    juce::SharedResourcePointer<PresetCloud> cloud;
    juce::SharedResourcePointer<AccountService> account;
    juce::SharedResourcePointer<DeviceSettings> settings;
    juce::Array<PresetEntry> entries; // the My Presets files, newest first

private:
    JUCE_DECLARE_WEAK_REFERENCEABLE (PresetLibrary)
    JUCE_DECLARE_NON_COPYABLE (PresetLibrary)
};

// The analytics properties of a preset: "preset_name" and "preset_id" (the bare cloud id for
// another creator's cloud preset, the record id for starter and factory presets); nothing for the
// user's own cloud presets and preset files.
juce::NamedValueSet analyticsProperties (const PresetEntry& entry);
} // namespace Lumora
