#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../presets/preset_test_support.h"
#include "engine_test_util.h"
#include "support/alloc_counter.h"
#include "support/python.h"
#include "vocoder/analysis_frame.h"
#include "vocoder/kesh_util.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/preset_io.h"
#include "vocoder/setup.h"
#include "vocoder/tesmar_preset_loader.h"

namespace {

constexpr float kUnvoiced = -1.0f;

// The f0 (Hz) whose MIDI value, as the engine converts it, is the sung note itself, so that a
// contour can sit exactly on a note or exactly halfway between two.
float f0_for(float midi)
{
    const float f = midi_to_freq(midi);
    float best = f;
    float best_error = std::fabs(freq_to_midi(f) - midi);
    float lo = f, hi = f;
    for (int i = 0; i < 256 && best_error > 0.0f; ++i) {
        lo = std::nextafter(lo, 0.0f);
        hi = std::nextafter(hi, 1e9f);
        for (float c : {lo, hi}) {
            const float e = std::fabs(freq_to_midi(c) - midi);
            if (e < best_error) {
                best_error = e;
                best = c;
            }
        }
    }
    return best;
}

// How one voice asks for its pitch.
struct VoiceSpec {
    float attack = 0.05f;
    float clamp = 1.0f;
    int transposition = 0;
    std::array<int, 12> harmony{};
};

// A pitch corrector on a standard setup, fed hop by hop with analysis frames the way the engine's
// hop step feeds it: decay on every hop, note choice on voiced hops, then one tuning per voice.
struct Rig {
    setup* s = nullptr;
    pitch_correction_state* pc = nullptr;
    analysis_frame frame{};
    std::array<float, 8> out{};

    explicit Rig(int scale = 0, int key = 0, int rate = 44100)
    {
        s = setup_builder_get_standard_setup(rate);
        pc = s ? pitch_correction_init(s) : nullptr;
        if (pc) {
            pitch_correction_set_scale(pc, all_scales[scale].intervals, all_scales[scale].size);
            pitch_correction_set_key(pc, all_keys[key].pitch_class);
        }
    }
    ~Rig()
    {
        if (pc)
            pitch_correction_destroy(pc);
        std::free(s);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    float hop_seconds() const { return static_cast<float>(s->hop) / static_cast<float>(s->sample_rate); }

    // The analysis result of one hop: the f0 is kept while unvoiced, an onset is a voiced hop after
    // an unvoiced one.
    void analyse(float midi)
    {
        const bool voiced = midi != kUnvoiced;
        frame.onset = voiced && !frame.voiced;
        frame.offset = !voiced && frame.voiced;
        frame.voiced = voiced;
        if (voiced)
            frame.f0 = f0_for(midi);
    }

    // One hop with `count` voices; their outputs land in `out`.
    void hop(float midi, const VoiceSpec* voices, int count)
    {
        analyse(midi);
        pitch_correction_decay_evidence(pc, frame.voiced != 0);
        if (!frame.voiced)
            return;
        pitch_correction_candidate_weighting(pc, frame.onset != 0, freq_to_midi(frame.f0));
        for (int v = 0; v < count; ++v) {
            tune_request r{freq_to_midi(frame.f0), voices[v].attack, voices[v].clamp, voices[v].transposition, v,
                           voices[v].harmony.data()};
            out[v] = pitch_correction_tune(pc, &r);
        }
    }
    float hop(float midi, const VoiceSpec& voice = {})
    {
        hop(midi, &voice, 1);
        return out[0];
    }
    float current_pitch() const { return pitch_correction_get_pitch_at_index(pc, pc->current_note); }
};

// The glide the slew limit allows per hop: rate (semitones per second) × hop × the multiplier of
// the pending step, whose curve rises from 1 below 1.8 semitones to 8 at 4 and beyond.
double step_multiplier(double d)
{
    static constexpr double x[] = {0, 1.8, 2, 2.5, 3, 4, 100};
    static constexpr double y[] = {1, 1, 1.3, 2, 4, 8, 8};
    if (d >= 100)
        return 8;
    int i = 1;
    while (d > x[i])
        ++i;
    return y[i - 1] + (y[i] - y[i - 1]) * (d - x[i - 1]) / (x[i] - x[i - 1]);
}

std::vector<double> glide(double from, double to, double rate, double hop)
{
    std::vector<double> path;
    double last = from;
    while (last != to) {
        const double delta = to - last;
        const double limit = rate * hop * step_multiplier(std::fabs(delta));
        last = limit < std::fabs(delta) ? last + (delta > 0 ? limit : -limit) : to;
        path.push_back(last);
    }
    return path;
}

// ---- Keys, scales and the grid ------------------------------------------------------------------

struct Reference {
    struct Scale {
        std::string name;
        int size;
        double tolerance;
        std::vector<double> intervals;
    };
    std::vector<Scale> scales;
    std::map<std::pair<int, int>, std::vector<double>> grid;
    std::map<std::pair<int, int>, std::vector<int>> degree;
};

Reference load_reference()
{
    bool ok = false;
    const std::string text = lumora_test::run_python("tests/engine/pitch_correction_ref.py", "", "", &ok);
    EXPECT_TRUE(ok) << "reference script failed";
    Reference ref;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "scale") {
            Reference::Scale s;
            int index;
            in >> index >> s.name >> s.size >> s.tolerance;
            double x;
            while (in >> x)
                s.intervals.push_back(x);
            ref.scales.push_back(s);
        } else {
            int key, scale;
            in >> key >> scale;
            double x;
            while (in >> x) {
                if (kind == "grid")
                    ref.grid[{key, scale}].push_back(x);
                else
                    ref.degree[{key, scale}].push_back(static_cast<int>(x));
            }
        }
    }
    return ref;
}

TEST(PitchCorrectionTables, KeysAreTheTwelvePitchClassesInOrder)
{
    const char* names[12] = {"key_c", "key_c#", "key_d", "key_d#", "key_e", "key_f",
                             "key_f#", "key_g", "key_g#", "key_a", "key_a#", "key_b"};
    for (int k = 0; k < 12; ++k) {
        EXPECT_STREQ(names[k], all_keys[k].name);
        EXPECT_EQ(k, all_keys[k].pitch_class);
    }
}

