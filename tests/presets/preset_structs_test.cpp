// Mastering-stage presets: the built-in table, the "polish" object, stage objects.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "preset_test_support.h"

using namespace preset_test;

namespace {

// Checks how a "polish" object becomes five mastering-stage records and how the records are
// written back. Tests build the table of built-in presets through the fixture, load stages from it
// or from custom objects, and compare records by bytes and written objects as text. Validation,
// index reading and clamping are tested as separate steps, because an invalid polish can still be
// read and then gives default stages. The keys here stand in stage order and their positions are
// passed as stage numbers, so reordering them breaks the table test.
const char* const INDEX_KEYS[5] = {"compressor_preset", "de_esser_preset", "eq_preset", "delay_preset", "reverb_preset"};

// Holds one table of preset pointers for a test. calloc zeroes the slots before build_presets
// fills them, and the destructor hands the table to free_presets, so pointers taken from it must
// not be used after the fixture ends.
struct stage_fixture {
    void** table = static_cast<void**>(std::calloc(POLISH_PRESET_SLOTS, sizeof(void*)));
    stage_fixture() { EXPECT_TRUE(build_presets(table)); }
    ~stage_fixture() { free_presets(table); }
    // A copy would pass the same table to free_presets twice.
    stage_fixture(const stage_fixture&) = delete;
    stage_fixture& operator=(const stage_fixture&) = delete;
};

// Stage records with every field away from any built-in value.
compression_preset custom_compressor() { return {POLISH_CUSTOM_INDEX, 1, 2, -3.5f, 6.25f, -1.5f, 0.7f, 0.011f, 0.33f, 2.5f, -31.0f, 95.0f}; }
de_esser_preset custom_de_esser() { return {POLISH_CUSTOM_INDEX, 0, 1, 6500.0f, -33.0f, 7.0f, 0.004f, 0.09f, -4.5f}; }
// The seven band gains differ in size and alternate in sign, so two swapped bands show up in the
// byte comparison.
eq_preset custom_eq() { return {POLISH_CUSTOM_INDEX, 1, 1.5f, -2.5f, 3.5f, -4.5f, 5.5f, -6.5f, 7.5f, 2.25f, 9000.0f, 65.0f, 1.25f}; }
delay_preset custom_delay()
{
    return {POLISH_CUSTOM_INDEX, 1, 1, 0.03f, 0.07f, 0.005f, -25.0f, 0, 0.375f, -8.0f, 0.625f, -11.0f, -9.5f, -2.0f, -15.0f};
}
reverb_preset custom_reverb() { return {POLISH_CUSTOM_INDEX, 0, 0.33f, 0.44f, 0.55f, 0.66f, 77.0f}; }

}  // namespace

