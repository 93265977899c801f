// The engine preset record: creation, the default preset, the reset before every load, harmony
// rescaling.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "preset_test_support.h"
#include "vocoder/log.h"

using namespace preset_test;

namespace {

// Lists the values a reset writes into a voice. Both the default preset and the reset test use it,
// so a changed reset value is edited here once. The checks do not stop at a failure, and the trace
// adds the voice index to each message.
void expect_reset_voice(const voice* v, int index)
{
    SCOPED_TRACE("voice " + std::to_string(index));
    EXPECT_EQ(0, v->synthesisType);
    EXPECT_EQ(0, v->resynthesisGroup);
    EXPECT_EQ(128, v->maxSinusoids);
    EXPECT_EQ(0.0f, v->unvoicedGainDb);
    EXPECT_EQ(0.0f, v->hiPassNoiseGainDb);
    EXPECT_EQ(0.0f, v->voiceAdjustmentDb);
    EXPECT_EQ(0.9f, v->clampFactor);
    EXPECT_EQ(1.0f, v->evidenceThreshold);
    EXPECT_EQ(0, v->vibratoStrategy);
    EXPECT_EQ(0.0f, v->vibratoAmplitude);
    EXPECT_EQ(0.0f, v->vibratoTime);
    EXPECT_EQ(0.0f, v->vibratoFrequency);
    EXPECT_EQ(0.0f, v->vibratoAttackSec);
    EXPECT_EQ(0, v->formantStrategy);
    EXPECT_EQ(1.0f, v->formantMul);
    EXPECT_EQ(0, v->frequencyStrategy);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(static_cast<float>(i + 1), v->harmRatios[i]);
    EXPECT_EQ(0.0f, v->noiseShiftAmount);
    EXPECT_EQ(0, v->skipNoise);
    for (float s : v->sequencer)
        EXPECT_EQ(1.0f, s);
    for (int h : v->harmony)
        EXPECT_EQ(0, h);
    EXPECT_EQ(0, v->spectralEqType);
    for (float e : v->eq)
        EXPECT_EQ(0.0f, e);
    EXPECT_EQ(0, v->panningType);
    for (float p : v->panData)
        EXPECT_EQ(0.5f, p);
    // Stops at 32 although the array is longer: element 32 has no reset value, and the reset test
    // checks that it survives.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(0.0f, v->harmonicEq[i]);
}

// Holds just the fields a reset writes. The chorus and ringModF0Mul are left out on purpose, since
// a reset keeps them; the default preset test checks them separately.
void expect_reset_group(const resynth_group* g)
{
    EXPECT_EQ(0.0f, g->busGain);
    EXPECT_EQ(0, g->distortionOn);
    EXPECT_EQ(1.0f, g->distortionMultiplier);
    EXPECT_EQ(0.0f, g->distortionPostGain);
    EXPECT_EQ(0, g->chopperOn);
    for (int step : g->gateSequencer)
        EXPECT_EQ(1, step);
    EXPECT_EQ(16, g->gateSequencerLength);
    EXPECT_EQ(0.0f, g->stereoDelaySend);
    EXPECT_EQ(0, g->stereoDelaySendOn);
    EXPECT_EQ(1.0f, g->gateAttackTime);
    EXPECT_EQ(1.0f, g->gateHoldTime);
    EXPECT_EQ(1.0f, g->gateReleaseTime);
    EXPECT_EQ(0, g->vibratoEnabled);
    EXPECT_EQ(0.0f, g->vibratoFrequency);
    EXPECT_EQ(0.0f, g->vibratoDepth);
    EXPECT_EQ(0, g->ringModEnabled);
}

// The log callback receives nothing but the event, so the results have to be collected in globals.
// A test that uses them must clear them first.
std::vector<log_event> g_logged;
std::vector<std::string> g_messages;
void capture(log_event* event)
{
    g_logged.push_back(*event);
    char text[256];
    // The text has to be formatted inside the callback, because the argument list is valid just
    // during the log call. Afterwards the stored event is good for its level alone. Messages
    // longer than 255 characters are cut.
    std::vsnprintf(text, sizeof text, event->fmt, event->args);
    g_messages.push_back(text);
}

}  // namespace

