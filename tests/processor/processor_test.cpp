// The processor towards the host: identity and buses, the rate table and the latency it reports,
// chunking, MIDI key and scale, the output level, the bypassed path, the hand-over slots, the
// preset defaults posted by prepareToPlay, the host position, and that processing never
// allocates.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "Analytics.h"
#include "CloudClient.h"
#include "LumoraEditor.h"
#include "Platform.h"
#include "PluginProcessor.h"
#include "SettingsMenu.h"
#include "StarterPresets.h"
#include "processor_fixture.h"
#include "support/alloc_counter.h"
#include "vocoder/audio_flow.h"
#include "vocoder/engine_api.h"

using Lumora::LumoraProcessor;
using Lumora::StarterPresets;
using Lumora::VocalEngine;
using namespace lumora_processor_test;

namespace
{
int engineLatency (int rate, int block)
{
    auto e = VocalEngine::create (rate, block);
    return e != nullptr ? e->latencySamples : -1;
}

std::unique_ptr<VocalEngine::PreparedPreset> prepared (int starter = 0)
{
    VocalEngine::PresetDefaults defaults;
    return LumoraProcessor::preparePreset (StarterPresets::all()[static_cast<size_t> (starter)], 44100, 512, defaults);
}

std::vector<float> noise (int n, uint32_t seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> u (-0.5f, 0.5f);
    std::vector<float> x (static_cast<size_t> (n));
    for (auto& v : x)
        v = u (rng);
    return x;
}

std::function<int()> fixedBlocks (int n)
{
    return [n] { return n; };
}

std::function<int()> jitteredBlocks (int lo, int hi, uint32_t seed)
{
    auto rng = std::make_shared<std::mt19937> (seed);
    return [rng, lo, hi] { return std::uniform_int_distribution<int> (lo, hi) (*rng); };
}

// Counts host notifications per parameter index.
struct NotificationCounter : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override { ++counts[index]; }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    std::map<int, int> counts;
};
} // namespace

TEST (ProcessorIdentity, ReportsItselfToTheHost)
{
    LumoraProcessor p;
    EXPECT_EQ (p.getName(), "Tesmar Lumora");
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "");
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getLatencySamples(), 0);
    EXPECT_EQ (p.parameters.state.getType().toString(), "LumoraState");
    EXPECT_EQ (p.getTotalNumInputChannels(), 2);
    EXPECT_EQ (p.getTotalNumOutputChannels(), 2);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");

    // Before any prepare the first starter preset is current, its defaults already on the
    // parameters (a window shows them without audio).
    const auto current = p.getCurrentPreset();
    EXPECT_EQ (current.id, StarterPresets::all().front().id);
    EXPECT_EQ (current.data, StarterPresets::all().front().data);
    EXPECT_TRUE (p.hasDefaults);
    EXPECT_FALSE (p.applyDefaultsOnPrepare.load());
    EXPECT_FLOAT_EQ (p.raw.speed->load(), p.getPresetDefaults().speed);
    EXPECT_EQ (p.editorWidth, 760);
    EXPECT_EQ (p.editorHeight, 480);

    std::unique_ptr<juce::AudioProcessorEditor> editor (p.createEditor());
    EXPECT_NE (dynamic_cast<Lumora::LumoraEditor*> (editor.get()), nullptr);
}

// One version, the build's: what hosts read of the plug-in (its metadata in every format) is what
// the window, the update check, the cloud client and analytics say.
TEST (ProcessorIdentity, OneVersionFromTheBuild)
{
    const juce::String version (JucePlugin_VersionString);
    EXPECT_EQ (version, "1.0.0");
    EXPECT_TRUE (Lumora::SettingsMenu::versionLine().startsWith (juce::String::fromUTF8 ("Tesmar Lumora ") + version
                                                                 + juce::String::fromUTF8 (" \xc2\xb7 Engine ")))
        << Lumora::SettingsMenu::versionLine();
    EXPECT_EQ (Lumora::CloudClient::userAgent(), "TesmarLumora/" + version + " (Linux)");
    LumoraProcessor p;
    EXPECT_EQ (p.analytics->event ("version_test", {})["properties"]["app_version"].toString(), version);
}

