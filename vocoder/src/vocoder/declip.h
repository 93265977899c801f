#pragma once
// Input declipping. An amplitude histogram of the long frame says whether it looks clipped; if so,
// runs of large samples of one sign are marked unreliable (and extended along the slopes around
// them), each run with good samples on both sides is replaced by a natural cubic spline through
// the two samples on each side, and a run that lasts to the end of the frame is continued with the
// last pitch period.
//
// Stateless apart from the caller's scratch (two flag arrays as long as the longest long frame, and
// whether the last frame was declipped), so a hop allocates nothing.
#include <cstdint>

// Flag scratch: reliable marks of the clipped runs and the marks extended along the slopes.
struct declip_scratch {
    int32_t* marks;     // [capacity]
    int32_t* extended;  // [capacity]
    int32_t capacity;
    int32_t holding;    // the last frame was declipped: the next one is down to an indicator of 0.25
};

// Null when capacity < 1 or memory runs out.
declip_scratch* declip_scratch_init(int capacity);
void declip_scratch_destroy(declip_scratch* scratch);

// x: the long frame (n samples). out: frame_len samples, holding the hop's input frame (the last
// frame_len samples of x) on entry; on return the (declipped) last frame_len samples of x.
// period: the pitch period in samples on a voiced hop, 0 otherwise. Returns the clipping indicator;
// declipping ran when it is not below 0.5 (a frame with no sample within ±0.5 gives infinity or
// not-a-number, and declips). After a declipped frame, declipping holds while the indicator stays
// at 0.25 or more, and such a frame returns 0.5. A frame longer than the scratch, or shorter than
// frame_len, is copied as it is.
float declip_signal(declip_scratch* scratch, const float* x, int n, float* out, int frame_len, float period);

// The clipping indicator: the count of large samples (−1.1 < x < −0.5 or 0.5 ≤ x < 1.1) over the
// count of small ones (−0.5 ≤ x < 0.5). Both sides reach 1.1, so a take clipped at full scale
// counts its positive tops as it counts its negative ones.
float compute_amp_histogram(const float* x, int n);

// The natural cubic spline (zero second derivative at both ends) through four points with
// increasing abscissae; piece i covers [x[i], x[i + 1]] as a + b·u + c·u² + d·u³, u = t − x[i].
struct declip_spline {
    float x[4];
    float a[3], b[3], c[3], d[3];
};

declip_spline compute_splines(const float x[4], const float y[4]);
// The spline's value at t (pieces held at the ends outside [x[0], x[3]]).
float declip_spline_value(const declip_spline& s, float t);
