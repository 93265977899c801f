// Where the settings and the user's presets live. Kept apart from the settings store so that code
// needing only the folders (the saved-state reader and its fuzz build) depends on juce_core alone.
#include "DeviceSettings.h"

namespace Lumora
{
namespace
{
    juce::File settingsOverrideDir()
    {
        const auto dir = juce::SystemStats::getEnvironmentVariable ("LUMORA_SETTINGS_DIR", {});
        if (dir.isEmpty())
            return {};
        return juce::File::getCurrentWorkingDirectory().getChildFile (dir);
    }
} // namespace

juce::File DeviceSettings::defaultFile()
{
    if (const auto dir = settingsOverrideDir(); dir != juce::File())
        return dir.getChildFile ("settings.xml");
    auto config = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
    // The XDG rules ignore a relative path.
    const auto base = juce::File::isAbsolutePath (config) ? juce::File (config) : juce::File ("~/.config");
    return base.getChildFile ("Tesmar Lumora").getChildFile ("settings.xml");
}

juce::File DeviceSettings::cacheFolder (const juce::String& storageTag)
{
    auto base = settingsOverrideDir();
    if (base == juce::File())
    {
        const auto cache = juce::SystemStats::getEnvironmentVariable ("XDG_CACHE_HOME", {});
        base = (juce::File::isAbsolutePath (cache) ? juce::File (cache) : juce::File ("~/.cache")).getChildFile ("Tesmar Lumora");
    }
    return base.getChildFile (storageTag.isEmpty() ? juce::String ("Cache") : "Cache (" + storageTag + ")");
}

juce::File DeviceSettings::getMyPresetsFolder()
{
    if (const auto dir = settingsOverrideDir(); dir != juce::File())
        return dir.getChildFile ("My Presets");
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("Tesmar").getChildFile ("My Presets");
}
} // namespace Lumora
