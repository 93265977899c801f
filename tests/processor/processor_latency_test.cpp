// The whole processor at every engine rate, with fixed and jittered block lengths: the output
// lines up with the input at exactly the latency reported to the host, and stays finite.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "PluginProcessor.h"
#include "StarterPresets.h"
#include "processor_fixture.h"

using Lumora::LumoraProcessor;
using namespace lumora_processor_test;

namespace
{
struct Run
{
    std::vector<float> in, outL, outR;
    int latency = 0;
};

// `seconds` of the voice-like signal; `block` 0 means random block lengths of 1 to 1,500.
Run render (double rate, int block, bool dryModules, double seconds, int starter = 0, float noiseLevel = 0.02f)
{
    LumoraProcessor p;
    p.prepareLoad (Lumora::StarterPresets::all()[static_cast<size_t> (starter)],
                   LumoraProcessor::LoadMode::applyDefaults);
    p.prepareToPlay (rate, block > 0 ? block : 512);
    pumpMessages();
    if (dryModules)
        for (const char* id : { "bypass_fx", "bypass_comp", "bypass_eq", "bypass_echo", "bypass_reverb" })
            p.parameters.set (id, 1.0f);
    Run r;
    r.latency = p.getLatencySamples();
    r.in = voiceLike (static_cast<int> (seconds * rate), rate, 1, noiseLevel);
    std::mt19937 rng (static_cast<uint32_t> (rate) + static_cast<uint32_t> (block));
    std::uniform_int_distribution<int> lengths (1, 1500);
    runBlocks (p, r.in, r.in, r.outL, r.outR, [&] { return block > 0 ? block : lengths (rng); });
    return r;
}
} // namespace

TEST (ProcessorLatency, OutputAlignsWithTheReportedLatency)
{
    for (const double rate : { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 })
    {
        for (const int block : { 32, 512, 4096, 0 })
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, block " << block);
            // With every module switched off the engine's own input, delayed by its latency, is
            // the output: the alignment is exact.
            const auto r = render (rate, block, true, 0.4, 0, 0.0f);
            ASSERT_GT (r.latency, 0);
            for (size_t i = 0; i < r.outL.size(); ++i)
                ASSERT_TRUE (std::isfinite (r.outL[i]) && std::isfinite (r.outR[i])) << i;
            const int skip = static_cast<int> (0.1 * rate);
            // Decimating rates add the anti-alias filter's fraction of a sample (0.87 host samples
            // of its group delay plus 6 engine samples of the resampler, 12.87 and 25.87 in all),
            // which the reported latency rounds.
            for (const auto* out : { &r.outL, &r.outR })
            {
                const double lag = bestLag (r.in, *out, r.latency + 200, skip);
                EXPECT_EQ (std::lround (lag), r.latency) << lag;
                EXPECT_NEAR (lag, r.latency, 0.5);
            }
        }
    }
}

TEST (ProcessorLatency, EveryStarterPresetStaysFiniteAtEveryRate)
{
    for (size_t starter = 0; starter < Lumora::StarterPresets::all().size(); ++starter)
        for (const double rate : { 44100.0, 96000.0, 192000.0 })
        {
            SCOPED_TRACE (testing::Message() << Lumora::StarterPresets::all()[starter].name << " at " << rate);
            const auto r = render (rate, 0, false, 1.0, static_cast<int> (starter));
            float peak = 0.0f;
            for (size_t i = 0; i < r.outL.size(); ++i)
            {
                ASSERT_TRUE (std::isfinite (r.outL[i]) && std::isfinite (r.outR[i])) << i;
                peak = std::max ({ peak, std::abs (r.outL[i]), std::abs (r.outR[i]) });
            }
            EXPECT_GT (peak, 0.01f);
        }
}
