#pragma once
// The preset browser of the window: five tabs of presets, a search field, the source filter of
// the community tabs, the scrolling rows, the empty-state card, the toast strip and the import of
// preset files into My Presets. It reaches the window only through its UIHost. Message thread only.
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "DesignButton.h"
#include "PresetCheck.h"
#include "PresetLibrary.h"
#include "PresetMenu.h"
#include "UIHost.h"

namespace Lumora
{
// "factory", "my_presets", "favorited", "featured", "new"; empty for anything else.
juce::String tabAnalyticsName (BrowserTab tab);
// A like count as a row shows it: "999", "1k", "1.2k", "15k".
juce::String likesText (int likes);

class Browser : public juce::Component, public juce::ChangeListener, public juce::TextEditor::Listener, public juce::Timer
{
public:
    static constexpr int rowHeight = 48;

    class TabStrip;
    class SourceFilter;
    class EmptyState;
    class ToastView;
    class RowList;

    explicit Browser (UIHost& host);
    ~Browser() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void textEditorTextChanged (juce::TextEditor&) override;
    void textEditorEscapeKeyPressed (juce::TextEditor&) override;
    void timerCallback() override;

    void refresh();
    void openTab (BrowserTab newTab);
    // Rescans My Presets when its folder no longer holds what the list shows: files copied in,
    // removed or replaced outside the program. Done when the tab opens and, while it is shown,
    // whenever the folder's own time has changed (a look every folderCheckMs).
    void catchUpWithFolder();
    static constexpr int folderCheckMs = 1000;
    void chooseSource (bool onlyBrevant);
    void importFromChooser();
    // Replaces the system dialog of "Import" (tests): called with the completion, which takes the
    // chosen files, none when cancelled.
    std::function<void (std::function<void (const juce::Array<juce::File>&)>)> importFileChooser;
    // The import's work once files are chosen; public so tests can skip the native chooser.
    void importFiles (const juce::Array<juce::File>& files);
    void setPendingLoad (const juce::String& id);
    void markLoadError (const juce::String& id, PresetCheck::Status status);
    // A preset whose text now passes the check (repaired, downloaded again) loses its mark.
    void clearLoadError (const juce::String& id);
    void showToast (const Toast& t);
    void hideToast();

    bool isSearchingCommunity() const;
    bool isOffline() const; // a cloud tab without a connection
    juce::Array<PresetEntry> visibleEntries() const;
    void updateEmptyState (int count);

    void reportSelection (const PresetEntry& entry) const;
    // File rows: "Show in Folder" and "Move to Trash"; cloud rows: "Save As…"; others none.
    std::vector<PresetMenu::Item> menuFor (const PresetEntry& entry) const;
    // At a point of the window's content; nothing for a row without items.
    void showPresetMenu (const PresetEntry& entry, juce::Point<int> position);

    // The search row opened or closed as its button does.
    void toggleSearch();
    void closeSearch();

    UIHost& host;
    BrowserTab tab = BrowserTab::factory;
    bool searchOpen = false;
    bool searchStarted = false;
    std::map<juce::String, PresetCheck::Status> loadErrors;
    juce::String pendingId;
    juce::int64 searchDeadline = 0;

    std::unique_ptr<TabStrip> tabs;
    DesignButton searchButton { DesignButton::Style::subtle, {} };
    juce::TextEditor search;
    DesignButton closeSearchButton { DesignButton::Style::subtle, {} };
    DesignButton showFolderButton { DesignButton::Style::quiet, "Show Folder" };
    DesignButton importButton { DesignButton::Style::light, "Import" };
    juce::Viewport viewport;
    std::unique_ptr<RowList> rows;
    std::unique_ptr<EmptyState> emptyState;
    std::unique_ptr<ToastView> toast;
    std::unique_ptr<SourceFilter> sourceFilter;
    std::unique_ptr<juce::FileChooser> chooser;
    juce::Rectangle<float> searchBox, scopeChip, folderLink;

private:
    struct FolderCheck : juce::Timer
    {
        std::function<void()> onTick;
        void timerCallback() override { onTick(); }
    };
    FolderCheck folderCheck;
    juce::int64 folderTime = -1; // the My Presets folder's time at the last comparison

