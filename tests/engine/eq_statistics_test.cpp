#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine_fixture.h"
#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "vocoder/analysis_frame.h"
#include "vocoder/analyzer.h"
#include "vocoder/audio_flow.h"
#include "vocoder/compressor.h"
#include "vocoder/corrective_eq.h"
#include "vocoder/engine_api.h"
#include "vocoder/eq_analyzer.h"
#include "vocoder/kesh_util.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/mel_banks.h"
#include "vocoder/noise_reduction.h"

namespace {

using engine_fixture::make_engine;

struct SetupDeleter {
    void operator()(::setup* s) const { std::free(s); }
};
struct StatsDeleter {
    void operator()(long_term_stats* st) const { lts_destroy(st); }
};

// `records` voiced hops' worth of data in one cell (means 4 dB above the reference's there).
void fill_cell(eq_analyzer_state* an, const eq_analyzer_state* ref, int row, int column, int records)
{
    eq_analyzer_cell_data* d = eq_analyzer_get_response_record(an, row, column);
    d->num_records += records;
    for (int k = 0; k < EQ_ANALYZER_BANDS; ++k)
        d->response_sums[k] += records * (ref->rows[row].cells[column].data.response[k] + 4.0);
    an->total_records += records;
}

// A harmonic tone: 220 Hz with ten falling harmonics at about −20 dBFS.
std::vector<float> tone(int rate, double seconds)
{
    std::vector<float> x(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < x.size(); ++i) {
        double v = 0.0;
        for (int h = 1; h <= 10; ++h)
            v += 0.1 / h * std::sin(2.0 * M_PI * 220.0 * h * static_cast<double>(i) / rate);
        x[i] = static_cast<float>(v);
    }
    return x;
}

}  // namespace

// Which EQ analyzers a hop reaches: the running one in modes 0, 1 and 3, the per-recording one in
// mode 1 as well, none in modes 2 and 4 or without the EQ flag (pitch-only analysis). Feeding
// never allocates.
TEST(EqStatistics, LongTermStatisticsFeedTheAnalyzersByMode)
{
    std::unique_ptr<::setup, SetupDeleter> s(engine_test::make_setup(44100));
    struct Case {
        int mode, eq_flag, main, second;
    };
    const Case cases[] = {{0, 1, 1, 0}, {1, 1, 1, 1}, {2, 1, 0, 0}, {3, 1, 1, 0}, {4, 1, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}};
    std::vector<float> envelope(static_cast<size_t>(s->frame_len / 2), -30.0f);
    analysis_frame fr{};
    fr.envelope = envelope.data();
    fr.voiced = 1;
    fr.voicedness = 1.0f;
    fr.level_db = -20.0f;
    fr.correlation = 0.95f;
    fr.f0 = 220.0f;
    fr.rd = 1.2f;
    for (const Case& k : cases) {
        std::unique_ptr<long_term_stats, StatsDeleter> st(lts_init_with_setup(s.get(), 750));
        ASSERT_TRUE(st && st->eq_analyzer_main && st->eq_analyzer_second);
        lts_reset(st.get());
        lts_set_mode(st.get(), k.mode);
        EXPECT_NO_ALLOCATIONS(lts_update(st.get(), &fr, k.eq_flag));
        EXPECT_EQ(st->eq_analyzer_main->total_records, k.main) << "mode " << k.mode << ", flag " << k.eq_flag;
        EXPECT_EQ(st->eq_analyzer_second->total_records, k.second) << "mode " << k.mode << ", flag " << k.eq_flag;
    }
}

