// The performance controls in their states against reviewed pictures at 1x and 2x: the column
// normal and compact, the knobs, the key and scale fields and their menus, the pitch readout,
// the effect chain with its tip, and the output strip. Each family is one sheet of captioned
// cells, rendered at the scale and compared whole (scripts/ui-references.sh remakes them).
#include <gtest/gtest.h>

#include "ControlsColumn.h"
#include "OutputStrip.h"
#include "Theme.h"
#include "controls_fixture.h"

namespace
{
using lumora_ui_test::snapshot;

// Cells of component pictures, each on a panel-coloured ground under its caption.
class Sheet : public juce::Component
{
public:
    Sheet (float s, int columns) : scale (s), perRow (columns) {}

    // Takes the picture at once, so a test can change the same component and add it again without
    // altering earlier cells. The size is kept apart from the image because the image is rendered
    // at the sheet's scale while the layout works in unscaled units.
    void add (const juce::String& caption, juce::Component& c)
    {
        cells.push_back ({ caption, snapshot (c, scale), c.getWidth(), c.getHeight(), {} });
        layOut();
    }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (Lumora::Theme::Colours::window);
        // Cells are already rendered at the sheet's scale, so a sheet drawn at that scale needs no
        // smoothing, which would blur the compared pixels.
        g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
        g.setFont (Lumora::Theme::font (600, 10.0f, 0.0f));
        for (const auto& cell : cells)
        {
            g.setColour (juce::Colours::white.withAlpha (0.6f));
            // The caption takes the strip from 16 to 2 units above the cell; the 26 units layOut
            // leaves above each row make room for it.
            g.drawText (cell.caption, cell.area.withHeight (14).translated (0, -16).toFloat(), juce::Justification::centredLeft,
                        true);
            g.setColour (Lumora::Theme::Colours::panel);
            g.fillRect (cell.area.withWidth (std::max (cell.area.getWidth(), cell.width)));
            g.drawImage (cell.image, cell.area.withSize (cell.width, cell.height).toFloat());
        }
    }

private:
    struct Cell
    {
        juce::String caption;
        juce::Image image;
        int width, height;
        juce::Rectangle<int> area;
    };

    // Places every cell afresh after each add, left to right with perRow to a row, then sizes the
    // sheet to fit. Two cells of 110 by 96 land at x 10 and 130, and the sheet becomes 250 by 132.
    void layOut()
    {
        int x = 10, y = 26, rowHeight = 0, n = 0, right = 0;
        for (auto& cell : cells)
        {
            if (n == perRow)
            {
                n = 0;
                x = 10;
                // The tallest cell of the finished row sets the step: after a first row 96 high
                // the next one starts at 26 + 96 + 26 = 148.
                y += rowHeight + 26;
                rowHeight = 0;
            }
            // Narrow components still get 90 units of width, so their captions have room; the
            // picture itself stays at its own width on the left.
            const int w = std::max (cell.width, 90);
            cell.area = { x, y, w, cell.height };
            x += w + 10;
            right = std::max (right, x);
            rowHeight = std::max (rowHeight, cell.height);
            ++n;
        }
        setSize (right, y + rowHeight + 10);
    }

    float scale;
    int perRow;
    std::vector<Cell> cells;
};

// A pointer event at p in the component, as the framework hands it over.
juce::MouseEvent pointerAt (juce::Component& c, juce::Point<float> p)
{
    // The point is in c's own coordinates and serves as both current and mouse-down position, with
    // no modifiers, clicks or drag. Tests pass the event straight to a handler, so no window is
    // needed.
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &c,
                             &c, juce::Time(), p, juce::Time(), 0, false);
}

// A black ground under the column, as the window's.
struct Ground : juce::Component
{
    void paint (juce::Graphics& g) override { g.fillAll (Lumora::Theme::Colours::window); }
};

// Each case runs once per scale with a newly built fixture, so parameters start from their
// defaults every time.
struct Snapshots : lumora_controls_test::Controls, ::testing::WithParamInterface<float>
{
    float scale() const { return GetParam(); }

    // A playing state: D Minor, strength 0.75, speed 0.3, Comp bypassed.
    void playingState()
    {
        // These are plain values, not normalised ones. Key counts semitones from C, so 2 is D,
        // just as 6 is F# in the menu case.
        setPlain ("key", 2.0f);
        setPlain ("scale", 1.0f);
        setPlain ("strength", 0.75f);
        setPlain ("speed", 0.3f);
        setPlain ("bypass_comp", 1.0f);
    }
};

