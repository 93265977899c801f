#pragma once
// The plug-in window. It owns every view, lays them out in a logical space of 640 to 1440 by 420
// to 960 pixels scaled by the zoom (100 to 150 %), holds the single popup, tip and modal panel,
// and is the one UIHost the views act through.
#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "Banner.h"
#include "Browser.h"
#include "ControlsColumn.h"
#include "DeviceSettings.h"
#include "EditorTick.h"
#include "FirstRunOverlay.h"
#include "Footer.h"
#include "Header.h"
#include "OutputStrip.h"
#include "PanelOverlay.h"
#include "PresetLibrary.h"
#include "UIHost.h"
#include "UpdateCheck.h"

namespace Lumora
{
class LumoraProcessor;

class LumoraEditor : public juce::AudioProcessorEditor, public UIHost, public juce::ChangeListener, public juce::Timer
{
public:
    static constexpr int minWidth = 640, maxWidth = 1440;
    static constexpr int minHeight = 420, maxHeight = 960;
    static constexpr int minZoom = 100, maxZoom = 150;
    static constexpr int tickMs = 33;

    // The zoom-scaled container of every view; the editor's only child.
    class Content : public juce::Component
    {
    public:
        explicit Content (LumoraEditor& owner);
        void paint (juce::Graphics& g) override;
        void resized() override;

    private:
        LumoraEditor& editor;
    };

    // Holds the single popup over the whole content; a press on the layer itself (outside the
    // popup) dismisses it.
    class PopupLayer : public juce::Component
    {
    public:
        PopupLayer();
        void mouseDown (const juce::MouseEvent& e) override;
        bool keyPressed (const juce::KeyPress& key) override; // Escape dismisses

        std::unique_ptr<juce::Component> popup;
        std::function<void()> onDismiss;
    };

    explicit LumoraEditor (LumoraProcessor& processor);
    ~LumoraEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Lays the sections out in the content's logical size.
    void layout();
    // 100 to 150; stored for every later window, the logical size kept.
    void setZoom (int percent);
    // Logical size, clamped to the limits; the window becomes that size times the zoom.
    void applySize (juce::Point<int> size);
    // Where the settings menu of that width opens, in content coordinates.
    juce::Point<int> menuPosition (int menuWidth) const;
    // The settings menu under the header's settings button.
    void showMenu();
    // The saves behind the save-as card: a cloud preset downloaded and copied, the loaded preset
    // written with the current settings. `card` is the card that started the save.
    void saveCopy (const PresetEntry& entry, const juce::String& name, juce::Component::SafePointer<PanelOverlay> card);
    void saveEditedCopy (const PresetEntry& entry, const juce::String& name);
    // Replaces the system dialog of "Open File…" (tests): called with the completion, which takes
    // the chosen file or an empty File.
    std::function<void (std::function<void (const juce::File&)>)> presetFileChooser;
    // The first-run card is done: remembered for every later window, the card deleted by a
    // posted call (never from inside its own callback).
    void firstRunDone();

    // UIHost
    LumoraProcessor& getProcessor() override;
    AccountService& getAccount() override;
    DeviceSettings& getSettings() override;
    PresetLibrary& getLibrary() override;
    void setHelp (const juce::String& text) override;
    void setFine (bool fine) override;
    void openPanel (Panel panel) override;
    void showToast (const Toast& toast) override;
    void checkForUpdates() override;
    void showPopup (std::unique_ptr<juce::Component> popup, juce::Point<int> position) override;
    void closePopup() override;
    bool isPopupShown() override;
    void showTip (std::unique_ptr<juce::Component> tip, juce::Point<int> position) override;
    void hideTip() override;
    bool isMouseOverTip() override;
    void loadEntry (const PresetEntry& entry) override;
    void openPresetFile() override;
    void importPresetFiles() override;
    void saveOpenedPreset() override;
    void moveToTrash (const PresetEntry& entry) override;
    void saveAs (const PresetEntry& entry) override;
    void saveEditedPreset() override;
    void showTab (BrowserTab tab) override;
    void openUrl (const juce::String& url) override;
    juce::Point<int> toWindow (juce::Component& component, juce::Point<int> point) override;
    juce::Rectangle<int> windowArea() override;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    // Banner from the account state, then the layout again.
    void refreshAll();
    // Announces a final update-check result: every one asked for by the user, an available
    // update once per update-check instance otherwise.
    void updatesChanged();
    void showUpdate (const UpdateCheck::Update& update);
    // Places the day's footer message, from the sixth window opening on, once per window.
    void chooseFooterMessage();
    void timerCallback() override;

