#pragma once
// The EQ analysis pass of the tools: a signal through a bare engine with its statistics in mode 0
// (the running EQ analyzer collects) and synthesis skipped, then the engine's 40-band correction
// estimate.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "vocoder/engine_api.h"
#include "vocoder/eq_analyzer.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/mel_banks.h"

namespace eq_pass {

// Runs x (mono, at the engine's rate) through the engine in blocks of its vector size. The
// statistics stay in mode 0 and synthesis stays skipped afterwards.
inline void analyse(engine_api_state* e, const std::vector<float>& x)
{
    engine_api_set_processing_mode(e, LTS_MODE_MAIN_EQ);
    engine_api_set_skip_synthesis(e, 1);
    const size_t block = static_cast<size_t>(engine_api_get_current_buffer_size(e));
    std::vector<float> in(block), left(block), right(block);
    for (size_t pos = 0; pos < x.size(); pos += block) {
        const size_t n = std::min(block, x.size() - pos);
        std::copy(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos + n), in.begin());
        engine_api_process(e, in.data(), left.data(), right.data(), static_cast<int>(n));
    }
}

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
