#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fx/Compressor.h"
#include "fx/Compressor2.h"
#include "fx/Reverb.h"
#include "fx_test_util.h"
#include "support/alloc_counter.h"
#include "support/python.h"
#include "vocoder/biquad.h"
#include "vocoder/de_esser.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/polish_pipeline.h"
#include "vocoder/spectrum_tap.h"
#include "vocoder/stereo_delay.h"

using namespace fx_test;

namespace {

struct ChainDeleter {
    void operator()(polish_t* c) const { polish_pipeline_destroy(c); }
};
using Chain = std::unique_ptr<polish_t, ChainDeleter>;
struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;
struct StatsDeleter {
    void operator()(long_term_stats* s) const { lts_destroy(s); }
};
using Stats = std::unique_ptr<long_term_stats, StatsDeleter>;

Json parse(const char* text)
{
    Json j(cJSON_Parse(text));
    EXPECT_NE(nullptr, j) << text;
    return j;
}

Chain make_chain(int rate, long_term_stats* stats = nullptr, const char* polish = nullptr)
{
    Json j = polish ? parse(polish) : nullptr;
    Chain c(polish ? polish_pipeline_deserialize(rate, stats, j.get()) : polish_pipeline_init(rate, stats));
    EXPECT_NE(nullptr, c);
    return c;
}

// Stats in the plug-in's mode, with the given mean voiced level and voicing probability.
Stats make_stats(int rate, float mean_db, float voiced_prob)
{
    Stats s(lts_init(rate, 512, 750));
    EXPECT_NE(nullptr, s);
    lts_reset(s.get());
    lts_set_mode(s.get(), LTS_MODE_PLUGIN);
    s->mean_rms = mean_db;
    s->voiced_prob = voiced_prob;
    return s;
}

// Every stage of a "polish" object switched off.
constexpr const char* kAllOff =
    R"({"compressor_preset":0,"de_esser_preset":1,"eq_preset":0,"delay_preset":0,"reverb_preset":0})";

// Same keys and values; numbers compared as the single-precision values the chain holds.
bool json_near(const cJSON* a, const cJSON* b)
{
    if (cJSON_IsNumber(a) && cJSON_IsNumber(b))
        return float(a->valuedouble) == float(b->valuedouble);
    if (cJSON_IsObject(a) && cJSON_IsObject(b)) {
        if (cJSON_GetArraySize(a) != cJSON_GetArraySize(b))
            return false;
        for (const cJSON* x = a->child; x; x = x->next) {
            const cJSON* y = cJSON_GetObjectItemCaseSensitive(b, x->string);
            if (!y || !json_near(x, y))
                return false;
        }
        return true;
    }
    return cJSON_Compare(a, b, true);
}

std::string written(const polish_t* c)
{
    Json j(polish_pipeline_serialize(c));
    char* text = cJSON_PrintUnformatted(j.get());
    std::string s = text ? text : "";
    cJSON_free(text);
    return s;
}

void run(polish_t* c, std::vector<float>& x, unsigned block)
{
    const unsigned frames = unsigned(x.size() / 2);
    for (unsigned done = 0; done < frames; done += block) {
        const unsigned n = frames - done < block ? frames - done : block;
        polish_pipeline_process(c, x.data() + 2 * size_t(done), int(n));
    }
}

double rms_db(const float* x, size_t n)
{
    double s = 0.0;
    for (size_t i = 0; i < n; ++i)
        s += double(x[i]) * x[i];
    return 10.0 * std::log10(s / double(n) + 1e-30);
}

// A sung-like test signal: harmonic syllables with vibrato and short bursts of bright noise.
std::vector<float> voice(unsigned frames, double rate)
{
    std::vector<float> x(2 * size_t(frames));
    uint32_t seed = 7;
    double phase = 0.0, prev = 0.0;
    for (unsigned i = 0; i < frames; ++i) {
        const double t = i / rate;
        const double f0 = 180.0 * (1.0 + 0.01 * std::sin(2.0 * kPi * 5.5 * t));
        phase += f0 / rate;
        phase -= std::floor(phase);
        const double syl = std::fmod(t, 0.4);
        const double env = syl < 0.3 ? std::sin(kPi * syl / 0.3) : 0.0;
        double v = 0.0;
        for (int k = 1; k <= 12 && k * f0 < 0.45 * rate; ++k)
            v += std::sin(2.0 * kPi * k * phase) / k;
        seed = seed * 1664525u + 1013904223u;
        const double n = double(seed >> 8) / double(1u << 24) * 2.0 - 1.0;
        const double hiss = (syl > 0.3 && syl < 0.38 && std::fmod(t, 0.8) < 0.4) ? (n - prev) * 0.25 : 0.0;
        prev = n;
        x[2 * i] = float(0.3 * env * v + hiss);
        x[2 * i + 1] = float(0.28 * env * v + 0.9 * hiss);
    }
    return x;
}

}  // namespace

