#include "vocoder/lf_synth.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kit/fft.h"
#include "synths/fm_voice.h"
#include "vocoder/custom_fft_filter.h"
#include "vocoder/lf_model_tables.h"
#include "vocoder/log.h"
#include "vocoder/noise_reduction.h"
#include "vocoder/psola_synth.h"
#include "vocoder/tesmar_preset_loader.h"
#include "vocoder/window.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr float kToneHz = 400.0f;
constexpr float kToneAmplitude = 0.1f;

// Whisper table: segments of 1,024 noise samples at a hop of 512, each in a 2,048-point spectrum.
constexpr int kWhisperSegment = 1024;
constexpr int kWhisperHop = 512;
constexpr int kWhisperFft = 2048;
constexpr int kWhisperLog2Fft = 11;
constexpr float kWhisperScale = 0.1f;
constexpr uint32_t kWhisperSeed = 0x5eed1e55u;

constexpr bpf_point kCeiling[4] = {{0.0f, 12.0f}, {2000.0f, 12.0f}, {4000.0f, 7.0f}, {100000.0f, 7.0f}};
constexpr bpf_point kPostEqDefault[LF_POST_EQ_POINTS] = {
    {0.0f, -3.0f}, {500.0f, 2.0f}, {1000.0f, 2.0f}, {2000.0f, 0.0f}, {4000.0f, -2.0f}, {8000.0f, -6.0f}, {24000.0f, -10.0f},
};

float* alloc_floats(int n) { return static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float))); }

// The noise reduction's cut reaches the voices' filter as the cut of the input's harmonics, averaged
// over at least this width and over a whole number of harmonic spacings when the f0 lies in range
// (no f0: the width stands for the spacing).
constexpr float kNrCutWidthHz = 200.0f;
constexpr float kNrCutMinF0Hz = 40.0f;
constexpr float kNrCutMaxF0Hz = 2000.0f;

// out[i] = mean of in over width bins centred on bin i (each bin a unit step, read through the
// running sum in sum[0 … n]). At the ends the window slides inwards rather than shrinking, so that
// it still spans whole harmonic spacings. in and out may be the same array.
void box_average(const float* in, float* out, int n, float width, float* sum)
{
    sum[0] = 0.0f;
    for (int i = 0; i < n; ++i)
        sum[i + 1] = sum[i] + in[i];
    const float top = static_cast<float>(n);
    if (width > top)
        width = top;
    auto at = [sum, n, top](float x) {
        if (x >= top)
            return sum[n];
        const int k = static_cast<int>(x);
        return sum[k] + (x - static_cast<float>(k)) * (sum[k + 1] - sum[k]);
    };
    for (int i = 0; i < n; ++i) {
        float lo = static_cast<float>(i) + 0.5f - 0.5f * width;
        lo = lo < 0.0f ? 0.0f : (lo + width > top ? top - width : lo);
        out[i] = width > 1e-3f ? (at(lo + width) - at(lo)) / width : in[i];
    }
}

// out[i] = the largest of in over the width bins from i − width/2 (held to the array), in O(n)
// through the block-wise running maxima fwd and bwd. out may not be in.
void running_max(const float* in, float* out, int n, int width, float* fwd, float* bwd)
{
    if (width > n)
        width = n;
    if (width < 1)
        width = 1;
    for (int i = 0; i < n; ++i)
        fwd[i] = i % width == 0 ? in[i] : std::max(fwd[i - 1], in[i]);
    for (int i = n - 1; i >= 0; --i)
        bwd[i] = i == n - 1 || (i + 1) % width == 0 ? in[i] : std::max(bwd[i + 1], in[i]);
    for (int i = 0; i < n; ++i) {
        int lo = i - width / 2;
        lo = lo < 0 ? 0 : (lo + width > n ? n - width : lo);
        out[i] = std::max(bwd[lo], fwd[lo + width - 1]);
    }
}

void clear(float* x, int n) { std::memset(x, 0, sizeof(float) * static_cast<size_t>(n)); }

bool finite_positive(float x) { return std::isfinite(x) && x > 0.0f; }

void free_synth(lf_synth_state* lf)
{
    for (lf_synth_slot& slot : lf->slots) {
        std::free(slot.voice);
        std::free(slot.ring.data);
        std::free(slot.lf);
        if (slot.fm)
            fm_voice_destroy(slot.fm);
    }
    if (lf->whisper)
        whisper_destroy(lf->whisper);
    if (lf->psola)
        psola_synth_destroy(lf->psola);
    if (lf->filter)
        custom_fft_filter_destroy(lf->filter);
    if (lf->windows)
        window_destroy(lf->windows);
    delete lf->fft;
    std::free(lf->re);
    std::free(lf->im);
    std::free(lf->sum);
    std::free(lf->envelope);
    std::free(lf->vtf);
    std::free(lf->lip);
    std::free(lf->ceiling);
    std::free(lf->post_eq_lookup);
    std::free(lf->ola);
    std::free(lf->nr_cut_sum);
    std::free(lf->nr_cut);
    std::free(lf->nr_cut_fwd);
    std::free(lf->nr_cut_bwd);
    std::free(lf);
}

// Reshapes the peaks of the envelope between 300 Hz and 5 kHz in the VTF.
void shape_peaks(lf_synth_state* lf)
{
    const float bin_hz = lf->setup->frame_hz;
    const int e = lf->setup->frame_len / 2;
    const float* env = lf->envelope;
    const int first = static_cast<int>(300.0f / bin_hz) + 1;
    int last = static_cast<int>(5000.0f / bin_hz) - 2;
    if (last > e - 2)
        last = e - 2;
    for (int i = first; i <= last; ++i)
        if (env[i] > 0.0f && env[i] > env[i - 1] && env[i] > env[i + 1])
            process_formant_peak(lf, i);
}

// One flank of a formant peak: values between h and the peak a move along (b^p).
void reshape_flank(float* vtf, int from, int to, float a, float h, float p)
{
    if (a == h)
        return;
    const float span = a - h;
    for (int k = from; k < to; ++k) {
        const float b = (vtf[k] - h) / span;
        if (b >= 0.0f)
            vtf[k] = h + span * std::pow(b, p);
    }
}

}  // namespace

