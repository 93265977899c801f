// The factory library as the plug-in embeds it: every effect accepted and loaded at every rate
// the plug-in runs an engine at, the demo vocal through each one finite and below full scale, the
// catalogue's packs and chain bases, and that the library as a whole uses every voice, glottal
// type, group effect and mastering stage.
#include <cmath>
#include <functional>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include "FactoryCatalog.h"
#include "LumoraBinary.h"
#include "PluginProcessor.h"
#include "PresetCheck.h"
#include "StarterPresets.h"
#include "presets/preset_test_support.h"
#include "vocoder/engine_api.h"
#include "vocoder/polish_pipeline.h"
#include "vocoder/setup.h"

using Lumora::FactoryCatalog;

namespace
{
// This number is tied to others below: the resource total contains it, and the starter pack, the
// 57 other pack presets and the four chain bases must add up to it. Adding an effect means
// changing them together.
constexpr int kEffects = 66;

// uid → text of every embedded effect (the JSON resources but the catalogue).
std::vector<std::pair<juce::String, juce::String>> effects()
{
    // Cuts at the last ".json", so "hard_tune.json" gives the uid "hard_tune".
    std::vector<std::pair<juce::String, juce::String>> out;
    for (const auto& [fileName, text] : FactoryCatalog::bundledFiles())
        if (fileName != "factory_catalog.json")
            out.emplace_back (fileName.upToLastOccurrenceOf (".json", false, false), text);
    return out;
}

juce::var parse (const juce::String& text)
{
    juce::var result;
    EXPECT_TRUE (juce::JSON::parse (text, result).wasOk()) << text.substring (0, 200);
    return result;
}

juce::var catalogue() { return parse (FactoryCatalog::bundledFiles().at ("factory_catalog.json")); }

// Reads the left channel of the demo file and reports the file's own sample rate through the
// argument. If the file cannot be read, a failure is recorded, the result is empty and rate keeps
// the value the caller gave it.
std::vector<float> demoVocal (int& rate)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (
        wav.createReaderFor (new juce::FileInputStream (juce::File (LUMORA_SOURCE_DIR).getChildFile ("resources/demo/demo_vocal.wav")),
                             true));
    EXPECT_NE (nullptr, reader);
    if (reader == nullptr)
        return {};
    rate = (int) reader->sampleRate;
    juce::AudioBuffer<float> buffer (1, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, false);
    return { buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples() };
}

// A sung tone for the load tests: harmonics of a vibrating 220 Hz, a second long.
std::vector<float> tone (int rate)
{
    // As many samples as the rate makes exactly one second, whichever rate is asked for.
    std::vector<float> x ((size_t) rate);
    double phase = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double t = (double) i / rate;
        // The phase is counted in cycles and grows by the current frequency divided by the rate.
        // Adding it up keeps the wave continuous while the vibrato moves between 217.8 and 222.2
        // Hz five times a second; multiplying the changing frequency by t instead would make the
        // pitch swing grow with time.
        phase += 220.0 * (1.0 + 0.01 * std::sin (2.0 * M_PI * 5.0 * t)) / rate;
        // Ten harmonics, each at 1 / k of the first one's level. The highest reaches about 2222
        // Hz, well under half of the lowest rate used, 11025 Hz, so the tone does not alias at any
        // of them.
        double v = 0.0;
        for (int k = 1; k <= 10; ++k)
            v += std::sin (2.0 * M_PI * k * phase) / k;
        // The tone fades in over 50 ms so that it does not start with a click. The ten weights add
        // up to about 2.93, so a level of 0.2 keeps the samples below 0.59.
        x[i] = (float) (0.2 * v * std::min (1.0, t / 0.05));
    }
    return x;
}
} // namespace

