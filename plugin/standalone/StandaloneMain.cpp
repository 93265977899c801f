// The Standalone's entry point. The framework's own opens its windows without asking whether a
// display answers and crashes when none does (DISPLAY unset or naming no server); this one says
// that the application needs a display and ends with an error, and otherwise starts the
// framework's Standalone application as its own entry point would.
#include <cstdio>
#include <cstdlib>

#include <juce_events/juce_events.h>

#include <X11/Xlib.h>

// The framework's Standalone application (juce_audio_plugin_client_Standalone.cpp).
juce::JUCEApplicationBase* juce_CreateApplication();

namespace
{
bool displayAnswers()
{
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;
    XCloseDisplay (display);
    return true;
}
} // namespace

int main (int argc, char* argv[])
{
    if (! displayAnswers())
    {
        const char* name = std::getenv ("DISPLAY");
        if (name == nullptr || *name == '\0')
            std::fprintf (stderr, "Tesmar Lumora needs a display: DISPLAY is not set.\n");
        else
            std::fprintf (stderr, "Tesmar Lumora needs a display: cannot open the display \"%s\".\n", name);
        return 1;
    }
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
