#pragma once
// The mastering chain: low cut, compressor, de-esser, seven-band equaliser with a high shelf,
// stereo echo and reverb, applied in place to interleaved stereo blocks. It holds one current stage
// preset per stage (built-in or custom, index 42000), reads them from and writes them to the
// "polish" object of an effect preset, and offers two spectrum taps (after the de-esser and after
// the equaliser) to a reader thread.
#include <cjson/cJSON.h>

#include <cstdint>

#include "vocoder/preset_structs.h"

class Compressor;
class NBandEQ;
class Reverb;
namespace kit {
class Filter;
}
struct biquad_state;
struct de_esser_state;
struct long_term_stats;
struct spectrum_tap_state;
struct stereo_delay_state;

// Centre frequencies of the equaliser's bands, ended by 0.
inline constexpr float POLISH_EQ_BAND_FREQS[] = {200.0f, 500.0f, 1000.0f, 2000.0f, 3000.0f, 4500.0f, 8000.0f, 0.0f};

constexpr int POLISH_CLEANSE_FRAMES = 512;

struct polish_t {
    void** preset_table;           // 31 built-in stage presets (owned)
    compression_preset comp_params;
    eq_preset eq_params;
    delay_preset delay_params;
    reverb_preset reverb_params;
    de_esser_preset ese_params;
    Compressor* compressor;
    NBandEQ* band_eq;
    Reverb* reverb;
    de_esser_state* de_esser;
    long_term_stats* stats;        // shared, not owned; may be null
    stereo_delay_state* stereo_delay;
    int32_t auto_threshold_mode;   // non-zero: the compressor threshold follows the statistics
    float auto_threshold_diff;     // dB above the mean voiced level
    int32_t compressor_index;
    int32_t eq_index;
    int32_t reverb_index;
    kit::Filter* high_shelf;       // 12 kHz shelf, active from 44.1 kHz
    biquad_state* low_cut;         // high-pass ahead of the compressor while the EQ is on
    spectrum_tap_state* tap_a;     // after the de-esser
    spectrum_tap_state* tap_b;     // after the equaliser
    float silence[2 * POLISH_CLEANSE_FRAMES];  // scratch for polish_cleanse
};

// Null when memory runs out. Not on the audio thread.
polish_t* polish_pipeline_init(int sample_rate, long_term_stats* stats);
void polish_pipeline_destroy(polish_t* chain);
polish_t* polish_pipeline_deserialize(int sample_rate, long_term_stats* stats, const cJSON* polish);

void polish_pipeline_load_json_preset(polish_t* chain, const cJSON* polish);
void polish_pipeline_set_delay_from_main_preset(polish_t* chain, const cJSON* preset);
void polish_pipeline_update_state_to_match_preset(polish_t* chain);
// The "polish" object (owned by the caller); null when memory runs out.
cJSON* polish_pipeline_serialize(const polish_t* chain);

void polish_set_compressor_params(polish_t* chain, const compression_preset* preset);
void polish_set_eq_params(polish_t* chain, const eq_preset* preset);
void polish_set_reverb_params(polish_t* chain, const reverb_preset* preset);
void polish_pipeline_set_reverb_with_void_ptr(void* chain, const reverb_preset* preset);
void polish_set_ese_params(polish_t* chain, const de_esser_preset* preset);
void polish_set_delay_params(polish_t* chain, const delay_preset* preset);

void polish_pipeline_process(polish_t* chain, float* interleaved, int frames);
void do_compression(polish_t* chain, float* interleaved, int frames);
void polish_set_tempo(polish_t* chain, float bpm);
// Reader thread: switches tap A, then tap B; returns tap B's previous state.
int polish_set_spectrum_taps_enabled(polish_t* chain, int on);
// Clears the chain's signal memory by running at least `seconds` of silence through it.
void polish_cleanse(polish_t* chain, float seconds);
