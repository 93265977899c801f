// The plug-in window without a display: stored zoom and size, host resizes, the corner drag, the
// layout of its sections, the popup, tip and panel rules, the counters it keeps in the settings
// and what only the first window of a process starts.
#include <gtest/gtest.h>

#include "AccountService.h"
#include "Analytics.h"
#include "UpdateCheck.h"
#include "editor_fixture.h"
#include "support/ui_test_kit.h"

namespace
{
using Lumora::LumoraEditor;
using Lumora::Panel;
using lumora_ui_test::EditorTest;
using lumora_ui_test::Marked;
using lumora_ui_test::pumpMessages;

using WindowSize = EditorTest;

// Each case stores a zoom, opens a window and checks what became of it. Values are held to 100 to
// 150 percent: 175 opens at 150, while 90 and -5 open at 100. The window is the logical size times
// the zoom, so 110 gives 760 * 1.1 = 836 by 480 * 1.1 = 528.
TEST_F (WindowSize, OpensAtTheStoredZoomClampedAndKeepsTheLogicalSize)
{
    struct Case
    {
        int stored; // 0: nothing stored
        int zoom;
        int windowWidth, windowHeight;
    };
    const Case cases[] = {
        { 0, 100, 760, 480 },   { 100, 100, 760, 480 }, { 150, 150, 1140, 720 }, { 110, 110, 836, 528 },
        { 175, 150, 1140, 720 }, { 90, 100, 760, 480 },  { -5, 100, 760, 480 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.stored);
        // Zero is only the table's mark for a missing zoom. Stored as a number it would test the
        // clamp, as -5 does, and not the default.
        if (c.stored == 0)
            settings->setString (Lumora::SettingsKeys::zoomPercent, {});
        else
            settings->setInt (Lumora::SettingsKeys::zoomPercent, c.stored);

        auto& window = open();
        EXPECT_EQ (c.zoom, window.getZoomPercent());
        EXPECT_EQ (c.windowWidth, window.getWidth());
        EXPECT_EQ (c.windowHeight, window.getHeight());
        EXPECT_EQ (juce::Point<int> (760, 480), window.getLogicalSize());
        // The content keeps logical pixels at every zoom: at 150 the window is 1140 x 720 and the
        // content still 760 x 480, enlarged by its transform.
        EXPECT_EQ (juce::Rectangle<int> (0, 0, 760, 480), window.getContent().getBounds());
        // What the window writes back is the zoom it uses.
        EXPECT_EQ (c.zoom, settings->getInt (Lumora::SettingsKeys::zoomPercent, 0));
        // The footer names the zoom only when it differs from 100 percent.
        EXPECT_EQ (c.zoom == 100 ? juce::String() : juce::String (c.zoom) + "%", window.getFooter().sizeLabel);
        close();
    }
}

// A host sets window pixels. They are divided by the zoom, rounded and held to 640 to 1440 by 420
// to 960 logical pixels. At 125 percent 1001 x 751 is 800.8 x 600.8 and becomes 801 x 601; at 150
// percent 3000 x 3000 is 2000 x 2000 and ends at 1440 x 960.
TEST_F (WindowSize, HostResizesAreClampedAndKeptByTheInstance)
{
    struct Case
    {
        int zoom;
        int windowWidth, windowHeight;
        int logicalWidth, logicalHeight;
    };
    const Case cases[] = {
        { 100, 2000, 300, 1440, 420 }, { 100, 900, 600, 900, 600 },   { 100, 100, 100, 640, 420 },
        { 150, 1350, 900, 900, 600 },  { 125, 1001, 751, 801, 601 },  { 150, 3000, 3000, 1440, 960 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.zoom) + " " + juce::String (c.windowWidth) + "x" + juce::String (c.windowHeight));
        settings->setInt (Lumora::SettingsKeys::zoomPercent, c.zoom);
        auto& window = open();
        window.setSize (c.windowWidth, c.windowHeight); // as the host does
        EXPECT_EQ (juce::Point<int> (c.logicalWidth, c.logicalHeight), window.getLogicalSize());
        // The processor outlives its windows, so the size kept here is what the next window opens
        // with.
        EXPECT_EQ (c.logicalWidth, processor->editorWidth);
        EXPECT_EQ (c.logicalHeight, processor->editorHeight);
        EXPECT_EQ (juce::Rectangle<int> (0, 0, c.logicalWidth, c.logicalHeight), window.getContent().getBounds());
        EXPECT_EQ (juce::AffineTransform::scale (c.zoom / 100.0f), window.getContent().getTransform());
        close();

        // The next window of the same instance opens at that size.
        auto& again = open();
        EXPECT_EQ (juce::Point<int> (c.logicalWidth, c.logicalHeight), again.getLogicalSize());
        close();
        // The same processor serves all the cases. Back at the default size, each case starts
        // alike, and since no case asks for the default, its setSize() is a real change; JUCE
        // calls resized() only when the size changes.
        processor->editorWidth = 760;
        processor->editorHeight = 480;
    }
}

