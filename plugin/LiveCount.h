#pragma once
// A count of the live objects of one type, kept by a member of that type. Objects that cross
// threads through atomic slots (prepared presets, engines) carry one, so that a test can prove
// every one of them was freed exactly once.
#include <atomic>

namespace Lumora
{
template <typename Owner>
struct LiveCount
{
    LiveCount() noexcept { live.fetch_add (1, std::memory_order_relaxed); }
    LiveCount (const LiveCount&) noexcept { live.fetch_add (1, std::memory_order_relaxed); }
    LiveCount& operator= (const LiveCount&) noexcept { return *this; }
    ~LiveCount() { live.fetch_sub (1, std::memory_order_relaxed); }

    static int count() noexcept { return live.load(); }

private:
    static inline std::atomic<int> live { 0 };
};
} // namespace Lumora
