// The starter presets: the records, and their effects as the engine sees them (accepted, loaded at
// both plug-in rates, canonical, and at sane levels through the mastering chain).
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "FactoryCatalog.h"
#include "PresetCheck.h"
#include "StarterPresets.h"
#include "presets/preset_test_support.h"
#include "vocoder/polish_pipeline.h"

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
// A sung vowel stand-in: 220 Hz with 20 harmonics falling 6 dB an octave, a 5 Hz vibrato and
// syllable-long notes with gaps, peaking near -6 dBFS; interleaved stereo.
std::vector<float> voiceLikeSignal (int rate, double seconds)
{
    const int frames = (int) (rate * seconds);
    std::vector<float> out (2 * (size_t) frames);
    double phase = 0.0;
    for (int i = 0; i < frames; ++i)
    {
        const double t = (double) i / rate;
        const double f0 = 220.0 * std::pow (2.0, (0.3 * std::sin (2.0 * M_PI * 5.0 * t)) / 12.0);
        phase += 2.0 * M_PI * f0 / rate;
        double y = 0.0;
        for (int h = 1; h <= 20; ++h)
            y += std::sin (h * phase) / h;
        const double note = std::fmod (t, 0.5) < 0.4 ? 1.0 : 0.0;
        out[2 * (size_t) i] = out[2 * (size_t) i + 1] = (float) (0.2823 * note * y);
    }
    return out;
}
} // namespace

// The mastering chain of every starter builds at both plug-in rates, and with the preset's output
// gain after it (as the processor applies it) keeps a hot voice (peaks at -6 dBFS) finite and below
// full scale.
TEST (StarterPresets, MasteringChainsLoadAtBothRatesWithoutClipping)
{
    for (const auto& starter : StarterPresets::all())
    {
        auto document = preset_test::parse (starter.data.toStdString());
        const cJSON* polish = cJSON_GetObjectItem (document.get(), "polish");
        ASSERT_NE (nullptr, polish) << starter.id;

        for (int rate : { 44100, 48000 })
        {
            SCOPED_TRACE (starter.id + " at " + juce::String (rate));
            preset_test::engine_fixture engine;
            ASSERT_EQ (PRESET_LOADED, engine.load (document.get()));

            polish_t* chain = polish_pipeline_deserialize (rate, nullptr, polish);
            ASSERT_NE (nullptr, chain);
            polish_set_tempo (chain, 120.0f);

            auto signal = voiceLikeSignal (rate, 4.0);
            float inputPeak = 0.0f, peak = 0.0f;
            for (float x : signal)
                inputPeak = std::max (inputPeak, std::abs (x));
            const int block = 512;
            for (size_t start = 0; start < signal.size() / 2; start += block)
                polish_pipeline_process (chain, signal.data() + 2 * start,
                                         (int) std::min<size_t> (block, signal.size() / 2 - start));
            const auto outputGain = std::pow (10.0f, engine.preset()->levelAdjustment / 20.0f);
            bool finite = true;
            for (float x : signal)
            {
                finite = finite && std::isfinite (x);
                peak = std::max (peak, std::abs (x * outputGain));
            }
            polish_pipeline_destroy (chain);

            EXPECT_TRUE (finite);
            EXPECT_LT (peak, 1.0f);
            EXPECT_GT (peak, 0.25f * inputPeak); // nor is the voice lost
            std::printf ("%s at %d Hz: input peak %.2f dBFS, output peak %.2f dBFS\n", starter.id.toRawUTF8(), rate,
                         20.0 * std::log10 (inputPeak), 20.0 * std::log10 (peak));
        }
    }
}
