/*
 * Accumulates level-normalised mel spectra in a grid of pitch and glottal-shape cells, then turns
 * two such grids into one correction curve. eq_analyzer_update filters a hop, picks its cell and
 * adds to that cell's sums; eq_analyzer_add_data merges the sums of one analyzer into another.
 * Neither touches the means, so eq_analyzer_compute_means has to run after the last addition and
 * before eq_analyzer_compute_mean_difference_with_reference, which reads the means of both
 * analyzers. The scratch spectra live in the state and are overwritten by each accepted hop, so
 * concurrent updates of one analyzer would collide. The JSON pair carries counts, sums and means;
 * everything else is rebuilt from the setup.
 */
#include "vocoder/eq_analyzer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "vocoder/analysis_frame.h"
#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/mel_banks.h"

namespace {

constexpr float kShapeLow = 0.3f;
constexpr float kShapeStep = 0.3f;
constexpr float kSemitonesPerRow = 6.0f;
constexpr float kNoBandDb = -120.0f;  // bands the sample rate cannot hold

bool all_finite(const float* x, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(x[i]))
            return false;
    return true;
}

// Limits v to 0 … count − 1 and drops the fraction.
int clamp_index(double v, int count)
{
    // Written as a negated comparison so that NaN also lands on 0; converting NaN to int would be
    // undefined.
    if (!(v > 0.0))
        return 0;
    // The upper limit is tested before the cast, so a huge v never reaches a conversion that int
    // cannot hold.
    return v >= count - 1 ? count - 1 : static_cast<int>(v);
}

// Needs midi_low to be set already. Row 3, for instance, gets 36 + 6 × 3 = 54 to 60, and column 2
// gets about 0.9 to 1.2.
void set_bounds(eq_analyzer_state* an)
{
    for (int r = 0; r < EQ_ANALYZER_ROWS; ++r) {
        eq_analyzer_row& row = an->rows[r];
        row.pitch_low = an->midi_low + kSemitonesPerRow * static_cast<float>(r);
        row.pitch_high = row.pitch_low + kSemitonesPerRow;
        for (int c = 0; c < EQ_ANALYZER_COLUMNS; ++c) {
            row.cells[c].shape_low = kShapeLow + kShapeStep * static_cast<float>(c);
            row.cells[c].shape_high = row.cells[c].shape_low + kShapeStep;
        }
    }
}

// Visits the cells row by row, passing row, column and read-only data to f.
template <class F>
void for_each_cell(const eq_analyzer_state* an, F&& f)
{
    for (int r = 0; r < EQ_ANALYZER_ROWS; ++r)
        for (int c = 0; c < EQ_ANALYZER_COLUMNS; ++c)
            f(r, c, an->rows[r].cells[c].data);
}

// The i-th number of a JSON array, 0 when it is missing or not a number.
double number_at(const cJSON* array, int i)
{
    // cJSON returns null for a null array or an index past its end, and cJSON_IsNumber is false
    // for null, so short or absent arrays need no check of their own.
    const cJSON* item = cJSON_GetArrayItem(array, i);
    return cJSON_IsNumber(item) ? item->valuedouble : 0.0;
}

}  // namespace

eq_analyzer_state* eq_analyzer_init(const ::setup* s)
{
    if (!s) {
        LOG_AT(4, "invalid pointer supplied");
        return nullptr;
    }
    // Zeroed memory matters here: the sums, counts and means_computed start at 0, and both owned
    // pointers are null until they are assigned, which lets eq_analyzer_destroy clean up a
    // half-built state.
    auto* an = static_cast<eq_analyzer_state*>(std::calloc(1, sizeof(eq_analyzer_state)));
    if (!an) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    // The pointer is kept, not copied, so the setup has to outlive the analyzer.
    an->setup = s;
    an->midi_low = EQ_ANALYZER_MIDI_LOW;
    an->midi_high = EQ_ANALYZER_MIDI_HIGH;
    an->spectrum_length = s->fft_len / 4;
    set_bounds(an);
    // The envelope's bins are frame_hz = 2 × bin_hz wide: a bank over half the transform length.
    an->mel_bank = mel_banks_init(s->sample_rate, MEL_BANKS_NORM_UNIT_SUM, s->fft_len / 2, EQ_ANALYZER_BANDS,
                                  2.0f * s->bin_hz, EQ_ANALYZER_TOP_HZ);
    // Twice as long as the part eq_analyzer_update writes (spectrum_length); the upper half keeps
    // its zeros from this allocation.
    an->normalised_spectrum = static_cast<float*>(std::calloc(static_cast<size_t>(s->fft_len / 2), sizeof(float)));
    if (!an->mel_bank || !an->normalised_spectrum) {
        LOG_AT(3, "malloc failed");
        eq_analyzer_destroy(an);
        return nullptr;
    }
    return an;
}

