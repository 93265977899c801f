// The state saved in the host's project: written as one line of JSON, read back into a fresh
// instance with the same record, parameters and sound; damaged states leave the instance
// working; file paths and links from a project are kept only where later actions can use them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "PresetState.h"
#include "handover_support.h"

using namespace lumora_handover_test;
using lumora_processor_test::pumpMessages;
using Lumora::PresetState::read;
using Lumora::PresetState::sanitise;
using Mode = LumoraProcessor::LoadMode;

namespace
{
juce::String stateOf (LumoraProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return juce::String::fromUTF8 (static_cast<const char*> (block.getData()), static_cast<int> (block.getSize()));
}

// The length is counted in UTF-8 bytes, not characters: an "é" in a preset name takes two bytes,
// so a character count would cut off the end of the JSON.
void restore (LumoraProcessor& p, const juce::String& text)
{
    p.setStateInformation (text.toRawUTF8(), static_cast<int> (text.getNumBytesAsUTF8()));
}

// Parsing and printing again on one line removes differences in whitespace and layout, so two
// texts compare by content. The order of members still counts.
juce::String canonicalJson (const juce::String& text) { return juce::JSON::toString (juce::JSON::parse (text), true); }

// Feeds one signal to both inputs and returns the left output followed by the right, so a single
// vector comparison covers both channels.
std::vector<float> render (LumoraProcessor& p, int samples)
{
    const auto x = lumora_processor_test::voiceLike (samples, 44100.0, 7);
    std::vector<float> outL, outR;
    lumora_processor_test::runBlocks (p, x, x, outL, outR, [] { return 256; });
    outL.insert (outL.end(), outR.begin(), outR.end());
    return outL;
}

bool finiteAndAudible (const std::vector<float>& y)
{
    float peak = 0.0f;
    for (float v : y)
    {
        // This has to come before the peak: std::max (peak, NaN) returns peak, so a NaN would
        // otherwise pass unnoticed.
        if (! std::isfinite (v))
            return false;
        peak = std::max (peak, std::abs (v));
    }
    // The threshold is -60 dB relative to full scale. An empty vector leaves the peak at 0 and
    // counts as not audible.
    return peak > 1.0e-3f;
}

// A state document around a "preset" object text and a "params" object text.
juce::String stateText (const juce::String& preset, const juce::String& params = "{}", const juce::String& mark = "1")
{
    // The three texts go in as raw JSON without quoting or checking, so a case can pass a wrong
    // type or broken syntax in any of the places.
    return "{\"lumora_state\":" + mark + ",\"preset\":" + preset + ",\"params\":" + params + "}";
}

// The JSON writer adds the quotes and escapes what is inside, which lets file paths and whole
// preset texts be embedded as JSON strings.
juce::String quoted (const juce::String& s) { return juce::JSON::toString (juce::var (s)); }
} // namespace

