// FM voices inside the glottal voice synthesizer and the whole engine: a type-12 voice over a
// KlattGrid vowel (sidebands and pitch), the legacy types, when an architecture change is taken
// over, the LFO's configuration and sequencer position, and allocation-free hops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "engine_fixture.h"
#include "support/alloc_counter.h"
#include "support/python.h"
#include "synths/fm_voice.h"
#include "vocoder/engine_api.h"
#include "vocoder/lf_synth.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/preset_io.h"
#include "vocoder/synthesis.h"
#include "vocoder/tesmar_preset_loader.h"

namespace {

using engine_fixture::engine_ptr;

constexpr int kRate = 48000;
constexpr int kBlock = 256;

struct json_deleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

cJSON* fm_op(int number, int tuning, double value, double mod, double fb, double amp)
{
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "operatorNumber", number);
    cJSON_AddNumberToObject(o, "tuningType", tuning);
    if (tuning == F0_MUL)
        cJSON_AddNumberToObject(o, "f0Mul", value);
    else if (tuning == NEAREST_TO_FREQUENCY)
        cJSON_AddNumberToObject(o, "hzTarget", value);
    else {
        cJSON_AddNumberToObject(o, "coarseTuning", value);
        cJSON_AddNumberToObject(o, "fineTuning", 0);
    }
    cJSON_AddNumberToObject(o, "modIndex", mod);
    cJSON_AddNumberToObject(o, "feedbackIndex", fb);
    cJSON_AddNumberToObject(o, "ampOutDb", amp);
    return o;
}

// The lead-correction preset (key C, strength 1) with its voice made glottal of the given type;
// for type 12 an FM voice of the architecture: op1 on f0 modulated by op2 at 3·f0 with index
// beta, the others on harmonics. vtf_algo 2 makes the vocal-tract filter flat.
std::string fm_preset(int glottal_type, int arch, double beta, int vtf_algo, int voices = 1)
{
    std::ifstream in(lumora_test::source_path("tests/engine/data/lead_correction.json"));
    std::stringstream text;
    text << in.rdbuf();
    json_ptr doc(cJSON_Parse(text.str().c_str()));
    cJSON* list = cJSON_GetObjectItem(doc.get(), "voices");
    cJSON* model = cJSON_DetachItemFromArray(list, 0);
    cJSON_ReplaceItemInObject(model, "synthesisType", cJSON_CreateNumber(4));
    cJSON_ReplaceItemInObject(model, "skipNoise", cJSON_CreateNumber(1));
    cJSON_AddNumberToObject(model, "glottalSynthType", glottal_type);
    if (glottal_type == 12) {
        cJSON* fm = cJSON_CreateObject();
        cJSON_AddNumberToObject(fm, "fmArchType", arch);
        cJSON* ops = cJSON_AddArrayToObject(fm, "operators");
        cJSON_AddItemToArray(ops, fm_op(1, F0_MUL, 1.0, 0.0, 0.0, 0.0));
        cJSON_AddItemToArray(ops, fm_op(2, F0_MUL, 3.0, beta, 0.0, -6.0));
        cJSON_AddItemToArray(ops, fm_op(3, F0_MUL, 2.0, 1.0, 0.0, -9.0));
        cJSON_AddItemToArray(ops, fm_op(4, F0_MUL, 1.0, 1.0, 0.1, -6.0));
        cJSON_AddItemToArray(ops, fm_op(5, F0_MUL, 1.0, 0.5, 0.05, -9.0));
        cJSON* glottal = cJSON_CreateObject();
        cJSON_AddItemToObject(glottal, "fmVoiceParams", fm);
        cJSON_AddItemToObject(model, "glottalSynthParams", glottal);
    }
    for (int v = 0; v < voices; ++v)
        cJSON_AddItemToArray(list, cJSON_Duplicate(model, 1));
    cJSON_Delete(model);
    cJSON_ReplaceItemInObject(doc.get(), "numVoices", cJSON_CreateNumber(voices));
    cJSON* g1 = cJSON_GetObjectItem(doc.get(), "group1");
    cJSON_AddNumberToObject(g1, "vtfAlterationAlgo", vtf_algo);
    char* out = cJSON_PrintUnformatted(doc.get());
    std::string s(out);
    cJSON_free(out);
    return s;
}

