#pragma once
// PSOLA voice synthesizer: the singer's own glottal pulses, cut around the analysed pitch marks,
// re-spaced at a voice's target period and overlap-added under a Hann window. On the way each
// pulse can be reshaped (closure speed, high-frequency emphasis, a secondary closure, closing-phase
// smoothing, subharmonics, vocal fry, random amplitude shaping, breath noise); the output marks can
// carry jitter and a slow random pitch tremor. One synthesizer serves the eight voice slots; the
// per-voice running state (pulse counter, tremor) lives in the voice's glottal_synth_params.
//
// Per hop the slot's output buffer (3N samples) moves on by one hop; after a call its samples
// hop … 2·hop (0 … N at an onset) are final.
//
// Runs on the caller's thread; allocates only in psola_synth_create.
#include <cstdint>

#include "vocoder/analysis_frame.h"
#include "vocoder/setup.h"

struct biquad_state;
struct glottal_synth_params;
struct long_term_stats;
struct sinc_table;
struct whisper_state;
struct window_state;
namespace kit {
class FFT;
}

inline constexpr int PSOLA_SLOTS = 8;
inline constexpr int PSOLA_RANDOM_TABLE_SIZE = 1024;

// Cutting decisions for a pulse around a pitch mark.
enum {
    PSOLA_GRAIN_SILENT = -1,      // the mark index lies outside the frame's marks
    PSOLA_GRAIN_INSIDE = 0,       // the whole pulse lies inside the input
    PSOLA_GRAIN_NEAR_START = 1,   // the pulse would start before the input
    PSOLA_GRAIN_NEAR_END = 2,     // the pulse would run past the input's end
};

struct psola_synth_state {
    const ::setup* setup;          // borrowed
    window_state* windows;         // owned
    sinc_table* interpolator;      // owned, 10 taps
    whisper_state* whisper;        // owned (its table is not); without a table the breath is silent
    biquad_state* breath_filter;   // owned: high-pass at 3.5 kHz
    float* stretched;              // [span] the hop's glottal source after the closure-speed warp
    const long_term_stats* stats;  // borrowed; null until set
    float* grain;                  // [span]
    float* work;                   // [span] moving average, secondary closure, breath noise
    float* envelope;               // [span] amplitude envelope; the speed curve of the warp
    float* output[PSOLA_SLOTS];    // [3N] each
    float last_mark[PSOLA_SLOTS];  // output-buffer position of the slot's last output mark
    float random[PSOLA_RANDOM_TABLE_SIZE];  // uniform in [0, 1), drawn once at creation
    int32_t random_index;
    float marks[ANALYSIS_PITCH_MARKS];  // the hop's input marks (positions in the glottal source)
    int32_t first_mark;
    int32_t last_mark_index;       // inclusive; below first_mark when the hop has no marks
    // The analysed source keeps the vocal tract's phase (only its magnitude was divided out): its
    // pulses ring at the formants and cancel between the sung harmonics. That phase, from an all-pole
    // fit of the sung frame, is taken out once per frame before the pulses are cut.
    kit::FFT* phase_fft;           // owned, phase_len points
    int32_t phase_len;             // a power of two of at least 2·span
    float* phase_time;             // [phase_len] (FFT-aligned)
    float* phase_spectrum;         // [phase_len + 2] (FFT-aligned)
    float* tract_phase;            // [phase_len + 2] unit phasors that undo the fit's phase
    int32_t lpc_order;
    double* lpc_r;                 // [order + 1] autocorrelation; lpc_a and lpc_tmp follow it
    double* lpc_a;                 // [order + 1] the fit, a[0] = 1
    double* lpc_tmp;               // [order + 1]
    double* lpc_lag;               // [order + 1] the lag window
    float* source;                 // [span] the glottal source without the tract's phase
    float* seen_source;            // [span] the glottal source that `source` was made from
    float* seen_sung;              // [span] and the sung frame
    int32_t source_ready;          // `source` belongs to seen_source and seen_sung
};

// Null (logged) when s is null or memory runs out. The random table comes from the engine's kind of
// generator seeded with `seed`, never from a process-wide one. The process's whisper table for the
// setup's rate is installed (built on first use: create where allocation is allowed).
psola_synth_state* psola_synth_create(const setup* s, uint32_t seed = 1);
// Frees everything but the whisper table; logs a pending degenerate-period warning.
void psola_synth_destroy(psola_synth_state* ps);

