// The voice-group effects together: long renders and a seeded fuzz of every setting over the
// preset schema's ranges, run in the per-chunk order of the engine's flow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "vocoder/arc_tan_distortion.h"
#include "vocoder/chopper.h"
#include "vocoder/chorus.h"
#include "vocoder/ring_mod.h"
#include "vocoder/vibrato.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChunk = 256;

setup* make_setup() { return engine_test::make_setup(kRate, kChunk); }

using engine_test::peak_lag;

TEST(GroupFx, TwentyMinuteRenderKeepsRingModPitchAndChorusMotion)
{
    // Unwrapped, the carrier phase (240,000 cycles) and the chorus LFO position (614,400 table
    // units) would have outgrown their single-precision steps long before the end.
    setup* s = make_setup();
    ring_mod_state* rm = ring_mod_init(s);
    chorus_state* ch = chorus_init(kRate);
    ring_mod_set_enabled(rm, 1);
    resynth_group g{};
    g.chorusEnabled = 1;
    g.chorusLfoPeriodBeats = 4.0f;  // 0.5 Hz at 120 BPM
    g.chorusLfoDepthSec = 0.01f;    // 480 samples
    g.chorusFbLeftDb = g.chorusFbRightDb = -200.0f;
    g.chorusWetMixLeftDb = g.chorusWetMixRightDb = 0.0f;
    chorus_set_params(ch, &g);

    std::vector<float> l(kChunk), r(kChunk), cl(kChunk, 0.0f), cr(kChunk, 0.0f);
    const long total = 20L * 60 * kRate;
    for (long done = 0; done < total; done += kChunk) {
        std::fill(l.begin(), l.end(), 1.0f);
        std::fill(r.begin(), r.end(), 1.0f);
        ring_mod_process(rm, l.data(), r.data(), kChunk, 200.0f);
        chorus_process(ch, cl.data(), cr.data(), kChunk);  // silence: only the LFO and index move
    }

    // The carrier over the next second: zero crossings, located by linear interpolation. The input
    // is a ramp, which the modulator's DC blocker turns into a positive level settling at its
    // slope over (1 − pole), here 1: the output's sign is then the carrier's.
    std::vector<float> x(kRate), y(kRate);
    for (int i = 0; i < kRate; ++i)
        x[size_t(i)] = y[size_t(i)] = 1.0f + static_cast<float>(i + 1) * (1.0f - rm->dc_pole);
    for (int p = 0; p < kRate; p += kChunk)
        ring_mod_process(rm, x.data() + p, y.data() + p, std::min(kChunk, kRate - p), 200.0f);
    double first = -1, last = -1;
    int crossings = 0;
    for (int i = 1; i < kRate; ++i)
        if ((x[size_t(i - 1)] < 0) != (x[size_t(i)] < 0)) {
            const double t = i - 1 + x[size_t(i - 1)] / (x[size_t(i - 1)] - x[size_t(i)]);
            if (first < 0)
                first = t;
            last = t;
            ++crossings;
        }
    ASSERT_GT(crossings, 300);
    const double hz = 0.5 * (crossings - 1) / ((last - first) / kRate);
    EXPECT_NEAR(hz, 200.0, 0.02);

    // The chorus over the next 2.5 s: one impulse every 1024 samples; the echo's lag still sweeps
    // the whole 480 samples, 10.24 samples further from one impulse to the next (480 samples per
    // half cycle of 48,000).
    constexpr int n = 120 * 1024;
    std::vector<float> il(n, 0.0f), ir(n, 0.0f);
    for (int p = 0; p < n; p += 1024)
        il[size_t(p)] = ir[size_t(p)] = 1.0f;
    for (int p = 0; p < n; p += kChunk)
        chorus_process(ch, il.data() + p, ir.data() + p, kChunk);
    std::vector<double> lags, steps;
    for (int p = 1024; p + 1024 < n; p += 1024)
        lags.push_back(peak_lag(il, size_t(p) + 3, size_t(p) + 1000) - p);
    for (size_t i = 1; i < lags.size(); ++i)
        steps.push_back(std::fabs(lags[i] - lags[i - 1]));
    std::nth_element(steps.begin(), steps.begin() + long(steps.size() / 2), steps.end());
    EXPECT_NEAR(steps[steps.size() / 2], 10.24, 0.3);
    const double sweep = *std::max_element(lags.begin(), lags.end()) - *std::min_element(lags.begin(), lags.end());
    EXPECT_GT(sweep, 465.0);
    std::printf("after 20 min: ring mod carrier %.4f Hz (200 set); chorus sweep %.1f samples (480 set), "
                "%.2f samples per 1024\n", hz, sweep, steps[steps.size() / 2]);

    chorus_destroy(ch);
    ring_mod_destroy(rm);
    std::free(s);
}

