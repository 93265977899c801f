#pragma once
// Feeds the pitch detector as the analyzer does, for tools, tests and benchmarks: the long frame
// (span samples ending at a hop boundary, zeros before the signal starts) and its magnitude
// spectrum (square-root Welch window of span samples, zero-padded real FFT of fft_len points,
// plain-DFT magnitudes of the first fft_len/2 bins, bin 0 combining the packed DC and Nyquist).
// Allocates only when created.
#include <cmath>
#include <cstring>
#include <vector>

#include "kit/fft.h"
#include "vocoder/pitch_detection.h"
#include "vocoder/setup.h"
#include "vocoder/window.h"

namespace pitch_feed {

struct Feed {
    const setup* s = nullptr;
    window_state* windows = nullptr;
    kit::FFT* fft = nullptr;
    std::vector<float> long_frame, work, re, im, magnitude;

    explicit Feed(const setup* st)
        : s(st),
          windows(window_init(st)),
          fft(kit::FFT::create(st->log2_fft_len)),
          long_frame(st->span),
          work(st->fft_len),
          re(st->fft_len / 2),
          im(st->fft_len / 2),
          magnitude(st->fft_len / 2)
    {
    }
    ~Feed()
    {
        delete fft;
        if (windows)
            window_destroy(windows);
    }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    bool ok() const { return windows && fft; }

    // The long frame of the hop ending at sample `end` of x (n samples).
    void frame_at(const float* x, long n, long end)
    {
        const long start = end - s->span;
        for (int i = 0; i < s->span; ++i) {
            const long j = start + i;
            long_frame[i] = (j >= 0 && j < n) ? x[j] : 0.0f;
        }
    }

    // The long frame's magnitude spectrum, from long_frame.
    void spectrum()
    {
        std::fill(work.begin(), work.end(), 0.0f);
        std::memcpy(work.data(), long_frame.data(), sizeof(float) * s->span);
        window_apply_sqrt_welch_window_pd(windows, work.data());
        const int h = s->fft_len / 2;
        for (int k = 0; k < h; ++k) {
            re[k] = work[2 * k];
            im[k] = work[2 * k + 1];
        }
        fft->real_forward(re.data(), im.data());
        for (int k = 0; k < h; ++k) {
            const double r = re[k], i = im[k];
            magnitude[k] = static_cast<float>(0.5 * std::sqrt(r * r + i * i));
        }
    }
};

// Builds the setup the engine uses at a rate (overlap 2); null for a rate it refuses.
inline setup* make_setup(int rate, int vector_size = 512)
{
    setup_builder* b = setup_builder_init();
    if (!b)
        return nullptr;
    setup_builder_set_overlap(b, 2);
    setup_builder_set_sample_rate(b, rate);
    setup_builder_set_vector_size(b, vector_size);
    setup* s = setup_builder_build(b);
    setup_builder_free(b);
    return s;
}

}  // namespace pitch_feed
