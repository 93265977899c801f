// The theme: which face a weight gets, fonts sized in pixels with tracking, glyphs the faces lack
// taken from the fallback face, wrapped text, the cached card shadow and the wordmark.
#include <cmath>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "LumoraBinary.h"
#include "Theme.h"

namespace
{
namespace Theme = Lumora::Theme;

// The literals hold characters beyond ASCII, which a String made straight from a char pointer does
// not decode.
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

// Makes a typeface from the embedded bytes without going through the theme, as the reference the
// theme's faces are held against.
juce::Typeface::Ptr embedded (const char* data, int size) { return juce::Typeface::createSystemTypefaceFor (data, (size_t) size); }

// Starts fully transparent, so any alpha found afterwards was put there by the drawing under test.
juce::Image blank (int w, int h) { return juce::Image (juce::Image::ARGB, w, h, true); }

// Rows and columns with any pixel of at least the alpha.
juce::Rectangle<int> inkBounds (const juce::Image& image, int minAlpha = 1)
{
    // The bounds start inside out, so the first pixel found sets all four. If none is found, x1
    // stays -1 and the result is an empty rectangle.
    int x0 = image.getWidth(), y0 = image.getHeight(), x1 = -1, y1 = -1;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y).getAlpha() >= minAlpha)
            {
                x0 = std::min (x0, x);
                y0 = std::min (y0, y);
                x1 = std::max (x1, x);
                y1 = std::max (y1, y);
            }
    // Right and bottom are exclusive, hence the + 1: a single pixel at (3, 4) gives a 1 × 1
    // rectangle at (3, 4).
    return x1 < 0 ? juce::Rectangle<int>() : juce::Rectangle<int>::leftTopRightBottom (x0, y0, x1 + 1, y1 + 1);
}

// Compares alpha only, which is enough for one colour drawn on transparent pictures; a difference
// in hue would go unnoticed. Both pictures must have the same size, as the loops follow the first.
int maxAbsDifference (const juce::Image& a, const juce::Image& b)
{
    int worst = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            worst = std::max (worst, std::abs ((int) a.getPixelAt (x, y).getAlpha() - (int) b.getPixelAt (x, y).getAlpha()));
    return worst;
}

TEST (ThemeFont, WeightsFallIntoTheFiveFaces)
{
    struct Case
    {
        int weight;
        const char* style;
    };
    // Pairs such as 599 and 600 sit on either side of each step; 0 and 900 show that weights
    // beyond the outer faces take the nearest one.
    const Case cases[] = { { 0, "Regular" },   { 399, "Regular" }, { 400, "Regular" },    { 450, "Regular" },
                           { 500, "Medium" },  { 599, "Medium" },  { 600, "SemiBold" },   { 699, "SemiBold" },
                           { 700, "Bold" },    { 799, "Bold" },    { 800, "ExtraBold" },  { 900, "ExtraBold" } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.weight);
        const auto font = Theme::font (c.weight, 12.0f, 0.2f);
        EXPECT_EQ (juce::String ("Lumora Manrope"), font.getTypefaceName());
        EXPECT_EQ (juce::String (c.style), font.getTypefaceStyle());
        // Another weight in the same hundred, at another size and tracking, must give the very
        // same typeface object: 399 is checked against 350, 600 against 650.
        EXPECT_EQ (font.getTypefacePtr(), Theme::font ((c.weight / 100) * 100 + 50, 20.0f, 0.0f).getTypefacePtr());
    }
}

TEST (ThemeFont, HeightIsInPixelsAndTrackingInPixelsPerCharacter)
{
    struct Case
    {
        float height, tracking, kerning;
    };
    // The framework stores kerning as a share of the font height, so 0.2 px at 12 px becomes 0.2 /
    // 12, about 0.0167. Height 0 must give 0 instead of a division by zero.
    const Case cases[] = { { 12.0f, 0.2f, 0.2f / 12.0f }, { 9.0f, 0.6f, 0.6f / 9.0f }, { 13.0f, 0.0f, 0.0f },
                           { 0.0f, 1.0f, 0.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.height);
        const auto font = Theme::font (700, c.height, c.tracking);
        EXPECT_FLOAT_EQ (c.kerning, font.getExtraKerningFactor());
        if (c.height > 0.0f)
        {
            EXPECT_NEAR (c.height, font.getAscent() + font.getDescent(), 1e-4);
        }
    }

    // Tracking adds its pixels after every character.
    const auto text = juce::String ("Strength");
    // The word has 8 characters, so 1 px of tracking makes it 8 px wider; the last character gets
    // its pixel too.
    EXPECT_NEAR (Theme::font (700, 12.0f, 0.0f).getStringWidthFloat (text) + 8.0f,
                 Theme::font (700, 12.0f, 1.0f).getStringWidthFloat (text), 1e-3);
}

