/*
 * Turns the JSON resources compiled into the binary into preset records and full preset texts. A
 * map from file name to text is built once, and both the pack list and the chain resolver fetch
 * effects from it through effectData. The pack list is also built once, from the catalogue text in
 * the same map. Catalogue, chain and effect texts are parsed behind the JSON guard, so a refused
 * one arrives as a void var.
 */
#include "FactoryCatalog.h"

#include "JsonGuard.h"
#include "LumoraBinary.h"

namespace Lumora
{
const std::map<juce::String, juce::String>& FactoryCatalog::bundledFiles()
{
    // A function-local static is initialised once even when several threads arrive together, and
    // the returned reference stays valid until the program's statics are destroyed.
    static const std::map<juce::String, juce::String> files = []
    {
        std::map<juce::String, juce::String> map;
        for (int i = 0; i < LumoraBinary::namedResourceListSize; ++i)
        {
            const juce::String fileName (LumoraBinary::originalFilenames[i]);
            if (! fileName.endsWithIgnoreCase (".json"))
                continue;

            int size = 0;
            // The lookup takes the resource name, not the file name; the two tables are paired by
            // index.
            const auto* bytes = LumoraBinary::getNamedResource (LumoraBinary::namedResourceList[i], size);
            if (bytes != nullptr)
                map[fileName] = juce::String::fromUTF8 (bytes, size);
        }
        return map;
    }();
    return files;
}

juce::String FactoryCatalog::effectData (const juce::String& uid)
{
    // The catalogue is bundled as a .json file too, so without this test its uid would find it and
    // return it as an effect.
    if (uid == "factory_catalog")
        return {};

    const auto& files = bundledFiles();
    const auto found = files.find (uid + ".json");
    return found != files.end() ? found->second : juce::String();
}

std::vector<PresetRecord> FactoryCatalog::packPresetsFrom (const juce::String& catalogueText)
{
    std::vector<PresetRecord> list;
    const auto catalogue = parseJsonGuarded (catalogueText);
    // Indexing a void var gives another void var, whose getArray is null, so an unparsable
    // catalogue ends as an empty list.
    const auto* packs = catalogue["packs"].getArray();
    if (packs == nullptr)
        return list;

    for (const auto& pack : *packs)
    {
        if (pack["sku"].toString() == "starter")
            continue;

        const auto* presets = pack["presets"].getArray();
        if (presets == nullptr)
            continue;

        for (const auto& entry : *presets)
        {
            const auto uid = entry["uid"].toString();
            PresetRecord record;
            record.id = "factory/" + uid;
            record.name = entry["name"].toString();
            record.author = "Tesmar";
            record.description = pack["name"].toString();
            record.source = PresetRecord::factory;
            record.content_version = "1";
            record.data = effectData (uid);
            if (record.data.isNotEmpty())
                list.push_back (std::move (record));
        }
    }
    return list;
}

const std::vector<PresetRecord>& FactoryCatalog::packPresets()
{
    static const std::vector<PresetRecord> presets = []
    {
        const auto& files = bundledFiles();
        // Read from the map directly because effectData refuses the catalogue's uid.
        const auto catalogue = files.find ("factory_catalog.json");
        return catalogue != files.end() ? packPresetsFrom (catalogue->second) : std::vector<PresetRecord>();
    }();
    return presets;
}

juce::String FactoryCatalog::resolveChain (const juce::String& text)
{
    const auto chain = parseJsonGuarded (text);
    auto* chainObject = chain.getDynamicObject();
    // Only an object naming an effect is a chain: any other object goes to the check as it is, so
    // that {} is refused for what it lacks, not as an empty text.
    if (chainObject == nullptr || chainObject->hasProperty ("voices") || ! chainObject->hasProperty ("effect_uid"))
        return text;

    const auto effectText = effectData (chain["effect_uid"].toString());
    if (effectText.isEmpty())
        return {};

    const auto effect = parseJsonGuarded (effectText);
    auto* effectObject = effect.getDynamicObject();
    if (effectObject == nullptr)
        return {};

    // Replaced in place when the effect has the key, appended otherwise.
    for (const auto* key : { "polish", "name", "pitch_correction_strength", "effect_uid" })
        if (chainObject->hasProperty (key))
            effectObject->setProperty (key, chainObject->getProperty (key));

    // effectObject points into effect, so the properties set through it are printed here. A chain
    // with only "effect_uid" and "name" gives the effect's own text with those two values put in.
    return juce::JSON::toString (effect, true);
}
} // namespace Lumora
