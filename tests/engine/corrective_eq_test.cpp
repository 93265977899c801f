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
#include "vocoder/corrective_eq.h"
#include "vocoder/eq_analyzer.h"

namespace {

struct SetupDeleter {
    void operator()(::setup* s) const { std::free(s); }
};
struct EqDeleter {
    void operator()(corrective_eq_state* e) const { corrective_eq_destroy(e); }
};
struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using SetupPtr = std::unique_ptr<::setup, SetupDeleter>;
using EqPtr = std::unique_ptr<corrective_eq_state, EqDeleter>;
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The published cell counts of the reference.
constexpr int kCounts[8][8] = {
    {879, 538, 489, 603, 679, 583, 505, 1692},
    {1996, 1732, 1113, 896, 518, 372, 320, 708},
    {4768, 3823, 3144, 2218, 1637, 1152, 1100, 4637},
    {9709, 10662, 8151, 6678, 4417, 2975, 2562, 10845},
    {13825, 12233, 8815, 6945, 4525, 3263, 2805, 10986},
    {4495, 5732, 3105, 2382, 1379, 740, 557, 4816},
    {1799, 1091, 616, 379, 339, 201, 194, 1852},
    {139, 71, 53, 32, 17, 21, 23, 665},
};

bool all_zero(const float* x, int n)
{
    for (int i = 0; i < n; ++i)
        if (x[i] != 0.0f)
            return false;
    return true;
}

}  // namespace

// The constraint per band: the lowest band only cuts, the second halves its boosts, the excess
// beyond ±6 dB is halved and beyond ±9 dB scaled by 0.2, boosts are scaled by 0.7 and held at
// 12 dB.
TEST(CorrectiveEq, Constraint)
{
    struct Case {
        int band;
        float in, out;
    };
    const Case cases[] = {
        {5, 20.0f, 6.86f},  {5, -20.0f, -9.8f}, {5, 6.0f, 4.2f},  {5, -6.0f, -6.0f}, {5, -7.0f, -6.5f},
        {5, 2.0f, 1.4f},    {5, 0.0f, 0.0f},    {0, 5.0f, 0.0f},  {0, 30.0f, 0.0f},  {0, -5.0f, -5.0f},
        {1, 4.0f, 1.4f},    {1, 20.0f, 5.6f},   {1, -20.0f, -9.8f}, {39, 1000.0f, 12.0f},
        {39, -1000.0f, -107.8f}, {5, std::numeric_limits<float>::quiet_NaN(), 0.0f},
    };
    for (const Case& k : cases)
        EXPECT_NEAR(corrective_eq_constrain(k.band, k.in), k.out, 1e-4) << "band " << k.band << ", " << k.in << " dB";
}

