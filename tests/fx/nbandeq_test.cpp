#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fx/NBandEQ.h"
#include "fx_test_util.h"

using namespace fx_test;

namespace {

const float kBandFreqs[] = {200, 500, 1000, 2000, 3000, 4500, 8000, 0};

struct Reference {
    std::vector<double> widths, db;
};

// Asks the scipy script for the band widths and the cascade's response.
Reference reference(unsigned rate, const std::vector<float>& centres, const std::vector<float>& gains,
                    const std::vector<double>& at)
{
    auto join = [](const auto& v) {
        std::ostringstream s;
        s.precision(10);
        for (size_t i = 0; i < v.size(); ++i)
            s << (i ? "," : "") << v[i];
        return s.str();
    };
    const std::string cmd = std::string(LUMORA_PYTHON) + " " + LUMORA_SOURCE_DIR +
                            "/tests/fx/eq_reference.py " + std::to_string(rate) + " " + join(centres) +
                            " " + join(gains) + " " + join(at);
    Reference r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        double v;
        if (std::sscanf(line, "width %lf", &v) == 1)
            r.widths.push_back(v);
        else if (std::sscanf(line, "db %lf", &v) == 1)
            r.db.push_back(v);
    }
    pclose(p);
    return r;
}

// Magnitude response in dB of the equaliser's left channel at `at`, from its impulse response.
std::vector<double> measured(NBandEQ& eq, unsigned rate, const std::vector<double>& at)
{
    const unsigned n = rate;  // one second: every band has long decayed
    std::vector<float> in(2 * size_t(n), 0.0f), out(2 * size_t(n));
    in[0] = 1.0f;
    EXPECT_TRUE(eq.process(in.data(), out.data(), n));
    std::vector<double> db;
    for (double f : at) {
        std::complex<double> s = 0.0;
        const double w = -2.0 * kPi * f / rate;
        for (unsigned i = 0; i < n; ++i)
            s += double(out[2 * i]) * std::polar(1.0, w * i);
        db.push_back(20.0 * std::log10(std::abs(s)));
    }
    return db;
}

}  // namespace

TEST(NBandEQ, BandWidthsReachToTheNextCentre)
{
    NBandEQ eq(48000, kBandFreqs);
    ASSERT_EQ(7u, eq.bandCount());
    const float widths[] = {1.3219f, 1.0f, 1.0f, 0.5850f, 0.5850f, 0.8301f, 1.3219f};
    for (unsigned j = 0; j < 7; ++j)
        EXPECT_NEAR(widths[j], eq.bandOctaves(j), 1e-4) << "band " << j;

    // A next value that is not higher: the band reaches to 20 kHz.
    const float falling[] = {1000, 500, 0};
    NBandEQ down(48000, falling);
    ASSERT_EQ(2u, down.bandCount());
    EXPECT_NEAR(4.3219f, down.bandOctaves(0), 1e-4);
    EXPECT_NEAR(5.3219f, down.bandOctaves(1), 1e-4);
}

TEST(NBandEQ, GainsAndIndicesBeyondTheBands)
{
    NBandEQ eq(48000, kBandFreqs);
    eq.setGainDb(3, -4.5f);
    EXPECT_EQ(-4.5f, eq.getBandDb(3));
    eq.setGainDb(7, 3.0f);
    for (unsigned j = 0; j < 7; ++j)
        EXPECT_EQ(j == 3 ? -4.5f : 0.0f, eq.getBandDb(j));
    EXPECT_EQ(0.0f, eq.getBandDb(7));
}

// No bands: an empty list, or no terminator among the first 1,024 values.
TEST(NBandEQ, NoBandsWritesNothing)
{
    const float empty[] = {0};
    std::vector<float> unterminated(2000, 440.0f);
    NBandEQ a(48000, empty), b(48000, unterminated.data()), c(48000, nullptr);
    std::vector<float> in = stereo_noise(64, 0.5), out(128, 9.0f);
    for (NBandEQ* eq : {&a, &b, &c}) {
        eq->enabled = true;
        EXPECT_EQ(0u, eq->bandCount());
        EXPECT_FALSE(eq->process(in.data(), out.data(), 64));
    }
    for (float v : out)
        ASSERT_EQ(9.0f, v);
}

// Disabled, the bands leave the buffer as it is.
TEST(NBandEQ, DisabledLeavesTheOutputUntouched)
{
    NBandEQ eq(48000, kBandFreqs);
    eq.setGainDb(0, 6.0f);
    std::vector<float> in = stereo_noise(64, 0.5), out(128, 9.0f);
    EXPECT_FALSE(eq.process(in.data(), out.data(), 64));
    for (float v : out)
        ASSERT_EQ(9.0f, v);
    eq.enabled = true;
    EXPECT_TRUE(eq.process(in.data(), out.data(), 64));
    eq.enabled = false;
    std::vector<float> again(128, 9.0f);
    EXPECT_FALSE(eq.process(in.data(), again.data(), 64));
    for (float v : again)
        ASSERT_EQ(9.0f, v);
}

