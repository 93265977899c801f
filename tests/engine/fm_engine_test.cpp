// The FM voices through the engine facade: architecture and operator edits, and the per-voice FM
// description a host reads.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "engine_fixture.h"
#include "vocoder/engine_api.h"
#include "vocoder/log.h"
#include "vocoder/tesmar_preset_loader.h"

namespace {

using engine_fixture::engine_ptr;
using engine_fixture::make_engine;

struct json_deleter {
    // Deletes the whole tree, so pointers got from cJSON_GetObjectItem or cJSON_GetArrayItem are
    // borrowed and die with the json_ptr that holds the root.
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// Holds its own copy of the formatted text, because the buffer that capture formats into is gone
// once the callback returns.
struct logged {
    int level;
    std::string text;
};
std::vector<logged> g_logged;

// Formats each event as it arrives and appends it to g_logged. Text beyond 511 characters is cut
// off, so a longer message could not match in saw. The vsnprintf call uses up ev->args, so a
// second formatting pass here would need a va_copy.
void capture(log_event* ev)
{
    char buf[512];
    std::vsnprintf(buf, sizeof buf, ev->fmt, ev->args);
    g_logged.push_back({ev->level, buf});
}

// Records log messages for the length of a scope. Captures share g_logged and one callback, so
// they must not nest: an inner one would clear the outer one's records and, on leaving, remove its
// callback.
struct log_capture {
    log_capture()
    {
        g_logged.clear();
        log_set_callback(capture);
    }
    ~log_capture() { log_set_callback(nullptr); }
    // Needs the exact text and the level in the same record; a reworded message or a changed level
    // both count as not seen.
    bool saw(const std::string& text, int level) const
    {
        for (const logged& l : g_logged)
            if (l.text == text && l.level == level)
                return true;
        return false;
    }
};

// Writes the types straight into the engine's current preset, so no architecture or routing is set
// up by this step. The index counts from 0 and is not checked, and the returned voice still
// belongs to the engine.
voice* make_fm_voice(engine_api_state* e, int index, int glottal_type)
{
    voice* v = e->current_preset->voices[index];
    v->synthesisType = 4;
    v->glottal->glottalSynthType = glottal_type;
    return v;
}

}  // namespace

// Only a glottal FM voice (synthesis type 4, glottal type 12) takes an architecture: it gets the
// routing at once (the description shows it); every other voice gets the level-4 message and
// keeps its settings.
TEST(FmEngine, ArchitectureIsSetOnFmVoicesOnly)
{
    engine_ptr e = make_engine(48000, 256);
    ASSERT_TRUE(e);
    voice* fm = make_fm_voice(e.get(), 0, 12);
    EXPECT_EQ(engine_api_set_fm_architecture(e.get(), 0, 5), 0);
    EXPECT_EQ(fm->glottal->fm.fmArchType, 5);
    // The array index counts from 0 but targets count from 1: entry 3 holding 3 means operator 4
    // feeds operator 3, and entry 1 holding 1 means operator 2 feeds operator 1.
    const int routing5[5] = {0, 1, 0, 3, 0};
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(fm->glottal->fm.operators[n].target, routing5[n]);

    json_ptr tree(engine_api_get_fm_synth_state_description_for_voice(e.get(), 0));
    ASSERT_TRUE(tree);
    EXPECT_EQ(cJSON_GetObjectItem(tree.get(), "fmArchType")->valueint, 5);
    const cJSON* ops = cJSON_GetObjectItem(tree.get(), "operators");
    ASSERT_EQ(cJSON_GetArraySize(ops), 5);
    const cJSON* op4 = cJSON_GetArrayItem(ops, 3);
    EXPECT_EQ(cJSON_GetObjectItem(op4, "target")->valueint, 3);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(op4, "isFeedback")));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(op4, "isModulator")));
    // A voice index of 8 yields null rather than an empty tree, so there is nothing to delete
    // here.
    EXPECT_EQ(engine_api_get_fm_synth_state_description_for_voice(e.get(), 8), nullptr);

    const char* refusal = "In order to set the FM architecture of a voice, it must have the right resynthesis type";
    struct other {
        int synthesis;
        int glottal;
    };
    // The first three pairs have the right synthesis type with a wrong glottal type, the last two
    // the reverse, so each condition is shown to refuse by itself.
    for (const other& o : {other{4, 0}, other{4, 1}, other{4, 9}, other{0, 12}, other{2, 12}}) {
        SCOPED_TRACE(std::to_string(o.synthesis) + "/" + std::to_string(o.glottal));
        voice* v = e->current_preset->voices[1];
        v->synthesisType = o.synthesis;
        v->glottal->glottalSynthType = o.glottal;
        // Differs from the 4 requested below, so a wrongly accepted change would show. It must be
        // set before the copy is taken.
        v->glottal->fm.fmArchType = 2;
        const fm_synth_params before = v->glottal->fm;
        log_capture logs;
        EXPECT_EQ(engine_api_set_fm_architecture(e.get(), 1, 4), -1);
        EXPECT_TRUE(logs.saw(refusal, 4));
        EXPECT_EQ(v->glottal->fm.fmArchType, 2);
        // Compares the whole struct, which also catches a changed operator target that fmArchType
        // alone would not reveal.
        EXPECT_EQ(std::memcmp(&before, &v->glottal->fm, sizeof before), 0);
    }
}

