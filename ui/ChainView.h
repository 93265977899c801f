#pragma once
// The five stages of the processing chain as round switches joined by level bars that move with
// the chain's level. A click bypasses a stage or turns it back on; hovering one shows its state
// in the footer and, after a pause, a tip that points to the desktop application.
#include <atomic>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace Lumora
{
class UIHost;
class LumoraProcessor;

class ChainView : public juce::Component, private juce::AudioProcessorValueTreeState::Listener, private juce::Timer
{
public:
    static constexpr int tipDelayMs = 450;
    static constexpr int tipReachMs = 300;
    static constexpr int frameMs = 90;

    explicit ChainView (UIHost& host);
    ~ChainView() override;

    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

    int moduleAt (juce::Point<float> p) const;
    void hideTipUnlessReached();

    // Message thread, from the window's tick: repaints when a switch moved since the last call
    // (the listener only raises a flag; it may run on the audio thread).
    void refreshFromParameters();

    bool isBypassed (int module) const;
    juce::String helpFor (int module) const;
    float modulePitch() const { return ((float) getWidth() - 140.0f) / 4.0f + 28.0f; }
    int getHoveredModule() const { return hoveredModule; }

    // Bar height factor of bar k of the connector into module i at animation frame n: a hash, so
    // that a repaint between frames draws the same bars.
    static float barNoise (unsigned int n, int k, int i);

    float chainLevel = -100.0f;         // dB before the output level, written by the window's tick
    unsigned int animationFrame = 0;    // advanced by the 90 ms timer

private:
    void parameterChanged (const juce::String&, float) override;
    void timerCallback() override;

    UIHost& host;
    LumoraProcessor& processor;
    int hoveredModule = -1;
    std::atomic<bool> parameterMoved { false };

    JUCE_DECLARE_NON_COPYABLE (ChainView)
};
} // namespace Lumora