// Every key × scale pair (180) against grids built from step patterns and ratios.
TEST(PitchCorrectionTables, ScalesAndEveryGridMatchIndependentTheory)
{
    const Reference ref = load_reference();
    ASSERT_EQ(15u, ref.scales.size());
    for (int s = 0; s < 15; ++s) {
        const auto& want = ref.scales[s];
        const scale_info& got = all_scales[s];
        EXPECT_EQ(want.name, got.name);
        EXPECT_EQ(s, got.index);
        ASSERT_EQ(want.size, got.size) << want.name;
        for (int i = 0; i < 12; ++i) {
            const double expected = i < want.size ? want.intervals[i] : 0.0;
            EXPECT_NEAR(expected, got.intervals[i], want.tolerance + 1e-9) << want.name << " degree " << i;
        }
    }
    Rig rig;
    ASSERT_TRUE(rig.pc);
    int pairs = 0;
    for (int key = 0; key < 12; ++key) {
        for (int s = 0; s < 15; ++s) {
            // The plug-in sets the scale first, then the key; the grid must not depend on the order.
            for (bool key_first : {false, true}) {
                if (key_first) {
                    pitch_correction_set_key(rig.pc, 0);
                    pitch_correction_set_key(rig.pc, key);
                    pitch_correction_set_scale(rig.pc, all_scales[s].intervals, all_scales[s].size);
                } else {
                    pitch_correction_set_scale(rig.pc, all_scales[s].intervals, all_scales[s].size);
                    pitch_correction_set_key(rig.pc, key);
                }
                const auto& grid = ref.grid.at({key, s});
                const auto& degree = ref.degree.at({key, s});
                ASSERT_EQ(128u, grid.size());
                for (int n = 0; n < 128; ++n) {
                    ASSERT_NEAR(grid[n], pitch_correction_get_pitch_at_index(rig.pc, n), ref.scales[s].tolerance + 1e-9)
                        << "key " << key << " scale " << s << " note " << n;
                    ASSERT_EQ(degree[n], pitch_correction_get_scale_degree_at_index(rig.pc, n));
                }
            }
            EXPECT_EQ(key, pitch_correction_get_key(rig.pc));
            EXPECT_EQ(all_scales[s].size, pitch_correction_get_scale_size(rig.pc));
            EXPECT_EQ(0, std::memcmp(all_scales[s].intervals, pitch_correction_get_scale_interval_pattern(rig.pc),
                                     sizeof all_scales[s].intervals));
            ++pairs;
        }
    }
    EXPECT_EQ(180, pairs);
}

TEST(PitchCorrectionTables, KeyOrScaleChangeClearsEvidenceAndKeepsTheNote)
{
    Rig rig;
    for (int h = 0; h < 10; ++h)
        rig.hop(69.0f);
    const int note = rig.pc->current_note;
    ASSERT_GT(pitch_correction_get_evidence_at_index(rig.pc, note), 0.0f);
    pitch_correction_set_key(rig.pc, 2);
    EXPECT_EQ(0.0f, pitch_correction_get_evidence_at_index(rig.pc, note));
    EXPECT_EQ(note, rig.pc->current_note);
    rig.hop(69.0f);
    pitch_correction_set_scale(rig.pc, all_scales[3].intervals, all_scales[3].size);
    for (int n = 0; n < 128; ++n)
        ASSERT_EQ(0.0f, pitch_correction_get_evidence_at_index(rig.pc, n));
    // The slots beyond a shorter scale read 0.
    EXPECT_EQ(0.0f, pitch_correction_get_scale_degree_value(rig.pc, 5));
    EXPECT_EQ(10.0f, pitch_correction_get_scale_degree_value(rig.pc, 4));
}

// ---- Evidence -----------------------------------------------------------------------------------

TEST(PitchCorrectionEvidence, DecayFollowsTheHopLength)
{
    struct Case {
        int rate;
        double decay;  // 0.9^(hop / 11.63 ms)
    };
    for (const Case& c : {Case{48000, std::pow(0.9, 512.0 / 48000 / 0.01163)},
                          Case{44100, std::pow(0.9, 512.0 / 44100 / 0.01163)},
                          Case{22050, std::pow(0.9, 256.0 / 22050 / 0.01163)}}) {
        Rig rig(0, 0, c.rate);
        ASSERT_TRUE(rig.pc) << c.rate;
        EXPECT_NEAR(c.decay, rig.pc->evidence_decay, 1e-6) << c.rate;
    }
    Rig rig48(0, 0, 48000);
    EXPECT_NEAR(0.9079, rig48.pc->evidence_decay, 1e-4);
}

TEST(PitchCorrectionEvidence, FifthUnvoicedHopClearsTheEvidence)
{
    Rig rig;
    for (int h = 0; h < 8; ++h)
        rig.hop(64.0f);
    const int note = rig.pc->current_note;
    const double decay = rig.pc->evidence_decay;
    const double before = pitch_correction_get_evidence_at_index(rig.pc, note);
    for (int h = 1; h <= 4; ++h) {
        rig.hop(kUnvoiced);
        EXPECT_NEAR(before * std::pow(decay, h), pitch_correction_get_evidence_at_index(rig.pc, note), 1e-5) << h;
        EXPECT_EQ(0.0f, pitch_correction_get_voice_target_midi(rig.pc, 0));
    }
    rig.hop(kUnvoiced);
    EXPECT_EQ(0.0f, pitch_correction_get_evidence_at_index(rig.pc, note));
    // A voiced hop restarts the count.
    rig.hop(64.0f);
    for (int h = 0; h < 4; ++h)
        rig.hop(kUnvoiced);
    EXPECT_GT(pitch_correction_get_evidence_at_index(rig.pc, note), 0.0f);
    rig.hop(kUnvoiced);
    rig.hop(kUnvoiced);
    EXPECT_EQ(0.0f, pitch_correction_get_evidence_at_index(rig.pc, note));
}

