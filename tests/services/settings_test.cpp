// Device settings: defaults, the file's creation, change detection between stores and processes,
// concurrent writers, the folders, and the per-environment keys.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <juce_data_structures/juce_data_structures.h>

#include "DeviceSettings.h"
#include "Platform.h"
#include "SettingsFile.h"
#include "service_support.h"

using namespace lumora_services_test;
using Lumora::DeviceSettings;

namespace
{
juce::File writeBytes (const juce::File& f, const std::string& bytes)
{
    f.getParentDirectory().createDirectory();
    f.replaceWithData (bytes.data(), bytes.size());
    return f;
}

std::string bytesOf (const juce::File& f)
{
    juce::MemoryBlock m;
    f.loadFileAsData (m);
    return m.toString().toStdString();
}

// A settings file as the framework writes it, with one value.
std::string settingsWith (const std::string& key, const std::string& escapedValue)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<PROPERTIES>\r\n  <VALUE name=\"" + key + "\" val=\"" + escapedValue
           + "\"/>\r\n</PROPERTIES>\r\n";
}
} // namespace

TEST (DeviceSettings, DefaultsUntilTheFirstWriteCreatesAPrivateFolderAndTheFile)
{
    const auto file = freshFolder ("defaults").getChildFile ("nested/Tesmar Lumora/settings.xml");
    DeviceSettings s (file);
    EXPECT_EQ (s.getInt ("zoom_percent", 100), 100);
    EXPECT_TRUE (s.getBool ("brevant_presets_only", true));
    EXPECT_EQ (s.getString ("footer_message_id", "none"), "none");
    EXPECT_EQ (s.getLastModified(), 0);
    EXPECT_FALSE (file.exists());

    s.setInt ("zoom_percent", 125);
    s.setBool ("first_run_seen", true);
    s.setString ("footer_message_day", "2024-05-01");
    ASSERT_TRUE (file.existsAsFile());
    EXPECT_EQ (modeOf (file.getParentDirectory()), 0700);
    EXPECT_EQ (modeOf (file.getParentDirectory().getParentDirectory()), 0700);
    // The process lock lives beside the file, not in a shared temporary folder.
    EXPECT_TRUE (file.getParentDirectory().getChildFile (".TesmarLumoraSettings.lock").existsAsFile());
    EXPECT_EQ (s.getLastModified(), Lumora::Platform::fileTimeMs (file));

    DeviceSettings again (file);
    EXPECT_EQ (again.getInt ("zoom_percent", 100), 125);
    EXPECT_TRUE (again.getBool ("first_run_seen", false));
    EXPECT_EQ (again.getString ("footer_message_day", {}), "2024-05-01");

    // Text values: booleans as "1"/"0", any non-zero integer reads as true.
    again.setString ("flag", "2");
    EXPECT_TRUE (again.getBool ("flag", false));
    again.setBool ("flag", false);
    EXPECT_EQ (again.getString ("flag", {}), "0");
}

TEST (DeviceSettings, WritingTheStoredValueLeavesTheFileAlone)
{
    const auto file = freshFolder ("unchanged").getChildFile ("settings.xml");
    DeviceSettings s (file);
    s.setInt ("zoom_percent", 110);
    const auto before = Lumora::Platform::stampOf (file);
    juce::Thread::sleep (20);
    s.setInt ("zoom_percent", 110);
    s.setString ("zoom_percent", "110");
    EXPECT_EQ (Lumora::Platform::stampOf (file), before);
}