// A zoom change keeps the logical size and scales the window around it: 900 x 600 becomes 1350 x
// 900 at 150 percent and 1125 x 750 at 125.
TEST_F (WindowSize, ZoomKeepsTheLogicalSizeAndSetsTheHostLimits)
{
    auto& window = open();
    window.applySize ({ 900, 600 });
    window.setZoom (150);
    EXPECT_EQ (juce::Point<int> (900, 600), window.getLogicalSize());
    EXPECT_EQ (juce::Rectangle<int> (0, 0, 1350, 900), window.getLocalBounds());
    EXPECT_EQ (150, settings->getInt (Lumora::SettingsKeys::zoomPercent, 0));
    EXPECT_EQ ("150%", window.getFooter().sizeLabel);

    // The constrainer works in window pixels, so the logical limits are multiplied by the zoom: at
    // 150 percent 640 x 420 gives 960 x 630 and 1440 x 960 gives 2160 x 1440.
    auto* limits = window.getConstrainer();
    ASSERT_NE (limits, nullptr);
    EXPECT_EQ (960, limits->getMinimumWidth());
    EXPECT_EQ (630, limits->getMinimumHeight());
    EXPECT_EQ (2160, limits->getMaximumWidth());
    EXPECT_EQ (1440, limits->getMaximumHeight());

    window.setZoom (125);
    EXPECT_EQ (juce::Point<int> (900, 600), window.getLogicalSize());
    EXPECT_EQ (juce::Rectangle<int> (0, 0, 1125, 750), window.getLocalBounds());
    // The pointer fetched before the zoom change is read again, so the window has to update its
    // constrainer in place and not replace it.
    EXPECT_EQ (800, limits->getMinimumWidth());
    EXPECT_EQ (525, limits->getMinimumHeight());

    window.setZoom (100);
    EXPECT_EQ (juce::String(), window.getFooter().sizeLabel);
    EXPECT_EQ (juce::Rectangle<int> (0, 0, 900, 600), window.getLocalBounds());
}