// An engine as lumora-render sets one up: key C major, strength 1, 120 BPM, internal sequencer.
engine_ptr fm_engine(const std::string& preset)
{
    engine_ptr e = engine_fixture::make_engine(kRate, kBlock);
    if (!e)
        return e;
    EXPECT_EQ(engine_api_load_preset_from_json_string(e.get(), preset.c_str()), PRESET_LOADED);
    engine_api_set_key(e.get(), &all_keys[0]);
    engine_api_set_scale(e.get(), &all_scales[0]);
    engine_api_set_pitch_correction_strength(e.get(), 1.0f);
    engine_api_set_tempo(e.get(), 120.0f);
    engine_api_set_use_internal_sequencer(e.get(), 1);
    return e;
}

// A steady KlattGrid vowel "a" (Praat).
const std::vector<float>& klatt_vowel(double f0, double seconds)
{
    static std::vector<std::pair<std::string, std::vector<float>>> cache;
    char key[64];
    std::snprintf(key, sizeof key, "%d %g %g", kRate, f0, seconds);
    for (auto& c : cache)
        if (c.first == key)
            return c.second;
    std::vector<float> x;
    std::istringstream in(lumora_test::run_python("tests/engine/praat_ref.py", std::string("vowel ") + key));
    for (double v; in >> v;)
        x.push_back(static_cast<float>(v));
    cache.emplace_back(key, std::move(x));
    return cache.back().second;
}

std::vector<float> render(engine_api_state* e, const std::vector<float>& x)
{
    std::vector<float> in(x), l(x.size()), r(x.size());
    for (size_t at = 0; at < x.size(); at += kBlock) {
        const int n = static_cast<int>(std::min<size_t>(kBlock, x.size() - at));
        EXPECT_EQ(engine_api_process(e, in.data() + at, l.data() + at, r.data() + at, n), 0);
    }
    return l;
}

std::string bytes_of(const std::vector<float>& x)
{
    return std::string(reinterpret_cast<const char*>(x.data()), x.size() * sizeof(float));
}

std::string as_text(const std::vector<float>& x)
{
    std::string s;
    char buf[32];
    for (float v : x) {
        std::snprintf(buf, sizeof buf, "%.8g\n", static_cast<double>(v));
        s += buf;
    }
    return s;
}

fm_voice_state* slot_voice(engine_api_state* e, int slot) { return e->synthesis->glottal_synth->slots[slot].fm; }