// ---- Random numbers -----------------------------------------------------------------------------

void lf_random_seed(lf_random* r, uint32_t seed) { r->state = seed != 0 ? seed : 0x9e3779b9u; }

float lf_random_uniform(lf_random* r)
{
    uint32_t x = r->state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    r->state = x;
    return static_cast<float>(x >> 8) * (1.0f / 16777216.0f);
}

// ---- LF pulse model -----------------------------------------------------------------------------

namespace {

// The low-pass of the oversampled train: a Blackman-windowed sinc cut at 0.45 of the output rate,
// summing to 1. Filled once; lf_init reads it first, so no audio thread fills it.
const float* lf_aa_taps()
{
    static const auto taps = [] {
        std::array<float, LF_AA_TAPS> h{};
        const double cut = 0.45 / LF_OVERSAMPLING;  // cycles per oversampled sample
        const double centre = 0.5 * (LF_AA_TAPS - 1);
        double sum = 0.0;
        for (int m = 0; m < LF_AA_TAPS; ++m) {
            const double x = m - centre;
            const double sinc = x == 0.0 ? 2.0 * cut : std::sin(kTwoPi * cut * x) / (kPi * x);
            const double w = 0.42 - 0.5 * std::cos(kTwoPi * m / (LF_AA_TAPS - 1)) +
                             0.08 * std::cos(2.0 * kTwoPi * m / (LF_AA_TAPS - 1));
            sum += sinc * w;
            h[static_cast<size_t>(m)] = static_cast<float>(sinc * w);
        }
        for (float& v : h)
            v = static_cast<float>(v / sum);
        return h;
    }();
    return taps.data();
}

inline float lf_value(const lf_state* lf, float phase, float r)
{
    if (phase <= lf->te)
        return lf->e0 * std::exp(lf->alpha * phase) * std::sin(lf->omega_g * phase);
    return (std::exp(-lf->epsilon * (phase - lf->te)) - lf->m) * r;
}

}  // namespace

float lf_clamp_rd(float rd)
{
    if (!(rd >= LF_RD_MIN))
        return LF_RD_MIN;  // also not-a-number
    return rd > LF_RD_MAX ? LF_RD_MAX : rd;
}

lf_state* lf_init(const setup* s)
{
    if (!s)
        return nullptr;
    auto* lf = static_cast<lf_state*>(std::calloc(1, sizeof(lf_state)));
    if (!lf)
        return nullptr;
    lf->sample_rate = static_cast<float>(s->sample_rate);
    lf->period = 0.005f;
    lf->shimmer = 1.0f;
    lf_random_seed(&lf->rng, 1u);
    lf_aa_taps();
    return lf;
}

void lf_compute_params_from_rd(lf_state* lf, float rd)
{
    const double r = rd;
    const double rap = (4.8 * r - 1.0) * 0.01;
    const double rkp = (11.8 * r + 22.4) * 0.01;
    const double c = 1.2 * rkp + 0.5;
    const double rgp = 0.25 * rkp * c / (0.11 * r - rap * c);
    const float tp = static_cast<float>(1.0 / (2.0 * rgp));
    const float te = static_cast<float>(tp * (1.0 + rkp));
    const float ta = static_cast<float>(rap);
    const float epsilon = 1.0f / ta;
    const float omega_g = static_cast<float>(kPi / tp);
    const float m = static_cast<float>(std::exp(-static_cast<double>(epsilon) * (1.0 - te)));
    const double a = ((1.0 - te) * m + (m - 1.0) * ta) / (1.0 - m) - (te - tp) / 2.0;
    const float alpha =
        static_cast<float>(std::log(a * kPi * std::sin(static_cast<double>(omega_g) * te) / (2.0 * tp)) / (tp / 2.0 - te));
    const float e0 = static_cast<float>(-1.0 / (std::exp(static_cast<double>(alpha) * te) * std::sin(static_cast<double>(omega_g) * te)));
    // An Rd the parametrisation cannot take (far outside what the analysis gives) keeps the shape.
    const float all[] = {tp, te, ta, epsilon, omega_g, m, alpha, e0};
    for (float v : all)
        if (!std::isfinite(v))
            return;
    if (!(ta > 0.0f) || !(te < 1.0f) || !(m < 1.0f))
        return;
    lf->tp = tp;
    lf->te = te;
    lf->ta = ta;
    lf->epsilon = epsilon;
    lf->omega_g = omega_g;
    lf->m = m;
    lf->one_minus_m = 1.0f - m;
    lf->alpha = alpha;
    lf->e0 = e0;
}

float lf_compute_function_at_t(const lf_state* lf, float t)
{
    if (t <= lf->te)
        return lf->e0 * std::exp(lf->alpha * t) * std::sin(lf->omega_g * t);
    return (std::exp(-lf->epsilon * (t - lf->te)) - lf->m) * (-1.0f / (lf->epsilon * lf->ta)) / lf->one_minus_m;
}

float lf_get_amplitude_at_te(const lf_state* lf) { return -1.0f / (lf->epsilon * lf->ta); }

float compute_time_inc(float a, float b) { return 1.0f / (a * b); }

