// Glottal voices inside the resynthesis and the whole engine: rings on unvoiced hops, the mixer,
// the facade, the preset flag of the analysed source, allocation-free hops, random settings, and
// engines rendering on two threads at once.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "support/alloc_counter.h"
#include "synthesis_fixture.h"
#include "vocoder/analyzer.h"
#include "vocoder/engine_api.h"
#include "vocoder/eq_analyzer.h"
#include "vocoder/lf_synth.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/pan.h"
#include "vocoder/preset_io.h"
#include "vocoder/synthesis.h"
#include "vocoder/tesmar_preset_loader.h"

namespace {

using engine_fixture::engine_ptr;
using engine_fixture::make_engine;

constexpr double kPi = 3.14159265358979323846;

// A starter preset with its voices replaced by glottal voices of the given types, one per slot.
std::string glottal_preset(const std::vector<int>& types, int vtf_algo = 0, float smoothing = 1000.0f)
{
    std::ifstream in(std::string(LUMORA_SOURCE_DIR) + "/resources/presets/clean.json");
    std::stringstream text;
    text << in.rdbuf();
    cJSON* doc = cJSON_Parse(text.str().c_str());
    cJSON* voices = cJSON_GetObjectItem(doc, "voices");
    cJSON* model = cJSON_Duplicate(cJSON_GetArrayItem(voices, 0), 1);
    cJSON_DeleteItemFromObject(doc, "voices");
    cJSON* list = cJSON_AddArrayToObject(doc, "voices");
    for (int type : types) {
        cJSON* v = cJSON_Duplicate(model, 1);
        cJSON_ReplaceItemInObject(v, "synthesisType", cJSON_CreateNumber(4));
        cJSON_ReplaceItemInObject(v, "skipNoise", cJSON_CreateNumber(1));
        cJSON_AddNumberToObject(v, "glottalSynthType", type);
        cJSON_AddItemToArray(list, v);
    }
    cJSON_Delete(model);
    cJSON_ReplaceItemInObject(doc, "numVoices", cJSON_CreateNumber(static_cast<double>(types.size())));
    cJSON_ReplaceItemInObject(doc, "highFreqSmoothing", cJSON_CreateNumber(smoothing));
    cJSON* g1 = cJSON_GetObjectItem(doc, "group1");
    cJSON_ReplaceItemInObject(g1, "vtfAlterationAlgo", cJSON_CreateNumber(vtf_algo));
    char* out = cJSON_PrintUnformatted(doc);
    std::string s(out);
    cJSON_free(out);
    cJSON_Delete(doc);
    return s;
}

std::string read_preset_file(const std::string& name)
{
    std::ifstream in(std::string(LUMORA_SOURCE_DIR) + "/resources/presets/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A sung vowel: harmonics of a gently moving f0 under two formants, with pauses.
std::vector<float> vowel(int rate, double seconds)
{
    const int n = static_cast<int>(seconds * rate);
    std::vector<float> x(static_cast<size_t>(n));
    double phase = 0.0;
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double within = std::fmod(t, 1.0);
        const double f0 = 200.0 * (1.0 + 0.01 * std::sin(2.0 * kPi * 3.0 * t));
        phase = std::fmod(phase + 2.0 * kPi * f0 / rate, 2.0 * kPi);
        const double gate = within < 0.8 ? std::min(1.0, within / 0.02) * std::min(1.0, (0.8 - within) / 0.02) : 0.0;
        double v = 0.0;
        for (int k = 1; k * f0 < 5000.0; ++k) {
            const double f = k * f0;
            const double a = 1.0 / (1.0 + std::pow((f - 700.0) / 120.0, 2)) + 0.6 / (1.0 + std::pow((f - 1200.0) / 150.0, 2));
            v += (0.05 + a) * std::sin(k * phase) / k;
        }
        x[static_cast<size_t>(i)] = static_cast<float>(0.2 * gate * v);
    }
    return x;
}

std::vector<float> render(engine_api_state* e, const std::vector<float>& x, int block)
{
    std::vector<float> in(x), l(x.size()), r(x.size());
    for (size_t at = 0; at < x.size(); at += static_cast<size_t>(block)) {
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(block), x.size() - at));
        engine_api_process(e, in.data() + at, l.data() + at, r.data() + at, n);
    }
    return l;
}

