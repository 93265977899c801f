// The host parameters: layout, the output level's text, and Parameters::set with the
// notifications the host receives.
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Parameters.h"

namespace
{
// Tests the plug-in's parameters by attaching them to a minimal real juce::AudioProcessor and
// listening as a host would. The fixture registers a HostLog on the StateHolder, tests write
// through Parameters::set, then read back either the plain value or the recorded notifications.
// The log keeps growing until a test clears it, so each expected list covers everything since the
// last clear. The first test needs no processor and checks only the text of the output level.
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

// The least processor that can hold the parameter state.
class StateHolder : public juce::AudioProcessor
{
public:
    // Built with this processor as its owner; the parameters it creates are the ones
    // getParameters() lists for the layout test.
    Lumora::Parameters parameters { *this };

    const juce::String getName() const override { return "test"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
};

// What the host hears, in order: "begin", "change", "end" with the parameter's index.
struct HostLog : juce::AudioProcessorListener
{
    // Filled during the set call itself: the tests read it straight afterwards without running a
    // message loop.
    std::vector<juce::String> events;

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override
    {
        events.push_back ("change " + juce::String (index));
    }
    // Processor-wide changes are left out of the log, so the exact comparisons see parameter
    // traffic only.
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override
    {
        events.push_back ("begin " + juce::String (index));
    }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
    {
        events.push_back ("end " + juce::String (index));
    }
};

// The destructor body unregisters the listener before the members are destroyed, so the processor
// never holds a pointer to a dead log.
struct ParametersFixture : ::testing::Test
{
    StateHolder holder;
    HostLog host;

    ParametersFixture() { holder.addListener (&host); }
    ~ParametersFixture() override { holder.removeListener (&host); }