TEST (DeviceSettings, AnotherWritersChangeIsReadAtTheNextGetEvenWithinOneMillisecond)
{
    const auto file = freshFolder ("reader").getChildFile ("settings.xml");
    DeviceSettings reader (file), writer (file);
    // Same-sized values written back to back: the millisecond time alone often cannot tell them
    // apart.
    for (int i = 0; i < 50; ++i)
    {
        writer.setInt ("window_opens", 10 + i);
        ASSERT_EQ (reader.getInt ("window_opens", 0), 10 + i) << "write " << i;
    }

    // A same-sized change whose time differs from the seen one by less than a millisecond, and a
    // replacement file carrying exactly the old time: only the nanoseconds, or the inode, tell.
    const auto seen = Lumora::Platform::stampOf (file);
    const auto sameSize = [&] (const char* from, const char* to) {
        return file.loadFileAsString().replace (from, to);
    };
    auto setTime = [] (const juce::File& f, int64_t ns) {
        const timespec times[2] = { { static_cast<time_t> (ns / 1000000000), static_cast<long> (ns % 1000000000) },
                                    { static_cast<time_t> (ns / 1000000000), static_cast<long> (ns % 1000000000) } };
        return ::utimensat (AT_FDCWD, f.getFullPathName().toRawUTF8(), times, 0) == 0;
    };
    const auto nsInMs = seen.mtimeNs - seen.mtimeNs % 1000000;
    {
        const auto text = sameSize ("\"59\"", "\"70\"");
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        out.setPosition (0);
        out.truncate();
        out.writeText (text, false, false, nullptr);
    }
    ASSERT_TRUE (setTime (file, seen.mtimeNs == nsInMs ? nsInMs + 500000 : nsInMs));
    EXPECT_EQ (reader.getInt ("window_opens", 0), 70);
    const auto seenNow = Lumora::Platform::stampOf (file);
    const auto replacement = file.getSiblingFile ("replacement.xml");
    ASSERT_TRUE (replacement.replaceWithText (sameSize ("\"70\"", "\"71\""), false, false, "\n"));
    ASSERT_TRUE (setTime (replacement, seenNow.mtimeNs));
    ASSERT_TRUE (replacement.moveFileTo (file));
    EXPECT_EQ (reader.getInt ("window_opens", 0), 71);
    EXPECT_EQ (reader.getLastModified(), seenNow.millis());
    writer.setInt ("window_opens", 59);

    // A lumora-svc process in between.
    const auto r = runSvc ({ "settings", "set", "footer_message_id", "from-process" },
                           { { "LUMORA_SETTINGS_DIR", file.getParentDirectory().getFullPathName().toStdString() } });
    ASSERT_EQ (r.exitCode, 0) << r.output;
    EXPECT_EQ (reader.getString ("footer_message_id", {}), "from-process");
    EXPECT_EQ (reader.getInt ("window_opens", 0), 59);
}

TEST (DeviceSettings, InterleavedWritersOfDifferentKeysKeepBothLastValues)
{
    // A write that saved its in-memory copy without reloading first would put back the other
    // writer's older value.
    DeviceSettings a (freshFolder ("two-stores").getChildFile ("settings.xml"));
    DeviceSettings b (a.getFile());
    for (int i = 1; i <= 100; ++i)
    {
        a.setInt ("key_a", i);
        b.setInt ("key_b", i);
    }
    DeviceSettings fresh (a.getFile());
    EXPECT_EQ (fresh.getInt ("key_a", 0), 100);
    EXPECT_EQ (fresh.getInt ("key_b", 0), 100);

    // Two processes, 200 writes each, running at the same time.
    const auto dir = freshFolder ("two-processes");
    const std::map<std::string, std::string> env { { "LUMORA_SETTINGS_DIR", dir.getFullPathName().toStdString() } };
    auto first = startProcess ({ LUMORA_SVC_PATH, "settings", "count", "key_one", "200" }, env);
    auto second = startProcess ({ LUMORA_SVC_PATH, "settings", "count", "key_two", "200" }, env);
    ASSERT_EQ (first.wait (60000), 0) << first.text();
    ASSERT_EQ (second.wait (60000), 0) << second.text();
    DeviceSettings after (dir.getChildFile ("settings.xml"));
    EXPECT_EQ (after.getInt ("key_one", 0), 200);
    EXPECT_EQ (after.getInt ("key_two", 0), 200);
}

