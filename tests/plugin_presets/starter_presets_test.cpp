// The starter presets: the records, and their effects as the engine sees them (accepted, loaded at
// both plug-in rates, canonical, and at sane levels through the engine and the mastering chain).
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "FactoryCatalog.h"
#include "PluginProcessor.h"
#include "PresetCheck.h"
#include "StarterPresets.h"
#include "presets/preset_test_support.h"
#include "processor/processor_fixture.h"
#include "vocoder/engine_api.h"
#include "vocoder/polish_pipeline.h"
#include "vocoder/setup.h"

using Lumora::PresetRecord;
using Lumora::StarterPresets;

TEST (StarterPresets, FiveRecordsInOrder)
{
    struct Expected
    {
        const char* key;
        const char* name;
        const char* description;
    };
    const Expected expected[] = {
        { "hard_tune", "Hard Tune", "Hard, fast pitch correction for a robotic lead." },
        { "natural_tune", "Natural Tune", "Gentle correction that keeps the voice human." },
        { "big_chorus", "Big Chorus", "Stacked voices for wide, full hooks." },
        { "super_vocoder", "Super Vocoder", "Classic synth-voice vocoder." },
        { "clean", "Clean", "Noise reduction with no pitch correction." },
    };

    const auto& all = StarterPresets::all();
    EXPECT_EQ (&all, &StarterPresets::all());
    ASSERT_EQ (std::size (expected), all.size());
    for (size_t i = 0; i < all.size(); ++i)
    {
        const auto& r = all[i];
        SCOPED_TRACE (expected[i].key);
        EXPECT_EQ ("starter/" + juce::String (expected[i].key), r.id);
        EXPECT_EQ (juce::String (expected[i].name), r.name);
        EXPECT_EQ (juce::String (expected[i].description), r.description);
        EXPECT_EQ (juce::String ("Tesmar"), r.author);
        EXPECT_EQ (PresetRecord::starter, r.source);
        EXPECT_EQ (juce::String ("1"), r.content_version);
        EXPECT_EQ (Lumora::FactoryCatalog::effectData (expected[i].key), r.data);
        EXPECT_TRUE (r.data.isNotEmpty());
        EXPECT_TRUE (r.file_path.isEmpty() && r.share_url.isEmpty() && r.author_url.isEmpty() && r.artwork_url.isEmpty());
    }

    // Records are plain values: a copy is independent of the list.
    auto copy = all[0];
    copy.name = "Changed";
    EXPECT_EQ (juce::String ("Hard Tune"), StarterPresets::all()[0].name);
}

// Every embedded effect is one the check accepts and the engine loads, and is written in the
// engine's own layout: loading it and writing it again gives the same bytes.
TEST (StarterPresets, EmbeddedEffectsAreAcceptedAndCanonical)
{
    for (const auto& [fileName, text] : Lumora::FactoryCatalog::bundledFiles())
    {
        if (fileName == "factory_catalog.json")
            continue;
        SCOPED_TRACE (fileName.toStdString());

        const auto verdict = Lumora::checkPreset (text);
        EXPECT_TRUE (verdict.isOk()) << verdict.message;
        EXPECT_EQ (Lumora::supportedEngineVersion, verdict.engineVersion);

        preset_test::engine_fixture engine;
        ASSERT_EQ (PRESET_LOADED, engine.load (text.toStdString()));
        EXPECT_EQ (text.toStdString(), engine.text() + "\n");
    }
}

namespace
{
// A sung phrase stand-in: harmonics of a gliding, vibrating f0 a little off its notes, syllables
// with pauses and breaths between them, peaking near -4 dBFS.
std::vector<float> phrase (int rate, double seconds)
{
    juce::Random random (7);
    const int n = (int) (seconds * rate);
    std::vector<float> x ((size_t) n);
    const double notes[] = { 60.3, 61.75, 64.35, 65.7, 67.25, 64.6 };
    double phase = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double t = (double) i / rate;
        const double within = std::fmod (t, 0.6);
        const double midi = notes[(int) (t / 0.6) % 6] + 0.25 * std::sin (2.0 * M_PI * 5.5 * t);
        phase = std::fmod (phase + 2.0 * M_PI * 440.0 * std::pow (2.0, (midi - 69.0) / 12.0) / rate, 2.0 * M_PI);
        const double gate = within < 0.45 ? std::min (1.0, within / 0.02) * std::min (1.0, (0.45 - within) / 0.02) : 0.0;
        double v = 0.0;
        for (int k = 1; k <= 16; ++k)
            v += std::sin (k * phase) / (k * (1.0 + 0.2 * std::fabs (k - 3.0)));
        const double breath = (within > 0.5 && within < 0.56 ? 0.05 : 0.001) * (random.nextDouble() * 2.0 - 1.0);
        x[(size_t) i] = (float) (0.5 * gate * v + breath);
    }
    return x;
}
} // namespace