TEST(PresetModel, NewPresetIsZeroedWithTheFmStartingIndices)
{
    tesmar_preset* p = tesmar_preset_init();
    ASSERT_NE(nullptr, p);
    ASSERT_NE(nullptr, p->group1);
    ASSERT_NE(nullptr, p->group2);
    EXPECT_EQ(0, p->numVoices);
    EXPECT_EQ(0.0f, p->tempo);
    for (const voice* v : p->voices) {
        ASSERT_NE(nullptr, v);
        ASSERT_NE(nullptr, v->glottal);
        // Zero here, against 128 after a reset: creating a record does not apply the reset values.
        EXPECT_EQ(0, v->maxSinusoids);
        glottal_synth_params expected{};
        for (int op = 0; op < 3; ++op)
            expected.fm.operators[op].modIndex = 7.0f;
        for (int op = 3; op < 5; ++op) {
            expected.fm.operators[op].modIndex = 1.0f;
            expected.fm.operators[op].feedbackIndex = 0.1f;
        }
        // Compares every byte of the parameters, so a new field with a non-zero starting value
        // must also be set in expected.
        EXPECT_EQ(0, std::memcmp(&expected, v->glottal, sizeof expected));
    }
    tesmar_preset_destroy(p);
}

TEST(PresetModel, DefaultPresetHoldsEveryDefault)
{
    engine_fixture f;
    // Nothing has been loaded by this test, so the fixture itself must have put the default preset
    // into the engine.
    const tesmar_preset* p = f.preset();
    EXPECT_EQ(0, p->presetSelectionIndex);
    EXPECT_EQ(16, p->engineVersion);
    EXPECT_EQ(120.0f, p->tempo);
    EXPECT_EQ(0, p->suggestedScaleIdx);
    EXPECT_EQ(7, p->presetScaleLength);
    EXPECT_EQ(0, p->tonicPitchClass);
    EXPECT_EQ(1, p->numVoices);
    EXPECT_EQ(0, p->usesTdShifter);
    EXPECT_EQ(0, p->group1Used);
    EXPECT_EQ(0, p->group2Used);
    EXPECT_EQ(0, p->usesGlottalVoice);
    EXPECT_EQ(1, p->usesPitchCorrection);
    EXPECT_EQ(0, p->usesGlottalPulses);
    EXPECT_EQ(0, p->usesArp);
    EXPECT_EQ(16, p->sequencerLength);
    EXPECT_EQ(0.0f, p->grooveTiming);
    EXPECT_EQ(2.0f, p->levelAdjustment);
    EXPECT_EQ(12.0f, p->nrThreshold);
    EXPECT_EQ(2.0f, p->nrRatio);
    // C major.
    EXPECT_EQ(0, engine_api_get_key(f.engine));
    EXPECT_EQ(0, engine_api_get_scale_index(f.engine));
    EXPECT_EQ(7, engine_api_get_scale_length(f.engine));
    EXPECT_EQ(120.0f, engine_api_tempo(f.engine));
    EXPECT_FLOAT_EQ(0.9f, engine_api_get_pitch_correction_strength(f.engine));

    // Covers all voices and not just the one in use, since a later preset may switch on more of
    // them.
    for (int i = 0; i < TESMAR_MAX_VOICES; ++i)
        expect_reset_voice(p->voices[i], i);
    for (const resynth_group* g : {p->group1, p->group2}) {
        expect_reset_group(g);
        EXPECT_EQ(1.0f, g->ringModF0Mul);
        EXPECT_EQ(0, g->chorusEnabled);
        EXPECT_EQ(8.0f, g->chorusLfoPeriodBeats);
        EXPECT_EQ(0.01f, g->chorusLfoDepthSec);
        EXPECT_EQ(-3.0f, g->chorusWetMixLeftDb);
        EXPECT_EQ(-3.0f, g->chorusWetMixRightDb);
        EXPECT_EQ(-3.0f, g->chorusFbLeftDb);
        EXPECT_EQ(-3.0f, g->chorusFbRightDb);
    }
}

TEST(PresetModel, ResetWritesTheResetValuesIntoEveryVoiceAndKeepsTheRest)
{
    engine_fixture f;
    ASSERT_EQ(PRESET_LOADED, f.load(read_file(source_path("tests/presets/roundtrip/voices_and_groups.json"))));
    tesmar_preset* p = f.preset();
    // These assertions make sure the loaded preset differs from a fresh one. Without them the
    // checks for kept values further down could pass on untouched defaults.
    ASSERT_EQ(4, p->numVoices);
    ASSERT_EQ(1800.0f, p->voices[0]->formantPivot);
    ASSERT_EQ(5, p->voices[0]->harmRatioCount);
    const float last_harmonic_eq = p->voices[0]->harmonicEq[32];

    reset_all_voices_and_groups(f.engine);
    for (int i = 0; i < TESMAR_MAX_VOICES; ++i)
        expect_reset_voice(p->voices[i], i);
    expect_reset_group(p->group1);
    expect_reset_group(p->group2);
    // Fields without a reset value keep what the last preset gave them.
    EXPECT_EQ(1800.0f, p->voices[0]->formantPivot);
    EXPECT_EQ(5, p->voices[0]->harmRatioCount);
    EXPECT_EQ(last_harmonic_eq, p->voices[0]->harmonicEq[32]);
    EXPECT_EQ(4, p->numVoices);
    EXPECT_EQ(2, p->group1->vtfAlterationAlgo);

    // Starts from a zeroed group, so the non-zero values, such as the gate steps of 1 and the
    // length of 16, must come from the reset. The chorus flag is set beforehand to show that it is
    // kept.
    resynth_group g{};
    g.chorusEnabled = 1;
    reset_synth_group(&g);
    expect_reset_group(&g);
    EXPECT_EQ(1, g.chorusEnabled);
}

