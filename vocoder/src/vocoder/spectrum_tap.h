#pragma once
// Spectrum tap: hands a smoothed magnitude spectrum (dB, up to 1,024 bins) from the audio thread
// (the one writer) to one reader on another thread, without locks.
//
// The writer fills the buffer that is not published and publishes it by swapping an index. Each
// buffer carries a sequence counter (odd while it is being written), and every value in it is an
// atomic written with release and read with acquire order, so a reader that overlaps a rewrite
// sees a changed counter and tries again instead of returning a torn spectrum. The published word
// also carries an enable generation, so that a publication that was in flight when the reader
// re-enabled the tap is dropped instead of showing a spectrum from before the reset.
#include <atomic>
#include <cstdint>

namespace kit {
class FFT;
}

constexpr int SPECTRUM_TAP_BINS = 1024;
constexpr int SPECTRUM_TAP_FRAME = 2048;

struct spectrum_tap_buffer {
    std::atomic<uint32_t> seq;                       // odd while the writer fills this buffer
    std::atomic<int32_t> bins;                       // bins held
    std::atomic<float> db[SPECTRUM_TAP_BINS];
};

struct spectrum_tap_state {
    std::atomic<int32_t> enabled;            // 0 or 1
    std::atomic<int32_t> reset_requested;    // set on enabling; the writer clears it and restarts
    // (enable generation << 2) | slot, slot 0: nothing published, 1: buffer 0, 2: buffer 1.
    std::atomic<uint32_t> published;
    std::atomic<int32_t> published_bins;     // bins of the last publication
    spectrum_tap_buffer buffers[2];

    // Writer side only.
    float smoothing;                         // weight of a new spectrum
    int32_t has_smoothed;
    uint32_t generation;                     // enable generation the writer's data belongs to
    float smoothed[SPECTRUM_TAP_BINS];
    float frame[SPECTRUM_TAP_FRAME];         // collected mono input
    int32_t fill;
    float window[SPECTRUM_TAP_FRAME];        // symmetric Hann
    float windowed[SPECTRUM_TAP_FRAME];
    float re[SPECTRUM_TAP_BINS], im[SPECTRUM_TAP_BINS];
    kit::FFT* fft;
};

// Disabled, nothing published; null when memory runs out. Not on the audio thread.
spectrum_tap_state* spectrum_tap_init();
void spectrum_tap_destroy(spectrum_tap_state* tap);

// Reader thread. Enabling withdraws the published spectrum and makes the writer restart; returns
// the previous state.
int spectrum_tap_set_enabled(spectrum_tap_state* tap, int on);
int spectrum_tap_get_enabled(const spectrum_tap_state* tap);

// Audio thread: time-domain interleaved stereo input, analysed every 1,024 frames once 2,048 are
// collected.
void spectrum_tap_update_stereo_interleaved(spectrum_tap_state* tap, const float* block, int frames);
// Audio thread: a ready dB spectrum (at most 1,024 bins used), smoothed and published.
void spectrum_tap_publish_mag_db(spectrum_tap_state* tap, const float* db, int count);

// Reader thread: copies at most `max` bins of the latest publication; 0 when nothing is published.
int spectrum_tap_read_latest(spectrum_tap_state* tap, float* out, int max);
