#pragma once
// The time animations are drawn at, in seconds: the high-resolution millisecond counter / 1000.
// Snapshots and tests pin it with a ScopedTime so that a spinner draws the same on every run.
// Message thread only.
namespace Lumora::AnimationClock
{
double now();

class ScopedTime
{
public:
    explicit ScopedTime (double seconds);
    ~ScopedTime();

    void set (double seconds);

    ScopedTime (const ScopedTime&) = delete;
    ScopedTime& operator= (const ScopedTime&) = delete;

private:
    bool hadPrevious;
    double previous;
};
} // namespace Lumora::AnimationClock
