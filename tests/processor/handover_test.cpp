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
