#pragma once
// Input framing and output overlap-add. On the input side the ring collects the host's samples,
// sanitises them, keeps a DC-blocked copy for level measurement and at every hop boundary cuts
// the FFT frame (N samples) and the long frame (span samples), both ending at the boundary. On
// the output side it keeps each voice group's current and previous synthesised frames and
// overlap-adds them into output rings that the host reads in block-sized pieces.
#include <cstdint>

#include "vocoder/setup.h"

struct ring_buffer_state {
    const ::setup* setup;      // borrowed
    float* input_ring;         // [R], R = out_ring_len / 2
    int32_t frame_toggle;      // current frame: buffer B while 0, buffer A while 1
    float* filtered_ring;      // [R], the input after the DC blocker
    // [8][N+1]: group 1 left A, left B, right A, right B, then group 2 likewise
    float* frames[8];
    float* inverse_window;     // [N+1]: 1/hann(i), 9999999 where hann is 0, entry N = 0
    float* output_rings[4];    // [L]: group 1 left, right, group 2 left, right
    float* long_frame;         // [span]
    float* fft_frame;          // [N]
    float previous_input;      // DC blocker x[n−1]
    float filter_state;        // DC blocker y[n−1]
    float filter_coefficient;  // 0.995
    float frame_level;         // dB of the latest FFT frame, floored at −120
    int32_t output_write_offset;
    int32_t output_read_index;
    int32_t ring_length;       // R
    int32_t input_write_index; // 0 … R−1
    int32_t last_hop_number;
    int32_t hop_start;
    int32_t input_index_offset;
    // The level's sums of squares run along with the input, one per frame in progress (a frame
    // starting at hop boundary b sums in slot (b / hop) % overlap), so that no frame needs a pass
    // of its own at its hop.
    float level_sums[4];
    uint32_t level_valid;      // bit s: slot s has summed every sample since its frame began
    float level_done;          // the sum of the frame that ended at level_done_end
    int32_t level_done_end;    // −1 when no such frame is known
    int32_t level_index;       // the write index the sums have reached
    int32_t linear_fade;       // 1: the overlap-2 cross-fade runs straight (the weights' probe)
};

// Null for a null setup, an overlap-4 setup whose hop cannot hold the 200-sample output
// cross-fade, or when memory runs out.
ring_buffer_state* ring_buffer_init(const setup* s);
void ring_buffer_destroy(ring_buffer_state* rb);

// Appends n ≤ hop samples, replacing |x| > 100 and not-a-number by 0 in the caller's array;
// 1 when a hop boundary was crossed.
int ring_buffer_process_input(ring_buffer_state* rb, float* x, int n);
const float* ring_buffer_get_fft_frame(const ring_buffer_state* rb);
const float* ring_buffer_get_long_frame(const ring_buffer_state* rb);

// The current frame buffers of group 0 (group 1) or any other value (group 2).
float* ring_buffer_get_output_buffer_left(ring_buffer_state* rb, int group);
float* ring_buffer_get_output_buffer_right(ring_buffer_state* rb, int group);
void ring_buffer_overlap_add_and_write(ring_buffer_state* rb, int offset, int group);
void ring_buffer_update_output_write_state(ring_buffer_state* rb, int h);
void ring_buffer_write_output(ring_buffer_state* rb, float* left, float* right, int n, int group);
void ring_buffer_increment_output_read_index(ring_buffer_state* rb, int n);

void ring_buffer_clear_input_buffer_and_set_index(ring_buffer_state* rb, int offset);
void ring_buffer_clear_output_buffers(ring_buffer_state* rb);
void clear_output_buffers_and_reset_index(ring_buffer_state* rb);
int ring_buffer_get_write_offset(const ring_buffer_state* rb);
int ring_buffer_get_read_offset(const ring_buffer_state* rb);

// The output position at which the previous and the current frame weigh equally, measured once
// per setup on a private ring buffer (allocates; not for the audio thread).
float ring_buffer_equal_weight_offset_samples(const setup* s);