// Each row goes through three checks: its own validity, the five indices read from it, and the
// validity of a whole preset that carries it. A rejected index reads as the stage's default:
// compressor 6 reads as 1. The two delay objects differ only in "duck": with ducking on, an attack
// time of 0 is rejected and the index falls back to 0; with it off, 42000 is kept.
TEST(PolishObject, Table)
{
    stage_fixture f;
    const struct {
        const char* polish;
        bool valid;
        int indices[5];  // compressor, de-esser, EQ, delay, reverb as read
    } cases[] = {
        {"{}", true, {1, 0, 2, 0, 3}},
        {R"({"de_esser_preset": 4})", true, {1, 4, 2, 0, 3}},
        {R"({"reverb_preset": 6, "delay_preset": 5})", true, {1, 0, 2, 5, 6}},
        {R"({"compressor_preset": 6})", false, {1, 0, 2, 0, 3}},
        {R"({"compressor_preset": -1})", false, {1, 0, 2, 0, 3}},
        {R"({"eq_preset": 2.5})", false, {1, 0, 2, 0, 3}},
        {R"({"eq_preset": 4.0})", true, {1, 0, 4, 0, 3}},
        {R"({"eq_preset": "3"})", false, {1, 0, 2, 0, 3}},
        {R"({"eq_preset": 42000})", false, {1, 0, 2, 0, 3}},
        {R"({"reverb_preset": 7})", false, {1, 0, 2, 0, 3}},
        {R"({"delay_preset": 42000, "custom_delay_preset": {"enabled": 1, "tempo_sync": 1, "duck": 1,
            "pre_release_time_sec": 0.04, "release_time_sec": 0.04, "attack_time_sec": 0, "threshold": -32,
            "right_time_param": 1, "right_fb_db": -6, "left_time_param": 1, "left_fb_db": -6,
            "crossover_db": -20, "wet_db": -10, "dry_db": 0}})",
         false, {1, 0, 2, 0, 3}},
        {R"({"delay_preset": 42000, "custom_delay_preset": {"enabled": 1, "tempo_sync": 1, "duck": 0,
            "pre_release_time_sec": 0.04, "release_time_sec": 0.04, "attack_time_sec": 0, "threshold": -32,
            "right_time_param": 1, "right_fb_db": -6, "left_time_param": 1, "left_fb_db": -6,
            "crossover_db": -20, "wet_db": -10, "dry_db": 0}})",
         true, {1, 0, 2, 42000, 3}},
        {R"({"eq_preset": 42000, "custom_eq_preset": {"enabled": 1, "band1_gain": 0, "band2_gain": 0,
            "band3_gain": 0, "band4_gain": 0, "band5_gain": 0, "band6_gain": 0}})",
         true, {1, 0, 42000, 0, 3}},
        {R"({"eq_preset": 42000, "custom_eq_preset": {"enabled": 1, "band1_gain": 0, "band2_gain": 0,
            "band3_gain": 0, "band4_gain": 0, "band5_gain": 0}})",
         false, {1, 0, 2, 0, 3}},
        {R"({"reverb_preset": 42000, "custom_reverb_preset": {"enabled": 1, "damp": 0.5, "mix": 0.5,
            "room_size": 0.5, "width": 0.5, "pre_delay_ms": 1e39}})",
         false, {1, 0, 2, 0, 3}},
        // A custom object is used only with the index 42000.
        {R"({"eq_preset": 1, "custom_eq_preset": {}})", true, {1, 0, 1, 0, 3}},
    };
    for (const auto& c : cases) {
        json_ptr polish = parse(c.polish);
        ASSERT_TRUE(polish) << c.polish;
        EXPECT_EQ(c.valid, preset_structs_polish_is_valid(polish.get())) << c.polish;
        for (int stage = 0; stage < 5; ++stage)
            EXPECT_EQ(c.indices[stage], preset_structs_get_polish_index(polish.get(), INDEX_KEYS[stage], stage))
                << c.polish << " stage " << stage;
        // The whole preset follows the polish object.
        json_ptr preset = minimal_preset();
        // The preset takes ownership of what is added while `polish` still belongs to its
        // json_ptr, so a deep copy goes in; adding the original would free it twice.
        cJSON_AddItemToObject(preset.get(), "polish", cJSON_Duplicate(polish.get(), 1));
        EXPECT_EQ(c.valid, preset_io_preset_is_valid(preset.get())) << c.polish;
    }
    // A missing object fails as a polish object, yet a missing index counts as valid and reads as
    // the default, 2 for the EQ.
    EXPECT_FALSE(preset_structs_polish_is_valid(nullptr));
    EXPECT_TRUE(preset_structs_polish_index_is_valid(nullptr, "eq_preset", POLISH_EQ));
    EXPECT_EQ(2, preset_structs_get_polish_index(nullptr, "eq_preset", POLISH_EQ));
}

