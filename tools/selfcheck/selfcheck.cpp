// The engine's self-check: the FFT under the audio kit (forward + inverse round trip at every size),
// then a short render through the whole engine with a known pitch: a tone 30 cents sharp of A3,
// corrected in C chromatic at full strength, must come out finite, audible and at A3, by the
// engine's detector and by an autocorrelation of the output computed here.
#include <cmath>
#include <cstdio>
#include <vector>

#include "kit/denormals.h"
#include "kit/fft.h"
#include "vocoder/engine_api.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/setup.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Runs the same test at each supported size and prints every error, so a failing size does not
// hide the results of the sizes after it. Only a refused FFT ends the loop early.
bool check_fft_round_trip()
{
    bool ok = true;
    for (int log2n = kit::kFFTMinLog2; log2n <= kit::kFFTMaxLog2; ++log2n) {
        kit::FFT* fft = kit::FFT::create(log2n);
        if (!fft)
            return false;
        const int n = fft->size();
        std::vector<float> re(n / 2), im(n / 2), x(n);
        for (int i = 0; i < n; ++i)
            x[i] = std::sin(0.1f * i) + 0.25f * std::cos(1.3f * i);
        // The real signal goes in packed: even samples in re, odd samples in im, so n points need
        // two arrays of n/2.
        for (int k = 0; k < n / 2; ++k) {
            re[k] = x[2 * k];
            im[k] = x[2 * k + 1];
        }
        fft->real_forward(re.data(), im.data());
        fft->real_inverse(re.data(), im.data());
        double err = 0;
        for (int k = 0; k < n / 2; ++k) {
            // The forward and inverse pair leaves the signal scaled by 2n, 2048 at 1024 points, so
            // that factor is divided out before comparing.
            err = std::fmax(err, std::fabs(re[k] / (2.0 * n) - x[2 * k]));
            err = std::fmax(err, std::fabs(im[k] / (2.0 * n) - x[2 * k + 1]));
        }
        std::printf("  FFT %5d points: forward + inverse error %.2e\n", n, err);
        ok = ok && err < 1e-5;
        delete fft;
    }
    return ok;
}

// The period of x (Hz) by normalised autocorrelation between 100 and 500 Hz, refined by a
// parabola through the peak.
double autocorrelation_f0(const std::vector<float>& x, int rate)
{
    // Lags in samples: at 44100 Hz the scan runs from 88 (500 Hz) to 441 (100 Hz).
    const int lo = rate / 500, hi = rate / 100;
    const int n = static_cast<int>(x.size()) - hi;
    auto score = [&](int lag) {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (int i = 0; i < n; ++i) {
            xy += static_cast<double>(x[i]) * x[i + lag];
            xx += static_cast<double>(x[i]) * x[i];
            yy += static_cast<double>(x[i + lag]) * x[i + lag];
        }
        // Dividing by both energies keeps a fading tone from favouring some lags. Silence scores 0
        // instead of dividing by zero.
        return xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
    };
    int best = lo;
    // A later lag must beat this by more than 1e-9, so among equal scores the shortest lag stays.
    double best_score = -1.0;
    for (int lag = lo; lag <= hi; ++lag)
        if (const double s = score(lag); s > best_score + 1e-9) {
            best_score = s;
            best = lag;
        }
    const double a = score(best - 1), b = best_score, c = score(best + 1);
    const double curve = a - 2.0 * b + c;
    // The true period lies between whole lags: 220 Hz is 200.45 samples, and lag 200 alone would
    // read 220.5 Hz, about 4 cents off. With a = 0.90, b = 1.00 and c = 0.96 the curve is -0.14
    // and the peak moves by +0.21 towards c.
    const double lag = curve < 0.0 ? best + 0.5 * (a - c) / curve : best;
    return static_cast<double>(rate) / lag;
}

bool check_render()
{
    constexpr int rate = 44100, block = 512;
    setup_builder* b = setup_builder_init();
    if (!b)
        return false;
    setup_builder_set_sample_rate(b, rate);
    setup_builder_set_vector_size(b, block);
    setup_builder_set_overlap(b, 2);
    ::setup* s = setup_builder_build(b);
    setup_builder_free(b);
    // A refused setup and a refused engine both end as a null e, so one test below covers them.
    engine_api_state* e = s ? engine_api_init(s) : nullptr;
    if (!e) {
        std::printf("  render: no engine at %d Hz\n", rate);
        return false;
    }
    engine_api_set_key(e, &all_keys[0]);
    engine_api_set_scale(e, &all_scales[7]);  // chromatic: every semitone is a note
    engine_api_set_pitch_correction_strength(e, 1.0f);

    // One second of a harmonic tone 30 cents above A3 (220 Hz).
    const double f_in = 220.0 * std::pow(2.0, 30.0 / 1200.0);
    std::vector<float> in(rate), left(rate), right(rate);
    double phase = 0.0;
    for (float& v : in) {
        phase += f_in / rate;
        // Wrapping the phase to 0..1 keeps its precision over the whole second.
        phase -= std::floor(phase);
        double sum = 0.0;
        for (int h = 1; h <= 8; ++h)
            sum += std::sin(2.0 * kPi * h * phase) / h;
        v = static_cast<float>(0.25 * sum);
    }
    kit::set_no_denormals_for_thread();
    int code = 0;
    float detected = 0.0f;
    // Only full blocks are processed: 86 of 512 make 44032 samples, and the last 68 of the output
    // stay zero.
    for (int pos = 0; pos + block <= rate && code == 0; pos += block) {
        code = engine_api_process(e, in.data() + pos, left.data() + pos, right.data() + pos, block);
        detected = engine_api_get_pitch_in_midi(e);
    }
    engine_api_destroy(e);

    bool finite = true;
    double energy = 0.0;
    // The level and pitch are measured on the second half only, which leaves the engine's start
    // out of them.
    const std::vector<float> tail(left.begin() + rate / 2, left.end());
    for (float v : left)
        finite = finite && std::isfinite(v);
    for (float v : tail)
        energy += static_cast<double>(v) * v;
    const double rms = std::sqrt(energy / static_cast<double>(tail.size()));
    const double f_out = finite && rms > 0.0 ? autocorrelation_f0(tail, rate) : 0.0;
    // Without a measurable pitch the huge value makes the limit below fail.
    const double cents_out = f_out > 0.0 ? 1200.0 * std::log2(f_out / 220.0) : 1e9;
    // A3 is MIDI note 57 and 30 cents are 0.3 of a semitone, so a detected 57.32 gives +2 cents.
    const double cents_detected = 100.0 * (detected - (57.0 + 0.3));
    std::printf("  render: A3 + 30 cents in, C chromatic at full strength: engine code %d, output %s, rms %.3f\n",
                code, finite ? "finite" : "NOT FINITE", rms);
    std::printf("  render: input detected %+.1f cents from A3 + 30 (engine's detector); output at %.2f Hz, "
                "%+.1f cents from A3 (autocorrelation)\n",
                cents_detected, f_out, cents_out);
    return code == 0 && finite && rms > 0.01 && std::fabs(cents_detected) < 10.0 && std::fabs(cents_out) < 5.0;
}

}  // namespace

int main()
{
    std::printf("Tesmar Lumora engine self-check\n");
    // Both checks run before their results are combined, so a failed FFT check still gets a render
    // report.
    const bool fft_ok = check_fft_round_trip();
    const bool render_ok = check_render();
    const bool ok = fft_ok && render_ok;
    std::printf("%s\n", ok ? "self-check passed" : "self-check FAILED");
    return ok ? 0 : 1;
}
