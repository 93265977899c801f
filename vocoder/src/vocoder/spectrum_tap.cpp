/*
 * Turns audio or ready dB spectra into a running average and hands it to the reader through two
 * buffers. Audio is mixed to mono, collected, windowed and transformed, then smoothed and
 * published; ready spectra join at the smoothing step. Both inputs share the scratch array and the
 * average, so they belong on the same thread. Enabling raises the generation in the published
 * word, which makes a publication begun earlier fail its compare-exchange and the writer start
 * afresh.
 */
#include "vocoder/spectrum_tap.h"

#include <cmath>
#include <new>

#include "kit/fft.h"
#include "vocoder/kesh_util.h"
#include "vocoder/log.h"

// An atomic that is not lock-free may take a hidden lock, on which the audio thread could end up
// waiting for the reader.
static_assert(std::atomic<float>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free &&
              std::atomic<int32_t>::is_always_lock_free);

namespace {

constexpr float kFloorDb = -120.0f;
constexpr uint32_t kSlotMask = 3u;
// Bounds the retries, so a reader that keeps colliding with the writer gives up instead of
// spinning.
constexpr int kReadAttempts = 64;

// A NaN let through here would stay in the running average until the next restart.
float clean_db(float v) { return std::isfinite(v) && v >= kFloorDb ? v : kFloorDb; }

// The old average stays in memory, but clearing the flag makes the next spectrum overwrite it. The
// generation is left to the caller.
void restart(spectrum_tap_state* t)
{
    t->fill = 0;
    t->has_smoothed = 0;
}

// Publishes the first n smoothed bins into the buffer that is not published. False when the
// spectrum was dropped and the writer restarted.
bool publish(spectrum_tap_state* t, int n)
{
    const uint32_t w = t->published.load(std::memory_order_acquire);
    if ((w >> 2) != t->generation) {
        // Re-enabled since the data was collected: what we hold predates the reset.
        restart(t);
        t->generation = w >> 2;
        return false;
    }
    // Slot 1 means buffer 0 is on show, so buffer 1 is written; slots 0 and 2 both lead to buffer
    // 0.
    const int q = (w & kSlotMask) == 1u ? 1 : 0;
    spectrum_tap_buffer& b = t->buffers[q];
    // Relaxed is enough, as no other thread stores to this counter.
    const uint32_t s = b.seq.load(std::memory_order_relaxed);
    b.seq.store(s + 1, std::memory_order_relaxed);
    // Release stores: a reader that sees any new value also sees the odd counter above.
    for (int k = 0; k < n; ++k)
        b.db[k].store(t->smoothed[k], std::memory_order_release);
    b.bins.store(n, std::memory_order_release);
    // Even again: a reader that acquires this count also sees the values stored before it.
    b.seq.store(s + 2, std::memory_order_release);

    t->published_bins.exchange(n, std::memory_order_acq_rel);
    uint32_t expected = w;
    // Keeps the generation and changes the slot: 13 (generation 3, slot 1) becomes 14 (generation
    // 3, slot 2).
    const uint32_t next = (w & ~kSlotMask) | static_cast<uint32_t>(q + 1);
    // The strong form matters because there is one attempt: a spurious failure would be mistaken
    // for an enable and drop a good spectrum.
    if (!t->published.compare_exchange_strong(expected, next, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
        // The reader enabled the tap while we were writing: drop this spectrum and start over.
        restart(t);
        // The failed exchange has loaded the current word into expected, so no second load is
        // needed.
        t->generation = expected >> 2;
        return false;
    }
    return true;
}

void smooth_into(spectrum_tap_state* t, const float* s, int n)
{
    // The first spectrum is taken whole, so that the average does not have to fall from 0 dB.
    // After that, with a weight of 0.4, −60 followed by −50 gives −56.
    if (!t->has_smoothed) {
        for (int k = 0; k < n; ++k)
            t->smoothed[k] = s[k];
        t->has_smoothed = 1;
        return;
    }
    const float keep = 1.0f - t->smoothing;
    for (int k = 0; k < n; ++k)
        t->smoothed[k] = t->smoothed[k] * keep + s[k] * t->smoothing;
}

void analyse_frame(spectrum_tap_state* t)
{
    // Windowed into a separate array, because the second half of the raw frame is used again.
    for (int k = 0; k < SPECTRUM_TAP_FRAME; ++k)
        t->windowed[k] = t->frame[k] * t->window[k];
    // Packs 2048 real samples as 1024 complex ones, even samples in re and odd ones in im.
    for (int k = 0; k < SPECTRUM_TAP_BINS; ++k) {
        t->re[k] = t->windowed[2 * k];
        t->im[k] = t->windowed[2 * k + 1];
    }
    t->fft->real_forward(t->re, t->im);
    // The transform gives twice the plain DFT; the Nyquist bin (im[0]) is dropped.
    constexpr float scale = 1.0f / SPECTRUM_TAP_FRAME;
    float* s = t->windowed;  // reused as the new spectrum
    // Bin 0 is real, hence the plain absolute value. A sine of amplitude 1 centred on a bin comes
    // out near 0.5: 512 after the window, doubled to 1024, times 1 / 2048.
    s[0] = clean_db(kesh_util_amp_to_db(std::fabs(t->re[0]) * scale));
    for (int k = 1; k < SPECTRUM_TAP_BINS; ++k)
        s[k] = clean_db(kesh_util_amp_to_db(std::sqrt(t->re[k] * t->re[k] + t->im[k] * t->im[k]) * scale));
    smooth_into(t, s, SPECTRUM_TAP_BINS);
    if (!publish(t, SPECTRUM_TAP_BINS))
        return;
    // Keeps the newer half as the start of the next frame. A dropped publication returns before
    // this, leaving fill at 0.
    for (int k = 0; k < SPECTRUM_TAP_BINS; ++k)
        t->frame[k] = t->frame[k + SPECTRUM_TAP_BINS];
    t->fill = SPECTRUM_TAP_BINS;
}

// Writer side, at the start of each input: honours a pending enable.
bool writer_begin(spectrum_tap_state* t)
{
    if (!t->enabled.load(std::memory_order_acquire))
        return false;
    // The exchange consumes the request once. If the reader has set it but not yet raised the
    // generation, the old generation is picked up here and publish notices the mismatch.
    if (t->reset_requested.exchange(0, std::memory_order_acq_rel)) {
        restart(t);
        t->generation = t->published.load(std::memory_order_acquire) >> 2;
    }
    return true;
}

}  // namespace

spectrum_tap_state* spectrum_tap_init()
{
    auto* t = new (std::nothrow) spectrum_tap_state{};
    if (!t) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    t->fft = kit::FFT::create(11);
    if (!t->fft) {
        LOG_AT(3, "malloc failed");
        delete t;
        return nullptr;
    }
    t->smoothing = 0.4f;
    constexpr double two_pi = 6.283185307179586;
    for (int k = 0; k < SPECTRUM_TAP_FRAME; ++k)
        t->window[k] = static_cast<float>((1.0 - std::cos(two_pi * k / (SPECTRUM_TAP_FRAME - 1))) * 0.5);
    return t;
}

// Nothing here waits for the other thread, so both must have stopped using the tap.
void spectrum_tap_destroy(spectrum_tap_state* tap)
{
    if (!tap) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    delete tap->fft;
    delete tap;
}

int spectrum_tap_set_enabled(spectrum_tap_state* tap, int on)
{
    if (on) {
        // The request and the new generation come before the enabled flag, so a writer that sees
        // the tap switched on by this call also sees both. Disabling skips this block and leaves
        // the last spectrum readable.
        tap->reset_requested.store(1, std::memory_order_release);
        // New generation, nothing published.
        uint32_t w = tap->published.load(std::memory_order_acquire);
        // Loops because the writer may publish in between; 14 (generation 3, slot 2) becomes 16
        // (generation 4, slot 0).
        while (!tap->published.compare_exchange_weak(w, ((w >> 2) + 1) << 2, std::memory_order_acq_rel,
                                                     std::memory_order_acquire)) {
        }
    }
    return tap->enabled.exchange(on ? 1 : 0, std::memory_order_acq_rel);
}

int spectrum_tap_get_enabled(const spectrum_tap_state* tap) { return tap->enabled.load(std::memory_order_acquire); }

void spectrum_tap_update_stereo_interleaved(spectrum_tap_state* tap, const float* block, int frames)
{
    if (!block || frames <= 0 || !writer_begin(tap))
        return;
    for (int i = 0; i < frames; ++i) {
        // The index stays in range because analyse_frame leaves fill at 0 or 1024.
        tap->frame[tap->fill++] = (block[2 * i] + block[2 * i + 1]) * 0.5f;
        if (tap->fill == SPECTRUM_TAP_FRAME)
            analyse_frame(tap);
    }
}

void spectrum_tap_publish_mag_db(spectrum_tap_state* tap, const float* db, int count)
{
    if (!db || !writer_begin(tap))
        return;
    const int n = count < SPECTRUM_TAP_BINS ? count : SPECTRUM_TAP_BINS;
    if (n <= 0)
        return;
    float* s = tap->windowed;
    // Unlike clean_db, this keeps finite values below the floor.
    for (int k = 0; k < n; ++k)
        s[k] = std::isfinite(db[k]) ? db[k] : kFloorDb;
    smooth_into(tap, s, n);
    // The result can be ignored: on a drop, publish has already restarted the writer.
    publish(tap, n);
}

int spectrum_tap_read_latest(spectrum_tap_state* tap, float* out, int max)
{
    if (!out || max <= 0)
        return 0;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        // Reloaded on each try, so a retry moves on to a newly published buffer.
        const uint32_t slot = tap->published.load(std::memory_order_acquire) & kSlotMask;
        if (slot == 0)
            return 0;
        const spectrum_tap_buffer& b = tap->buffers[slot - 1];
        const uint32_t s1 = b.seq.load(std::memory_order_acquire);
        if (s1 & 1u)
            continue;  // being rewritten: the other buffer is about to be published
        int n = b.bins.load(std::memory_order_acquire);
        n = n < max ? n : max;
        for (int k = 0; k < n; ++k)
            out[k] = b.db[k].load(std::memory_order_acquire);
        // An unchanged count means no rewrite overlapped the copy. Otherwise out may hold a
        // mixture, so its contents count only when the result is positive.
        if (b.seq.load(std::memory_order_acquire) == s1)
            return n < 0 ? 0 : n;
    }
    return 0;
}