// Calls the footer's resize callbacks by hand, so no display or mouse is needed. The offsets are
// logical pixels at either zoom: from 760 x 480, an offset of 70, 60 gives 830 x 540 even at 125
// percent.
TEST_F (WindowSize, CornerDragShowsTheSizeThenTheZoom)
{
    for (const int zoom : { 100, 125 })
    {
        SCOPED_TRACE (zoom);
        settings->setInt (Lumora::SettingsKeys::zoomPercent, zoom);
        auto& window = open();
        auto& footer = window.getFooter();

        footer.onResizeStart();
        footer.onResizeDrag ({ 70, 60 });
        EXPECT_EQ (juce::String::fromUTF8 ("830 \xc3\x97 540"), footer.sizeLabel);
        footer.onResizeDrag ({ 140, 120 }); // offsets count from the press, not the last drag
        EXPECT_EQ (juce::String::fromUTF8 ("900 \xc3\x97 600"), footer.sizeLabel);
        EXPECT_EQ (juce::Point<int> (900, 600), window.getLogicalSize());
        // Only the window's own width carries the zoom: 900 logical pixels are 1125 at 125
        // percent.
        EXPECT_EQ (juce::roundToInt (900 * zoom / 100.0), window.getWidth());
        // Both limits in one drag: 760 - 500 = 260 is raised to 640, and 480 + 2000 = 2480 is cut
        // to 960.
        footer.onResizeDrag ({ -500, 2000 });
        EXPECT_EQ (juce::String::fromUTF8 ("640 \xc3\x97 960"), footer.sizeLabel);
        footer.onResizeEnd();
        // The end of the drag gives the label back to the zoom, which is blank at 100 percent; the
        // size reached by the last drag stays.
        EXPECT_EQ (zoom == 100 ? juce::String() : juce::String ("125%"), footer.sizeLabel);
        EXPECT_EQ (juce::Point<int> (640, 960), window.getLogicalSize());

        // Outside a drag a size change shows no size.
        window.applySize ({ 700, 500 });
        EXPECT_EQ (zoom == 100 ? juce::String() : juce::String ("125%"), footer.sizeLabel);
        close();
        // The drag left its size in the processor. Without this the offsets of the next zoom would
        // start from 700 x 500 and miss the expected labels.
        processor->editorWidth = 760;
        processor->editorHeight = 480;
    }
}

using WindowLayout = EditorTest;

// The controls (246 wide) and the output strip (60) keep their widths and the browser takes what
// is left, the window's width less 344: 416 at 760, 296 at 640, 1096 at 1440. The body's height is
// the window's less 52 for the header, 22 for the footer and two gaps of 10, so 480 leaves 386.
TEST_F (WindowLayout, SectionsAtTheDefaultAndLimitSizes)
{
    struct Case
    {
        int width, height;
        juce::Rectangle<int> header, footer, browser, controls, strip;
        // False in all three cases: without a banner even the lowest window leaves a body of 326,
        // above the 318 under which the layout turns compact.
        bool compact;
    };
    const Case cases[] = {
        { 760, 480, { 0, 0, 760, 52 }, { 0, 458, 760, 22 }, { 10, 62, 416, 386 }, { 436, 62, 246, 386 }, { 690, 62, 60, 386 }, false },
        { 640, 420, { 0, 0, 640, 52 }, { 0, 398, 640, 22 }, { 10, 62, 296, 326 }, { 316, 62, 246, 326 }, { 570, 62, 60, 326 }, false },
        { 1440, 960, { 0, 0, 1440, 52 }, { 0, 938, 1440, 22 }, { 10, 62, 1096, 866 }, { 1116, 62, 246, 866 }, { 1370, 62, 60, 866 }, false },
    };
    auto& window = open();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.width) + "x" + juce::String (c.height));
        window.applySize ({ c.width, c.height });
        EXPECT_EQ (c.header, window.getHeader().getBounds());
        EXPECT_EQ (c.footer, window.getFooter().getBounds());
        EXPECT_EQ (c.browser, window.getBrowser().getBounds());
        EXPECT_EQ (c.controls, window.getControls().getBounds());
        EXPECT_EQ (c.strip, window.getOutputStrip().getBounds());
        EXPECT_EQ (juce::Rectangle<int> (0, 0, c.width, c.height), window.getPopupLayer().getBounds());
        EXPECT_FALSE (window.getBanner().isVisible());
        EXPECT_EQ (c.compact, window.isCompact());
    }

    // The stacking order is the construction order, the popup layer in front and hidden.
    auto& content = window.getContent();
    // JUCE lists children from back to front, so a later entry here covers an earlier one where
    // they overlap.
    const juce::Component* order[] = { &window.getHeader(),  &window.getBanner(), &window.getBrowser(),
                                       &window.getControls(), &window.getOutputStrip(), &window.getFooter(),
                                       &window.getPopupLayer() };
    // An open panel or tip would be a further child of the content, so the count also shows that
    // neither is present.
    ASSERT_EQ (7, content.getNumChildComponents());
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ (order[i], content.getChildComponent (i)) << i;
    EXPECT_FALSE (window.getPopupLayer().isVisible());
    EXPECT_EQ (1, window.getNumChildComponents());
    EXPECT_FALSE (window.getWantsKeyboardFocus());
}

