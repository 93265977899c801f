// The window's "Save As…" text: the loaded preset with the user's strength, speed and switches,
// read back by an independent Python reader (json only) and by a fresh engine, which must render
// the demo vocal exactly as the edited engine did. Two known, explained differences are taken out
// of the comparison: the file holds the voices' correction settings printed to six decimals, and
// an effects switch turned off in the edited engine fades to dry over its first 20 ms, while the
// file starts dry.
#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

#include "EditedPreset.h"
#include "StarterPresets.h"
#include "VocalEngine.h"
#include "support/python.h"
#include "vocoder/engine_api.h"
#include "vocoder/tesmar_preset_loader.h"

using Lumora::EditedSettings;
using Lumora::VocalEngine;

namespace
{
// Looks the preset up by its full id, so the key "big_chorus" matches "starter/big_chorus". An
// unknown key is recorded as a test failure and gives an empty string.
juce::String starter (const juce::String& key)
{
    for (const auto& record : Lumora::StarterPresets::all())
        if (record.id == "starter/" + key)
            return record.data;
    ADD_FAILURE() << key;
    return {};
}

// Reads the left channel of the demo file as mono floats. The stream is released to
// createReaderFor, whose true argument makes it delete the stream if no reader can be made. An
// unreadable file gives an empty vector, which the caller's length check turns into a failure.
std::vector<float> demoVocal()
{
    juce::WavAudioFormat wav;
    const auto file = juce::File (lumora_test::source_path ("resources/demo/demo_vocal.wav"));
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> buffer (1, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, false);
    return { buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples() };
}

// Runs the input through the engine in whole blocks and drops a shorter remainder. The output is
// laid out block by block, all left samples and then all right samples, so each block adds 2 *
// vectorSize floats. Indexes into the result are therefore not frame numbers.
std::vector<float> render (VocalEngine& engine, const std::vector<float>& input)
{
    const int block = engine.vectorSize;
    std::vector<float> in ((size_t) block), left ((size_t) block), right ((size_t) block), out;
    out.reserve (input.size() * 2);
    for (size_t start = 0; start + (size_t) block <= input.size(); start += (size_t) block)
    {
        std::copy (input.begin() + (long) start, input.begin() + (long) start + block, in.begin());
        engine.process (in.data(), left.data(), right.data(), block);
        out.insert (out.end(), left.begin(), left.end());
        out.insert (out.end(), right.begin(), right.end());
    }
    return out;
}

struct Case
{
    const char* what;
    // From the preset's own positions to the user's.
    void (*edit) (EditedSettings&);
    const char* custom; // JSON list of the stages expected custom
    bool fxOff;
    // When false, strength and speed go to the Python check as null instead of as expected
    // numbers.
    bool checkCorrection;
};
} // namespace

