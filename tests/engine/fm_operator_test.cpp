// The FM voice's signal path: sidebands against Bessel functions, the feedback recursion, tuning,
// ramps, every architecture against an independent float32 rendering, and robustness.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "support/python.h"
#include "synths/fm_operator.h"
#include "synths/fm_voice.h"
#include "vocoder/tesmar_preset_loader.h"

namespace {

constexpr int kRate = 48000;
constexpr int kHop = 512;

struct voice_deleter {
    void operator()(fm_voice_state* fm) const { fm_voice_destroy(fm); }
};
using voice_ptr = std::unique_ptr<fm_voice_state, voice_deleter>;

// Glottal params of a voice on a fundamental, at unity gain, its FM settings zeroed.
glottal_synth_params make_params(float f0, int arch)
{
    glottal_synth_params p;
    std::memset(&p, 0, sizeof p);
    p.glottalSynthType = 12;
    p.targetF0 = f0;
    p.fm.fmArchType = arch;
    return p;
}

void tune_f0_mul(fm_operator_params& op, float mul)
{
    op.tuningType = F0_MUL;
    op.f0Mul = mul;
}

// A voice that has taken over the params' architecture.
voice_ptr voice_for(glottal_synth_params& p, int max_count = 1024)
{
    voice_ptr fm(fm_voice_init(kRate, max_count));
    EXPECT_TRUE(fm);
    if (fm)
        fm_voice_state_update_check(fm.get(), &p);
    return fm;
}

// Renders hops of kHop samples, the first one as a voicing onset.
std::vector<float> render(fm_voice_state* fm, glottal_synth_params& p, int hops)
{
    std::vector<float> out(static_cast<size_t>(hops) * kHop);
    for (int h = 0; h < hops; ++h) {
        p.resetFlag = h == 0;
        fm_voice_process(fm, &p, out.data() + static_cast<size_t>(h) * kHop, kHop);
    }
    return out;
}

std::string bytes_of(const std::vector<float>& x)
{
    return std::string(reinterpret_cast<const char*>(x.data()), x.size() * sizeof(float));
}

}  // namespace

// A carrier at 220 Hz modulated at three times its frequency has the sideband levels of
// |J_n(β_eff)|, β_eff being the index times the DC blocker's gain at the modulator, within 1 dB for
// every sideband less than 40 dB below the largest.
TEST(FmOperator, SidebandsFollowBesselFunctions)
{
    const float betas[] = {0.5f, 1.5f, 2.4f, 5.0f};
    std::string input, args = "sidebands " + std::to_string(kRate) + " 220 3";
    for (float beta : betas) {
        glottal_synth_params p = make_params(220.0f, 1);
        tune_f0_mul(p.fm.operators[0], 1.0f);
        tune_f0_mul(p.fm.operators[1], 3.0f);
        p.fm.operators[1].modIndex = beta;
        voice_ptr fm = voice_for(p);
        ASSERT_TRUE(fm);
        input += bytes_of(render(fm.get(), p, 4 * kRate / kHop));
        char b[32];
        std::snprintf(b, sizeof b, " %g", static_cast<double>(beta));
        args += b;
    }
    bool ok = false;
    const std::string text = lumora_test::run_python("tests/engine/fm_ref.py", args, input, &ok);
    ASSERT_TRUE(ok) << text;
    std::istringstream in(text);
    for (float beta : betas) {
        SCOPED_TRACE("index " + std::to_string(beta));
        std::string tag;
        int count = 0;
        double worst = 0.0;
        ASSERT_TRUE(in >> tag >> count >> worst) << text;
        std::printf("index %.1f: %d sidebands, worst %.3f dB off |J_n|\n", static_cast<double>(beta), count, worst);
        EXPECT_GE(count, beta < 1.0f ? 2 : 4);
        EXPECT_LT(worst, 1.0);
    }
}

