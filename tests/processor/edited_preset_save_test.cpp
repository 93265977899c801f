// What the window's save of an edited preset needs of the engine bridge: a temporary engine
// with strength, speed and a switched-off compressor written through the chain writer and the
// JSON printer reloads with the same effective correction, and every custom stage object comes
// back field for field through the preset reader.
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "PresetCheck.h"
#include "StarterPresets.h"
#include "VocalEngine.h"
#include "fx/Compressor.h"
#include "fx/Compressor2.h"
#include "vocoder/cjson_print.h"
#include "vocoder/de_esser.h"
#include "vocoder/engine_api.h"
#include "vocoder/polish_pipeline.h"
#include "vocoder/preset_io.h"
#include "vocoder/preset_structs.h"
#include "vocoder/tesmar_preset_loader.h"

using Lumora::VocalEngine;

namespace
{
// Drives an edited preset through the whole save path: an engine is loaded, its state is
// serialized to a cJSON tree, printed as text and loaded into a second engine, whose values are
// then compared with the first. One test edits a running engine and compares correction values and
// stage switches. The other patches raw stage records into a starter preset and compares memory
// after the load. Both load through engineWith and print, and the trees they build belong to Json
// holders, so an item added to a tree is freed with it.
struct JsonDeleter
{
    void operator() (cJSON* item) const { cJSON_Delete (item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// The buffer from cJSON_Print belongs to the caller, so the text is copied into the result before
// it is freed. A null buffer gives an empty string.
juce::String print (const cJSON* item)
{
    char* text = cJSON_Print (item);
    juce::String result = text != nullptr ? juce::String::fromUTF8 (text) : juce::String();
    cJSON_free (text);
    return result;
}

// Returns null only when creation fails. A refused preset is recorded as a failure but the engine
// still comes back, so a caller's null check says nothing about the load. EXPECT is used because
// ASSERT cannot return from a function with a result.
std::unique_ptr<VocalEngine> engineWith (const juce::String& preset)
{
    auto engine = VocalEngine::create (48000, 512);
    EXPECT_NE (engine, nullptr);
    if (engine == nullptr)
        return nullptr;
    const auto check = engine->loadPreset (preset);
    EXPECT_TRUE (check.isOk()) << check.message;
    return engine;
}

struct Correction
{
    float clamp, attack;
};
// Copies the numbers out, one entry per voice in voice order, so a snapshot stays comparable
// whatever happens to its engine later.
std::vector<Correction> correctionOf (VocalEngine& engine)
{
    std::vector<Correction> out;
    const tesmar_preset* p = engine_api_get_current_preset (engine.engine.get());
    for (int i = 0; i < p->numVoices; ++i)
        out.push_back ({ p->voices[i]->effectiveClampFactor, p->voices[i]->effectiveAttackTime });
    return out;
}

// An unknown key fails the test and yields an empty string, where a fatal assertion could not be
// used in a function that returns a value.
juce::String starter (const juce::String& key)
{
    for (const auto& record : Lumora::StarterPresets::all())
        if (record.id == "starter/" + key)
            return record.data;
    ADD_FAILURE() << key;
    return {};
}
} // namespace

TEST (EditedPresetSave, StrengthSpeedAndASwitchedOffCompressorSurviveTheWrittenText)
{
    for (const auto* key : { "natural_tune", "hard_tune", "big_chorus" })
    {
        SCOPED_TRACE (key);
        auto temporary = engineWith (starter (key));
        ASSERT_NE (temporary, nullptr);
        temporary->setPitchCorrection (0.3f, 0.8f);
        const auto corrected = correctionOf (*temporary);
        // Without voices the comparison loop further down would pass having checked nothing.
        ASSERT_FALSE (corrected.empty());

        // The save switches a module off with a copy of the stage preset, enabled flag cleared;
        // the compressor's setter takes the de-esser with it.
        polish_t* chain = temporary->chain.get();
        compression_preset off = chain->comp_params;
        off.enabled = 0;
        polish_set_compressor_params (chain, &off);
        // These read the running stages, not the stored parameters, to show that the one setter
        // call reached both.
        EXPECT_FALSE (chain->compressor->enabled);
        EXPECT_FALSE (chain->de_esser->compressor->enabled);

        Json document (preset_io_serialize_vocal_chain (temporary->engine.get(), chain));
        ASSERT_NE (document, nullptr);
        // The chain keeps the stage's own index, so the writer names the built-in stage; the save
        // makes a switched module a custom stage, the de-esser following the compressor.
        cJSON* polish = cJSON_GetObjectItem (document.get(), "polish");
        ASSERT_NE (polish, nullptr);
        // The flag is changed on a copy, so the chain's own de-esser record stays as it was for
        // the second serialization below.
        de_esser_preset deEsser = chain->ese_params;
        deEsser.enabled = off.enabled;
        // Both serializers run while this list is built, before the first pass of the loop. Each
        // object is a raw pointer until it is added to "polish", which owns it from then on.
        for (const auto& [indexKey, customKey, object] :
             { std::tuple { "compressor_preset", "custom_compressor_preset", preset_structs_serialize_compressor_preset (&chain->comp_params) },
               std::tuple { "de_esser_preset", "custom_de_esser_preset", preset_structs_serialize_de_esser_preset (&deEsser) } })
        {
            ASSERT_NE (object, nullptr);
            // cJSON appends without looking for an existing key, and a lookup returns the first
            // match, so the old entry has to go before the new one is added. Deleting an absent
            // key does nothing.
            cJSON_DeleteItemFromObject (polish, indexKey);
            cJSON_AddNumberToObject (polish, indexKey, POLISH_CUSTOM_INDEX);
            cJSON_DeleteItemFromObject (polish, customKey);
            cJSON_AddItemToObject (polish, customKey, object);
        }
        const auto text = print (document.get());
        const auto check = Lumora::checkPreset (text);
        ASSERT_TRUE (check.isOk()) << check.message;
        EXPECT_EQ (check.engineVersion, Lumora::supportedEngineVersion);

        auto fresh = engineWith (text);
        ASSERT_NE (fresh, nullptr);
        const auto reloaded = correctionOf (*fresh);
        // Fatal, because the loop below indexes both vectors by the same voice number.
        ASSERT_EQ (reloaded.size(), corrected.size());
        for (size_t v = 0; v < corrected.size(); ++v)
        {
            // Compared to within a few units in the last place.
            EXPECT_FLOAT_EQ (reloaded[v].clamp, corrected[v].clamp) << "voice " << v;
            EXPECT_FLOAT_EQ (reloaded[v].attack, corrected[v].attack) << "voice " << v;
        }
        EXPECT_EQ (fresh->chain->comp_params.enabled, 0);
        EXPECT_FALSE (fresh->chain->compressor->enabled);
        // The switched-off stage must keep its settings too, not just come back disabled.
        EXPECT_EQ (fresh->chain->comp_params.ratio, off.ratio);
        EXPECT_FALSE (fresh->defaults.compOn);
        // The equaliser was not touched, so its switch must match the first engine's.
        EXPECT_EQ (fresh->defaults.eqOn, temporary->defaults.eqOn);

        EXPECT_EQ (fresh->chain->ese_params.enabled, 0);
        EXPECT_FALSE (fresh->chain->de_esser->compressor->enabled);

        // The facade's own printer goes through the same writer, printed by the engine's rule.
        char* facade = engine_api_serialized_vocal_chain (temporary->engine.get(), chain);
        ASSERT_NE (facade, nullptr);
        // Serialized anew because the tree in document now holds custom stages, which the chain
        // itself does not.
        Json plain (preset_io_serialize_vocal_chain (temporary->engine.get(), chain));
        char* expected = cjson_print_formatted (plain.get());
        ASSERT_NE (expected, nullptr);
        EXPECT_STREQ (facade, expected);
        cJSON_free (facade);
        cJSON_free (expected);
    }
}

// Each stage object, written by its serializer from a built-in record made custom (index 42000,
// enabled flag flipped), placed under the stage's custom key of a starter preset's "polish", is
// the chain's stage preset after a load, field for field.
TEST (EditedPresetSave, EveryCustomStageObjectComesBackFieldForField)
{
    auto probe = VocalEngine::create (48000, 512);
    ASSERT_NE (probe, nullptr);
    void* const* table = probe->chain->preset_table;

    // One stage of the chain, with its types erased so that a single loop serves all five. The
    // size must be that of the struct which write casts to and loaded points at, since records are
    // copied and compared as raw bytes.
    struct Row
    {
        const char* indexKey;
        const char* customKey;
        int slot;
        size_t size;
        cJSON* (*write) (const void*);
        const void* (*loaded) (const polish_t&);
    };
    // A slot is the stage's first table entry plus an offset, so POLISH_SLOT_EQ + 4 is the fifth
    // equaliser entry.
    const Row rows[] = {
        { "compressor_preset", "custom_compressor_preset", POLISH_SLOT_COMPRESSOR + 3, sizeof (compression_preset),
          [] (const void* r) { return preset_structs_serialize_compressor_preset (static_cast<const compression_preset*> (r)); },
          [] (const polish_t& c) -> const void* { return &c.comp_params; } },
        { "de_esser_preset", "custom_de_esser_preset", POLISH_SLOT_DE_ESSER + 2, sizeof (de_esser_preset),
          [] (const void* r) { return preset_structs_serialize_de_esser_preset (static_cast<const de_esser_preset*> (r)); },
          [] (const polish_t& c) -> const void* { return &c.ese_params; } },
        { "eq_preset", "custom_eq_preset", POLISH_SLOT_EQ + 4, sizeof (eq_preset),
          [] (const void* r) { return preset_structs_serialize_eq_preset (static_cast<const eq_preset*> (r)); },
          [] (const polish_t& c) -> const void* { return &c.eq_params; } },
        { "delay_preset", "custom_delay_preset", POLISH_SLOT_DELAY + 3, sizeof (delay_preset),
          [] (const void* r) { return preset_structs_serialize_delay_preset (static_cast<const delay_preset*> (r)); },
          [] (const polish_t& c) -> const void* { return &c.delay_params; } },
        { "reverb_preset", "custom_reverb_preset", POLISH_SLOT_REVERB + 5, sizeof (reverb_preset),
          [] (const void* r) { return preset_structs_serialize_reverb_preset (static_cast<const reverb_preset*> (r)); },
          [] (const polish_t& c) -> const void* { return &c.reverb_params; } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.customKey);
        // Every record starts with its index and its enabled flag.
        std::vector<unsigned char> record (row.size);
        std::memcpy (record.data(), table[row.slot], row.size);
        int head[2];
        std::memcpy (head, record.data(), sizeof head);
        head[0] = POLISH_CUSTOM_INDEX;
        // Flipping the flag makes the record differ from the built-in one: a head of {3, 1}
        // becomes {42000, 0}, and {3, 0} becomes {42000, 1}.
        head[1] = head[1] != 0 ? 0 : 1;
        std::memcpy (record.data(), head, sizeof head);

        // Parsed afresh for each row, so only one stage is replaced at a time.
        Json preset (cJSON_Parse (starter ("natural_tune").toRawUTF8()));
        ASSERT_NE (preset, nullptr);
        cJSON* polish = cJSON_GetObjectItem (preset.get(), "polish");
        ASSERT_NE (polish, nullptr);
        cJSON_DeleteItemFromObject (polish, row.indexKey);
        cJSON_DeleteItemFromObject (polish, row.customKey);
        cJSON_AddNumberToObject (polish, row.indexKey, POLISH_CUSTOM_INDEX);
        cJSON* object = row.write (record.data());
        ASSERT_NE (object, nullptr);
        // The tree takes ownership, but object stays usable below for as long as preset lives.
        cJSON_AddItemToObject (polish, row.customKey, object);

        auto engine = engineWith (print (preset.get()));
        ASSERT_NE (engine, nullptr);
        const void* loaded = row.loaded (*engine->chain);
        // Compares every byte, including any the serializer does not write. If only such bytes
        // differ, the field loop stays silent and the failure after it still reports the mismatch.
        if (std::memcmp (loaded, record.data(), row.size) != 0)
        {
            // Name the fields that differ.
            Json back (row.write (loaded));
            // Walks the fields that were written. One missing from the reloaded record compares as
            // unequal, so it is named as well.
            for (cJSON* field = object->child; field != nullptr; field = field->next)
                EXPECT_TRUE (cJSON_Compare (field, cJSON_GetObjectItem (back.get(), field->string), true))
                    << field->string << ": " << print (field) << " came back as "
                    << print (cJSON_GetObjectItem (back.get(), field->string));
            ADD_FAILURE() << "the loaded record differs";
        }
    }
}
