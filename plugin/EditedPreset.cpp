/*
 * Loads a preset text into a temporary engine, moves that engine to the requested strength, speed
 * and switches, and serialises its chain into a cJSON tree. The overload taking the processor only
 * gathers the arguments: the current record's text, the raw parameter values, and the load
 * target's rate and block. The other one compares the switches with the defaults it saved after
 * loading, turns the stages that differ into custom ones and prints the tree. The failures it
 * checks for return an empty string, not a partial text.
 */
#include "EditedPreset.h"

#include <memory>

#include "PluginProcessor.h"
#include "VocalEngine.h"
#include "vocoder/cjson_print.h"
#include "vocoder/polish_pipeline.h"
#include "vocoder/preset_io.h"
#include "vocoder/preset_structs.h"

namespace Lumora
{
namespace
{
    struct JsonFree
    {
        void operator() (cJSON* item) const noexcept { cJSON_Delete (item); }
    };
    using Json = std::unique_ptr<cJSON, JsonFree>;

    // The stage becomes custom: index 42000 and its settings under the custom key, both replacing
    // whatever the writer put there.
    bool setCustomStage (cJSON* polish, const char* indexKey, const char* customKey, cJSON* stage)
    {
        // The function takes over stage: on success the tree owns it, on failure it is freed here,
        // so the caller must not touch it afterwards. A null stage, from a serialiser that failed,
        // is refused before anything in polish is deleted.
        if (stage == nullptr)
            return false;
        cJSON_DeleteItemFromObjectCaseSensitive (polish, indexKey);
        cJSON_DeleteItemFromObjectCaseSensitive (polish, customKey);
        cJSON* index = cJSON_CreateNumber (POLISH_CUSTOM_INDEX);
        if (index == nullptr || ! cJSON_AddItemToObject (polish, indexKey, index))
        {
            // Here index is either null, which cJSON_Delete accepts, or not attached to polish, so
            // it has no other owner.
            cJSON_Delete (index);
            cJSON_Delete (stage);
            return false;
        }
        if (! cJSON_AddItemToObject (polish, customKey, stage))
        {
            // Only the stage is freed: index already belongs to polish and goes with the tree.
            cJSON_Delete (stage);
            return false;
        }
        return true;
    }
} // namespace

juce::String writeEditedPreset (const juce::String& presetText, const EditedSettings& s, int32_t rate, int32_t block)
{
    auto engine = VocalEngine::create (rate < 1 ? 48000 : rate, block < 1 ? 512 : block);
    if (engine == nullptr)
        return {};
    if (! engine->loadPreset (presetText).isOk())
        return {};

    // What the preset itself says, before the user's switches move the engine away from it.
    const auto defaults = engine->defaults;
    engine->setPitchCorrection (s.strength, s.speed);
    engine->applyModuleSwitches (s.fxOn, s.compOn, s.eqOn, s.echoOn, s.reverbOn);

    const polish_t* chain = engine->chain.get();
    // The unique_ptr owns the whole tree, so the early returns below also free the stages already
    // attached to it.
    Json root (preset_io_serialize_vocal_chain (engine->engine.get(), chain));
    if (root == nullptr)
        return {};

    if (cJSON* polish = cJSON_GetObjectItemCaseSensitive (root.get(), "polish"); cJSON_IsObject (polish))
    {
        bool ok = true;
        // Only a difference is written. With a preset that has the compressor on and the user's
        // switch off, both stages become custom; with both on, the writer's entries stay as they
        // are.
        if (s.compOn != defaults.compOn)
        {
            // The de-esser follows the compressor's switch, so it is written switched with it.
            de_esser_preset deEsser = chain->ese_params;
            deEsser.enabled = chain->comp_params.enabled;
            ok = ok && setCustomStage (polish, "compressor_preset", "custom_compressor_preset",
                                       preset_structs_serialize_compressor_preset (&chain->comp_params));
            // When ok is already false the right-hand side is not evaluated, so no stage is
            // allocated that setCustomStage would not take over.
            ok = ok && setCustomStage (polish, "de_esser_preset", "custom_de_esser_preset",
                                       preset_structs_serialize_de_esser_preset (&deEsser));
        }
        if (ok && s.eqOn != defaults.eqOn)
            ok = setCustomStage (polish, "eq_preset", "custom_eq_preset", preset_structs_serialize_eq_preset (&chain->eq_params));
        if (ok && s.echoOn != defaults.echoOn)
            ok = setCustomStage (polish, "delay_preset", "custom_delay_preset",
                                 preset_structs_serialize_delay_preset (&chain->delay_params));
        if (ok && s.reverbOn != defaults.reverbOn)
            ok = setCustomStage (polish, "reverb_preset", "custom_reverb_preset",
                                 preset_structs_serialize_reverb_preset (&chain->reverb_params));
        // A preset written without a switch the user set would load differently: no text at all.
        if (! ok)
            return {};
    }

    // Unlike the other switches, this one is tested on its own value, not against the preset's
    // defaults.
    if (! s.fxOn)
    {
        cJSON* lumora = cJSON_CreateObject();
        if (lumora == nullptr || cJSON_AddTrueToObject (lumora, "fx_bypassed") == nullptr
            || ! cJSON_AddItemToObject (root.get(), "lumora", lumora))
        {
            // In each of these failures lumora is null or still outside the tree, so deleting it
            // here cannot free it twice.
            cJSON_Delete (lumora);
            return {};
        }
    }

    char* printed = cjson_print_formatted (root.get());
    if (printed == nullptr)
        return {};
    const auto text = juce::String::fromUTF8 (printed);
    cJSON_free (printed);
    return text;
}

juce::String writeEditedPreset (LumoraProcessor& processor)
{
    const auto record = processor.getCurrentPreset();
    EditedSettings s;
    s.strength = processor.raw.strength->load();
    s.speed = processor.raw.speed->load();
    // The pointers follow the order of ParamIDs::bypass. A sixth bypass entry would need a sixth
    // pointer, or the loop would index past this array.
    bool* on[] = { &s.fxOn, &s.compOn, &s.eqOn, &s.echoOn, &s.reverbOn };
    // The parameters say bypassed while the settings say on, hence the inversion: 0.0 gives true,
    // 1.0 gives false.
    for (size_t i = 0; i < processor.raw.bypass.size(); ++i)
        *on[i] = processor.raw.bypass[i]->load() < 0.5f;
    const auto target = processor.getLoadTarget();
    return writeEditedPreset (record.data, s, target.rate, target.block);
}
} // namespace Lumora
