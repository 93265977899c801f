/*
 * Delays interleaved stereo blocks through a circular line. Each call first writes the block,
 * optionally through an effect, then reads it back delayed. An unchanged delay returns a pointer
 * straight into the line; a changed delay, rate or reset crossfades from the old read position to
 * the new one over one block.
 */
#include "fx/Delay.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "fx/FX.h"
#include "kit/vector.h"

namespace {
constexpr unsigned kLineQuantum = 15360;  // frames; the line length is a multiple of it
}

Delay::Delay(unsigned maximumDelayMs, unsigned maximumSampleRate, unsigned maximumFrames,
             unsigned rate) noexcept
    : sampleRate(rate),
      maxDelayMs_(float(maximumDelayMs)),
      maxFrames_(maximumFrames > 0 ? maximumFrames : 1),
      samplesPerMs_(double(rate) * 0.001),
      seenRate_(rate)
{
    // With 48000 Hz, 1000 ms and 512 frames, need is 48000, which rounds up to four quanta, 61440
    // frames.
    const double need = std::max(double(maximumSampleRate) * double(maximumDelayMs) * 0.001,
                                 16.0 * double(maxFrames_));
    R_ = unsigned(std::ceil(need / kLineQuantum)) * kLineQuantum;
    // The extra maxFrames_ behind the ring let a wrapped read, or a crossfade result, lie
    // contiguous. A failed allocation leaves null, which processWithFx checks.
    line_ = new (std::nothrow) float[2 * (size_t(R_) + maxFrames_)]();
    scratchOld_ = new (std::nothrow) float[2 * size_t(maxFrames_)]();
    scratchNew_ = new (std::nothrow) float[2 * size_t(maxFrames_)]();
    reset();
}

Delay::~Delay()
{
    delete[] line_;
    delete[] scratchOld_;
    delete[] scratchNew_;
}

// The samples stay in the line; written_ at 0 makes validPrefix silence them. The NaN equals no
// delay, so the next block takes the crossfade path.
void Delay::reset() noexcept
{
    writePos_ = 0;
    readPos_ = 0;
    written_ = 0;
    lastDelay_ = std::numeric_limits<float>::quiet_NaN();
}

float* Delay::process(float* input, int frames) noexcept { return processWithFx(input, frames, nullptr); }

void Delay::write(float* input, unsigned n, FX* fx) noexcept
{
    unsigned done = 0;
    while (done < n) {
        // Split at the ring's end, so the effect may run twice in one block.
        const unsigned piece = std::min(n - done, R_ - writePos_);
        float* src = input + 2 * size_t(done);
        float* dst = line_ + 2 * size_t(writePos_);
        if (!fx || !fx->process(src, dst, piece))
            std::memcpy(dst, src, 2 * sizeof(float) * piece);
        done += piece;
        writePos_ += piece;
        if (writePos_ == R_)
            writePos_ = 0;
    }
    written_ = unsigned(std::min<uint64_t>(uint64_t(written_) + n, R_));
}

// Frames at the start of a read of n frames from `from` that were never written since the reset.
unsigned Delay::validPrefix(unsigned from, unsigned n) const noexcept
{
    // Example: after a reset and one 512-frame write, a read from 100 frames before the start has
    // oldest 612 and written_ 512, so 100 frames are silenced.
    unsigned oldest = (writePos_ + R_ - from) % R_;  // how long ago the first frame was written
    if (oldest == 0)
        oldest = R_;
    return oldest > written_ ? std::min(n, oldest - written_) : 0;
}

void Delay::gather(unsigned from, unsigned n, float* out) const noexcept
{
    const unsigned first = std::min(n, R_ - from);
    std::memcpy(out, line_ + 2 * size_t(from), 2 * sizeof(float) * first);
    std::memcpy(out + 2 * size_t(first), line_, 2 * sizeof(float) * (n - first));
    std::memset(out, 0, 2 * sizeof(float) * validPrefix(from, n));
}

float* Delay::processWithFx(float* input, int frames, FX* fx) noexcept
{
    if (!input || !line_ || !scratchOld_ || !scratchNew_) {
        reset();
        return nullptr;
    }
    if (frames <= 0 || unsigned(frames) > maxFrames_)
        return nullptr;
    const unsigned n = unsigned(frames);

    write(input, n, fx);

    if (sampleRate != seenRate_) {
        seenRate_ = sampleRate;
        samplesPerMs_ = double(sampleRate) * 0.001;
        lastDelay_ = std::numeric_limits<float>::quiet_NaN();
    }

    if (delayMs == lastDelay_) {
        // Contiguous result: a piece that wraps is copied into the extension behind the line.
        float* out = line_ + 2 * size_t(readPos_);
        // Must follow write(), so that the copy includes frames just written at the ring's start.
        if (readPos_ + n > R_)
            std::memcpy(line_ + 2 * size_t(R_), line_, 2 * sizeof(float) * (readPos_ + n - R_));
        std::memset(out, 0, 2 * sizeof(float) * validPrefix(readPos_, n));
        readPos_ = (readPos_ + n) % R_;
        return out;
    }

    delayMs = std::isfinite(delayMs) ? std::clamp(delayMs, 0.0f, maxDelayMs_) : 0.0f;
    lastDelay_ = delayMs;
    // The line holds R frames; at a rate above the maximum one the delay stops where it runs out.
    const double d = std::min(std::trunc(double(delayMs) * samplesPerMs_), double(R_ - maxFrames_));
    const unsigned D = unsigned(d);
    // Steps back D frames from the start of the block just written. Adding 2·R_ keeps the unsigned
    // sum from wrapping below zero.
    const unsigned newRead = unsigned((uint64_t(writePos_) + 2 * uint64_t(R_) - n - D) % R_);

    gather(readPos_, n, scratchOld_);
    gather(newRead, n, scratchNew_);
    float* out = line_ + 2 * size_t(R_);
    kit::crossfade(scratchOld_, 1.0f, 0.0f, scratchNew_, 0.0f, 1.0f, out, n);
    // Leaves the read position D frames behind writePos_, where the next block starts if the delay
    // holds.
    readPos_ = (newRead + n) % R_;
    return out;
}