int lf_compute_glottal_pulse_derivative(lf_state* lf, glottal_synth_params* params, float* out, int count)
{
    if (count <= 0)
        return -1;
    const float target = params->targetF0;
    bool pending = true;
    if (params->resetFlag) {
        lf_compute_params_from_rd(lf, lf_clamp_rd(params->rd));
        if (finite_positive(target))
            lf->period = 1.0f / target;
        lf->previous_target = target;
        pending = false;
        // A new train: nothing of the last one is left in the low-pass.
        std::fill(std::begin(lf->drawn), std::end(lf->drawn), 0.0f);
        std::fill(std::begin(lf->output_phase), std::end(lf->output_phase), 0.0f);
        lf->drawn_at = lf->output_at = 0;
    }
    const float* taps = lf_aa_taps();
    const float r = -1.0f / (lf->epsilon * lf->ta * lf->one_minus_m);
    float inc = compute_time_inc(lf->sample_rate, lf->period);
    bool jitter_allowed = true;
    int found = -1;
    float phase = lf->phase;
    const float inv_count = 1.0f / static_cast<float>(count);
    for (int i = 0; i < count; ++i) {
        if (pending && phase > 0.95f) {
            const float t = static_cast<float>(i) * inv_count;
            const float f = t * target + (1.0f - t) * lf->previous_target;
            if (finite_positive(f)) {
                lf->period = 1.0f / f;
                inc = 1.0f / (lf->period * lf->sample_rate);
            }
            const float te_before = lf->te;
            lf_compute_params_from_rd(lf, lf_clamp_rd(params->rd) + lf_random_uniform(&lf->rng) * params->rdWiggle);
            // te is a share of the period: a new Rd would move the next excitation instant by the
            // change of te, a period-to-period pitch jitter of cents. Keeping the time since the
            // last excitation keeps the instants one period apart and the return phase continuous.
            // A jump too large for the rest of the period ends the period here instead. Moves under
            // a quarter of a sample are left out: nothing hears them, and in the upper Rd range,
            // where te hardly follows Rd, a small change leaves the pulse as it was.
            const float dte = lf->te - te_before;
            const float shifted = phase + dte;
            if (std::isfinite(shifted) && std::fabs(dte) * lf->period * lf->sample_rate >= 0.25f)
                phase = shifted < 1.0f ? shifted : std::nextafter(1.0f, 0.0f);
            pending = false;
        }
        // The train at four points up to this sample's phase (the ones before it reach back into
        // the last period's end), then one output through the low-pass.
        for (int j = LF_OVERSAMPLING - 1; j >= 0; --j) {
            float p = phase - static_cast<float>(j) * (inc / LF_OVERSAMPLING);
            if (p < 0.0f)
                p += 1.0f;
            const float v = lf->shimmer * lf_value(lf, p, r);
            lf->drawn[lf->drawn_at] = v;
            lf->drawn[lf->drawn_at + LF_AA_TAPS] = v;
            lf->drawn_at = lf->drawn_at + 1 < LF_AA_TAPS ? lf->drawn_at + 1 : 0;
        }
        const float* window = lf->drawn + lf->drawn_at;  // oldest first
        float y = 0.0f;
        for (int m = 0; m < LF_AA_TAPS; ++m)
            y += taps[m] * window[m];
        out[i] = y;
        // The output lies LF_AA_DELAY samples behind the phase: it is near zero late in the return
        // phase of the phase that many samples ago.
        const float delayed = lf->output_phase[lf->output_at];
        lf->output_phase[lf->output_at] = phase;
        lf->output_at = lf->output_at + 1 < LF_AA_DELAY ? lf->output_at + 1 : 0;
        if (found < 0 && delayed > 0.95f && std::fabs(y) <= 0.001f)
            found = i;
        if (phase > 0.95f && jitter_allowed) {
            phase += lf_random_uniform(&lf->rng) * params->glottalJitter;
            lf->shimmer = 1.0f + lf_random_uniform(&lf->rng) * params->glottalShimmer;
            jitter_allowed = false;
        }
        phase += inc;
        while (phase >= 1.0f) {
            phase -= 1.0f;
            jitter_allowed = true;
            pending = true;
        }
        if (!std::isfinite(phase))
            phase = 0.0f;
    }
    lf->phase = phase;
    lf->previous_target = target;
    return found;
}

// ---- Whisper noise ------------------------------------------------------------------------------

whisper_state* whisper_init_without_buffer()
{
    return static_cast<whisper_state*>(std::calloc(1, sizeof(whisper_state)));
}

void whisper_init_buffer(whisper_state* whisper, const setup* s)
{
    if (!whisper || !s)
        return;
    whisper->read_index = 0;
    whisper->table = whisper_shared_table(s->sample_rate);
}

void whisper_set_buffer(whisper_state* whisper, const float* table)
{
    if (whisper)
        whisper->table = table;
}

void whisper_whisper_source(whisper_state* whisper, float* dst, int count)
{
    if (!whisper->table) {
        clear(dst, count);
        return;
    }
    int at = whisper->read_index;
    if (at < 0 || at >= WHISPER_TABLE_LENGTH)
        at = 0;
    for (int i = 0; i < count; ++i) {
        dst[i] = whisper->table[at];
        if (++at == WHISPER_TABLE_LENGTH)
            at = 0;
    }
    whisper->read_index = at;
}

void whisper_destroy(whisper_state* whisper)
{
    if (!whisper) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(whisper);
}

