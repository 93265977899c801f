#pragma once
// Engines for the facade and flow tests: creation for a rate, vector size and overlap, a renderer
// that hands each hop's input frame back unchanged (Hann-windowed, as an analysis-synthesis pair
// expects), and block-length patterns.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "vocoder/audio_flow.h"
#include "vocoder/engine_api.h"
#include "vocoder/setup.h"
#include "vocoder/window.h"

namespace engine_fixture {

using engine_test::make_setup;

struct engine_deleter {
    void operator()(engine_api_state* e) const { engine_api_destroy(e); }
};
using engine_ptr = std::unique_ptr<engine_api_state, engine_deleter>;

inline engine_ptr make_engine(int rate, int vector_size, int overlap = 2)
{
    return engine_ptr(engine_api_init(make_setup(rate, vector_size, overlap)));
}

// Each group's frame is the input frame times the analysis window and the group's gain, so that
// the overlap-add gives back the input, delayed by the flow alone.
struct identity_renderer {
    std::vector<float> window;  // N + 1 values, as window_hann writes them; N are used
    float gain[2] = {1.0f, 1.0f};

    explicit identity_renderer(const ::setup* s) : window(static_cast<size_t>(s->frame_len) + 1)
    {
        window_hann(window.data(), s->frame_len);
    }
    static int render(void* context, analysis_frame*, const float* frame, float* left, float* right, int group)
    {
        auto* self = static_cast<identity_renderer*>(context);
        const float g = self->gain[group == 0 ? 0 : 1];
        for (size_t i = 0; i + 1 < self->window.size(); ++i)
            left[i] = right[i] = g * frame[i] * self->window[i];
        return 0;
    }
    void install(engine_api_state* e) { audio_flow_set_renderer(e->flow, &identity_renderer::render, this); }
};

// Block lengths: a fixed length, or seeded random lengths in 1 … max.
struct block_pattern {
    std::string name;
    int fixed;     // 0: random
    int max;
    uint32_t seed;
};

inline std::vector<int> block_lengths(const block_pattern& p, int total)
{
    std::vector<int> out;
    std::mt19937 rng(p.seed);
    std::uniform_int_distribution<int> dist(1, p.max > 0 ? p.max : 1);
    for (int done = 0; done < total;) {
        const int n = std::min(total - done, p.fixed > 0 ? p.fixed : dist(rng));
        out.push_back(n);
        done += n;
    }
    return out;
}

// Runs the whole input through the engine in the given blocks; left and right outputs.
inline int run_blocks(engine_api_state* e, const std::vector<float>& input, const std::vector<int>& blocks,
                      std::vector<float>& left, std::vector<float>& right)
{
    std::vector<float> in(input);
    left.assign(input.size(), 0.0f);
    right.assign(input.size(), 0.0f);
    size_t pos = 0;
    for (int n : blocks) {
        const int r = engine_api_process(e, in.data() + pos, left.data() + pos, right.data() + pos, n);
        if (r != 0)
            return r;
        pos += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace engine_fixture