TEST (ProcessorIdentity, AcceptsMonoOrStereoIntoStereoOnly)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in;
        Set out;
        bool accepted;
    };
    const Case cases[] = {
        { Set::mono(), Set::stereo(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::stereo(), Set::mono(), false },
        { Set::create5point1(), Set::stereo(), false },
        { Set::disabled(), Set::stereo(), false },
        { Set::mono(), Set::mono(), false },
        { Set::stereo(), Set::create5point1(), false },
    };
    LumoraProcessor p;
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (p.checkBusesLayoutSupported (layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
    juce::AudioProcessor::BusesLayout noInput;
    noInput.outputBuses.add (Set::stereo());
    EXPECT_FALSE (p.checkBusesLayoutSupported (noInput));
}

TEST (ProcessorRates, PlanForEveryHostRate)
{
    struct Case
    {
        double rate;
        int block;
        int decimation;
        int engineRate;
        int engineBlock;
    };
    const Case cases[] = {
        { 44100.0, 512, 1, 44100, 512 },    { 48000.0, 256, 1, 48000, 256 },   { 22050.0, 64, 1, 22050, 64 },
        { 32000.0, 100, 1, 32000, 100 },    { 30000.0, 512, 1, 30000, 512 },   { 88200.0, 512, 2, 44100, 258 },
        { 96000.0, 512, 2, 48000, 258 },    { 95999.6, 512, 2, 48000, 258 },   { 176400.0, 512, 4, 44100, 130 },
        { 192000.0, 512, 4, 48000, 130 },   { 192000.0, 1, 4, 48000, 2 },      { 96000.0, 7, 2, 48000, 5 },
        { 16000.0, 512, 1, 0, 512 },        { 50000.0, 512, 1, 0, 512 },       { 22049.5, 64, 1, 22050, 64 },
        { 48000.5, 64, 1, 48000, 64 },      { 48001.5, 64, 1, 0, 64 },         { 0.0, 64, 1, 0, 64 },
        { std::nan (""), 64, 1, 0, 64 },    { 1.0e300, 64, 1, 0, 64 },
    };
    for (const auto& c : cases)
    {
        const auto plan = LumoraProcessor::planFor (c.rate, c.block);
        EXPECT_EQ (plan.decimation, c.decimation) << c.rate;
        EXPECT_EQ (plan.engineRate, c.engineRate) << c.rate;
        EXPECT_EQ (plan.engineBlock, c.engineBlock) << c.rate;
    }
}

TEST (ProcessorRates, ReportedLatencyAndPassThrough)
{
    struct Case
    {
        double rate;
        int block;
        int engineBlock;
        int latency; // −1: the engine at that rate has none (pass-through, latency 0)
    };
    const Case cases[] = {
        { 44100.0, 512, 512, engineLatency (44100, 512) },
        { 48000.0, 512, 512, engineLatency (48000, 512) },
        { 96000.0, 512, 258, 13 + 2 * engineLatency (48000, 258) },
        { 88200.0, 1024, 514, 13 + 2 * engineLatency (44100, 514) },
        { 192000.0, 512, 130, 26 + 4 * engineLatency (48000, 130) },
        { 176400.0, 256, 66, 26 + 4 * engineLatency (44100, 66) },
        { 95999.6, 512, 258, 13 + 2 * engineLatency (48000, 258) },
        { 16000.0, 512, 512, -1 },
        { 30000.0, 512, 512, -1 },
        { 50000.0, 512, 512, -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        LumoraProcessor p;
        p.prepareToPlay (c.rate, c.block);
        EXPECT_TRUE (p.prepared.load());
        EXPECT_EQ (p.audio.engineBlock, c.engineBlock);
        if (c.latency >= 0)
        {
            ASSERT_NE (p.audio.engine, nullptr);
            EXPECT_GT (c.latency, 0);
            EXPECT_EQ (p.audio.latency, c.latency);
            EXPECT_EQ (p.getLatencySamples(), c.latency);
            continue;
        }
        EXPECT_EQ (p.audio.engine, nullptr);
        EXPECT_EQ (p.getLatencySamples(), 0);

        // Without an engine the output is the input itself once the output level's first ramp
        // (from silence, 20 ms) has run.
        const int n = 4 * c.block;
        const auto left = noise (n, 1), right = noise (n, 2);
        std::vector<float> outL, outR;
        runBlocks (p, left, right, outL, outR, jitteredBlocks (1, c.block, 3));
        const int ramp = static_cast<int> (std::floor (0.02 * c.rate));
        for (int i = ramp; i < n; ++i)
        {
            ASSERT_EQ (outL[static_cast<size_t> (i)], left[static_cast<size_t> (i)]) << i;
            ASSERT_EQ (outR[static_cast<size_t> (i)], right[static_cast<size_t> (i)]) << i;
        }
    }
}

TEST (ProcessorRates, LatencyIsReportedOnlyWhenItChanges)
{
    struct Listener : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override
        {
            latencyChanges += d.latencyChanged ? 1 : 0;
        }
        int latencyChanges = 0;
    } listener;
    LumoraProcessor p;
    p.addListener (&listener);
    p.prepareToPlay (44100.0, 512);
    p.prepareToPlay (44100.0, 512);
    EXPECT_EQ (listener.latencyChanges, 1);
    p.prepareToPlay (16000.0, 512);
    EXPECT_EQ (p.getLatencySamples(), 0);
    EXPECT_EQ (listener.latencyChanges, 2);
    p.removeListener (&listener);
}

TEST (ProcessorChunks, LongBlockEqualsItsChunks)
{
    for (const double rate : { 44100.0, 96000.0, 192000.0 })
    {
        SCOPED_TRACE (rate);
        LumoraProcessor whole, pieces;
        whole.prepareToPlay (rate, 512);
        pieces.prepareToPlay (rate, 512);
        ASSERT_NE (whole.audio.engine, nullptr);
        const int n = 6000;
        const auto left = voiceLike (n, rate), right = voiceLike (n, rate, 7);
        std::vector<float> aL, aR, bL, bR;
        runBlocks (whole, left, right, aL, aR, fixedBlocks (1000));
        bool first = true;
        runBlocks (pieces, left, right, bL, bR, [&first] { return (first = ! first) ? 488 : 512; });
        EXPECT_EQ (aL, bL);
        EXPECT_EQ (aR, bR);
    }

    // A block size of 0 announced still gives chunks of one sample.
    LumoraProcessor p;
    p.prepareToPlay (44100.0, 0);
    EXPECT_EQ (p.audio.maxBlock, 1);
    juce::AudioBuffer<float> buffer (2, 64);
    buffer.clear();
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i)));
}

