#pragma once
// Noise reduction of the analysed spectrum. It learns a noise-floor spectrum from the quiet frames
// of the input (frames close to the lowest level seen so far) and then, per spectral peak region,
// pulls regions that do not rise clearly above floor + threshold down (downward companding, up to
// −24 dB) while loud regions recover quickly. The per-bin change in dB (`applied`) is kept for the
// voices that resynthesise from other spectra. The same pass adds an optional corrective EQ curve.
//
// N = fft_len/2 bins. Runs on the caller's thread and allocates only in noise_reduction_init (the
// 40-band floor report's mel bank is built there too).
#include <cstdint>

#include "vocoder/setup.h"

struct mel_banks;

inline constexpr int NOISE_REDUCTION_FLOOR_BANDS = 40;
inline constexpr float NOISE_REDUCTION_FLOOR_TOP_HZ = 17000.0f;

struct noise_reduction_state {
    const ::setup* setup;        // borrowed
    int32_t bypass;              // 1: no reduction at all
    int32_t subtraction_enabled; // the companding gains are applied
    int32_t eq_enabled;          // the corrective EQ is applied
    int32_t update_profile;      // the noise floor is learned
    float floor_db;              // lowest frame level seen while learning
    float update_margin_db;      // frames up to this much above floor_db are learned from
    float profile_rate;          // weight of a new frame in the profile average
    int64_t profile_frames;      // frames learned since the last reset
    float* profile_raw;          // [N] exponential average of the learned frames (dB)
    float* profile;              // [N + 17] profile_raw smoothed across bins: the floor in use
    float* eq_curve;             // [N] corrective EQ (dB), set from outside
    float* applied;              // [N] total change applied to the current frame (dB)
    float* gain;                 // [N] smoothed companding gain (dB), carried across frames
    int32_t hold;                // frames left during which strong voicing protects the upper bands
    int32_t strong_frames;       // consecutive frames with a control value above 0.8
    float* input;                // [4 + N + 17] work: copy of the input frame, from index 4
    float* keep;                 // [N + 4] work: share of the gain each bin keeps this frame
    float* pull;                 // [N + 4] work: what each bin's gain moves by towards its target
    float* add;                  // [N + 4] work: EQ each bin takes from its region
    uint64_t* rise_bits;         // [N/64 + 2] work, one bit per bin: the frame rises into the bin
                                 //   (then turned into its complement by the region search)
    uint64_t* top_bits;          //   … the bin is at least as high as both neighbours (then: peaks)
    uint64_t* fall_bits;         //   … the frame falls after the bin
    uint64_t* active_bits;       //   … the bin stands 6 dB above floor + threshold
    mel_banks* floor_banks;      // owned: 40 mel bands for the floor report
    uint32_t resets;             // frames whose result was not finite (learning started over)
};

// Null when the setup is null or memory runs out.
noise_reduction_state* noise_reduction_init(const setup* s);
void noise_reduction_destroy(noise_reduction_state* st);

// Learns from one frame: magnitude in dB (N bins) and the frame's level in dB. A frame with a
// value that is not finite, or a level that is not finite or at most −120 dB, is not learned.
void noise_reduction_update_profile(noise_reduction_state* st, const float* magnitude, float level);
// The floor's slide of noise_reduction_update_profile for a frame whose spectrum is not learned
// (a voiced one: the voice is not the room's noise).
void noise_reduction_follow_level(noise_reduction_state* st, float level);
// Reduces one frame of n ≤ N bins (in and out may be the same array, but not one of the state's).
// The ratio is not used; the control value (voicing strength) above 0.8 for three frames protects
// the upper bands.
void noise_reduction_compand2(noise_reduction_state* st, const float* in, float* out, int n, float threshold,
                              float ratio, float control);
// Learning of the floor level starts over; the profile keeps its content until frames are learned.
void noise_reduction_reset_profiler(noise_reduction_state* st);

void noise_reduction_set_update_profile(noise_reduction_state* st, int on);
int noise_reduction_get_update_profile(const noise_reduction_state* st);
void noise_reduction_set_bypass(noise_reduction_state* st, int on);
int noise_reduction_get_bypass(const noise_reduction_state* st);
void noise_reduction_set_subtraction_enabled(noise_reduction_state* st, int on);
int noise_reduction_get_subtraction_enabled(const noise_reduction_state* st);
void noise_reduction_set_eq_enabled(noise_reduction_state* st, int on);
int noise_reduction_get_eq_enabled(const noise_reduction_state* st);

// N values; entries that are not finite become 0 dB.
void noise_reduction_set_eq_corection(noise_reduction_state* st, const float* curve);
// N values into profile_raw and profile; entries that are not finite become −120 dB.
void noise_reduction_set_profile(noise_reduction_state* st, const float* profile);
// The learned floor as 40 mel bands in dB (bands the sample rate cannot hold read −120).
void noise_reduction_reduce_and_copy_noise_floor(noise_reduction_state* st, float* out);