// Every starter loads into an engine at both plug-in rates and, through the engine, its mastering
// chain and the preset's output gain (as the processor runs them), turns a hot sung phrase into
// finite audio that is neither clipped nor lost.
TEST (StarterPresets, LoadIntoAnEngineAtBothRatesAndStayBelowFullScale)
{
    constexpr int block = 512;
    for (const auto& starter : StarterPresets::all())
    {
        auto document = preset_test::parse (starter.data.toStdString());
        for (int rate : { 44100, 48000 })
        {
            SCOPED_TRACE (starter.id + " at " + juce::String (rate));
            engine_api_state* engine = engine_api_init (setup_builder_get_standard_setup (rate));
            ASSERT_NE (nullptr, engine);
            ASSERT_EQ (PRESET_LOADED, preset_io_load_preset_from_cjson (engine, document.get()));
            engine_api_set_tempo (engine, 120.0f);
            polish_t* chain = polish_pipeline_deserialize (rate, engine_api_get_stats_ref (engine),
                                                           cJSON_GetObjectItem (document.get(), "polish"));
            ASSERT_NE (nullptr, chain);
            polish_set_tempo (chain, 120.0f);
            const auto outputGain = std::pow (10.0f, engine_api_get_preset_gain (engine) / 20.0f);

            const auto source = phrase (rate, 6.0);
            std::vector<float> in (block), left (block), right (block), stereo (2 * block);
            float inputPeak = 0.0f, peak = 0.0f;
            double energy = 0.0;
            bool finite = true;
            for (size_t start = 0; start + block <= source.size(); start += block)
            {
                for (int i = 0; i < block; ++i)
                {
                    in[(size_t) i] = source[start + (size_t) i];
                    inputPeak = std::max (inputPeak, std::abs (in[(size_t) i]));
                }
                ASSERT_EQ (0, engine_api_process (engine, in.data(), left.data(), right.data(), block));
                for (int i = 0; i < block; ++i)
                {
                    stereo[2 * (size_t) i] = left[(size_t) i];
                    stereo[2 * (size_t) i + 1] = right[(size_t) i];
                }
                polish_pipeline_process (chain, stereo.data(), block);
                for (float& y : stereo)
                {
                    y *= outputGain;
                    finite = finite && std::isfinite (y);
                    peak = std::max (peak, std::abs (y));
                    energy += (double) y * y;
                }
            }
            polish_pipeline_destroy (chain);
            engine_api_destroy (engine);

            const double rmsDb = 10.0 * std::log10 (energy / (double) (source.size() * 2) + 1e-30);
            EXPECT_TRUE (finite);
            EXPECT_LT (peak, 1.0f);
            EXPECT_GT (rmsDb, -40.0) << "the voice is lost";
            std::printf ("%s at %d Hz: input peak %.1f dBFS; output peak %.1f dBFS, RMS %.1f dBFS\n",
                         starter.id.toRawUTF8(), rate, 20.0 * std::log10 (inputPeak), 20.0 * std::log10 (peak), rmsDb);
        }
    }
}

namespace
{
// A second of silence, then a held tone (harmonics 1/k of 220 Hz) at a peak of -3 dBFS that is
// fully on within 3 ms.
std::vector<float> onsetAfterSilence (int rate)
{
    std::vector<float> x ((size_t) (2.5 * rate));
    const int rise = (int) (0.003 * rate);
    double peak = 0.0;
    for (size_t i = (size_t) rate; i < x.size(); ++i)
    {
        const auto n = (double) (i - (size_t) rate);
        double v = 0.0;
        for (int k = 1; k <= 20; ++k)
            v += std::sin (2.0 * M_PI * 220.0 * k * n / rate) / k;
        if (n < rise)
            v *= 0.5 - 0.5 * std::cos (M_PI * n / rise);
        x[i] = (float) v;
        peak = std::max (peak, std::abs (v));
    }
    const auto scale = (float) (std::pow (10.0, -3.0 / 20.0) / peak);
    for (float& v : x)
        v *= scale;
    return x;
}

// Mean power (dB) of both channels over frames [from, to).
double powerDb (const juce::AudioBuffer<float>& y, int from, int to)
{
    double energy = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = from; i < to; ++i)
            energy += (double) y.getSample (ch, i) * y.getSample (ch, i);
    return 10.0 * std::log10 (energy / (2.0 * (to - from)) + 1e-30);
}
} // namespace

// A loud voice after silence meets the mastering chain at its full make-up gain: the compressor
// has to catch the onset at once, not let it through for a few hundred milliseconds above the
// level it then settles at. Through the processor (engine, chain, output gain) as a host starts
// it with the preset: 10 ms windows of the first 300 ms against the level 0.6 to 1 s in.
TEST (StarterPresets, AnOnsetAfterSilenceStaysNearItsSettledLevel)
{
    constexpr int rate = 48000, block = 512;
    const auto source = onsetAfterSilence (rate);
    const auto at = [] (double seconds) { return (int) (rate + seconds * rate); };
    for (const auto& starter : StarterPresets::all())
    {
        SCOPED_TRACE (starter.id);
        Lumora::LumoraProcessor p;
        p.prepareLoad (starter, Lumora::LumoraProcessor::LoadMode::applyDefaults);
        p.prepareToPlay (rate, block);
        lumora_processor_test::pumpMessages(); // the preset's defaults reach the parameters

        const int frames = (int) source.size() / block * block;
        juce::AudioBuffer<float> out (2, frames), buffer (2, block);
        juce::MidiBuffer midi;
        for (int start = 0; start < frames; start += block)
        {
            for (int ch = 0; ch < 2; ++ch)
                buffer.copyFrom (ch, 0, source.data() + start, block);
            p.processBlock (buffer, midi);
            for (int ch = 0; ch < 2; ++ch)
                out.copyFrom (ch, start, buffer, ch, 0, block);
        }
        const double settled = powerDb (out, at (0.6), at (1.0));
        double first = -300.0;
        for (double t = 0.0; t < 0.3; t += 0.01)
            first = std::max (first, powerDb (out, at (t), at (t + 0.01)));
        std::printf ("%s: the first 300 ms at most %+.1f dB against the settled level\n", starter.id.toRawUTF8(),
                     first - settled);
        EXPECT_LE (first - settled, 3.0);
    }
}