TEST (ProcessorMidi, ControllersSetKeyAndScaleAndNotifyOnce)
{
    LumoraProcessor p;
    p.prepareToPlay (44100.0, 256);
    NotificationCounter counter;
    p.addListener (&counter);
    const int keyIndex = p.keyParameter->getParameterIndex();
    const int scaleIndex = p.scaleParameter->getParameterIndex();

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.8f), 0);
    midi.addEvent (juce::MidiMessage::controllerEvent (5, 102, 127), 3);
    midi.addEvent (juce::MidiMessage::controllerEvent (16, 103, 20), 9);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 100), 10); // another controller: ignored
    const auto before = midi;

    juce::AudioBuffer<float> buffer (2, 256);
    buffer.clear();
    p.processBlock (buffer, midi);
    // The block plays them at once; the parameters and the host follow from the message thread.
    EXPECT_EQ (p.audio.engine->lastKey, 11);
    EXPECT_EQ (p.audio.engine->lastScale, 14);
    EXPECT_TRUE (counter.counts.empty());
    p.publishMidiChanges();
    EXPECT_EQ (p.raw.key->load(), 11.0f);
    EXPECT_EQ (p.raw.scale->load(), 14.0f);
    EXPECT_EQ (counter.counts[keyIndex], 1);
    EXPECT_EQ (counter.counts[scaleIndex], 1);
    EXPECT_EQ (counter.counts.size(), 2u);

    // The MIDI buffer is left as it came.
    ASSERT_EQ (midi.getNumEvents(), before.getNumEvents());
    for (auto a = midi.begin(), b = before.begin(); a != midi.end(); ++a, ++b)
        EXPECT_EQ ((*a).getMessage().getRawDataSize(), (*b).getMessage().getRawDataSize());

    // The same values again notify nothing.
    buffer.clear();
    p.processBlock (buffer, midi);
    p.publishMidiChanges();
    EXPECT_EQ (counter.counts[keyIndex], 1);
    EXPECT_EQ (counter.counts[scaleIndex], 1);

    // A change to another value notifies once more; the last event of a block wins.
    juce::MidiBuffer change;
    change.addEvent (juce::MidiMessage::controllerEvent (1, 102, 4), 0);
    change.addEvent (juce::MidiMessage::controllerEvent (1, 102, 2), 5);
    p.processBlock (buffer, change);
    EXPECT_EQ (p.audio.engine->lastKey, 2);
    p.publishMidiChanges();
    EXPECT_EQ (p.raw.key->load(), 2.0f);
    EXPECT_EQ (counter.counts[keyIndex], 2);

    // The 250 ms timer does the same on its own.
    p.processBlock (buffer, midi);
    const auto until = juce::Time::getMillisecondCounter() + 1000;
    while (p.raw.key->load() != 11.0f && juce::Time::getMillisecondCounter() < until)
    {
        pumpMessages();
        juce::Thread::sleep (10);
    }
    EXPECT_EQ (p.raw.key->load(), 11.0f);
    p.removeListener (&counter);
}

TEST (ProcessorLevel, OutputLevelMutesBelowMinus60AndRamps)
{
    // 16 kHz runs no engine: the output is the input times the level, sample for sample.
    const double rate = 16000.0;
    const int ramp = static_cast<int> (std::floor (0.02 * rate));
    struct Case
    {
        float db;
        float factor;
    };
    for (const Case c : { Case { -60.5f, 0.0f }, Case { -60.0f, 0.001f }, Case { -6.0f, 0.5011872f }, Case { 9.0f, 2.8183829f } })
    {
        SCOPED_TRACE (c.db);
        LumoraProcessor p;
        p.prepareToPlay (rate, 256);
        p.parameters.set ("output", c.db);
        const auto x = noise (4 * ramp, 5);
        std::vector<float> outL, outR;
        runBlocks (p, x, x, outL, outR, fixedBlocks (256));
        for (int i = ramp; i < 4 * ramp; ++i)
        {
            const float want = x[static_cast<size_t> (i)] * c.factor;
            ASSERT_NEAR (outL[static_cast<size_t> (i)], want, 1e-6f * std::abs (want) + 1e-12f) << i;
            if (c.factor == 0.0f)
            {
                ASSERT_EQ (outL[static_cast<size_t> (i)], 0.0f);
            }
        }
    }

    // A change ramps linearly over 20 ms: from 1 to 0.001 on a constant input.
    LumoraProcessor p;
    p.prepareToPlay (rate, 64);
    std::vector<float> ones (static_cast<size_t> (ramp + 64), 1.0f), outL, outR;
    runBlocks (p, ones, ones, outL, outR, fixedBlocks (64));
    EXPECT_EQ (outL.back(), 1.0f);
    p.parameters.set ("output", -60.0f);
    runBlocks (p, ones, ones, outL, outR, fixedBlocks (64));
    const float step = (0.001f - 1.0f) / static_cast<float> (ramp);
    for (int i = 0; i < ramp; ++i)
        ASSERT_NEAR (outL[static_cast<size_t> (i)], 1.0f + step * static_cast<float> (i + 1), 1e-5f) << i;
    EXPECT_NEAR (outL[static_cast<size_t> (ramp)], 0.001f, 1e-7f);
}

