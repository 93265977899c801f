// Drives the processor as a host does, for RealtimeSanitizer (clang's -fsanitize=realtime): every
// processBlock call runs inside a [[clang::nonblocking]] function, so any allocation, free, lock,
// wait or system call made on the audio thread ends the run with the sanitizer's report.
//
// Per host rate (with engine, decimated and pass-through, a mono-input layout among them) an audio
// thread plays blocks of jittered lengths (some longer than announced) with changing MIDI key and
// scale controllers, a play head whose tempo, position (its timeline sample jumping too) and transport
// change, the host's bypass now and then, while the message thread loads every starter preset in turn,
// a host thread restores saved states and switches the FX module off and on (the engine rests and
// resumes), and the message loop publishes, collects and reports as it does in a host. Now and then
// the message loop stalls while presets keep arriving, so every parking place fills up.
//
// Exits 0 when the whole run is clean; prints what it drove.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "PluginProcessor.h"
#include "PresetState.h"
#include "StarterPresets.h"

#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define LUMORA_NONBLOCKING [[clang::nonblocking]]
#endif
#endif
#ifndef LUMORA_NONBLOCKING
#define LUMORA_NONBLOCKING
#endif

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

using Lumora::LumoraProcessor;

namespace
{
// The sanitizer watches everything called from here (the processor is not annotated, so the
// compiler's own effect analysis is told to trust the call).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunknown-warning-option"
#pragma clang diagnostic ignored "-Wfunction-effects"
#endif
void processWatched (LumoraProcessor& p, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) LUMORA_NONBLOCKING
{
    p.processBlock (buffer, midi);
}

void processBypassedWatched (LumoraProcessor& p, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
    LUMORA_NONBLOCKING
{
    p.processBlockBypassed (buffer, midi);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// A host's play head: written by the audio thread between blocks, read by the processor.
struct HostPlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! present)
            return {};
        PositionInfo info;
        info.setIsPlaying (playing);
        info.setPpqPosition (ppq);
        info.setBpm (bpm);
        info.setTimeInSamples (time);
        return info;
    }
    bool present = true;
    bool playing = true;
    double ppq = 0.0;
    int64_t time = 0; // the timeline's sample: its starts and jumps restart the engine's frames
    double bpm = 120.0;
};

struct RunCase
{
    double rate;
    int block;
    bool monoInput;
};

struct Counts
{
    long blocks = 0;
    long bypassed = 0;
    long controllers = 0;
    long tempoChanges = 0;
    long loads = 0;
    long restores = 0;
    long takenOver = 0; // prepared presets the audio thread took from `pending`
    long stalledPublications = 0;
    long blocksWithFullSlots = 0;
    long fxSwitches = 0;
    long restingBlocks = 0; // played while the engine rested with the FX module off
};

