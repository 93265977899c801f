/*
 * Draws the key and scale fields as one component and opens a popup menu for each. No copy of the
 * key or scale is kept: painting, help and stepping read the processor's raw values when needed,
 * so hosts and menus can change them freely. Choices from a menu or the wheel meet in chooseKey
 * and chooseScale, which set the parameter and report it. Changes come back through
 * parameterChanged, whose flag refreshFromParameters later turns into a repaint. The menus know
 * their opener just through two callbacks, which clear the field's open mark.
 */
#include "KeyScaleFields.h"

#include <cmath>

#include "Analytics.h"
#include "Click.h"
#include "Icons.h"
#include "PluginProcessor.h"
#include "Scales.h"
#include "Theme.h"
#include "UIHost.h"

namespace Lumora
{
namespace
{
    juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

    // The raw value is a float; rounding and clamping make it a valid index into the twelve key
    // names.
    int keyOf (const LumoraProcessor& p) { return juce::jlimit (0, 11, juce::roundToInt (p.raw.key->load())); }
    int scaleOf (const LumoraProcessor& p) { return juce::jlimit (0, 14, juce::roundToInt (p.raw.scale->load())); }

    void chooseKey (LumoraProcessor& p, int key)
    {
        p.parameters.set ("key", (float) key, true);
        trackSettled ("key_change", juce::NamedValueSet { { "key", utf8 (Scales::keyNames[(size_t) key]) } });
    }

    // Takes the scale's own number, not its row in the menu; both callers translate through
    // scaleMenuOrder first. It also indexes scaleNames, so it must lie in 0..14.
    void chooseScale (LumoraProcessor& p, int scale)
    {
        p.parameters.set ("scale", (float) scale, true);
        trackSettled ("scale_change", juce::NamedValueSet { { "scale", utf8 (Scales::scaleNames[(size_t) scale]) } });
    }

