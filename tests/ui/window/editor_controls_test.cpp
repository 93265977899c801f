// The controls in the plug-in window: the column goes compact with a short body, the window's
// tick feeds the meters and the readout, and the key and scale menus open through the window's
// popup layer: sized in logical pixels at any zoom, their field's open mark gone however they
// close.
#include <gtest/gtest.h>

#include "editor_fixture.h"
#include "support/ui_test_kit.h"

namespace
{
using lumora_ui_test::DesktopWindow;
using lumora_ui_test::EditorTest;
using Lumora::KeyScaleFields;

using WindowControls = EditorTest;

TEST_F (WindowControls, ColumnGoesCompactWithAShortBody)
{
    auto& window = open();
    auto& controls = window.getControls();
    EXPECT_FALSE (controls.isCompact());
    EXPECT_EQ (juce::Rectangle<int> (436, 62, 246, 386), controls.getBounds());
    EXPECT_EQ (juce::Rectangle<int> (690, 62, 60, 386), window.getOutputStrip().getBounds());

    // 640 × 420 with the offline banner: a body under 318 px.
    window.getBanner().kind = 1;
    window.applySize ({ 640, 420 });
    window.layout();
    EXPECT_TRUE (controls.isCompact());
    EXPECT_TRUE (controls.strengthKnob.compact);
    EXPECT_TRUE (controls.speedKnob.compact);
    EXPECT_EQ (80, controls.strengthKnob.getHeight());

    window.applySize ({ 640, 600 });
    window.layout();
    EXPECT_FALSE (controls.isCompact());
    EXPECT_FALSE (controls.speedKnob.compact);
}

TEST_F (WindowControls, TheTickFeedsMetersClipLightAndReadout)
{
    auto& window = open();
    processor->peakLeft.store (1.0f);
    processor->clipped.store (true);
    processor->pitch.store (69.12f);
    window.timerCallback();
    EXPECT_FLOAT_EQ (0.0f, window.getOutputStrip().meterDb[0]);
    EXPECT_TRUE (window.getOutputStrip().clipLit);
    EXPECT_TRUE (window.getControls().readout.shown.visible);
    EXPECT_EQ (69, window.getControls().readout.shown.note);
    EXPECT_EQ (12.0f, window.getControls().readout.shown.cents);
    window.timerCallback();
    EXPECT_FLOAT_EQ (-0.7f, window.getOutputStrip().meterDb[0]);
}

TEST_F (WindowControls, ScaleMenuFitsTheLogicalRoomAndAnOutsideClickClearsTheOpenMark)
{
    SKIP_WITHOUT_DISPLAY();
    for (const int zoom : { 100, 150 })
    {
        SCOPED_TRACE (zoom);
        settings->setInt (Lumora::SettingsKeys::zoomPercent, zoom);
        auto& window = open();
        // Off the desktop before the window closes.
        auto desktop = std::make_unique<DesktopWindow> (window);
        const float z = zoom / 100.0f;
        auto& fields = window.getControls().keyScale;

        fields.openMenuFor (KeyScaleFields::scaleField);
        auto* popup = window.getPopupLayer().popup.get();
        ASSERT_NE (nullptr, popup);
        // Under the field's bottom-right corner, in the room left below it in the 480 logical
        // pixels of the content, whatever the zoom.
        const auto field = window.getContent().getLocalArea (&fields, fields.fieldBounds (KeyScaleFields::scaleField));
        EXPECT_EQ (juce::jmin (480 - (field.getBottom() + 4) - 40, 458), popup->getHeight());
        EXPECT_EQ (field.getRight(), popup->getRight());
        EXPECT_EQ (field.getBottom() + 4, popup->getY());
        EXPECT_EQ (KeyScaleFields::scaleField, fields.getOpenField());

        // A press outside the menu, on the browser's side: menu and mark go.
        desktop->click ({ 100.0f * z, 300.0f * z });
        EXPECT_FALSE (window.getPopupLayer().isVisible());
        lumora_ui_test::pumpMessages();
        EXPECT_EQ (KeyScaleFields::none, fields.getOpenField());
        desktop.reset();
        close();
    }
}
} // namespace