// Evidence of the first hop for one input: closed forms of the two neighbour weights.
TEST(PitchCorrectionEvidence, NeighbourWeightsOfOneHop)
{
    struct Case {
        float input;
        int lower, upper;      // grid indices in C major (C3 = 48 is index 21)
        double w;              // stability weight against the start pitch 48
        double pos, span;
    };
    const Case cases[] = {
        {48.0f, 20, 21, 1.0, 1.0, 1.0},     // on C3: all of it to C3, none to B2
        {49.0f, 21, 22, 0.01, 1.0, 2.0},    // halfway C3-D3 after a jump of a semitone
        {48.5f, 21, 22, 0.25, 0.5, 2.0},    // a quarter of the way
        {47.5f, 20, 21, 0.25, 0.5, 1.0},    // halfway B2-C3
    };
    for (const Case& c : cases) {
        Rig rig;
        const double f = (512.0 / 44100.0) / 0.01163;
        const int chosen = pitch_correction_candidate_weighting(rig.pc, true, c.input);
        const double lo = std::pow(std::cos(M_PI * c.pos / (2 * c.span)), 2.8);
        const double up = std::pow(std::sin(M_PI * c.pos / (2 * c.span)), 2.8);
        EXPECT_NEAR(f * c.w * lo, pitch_correction_get_evidence_at_index(rig.pc, c.lower), 1e-6) << c.input;
        EXPECT_NEAR(f * c.w * up, pitch_correction_get_evidence_at_index(rig.pc, c.upper), 1e-6) << c.input;
        EXPECT_EQ(lo > up + 1e-9 ? c.lower : c.upper, chosen) << c.input;
    }
}

// Equal evidence on both neighbours chooses the upper note.
TEST(PitchCorrectionEvidence, TiesGoToTheUpperNote)
{
    struct Case {
        int scale;
        float input;
        float chosen;
    };
    const Case cases[] = {
        {0, 61.0f, 62.0f},   // C major, halfway C-D
        {0, 64.5f, 65.0f},   // halfway E-F
        {0, 60.99f, 60.0f},  // just below halfway stays on C
        {0, 61.01f, 62.0f},
        {7, 60.5f, 61.0f},   // chromatic
        {2, 65.5f, 67.0f},   // major pentatonic, halfway E-G
        {2, 65.4f, 64.0f},
    };
    for (const Case& c : cases) {
        Rig rig(c.scale);
        const float out = rig.hop(c.input);
        EXPECT_EQ(c.chosen, rig.current_pitch()) << c.input;
        EXPECT_EQ(c.chosen, pitch_correction_get_voice_target_midi(rig.pc, 0)) << c.input;
        (void)out;
    }
    // After a note and a pause long enough to clear its evidence, a phrase that starts exactly
    // halfway again takes the upper note.
    Rig rig;
    for (int h = 0; h < 20; ++h)
        rig.hop(60.0f);
    for (int h = 0; h < 5; ++h)
        rig.hop(kUnvoiced);
    for (int h = 0; h < 10; ++h) {
        rig.hop(61.0f);
        EXPECT_EQ(62.0f, rig.current_pitch()) << h;
    }
}

// A pitch sung between two scale notes keeps the note chosen at its onset: held steady with a
// little jitter, or with a singer's vibrato around the halfway point. It gives way once it moves
// clearly toward the other note (30 cents past halfway on a whole tone, held), and a sung step onto
// the other note changes as soon as the evidence says so.
TEST(PitchCorrectionEvidence, PitchBetweenTwoNotesHoldsItsNote)
{
    const double hop = Rig().hop_seconds();
    struct Case {
        const char* name;
        int scale;
        float centre;  // MIDI
        float vibrato;  // semitones, 5.5 Hz
    };
    for (const Case& c : {Case{"F#4 in C major", 0, 66.0f, 0.0f}, Case{"F#4 with vibrato", 0, 66.0f, 0.4f},
                          Case{"C#5 with vibrato", 0, 73.0f, 0.4f}, Case{"a quarter tone over E4", 0, 64.5f, 0.2f},
                          Case{"halfway in the pentatonic", 2, 65.5f, 0.4f}}) {
        SCOPED_TRACE(c.name);
        Rig rig(c.scale);
        std::srand(5);
        rig.hop(c.centre);
        int changes = 0;
        float last = rig.current_pitch();
        for (int h = 1; h < 300; ++h) {
            const float jitter = 0.05f * (static_cast<float>(std::rand()) / RAND_MAX - 0.5f);
            rig.hop(c.centre + c.vibrato * static_cast<float>(std::sin(2.0 * M_PI * 5.5 * h * hop)) + jitter);
            changes += rig.current_pitch() != last;
            last = rig.current_pitch();
        }
        EXPECT_EQ(0, changes) << "the note trills between its neighbours";
    }

    // Held 30 cents past halfway toward G4: it goes there.
    Rig toward;
    toward.hop(65.95f);
    ASSERT_EQ(65.0f, toward.current_pitch());
    int h = 0;
    while (toward.current_pitch() == 65.0f && h < 100) {
        toward.hop(66.3f);
        ++h;
    }
    EXPECT_EQ(67.0f, toward.current_pitch());
    EXPECT_LT(h, 40) << "hops to give way";

    // A step from F4 to G4 changes on the hop the plain evidence rule changes: the other note is
    // near, so the hold does not delay it.
    Rig step;
    for (int k = 0; k < 30; ++k)
        step.hop(65.0f);
    int hops = 0;
    while (step.current_pitch() != 67.0f && hops < 100) {
        step.hop(67.0f);
        ++hops;
        const float g = pitch_correction_get_evidence_at_index(step.pc, step.pc->current_note + 1);
        const float f = pitch_correction_get_evidence_at_index(step.pc, step.pc->current_note);
        if (step.current_pitch() == 65.0f)
            EXPECT_LE(g, f) << "held past the hop where G4 had more evidence";
    }
    EXPECT_EQ(67.0f, step.current_pitch());
}