// Each effect passes the plug-in's check and loads into an engine at every rate the engine runs
// at, where a hop of a sung tone comes out finite.
TEST (FactoryPresets, EveryEffectIsAcceptedAndLoadsAtEveryEngineRate)
{
    const auto all = effects();
    ASSERT_EQ ((size_t) kEffects, all.size());
    constexpr int block = 256;
    for (int rate : { 22050, 24000, 32000, 44100, 48000 })
    {
        const auto x = tone (rate);
        for (const auto& [uid, text] : all)
        {
            SCOPED_TRACE (uid + " at " + juce::String (rate));
            // The check takes only the text and no rate, so running it in the first round covers
            // every effect once.
            if (rate == 22050)
            {
                const auto verdict = Lumora::checkPreset (text);
                EXPECT_TRUE (verdict.isOk()) << verdict.message;
            }
            auto document = preset_test::parse (text.toStdString());
            // The engine is a plain C handle with no owner object, so each round has to destroy
            // the one it makes. A new one for each effect and rate means that no earlier effect's
            // state is carried over.
            engine_api_state* engine = engine_api_init (setup_builder_get_standard_setup (rate));
            ASSERT_NE (nullptr, engine);
            EXPECT_EQ (PRESET_LOADED, preset_io_load_preset_from_cjson (engine, document.get()));
            engine_api_set_tempo (engine, 120.0f);
            std::vector<float> in (block), left (block), right (block);
            bool finite = true;
            // Plays the first quarter of the second in whole blocks. At 22050 Hz that is 5512
            // samples, or 21 blocks of 256; at 48000 Hz it is 12000 samples, or 46 blocks.
            for (size_t start = 0; start + block <= x.size() / 4; start += block)
            {
                std::copy (x.begin() + (long) start, x.begin() + (long) start + block, in.begin());
                ASSERT_EQ (0, engine_api_process (engine, in.data(), left.data(), right.data(), block));
                // Bad samples only clear a flag, so an effect that fails gives one message for its
                // rate instead of one for each sample.
                for (int i = 0; i < block; ++i)
                    finite = finite && std::isfinite (left[(size_t) i]) && std::isfinite (right[(size_t) i]);
            }
            EXPECT_TRUE (finite);
            engine_api_destroy (engine);
        }
    }
}

// At the high host rates the processor runs the engine at half rate behind its own filters; each
// effect is prepared for that engine and played without a non-finite sample.
TEST (FactoryPresets, EveryEffectPlaysThroughTheProcessorAtHighRates)
{
    for (double rate : { 88200.0, 96000.0 })
    {
        // One processor serves all effects at a given rate, so each preset is published while the
        // processor is already in use, and the change from one preset to the next is exercised as
        // well.
        Lumora::LumoraProcessor p;
        p.prepareToPlay (rate, 512);
        ASSERT_NE (nullptr, p.audio.engine);
        const auto x = tone ((int) rate);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        for (const auto& [uid, text] : effects())
        {
            SCOPED_TRACE (uid + " at " + juce::String (rate));
            Lumora::VocalEngine::PresetDefaults defaults;
            Lumora::PresetRecord record;
            record.data = text;
            // The preset is prepared with the rate and block size of the engine, not with the
            // host's 88200 or 96000 Hz and 512. Only the record's data is filled in, as the other
            // fields are not needed for this.
            auto prepared = Lumora::LumoraProcessor::preparePreset (record, p.audio.engineRate, p.audio.engineBlock,
                                                                     defaults);
            ASSERT_NE (nullptr, prepared);
            p.audio.publish (std::move (prepared), p.generation.load());
            bool finite = true;
            // Twenty blocks are 10240 samples, about 107 ms at 96000 Hz, well within the
            // one-second tone. Each effect gets the same stretch from the start.
            for (int b = 0; b < 20; ++b)
            {
                // processBlock writes its output over its input, so both channels must be filled
                // with the tone again before each block.
                for (int ch = 0; ch < 2; ++ch)
                    buffer.copyFrom (ch, 0, x.data() + b * 512, 512);
                p.processBlock (buffer, midi);
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < 512; ++i)
                        finite = finite && std::isfinite (buffer.getSample (ch, i));
            }
            EXPECT_TRUE (finite);
            p.audio.collectGarbage();
        }
    }
}