TEST (ProcessorBypass, BypassedOutputIsTheInputDelayedByTheLatency)
{
    struct Case
    {
        double rate;
        int block;
        bool monoInput;
        int bufferChannels;
        bool silentRight = false; // a host's mono track on a stereo input
    };
    const Case cases[] = {
        { 44100.0, 512, false, 2 }, { 96000.0, 256, false, 2 }, { 192000.0, 1024, false, 2 },
        { 48000.0, 128, true, 2 },  { 44100.0, 300, true, 1 },  { 16000.0, 256, false, 2 },
        { 48000.0, 256, false, 2, true }, { 16000.0, 256, false, 2, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        LumoraProcessor p;
        if (c.monoInput)
        {
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (juce::AudioChannelSet::mono());
            layout.outputBuses.add (juce::AudioChannelSet::stereo());
            ASSERT_TRUE (p.setBusesLayout (layout));
        }
        p.prepareToPlay (c.rate, c.block);
        const int latency = p.getLatencySamples();
        const int n = 3 * c.block + 2 * latency + 17;
        const auto left = noise (n, 11), right = c.silentRight ? std::vector<float> (static_cast<size_t> (n)) : noise (n, 12);
        std::vector<float> outL, outR;

        // The wet path first, then the host's bypass: the rings run through both, and the output
        // crossfades to the dry signal over 10 ms.
        const int wet = n / 3;
        const int fade = static_cast<int> (std::lround (0.01 * c.rate));
        std::vector<float> wetL (left.begin(), left.begin() + wet), wetR (right.begin(), right.begin() + wet);
        runBlocks (p, wetL, wetR, outL, outR, jitteredBlocks (1, c.block, 4), false, c.bufferChannels);
        std::vector<float> restL (left.begin() + wet, left.end()), restR (right.begin() + wet, right.end());
        runBlocks (p, restL, restR, outL, outR, jitteredBlocks (1, c.block * 2, 5), true, c.bufferChannels);

        // With an engine, processing hears the first channel only and puts it on both sides; the
        // bypass does the same with a mono track (its second channel silent), so that the voice
        // stays centred, and passes a stereo input as it is. Without one (16 kHz) both pass as
        // they are.
        const bool firstOnly = c.monoInput || (c.silentRight && p.audio.engine != nullptr);
        const auto& rightSource = firstOnly ? left : right;
        for (int i = fade; i < n - wet; ++i)
        {
            const int src = wet + i - latency;
            const float wantL = src >= 0 ? left[static_cast<size_t> (src)] : 0.0f;
            const float wantR = src >= 0 ? rightSource[static_cast<size_t> (src)] : 0.0f;
            ASSERT_EQ (outL[static_cast<size_t> (i)], wantL) << i;
            if (c.bufferChannels > 1)
            {
                ASSERT_EQ (outR[static_cast<size_t> (i)], wantR) << i;
            }
        }
    }
}

TEST (ProcessorHandOver, PresetsAreLoadedParkedAndCollected)
{
    LumoraProcessor p;
    p.prepareToPlay (44100.0, 256);
    ASSERT_NE (p.audio.engine, nullptr);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    auto block = [&] {
        buffer.clear();
        p.processBlock (buffer, midi);
    };
    auto parked = [&] {
        int count = 0;
        for (auto& slot : p.audio.garbage)
            count += slot.load() != nullptr ? 1 : 0;
        return count;
    };

    // The taken preset is loaded into the engine: its defaults become the engine's.
    VocalEngine::PresetDefaults cleanDefaults;
    auto clean = LumoraProcessor::preparePreset (StarterPresets::all()[4], 44100, 256, cleanDefaults);
    ASSERT_NE (clean, nullptr);
    p.audio.publish (std::move (clean), p.generation.load());
    block();
    EXPECT_EQ (p.audio.pending.load(), nullptr);
    EXPECT_EQ (p.audio.engine->defaults, cleanDefaults);
    EXPECT_EQ (parked(), 1);
    p.audio.collectGarbage();
    EXPECT_EQ (parked(), 0);

    // Nine presets before the timer runs: eight parked, the ninth in overflow, which moves into
    // a slot at a later block once one is free.
    for (int i = 0; i < 9; ++i)
    {
        p.audio.publish (prepared(), p.generation.load());
        block();
    }
    EXPECT_EQ (parked(), 8);
    EXPECT_NE (p.audio.overflow, nullptr);
    // A tenth finds every place taken: the audio thread leaves it waiting, frees nothing and keeps
    // playing the ninth, block after block, until the message thread frees the slots.
    VocalEngine::PresetDefaults tenthDefaults;
    auto tenth = LumoraProcessor::preparePreset (StarterPresets::all()[4], 44100, 256, tenthDefaults);
    ASSERT_NE (tenth, nullptr);
    auto* waiting = tenth.get();
    p.audio.publish (std::move (tenth), p.generation.load());
    const auto playing = p.audio.engine->defaults;
    ASSERT_NE (playing, tenthDefaults);
    for (int i = 0; i < 3; ++i)
    {
        buffer.clear();
        EXPECT_NO_ALLOCATIONS (p.processBlock (buffer, midi));
        EXPECT_EQ (p.audio.pending.load(), waiting);
        EXPECT_EQ (p.audio.engine->defaults, playing);
    }
    EXPECT_EQ (parked(), 8);
    p.audio.collectGarbage();
    EXPECT_EQ (parked(), 0);
    EXPECT_NE (p.audio.overflow, nullptr);
    block();
    EXPECT_EQ (p.audio.overflow, nullptr);
    EXPECT_EQ (p.audio.pending.load(), nullptr);
    EXPECT_EQ (p.audio.engine->defaults, tenthDefaults);
    EXPECT_EQ (parked(), 2);

    // Two publications before a block: the first is freed at once, only the newest is taken.
    p.audio.publish (prepared (1), p.generation.load());
    p.audio.publish (prepared (4), p.generation.load());
    block();
    EXPECT_EQ (p.audio.engine->defaults, cleanDefaults);

    // The 250 ms timer empties the slots on the message thread.
    const auto until = juce::Time::getMillisecondCounter() + 600;
    while (parked() > 0 && juce::Time::getMillisecondCounter() < until)
    {
        pumpMessages();
        juce::Thread::sleep (10);
    }
    EXPECT_EQ (parked(), 0);
}

TEST (ProcessorHandOver, PresetAtARateWithoutEngineIsParkedUnloaded)
{
    LumoraProcessor p;
    p.prepareToPlay (16000.0, 256);
    ASSERT_EQ (p.audio.engine, nullptr);
    p.audio.publish (prepared(), p.generation.load());
    juce::AudioBuffer<float> buffer (2, 256);
    buffer.clear();
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
    EXPECT_EQ (p.audio.pending.load(), nullptr);
    EXPECT_NE (p.audio.garbage[0].load(), nullptr);
}

TEST (ProcessorHandOver, PendingPresetOfTheNewestLoadSurvivesPrepare)
{
    LumoraProcessor p;
    p.prepareToPlay (44100.0, 256);

    // A preset published under the current generation (a load newer than everything else) is
    // kept; one of an older generation is freed.
    const int g = p.generation.load();
    p.audio.publish (prepared(), g);
    p.audio.dropStalePending (g);
    EXPECT_NE (p.audio.pending.load(), nullptr);
    p.audio.dropStalePending (g + 1);
    EXPECT_EQ (p.audio.pending.load(), nullptr);

    // prepareToPlay moves the generation on, so what waited before it is stale: the new engine
    // is built from the current record instead.
    p.audio.publish (prepared(), p.generation.load());
    p.prepareToPlay (48000.0, 256);
    EXPECT_EQ (p.audio.pending.load(), nullptr);
    EXPECT_GT (p.generation.load(), g);
}

TEST (ProcessorLifecycle, DefaultsReachTheParametersEvenAfterTwoPrepares)
{
    LumoraProcessor p;
    VocalEngine::PresetDefaults want;
    ASSERT_NE (LumoraProcessor::preparePreset (p.getCurrentPreset(), 44100, 512, want), nullptr);
    p.parameters.set ("strength", 0.3f);
    p.parameters.set ("speed", 0.2f);
    p.parameters.set ("bypass_fx", want.fxOn ? 1.0f : 0.0f);
    // A load whose defaults are still due (those of construction are applied at once).
    p.prepareLoad (p.getCurrentPreset(), LumoraProcessor::LoadMode::applyDefaults);

    // Hosts often prepare twice before the message loop runs: the first posted call is stale,
    // the second must still apply the preset's defaults.
    p.prepareToPlay (44100.0, 512);
    p.prepareToPlay (44100.0, 1024);
    pumpMessages();
    EXPECT_TRUE (p.hasDefaults);
    EXPECT_FALSE (p.applyDefaultsOnPrepare.load());
    EXPECT_EQ (p.presetDefaults, want);
    EXPECT_FLOAT_EQ (p.raw.strength->load(), want.strength);
    EXPECT_FLOAT_EQ (p.raw.speed->load(), want.speed);
    EXPECT_EQ (p.raw.bypass[0]->load(), want.fxOn ? 0.0f : 1.0f);

    // Once applied, a later prepare only remembers them: the user's values stay.
    p.parameters.set ("strength", 0.3f);
    p.prepareToPlay (48000.0, 512);
    pumpMessages();
    EXPECT_FLOAT_EQ (p.raw.strength->load(), 0.3f);
    EXPECT_TRUE (p.hasDefaults);

    // A record made current before a prepare is the one the engine is built from, and its
    // defaults are applied.
    LumoraProcessor q;
    q.prepareLoad (StarterPresets::all()[4], LumoraProcessor::LoadMode::applyDefaults);
    EXPECT_EQ (q.getCurrentPreset().id, StarterPresets::all()[4].id);
    VocalEngine::PresetDefaults clean;
    ASSERT_NE (LumoraProcessor::preparePreset (StarterPresets::all()[4], 48000, 256, clean), nullptr);
    q.prepareToPlay (48000.0, 256);
    pumpMessages();
    EXPECT_EQ (q.presetDefaults, clean);
    EXPECT_EQ (q.audio.engine->defaults, clean);
}

TEST (ProcessorLifecycle, PostedDefaultsFindTheProcessorGone)
{
    auto p = std::make_unique<LumoraProcessor>();
    p->prepareToPlay (44100.0, 512);
    p.reset();
    pumpMessages(); // the posted call must see the weak reference empty
    SUCCEED();
}

TEST (ProcessorLifecycle, ApplyPresetDefaultsSetsTheSevenParameters)
{
    LumoraProcessor p;
    VocalEngine::PresetDefaults d;
    d.strength = 0.4f;
    d.speed = 0.9f;
    d.fxOn = false;
    p.applyPresetDefaults (d, true);
    EXPECT_FLOAT_EQ (p.raw.strength->load(), 0.4f);
    EXPECT_FLOAT_EQ (p.raw.speed->load(), 0.9f);
    EXPECT_EQ (p.raw.bypass[0]->load(), 1.0f);
    for (size_t i = 1; i < 5; ++i)
        EXPECT_EQ (p.raw.bypass[i]->load(), 0.0f) << i;
    EXPECT_TRUE (p.hasDefaults);
    EXPECT_EQ (p.presetDefaults, d);
}

TEST (ProcessorLifecycle, ProcessingBeforePrepareLeavesTheInput)
{
    LumoraProcessor p;
    const auto x = noise (700, 21), y = noise (700, 22);
    std::vector<float> outL, outR;
    runBlocks (p, x, y, outL, outR, fixedBlocks (700));
    EXPECT_EQ (outL, x);
    EXPECT_EQ (outR, y);
    runBlocks (p, x, y, outL, outR, fixedBlocks (333), true);
    EXPECT_EQ (outL, x);
    EXPECT_EQ (outR, y);
}

TEST (ProcessorHostPosition, BeatTempoAndTransport)
{
    LumoraProcessor p;
    ScriptedPlayHead head;
    p.setPlayHead (&head);
    p.prepareToPlay (44100.0, 32);
    auto* engine = p.audio.engine->engine.get();
    juce::AudioBuffer<float> buffer (2, 32);
    juce::MidiBuffer midi;
    auto block = [&] {
        buffer.clear();
        p.processBlock (buffer, midi);
    };
    // The engine's next output sample is heard the latency before the block's first; a block of 32
    // samples moves the engine on by that much. In beats at 120 BPM.
    const double latency = p.getLatencySamples() * 2.0 / 44100.0;
    const double step = 32 * 2.0 / 44100.0;

    // Negative positions wrap into the bar by a modulo; a far negative one must not hold up the
    // audio thread.
    struct Case
    {
        double ppq;
        double beat; // after the block; below 0: anywhere in the first bar
    };
    for (const Case c : { Case { -1.0, 3.0 }, Case { -4.5, 3.5 }, Case { -1.0e12, -1.0 }, Case { -3.0e38, -1.0 },
                          Case { 5.25, 5.25 } })
    {
        SCOPED_TRACE (c.ppq);
        head.ppq = c.ppq;
        block();
        const float got = engine_api_get_beat_and_tick (engine);
        if (c.beat >= 0.0)
            EXPECT_NEAR (got, c.beat - latency + step, 0.011);
        else
            EXPECT_TRUE (got >= 0.0f && got < 4.02f) << got;
        EXPECT_EQ (engine_api_get_use_internal_sequencer (engine), 1);
    }

    // A transport that does not move leaves the engine's sequencer running on at the host's tempo.
    head.playing = false;
    head.ppq = 8.0;
    for (int i = 0; i < 100; ++i)
        block();
    EXPECT_FALSE (p.hostPlaying.load());
    EXPECT_NEAR (engine_api_get_beat_and_tick (engine), 8.0 - latency + 100 * step, 0.011);

    // Tempo: rounded to a whole number; 120 when the host gives none.
    head.playing = true;
    head.ppq = 9.0;
    head.bpm = 90.4;
    block();
    EXPECT_EQ (static_cast<int> (engine_api_tempo (engine)), 90);
    EXPECT_TRUE (p.hostPlaying.load());
    head.hasBpm = false;
    block();
    EXPECT_EQ (static_cast<int> (engine_api_tempo (engine)), 120);
    head.hasBpm = true;
    head.bpm = std::numeric_limits<double>::infinity();
    block();
    EXPECT_EQ (static_cast<int> (engine_api_tempo (engine)), 120);

    // Without a position nothing changes.
    head.present = false;
    const auto beatBefore = p.audio.engine->lastBeat;
    block();
    EXPECT_EQ (p.audio.engine->lastBeat, beatBefore);
    p.setPlayHead (nullptr);
}

TEST (ProcessorMeters, PeaksClipAndPitch)
{
    // Pass-through at 16 kHz so the output peak is known: 1.5 on the left, 0.25 on the right.
    LumoraProcessor p;
    p.prepareToPlay (16000.0, 512);
    std::vector<float> left (2048, 0.0f), right (2048, 0.0f), outL, outR;
    left[1500] = 1.5f;
    right[1600] = -0.25f;
    runBlocks (p, left, right, outL, outR, fixedBlocks (512));
    EXPECT_FLOAT_EQ (p.peakLeft.exchange (0.0f), 1.5f);
    EXPECT_FLOAT_EQ (p.peakRight.exchange (0.0f), 0.25f);
    EXPECT_TRUE (p.clipped.exchange (false));

    // One output channel: the right meter takes the left peak.
    runBlocks (p, right, right, outL, outR, fixedBlocks (512), false, 1);
    EXPECT_FLOAT_EQ (p.peakLeft.load(), 0.25f);
    EXPECT_FLOAT_EQ (p.peakRight.load(), 0.25f);
    EXPECT_FALSE (p.clipped.load());

    // With an engine, the detected pitch of a 220 Hz tone is about MIDI note 57.
    LumoraProcessor q;
    q.prepareToPlay (44100.0, 512);
    std::vector<float> tone (44100);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * static_cast<double> (i) / 44100.0));
    runBlocks (q, tone, tone, outL, outR, fixedBlocks (512));
    EXPECT_NEAR (q.pitch.load(), 57.0f, 0.5f);
}

