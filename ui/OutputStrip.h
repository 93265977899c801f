#pragma once
// The output level: stereo meters on a dB scale with a clip light above them, and a handle on the
// meters that drags, scrolls or double-clicks the "output" parameter (−60.5 to +9 dB). The
// window's tick feeds the meters and the clip light and repaints the strip.
#include <array>
#include <atomic>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace Lumora
{
class UIHost;

class OutputStrip : public juce::Component, private juce::AudioProcessorValueTreeState::Listener
{
public:
    static constexpr float meterTop = 45.0f;
    static constexpr float bottomPosition = 0.0585f; // where −60.5 dB sits

    explicit OutputStrip (UIHost& host);
    ~OutputStrip() override;

    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;

    void updateHelp();
    juce::String helpText() const;

    // Message thread, from the window's tick: whether the level moved since the last call (the
    // listener only raises a flag; it may run on the audio thread). The tick repaints anyway.
    bool takeParameterMoved() { return parameterMoved.exchange (false, std::memory_order_relaxed); }

    // Meter scale: percent of the meter length from the bottom, and back.
    static float p (float dB);
    static float dB (float percent);

    float meterLength() const;
    float yOf (float dB) const;
    float value() const; // the output level in dB

    // Written by the window's tick.
    std::array<float, 2> meterDb { -100.0f, -100.0f };
    bool clipLit = false;
    juce::uint32 lastClipTime = 0;

private:
    void parameterChanged (const juce::String&, float) override;
    void send (float decibels);
    bool isHot() const { return dragging || isMouseOver(); }

    UIHost& host;
    juce::RangedAudioParameter* parameter = nullptr;
    bool dragging = false;
    float dragPosition = 0.0f;
    float lastDragY = 0.0f;
    std::atomic<bool> parameterMoved { false };

    JUCE_DECLARE_NON_COPYABLE (OutputStrip)
};
} // namespace Lumora
