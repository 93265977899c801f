#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/lumora-analyze/analysis_run.h"
#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "support/python.h"
#include "vocoder/analyzer.h"
#include "vocoder/declip.h"
#include "vocoder/kesh_util.h"

namespace {

struct ScratchDeleter {
    void operator()(declip_scratch* s) const { declip_scratch_destroy(s); }
};
using Scratch = std::unique_ptr<declip_scratch, ScratchDeleter>;

// One declipper run: the long frame, the hop's frame as the analyzer passes it (the long frame's
// last frame_len samples) and what came back.
struct DeclipRun {
    std::vector<float> x, in, out;
    int h = 0;
    float indicator = 0.0f;
    Scratch scratch;

    DeclipRun(std::vector<float> long_frame, int frame_len, float period) : x(std::move(long_frame))
    {
        const int n = static_cast<int>(x.size());
        h = n - frame_len;
        in.assign(x.end() - frame_len, x.end());
        out = in;
        scratch.reset(declip_scratch_init(n));
        indicator = declip_signal(scratch.get(), x.data(), n, out.data(), frame_len, period);
    }
    bool reliable(int i) const { return scratch->extended[i] != 0; }
};

constexpr double kClipF0 = 200.0;

// A 200 Hz sine of amplitude 1.2 over n samples, its last sample on a zero crossing.
std::vector<float> loud_sine(int rate, int n)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[i] = static_cast<float>(1.2 * std::sin(2.0 * M_PI * kClipF0 * (i - (n - 1)) / rate));
    return x;
}

std::vector<float> clipped(std::vector<float> x, float lo, float hi)
{
    for (float& v : x)
        v = std::clamp(v, lo, hi);
    return x;
}

// Maximal runs [first, last] of samples where pred(i) holds.
std::vector<std::pair<int, int>> runs_where(int n, const std::function<bool(int)>& pred)
{
    std::vector<std::pair<int, int>> r;
    for (int i = 0; i < n; ++i) {
        if (!pred(i))
            continue;
        int j = i;
        while (j + 1 < n && pred(j + 1))
            ++j;
        r.emplace_back(i, j);
        i = j;
    }
    return r;
}

struct Sizes {
    int frame_len, span;
};

Sizes sizes(int rate)
{
    ::setup* s = engine_test::make_setup(rate);
    Sizes z{s->frame_len, s->span};
    std::free(s);
    return z;
}

}  // namespace

