#pragma once
// Graphic-style equaliser: a chain of cookbook peaking bands, one per centre frequency of the list
// given at construction, each reaching up to the next centre (the last one to 20 kHz).
#include "fx/FX.h"
#include "fx/FilterCascade.h"
#include "kit/filter.h"

class NBandEQ : public FX {
public:
    static constexpr unsigned kMaxListLength = 1024;

    // `frequencies` is read up to its first value that is not positive (the terminator); a list
    // without one among its first 1,024 values gives no bands.
    NBandEQ(uint32_t sampleRate, const float* frequencies) noexcept;
    ~NBandEQ() override;

    bool process(float* input, float* output, unsigned numberOfFrames) override;
    // The bands, then `tail` when it is enabled (the mastering chain's high shelf), in one pass; a
    // disabled equaliser runs neither. The tail's memory lives in this equaliser: pass the same
    // filter on every call.
    bool processWithTail(float* input, float* output, unsigned numberOfFrames, kit::Filter* tail) noexcept;

    void setGainDb(unsigned band, float gainDb) noexcept;  // ignored beyond the band count
    float getBandDb(unsigned band) const noexcept;          // 0 beyond the band count

    unsigned bandCount() const noexcept { return count_; }
    float bandOctaves(unsigned band) const noexcept;        // 0 beyond the band count

private:
    kit::Filter** bands_ = nullptr;  // count_ bands and a slot for the tail
    unsigned count_ = 0;
    FilterCascade* cascade_ = nullptr;  // memory for the bands and the tail
};