// The feedback operator is the recursion y[n] = a·cos(2π(φ[n] + fb·(y[n−1] + y[n−2]))): its
// harmonics match a double-precision re-implementation within 0.1 dB, from a near-sine to a
// bright, saw-like feedback at the edge of the range where the recursion stays periodic (beyond
// it the output turns noisy and no two renderings agree harmonic by harmonic).
TEST(FmOperator, FeedbackOperatorMatchesItsRecursion)
{
    const float fbs[] = {0.05f, 0.09f, 0.13f};
    char args[128];
    std::snprintf(args, sizeof args, "feedback %d 220 %.9g 0.05 0.09 0.13", kRate, std::pow(10.0, -6.0 / 20.0));
    std::string input;
    for (float fb : fbs) {
        glottal_synth_params p = make_params(220.0f, 2);
        fm_operator_params& op4 = p.fm.operators[3];
        tune_f0_mul(op4, 1.0f);
        op4.feedbackIndex = fb;
        op4.ampOutDb = -6.0f;
        voice_ptr fm = voice_for(p);
        ASSERT_TRUE(fm);
        input += bytes_of(render(fm.get(), p, 2 * kRate / kHop));
    }
    bool ok = false;
    const std::string text = lumora_test::run_python("tests/engine/fm_ref.py", args, input, &ok);
    ASSERT_TRUE(ok) << text;
    std::istringstream in(text);
    for (float fb : fbs) {
        SCOPED_TRACE("feedback " + std::to_string(fb));
        std::string tag;
        int count = 0;
        double worst = 0.0;
        ASSERT_TRUE(in >> tag >> count >> worst) << text;
        std::printf("feedback %.2f: %d harmonics, worst %.4f dB\n", static_cast<double>(fb), count, worst);
        EXPECT_GE(count, fb > 0.1f ? 12 : 2);
        EXPECT_LT(worst, 0.1);
    }
}

// Each tuning type on a fundamental; the nearest harmonic rounds halves away from zero and never
// falls below the first harmonic.
TEST(FmOperator, TuningFollowsTheFundamental)
{
    struct tuning_case {
        int type;
        int coarse;
        float fine;
        float mul;
        float hz;
        float f0;
        double want;
    };
    const tuning_case cases[] = {
        {NEAREST_TO_FREQUENCY, 0, 0, 0, 1000.0f, 220.0f, 1100.0},  // 4.55 → 5
        {NEAREST_TO_FREQUENCY, 0, 0, 0, 50.0f, 220.0f, 220.0},     // 0.23 → 0, counts as 1
        {NEAREST_TO_FREQUENCY, 0, 0, 0, 550.0f, 220.0f, 660.0},    // 2.5 → 3
        {NEAREST_TO_FREQUENCY, 0, 0, 0, 0.0f, 220.0f, 220.0},
        {SEMITONES, 12, 0.0f, 0, 0, 220.0f, 440.0},
        {SEMITONES, -12, 0.0f, 0, 0, 220.0f, 110.0},
        {SEMITONES, 7, 0.5f, 0, 0, 100.0f, 100.0 * std::pow(2.0, 7.5 / 12.0)},
        {SEMITONES, 0, -0.01f, 0, 0, 200.0f, 200.0 * std::pow(2.0, -0.01 / 12.0)},
        {F0_MUL, 0, 0, 3.0f, 0, 220.0f, 660.0},
        {F0_MUL, 0, 0, 0.5f, 0, 220.0f, 110.0},
        {F0_MUL, 0, 0, 8.013f, 0, 100.0f, 801.3},
        {7, 0, 0, 3.0f, 900.0f, 220.0f, 220.0},  // an unknown type plays the fundamental
    };
    for (const tuning_case& c : cases) {
        fm_operator_params op{};
        op.tuningType = c.type;
        op.coarseTuning = c.coarse;
        op.fineTuning = c.fine;
        op.f0Mul = c.mul;
        op.hzTarget = c.hz;
        EXPECT_NEAR(compute_operator_freq(c.f0, &op), c.want, c.want * 1e-6)
            << "type " << c.type << " on " << c.f0 << " Hz";
    }
    // No fundamental: no harmonic to choose, nothing that is not a number.
    fm_operator_params op{};
    op.tuningType = NEAREST_TO_FREQUENCY;
    op.hzTarget = 1000.0f;
    EXPECT_EQ(compute_operator_freq(0.0f, &op), 0.0f);
}