TEST (ProcessorAllocations, ProcessingAllocatesNothing)
{
    struct Case
    {
        double rate;
        bool monoInput;
    };
    const Case cases[] = { { 48000.0, false }, { 44100.0, true },   { 88200.0, false }, { 96000.0, true },
                           { 176400.0, false }, { 192000.0, false }, { 16000.0, false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        SCOPED_TRACE (c.monoInput ? "mono input" : "stereo input");
        LumoraProcessor p;
        if (c.monoInput)
        {
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (juce::AudioChannelSet::mono());
            layout.outputBuses.add (juce::AudioChannelSet::stereo());
            ASSERT_TRUE (p.setBusesLayout (layout));
        }
        ScriptedPlayHead head;
        p.setPlayHead (&head);
        p.prepareToPlay (c.rate, 512);
        // A mono input still gets two channels: the host's buffer holds the output's two.
        juce::AudioBuffer<float> buffer (2, 1000);
        juce::MidiBuffer midi;
        const auto x = voiceLike (1000, c.rate);
        auto fill = [&] {
            buffer.copyFrom (0, 0, x.data(), 1000);
            buffer.copyFrom (1, 0, x.data(), 1000);
        };
        fill();
        p.processBlock (buffer, midi); // the engine's first block
        p.parameters.set ("output", -3.0f);
        p.parameters.set ("bypass_fx", 1.0f);
        p.parameters.set ("bypass_reverb", 1.0f);
        for (int i = 0; i < 4; ++i)
        {
            // Every counted block changes key and scale by MIDI, moves the tempo and takes a preset.
            midi.clear();
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 102, 3 + i), 0);
            midi.addEvent (juce::MidiMessage::controllerEvent (2, 103, 14 - i), 17);
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 102, 5 * i), 600);
            head.ppq = 0.1 * i - 0.5;
            head.bpm = 90.0 + 17.0 * i;
            p.audio.publish (prepared (i % 5), p.generation.load());
            fill();
            EXPECT_NO_ALLOCATIONS (p.processBlock (buffer, midi));
            if (p.audio.engine != nullptr)
            {
                EXPECT_EQ (p.audio.engine->lastKey, std::min (5 * i, 11));
                EXPECT_EQ (p.audio.engine->lastScale, 14 - i);
                EXPECT_EQ (static_cast<int> (engine_api_tempo (p.audio.engine->engine.get())),
                           static_cast<int> (head.bpm + 0.5));
            }
            fill();
            EXPECT_NO_ALLOCATIONS (p.processBlockBypassed (buffer, midi));
            p.publishMidiChanges();
            p.audio.collectGarbage();
        }
        p.setPlayHead (nullptr);
    }
}

