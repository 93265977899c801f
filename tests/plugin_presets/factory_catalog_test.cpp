// The factory catalogue: embedded effects by uid, the pack list, and chain presets resolved onto
// their effect.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "FactoryCatalog.h"
#include "LumoraBinary.h"
#include "PresetCheck.h"
#include "StarterPresets.h"
#include "presets/preset_test_support.h"

using Lumora::FactoryCatalog;

namespace
{
// A parse failure is recorded but does not stop the caller, which then goes on with whatever var
// is left. The message shows at most 200 characters, since some of the texts are whole presets.
juce::var parse (const juce::String& text)
{
    juce::var result;
    EXPECT_TRUE (juce::JSON::parse (text, result).wasOk()) << text.substring (0, 200);
    return result;
}

// Gives the member names in stored order, so comparing two lists also checks where members were
// added or replaced. The var must hold an object, because its DynamicObject is used without a null
// check.
juce::StringArray propertyNames (const juce::var& object)
{
    juce::StringArray names;
    for (const auto& p : object.getDynamicObject()->getProperties())
        names.add (p.name.toString());
    return names;
}

bool isFactoryEffect (const juce::String& uid)
{
    for (const char* known : FACTORY_EFFECT_UIDS)
        if (uid == known)
            return true;
    return false;
}

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
const juce::StringArray& starterKeys()
{
    static const juce::StringArray keys { "hard_tune", "natural_tune", "big_chorus", "super_vocoder", "clean" };
    return keys;
}
} // namespace

// Compares in both directions. Each JSON resource must be in the map with the same bytes, other
// resources must be absent, and the final count shows that the map holds nothing beyond those
// resources.
TEST (FactoryCatalog, BundledFilesAreTheJsonResources)
{
    const auto& files = FactoryCatalog::bundledFiles();
    size_t jsonResources = 0;
    for (int i = 0; i < LumoraBinary::namedResourceListSize; ++i)
    {
        const juce::String fileName (LumoraBinary::originalFilenames[i]);
        if (! fileName.endsWithIgnoreCase (".json"))
        {
            EXPECT_EQ (0u, files.count (fileName));
            continue;
        }
        ++jsonResources;
        ASSERT_EQ (1u, files.count (fileName));
        int size = 0;
        const char* bytes = LumoraBinary::getNamedResource (LumoraBinary::namedResourceList[i], size);
        // The size is counted in UTF-8 bytes, not characters, so text outside ASCII still matches
        // the resource's length before the bytes are compared.
        EXPECT_EQ (size, (int) files.at (fileName).getNumBytesAsUTF8());
        EXPECT_EQ (0, std::memcmp (bytes, files.at (fileName).toRawUTF8(), (size_t) size));
    }
    EXPECT_EQ (jsonResources, files.size());
    EXPECT_EQ (1u, files.count ("factory_catalog.json"));
}

TEST (FactoryCatalog, EffectDataByUid)
{
    // An effect's uid is its file name without ".json", and the text must come back exactly as
    // bundled.
    for (const auto& key : starterKeys())
        EXPECT_EQ (FactoryCatalog::bundledFiles().at (key + ".json"), FactoryCatalog::effectData (key)) << key;

    // The catalogue is a JSON resource but not an effect; lookups are exact.
    for (const char* uid : { "factory_catalog", "no_such_effect", "", "Hard_Tune", "hard_tune.json", "bypass" })
        EXPECT_TRUE (FactoryCatalog::effectData (uid).isEmpty()) << uid;
}

// The catalogue names only effects the engine accepts in chain presets, each embedded, and its
// starter pack is the starter list.
TEST (FactoryCatalog, CatalogueAgreesWithTheEmbeddedEffects)
{
    const auto catalogue = parse (FactoryCatalog::bundledFiles().at ("factory_catalog.json"));
    const auto* packs = catalogue["packs"].getArray();
    ASSERT_NE (nullptr, packs);

    // Points into the parsed catalogue, which lives to the end of the test, so the pointer stays
    // good after the loop.
    const juce::var* starter = nullptr;
    for (const auto& pack : *packs)
    {
        if (pack["sku"] == juce::var ("starter"))
            starter = &pack;
        for (const auto& entry : *pack["presets"].getArray())
        {
            const auto uid = entry["uid"].toString();
            EXPECT_TRUE (isFactoryEffect (uid)) << uid;
            EXPECT_TRUE (FactoryCatalog::effectData (uid).isNotEmpty()) << uid;
        }
    }
    // These uids are held only against the engine's table here; unlike the pack entries above,
    // they are not looked up among the embedded effects.
    for (const auto& uid : *catalogue["chain_only"].getArray())
        EXPECT_TRUE (isFactoryEffect (uid.toString())) << uid.toString();

    ASSERT_NE (nullptr, starter);
    const auto& starters = Lumora::StarterPresets::all();
    const auto* entries = (*starter)["presets"].getArray();
    // The sizes must agree before the two lists are walked by one index. The order has to match as
    // well, since entry i is compared with starter i.
    ASSERT_EQ (starters.size(), (size_t) entries->size());
    for (size_t i = 0; i < starters.size(); ++i)
    {
        EXPECT_EQ ("starter/" + (*entries)[(int) i]["uid"].toString(), starters[i].id);
        EXPECT_EQ ((*entries)[(int) i]["name"].toString(), starters[i].name);
    }
}

