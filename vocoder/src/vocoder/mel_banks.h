#pragma once
// Mel filter banks: triangular bands between edges equally spaced on the mel scale
// (2595·log10(1 + f/700)), reducing a dB spectrum to bands and expanding band values back to bins.
// Band i spans edges i, i + 1 and i + 2 and is centred on edge i + 1. Edges at or above half the
// sample rate drop the bands that would reach them.
//
// mel_banks_init and mel_banks_destroy allocate; the other operations do not.
#include <cstdint>

inline constexpr int MEL_BANKS_MAX_EDGES = 256;

// Normalisation of the band weights.
enum {
    MEL_BANKS_NORM_UNIT_SUM = 0,  // each band's weights sum to 1
    MEL_BANKS_NORM_AREA = 1,      // weights × 2/(upper edge − lower edge)
};

struct mel_banks_edge {
    float freq_hz;
    int32_t first_bin;  // the band's support (record i + 1 for band i); −1 when empty
    int32_t last_bin;
    int32_t length;
};

struct mel_banks {
    int32_t normalisation;
    float** weights;             // per band, the positive triangle weights over its support
    mel_banks_edge* edges;       // requested bands + 2 records
    float* linear;               // [fft_len/2] linear magnitudes
    float bin_hz;
    int32_t fft_len;
    int32_t band_count;          // the usable bands
    float top_hz;                // the highest edge used
    int32_t last_band_below_nyquist;
    int32_t requested_bands;     // bands asked for (edges hold requested_bands + 2 records)
};

// Null (logged) for fewer than 1 or more than 254 bands, a transform length below 2, a bin width or
// top frequency that is not positive, or when memory runs out.
mel_banks* mel_banks_init(int sample_rate, int normalisation, int fft_len, int bands, float bin_hz, float top_hz);
void mel_banks_destroy(mel_banks* banks);

// dB spectrum (fft_len/2 bins) → band levels in dB (band_count values); a band that reaches the
// last bin, or holds no energy, reads −120.
void mel_banks_compute_mel_spectrum(mel_banks* banks, const float* db, float* out);
// Position of f on the band scale: i at band i's centre, between −1 and 0 below the first centre,
// band_count − 0.01 above the last edge, 0 below the first edge.
float mel_banks_get_mel_index_for_freq(const mel_banks* banks, float hz);
// K band values → count bins of width bin_hz, interpolated on the band scale.
void mel_banks_expand_mel_coefs_to_linear_space(const mel_banks* banks, const float* coefs, int k, float* out,
                                                int count, float bin_hz);
// The frequency of edge k + 1 for k = −1 … 40 (the centre of band k), else −1.
float mel_banks_get_center_freq_of_array_index(const mel_banks* banks, int k);
