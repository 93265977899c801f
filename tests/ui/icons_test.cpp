// Icons: every outline inside its view box with its fill rule, holes where the even-odd icons
// have cut-outs, the uniform scale and centring (with strokes scaling along), and the sibling
// application's icon kept square and centred.
#include <set>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Icons.h"

namespace
{
using Lumora::Icon;
namespace Icons = Lumora::Icons;

juce::Image blank (int w, int h) { return juce::Image (juce::Image::ARGB, w, h, true); }

juce::Rectangle<float> inkBounds (const juce::Image& image, int minAlpha)
{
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
    return x1 < 0 ? juce::Rectangle<float>() : juce::Rectangle<float>::leftTopRightBottom ((float) x0, (float) y0, (float) x1 + 1, (float) y1 + 1);
}

// The outline's own extent (a path's bounds also take in its curves' control points).
juce::Rectangle<float> tightBounds (const juce::Path& path)
{
    juce::PathFlatteningIterator it (path, {}, 0.001f);
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    while (it.next())
        for (const auto& p : { juce::Point<float> (it.x1, it.y1), juce::Point<float> (it.x2, it.y2) })
        {
            x0 = std::min (x0, p.x);
            y0 = std::min (y0, p.y);
            x1 = std::max (x1, p.x);
            y1 = std::max (y1, p.y);
        }
    return juce::Rectangle<float>::leftTopRightBottom (x0, y0, x1, y1);
}

juce::Image drawn (Icon icon, juce::Rectangle<float> area, int w, int h)
{
    auto image = blank (w, h);
    juce::Graphics g (image);
    Icons::draw (g, icon, area, juce::Colours::white);
    return image;
}

TEST (Icons, OutlinesParseWithTheirFillRulesAndOurOwnFillTheirViewBoxes)
{
    const std::set<Icon> evenOdd { Icon::search, Icon::file, Icon::warning, Icon::computer, Icon::ring };
    const std::set<Icon> stroked { Icon::offline, Icon::close, Icon::chevronDown, Icon::chevronLeft, Icon::chevronRight,
                                   Icon::slash, Icon::voice, Icon::resizeGrip };
    ASSERT_EQ (21u, std::size (Icons::all));

    for (const auto icon : Icons::all)
    {
        SCOPED_TRACE ((int) icon);
        const auto& shape = Icons::shapeOf (icon);
        const auto& path = Icons::pathOf (icon);
        ASSERT_FALSE (path.isEmpty());
        EXPECT_EQ (stroked.count (icon) == 1, shape.stroke > 0.0f);
        if (shape.stroke == 0.0f)
        {
            EXPECT_EQ (evenOdd.count (icon) == 0, path.isUsingNonZeroWinding());
        }
    }

    // The four drawn here stay inside their view boxes and fill most of them.
    for (const auto icon : { Icon::heart, Icon::search, Icon::plus, Icon::ring })
    {
        SCOPED_TRACE ((int) icon);
        const auto& shape = Icons::shapeOf (icon);
        const auto box = tightBounds (Icons::pathOf (icon));
        EXPECT_GE (box.getX(), -0.001f);
        EXPECT_GE (box.getY(), -0.001f);
        EXPECT_LE (box.getRight(), shape.width + 0.001f);
        EXPECT_LE (box.getBottom(), shape.height + 0.001f);
        EXPECT_GT (box.getWidth(), 0.9f * shape.width);
        EXPECT_GT (box.getHeight(), 0.9f * shape.height);
    }

    // 2 is no icon; a path is parsed once.
    EXPECT_TRUE (Icons::pathOf ((Icon) 2).isEmpty());
    EXPECT_EQ (&Icons::pathOf (Icon::heart), &Icons::pathOf (Icon::heart));
}

TEST (Icons, EvenOddIconsShowTheirCutOutsAsHoles)
{
    // Points in view-box units: inside a cut-out (clear) and on the shape (inked).
    struct Case
    {
        Icon icon;
        juce::Point<float> hole, ink;
    };
    const Case cases[] = {
        { Icon::search, { 9.7f, 9.7f }, { 9.7f, 1.2f } },     // the magnifier's glass; its rim
        { Icon::search, { 5.0f, 12.0f }, { 21.5f, 21.5f } },  // the glass off centre; the handle
        { Icon::file, { 13.5f, 8.5f }, { 8.0f, 15.0f } },     // the folded corner; the page
        { Icon::warning, { 12.0f, 12.0f }, { 6.0f, 18.5f } }, // the exclamation bar; the triangle
        { Icon::warning, { 12.0f, 18.0f }, { 12.0f, 6.0f } }, // its dot; the apex
        { Icon::computer, { 12.0f, 10.0f }, { 12.0f, 21.0f } }, // the screen; the foot
        { Icon::ring, { 12.0f, 5.5f }, { 12.0f, 1.8f } },     // between ring and disc; the ring
        { Icon::ring, { 16.5f, 16.5f }, { 12.0f, 12.0f } },   // the gap again; the disc
    };
    const float scale = 8.0f;
    for (const auto& c : cases)
    {
        SCOPED_TRACE ((int) c.icon);
        const auto& shape = Icons::shapeOf (c.icon);
        const auto image = drawn (c.icon, { 0.0f, 0.0f, shape.width * scale, shape.height * scale },
                                  (int) std::ceil (shape.width * scale), (int) std::ceil (shape.height * scale));
        EXPECT_EQ (0, image.getPixelAt ((int) (c.hole.x * scale), (int) (c.hole.y * scale)).getAlpha());
        EXPECT_EQ (255, image.getPixelAt ((int) (c.ink.x * scale), (int) (c.ink.y * scale)).getAlpha());
    }
}

TEST (Icons, ScaleUniformlyCentredWithStrokesScaledAlong)
{
    // The drawn ink against the outline's box mapped by scale = min(w / vw, h / vh), centred,
    // grown by half the scaled stroke (round caps reach that far past a line's end). Ink is
    // measured in whole pixels.
    struct Case
    {
        Icon icon;
        juce::Rectangle<float> area;
        float scale;
        juce::Point<float> offset;
    };
    const Case cases[] = {
        { Icon::chevronDown, { 0.0f, 0.0f, 20.0f, 20.0f }, 2.0f, { 0.0f, 4.0f } }, // stroke 3.2 pixels
        { Icon::chevronRight, { 10.0f, 10.0f, 30.0f, 30.0f }, 3.0f, { 16.0f, 10.0f } },
        { Icon::heart, { 0.0f, 0.0f, 14.0f, 12.0f }, 12.0f / 19.0f, { (14.0f - 22.0f * 12.0f / 19.0f) / 2.0f, 0.0f } },
        { Icon::heart, { 5.0f, 5.0f, 88.0f, 38.0f }, 2.0f, { 5.0f + 22.0f, 5.0f } }, // wide: centred across
        { Icon::close, { 3.0f, 7.0f, 28.0f, 60.0f }, 2.0f, { 3.0f, 7.0f + 16.0f } },  // tall: centred down
        { Icon::resizeGrip, { 0.0f, 0.0f, 10.0f, 10.0f }, 1.0f, { 0.0f, 0.0f } },
        { Icon::folder, { 2.0f, 2.0f, 48.0f, 48.0f }, 2.0f, { 2.0f, 6.0f } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ((int) c.icon);
        const auto& shape = Icons::shapeOf (c.icon);
        const auto image = drawn (c.icon, c.area, 120, 80);
        const float halfStroke = shape.stroke * c.scale / 2.0f;
        const auto expected = tightBounds (Icons::pathOf (c.icon))
                                  .transformedBy (juce::AffineTransform::scale (c.scale).translated (c.offset))
                                  .expanded (halfStroke);
        const auto ink = inkBounds (image, 40);
        EXPECT_NEAR (expected.getX(), ink.getX(), 1.0f);
        EXPECT_NEAR (expected.getY(), ink.getY(), 1.0f);
        EXPECT_NEAR (expected.getRight(), ink.getRight(), 1.0f);
        EXPECT_NEAR (expected.getBottom(), ink.getBottom(), 1.0f);
    }

    // Nothing for an empty area, no icon or an empty clip.
    for (const auto& [icon, area] : { std::pair { Icon::heart, juce::Rectangle<float> (10.0f, 10.0f, 0.0f, 20.0f) },
                                      std::pair { Icon::heart, juce::Rectangle<float> (10.0f, 10.0f, -5.0f, 20.0f) },
                                      std::pair { (Icon) 2, juce::Rectangle<float> (0.0f, 0.0f, 20.0f, 20.0f) } })
        EXPECT_TRUE (inkBounds (drawn (icon, area, 40, 40), 1).isEmpty());
    auto clipped = blank (40, 40);
    {
        juce::Graphics g (clipped);
        g.reduceClipRegion (juce::Rectangle<int>());
        Icons::draw (g, Icon::heart, { 0.0f, 0.0f, 40.0f, 40.0f }, juce::Colours::white);
    }
    EXPECT_TRUE (inkBounds (clipped, 1).isEmpty());
}

TEST (Icons, BrevantIconStaysSquareAndCentred)
{
    struct Case
    {
        juce::Rectangle<float> area;
        juce::Rectangle<float> square;
    };
    const Case cases[] = {
        { { 0.0f, 0.0f, 100.0f, 40.0f }, { 30.0f, 0.0f, 40.0f, 40.0f } },
        { { 10.0f, 0.0f, 20.0f, 60.0f }, { 10.0f, 20.0f, 20.0f, 20.0f } },
        { { 0.0f, 0.0f, 64.0f, 64.0f }, { 0.0f, 0.0f, 64.0f, 64.0f } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.area.toString());
        auto image = blank (100, 64);
        {
            juce::Graphics g (image);
            Icons::drawBrevantIcon (g, c.area, 1.0f);
        }
        // The icon's rounded corners are clear: compare the ink's extent along the middle lines.
        int x0 = 1000, x1 = -1, y0 = 1000, y1 = -1;
        const int cy = (int) c.square.getCentreY(), cx = (int) c.square.getCentreX();
        for (int x = 0; x < 100; ++x)
            if (image.getPixelAt (x, cy).getAlpha() > 128)
            {
                x0 = std::min (x0, x);
                x1 = std::max (x1, x + 1);
            }
        for (int y = 0; y < 64; ++y)
            if (image.getPixelAt (cx, y).getAlpha() > 128)
            {
                y0 = std::min (y0, y);
                y1 = std::max (y1, y + 1);
            }
        // The picture's rounded square leaves 2 of its 64 pixels clear on each side.
        const auto body = c.square.reduced (c.square.getWidth() * 2.0f / 64.0f);
        EXPECT_NEAR (body.getX(), x0, 1.0f);
        EXPECT_NEAR (body.getRight(), x1, 1.0f);
        EXPECT_NEAR (body.getY(), y0, 1.0f);
        EXPECT_NEAR (body.getBottom(), y1, 1.0f);
    }

    // Opacity scales the picture's alpha.
    auto faded = blank (64, 64), full = blank (64, 64);
    {
        juce::Graphics g (faded);
        Icons::drawBrevantIcon (g, { 0.0f, 0.0f, 64.0f, 64.0f }, 0.5f);
    }
    {
        juce::Graphics g (full);
        Icons::drawBrevantIcon (g, { 0.0f, 0.0f, 64.0f, 64.0f }, 1.0f);
    }
    EXPECT_EQ (255, full.getPixelAt (32, 10).getAlpha());
    EXPECT_NEAR (128, faded.getPixelAt (32, 10).getAlpha(), 1);
}
} // namespace
