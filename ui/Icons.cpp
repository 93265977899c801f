/*
 * Draws vector icons from a table of SVG path strings, each with its design size, stroke width and
 * fill rule. draw() takes the numbers from shapeOf() and the outline from pathOf(), which parses a
 * string on first use and keeps the result in PathCache, then scales the outline to fit the target
 * area and strokes or fills it. The Brevant icon takes another way: it is a bitmap from the binary
 * data, fitted and centred by the same sum.
 */
#include "Icons.h"

#include <map>

#include "LumoraBinary.h"

namespace Lumora::Icons
{
namespace
{
    // Heart: two lobes meeting in a dip at the top and a point at the bottom. Search: a ring with
    // a round-ended handle at 45°, one contour for their union plus the ring's hole. Plus: two
    // bars with round ends. Ring: a ring around a disc (the disc sits in the ring's hole).
    constexpr Shape shapes[] = {
        { 22.0f, 19.0f, 0.0f, false,
          "M11 19C9.5 17.6 0 11.4 0 5.9 0 2.6 2.5 0 5.7 0 8 0 10 1.3 11 3.2 12 1.3 14 0 16.3 0 19.5 0 22 2.6 22 "
          "5.9 22 11.4 12.5 17.6 11 19z" },
        { 24.0f, 24.0f, 2.4f, false, "M2.5 8.5a14 14 0 0119 0M6 12.4a9 9 0 0112 0M9.4 16.1a4 4 0 015.2 0M3 3l18 18" },
        { 0.0f, 0.0f, 0.0f, false, "" },
        { 23.293f, 23.294f, 0.0f, true,
          "M17.416 15.578L22.912 21.074A1.3 1.3 0 0121.074 22.912L15.578 17.416A9.7 9.7 0 1117.416 15.578Z"
          "M17 9.7A7.3 7.3 0 102.4 9.7 7.3 7.3 0 1017 9.7Z" },
        { 14.0f, 14.0f, 2.0f, false, "M1 1l12 12M13 1L1 13" },
        { 24.0f, 18.0f, 0.0f, false, "M19.4 6.8A7.5 7.5 0 005 4.5 5.6 5.6 0 005.6 18H19a5 5 0 00.4-11.2z" },
        { 24.0f, 24.0f, 0.0f, true, "M6 2h7l7 7v11a2 2 0 01-2 2H6a2 2 0 01-2-2V4a2 2 0 012-2zm6 1.5V10h6.5L12 3.5z" },
        { 24.0f, 24.0f, 0.0f, false, "M9 16.2L4.8 12l-1.4 1.4L9 19 21 7l-1.4-1.4z" },
        { 24.0f, 24.0f, 0.0f, true, "M12 2.5L1.5 21h21L12 2.5zM11 9.5h2v6h-2v-6zm0 7.5h2v2h-2v-2z" },
        { 24.0f, 24.0f, 0.0f, true,
          "M3 3h18a2 2 0 012 2v11a2 2 0 01-2 2h-7v2h3v2H7v-2h3v-2H3a2 2 0 01-2-2V5a2 2 0 012-2zm0 2v11h18V5H3z" },
        { 22.222f, 22.222f, 0.0f, false,
          "M9.911 1.2a1.2 1.2 0 012.4 0v8.711h8.711a1.2 1.2 0 010 2.4h-8.711v8.711a1.2 1.2 0 01-2.4 0v-8.711H1.2a1.2 "
          "1.2 0 010-2.4h8.711z" },
        { 10.0f, 6.0f, 1.6f, false, "M1 1l4 4 4-4" },
        { 6.0f, 10.0f, 1.6f, false, "M5 1L1 5l4 4" },
        { 6.0f, 10.0f, 1.6f, false, "M1 1l4 4-4 4" },
        { 24.0f, 24.0f, 0.0f, false, "M3 10h2.2v4H3zM7.2 6h2.2v12H7.2zM11.4 2h2.2v20h-2.2zM15.6 6h2.2v12h-2.2zM19.8 10H22v4h-2.2z" },
        { 24.0f, 24.0f, 3.0f, false, "M5 19L19 5" },
        { 24.0f, 24.0f, 0.0f, false, "M3 11h3v10H3zM8 7h3v14H8zM13 13h3v8h-3zM18 9h3v12h-3z" },
        { 24.0f, 24.0f, 2.4f, false, "M8 4a12 12 0 000 16M13 7a8 8 0 000 10M18 10a4 4 0 000 4" },
        { 24.0f, 24.0f, 0.0f, true,
          "M23 12a11 11 0 11-22 0 11 11 0 0122 0zM20.6 12a8.6 8.6 0 10-17.2 0 8.6 8.6 0 0017.2 0zM16.5 12a4.5 4.5 0 "
          "11-9 0 4.5 4.5 0 019 0z" },
        { 10.0f, 10.0f, 1.4f, false, "M9 1L1 9M9 5L5 9" },
        { 24.0f, 24.0f, 0.0f, false,
          "M3 12a2 2 0 104 0 2 2 0 10-4 0zM10 12a2 2 0 104 0 2 2 0 10-4 0zM17 12a2 2 0 104 0 2 2 0 10-4 0z" },
        { 24.0f, 20.0f, 0.0f, false, "M2 0h7l2.5 3H22a2 2 0 012 2v13a2 2 0 01-2 2H2a2 2 0 01-2-2V2a2 2 0 012-2z" },
    };