// ---- Inside the resynthesis ---------------------------------------------------------------------

// Unvoiced hops write 2·hop zeros into every non-time-domain voice's ring and nothing reaches the
// output; a voiced glottal voice sounds, in its own group only; a voice the sequencer skips is not
// mixed.
TEST(GlottalResynthesis, RingsMixerGroupsAndSequencer)
{
    synth_test::Rig rig;
    ASSERT_TRUE(rig.ok());
    const int n = rig.s->frame_len, hop = rig.hop();
    std::vector<float> vtf(static_cast<size_t>(n / 2), 0.0f), glottal(static_cast<size_t>(rig.s->span), 0.0f);
    rig.fr.vtf = vtf.data();
    rig.fr.glottal_signal = glottal.data();
    rig.fr.level_db = -20.0f;
    rig.fr.rd = 1.0f;
    rig.one_peak(200.0f, -20.0f);
    rig.use_voices(2);
    for (int c = 0; c < 2; ++c) {
        synth_test::plain_voice(rig.v(c), SYNTH_TYPE_GLOTTAL, c);  // voice 0 in group 1, voice 1 in group 2
        rig.v(c)->glottal->glottalSynthType = GLOTTAL_TEST_TONE;
    }
    lf_synth_state* lf = rig.syn->glottal_synth;

    // Voiced: group 1 gets voice 0 only.
    rig.fr.onset = 1;
    std::vector<float> l, r;
    rig.frame(l, r, 0);
    EXPECT_EQ(lf->slots[0].ring.write, (n + hop) % (2 * n));
    EXPECT_EQ(lf->slots[1].ring.write, 0) << "the other group's voice is not rendered";
    double energy = 0.0;
    for (float v : l)
        energy += v * v;
    EXPECT_GT(energy, 0.0);
    EXPECT_EQ(rig.fr.onset, 1) << "the onset flag comes back after the second pass";

    // Unvoiced: 2·hop zeros appended, silent mix.
    rig.fr.onset = 0;
    rig.fr.voiced = 0;
    const int before = lf->slots[0].ring.write;
    rig.frame(l, r, 0);
    EXPECT_EQ(lf->slots[0].ring.write, (before + 2 * hop) % (2 * n));
    std::vector<float> newest(static_cast<size_t>(2 * hop));
    lf_synth_read_from_ring(&lf->slots[0].ring, newest.data(), 2 * hop, 0);
    for (float v : newest)
        ASSERT_EQ(v, 0.0f);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(rig.syn->voice_mix[0][i], 0.0f);

    // Voiced again but the sequencer skips the voice: nothing rendered, nothing mixed.
    rig.fr.voiced = 1;
    for (float& s : rig.v(0)->sequencer)
        s = 0.05f;
    const int held = lf->slots[0].ring.write;
    rig.frame(l, r, 0);
    EXPECT_EQ(lf->slots[0].ring.write, held);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(rig.syn->voice_mix[0][i], 0.0f);
}

// With the flat filter the test tone comes out at its own level: the mixer, the filter's
// overlap-add and the flow's overlap-add keep the gain at 1 (no lip radiation for type 13).
TEST(GlottalResynthesis, TestToneThroughTheFlatFilterKeepsItsLevel)
{
    synth_test::Rig rig;
    ASSERT_TRUE(rig.ok());
    std::vector<float> vtf(static_cast<size_t>(rig.s->frame_len / 2), 0.0f);
    rig.fr.vtf = vtf.data();
    rig.one_peak(200.0f, -20.0f);
    synth_test::plain_voice(rig.v(0), SYNTH_TYPE_GLOTTAL);
    rig.v(0)->glottal->glottalSynthType = GLOTTAL_TEST_TONE;
    rig.preset->group1->vtfAlterationAlgo = 2;
    std::vector<float> l, r;
    rig.fr.onset = 1;
    rig.render(1, l, r);
    rig.fr.onset = 0;
    rig.render(80, l, r);
    const double a = synth_test::amplitude_at(l, 400.0, 48000, 20 * static_cast<size_t>(rig.hop()));
    float gl = 0.0f, gr = 0.0f;
    pan_get_compromise_mag(rig.syn->pan, &gl, &gr, 0.5f);
    EXPECT_NEAR(synth_test::db(a), synth_test::db(0.1 * gl), 0.2);
    EXPECT_EQ(gl, gr);
}