    // The frame both menus share.
    void paintMenuFrame (juce::Graphics& g, juce::Rectangle<float> area)
    {
        g.setColour (Theme::Colours::raised2);
        g.fillRoundedRectangle (area, 5.0f);
        g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x1a));
        // A stroke is centred on its outline, so the half-pixel inset keeps the 1 px line inside
        // the area. The max keeps a tiny area from giving a negative size.
        g.drawRoundedRectangle ({ area.getX() + 0.5f, area.getY() + 0.5f, std::max (area.getWidth() - 1.0f, 0.0f),
                                  std::max (area.getHeight() - 1.0f, 0.0f) },
                                5.0f, 1.0f);
    }

    // A popup that tells its opener when it goes, however it was closed.
    class Menu : public juce::Component
    {
    public:
        explicit Menu (LumoraProcessor& p) : processor (p) {}
        ~Menu() override
        {
            // Calling an empty std::function throws, which must not happen in a destructor. The
            // derived menu's own members are already gone when this runs, so the callback must not
            // reach back into the menu.
            if (onDeleted)
                onDeleted();
        }

        LumoraProcessor& processor;
        // Called after a choice has been stored; the opener's handler closes the popup, so the
        // menus call it last.
        std::function<void()> onDone;
        std::function<void()> onDeleted;
    };

    class KeyMenu : public Menu
    {
    public:
        using Menu::Menu;

        // Three columns and four rows with a 6 px margin and 4 px gaps. At the menu's width of 228
        // a cell is (228 - 12 - 8) / 3 = 69.3 wide; key 4 is column 1, row 1, at x = 79.3, y = 42.
        // The last row ends at 6 + 3 * 36 + 32 = 146, which with the margin gives the height of
        // 152 set by openMenuFor.
        juce::Rectangle<float> cell (int i) const
        {
            const float cw = ((float) getWidth() - 12.0f - 8.0f) / 3.0f;
            return { 6.0f + (float) (i % 3) * (cw + 4.0f), 6.0f + (float) (i / 3) * 36.0f, cw, 32.0f };
        }

        // Returns -1 in the margins and gaps, the same value hoveredCell uses for no cell, so the
        // result can be compared and stored directly.
        int cellAt (juce::Point<float> p) const
        {
            for (int i = 0; i < 12; ++i)
            {
                const auto c = cell (i);
                if (p.x >= c.getX() && p.x < c.getRight() && p.y >= c.getY() && p.y < c.getBottom())
                    return i;
            }
            return -1;
        }

        void mouseMove (const juce::MouseEvent& e) override
        {
            const int i = cellAt (e.position);
            if (i != hoveredCell)
            {
                hoveredCell = i;
                repaint();
            }
        }

        void mouseExit (const juce::MouseEvent&) override
        {
            if (hoveredCell != -1)
            {
                hoveredCell = -1;
                repaint();
            }
        }

        // The cell under the release decides, wherever the button went down. A release in a gap or
        // outside the grid changes nothing and leaves the menu open.
        void mouseUp (const juce::MouseEvent& e) override
        {
            const int i = cellAt (e.position);
            if (i < 0)
                return;
            chooseKey (processor, i);
            if (onDone)
                onDone();
        }

        void paint (juce::Graphics& g) override
        {
            paintMenuFrame (g, getLocalBounds().toFloat());
            const int current = keyOf (processor);
            g.setFont (Theme::font (700, 13.0f, 0.2f));
            for (int i = 0; i < 12; ++i)
            {
                const auto c = cell (i);
                // The current key takes precedence over hovering, so it stays pink under the
                // pointer.
                if (i == current || i == hoveredCell)
                {
                    g.setColour (i == current ? Theme::Colours::pink
                                              : juce::Colours::white.withAlpha ((juce::uint8) 0x1a));
                    g.fillRoundedRectangle (c, 4.0f);
                }
                g.setColour (juce::Colours::white);
                g.drawText (utf8 (Scales::keyNames[(size_t) i]), c, juce::Justification::centred, true);
            }
        }

        int hoveredCell = -1;
    };

    class ScaleMenu : public Menu
    {
    public:
        // The scrolled content of the scale menu. Its rows are positions in scaleMenuOrder, not
        // scale numbers. The size is 15 rows of 30 px, and the 190 px menu less 4 px at each side.
        class List : public juce::Component
        {
        public:
            explicit List (ScaleMenu& m) : menu (m) { setSize (182, 450); }

            void mouseMove (const juce::MouseEvent& e) override
            {
                const int row = e.getPosition().y / 30;
                if (row != hoveredRow)
                {
                    hoveredRow = row;
                    repaint();
                }
            }

            void mouseExit (const juce::MouseEvent&) override
            {
                if (hoveredRow != -1)
                {
                    hoveredRow = -1;
                    repaint();
                }
            }

            void mouseUp (const juce::MouseEvent& e) override
            {
                const int row = (int) (e.position.y / 30.0f);
                // A drag can end outside the list. Casting truncates towards zero, so y = -10
                // gives -0.33 and then row 0; the sign of y is therefore tested separately. At the
                // other end y = 450 gives row 15, which is refused before it can index the order
                // table.
                if (e.position.y < 0.0f || row < 0 || row > 14)
                    return;
                chooseScale (menu.processor, Scales::scaleMenuOrder[(size_t) row]);
                if (menu.onDone)
                    menu.onDone();
            }

            void paint (juce::Graphics& g) override
            {
                const int current = scaleOf (menu.processor);
                const float w = (float) getWidth();
                g.setFont (Theme::font (700, 12.0f, 0.2f));
                for (int i = 0; i < 15; ++i)
                {
                    const int s = Scales::scaleMenuOrder[(size_t) i];
                    const float y = 30.0f * (float) i;
                    if (i == hoveredRow)
                    {
                        g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x14));
                        g.fillRoundedRectangle ({ 0.0f, y, w, 30.0f }, 4.0f);
                    }
                    g.setColour (s == current ? Theme::Colours::pinkLight : juce::Colours::white);
                    g.drawText (utf8 (Scales::scaleNames[(size_t) s]), juce::Rectangle<float> (10.0f, y, std::max (w - 20.0f, 0.0f), 30.0f),
                                juce::Justification::centredLeft, true);
                    // The 13 px tick is centred in the 30 px row, (30 - 13) / 2 = 8.5, and ends 10
                    // px from the right edge, matching the text's left margin.
                    if (s == current)
                        Icons::draw (g, Icon::check, { w - 23.0f, y + 8.5f, 13.0f, 13.0f }, Theme::Colours::pink);
                }
            }

            ScaleMenu& menu;
            int hoveredRow = -1;
        };

        explicit ScaleMenu (LumoraProcessor& p) : Menu (p)
        {
            viewport.setScrollBarsShown (true, false, false, false);
            viewport.setScrollBarThickness (6);
            viewport.getVerticalScrollBar().setColour (juce::ScrollBar::thumbColourId,
                                                       juce::Colours::white.withAlpha ((juce::uint8) 0x40));
            // False leaves ownership with this menu: the list is a member, and the viewport must
            // not delete it.
            viewport.setViewedComponent (&list, false);
            addAndMakeVisible (viewport);
        }

        void paint (juce::Graphics& g) override { paintMenuFrame (g, getLocalBounds().toFloat()); }

        // The 4 px inset leaves the frame visible around the list. At the full height of 458 the
        // viewport gets 450, just the list's height, so nothing needs to scroll.
        void resized() override
        {
            viewport.setBounds (4, 4, std::max (getWidth() - 8, 0), std::max (getHeight() - 8, 0));
            viewport.setViewPosition (0, 0);
        }

        // Declared before the viewport so that it is destroyed after it; the viewport still refers
        // to the list while being torn down.
        List list { *this };
        juce::Viewport viewport;
    };
} // namespace

