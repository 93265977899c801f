/*
 * Builds and runs a fixed chain of audio effects over interleaved stereo blocks, and moves its
 * settings between JSON, stored preset records and the live stages. polish_pipeline_init fills a
 * table of built-in presets and creates the stages; the loaders and setters then write one record
 * per stage, and an apply function copies that record into its stage. Records and stages have to
 * change together, because serialisation takes custom values from the records but index numbers
 * from the applied state. Processing works from the stages, except that the compressor threshold
 * may be recomputed from shared statistics before a block is compressed.
 */
#include "vocoder/polish_pipeline.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fx/Compressor.h"
#include "fx/Compressor2.h"
#include "fx/NBandEQ.h"
#include "fx/Reverb.h"
#include "kit/filter.h"
#include "vocoder/biquad.h"
#include "vocoder/de_esser.h"
#include "vocoder/log.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/spectrum_tap.h"
#include "vocoder/stereo_delay.h"

namespace {

constexpr int kDeEsserCapacity = 12000;
constexpr unsigned kReverbMaxRate = 96000;
constexpr float kShelfCorner = 12000.0f;
constexpr float kShelfSlope = 0.7f;
constexpr float kLowCutQ = 0.6f;

template <class T>
const T& builtin(const polish_t* c, int slot)
{
    // The table holds untyped pointers, so T must match the slot range: callers pair each record
    // type with its own POLISH_SLOT base. Nothing here checks the slot or the type.
    return *static_cast<const T*>(c->preset_table[slot]);
}

// The high-pass corner held where the cookbook design stays stable at this rate.
float low_cut_corner(float f, uint32_t rate)
{
    const float top = 0.45f * static_cast<float>(rate);
    // Written as a negated comparison so that NaN also lands on 10 Hz. At 48000 Hz the upper bound
    // is 21600 Hz, so a request for 23000 comes back as 21600.
    if (!(f >= 10.0f))
        return 10.0f;
    return f > top ? top : f;
}

void apply_compressor(polish_t* c)
{
    // Copies the record into the compressor and the chain's threshold fields. The fixed threshold
    // is written each time, so going back to mode 0 restores the preset's own value after
    // auto_threshold has been overwriting it.
    const compression_preset& p = c->comp_params;
    c->compressor_index = p.index;
    c->auto_threshold_mode = p.mode;
    c->auto_threshold_diff = p.auto_threshold_diff;
    const bool on = p.enabled != 0;
    c->compressor->enabled = on;
    // The de-esser contains a compressor of its own, and this switch follows the compressor
    // preset, not the de-esser preset.
    c->de_esser->compressor->enabled = on;
    Compressor& k = *c->compressor;
    k.inputGain = p.input_gain;
    k.outputGain = p.output_gain;
    k.wetDry = p.wet_dry;
    k.attackSec = p.attack_sec;
    k.release = p.release;
    k.ratio = p.ratio;
    k.thresholdDb = p.threshold_db;
    k.hpCutoff = p.hp_cutoff;
}

void apply_eq(polish_t* c)
{
    const eq_preset& p = c->eq_params;
    c->eq_index = p.index;
    // This one flag governs the whole EQ stage: polish_pipeline_process reads it to decide on the
    // low cut as well as on the bands and the shelf.
    c->band_eq->enabled = p.enabled != 0;
    const float gains[7] = {p.band1_gain, p.band2_gain, p.band3_gain, p.band4_gain,
                            p.band5_gain, p.band6_gain, p.band7_gain};
    for (unsigned j = 0; j < 7; ++j)
        c->band_eq->setGainDb(j, gains[j]);
    // The rate comes from the band EQ because the chain keeps no sample rate of its own.
    const uint32_t rate = c->band_eq->sampleRate;
    biquad_set_response(c->low_cut, BIQUAD_HIGHPASS, static_cast<int>(rate), low_cut_corner(p.low_cut_freq, rate),
                        kLowCutQ);
    // Only gain and slope change here. Whether the shelf runs at all was settled from the sample
    // rate in polish_pipeline_init.
    c->high_shelf->decibel = p.high_shelf_boost;
    c->high_shelf->slope = kShelfSlope;
}

void apply_reverb(polish_t* c)
{
    const reverb_preset& p = c->reverb_params;
    c->reverb_index = p.index;
    Reverb& r = *c->reverb;
    r.enabled = p.enabled != 0;
    r.mix = p.mix;
    r.width = p.width;
    r.damp = p.damp;
    r.roomSize = p.room_size;
    r.preDelayMs = p.pre_delay_ms;
}

void apply_de_esser(polish_t* c)
{
    // The index is kept on the de-esser itself, which is where polish_pipeline_serialize looks for
    // it.
    c->de_esser->preset_index = c->ese_params.index;
    de_esser_set_params(c->de_esser, &c->ese_params);
}

void apply_delay(polish_t* c) { stereo_delay_set_preset(c->stereo_delay, &c->delay_params); }

// One stage from a "polish" object: the custom object for 42000, else the built-in preset of the
// index (a missing or invalid entry selects the stage default).
template <class T>
void load_stage(const polish_t* c, const cJSON* polish, const char* key, const char* custom_key, int stage,
                int slot_base, T& dst, void (*read)(const cJSON*, T*))
{
    // Yields either 42000 or an offset into the stage's own run of slots, which is why it can be
    // added to slot_base below.
    const int index = preset_structs_get_polish_index(polish, key, stage);
    if (index == POLISH_CUSTOM_INDEX) {
        dst.index = POLISH_CUSTOM_INDEX;
        read(cJSON_GetObjectItem(polish, custom_key), &dst);
        return;
    }
    // Copies the whole record, index included, so later edits to dst never reach the shared table.
    dst = builtin<T>(c, slot_base + index);
}

bool add_stage(cJSON* out, const char* key, int index, const char* custom_key, cJSON* (*write)(const void*),
               const void* preset)
{
    // The index is always written, but the values follow only for 42000. A built-in preset is just
    // its number, which load_stage looks up again.
    if (!cJSON_AddNumberToObject(out, key, index))
        return false;
    if (index != POLISH_CUSTOM_INDEX)
        return true;
    cJSON* custom = write(preset);
    if (!custom)
        return false;
    // Until the add succeeds the new object belongs to this function, so it has to be deleted here
    // on failure.
    if (!cJSON_AddItemToObject(out, custom_key, custom)) {
        cJSON_Delete(custom);
        return false;
    }
    return true;
}

template <class T, cJSON* (*W)(const T*)>
cJSON* write_untyped(const void* p)
{
    // Gives the typed serialisers one common signature, so add_stage can take them as plain
    // pointers. W is a template argument, which avoids calling a function through a mismatched
    // pointer type.
    return W(static_cast<const T*>(p));
}

void auto_threshold(polish_t* c)
{
    // With a mean voiced level of -20 dB and a difference of 4, the threshold becomes -16 dB.
    // Without statistics the preset's threshold stays in force.
    if (c->auto_threshold_mode != 0 && c->stats)
        c->compressor->thresholdDb = lts_get_mean_voiced_rms(c->stats) + c->auto_threshold_diff;
}

}  // namespace

