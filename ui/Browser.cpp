/*
 * Shows the preset lists behind five tabs and turns clicks on rows into loads, favourites, menus
 * and imports. refresh() is the hub: it asks visibleEntries() for the rows of the current tab and
 * query, hands them to the row list, picks the empty-state card and lays everything out again.
 * Changes in the library, account and processor end there too, while new artwork only repaints.
 * Typing filters at once, but cloud requests wait for a pause in timerCallback(), which also
 * drives the loading spinner. The tab strip, row list and source filter call back into the browser
 * that owns them.
 */
#include "Browser.h"

#include <cmath>

#include "AccountService.h"
#include "Analytics.h"
#include "Click.h"
#include "FactoryCatalog.h"
#include "LumoraEditor.h"
#include "Platform.h"
#include "PluginProcessor.h"
#include "StarterPresets.h"

namespace Lumora
{
namespace
{
    struct TabInfo
    {
        BrowserTab tab;
        const char* label;
    };

    // The order must follow the numeric values of BrowserTab, because updateEmptyState() and the
    // tab strip's reveal() turn a tab into an index with a cast. tabCount has to change together
    // with this table.
    const TabInfo tabInfo[] = { { BrowserTab::factory, "Factory" },
                                { BrowserTab::myPresets, "My Presets" },
                                { BrowserTab::favorited, "Favorited" },
                                { BrowserTab::featured, "Featured" },
                                { BrowserTab::newest, "New" } };
    constexpr int tabCount = 5;

    const juce::String dot = juce::String::fromUTF8 (" \xc2\xb7 ");
    const juce::String folderText = juce::String::fromUTF8 ("Documents \xe2\x80\xba Tesmar \xe2\x80\xba My Presets");

    // The tabs sit at y 10 and are 28 high, which leaves 10 below them: 10 + 28 + 10 = 48.
    constexpr int bandHeight = 48;
    constexpr int pillHeight = 28;
    constexpr float pillGap = 6.0f;
    constexpr int arrowZone = 28;
    constexpr int searchDebounceMs = 350;
    constexpr int tickMs = 33;

    juce::Font font (int weight, float size) { return Theme::font (weight, size, 0.2f); }
    juce::Colour white (juce::uint8 alpha) { return juce::Colours::white.withAlpha (alpha); }

    // Caption plus padding, and the icon with its gap when there is one.
    float preferredWidth (const DesignButton& b, float padding)
    {
        // Rounded up so that whole-pixel bounds do not cut the caption: text of 61.3 with a
        // padding of 20 and a 10-wide icon makes 97.3, so 98.
        float w = b.font.getStringWidthFloat (b.text) + padding;
        if (b.icon)
            w += 6.0f + b.iconSize.width;
        return std::ceil (w);
    }

    void setIcon (DesignButton& b, Icon icon, float w, float h)
    {
        b.icon = icon;
        b.iconSize = { w, h };
    }

    // Whether loading the file would call it damaged: unreadable, too big, or refused by the check
    // (a preset of a newer engine is still a preset).
    bool isDamagedPreset (const juce::File& file)
    {
        // The cheap tests come first, so an oversized file is not read into memory. A text that
        // resolves to nothing counts as damaged before checkPreset() is asked.
        if (! file.existsAsFile() || file.getSize() > LumoraEditor::maxPresetFileBytes)
            return true;
        const auto text = FactoryCatalog::resolveChain (file.loadFileAsString());
        return text.isEmpty() || checkPreset (text).status == PresetCheck::Status::invalid;
    }

    // Whether the list shows the folder as it is: the same files, each with the time it has now.
    bool listShowsFolder (const juce::Array<PresetEntry>& entries)
    {
        // Equal counts plus a match for each file on disk make the two sets equal, since a path
        // occurs once in a folder. If one file was removed and another added, the counts agree but
        // the lookup fails.
        const auto files = PresetLibrary::listPresetFiles (DeviceSettings::getMyPresetsFolder());
        if (files.size() != entries.size())
            return false;
        std::map<juce::String, juce::int64> shown;
        for (const auto& e : entries)
            shown[e.file.getFullPathName()] = e.time;
        for (const auto& f : files)
        {
            const auto it = shown.find (f.getFullPathName());
            if (it == shown.end() || it->second != Platform::fileTimeMs (f))
                return false;
        }
        return true;
    }