TEST (ProcessorAnalytics, SessionStartOnceAndEngineInitOnChange)
{
    LumoraProcessor p;
    if (! p.analytics->isEnabled())
        GTEST_SKIP() << "analytics switched off by LUMORA_ANALYTICS";
    // Holding the service's lock keeps its thread from sending the events away meanwhile.
    const juce::ScopedLock hold (p.analytics->getLock());
    const auto before = p.analytics->queuedEvents().size();
    ASSERT_LE (before + 3, Lumora::Analytics::maxQueued);
    p.prepareToPlay (44100.0, 512);
    p.prepareToPlay (44100.0, 512);
    p.prepareToPlay (48000.0, 512);
    const auto events = p.analytics->queuedEvents();
    ASSERT_EQ (events.size() - before, 3);
    auto name = [&] (int i) { return events[before + i]["event"].toString(); };
    EXPECT_EQ (name (0), "session_start");
    EXPECT_EQ (name (1), "engine_init");
    EXPECT_EQ (name (2), "engine_init");
    const auto start = events[before]["properties"];
    EXPECT_EQ (static_cast<int> (start["build_num"]), 6);
    for (const char* key : { "os_type", "locale", "region", "device_description", "wrapper_type", "plugin_host" })
        EXPECT_TRUE (start.hasProperty (key)) << key;
    EXPECT_EQ (static_cast<double> (events[before + 2]["properties"]["sample_rate"]), 48000.0);
    EXPECT_EQ (static_cast<int> (events[before + 2]["properties"]["buffer_size"]), 512);
}

