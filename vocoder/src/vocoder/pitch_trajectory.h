#pragma once
// Pitch trajectory: one f0 per fixed hop of a recorded take, with its own sample clock, made by
// the pitch-path decoder from a capture (pitch_viterbi.h) and kept beside the audio file as a
// ".pitch" sidecar. On a second pass the analyzer follows it instead of its live pitch decision,
// and the pitch corrector's trajectory weighting looks ahead in it to choose notes.
//
// ".pitch" file, little-endian: "PTRJ", version 2, sample rate, hop, frame count (unsigned
// 32-bit each), start offset (signed 64-bit, at byte 20), values per frame (2), then per frame
// float32 f0 (Hz, −1 unvoiced) and float32 strength. Nothing follows the frames.
//
// The analyzer only borrows a trajectory: its owner keeps it alive while it is attached.
#include <cstddef>
#include <cstdint>

struct pitch_candidates;

constexpr uint32_t PITCH_TRAJECTORY_VERSION = 2;
constexpr uint32_t PITCH_TRAJECTORY_VALUES_PER_FRAME = 2;
constexpr size_t PITCH_TRAJECTORY_HEADER_BYTES = 32;
constexpr size_t PITCH_TRAJECTORY_FRAME_BYTES = 8;
constexpr uint32_t PITCH_TRAJECTORY_MAX_SECONDS = 360;  // the loader refuses longer files

struct pitch_trajectory_frame {
    float f0;        // Hz; −1 when unvoiced
    float strength;  // score of the chosen candidate; 0 when unvoiced or none matched
};

struct pitch_trajectory {
    uint32_t sample_rate;  // Hz: the trajectory's clock
    uint32_t hop_size;     // samples of that clock per frame
    uint32_t frame_count;
    int64_t start_offset;  // playhead of frame 0, in the trajectory's clock
    int32_t values_per_frame;         // always 2
    pitch_trajectory_frame* frames;   // [frame_count]; null when the count is 0
};

// Frames zero-filled, offset 0. Null when memory is short.
pitch_trajectory* pitch_trajectory_create(uint32_t sample_rate, uint32_t hop_size, uint32_t frame_count);
void pitch_trajectory_destroy(pitch_trajectory* trajectory);  // null is ignored
pitch_trajectory* pitch_trajectory_clone(const pitch_trajectory* trajectory);  // deep copy; null on failure

// A new block in the file layout (the caller frees it with free()) and its size; −1 for a null
// argument, frames missing for a non-zero count, or no memory.
int pitch_trajectory_serialize(const pitch_trajectory* trajectory, uint8_t** out, size_t* out_size);
// Writes the file layout to a temporary file in the same folder and renames it over `path` once
// complete, so a failed write never destroys a sidecar that was there. 0, or −1 on any failure.
int pitch_trajectory_save(const pitch_trajectory* trajectory, const char* path);
// Reads and checks a sidecar; null for a missing or malformed file. Frames whose f0 lies outside
// the decoder's range (32.7032 … 1684 Hz, or not a number) become unvoiced; a non-finite strength
// becomes 0. Nothing is allocated before the header's length has been checked against the file.
pitch_trajectory* pitch_trajectory_load(const char* path);

// The f0 of the frame holding the playhead (samples of the trajectory's clock); −1 when none.
float pitch_trajectory_lookup_f0(const pitch_trajectory* trajectory, int64_t playhead);
// Geometric interpolation towards the next frame inside one frame, unless either is unvoiced or
// they are more than 200 cents apart; −1 when no frame holds the playhead.
float pitch_trajectory_lookup_f0_interpolated(const pitch_trajectory* trajectory, int64_t playhead);
// The candidate closest to f0 within the tolerance (cents; the later one of equal distances), or
// f0 itself when none is that close, f0 ≤ 0 or there is no record.
float pitch_trajectory_refine_f0(const pitch_candidates* candidates, float f0, float tolerance_cents);
// The path with its extension replaced by ".pitch" (a new text the caller frees); null for null.
char* pitch_trajectory_default_sidecar_path(const char* path);

// The frame index holding the playhead, or −1 (also when the subtraction would overflow).
int64_t pitch_trajectory_frame_index(const pitch_trajectory* trajectory, int64_t playhead);
