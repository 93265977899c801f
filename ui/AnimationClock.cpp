/*
 * Answers with the pinned time while one is set, otherwise with the running counter; nested scopes
 * must end in reverse order for each to restore its predecessor.
 */
#include "AnimationClock.h"

#include <optional>

#include <juce_core/juce_core.h>

namespace Lumora::AnimationClock
{
namespace
{
    std::optional<double> pinned;
}

double now() { return pinned ? *pinned : juce::Time::getMillisecondCounterHiRes() / 1000.0; }

ScopedTime::ScopedTime (double seconds) : hadPrevious (pinned.has_value()), previous (pinned.value_or (0.0))
{
    pinned = seconds;
}

ScopedTime::~ScopedTime()
{
    if (hadPrevious)
        pinned = previous;
    else
        pinned.reset();
}

void ScopedTime::set (double seconds) { pinned = seconds; }
} // namespace Lumora::AnimationClock