void eq_analyzer_destroy(eq_analyzer_state* an)
{
    if (!an) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    if (an->mel_bank)
        mel_banks_destroy(an->mel_bank);
    std::free(an->normalised_spectrum);
    std::free(an);
}

// Value-initialising the data zeroes the means along with the sums and counts, while the pitch and
// shape bounds stay.
void eq_analyzer_clear_data(eq_analyzer_state* an)
{
    for (eq_analyzer_row& row : an->rows)
        for (eq_analyzer_cell& cell : row.cells)
            cell.data = eq_analyzer_cell_data{};
    an->total_records = 0;
}

void eq_analyzer_cell_of(const eq_analyzer_state* an, float f0, float rd, int* row, int* column)
{
    // Pitches outside the range are not rejected but counted in the first or last row.
    const float midi = std::min(an->midi_high, std::max(an->midi_low, freq_to_midi(f0)));
    // An eighth of the range: 48 × 0.125 = 6 semitones. MIDI 69 gives 33 / 6 = 5.5, hence row 5;
    // MIDI 84 gives 8 and is clamped to row 7. The column works alike, except that its divisor
    // lies slightly above 0.3: an Rd of 0.9f gives about 1.9999998 and falls into column 1,
    // although column 2's stored lower bound is about 0.9.
    const float rows_span = (an->midi_high - an->midi_low) * 0.125f;
    *row = clamp_index(std::trunc((midi - an->midi_low) / rows_span), EQ_ANALYZER_ROWS);
    // Double precision with the single-precision 0.3 as divisor.
    *column = clamp_index(std::trunc((static_cast<double>(rd) - 0.3) / static_cast<double>(kShapeStep)),
                          EQ_ANALYZER_COLUMNS);
}

void eq_analyzer_update(eq_analyzer_state* an, const analysis_frame* fr)
{
    // The comparisons are negated so that a NaN level or correlation is rejected too.
    if (!fr->voiced || !(fr->level_db >= EQ_ANALYZER_MIN_LEVEL_DB) ||
        !(fr->correlation >= EQ_ANALYZER_MIN_CORRELATION))
        return;
    if (!std::isfinite(fr->f0) || !(fr->f0 > 0.0f) || !std::isfinite(fr->rd))
        return;
    int r = 0, c = 0;
    eq_analyzer_cell_of(an, fr->f0, fr->rd, &r, &c);
    const int n = an->spectrum_length;
    // Every check comes before the first change to a cell, because a single NaN or infinity added
    // to a running sum could never be removed again.
    if (!all_finite(fr->envelope, n))
        return;
    // In decibels, subtracting the level removes loudness: a −30 dB bin in a −20 dB hop becomes
    // −10, so quiet and loud hops weigh alike in the sums.
    for (int i = 0; i < n; ++i)
        an->normalised_spectrum[i] = fr->envelope[i] - fr->level_db;
    // A band that the mel computation leaves unwritten then holds a fixed finite value instead of
    // the previous hop's.
    for (float& v : an->mel_spectrum)
        v = kNoBandDb;
    mel_banks_compute_mel_spectrum(an->mel_bank, an->normalised_spectrum, an->mel_spectrum);
    if (!all_finite(an->mel_spectrum, EQ_ANALYZER_BANDS))
        return;
    eq_analyzer_cell_data& d = an->rows[r].cells[c].data;
    for (int k = 0; k < EQ_ANALYZER_BANDS; ++k)
        d.response_sums[k] += static_cast<double>(an->mel_spectrum[k]);
    d.num_records += 1;
    an->total_records += 1;
}

void eq_analyzer_compute_means(eq_analyzer_state* an)
{
    for (eq_analyzer_row& row : an->rows)
        for (eq_analyzer_cell& cell : row.cells) {
            eq_analyzer_cell_data& d = cell.data;
            // Skipping empty cells avoids a division by zero and leaves their response as it was.
            if (d.num_records <= 0)
                continue;
            // The sums are not consumed, so more hops can be added and the means computed again.
            // Band levels of −10 and −14 over two hops give −24 / 2 = −12.
            for (int k = 0; k < EQ_ANALYZER_BANDS; ++k)
                d.response[k] = d.response_sums[k] / static_cast<double>(d.num_records);
        }
    an->means_computed = 1;
}

