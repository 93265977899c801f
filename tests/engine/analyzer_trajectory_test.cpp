// The analyzer's offline features (capturing candidates into a pitch capture, following a pitch
// trajectory), the facade's trajectory playhead and the flow's trajectory-steered note choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../../tools/lumora-analyze/capture_pass.h"
#include "engine_fixture.h"
#include "support/alloc_counter.h"
#include "vocoder/analyzer.h"
#include "vocoder/engine_api.h"
#include "vocoder/kesh_util.h"
#include "vocoder/pitch_capture.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/pitch_trajectory.h"

namespace {

std::vector<float> voice(int rate, double seconds, double f0, double amp = 0.2)
{
    std::vector<float> x(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < x.size(); ++i) {
        double v = 0.0;
        for (int h = 1; h * f0 < 0.4 * rate && h <= 40; ++h)
            v += std::sin(2.0 * M_PI * h * f0 * static_cast<double>(i) / rate + 0.3 * h) / h;
        x[i] = static_cast<float>(amp * v);
    }
    return x;
}

// One hop straight into the analyzer, its long frame ending at `end`; buffers made beforehand so
// that the hop itself can be checked for allocations.
struct hop_feeder {
    std::vector<float> lf, f;
    explicit hop_feeder(const setup* s) : lf(static_cast<size_t>(s->span)), f(static_cast<size_t>(s->frame_len)) {}
    void load(const setup* s, const std::vector<float>& x, long end)
    {
        for (int i = 0; i < s->span; ++i) {
            const long j = end - s->span + i;
            lf[static_cast<size_t>(i)] = j >= 0 && j < static_cast<long>(x.size()) ? x[static_cast<size_t>(j)] : 0.0f;
        }
        std::copy(lf.end() - s->frame_len, lf.end(), f.begin());
    }
    analysis_frame* hop(analysis_run::Engine& e, const std::vector<float>& x, long end)
    {
        load(e.s, x, end);
        return analyzer_analyze_audio_with_rms(e.an, lf.data(), f.data(), kesh_util_rms(f.data(), e.s->frame_len));
    }
};

}  // namespace

// A 44.1 kHz capture on a 48 kHz engine: the playhead runs on the capture's clock, 470 or 471
// samples per hop of 512 and exactly 58,800 after 125 hops, and each hop fills the slot of its
// playhead with its candidates and voicedness. Detached, the clock is the engine's again.
TEST(AnalyzerCapture, ClockFollowsTheCaptureRate)
{
    analysis_run::Engine e(48000);
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(e.s->hop, 512);
    pitch_capture* capture = pitch_capture_create(44100, 512, 200);
    ASSERT_NE(capture, nullptr);
    analyzer_enable_candidate_capture(e.an, capture);
    const std::vector<float> x = voice(48000, 0.5, 220.0);
    hop_feeder feed(e.s);
    int64_t last = 0;
    std::vector<int> expected_slots;
    for (int hop = 1; hop <= 125; ++hop) {
        const int64_t playhead = e.an->playhead_samples;
        const analysis_frame* fr = feed.hop(e, x, std::min<long>(static_cast<long>(x.size()), 4096L + hop * 512L));
        const int slot = static_cast<int>(playhead / 512);
        EXPECT_EQ(pitch_capture_buffer(capture)[slot].voicedness, fr->voicedness) << hop;
        EXPECT_GT(pitch_capture_buffer(capture)[slot].count, 0) << hop;
        if (expected_slots.empty() || expected_slots.back() != slot)
            expected_slots.push_back(slot);
        if (hop > 1) {
            const int64_t step = e.an->playhead_samples - last;
            EXPECT_TRUE(step == 470 || step == 471) << step;
        }
        last = e.an->playhead_samples;
        EXPECT_EQ(fr->voiced, 1);
    }
    EXPECT_EQ(e.an->playhead_samples, 58800);
    EXPECT_EQ(e.an->playhead_remainder, 0);
    // Every slot the playhead passed is covered, once each, and no other.
    EXPECT_EQ(pitch_capture_covered_count(capture), static_cast<int>(expected_slots.size()));
    for (int slot : expected_slots)
        EXPECT_EQ(pitch_capture_covered_array(capture)[slot], 1) << slot;
    EXPECT_EQ(pitch_capture_covered_array(capture)[expected_slots.back() + 1], 0);

    analyzer_disable_candidate_capture(e.an);
    feed.hop(e, x, static_cast<long>(x.size()));
    EXPECT_EQ(e.an->playhead_step, 48000LL * 512);
    pitch_capture_destroy(capture);
}

