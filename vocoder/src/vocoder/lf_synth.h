#pragma once
// The glottal voice synthesizer. Each glottal voice (synthesis type 4) makes its own excitation at
// the tuned pitch — Liljencrants-Fant pulses shaped by Rd, whisper noise, the analysed glottal
// source, a test tone, or silence — into a ring per voice slot; the resynthesis mixes the slots of
// a voice group and this module filters the mix with a vocal-tract filter made from the singer's
// analysed envelope (smoothing, formant shaping, multiplier, tilt, post-filter EQ, lip radiation,
// soft ceiling), overlap-added frame by frame.
//
// N is the setup's frame_len, 2N its fft_len. Runs on the caller's thread and allocates only in
// the init functions. Random draws (jitter, shimmer, Rd wiggle) come from a generator per slot and
// the test tone's phase is per synthesizer, so engines on different threads share nothing but the
// read-only whisper tables.
#include <cstdint>

#include <cjson/cJSON.h>

#include "vocoder/analysis_frame.h"
#include "vocoder/kesh_util.h"
#include "vocoder/setup.h"

namespace kit {
class FFT;
}
struct custom_fft_filter_state;
struct fm_voice_state;
struct glottal_synth_params;
struct noise_reduction_state;
struct psola_synth_state;
struct resynth_group;
struct window_state;

inline constexpr int LF_SYNTH_SLOTS = 8;
inline constexpr int WHISPER_TABLE_LENGTH = 51200;
inline constexpr int LF_POST_EQ_POINTS = 7;
inline constexpr float LF_RD_MIN = 0.30f;
inline constexpr float LF_RD_MAX = 2.69f;

// Glottal types of glottal_synth_params::glottalSynthType.
enum {
    GLOTTAL_LF = 0,
    GLOTTAL_FM_LEGACY = 1,
    GLOTTAL_WHISPER = 8,
    GLOTTAL_PSOLA = 9,
    GLOTTAL_SILENCE = 10,
    GLOTTAL_SOURCE = 11,
    GLOTTAL_FM = 12,
    GLOTTAL_TEST_TONE = 13,
};

// Whisper noise shape, Hz → dB.
inline constexpr int WHISPER_NOISE_SHAPE_POINTS = 9;
inline constexpr bpf_point WHISPER_NOISE_SHAPE[WHISPER_NOISE_SHAPE_POINTS] = {
    {0.0f, -40.0f},     {200.0f, -12.0f},   {500.0f, -6.0f},    {1200.0f, 5.0f},   {2500.0f, -12.0f},
    {4000.0f, -22.0f},  {8000.0f, -30.0f},  {18000.0f, -45.0f}, {24000.0f, -55.0f},
};

// Uniform numbers in [0, 1) from a small xorshift generator; one per slot, seeded at init.
struct lf_random {
    uint32_t state;
};
void lf_random_seed(lf_random* r, uint32_t seed);
float lf_random_uniform(lf_random* r);

// The pulse train is drawn at four times the rate and brought down through a 49-tap low-pass
// (windowed sinc, −6 dB at 0.45 of the rate): sampled at the rate itself its corners alias. The
// low-pass delays the train by 6 samples.
inline constexpr int LF_OVERSAMPLING = 4;
inline constexpr int LF_AA_DELAY = 6;
inline constexpr int LF_AA_TAPS = 2 * LF_AA_DELAY * LF_OVERSAMPLING + 1;

// LF pulse state of one voice slot. Times are fractions of one period.
struct lf_state {
    float sample_rate;
    float tp, te, ta;      // maximum flow, main excitation, return-phase constant
    float e0, alpha;       // open phase: E0·e^(α·t)·sin(ωg·t)
    float epsilon;         // 1/ta
    float omega_g;         // π/tp
    float period;          // T0, seconds
    float m, one_minus_m;  // e^(−ε·(1 − te)) and 1 − m
    float phase;           // 0 ≤ phase < 1
    float shimmer;         // amplitude of the current period
    float previous_target; // Hz
    float last_gain;       // linear gain of the LF voice
    lf_random rng;
    float drawn[2 * LF_AA_TAPS];      // the oversampled train, each value twice (a contiguous window)
    int32_t drawn_at;                 // where the next value goes, 0 … LF_AA_TAPS − 1
    float output_phase[LF_AA_DELAY];  // the phase of the last outputs, for the delayed one
    int32_t output_at;
};