// Adding sums and counts, rather than averaging means, weights each source by its number of hops.
// The destination's means stay stale until eq_analyzer_compute_means runs on it.
void eq_analyzer_add_data(const eq_analyzer_state* src, eq_analyzer_state* dst)
{
    for_each_cell(src, [&](int r, int c, const eq_analyzer_cell_data& s) {
        if (s.num_records <= 0)
            return;
        eq_analyzer_cell_data& d = dst->rows[r].cells[c].data;
        for (int k = 0; k < EQ_ANALYZER_BANDS; ++k)
            d.response_sums[k] += s.response_sums[k];
        d.num_records += s.num_records;
    });
    dst->total_records += src->total_records;
}

eq_analyzer_cell_data* eq_analyzer_get_response_record(eq_analyzer_state* an, int row, int column)
{
    return &an->rows[row].cells[column].data;
}

eq_analyzer_cell_data* get_record_at_index(eq_analyzer_state* an, int row, int column)
{
    return eq_analyzer_get_response_record(an, row, column);
}

int eq_analyzer_compute_mean_difference_with_reference(const eq_analyzer_state* ref, const eq_analyzer_state* singer,
                                                       float* out, int bands)
{
    int counts[EQ_ANALYZER_ROWS * EQ_ANALYZER_COLUMNS];
    int cells = 0, contributing = 0;
    for_each_cell(singer, [&](int, int, const eq_analyzer_cell_data& d) {
        counts[cells++] = d.num_records;
        if (d.num_records > EQ_ANALYZER_MIN_CONTRIBUTING)
            ++contributing;
    });
    std::sort(counts, counts + cells, std::greater<int>());
    // After the descending sort, counts[0] is the busiest cell. Passing this test also guarantees
    // at least one contributing cell, since 50 exceeds 29, so the division for the weight below
    // cannot be by zero.
    if (counts[0] < EQ_ANALYZER_MIN_BUSIEST) {
        LOG_AT(2, "Not enough material to compute EQ response. Highest record count is %d", counts[0]);
        return 1;
    }
    // Each contributing cell weighs the same however many hops it holds: with four of them, w is
    // 0.25.
    const double w = static_cast<double>(1.0f / static_cast<float>(contributing));
    double acc[EQ_ANALYZER_BANDS] = {};
    for (int r = 0; r < EQ_ANALYZER_ROWS; ++r) {
        // Bands below the row's lowest pitch get nothing from it; the divisor stays the same.
        const float lowest = midi_to_freq(singer->midi_low + kSemitonesPerRow * static_cast<float>(r));
        // Adding 1 before truncation selects the band after the one holding the row's lowest
        // pitch: a mel index of 2.4 gives b = 3, so bands 0 to 2 are skipped for this row.
        const int b = static_cast<int>(mel_banks_get_mel_index_for_freq(singer->mel_bank, lowest) + 1.0f);
        if (b > EQ_ANALYZER_BANDS - 1)
            continue;
        for (int c = 0; c < EQ_ANALYZER_COLUMNS; ++c) {
            const eq_analyzer_cell_data& s = singer->rows[r].cells[c].data;
            if (s.num_records <= EQ_ANALYZER_MIN_CONTRIBUTING)
                continue;
            // The reference's count is not tested; a reference cell that never received data
            // enters with a response of 0.
            const eq_analyzer_cell_data& f = ref->rows[r].cells[c].data;
            for (int k = std::max(b, 0); k < EQ_ANALYZER_BANDS; ++k)
                acc[k] += (f.response[k] - s.response[k]) * w;
        }
    }
    const int last = singer->mel_bank->last_band_below_nyquist;
    // If the caller asks for more than 40 bands, the entries of out beyond them are left
    // untouched.
    const int n = std::min(bands, EQ_ANALYZER_BANDS);
    for (int k = 0; k < n; ++k)
        out[k] = k <= last ? static_cast<float>(acc[k]) : 0.0f;
    return 0;
}