TEST (ThemeFont, ManropeGlyphsAreTheFontFilesOwn)
{
    // Text the faces cover measures and draws exactly as with the embedded file made into a
    // typeface directly.
    const std::pair<int, juce::Typeface::Ptr> faces[] = {
        { 400, embedded (LumoraBinary::Manrope3_Regular_400_otf, LumoraBinary::Manrope3_Regular_400_otfSize) },
        { 800, embedded (LumoraBinary::Manrope3_ExtraBold_800_otf, LumoraBinary::Manrope3_ExtraBold_800_otfSize) },
    };
    // Reaches past ASCII to signs, accented letters and a Cyrillic one, so a covered character
    // wrongly sent to the fallback face would change the width or the pixels.
    const auto text = utf8 ("Hard Tune \u2212\u221E \u203A \u00D7 12.5 \u00C5ngstr\u00F6m \u0416");
    for (const auto& [weight, direct] : faces)
    {
        SCOPED_TRACE (weight);
        // No tracking, because the directly made font has none either.
        const auto ours = Theme::font (weight, 16.0f, 0.0f);
        const auto theirs = juce::Font (direct).withHeight (16.0f);
        EXPECT_FLOAT_EQ (theirs.getStringWidthFloat (text), ours.getStringWidthFloat (text));

        auto a = blank (300, 24), b = blank (300, 24);
        {
            juce::Graphics g (a);
            g.setColour (juce::Colours::white);
            g.setFont (ours);
            g.drawSingleLineText (text, 2, 18);
        }
        {
            juce::Graphics g (b);
            g.setColour (juce::Colours::white);
            g.setFont (theirs);
            g.drawSingleLineText (text, 2, 18);
        }
        // No tolerance: both fonts should rasterise the same outlines at the same position.
        EXPECT_EQ (0, maxAbsDifference (a, b));
    }
}

TEST (ThemeFont, CharactersManropeLacksComeFromTheFallbackFace)
{
    const auto manrope = embedded (LumoraBinary::Manrope3_Regular_400_otf, LumoraBinary::Manrope3_Regular_400_otfSize);
    const auto dejaVu = embedded (LumoraBinary::DejaVuSans_Book_ttf, LumoraBinary::DejaVuSans_Book_ttfSize);
    const auto face = Theme::font (400, 12.0f, 0.0f).getTypefacePtr();

    // Manrope's missing-glyph box, the shape its own typeface draws for any character it lacks.
    juce::Path box;
    // U+E000 lies in the private use area, where a text face normally has no glyph. Outlines are
    // asked for by character code throughout this test.
    manrope->getOutlineForGlyph (0xe000, box);
    ASSERT_FALSE (box.isEmpty());

    // Em sizes in the framework's units (ascent + descent = 1): Manrope 2000 / (2132 + 600),
    // DejaVu Sans 2048 / (1901 + 483).
    const float emScale = (2000.0f / 2732.0f) / (2048.0f / 2384.0f);

    // Sharp, flat, Armenian, Georgian, Hebrew, a check mark.
    for (const juce::juce_wchar c : { 0x266f, 0x266d, 0x0540, 0x10e5, 0x05d0, 0x2713 })
    {
        SCOPED_TRACE (juce::String::toHexString ((int) c));
        juce::Path ours, reference;
        ASSERT_TRUE (face->getOutlineForGlyph ((int) c, ours));
        dejaVu->getOutlineForGlyph ((int) c, reference);
        ASSERT_FALSE (ours.isEmpty());
        // Without the fallback every one of these characters would come out as the missing-glyph
        // box.
        EXPECT_NE (box.getBounds(), ours.getBounds());

        // Each face is normalised by its own ascent plus descent, so the same outline units mean
        // different em sizes. Scaling by emScale, about 0.732 / 0.859 = 0.852, brings the DejaVu
        // shape to Manrope's em. It scales about the origin, so the glyph stays on the baseline.
        const auto expected = reference.getBounds().transformedBy (juce::AffineTransform::scale (emScale));
        const auto bounds = ours.getBounds();
        EXPECT_NEAR (expected.getX(), bounds.getX(), 1e-4);
        EXPECT_NEAR (expected.getY(), bounds.getY(), 1e-4);
        EXPECT_NEAR (expected.getWidth(), bounds.getWidth(), 1e-4);
        EXPECT_NEAR (expected.getHeight(), bounds.getHeight(), 1e-4);

        // The advance has to shrink by the same factor as the outline, or fallback characters
        // would be spaced too widely.
        EXPECT_NEAR (dejaVu->getStringWidth (juce::String::charToString (c)) * emScale,
                     face->getStringWidth (juce::String::charToString (c)), 1e-4);
    }

    // The bold weights take DejaVu's bold face.
    const auto dejaVuBold = embedded (LumoraBinary::DejaVuSans_Bold_ttf, LumoraBinary::DejaVuSans_Bold_ttfSize);
    // The switch to the bold fallback comes at 600: 400 and 500 take the book face, the other
    // three the bold one.
    for (const int weight : { 400, 500, 600, 700, 800 })
    {
        SCOPED_TRACE (weight);
        juce::Path ours, book, bold;
        Theme::font (weight, 12.0f, 0.0f).getTypefacePtr()->getOutlineForGlyph (0x266d, ours);
        dejaVu->getOutlineForGlyph (0x266d, book);
        dejaVuBold->getOutlineForGlyph (0x266d, bold);
        book.applyTransform (juce::AffineTransform::scale (emScale));
        bold.applyTransform (juce::AffineTransform::scale (emScale));
        // Paths compare exactly, point by point, so this holds only while the theme's scale factor
        // gives the same floats as emScale.
        EXPECT_EQ (weight >= 600 ? bold : book, ours);
    }
}