// The curve against numpy: the constrained band values interpolated linearly on the mel position
// of every bin, times the amount. At 22,050 Hz the bands above Nyquist are not there. The
// responses are smooth across bands, as differences of long-term spectra are, and wide enough to
// meet every step of the constraint. The engine places bins on the mel scale in single
// precision: agreement is within 1e-5 of the largest value (bins near 15 kHz on bands 600 Hz wide
// move by a few millionths of a band).
TEST(CorrectiveEq, ExpansionMatchesNumpy)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int rate : {44100, 48000, 22050}) {
        SetupPtr s(engine_test::make_setup(rate));
        EqPtr eq(corrective_eq_init(s.get()));
        ASSERT_TRUE(eq);
        std::vector<float> response(EQ_ANALYZER_BANDS);
        const float a = 8.0f + 12.0f * u(rng), p = 6.3f * u(rng), b = 4.0f * u(rng), q = 6.3f * u(rng);
        std::ostringstream in;
        in.precision(9);
        for (int k = 0; k < EQ_ANALYZER_BANDS; ++k) {
            response[static_cast<size_t>(k)] = a * std::sin(0.1f * k + p) + b * std::cos(0.25f * k + q);
            in << response[static_cast<size_t>(k)] << ' ';
        }
        EXPECT_NO_ALLOCATIONS(corrective_eq_set_response(eq.get(), response.data()));
        EXPECT_NO_ALLOCATIONS(corrective_eq_set_amount(eq.get(), 0.35f));
        std::ostringstream args;
        args << "expand " << rate << ' ' << s->fft_len << " 0.35";
        bool ok = false;
        std::istringstream out(lumora_test::run_python("tests/engine/eq_correction_ref.py", args.str(), in.str(), &ok));
        ASSERT_TRUE(ok);
        const int bins = s->fft_len / 2;
        float largest = 0.0f;
        for (int k = 0; k < EQ_ANALYZER_BANDS; ++k)
            largest = std::max(largest, std::fabs(corrective_eq_constrain(k, response[static_cast<size_t>(k)])));
        for (const float* got : {eq->linear_response, eq->curve}) {
            double worst = 0.0;
            int at = -1;
            for (int i = 0; i < bins; ++i) {
                double want = 0.0;
                out >> want;
                // A bin exactly on the 15 kHz top edge (48 kHz) sits on the edge in one precision and
                // just below it in the other: 1 % or 0 % of the last band.
                if (std::fabs(i * s->bin_hz - EQ_ANALYZER_TOP_HZ) < 0.01f)
                    continue;
                if (std::fabs(got[i] - want) > worst) {
                    worst = std::fabs(got[i] - want);
                    at = i;
                }
            }
            EXPECT_LT(worst, 1e-5 * largest) << rate << " Hz, " << (got == eq->curve ? "curve" : "response") << ", bin " << at;
        }
    }
}

