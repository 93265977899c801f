// The design button driven through a real window: presses, drags, releases, hover, keys and the
// wheel arrive through the window's peer, so the framework's hit testing, enter and exit and
// drag detection decide what the button hears.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "DesignButton.h"
#include "support/ui_test_kit.h"

namespace
{
using Lumora::DesignButton;
using lumora_ui_test::DesktopWindow;

// A 200 × 100 view with the button at (50, 30, 100, 40).
struct Stage : juce::Component
{
    Stage()
    {
        setSize (200, 100);
        button.setBounds (50, 30, 100, 40);
        button.onClick = [this] { ++clicks; };
        addAndMakeVisible (button);
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override { ++wheels; }

    DesignButton button { DesignButton::Style::subtle, "Save" };
    int clicks = 0;
    int wheels = 0;
};

TEST (DesignButtonEvents, ClicksOnlyOnAReleaseInsideWithoutADrag)
{
    SKIP_WITHOUT_DISPLAY();

    enum Kind
    {
        press,
        pressRight,
        drag,
        release,
        wait
    };
    struct Step
    {
        Kind kind;
        float x = 0.0f, y = 0.0f;
        int milliseconds = 0;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        int clicks;
    };
    const Case cases[] = {
        { "click", { { press, 100, 50 }, { release, 100, 50 } }, 1 },
        { "slow click, held 600 ms", { { press, 100, 50 }, { wait, 0, 0, 600 }, { release, 100, 50 } }, 1 },
        { "hand shaking under 4 pixels", { { press, 100, 50 }, { drag, 102, 51 }, { release, 102, 51 } }, 1 },
        { "released just past the edge", { { press, 148, 50 }, { drag, 150.5f, 50 }, { release, 150.5f, 50 } }, 0 },
        { "right button", { { pressRight, 100, 50 }, { release, 100, 50 } }, 1 },
        { "double click", { { press, 100, 50 }, { release, 100, 50 }, { press, 100, 50 }, { release, 100, 50 } }, 2 },
        { "press, drag out, release outside", { { press, 100, 50 }, { drag, 100, 85 }, { drag, 20, 85 }, { release, 20, 85 } }, 0 },
        { "drag out and back, release inside", { { press, 100, 50 }, { drag, 10, 50 }, { drag, 100, 50 }, { release, 100, 50 } }, 0 },
        { "drag inside, release inside", { { press, 60, 50 }, { drag, 80, 50 }, { release, 80, 50 } }, 0 },
        { "press outside, release inside", { { press, 10, 10 }, { drag, 100, 50 }, { release, 100, 50 } }, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Stage stage;
        DesktopWindow window (stage);
        window.move ({ 5.0f, 5.0f });
        for (const auto& step : c.steps)
        {
            const juce::Point<float> p (step.x, step.y);
            switch (step.kind)
            {
                case press: window.press (p); break;
                case pressRight: window.press (p, juce::ModifierKeys::rightButtonModifier); break;
                case drag: window.drag (p); break;
                case release: window.release (p); break;
                case wait: window.wait (step.milliseconds); break;
            }
        }
        EXPECT_EQ (c.clicks, stage.clicks);
    }
}

TEST (DesignButtonEvents, HelpAndHoverFollowThePointerInAndOut)
{
    SKIP_WITHOUT_DISPLAY();

    Stage stage;
    lumora_ui_test::RecordingHost host;
    stage.button.host = &host;
    stage.button.help = "Save the preset";
    stage.button.fillColour = juce::Colour (0xff282828);
    DesktopWindow window (stage);

    // Drawn as it is: the override when not hovered, the hover fill over it when hovered.
    const auto fillNow = [&stage] { return lumora_ui_test::snapshot (stage.button, 1.0f).getPixelAt (4, 20); };

    window.move ({ 10.0f, 10.0f });
    EXPECT_TRUE (host.help.isEmpty());
    EXPECT_EQ (juce::Colour (0xff282828), fillNow());

    window.move ({ 60.0f, 50.0f });
    window.move ({ 120.0f, 55.0f }); // moving within the button says nothing new
    EXPECT_EQ (juce::StringArray ({ "Save the preset" }), host.help);
    EXPECT_TRUE (stage.button.isMouseOver());
    EXPECT_EQ (juce::Colours::white.withAlpha ((juce::uint8) 0x1a).getARGB(), fillNow().getARGB());

    window.move ({ 180.0f, 50.0f });
    EXPECT_EQ (juce::StringArray ({ "Save the preset", "" }), host.help);
    EXPECT_FALSE (stage.button.isMouseOver());
    EXPECT_EQ (juce::Colour (0xff282828), fillNow());

    // In again, then out of the window altogether.
    window.move ({ 100.0f, 50.0f });
    window.leave();
    EXPECT_EQ (juce::StringArray ({ "Save the preset", "", "Save the preset", "" }), host.help);

    // No help text: nothing to say.
    stage.button.help = {};
    window.move ({ 100.0f, 50.0f });
    window.move ({ 10.0f, 50.0f });
    EXPECT_EQ (4, host.help.size());
}

TEST (DesignButtonEvents, KeysAndTheWheelGoPastTheButton)
{
    SKIP_WITHOUT_DISPLAY();

    Stage stage;
    DesktopWindow window (stage);
    window.click ({ 100.0f, 50.0f });
    ASSERT_EQ (1, stage.clicks);

    // A click takes no keyboard focus, so the host's shortcuts still get their keys.
    EXPECT_FALSE (stage.button.hasKeyboardFocus (true));
    EXPECT_FALSE (window.key (juce::KeyPress (' ')));
    EXPECT_FALSE (window.key (juce::KeyPress ('s', juce::ModifierKeys::commandModifier, 's')));
    EXPECT_EQ (1, stage.clicks);

    // The wheel over the button reaches the view behind it.
    window.wheel ({ 100.0f, 50.0f }, 0.2f);
    EXPECT_EQ (1, stage.wheels);
}
} // namespace
