// Kept apart from the JUCE code: Xlib's headers define names (None, Bool, Status) that clash.
#include <X11/Xlib.h>

namespace lumora_ui_test
{
namespace
{
    int ignoreError (Display*, XErrorEvent*) { return 0; }
} // namespace

// Hosts (and JUCE's own standalone apps) install an X error handler; without one Xlib ends the
// process at the first protocol error, such as JUCE naming window-manager atoms that a bare Xvfb
// without a window manager never created.
void ignoreXErrors()
{
    static const bool installed = [] {
        XSetErrorHandler (ignoreError);
        return true;
    }();
    (void) installed;
}
} // namespace lumora_ui_test
