/*
 * Turns drags, wheel movements and double-clicks into parameter changes, and draws the result as
 * an arc, a dot and a number. Edits pass through send, which expects a change gesture to be open
 * already; a drag holds one from mouseDown to mouseUp, and wheel or double-click edits open their
 * own only when no drag is running. The display reads the parameter itself, while dragValue is
 * just the drag's unrounded position. Changes from elsewhere raise a flag that
 * refreshFromParameter turns into a repaint.
 */
#include "Knob.h"

#include <cmath>

#include "PluginProcessor.h"
#include "Theme.h"
#include "UIHost.h"

namespace Lumora
{
namespace
{
    constexpr float pi = juce::MathConstants<float>::pi;
    // JUCE measures arc angles clockwise from twelve o'clock, so the arc starts at 225 degrees,
    // lower left, and sweeps 270 degrees to the lower right.
    constexpr float arcStart = 1.25f * pi;
    constexpr float arcSweep = 1.5f * pi;

    float snapped (float v, float step) { return juce::jlimit (0.0f, 1.0f, std::round (v / step) * step); }

    // Here degrees run clockwise from three o'clock, since y grows downwards, 90 less than in
    // addCentredArc. The arc's start is therefore 135, and a value of 0.5 gives 135 + 135 = 270,
    // straight up.
    juce::Point<float> polar (juce::Point<float> c, float radius, float degrees)
    {
        const auto a = juce::degreesToRadians (degrees);
        return c + juce::Point<float> (std::cos (a), std::sin (a)) * radius;
    }
} // namespace

Knob::Knob (UIHost& h, const juce::String& id, const juce::String& text)
    : host (h), parameter (h.getProcessor().parameters.getParameter (id)), paramID (id), label (text)
{
    jassert (parameter != nullptr);
    host.getProcessor().parameters.addParameterListener (paramID, this);
    setMouseCursor (juce::MouseCursor::UpDownResizeCursor);
}

Knob::~Knob() { host.getProcessor().parameters.removeParameterListener (paramID, this); }

float Knob::value() const
{
    // The parameter holds a normalised value; it is converted to the plain one that the knob shows
    // and edits. An unknown parameter reads as 0.
    return parameter != nullptr ? juce::jlimit (0.0f, 1.0f, parameter->convertFrom0to1 (parameter->getValue())) : 0.0f;
}

// Asks the processor each time, so the mark and the reset follow the loaded preset. An id other
// than "strength" gets the speed default.
float Knob::defaultValue() const
{
    const auto d = host.getProcessor().getPresetDefaults();
    return paramID == "strength" ? d.strength : d.speed;
}

// 0.45 is 45 hundredths and prints with two decimals; 0.455 is 45.5, half a hundredth off, and
// prints with three. The tolerance absorbs float rounding, which makes 0.45 slightly less than 45
// hundredths.
juce::String Knob::numberText (float v)
{
    const auto hundredths = 100.0 * (double) v;
    const int decimals = std::abs (hundredths - std::round (hundredths)) < 0.05 ? 2 : 3;
    return juce::String ((double) v, decimals);
}

juce::String Knob::helpText() const
{
    const auto dot = juce::String::fromUTF8 (" \u00b7 ");
    return label + " " + numberText (value()) + dot + "Drag up or down, or scroll" + dot + "Shift for fine" + dot
           + "Double-click resets to " + numberText (defaultValue());
}

void Knob::updateHelp() { host.setHelp (helpText()); }

void Knob::send (float plain)
{
    if (parameter != nullptr)
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (plain));
}

void Knob::mouseEnter (const juce::MouseEvent&)
{
    repaint();
    updateHelp();
}

void Knob::mouseExit (const juce::MouseEvent&)
{
    repaint();
    // During a drag the help stays although the pointer has left; mouseUp clears it instead.
    if (! dragging)
        host.setHelp ({});
}

void Knob::mouseDown (const juce::MouseEvent& e)
{
    dragging = true;
    dragValue = value();
    lastDragY = juce::roundToInt (e.position.y);
    if (parameter != nullptr)
        parameter->beginChangeGesture();
    host.setFine (e.mods.isShiftDown());
    repaint();
}

// 200 px cover the whole range, so 10 px up add 0.05, or 0.005 with Shift. Measuring from the last
// event, not from the press, means that pressing Shift midway alters the speed without a jump.
void Knob::mouseDrag (const juce::MouseEvent& e)
{
    if (! dragging)
        return;
    const bool fine = e.mods.isShiftDown();
    const int y = juce::roundToInt (e.position.y);
    // The accumulated value is clamped, not the pointer's travel, so a drag past an end turns
    // back at once.
    dragValue = juce::jlimit (0.0f, 1.0f, dragValue + (float) (lastDragY - y) / 200.0f * (fine ? 0.1f : 1.0f));
    lastDragY = y;
    // Only the sent value is rounded. One pixel is half a step in either mode, so dragValue has to
    // keep the fraction for slow movements to add up evenly.
    send (snapped (dragValue, fine ? 0.001f : 0.01f));
    host.setFine (fine);
}