// The banner takes its height from the body. A 420 pixel window has 326 for the body without it,
// so a banner taller than 8 pixels brings it under 318 and makes it compact. The 640 x 600 case
// has the same narrow width but stays normal: height decides, not width.
TEST_F (WindowLayout, OfflineBannerPushesTheBodyDownAndCanMakeItCompact)
{
    auto& window = open();
    auto& banner = window.getBanner();
    banner.kind = 1;

    struct Case
    {
        int width, height;
        bool compact;
    };
    for (const auto& c : { Case { 640, 420, true }, Case { 760, 480, false }, Case { 640, 600, false } })
    {
        SCOPED_TRACE (juce::String (c.width) + "x" + juce::String (c.height));
        window.applySize ({ c.width, c.height });
        window.layout();
        // The text width has to be worked out as the banner does it, the button's width rounded up
        // included. Another width could break the lines elsewhere and give another height.
        const float textWidth = (float) c.width - 49.0f - std::ceil (banner.buttonWidth()) - 12.0f;
        const auto text = banner.layoutText (textWidth);
        const int bannerHeight = juce::roundToInt (text.getHeight() + 17.0f);
        EXPECT_EQ (juce::Rectangle<int> (0, 52, c.width, bannerHeight), banner.getBounds());
        EXPECT_TRUE (banner.isVisible());
        EXPECT_TRUE (banner.retryButton.isVisible());
        EXPECT_EQ (juce::Rectangle<int> (0, c.height - 22, c.width, 22), window.getFooter().getBounds());
        // What the body keeps: the window's height less the header (52), the banner, the footer
        // (22) and the gaps above and below (20).
        const int body = c.height - 52 - bannerHeight - 22 - 20;
        // The 314 are the controls, the strip and the 8 pixels between them (246 + 8 + 60). The
        // browser is as wide as without a banner, 296 at 640; only its top and height change.
        EXPECT_EQ (juce::Rectangle<int> (10, 52 + bannerHeight + 10, (c.width - 20 - 314) - 10, body),
                   window.getBrowser().getBounds());
        EXPECT_EQ (c.compact, window.isCompact());
        EXPECT_EQ (c.compact, body < 318);
    }

    // The notice fits one line at every window width; narrower, its lines are 16 pixels apart.
    const auto one = banner.layoutText (600.0f), two = banner.layoutText (300.0f), three = banner.layoutText (180.0f);
    EXPECT_EQ (1, one.getNumLines());
    EXPECT_EQ (2, two.getNumLines());
    EXPECT_EQ (3, three.getNumLines());
    // Comparing differences leaves out the height of the first line, so only the distance between
    // lines is tested.
    EXPECT_NEAR (16.0f, two.getHeight() - one.getHeight(), 0.5f);
    EXPECT_NEAR (16.0f, three.getHeight() - two.getHeight(), 0.5f);

    banner.kind = 0;
    // With the kind back at 0, layout() hides the banner and returns its room: the browser starts
    // at 52 + 10 = 62 again.
    window.layout();
    EXPECT_FALSE (banner.isVisible());
    EXPECT_EQ (62, window.getBrowser().getY());
}

// The menu's right edge stays 10 pixels inside the window, so its left is the width less 10 less
// the menu's own: 760 - 10 - 240 = 510, and 750 at a width of 1000. Its top, 46, overlaps the 52
// pixel header by 6.
TEST_F (WindowLayout, SettingsMenuOpensUnderTheRightEdgeOfTheHeader)
{
    auto& window = open();
    EXPECT_EQ (juce::Point<int> (510, 46), window.menuPosition (240));
    window.applySize ({ 1000, 600 });
    EXPECT_EQ (juce::Point<int> (750, 46), window.menuPosition (240));
}

using WindowLayers = EditorTest;

