#include "fx/NBandEQ.h"

#include <cmath>
#include <new>

NBandEQ::NBandEQ(uint32_t rate, const float* frequencies) noexcept : FX(rate)
{
    if (!frequencies)
        return;
    unsigned n = 0;
    while (n < kMaxListLength && frequencies[n] > 0.0f)
        ++n;
    if (n == kMaxListLength || n == 0)
        return;  // no terminator, or an empty list

    bands_ = new (std::nothrow) kit::Filter*[n]();
    if (!bands_)
        return;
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
        band->octave = std::log(top / f) * 1.442695f;
        band->decibel = 0.0f;
        band->enabled = enabled;
        bands_[j] = band;
    }
    count_ = n;
}

NBandEQ::~NBandEQ()
{
    for (unsigned j = 0; j < count_; ++j)
        delete bands_[j];
    delete[] bands_;
}

void NBandEQ::setGainDb(unsigned band, float gainDb) noexcept
{
    if (band < count_)
        bands_[band]->decibel = gainDb;
}

float NBandEQ::getBandDb(unsigned band) const noexcept { return band < count_ ? bands_[band]->decibel : 0.0f; }

float NBandEQ::bandOctaves(unsigned band) const noexcept { return band < count_ ? bands_[band]->octave : 0.0f; }

bool NBandEQ::process(float* input, float* output, unsigned n)
{
    if (!input || !output || n == 0 || count_ == 0)
        return false;
    if (bands_[0]->samplerate != sampleRate)
        for (unsigned j = 0; j < count_; ++j)
            bands_[j]->samplerate = sampleRate;
    if (bands_[0]->enabled != enabled)
        for (unsigned j = 0; j < count_; ++j)
            bands_[j]->enabled = enabled;

    bool wrote = bands_[0]->process(input, output, n);
    for (unsigned j = 1; j < count_; ++j)
        wrote = bands_[j]->process(output, output, n) || wrote;
    return wrote;
}