// The ten operator setters reach their operator (numbered from 1) after the in-use check, which
// warns for an operator the architecture leaves unused; the feedback setters know the number.
TEST(FmEngine, OperatorSettersReachTheirOperator)
{
    engine_ptr e = make_engine(48000, 256);
    ASSERT_TRUE(e);
    voice* v = make_fm_voice(e.get(), 2, 12);
    ASSERT_EQ(engine_api_set_fm_architecture(e.get(), 2, 4), 0);
    engine_api_state* en = e.get();
    // The voice number counts from 0 and the operator number from 1: the arguments 2, 1 reach
    // voices[2] and operators[0].
    engine_api_set_fm_operator_tuning_type(en, 2, 1, SEMITONES);
    engine_api_set_fm_operator_tuning_coarse(en, 2, 1, -12);
    engine_api_set_fm_operator_tuning_fine(en, 2, 1, 0.25f);
    engine_api_set_fm_operator_tuning_type(en, 2, 2, F0_MUL);
    engine_api_set_fm_operator_tuning_f0_mul(en, 2, 2, 3.0f);
    engine_api_set_fm_operator_tuning_type(en, 2, 3, NEAREST_TO_FREQUENCY);
    engine_api_set_fm_operator_tuning_hz_target(en, 2, 3, 1000.0f);
    engine_api_set_fm_operator_mod_index(en, 2, 3, 2.875f);
    engine_api_set_fm_operator_lfo_mod_mul(en, 2, 3, -0.5f);
    engine_api_set_fm_operator_feedback(en, 2, 4, 0.035f);
    engine_api_set_fm_operator_lfo_fb_mul(en, 2, 5, 0.01f);
    engine_api_set_fm_operator_amp_db_out(en, 2, 2, -6.0f);
    // Points into the live settings, not a copy, so the later edits in this test are read through
    // the same pointer.
    const fm_operator_params* ops = v->glottal->fm.operators;
    EXPECT_EQ(ops[0].tuningType, SEMITONES);
    EXPECT_EQ(ops[0].coarseTuning, -12);
    EXPECT_EQ(ops[0].fineTuning, 0.25f);
    EXPECT_EQ(ops[1].f0Mul, 3.0f);
    EXPECT_EQ(ops[1].ampOutDb, -6.0f);
    EXPECT_EQ(ops[2].hzTarget, 1000.0f);
    EXPECT_EQ(ops[2].modIndex, 2.875f);
    EXPECT_EQ(ops[2].lfoMulModIndex, -0.5f);
    EXPECT_EQ(ops[3].feedbackIndex, 0.035f);
    EXPECT_EQ(ops[4].lfoMulFb, 0.01f);

    // Architecture 2 uses operator 4 only: an edit of operator 1 warns but is kept; a feedback
    // edit of operator 4 does not warn; the feedback setter on operator 2 does.
    ASSERT_EQ(engine_api_set_fm_architecture(en, 2, 2), 0);
    log_set_level(0);
    {
        log_capture logs;
        engine_api_set_fm_operator_tuning_coarse(en, 2, 1, 5);
        // Level 3 marks a warning whose edit still goes through, unlike the level-4 refusal of an
        // architecture.
        EXPECT_TRUE(logs.saw("Operator is not in use. You should try to modify it.", 3));
        EXPECT_EQ(ops[0].coarseTuning, 5);
    }
    {
        log_capture logs;
        engine_api_set_fm_operator_feedback(en, 2, 4, 0.2f);
        // Stricter than looking for one text: no message at all may have reached the callback.
        EXPECT_TRUE(g_logged.empty());
        EXPECT_EQ(ops[3].feedbackIndex, 0.2f);
    }
    {
        log_capture logs;
        engine_api_set_fm_operator_feedback(en, 2, 2, 0.3f);
        EXPECT_TRUE(logs.saw(
            "You are attempting to modify the feedback index of an operator that is not a feedback operator", 3));
        EXPECT_EQ(ops[1].feedbackIndex, 0.3f);
    }
    // The level is set without naming an engine, so leaving it at 0 would carry over into later
    // tests.
    log_set_level(2);
    // Out of range: nothing happens.
    engine_api_set_fm_operator_mod_index(en, 2, 0, 9.0f);
    engine_api_set_fm_operator_mod_index(en, 2, 6, 9.0f);
    engine_api_set_fm_operator_mod_index(en, 9, 1, 9.0f);
    // No earlier call uses 9, so finding it in an operator would mean that a rejected number, such
    // as 0 or 6, had landed on a neighbour.
    for (int n = 0; n < 5; ++n)
        EXPECT_NE(ops[n].modIndex, 9.0f);
}