//==================================================================================================
TEST (ThemeWrapped, HeightIsTheSameMeasuredOrDrawnInAnyJustification)
{
    const auto longText = juce::String ("Use the account from the Tesmar app. You sign in on the Tesmar website, so your "
                                        "password never passes through Lumora.");
    struct Case
    {
        juce::String text;
        float width;
        int weight;
        float size, lineHeight;
    };
    // The cases cover few and many wrapped lines, a single line, explicit breaks with an empty
    // line, and a line height too small for the font.
    const Case cases[] = {
        { longText, 300.0f, 400, 13.0f, 18.0f },
        { longText, 120.0f, 400, 12.0f, 16.0f },
        { longText, 40.0f, 700, 11.0f, 15.0f }, // a word per line, some wider than the area
        { "One line", 300.0f, 400, 12.0f, 17.0f },
        { "First\nSecond\n\nFourth", 300.0f, 500, 12.0f, 17.0f },
        { longText, 200.0f, 400, 12.0f, 10.0f }, // line height under the font's height
    };
    const juce::Justification justifications[] = { juce::Justification::topLeft, juce::Justification::centred,
                                                   juce::Justification::bottomRight, juce::Justification::centredTop,
                                                   juce::Justification::right };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text.substring (0, 20) + " @ " + juce::String (c.width));
        const auto font = Theme::font (c.weight, c.size, 0.2f);
        const float measured = Theme::wrappedHeight (c.text, c.width, font, c.lineHeight);

        // Every line advances by the line height (by the font's height when that is larger).
        const float advance = std::max (c.lineHeight, font.getHeight());
        // Solves height = (lines - 1) × advance + font height for the number of lines. With a 12
        // px font and 17 px lines, 63 px gives (63 - 12) / 17 + 1 = 4. A result that is not whole
        // means some line advanced by a different amount.
        const float lines = (measured - font.getHeight()) / advance + 1.0f;
        EXPECT_NEAR (std::round (lines), lines, 1e-3) << measured;
        EXPECT_GE (lines, 1.0f);

        for (const auto justification : justifications)
        {
            auto image = blank (400, 400);
            juce::Graphics g (image);
            // The area is only 30 px high, less than several of the texts need, so the returned
            // height must come from the text and not from the area.
            EXPECT_FLOAT_EQ (measured, Theme::drawWrapped (g, c.text, { 10.0f, 10.0f, c.width, 30.0f }, font,
                                                           juce::Colours::white, c.lineHeight, justification));
        }
    }

    // Four lines, the third empty.
    const auto font = Theme::font (500, 12.0f, 0.2f);
    // Three advances and one font height: the empty line takes up as much room as a written one.
    EXPECT_NEAR (3.0f * 17.0f + font.getHeight(), Theme::wrappedHeight ("First\nSecond\n\nFourth", 300.0f, font, 17.0f), 1e-3);
}

