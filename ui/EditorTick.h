#pragma once
// The window's 33 ms bridge from the audio thread's measurements to the views: output peaks into
// the meters, the clip light, the smoothed input pitch for the readout, the chain's level, the
// edited state of the loaded preset, and repaints of the views whose parameters moved (their
// listeners only raise flags, since hosts change parameters on the audio thread).
#include <functional>

#include <juce_core/juce_core.h>

namespace Lumora
{
class LumoraProcessor;
class UIHost;
class OutputStrip;
class ControlsColumn;

class EditorTick
{
public:
    static constexpr int periodMs = 33;
    static constexpr float meterFallDb = 0.7f;
    static constexpr juce::uint32 clipHoldMs = 3000;

    EditorTick (LumoraProcessor& processor, UIHost& host, OutputStrip& strip, ControlsColumn& controls);

    // One tick. Returns true when the edited state changed (the window then refreshes its header).
    bool run();

    // Whether the loaded preset moved away from its defaults, as of the last tick.
    bool isEdited() const { return edited; }

    // The preset counts as edited when a knob is more than this from its default or a module's
    // switch differs from the preset's.
    static constexpr float editedTolerance = 0.002f;

    // Clocks, replaceable for tests: the wrapping 32-bit millisecond counter (clip light) and the
    // high-resolution time in seconds (pitch smoothing).
    std::function<juce::uint32()> milliseconds = [] { return juce::Time::getMillisecondCounter(); };
    std::function<double()> seconds = [] { return juce::Time::getMillisecondCounterHiRes() / 1000.0; };

private:
    void updatePitch (float pitch, double t);
    bool computeEdited() const;

    LumoraProcessor& processor;
    UIHost& host;
    OutputStrip& strip;
    ControlsColumn& controls;
    bool edited = false;
};
} // namespace Lumora