TEST(PolishObject, SelectedStagesAreWrittenBack)
{
    stage_fixture f;
    polish_stage_presets stages;
    preset_structs_default_polish_stages(f.table, &stages);
    json_ptr written(preset_structs_serialize_polish_stages(&stages));
    char* text = cJSON_PrintUnformatted(written.get());
    // The text comparison also fixes the key order, which is not that of INDEX_KEYS: EQ and reverb
    // come before the de-esser and the delay.
    EXPECT_STREQ(R"({"compressor_preset":1,"eq_preset":2,"reverb_preset":3,"de_esser_preset":0,"delay_preset":0})", text);
    cJSON_free(text);

    // De-esser 4 selects the preset of index 2 and is written back as 2.
    json_ptr polish = parse(R"({"de_esser_preset": 4, "compressor_preset": 6, "reverb_preset": 0})");
    preset_structs_load_polish_stages(f.table, polish.get(), &stages);
    EXPECT_EQ(0, std::memcmp(&stages.de_esser, f.table[POLISH_SLOT_DE_ESSER + 2], sizeof stages.de_esser));
    EXPECT_EQ(1, stages.compressor.index) << "an invalid index selects the default";
    written.reset(preset_structs_serialize_polish_stages(&stages));
    text = cJSON_PrintUnformatted(written.get());
    // Reverb 0 has to be written out, since zero is a real preset and not a sign for an absent
    // one.
    EXPECT_STREQ(R"({"compressor_preset":1,"eq_preset":2,"reverb_preset":0,"de_esser_preset":2,"delay_preset":0})", text);
    cJSON_free(text);
}

// Sends five custom records through validation, formatted text and loading. The bytes match only
// if a float such as 0.011f comes back from decimal text as the same single-precision value, and
// if loading sets the custom index as well.
TEST(PolishObject, EveryCustomStageSurvivesWriteAndRead)
{
    stage_fixture f;
    polish_stage_presets stages{custom_compressor(), custom_de_esser(), custom_eq(), custom_delay(), custom_reverb()};
    json_ptr polish(preset_structs_serialize_polish_stages(&stages));
    ASSERT_TRUE(polish);
    EXPECT_TRUE(preset_structs_polish_is_valid(polish.get()));
    // Through text, as a saved preset goes.
    char* text = cjson_print_formatted(polish.get());
    json_ptr reparsed = parse(text);
    cJSON_free(text);
    polish_stage_presets read;
    // Starting from the built-in defaults means that a field the loader skips keeps a value unlike
    // the custom one, and the comparison fails.
    preset_structs_default_polish_stages(f.table, &read);
    preset_structs_load_polish_stages(f.table, reparsed.get(), &read);
    EXPECT_EQ(0, std::memcmp(&stages.compressor, &read.compressor, sizeof read.compressor));
    EXPECT_EQ(0, std::memcmp(&stages.de_esser, &read.de_esser, sizeof read.de_esser));
    EXPECT_EQ(0, std::memcmp(&stages.eq, &read.eq, sizeof read.eq));
    EXPECT_EQ(0, std::memcmp(&stages.delay, &read.delay, sizeof read.delay));
    EXPECT_EQ(0, std::memcmp(&stages.reverb, &read.reverb, sizeof read.reverb));

    // Each stage writer on its own, with the readers leaving `index` alone.
    compression_preset c{};
    json_ptr o(preset_structs_serialize_compressor_preset(&stages.compressor));
    EXPECT_TRUE(preset_structs_params_are_valid(o.get(), preset_structs_get_polish_params(POLISH_COMPRESSOR)));
    preset_structs_deserialize_compressor_preset(o.get(), &c);
    EXPECT_EQ(0, c.index);
    // The stage reader fills in only the settings, so the index is set by hand before the whole
    // record is compared.
    c.index = POLISH_CUSTOM_INDEX;
    EXPECT_EQ(0, std::memcmp(&stages.compressor, &c, sizeof c));
    // The counts are the record's fields without `index`: the compressor record takes 12 values
    // and writes 11 members, the EQ record takes 13 and writes 12.
    EXPECT_EQ(11, cJSON_GetArraySize(o.get()));
    o.reset(preset_structs_serialize_de_esser_preset(&stages.de_esser));
    EXPECT_EQ(8, cJSON_GetArraySize(o.get()));
    o.reset(preset_structs_serialize_eq_preset(&stages.eq));
    EXPECT_EQ(12, cJSON_GetArraySize(o.get()));
    o.reset(preset_structs_serialize_delay_preset(&stages.delay));
    EXPECT_EQ(14, cJSON_GetArraySize(o.get()));
    o.reset(preset_structs_serialize_reverb_preset(&stages.reverb));
    EXPECT_EQ(6, cJSON_GetArraySize(o.get()));
}