// A change of the modulation index between calls reaches the output over exactly 16 samples
// (the index only scales a modulator's output, so the ratio to a render at the new index shows
// the ramp itself); after a restart it applies at once. The voice gain ramps the same way from
// the previous call's gain, and not at an onset.
TEST(FmOperator, IndexAndGainRampsLastSixteenSamples)
{
    fm_op_state* a = fm_op_init(kRate, nullptr);
    fm_op_state* b = fm_op_init(kRate, nullptr);
    ASSERT_TRUE(a && b);
    std::vector<float> zero(kHop, 0.0f), ya(kHop), yb(kHop);
    for (fm_op_state* op : {a, b}) {
        op->target = 1;
        op->freq = op->prev_freq = 660.0f;
        op->mod_index = op->prev_mod_index = 2.0f;
    }
    fm_op_process(a, ya.data(), zero.data(), kHop);
    fm_op_process(b, yb.data(), zero.data(), kHop);
    a->mod_index = 5.0f;
    b->mod_index = b->prev_mod_index = 5.0f;
    fm_op_process(a, ya.data(), zero.data(), kHop);
    fm_op_process(b, yb.data(), zero.data(), kHop);
    int ramp_end = 0;
    for (int i = 0; i < kHop; ++i) {
        if (ya[i] != yb[i])
            ramp_end = i + 1;
        if (std::fabs(yb[i]) < 1e-3f)
            continue;
        const double want = i < 16 ? 2.0 + 3.0 * (i + 1) / 16.0 : 5.0;
        EXPECT_NEAR(ya[i] / yb[i] * 5.0, want, 1e-4) << "sample " << i;
    }
    EXPECT_EQ(ramp_end, 15);  // sample 15 already holds the new index
    a->mod_index = 1.0f;
    fm_op_restart(a);
    b->mod_index = b->prev_mod_index = 1.0f;
    fm_op_restart(b);
    fm_op_process(a, ya.data(), zero.data(), kHop);
    fm_op_process(b, yb.data(), zero.data(), kHop);
    for (int i = 0; i < kHop; ++i)
        ASSERT_EQ(ya[i], yb[i]) << "sample " << i;
    fm_op_destroy(a);
    fm_op_destroy(b);

    // Gain: the same voice twice, one at a constant level; the ratio is the gain law.
    glottal_synth_params p = make_params(220.0f, 6);
    for (fm_operator_params& op : p.fm.operators)
        tune_f0_mul(op, 1.0f);
    glottal_synth_params q = p;
    voice_ptr fp = voice_for(p), fq = voice_for(q);
    ASSERT_TRUE(fp && fq);
    std::vector<float> xp(kHop), xq(kHop);
    const float levels[] = {-6.0f, -26.0f, 0.0f};
    for (int h = 0; h < 3; ++h) {
        p.resetFlag = q.resetFlag = h == 0 || h == 2;  // a new note on the third hop
        p.levelDb = levels[h];
        fm_voice_process(fp.get(), &p, xp.data(), kHop);
        fm_voice_process(fq.get(), &q, xq.data(), kHop);
        const double g = std::pow(10.0, levels[h] / 20.0);
        const double g0 = h == 1 ? std::pow(10.0, levels[0] / 20.0) : g;
        for (int i = 0; i < kHop; ++i) {
            if (std::fabs(xq[i]) < 1e-2f)
                continue;
            const double want = i < 16 ? g0 + i * (g - g0) / 16.0 : g;
            ASSERT_NEAR(xp[i] / xq[i], want, 1e-4) << "hop " << h << " sample " << i;
        }
    }
}

// The voice counts the sequencer offset twice: the level already holds it, and it is added once
// more. The resynthesis turns a sequencer value s into an offset of (s − 1)·16 dB, so at 0.5 an FM
// voice plays 16 dB below its frame level where a partials voice plays 8 dB below. Stored presets
// were balanced by ear with this law.
TEST(FmOperator, SequencerOffsetCountsTwiceInTheGain)
{
    glottal_synth_params p = make_params(220.0f, 6);
    tune_f0_mul(p.fm.operators[0], 1.0f);
    glottal_synth_params q = p;
    voice_ptr fp = voice_for(p), fq = voice_for(q);
    ASSERT_TRUE(fp && fq);
    const float offset = (0.5f - 1.0f) * 16.0f;
    p.sequencerLevelDb = offset;
    p.levelDb = -10.0f + offset;
    q.levelDb = -10.0f;
    p.resetFlag = q.resetFlag = 1;
    std::vector<float> xp(kHop), xq(kHop);
    fm_voice_process(fp.get(), &p, xp.data(), kHop);
    fm_voice_process(fq.get(), &q, xq.data(), kHop);
    double ep = 0.0, eq = 0.0;
    for (int i = 0; i < kHop; ++i) {
        ep += static_cast<double>(xp[i]) * xp[i];
        eq += static_cast<double>(xq[i]) * xq[i];
    }
    EXPECT_NEAR(10.0 * std::log10(ep / eq), -16.0, 0.01);
}

