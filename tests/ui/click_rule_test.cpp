// Every clickable view of the window under one rule, through a real window: a still press acts
// however long it is held, a press that moved 5 pixels does not (the framework's own "dragged"
// flag also turns on for a still press held past 300 ms).
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "AccountPill.h"
#include "AccountService.h"
#include "Analytics.h"
#include "Browser.h"
#include "ChainView.h"
#include "DesignButton.h"
#include "Footer.h"
#include "Header.h"
#include "KeyScaleFields.h"
#include "PluginProcessor.h"
#include "PresetMenu.h"
#include "SettingsMenu.h"
#include "support/ui_test_kit.h"

namespace
{
using Lumora::Browser;
using Lumora::BrowserTab;
using lumora_ui_test::DesktopWindow;

// One view on a plain backdrop of its own size.
template <typename View>
struct Holder : juce::Component
{
    // The arguments after the area are forwarded to the view's own constructor, so views that take
    // a host, a style and text, or nothing at all can share this one holder.
    template <typename... Args>
    Holder (int w, int h, juce::Rectangle<int> area, Args&&... args) : view (std::forward<Args> (args)...)
    {
        setSize (w, h);
        view.setBounds (area);
        addAndMakeVisible (view);
    }
    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }
    // Held by value, so a reference to the view stays good for as long as the holder lives. The
    // scenes below rely on this: they move the unique_ptr around, while the holder itself stays
    // where it was allocated.
    View view;
};

// A scene builder puts a view in a Holder, picks the press point and defines what counts as
// acting. The test at the end builds each scene afresh, presses it through a desktop window and
// asks hasActed().
struct ClickRule : ::testing::Test
{
    // One view to press on: where, what to do first, and whether it acted.
    struct Scene
    {
        // Declared before root because members are destroyed in reverse order: the views in root
        // go first, and the host they were given is still there while they do.
        lumora_ui_test::RecordingHost host;
        std::unique_ptr<juce::Component> root;
        // In the coordinates of root, not of the view inside it. The chain tip scene can only fill
        // this in from its before step.
        juce::Point<float> at;
        // Runs once the window exists and before the press, so it may still change the press
        // point.
        std::function<void (DesktopWindow&)> before;
        std::function<bool()> acted; // unset: the view's callback counted a click
        int count = 0;

        bool hasActed() const { return acted ? acted() : count > 0; }
    };

    std::unique_ptr<Scene> newScene()
    {
        auto s = std::make_unique<Scene>();
        // These objects belong to the fixture and outlive the scene. The host's window is not set
        // here: a builder whose view needs it sets it to its holder.
        s->host.processor = &processor;
        s->host.account = &*account;
        s->host.settings = &*settings;
        s->host.library = &*library;
        return s;
    }

    std::unique_ptr<Scene> browserScene (const std::function<juce::Point<float> (Browser&)>& where,
                                         const std::function<bool (Scene&, Browser&)>& acted,
                                         BrowserTab tab = BrowserTab::factory)
    {
        // A press on the source filter turns this setting off. Without the reset, the held press
        // would leave it false and the moved scene built next would count as acted before anything
        // was pressed.
        settings->setBool (Lumora::SettingsKeys::brevantPresetsOnly, true);
        auto s = newScene();
        auto holder = std::make_unique<Holder<Browser>> (416, 420, juce::Rectangle<int> (0, 0, 416, 420), s->host);
        auto& browser = holder->view;
        s->host.window = holder.get();
        // The tab is opened before the press point is worked out, because that point can depend on
        // views of the chosen tab, such as the source filter on the featured one.
        browser.openTab (tab);
        s->at = where (browser);
        auto* scene = s.get();
        // The scene is captured as a plain pointer since s itself is handed to the caller, while
        // the Scene it owns stays put. The check is copied, because the parameter refers to a
        // temporary that is gone by the time of the press.
        s->acted = [scene, &browser, acted] { return acted (*scene, browser); };
        s->root = std::move (holder);
        return s;
    }

