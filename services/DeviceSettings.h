#pragma once
// The per-user settings store shared by every plug-in instance in every process of the user: a
// small XML file of named text values. One instance per process, held through
// juce::SharedResourcePointer<DeviceSettings>.
//
// Every read notices changes other processes made (by the file's nanosecond time, size and
// inode); every write reloads a changed file first and saves under a lock file in the user's
// settings folder, so concurrent writers of different keys never lose each other's values.
//
// The file holds installation tokens: it is written owner-only from its first byte. A file that
// cannot be read (not a regular file, over SettingsFile::maxBytes, not a settings file) reads as
// empty and is kept aside, as "settings.xml.unreadable", when the next value is written.
#include <cstdint>
#include <memory>

#include <juce_core/juce_core.h>

#include "Platform.h"

namespace Lumora
{
class DeviceSettings
{
public:
    // The file of LUMORA_SETTINGS_DIR (when set and not empty), else the default location.
    DeviceSettings();
    // A store on the given file (tests, tools).
    explicit DeviceSettings (const juce::File& settingsFile);
    ~DeviceSettings();

    int getInt (const juce::String& key, int defaultValue);
    bool getBool (const juce::String& key, bool defaultValue);
    juce::String getString (const juce::String& key, const juce::String& defaultValue);

    // True when the file holds the value after the call. False when it could not be stored: the
    // lock file is not a plain file or another process kept the lock too long, the file would
    // pass SettingsFile::maxBytes (the value is then not taken at all), or the write failed. A
    // value that was not stored stays in memory until the file changes.
    bool setInt (const juce::String& key, int value);
    bool setBool (const juce::String& key, bool value);
    bool setString (const juce::String& key, const juce::String& value);

    juce::File getFile() const { return path; }
    // The file's modification time as last seen by this process (ms), 0 when it had none.
    int64_t getLastModified() const;

    // "settings.xml" directly inside LUMORA_SETTINGS_DIR when that is set and not empty, else
    // "Tesmar Lumora/settings.xml" in $XDG_CONFIG_HOME (~/.config when unset).
    static juce::File defaultFile();

    // "My Presets" inside LUMORA_SETTINGS_DIR when that is set and not empty, else Documents ›
    // Tesmar › My Presets. Only names the folder.
    static juce::File getMyPresetsFolder();

    // The cloud caches' folder: "Cache" (production) or "Cache (" + storage tag + ")" inside
    // LUMORA_SETTINGS_DIR when that is set and not empty, else inside "Tesmar Lumora" in
    // $XDG_CACHE_HOME (~/.cache when unset). Only names the folder.
    static juce::File cacheFolder (const juce::String& storageTag);

    // Held by callers across several calls for a read-modify-write (the window's open counter).
    juce::CriticalSection lock;

private:
    class ProcessLock;

    void refresh();          // under `lock`: reload when the file changed
    void reloadFromDisk();   // under `lock`
    juce::String read (const juce::String& key, const juce::String& defaultValue, bool& present);
    bool write (const juce::String& key, const juce::String& text);

    const juce::File path;
    std::unique_ptr<ProcessLock> processLock;
    juce::StringPairArray values { false }; // key names are case-sensitive
    Platform::FileStamp lastSeen;
    bool unreadable = false; // the file at `path`, as last seen, could not be read
    bool unsaved = false;    // `values` holds a change the file does not

    JUCE_DECLARE_NON_COPYABLE (DeviceSettings)
};

// The settings keys of the plug-in.
namespace SettingsKeys
{
    inline constexpr const char* zoomPercent = "zoom_percent";
    inline constexpr const char* windowOpens = "window_opens";
    inline constexpr const char* firstRunSeen = "first_run_seen";
    inline constexpr const char* welcomeSeen = "welcome_seen";
    inline constexpr const char* footerMessageId = "footer_message_id";
    inline constexpr const char* footerMessageDay = "footer_message_day";
    inline constexpr const char* brevantPresetsOnly = "brevant_presets_only";
    inline constexpr const char* analyticsDeviceId = "analytics_device_id";
    // Stored per cloud environment, through StoredKeys::key.
    inline constexpr const char* firebaseInstallation = "firebase_installation";
    inline constexpr const char* remoteConfig = "remote_config";
    inline constexpr const char* remoteConfigFetchedAt = "remote_config_fetched_at";
} // namespace SettingsKeys

namespace StoredKeys
{
    // The key under which a per-environment setting is stored: the bare name in production, else
    // the environment's storage tag, "_" and the name ("mock_remote_config").
    juce::String key (const char* name);
    juce::String key (const char* name, const juce::String& storageTag);
} // namespace StoredKeys
} // namespace Lumora
