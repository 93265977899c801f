#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/lumora-analyze/analysis_run.h"
#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "vocoder/analyzer.h"
#include "vocoder/inv_glot.h"
#include "vocoder/kesh_util.h"

namespace {

std::vector<std::vector<double>> number_lines(const std::string& text)
{
    std::vector<std::vector<double>> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::vector<double> v;
        double d;
        while (l >> d)
            v.push_back(d);
        lines.push_back(std::move(v));
    }
    return lines;
}

// Where glottal_signal[i] lies in the input, for the hop that ends at sample `end`: the signal is
// aligned with the long frame, fft_len/16 samples late.
long input_index(const setup* s, long end, int i) { return end - s->span + i - s->fft_len / 16; }

// The completed part of glottal_signal: samples the next hop's frame no longer adds to.
int completed(const setup* s) { return s->span + s->fft_len / 16 - s->fft_len / 4; }

}  // namespace

// Unvoiced hops overlap-add the Hann-windowed frames; with overlap 2 the periodic windows sum to 1,
// so the ring read back in line with the long frame is the input itself (in the completed part,
// and in the window-corrected rest as well). glottal_signal is written only on voiced hops.
TEST(GlottalSource, UnvoicedHopsRebuildTheInput)
{
    for (int rate : {22050, 44100, 48000}) {
        SCOPED_TRACE(rate);
        analysis_run::Engine e(rate);
        ASSERT_TRUE(e.ok());
        analyzer_set_compute_vtf(e.an, 1);
        analyzer_set_compute_glottal_signal(e.an, 1);
        analyzer_set_voiced_threshold(e.an, 1.5f);
        std::mt19937 g(static_cast<uint32_t>(rate));
        std::normal_distribution<float> nd(0.0f, 0.1f);
        std::vector<float> x(static_cast<size_t>(rate / 2));
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * i / rate)) + nd(g);
        const setup* s = e.s;
        std::vector<float> out(static_cast<size_t>(s->span));
        long checked = 0;
        e.run(x.data(), static_cast<long>(x.size()), [&](long k, const analysis_frame* fr) {
            ASSERT_EQ(fr->voiced, 0);
            if (k < 6)
                return;
            inv_glot_fill_buffer(e.an->inv_glot, out.data(), s->span, -e.an->inv_glot->fill_offset);
            const long end = k * s->hop;
            float peak = 0.0f, worst = 0.0f, worst_rest = 0.0f;
            for (int i = 0; i < s->span; ++i) {
                const long j = input_index(s, end, i);
                peak = std::max(peak, std::fabs(x[j]));
                const float err = std::fabs(out[i] - x[j]);
                float& w = i < completed(s) ? worst : worst_rest;
                w = std::max(w, err);
            }
            ASSERT_LE(worst, 1e-5f * peak) << "hop " << k;
            ASSERT_LE(worst_rest, 1e-4f * peak) << "hop " << k;
            ++checked;
        });
        EXPECT_GT(checked, 10);
        EXPECT_TRUE(std::all_of(e.an->frame_out->glottal_signal, e.an->frame_out->glottal_signal + s->span,
                                [](float v) { return v == 0.0f; }));
    }
}

// LF pulse trains (lip radiation included), raw and through an all-pole vowel filter: the
// inverse-filtered voice shows its strongest negative sample at each excitation instant. Raw, that
// is within ±2 samples of the true instant. Through the vowel filter the peaks lead the instants by
// a constant 5 to 9 samples (0.15 to 0.3 ms): the estimate removes the filter's magnitude, not its
// phase, and numpy's exact magnitude-only inverse of the same filter leads by as much. There every
// period's peak lies within ±2 samples of the instant moved by that lead. Periods counted over the
// completed part of every voiced hop after the first 0.15 s.
TEST(GlottalSource, NegativePeaksAtTheExcitationInstants)
{
    const std::vector<std::string> items = {"120:0.6", "120:1.0", "120:1.6", "200:0.6", "200:1.0",
                                            "200:1.6", "300:0.6", "300:1.0", "300:1.6"};
    for (int rate : {22050, 24000, 32000, 44100, 48000}) {
        for (bool raw : {true, false}) {
            std::string args = std::to_string(rate) + " 0.6" + (raw ? " --raw" : "");
            for (const std::string& it : items)
                args += " " + it;
            const auto lines = number_lines(engine_test::run_python("glottal_vowel_ref.py", args));
            ASSERT_EQ(lines.size(), 2 * items.size());
            for (size_t c = 0; c < items.size(); ++c) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, f0:Rd " << items[c] << (raw ? ", raw" : ", vowel"));
                std::vector<float> x(lines[2 * c].begin(), lines[2 * c].end());
                const std::vector<double>& instants = lines[2 * c + 1];
                const double f0 = std::stod(items[c]);
                analysis_run::Engine e(rate);
                ASSERT_TRUE(e.ok());
                analyzer_set_compute_vtf(e.an, 1);
                analyzer_set_compute_glottal_signal(e.an, 1);
                const setup* s = e.s;
                const int half_period = static_cast<int>(0.5 * rate / f0);
                std::vector<double> offsets;  // strongest negative sample minus the true instant
                e.run(x.data(), static_cast<long>(x.size()), [&](long k, const analysis_frame* fr) {
                    const long end = k * s->hop;
                    if (end < 0.15 * rate)
                        return;
                    ASSERT_EQ(fr->voiced, 1) << "hop " << k;
                    const float* gs = fr->glottal_signal;
                    const long first = input_index(s, end, 0);
                    for (double t : instants) {
                        const double i = t - static_cast<double>(first);
                        if (i < half_period || i + half_period >= completed(s))
                            continue;
                        const int lo = static_cast<int>(std::lround(i)) - half_period;
                        const int best = static_cast<int>(std::min_element(gs + lo, gs + lo + 2 * half_period) - gs);
                        offsets.push_back(best - i);
                    }
                });
                ASSERT_GT(offsets.size(), 20u);
                std::vector<double> sorted = offsets;
                std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
                const double lead = raw ? 0.0 : sorted[sorted.size() / 2];
                long at_true = 0, at_lead = 0;
                for (double d : offsets) {
                    at_true += std::fabs(d) <= 2.0 ? 1 : 0;
                    at_lead += std::fabs(d - lead) <= 2.0 ? 1 : 0;
                }
                const double n = static_cast<double>(offsets.size());
                std::printf("[glottal] %d Hz, %s, f0 %s Hz, Rd %s: %zu periods, %.1f %% within ±2 samples of the "
                            "true instant; median lead %.2f samples, %.1f %% within ±2 of it\n",
                            rate, raw ? "raw  " : "vowel", items[c].substr(0, items[c].find(':')).c_str(),
                            items[c].substr(items[c].find(':') + 1).c_str(), offsets.size(), 100.0 * at_true / n,
                            -sorted[sorted.size() / 2], 100.0 * at_lead / n);
                EXPECT_GE(at_lead / n, 0.95);
                EXPECT_LE(std::fabs(lead), 0.35e-3 * rate);
            }
        }
    }
}

