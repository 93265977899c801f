#pragma once
// Waveshaping distortion of a voice group's output. One object serves both groups: every setting
// (on, function, drive, post gain) is read from the group record at each call.
#include "vocoder/tesmar_preset_loader.h"

struct arc_tan_distortion_state {
    float gain;  // 1.0; kept for the record's layout, not used by the shaping
};

// Exponent at which function 6 stops growing: e^20 keeps the output finite for any drive and
// post gain a preset may hold, and near the level that functions 7 and 8 reach at full drive.
inline constexpr float DISTORTION_EXP_LIMIT = 20.0f;

arc_tan_distortion_state* arc_tan_distortion_init();  // null when memory runs out
void arc_tan_distortion_destroy(arc_tan_distortion_state* d);  // null is ignored

// When the group's distortionOn is non-zero, shapes both channels in place with the group's
// distortionFunction, distortionMultiplier and distortionPostGain.
void arc_tan_distortion_process(arc_tan_distortion_state* d, const resynth_group* group, float* left,
                                float* right, int count);

// Shapes x in place. function 0, negative or above 8 leaves x unchanged; a is the drive and b the
// linear gain after the shaper:
//   1 atan(a·x)·b                       5 sign(x)·(1 − e^(−|a·x|))/(1 − e^(−a))·b
//   2 (1 − 0.3333·u²)·1.5·u·b, u = a·x  6 sign(x)·(e^min(|a·x|, 20) − 1)/1.7182818·b
//   3 (2/(1 + e^(−a·x)) − 1)·b          7 sign(x)·(a·x)²·b
//   4 tanh(a·x)/tanh(a)·b               8 (a·x)³·b
// Functions 4 and 5 give their limit x·b where the normaliser vanishes (a = 0). No curve turns
// back or runs away: function 2 holds u within ±1 (its turning points) and functions 6 to 8 hold
// x within full scale, so an input past it gives the curve's value at full scale.
void distortion_apply_function(float* x, int count, int function, float a, float b);