    // Stands in for an icon beyond the table. Its path is empty, so draw() returns before it would
    // divide by the zero width and height.
    constexpr Shape none { 0.0f, 0.0f, 0.0f, false, "" };

    // Parsed outlines by icon, made on first use and kept until the framework shuts down.
    class PathCache : public juce::DeletedAtShutdown
    {
    public:
        // Resets the singleton's pointer, which would otherwise go on pointing at the deleted
        // cache.
        ~PathCache() override { clearSingletonInstance(); }

        // The reference stays valid while further icons are added, because a std::map does not
        // move its entries; it ends with the cache at shutdown.
        const juce::Path& pathFor (Icon icon)
        {
            auto found = paths.find (icon);
            if (found == paths.end())
            {
                const auto& shape = shapeOf (icon);
                auto path = juce::Drawable::parseSVGPath (shape.path);
                // Under the even-odd rule an inner contour is left open as a hole whichever way it
                // runs; with non-zero winding it depends on the contour's direction.
                path.setUsingNonZeroWinding (! shape.evenOdd);
                found = paths.emplace (icon, std::move (path)).first;
            }
            return found->second;
        }

        // This kind of singleton is created without a lock, so pathOf() and draw() have to stay on
        // one thread.
        JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (PathCache)

    private:
        std::map<Icon, juce::Path> paths;
    };

    JUCE_IMPLEMENT_SINGLETON (PathCache)
} // namespace

// The icon's numeric value is its position in the table, so an icon added to the enum needs its
// entry at the same place. The cast turns a negative value into a huge index, which falls through
// to none as well.
const Shape& shapeOf (Icon icon)
{
    const auto index = (size_t) icon;
    return index < std::size (shapes) ? shapes[index] : none;
}

const juce::Path& pathOf (Icon icon) { return PathCache::getInstance()->pathFor (icon); }

void draw (juce::Graphics& g, Icon icon, juce::Rectangle<float> area, juce::Colour colour)
{
    const auto& shape = shapeOf (icon);
    const auto& path = pathOf (icon);
    if (path.isEmpty() || g.getClipBounds().isEmpty())
        return;

    // The smaller ratio keeps the proportions: a 10 by 6 shape in a 20 by 20 area has ratios 2 and
    // 3.33, is drawn at 20 by 12 and gets 4 pixels above and below.
    const float scale = juce::jmin (area.getWidth() / shape.width, area.getHeight() / shape.height);
    // Written as a negation so that NaN is turned away too, along with zero and negative scales.
    if (! (scale > 0.0f))
        return;

    const auto transform = juce::AffineTransform::scale (scale).translated (
        area.getCentreX() - scale * shape.width / 2.0f, area.getCentreY() - scale * shape.height / 2.0f);

    g.setColour (colour);
    // The transform moves the outline's points but does not thicken the stroke, so the width is
    // scaled separately: 1.6 at scale 2 gives 3.2 pixels.
    if (shape.stroke > 0.0f)
        g.strokePath (path,
                      juce::PathStrokeType (shape.stroke * scale, juce::PathStrokeType::curved,
                                            juce::PathStrokeType::rounded),
                      transform);
    else
        g.fillPath (path, transform);
}

void drawBrevantIcon (juce::Graphics& g, juce::Rectangle<float> area, float opacity)
{
    // The image cache keeps the decoded picture for a while, so repeated paints need not decode
    // the PNG again.
    const auto image = juce::ImageCache::getFromMemory (LumoraBinary::brevant_icon_png,
                                                        LumoraBinary::brevant_icon_pngSize);
    // Gives the caller its opacity and resampling quality back; draw() above, by contrast, leaves
    // its colour set in g.
    juce::Graphics::ScopedSaveState state (g);
    g.setOpacity (opacity);
    g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);

    // An invalid image has no size, and the scale below divides by it; nothing is drawn then.
    if (image.isValid())
    {
        const float scale = juce::jmin (area.getWidth() / (float) image.getWidth(),
                                        area.getHeight() / (float) image.getHeight());
        if (scale > 0.0f)
            g.drawImageTransformed (image, juce::AffineTransform::scale (scale).translated (
                                               area.getCentreX() - scale * (float) image.getWidth() / 2.0f,
                                               area.getCentreY() - scale * (float) image.getHeight() / 2.0f));
    }
}
} // namespace Lumora::Icons
