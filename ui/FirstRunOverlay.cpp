/*
 * Lays out and paints a card that hangs on one constant: offersSignIn, taken from
 * hasCloudService() at construction, decides the caption of continueButton, whether signInButton
 * shows, where the buttons sit and which texts are painted. A click calls onDone if it is set, and
 * the sign-in button then hands over to the host. resized() and paint() both measure from the
 * centre of the window, so an offset changed in one has to be checked against the other.
 */
#include "FirstRunOverlay.h"

#include "UIHost.h"

namespace Lumora
{
FirstRunOverlay::FirstRunOverlay (UIHost& h) : host (h), offersSignIn (hasCloudService())
{
    setWantsKeyboardFocus (false);
    if (! offersSignIn)
        continueButton.configure (DesignButton::Style::light, "Continue");
    for (auto* button : { &signInButton, &continueButton })
    {
        button->font = Theme::font (700, 14.0f, 0.2f);
        addAndMakeVisible (button);
    }
    signInButton.setVisible (offersSignIn);
    signInButton.onClick = [this] {
        if (onDone)
            onDone();
        // Comes after onDone, yet host is still reached through this, so the onDone handler must
        // not destroy the overlay while the click runs.
        host.offerSignIn ("first_run");
    };
    continueButton.onClick = [this] {
        if (onDone)
            onDone();
    };
}

void FirstRunOverlay::resized()
{
    const float cx = (float) getWidth() / 2.0f, cy = (float) getHeight() / 2.0f;
    // In a 900 by 600 window cx is 450 and cy is 300: x is 285, y is 334, and the second button
    // starts at 386, 8 pixels below the first.
    const int x = juce::roundToInt (cx - 165.0f), y = juce::roundToInt (cy + 34.0f);
    signInButton.setBounds (x, y, 330, 44);
    // Without sign-in the way on takes the first place.
    continueButton.setBounds (x, offersSignIn ? y + 52 : y, 330, 44);
}

void FirstRunOverlay::paint (juce::Graphics& g)
{
    const float w = (float) getWidth(), h = (float) getHeight(), cx = w / 2.0f, cy = h / 2.0f;
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff2a0c22), 0.0f, 0.0f, juce::Colour (0xff0b1a2e), w, h, false));
    // Without a colour fillAll uses the fill set just before, here the gradient; the next call
    // lays black at 60% over it.
    g.fillAll();
    g.fillAll (juce::Colours::black.withAlpha ((juce::uint8) 0x99));

    // Wordmark, an 8-pixel gap and the name, centred as one group.
    const auto labelFont = Theme::font (700, 12.0f, 1.4f);
    const float labelWidth = labelFont.getStringWidthFloat ("LUMORA");
    const float markWidth = 23.0f * Theme::Wordmark::aspectWidth / Theme::Wordmark::aspectHeight;
    const float x0 = cx - (labelWidth + markWidth + 8.0f) / 2.0f;
    const float drawn = wordmark->draw (g, { x0, cy - 148.0f }, 23.0f);
    g.setFont (labelFont);
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0xa6));
    g.drawText ("LUMORA", juce::Rectangle<float> (x0 + drawn + 8.0f, cy - 139.0f, 120.0f, 14.0f),
                juce::Justification::centredLeft, true);

    Theme::drawWrapped (g, headline, { cx - 230.0f, cy - 100.0f, 460.0f, 40.0f }, Theme::font (800, 24.0f, 0.2f),
                        juce::Colours::white, 33.0f, juce::Justification::centredTop);
    Theme::drawWrapped (g, offersSignIn ? explanation : noSignInServiceText, { cx - 210.0f, cy - 58.0f, 420.0f, 60.0f },
                        Theme::font (400, 13.0f, 0.2f), juce::Colours::white.withAlpha ((juce::uint8) 0xbf), 19.0f,
                        juce::Justification::centredTop);
    if (offersSignIn)
        Theme::drawWrapped (g, later, { cx - 180.0f, cy + 144.0f, 360.0f, 40.0f }, Theme::font (400, 11.0f, 0.2f),
                            juce::Colours::white.withAlpha ((juce::uint8) 0x8c), 16.0f, juce::Justification::centredTop);
}
} // namespace Lumora
