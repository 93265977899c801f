/*
 * Turns a decibel spectrum into mel band levels through overlapping triangular filters, and maps
 * band values back onto a linear frequency grid. mel_banks_init lays out the edges and stores the
 * weights of each usable band, and the other functions read that layout. Band i rises from edge i,
 * peaks at edge i + 1 and ends at edge i + 2, a shift that runs through all the index arithmetic.
 * Computing a spectrum writes to scratch inside the bank, so two threads must not do that on one
 * bank at once.
 */
#include "vocoder/mel_banks.h"

#include <cmath>
#include <cstdlib>

#include "vocoder/kesh_util.h"
#include "vocoder/log.h"

namespace {

constexpr float kFloorDb = -120.0f;
constexpr int kCentreQueryLast = 40;  // the centre query is sized for 40-band banks

// Height of the triangle at hz: 1 at mid, 0 at lo and hi, negative outside, which is how callers
// detect bins beyond the band. For 100, 200 and 400 Hz, both 150 and 300 Hz give 0.5. The three
// edges must be strictly rising, or a division by zero follows.
float band_weight(float hz, float lo, float mid, float hi)
{
    const float rise = (hz - lo) / (mid - lo);
    const float fall = (hi - hz) / (hi - mid);
    return rise < fall ? rise : fall;
}

}  // namespace

mel_banks* mel_banks_init(int sample_rate, int normalisation, int fft_len, int bands, float bin_hz, float top_hz)
{
    // The negated comparisons also turn away NaN for bin_hz and top_hz.
    if (bands < 1 || bands + 2 > MEL_BANKS_MAX_EDGES || fft_len < 2 || !(bin_hz > 0.0f) || !(top_hz > 0.0f) ||
        sample_rate <= 0) {
        LOG_AT(3, "mel_banks: unsupported layout (%d bands, fft %d)", bands, fft_len);
        return nullptr;
    }
    auto* mb = static_cast<mel_banks*>(std::calloc(1, sizeof(mel_banks)));
    if (!mb)
        return nullptr;
    const int edge_count = bands + 2;
    const int bins = fft_len / 2;
    mb->normalisation = normalisation;
    mb->bin_hz = bin_hz;
    mb->fft_len = fft_len;
    mb->requested_bands = bands;
    mb->edges = static_cast<mel_banks_edge*>(std::calloc(static_cast<size_t>(edge_count), sizeof(mel_banks_edge)));
    mb->linear = static_cast<float*>(std::calloc(static_cast<size_t>(bins), sizeof(float)));
    mb->weights = static_cast<float**>(std::calloc(static_cast<size_t>(bands), sizeof(float*)));
    if (!mb->edges || !mb->linear || !mb->weights) {
        mel_banks_destroy(mb);
        return nullptr;
    }

    // Edges equally spaced in mel up to the top frequency; the first edge at or above Nyquist ends
    // the usable bands.
    const float nyquist = static_cast<float>(sample_rate) / 2.0f;
    // The bands + 2 edges have bands + 1 gaps between them, so the last edge falls on top_hz.
    const float mel_step = freq_to_mel(top_hz) / static_cast<float>(bands + 1);
    mb->band_count = bands;
    mb->top_hz = top_hz;
    bool cut = false;
    for (int k = 0; k < edge_count; ++k) {
        mel_banks_edge& e = mb->edges[k];
        e.freq_hz = mel_to_freq(static_cast<float>(k) * mel_step);
        e.first_bin = -1;
        e.last_bin = -1;
        if (!cut && e.freq_hz >= nyquist) {
            cut = true;
            // A band is usable only if its upper edge lies before edge k. If edge 10 is the first
            // at or above Nyquist, bands 0 to 7 remain and top_hz becomes edge 9. The loop still
            // fills the later edges, which the centre query can return.
            mb->band_count = k - 2 > 0 ? k - 2 : 0;
            mb->top_hz = mb->edges[k - 1 > 0 ? k - 1 : 0].freq_hz;
        }
    }

    mb->last_band_below_nyquist = -1;
    for (int i = 0; i < mb->band_count; ++i) {
        const float lo = mb->edges[i].freq_hz;
        const float mid = mb->edges[i + 1].freq_hz;
        const float hi = mb->edges[i + 2].freq_hz;
        if (hi < nyquist)
            mb->last_band_below_nyquist = i;
        mel_banks_edge& rec = mb->edges[i + 1];
        int first = -1, last = -1;
        for (int j = 0; j < bins; ++j) {
            if (band_weight(static_cast<float>(j) * bin_hz, lo, mid, hi) > 0.0f) {
                if (first < 0)
                    first = j;
                last = j;
            }
        }
        // A narrow band can fall between two bins: 50 to 80 Hz holds none at a spacing of 47 Hz.
        // Its bins then stay −1 and its length is 0.
        rec.first_bin = first;
        rec.last_bin = last;
        rec.length = first < 0 ? 0 : last - first + 1;
        // At least one element is requested, because calloc may return null for a size of zero and
        // that would look like a failure.
        mb->weights[i] = static_cast<float*>(std::calloc(static_cast<size_t>(rec.length > 0 ? rec.length : 1),
                                                         sizeof(float)));
        if (!mb->weights[i]) {
            mel_banks_destroy(mb);
            return nullptr;
        }
        float sum = 0.0f;
        for (int j = 0; j < rec.length; ++j) {
            const float w = band_weight(static_cast<float>(first + j) * bin_hz, lo, mid, hi);
            mb->weights[i][j] = w > 0.0f ? w : 0.0f;
            sum += mb->weights[i][j];
        }
        // Unit sum makes a band's weights add up to 1, whereas area gives the triangle an area of
        // 1 over Hz: a band from 100 to 300 Hz is scaled by 0.01. Any other setting leaves the
        // peak height at 1.
        float scale = 1.0f;
        if (normalisation == MEL_BANKS_NORM_UNIT_SUM)
            scale = sum > 0.0f ? 1.0f / sum : 1.0f;
        else if (normalisation == MEL_BANKS_NORM_AREA)
            scale = 2.0f / (hi - lo);
        for (int j = 0; j < rec.length; ++j)
            mb->weights[i][j] *= scale;
    }
    return mb;
}