void pumpFor (std::chrono::milliseconds time)
{
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until)
    {
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

void runCase (const RunCase& c, int blocksToPlay, uint32_t seed, Counts& counts)
{
    LumoraProcessor p;
    if (c.monoInput)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::mono());
        layout.outputBuses.add (juce::AudioChannelSet::stereo());
        p.setBusesLayout (layout);
    }
    HostPlayHead head;
    p.setPlayHead (&head);
    p.prepareToPlay (c.rate, c.block);
    pumpFor (std::chrono::milliseconds (20));

    const auto& starters = Lumora::StarterPresets::all();
    std::vector<std::string> states;
    for (const auto& s : starters)
        states.push_back (Lumora::PresetState::write (s, juce::var (new juce::DynamicObject())).toStdString());

    std::atomic<bool> done { false };
    std::atomic<long> played { 0 };

    // The host's audio thread.
    std::thread audio ([&] {
        std::mt19937 rng (seed);
        const int longest = c.block + c.block / 2; // hosts do send longer blocks than announced
        juce::AudioBuffer<float> buffer (2, longest);
        juce::MidiBuffer midi;
        midi.ensureSize (256);
        double phase = 0.0;
        for (int b = 0; b < blocksToPlay; ++b)
        {
            const int n = std::uniform_int_distribution<int> (1, longest) (rng);
            buffer.setSize (2, n, false, false, true);
            for (int i = 0; i < n; ++i)
            {
                phase += 200.0 / c.rate;
                phase -= std::floor (phase);
                const auto s = static_cast<float> (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * phase));
                buffer.setSample (0, i, s);
                buffer.setSample (1, i, s);
            }
            midi.clear();
            if (b % 3 == 0)
            {
                midi.addEvent (juce::MidiMessage::controllerEvent (1, 102, std::uniform_int_distribution<int> (0, 127) (rng)), 0);
                midi.addEvent (juce::MidiMessage::controllerEvent (1, 103, std::uniform_int_distribution<int> (0, 127) (rng)),
                               n - 1);
                counts.controllers += 2;
            }
            if (b % 7 == 0)
            {
                head.bpm = 60.0 + std::uniform_int_distribution<int> (0, 140) (rng);
                ++counts.tempoChanges;
            }
            head.present = b % 53 != 0;
            head.playing = b % 41 > 3;
            if (head.playing)
            {
                head.ppq += n / c.rate * head.bpm / 60.0;
                head.time += n;
            }
            if (b % 97 == 0)
            {
                head.ppq = -1.5;
                head.time = -std::uniform_int_distribution<int> (0, 100000) (rng);
            }

            if (b % 61 == 60)
            {
                processBypassedWatched (p, buffer, midi);
                ++counts.bypassed;
            }
            else
            {
                const auto* waiting = p.audio.pending.load();
                processWatched (p, buffer, midi);
                counts.takenOver += waiting != nullptr && p.audio.pending.load() != waiting ? 1 : 0;
                // `overflow` belongs to this thread: full, with a preset left waiting.
                counts.blocksWithFullSlots += p.audio.overflow != nullptr && p.audio.pending.load() != nullptr ? 1 : 0;
            }
            ++counts.blocks;
            counts.restingBlocks += p.audio.engine != nullptr && p.audio.engine->resting ? 1 : 0;
            played.store (b + 1);
            // Roughly real time for small blocks, faster for large ones.
            if (b % 4 == 0)
                std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
        done.store (true);
    });

    // A host thread restoring saved states now and then.
    std::thread host ([&] {
        size_t i = 0;
        while (! done.load())
        {
            const auto& s = states[i++ % states.size()];
            p.setStateInformation (s.data(), static_cast<int> (s.size()));
            ++counts.restores;
            // Long enough apart for the fade, the rest and the warm-up to happen in between.
            if (i % 3 == 0)
            {
                p.parameters.set ("bypass_fx", (i / 3) % 2 == 0 ? 1.0f : 0.0f, false);
                ++counts.fxSwitches;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (37));
        }
    });

    // The message thread: loads, hand-backs, the timer (garbage, MIDI publication, reports).
    size_t next = 0;
    while (! done.load())
    {
        // A stalled message loop: presets published straight into `pending`, nothing collected,
        // until the garbage slots and `overflow` are full and the newest preset has to wait.
        if (next % 10 == 9 && p.audio.engineRate > 0)
        {
            for (int i = 0; i < Lumora::LumoraAudio::garbageSlots + 4 && ! done.load(); ++i)
            {
                Lumora::VocalEngine::PresetDefaults unused;
                auto prepared = LumoraProcessor::preparePreset (starters[static_cast<size_t> (i) % starters.size()],
                                                                p.audio.engineRate, p.audio.engineBlock, unused);
                p.audio.publish (std::move (prepared), p.generation.load());
                ++counts.stalledPublications;
                std::this_thread::sleep_for (std::chrono::milliseconds (3));
            }
        }
        const auto mode = next % 2 == 0 ? LumoraProcessor::LoadMode::applyDefaults : LumoraProcessor::LoadMode::keepParameters;
        p.prepareLoad (starters[next % starters.size()], mode);
        ++next;
        ++counts.loads;
        pumpFor (std::chrono::milliseconds (next % 5 == 0 ? 300 : 15));
    }
    audio.join();
    host.join();
    pumpFor (std::chrono::milliseconds (20));
    p.setPlayHead (nullptr);
    std::printf ("  %6.0f Hz, blocks up to %4d%s: %ld blocks played\n", c.rate, c.block,
                 c.monoInput ? ", mono input" : "", played.load());
}
} // namespace

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const int blocksPerCase = argc > 1 ? std::max (1, std::atoi (argv[1])) : 3000;
    const RunCase cases[] = {
        { 44100.0, 512, false }, { 48000.0, 64, true },    { 96000.0, 1024, false },
        { 88200.0, 256, false }, { 192000.0, 512, false }, { 176400.0, 2048, true },
        { 22050.0, 128, false }, { 16000.0, 256, false },
    };
    std::printf ("Processor under RealtimeSanitizer: every processBlock in a nonblocking context\n");
    Counts counts;
    uint32_t seed = 1;
    for (const auto& c : cases)
        runCase (c, blocksPerCase, seed++, counts);
    std::printf ("%ld blocks (%ld bypassed), %ld MIDI key/scale changes, %ld tempo changes, %ld preset loads and "
                 "%ld state restores and %ld FX switches on other threads (%ld blocks resting), %ld publications while the message loop stalled (%ld blocks "
                 "played with every parking place full), %ld prepared presets taken over by the audio thread, %zu "
                 "starter presets: no unsafe call on the audio thread\n",
                 counts.blocks, counts.bypassed, counts.controllers, counts.tempoChanges, counts.loads, counts.restores,
                 counts.fxSwitches, counts.restingBlocks, counts.stalledPublications, counts.blocksWithFullSlots, counts.takenOver,
                 Lumora::StarterPresets::all().size());
    return 0;
}
