#pragma once
// Fixtures for the spectral analysis tests: a setup with its windows, an analysis frame with every
// array allocated, and the hop's log-magnitude and phase spectrum made the way the analysis makes
// it (periodic Hann window, polar FFT of fft_len points, DC bin from the window sum, dB minus the
// window's normaliser with a −120 floor, magnitudes mirrored, entry fft_len/2 zero).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "kit/fft.h"
#include "vocoder/analysis_frame.h"
#include "vocoder/kesh_util.h"
#include "vocoder/setup.h"
#include "vocoder/window.h"

namespace spectral_test {

struct Engine {
    setup* s = nullptr;
    window_state* ws = nullptr;
    std::unique_ptr<kit::FFT> fft;
    std::vector<float> work_mag, work_phase;

    explicit Engine(int rate, int overlap = 2)
    {
        s = engine_test::make_setup(rate, 512, overlap);
        if (!s)
            return;
        ws = window_init(s);
        fft.reset(kit::FFT::create(s->log2_fft_len));
        work_mag.assign(s->fft_len, 0.0f);
        work_phase.assign(s->fft_len, 0.0f);
    }
    ~Engine()
    {
        if (ws)
            window_destroy(ws);
        std::free(s);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // frame_len samples x through the Hann window into work_mag, zero-padded to fft_len; returns
    // the windowed sum.
    float windowed_into_work(const float* x)
    {
        std::vector<float>& t = work_mag;
        std::fill(t.begin(), t.end(), 0.0f);
        float sum = 0.0f;
        for (int i = 0; i < s->frame_len; ++i) {
            t[i] = x[i] * ws->hann[i];
            sum += t[i];
        }
        return sum;
    }

    // The frame's complex spectrum of frame_len samples x (fft_len + 2 values): Hann window, plain
    // real FFT, bin 0 the windowed sum (a zero sum as −0).
    void complex_spectrum(const float* x, float* spectrum)
    {
        const float sum = windowed_into_work(x);
        fft->forward_r2c(work_mag.data(), spectrum);
        spectrum[0] = sum > 0.0f ? sum : -std::fabs(sum);
        spectrum[1] = 0.0f;
    }

    // The hop's spectrum of frame_len samples x into magnitude and phase (fft_len values each).
    // Returns the window's dB normaliser.
    float log_mag_and_phase(const float* x, float* magnitude, float* phase)
    {
        const int m = s->fft_len;
        const float sum = windowed_into_work(x);
        const std::vector<float>& t = work_mag;
        const float normaliser = ws->hann_normalizer;
        for (int i = 0; i < m / 2; ++i) {
            magnitude[i] = t[2 * i];
            phase[i] = t[2 * i + 1];
        }
        fft->polar_forward(magnitude, phase);
        magnitude[0] = std::fabs(2.0f * sum);
        phase[0] = sum > 0.0f ? 0.0f : static_cast<float>(M_PI);
        for (int i = 0; i < m / 2; ++i) {
            const float db = 20.0f * std::log10(magnitude[i]) - normaliser;
            magnitude[i] = (std::isfinite(db) && db >= -120.0f) ? db : -120.0f;
        }
        for (int i = m / 2; i < m; ++i)
            phase[i] = 0.0f;
        for (int k = 1; k < m / 2; ++k)
            magnitude[m - k] = magnitude[k];
        magnitude[m / 2] = 0.0f;
        return normaliser;
    }
};

// An analysis frame whose arrays live in vectors sized exactly as the analysis allocates them.
struct Frame {
    analysis_frame f{};
    std::vector<float> envelope, vtf, vtf_smoothed, frame, long_frame, magnitude_db, spectrum, comb_strength,
        glottal_signal, envelope_minus_lip, applied_nr;
    std::vector<float> phase;  // the phase array the two-step peak search reads (not part of the frame)

    explicit Frame(const setup* s)
    {
        const int n = s->frame_len;
        envelope.assign(n / 2, 0.0f);
        vtf.assign(n / 2, 0.0f);
        vtf_smoothed.assign(n / 2, 0.0f);
        frame.assign(n, 0.0f);
        long_frame.assign(s->span, 0.0f);
        magnitude_db.assign(s->fft_len, 0.0f);
        spectrum.assign(s->fft_len + 2, 0.0f);
        phase.assign(s->fft_len, 0.0f);
        comb_strength.assign(n, 0.0f);
        glottal_signal.assign(s->span, 0.0f);
        envelope_minus_lip.assign(n / 2, 0.0f);
        applied_nr.assign(n, 0.0f);
        f.envelope = envelope.data();
        f.vtf = vtf.data();
        f.vtf_smoothed = vtf_smoothed.data();
        f.frame = frame.data();
        f.long_frame = long_frame.data();
        f.magnitude_db = magnitude_db.data();
        f.spectrum = spectrum.data();
        f.comb_strength = comb_strength.data();
        f.glottal_signal = glottal_signal.data();
        f.envelope_minus_lip = envelope_minus_lip.data();
        f.applied_nr = applied_nr.data();
        f.f0 = ANALYSIS_START_F0;
        f.previous_f0 = ANALYSIS_START_F0;
        f.first_mark = ANALYSIS_PITCH_MARK_CENTRE;
        f.end_mark = ANALYSIS_PITCH_MARK_CENTRE;
    }
    analysis_frame* operator->() { return &f; }
    analysis_frame* get() { return &f; }
};

// Whitespace-separated floats of one line.
inline std::vector<double> parse_numbers(const std::string& line)
{
    std::istringstream in(line);
    std::vector<double> v;
    double x;
    while (in >> x)
        v.push_back(x);
    return v;
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

}  // namespace spectral_test