int whisper_build_table(float* dst, int sample_rate, uint32_t seed)
{
    kit::FFT* fft = kit::FFT::create(kWhisperLog2Fft);
    float* noise = alloc_floats(WHISPER_TABLE_LENGTH);
    float* window = alloc_floats(kWhisperSegment + 1);
    float* frame = alloc_floats(kWhisperFft);
    float* mag = alloc_floats(kWhisperFft / 2);
    float* phase = alloc_floats(kWhisperFft / 2);
    float* gain = alloc_floats(kWhisperFft / 2);
    const bool ok = fft && noise && window && frame && mag && phase && gain;
    if (ok) {
        lf_random rng;
        lf_random_seed(&rng, seed);
        for (int i = 0; i < WHISPER_TABLE_LENGTH; ++i)
            noise[i] = 2.0f * lf_random_uniform(&rng) - 1.0f;
        // The whole 1,024-sample segment is windowed whatever the engine's frame length, so the
        // segments overlap-add to the plain noise stream.
        const float gw = window_hann(window, kWhisperSegment);
        const float bin_hz = static_cast<float>(sample_rate) / static_cast<float>(kWhisperFft);
        for (int i = 0; i < kWhisperFft / 2; ++i)
            gain[i] = std::pow(10.0f, (kesh_util_bpf_lookup(WHISPER_NOISE_SHAPE, WHISPER_NOISE_SHAPE_POINTS,
                                                             static_cast<float>(i) * bin_hz) - gw) / 20.0f);
        clear(dst, WHISPER_TABLE_LENGTH);
        // The segment sits in the middle of its frame, so the reshaping's zero-phase response
        // spreads into the zeros on both sides instead of wrapping round the frame.
        const int lead = (kWhisperFft - kWhisperSegment) / 2;
        for (int f = 0; f < WHISPER_TABLE_LENGTH / kWhisperHop; ++f) {
            clear(frame, kWhisperFft);
            for (int j = 0; j < kWhisperSegment; ++j)
                frame[lead + j] = noise[(f * kWhisperHop + j) % WHISPER_TABLE_LENGTH] * window[j];
            for (int k = 0; k < kWhisperFft / 2; ++k) {
                mag[k] = frame[2 * k];
                phase[k] = frame[2 * k + 1];
            }
            fft->polar_forward(mag, phase);
            for (int k = 0; k < kWhisperFft / 2; ++k)
                mag[k] *= gain[k];
            fft->polar_inverse(mag, phase);
            for (int k = 0; k < kWhisperFft / 2; ++k) {
                frame[2 * k] = mag[k];
                frame[2 * k + 1] = phase[k];
            }
            const int start = f * kWhisperHop - lead + WHISPER_TABLE_LENGTH;
            for (int k = 0; k < kWhisperFft; ++k)
                dst[(start + k) % WHISPER_TABLE_LENGTH] += kWhisperScale * frame[k];
        }
    }
    delete fft;
    std::free(noise);
    std::free(window);
    std::free(frame);
    std::free(mag);
    std::free(phase);
    std::free(gain);
    return ok ? 0 : -1;
}

const float* whisper_shared_table(int sample_rate)
{
    constexpr int kRates = static_cast<int>(std::size(VALID_FFT_SIZES));
    static std::array<std::once_flag, kRates> once;
    static std::array<float*, kRates> tables{};
    for (int r = 0; r < kRates; ++r) {
        if (VALID_FFT_SIZES[r].sample_rate != sample_rate)
            continue;
        std::call_once(once[r], [r, sample_rate] {
            float* t = alloc_floats(WHISPER_TABLE_LENGTH);
            if (t && whisper_build_table(t, sample_rate, kWhisperSeed) != 0) {
                std::free(t);
                t = nullptr;
            }
            tables[r] = t;  // lives as long as the process
        });
        return tables[r];
    }
    return nullptr;
}

// ---- Synthesizer --------------------------------------------------------------------------------

lf_synth_state* lf_synth_init(const setup* s)
{
    if (!s) {
        LOG_AT(1, "invalid pointer supplied");
        return nullptr;
    }
    auto* lf = static_cast<lf_synth_state*>(std::calloc(1, sizeof(lf_synth_state)));
    if (!lf) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    lf->setup = s;
    const int n = s->frame_len;
    const int e = n / 2;
    bool ok = true;
    for (int c = 0; c < LF_SYNTH_SLOTS; ++c) {
        lf_synth_slot& slot = lf->slots[c];
        ok = ok && (slot.voice = alloc_floats(n)) != nullptr && (slot.ring.data = alloc_floats(2 * n)) != nullptr &&
             (slot.lf = lf_init(s)) != nullptr && (slot.fm = fm_voice_init(s->sample_rate, n)) != nullptr;
        if (ok) {
            slot.ring.length = 2 * n;
            lf_random_seed(&slot.lf->rng, 0x1f123bb5u + 0x9e3779b9u * static_cast<uint32_t>(c));
        }
    }
    ok = ok && (lf->whisper = whisper_init_without_buffer()) != nullptr &&
         (lf->psola = psola_synth_create(s, 0x6a09e667u)) != nullptr &&
         (lf->filter = custom_fft_filter_init(s)) != nullptr && (lf->windows = window_init(s)) != nullptr &&
         (lf->fft = kit::FFT::create(s->log2_fft_len)) != nullptr && (lf->re = alloc_floats(n)) != nullptr &&
         (lf->im = alloc_floats(n)) != nullptr && (lf->sum = alloc_floats(2 * n)) != nullptr &&
         (lf->envelope = alloc_floats(e)) != nullptr && (lf->vtf = alloc_floats(e + 1)) != nullptr &&
         (lf->lip = alloc_floats(e)) != nullptr && (lf->ceiling = alloc_floats(e)) != nullptr &&
         (lf->post_eq_lookup = alloc_floats(e)) != nullptr && (lf->ola = alloc_floats(4 * n)) != nullptr &&
         (lf->nr_cut_sum = alloc_floats(n + 1)) != nullptr && (lf->nr_cut = alloc_floats(n)) != nullptr &&
         (lf->nr_cut_fwd = alloc_floats(n)) != nullptr && (lf->nr_cut_bwd = alloc_floats(n)) != nullptr;
    if (!ok) {
        LOG_AT(3, "malloc failed");
        free_synth(lf);
        return nullptr;
    }
    for (int i = 0; i < e; ++i) {
        const float hz = static_cast<float>(i) * s->frame_hz;
        lf->lip[i] = kesh_util_bpf_lookup(LIP_RADIATION_BPF, LIP_RADIATION_POINTS, hz);
        lf->ceiling[i] = kesh_util_bpf_lookup(kCeiling, 4, hz);
    }
    std::memcpy(lf->post_eq, kPostEqDefault, sizeof kPostEqDefault);
    recompute_post_vtf_eq_lookup(lf);
    lf->ola_length = 4 * n;
    lf->vtf_multiplier = 1.0f;
    lf->vtf_alteration_algo = 1;
    lf->formant_exponent = 1.0f;
    lf->system_volume = 0.5f;
    lf->live_output = 1;
    lf_random_seed(&lf->rng, 0x2545f491u);
    // Whisper plays from the start: the shared table of this rate, built here and not on the
    // audio thread.
    whisper_init_buffer(lf->whisper, s);
    return lf;
}

void lf_synth_destroy(lf_synth_state* lf)
{
    if (!lf) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    free_synth(lf);
}

