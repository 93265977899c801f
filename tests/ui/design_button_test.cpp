// The design button as drawn (fills, overrides, content placement, the link's underline), its
// reconfiguration, the placeholder covers and the spinner.
#include <set>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "AnimationClock.h"
#include "DesignButton.h"

namespace
{
using Lumora::DesignButton;
using Lumora::Icon;
using Style = DesignButton::Style;
namespace Theme = Lumora::Theme;

// The hover state is passed in rather than taken from a pointer, so no window is needed. The image
// takes the button's size, which must be set first, and starts fully clear, so a pixel the button
// leaves alone reads as alpha 0.
juce::Image drawButton (DesignButton& button, bool hovered)
{
    juce::Image image (juce::Image::ARGB, button.getWidth(), button.getHeight(), true);
    juce::Graphics g (image);
    button.drawAs (g, hovered);
    return image;
}

// Columns where two drawings differ by more than `levels` in a channel, as [first, last + 1).
juce::Range<int> differingColumns (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> within, int levels)
{
    // -1 stands for "no column yet". The first hit fixes `first`, later ones move `last`, and
    // equal columns between them count as part of the range: hits at 10, 11 and 15 give [10, 16),
    // length 6.
    int first = -1, last = -1;
    for (int x = within.getX(); x < within.getRight(); ++x)
        for (int y = within.getY(); y < within.getBottom(); ++y)
        {
            // These channels are premultiplied by alpha, so colour under a low alpha weighs
            // little: white at alpha 0x14 is 20 in each channel and differs from a clear pixel by
            // 20, not 255.
            const auto p = a.getPixelAt (x, y).getPixelARGB(), q = b.getPixelAt (x, y).getPixelARGB();
            if (std::abs ((int) p.getAlpha() - (int) q.getAlpha()) > levels || std::abs ((int) p.getRed() - (int) q.getRed()) > levels
                || std::abs ((int) p.getGreen() - (int) q.getGreen()) > levels
                || std::abs ((int) p.getBlue() - (int) q.getBlue()) > levels)
            {
                first = first < 0 ? x : first;
                last = x;
                break;
            }
        }
    return first < 0 ? juce::Range<int>() : juce::Range<int> (first, last + 1);
}

// Where the icon and caption show: the button against itself without them.
juce::Range<int> contentColumns (DesignButton& button, bool hovered, juce::Rectangle<int> within)
{
    // The button is drawn twice in the same style and hover state, the second time stripped of
    // text and icon, so fill and outline cancel out. Both are copied first and put back before the
    // comparison, which leaves the button as the caller set it. The limit of 40 drops the faintest
    // antialiased edges.
    const auto withContent = drawButton (button, hovered);
    const auto text = button.text;
    const auto icon = button.icon;
    button.text = {};
    button.icon.reset();
    const auto without = drawButton (button, hovered);
    button.text = text;
    button.icon = icon;
    return differingColumns (withContent, without, within, 40);
}

// Compares the channels with alpha divided out again, and alpha as a channel of its own. The
// tolerance takes up the rounding of that round trip and of blending.
bool sameColour (juce::Colour expected, juce::Colour actual, int tolerance = 2)
{
    return std::abs ((int) expected.getAlpha() - (int) actual.getAlpha()) <= tolerance
           && std::abs ((int) expected.getRed() - (int) actual.getRed()) <= tolerance
           && std::abs ((int) expected.getGreen() - (int) actual.getGreen()) <= tolerance
           && std::abs ((int) expected.getBlue() - (int) actual.getBlue()) <= tolerance;
}

TEST (DesignButton, FillsOutlinesAndOverridesPerState)
{
    // The pixel just inside the left edge (fill) and on the outline; no text reaches there.
    const auto white = juce::Colours::white;
    const auto clear = juce::Colours::transparentBlack;
    struct Case
    {
        const char* name;
        Style style;
        std::optional<juce::Colour> fillOverride;
        bool hovered;
        juce::Colour fill, outline;
    };
    // In the hovered outline case alpha 0x14 is 20 and 0x33 is 51: 20 + 51 × 235 / 255 = 67, which
    // is 0x43. Where no outline shows apart from the fill, both columns hold the same colour.
    const Case cases[] = {
        { "light", Style::light, {}, false, white, white },
        { "light hovered", Style::light, {}, true, juce::Colour (0xffe7e7e7), juce::Colour (0xffe7e7e7) },
        { "accent hovered", Style::accent, {}, true, Theme::Colours::pinkHover, Theme::Colours::pinkHover },
        { "outline", Style::outline, {}, false, clear, white.withAlpha ((juce::uint8) 0x33) },
        // The outline over the hover fill: 0x14 + 0x33 × (1 − 0x14 / 255).
        { "outline hovered", Style::outline, {}, true, white.withAlpha ((juce::uint8) 0x14), white.withAlpha ((juce::uint8) 0x43) },
        { "outline fill", Style::outlineFill, {}, false, clear, white.withAlpha ((juce::uint8) 0x40) },
        { "outline fill hovered", Style::outlineFill, {}, true, white, white },
        { "subtle", Style::subtle, {}, false, clear, clear },
        { "subtle hovered", Style::subtle, {}, true, white.withAlpha ((juce::uint8) 0x1a), white.withAlpha ((juce::uint8) 0x1a) },
        // A fill override holds, except under a hovered subtle button's own hover fill.
        { "subtle override", Style::subtle, Theme::Colours::raised2, false, Theme::Colours::raised2, Theme::Colours::raised2 },
        { "subtle override hovered", Style::subtle, Theme::Colours::raised2, true, white.withAlpha ((juce::uint8) 0x1a),
          white.withAlpha ((juce::uint8) 0x1a) },
        { "light override hovered", Style::light, Theme::Colours::pink, true, Theme::Colours::pink, Theme::Colours::pink },
        { "outline override", Style::outline, Theme::Colours::raised2, false, Theme::Colours::raised2, juce::Colour (0xff535353) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        DesignButton button (c.style, "Caption");
        button.fillColour = c.fillOverride;
        button.setSize (120, 28);
        const auto image = drawButton (button, c.hovered);
        EXPECT_TRUE (sameColour (c.fill, image.getPixelAt (4, 14))) << image.getPixelAt (4, 14).toDisplayString (true);
        EXPECT_TRUE (sameColour (c.outline, image.getPixelAt (0, 14), 3)) << image.getPixelAt (0, 14).toDisplayString (true);
        EXPECT_EQ (0, image.getPixelAt (0, 0).getAlpha()); // rounded corner
    }
}

TEST (DesignButton, PlacesIconAndCaption)
{
    // The expected positions are worked out from this font, and no case sets button.font, so it
    // has to equal the one a new button starts with.
    const auto font = Theme::font (700, 12.0f, 0.2f);
    const float ok = font.getStringWidthFloat ("OK");
    const float long_ = font.getStringWidthFloat ("Save a copy to My Presets");
    struct Case
    {
        const char* name;
        Style style;
        juce::String text;
        bool withIcon;
        float width;
        float iconX, captionX, captionWidth; // -1: not shown
    };
    // Worked for a caption measuring 16: icon 14, gap 6 and caption 16 make 36, so on a width of
    // 100 the icon starts at 50 - 18 = 32 and the caption at 52. The caption's box is one pixel
    // wider than its measure, but the centring uses the bare measure. In the last case 110 - 14 -
    // 6 leaves 90 for the caption.
    const Case cases[] = {
        { "caption centred", Style::light, "OK", false, 100.0f, -1.0f, 50.0f - ok / 2.0f, ok + 1.0f },
        { "icon alone centred, no gap", Style::subtle, {}, true, 28.0f, 7.0f, -1.0f, 0.0f },
        { "icon, gap, caption", Style::accent, "OK", true, 100.0f, 50.0f - (14.0f + 6.0f + ok) / 2.0f,
          50.0f - (14.0f + 6.0f + ok) / 2.0f + 20.0f, ok + 1.0f },
        { "link from the left", Style::link, "OK", true, 100.0f, 0.0f, 20.0f, ok + 1.0f },
        // Too long: starts at the left edge and is cut to the button.
        { "long caption", Style::light, "Save a copy to My Presets", false, 110.0f, -1.0f, 0.0f, 110.0f },
        { "long caption with icon", Style::light, "Save a copy to My Presets", true, 110.0f, 0.0f, 20.0f, 90.0f },
    };
    // The two long cases make sense just while the caption measures wider than the button; in a
    // narrower font it would fit, so the test stops here.
    ASSERT_GT (long_, 110.0f);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        DesignButton button (c.style, c.text);
        if (c.withIcon)
        {
            button.icon = Icon::check;
            button.iconSize = { 14.0f, 14.0f };
        }
        const auto layout = button.layoutFor (c.width, 28.0f);
        if (c.iconX >= 0.0f)
        {
            EXPECT_NEAR (c.iconX, layout.icon.getX(), 1e-3);
            EXPECT_NEAR (7.0f, layout.icon.getY(), 1e-3);
            EXPECT_EQ (14.0f, layout.icon.getWidth());
        }
        else
        {
            EXPECT_TRUE (layout.icon.isEmpty());
        }
        if (c.captionX >= 0.0f)
        {
            EXPECT_NEAR (c.captionX, layout.caption.getX(), 1e-3);
            EXPECT_NEAR (c.captionWidth, layout.caption.getWidth(), 1e-3);
            EXPECT_EQ (28.0f, layout.caption.getHeight());
        }
        else
        {
            EXPECT_TRUE (layout.caption.isEmpty());
        }

        // And the drawing follows: ink starts where the content does.
        button.setSize ((int) c.width, 28);
        const auto ink = contentColumns (button, false, { 0, 0, (int) c.width, 28 });
        const float start = c.iconX >= 0.0f ? c.iconX : c.captionX;
        // A glyph's ink can start a little right of its box, and edges under the 40-level limit
        // are not seen, hence the 2.5 pixels.
        EXPECT_NEAR (start, (float) ink.getStart(), 2.5f);
    }
}

TEST (DesignButton, LinkUnderlinesItsCaptionWhileHovered)
{
    DesignButton button (Style::link, "Open");
    button.setSize (100, 28);
    const auto width = button.font.getStringWidthFloat ("Open");
    // The row the line is expected in: 0.42 of the font height below the middle of the 28-pixel
    // height. A 12-pixel font gives 14 + 5.04, so row 19.
    const int underlineY = (int) (14.0f + 0.42f * button.font.getHeight());
    for (const bool hovered : { false, true })
    {
        SCOPED_TRACE (hovered);
        const auto image = drawButton (button, hovered);
        // The unhovered drawing is the baseline, so the row shows what hovering adds. With hovered
        // false the two drawings are alike and the range is empty.
        const auto line = differingColumns (image, drawButton (button, false), { 0, underlineY, 100, 1 }, 100);
        if (hovered)
        {
            EXPECT_EQ (0, line.getStart());
            EXPECT_NEAR (width, (float) line.getLength(), 1.0f);
            EXPECT_TRUE (sameColour (Theme::Colours::pinkLight, image.getPixelAt (2, underlineY), 40));
        }
        else
        {
            EXPECT_TRUE (line.isEmpty());
        }
    }
}

TEST (DesignButton, ConfigureDropsIconAndOverridesAndKeepsTheRest)
{
    // The fields get values of their own before configure, so that one put back to a default and
    // one left alone can be told apart below.
    DesignButton button (Style::accent, "Import");
    int clicks = 0;
    button.onClick = [&clicks] { ++clicks; };
    button.icon = Icon::plus;
    button.iconSize = { 12.0f, 12.0f };
    button.iconColour = juce::Colours::red;
    button.textColour = juce::Colours::green;
    button.fillColour = juce::Colours::blue;
    button.font = Theme::font (800, 14.0f, 0.0f);
    button.cornerRadius = 3.0f;
    button.help = "Import presets";

    button.configure (Style::outline, "Cancel");
    EXPECT_EQ (Style::outline, button.style);
    EXPECT_EQ (juce::String ("Cancel"), button.text);
    EXPECT_FALSE (button.icon.has_value());
    EXPECT_FALSE (button.iconColour.has_value());
    EXPECT_FALSE (button.textColour.has_value());
    EXPECT_FALSE (button.fillColour.has_value());
    EXPECT_EQ (Theme::font (800, 14.0f, 0.0f), button.font);
    EXPECT_EQ (3.0f, button.cornerRadius);
    EXPECT_EQ (12.0f, button.iconSize.width);
    EXPECT_EQ (juce::String ("Import presets"), button.help);
    // The callback has to be there before it can be called on the next line; clicks reaching 1
    // shows it is the same one as before.
    ASSERT_TRUE (button.onClick);
    button.onClick();
    EXPECT_EQ (1, clicks);

    // Drawn without the icon: the caption alone, centred.
    button.setSize (100, 28);
    const auto layout = button.layoutFor (100.0f, 28.0f);
    EXPECT_TRUE (layout.icon.isEmpty());
    EXPECT_NEAR (50.0f - layout.captionWidth / 2.0f, layout.caption.getX(), 1e-3);
}

//==================================================================================================
TEST (PlaceholderArt, PicksOneOfFivePairsByTheNamesHash)
{
    const juce::uint32 pairs[5][2] = { { 0xff3a1030, 0xffe6005f },
                                       { 0xff102a4a, 0xff3c82da },
                                       { 0xff2a1450, 0xff9b5de5 },
                                       { 0xff3d2a08, 0xffe8a33a },
                                       { 0xff0d3a33, 0xff2ec4a6 } };
    // The hash, written out here: h = 31 h + c over the code points, 32 bits.
    const auto pairIndex = [] (const juce::String& name)
    {
        // Unsigned arithmetic wraps at 32 bits by definition, which longer names rely on. "a" is
        // 97, and 97 % 5 = 2; an empty name does not enter the loop and stays 0.
        juce::uint32 h = 0;
        for (auto p = name.getCharPointer(); ! p.isEmpty();)
            h = 31u * h + (juce::uint32) p.getAndAdvance();
        return (int) (h % 5u);
    };
    // -1 means the index is not fixed by hand. The five "Preset" names differ by one in the last
    // character, so their hashes run on from 3082948432 for "Preset 1", and the remainders are 2,
    // 3, 4, 0 and 1: all five pairs come up.
    const std::pair<const char*, int> cases[] = {
        { "", 0 },        { "a", 2 },  { "Hard Tune", -1 }, { "Natural Tune", -1 }, { "\xce\xa9mega \xe2\x99\xaf", -1 },
        { "Preset 1", -1 }, { "Preset 2", -1 }, { "Preset 3", -1 }, { "Preset 4", -1 }, { "Preset 5", -1 },
    };
    std::set<int> seen;
    for (const auto& [utf8, fixedIndex] : cases)
    {
        const auto name = juce::String::fromUTF8 (utf8);
        SCOPED_TRACE (name);
        const int index = pairIndex (name);
        if (fixedIndex >= 0)
        {
            EXPECT_EQ (fixedIndex, index);
        }
        seen.insert (index);

        juce::Image image (juce::Image::ARGB, 60, 40, true);
        {
            juce::Graphics g (image);
            Lumora::drawPlaceholderArt (g, { 0.0f, 0.0f, 60.0f, 40.0f }, name);
        }
        // Dark at the top-left corner, the bright colour at 0.85 alpha at the bottom-right
        // (just inside the rounded corners, along the diagonal).
        const juce::Colour dark (pairs[index][0]);
        const auto bright = juce::Colour (pairs[index][1]).withAlpha ((juce::uint8) 217);
        // The centre of pixel (3, 2) lies about 6 % of the way from corner to corner and that of
        // (56, 37) about 94 %, so 0.05 and 0.95 are near enough for the tolerance of 6.
        EXPECT_TRUE (sameColour (dark.interpolatedWith (bright, 0.05f), image.getPixelAt (3, 2), 6))
            << image.getPixelAt (3, 2).toDisplayString (true);
        EXPECT_TRUE (sameColour (dark.interpolatedWith (bright, 0.95f), image.getPixelAt (56, 37), 6))
            << image.getPixelAt (56, 37).toDisplayString (true);
        EXPECT_LT (image.getPixelAt (0, 0).getAlpha(), 40); // rounded corner
    }
    EXPECT_EQ (5u, seen.size());
}

TEST (Spinner, QuarterArcTurnsOnceEvery0point9Seconds)
{
    // Where the arc is at each time: the 45° point inside it is solid white; the ring's opposite
    // point is the faint ring. Angles clockwise from 12 o'clock.
    struct Case
    {
        double t;
        float arcMiddleDegrees;
    };
    // The middle of the arc is at 45 + 360 × t / 0.9 degrees: 0.225 s is a quarter turn and gives
    // 135, 9.0 s is ten whole turns and gives 45 again, and -0.225 s turns back to -45, which is
    // 315.
    const Case cases[] = { { 0.0, 45.0f },    { 0.225, 135.0f }, { 0.45, 225.0f }, { 0.675, 315.0f },
                           { 0.9, 45.0f },    { 9.0, 45.0f },    { -0.225, 315.0f }, { 0.1125, 90.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.t);
        juce::Image image (juce::Image::ARGB, 60, 60, true);
        {
            juce::Graphics g (image);
            // The area's size is ignored: 14 × 14 from its corner.
            Lumora::drawSpinner (g, { 20.0f, 30.0f, 40.0f, 5.0f }, c.t);
        }
        const auto at = [&] (float degrees)
        {
            const float a = juce::degreesToRadians (degrees);
            // The centre is the area's corner plus 7 each way, (27, 37), and the radius 6 runs
            // along the ring. For 45 degrees that is 27 + 4.24 and 37 - 4.24, so pixel (31, 32).
            return image.getPixelAt ((int) std::floor (27.0f + 6.0f * std::sin (a)), (int) std::floor (37.0f - 6.0f * std::cos (a)));
        };
        EXPECT_GT (at (c.arcMiddleDegrees).getAlpha(), 200);
        // The arc reaches 45 degrees to each side of its middle, so 30 stays clear of its ends.
        EXPECT_GT (at (c.arcMiddleDegrees - 30.0f).getAlpha(), 200);
        EXPECT_GT (at (c.arcMiddleDegrees + 30.0f).getAlpha(), 200);
        const auto ring = at (c.arcMiddleDegrees + 180.0f);
        EXPECT_NEAR (0x33, ring.getAlpha(), 12);
        // Nothing outside the 14 × 14 square.
        for (int y = 0; y < 60; ++y)
        {
            for (int x = 0; x < 60; ++x)
            {
                if (x < 20 || x >= 34 || y < 30 || y >= 44)
                {
                    ASSERT_EQ (0, image.getPixelAt (x, y).getAlpha()) << x << ", " << y;
                }
            }
        }
    }
}

TEST (AnimationClock, PinnedTimesNestAndRelease)
{
    const double before = Lumora::AnimationClock::now();
    {
        Lumora::AnimationClock::ScopedTime pinned (0.225);
        EXPECT_EQ (0.225, Lumora::AnimationClock::now());
        {
            Lumora::AnimationClock::ScopedTime inner (0.45);
            EXPECT_EQ (0.45, Lumora::AnimationClock::now());
            // Moving the inner time must leave the outer one alone, which the check after this
            // block sees as 0.225 again.
            inner.set (0.9);
            EXPECT_EQ (0.9, Lumora::AnimationClock::now());
        }
        EXPECT_EQ (0.225, Lumora::AnimationClock::now());
    }
    const double after = Lumora::AnimationClock::now();
    EXPECT_GE (after, before);
    EXPECT_NEAR (juce::Time::getMillisecondCounterHiRes() / 1000.0, after, 1.0);
}
} // namespace
