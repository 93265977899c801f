#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "vocoder/analysis_frame.h"
#include "vocoder/inverse_fft_synthesis.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/ring_buffer.h"
#include "vocoder/setup.h"
#include "vocoder/synthesis.h"
#include "vocoder/tesmar_preset_loader.h"
#include "vocoder/window.h"

namespace {

// One voiced hop of one group with voices of the given type: control update, the voices (partials
// from 40 peaks, vocoder harmonics of 180 Hz, noise over the whole band, or the time-domain shifter
// reading a 180 Hz tone at the tuned pitch and correcting its formants), their noise components and
// the conversion of the group's spectra to frames. Glottal voices render LF pulses and filter them
// (lf_synth_bench has them with a full frame). Third argument: the rate (48 kHz by default).
void BM_SynthesisHop(benchmark::State& state)
{
    const int type = static_cast<int>(state.range(0));
    const int voices = static_cast<int>(state.range(1));
    const int rate = state.range(2) ? static_cast<int>(state.range(2)) : 48000;
    const bool centred = state.range(3) != 0;
    setup* s = setup_builder_get_standard_setup(rate);
    window_state* ws = s ? window_init(s) : nullptr;
    pitch_correction_state* pc = s ? pitch_correction_init(s) : nullptr;
    synthesis_state* syn = ws && pc ? synthesis_init(s, pc, ws) : nullptr;
    tesmar_preset* preset = tesmar_preset_init();
    if (!syn || !preset) {
        state.SkipWithError("no synthesis");
        return;
    }
    pitch_correction_set_scale(pc, all_scales[0].intervals, all_scales[0].size);
    const int n = s->frame_len;
    std::vector<float> envelope(static_cast<size_t>(n / 2)), magnitude(static_cast<size_t>(2 * n)),
        spectrum(static_cast<size_t>(2 * n + 2)), left(static_cast<size_t>(n)), right(static_cast<size_t>(n)),
        samples(static_cast<size_t>(n)), applied_nr(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        samples[static_cast<size_t>(i)] = 0.3f * std::sin(2.0f * 3.14159265f * 180.0f * static_cast<float>(i) / rate);
    for (int i = 0; i < n / 2; ++i)
        envelope[static_cast<size_t>(i)] = -30.0f - 0.05f * static_cast<float>(i);
    for (int i = 0; i < 2 * n; ++i) {
        magnitude[static_cast<size_t>(i)] = -50.0f - 0.02f * static_cast<float>(i % n);
    }
    for (int k = 0; k <= n; ++k) {
        const float phi = std::fmod(0.37f * static_cast<float>(k), 6.28f);
        spectrum[static_cast<size_t>(2 * k)] = std::cos(phi);
        spectrum[static_cast<size_t>(2 * k + 1)] = std::sin(phi);
    }
    analysis_frame fr{};
    fr.voiced = 1;
    fr.f0 = 180.0f;
    fr.vco_hz = 5000.0f;
    fr.envelope = envelope.data();
    fr.magnitude_db = magnitude.data();
    fr.spectrum = spectrum.data();
    fr.frame = samples.data();
    fr.applied_nr = applied_nr.data();
    fr.peak_count = 40;
    for (int k = 0; k < 40; ++k)
        fr.peaks[k] = {180.0f * static_cast<float>(k + 1), -30.0f - k, static_cast<float>(k + 1), 0.1f * k};
    preset->numVoices = voices;
    for (int c = 0; c < voices; ++c) {
        voice* v = preset->voices[c];
        v->synthesisType = type;
        v->maxSinusoids = 64;
        v->effectiveClampFactor = 1.0f;
        v->effectiveAttackTime = 0.05f;
        v->panningType = centred ? 0 : 1;
        v->spectralEqType = 1;
        v->eqSpeed = 2.0f;
        v->eqAmount = 3.0f;
        for (float& q : v->sequencer)
            q = 1.0f;
        for (float& p : v->panData)
            p = centred ? 0.5f : 0.3f;
        v->scaledHarmony[0] = c;
    }
    synthesis_set_preset(syn, preset);
    for (auto _ : state) {
        synthesis_update_control_params(syn);
        synthesis_generate_output(syn, &fr, nullptr, nullptr, left.data(), right.data(), 0);
        inv_fft_flip_partial_tracker(syn->inv_fft);
        benchmark::DoNotOptimize(left.data());
    }
    synthesis_destroy(syn);
    tesmar_preset_destroy(preset);
    pitch_correction_destroy(pc);
    window_destroy(ws);
    std::free(s);
}

}  // namespace

// Arguments: voice type (0 partials, 1 vocoder, 2 time-domain, 3 noise only, 4 glottal), voices,
// rate (0: 48 kHz), centred (1: every voice in the centre, as a lead correction has it; 0: panned
// per band).
BENCHMARK(BM_SynthesisHop)
    ->ArgNames({"type", "voices", "rate", "centred"})
    ->Args({0, 1, 0, 0})
    ->Args({0, 1, 0, 1})
    ->Args({1, 1, 0, 0})
    ->Args({3, 1, 0, 0})
    ->Args({3, 1, 0, 1})
    ->Args({4, 1, 0, 0})
    ->Args({0, 8, 0, 0})
    ->Args({1, 8, 0, 0})
    ->Args({2, 1, 44100, 0})
    ->Args({2, 8, 44100, 0})
    ->Args({2, 1, 48000, 0})
    ->Args({2, 8, 48000, 0})
    ->Unit(benchmark::kMicrosecond);

namespace {

// The ring buffer's share of one hop of the flow at 48 kHz, blocks of 256: two chunks of input
// (with the frame cut at the boundary), the overlap-add of both groups and both groups' output
// read back, at a place where the rings wrap every few hops.
void BM_RingBufferHop(benchmark::State& state)
{
    setup* s = setup_builder_get_standard_setup(48000);
    ring_buffer_state* rb = s ? ring_buffer_init(s) : nullptr;
    if (!rb) {
        state.SkipWithError("no ring buffer");
        return;
    }
    const int chunk = 256;
    const int h = s->hop;
    std::vector<float> in(static_cast<size_t>(chunk)), l(static_cast<size_t>(chunk)), r(static_cast<size_t>(chunk));
    for (int i = 0; i < chunk; ++i)
        in[static_cast<size_t>(i)] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    for (int g = 0; g < 2; ++g)
        for (int i = 0; i < s->frame_len; ++i) {
            ring_buffer_get_output_buffer_left(rb, g)[i] = 0.1f;
            ring_buffer_get_output_buffer_right(rb, g)[i] = 0.1f;
        }
    for (auto _ : state) {
        for (int done = 0; done < h; done += chunk) {
            if (ring_buffer_process_input(rb, in.data(), chunk)) {
                ring_buffer_overlap_add_and_write(rb, 17, 0);
                ring_buffer_overlap_add_and_write(rb, 17, 1);
                ring_buffer_update_output_write_state(rb, h);
            }
            for (int g = 0; g < 2; ++g)
                ring_buffer_write_output(rb, l.data(), r.data(), chunk, g);
            ring_buffer_increment_output_read_index(rb, chunk);
        }
        benchmark::DoNotOptimize(l.data());
    }
    ring_buffer_destroy(rb);
    std::free(s);
}

}  // namespace

BENCHMARK(BM_RingBufferHop)->Unit(benchmark::kMicrosecond);