// A popup keeps 6 pixels from the content's edges and a tip 4. Asked for at x = 700, a 240 wide
// popup moves to 760 - 240 - 6 = 514 and the tip to 516. Neither is shrunk to fit.
TEST_F (WindowLayers, PopupsAndTipsStayInsideTheContent)
{
    auto& window = open();
    struct Case
    {
        int w, h;
        // The asked point is the same for both; the two results differ only where an inset
        // applies.
        juce::Point<int> asked, popupAt, tipAt;
    };
    const Case cases[] = {
        { 240, 200, { 700, 50 }, { 514, 50 }, { 516, 50 } },
        { 240, 200, { 2, 1 }, { 6, 6 }, { 4, 4 } },
        { 100, 470, { 10, 100 }, { 10, 6 }, { 10, 6 } }, // taller than the content less the insets
        { 100, 100, { 10, 470 }, { 10, 374 }, { 10, 376 } },
        { 900, 50, { 300, 20 }, { 6, 20 }, { 4, 20 } }, // wider than the content
        { 100, 30, { 760, 10 }, { 654, 10 }, { 656, 10 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.w) + "x" + juce::String (c.h) + " at " + c.asked.toString());
        // Nothing is closed between cases: each popup and tip replaces the one before, whose
        // deletion is posted and runs at the latest in pumpMessages() at the end.
        window.showPopup (std::make_unique<Marked> (c.w, c.h), c.asked);
        auto* popup = window.getPopupLayer().popup.get();
        ASSERT_NE (popup, nullptr);
        EXPECT_EQ (juce::Rectangle<int> (c.popupAt.x, c.popupAt.y, c.w, c.h), popup->getBounds());

        window.showTip (std::make_unique<Marked> (c.w, c.h), c.asked);
        auto* tip = window.getTip();
        ASSERT_NE (tip, nullptr);
        EXPECT_EQ (juce::Rectangle<int> (c.tipAt.x, c.tipAt.y, c.w, c.h), tip->getBounds());
        EXPECT_EQ (&window.getContent(), tip->getParentComponent());
    }
    window.closePopup();
    window.hideTip();
    pumpMessages();
}

// Closing has two steps: the component leaves the window at once, and a posted message deletes it.
// That lets a menu close itself from its own item's callback, which still runs inside the object.
// The safe pointers become null on deletion, so they tell the two steps apart.
TEST_F (WindowLayers, ClosedPopupsAndTipsGoAtOnceAndAreDeletedAfterTheCallback)
{
    auto& window = open();
    auto& layer = window.getPopupLayer();

    window.closePopup(); // nothing shown: only the layer is hidden
    window.hideTip();
    EXPECT_FALSE (layer.isVisible());
    EXPECT_FALSE (window.isMouseOverTip());

    auto first = std::make_unique<Marked> (100, 100);
    // Taken before the move below, which leaves the unique_ptr empty.
    juce::Component::SafePointer<juce::Component> firstAlive (first.get());
    window.showPopup (std::move (first), { 20, 20 });
    EXPECT_TRUE (layer.isVisible());
    EXPECT_TRUE (firstAlive->isVisible());
    EXPECT_EQ (&layer, firstAlive->getParentComponent());
    // The popup layer is the last child and so lies in front of all the sections.
    EXPECT_EQ (window.getContent().getChildComponent (window.getContent().getNumChildComponents() - 1), &layer);

    // A second popup replaces the first, which is out of the window at once but still exists.
    auto second = std::make_unique<Marked> (100, 100);
    juce::Component::SafePointer<juce::Component> secondAlive (second.get());
    window.showPopup (std::move (second), { 40, 40 });
    ASSERT_NE (firstAlive, nullptr);
    EXPECT_EQ (nullptr, firstAlive->getParentComponent());
    EXPECT_EQ (secondAlive.getComponent(), layer.popup.get());
    pumpMessages();
    EXPECT_EQ (nullptr, firstAlive.getComponent());

    window.closePopup();
    EXPECT_FALSE (layer.isVisible());
    EXPECT_EQ (nullptr, layer.popup);
    // Closed but not yet deleted: the layer has let go of the popup, and the object lives until
    // messages are pumped.
    EXPECT_NE (nullptr, secondAlive.getComponent());
    pumpMessages();
    EXPECT_EQ (nullptr, secondAlive.getComponent());

    auto tip = std::make_unique<Marked> (50, 20);
    juce::Component::SafePointer<juce::Component> tipAlive (tip.get());
    window.showTip (std::move (tip), { 10, 10 });
    // Tips follow the popups' rule: a second one takes the first out of the window now and deletes
    // it later.
    window.showTip (std::make_unique<Marked> (50, 20), { 10, 10 });
    EXPECT_EQ (nullptr, tipAlive->getParentComponent());
    pumpMessages();
    EXPECT_EQ (nullptr, tipAlive.getComponent());
    window.hideTip();
    EXPECT_EQ (nullptr, window.getTip());
    pumpMessages();
}

