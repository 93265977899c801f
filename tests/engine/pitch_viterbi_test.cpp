/*
 * Exercises the pitch path decoder: pitch_viterbi_decode takes one candidate record per frame and
 * writes one f0 and strength per frame. The small tests build records by hand; two others run a
 * Python script for reference paths or a synthetic take, and the latter goes through capture and
 * decoding and is compared with Praat. Some tests swap the global forward_step pointer for a
 * wrapper that counts steps and then calls the real viterbi_forward_step, which reveals how far a
 * decode got. Such a test has to put the pointer back, because the tests in this process share it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../../tools/lumora-analyze/capture_pass.h"
#include "support/alloc_counter.h"
#include "support/python.h"
#include "vocoder/pitch_capture.h"
#include "vocoder/pitch_trajectory.h"
#include "vocoder/pitch_viterbi.h"

namespace {

pitch_viterbi_config defaults()
{
    pitch_viterbi_config c;
    pitch_viterbi_default_config(&c);
    return c;
}

// The value initialisation matters: count starts at zero and doubles as the write index, so {{219,
// 2}, {220.5, 3}} fills entries 0 and 1 and leaves count at 2. The list must fit in
// PITCH_MAX_CANDIDATES entries.
pitch_candidates record(float voicedness, std::initializer_list<std::pair<float, float>> candidates)
{
    pitch_candidates r{};
    r.voicedness = voicedness;
    for (const auto& [f, s] : candidates)
        r.candidates[r.count++] = {f, s};
    return r;
}

// Restores the decoder's step after a test replaced it.
struct step_guard {
    // A destructor does this because a failing ASSERT returns from the middle of the test body;
    // without it the next test would decode through the replaced step. It does not touch g_steps
    // or g_cancel_at_step, which the tests reset themselves.
    ~step_guard() { forward_step = viterbi_forward_step; }
};

// Shared by the tests that install counting_step. Plain ints are enough here because those tests
// decode on a single thread; ConcurrentCancel has its own atomic counter.
int g_steps = 0;
int* g_cancel_at_step = nullptr;
void counting_step(const pitch_viterbi_context* ctx, int t, const float* e, const float* v, const float* u,
                   const int32_t* d, float ue, float* nv, float* nu, int32_t* nd)
{
    ++g_steps;
    // Setting the flag from inside a step makes the cancellation land at a known frame, with no
    // second thread or timing involved. The step for frame 10 still completes.
    if (g_cancel_at_step && t == 10)
        std::atomic_ref<int>(*g_cancel_at_step).store(1);
    viterbi_forward_step(ctx, t, e, v, u, d, ue, nv, nu, nd);
}

// One problem from the reference script. Several paths can share the lowest cost, so accepted
// holds a list of whole paths, each with one frame per record.
struct brute_case {
    std::string name;
    pitch_viterbi_config config{};
    std::vector<pitch_candidates> records;
    std::vector<std::vector<pitch_trajectory_frame>> accepted;
};

// Reads a line-based format in which the first word selects the meaning. Order counts: a "case"
// line must come first, since the others add to the latest case, and "accept" must follow the
// case's "rec" lines, since their number fixes how many f0 and strength pairs are read. Lines with
// another tag, or blank ones, are skipped.
std::vector<brute_case> parse_brute(const std::string& text)
{
    std::vector<brute_case> cases;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string tag;
        ls >> tag;
        if (tag == "case") {
            cases.emplace_back();
            cases.back().name = line;
        } else if (tag == "config") {
            pitch_viterbi_config& c = cases.back().config;
            // The order of these pointers is the order of the numbers on the "config" line, not
            // necessarily that of the struct. A field added here has to be added at the same place
            // in the script's output, or the later values shift into the wrong fields.
            float* f[] = {&c.min_f0_hz, &c.max_f0_hz, &c.cents_per_state, &c.no_candidate_cost, &c.unvoiced_cost,
                          &c.jump_cost, &c.voicing_switch_cost, &c.voicing_weight, &c.voicing_prior,
                          &c.reentry_cost_cap, &c.reentry_relief_start, &c.reentry_relief_end,
                          &c.reentry_relief_max_semitones, &c.harmonic_penalty_weight,
                          &c.harmonic_penalty_min_score, &c.weak_candidate_weight, &c.octave_jump_cost_cap};
            for (float* p : f)
                ls >> *p;
            ls >> c.onset_window_frames >> c.onset_jump_cents;
        } else if (tag == "rec") {
            pitch_candidates r{};
            // The count precedes the pairs and says how many to read: "rec 0.9 1 220 3" gives
            // voicedness 0.9 and one candidate at 220 Hz with score 3.
            ls >> r.voicedness >> r.count;
            for (int i = 0; i < r.count; ++i)
                ls >> r.candidates[i].f0_hz >> r.candidates[i].score;
            cases.back().records.push_back(r);
        } else if (tag == "accept") {
            std::vector<pitch_trajectory_frame> out(cases.back().records.size());
            for (auto& f : out)
                ls >> f.f0 >> f.strength;
            cases.back().accepted.push_back(out);
        }
    }
    return cases;
}

// Compares floats exactly, with no tolerance, since the decoder is expected to hand back a
// candidate's own f0 and score. The loop runs over the length of a, so b must be at least as long;
// here both are sized by the case's records.
bool same(const std::vector<pitch_trajectory_frame>& a, const std::vector<pitch_trajectory_frame>& b)
{
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].f0 != b[i].f0 || a[i].strength != b[i].strength)
            return false;
    return true;
}

}  // namespace

// Every decode of a tiny problem is one of the cheapest paths an exhaustive search finds.
TEST(PitchViterbi, MatchesBruteForceOnTinyProblems)
{
    bool ok = false;
    const std::string text = lumora_test::run_python("tests/engine/pitch_path_ref.py", "brute 200 1", "", &ok);
    ASSERT_TRUE(ok) << text;
    const std::vector<brute_case> cases = parse_brute(text);
    ASSERT_EQ(cases.size(), 200u);
    int voiced = 0, unvoiced = 0, ties = 0;
    for (const brute_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.accepted.empty());
        std::vector<pitch_trajectory_frame> out(c.records.size());
        const int n = static_cast<int>(c.records.size());
        ASSERT_EQ(pitch_viterbi_decode(c.records.data(), n, &c.config, out.data(), nullptr), n);
        bool matched = false;
        // Matching any one accepted path is enough: with tied costs, which path the decoder
        // returns depends on its tie-breaking, and this test does not prescribe that.
        for (const auto& a : c.accepted)
            matched = matched || same(out, a);
        std::ostringstream got;
        for (const auto& f : out)
            got << f.f0 << " ";
        EXPECT_TRUE(matched) << "decoded f0: " << got.str();
        ties += c.accepted.size() > 1;
        // The conditional picks which counter to increment. These totals guard against a run that
        // passes only because nearly all frames came out the same way.
        for (const auto& f : out)
            (f.f0 > 0.0f ? voiced : unvoiced) += 1;
    }
    // The problems exercise both kinds of frame.
    EXPECT_GT(voiced, 100);
    EXPECT_GT(unvoiced, 50);
    std::printf("[decoder] 200 problems: %d voiced and %d unvoiced frames decoded, %d with tied paths\n", voiced,
                unvoiced, ties);
}

// The default configuration's state grid, and configurations the decoder refuses: no states,
// or more than the 16-bit back pointers can name.
TEST(PitchViterbi, StateCountAndBadArguments)
{
    const pitch_viterbi_config d = defaults();
    // The 68 semitones between the lowest and highest state are 136 steps of 50 cents, plus the
    // lowest state itself. Voiced states are numbered from 1, so 137 is also the index of the last
    // one.
    EXPECT_EQ(pitch_viterbi_num_voiced_states(&d), 137);
    EXPECT_NEAR(pitch_viterbi_state_hz(&d, 1), 32.7032, 1e-4);
    EXPECT_NEAR(pitch_viterbi_state_hz(&d, 137), 1661.2, 0.1);  // 68 semitones above the lowest
    EXPECT_LT(pitch_viterbi_state_hz(&d, 137), d.max_f0_hz);

    struct row {
        const char* name;
        float cents_per_state, min_f0, max_f0;
        int states;
    };
    // The range from 32.7032 to 1684 Hz spans about 6824 cents. At 0.25 cents that is 27294 whole
    // steps plus the first state, 27295, which fits below 32767; at 0.2 cents it would be over
    // 34000. Equal limits still leave the one state at the lower limit.
    const row rows[] = {
        {"a state every 0.25 cents", 0.25f, 32.7032f, 1684.0f, 27295},
        {"a state every 0.2 cents: too many for 16-bit back pointers", 0.2f, 32.7032f, 1684.0f, 0},
        {"zero spacing", 0.0f, 32.7032f, 1684.0f, 0},
        {"negative spacing", -50.0f, 32.7032f, 1684.0f, 0},
        {"spacing not a number", std::nanf(""), 32.7032f, 1684.0f, 0},
        {"infinite spacing", INFINITY, 32.7032f, 1684.0f, 0},
        {"range upside down", 50.0f, 1684.0f, 32.7032f, 0},
        {"no lowest pitch", 50.0f, 0.0f, 1684.0f, 0},
        {"one state", 50.0f, 100.0f, 100.0f, 1},
    };
    const pitch_candidates one = record(0.9f, {{220.0f, 3.0f}});
    pitch_trajectory_frame out{};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        pitch_viterbi_config c = d;
        c.cents_per_state = r.cents_per_state;
        c.min_f0_hz = r.min_f0;
        c.max_f0_hz = r.max_f0;
        EXPECT_EQ(pitch_viterbi_num_voiced_states(&c), r.states);
        // Only the refused grids are decoded, to show that the decoder rejects what the state
        // count reports as zero.
        if (r.states == 0) {
            EXPECT_EQ(pitch_viterbi_decode(&one, 1, &c, &out, nullptr), PITCH_VITERBI_BAD_ARGUMENTS);
        }
    }
    EXPECT_EQ(pitch_viterbi_decode(nullptr, 1, &d, &out, nullptr), PITCH_VITERBI_BAD_ARGUMENTS);
    EXPECT_EQ(pitch_viterbi_decode(&one, 1, nullptr, &out, nullptr), PITCH_VITERBI_BAD_ARGUMENTS);
    EXPECT_EQ(pitch_viterbi_decode(&one, 1, &d, nullptr, nullptr), PITCH_VITERBI_BAD_ARGUMENTS);
    EXPECT_EQ(pitch_viterbi_decode(&one, 0, &d, &out, nullptr), PITCH_VITERBI_BAD_ARGUMENTS);
    EXPECT_EQ(pitch_viterbi_decode(&one, -3, &d, &out, nullptr), PITCH_VITERBI_BAD_ARGUMENTS);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Back pointers for two billion frames cannot be had: −1, and nothing of the take is read.
    EXPECT_EQ(pitch_viterbi_decode(&one, 2147483647, &d, &out, nullptr), PITCH_VITERBI_NO_MEMORY);
#endif
}

// A single frame is decided by its emission alone; the strongest candidate in the chosen state's
// band is the output.
TEST(PitchViterbi, OneFrameNeedsNoForwardStep)
{
    step_guard restore;
    forward_step = counting_step;
    g_steps = 0;
    const pitch_viterbi_config d = defaults();
    // With a state every 50 cents from 32.7032 Hz, the state at 220 Hz lies 3300 cents up. 219 Hz
    // (about 3292) and 220.5 Hz (about 3304) both fall nearest to it, so the higher score decides
    // between them, while 110 Hz lies an octave away. The expected 220.5 is the candidate's own
    // frequency, not the state's.
    const pitch_candidates one = record(0.95f, {{219.0f, 2.0f}, {220.5f, 3.0f}, {110.0f, 1.0f}});
    pitch_trajectory_frame out{};
    ASSERT_EQ(pitch_viterbi_decode(&one, 1, &d, &out, nullptr), 1);
    EXPECT_EQ(g_steps, 0);
    EXPECT_EQ(out.f0, 220.5f);
    EXPECT_EQ(out.strength, 3.0f);

    // The first frame has no predecessor, so a take of n frames needs n − 1 steps: two frames give
    // exactly one.
    const pitch_candidates two[2] = {one, one};
    pitch_trajectory_frame outs[2]{};
    ASSERT_EQ(pitch_viterbi_decode(two, 2, &d, outs, nullptr), 2);
    EXPECT_EQ(g_steps, 1);
}

// A voiced run whose first frames jump by more than the onset limit within the onset window
// loses the frames before the last such jump.
TEST(PitchViterbi, OnsetGlitches)
{
    struct row {
        const char* name;
        std::vector<float> f0;  // one strong candidate per frame
        float jump_cents;
        int window;
        std::vector<bool> kept;
    };
    // The window covers the run's first frames, so with 3 only the jumps into frames 1 and 2
    // count. In 100, 150, 100 both exceed 200 cents and the last one leads into frame 2, hence
    // frames 0 and 1 go. 100 to 108 Hz is about 133 cents and stays under the limit.
    const row rows[] = {
        {"100 then 150 Hz (702 cents) at the start", {100, 150, 150, 150, 150}, 200, 3, {0, 1, 1, 1, 1}},
        {"the check switched off", {100, 150, 150, 150, 150}, 0, 3, {1, 1, 1, 1, 1}},
        {"a window of one frame checks nothing", {100, 150, 150, 150, 150}, 200, 1, {1, 1, 1, 1, 1}},
        {"a small step stays", {100, 108, 108, 108, 108}, 200, 3, {1, 1, 1, 1, 1}},
        {"the jump outside the window stays", {100, 100, 100, 150, 150}, 200, 3, {1, 1, 1, 1, 1}},
        {"two jumps: everything before the last goes", {100, 150, 100, 100, 100}, 200, 3, {0, 0, 1, 1, 1}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        pitch_viterbi_config c = defaults();
        // With a cost that grows with the square of the semitones, the 7-semitone step from 100 to
        // 150 Hz costs only 0.01 · 49 = 0.49. A dearer jump could make the path avoid it, and the
        // onset check would then have nothing to remove.
        c.jump_cost = 0.01f;  // the path follows the candidates
        c.onset_jump_cents = r.jump_cents;
        c.onset_window_frames = r.window;
        std::vector<pitch_candidates> recs;
        for (float f : r.f0)
            recs.push_back(record(0.99f, {{f, 5.0f}}));
        std::vector<pitch_trajectory_frame> out(recs.size());
        const int n = static_cast<int>(recs.size());
        ASSERT_EQ(pitch_viterbi_decode(recs.data(), n, &c, out.data(), nullptr), n);
        for (int i = 0; i < n; ++i) {
            // Kept frames must equal the input exactly, as the output is the candidate's
            // frequency. Dropped frames take the unvoiced form, f0 −1 and strength 0.
            if (r.kept[static_cast<size_t>(i)]) {
                EXPECT_EQ(out[static_cast<size_t>(i)].f0, r.f0[static_cast<size_t>(i)]) << "frame " << i;
            } else {
                EXPECT_EQ(out[static_cast<size_t>(i)].f0, -1.0f) << "frame " << i;
                EXPECT_EQ(out[static_cast<size_t>(i)].strength, 0.0f) << "frame " << i;
            }
        }
    }
}

// A cancel flag set before the decode returns −2 before anything is allocated; one set during the
// decode is seen at the next frame that is a multiple of 64, and everything is freed.
TEST(PitchViterbi, Cancel)
{
    step_guard restore;
    const pitch_viterbi_config d = defaults();
    std::vector<pitch_candidates> recs(200, record(0.9f, {{200.0f, 2.0f}}));
    std::vector<pitch_trajectory_frame> out(recs.size());

    int cancel = 1;
    int result = 0;
    // The records and the output are allocated before this call, so the check covers the decoder's
    // own allocations only.
    EXPECT_NO_ALLOCATIONS(result = pitch_viterbi_decode(recs.data(), 200, &d, out.data(), &cancel));
    EXPECT_EQ(result, PITCH_VITERBI_CANCELLED);

    struct row {
        int frames, result, steps;
    };
    // Set while stepping frame 10: frames 1 … 63 are stepped, frame 64 checks the flag.
    for (const row r : {row{200, PITCH_VITERBI_CANCELLED, 63}, row{65, PITCH_VITERBI_CANCELLED, 63}, row{64, 64, 63}}) {
        SCOPED_TRACE(r.frames);
        // The previous row leaves the flag at 1, which would end this decode before its first
        // step. The 64-frame row ends at frame 63, so it never reaches the next check and
        // completes normally although the flag is set.
        cancel = 0;
        g_steps = 0;
        g_cancel_at_step = &cancel;
        forward_step = counting_step;
        EXPECT_EQ(pitch_viterbi_decode(recs.data(), r.frames, &d, out.data(), &cancel), r.result);
        EXPECT_EQ(g_steps, r.steps);
        // The pointer refers to a local variable and step_guard does not clear it, so it must be
        // reset before this test returns.
        g_cancel_at_step = nullptr;
    }
}

// The cost of resuming voicing higher than it stopped: capped, and relieved linearly between the
// relief's start and end by how long the voice has been unvoiced, up to the relief's largest move.
TEST(PitchViterbi, ResumingHigherAfterAPause)
{
    const pitch_viterbi_config c = defaults();  // relief from 2 to 6 frames, up to 12 semitones; cap 24
    const int m = pitch_viterbi_num_voiced_states(&c);
    // Voiced states run from 1 to m, so arrays indexed by state need m + 1 elements.
    const size_t n = static_cast<size_t>(m) + 1;
    const float s = c.cents_per_state / 100.0f;
    std::vector<float> move(n), resume(n), relief(n);
    // The index is a distance in states, not a state: at 50 cents, d = 4 is 2 semitones and costs
    // 4 · jump_cost. Only the resumption table is capped, so an octave, 144 semitones squared,
    // becomes 24.
    for (size_t d = 0; d < n; ++d) {
        const float semis = static_cast<float>(d) * s;
        move[d] = c.jump_cost * semis * semis;
        resume[d] = std::fmin(c.reentry_cost_cap, c.jump_cost * semis * semis);
    }
    // Two rows of n entries, one per frame. The single step below is for frame 1, so its results
    // are read at offset n.
    std::vector<int16_t> back(2 * n);
    std::vector<uint8_t> departed(2 * n);
    const pitch_viterbi_context ctx{&c, m, 24, s, move.data(), resume.data(), relief.data(), back.data(),
                                    departed.data()};
    struct row {
        const char* name;
        int from, to;        // voiced state left, voiced state resumed
        int32_t unvoiced;    // frames unvoiced so far
        float cost;          // the resumption's cost on top of the voicing switch
    };
    // At 50 cents per state, 60 to 64 is 2 semitones and costs 4. The relief after u unvoiced
    // frames is (u − 2) / (6 − 2), held between 0 and 1: 3 frames give 4 · 0.75 = 3. From 60 to 86
    // is 13 semitones, beyond the 12 that relief allows, so the capped 24 stays whole even after
    // 10 frames.
    const row rows[] = {
        {"lower: free", 60, 50, 1, 0.0f},
        {"same state: free", 60, 60, 1, 0.0f},
        {"a whole tone up right away", 60, 64, 1, 4.0f},
        {"a whole tone up after 2 frames: relief starts after that", 60, 64, 2, 4.0f},
        {"after 3 frames: a quarter off", 60, 64, 3, 3.0f},
        {"after 4 frames: half off", 60, 64, 4, 2.0f},
        {"after 6 frames: free", 60, 64, 6, 0.0f},
        {"after 20 frames: free", 60, 64, 20, 0.0f},
        {"an octave up after 4 frames: capped at 24, half off", 60, 84, 4, 12.0f},
        {"13 semitones up gets no relief", 60, 86, 10, 24.0f},
    };
    // 1e30 stands for a state that cannot be reached. With zero emissions and only the unvoiced
    // state r.from given cost 0, the result at r.to can only come from that one, which isolates
    // the resumption's cost.
    std::vector<float> emission(n, 0.0f), voiced(n, 1e30f), unvoiced(n, 1e30f), nv(n), nu(n);
    std::vector<int32_t> durations(n, 1), nd(n);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::fill(unvoiced.begin(), unvoiced.end(), 1e30f);
        unvoiced[static_cast<size_t>(r.from)] = 0.0f;
        durations[static_cast<size_t>(r.from)] = r.unvoiced;
        viterbi_forward_step(&ctx, 1, emission.data(), voiced.data(), unvoiced.data(), durations.data(), 0.5f,
                             nv.data(), nu.data(), nd.data());
        EXPECT_NEAR(nv[static_cast<size_t>(r.to)], c.voicing_switch_cost + r.cost, 1e-5);
        // A negative back pointer marks a predecessor that was unvoiced, its magnitude naming the
        // pitch state that was remembered. This sign is why 16 bits leave room for only about
        // 32767 states.
        EXPECT_EQ(back[n + static_cast<size_t>(r.to)], -r.from);
        // Staying unvoiced: one frame longer, the unvoiced emission added.
        EXPECT_EQ(nu[static_cast<size_t>(r.from)], 0.5f);
        EXPECT_EQ(nd[static_cast<size_t>(r.from)], r.unvoiced + 1);
        // Zero records that the unvoiced state was continued and not entered from a voiced one.
        EXPECT_EQ(departed[n + static_cast<size_t>(r.from)], 0);
    }
}

namespace {

// Reads raw floats in the machine's own byte order. Trailing bytes that do not fill a float are
// dropped, and a file that cannot be opened gives an empty vector, which the caller's size check
// catches.
std::vector<float> read_f32(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> x(bytes.size() / sizeof(float));
    std::memcpy(x.data(), bytes.data(), x.size() * sizeof(float));
    return x;
}

// Praat's pitch track (time, f0 or 0), looked up at the nearest frame.
struct praat_track {
    std::vector<std::pair<double, double>> rows;
    explicit praat_track(const std::string& path)
    {
        std::ifstream f(path);
        std::string line;
        while (std::getline(f, line)) {
            const size_t comma = line.find(',');
            if (comma != std::string::npos)
                rows.emplace_back(std::atof(line.c_str()), std::atof(line.c_str() + comma + 1));
        }
    }
    double at(double t) const
    {
        double best = 0.0, distance = 1e9;
        for (const auto& [rt, f0] : rows)
            if (std::fabs(rt - t) < distance) {
                distance = std::fabs(rt - t);
                best = f0;
            }
        // A nearest row 6 ms or more away counts as no pitch, so times before or after the track
        // give 0, as unvoiced ones do.
        return distance < 0.006 ? best : 0.0;
    }
};

}  // namespace

// A KlattGrid take is captured hop by hop; on a tenth of its voiced hops strong candidates at half
// and double the true pitch are added, stronger than anything the hop found. Picking each hop's
// strongest candidate then makes octave errors; the decoded path of the whole take has none
// against Praat's pitch of the clean take.
TEST(PitchViterbi, OctaveDistractorsOnAKlattGridTake)
{
    if (std::system("command -v praat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "Praat is not installed";
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/lumora-pitch-path-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    bool ok = false;
    const std::string log = lumora_test::run_python("tests/engine/pitch_path_ref.py", std::string("klatt ") + dir, "", &ok);
    ASSERT_TRUE(ok) << log;
    const std::vector<float> x = read_f32(std::string(dir) + "/take.f32");
    const praat_track praat(std::string(dir) + "/praat.csv");
    // Both files have been read into memory by now, so the directory can go before the checks that
    // may end the test.
    std::system((std::string("rm -rf ") + dir).c_str());
    ASSERT_GT(x.size(), 44100u);

    analysis_run::Engine e(44100);
    ASSERT_TRUE(e.ok());
    pitch_capture* capture = capture_pass::capture_take(e, x.data(), static_cast<long>(x.size()));
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(pitch_capture_coverage_ratio(capture), 1.0f);

    const int slots = pitch_capture_num_slots(capture);
    // The records are altered through this pointer, and the same capture is decoded afterwards, so
    // the distractors go in between capture and decoding.
    pitch_candidates* recs = pitch_capture_buffer(capture);
    std::mt19937 rng(7);
    int distracted = 0;
    std::vector<bool> with_distractors(static_cast<size_t>(slots));
    for (int k = 0; k < slots; ++k) {
        pitch_candidates& r = recs[k];
        // The random draw comes last, so only voiced hops with a candidate use one up. The fixed
        // seed and the standard's definition of mt19937 make the sequence the same on each run.
        if (r.voicedness < 0.5f || r.count < 1 || rng() % 10 != 0)
            continue;
        int best = 0;
        for (int i = 1; i < r.count; ++i)
            if (r.candidates[i].score > r.candidates[best].score)
                best = i;
        const pitch_candidate top = r.candidates[best];
        // For a strongest candidate of 200 Hz with score 2, the hop gains 100 Hz and 400 Hz, both
        // with score 6.
        const float strong = 3.0f * top.score;
        // Appended, or in place of the weakest when the record is full.
        for (const float f : {top.f0_hz / 2.0f, top.f0_hz * 2.0f}) {
            int at = r.count;
            if (at < PITCH_MAX_CANDIDATES) {
                ++r.count;
            } else {
                // Starts at an entry other than the strongest, and the search skips that one too,
                // so the true pitch stays in the record for the decoder to find.
                at = best == 0 ? 1 : 0;
                for (int i = 0; i < r.count; ++i)
                    if (i != best && r.candidates[i].score < r.candidates[at].score)
                        at = i;
            }
            r.candidates[at] = {f, strong};
        }
        with_distractors[static_cast<size_t>(k)] = true;
        ++distracted;
    }

    int result = 0;
    pitch_trajectory* t = capture_pass::decode_capture(capture, defaults(), &result);
    ASSERT_NE(t, nullptr) << result;
    int compared = 0, decoded_octaves = 0, per_hop_octaves = 0, distracted_compared = 0;
    for (int k = 0; k < slots; ++k) {
        // Slot k is the hop that ends at sample (k + 1)·hop; its long frame is centred span/2 earlier.
        const double time = (static_cast<double>(k + 1) * e.s->hop - e.s->span / 2.0) / 44100.0;
        const double truth = praat.at(time);
        // Hops without a reference pitch are left out, which also keeps the divisions by truth
        // below away from zero.
        if (truth <= 0.0)
            continue;
        const pitch_candidates& r = recs[k];
        int best = -1;
        for (int i = 0; i < r.count; ++i)
            if (best < 0 || r.candidates[i].score > r.candidates[best].score)
                best = i;
        // An octave is 1200 cents, so more than 600 means the value lies nearer to another octave
        // than to the true one. This is counted before the decoder's voicing is looked at, so it
        // includes hops that the decoder left unvoiced.
        if (best >= 0 && std::fabs(1200.0 * std::log2(r.candidates[best].f0_hz / truth)) > 600.0)
            ++per_hop_octaves;
        const float f0 = t->frames[k].f0;
        if (f0 <= 0.0f)
            continue;
        ++compared;
        distracted_compared += with_distractors[static_cast<size_t>(k)];
        if (std::fabs(1200.0 * std::log2(f0 / truth)) > 600.0)
            ++decoded_octaves;
    }
    std::printf("[decoder] KlattGrid take: %d hops, %d with distractors; %d decoded frames against Praat "
                "(%d with distractors): %d octave errors decoded, %d when each hop takes its strongest candidate\n",
                slots, distracted, compared, distracted_compared, decoded_octaves, per_hop_octaves);
    EXPECT_GE(distracted, slots / 20);
    // Frames decoded as unvoiced are not compared, so without this bound a decoder that voiced
    // almost nothing would pass with zero octave errors.
    EXPECT_GT(compared, slots / 2);
    EXPECT_GE(per_hop_octaves, distracted_compared);
    EXPECT_EQ(decoded_octaves, 0);
    pitch_trajectory_destroy(t);
    pitch_capture_destroy(capture);
}

namespace {
// Atomic because the decoding thread increments it while the cancelling thread polls it.
std::atomic<int> g_concurrent_steps{0};
void observed_step(const pitch_viterbi_context* ctx, int t, const float* e, const float* v, const float* u,
                   const int32_t* d, float ue, float* nv, float* nu, int32_t* nd)
{
    g_concurrent_steps.fetch_add(1);
    viterbi_forward_step(ctx, t, e, v, u, d, ue, nv, nu, nd);
}
}  // namespace

// Another thread cancels a long decode through the plain int flag; the decoder stops at the next
// multiple of 64 frames after it sees the flag. Run under ThreadSanitizer too.
TEST(PitchViterbi, ConcurrentCancel)
{
    step_guard restore;
    forward_step = observed_step;
    g_concurrent_steps = 0;
    const pitch_viterbi_config d = defaults();
    const int frames = 20000;
    std::vector<pitch_candidates> recs(static_cast<size_t>(frames), record(0.9f, {{200.0f, 2.0f}, {100.0f, 1.0f}}));
    std::vector<pitch_trajectory_frame> out(recs.size());
    int cancel = 0;
    std::thread canceller([&] {
        // Waiting for 200 steps ensures that the flag is set in the middle of the decode. The loop
        // ends only once that many steps have run, so the take must stay well above 200 frames.
        while (g_concurrent_steps.load() < 200)
            std::this_thread::yield();
        std::atomic_ref<int>(cancel).store(1);
    });
    const int result = pitch_viterbi_decode(recs.data(), frames, &d, out.data(), &cancel);
    // The thread holds a reference to the local flag, so it must finish before the test leaves
    // this scope.
    canceller.join();
    EXPECT_EQ(result, PITCH_VITERBI_CANCELLED);
    EXPECT_LT(g_concurrent_steps.load(), frames - 1);
    // Stopping at frame 64·k means that frames 1 to 64·k − 1 were stepped, which leaves a
    // remainder of 63: stopping at frame 256 gives 255 steps. A full decode would make 19999
    // steps, with remainder 31.
    EXPECT_EQ(g_concurrent_steps.load() % 64, 63);
}
