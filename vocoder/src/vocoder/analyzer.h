#pragma once
// The analysis of every hop: the long frame's spectrum, pitch detection, the voicedness score and
// the voicing decision, the Hann log-magnitude and phase spectrum of the frame, and on voiced hops
// the voiced cut-off, harmonic peaks, spectral envelope, Rd fit and vocal-tract filter. Everything
// lands in one analysis_frame per engine, overwritten in place every hop.
//
// Runs on the engine's caller thread and allocates only in analyzer_init. The one field written
// from another thread is the pitch-capture pointer (atomic exchange, with a release hand-shake).
#include <atomic>
#include <cstdint>

#include "vocoder/analysis_frame.h"
#include "vocoder/pitch_detection.h"
#include "vocoder/setup.h"
#include "vocoder/voicedness.h"

namespace kit {
class FFT;
}
struct analyzer_envelope_state;
struct cos_table;
struct declip_scratch;
struct inv_glot_state;
struct psola_state;
struct phase_vocoder_state;
struct vco;
struct window_state;
struct pitch_capture;      // offline candidate capture
struct pitch_trajectory;   // offline pitch trajectory
struct spectrum_tap_state;
struct corrective_eq_state;
struct noise_reduction_state;

inline constexpr float ANALYZER_VOICED_THRESHOLD = 0.7f;
inline constexpr float ANALYZER_CENTROID_TOP_HZ = 10000.0f;

// Window codes of analyzer_compute_log_mag_and_phase and analyzer_compute_log_mag_only.
enum {
    ANALYZER_WINDOW_HANN = 0,
    ANALYZER_WINDOW_SQRT_WELCH = 4,
    ANALYZER_WINDOW_HANN_APPROX = 6,  // magnitude-only: Hann with the normaliser fft_len/2 in dB − 6
};

struct analyzer_state {
    ::setup* setup;                         // borrowed; the engine frees the setup through it
    phase_vocoder_state* phase_vocoder;     // borrowed
    pitch_detection_state* pitch_detection; // borrowed
    psola_state* psola;                     // owned: the pitch marks
    inv_glot_state* inv_glot;               // owned: the glottal source estimate
    declip_scratch* declip;                 // owned: the declipper's flags, span long
    analyzer_envelope_state* envelope;      // owned: ERB bands, envelope work, lip radiation, Rd fit
    kit::FFT* fft;                          // owned, fft_len points
    float* mag_work_re;                     // [fft_len] long-frame transform work
    float* mag_work_im;                     // [fft_len]
    ::vco* vco;                             // owned
    ::cos_table* cos_table;                 // owned
    analysis_frame* frame_out;              // owned
    corrective_eq_state* corrective_eq;     // owned: the reference and curve of the EQ correction
    float nr_threshold;                     // noise-reduction compander settings
    float nr_ratio;
    int32_t compute_vtf;
    int32_t compute_glottal_signal;         // used only together with compute_vtf
    int32_t compute_pitch_marks;
    int32_t compute_lf_fit;                 // Rd fit and partial deltas; the vocal-tract filter needs them too
    float voiced_threshold;
    noise_reduction_state* noise_reduction; // owned: cleans each hop's spectrum
    window_state* windows;                  // owned
    float* long_log_magnitude;              // [fft_len] dB spectrum of the long frame, mirrored
    float* long_magnitude;                  // [fft_len] linear, fft_len/2 bins used
    std::atomic<::pitch_capture*> pitch_capture;  // borrowed, exchanged from the owner's thread
    std::atomic<uint64_t> capture_hops;     // odd while a hop (or a call) may hold the capture pointer
    ::pitch_capture* clock_capture;         // the capture the clock was computed for (hop only)
    ::pitch_trajectory* pitch_trajectory;   // borrowed
    int64_t playhead_samples;               // the current hop in the capture/trajectory clock
    int64_t playhead_step;                  // R × hop
    int64_t playhead_rate;                  // the setup's sample rate
    int64_t playhead_remainder;
    int64_t trajectory_frame;               // trajectory frame of this hop, −1 when not used
    pitch_candidates trajectory_candidates;
    voicedness_state* voicedness_model;     // owned
    voicedness_features features;           // of the latest hop
    int32_t pitch_only;                     // stop each hop after the pitch decision
    float noise_component;                  // latest analyzer_estimate_noise_component
    spectrum_tap_state* spectrum_tap;       // owned: the dry voice's spectrum for another thread
    float* warmup_magnitude;                // [fft_len] analyzer_warmup's spectrum
    uint32_t warmup_seed;                   // analyzer_warmup's noise generator
    float* long_time;                       // [fft_len] FFT-aligned, zero past span: the long frame windowed
    float* long_offset_free;                // [span] the long frame with an offset that outweighs the voice taken off
    float* frame_time;                      // [fft_len] FFT-aligned, zero past frame_len: the frame windowed
    float* spectrum;                        // [fft_len + 2] FFT-aligned: either one's plain spectrum
    float* spectrum_spare;                  // [fft_len + 2] FFT-aligned: the frame spectrum's other buffer,
                                            // swapped in while the phase vocoder holds the last one
};

// Null when an argument is null or memory runs out (nothing stays allocated).
analyzer_state* analyzer_init(::setup* s, phase_vocoder_state* pv, pitch_detection_state* pd);
void analyzer_destroy(analyzer_state* st);

