#pragma once
// Pitch capture: one record of scored f0 candidates per hop of a recorded take, filled by the
// analyzer during a first pass over the take and read afterwards by the pitch-path decoder
// (pitch_viterbi.h). Slot k holds the hop whose playhead, in the capture's own sample clock,
// divided by hop_size is k.
//
// Created and freed by the take's owner; the analyzer borrows it while it is attached (the
// attach and detach calls exchange the analyzer's pointer atomically, see analyzer.h).
#include <cstdint>

#include "vocoder/pitch_detection.h"

struct pitch_capture {
    pitch_candidates* slots;  // [num_slots], zero-filled
    uint8_t* covered;         // [num_slots], 1 once the analyzer filled the slot
    int32_t num_slots;        // > 0
    int32_t covered_count;
    int32_t sample_rate;      // Hz: the capture's clock
    int32_t hop_size;         // samples of that clock per slot
};

// Null when the slot count is ≤ 0 or memory is short (nothing stays allocated).
pitch_capture* pitch_capture_create(int sample_rate, int hop_size, int num_slots);
void pitch_capture_destroy(pitch_capture* capture);  // null is ignored

// Null / 0 for a null capture.
pitch_candidates* pitch_capture_buffer(pitch_capture* capture);
uint8_t* pitch_capture_covered_array(pitch_capture* capture);
int pitch_capture_num_slots(const pitch_capture* capture);
int pitch_capture_covered_count(const pitch_capture* capture);
int pitch_capture_sample_rate(const pitch_capture* capture);
int pitch_capture_hop_size(const pitch_capture* capture);
// covered_count / num_slots; 0 for a null capture.
float pitch_capture_coverage_ratio(const pitch_capture* capture);
// Sets the slot's flag and counts it once; a null capture or an index outside the slots is ignored.
void pitch_capture_mark_covered(pitch_capture* capture, int slot);