// For each preset and edit, one engine gives the starting positions, the writer produces the text,
// and Python checks the file. The same engine, which has played nothing so far, then takes the
// edit live, and its render is compared with that of a second engine that loaded the text.
TEST (EditedPresetWriter, FilesHoldTheUsersSettingsAndRenderLikeTheEditedEngine)
{
    const auto demo = demoVocal();
    // More than 48000 samples must be there, or the exact comparison below could pass on next to
    // no audio.
    ASSERT_GT (demo.size(), 48000u);
    const auto dir = juce::File::createTempFile ("edited-presets");
    ASSERT_TRUE (dir.createDirectory().wasOk());

    // The edits flip a switch relative to where the preset has it, so one table serves presets
    // with different defaults. The lambdas capture nothing, which is what lets them convert to the
    // plain function pointer in Case.
    const Case cases[] = {
        { "at the defaults", [] (EditedSettings&) {}, "[]", false, false },
        { "effects off", [] (EditedSettings& s) { s.fxOn = false; }, "[]", true, false },
        { "compressor switched", [] (EditedSettings& s) { s.compOn = ! s.compOn; }, "[\"compressor\", \"de_esser\"]", false, false },
        { "strength", [] (EditedSettings& s) { s.strength = 0.3f; }, "[]", false, false },
        { "strength and speed", [] (EditedSettings& s) { s.strength = 0.3f; s.speed = 0.7f; }, "[]", false, true },
        { "every switch",
          [] (EditedSettings& s) {
              s.compOn = ! s.compOn;
              s.eqOn = ! s.eqOn;
              s.echoOn = ! s.echoOn;
              s.reverbOn = ! s.reverbOn;
              s.fxOn = false;
          },
          "[\"compressor\", \"de_esser\", \"eq\", \"delay\", \"reverb\"]", true, false },
    };

    for (const auto* key : { "natural_tune", "big_chorus" })
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (key) + ": " + c.what);
            const auto original = starter (key);
            auto edited = VocalEngine::create (48000, 512);
            ASSERT_NE (edited, nullptr);
            ASSERT_TRUE (edited->loadPreset (original).isOk());
            const auto d = edited->defaults;
            // The values are matched by position, so their order must follow the members of
            // EditedSettings. Starting from the preset's own positions means a case changes only
            // what its edit names.
            EditedSettings s { d.strength, d.speed, d.fxOn, d.compOn, d.eqOn, d.echoOn, d.reverbOn };
            c.edit (s);

            const auto text = Lumora::writeEditedPreset (original, s, 48000, 512);
            ASSERT_TRUE (text.isNotEmpty());
            // A rate or block the processor does not have yet counts as 48000 Hz and 512.
            EXPECT_EQ (text, Lumora::writeEditedPreset (original, s, 0, 0));

            // The case's index in the table makes the name unique, as in "natural_tune-0.json" for
            // the first case.
            const auto file = dir.getChildFile (juce::String (key) + "-" + juce::String (&c - cases) + ".json");
            const auto originalFile = dir.getChildFile (juce::String (key) + "-original.json");
            ASSERT_TRUE (file.replaceWithText (text));
            ASSERT_TRUE (originalFile.replaceWithText (original));
            juce::DynamicObject::Ptr want = new juce::DynamicObject();
            want->setProperty ("file", file.getFullPathName());
            want->setProperty ("original", originalFile.getFullPathName());
            want->setProperty ("custom", juce::JSON::parse (c.custom));
            want->setProperty ("fx_off", c.fxOff);
            // The compressor switch covers the de-esser too, so a case that flips it expects the
            // de-esser at the opposite of the default compressor position. Other cases pass null.
            want->setProperty ("de_esser_enabled", juce::String (c.custom).contains ("de_esser") ? juce::var (! d.compOn) : juce::var());
            want->setProperty ("strength", c.checkCorrection ? juce::var (s.strength) : juce::var());
            want->setProperty ("speed", c.checkCorrection ? juce::var (s.speed) : juce::var());
            bool ok = false;
            const auto verdict = lumora_test::run_python ("tests/tools/edited_preset_check.py", "",
                                                          juce::JSON::toString (juce::var (want.get())).toStdString(), &ok);
            EXPECT_TRUE (ok) << verdict;

            // The saved file in a fresh engine at its own positions against the edited engine.
            edited->setPitchCorrection (s.strength, s.speed);
            edited->applyModuleSwitches (s.fxOn, s.compOn, s.eqOn, s.echoOn, s.reverbOn);
            // The rounding is done after the correction and switches are set and before any audio
            // runs, so the whole render uses the rounded values. Empty voice slots are skipped.
            if (tesmar_preset* p = engine_api_get_current_preset (edited->engine.get()))
                for (int v = 0; v < p->numVoices; ++v)
                    if (voice* one = p->voices[v])
                    {
                        // As printed: six decimals.
                        const auto printed = [] (float x) { return (float) juce::String (x, 6).getDoubleValue(); };
                        // For example, 0.1234567 becomes 0.123457 here, the same number the
                        // reloaded engine reads from the text.
                        one->effectiveClampFactor = printed (one->effectiveClampFactor);
                        one->effectiveAttackTime = printed (one->effectiveAttackTime);
                    }
            auto reloaded = VocalEngine::create (48000, 512);
            ASSERT_NE (reloaded, nullptr);
            ASSERT_TRUE (reloaded->loadPreset (text).isOk());
            const auto r = reloaded->defaults;
            EXPECT_EQ (r.fxOn, s.fxOn);
            EXPECT_EQ (r.compOn, s.compOn);
            EXPECT_EQ (r.eqOn, s.eqOn);
            EXPECT_EQ (r.echoOn, s.echoOn);
            EXPECT_EQ (r.reverbOn, s.reverbOn);
            EXPECT_NEAR (r.strength, s.strength, 1e-4);
            EXPECT_NEAR (r.speed, s.speed, 1e-4);
            reloaded->setPitchCorrection (r.strength, r.speed);
            reloaded->applyModuleSwitches (r.fxOn, r.compOn, r.eqOn, r.echoOn, r.reverbOn);
            const auto a = render (*edited, demo);
            const auto b = render (*reloaded, demo);
            ASSERT_EQ (a.size(), b.size());
            size_t differing = 0;
            // One block is 2 * vectorSize floats, so 4 * vectorSize skips two. With 512-frame
            // blocks that is 1024 frames, about 21.3 ms at 48000 Hz, just longer than the 20 ms
            // fade. Nothing is skipped when the effects switch stays at its default.
            const size_t from = s.fxOn != d.fxOn ? 4u * (size_t) edited->vectorSize : 0u; // two blocks
            for (size_t i = from; i < a.size(); ++i)
                differing += a[i] != b[i] ? 1 : 0;
            // The first and last differing indexes only feed the failure message. Dividing one by
            // 2 * vectorSize gives its block, and the half it falls in gives the channel.
            size_t first = a.size(), last = 0;
            for (size_t i = from; i < a.size(); ++i)
                if (a[i] != b[i])
                {
                    first = std::min (first, i);
                    last = i;
                }
            EXPECT_EQ (differing, 0u) << "of " << a.size() << " samples, from " << first << " to " << last;
        }
    dir.deleteRecursively();
}

TEST (EditedPresetWriter, TextTheEngineRefusesGivesNoText)
{
    EditedSettings s;
    // Text that is empty, is not JSON, or is JSON with an engine version the engine refuses must
    // all end the same way, as an empty string the caller can test for.
    for (const char* text : { "", "not json", "{\"engineVersion\": 99}" })
        EXPECT_TRUE (Lumora::writeEditedPreset (text, s, 48000, 512).isEmpty()) << text;
}