// The cascade's response against scipy's evaluation of the cookbook peaking filters, within
// 0.05 dB, at the band centres, between them and at the edges of the range.
TEST(NBandEQ, ResponseMatchesTheCookbookCascade)
{
    const std::vector<float> centres(std::begin(kBandFreqs), std::end(kBandFreqs) - 1);
    const struct {
        unsigned rate;
        std::vector<float> gains;
    } cases[] = {
        {48000, {6, -3, 0, 4.5, -12, 2, 9}},
        {44100, {-12, 12, -12, 12, -12, 12, -12}},
        {96000, {3, 3, 3, 3, 3, 3, 3}},
        {22050, {-6, 0, 6, 0, -6, 0, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        std::vector<double> at = {20, 50, 100, 200, 350, 500, 700, 1000, 1500, 2000,
                                  2500, 3000, 3700, 4500, 6000, 8000, 10000};
        for (double f : {12000.0, 16000.0, 20000.0})
            if (f < 0.45 * c.rate)
                at.push_back(f);

        NBandEQ eq(c.rate, kBandFreqs);
        eq.enabled = true;
        for (unsigned j = 0; j < c.gains.size(); ++j)
            eq.setGainDb(j, c.gains[j]);
        const Reference ref = reference(c.rate, centres, c.gains, at);
        ASSERT_EQ(7u, ref.widths.size()) << "reference script failed";
        ASSERT_EQ(at.size(), ref.db.size());
        for (unsigned j = 0; j < 7; ++j)
            EXPECT_NEAR(ref.widths[j], eq.bandOctaves(j), 1e-5) << "band " << j;

        const std::vector<double> got = measured(eq, c.rate, at);
        for (size_t k = 0; k < at.size(); ++k)
            EXPECT_NEAR(ref.db[k], got[k], 0.05) << at[k] << " Hz";
    }
}

// One pass over the bands (and the chain's shelf as a tail) gives what each band's own filter gives
// in turn: bit for bit while no band sits at 0 dB; where bands are at 0 dB (passed over, also
// when a band moves to or from 0 dB in mid-stream), within rounding far below a float's
// resolution. Blocks of every length, in place and not, the tail on, at 0 dB, off or absent.
TEST(NBandEQ, OnePassMatchesTheBandsInTurn)
{
    enum Tail { kNoTail, kShelf, kFlatShelf, kShelfOff };
    const struct {
        unsigned rate;
        std::vector<std::vector<float>> gains;  // one set per segment of the signal
        Tail tail;
        unsigned block;
        bool in_place;
    } cases[] = {
        {48000, {{6, -3, 2, 4.5, -12, 2, 9}}, kNoTail, 512, false},
        {44100, {{-12, 12, -12, 12, -12, 12, -12}}, kShelf, 1, true},
        {22050, {{3, 3, 3, 3, 3, 3, 3}, {-2, 1, -1, 2, -3, 4, -5}}, kShelfOff, 333, true},
        {48000, {{1, -2, 0, 0, 1, -2, 1}}, kShelf, 256, true},
        {96000, {{0, 0, 0, 0, 0, 0, 0}}, kFlatShelf, 64, false},
        {48000, {{6, 0, -4, 0, 3, 0, 2}, {0, 5, 0, -3, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, {6, 6, 0, 0, -6, 0, 1}},
         kShelf, 100, true},
        {44100, {{0, 0, 0, 0, 0, 0, 0}, {9, 0, 0, 0, 0, 0, 0}}, kNoTail, 7, false},
        // Twenty bands and the tail: more sections than one pass looks at together.
        {48000, {{1, -1, 2, -2, 3, -3, 0, 1, -1, 2, -2, 3, -3, 0, 1, -1, 2, -2, 3, -3}}, kShelf, 256, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, block " << c.block << ", tail " << c.tail);
        const unsigned count = unsigned(c.gains[0].size());
        std::vector<float> centres(std::begin(kBandFreqs), std::end(kBandFreqs));
        if (count != 7) {
            centres.clear();
            for (unsigned j = 0; j < count; ++j)
                centres.push_back(100.0f * std::pow(1.3f, float(j)));
            centres.push_back(0.0f);
        }
        NBandEQ eq(c.rate, centres.data());
        ASSERT_EQ(count, eq.bandCount());
        eq.enabled = true;
        // The reference: each band's own filter over the whole block, in turn.
        std::vector<kit::Filter> bands;
        for (unsigned j = 0; j < count; ++j) {
            bands.emplace_back(kit::Filter::Type::Parametric, c.rate);
            bands[j].frequency = centres[j];
            bands[j].octave = eq.bandOctaves(j);
            bands[j].enabled = true;
        }
        kit::Filter shelf(kit::Filter::Type::HighShelf, c.rate), ref_shelf(kit::Filter::Type::HighShelf, c.rate);
        for (kit::Filter* f : {&shelf, &ref_shelf}) {
            f->frequency = 12000.0f;
            f->slope = 0.7f;
            f->decibel = c.tail == kFlatShelf ? 0.0f : 4.0f;
            f->enabled = c.tail != kShelfOff;
        }
        const bool zero_db = c.tail == kFlatShelf || std::any_of(c.gains.begin(), c.gains.end(), [](const auto& g) {
                                 return std::find(g.begin(), g.end(), 0.0f) != g.end();
                             });

        const unsigned frames = unsigned(c.gains.size()) * 3000;
        std::vector<float> in = stereo_noise(frames, 0.5, 77);
        // A stretch of digital silence: what is left in a band's memory must not linger.
        std::fill(in.begin() + 2 * 1000, in.begin() + 2 * 1400, 0.0f);
        std::vector<float> got(in.size()), ref = in;
        for (unsigned done = 0; done < frames; done += c.block) {
            const unsigned n = std::min(c.block, frames - done);
            const auto& g = c.gains[done / 3000];
            for (unsigned j = 0; j < count; ++j) {
                eq.setGainDb(j, g[j]);
                bands[j].decibel = g[j];
            }
            float* src = in.data() + 2 * size_t(done);
            float* dst = got.data() + 2 * size_t(done);
            if (c.in_place) {
                std::copy(src, src + 2 * n, dst);
                src = dst;
            }
            ASSERT_TRUE(eq.processWithTail(src, dst, n, c.tail == kNoTail ? nullptr : &shelf));
            float* r = ref.data() + 2 * size_t(done);
            for (auto& b : bands)
                b.process(r, r, n);
            if (c.tail != kNoTail)
                ref_shelf.process(r, r, n);
        }
        double worst = 0.0;
        for (size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, double(std::fabs(got[i] - ref[i])));
        if (zero_db)
            EXPECT_LT(worst, 1e-9 * peak(ref.data(), ref.size()));
        else
            EXPECT_EQ(0.0, worst);
    }
}


// The cascade on its own, both its paths over the same input: each must give the bits of the
// sections' own filters run in turn, for every chain length the vectors split differently (a
// whole wavefront, one and a remainder, less than one), for blocks shorter than the wavefront's
// fill, odd ones, in place or not, with a disabled section in the chain and gains that move
// between blocks so memories carry from one block to the next.
TEST(FilterCascade, BothPathsGiveTheSectionsInTurn)
{
    const unsigned kBlocks[] = {1, 7, 13, 64, 333};
    const unsigned frames = 1500;
    const std::vector<float> in = stereo_noise(frames, 0.5, 31);
    for (unsigned count = 1; count <= 9; ++count)
        for (unsigned block : kBlocks)
            for (bool in_place : {false, true}) {
                SCOPED_TRACE(testing::Message() << count << " sections, block " << block
                                                << (in_place ? ", in place" : ""));
                std::vector<kit::Filter> ref, mine;
                for (unsigned j = 0; j < count; ++j) {
                    const auto type = j % 3 == 2 ? kit::Filter::Type::HighShelf : kit::Filter::Type::Parametric;
                    for (auto* set : {&ref, &mine}) {
                        set->emplace_back(type, 48000);
                        set->back().frequency = 80.0f * std::pow(1.9f, float(j));
                        set->back().octave = 0.7f;
                        set->back().enabled = !(count >= 5 && j == 3);
                    }
                }
                std::vector<kit::Filter*> sections;
                for (auto& f : mine)
                    sections.push_back(&f);
                FilterCascade plain(count), wide(count);
                plain.setWide(false);
                ASSERT_FALSE(plain.wide());

                std::vector<float> want = in, got_plain(in.size()), got_wide(in.size());
                for (unsigned done = 0, b = 0; done < frames; done += block, ++b) {
                    const unsigned n = std::min(block, frames - done);
                    for (unsigned j = 0; j < count; ++j)
                        ref[j].decibel = mine[j].decibel = float((j + b / 8) % 5) * 2.5f - 6.0f + 0.5f;
                    float* r = want.data() + 2 * size_t(done);
                    for (auto& f : ref)
                        f.process(r, r, n);
                    for (auto [cascade, out] : {std::pair{&plain, &got_plain}, std::pair{&wide, &got_wide}}) {
                        const float* src = in.data() + 2 * size_t(done);
                        float* dst = out->data() + 2 * size_t(done);
                        if (in_place) {
                            std::copy(src, src + 2 * n, dst);
                            src = dst;
                        }
                        ASSERT_TRUE(cascade->process(sections.data(), count, src, dst, n));
                    }
                }
                EXPECT_EQ(0, std::memcmp(want.data(), got_plain.data(), want.size() * sizeof(float)));
                EXPECT_EQ(0, std::memcmp(want.data(), got_wide.data(), want.size() * sizeof(float)));
            }
}