polish_t* polish_pipeline_init(int sample_rate, long_term_stats* stats)
{
    if (sample_rate <= 0) {
        LOG_AT(3, "invalid sample rate: %d", sample_rate);
        return nullptr;
    }
    // Zeroed memory matters here: polish_pipeline_destroy may receive a half-built chain and tells
    // missing stages by their null pointers.
    auto* c = static_cast<polish_t*>(std::calloc(1, sizeof(polish_t)));
    if (!c) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    const auto rate = static_cast<uint32_t>(sample_rate);
    c->preset_table = static_cast<void**>(std::calloc(POLISH_PRESET_SLOTS, sizeof(void*)));
    const bool table_ok = c->preset_table && build_presets(c->preset_table);
    c->stats = stats;
    // The nothrow form turns a failed allocation into a null pointer, so the creations can run in
    // a row and be tested together below.
    c->compressor = new (std::nothrow) Compressor(rate);
    c->band_eq = new (std::nothrow) NBandEQ(rate, POLISH_EQ_BAND_FREQS);
    c->de_esser = de_esser_init(sample_rate, kDeEsserCapacity);
    c->reverb = new (std::nothrow) Reverb(rate, kReverbMaxRate);
    c->high_shelf = new (std::nothrow) kit::Filter(kit::Filter::Type::HighShelf, rate);
    c->low_cut = biquad_init();
    c->stereo_delay = stereo_delay_init(sample_rate);
    c->tap_a = spectrum_tap_init();
    c->tap_b = spectrum_tap_init();
    if (!table_ok || !c->compressor || !c->band_eq || !c->de_esser || !c->reverb || !c->high_shelf ||
        !c->low_cut || !c->stereo_delay || !c->tap_a || !c->tap_b) {
        LOG_AT(3, "malloc failed");
        polish_pipeline_destroy(c);
        return nullptr;
    }
    de_esser_set_stats(c->de_esser, stats);
    // A 12 kHz corner needs room below half the sample rate. At 16000 Hz that half is 8000 Hz,
    // below the corner, so the shelf stays off.
    c->high_shelf->enabled = sample_rate >= 44100;
    c->high_shelf->frequency = kShelfCorner;
    c->high_shelf->decibel = 0.0f;
    c->high_shelf->slope = kShelfSlope;

    // The stage defaults: compressor 1, EQ 2, de-esser 0, delay 0, reverb 3.
    c->comp_params = builtin<compression_preset>(c, POLISH_SLOT_COMPRESSOR + preset_structs_default_polish_index(POLISH_COMPRESSOR));
    c->eq_params = builtin<eq_preset>(c, POLISH_SLOT_EQ + preset_structs_default_polish_index(POLISH_EQ));
    c->ese_params = builtin<de_esser_preset>(c, POLISH_SLOT_DE_ESSER + preset_structs_default_polish_index(POLISH_DE_ESSER));
    c->delay_params = builtin<delay_preset>(c, POLISH_SLOT_DELAY + preset_structs_default_polish_index(POLISH_DELAY));
    c->reverb_params = builtin<reverb_preset>(c, POLISH_SLOT_REVERB + preset_structs_default_polish_index(POLISH_REVERB));

    biquad_set_response(c->low_cut, BIQUAD_HIGHPASS, sample_rate, 80.0f, kLowCutQ);
    // Needs the default records copied above. It carries them into the stages, and apply_eq
    // replaces the low-cut corner with the one from the EQ record.
    polish_pipeline_update_state_to_match_preset(c);
    return c;
}

