// Web addresses the window opens come from the network (remote configuration, cloud presets, the
// update document). A stub xdg-open first on PATH records what reaches the desktop: plain web
// addresses only, each as one argument, and never through a shell.
#include <cstdlib>

#include <gtest/gtest.h>

#include "editor_fixture.h"
#include "support/ui_test_kit.h"

namespace
{
using lumora_ui_test::DesktopWindow;
using lumora_ui_test::EditorTest;

class StubOpener
{
public:
    StubOpener()
    {
        folder = juce::File::createTempFile ("lumora-opener");
        folder.createDirectory();
        record = folder.getChildFile ("arguments.txt");
        const auto script = folder.getChildFile ("xdg-open");
        script.replaceWithText ("#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \""
                                    + record.getFullPathName() + ".tmp\"\nmv \"" + record.getFullPathName() + ".tmp\" \""
                                    + record.getFullPathName() + "\"\n",
                                false, false, "\n");
        script.setExecutePermission (true);
        oldPath = juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");
        setenv ("PATH", (folder.getFullPathName() + ":" + oldPath).toRawUTF8(), 1);
    }

    ~StubOpener()
    {
        setenv ("PATH", oldPath.toRawUTF8(), 1);
        folder.deleteRecursively();
    }

    // The argument count and the arguments of the last run; empty when nothing ran in time.
    juce::StringArray lastRun (int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! record.existsAsFile() && juce::Time::getMillisecondCounter() < end)
            juce::Thread::sleep (5);
        juce::StringArray lines;
        lines.addLines (record.loadFileAsString());
        lines.removeEmptyStrings (false);
        record.deleteFile();
        return lines;
    }

    juce::File folder, record;
    juce::String oldPath;
};

// What the stub records for a run with that one argument.
juce::StringArray oneArgument (const juce::String& argument)
{
    juce::StringArray run;
    run.add ("1");
    run.add (argument);
    return run;
}

using WindowLinks = EditorTest;

TEST_F (WindowLinks, OnlyPlainWebAddressesReachTheOpenerAsOneArgument)
{
    StubOpener opener;
    const auto marker = opener.folder.getChildFile ("shell-ran");
    auto& window = open();

    struct Case
    {
        juce::String url;
        bool opened;
    };
    const Case cases[] = {
        { "https://example.com/presets?id=7", true },
        { "https://example.com/$(touch${IFS}" + marker.getFullPathName() + ")`touch${IFS}" + marker.getFullPathName() + "`", true },
        { "https://example.com/a\"b'c", true },
        { "http://127.0.0.1:9/dashboard", true }, // the loopback stand-in the tests run against
        { "http://example.com/", false },
        { "javascript:alert(1)", false },
        { "file:///etc/passwd", false },
        { "", false },
        { "\"; touch " + marker.getFullPathName() + "; \"", false },
        { "$(touch " + marker.getFullPathName() + ")", false },
        { "-https://example.com/", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.url);
        window.openUrl (c.url);
        const auto run = opener.lastRun (c.opened ? 5000 : 300);
        if (c.opened)
            EXPECT_EQ (oneArgument (c.url), run);
        else
            EXPECT_TRUE (run.isEmpty());
        EXPECT_FALSE (marker.exists());
    }
}

TEST_F (WindowLinks, TheFooterMessageLinkOpensItsAddress)
{
    if (! DesktopWindow::available())
        GTEST_SKIP() << "needs an X display (the ui tests run under xvfb-run)";
    StubOpener opener;
    auto& window = open();
    auto& footer = window.getFooter();
    footer.message = { "m1", "New voices this week.", "See them", "https://example.com/news" };
    footer.repaint();
    DesktopWindow desktop (window);

    const auto link = footer.messageLink();
    ASSERT_FALSE (link.isEmpty());
    const auto at = window.getContent().getLocalPoint (&footer, link.getCentre());
    desktop.click (at);
    EXPECT_EQ (oneArgument ("https://example.com/news"), opener.lastRun (5000));

    // With help shown the link is neither drawn nor clickable.
    window.setHelp ("Drag to change the strength");
    EXPECT_TRUE (footer.messageLink().isEmpty());
    desktop.wait (600);
    desktop.click (at);
    EXPECT_TRUE (opener.lastRun (300).isEmpty());
}
} // namespace
