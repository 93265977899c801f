#include "PanelOverlay.h"

namespace Lumora
{
PanelOverlay::PanelOverlay (UIHost& h, Panel p) : host (h), panel (p)
{
    setWantsKeyboardFocus (false);
}

void PanelOverlay::paint (juce::Graphics& g) { g.fillAll (juce::Colours::black.withAlpha ((juce::uint8) 0xb2)); }

void PanelOverlay::mouseUp (const juce::MouseEvent& e)
{
    // Only a release on the backdrop itself; this call deletes the overlay, so nothing follows it.
    if (e.originalComponent == this)
        host.openPanel (Panel::none);
}
} // namespace Lumora