void polish_pipeline_destroy(polish_t* chain)
{
    // Takes complete chains as well as those abandoned midway by polish_pipeline_init. The
    // statistics object is left alone because the chain only borrows it.
    if (!chain) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    if (chain->preset_table)
        free_presets(chain->preset_table);
    delete chain->compressor;
    delete chain->band_eq;
    delete chain->reverb;
    delete chain->high_shelf;
    if (chain->de_esser)
        de_esser_destroy(chain->de_esser);
    if (chain->low_cut)
        biquad_destroy(chain->low_cut);
    if (chain->stereo_delay)
        stereo_delay_destroy(chain->stereo_delay);
    if (chain->tap_a)
        spectrum_tap_destroy(chain->tap_a);
    if (chain->tap_b)
        spectrum_tap_destroy(chain->tap_b);
    // Matches the calloc in polish_pipeline_init; the stages must be gone by now, since their
    // pointers live in this block.
    std::free(chain);
}

polish_t* polish_pipeline_deserialize(int sample_rate, long_term_stats* stats, const cJSON* polish)
{
    polish_t* c = polish_pipeline_init(sample_rate, stats);
    if (c)
        polish_pipeline_load_json_preset(c, polish);
    return c;
}

void polish_pipeline_load_json_preset(polish_t* chain, const cJSON* polish)
{
    // Fills the five records first and applies them in one pass at the end, so the stages are not
    // touched while the JSON is being read.
    load_stage(chain, polish, "compressor_preset", "custom_compressor_preset", POLISH_COMPRESSOR,
               POLISH_SLOT_COMPRESSOR, chain->comp_params, preset_structs_deserialize_compressor_preset);
    load_stage(chain, polish, "de_esser_preset", "custom_de_esser_preset", POLISH_DE_ESSER, POLISH_SLOT_DE_ESSER,
               chain->ese_params, preset_structs_deserialize_de_esser_preset);
    load_stage(chain, polish, "eq_preset", "custom_eq_preset", POLISH_EQ, POLISH_SLOT_EQ, chain->eq_params,
               preset_structs_deserialize_eq_preset);
    load_stage(chain, polish, "delay_preset", "custom_delay_preset", POLISH_DELAY, POLISH_SLOT_DELAY,
               chain->delay_params, preset_structs_deserialize_delay_preset);
    load_stage(chain, polish, "reverb_preset", "custom_reverb_preset", POLISH_REVERB, POLISH_SLOT_REVERB,
               chain->reverb_params, preset_structs_deserialize_reverb_preset);
    polish_pipeline_update_state_to_match_preset(chain);
}

