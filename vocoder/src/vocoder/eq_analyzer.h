#pragma once
// Long-term spectral statistics of the singer's voice for the corrective EQ. Every loud, clean,
// voiced hop adds its level-normalised spectral envelope, reduced to 40 mel bands, to one of 64
// cells chosen by the hop's pitch (8 rows of 6 semitones from MIDI 36 to 84) and its glottal shape
// Rd (8 columns of 0.3 from 0.3 to 2.7). The band-wise difference between a reference analyzer and
// the singer's, over the cells the singer used, is the raw correction.
//
// eq_analyzer_init, eq_analyzer_destroy and the JSON reader and writer allocate; updating,
// clearing, the means and the mean difference do not.
#include <cstdint>

#include <cjson/cJSON.h>

#include "vocoder/setup.h"

struct analysis_frame;
struct mel_banks;

inline constexpr int EQ_ANALYZER_ROWS = 8;
inline constexpr int EQ_ANALYZER_COLUMNS = 8;
inline constexpr int EQ_ANALYZER_BANDS = 40;
inline constexpr float EQ_ANALYZER_TOP_HZ = 15000.0f;
inline constexpr float EQ_ANALYZER_MIDI_LOW = 36.0f;
inline constexpr float EQ_ANALYZER_MIDI_HIGH = 84.0f;
inline constexpr float EQ_ANALYZER_MIN_LEVEL_DB = -45.0f;
inline constexpr float EQ_ANALYZER_MIN_CORRELATION = 0.8f;
// The busiest cell needs this many records before a difference is computed…
inline constexpr int EQ_ANALYZER_MIN_BUSIEST = 50;
// …and a cell contributes with more than this many.
inline constexpr int EQ_ANALYZER_MIN_CONTRIBUTING = 29;

// A cell's data: the sums and means of the band levels (dB) of its hops.
struct eq_analyzer_cell_data {
    double response_sums[EQ_ANALYZER_BANDS];
    double response[EQ_ANALYZER_BANDS];  // the means, valid after eq_analyzer_compute_means
    int32_t num_records;
};

struct eq_analyzer_cell {
    float shape_low;   // Rd bounds, for reference: the cell of a hop is computed arithmetically
    float shape_high;
    eq_analyzer_cell_data data;
};

struct eq_analyzer_row {
    float pitch_low;   // MIDI bounds, for reference
    float pitch_high;
    eq_analyzer_cell cells[EQ_ANALYZER_COLUMNS];
};

struct eq_analyzer_state {
    const ::setup* setup;               // borrowed
    int32_t total_records;              // hops added since creation or the last clear
    int32_t means_computed;             // set by eq_analyzer_compute_means
    eq_analyzer_row rows[EQ_ANALYZER_ROWS];
    mel_banks* mel_bank;                // owned: 40 bands over the envelope's bins, up to 15 kHz
    float midi_low;
    float midi_high;
    float* normalised_spectrum;         // [fft_len/2] scratch
    float mel_spectrum[EQ_ANALYZER_BANDS];
    int32_t spectrum_length;            // envelope values used: fft_len/4
};

// Null when the setup is null or memory runs out.
eq_analyzer_state* eq_analyzer_init(const ::setup* s);
void eq_analyzer_destroy(eq_analyzer_state* an);

// Empties every cell and total_records; means_computed is kept.
void eq_analyzer_clear_data(eq_analyzer_state* an);
// Adds one hop when it is voiced, at least −45 dB, correlated at least 0.8 and its envelope and
// band levels are finite.
void eq_analyzer_update(eq_analyzer_state* an, const analysis_frame* frame);
// Means of every cell with records (double precision); sets means_computed.
void eq_analyzer_compute_means(eq_analyzer_state* an);
// Adds the source's sums, counts and total into the destination (cells without records skipped).
void eq_analyzer_add_data(const eq_analyzer_state* source, eq_analyzer_state* destination);
// The data of cell (row, column), both 0 … 7 (not range checked).
eq_analyzer_cell_data* eq_analyzer_get_response_record(eq_analyzer_state* an, int row, int column);
eq_analyzer_cell_data* get_record_at_index(eq_analyzer_state* an, int row, int column);
// Cell row and column a hop with this f0 (Hz) and Rd falls into.
void eq_analyzer_cell_of(const eq_analyzer_state* an, float f0, float rd, int* row, int* column);

// Reference minus singer, averaged over the singer's cells with more than 29 records, into
// out[0 … bands − 1] (at most 40; bands the sample rate cannot hold read 0). The singer's means
// must be computed. 0 when done; 1 when the singer's busiest cell holds fewer than 50 records, in
// which case out is left as it was (logged at level 2).
int eq_analyzer_compute_mean_difference_with_reference(const eq_analyzer_state* reference,
                                                       const eq_analyzer_state* singer, float* out, int bands);

// The analyzer as a JSON document {"total_records", "means_computed", "f0_rows": 8 × 8 cells of
// {"num_records", "response", "response_sums"}}; also prints the row counts to standard output.
// Null when memory runs out. The caller deletes the tree.
cJSON* eq_analyzer_serialize(const eq_analyzer_state* an);
// A new analyzer for the setup holding the document's values. The document is trusted to be
// complete (only "response_sums" may be missing); a missing or short value reads 0. Null when the
// setup or the document is null or memory runs out.
eq_analyzer_state* eq_analyzer_deserialize(const ::setup* s, const cJSON* document);