TEST (ThemeWrapped, PlacesShortTextInTheAreaAndRunsLongTextPastIt)
{
    const auto font = Theme::font (400, 12.0f, 0.2f);
    struct Case
    {
        juce::String text;
        juce::Justification justification;
        juce::Rectangle<float> area;
        bool inside; // ink within the area, else below its bottom too
    };
    const juce::Rectangle<float> area (20.0f, 20.0f, 160.0f, 40.0f);
    const Case cases[] = {
        { "Short", juce::Justification::topLeft, area, true },
        { "Short", juce::Justification::bottomRight, area, true },
        { "Short", juce::Justification::centred, area, true },
        { "A text far too long for this small area, so it has to run on below the area's bottom edge and is "
          "not clipped there at all.",
          juce::Justification::topLeft, area, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text.substring (0, 10) + " " + juce::String (c.justification.getFlags()));
        auto image = blank (200, 200);
        {
            juce::Graphics g (image);
            Theme::drawWrapped (g, c.text, c.area, font, juce::Colours::white, 16.0f, c.justification);
        }
        // A threshold of 64 leaves out the faint antialiased rims, so the checks below can work
        // with a tolerance of 1 px.
        const auto ink = inkBounds (image, 64).toFloat();
        ASSERT_FALSE (ink.isEmpty());
        EXPECT_GE (ink.getX(), c.area.getX() - 1.0f);
        EXPECT_LE (ink.getRight(), c.area.getRight() + 1.0f);
        EXPECT_GE (ink.getY(), c.area.getY() - 1.0f);
        if (c.inside)
        {
            EXPECT_LE (ink.getBottom(), c.area.getBottom() + 1.0f);
        }
        else
        {
            // More than one whole 16 px line below the area, which ends at y = 60, so ink must be
            // found past y = 76.
            EXPECT_GT (ink.getBottom(), c.area.getBottom() + 16.0f);
        }

        // Being inside the area would also hold for text at the top left, so the far edges are
        // checked as well. The bottom gets more slack because the word has no descenders and its
        // ink ends at the baseline.
        if (c.justification == juce::Justification::bottomRight)
        {
            EXPECT_GT (ink.getRight(), c.area.getRight() - 3.0f);
            EXPECT_GT (ink.getBottom(), c.area.getBottom() - 6.0f);
        }
        if (c.justification == juce::Justification::centred)
        {
            // Only the horizontal centre is compared; the vertical position is covered by the
            // bounds checks above.
            EXPECT_NEAR (c.area.getCentreX(), ink.getCentreX(), 1.5f);
        }
    }

    // An empty text draws nothing and has no height.
    auto image = blank (100, 100);
    {
        juce::Graphics g (image);
        EXPECT_EQ (0.0f, Theme::drawWrapped (g, {}, { 0.0f, 0.0f, 100.0f, 100.0f }, font, juce::Colours::white, 16.0f,
                                             juce::Justification::centred));
    }
    // With the default threshold even a single faint pixel would fail this.
    EXPECT_TRUE (inkBounds (image).isEmpty());
}

