/*
 * Draws the offline notice and places its button, which asks the account for a session check. Both
 * follow kind: at 0 nothing is drawn and the button is hidden. The button's visibility is set in
 * resized(), so a change of kind needs a call to it even if the size stays the same.
 */
#include "Banner.h"

#include <cmath>

#include "AccountService.h"
#include "UIHost.h"

namespace Lumora
{
Banner::Banner (UIHost& h) : host (h)
{
    retryButton.font = Theme::font (700, 11.0f, 0.2f);
    retryButton.onClick = [this] { host.getAccount().requestSessionCheck(); };
    addChildComponent (retryButton);
}

float Banner::buttonWidth() const
{
    float b = 20.0f + retryButton.font.getStringWidthFloat (retryButton.text);
    if (retryButton.icon)
        b += retryButton.iconSize.width + (retryButton.text.isNotEmpty() ? 6.0f : 0.0f);
    return b;
}

juce::TextLayout Banner::layoutText (float width) const
{
    const auto bold = Theme::font (700, 12.0f, 0.2f);
    const auto body = Theme::font (400, 12.0f, 0.2f);
    juce::AttributedString text;
    text.setWordWrap (juce::AttributedString::byWord);
    text.setJustification (juce::Justification::left);
    text.setLineSpacing (16.0f - body.getHeight());
    text.append ("You're offline. ", bold, juce::Colours::white);
    text.append ("Factory and My Presets still work. The other tabs come back when Lumora reconnects.", body,
                 juce::Colours::white.withAlpha ((juce::uint8) 0xcc));
    juce::TextLayout layout;
    layout.createLayout (text, juce::jmax (0.0f, width));
    return layout;
}

void Banner::paint (juce::Graphics& g)
{
    if (kind == 0)
        return;
    const float w = (float) getWidth(), h = (float) getHeight();
    g.fillAll (Theme::Colours::raised);
    g.setColour (Theme::Colours::divider);
    g.fillRect (0.0f, h - 1.0f, w, 1.0f);
    Icons::draw (g, Icon::offline, { 14.0f, h / 2.0f - 7.5f, 15.0f, 15.0f }, juce::Colours::white);

    // 39 is the icon's left edge 14, its width 15 and a gap of 10. On the right, 10 stay free
    // before the button and 12 after it, as in resized(). At w = 600 with a 60-wide button the
    // text gets 479.
    const float textWidth = w - 39.0f - 10.0f - std::ceil (buttonWidth()) - 12.0f;
    const auto text = layoutText (textWidth);
    text.draw (g, { 39.0f, h / 2.0f - text.getHeight() / 2.0f - 0.5f, textWidth, text.getHeight() });
}

void Banner::resized()
{
    retryButton.setVisible (kind == 1);
    if (kind != 1)
        return;
    const int b = (int) std::ceil (buttonWidth());
    retryButton.setBounds (getWidth() - b - 12, getHeight() / 2 - 12, b, 24);
}
} // namespace Lumora
