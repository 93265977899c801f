// The note choice steered by an offline pitch trajectory, as one table over synthetic
// trajectories: each row sets a current note, offers an input pitch on a trajectory frame and
// says which note is chosen. Where the rules fall back to the live choice, the whole state must
// end as a twin that took the live step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "vocoder/kesh_util.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/pitch_trajectory.h"

namespace {

// Segments of (frames, MIDI pitch; 0 = unvoiced).
using segments = std::vector<std::pair<int, float>>;

pitch_trajectory* trajectory(const segments& parts, uint32_t rate = 48000, uint32_t hop = 480)
{
    int n = 0;
    for (const auto& [count, midi] : parts)
        n += count;
    pitch_trajectory* t = pitch_trajectory_create(rate, hop, static_cast<uint32_t>(n));
    int i = 0;
    for (const auto& [count, midi] : parts)
        for (int k = 0; k < count; ++k, ++i)
            t->frames[i] = {midi > 0.0f ? midi_to_freq(midi) : -1.0f, midi > 0.0f ? 1.0f : 0.0f};
    return t;
}

// Chromatic in C: the grid index of a MIDI note is the note − 12.
int note(float midi) { return static_cast<int>(midi) - 12; }

struct corrector {
    ::setup* s;
    pitch_correction_state* pc;
    explicit corrector(int current_midi) : s(engine_test::make_setup(48000, 512))
    {
        pc = pitch_correction_init(s);
        pitch_correction_set_scale(pc, all_scales[7].intervals, all_scales[7].size);
        pitch_correction_set_key(pc, 0);
        pc->current_note = pc->previous_note = note(static_cast<float>(current_midi));
        pc->onset_note = -1;
        pc->hops_since_onset = 5;
        pc->previous_pitch = static_cast<float>(current_midi);
        pc->evidence[note(static_cast<float>(current_midi))] = 5.0f;  // the note held so far
    }
    ~corrector()
    {
        pitch_correction_destroy(pc);
        std::free(s);
    }
};

constexpr int kFallback = -1;  // expect the live choice

}  // namespace

