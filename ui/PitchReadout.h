#pragma once
// The detected input pitch before correction: the nearest note with its octave and a meter of
// the deviation in cents. It only draws; the window's tick smooths the processor's pitch into
// the members below and repaints the readout when what it shows changes.
#include <array>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Lumora
{
class UIHost;

class PitchReadout : public juce::Component
{
public:
    struct Reading
    {
        bool visible = false;
        int note = 0;       // MIDI note number
        float cents = 0.0f; // −100..100; a whole number in `shown`

        bool operator== (const Reading&) const = default;
    };

    explicit PitchReadout (UIHost& host);

    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

    juce::String helpText() const;

    // "C♯" and 4 for note 61.
    static juce::String noteName (int note);
    static int octaveOf (int note);

    // Written by the window's tick only.
    std::array<float, 5> recent {};
    int recentCount = 0;
    int recentNext = 0;
    float smoothed = 0.0f;
    double lastTickTime = -1.0;
    double lastPitchTime = -1.0;
    Reading current;
    Reading shown; // what paint and helpText use

private:
    UIHost& host;

    JUCE_DECLARE_NON_COPYABLE (PitchReadout)
};
} // namespace Lumora