    // "a.json is damaged or incomplete" for the files an import copied that are no presets.
    juce::String damagedSentence (const juce::StringArray& names)
    {
        return names.joinIntoString (", ") + (names.size() == 1 ? " is" : " are") + " damaged or incomplete.";
    }
} // namespace

juce::String tabAnalyticsName (BrowserTab tab)
{
    // Indexed by the enum's value, so the order must match BrowserTab here as well. A value
    // outside the table gives an empty string.
    static const char* names[] = { "factory", "my_presets", "favorited", "featured", "new" };
    const int i = static_cast<int> (tab);
    return i >= 0 && i < tabCount ? juce::String (names[i]) : juce::String();
}

juce::String likesText (int likes)
{
    // Counts below 1000 are shown exactly. From there on one decimal is kept and a bare .0
    // dropped: 1500 becomes 1.5k, and 2000 becomes 2.0 and then 2k.
    if (likes < 1000)
        return juce::String (likes);
    auto text = juce::String (likes / 1000.0, 1);
    if (text.endsWith (".0"))
        text = text.dropLastCharacters (2);
    return text + "k";
}

//==================================================================================================
Browser::Browser (UIHost& h) : host (h)
{
    setWantsKeyboardFocus (false);
    // The views are built before the listeners are added further down, because the callbacks go
    // through refresh(), which uses these views without checking for null.
    tabs = std::make_unique<TabStrip> (*this);
    rows = std::make_unique<RowList> (*this);
    emptyState = std::make_unique<EmptyState>();
    toast = std::make_unique<ToastView>();
    sourceFilter = std::make_unique<SourceFilter> (*this);

    setIcon (searchButton, Icon::search, 14.0f, 14.0f);
    searchButton.cornerRadius = 15.0f;
    setIcon (closeSearchButton, Icon::close, 8.0f, 8.0f);
    closeSearchButton.cornerRadius = 4.0f;
    showFolderButton.font = font (700, 11.0f);
    showFolderButton.help = "My Presets shows the preset files in this folder, the same folder Tesmar Brevant saves to";
    showFolderButton.host = &host;
    importButton.font = font (700, 11.0f);
    setIcon (importButton, Icon::plus, 10.0f, 10.0f);
    importButton.help = juce::String::fromUTF8 ("Import a preset file from anywhere on this computer \xc2\xb7 Copies it into ") + folderText;
    importButton.host = &host;

    search.setFont (font (600, 12.0f));
    search.setColour (juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
    search.setColour (juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    search.setColour (juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    search.setColour (juce::TextEditor::textColourId, juce::Colours::white);
    search.setColour (juce::CaretComponent::caretColourId, Theme::Colours::pink);
    search.setColour (juce::TextEditor::highlightColourId, Theme::Colours::pink.withAlpha ((juce::uint8) 0x66));
    // The line in the middle of the field, and so of the search box: this framework lays the
    // line out from the top indent down, so an indent would only push it lower.
    search.setIndents (0, 0);
    search.setJustification (juce::Justification::centredLeft);
    search.addListener (this);

    // The false leaves ownership with the rows pointer, so the viewport does not delete its
    // content.
    viewport.setViewedComponent (rows.get(), false);
    // The host keeps its keyboard shortcuts: only the open search field takes the keyboard.
    viewport.setWantsKeyboardFocus (false);
    viewport.getVerticalScrollBar().setWantsKeyboardFocus (false);
    viewport.getHorizontalScrollBar().setWantsKeyboardFocus (false);
    viewport.setScrollBarsShown (true, false);
    viewport.setScrollBarThickness (6);
    viewport.getVerticalScrollBar().setColour (juce::ScrollBar::thumbColourId, Theme::Colours::hover);

    addAndMakeVisible (*tabs);
    // What is added with addChildComponent starts hidden. refresh(), the search methods and
    // showToast() decide when each of these appears.
    addChildComponent (*sourceFilter);
    addAndMakeVisible (searchButton);
    addChildComponent (search);
    addChildComponent (closeSearchButton);
    addAndMakeVisible (viewport);
    addChildComponent (*emptyState);
    addChildComponent (*toast);
    addChildComponent (showFolderButton);
    addChildComponent (importButton);

    searchButton.onClick = [this] { toggleSearch(); };
    closeSearchButton.onClick = [this] { closeSearch(); };
    toast->onClose = [this] { hideToast(); };
    // The folder is revealed as it is; showing it never creates it. Our own launcher hands the
    // file manager none of the window's descriptors.
    showFolderButton.onClick = [] { Platform::revealInFileManager (DeviceSettings::getMyPresetsFolder()); };
    importButton.onClick = [this] { importFromChooser(); };

    // Four broadcasters lead to changeListenerCallback(). The destructor has to remove this
    // listener from the same four, or a later message would reach a deleted browser.
    auto& library = host.getLibrary();
    library.addChangeListener (this);
    library.cloud->artworkChanged.addChangeListener (this);
    host.getAccount().addChangeListener (this);
    host.getProcessor().changes.addChangeListener (this);

    library.fetch (BrowserTab::factory, {});
    refresh();

    // No portable folder watch: while the tab is on screen, a look at the folder's time (one
    // file-system query; comparing the whole list with the folder costs about 10 ms at 500 files).
    // A file added, removed or renamed changes it; one rewritten in place shows when the tab opens.
    folderCheck.onTick = [this] {
        if (tab == BrowserTab::myPresets && isShowing() && Platform::fileTimeMs (DeviceSettings::getMyPresetsFolder()) != folderTime)
            catchUpWithFolder();
    };
    folderCheck.startTimer (folderCheckMs);
}

Browser::~Browser()
{
    // The listeners go first, so no change message arrives while the views are being taken apart.
    // The viewport lets go of the rows before they are deleted, and the rows go while the browser
    // is still whole, since their destructor may ask the host to take down a tip.
    auto& library = host.getLibrary();
    library.removeChangeListener (this);
    library.cloud->artworkChanged.removeChangeListener (this);
    host.getAccount().removeChangeListener (this);
    host.getProcessor().changes.removeChangeListener (this);
    search.removeListener (this);
    chooser.reset();
    sourceFilter.reset();
    toast.reset();
    emptyState.reset();
    viewport.setViewedComponent (nullptr, false);
    rows.reset();
}

bool Browser::isOffline() const
{
    // Only cloud tabs can be offline in this sense; the local ones keep their rows without a
    // connection. Without a stored token the answer is false even if the account is offline, so a
    // signed-out user gets the other cards instead.
    if (! isCloudTab (tab))
        return false;
    const auto s = host.getAccount().snapshot();
    return s.offline && (s.hasRefreshToken || s.hasTesmarToken);
}

bool Browser::isSearchingCommunity() const
{
    // True once the open field holds more than spaces on a cloud tab. Three things hang on it: the
    // source filter hides, the current tab's pill loses its fill, and a selected preset is
    // reported as found in a community search.
    return searchOpen && search.getText().trim().isNotEmpty() && isCloudTab (tab);
}

juce::Array<PresetEntry> Browser::visibleEntries() const
{
    // The list is built in two steps: first the rows of the tab, or the shared search result on a
    // cloud tab with a query, then one text filter over whatever was gathered. Offline returns
    // before either, and the empty list brings up the offline card.
    juce::Array<PresetEntry> out;
    if (isOffline())
        return out;

    auto& library = host.getLibrary();
    const auto query = search.getText().trim();

    // With sourceRule on, only presets whose source is "plugin" pass. Favourites are added without
    // it, so the source setting cannot hide something the user has marked.
    const auto addList = [&] (CloudList list, bool sourceRule) {
        const auto copy = library.cloud->get (list);
        for (const auto& p : copy.presets)
            if (! sourceRule || p.source == "plugin")
                out.add (library.entryForCloud (p));
    };

    if (isCloudTab (tab) && query.isNotEmpty())
    {
        const auto results = library.cloud->get (CloudList::search);
        // A list for another query is a search still running or a stale one.
        if (results.query != query)
            return out;
        for (const auto& p : results.presets)
            out.add (library.entryForCloud (p));
    }
    else
    {
        switch (tab)
        {
            case BrowserTab::factory:
                // Starter presets come before the pack presets, each in the order of its table.
                // Only the record is filled in; the cloud and file fields keep their defaults.
                for (const auto* records : { &StarterPresets::all(), &FactoryCatalog::packPresets() })
                    for (const auto& r : *records)
                    {
                        PresetEntry e;
                        e.record = r;
                        out.add (e);
                    }
                break;
            case BrowserTab::myPresets:
                out = library.entries;
                break;
            case BrowserTab::favorited:
                addList (CloudList::favorited, false);
                break;
            case BrowserTab::featured:
            case BrowserTab::newest:
                addList (cloudListOf (tab), library.settings->getBool (SettingsKeys::brevantPresetsOnly, true));
                break;
        }
    }

    // This also runs over search results from the cloud, so a result is dropped unless its name,
    // author and description, joined by spaces, contain the query as one run of text. Case is
    // ignored: "warm" finds "Warm Lead", but "lead warm" does not.
    if (query.isNotEmpty())
    {
        const auto needle = query.toLowerCase();
        juce::Array<PresetEntry> kept;
        for (const auto& e : out)
            if ((e.record.name + " " + e.record.author + " " + e.record.description).toLowerCase().contains (needle))
                kept.add (e);
        out.swapWith (kept);
    }
    return out;
}

// Rebuilds all that is on show from the current tab, query and account. Visibility is set before
// resized() runs, because the layout gives room only to what is visible, and the empty-state card
// needs the number of rows.
void Browser::refresh()
{
    const auto entries = visibleEntries();
    const int count = entries.size();
    const bool offline = isOffline();
    const bool cloud = isCloudTab (tab);

    searchButton.setVisible (! (cloud && offline));
    search.setTextToShowWhenEmpty (cloud ? "Name, creator or description" : "Name", white (0x73));
    showFolderButton.setVisible (tab == BrowserTab::myPresets);
    importButton.setVisible (tab == BrowserTab::myPresets);
    sourceFilter->setVisible ((tab == BrowserTab::featured || tab == BrowserTab::newest) && ! offline && ! isSearchingCommunity());
    sourceFilter->repaint();

    // Done before the rows change: a tip on screen, or one still waiting for its delay, is tied to
    // a row number that may mean another preset afterwards.
    rows->resetHover();
    rows->entries = entries;
    // This height is what the viewport scrolls over, kept at 1 when there are no rows. The width
    // is left to resized().
    rows->setSize (rows->getWidth(), juce::jmax (1, rowHeight * count));
    rows->repaint();

    updateEmptyState (count);
    tabs->update();
    resized();
    repaint();
}

void Browser::updateEmptyState (int count)
{
    // The tests below run from the broadest cause to the narrowest: no connection, no service, a
    // request under way or failed, a query without hits, and last a list that is empty by itself.
    // Their order matters: with the query tests first, a failed request would read as a search
    // without matches.
    emptyState->setVisible (count == 0);
    if (count != 0)
        return;

    auto& library = host.getLibrary();
    const auto query = search.getText().trim();
    const int status = library.getStatus (tab, query);
    const auto colour = white (0xb2);
    const auto label = juce::String (tabInfo[static_cast<int> (tab)].label);
    const bool cloud = isCloudTab (tab);
    auto& card = *emptyState;

    // For use after card.set(), which hides both buttons. A case that does not call this leaves
    // the card without a button.
    const auto withButton = [&card] (const juce::String& caption, std::function<void()> action) {
        card.button.configure (DesignButton::Style::light, caption);
        card.button.onClick = std::move (action);
        card.button.setVisible (true);
    };
    const auto clearSearch = [this] {
        search.clear();
        refresh();
    };

    if (cloud && isOffline())
    {
        card.set (Icon::offline, colour, label + " needs a connection", "Your files in My Presets and every factory preset still work offline.", false);
        withButton ("Retry", [this] { host.getAccount().requestSessionCheck(); });
    }
    else if (cloud && ! hasCloudService())
        card.set (Icon::offline, colour, "No cloud service",
                  "This build of Lumora has no cloud service. Your files in My Presets and every factory preset still work.", false);
    else if (status == PresetCloud::loading && query.isNotEmpty())
        card.set (Icon::search, colour, "Searching community presets", {}, false);
    else if (status == PresetCloud::loading)
        card.set (Icon::cloud, colour, "Loading presets", {}, false);
    else if (status == PresetCloud::failed)
    {
        card.set (Icon::offline, colour, "Couldn't reach Tesmar", "Check your connection and try again.", false);
        // Tab and query are read when the button is pressed, not when the card was made.
        withButton ("Try Again", [this] {
            host.getLibrary().fetch (tab, search.getText().trim());
            refresh();
        });
    }
    else if (query.isNotEmpty() && tab == BrowserTab::myPresets)
    {
        card.set (Icon::search, colour, "Nothing in My Presets matches", "Try another name.", false);
        withButton ("Clear Search", clearSearch);
    }
    else if (query.isNotEmpty() && tab == BrowserTab::factory)
    {
        card.set (Icon::search, colour, "No factory presets match", "Try another name.", false);
        withButton ("Clear Search", clearSearch);
    }
    else if (query.isNotEmpty())
    {
        card.set (Icon::search, colour, "No community presets match", "Try another name or creator.", false);
        withButton ("Clear Search", clearSearch);
    }
    else if (tab == BrowserTab::favorited)
        card.set (Icon::heart, colour, "No favorites yet", "Favorite a preset here or in the Tesmar app and it shows up in this list.", false);
    else if (tab == BrowserTab::myPresets)
    {
        card.set (Icon::file, colour, "No presets yet",
                  "My Presets shows the preset files in " + folderText + ". Save one there from Tesmar Brevant, or import a file.", true);
        withButton ("Import File", [this] { importFromChooser(); });
        card.link.configure (DesignButton::Style::link, juce::String::fromUTF8 ("Get Tesmar Brevant \xe2\x80\xba"));
        card.link.font = font (700, 12.0f);
        card.link.onClick = [this] { host.openBrevantLink ("empty_my_presets"); };
        card.link.setVisible (true);
    }
    else if ((tab == BrowserTab::featured || tab == BrowserTab::newest) && library.showsOnlyBrevantPresets())
    {
        card.set (Icon::search, colour, "No presets made in Brevant yet",
                  "Presets published from Tesmar Brevant show up here. Choose All to see the Tesmar app's too.", false);
        withButton ("Show All", [this] { chooseSource (false); });
    }
    else
        card.set (Icon::search, colour, "Nothing here yet", "Presets from the Tesmar community show up here.", false);

    // set() laid the card out while both buttons were hidden. Their fonts and visibility are
    // settled only now, so it has to be laid out again.
    card.button.font = font (700, 12.0f);
    card.resized();
}

//==================================================================================================
void Browser::toggleSearch()
{
    // The old state is kept because closing has more to do than opening: the query is emptied, so
    // refresh() brings back the whole list, and the next search counts as a new one.
    const bool wasOpen = searchOpen;
    searchOpen = ! searchOpen;
    if (wasOpen)
    {
        search.clear();
        searchStarted = false;
    }
    search.setVisible (searchOpen);
    closeSearchButton.setVisible (searchOpen);
    resized();
    refresh();
    // The field can take the keyboard only once it is visible and on screen, so this comes after
    // setVisible().
    if (searchOpen && search.isShowing())
        search.grabKeyboardFocus();
}

// Closes whatever the state was, unlike toggleSearch(), so Escape and the close button need no
// test of their own.
void Browser::closeSearch()
{
    searchOpen = false;
    search.clear();
    searchStarted = false;
    search.setVisible (false);
    closeSearchButton.setVisible (false);
    resized();
    refresh();
}

void Browser::textEditorTextChanged (juce::TextEditor&)
{
    // Local tabs filter with each keystroke. On a cloud tab the rows go at once while the stored
    // search result is for another query, and come back when the matching one has arrived.
    refresh();
    // searchStarted limits the event to one per search: typing three letters reports once, and
    // emptying the field arms it again.
    const auto q = search.getText().trim();
    if (q.isEmpty())
        searchStarted = false;
    else if (! searchStarted)
    {
        searchStarted = true;
        const char* scope = tab == BrowserTab::factory ? "factory" : tab == BrowserTab::myPresets ? "my_presets" : "community";
        track ("search", juce::NamedValueSet { { "scope", scope } });
    }
    if (isCloudTab (tab))
    {
        // Typing restarts the wait, so one request goes out once the user pauses.
        searchDeadline = (juce::int64) juce::Time::getMillisecondCounter() + searchDebounceMs;
        startTimer (tickMs);
    }
}

void Browser::textEditorEscapeKeyPressed (juce::TextEditor&)
{
    // The search keeps the focus while a menu is open: Escape closes the menu first.
    if (host.isPopupShown())
        host.closePopup();
    else
        closeSearch();
}

void Browser::timerCallback()
{
    // One timer serves two jobs, the waiting search request and the spinner of a loading row, and
    // it stops only when neither is left. With a wait of 350 ms and a tick of 33 ms, the request
    // goes out roughly 350 to 385 ms after the last keystroke.
    if (searchDeadline != 0 && (juce::int64) juce::Time::getMillisecondCounter() >= searchDeadline)
    {
        searchDeadline = 0;
        host.getLibrary().fetch (tab, search.getText().trim());
    }
    if (pendingId.isNotEmpty())
        rows->repaint();
    else if (searchDeadline == 0)
        stopTimer();
}

void Browser::catchUpWithFolder()
{
    auto& library = host.getLibrary();
    // Taken first: a change during the comparison is seen at the next look.
    folderTime = Platform::fileTimeMs (DeviceSettings::getMyPresetsFolder());
    // The rescan's broadcast refreshes the rows.
    if (! listShowsFolder (library.entries))
        library.rescanLocalFiles();
}

// Leaves the old tab's state behind: query, search field, toast and scroll position are all reset.
// Opening the tab that is already open does the same and asks for its list again.
void Browser::openTab (BrowserTab newTab)
{
    tab = newTab;
    if (tab == BrowserTab::myPresets)
        catchUpWithFolder();
    searchStarted = false;
    tabs->reveal (newTab, true);
    search.clear();
    searchOpen = false;
    searchStarted = false;
    search.setVisible (false);
    closeSearchButton.setVisible (false);
    resized();
    refresh();
    hideToast();
    viewport.setViewPosition (0, 0);
    // The refresh after it draws anything fetch() may have changed at once, without waiting for a
    // change message.
    host.getLibrary().fetch (newTab, {});
    refresh();
}

void Browser::chooseSource (bool onlyBrevant)
{
    // What is shown and what is stored are compared separately. The first test ends the method if
    // the view already filters this way; the second writes the setting and announces it only if
    // the stored value, true when absent, differs. The change message is delivered later, so the
    // refresh at the end shows the new rows at once.
    auto& library = host.getLibrary();
    if (onlyBrevant == library.showsOnlyBrevantPresets())
        return;
    if (library.settings->getBool (SettingsKeys::brevantPresetsOnly, true) != onlyBrevant)
    {
        library.settings->setBool (SettingsKeys::brevantPresetsOnly, onlyBrevant);
        library.sendChangeMessage();
    }
    track ("source_filter", juce::NamedValueSet { { "filter", onlyBrevant ? "brevant" : "all" }, { "tab", tabAnalyticsName (tab) } });
    viewport.setViewPosition (0, 0);
    refresh();
}

void Browser::importFromChooser()
{
    // When importFileChooser is set, it takes the place of the system dialog and delivers its
    // files to the same method. Both ways hold a SafePointer, since the answer may come after the
    // browser is gone.
    if (importFileChooser)
    {
        importFileChooser ([safe = juce::Component::SafePointer<Browser> (this)] (const juce::Array<juce::File>& files) {
            if (safe != nullptr)
                safe->importFiles (files);
        });
        return;
    }
    // Kept as a member because launchAsync() returns at once and the dialog lives only as long as
    // this object. A local one would close it again at the end of the method.
    chooser = std::make_unique<juce::FileChooser> ("Import Presets", juce::File::getSpecialLocation (juce::File::userHomeDirectory), "*.json");
    const auto chooserFlags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles
                       | juce::FileBrowserComponent::canSelectMultipleItems;
    juce::Component::SafePointer<Browser> safe (this);
    chooser->launchAsync (chooserFlags, [safe] (const juce::FileChooser& fc) {
        if (safe != nullptr)
            safe->importFiles (fc.getResults());
    });
}

void Browser::importFiles (const juce::Array<juce::File>& files)
{
    // An empty list is what a cancelled dialog gives, and then not even the tab changes.
    if (files.isEmpty())
        return;

    const auto folder = DeviceSettings::getMyPresetsFolder();
    juce::Array<PresetEntry> imported;
    juce::StringArray failed;

    // The folder is created here if needed. If that fails, all the files count as failed and the
    // toast below names them.
    if (! folder.isDirectory() && ! folder.createDirectory().wasOk())
    {
        for (const auto& f : files)
            failed.add (f.getFileName());
    }
    else
    {
        for (const auto& f : files)
        {
            if (f.existsAsFile() && f.hasFileExtension ("json"))
            {
                // The file system decides whether this is the same folder: on Linux a folder
                // differing only in case is another folder, and its file must be copied.
                const bool alreadyThere = f.getParentDirectory() == folder;
                // A name that is taken gets a number in brackets, so nothing is overwritten: with
                // lead.json in the folder, another lead.json is copied as lead (2).json. A file
                // chosen from the folder itself stays where it is and still counts as imported.
                const auto target = alreadyThere ? f : folder.getNonexistentChildFile (f.getFileNameWithoutExtension(), ".json", true);
                if (alreadyThere || f.copyFileTo (target))
                {
                    imported.add (PresetLibrary::entryForFile (target));
                    continue;
                }
            }
            failed.add (f.getFileName());
        }
        host.getLibrary().rescanLocalFiles();
    }

    if (! imported.isEmpty())
        track ("preset_import", juce::NamedValueSet { { "count", imported.size() } });
    // Has to come before the toasts below, because openTab() hides the toast.
    openTab (BrowserTab::myPresets);

    // One file alone is loaded, and the load says when it is no preset; of several, the toast
    // names those that are not.
    if (failed.isEmpty() && imported.size() == 1)
        return host.loadEntry (imported.getReference (0));
    juce::StringArray damaged;
    for (const auto& e : imported)
        if (isDamagedPreset (e.file))
            damaged.add (e.file.getFileName());

    // Failed files are not in the folder, while damaged ones were copied or already there but do
    // not pass the preset check. When an import has both, a single toast tells of them, since the
    // view holds one toast at a time.
    if (! failed.isEmpty())
    {
        Toast t;
        t.kind = 0;
        t.title = "Couldn't import " + failed.joinIntoString (", ");
        t.message = "Only preset files saved by Tesmar Brevant (.json) can be imported.";
        if (! damaged.isEmpty())
            t.message << " Of those copied, " << damagedSentence (damaged);
        t.action2Label = "Dismiss";
        showToast (t);
    }
    else if (! damaged.isEmpty())
    {
        Toast t;
        t.kind = 0;
        const bool one = damaged.size() == 1;
        t.title = damaged.joinIntoString (", ") + (one ? " isn't a preset" : " aren't presets");
        t.message = juce::String (one ? "It was copied into My Presets, but it is" : "They were copied into My Presets, but they are")
                    + " damaged or incomplete. Ask the person who sent " + (one ? "it" : "them") + " for a new copy.";
        showToast (t);
    }
}

void Browser::setPendingLoad (const juce::String& id)
{
    // An empty id ends the loading mark. The timer is not stopped here: its next tick finds no id
    // and stops it, unless a search request is still waiting.
    pendingId = id;
    rows->repaint();
    if (id.isNotEmpty())
        startTimer (tickMs);
}

void Browser::markLoadError (const juce::String& id, PresetCheck::Status status)
{
    // One status per preset id, the latest replacing the earlier. refresh() and openTab() leave it
    // alone, so the row is still marked when the user comes back to its tab.
    loadErrors[id] = status;
    rows->repaint();
    // The row was just clicked and is still under the pointer: its help says what happened.
    if (rows->hoverRow >= 0)
        rows->showHelp();
}

void Browser::clearLoadError (const juce::String& id)
{
    // erase() returns how many entries it removed, so clearing a preset that had no error costs no
    // repaint.
    if (loadErrors.erase (id) != 0)
    {
        rows->repaint();
        if (rows->hoverRow >= 0)
            rows->showHelp();
    }
}

void Browser::showToast (const Toast& t)
{
    // The toast must be visible before resized(), which places it only then. The separate
    // toast->resized() is needed because equal bounds do not trigger one, and the new toast may
    // show other buttons than the last.
    toast->set (t);
    toast->setVisible (true);
    resized();
    toast->resized();
}

void Browser::hideToast() { toast->setVisible (false); }

void Browser::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // Artwork changes no rows, so a repaint is enough. An account change can alter what a cloud
    // tab may show, so the list is fetched again with the current query. What remains is the
    // library, whose lists are the rows, and the processor, whose current preset decides which row
    // is marked as loaded.
    auto& library = host.getLibrary();
    if (source == &library.cloud->artworkChanged)
        rows->repaint();
    else if (source == &host.getAccount())
    {
        library.fetch (tab, search.getText().trim());
        refresh();
    }
    else
        refresh();
}

void Browser::reportSelection (const PresetEntry& entry) const
{
    auto props = analyticsProperties (entry);
    props.set ("list", tabAnalyticsName (tab));
    // The search value tells how the row was found: none without a query, community for a cloud
    // search, and local when the text only filtered a local tab.
    const bool none = ! searchOpen || search.getText().trim().isEmpty();
    props.set ("search", none ? "none" : isSearchingCommunity() ? "community" : "local");
    props.set ("outcome", "loaded");
    track ("preset_select", props);
}

std::vector<PresetMenu::Item> Browser::menuFor (const PresetEntry& entry) const
{
    // An entry that is neither a local file nor a cloud preset gives an empty list. The callers
    // rely on this: without items there is no menu button, no highlight on it and no popup.
    std::vector<PresetMenu::Item> items;
    // Actions hold copies, so they stay valid once the rows have changed.
    if (entry.origin == PresetEntry::localFile)
    {
        const auto file = entry.file;
        items.push_back ({ "Show in Folder", [file] { Platform::revealInFileManager (file); }, false, false });
        auto* h = &host;
        items.push_back ({ "Move to Trash", [h, entry] { h->moveToTrash (entry); }, true, true });
    }
    else if (entry.cloud.id.isNotEmpty())
    {
        auto* h = &host;
        items.push_back ({ juce::String::fromUTF8 ("Save As\xe2\x80\xa6"), [h, entry] { h->saveAs (entry); }, false, false });
    }
    return items;
}

void Browser::showPresetMenu (const PresetEntry& entry, juce::Point<int> position)
{
    auto items = menuFor (entry);
    if (items.empty())
        return;
    auto menu = std::make_unique<PresetMenu>();
    menu->title = entry.record.name;
    // The height is taken while the items are still here, before the next line moves them into the
    // menu.
    menu->setSize (PresetMenu::width, PresetMenu::heightFor (items));
    menu->items = std::move (items);
    auto* h = &host;
    menu->onClose = [h] { h->closePopup(); };
    // The row list may be gone, or another row's menu open, by the time this menu is deleted.
    juce::WeakReference<RowList> list (rows.get());
    const auto id = entry.record.id;
    menu->onDeleted = [list, id] {
        if (auto* l = list.get(); l != nullptr && l->menuOpenId == id)
        {
            l->menuOpenId = {};
            l->repaint();
        }
    };
    host.showPopup (std::move (menu), position);
    // Set only after showPopup(). If that call deletes an earlier menu of the same row, the
    // earlier menu's onDeleted finds its own id and clears it, which would wipe a value set
    // beforehand.
    rows->menuOpenId = id;
    rows->repaint();
}

//==================================================================================================
void Browser::resized()
{
    // The layout runs from the top down, with y as the next free line and rest as the height left.
    // Each optional row takes its height, capped by rest, and hands on the remainder, so in a low
    // browser rest reaches 0 but does not go below it.
    const int W = getWidth(), H = getHeight();
    const int top = juce::jmin (H, bandHeight);
    int f = juce::jmax (0, juce::jmax (8, W - 10) - 8);

    if (searchButton.isVisible())
    {
        // With W = 400 and enough height, f starts at 382 and the button lands at x 362, y 9. The
        // tabs then get 382 - 30 - 4 = 348 pixels and end at 358, four short of the button.
        const int s = juce::jmin (f, 30);
        searchButton.setBounds (juce::jmax (8, W - 10) + 2 - s - (30 - s) / 2, 10 + (juce::jmax (10, top - 10) - 40) / 2, 30, 30);
        f -= s;
        f -= juce::jmin (f, 4);
    }
    tabs->setBounds (10, 10, f, pillHeight);

    int y = top, rest = juce::jmax (0, H - top);

    if (searchOpen)
    {
        // The row is 42 high, a box of 32 and a gap of 10. From the left come the icon, the scope
        // chip at x 40, the field 8 pixels after the chip, and a zone of 28 for the close button.
        // With W = 400 and a chip of 60, the field starts at 108 and is 400 - 20 - 60 - 28 - 38 =
        // 254 wide, ending at 362 where that zone begins.
        const int rh = juce::jmin (rest, 42);
        searchBox = { 10.0f, (float) y, (float) juce::jmax (0, W - 20), (float) (juce::jmax (10, rh) - 10) };
        const int c = juce::jmax (0, juce::jmin (W - 20, 28));
        const int closeY = y + (juce::jmax (10, rh) - 32) / 2;
        closeSearchButton.setBounds (W - 10 - c + (c - 22) / 2, closeY, 22, 22);
        const auto scope = tab == BrowserTab::factory ? "Factory" : tab == BrowserTab::myPresets ? "My Presets" : "All Community";
        const float chipW = font (700, 10.0f).getStringWidthFloat (scope) + 14.0f;
        scopeChip = { searchBox.getX() + 30.0f, searchBox.getCentreY() - 9.0f, chipW, 18.0f };
        int ew = W - 20 - juce::roundToInt (chipW) - c - 38;
        int ex = juce::roundToInt (chipW) + 48;
        if (ew < 0)
        {
            ex += -ew / 2;
            ew = 0;
        }
        search.setBounds (ex, closeY, ew, 22);
        y += rh;
        rest -= rh;
    }

    // Cleared first, since the size of this rectangle is all that paint() tests: with the import
    // row hidden it stays empty and no folder line is drawn.
    folderLink = {};
    if (importButton.isVisible())
    {
        const int rh = juce::jmin (rest, 38);
        const int avail = juce::jmax (0, W - 20);
        int iw = (int) preferredWidth (importButton, 20.0f);
        int sw = (int) preferredWidth (showFolderButton, 18.0f);
        if (iw + 6 + sw > avail)
        {
            // Shrink both to fit what is there, each keeping its share.
            const float k = avail / (float) juce::jmax (1, iw + 6 + sw);
            iw = (int) (iw * k);
            sw = (int) (sw * k);
        }
        importButton.setBounds (W - 10 - iw, y, iw, 28);
        showFolderButton.setBounds (importButton.getX() - 6 - sw, y, sw, 28);
        folderLink = { 10.0f, (float) y, (float) juce::jmax (0, showFolderButton.getX() - 8 - 10), (float) (juce::jmax (10, rh) - 10) };
        y += rh;
        rest -= rh;
    }

    if (sourceFilter->isVisible())
    {
        const int rh = juce::jmin (rest, 38);
        // The 6 is the inset of 3 pixels on both sides of the segments, which segmentAt() and the
        // filter's paint() count in as well.
        const int w = juce::jmin (juce::roundToInt (sourceFilter->segmentWidth (false) + sourceFilter->segmentWidth (true) + 6.0f), W - 20);
        sourceFilter->setBounds (10, y + 1, juce::jmax (0, w), 26);
        y += rh;
        rest -= rh;
    }

    viewport.setBounds (0, y, W, juce::jmax (0, rest));
    // Only the width follows the viewport, less the scroll bar when that is shown. The height is
    // refresh()'s business, since it depends on the number of rows.
    rows->setSize (viewport.getMaximumVisibleWidth(), rows->getHeight());
    emptyState->setBounds (10, y, juce::jmax (0, W - 20), juce::jmax (10, rest) - 10);

    if (toast->isVisible())
    {
        // The toast floats over the list, 10 pixels above the bottom edge, and takes no room from
        // the rows. Its text wraps with the width, so the height is asked for at each layout.
        const int th = toast->heightFor (W);
        toast->setBounds (10, H - th - 10, juce::jmax (0, W - 20), th);
    }
}

void Browser::paint (juce::Graphics& g)
{
    g.setColour (Theme::Colours::panel);
    g.fillRoundedRectangle (getLocalBounds().toFloat(), 5.0f);

    // searchBox, scopeChip and folderLink are worked out in resized() and only read here, which
    // keeps the drawn parts in line with the field and buttons placed there. A change of tab or
    // search state therefore has to pass through resized() before it is painted.
    if (searchOpen)
    {
        g.setColour (Theme::Colours::raised2);
        g.fillRoundedRectangle (searchBox, 5.0f);
        Icons::draw (g, Icon::search, { searchBox.getX() + 10.0f, searchBox.getCentreY() - 6.0f, 12.0f, 12.0f }, white (0x80));
        g.setColour (white (0x1a));
        g.fillRoundedRectangle (scopeChip, 9.0f);
        g.setColour (white (0xcc));
        g.setFont (font (700, 10.0f));
        const auto scope = tab == BrowserTab::factory ? "Factory" : tab == BrowserTab::myPresets ? "My Presets" : "All Community";
        g.drawText (scope, scopeChip, juce::Justification::centred, true);
    }

    if (folderLink.getWidth() > 0.0f && folderLink.getHeight() > 0.0f)
    {
        Icons::draw (g, Icon::folder, { folderLink.getX(), folderLink.getCentreY() - 5.5f, 13.0f, 11.0f }, white (0x99));
        g.setColour (white (0x99));
        g.setFont (font (600, 11.0f));
        g.drawText (folderLink.getWidth() < 200.0f ? juce::String ("My Presets folder") : folderText,
                    folderLink.withTrimmedLeft (20.0f), juce::Justification::centredLeft, true);
    }
}

//==================================================================================================
Browser::TabStrip::TabStrip (Browser& owner) : browser (owner) {}
Browser::TabStrip::~TabStrip() { stopTimer(); }

// The 26 is a padding of 13 on each side of the label; paint() starts the text 13 pixels in.
float Browser::TabStrip::pillWidth (int index) const { return font (700, 12.0f).getStringWidthFloat (tabInfo[index].label) + 26.0f; }

float Browser::TabStrip::pillLeft (int index) const
{
    // The position within the whole strip, before scrolling; drawing and hit tests subtract scroll
    // from it. With the first two pills 70 and 90 wide, the third starts at 70 + 6 + 90 + 6 = 172.
    float x = 0.0f;
    for (int j = 0; j < index; ++j)
        x += pillWidth (j) + pillGap;
    return x;
}

float Browser::TabStrip::maxScroll() const
{
    // The last pill's right edge is the length of the strip. If that is 420 in a width of 300, the
    // strip can scroll by 120; if all the pills fit, by 0.
    const float total = pillLeft (tabCount - 1) + pillWidth (tabCount - 1);
    return juce::jmax (0.0f, (float) juce::roundToInt (total) - (float) getWidth());
}

void Browser::TabStrip::update()
{
    // A wider strip has less to scroll, so both positions are limited again: with 420 of pills,
    // growing from 300 to 400 brings a scroll of 120 down to 20.
    const float m = maxScroll();
    scroll = juce::jlimit (0.0f, m, scroll);
    targetScroll = juce::jlimit (0.0f, m, targetScroll);
    repaint();
}

void Browser::TabStrip::reveal (BrowserTab t, bool animate)
{
    // Moves the strip when the tab has less than 60 pixels free on one side, room for the arrow
    // and its fade, which take 56. It measures from targetScroll, so a call during an animation
    // builds on where the strip is heading. With a target of 0, W = 300 and an 80-wide pill at
    // 280, 280 + 80 + 60 = 420 is beyond 300 and next becomes 120. Values past either end are
    // limited in scrollTo().
    const int i = static_cast<int> (t);
    const float l = pillLeft (i), w = pillWidth (i), target = targetScroll, W = (float) getWidth();
    float next = target;
    if (target > l - 60.0f)
        next = l - 60.0f;
    else if (l + w + 60.0f > target + W)
        next = l + w + 60.0f - W;
    scrollTo (next, animate && isShowing());
}

void Browser::TabStrip::scrollTo (float x, bool animate)
{
    targetScroll = juce::jlimit (0.0f, maxScroll(), x);
    if (animate)
    {
        // A running timer is left alone: it reads targetScroll at each tick and so turns towards
        // the new target by itself.
        if (! isTimerRunning())
            startTimer (16);
        return;
    }
    stopTimer();
    scroll = targetScroll;
    repaint();
}

void Browser::TabStrip::timerCallback()
{
    // Each tick covers 30 per cent of the distance left, so the strip slows down as it arrives:
    // from 0 to 100 it passes 30, 51 and 65.7. Steps of this kind only creep up on the target, so
    // within half a pixel it is set exactly and the timer ends.
    scroll += (targetScroll - scroll) * 0.3f;
    if (std::abs (targetScroll - scroll) < 0.5f)
    {
        scroll = targetScroll;
        stopTimer();
    }
    repaint();
}

void Browser::TabStrip::resized()
{
    // Limits first, since reveal() starts from targetScroll, which may be out of range for the new
    // width. There is no animation here, so the strip does not glide behind while its size
    // changes.
    update();
    reveal (browser.tab, false);
}

int Browser::TabStrip::arrowAt (juce::Point<float> p) const
{
    // Gives -1 for the left arrow, 1 for the right and 0 for neither. The half-pixel tests are the
    // same as in paint(), so an arrow reacts only while it is drawn.
    if (p.y < 0.0f || p.y >= (float) arrowZone)
        return 0;
    if (scroll > 0.5f && p.x >= 0.0f && p.x < (float) arrowZone)
        return -1;
    if (scroll < maxScroll() - 0.5f && p.x >= (float) (getWidth() - arrowZone) && p.x < (float) getWidth())
        return 1;
    return 0;
}

std::optional<BrowserTab> Browser::TabStrip::tabAt (juce::Point<float> p) const
{
    if (p.y < 0.0f || p.y >= (float) pillHeight)
        return std::nullopt;
    // The 6-pixel gaps between the pills belong to no tab. Since each pill excludes its right
    // edge, a point matches one pill at the most.
    for (int i = 0; i < tabCount; ++i)
    {
        const float x = pillLeft (i) - scroll;
        if (p.x >= x && p.x < x + pillWidth (i))
            return tabInfo[i].tab;
    }
    return std::nullopt;
}

void Browser::TabStrip::mouseMove (const juce::MouseEvent& e)
{
    const auto p = e.position;
    const int arrow = arrowAt (p);
    // An arrow lies over the pills, so the tabs are asked only when no arrow is hit. Away from the
    // tabs hoverTab keeps its last value and hoverOnTab tells whether it counts, which is why
    // paint() tests both.
    const auto t = arrow == 0 ? tabAt (p) : std::nullopt;
    const bool onTab = t.has_value();
    const int hover = onTab ? static_cast<int> (*t) : hoverTab;
    if (arrow != hoverArrow || onTab != hoverOnTab || hover != hoverTab)
    {
        hoverArrow = arrow;
        hoverOnTab = onTab;
        hoverTab = hover;
        repaint();
    }
    setMouseCursor (arrow != 0 || onTab ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
}

void Browser::TabStrip::mouseExit (const juce::MouseEvent&)
{
    hoverOnTab = false;
    hoverArrow = 0;
    repaint();
}

void Browser::TabStrip::mouseUp (const juce::MouseEvent& e)
{
    if (! isClick (e))
        return;
    // An arrow click moves by the width less 120, so part of the old view stays in sight, and by
    // 60 at the least: a strip of 300 moves by 180. Starting from targetScroll below lets quick
    // clicks add up while the animation is still running.
    const float step = juce::jmax (60.0f, (float) getWidth() - 120.0f);
    const int arrow = arrowAt (e.position);
    if (arrow != 0)
    {
        scrollTo (targetScroll + (float) arrow * step, true);
        return;
    }
    if (const auto t = tabAt (e.position))
    {
        track ("tab_open", juce::NamedValueSet { { "tab", tabAnalyticsName (*t) } });
        browser.openTab (*t);
    }
}

void Browser::TabStrip::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    // The stronger axis wins, so an ordinary vertical wheel moves the strip sideways. A delta of
    // 0.1 makes 20 pixels. The move starts from the position on screen and ends any animation,
    // which would otherwise go on pulling the strip.
    const float d = std::abs (wheel.deltaX) > std::abs (wheel.deltaY) ? wheel.deltaX : wheel.deltaY;
    targetScroll = juce::jlimit (0.0f, maxScroll(), scroll - 200.0f * d);
    stopTimer();
    scroll = targetScroll;
    repaint();
}

void Browser::TabStrip::paint (juce::Graphics& g)
{
    // A search on a cloud tab covers the whole community and not just the open tab, so the current
    // pill then has an outline in place of its white fill.
    const bool searching = browser.isSearchingCommunity();
    g.setFont (font (700, 12.0f));
    for (int i = 0; i < tabCount; ++i)
    {
        const float x = pillLeft (i) - scroll, w = pillWidth (i);
        const bool current = tabInfo[i].tab == browser.tab;
        const bool active = current && ! searching;
        g.setColour (active ? juce::Colours::white : hoverOnTab && hoverTab == i ? Theme::Colours::hover : Theme::Colours::raised2);
        g.fillRoundedRectangle (x, 0.0f, w, 28.0f, 14.0f);
        if (current && searching)
        {
            g.setColour (white (0xb2));
            g.drawRoundedRectangle (x + 0.75f, 0.75f, juce::jmax (0.0f, w - 1.5f), 26.5f, 13.25f, 1.5f);
        }
        g.setColour (active ? juce::Colours::black : juce::Colours::white);
        g.drawText (tabInfo[i].label, juce::Rectangle<float> (x + 13.0f, 0.0f, w - 13.0f, 28.0f), juce::Justification::centredLeft, true);
    }
    // The arrows are painted after the pills because they have to cover those beneath them.
    if (scroll > 0.5f)
        paintArrow (g, -1);
    if (scroll < maxScroll() - 0.5f)
        paintArrow (g, 1);
}

void Browser::TabStrip::paintArrow (juce::Graphics& g, int direction) const
{
    const float W = (float) getWidth(), H = (float) getHeight();
    const auto panel = Theme::Colours::panel;
    if (direction < 0)
    {
        // The panel colour is solid up to 28 pixels, the width of the circle, and fades out by 56,
        // so pills vanish under the arrow without a hard edge. The right side mirrors this.
        g.setGradientFill (juce::ColourGradient (panel, 28.0f, 0.0f, panel.withAlpha (0.0f), 56.0f, 0.0f, false));
        g.fillRect (0.0f, 0.0f, 56.0f, H);
        g.setColour (hoverArrow == -1 ? Theme::Colours::hover : Theme::Colours::raised2);
        g.fillEllipse (0.0f, 0.0f, 28.0f, 28.0f);
        Icons::draw (g, Icon::chevronLeft, { 11.0f, 9.0f, 6.0f, 10.0f }, juce::Colours::white);
    }
    else
    {
        g.setGradientFill (juce::ColourGradient (panel, W - 28.0f, 0.0f, panel.withAlpha (0.0f), W - 56.0f, 0.0f, false));
        g.fillRect (W - 56.0f, 0.0f, 56.0f, H);
        g.setColour (hoverArrow == 1 ? Theme::Colours::hover : Theme::Colours::raised2);
        g.fillEllipse (W - 28.0f, 0.0f, 28.0f, 28.0f);
        Icons::draw (g, Icon::chevronRight, { W - 17.0f, 9.0f, 6.0f, 10.0f }, juce::Colours::white);
    }
}

//==================================================================================================
Browser::SourceFilter::SourceFilter (Browser& owner) : browser (owner) {}
Browser::SourceFilter::~SourceFilter() = default;

float Browser::SourceFilter::segmentWidth (bool brevant) const
{
    // The 22 is a padding of 11 on each side, and the 18 makes room for the 12-wide icon and a gap
    // of 6 after it.
    return font (700, 11.0f).getStringWidthFloat (brevant ? "Made in Brevant" : "All") + 22.0f + (brevant ? 18.0f : 0.0f);
}

int Browser::SourceFilter::segmentAt (juce::Point<float> p) const
{
    const float W = (float) getWidth(), H = (float) getHeight();
    const float w0 = segmentWidth (false), w1 = segmentWidth (true);
    // The right segment starts where the left one ends: with w0 = 40 that is 43. paint() works out
    // the same rectangles for itself, so a change here has to be made there too, or clicks would
    // miss what is drawn.
    const float s1 = 3.0f + juce::jmin (juce::jmax (W - 6.0f, 0.0f), w0);
    if (juce::Rectangle<float> (s1, 3.0f, w1, H - 6.0f).contains (p))
        return 1;
    if (juce::Rectangle<float> (3.0f, 3.0f, juce::jmin (W - 6.0f, w0), H - 6.0f).contains (p))
        return 0;
    return -1;
}

void Browser::SourceFilter::mouseMove (const juce::MouseEvent& e)
{
    const int s = segmentAt (e.position);
    // The pointer reports each small move, but the help text and the drawing depend only on the
    // segment, so they are touched when that changes.
    if (s != hoverSegment)
    {
        hoverSegment = s;
        repaint();
        browser.host.setHelp (s == 1   ? "Made in Brevant " + separator + " Only presets made in Tesmar Brevant"
                              : s == 0 ? "All " + separator + " Presets from the Tesmar app and Tesmar Brevant"
                                       : juce::String());
    }
    setMouseCursor (s >= 0 ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
}

void Browser::SourceFilter::mouseExit (const juce::MouseEvent&)
{
    hoverSegment = -1;
    repaint();
    browser.host.setHelp ({});
}

void Browser::SourceFilter::mouseUp (const juce::MouseEvent& e)
{
    if (! isClick (e))
        return;
    const int s = segmentAt (e.position);
    if (s >= 0)
        browser.chooseSource (s == 1);
}

void Browser::SourceFilter::paint (juce::Graphics& g)
{
    const bool onlyBrevant = browser.host.getLibrary().showsOnlyBrevantPresets();
    const float W = (float) getWidth(), H = (float) getHeight();
    const float w0 = segmentWidth (false), w1 = segmentWidth (true);
    const float s1 = 3.0f + juce::jmin (juce::jmax (W - 6.0f, 0.0f), w0);
    g.setColour (Theme::Colours::raised);
    g.fillRoundedRectangle (getLocalBounds().toFloat(), 6.0f);

    const juce::Rectangle<float> seg[] = { { 3.0f, 3.0f, juce::jmax (0.0f, juce::jmin (W - 6.0f, w0)), H - 6.0f }, { s1, 3.0f, w1, H - 6.0f } };
    g.setFont (font (700, 11.0f));
    for (int i = 0; i < 2; ++i)
    {
        // Segment 1 stands for the filter being on, so comparing the two truth values selects 1
        // when it is on and 0 when it is off.
        const bool selected = (i == 1) == onlyBrevant;
        const bool hovered = hoverSegment == i;
        if (selected || hovered)
        {
            g.setColour (white (selected ? 0x21 : 0x0d));
            g.fillRoundedRectangle (seg[i], 4.5f);
        }
        g.setColour (selected ? juce::Colours::white : hovered ? white (0xcc) : white (0x8c));
        if (i == 0)
            g.drawText ("All", juce::Rectangle<float> (14.0f, 0.0f, juce::jmax (0.0f, w0 - 22.0f), H), juce::Justification::centredLeft, true);
        else
        {
            const float cx = s1 + 11.0f, cw = juce::jmax (0.0f, w1 - 22.0f);
            Icons::drawBrevantIcon (g, { cx, H / 2.0f - 6.0f, 12.0f, 12.0f }, selected ? 1.0f : 0.7f);
            g.drawText ("Made in Brevant", juce::Rectangle<float> (cx + 18.0f, 0.0f, juce::jmax (0.0f, cw - 18.0f), H), juce::Justification::centredLeft, true);
        }
    }
}

//==================================================================================================
Browser::EmptyState::EmptyState()
{
    button.font = font (700, 12.0f);
    link.font = font (700, 12.0f);
    addChildComponent (button);
    addChildComponent (link);
}

Browser::EmptyState::~EmptyState() = default;

void Browser::EmptyState::set (Icon newIcon, juce::Colour colour, const juce::String& newTitle, const juce::String& newBody, bool isDashed)
{
    icon = newIcon;
    iconColour = colour;
    title = newTitle;
    body = newBody;
    dashed = isDashed;
    // Hidden at each change of case, so a button from the previous case cannot stay behind with an
    // action that no longer fits.
    button.setVisible (false);
    link.setVisible (false);
    resized();
    repaint();
}

void Browser::EmptyState::resized()
{
    const float W = (float) getWidth(), H = (float) getHeight();
    const float u = juce::jmax (0.0f, juce::jmin (W - 48.0f, 300.0f));
    const float th = Theme::wrappedHeight (title, u, font (700, 14.0f), 18.0f);
    const float bh = Theme::wrappedHeight (body, u, font (400, 12.0f), 17.0f);
    // The whole content is measured first and then centred. The 26 is the link with its gap (10 +
    // 16) and the last 44 the button with its gap (14 + 30). With H = 400, a title of 18, a text
    // of 34 and a button, the sum is 44 + 10 + 18 + 10 + 34 + 44 = 160 and contentTop becomes 120.
    const float content = 44.0f + 10.0f + th + 10.0f + bh + (link.isVisible() ? 26.0f : 0.0f) + (button.isVisible() ? 44.0f : 0.0f);
    contentTop = juce::jmax (8.0f, (H - content) / 2.0f);
    // paint() places the title and text from contentTop with the same width, fonts and line
    // heights. These have to stay equal in both, or the buttons would run into the text.
    float y = contentTop + 54.0f + th + 10.0f + bh;
    if (link.isVisible())
    {
        const int w = (int) preferredWidth (link, 0.0f);
        link.setBounds (juce::roundToInt (W / 2.0f - (float) w / 2.0f), juce::roundToInt (y + 10.0f), w, 16);
        y = (float) link.getBottom();
    }
    if (button.isVisible())
    {
        const int w = (int) preferredWidth (button, 32.0f);
        button.setBounds (juce::roundToInt (W / 2.0f - (float) w / 2.0f), juce::roundToInt (y + 14.0f), w, 30);
    }
}

void Browser::EmptyState::paint (juce::Graphics& g)
{
    const float W = (float) getWidth(), H = (float) getHeight();
    if (dashed)
    {
        juce::Path outline;
        outline.addRoundedRectangle (0.5f, 0.5f, W - 1.0f, H - 1.0f, 5.0f);
        juce::Path dashedPath;
        const float dashes[] = { 4.0f, 3.0f };
        juce::PathStrokeType (1.0f).createDashedStroke (dashedPath, outline, dashes, 2);
        g.setColour (white (0x2e));
        g.fillPath (dashedPath);
    }
    g.setColour (Theme::Colours::raised2);
    g.fillEllipse (W / 2.0f - 22.0f, contentTop, 44.0f, 44.0f);
    Icons::draw (g, icon, { W / 2.0f - 22.0f + 12.5f, contentTop + 12.5f, 19.0f, 19.0f }, iconColour);
    const float u = juce::jmax (0.0f, juce::jmin (W - 48.0f, 300.0f));
    const float th = Theme::drawWrapped (g, title, { W / 2.0f - u / 2.0f, contentTop + 54.0f, u, 100.0f }, font (700, 14.0f),
                                         juce::Colours::white, 18.0f, juce::Justification::centredTop);
    Theme::drawWrapped (g, body, { W / 2.0f - u / 2.0f, contentTop + 54.0f + th + 10.0f, u, 400.0f }, font (400, 12.0f), white (0xad),
                        17.0f, juce::Justification::centredTop);
}

//==================================================================================================
Browser::ToastView::ToastView()
{
    actionButton.font = font (700, 11.0f);
    action2Button.font = font (700, 11.0f);
    setIcon (closeButton, Icon::close, 9.0f, 9.0f);
    closeButton.cornerRadius = 5.0f;
    addChildComponent (actionButton);
    addAndMakeVisible (action2Button);
    addAndMakeVisible (closeButton);
    closeButton.onClick = [this] {
        if (onClose)
            onClose();
    };
}

Browser::ToastView::~ToastView() = default;

void Browser::ToastView::set (const Toast& t)
{
    toast = t;
    actionButton.setText (toast.actionLabel);
    actionButton.setVisible (toast.actionLabel.isNotEmpty());
    action2Button.setText (toast.action2Label);
    // A toast of kind 0 keeps its second button even without an action; pressing it then just
    // closes the toast.
    action2Button.setVisible (toast.kind == 0 || toast.action2 != nullptr);
    // Each button runs a copy: the action may show another toast, replacing this one.
    actionButton.onClick = [this] {
        auto action = toast.action;
        auto close = onClose;
        if (action)
            action();
        if (close)
            close();
    };
    action2Button.onClick = [this] {
        auto action = toast.action2;
        auto close = onClose;
        if (action)
            action();
        if (close)
            close();
    };
    repaint();
}

int Browser::ToastView::heightFor (int browserWidth) const
{
    // Foresees what paint() and resized() will need. The text is measured at browserWidth - 102
    // but drawn at browserWidth - 92, so it should not need more lines than were allowed for. A
    // message 17 high gives 17 + 33 above + 12 below = 62, and 94 with a row of buttons.
    const float width = (float) browserWidth - 20.0f - 14.0f - 26.0f - 10.0f - 32.0f;
    float h = Theme::wrappedHeight (toast.message, juce::jmax (0.0f, width), font (400, 12.0f), 17.0f) + 33.0f + 12.0f;
    if (toast.kind == 0 || toast.action2 != nullptr || toast.actionLabel.isNotEmpty())
        h += 32.0f;
    return juce::roundToInt (h);
}

void Browser::ToastView::resized()
{
    const int W = getWidth(), H = getHeight();
    closeButton.setBounds (W - 32, 10, 22, 22);
    // Level with the text at x 40. If the first button is hidden, the second moves into its place.
    int x = 40;
    if (actionButton.isVisible())
    {
        const int w = (int) preferredWidth (actionButton, 20.0f);
        actionButton.setBounds (x, H - 38, w, 26);
        x += w + 6;
    }
    action2Button.setBounds (x, H - 38, (int) preferredWidth (action2Button, 20.0f), 26);
}

void Browser::ToastView::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    const float W = bounds.getWidth();
    Theme::drawShadow (g, bounds);
    g.setColour (Theme::Colours::raised2);
    g.fillRoundedRectangle (bounds, 5.0f);
    g.setColour (white (0x1a));
    g.drawRoundedRectangle (bounds.reduced (0.5f), 5.0f, 1.0f);
    if (toast.kind == 1)
        Icons::draw (g, Icon::check, { 14.0f, 13.0f, 16.0f, 16.0f }, juce::Colours::white);
    else
        Icons::draw (g, Icon::warning, { 14.0f, 13.0f, 16.0f, 16.0f }, Theme::Colours::pinkLight);
    g.setColour (juce::Colours::white);
    g.setFont (font (700, 13.0f));
    g.drawText (toast.title, juce::Rectangle<float> (40.0f, 12.0f, juce::jmax (0.0f, W - 72.0f), 17.0f), juce::Justification::centredLeft, true);
    Theme::drawWrapped (g, toast.message, { 40.0f, 33.0f, juce::jmax (0.0f, W - 72.0f), 200.0f }, font (400, 12.0f), white (0xb8), 17.0f,
                        juce::Justification::topLeft);
}

//==================================================================================================
namespace
{
    // A cloud preset's full description, reaching out of the browser beside its row.
    class DescriptionTip : public juce::Component
    {
    public:
        static constexpr int width = 247;

        DescriptionTip (const juce::String& description, float anchor) : text (description.trim()), anchorY (anchor)
        {
            // The tip overlaps the browser, so it lets the pointer through; otherwise it would
            // take clicks and hover away from the rows beneath.
            setInterceptsMouseClicks (false, false);
            // 216 is the width paint() leaves for the text, 247 - 31, and 18 is the padding of 9
            // above and below.
            const float h = Theme::wrappedHeight (text, 216.0f, font (500, 12.0f), 17.0f) + 18.0f;
            setSize (width, (int) std::ceil (h));
        }

        void paint (juce::Graphics& g) override
        {
            const float W = (float) getWidth(), H = (float) getHeight();
            // anchorY is in the parent's coordinates, so subtracting getY() keeps the arrow on its
            // row even if the tip was shifted when placed. The limit of 12 leaves room for half
            // the arrow (7) and the rounded corner (5): an anchor of 130 with the tip at y 125
            // gives 5, which is drawn at 12.
            const float ay = juce::jlimit (12.0f, juce::jmax (12.0f, H - 12.0f), anchorY - (float) getY());
            Theme::drawShadow (g, { 7.0f, 0.0f, W - 7.0f, H });
            juce::Path outline;
            const float l = 7.5f, r = W - 0.5f, t = 0.5f, b = H - 0.5f, c = 5.0f;
            outline.startNewSubPath (l + c, t);
            outline.lineTo (r - c, t);
            outline.quadraticTo (r, t, r, t + c);
            outline.lineTo (r, b - c);
            outline.quadraticTo (r, b, r - c, b);
            outline.lineTo (l + c, b);
            outline.quadraticTo (l, b, l, b - c);
            // The left side is broken here for the arrow, 14 pixels high with its point at x 1.
            outline.lineTo (l, ay + 7.0f);
            outline.lineTo (1.0f, ay);
            outline.lineTo (l, ay - 7.0f);
            outline.lineTo (l, t + c);
            outline.quadraticTo (l, t, l + c, t);
            outline.closeSubPath();
            g.setColour (Theme::Colours::raised2);
            g.fillPath (outline);
            g.setColour (white (0x1f));
            g.strokePath (outline, juce::PathStrokeType (1.0f));
            Theme::drawWrapped (g, text, { 19.0f, 9.0f, W - 31.0f, H - 18.0f }, font (500, 12.0f), white (0xd9), 17.0f,
                                juce::Justification::topLeft);
        }

        // The arrow's place is worked out from getY(), so a tip that has moved must be drawn
        // again.
        void moved() override { repaint(); }

        juce::String text;
        float anchorY = 0.0f;
    };
} // namespace

Browser::RowList::RowList (Browser& owner) : browser (owner) {}

Browser::RowList::~RowList()
{
    // A tip on screen is held by the host and would outlive the list, so it is taken down here,
    // while the browser can still be reached.
    hideTip();
    ++hoverGeneration;
    entries.clear();
}

void Browser::RowList::hideTip()
{
    // The host is asked only while this list's tip still has a parent. If the tip is no longer on
    // screen, forgetting the pointer is enough.
    if (tip != nullptr && tip->getParentComponent() != nullptr)
        browser.host.hideTip();
    tip = nullptr;
}

void Browser::RowList::updateDescription (juce::Point<float> p)
{
    // Finds the row that needs a tip: a cloud preset whose description is wider than the column it
    // is drawn in. descriptionWidth comes from the last paint() and is 0 when that column is
    // hidden, so then each non-empty description qualifies. Over the menu button and the heart
    // there is no tip.
    int wanted = -1;
    if (hoverRow >= 0 && hoverMenuRow < 0 && ! inHeart (p))
    {
        const auto& e = entries.getReference (hoverRow);
        const auto description = e.record.description.trim();
        if (e.cloud.id.isNotEmpty() && description.isNotEmpty() && font (500, 12.0f).getStringWidthFloat (description) > descriptionWidth)
            wanted = hoverRow;
    }
    // Moves within the same row end here, so they neither restart the delay nor rebuild the tip.
    if (wanted == descriptionRow)
        return;
    const bool tipShown = tip != nullptr && tip->getParentComponent() != nullptr;
    hideTip();
    ++hoverGeneration;
    descriptionRow = wanted;
    if (wanted < 0)
        return;
    // With a tip already up, the next row's appears at once; the delay is only for the first one.
    if (tipShown)
    {
        showDescription (wanted);
        return;
    }
    juce::WeakReference<RowList> self (this);
    // By the time the delay ends, the list may be gone, the pointer on another row or the rows
    // replaced. Leaving, pressing, scrolling and resetHover() each raise hoverGeneration, so a
    // callback that carries an older number does nothing.
    const int generation = hoverGeneration;
    juce::Timer::callAfterDelay (tipDelayMs, [self, wanted, generation] {
        if (auto* list = self.get(); list != nullptr && list->descriptionRow == wanted && list->hoverGeneration == generation)
            list->showDescription (wanted);
    });
}

void Browser::RowList::showDescription (int row)
{
    // The rows may have changed since the number was taken, so it is checked again.
    if (row < 0 || row >= entries.size())
        return;
    auto& host = browser.host;
    const auto anchor = host.toWindow (*this, { getWidth() / 2, row * rowHeight + 24 });
    const auto rightEdge = host.toWindow (browser, { browser.getWidth(), 0 });
    auto made = std::make_unique<DescriptionTip> (entries.getReference (row).record.description, (float) anchor.y);
    // The tip is centred on the anchor line and starts 43 pixels inside the browser's right edge:
    // 7 for the arrow and 36 by which its body overlaps the list.
    const juce::Point<int> position (juce::roundToInt ((float) rightEdge.x - 36.0f - 7.0f),
                                     juce::roundToInt ((float) anchor.y - (float) made->getHeight() / 2.0f));
    // Taken before the move below, which leaves made empty and hands the tip to the host.
    tip = made.get();
    host.showTip (std::move (made), position);
}

void Browser::RowList::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // Scrolling puts another row under a pointer that has not moved, so the tip goes and
    // descriptionRow is cleared for the next mouse move to start afresh. The base class then
    // passes the wheel on to the viewport; without that call the list would not scroll.
    hideTip();
    ++hoverGeneration;
    descriptionRow = -1;
    juce::Component::mouseWheelMove (e, wheel);
}

int Browser::RowList::rowAt (juce::Point<float> p) const
{
    // The sign is tested first because the cast cuts towards zero and would put a y of -5 into row
    // 0.
    if (p.y < 0.0f)
        return -1;
    const int row = (int) p.y / rowHeight;
    return row < entries.size() ? row : -1;
}

bool Browser::RowList::inMenuButton (int row, juce::Point<float> p) const
{
    // The same 24-pixel square that paint() highlights. It does not tell whether the row has a
    // menu, so the callers also ask menuFor().
    const float W = (float) getWidth(), top = (float) (row * rowHeight);
    return p.x >= W - 112.0f && p.x < W - 88.0f && p.y >= top + 12.0f && p.y < top + 36.0f;
}

bool Browser::RowList::inHeart (juce::Point<float> p) const
{
    // Spans the like count and the heart. Only x is tested, so the caller has to find the row, and
    // whether it is a cloud preset, by other means.
    const float W = (float) getWidth();
    return p.x >= W - 76.0f && p.x < W - 24.0f;
}

void Browser::RowList::resetHover()
{
    // hoverRow and hoverMenuRow stay as they are until the pointer moves, so they can point past
    // the end of a list that has become shorter. showHelp() checks for that.
    hideTip();
    descriptionRow = -1;
    ++hoverGeneration;
}

void Browser::RowList::mouseMove (const juce::MouseEvent& e)
{
    const int row = rowAt (e.position);
    const int menuRow = row >= 0 && inMenuButton (row, e.position) && ! browser.menuFor (entries.getReference (row)).empty() ? row : -1;
    if (row != hoverRow || menuRow != hoverMenuRow)
    {
        hoverRow = row;
        hoverMenuRow = menuRow;
        repaint();
        showHelp();
    }
    setMouseCursor (row >= 0 ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    // Comes last because it reads the hover rows set above.
    updateDescription (e.position);
}

void Browser::RowList::showHelp()
{
    if (hoverRow < 0 || hoverRow >= entries.size())
        return browser.host.setHelp ({});
    const auto& r = entries.getReference (hoverRow).record;
    browser.host.setHelp (r.name + dot + (browser.loadErrors.count (r.id) != 0 ? "Couldn't load" : "Click to load on this track"));
}

void Browser::RowList::mouseExit (const juce::MouseEvent&)
{
    hoverRow = hoverMenuRow = -1;
    repaint();
    browser.host.setHelp ({});
    hideTip();
    ++hoverGeneration;
    descriptionRow = -1;
}

void Browser::RowList::mouseDown (const juce::MouseEvent& e)
{
    // descriptionRow is left as it is, so the tip does not come back while the pointer stays on
    // the row that was pressed.
    hideTip();
    ++hoverGeneration;
    // The context menu opens on the press, by the popup button or with Ctrl held. mouseUp() passes
    // over the same gestures, so the preset is not loaded as well.
    if (! (e.mods.isPopupMenu() || e.mods.isCtrlDown()))
        return;
    const int row = rowAt (e.position);
    if (row >= 0)
        browser.showPresetMenu (entries[row], browser.host.toWindow (*this, e.position.toInt()));
}

void Browser::RowList::mouseUp (const juce::MouseEvent& e)
{
    if (! isClick (e) || e.mods.isPopupMenu() || e.mods.isCtrlDown())
        return;
    const int row = rowAt (e.position);
    if (row < 0)
        return;
    // A copy, because the calls below may lead to refresh(), which replaces entries. The small
    // targets are tested first, the menu button and then the heart; a click anywhere else on the
    // row loads the preset.
    const auto entry = entries[row];
    if (inMenuButton (row, e.position) && ! browser.menuFor (entry).empty())
    {
        const int top = row * rowHeight;
        browser.showPresetMenu (entry, browser.host.toWindow (*this, { getWidth() - 308, top + 40 }));
        return;
    }
    if (entry.cloud.id.isNotEmpty() && inHeart (e.position))
    {
        auto props = analyticsProperties (entry);
        props.set ("list", tabAnalyticsName (browser.tab));
        track (entry.liked ? "preset_unfavorite" : "preset_favorite", props);
        browser.host.getLibrary().cloud->setLiked (entry.cloud.id, ! entry.liked);
        return;
    }
    browser.reportSelection (entry);
    browser.host.loadEntry (entry);
}

void Browser::RowList::paint (juce::Graphics& g)
{
    const float W = (float) getWidth();
    const auto currentId = browser.host.getProcessor().getCurrentPreset().id;
    const double phase = juce::Time::getMillisecondCounterHiRes() / 1000.0;
    const auto clip = g.getClipBounds();
    auto& cloud = *browser.host.getLibrary().cloud;
    // The width limits below apply to the browser and not to the list, which may be narrower by
    // the scroll bar.
    const int B = browser.getWidth();
    const bool dateShown = B >= 500 && (browser.tab == BrowserTab::myPresets || browser.tab == BrowserTab::newest);
    const bool descShown = B >= 560;
    descriptionWidth = 0.0f;

    for (int i = 0; i < entries.size(); ++i)
    {
        const float top = (float) (i * rowHeight);
        // Rows outside the clip draw nothing there.
        if (top >= (float) clip.getBottom() || top + (float) rowHeight <= (float) clip.getY())
            continue;
        const auto& e = entries.getReference (i);
        const auto& id = e.record.id;
        const bool loaded = id == currentId;
        const bool pending = id == browser.pendingId;
        // A row can be loaded, pending and failed at the same time. Pending goes before failed and
        // failed before loaded, both for the mark on a cover and for the one in the margin of rows
        // without a cover.
        const auto error = browser.loadErrors.find (id);
        const bool failed = error != browser.loadErrors.end();
        const bool isCloud = e.cloud.id.isNotEmpty();

        if (loaded || i == hoverRow)
        {
            g.setColour (loaded ? Theme::Colours::rowLoaded : Theme::Colours::rowHover);
            g.fillRect (0.0f, top, W, (float) rowHeight);
        }
        g.setColour (white (0x0f));
        g.fillRect (0.0f, top, W, 1.0f);

        const float textX = isCloud ? 58.0f : 40.0f;
        if (isCloud)
        {
            const juce::Rectangle<float> cover (12.0f, top + 7.0f, 34.0f, 34.0f);
            const auto art = cloud.getArtwork (e.record.artwork_url);
            if (art.isValid())
            {
                juce::Graphics::ScopedSaveState save (g);
                juce::Path clipPath;
                clipPath.addRoundedRectangle (cover, 3.0f);
                g.reduceClipRegion (clipPath);
                // Images take the context's opacity: the divider's faint white would leave a ghost.
                g.setOpacity (1.0f);
                g.drawImage (art, cover);
            }
            else
                drawPlaceholderArt (g, cover, e.record.name);

            if (pending || failed || loaded)
            {
                g.setColour (juce::Colours::black.withAlpha ((juce::uint8) (pending ? 0x8c : failed ? 0x99 : 0x59)));
                g.fillRoundedRectangle (cover, 3.0f);
            }
            if (pending)
                drawSpinner (g, cover.translated (10.0f, 10.0f).withSize (14.0f, 14.0f), phase);
            else if (failed)
                Icons::draw (g, Icon::warning, { cover.getX() + 9.5f, cover.getY() + 9.5f, 15.0f, 15.0f }, Theme::Colours::pinkLight);
            else if (loaded)
            {
                Icons::draw (g, Icon::check, { cover.getX() + 8.0f, cover.getY() + 8.0f, 18.0f, 18.0f }, juce::Colours::white);
                g.setColour (juce::Colours::white);
                g.drawRoundedRectangle (cover.getX() + 0.75f, cover.getY() + 0.75f, 32.5f, 32.5f, 3.0f, 1.5f);
            }
        }
        else if (pending)
            drawSpinner (g, { 13.0f, top + 17.0f, 14.0f, 14.0f }, phase);
        else if (failed)
            Icons::draw (g, Icon::warning, { 13.0f, top + 17.0f, 14.0f, 14.0f }, Theme::Colours::pinkLight);
        else if (loaded)
            Icons::draw (g, Icon::check, { 12.5f, top + 16.5f, 15.0f, 15.0f }, juce::Colours::white);

        if (isCloud)
        {
            Icons::draw (g, Icon::heart, { W - 37.0f, top + 18.5f, 13.0f, 11.0f }, e.liked ? Theme::Colours::pink : white (0x4c));
            if (e.likes > 0)
            {
                g.setColour (white (0x8c));
                g.setFont (font (700, 11.0f));
                g.drawText (likesText (e.likes), juce::Rectangle<float> (W - 76.0f, top, 33.0f, 48.0f), juce::Justification::centredRight, false);
            }
        }

        // The button stays on the row whose menu is open even after the pointer has left, so it
        // remains clear which preset the menu belongs to.
        if ((i == hoverRow || id == menuOpenId) && ! browser.menuFor (e).empty())
        {
            const bool lit = id == menuOpenId || i == hoverMenuRow;
            if (lit)
            {
                g.setColour (white (0x1f));
                g.fillRoundedRectangle (W - 112.0f, top + 12.0f, 24.0f, 24.0f, 4.0f);
            }
            Icons::draw (g, Icon::more, { W - 107.0f, top + 17.0f, 14.0f, 14.0f }, i == hoverMenuRow ? juce::Colours::white : white (0xcc));
        }

        if (dateShown && e.time != 0)
        {
            const juce::Time when (e.time);
            g.setColour (white (0x80));
            g.setFont (font (500, 11.0f));
            g.drawText (when.formatted ("%b ") + juce::String (when.getDayOfMonth()), juce::Rectangle<float> (W - 188.0f, top, 64.0f, 48.0f),
                        juce::Justification::centredLeft, true);
        }

        // The right side is kept free: 124 pixels for the menu button, like count and heart, and
        // 76 more for the date. With descriptions the name gets 200 at the most. In a cloud row
        // with W = 594 and no date, nameEnd is 470, the name runs from 58 to 258 and the
        // description from 270 to 470.
        const float nameEnd = dateShown ? W - 200.0f : W - 124.0f;
        float nameW = juce::jmax (0.0f, nameEnd - textX);
        if (descShown)
        {
            nameW = juce::jmin (nameW, 200.0f);
            const float descX = textX + nameW + 12.0f;
            const float descW = juce::jmax (0.0f, nameEnd - descX);
            descriptionWidth = descW;
            if (isCloud)
            {
                g.setColour (white (0x8c));
                g.setFont (font (500, 12.0f));
                g.drawText (e.record.description, juce::Rectangle<float> (descX, top, descW, 48.0f), juce::Justification::centredLeft, true);
            }
        }
        g.setColour (failed ? white (0xa6) : juce::Colours::white);
        g.setFont (font (700, 13.0f));
        g.drawText (e.record.name, juce::Rectangle<float> (textX, top + 8.0f, nameW, 17.0f), juce::Justification::centredLeft, true);

        float lineX = textX;
        juce::String line;
        // The reason for the failure takes the place of the file name or author. Each status other
        // than newerEngine reads as damage.
        if (failed)
        {
            g.setColour (Theme::Colours::pinkLight);
            line = error->second == PresetCheck::Status::newerEngine ? "Needs a newer version of Lumora" : "File is damaged";
        }
        else
        {
            g.setColour (white (0x99));
            line = e.origin == PresetEntry::localFile ? e.file.getFileName() : "By " + e.record.author;
            if (isCloud && e.cloud.source == "plugin")
            {
                Icons::drawBrevantIcon (g, { textX, top + 27.5f, 11.0f, 11.0f }, 1.0f);
                // Makes room for the 11-wide icon and a gap of 5. The text width below shrinks by
                // the same amount, so the line still ends with the name column.
                lineX += 16.0f;
            }
        }
        g.setFont (font (600, 11.0f));
        g.drawText (line, juce::Rectangle<float> (lineX, top + 26.0f, juce::jmax (0.0f, nameW - (lineX - textX)), 14.0f),
                    juce::Justification::centredLeft, true);
    }
}
} // namespace Lumora
