#pragma once
// What the interface tests share: pictures of components compared with reviewed references,
// real mouse and key events through a desktop window, and a UIHost that records what views ask.
//
// Snapshots render headless. The desktop window needs an X display: the `ui` tests run under
// xvfb-run (one at a time, since they move the display's pointer), and a test that needs the
// window skips itself without a display.
#include <functional>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "UIHost.h"

namespace lumora_ui_test
{
//==================================================================================================
// Pictures.

// The component as it paints at the scale (1 for logical pixels, 2 for a high-density screen),
// children included; no display needed.
juce::Image snapshot (juce::Component& component, float scale);

struct ImageDifference
{
    bool sameSize = false;
    int pixels = 0;         // pixels compared
    int pixelsOff = 0;      // pixels with a channel more than the tolerance off
    juce::Image difference; // the pixels off in red over a dim copy of the actual picture
};

// Compares channel by channel (alpha, red, green, blue); a pixel is off when any channel differs
// by more than tolerance levels.
ImageDifference compareImages (const juce::Image& actual, const juce::Image& expected, int tolerance = 16);

// Renders the component at the scale and compares the picture with the reviewed reference
// tests/ui/reference/<name>@<scale>x.png: at most 0.2 % of the pixels may be more than 16 levels
// off. The picture is always written to <build>/ui-snapshots/<name>@<scale>x.png; a failure also
// writes <name>@<scale>x-actual.png and <name>@<scale>x-diff.png there. With
// LUMORA_UI_UPDATE_REFERENCES=1 in the environment the picture becomes the new reference
// (scripts/ui-references.sh).
juce::File snapshotDirectory();
juce::File referenceDirectory();

::testing::AssertionResult matchesReference (juce::Component& component, const juce::String& name, float scale,
                                             const juce::File& references = referenceDirectory());

//==================================================================================================
// Events through a real window.

// Puts a component on the desktop as a window of its own and sends it mouse, wheel and key
// events through its ComponentPeer, as the windowing system would: the framework's hit testing,
// enter and exit, drag detection and double-click detection run as in the plug-in. Positions
// are in the component's own coordinates. Every event has an explicit time, advanced by
// `step` milliseconds per event unless `wait` moves it on.
class DesktopWindow
{
public:
    // False without an X display (then the caller skips its test).
    static bool available();

    explicit DesktopWindow (juce::Component& content);
    ~DesktopWindow();

    juce::ComponentPeer& peer() const { return *windowPeer; }

    void move (juce::Point<float> p);
    void press (juce::Point<float> p, juce::ModifierKeys buttons = juce::ModifierKeys::leftButtonModifier);
    void drag (juce::Point<float> p); // with the pressed buttons held
    void release (juce::Point<float> p);
    void click (juce::Point<float> p, juce::ModifierKeys buttons = juce::ModifierKeys::leftButtonModifier);
    void wheel (juce::Point<float> p, float deltaY);
    bool key (const juce::KeyPress& key); // true when a component used the key
    void leave();                         // the pointer leaves the window

    void wait (int milliseconds) { now += milliseconds; }

    int step = 20;

private:
    void send (juce::Point<float> p, juce::ModifierKeys mods);

    juce::Component& component;
    juce::ComponentPeer* windowPeer = nullptr;
    juce::ModifierKeys held;
    std::int64_t now = 0;
};

//==================================================================================================
// A UIHost that records what views ask of the window. The shared objects are whatever the test
// points it at (a test that needs one sets it first; an unset one fails the test and throws). The
// last popup and tip stay owned here, positioned as asked, so a test can press their buttons.
struct RecordingHost : Lumora::UIHost
{
    Lumora::LumoraProcessor& getProcessor() override { return need (processor, "processor"); }
    Lumora::AccountService& getAccount() override { return need (account, "account"); }
    Lumora::DeviceSettings& getSettings() override { return need (settings, "settings"); }
    Lumora::PresetLibrary& getLibrary() override { return need (library, "library"); }

