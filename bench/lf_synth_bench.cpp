/*
 * Times the LF glottal resynthesis at two scopes: a whole voiced hop for a given number of voices,
 * and the vocal-tract filter stage alone. Both benchmarks build a setup for the requested rate,
 * then a synthetic Frame sized from it, and feed that same frame to every iteration, so only the
 * synthesis state changes from hop to hop. Building and tearing down happen outside the timed
 * loops. The frame borrows nothing from the setup after construction, but the synthesis objects
 * are created from it, so it is freed last.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "vocoder/analysis_frame.h"
#include "vocoder/inverse_fft_synthesis.h"
#include "vocoder/lf_synth.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/setup.h"
#include "vocoder/synthesis.h"
#include "vocoder/tesmar_preset_loader.h"
#include "vocoder/window.h"

namespace {

// A voiced frame at 180 Hz with what glottal voices read: peaks, vocal-tract filter, glottal source.
struct Frame {
    std::vector<float> envelope, magnitude, spectrum, samples, applied_nr, vtf, glottal;
    // Value-initialised, so fields the constructor leaves alone stay zero or null.
    analysis_frame fr{};

    explicit Frame(const setup* s)
    {
        const int n = s->frame_len;
        envelope.assign(static_cast<size_t>(n / 2), -30.0f);
        magnitude.assign(static_cast<size_t>(2 * n), -50.0f);
        // Room for the n + 1 complex bins of a real transform of 2n points, two floats each.
        spectrum.assign(static_cast<size_t>(2 * n + 2), 0.0f);
        samples.assign(static_cast<size_t>(n), 0.0f);
        applied_nr.assign(static_cast<size_t>(n), 0.0f);
        vtf.resize(static_cast<size_t>(n / 2));
        glottal.resize(static_cast<size_t>(s->span));
        // A ripple of about 126 bins per cycle on a slope of -0.01 per bin, so the curve is not
        // flat: bin 100 gets 6 sin(5) - 1, about -6.75.
        for (int i = 0; i < n / 2; ++i)
            vtf[static_cast<size_t>(i)] = 6.0f * std::sin(0.05f * static_cast<float>(i)) - 0.01f * static_cast<float>(i);
        // A sine at the same 180 Hz as f0 below; at 44100 Hz one period is 245 samples.
        for (int i = 0; i < s->span; ++i)
            glottal[static_cast<size_t>(i)] = std::sin(2.0f * 3.14159265f * 180.0f * static_cast<float>(i) / s->sample_rate);
        fr.voiced = 1;
        fr.f0 = 180.0f;
        fr.rd = 1.2f;
        fr.level_db = -20.0f;
        fr.vco_hz = 5000.0f;
        // The frame points into this object's own vectors, so they must not be resized afterwards,
        // and a copied Frame would still point at the original's buffers.
        fr.envelope = envelope.data();
        fr.magnitude_db = magnitude.data();
        fr.spectrum = spectrum.data();
        fr.frame = samples.data();
        fr.applied_nr = applied_nr.data();
        fr.vtf = vtf.data();
        fr.glottal_signal = glottal.data();
        fr.peak_count = 1;
        fr.peaks[0] = {180.0f, -20.0f, 1.0f, 0.0f};
    }
};

// One voiced hop of one group of LF voices through the resynthesis: the voices' pulses, the mix,
// the vocal-tract filter (algorithm 0, formant shaping on) and the pan.
void BM_GlottalVoicesHop(benchmark::State& state)
{
    const int voices = static_cast<int>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    setup* s = setup_builder_get_standard_setup(rate);
    // Each step runs only if those before it succeeded, so a null syn stands for a failure
    // anywhere in the chain.
    window_state* ws = s ? window_init(s) : nullptr;
    pitch_correction_state* pc = s ? pitch_correction_init(s) : nullptr;
    synthesis_state* syn = ws && pc ? synthesis_init(s, pc, ws) : nullptr;
    tesmar_preset* preset = tesmar_preset_init();
    if (!syn || !preset) {
        state.SkipWithError("no synthesis");
        return;
    }
    Frame f(s);
    std::vector<float> left(static_cast<size_t>(s->frame_len)), right(static_cast<size_t>(s->frame_len));
    preset->numVoices = voices;
    preset->group1->vtfAlterationAlgo = 0;
    preset->group1->vtfMultiplier = 1.2f;
    preset->group1->formantExponential = 2.0f;
    preset->group1->highFreqSmoothing = 1000.0f;
    for (int c = 0; c < voices; ++c) {
        voice* v = preset->voices[c];
        v->synthesisType = SYNTH_TYPE_GLOTTAL;
        v->effectiveClampFactor = 1.0f;
        v->effectiveAttackTime = 0.05f;
        for (float& q : v->sequencer)
            q = 1.0f;
        // Gives each voice its own value, 0 to 7 with eight voices.
        v->scaledHarmony[0] = c;
        v->glottal->glottalSynthType = GLOTTAL_LF;
        v->glottal->glottalJitter = 0.01f;
        v->glottal->glottalShimmer = 0.1f;
        v->glottal->rdWiggle = 0.2f;
    }
    synthesis_set_preset(syn, preset);
    for (auto _ : state) {
        synthesis_update_control_params(syn);
        synthesis_generate_output(syn, &f.fr, nullptr, nullptr, left.data(), right.data(), 0);
        inv_fft_flip_partial_tracker(syn->inv_fft);
        benchmark::DoNotOptimize(left.data());
    }
    // The synthesis goes before the preset, pitch correction and window state it was given.
    synthesis_destroy(syn);
    tesmar_preset_destroy(preset);
    pitch_correction_destroy(pc);
    window_destroy(ws);
    std::free(s);
}

// The vocal-tract filter of one group on its own: window, transform, filter computation (algorithm
// 0), minimum-phase filtering and overlap-add.
void BM_GlottalFilter(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    setup* s = setup_builder_get_standard_setup(rate);
    lf_synth_state* lf = s ? lf_synth_init(s) : nullptr;
    if (!lf) {
        state.SkipWithError("no synthesizer");
        return;
    }
    Frame f(s);
    // Uses the hop benchmark's filter settings, so the two timings can be compared.
    resynth_group group{};
    group.vtfAlterationAlgo = 0;
    group.vtfMultiplier = 1.2f;
    group.formantExponential = 2.0f;
    group.highFreqSmoothing = 1000.0f;
    const int n = s->frame_len;
    std::vector<float> mix(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        mix[static_cast<size_t>(i)] = 0.1f * std::sin(0.03f * static_cast<float>(i));
    for (auto _ : state) {
        // Refilled on every pass because the filter is handed this buffer to work on; the copy of
        // n floats is part of the measured time.
        std::copy(mix.begin(), mix.end(), lf->sum);
        lf_synth_convolve_with_vtf(lf, &f.fr, nullptr, lf->sum, &group, 1);
        benchmark::DoNotOptimize(lf->sum);
    }
    lf_synth_destroy(lf);
    std::free(s);
}

}  // namespace

// Arguments: voices, rate.
BENCHMARK(BM_GlottalVoicesHop)
    ->ArgNames({"voices", "rate"})
    ->Args({1, 44100})
    ->Args({8, 44100})
    ->Args({1, 48000})
    ->Args({8, 48000})
    ->Unit(benchmark::kMicrosecond);

// The rate is the only argument here, hence range(0), whereas the hop benchmark reads it from
// range(1).
BENCHMARK(BM_GlottalFilter)->ArgNames({"rate"})->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond);
