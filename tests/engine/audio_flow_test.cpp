// The per-block flow: the delay from input to output for any sequence of block lengths, the
// sequencer clock, the group mix and the modes that synthesise nothing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "vocoder/analyzer.h"
#include "vocoder/audio_flow.h"
#include "vocoder/chopper.h"
#include "vocoder/engine_api.h"
#include "vocoder/ring_buffer.h"
#include "vocoder/tesmar_preset_loader.h"

using namespace engine_fixture;

namespace {

constexpr double kPi = 3.14159265358979323846;

struct flow_setup {
    int rate;
    int vector_size;
    int overlap;
};

std::string setup_name(const flow_setup& s)
{
    return std::to_string(s.rate) + "/v" + std::to_string(s.vector_size) + "/ov" + std::to_string(s.overlap);
}

// Impulses of both signs at positions that fall anywhere within a hop, on silence.
std::vector<float> impulse_train(int n, std::vector<int>& positions)
{
    std::vector<float> x(static_cast<size_t>(n), 0.0f);
    positions.clear();
    for (int t = 3001, k = 0; t < n - 4000; t += 1009, ++k) {
        x[static_cast<size_t>(t)] = k % 2 ? -0.5f : 0.75f;
        positions.push_back(t);
    }
    return x;
}

std::vector<float> sine(int n, double hz, int rate, float amplitude)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = amplitude * static_cast<float>(std::sin(2.0 * kPi * hz * i / rate));
    return x;
}

// Largest |y[i] − x[i − d]| from `from` on.
float max_delayed_error(const std::vector<float>& y, const std::vector<float>& x, int d, int from)
{
    float worst = 0.0f;
    for (size_t i = static_cast<size_t>(std::max(from, d)); i < y.size(); ++i)
        worst = std::max(worst, std::fabs(y[i] - x[i - static_cast<size_t>(d)]));
    return worst;
}

}  // namespace

// Every sample leaves the flow exactly the reported latency after it came in, whatever the blocks
// look like: fixed lengths, random lengths, blocks longer than the vector size. An impulse lands
// on its sample and a sine comes through without a seam at the hop boundaries.
TEST(AudioFlowDelay, OutputIsTheInputDelayedByTheReportedLatencyForAnyBlockLengths)
{
    const flow_setup setups[] = {{48000, 512, 2}, {44100, 256, 2}, {22050, 128, 2}, {32000, 300, 2}, {48000, 1024, 4}};
    for (const flow_setup& fs : setups) {
        const int v = fs.vector_size;
        const block_pattern patterns[] = {
            {"1", 1, 0, 0},           {"64", 64, 0, 0},           {"256", 256, 0, 0},
            {"vector", v, 0, 0},      {"random a", 0, v, 11},     {"random b", 0, v, 12345},
            {"longer than the vector", 2 * v + 3, 0, 0},
        };
        for (const block_pattern& p : patterns) {
            SCOPED_TRACE(setup_name(fs) + " blocks " + p.name);
            engine_ptr e = make_engine(fs.rate, v, fs.overlap);
            ASSERT_NE(nullptr, e);
            identity_renderer id(e->setup);
            id.install(e.get());
            const int latency = engine_api_get_latency_samples(e.get());
            const int settle = 2 * e->setup->frame_len;
            const int n = fs.rate;  // one second

            std::vector<int> positions;
            const std::vector<float> impulses = impulse_train(n, positions);
            std::vector<float> l, r;
            ASSERT_EQ(0, run_blocks(e.get(), impulses, block_lengths(p, n), l, r));
            for (int t : positions) {
                // Up to just before the next impulse.
                auto begin = l.begin() + t;
                const auto peak = std::max_element(begin, begin + 1000, [](float a, float b) {
                    return std::fabs(a) < std::fabs(b);
                });
                EXPECT_EQ(t + latency, static_cast<int>(peak - l.begin())) << "impulse at " << t;
            }
            EXPECT_LT(max_delayed_error(l, impulses, latency, settle), 1e-5f);
            EXPECT_LT(max_delayed_error(r, impulses, latency, settle), 1e-5f);

            // A continuous sine through a fresh engine.
            e = make_engine(fs.rate, v, fs.overlap);
            identity_renderer id2(e->setup);
            id2.install(e.get());
            const std::vector<float> tone = sine(n, 441.0, fs.rate, 0.3f);
            ASSERT_EQ(0, run_blocks(e.get(), tone, block_lengths(p, n), l, r));
            EXPECT_LT(max_delayed_error(l, tone, latency, settle), 1e-5f);
        }
    }
}