// ---- Voices -------------------------------------------------------------------------------------

float get_lf_mul(const lf_synth_state* lf, const analysis_frame* frame, int vtf_algo)
{
    const int row = lf_model_rd_row(lf_clamp_rd(frame->rd));
    const float first = LF_MODEL_EO_TO_P1_LOG_MAG[row];
    if (vtf_algo == 2) {
        // No filter follows: the first harmonic takes the analysed level.
        if (frame->peak_count < 1 || !std::isfinite(frame->peaks[0].magnitude_db))
            return NAN;
        return kesh_util_db_to_amp(frame->peaks[0].magnitude_db - first);
    }
    // The analysis split the envelope into lip radiation, an LF pulse of this Rd and the
    // vocal-tract filter, and then took the filter's broad rises out. Through that filter and the
    // lip radiation the pulse train takes the level at which it carries the envelope's power over
    // the harmonics of f0 the pulse model covers. Keyed to the first harmonic alone it would count
    // the vocal tract at f0 twice (in that harmonic's level and again in the filter) and lose what
    // the flattening took: a level that swung by over 10 dB with the vowel and the note.
    const setup* s = lf->setup;
    const float f0 = frame->f0;
    if (!frame->envelope || !frame->vtf || !finite_positive(f0))
        return NAN;
    const float* harmonics = LF_MODEL_MAG_DIF[row];
    const int bins = s->frame_len / 2;
    const float top = std::fmin(frame->vco_hz > 4000.0f ? frame->vco_hz : 4000.0f,
                                0.5f * static_cast<float>(s->sample_rate));
    double voice = 0.0, model = 0.0;
    for (int k = 1; k <= LF_MODEL_HARMONICS && static_cast<float>(k) * f0 < top; ++k) {
        const long i = std::lround(static_cast<float>(k) * f0 / s->frame_hz);
        if (i >= bins)
            break;
        voice += std::pow(10.0, 0.1 * frame->envelope[i]);
        model += std::pow(10.0, 0.1 * (first + harmonics[k - 1] + frame->vtf[i] + lf->lip[i]));
    }
    const double gain = std::sqrt(voice / model) * kesh_util_db_to_amp(LF_LEVEL_TRIM_DB);
    return std::isfinite(gain) && gain > 0.0 ? static_cast<float>(gain) : NAN;
}

void generate_glottal_signal(lf_synth_state* lf, glottal_synth_params* params, const analysis_frame* frame)
{
    const setup* s = lf->setup;
    const int n = s->frame_len;
    const int count = params->resetFlag ? n : s->hop;
    lf_synth_slot& slot = lf->slots[params->slot];
    lf_state* st = slot.lf;
    float* out = slot.voice;

    // Glottal closure: the first minimum of the source over the frame.
    float g = 0.0f;
    if (frame->glottal_signal) {
        float lowest = 99999.0f;
        int at = -1;
        for (int i = 0; i < n; ++i)
            if (frame->glottal_signal[i] < lowest) {
                lowest = frame->glottal_signal[i];
                at = i;
            }
        g = static_cast<float>(at);
    }
    if (!finite_positive(frame->f0))
        return;
    const float period = st->sample_rate / frame->f0;
    while (g > period)
        g -= period;

    if (frame->onset) {
        // Between onsets a new Rd takes over at the end of a period (in the pulse train); a
        // change here, mid-pulse, would break the waveform and move the excitation instant. The
        // train comes out LF_AA_DELAY samples behind its phase: its excitation is drawn that much
        // earlier so that it falls on g.
        lf_compute_params_from_rd(st, lf_clamp_rd(frame->rd));
        float phase = (st->te * period - g + static_cast<float>(LF_AA_DELAY)) / period;
        if (phase < 0.0f)
            phase += 1.0f;
        st->phase = phase >= 0.0f && phase < 1.0f ? phase : 0.0f;
    }
    const int k = lf_compute_glottal_pulse_derivative(st, params, out, count);

    float gain = get_lf_mul(lf, frame, slot.vtf_algo);
    if (!std::isfinite(gain))
        gain = st->last_gain;
    // The gain moves at a pulse boundary only, where the excitation is near zero. A hop without
    // one (a period longer than the hop) keeps the old gain throughout, and the new one waits for
    // the next boundary: taking it at the start of the next hop would step mid-pulse.
    const float before = params->resetFlag ? gain : st->last_gain;
    const int s0 = frame->onset ? 0 : (k < 0 ? count : k);
    for (int i = 0; i < s0; ++i)
        out[i] *= before;
    for (int i = s0; i < count; ++i)
        out[i] *= gain;
    st->last_gain = s0 < count ? gain : before;
}

void generate_whisper(lf_synth_state* lf, glottal_synth_params* params, const analysis_frame* frame)
{
    const int count = params->resetFlag ? lf->setup->frame_len : lf->setup->hop;
    lf_synth_slot& slot = lf->slots[params->slot];
    whisper_whisper_source(lf->whisper, slot.voice, count);
    float target = kesh_util_db_to_amp(frame->level_db + 6.0f);
    if (!std::isfinite(target))
        target = slot.whisper_gain;
    const float start = params->resetFlag || !std::isfinite(slot.whisper_gain) ? target : slot.whisper_gain;
    const float step = (target - start) / static_cast<float>(count);
    for (int i = 0; i < count; ++i)
        slot.voice[i] *= start + step * static_cast<float>(i + 1);
    slot.whisper_gain = target;
}