// The declipper over its cases: a quiet frame passes untouched, every clipped top of a loud sine
// is marked and rebuilt closer to the sine, a run to the end of a voiced frame continues the last
// period (and stays as it is on an unvoiced hop), clipping on either half alone gives one
// indicator, and a frame with nothing small declips with an infinite or not-a-number indicator.
TEST(Declip, Cases)
{
    struct Case {
        std::string name;
        std::function<void()> run;
    };
    std::vector<Case> cases;

    cases.push_back({"frame within ±0.5 is left bit for bit", [] {
        const Sizes z = sizes(44100);
        std::mt19937 g(5);
        std::uniform_real_distribution<float> u(-0.5f, 0.4999f);
        std::vector<float> x(static_cast<size_t>(z.span));
        for (float& v : x)
            v = u(g);
        x[700] = -0.5f;  // the lower edge counts as small
        DeclipRun r(x, z.frame_len, 220.5f);
        EXPECT_EQ(r.indicator, 0.0f);
        EXPECT_EQ(std::memcmp(r.out.data(), r.in.data(), sizeof(float) * r.out.size()), 0);
    }});

    for (int rate : {44100, 48000}) {
        cases.push_back({"clipped sine at " + std::to_string(rate) + " Hz", [rate] {
            const Sizes z = sizes(rate);
            const std::vector<float> truth = loud_sine(rate, z.span);
            DeclipRun r(clipped(truth, -0.95f, 0.95f), z.frame_len, static_cast<float>(rate / kClipF0));
            EXPECT_GE(r.indicator, 0.5f);
            const auto tops = runs_where(z.span, [&](int i) { return std::fabs(r.x[i]) >= 0.95f; });
            const auto repaired = runs_where(z.span, [&](int i) { return !r.reliable(i); });
            int checked = 0;
            for (const auto& [a, b] : tops) {
                if (a <= r.h)
                    continue;  // starts before the frame: repaired only in part
                // The whole flat top lies inside one unreliable run, which the spline replaced.
                const auto it = std::find_if(repaired.begin(), repaired.end(),
                                             [&](const auto& q) { return q.first <= a && b <= q.second; });
                ASSERT_NE(it, repaired.end()) << "top " << a << "…" << b << " not marked";
                double before = 0.0, after = 0.0;
                for (int i = it->first; i <= it->second; ++i) {
                    before = std::max(before, std::fabs(double(r.x[i]) - truth[i]));
                    after = std::max(after, std::fabs(double(r.out[i - r.h]) - truth[i]));
                }
                std::printf("[declip] %d Hz, top %d…%d (repaired %d…%d): max error %.4f before, %.4f after\n",
                            rate, a, b, it->first, it->second, before, after);
                EXPECT_LT(after, before) << "top " << a;
                ++checked;
            }
            EXPECT_GE(checked, 4);
        }});
    }

    // The run 813 … 1535 lasts to the end of the long frame; the last reliable sample is 812, so
    // e = 812 − 512 = 300 in the frame.
    for (float period : {100.0f, 0.0f}) {
        cases.push_back({period > 0 ? "periodic tail, voiced" : "periodic tail, unvoiced", [period] {
            const Sizes z = sizes(44100);
            ASSERT_EQ(z.span - z.frame_len, 512);
            std::vector<float> x(static_cast<size_t>(z.span));
            for (int i = 0; i < 811; ++i)  // no period here: the copy is what makes it periodic
                x[i] = static_cast<float>(0.45 * std::sin(2.0 * M_PI * i / 87.0) + 0.2 * std::sin(0.37 * i));
            x[811] = 0.2f;
            x[812] = 0.7f;  // entered less steeply than it rose: 812 stays reliable
            for (int i = 813; i < z.span; ++i)
                x[i] = 0.95f;
            DeclipRun r(x, z.frame_len, period);
            const int e = 300;
            ASSERT_TRUE(r.reliable(812));
            ASSERT_FALSE(r.reliable(813));
            if (period == 0.0f) {
                EXPECT_EQ(std::memcmp(r.out.data(), r.in.data(), sizeof(float) * r.out.size()), 0);
                return;
            }
            std::vector<float> want = r.in;
            for (int k = e - 40; k < e; ++k) {
                const float w = static_cast<float>(k - (e - 40)) * 0.025f;
                want[k] = r.in[k] * (1.0f - w) + r.in[k - 100] * w;
            }
            for (int k = e; k < z.frame_len; ++k)
                want[k] = want[k - 100];
            for (int k = 0; k < z.frame_len; ++k)
                ASSERT_FLOAT_EQ(r.out[k], want[k]) << k;
            EXPECT_EQ(std::memcmp(r.out.data(), r.in.data(), sizeof(float) * (e - 40)), 0);
        }});
    }

    // Clipping on one half only: at 0.95 and at exactly full scale, whose positive tops land in
    // the histogram's top bin.
    for (float level : {0.95f, 1.0f}) {
        cases.push_back({"one-sided clipping at " + std::to_string(level), [level] {
            const Sizes z = sizes(48000);
            const std::vector<float> s = loud_sine(48000, z.span);
            std::vector<float> mirror(s.size());
            std::transform(s.begin(), s.end(), mirror.begin(), [](float v) { return -v; });
            const float up = compute_amp_histogram(clipped(s, -2.0f, level).data(), z.span);
            const float down = compute_amp_histogram(clipped(mirror, -level, 2.0f).data(), z.span);
            EXPECT_GT(up, 0.5f);
            EXPECT_EQ(up, down);
        }});
    }

    // Nothing between −0.5 and 0.5: infinite with large samples, not a number with none counted
    // (all at 1.1 or beyond). Either way the flags are set, i.e. the declipper ran.
    for (float level : {0.9f, 1.5f}) {
        cases.push_back({"no small sample, level " + std::to_string(level), [level] {
            const Sizes z = sizes(44100);
            std::vector<float> x(static_cast<size_t>(z.span), level);
            DeclipRun r(x, z.frame_len, 200.0f);
            if (level < 1.1f)
                EXPECT_TRUE(std::isinf(r.indicator));
            else
                EXPECT_TRUE(std::isnan(r.indicator));
            EXPECT_EQ(r.scratch->marks[10], 0);
            EXPECT_EQ(r.out, r.in);  // a run from the first sample on is left as it is
        }});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// A voice driven far into a hard clip leaves long flat tops entered by steep edges, and a spline
// through those edges alone rose to several times the clip level (up to +17 dBFS on speech driven
// 12 dB into the clip). Every rebuilt top stays within 1.5 times the clip level, and still rises
// over it.
TEST(Declip, RebuiltTopsStayNearTheClipLevel)
{
    for (int rate : {44100, 48000}) {
        const Sizes z = sizes(rate);
        for (double f0 : {110.0, 220.0, 330.0}) {
            for (double drive : {2.0, 4.0, 8.0}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, f0 " << f0 << ", drive " << drive);
                std::vector<float> x(static_cast<size_t>(z.span));
                for (int i = 0; i < z.span; ++i) {
                    const double p = 2.0 * M_PI * f0 * i / rate;
                    x[i] = static_cast<float>(drive * (std::sin(p) + 0.2 * std::sin(3.0 * p + 0.5)));
                }
                DeclipRun r(clipped(x, -1.0f, 1.0f), z.frame_len, static_cast<float>(rate / f0));
                ASSERT_GE(r.indicator, 0.5f);
                float top = 0.0f;
                for (float v : r.out)
                    top = std::max(top, std::fabs(v));
                std::printf("[declip] %d Hz, f0 %.0f, drive %.0f: rebuilt peak %.2f\n", rate, f0, drive, top);
                EXPECT_LE(top, 1.5f + 1e-5f);
                EXPECT_GT(top, 1.0f);
            }
        }
    }
}

// A bright voice driven into a hard clip is nearly square: its edges leave so few reliable samples
// between a positive top and the next negative one that the two ran together, and a spline
// through a whole period turned a top to the other sign. The rebuilt voice flickered by 17 dB from
// hop to hop, and a drive after it clicked. A top is rebuilt on its own side, every hop.
TEST(Declip, ClippedTopsKeepTheirSign)
{
    for (int rate : {44100, 48000}) {
        const Sizes z = sizes(rate);
        for (double f0 : {82.0, 164.5, 247.0}) {
            for (double offset : {0.0, 0.25, 0.5, 0.75})
            for (double drive : {4.8, 9.6, 19.2}) {
                std::vector<float> x(static_cast<size_t>(z.span));
                for (int i = 0; i < z.span; ++i) {
                    // A sawtooth's first 3 kHz, driven 18 dB into the clip.
                    const double p = 2.0 * M_PI * f0 * (i + offset) / rate;
                    double v = 0.0;
                    for (int k = 1; k * f0 < 3000.0; ++k)
                        v += std::sin(k * p) / k;
                    x[i] = static_cast<float>(drive * v);
                }
                DeclipRun r(clipped(x, -1.0f, 1.0f), z.frame_len, static_cast<float>(rate / f0));
                ASSERT_GE(r.indicator, 0.5f);
                int flipped = 0;
                for (size_t j = 0; j < r.out.size(); ++j)
                    flipped += std::fabs(r.in[j]) > 0.8f && r.in[j] * r.out[j] < 0.0f;
                EXPECT_EQ(flipped, 0) << rate << " Hz, f0 " << f0 << ", offset " << offset << ", drive " << drive;
            }
        }
    }
}

// A sawtooth driven into a hard clip falls from one clipped top straight to the other: a run
// entered so has no clean edge leading in. Its slope ends at its zero crossing, so the ramps stay
// reliable (at most the one sample of each fall on the run's side is marked) and the frame keeps
// the sawtooth, with no offset; on a high note and a low one, rising and falling.
TEST(Declip, ClippedSawtoothKeepsItsRamps)
{
    const int rate = 24000;
    const Sizes z = sizes(rate);
    for (double f0 : {932.0, 233.0}) {
        for (double sign : {1.0, -1.0}) {
            SCOPED_TRACE(testing::Message() << "f0 " << f0 << ", sign " << sign);
            // Its reset falls over two samples, as a band-limited one does: a sample lies between the tops.
            const double fall = 2.0 * f0 / rate;
            std::vector<float> x(static_cast<size_t>(z.span));
            for (int i = 0; i < z.span; ++i) {
                const double phase = std::fmod(f0 * i / rate + 0.3, 1.0);
                const double saw = phase < 1.0 - fall ? 2.0 * phase / (1.0 - fall) - 1.0 : 1.0 - 2.0 * (phase - 1.0 + fall) / fall;
                x[i] = static_cast<float>(sign * 1.9 * saw);
            }
            DeclipRun r(clipped(x, -1.0f, 1.0f), z.frame_len, static_cast<float>(rate / f0));
            ASSERT_GE(r.indicator, 0.5f);
            int marked = 0, small = 0;
            for (int i = 0; i < z.span; ++i) {
                if (std::fabs(r.x[i]) < 0.5f) {
                    ++small;
                    marked += !r.reliable(i);
                }
            }
            double mean = 0.0;
            for (float v : r.out)
                mean += v;
            mean /= z.frame_len;
            std::printf("[declip] clipped sawtooth %.0f Hz, sign %+.0f: %d of %d ramp samples marked, mean %.3f\n",
                        f0, sign, marked, small, mean);
            EXPECT_LE(marked, static_cast<int>(std::ceil(z.span * f0 / rate)));
            EXPECT_LT(std::fabs(mean), 0.1);
        }
    }
}

// A low voice driven into a hard clip: a long frame takes in two or three of its pulses, and the
// indicator wavers around 0.5 from hop to hop (0.34 to 0.63 here). Hops under 0.5 were left as
// received between repaired ones, and the time-domain shifter played their raw corners among
// rebuilt tops (a click on a clipped D2). Declipping holds over the voice, and lets go once it is
// no longer clipped.
TEST(Declip, ClippedVoiceDeclipsEveryHop)
{
    const int rate = 22050;
    ::setup* s = engine_test::make_setup(rate);
    const int span = s->span, frame_len = s->frame_len, hop = s->hop;
    std::free(s);
    const double f0 = 73.4;
    auto voice = [&](double drive, int n) {
        // Each period a formant at 700 Hz rings out over 3 ms.
        std::vector<float> x(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const double age = std::fmod(f0 * i / rate, 1.0) / f0;
            x[i] = static_cast<float>(drive * std::exp(-age / 0.003) * std::sin(2.0 * M_PI * 700.0 * age));
        }
        return x;
    };
    std::vector<float> x = clipped(voice(4.0, rate), -1.0f, 1.0f);
    const std::vector<float> quiet = voice(0.9, rate / 2);
    const int loud_end = static_cast<int>(x.size());
    x.insert(x.end(), quiet.begin(), quiet.end());
    Scratch scratch(declip_scratch_init(span));
    std::vector<float> out(static_cast<size_t>(frame_len));
    int loud = 0, loud_declipped = 0, quiet_hops = 0, quiet_kept = 0;
    float lowest = INFINITY;
    for (int end = span; end <= static_cast<int>(x.size()); end += hop) {
        const float* f = x.data() + end - span;
        std::copy(f + span - frame_len, f + span, out.begin());
        const float indicator = compute_amp_histogram(f, span);
        const float got = declip_signal(scratch.get(), f, span, out.data(), frame_len, static_cast<float>(rate / f0));
        const bool kept = std::equal(out.begin(), out.end(), f + span - frame_len);
        if (end <= loud_end) {
            ++loud;
            lowest = std::min(lowest, indicator);
            loud_declipped += got >= 0.5f && !kept;
        } else if (end - span >= loud_end) {
            ++quiet_hops;
            quiet_kept += got < 0.5f && kept;
        }
    }
    std::printf("[declip] clipped D2: %d of %d hops declipped (indicator down to %.2f); quiet after it: %d of %d "
                "kept\n", loud_declipped, loud, lowest, quiet_kept, quiet_hops);
    EXPECT_LT(lowest, 0.45f);  // the voice does waver under the threshold
    EXPECT_EQ(loud_declipped, loud);
    EXPECT_GT(quiet_hops, 5);
    EXPECT_EQ(quiet_kept, quiet_hops);
}

// The indicator counted four samples at a time equals the per-sample histogram: samples on every
// bin edge and just beside it, beyond the outer bins, infinite and not a number, at every length
// around the lane width.
TEST(Declip, HistogramSameAsPerSampleBins)
{
    auto plain = [](const std::vector<float>& x) {
        int bins[21] = {};
        for (float s : x) {
            const float v = 10.0f * s + 10.0f;
            if (v > -1.0f && v < 21.0f)
                ++bins[static_cast<int>(v)];
        }
        int large = 0, small = 0;
        for (int k = 0; k < 21; ++k)
            (k >= 5 && k <= 14 ? small : large) += bins[k];
        return small > 0 ? static_cast<float>(large) / static_cast<float>(small)
                         : (large > 0 ? INFINITY : std::nanf(""));
    };
    std::vector<float> pool;
    for (int k = -12; k <= 12; ++k) {
        const float edge = static_cast<float>(k) / 10.0f;
        pool.insert(pool.end(), {edge, std::nextafter(edge, -2.0f), std::nextafter(edge, 2.0f)});
    }
    pool.insert(pool.end(), {INFINITY, -INFINITY, std::nanf(""), 0.0f, -0.0f});
    std::mt19937 g(3);
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
    const bool wide = kesh_util_use_wide_lanes(true);
    for (bool on : {true, false}) {
        kesh_util_use_wide_lanes(on);
        for (int n = 1; n <= 40; ++n)
            for (int trial = 0; trial < 20; ++trial) {
                std::vector<float> x(static_cast<size_t>(n));
                for (float& v : x)
                    v = pool[pick(g)];
                const float want = plain(x);
                const float got = compute_amp_histogram(x.data(), n);
                if (std::isnan(want))
                    EXPECT_TRUE(std::isnan(got)) << n;
                else
                    EXPECT_EQ(got, want) << n;
            }
    }
    kesh_util_use_wide_lanes(wide);
}

// Every float within 300 steps of each bin edge that decides large or small (−1.1, −0.5, 0.5 and
// 1.1, where 10·x + 10 rounds onto the edge) lands where the per-sample position puts it, alone,
// four and eight at a time (with a tail), on the eight-lane path and the four-lane one.
TEST(Declip, HistogramEdgesToTheLastBit)
{
    const bool wide = kesh_util_use_wide_lanes(true);
    for (bool on : {true, false}) {
        kesh_util_use_wide_lanes(on);
        auto want = [](float s) {  // 1 large, 0 small, NaN in no bin
            const float v = 10.0f * s + 10.0f;
            if (!(v > -1.0f && v < 21.0f))
                return std::nanf("");
            return v >= 5.0f && v < 15.0f ? 0.0f : INFINITY;
        };
        for (float edge : {-1.1f, -0.5f, 0.5f, 1.1f}) {
            float s = edge;
            for (int k = 0; k < 300; ++k)
                s = std::nextafter(s, -2.0f);
            for (int k = 0; k <= 600; ++k, s = std::nextafter(s, 2.0f)) {
                const float many[13] = {s, s, s, s, s, s, s, s, s, s, s, s, s};
                for (int n : {1, 4, 8, 13}) {
                    const float got = compute_amp_histogram(many, n);
                    const float w = want(s);
                    if (std::isnan(w))
                        ASSERT_TRUE(std::isnan(got)) << std::hexfloat << s << " n " << n;
                    else
                        ASSERT_EQ(got, w) << std::hexfloat << s << " n " << n;
                }
            }
        }
    }
    kesh_util_use_wide_lanes(wide);
}

// The spline against scipy's natural cubic spline: compute_splines on its own, and the values the
// declipper writes over each clipped top (through the two samples on each side of the run).
TEST(Declip, SplineMatchesScipy)
{
    struct Fit {
        float kx[4], ky[4];
        std::vector<float> t, got;
    };
    std::vector<Fit> fits;
    std::mt19937 g(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int k = 0; k < 6; ++k) {
        Fit f;
        const float gap = 3.0f + 20.0f * static_cast<float>(k);
        const float x0 = 100.0f * static_cast<float>(k);
        const float xs[4] = {x0, x0 + 1.0f, x0 + 1.0f + gap, x0 + 2.0f + gap};
        for (int i = 0; i < 4; ++i) {
            f.kx[i] = xs[i];
            f.ky[i] = u(g);
        }
        const declip_spline s = compute_splines(f.kx, f.ky);
        for (float t = f.kx[0]; t <= f.kx[3]; t += 0.5f) {
            f.t.push_back(t);
            f.got.push_back(declip_spline_value(s, t));
        }
        fits.push_back(f);
    }
    // Step 6 inside the declipper: every rebuilt top of the clipped sine.
    const Sizes z = sizes(44100);
    DeclipRun r(clipped(loud_sine(44100, z.span), -0.95f, 0.95f), z.frame_len, 44100.0f / 200.0f);
    int tops = 0;
    for (const auto& [a, b] : runs_where(z.span, [&](int i) { return !r.reliable(i); })) {
        if (a - 1 <= r.h || b + 2 >= z.span)
            continue;
        ASSERT_TRUE(r.reliable(b + 1) && r.reliable(b + 2));
        Fit f;
        const int m = a - 1, B = b + 1;
        const int xs[4] = {m - 1, m, B, B + 1};
        for (int i = 0; i < 4; ++i) {
            f.kx[i] = static_cast<float>(xs[i]);
            f.ky[i] = r.x[xs[i]];
        }
        for (int j = m + 1; j <= B; ++j) {
            f.t.push_back(static_cast<float>(j));
            f.got.push_back(r.out[j - r.h]);
        }
        fits.push_back(f);
        ++tops;
    }
    EXPECT_GE(tops, 4);

    std::ostringstream in;
    in.precision(9);
    for (const Fit& f : fits) {
        for (float v : f.kx)
            in << v << ' ';
        for (float v : f.ky)
            in << v << ' ';
        for (float t : f.t)
            in << t << ' ';
        in << '\n';
    }
    bool ran = false;
    const std::string out = lumora_test::run_python("tests/engine/spline_ref.py", "", in.str(), &ran);
    ASSERT_TRUE(ran);
    std::istringstream lines(out);
    for (size_t k = 0; k < fits.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "fit " << k);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream vals(line);
        for (size_t i = 0; i < fits[k].t.size(); ++i) {
            double want = 0.0;
            ASSERT_TRUE(vals >> want);
            EXPECT_NEAR(fits[k].got[i], want, 1e-5) << "at " << fits[k].t[i];
        }
    }
}

// In the analysis hop: a clipped voiced take is repaired before the spectrum is taken, the
// caller's frame holds the repaired samples, and the levels stay those of the input as received.
// Pitch-only hops end before declipping.
TEST(Declip, AnalyzerRepairsTheFrame)
{
    for (int rate : {44100, 48000}) {
        SCOPED_TRACE(rate);
        analysis_run::Engine e(rate);
        ASSERT_TRUE(e.ok());
        analyzer_set_compute_vtf(e.an, 1);
        std::vector<float> x(static_cast<size_t>(rate / 2));
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = std::clamp(static_cast<float>(1.2 * std::sin(2.0 * M_PI * kClipF0 * i / rate) +
                                                 0.1 * std::sin(2.0 * M_PI * 3 * kClipF0 * i / rate)),
                              -0.95f, 0.95f);
        Scratch own(declip_scratch_init(e.s->span));
        std::vector<float> want(static_cast<size_t>(e.s->frame_len));
        long repaired = 0;
        e.run(x.data(), static_cast<long>(x.size()), [&](long k, const analysis_frame* fr) {
            if (k < 4)
                return;
            ASSERT_EQ(fr->voiced, 1);
            EXPECT_GE(fr->declip_ratio, 0.5f);
            std::copy(fr->long_frame + e.s->span - e.s->frame_len, fr->long_frame + e.s->span, want.begin());
            declip_signal(own.get(), fr->long_frame, e.s->span, want.data(), e.s->frame_len,
                          static_cast<float>(rate) / fr->f0);
            ASSERT_EQ(std::memcmp(want.data(), fr->frame, sizeof(float) * want.size()), 0);
            ASSERT_EQ(std::memcmp(e.frame.data(), fr->frame, sizeof(float) * want.size()), 0);
            EXPECT_FLOAT_EQ(fr->peak_sample, 0.95f);
            EXPECT_FLOAT_EQ(fr->min_sample, -0.95f);
            EXPECT_LT(fr->min_sample_declipped, -1.0f);
            // The upper half of the spectrum (mirrored before any noise reduction) is that of the
            // repaired frame.
            std::vector<float> mag(static_cast<size_t>(e.s->fft_len)), ph(mag.size());
            analyzer_compute_log_mag_and_phase(e.an->fft, e.an->windows, want.data(), mag.data(), ph.data(), 0);
            for (int i = e.s->frame_len + 1; i < e.s->fft_len; ++i)
                ASSERT_EQ(fr->magnitude_db[i], mag[i]) << i;
            ++repaired;
        });
        EXPECT_GT(repaired, 10);

        analyzer_set_pitch_only(e.an, 1);
        const float ratio = e.an->frame_out->declip_ratio;
        std::vector<float> lf(x.end() - e.s->span, x.end());
        std::vector<float> f(lf.end() - e.s->frame_len, lf.end());
        const std::vector<float> f_in = f;
        analyzer_analyze_audio_with_rms(e.an, lf.data(), f.data(), -3.0f);
        EXPECT_EQ(f, f_in);
        EXPECT_EQ(e.an->frame_out->declip_ratio, ratio);
    }
}