// Every architecture's output equals a float32 rendering of its routing by numpy within −80 dB:
// three calls with an onset, an LFO value on the indices and a level change in between, so the
// ramps, the restarts and the carried state are compared too.
TEST(FmOperator, ArchitecturesMatchTheirRouting)
{
    cJSON* doc = cJSON_CreateObject();
    cJSON_AddNumberToObject(doc, "rate", kRate);
    cJSON* cases = cJSON_AddArrayToObject(doc, "cases");
    struct op_setting {
        int type;
        float value;  // f0Mul or hzTarget
        float mod;
        float fb;
        float amp_db;
        float lfo_mod;
        float lfo_fb;
    };
    // Ratios that keep the sum below half the rate; a hzTarget on two operators.
    const op_setting ops[5] = {
        {F0_MUL, 1.0f, 1.3f, 0.0f, -3.0f, 0.4f, 0.0f},
        {F0_MUL, 2.0f, 2.1f, 0.0f, -6.0f, -0.5f, 0.0f},
        {NEAREST_TO_FREQUENCY, 1000.0f, 0.8f, 0.0f, -9.0f, 0.3f, 0.0f},
        {F0_MUL, 3.01f, 0.9f, 0.12f, -4.0f, 0.2f, 0.05f},
        {F0_MUL, 0.996f, 0.6f, 0.08f, -5.0f, 0.1f, -0.04f},
    };
    struct call {
        int count;
        int reset;
        float level;
        float seq;
        int beat;
        int tick;
    };
    const call calls[] = {{1024, 1, -3.0f, 0.0f, 0, 0}, {512, 0, -12.0f, -1.5f, 0, 53}, {512, 0, -2.0f, 0.0f, 1, 7}};
    std::vector<float> outputs;
    for (int arch = 0; arch < FM_ARCH_COUNT; ++arch) {
        glottal_synth_params p = make_params(217.0f, arch);
        for (int n = 0; n < 5; ++n) {
            fm_operator_params& op = p.fm.operators[n];
            op.tuningType = ops[n].type;
            (ops[n].type == F0_MUL ? op.f0Mul : op.hzTarget) = ops[n].value;
            op.modIndex = ops[n].mod;
            op.feedbackIndex = ops[n].fb;
            op.ampOutDb = ops[n].amp_db;
            op.lfoMulModIndex = ops[n].lfo_mod;
            op.lfoMulFb = ops[n].lfo_fb;
        }
        voice_ptr fm = voice_for(p);
        ASSERT_TRUE(fm);
        lfo_set_rate(fm->lfo, 0.75f);
        cJSON* c = cJSON_CreateObject();
        cJSON_AddItemToArray(cases, c);
        cJSON_AddNumberToObject(c, "arch", arch);
        cJSON_AddNumberToObject(c, "f0", 217.0);
        cJSON* jops = cJSON_AddArrayToObject(c, "ops");
        for (const fm_operator_params& op : p.fm.operators) {
            cJSON* o = cJSON_CreateObject();
            cJSON_AddNumberToObject(o, "tuningType", op.tuningType);
            cJSON_AddNumberToObject(o, "f0Mul", op.f0Mul);
            cJSON_AddNumberToObject(o, "hzTarget", op.hzTarget);
            cJSON_AddNumberToObject(o, "modIndex", op.modIndex);
            cJSON_AddNumberToObject(o, "feedbackIndex", op.feedbackIndex);
            cJSON_AddNumberToObject(o, "ampOutDb", op.ampOutDb);
            cJSON_AddNumberToObject(o, "lfoMulModIndex", op.lfoMulModIndex);
            cJSON_AddNumberToObject(o, "lfoMulFb", op.lfoMulFb);
            cJSON_AddItemToArray(jops, o);
        }
        cJSON* jcalls = cJSON_AddArrayToObject(c, "calls");
        std::vector<float> out;
        for (const call& k : calls) {
            fm_voice_set_timing_info(fm.get(), k.beat, k.tick, k.count);
            p.resetFlag = k.reset;
            p.levelDb = k.level + k.seq;
            p.sequencerLevelDb = k.seq;
            std::vector<float> y(static_cast<size_t>(k.count));
            fm_voice_process(fm.get(), &p, y.data(), k.count);
            out.insert(out.end(), y.begin(), y.end());
            cJSON* o = cJSON_CreateObject();
            cJSON_AddNumberToObject(o, "count", k.count);
            cJSON_AddNumberToObject(o, "reset", k.reset);
            cJSON_AddNumberToObject(o, "level", k.level + k.seq);
            cJSON_AddNumberToObject(o, "seq", k.seq);
            cJSON_AddNumberToObject(o, "lfo", fm->lfo->value);
            cJSON_AddItemToArray(jcalls, o);
        }
        cJSON_AddItemToObject(c, "out", cJSON_CreateFloatArray(out.data(), static_cast<int>(out.size())));
    }
    char* text = cJSON_PrintUnformatted(doc);
    cJSON_Delete(doc);
    bool ok = false;
    const std::string result = lumora_test::run_python("tests/engine/fm_ref.py", "arch", text, &ok);
    std::free(text);
    ASSERT_TRUE(ok) << result;
    std::istringstream in(result);
    std::string tag;
    int seen = 0;
    while (in >> tag) {
        int arch = 0;
        double db = 0.0;
        in >> arch >> db;
        EXPECT_LT(db, -80.0) << "architecture " << arch;
        std::printf("architecture %d: error %.1f dB\n", arch, db);
        ++seen;
    }
    EXPECT_EQ(seen, FM_ARCH_COUNT) << result;
}