// A full pass over a take covers every slot, and each slot holds what that hop's analysis found.
TEST(AnalyzerCapture, FullPassCoversEverySlot)
{
    analysis_run::Engine e(44100);
    ASSERT_TRUE(e.ok());
    std::vector<float> x = voice(44100, 1.0, 180.0);
    std::fill(x.begin() + 20000, x.begin() + 30000, 0.0f);  // a pause
    const long hops = static_cast<long>(x.size()) / e.s->hop;
    pitch_capture* capture = pitch_capture_create(44100, e.s->hop, static_cast<int>(hops));
    analyzer_enable_candidate_capture(e.an, capture);
    std::vector<float> voicedness;
    e.run(x.data(), static_cast<long>(x.size()), [&](long, const analysis_frame* fr) { voicedness.push_back(fr->voicedness); });
    analyzer_disable_candidate_capture(e.an);
    ASSERT_EQ(static_cast<long>(voicedness.size()), hops);
    EXPECT_EQ(pitch_capture_coverage_ratio(capture), 1.0f);
    int voiced = 0, silent = 0;
    for (long k = 0; k < hops; ++k) {
        const pitch_candidates& r = pitch_capture_buffer(capture)[k];
        EXPECT_EQ(r.voicedness, voicedness[static_cast<size_t>(k)]) << k;
        voiced += r.voicedness > 0.9f && r.count > 0;
        silent += r.count == 0;
    }
    EXPECT_GT(voiced, hops / 2);
    EXPECT_GT(silent, 5);

    // The capture pass of the tools does the same in pitch-only mode.
    analysis_run::Engine e2(44100);
    pitch_capture* again = capture_pass::capture_take(e2, x.data(), static_cast<long>(x.size()));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(pitch_capture_num_slots(again), hops);
    EXPECT_EQ(pitch_capture_coverage_ratio(again), 1.0f);
    pitch_capture_destroy(again);
    pitch_capture_destroy(capture);
}

// With a trajectory attached, hops on its frames take f0 from it (refined to a candidate within
// 100 cents) and are voiced exactly when that lies in the detector's range; hops before or after
// it decide live with trajectory_frame −1. Trajectory hops do not feed the detector's history.
TEST(AnalyzerTrajectory, TrajectoryHopsAndLiveHops)
{
    struct row {
        const char* name;
        float traj_f0;
        bool silence;
        bool voiced;
        float f0;     // 0: refined to one of the hop's candidates near 200 Hz
    };
    const row rows[] = {
        {"the voice's own pitch", 200.0f, false, true, 0.0f},
        {"70 cents off: the candidate wins", 192.0f, false, true, 0.0f},
        {"500 cents off: no candidate that close", 150.0f, false, true, 150.0f},
        // Over silence nothing refines the trajectory's pitch: the range alone decides.
        {"63.5 Hz is below the detector's range", 63.5f, true, false, 0.0f},
        {"1700 Hz is above it", 1700.0f, true, false, 0.0f},
        {"unvoiced frames", -1.0f, false, false, 0.0f},
        {"silence: voiced all the same", 200.0f, true, true, 200.0f},
    };
    const int rate = 44100;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        analysis_run::Engine e(rate);
        ASSERT_TRUE(e.ok());
        const int hop = e.s->hop;
        std::vector<float> x = r.silence ? std::vector<float>(static_cast<size_t>(rate)) : voice(rate, 1.0, 200.0);
        // Ten frames from playhead 10 hops on.
        pitch_trajectory* t = pitch_trajectory_create(rate, static_cast<uint32_t>(hop), 10);
        t->start_offset = 10L * hop;
        for (uint32_t i = 0; i < 10; ++i)
            t->frames[i] = {r.traj_f0, 1.0f};
        analyzer_set_pitch_trajectory(e.an, t, 0);
        hop_feeder feed(e.s);
        for (int k = 0; k < 25; ++k) {
            std::vector<float> history(e.pd->history, e.pd->history + PITCH_HISTORY_BINS);
            const analysis_frame* fr = feed.hop(e, x, 4L * hop + static_cast<long>(k) * hop);
            const bool on = k >= 10 && k < 20;
            EXPECT_EQ(e.an->trajectory_frame, on ? k - 10 : -1) << k;
            if (!on) {
                EXPECT_EQ(fr->voiced, r.silence ? 0 : 1) << k;
                continue;
            }
            EXPECT_EQ(fr->voiced, r.voiced ? 1 : 0) << k;
            if (r.voiced && r.f0 > 0.0f) {
                EXPECT_EQ(fr->f0, r.f0) << k;
            } else if (r.voiced) {
                bool candidate = false;
                for (int i = 0; i < e.an->trajectory_candidates.count; ++i)
                    candidate = candidate || e.an->trajectory_candidates.candidates[i].f0_hz == fr->f0;
                EXPECT_TRUE(candidate) << k;
                EXPECT_NEAR(fr->f0, 200.0f, 2.0f) << k;
            }
            // Only decay: no bump for a pitch the trajectory gave.
            for (int b = 0; b < PITCH_HISTORY_BINS; ++b)
                ASSERT_LE(e.pd->history[b], history[static_cast<size_t>(b)]) << "bin " << b << " hop " << k;
        }
        analyzer_set_pitch_trajectory(e.an, nullptr, 0);
        pitch_trajectory_destroy(t);
    }
}

