/*
 * Checks a wavetable oscillator and the edits and reads of a timeline held as JSON. The oscillator
 * tests compare built tables entry by entry with reference series, then play tables through
 * oscillate and watch both the samples and head, the read position in table entries that carries
 * over from one call to the next. The timeline test parses one document afresh for each edit,
 * applies the edit, and follows paths through the tree to compare members as JSON text.
 * Oscillators are released by a smart pointer, while cJSON trees and printed strings are freed by
 * hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "support/alloc_counter.h"
#include "support/python.h"
#include "vocoder/oscillator.h"
#include "vocoder/timeline.h"

namespace {

// unique_ptr skips its deleter for a null pointer, so a refused build can be held in an osc_ptr
// and tested like any other.
struct osc_deleter {
    void operator()(oscillator* o) const { oscillator_destroy(o); }
};
using osc_ptr = std::unique_ptr<oscillator, osc_deleter>;

// Goertzel magnitude of x at a frequency.
double magnitude_at(const std::vector<float>& x, double hz, double rate)
{
    // Radians per sample: 440 Hz at 48 kHz gives about 0.0576. The sums below are not divided by
    // the length, so magnitudes compare only between frequencies of the same x.
    const double w = 2.0 * M_PI * hz / rate;
    double re = 0.0, im = 0.0;
    for (size_t n = 0; n < x.size(); ++n) {
        re += x[n] * std::cos(w * static_cast<double>(n));
        im -= x[n] * std::sin(w * static_cast<double>(n));
    }
    return std::hypot(re, im);
}

}  // namespace

// Every waveform type's table is its Fourier series (numpy) within 1e-5: 50 harmonics (49 odd
// ones) at 2048 entries and 48 kHz, 32 (31) at 64 entries, where the 32nd sits exactly on half
// the rate and is still taken. The guard repeats entry 0.
TEST(Oscillator, TablesMatchTheirFourierSeries)
{
    bool ok = false;
    const std::string text = lumora_test::run_python("tests/engine/oscillator_ref.py", "", "", &ok);
    ASSERT_TRUE(ok) << text;
    std::istringstream in(text);
    std::string tag;
    int tables = 0;
    // Each record is a tag, then rate, length and type, then length table values. The tag's text
    // is not checked; reading it is what detects the end of the output.
    while (in >> tag) {
        int rate = 0, length = 0, type = 0;
        in >> rate >> length >> type;
        std::vector<double> want(static_cast<size_t>(length));
        for (double& v : want)
            in >> v;
        SCOPED_TRACE("length " + std::to_string(length) + " type " + std::to_string(type));
        osc_ptr o(build_osc(rate, length, type));
        ASSERT_TRUE(o);
        EXPECT_EQ(o->length, length);
        // The head's step per sample for 1 Hz: 2048 entries at 48 kHz give about 0.0427, so 440 Hz
        // moves about 18.77 entries a sample.
        EXPECT_FLOAT_EQ(o->entries_per_hz, static_cast<float>(length) / static_cast<float>(rate));
        double worst = 0.0;
        for (int j = 0; j < length; ++j)
            worst = std::fmax(worst, std::fabs(o->table[j] - want[static_cast<size_t>(j)]));
        EXPECT_LT(worst, 1e-5);
        // Index length is read here, so a table must hold length + 1 entries.
        EXPECT_EQ(o->table[length], o->table[0]);
        ++tables;
    }
    // Without this count, a script that printed nothing would skip the loop and still pass.
    EXPECT_EQ(tables, 12);

    // A table with no harmonic below half the rate stays silent rather than dividing by zero.
    osc_ptr none(build_osc(48000, 1, 0));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->table[0], 0.0f);
    // A zero length or a zero rate is refused with a null pointer, not with an empty oscillator.
    EXPECT_EQ(build_osc(48000, 0, 0), nullptr);
    EXPECT_EQ(build_osc(0, 64, 0), nullptr);
}

// Harmonic lists: linear amplitudes with phases, and levels in dB, normalised to a peak of 1.
TEST(Oscillator, MultiharmonicTables)
{
    const float amps[3] = {1.0f, 0.5f, 0.25f};
    const float phases[3] = {0.0f, 1.0f, -2.0f};
    // The same amplitudes as amps, in dB: 10^(−6.0206/20) is 0.5 and 10^(−12.0412/20) is 0.25.
    // This lets the dB table share the zero-phase reference.
    const float levels[3] = {0.0f, -6.0206f, -12.0412f};
    osc_ptr with_phases(build_multiharmonic_osc(48000, 256, 3, amps, phases));
    osc_ptr zero_phases(build_multiharmonic_osc(48000, 256, 3, amps, nullptr));
    osc_ptr in_db(build_multiharmonic_oscDB(48000, 256, 3, levels));
    ASSERT_TRUE(with_phases && zero_phases && in_db);
    // Sums the three cosines directly and divides by the largest absolute value. A null p means
    // zero phases; the peak is then 1 + 0.5 + 0.25 = 1.75 at entry 0, which becomes 1.
    auto reference = [&](const float* p) {
        std::vector<double> x(256);
        double peak = 0.0;
        for (int j = 0; j < 256; ++j) {
            for (int k = 1; k <= 3; ++k)
                x[static_cast<size_t>(j)] += amps[k - 1] * std::cos(2.0 * M_PI * j * k / 256.0 + (p ? p[k - 1] : 0.0));
            peak = std::fmax(peak, std::fabs(x[static_cast<size_t>(j)]));
        }
        for (double& v : x)
            v /= peak;
        return x;
    };
    const std::vector<double> a = reference(phases), b = reference(nullptr);
    for (int j = 0; j < 256; ++j) {
        EXPECT_NEAR(with_phases->table[j], a[static_cast<size_t>(j)], 1e-5) << j;
        EXPECT_NEAR(zero_phases->table[j], b[static_cast<size_t>(j)], 1e-5) << j;
        EXPECT_NEAR(in_db->table[j], b[static_cast<size_t>(j)], 1e-4) << j;
    }
    EXPECT_EQ(with_phases->table[256], with_phases->table[0]);
}

// Reading: a 440 Hz cosine peaks at 440 Hz; at rate/length the head moves one entry per sample;
// a phase reset of −π/2 puts the head at three quarters of the table.
TEST(Oscillator, Reading)
{
    osc_ptr o(build_osc(48000, 2048, 0));
    ASSERT_TRUE(o);
    std::vector<float> y(48000);
    EXPECT_NO_ALLOCATIONS(oscillate(o.get(), y.data(), static_cast<int>(y.size()), 440.0f));
    double best_hz = 0.0, best = 0.0;
    // One second of signal gives a main lobe that falls to zero about 1 Hz either side of the
    // tone, so steps of 0.05 Hz are fine enough to find its top.
    for (double hz = 430.0; hz <= 450.0; hz += 0.05) {
        const double m = magnitude_at(y, hz, 48000.0);
        if (m > best) {
            best = m;
            best_hz = hz;
        }
    }
    EXPECT_NEAR(best_hz, 440.0, 0.5);

    // The 440 Hz run leaves the head at an arbitrary place. Starting from 0 at 23.4375 Hz puts
    // each read on a whole entry, which is why the samples can be compared exactly below.
    o->head = 0.0f;
    std::vector<float> z(10);
    oscillate(o.get(), z.data(), 10, 48000.0f / 2048.0f);
    EXPECT_FLOAT_EQ(o->head, 10.0f);
    for (int n = 0; n < 10; ++n)
        EXPECT_EQ(z[static_cast<size_t>(n)], o->table[n]);

    struct row {
        float phase, head;
    };
    // The expected head is phase / 2π × 2048, wrapped into the table: 5π/2 gives 2560 − 2048 =
    // 512, and −9π/2 gives −4608 + 3 × 2048 = 1536.
    for (const row r : {row{-static_cast<float>(M_PI) / 2.0f, 1536.0f}, row{0.0f, 0.0f},
                        row{static_cast<float>(M_PI), 1024.0f}, row{static_cast<float>(5.0 * M_PI / 2.0), 512.0f},
                        row{-static_cast<float>(9.0 * M_PI / 2.0), 1536.0f}}) {
        oscillator_reset_head(o.get(), r.phase);
        EXPECT_NEAR(o->head, r.head, 0.01) << r.phase;
    }
    // A NaN phase must leave the head at 1536, where the last row put it. Changing that row
    // changes this expectation too.
    oscillator_reset_head(o.get(), NAN);
    EXPECT_NEAR(o->head, 1536.0f, 0.01);
}

// Any frequency, however large, negative or not a number, gives finite samples and keeps the
// head inside the table; a frequency that is not finite writes silence and leaves the head.
TEST(Oscillator, AnyFrequencyStaysFinite)
{
    osc_ptr o(build_osc(44100, 512, 1));
    ASSERT_TRUE(o);
    std::mt19937 rng(5);
    // A power of ten: 10^−40 is already a denormal float and 10^38 is still below the float
    // maximum, so the random frequencies cover nearly the whole finite range.
    std::uniform_real_distribution<float> exponent(-40.0f, 38.0f);
    std::vector<float> y(64);
    const float specials[] = {0.0f, -0.0f, 44100.0f / 512.0f, -1e30f, 3.4e38f, -3.4e38f, 1e-40f,
                              std::numeric_limits<float>::denorm_min(), 22050.0f, -22050.0f};
    std::vector<float> freqs(std::begin(specials), std::end(specials));
    for (int i = 0; i < 2000; ++i)
        freqs.push_back((rng() & 1 ? 1.0f : -1.0f) * std::pow(10.0f, exponent(rng)));
    // The head is not reset between frequencies, so each block starts wherever the previous one
    // ended.
    for (float f : freqs) {
        oscillate(o.get(), y.data(), 64, f);
        for (float v : y)
            ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f) << f;
        // The upper bound is strict because a tiny negative position plus 512 rounds to exactly
        // 512 in float, which a simple wrap would leave outside the range.
        ASSERT_TRUE(o->head >= 0.0f && o->head < 512.0f) << f << " → " << o->head;
    }
    for (float f : {NAN, INFINITY, -INFINITY}) {
        const float head = o->head;
        oscillate(o.get(), y.data(), 64, f);
        for (float v : y)
            EXPECT_EQ(v, 0.0f) << f;
        EXPECT_EQ(o->head, head) << f;
    }
}

// The five timeline edits, each a before → after document.
TEST(Timeline, EditsAsBeforeAndAfter)
{
    // Clips and pipes are both linked through "next". The irregular parts are deliberate cases:
    // the third clip has a text offset and no end, one file id is a number, and the second pipe's
    // "files" is an object instead of an array.
    const char* doc = R"({
      "head_pipe": {
        "source_track": {
          "source_clips": {"file_id": "a", "file_offset_sec": 1, "timeline_pos_sec": 10, "timeline_end_sec": 12,
            "next": {"file_id": "b", "file_offset_sec": 0, "timeline_pos_sec": 20, "timeline_end_sec": 21,
              "next": {"file_id": "a", "file_offset_sec": "x", "timeline_pos_sec": 30}}},
          "files": [{"file_id": "a", "file_name": "take.1.aif"}, {"file_id": "b", "file_name": "take"},
                    {"file_id": 7, "file_name": "odd.wav"}]},
        "next": {"source_track": {"source_clips": {"file_id": "c", "file_offset_sec": 2, "timeline_pos_sec": 5,
                                                   "timeline_end_sec": 6},
                                  "files": {"file_id": "c", "file_name": "skipped.wav"}}}},
      "backing_track_metadata": {"backing_track_filename": "backing.wav"}})";
    struct row {
        const char* name;
        std::function<void(cJSON*)> edit;
        // Expected values, each as path → JSON text of the member.
        std::vector<std::pair<std::vector<const char*>, const char*>> after;
    };
    // The number 3 stands among the ids to show that an entry that is not a string does no harm.
    // The edits below capture these arrays by reference, so they must live until the last row has
    // run.
    cJSON* ids_ac = cJSON_Parse(R"(["a", 3, "c"])");
    cJSON* ids_b = cJSON_Parse(R"(["b"])");
    const std::vector<const char*> clip_a = {"head_pipe", "source_track", "source_clips"};
    const std::vector<const char*> clip_b = {"head_pipe", "source_track", "source_clips", "next"};
    const std::vector<const char*> clip_a2 = {"head_pipe", "source_track", "source_clips", "next", "next"};
    const std::vector<const char*> clip_c = {"head_pipe", "next", "source_track", "source_clips"};
    // Takes the path by value, so the shared clip paths stay unchanged.
    auto at = [](std::vector<const char*> p, const char* last) {
        p.push_back(last);
        return p;
    };
    // With shift 1.5, a's offset goes from 1 to 2.5 and c's from 2 to 3.5 while positions stay.
    // With −2.5 the offsets stay and positions grow by 2.5: a's clip moves from 10–12 to
    // 12.5–14.5, and its second clip, which has no end, from 30 to 32.5.
    const std::vector<row> rows = {
        {"shift ≥ 0 moves the listed files' offsets",
         [&](cJSON* d) { update_file_offsets(d, ids_ac, 1.5f); },
         {{at(clip_a, "file_offset_sec"), "2.5"}, {at(clip_a, "timeline_pos_sec"), "10"},
          {at(clip_b, "file_offset_sec"), "0"}, {at(clip_a2, "file_offset_sec"), "\"x\""},
          {at(clip_c, "file_offset_sec"), "3.5"}}},
        {"shift < 0 moves the listed clips later",
         [&](cJSON* d) { update_file_offsets(d, ids_ac, -2.5f); },
         {{at(clip_a, "file_offset_sec"), "1"}, {at(clip_a, "timeline_pos_sec"), "12.5"},
          {at(clip_a, "timeline_end_sec"), "14.5"}, {at(clip_a2, "timeline_pos_sec"), "32.5"},
          {at(clip_c, "timeline_pos_sec"), "7.5"}, {at(clip_b, "timeline_pos_sec"), "20"}}},
        {"shift 0 changes nothing", [&](cJSON* d) { update_file_offsets(d, ids_ac, 0.0f); },
         {{at(clip_a, "file_offset_sec"), "1"}, {at(clip_a, "timeline_pos_sec"), "10"}}},
        {"a shift that is not a number changes nothing", [&](cJSON* d) { update_file_offsets(d, ids_ac, NAN); },
         {{at(clip_a, "timeline_pos_sec"), "10"}, {at(clip_a, "file_offset_sec"), "1"}}},
        {"extensions of the listed files",
         [&](cJSON* d) {
             // Only the last suffix is replaced, so "take.1.aif" becomes "take.1.wav". The second
             // call lists b, whose name "take" has no dot and stays as it is.
             update_file_extensions(d, ids_ac, ".wav");
             update_file_extensions(d, ids_b, ".wav");
         },
         {{{"head_pipe", "source_track", "files", "0"}, R"({"file_id":"a","file_name":"take.1.wav"})"},
          {{"head_pipe", "source_track", "files", "1"}, R"({"file_id":"b","file_name":"take"})"},
          {{"head_pipe", "next", "source_track", "files", "file_name"}, "\"skipped.wav\""}}},
        {"the backing track's name", [&](cJSON* d) { update_backing_track_filename(d, "new.wav"); },
         {{{"backing_track_metadata", "backing_track_filename"}, "\"new.wav\""}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh parse for each row keeps one edit from showing up in the next row's values.
        cJSON* d = cJSON_Parse(doc);
        ASSERT_NE(d, nullptr);
        r.edit(d);
        for (const auto& [path, want] : r.after) {
            // Walks down from the root; a key met at an array is read as an index, so "0" picks
            // the first file. A missing member turns m null, and it stays null to the end of the
            // path.
            const cJSON* m = d;
            for (const char* key : path)
                m = cJSON_IsArray(m) ? cJSON_GetArrayItem(m, std::atoi(key)) : cJSON_GetObjectItem(m, key);
            ASSERT_NE(m, nullptr) << path.back();
            // Comparing printed JSON checks type as well as value: a string keeps its quotes, a
            // number has none.
            char* text = cJSON_PrintUnformatted(m);
            EXPECT_STREQ(text, want) << path.back();
            cJSON_free(text);
        }
        cJSON_Delete(d);
    }

    // Reads: the first matching clip's position, and the file list.
    cJSON* d = cJSON_Parse(doc);
    // File a has clips at 10 and 30, and the first one wins. File c is found only by following the
    // pipe's "next".
    EXPECT_EQ(extract_timeline_pos_for_file(d, "a"), 10.0f);
    EXPECT_EQ(extract_timeline_pos_for_file(d, "c"), 5.0f);
    // NaN marks no match, a null id or a null document. It never equals itself, hence isnan
    // instead of a comparison.
    EXPECT_TRUE(std::isnan(extract_timeline_pos_for_file(d, "z")));
    EXPECT_TRUE(std::isnan(extract_timeline_pos_for_file(d, nullptr)));
    EXPECT_TRUE(std::isnan(extract_timeline_pos_for_file(nullptr, "a")));
    // The result is a tree of its own that the caller deletes. The file with the numeric id and
    // the second pipe's "files" object do not appear in it.
    cJSON* info = extract_file_info(d);
    char* text = cJSON_PrintUnformatted(info);
    EXPECT_STREQ(text, R"({"backing_track_filename":"backing.wav","vocal_file_names":[)"
                       R"({"file_id":"a","file_name":"take.1.aif"},{"file_id":"b","file_name":"take"}]})");
    cJSON_free(text);
    cJSON_Delete(info);
    // Without metadata the backing name is left out, but the vocal list is still present as an
    // empty array.
    cJSON* bare = cJSON_Parse("{}");
    info = extract_file_info(bare);
    text = cJSON_PrintUnformatted(info);
    EXPECT_STREQ(text, R"({"vocal_file_names":[]})");
    cJSON_free(text);
    cJSON_Delete(info);
    update_backing_track_filename(bare, "x.wav");  // no metadata: nothing added
    EXPECT_EQ(cJSON_GetArraySize(bare), 0);
    cJSON_Delete(bare);
    cJSON_Delete(d);
    cJSON_Delete(ids_ac);
    cJSON_Delete(ids_b);
}
