// What a host ran through the processor before a take (silence while it waited) changes nothing
// but where the analysis frames fall relative to the take.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "PluginProcessor.h"
#include "processor_fixture.h"

using Lumora::LumoraProcessor;
using namespace lumora_processor_test;

namespace
{
// The take's output (latency kept) after `silence` samples of silence, with every module of the
// chain switched off: the processor's own path (dry rings, decimation, resampling, FIFOs, output
// level) around the engine.
std::vector<float> renderAfter (double rate, int silence, const std::vector<float>& take)
{
    LumoraProcessor p;
    p.prepareToPlay (rate, 256);
    pumpMessages(); // the preset's defaults reach the parameters; then the switches go off
    for (const char* id : Lumora::ParamIDs::bypass)
        p.parameters.set (id, 1.0f);
    std::vector<float> in (static_cast<size_t> (silence), 0.0f);
    in.insert (in.end(), take.begin(), take.end());
    std::vector<float> left, right;
    runBlocks (p, in, in, left, right, [] { return 256; });
    return { left.begin() + silence, left.end() };
}
} // namespace

// After a whole number of hops of silence the take's output is a fresh start's, sample for
// sample, once the FX switch's 20 ms crossfade at the first block is over (at 96 kHz with the
// upsampler's few samples of filter after it): nothing of the processor's path runs on through
// silence. At 96 kHz the engine runs at half rate, so a hop is 1,024 host samples.
TEST (ProcessorHistory, SilenceOfWholeHopsBeforeATakeChangesNothingPastTheStart)
{
    for (const auto& [rate, hop] : { std::pair { 48000.0, 512 }, std::pair { 96000.0, 1024 } })
    {
        const auto take = voiceLike (static_cast<int> (0.4 * rate), rate);
        const auto fresh = renderAfter (rate, 0, take);
        for (int silence : { hop, 8 * hop })
        {
            const auto later = renderAfter (rate, silence, take);
            size_t differing = 0;
            for (size_t i = static_cast<size_t> (0.025 * rate); i < fresh.size(); ++i)
                differing += later[i] != fresh[i] ? 1 : 0;
            EXPECT_EQ (differing, 0u) << rate << " Hz, " << silence << " samples of silence first";
        }
    }
}

// A prepared processor starts at the output level: the first samples after a prepare are not
// faded in from silence, so how long the host ran before a take cannot change how it begins.
// At 16 kHz no engine runs and the input passes through at the level, with no latency.
TEST (ProcessorHistory, ProcessingStartsAtTheOutputLevel)
{
    constexpr double rate = 16000.0;
    LumoraProcessor p;
    p.parameters.set ("output", -6.0f);
    p.prepareToPlay (rate, 256);
    ASSERT_EQ (p.getLatencySamples(), 0);
    const auto in = voiceLike (512, rate, 1, 0.0f);
    std::vector<float> left, right;
    runBlocks (p, in, in, left, right, [] { return 256; });
    const float gain = std::pow (10.0f, -6.0f / 20.0f);
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_NEAR (left[i], in[i] * gain, 1.0e-6f) << "sample " << i;
}