// Instance a saves the state, b restores it while already prepared, and c restores it before its
// first prepare. Both orders occur in hosts and must end with the same parameters.
TEST (SavedState, RoundTripIntoAFreshInstanceGivesTheSameRecordParametersAndSound)
{
    auto record = recordWithDefaults (2, -6.0f, "cloud/abc123", 0.35f, false);
    // The name mixes multi-byte characters with quotes and the description has a line break, so
    // the save has to escape properly and decode as UTF-8 to bring them back unchanged.
    record.name = juce::String::fromUTF8 ("Caf\xc3\xa9 \xe2\x88\x92 lead \"take\" 2");
    record.author = "Someone";
    record.description = "line one\nline two";
    record.source = Lumora::PresetRecord::community;
    record.content_version = "2024-05-01T10:00:00Z";
    record.share_url = "https://tesmar.example/p/abc123";
    record.author_url = "https://tesmar.example/u/someone";
    record.artwork_url = "https://cdn.tesmar.example/a.png";

    LumoraProcessor a;
    a.prepareToPlay (44100.0, 256);
    a.prepareLoad (record, Mode::keepParameters);
    ASSERT_TRUE (settleLoadsAndMessages (a));
    // Set only after the load has settled, so nothing still on its way from the load can overwrite
    // the values about to be saved.
    const std::vector<std::pair<const char*, float>> values { { "key", 5.0f },         { "scale", 3.0f },
                                                              { "strength", 0.42f },   { "speed", 0.77f },
                                                              { "output", -7.3f },     { "bypass_echo", 1.0f },
                                                              { "bypass_reverb", 1.0f } };
    for (const auto& [id, v] : values)
        a.parameters.set (id, v);

    const auto text = stateOf (a);
    // The description does contain a line break, so this holds only if the writer escapes it.
    EXPECT_FALSE (text.containsChar ('\n'));
    EXPECT_TRUE (text.startsWith ("{\"lumora_state\": 1, \"preset\": {\"id\": \"cloud/abc123\""));
    const auto root = juce::JSON::parse (text);
    EXPECT_TRUE (root["preset"]["data"].isObject()) << "the preset is nested, not quoted";
    EXPECT_EQ (root["preset"]["source"].toString(), "community");
    // Compared with the live parameter rather than with -7.3, which a float cannot hold exactly.
    // Equality as doubles means the text carries enough digits to give back the very same float.
    EXPECT_EQ (static_cast<double> (root["params"]["output"]), static_cast<double> (a.raw.output->load()));
    juce::StringArray order;
    for (const auto& member : root["params"].getDynamicObject()->getProperties())
        order.add (member.name.toString());
    // The object keeps its members in the order they were added, so this fixes the order in the
    // saved text as well as the set of names.
    EXPECT_EQ (order.joinIntoString (","),
               "key,scale,strength,speed,output,bypass_fx,bypass_comp,bypass_eq,bypass_echo,bypass_reverb");

    // b's own first load settles before the restore; otherwise it could still be under way and
    // blur which preset the checks below see.
    LumoraProcessor b;
    b.prepareToPlay (44100.0, 256);
    ASSERT_TRUE (settleLoadsAndMessages (b));
    restore (b, text);
    // Prepared: the restored preset's defaults are remembered at once, the parameters kept.
    EXPECT_TRUE (b.hasDefaults.load());
    // No messages have been pumped since the restore, so this passes only if the defaults are read
    // inside setStateInformation itself.
    EXPECT_EQ (b.getPresetDefaults(), defaultsOf (record));
    ASSERT_TRUE (settleLoadsAndMessages (b));

    const auto got = b.getCurrentPreset();
    EXPECT_EQ (got.id, record.id);
    EXPECT_EQ (got.name, record.name);
    EXPECT_EQ (got.author, record.author);
    EXPECT_EQ (got.description, record.description);
    EXPECT_EQ (got.source, record.source);
    EXPECT_EQ (got.content_version, record.content_version);
    EXPECT_EQ (got.file_path, record.file_path);
    EXPECT_EQ (got.share_url, record.share_url);
    EXPECT_EQ (got.author_url, record.author_url);
    EXPECT_EQ (got.artwork_url, record.artwork_url);
    // The preset text is nested in the state and printed anew, so its whitespace may differ from
    // the record's; only the content must match.
    EXPECT_EQ (canonicalJson (got.data), canonicalJson (record.data));
    // Goes through all parameters, including those not set above, such as bypass_fx, and compares
    // the normalised values exactly, without tolerance.
    for (auto* parameter : a.getParameters())
        EXPECT_EQ (b.getParameters()[parameter->getParameterIndex()]->getValue(), parameter->getValue())
            << parameter->getName (32);

    // One second at the prepared rate. Both instances render the same input in the same block
    // lengths, which an exact comparison needs. The audibility check comes first because two
    // silent outputs would also be equal.
    const auto heardA = render (a, 44100);
    const auto heardB = render (b, 44100);
    ASSERT_TRUE (finiteAndAudible (heardA));
    EXPECT_TRUE (heardA == heardB) << "the restored instance must sound bit for bit the same";

    // Restored before the first prepare: the defaults are read at once but only remembered (the
    // state carried parameters), and the engine is built from it.
    LumoraProcessor c;
    restore (c, text);
    EXPECT_TRUE (c.hasDefaults.load());
    // Checked before any prepare: the saved parameter values must already be in place when
    // setStateInformation returns.
    EXPECT_FLOAT_EQ (c.raw.strength->load(), a.raw.strength->load());
    c.prepareToPlay (44100.0, 256);
    ASSERT_TRUE (settleLoadsAndMessages (c));
    // No block has to be played first, because prepareToPlay builds the engine with the restored
    // preset, whose level was set to -6 above. The strength check below shows that this prepare
    // did not replace the saved value with the preset's default.
    EXPECT_EQ (engineLevel (c), -6.0f);
    EXPECT_TRUE (c.hasDefaults.load());
    EXPECT_FLOAT_EQ (c.raw.strength->load(), a.raw.strength->load());
}