// A source of the shared whisper noise table (not owned).
struct whisper_state {
    const float* table;  // WHISPER_TABLE_LENGTH samples, or null (silence)
    int32_t read_index;
};

// A voice slot's sample ring.
struct lf_ring {
    float* data;
    int32_t length;
    int32_t write;
};

struct lf_synth_slot {
    float* voice;        // [N] this hop's excitation
    lf_ring ring;        // [2N]
    lf_state* lf;
    fm_voice_state* fm;  // owned: the slot's FM voice (glottal types 1 to 7 and 12)
    float whisper_gain;  // gain the whisper ramp reached at the end of the slot's last hop
    int vtf_algo;        // filter algorithm of the group the slot's voice renders in (its LF level follows it)
};

struct lf_synth_state {
    const ::setup* setup;  // borrowed
    lf_synth_slot slots[LF_SYNTH_SLOTS];
    whisper_state* whisper;             // owned (its table is not)
    psola_synth_state* psola;           // owned: the type-9 voices of all eight slots
    custom_fft_filter_state* filter;    // owned
    window_state* windows;              // owned
    kit::FFT* fft;                      // owned, 2N points
    float* re;                          // [N]
    float* im;                          // [N]
    float* sum;                         // [2N] the group's mix in, the filtered hop out
    float* envelope;                    // [N/2] smoothed vocal-tract envelope (dB)
    float* vtf;                         // [N/2 + 1] the filter (dB), bins of sr/N Hz
    float* lip;                         // [N/2] lip radiation (dB)
    float* ceiling;                     // [N/2] soft ceiling (dB)
    bpf_point post_eq[LF_POST_EQ_POINTS];
    float* post_eq_lookup;              // [N/2]
    float* ola;                         // [4N]
    float* nr_cut;                      // [N] the noise reduction's cut (dB), averaged across bins
    float* nr_cut_sum;                  // [N + 1] work: its running sum
    float* nr_cut_fwd;                  // [N] work: running maxima
    float* nr_cut_bwd;                  // [N]
    int32_t ola_length;
    int32_t ola_write;
    float vtf_multiplier;
    int32_t vtf_alteration_algo;
    float max_noise_jitter;
    float formant_exponent;
    float system_volume;
    int32_t live_output;
    double tone_phase;                  // test tone, shared by this synthesizer's voices
    lf_random rng;                      // phase-jitter draws
};

// ---- LF pulse model -----------------------------------------------------------------------------

// Zeroed state at the setup's rate, T0 = 5 ms, shimmer 1; release with std::free. Null for a null
// setup or when memory runs out.
lf_state* lf_init(const setup* s);
// Fant's Rd parametrisation with ε = 1/ta. A value whose parameters would not be finite leaves the
// state as it was.
void lf_compute_params_from_rd(lf_state* lf, float rd);
// count samples of the pulse train into out, LF_AA_DELAY samples behind its phase; the index of the
// first sample of a late return phase (phase > 0.95) whose magnitude is at most 0.001, or −1. Glide,
// jitter, shimmer and Rd wiggle act once per period, late in the return phase.
int lf_compute_glottal_pulse_derivative(lf_state* lf, glottal_synth_params* params, float* out, int count);
float lf_compute_function_at_t(const lf_state* lf, float t);
float lf_get_amplitude_at_te(const lf_state* lf);
float compute_time_inc(float a, float b);
// Rd held to what the pulse tables cover; not-a-number gives the lowest.
float lf_clamp_rd(float rd);

// ---- Whisper noise ------------------------------------------------------------------------------

whisper_state* whisper_init_without_buffer();
// Installs the process's table for the setup's rate (built once, from a fixed seed) and restarts
// the read index. Builds on first use: call it where allocation is allowed.
void whisper_init_buffer(whisper_state* whisper, const setup* s);
void whisper_set_buffer(whisper_state* whisper, const float* table);
void whisper_whisper_source(whisper_state* whisper, float* dst, int count);
void whisper_destroy(whisper_state* whisper);
// The read-only table of a supported engine rate (null for another rate), built on first request
// under a once-guard.
const float* whisper_shared_table(int sample_rate);
// Fills dst (WHISPER_TABLE_LENGTH samples) with noise shaped by WHISPER_NOISE_SHAPE at the rate:
// a circular noise stream, Hann-windowed in segments of 1,024 at a hop of 512, reshaped in
// 2,048-point spectra and overlap-added, so the table loops without a seam. 0, or −1 when memory
// runs out.
int whisper_build_table(float* dst, int sample_rate, uint32_t seed);