// A jump of 0.9 semitone or more between hops adds only 1 % of the evidence.
TEST(PitchCorrectionEvidence, SuddenJumpsAddLittleEvidence)
{
    Rig rig;
    pitch_correction_candidate_weighting(rig.pc, true, 48.0f);
    const int c3 = rig.pc->current_note;
    const float first = pitch_correction_get_evidence_at_index(rig.pc, c3);
    pitch_correction_decay_evidence(rig.pc, true);
    pitch_correction_candidate_weighting(rig.pc, false, 50.0f);  // D3, a whole tone away
    const float d3 = pitch_correction_get_evidence_at_index(rig.pc, c3 + 1);
    EXPECT_NEAR(0.01 * first, d3, 1e-7);
    EXPECT_EQ(c3, rig.pc->previous_note);
}

// ---- Tuning on sung contours --------------------------------------------------------------------

// A steady A4 sung 30 cents sharp (or flat): after the attack the clamp factor decides how much of
// the deviation is left.
TEST(PitchCorrectionTune, ClampFactorKeepsItsShareOfTheDeviation)
{
    struct Case {
        float sung;
        float clamp;
        float settled;
    };
    const Case cases[] = {
        {69.3f, 1.0f, 69.0f},  {69.3f, 0.5f, 69.15f}, {69.3f, 0.0f, 69.3f}, {69.3f, 0.8f, 69.06f},
        {68.7f, 1.0f, 69.0f},  {68.7f, 0.5f, 68.85f}, {64.3f, 0.5f, 64.15f},  // E4, a half step below F
    };
    for (const Case& c : cases) {
        Rig rig;
        VoiceSpec voice;
        voice.clamp = c.clamp;
        voice.attack = 0.05f;
        float out = 0.0f;
        for (int h = 0; h < 40; ++h)
            out = rig.hop(c.sung, voice);
        if (c.clamp == 1.0f)
            EXPECT_EQ(c.settled, out) << c.sung;  // exactly on the note
        else
            EXPECT_NEAR(c.settled, out, 2e-5) << c.sung << " clamp " << c.clamp;
    }
}

// During the attack the kept deviation falls linearly from all of it at the onset to 1 − C at the
// attack time; after that the output holds.
TEST(PitchCorrectionTune, AttackFollowsTheLinearRamp)
{
    struct Case {
        float attack;
        float clamp;
    };
    for (const Case& c : {Case{0.1f, 1.0f}, Case{0.05f, 0.6f}, Case{0.3f, 1.0f}, Case{0.2f, 0.25f}}) {
        Rig rig;
        VoiceSpec voice;
        voice.attack = c.attack;
        voice.clamp = c.clamp;
        const double hop = rig.hop_seconds();
        const double dev = 0.3;  // A4 + 30 cents
        bool ended = false;
        for (int k = 0; k < 60; ++k) {
            const float out = rig.hop(69.3f, voice);
            const double t = k * hop;
            if (t < c.attack) {
                EXPECT_NEAR(69.0 + (1.0 - c.clamp * t / c.attack) * dev, out, 2e-5) << "hop " << k;
            } else {
                ended = true;
                EXPECT_NEAR(69.0 + (1.0 - c.clamp) * dev, out, 2e-5) << "hop " << k;
            }
        }
        EXPECT_TRUE(ended);
        // A new onset starts the ramp again.
        rig.hop(kUnvoiced, voice);
        EXPECT_NEAR(69.3, rig.hop(69.3f, voice), 2e-5);
    }
}

// A move of up to three grid steps glides: each hop moves by at most the slew rate of the attack
// time × the hop × the multiplier of the step still to go.
TEST(PitchCorrectionTune, GlideStepIsSlewRateTimesHopTimesMultiplier)
{
    struct Case {
        float attack;
        double rate;  // semitones per second for this attack time
        float from, to;
    };
    const Case cases[] = {
        {0.125f, 20.0, 60.0f, 64.0f},     // C4 → E4, two steps up
        {0.125f, 20.0, 64.0f, 60.0f},     // and down
        {0.125f, 20.0, 60.0f, 65.0f},     // C4 → F4, three steps
        {0.03f, 60.0, 60.0f, 62.0f},      // C4 → D4
        {0.04f, 50.0, 67.0f, 69.0f},      // G4 → A4, one step
        {0.5f, 20.0 - 2.0 * 0.375 / 0.875, 71.0f, 74.0f},  // B4 → D5
        {2.0f, 18.0, 72.0f, 71.0f},       // above the table: its last rate
    };
    for (const Case& c : cases) {
        Rig rig;
        VoiceSpec voice;
        voice.attack = c.attack;
        for (int h = 0; h < 30; ++h)
            EXPECT_EQ(c.from, rig.hop(c.from, voice));
        const std::vector<double> expected = glide(c.from, c.to, c.rate, rig.hop_seconds());
        ASSERT_GE(expected.size(), 2u);
        // Next to the old note the new one needs a few hops of evidence first; clamped fully,
        // the output holds the old note meanwhile.
        float out = rig.hop(c.to, voice);
        for (int wait = 0; rig.current_pitch() != c.to && wait < 100; ++wait) {
            EXPECT_EQ(c.from, out);
            out = rig.hop(c.to, voice);
        }
        for (size_t k = 0; k < expected.size(); ++k) {
            EXPECT_NEAR(expected[k], out, 1e-4) << c.from << " → " << c.to << " hop " << k;
            out = rig.hop(c.to, voice);
        }
        EXPECT_EQ(c.to, out);
    }
}

