/*
 * Builds one peaking filter per listed frequency and hands them all, with an optional tail filter,
 * to a single cascade pass. Rate and enabled state are copied to the bands at the start of a
 * block, whereas gains go straight into the filters. If construction stops early the band count
 * stays 0, and processing then returns false without touching the output.
 */
#include "fx/NBandEQ.h"

#include <cmath>
#include <new>

NBandEQ::NBandEQ(uint32_t rate, const float* frequencies) noexcept : FX(rate)
{
    if (!frequencies)
        return;
    unsigned n = 0;
    // The comparison also stops at a NaN.
    while (n < kMaxListLength && frequencies[n] > 0.0f)
        ++n;
    if (n == kMaxListLength || n == 0)
        return;  // no terminator, or an empty list

    // The extra slot is for the tail, and the cascade needs memory for it too.
    bands_ = new (std::nothrow) kit::Filter*[n + 1]();
    cascade_ = new (std::nothrow) FilterCascade(n + 1);
    if (!bands_ || !cascade_ || cascade_->capacity() != n + 1) {
        delete[] bands_;
        bands_ = nullptr;
        return;
    }
    for (unsigned j = 0; j < n; ++j) {
        kit::Filter* band = new (std::nothrow) kit::Filter(kit::Filter::Type::Parametric, rate);
        if (!band) {
            for (unsigned k = 0; k < j; ++k)
                delete bands_[k];
            delete[] bands_;
            bands_ = nullptr;
            return;
        }
        const float f = frequencies[j];
        const float next = frequencies[j + 1];
        const float top = next > f ? next : 20000.0f;
        band->frequency = f;
        // The factor is 1 / ln 2, giving log2(top / f): 1000 with next 2000 is one octave.
        band->octave = std::log(top / f) * 1.442695f;
        band->decibel = 0.0f;
        band->enabled = enabled;
        bands_[j] = band;
    }
    // Set last, so that the destructor and the accessors only ever see fully built bands.
    count_ = n;
}

NBandEQ::~NBandEQ()
{
    for (unsigned j = 0; j < count_; ++j)
        delete bands_[j];
    delete[] bands_;
    delete cascade_;
}

void NBandEQ::setGainDb(unsigned band, float gainDb) noexcept
{
    if (band < count_)
        bands_[band]->decibel = gainDb;
}

float NBandEQ::getBandDb(unsigned band) const noexcept { return band < count_ ? bands_[band]->decibel : 0.0f; }

float NBandEQ::bandOctaves(unsigned band) const noexcept { return band < count_ ? bands_[band]->octave : 0.0f; }

bool NBandEQ::process(float* input, float* output, unsigned n) { return processWithTail(input, output, n, nullptr); }

bool NBandEQ::processWithTail(float* input, float* output, unsigned n, kit::Filter* tail) noexcept
{
    if (!input || !output || n == 0 || count_ == 0)
        return false;
    // Band 0 stands for all of them, since they are updated together.
    if (bands_[0]->samplerate != sampleRate)
        for (unsigned j = 0; j < count_; ++j)
            bands_[j]->samplerate = sampleRate;
    if (bands_[0]->enabled != enabled)
        for (unsigned j = 0; j < count_; ++j)
            bands_[j]->enabled = enabled;

    if (!enabled)
        return false;  // the tail too: it belongs to the equaliser's stage
    // In list order, as if each band processed the block in turn (the first into the output, the
    // others in place); bands at 0 dB are passed over.
    bands_[count_] = tail;
    // A null tail is fine here: the cascade treats a null section as switched off.
    return cascade_->process(bands_, count_ + 1, input, output, n);
}
