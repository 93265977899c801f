// The FM voice's control side: when an architecture change is taken over, the LFO, the operator
// setters and their warnings, and the FM object of the preset format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "synths/fm_synth.h"
#include "synths/fm_voice.h"
#include "synths/lfo.h"
#include "vocoder/log.h"
#include "vocoder/tesmar_preset_loader.h"

namespace {

constexpr int kRate = 48000;
constexpr int kHop = 512;

struct voice_deleter {
    void operator()(fm_voice_state* fm) const { fm_voice_destroy(fm); }
};
using voice_ptr = std::unique_ptr<fm_voice_state, voice_deleter>;
struct json_deleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// Settings that make every architecture audible and distinct.
glottal_synth_params make_params(int arch)
{
    glottal_synth_params p;
    std::memset(&p, 0, sizeof p);
    p.glottalSynthType = 12;
    p.targetF0 = 220.0f;
    p.fm.fmArchType = arch;
    const float muls[5] = {1.0f, 3.0f, 2.0f, 1.0f, 0.5f};
    for (int n = 0; n < 5; ++n) {
        fm_operator_params& op = p.fm.operators[n];
        op.tuningType = F0_MUL;
        op.f0Mul = muls[n];
        op.modIndex = 1.5f;
        op.feedbackIndex = 0.1f;
        op.ampOutDb = -6.0f;
    }
    return p;
}

std::vector<float> render(fm_voice_state* fm, glottal_synth_params& p, int hops, bool onset)
{
    std::vector<float> out(static_cast<size_t>(hops) * kHop);
    for (int h = 0; h < hops; ++h) {
        p.resetFlag = onset && h == 0;
        fm_voice_process(fm, &p, out.data() + static_cast<size_t>(h) * kHop, kHop);
    }
    return out;
}

double level_db_at(const std::vector<float>& x, double hz, size_t from)
{
    double re = 0.0, im = 0.0, wsum = 0.0;
    const size_t n = x.size() - from;
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n));
        const double a = 2.0 * M_PI * hz * static_cast<double>(i) / kRate;
        re += w * x[from + i] * std::cos(a);
        im -= w * x[from + i] * std::sin(a);
        wsum += w;
    }
    return 20.0 * std::log10(2.0 * std::hypot(re, im) / wsum + 1e-12);
}

// Collects what the logger is given while it lives.
struct log_capture {
    struct entry {
        int level;
        std::string file;
        std::string text;
    };
    static inline std::vector<entry> entries;
    static void callback(log_event* ev)
    {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, ev->fmt, ev->args);
        entries.push_back({ev->level, ev->file, buf});
    }
    log_capture()
    {
        entries.clear();
        log_set_callback(callback);
    }
    ~log_capture() { log_set_callback(nullptr); }
};

}  // namespace

// A preset asking for architecture 5 while the voice plays 4 keeps the architecture-4 sound until
// the check that runs on unvoiced hops takes it over: then the routing is written into the
// params, the change flag rises (and stays until cleared), and the voice sounds as a new
// architecture-5 voice. A check without a change does nothing.
TEST(FmVoice, ArchitectureChangeWaitsForTheCheck)
{
    glottal_synth_params p = make_params(4);
    voice_ptr fm(fm_voice_init(kRate, 1024));
    ASSERT_TRUE(fm);
    EXPECT_EQ(fm_voice_get_arch(fm.get()), FM_ARCH_NONE);
    fm_voice_state_update_check(fm.get(), &p);
    EXPECT_EQ(fm_voice_get_arch(fm.get()), 4);
    EXPECT_TRUE(fm_voice_get_arch_changed(fm.get()));
    fm_voice_reset_arch_changed(fm.get());
    render(fm.get(), p, 4, true);

    // A twin that stays on 4 with the same operator settings.
    glottal_synth_params twin_p = p;
    voice_ptr twin(fm_voice_init(kRate, 1024));
    ASSERT_TRUE(twin);
    fm_voice_state_update_check(twin.get(), &twin_p);
    render(twin.get(), twin_p, 4, true);

    p.fm.fmArchType = 5;  // as a preset load writes it: the targets stay as they were
    const std::vector<float> still = render(fm.get(), p, 3, true);
    EXPECT_EQ(still, render(twin.get(), twin_p, 3, true));
    EXPECT_EQ(fm_voice_get_arch(fm.get()), 4);
    EXPECT_FALSE(fm_voice_get_arch_changed(fm.get()));

    fm_voice_state_update_check(fm.get(), &p);
    EXPECT_EQ(fm_voice_get_arch(fm.get()), 5);
    EXPECT_TRUE(fm_voice_get_arch_changed(fm.get()));
    const int routing5[5] = {0, 1, 0, 3, 0};
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(p.fm.operators[n].target, routing5[n]) << "operator " << n + 1;
        EXPECT_EQ(p.fm.operators[n].isModulator, routing5[n] >= 1) << "operator " << n + 1;
    }
    glottal_synth_params fresh_p = p;
    voice_ptr fresh(fm_voice_init(kRate, 1024));
    ASSERT_TRUE(fresh);
    fm_voice_state_update_check(fresh.get(), &fresh_p);
    const std::vector<float> now = render(fm.get(), p, 20, true);
    const std::vector<float> want = render(fresh.get(), fresh_p, 20, true);
    for (double hz : {220.0, 440.0, 880.0, 1100.0})
        EXPECT_NEAR(level_db_at(now, hz, 4 * kHop), level_db_at(want, hz, 4 * kHop), 0.1) << hz << " Hz";
    fm_voice_state_update_check(fm.get(), &p);  // nothing to take over
    EXPECT_TRUE(fm_voice_get_arch_changed(fm.get()));
    fm_voice_reset_arch_changed(fm.get());
    fm_voice_state_update_check(fm.get(), &p);
    EXPECT_FALSE(fm_voice_get_arch_changed(fm.get()));
}

