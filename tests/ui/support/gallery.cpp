/*
 * Lays out a fixed sheet of the interface's building blocks, so that one picture shows them
 * together. The constructor creates the buttons as child components, and paint draws everything
 * else, which the children then cover where they overlap. Both use absolute coordinates on the
 * same 680 by 660 sheet, so moving a row in one means checking the other: the buttons fill y from
 * 140 to 280, between the icon rows and the placeholder covers. Nothing depends on the pointer or
 * a running clock, which keeps the picture the same from one run to the next.
 */
#include "gallery.h"

#include "Icons.h"
#include "Theme.h"

namespace lumora_ui_test
{
using Lumora::DesignButton;
using Lumora::Icon;
namespace Theme = Lumora::Theme;

namespace
{
    // A button that always paints as hovered.
    struct HoveredButton : DesignButton
    {
        using DesignButton::DesignButton;
        // Passes the hovered state itself instead of asking for the pointer, so the look also
        // shows in a headless snapshot.
        void paint (juce::Graphics& g) override { drawAs (g, true); }
    };

    // Both kinds come back as the base type, so the caller places and keeps them alike.
    std::unique_ptr<DesignButton> button (DesignButton::Style style, const juce::String& text, bool hovered)
    {
        if (hovered)
            return std::make_unique<HoveredButton> (style, text);
        return std::make_unique<DesignButton> (style, text);
    }

    // The left edge shared by most rows. Row labels start at 8 and are 34 wide, so they end at 42,
    // just short of it.
    constexpr int left = 44;
    // An alpha of 0x8c is 140 of 255, about 55 % opaque.
    const juce::Colour captionColour = juce::Colours::white.withAlpha ((juce::uint8) 0x8c);

    void caption (juce::Graphics& g, const juce::String& text, int x, int y, int w = 200)
    {
        g.setColour (captionColour);
        g.setFont (Theme::font (600, 10.0f, 0.2f));
        g.drawText (text, x, y, w, 14, juce::Justification::centredLeft, true);
    }

    // The constructor turns the index into a Style by a cast and takes the caption from here, so
    // the order must follow the enum. Columns are 90 apart: the seventh starts at 44 + 6 * 90 =
    // 584 and ends at 668, inside the sheet's 680, so an eighth would not fit.
    const char* styleNames[] = { "Light", "Accent", "Outline", "Outline fill", "Quiet", "Subtle", "Link" };