TEST(PresetModel, LoadingTheDefaultAgainReusesTheRecord)
{
    engine_fixture f;
    const std::string fresh = f.text();
    tesmar_preset* record = f.preset();
    ASSERT_EQ(PRESET_LOADED, f.load(read_file(source_path("tests/presets/roundtrip/fm_voices.json"))));
    // Proves that the load changed the written text. Otherwise the equality at the end would hold
    // even if loading the default did nothing.
    ASSERT_NE(fresh, f.text());

    ASSERT_EQ(0, load_default_preset(f.engine));
    EXPECT_EQ(record, f.preset());  // modules keep pointing at the one record
    // The written text also includes the polish, whose stages the fixture holds. They are set back
    // separately here, before the texts are compared.
    preset_structs_default_polish_stages(f.table, &f.stages);
    EXPECT_EQ(fresh, f.text());
}

TEST(PresetModel, HarmonyIsRescaledToTheScaleInForce)
{
    engine_fixture f;
    tesmar_preset* p = f.preset();
    p->numVoices = 2;
    p->presetScaleLength = 7;
    const int harmony[12] = {2, 4, -3, 7, -7, 0, 56, -56, 1, 3, 5, 6};
    // 2·5/7 = 1.43, 4·5/7 = 2.86, −3·5/7 = −2.14, 7·5/7 = 5, 56·5/7 = 40, 1·5/7 = 0.71, 3·5/7 = 2.14,
    // 5·5/7 = 3.57, 6·5/7 = 4.29: rounded half away from zero.
    const int expected[12] = {1, 3, -2, 5, -5, 0, 40, -40, 1, 2, 4, 4};
    // The third voice gets the same steps although just two are in use. Its scaled steps are
    // cleared next, so a rescale that ran past numVoices would leave non-zero values there.
    for (int i = 0; i < 3; ++i)
        std::memcpy(p->voices[i]->harmony, harmony, sizeof harmony);
    std::memset(p->voices[2]->scaledHarmony, 0, sizeof p->voices[2]->scaledHarmony);

    engine_api_set_scale(f.engine, &all_scales[2]);  // five degrees
    // Applying the preset triggers the rescale, so the five-degree scale has to be chosen first.
    set_tesmar_preset(f.engine, p);
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 12; ++k)
            EXPECT_EQ(expected[k], p->voices[i]->scaledHarmony[k]) << "voice " << i << " degree " << k;
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(0, p->voices[2]->scaledHarmony[k]) << "a voice not in use is left alone";

    // Halves round away from zero: 1·7/2 = 3.5 → 4, −1·7/2 → −4.
    p->presetScaleLength = 2;
    p->voices[0]->harmony[0] = 1;
    p->voices[0]->harmony[1] = -1;
    // Called directly, the function takes the target scale length as an argument and reads the
    // stored length from the record.
    tesmar_preset_rescale_harmony(p, 7);
    EXPECT_EQ(4, p->voices[0]->scaledHarmony[0]);
    EXPECT_EQ(-4, p->voices[0]->scaledHarmony[1]);

    // A stored scale length of 0 cannot divide: the steps stay as stored.
    p->presetScaleLength = 0;
    tesmar_preset_rescale_harmony(p, 5);
    // The previous call scaled by 7/2, so the stored 56 had become 196. Finding 56 again shows
    // that the steps were copied afresh and not left over.
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(p->voices[0]->harmony[k], p->voices[0]->scaledHarmony[k]);
}

TEST(PresetModel, DestroyingNothingOnlyLogsAtLevelOne)
{
    g_logged.clear();
    g_messages.clear();
    // The expected events have level 1, below the usual threshold of 2, so the threshold is
    // lowered for them to reach the callback.
    log_set_level(0);
    log_set_callback(capture);
    tesmar_preset_destroy(nullptr);
    free_presets(nullptr);
    // Callback and level are put back before the first assertion that can leave the test, so a
    // failure here does not carry the capture into later tests.
    log_set_callback(nullptr);
    log_set_level(2);
    // Each of the two calls must log exactly once, with a null pointer and no crash.
    ASSERT_EQ(2u, g_logged.size());
    for (size_t i = 0; i < g_logged.size(); ++i) {
        EXPECT_EQ(1, g_logged[i].level);
        EXPECT_EQ("invalid pointer supplied", g_messages[i]);
    }
}
