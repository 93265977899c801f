#pragma once
// The engine's analysis path for tools, tests and benchmarks: the framing ring buffer cuts the
// input at every hop boundary, and the analyzer (with its own pitch detector and peak picker)
// analyses the long frame, the FFT frame and the frame level exactly as the per-block flow passes
// them. Allocates only when created.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "../pitch-eval/pitch_feed.h"
#include "vocoder/analyzer.h"
#include "vocoder/phase_vocoder.h"
#include "vocoder/pitch_detection.h"
#include "vocoder/ring_buffer.h"
#include "vocoder/setup.h"
#include "vocoder/voicedness.h"

namespace analysis_run {

// The engine's rates.
inline constexpr int kEngineRates[] = {22050, 24000, 32000, 44100, 48000};

inline bool engine_rate(int rate)
{
    return std::find(std::begin(kEngineRates), std::end(kEngineRates), rate) != std::end(kEngineRates);
}

struct Engine {
    setup* s = nullptr;
    pitch_detection_state* pd = nullptr;
    phase_vocoder_state* pv = nullptr;
    analyzer_state* an = nullptr;
    ring_buffer_state* rb = nullptr;
    std::vector<float> chunk, frame;
    std::vector<float> waiting;  // run_piece's samples short of a hop
    long pieces_hops = 0;

    // model_type: VOICEDNESS_MODEL_NETWORK (the engine's) or VOICEDNESS_MODEL_HEURISTIC.
    explicit Engine(int rate, int model_type = VOICEDNESS_MODEL_NETWORK)
    {
        s = pitch_feed::make_setup(rate);
        if (!s)
            return;
        pd = pitch_detection_init(s);
        pv = phase_vocoder_init(s);
        rb = ring_buffer_init(s);
        if (pd && pv)
            an = analyzer_init(s, pv, pd);
        if (an)
            an->voicedness_model->model_type = model_type;
        chunk.resize(static_cast<size_t>(s->hop));
        frame.resize(static_cast<size_t>(s->frame_len));
    }
    ~Engine()
    {
        if (an)
            analyzer_destroy(an);
        if (rb)
            ring_buffer_destroy(rb);
        if (pv)
            phase_vocoder_destroy(pv);
        if (pd)
            pitch_detection_destroy(pd);
        std::free(s);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    bool ok() const { return s && pd && pv && an && rb; }

    // Appends up to one hop of samples; when a hop completes, analyses it (flow step a, and the
    // phase memory reset after a corrupt spectrum, step k) and returns the frame, else null.
    analysis_frame* feed(const float* x, int n)
    {
        std::copy(x, x + n, chunk.begin());  // the ring sanitises its input in place
        if (!ring_buffer_process_input(rb, chunk.data(), n))
            return nullptr;
        const float* f = ring_buffer_get_fft_frame(rb);
        std::copy(f, f + s->frame_len, frame.begin());
        analysis_frame* fr = analyzer_analyze_audio_with_rms(an, ring_buffer_get_long_frame(rb), frame.data(),
                                                             rb->frame_level);
        if (fr->spectrum_corrupt)
            phase_vocoder_reset_arrays(pv);
        return fr;
    }

    // Time (s) of the centre of the frame that hop k analyses: the N samples ending at sample
    // k·hop. The pitch reported for the hop belongs there (a chirp's f0 at this time matches it).
    double centre_seconds(long k) const
    {
        return (static_cast<double>(k) * s->hop - 0.5 * s->frame_len) / s->sample_rate;
    }

    // Runs a signal that arrives in pieces through hop by hop, as run() does over the whole of it:
    // on_hop(k, frame) for hop k = 1, 2, …; samples short of a whole hop wait for the next piece.
    template <class F>
    void run_piece(const float* x, size_t n, F&& on_hop)
    {
        waiting.insert(waiting.end(), x, x + n);
        const auto h = static_cast<size_t>(s->hop);
        size_t pos = 0;
        for (; pos + h <= waiting.size(); pos += h)
            if (analysis_frame* fr = feed(waiting.data() + pos, s->hop))
                on_hop(++pieces_hops, fr);
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(pos));
    }

    // Runs x through hop by hop; on_hop(k, frame) for hop k = 1, 2, …, which ends at sample k·hop.
    template <class F>
    void run(const float* x, long n, F&& on_hop)
    {
        long k = 0;
        for (long pos = 0; pos + s->hop <= n; pos += s->hop)
            if (analysis_frame* fr = feed(x + pos, s->hop))
                on_hop(++k, fr);
    }
};

}  // namespace analysis_run