KeyScaleFields::KeyScaleFields (UIHost& h) : host (h), processor (h.getProcessor())
{
    processor.parameters.addParameterListener ("key", this);
    processor.parameters.addParameterListener ("scale", this);
}

// Both registrations must be undone here, or the parameter tree would go on calling a destroyed
// listener.
KeyScaleFields::~KeyScaleFields()
{
    processor.parameters.removeParameterListener ("key", this);
    processor.parameters.removeParameterListener ("scale", this);
}

int KeyScaleFields::currentKey() const { return keyOf (processor); }
int KeyScaleFields::currentScale() const { return scaleOf (processor); }
// Derived from the live scale on each call, so a scale set by the menu, the wheel or the host
// enables or disables the key without a flag to keep in step.
bool KeyScaleFields::keyDisabled() const { return currentScale() == Scales::chromatic; }

// The boxes fill the bottom 30 px: the key is 86 wide, then comes an 8 px gap, and the scale takes
// the rest. At a width of 200 the scale box is 106 wide. A value other than keyField gets the
// scale box.
juce::Rectangle<int> KeyScaleFields::fieldBounds (int field) const
{
    const int y0 = getHeight() - 30;
    if (field == keyField)
        return { 0, y0, 86, 30 };
    return { 94, y0, std::max (getWidth() - 94, 0), 30 };
}

// Must agree with fieldBounds: x = 85 is the key, 90 falls in the gap and gives none, 94 is the
// scale. The captions above the boxes give none too. A disabled key is still reported, so that
// hovering can explain why it is disabled; callers check keyDisabled themselves.
int KeyScaleFields::fieldAt (juce::Point<int> p) const
{
    const int y0 = getHeight() - 30;
    if (p.y < y0 || p.y >= getHeight())
        return none;
    if (p.x >= 0 && p.x <= 85)
        return keyField;
    if (p.x >= 94 && p.x < getWidth())
        return scaleField;
    return none;
}

