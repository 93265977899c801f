// The window's tick on the processor's published values with a stepped clock: meters, clip
// light, chain level, the smoothed input pitch and the edited state of the loaded preset.
#include <cmath>

#include <gtest/gtest.h>

#include "ControlsColumn.h"
#include "EditorTick.h"
#include "OutputStrip.h"
#include "controls_fixture.h"

namespace
{
using Lumora::EditorTick;

struct Tick : lumora_controls_test::Controls
{
    Tick()
    {
        tick.seconds = [this] { return now; };
        tick.milliseconds = [this] { return (juce::uint32) std::llround (now * 1000.0); };
    }

    // One tick at the clock's time, then the clock moves on by 33 ms.
    bool step (float pitch = 0.0f)
    {
        processor.pitch.store (pitch);
        const bool changed = tick.run();
        now += 0.033;
        return changed;
    }

    const Lumora::PitchReadout::Reading& shown() const { return column.readout.shown; }

    Lumora::OutputStrip strip { host };
    Lumora::ControlsColumn column { host };
    EditorTick tick { processor, host, strip, column };
    double now = 100.0;
};

TEST_F (Tick, MetersJumpUpAndFallByAFixedStep)
{
    processor.peakLeft.store (1.0f);
    processor.peakRight.store (0.5f);
    step();
    EXPECT_FLOAT_EQ (0.0f, strip.meterDb[0]);
    EXPECT_NEAR (-6.0206f, strip.meterDb[1], 1e-3f);
    EXPECT_EQ (0.0f, processor.peakLeft.load()); // taken, not read
    step();
    EXPECT_FLOAT_EQ (-0.7f, strip.meterDb[0]);
    step();
    EXPECT_FLOAT_EQ (-1.4f, strip.meterDb[0]);
    processor.peakLeft.store (0.5f); // louder than the falling meter: up at once
    step();
    EXPECT_NEAR (-2.1f, strip.meterDb[0], 1e-4f);
    for (int i = 0; i < 200; ++i)
        step();
    EXPECT_EQ (-100.0f, strip.meterDb[0]); // silence stays at the floor
    EXPECT_EQ (-100.0f, strip.meterDb[1]);
}

TEST_F (Tick, ClipLightHoldsThreeSecondsFromTheLastClip)
{
    EXPECT_FALSE (strip.clipLit);
    processor.clipped.store (true);
    step(); // at 100.000 s
    EXPECT_TRUE (strip.clipLit);
    EXPECT_FALSE (processor.clipped.load());

    now = 102.0;
    processor.clipped.store (true);
    step();
    const struct
    {
        double at;
        bool lit;
    } checks[] = { { 103.5, true }, { 104.99, true }, { 105.0, false }, { 110.0, false } };
    for (const auto& c : checks)
    {
        now = c.at;
        step();
        EXPECT_EQ (c.lit, strip.clipLit) << c.at;
    }

    // A clip at counter value 0 is kept as 1: 0 means never.
    tick.milliseconds = [] { return 0u; };
    processor.clipped.store (true);
    step();
    EXPECT_EQ (1u, strip.lastClipTime);
    EXPECT_TRUE (strip.clipLit);
}

TEST_F (Tick, ChainLevelIsMeasuredBeforeTheOutputLevel)
{
    const struct
    {
        float outputDb, peak, chainLevel;
    } cases[] = { { -60.5f, 0.5f, -6.0206f }, { -6.0f, 0.5f, -0.0206f }, { 3.0f, 1.0f, -3.0f }, { 0.0f, 0.0f, -100.0f } };
    for (const auto& c : cases)
    {
        setPlain ("output", c.outputDb);
        processor.peakLeft.store (c.peak * 0.5f);
        processor.peakRight.store (c.peak); // the louder side counts
        step();
        EXPECT_NEAR (c.chainLevel, column.chainView.chainLevel, 1e-3f) << c.outputDb;
    }
}

TEST_F (Tick, PitchIsShownAtOnceThenSmoothedAndHeldPastHalfWay)
{
    // 60.2 shows at once; then a 0.15 s follower on the median of the last five, 33 ms a tick.
    step (60.2f);
    EXPECT_TRUE (shown().visible);
    EXPECT_EQ (60, shown().note);
    EXPECT_EQ (20.0f, shown().cents);
    const float k = 1.0f - std::exp (-0.033f / 0.15f);
    float smoothed = 60.2f + (60.3f - 60.2f) * k; // median of 60.2 and 60.3 is the upper one
    step (60.3f);
    EXPECT_NEAR ((smoothed - 60.0f) * 100.0f, column.readout.current.cents, 1e-3f);
    smoothed += (60.2f - smoothed) * k; // median of 60.1, 60.2, 60.3
    step (60.1f);
    EXPECT_NEAR ((smoothed - 60.0f) * 100.0f, column.readout.current.cents, 1e-3f);
    EXPECT_EQ ((float) juce::roundToInt (column.readout.current.cents), shown().cents);

    // Drift to 60.6: still 60, about +60 cents; past 60.65 the note turns to 61 with negative cents.
    for (int i = 0; i < 60; ++i)
        step (60.6f);
    EXPECT_EQ (60, shown().note);
    EXPECT_NEAR (60.0f, shown().cents, 1.0f);
    int ticks = 0;
    while (shown().note == 60 && ticks < 60)
    {
        step (60.7f);
        ++ticks;
    }
    EXPECT_EQ (61, shown().note);
    EXPECT_GT (column.readout.smoothed, 60.65f);
    EXPECT_LT (shown().cents, 0.0f);
    EXPECT_GT (ticks, 1); // it took the smoothing a while, not a jump
}

TEST_F (Tick, AJumpWaitsForTheMedianAndTheLastNoteOutlivesTheVoiceBriefly)
{
    for (int i = 0; i < 5; ++i)
        step (60.0f);
    step (64.0f);
    step (64.0f);
    EXPECT_EQ (60, shown().note);
    EXPECT_EQ (0.0f, shown().cents);
    step (64.0f); // now the median: straight there, no smoothing
    EXPECT_EQ (64, shown().note);
    EXPECT_EQ (0.0f, shown().cents);

    // Silence: shown for 0.2 s after the last pitch, then a full reset.
    const double lastPitch = now - 0.033;
    while (now - lastPitch <= 0.2)
    {
        step (0.0f);
        EXPECT_TRUE (shown().visible);
    }
    step (0.0f);
    EXPECT_FALSE (shown().visible);
    EXPECT_EQ (0, column.readout.recentCount);

    // A stalled window moves the follower by at most 0.25 s worth.
    step (62.0f);
    now += 5.0;
    step (62.5f);
    const float k = 1.0f - std::exp (-0.25f / 0.15f);
    EXPECT_NEAR (62.0f + (62.5f - 62.0f) * k, column.readout.smoothed, 1e-4f);
}

TEST_F (Tick, EditedWhenAKnobLeavesItsDefaultOrASwitchDiffers)
{
    // No defaults yet: never edited, whatever the values.
    processor.hasDefaults.store (false);
    setPlain ("strength", 0.3f);
    setPlain ("bypass_eq", 1.0f);
    EXPECT_FALSE (step());
    EXPECT_FALSE (tick.isEdited());

    Lumora::VocalEngine::PresetDefaults defaults;
    defaults.strength = 0.5f;
    defaults.echoOn = false;
    processor.applyPresetDefaults (defaults, false);
    ASSERT_TRUE (processor.hasDefaults.load());
    EXPECT_FALSE (step());

    const struct
    {
        const char* id;
        float value;
        bool edited;
    } changes[] = {
        { "strength", 0.501f, false }, { "strength", 0.503f, true }, { "strength", 0.4985f, false },
        { "speed", 0.997f, true },     { "speed", 1.0f, false },     { "bypass_reverb", 1.0f, true },
        { "bypass_reverb", 0.0f, false }, { "bypass_echo", 0.0f, true }, { "bypass_echo", 1.0f, false },
    };
    for (const auto& c : changes)
    {
        setPlain (c.id, c.value);
        const bool before = tick.isEdited();
        EXPECT_EQ (before != c.edited, step()) << c.id << " " << c.value;
        EXPECT_EQ (c.edited, tick.isEdited()) << c.id << " " << c.value;
    }
}
} // namespace