// What a "polish" object selects, as the chain writes it back: defaults for missing or invalid
// entries, the shared record of de-esser indices 2 to 5, custom objects only with index 42000.
TEST(PolishPipeline, PolishObjectToWrittenIndices)
{
    const char* custom_comp =
        R"({"enabled":1,"mode":0,"attack_sec":0.01,"hp_cutoff":100,"input_gain":3,"output_gain":-2,)"
        R"("ratio":4,"wet_dry":0.5,"threshold_db":-20,"auto_threshold_diff":-3,"release":0.2})";
    const char* custom_delay =
        R"({"enabled":1,"tempo_sync":0,"duck":1,"pre_release_time_sec":0.04,"release_time_sec":0.04,)"
        R"("attack_time_sec":0.02,"threshold":-30,"right_time_param":0.3,"right_fb_db":-6,)"
        R"("left_time_param":0.2,"left_fb_db":-6,"crossover_db":-12,"wet_db":-6,"dry_db":0})";
    const std::string defaults =
        R"({"compressor_preset":1,"eq_preset":2,"reverb_preset":3,"de_esser_preset":0,"delay_preset":0})";
    const struct {
        std::string in, out;
    } cases[] = {
        {"{}", defaults},
        {R"({"compressor_preset":3,"eq_preset":5,"reverb_preset":6,"de_esser_preset":1,"delay_preset":4})",
         R"({"compressor_preset":3,"eq_preset":5,"reverb_preset":6,"de_esser_preset":1,"delay_preset":4})"},
        {R"({"de_esser_preset":4})",
         R"({"compressor_preset":1,"eq_preset":2,"reverb_preset":3,"de_esser_preset":2,"delay_preset":0})"},
        {R"({"compressor_preset":6,"eq_preset":2.5,"reverb_preset":-1,"delay_preset":"1"})", defaults},
        {R"({"eq_preset":42000})", defaults},
        {std::string(R"({"compressor_preset":42000,"custom_compressor_preset":)") + custom_comp + "}",
         std::string(R"({"compressor_preset":42000,"custom_compressor_preset":)") + custom_comp +
             R"(,"eq_preset":2,"reverb_preset":3,"de_esser_preset":0,"delay_preset":0})"},
        {std::string(R"({"delay_preset":42000,"custom_delay_preset":)") + custom_delay + "}",
         R"({"compressor_preset":1,"eq_preset":2,"reverb_preset":3,"de_esser_preset":0,"delay_preset":42000,)"
         R"("custom_delay_preset":)" + std::string(custom_delay) + "}"},
        // Ducking with no attack time is not a valid custom delay: the default is used.
        {R"({"delay_preset":42000,"custom_delay_preset":{"enabled":1,"tempo_sync":0,"duck":1,)"
         R"("pre_release_time_sec":0.04,"release_time_sec":0.04,"attack_time_sec":0,"threshold":-30,)"
         R"("right_time_param":0.3,"right_fb_db":-6,"left_time_param":0.2,"left_fb_db":-6,)"
         R"("crossover_db":-12,"wet_db":-6,"dry_db":0}})",
         defaults},
        // A custom EQ without its optional keys is written back with their defaults.
        {R"({"eq_preset":42000,"custom_eq_preset":{"enabled":1,"band1_gain":1,"band2_gain":2,"band3_gain":3,)"
         R"("band4_gain":4,"band5_gain":5,"band6_gain":6}})",
         R"({"compressor_preset":1,"eq_preset":42000,"custom_eq_preset":{"enabled":1,"band1_gain":1,)"
         R"("band2_gain":2,"band3_gain":3,"band4_gain":4,"band5_gain":5,"band6_gain":6,"band7_gain":0,)"
         R"("high_shelf_freq":12000,"high_shelf_boost":0,"low_cut_freq":40,"corrective_eq":0.6},)"
         R"("reverb_preset":3,"de_esser_preset":0,"delay_preset":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Chain chain = make_chain(48000, nullptr, c.in.c_str());
        Json expected = parse(c.out.c_str());
        Json got(polish_pipeline_serialize(chain.get()));
        ASSERT_NE(nullptr, got);
        EXPECT_TRUE(json_near(expected.get(), got.get())) << written(chain.get());
        // Keys in the writer's order.
        const cJSON* e = expected->child;
        for (const cJSON* g = got->child; g; g = g->next, e = e->next) {
            ASSERT_NE(nullptr, e);
            EXPECT_STREQ(e->string, g->string);
        }
        EXPECT_EQ(nullptr, e);
    }
    Chain fresh = make_chain(44100);
    EXPECT_EQ(written(fresh.get()), written(make_chain(44100, nullptr, "{}").get()));
}

// Only the echo is read from a whole effect preset's "polish" object; no "polish" object counts as
// a missing key.
TEST(PolishPipeline, DelayFromMainPreset)
{
    Chain chain = make_chain(48000, nullptr, R"({"delay_preset":3,"reverb_preset":5})");
    Json main_preset = parse(R"({"name":"x","polish":{"delay_preset":2,"reverb_preset":1}})");
    polish_pipeline_set_delay_from_main_preset(chain.get(), main_preset.get());
    EXPECT_EQ(2, chain->stereo_delay->preset_index);
    EXPECT_EQ(5, chain->reverb_index);
    Json bare = parse(R"({"name":"x"})");
    polish_pipeline_set_delay_from_main_preset(chain.get(), bare.get());
    EXPECT_EQ(0, chain->stereo_delay->preset_index);
    EXPECT_EQ(1, chain->stereo_delay->bypass);  // delay preset 0 is off
}

// With every stage off the chain passes its input bit for bit.
TEST(PolishPipeline, AllStagesOffIsBitExact)
{
    for (int rate : {22050, 48000}) {
        Chain chain = make_chain(rate, nullptr, kAllOff);
        std::vector<float> x = voice(20000, rate);
        const std::vector<float> in = x;
        run(chain.get(), x, 333);
        EXPECT_EQ(0, std::memcmp(in.data(), x.data(), x.size() * sizeof(float))) << rate;
    }
}

// The EQ stage alone (low cut, seven bands, 12 kHz shelf from 44.1 kHz) against scipy's filters.
TEST(PolishPipeline, EqStageAloneMatchesScipy)
{
    for (int rate : {22050, 32000, 44100, 48000}) {
        SCOPED_TRACE(rate);
        Chain chain = make_chain(rate, nullptr, kAllOff);
        eq_preset eq = chain->eq_params;
        eq.index = POLISH_CUSTOM_INDEX;
        eq.enabled = 1;
        const float gains[7] = {3.0f, -4.0f, 2.0f, -6.0f, 5.0f, -2.0f, 4.0f};
        std::memcpy(&eq.band1_gain, gains, sizeof gains);
        eq.high_shelf_boost = 6.0f;
        eq.high_shelf_freq = 9000.0f;  // kept, not applied
        eq.low_cut_freq = 120.0f;
        polish_set_eq_params(chain.get(), &eq);

        std::vector<float> x = stereo_noise(6000, 0.25, 4242);
        const std::vector<float> in = x;
        run(chain.get(), x, 512);

        std::ostringstream req;
        req.precision(9);
        for (float v : in)
            req << v << '\n';
        bool ok = false;
        std::istringstream ref(lumora_test::run_python("tests/fx/polish_eq_ref.py",
                                                       std::to_string(rate) + " 120 3,-4,2,-6,5,-2,4 6",
                                                       req.str(), &ok));
        ASSERT_TRUE(ok);
        double worst = 0.0;
        for (float v : x) {
            double r;
            ASSERT_TRUE(ref >> r);
            worst = std::fmax(worst, std::fabs(r - v));
        }
        EXPECT_LT(worst, 1e-4);
    }
}

// A low cut or crossover above what the rate can carry (valid in a preset up to 24 kHz) stays
// stable at the lowest rate.
TEST(PolishPipeline, HighCornersStayStableAtLowRates)
{
    Chain chain = make_chain(22050, nullptr, kAllOff);
    eq_preset eq = chain->eq_params;
    eq.enabled = 1;
    eq.low_cut_freq = 20000.0f;
    polish_set_eq_params(chain.get(), &eq);
    de_esser_preset ese = chain->ese_params;
    ese.enabled = 1;
    ese.crossover_freq = 15000.0f;
    polish_set_ese_params(chain.get(), &ese);
    std::vector<float> x = voice(44100, 22050);
    run(chain.get(), x, 512);
    EXPECT_TRUE(all_finite(x));
    EXPECT_LT(peak(x.data(), x.size()), 2.0f);
}

// The other stages alone do exactly what the effect on its own does with the stage's settings;
// the echo alone returns an impulse exactly one delay length later.
TEST(PolishPipeline, OtherStagesAlone)
{
    const int rate = 48000;
    const std::vector<float> in = voice(30000, rate);

    {   // Compressor (preset 2) without statistics keeps its own threshold.
        Chain chain = make_chain(rate, nullptr,
                                 R"({"compressor_preset":2,"de_esser_preset":1,"eq_preset":0,"delay_preset":0,"reverb_preset":0})");
        ASSERT_FALSE(chain->de_esser->compressor->enabled);  // a load follows the de-esser preset
        Compressor ref(rate);
        const compression_preset& p = chain->comp_params;
        ref.enabled = true;
        ref.inputGain = p.input_gain;
        ref.outputGain = p.output_gain;
        ref.wetDry = p.wet_dry;
        ref.attackSec = p.attack_sec;
        ref.release = p.release;
        ref.ratio = p.ratio;
        ref.thresholdDb = p.threshold_db;
        ref.hpCutoff = p.hp_cutoff;
        std::vector<float> a = in, b = in;
        run(chain.get(), a, 500);
        for (unsigned done = 0; done < 30000; done += 500)
            ref.process(b.data() + 2 * done, b.data() + 2 * done, 500);
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << "compressor";
    }
    {   // De-esser (preset 2, fixed threshold).
        Chain chain = make_chain(rate, nullptr,
                                 R"({"compressor_preset":0,"de_esser_preset":2,"eq_preset":0,"delay_preset":0,"reverb_preset":0})");
        de_esser_state* ref = de_esser_init(rate, 12000);
        de_esser_set_params(ref, &chain->ese_params);
        std::vector<float> a = in, b = in;
        run(chain.get(), a, 500);
        for (unsigned done = 0; done < 30000; done += 500)
            de_esser_process(ref, b.data() + 2 * done, 500);
        de_esser_destroy(ref);
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << "de-esser";
        EXPECT_NE(0, std::memcmp(a.data(), in.data(), a.size() * sizeof(float)));
    }
    {   // Reverb (preset 3).
        Chain chain = make_chain(rate, nullptr, R"({"compressor_preset":0,"de_esser_preset":1,"eq_preset":0,"delay_preset":0})");
        Reverb ref(rate, 96000);
        const reverb_preset& p = chain->reverb_params;
        ref.enabled = true;
        ref.mix = p.mix;
        ref.width = p.width;
        ref.damp = p.damp;
        ref.roomSize = p.room_size;
        ref.preDelayMs = p.pre_delay_ms;
        std::vector<float> a = in, b = in;
        run(chain.get(), a, 500);
        for (unsigned done = 0; done < 30000; done += 500)
            ref.process(b.data() + 2 * done, b.data() + 2 * done, 500);
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << "reverb";
    }
    {   // Echo (preset 3: free times 0.12 s and 0.181 s, wet −6 dB).
        Chain chain = make_chain(rate, nullptr,
                                 R"({"compressor_preset":0,"de_esser_preset":1,"eq_preset":0,"delay_preset":3,"reverb_preset":0})");
        std::vector<float> x(2 * 12000, 0.0f);
        x[0] = 1.0f;
        run(chain.get(), x, 64);
        const float wet = chain->stereo_delay->wet, fb = chain->stereo_delay->left_fb;
        ASSERT_EQ(5760, chain->stereo_delay->left_len);
        for (unsigned i = 1; i < 12000; ++i)
            ASSERT_EQ(i == 5760 ? wet : (i == 11520 ? fb * wet : 0.0f), x[2 * i]) << "frame " << i;
        EXPECT_EQ(8688, chain->stereo_delay->right_len);
    }
}

// The automatic threshold: mean voiced level plus the preset's difference, block by block.
TEST(PolishPipeline, AutoThresholdFollowsTheStatistics)
{
    Stats stats = make_stats(48000, -30.0f, 0.8f);
    Chain chain = make_chain(48000, stats.get(), kAllOff);
    compression_preset p = chain->comp_params;
    p.index = POLISH_CUSTOM_INDEX;
    p.enabled = 1;
    p.mode = 1;
    p.auto_threshold_diff = -3.0f;
    p.threshold_db = -10.0f;
    polish_set_compressor_params(chain.get(), &p);
    std::vector<float> x = voice(512, 48000);
    // Before any voiced hop the statistics answer −30 dB.
    polish_pipeline_process(chain.get(), x.data(), 512);
    EXPECT_FLOAT_EQ(-33.0f, chain->compressor->thresholdDb);

    // Voiced hops move the mean voiced level; the threshold follows at the next block.
    analysis_frame hop{};
    hop.voiced = 1;
    hop.voicedness = 1.0f;
    hop.correlation = 0.95f;
    hop.f0 = 200.0f;
    for (float level : {-20.0f, -22.0f, -27.0f}) {
        hop.level_db = level;
        lts_update(stats.get(), &hop, 0);
    }
    polish_pipeline_process(chain.get(), x.data(), 512);
    EXPECT_FLOAT_EQ(-23.0f - 3.0f, chain->compressor->thresholdDb);
    hop.level_db = -39.0f;
    lts_update(stats.get(), &hop, 0);
    do_compression(chain.get(), x.data(), 512);
    EXPECT_FLOAT_EQ(-27.0f - 3.0f, chain->compressor->thresholdDb);
    p.mode = 0;
    polish_set_compressor_params(chain.get(), &p);
    polish_pipeline_process(chain.get(), x.data(), 512);
    EXPECT_FLOAT_EQ(-10.0f, chain->compressor->thresholdDb);
    stats->mean_rms = -31.0f;  // for the de-esser below
    stats->voiced_prob = 0.8f;

    // The de-esser's automatic base (preset 0): mean + offset (−6), lowered by up to 6 dB for
    // unvoiced material; on silence the band difference is 0. Without statistics the fixed base.
    Chain fresh = make_chain(48000, stats.get(), R"({"compressor_preset":0,"de_esser_preset":0})");
    std::vector<float> silence(2 * 256, 0.0f);
    polish_pipeline_process(fresh.get(), silence.data(), 256);
    EXPECT_NEAR(-31.0f - 6.0f - 0.2f * 6.0f, fresh->de_esser->compressor->thresholdDb, 1e-4);
    Chain without = make_chain(48000, nullptr, R"({"compressor_preset":0,"de_esser_preset":0})");
    polish_pipeline_process(without.get(), silence.data(), 256);
    EXPECT_FLOAT_EQ(-40.0f, without->de_esser->compressor->thresholdDb);
}

// The compressor switch carries the de-esser with it; a load follows the de-esser preset's own flag.
TEST(PolishPipeline, CompressorSwitchDrivesTheDeEsser)
{
    Chain chain = make_chain(44100, nullptr, R"({"compressor_preset":1,"de_esser_preset":1})");
    EXPECT_TRUE(chain->compressor->enabled);
    EXPECT_FALSE(chain->de_esser->compressor->enabled);
    compression_preset p = chain->comp_params;
    polish_set_compressor_params(chain.get(), &p);
    EXPECT_TRUE(chain->de_esser->compressor->enabled);
    p.enabled = 0;
    polish_set_compressor_params(chain.get(), &p);
    EXPECT_FALSE(chain->compressor->enabled);
    EXPECT_FALSE(chain->de_esser->compressor->enabled);
    p.enabled = 1;
    polish_set_compressor_params(chain.get(), &p);
    polish_pipeline_update_state_to_match_preset(chain.get());
    EXPECT_FALSE(chain->de_esser->compressor->enabled);
    EXPECT_EQ(1, chain->compressor_index);
}

// polish_cleanse runs enough 512-frame rounds of silence to cover the whole time asked for.
TEST(PolishPipeline, CleanseCoversTheRequestedTime)
{
    const struct {
        int rate;
        float seconds;
        int rounds;
    } cases[] = {{44100, 0.5f, 44}, {48000, 1.0f, 94}, {48000, 0.001f, 1}, {48000, 0.0f, 1}, {48000, NAN, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        Chain chain = make_chain(c.rate, nullptr, R"({"delay_preset":3})");
        const int before = chain->stereo_delay->left_pos;
        polish_cleanse(chain.get(), c.seconds);
        EXPECT_EQ((before + c.rounds * 512) % STEREO_DELAY_LINE, chain->stereo_delay->left_pos);
    }
    // Cleansing is resetting the low cut and running that much silence: afterwards the chain is
    // where 94 rounds of 512 silent frames would have taken it.
    const char* ringing = R"({"compressor_preset":2,"delay_preset":2,"reverb_preset":5})";
    Chain a = make_chain(48000, nullptr, ringing), b = make_chain(48000, nullptr, ringing);
    std::vector<float> xa = voice(24000, 48000), xb = xa;
    run(a.get(), xa, 512);
    run(b.get(), xb, 512);
    polish_cleanse(a.get(), 1.0f);
    std::vector<float> silence(2 * 94 * 512, 0.0f);
    biquad_reset_memory(b->low_cut);
    run(b.get(), silence, 512);
    std::vector<float> ya = voice(4096, 48000), yb = ya;
    run(a.get(), ya, 512);
    run(b.get(), yb, 512);
    EXPECT_EQ(0, std::memcmp(ya.data(), yb.data(), ya.size() * sizeof(float)));
}

TEST(PolishPipeline, TempoReachesTheEcho)
{
    Chain chain = make_chain(48000, nullptr, R"({"delay_preset":1})");
    EXPECT_EQ(36000, chain->stereo_delay->left_len);  // 1.5 beats at 120 BPM
    polish_set_tempo(chain.get(), 90.0f);
    EXPECT_EQ(48000, chain->stereo_delay->left_len);
    polish_set_delay_params(chain.get(), nullptr);  // logged, nothing changes
    EXPECT_EQ(48000, chain->stereo_delay->left_len);
}

// Tap A sees the block before the equaliser, tap B after it.
TEST(PolishPipeline, SpectrumTapsAroundTheEqualiser)
{
    Chain chain = make_chain(48000, nullptr, kAllOff);
    eq_preset eq = chain->eq_params;
    eq.enabled = 1;
    eq.band7_gain = 12.0f;
    eq.low_cut_freq = 20.0f;
    polish_set_eq_params(chain.get(), &eq);
    EXPECT_EQ(0, polish_set_spectrum_taps_enabled(chain.get(), 1));
    EXPECT_EQ(1, polish_set_spectrum_taps_enabled(chain.get(), 1));
    std::vector<float> x = stereo_noise(4096, 0.1);
    run(chain.get(), x, 256);
    float a[SPECTRUM_TAP_BINS], b[SPECTRUM_TAP_BINS];
    ASSERT_EQ(SPECTRUM_TAP_BINS, spectrum_tap_read_latest(chain->tap_a, a, SPECTRUM_TAP_BINS));
    ASSERT_EQ(SPECTRUM_TAP_BINS, spectrum_tap_read_latest(chain->tap_b, b, SPECTRUM_TAP_BINS));
    // 8 kHz is bin 341 of 1,024 at 48 kHz; 1 kHz is bin 43.
    double boost = 0.0, flat = 0.0;
    for (int k = 336; k <= 346; ++k)
        boost += (b[k] - a[k]) / 11.0;
    for (int k = 38; k <= 48; ++k)
        flat += (b[k] - a[k]) / 11.0;
    EXPECT_NEAR(12.0, boost, 1.5);
    EXPECT_NEAR(0.0, flat, 1.0);
    EXPECT_EQ(1, polish_set_spectrum_taps_enabled(chain.get(), 0));
}

// Every stage on (the statistics feeding both automatic thresholds), at every rate, with block
// sizes from 1 to 4,096 and a run of random sizes (block 0 below): finite output, the level of a
// 512-frame run after the first second, every stage acting (switching it off changes the output
// about as much as with 512-frame blocks), no allocation.
class PolishWholeChain : public testing::TestWithParam<int> {};

enum Stage { kNone = -1, kCompressor, kDeEsser, kEq, kDelay, kReverb, kStages };

std::vector<float> render(int rate, long_term_stats* stats, const std::vector<float>& in, unsigned block, int off)
{
    Chain chain = make_chain(rate, stats,
                             R"({"compressor_preset":1,"de_esser_preset":0,"eq_preset":2,"delay_preset":1,"reverb_preset":3})");
    polish_set_tempo(chain.get(), 140.0f);
    if (off == kCompressor) {
        compression_preset p = chain->comp_params;
        p.enabled = 0;
        polish_set_compressor_params(chain.get(), &p);
        polish_set_ese_params(chain.get(), &chain->ese_params);  // keep the de-esser on
    } else if (off == kDeEsser) {
        de_esser_preset p = chain->ese_params;
        p.enabled = 0;
        polish_set_ese_params(chain.get(), &p);
    } else if (off == kEq) {
        eq_preset p = chain->eq_params;
        p.enabled = 0;
        polish_set_eq_params(chain.get(), &p);
    } else if (off == kDelay) {
        delay_preset p = chain->delay_params;
        p.enabled = 0;
        polish_set_delay_params(chain.get(), &p);
    } else if (off == kReverb) {
        reverb_preset p = chain->reverb_params;
        p.enabled = 0;
        polish_set_reverb_params(chain.get(), &p);
    }
    std::vector<float> x = in;
    const unsigned frames = unsigned(in.size() / 2);
    size_t allocations;
    if (block) {
        allocations = lumora_test::count_allocations([&] { run(chain.get(), x, block); });
    } else {
        uint32_t seed = 99;
        allocations = lumora_test::count_allocations([&] {
            for (unsigned done = 0; done < frames;) {
                seed = seed * 1664525u + 1013904223u;
                const unsigned n = std::min(1 + (seed >> 8) % 4096, frames - done);
                polish_pipeline_process(chain.get(), x.data() + 2 * size_t(done), int(n));
                done += n;
            }
        });
    }
    EXPECT_EQ(0u, allocations);
    return x;
}

TEST_P(PolishWholeChain, EveryBlockSize)
{
    const int rate = GetParam();
    const std::vector<float> in = voice(unsigned(2.5 * rate), rate);
    const size_t skip = 2 * size_t(rate);  // the first second
    Stats stats = make_stats(rate, -24.0f, 0.7f);
    auto level_after = [&](const std::vector<float>& y) { return rms_db(y.data() + skip, y.size() - skip); };
    auto effect = [&](const std::vector<float>& y, const std::vector<float>& off) {
        std::vector<float> d(y.size() - skip);
        for (size_t i = skip; i < y.size(); ++i)
            d[i - skip] = y[i] - off[i];
        return rms_db(d.data(), d.size());
    };

    const std::vector<float> base = render(rate, stats.get(), in, 512, kNone);
    const double base_level = level_after(base);
    double base_effect[kStages];
    for (int s = 0; s < kStages; ++s)
        base_effect[s] = effect(base, render(rate, stats.get(), in, 512, s));

    double worst_level = 0.0, worst_effect[kStages] = {};
    for (unsigned block : {1u, 2u, 3u, 7u, 31u, 64u, 100u, 256u, 511u, 777u, 1024u, 2000u, 3001u, 4095u, 4096u, 0u}) {
        SCOPED_TRACE(testing::Message() << "rate " << rate << " block " << block);
        const std::vector<float> y = render(rate, stats.get(), in, block, kNone);
        ASSERT_TRUE(all_finite(y));
        const double level = level_after(y);
        EXPECT_NEAR(base_level, level, 0.5);
        worst_level = std::max(worst_level, std::fabs(level - base_level));
        for (int s = 0; s < kStages; ++s) {
            const double e = effect(y, render(rate, stats.get(), in, block, s));
            EXPECT_NEAR(base_effect[s], e, 4.0) << "stage " << s;
            worst_effect[s] = std::max(worst_effect[s], std::fabs(e - base_effect[s]));
        }
    }
    // The figures, for the record: largest distance from the 512-frame run over all block sizes.
    std::printf("rate %d: output level within %.3f dB; stage effects (compressor, de-esser, EQ, echo, "
                "reverb) at %.1f %.1f %.1f %.1f %.1f dB within %.2f %.2f %.2f %.2f %.2f dB\n",
                rate, worst_level, base_effect[0], base_effect[1], base_effect[2], base_effect[3], base_effect[4],
                worst_effect[0], worst_effect[1], worst_effect[2], worst_effect[3], worst_effect[4]);
}

INSTANTIATE_TEST_SUITE_P(Rates, PolishWholeChain, testing::Values(22050, 24000, 32000, 44100, 48000, 96000));