// 10^4 hops with random settings a validated preset can hold and random frames (Rd 0 included):
// every output sample stays finite and bounded.
TEST(GlottalResynthesis, RandomSettingsStayFinite)
{
    synth_test::Rig rig(44100);
    ASSERT_TRUE(rig.ok());
    const int n = rig.s->frame_len;
    std::vector<float> vtf(static_cast<size_t>(n / 2)), glottal(static_cast<size_t>(rig.s->span));
    rig.fr.vtf = vtf.data();
    rig.fr.glottal_signal = glottal.data();
    rig.use_voices(8);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const int types[] = {0, 0, 8, 10, 11, 13, -1, 1, 9, 12};
    int bad = 0;
    std::vector<float> l(n), r(n);
    for (int hop = 0; hop < 10000; ++hop) {
        if (hop % 50 == 0) {
            for (int c = 0; c < 8; ++c) {
                voice* v = rig.v(c);
                synth_test::plain_voice(v, SYNTH_TYPE_GLOTTAL, c % 2);
                v->voiceAdjustmentDb = -12.0f + 24.0f * u(rng);
                glottal_synth_params* g = v->glottal;
                g->glottalSynthType = types[static_cast<int>(u(rng) * 10) % 10];
                g->glottalJitter = u(rng);
                g->glottalShimmer = 10.0f * u(rng);
                g->rdWiggle = 2.0f * u(rng);
                for (float& s : v->sequencer)
                    s = u(rng) * 2.0f;
            }
            for (resynth_group* grp : {rig.preset->group1, rig.preset->group2}) {
                grp->vtfAlterationAlgo = static_cast<int>(u(rng) * 4.0f);
                grp->vtfMultiplier = 3.0f * u(rng);
                grp->formantExponential = u(rng) < 0.5f ? 1.0f : 4.0f * u(rng);
                grp->highFreqSmoothing = u(rng) < 0.5f ? 0.0f : 3000.0f * u(rng);
                grp->maxNoiseJitter = u(rng);
            }
            synthesis_set_preset(rig.syn, rig.preset);
        }
        const bool voiced = u(rng) < 0.8f;
        rig.fr.onset = voiced && !rig.fr.voiced;
        rig.fr.voiced = voiced;
        rig.fr.f0 = u(rng) < 0.02f ? 0.0f : 60.0f + 900.0f * u(rng);
        rig.fr.rd = u(rng) < 0.05f ? 0.0f : 0.3f + 2.39f * u(rng);
        rig.fr.level_db = -90.0f + 90.0f * u(rng);
        rig.one_peak(rig.fr.f0, -80.0f + 80.0f * u(rng));
        for (float& x : vtf)
            x = -30.0f + 50.0f * u(rng);
        for (float& x : glottal)
            x = 2.0f * u(rng) - 1.0f;
        const int group = hop % 2;
        synthesis_generate_output(rig.syn, &rig.fr, nullptr, nullptr, l.data(), r.data(), group);
        for (int i = 0; i < n; ++i)
            bad += !std::isfinite(l[i]) || !std::isfinite(r[i]) || std::fabs(l[i]) > 1e4f;
    }
    EXPECT_EQ(bad, 0);
}

// ---- Whole engine -------------------------------------------------------------------------------