TEST (ProcessorAnalytics, QueueBoundHostInformationAndLocale)
{
    Lumora::Analytics a;
    const juce::ScopedLock hold (a.getLock());
    if (a.isEnabled())
    {
        for (int i = 0; i < 250; ++i)
            a.track ("tick", {});
        EXPECT_EQ (a.queuedEvents().size(), Lumora::Analytics::maxQueued);
    }
    a.setHostInformation ("VST3", "Some Host");
    a.setHostInformation ("LV2", "Other Host");
    EXPECT_EQ (a.getWrapperType(), "VST3");
    EXPECT_EQ (a.getPluginHost(), "Some Host");
    juce::NamedValueSet props;
    props.set ("app_version", "2.0");
    props.set ("extra", 1);
    const auto e = a.event ("x", props);
    EXPECT_EQ (e["properties"]["app_version"].toString(), "2.0");
    EXPECT_EQ (e["properties"]["wrapper_type"].toString(), "VST3");
    EXPECT_EQ (e["properties"]["plugin_host"].toString(), "Some Host");

    struct Case
    {
        const char* locale;
        const char* language;
        const char* country;
    };
    for (const Case c : { Case { "de_CH.UTF-8@euro", "de", "CH" }, Case { "en_US", "en", "US" }, Case { "fr", "fr", "" },
                          Case { "C", "", "" }, Case { "POSIX", "", "" }, Case { "C.UTF-8", "", "" }, Case { "", "", "" } })
    {
        juce::String language, country;
        Lumora::SystemInfo::splitLocale (c.locale, language, country);
        EXPECT_EQ (language, c.language) << c.locale;
        EXPECT_EQ (country, c.country) << c.locale;
    }
}