// ---- Synthesizer --------------------------------------------------------------------------------

lf_synth_state* lf_synth_init(const setup* s);  // null (logged) for a null setup or no memory
void lf_synth_destroy(lf_synth_state* lf);

// One hop of the voice of params' slot (N samples with the reset flag set) into the slot's voice
// buffer, appended to its ring.
void lf_synth_synthesize(lf_synth_state* lf, glottal_synth_params* params, analysis_frame* frame);
// Filters the first N samples of sum with the group's vocal-tract filter; leaves the hop's N output
// samples, Hann-windowed, in sum. nr may be null.
void lf_synth_convolve_with_vtf(lf_synth_state* lf, const analysis_frame* frame, const noise_reduction_state* nr,
                                float* sum, const resynth_group* group, int lip);
void massage_the_vocal_tract(lf_synth_state* lf, const analysis_frame* frame, const resynth_group* group, int lip);
void process_formant_peak(lf_synth_state* lf, int index);
void shape_formants(lf_synth_state* lf, float exponent);

// The type 0 and type 8 voices on their own.
void generate_glottal_signal(lf_synth_state* lf, glottal_synth_params* params, const analysis_frame* frame);
void generate_whisper(lf_synth_state* lf, glottal_synth_params* params, const analysis_frame* frame);
// Gain of the LF voice under vocal-tract filter algorithm vtf_algo: through the frame's filter
// (every algorithm but the flat one, 2), the pulse train of the frame's Rd at the envelope's power
// over the harmonics of f0 up to max(voiced cut-off, 4 kHz); through the flat filter, its first
// harmonic at the frame's first peak. Not a number when the frame holds nothing to follow.
float get_lf_mul(const lf_synth_state* lf, const analysis_frame* frame, int vtf_algo);

// Ring helpers. read: count samples from write − count + offset (wrapping).
void lf_synth_read_from_ring(const lf_ring* ring, float* dst, int count, int offset);
void lf_synth_write_silence_to_ring_buffer(lf_ring* ring, int count);
void write_to_ring_buffer(lf_ring* ring, const float* src, int count);

// The sequencer position (beat, tick) and hop size for every slot's FM voice: their LFOs.
void lf_synth_update_time_info(lf_synth_state* lf, int beat, int tick, int hop);
// For a voice of glottal type 12: its slot's FM voice takes over the params' architecture when
// it differs from the one being played (called on unvoiced hops and by the facade).
void lf_synth_check_fm_arch_state(lf_synth_state* lf, glottal_synth_params* params);
// The FM branch of lf_synth_synthesize on its own: the params' reset flag follows the frame's
// onset; N samples at an onset, else a hop, into the slot's voice buffer.
void lf_synth_fm_synth(lf_synth_state* lf, glottal_synth_params* params, const analysis_frame* frame);

void lf_synth_set_vtf_alteration_algo(lf_synth_state* lf, int algo);
int lf_synth_get_vtf_alteration_algo(const lf_synth_state* lf);
void lf_synth_set_vtf_multiplier(lf_synth_state* lf, float value);
float lf_synth_get_vtf_multiplier(const lf_synth_state* lf);
void lf_synth_set_max_noise_jitter(lf_synth_state* lf, float value);
float lf_synth_get_max_noise_jitter(const lf_synth_state* lf);
void lf_synth_set_formant_exponential(lf_synth_state* lf, float value);
void lf_synth_set_system_volume(lf_synth_state* lf, float volume);
void lf_synth_set_live_output(lf_synth_state* lf, int flag);
// Breakpoint index 0 … 6 of the post-filter EQ (others are ignored); the lookup follows.
void lf_synth_set_post_vtf_eq(lf_synth_state* lf, int index, float db);
void recompute_post_vtf_eq_lookup(lf_synth_state* lf);
const float* lf_synth_get_whisper_buffer(lf_synth_state* lf);
void lf_synth_set_whisper_buffer(lf_synth_state* lf, const float* table);

// The glottal object of the effect preset format (a new tree; the caller deletes it).
cJSON* lf_synth_serialize_glottal_params(const glottal_synth_params* params);

// Phase jitter of the spectrum in re/im (not used by the engine).
void apply_noise_jitter(lf_synth_state* lf, const analysis_frame* frame);
float get_phase_ran_factor(float x);
