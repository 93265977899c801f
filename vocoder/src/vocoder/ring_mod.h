#pragma once
// Ring modulator of a voice group: multiplies both channels by a cosine carrier at the singer's
// fundamental times a multiplier, or at a fixed frequency while no fundamental is known. What it
// multiplies is DC-blocked first: an offset times the carrier is a steady tone at the carrier.
#include <cstdint>

#include "vocoder/kesh_util.h"
#include "vocoder/setup.h"

struct ring_mod_state {
    int32_t enabled;
    float inv_sample_rate;
    float phase;               // cycles, kept in [0, 1)
    float f0_mul;
    float unvoiced_freq;       // Hz, the carrier while f0 ≤ 0
    float dc_pole;             // the DC blocker's feedback
    float dc_in[2];            // the DC blocker's last input and output, left and right
    float dc_out[2];
    cos_table* cos;
};

// Null (logged) when the setup is null or its rate is not positive, or memory runs out.
ring_mod_state* ring_mod_init(const setup* s);
void ring_mod_destroy(ring_mod_state* r);

void ring_mod_set_enabled(ring_mod_state* r, int flag);
void ring_mod_set_f0_mul(ring_mod_state* r, float mul);
void ring_mod_set_unvoiced_mod_freq(ring_mod_state* r, float hz);

// In place on both channels when enabled: the DC-blocked chunk times the carrier, f0·f0_mul when
// f0 > 0, else the unvoiced frequency; a carrier of 0 Hz (or not a number) leaves the chunk
// unchanged. The phase and the blocker carry over; enabling restarts the blocker.
void ring_mod_process(ring_mod_state* r, float* left, float* right, int count, float f0);
