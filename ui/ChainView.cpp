/*
 * Hovering, clicking and drawing for the bypass switches, tied together by hoveredModule and the
 * bypass parameters. A pointer move finds the stage under it, stores it in hoveredModule, updates
 * the help text and starts a delayed callback that shows the ChainTip card if that stage is still
 * hovered. A click writes the bypass parameter. Parameter changes come back through the listener
 * as a flag, which refreshFromParameters() turns into a repaint. The timer advances the frame
 * number that seeds the bar heights, and paint() reads the state afresh on each call.
 */
#include "ChainView.h"

#include <cmath>

#include "Analytics.h"
#include "Click.h"
#include "Icons.h"
#include "Parameters.h"
#include "PluginProcessor.h"
#include "Theme.h"
#include "UIHost.h"

namespace Lumora
{
namespace
{
    // Stage names as sent to track(), indexed by module number. The order has to match
    // ParamIDs::bypass and the icon table in paint().
    constexpr const char* lowerNames[] = { "fx", "comp", "eq", "echo", "reverb" };

    juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }
    juce::Colour white (int alpha) { return juce::Colours::white.withAlpha ((juce::uint8) alpha); }

    // The card that offers the desktop application for detailed editing.
    class ChainTip : public juce::Component
    {
    public:
        // The 170 by 66 size is repeated in paint() and in the placement arithmetic of
        // ChainView::mouseMove, so the three must change together.
        explicit ChainTip (UIHost& h) : host (h) { setSize (170, 66); }

        static juce::String linkText() { return utf8 ("Tesmar Brevant \u203a"); }

        // A size carried in a point: x is the caption's width plus 2 pixels of slack, y is the
        // line height. The font must be the one paint() uses for the link, or the clickable area
        // drifts from the text.
        juce::Point<float> link() const
        {
            return { Theme::font (700, 11.0f, 0.2f).getStringWidthFloat (linkText()) + 2.0f, 15.0f };
        }

        juce::Rectangle<float> linkArea() const
        {
            const auto size = link();
            return { 11.0f, 41.0f, size.x, size.y };
        }

