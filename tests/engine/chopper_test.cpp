#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "vocoder/chopper.h"

namespace {

struct SetupDeleter {
    void operator()(setup* s) const { std::free(s); }
};

std::unique_ptr<setup, SetupDeleter> make_setup(int rate)
{
    return std::unique_ptr<setup, SetupDeleter>(engine_test::make_setup(rate));
}

resynth_group gate_group(float attack, float hold, float release)
{
    resynth_group g{};
    g.chopperOn = 1;
    for (int& step : g.gateSequencer)
        step = 1;
    g.gateSequencerLength = 16;
    g.gateAttackTime = attack;
    g.gateHoldTime = hold;
    g.gateReleaseTime = release;
    return g;
}

struct Gate {
    explicit Gate(int rate = 48000, float bpm = 120.0f) : s(make_setup(rate)), g(chopper_init(s.get()))
    {
        chopper_set_bpm(g, bpm);
    }
    ~Gate() { chopper_destroy(g); }
    std::unique_ptr<setup, SetupDeleter> s;
    chopper_state* g;
};

// Gain applied to each of n samples of ones, processed in chunks of `chunk`, after a trigger.
std::vector<float> gain_trace(chopper_state* g, int n, int chunk)
{
    g->gain = 0.0f;
    g->position = 0;
    std::vector<float> l(size_t(n), 1.0f), r(size_t(n), 1.0f);
    for (int p = 0; p < n; p += chunk)
        chopper_process(g, l.data() + p, r.data() + p, std::min(chunk, n - p));
    EXPECT_EQ(l, r);
    return l;
}

TEST(Chopper, EnvelopeLengthsAt120Bpm)
{
    // Samples per beat B at 120 BPM: 24000 at 48 kHz, 22050 at 44.1 kHz. Attack and hold are
    // (0.5·t + 0.01)² of a beat, the release (t + 0.01)², each at most a whole beat.
    struct Case {
        int rate;
        float attack, hold, release;
        int a, h, r;
    } const cases[] = {
        {48000, 0.5f, 0.2f, 0.3f, 1622, 290, 2306},   // 0.26², 0.11², 0.31² of 24000
        {48000, 0.0f, 0.0f, 0.0f, 2, 2, 2},           // 0.0001 of a beat
        {48000, 2.0f, 1.98f, 0.99f, 24000, 24000, 24000},
        {44100, 0.5f, 0.2f, 0.3f, 1490, 266, 2119},   // 1490.58, 266.8, 2119.0 (float)
        {48000, 60.0f, NAN, 60.0f, 24000, 6242, 24000},  // a time that is not a number counts as 1
    };
    for (const Case& c : cases) {
        Gate gate(c.rate);
        resynth_group grp = gate_group(c.attack, c.hold, c.release);
        chopper_set_preset(gate.g, &grp);
        EXPECT_EQ(gate.g->attack, c.a) << c.rate << " " << c.attack;
        EXPECT_EQ(gate.g->hold, c.h) << c.rate << " " << c.hold;
        EXPECT_EQ(gate.g->release, c.r) << c.rate << " " << c.release;

        // Per sample (chunks of 1): a linear rise over a samples, h samples at 1, a linear fall
        // over r samples, then closed.
        const int n = c.a + c.h + c.r + 100;
        const std::vector<float> gain = gain_trace(gate.g, n, 1);
        // The gain accumulates one rounding per sample; short stages still resolve one sample.
        const double tol = std::max(2e-4, 3e-8 * n);
        for (int i = 0; i < n; ++i) {
            double want;
            if (i < c.a)
                want = double(i + 1) / c.a;
            else if (i < c.a + c.h)
                want = 1.0;
            else if (i < c.a + c.h + c.r)
                want = 1.0 - double(i - c.a - c.h + 1) / c.r;
            else
                want = 0.0;
            ASSERT_NEAR(gain[size_t(i)], want, tol) << "sample " << i << " rate " << c.rate;
        }
    }
}

TEST(Chopper, StagesChangeAtChunkBoundaries)
{
    Gate gate;
    resynth_group grp = gate_group(0.5f, 0.2f, 0.3f);  // 1622, 290, 2306 samples
    chopper_set_preset(gate.g, &grp);
    const std::vector<float> gain = gain_trace(gate.g, 8 * 256, 256);
    // Chunks at 0 … 1536 rise (reaching 1 at sample 1621), the chunk at 1792 holds (1792 < 1912),
    // and the release starts with the chunk at 2048 > 1912.
    EXPECT_NEAR(gain[1620], 1621.0 / 1622, 2e-4);
    EXPECT_EQ(gain[1700], 1.0f);
    EXPECT_EQ(gain[2047], 1.0f);
    EXPECT_EQ(gain[1791], 1.0f);
    std::vector<float> later = gain_trace(gate.g, 9 * 256, 256);
    EXPECT_NEAR(later[2048], 1.0 - 1.0 / 2306, 2e-4);
    EXPECT_NEAR(later[2303], 1.0 - 256.0 / 2306, 2e-4);
}

// A release that ends between two chunk starts still closes the gate (a short gate in blocks of
// a hop), and only the release does: a hold spanning chunks stays open.
TEST(Chopper, ShortReleaseBetweenChunkStartsStillCloses)
{
    Gate gate;
    resynth_group grp = gate_group(0.0f, 0.2f, 0.0f);  // 2, 290, 2 samples
    chopper_set_preset(gate.g, &grp);
    for (int chunk : {256, 512, 1024}) {
        const std::vector<float> gain = gain_trace(gate.g, 4 * chunk, chunk);
        EXPECT_EQ(gain[1], 1.0f) << chunk;
        EXPECT_EQ(gain[size_t(chunk) - 1], 1.0f) << chunk;
        // The first chunk that starts past the hold closes within the release's two samples.
        const int past = ((2 + 290) / chunk + 1) * chunk;
        EXPECT_EQ(gain[size_t(past) + 1], 0.0f) << chunk;
        EXPECT_EQ(gain.back(), 0.0f) << chunk;
    }
}

// Runs the gate through `beats` beats at 120 BPM and 48 kHz, one tick (240 samples) per chunk,
// and returns the (beat, tick) of every envelope restart.
std::vector<std::pair<int, int>> triggers(chopper_state* g, int beats, float groove)
{
    std::vector<std::pair<int, int>> at;
    std::vector<float> l(240, 1.0f), r(240, 1.0f);
    for (int beat = 0; beat < beats; ++beat)
        for (int tick = 0; tick < 100; ++tick) {
            chopper_set_tick(g, beat % 32, tick, groove);
            if (g->position == 0)
                at.emplace_back(beat, tick);
            chopper_process(g, l.data(), r.data(), 240);
        }
    return at;
}

TEST(Chopper, PatternStepsFollowTheSequencer)
{
    using Hits = std::vector<std::pair<int, int>>;
    auto run = [](std::vector<int> pattern, int length, float groove, int beats) {
        Gate gate;
        resynth_group grp = gate_group(0.1f, 0.1f, 0.1f);
        for (int i = 0; i < 16; ++i)
            grp.gateSequencer[i] = pattern[size_t(i)];
        grp.gateSequencerLength = length;
        chopper_set_preset(gate.g, &grp);
        gate.g->position = 1;  // nothing triggered yet
        return triggers(gate.g, beats, groove);
    };
    const std::vector<int> all(16, 1);
    std::vector<int> first(16, 0);
    first[0] = 1;
    std::vector<int> second(16, 0);
    second[1] = 1;

    // Every sixteenth retriggers; step 0 at the start is the step already current.
    Hits h = run(all, 16, 0.0f, 8);
    ASSERT_EQ(h.size(), 31u);
    EXPECT_EQ(h[0], std::make_pair(0, 25));
    EXPECT_EQ(h[3], std::make_pair(1, 0));
    // A 1 only at step 0: one envelope per four beats.
    EXPECT_EQ(run(first, 16, 0.0f, 12), (Hits{{4, 0}, {8, 0}}));
    // Length 4: steps 0 to 3 of the pattern repeat every beat.
    EXPECT_EQ(run(second, 4, 0.0f, 3), (Hits{{0, 25}, {1, 25}, {2, 25}}));
    EXPECT_EQ(run(first, 4, 0.0f, 3), (Hits{{1, 0}, {2, 0}}));
    // Groove 0.4 delays the off-beat sixteenths by 0.05 beat: ticks 0, 30, 50, 80.
    h = run(all, 16, 0.4f, 2);
    EXPECT_EQ(Hits(h.begin(), h.begin() + 7), (Hits{{0, 30}, {0, 50}, {0, 80}, {1, 0}, {1, 30}, {1, 50}, {1, 80}}));
    // Full groove: 0.25 + 0.125 and 0.75 + 0.125.
    h = run(all, 16, 1.0f, 1);
    EXPECT_EQ(h, (Hits{{0, 38}, {0, 50}, {0, 88}}));

    // Host positions before the song start (negative beats) map into the bar, not outside it.
    Gate gate;
    resynth_group grp = gate_group(0.1f, 0.1f, 0.1f);
    chopper_set_preset(gate.g, &grp);
    chopper_set_tick(gate.g, -1, 80, 0.0f);
    EXPECT_EQ(gate.g->current_step, 15);
    chopper_set_tick(gate.g, -6, 0, 0.0f);
    EXPECT_EQ(gate.g->current_step, 8);
}

TEST(Chopper, OffFreezesAndSettersHoldTheirRanges)
{
    Gate gate;
    resynth_group grp = gate_group(0.5f, 0.5f, 0.5f);
    grp.chopperOn = 0;
    grp.gateSequencerLength = 1000;
    chopper_set_preset(gate.g, &grp);
    EXPECT_EQ(chopper_enabled(gate.g), 0);
    EXPECT_EQ(chopper_get_sequencer_length(gate.g), 16);
    gate.g->gain = 0.25f;
    std::vector<float> l(64, 1.0f), r(64, 1.0f);
    chopper_process(gate.g, l.data(), r.data(), 64);
    EXPECT_EQ(l, std::vector<float>(64, 1.0f));
    EXPECT_EQ(gate.g->position, 0);
    chopper_set_enabled(gate.g, 7);
    EXPECT_EQ(chopper_enabled(gate.g), 1);

    chopper_set_sequencer_length(gate.g, 0);
    EXPECT_EQ(chopper_get_sequencer_length(gate.g), 1);
    chopper_set_sequencer_length(gate.g, 5);
    EXPECT_EQ(chopper_get_sequencer_length(gate.g), 5);
    chopper_set_sequencer(gate.g, 3, 0);
    EXPECT_EQ(gate.g->pattern[3], 0);
    chopper_set_sequencer(gate.g, 16, 0);   // ignored
    chopper_set_sequencer(gate.g, -1, 0);
    chopper_set_attack_time(gate.g, 0.0f);
    chopper_set_hold_time(gate.g, 0.1f);
    chopper_set_release_time(gate.g, 0.1f);
    EXPECT_EQ(gate.g->attack, 2);
    EXPECT_EQ(gate.g->hold, 86);      // (0.05 + 0.01)² · 24000 = 86.4
    EXPECT_EQ(gate.g->release, 290);  // (0.1 + 0.01)² · 24000, not halved
    EXPECT_FLOAT_EQ(gate.g->attack_increment, 0.5f);
    EXPECT_FLOAT_EQ(gate.g->release_increment, -1.0f / 290);
}

TEST(Chopper, TempoGuardsAndLongRuns)
{
    // A tempo of 0 (or not a number) keeps the last beat length instead of dividing by zero.
    Gate gate;
    resynth_group grp = gate_group(0.5f, 0.2f, 0.3f);
    chopper_set_bpm(gate.g, 0.0f);
    chopper_set_bpm(gate.g, -90.0f);
    chopper_set_bpm(gate.g, NAN);
    chopper_set_bpm(gate.g, INFINITY);
    chopper_set_preset(gate.g, &grp);
    EXPECT_EQ(gate.g->seconds_per_beat, 0.5f);
    EXPECT_EQ(gate.g->attack, 1622);

    // Before any tempo the lengths are 0: the gain jumps instead of ramping, and stays finite.
    {
        Gate fresh(48000, 0.0f);
        chopper_set_preset(fresh.g, &grp);
        EXPECT_EQ(fresh.g->attack, 0);
        const std::vector<float> gain = gain_trace(fresh.g, 16, 1);
        for (float v : gain)
            EXPECT_TRUE(v == 0.0f || v == 1.0f) << v;
    }

    // The slowest tempo a preset may hold (0.001 BPM: 2.88e9 samples per beat) keeps the lengths
    // and their sum inside int range.
    chopper_set_bpm(gate.g, 0.001f);
    grp = gate_group(2.0f, 2.0f, 1.0f);
    chopper_set_preset(gate.g, &grp);
    EXPECT_EQ(gate.g->attack, CHOPPER_MAX_LENGTH);
    EXPECT_EQ(gate.g->hold, CHOPPER_MAX_LENGTH);
    EXPECT_EQ(gate.g->release, CHOPPER_MAX_LENGTH);
    gate.g->position = 3 * CHOPPER_MAX_LENGTH - 10;  // inside the release
    std::vector<float> l(256, 1.0f), r(256, 1.0f);
    chopper_process(gate.g, l.data(), r.data(), 256);
    EXPECT_LT(gate.g->chunk_increment, 0.0f);

    // Without a trigger the position saturates instead of wrapping negative (about 12 h at
    // 48 kHz), which would reopen the gate.
    chopper_set_bpm(gate.g, 120.0f);
    grp = gate_group(0.5f, 0.2f, 0.3f);
    chopper_set_preset(gate.g, &grp);
    gate.g->gain = 0.0f;
    gate.g->position = CHOPPER_MAX_POSITION - 100;
    for (int k = 0; k < 4; ++k)
        chopper_process(gate.g, l.data(), r.data(), 256);
    EXPECT_EQ(gate.g->position, CHOPPER_MAX_POSITION);
    EXPECT_EQ(gate.g->gain, 0.0f);
    EXPECT_EQ(l[255], 0.0f);
}

TEST(Chopper, LifecycleAndNoAllocationsPerChunk)
{
    {
        engine_test::LogCapture log(0);
        chopper_destroy(nullptr);
        ASSERT_EQ(log.logged().size(), 1u);
        EXPECT_EQ(log.logged()[0].level, 1);
        EXPECT_EQ(log.logged()[0].text, "invalid pointer supplied");
    }
    Gate gate;
    EXPECT_EQ(gate.g->enabled, 0);
    EXPECT_EQ(gate.g->gain, 1.0f);
    EXPECT_EQ(gate.g->sequencer_length, 16);
    EXPECT_EQ(gate.g->sample_rate, 48000);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(gate.g->pattern[i], 0);

    resynth_group grp = gate_group(0.2f, 0.2f, 0.2f);
    std::vector<float> l(256, 1.0f), r(256, 1.0f);
    EXPECT_NO_ALLOCATIONS({
        chopper_set_bpm(gate.g, 97.0f);
        chopper_set_preset(gate.g, &grp);
        for (int tick = 0; tick < 100; ++tick) {
            chopper_set_tick(gate.g, 3, tick, 0.3f);
            chopper_process(gate.g, l.data(), r.data(), 256);
        }
        chopper_set_attack_time(gate.g, 0.4f);
        chopper_set_sequencer(gate.g, 2, 0);
        chopper_set_sequencer_length(gate.g, 8);
    });
}

}  // namespace