// Moving the input's hop grid mid-stream (a new input offset) clears the input history but keeps
// the delay: later impulses still land exactly at the latency.
TEST(AudioFlowDelay, NewInputOffsetKeepsTheDelay)
{
    for (int offset : {0, 100, 700, 1500}) {
        SCOPED_TRACE(offset);
        engine_ptr e = make_engine(48000, 512);
        identity_renderer id(e->setup);
        id.install(e.get());
        const int latency = engine_api_get_latency_samples(e.get());
        std::vector<int> positions;
        const std::vector<float> x = impulse_train(48000, positions);
        std::vector<float> in(x), l(x.size()), r(x.size());
        const std::vector<int> blocks = block_lengths({"random", 0, 512, 7}, 48000);
        size_t pos = 0;
        for (size_t b = 0; b < blocks.size(); ++b) {
            if (b == 20)
                engine_api_reset_ring_input_buffer_and_set_offset(e.get(), offset);
            engine_api_process(e.get(), in.data() + pos, l.data() + pos, r.data() + pos, blocks[b]);
            pos += static_cast<size_t>(blocks[b]);
        }
        const int switched = std::accumulate(blocks.begin(), blocks.begin() + 20, 0);
        for (int t : positions) {
            if (t < switched + 3 * e->setup->frame_len)
                continue;
            EXPECT_NEAR(x[static_cast<size_t>(t)], l[static_cast<size_t>(t + latency)], 1e-5f) << "impulse at " << t;
        }
    }
}

// The sequencer keeps the fraction of a tick from chunk to chunk: over ten minutes of random
// chunks its tick count matches floor(samples / samples per tick) within one tick.
TEST(AudioFlowSequencer, TickCountOverALongRunMatchesAnIndependentCount)
{
    struct run {
        int rate;
        float bpm;
        double expected_interval;
    };
    for (const run& c : {run{44100, 120.0f, 220.5}, run{48000, 93.7f, 48000.0 * 0.6 / 93.7}, run{22050, 137.0f, 0.0}}) {
        SCOPED_TRACE(c.rate);
        engine_ptr e = make_engine(c.rate, 256);
        engine_api_set_tempo(e.get(), c.bpm);
        if (c.expected_interval > 0.0) {
            EXPECT_NEAR(c.expected_interval, audio_flow_get_inter_tick_interval(e->flow), 1e-3);
        }
        const double spt = audio_flow_get_inter_tick_interval(e->flow);
        std::mt19937 rng(static_cast<uint32_t>(c.rate));
        std::uniform_int_distribution<int> len(1, 512);
        int64_t samples = 0;
        const int64_t total = int64_t{600} * c.rate;
        int64_t checks = 0, worst = 0;
        while (samples < total) {
            const int n = len(rng);
            engine_api_advance_sequencer(e.get(), n);
            samples += n;
            if (++checks % 997 != 0)
                continue;
            const int64_t expected = static_cast<int64_t>(std::floor(static_cast<double>(samples) / spt)) % 3200;
            const int64_t got = e->flow->beat * 100 + e->flow->tick;
            int64_t diff = std::llabs(expected - got);
            diff = std::min(diff, 3200 - diff);
            worst = std::max(worst, diff);
        }
        EXPECT_LE(worst, 1) << "ticks apart after " << samples << " samples";
    }
}

// Blocks through the whole flow advance the internal sequencer by their lengths, chunk by chunk;
// with the sequencer off the position only moves when set.
TEST(AudioFlowSequencer, ProcessAdvancesTheInternalSequencerOnlyWhenItIsOn)
{
    engine_ptr e = make_engine(44100, 512);
    const std::vector<int> blocks = block_lengths({"random", 0, 512, 3}, 44100 * 20);
    std::vector<float> silence(44100 * 20, 0.0f), l, r;
    ASSERT_EQ(0, run_blocks(e.get(), silence, blocks, l, r));
    EXPECT_EQ(0.0f, engine_api_get_beat_and_tick(e.get()));

    engine_api_set_use_internal_sequencer(e.get(), 1);
    ASSERT_EQ(0, run_blocks(e.get(), silence, blocks, l, r));
    const int64_t expected = static_cast<int64_t>(std::floor(44100.0 * 20 / 220.5)) % 3200;  // 4000 ticks
    EXPECT_EQ(expected, e->flow->beat * 100 + e->flow->tick);
}

