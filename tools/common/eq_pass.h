#pragma once
// The EQ analysis pass of the tools: a signal through a bare engine with its statistics in mode 0
// (the running EQ analyzer collects) and synthesis skipped, then the engine's 40-band correction
// estimate.
#include <cstddef>
#include <vector>

#include "vocoder/engine_api.h"
#include "vocoder/eq_analyzer.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/mel_banks.h"

namespace eq_pass {

// Runs a signal (mono, at the engine's rate) that arrives in pieces through the engine in blocks of
// its vector size, as one run over the whole signal would. The statistics stay in mode 0 and
// synthesis stays skipped afterwards.
class feeder {
public:
    explicit feeder(engine_api_state* e) : e_(e)
    {
        engine_api_set_processing_mode(e, LTS_MODE_MAIN_EQ);
        engine_api_set_skip_synthesis(e, 1);
        const auto block = static_cast<size_t>(engine_api_get_current_buffer_size(e));
        in_.resize(block);
        left_.resize(block);
        right_.resize(block);
    }

    void push(const float* x, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            in_[fill_++] = x[i];
            if (fill_ == in_.size())
                run();
        }
    }

    // The last, shorter block.
    void finish()
    {
        if (fill_ > 0)
            run();
    }

private:
    void run()
    {
        engine_api_process(e_, in_.data(), left_.data(), right_.data(), static_cast<int>(fill_));
        fill_ = 0;
    }

    engine_api_state* e_;
    std::vector<float> in_, left_, right_;
    size_t fill_ = 0;
};

// The running analyzer the pass filled.
inline eq_analyzer_state* running_analyzer(engine_api_state* e) { return engine_api_get_stats_ref(e)->eq_analyzer_main; }

// Centre frequency (Hz) of each of the 40 bands of an analyzer's mel bank; 0 for bands the
// sample rate cannot hold.
inline std::vector<float> band_centres(const eq_analyzer_state* an)
{
    std::vector<float> c(EQ_ANALYZER_BANDS, 0.0f);
    for (int k = 0; k < an->mel_bank->band_count && k < EQ_ANALYZER_BANDS; ++k)
        c[static_cast<size_t>(k)] = mel_banks_get_center_freq_of_array_index(an->mel_bank, k);
    return c;
}

}  // namespace eq_pass