// The FX switch turned off and on again mid-stream, the chain's modules off: once faded out the
// engine runs no analysis hop while the output is the input delayed by the reported latency (at
// the preset's gain), exactly; the reported latency never moves; it comes back without a step
// larger than the signals it blends; and no block allocates, at a block that is not a multiple of
// the hop.
TEST (ProcessorFx, SwitchedOffTheEngineRestsAndComesBackCleanly)
{
    constexpr double rate = 48000.0;
    constexpr int block = 200;
    LumoraProcessor p;
    p.prepareLoad (StarterPresets::all().front(), LumoraProcessor::LoadMode::applyDefaults);
    p.prepareToPlay (rate, block);
    pumpMessages();
    for (const char* id : { "bypass_comp", "bypass_eq", "bypass_echo", "bypass_reverb" })
        p.parameters.set (id, 1.0f);
    ASSERT_NE (nullptr, p.audio.engine);
    const VocalEngine& e = *p.audio.engine;
    const int latency = p.getLatencySamples();
    ASSERT_EQ (e.latencySamples, latency);
    const float presetGain = std::pow (10.0f, engine_api_get_preset_gain (e.engine.get()) / 20.0f);

    const int total = static_cast<int> (2.0 * rate);
    const int offAt = 100 * block, onAt = 300 * block;
    const auto x = voiceLike (total, rate);
    std::vector<float> out (static_cast<size_t> (total));
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    int64_t hopsAtRest = -1;
    int restedBlocks = 0;
    for (int pos = 0; pos < total; pos += block)
    {
        if (pos == offAt)
            p.parameters.set ("bypass_fx", 1.0f);
        if (pos == onAt)
            p.parameters.set ("bypass_fx", 0.0f);
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom (ch, 0, x.data() + pos, block);
        EXPECT_NO_ALLOCATIONS (p.processBlock (buffer, midi)) << pos;
        std::copy_n (buffer.getReadPointer (0), block, out.begin() + pos);
        ASSERT_EQ (latency, p.getLatencySamples());

        const int64_t hops = e.engine->flow->hop_counter;
        if (e.resting && pos + block < onAt)
        {
            if (hopsAtRest < 0)
                hopsAtRest = hops;
            ASSERT_EQ (hopsAtRest, hops) << "an analysis hop while resting, " << pos - offAt << " samples after off";
            ++restedBlocks;
        }
    }
    EXPECT_GT (restedBlocks, 180) << "the engine rests once the 20 ms fade is over";
    EXPECT_FALSE (e.resting);

    const int fade = static_cast<int> (rate / 50);
    for (int i = offAt + fade; i < onAt + e.warmUpSamples; ++i)
        ASSERT_EQ (x[static_cast<size_t> (i - latency)] * presetGain, out[static_cast<size_t> (i)]) << i - offAt;

    auto largestStep = [] (const std::vector<float>& y, int from, int to)
    {
        float m = 0.0f;
        for (int i = from + 1; i < to; ++i)
            m = std::max (m, std::abs (y[static_cast<size_t> (i)] - y[static_cast<size_t> (i - 1)]));
        return m;
    };
    // The engine's own steps before the pause and after the return, and the dry input's.
    const int back = onAt + e.warmUpSamples + fade;
    const float wetStep = std::max (largestStep (out, 0, offAt), largestStep (out, back, total));
    const float dryStep = presetGain * largestStep (x, onAt - latency, back - latency);
    EXPECT_LE (largestStep (out, onAt, back), std::max (wetStep, dryStep) + e.fxStep);
    EXPECT_NE (x[static_cast<size_t> (back - latency)] * presetGain, out[static_cast<size_t> (back)]) << "wet again";
}
