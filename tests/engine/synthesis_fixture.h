#pragma once
// Test rigs for the resynthesis: a hand-built analysis frame rendered hop by hop through the
// output ring's overlap-add (Rig), and the analyzer, pitch correction and resynthesis driven over
// an input signal as the per-block flow drives them, one hop per chunk (Chain).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../../tools/lumora-analyze/analysis_run.h"
#include "engine_test_util.h"
#include "support/python.h"
#include "vocoder/inverse_fft_synthesis.h"
#include "vocoder/kesh_util.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/ring_buffer.h"
#include "vocoder/setup.h"
#include "vocoder/synthesis.h"
#include "vocoder/tesmar_preset_loader.h"
#include "vocoder/window.h"

namespace synth_test {

inline setup* make_setup(int rate, int overlap = 2) { return engine_test::make_setup(rate, 512, overlap); }

// A voice that renders plainly: every step of the sequencer on, flat EQs, centred, no vibrato,
// no noise, the sung pitch (no scale is set on the corrector).
inline void plain_voice(voice* v, int type, int group = 0)
{
    v->synthesisType = type;
    v->resynthesisGroup = group;
    v->maxSinusoids = 64;
    v->unvoicedGainDb = 0.0f;
    v->hiPassNoiseGainDb = 0.0f;
    v->voiceAdjustmentDb = 0.0f;
    v->effectiveClampFactor = 1.0f;
    v->effectiveAttackTime = 0.001f;
    v->vibratoStrategy = 0;
    v->formantStrategy = 0;
    v->frequencyStrategy = 0;
    v->noiseShiftAmount = 0.0f;
    v->skipNoise = 1;
    for (float& s : v->sequencer)
        s = 1.0f;
    for (int& h : v->harmony)
        h = 0;
    for (int& h : v->scaledHarmony)
        h = 0;
    v->spectralEqType = 0;
    v->eqSpeed = 0.0f;
    for (float& e : v->eq)
        e = 0.0f;
    v->panningType = 0;
    v->panLfoSpeed = 0.0f;
    for (float& p : v->panData)
        p = 0.5f;
    for (float& h : v->harmonicEq)
        h = 0.0f;
    v->eqLfoPhase = v->eqLfoValue = v->panLfoPhase = v->panLfoValue = 0.0f;
    v->vibratoTime = 0.0f;
}

// Amplitude of the component at f Hz: Hann-weighted projection over the whole signal.
inline double amplitude_at(const std::vector<float>& x, double f, int rate, size_t from = 0)
{
    const size_t n = x.size() - from;
    std::complex<double> acc = 0.0;
    double wsum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n));
        acc += w * static_cast<double>(x[from + i]) * std::polar(1.0, -2.0 * M_PI * f * static_cast<double>(i) / rate);
        wsum += w;
    }
    return 2.0 * std::abs(acc) / wsum;
}

inline double db(double a) { return 20.0 * std::log10(a); }

inline std::string as_text(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX)
{
    std::ostringstream o;
    o.precision(9);
    for (size_t i = from; i < x.size() && i < to; ++i)
        o << x[i] << "\n";
    return o.str();
}

inline std::vector<double> numbers(const std::string& text)
{
    std::istringstream in(text);
    std::vector<double> v;
    double d;
    while (in >> d)
        v.push_back(d);
    return v;
}

// Praat's pitch and first two formants of a mono signal (tests/engine/praat_ref.py).
struct Measured {
    std::vector<std::pair<double, double>> pitch;               // time, Hz
    std::vector<std::tuple<double, double, double>> formants;  // time, F1, F2
};