    // What the window shows, for its tests and the tools that picture it.
    Content& getContent() noexcept { return content; }
    Footer& getFooter() noexcept { return footer; }
    Banner& getBanner() noexcept { return banner; }
    Header& getHeader() noexcept { return header; }
    Browser& getBrowser() noexcept { return *browser; }
    ControlsColumn& getControls() noexcept { return controls; }
    OutputStrip& getOutputStrip() noexcept { return outputStrip; }
    EditorTick& getTick() noexcept { return tick; }
    PopupLayer& getPopupLayer() noexcept { return popupLayer; }
    juce::Component* getTip() const noexcept { return tip.get(); }
    PanelOverlay* getPanel() const noexcept { return panel.get(); }
    juce::Component* getFirstRun() const noexcept { return firstRun.get(); }
    Panel getPendingPanel() const noexcept { return pendingPanel; }
    int getZoomPercent() const noexcept { return zoomPercent; }
    juce::Point<int> getLogicalSize() const noexcept { return logicalSize; }
    int getWindowOpens() const noexcept { return windowOpens; }
    bool isCompact() const noexcept { return compact; }

    // A download's answer for the load of that generation; `current` is the name that was loaded
    // when the row was clicked.
    void downloadAnswered (const PresetEntry& entry, const juce::String& current, int generation,
                           const PresetCloud::DataResult& result);
    int getLoadGeneration() const noexcept { return loadGeneration; }

    // Preset files are read whole on the message thread: larger ones are refused.
    static constexpr int64_t maxPresetFileBytes = 16 * 1024 * 1024;

private:
    void setSizeLabel (const juce::String& text);
    void showLoadFailure (const PresetEntry& entry, const juce::String& current, PresetCheck check);
    // "Update Lumora": the update document's address when one was read, else the web page.
    std::function<void()> updateAction();
    juce::String restingSizeLabel() const;
    // Out of view at once, deleted by a posted call once the current callback has returned (a
    // menu may close itself from its own item callback), or with the window if that goes first.
    void deleteLater (std::unique_ptr<juce::Component> component);

    LumoraProcessor& processor;
    juce::SharedResourcePointer<DeviceSettings> settings;
    juce::SharedResourcePointer<PresetLibrary> library;
    juce::SharedResourcePointer<UpdateCheck> updates;
    bool manualUpdateCheck = false;
    Content content { *this };
    Header header { *this };
    Banner banner { *this };
    std::unique_ptr<Browser> browser; // made once the window can answer its host calls
    ControlsColumn controls { *this };
    OutputStrip outputStrip { *this };
    Footer footer;
    PopupLayer popupLayer;
    std::unique_ptr<juce::Component> tip;
    std::vector<std::unique_ptr<juce::Component>> retired; // closed popups and tips, deleteLater
    std::unique_ptr<PanelOverlay> panel;
    std::unique_ptr<juce::Component> firstRun;
    std::unique_ptr<juce::FileChooser> chooser;
    int zoomPercent = 100;
    juce::Point<int> logicalSize { 760, 480 };
    juce::Point<int> resizeStartSize;
    bool resizing = false;
    Panel pendingPanel = Panel::none;
    bool edited = false;
    int windowOpens = 0;
    bool footerMessageShown = false;
    bool compact = false; // the body is shorter than the controls' full layout needs
    EditorTick tick { processor, *this, outputStrip, controls };
    // Every loadEntry takes the next number; a download answered for an older one loads nothing.
    int loadGeneration = 0;
    // The generation whose download shows the row's spinner; 0 when none does.
    int pendingGeneration = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LumoraEditor)
};
} // namespace Lumora