    std::unique_ptr<Scene> chainScene (bool viaTip)
    {
        auto s = newScene();
        auto holder = std::make_unique<Holder<Lumora::ChainView>> (246, 200, juce::Rectangle<int> (10, 100, 226, 69), s->host);
        s->host.window = holder.get();
        s->host.parentTips = true;
        // This is (73.5, 137) in the holder. The view starts at (10, 100), so the press lands at
        // (63.5, 37) inside its 226 by 69 area.
        const juce::Point<float> comp (10.0f + 49.5f + 14.0f, 137.0f);
        if (! viaTip)
        {
            // The processor is shared by all scenes of the test, so a held press leaves its change
            // behind for the next one. Comparing with the value read here, not with a fixed one,
            // keeps the check right from either state.
            const float before = processor.raw.bypass[1]->load();
            s->at = comp;
            s->acted = [this, before] { return processor.raw.bypass[1]->load() != before; };
        }
        else
        {
            // Hover Comp until its tip shows; the press lands on the tip's link.
            auto* scene = s.get();
            s->before = [scene, comp] (DesktopWindow& desktop) {
                desktop.move (comp);
                // A failed assertion returns from this lambda only. The press loop asks for a
                // fatal failure afterwards and ends the test there.
                ASSERT_TRUE (lumora_ui_test::pumpUntil ([scene] { return scene->host.tip != nullptr; }, 3000));
                // The link's place is known only once the tip is up: its top left corner plus (51,
                // 48.5). The bounds are relative to the tip's parent, so this is a valid press
                // point as long as that parent is the holder.
                const auto link = scene->host.tip->getBounds().toFloat().getTopLeft() + juce::Point<float> (11.0f + 40.0f, 41.0f + 7.5f);
                scene->at = link;
                scene->before = nullptr;
            };
            // The queue keeps the events of earlier scenes, so this scene has acted only if the
            // count rises above the one taken here.
            const int before = events ("brevant_link_open from=chain_tip");
            s->acted = [this, before] { return events ("brevant_link_open from=chain_tip") > before; };
        }
        s->root = std::move (holder);
        return s;
    }

    // The key and scale fields; they act by opening their menu.
    std::unique_ptr<Scene> fieldScene (juce::Point<float> at)
    {
        auto s = newScene();
        auto holder = std::make_unique<Holder<Lumora::KeyScaleFields>> (260, 300, juce::Rectangle<int> (10, 10, 222, 48), s->host);
        s->host.window = holder.get();
        // The point is in the holder's coordinates and the view starts at (10, 10): (40, 43) is
        // (30, 33) in the view, and (150, 43) is (140, 33).
        s->at = at;
        auto* scene = s.get();
        s->acted = [scene] { return scene->host.popupsShown > 0; };
        s->root = std::move (holder);
        return s;
    }

    // Queued analytics events of that name and "from", since the test started.
    int events (const juce::String& wanted)
    {
        // SetUp already holds this lock on the same thread. JUCE's CriticalSection is re-entrant,
        // so taking it again does not block.
        const juce::ScopedLock sl (analytics->getLock());
        int n = 0;
        const auto queued = analytics->queuedEvents();
        // Counting from eventsBefore skips what was queued before the test. This index stays right
        // only while nothing is taken from the front of the queue.
        for (int i = eventsBefore; i < queued.size(); ++i)
            if (queued[i]["event"].toString() + " from=" + queued[i]["properties"]["from"].toString() == wanted)
                ++n;
        return n;
    }

    void SetUp() override
    {
        settings->setBool (Lumora::SettingsKeys::brevantPresetsOnly, true);
        // The analytics thread must not send the queue away while a test reads it.
        analytics->getLock().enter();
        // Read after the lock is taken, so that the number still matches the queue when the test
        // starts counting from it.
        eventsBefore = analytics->queuedEvents().size();
    }
    void TearDown() override
    {
        // Pairs with the enter in SetUp and has to run on the same thread, as the lock belongs to
        // the thread that took it.
        analytics->getLock().exit();
        settings->setBool (Lumora::SettingsKeys::brevantPresetsOnly, true);
        // Delivers messages still waiting while the processor and the shared services exist; the
        // fixture's members are destroyed after this.
        lumora_ui_test::pumpMessages();
    }

