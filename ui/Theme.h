#pragma once
// What every view of the window draws with: the five embedded font faces, the palette, wrapped
// text, the card shadow and the wordmark. Process-wide, built on first use, message thread only.
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Lumora::Theme
{
// A font of the embedded faces. Weights fall into the buckets 400, 500, 600, 700 and 800 (below
// 500 is 400, 800 and above is 800). The height is in pixels; tracking is extra space per
// character in pixels at that height. Characters the faces lack are drawn from an embedded
// fallback face instead of a missing-glyph box. Make every font here: the framework's style
// changes (boldened, withStyle) drop the embedded face for a system font looked up by name.
juce::Font font (int weight, float height, float tracking);

// Draws the text word-wrapped at the area's width, every line advancing by lineHeight, placed in
// the area by the justification. Text taller than the area runs past its bottom (no clipping).
// Returns the height of the laid-out text (0 for an empty text).
float drawWrapped (juce::Graphics& g, const juce::String& text, juce::Rectangle<float> area, const juce::Font& font,
                   juce::Colour colour, float lineHeight, juce::Justification justification);

// The height drawWrapped gives the same text at the same width, font and line height, whatever
// its justification.
float wrappedHeight (const juce::String& text, float width, const juce::Font& font, float lineHeight);

// The soft shadow of a card at area, drawn before the card: mostly visible below it.
void drawShadow (juce::Graphics& g, juce::Rectangle<float> area);

namespace Colours
{
    inline const juce::Colour window { 0xff000000 };
    inline const juce::Colour panel { 0xff171717 };
    inline const juce::Colour raised { 0xff1f1f1f };
    inline const juce::Colour raised2 { 0xff282828 };
    inline const juce::Colour hover { 0xff333333 };
    inline const juce::Colour rowLoaded { 0xff232323 };
    inline const juce::Colour rowHover { 0xff1f1f1f };
    inline const juce::Colour pink { 0xffe6005f };
    inline const juce::Colour pinkLight { 0xffff4d97 };
    inline const juce::Colour pinkHover { 0xffff1a79 };
    inline const juce::Colour blue { 0xff3c82da };
    inline const juce::Colour yellow { 0xffe8d23a };
    inline const juce::Colour red { 0xffe5372b };
    inline const juce::Colour divider { 0x14ffffff };
} // namespace Colours

// The product wordmark, shared by its holders through juce::SharedResourcePointer<Wordmark>.
class Wordmark
{
public:
    static constexpr float aspectWidth = 153.0f;
    static constexpr float aspectHeight = 33.5258f;

    Wordmark(); // from the embedded SVG
    explicit Wordmark (const juce::String& svgText);
    ~Wordmark();

    // Draws the wordmark with its top-left corner at topLeft, height tall; returns its width
    // (153 : 33.5258 of the height), also when there is nothing to draw.
    float draw (juce::Graphics& g, juce::Point<float> topLeft, float height) const;

    bool isEmpty() const noexcept { return drawable == nullptr; }

private:
    std::unique_ptr<juce::Drawable> drawable;

    JUCE_DECLARE_NON_COPYABLE (Wordmark)
};
} // namespace Lumora::Theme