// The demo vocal through each effect, its mastering chain and its output gain, as the processor
// runs them: finite and below full scale. (Loudness against the demo is the listening sheet's
// check, which measures it by BS.1770.)
TEST (FactoryPresets, DemoVocalThroughEveryEffectStaysBelowFullScale)
{
    int rate = 0;
    const auto source = demoVocal (rate);
    ASSERT_FALSE (source.empty());
    constexpr int block = 512;
    for (const auto& [uid, text] : effects())
    {
        SCOPED_TRACE (uid);
        auto document = preset_test::parse (text.toStdString());
        // The engine is built for the demo file's own rate, and so is the mastering chain below;
        // the file is played as it is, without resampling.
        engine_api_state* engine = engine_api_init (setup_builder_get_standard_setup (rate));
        ASSERT_NE (nullptr, engine);
        ASSERT_EQ (PRESET_LOADED, preset_io_load_preset_from_cjson (engine, document.get()));
        engine_api_set_tempo (engine, 120.0f);
        // The chain is given a reference to the engine's statistics, so the engine has to outlive
        // it. That is why the chain is destroyed first after the loop.
        polish_t* chain = polish_pipeline_deserialize (rate, engine_api_get_stats_ref (engine),
                                                       cJSON_GetObjectItem (document.get(), "polish"));
        ASSERT_NE (nullptr, chain);
        polish_set_tempo (chain, 120.0f);
        // Turns the preset's gain from decibels into a factor: 0 dB gives 1, and -6 dB gives about
        // 0.5. It is applied after the mastering chain, where the peak is measured.
        const auto gain = std::pow (10.0f, engine_api_get_preset_gain (engine) / 20.0f);

        std::vector<float> in (block), left (block), right (block), stereo (2 * block);
        float peak = 0.0f;
        bool finite = true;
        for (size_t start = 0; start + block <= source.size(); start += block)
        {
            std::copy (source.begin() + (long) start, source.begin() + (long) start + block, in.begin());
            ASSERT_EQ (0, engine_api_process (engine, in.data(), left.data(), right.data(), block));
            for (int i = 0; i < block; ++i)
            {
                // The engine writes separate channels while the chain works in place on
                // interleaved frames, so frame i goes to places 2i and 2i + 1. The count handed to
                // the chain is in frames, not floats.
                stereo[2 * (size_t) i] = left[(size_t) i];
                stereo[2 * (size_t) i + 1] = right[(size_t) i];
            }
            polish_pipeline_process (chain, stereo.data(), block);
            for (float y : stereo)
            {
                // Finiteness needs its own flag because std::max keeps the old peak when the new
                // value is NaN, so the peak alone could look fine on a broken output.
                finite = finite && std::isfinite (y * gain);
                peak = std::max (peak, std::abs (y * gain));
            }
        }
        polish_pipeline_destroy (chain);
        engine_api_destroy (engine);
        EXPECT_TRUE (finite);
        EXPECT_LT (peak, 1.0f);
    }
}

// The embedded resources: the fonts, the catalogue, the two images and the 66 effects (74), plus
// the two fallback faces the interface draws the glyphs Manrope lacks with.
TEST (FactoryPresets, ResourcesHoldTheWholeLibrary)
{
    // The 66 effects, the catalogue and the two images make 69, which leaves five fonts in the 74.
    EXPECT_EQ (74 + 2, LumoraBinary::namedResourceListSize);
    std::set<juce::String> effectFiles;
    // Dropping five characters removes ".json". The name is declared inside the condition so that
    // it can be both tested and used.
    for (int i = 0; i < LumoraBinary::namedResourceListSize; ++i)
        if (juce::String name (LumoraBinary::originalFilenames[i]); name.endsWith (".json") && name != "factory_catalog.json")
            effectFiles.insert (name.dropLastCharacters (5));
    EXPECT_EQ ((size_t) kEffects, effectFiles.size());

    // The engine's table of factory uids is exactly the embedded effects and "bypass".
    std::set<juce::String> known;
    for (const char* uid : FACTORY_EFFECT_UIDS)
        known.insert (uid);
    // "bypass" is known to the engine but has no file, so it is added by hand. Comparing whole
    // sets fails in either direction: for a uid without a file, and for a file the table does not
    // list.
    auto expected = effectFiles;
    expected.insert ("bypass");
    EXPECT_EQ (expected, known);
}