void Knob::mouseUp (const juce::MouseEvent&)
{
    // Without a preceding mouseDown there is no gesture to end.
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

void Knob::mouseDoubleClick (const juce::MouseEvent&)
{
    if (parameter == nullptr)
        return;
    // Inside a drag's open gesture (if any), so that the host never sees gestures nest.
    if (! dragging)
        parameter->beginChangeGesture();
    send (defaultValue());
    // A running drag goes on from the reset value; otherwise its next movement would bring back
    // the old one.
    if (dragging)
        dragValue = value();
    else
        parameter->endChangeGesture();
}

void Knob::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // Consumed here: the controls behind the knob never see it.
    if (parameter == nullptr)
        return;
    const bool fine = e.mods.isShiftDown();
    if (! dragging)
        parameter->beginChangeGesture();
    // A delta of 0.25 moves 0.50 to 0.60, or to 0.51 with Shift. As with the reset, a running drag
    // lends its gesture and then continues from the new value.
    send (snapped (value() + wheel.deltaY * 0.4f * (fine ? 0.1f : 1.0f), fine ? 0.001f : 0.01f));
    host.setFine (fine);
    if (dragging)
        dragValue = value();
    else
        parameter->endChangeGesture();
}

// Shows the fine state as soon as Shift changes, without waiting for the mouse to move.
void Knob::modifierKeysChanged (const juce::ModifierKeys& mods)
{
    if (dragging || isMouseOver())
        host.setFine (mods.isShiftDown());
}

void Knob::parameterChanged (const juce::String&, float) { parameterMoved.store (true, std::memory_order_relaxed); }

void Knob::refreshFromParameter()
{
    if (! parameterMoved.exchange (false, std::memory_order_relaxed))
        return;
    repaint();
    // The help line is shared through the host, so a knob that is neither hovered nor dragged must
    // leave it alone.
    if (isHot())
        updateHelp();
}

void Knob::paint (juce::Graphics& g)
{
    const bool hot = isHot();
    // The knob lives in a square of side S: an arc of radius R and thickness T around a disc of
    // radius r. At full size the arc reaches 35 + 2.5 = 37.5, inside the half side of 39.
    const float S = compact ? 62.0f : 78.0f;
    const float R = compact ? 28.0f : 35.0f;
    const float T = compact ? 4.0f : 5.0f;
    const float r = compact ? 21.0f : 27.0f;
    const float W = (float) getWidth();
    const float x0 = (W - S) / 2.0f;
    const juce::Point<float> c (x0 + S / 2.0f, S / 2.0f);
    const float v = value();
    const juce::PathStrokeType stroke (T, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path track;
    track.addCentredArc (c.x, c.y, R, R, 0.0f, arcStart, arcStart + arcSweep, true);
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) (hot ? 0x29 : 0x17)));
    g.strokePath (track, stroke);

    // Rounded caps would show even an almost empty arc as a pink blob, so none is drawn near zero.
    if (v > 0.002f)
    {
        juce::Path arc;
        arc.addCentredArc (c.x, c.y, R, R, 0.0f, arcStart, arcStart + arcSweep * v, true);
        g.setColour (Theme::Colours::pink);
        g.strokePath (arc, stroke);
    }

    const auto disc = juce::Rectangle<float> (2.0f * r, 2.0f * r).withCentre (c);
    g.setColour (dragging ? Theme::Colours::hover : hot ? juce::Colour (0xff2e2e2e) : Theme::Colours::raised2);
    g.fillEllipse (disc);
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x12));
    g.drawEllipse (disc, 1.0f);

    g.setColour (juce::Colours::white);
    g.fillEllipse (juce::Rectangle<float> (5.2f, 5.2f).withCentre (polar (c, r - 6.0f, 135.0f + 270.0f * v)));

    if (hot)
    {
        const float d = defaultValue();
        // The default's mark is left out when it would practically coincide with the value.
        if (std::abs (d - v) > 0.005f)
        {
            const float b = 135.0f + 270.0f * d;
            g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0xcc));
            g.drawLine ({ polar (c, R - T / 2.0f - 3.0f, b), polar (c, R + T / 2.0f + 2.0f, b) }, 2.0f);
        }
    }

    g.setFont (Theme::font (800, compact ? 12.0f : 14.0f, 0.2f));
    g.setColour (hot ? juce::Colours::white : juce::Colours::white.withAlpha ((juce::uint8) 0xe0));
    g.drawText (numberText (v), juce::Rectangle<float> (x0, 0.0f, S, S), juce::Justification::centred, true);

    g.setFont (Theme::font (700, 11.0f, 0.2f));
    g.setColour (hot ? juce::Colours::white : juce::Colours::white.withAlpha ((juce::uint8) 0xbf));
    // The label ends at S + 18, so the component needs a height of 96, or 80 when compact.
    g.drawText (label, juce::Rectangle<float> (0.0f, S + 4.0f, W, 14.0f), juce::Justification::centred, true);
}
} // namespace Lumora
