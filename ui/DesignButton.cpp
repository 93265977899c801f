/*
 * Draws and runs the button, and holds the two free drawing helpers. Painting goes through
 * drawAs(), which takes its colours from lookFor() and its geometry from layoutFor(); both compute
 * from the public fields without changing them. Code that writes those fields directly therefore
 * has to repaint the button itself, while configure() and setText() do so on their own. A release
 * passes two checks in mouseUp() before it reaches onClick.
 */
#include "DesignButton.h"

#include <array>
#include <cmath>

#include "Click.h"
#include "UIHost.h"

namespace Lumora
{
namespace
{
    // Counted only when both an icon and a caption are present, so an icon on its own is centred
    // exactly.
    constexpr float iconGap = 6.0f;
    const juce::Colour none = juce::Colours::transparentBlack;
    const juce::Colour white = juce::Colours::white;
} // namespace

DesignButton::DesignButton (Style newStyle, const juce::String& newText) : style (newStyle), text (newText)
{
    setMouseCursor (juce::MouseCursor::PointingHandCursor);
    // Keys stay with the host (its shortcuts), also after a click on the button.
    setWantsKeyboardFocus (false);
    setMouseClickGrabsKeyboardFocus (false);
}

DesignButton::~DesignButton() = default;

void DesignButton::configure (Style newStyle, const juce::String& newText)
{
    style = newStyle;
    text = newText;
    icon.reset();
    iconColour.reset();
    textColour.reset();
    fillColour.reset();
    repaint();
}

void DesignButton::setText (const juce::String& newText)
{
    text = newText;
    repaint();
}

DesignButton::Look DesignButton::lookFor (bool hovered) const
{
    // The style gives the base colours and the overrides are laid over them after the switch.
    Look look { none, white, none };
    switch (style)
    {
        case Style::light:
            look = { hovered ? juce::Colour (0xffe7e7e7) : white, juce::Colours::black, none };
            break;
        case Style::accent:
            look = { hovered ? Theme::Colours::pinkHover : Theme::Colours::pink, white, none };
            break;
        case Style::outline:
            look = { hovered ? white.withAlpha ((juce::uint8) 0x14) : none, white, white.withAlpha ((juce::uint8) 0x33) };
            break;
        case Style::outlineFill:
            look = hovered ? Look { white, juce::Colours::black, none }
                           : Look { none, white, white.withAlpha ((juce::uint8) 0x40) };
            break;
        case Style::quiet:
            look = { none, hovered ? white : white.withAlpha ((juce::uint8) 0xb2), none };
            break;
        case Style::subtle:
            look = hovered ? Look { white.withAlpha ((juce::uint8) 0x1a), white, none }
                           : Look { none, white.withAlpha ((juce::uint8) 0xcc), none };
            break;
        case Style::link:
            look = { none, Theme::Colours::pinkLight, none };
            break;
    }

    // A fill override replaces the hover fill too, so such a button keeps one background in both
    // states. The subtle style is the exception: its hover fill wins, since it is the sign that
    // the pointer is there.
    if (fillColour && ! (style == Style::subtle && hovered))
        look.fill = *fillColour;
    if (textColour)
        look.text = *textColour;
    return look;
}

DesignButton::Layout DesignButton::layoutFor (float width, float height) const
{
    Layout layout;
    const bool hasCaption = text.isNotEmpty();
    // The full width of the text, even where the caption area below turns out narrower.
    layout.captionWidth = hasCaption ? font.getStringWidthFloat (text) : 0.0f;

    const float contentWidth = (icon ? iconSize.width : 0.0f) + layout.captionWidth + (icon && hasCaption ? iconGap : 0.0f);
    // With a width of 100, an icon of 12 and a caption of 40, the content is 12 + 40 + 6 = 58 wide
    // and starts at 50 - 29 = 21, which puts the caption at 39. Content wider than the button
    // starts at 0.
    float x = style == Style::link ? 0.0f : juce::jmax (0.0f, width / 2.0f - contentWidth / 2.0f);

    if (icon)
    {
        layout.icon = { x, height / 2.0f - iconSize.height / 2.0f, iconSize.width, iconSize.height };
        x += iconSize.width + iconGap;
    }
    // The extra pixel keeps rounding of the measured width from cutting a caption that fits. The
    // outer limit covers an icon that already fills the button, where width - x is negative.
    if (hasCaption)
        layout.caption = { x, 0.0f, juce::jmax (0.0f, juce::jmin (width - x, layout.captionWidth + 1.0f)), height };
    return layout;
}

void DesignButton::drawAs (juce::Graphics& g, bool hovered) const
{
    const float w = (float) getWidth(), h = (float) getHeight();
    const auto look = lookFor (hovered);

    if (! look.fill.isTransparent())
    {
        g.setColour (look.fill);
        g.fillRoundedRectangle (0.0f, 0.0f, w, h, cornerRadius);
    }
    if (! look.outline.isTransparent())
    {
        g.setColour (look.outline);
        // The half-pixel inset keeps the 1 pixel stroke inside the bounds, where it would
        // otherwise be clipped to half its thickness.
        g.drawRoundedRectangle (0.5f, 0.5f, juce::jmax (w - 1.0f, 0.0f), juce::jmax (h - 1.0f, 0.0f), cornerRadius, 1.0f);
    }

    const auto layout = layoutFor (w, h);
    // Without its own colour the icon follows the text through hover changes and overrides.
    if (icon)
        Icons::draw (g, *icon, layout.icon, iconColour.value_or (look.text));

    if (text.isNotEmpty())
    {
        g.setColour (look.text);
        g.setFont (font);
        g.drawText (text, layout.caption, juce::Justification::centredLeft, true);

        // The line's position scales with the font: a button 30 high with a font height of 12 has
        // it at 15 + 5.04. Its width is limited to the caption area, so it does not run past a
        // shortened text.
        if (style == Style::link && hovered)
            g.fillRect (juce::Rectangle<float> (layout.caption.getX(), h / 2.0f + 0.42f * font.getHeight(),
                                                juce::jmin (layout.captionWidth, layout.caption.getWidth()), 1.0f));
    }
}

void DesignButton::paint (juce::Graphics& g) { drawAs (g, isMouseOver()); }

void DesignButton::mouseEnter (const juce::MouseEvent&)
{
    // paint() asks for the hover state itself, so entering and leaving only need to request a
    // redraw.
    repaint();
    if (host != nullptr && help.isNotEmpty())
        host->setHelp (help);
}

void DesignButton::mouseExit (const juce::MouseEvent&)
{
    repaint();
    // The same condition as on entering, so a button without help text does not clear what another
    // view has set.
    if (host != nullptr && help.isNotEmpty())
        host->setHelp ({});
}

void DesignButton::mouseUp (const juce::MouseEvent& e)
{
    if (! isClick (e))
        return;
    // The release is delivered to the button that was pressed, wherever the pointer is by then. A
    // press at the very edge can slip outside while still counting as a click, and is dropped
    // here.
    if (! juce::Rectangle<float> ((float) getWidth(), (float) getHeight()).contains (e.position))
        return;
    // This has to stay the last statement, with no member touched after the call.
    if (onClick)
        onClick(); // may delete this button
}

//==================================================================================================
void drawPlaceholderArt (juce::Graphics& g, juce::Rectangle<float> area, const juce::String& text)
{
    // (dark, bright) pairs.
    static constexpr std::array<std::array<juce::uint32, 2>, 5> pairs { {
        { 0xff3a1030, 0xffe6005f },
        { 0xff102a4a, 0xff3c82da },
        { 0xff2a1450, 0xff9b5de5 },
        { 0xff3d2a08, 0xffe8a33a },
        { 0xff0d3a33, 0xff2ec4a6 },
    } };
    // The hash is signed, and a negative remainder would index outside the table. As unsigned, a
    // hash of -1 becomes 4294967295, which gives pair 0.
    const auto& pair = pairs[(size_t) ((juce::uint32) text.hashCode() % pairs.size())];

    const juce::Colour dark (pair[0]);
    const juce::Colour bright (pair[1]);
    // The bright colours are opaque, so this is 255 * 0.85 = 216.75, rounded to 217.
    const auto alpha = (juce::uint8) juce::jmin (255, (int) std::lround (bright.getAlpha() * 0.85));

    g.setGradientFill (juce::ColourGradient (dark, area.getTopLeft(), bright.withAlpha (alpha), area.getBottomRight(), false));
    g.fillRoundedRectangle (area, 3.0f);
}

void drawSpinner (juce::Graphics& g, juce::Rectangle<float> area, double t)
{
    const float x = area.getX(), y = area.getY();

    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x33));
    // A 2 pixel stroke around a 12 pixel circle set in by 1 fills the 14 pixel square. The arc
    // below shares its centre at 7 and radius of 6, so it lies exactly on this ring.
    g.drawEllipse (x + 1.0f, y + 1.0f, 12.0f, 12.0f, 2.0f);

    // One turn every 0.9 s; angles clockwise from 12 o'clock.
    const double turns = t / 0.9;
    // Only the fraction of a turn is kept, and in double precision, so the motion stays smooth
    // when t is large. At t = 2.25 there are 2.5 turns, and the arc starts at half a turn, 6
    // o'clock.
    const auto start = (float) (juce::MathConstants<double>::twoPi * (turns - std::floor (turns)));
    juce::Path arc;
    arc.addCentredArc (x + 7.0f, y + 7.0f, 6.0f, 6.0f, 0.0f, start, start + juce::MathConstants<float>::halfPi, true);
    g.setColour (juce::Colours::white);
    g.strokePath (arc, juce::PathStrokeType (2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}
} // namespace Lumora