// Each group is mixed at its bus gain: a group without voices adds nothing, and both groups sum.
TEST(AudioFlowMix, GroupsAreMixedByTheirBusGains)
{
    struct mix_case {
        const char* name;
        int groups[2];  // resynthesisGroup of voices 0 and 1; −1: voice not in use
        float bus_db[2];
        float expected;  // output / delayed input; the renderer gives group 2 a quarter
    };
    const mix_case cases[] = {
        {"group 1 alone", {0, -1}, {0.0f, 0.0f}, 1.0f},
        {"group 2 alone", {1, -1}, {0.0f, -6.0f}, 0.25f * 0.5011872f},
        {"group 1 at −6 dB, group 2 unused", {0, 0}, {-6.0f, 12.0f}, 0.5011872f},
        {"both", {0, 1}, {6.0f, 0.0f}, 1.9952623f + 0.25f},
    };
    for (const mix_case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_ptr e = make_engine(48000, 512);
        identity_renderer id(e->setup);
        id.gain[1] = 0.25f;
        id.install(e.get());
        tesmar_preset* p = engine_api_get_current_preset(e.get());
        p->numVoices = c.groups[1] < 0 ? 1 : 2;
        p->voices[0]->resynthesisGroup = c.groups[0];
        p->voices[1]->resynthesisGroup = std::max(c.groups[1], 0);
        p->group1->busGain = c.bus_db[0];
        p->group2->busGain = c.bus_db[1];
        engine_api_set_tesmar_preset(e.get(), p);

        const std::vector<float> tone = sine(24000, 300.0, 48000, 0.2f);
        std::vector<float> l, r;
        ASSERT_EQ(0, run_blocks(e.get(), tone, block_lengths({"random", 0, 512, 5}, 24000), l, r));
        std::vector<float> scaled(tone);
        for (float& s : scaled)
            s *= c.expected;
        const int latency = engine_api_get_latency_samples(e.get());
        EXPECT_LT(max_delayed_error(l, scaled, latency, 4096), 2e-5f);
        EXPECT_LT(max_delayed_error(r, scaled, latency, 4096), 2e-5f);
    }
}

// A group's gate runs on the sequencer position of each chunk: with every step off the gate closes
// after its first envelope and stays closed, with every step on and a long hold it stays open.
TEST(AudioFlowMix, GateFollowsTheGroupPattern)
{
    for (int open : {0, 1}) {
        engine_ptr e = make_engine(48000, 512);
        identity_renderer id(e->setup);
        id.install(e.get());
        tesmar_preset* p = engine_api_get_current_preset(e.get());
        p->group1->chopperOn = 1;
        for (int& step : p->group1->gateSequencer)
            step = open;
        p->group1->gateAttackTime = 0.0f;
        p->group1->gateHoldTime = open ? 64.0f : 0.25f;
        p->group1->gateReleaseTime = open ? 0.0f : 0.25f;
        engine_api_set_tesmar_preset(e.get(), p);
        engine_api_set_use_internal_sequencer(e.get(), 1);
        const std::vector<float> tone = sine(48000, 300.0, 48000, 0.2f);
        std::vector<float> l, r;
        ASSERT_EQ(0, run_blocks(e.get(), tone, block_lengths({"512", 512, 0, 0}, 48000), l, r));
        float peak = 0.0f;
        for (size_t i = 24000; i < l.size(); ++i)
            peak = std::max(peak, std::fabs(l[i]));
        if (open)
            EXPECT_NEAR(0.2f, peak, 0.01f);
        else
            EXPECT_EQ(0.0f, peak);
    }
}

// Skipped synthesis and pitch-only analysis write silence (never leave the caller's samples in
// the output), and the analysis summary still moves on hop by hop.
TEST(AudioFlowModes, SkippedSynthesisAndPitchOnlyWriteSilenceAndKeepAnalysing)
{
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(mode == 0 ? "skip synthesis" : "pitch only");
        engine_ptr e = make_engine(48000, 512);
        identity_renderer id(e->setup);
        id.install(e.get());
        if (mode == 0)
            engine_api_set_skip_synthesis(e.get(), 1);
        else
            engine_api_set_pitch_only_analysis(e.get(), 1);
        std::vector<float> tone = sine(48000, 220.0, 48000, 0.3f);
        std::vector<float> l(tone.size(), 7.0f), r(tone.size(), 7.0f);
        for (size_t pos = 0; pos < tone.size(); pos += 400) {
            const int n = static_cast<int>(std::min<size_t>(400, tone.size() - pos));
            ASSERT_EQ(0, engine_api_process(e.get(), tone.data() + pos, l.data() + pos, r.data() + pos, n));
        }
        EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](float s) { return s == 0.0f; }));
        EXPECT_TRUE(std::all_of(r.begin(), r.end(), [](float s) { return s == 0.0f; }));
        const analysis_summary* s = engine_api_get_analysis_summary(e.get());
        EXPECT_EQ(int64_t{512} * (48000 / 512 - 1), s->position);
        EXPECT_EQ(-1, engine_api_get_harmony_scale_degree(e.get()));
        EXPECT_EQ(0.0f, engine_api_get_voice_target_midi(e.get(), 0));
    }
}

