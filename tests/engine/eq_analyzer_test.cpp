/*
 * Builds analyzers from real setups, feeds them hand-made hops or writes their cell statistics
 * directly, and checks the results against fixed values or Python reference scripts. A hop passes
 * the level, correlation, voicing and finiteness checks, lands in one pitch-by-Rd cell and adds to
 * that cell's count and band sums. Means exist only after a separate compute call, so it comes
 * before any step that reads them: serialising, or taking the difference between a singer and a
 * reference. Each test owns its setups and analyzers through smart pointers declared setup first,
 * so analyzers are destroyed before the setup they came from.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "support/python.h"
#include "vocoder/analysis_frame.h"
#include "vocoder/cjson_print.h"
#include "vocoder/eq_analyzer.h"
#include "vocoder/kesh_util.h"
#include "vocoder/mel_banks.h"

namespace {

struct SetupDeleter {
    void operator()(::setup* s) const { std::free(s); }
};
struct AnalyzerDeleter {
    void operator()(eq_analyzer_state* a) const { eq_analyzer_destroy(a); }
};
struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using SetupPtr = std::unique_ptr<::setup, SetupDeleter>;
using AnalyzerPtr = std::unique_ptr<eq_analyzer_state, AnalyzerDeleter>;
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A voiced, loud, well-correlated hop at MIDI 60 with Rd 1.0 and a flat envelope.
struct Hop {
    // The frame points into this buffer, so the vector must not be resized, and a copied Hop would
    // still point at the original's values.
    std::vector<float> envelope;
    analysis_frame frame{};
    explicit Hop(const ::setup* s, float envelope_db = -30.0f) : envelope(static_cast<size_t>(s->frame_len / 2), envelope_db)
    {
        frame.envelope = envelope.data();
        // The defaults clear each threshold with room to spare, so a test can spoil one field and
        // know that field decided. They land in row (60 − 36) / 6 = 4 and column (1.0 − 0.3) / 0.3
        // = 2.33, cut to 2.
        frame.voiced = 1;
        frame.level_db = -20.0f;
        frame.correlation = 0.9f;
        frame.f0 = midi_to_freq(60.0f);
        frame.rd = 1.0f;
    }
};

// The one cell holding records, as (row, column); (−1, −1) when none does.
std::pair<int, int> filled_cell(const eq_analyzer_state* an)
{
    // The scan stops at the first cell with records and would not notice a second one; callers
    // check total_records as well.
    for (int r = 0; r < EQ_ANALYZER_ROWS; ++r)
        for (int c = 0; c < EQ_ANALYZER_COLUMNS; ++c)
            if (an->rows[r].cells[c].data.num_records > 0)
                return {r, c};
    return {-1, -1};
}

std::vector<double> numbers(std::istream& in, size_t n)
{
    // Values start at 0, so numbers absent from the stream read as 0 instead of stopping the test.
    std::vector<double> v(n);
    for (double& x : v)
        in >> x;
    return v;
}

// Random statistics: counts from 0 to `max_count` (a few cells busy), sums for means in −60 … 0.
void fill_random(eq_analyzer_state* an, std::mt19937& rng, int max_count)
{
    std::uniform_int_distribution<int> count(0, max_count);
    std::uniform_real_distribution<double> mean(-60.0, 0.0);
    // Clearing first matters because total_records is accumulated below and must end up equal to
    // the sum of the cell counts.
    eq_analyzer_clear_data(an);
    for (int r = 0; r < EQ_ANALYZER_ROWS; ++r)
        for (int c = 0; c < EQ_ANALYZER_COLUMNS; ++c) {
            eq_analyzer_cell_data* d = eq_analyzer_get_response_record(an, r, c);
            d->num_records = count(rng);
            // The sum is the drawn mean times the count, so computing means gives that mean back:
            // 3 records at −20 store −60. A cell with no records gets zero sums.
            for (double& s : d->response_sums)
                s = mean(rng) * d->num_records;
            an->total_records += d->num_records;
        }
}

}  // namespace

// A hop lands in the cell of its pitch row (6 semitones from MIDI 36, clamped) and Rd column
// (0.3 wide from 0.3, clamped).
TEST(EqAnalyzer, CellPlacement)
{
    SetupPtr s(engine_test::make_setup(44100));
    AnalyzerPtr an(eq_analyzer_init(s.get()));
    ASSERT_TRUE(an);
    struct Case {
        const char* name;
        float midi, rd;
        int row, column;
    };
    // Rows follow (MIDI − 36) / 6: 41.9 gives 0.98 and stays in row 0, 42.1 gives 1.02 and moves
    // to row 1, and 84 gives 8, clamped to 7. Columns follow (Rd − 0.3) / 0.3: 0.59 gives 0.97 for
    // column 0, 2.39 gives 6.97 for column 6, and 3.5 gives 10.7, clamped to 7.
    const Case cases[] = {
        {"MIDI 60, Rd 1.0", 60.0f, 1.0f, 4, 2},  {"MIDI 30, below the rows", 30.0f, 1.0f, 0, 2},
        {"MIDI 90, above the rows", 90.0f, 1.0f, 7, 2}, {"MIDI 84", 84.0f, 1.0f, 7, 2},
        {"MIDI 41.9", 41.9f, 1.0f, 0, 2},        {"MIDI 42.1", 42.1f, 1.0f, 1, 2},
        {"Rd 0.1", 60.0f, 0.1f, 4, 0},           {"Rd 0.59", 60.0f, 0.59f, 4, 0},
        {"Rd 0.6", 60.0f, 0.6f, 4, 1},           {"Rd 2.39", 60.0f, 2.39f, 4, 6},
        {"Rd 2.4", 60.0f, 2.4f, 4, 7},           {"Rd 3.5", 60.0f, 3.5f, 4, 7},
    };
    Hop hop(s.get());
    for (const Case& k : cases) {
        // The same analyzer serves all cases, so the previous record must go before the new one is
        // located.
        eq_analyzer_clear_data(an.get());
        hop.frame.f0 = midi_to_freq(k.midi);
        hop.frame.rd = k.rd;
        eq_analyzer_update(an.get(), &hop.frame);
        EXPECT_EQ(filled_cell(an.get()), std::make_pair(k.row, k.column)) << k.name;
        // A total of one, together with the cell found, shows that the hop was counted once.
        EXPECT_EQ(an->total_records, 1) << k.name;
    }
}

// Which hops are added: loud (at least −45 dB), correlated (at least 0.8), voiced hops with a
// finite envelope; the rest leave the analyzer as it was.
TEST(EqAnalyzer, OnlyLoudCleanVoicedHopsAreAdded)
{
    SetupPtr s(engine_test::make_setup(48000));
    AnalyzerPtr an(eq_analyzer_init(s.get()));
    ASSERT_TRUE(an);
    struct Case {
        const char* name;
        void (*change)(Hop&);
        bool added;
    };
    // Each case changes one property. Both sides of a threshold appear because the limits
    // themselves are included. The not-a-number cases matter since every ordered comparison with
    // such a value is false, so a plain "below the limit" test would let them through. The
    // infinity sits in the last envelope value to show that the check reaches the end.
    const Case cases[] = {
        {"as made", [](Hop&) {}, true},
        {"level -45 dB", [](Hop& h) { h.frame.level_db = -45.0f; }, true},
        {"level -45.1 dB", [](Hop& h) { h.frame.level_db = -45.1f; }, false},
        {"level not a number", [](Hop& h) { h.frame.level_db = kNaN; }, false},
        {"correlation 0.8", [](Hop& h) { h.frame.correlation = 0.8f; }, true},
        {"correlation 0.79", [](Hop& h) { h.frame.correlation = 0.79f; }, false},
        {"unvoiced", [](Hop& h) { h.frame.voiced = 0; }, false},
        {"not-a-number in the envelope", [](Hop& h) { h.envelope[17] = kNaN; }, false},
        {"infinity in the envelope's last value", [](Hop& h) { h.envelope.back() = -kInf; }, false},
        {"f0 not a number", [](Hop& h) { h.frame.f0 = kNaN; }, false},
        {"Rd not a number", [](Hop& h) { h.frame.rd = kNaN; }, false},
    };
    for (const Case& k : cases) {
        eq_analyzer_clear_data(an.get());
        // A new hop for each case keeps one change from leaking into the next. It is built outside
        // the allocation check because its envelope vector allocates.
        Hop hop(s.get());
        k.change(hop);
        EXPECT_NO_ALLOCATIONS(eq_analyzer_update(an.get(), &hop.frame));
        EXPECT_EQ(an->total_records, k.added ? 1 : 0) << k.name;
        EXPECT_EQ(an->rows[4].cells[2].data.num_records, k.added ? 1 : 0) << k.name;
    }
}

// The band levels added are the mel reduction (40 bands up to 15 kHz over the envelope's bins of
// frame_hz) of envelope − level, as numpy computes it; sums add up, means divide, clearing empties
// the data and keeps means_computed.
TEST(EqAnalyzer, SumsMeansAndClearing)
{
    // At 44100 Hz the upper limit of 15 kHz lies below half the rate; at 22050 Hz half the rate is
    // 11025 Hz, so the top bands cannot be filled.
    for (int rate : {22050, 44100}) {
        SetupPtr s(engine_test::make_setup(rate));
        AnalyzerPtr an(eq_analyzer_init(s.get()));
        ASSERT_TRUE(an);
        std::ostringstream args;
        args << rate << ' ' << s->fft_len / 2 << " 40 15000 0";
        bool ok = false;
        std::istringstream out(lumora_test::run_python("tests/engine/mel_banks_ref.py", args.str(), {}, &ok));
        ASSERT_TRUE(ok);
        std::vector<double> spectrum, mel;
        std::string line;
        int count = 0;
        // Each output line starts with a tag. Lines tagged "spectrum" and "mel" append their
        // numbers to the matching vector, "count" sets the number of usable bands, and other tags
        // leave the target null so their numbers are skipped.
        while (std::getline(out, line)) {
            std::istringstream l(line);
            std::string tag;
            l >> tag;
            if (tag == "count")
                l >> count;
            std::vector<double>* dst = tag == "spectrum" ? &spectrum : tag == "mel" ? &mel : nullptr;
            for (double d; dst && l >> d;)
                dst->push_back(d);
        }
        // The script and the analyzer must agree on the number of bins before the spectrum is used
        // as an envelope; otherwise the bands would not be comparable.
        ASSERT_EQ(spectrum.size(), static_cast<size_t>(an->spectrum_length)) << rate;
        ASSERT_EQ(count, an->mel_bank->band_count) << rate;

        Hop hop(s.get());
        hop.frame.level_db = -12.5f;
        // Adding the level here cancels the analyzer's subtraction: a spectrum value of −40 is
        // stored as −52.5 and comes back as −40, which is what the script reduced.
        for (size_t i = 0; i < spectrum.size(); ++i)
            hop.envelope[i] = static_cast<float>(spectrum[i]) + hop.frame.level_db;
        eq_analyzer_update(an.get(), &hop.frame);
        // The same hop twice tells sums from means: the sums must be double the means, while the
        // means stay those of a single hop.
        eq_analyzer_update(an.get(), &hop.frame);
        eq_analyzer_compute_means(an.get());
        // This is a reference into the analyzer, so the checks after clearing see the emptied
        // cell.
        const eq_analyzer_cell_data& d = an->rows[4].cells[2].data;
        ASSERT_EQ(d.num_records, 2);
        for (int k = 0; k < EQ_ANALYZER_BANDS; ++k) {
            // Bands the rate cannot hold read −120 dB.
            const double want = k < count ? mel[static_cast<size_t>(k)] : -120.0;
            EXPECT_NEAR(d.response[k], want, 0.01) << rate << " Hz, band " << k;
            EXPECT_DOUBLE_EQ(d.response_sums[k], 2.0 * d.response[k]) << rate << " Hz, band " << k;
        }
        EXPECT_EQ(an->means_computed, 1);

        eq_analyzer_clear_data(an.get());
        EXPECT_EQ(an->total_records, 0);
        EXPECT_EQ(an->means_computed, 1);
        EXPECT_EQ(d.num_records, 0);
        EXPECT_EQ(d.response_sums[3], 0.0);
        EXPECT_EQ(d.response[3], 0.0);
    }
}

// Adding one analyzer's data into another adds counts, sums and totals cell by cell.
TEST(EqAnalyzer, AddData)
{
    SetupPtr s(engine_test::make_setup(44100));
    AnalyzerPtr a(eq_analyzer_init(s.get())), b(eq_analyzer_init(s.get()));
    std::mt19937 rng(4);
    fill_random(a.get(), rng, 60);
    fill_random(b.get(), rng, 60);
    // Taken by value because the addition changes b in place; a reference would show the result
    // instead of the starting point.
    const eq_analyzer_cell_data before = b->rows[3].cells[5].data;
    const int total = b->total_records;
    eq_analyzer_add_data(a.get(), b.get());
    EXPECT_EQ(b->total_records, total + a->total_records);
    const eq_analyzer_cell_data& added = a->rows[3].cells[5].data;
    EXPECT_EQ(b->rows[3].cells[5].data.num_records, before.num_records + added.num_records);
    EXPECT_DOUBLE_EQ(b->rows[3].cells[5].data.response_sums[7], before.response_sums[7] + added.response_sums[7]);
}

// The document round-trips counts, sums and means exactly as a tree; as text (six decimals) it
// reaches a fixed point after one round. The writer prints each row's counts.
TEST(EqAnalyzer, SerialiseAndDeserialise)
{
    SetupPtr s(engine_test::make_setup(44100));
    AnalyzerPtr an(eq_analyzer_init(s.get()));
    std::mt19937 rng(9);
    fill_random(an.get(), rng, 900);
    // Filling writes only counts and sums, so without this step the means in the document would
    // still be the cleared zeros.
    eq_analyzer_compute_means(an.get());

    // Serialising prints to standard output. The capture ends before the first assertion so that a
    // failure message reaches the real output.
    engine_test::StdoutCapture capture;
    JsonPtr doc(eq_analyzer_serialize(an.get()));
    const std::string printed = capture.finish();
    ASSERT_TRUE(doc);
    std::ostringstream row0;
    row0 << "F0 row 0 [";
    for (int c = 0; c < EQ_ANALYZER_COLUMNS; ++c) {
        char cell[16];
        // Each count is padded to five characters and followed by a comma, also after the last
        // column: 12 becomes "   12,".
        std::snprintf(cell, sizeof cell, "%5d,", an->rows[0].cells[c].data.num_records);
        row0 << cell;
    }
    row0 << "]\n";
    EXPECT_EQ(printed.substr(0, row0.str().size()), row0.str());
    EXPECT_NE(printed.find("F0 row 7 ["), std::string::npos);

    AnalyzerPtr back(eq_analyzer_deserialize(s.get(), doc.get()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->total_records, an->total_records);
    EXPECT_EQ(back->means_computed, 1);
    for (int r = 0; r < EQ_ANALYZER_ROWS; ++r)
        for (int c = 0; c < EQ_ANALYZER_COLUMNS; ++c) {
            const eq_analyzer_cell_data& x = an->rows[r].cells[c].data;
            const eq_analyzer_cell_data& y = back->rows[r].cells[c].data;
            EXPECT_EQ(x.num_records, y.num_records);
            for (int k = 0; k < EQ_ANALYZER_BANDS; ++k) {
                // Exact comparison is right here because the tree holds the numbers as doubles and
                // no text rounding has taken place.
                EXPECT_EQ(x.response_sums[k], y.response_sums[k]);
                EXPECT_EQ(x.response[k], y.response[k]);
            }
        }

    // Text: one round prints six decimals; a second round prints the same text.
    char* text = cjson_print_formatted(doc.get());
    ASSERT_TRUE(text);
    JsonPtr parsed(cJSON_Parse(text));
    AnalyzerPtr again(eq_analyzer_deserialize(s.get(), parsed.get()));
    // Keeps the second round's row printout out of the test output; the text is not needed.
    engine_test::StdoutCapture quiet;
    JsonPtr doc2(eq_analyzer_serialize(again.get()));
    quiet.finish();
    char* text2 = cjson_print_formatted(doc2.get());
    // Values already rounded to six decimals print unchanged: −12.3456789 becomes −12.345679 in
    // the first text and stays so in the second.
    EXPECT_STREQ(text, text2);
    // Rounding to six decimals moves a value by at most half a unit of the last place, 5e-7.
    EXPECT_NEAR(again->rows[2].cells[6].data.response[11], an->rows[2].cells[6].data.response[11], 5e-7);
    cJSON_free(text);
    cJSON_free(text2);

    // Without "response_sums" only the means are read.
    for (cJSON* row = cJSON_GetObjectItem(parsed.get(), "f0_rows")->child; row; row = row->next)
        for (cJSON* cell = row->child; cell; cell = cell->next)
            cJSON_DeleteItemFromObject(cell, "response_sums");
    // The sums were removed from the same parsed tree that `again` was read from, so the means
    // must match it exactly while the sums stay 0.
    AnalyzerPtr means_only(eq_analyzer_deserialize(s.get(), parsed.get()));
    EXPECT_EQ(means_only->rows[2].cells[6].data.response_sums[11], 0.0);
    EXPECT_EQ(means_only->rows[2].cells[6].data.response[11], again->rows[2].cells[6].data.response[11]);
}

// Too little material: a busiest cell of 49 answers 1, logs the count and leaves the output;
// 50 records in one cell and none elsewhere above 29 let that cell decide alone, from the first
// band above its row's lowest pitch up.
TEST(EqAnalyzer, MeanDifferenceNeedsMaterial)
{
    SetupPtr s(engine_test::make_setup(44100));
    AnalyzerPtr ref(eq_analyzer_init(s.get())), singer(eq_analyzer_init(s.get()));
    for (int r = 0; r < EQ_ANALYZER_ROWS; ++r)
        for (int c = 0; c < EQ_ANALYZER_COLUMNS; ++c)
            for (int k = 0; k < EQ_ANALYZER_BANDS; ++k)
                ref->rows[r].cells[c].data.response[k] = -10.0 - k - 0.1 * (8 * r + c);
    // Cells are written directly, without hops, to set the record counts exactly. Row 5, column 3
    // has the reference mean −10 − k − 4.3, and the offset of 0.1 per cell would expose a
    // comparison with the wrong cell.
    eq_analyzer_cell_data& busiest = singer->rows[5].cells[3].data;
    eq_analyzer_cell_data& thin = singer->rows[1].cells[1].data;  // 29 records: not contributing
    thin.num_records = 29;
    for (int k = 0; k < EQ_ANALYZER_BANDS; ++k) {
        busiest.response_sums[k] = 49.0 * -30.0;
        // A mean of −80 against −30 in the busiest cell would shift the result visibly if this
        // cell were counted.
        thin.response_sums[k] = 29.0 * -80.0;
    }
    busiest.num_records = 49;
    eq_analyzer_compute_means(singer.get());
    // The value 7 marks the output, so a refused call that wrote anything would show.
    std::vector<float> out(EQ_ANALYZER_BANDS, 7.0f);
    {
        // The scope ends the log capture before the allocation check below, since collecting
        // messages allocates.
        engine_test::LogCapture log;
        EXPECT_EQ(eq_analyzer_compute_mean_difference_with_reference(ref.get(), singer.get(), out.data(), 40), 1);
        ASSERT_EQ(log.logged().size(), 1u);
        EXPECT_EQ(log.logged()[0].level, 2);
        EXPECT_EQ(log.logged()[0].text, "Not enough material to compute EQ response. Highest record count is 49");
    }
    EXPECT_EQ(out, std::vector<float>(EQ_ANALYZER_BANDS, 7.0f));

    busiest.num_records = 50;
    // The sums grow with the count, 50 × −30 = −1500, so the mean stays −30 and only the number of
    // records turns the refusal into a result.
    for (double& v : busiest.response_sums)
        v = 50.0 * -30.0;
    eq_analyzer_compute_means(singer.get());
    EXPECT_NO_ALLOCATIONS(
        EXPECT_EQ(eq_analyzer_compute_mean_difference_with_reference(ref.get(), singer.get(), out.data(), 40), 0));
    // Row 5 starts at MIDI 36 + 5 × 6 = 66. Adding one and truncating gives the first band
    // strictly above that pitch: an index of 4.3 gives 5, and so does exactly 4.0.
    const int b = static_cast<int>(mel_banks_get_mel_index_for_freq(singer->mel_bank, midi_to_freq(66.0f)) + 1.0f);
    ASSERT_GT(b, 0);
    for (int k = 0; k < EQ_ANALYZER_BANDS; ++k) {
        // The difference is reference minus singer. For band 20, if it is not below b, that is
        // −34.3 + 30 = −4.3.
        const double want = k < b ? 0.0 : ref->rows[5].cells[3].data.response[k] + 30.0;
        EXPECT_NEAR(out[static_cast<size_t>(k)], want, 1e-5) << "band " << k;
    }
}

// The mean difference of random analyzers against a numpy re-implementation, at a rate that
// holds all 40 bands and at one that holds fewer (the bands above read 0).
TEST(EqAnalyzer, MeanDifferenceMatchesNumpy)
{
    std::mt19937 rng(27);
    for (int rate : {44100, 22050}) {
        SetupPtr s(engine_test::make_setup(rate));
        AnalyzerPtr ref(eq_analyzer_init(s.get())), singer(eq_analyzer_init(s.get()));
        for (int trial = 0; trial < 3; ++trial) {
            fill_random(ref.get(), rng, 2000);
            eq_analyzer_compute_means(ref.get());
            // Counts up to 60 let trial 0 reach the 50 records a result needs. The later trials
            // stop at 40, so they can only be refused and compare the status alone.
            fill_random(singer.get(), rng, trial == 0 ? 60 : 40);
            eq_analyzer_compute_means(singer.get());
            std::ostringstream in;
            // Seventeen significant digits carry a double through text without loss.
            in.precision(17);
            for (const eq_analyzer_state* a : {ref.get(), singer.get()}) {
                // The script gets bare numbers, so their order is the format: the reference's
                // means, the singer's counts, then the singer's means, each row by row.
                if (a == singer.get())
                    for (const eq_analyzer_row& row : a->rows)
                        for (const eq_analyzer_cell& cell : row.cells)
                            in << cell.data.num_records << ' ';
                for (const eq_analyzer_row& row : a->rows)
                    for (const eq_analyzer_cell& cell : row.cells)
                        for (double v : cell.data.response)
                            in << v << ' ';
            }
            std::ostringstream args;
            args << "difference " << rate << ' ' << s->fft_len;
            bool ok = false;
            std::istringstream out(lumora_test::run_python("tests/engine/eq_correction_ref.py", args.str(), in.str(), &ok));
            ASSERT_TRUE(ok);
            std::string tag;
            // If the script prints nothing, this stays −1 and matches neither answer, 0 or 1.
            int status = -1;
            out >> tag >> status;
            std::vector<float> got(EQ_ANALYZER_BANDS, 7.0f);
            EXPECT_EQ(eq_analyzer_compute_mean_difference_with_reference(ref.get(), singer.get(), got.data(), 40), status)
                << rate << " Hz, trial " << trial;
            // A refused trial has no bands to compare.
            if (status != 0)
                continue;
            const std::vector<double> want = numbers(out, EQ_ANALYZER_BANDS);
            // The tolerance is relative for values beyond 1 and absolute below: 3e-5 for −30, 1e-6
            // for 0.2.
            for (int k = 0; k < EQ_ANALYZER_BANDS; ++k)
                EXPECT_NEAR(got[static_cast<size_t>(k)], want[static_cast<size_t>(k)], 1e-6 * std::max(1.0, std::fabs(want[static_cast<size_t>(k)])))
                    << rate << " Hz, trial " << trial << ", band " << k;
            if (rate == 22050) {
                EXPECT_LT(singer->mel_bank->last_band_below_nyquist, 39);
                // The output was filled with 7, so a 0 here proves that the band beyond half the
                // rate was written and not just left out.
                EXPECT_EQ(got.back(), 0.0f);
            }
        }
    }
}