// A fresh engine: no estimate (1 and 40 zeros over whatever the caller's array held), amount 0.6,
// a zero response, and the engine compressor with its defaults, handed to the flow.
TEST(EqStatistics, FreshEngine)
{
    auto e = make_engine(48000, 512);
    ASSERT_TRUE(e);
    std::vector<float> out(EQ_ANALYZER_BANDS, 7.0f);
    EXPECT_EQ(engine_api_compute_eq_correction(e.get(), out.data()), 1);
    EXPECT_EQ(out, std::vector<float>(EQ_ANALYZER_BANDS, 0.0f));
    EXPECT_FLOAT_EQ(engine_api_get_eq_correction_amount(e.get()), 0.6f);
    const int bins = e->setup->fft_len / 2;
    std::vector<float> response(static_cast<size_t>(2 * bins), 7.0f);
    EXPECT_EQ(engine_api_get_eq_correction_response_unscaled(e.get(), response.data(), 2 * bins), bins);
    EXPECT_EQ(std::vector<float>(response.begin(), response.begin() + bins), std::vector<float>(static_cast<size_t>(bins), 0.0f));
    EXPECT_EQ(response[static_cast<size_t>(bins)], 7.0f);
    ASSERT_TRUE(e->compressor);
    EXPECT_EQ(e->flow->compressor, e->compressor);
    EXPECT_EQ(e->compressor->threshold_db, -14.0f);
    EXPECT_EQ(e->compressor->ratio, 3.0f);
}

// Which analyzer the estimate comes from: the per-recording one once it holds more than 200
// frames, else the running one, and none while both hold fewer than 200. Whenever the answer is
// 1 the output is 40 zeros, also when the per-recording analyzer holds exactly 200 frames and the
// nearly empty running one is asked.
TEST(EqStatistics, EstimateChoosesTheAnalyzer)
{
    struct Case {
        const char* name;
        int per_recording, running;  // frames, all in cell (3, 2) of the per-recording and (5, 4) of the running
        int status;
        int decided_by;  // 0: per-recording, 1: running, −1: none
    };
    const Case cases[] = {
        {"both below 200", 199, 199, 1, -1},
        {"per-recording exactly 200, running nearly empty", 200, 5, 1, -1},
        {"per-recording exactly 200, running full", 200, 300, 0, 1},
        {"per-recording 201", 201, 0, 0, 0},
        {"per-recording 201 beside a full running one", 201, 900, 0, 0},
        {"running 200 alone", 0, 200, 0, 1},
    };
    for (const Case& k : cases) {
        auto e = make_engine(44100, 512);
        long_term_stats* st = engine_api_get_stats_ref(e.get());
        const eq_analyzer_state* ref = e->analyzer->corrective_eq->reference;
        fill_cell(st->eq_analyzer_second, ref, 3, 2, k.per_recording);
        fill_cell(st->eq_analyzer_main, ref, 5, 4, k.running);
        std::vector<float> out(EQ_ANALYZER_BANDS, 7.0f);
        log_set_level(3);  // "Not enough material …" is information
        EXPECT_NO_ALLOCATIONS(EXPECT_EQ(engine_api_compute_eq_correction(e.get(), out.data()), k.status) << k.name);
        log_set_level(2);
        if (k.decided_by < 0) {
            EXPECT_EQ(out, std::vector<float>(EQ_ANALYZER_BANDS, 0.0f)) << k.name;
            continue;
        }
        // One contributing cell 4 dB above the reference: −4 dB from the band above its row's
        // lowest pitch up; the row tells which analyzer decided.
        const int row = k.decided_by == 0 ? 3 : 5;
        const int b = static_cast<int>(
            mel_banks_get_mel_index_for_freq(ref->mel_bank, midi_to_freq(36.0f + 6.0f * row)) + 1.0f);
        EXPECT_EQ(out[static_cast<size_t>(b - 1)], 0.0f) << k.name;
        EXPECT_NEAR(out[static_cast<size_t>(b)], -4.0f, 1e-4) << k.name;
        EXPECT_NEAR(out.back(), -4.0f, 1e-4) << k.name;
    }
}