TEST (DeviceSettings, AWriteThatWasNotStoredSaysSo)
{
    // A lock file that is not a plain file locks nothing: no write can be stored under it.
    struct Case
    {
        const char* what;
        std::function<void (const juce::File& lock)> make;
    };
    const Case cases[] = {
        { "a symbolic link", [] (const juce::File& lock) {
             const auto target = lock.getSiblingFile ("elsewhere");
             ASSERT_TRUE (target.replaceWithText ("x"));
             ASSERT_TRUE (target.createSymbolicLink (lock, true));
         } },
        { "a folder", [] (const juce::File& lock) { ASSERT_TRUE (lock.createDirectory()); } },
        { "a named pipe", [] (const juce::File& lock) { ASSERT_EQ (::mkfifo (lock.getFullPathName().toRawUTF8(), 0600), 0); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto dir = freshFolder ("odd-lock");
        const auto lock = dir.getChildFile (".TesmarLumoraSettings.lock");
        c.make (lock);
        DeviceSettings s (dir.getChildFile ("settings.xml"));
        EXPECT_FALSE (s.setInt ("zoom_percent", 125));
        EXPECT_FALSE (s.getFile().exists());
        const auto r = runSvc ({ "settings", "set", "zoom_percent", "150" }, { { "LUMORA_SETTINGS_DIR", dir.getFullPathName().toStdString() } });
        EXPECT_EQ (r.exitCode, 1) << r.output;
        EXPECT_NE (r.output.find ("not stored"), std::string::npos) << r.output;
    }

    // Another process holding the lock: a short try, then the write says it was not stored.
    const auto dir = freshFolder ("held-lock");
    const auto file = dir.getChildFile ("settings.xml");
    DeviceSettings s (file);
    ASSERT_TRUE (s.setInt ("zoom_percent", 110));
    const auto lockPath = dir.getChildFile (".TesmarLumoraSettings.lock").getFullPathName();
    const int holder = ::open (lockPath.toRawUTF8(), O_RDWR | O_CLOEXEC);
    ASSERT_GE (holder, 0);
    ASSERT_EQ (::flock (holder, LOCK_EX), 0);
    auto start = nowMs();
    EXPECT_FALSE (s.setInt ("zoom_percent", 125));
    EXPECT_LT (nowMs() - start, 2000.0);
    start = nowMs();
    const auto r = runSvc ({ "settings", "set", "zoom_percent", "150" }, { { "LUMORA_SETTINGS_DIR", dir.getFullPathName().toStdString() } });
    EXPECT_LT (nowMs() - start, 5000.0);
    EXPECT_EQ (r.exitCode, 1) << r.output;
    EXPECT_EQ (DeviceSettings (file).getInt ("zoom_percent", 0), 110);
    ::close (holder);
    // The same value again: the failed write only kept it in memory, so this one stores it.
    EXPECT_TRUE (s.setInt ("zoom_percent", 125));
    EXPECT_EQ (DeviceSettings (file).getInt ("zoom_percent", 0), 125);
}

TEST (DeviceSettings, FoldersFollowTheSettingsVariable)
{
    const auto dir = freshFolder ("override");
    {
        const ScopedEnv env ("LUMORA_SETTINGS_DIR", dir.getFullPathName().toRawUTF8());
        EXPECT_EQ (DeviceSettings::defaultFile(), dir.getChildFile ("settings.xml"));
        EXPECT_EQ (DeviceSettings::getMyPresetsFolder(), dir.getChildFile ("My Presets"));
        EXPECT_EQ (DeviceSettings::cacheFolder ("mock"), dir.getChildFile ("Cache (mock)"));
        EXPECT_EQ (DeviceSettings::cacheFolder ({}), dir.getChildFile ("Cache"));
    }
    for (const char* unset : { "", static_cast<const char*> (nullptr) })
    {
        const ScopedEnv env ("LUMORA_SETTINGS_DIR", unset);
        const ScopedEnv config ("XDG_CONFIG_HOME", dir.getChildFile ("cfg").getFullPathName().toRawUTF8());
        EXPECT_EQ (DeviceSettings::defaultFile(), dir.getChildFile ("cfg/Tesmar Lumora/settings.xml"));
        EXPECT_EQ (DeviceSettings::getMyPresetsFolder(),
                   juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("Tesmar/My Presets"));
        const ScopedEnv relative ("XDG_CONFIG_HOME", "relative/path");
        EXPECT_EQ (DeviceSettings::defaultFile(), juce::File ("~/.config/Tesmar Lumora/settings.xml"));
    }

    // Our own folder is tightened to the owner when it already exists more open.
    const auto own = dir.getChildFile ("cfg2/Tesmar Lumora");
    ASSERT_TRUE (own.createDirectory());
    ::chmod (own.getFullPathName().toRawUTF8(), 0755);
    DeviceSettings s (own.getChildFile ("settings.xml"));
    s.setInt ("zoom_percent", 120);
    EXPECT_EQ (modeOf (own), 0700);
}

TEST (DeviceSettings, TaggedKeysKeepEnvironmentsApart)
{
    EXPECT_EQ (Lumora::StoredKeys::key ("remote_config", "mock"), "mock_remote_config");
    EXPECT_EQ (Lumora::StoredKeys::key ("remote_config", "qa"), "qa_remote_config");
    EXPECT_EQ (Lumora::StoredKeys::key ("remote_config", ""), "remote_config");
    // The tests run against the stand-in, a mock environment.
    EXPECT_EQ (Lumora::StoredKeys::key ("remote_config"), "mock_remote_config");

    DeviceSettings s (freshFolder ("tagged").getChildFile ("settings.xml"));
    s.setString (Lumora::StoredKeys::key ("remote_config"), "{\"a\": \"mock\"}");
    EXPECT_EQ (s.getString ("remote_config", "absent"), "absent");
    EXPECT_EQ (s.getString ("mock_remote_config", {}), "{\"a\": \"mock\"}");
}

TEST (DeviceSettings, ValuesReadBackExactlyAndTheFileStaysTheFrameworksPropertiesFile)
{
    const auto file = freshFolder ("values").getChildFile ("settings.xml");
    // 600 KB of "&quot;" in the file.
    const juce::String quotes = juce::String::repeatedString ("\"", 100000);
    const juce::String odd = juce::CharPointer_UTF8 ("a \"b\" <c> & 'd'\r\n\ttab \xc3\xa9\xe4\xb8\xad\xf0\x9f\x8e\xb5 &amp; &#10; ]]>");
    {
        DeviceSettings s (file);
        s.setString ("quotes", quotes);
        s.setString ("odd", odd);
        s.setString ("empty", {});
        s.setString ("looks_like_xml", "<b x=\"1\"/>");
    }
    DeviceSettings again (file);
    EXPECT_TRUE (again.getString ("quotes", {}) == quotes);
    EXPECT_EQ (again.getString ("odd", {}), odd);
    EXPECT_EQ (again.getString ("empty", "absent"), "");
    EXPECT_EQ (again.getString ("looks_like_xml", {}), "<b x=\"1\"/>");

    // The framework's own reader takes the file (the small values of it) and gives the same.
    DeviceSettings small (freshFolder ("framework").getChildFile ("settings.xml"));
    small.setString ("odd", odd);
    small.setString ("zoom_percent", "125");
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    juce::PropertiesFile framework (small.getFile(), options);
    EXPECT_EQ (framework.getValue ("odd"), odd);
    EXPECT_EQ (framework.getIntValue ("zoom_percent"), 125);

    // And a file the framework wrote reads here, comments, a document type and CR LF included.
    const auto written = freshFolder ("written").getChildFile ("settings.xml");
    {
        juce::PropertiesFile byFramework (written, options);
        byFramework.setValue ("odd", odd);
        byFramework.setValue ("zoom_percent", 150);
        ASSERT_TRUE (byFramework.save());
    }
    DeviceSettings reader (written);
    EXPECT_EQ (reader.getString ("odd", {}), odd);
    EXPECT_EQ (reader.getInt ("zoom_percent", 100), 150);
    writeBytes (written, "\xef\xbb\xbf<?xml version=\"1.0\"?>\n<!DOCTYPE PROPERTIES [<!ENTITY x \"y\">]>\n<!-- a comment -->\n"
                         "<PROPERTIES a='1'>\n<VALUE val='v&#233;' name='k'></VALUE><!-- <VALUE name=\"no\" val=\"no\"/> -->"
                         "<VALUE name=\"k2\" val=\"&QUOT;&#x1F3B5;&bogus;\" /></PROPERTIES>\n");
    EXPECT_EQ (reader.getString ("k", {}), juce::String (juce::CharPointer_UTF8 ("v\xc3\xa9")));
    EXPECT_EQ (reader.getString ("k2", {}), juce::String (juce::CharPointer_UTF8 ("\"\xf0\x9f\x8e\xb5&bogus;")));
    EXPECT_EQ (reader.getString ("no", "absent"), "absent");
}

TEST (DeviceSettings, WrittenOwnerOnlyFromTheFirstByteInAnOpenFolder)
{
    // The folder a user named keeps its mode, so only the file itself can keep others out.
    const auto dir = freshFolder ("open-folder");
    ::chmod (dir.getFullPathName().toRawUTF8(), 0755);
    DeviceSettings s (dir.getChildFile ("settings.xml"));
    const auto created = modesOfFilesCreatedDuring (dir, [&] {
        for (int i = 0; i < 50; ++i)
            s.setString (Lumora::StoredKeys::key (Lumora::SettingsKeys::firebaseInstallation), "{\"auth_token\": \"t" + juce::String (i) + "\"}");
    });
    EXPECT_GT (created.seen, 0);
    EXPECT_EQ (created.widest, 0600);
    EXPECT_EQ (modeOf (s.getFile()), 0600);
    EXPECT_EQ (modeOf (dir), 0755);
}

TEST (DeviceSettings, AFileThatCannotBeReadGivesDefaultsAndIsKeptAsideAtTheNextWrite)
{
    std::string deep = "<?xml version=\"1.0\"?>\n<PROPERTIES><VALUE name=\"zoom_percent\" val=\"125\"/>";
    for (int i = 0; i < 40000; ++i)
        deep += "<a>";
    for (int i = 0; i < 40000; ++i)
        deep += "</a>";
    deep += "</PROPERTIES>\n";
    // Valid, and over the 1 MiB a settings file may take.
    auto oversized = settingsWith ("zoom_percent", "125");
    oversized.insert (oversized.find ("</PROPERTIES>"), "<VALUE name=\"pad\" val=\"" + std::string (1100000, 'x') + "\"/>");
    struct Case
    {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        { "40,000 levels deep", deep },
        { "over the size limit", oversized },
        { "cut off", settingsWith ("zoom_percent", "125").substr (0, 60) },
        { "not UTF-8", settingsWith ("zoom_percent", "125\xff") },
        { "another root", "<OTHER><VALUE name=\"zoom_percent\" val=\"125\"/></OTHER>" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = writeBytes (freshFolder ("unreadable").getChildFile ("settings.xml"), c.bytes);
        DeviceSettings s (file);
        EXPECT_EQ (s.getInt ("zoom_percent", 100), 100);
        s.setInt ("window_opens", 3);
        EXPECT_EQ (bytesOf (file.getSiblingFile ("settings.xml.unreadable")), c.bytes);
        DeviceSettings after (file);
        EXPECT_EQ (after.getInt ("window_opens", 0), 3);
        EXPECT_EQ (after.getInt ("zoom_percent", 100), 100);
    }

    // A value that would make the file larger than that is not taken, and the file stays readable.
    DeviceSettings s (freshFolder ("too-large").getChildFile ("settings.xml"));
    s.setInt ("zoom_percent", 125);
    EXPECT_FALSE (s.setString ("huge", juce::String::repeatedString ("x", 1100000)));
    EXPECT_EQ (s.getString ("huge", "absent"), "absent");
    // Near the limit in many keys, as a file of tens of thousands of values: the set that would
    // pass it says so.
    const auto keyed = writeBytes (freshFolder ("many-keys").getChildFile ("settings.xml"), [] {
        // As the store writes it, so that a write of the same size still fits.
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<PROPERTIES>\r\n";
        for (int i = 0; text.size() < static_cast<size_t> (Lumora::SettingsFile::maxBytes) - 300; ++i)
            text += "  <VALUE name=\"k" + std::to_string (i) + "\" val=\"" + std::to_string (i) + "\"/>\r\n";
        return text + "</PROPERTIES>\r\n";
    }());
    DeviceSettings many (keyed);
    EXPECT_EQ (many.getInt ("k20000", -1), 20000);
    EXPECT_FALSE (many.setString ("one_more", std::string (300, 'v')));
    EXPECT_TRUE (many.setString ("k1", "2"));
    EXPECT_EQ (DeviceSettings (keyed).getInt ("k1", 0), 2);
    EXPECT_EQ (DeviceSettings (s.getFile()).getInt ("zoom_percent", 100), 125);
}
