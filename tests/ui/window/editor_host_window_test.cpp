// The plug-in window inside a host's window, as the Standalone shows it: below a title and a
// notice bar, above a border. Menus measure their room in the plug-in window's own content, and
// a menu that closed itself is gone with the window, before the message loop runs again.
#include <functional>

#include <gtest/gtest.h>

#include "KeyScaleFields.h"
#include "PresetMenu.h"
#include "SettingsMenu.h"
#include "editor_fixture.h"
#include "support/ui_test_kit.h"

namespace
{
using lumora_ui_test::DesktopWindow;
using lumora_ui_test::EditorTest;
using Lumora::KeyScaleFields;

// A host's window: 60 pixels of bars above the plug-in's window and a 4-pixel border around it.
struct HostWindow : juce::Component
{
    explicit HostWindow (juce::Component& editor)
    {
        setSize (editor.getWidth() + 8, editor.getHeight() + 64);
        editor.setTopLeftPosition (4, 60);
        addAndMakeVisible (editor);
    }
    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::darkgrey); }

    // A point of a component of the plug-in's window in this window's pixels.
    juce::Point<float> at (juce::Component& component, juce::Point<float> p) { return getLocalPoint (&component, p); }
};

using WindowInAHost = EditorTest;

TEST_F (WindowInAHost, KeyAndScaleMenusOpenFourPixelsBelowTheirFieldsAtEveryZoom)
{
    SKIP_WITHOUT_DISPLAY();
    for (const int zoom : { 100, 150 })
    {
        SCOPED_TRACE (zoom);
        settings->setInt (Lumora::SettingsKeys::zoomPercent, zoom);
        auto& window = open();
        HostWindow host (window);
        {
            DesktopWindow desktop (host);
            auto& fields = window.getControls().keyScale;
            auto& content = window.getContent();
            const int H = content.getHeight();
            for (const int field : { KeyScaleFields::keyField, KeyScaleFields::scaleField })
            {
                SCOPED_TRACE (field);
                const auto box = content.getLocalArea (&fields, fields.fieldBounds (field));
                desktop.wait (600);
                desktop.click (host.at (content, box.getCentre().toFloat()));
                auto* popup = window.getPopupLayer().popup.get();
                ASSERT_NE (nullptr, popup);
                EXPECT_EQ (box.getBottom() + 4, popup->getY());
                if (field == KeyScaleFields::keyField)
                {
                    EXPECT_EQ (box.getX(), popup->getX());
                }
                else
                {
                    EXPECT_EQ (box.getRight(), popup->getRight());
                    EXPECT_EQ (juce::jmin (H - (box.getBottom() + 4) - 40, 458), popup->getHeight());
                    EXPECT_LE (popup->getBottom(), H - 6);
                }
                window.closePopup();
                lumora_ui_test::pumpMessages();
            }
        }
        close();
    }
}

// A popup deleted by its posted call after its window has gone would reach the window from its
// destructor (the settings menu leaves the account service's listeners through it).
TEST_F (WindowInAHost, AMenuThatClosedItselfGoesWithItsWindow)
{
    SKIP_WITHOUT_DISPLAY();
    struct Case
    {
        const char* name;
        // Opens the menu in the window; then the point of its item, in the popup's pixels.
        std::function<void (Lumora::LumoraEditor&, HostWindow&, DesktopWindow&)> open;
        juce::Point<float> item;
    };
    const auto clickField = [] (int field) {
        return [field] (Lumora::LumoraEditor& window, HostWindow& host, DesktopWindow& desktop) {
            auto& fields = window.getControls().keyScale;
            desktop.click (host.at (fields, fields.fieldBounds (field).getCentre().toFloat()));
        };
    };
    const Case cases[] = {
        { "settings menu, a zoom segment",
          [] (Lumora::LumoraEditor& window, HostWindow& host, DesktopWindow& desktop) {
              auto& button = window.getHeader().settingsButton;
              desktop.click (host.at (button, button.getLocalBounds().getCentre().toFloat()));
          },
          { 14.0f + 68.0f + 4.0f + 34.0f, 50.0f } },
        { "key menu, a key", clickField (KeyScaleFields::keyField), { 40.0f, 22.0f } },
        { "scale menu, a scale", clickField (KeyScaleFields::scaleField), { 60.0f, 4.0f + 30.0f + 15.0f } },
        { "preset menu, Save As",
          [] (Lumora::LumoraEditor& window, HostWindow&, DesktopWindow&) {
              Lumora::PresetEntry entry;
              entry.origin = Lumora::PresetEntry::fromCloud;
              entry.cloud.id = "abc";
              entry.record.id = "cloud/abc";
              entry.record.name = "Night Drive";
              window.getBrowser().showPresetMenu (entry, { 100, 100 });
          },
          { 100.0f, 29.0f + 14.0f } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        settings->setInt (Lumora::SettingsKeys::zoomPercent, 100);
        HostWindow host (open());
        DesktopWindow desktop (host);
        c.open (*editor, host, desktop);
        juce::Component::SafePointer<juce::Component> menu (editor->getPopupLayer().popup.get());
        ASSERT_NE (nullptr, menu.getComponent());
        desktop.wait (600);
        desktop.click (host.at (*menu, c.item));
        // The choice closed it: out of the window, its deletion posted.
        EXPECT_EQ (nullptr, editor->getPopupLayer().popup);
        ASSERT_NE (nullptr, menu.getComponent());
        EXPECT_EQ (nullptr, menu->getParentComponent());

        editor.reset();
        EXPECT_EQ (nullptr, menu.getComponent());
        // The posted deletion runs now, with nothing left to delete.
        lumora_ui_test::pumpMessages();
    }
}
} // namespace
