/*
 * Draws the strip from the public fields and turns mouse events into callbacks. Room is given out
 * from the right: the size label first, then the badge, and the text on the left gets the rest,
 * with help before the message and the message before the default hints. textAreaWidth() does that
 * sum without drawing and messageLink() builds on it, so painting, hover and click share one link
 * rectangle. A press in the corner sets resizing, which decides until the release whether the
 * mouse is resizing or clicking.
 */
#include "Footer.h"

#include "Click.h"
#include "DeviceSettings.h"
#include "Icons.h"
#include "Theme.h"

namespace Lumora
{
namespace
{
    juce::String defaultHints()
    {
        return juce::String::fromUTF8 ("Drag or scroll a control \xc2\xb7 Shift for fine \xc2\xb7 Double-click to reset "
                                       "\xc2\xb7 Click a chain module to bypass it");
    }

    juce::Font textFont() { return Theme::font (500, 10.5f, 0.2f); }
    juce::Font linkFont() { return Theme::font (700, 10.5f, 0.2f); }
    juce::Colour white (juce::uint8 alpha) { return juce::Colours::white.withAlpha (alpha); }
} // namespace

FooterMessage pickFooterMessage (const juce::Array<FooterMessage>& messages, DeviceSettings& settings,
                                 const juce::String& today, juce::Random& random)
{
    // nextInt needs a positive bound. Leaving here also stores nothing, so a list that arrives
    // later the same day can still have its draw.
    if (messages.isEmpty())
        return {};
    auto id = settings.getString (SettingsKeys::footerMessageId, {});
    if (settings.getString (SettingsKeys::footerMessageDay, {}) != today)
    {
        id = messages[random.nextInt (messages.size())].id;
        settings.setString (SettingsKeys::footerMessageDay, today);
        settings.setString (SettingsKeys::footerMessageId, id);
    }
    for (const auto& m : messages)
        if (m.id == id)
            return m;
    return {};
}

Footer::Footer() { setWantsKeyboardFocus (false); }

// Has to subtract the same widths in the same order as paint(), or the link rectangle would drift
// from the text area drawn there.
float Footer::textAreaWidth() const
{
    const auto font = textFont();
    // 12 pixels stay free on the left and 26 on the right: at a width of 900 the room is 862 and
    // ends at x = 874, before the corner that starts at 878.
    float r = (float) juce::jmax (juce::jmax (getWidth() - 12, 0) - 26, 0);
    if (sizeLabel.isNotEmpty())
    {
        // Taking at most what is left keeps r from going below zero.
        r -= juce::jmin (r, font.getStringWidthFloat (sizeLabel) + 2.0f);
        r -= juce::jmin (r, 8.0f);
    }
    if (fine)
    {
        r -= juce::jmin (r, Theme::font (700, 9.0f, 0.5f).getStringWidthFloat ("FINE") + 12.0f);
        r -= juce::jmin (r, 8.0f);
    }
    return r;
}

juce::Rectangle<float> Footer::messageLink() const
{
    if (message.text.isEmpty() || message.link_text.isEmpty() || helpText.isNotEmpty())
        return {};
    // The link stays inside the text area: the message text gives way to it, and with no room for
    // the link itself there is none to click.
    const float r = textAreaWidth();
    const float linkWidth = linkFont().getStringWidthFloat (message.link_text) + 2.0f;
    const float textRoom = r - linkWidth;
    if (textRoom < textFont().getStringWidthFloat (" "))
        return {};
    // With r = 300 and a link 60 wide the text may take 240. A text of 100 puts the link at x =
    // 112; one of 400 is held to 240, so the link starts at 252 and ends at 312, the edge of the
    // area.
    const float textWidth = juce::jmin (textRoom, textFont().getStringWidthFloat (message.text + " "));
    return { 12.0f + textWidth, 0.0f, linkWidth, (float) getHeight() };
}

bool Footer::inCorner (juce::Point<float> p) const
{
    // The test looks at x alone, so the corner reaches over the strip's full height.
    const int c = juce::jmin (getWidth(), 22);
    return p.x >= (float) (getWidth() - c) && p.x < (float) getWidth();
}

void Footer::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    g.setColour (Theme::Colours::divider);
    g.fillRect (0, 0, w, 1);

    float r = (float) juce::jmax (juce::jmax (w - 12, 0) - 26, 0);
    const auto font = textFont();
    g.setFont (font);