// The catalogue: the starter pack and eleven packs, whose presets the browser lists in order,
// four chain-only bases; every uid named once and embedded; names in title case, descriptions one
// line.
TEST (FactoryPresets, CatalogueListsElevenPacksAndFourChainBases)
{
    const auto cat = catalogue();
    const auto* packs = cat["packs"].getArray();
    ASSERT_NE (nullptr, packs);
    ASSERT_EQ (12, packs->size());
    // The starter pack has to stay at index 0, because the loop below leaves it out by position
    // and not by sku.
    EXPECT_EQ (juce::var ("starter"), (*packs)[0]["sku"]);

    std::vector<std::pair<juce::String, juce::String>> listed; // uid, pack name
    // Collects uids over all packs and later the chain bases too, so a repeat is caught even when
    // it lies in a different pack.
    std::set<juce::String> seen;
    for (int i = 0; i < packs->size(); ++i)
    {
        const auto& pack = (*packs)[i];
        for (const auto& entry : *pack["presets"].getArray())
        {
            const auto uid = entry["uid"].toString();
            const auto name = entry["name"].toString();
            SCOPED_TRACE (uid);
            EXPECT_TRUE (seen.insert (uid).second) << "listed twice";
            EXPECT_TRUE (FactoryCatalog::effectData (uid).isNotEmpty()) << "no file";
            // Each word must start with a capital or a digit, so "Glass Lead" passes and "Glass
            // lead" does not. Small words such as "of" get no exception.
            for (const auto& word : juce::StringArray::fromTokens (name, " ", ""))
                EXPECT_TRUE (juce::CharacterFunctions::isUpperCase (word[0]) || juce::CharacterFunctions::isDigit (word[0]))
                    << name;
            if (i > 0)
                listed.emplace_back (uid, pack["name"].toString());
        }
        EXPECT_FALSE (pack["description"].toString().containsAnyOf ("\r\n"));
    }
    // With 57 presets here, four chain bases and 66 uids in total, the starter pack is left with
    // five.
    EXPECT_EQ (57u, listed.size());

    const auto& records = FactoryCatalog::packPresets();
    ASSERT_EQ (listed.size(), records.size());
    // Records are compared by position, so the list must keep the catalogue's order of packs and
    // of presets within each pack, not merely hold the same entries.
    for (size_t i = 0; i < records.size(); ++i)
    {
        EXPECT_EQ ("factory/" + listed[i].first, records[i].id);
        EXPECT_EQ (listed[i].second, records[i].description);
    }
    EXPECT_EQ ((*packs)[1]["name"].toString(), records.front().description);

    const auto* chainOnly = cat["chain_only"].getArray();
    ASSERT_NE (nullptr, chainOnly);
    const juce::StringArray bases { "chain_clean_tune", "chain_hard_tune", "chain_wide_double", "chain_vocoder" };
    ASSERT_EQ (bases.size(), chainOnly->size());
    for (int i = 0; i < bases.size(); ++i)
    {
        const auto uid = (*chainOnly)[i].toString();
        EXPECT_EQ (bases[i], uid);
        EXPECT_EQ (0u, seen.count (uid)) << uid << " is also in a pack";
        seen.insert (uid);
    }
    // The set holds different uids only, so this size means the packs and the chain bases together
    // name as many effects as there are embedded files.
    EXPECT_EQ ((size_t) kEffects, seen.size());
}

// A chain preset naming each base resolves onto that base's voices with its own name and uid, and
// the result is a preset the check and the engine take.
TEST (FactoryPresets, ChainPresetsResolveOntoEachChainOnlyBase)
{
    for (const char* uid : { "chain_clean_tune", "chain_hard_tune", "chain_wide_double", "chain_vocoder" })
    {
        SCOPED_TRACE (uid);
        // The chain gives nothing but an effect and a name, so whatever else the result holds has
        // to come from the base.
        const auto resolved = FactoryCatalog::resolveChain ("{\"effect_uid\": \"" + juce::String (uid) + "\", \"name\": \"X\"}");
        ASSERT_TRUE (resolved.isNotEmpty());
        const auto result = parse (resolved);
        const auto effect = parse (FactoryCatalog::effectData (uid));
        EXPECT_EQ (juce::var ("X"), result["name"]);
        EXPECT_EQ (juce::var (uid), result["effect_uid"]);
        // Compared as text, since juce::var treats two separately parsed objects as different even
        // when their contents agree.
        EXPECT_EQ (juce::JSON::toString (effect["voices"], true), juce::JSON::toString (result["voices"], true));
        const auto verdict = Lumora::checkPreset (resolved);
        EXPECT_TRUE (verdict.isOk()) << verdict.message;
        preset_test::engine_fixture engine;
        EXPECT_EQ (PRESET_LOADED, engine.load (resolved.toStdString()));
    }
}