void lf_synth_synthesize(lf_synth_state* lf, glottal_synth_params* params, analysis_frame* frame)
{
    if (!lf || !params || !frame || params->slot < 0 || params->slot >= LF_SYNTH_SLOTS)
        return;
    const setup* s = lf->setup;
    const int n = s->frame_len;
    const int hop = s->hop;
    const int count = params->resetFlag ? n : hop;
    lf_synth_slot& slot = lf->slots[params->slot];
    clear(slot.voice, n);

    switch (params->glottalSynthType) {
    case GLOTTAL_LF:
        generate_glottal_signal(lf, params, frame);
        break;
    case GLOTTAL_FM_LEGACY:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case GLOTTAL_FM:
        lf_synth_fm_synth(lf, params, frame);
        break;
    case GLOTTAL_WHISPER:
        generate_whisper(lf, params, frame);
        break;
    case GLOTTAL_PSOLA:
        psola_synthesize_voice_at_interval(lf->psola, params, frame);
        std::memcpy(slot.voice, psola_synth_get_output(lf->psola, params->slot) + (count == hop ? hop : 0),
                    sizeof(float) * static_cast<size_t>(count));
        break;
    case GLOTTAL_SOURCE:
        // The source is one continuous signal seen a hop further on each hop, and each hop takes
        // its samples from hop on. The onset frame stands a hop before the hop that follows it,
        // so it ends with the samples before those (silence ahead of them: nothing voiced came
        // first); ending with the frame's second half would play that half twice, with a jump
        // between the two. The source runs on through unvoiced hops, so voicing that comes back
        // finds it mid-wave: the onset hop fades it in rather than starting on a step.
        if (frame->glottal_signal) {
            if (count == hop) {
                std::memcpy(slot.voice, frame->glottal_signal + hop, sizeof(float) * static_cast<size_t>(hop));
            } else {
                float* onset = slot.voice + (n - hop);
                std::memcpy(onset, frame->glottal_signal, sizeof(float) * static_cast<size_t>(hop));
                for (int i = 0; i < hop; ++i) {
                    const float m = (static_cast<float>(i) + 0.5f) / static_cast<float>(hop);
                    onset[i] *= m * m * (3.0f - 2.0f * m);
                }
            }
        }
        break;
    case GLOTTAL_TEST_TONE: {
        const double inc = kTwoPi * kToneHz / static_cast<double>(s->sample_rate);
        double phi = lf->tone_phase;
        for (int i = 0; i < count; ++i) {
            slot.voice[i] = kToneAmplitude * static_cast<float>(std::cos(phi));
            phi += inc;
        }
        while (phi > kTwoPi)
            phi -= kTwoPi;
        lf->tone_phase = phi;
        break;
    }
    case GLOTTAL_SILENCE:
    default:
        break;
    }
    write_to_ring_buffer(&slot.ring, slot.voice, count);
}

// ---- Rings --------------------------------------------------------------------------------------

void lf_synth_read_from_ring(const lf_ring* ring, float* dst, int count, int offset)
{
    const int len = ring->length;
    int at = (ring->write - count + offset) % len;
    if (at < 0)
        at += len;
    for (int i = 0; i < count; ++i) {
        dst[i] = ring->data[at];
        if (++at == len)
            at = 0;
    }
}

void lf_synth_write_silence_to_ring_buffer(lf_ring* ring, int count)
{
    int at = ring->write;
    for (int i = 0; i < count; ++i) {
        ring->data[at] = 0.0f;
        if (++at == ring->length)
            at = 0;
    }
    ring->write = at;
}

void write_to_ring_buffer(lf_ring* ring, const float* src, int count)
{
    int at = ring->write;
    for (int i = 0; i < count; ++i) {
        ring->data[at] = src[i];
        if (++at == ring->length)
            at = 0;
    }
    ring->write = at;
}

void lf_synth_update_time_info(lf_synth_state* lf, int beat, int tick, int hop)
{
    if (!lf)
        return;
    for (lf_synth_slot& slot : lf->slots)
        fm_voice_set_timing_info(slot.fm, beat, tick, hop);
}

void lf_synth_check_fm_arch_state(lf_synth_state* lf, glottal_synth_params* params)
{
    if (!lf || !params || params->glottalSynthType != GLOTTAL_FM || params->slot < 0 || params->slot >= LF_SYNTH_SLOTS)
        return;
    fm_voice_state_update_check(lf->slots[params->slot].fm, params);
}

void lf_synth_fm_synth(lf_synth_state* lf, glottal_synth_params* params, const analysis_frame* frame)
{
    if (!lf || !params || !frame || params->slot < 0 || params->slot >= LF_SYNTH_SLOTS)
        return;
    params->resetFlag = frame->onset;
    const int count = frame->onset ? lf->setup->frame_len : lf->setup->hop;
    fm_voice_process(lf->slots[params->slot].fm, params, lf->slots[params->slot].voice, count);
}

// ---- Vocal-tract filter -------------------------------------------------------------------------

void process_formant_peak(lf_synth_state* lf, int index)
{
    const int e = lf->setup->frame_len / 2;
    float* vtf = lf->vtf;
    if (index < 1 || index >= e)
        return;
    const float a = vtf[index];

    int left = index;
    for (;;) {
        if (left < 2)
            return;  // a peak too close to DC is left alone
        const float next = vtf[left - 1];
        if (next > vtf[left] || next < 0.0f)
            break;
        --left;
    }
    int right = index;
    for (;;) {
        if (right + 1 >= e) {
            right = e - 2;
            break;
        }
        const float next = vtf[right + 1];
        if (next > vtf[right] || next < 0.0f)
            break;
        ++right;
    }
    const float width = static_cast<float>(right - left) * lf->setup->frame_hz;
    if (width < 100.0f)
        return;
    const float p = width / 200.0f;
    reshape_flank(vtf, left, index, a, vtf[left], p);
    if (right > index)
        reshape_flank(vtf, index, right, a, vtf[right], p);
}

void shape_formants(lf_synth_state* lf, float exponent)
{
    if (lf && exponent != 1.0f)
        shape_peaks(lf);
}

