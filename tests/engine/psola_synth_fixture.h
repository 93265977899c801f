#pragma once
// A hand-built glottal source for the PSOLA synthesizer: a periodic pulse train (a smooth open
// phase and a sharp negative closure peak, period P samples), cut into analysis frames one hop
// apart with their pitch marks on the closure peaks, and a driver that renders hop by hop and
// collects the finished samples as the glottal voice synthesizer takes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <memory>
#include <vector>

#include "engine_test_util.h"
#include "vocoder/analysis_frame.h"
#include "vocoder/psola_synth.h"
#include "vocoder/setup.h"
#include "vocoder/tesmar_preset_loader.h"

namespace psola_test {

// One period of the source at phase u (0 … 1): open-phase bump, closure peak of −1 at u = 0.7.
inline double pulse_shape(double u)
{
    const double bump = 0.35 * std::sin(M_PI * std::min(u / 0.7, 1.0));
    const double closure = -std::exp(-std::pow((u - 0.7) / 0.03, 2.0));
    return bump + closure;
}

struct Source {
    double period;  // samples
    double at(double t) const
    {
        const double u = t / period - std::floor(t / period);
        return pulse_shape(u);
    }
    double mark_phase() const { return 0.7 * period; }
};

// Default glottal settings as the preset reader leaves them (every shaping key off).
inline glottal_synth_params plain_params(float target_hz, int slot = 0)
{
    glottal_synth_params g{};
    g.slot = slot;
    g.glottalSynthType = 9;
    g.targetF0 = target_hz;
    g.filteredDiffMul = 1.0f;
    g.subharmonicAmp = 1.0f;
    g.subharmonicOrder = 2;
    g.levelDb = -20.0f;
    return g;
}

// An analysis frame whose arrays the fixture owns; only what the synthesizer reads is filled.
struct Frame {
    analysis_frame f{};
    std::vector<float> glottal, long_frame;
    explicit Frame(int span) : glottal(span), long_frame(span)
    {
        f.glottal_signal = glottal.data();
        f.long_frame = long_frame.data();
    }
    // Frame k of the source: samples k·hop … k·hop + span, marks on the closure peaks.
    void fill(const Source& src, long k, int hop, float rate, bool onset)
    {
        const int span = static_cast<int>(glottal.size());
        const double t0 = static_cast<double>(k) * hop;
        for (int i = 0; i < span; ++i) {
            glottal[i] = static_cast<float>(src.at(t0 + i));
            long_frame[i] = glottal[i];
        }
        f.voiced = 1;
        f.onset = onset ? 1 : 0;
        f.f0 = static_cast<float>(rate / src.period);
        f.min_sample = -1.0f;  // the closure peak: pulses keep their own level
        int idx = ANALYSIS_PITCH_MARK_CENTRE - 8;
        f.first_mark = idx;
        double first = std::ceil((t0 - src.mark_phase()) / src.period) * src.period + src.mark_phase() - t0;
        for (double m = first; m < span && idx < ANALYSIS_PITCH_MARKS; m += src.period)
            f.pitch_marks[idx++] = static_cast<float>(m);
        f.end_mark = idx - 1;
    }
};

struct Synth {
    setup* s = nullptr;
    psola_synth_state* ps = nullptr;
    explicit Synth(int rate = 44100)
    {
        s = engine_test::make_setup(rate);
        ps = s ? psola_synth_create(s) : nullptr;
    }
    ~Synth()
    {
        if (ps)
            psola_synth_destroy(ps);
        std::free(s);
    }
    Synth(const Synth&) = delete;
    Synth& operator=(const Synth&) = delete;
};

// Renders `hops` hops of the source through one slot (onset on the first) and returns the finished
// stream: N samples from the onset hop, then hop samples per hop. Stream sample t lies at source
// sample hop + t.
inline std::vector<float> render(Synth& sy, const Source& src, glottal_synth_params& g, int hops,
                                 const std::function<void(long, Frame&)>& tweak = {})
{
    const setup* s = sy.s;
    Frame fr(s->span);
    std::vector<float> out;
    for (long k = 0; k < hops; ++k) {
        fr.fill(src, k, s->hop, static_cast<float>(s->sample_rate), k == 0);
        if (tweak)
            tweak(k, fr);
        g.resetFlag = fr.f.onset;
        psola_synthesize_voice_at_interval(sy.ps, &g, &fr.f);
        const float* o = psola_synth_get_output(sy.ps, g.slot);
        if (fr.f.onset)
            out.insert(out.end(), o, o + s->frame_len);
        else
            out.insert(out.end(), o + s->hop, o + 2 * s->hop);
    }
    return out;
}

// Positions of the local minima below `threshold` (one per lobe), refined to the lowest sample.
inline std::vector<size_t> negative_peaks(const std::vector<float>& y, float threshold, size_t from = 0)
{
    std::vector<size_t> p;
    for (size_t i = std::max<size_t>(from, 1); i + 1 < y.size(); ++i)
        if (y[i] < threshold && y[i] <= y[i - 1] && y[i] < y[i + 1])
            p.push_back(i);
    return p;
}

}  // namespace psola_test