// Four or more grid steps between consecutive hops: the new note at once.
TEST(PitchCorrectionTune, MovesOfFourOrMoreGridStepsAreImmediate)
{
    struct Case {
        float from, to;
        int steps;
    };
    const Case cases[] = {
        {60.0f, 65.0f, 3}, {60.0f, 67.0f, 4}, {60.0f, 72.0f, 7}, {67.0f, 60.0f, -4},
        {64.0f, 60.0f, -2}, {72.0f, 65.0f, -4}, {71.0f, 76.0f, 3}, {71.0f, 77.0f, 4},
    };
    for (const Case& c : cases) {
        Rig rig;
        VoiceSpec voice;
        voice.attack = 0.125f;
        for (int h = 0; h < 30; ++h)
            rig.hop(c.from, voice);
        const int before = rig.pc->current_note;
        const float out = rig.hop(c.to, voice);
        ASSERT_EQ(c.steps, rig.pc->current_note - before) << c.from << " → " << c.to;
        if (std::abs(c.steps) >= 4) {
            EXPECT_EQ(c.to, out) << c.from << " → " << c.to;
        } else {
            const double first = glide(c.from, c.to, 20.0, rig.hop_seconds()).front();
            EXPECT_NEAR(first, out, 1e-4) << c.from << " → " << c.to;
            EXPECT_NE(c.to, out);
        }
    }
}

// A voice that joins a held note (a preset change that brings in a harmony) has no pitch of its
// own to glide from: it starts on its note. Gliding up from MIDI 0 packed a vocoder's partials
// into the lowest bins for the first hops, a burst 20 dB over the voice.
TEST(PitchCorrectionTune, VoiceJoiningAHeldNoteStartsOnItsNote)
{
    struct Case {
        float attack;
        int harmony;
        float sung, joined;
    };
    const Case cases[] = {
        {0.05f, 0, 67.0f, 67.0f},   // unison
        {0.05f, 4, 60.0f, 67.0f},   // a fifth up
        {0.3f, -2, 64.0f, 60.0f},   // a third down, slow attack
        {0.001f, 7, 62.0f, 74.0f},  // an octave up, hard tune
    };
    for (const Case& c : cases) {
        Rig rig;
        VoiceSpec voices[2];
        voices[0].attack = voices[1].attack = c.attack;
        voices[1].harmony.fill(c.harmony);
        for (int h = 0; h < 40; ++h)
            rig.hop(c.sung, voices, 1);
        rig.hop(c.sung, voices, 2);
        EXPECT_EQ(c.sung, rig.out[0]);
        EXPECT_EQ(c.joined, rig.out[1]) << "harmony " << c.harmony << " attack " << c.attack;
    }
    // Once it has sounded, a move of the voice still glides.
    Rig rig;
    VoiceSpec voices[2];
    voices[1].attack = voices[0].attack = 0.125f;
    for (int h = 0; h < 30; ++h)
        rig.hop(60.0f, voices, 2);
    float out = 60.0f;
    for (int h = 0; h < 100 && rig.current_pitch() != 64.0f; ++h) {
        rig.hop(64.0f, voices, 2);
        out = rig.out[1];
    }
    EXPECT_NEAR(glide(60.0, 64.0, 20.0, rig.hop_seconds()).front(), out, 1e-4);
}

// Harmony +2 in C major stacks diatonic thirds: major on C, F and G, minor on D, E, A and B.
TEST(PitchCorrectionTune, HarmonyTwoStepsUpGivesDiatonicThirds)
{
    struct Case {
        int key;
        float sung;
        float third;
    };
    const Case cases[] = {
        {0, 60, 64}, {0, 62, 65}, {0, 64, 67}, {0, 65, 69}, {0, 67, 71}, {0, 69, 72}, {0, 71, 74},
        {2, 62, 66}, {2, 64, 67}, {2, 66, 69}, {2, 73, 76},  // D major: D-F#, E-G, F#-A, C#-E
    };
    for (const Case& c : cases) {
        Rig rig(0, c.key);
        VoiceSpec voices[2];
        voices[1].harmony.fill(2);
        for (int h = 0; h < 10; ++h)
            rig.hop(c.sung, voices, 2);
        EXPECT_EQ(c.sung, rig.out[0]);
        EXPECT_EQ(c.third, rig.out[1]) << c.sung;
        EXPECT_EQ(c.third, pitch_correction_get_voice_target_midi(rig.pc, 1));
        EXPECT_EQ(c.sung, pitch_correction_get_voice_target_midi(rig.pc, 0));
    }
}

// The deviation is carried over to the voice note's own step: 30 % of the E-F half step becomes
// 30 % of the G-A whole step two degrees up.
TEST(PitchCorrectionTune, DeviationScalesToTheHarmonyNoteStep)
{
    Rig rig;
    VoiceSpec voices[2];
    voices[0].clamp = 0.0f;
    voices[1].clamp = 0.0f;
    voices[1].harmony.fill(2);
    for (int h = 0; h < 20; ++h)
        rig.hop(64.3f, voices, 2);
    EXPECT_NEAR(64.3, rig.out[0], 2e-5);
    EXPECT_NEAR(67.6, rig.out[1], 2e-5);
}

// Diatonic transposition of C4 in C major by any number of scale steps, down as well as up.
TEST(PitchCorrectionTune, TranspositionCrossesOctavesInBothDirections)
{
    struct Case {
        int steps;
        float note;
    };
    const Case cases[] = {
        {0, 60}, {1, 62}, {6, 71}, {7, 72}, {8, 74}, {15, 86}, {-1, 59}, {-6, 50},
        {-7, 48}, {-8, 47}, {-13, 38}, {-14, 36}, {-15, 35}, {-22, 23},
    };
    for (const Case& c : cases) {
        Rig rig;
        VoiceSpec voice;
        voice.transposition = c.steps;
        float out = 0.0f;
        for (int h = 0; h < 10; ++h)
            out = rig.hop(60.0f, voice);
        EXPECT_EQ(c.note, pitch_correction_get_voice_target_midi(rig.pc, 0)) << c.steps << " steps";
        EXPECT_EQ(c.note, out) << c.steps << " steps";
        EXPECT_EQ((((c.steps % 7) + 7) % 7), pitch_correction_get_harmony_scale_degree(rig.pc, c.steps));
    }
}

