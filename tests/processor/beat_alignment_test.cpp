// Tempo-synced effects land on the host's beat. A quarter-note pattern rendered through the whole
// processor with a play head, measured in the output after the host takes the reported latency
// back off: on average within 1 ms of the beat, and every edge within one chunk (where a stage can
// change) plus 1 ms, at every rate and however the host cuts its blocks. Without a play head, or
// with the transport stopped, the engine's own sequencer keeps the same steady grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "FactoryCatalog.h"
#include "PluginProcessor.h"
#include "processor_fixture.h"
#include "support/alloc_counter.h"
#include "vocoder/engine_api.h"
#include "vocoder/setup.h"

using Lumora::LumoraProcessor;
using Lumora::PresetRecord;
using namespace lumora_processor_test;

namespace
{
constexpr double bpm = 120.0;
// Long enough for the beats to fall on every phase of the chunk grid.
constexpr double seconds = 16.0;

enum class Synced
{
    gate,      // the group's gate opens on every beat (a hard gate: its edge is the ramp's start)
    sequencer, // the voice sings only on the first sixteenth of every beat
    steady     // neither: the voice sings throughout
};

enum class Head
{
    moving,
    none,
    stopped // at beat 8, not playing: the engine keeps time at the host's tempo
};

// "Quarter Gate" with the pattern under test, all else as the factory has it.
PresetRecord quarterPattern (Synced synced)
{
    PresetRecord r;
    for (const auto& f : Lumora::FactoryCatalog::packPresets())
        if (f.name == "Quarter Gate")
            r = f;
    juce::var data = juce::JSON::parse (r.data);
    auto* group = data["group1"].getDynamicObject();
    auto* voice = data["voices"][0].getDynamicObject();
    if (group == nullptr || voice == nullptr)
        return {};
    juce::Array<juce::var> quarters, always;
    for (int i = 0; i < 16; ++i)
    {
        quarters.add (i % 4 == 0 ? 1 : 0);
        always.add (1);
    }
    const bool gate = synced == Synced::gate;
    group->setProperty ("chopperOn", gate ? 1 : 0);
    group->setProperty ("gateSequencer", quarters);
    group->setProperty ("gateSequencerLength", 16);
    group->setProperty ("gateAttackTime", 0.0);
    group->setProperty ("gateHoldTime", 0.5);
    group->setProperty ("gateReleaseTime", 0.0);
    voice->setProperty ("sequencer", synced == Synced::sequencer ? quarters : always);
    data.getDynamicObject()->setProperty ("grooveTiming", 0.0);
    r.data = juce::JSON::toString (data, true);
    r.id = "test/quarter-pattern";
    return r;
}

struct Render
{
    std::vector<float> out; // left output, host time: the reported latency taken off
    double rate = 0.0;
    int chunk = 0;          // host samples: the longest chunk the engine's flow runs
};

// `block` 0: random lengths of 1 to 512.
Render render (Synced synced, double rate, int block, Head head)
{
    ScriptedPlayHead playHead; // outlives the processor
    LumoraProcessor p;
    p.prepareLoad (quarterPattern (synced), LumoraProcessor::LoadMode::applyDefaults);
    playHead.bpm = bpm;
    playHead.playing = head == Head::moving;
    playHead.ppq = head == Head::stopped ? 8.0 : 0.0;
    if (head != Head::none)
        p.setPlayHead (&playHead);
    const int most = block > 0 ? block : 512;
    p.prepareToPlay (rate, most);
    pumpMessages();
    // The mastering stages would fill the gaps with their tails.
    for (const char* id : { "bypass_comp", "bypass_eq", "bypass_echo", "bypass_reverb" })
        p.parameters.set (id, 1.0f);

    Render r;
    r.rate = rate;
    if (p.audio.engine == nullptr)
        return r;
    // The gate changes at chunk starts, the synthesis once per hop.
    const int hop = p.audio.decimation * p.audio.engine->engine->setup->hop;
    r.chunk = synced == Synced::gate ? std::min (most, hop) : hop;
    const int latency = p.getLatencySamples();
    const int total = static_cast<int> (seconds * rate) + latency;
    // One voice per rate for every render.
    static std::map<double, std::vector<float>> voices;
    auto& x = voices[rate];
    if (x.size() != static_cast<size_t> (total))
        x = voiceLike (total, rate, 1, 0.0f);
    std::vector<float> out (static_cast<size_t> (total));
    // Sized by setSize, which reserves a little more than the constructor: shorter blocks then fit.
    juce::AudioBuffer<float> buffer;
    buffer.setSize (2, most);
    juce::MidiBuffer midi;
    std::mt19937 rng (static_cast<uint32_t> (rate));
    std::uniform_int_distribution<int> lengths (1, 512);
    EXPECT_NO_ALLOCATIONS (for (int pos = 0; pos < total;) {
        const int n = std::min (block > 0 ? block : lengths (rng), total - pos);
        buffer.setSize (2, n, false, false, true);
        buffer.copyFrom (0, 0, x.data() + pos, n);
        buffer.copyFrom (1, 0, x.data() + pos, n);
        if (head == Head::moving)
            playHead.ppq = pos / rate * bpm / 60.0;
        p.processBlock (buffer, midi);
        std::copy_n (buffer.getReadPointer (0), n, out.begin() + pos);
        pos += n;
    });
    r.out.assign (out.begin() + latency, out.end());
    return r;
}

// Where the gate opens, in samples: the first sample above a thousandth of the peak after at least
// 5 ms at or below it. A closed gate gives silence (at the decimating rates the resampler's ringing
// stays far below the threshold), so this is the start of the opening ramp, whatever its length.
std::vector<double> gateOpenings (const Render& r)
{
    float peak = 0.0f;
    for (const float v : r.out)
        peak = std::max (peak, std::abs (v));
    const float threshold = 1e-3f * peak;
    const auto quiet = static_cast<int> (0.005 * r.rate);
    std::vector<double> at;
    int run = 0;
    for (size_t i = 0; i < r.out.size(); ++i)
    {
        if (std::abs (r.out[i]) <= threshold)
        {
            ++run;
            continue;
        }
        if (run >= quiet)
            at.push_back (static_cast<double> (i));
        run = 0;
    }
    return at;
}

// Where the voice comes in, in samples: where its level, against the same voice singing throughout,
// crosses half way (the middle of the cross-fade from the silent frame). Levels over 5 ms, about a
// period of the voice, centred on each sample.
std::vector<double> voiceOnsets (const Render& r, const Render& steady)
{
    const size_t n = std::min (r.out.size(), steady.out.size());
    std::vector<double> sumOut (n + 1, 0.0), sumSteady (n + 1, 0.0);
    for (size_t i = 0; i < n; ++i)
    {
        sumOut[i + 1] = sumOut[i] + static_cast<double> (r.out[i]) * r.out[i];
        sumSteady[i + 1] = sumSteady[i] + static_cast<double> (steady.out[i]) * steady.out[i];
    }
    const auto half = static_cast<size_t> (0.0025 * r.rate);
    auto power = [&] (size_t i) {
        const double s = sumSteady[i + half] - sumSteady[i - half];
        return s > 0.0 ? (sumOut[i + half] - sumOut[i - half]) / s : 0.0;
    };
    const double beat = r.rate * 60.0 / bpm;
    const auto window = static_cast<size_t> (0.03 * r.rate);
    std::vector<double> at;
    for (int k = 1; (k + 1) * beat < static_cast<double> (n); ++k)
    {
        const auto c = static_cast<size_t> (k * beat);
        // The voice sings until the next sixteenth: 30 ms after the beat it is fully in.
        const double open = power (c + window);
        for (size_t i = c - window; i < c + window; ++i)
            if (power (i) > 0.25 * open)
            {
                at.push_back (static_cast<double> (i));
                break;
            }
    }
    return at;
}

struct Offsets
{
    double mean = 0.0, min = 0.0, max = 0.0;
    size_t count = 0;
};

// Each edge against the nearest beat of the host's grid (beat 0 at the first sample), in ms; the
// first two beats are left out (the engine's first frames).
Offsets againstTheBeat (const std::vector<double>& edges, double rate)
{
    const double beat = rate * 60.0 / bpm;
    std::vector<double> ms;
    for (const double e : edges)
        if (const double k = std::round (e / beat); k >= 2.0)
            ms.push_back (1000.0 * (e - k * beat) / rate);
    Offsets o;
    o.count = ms.size();
    if (ms.empty())
        return o;
    o.min = *std::min_element (ms.begin(), ms.end());
    o.max = *std::max_element (ms.begin(), ms.end());
    for (const double v : ms)
        o.mean += v / static_cast<double> (ms.size());
    return o;
}

const char* headName (Head h) { return h == Head::moving ? "play head" : h == Head::none ? "no play head" : "stopped"; }

void expectOnTheBeat (Synced synced, double rate, int block, Head head)
{
    SCOPED_TRACE (testing::Message() << rate << " Hz, " << (block > 0 ? "blocks of " : "random blocks") << block
                                     << ", " << headName (head));
    const Render r = render (synced, rate, block, head);
    ASSERT_FALSE (r.out.empty());
    const auto o = againstTheBeat (synced == Synced::gate ? gateOpenings (r)
                                                      : voiceOnsets (r, render (Synced::steady, rate, block, head)),
                                   rate);
    std::printf ("[beat] %s, %.0f Hz, %s %d, %s: %zu edges, mean %+.2f, min %+.2f, max %+.2f ms\n",
                 synced == Synced::gate ? "gate" : "voice sequencer", rate, block > 0 ? "block" : "random blocks to",
                 block > 0 ? block : 512, headName (head), o.count, o.mean, o.min, o.max);
    // Every beat after the first two, none missing and none doubled.
    const double beats = std::floor (seconds * bpm / 60.0);
    EXPECT_GE (static_cast<double> (o.count), beats - 3.0);
    EXPECT_LE (static_cast<double> (o.count), beats);
    EXPECT_NEAR (o.mean, 0.0, 1.0);
    const double chunkMs = 1000.0 * r.chunk / rate;
    EXPECT_LE (o.max, chunkMs + 1.0);
    EXPECT_GE (o.min, -(chunkMs + 1.0));
}
} // namespace

TEST (ProcessorBeat, GateOpensOnTheHostBeat)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
        for (const int block : { 32, 64, 256, 512, 2048, 0 })
            expectOnTheBeat (Synced::gate, rate, block, Head::moving);
}

TEST (ProcessorBeat, WithoutAMovingPlayHeadTheEngineKeepsTheSameGrid)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        expectOnTheBeat (Synced::gate, rate, 2048, Head::none);
        expectOnTheBeat (Synced::gate, rate, 0, Head::stopped);
    }
}

// The synthesis sequencer changes a voice once per hop, for the hop of output its frame governs.
TEST (ProcessorBeat, VoiceSequencerStepsOnTheHostBeat)
{
    for (const double rate : { 44100.0, 96000.0 })
        for (const int block : { 2048, 0 })
            expectOnTheBeat (Synced::sequencer, rate, block, Head::moving);
}