TEST (FactoryCatalog, PackPresetsLeaveOutTheStarterPackAndMissingEffects)
{
    // The embedded catalogue's pack list (its contents: FactoryPresets tests) is built once.
    EXPECT_FALSE (FactoryCatalog::packPresets().empty());
    // The prefix is cut off before the lookup, so "factory/clean" is tested as "clean" against the
    // starter keys.
    for (const auto& r : FactoryCatalog::packPresets())
        EXPECT_FALSE (r.id.startsWith ("factory/") && starterKeys().contains (r.id.fromFirstOccurrenceOf ("/", false, false)));
    // Equal addresses show that each call returns the same list rather than a fresh copy.
    EXPECT_EQ (&FactoryCatalog::packPresets(), &FactoryCatalog::packPresets());

    // Of the five presets here, three should remain. "Clean" goes with the starter pack and
    // "not_embedded" has no effect text, while "clean" under Pop Polish stays, because the starter
    // pack is left out by its sku and not by its uids. The pack without a "presets" member adds
    // nothing and does not stop the next one from being read.
    const auto records = FactoryCatalog::packPresetsFrom (R"({
        "packs": [
            {"sku": "starter", "name": "Starter", "presets": [{"uid": "clean", "name": "Clean"}]},
            {"sku": "pop", "name": "Pop Polish", "presets": [
                {"uid": "hard_tune", "name": "Glass Lead"},
                {"uid": "not_embedded", "name": "Not Embedded"},
                {"uid": "clean", "name": "Plain"}]},
            {"sku": "empty", "name": "Empty"},
            {"sku": "more", "name": "More", "presets": [{"uid": "big_chorus", "name": "Wide"}]}
        ]})");

    struct Expected
    {
        const char* uid;
        const char* name;
        const char* pack;
    };
    const Expected expected[] = { { "hard_tune", "Glass Lead", "Pop Polish" }, { "clean", "Plain", "Pop Polish" },
                                  { "big_chorus", "Wide", "More" } };
    ASSERT_EQ (std::size (expected), records.size());
    for (size_t i = 0; i < records.size(); ++i)
    {
        const auto& r = records[i];
        SCOPED_TRACE (expected[i].uid);
        EXPECT_EQ ("factory/" + juce::String (expected[i].uid), r.id);
        EXPECT_EQ (juce::String (expected[i].name), r.name);
        // The pack's name travels in the record's description, which is where the preset's origin
        // can be read.
        EXPECT_EQ (juce::String (expected[i].pack), r.description);
        EXPECT_EQ (juce::String ("Tesmar"), r.author);
        EXPECT_EQ (Lumora::PresetRecord::factory, r.source);
        EXPECT_EQ (juce::String ("1"), r.content_version);
        EXPECT_EQ (FactoryCatalog::effectData (expected[i].uid), r.data);
        EXPECT_TRUE (r.file_path.isEmpty() && r.share_url.isEmpty() && r.author_url.isEmpty() && r.artwork_url.isEmpty());
    }

    // These break the shape one level at a time: no JSON, an array at the top, "packs" as a
    // number, then packs that are no objects or whose "presets" is a number. Each must give an
    // empty list.
    for (const char* broken : { "", "[]", "{\"packs\": 3}", "{\"packs\": [1, \"x\", {\"presets\": 5}]}" })
        EXPECT_TRUE (FactoryCatalog::packPresetsFrom (broken).empty()) << broken;
    // A parser that calls itself for each bracket would use up the stack on 100000 of them, so
    // such text has to be turned away before it is parsed that deep.
    EXPECT_TRUE (FactoryCatalog::packPresetsFrom ("{\"packs\": " + juce::String::repeatedString ("[", 100000)).empty());
}

