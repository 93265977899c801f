/*
 * Lays out, hit-tests and paints a popup list as one component without child widgets. Both itemAt
 * and paint take item positions from itemTop, so the area that reacts to the pointer is the area
 * drawn. Mouse moves only store the hovered index for paint to highlight; a release looks its item
 * up afresh, calls onClose, then runs the action.
 */
#include "PresetMenu.h"

#include "Click.h"
#include "Theme.h"

namespace Lumora
{
int PresetMenu::heightFor (const std::vector<Item>& list)
{
    // 29 above the first item plus 4 below the last. Two plain items and then one with a divider
    // give 33 + 28 + 28 + 37 = 126; itemTop puts the last one at 94, so it ends at 122.
    int h = 33;
    for (const auto& item : list)
        h += item.separatorAbove ? 37 : 28;
    return h;
}

PresetMenu::~PresetMenu()
{
    if (onDeleted)
        onDeleted();
}

// k must index an existing item, as its own divider gap is read too.
float PresetMenu::itemTop (int k) const
{
    float y = 29.0f;
    for (int j = 0; j < k; ++j)
        y += 28.0f + (items[(size_t) j].separatorAbove ? 9.0f : 0.0f);
    return y + (items[(size_t) k].separatorAbove ? 9.0f : 0.0f);
}

int PresetMenu::itemAt (juce::Point<float> p) const
{
    if (items.empty() || p.x < 4.0f || p.x >= (float) getWidth() - 4.0f)
        return -1;
    for (int k = 0; k < (int) items.size(); ++k)
    {
        // The 9 pixels of a divider gap belong to no item, so a pointer there yields -1.
        const float y = itemTop (k);
        if (p.y >= y && p.y < y + 28.0f)
            return k;
    }
    return -1;
}

void PresetMenu::mouseMove (const juce::MouseEvent& e)
{
    const int k = itemAt (e.position);
    if (k != hovered)
    {
        hovered = k;
        repaint();
    }
}

void PresetMenu::mouseExit (const juce::MouseEvent&)
{
    hovered = -1;
    repaint();
}

void PresetMenu::mouseUp (const juce::MouseEvent& e)
{
    const int k = itemAt (e.position);
    if (k < 0 || ! isClick (e))
        return;
    // Closing schedules this menu's deletion; the action runs on its own copy.
    const auto action = items[(size_t) k].action;
    if (onClose)
        onClose();
    if (action)
        action();
}

void PresetMenu::paint (juce::Graphics& g)
{
    const float W = (float) getWidth(), H = (float) getHeight();
    Theme::drawShadow (g, { 0.0f, 0.0f, W, H });
    g.setColour (Theme::Colours::raised2);
    g.fillRoundedRectangle (0.0f, 0.0f, W, H, 5.0f);
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x1a));
    g.drawRoundedRectangle (0.5f, 0.5f, juce::jmax (0.0f, W - 1.0f), juce::jmax (0.0f, H - 1.0f), 5.0f, 1.0f);

    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x80));
    g.setFont (Theme::font (700, 11.0f, 0.2f));
    g.drawText (title, juce::Rectangle<float> (12.0f, 4.0f, W - 24.0f, 25.0f), juce::Justification::centredLeft, true);

    const float iw = W - 8.0f;
    g.setFont (Theme::font (600, 12.0f, 0.2f));
    for (int k = 0; k < (int) items.size(); ++k)
    {
        const auto& item = items[(size_t) k];
        const float y = itemTop (k);
        if (item.separatorAbove)
        {
            g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x1a));
            // The line sits mid-gap: 4 pixels free above it and 4 below.
            g.fillRect (6.0f, y - 5.0f, iw - 4.0f, 1.0f);
        }
        if (k == hovered)
        {
            g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x14));
            g.fillRoundedRectangle (4.0f, y, iw, 28.0f, 4.0f);
        }
        g.setColour (item.destructive ? Theme::Colours::pinkLight : juce::Colours::white);
        g.drawText (item.label, juce::Rectangle<float> (12.0f, y, juce::jmax (0.0f, W - 24.0f), 28.0f), juce::Justification::centredLeft, true);
    }
}
} // namespace Lumora