TEST_P (Snapshots, ColumnNormalAndCompact)
{
    playingState();
    for (const bool compact : { false, true })
    {
        Ground ground;
        Lumora::ControlsColumn column (host);
        // Set before the bounds, so the resize that setBounds causes already finds the right mode.
        column.setCompact (compact);
        ground.setSize (246, compact ? 297 : 386);
        column.setBounds (ground.getLocalBounds());
        ground.addAndMakeVisible (column);
        // Readout, level and animation frame are written directly, which keeps the picture
        // independent of audio and of time.
        column.readout.shown = { true, 69, 12.0f };
        column.chainView.chainLevel = -12.0f;
        column.chainView.animationFrame = 7;

        // Every control inside its panel.
        const auto inside = [] (juce::Rectangle<float> panel, juce::Component& c) {
            // Edges may coincide: a control flush with its panel's border still counts as inside.
            return panel.contains (c.getBounds().toFloat());
        };
        EXPECT_TRUE (inside (column.topPanel, column.readout));
        EXPECT_TRUE (inside (column.topPanel, column.keyScale));
        EXPECT_TRUE (inside (column.knobPanel, column.strengthKnob)) << column.knobPanel.toString();
        EXPECT_TRUE (inside (column.knobPanel, column.speedKnob));
        EXPECT_TRUE (inside (column.chainPanel, column.chainView));

        EXPECT_TRUE (lumora_ui_test::matchesReference (ground, compact ? "controls-column-compact" : "controls-column",
                                                       scale()));
    }
}

TEST_P (Snapshots, Knobs)
{
    // The default differs from the strengths shown, so the mark drawn on a hot knob stands apart
    // from the value.
    Lumora::VocalEngine::PresetDefaults defaults;
    defaults.strength = 0.8f;
    processor.applyPresetDefaults (defaults, false);
    Sheet sheet (scale(), 4);
    Lumora::Knob knob (host, "strength", "Strength");
    knob.setSize (110, 96);
    // Both ends of the range, the middle, and a value barely above zero.
    for (const float v : { 0.0f, 0.002f, 0.5f, 1.0f })
    {
        setPlain ("strength", v);
        sheet.add ("value " + juce::String (v, 3), knob);
    }
    setPlain ("strength", 0.123f);
    knob.compact = true;
    knob.setSize (110, 80);
    sheet.add ("compact 0.123", knob);
    knob.compact = false;
    knob.setSize (110, 96);

    // Dragging is hot: lighter track, the hover disc and the default's mark.
    setPlain ("strength", 0.35f);
    knob.mouseDown (pointerAt (knob, { 55.0f, 40.0f }));
    sheet.add ("dragging, default 0.8", knob);
    // Ends the drag begun by mouseDown, so the cells that follow show hovering alone.
    knob.mouseUp (pointerAt (knob, { 55.0f, 40.0f }));

    // Hovering comes from a pointer moved over a real desktop window here, so these two cells are
    // added only where one is available.
    if (lumora_ui_test::DesktopWindow::available())
    {
        lumora_ui_test::DesktopWindow window (knob);
        window.move ({ 55.0f, 40.0f });
        sheet.add ("hovered, default 0.8", knob);
        setPlain ("strength", 0.802f);
        sheet.add ("hovered at the default", knob);
        window.leave();
    }
    EXPECT_TRUE (lumora_ui_test::matchesReference (sheet, "knobs", scale()));
}

TEST_P (Snapshots, KeyAndScaleFieldsAndMenus)
{
    Sheet sheet (scale(), 2);
    Lumora::KeyScaleFields fields (host);
    fields.setSize (222, 48);
    setPlain ("key", 6.0f);
    setPlain ("scale", 9.0f);
    sheet.add ("plain", fields);
    fields.mouseMove (pointerAt (fields, { 150.0f, 33.0f }));
    sheet.add ("scale hovered", fields);
    // The exit point lies below the 48-unit height, outside the fields, and clears the hover
    // before the menu opens.
    fields.mouseExit (pointerAt (fields, { 150.0f, 60.0f }));
    fields.openMenuFor (Lumora::KeyScaleFields::keyField);
    sheet.add ("key open", fields);
    // Refers to the popup the host holds, so use it only until closePopup. The messages are pumped
    // afterwards so that pending work is done before the next menu opens.
    auto& keyMenu = *host.popup;
    keyMenu.mouseMove (pointerAt (keyMenu, { 40.0f, 130.0f })); // over A
    sheet.add ("key menu, F# current, A hovered", keyMenu);
    host.closePopup();
    lumora_ui_test::pumpMessages();

    fields.openMenuFor (Lumora::KeyScaleFields::scaleField);
    sheet.add ("scale open", fields);
    auto& scaleMenu = *host.popup;
    // The same menu is pictured twice, first tall and then cut to 160, to show how it copes with
    // too little height.
    scaleMenu.setSize (190, 458);
    sheet.add ("scale menu, Mixolydian current", scaleMenu);
    scaleMenu.setSize (190, 160);
    sheet.add ("scale menu, little room", scaleMenu);
    host.closePopup();
    lumora_ui_test::pumpMessages();

    setPlain ("scale", 7.0f);
    sheet.add ("Chromatic", fields);
    EXPECT_TRUE (lumora_ui_test::matchesReference (sheet, "key-scale", scale()));
}

