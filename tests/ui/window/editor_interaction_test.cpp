// The plug-in window on the desktop, driven by mouse events through its peer: the framework's hit
// testing decides which layer hears a press, at the zoom the window is shown at.
#include <gtest/gtest.h>

#include "Browser.h"
#include "ControlsColumn.h"
#include "DesignButton.h"
#include "editor_fixture.h"
#include "support/ui_test_kit.h"

namespace
{
using Lumora::DesignButton;
using Lumora::Panel;
using lumora_ui_test::DesktopWindow;
using lumora_ui_test::EditorTest;
using lumora_ui_test::Marked;
using lumora_ui_test::pumpMessages;

// A menu of one item that closes itself from the item's callback, as the window's menus do.
struct Menu : juce::Component
{
    explicit Menu (Lumora::UIHost& host)
    {
        setSize (200, 120);
        item.setBounds (10, 10, 180, 30);
        item.onClick = [this, &host] {
            ++picked;
            host.closePopup(); // deletes nothing now: this callback is still running
            alive = true;
        };
        addAndMakeVisible (item);
    }
    ~Menu() override { ++deleted; }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::darkgrey); }

    DesignButton item { DesignButton::Style::subtle, "Item" };
    static inline int picked = 0, deleted = 0;
    bool alive = false;
};

using WindowEvents = EditorTest;

TEST_F (WindowEvents, PopupsCloseFromTheirOwnItemsAndOnAPressOutside)
{
    SKIP_WITHOUT_DISPLAY();
    for (const int zoom : { 100, 150 })
    {
        SCOPED_TRACE (zoom);
        settings->setInt (Lumora::SettingsKeys::zoomPercent, zoom);
        auto& window = open();
        auto desktop = std::make_unique<DesktopWindow> (window);
        const float z = zoom / 100.0f;
        auto at = [z] (float x, float y) { return juce::Point<float> (x * z, y * z); };
        Menu::picked = Menu::deleted = 0;

        // Press on the item, drag off it, release: no pick, the menu stays.
        window.showPopup (std::make_unique<Menu> (window), { 100, 100 });
        desktop->press (at (150, 125));
        desktop->drag (at (170, 180));
        desktop->drag (at (250, 205));
        desktop->release (at (250, 205));
        EXPECT_EQ (0, Menu::picked);
        EXPECT_TRUE (window.getPopupLayer().isVisible());

        // A click on the item picks it; the menu closes itself and is deleted after the callback.
        desktop->wait (600);
        desktop->click (at (150, 125));
        EXPECT_EQ (1, Menu::picked);
        EXPECT_FALSE (window.getPopupLayer().isVisible());
        pumpMessages();
        EXPECT_EQ (1, Menu::deleted);

        // A press outside the popup closes it and reaches nothing underneath.
        window.showPopup (std::make_unique<Menu> (window), { 100, 100 });
        auto underneath = std::make_unique<Marked> (100, 100);
        auto* under = underneath.get();
        window.getBrowser().addAndMakeVisible (*under);
        under->setTopLeftPosition (300, 10);
        desktop->wait (600);
        desktop->click (at (330, 90));
        EXPECT_FALSE (window.getPopupLayer().isVisible());
        EXPECT_EQ (0, under->presses);
        pumpMessages();
        EXPECT_EQ (2, Menu::deleted);

        // With no popup the press reaches the view.
        desktop->wait (600);
        desktop->click (at (330, 90));
        EXPECT_EQ (1, under->presses);
        window.getBrowser().removeChildComponent (under);
        desktop.reset(); // off the desktop before the window goes
        close();
    }
}