cJSON* eq_analyzer_serialize(const eq_analyzer_state* an)
{
    cJSON* doc = cJSON_CreateObject();
    cJSON* rows = cJSON_CreateArray();
    if (!doc || !rows) {
        cJSON_Delete(doc);
        cJSON_Delete(rows);
        return nullptr;
    }
    // The add functions of cJSON take ownership on success only. The rows array therefore has to
    // be deleted here when it was not attached, and must not be deleted separately once doc holds
    // it. The same pattern repeats for every row, cell and array below.
    bool ok = cJSON_AddNumberToObject(doc, "total_records", an->total_records) &&
              cJSON_AddNumberToObject(doc, "means_computed", an->means_computed) &&
              cJSON_AddItemToObject(doc, "f0_rows", rows);
    if (!ok)
        cJSON_Delete(rows);
    for (int r = 0; r < EQ_ANALYZER_ROWS && ok; ++r) {
        std::printf("F0 row %d [", r);
        cJSON* row = cJSON_CreateArray();
        ok = row && cJSON_AddItemToArray(rows, row);
        if (!ok)
            cJSON_Delete(row);
        for (int c = 0; c < EQ_ANALYZER_COLUMNS && ok; ++c) {
            const eq_analyzer_cell_data& d = an->rows[r].cells[c].data;
            std::printf("%5d,", d.num_records);
            cJSON* cell = cJSON_CreateObject();
            ok = cell && cJSON_AddItemToArray(row, cell);
            if (!ok) {
                cJSON_Delete(cell);
                break;
            }
            cJSON* means = cJSON_CreateDoubleArray(d.response, EQ_ANALYZER_BANDS);
            cJSON* sums = cJSON_CreateDoubleArray(d.response_sums, EQ_ANALYZER_BANDS);
            // Either array may be null when memory runs out; testing both before attaching means
            // leaves each one with a single owner, and cJSON_Delete accepts null.
            ok = cJSON_AddNumberToObject(cell, "num_records", d.num_records) && means && sums &&
                 cJSON_AddItemToObject(cell, "response", means);
            if (!ok)
                cJSON_Delete(means);
            ok = ok && cJSON_AddItemToObject(cell, "response_sums", sums);
            if (!ok)
                cJSON_Delete(sums);
        }
        std::printf("]\n");
    }
    // Deleting doc also frees every row and cell attached so far.
    if (!ok) {
        LOG_AT(3, "malloc failed");
        cJSON_Delete(doc);
        return nullptr;
    }
    return doc;
}

eq_analyzer_state* eq_analyzer_deserialize(const ::setup* s, const cJSON* doc)
{
    if (!doc) {
        LOG_AT(4, "invalid pointer supplied");
        return nullptr;
    }
    // The mel bank, bounds and scratch buffer come from this setup, not from the document.
    eq_analyzer_state* an = eq_analyzer_init(s);
    if (!an)
        return nullptr;
    const cJSON* total = cJSON_GetObjectItem(doc, "total_records");
    const cJSON* computed = cJSON_GetObjectItem(doc, "means_computed");
    an->total_records = cJSON_IsNumber(total) ? total->valueint : 0;
    an->means_computed = cJSON_IsNumber(computed) ? computed->valueint : 0;
    const cJSON* rows = cJSON_GetObjectItem(doc, "f0_rows");
    for (int r = 0; r < EQ_ANALYZER_ROWS; ++r) {
        // A missing row yields null, which the cJSON getters pass on as null, so its cells read as
        // empty.
        const cJSON* row = cJSON_GetArrayItem(rows, r);
        for (int c = 0; c < EQ_ANALYZER_COLUMNS; ++c) {
            const cJSON* cell = cJSON_GetArrayItem(row, c);
            eq_analyzer_cell_data& d = an->rows[r].cells[c].data;
            const cJSON* count = cJSON_GetObjectItem(cell, "num_records");
            d.num_records = cJSON_IsNumber(count) ? count->valueint : 0;
            const cJSON* means = cJSON_GetObjectItem(cell, "response");
            const cJSON* sums = cJSON_GetObjectItem(cell, "response_sums");
            for (int k = 0; k < EQ_ANALYZER_BANDS; ++k) {
                d.response[k] = number_at(means, k);
                // Without stored sums they remain 0 from the allocation. Running
                // eq_analyzer_compute_means on such an analyzer would replace the loaded means of
                // cells with records by 0.
                if (sums)
                    d.response_sums[k] = number_at(sums, k);
            }
        }
    }
    return an;
}
