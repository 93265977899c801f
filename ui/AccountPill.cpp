/*
 * Draws the account pill and reports how wide its content is. Painting and measuring both read the
 * account afresh through readState(), so the pill stores no account data, and whoever owns it has
 * to repaint and resize it when the account changes. contentWidth() and paint() add up the same
 * distances separately, and a change to one needs the same change in the other.
 */
#include "AccountPill.h"

#include "AccountService.h"
#include "Click.h"
#include "Icons.h"
#include "Theme.h"
#include "UIHost.h"

namespace Lumora
{
namespace
{
    juce::Font nameFont() { return Theme::font (600, 12.0f, 0.2f); }
    juce::Font badgeFont() { return Theme::font (700, 9.0f, 0.5f); }
    constexpr const char* badgeText = "OFFLINE";
} // namespace

AccountPill::AccountPill (UIHost& h) : host (h)
{
    setWantsKeyboardFocus (false);
    setMouseCursor (juce::MouseCursor::PointingHandCursor);
}

AccountPill::State AccountPill::readState() const
{
    const auto account = host.getAccount().snapshot();
    // Being offline counts only with a stored token, so a signed-out user never sees the badge.
    return { account.userName, account.offline && (account.hasRefreshToken || account.hasTesmarToken) };
}

float AccountPill::contentWidth() const
{
    const auto state = readState();
    // 33 is the avatar's left edge 4, its width 22 and a gap of 7. With a name 50 wide and badge
    // text 40 wide the sum is 33 + 57 + 74 = 164, where the badge drawn in paint() ends.
    float width = 33.0f;
    if (showName)
        width += nameFont().getStringWidthFloat (state.name) + 7.0f;
    if (state.offlineSession)
        width += 20.0f + badgeFont().getStringWidthFloat (badgeText) + 14.0f;
    return width;
}

void AccountPill::paint (juce::Graphics& g)
{
    const auto state = readState();
    const float w = (float) getWidth(), h = (float) getHeight();
    g.setColour (isMouseOver (true) ? Theme::Colours::raised2 : Theme::Colours::raised);
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, h / 2.0f);

    const juce::Rectangle<float> avatar (4.0f, h / 2.0f - 11.0f, 22.0f, 22.0f);
    g.setColour (Theme::Colours::hover.withMultipliedAlpha (state.offlineSession ? 0.5f : 1.0f));
    g.fillEllipse (avatar);
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) (state.offlineSession ? 0x66 : 0xd9)));
    g.setFont (Theme::font (800, 11.0f, 0.2f));
    // An empty name gives an empty initial, and the circle stays blank.
    g.drawText (state.name.substring (0, 1).toUpperCase(), avatar, juce::Justification::centred, false);

    float x = 33.0f;
    if (showName)
    {
        const auto font = nameFont();
        const float nameWidth = font.getStringWidthFloat (state.name);
        g.setFont (font);
        g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0xe6));
        // The extra pixel keeps rounding from cutting a name that fits exactly.
        g.drawText (state.name, juce::Rectangle<float> (33.0f, 0.0f, nameWidth + 1.0f, h),
                    juce::Justification::centredLeft, true);
        x = 33.0f + nameWidth + 7.0f;
    }
    if (state.offlineSession)
    {
        const auto dim = juce::Colours::white.withAlpha ((juce::uint8) 0xb2);
        Icons::draw (g, Icon::offline, { x, h / 2.0f - 6.5f, 13.0f, 13.0f }, dim);
        x += 20.0f;
        const auto font = badgeFont();
        const float t = font.getStringWidthFloat (badgeText);
        g.setColour (Theme::Colours::raised2);
        g.fillRoundedRectangle (x, h / 2.0f - 8.0f, t + 14.0f, 16.0f, 3.0f);
        g.setColour (dim);
        g.setFont (font);
        g.drawText (badgeText, juce::Rectangle<float> (x + 7.0f, h / 2.0f - 8.0f, t + 7.0f, 16.0f),
                    juce::Justification::centredLeft, false);
    }
}

void AccountPill::mouseEnter (const juce::MouseEvent&)
{
    // The fill colour depends on the pointer being over the pill, so entering and leaving both
    // need a repaint.
    repaint();
    host.setHelp ("Opens your Tesmar account on the Tesmar website");
}

void AccountPill::mouseExit (const juce::MouseEvent&)
{
    repaint();
    host.setHelp ({});
}

void AccountPill::mouseUp (const juce::MouseEvent& e)
{
    if (isClick (e) && onClick)
        onClick();
}
} // namespace Lumora