double rms(const std::vector<float>& x, size_t from, size_t to)
{
    double s = 0.0;
    for (size_t i = from; i < to; ++i)
        s += static_cast<double>(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

}  // namespace

// A type-12 voice (architecture 1, flat vocal-tract filter) over a steady 220 Hz KlattGrid vowel:
// the rendered sidebands follow the closed form |J_n(β_eff)| within 1.5 dB and Praat hears the
// corrected target, A3, within ±5 cents.
TEST(FmGlottal, Type12VoiceSingsTheCorrectedPitchWithClosedFormSidebands)
{
    const std::vector<float>& vowel = klatt_vowel(220.0, 2.0);
    ASSERT_GT(vowel.size(), static_cast<size_t>(kRate));
    const double beta = 1.5;
    engine_ptr e = fm_engine(fm_preset(12, 1, beta, 2));
    ASSERT_TRUE(e);
    const std::vector<float> y = render(e.get(), vowel);
    EXPECT_EQ(fm_voice_get_arch(slot_voice(e.get(), 0)), 1);
    // The steady middle of the vowel (its own onset and end excluded).
    const std::vector<float> mid(y.begin() + kRate / 2, y.begin() + static_cast<long>(vowel.size() - kRate / 4));
    bool ok = false;
    const std::string text = lumora_test::run_python("tests/engine/fm_ref.py", "sidebands 48000 220 3 1.5",
                                                     bytes_of(mid), &ok);
    ASSERT_TRUE(ok) << text;
    std::istringstream in(text);
    std::string tag;
    int count = 0;
    double worst = 0.0;
    ASSERT_TRUE(in >> tag >> count >> worst) << text;
    std::printf("engine, index %.1f: %d sidebands, worst %.3f dB off |J_n|\n", beta, count, worst);
    EXPECT_GE(count, 4);
    EXPECT_LT(worst, 1.5);

    std::istringstream pitch(lumora_test::run_python("tests/engine/praat_ref.py", "measure 48000", as_text(y)));
    std::vector<double> cents;
    for (std::string t; pitch >> t;) {
        double time = 0.0, a = 0.0, b = 0.0;
        if (t == "p" && pitch >> time >> a && time > 0.5 && time < 1.7)
            cents.push_back(1200.0 * std::log2(a / 220.0));
        else if (t == "f")
            pitch >> time >> a >> b;
    }
    ASSERT_GT(cents.size(), 50u);
    const auto [lo, hi] = std::minmax_element(cents.begin(), cents.end());
    std::printf("engine, Praat's pitch %+.2f … %+.2f cents off A3 over %zu frames\n", *lo, *hi, cents.size());
    EXPECT_LT(std::max(std::fabs(*lo), std::fabs(*hi)), 5.0);
}

// The legacy types 2 to 7 (fixed FM voices) render finite audio over the vowel, each different
// from the others; the legacy type 1 is a plain cosine on the sung pitch, also on a slot that
// played a complex FM voice before (its sound no longer depends on what the slot played).
TEST(FmGlottal, LegacyTypesRenderDistinctVoices)
{
    const std::vector<float>& vowel = klatt_vowel(220.0, 1.0);
    std::vector<std::vector<double>> spectra;
    for (int type = 2; type <= 7; ++type) {
        SCOPED_TRACE("type " + std::to_string(type));
        engine_ptr e = fm_engine(fm_preset(type, 0, 0.0, 0));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->current_preset->voices[0]->glottal->glottalSynthType, 12);
        const std::vector<float> y = render(e.get(), vowel);
        for (float s : y)
            ASSERT_TRUE(std::isfinite(s));
        const size_t from = kRate / 4, to = y.size() - kRate / 8;
        ASSERT_GT(rms(y, from, to), 1e-4);
        // Levels of the first 24 harmonics of the corrected pitch, relative to the strongest.
        std::vector<double> h;
        for (int k = 1; k <= 24; ++k) {
            std::vector<float> seg(y.begin() + static_cast<long>(from), y.begin() + static_cast<long>(to));
            double re = 0.0, im = 0.0;
            for (size_t i = 0; i < seg.size(); ++i) {
                const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / seg.size());
                re += w * seg[i] * std::cos(2.0 * M_PI * 220.0 * k * i / kRate);
                im += w * seg[i] * std::sin(2.0 * M_PI * 220.0 * k * i / kRate);
            }
            h.push_back(20.0 * std::log10(std::hypot(re, im) + 1e-9));
        }
        const double top = *std::max_element(h.begin(), h.end());
        for (double& v : h)
            v -= top;
        spectra.push_back(h);
    }
    for (size_t a = 0; a < spectra.size(); ++a)
        for (size_t b = a + 1; b < spectra.size(); ++b) {
            double diff = 0.0;
            for (size_t k = 0; k < spectra[a].size(); ++k)
                diff = std::max(diff, std::fabs(std::max(spectra[a][k], -60.0) - std::max(spectra[b][k], -60.0)));
            EXPECT_GT(diff, 3.0) << "types " << a + 2 << " and " << b + 2;
        }

    // Type 1, fresh and after an architecture-4 voice in the same slot.
    auto second_harmonic_below = [&](engine_api_state* e) {
        const std::vector<float> y = render(e, vowel);
        std::vector<float> seg(y.begin() + kRate / 4, y.end() - kRate / 8);
        double l1 = 0.0, l3 = 0.0;
        for (int k : {1, 2, 3, 4}) {
            double re = 0.0, im = 0.0;
            for (size_t i = 0; i < seg.size(); ++i) {
                const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / seg.size());
                re += w * seg[i] * std::cos(2.0 * M_PI * 220.0 * k * i / kRate);
                im += w * seg[i] * std::sin(2.0 * M_PI * 220.0 * k * i / kRate);
            }
            const double db = 20.0 * std::log10(std::hypot(re, im) + 1e-12);
            if (k == 1)
                l1 = db;
            else
                l3 = std::max(l3 == 0.0 ? -1e9 : l3, db);
        }
        return l1 - l3;
    };
    engine_ptr fresh = fm_engine(fm_preset(1, 0, 0.0, 2));
    ASSERT_TRUE(fresh);
    const double fresh_gap = second_harmonic_below(fresh.get());
    engine_ptr used = fm_engine(fm_preset(12, 4, 3.0, 2));
    ASSERT_TRUE(used);
    render(used.get(), vowel);
    ASSERT_EQ(engine_api_load_preset_from_json_string(used.get(), fm_preset(1, 0, 0.0, 2).c_str()), PRESET_LOADED);
    EXPECT_EQ(fm_voice_get_arch(slot_voice(used.get(), 0)), FM_ARCH_NONE);
    const double used_gap = second_harmonic_below(used.get());
    std::printf("type 1: harmonics 2-4 at least %.1f dB (fresh) and %.1f dB (after architecture 4) below f0\n",
                fresh_gap, used_gap);
    EXPECT_GT(fresh_gap, 30.0);
    EXPECT_GT(used_gap, 30.0);
}

