// The output strip: its meter scale, and the level handle driven through a real window (drag,
// Shift, wheel, double-click) with the help text the footer shows.
#include <gtest/gtest.h>

#include "OutputStrip.h"
#include "controls_fixture.h"

namespace
{
using lumora_controls_test::Controls;
using lumora_controls_test::HostLog;
using lumora_controls_test::holdShift;
using lumora_ui_test::DesktopWindow;
using Lumora::OutputStrip;

// A strip of 60 × 300 in a 100 × 400 view at (20, 50): the meter runs from y 95 to 338 (243 px).
struct Stage : juce::Component
{
    explicit Stage (Lumora::UIHost& host) : strip (host)
    {
        setSize (100, 400);
        // The meter keeps 45 px clear above and 12 px below, so a height of 300 leaves 300 - 57 =
        // 243 px.
        strip.setBounds (20, 50, 60, 300);
        addAndMakeVisible (strip);
    }
    OutputStrip strip;
};

using Strip = Controls;

// The scale has two straight pieces that meet at -60 dB: 0.3 percent per dB from -80 up to there,
// then 94 / 69, about 1.36, up to 9 dB. So -60.5 dB gives 19.5 * 0.3 = 5.85 percent.
TEST (OutputScale, PercentOfTheMeterAndBack)
{
    const std::pair<float, float> points[] = { { -100.0f, 0.0f }, { -80.0f, 0.0f }, { -70.0f, 3.0f },
                                               { -60.0f, 6.0f },  { -60.5f, 5.85f }, { -14.0f, 68.67f },
                                               { 0.0f, 87.74f },  { 9.0f, 100.0f }, { 20.0f, 100.0f } };
    for (const auto& [dB, percent] : points)
    {
        EXPECT_NEAR (percent, OutputStrip::p (dB), 0.01f) << dB;
        // Levels outside -80 to 9 dB are clamped to 0 or 100 percent, so they have no way back:
        // -100 would return as -80.
        if (dB >= -80.0f && dB <= 9.0f)
        {
            EXPECT_NEAR (dB, OutputStrip::dB (OutputStrip::p (dB)), 1e-3f) << dB;
        }
    }
    EXPECT_NEAR (OutputStrip::bottomPosition * 100.0f, OutputStrip::p (-60.5f), 1e-4f);
}

TEST_F (Strip, MeterLengthCollapsesBelow57)
{
    Stage stage (host);
    EXPECT_FLOAT_EQ (243.0f, stage.strip.meterLength());
    stage.strip.setSize (60, 57);
    EXPECT_FLOAT_EQ (0.0f, stage.strip.meterLength());
    // With no length left, both ends of the scale fall on the meter's top edge at y 45.
    EXPECT_FLOAT_EQ (45.0f, stage.strip.yOf (9.0f));
    EXPECT_FLOAT_EQ (45.0f, stage.strip.yOf (-100.0f));
    // Below 57 px the length stays at zero; 20 - 57 would otherwise give -37 and turn the scale
    // upside down.
    stage.strip.setSize (60, 20);
    EXPECT_FLOAT_EQ (0.0f, stage.strip.meterLength());
}

TEST_F (Strip, DragStopsAtBothEndsInTenthsWithShiftTenTimesFiner)
{
    SKIP_WITHOUT_DISPLAY();
    Stage stage (host);
    DesktopWindow window (stage);
    HostLog log (processor);
    // yOf counts from the strip's top, which lies 50 px down the view.
    const auto handle = juce::Point<float> (36.0f, 50.0f + stage.strip.yOf (0.0f));

    window.move (handle);
    window.press (handle);
    // One pixel is 100 / 243 = 0.41 percent, or 0.302 dB on the upper slope, sent as 0.3.
    window.drag (handle + juce::Point<float> (0.0f, -1.0f)); // one pixel near 0 dB: about 0.3 dB
    EXPECT_NEAR (0.3f, plain ("output"), 1e-4f);
    holdShift (true);
    // The drag keeps its unrounded level: 0.302 + 0.091 = 0.393, sent as 0.4. Adding to the
    // rounded 0.3 would give 0.391, the same tenth here.
    window.drag (handle + juce::Point<float> (0.0f, -4.0f)); // three more with Shift: about 0.09
    EXPECT_NEAR (0.4f, plain ("output"), 1e-4f);
    EXPECT_TRUE (host.fine.back());
    holdShift (false);
    window.drag ({ 36.0f, 395.0f }); // far below the meter
    // The handle stops at -60.5 dB, not at the scale's -80, and the help shows that lowest level
    // as minus infinity.
    EXPECT_FLOAT_EQ (-60.5f, plain ("output"));
    EXPECT_TRUE (host.help[host.help.size() - 1].startsWith (juce::String::fromUTF8 ("Level \u2212\u221e dB \u00b7 ")));
    // The pointer is still some 70 px below the handle's lowest place, so the level rises only
    // because the overshoot is dropped.
    window.drag ({ 36.0f, 393.0f }); // turns back at once
    EXPECT_GT (plain ("output"), -60.5f);
    window.drag ({ 36.0f, 5.0f });
    EXPECT_FLOAT_EQ (9.0f, plain ("output"));
    window.release ({ 36.0f, 5.0f });
    EXPECT_FALSE (host.fine.back());
    EXPECT_TRUE (log.gesturesPaired());
    // Changing Shift and hitting both ends leave the drag one single gesture.
    EXPECT_EQ (1, log.count ("begin output"));
    EXPECT_EQ (juce::String(), host.help[host.help.size() - 1]); // released outside the strip
}

TEST_F (Strip, WheelStepsAndDoubleClickResetWithHelp)
{
    SKIP_WITHOUT_DISPLAY();
    Stage stage (host);
    DesktopWindow window (stage);
    HostLog log (processor);
    const juce::Point<float> on (50.0f, 200.0f);

    const auto dot = juce::String::fromUTF8 (" \u00b7 ");
    window.move (on);
    EXPECT_EQ ("Level 0.0 dB" + dot + "Drag or scroll" + dot + "Shift for fine" + dot + "Double-click resets to 0.0 dB",
               host.help[host.help.size() - 1]);
    window.wheel (on, 0.1f);
    EXPECT_NEAR (0.5f, plain ("output"), 1e-5f);
    holdShift (true);
    window.wheel (on, 0.1f);
    EXPECT_NEAR (0.6f, plain ("output"), 1e-5f);
    holdShift (false);
    setPlain ("output", 8.8f);
    // A plain step is 0.5 dB, so 8.8 would become 9.3 and is held at 9.0.
    window.wheel (on, 0.1f);
    EXPECT_FLOAT_EQ (9.0f, plain ("output"));
    EXPECT_EQ ("Level +9.0 dB" + dot + "Drag or scroll" + dot + "Shift for fine" + dot + "Double-click resets to 0.0 dB",
               host.help[host.help.size() - 1]);

    window.wait (1000);
    window.click (on);
    window.click (on);
    EXPECT_FLOAT_EQ (0.0f, plain ("output"));
    EXPECT_TRUE (log.gesturesPaired()) << log.events.joinIntoString (", ");

    // A clip puts its warning first.
    stage.strip.clipLit = true;
    // Setting the flag by hand sends no help, so the text is asked for here.
    stage.strip.updateHelp();
    EXPECT_TRUE (host.help[host.help.size() - 1].startsWith ("Clipped: turn Level down" + dot + "Level 0.0 dB"));

    // A host change repaints the handle but leaves the footer as it was.
    const auto helpCount = host.help.size();
    // The value is the host's normalised 0 to 1, not decibels.
    processor.parameters.getParameter ("output")->setValueNotifyingHost (0.2f);
    EXPECT_TRUE (stage.strip.takeParameterMoved());
    // The first call cleared the flag, so one change is reported once.
    EXPECT_FALSE (stage.strip.takeParameterMoved());
    EXPECT_EQ (helpCount, host.help.size());
}
} // namespace