void KeyScaleFields::setHelpFor (int field)
{
    const auto dot = utf8 (" \u00b7 ");
    if (field == scaleField)
        host.setHelp ("Scale" + dot + "Click to choose, or scroll to step through scales");
    else if (field == keyField && ! keyDisabled())
        host.setHelp ("Key " + utf8 (Scales::keyNames[(size_t) currentKey()]) + dot
                      + "Click to choose, or scroll to step through keys");
    else if (field == keyField)
        host.setHelp ("Key" + dot + "Not used with the Chromatic scale");
    else
        host.setHelp ({});
}

void KeyScaleFields::mouseMove (const juce::MouseEvent& e)
{
    const int field = fieldAt (e.getPosition());
    if (field != hoveredField)
    {
        hoveredField = field;
        repaint();
        setHelpFor (field);
    }
    // Worked out on each move, not just when the field changes, because the key can become
    // disabled while the pointer stays over it.
    const bool pointing = field == scaleField || (field == keyField && ! keyDisabled());
    setMouseCursor (pointing ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
}

void KeyScaleFields::mouseExit (const juce::MouseEvent&)
{
    hoveredField = none;
    repaint();
    host.setHelp ({});
}

void KeyScaleFields::mouseUp (const juce::MouseEvent& e)
{
    if (! isClick (e))
        return;
    const int field = fieldAt (e.getPosition());
    if (field == keyField && ! keyDisabled())
        openMenuFor (keyField);
    else if (field == scaleField)
        openMenuFor (scaleField);
}

// Small wheel movements add up until they reach 0.12. Three events of 0.05 make 0.15, so the third
// steps once and leaves 0.03. One event of 0.5 gives n = 4 and leaves 0.02, yet still moves one
// step. A positive delta goes back to the previous entry. Over a disabled key the movement is used
// up without effect.
void KeyScaleFields::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    const int field = fieldAt (e.getPosition());
    if (field == none)
        return;
    wheelRemainder += wheel.deltaY;
    const int n = (int) (wheelRemainder / 0.12f);
    if (n == 0)
        return;
    wheelRemainder -= (float) n * 0.12f;
    // One step per event, however far a fast wheel went.
    const int direction = n > 0 ? -1 : 1;
    if (field == keyField)
    {
        // Adding 12 keeps the left side of % from going negative: stepping back from key 0 gives
        // (0 - 1 + 12) % 12 = 11.
        if (! keyDisabled())
            chooseKey (processor, (currentKey() + direction + 12) % 12);
    }
    else
    {
        // Steps follow the menu's order, not the scale numbers, so the wheel and the list agree.
        // From the last row, (14 + 1 + 15) % 15 = 0 wraps to the first.
        const int p = Scales::menuPositionOf (currentScale());
        chooseScale (processor, Scales::scaleMenuOrder[(size_t) ((p + direction + 15) % 15)]);
    }
    // The help names the key: it follows the step at once.
    setHelpFor (field);
}

void KeyScaleFields::openMenuFor (int field)
{
    const int y0 = getHeight() - 30;
    // Each opening takes a new number, which its deleted callback remembers. If the key menu
    // opened as 1 goes after the scale menu took 2, the numbers differ and the scale field keeps
    // its mark.
    const int generation = ++menuGeneration;
    // The callbacks live in the menu, which may outlast this component; the safe pointer then
    // reads as null and they do nothing.
    juce::Component::SafePointer<KeyScaleFields> self (this);
    auto done = [self] {
        if (self != nullptr)
        {
            self->host.closePopup();
            self->openField = none;
            self->repaint();
        }
    };
    // However the popup goes (a choice, a click outside, another popup), its field loses the open
    // mark.
    auto deleted = [self, generation] {
        if (self != nullptr && self->menuGeneration == generation && self->openField != none)
        {
            self->openField = none;
            self->repaint();
        }
    };

    if (field == keyField)
    {
        auto menu = std::make_unique<KeyMenu> (processor);
        menu->setSize (228, 152);
        menu->onDone = done;
        menu->onDeleted = deleted;
        host.showPopup (std::move (menu), host.toWindow (*this, { 0, y0 + 30 + 4 }));
    }
    else
    {
        const int fieldWidth = fieldBounds (scaleField).getWidth();
        // The anchor is the field's bottom right corner plus 4 px; subtracting the menu's width of
        // 190 below lines up their right edges.
        const auto anchor = host.toWindow (*this, { 94 + fieldWidth, y0 + 30 + 4 });
        const int room = std::max (host.windowArea().getBottom() - anchor.y, 200);
        auto menu = std::make_unique<ScaleMenu> (processor);
        // Stops 40 px short of the window's bottom and at most at 458, the 450 px list plus its
        // insets. With 300 px of room the menu is 260 high and scrolls; the minimum room of 200
        // keeps it at least 160 high.
        menu->setSize (190, std::min (room - 40, 458));
        menu->onDone = done;
        menu->onDeleted = deleted;
        host.showPopup (std::move (menu), { anchor.x - 190, anchor.y });
    }
    openField = field;
    repaint();
}