void massage_the_vocal_tract(lf_synth_state* lf, const analysis_frame* frame, const resynth_group* group, int lip)
{
    const setup* s = lf->setup;
    const int e = s->frame_len / 2;
    const float bin_hz = s->frame_hz;
    float* env = lf->envelope;
    float* vtf = lf->vtf;
    const float* source = frame->vtf;

    if (source) {
        if (frame->onset)
            std::memcpy(env, source, sizeof(float) * static_cast<size_t>(e));
        else
            for (int i = 0; i < e; ++i)
                env[i] = 0.7f * env[i] + 0.3f * source[i];
    }

    const int algo = group ? group->vtfAlterationAlgo : lf->vtf_alteration_algo;
    switch (algo) {
    case 0: {
        std::memcpy(vtf, env, sizeof(float) * static_cast<size_t>(e));
        if (lf->formant_exponent != 1.0f)
            shape_peaks(lf);
        const int lo = static_cast<int>(200.0f / bin_hz);
        const int hi = static_cast<int>(6000.0f / bin_hz);
        const float mu = lf->vtf_multiplier;
        if (mu <= 1.0f || !frame->onset)
            for (int i = 0; i < hi && i < e; ++i)
                vtf[i] *= mu;
        for (int i = 0; i < lo && i < e; ++i)
            vtf[i] *= static_cast<float>(i) / static_cast<float>(lo);
        for (int k = 0; k < 10 && hi + k < e; ++k)
            vtf[hi + k] *= mu + 0.1f * static_cast<float>(k);
        const float smoothing = group ? group->highFreqSmoothing : 0.0f;
        const float w = smoothing / bin_hz;
        // Above 6 kHz the filter then follows the singer's envelope averaged over trunc(w) bins;
        // under two bins there is nothing to average, and the filter stays as it is.
        if (w >= 2.0f && w < static_cast<float>(e) && hi < e)
            kesh_util_mov_avg_filter(env + hi, e - hi, vtf + hi, static_cast<int>(w));
        for (int i = 0; i < e; ++i)
            vtf[i] += lf->post_eq_lookup[i];
        break;
    }
    case 1:
        if (source)
            std::memcpy(vtf, source, sizeof(float) * static_cast<size_t>(e));
        break;
    case 2:
        clear(vtf, e);
        break;
    case 3:
        std::memcpy(vtf, env, sizeof(float) * static_cast<size_t>(e));
        break;
    default:
        break;  // the previous filter stays
    }

    if (lip)
        for (int i = 0; i < e; ++i)
            vtf[i] += lf->lip[i];
    for (int i = 0; i < e; ++i) {
        const float c = lf->ceiling[i];
        float v = vtf[i];
        if (v > c)
            v = c + 0.4f * (v - c);
        if (v > c + 3.0f)
            v = c + 3.0f + 0.25f * (v - c - 3.0f);
        vtf[i] = v;
    }
}

void lf_synth_convolve_with_vtf(lf_synth_state* lf, const analysis_frame* frame, const noise_reduction_state* nr,
                                float* sum, const resynth_group* group, int lip)
{
    const setup* s = lf->setup;
    const int n = s->frame_len;
    const int hop = s->hop;
    if (group) {
        lf->vtf_multiplier = group->vtfMultiplier;
        lf->vtf_alteration_algo = group->vtfAlterationAlgo;
        lf->max_noise_jitter = group->maxNoiseJitter;
        lf->formant_exponent = group->formantExponential;
    }

    clear(lf->re, n);
    clear(lf->im, n);
    bool bad = false;
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(sum[i]) || std::fabs(sum[i]) > 10.0f)
            bad = true;
    if (bad)
        clear(sum, n);
    clear(sum + n, n);  // the transform's zero padding

    const float* hann = lf->windows->hann;
    for (int i = 0; i < n; ++i)
        sum[i] *= hann[i];
    for (int k = 0; k < n; ++k) {
        lf->re[k] = sum[2 * k];
        lf->im[k] = sum[2 * k + 1];
    }
    lf->fft->real_forward(lf->re, lf->im);
    for (int k = 0; k < n; ++k) {
        lf->re[k] *= 0.5f;
        lf->im[k] *= 0.5f;
    }

    massage_the_vocal_tract(lf, frame, group, lip);

    // The noise reduction cuts between the input's harmonics. A voice at another pitch would fall
    // into those notches (a comb moving from hop to hop), so the voices take the cut the input's
    // harmonics got: where the input is noisy that is still a cut, between clean harmonics none.
    const bool with_cut = nr && nr->gain;
    float width = 0.0f;
    if (with_cut) {
        float spacing = frame ? frame->f0 : 0.0f;  // kept while unvoiced, as the cut's comb lingers
        if (!std::isfinite(spacing) || spacing < kNrCutMinF0Hz || spacing > kNrCutMaxF0Hz)
            spacing = kNrCutWidthHz;
        width = spacing * std::ceil(kNrCutWidthHz / spacing) / s->bin_hz;
        // What the input's harmonics got: the least cut within one spacing (so a window always
        // holds a harmonic), then averaged to round off the steps.
        float* raw = lf->nr_cut_sum;
        for (int i = 0; i < n; ++i)
            raw[i] = nr->gain[i] < 0.0f ? nr->gain[i] : 0.0f;
        const int reach = static_cast<int>(std::ceil(spacing / s->bin_hz)) + 1;
        running_max(raw, lf->nr_cut, n, reach, lf->nr_cut_fwd, lf->nr_cut_bwd);
        box_average(lf->nr_cut, lf->nr_cut, n, width, lf->nr_cut_sum);
    }
    float* kernel = lf->filter->kernel_re;
    const float* vtf = lf->vtf;
    for (int i = 0; i <= n - 2; ++i) {
        const int j = i / 2;
        float db = (i & 1) ? 0.5f * (vtf[j] + vtf[j + 1]) : vtf[j];
        if (with_cut)
            db += 0.75f * lf->nr_cut[i];
        kernel[i] = db;
        lf->filter->kernel_im[i] = 0.0f;
    }
    kernel[n - 1] = 0.0f;
    lf->filter->kernel_im[n - 1] = 0.0f;
    custom_fft_filter_minimum_phase_rect_input(lf->filter, lf->re, lf->im);

    // Overlap-add into the ring; read the hop's N samples half a frame behind the newest frame.
    const float* y = lf->filter->output;
    const int len = lf->ola_length;
    const int w = lf->ola_write;
    float* ola = lf->ola;
    for (int i = 0; i < 2 * n; ++i)
        ola[(w + i) % len] += y[i];
    const int read = w - n / 2 + len;
    // Hann frames at a hop of N/2 add up to 1; at a shorter hop to N/(2·hop).
    const float norm = static_cast<float>(2 * hop) / static_cast<float>(n);
    for (int j = 0; j < n; ++j)
        sum[j] = ola[(read + j) % len] * norm;
    // The hop before the read no later read reaches.
    for (int j = 0; j < hop; ++j)
        ola[(read - hop + j) % len] = 0.0f;
    lf->ola_write = (w + hop) % len;

    for (int i = 0; i < n; ++i)
        sum[i] *= hann[i];
}

