#pragma once
// What the interface tests share: pictures of components compared with reviewed references,
// real mouse and key events through a desktop window, and a UIHost that records what views ask.
//
// Snapshots render headless. The desktop window needs an X display: the `ui` tests run under
// xvfb-run (one at a time, since they move the display's pointer), and a test that needs the
// window skips itself without a display.
#include <cstdint>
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
// A UIHost that records what views ask of the window.
struct RecordingHost : Lumora::UIHost
{
    void setHelp (const juce::String& text) override { help.add (text); }

    juce::StringArray help; // every setHelp, in order
};

// Runs every message posted so far (and any they post).
void pumpMessages();
} // namespace lumora_ui_test
