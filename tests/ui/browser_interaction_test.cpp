// The browser driven through a real window: the tab strip's pills and arrows, row clicks, the
// heart and "…" zones and the row menus.
#include <gtest/gtest.h>

#include "AccountService.h"
#include "Analytics.h"
#include "Browser.h"
#include "PluginProcessor.h"
#include "support/ui_test_kit.h"

namespace
{
using Lumora::Browser;
using Lumora::BrowserTab;
using lumora_ui_test::DesktopWindow;

struct BrowserEvents : ::testing::Test
{
    BrowserEvents()
    {
        folder.deleteRecursively();
        folder.createDirectory();
        folder.getChildFile ("Warm Room.json").replaceWithText ("{}");
        library->rescanLocalFiles();
        host.processor = &processor;
        host.account = &*account;
        host.settings = &*settings;
        host.library = &*library;
        browser = std::make_unique<Browser> (host);
        browser->setSize (416, 420);
        host.window = browser.get();
    }
    ~BrowserEvents() override
    {
        browser.reset();
        folder.deleteRecursively();
        lumora_ui_test::pumpMessages();
    }

    juce::Point<float> inRows (juce::Point<float> p) const { return p + browser->viewport.getPosition().toFloat(); }
    juce::Point<float> pill (int index) const
    {
        auto& strip = *browser->tabs;
        return strip.getPosition().toFloat() + juce::Point<float> (strip.pillLeft (index) - strip.scroll + strip.pillWidth (index) / 2.0f, 14.0f);
    }

