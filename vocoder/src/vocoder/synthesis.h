#pragma once
// The resynthesis engine: turns one analysed hop into one output frame per voice group. Partials
// and vocoder voices (and the noise component of every voice but time-domain ones) are built as
// left and right spectra — sinusoids written by the inverse-FFT writer, noise straight from the
// frame's own spectrum — and turned into time frames once per hop. It also keeps the tuning inputs
// shared by all voices (pitch bend, diatonic transposition, meta pan), the voice sequencer with its
// groove, and the per-voice EQ and pan LFOs.
//
// Per hop: synthesis_set_tick for every chunk, synthesis_update_control_params once per analysed
// hop, then synthesis_generate_output for group 1 and group 2 (group 1 first), and finally
// inv_fft_flip_partial_tracker on `inv_fft` once both groups are rendered.
// Runs on the caller's thread; allocates only in synthesis_init.
#include <cstdint>

#include <cjson/cJSON.h>

#include "vocoder/analysis_frame.h"
#include "vocoder/setup.h"

namespace kit {
class FFT;
}
struct cos_table;
struct inv_fft_state;
struct lf_synth_state;
struct long_term_stats;
struct noise_reduction_state;
struct pan_state;
struct pitch_correction_state;
struct psola_synth_state;
struct td_shifter_state;
struct tesmar_preset;
struct voice;
struct window_state;

inline constexpr int SYNTH_MAX_PARTIALS = 128;
inline constexpr int SYNTH_VOICE_SLOTS = 8;
inline constexpr int SYNTH_EQ_BANDS = 60;
inline constexpr float SYNTH_POW_LOWER_DB = -120.0f;  // range of the fast dB table
inline constexpr float SYNTH_POW_UPPER_DB = 0.0f;

// Voice synthesis types.
enum {
    SYNTH_TYPE_PARTIALS = 0,
    SYNTH_TYPE_VOCODER = 1,
    SYNTH_TYPE_TIME_DOMAIN = 2,
    SYNTH_TYPE_NOISE_ONLY = 3,
    SYNTH_TYPE_GLOTTAL = 4,
};

// One sinusoid of the voice being rendered.
struct synth_partial {
    float frequency;  // Hz
    float level_db;
    float harmonic;   // harmonic number; the pan position 0 … 1 once panned
    float phase;      // radians
};

struct synthesis_state {
    const ::setup* setup;                      // borrowed
    pitch_correction_state* pitch_correction;  // borrowed
    inv_fft_state* inv_fft;                    // owned
    const window_state* windows;               // borrowed: the analyser's window set
    lf_synth_state* glottal_synth;             // owned: the glottal voice synthesizer
    psola_synth_state* psola_synth;            // owned: given statistics and whisper table, never rendered
    td_shifter_state* td_shifters[SYNTH_VOICE_SLOTS];  // owned: one time-domain shifter per voice slot
    tesmar_preset* preset;                     // borrowed: the engine's current preset
    cos_table* trig_table;                     // owned
    float meta_pan;                            // 0.5 is neutral
    pan_state* pan;                            // owned
    noise_reduction_state* noise_reduction;    // borrowed, kept for the glottal voices
    long_term_stats* stats;                    // borrowed; null reads as fully voiced
    int32_t beat;                              // 0 … 31
    int32_t tick;                              // 0 … 99
    int32_t sequencer_step;
    int32_t sequencer_length;                  // 1 … 16
    float pitch_bend;                          // semitones
    int32_t diatonic_transposition;            // scale steps
    float eq_low_band_weights[10];
    // Spectra in the layout the kit's inverse_c2r reads (bin k's real and imaginary parts at 2k and
    // 2k + 1), left then right, and the time frames it writes; all from kit::fft_alloc, so the
    // transforms run straight on them. The sinusoid kernels reach bin N/2 + 2: the sine spectra have
    // room for that, and their Nyquist bin (which the kernels never meant to set) is cleared before
    // the transform.
    float* sine_spectrum[2];                   // [N + 8] each (the writer reaches N + 6)
    float* noise_spectrum[2];                  // [2N + 2] each
    float* sine_out[2];                        // [N] each; [1] used while a voice has a side
    float* noise_out[2];                       // [2N] each; likewise
    float* voice_mix[2];                       // [N] each: time-domain and glottal voices
    synth_partial partials[SYNTH_MAX_PARTIALS];
    float* band_position;                      // [N]: band-scale position of each FFT bin
    float unvoiced_reduction;                  // dB of gain per unit of missing voicing
    kit::FFT* fft_frame;                       // owned, N points
    kit::FFT* fft_long;                        // owned, 2N points
    // Per slot, whether the voice was rendered in the latest generate_output call. The mixers of
    // time-domain and glottal voices read only rendered slots, so a voice the sequencer skipped
    // does not replay its last frame.
    uint8_t rendered[SYNTH_VOICE_SLOTS];
    // While every voice of the hop sat in the centre the right spectra would hold the left's bits:
    // they are then neither cleared nor written, and the left frame serves both channels. The
    // first voice with a side copies the left spectra across and clears the flag.
    uint8_t sine_right_is_left;
    uint8_t noise_right_is_left;
    // The noise spectra hold no voice's noise this hop, nor zeros: the transform leaves its input
    // spoilt. The first voice with noise stores its bins and clears only the rest.
    uint8_t noise_fresh;
    uint8_t voice_mix_dirty;                   // voice_mix holds something other than zeros
    float* noise_level;                        // [N]: scratch, one noise bin's linear level each
    float pow_table[2049];                     // 10^(dB/20) over −120 … 0 dB, as the fast dB lookup has it
};

