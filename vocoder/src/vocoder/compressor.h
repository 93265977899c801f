#pragma once
// The engine's own compressor: feed-forward, soft knee, one channel of floats processed sample by
// sample, with its static curve and level detector in decibels. The engine creates one with
// itself and hands it to the flow, which does not run it; the mastering chain's compressor
// classes do the dynamics of the processing path.
//
// Allocates only in compressor_init. The setters do not validate: a knee width or a ratio of 0
// makes the derived values infinite (nothing in the engine changes them after creation).
struct compressor_state {
    float makeup_gain_db;       // dB
    float threshold_db;         // dB
    float knee_width_db;        // dB
    float ratio;
    float smoothing;            // the level detector's coefficient
    float one_minus_smoothing;
    float twice_knee;           // derived from the knee width
    float half_knee;
    float knee_factor;          // 1 / (2 × knee width)
    float minus_half_knee;
    float inverse_ratio;        // 1 / ratio
    float level_db;             // the detector's smoothed gain reduction (dB); carries over
    float post_gain;            // linear
};

// Threshold −14 dB, knee 4 dB, ratio 3, smoothing 0.99, no make-up gain, +4 dB post gain. Null
// when memory runs out.
compressor_state* compressor_init();
void compressor_destroy(compressor_state* c);

void compressor_setMakeupGain(compressor_state* c, float db);
void compressor_setThreshold(compressor_state* c, float db);
void compressor_setKneeWidth(compressor_state* c, float db);
void compressor_setRatio(compressor_state* c, float ratio);
void compressor_setIIRCoefficient(compressor_state* c, float coefficient);
// Stores 10^(db/20) as the post gain and returns it.
float compressor_set_postgain(compressor_state* c, float db);

// Compresses count samples in place (nothing for a count below 1).
void compressor_compress(compressor_state* c, float* x, int count);
// The static curve: the output level (dB) for an input level (dB).
float gainComputer(const compressor_state* c, float level_db);
// One smoothing step: √(coefficient × previous² + (1 − coefficient) × input²).
float levelDetector(float coefficient, float one_minus_coefficient, float input, float previous);
