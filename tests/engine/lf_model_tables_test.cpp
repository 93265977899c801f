#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "support/python.h"
#include "vocoder/lf_model_tables.h"

namespace {

// The published levels the tables must carry.
TEST(LfModelTables, CarryThePublishedValues)
{
    struct Row {
        int r;
        float v[8];
    } const mag[] = {
        {0, {0, 3.64f, 3.48f, 1.23f, -1.06f, -2.41f, -3.97f, -5.32f}},
        {100, {0, -7.36f, -12.63f, -17.77f, -21.89f, -23.82f, -26.01f, -29.16f}},
        {240, {0, -15.86f, -21.25f, -25.61f, -30.37f, -35.51f, -38.60f, -39.07f}},
    };
    struct Value {
        int r;
        float v;
    } const eo[] = {{0, -22.122f}, {1, -21.654f}, {2, -21.326f}, {3, -20.869f}, {4, -20.545f},
                    {5, -20.183f}, {65, -7.0727f}, {66, -8.6982f}, {240, -2.54086f}};
    double worst = 0.0;
    for (const Row& row : mag)
        for (int k = 0; k < 8; ++k) {
            EXPECT_NEAR(LF_MODEL_MAG_DIF[row.r][k], row.v[k], 1e-5f) << row.r << " " << k;
            worst = std::max(worst, std::fabs(static_cast<double>(LF_MODEL_MAG_DIF[row.r][k]) - row.v[k]));
        }
    for (const Value& e : eo) {
        EXPECT_NEAR(LF_MODEL_EO_TO_P1_LOG_MAG[e.r], e.v, 1e-5f) << e.r;
        worst = std::max(worst, std::fabs(static_cast<double>(LF_MODEL_EO_TO_P1_LOG_MAG[e.r]) - e.v));
    }
    std::printf("[lf tables] largest deviation of the tables from the published values: %.2g dB\n", worst);

    // Entry 0 of every row is the first harmonic itself; the first-harmonic level rises with Rd
    // from −22.1 to −2.5 dB.
    for (int r = 0; r < LF_MODEL_ROWS; ++r)
        ASSERT_EQ(LF_MODEL_MAG_DIF[r][0], 0.0f) << r;
    EXPECT_LT(LF_MODEL_EO_TO_P1_LOG_MAG[120], LF_MODEL_EO_TO_P1_LOG_MAG[200]);
}

// The committed tables are the generator's output, and the generator's model alone comes close to
// every published value.
TEST(LfModelTables, MatchTheGenerator)
{
    bool ok = false;
    const std::string dump = lumora_test::run_python("scripts/gen_lf_model_tables.py", "--dump", "", &ok);
    ASSERT_TRUE(ok) << "generator failed";
    std::istringstream in(dump);
    std::string kind;
    int eo_seen = 0, mag_seen = 0;
    while (in >> kind) {
        if (kind == "eo") {
            int r;
            double v;
            in >> r >> v;
            ASSERT_EQ(LF_MODEL_EO_TO_P1_LOG_MAG[r], static_cast<float>(v)) << r;
            ++eo_seen;
        } else {
            int r, k;
            double v;
            in >> r >> k >> v;
            ASSERT_EQ(LF_MODEL_MAG_DIF[r][k], static_cast<float>(v)) << r << " " << k;
            ++mag_seen;
        }
    }
    EXPECT_EQ(eo_seen, LF_MODEL_ROWS);
    EXPECT_EQ(mag_seen, LF_MODEL_ROWS * LF_MODEL_HARMONICS);

    const std::string report = lumora_test::run_python("scripts/gen_lf_model_tables.py", "--report", "", &ok);
    ASSERT_TRUE(ok);
    std::printf("[lf tables] model before the published values are written in:\n%s", report.c_str());
    // Every published value but the step between Rd 0.95 and 0.96 (rows 65 and 66), which no
    // smooth model has, is within 0.05 dB of the model.
    const std::string devs = lumora_test::run_python("scripts/gen_lf_model_tables.py", "--deviations", "", &ok);
    ASSERT_TRUE(ok);
    std::istringstream dv(devs);
    int checked = 0;
    while (dv >> kind) {
        int r, k = 0;
        double d;
        if (kind == "mag")
            dv >> r >> k >> d;
        else
            dv >> r >> d;
        ++checked;
        if (kind == "eo" && (r == 65 || r == 66))
            continue;
        EXPECT_LT(std::fabs(d), 0.05) << kind << " " << r << " " << k;
    }
    EXPECT_EQ(checked, 24 + 9);
}

}  // namespace