// 10^(db/20) with the same bits as powFastLookup once its table covers −120 … 0 dB (the range
// synthesis_init sets), read from the state's own copy of the table.
float synthesis_db_to_amp(const synthesis_state* st, float db);

// ---- Life cycle ---------------------------------------------------------------------------------

// Null (logged) when an argument is null or memory runs out (nothing stays allocated).
synthesis_state* synthesis_init(const setup* s, pitch_correction_state* pc, const window_state* windows);
synthesis_state* synthesis_init_with_nr(const setup* s, pitch_correction_state* pc, const window_state* windows,
                                        noise_reduction_state* nr);
void synthesis_destroy(synthesis_state* st);
void synthesis_set_stats(synthesis_state* st, long_term_stats* stats);

// ---- Preset and controls ------------------------------------------------------------------------

// Stores the preset (borrowed) and derives the voices' LFO increments; phases are kept. Called
// again after a preset was edited in place.
void synthesis_set_preset(synthesis_state* st, tesmar_preset* preset);
// Sequencer position: beat 0 … 31, tick 0 … 99 within the beat.
void synthesis_set_tick(synthesis_state* st, int beat, int tick);
// Once per analysed hop: advances every voice's EQ and pan LFO.
void synthesis_update_control_params(synthesis_state* st);
// Renders one hop of one group (0 or 1) into N samples of left and right output. The input frame
// is not read. Returns 0.
int synthesis_generate_output(synthesis_state* st, analysis_frame* frame, noise_reduction_state* nr,
                              const float* input_frame, float* out_left, float* out_right, int group);

void synthesis_set_meta_pan(synthesis_state* st, float meta_pan);
float synthesis_get_meta_pan(const synthesis_state* st);
void synthesis_set_pitch_bend(synthesis_state* st, float semitones);
float synthesis_get_pitch_bend(const synthesis_state* st);
void synthesis_set_diatonic_transposition(synthesis_state* st, int steps);
// 1 for n ≤ 0, else min(n, 16).
void synthesis_set_sequencer_length(synthesis_state* st, int n);
// dB of output gain per unit of missing voicing; a value that is not finite is ignored.
void synthesis_set_unvoiced_reduction(synthesis_state* st, float db);
float synthesis_get_unvoiced_reduction(const synthesis_state* st);
// Every voice's effective harmony steps: its preset steps scaled by length/presetScaleLength,
// rounded half away from zero.
void synthesis_resize_harmonization_matrix(synthesis_state* st, int length);
// The FM description of one voice, with the routing keys (the caller deletes it); null for a
// voice outside 0 … 7 or when memory runs out.
cJSON* synthesis_get_fm_synth_state(synthesis_state* st, int voice_index);

// ---- Steps, exported for the facade, tools and tests --------------------------------------------

// Voices whose sequencer value at the current step is above 0.05.
int calculate_num_voices_used(const synthesis_state* st);
// The ratio of the voice's tuned pitch (corrector, vibrato, pitch bend) to the sung f0; −1 on an
// unvoiced frame (nothing written). The tuned pitch in MIDI goes to *pitch when pitch is not null.
float get_tuned_pitch(synthesis_state* st, const analysis_frame* frame, voice* v, int slot, float* pitch);
// The vibrato step of the tuning on its own: pitch (MIDI) plus the voice's vibrato for this hop.
float apply_vibrato(synthesis_state* st, voice* v, const analysis_frame* frame, float pitch);
// Sequencer sixteenth (0 … 3) of a tick within the beat under the groove (0 … 1).
int synthesis_sixteenth_of_tick(int tick, float groove);

// The spectral building blocks of one voice.
void process_noise(synthesis_state* st, const analysis_frame* frame, const voice* v);
int process_partials(synthesis_state* st, const voice* v, const analysis_frame* frame, float ratio);
int process_partials_for_vocoder(synthesis_state* st, const voice* v, const analysis_frame* frame, int budget,
                                 float ratio);
int process_frequencies(synthesis_state* st, const voice* v, int count, float ratio, float f0, float cutoff);
void process_formants(synthesis_state* st, const analysis_frame* frame, const voice* v, int n);
void process_spectral_eq(const synthesis_state* st, const voice* v, synth_partial* partials, int n);
void process_harmonic_eq(const voice* v, synth_partial* partials, int n);
void process_partial_panning(synthesis_state* st, const voice* v, int n);
// Band-scale position of f Hz: 40·log10(f/700 + 1); 60 bands cover 0 to about 21.4 kHz.
float synthesis_band_position(float hz);
// The hop's spectra (as the voices left them, with the right-is-left flags) into time frames, and
// those with voice_mix into N samples per channel at `gain`: sines scaled to the signal and
// centred (silent when not voiced), noise cut to its first N samples and faded over ten samples
// at each end. The spectra are spoilt afterwards.
void synthesis_spectra_to_output(synthesis_state* st, bool voiced, float gain, float* out_left, float* out_right);
// Adds the time-domain voices of the group that were rendered this hop into voice_mix, panned
// and at their adjustment level.
void mix_and_pan_psola_voices(synthesis_state* st, int group);
// Mixes the group's glottal voices rendered this hop, filters the mix with the vocal-tract filter
// and adds it to voice_mix at the meta pan. Nothing on an unvoiced frame.
void mix_and_pan_lf_model_voices(synthesis_state* st, analysis_frame* frame, noise_reduction_state* nr, int group);