TEST(PolishObject, CustomEqDefaultsForItsOptionalKeys)
{
    json_ptr o = parse(R"({"enabled": 1, "band1_gain": 1, "band2_gain": 2, "band3_gain": 3, "band4_gain": 4,
                           "band5_gain": 5, "band6_gain": 6, "high_shelf_boost": 2})");
    eq_preset eq{};
    // A value-initialised record already has 0 here, which is also the default for band 7. Setting
    // 9 first makes a reader that skips the missing key fail.
    eq.band7_gain = 9.0f;
    eq.low_cut_freq = 9.0f;
    preset_structs_deserialize_eq_preset(o.get(), &eq);
    EXPECT_EQ(0.0f, eq.band7_gain);
    EXPECT_EQ(40.0f, eq.low_cut_freq);
    EXPECT_EQ(12000.0f, eq.high_shelf_freq);
    EXPECT_EQ(0.6f, eq.corrective_eq);
    EXPECT_EQ(2.0f, eq.high_shelf_boost);
    EXPECT_EQ(6.0f, eq.band6_gain);
}

// Custom settings are brought into range in place: attack 0 and release 0.0001 rise to 0.001,
// threshold -300 becomes -200. The return value tells whether anything changed, so a second call
// returns false.
TEST(PolishObject, ClampOfCustomStages)
{
    json_ptr polish = parse(R"({"delay_preset": 42000, "custom_delay_preset": {"enabled": 1, "tempo_sync": 1,
        "duck": 1, "pre_release_time_sec": 0.04, "release_time_sec": 0.0001, "attack_time_sec": 0,
        "threshold": -300, "right_time_param": 1, "right_fb_db": -6, "left_time_param": 1, "left_fb_db": -6,
        "crossover_db": -20, "wet_db": -10, "dry_db": 0}, "compressor_preset": 9,
        "custom_reverb_preset": {"mix": 2}})");
    // This polish has no custom compressor, so the lookup gives null, and null passes the ducking
    // check.
    ASSERT_TRUE(delay_ducking_is_valid(cJSON_GetObjectItem(polish.get(), "custom_compressor_preset")));
    EXPECT_FALSE(delay_ducking_is_valid(cJSON_GetObjectItem(polish.get(), "custom_delay_preset")));
    EXPECT_TRUE(preset_structs_clamp_custom_polish(polish.get()));
    const cJSON* delay = cJSON_GetObjectItem(polish.get(), "custom_delay_preset");
    EXPECT_FLOAT_EQ(0.001f, static_cast<float>(cJSON_GetObjectItem(delay, "attack_time_sec")->valuedouble));
    EXPECT_FLOAT_EQ(0.001f, static_cast<float>(cJSON_GetObjectItem(delay, "release_time_sec")->valuedouble));
    EXPECT_EQ(-200.0, cJSON_GetObjectItem(delay, "threshold")->valuedouble);
    // No "reverb_preset" selects this object, yet its mix is clamped from 2 to 1 all the same.
    EXPECT_EQ(1.0, cJSON_GetObjectItem(cJSON_GetObjectItem(polish.get(), "custom_reverb_preset"), "mix")->valuedouble);
    EXPECT_EQ(9.0, cJSON_GetObjectItem(polish.get(), "compressor_preset")->valuedouble) << "indices are not clamped";
    EXPECT_TRUE(delay_ducking_is_valid(delay));
    EXPECT_FALSE(preset_structs_clamp_custom_polish(polish.get()));
}

