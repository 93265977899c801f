#pragma once
// The first pass of an offline two-pass correction: the engine's analysis runs over a whole take
// with a pitch capture attached, every hop's scored candidates land in the capture, the decoder
// turns them into the take's pitch path, and the path becomes a pitch trajectory on the capture's
// clock (its rate and hop, frame 0 at playhead 0) ready to be saved as the ".pitch" sidecar.
#include <cstdint>
#include <vector>

#include "analysis_run.h"
#include "vocoder/pitch_capture.h"
#include "vocoder/pitch_trajectory.h"
#include "vocoder/pitch_viterbi.h"

namespace capture_pass {

// A capture of `hops` slots attached to the engine's analysis, which then runs in pitch-only mode
// (spectra are not needed for the candidates); feed the take hop by hop, then stop_capture. Null
// when hops is out of range or the capture cannot be made.
inline pitch_capture* start_capture(analysis_run::Engine& e, long hops)
{
    if (hops < 1 || hops > INT32_MAX)
        return nullptr;
    pitch_capture* capture = pitch_capture_create(e.s->sample_rate, e.s->hop, static_cast<int>(hops));
    if (!capture)
        return nullptr;
    analyzer_set_pitch_only(e.an, 1);
    analyzer_set_trajectory_playhead_samples(e.an, 0);
    analyzer_enable_candidate_capture(e.an, capture);
    return capture;
}

// Detached on the engine's own thread, between hops: no hop can still hold it.
inline void stop_capture(analysis_run::Engine& e)
{
    analyzer_disable_candidate_capture(e.an);
    analyzer_set_pitch_only(e.an, 0);
}

// One slot per complete hop of the take; null when the take is shorter than a hop or the capture
// cannot be made.
inline pitch_capture* capture_take(analysis_run::Engine& e, const float* x, long n)
{
    pitch_capture* capture = start_capture(e, n / e.s->hop);
    if (!capture)
        return nullptr;
    e.run(x, n, [](long, const analysis_frame*) {});
    stop_capture(e);
    return capture;
}

// Decodes the capture into a trajectory on its clock; null when decoding fails (*result says why:
// the decoder's code).
inline pitch_trajectory* decode_capture(pitch_capture* capture, const pitch_viterbi_config& config, int* result,
                                        int* cancel = nullptr)
{
    const int slots = pitch_capture_num_slots(capture);
    pitch_trajectory* t = pitch_trajectory_create(static_cast<uint32_t>(pitch_capture_sample_rate(capture)),
                                                  static_cast<uint32_t>(pitch_capture_hop_size(capture)),
                                                  static_cast<uint32_t>(slots));
    if (!t) {
        *result = PITCH_VITERBI_NO_MEMORY;
        return nullptr;
    }
    *result = pitch_viterbi_decode(pitch_capture_buffer(capture), slots, &config, t->frames, cancel);
    if (*result != slots) {
        pitch_trajectory_destroy(t);
        return nullptr;
    }
    return t;
}

}  // namespace capture_pass