void KeyScaleFields::parameterChanged (const juce::String&, float) { parameterMoved.store (true, std::memory_order_relaxed); }

void KeyScaleFields::refreshFromParameters()
{
    // Reads and clears the flag in one step, so a change arriving during the work below raises it
    // again for the next call.
    if (parameterMoved.exchange (false, std::memory_order_relaxed))
    {
        repaint();
        // A key set elsewhere (automation, MIDI, another window) while the pointer rests here.
        if (hoveredField != none)
            setHelpFor (hoveredField);
    }
}

void KeyScaleFields::paint (juce::Graphics& g)
{
    const bool chromatic = keyDisabled();
    const int y0 = getHeight() - 30;
    for (const int field : { (int) keyField, (int) scaleField })
    {
        const auto box = fieldBounds (field).toFloat();
        // One factor dims the whole disabled key field. It is one of two constants, so the exact
        // comparison with 1.0f below is reliable.
        const float l = field == keyField && chromatic ? 0.4f : 1.0f;
        const bool enabled = l == 1.0f;

        g.setFont (Theme::font (700, 11.0f, 0.2f));
        g.setColour (juce::Colours::white.withAlpha (0.9f * l));
        // Captions take the top 14 px and boxes the bottom 30, so a component lower than 44 px
        // would have them overlap.
        g.drawText (field == keyField ? "Key" : "Scale", juce::Rectangle<float> (box.getX(), 0.0f, box.getWidth(), 14.0f),
                    juce::Justification::centredLeft, true);

        const bool active = enabled && (openField == field || hoveredField == field);
        const auto fill = active ? Theme::Colours::raised2 : Theme::Colours::raised;
        g.setColour (fill.withMultipliedAlpha (l));
        g.fillRoundedRectangle (box, 5.0f);

        if (enabled && openField == field)
        {
            g.setColour (Theme::Colours::pink);
            g.drawRoundedRectangle ({ box.getX() + 0.75f, box.getY() + 0.75f, std::max (box.getWidth() - 1.5f, 0.0f),
                                      std::max (box.getHeight() - 1.5f, 0.0f) },
                                    5.0f, 1.5f);
        }

        const auto text = field == keyField ? (chromatic ? utf8 ("\u2013") : utf8 (Scales::keyNames[(size_t) currentKey()]))
                                            : utf8 (Scales::scaleNames[(size_t) currentScale()]);
        g.setFont (Theme::font (700, 13.0f, 0.2f));
        g.setColour (juce::Colours::white.withAlpha (l));
        // The 25 px kept free at the right make room for the chevron: in the key box text runs
        // from 11 to 61, and the chevron starts at 67.
        g.drawText (text,
                    juce::Rectangle<float> (box.getX() + 11.0f, (float) y0,
                                            std::max (std::max (box.getWidth() - 11.0f, 0.0f) - 25.0f, 0.0f), 30.0f),
                    juce::Justification::centredLeft, true);

        Icons::draw (g, Icon::chevronDown, { box.getRight() - 19.0f, (float) y0 + 12.0f, 10.0f, 6.0f },
                     juce::Colours::white.withAlpha (0.8f * l));
    }
}
} // namespace Lumora
