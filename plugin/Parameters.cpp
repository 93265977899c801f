/*
 * Builds the host parameter layout, formats the output level and provides the setter for plain
 * values. The constructor passes the layout to the JUCE state it derives from. Both set overloads
 * end in the static one, which converts the value to the normalised range and notifies the host
 * only when it differs from the current one.
 */
#include "Parameters.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace Lumora
{
namespace
{
    // juce::String's constructor from a plain char pointer expects ASCII, so literals with sharps,
    // flats or other such signs are decoded here.
    juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

    // In the order of the engine's key and scale tables: the index goes to the engine unchanged.
    juce::StringArray keyNames()
    {
        // One semitone per index, starting at C: 0 is C, 9 is A, 11 is B.
        return { "C",
                 utf8 ("C\u266F/D\u266D"),
                 "D",
                 utf8 ("D\u266F/E\u266D"),
                 "E",
                 "F",
                 utf8 ("F\u266F/G\u266D"),
                 "G",
                 utf8 ("G\u266F/A\u266D"),
                 "A",
                 utf8 ("A\u266F/B\u266D"),
                 "B" };
    }

    juce::StringArray scaleNames()
    {
        // The position is the meaning: a name inserted at index 7 would move Chromatic to 8, and
        // the engine would receive the wrong scale for it.
        return { "Major",      "Minor",           "Major Pentatonic",  "Minor Pentatonic", "Blues",
                 "Harmonic Minor", "Whole Tone",  "Chromatic",         "Just Intonation",  "Mixolydian",
                 "Dorian",     "Phrygian Dominant", "Phrygian",        "Lydian",           "Just Intonation Minor" };
    }

    // The ignored int is the maximum text length JUCE passes to such functions.
    juce::String twoDecimals (float value, int) { return juce::String (value, 2); }

    std::unique_ptr<juce::AudioParameterFloat> unitFloat (const char* id, const char* name)
    {
        // An interval of 0 means no snapping and a skew of 1 means linear, so the plain and the
        // normalised value are the same number. The 1 beside the id is JUCE's parameter version
        // hint.
        return std::make_unique<juce::AudioParameterFloat> (
            juce::ParameterID { id, 1 }, name, juce::NormalisableRange<float> (0.0f, 1.0f, 0.0f, 1.0f), 1.0f,
            juce::AudioParameterFloatAttributes().withStringFromValueFunction (twoDecimals));
    }
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    std::vector<std::unique_ptr<juce::RangedAudioParameter>> params;
    params.push_back (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { ParamIDs::key, 1 }, "Key",
                                                                    keyNames(), 0));
    params.push_back (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { ParamIDs::scale, 1 },
                                                                    "Scale", scaleNames(), 0));
    params.push_back (unitFloat (ParamIDs::strength, "Strength"));
    params.push_back (unitFloat (ParamIDs::speed, "Speed"));
    // JUCE raises the proportion of the range to the power of the skew. For -12 dB that is 48.5 /
    // 69.5, about 0.698, and 0.698 to the power 1.9267 is about 0.5.
    params.push_back (std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { ParamIDs::output, 1 }, "Output",
        juce::NormalisableRange<float> (outputMinDb, outputMaxDb, 0.0f, outputSkew), 0.0f,
        juce::AudioParameterFloatAttributes()
            .withLabel ("dB")
            .withStringFromValueFunction ([] (float v, int) { return formatOutputDb (v); })));

    // One index reads both tables, so ids and names must stay in the same order.
    for (size_t i = 0; i < ParamIDs::bypass.size(); ++i)
        params.push_back (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ParamIDs::bypass[i], 1 },
                                                                      juce::String (moduleNames[i]) + " Bypass",
                                                                      false));
    return { params.begin(), params.end() };
}

juce::String formatOutputDb (float v)
{
    static const juce::String minus = juce::String::fromUTF8 ("\u2212");
    // The comparison is strict: -60.0 is still printed as a number, while -60.2 gives the infinity
    // text.
    if (v < -60.0f)
        return minus + juce::String::fromUTF8 ("\u221E");

    // Tenths, halves away from zero, in single precision.
    const float r = std::round (v * 10.0f) / 10.0f;
    char digits[64];
    std::snprintf (digits, sizeof digits, "%.1f", static_cast<double> (std::fabs (r)));
    // The sign is taken from the rounded value, so 0.04 and -0.04 both print "0.0": the first
    // rounds to zero, the second to negative zero, which is neither above nor below 0, and fabs
    // has removed its sign.
    if (r > 0.0f)
        return "+" + juce::String (digits);
    if (r < 0.0f)
        return minus + juce::String (digits);
    return juce::String (digits);
}

Parameters::Parameters (juce::AudioProcessor& owner)
    : juce::AudioProcessorValueTreeState (owner, nullptr, stateType, createParameterLayout())
{
}

void Parameters::set (const juce::String& id, float value, bool gesture)
{
    set (*this, id, value, gesture);
}

void Parameters::set (juce::AudioProcessorValueTreeState& state, const juce::String& id, float value, bool gesture)
{
    auto* param = state.getParameter (id);
    // A value that is no number (a damaged saved state) would reach the host as NaN.
    if (param == nullptr || ! std::isfinite (value))
        return;

    // Converting first applies the parameter's snapping, so a value that snaps to the current
    // choice counts as no change and the host hears nothing.
    const float target = param->convertTo0to1 (value);
    if (std::abs (param->getValue() - target) < 1e-6f)
        return;

    // The early returns all lie above this point, so a gesture that is begun is also ended, and no
    // empty gesture is sent.
    if (gesture)
        param->beginChangeGesture();
    param->setValueNotifyingHost (target);
    if (gesture)
        param->endChangeGesture();
}
} // namespace Lumora