TEST_F (WindowEvents, APanelStaysInFrontOfAPopupAndItsBackdropClosesIt)
{
    SKIP_WITHOUT_DISPLAY();
    auto& window = open();
    DesktopWindow desktop (window);
    Menu::picked = 0;

    window.openPanel (Panel::signIn);
    // The menu's item lies left of the sign-in card, under the panel's backdrop.
    window.showPopup (std::make_unique<Menu> (window), { 10, 100 });
    desktop.click ({ 60, 125 }); // on the menu's item, under the panel
    EXPECT_EQ (0, Menu::picked);
    EXPECT_EQ (nullptr, window.getPanel()); // the backdrop took the click and closed the panel
    EXPECT_FALSE (window.getPopupLayer().isVisible());
    pumpMessages();
}
TEST_F (WindowEvents, TheFooterCornerResizesTheWindowInLogicalPixels)
{
    SKIP_WITHOUT_DISPLAY();
    for (const int zoom : { 100, 125 })
    {
        SCOPED_TRACE (zoom);
        settings->setInt (Lumora::SettingsKeys::zoomPercent, zoom);
        processor->editorWidth = 760;
        processor->editorHeight = 480;
        auto& window = open();
        auto desktop = std::make_unique<DesktopWindow> (window);
        const float z = zoom / 100.0f;
        auto& footer = window.getFooter();

        // A press in the corner released without moving: a resize that ends at once.
        desktop->click ({ 750.0f * z, 470.0f * z });
        EXPECT_FALSE (footer.resizing);
        EXPECT_EQ (juce::Point<int> (760, 480), window.getLogicalSize());

        desktop->wait (600);
        desktop->press ({ 750.0f * z, 470.0f * z });
        desktop->drag ({ 820.0f * z, 530.0f * z });
        desktop->drag ({ 890.0f * z, 590.0f * z });
        EXPECT_EQ (juce::String::fromUTF8 ("900 \xc3\x97 600"), footer.sizeLabel);
        EXPECT_EQ (juce::Point<int> (900, 600), window.getLogicalSize());
        EXPECT_EQ (juce::roundToInt (900 * z), window.getWidth());
        desktop->release ({ 890.0f * z, 590.0f * z });
        EXPECT_EQ (zoom == 100 ? juce::String() : juce::String ("125%"), footer.sizeLabel);
        EXPECT_EQ (900, processor->editorWidth);
        EXPECT_EQ (600, processor->editorHeight);

        // A press elsewhere in the footer does not resize.
        desktop->wait (600);
        desktop->press ({ 300.0f * z, 590.0f * z });
        desktop->drag ({ 400.0f * z, 500.0f * z });
        desktop->release ({ 400.0f * z, 500.0f * z });
        EXPECT_EQ (juce::Point<int> (900, 600), window.getLogicalSize());
        desktop.reset(); // off the desktop before the window goes
        close();
    }
}
TEST_F (WindowEvents, EscapeClosesTheOpenMenuBeforeTheSearch)
{
    SKIP_WITHOUT_DISPLAY();
    auto& window = open();
    DesktopWindow desktop (window);
    auto& browser = window.getBrowser();
    auto& fields = window.getControls().keyScale;
    const auto centreOf = [&] (int field) {
        return window.getLocalPoint (&fields, fields.fieldBounds (field).getCentre().toFloat());
    };
    // The search field answers Escape through a posted message.
    const auto escape = [&] {
        const bool used = desktop.key (juce::KeyPress (juce::KeyPress::escapeKey));
        pumpMessages();
        return used;
    };

    // Typing in the search, the user opens a menu: the search keeps the focus, Escape closes the
    // menu and keeps the search, the next Escape closes the search.
    for (const int field : { (int) Lumora::KeyScaleFields::keyField, (int) Lumora::KeyScaleFields::scaleField })
    {
        SCOPED_TRACE (field);
        browser.toggleSearch();
        ASSERT_TRUE (browser.search.hasKeyboardFocus (false));
        for (const auto c : juce::String ("air"))
            desktop.key (juce::KeyPress ((int) c, {}, c));
        ASSERT_EQ (juce::String ("air"), browser.search.getText());
        desktop.wait (600);
        desktop.click (centreOf (field));
        ASSERT_TRUE (window.getPopupLayer().isVisible());
        EXPECT_EQ (field, fields.getOpenField());

        EXPECT_TRUE (escape());
        EXPECT_FALSE (window.getPopupLayer().isVisible());
        EXPECT_TRUE (browser.searchOpen);
        EXPECT_EQ (juce::String ("air"), browser.search.getText());
        EXPECT_TRUE (escape());
        EXPECT_FALSE (browser.searchOpen);
        pumpMessages();
    }

    // Focus inside a menu (the scale list took it when scrolled): Escape closes the menu.
    desktop.wait (600);
    desktop.click (centreOf (Lumora::KeyScaleFields::scaleField));
    auto* menu = window.getPopupLayer().popup.get();
    ASSERT_NE (nullptr, menu);
    juce::Viewport* list = nullptr;
    for (auto* child : menu->getChildren())
        if (auto* v = dynamic_cast<juce::Viewport*> (child))
            list = v;
    ASSERT_NE (nullptr, list);
    list->grabKeyboardFocus();
    ASSERT_TRUE (list->hasKeyboardFocus (false));
    EXPECT_TRUE (escape());
    EXPECT_FALSE (window.getPopupLayer().isVisible());
    pumpMessages();
}

TEST_F (WindowEvents, TakesNoKeyboardFocusSoHostShortcutsKeepWorking)
{
    SKIP_WITHOUT_DISPLAY();
    auto& window = open();
    DesktopWindow desktop (window);
    window.openPanel (Panel::signIn);
    window.openPanel (Panel::none);
    window.showPopup (std::make_unique<Menu> (window), { 100, 100 });
    for (const auto& p : { juce::Point<float> (150, 125), juce::Point<float> (400, 300), juce::Point<float> (750, 470) })
    {
        desktop.wait (600);
        desktop.click (p);
        EXPECT_EQ (nullptr, juce::Component::getCurrentlyFocusedComponent()) << p.toString();
        EXPECT_FALSE (desktop.key (juce::KeyPress (' '))) << p.toString();
        EXPECT_FALSE (desktop.key (juce::KeyPress ('z', juce::ModifierKeys::ctrlModifier, 0))) << p.toString();
    }
    pumpMessages();
}
} // namespace