    const juce::File folder = Lumora::DeviceSettings::getMyPresetsFolder();
    Lumora::LumoraProcessor processor;
    juce::SharedResourcePointer<Lumora::AccountService> account;
    juce::SharedResourcePointer<Lumora::DeviceSettings> settings;
    juce::SharedResourcePointer<Lumora::PresetLibrary> library;
    lumora_ui_test::RecordingHost host;
    std::unique_ptr<Browser> browser;
};

TEST_F (BrowserEvents, PillsOpenTabsAndArrowsScrollByTheStripWidth)
{
    SKIP_WITHOUT_DISPLAY();
    DesktopWindow desktop (*browser);
    desktop.click (pill (1));
    EXPECT_EQ (BrowserTab::myPresets, browser->tab);

    // A drag that ends on a pill switches nothing.
    desktop.wait (600);
    desktop.press (pill (1));
    desktop.drag (pill (0) + juce::Point<float> (0, 4));
    desktop.release (pill (0));
    EXPECT_EQ (BrowserTab::myPresets, browser->tab);

    // Narrow: the right arrow scrolls by max(60, W − 120), animated to its target.
    browser->setSize (200, 420);
    auto& strip = *browser->tabs;
    const float before = strip.targetScroll;
    desktop.wait (600);
    desktop.click (browser->tabs->getPosition().toFloat() + juce::Point<float> ((float) browser->tabs->getWidth() - 10.0f, 14.0f));
    ASSERT_GT (strip.maxScroll(), before);
    EXPECT_FLOAT_EQ (juce::jmin (strip.maxScroll(), before + juce::jmax (60.0f, (float) strip.getWidth() - 120.0f)), strip.targetScroll);
    for (int i = 0; i < 100 && strip.isTimerRunning(); ++i)
        strip.timerCallback();
    EXPECT_FLOAT_EQ (strip.targetScroll, strip.scroll);
}

TEST_F (BrowserEvents, RightClickOpensFileRowMenusOnly)
{
    SKIP_WITHOUT_DISPLAY();
    DesktopWindow desktop (*browser);
    // A factory row: no menu, neither from a right click nor from the "…" zone, which loads it.
    desktop.click (inRows ({ 100, 24 }), juce::ModifierKeys::rightButtonModifier);
    EXPECT_EQ (0, host.popupsShown);
    desktop.wait (600);
    desktop.click (inRows ({ 416 - 100, 24 }));
    EXPECT_EQ (0, host.popupsShown);
    EXPECT_EQ ("loadEntry", host.calls.joinIntoString ("|"));
    // Nor a heart: the heart column of a factory row loads it too, and likes nothing.
    desktop.wait (600);
    desktop.click (inRows ({ 416 - 50, 72 }));
    EXPECT_EQ ("loadEntry|loadEntry", host.calls.joinIntoString ("|"));
    host.calls.clear();

    browser->openTab (BrowserTab::myPresets);
    desktop.wait (600);
    desktop.click (inRows ({ 100, 24 }), juce::ModifierKeys::rightButtonModifier);
    EXPECT_EQ (1, host.popupsShown);
    EXPECT_EQ (browser->rows->entries.getReference (0).record.id, browser->rows->menuOpenId);

    // The "…" button opens the menu with its right edge on the button's.
    desktop.wait (600);
    desktop.move (inRows ({ 416 - 100, 24 }));
    desktop.click (inRows ({ 416 - 100, 24 }));
    EXPECT_EQ (2, host.popupsShown);
    EXPECT_EQ (inRows ({ 416 - 308, 40 }).toInt(), host.popupPosition);
    EXPECT_TRUE (host.calls.isEmpty());
}
// Cloud rows whose descriptions are short and long, in a browser of that width.
static void showCloudRows (Browser& browser, int width)
{
    juce::Array<Lumora::PresetEntry> entries;
    for (const auto* description : { "Wide doubles", "A long description that needs the tip to be read in full, word by word" })
    {
        Lumora::PresetEntry e;
        e.origin = Lumora::PresetEntry::fromCloud;
        e.cloud.id = juce::String (entries.size() + 1);
        e.record.id = "cloud/" + e.cloud.id;
        e.record.name = "Preset";
        e.record.description = description;
        entries.add (e);
    }
    browser.setSize (width, 420);
    browser.rows->entries = entries;
    browser.rows->setSize (browser.viewport.getMaximumVisibleWidth(), 48 * entries.size());
    lumora_ui_test::snapshot (browser, 1.0f); // a paint measures the description column
}

TEST_F (BrowserEvents, DescriptionTipFollowsTheColumnRuleAndGoesWithARefresh)
{
    SKIP_WITHOUT_DISPLAY();
    host.parentTips = true;
    DesktopWindow desktop (*browser);
    auto& rows = *browser->rows;

    // 559 wide: no description column, so any description gets a tip; from 560 only one that
    // does not fit its column.
    const struct
    {
        int width;
        int row;
        bool wanted;
    } cases[] = { { 559, 0, true }, { 560, 0, false }, { 560, 1, true } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.width) + " row " + juce::String (c.row));
        showCloudRows (*browser, c.width);
        desktop.wait (600);
        desktop.move (inRows ({ 100, 24.0f + 48.0f * (float) c.row }));
        EXPECT_EQ (c.wanted ? c.row : -1, rows.descriptionRow);
        desktop.move (inRows ({ 100, 400 })); // below the rows
        EXPECT_EQ (-1, rows.descriptionRow);
    }

    // The tip opens after its pause, swaps at once to the next described row, and a refresh
    // removes it.
    showCloudRows (*browser, 559);
    desktop.move (inRows ({ 100, 24 }));
    EXPECT_EQ (nullptr, rows.getTip());
    for (int i = 0; i < 20 && rows.getTip() == nullptr; ++i)
    {
        juce::Thread::sleep (50);
        lumora_ui_test::pumpMessages();
    }
    ASSERT_NE (nullptr, rows.getTip());
    EXPECT_EQ (1, host.tipsShown);
    desktop.move (inRows ({ 100, 72 }));
    EXPECT_EQ (2, host.tipsShown);
    EXPECT_NE (nullptr, rows.getTip());
    browser->refresh();
    EXPECT_EQ (nullptr, host.tip);
}
} // namespace