// One hop: long frame (span samples), frame (frame_len samples, in/out: holds the declipped samples
// on return) and the frame's level in dB.
analysis_frame* analyzer_analyze_audio_with_rms(analyzer_state* st, const float* long_frame, float* frame,
                                                float level_db);
// The same with the level measured over the frame.
analysis_frame* analyzer_analyze_audio(analyzer_state* st, const float* long_frame, float* frame);

void analyzer_set_nr_params(analyzer_state* st, float threshold, float ratio);
void analyzer_set_compute_vtf(analyzer_state* st, int on);
void analyzer_set_compute_glottal_signal(analyzer_state* st, int on);
void analyzer_set_compute_pitch_marks(analyzer_state* st, int on);
// On at init. The engine turns it off when nothing reads frame->rd or the partial deltas; the
// vocal-tract filter runs the fit whatever this says, since it is built from it.
void analyzer_set_compute_lf_fit(analyzer_state* st, int on);
void analyzer_set_pitch_only(analyzer_state* st, int on);
float analyzer_get_voiced_threshold(const analyzer_state* st);
void analyzer_set_voiced_threshold(analyzer_state* st, float threshold);  // not clamped
float analyzer_get_max_signal_level_db(const analyzer_state* st);
// Whether voiced hops fill the frame's glottal signal: only with the vocal-tract filter on as well.
// Steps that read glottal_signal (pitch marks, the unvoiced overlap-add) must ask this, not the
// glottal flag alone, or they read a signal nothing writes.
inline bool analyzer_glottal_signal_filled(const analyzer_state* st)
{
    return st->compute_vtf && st->compute_glottal_signal;
}
// MIDI note of f0 when the latest hop is voiced, else 0.
float analyzer_get_current_pitch(const analyzer_state* st);
// 1 on an unvoiced hop whose level lies less than 6 dB above the learned noise floor, once more
// than 100 hops were learned; else 0.
int analyzer_get_is_silence(const analyzer_state* st);

// Capture hand-over. Both calls exchange the pointer atomically and return a release ticket: the
// capture that was attached before may still be read by a hop (or another engine-thread call that
// reads the capture) until analyzer_candidate_capture_released(st, ticket) answers 1; free it only
// then. Neither call waits. The playhead clock follows the new capture from the next hop on.
// While a capture is attached each hop writes its candidates and voicedness into the slot of its
// playhead and marks the slot covered.
uint64_t analyzer_enable_candidate_capture(analyzer_state* st, pitch_capture* capture);
uint64_t analyzer_disable_candidate_capture(analyzer_state* st);
int analyzer_candidate_capture_released(const analyzer_state* st, uint64_t ticket);

// A trajectory (borrowed; null detaches) steers the pitch decision of every hop whose playhead
// falls on one of its frames: f0 is the trajectory's, refined against the hop's candidates within
// 100 cents, and the hop is voiced when that lies in the detector's range. Other hops decide live.
void analyzer_set_pitch_trajectory(analyzer_state* st, pitch_trajectory* trajectory, int64_t playhead_samples);
void analyzer_set_trajectory_playhead_samples(analyzer_state* st, int64_t playhead_samples);
// The attached capture's sample rate, 0 without one (read on the engine's thread).
int analyzer_get_capture_sample_rate(analyzer_state* st);

// Hann (code 0), square-root Welch (4) or no window over frame_len samples, zero-padded to fft_len:
// magnitude_db gets 20·log10 − normaliser for bins below fft_len/2 (floored at −120, bin 0 from
// the windowed sum), mirrored above, 0 at fft_len/2; phase gets bins 0 … fft_len/2 − 1 and zeros
// above. Returns the normaliser. fft has fft_len points.
float analyzer_compute_log_mag_and_phase(kit::FFT* fft, const window_state* windows, const float* samples,
                                         float* magnitude_db, float* phase, int window_code);

// out = x (n values) in one pass that also gives kesh_util_get_abs_max(x, n) and
// kesh_util_find_min_value(x, n), bit for bit.
void analyzer_copy_with_extremes(const float* x, float* out, int n, float* abs_max, float* min);

// ---- Operations the hop does not use ------------------------------------------------------------

// 20·log10(x) − normaliser, floored at −120, over x[0 … n/2 − 1].
void analyzer_mag_to_log_mag(float* x, int n, float normalizer);
// The log magnitude alone (codes 0, 4 and 6); returns the normaliser.
float analyzer_compute_log_mag_only(kit::FFT* fft, const window_state* windows, const float* samples,
                                    float* magnitude_db, int window_code);
// Σ i·bin_hz·m[i] / Σ m[i] over the bins below 10 kHz (and below `bins`); NaN when a bin is wider
// than 10 kHz, 0 for a spectrum without energy there.
float calculate_spectral_centroid(const float* magnitude, int bins, float bin_hz);
// Mean of magnitude_db from the voiced cut-off up to min(rate/2 − 200, 15000) Hz.
float analyzer_estimate_noise_component(analyzer_state* st);
// The noise-reduction half of a hop on the current frame: publishes magnitude_db to the spectrum
// tap, reduces it in place and copies the applied change into applied_nr (the profile is not
// updated).
void analyzer_apply_the_corrections(analyzer_state* st);
// Learns one frame of low-level noise (uniform in [0, 0.0005)) into the noise-reduction profile.
void analyzer_warmup(analyzer_state* st);