TEST (FactoryCatalog, ResolveChainKeepsTextsThatAreNoChain)
{
    // Full presets come back byte for byte, whatever their layout.
    for (const auto& key : starterKeys())
    {
        const auto effect = FactoryCatalog::effectData (key);
        EXPECT_EQ (effect, FactoryCatalog::resolveChain (effect)) << key;
        // Written on one line, the same preset has a different layout, so getting it back
        // unchanged shows that a full preset is not parsed and printed again.
        const auto oneLine = juce::JSON::toString (parse (effect), true);
        EXPECT_EQ (oneLine, FactoryCatalog::resolveChain (oneLine)) << key;
    }
    // Not objects, not JSON, or nested too deep to parse safely: unchanged too.
    const auto deep = "{\"effect_uid\": \"clean\", \"x\": " + juce::String::repeatedString ("[", 100000);
    // The last text names an effect but also has "voices", and it still counts as a full preset,
    // so "effect_uid" alone does not make a chain.
    for (const juce::String& text : { juce::String ("[1, 2]"), juce::String ("not json"), juce::String(), deep,
                                      juce::String (R"({"voices": [], "effect_uid": "clean"})") })
        EXPECT_EQ (text, FactoryCatalog::resolveChain (text)) << text.substring (0, 60);

    // An object that names no effect is no chain: the check says what it lacks.
    for (const juce::String& text : { juce::String ("{}"), juce::String (R"({"foo": 1})"), juce::String (R"({"name": "no uid"})") })
    {
        EXPECT_EQ (text, FactoryCatalog::resolveChain (text)) << text;
        // Since the text passes through unchanged, the check can report the first thing it lacks;
        // an empty result would have hidden that behind a message about JSON.
        EXPECT_EQ (juce::String ("Preset is missing \"numVoices\""), Lumora::checkPreset (FactoryCatalog::resolveChain (text)).message) << text;
    }
}

TEST (FactoryCatalog, ResolveChainMergesTheChainIntoItsEffect)
{
    // No chain-only effect is embedded yet; a chain may name any factory effect, so a starter is used.
    const auto effect = parse (FactoryCatalog::effectData ("big_chorus"));
    const auto resolved = FactoryCatalog::resolveChain (R"({"effect_uid": "big_chorus", "name": "X"})");
    ASSERT_TRUE (resolved.isNotEmpty());
    EXPECT_FALSE (resolved.containsChar ('\n'));

    const auto result = parse (resolved);
    // The effect's own members come first in their own order. "effect_uid" ends up last although
    // the chain text gives it first.
    auto expectedNames = propertyNames (effect);
    expectedNames.addArray ({ "name", "effect_uid" }); // appended in this order
    EXPECT_EQ (expectedNames, propertyNames (result));
    EXPECT_EQ (juce::var ("X"), result["name"]);
    EXPECT_EQ (juce::var ("big_chorus"), result["effect_uid"]);
    // Values are compared as text because juce::var compares objects by identity, so two
    // separately parsed objects with equal contents would count as different.
    for (const auto& p : effect.getDynamicObject()->getProperties())
        EXPECT_EQ (juce::JSON::toString (p.value, true), juce::JSON::toString (result[p.name], true)) << p.name.toString();

    // An existing member is replaced where it stands; keys the chain does not carry are not added.
    const auto withPolish = parse (FactoryCatalog::resolveChain (
        R"({"effect_uid": "hard_tune", "polish": {"reverb_preset": 0}, "pitch_correction_strength": null, "id": "ab12"})"));
    const auto hardTune = parse (FactoryCatalog::effectData ("hard_tune"));
    auto names = propertyNames (hardTune);
    // The chain's "id" brings no new member, and no "name" appears because this chain has none.
    // "polish" is not listed as new since the effect already has it.
    names.addArray ({ "pitch_correction_strength", "effect_uid" });
    EXPECT_EQ (names, propertyNames (withPolish));
    // The chain's object takes the place of the effect's whole "polish"; the two are not merged,
    // so the effect's other polish settings are gone.
    EXPECT_EQ (juce::String (R"({"reverb_preset": 0})"), juce::JSON::toString (withPolish["polish"], true));
    // An explicit null is kept as a member with a void value, not treated as if the key were
    // absent; the name list above shows the key is there.
    EXPECT_TRUE (withPolish["pitch_correction_strength"].isVoid());

    // Resolved chains are presets the check and the engine accept.
    for (const auto& text : { resolved, juce::JSON::toString (withPolish, true) })
    {
        const auto verdict = Lumora::checkPreset (text);
        EXPECT_TRUE (verdict.isOk()) << verdict.message;
        // Each text gets its own engine, so the first load cannot influence the second.
        preset_test::engine_fixture engine;
        EXPECT_EQ (PRESET_LOADED, engine.load (text.toStdString()));
    }
}

TEST (FactoryCatalog, ResolveChainWithoutAnEmbeddedEffectIsEmpty)
{
    // The cases are an unknown uid, the catalogue's own file name, a number and an object. Each
    // names something under "effect_uid", so the text counts as a chain, but no effect can be
    // found for it, and the result is empty rather than the unchanged text.
    for (const char* chain : { R"({"effect_uid": "no_such_effect", "name": "X"})",
                               R"({"effect_uid": "factory_catalog"})", R"({"effect_uid": 5})",
                               R"({"effect_uid": {"uid": "clean"}})" })
    {
        EXPECT_TRUE (FactoryCatalog::resolveChain (chain).isEmpty()) << chain;
        // What the callers then see.
        EXPECT_EQ (juce::String ("Not a JSON object"), Lumora::checkPreset (FactoryCatalog::resolveChain (chain)).message);
    }
}