void mel_banks_destroy(mel_banks* mb)
{
    if (!mb) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    // Walks the requested bands and not band_count, as the row table has that size. Rows never
    // allocated are null, which free accepts, so this also cleans up after a failed init.
    if (mb->weights)
        for (int i = 0; i < mb->requested_bands; ++i)
            std::free(mb->weights[i]);
    std::free(mb->weights);
    std::free(mb->edges);
    std::free(mb->linear);
    std::free(mb);
}

// db must hold fft_len / 2 values. Only the first band_count entries of out are written, which can
// be fewer than the bands requested.
void mel_banks_compute_mel_spectrum(mel_banks* mb, const float* db, float* out)
{
    const int bins = mb->fft_len / 2;
    for (int j = 0; j < bins; ++j)
        mb->linear[j] = powFastLookup(db[j]);
    for (int i = 0; i < mb->band_count; ++i) {
        const mel_banks_edge& rec = mb->edges[i + 1];
        float s = 0.0f;
        if (rec.length > 0 && rec.last_bin < bins - 1)
            for (int j = 0; j < rec.length; ++j)
                s += mb->linear[rec.first_bin + j] * mb->weights[i][j];
        // s stays 0 for a band without bins or one that reaches the last bin, and such a band gets
        // the floor value directly.
        out[i] = s == 0.0f ? kFloorDb : kesh_util_amp_to_db(s);
    }
}

float mel_banks_get_mel_index_for_freq(const mel_banks* mb, float hz)
{
    const mel_banks_edge* e = mb->edges;
    if (hz < e[0].freq_hz)
        return 0.0f;
    for (int k = 1; k <= mb->band_count + 1; ++k)
        if (e[k].freq_hz > hz)
            return static_cast<float>(k - 2) + (hz - e[k - 1].freq_hz) / (e[k].freq_hz - e[k - 1].freq_hz);
    return static_cast<float>(mb->band_count) - 0.01f;
}

void mel_banks_expand_mel_coefs_to_linear_space(const mel_banks* mb, const float* c, int k, float* out, int count,
                                                float bin_hz)
{
    for (int i = 0; i < count; ++i) {
        const float x = mel_banks_get_mel_index_for_freq(mb, static_cast<float>(i) * bin_hz);
        float v = 0.0f;
        if (k >= 1) {
            // Below the first centre c[0] fades in, and above the last one c[k − 1] fades out to
            // zero: with k = 4, x = 3.25 gives 0.75 of c[3]. Between them, x < k − 1 keeps the
            // upper neighbour inside c.
            if (x >= -1.0f && x < 0.0f)
                v = (x + 1.0f) * c[0];
            else if (x >= 0.0f && x < static_cast<float>(k - 1))
                v = linear_interp_float(c, x);
            else if (x >= static_cast<float>(k - 1) && x < static_cast<float>(k))
                v = (1.0f - (x - std::trunc(x))) * c[k - 1];
        }
        out[i] = v;
    }
}

float mel_banks_get_center_freq_of_array_index(const mel_banks* mb, int k)
{
    // Accepts −1 and requested_bands too, which return the lowest and highest edge instead of a
    // centre.
    if (k < -1 || k > kCentreQueryLast || k + 1 >= mb->requested_bands + 2)
        return -1.0f;
    return mb->edges[k + 1].freq_hz;
}