// Hops with a capture or a trajectory attached allocate nothing.
TEST(AnalyzerTrajectory, HopsWithCaptureOrTrajectoryDoNotAllocate)
{
    analysis_run::Engine e(48000);
    ASSERT_TRUE(e.ok());
    const std::vector<float> x = voice(48000, 0.5, 220.0);
    hop_feeder feed(e.s);
    pitch_capture* capture = pitch_capture_create(44100, 256, 400);
    pitch_trajectory* t = pitch_trajectory_create(48000, 480, 100);
    for (uint32_t i = 0; i < 100; ++i)
        t->frames[i] = {220.0f, 1.0f};
    analyzer_enable_candidate_capture(e.an, capture);
    for (long end = 4096; end < 4096 + 8 * 512; end += 512) {
        feed.load(e.s, x, end);
        EXPECT_NO_ALLOCATIONS(analyzer_analyze_audio_with_rms(e.an, feed.lf.data(), feed.f.data(), -20.0f));
    }
    EXPECT_GT(pitch_capture_covered_count(capture), 0);
    analyzer_set_pitch_trajectory(e.an, t, 0);
    for (long end = 4096; end < 4096 + 8 * 512; end += 512) {
        feed.load(e.s, x, end);
        EXPECT_NO_ALLOCATIONS(analyzer_analyze_audio_with_rms(e.an, feed.lf.data(), feed.f.data(), -20.0f));
        EXPECT_GE(e.an->trajectory_frame, 0);
    }
    analyzer_disable_candidate_capture(e.an);
    analyzer_set_pitch_trajectory(e.an, nullptr, 0);
    pitch_capture_destroy(capture);
    pitch_trajectory_destroy(t);
}

// The facade's playhead in seconds: on the trajectory's clock, else the capture's; nothing
// without either, at a rate of 0, or for a position that is not a number or out of range.
TEST(EngineTrajectory, PlayheadSeconds)
{
    auto e = engine_fixture::make_engine(48000, 512);
    ASSERT_TRUE(e);
    analyzer_state* an = e->analyzer;
    pitch_trajectory* t48 = pitch_trajectory_create(48000, 480, 10);
    pitch_trajectory* t0 = pitch_trajectory_create(0, 480, 10);
    pitch_capture* c44 = pitch_capture_create(44100, 512, 10);
    struct row {
        const char* name;
        pitch_trajectory* trajectory;
        pitch_capture* capture;
        double seconds;
        int64_t playhead;  // from 7 before the call
    };
    const row rows[] = {
        {"neither: nothing moves", nullptr, nullptr, 1.0, 7},
        {"the trajectory's clock", t48, nullptr, 1.5, 72000},
        {"before zero", t48, nullptr, -0.25, -12000},
        {"rounded to the nearest sample", t48, nullptr, 1.0 / 96000.0 * 3.0, 2},
        {"the trajectory's clock over the capture's", t48, c44, 2.0, 96000},
        {"the capture's clock without a trajectory", nullptr, c44, 2.0, 88200},
        {"a trajectory at rate 0: nothing moves", t0, c44, 2.0, 7},
        {"not a number", t48, nullptr, std::nan(""), 7},
        {"beyond the playhead's range", t48, nullptr, 1e300, 7},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        engine_api_set_pitch_trajectory(e.get(), r.trajectory);
        if (r.capture)
            engine_api_enable_candidate_capture(e.get(), r.capture);
        else
            engine_api_disable_candidate_capture(e.get());
        analyzer_set_trajectory_playhead_samples(an, 7);
        engine_api_set_pitch_trajectory_playhead_seconds(e.get(), r.seconds);
        EXPECT_EQ(an->playhead_samples, r.playhead);
    }
    engine_api_disable_candidate_capture(e.get());
    engine_api_set_pitch_trajectory(e.get(), nullptr);
    engine_api_set_pitch_trajectory_playhead_seconds(nullptr, 1.0);
    pitch_trajectory_destroy(t48);
    pitch_trajectory_destroy(t0);
    pitch_capture_destroy(c44);
}