//==================================================================================================
TEST (ThemeShadow, IsTheFrameworksDropShadowEightPixelsLower)
{
    // The same sizes twice (the second time from the cache), at other places.
    struct Case
    {
        juce::Rectangle<float> card;
    };
    // Cards one and two share a size, as do three and four, so a cached shadow wrongly tied to its
    // first position would show. The last card is far smaller than the 24 px blur.
    const Case cases[] = { { { 40.0f, 30.0f, 120.0f, 60.0f } }, { { 70.0f, 50.0f, 120.0f, 60.0f } },
                           { { 30.0f, 40.0f, 170.0f, 66.0f } }, { { 35.0f, 45.0f, 170.0f, 66.0f } },
                           { { 50.0f, 50.0f, 10.0f, 6.0f } } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.card.toString());
        auto ours = blank (260, 200), direct = blank (260, 200);
        {
            juce::Graphics g (ours);
            Theme::drawShadow (g, c.card);
        }
        {
            juce::Graphics g (direct);
            juce::Path shape;
            // The drop of 8 px is put into the path itself, so the framework's shadow gets no
            // offset of its own.
            shape.addRoundedRectangle (c.card.translated (0.0f, 8.0f), 5.0f);
            juce::DropShadow (juce::Colour (0x80000000), 24, {}).drawForPath (g, shape);
        }
        // One level of alpha is left for rounding between the cached picture and the direct
        // drawing.
        EXPECT_LE (maxAbsDifference (ours, direct), 1);

        // On a double-density screen: made at that density, it looks like the framework's
        // shadow blown up (which it would resample at every paint).
        auto oursTwice = blank (520, 400), directTwice = blank (520, 400);
        {
            juce::Graphics g (oursTwice);
            // The scale goes on the context before drawing, which is how the theme's code can tell
            // the density it has to render for.
            g.addTransform (juce::AffineTransform::scale (2.0f));
            Theme::drawShadow (g, c.card);
        }
        {
            juce::Graphics g (directTwice);
            g.addTransform (juce::AffineTransform::scale (2.0f));
            juce::Path shape;
            shape.addRoundedRectangle (c.card.translated (0.0f, 8.0f), 5.0f);
            juce::DropShadow (juce::Colour (0x80000000), 24, {}).drawForPath (g, shape);
        }
        // Looser than at single density, since one shadow is made at the full resolution and the
        // other is enlarged.
        EXPECT_LE (maxAbsDifference (oursTwice, directTwice), 3);

        // Mostly below the card: darker under its bottom edge than over its top edge.
        const int cx = (int) c.card.getCentreX();
        // For the first card, which spans y 30 to 90, this compares y = 94 with y = 26. The shape
        // casting the shadow spans 38 to 98, so the first point lies under it and the second 12 px
        // outside.
        EXPECT_GT (ours.getPixelAt (cx, (int) c.card.getBottom() + 4).getAlpha(),
                   ours.getPixelAt (cx, (int) c.card.getY() - 4).getAlpha());
    }
}

//==================================================================================================
TEST (ThemeWordmark, DrawsItsAspectAtTheHeightAndReturnsTheWidth)
{
    // Holds the one shared instance, which lives as long as some pointer to it does.
    const juce::SharedResourcePointer<Theme::Wordmark> wordmark;
    ASSERT_FALSE (wordmark->isEmpty());
    // Malformed markup must leave a usable but empty object, which the loop below also draws.
    const Theme::Wordmark broken ("<svg this is not");
    EXPECT_TRUE (broken.isEmpty());

    // All three pairs have the same ratio of width to height, about 4.5636: 23 × 4.5636 is 104.96.
    const std::pair<float, float> cases[] = { { 23.0f, 104.96f }, { 33.5258f, 153.0f }, { 12.0f, 54.763f } };
    for (const auto& [height, expected] : cases)
    {
        SCOPED_TRACE (height);
        const juce::Point<float> topLeft (13.0f, 7.0f);

        auto image = blank (200, 60);
        {
            juce::Graphics g (image);
            EXPECT_NEAR (expected, wordmark->draw (g, topLeft, height), 0.005);
        }
        // The drawing fills its box: the drawable's bounds map onto (topLeft, width × height).
        const auto ink = inkBounds (image, 8).toFloat();
        // At height 23 the ink should run from x = 13 to about 118 and from y = 7 to 30. The low
        // alpha threshold keeps thin edges in the measurement.
        EXPECT_NEAR (topLeft.x, ink.getX(), 1.0f);
        EXPECT_NEAR (topLeft.y, ink.getY(), 1.0f);
        EXPECT_NEAR (topLeft.x + expected, ink.getRight(), 1.0f);
        EXPECT_NEAR (topLeft.y + height, ink.getBottom(), 1.0f);

        auto empty = blank (200, 60);
        {
            juce::Graphics g (empty);
            // The width is returned even when there is nothing to draw, so a caller that places
            // things after the wordmark gets the same layout.
            EXPECT_NEAR (expected, broken.draw (g, topLeft, height), 0.005);
        }
        EXPECT_TRUE (inkBounds (empty).isEmpty());
    }
}
} // namespace