// Settings anywhere in the validator's ranges (and the setters' reach beyond them) never make
// the voice produce anything that is not finite, and processing never allocates.
TEST(FmOperator, FuzzedSettingsStayFiniteWithoutAllocating)
{
    std::mt19937 rng(26);
    auto uni = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    voice_ptr fm(fm_voice_init(kRate, 1024));
    ASSERT_TRUE(fm);
    glottal_synth_params p = make_params(220.0f, 0);
    std::vector<float> out(1024);
    size_t allocations = 0;
    for (int hop = 0; hop < 100000; ++hop) {
        if (hop % 50 == 0) {
            p.fm.fmArchType = static_cast<int>(rng() % 8) - (hop % 700 == 0 ? 3 : 0);
            for (fm_operator_params& op : p.fm.operators) {
                op.tuningType = static_cast<int>(rng() % 4);
                op.coarseTuning = static_cast<int>(rng() % 193) - 96;
                op.fineTuning = uni(-100.0f, 100.0f);
                op.f0Mul = uni(0.0f, 256.0f);
                op.hzTarget = uni(0.0f, 24000.0f);
                op.modIndex = uni(-10000.0f, 10000.0f);
                op.feedbackIndex = uni(-100.0f, 100.0f);
                op.ampOutDb = uni(-200.0f, 48.0f);
                op.lfoMulModIndex = uni(-1000.0f, 1000.0f);
                op.lfoMulFb = uni(-1000.0f, 1000.0f);
            }
            p.targetF0 = uni(40.0f, 2000.0f);
            lfo_set_rate(fm->lfo, uni(0.0f, 1000.0f));
            fm_voice_state_update_check(fm.get(), &p);
        }
        p.resetFlag = hop % 13 == 0;
        p.levelDb = uni(-120.0f, 12.0f);
        const int count = hop % 3 == 0 ? 1024 : 512;
        lumora_test::alloc_counting_begin();
        fm_voice_set_timing_info(fm.get(), hop % 32, hop % 100, count);
        fm_voice_process(fm.get(), &p, out.data(), count);
        allocations += lumora_test::alloc_counting_end();
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(std::isfinite(out[static_cast<size_t>(i)])) << "hop " << hop << " sample " << i;
    }
    EXPECT_EQ(allocations, 0u);
}