// The library uses every voice type, every glottal type that sounds, every group effect (with
// several distortion functions and FM architectures), the voice sequencer, the pan LFO, both
// formant strategies, harmony, transposition and every mastering stage, each in at least one
// effect.
TEST (FactoryPresets, LibraryCoversEveryVoiceEffectAndStage)
{
    struct Doc
    {
        juce::String uid;
        juce::var doc;
    };
    // Each effect is parsed once up front, because every row below goes through all of them.
    std::vector<Doc> docs;
    for (const auto& [uid, text] : effects())
        docs.push_back ({ uid, parse (text) });

    // Takes only the first numVoices entries, so anything further along in the "voices" array does
    // not count as used. The array must hold at least that many.
    auto voices = [] (const juce::var& d)
    {
        std::vector<juce::var> out;
        const int n = (int) d["numVoices"];
        for (int i = 0; i < n; ++i)
            out.push_back (d["voices"][i]);
        return out;
    };
    // Turns a test on one voice into a test on a whole preset that is true as soon as one voice
    // passes. The returned function keeps its own copy of f, since the argument may be gone by the
    // time it runs, but refers to the helper above, so it must not outlive this test body.
    auto anyVoice = [&] (const std::function<bool (const juce::var&)>& f)
    {
        return [&, f] (const juce::var& d)
        {
            for (const auto& v : voices (d))
                if (f (v))
                    return true;
            return false;
        };
    };
    // The same idea for the two groups: either one may pass. A group is looked into only if the
    // preset has it, since a member of a void value means nothing here.
    auto anyGroup = [] (const std::function<bool (const juce::var&)>& f)
    {
        return [f] (const juce::var& d) { return (d.hasProperty ("group1") && f (d["group1"])) || (d.hasProperty ("group2") && f (d["group2"])); };
    };
    // A stage counts as used when its preset number is present and not among those meaning off.
    // The presence check matters: a missing number would read as 0, which is not the de-esser's
    // off value of 1, so an effect without the key would otherwise count as using it.
    auto stage = [] (const char* key, const std::set<int>& off)
    {
        return [key, off] (const juce::var& d)
        {
            const auto& p = d["polish"];
            return p.hasProperty (key) && off.count ((int) p[key]) == 0;
        };
    };
    // The synthesis type is checked as well, because a voice can carry a glottal type number while
    // its sound is made in another way.
    auto glottalType = [&] (int t) { return anyVoice ([t] (const juce::var& v) { return (int) v["synthesisType"] == 4 && (int) v["glottalSynthType"] == t; }); };
    auto fmArch = [&] (int a)
    {
        return anyVoice ([a] (const juce::var& v)
                         { return (int) v["glottalSynthType"] == 12 && (int) v["glottalSynthParams"]["fmVoiceParams"]["fmArchType"] == a; });
    };
    // The on switch is part of the test, so a function number left in a group whose distortion is
    // off does not count.
    auto distortion = [&] (int f) { return anyGroup ([f] (const juce::var& g) { return (int) g["distortionOn"] == 1 && (int) g["distortionFunction"] == f; }); };

    struct Row
    {
        const char* what;
        std::function<bool (const juce::var&)> uses;
    };
    // A new feature needs one more row with a label and a predicate over a whole preset. Numbers a
    // preset lacks read as 0, so a row that looks for 0 is also met by an effect without that
    // member.
    std::vector<Row> rows = {
        { "partials voice", anyVoice ([] (const juce::var& v) { return (int) v["synthesisType"] == 0 && (int) v["maxSinusoids"] > 0; }) },
        { "vocoder voice", anyVoice ([] (const juce::var& v) { return (int) v["synthesisType"] == 1; }) },
        { "time-domain voice", anyVoice ([] (const juce::var& v) { return (int) v["synthesisType"] == 2; }) },
        { "noise-only voice", anyVoice ([] (const juce::var& v) { return (int) v["synthesisType"] == 3; }) },
        { "glottal type 0 (LF pulses)", glottalType (0) },
        { "glottal type 1 (FM, plain)", glottalType (1) },
        { "glottal type 8 (whisper)", glottalType (8) },
        { "glottal type 9 (PSOLA)", glottalType (9) },
        { "glottal type 11 (analysed source)", glottalType (11) },
        { "glottal type 12 (FM)", glottalType (12) },
        { "FM architecture 0", fmArch (0) },
        { "FM architecture 1", fmArch (1) },
        { "FM architecture 2", fmArch (2) },
        { "FM architecture 3", fmArch (3) },
        { "FM architecture 4", fmArch (4) },
        { "FM architecture 5", fmArch (5) },
        { "FM architecture 6", fmArch (6) },
        { "PSOLA subharmonic and vocal fry", anyVoice ([] (const juce::var& v)
                                                      { const auto& g = v["glottalSynthParams"];
                                                        // Both settings have to be found in the same voice;
                                                        // one voice with the subharmonic and another with
                                                        // the fry would not do.
                                                        return (int) v["glottalSynthType"] == 9 && (int) g["subharmonicOrder"] >= 2
                                                               && (double) g["vocalFryAmount"] > 0.0; }) },
        { "distortion", anyGroup ([] (const juce::var& g) { return (int) g["distortionOn"] == 1; }) },
        { "distortion function 1", distortion (1) },
        { "distortion function 4", distortion (4) },
        { "distortion function 6", distortion (6) },
        { "group vibrato", anyGroup ([] (const juce::var& g) { return (int) g["vibratoEnabled"] == 1; }) },
        { "ring modulation", anyGroup ([] (const juce::var& g) { return (int) g["ringModEnabled"] == 1; }) },
        { "chorus", anyGroup ([] (const juce::var& g) { return (int) g["chorusEnabled"] == 1; }) },
        { "gate", anyGroup ([] (const juce::var& g) { return (int) g["chopperOn"] == 1; }) },
        { "second voice group", [] (const juce::var& d) { return d.hasProperty ("group2"); } },
        { "voice sequencer", anyVoice ([] (const juce::var& v)
                                       { for (const auto& s : *v["sequencer"].getArray())
                                             if ((double) s != 1.0)
                                                 return true;
                                         // A sequence with 1.0 in every step ends up here and does
                                         // not count, as it treats all steps alike.
                                         return false; }) },
        { "pan LFO", anyVoice ([] (const juce::var& v) { return (int) v["panningType"] >= 2 && (double) v["panLfoSpeed"] != 0.0; }) },
        { "formant strategy 0", anyVoice ([] (const juce::var& v) { return (int) v["formantStrategy"] == 0; }) },
        { "formant strategy 1", anyVoice ([] (const juce::var& v) { return (int) v["formantStrategy"] == 1 && (double) v["formantMul"] != 1.0; }) },
        { "harmony by scale degree", anyVoice ([] (const juce::var& v)
                                               { std::set<int> steps;
                                                 // Collecting the steps in a set leaves the different
                                                 // ones only: 2, 2, 2 becomes one entry and does not
                                                 // count, while 2, 3, 2 becomes two and does. A
                                                 // constant interval is thus not taken for moving
                                                 // harmony.
                                                 for (const auto& s : *v["harmony"].getArray())
                                                     steps.insert ((int) s);
                                                 return steps.size() > 1; }) },
        { "transposition (an octave)", anyVoice ([] (const juce::var& v) { return (int) v["harmony"][0] == -7 || (int) v["harmony"][0] == 7; }) },
        { "compressor", stage ("compressor_preset", { 0 }) },
        { "de-esser", stage ("de_esser_preset", { 1 }) },
        { "equaliser", stage ("eq_preset", { 0 }) },
        { "echo", stage ("delay_preset", { 0 }) },
        { "reverb", stage ("reverb_preset", { 0 }) },
        { "noise reduction set by the preset", [] (const juce::var& d) { return (double) d["nrThreshold"] != 12.0; } },
    };
    for (const auto& row : rows)
    {
        juce::StringArray users;
        for (const auto& d : docs)
            if (row.uses (d.doc))
                users.add (d.uid);
        // The check does not stop the loop, so one run names every feature that no effect uses.
        EXPECT_FALSE (users.isEmpty()) << row.what << ": no factory effect uses it";
    }
}
