/*
 * Lays out the column and passes the window's tick on to its views. resized() divides the height
 * into three panels, stores their rectangles and places the children inside them; paint() only
 * fills those stored rectangles. setCompact() changes the measures and runs the layout again.
 */
#include "ControlsColumn.h"

#include "Theme.h"

namespace Lumora
{
ControlsColumn::ControlsColumn (UIHost& host)
    : readout (host), keyScale (host), strengthKnob (host, "strength", "Strength"), speedKnob (host, "speed", "Speed"),
      chainView (host)
{
    for (auto* child : std::initializer_list<juce::Component*> { &readout, &keyScale, &strengthKnob, &speedKnob, &chainView })
        addAndMakeVisible (child);
}

ControlsColumn::~ControlsColumn() = default;

void ControlsColumn::setCompact (bool shouldBeCompact)
{
    if (shouldBeCompact == compact)
        return;
    compact = shouldBeCompact;
    for (auto* knob : { &strengthKnob, &speedKnob })
    {
        if (knob->compact != compact)
        {
            // The knob draws itself differently by this flag, so it needs its own repaint even
            // where its bounds stay the same.
            knob->compact = compact;
            knob->repaint();
        }
    }
    // Called directly, because the column's own size has not changed and nothing else would
    // trigger the layout.
    resized();
}

void ControlsColumn::refreshFromParameters()
{
    strengthKnob.refreshFromParameter();
    speedKnob.refreshFromParameter();
    keyScale.refreshFromParameters();
    chainView.refreshFromParameters();
}

void ControlsColumn::resized()
{
    const float W = (float) getWidth();
    const float H = (float) getHeight();
    const auto place = [] (juce::Component& c, float x, float y, float w, float h) {
        c.setBounds (juce::roundToInt (x), juce::roundToInt (y), juce::roundToInt (w), juce::roundToInt (h));
    };

    // Height is handed out in order: top panel, gap, chain panel, gap, and the knobs get the rest.
    // Each share is capped by what is left, so none turns negative in a short column. A height of
    // 400 gives 110, 8, 88 and 8, leaving 186 for the knobs.
    const float t = std::min (H, compact ? 104.0f : 110.0f);
    topPanel = { 0.0f, 0.0f, W, t };
    const float g1 = std::min (H - t, 8.0f);
    const float c = std::min (H - t - g1, 88.0f);
    chainPanel = { 0.0f, H - c, W, c };
    const float g2 = std::min (H - t - g1 - c, 8.0f);
    knobPanel = { 0.0f, t + g1, W, H - t - g1 - c - g2 };

    const float pad = compact ? 7.0f : 10.0f;
    const float w = std::max (W - 24.0f, 0.0f);
    // Both modes leave 90 pixels at full height, 110 - 20 or 104 - 14, so the readout gets 34, the
    // gap 8 and the fields 48 either way.
    const float r = std::max (t - 2.0f * pad, 0.0f);
    const float h1 = std::min (r, 34.0f);
    place (readout, 12.0f, pad, w, h1);
    const float g3 = std::min (r - h1, 8.0f);
    place (keyScale, 12.0f, pad + h1 + g3, w, r - h1 - g3);

    const float k = compact ? 80.0f : 96.0f;
    const float m = compact ? 4.0f : 8.0f;
    const float hw = std::max (knobPanel.getWidth() - 12.0f, 0.0f) / 2.0f;
    // Centres the knobs in their panel; the margin m cancels out unless the panel is shorter than
    // 2 * m.
    const float y = knobPanel.getY() + m + std::max (knobPanel.getHeight() - 2.0f * m, 0.0f) / 2.0f - k / 2.0f;
    place (strengthKnob, knobPanel.getX() + 6.0f, y, hw, k);
    place (speedKnob, knobPanel.getX() + 6.0f + hw, y, hw, k);

    // A full 88 pixel panel leaves 88 - 9 - 10 = 69 pixels, exactly where the hit boxes of
    // ChainView::moduleAt() end.
    place (chainView, chainPanel.getX() + 10.0f, chainPanel.getY() + 9.0f, std::max (chainPanel.getWidth() - 20.0f, 0.0f),
           std::max (std::max (chainPanel.getHeight() - 9.0f, 0.0f) - 10.0f, 0.0f));
}

void ControlsColumn::paint (juce::Graphics& g)
{
    g.setColour (Theme::Colours::panel);
    for (const auto& panel : { topPanel, knobPanel, chainPanel })
        g.fillRoundedRectangle (panel, 5.0f);
}
} // namespace Lumora