// Architecture 0 is the simple op2 → op1 routing of architecture 1, both on a new voice and on one
// that played another architecture before; without the routing op1 would be a plain cosine
// (no sideband at f0 + 3·f0). An architecture outside 0 to 6 leaves every operator unused.
TEST(FmVoice, ArchitectureZeroSoundsAsArchitectureOne)
{
    glottal_synth_params p0 = make_params(0), p1 = make_params(1);
    voice_ptr v0(fm_voice_init(kRate, 1024)), v1(fm_voice_init(kRate, 1024));
    ASSERT_TRUE(v0 && v1);
    fm_voice_state_update_check(v0.get(), &p0);
    fm_voice_state_update_check(v1.get(), &p1);
    EXPECT_EQ(p0.fm.operators[1].target, 1);
    const std::vector<float> x0 = render(v0.get(), p0, 20, true);
    EXPECT_EQ(x0, render(v1.get(), p1, 20, true));
    EXPECT_GT(level_db_at(x0, 880.0, 4 * kHop), level_db_at(x0, 220.0, 4 * kHop) - 20.0);

    // After architecture 6, then a load of 0: the same spectrum as the new architecture-1 voice.
    glottal_synth_params p = make_params(6);
    voice_ptr v(fm_voice_init(kRate, 1024));
    ASSERT_TRUE(v);
    fm_voice_state_update_check(v.get(), &p);
    render(v.get(), p, 6, true);
    p.fm.fmArchType = 0;
    fm_voice_state_update_check(v.get(), &p);
    const std::vector<float> x = render(v.get(), p, 20, true);
    for (double hz : {220.0, 440.0, 880.0, 1100.0, 1540.0})
        EXPECT_NEAR(level_db_at(x, hz, 4 * kHop), level_db_at(x0, hz, 4 * kHop), 0.1) << hz << " Hz";

    // Back to the state of a new voice: the next check takes over again, even the same number.
    fm_voice_set_initial(v.get());
    EXPECT_EQ(fm_voice_get_arch(v.get()), FM_ARCH_NONE);
    fm_voice_state_update_check(v.get(), &p);
    EXPECT_EQ(fm_voice_get_arch(v.get()), 0);

    glottal_synth_params odd = make_params(9);
    fm_voice_state_update_check(v.get(), &odd);
    for (const fm_operator_params& op : odd.fm.operators)
        EXPECT_EQ(op.target, -1);
    for (float s : render(v.get(), odd, 4, true))
        ASSERT_TRUE(std::isfinite(s));
}

