// Preset loads: the loader prepares, the message thread drops stale generations and publishes
// the rest, the audio thread takes the newest; defaults are applied or remembered by the load
// mode, also for a load that no engine can take yet, whose positions the next prepare keeps.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "handover_support.h"

using namespace lumora_handover_test;
using lumora_processor_test::pumpMessages;
using Mode = LumoraProcessor::LoadMode;

namespace
{
// What the host hears: every value change per parameter index, and the gestures around them.
struct HostLog : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        values[index].push_back (value);
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { ++begins[index]; }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override { ++ends[index]; }

    std::map<int, std::vector<float>> values;
    std::map<int, int> begins, ends;
};

constexpr int strengthIndex = 2; // parameter order: key, scale, strength, speed, output, five switches
} // namespace

TEST (HandOver, TwoQuickLoadsPublishOnlyTheSecond)
{
    const auto first = recordWithDefaults (0, -3.0f, "first", 0.2f, true);
    const auto second = recordWithDefaults (1, -9.0f, "second", 0.6f, false);
    const int presetsBefore = livePresets();
    {
        LumoraProcessor p;
        p.prepareToPlay (44100.0, 256);
        ASSERT_TRUE (settleLoadsAndMessages (p));
        HostLog log;
        p.addListener (&log);

        // The first load's hand-back is already waiting on the message queue when the second
        // load comes in: it must be dropped, not published and then replaced.
        p.prepareLoad (first, Mode::applyDefaults);
        while (p.loader.getNumJobs() > 0)
            juce::Thread::sleep (1);
        p.prepareLoad (second, Mode::applyDefaults);
        while (p.loader.getNumJobs() > 0)
            juce::Thread::sleep (1);

        // Message by message, with a block after each: the engine never plays the first.
        std::vector<float> heard;
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
            runBlock (p);
            heard.push_back (engineLevel (p));
        }
        for (float level : heard)
            EXPECT_NE (level, -3.0f);
        EXPECT_EQ (engineLevel (p), -9.0f);
        EXPECT_EQ (p.getCurrentPreset().id, "second");

        // Only the second preset's defaults reached the host, each in a gesture.
        for (float v : log.values[strengthIndex])
            EXPECT_NE (v, 0.2f);
        EXPECT_FLOAT_EQ (p.raw.strength->load(), 0.6f);
        EXPECT_EQ (log.begins[strengthIndex], 1);
        EXPECT_EQ (log.ends[strengthIndex], 1);
        EXPECT_TRUE (p.hasDefaults.load());
        EXPECT_EQ (p.getPresetDefaults(), defaultsOf (second));

        // The dropped preset is freed; what the engine took is parked until the timer runs.
        p.audio.collectGarbage();
        EXPECT_EQ (livePresets(), presetsBefore);
        p.removeListener (&log);
    }
    EXPECT_EQ (livePresets(), presetsBefore);
}

TEST (HandOver, LoadDuringPrepareIsDroppedAsStaleAndTheEngineIsBuiltFromIt)
{
    // The job either still queued (removed by the prepare) or done with its hand-back posted.
    for (const bool jobFinished : { false, true })
    {
        SCOPED_TRACE (jobFinished ? "hand-back posted" : "job queued");
        const auto loaded = recordWithDefaults (2, -11.0f, "loaded", 0.3f, true);
        LumoraProcessor p;
        p.prepareToPlay (44100.0, 256);
        ASSERT_TRUE (settleLoadsAndMessages (p));
        p.parameters.set ("strength", 0.9f);

        p.prepareLoad (loaded, Mode::applyDefaults);
        if (jobFinished)
            while (p.loader.getNumJobs() > 0)
                juce::Thread::sleep (1);
        const int presetsBefore = livePresets();
        p.prepareToPlay (48000.0, 512);
        ASSERT_TRUE (settleLoadsAndMessages (p));

        // Nothing was published: the new engine already plays the loaded record.
        EXPECT_EQ (p.audio.pending.load(), nullptr);
        EXPECT_LE (livePresets(), presetsBefore);
        EXPECT_EQ (engineLevel (p), -11.0f);
        // The load asked for its defaults; the prepare that overtook it delivers them.
        EXPECT_EQ (parameterDefaults (p), defaultsOf (loaded));
        EXPECT_TRUE (p.hasDefaults.load());
        EXPECT_FALSE (p.applyDefaultsOnPrepare.load());
    }
}

