// The preset hand-over under real threads, meant to run under ThreadSanitizer and
// AddressSanitizer as well: an audio thread processing blocks while the message thread loads
// presets, host threads restore state or prepare, the timer frees parked presets or does not run,
// and processors are destroyed with work in flight. Every prepared preset and engine is freed
// exactly once, and once the loader and the message loop are idle the engine plays the current
// record.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "PresetState.h"
#include "processor/handover_support.h"

using namespace lumora_handover_test;
using lumora_processor_test::pumpMessages;
using Mode = LumoraProcessor::LoadMode;

namespace
{
// Records with levels -1, -2, ... dB: each one recognisable in the engine.
std::vector<PresetRecord> variants (int count)
{
    std::vector<PresetRecord> list;
    for (int i = 0; i < count; ++i)
        list.push_back (recordWithLevel (i % 5, -1.0f - static_cast<float> (i), "variant/" + juce::String (i)));
    return list;
}

// Runs `body` on its own thread until stopped (or until it returns false).
class Worker
{
public:
    explicit Worker (std::function<bool()> body)
        : thread ([this, b = std::move (body)] {
              while (! stopFlag.load() && b())
              {
              }
          })
    {
    }
    ~Worker() { stop(); }
    void stop()
    {
        stopFlag.store (true);
        if (thread.joinable())
            thread.join();
    }

private:
    std::atomic<bool> stopFlag { false };
    std::thread thread;
};

// The host's audio thread: small blocks of a quiet tone, one after another.
std::function<bool()> audioLoop (LumoraProcessor& p, std::atomic<int>& blocks)
{
    auto buffer = std::make_shared<juce::AudioBuffer<float>> (2, 64);
    auto midi = std::make_shared<juce::MidiBuffer>();
    return [&p, &blocks, buffer, midi] {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
                buffer->setSample (ch, i, 0.1f * std::sin (0.05f * static_cast<float> (i)));
        p.processBlock (*buffer, *midi);
        ++blocks;
        return true;
    };
}

void expectEnginePlaysTheCurrentRecord (LumoraProcessor& p)
{
    ASSERT_TRUE (settleLoadsAndMessages (p));
    // Longer than a preset's fade out (5 ms) before the engine takes it.
    runBlock (p, 1024);
    EXPECT_EQ (engineLevel (p), levelOf (p.getCurrentPreset())) << p.getCurrentPreset().id;
}

struct LiveCountsReturn
{
    int presets = livePresets();
    int engines = liveEngines();
    ~LiveCountsReturn()
    {
        pumpMessages();
        EXPECT_EQ (livePresets(), presets);
        EXPECT_EQ (liveEngines(), engines);
    }
};
} // namespace

TEST (HandOverStress, PublishTakeParkAndCollectInterleaved)
{
    const LiveCountsReturn counts;
    const auto records = variants (12);
    LumoraProcessor p;
    p.prepareToPlay (44100.0, 64);
    std::atomic<int> blocks { 0 };
    Worker audio (audioLoop (p, blocks));

    for (int i = 0; i < 120; ++i)
    {
        p.prepareLoad (records[static_cast<size_t> (i % records.size())],
                       i % 3 == 0 ? Mode::keepParameters : Mode::applyDefaults);
        // Sometimes the loads pile up, sometimes each is handed back and collected at once.
        if (i % 4 == 0)
            settleLoadsAndMessages (p);
        else
            pumpMessages();
        if (i % 5 == 0)
            p.audio.collectGarbage();
    }
    audio.stop();
    EXPECT_GT (blocks.load(), 0);
    expectEnginePlaysTheCurrentRecord (p);
}