    void setHelp (const juce::String& text) override { help.add (text); }
    void setFine (bool value) override { fine.push_back (value); }
    void openPanel (Lumora::Panel panel) override { panels.push_back (panel); }
    void showToast (const Lumora::Toast& toast) override { toasts.push_back (toast); }
    void checkForUpdates() override { ++updateChecks; }
    void showPopup (std::unique_ptr<juce::Component> component, juce::Point<int> position) override;
    void closePopup() override;
    bool isPopupShown() override { return popup != nullptr; }
    void showTip (std::unique_ptr<juce::Component> component, juce::Point<int> position) override;
    void hideTip() override;
    bool isMouseOverTip() override { return tip != nullptr && tip->isMouseOverOrDragging (true); }
    void loadEntry (const Lumora::PresetEntry&) override { calls.add ("loadEntry"); }
    void openPresetFile() override { calls.add ("openPresetFile"); }
    void importPresetFiles() override { calls.add ("importPresetFiles"); }
    void saveOpenedPreset() override { calls.add ("saveOpenedPreset"); }
    void moveToTrash (const Lumora::PresetEntry&) override { calls.add ("moveToTrash"); }
    void saveAs (const Lumora::PresetEntry&) override { calls.add ("saveAs"); }
    void saveEditedPreset() override { calls.add ("saveEditedPreset"); }
    void showTab (Lumora::BrowserTab tab) override { tabs.push_back ((int) tab); }
    void openUrl (const juce::String& url) override { urls.add (url); }
    // Relative to `window` when set, else to the component's top-level component.
    juce::Point<int> toWindow (juce::Component& component, juce::Point<int> point) override;
    // The bounds of `window` when set, else of the top-level component of the last toWindow.
    juce::Rectangle<int> windowArea() override;

    Lumora::LumoraProcessor* processor = nullptr;
    Lumora::AccountService* account = nullptr;
    Lumora::DeviceSettings* settings = nullptr;
    Lumora::PresetLibrary* library = nullptr;
    juce::Component* window = nullptr;
    juce::Component::SafePointer<juce::Component> lastTopLevel;
    // Shown tips become children of `window`, as the window's own are (views that check whether
    // their tip is still on screen need this).
    bool parentTips = false;

    juce::StringArray help; // every setHelp, in order
    std::vector<bool> fine;
    std::vector<Lumora::Panel> panels;
    std::vector<Lumora::Toast> toasts;
    int updateChecks = 0;
    std::unique_ptr<juce::Component> popup; // the shown popup, null once closed
    juce::Point<int> popupPosition;
    int popupsShown = 0, popupsClosed = 0;
    std::unique_ptr<juce::Component> tip; // the shown tip, null once hidden
    juce::Point<int> tipPosition;
    int tipsShown = 0, tipsHidden = 0;
    juce::StringArray calls; // the preset actions asked for, by name
    std::vector<int> tabs;
    juce::StringArray urls;

private:
    template <typename T>
    static T& need (T* object, const char* what)
    {
        if (object == nullptr)
        {
            ADD_FAILURE() << "RecordingHost: no " << what << " set for this test";
            throw std::logic_error (what);
        }
        return *object;
    }
};

// Runs every message posted so far (and any they post).
void pumpMessages();
// Delivers messages until done() holds or the time is up; says whether it held.
bool pumpUntil (const std::function<bool()>& done, int timeoutMs = 5000);

// Names a snapshot test instance by its scale: x1, x2.
std::string scaleName (const ::testing::TestParamInfo<float>& scale);
} // namespace lumora_ui_test

// Tests that open windows skip themselves without a display (they run under xvfb-run).
#define SKIP_WITHOUT_DISPLAY()                                                                                         \
    if (! lumora_ui_test::DesktopWindow::available())                                                                  \
    GTEST_SKIP() << "needs an X display (the ui tests run under xvfb-run)"