void polish_pipeline_set_delay_from_main_preset(polish_t* chain, const cJSON* preset)
{
    // Takes the whole effect document, not its "polish" object, and changes nothing but the echo.
    // The other four stages keep their settings.
    const cJSON* polish = cJSON_GetObjectItem(preset, "polish");
    load_stage(chain, polish, "delay_preset", "custom_delay_preset", POLISH_DELAY, POLISH_SLOT_DELAY,
               chain->delay_params, preset_structs_deserialize_delay_preset);
    apply_delay(chain);
}

void polish_pipeline_update_state_to_match_preset(polish_t* chain)
{
    apply_compressor(chain);
    apply_eq(chain);
    apply_reverb(chain);
    apply_de_esser(chain);
    apply_delay(chain);
}

cJSON* polish_pipeline_serialize(const polish_t* chain)
{
    cJSON* out = cJSON_CreateObject();
    if (!out)
        return nullptr;
    // The chain of && stops at the first stage that fails, and the partly filled object is then
    // deleted with whatever was already attached.
    const bool ok =
        add_stage(out, "compressor_preset", chain->compressor_index, "custom_compressor_preset",
                  write_untyped<compression_preset, preset_structs_serialize_compressor_preset>, &chain->comp_params) &&
        add_stage(out, "eq_preset", chain->eq_index, "custom_eq_preset",
                  write_untyped<eq_preset, preset_structs_serialize_eq_preset>, &chain->eq_params) &&
        add_stage(out, "reverb_preset", chain->reverb_index, "custom_reverb_preset",
                  write_untyped<reverb_preset, preset_structs_serialize_reverb_preset>, &chain->reverb_params) &&
        add_stage(out, "de_esser_preset", chain->de_esser->preset_index, "custom_de_esser_preset",
                  write_untyped<de_esser_preset, preset_structs_serialize_de_esser_preset>, &chain->ese_params) &&
        add_stage(out, "delay_preset", chain->stereo_delay->preset_index, "custom_delay_preset",
                  write_untyped<delay_preset, preset_structs_serialize_delay_preset>, &chain->delay_params);
    if (!ok) {
        LOG_AT(3, "malloc failed");
        cJSON_Delete(out);
        return nullptr;
    }
    return out;
}

void polish_set_compressor_params(polish_t* chain, const compression_preset* preset)
{
    if (!preset)
        return;
    // The record's index travels with it. A record with changed values should carry index 42000,
    // because for any other index polish_pipeline_serialize writes only the number and the values
    // are lost.
    chain->comp_params = *preset;
    apply_compressor(chain);
}