// An architecture loaded while a phrase is sung waits for the next unvoiced hop; architecture 0
// gets the routing of 1 on a fresh engine and after another architecture; the facade's forced
// update and the change flag.
TEST(FmGlottal, ArchitectureChangesWaitForAPause)
{
    const std::vector<float>& vowel = klatt_vowel(220.0, 1.0);
    const std::vector<float> pause(kRate / 4, 0.0f);
    engine_ptr e = fm_engine(fm_preset(12, 4, 1.5, 2));
    ASSERT_TRUE(e);
    fm_voice_state* fm = slot_voice(e.get(), 0);
    render(e.get(), pause);
    EXPECT_EQ(fm_voice_get_arch(fm), 4);
    EXPECT_TRUE(engine_api_get_fm_voice_arch_change_status(e.get(), 0));
    engine_api_reset_fm_voice_arch_change_status(e.get(), 0);
    EXPECT_FALSE(engine_api_get_fm_voice_arch_change_status(e.get(), 0));

    // Into the vowel, load architecture 5, sing on: still 4; after a pause: 5.
    std::vector<float> first(vowel.begin(), vowel.begin() + kRate / 2), second(vowel.begin() + kRate / 2, vowel.end());
    render(e.get(), first);
    ASSERT_EQ(engine_api_load_preset_from_json_string(e.get(), fm_preset(12, 5, 1.5, 2).c_str()), PRESET_LOADED);
    render(e.get(), second);
    EXPECT_EQ(fm_voice_get_arch(fm), 4);
    EXPECT_FALSE(engine_api_get_fm_voice_arch_change_status(e.get(), 0));
    render(e.get(), pause);
    EXPECT_EQ(fm_voice_get_arch(fm), 5);
    EXPECT_TRUE(engine_api_get_fm_voice_arch_change_status(e.get(), 0));

    // Architecture 0, after 5: the routing of 1.
    ASSERT_EQ(engine_api_load_preset_from_json_string(e.get(), fm_preset(12, 0, 1.5, 2).c_str()), PRESET_LOADED);
    render(e.get(), pause);
    EXPECT_EQ(fm_voice_get_arch(fm), 0);
    EXPECT_EQ(fm->ops[1]->target, 1);
    // On a fresh engine architecture 0 and 1 render the same.
    engine_ptr a0 = fm_engine(fm_preset(12, 0, 1.5, 2)), a1 = fm_engine(fm_preset(12, 1, 1.5, 2));
    ASSERT_TRUE(a0 && a1);
    std::vector<float> take(pause);
    take.insert(take.end(), vowel.begin(), vowel.end());
    const std::vector<float> y0 = render(a0.get(), take);
    EXPECT_EQ(y0, render(a1.get(), take));
    EXPECT_GT(rms(y0, pause.size() + kRate / 4, take.size()), 1e-4);

    // The facade sets an architecture during a phrase and forces it in.
    render(e.get(), first);
    ASSERT_EQ(engine_api_set_fm_architecture(e.get(), 0, 6), 0);
    render(e.get(), second);
    EXPECT_EQ(fm_voice_get_arch(fm), 0);
    engine_api_reset_fm_voice_arch_change_status(e.get(), 0);
    engine_api_force_fm_arch_update(e.get(), 0);
    EXPECT_EQ(fm_voice_get_arch(fm), 6);
    EXPECT_TRUE(engine_api_get_fm_voice_arch_change_status(e.get(), 0));
}