TEST(PitchCorrectionTune, ScaleDegreeArithmetic)
{
    struct Case {
        int degree, size, offset;
        int deg, octave;
    };
    const Case cases[] = {
        {0, 7, 0, 0, 0},   {6, 7, 1, 0, 12},    {0, 7, -1, 6, -12}, {0, 7, -8, 6, -24}, {3, 7, -3, 0, 0},
        {0, 5, -5, 0, -12}, {0, 5, -11, 4, -36}, {10, 7, 0, 6, 0},   {2, 12, 25, 3, 24}, {0, 0, 3, -1, 0},
        {0, -3, 3, -1, 0},
    };
    for (const Case& c : cases) {
        int octave = 99;
        EXPECT_EQ(c.deg, calculate_scale_degree(c.degree, c.size, c.offset, &octave))
            << c.degree << " " << c.size << " " << c.offset;
        EXPECT_EQ(c.octave, octave) << c.degree << " " << c.size << " " << c.offset;
    }
}

// A valid preset may ask for harmony eight scale lengths down (or up): the voice stops at the end
// of the grid instead of falling towards MIDI 0. The tuning runs on the audio thread, so it logs
// nothing: it counts the clamped reads for the engine's owner to report.
TEST(PitchCorrectionTune, HarmonyBeyondTheGridStopsAtItsEnd)
{
    preset_test::engine_fixture fx;
    auto doc = preset_test::minimal_preset();
    cJSON* harmony = cJSON_CreateArray();
    for (int k = 0; k < 12; ++k)
        cJSON_AddItemToArray(harmony, cJSON_CreateNumber(-56));
    preset_test::set(preset_test::voice0(doc.get()), "harmony", harmony);
    ASSERT_TRUE(preset_io_preset_is_valid(doc.get()));
    ASSERT_EQ(PRESET_LOADED, fx.load(doc.get()));
    const voice* v = fx.preset()->voices[0];
    ASSERT_EQ(-56, v->scaledHarmony[0]);

    Rig rig;
    VoiceSpec voices[8];
    for (VoiceSpec& spec : voices)
        std::copy(v->scaledHarmony, v->scaledHarmony + 12, spec.harmony.begin());
    engine_test::LogCapture log(0);
    EXPECT_EQ(0u, pitch_correction_get_grid_clamps(rig.pc));
    for (int h = 0; h < 20; ++h)
        rig.hop(60.0f, voices, 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(12.0f, pitch_correction_get_voice_target_midi(rig.pc, i));  // C0, the grid's first note
        EXPECT_EQ(12.0f, rig.out[i]);
    }
    EXPECT_TRUE(log.logged().empty()) << log.all_text();
    const uint32_t clamps = pitch_correction_get_grid_clamps(rig.pc);
    EXPECT_GT(clamps, 0u);
    EXPECT_LT(pitch_correction_get_grid_clamp_index(rig.pc), 0);
    for (int h = 0; h < 5; ++h)
        rig.hop(60.0f, voices, 8);
    EXPECT_GT(pitch_correction_get_grid_clamps(rig.pc), clamps);
    EXPECT_TRUE(log.logged().empty()) << log.all_text();

    // Upwards in the chromatic scale (8 × 12 steps): the grid's last note.
    Rig chromatic(7);
    VoiceSpec up;
    up.harmony.fill(96);
    for (int h = 0; h < 5; ++h)
        chromatic.hop(60.0f, up);
    EXPECT_EQ(139.0f, pitch_correction_get_voice_target_midi(chromatic.pc, 0));
    EXPECT_TRUE(std::isfinite(chromatic.out[0]));
    EXPECT_GT(pitch_correction_get_grid_clamp_index(chromatic.pc), 127);
}

// ---- Strength controls --------------------------------------------------------------------------

TEST(PitchCorrectionStrength, MobileStrengthSetsClampAndAttack)
{
    struct Case {
        float strength;
        float attack;
        float tolerance;
    };
    const Case cases[] = {
        {1.0f, 0.0f, 1e-7f},  {0.0f, 1.0f, 1e-6f},   {0.667f, 0.05f, 1e-3f}, {0.334f, 0.2f, 1e-3f},
        {0.9f, 0.015015f, 1e-5f}, {1.5f, -0.5f / 0.333f * 0.05f, 1e-6f},  // not clamped here
    };
    Rig rig;
    for (const Case& c : cases) {
        pitch_correction_set_mobile_pc_strength(rig.pc, c.strength);
        EXPECT_EQ(c.strength, pitch_correction_get_mobile_pc_strength(rig.pc));
        EXPECT_EQ(c.strength, pitch_correction_get_mobile_clamp_factor(rig.pc));
        EXPECT_NEAR(c.attack, pitch_correction_get_mobile_attack_time(rig.pc), c.tolerance) << c.strength;
    }
    pitch_correction_set_mobile_clamp_factor(rig.pc, 1.7f);
    EXPECT_EQ(1.0f, pitch_correction_get_mobile_clamp_factor(rig.pc));
    pitch_correction_set_mobile_clamp_factor(rig.pc, -0.2f);
    EXPECT_EQ(0.0f, pitch_correction_get_mobile_clamp_factor(rig.pc));
    pitch_correction_set_mobile_attack_time(rig.pc, 0.0f);
    EXPECT_EQ(0.001f, pitch_correction_get_mobile_attack_time(rig.pc));
    pitch_correction_set_mobile_attack_time(rig.pc, 3.0f);
    EXPECT_EQ(1.0f, pitch_correction_get_mobile_attack_time(rig.pc));
    EXPECT_EQ(0.9f, pitch_correction_get_mobile_clamp_factor(nullptr));
    EXPECT_EQ(0.01f, pitch_correction_get_mobile_attack_time(nullptr));
    pitch_correction_set_mobile_clamp_factor(nullptr, 0.3f);
    pitch_correction_set_mobile_attack_time(nullptr, 0.3f);
}

