/*
 * Shows the output level as two meter bars with a handle over them, and turns mouse movement into
 * changes of the output parameter. The functions p and dB convert between decibels and percent of
 * the meter; drawing and dragging share this scale, so the handle, the marks and the bars line up.
 * Edits go through send inside a host change gesture. While a drag is on, dragPosition holds the
 * exact position, so the wheel and double-click handlers update it too.
 */
#include "OutputStrip.h"

#include <cmath>

#include "Parameters.h"
#include "PluginProcessor.h"
#include "Theme.h"
#include "UIHost.h"

namespace Lumora
{
namespace
{
    struct Mark
    {
        float dB;
        const char* label;
    };
    constexpr Mark marks[] = { { 9.0f, "+9" },           { 6.0f, "+6" },           { 3.0f, "+3" },
                               { 0.0f, "0" },            { -6.0f, "\u22126" },     { -12.0f, "\u221212" },
                               { -18.0f, "\u221218" },   { -24.0f, "\u221224" },   { -36.0f, "\u221236" },
                               { -48.0f, "\u221248" },   { -60.0f, "\u221260" },   { -999.0f, "\u2212\u221e" } };

    juce::Colour white (int alpha) { return juce::Colours::white.withAlpha ((juce::uint8) alpha); }

    // To 0.1 dB, halves away from zero, within the parameter's range.
    float tenths (float decibels) { return juce::jlimit (outputMinDb, outputMaxDb, std::round (decibels * 10.0f) / 10.0f); }
} // namespace

// The assertion only fires in debug builds, so the handlers still cope with a null parameter. The
// destructor must remove this listener again.
OutputStrip::OutputStrip (UIHost& h) : host (h), parameter (h.getProcessor().parameters.getParameter (ParamIDs::output))
{
    jassert (parameter != nullptr);
    host.getProcessor().parameters.addParameterListener (ParamIDs::output, this);
    setMouseCursor (juce::MouseCursor::UpDownResizeCursor);
}

OutputStrip::~OutputStrip() { host.getProcessor().parameters.removeParameterListener (ParamIDs::output, this); }

// Two straight pieces that meet at −60 dB: −80 to −60 takes the lowest 6 percent, −60 to +9 the
// other 94. So 0 dB gives 60 / 69 * 94 + 6, about 87.7. Values off the scale are clamped to 0 or
// 100.
float OutputStrip::p (float v)
{
    if (v < -60.0f)
        return juce::jlimit (0.0f, 6.0f, (v + 80.0f) / 20.0f * 6.0f);
    return juce::jlimit (0.0f, 100.0f, (v + 60.0f) / 69.0f * 94.0f + 6.0f);
}

// The inverse of p with the same break at 6 percent, but without clamping. The lowest drag
// position, 5.85 percent, gives 5.85 / 6 * 20 - 80 = -60.5 dB.
float OutputStrip::dB (float percent)
{
    return percent < 6.0f ? percent / 6.0f * 20.0f - 80.0f : (percent - 6.0f) / 94.0f * 69.0f - 60.0f;
}

// Comes to the height less 57, never below zero: a strip 300 high has a meter of 243, running from
// 45 down to 288.
float OutputStrip::meterLength() const
{
    return std::max (std::max (std::max ((float) getHeight() - 39.0f, 0.0f) - 6.0f, 0.0f) - 12.0f, 0.0f);
}

float OutputStrip::yOf (float v) const
{
    const float L = meterLength();
    return meterTop + L - p (v) / 100.0f * L;
}

float OutputStrip::value() const { return parameter != nullptr ? parameter->convertFrom0to1 (parameter->getValue()) : 0.0f; }

void OutputStrip::send (float decibels)
{
    if (parameter != nullptr)
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (decibels));
}

juce::String OutputStrip::helpText() const
{
    const auto dot = juce::String::fromUTF8 (" \u00b7 ");
    return (clipLit ? "Clipped: turn Level down" + dot : juce::String()) + "Level " + formatOutputDb (value()) + " dB"
           + dot + "Drag or scroll" + dot + "Shift for fine" + dot + "Double-click resets to 0.0 dB";
}

void OutputStrip::updateHelp() { host.setHelp (helpText()); }

void OutputStrip::mouseEnter (const juce::MouseEvent&)
{
    repaint();
    updateHelp();
}

void OutputStrip::mouseExit (const juce::MouseEvent&)
{
    repaint();
    if (! dragging)
        host.setHelp ({});
}

void OutputStrip::mouseDown (const juce::MouseEvent& e)
{
    dragging = true;
    // Starting from the current value rather than from the pointer keeps the handle from jumping
    // when it is pressed.
    dragPosition = p (value()) / 100.0f;
    lastDragY = e.position.y;
    if (parameter != nullptr)
        parameter->beginChangeGesture();
    repaint();
}

void OutputStrip::mouseDrag (const juce::MouseEvent& e)
{
    if (! dragging)
        return;
    const bool fine = e.mods.isShiftDown();
    // The unrounded position adds up here, and only the sent value is rounded. On a 243-pixel
    // meter a fine drag of one pixel is about 0.03 dB, which would be rounded away each time if
    // the position were read back from the parameter.
    dragPosition = juce::jlimit (bottomPosition, 1.0f,
                                 dragPosition + (lastDragY - e.position.y) / std::max (meterLength(), 1.0f) * (fine ? 0.1f : 1.0f));
    lastDragY = e.position.y;
    send (tenths (dB (100.0f * dragPosition)));
    host.setFine (fine);
    updateHelp();
}