// Opening a panel closes the popup, but a popup can still be shown while a panel is open. It then
// has to go in below the panel, so the test asks for the front child after each step.
TEST_F (WindowLayers, APanelCoversTheContentAndStaysAbovePopups)
{
    auto& window = open();
    auto& content = window.getContent();
    auto front = [&content] { return content.getChildComponent (content.getNumChildComponents() - 1); };

    window.showPopup (std::make_unique<Marked> (100, 100), { 20, 20 });
    window.openPanel (Panel::signIn);
    auto* signIn = window.getPanel();
    ASSERT_NE (signIn, nullptr);
    EXPECT_EQ (Panel::signIn, signIn->getPanel());
    EXPECT_EQ (content.getLocalBounds(), signIn->getBounds());
    EXPECT_EQ (signIn, front());
    EXPECT_FALSE (window.getPopupLayer().isVisible()); // opening a panel closes the popup

    window.showPopup (std::make_unique<Marked> (100, 100), { 20, 20 });
    EXPECT_TRUE (window.getPopupLayer().isVisible());
    EXPECT_EQ (signIn, front());

    // The panel follows the content's size; a new panel replaces the old one at once.
    window.applySize ({ 1000, 700 });
    EXPECT_EQ (juce::Rectangle<int> (0, 0, 1000, 700), signIn->getBounds());
    // A replaced panel is deleted inside openPanel(), unlike popups and tips. The safe pointer is
    // null with no messages pumped, so signIn must not be used after the next call.
    juce::Component::SafePointer<juce::Component> old (signIn);
    window.openPanel (Panel::saveAs);
    EXPECT_EQ (nullptr, old.getComponent());
    ASSERT_NE (window.getPanel(), nullptr);
    EXPECT_EQ (Panel::saveAs, window.getPanel()->getPanel());

    window.openPanel (Panel::none);
    EXPECT_EQ (nullptr, window.getPanel());
    EXPECT_FALSE (window.getPopupLayer().isVisible());
    pumpMessages();
}

// While the host plays, a welcome is only noted as pending, and the panel that was open still
// closes. The test calls timerCallback() itself, so it need not wait for a real tick: one tick
// while playing changes nothing, and the first after the stop opens the panel and clears the note.
TEST_F (WindowLayers, AWelcomeAskedForWhilePlayingWaitsForTheFirstTickAfterStop)
{
    auto& window = open();
    window.openPanel (Panel::signIn);
    processor->hostPlaying = true;

    window.openPanel (Panel::welcome);
    EXPECT_EQ (nullptr, window.getPanel()); // the sign-in card goes at once
    EXPECT_EQ (Panel::welcome, window.getPendingPanel());

    window.timerCallback();
    EXPECT_EQ (nullptr, window.getPanel());

    processor->hostPlaying = false;
    window.timerCallback();
    ASSERT_NE (nullptr, window.getPanel());
    EXPECT_EQ (Panel::welcome, window.getPanel()->getPanel());
    EXPECT_EQ (Panel::none, window.getPendingPanel());

    // Stopped: a welcome opens at once.
    window.openPanel (Panel::none);
    window.openPanel (Panel::welcome);
    ASSERT_NE (nullptr, window.getPanel());
    EXPECT_EQ (Panel::welcome, window.getPanel()->getPanel());
}