// The preset configures each slot's LFO ("lfoType", "lfoFreq", "lfoOnsetTime"); the rate set
// through the facade acts at the next glottal call; the LFO's phase follows the sequencer at
// 120 BPM, and its clock counts each hop once, also when both voice groups render.
TEST(FmGlottal, LfoTakesThePresetAndTheSequencer)
{
    const std::vector<float>& vowel = klatt_vowel(220.0, 1.0);
    engine_ptr e = fm_engine(fm_preset(12, 4, 1.5, 2, 2));
    ASSERT_TRUE(e);
    tesmar_preset* p = e->current_preset;
    // A partials voice in group 2 beside the FM voice: the resynthesis renders two groups a hop.
    p->voices[1]->synthesisType = SYNTH_TYPE_PARTIALS;
    p->voices[1]->resynthesisGroup = 1;
    voice* v = p->voices[0];
    v->lfoType = 0;
    v->lfoFreq = 0.5f;
    v->lfoOnsetTime = 3.0f;
    engine_api_set_tesmar_preset(e.get(), p);
    lfo_state* lfo = slot_voice(e.get(), 0)->lfo;
    EXPECT_EQ(lfo->type, 0);
    EXPECT_EQ(lfo->rate, 0.5f);
    EXPECT_EQ(lfo->onset_time, 3.0f);
    engine_api_set_fm_lfo_freq(e.get(), 0, 2.0f);
    render(e.get(), vowel);
    ASSERT_TRUE(p->group1Used && p->group2Used);
    EXPECT_EQ(lfo->rate, 2.0f);
    const double seconds = static_cast<double>(vowel.size()) / kRate;
    const double hop_s = e->setup->hop / static_cast<double>(kRate);
    EXPECT_NEAR(lfo->elapsed, seconds, 1.5 * hop_s);
    // At 120 BPM the last update's position is 2 beats a second from the start, give or take a
    // hop and a tick.
    const double beats = 2.0 * lfo->elapsed;
    const double want = beats * 2.0 - std::floor(beats * 2.0);
    const double off = std::fabs(lfo->phase - want);
    EXPECT_LT(std::fmin(off, 1.0 - off), 2.0 * (2.0 * hop_s + 0.01) + 1e-3);
    EXPECT_NEAR(lfo->value, std::cos(2.0 * M_PI * lfo->phase) * lfo->elapsed / 3.0, 1e-3);
}

// Eight FM voices of every architecture: hops with onsets, pauses (architecture checks) and
// steady singing allocate nothing, and settings fuzzed across the validator's ranges keep the
// output finite.
TEST(FmGlottal, EightVoicesAllocateNothingAndStayFinite)
{
    const std::vector<float>& vowel = klatt_vowel(220.0, 1.0);
    engine_ptr e = fm_engine(fm_preset(12, 4, 1.5, 0, 8));
    ASSERT_TRUE(e);
    for (int c = 0; c < 8; ++c)
        engine_api_set_fm_architecture(e.get(), c, c % 7);
    std::vector<float> take(kRate / 8, 0.0f);
    take.insert(take.end(), vowel.begin(), vowel.end());
    take.insert(take.end(), kRate / 8, 0.0f);
    take.insert(take.end(), vowel.begin(), vowel.begin() + kRate / 2);
    std::vector<float> in(take), l(take.size()), r(take.size());
    EXPECT_NO_ALLOCATIONS(for (size_t at = 0; at + kBlock <= take.size(); at += kBlock)
                              engine_api_process(e.get(), in.data() + at, l.data() + at, r.data() + at, kBlock));
    for (size_t i = 0; i < l.size(); ++i)
        ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << i;
    EXPECT_GT(rms(l, kRate / 4, kRate), 1e-4);

    std::mt19937 rng(12);
    auto uni = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    for (int round = 0; round < 6; ++round) {
        for (int c = 0; c < 8; ++c) {
            engine_api_set_fm_architecture(e.get(), c, static_cast<int>(rng() % 7));
            engine_api_force_fm_arch_update(e.get(), c);
            fm_operator_params* ops = e->current_preset->voices[c]->glottal->fm.operators;
            for (int n = 0; n < 5; ++n) {
                ops[n].tuningType = static_cast<int>(rng() % 3);
                ops[n].coarseTuning = static_cast<int>(rng() % 193) - 96;
                ops[n].fineTuning = uni(-100.0f, 100.0f);
                ops[n].f0Mul = uni(0.0f, 256.0f);
                ops[n].hzTarget = uni(0.0f, 24000.0f);
                ops[n].modIndex = uni(-10000.0f, 10000.0f);
                ops[n].feedbackIndex = uni(-100.0f, 100.0f);
                ops[n].ampOutDb = uni(-200.0f, 48.0f);
                ops[n].lfoMulModIndex = uni(-1000.0f, 1000.0f);
                ops[n].lfoMulFb = uni(-1000.0f, 1000.0f);
            }
            e->current_preset->voices[c]->lfoFreq = uni(0.0f, 1000.0f);
        }
        const std::vector<float> y = render(e.get(), take);
        for (float s : y)
            ASSERT_TRUE(std::isfinite(s)) << "round " << round;
    }
}
