/*
 * Sums harmonics into one stored cycle of a waveform and plays it at any frequency by stepping a
 * fractional position through it. The builders allocate, add cosines into the table, normalise,
 * then copy entry 0 behind the cycle, in that order. Playback and phase reset share the head kept
 * in the oscillator, so one block continues where the previous one stopped.
 */
#include "vocoder/oscillator.h"

#include <cmath>
#include <cstdlib>

namespace {

constexpr int kOscHarmonics = 50;
constexpr double kTwoPi = 2.0 * M_PI;

oscillator* make(int sample_rate, int length)
{
    if (length < 1 || sample_rate < 1)
        return nullptr;
    auto* o = static_cast<oscillator*>(std::calloc(1, sizeof(oscillator)));
    if (!o)
        return nullptr;
    // The zero fill matters: build_multiharmonic_osc adds onto the table without clearing it
    // first.
    o->table = static_cast<float*>(std::calloc(static_cast<size_t>(length) + 1, sizeof(float)));
    if (!o->table) {
        std::free(o);
        return nullptr;
    }
    o->length = length;
    o->sample_rate = static_cast<float>(sample_rate);
    o->entries_per_hz = static_cast<float>(length) / static_cast<float>(sample_rate);
    return o;
}

// Must follow normalize, which scales only the first length entries; a guard copied earlier would
// keep the unscaled value.
void set_guard(oscillator* o) { o->table[o->length] = o->table[0]; }

// A read position inside [0, length): a float that rounds up to length is the cycle's start.
float wrapped_head(double h, int length)
{
    const auto f = static_cast<float>(h);
    // The negated test also sends NaN to 0. A head equal to length would make oscillate read one
    // entry past the guard.
    return f >= static_cast<float>(length) || !(f >= 0.0f) ? 0.0f : f;
}

}  // namespace

void normalize(float* values, int count)
{
    float peak = 0.0f;
    for (int i = 0; i < count; ++i)
        peak = std::fabs(values[i]) > peak ? std::fabs(values[i]) : peak;
    // An infinite peak also leaves the values alone, since dividing by it would turn finite ones
    // into 0 and infinite ones into NaN.
    if (!(peak > 0.0f) || !std::isfinite(peak))
        return;
    for (int i = 0; i < count; ++i)
        values[i] /= peak;
}

void generate_harmonic_waveform(float* out, int length, int max_harmonic, int type, int sample_rate, float f0)
{
    if (!out || length < 1)
        return;
    for (int i = 0; i < length; ++i)
        out[i] = 0.0f;
    double power = 1.0, phase = 0.0;
    int step = 1;
    switch (type) {
    case OSC_COSINE:
        max_harmonic = 1;
        break;
    case OSC_SAWTOOTH:
        // With π added before each harmonic, k = 1 gets π/2 and k = 2 gets 3π/2, so the cosines
        // become sines of alternating sign.
        phase = -M_PI / 2.0;
        break;
    case OSC_ODD:
        step = 2;
        break;
    case OSC_TRIANGLE:
        power = 2.0;
        step = 2;
        break;
    case OSC_PULSE:
        power = 0.0;
        break;
    default:
        break;
    }
    const int nyquist = sample_rate / 2;
    // Accumulated in double: at 50 harmonics the phase reaches hundreds of radians per cycle.
    for (int k = 1; k <= max_harmonic; k += step) {
        // A harmonic exactly at the limit stays: length 64 at 48000 Hz gives f0 = 750, and k = 32
        // lands on 24000.
        if (static_cast<double>(k) * f0 > nyquist)
            break;
        if (type == OSC_SAWTOOTH)
            phase += M_PI;
        const double a = 1.0 / std::pow(static_cast<double>(k), power);
        const double w = kTwoPi / sample_rate * static_cast<double>(f0) * k;
        for (int i = 0; i < length; ++i)
            out[i] += static_cast<float>(a * std::cos(std::fmod(i * w + phase, kTwoPi)));
    }
    normalize(out, length);
}

oscillator* build_osc(int sample_rate, int length, int type)
{
    oscillator* o = make(sample_rate, length);
    if (!o)
        return nullptr;
    const float f0 = static_cast<float>(sample_rate) / static_cast<float>(length);
    generate_harmonic_waveform(o->table, length, kOscHarmonics, type, sample_rate, f0);
    set_guard(o);
    return o;
}

oscillator* build_multiharmonic_osc(int sample_rate, int length, int count, const float* amplitudes,
                                    const float* phases)
{
    oscillator* o = make(sample_rate, length);
    if (!o)
        return nullptr;
    for (int k = 1; amplitudes && k <= count; ++k) {
        const double a = amplitudes[k - 1];
        const double p = phases ? phases[k - 1] : 0.0;
        // The product starts from a double, so j * k is never formed as an int that could
        // overflow.
        for (int j = 0; j < length; ++j)
            o->table[j] += static_cast<float>(a * std::cos(kTwoPi * j * k / length + p));
    }
    normalize(o->table, length);
    set_guard(o);
    return o;
}

oscillator* build_multiharmonic_oscDB(int sample_rate, int length, int count, const float* levels_db)
{
    if (count < 0)
        count = 0;
    // The extra element keeps a count of 0 from requesting zero bytes, for which calloc may return
    // null and look like a failure.
    float* amplitudes = static_cast<float*>(std::calloc(static_cast<size_t>(count) + 1, sizeof(float)));
    if (!amplitudes)
        return nullptr;
    for (int k = 0; levels_db && k < count; ++k)
        amplitudes[k] = std::pow(10.0f, levels_db[k] / 20.0f);
    oscillator* o = build_multiharmonic_osc(sample_rate, length, levels_db ? count : 0, amplitudes, nullptr);
    std::free(amplitudes);
    return o;
}

void oscillator_destroy(oscillator* osc)
{
    if (!osc)
        return;
    std::free(osc->table);
    std::free(osc);
}

void oscillate(oscillator* osc, float* out, int count, float frequency_hz)
{
    if (!osc || !out)
        return;
    const double step = static_cast<double>(frequency_hz) * osc->entries_per_hz;
    if (!std::isfinite(step)) {
        for (int n = 0; n < count; ++n)
            out[n] = 0.0f;
        return;
    }
    const float* t = osc->table;
    const double length = osc->length;
    float head = osc->head;
    for (int n = 0; n < count; ++n) {
        // The head stays below length, so i + 1 reaches the guard at most. A head of 10.25 gives
        // 0.75 of entry 10 plus 0.25 of entry 11.
        const int i = static_cast<int>(head);
        out[n] = t[i] + (t[i + 1] - t[i]) * (head - static_cast<float>(i));
        // fmod bounds the wrap for any step; a negative position reflects at zero.
        head = wrapped_head(std::fabs(std::fmod(static_cast<double>(head) + step, length)), osc->length);
    }
    osc->head = head;
}

void oscillator_reset_head(oscillator* osc, float phase_rad)
{
    if (!osc || !std::isfinite(phase_rad))
        return;
    // fmod keeps the sign, hence the lift below: −π/2 becomes 3π/2, which is entry 1536 of a
    // 2048-entry table.
    double p = std::fmod(static_cast<double>(phase_rad), kTwoPi);
    if (p < 0.0)
        p += kTwoPi;
    osc->head = wrapped_head(p / kTwoPi * osc->length, osc->length);
}