// The beat-synchronous LFO at 120 BPM: its phase is the sequencer position in beats times the
// rate, its depth fades in once over the onset time (a voice restart does not start it again),
// and a type other than the cosine, or a rate of 0, gives 0.
TEST(FmVoice, LfoFollowsTheBeat)
{
    voice_ptr fm(fm_voice_init(kRate, 1024));
    ASSERT_TRUE(fm);
    lfo_state* lfo = fm->lfo;
    EXPECT_EQ(lfo->rate, 1.0f);
    EXPECT_EQ(lfo->amount, 1.0f);
    const double seconds_per_beat = 60.0 / 120.0;
    for (float rate : {1.0f, 0.25f, 3.0f}) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        lfo_set_rate(lfo, rate);
        for (int hop = 0; hop < 200; ++hop) {
            // The flow's sequencer: beats 0-31 and 100 ticks per beat, from the time.
            const double t = hop * static_cast<double>(kHop) / kRate;
            const double beats = t / seconds_per_beat;
            const int beat = static_cast<int>(beats) % 32;
            const int tick = static_cast<int>((beats - std::floor(beats)) * 100.0);
            fm_voice_set_timing_info(fm.get(), beat, tick, kHop);
            const double pos = beat + tick / 100.0;
            ASSERT_NEAR(lfo->value, std::cos(2.0 * M_PI * pos * rate), 2e-5) << "hop " << hop;
            // Within a tick of the free-running cosine of the time.
            ASSERT_NEAR(lfo->value, std::cos(2.0 * M_PI * beats * rate), 2.0 * M_PI * rate / 100.0) << "hop " << hop;
        }
    }

    // Fade-in over 2 s, once.
    voice_ptr g(fm_voice_init(kRate, 1024));
    ASSERT_TRUE(g);
    lfo_set_onset_time(g->lfo, 2.0f);
    lfo_set_rate(g->lfo, 0.0625f);
    const int hops = 3 * kRate / kHop;
    for (int hop = 0; hop < hops; ++hop) {
        fm_voice_set_timing_info(g.get(), 0, hop % 100, kHop);
        const double elapsed = (hop + 1) * static_cast<double>(kHop) / kRate;
        const double plain = std::cos(2.0 * M_PI * (hop % 100) / 100.0 * 0.0625);
        ASSERT_NEAR(g->lfo->value, plain * std::fmin(1.0, elapsed / 2.0), 1e-4) << "hop " << hop;
        if (hop == hops / 2)
            fm_voice_set_initial(g.get());  // a new note: the LFO keeps its depth
    }
    lfo_reset(g->lfo);  // only an explicit reset starts the fade again
    fm_voice_set_timing_info(g.get(), 0, 0, kHop);
    EXPECT_NEAR(g->lfo->value, static_cast<double>(kHop) / kRate / 2.0, 1e-6);

    for (int type : {1, 2, -1}) {
        lfo_set_type(lfo, type);
        fm_voice_set_timing_info(fm.get(), 3, 10, kHop);
        EXPECT_EQ(lfo->value, 0.0f) << "type " << type;
        EXPECT_EQ(lfo_get_compute(lfo, kHop), 0.0f) << "type " << type;
    }
    lfo_set_type(lfo, 0);
    lfo_set_rate(lfo, 0.0f);
    fm_voice_set_timing_info(fm.get(), 3, 10, kHop);
    EXPECT_EQ(lfo->value, 0.0f);

    // Free running: rate in cycles per second; the phase wraps and the value is not stored.
    lfo_set_rate(lfo, 3.0f);
    lfo->phase = 0.0f;
    lfo->value = 0.5f;
    double phase = 0.0;
    for (int k = 0; k < 1000; ++k) {
        phase = std::fmod(phase + 3.0 * kHop / kRate, 1.0);
        ASSERT_NEAR(lfo_get_compute(lfo, kHop), std::cos(2.0 * M_PI * phase), 1e-3) << "step " << k;
        ASSERT_TRUE(lfo->phase >= 0.0f && lfo->phase < 1.0f);
    }
    EXPECT_EQ(lfo->value, 0.5f);
}

