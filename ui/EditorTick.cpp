#include "EditorTick.h"

#include <algorithm>
#include <cmath>

#include "ControlsColumn.h"
#include "OutputStrip.h"
#include "PluginProcessor.h"
#include "UIHost.h"

namespace Lumora
{
namespace
{
    float levelDb (float peak) { return peak > 0.0f ? std::max (20.0f * std::log10 (peak), -100.0f) : -100.0f; }

    // Halves to even, as the readout's notes are taken.
    int nearestNote (float pitch) { return (int) std::nearbyint (pitch); }
} // namespace

EditorTick::EditorTick (LumoraProcessor& p, UIHost& h, OutputStrip& s, ControlsColumn& c)
    : processor (p), host (h), strip (s), controls (c)
{
}

bool EditorTick::run()
{
    const float left = processor.peakLeft.exchange (0.0f);
    const float right = processor.peakRight.exchange (0.0f);
    const bool clipped = processor.clipped.exchange (false);

    strip.meterDb[0] = std::max (strip.meterDb[0] - meterFallDb, levelDb (left));
    strip.meterDb[1] = std::max (strip.meterDb[1] - meterFallDb, levelDb (right));

    const juce::uint32 now = milliseconds();
    if (clipped)
        strip.lastClipTime = now == 0 ? 1u : now; // 0 stands for never
    // A clip taken on this tick lights the light even when its time had to move off 0.
    strip.clipLit = clipped || (strip.lastClipTime != 0 && now - strip.lastClipTime < clipHoldMs);
    strip.takeParameterMoved();
    strip.repaint();

    // The chain's level is measured before the output level; a muted output counts as 0 dB.
    const float outputDb = processor.raw.output->load();
    controls.chainView.chainLevel = levelDb (std::max (left, right)) - (outputDb < -60.0f ? 0.0f : outputDb);

    updatePitch (processor.pitch.load(), seconds());
    controls.refreshFromParameters();

    const bool nowEdited = computeEdited();
    if (nowEdited == edited)
        return false;
    edited = nowEdited;
    return true;
}

void EditorTick::updatePitch (float pitch, double t)
{
    auto& r = controls.readout;
    const double dt = (r.lastTickTime < 0.0 || t < r.lastTickTime) ? 0.0 : std::min (t - r.lastTickTime, 0.25);
    r.lastTickTime = t;

    if (pitch <= 0.0f)
    {
        // The last note stays up for 0.2 s after the voice stops.
        if (r.current.visible && t - r.lastPitchTime > 0.2)
        {
            r.recentCount = 0;
            r.recentNext = 0;
            r.smoothed = 0.0f;
            r.current = {};
        }
    }
    else
    {
        r.lastPitchTime = t;
        r.recent[(size_t) r.recentNext] = pitch;
        r.recentNext = (r.recentNext + 1) % 5;
        r.recentCount = std::min (r.recentCount, 4) + 1;

        // Insertion sort of at most five values, in a copy.
        auto sorted = r.recent;
        for (int i = 1; i < r.recentCount; ++i)
            for (int j = i; j > 0 && sorted[(size_t) j - 1] > sorted[(size_t) j]; --j)
                std::swap (sorted[(size_t) j - 1], sorted[(size_t) j]);
        const float median = sorted[(size_t) (r.recentCount / 2)];

        if (! r.current.visible || std::abs (median - r.smoothed) > 0.75f)
        {
            r.smoothed = median;
            r.current.note = nearestNote (median);
        }
        else
        {
            r.smoothed += (median - r.smoothed) * (float) (1.0 - std::exp (-dt / 0.15));
            // Hysteresis: the note holds until the pitch is well past half-way to the next.
            if (std::abs (r.smoothed - (float) r.current.note) > 0.65f)
                r.current.note = nearestNote (r.smoothed);
        }
        r.current.visible = true;
        r.current.cents = juce::jlimit (-100.0f, 100.0f, (r.smoothed - (float) r.current.note) * 100.0f);
    }

    const float cents = (float) juce::roundToInt (r.current.cents);
    if (r.current.visible != r.shown.visible || r.current.note != r.shown.note || cents != r.shown.cents)
    {
        r.shown = { r.current.visible, r.current.note, cents };
        r.repaint();
        if (r.isMouseOver())
            host.setHelp (r.helpText());
    }
}

bool EditorTick::computeEdited() const
{
    // The flag first, then one copy of the defaults under the processor's preset lock: a load's
    // hand-back may be writing them.
    if (! processor.hasDefaults.load())
        return false;
    const auto d = processor.getPresetDefaults();
    if (! processor.hasDefaults.load()) // a load began meanwhile
        return false;
    if (std::abs (processor.raw.strength->load() - d.strength) > editedTolerance
        || std::abs (processor.raw.speed->load() - d.speed) > editedTolerance)
        return true;
    const bool on[] = { d.fxOn, d.compOn, d.eqOn, d.echoOn, d.reverbOn };
    for (size_t i = 0; i < 5; ++i)
        if ((processor.raw.bypass[i]->load() >= 0.5f) == on[i])
            return true;
    return false;
}
} // namespace Lumora