    Lumora::LumoraProcessor processor;
    juce::SharedResourcePointer<Lumora::AccountService> account;
    juce::SharedResourcePointer<Lumora::DeviceSettings> settings;
    juce::SharedResourcePointer<Lumora::PresetLibrary> library;
    juce::SharedResourcePointer<Lumora::Analytics> analytics;
    int eventsBefore = 0;
};

TEST_F (ClickRule, AStillPressActsHoweverLongAndAMovedOneDoesNot)
{
    SKIP_WITHOUT_DISPLAY();

    struct Case
    {
        const char* name;
        // A function and not a finished scene, because the loop needs a fresh one for the held
        // press and another for the moved press.
        std::function<std::unique_ptr<Scene>()> make;
    };
    const Case cases[] = {
        { "preset row",
          [&] {
              return browserScene ([] (Browser& b) { return b.viewport.getPosition().toFloat() + juce::Point<float> (100.0f, 72.0f); },
                                   [] (Scene& s, Browser&) { return s.host.calls.contains ("loadEntry"); });
          } },
        { "tab pill",
          [&] {
              return browserScene (
                  [] (Browser& b) {
                      auto& strip = *b.tabs;
                      // The middle of the second pill. The browser was opened on the factory tab,
                      // so ending on myPresets shows that the press acted.
                      return strip.getPosition().toFloat() + juce::Point<float> (strip.pillLeft (1) + strip.pillWidth (1) / 2.0f, 14.0f);
                  },
                  [] (Scene&, Browser& b) { return b.tab == BrowserTab::myPresets; });
          } },
        { "source filter segment",
          [&] {
              return browserScene (
                  [] (Browser& b) {
                      // Reports a hidden filter by itself; otherwise it would look like a press
                      // that did nothing.
                      EXPECT_TRUE (b.sourceFilter->isVisible());
                      return b.sourceFilter->getPosition().toFloat() + juce::Point<float> (3.0f + b.sourceFilter->segmentWidth (false) / 2.0f, 13.0f);
                  },
                  [this] (Scene&, Browser&) { return ! settings->getBool (Lumora::SettingsKeys::brevantPresetsOnly, true); },
                  BrowserTab::featured);
          } },
        { "preset menu item",
          [&] {
              auto s = newScene();
              auto holder = std::make_unique<Holder<Lumora::PresetMenu>> (220, 61, juce::Rectangle<int> (0, 0, 220, 61));
              auto* scene = s.get();
              holder->view.title = "Warm Room";
              holder->view.items.push_back ({ "Show in Folder", [scene] { ++scene->count; }, false, false });
              s->at = { 100.0f, 43.0f };
              s->root = std::move (holder);
              return s;
          } },
        { "chain module", [&] { return chainScene (false); } },
        { "chain tip link", [&] { return chainScene (true); } },
        { "account pill",
          [&] {
              auto s = newScene();
              auto holder = std::make_unique<Holder<Lumora::AccountPill>> (120, 38, juce::Rectangle<int> (4, 4, 112, 30), s->host);
              auto* scene = s.get();
              holder->view.onClick = [scene] { ++scene->count; };
              // The pill covers x from 4 to 116, so the moved press ends at x = 25, still inside.
              // It must fail to act because of the distance, not because it left the view.
              s->at = { 20.0f, 19.0f };
              s->root = std::move (holder);
              return s;
          } },
        { "header author link",
          [&] {
              Lumora::PresetRecord r;
              r.source = Lumora::PresetRecord::community;
              r.id = "cloud/abc";
              r.name = "Night Drive";
              r.author = "mira";
              r.author_url = "https://tesmar.example/u/mira";
              {
                  // The braces release the lock before the header is built. The preset has to be
                  // in place by then, since the header's refresh comes next.
                  const juce::ScopedLock sl (processor.presetLock);
                  processor.currentPreset = r;
              }
              auto s = newScene();
              auto holder = std::make_unique<Holder<Lumora::Header>> (760, 52, juce::Rectangle<int> (0, 0, 760, 52), s->host);
              holder->view.refresh();
              holder->view.resized();
              // Starting 3 pixels left of the centre makes the moved press end 2 pixels right of
              // it, so both ends stay close to the middle of even a narrow link.
              s->at = holder->view.authorArea.getCentre().translated (-3.0f, 0.0f);
              auto* scene = s.get();
              s->acted = [scene] { return scene->host.urls.contains ("https://tesmar.example/u/mira"); };
              s->root = std::move (holder);
              return s;
          } },
        { "footer link",
          [&] {
              auto s = newScene();
              auto holder = std::make_unique<Holder<Lumora::Footer>> (760, 22, juce::Rectangle<int> (0, 0, 760, 22));
              auto* scene = s.get();
              // Set before messageLink() is asked for the link's area, which gives the press
              // point.
              holder->view.message = { "m1", "New presets every week.", "See them", "https://tesmar.example/new" };
              holder->view.onLinkClicked = [scene] (const juce::String&) { ++scene->count; };
              s->at = holder->view.messageLink().getCentre().translated (-3.0f, 0.0f);
              s->root = std::move (holder);
              return s;
          } },
        { "key field", [&] { return fieldScene ({ 40.0f, 43.0f }); } },
        { "scale field", [&] { return fieldScene ({ 150.0f, 43.0f }); } },
        { "settings zoom segment",
          [&] {
              auto s = newScene();
              auto* scene = s.get();
              // The menu names its own size, and the holder takes the same one so that no item is
              // cut off.
              const auto size = Lumora::SettingsMenu::sizeFor (4);
              auto holder = std::make_unique<Holder<Lumora::SettingsMenu>> (size.x, size.y, juce::Rectangle<int> (0, 0, size.x, size.y),
                                                                             s->host, 100, [scene] (int) { ++scene->count; }, nullptr);
              s->at = holder->view.itemBounds (Lumora::SettingsMenu::zoom150).getCentre().translated (-3.0f, 0.0f);
              s->root = std::move (holder);
              return s;
          } },
        { "design button",
          [&] {
              auto s = newScene();
              auto holder = std::make_unique<Holder<Lumora::DesignButton>> (200, 100, juce::Rectangle<int> (50, 30, 100, 40),
                                                                             Lumora::DesignButton::Style::subtle, "Save");
              auto* scene = s.get();
              holder->view.onClick = [scene] { ++scene->count; };
              // The centre of the button, which covers (50, 30) to (150, 70). The moved press ends
              // at (105, 50), well inside.
              s->at = { 100.0f, 50.0f };
              s->root = std::move (holder);
              return s;
          } },
    };

    for (const auto& c : cases)
    {
        for (const bool moved : { false, true })
        {
            SCOPED_TRACE (juce::String (c.name) + (moved ? ", moved 5 px" : ", held 600 ms"));
            auto scene = c.make();
            {
                // The window refers to root, so it lives in an inner block and is gone before root
                // is reset below.
                DesktopWindow desktop (*scene->root);
                if (scene->before)
                    scene->before (desktop);
                // Without this, a tip that never showed would leave the press point at its default
                // (0, 0), and the press would test nothing.
                if (::testing::Test::HasFatalFailure())
                    return;
                desktop.move (scene->at);
                desktop.press (scene->at);
                const auto end = moved ? scene->at.translated (5.0f, 0.0f) : scene->at;
                if (moved)
                    desktop.drag (end);
                else
                    desktop.wait (600);
                desktop.release (end);
                EXPECT_EQ (! moved, scene->hasActed());
            }
            // The views go first, then the messages they left are delivered while the scene's host
            // is still alive.
            scene->root.reset();
            lumora_ui_test::pumpMessages();
        }
    }
}
} // namespace