// Neither the voiced estimate nor the unvoiced overlap-add allocates, at every engine rate, with
// declipping at work on the same hops.
TEST(GlottalSource, HopsDoNotAllocate)
{
    for (int rate : analysis_run::kEngineRates) {
        SCOPED_TRACE(rate);
        analysis_run::Engine e(rate);
        ASSERT_TRUE(e.ok());
        analyzer_set_compute_vtf(e.an, 1);
        analyzer_set_compute_glottal_signal(e.an, 1);
        std::vector<float> x(static_cast<size_t>(rate / 4));
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = std::clamp(static_cast<float>(1.3 * std::sin(2.0 * M_PI * 190.0 * i / rate) +
                                                 0.2 * std::sin(2.0 * M_PI * 570.0 * i / rate)),
                              -0.9f, 0.9f);
        e.run(x.data(), static_cast<long>(x.size()), [](long, const analysis_frame*) {});
        std::vector<float> lf(x.end() - e.s->span, x.end());
        std::vector<float> f(lf.end() - e.s->frame_len, lf.end());
        const analysis_frame* fr = nullptr;
        EXPECT_NO_ALLOCATIONS(fr = analyzer_analyze_audio_with_rms(e.an, lf.data(), f.data(), -3.0f));
        EXPECT_EQ(fr->voiced, 1);
        EXPECT_GE(fr->declip_ratio, 0.5f);
        analyzer_set_voiced_threshold(e.an, 1.5f);
        EXPECT_NO_ALLOCATIONS(fr = analyzer_analyze_audio_with_rms(e.an, lf.data(), f.data(), -3.0f));
        EXPECT_EQ(fr->voiced, 0);
    }
}

// Ten thousand hops of hostile input (random clip levels, silence, full-scale square waves, frames
// with nothing between ±0.5, single spikes) through the analysis with declipping and the glottal
// source: the repaired frame and the glottal signal stay finite.
TEST(GlottalSource, FuzzedHopsStayFinite)
{
    std::mt19937 g(2024);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    long hops = 0, clipped = 0, no_small = 0;
    for (int rate : {22050, 48000}) {
        analysis_run::Engine e(rate);
        ASSERT_TRUE(e.ok());
        analyzer_set_compute_vtf(e.an, 1);
        analyzer_set_compute_glottal_signal(e.an, 1);
        const setup* s = e.s;
        std::vector<float> chunk(static_cast<size_t>(s->hop));
        double phase = 0.0;
        for (int k = 0; k < 5000; ++k) {
            const int kind = static_cast<int>(u(g) * 5.0f);
            const float level = 0.3f + 1.2f * u(g);
            const float clip = 0.5f + 0.6f * u(g);
            const double hz = 80.0 + 600.0 * u(g);
            for (float& v : chunk) {
                phase += hz / rate;
                phase -= std::floor(phase);
                float y = 0.0f;
                switch (kind) {
                case 0: y = level * static_cast<float>(std::sin(2.0 * M_PI * phase)) + 0.05f * (u(g) - 0.5f); break;
                case 1: y = 0.0f; break;
                case 2: y = phase < 0.5 ? 1.0f : -1.0f; break;                 // full-scale square
                case 3: y = (phase < 0.5 ? 0.9f : -0.9f) + 0.1f * u(g); break;  // nothing small
                default: y = u(g) < 0.01f ? (u(g) < 0.5f ? 1.0f : -1.0f) : 0.01f * u(g); break;
                }
                v = std::clamp(y, -clip, clip);
            }
            analysis_frame* fr = e.feed(chunk.data(), s->hop);
            ASSERT_NE(fr, nullptr);
            ++hops;
            clipped += fr->declip_ratio >= 0.5f ? 1 : 0;
            no_small += std::isfinite(fr->declip_ratio) ? 0 : 1;
            for (int i = 0; i < s->frame_len; ++i)
                ASSERT_TRUE(std::isfinite(fr->frame[i])) << "hop " << k << ", sample " << i;
            for (int i = 0; i < s->span; ++i)
                ASSERT_TRUE(std::isfinite(fr->glottal_signal[i])) << "hop " << k << ", sample " << i;
        }
    }
    std::printf("[glottal] %ld fuzzed hops, %ld declipped, %ld with an infinite or not-a-number indicator\n", hops,
                clipped, no_small);
    EXPECT_GT(clipped, 1000);
    EXPECT_GT(no_small, 10);
}