TEST (HandOverStress, TimerPausedTheSlotsFillThenTheNewestPresetWaits)
{
    const LiveCountsReturn counts;
    VocalEngine::PresetDefaults unused;
    LumoraProcessor p;
    p.prepareToPlay (44100.0, 64);
    std::atomic<int> blocks { 0 };
    Worker audio (audioLoop (p, blocks));
    auto publish = [&] (float levelDb) {
        p.audio.publish (LumoraProcessor::preparePreset (recordWithLevel (0, levelDb, "one"), 44100, 64, unused),
                         p.generation.load());
    };
    auto waitForBlocks = [&] (int n) {
        for (const int seen = blocks.load(); blocks.load() < seen + n;)
            std::this_thread::yield();
    };

    // The message loop does not run, so neither does the timer: the audio thread parks eight and
    // keeps one in overflow. Every place is full then, and the audio thread frees nothing itself:
    // the next preset waits in `pending` while the last one taken keeps playing.
    const int base = livePresets();
    for (int i = 0; i < Lumora::LumoraAudio::garbageSlots + 1; ++i)
    {
        publish (-3.0f);
        while (p.audio.pending.load() != nullptr)
            std::this_thread::yield();
    }
    publish (-4.0f);
    waitForBlocks (3);
    EXPECT_NE (p.audio.pending.load(), nullptr);
    EXPECT_EQ (livePresets() - base, Lumora::LumoraAudio::garbageSlots + 2);

    // Collection while the audio thread runs: the overflow preset moves into a freed slot and the
    // waiting one is taken.
    p.audio.collectGarbage();
    while (p.audio.pending.load() != nullptr)
        std::this_thread::yield();
    waitForBlocks (2);
    for (int i = 0; i < 20; ++i)
    {
        p.audio.collectGarbage();
        publish (-5.0f);
        while (p.audio.pending.load() != nullptr)
            std::this_thread::yield();
    }
    audio.stop();
    EXPECT_EQ (engineLevel (p), -5.0f);
}

TEST (HandOverStress, HandBacksAgainstStateRestoresOnAHostThread)
{
    const LiveCountsReturn counts;
    const auto records = variants (10);
    std::vector<std::string> states;
    for (size_t i = 0; i < records.size(); ++i)
        states.push_back (Lumora::PresetState::write (records[i], juce::var (new juce::DynamicObject())).toStdString());

    LumoraProcessor p;
    p.prepareToPlay (44100.0, 64);
    std::atomic<int> blocks { 0 }, restores { 0 };
    Worker audio (audioLoop (p, blocks));
    Worker host ([&] {
        const auto& s = states[static_cast<size_t> (restores.load() % static_cast<int> (states.size()))];
        p.setStateInformation (s.data(), static_cast<int> (s.size()));
        juce::MemoryBlock saved;
        p.getStateInformation (saved);
        return ++restores < 40;
    });

    for (int i = 0; i < 80; ++i)
    {
        p.prepareLoad (records[static_cast<size_t> ((i * 7) % records.size())], Mode::applyDefaults);
        pumpMessages();
        juce::Thread::sleep (1);
    }
    host.stop();
    audio.stop();
    EXPECT_GT (restores.load(), 0);
    expectEnginePlaysTheCurrentRecord (p);
}

TEST (HandOverStress, PrepareToPlayOnAHostThreadAgainstLoads)
{
    const LiveCountsReturn counts;
    const auto records = variants (8);
    LumoraProcessor p;
    p.prepareToPlay (44100.0, 64);
    std::atomic<int> prepares { 0 };
    // The host prepares and then plays a few blocks, never both at once.
    Worker host ([&] {
        const int n = prepares.load();
        p.prepareToPlay (n % 2 == 0 ? 48000.0 : 44100.0, n % 3 == 0 ? 128 : 64);
        for (int b = 0; b < 4; ++b)
            runBlock (p, 64);
        return ++prepares < 12;
    });

    for (int i = 0; i < 60; ++i)
    {
        p.prepareLoad (records[static_cast<size_t> (i % records.size())],
                       i % 2 == 0 ? Mode::applyDefaults : Mode::keepParameters);
        pumpMessages();
        juce::Thread::sleep (1);
    }
    host.stop();
    EXPECT_GT (prepares.load(), 0);
    expectEnginePlaysTheCurrentRecord (p);
}

TEST (HandOverStress, DestructionWithWorkInFlight)
{
    const LiveCountsReturn counts;
    const auto records = variants (6);
    const auto state = Lumora::PresetState::write (records[5], juce::var (new juce::DynamicObject())).toStdString();
    for (int round = 0; round < 6; ++round)
    {
        auto p = std::make_unique<LumoraProcessor>();
        p->prepareToPlay (44100.0, 64);
        std::atomic<int> blocks { 0 };
        {
            Worker audio (audioLoop (*p, blocks));
            Worker host ([&] {
                p->setStateInformation (state.data(), static_cast<int> (state.size()));
                return false;
            });
            for (int i = 0; i < 5; ++i)
                p->prepareLoad (records[static_cast<size_t> (i)], Mode::applyDefaults);
            if (round % 2 == 1)
                pumpMessages();
        }
        // Jobs queued or running, hand-backs posted: all of them find the processor gone.
        p.reset();
    }
}
