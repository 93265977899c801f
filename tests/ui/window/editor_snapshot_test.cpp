// The window against its reviewed pictures at both ends of the zoom and of the size range
// (scripts/ui-references.sh remakes them).
#include <gtest/gtest.h>

#include "editor_fixture.h"
#include "support/ui_test_kit.h"

namespace
{
using lumora_ui_test::EditorTest;

using WindowPicture = EditorTest;

// The case name is also the name of the reference picture, so a renamed case looks for another
// picture.
TEST_F (WindowPicture, MatchesTheReferences)
{
    struct Case
    {
        const char* name;
        int zoom, width, height;
        bool fine;
        const char* help;
        int banner;
    };
    const Case cases[] = {
        { "window-100", 100, 760, 480, false, "", 0 },
        { "window-150", 150, 760, 480, true, "Drag to change the strength", 0 },
        { "window-640x420", 100, 640, 420, false, "", 1 },
        { "window-1440x960", 100, 1440, 960, false, "", 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        settings->setInt (Lumora::SettingsKeys::zoomPercent, c.zoom);
        // Size and zoom go in before open(), because the window takes its size from the processor
        // as it opens.
        processor->editorWidth = c.width;
        processor->editorHeight = c.height;
        auto& window = open();
        window.setFine (c.fine);
        window.setHelp (c.help);
        // The banner kind is set on the banner directly, so layout() has to run before the picture
        // is compared; kind 1 takes room from the sections below the header.
        window.getBanner().kind = c.banner;
        window.layout();
        EXPECT_TRUE (lumora_ui_test::matchesReference (window, c.name, 1.0f));
        close();
    }
}
} // namespace
