#include "editor_fixture.h"

#include <cstdlib>

#include "support/ui_test_kit.h"

namespace lumora_ui_test
{
namespace
{
    // Before any service exists: requests go to a closed loopback port (nothing leaves the
    // machine, every request fails at once), and the session store is this run's own.
    class WindowEnvironment : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            const auto root = juce::File (juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", "/tmp"))
                                  .getChildFile ("lumora-window");
            root.createDirectory();
            setenv ("LUMORA_CLOUD_URL", "http://127.0.0.1:9", 1);
            setenv ("LUMORA_TOKEN_STORE_FILE", root.getChildFile ("session.json").getFullPathName().toRawUTF8(), 1);
            setenv ("LUMORA_SETTINGS_DIR", root.getChildFile ("settings").getFullPathName().toRawUTF8(), 1);
        }
    };

    [[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new WindowEnvironment);
} // namespace

void EditorTest::SetUp()
{
    settings->setInt (Lumora::SettingsKeys::zoomPercent, 100);
    // Past the first-run card, which the tests that show it ask for.
    settings->setBool (Lumora::SettingsKeys::firstRunSeen, true);
}

void EditorTest::TearDown()
{
    close();
    processor.reset();
    pumpMessages();
}

Lumora::LumoraEditor& EditorTest::open()
{
    auto* made = processor->createEditor();
    editor.reset (dynamic_cast<Lumora::LumoraEditor*> (made));
    if (editor == nullptr)
    {
        delete made;
        throw std::runtime_error ("the plug-in's editor is not the window");
    }
    return *editor;
}

void EditorTest::close()
{
    editor.reset();
    pumpMessages();
}
} // namespace lumora_ui_test