void OutputStrip::mouseUp (const juce::MouseEvent&)
{
    if (! dragging)
        return;
    dragging = false;
    if (parameter != nullptr)
        parameter->endChangeGesture();
    host.setFine (false);
    repaint();
    if (! isMouseOver())
        host.setHelp ({});
}

void OutputStrip::mouseDoubleClick (const juce::MouseEvent&)
{
    if (parameter == nullptr)
        return;
    // Inside a drag's open gesture (if any), so that the host never sees gestures nest.
    if (! dragging)
        parameter->beginChangeGesture();
    send (0.0f);
    // Keeps an open drag in step, so that its next move starts from 0 dB instead of the old
    // position.
    if (dragging)
        dragPosition = p (0.0f) / 100.0f;
    host.setFine (false);
    updateHelp();
    if (! dragging)
        parameter->endChangeGesture();
}

void OutputStrip::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (parameter == nullptr)
        return;
    const bool fine = e.mods.isShiftDown();
    if (! dragging)
        parameter->beginChangeGesture();
    // A wheel delta of 0.1 moves the level by 0.5 dB, or by 0.1 dB with Shift.
    send (tenths (value() + wheel.deltaY * (fine ? 1.0f : 5.0f)));
    if (dragging)
        dragPosition = p (value()) / 100.0f;
    host.setFine (fine);
    updateHelp();
    if (! dragging)
        parameter->endChangeGesture();
}

void OutputStrip::parameterChanged (const juce::String&, float) { parameterMoved.store (true, std::memory_order_relaxed); }

void OutputStrip::paint (juce::Graphics& g)
{
    const float W = (float) getWidth();
    const float H = (float) getHeight();
    const float L = meterLength();
    const float bottom = meterTop + L;

    g.setColour (Theme::Colours::panel);
    g.fillRoundedRectangle ({ 0.0f, 0.0f, W, H }, 5.0f);

    g.setFont (Theme::font (700, 11.0f, 0.2f));
    g.setColour (white (0xe6));
    g.drawText ("Level", juce::Rectangle<float> (0.0f, 8.0f, W, 16.0f), juce::Justification::centred, true);

    if (clipLit)
    {
        const juce::Rectangle<float> badge ((W - 30.0f) / 2.0f, 25.0f, 30.0f, 12.0f);
        g.setColour (Theme::Colours::pink);
        g.fillRoundedRectangle (badge, 3.0f);
        g.setFont (Theme::font (800, 8.0f, 0.6f));
        g.setColour (juce::Colours::white);
        g.drawText ("CLIP", badge, juce::Justification::centred, true);
    }

    // The colours are placed by decibels through p, so they mark the same levels at any height:
    // blue up to −14, yellow from −11 to −4.5, red from −2 up, with blends between.
    juce::ColourGradient fill (Theme::Colours::blue, 0.0f, bottom, Theme::Colours::red, 0.0f, meterTop, false);
    fill.addColour (p (-14.0f) / 100.0f, Theme::Colours::blue);
    fill.addColour (p (-11.0f) / 100.0f, Theme::Colours::yellow);
    fill.addColour (p (-4.5f) / 100.0f, Theme::Colours::yellow);
    fill.addColour (p (-2.0f) / 100.0f, Theme::Colours::red);
    for (int channel = 0; channel < 2; ++channel)
    {
        const float x = channel == 0 ? 8.0f : 17.0f;
        g.setGradientFill (fill);
        g.fillRoundedRectangle ({ x, meterTop, 7.0f, L }, 1.0f);
        // The bar is painted at full length first, then a dark cover hides the part above the
        // level. At −100 dB p clamps to 0 and the cover spans the whole bar; at +9 or more it has
        // no height.
        const float y = yOf (meterDb[(size_t) channel]);
        g.setColour (juce::Colour (0xe0282828));
        g.fillRect (juce::Rectangle<float> (x, std::min (y, meterTop), 7.0f, std::max (y - meterTop, 0.0f)));
    }

    g.setFont (Theme::font (700, 8.5f, 0.0f));
    for (const auto& mark : marks)
    {
        const float y = mark.dB < -60.0f ? bottom : yOf (mark.dB);
        const bool zero = mark.dB == 0.0f;
        g.setColour (white (zero ? 0xb2 : 0x59));
        g.fillRect (juce::Rectangle<float> (26.0f, y - 0.5f, zero ? 5.0f : 3.0f, 1.0f));
        g.setColour (zero ? juce::Colours::white : white (0x80));
        g.drawText (juce::String::fromUTF8 (mark.label), juce::Rectangle<float> (30.0f, y - 5.0f, W - 33.0f, 10.0f),
                    juce::Justification::centredRight, true);
    }

    g.setColour (white (0x73));
    g.fillRect (juce::Rectangle<float> (5.0f, yOf (0.0f) - 0.5f, 22.0f, 1.0f));

    const float v = value();
    // Below −60 dB the handle rests on the lowest mark; yOf would put −60.5 dB 5.85 percent of the
    // meter above it. Subtracting 5 centres the 10-pixel handle on its level.
    const float h = (v < -60.0f ? bottom : yOf (v)) - 5.0f;
    juce::DropShadow (juce::Colours::black.withAlpha ((juce::uint8) 0x99), 4, { 0, 1 })
        .drawForRectangle (g, { 3, juce::roundToInt (h), 26, 10 });
    g.setColour (isHot() ? juce::Colours::white : juce::Colour (0xffe0e0e0));
    g.fillRoundedRectangle ({ 3.0f, h, 26.0f, 10.0f }, 3.0f);
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x73));
    g.fillRoundedRectangle ({ 9.0f, h + 4.0f, 14.0f, 2.0f }, 1.0f);
}
} // namespace Lumora