TEST_F (WindowLayers, OfferingSignInSendsOneEventAndOpensTheCard)
{
    // The shared pointer gives the process's one Analytics object, the same that the window queues
    // its events in.
    juce::SharedResourcePointer<Lumora::Analytics> analytics;
    auto& window = open();
    window.showPopup (std::make_unique<Marked> (100, 100), { 20, 20 });

    juce::Array<juce::var> events;
    {
        // Held, the lock keeps the sending thread from taking the event away.
        const juce::ScopedLock sl (analytics->getLock());
        // Events queued earlier may still be waiting, so only those added after this count are
        // looked at. JUCE's lock can be taken again by the thread that holds it, so the call below
        // cannot block on it.
        const int before = analytics->queuedEvents().size();
        window.offerSignIn ("header");
        events = analytics->queuedEvents();
        events.removeRange (0, before);
    }
    // With analytics off there may be no event to check, but the sign-in card has to open all the
    // same.
    if (analytics->isEnabled())
    {
        ASSERT_EQ (1, events.size());
        EXPECT_EQ ("sign_in_panel_open", events[0]["event"].toString());
        EXPECT_EQ ("header", events[0]["properties"]["from"].toString());
    }
    ASSERT_NE (nullptr, window.getPanel());
    EXPECT_EQ (Panel::signIn, window.getPanel()->getPanel());
    EXPECT_FALSE (window.getPopupLayer().isVisible());
}

TEST_F (WindowLayers, HelpAndFineGoToTheFooter)
{
    auto& window = open();
    auto& footer = window.getFooter();
    window.setHelp ("Drag to change the strength");
    window.setFine (true);
    EXPECT_EQ ("Drag to change the strength", footer.helpText);
    EXPECT_TRUE (footer.fine);
    window.setHelp ({});
    window.setFine (false);
    EXPECT_TRUE (footer.helpText.isEmpty());
    EXPECT_FALSE (footer.fine);
}

// The result is in logical pixels of the content, not window pixels. The browser lies at 10, 62,
// so its point 5, 10 becomes 15, 72 even at 150 percent; a point of the content itself comes back
// unchanged.
TEST_F (WindowLayers, PointsConvertIntoContentCoordinatesAtEveryZoom)
{
    settings->setInt (Lumora::SettingsKeys::zoomPercent, 150);
    auto& window = open();
    auto& browser = window.getBrowser();
    EXPECT_EQ (juce::Point<int> (15, 72), window.toWindow (browser, { 5, 10 }));
    EXPECT_EQ (juce::Point<int> (5, 10), window.toWindow (window.getContent(), { 5, 10 }));
}

using WindowServices = EditorTest;

TEST_F (WindowServices, CountsEveryOpeningAndStartsTheChecksOnce)
{
    // A shared object lives as long as someone holds it. Held here, it keeps its state and its
    // note of the automatic check while windows come and go.
    juce::SharedResourcePointer<Lumora::UpdateCheck> updates; // lives across both windows
    const int before = settings->getInt (Lumora::SettingsKeys::windowOpens, 0);
    // The exchange returns the old value: no window has started the automatic check yet.
    EXPECT_FALSE (updates->exchangeAutoCheckStarted (false));

    // Declared outside the block because the lock has to be released before the wait below; the
    // failure cannot be reported while it is held.
    Lumora::LumoraEditor* opened = nullptr;
    {
        // Holding the check's lock keeps its thread from reporting the quick failure before we look.
        const juce::ScopedLock hold (updates->getLock());
        opened = &open();
        EXPECT_EQ (Lumora::UpdateCheck::checking, updates->getState());
    }
    auto& first = *opened;
    EXPECT_EQ (before + 1, first.getWindowOpens());
    // The closed port fails the check quickly.
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    // The deadline ends the wait if the check never finishes, and the state is then tested as
    // usual, so a stuck check fails the test instead of hanging it.
    while (updates->getState() == Lumora::UpdateCheck::checking && juce::Time::getMillisecondCounter() < deadline)
    {
        pumpMessages();
        juce::Thread::sleep (10);
    }
    EXPECT_EQ (Lumora::UpdateCheck::failed, updates->getState());

    // A second plug-in instance in the same process: it adds one to the stored count of openings
    // and shares the preset library, but leaves the finished check as it is.
    Lumora::LumoraProcessor otherInstance;
    std::unique_ptr<juce::AudioProcessorEditor> second (otherInstance.createEditor());
    auto* secondWindow = dynamic_cast<LumoraEditor*> (second.get());
    ASSERT_NE (nullptr, secondWindow);
    EXPECT_EQ (before + 2, secondWindow->getWindowOpens());
    EXPECT_EQ (&first.getLibrary(), &secondWindow->getLibrary()); // one preset library per process
    EXPECT_EQ (before + 2, settings->getInt (Lumora::SettingsKeys::windowOpens, 0));
    EXPECT_EQ (Lumora::UpdateCheck::failed, updates->getState()); // no second automatic check
    // An editor has to go before its processor, which is a local of this test.
    second.reset();

    // The user's own check always runs.
    {
        const juce::ScopedLock hold (updates->getLock());
        first.checkForUpdates();
        EXPECT_EQ (Lumora::UpdateCheck::checking, updates->getState());
    }
    close();
}