TEST(GlottalEngine, FacadeOperationsAndTheSharedWhisperTable)
{
    engine_ptr e = make_engine(48000, 256);
    ASSERT_TRUE(e);
    const float* table = engine_api_get_whisper_buffer(e.get());
    ASSERT_NE(table, nullptr) << "a new engine has the whisper table";
    EXPECT_EQ(table, whisper_shared_table(48000));
    engine_ptr other = make_engine(48000, 128);
    EXPECT_EQ(engine_api_get_whisper_buffer(other.get()), table) << "one read-only table per process";

    std::vector<float> mine(WHISPER_TABLE_LENGTH, 0.25f);
    engine_api_set_whisper_buffer(e.get(), mine.data());
    EXPECT_EQ(engine_api_get_whisper_buffer(e.get()), mine.data());
    EXPECT_EQ(engine_api_get_whisper_buffer(other.get()), table);

    engine_api_set_vtf_algo(e.get(), 3);
    EXPECT_EQ(engine_api_get_vtf_algo(e.get()), 3);
    engine_api_set_live_output(e.get(), 0);
    EXPECT_EQ(e->synthesis->glottal_synth->live_output, 0);
    engine_api_set_system_volume(e.get(), 0.8f);
    EXPECT_FLOAT_EQ(e->synthesis->glottal_synth->system_volume, 0.8f);
    // Null engines are ignored.
    engine_api_set_vtf_algo(nullptr, 1);
    EXPECT_EQ(engine_api_get_vtf_algo(nullptr), 0);
    EXPECT_EQ(engine_api_get_whisper_buffer(nullptr), nullptr);

    // A preset's group-1 filter settings reach the synthesizer.
    ASSERT_EQ(PRESET_LOADED, engine_api_load_preset_from_json_string(e.get(), glottal_preset({0}, 2).c_str()));
    EXPECT_EQ(engine_api_get_vtf_algo(e.get()), 2);
}

// The analysed source is computed for a preset that plays it, also after a preset that did.
TEST(GlottalEngine, AnalysedSourceVoiceHasItsSourceComputed)
{
    engine_ptr e = make_engine(44100, 256);
    ASSERT_TRUE(e);
    struct Case {
        std::vector<int> types;
        int expected;
    };
    for (const Case& c : {Case{{0}, 1}, Case{{11}, 1}, Case{{8}, 0}, Case{{9, 10}, 1}, Case{{13, 11}, 1}}) {
        ASSERT_EQ(PRESET_LOADED, engine_api_load_preset_from_json_string(e.get(), glottal_preset(c.types).c_str()));
        EXPECT_EQ(engine_api_get_current_preset(e.get())->usesGlottalPulses, c.expected) << c.types[0];
        EXPECT_EQ(e->analyzer->compute_glottal_signal, c.expected) << c.types[0];
    }
}

// The Rd fit runs while a glottal voice or the EQ analysis reads it, whichever of preset and
// statistics mode was set last.
TEST(LfFitGate, FollowsItsReaders)
{
    engine_ptr e = make_engine(48000, 256);
    ASSERT_TRUE(e);
    const std::string tune = read_preset_file("hard_tune.json");
    const std::string glottal = glottal_preset({8});
    struct Case {
        const std::string* preset;
        int mode;
        int expected;
    } const cases[] = {
        {&tune, LTS_MODE_PLUGIN, 0},      {&tune, LTS_MODE_STATS_ONLY, 0}, {&tune, LTS_MODE_MAIN_EQ, 1},
        {&tune, LTS_MODE_BOTH_EQ, 1},     {&tune, LTS_MODE_EQ_ONLY, 1},    {&glottal, LTS_MODE_PLUGIN, 1},
        {&glottal, LTS_MODE_STATS_ONLY, 1},
    };
    for (const Case& c : cases) {
        for (bool mode_first : {true, false}) {
            SCOPED_TRACE(testing::Message() << (c.preset == &tune ? "hard_tune" : "glottal") << " mode " << c.mode
                                            << (mode_first ? ", mode first" : ", preset first"));
            // Start from the opposite state so that a setter that forgets to update shows.
            engine_api_set_processing_mode(e.get(), c.expected ? LTS_MODE_PLUGIN : LTS_MODE_MAIN_EQ);
            if (mode_first)
                engine_api_set_processing_mode(e.get(), c.mode);
            ASSERT_EQ(PRESET_LOADED, engine_api_load_preset_from_json_string(e.get(), c.preset->c_str()));
            if (!mode_first)
                engine_api_set_processing_mode(e.get(), c.mode);
            EXPECT_EQ(e->analyzer->compute_lf_fit, c.expected);
        }
    }
}

