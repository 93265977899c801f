#pragma once
// The column of performance controls between the browser and the output strip: the pitch
// readout and the key and scale fields on the top panel, the strength and speed knobs on the
// middle one, the effect chain on the bottom one; compact when the window's body is short.
#include <juce_gui_basics/juce_gui_basics.h>

#include "ChainView.h"
#include "KeyScaleFields.h"
#include "Knob.h"
#include "PitchReadout.h"

namespace Lumora
{
class UIHost;

class ControlsColumn : public juce::Component
{
public:
    explicit ControlsColumn (UIHost& host);
    ~ControlsColumn() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    void setCompact (bool shouldBeCompact);
    bool isCompact() const { return compact; }

    // Message thread, from the window's tick: repaints the views whose parameters moved.
    void refreshFromParameters();

    PitchReadout readout;
    KeyScaleFields keyScale;
    Knob strengthKnob;
    Knob speedKnob;
    ChainView chainView;

    juce::Rectangle<float> topPanel, knobPanel, chainPanel;

private:
    bool compact = false;

    JUCE_DECLARE_NON_COPYABLE (ControlsColumn)
};
} // namespace Lumora
