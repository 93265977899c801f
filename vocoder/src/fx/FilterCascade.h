#pragma once
// A chain of the audio kit's biquads run as one pass over an interleaved stereo block: both
// channels side by side and every section's memory held across the frame loop, so that the
// sections' recursions overlap instead of each waiting for a whole pass of its own.
//
// The arithmetic is the filters' own, in the same order (double precision, the block rounded to
// float between sections), so the output is the one that each filter's `process` in turn would
// give. Two shortcuts leave it within rounding of that: a section whose coefficients are the
// identity (a 0 dB peaking band or shelf) is skipped once its memory has settled on its input,
// and a skipped section's memory is kept as the identity would leave it, so that it resumes
// cleanly when its gain moves again.
//
// The cascade keeps its own memory per section slot (the filters' own memories are not used): a
// caller passes the same filters in the same slots on every call.
#include "kit/filter.h"

class FilterCascade {
public:
    // Memory for `capacity` sections; capacity() is 0 when memory runs out. Not on the audio thread.
    explicit FilterCascade(unsigned capacity) noexcept;
    ~FilterCascade();
    FilterCascade(const FilterCascade&) = delete;
    FilterCascade& operator=(const FilterCascade&) = delete;

    unsigned capacity() const noexcept { return capacity_; }

    // Whether four sections at a time run in 256-bit vectors (chosen at construction where the CPU
    // has AVX). Both paths give the same bits; turning it on where the CPU lacks AVX does nothing.
    bool wide() const noexcept { return wide_; }
    void setWide(bool on) noexcept;

    // Runs `frames` stereo frames from `input` to `output` (the same buffer allowed) through the
    // enabled ones among `sections[0 … count)` (count held to the capacity). Disabled sections
    // pass the block and keep their memory. Returns false, with the output untouched, when none
    // is enabled.
    bool process(kit::Filter* const* sections, unsigned count, const float* input, float* output,
                 unsigned frames) noexcept;

    typedef double Lanes __attribute__((vector_size(16)));  // left, right

    struct Memory {
        Lanes x1, x2, y1, y2;
    };
    struct Coefficients {
        Lanes b0, b1, b2, a1, a2;  // the same value in both lanes
    };

private:
    // Sections looked at together; a longer chain is run as several windows in turn.
    static constexpr unsigned kWindow = 16;

    bool processWindow(kit::Filter* const* sections, unsigned count, Memory* memory, Lanes& in1, Lanes& in2,
                       const float* input, float* output, unsigned frames) noexcept;

    Memory* memory_ = nullptr;
    // Per window, the last two frames that entered it: the memory of a skipped first section.
    Lanes* entered_ = nullptr;
    unsigned capacity_ = 0;
    bool wide_ = false;
};