// A value over [lo, hi], one of the ends a tenth of the time each.
float pick(std::mt19937& rng, float lo, float hi)
{
    const unsigned u = rng() % 10;
    if (u == 0)
        return lo;
    if (u == 1)
        return hi;
    return lo + (hi - lo) * std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
}

int pick_int(std::mt19937& rng, int lo, int hi) { return lo + int(rng() % unsigned(hi - lo + 1)); }

// Every group setting the effects read, over the ranges the preset validator admits.
void draw_group(std::mt19937& rng, resynth_group& g)
{
    g.distortionOn = pick_int(rng, 0, 1);
    g.distortionFunction = pick_int(rng, 0, 8);
    g.distortionMultiplier = pick(rng, 0.0f, 1000.0f);
    g.distortionPostGain = pick(rng, 0.0f, 100.0f);
    g.chopperOn = pick_int(rng, 0, 1);
    for (int& step : g.gateSequencer)
        step = pick_int(rng, 0, 1);
    g.gateSequencerLength = int(pick(rng, 0.0f, 1000.0f));
    g.gateAttackTime = pick(rng, 0.0f, 60.0f);
    g.gateHoldTime = pick(rng, 0.0f, 60.0f);
    g.gateReleaseTime = pick(rng, 0.0f, 60.0f);
    g.vibratoEnabled = pick_int(rng, 0, 1);
    g.vibratoFrequency = pick(rng, 0.0f, 100.0f);
    g.vibratoDepth = pick(rng, 0.0f, 10.0f);
    g.ringModEnabled = pick_int(rng, 0, 1);
    g.ringModF0Mul = pick(rng, 0.0f, 100.0f);
    g.ringModUnvoicedFreqMul = pick(rng, 0.0f, 24000.0f);
    g.chorusEnabled = pick_int(rng, 0, 1);
    g.chorusLfoPeriodBeats = pick(rng, 0.0f, 1000.0f);
    g.chorusLfoDepthSec = pick(rng, 0.0f, 1.0f);
    g.chorusFbLeftDb = pick(rng, -200.0f, 0.0f);
    g.chorusFbRightDb = pick(rng, -200.0f, 0.0f);
    g.chorusWetMixLeftDb = pick(rng, -200.0f, 48.0f);
    g.chorusWetMixRightDb = pick(rng, -200.0f, 48.0f);
}

std::string describe(const resynth_group& g, float bpm, float f0)
{
    std::ostringstream o;
    o << "bpm " << bpm << " f0 " << f0 << " dist " << g.distortionOn << "/" << g.distortionFunction << "/"
      << g.distortionMultiplier << "/" << g.distortionPostGain << " gate " << g.chopperOn << " " << g.gateAttackTime
      << "/" << g.gateHoldTime << "/" << g.gateReleaseTime << "/" << g.gateSequencerLength << " vib "
      << g.vibratoEnabled << "/" << g.vibratoFrequency << "/" << g.vibratoDepth << " ring " << g.ringModEnabled << "/"
      << g.ringModF0Mul << "/" << g.ringModUnvoicedFreqMul << " chorus " << g.chorusEnabled << "/"
      << g.chorusLfoPeriodBeats << "/" << g.chorusLfoDepthSec << " fb " << g.chorusFbLeftDb << "/"
      << g.chorusFbRightDb << " wet " << g.chorusWetMixLeftDb << "/" << g.chorusWetMixRightDb;
    return o.str();
}