    // The id must name a parameter of the layout, because the lookup result is dereferenced
    // directly.
    juce::RangedAudioParameter& param (const char* id) { return *holder.parameters.getParameter (id); }
    // getValue() is normalised to 0..1, so it is mapped back through the parameter's range: 0.5 on
    // "output" reads as -12 dB.
    float plain (const char* id) { return param (id).convertFrom0to1 (param (id).getValue()); }
    int indexOf (const char* id) { return param (id).getParameterIndex(); }
};
} // namespace

TEST (FormatOutputDb, TenthsWithRealMinusAndInfinityBelowMinus60)
{
    struct Case
    {
        float db;
        const char* text;
    };
    // 3.25 is exact in binary, so it is a true tie that rounding to even would turn into 3.2.
    // -60.01 would print as −60.0 after rounding, so expecting infinity shows that the limit
    // applies to the unrounded level.
    const Case cases[] = {
        { 0.0f, "0.0" },           { -0.04f, "0.0" },  // rounds to −0.0: no sign
        { -0.05f, "\u22120.1" },   { 0.05f, "+0.1" },  // halves away from zero
        { 3.25f, "+3.3" },         { -6.04f, "\u22126.0" },
        { 9.0f, "+9.0" },          { -60.0f, "\u221260.0" }, // −60 itself is still a level
        { -60.01f, "\u2212\u221E" }, { -60.5f, "\u2212\u221E" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (utf8 (c.text), Lumora::formatOutputDb (c.db)) << c.db;
}

TEST_F (ParametersFixture, LayoutOrderNamesRangesDefaultsAndTexts)
{
    const auto& all = holder.getParameters();
    const char* ids[] = { "key", "scale", "strength", "speed", "output", "bypass_fx", "bypass_comp", "bypass_eq",
                          "bypass_echo", "bypass_reverb" };
    const char* names[] = { "Key", "Scale", "Strength", "Speed", "Output", "FX Bypass", "Comp Bypass", "EQ Bypass",
                            "Echo Bypass", "Reverb Bypass" };
    // Fatal on mismatch, since the loop below indexes ten entries.
    ASSERT_EQ (10, all.size());
    for (int i = 0; i < 10; ++i)
    {
        // The processor lists base-class pointers; the cast reaches the parameter ID and fails the
        // test on another type.
        auto* p = dynamic_cast<juce::RangedAudioParameter*> (all[i]);
        ASSERT_NE (nullptr, p);
        EXPECT_EQ (juce::String (ids[i]), p->getParameterID());
        EXPECT_EQ (juce::String (names[i]), p->getName (100));
        EXPECT_EQ (1, p->getVersionHint()) << ids[i];
    }
    // The switches start at position 5 of the layout: i = 0 is "bypass_fx" and i = 4 is
    // "bypass_reverb".
    for (size_t i = 0; i < Lumora::ParamIDs::bypass.size(); ++i)
        EXPECT_EQ (juce::String (ids[5 + i]), Lumora::ParamIDs::bypass[i]);

    // A fresh instance: C, Major, strength 1, speed 1, 0 dB, every module running.
    EXPECT_EQ (0.0f, plain ("key"));
    EXPECT_EQ (0.0f, plain ("scale"));
    EXPECT_EQ (1.0f, plain ("strength"));
    EXPECT_EQ (1.0f, plain ("speed"));
    // Compared with a tolerance, unlike the others, because the output range is not linear and
    // converting there and back can round.
    EXPECT_FLOAT_EQ (0.0f, plain ("output"));
    for (const char* id : Lumora::ParamIDs::bypass)
        EXPECT_EQ (0.0f, plain (id)) << id;

    // A reference cast throws if the parameter is not a choice, so the list checks below cannot
    // run on a wrong type.
    auto& key = dynamic_cast<juce::AudioParameterChoice&> (param ("key"));
    auto& scale = dynamic_cast<juce::AudioParameterChoice&> (param ("scale"));
    ASSERT_EQ (12, key.choices.size());
    ASSERT_EQ (15, scale.choices.size());
    EXPECT_EQ (utf8 ("C\u266F/D\u266D"), key.choices[1]);
    EXPECT_EQ (utf8 ("A\u266F/B\u266D"), key.choices[10]);
    EXPECT_EQ (juce::String ("B"), key.choices[11]);
    EXPECT_EQ (juce::String ("Phrygian Dominant"), scale.choices[11]);
    EXPECT_EQ (juce::String ("Just Intonation Minor"), scale.choices[14]);

    // getText takes the normalised value; strength and speed read the same in both forms.
    EXPECT_EQ (juce::String ("0.75"), param ("strength").getText (0.75f, 2));
    EXPECT_EQ (juce::String ("0.30"), param ("speed").getText (0.3f, 2));
    auto& output = param ("output");
    EXPECT_EQ (juce::String ("dB"), output.getLabel());
    // The range starts half a dB below -60, the lowest level shown as a number, which leaves room
    // at the bottom for minus infinity.
    EXPECT_EQ (-60.5f, output.getNormalisableRange().start);
    EXPECT_EQ (9.0f, output.getNormalisableRange().end);
    // The expected text has five characters although the length passed is 4: the output's text
    // must not be cut short.
    EXPECT_EQ (utf8 ("\u221212.0"), output.getText (output.convertTo0to1 (-12.0f), 4));
    EXPECT_EQ (utf8 ("\u2212\u221E"), output.getText (0.0f, 4));
}

TEST_F (ParametersFixture, SetTakesPlainValuesClampedAndSnapped)
{
    struct Case
    {
        const char* id;
        float value;
        float expectedPlain;
    };
    // Each row uses a different parameter, so no row depends on what an earlier one left behind.
    const Case cases[] = {
        { "key", 14.0f, 11.0f },         // clamped to "B"
        { "scale", 3.4f, 3.0f },         // whole steps
        { "bypass_eq", 0.7f, 1.0f },     // snaps to on
        { "strength", 1.7f, 1.0f },
        { "speed", 0.25f, 0.25f },
        { "output", -80.0f, -60.5f },
    };
    for (const auto& c : cases)
    {
        holder.parameters.set (c.id, c.value);
        EXPECT_FLOAT_EQ (c.expectedPlain, plain (c.id)) << c.id << " " << c.value;
    }

    // A linear range from -60.5 to 9 would have its middle at -25.75 dB, so this pins the skew.
    holder.parameters.set ("output", -12.0f);
    EXPECT_NEAR (0.5f, param ("output").getValue(), 1e-6f) << "-12 dB sits at the middle";
}

TEST_F (ParametersFixture, HostHearsOneChangeOrAWholeGestureAndNothingForNoChange)
{
    const int strength = indexOf ("strength");
    // Strength starts at 1, so 0.4 is a real change; false asks for no gesture around it.
    holder.parameters.set ("strength", 0.4f, false);
    EXPECT_EQ ((std::vector<juce::String> { "change " + juce::String (strength) }), host.events);

    host.events.clear();
    holder.parameters.set ("strength", 0.6f, true);
    EXPECT_EQ ((std::vector<juce::String> { "begin " + juce::String (strength), "change " + juce::String (strength),
                                            "end " + juce::String (strength) }),
               host.events);

    // Nothing reaches the host: the same value, a change under 1e-6, a value that clamps to the
    // current one, an unknown identifier (an older saved state), a value that is no number.
    holder.parameters.set ("key", 11.0f, false);
    // Moving key to 11 was itself a change; dropping it lets the next calls be checked against an
    // empty log.
    host.events.clear();
    holder.parameters.set ("strength", 0.6f, true);
    // The sum is a different float from 0.6f, so plain equality would let it through.
    holder.parameters.set ("strength", 0.6f + 4e-7f, true);
    holder.parameters.set ("key", 14.0f, true);
    // 11.2 snaps to 11, the current value, just as 14 clamps to it.
    holder.parameters.set ("key", 11.2f, true);
    // Identifiers are case-sensitive: "Strength" matches nothing, and strength must still read 0.6
    // below.
    holder.parameters.set ("Strength", 0.1f, true);
    holder.parameters.set ("pitch_correction", 0.1f, true);
    holder.parameters.set ("speed", std::numeric_limits<float>::quiet_NaN(), true);
    EXPECT_TRUE (host.events.empty()) << host.events.size() << " notifications";
    EXPECT_FLOAT_EQ (0.6f, plain ("strength"));
    EXPECT_EQ (1.0f, plain ("speed"));

    // The static form works on any parameter state.
    Lumora::Parameters::set (holder.parameters, "bypass_reverb", 1.0f, false);
    // The log was still empty and the switch was off, so turning it on adds exactly one entry.
    EXPECT_EQ ((std::vector<juce::String> { "change " + juce::String (indexOf ("bypass_reverb")) }), host.events);
}
