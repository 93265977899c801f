/*
 * Gives the system's wall time plus an atomic offset, so one thread may shift it while others
 * read.
 */
#include "ServiceClock.h"

#include <atomic>

#include <juce_core/juce_core.h>

namespace Lumora::ServiceClock
{
namespace
{
    std::atomic<int64_t> offset { 0 };
}

int64_t now()
{
    return juce::Time::currentTimeMillis() + offset.load();
}

void advanceForTesting (int64_t ms)
{
    offset += ms;
}

void resetForTesting()
{
    offset = 0;
}
} // namespace Lumora::ServiceClock