TEST(GroupFx, FuzzedValidSettingsNeverGiveNaNOrInfinity)
{
    // 10^5 chunks of 1 to 256 samples through both groups' chains, in the flow's order; each
    // group's settings, the tempo, the groove and f0 change at random, inputs are noise, silence
    // or a constant up to the engine's input limit of 100.
    std::mt19937 rng(20240612);
    setup* s = make_setup();
    arc_tan_distortion_state* dist = arc_tan_distortion_init();
    chopper_state* gate[2] = {chopper_init(s), chopper_init(s)};
    vibrato_state* vib[2] = {vibrato_init(kRate, kChunk), vibrato_init(kRate, kChunk)};
    ring_mod_state* ring[2] = {ring_mod_init(s), ring_mod_init(s)};
    chorus_state* chorus[2] = {chorus_init(kRate), chorus_init(kRate)};
    resynth_group group[2]{};
    float bpm = 120.0f, groove = 0.0f, f0 = 0.0f;
    for (chopper_state* g : gate)
        chopper_set_bpm(g, bpm);

    auto apply = [&](int k) {
        chopper_set_preset(gate[k], &group[k]);
        vibrato_set_enabled(vib[k], group[k].vibratoEnabled);
        vibrato_set_rate_and_depth(vib[k], group[k].vibratoFrequency, group[k].vibratoDepth);
        ring_mod_set_enabled(ring[k], group[k].ringModEnabled);
        ring_mod_set_f0_mul(ring[k], group[k].ringModF0Mul);
        ring_mod_set_unvoiced_mod_freq(ring[k], group[k].ringModUnvoicedFreqMul);
        chorus_set_params(chorus[k], &group[k]);
    };
    // Most settings last a few dozen chunks; one in four lasts 2,000 chunks (about 5 s), long
    // enough for slow growth in a feedback loop to show.
    auto next_hold = [&] { return rng() % 4 == 0 ? 2000 : 1 + int(rng() % 64); };
    int hold[2];
    for (int k = 0; k < 2; ++k) {
        draw_group(rng, group[k]);
        apply(k);
        hold[k] = next_hold();
    }

    std::vector<float> buf[2][2];
    for (auto& grp : buf)
        for (auto& ch : grp)
            ch.resize(kChunk);
    std::normal_distribution<float> noise;
    int beat = 0, tick = 0;
    long samples_into_tick = 0;
    int bad_chunks = 0;
    for (long chunk = 0; chunk < 100000 && bad_chunks == 0; ++chunk) {
        for (int k = 0; k < 2; ++k)
            if (--hold[k] <= 0) {
                draw_group(rng, group[k]);
                apply(k);
                hold[k] = next_hold();
            }
        switch (rng() % 64) {
        case 2: {
            // The host's tempo, including a stopped transport's 0 and the preset range's ends.
            const float tempos[] = {0.0f, 0.001f, 100000.0f, pick(rng, 20.0f, 300.0f)};
            bpm = tempos[rng() % 4];
            for (int k = 0; k < 2; ++k) {
                chopper_set_bpm(gate[k], bpm);
                chorus_set_bpm(chorus[k], bpm);
                chopper_set_preset(gate[k], &group[k]);
            }
            break;
        }
        case 3:
            groove = pick(rng, 0.0f, 1.0f);
            break;
        case 4:
            f0 = rng() % 3 == 0 ? 0.0f : pick(rng, 50.0f, 1500.0f);
            break;
        default:
            break;
        }
        const int n = 1 + int(rng() % kChunk);
        // The sequencer as the flow runs it at 120 BPM: 240 samples per tick.
        samples_into_tick += n;
        while (samples_into_tick > 240) {
            samples_into_tick -= 240;
            if (++tick == 100) {
                tick = 0;
                beat = (beat + 1) % 32;
            }
        }
        const unsigned kind = rng() % 8;
        const float level = pick(rng, 0.0f, 100.0f);
        for (auto& grp : buf)
            for (auto& ch : grp)
                for (int i = 0; i < n; ++i)
                    ch[size_t(i)] = kind == 0 ? 0.0f : (kind == 1 ? level : std::clamp(level * noise(rng), -100.0f, 100.0f));
        for (int k = 0; k < 2; ++k) {
            chopper_set_tick(gate[k], beat, tick, groove);
            float* L = buf[k][0].data();
            float* R = buf[k][1].data();
            arc_tan_distortion_process(dist, &group[k], L, R, n);
            vibrato_process(vib[k], L, R, n);
            ring_mod_process(ring[k], L, R, n, f0);
            chorus_process(chorus[k], L, R, n);
            chopper_process(gate[k], L, R, n);
            for (int i = 0; i < n; ++i)
                if (!std::isfinite(L[i]) || !std::isfinite(R[i])) {
                    ADD_FAILURE() << "chunk " << chunk << " group " << k << ": " << describe(group[k], bpm, f0);
                    ++bad_chunks;
                    break;
                }
        }
    }
    EXPECT_EQ(bad_chunks, 0);
    std::printf("fuzz: 100000 chunks, %d with a non-finite sample\n", bad_chunks);

    for (int k = 0; k < 2; ++k) {
        chopper_destroy(gate[k]);
        vibrato_destroy(vib[k]);
        ring_mod_destroy(ring[k]);
        chorus_destroy(chorus[k]);
    }
    arc_tan_distortion_destroy(dist);
    std::free(s);
}

}  // namespace
