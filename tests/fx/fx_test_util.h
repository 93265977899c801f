#pragma once
// Signals and small helpers shared by the effect tests.
#include <cmath>
#include <cstdint>
#include <vector>

namespace fx_test {

constexpr double kPi = 3.14159265358979323846;

// Interleaved stereo: a sine on both channels.
inline std::vector<float> stereo_sine(unsigned frames, double freq, double rate, double amp)
{
    std::vector<float> x(2 * size_t(frames));
    for (unsigned i = 0; i < frames; ++i)
        x[2 * i] = x[2 * i + 1] = float(amp * std::sin(2.0 * kPi * freq * i / rate));
    return x;
}

// Interleaved stereo noise in −amp … amp, different on each channel, reproducible.
inline std::vector<float> stereo_noise(unsigned frames, double amp, uint32_t seed = 12345)
{
    std::vector<float> x(2 * size_t(frames));
    uint32_t s = seed;
    for (float& v : x) {
        s = s * 1664525u + 1013904223u;
        v = float(amp * (double(s >> 8) / double(1u << 24) * 2.0 - 1.0));
    }
    return x;
}

inline bool all_finite(const std::vector<float>& x)
{
    for (float v : x)
        if (!std::isfinite(v))
            return false;
    return true;
}

inline float peak(const float* x, size_t n)
{
    float m = 0.0f;
    for (size_t i = 0; i < n; ++i)
        m = std::fmax(m, std::fabs(x[i]));
    return m;
}

inline double db(double amp) { return 20.0 * std::log10(amp); }

// Runs `process(in, out, frames)` over a whole interleaved signal in blocks of `block` frames.
template <class Process>
std::vector<float> run_blocks(Process&& process, const std::vector<float>& in, unsigned block)
{
    std::vector<float> src = in, out(in.size(), 0.0f);
    const unsigned frames = unsigned(in.size() / 2);
    for (unsigned done = 0; done < frames; done += block) {
        const unsigned n = frames - done < block ? frames - done : block;
        process(src.data() + 2 * size_t(done), out.data() + 2 * size_t(done), n);
    }
    return out;
}

}  // namespace fx_test