TEST (HandOver, LoadWithoutAnEngineMovesTheParametersAtOnceAndThePrepareKeepsThem)
{
    struct Case
    {
        const char* what;
        double rateBefore; // 0: no prepare before the load
        Mode mode;
        bool applied;
        bool prepareOvertakes; // the prepare comes before the load's hand-back ran
    };
    const Case cases[] = {
        { "before the first prepare, applyDefaults", 0.0, Mode::applyDefaults, true, false },
        { "before the first prepare, keepParameters", 0.0, Mode::keepParameters, false, false },
        { "at a rate without engine, applyDefaults", 16000.0, Mode::applyDefaults, true, false },
        { "before the first prepare, which overtakes the hand-back", 0.0, Mode::applyDefaults, true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto loaded = recordWithDefaults (3, -12.5f, "loaded", 0.25f, true);
        LumoraProcessor p;
        if (c.rateBefore > 0.0)
        {
            p.prepareToPlay (c.rateBefore, 256);
            ASSERT_TRUE (settleLoadsAndMessages (p));
        }
        p.parameters.set ("strength", 0.8f);
        HostLog log;
        p.addListener (&log);
        ASSERT_TRUE (settleLoadsAndMessages (p)); // the loader names its thread with a first job

        p.prepareLoad (loaded, c.mode);
        EXPECT_EQ (p.getCurrentPreset().id, "loaded");
        EXPECT_FALSE (p.hasDefaults.load());
        float chosen = 0.8f;
        if (! c.prepareOvertakes)
        {
            // The window shows the preset's positions, and the user turns a knob.
            ASSERT_TRUE (settleLoadsAndMessages (p));
            EXPECT_TRUE (p.hasDefaults.load());
            EXPECT_EQ (p.getPresetDefaults(), defaultsOf (loaded));
            if (c.applied)
            {
                EXPECT_EQ (parameterDefaults (p), defaultsOf (loaded));
                EXPECT_EQ (log.begins[strengthIndex], 1);
                EXPECT_EQ (log.ends[strengthIndex], 1);
            }
            else
            {
                EXPECT_FLOAT_EQ (p.raw.strength->load(), 0.8f);
            }
            chosen = 0.55f;
            p.parameters.set ("strength", chosen, true);
        }
        const int gestures = log.begins[strengthIndex];

        // The first prepare plays the loaded preset with the positions in force.
        p.prepareToPlay (44100.0, 256);
        ASSERT_TRUE (settleLoadsAndMessages (p));
        EXPECT_EQ (engineLevel (p), -12.5f);
        EXPECT_TRUE (p.hasDefaults.load());
        EXPECT_EQ (p.getPresetDefaults(), defaultsOf (loaded));
        if (c.applied && c.prepareOvertakes)
            EXPECT_EQ (parameterDefaults (p), defaultsOf (loaded));
        else
            EXPECT_FLOAT_EQ (p.raw.strength->load(), chosen);
        // A prepare applies nothing in a host gesture.
        EXPECT_EQ (log.begins[strengthIndex], gestures);

        runBlock (p);
        ASSERT_NE (p.audio.engine, nullptr);
        EXPECT_FLOAT_EQ (p.audio.engine->lastStrength, p.raw.strength->load());
        EXPECT_EQ (p.audio.engine->fxOn, p.raw.bypass[0]->load() < 0.5f);
        p.removeListener (&log);
    }
}

TEST (HandOver, LoadModeDecidesBetweenApplyingAndRemembering)
{
    const auto loaded = recordWithDefaults (4, -6.5f, "loaded", 0.45f, true);
    for (const auto mode : { Mode::applyDefaults, Mode::keepParameters })
    {
        LumoraProcessor p;
        p.prepareToPlay (44100.0, 256);
        ASSERT_TRUE (settleLoadsAndMessages (p));
        p.parameters.set ("strength", 0.9f);
        p.parameters.set ("bypass_fx", 0.0f);
        HostLog log;
        p.addListener (&log);

        p.prepareLoad (loaded, mode);
        EXPECT_FALSE (p.hasDefaults.load());
        ASSERT_TRUE (settleLoadsAndMessages (p));
        runBlock (p);
        EXPECT_EQ (engineLevel (p), -6.5f);
        EXPECT_TRUE (p.hasDefaults.load());
        EXPECT_EQ (p.getPresetDefaults(), defaultsOf (loaded));
        if (mode == Mode::applyDefaults)
        {
            EXPECT_EQ (parameterDefaults (p), defaultsOf (loaded));
            EXPECT_EQ (log.begins[strengthIndex], 1);
            EXPECT_EQ (log.ends[strengthIndex], 1);
        }
        else
        {
            EXPECT_FLOAT_EQ (p.raw.strength->load(), 0.9f);
            EXPECT_EQ (p.raw.bypass[0]->load(), 0.0f);
            EXPECT_TRUE (log.values.empty());
        }
        p.removeListener (&log);
    }
}

TEST (HandOver, DestructionWithJobsAndHandBacksInFlightFreesEverything)
{
    const int presetsBefore = livePresets();
    const int enginesBefore = liveEngines();
    for (int round = 0; round < 4; ++round)
    {
        auto p = std::make_unique<LumoraProcessor>();
        p->prepareToPlay (44100.0, 256);
        for (int i = 0; i < 5; ++i)
            p->prepareLoad (recordWithLevel (i, -1.0f - static_cast<float> (i), "r" + juce::String (i)),
                            Mode::applyDefaults);
        // Some hand-backs posted, some jobs queued or running.
        if (round % 2 == 1)
            juce::Thread::sleep (20);
        p.reset();
        pumpMessages(); // the hand-backs find the processor gone and free their presets
        EXPECT_EQ (livePresets(), presetsBefore) << round;
        EXPECT_EQ (liveEngines(), enginesBefore) << round;
    }
}

namespace
{
// Starter presets 0-4 (Hard Tune, Natural Tune, Big Chorus, Super Vocoder, Clean) and 5, Super
// Vocoder with its echo off.
std::vector<PresetRecord> handOverPresets()
{
    auto presets = Lumora::StarterPresets::all();
    PresetRecord r = presets[3];
    juce::var data = juce::JSON::parse (r.data);
    data.getProperty ("polish", {}).getDynamicObject()->setProperty ("delay_preset", 0);
    r.data = juce::JSON::toString (data, true);
    r.id = r.name = "no echo";
    presets.push_back (r);
    return presets;
}

// A loud voice (peaks near full scale) through those presets at 48 kHz in blocks of 256; each
// entry of `changes` hands its preset over, as a load does, just before the block holding that
// sample. The left output.
std::vector<float> playThroughChanges (int first, const std::vector<std::pair<int, int>>& changes,
                                      const std::vector<float>& voice)
{
    constexpr int block = 256;
    static const auto starters = handOverPresets();
    LumoraProcessor p;
    p.prepareLoad (starters[static_cast<size_t> (first)], Mode::applyDefaults);
    settleLoadsAndMessages (p);
    p.prepareToPlay (48000.0, block);
    settleLoadsAndMessages (p);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    std::vector<float> out;
    size_t next = 0;
    for (int pos = 0; pos + block <= static_cast<int> (voice.size()); pos += block)
    {
        for (; next < changes.size() && changes[next].first < pos + block; ++next)
        {
            VocalEngine::PresetDefaults defaults;
            auto preset = LumoraProcessor::preparePreset (starters[static_cast<size_t> (changes[next].second)], 48000,
                                                          block, defaults);
            p.audio.publish (std::move (preset), p.generation.load());
            p.applyPresetDefaults (defaults, false);
        }
        buffer.copyFrom (0, 0, voice.data() + pos, block);
        buffer.copyFrom (1, 0, voice.data() + pos, block);
        p.processBlock (buffer, midi);
        out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
    }
    return out;
}

float largestStep (const std::vector<float>& y, int from, int to)
{
    float worst = 0.0f;
    for (int i = std::max (1, from); i < std::min (to, static_cast<int> (y.size())); ++i)
        worst = std::max (worst, std::abs (y[static_cast<size_t> (i)] - y[static_cast<size_t> (i) - 1]));
    return worst;
}

float peakOf (const std::vector<float>& y, int from, int to)
{
    float worst = 0.0f;
    for (int i = std::max (0, from); i < std::min (to, static_cast<int> (y.size())); ++i)
        worst = std::max (worst, std::abs (y[static_cast<size_t> (i)]));
    return worst;
}
} // namespace

// Taking a preset used to switch everything at once at the start of a block: the preset's level,
// the chain's filters and compressor, the voices. "Super Vocoder" to "Clean" stepped by 0.20 on
// this voice, reaching 1.09, where the two presets' own output moves by at most 0.04 a sample and
// peaks at 0.60; clicking through six of them stepped by 1.40 and reached 1.49. The processed
// signal now fades out over 5 ms, the engine takes the preset at silence and the new sound fades
// in: around a change the output moves no faster than the presets' own output, and goes no higher
// than they do on this voice. The fade in used to start at the load, over the outgoing voices'
// last frames, and to end before the new voices came in at full level: "Clean" to "Super Vocoder"
// stepped by 0.32 and reached 0.68 (it now waits for the new preset's first frame and lasts 80 ms).
// The parameters, already the incoming preset's, used to switch the outgoing engine's stages
// during its fade out: to the copy without an echo the output stepped by 0.042 where the presets'
// own steps are 0.030 (the echo cut off).
TEST (HandOver, APresetChangeDuringPlaybackHasNoStepAndDoesNotGoOver)
{
    auto voice = lumora_processor_test::voiceLike (2 * 48000, 48000.0);
    for (auto& x : voice)
        x *= 1.3f;
    const int at = 48000 + 100;
    struct Case
    {
        int first;
        std::vector<std::pair<int, int>> changes; // sample, preset
    };
    // Presets as handOverPresets lists them.
    const Case cases[] = {
        { 3, { { at, 4 } } },
        { 3, { { at, 5 } } },
        { 4, { { at, 3 } } },
        { 0, { { at, 2 } } },
        { 2, { { at, 1 } } },
        // Clicking through them, one every 60 ms.
        { 3, { { at, 4 }, { at + 2880, 0 }, { at + 5760, 2 }, { at + 8640, 1 }, { at + 11520, 3 }, { at + 14400, 4 } } },
    };
    for (const auto& c : cases)
    {
        const int last = c.changes.back().first;
        SCOPED_TRACE (testing::Message() << "from starter " << c.first << " through " << c.changes.size()
                                         << " changes, the last to starter " << c.changes.back().second);
        const int from = at - 256, to = last + 4800;
        // What the presets on their own do: their steps in the same stretch, their peaks on this
        // voice anywhere (a preset taken mid-note starts its voices as at a note's onset).
        float ownStep = 0.0f, ownPeak = 0.0f;
        std::vector<int> heard { c.first };
        for (const auto& change : c.changes)
            heard.push_back (change.second);
        for (int preset : heard)
        {
            const auto alone = playThroughChanges (preset, {}, voice);
            ownStep = std::max (ownStep, largestStep (alone, from, to));
            ownPeak = std::max (ownPeak, peakOf (alone, 0, static_cast<int> (alone.size())));
        }
        // A preset taken mid-note is heard as from a note's onset, and its resynthesised voices'
        // waveform depends on where they started: what each incoming preset does when the voice
        // comes in (over 5 ms, so no step of the input's own) at its block is its own too.
        for (const auto& change : c.changes)
        {
            const int start = change.first / 256 * 256;
            auto late = voice;
            std::fill (late.begin(), late.begin() + start, 0.0f);
            for (int i = 0; i < 240; ++i)
                late[static_cast<size_t> (start + i)] *= static_cast<float> (i) / 240.0f;
            const auto alone = playThroughChanges (change.second, {}, late);
            ownStep = std::max (ownStep, largestStep (alone, start, to));
        }
        const auto changed = playThroughChanges (c.first, c.changes, voice);
        const float step = largestStep (changed, from, to);
        const float peak = peakOf (changed, from, to);
        std::printf ("[preset change] from %d, %zu changes: largest step %.3f (the presets' own %.3f),"
                     " peak %.3f (theirs %.3f)\n",
                     c.first, c.changes.size(), static_cast<double> (step), static_cast<double> (ownStep),
                     static_cast<double> (peak), static_cast<double> (ownPeak));
        EXPECT_LE (step, ownStep + 0.01f);
        EXPECT_LE (peak, ownPeak + 0.01f);
    }
}