// Every setter stores its value; each warns (level 3, module "fm_synth") exactly when the value
// does not fit the operator, with its own message. The in-use check warns for unused operators.
TEST(FmVoice, OperatorSettersStoreAndWarn)
{
    const std::string not_mod = "You are attempting to modify the modulation index of an operator that is not a modulator";
    struct setter_case {
        const char* name;
        int tuning;
        int is_modulator;
        std::function<void(fm_operator_params*)> call;
        std::function<float(const fm_operator_params&)> field;
        float want;
        const char* warning;  // part of the message, or null for none
    };
    const setter_case cases[] = {
        {"coarse", SEMITONES, 0, [](auto* o) { fm_synth_set_operator_set_tuning_coarse(o, -12); },
         [](const auto& o) { return float(o.coarseTuning); }, -12.0f, nullptr},
        {"coarse on f0 mul", F0_MUL, 0, [](auto* o) { fm_synth_set_operator_set_tuning_coarse(o, 7); },
         [](const auto& o) { return float(o.coarseTuning); }, 7.0f,
         "You are attempting to modify the coarse tuning of an operator but its tuning type is not SEMITONES"},
        {"fine on hz", NEAREST_TO_FREQUENCY, 0, [](auto* o) { fm_synth_set_operator_set_tuning_fine(o, 0.3f); },
         [](const auto& o) { return o.fineTuning; }, 0.3f,
         "You are attempting to modify the fine tuning of an operator but its tuning type is not SEMITONES"},
        {"f0 mul", F0_MUL, 0, [](auto* o) { fm_synth_set_operator_set_tuning_f0(o, 3.0f); },
         [](const auto& o) { return o.f0Mul; }, 3.0f, nullptr},
        {"f0 mul on semitones", SEMITONES, 0, [](auto* o) { fm_synth_set_operator_set_tuning_f0(o, 2.0f); },
         [](const auto& o) { return o.f0Mul; }, 2.0f,
         "You are attempting to modify the F0 mul tuning of an operator but its tuning type is not F0_MUL"},
        {"hz target", NEAREST_TO_FREQUENCY, 0,
         [](auto* o) { fm_synth_set_operator_set_tuning_nearest_freq(o, 1000.0f); },
         [](const auto& o) { return o.hzTarget; }, 1000.0f, nullptr},
        {"hz target on f0 mul", F0_MUL, 0, [](auto* o) { fm_synth_set_operator_set_tuning_nearest_freq(o, 500.0f); },
         [](const auto& o) { return o.hzTarget; }, 500.0f,
         "You are attempting to modify the hz target tuning of an operator but its tuning type is not "
         "NEAREST_TO_FREQUENCY"},
        {"mod index", F0_MUL, 1, [](auto* o) { fm_synth_set_operator_set_mod_index(o, 4.0f); },
         [](const auto& o) { return o.modIndex; }, 4.0f, nullptr},
        {"mod index on carrier", F0_MUL, 0, [](auto* o) { fm_synth_set_operator_set_mod_index(o, 4.0f); },
         [](const auto& o) { return o.modIndex; }, 4.0f, not_mod.c_str()},
        {"lfo mod mul on carrier", F0_MUL, 0, [](auto* o) { fm_synth_set_operator_set_lfo_mod_mul(o, -2.0f); },
         [](const auto& o) { return o.lfoMulModIndex; }, -2.0f, not_mod.c_str()},
        {"feedback on 4", F0_MUL, 0, [](auto* o) { fm_synth_set_operator_set_fb_index(o, 4, 0.2f); },
         [](const auto& o) { return o.feedbackIndex; }, 0.2f, nullptr},
        {"feedback on 2", F0_MUL, 0, [](auto* o) { fm_synth_set_operator_set_fb_index(o, 2, 0.2f); },
         [](const auto& o) { return o.feedbackIndex; }, 0.2f,
         "You are attempting to modify the feedback index of an operator that is not a feedback operator"},
        {"lfo fb mul on 5", F0_MUL, 1, [](auto* o) { fm_synth_set_operator_set_lfo_fb_mul(o, 5, 0.5f); },
         [](const auto& o) { return o.lfoMulFb; }, 0.5f, nullptr},
        {"lfo fb mul on 3", F0_MUL, 1, [](auto* o) { fm_synth_set_operator_set_lfo_fb_mul(o, 3, 0.5f); },
         [](const auto& o) { return o.lfoMulFb; }, 0.5f,
         "You are attempting to modify the LFO feedback mul of an operator that is not a feedback operator"},
        {"amp out", F0_MUL, 0, [](auto* o) { fm_synth_set_operator_set_amp_out_db(o, -3.0f); },
         [](const auto& o) { return o.ampOutDb; }, -3.0f, nullptr},
        {"amp out on modulator", F0_MUL, 1, [](auto* o) { fm_synth_set_operator_set_amp_out_db(o, -3.0f); },
         [](const auto& o) { return o.ampOutDb; }, -3.0f,
         "You are attempting to modify amp out dB of an operator that is not an output operator."},
    };
    log_set_level(0);
    for (const setter_case& c : cases) {
        SCOPED_TRACE(c.name);
        fm_operator_params op{};
        op.tuningType = c.tuning;
        op.isModulator = c.is_modulator;
        log_capture capture;
        c.call(&op);
        EXPECT_EQ(c.field(op), c.want);
        if (!c.warning) {
            EXPECT_TRUE(log_capture::entries.empty());
            continue;
        }
        ASSERT_EQ(log_capture::entries.size(), 1u);
        EXPECT_EQ(log_capture::entries[0].level, 3);
        EXPECT_EQ(log_capture::entries[0].file, "fm_synth");
        EXPECT_EQ(log_capture::entries[0].text, c.warning);
    }

    fm_synth_params fm{};
    fm_voice_set_arch_on_voice_preset(&fm, 2);  // only operator 4 in use
    for (int number = 1; number <= 5; ++number) {
        log_capture capture;
        fm_synth_in_use_check(fm.operators, number);
        if (number == 4) {
            EXPECT_TRUE(log_capture::entries.empty());
        } else {
            ASSERT_EQ(log_capture::entries.size(), 1u) << "operator " << number;
            EXPECT_EQ(log_capture::entries[0].text, "Operator is not in use. You should try to modify it.");
        }
    }
    log_set_level(2);
}

