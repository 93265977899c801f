// The effect-chain view through a real window: clicks switch modules inside a gesture and report
// them, drags do not; help follows the hovered module; the tip comes after a pause, stays while
// the pointer travels into it and goes when the pointer leaves it.
#include <gtest/gtest.h>

#include "ChainView.h"
#include "controls_fixture.h"

namespace
{
using lumora_controls_test::AnalyticsWatch;
using lumora_controls_test::Controls;
using lumora_controls_test::HostLog;
using lumora_ui_test::DesktopWindow;
using Lumora::ChainView;

// The view at (10, 100, 226, 69): modules 49.5 px apart, module i's circle centred at
// (10 + 49.5 i + 14, 137).
struct Stage : juce::Component
{
    explicit Stage (Lumora::UIHost& host) : chain (host)
    {
        setSize (246, 200);
        chain.setBounds (10, 100, 226, 69);
        addAndMakeVisible (chain);
    }
    ChainView chain;
};

juce::Point<float> onModule (int i) { return { 10.0f + 49.5f * (float) i + 14.0f, 137.0f }; }

// Runs the message loop, with the timers' messages, until the condition holds or the time is up.
template <typename Condition>
bool waitFor (Condition condition, int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::Thread::sleep (5);
        lumora_ui_test::pumpMessages();
    }
    return true;
}

void runFor (int milliseconds)
{
    waitFor ([] { return false; }, milliseconds);
}

using Chain = Controls;

TEST_F (Chain, HitZonesAndHelpTexts)
{
    Stage stage (host);
    auto& chain = stage.chain;
    EXPECT_FLOAT_EQ (49.5f, chain.modulePitch());
    const std::pair<juce::Point<float>, int> hits[] = {
        { { -2.0f, 19.0f }, 0 },  { { 29.9f, 68.9f }, 0 }, { { 30.0f, 40.0f }, -1 }, { { 14.0f, 18.9f }, -1 },
        { { 14.0f, 69.0f }, -1 }, { { 47.5f, 40.0f }, 1 }, { { 212.0f, 40.0f }, 4 }, { { 228.0f, 40.0f }, -1 },
    };
    for (const auto& [p, module] : hits)
        EXPECT_EQ (module, chain.moduleAt (p)) << p.toString();

    const auto dot = juce::String::fromUTF8 (" \u00b7 ");
    setPlain ("bypass_comp", 1.0f);
    EXPECT_EQ ("FX" + dot + "The main Tesmar effect" + dot + "Click to bypass", chain.helpFor (0));
    EXPECT_EQ ("Comp" + dot + "Bypassed" + dot + "Click to turn on", chain.helpFor (1));
    EXPECT_EQ ("Echo" + dot + "On" + dot + "Click to bypass", chain.helpFor (3));
    setPlain ("bypass_fx", 1.0f);
    EXPECT_EQ ("FX" + dot + "The main Tesmar effect" + dot + "Click to turn on", chain.helpFor (0));
}

TEST_F (Chain, ClickSwitchesInAGestureAndReportsTheNewStateButADragDoesNot)
{
    SKIP_WITHOUT_DISPLAY();
    Stage stage (host);
    DesktopWindow window (stage);
    HostLog log (processor);
    const auto dot = juce::String::fromUTF8 (" \u00b7 ");

    {
        AnalyticsWatch watch;
        window.move (onModule (0));
        window.click (onModule (0));
        EXPECT_EQ (1.0f, processor.raw.bypass[0]->load());
        EXPECT_EQ (juce::StringArray ({ "begin bypass_fx", "bypass_fx 1.0000", "end bypass_fx" }), log.events);
        EXPECT_EQ (juce::StringArray ({ "module_bypass module=fx on=false" }), watch.events());
        // The footer tells the new state at once.
        EXPECT_EQ ("FX" + dot + "The main Tesmar effect" + dot + "Click to turn on", host.help[host.help.size() - 1]);
    }
    {
        AnalyticsWatch watch;
        window.click (onModule (0));
        EXPECT_EQ (0.0f, processor.raw.bypass[0]->load());
        EXPECT_EQ (juce::StringArray ({ "module_bypass module=fx on=true" }), watch.events());
    }

    // A press that ends after a drag switches nothing, not even on its own module.
    const auto before = log.events.size();
    const auto p = onModule (3);
    window.move (p);
    window.press (p);
    window.drag (p + juce::Point<float> (6.0f, 0.0f));
    window.drag (p);
    window.release (p);
    EXPECT_EQ (0.0f, processor.raw.bypass[3]->load());
    EXPECT_EQ (before, log.events.size());
}

// A pointer event at p in the component, as the framework hands it over.
juce::MouseEvent pointerAt (juce::Component& c, juce::Point<float> p)
{
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &c,
                             &c, juce::Time::getCurrentTime(), p, juce::Time::getCurrentTime(), 0, false);
}

// Timed: the hover events go straight to the view (the display's own pointer reports would
// interleave with a real window's during the waits).
TEST_F (Chain, TipComesAfterAPauseStaysWhenReachedAndGoesWhenLeft)
{
    // Whether the pointer is over the tip is the window's to say; here the test says it.
    struct TipHost : lumora_ui_test::RecordingHost
    {
        bool isMouseOverTip() override { return tip != nullptr && overTip; }
        bool overTip = false;
    } tipHost;
    tipHost.processor = &processor;
    Stage stage (tipHost);
    auto& chain = stage.chain;
    const auto module = [] (int i) { return juce::Point<float> (49.5f * (float) i + 14.0f, 37.0f); };

    // Straight from one module to the next: the first module's pending tip never shows.
    chain.mouseMove (pointerAt (chain, module (1)));
    runFor (200);
    chain.mouseMove (pointerAt (chain, module (2)));
    ASSERT_TRUE (waitFor ([&] { return tipHost.tip != nullptr; }, 2000));
    runFor (300);
    EXPECT_EQ (1, tipHost.tipsShown);
    EXPECT_EQ (juce::Rectangle<int> (0, 0, 170, 66), tipHost.tip->getBounds());
    // Centred on the middle module, its bottom edge 2 px above the modules' hit area.
    EXPECT_EQ (juce::Point<int> (10 + 99 + 14 - 85, 100 + 17 - 66), tipHost.tipPosition);

    // Off the modules and onto the tip within 300 ms: it stays.
    chain.mouseExit (pointerAt (chain, { 100.0f, -10.0f }));
    tipHost.overTip = true;
    runFor (450);
    EXPECT_EQ (0, tipHost.tipsHidden);
    ASSERT_NE (nullptr, tipHost.tip);
    // Leaving the tip hides it at once.
    tipHost.tip->mouseExit (pointerAt (*tipHost.tip, { 80.0f, 70.0f }));
    EXPECT_EQ (1, tipHost.tipsHidden);
    tipHost.overTip = false;

    // Not reached within 300 ms: gone.
    chain.mouseMove (pointerAt (chain, module (4)));
    ASSERT_TRUE (waitFor ([&] { return tipHost.tip != nullptr; }, 2000));
    EXPECT_EQ (juce::Point<int> (10 + 198 + 28 + 4 - 170, 51), tipHost.tipPosition); // the last one ends 4 px after it
    chain.mouseMove (pointerAt (chain, { 100.0f, 5.0f }));
    runFor (100);
    EXPECT_NE (nullptr, tipHost.tip);
    EXPECT_TRUE (waitFor ([&] { return tipHost.tip == nullptr; }, 1000));
    EXPECT_EQ (2, tipHost.tipsHidden);
    lumora_ui_test::pumpMessages();
}
} // namespace
