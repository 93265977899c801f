#pragma once
// Time-domain pitch shifter of one voice slot: the singer's own waveform read from an input ring
// at the pitch ratio (windowed-sinc interpolation), with jumps of whole pitch periods and a short
// crossfade whenever the reader drifts too close to the writer or too far behind it. Each output
// frame then gets its formants put back: every spectral peak region is rescaled so that the peak
// sits on the singer's unshifted envelope instead of the shifted one (a frame whose older half was
// read at a ratio more than three semitones away is corrected for each half's ratio, the two met in
// a crossfade across its middle). The result is a Hann-windowed frame of N samples, overlap-added by
// the flow with a hop of N/2.
//
// Allocates only in td_shifter_init.
#include <cstdint>

#include "vocoder/analysis_frame.h"
#include "vocoder/setup.h"

namespace kit {
class FFT;
}
struct sinc_table;
struct window_state;

struct td_shifter_state {
    const ::setup* setup;     // borrowed
    sinc_table* interpolator; // 10 taps
    float ratio;              // pitch ratio of the last hop (1 on unvoiced hops)
    float previous_ratio;
    int32_t input_length;     // 4N
    int32_t input_write;
    float* input_ring;        // [4N] the singer's signal, its DC offset blocked
    float* heard_ring;        // [4N] the same samples as the frames gave them, before the blocker
    float read_position;      // fractional index of the next output sample in the input ring
    float available;          // input samples between the reader and the writer
    int32_t output_length;    // 4N
    int32_t output_write;
    float* output_ring;       // [4N] the resampled signal
    float* output_frame;      // [2N] the corrected frame; the first N samples are the hop's output
    float* spectrum_re;       // [N] correction work
    float* spectrum_im;       // [N]
    float* magnitude;         // [2N] correction work: the windowed frame, then its dB spectrum
    window_state* windows;    // owned
    int32_t crossfade_length; // 32 below 44.1 kHz, else 64
    float crossfade_step;
    float previous_level;     // level_db of the last unvoiced hop
    kit::FFT* fft;            // owned, 2N points
    float* warped_envelope;   // [N/2] the singer's envelope as it lies in the shifted signal
    int32_t silenced_hops;    // hops whose frame was not finite and went out silent
    float* older_re;          // [N] the correction of a frame whose halves were read at two ratios
    float* older_im;          // [N]
    float* older_frame;       // [2N]
    float dc_pole;            // the DC blocker's feedback
    int32_t heard;            // non-zero once the first hop was appended
};

td_shifter_state* td_shifter_init(const setup* s);  // null when s is null or memory runs out
void td_shifter_destroy(td_shifter_state* st);

// One hop: appends the frame's new samples, reads one hop at target/f0 (ratio 1 on an onset and on
// unvoiced frames, where unvoiced_gain_db is applied), and corrects the formants. The output is
// the first N samples of output_frame.
void td_shifter_process(td_shifter_state* st, const analysis_frame* frame, float target_hz, float unvoiced_gain_db);
// The formant correction of the newest N output samples into output_frame.
void correct_formant(td_shifter_state* st, const analysis_frame* frame);
// The count newest samples of the output ring (count ≤ 4N).
void td_shifter_get_output(const td_shifter_state* st, float* out, int count);
