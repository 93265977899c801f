#pragma once
// The key and scale fields of the controls column. A click opens a chooser popup (a grid of the
// twelve keys, a list of the fifteen scales); the wheel steps through keys or scales. Changes go
// through Parameters::set in a host change gesture and are reported to analytics. The key field
// is disabled while the scale is Chromatic.
#include <atomic>
#include <functional>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace Lumora
{
class UIHost;
class LumoraProcessor;

class KeyScaleFields : public juce::Component, private juce::AudioProcessorValueTreeState::Listener
{
public:
    enum Field
    {
        none = 0,
        keyField = 1,
        scaleField = 2,
    };

    explicit KeyScaleFields (UIHost& host);
    ~KeyScaleFields() override;

    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;

    void openMenuFor (int field);

    // Message thread, from the window's tick: repaints when key or scale changed since the last
    // call (the listener only raises a flag; it may run on the audio thread).
    void refreshFromParameters();

    int fieldAt (juce::Point<int> p) const;
    juce::Rectangle<int> fieldBounds (int field) const;
    int currentKey() const;   // 0..11
    int currentScale() const; // 0..14
    bool keyDisabled() const;

    int getHoveredField() const { return hoveredField; }
    int getOpenField() const { return openField; }
    float getWheelRemainder() const { return wheelRemainder; }

private:
    void parameterChanged (const juce::String&, float) override;
    void setHelpFor (int field);

    UIHost& host;
    LumoraProcessor& processor;
    int hoveredField = none;
    int openField = none;
    float wheelRemainder = 0.0f;
    int menuGeneration = 0; // which popup may still clear the open mark
    std::atomic<bool> parameterMoved { false };

    JUCE_DECLARE_NON_COPYABLE (KeyScaleFields)
};
} // namespace Lumora