// The response and the amount reach the noise reduction as a copy of the corrective EQ's curve;
// the unscaled response and the resets; none of it allocates.
TEST(EqStatistics, HandOverAndResets)
{
    auto e = make_engine(44100, 256);
    const corrective_eq_state* eq = e->analyzer->corrective_eq;
    const noise_reduction_state* nr = e->analyzer->noise_reduction;
    const int bins = e->setup->fft_len / 2;
    std::vector<float> response(EQ_ANALYZER_BANDS);
    for (int k = 0; k < EQ_ANALYZER_BANDS; ++k)
        response[static_cast<size_t>(k)] = 10.0f * std::sin(0.2f * static_cast<float>(k));
    EXPECT_NO_ALLOCATIONS(engine_api_set_eq_correction(e.get(), response.data()));
    EXPECT_NE(nr->eq_curve, eq->curve);
    EXPECT_EQ(std::vector<float>(nr->eq_curve, nr->eq_curve + bins), std::vector<float>(eq->curve, eq->curve + bins));
    const float at = eq->curve[bins / 5];
    ASSERT_NE(at, 0.0f);
    EXPECT_NO_ALLOCATIONS(engine_api_set_eq_correction_amount(e.get(), 0.3f));
    EXPECT_NO_ALLOCATIONS(EXPECT_FLOAT_EQ(engine_api_get_eq_correction_amount(e.get()), 0.3f));
    EXPECT_FLOAT_EQ(nr->eq_curve[bins / 5], at * 0.5f);

    std::vector<float> unscaled(static_cast<size_t>(bins));
    EXPECT_NO_ALLOCATIONS(EXPECT_EQ(engine_api_get_eq_correction_response_unscaled(e.get(), unscaled.data(), 10), 10));
    EXPECT_EQ(engine_api_get_eq_correction_response_unscaled(e.get(), unscaled.data(), bins), bins);
    EXPECT_FLOAT_EQ(unscaled[static_cast<size_t>(bins / 5)], eq->linear_response[bins / 5]);
    EXPECT_EQ(engine_api_get_eq_correction_response_unscaled(e.get(), unscaled.data(), 0), 0);

    long_term_stats* st = engine_api_get_stats_ref(e.get());
    fill_cell(st->eq_analyzer_second, eq->reference, 2, 2, 40);
    fill_cell(st->eq_analyzer_main, eq->reference, 2, 2, 50);
    EXPECT_NO_ALLOCATIONS(engine_api_reset_per_recording_eqa_state(e.get()));
    EXPECT_EQ(st->eq_analyzer_second->total_records, 0);
    EXPECT_EQ(st->eq_analyzer_main->total_records, 50);
    fill_cell(st->eq_analyzer_second, eq->reference, 2, 2, 40);
    EXPECT_NO_ALLOCATIONS(engine_api_reset_eqa_states(e.get()));
    EXPECT_EQ(st->eq_analyzer_second->total_records, 0);
    EXPECT_EQ(st->eq_analyzer_main->total_records, 0);
}

// Through the whole engine: in mode 0 a sung tone fills the running analyzer (and the engine
// compressor is never run); in the plug-in's mode 2 nothing is collected.
TEST(EqStatistics, ProcessingCollectsInModeZeroOnly)
{
    const std::vector<float> x = tone(44100, 3.0);
    for (int mode : {0, 2}) {
        auto e = make_engine(44100, 512);
        engine_api_set_processing_mode(e.get(), mode);
        std::vector<float> in(512), left(512), right(512);
        for (size_t pos = 0; pos + 512 <= x.size(); pos += 512) {
            std::copy(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos + 512), in.begin());
            engine_api_process(e.get(), in.data(), left.data(), right.data(), 512);
        }
        const long_term_stats* st = engine_api_get_stats_ref(e.get());
        if (mode == 0)
            EXPECT_GT(st->eq_analyzer_main->total_records, 150);
        else
            EXPECT_EQ(st->eq_analyzer_main->total_records, 0);
        EXPECT_EQ(st->eq_analyzer_second->total_records, 0);
        EXPECT_EQ(e->compressor->level_db, 0.0f);
    }
}