// Renders one hop of the voice in params->slot into that slot's output buffer.
void psola_synthesize_voice_at_interval(psola_synth_state* ps, glottal_synth_params* params,
                                        const analysis_frame* frame);
// The slot's output buffer (3N samples); null for a slot outside 0 … 7.
const float* psola_synth_get_output(const psola_synth_state* ps, int slot);

void psola_synth_set_lts(psola_synth_state* ps, const long_term_stats* stats);
// Installs a whisper table (WHISPER_TABLE_LENGTH samples, not copied, not owned) for the breath noise;
// null removes it.
void psola_set_whisper_buffer(psola_synth_state* ps, const float* table);

// The degenerate-period warning is logged once per process, never from the audio path: the hop
// that meets it only records it, and this logs it (at preset load and engine destruction).
void psola_synth_report_degenerate_period();
// Whether any synthesizer of the process has met a degenerate period.
bool psola_synth_degenerate_period_seen();

// ---- Steps, exported for tests and tools --------------------------------------------------------

// Period change in samples of the slow random pitch tremor for an analysed period `ta`; 0 when the
// tremor is off or ta is below one sample or not finite.
float apply_tremor(psola_synth_state* ps, glottal_synth_params* params, float ta);
// The frame's glottal source (span samples) with the vocal tract's phase taken out (the phase of an
// all-pole fit of the frame's long_frame); the source itself when the frame carries no vocal-tract
// filter (it was not inverse-filtered) or no long frame. Computed once per frame.
const float* psola_source_without_tract_phase(psola_synth_state* ps, const analysis_frame* frame);
// Copies the frame's marks and fills the stretched input (span samples) from the glottal source.
void time_stretching(psola_synth_state* ps, const glottal_synth_params* params, const analysis_frame* frame,
                     int span);
// Cuts one pulse around the mark position into the grain buffer (cleared first). `ignored` is not
// read. The pulse runs trunc(mark + r) − trunc(mark − r) samples, r = nearest(half_length).
void psola_fill_grain_buffer(psola_synth_state* ps, const float* ignored, const float* input, int decision,
                             float mark, float half_length);
// Reshapes one pulse of `length` samples in place.
void psola_process_glottal_pulse(psola_synth_state* ps, glottal_synth_params* params, float* pulse, int length);
void secondary_gci(psola_synth_state* ps, const glottal_synth_params* params, float* pulse, int length);
// Thins all but every k-th pulse; restarts the pulse count after 10,000.
void apply_vocal_fry(psola_synth_state* ps, glottal_synth_params* params, float* pulse, int length);
void amplitude_modulation(psola_synth_state* ps, const glottal_synth_params* params, float* pulse, int length);
void add_shaped_noise(psola_synth_state* ps, const glottal_synth_params* params, float* pulse, int length);

// The index of the hop's input mark nearest to `position`, searching on from `from`.
int psola_find_nearest_input_pitch_mark(const psola_synth_state* ps, float position, int from);
// The cutting decision for mark index *mark (which may move one mark back) and analysed period ta.
int psola_input_grain_interpolation_decision(const psola_synth_state* ps, int* mark, float ta, int span);
// High-frequency emphasis: pulse += (pulse − moving average)·"filteredDiffMul".
void filtered_signal_difference(psola_synth_state* ps, const glottal_synth_params* params, float* pulse, int length);
// Closing-phase smoothing by "iirShapeCoef".
void filter_glottal_pulse(const glottal_synth_params* params, float* pulse, int length);
// Scales every k-th pulse ("subharmonicOrder") by "subharmonicAmp".
void subharmonic_boost(const glottal_synth_params* params, float* pulse, int length);
// The vocal-fry period in pulses (at least 1).
int psola_vocal_fry_period(const psola_synth_state* ps, const glottal_synth_params* params);
// The first sample after `mark` where x rises from below half of x[mark] to at least half of it;
// the mark itself when there is none.
int find_the_right_thresh_cross(const float* x, int n, int mark);
// Minimum of x[from … to − 1]; 0 for an empty range.
float get_min(const float* x, int from, int to);
// The next value of the random table.
float get_ran(psola_synth_state* ps);
// Adds nearest(2·half_length) pulse samples at nearest(centre − half_length) into out (out_length
// samples; writes outside are dropped), weighted by the window (window_length + 1 values) read at
// i·window_length/pulse length, the pulse taken backwards when reversed is set. Not used by the
// engine.
void psola_copy_grain_to_buffer(const float* pulse, float* out, const float* window, int reversed,
                                int window_length, float half_length, float centre, int out_length);
