// My Presets follows its folder: files copied in, replaced or removed outside the program (as
// "Show Folder" invites) show when the tab opens and, while it is on screen, soon after.
#include <gtest/gtest.h>

#include "Browser.h"
#include "StarterPresets.h"
#include "editor_fixture.h"
#include "support/ui_test_kit.h"

namespace
{
using Lumora::BrowserTab;
using lumora_ui_test::DesktopWindow;
using lumora_ui_test::pumpUntil;

struct WindowMyPresets : lumora_ui_test::EditorTest
{
    void SetUp() override
    {
        EditorTest::SetUp();
        folder.deleteRecursively();
    }
    void TearDown() override
    {
        EditorTest::TearDown();
        folder.deleteRecursively();
    }

    // A preset file copied in with its time kept (as a file manager copies), the given age.
    void put (const juce::String& name, int secondsOld)
    {
        folder.createDirectory();
        const auto made = folder.getSiblingFile (name + ".json");
        ASSERT_TRUE (made.replaceWithText (Lumora::StarterPresets::all().front().data));
        ASSERT_TRUE (made.setLastModificationTime (start - juce::RelativeTime::seconds (secondsOld)));
        ASSERT_TRUE (made.moveFileTo (folder.getChildFile (made.getFileName())));
    }

    static juce::StringArray names (const Lumora::Browser& browser)
    {
        juce::StringArray out;
        for (const auto& e : browser.rows->entries)
            out.add (e.record.name);
        return out;
    }

    const juce::File folder = Lumora::DeviceSettings::getMyPresetsFolder();
    const juce::Time start = juce::Time::getCurrentTime();
};

TEST_F (WindowMyPresets, TheListFollowsTheFolderWhenOpenedAndWhileShown)
{
    if (! DesktopWindow::available())
        GTEST_SKIP() << "needs an X display (the ui tests run under xvfb-run)";
    auto& window = open();
    DesktopWindow desktop (window);
    auto& browser = window.getBrowser();

    // Copied in after the window opened, while another tab was shown: there as soon as the tab is
    // clicked.
    put ("Vox", 60);
    auto& strip = *browser.tabs;
    const auto clickTab = [&] (int index) {
        const auto pill = juce::Rectangle<float> (strip.pillLeft (index) - strip.scroll, 0.0f, strip.pillWidth (index), 28.0f);
        desktop.wait (600);
        desktop.click (window.getLocalPoint (&strip, pill.getCentre()));
    };
    clickTab (1);
    ASSERT_EQ (BrowserTab::myPresets, browser.tab);
    EXPECT_EQ (juce::StringArray ({ "Vox" }), names (browser));

    // While the tab is shown; newest first.
    const struct
    {
        const char* what;
        std::function<void()> change;
        juce::StringArray shown;
    } steps[] = {
        { "a newer file copied in", [&] { put ("Air", 30); }, { "Air", "Vox" } },
        { "an older one replaced", [&] { put ("Vox", 10); }, { "Vox", "Air" } },
        { "a file removed", [&] { folder.getChildFile ("Air.json").deleteFile(); }, { "Vox" } },
        { "the folder emptied", [&] { folder.getChildFile ("Vox.json").deleteFile(); }, {} },
        { "a copy into the empty list", [&] { put ("Lead", 5); }, { "Lead" } },
        { "another copy", [&] { put ("Air", 20); }, { "Lead", "Air" } },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        step.change();
        EXPECT_TRUE (pumpUntil ([&] { return names (browser) == step.shown; }, 4 * Lumora::Browser::folderCheckMs))
            << names (browser).joinIntoString (", ");
        EXPECT_EQ (step.shown.isEmpty(), browser.emptyState->isVisible());
    }

    // Rewritten in place, which leaves the folder's time alone: caught up when the tab opens.
    clickTab (0);
    ASSERT_TRUE (folder.getChildFile ("Air.json").setLastModificationTime (start));
    clickTab (1);
    ASSERT_EQ (BrowserTab::myPresets, browser.tab);
    EXPECT_EQ (juce::StringArray ({ "Air", "Lead" }), names (browser));
}
} // namespace