// Before a window opens, the account thread must make no attempt at the configuration, however
// long it runs. The test counts attempts and not successes, so it needs no server that answers.
TEST_F (WindowServices, TheFirstWindowOfAnAccountServiceLetsItFetchConfiguration)
{
    auto configAttempts = [this] { return processor->account->snapshot().configAttempts; };
    EXPECT_EQ (0, configAttempts());
    juce::Thread::sleep (300); // a pass of the account thread: nothing before a window
    EXPECT_EQ (0, configAttempts());
    open();
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    // Sleeps without pumping messages, so the attempt has to come from the account's own thread
    // and must not depend on the message loop.
    while (configAttempts() == 0 && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (20);
    EXPECT_GE (configAttempts(), 1);
}

// firstRunDone() stores the setting at once and posts the deletion of the first-run view. Closing
// before any message is pumped makes that posted call run after its window is gone, and it must
// then do nothing.
TEST_F (WindowServices, FirstRunDoneIsRememberedAndSafeAfterTheWindowCloses)
{
    settings->setBool (Lumora::SettingsKeys::firstRunSeen, false);
    auto& window = open();
    ASSERT_NE (nullptr, window.getFirstRun());
    window.firstRunDone();
    EXPECT_TRUE (settings->getBool (Lumora::SettingsKeys::firstRunSeen, false));
    close(); // the posted deletion finds its window gone
    pumpMessages();
    EXPECT_TRUE (settings->getBool (Lumora::SettingsKeys::firstRunSeen, false));
}

// The window closes with four objects in three states: a panel, a popup and a tip on show, and a
// replaced popup that waits for its deletion. Those on show have to go with the window, before
// messages are pumped.
TEST_F (WindowServices, ClosingWithPanelTipAndPopupPresentDeletesThemAll)
{
    auto& window = open();
    // The panel comes first because opening one closes the popup, which would leave none on show
    // at the end.
    window.openPanel (Panel::signIn);
    auto tip = std::make_unique<Marked> (50, 20);
    auto popup = std::make_unique<Marked> (50, 20);
    auto closedPopup = std::make_unique<Marked> (50, 20);
    juce::Component::SafePointer<juce::Component> tipAlive (tip.get()), popupAlive (popup.get()),
        closedAlive (closedPopup.get()), panelAlive (window.getPanel());
    window.showPopup (std::move (closedPopup), { 5, 5 });
    window.showPopup (std::move (popup), { 5, 5 }); // the first waits for its posted deletion
    window.showTip (std::move (tip), { 5, 5 });

    editor.reset();
    EXPECT_EQ (nullptr, tipAlive.getComponent());
    EXPECT_EQ (nullptr, popupAlive.getComponent());
    EXPECT_EQ (nullptr, panelAlive.getComponent());
    pumpMessages();
    EXPECT_EQ (nullptr, closedAlive.getComponent());
}
} // namespace