TEST(PitchCorrectionStrength, EffectiveStrengthsRecentreTheVoices)
{
    Rig rig;
    tesmar_preset* preset = tesmar_preset_init();
    ASSERT_TRUE(preset);
    preset->numVoices = 2;
    preset->voices[0]->clampFactor = 0.6f;
    preset->voices[1]->clampFactor = 1.0f;
    preset->voices[0]->attackTime = 0.1f;
    preset->voices[1]->attackTime = 0.3f;
    preset->voices[2]->clampFactor = 0.123f;  // not in use: left alone
    pitch_correction_set_mobile_clamp_factor(rig.pc, 0.5f);
    pitch_correction_set_mobile_attack_time(rig.pc, 0.05f);
    pitch_correction_compute_effective_strengths(rig.pc, preset);
    EXPECT_NEAR(0.3f, preset->voices[0]->effectiveClampFactor, 1e-6);
    EXPECT_NEAR(0.7f, preset->voices[1]->effectiveClampFactor, 1e-6);
    EXPECT_NEAR(2.8f, preset->voices[0]->effectiveEvidenceThreshold, 1e-5);
    EXPECT_NEAR(1.2f, preset->voices[1]->effectiveEvidenceThreshold, 1e-5);
    EXPECT_NEAR(0.001f, preset->voices[0]->effectiveAttackTime, 1e-7);  // 0.1 − 0.2 + 0.05, held at 1 ms
    EXPECT_NEAR(0.15f, preset->voices[1]->effectiveAttackTime, 1e-6);
    EXPECT_EQ(0.0f, preset->voices[2]->effectiveClampFactor);

    // Full strength: both clamps at 1, thresholds at their floor.
    pitch_correction_set_mobile_clamp_factor(rig.pc, 1.0f);
    pitch_correction_compute_effective_strengths(rig.pc, preset);
    EXPECT_NEAR(0.8f, preset->voices[0]->effectiveClampFactor, 1e-6);
    EXPECT_EQ(1.0f, preset->voices[1]->effectiveClampFactor);
    EXPECT_EQ(0.01f, preset->voices[1]->effectiveEvidenceThreshold);

    // No voices: nothing changes.
    preset->numVoices = 0;
    pitch_correction_set_mobile_clamp_factor(rig.pc, 0.0f);
    pitch_correction_compute_effective_strengths(rig.pc, preset);
    EXPECT_EQ(1.0f, preset->voices[1]->effectiveClampFactor);
    tesmar_preset_destroy(preset);
}

TEST(PitchCorrectionStrength, ClampFactorMidpoint)
{
    struct Case {
        std::vector<float> values;
        float midpoint;
    };
    const Case cases[] = {
        {{}, 0.5f}, {{0.3f}, 0.3f}, {{1.4f}, 1.2f}, {{0.6f, 1.0f}, 0.8f}, {{-0.5f, 0.4f}, -0.05f},
        {{0.9f, 0.2f, 0.5f}, 0.55f}, {{-1.0f}, -0.5f},
    };
    for (const Case& c : cases) {
        const int n = static_cast<int>(c.values.size());
        EXPECT_NEAR(c.midpoint, pitch_correction_get_clamp_factor_midpoint(c.values.data(), n), 1e-6);
    }
    EXPECT_EQ(0.5f, pitch_correction_get_clamp_factor_midpoint(nullptr, 3));
}

// The preset model's default and a loaded preset, brought under the strength controls the way the
// engine does it (strength first, then the effective values), and written back.
TEST(PitchCorrectionStrength, PresetModelUnderTheStrengthControls)
{
    preset_test::engine_fixture fx;
    Rig rig;
    pitch_correction_set_mobile_pc_strength(rig.pc, 0.9f);
    pitch_correction_compute_effective_strengths(rig.pc, fx.preset());
    const voice* v = fx.preset()->voices[0];
    EXPECT_NEAR(0.9f, v->effectiveClampFactor, 1e-6);
    EXPECT_NEAR(0.4f, v->effectiveEvidenceThreshold, 1e-5);
    EXPECT_NEAR(0.1f / 0.333f * 0.05f, v->effectiveAttackTime, 1e-6);

    // "clampFactor" 0.8, "evidenceThreshold" 2 → attack 0.05 s.
    ASSERT_EQ(PRESET_LOADED, fx.load(preset_test::minimal_preset().get()));
    EXPECT_NEAR(0.05f, v->attackTime, 1e-7);
    EXPECT_EQ(0.8f, v->effectiveClampFactor);
    pitch_correction_set_mobile_pc_strength(rig.pc, 0.5f);
    pitch_correction_compute_effective_strengths(rig.pc, fx.preset());
    const double attack = (0.5 - 0.333) / 0.333 * 0.15 + 0.05;
    EXPECT_NEAR(0.5f, v->effectiveClampFactor, 1e-6);
    EXPECT_NEAR(attack, v->effectiveAttackTime, 1e-5);

    preset_test::json_ptr written(fx.write());
    const cJSON* w = preset_test::voice0(written.get());
    EXPECT_NEAR(0.5, cJSON_GetObjectItem(w, "clampFactor")->valuedouble, 1e-6);
    EXPECT_NEAR(attack, cJSON_GetObjectItem(w, "attackTime")->valuedouble, 1e-5);
    // 2 + (attack − 0.05) / 0.15 × 2 on the attack → threshold table.
    EXPECT_NEAR(2.0 + (attack - 0.05) / 0.15 * 2.0, cJSON_GetObjectItem(w, "evidenceThreshold")->valuedouble, 1e-4);
}

TEST(PitchCorrectionStrength, EvidenceCoefficientAndSlewLimit)
{
    Rig rig;
    const float hop = rig.hop_seconds();
    EXPECT_NEAR(40.0f * hop * 4.0f, pitch_correction_compute_max_slew_rate(rig.pc, 0.05f, -3.0f), 1e-6);
    EXPECT_NEAR(100.0f * hop * 1.0f, pitch_correction_compute_max_slew_rate(rig.pc, 0.0f, 0.5f), 1e-6);
    rig.hop(60.0f);
    // One hop on C4 from the start pitch: evidence f × 0.01 against the onset's need of 2.
    const double f = (512.0 / 44100.0) / 0.01163;
    EXPECT_NEAR(f * 0.01 / 2.0, pitch_correction_compute_evidence_coefficient(rig.pc), 1e-6);
    for (int h = 0; h < 50; ++h)
        rig.hop(60.0f);
    EXPECT_EQ(1.0f, pitch_correction_compute_evidence_coefficient(rig.pc));
}

// ---- Failures and life cycle --------------------------------------------------------------------

