#pragma once
// The rotary control of a 0..1 parameter (strength, speed): drag, wheel and double-click edit the
// parameter through its object inside host change gestures; the arc and number show the value,
// a mark the loaded preset's default while hovered; Shift makes every adjustment ten times finer.
#include <atomic>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace Lumora
{
class UIHost;

class Knob : public juce::Component, private juce::AudioProcessorValueTreeState::Listener
{
public:
    Knob (UIHost& host, const juce::String& paramID, const juce::String& label);
    ~Knob() override;

    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;
    void modifierKeysChanged (const juce::ModifierKeys&) override;

    void updateHelp();

    // Message thread, from the window's tick: repaints (and refreshes the help while hot) when the
    // parameter changed since the last call. The listener itself only raises a flag, as it may run
    // on the audio thread.
    void refreshFromParameter();

    // The value as the knob prints it: 2 decimals unless that loses a third.
    static juce::String numberText (float value);

    float value() const; // current plain value, 0..1
    float defaultValue() const;
    juce::String helpText() const;
    bool isHot() const { return dragging || isMouseOver(); }
    bool isDragging() const { return dragging; }

    bool compact = false;

private:
    void parameterChanged (const juce::String&, float) override;
    void send (float plain);

    UIHost& host;
    juce::RangedAudioParameter* parameter = nullptr;
    juce::String paramID;
    juce::String label;
    bool dragging = false;
    float dragValue = 0.0f;
    int lastDragY = 0;
    std::atomic<bool> parameterMoved { false };

    JUCE_DECLARE_NON_COPYABLE (Knob)
};
} // namespace Lumora