// A fresh EQ has amount 0.6 and a zero curve; a zero response, or an amount of 0, gives a zero
// curve; an amount that is not finite is ignored; the curve is added bin by bin.
TEST(CorrectiveEq, ZeroCurvesAndProcessing)
{
    SetupPtr s(engine_test::make_setup(44100));
    EqPtr eq(corrective_eq_init(s.get()));
    ASSERT_TRUE(eq);
    const int bins = s->fft_len / 2;
    EXPECT_FLOAT_EQ(eq->amount, 0.6f);
    EXPECT_TRUE(all_zero(eq->curve, bins));
    for (float amount : {0.6f, 5.0f, 0.0f}) {
        corrective_eq_set_amount(eq.get(), amount);
        EXPECT_TRUE(all_zero(eq->curve, bins)) << "zero response, amount " << amount;
    }
    std::vector<float> response(EQ_ANALYZER_BANDS, -8.0f);
    corrective_eq_set_response(eq.get(), response.data());
    EXPECT_TRUE(all_zero(eq->curve, bins)) << "amount 0";
    EXPECT_FALSE(all_zero(eq->linear_response, bins));
    corrective_eq_set_amount(eq.get(), 0.5f);
    corrective_eq_set_amount(eq.get(), std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ(eq->amount, 0.5f);
    std::vector<float> spectrum(static_cast<size_t>(bins), -40.0f);
    EXPECT_NO_ALLOCATIONS(corrective_eq_process(eq.get(), spectrum.data()));
    for (int i : {3, bins / 4, bins / 2})
        EXPECT_FLOAT_EQ(spectrum[static_cast<size_t>(i)], -40.0f + eq->curve[i]) << i;
    EXPECT_FLOAT_EQ(eq->curve[bins / 4], 0.5f * -7.0f);  // −8 dB constrained to −7 dB
}

// With too little material the computed response keeps the previous band response and curve;
// with enough it becomes the reference minus the singer.
TEST(CorrectiveEq, ComputedResponse)
{
    SetupPtr s(engine_test::make_setup(44100));
    EqPtr eq(corrective_eq_init(s.get()));
    eq_analyzer_state* singer = eq_analyzer_init(s.get());
    ASSERT_TRUE(eq && singer);
    std::vector<float> response(EQ_ANALYZER_BANDS, 3.0f);
    corrective_eq_set_response(eq.get(), response.data());
    const std::vector<float> curve(eq->curve, eq->curve + s->fft_len / 2);
    {
        engine_test::LogCapture quiet;
        EXPECT_EQ(corrective_eq_compute_response(eq.get(), singer), 1);
    }
    EXPECT_EQ(std::vector<float>(eq->band_response, eq->band_response + EQ_ANALYZER_BANDS), response);
    EXPECT_EQ(std::vector<float>(eq->curve, eq->curve + s->fft_len / 2), curve);

    // One busy cell whose means (computed by the call) lie 4 dB above the reference's.
    eq_analyzer_cell_data* d = eq_analyzer_get_response_record(singer, 4, 2);
    const eq_analyzer_cell_data* r = eq_analyzer_get_response_record(eq->reference, 4, 2);
    d->num_records = 100;
    for (int k = 0; k < EQ_ANALYZER_BANDS; ++k)
        d->response_sums[k] = 100.0 * (r->response[k] + 4.0);
    EXPECT_EQ(corrective_eq_compute_response(eq.get(), singer), 0);
    EXPECT_NEAR(eq->band_response[EQ_ANALYZER_BANDS - 1], -4.0f, 1e-4);
    EXPECT_EQ(eq->band_response[0], 0.0f);  // below the row's lowest pitch
    eq_analyzer_destroy(singer);
}

// The built-in reference: one line in the document format with the published counts (total
// 186,196), 40 means and 40 sums (mean × count) per cell, the published values of row 0, column
// 0, and the corrective EQ's reference parsed from it.
TEST(CorrectiveEq, BuiltInReference)
{
    const std::string text = CORRECTIVE_EQ_REFERENCE_DOCUMENT;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    JsonPtr doc(cJSON_Parse(text.c_str()));
    ASSERT_TRUE(doc);
    EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "total_records")->valuedouble, 186196.0);
    EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "means_computed")->valuedouble, 1.0);
    const cJSON* rows = cJSON_GetObjectItem(doc.get(), "f0_rows");
    ASSERT_EQ(cJSON_GetArraySize(rows), 8);
    long total = 0;
    for (int r = 0; r < 8; ++r) {
        const cJSON* row = cJSON_GetArrayItem(rows, r);
        ASSERT_EQ(cJSON_GetArraySize(row), 8) << r;
        for (int c = 0; c < 8; ++c) {
            const cJSON* cell = cJSON_GetArrayItem(row, c);
            const int n = cJSON_GetObjectItem(cell, "num_records")->valueint;
            EXPECT_EQ(n, kCounts[r][c]) << r << ", " << c;
            total += n;
            const cJSON* means = cJSON_GetObjectItem(cell, "response");
            const cJSON* sums = cJSON_GetObjectItem(cell, "response_sums");
            ASSERT_EQ(cJSON_GetArraySize(means), 40);
            ASSERT_EQ(cJSON_GetArraySize(sums), 40);
            for (int k = 0; k < 40; ++k) {
                const double m = cJSON_GetArrayItem(means, k)->valuedouble;
                EXPECT_TRUE(m > -130.0 && m < 20.0) << r << ", " << c << ", " << k << ": " << m;
                EXPECT_NEAR(cJSON_GetArrayItem(sums, k)->valuedouble, m * n, 1e-6 * std::fabs(m * n) + 1e-6);
            }
        }
    }
    EXPECT_EQ(total, 186196);
    const cJSON* first = cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetArrayItem(rows, 0), 0), "response");
    const std::pair<int, double> quoted[] = {{0, -21.215365}, {1, -17.384223}, {2, -11.361589}, {3, -8.584446},
                                             {4, -9.927505},  {37, -47.486852}, {38, -49.5559},  {39, -52.79056}};
    for (const auto& [k, v] : quoted)
        EXPECT_EQ(cJSON_GetArrayItem(first, k)->valuedouble, v) << "band " << k;

    SetupPtr s(engine_test::make_setup(48000));
    EqPtr eq(corrective_eq_init(s.get()));
    ASSERT_TRUE(eq);
    EXPECT_EQ(eq->reference->total_records, 186196);
    EXPECT_EQ(eq->reference->means_computed, 1);
    EXPECT_EQ(eq->reference->rows[7].cells[4].data.num_records, 17);
    EXPECT_EQ(eq->reference->rows[0].cells[0].data.response[38], -49.5559);
}