TEST(PitchCorrectionFailures, InvalidScalesKeysAndIndices)
{
    engine_test::LogCapture log;
    setup* s = setup_builder_get_standard_setup(44100);
    pitch_correction_state* pc = pitch_correction_init(s);
    ASSERT_TRUE(pc);
    EXPECT_EQ(48.0f, pc->previous_pitch);
    EXPECT_EQ(1, pc->trajectory_targeting);
    EXPECT_EQ(-1, pitch_correction_get_harmony_scale_degree(pc, 0));

    // Key before any scale: stored, logged, no grid.
    pitch_correction_set_key(pc, 4);
    EXPECT_EQ(4, pitch_correction_get_key(pc));
    EXPECT_EQ(0.0f, pitch_correction_get_pitch_at_index(pc, 0));
    ASSERT_EQ(1u, log.logged().size());
    EXPECT_EQ("invalid size_of_scale: 0", log.logged()[0].text);
    EXPECT_EQ(4, log.logged()[0].level);

    // Without a scale the tuning leaves the voice as sung.
    tune_request r{61.3f, 0.05f, 1.0f, 0, 0, nullptr};
    pitch_correction_candidate_weighting(pc, true, 61.3f);
    EXPECT_EQ(61.3f, pitch_correction_tune(pc, &r));

    pitch_correction_set_scale(pc, all_scales[0].intervals, 7);
    EXPECT_EQ(16.0f, pitch_correction_get_pitch_at_index(pc, 0));  // E0

    // Size 0: stored and logged, grid kept.
    pitch_correction_set_scale(pc, all_scales[7].intervals, 0);
    EXPECT_EQ(0, pitch_correction_get_scale_size(pc));
    EXPECT_EQ(18.0f, pitch_correction_get_pitch_at_index(pc, 1));
    EXPECT_EQ(-1, pitch_correction_get_harmony_scale_degree(pc, 2));
    EXPECT_EQ("invalid size_of_scale: 0", log.logged().back().text);

    // Longer than twelve degrees or no intervals: refused, the last scale stays.
    pitch_correction_set_scale(pc, all_scales[0].intervals, 7);
    float thirteen[13] = {};
    pitch_correction_set_scale(pc, thirteen, 13);
    pitch_correction_set_scale(pc, nullptr, 5);
    EXPECT_EQ(7, pitch_correction_get_scale_size(pc));
    EXPECT_EQ("invalid size_of_scale: 5", log.logged().back().text);

    const size_t before = log.logged().size();
    EXPECT_EQ(0.0f, pitch_correction_get_pitch_at_index(pc, 128));
    EXPECT_EQ(0.0f, pitch_correction_get_pitch_at_index(pc, -1));
    ASSERT_EQ(before + 2, log.logged().size());
    EXPECT_EQ("invalid index: 128", log.logged()[before].text);
    EXPECT_EQ("invalid index: -1", log.logged()[before + 1].text);
    EXPECT_EQ(0.0f, pitch_correction_get_evidence_at_index(pc, 500));
    EXPECT_EQ(0, pitch_correction_get_scale_degree_at_index(pc, -3));
    EXPECT_EQ(0.0f, pitch_correction_get_scale_degree_value(pc, 12));
    EXPECT_EQ(0.0f, pitch_correction_get_voice_target_midi(pc, 8));
    EXPECT_EQ(0.0f, pitch_correction_get_voice_target_midi(pc, -1));

    // A voice outside the eight slots gets its pitch without touching the per-voice state.
    tune_request stray{64.0f, 0.05f, 1.0f, 0, 8, nullptr};
    pitch_correction_candidate_weighting(pc, true, 64.0f);
    EXPECT_EQ(64.0f, pitch_correction_tune(pc, &stray));

    // A pitch that is not a number adds no evidence and keeps the note.
    const int note = pc->current_note;
    pitch_correction_candidate_weighting(pc, false, std::nanf(""));
    EXPECT_EQ(note, pc->current_note);
    for (int n = 0; n < 128; ++n)
        ASSERT_TRUE(std::isfinite(pitch_correction_get_evidence_at_index(pc, n)));

    pitch_correction_destroy(pc);
    std::free(s);

    engine_test::LogCapture debug(0);
    pitch_correction_destroy(nullptr);
    ASSERT_EQ(1u, debug.logged().size());
    EXPECT_EQ("invalid pointer supplied", debug.logged()[0].text);
    EXPECT_EQ(1, debug.logged()[0].level);
    EXPECT_EQ(nullptr, pitch_correction_init(nullptr));
}

// Every per-hop operation and the controls the audio thread calls, over a sung phrase with pauses,
// note moves, harmony and transposition.
TEST(PitchCorrectionRealtime, NothingAllocatesPerHop)
{
    Rig rig;
    VoiceSpec voices[8];
    for (int i = 0; i < 8; ++i) {
        voices[i].harmony.fill(i - 3);
        voices[i].transposition = i % 3 - 1;
        voices[i].attack = 0.02f * static_cast<float>(i + 1);
        voices[i].clamp = 0.1f * static_cast<float>(i + 2);
    }
    tesmar_preset* preset = tesmar_preset_init();
    ASSERT_TRUE(preset);
    preset->numVoices = 8;
    const float phrase[] = {60.2f, 60.1f, 62.4f, 64.0f, kUnvoiced, kUnvoiced, 67.3f, 72.0f, 71.6f, 65.0f};
    EXPECT_NO_ALLOCATIONS({
        for (int rep = 0; rep < 20; ++rep) {
            for (float m : phrase)
                rig.hop(m, voices, 8);
            pitch_correction_set_scale(rig.pc, all_scales[rep % 15].intervals, all_scales[rep % 15].size);
            pitch_correction_set_key(rig.pc, rep % 12);
            pitch_correction_set_mobile_pc_strength(rig.pc, 0.05f * static_cast<float>(rep));
            pitch_correction_compute_effective_strengths(rig.pc, preset);
            pitch_correction_get_harmony_scale_degree(rig.pc, rep - 10);
        }
    });
    tesmar_preset_destroy(preset);
}

}  // namespace