// A rendering error ends the block at once and comes back to the caller; an empty block is no
// work at all.
TEST(AudioFlowModes, RenderingErrorEndsTheBlockAndEmptyBlocksDoNothing)
{
    engine_ptr e = make_engine(48000, 512);
    auto failing = [](void*, analysis_frame*, const float*, float*, float*, int) { return 7; };
    audio_flow_set_renderer(e->flow, failing, nullptr);
    std::vector<float> in(512, 0.1f), l(512, 3.0f), r(512, 3.0f);
    EXPECT_EQ(0, engine_api_process(e.get(), in.data(), l.data(), r.data(), 0));
    EXPECT_EQ(3.0f, l[0]);
    EXPECT_EQ(0, engine_api_process(e.get(), in.data(), l.data(), r.data(), 511));
    // The next sample completes the first hop.
    std::vector<float> l2(512, 3.0f), r2(512, 3.0f);
    EXPECT_EQ(7, engine_api_process(e.get(), in.data(), l2.data(), r2.data(), 512));
    EXPECT_EQ(3.0f, l2[0]) << "nothing of the failed chunk is written";
}

// Clearing for a mixdown silences every output ring, the second group's too: a render that
// starts on silence gives exact silence.
TEST(AudioFlowModes, ClearingForMixdownLeavesNoTailInAnyGroup)
{
    engine_ptr e = make_engine(48000, 512);
    identity_renderer id(e->setup);
    id.install(e.get());
    tesmar_preset* p = engine_api_get_current_preset(e.get());
    p->numVoices = 2;
    p->voices[1]->resynthesisGroup = 1;
    engine_api_set_tesmar_preset(e.get(), p);
    const std::vector<float> loud = sine(12000, 500.0, 48000, 0.9f);
    std::vector<float> l, r;
    ASSERT_EQ(0, run_blocks(e.get(), loud, block_lengths({"random", 0, 512, 9}, 12000), l, r));

    engine_api_clear_buffers_for_mixdown(e.get(), 0);
    const std::vector<float> silence(12000, 0.0f);
    ASSERT_EQ(0, run_blocks(e.get(), silence, block_lengths({"random", 0, 512, 10}, 12000), l, r));
    EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](float s) { return s == 0.0f; }));
    EXPECT_TRUE(std::all_of(r.begin(), r.end(), [](float s) { return s == 0.0f; }));
}

// A group that rendered nothing for a while — left unused by the preset, or while synthesis was
// skipped or only the pitch was analysed — starts again from silence: its first hop must not be
// overlap-added onto the frame it rendered before the pause.
TEST(AudioFlowModes, RenderingResumesFromSilenceAfterAPause)
{
    enum pause { kGroupUnused, kSkipSynthesis, kPitchOnly };
    for (pause how : {kGroupUnused, kSkipSynthesis, kPitchOnly}) {
        SCOPED_TRACE(how == kGroupUnused ? "group unused" : how == kSkipSynthesis ? "skip synthesis" : "pitch only");
        engine_ptr e = make_engine(48000, 512);
        identity_renderer id(e->setup);
        id.install(e.get());
        tesmar_preset* p = engine_api_get_current_preset(e.get());
        auto pause_rendering = [&](bool on) {
            switch (how) {
            case kGroupUnused:
                // The voice moves to group 1 and back; group 2 is the one that pauses.
                p->voices[0]->resynthesisGroup = on ? 0 : 1;
                engine_api_set_tesmar_preset(e.get(), p);
                break;
            case kSkipSynthesis: engine_api_set_skip_synthesis(e.get(), on ? 1 : 0); break;
            case kPitchOnly: engine_api_set_pitch_only_analysis(e.get(), on ? 1 : 0); break;
            }
        };
        const auto blocks = block_lengths({"512", 512, 0, 0}, 12288);
        const std::vector<float> silence(12288, 0.0f);
        std::vector<float> l, r;
        pause_rendering(false);
        ASSERT_EQ(0, run_blocks(e.get(), sine(12288, 500.0, 48000, 0.9f), blocks, l, r));
        pause_rendering(true);
        ASSERT_EQ(0, run_blocks(e.get(), silence, blocks, l, r));
        pause_rendering(false);
        ASSERT_EQ(0, run_blocks(e.get(), silence, blocks, l, r));
        float peak = 0.0f;
        for (size_t i = 0; i < l.size(); ++i)
            peak = std::max({peak, std::fabs(l[i]), std::fabs(r[i])});
        EXPECT_EQ(0.0f, peak);
    }
}
