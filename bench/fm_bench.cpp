/*
 * Times FM voices on two levels: bare voices called directly for one hop, and a whole resynthesis
 * hop that runs a preset's group of them. Both benchmarks take their operator settings from one
 * helper and call the voices' update check before the timed loop, so the loop measures steady
 * per-hop work. In the resynthesis benchmark a hand-filled voiced frame stands in for the
 * analyzer's output, and its arrays belong to local vectors that must outlive the loop.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "synths/fm_voice.h"
#include "vocoder/analysis_frame.h"
#include "vocoder/inverse_fft_synthesis.h"
#include "vocoder/lf_synth.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/setup.h"
#include "vocoder/synthesis.h"
#include "vocoder/tesmar_preset_loader.h"
#include "vocoder/window.h"

namespace {

// FM settings that keep every operator of every architecture busy: a bell-like mix of ratios,
// indices and feedback, with the LFO on the indices.
void fill_params(glottal_synth_params* p, int arch)
{
    // Clears the whole struct, so fields not set below are zero whatever the caller's struct held
    // before.
    std::memset(p, 0, sizeof *p);
    p->glottalSynthType = 12;
    p->targetF0 = 220.0f;
    p->levelDb = -12.0f;
    p->fm.fmArchType = arch;
    // Taken as multiples of the 220 Hz target these are 220, 660, 440, 221.1 and 110 Hz; the 1.005
    // sits just off the first ratio.
    const float muls[5] = {1.0f, 3.0f, 2.0f, 1.005f, 0.5f};
    for (int n = 0; n < 5; ++n) {
        fm_operator_params& op = p->fm.operators[n];
        op.tuningType = F0_MUL;
        op.f0Mul = muls[n];
        op.modIndex = 2.0f;
        op.feedbackIndex = 0.1f;
        op.ampOutDb = -6.0f;
        op.lfoMulModIndex = 0.5f;
        op.lfoMulFb = 0.05f;
    }
}

// One voiced hop (the standard setup's hop at 48 kHz) of `voices` FM voices, each with the LFO
// step the synthesizer makes per hop. Arguments: architecture, voices.
void BM_FmVoiceHop(benchmark::State& state)
{
    const int arch = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    setup* s = setup_builder_get_standard_setup(48000);
    if (!s) {
        state.SkipWithError("no setup");
        return;
    }
    const int hop = s->hop;
    std::vector<fm_voice_state*> voices;
    // Sized up front and never grown, so the addresses passed to the voices stay valid through the
    // loop.
    std::vector<glottal_synth_params> params(static_cast<size_t>(count));
    for (int v = 0; v < count; ++v) {
        fm_voice_state* fm = fm_voice_init(48000, s->frame_len);
        if (!fm) {
            state.SkipWithError("no voice");
            return;
        }
        fill_params(&params[static_cast<size_t>(v)], arch);
        // Must follow fill_params, which resets the target to 220 Hz. Voice 0 stays at 220 Hz,
        // voice 1 gets 275 Hz and voice 7 gets 605 Hz.
        params[static_cast<size_t>(v)].targetF0 = 220.0f * (1.0f + 0.25f * static_cast<float>(v));
        fm_voice_state_update_check(fm, &params[static_cast<size_t>(v)]);
        voices.push_back(fm);
    }
    std::vector<float> out(static_cast<size_t>(s->frame_len));
    int tick = 0;
    for (auto _ : state) {
        // Runs 1, 2 up to 99, then 0 again; the voices of one hop share the same tick.
        tick = (tick + 1) % 100;
        for (int v = 0; v < count; ++v) {
            fm_voice_set_timing_info(voices[static_cast<size_t>(v)], 0, tick, hop);
            fm_voice_process(voices[static_cast<size_t>(v)], &params[static_cast<size_t>(v)], out.data(), hop);
        }
        benchmark::DoNotOptimize(out.data());
    }
    for (fm_voice_state* fm : voices)
        fm_voice_destroy(fm);
    std::free(s);
}

// One voiced hop of one group of FM voices through the resynthesis at 48 kHz: the voices (their
// architectures in turn, 4 first), the mix and the vocal-tract filter (the frame's own).
void BM_FmSynthesisHop(benchmark::State& state)
{
    const int voices = static_cast<int>(state.range(0));
    setup* s = setup_builder_get_standard_setup(48000);
    // Each step is tried only if what it needs exists, so a failure anywhere leaves syn null and
    // the single check below covers the whole chain.
    window_state* ws = s ? window_init(s) : nullptr;
    pitch_correction_state* pc = s ? pitch_correction_init(s) : nullptr;
    synthesis_state* syn = ws && pc ? synthesis_init(s, pc, ws) : nullptr;
    tesmar_preset* preset = tesmar_preset_init();
    if (!syn || !preset) {
        state.SkipWithError("no synthesis");
        return;
    }
    const int n = s->frame_len;
    // With a frame of 1024 samples the spectrum holds 2050 floats, that is 1025 interleaved real
    // and imaginary pairs, and the magnitudes hold 2048.
    std::vector<float> envelope(static_cast<size_t>(n / 2), -30.0f), magnitude(static_cast<size_t>(2 * n), -50.0f),
        spectrum(static_cast<size_t>(2 * n + 2), 0.0f), samples(static_cast<size_t>(n), 0.0f),
        applied_nr(static_cast<size_t>(n), 0.0f), vtf(static_cast<size_t>(n / 2)), glottal(static_cast<size_t>(s->span)),
        left(static_cast<size_t>(n)), right(static_cast<size_t>(n));
    // A ripple of ±6 on a slope of -0.01 per bin, so the filter is not flat: bin 0 gets 0 and bin
    // 31 about 5.7.
    for (int i = 0; i < n / 2; ++i)
        vtf[static_cast<size_t>(i)] = 6.0f * std::sin(0.05f * static_cast<float>(i)) - 0.01f * static_cast<float>(i);
    analysis_frame fr{};
    fr.voiced = 1;
    fr.f0 = 220.0f;
    fr.rd = 1.2f;
    fr.level_db = -20.0f;
    fr.vco_hz = 5000.0f;
    fr.envelope = envelope.data();
    fr.magnitude_db = magnitude.data();
    fr.spectrum = spectrum.data();
    fr.frame = samples.data();
    fr.applied_nr = applied_nr.data();
    fr.vtf = vtf.data();
    fr.glottal_signal = glottal.data();
    // The single peak sits at 220 Hz to agree with f0.
    fr.peak_count = 1;
    fr.peaks[0] = {220.0f, -20.0f, 1.0f, 0.0f};
    preset->numVoices = voices;
    preset->group1->vtfAlterationAlgo = 1;
    for (int c = 0; c < voices; ++c) {
        voice* v = preset->voices[c];
        v->synthesisType = SYNTH_TYPE_GLOTTAL;
        v->effectiveClampFactor = 1.0f;
        v->effectiveAttackTime = 0.05f;
        v->skipNoise = 1;
        for (float& q : v->sequencer)
            q = 1.0f;
        v->scaledHarmony[0] = c;
        // Voice 0 gets architecture 4, voice 1 gets 5, and the count wraps to 0 at FM_ARCH_COUNT.
        fill_params(v->glottal, (4 + c) % FM_ARCH_COUNT);
        v->lfoFreq = 0.5f;
        // Slot c must be paired with voice c here, since the check is given that voice's
        // parameters.
        fm_voice_state_update_check(syn->glottal_synth->slots[c].fm, v->glottal);
    }
    synthesis_set_preset(syn, preset);
    for (auto _ : state) {
        // The hop order is control parameters, output, then the tracker flip. The frame stays the
        // same on every pass.
        synthesis_update_control_params(syn);
        synthesis_generate_output(syn, &fr, nullptr, nullptr, left.data(), right.data(), 0);
        inv_fft_flip_partial_tracker(syn->inv_fft);
        benchmark::DoNotOptimize(left.data());
    }
    // Torn down in reverse: the synthesis was given the preset, pitch correction, window and
    // setup, so it goes before them.
    synthesis_destroy(syn);
    tesmar_preset_destroy(preset);
    pitch_correction_destroy(pc);
    window_destroy(ws);
    std::free(s);
}

}  // namespace

BENCHMARK(BM_FmSynthesisHop)->ArgNames({"voices"})->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

// Each pair is architecture, then voice count. With no unit set, times print in nanoseconds,
// unlike the microseconds above.
BENCHMARK(BM_FmVoiceHop)
    ->ArgNames({"arch", "voices"})
    ->Args({0, 1})->Args({2, 1})->Args({3, 1})->Args({4, 1})->Args({5, 1})->Args({6, 1})
    ->Args({4, 8})->Args({6, 8});