    JUCE_DECLARE_NON_COPYABLE (Browser)
};

//==================================================================================================
class Browser::TabStrip : public juce::Component, public juce::Timer
{
public:
    explicit TabStrip (Browser& owner);
    ~TabStrip() override;

    void mouseMove (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    void update();
    void reveal (BrowserTab t, bool animate);
    void scrollTo (float x, bool animate);

    float pillWidth (int index) const;
    float pillLeft (int index) const;
    float maxScroll() const;
    std::optional<BrowserTab> tabAt (juce::Point<float> p) const;
    int arrowAt (juce::Point<float> p) const; // -1 left, 1 right, 0 none

    Browser& browser;
    int hoverTab = 0;
    bool hoverOnTab = false;
    int hoverArrow = 0;
    float scroll = 0.0f;
    float targetScroll = 0.0f;

private:
    void paintArrow (juce::Graphics& g, int direction) const;
};

//==================================================================================================
class Browser::SourceFilter : public juce::Component
{
public:
    explicit SourceFilter (Browser& owner);
    ~SourceFilter() override;

    void mouseMove (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;

    float segmentWidth (bool brevant) const;
    int segmentAt (juce::Point<float> p) const;

    juce::String separator { juce::String::fromUTF8 ("\xc2\xb7") };
    Browser& browser;
    int hoverSegment = -1;
};

//==================================================================================================
class Browser::EmptyState : public juce::Component
{
public:
    EmptyState();
    ~EmptyState() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void set (Icon newIcon, juce::Colour colour, const juce::String& newTitle, const juce::String& newBody, bool isDashed);

    DesignButton button { DesignButton::Style::light, {} };
    DesignButton link { DesignButton::Style::link, {} };
    Icon icon = Icon::search;
    juce::Colour iconColour;
    juce::String title, body;
    bool dashed = false;
    float contentTop = 0.0f;
};

//==================================================================================================
class Browser::ToastView : public juce::Component
{
public:
    ToastView();
    ~ToastView() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void set (const Toast& t);
    // The strip's height in a browser that wide.
    int heightFor (int browserWidth) const;

    std::function<void()> onClose;
    Toast toast;
    DesignButton actionButton { DesignButton::Style::light, {} };
    DesignButton action2Button { DesignButton::Style::outline, {} };
    DesignButton closeButton { DesignButton::Style::subtle, {} };
};

//==================================================================================================
class Browser::RowList : public juce::Component
{
public:
    explicit RowList (Browser& owner);
    ~RowList() override;

    void mouseMove (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;

    int rowAt (juce::Point<float> p) const;
    bool inMenuButton (int row, juce::Point<float> p) const;
    bool inHeart (juce::Point<float> p) const;
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    // Forgets the hover state and removes the description tip (the browser's refresh).
    void resetHover();
    // The footer help of the hovered row (none without one): what a click does, or that it
    // could not load.
    void showHelp();
    // Whether the hovered row wants its description tip; shown after a pause, or at once when a
    // tip moves from one described row to the next.
    void updateDescription (juce::Point<float> p);
    void showDescription (int row);
    void hideTip();
    juce::Component* getTip() const { return tip.getComponent(); }

    static constexpr int tipDelayMs = 450;

    Browser& browser;
    juce::Array<PresetEntry> entries;
    int hoverRow = -1;
    int hoverMenuRow = -1;
    juce::String menuOpenId;
    float descriptionWidth = 0.0f;
    int descriptionRow = -1;
    int hoverGeneration = 0;
    juce::Component::SafePointer<juce::Component> tip;

private:
    JUCE_DECLARE_WEAK_REFERENCEABLE (RowList)
};
} // namespace Lumora