// On hops that followed the trajectory the flow lets the trajectory steer the note choice: near
// the trajectory's end a move to another note has too little look-ahead and is not taken, where
// the live choice takes it at once. The engine's corrector ends exactly as a twin driven with the
// trajectory form.
TEST(EngineTrajectory, FlowChoosesNotesWithTheTrajectory)
{
    const int rate = 44100;
    auto e = engine_fixture::make_engine(rate, 512);
    ASSERT_TRUE(e);
    engine_api_set_scale(e.get(), &all_scales[7]);  // chromatic: grid index = MIDI − 12
    const int hop = e->setup->hop;
    // 30 frames on middle C, then 3 frames at MIDI 62.2; one frame per hop.
    std::vector<float> midi(30, 60.0f);
    midi.insert(midi.end(), 3, 62.2f);
    pitch_trajectory* t = pitch_trajectory_create(rate, static_cast<uint32_t>(hop), static_cast<uint32_t>(midi.size()));
    for (size_t i = 0; i < midi.size(); ++i)
        t->frames[i] = {midi_to_freq(midi[i]), 1.0f};
    engine_api_set_pitch_trajectory(e.get(), t);

    // Silence: no candidate refines the trajectory's pitch, so each hop's input is the frame's.
    const int hops = 40;
    std::vector<float> in(static_cast<size_t>(hops * hop)), left(in.size()), right(in.size());
    for (int pos = 0; pos < hops * hop; pos += 512)
        EXPECT_NO_ALLOCATIONS(engine_api_process(e.get(), in.data() + pos, left.data() + pos, right.data() + pos, 512));
    const int analysed = static_cast<int>(e->flow->hop_counter);
    ASSERT_GT(analysed, 33);

    auto twin = [&](bool trajectory_form) {
        pitch_correction_state* pc = pitch_correction_init(e->setup);
        pitch_correction_set_scale(pc, all_scales[7].intervals, all_scales[7].size);
        pitch_correction_set_key(pc, 0);
        for (int k = 0; k < analysed; ++k) {
            const bool voiced = k < static_cast<int>(midi.size());
            pitch_correction_decay_evidence(pc, voiced);
            if (!voiced)
                continue;
            const float m = freq_to_midi(t->frames[k].f0);
            if (trajectory_form)
                pitch_correction_trajectory_weighting(pc, k == 0, t, k, m);
            else
                pitch_correction_candidate_weighting(pc, k == 0, m);
        }
        return pc;
    };
    pitch_correction_state* steered = twin(true);
    pitch_correction_state* live = twin(false);
    const pitch_correction_state* engine = e->pitch_correction;
    EXPECT_EQ(engine->current_note, 48);  // still middle C
    EXPECT_EQ(steered->current_note, 48);
    EXPECT_EQ(live->current_note, 50);
    EXPECT_EQ(engine->previous_note, steered->previous_note);
    EXPECT_EQ(engine->hops_since_onset, steered->hops_since_onset);
    EXPECT_EQ(0, std::memcmp(engine->evidence, steered->evidence, sizeof engine->evidence));
    pitch_correction_destroy(steered);
    pitch_correction_destroy(live);
    engine_api_set_pitch_trajectory(e.get(), nullptr);
    pitch_trajectory_destroy(t);
}
