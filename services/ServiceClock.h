#pragma once
// The wall clock of the account service and remote configuration (ms since the epoch). Tests move
// it forward to reach deadlines, back-offs and expiries without waiting.
#include <cstdint>

namespace Lumora::ServiceClock
{
int64_t now();
// Shifts now() by the given amount from here on (tests only).
void advanceForTesting (int64_t ms);
void resetForTesting();
} // namespace Lumora::ServiceClock