// The FM object: an object per operator the architecture uses, in order, with the tuning keys of
// its type, the feedback keys on 4 and 5, the index for a modulator and the output level for a
// carrier; the routing keys only when asked for.
TEST(FmVoice, SerializedObjectFollowsTheRouting)
{
    struct arch_case {
        int arch;
        std::vector<int> numbers;
    };
    const arch_case cases[] = {{0, {1, 2}}, {1, {1, 2}}, {2, {4}}, {3, {4, 5}},
                               {4, {1, 2, 3, 4, 5}}, {5, {1, 2, 3, 4, 5}}, {6, {1, 2, 3, 4, 5}}, {9, {}}};
    for (const arch_case& c : cases) {
        for (int routing : {0, 1}) {
            SCOPED_TRACE("architecture " + std::to_string(c.arch) + (routing ? " with routing" : ""));
            glottal_synth_params p = make_params(c.arch);
            p.fm.operators[0].tuningType = SEMITONES;
            p.fm.operators[2].tuningType = NEAREST_TO_FREQUENCY;
            int targets[5];
            tesmar_preset_fm_arch_targets(c.arch, targets);
            json_ptr o(fm_voice_serialize(&p.fm, routing));
            ASSERT_TRUE(o);
            EXPECT_EQ(cJSON_GetObjectItem(o.get(), "fmArchType")->valueint, c.arch);
            const cJSON* ops = cJSON_GetObjectItem(o.get(), "operators");
            ASSERT_TRUE(cJSON_IsArray(ops));
            ASSERT_EQ(cJSON_GetArraySize(ops), static_cast<int>(c.numbers.size()));
            int k = 0;
            for (const cJSON* j = ops->child; j; j = j->next, ++k) {
                const int number = cJSON_GetObjectItem(j, "operatorNumber")->valueint;
                EXPECT_EQ(number, c.numbers[static_cast<size_t>(k)]);
                const int target = targets[number - 1];
                auto has = [&](const char* key) { return cJSON_HasObjectItem(j, key) != 0; };
                const int tuning = p.fm.operators[number - 1].tuningType;
                EXPECT_EQ(has("coarseTuning"), tuning == SEMITONES);
                EXPECT_EQ(has("fineTuning"), tuning == SEMITONES);
                EXPECT_EQ(has("f0Mul"), tuning == F0_MUL);
                EXPECT_EQ(has("hzTarget"), tuning == NEAREST_TO_FREQUENCY);
                EXPECT_EQ(has("feedbackIndex"), number >= 4);
                EXPECT_EQ(has("lfoMulFb"), number >= 4);
                EXPECT_EQ(has("modIndex"), target != 0);
                EXPECT_EQ(has("lfoMulModIndex"), target != 0);
                EXPECT_EQ(has("ampOutDb"), target == 0);
                EXPECT_EQ(has("target"), routing == 1);
                if (routing) {
                    EXPECT_EQ(cJSON_GetObjectItem(j, "target")->valueint, target);
                    EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(j, "isFeedback")), number >= 4);
                    EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(j, "isModulator")), target != 0);
                } else {
                    EXPECT_FALSE(has("isFeedback") || has("isModulator"));
                }
            }
        }
    }
}

TEST(FmVoice, PresetUsesFmForGlottalFmTypesOnly)
{
    glottal_synth_params g{};
    voice v{};
    v.glottal = &g;
    const struct {
        int synthesis;
        int glottal;
        int want;
    } cases[] = {{4, 1, 1}, {4, 4, 1}, {4, 7, 1}, {4, 12, 1}, {4, 0, 0}, {4, 8, 0}, {4, 9, 0},
                 {4, 13, 0}, {4, -1, 0}, {0, 12, 0}, {2, 3, 0}};
    for (const auto& c : cases) {
        v.synthesisType = c.synthesis;
        g.glottalSynthType = c.glottal;
        EXPECT_EQ(fm_synth_preset_uses_fm(&v), c.want) << c.synthesis << "/" << c.glottal;
    }
    EXPECT_EQ(fm_synth_preset_uses_fm(nullptr), 0);
}
