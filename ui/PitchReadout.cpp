#include "PitchReadout.h"

#include <cmath>

#include "Scales.h"
#include "Theme.h"
#include "UIHost.h"

namespace Lumora
{
namespace
{
    const juce::String minus = juce::String::fromUTF8 ("\u2212");
    const juce::String enDash = juce::String::fromUTF8 ("\u2013");

    juce::Colour white (int alpha) { return juce::Colours::white.withAlpha ((juce::uint8) alpha); }
} // namespace

PitchReadout::PitchReadout (UIHost& h) : host (h) {}

juce::String PitchReadout::noteName (int note)
{
    return juce::String::fromUTF8 (Scales::noteNames[(size_t) (((note % 12) + 12) % 12)]);
}

int PitchReadout::octaveOf (int note) { return (int) std::floor (note / 12.0) - 1; }

juce::String PitchReadout::helpText() const
{
    if (! shown.visible)
        return juce::String::fromUTF8 ("Input pitch \u00b7 No signal");
    const int c = juce::roundToInt (shown.cents);
    return "Input pitch " + noteName (shown.note) + juce::String (octaveOf (shown.note)) + ", " + (c > 0 ? "+" : "")
           + juce::String (c) + juce::String::fromUTF8 (" cents \u00b7 Measured before correction");
}

void PitchReadout::mouseEnter (const juce::MouseEvent&) { host.setHelp (helpText()); }

void PitchReadout::mouseExit (const juce::MouseEvent&) { host.setHelp ({}); }

void PitchReadout::paint (juce::Graphics& g)
{
    const float W = (float) getWidth();
    const float m = std::max (W - 56.0f, 0.0f);
    const float x0 = 56.0f + m / 2.0f;
    const int c = shown.visible ? juce::roundToInt (shown.cents) : 0;
    const auto left = juce::Justification::centredLeft;

    g.setFont (Theme::font (700, 10.0f, 0.2f));
    g.setColour (white (0x8c));
    g.drawText ("Input", juce::Rectangle<float> (0.0f, 2.0f, 46.0f, 12.0f), left, true);

    if (shown.visible)
    {
        const auto name = noteName (shown.note);
        const auto nameFont = Theme::font (800, 18.0f, 0.2f);
        const float w = nameFont.getStringWidthFloat (name);
        g.setFont (nameFont);
        g.setColour (juce::Colours::white);
        g.drawText (name, juce::Rectangle<float> (0.0f, 14.0f, w + 1.0f, 18.0f), left, true);
        g.setFont (Theme::font (700, 11.0f, 0.2f));
        g.setColour (white (0x8c));
        g.drawText (juce::String (octaveOf (shown.note)), juce::Rectangle<float> (w, 18.0f, 20.0f, 13.0f), left, true);
    }
    else
    {
        g.setFont (Theme::font (800, 18.0f, 0.2f));
        g.setColour (white (0x59));
        g.drawText (enDash, juce::Rectangle<float> (0.0f, 14.0f, 40.0f, 18.0f), left, true);
    }

    g.setColour (Theme::Colours::raised2);
    g.fillRoundedRectangle ({ 56.0f, 3.0f, m, 6.0f }, 3.0f);

    if (shown.visible && c != 0)
    {
        const float l = (float) std::abs (c) * (m / 2.0f) / 100.0f;
        const float end = c > 0 ? x0 + m / 2.0f : 56.0f;
        g.setGradientFill (juce::ColourGradient (juce::Colours::white, x0, 0.0f, Theme::Colours::pink, end, 0.0f, false));
        g.fillRoundedRectangle ({ c > 0 ? x0 : x0 - l, 3.0f, l, 6.0f }, 3.0f);
    }

    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x80));
    g.fillRect (juce::Rectangle<float> (56.0f + m / 4.0f, 3.0f, 1.0f, 6.0f));
    g.fillRect (juce::Rectangle<float> (56.0f + 3.0f * m / 4.0f, 3.0f, 1.0f, 6.0f));
    g.setColour (white (0xb2));
    g.fillRoundedRectangle ({ x0 - 1.0f, 0.0f, 2.0f, 12.0f }, 1.0f);

    const juce::Rectangle<float> labels (56.0f, 16.0f, m, 11.0f);
    g.setFont (Theme::font (700, 9.0f, 0.2f));
    g.setColour (white (0x66));
    g.drawText (minus + "100", labels, left, true);
    g.drawText ("+100", labels, juce::Justification::centredRight, true);

    if (shown.visible)
    {
        g.setColour (std::abs (c) <= 8 ? Theme::Colours::pinkLight : juce::Colours::white);
        const juce::String sign = c > 0 ? "+" : c < 0 ? minus : juce::String();
        g.drawText (sign + juce::String (std::abs (c)) + juce::String::fromUTF8 ("\u00a2"), labels,
                    juce::Justification::centred, true);
    }
    else
    {
        g.drawText ("No signal", labels, juce::Justification::centred, true);
    }
}
} // namespace Lumora
