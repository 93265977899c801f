// Two bounces of one take agree: how many blocks the host ran before the transport started (or
// where it played before it jumped to the take) must not move the engine's analysis frames
// against the take. What remains is the start-up: the noise floor being learnt and the
// compressor settling on what came before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "PluginProcessor.h"
#include "processor_fixture.h"
#include "support/alloc_counter.h"

using Lumora::LumoraProcessor;
using namespace lumora_processor_test;

namespace
{
struct Before
{
    int blocks = 0;          // blocks the host ran before the take
    bool playing = false;    // false: the transport stood at the take's start; true: it played elsewhere
};

// The take through a fresh processor (its first starter preset, every module on) at 48 kHz in
// blocks of `block`, the transport starting (or jumping) at timeline sample `start`, after
// `before`'s blocks of silence. Both outputs, the take's samples only.
std::vector<float> bounce (int block, int64_t start, Before before, const std::vector<float>& take)
{
    constexpr double rate = 48000.0;
    ScriptedPlayHead head; // outlives the processor
    head.hasTime = true;
    LumoraProcessor p;
    p.setPlayHead (&head);
    p.prepareToPlay (rate, block);
    pumpMessages();

    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    auto place = [&] (int64_t at) {
        head.timeInSamples = at;
        head.ppq = static_cast<double> (at) / rate * head.bpm / 60.0;
    };
    head.playing = before.playing;
    for (int i = 0; i < before.blocks; ++i)
    {
        // Standing at the take's start, or playing a stretch far from it.
        place (before.playing ? 10 * start + 7777 + static_cast<int64_t> (i) * block : start);
        buffer.clear();
        p.processBlock (buffer, midi);
    }

    head.playing = true;
    std::vector<float> out (2 * take.size());
    const int total = static_cast<int> (take.size());
    // Setting the grid is part of the audio thread's block: no heap.
    EXPECT_NO_ALLOCATIONS (for (int pos = 0; pos < total; pos += block) {
        place (start + pos);
        const int n = std::min (block, total - pos);
        buffer.setSize (2, n, false, false, true);
        buffer.copyFrom (0, 0, take.data() + pos, n);
        buffer.copyFrom (1, 0, take.data() + pos, n);
        p.processBlock (buffer, midi);
        std::copy_n (buffer.getReadPointer (0), n, out.begin() + pos);
        std::copy_n (buffer.getReadPointer (1), n, out.begin() + static_cast<long> (take.size()) + pos);
    });
    return out;
}

// The largest difference between two bounces over [from, to) seconds of the take, both sides.
float largestDifference (const std::vector<float>& a, const std::vector<float>& b, double from, double to)
{
    const size_t side = a.size() / 2;
    const auto lo = static_cast<size_t> (from * 48000.0);
    const auto hi = std::min (side, static_cast<size_t> (to * 48000.0));
    float worst = 0.0f;
    for (size_t s : { size_t { 0 }, side })
        for (size_t i = lo; i < hi; ++i)
            worst = std::max (worst, std::abs (a[s + i] - b[s + i]));
    return worst;
}
} // namespace

// At blocks of 128 and 256 a host that ran one, two or three blocks before the take used to put
// the take on another of the engine's 512-sample frame grids, and the bounces differed as much as
// the signal itself, for good. The grid now follows the timeline where the transport starts or
// jumps, and the engine hears the take as a fresh one would. What hops analysed before leave (the
// compressor settling on them) shows in the first 50 ms, up to 0.05 on this voice, fades, and after
// 2 s is below what float precision shows. A jump during playback restarts the frames behind a
// crossfade a few milliseconds after the jump, so such takes are compared with each other.
TEST (ProcessorBounce, PreRollBeforeATakeChangesOnlyTheStartUp)
{
    struct Case
    {
        int block;
        int64_t start; // timeline sample of the take's start
        Before other;
        Before reference; // what the host ran before the take it is compared with
    };
    const Case cases[] = {
        { 256, 0, { 1, false }, {} },     { 256, 0, { 3, false }, {} },       { 128, 0, { 1, false }, {} },
        { 128, 0, { 2, false }, {} },     { 128, 0, { 3, false }, {} },       { 256, 96000, { 1, false }, {} },
        { 256, 96000, { 5, true }, { 2, true } }, { 128, 100003, { 7, true }, { 3, true } },
    };
    const auto take = voiceLike (4 * 48000, 48000.0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "blocks of " << c.block << ", take at " << c.start << ", "
                                         << c.other.blocks << " blocks " << (c.other.playing ? "playing elsewhere" : "standing")
                                         << " before");
        const auto first = bounce (c.block, c.start, c.reference, take);
        const auto second = bounce (c.block, c.start, c.other, take);
        const float startUp = largestDifference (first, second, 0.0, 1.0);
        const float settled = largestDifference (first, second, 2.0, 4.0);
        std::printf ("[bounce] blocks %d, start %lld, %d blocks %s before: first second %.3g, after 2 s %.3g\n",
                     c.block, static_cast<long long> (c.start), c.other.blocks, c.other.playing ? "playing" : "standing",
                     static_cast<double> (startUp), static_cast<double> (settled));
        EXPECT_LE (startUp, 0.06f);
        EXPECT_LE (settled, 1.0e-7f);
    }
}
