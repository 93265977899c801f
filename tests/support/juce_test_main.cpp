// GoogleTest main for the tests that link the plug-in's shared code: JUCE is started for the
// whole run (message manager, fonts, images), and the floating-point mode matches the audio thread.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include "kit/denormals.h"

int main (int argc, char** argv)
{
    kit::set_no_denormals_for_thread();
    ::testing::InitGoogleTest (&argc, argv);
    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
