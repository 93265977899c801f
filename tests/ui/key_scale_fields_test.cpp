// The key and scale fields and their menus through a real window: wheel steps in menu order with
// the remainder kept, choices in the menus, the analytics reports, the disabled key of the
// Chromatic scale, and the open mark that goes with its popup however the popup goes.
#include <gtest/gtest.h>

#include "KeyScaleFields.h"
#include "Scales.h"
#include "controls_fixture.h"

namespace
{
using lumora_controls_test::AnalyticsWatch;
using lumora_controls_test::Controls;
using lumora_controls_test::HostLog;
using lumora_ui_test::DesktopWindow;
using Lumora::KeyScaleFields;

// Fields at (10, 10, 222, 48): the key box is (10, 28, 86, 30), the scale box (104, 28, 128, 30).
struct Stage : juce::Component
{
    explicit Stage (Lumora::UIHost& host) : fields (host)
    {
        setSize (260, 300);
        fields.setBounds (10, 10, 222, 48);
        addAndMakeVisible (fields);
    }
    KeyScaleFields fields;
};

const juce::Point<float> onKey { 40, 43 };
const juce::Point<float> onScale { 150, 43 };

using KeyScale = Controls;

TEST (ScaleTables, MenuOrderHoldsEveryScaleOnceAndNamesMatchTheParameter)
{
    std::array<int, 15> seen {};
    for (int s : Lumora::Scales::scaleMenuOrder)
        ++seen[(size_t) s];
    for (int n : seen)
        EXPECT_EQ (1, n);
    EXPECT_EQ (5, Lumora::Scales::menuPositionOf (Lumora::Scales::chromatic));
    EXPECT_EQ (14, Lumora::Scales::menuPositionOf (14));

    Lumora::LumoraProcessor processor;
    auto* scale = dynamic_cast<juce::AudioParameterChoice*> (processor.parameters.getParameter ("scale"));
    ASSERT_NE (nullptr, scale);
    ASSERT_EQ (15, scale->choices.size());
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ (juce::String (Lumora::Scales::scaleNames[(size_t) i]), scale->choices[i]);
}

TEST_F (KeyScale, WheelStepsOncePerEventInMenuOrderAndKeepsTheRemainder)
{
    SKIP_WITHOUT_DISPLAY();
    Stage stage (host);
    DesktopWindow window (stage);
    window.move (onKey);

    struct Step
    {
        juce::Point<float> at;
        float deltaY;
        float key, scale, remainder;
    };
    const Step steps[] = {
        { onKey, 0.3f, 11, 0, 0.06f },    // up from C gives B: one step, not two
        { onKey, -0.3f, 0, 0, 0.0f },     // and back
        { onKey, -0.05f, 0, 0, -0.05f },  // too little for a step
        { onKey, -0.05f, 0, 0, -0.1f },
        { onKey, -0.05f, 1, 0, -0.03f },  // the third one steps
        { onScale, 0.2f, 1, 14, 0.05f },   // up from Major: Just Intonation Minor
        { onScale, -0.2f, 1, 0, -0.03f },  // down from the last: Major
        { onScale, -0.2f, 1, 1, -0.11f },
        { onScale, -0.2f, 1, 5, -0.07f },  // menu order: Harmonic Minor after Minor
    };
    AnalyticsWatch watch;
    for (const auto& s : steps)
    {
        window.wheel (s.at, s.deltaY);
        EXPECT_EQ (s.key, processor.raw.key->load());
        EXPECT_EQ (s.scale, processor.raw.scale->load());
        EXPECT_NEAR (s.remainder, stage.fields.getWheelRemainder(), 1e-5f);
    }
    // Settled: one report per name with the last value, named as the field shows it.
    juce::StringArray expected;
    expected.add (juce::String::fromUTF8 ("key_change key=C\u266f/D\u266d"));
    expected.add ("scale_change scale=Harmonic Minor");
    const auto events = watch.events();
    EXPECT_EQ (expected, events) << events.joinIntoString (" | ");
}

TEST_F (KeyScale, KeyMenuChoosesWithAGestureAndTheCurrentKeyAgainOnlyReports)
{
    SKIP_WITHOUT_DISPLAY();
    setPlain ("key", 2.0f);
    Stage stage (host);
    DesktopWindow window (stage);
    HostLog log (processor);

    window.click (onKey);
    ASSERT_NE (nullptr, host.popup);
    EXPECT_EQ (KeyScaleFields::keyField, stage.fields.getOpenField());
    EXPECT_EQ (juce::Rectangle<int> (0, 0, 228, 152), host.popup->getBounds());
    EXPECT_EQ (juce::Point<int> (10, 62), host.popupPosition); // 4 px below the key box's corner

    {
        AnalyticsWatch watch;
        DesktopWindow menu (*host.popup);
        // Cells are 69.3 wide and 32 high from (6, 6), 4 px apart: D is the third of the first row.
        menu.click ({ 185, 20 });
        EXPECT_TRUE (log.events.isEmpty()) << log.events.joinIntoString (", ");
        EXPECT_EQ (juce::StringArray ({ "key_change key=D" }), watch.events());
    }
    EXPECT_EQ (1, host.popupsClosed);
    EXPECT_EQ (KeyScaleFields::none, stage.fields.getOpenField());

    window.click (onKey);
    {
        DesktopWindow menu (*host.popup);
        menu.click ({ 114, 58 }); // second row, middle: E
        menu.click ({ 3, 3 });                            // the frame between cells: nothing
    }
    EXPECT_EQ (4.0f, processor.raw.key->load());
    EXPECT_EQ (juce::StringArray ({ "begin key", "key 4.0000", "end key" }), log.events);
}

TEST_F (KeyScale, ScaleMenuIsRightAlignedAndSizedByTheLogicalRoom)
{
    SKIP_WITHOUT_DISPLAY();
    // The window's content is zoomed to 150 %: 300 logical pixels high in a 450 px window.
    juce::Component window, content;
    window.setSize (390, 450);
    content.setSize (260, 300);
    content.setTransform (juce::AffineTransform::scale (1.5f));
    window.addAndMakeVisible (content);
    KeyScaleFields fields (host);
    fields.setBounds (10, 10, 222, 48);
    content.addAndMakeVisible (fields);
    host.window = &content;

    fields.openMenuFor (KeyScaleFields::scaleField);
    ASSERT_NE (nullptr, host.popup);
    // Anchor (232, 62): room 300 − 62 = 238 logical pixels, less 40.
    EXPECT_EQ (juce::Rectangle<int> (0, 0, 190, 198), host.popup->getBounds());
    EXPECT_EQ (juce::Point<int> (42, 62), host.popupPosition);

    // Choosing a row: Minor Pentatonic is fifth in the menu.
    {
        AnalyticsWatch watch;
        DesktopWindow menu (*host.popup);
        menu.click ({ 60, 4 + 4 * 30 + 15 });
        EXPECT_EQ (juce::StringArray ({ "scale_change scale=Minor Pentatonic" }), watch.events());
    }
    EXPECT_EQ (3.0f, processor.raw.scale->load());
    EXPECT_EQ (KeyScaleFields::none, fields.getOpenField());

    // Little room: never under 160 px; ample room: the whole list, 458 px.
    window.setSize (390, 150);
    content.setSize (260, 100);
    fields.openMenuFor (KeyScaleFields::scaleField);
    EXPECT_EQ (160, host.popup->getHeight());
    window.setSize (390, 1350);
    content.setSize (260, 900);
    fields.openMenuFor (KeyScaleFields::scaleField);
    EXPECT_EQ (458, host.popup->getHeight());
    host.closePopup();
    lumora_ui_test::pumpMessages();
}

TEST_F (KeyScale, OpenMarkGoesWithItsPopupHoweverThePopupGoes)
{
    SKIP_WITHOUT_DISPLAY();
    Stage stage (host);
    DesktopWindow window (stage);

    window.click (onScale);
    EXPECT_EQ (KeyScaleFields::scaleField, stage.fields.getOpenField());
    host.closePopup(); // what a press outside the popup does
    EXPECT_EQ (KeyScaleFields::scaleField, stage.fields.getOpenField()); // until it is deleted
    lumora_ui_test::pumpMessages();
    EXPECT_EQ (KeyScaleFields::none, stage.fields.getOpenField());

    // A popup replaced by the other field's: the old one's deletion leaves the new mark alone.
    window.click (onScale);
    window.click (onKey);
    lumora_ui_test::pumpMessages();
    EXPECT_EQ (KeyScaleFields::keyField, stage.fields.getOpenField());
    host.closePopup();
    lumora_ui_test::pumpMessages();
    EXPECT_EQ (KeyScaleFields::none, stage.fields.getOpenField());
}

TEST_F (KeyScale, ChromaticDisablesTheKeyAndHelpFollowsTheHoveredField)
{
    SKIP_WITHOUT_DISPLAY();
    Stage stage (host);
    DesktopWindow window (stage);
    const auto dot = juce::String::fromUTF8 (" \u00b7 ");

    window.move (onKey);
    EXPECT_EQ ("Key C" + dot + "Click to choose, or scroll to step through keys", host.help[host.help.size() - 1]);
    // The help names the key the wheel stepped to, and one set elsewhere while the pointer rests.
    const auto keyHelp = [&] (int key) {
        return "Key " + juce::String::fromUTF8 (Lumora::Scales::keyNames[(size_t) key]) + dot + "Click to choose, or scroll to step through keys";
    };
    window.wheel (onKey, -0.12f);
    EXPECT_EQ (1.0f, processor.raw.key->load());
    EXPECT_EQ (keyHelp (1), host.help[host.help.size() - 1]);
    setPlain ("key", 7.0f);
    stage.fields.refreshFromParameters();
    EXPECT_EQ (keyHelp (7), host.help[host.help.size() - 1]);
    setPlain ("key", 1.0f);
    window.move (onScale);
    EXPECT_EQ ("Scale" + dot + "Click to choose, or scroll to step through scales", host.help[host.help.size() - 1]);
    window.move ({ 100, 43 }); // between the boxes
    EXPECT_EQ (juce::String(), host.help[host.help.size() - 1]);

    setPlain ("scale", (float) Lumora::Scales::chromatic);
    window.move (onKey);
    EXPECT_EQ ("Key" + dot + "Not used with the Chromatic scale", host.help[host.help.size() - 1]);
    EXPECT_TRUE (stage.fields.keyDisabled());
    window.click (onKey);
    EXPECT_EQ (0, host.popupsShown);
    window.wheel (onKey, 0.5f);
    EXPECT_EQ (1.0f, processor.raw.key->load());
    window.leave();
    EXPECT_EQ (juce::String(), host.help[host.help.size() - 1]);
}
} // namespace
