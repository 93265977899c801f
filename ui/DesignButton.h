#pragma once
// The interface's one button, a rounded pill in one of seven looks with an optional icon before
// its caption; and two small drawings the views share: the cover of a preset without artwork and
// the loading spinner.
#include <functional>
#include <optional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "Icons.h"
#include "Theme.h"

namespace Lumora
{
class UIHost;

class DesignButton : public juce::Component
{
public:
    enum class Style
    {
        light = 0,
        accent = 1,
        outline = 2,
        outlineFill = 3,
        quiet = 4,
        subtle = 5,
        link = 6, // left-aligned, underlined while hovered
    };

    struct Size
    {
        float width = 0.0f, height = 0.0f;
    };

    DesignButton (Style style, const juce::String& text);
    ~DesignButton() override;

    // New look and caption; drops the icon and every colour override (font, corner radius, icon
    // size, help and callback stay).
    void configure (Style newStyle, const juce::String& newText);
    void setText (const juce::String& newText);

    // Colours of one state; a transparent fill or outline is not drawn.
    struct Look
    {
        juce::Colour fill, text, outline;
    };
    Look lookFor (bool hovered) const;

    // Where the icon and the caption go in a button of that size; empty areas for what is not
    // shown. The content is centred (left-aligned for a link) and never starts left of the edge,
    // so a caption too long for the button keeps its beginning and ends in an ellipsis.
    struct Layout
    {
        juce::Rectangle<float> icon, caption;
        float captionWidth = 0.0f;
    };
    Layout layoutFor (float width, float height) const;

    // The button as it looks in that state.
    void drawAs (juce::Graphics& g, bool hovered) const;

    void paint (juce::Graphics& g) override;
    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent& e) override;

    std::function<void()> onClick;
    Style style;
    juce::String text;
    std::optional<Icon> icon;
    Size iconSize;
    std::optional<juce::Colour> iconColour; // else the text colour
    juce::Font font = Theme::font (700, 12.0f, 0.2f);
    float cornerRadius = 6.0f;
    std::optional<juce::Colour> textColour;
    std::optional<juce::Colour> fillColour; // not while a subtle button is hovered
    UIHost* host = nullptr;                 // gets the help text while the pointer is over the button
    juce::String help;

private:
    JUCE_DECLARE_NON_COPYABLE (DesignButton)
};

// A cover for a preset without artwork: a diagonal gradient in one of five colour pairs, chosen
// by the name's hash, so a name always gets the same cover.
void drawPlaceholderArt (juce::Graphics& g, juce::Rectangle<float> area, const juce::String& text);

// The 14 × 14 loading spinner at the area's top-left corner, as it looks at time t in seconds
// (a quarter arc turning once every 0.9 s). Callers repaint it from a timer with
// AnimationClock::now().
void drawSpinner (juce::Graphics& g, juce::Rectangle<float> area, double t);
} // namespace Lumora