TEST (SavedState, BadStatesLeaveTheInstanceWorkingWithItsStarterPreset)
{
    // The accepted states with playable data embed this same preset, so every case, whether
    // refused, accepted or falling back, must end at the same engine level. That is why one level
    // check at the end of the loop serves them all.
    const auto starter = Lumora::StarterPresets::all().front();
    // The source is quoted here, but the data goes in raw, so a case can give it as an object or
    // as a quoted string.
    const auto starterPreset = [&] (const juce::String& source, const juce::String& data)
    { return "{\"id\":\"starter/x\",\"name\":\"X\",\"source\":" + quoted (source) + ",\"data\":" + data + "}"; };
    // A parser that recurses once per bracket would run out of stack at 100000 levels, so the
    // reader has to refuse this text before descending into it.
    juce::String deep;
    for (int i = 0; i < 100000; ++i)
        deep << "[";

    struct Case
    {
        const char* what;
        // Held as plain bytes so that the invalid UTF-8 sequence reaches setStateInformation
        // untouched.
        std::string bytes;
        bool restored;     // the record changes (to id "starter/x" or the first starter)
        // Compared only when the state is accepted; refused cases leave it at 0.
        int source = 0;
    };
    // The marks 0, 0.5 and a text refuse the whole state. Source names match by exact case:
    // "factory" gives 1, "mine" 3 and "file" 4, while "Factory" falls back to 0 just like the
    // unknown "cloud". An unknown source does not refuse the state.
    const Case cases[] = {
        { "not JSON", "lumora", false },
        { "empty object", "{}", false },
        { "an array", "[1,2]", false },
        { "lumora_state 0", stateText (starterPreset ("factory", starter.data), "{}", "0").toStdString(), false },
        { "lumora_state 0.5", stateText (starterPreset ("factory", starter.data), "{}", "0.5").toStdString(), false },
        { "lumora_state text", stateText (starterPreset ("factory", starter.data), "{}", "\"x\"").toStdString(), false },
        { "deep nesting", ("{\"lumora_state\":1,\"preset\":" + deep).toStdString(), false },
        { "malformed UTF-8", std::string ("{\"lumora_state\":1,\"preset\":{\"name\":\"\xff\xfe\"}}"), false },
        { "unknown source text", stateText (starterPreset ("cloud", starter.data)).toStdString(), true, 0 },
        { "source in another case", stateText (starterPreset ("Factory", starter.data)).toStdString(), true, 0 },
        { "data as a string", stateText (starterPreset ("mine", quoted (starter.data))).toStdString(), true, 3 },
        { "no preset", "{\"lumora_state\":1}", true, 0 },
        { "preset the engine refuses", stateText (starterPreset ("file", "{\"voices\":7}")).toStdString(), true, 4 },
        { "params of every type", stateText (starterPreset ("factory", starter.data),
                                             "{\"key\":\"B\",\"scale\":[1],\"strength\":null,\"nope\":3}")
                                      .toStdString(),
          true, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        LumoraProcessor p;
        p.prepareToPlay (44100.0, 256);
        ASSERT_TRUE (settleLoadsAndMessages (p));
        // A value set by hand, so a change by the restore would show. It must survive "key":"B" as
        // well as the "no preset" state, which has no params object at all.
        p.parameters.set ("key", 4.0f);
        p.setStateInformation (c.bytes.data(), static_cast<int> (c.bytes.size()));
        ASSERT_TRUE (settleLoadsAndMessages (p));

        const auto current = p.getCurrentPreset();
        if (c.restored)
        {
            // The "no preset" state falls back to the first starter preset; the other accepted
            // states carry the id "starter/x".
            EXPECT_TRUE (current.id == "starter/x" || current.id == starter.id) << current.id;
            EXPECT_EQ (current.source, c.source);
        }
        else
        {
            // A refused state must leave the whole current record alone, not only the sound.
            EXPECT_EQ (current.id, starter.id);
            EXPECT_EQ (current.data, starter.data);
        }
        EXPECT_EQ (p.raw.key->load(), 4.0f) << "no parameter takes a value that is not a number";
        EXPECT_TRUE (finiteAndAudible (render (p, 8192)));
        // Read after the render because a prepared preset waits in `pending` until the audio
        // thread takes it over during a block.
        EXPECT_EQ (engineLevel (p), levelOf (starter));
    }

    // A refused preset stays the current record (the project keeps it) but plays as the next
    // prepare builds it: the first starter preset.
    LumoraProcessor p;
    p.prepareToPlay (44100.0, 256);
    // A preset at level -13 plays first, so finding the starter's level after the refusal proves
    // that the engine really switched and did not just keep what it had.
    p.prepareLoad (recordWithLevel (1, -13.0f, "other"), Mode::applyDefaults);
    ASSERT_TRUE (settleLoadsAndMessages (p));
    runBlock (p);
    restore (p, stateText (starterPreset ("file", "{\"voices\":7}")));
    ASSERT_TRUE (settleLoadsAndMessages (p));
    runBlock (p);
    // The space after the colon comes from printing the nested object again; the restored text had
    // none. The refused content itself is kept unchanged.
    EXPECT_EQ (p.getCurrentPreset().data, "{\"voices\": 7}");
    EXPECT_EQ (engineLevel (p), levelOf (starter));
    // Prepares again at another rate while the refused record is still the current one: the
    // fallback must hold here too, without a block played in between.
    p.prepareToPlay (48000.0, 256);
    EXPECT_EQ (engineLevel (p), levelOf (starter));
}

TEST (SavedState, SizeUpToTheTerminatingZeroAndRestoreWithoutParamsAppliesDefaults)
{
    const auto record = recordWithDefaults (0, -2.0f, "factory/x", 0.15f, true);
    // The "0" fills the params argument; the lumora_state mark keeps its default of 1, so the
    // state is accepted.
    const auto text = stateText ("{\"id\":\"factory/x\",\"source\":\"factory\",\"data\":" + record.data + "}", "0");
    LumoraProcessor p;
    p.prepareToPlay (44100.0, 256);
    ASSERT_TRUE (settleLoadsAndMessages (p));
    // "params" is no object: the preset's defaults are applied (without host gestures).
    p.setStateInformation (text.toRawUTF8(), -1);
    ASSERT_TRUE (settleLoadsAndMessages (p));
    runBlock (p);
    EXPECT_EQ (p.getCurrentPreset().id, "factory/x");
    EXPECT_EQ (engineLevel (p), -2.0f);
    // Reads the live parameters, in contrast to the round trip above, where the defaults were only
    // remembered because the state carried its own values.
    EXPECT_EQ (parameterDefaults (p), defaultsOf (record));
    EXPECT_FALSE (p.applyDefaultsOnPrepare.load());
}

TEST (SavedState, FilePathsAndLinksAreKeptOnlyWhereTheyAreSafe)
{
    const juce::TemporaryFile tempRoot;
    const auto root = tempRoot.getFile();
    const auto myPresets = root.getChildFile ("My Presets");
    const auto elsewhere = root.getChildFile ("elsewhere");
    // Creating these folders also creates root, which up to here is only an unused temporary path.
    ASSERT_TRUE (myPresets.createDirectory() && elsewhere.createDirectory());
    // The upper-case extension checks that ".json" is matched without regard to case.
    const auto inside = myPresets.getChildFile ("Lead.JSON");
    const auto outside = elsewhere.getChildFile ("Take.json");
    const auto text = elsewhere.getChildFile ("notes.txt");
    // A directory with a matching name, to show that the extension alone is not enough.
    const auto folder = elsewhere.getChildFile ("folder.json");
    for (const auto& f : { inside, outside, text })
        ASSERT_TRUE (f.replaceWithText ("{}"));
    ASSERT_TRUE (folder.createDirectory());

    struct Case
    {
        const char* what;
        juce::String id;
        juce::String path;
        bool kept;
    };
    // A "file/" id needs a file of that very name in My Presets, and an "opened/" id must be
    // followed by exactly the stored path, which gives the double slash in "opened//etc/passwd".
    // Other ids only need the path to name a readable .json file. Relative and "~" paths are
    // dropped, not resolved.
    const Case cases[] = {
        { "My Presets file", "file/Lead.JSON", inside.getFullPathName(), true },
        { "file/ outside My Presets", "file/Take.json", outside.getFullPathName(), false },
        { "file/ id naming another file", "file/Other.json", inside.getFullPathName(), false },
        { "file/ without path", "file/Lead.JSON", "", false },
        { "opened file", "opened/" + outside.getFullPathName(), outside.getFullPathName(), true },
        { "opened file inside My Presets", "opened/" + inside.getFullPathName(), inside.getFullPathName(), true },
        { "opened id naming another path", "opened/" + inside.getFullPathName(), outside.getFullPathName(), false },
        { "not .json", "opened/" + text.getFullPathName(), text.getFullPathName(), false },
        { "a folder", "opened/" + folder.getFullPathName(), folder.getFullPathName(), false },
        { "missing", "opened/" + elsewhere.getFullPathName() + "/gone.json",
          elsewhere.getFullPathName() + "/gone.json", false },
        { "relative", "opened/Take.json", "Take.json", false },
        { "home-relative", "opened/~/x.json", "~/x.json", false },
        { "system file", "opened//etc/passwd", "/etc/passwd", false },
        { "cloud record with a readable file", "cloud/1", outside.getFullPathName(), true },
        { "cloud record with a system file", "cloud/1", "/etc/passwd", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Lumora::PresetRecord r;
        r.id = c.id;
        r.source = Lumora::PresetRecord::file;
        r.file_path = c.path;
        sanitise (r, myPresets);
        EXPECT_EQ (r.file_path, c.kept ? c.path : juce::String());
        const bool fileId = c.id.startsWith ("file/") || c.id.startsWith ("opened/");
        // Ids starting with "file/" or "opened/" refer to the path, so they are cleared together
        // with it. "cloud/1" with "/etc/passwd" loses only the path and keeps its id.
        EXPECT_EQ (r.id, c.kept || ! fileId ? c.id : juce::String());
        EXPECT_EQ (r.source, Lumora::PresetRecord::file);
    }

    // The scheme matches in either case and a host must follow it. Whitespace anywhere drops the
    // link, even in front: nothing is trimmed to make a link fit.
    const std::pair<const char*, bool> links[] = {
        { "https://tesmar.example/p/1", true }, { "HTTPS://tesmar.example", true },
        { "http://tesmar.example/p/1", false }, { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },       { "https://", false },
        { "https:///path", false },             { "https://a.example/x y", false },
        { "https://a.example/\n", false },      { " https://a.example", false },
    };
    for (const auto& [link, kept] : links)
    {
        Lumora::PresetRecord r;
        r.share_url = r.author_url = r.artwork_url = link;
        sanitise (r, myPresets);
        EXPECT_EQ (r.share_url, kept ? juce::String (link) : juce::String()) << link;
        EXPECT_EQ (r.author_url, r.share_url);
        EXPECT_EQ (r.artwork_url, r.share_url);
    }

    // The same through a restore, with My Presets where the settings directory puts it.
    ASSERT_EQ (setenv ("LUMORA_SETTINGS_DIR", root.getFullPathName().toRawUTF8(), 1), 0);
    // The variable is set while the process is running, so the folder has to follow its current
    // value.
    EXPECT_EQ (Lumora::myPresetsFolder(), myPresets);
    const auto data = Lumora::StarterPresets::all().front().data;
    // Each field is judged by itself: the http link is dropped while the id and path of the same
    // record stay.
    auto restored = read (stateText ("{\"id\":\"file/Lead.JSON\",\"source\":\"file\",\"file_path\":"
                                     + quoted (inside.getFullPathName()) + ",\"data\":" + data
                                     + ",\"share_url\":\"http://x.example\"}"));
    ASSERT_TRUE (restored.has_value());
    EXPECT_EQ (restored->record.id, "file/Lead.JSON");
    EXPECT_EQ (restored->record.file_path, inside.getFullPathName());
    EXPECT_EQ (restored->record.share_url, "");
    restored = read (stateText ("{\"id\":\"opened//etc/passwd\",\"source\":\"file\",\"file_path\":\"/etc/passwd\","
                                "\"data\":"
                                + data + "}"));
    ASSERT_TRUE (restored.has_value());
    EXPECT_EQ (restored->record.id, "");
    EXPECT_EQ (restored->record.file_path, "");
    // Losing its id and path does not cost the record its preset text, so the project can still
    // play it.
    EXPECT_EQ (canonicalJson (restored->record.data), canonicalJson (data));

    ASSERT_EQ (setenv ("LUMORA_SETTINGS_DIR", "", 1), 0);
    EXPECT_EQ (Lumora::myPresetsFolder(),
               juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("Tesmar/My Presets"));
    // The environment belongs to the whole process, so a leftover value would redirect My Presets
    // for tests that run later.
    unsetenv ("LUMORA_SETTINGS_DIR");
}