TEST(PitchCorrectionTrajectory, NoteChoiceTable)
{
    // 48 kHz trajectory with 10 ms frames: 15 frames make a stable stretch, 12 frames of look-ahead
    // of which 6 are enough; one 512-sample engine hop spans 2 frames.
    const segments c_then_d = {{20, 60.0f}, {40, 62.0f}};
    struct row {
        const char* name;
        segments frames;
        int frame;
        float input;
        bool onset;
        int expect;  // MIDI note chosen, or kFallback
        uint32_t rate = 48000, hop = 480;
        bool targeting = true;
        bool null_trajectory = false;
    };
    const std::vector<row> rows = {
        // Fallbacks to the live choice.
        {"no trajectory", c_then_d, 20, 62.0f, false, kFallback, 48000, 480, true, true},
        {"trajectory targeting off", c_then_d, 20, 62.0f, false, kFallback, 48000, 480, false},
        {"hop 0", c_then_d, 20, 62.0f, false, kFallback, 48000, 0},
        {"150 ms is 72 frames: too many", c_then_d, 20, 62.0f, false, kFallback, 48000, 100},
        {"a frame before the trajectory", c_then_d, -1, 62.0f, false, kFallback},
        {"a frame past its end", c_then_d, 60, 62.0f, false, kFallback},
        {"an unvoiced frame", {{20, 60.0f}, {5, 0.0f}, {20, 62.0f}}, 22, 62.0f, false, kFallback},
        {"no stable stretch: frames alternate 90 cents apart",
         {{1, 60.0f}, {1, 60.9f}, {1, 60.0f}, {1, 60.9f}, {1, 60.0f}, {1, 60.9f}, {1, 60.0f}, {1, 60.9f},
          {1, 60.0f}, {1, 60.9f}, {1, 60.0f}, {1, 60.9f}, {1, 60.0f}, {1, 60.9f}, {1, 60.0f}, {1, 60.9f},
          {1, 60.0f}, {1, 60.9f}, {1, 60.0f}, {1, 60.9f}, {1, 60.0f}, {1, 60.9f}, {1, 60.0f}, {1, 62.0f}},
         20, 62.0f, false, kFallback},
        {"stable only 14 frames", {{14, 60.0f}, {1, 61.5f}, {14, 60.0f}}, 14, 62.0f, false, kFallback},
        // Stable trajectory.
        {"onset: the input's nearest note, not the evidence", c_then_d, 5, 60.6f, true, 61},
        {"onset: a tie goes to the lower note", c_then_d, 5, 60.5f, true, 60},
        {"the input stays on the current note", c_then_d, 10, 60.3f, false, 60},
        {"the trajectory moves on: follow", c_then_d, 20, 62.0f, false, 62},
        {"downwards", {{20, 60.0f}, {40, 57.0f}}, 20, 57.0f, false, 57},
        {"the trajectory stays for the hop's 2 frames, then moves", {{22, 60.0f}, {40, 62.0f}}, 20, 62.0f, false, 62},
        {"it stays 3 frames: the look-ahead starts on the current note", {{23, 60.0f}, {40, 62.0f}}, 20, 62.0f, false,
         60},
        {"the input alone moves", {{60, 60.0f}}, 20, 62.0f, false, 60},
        {"the midpoint not crossed by a quarter semitone", {{20, 60.0f}, {40, 60.7f}}, 20, 61.0f, false, 60},
        {"crossed by more", {{20, 60.0f}, {40, 60.8f}}, 20, 61.0f, false, 61},
        {"three up, the frames mostly show two", {{20, 60.0f}, {8, 62.0f}, {4, 63.0f}, {20, 63.0f}}, 20, 63.0f,
         false, 62},
        {"equal counts: the larger step", {{20, 60.0f}, {6, 62.0f}, {6, 63.0f}, {20, 63.0f}}, 20, 63.0f, false, 63},
        {"5 frames before a pause: too short", {{20, 60.0f}, {5, 62.0f}, {10, 0.0f}}, 20, 62.0f, false, 60},
        {"6 frames before a pause: enough", {{20, 60.0f}, {6, 62.0f}, {10, 0.0f}}, 20, 62.0f, false, 62},
        {"5 frames before the end: too short", {{20, 60.0f}, {5, 62.0f}}, 20, 62.0f, false, 60},
        {"back on the current note after 6 frames: enough", {{20, 60.0f}, {6, 62.0f}, {20, 60.0f}}, 20, 62.0f,
         false, 62},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        pitch_trajectory* t = trajectory(r.frames, r.rate, r.hop);
        corrector steered(60), live(60);
        pitch_correction_set_trajectory_targeting(steered.pc, r.targeting);
        pitch_correction_set_trajectory_targeting(live.pc, r.targeting);
        const int old = steered.pc->current_note;
        int chosen = 0;
        EXPECT_NO_ALLOCATIONS(chosen = pitch_correction_trajectory_weighting(
                                  steered.pc, r.onset, r.null_trajectory ? nullptr : t, r.frame, r.input));
        const int live_choice = pitch_correction_candidate_weighting(live.pc, r.onset, r.input);
        // The evidence step runs exactly as the live one.
        EXPECT_EQ(0, std::memcmp(steered.pc->evidence, live.pc->evidence, sizeof live.pc->evidence));
        EXPECT_EQ(steered.pc->previous_pitch, live.pc->previous_pitch);
        if (r.expect == kFallback) {
            EXPECT_EQ(chosen, live_choice);
            EXPECT_EQ(0, std::memcmp(steered.pc, live.pc, sizeof *live.pc));
        } else {
            EXPECT_EQ(chosen, note(static_cast<float>(r.expect)));
            EXPECT_EQ(steered.pc->current_note, chosen);
            if (r.onset) {
                EXPECT_EQ(steered.pc->previous_note, chosen);
                EXPECT_EQ(steered.pc->onset_note, chosen);
                EXPECT_EQ(steered.pc->hops_since_onset, 0);
            } else {
                EXPECT_EQ(steered.pc->previous_note, old);
                EXPECT_EQ(steered.pc->hops_since_onset, 6);
            }
        }
        pitch_trajectory_destroy(t);
    }
}
