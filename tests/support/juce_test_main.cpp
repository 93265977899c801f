// GoogleTest main for the tests that link the plug-in's shared code: JUCE is started for the
// whole run (message manager, fonts, images), and the floating-point mode matches the audio thread.
// The shared services (settings, analytics' device id, the session store) write under the XDG
// folders; they point into a fresh folder of this run, so tests never touch the user's own.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include "kit/denormals.h"

int main (int argc, char** argv)
{
    kit::set_no_denormals_for_thread();
    ::testing::InitGoogleTest (&argc, argv);

    char folder[] = "/tmp/lumora-test-XXXXXX";
    const bool isolated = mkdtemp (folder) != nullptr;
    if (isolated)
        for (const char* name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
            setenv (name, (std::string (folder) + "/" + name).c_str(), 1);

    int result = 0;
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    if (isolated)
        juce::File (folder).deleteRecursively();
    return result;
}
