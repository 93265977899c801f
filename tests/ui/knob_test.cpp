// The strength and speed knobs driven through a real window: drags, Shift, the wheel and
// double-clicks reach the parameter inside host gestures, and the footer hears the help text.
#include <gtest/gtest.h>

#include "Knob.h"
#include "controls_fixture.h"

namespace
{
using lumora_controls_test::Controls;
using lumora_controls_test::HostLog;
using lumora_controls_test::holdShift;
using lumora_ui_test::DesktopWindow;

// A 160 × 400 view with the strength knob at (20, 280, 120, 96), room above it for long drags, and
// a wheel counter behind it.
struct Stage : juce::Component
{
    explicit Stage (Lumora::UIHost& host) : knob (host, "strength", "Strength")
    {
        setSize (160, 400);
        knob.setBounds (20, 280, 120, 96);
        addAndMakeVisible (knob);
    }
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override { ++wheels; }

    Lumora::Knob knob;
    int wheels = 0;
};

using KnobEvents = Controls;

TEST (KnobText, NumbersKeepTwoDecimalsUnlessAThirdMatters)
{
    const std::pair<float, const char*> cases[] = { { 1.0f, "1.00" },    { 0.5f, "0.50" },    { 0.0f, "0.00" },
                                                    { 0.12f, "0.12" },   { 0.123f, "0.123" }, { 0.1234f, "0.123" },
                                                    { 0.125f, "0.125" }, { 0.999f, "0.999" } };
    for (const auto& [v, text] : cases)
        EXPECT_EQ (juce::String (text), Lumora::Knob::numberText (v)) << v;
}

TEST_F (KnobEvents, DragPastTheTopHoldsOneAndTurnsBackAtOnce)
{
    SKIP_WITHOUT_DISPLAY();
    setPlain ("strength", 0.5f);
    Stage stage (host);
    DesktopWindow window (stage);
    HostLog log (processor);

    window.move ({ 80, 320 });
    window.press ({ 80, 320 });
    window.drag ({ 80, 300 }); // 20 px up: +0.1
    EXPECT_FLOAT_EQ (0.6f, plain ("strength"));
    window.drag ({ 80, 60 }); // far past the top
    EXPECT_FLOAT_EQ (1.0f, plain ("strength"));
    window.drag ({ 80, 62 }); // back down 2 px: at once below 1, not after the overshoot
    EXPECT_FLOAT_EQ (0.99f, plain ("strength"));
    window.drag ({ 80, 102 }); // 40 px down
    EXPECT_NEAR (0.79f, plain ("strength"), 1e-6f);
    window.release ({ 80, 102 });

    EXPECT_TRUE (log.gesturesPaired());
    EXPECT_EQ (1, log.count ("begin strength"));
    EXPECT_EQ ("begin strength", log.events[0]);
    EXPECT_EQ ("end strength", log.events[log.events.size() - 1]);
    // The pointer left the knob during the drag: the help clears on release, not before.
    EXPECT_EQ (juce::String(), host.help[host.help.size() - 1]);
    EXPECT_EQ (false, host.fine.back());
}

TEST_F (KnobEvents, ShiftMidDragSwitchesFactorStepAndFineFlagAtOnce)
{
    SKIP_WITHOUT_DISPLAY();
    setPlain ("strength", 0.5f);
    Stage stage (host);
    DesktopWindow window (stage);

    window.move ({ 80, 320 });
    window.press ({ 80, 320 });
    window.drag ({ 80, 310 });
    EXPECT_FLOAT_EQ (0.55f, plain ("strength"));
    ASSERT_FALSE (host.fine.empty());
    EXPECT_FALSE (host.fine.back());

    holdShift (true);
    window.peer().handleModifierKeysChange(); // the key alone, before any movement
    EXPECT_TRUE (host.fine.back());
    window.drag ({ 80, 303 }); // 7 px with Shift: +0.0035, sent in steps of 0.001
    EXPECT_NEAR (0.554f, plain ("strength"), 1e-6f);
    EXPECT_TRUE (host.fine.back());

    holdShift (false);
    window.peer().handleModifierKeysChange();
    EXPECT_FALSE (host.fine.back());
    window.drag ({ 80, 301 }); // 0.5535 + 0.01 = 0.5635, sent as 0.56
    EXPECT_NEAR (0.56f, plain ("strength"), 1e-6f);
    window.release ({ 80, 301 });
    EXPECT_FALSE (host.fine.back());
}

TEST_F (KnobEvents, WheelAndDoubleClickAreGesturesOfTheirOwnAndTheResetIsUnsnapped)
{
    SKIP_WITHOUT_DISPLAY();
    Lumora::VocalEngine::PresetDefaults defaults;
    defaults.strength = 0.1234f;
    processor.applyPresetDefaults (defaults, false);
    setPlain ("strength", 0.7f);
    Stage stage (host);
    DesktopWindow window (stage);
    HostLog log (processor);

    window.move ({ 80, 320 });
    window.wheel ({ 80, 320 }, 0.1f); // +0.04
    EXPECT_NEAR (0.74f, plain ("strength"), 1e-6f);
    holdShift (true);
    window.wheel ({ 80, 320 }, -0.1f); // −0.004
    EXPECT_NEAR (0.736f, plain ("strength"), 1e-6f);
    EXPECT_TRUE (host.fine.back());
    holdShift (false);
    window.wheel ({ 80, 320 }, 5.0f); // clamped at the top
    EXPECT_FLOAT_EQ (1.0f, plain ("strength"));
    EXPECT_EQ (0, stage.wheels); // the view behind never hears the wheel
    EXPECT_EQ (3, log.count ("begin strength"));

    window.wait (1000);
    window.click ({ 80, 320 });
    window.click ({ 80, 320 });
    EXPECT_NEAR (0.1234f, plain ("strength"), 1e-6f); // the default as it is, not 0.12
    EXPECT_TRUE (log.gesturesPaired()) << log.events.joinIntoString (", ");
    // Three wheel steps, two presses and the reset, which comes after the second release.
    EXPECT_EQ (6, log.count ("begin strength"));
}

TEST_F (KnobEvents, HelpFollowsHoverAndHostChangesRefreshItOnlyWhileHot)
{
    SKIP_WITHOUT_DISPLAY();
    setPlain ("strength", 0.5f);
    Stage stage (host);
    DesktopWindow window (stage);

    window.move ({ 80, 320 });
    EXPECT_EQ (juce::String::fromUTF8 ("Strength 0.50 \u00b7 Drag up or down, or scroll \u00b7 Shift for fine \u00b7 "
                                       "Double-click resets to 1.00"),
               host.help[host.help.size() - 1]);

    // A host change is only flagged by the listener; the window's tick refreshes the help.
    const int before = host.help.size();
    processor.parameters.getParameter ("strength")->setValueNotifyingHost (0.25f);
    EXPECT_EQ (before, host.help.size());
    stage.knob.refreshFromParameter();
    EXPECT_TRUE (host.help[host.help.size() - 1].startsWith ("Strength 0.25 "));
    stage.knob.refreshFromParameter(); // nothing new
    EXPECT_EQ (before + 1, host.help.size());

    window.move ({ 5, 5 });
    EXPECT_EQ (juce::String(), host.help[host.help.size() - 1]);
    processor.parameters.getParameter ("strength")->setValueNotifyingHost (0.75f);
    stage.knob.refreshFromParameter();
    EXPECT_EQ (juce::String(), host.help[host.help.size() - 1]); // away: only a repaint
}
} // namespace