// Checks the table order that loading relies on: a stage's first slot plus the index gives the
// record. The casts from void* are unchecked, so a shifted slot would be read as the wrong type
// without a compile error.
TEST(BuiltInStagePresets, TableLayout)
{
    stage_fixture f;
    const void* const* t = f.table;
    // Each slot holds the preset of its own index; de-esser slots 28-30 share the record of 27.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(i, static_cast<const compression_preset*>(t[POLISH_SLOT_COMPRESSOR + i])->index);
        EXPECT_EQ(i, static_cast<const eq_preset*>(t[POLISH_SLOT_EQ + i])->index);
        EXPECT_EQ(i, static_cast<const delay_preset*>(t[POLISH_SLOT_DELAY + i])->index);
    }
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(i, static_cast<const reverb_preset*>(t[POLISH_SLOT_REVERB + i])->index);
    for (int slot = 28; slot <= 30; ++slot)
        EXPECT_EQ(t[27], t[slot]);
    // The shared record carries index 2, the number that de-esser 4 is written back as in the
    // earlier test.
    EXPECT_EQ(2, static_cast<const de_esser_preset*>(t[30])->index);
    // A few values of the table, including the single-precision decimals.
    const auto* comp4 = static_cast<const compression_preset*>(t[4]);
    EXPECT_EQ(20.5f, comp4->input_gain);
    // 0.65 has no exact binary form, so the `f` matters: the double literal 0.65 would not equal
    // the stored float.
    EXPECT_EQ(0.65f, comp4->wet_dry);
    const auto* delay3 = static_cast<const delay_preset*>(t[POLISH_SLOT_DELAY + 3]);
    EXPECT_EQ(0.181f, delay3->right_time_param);
    EXPECT_EQ(0, delay3->tempo_sync);
    EXPECT_EQ(-32.0f, delay3->threshold);
    EXPECT_EQ(0.02f, delay3->attack_time_sec);
    const auto* eq5 = static_cast<const eq_preset*>(t[POLISH_SLOT_EQ + 5]);
    EXPECT_EQ(-12.0f, eq5->band1_gain);
    EXPECT_EQ(200.0f, eq5->low_cut_freq);
    EXPECT_EQ(-6.0f, eq5->high_shelf_boost);
    const auto* reverb3 = static_cast<const reverb_preset*>(t[POLISH_SLOT_REVERB + 3]);
    EXPECT_EQ(0.86f, reverb3->damp);
    EXPECT_EQ(35.0f, reverb3->pre_delay_ms);
    const auto* ese0 = static_cast<const de_esser_preset*>(t[POLISH_SLOT_DE_ESSER]);
    EXPECT_EQ(4000.0f, ese0->crossover_freq);
    EXPECT_EQ(-6.0f, ese0->voiced_sibilance_diff);
    EXPECT_EQ(0, static_cast<const de_esser_preset*>(t[POLISH_SLOT_DE_ESSER + 1])->enabled);
}

// An id is a JSON string of 1 to 16 hexadecimal digits in either case: 16 digits pass and 17 fail,
// as do a space and a "g".
TEST(ChainId, Table)
{
    const struct {
        const char* json;
        bool valid;
    } cases[] = {
        {R"("a9F0")", true},
        {R"("0123456789abcdef")", true},
        {R"("0123456789abcdef0")", false},
        {R"("")", false},
        {R"("12g4")", false},
        {R"("12 4")", false},
        {"1234", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        json_ptr item = parse(c.json);
        EXPECT_EQ(c.valid, preset_structs_chain_id_is_valid(item.get())) << c.json;
    }
    // The row "null" yields a JSON null item; this call covers an item that does not exist.
    EXPECT_FALSE(preset_structs_chain_id_is_valid(nullptr));
    // A stage number past the end, here 9, gets the same parameter table as stage 4, the last one.
    EXPECT_EQ(preset_structs_get_polish_params(4), preset_structs_get_polish_params(9));
}
