#pragma once
// The window's one modal overlay: a dimmed backdrop over the whole content, in front of every
// view and popup; a release on the backdrop closes it. The cards it centres arrive with the
// panels themselves.
#include <juce_gui_basics/juce_gui_basics.h>

#include "UIHost.h"

namespace Lumora
{
class PanelOverlay : public juce::Component
{
public:
    PanelOverlay (UIHost& host, Panel panel);

    Panel getPanel() const noexcept { return panel; }

    void paint (juce::Graphics& g) override;
    void mouseUp (const juce::MouseEvent& e) override;

private:
    UIHost& host;
    const Panel panel;

    JUCE_DECLARE_NON_COPYABLE (PanelOverlay)
};
} // namespace Lumora