void polish_set_eq_params(polish_t* chain, const eq_preset* preset)
{
    if (!preset)
        return;
    chain->eq_params = *preset;
    apply_eq(chain);
}

void polish_set_reverb_params(polish_t* chain, const reverb_preset* preset)
{
    if (!preset)
        return;
    chain->reverb_params = *preset;
    apply_reverb(chain);
}

void polish_pipeline_set_reverb_with_void_ptr(void* chain, const reverb_preset* preset)
{
    polish_set_reverb_params(static_cast<polish_t*>(chain), preset);
}

void polish_set_ese_params(polish_t* chain, const de_esser_preset* preset)
{
    if (!preset)
        return;
    chain->ese_params = *preset;
    apply_de_esser(chain);
}

void polish_set_delay_params(polish_t* chain, const delay_preset* preset)
{
    if (!preset) {
        LOG_AT(3, "delay preset struct pointer is NULL");
        return;
    }
    chain->delay_params = *preset;
    apply_delay(chain);
}

void do_compression(polish_t* chain, float* interleaved, int frames)
{
    if (!interleaved || frames <= 0)
        return;
    // Runs per block, so the threshold keeps following the statistics while audio plays. It has to
    // come before process, which reads thresholdDb.
    auto_threshold(chain);
    chain->compressor->process(interleaved, interleaved, static_cast<unsigned>(frames));
}

void polish_pipeline_process(polish_t* chain, float* x, int frames)
{
    if (!x || frames <= 0)
        return;
    const auto n = static_cast<unsigned>(frames);
    // Read once so that the low cut and the band EQ agree within a block, although other stages
    // run between them.
    const bool eq_on = chain->band_eq->enabled;
    if (eq_on)
        biquad_filter_stereo_interleaved(chain->low_cut, x, frames);
    do_compression(chain, x, frames);
    de_esser_process(chain->de_esser, x, frames);
    spectrum_tap_update_stereo_interleaved(chain->tap_a, x, frames);
    // The shelf is handed to the band EQ as its tail, so it is skipped together with the bands.
    if (eq_on)
        chain->band_eq->processWithTail(x, x, n, chain->high_shelf);
    // Updated even with the EQ off; tap B then receives the same signal as tap A.
    spectrum_tap_update_stereo_interleaved(chain->tap_b, x, frames);
    stereo_delay_process_interleaved(chain->stereo_delay, x, frames);
    chain->reverb->process(x, x, n);
}

void polish_set_tempo(polish_t* chain, float bpm) { stereo_delay_set_bpm(chain->stereo_delay, bpm); }

int polish_set_spectrum_taps_enabled(polish_t* chain, int on)
{
    spectrum_tap_set_enabled(chain->tap_a, on);
    return spectrum_tap_set_enabled(chain->tap_b, on);
}

void polish_cleanse(polish_t* chain, float seconds)
{
    // Cleared by hand because processing skips the low cut while the EQ is off, and silence would
    // then never flush it.
    biquad_reset_memory(chain->low_cut);
    // Enough rounds of 512 silent frames to cover the whole time asked for.
    const double frames = static_cast<double>(chain->reverb->sampleRate) * static_cast<double>(seconds);
    // One second at 48000 Hz is 93.75 blocks, rounded up to 94. NaN, zero and negative times fail
    // the test below and give one round.
    double rounds = std::ceil(frames / POLISH_CLEANSE_FRAMES);
    if (!(rounds >= 1.0))
        rounds = 1.0;
    // Keeps the conversion to long in range on platforms where long has 32 bits.
    if (rounds > 2147483647.0)
        rounds = 2147483647.0;
    for (long r = 0, count = static_cast<long>(rounds); r < count; ++r) {
        // Processing works in place, so after a round the buffer holds echo and reverb tails.
        // Without clearing, those would be fed back in as input.
        std::memset(chain->silence, 0, sizeof chain->silence);
        polish_pipeline_process(chain, chain->silence, POLISH_CLEANSE_FRAMES);
    }
}