// Skipping the fit where nothing reads it changes no output sample; where the EQ analysis reads it,
// every hop's Rd and the EQ analysis's records are those of an engine that always fits.
TEST(LfFitGate, SkippedFitChangesNothingAndNeededFitIsTheSame)
{
    const auto x = vowel(48000, 1.5);
    const std::string tune = read_preset_file("hard_tune.json");
    struct Run {
        std::vector<float> out;
        std::vector<float> rd;  // after every block
        long records = 0;
        int fit = 0;
    };
    auto run = [&](int mode, bool force) {
        engine_ptr e = make_engine(48000, 256);
        EXPECT_TRUE(e);
        Run r;
        if (!e)
            return r;
        engine_api_set_processing_mode(e.get(), mode);
        EXPECT_EQ(PRESET_LOADED, engine_api_load_preset_from_json_string(e.get(), tune.c_str()));
        if (force)
            analyzer_set_compute_lf_fit(e->analyzer, 1);
        r.fit = e->analyzer->compute_lf_fit;
        std::vector<float> in(x), right(x.size());
        r.out.resize(x.size());
        for (size_t at = 0; at + 256 <= x.size(); at += 256) {
            engine_api_process(e.get(), in.data() + at, r.out.data() + at, right.data() + at, 256);
            r.rd.push_back(e->analyzer->frame_out->rd);
        }
        r.records = static_cast<long>(e->flow->stats->eq_analyzer_main->total_records);
        return r;
    };
    const Run plugin = run(LTS_MODE_PLUGIN, false), plugin_forced = run(LTS_MODE_PLUGIN, true);
    EXPECT_EQ(plugin.fit, 0);
    EXPECT_EQ(plugin.out, plugin_forced.out);
    // The forced engine fitted (Rd from 0.3 up), the gated one never wrote Rd.
    EXPECT_GE(*std::max_element(plugin_forced.rd.begin(), plugin_forced.rd.end()), 0.3f);
    EXPECT_EQ(*std::max_element(plugin.rd.begin(), plugin.rd.end()), 0.0f);

    const Run eq = run(LTS_MODE_MAIN_EQ, false), eq_forced = run(LTS_MODE_MAIN_EQ, true);
    EXPECT_EQ(eq.fit, 1);
    EXPECT_EQ(eq.rd, eq_forced.rd);
    EXPECT_EQ(eq.out, eq_forced.out);
    EXPECT_GT(eq.records, 0);
    EXPECT_EQ(eq.records, eq_forced.records);
}

// Eight glottal voices of every implemented type: no allocation in any block, voiced or not.
TEST(GlottalEngine, EightVoicesAllocateNothingPerBlock)
{
    engine_ptr e = make_engine(48000, 256);
    ASSERT_TRUE(e);
    ASSERT_EQ(PRESET_LOADED,
              engine_api_load_preset_from_json_string(e.get(), glottal_preset({0, 8, 11, 13, 0, 8, 10, 0}).c_str()));
    const auto x = vowel(48000, 2.0);
    std::vector<float> in(256), l(256), r(256);
    size_t allocations = 0;
    for (size_t at = 0; at + 256 <= x.size(); at += 256) {
        std::copy(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(at) + 256, in.begin());
        allocations += lumora_test::count_allocations(
            [&] { engine_api_process(e.get(), in.data(), l.data(), r.data(), 256); });
    }
    EXPECT_EQ(allocations, 0u);
}

// Two engines rendering LF, whisper and tone voices at the same time on two threads: the same
// output, bit for bit, as each engine alone (nothing shared is written), and repeated renders agree.
TEST(GlottalEngine, ConcurrentEnginesRenderBitIdentically)
{
    const auto x = vowel(44100, 1.5);
    const std::string preset = glottal_preset({0, 8, 13});
    auto fresh = [&] {
        engine_ptr e = make_engine(44100, 256);
        engine_api_load_preset_from_json_string(e.get(), preset.c_str());
        return e;
    };
    engine_ptr alone = fresh();
    const auto reference = render(alone.get(), x, 256);
    double energy = 0.0;
    for (float v : reference)
        energy += v * v;
    ASSERT_GT(energy, 0.0);

    engine_ptr a = fresh(), b = fresh();
    std::vector<float> ya, yb;
    std::thread ta([&] { ya = render(a.get(), x, 256); });
    std::thread tb([&] { yb = render(b.get(), x, 256); });
    ta.join();
    tb.join();
    EXPECT_EQ(ya, reference);
    EXPECT_EQ(yb, reference);
}

}  // namespace