TEST_P (Snapshots, PitchReadout)
{
    Sheet sheet (scale(), 2);
    Lumora::PitchReadout readout (host);
    readout.setSize (222, 34);
    sheet.add ("no signal", readout);
    // Notes are MIDI numbers with 60 as C4, so 61 reads C#4 and 48 reads C3. The cents cover both
    // signs, zero and a three-digit value.
    const struct
    {
        int note;
        float cents;
        const char* caption;
    } readings[] = { { 69, 12.0f, "A4 +12" }, { 61, -100.0f, "C#4 -100" }, { 48, 0.0f, "C3 0" }, { 66, -8.0f, "F#4 -8" } };
    for (const auto& r : readings)
    {
        readout.shown = { true, r.note, r.cents };
        sheet.add (r.caption, readout);
    }
    EXPECT_TRUE (lumora_ui_test::matchesReference (sheet, "pitch-readout", scale()));
}

TEST_P (Snapshots, ChainAndTip)
{
    Sheet sheet (scale(), 2);
    Lumora::ChainView chain (host);
    chain.setSize (226, 69);
    // A fixed frame keeps the animated chain the same in every run.
    chain.animationFrame = 5;
    sheet.add ("all on, silent", chain);
    chain.chainLevel = -8.0f;
    sheet.add ("all on, loud", chain);
    setPlain ("bypass_comp", 1.0f);
    sheet.add ("Comp bypassed, loud", chain);
    setPlain ("bypass_reverb", 1.0f);
    // Modules repeat every 49.5 units, so 49.5 * 2 + 14 = 113 falls on the third one, EQ. Comp is
    // still bypassed from the cell before.
    chain.mouseMove (pointerAt (chain, { 49.5f * 2 + 14.0f, 37.0f }));
    sheet.add ("EQ hovered, Reverb bypassed", chain);
    chain.mouseExit (pointerAt (chain, { 10.0f, -20.0f }));

    // The tip as the window would show it after the pause.
    chain.mouseMove (pointerAt (chain, { 14.0f, 37.0f }));
    const auto end = juce::Time::getMillisecondCounter() + 3000;
    // The tip appears only after a pause and through the message loop, so messages are pumped
    // every 10 ms, for up to three seconds.
    while (host.tip == nullptr && juce::Time::getMillisecondCounter() < end)
    {
        juce::Thread::sleep (10);
        lumora_ui_test::pumpMessages();
    }
    // An assertion rather than an expectation: it leaves the test on failure, before the null tip
    // is dereferenced below.
    ASSERT_NE (nullptr, host.tip);
    sheet.add ("tip", *host.tip);
    host.tip->mouseMove (pointerAt (*host.tip, { 30.0f, 48.0f }));
    sheet.add ("tip, link hovered", *host.tip);
    host.hideTip();
    lumora_ui_test::pumpMessages();
    EXPECT_TRUE (lumora_ui_test::matchesReference (sheet, "chain", scale()));
}

TEST_P (Snapshots, OutputStrip)
{
    Sheet sheet (scale(), 6);
    Lumora::OutputStrip strip (host);
    strip.setSize (60, 386);
    sheet.add ("silent", strip);
    // Meter levels and the clip light are set on the strip itself, while the output gain goes
    // through the parameter, so each can vary alone.
    strip.meterDb = { -6.0f, -9.0f };
    setPlain ("output", -6.0f);
    sheet.add ("-6 dB", strip);
    strip.meterDb = { 0.5f, -1.0f };
    strip.clipLit = true;
    setPlain ("output", 9.0f);
    sheet.add ("clipped, +9", strip);
    strip.meterDb = { -100.0f, -100.0f };
    strip.clipLit = false;
    // Just under -60 dB, where the caption expects the value to read -inf.
    setPlain ("output", -60.5f);
    sheet.add ("-inf", strip);
    // The strip is squeezed to 57 units high, with the clip light already off and the meters still
    // at -100.
    strip.setSize (60, 57);
    setPlain ("output", 0.0f);
    sheet.add ("57 px", strip);
    EXPECT_TRUE (lumora_ui_test::matchesReference (sheet, "output-strip", scale()));
}

INSTANTIATE_TEST_SUITE_P (Scales, Snapshots, ::testing::Values (1.0f, 2.0f), lumora_ui_test::scaleName);
} // namespace