        void mouseMove (const juce::MouseEvent& e) override
        {
            linkHovered = linkArea().contains (e.position);
            setMouseCursor (linkHovered ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
            repaint();
        }

        // Once the pointer has reached the card, leaving it is what closes it; the check in
        // hideTipUnlessReached() runs just once and has passed by then.
        void mouseExit (const juce::MouseEvent&) override { host.hideTip(); }

        // A release on the link, without a drag, opens the desktop application's page.
        void mouseUp (const juce::MouseEvent& e) override
        {
            if (linkArea().contains (e.position) && isClick (e))
                host.openBrevantLink ("chain_tip");
        }

        void paint (juce::Graphics& g) override
        {
            const juce::Rectangle<float> card (0.0f, 0.0f, 170.0f, 66.0f);
            Theme::drawShadow (g, card);
            g.setColour (Theme::Colours::raised2);
            g.fillRoundedRectangle (card, 5.0f);
            g.setColour (white (0x1f));
            g.drawRoundedRectangle (card.reduced (0.5f), 5.0f, 1.0f);

            const auto left = juce::Justification::centredLeft;
            g.setFont (Theme::font (700, 11.0f, 0.2f));
            g.setColour (juce::Colours::white);
            g.drawText ("Bypass here.", juce::Rectangle<float> (11.0f, 9.0f, 150.0f, 14.0f), left, true);
            g.setFont (Theme::font (500, 11.0f, 0.2f));
            g.setColour (white (0xbf));
            g.drawText ("Edit every parameter in", juce::Rectangle<float> (11.0f, 26.0f, 150.0f, 15.0f), left, true);
            g.setFont (Theme::font (700, 11.0f, 0.2f));
            g.setColour (Theme::Colours::pinkLight);
            g.drawText (linkText(), linkArea(), left, true);
            // The underline takes off the 2 pixels of slack that link() adds, so it ends with the
            // text.
            if (linkHovered)
                g.fillRect (juce::Rectangle<float> (11.0f, 54.0f, link().x - 2.0f, 1.0f));
        }

        UIHost& host;
        bool linkHovered = false;
    };
} // namespace

float ChainView::barNoise (unsigned int n, int k, int i)
{
    // The absolute value keeps the product at zero or above, so taking off its floor leaves a
    // fraction from 0 up to but not including 1. The large factor makes neighbouring inputs give
    // unrelated fractions.
    const float v = std::abs (std::sin ((float) n * 12.9898f + (float) k * 78.233f + (float) i * 37.719f)) * 43758.547f;
    return v - std::floor (v);
}

ChainView::ChainView (UIHost& h) : host (h), processor (h.getProcessor())
{
    for (auto* id : ParamIDs::bypass)
        processor.parameters.addParameterListener (id, this);
    startTimer (frameMs);
}

ChainView::~ChainView()
{
    // The timer and the listeners must be gone before the members are destroyed, since both call
    // back into this object. The ids are the same as those registered in the constructor.
    stopTimer();
    for (auto* id : ParamIDs::bypass)
        processor.parameters.removeParameterListener (id, this);
}

// The parameter stores bypass, not on: 0.5 and above means the stage is off. The module must be 0
// to 4, so the -1 of moduleAt() has to be filtered out first.
bool ChainView::isBypassed (int module) const { return processor.raw.bypass[(size_t) module]->load() >= 0.5f; }

int ChainView::moduleAt (juce::Point<float> p) const
{
    const float e = modulePitch();
    for (int i = 0; i < 5; ++i)
    {
        // The hit box is wider than the 28 pixel circle by 2 pixels on each side and reaches down
        // over the label. At a width of 400 the pitch is 260 / 4 + 28 = 93, so stage 1 answers
        // from x = 91 up to but not including 123. The bars between stages give -1.
        const float x = (float) i * e - 2.0f;
        if (p.x >= x && p.x < x + 32.0f && p.y >= 19.0f && p.y < 69.0f)
            return i;
    }
    return -1;
}

// The text reflects the switch at the moment of the call, so it has to be built again after a
// click.
juce::String ChainView::helpFor (int module) const
{
    const bool off = isBypassed (module);
    const auto dot = utf8 (" \u00b7 ");
    const juce::String action = juce::String ("Click to ") + (off ? "turn on" : "bypass");
    if (module == 0)
        return "FX" + dot + "The main Tesmar effect" + dot + action;
    return juce::String (moduleNames[(size_t) module]) + dot + (off ? "Bypassed" : "On") + dot + action;
}

void ChainView::mouseMove (const juce::MouseEvent& e)
{
    const int i = moduleAt (e.position);
    // Moves within one stage stop here, so the tip's delay counts from entering the stage and is
    // not restarted by small movements.
    if (i == hoveredModule)
        return;
    hoveredModule = i;
    repaint();
    setMouseCursor (i >= 0 ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    if (i < 0)
    {
        host.setHelp ({});
        hideTipUnlessReached();
        return;
    }

    host.hideTip();
    // The callback can fire after the view is gone, hence the safe pointer, or after the pointer
    // has gone elsewhere, hence the comparison with the stage captured here.
    juce::Component::SafePointer<ChainView> self (this);
    juce::Timer::callAfterDelay (tipDelayMs, [self, i] {
        if (self == nullptr || self->hoveredModule != i)
            return;
        const float x = (float) i * self->modulePitch();
        // The card is centred on the circle of the middle stages, but aligned near the outer edge
        // of the first and last so that it stays over the column. At a width of 400, stage 2 has x
        // = 186 and tx = 186 + 14 - 85 = 115; stage 4 has x = 372 and tx = 234, which puts the
        // card's right edge at 404.
        const float tx = i == 0 ? x - 4.0f : i == 4 ? x + 28.0f + 4.0f - 170.0f : x + 14.0f - 85.0f;
        auto tip = std::make_unique<ChainTip> (self->host);
        // The y of 17 - 66 places the card above the view with its bottom edge at 17, 2 pixels
        // over the top of the hit boxes.
        self->host.showTip (std::move (tip), self->host.toWindow (*self, { (int) tx, 17 - 66 }));
    });
    host.setHelp (helpFor (i));
}

void ChainView::mouseExit (const juce::MouseEvent&)
{
    // This also cancels a tip still waiting for its delay, because the callback compares against
    // this value.
    hoveredModule = -1;
    repaint();
    host.setHelp ({});
    hideTipUnlessReached();
}

// The pointer crosses a small gap between a stage and its card, so hiding at once would make the
// link unreachable. After the delay the tip goes only if no stage is hovered and the pointer is
// not over the tip.
void ChainView::hideTipUnlessReached()
{
    juce::Component::SafePointer<ChainView> self (this);
    juce::Timer::callAfterDelay (tipReachMs, [self] {
        if (self != nullptr && self->hoveredModule == -1 && ! self->host.isMouseOverTip())
            self->host.hideTip();
    });
}

void ChainView::mouseUp (const juce::MouseEvent& e)
{
    const int i = moduleAt (e.position);
    if (i < 0 || ! isClick (e))
        return;
    // Read before the write, because it serves twice: a stage that was off gets bypass 0 and is
    // reported with on = true.
    const bool wasOff = isBypassed (i);
    processor.parameters.set (ParamIDs::bypass[(size_t) i], wasOff ? 0.0f : 1.0f, true);
    track ("module_bypass", juce::NamedValueSet { { "module", lowerNames[i] }, { "on", wasOff } });
    // Forgetting the hovered stage gets mouseMove() past its early return, so it rebuilds the help
    // text for the new state, hides the tip and starts the delay again.
    hoveredModule = -1;
    mouseMove (e);
}

void ChainView::parameterChanged (const juce::String&, float) { parameterMoved.store (true, std::memory_order_relaxed); }

void ChainView::refreshFromParameters()
{
    // Reading and clearing in one step means a change that arrives just afterwards raises the flag
    // again for the next call. Relaxed order is enough, as the flag hands over no other data.
    if (parameterMoved.exchange (false, std::memory_order_relaxed))
        repaint();
}

void ChainView::timerCallback()
{
    ++animationFrame;
    repaint();
}

void ChainView::paint (juce::Graphics& g)
{
    static constexpr Icon icons[] = { Icon::waveform, Icon::slash, Icon::levels, Icon::voice, Icon::ring };
    static constexpr float iconSizes[] = { 13.0f, 12.0f, 12.0f, 13.0f, 13.0f };

    const float W = (float) getWidth();
    const float e = modulePitch();
    const auto left = juce::Justification::centredLeft;

    const auto titleFont = Theme::font (700, 11.0f, 0.2f);
    g.setFont (titleFont);
    g.setColour (white (0xe6));
    g.drawText ("Chain", juce::Rectangle<float> (0.0f, 0.0f, 40.0f, 16.0f), left, true);
    // Measured with the trailing space so that the hint starts one space after the title.
    const float t = titleFont.getStringWidthFloat ("Chain ");
    g.setFont (Theme::font (600, 11.0f, 0.2f));
    g.setColour (white (0x80));
    g.drawText ("(Click to bypass)", juce::Rectangle<float> (t + 1.0f, 0.0f, 140.0f, 16.0f), left, true);

    // Maps the level to 0 to 1: -42 dB and below give 0, -25 dB gives 0.5, -8 dB and above give 1.
    const float L = juce::jlimit (0.0f, 1.0f, (chainLevel + 42.0f) / 34.0f);
    const bool compOn = ! isBypassed (1);
    const auto labelFont = Theme::font (700, 10.0f, 0.2f);

    for (int i = 0; i < 5; ++i)
    {
        const float x = (float) i * e;
        if (i >= 1)
        {
            const float previous = (float) (i - 1) * e;
            // Each connector runs from the previous circle to this one with 2 pixels free at both
            // ends. At a pitch of 93 the gap is 93 - 28 - 4 = 61, shared by seven bars.
            const float gap = x - (previous + 28.0f) - 4.0f;
            const float u = previous + 28.0f + 2.0f;
            const float step = gap / 7.0f;
            // Connectors after the comp stage are drawn a tenth lower while that stage is on; the
            // one leading into it keeps full height.
            const float a = i == 1 || ! compOn ? 1.0f : 0.9f;
            g.setColour (Theme::Colours::pink);
            for (int k = 0; k < 7; ++k)
            {
                // Heights run from 2 pixels in silence to just under 20. With a = 1, L = 0.5 and a
                // noise of 0.5 the bar is 2 + 18 * 0.5 * 0.65 = 7.85 pixels high.
                const float h = 2.0f + 18.0f * a * L * (0.3f + 0.7f * barNoise (animationFrame, k, i));
                g.fillRoundedRectangle ({ u + step * ((float) k + 0.5f) - 1.0f, 37.0f - h / 2.0f, 2.0f, h }, 1.0f);
            }
        }

        const bool off = isBypassed (i);
        const auto c = off ? white (0x99) : juce::Colours::white;
        if (i == hoveredModule)
        {
            g.setColour (Theme::Colours::raised2);
            g.fillRoundedRectangle ({ x, 23.0f, 28.0f, 28.0f }, 14.0f);
        }
        g.setColour (c);
        g.drawEllipse ({ x + 1.0f, 24.0f, 26.0f, 26.0f }, 2.0f);
        const float z = iconSizes[i];
        Icons::draw (g, icons[i], juce::Rectangle<float> (z, z).withCentre ({ x + 14.0f, 37.0f }), c);
        if (off)
        {
            // The same line is drawn twice: the wide one in the panel's colour cuts a gap into the
            // circle and icon, the thin one is the visible slash. The first colour must match the
            // panel that ControlsColumn paints behind this view.
            const juce::Line<float> slash (x, 21.0f, x + 29.0f, 52.0f);
            g.setColour (Theme::Colours::panel);
            g.drawLine (slash, 6.5f);
            g.setColour (c);
            g.drawLine (slash, 2.2f);
        }

        const auto name = juce::String (moduleNames[(size_t) i]);
        const float w = labelFont.getStringWidthFloat (name) + 2.0f;
        float lx = x + 14.0f - w / 2.0f;
        // Keeps the outer labels inside the view. At a width of 400 a 40 pixel label on the last
        // stage would start at 366 and is pulled back to 360.
        lx = lx < 0.0f ? 0.0f : std::min (lx, W - w);
        g.setFont (labelFont);
        g.setColour (c);
        g.drawText (name, juce::Rectangle<float> (lx, 56.0f, w, 12.0f), juce::Justification::centred, true);
    }
}
} // namespace Lumora