    if (sizeLabel.isNotEmpty())
    {
        const float s = juce::jmin (r, font.getStringWidthFloat (sizeLabel) + 2.0f);
        g.setColour (white (0x8c));
        g.drawText (sizeLabel, juce::Rectangle<float> (12.0f + r - s, 0.0f, s, (float) h),
                    juce::Justification::centredLeft, false);
        r -= s;
        r -= juce::jmin (r, 8.0f);
    }

    if (fine)
    {
        const auto badgeFont = Theme::font (700, 9.0f, 0.5f);
        const float f = badgeFont.getStringWidthFloat ("FINE") + 12.0f;
        const float s = juce::jmin (r, f);
        // With less room than f the badge is centred on the slice s: for f = 36 and s = 20 it
        // starts 8 pixels left of the slice, and the clip cuts both ends alike.
        const juce::Rectangle<float> badge (12.0f + r - s + (s - f) / 2.0f, (float) (h - 15) / 2.0f, f, 15.0f);
        // Shrinks to nothing with the room it has.
        g.saveState();
        g.reduceClipRegion (juce::Rectangle<float> (12.0f + r - s, 0.0f, s, (float) h).toNearestInt());
        g.setColour (Theme::Colours::pink);
        g.fillRoundedRectangle (badge, 3.0f);
        g.setColour (juce::Colours::white);
        g.setFont (badgeFont);
        g.drawText ("FINE", badge, juce::Justification::centred, false);
        // Lifts the clip, which would otherwise cut away the text drawn next.
        g.restoreState();
        r -= s;
        r -= juce::jmin (r, 8.0f);
    }

    const juce::Rectangle<float> left (12.0f, 0.0f, r, (float) h);
    g.setFont (font);
    if (helpText.isNotEmpty())
    {
        g.setColour (white (0x8c));
        g.drawText (helpText, left, juce::Justification::centredLeft, true);
    }
    else if (message.text.isNotEmpty())
    {
        g.setColour (white (0xb2));
        const auto link = messageLink();
        if (link.isEmpty())
        {
            g.drawText (message.text, left, juce::Justification::centredLeft, true);
        }
        else
        {
            // The text ends one space before the link, shortened with an ellipsis when it must.
            const float space = font.getStringWidthFloat (" ");
            g.drawText (message.text, left.withRight (link.getX() - space), juce::Justification::centredLeft, true);
            g.setColour (juce::Colours::white);
            g.setFont (linkFont());
            g.drawText (message.link_text, link, juce::Justification::centredLeft, true);
            if (linkHover)
                g.fillRect (link.getX(), link.getY() + link.getHeight() / 2.0f + 6.0f, link.getWidth() - 2.0f, 1.0f);
        }
    }
    else
    {
        g.setColour (white (0x8c));
        g.drawText (defaultHints(), left, juce::Justification::centredLeft, true);
    }

    // getMouseXYRelative() also answers for a pointer outside the strip, and inCorner() ignores y,
    // so isMouseOver() has to confirm the pointer is here.
    const bool overCorner = isMouseOver (false) && inCorner (getMouseXYRelative().toFloat());
    Icons::draw (g, Icon::resizeGrip, { (float) w - 14.0f, (float) h - 14.0f, 10.0f, 10.0f },
                 overCorner ? juce::Colours::white : white (0x73));
}

void Footer::mouseMove (const juce::MouseEvent& e)
{
    linkHover = messageLink().contains (e.position);
    if (inCorner (e.position))
        setMouseCursor (juce::MouseCursor::BottomRightCornerResizeCursor);
    else if (linkHover)
        setMouseCursor (juce::MouseCursor::PointingHandCursor);
    else
        setMouseCursor (juce::MouseCursor::NormalCursor);
    // The grip's highlight is worked out in paint() from the pointer's position, so a move has to
    // repaint even when linkHover stays the same.
    repaint();
}

void Footer::mouseDown (const juce::MouseEvent& e)
{
    // Decided once at the press, so a resize goes on when the pointer leaves the corner.
    resizing = inCorner (e.position);
    if (resizing && onResizeStart)
        onResizeStart();
}

void Footer::mouseDrag (const juce::MouseEvent& e)
{
    if (resizing && onResizeDrag)
        onResizeDrag (e.getOffsetFromDragStart());
}

void Footer::mouseUp (const juce::MouseEvent& e)
{
    if (resizing)
    {
        if (onResizeEnd)
            onResizeEnd();
    }
    else if (isClick (e) && messageLink().contains (e.position) && onLinkClicked)
    {
        onLinkClicked (message.url);
    }
    resizing = false;
}
} // namespace Lumora
