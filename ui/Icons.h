#pragma once
// The window's vector icons, each drawn in one colour, scaled uniformly and centred into the
// area a view asks for; and the sibling application's raster icon.
#include <juce_gui_basics/juce_gui_basics.h>

namespace Lumora
{
enum class Icon
{
    heart = 0,
    offline = 1,
    // 2 is not used
    search = 3,
    close = 4,
    cloud = 5,
    file = 6,
    check = 7,
    warning = 8,
    computer = 9,
    plus = 10,
    chevronDown = 11,
    chevronLeft = 12,
    chevronRight = 13,
    waveform = 14,
    slash = 15,
    levels = 16,
    voice = 17,
    ring = 18,
    resizeGrip = 19,
    more = 20,
    folder = 21,
};

namespace Icons
{
    // Every icon, in enumeration order.
    inline constexpr Icon all[] = { Icon::heart,        Icon::offline,     Icon::search,     Icon::close,
                                    Icon::cloud,        Icon::file,        Icon::check,      Icon::warning,
                                    Icon::computer,     Icon::plus,        Icon::chevronDown, Icon::chevronLeft,
                                    Icon::chevronRight, Icon::waveform,    Icon::slash,      Icon::levels,
                                    Icon::voice,        Icon::ring,        Icon::resizeGrip, Icon::more,
                                    Icon::folder };

    // How an icon is drawn: its view box, its stroke width in view-box units (0: filled) and,
    // for a filled icon, whether holes follow the even-odd rule.
    struct Shape
    {
        float width, height;
        float stroke;
        bool evenOdd;
        const char* path;
    };
    const Shape& shapeOf (Icon icon);

    // The icon's outline as parsed once (with its fill rule); empty for a value that is no icon.
    const juce::Path& pathOf (Icon icon);

    // The icon scaled uniformly to fit the area and centred in it; strokes scale with the icon
    // and have round caps.
    void draw (juce::Graphics& g, Icon icon, juce::Rectangle<float> area, juce::Colour colour);

    // The sibling application's icon, square, as large as fits and centred in the area.
    void drawBrevantIcon (juce::Graphics& g, juce::Rectangle<float> area, float opacity);
} // namespace Icons
} // namespace Lumora