// ---- Settings -----------------------------------------------------------------------------------

void lf_synth_set_vtf_alteration_algo(lf_synth_state* lf, int algo)
{
    if (lf)
        lf->vtf_alteration_algo = algo;
}

int lf_synth_get_vtf_alteration_algo(const lf_synth_state* lf) { return lf ? lf->vtf_alteration_algo : 0; }

void lf_synth_set_vtf_multiplier(lf_synth_state* lf, float value)
{
    if (lf)
        lf->vtf_multiplier = value;
}

float lf_synth_get_vtf_multiplier(const lf_synth_state* lf) { return lf ? lf->vtf_multiplier : 0.0f; }

void lf_synth_set_max_noise_jitter(lf_synth_state* lf, float value)
{
    if (lf)
        lf->max_noise_jitter = value;
}

float lf_synth_get_max_noise_jitter(const lf_synth_state* lf) { return lf ? lf->max_noise_jitter : 0.0f; }

void lf_synth_set_formant_exponential(lf_synth_state* lf, float value)
{
    if (lf)
        lf->formant_exponent = value;
}

void lf_synth_set_system_volume(lf_synth_state* lf, float volume)
{
    if (lf)
        lf->system_volume = volume;
}

void lf_synth_set_live_output(lf_synth_state* lf, int flag)
{
    if (lf)
        lf->live_output = flag;
}

void recompute_post_vtf_eq_lookup(lf_synth_state* lf)
{
    const int e = lf->setup->frame_len / 2;
    for (int i = 0; i < e; ++i)
        lf->post_eq_lookup[i] =
            kesh_util_bpf_lookup(lf->post_eq, LF_POST_EQ_POINTS, static_cast<float>(i) * lf->setup->frame_hz);
}

void lf_synth_set_post_vtf_eq(lf_synth_state* lf, int index, float db)
{
    if (!lf || index < 0 || index >= LF_POST_EQ_POINTS)
        return;
    lf->post_eq[index].y = db;
    recompute_post_vtf_eq_lookup(lf);
}

const float* lf_synth_get_whisper_buffer(lf_synth_state* lf)
{
    if (!lf)
        return nullptr;
    if (!lf->whisper->table)
        whisper_init_buffer(lf->whisper, lf->setup);
    return lf->whisper->table;
}

void lf_synth_set_whisper_buffer(lf_synth_state* lf, const float* table)
{
    if (lf)
        whisper_set_buffer(lf->whisper, table);
}

cJSON* lf_synth_serialize_glottal_params(const glottal_synth_params* p)
{
    if (!p)
        return nullptr;
    cJSON* o = cJSON_CreateObject();
    if (!o)
        return nullptr;
    const struct {
        const char* key;
        double value;
    } members[] = {
        {"glottalJitter", p->glottalJitter},
        {"glottalShimmer", p->glottalShimmer},
        {"rdWiggle", p->rdWiggle},
        {"numAmpRandoms", static_cast<double>(p->numAmpRandoms)},
        {"maxRandAmpMul", p->maxRandAmpMul},
        {"gciAmpMul", p->gciAmpMul},
        {"gciSpeedChange", p->gciSpeedChange},
        {"glottalMovAvgNum", static_cast<double>(p->glottalMovAvgNum)},
        {"filteredDiffMul", p->filteredDiffMul},
        {"iirShapeCoef", p->iirShapeCoef},
        {"shapedNoiseMaxMul", p->shapedNoiseMaxMul},
        {"shapedNoiseMinMul", p->shapedNoiseMinMul},
        {"secondaryGciAmp", p->secondaryGciAmp},
        {"subharmonicAmp", p->subharmonicAmp},
        {"subharmonicOrder", static_cast<double>(p->subharmonicOrder)},
        {"tremorMaxFreqHz", p->tremorMaxFreqHz},
        {"tremorDepthSemitones", p->tremorDepthSemitones},
        {"vocalFryAmount", p->vocalFryAmount},
    };
    for (const auto& m : members)
        if (!cJSON_AddNumberToObject(o, m.key, m.value)) {
            cJSON_Delete(o);
            return nullptr;
        }
    return o;
}

// ---- Phase jitter -------------------------------------------------------------------------------

float get_phase_ran_factor(float x)
{
    if (x > 10.0f)
        return 0.0f;
    if (x < 6.0f)
        return 1.0f;
    return 1.0f - (x - 6.0f) / 4.0f;
}

void apply_noise_jitter(lf_synth_state* lf, const analysis_frame* frame)
{
    const float j = lf->max_noise_jitter;
    if (!(j > 0.0f))
        return;
    const int n = lf->setup->frame_len;
    const float bin_hz = static_cast<float>(lf->setup->sample_rate) / static_cast<float>(2 * n);
    int top = static_cast<int>(10000.0f / bin_hz);
    if (top > n)
        top = n;
    int from = static_cast<int>(frame->vco_hz / bin_hz);
    if (from < 0)
        from = 0;
    const float pi = static_cast<float>(kPi);
    for (int i = from; i < top; ++i) {
        const float f = get_phase_ran_factor(frame->comb_strength ? frame->comb_strength[i] : 0.0f);
        lf->im[i] += (2.0f * lf_random_uniform(&lf->rng) - 1.0f) * j * f * pi;
        lf->re[i] += 6.0f * f;
    }
    for (int i = top; i < n; ++i)
        lf->im[i] += (2.0f * lf_random_uniform(&lf->rng) - 1.0f) * j * pi;
}