    const juce::String wrappedSample = "Factory and My Presets still work. The other tabs come back when Lumora reconnects.";
} // namespace

// The text has characters outside ASCII, which String's plain char constructor does not take, so
// it is read explicitly as UTF-8.
juce::String Gallery::sampleText() { return juce::String::fromUTF8 ("C\u266F/D\u266D \u2212\u221E \u203A"); }

Gallery::Gallery()
{
    // An opaque component must cover its whole area, which the fillAll at the start of paint does.
    setOpaque (true);
    setSize (width, height);

    // Every style, normal and hovered.
    for (int i = 0; i < 7; ++i)
        for (bool hovered : { false, true })
            add (button ((DesignButton::Style) i, styleNames[i], hovered), { left + i * 90, hovered ? 176 : 140, 84, 28 });

    // Icon only, normal and hovered.
    for (bool hovered : { false, true })
    {
        // The normal button sits at x 44 and the hovered one at 76, which leaves 4 pixels between
        // them. The reference stays good as more buttons are added, because the vector holds
        // pointers and not the buttons themselves.
        auto& b = add (button (DesignButton::Style::subtle, {}, hovered), { left + (hovered ? 32 : 0), 216, 28, 28 });
        b.icon = Icon::more;
        b.iconSize = { 14.0f, 14.0f };
    }
    {
        auto& b = add (button (DesignButton::Style::accent, "Import", false), { 112, 216, 92, 28 });
        b.icon = Icon::plus;
        b.iconSize = { 12.0f, 12.0f };
    }
    {
        auto& b = add (button (DesignButton::Style::outline, "Saved", false), { 212, 216, 84, 28 });
        b.icon = Icon::check;
        b.iconSize = { 14.0f, 14.0f };
        b.iconColour = Theme::Colours::pink;
    }
    // Captions too long for their buttons.
    add (button (DesignButton::Style::light, "Save a copy to My Presets", false), { 304, 216, 110, 28 });
    add (button (DesignButton::Style::link, "Open the Tesmar Brevant website", true), { 422, 216, 120, 28 });
    // A fill override shows until a subtle button is hovered.
    for (bool hovered : { false, true })
    {
        // The pair starts at 552 and 616. The second ends at 676, close to the sheet's right edge.
        auto& b = add (button (DesignButton::Style::subtle, "Override", hovered), { 552 + (hovered ? 64 : 0), 216, 60, 28 });
        b.fillColour = Theme::Colours::raised2;
    }
    {
        auto& b = add (button (DesignButton::Style::quiet, "Text colour", false), { left, 252, 90, 28 });
        b.textColour = Theme::Colours::pinkLight;
    }
    add (button (DesignButton::Style::link, "Link", false), { 140, 252, 60, 28 });
    add (button (DesignButton::Style::link, "Link", true), { 206, 252, 60, 28 });
    {
        auto& b = add (button (DesignButton::Style::light, "Rounded", false), { 272, 252, 100, 28 });
        b.cornerRadius = 14.0f;
        b.font = Theme::font (800, 13.0f, 0.0f);
    }
    {
        auto& b = add (button (DesignButton::Style::outlineFill, "Chosen", true), { 378, 252, 90, 28 });
        b.icon = Icon::check;
        b.iconSize = { 14.0f, 14.0f };
    }
}

Gallery::~Gallery() = default;

// The parent component does not own its children, so the vector keeps them alive. It is destroyed
// before the Component base, and each button takes itself off its parent as it goes.
DesignButton& Gallery::add (std::unique_ptr<DesignButton> b, juce::Rectangle<int> bounds)
{
    b->setBounds (bounds);
    addAndMakeVisible (*b);
    buttons.push_back (std::move (b));
    // After the move b is null, so the reference must come from the vector.
    return *buttons.back();
}

void Gallery::paint (juce::Graphics& g)
{
    g.fillAll (Theme::Colours::panel);

    // Icons at three sizes, each on its area so that fit and centring show.
    caption (g, "Icons", 8, 6);
    // Each pair is the icon size and the top of its row.
    const std::pair<float, int> rows[] = { { 12.0f, 26 }, { 16.0f, 52 }, { 24.0f, 80 } };
    for (const auto& [size, top] : rows)
    {
        caption (g, juce::String ((int) size) + " px", 8, top + 4, 34);
        int x = left;
        for (const auto icon : Lumora::Icons::all)
        {
            // Centres the icon in a cell of 26. At 12 pixels the offset is (26 - 12) / 2 = 7, so
            // the first icon of the top row starts at (51, 33).
            const juce::Rectangle<float> area ((float) x + (26.0f - size) / 2.0f, (float) top + (26.0f - size) / 2.0f, size,
                                               size);
            g.setColour (Theme::Colours::divider);
            g.fillRect (area);
            Lumora::Icons::draw (g, icon, area, juce::Colours::white);
            // A cell of 26 and a gap of 3. From 44, the 22nd cell starts at 653 and ends at 679,
            // so a 23rd icon would run off the sheet.
            x += 29;
        }
    }

    caption (g, "Buttons", 8, 122);
    // The 14 pixel caption is centred on its row: 147 + 7 and 140 + 14 are both 154.
    caption (g, "normal", 8, 147, 34);
    caption (g, "hover", 8, 183, 34);

    // Placeholder covers: the empty name, then one name per colour pair.
    caption (g, "Placeholder art", 8, 292);
    const juce::String names[] = { "", "Preset 1", "Preset 2", "Preset 3", "Preset 4", "Preset 5" };
    for (int i = 0; i < 6; ++i)
    {
        const juce::Rectangle<float> area ((float) (left + i * 52), 310.0f, 40.0f, 40.0f);
        Lumora::drawPlaceholderArt (g, area, names[i]);
        // An empty name would leave the cover without a label, so a word stands for it.
        caption (g, names[i].isEmpty() ? juce::String ("(empty)") : names[i], left + i * 52, 352, 50);
    }

    caption (g, "Spinner", 380, 292);
    const double times[] = { 0.0, 0.225, 0.45 };
    for (int i = 0; i < 3; ++i)
    {
        // The time is passed in, so three moments of the animation fit in one still picture.
        Lumora::drawSpinner (g, { 384.0f + (float) i * 60.0f, 318.0f, 14.0f, 14.0f }, times[i]);
        caption (g, juce::String (times[i]) + " s", 380 + i * 60, 340, 56);
    }

    // Every weight, with the characters the fonts must cover.
    caption (g, "Text", 8, 372);
    for (int i = 0; i < 5; ++i)
    {
        const int weight = 400 + 100 * i;
        g.setColour (juce::Colours::white);
        g.setFont (Theme::font (weight, 18.0f, 0.2f));
        g.drawText (sampleText() + "  " + juce::String (weight), left, 388 + 24 * i, 300, 24,
                    juce::Justification::centredLeft, false);
        g.setFont (Theme::font (weight, 12.0f, 0.2f));
        g.drawText (sampleText() + "  " + juce::String (weight), 360, 388 + 24 * i, 200, 24,
                    juce::Justification::centredLeft, false);
    }
    g.setColour (juce::Colours::white);
    g.setFont (Theme::font (600, 14.0f, 0.2f));
    g.drawText (juce::String::fromUTF8 ("\u03A9mega \u0416\u0430\u043D\u043D\u0430 "
                                        "\u0540\u0561\u0575\u0565\u0580\u0565\u0576 "
                                        "\u10E5\u10D0\u10E0\u10D7\u10E3\u10DA\u10D8 \u2713 \u00B7 \u2013 \u00D7"),
                left, 510, 500, 24, juce::Justification::centredLeft, false);

    // Wrapped text in three justifications; the boxes show the areas.
    caption (g, "Wrapped", 8, 540);
    const juce::Justification justifications[] = { juce::Justification::topLeft, juce::Justification::centredTop,
                                                    juce::Justification::topRight };
    for (int i = 0; i < 3; ++i)
    {
        // The boxes start at 44, 250 and 456, with 16 pixels between them.
        const juce::Rectangle<float> area ((float) (left + i * 206), 558.0f, 190.0f, 40.0f);
        g.setColour (Theme::Colours::divider);
        g.drawRect (area);
        Theme::drawWrapped (g, wrappedSample, area, Theme::font (400, 12.0f, 0.2f),
                            juce::Colours::white.withAlpha ((juce::uint8) 0xcc), 16.0f, justifications[i]);
    }

    // A card with its shadow, the wordmark, and the sibling's icon in a wide area and faded.
    const juce::Rectangle<float> card ((float) left, 606.0f, 150.0f, 24.0f);
    // Drawn before the card, which then covers the part of the shadow that lies under it.
    Theme::drawShadow (g, card);
    g.setColour (Theme::Colours::raised2);
    g.fillRoundedRectangle (card, 5.0f);
    caption (g, "Card", left + 8, 611);

    wordmark->draw (g, { 220.0f, 604.0f }, 23.0f);

    const juce::Rectangle<float> wide (360.0f, 604.0f, 56.0f, 28.0f);
    g.setColour (Theme::Colours::divider);
    g.fillRect (wide);
    Lumora::Icons::drawBrevantIcon (g, wide, 1.0f);
    Lumora::Icons::drawBrevantIcon (g, { 428.0f, 604.0f, 28.0f, 28.0f }, 0.5f);
}
} // namespace lumora_ui_test