inline Measured praat_measure(const std::vector<float>& x, int rate)
{
    Measured m;
    std::istringstream in(
        lumora_test::run_python("tests/engine/praat_ref.py", "measure " + std::to_string(rate), as_text(x)));
    std::string tag;
    while (in >> tag) {
        double t, a, b;
        if (tag == "p" && in >> t >> a)
            m.pitch.emplace_back(t, a);
        else if (tag == "f" && in >> t >> a >> b)
            m.formants.emplace_back(t, a, b);
    }
    return m;
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

struct Rig {
    setup* s = nullptr;
    window_state* ws = nullptr;
    pitch_correction_state* pc = nullptr;
    synthesis_state* syn = nullptr;
    ring_buffer_state* rb = nullptr;
    tesmar_preset* preset = nullptr;
    analysis_frame fr{};
    std::vector<float> envelope, magnitude, spectrum, samples, applied_nr;

    explicit Rig(int rate = 48000, int overlap = 2)
    {
        s = make_setup(rate, overlap);
        ws = window_init(s);
        pc = pitch_correction_init(s);
        syn = synthesis_init(s, pc, ws);
        rb = ring_buffer_init(s);
        preset = tesmar_preset_init();
        const size_t n = static_cast<size_t>(s->frame_len);
        envelope.assign(n / 2, 0.0f);
        magnitude.assign(2 * n, -120.0f);
        spectrum.assign(2 * n + 2, 0.0f);
        for (size_t k = 0; k <= n; ++k)
            set_phase(k, 0.0f);
        fr.envelope = envelope.data();
        fr.magnitude_db = magnitude.data();
        fr.spectrum = spectrum.data();
        samples.assign(n, 0.0f);  // the hop's input frame, for the time-domain voices
        applied_nr.assign(n, 0.0f);
        fr.frame = samples.data();
        fr.applied_nr = applied_nr.data();
        fr.voiced = 1;
        fr.f0 = 200.0f;
        fr.vco_hz = 8000.0f;
        preset->numVoices = 1;
        preset->presetScaleLength = 7;
        for (voice* v : preset->voices)
            plain_voice(v, SYNTH_TYPE_PARTIALS);
        synthesis_set_preset(syn, preset);
    }
    ~Rig()
    {
        synthesis_destroy(syn);
        ring_buffer_destroy(rb);
        pitch_correction_destroy(pc);
        window_destroy(ws);
        tesmar_preset_destroy(preset);
        std::free(s);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    bool ok() const { return s && ws && pc && syn && rb && preset; }
    voice* v(int c) { return preset->voices[c]; }
    int hop() const { return s->hop; }

    // Bin k of the frame's spectrum: unit length at angle phi.
    void set_phase(size_t k, float phi)
    {
        spectrum[2 * k] = std::cos(phi);
        spectrum[2 * k + 1] = std::sin(phi);
    }

    void use_voices(int n)
    {
        preset->numVoices = n;
        synthesis_set_preset(syn, preset);
    }

    // One steady peak at f Hz and level dB on a flat envelope.
    void one_peak(float f, float level_db, float phase0 = 0.0f)
    {
        fr.f0 = f;
        fr.peak_count = 1;
        fr.peaks[0] = {f, level_db, 1.0f, phase0};
    }

    // Renders `hops` hops of a group through the ring's overlap-add; appends h samples per hop.
    void render(int hops, std::vector<float>& left, std::vector<float>& right, int group = 0)
    {
        const int h = s->hop;
        const size_t at = left.size();
        const size_t n = static_cast<size_t>(std::max(0, hops * h));
        left.resize(at + n);
        right.resize(at + n);
        for (int k = 0; k < hops; ++k) {
            synthesis_update_control_params(syn);
            synthesis_generate_output(syn, &fr, nullptr, nullptr, ring_buffer_get_output_buffer_left(rb, group),
                                      ring_buffer_get_output_buffer_right(rb, group), group);
            ring_buffer_overlap_add_and_write(rb, 0, group);
            ring_buffer_update_output_write_state(rb, h);
            inv_fft_flip_partial_tracker(syn->inv_fft);
            ring_buffer_write_output(rb, left.data() + at + k * h, right.data() + at + k * h, h, group);
            ring_buffer_increment_output_read_index(rb, h);
        }
    }

    // One frame of a group, straight from synthesis_generate_output (no overlap-add).
    void frame(std::vector<float>& left, std::vector<float>& right, int group = 0)
    {
        left.assign(static_cast<size_t>(s->frame_len), 0.0f);
        right.assign(static_cast<size_t>(s->frame_len), 0.0f);
        synthesis_generate_output(syn, &fr, nullptr, nullptr, left.data(), right.data(), group);
    }
};

// The analysis path, the pitch corrector and the resynthesis as the per-block flow runs them, one
// hop per chunk, group 1 only.
struct Chain {
    analysis_run::Engine e;
    pitch_correction_state* pc = nullptr;
    synthesis_state* syn = nullptr;
    tesmar_preset* preset = nullptr;
    int voiced_hops = 0;
    int hops = 0;
    std::function<void(const analysis_frame*)> after_hop;  // called after each rendered hop

    explicit Chain(int rate) : e(rate)
    {
        if (!e.ok())
            return;
        pc = pitch_correction_init(e.s);
        syn = synthesis_init(e.s, pc, e.an->windows);
        preset = tesmar_preset_init();
        preset->numVoices = 1;
        preset->presetScaleLength = 7;
        for (voice* v : preset->voices)
            plain_voice(v, SYNTH_TYPE_PARTIALS);
        synthesis_set_preset(syn, preset);
    }
    ~Chain()
    {
        if (syn)
            synthesis_destroy(syn);
        if (pc)
            pitch_correction_destroy(pc);
        if (preset)
            tesmar_preset_destroy(preset);
    }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    bool ok() const { return e.ok() && pc && syn && preset; }
    voice* v(int c) { return preset->voices[c]; }

    void set_scale(int scale, int key)
    {
        pitch_correction_set_scale(pc, all_scales[scale].intervals, all_scales[scale].size);
        pitch_correction_set_key(pc, all_keys[key].pitch_class);
        synthesis_resize_harmonization_matrix(syn, all_scales[scale].size);
    }

    // Runs x through; returns the left and right output (as long as x, delayed by hop/2).
    void run(const std::vector<float>& x, std::vector<float>& left, std::vector<float>& right)
    {
        const int h = e.s->hop;
        left.assign(x.size(), 0.0f);
        right.assign(x.size(), 0.0f);
        ring_buffer_state* rb = e.rb;
        for (size_t pos = 0; pos + static_cast<size_t>(h) <= x.size(); pos += static_cast<size_t>(h)) {
            synthesis_set_tick(syn, 0, 0);
            if (analysis_frame* fr = e.feed(x.data() + pos, h)) {
                ++hops;
                synthesis_update_control_params(syn);
                pitch_correction_decay_evidence(pc, fr->voiced != 0);
                if (fr->voiced) {
                    ++voiced_hops;
                    pitch_correction_candidate_weighting(pc, fr->onset != 0, freq_to_midi(fr->f0));
                }
                synthesis_generate_output(syn, fr, nullptr, nullptr, ring_buffer_get_output_buffer_left(rb, 0),
                                          ring_buffer_get_output_buffer_right(rb, 0), 0);
                ring_buffer_overlap_add_and_write(rb, 0, 0);
                ring_buffer_update_output_write_state(rb, h);
                inv_fft_flip_partial_tracker(syn->inv_fft);
                if (after_hop)
                    after_hop(fr);
            }
            ring_buffer_write_output(rb, left.data() + pos, right.data() + pos, h, 0);
            ring_buffer_increment_output_read_index(rb, h);
        }
    }
};

}  // namespace synth_test
