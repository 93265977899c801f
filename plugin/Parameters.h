#pragma once
// The ten host parameters: key and scale of the correction, its strength and speed, the output
// level and one bypass switch per module of the effect chain.
#include <array>

#include <juce_audio_processors/juce_audio_processors.h>

namespace Lumora
{
namespace ParamIDs
{
    inline constexpr const char* key = "key";
    inline constexpr const char* scale = "scale";
    inline constexpr const char* strength = "strength";
    inline constexpr const char* speed = "speed";
    inline constexpr const char* output = "output";

    // The five switches in module order: FX, compressor, equaliser, echo, reverb. On means bypassed.
    inline constexpr std::array<const char*, 5> bypass { "bypass_fx", "bypass_comp", "bypass_eq", "bypass_echo",
                                                         "bypass_reverb" };
} // namespace ParamIDs

// Short module names, in the order of ParamIDs::bypass.
inline constexpr std::array<const char*, 5> moduleNames { "FX", "Comp", "EQ", "Echo", "Reverb" };

// The output range's skew puts −12 dB at the middle of the normalised range.
inline constexpr float outputMinDb = -60.5f;
inline constexpr float outputMaxDb = 9.0f;
inline constexpr float outputSkew = 1.9266772f;

// The ten parameters in the order the host sees them.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

// The output level as text: one decimal, a real minus sign, "+" above zero, "−∞" below −60 dB
// (where the output is muted). No unit.
juce::String formatOutputDb (float decibels);

// The processor's parameter state ("LumoraState", no undo manager) with the one setter the rest
// of the plug-in uses.
class Parameters : public juce::AudioProcessorValueTreeState
{
public:
    static constexpr const char* stateType = "LumoraState";

    explicit Parameters (juce::AudioProcessor& owner);

    // Plain value: choice index, 0/1 for a switch, the unit of a float. Clamped and snapped by the
    // parameter's range; an unknown id and a change under 1e-6 (normalised) do nothing. With
    // gesture the change is wrapped in a host change gesture. Message thread (or the host's
    // state-restore thread), never the audio thread.
    void set (const juce::String& id, float value, bool gesture = false);

    // The same on any parameter state.
    static void set (juce::AudioProcessorValueTreeState& state, const juce::String& id, float value, bool gesture);
};
} // namespace Lumora
