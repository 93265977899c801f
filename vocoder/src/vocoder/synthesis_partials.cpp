// The spectral building blocks of one resynthesised voice: its noise component, its partial list
// (from the frame's peaks or from harmonics of the sung pitch), and the steps every list goes
// through — transposition, levels from the envelope, the cyclic 60-band EQ, the per-harmonic EQ and
// a pan position per partial.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <initializer_list>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vocoder/kesh_util.h"
#include "vocoder/pan.h"
#include "vocoder/synthesis.h"
#include "vocoder/tesmar_preset_loader.h"
#include "vocoder/window.h"

namespace {

constexpr float kBandCycle = 60.0f;
constexpr float kTopHz = 17000.0f;
constexpr float kMostAboveDb = 6.0f;  // a moved partial over its analysed level or the envelope
constexpr float kSemitoneUp = 1.0594631f;
constexpr float kSemitoneDown = 1.0f / kSemitoneUp;

// Position on the band scale plus an LFO offset, brought into [0, 60).
inline float band_with_offset(float hz, float offset)
{
    float u = synthesis_band_position(hz) + offset;
    if (!std::isfinite(u))
        return 0.0f;
    u = std::fmod(u, kBandCycle);
    if (u < 0.0f)
        u += kBandCycle;
    return u >= kBandCycle ? 0.0f : u;
}

// Linear interpolation in a 60-band array followed by its guard value.
inline float band_lookup(const float* bands, float u)
{
    const int i = static_cast<int>(u);
    const float t = u - static_cast<float>(i);
    return bands[i] + (bands[i + 1] - bands[i]) * t;
}

// Envelope bin (frame_hz wide) of f Hz, held to the envelope's valid range.
inline int envelope_index(const setup* s, float hz)
{
    const float p = hz * s->frame_seconds + 0.5f;
    if (!(p > 0.0f))
        return 0;
    const int last = s->half_frame_last;
    return p >= static_cast<float>(last) ? last : static_cast<int>(p);
}

// Start phase of a vocoder partial the tracker does not continue, h·ratio times the sung f0. The
// carrier is built, not sung: equal phases, or the singer's (a sawtooth's or a glottal pulse's
// line up), make one sharp pulse per period once the envelope levels the harmonics (24 equal ones
// in phase: a crest factor of 17 dB). Phases 2π·frac(0.618…·(h·ratio)²) hold any count of them,
// level or falling, at 5 to 8 dB; taken from the frequency rather than the harmonic number, they
// give a partial that two voices share (a voice and its octave below) one phase in both, so the
// two add up instead of cancelling where their phases happen to oppose.
inline float vocoder_start_phase(int h, float ratio)
{
    const double golden = 0.6180339887498949;
    const double x = static_cast<double>(h) * static_cast<double>(ratio);
    const double t = x * x * golden;
    return std::isfinite(t) ? static_cast<float>(6.283185307179586 * (t - std::floor(t))) : 0.0f;
}

inline float top_frequency(const setup* s)
{
    const float f = 0.45f * static_cast<float>(s->sample_rate);
    return f < kTopHz ? f : kTopHz;
}

}  // namespace

float synthesis_band_position(float hz) { return 40.0f * std::log10(hz * 0.0014285714f + 1.0f); }

// ---- Noise --------------------------------------------------------------------------------------

namespace {

// powFastLookup on the state's copy of its table: the same bits, inline.
inline float table_db_to_amp(const float* table, float db)
{
    return powFastInterpolate(table, SYNTH_POW_LOWER_DB, SYNTH_POW_UPPER_DB, db);
}

// level[i] = table_db_to_amp(db[i] + gain_db) for i in [from, to).
void noise_levels(const float* __restrict table, const float* __restrict db, float gain_db, float* __restrict level,
                  int from, int to)
{
    int i = from;
#if defined(__SSE2__)
    // Four bins at a time while all four lie inside the table: the index and fraction in float,
    // the interpolation in double, as the scalar form has them.
    constexpr float lower = SYNTH_POW_LOWER_DB;
    constexpr float upper = SYNTH_POW_UPPER_DB;
    constexpr float mul = 2048.0f / (upper - lower);
    const __m128 vlower = _mm_set1_ps(lower);
    const __m128 vtop = _mm_set1_ps(upper - 1.0f);
    const __m128 vmul = _mm_set1_ps(mul);
    const __m128 vgain = _mm_set1_ps(gain_db);
    const __m128d one = _mm_set1_pd(1.0);
    for (; i + 4 <= to; i += 4) {
        const __m128 x = _mm_add_ps(_mm_loadu_ps(db + i), vgain);
        const __m128 inside = _mm_and_ps(_mm_cmpgt_ps(x, vlower), _mm_cmplt_ps(x, vtop));
        if (_mm_movemask_ps(inside) != 0xf) {
            for (int k = 0; k < 4; ++k)
                level[i + k] = table_db_to_amp(table, db[i + k] + gain_db);
            continue;
        }
        const __m128 p = _mm_mul_ps(_mm_sub_ps(x, vlower), vmul);
        const __m128i index = _mm_cvttps_epi32(p);
        const __m128 f = _mm_sub_ps(p, _mm_cvtepi32_ps(index));
        alignas(16) int32_t at[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(at), index);
        const __m128 t0 = _mm_setr_ps(table[at[0]], table[at[1]], table[at[2]], table[at[3]]);
        const __m128 t1 = _mm_setr_ps(table[at[0] + 1], table[at[1] + 1], table[at[2] + 1], table[at[3] + 1]);
        const __m128d f_lo = _mm_cvtps_pd(f);
        const __m128d f_hi = _mm_cvtps_pd(_mm_movehl_ps(f, f));
        const __m128d lo = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(one, f_lo), _mm_cvtps_pd(t0)),
                                      _mm_mul_pd(f_lo, _mm_cvtps_pd(t1)));
        const __m128d hi = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(one, f_hi), _mm_cvtps_pd(_mm_movehl_ps(t0, t0))),
                                      _mm_mul_pd(f_hi, _mm_cvtps_pd(_mm_movehl_ps(t1, t1))));
        _mm_storeu_ps(level + i, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
    }
#endif
    for (; i < to; ++i)
        level[i] = table_db_to_amp(table, db[i] + gain_db);
}

// kesh_util_unit_direction with both outcomes computed and one chosen, so a loop over bins
// vectorises; the same bits.
inline void unit_direction(float re, float im, float& c, float& s)
{
    const float big = std::fabs(re) > std::fabs(im) ? std::fabs(re) : std::fabs(im);
    const bool ok = (big > 0.0f) & (big <= FLT_MAX);
    const float inv = 1.0f / big;
    const float u = re * inv;
    const float v = im * inv;
    const float r = std::sqrt(u * u + v * v);
    const float cu = u / r;
    const float sv = v / r;
    const bool negative = (re < 0.0f) | ((re == 0.0f) & std::signbit(re));
    c = ok ? cu : (negative ? -1.0f : 1.0f);
    s = ok ? sv : 0.0f;
}

// Bins [from, to) of the frame's spectrum, at the levels in `level`, to one side's spectrum with
// gain g: bin j = i + shift's real and imaginary parts at 2j and 2j + 1. Added, or with Store put
// there as 0 + value (the bits of an add to a cleared spectrum). The caller keeps j > 0.
template <bool Store>
void add_noise_bins(const float* __restrict X, const float* __restrict level, float* __restrict out, float g,
                    int from, int to, int shift)
{
    int i = from;
#if defined(__SSE2__)
    // Four bins at a time, the same operations in the same order as unit_direction.
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 sign_mask = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u)));
    const __m128 zero = _mm_setzero_ps();
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 flt_max = _mm_set1_ps(FLT_MAX);
    const __m128 gain = _mm_set1_ps(g);
    for (; i + 4 <= to; i += 4) {
        const __m128 lo = _mm_loadu_ps(X + 2 * i);
        const __m128 hi = _mm_loadu_ps(X + 2 * i + 4);
        const __m128 xr = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 xi = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
        // max(|re|, |im|) as the comparison picks it: |im| unless |re| is larger.
        const __m128 big = _mm_max_ps(_mm_and_ps(xr, abs_mask), _mm_and_ps(xi, abs_mask));
        const __m128 ok = _mm_and_ps(_mm_cmpgt_ps(big, zero), _mm_cmple_ps(big, flt_max));
        const __m128 inv = _mm_div_ps(one, big);
        const __m128 u = _mm_mul_ps(xr, inv);
        const __m128 v = _mm_mul_ps(xi, inv);
        const __m128 r = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(u, u), _mm_mul_ps(v, v)));
        // ±1 by the real part's sign; a not-a-number real part counts as positive.
        const __m128 other = _mm_or_ps(one, _mm_and_ps(_mm_and_ps(xr, sign_mask), _mm_cmpord_ps(xr, xr)));
        const __m128 c = _mm_or_ps(_mm_and_ps(ok, _mm_div_ps(u, r)), _mm_andnot_ps(ok, other));
        const __m128 sn = _mm_and_ps(ok, _mm_div_ps(v, r));
        const __m128 ga = _mm_mul_ps(gain, _mm_loadu_ps(level + i));
        const __m128 a = _mm_mul_ps(ga, c);
        const __m128 b = _mm_mul_ps(ga, sn);
        float* p = out + 2 * (i + shift);
        const __m128 base0 = Store ? zero : _mm_loadu_ps(p);
        const __m128 base1 = Store ? zero : _mm_loadu_ps(p + 4);
        _mm_storeu_ps(p, _mm_add_ps(base0, _mm_unpacklo_ps(a, b)));
        _mm_storeu_ps(p + 4, _mm_add_ps(base1, _mm_unpackhi_ps(a, b)));
    }
#endif
    for (; i < to; ++i) {
        float c;
        float sn;
        unit_direction(X[2 * i], X[2 * i + 1], c, sn);
        const float a = level[i];
        float* p = out + 2 * (i + shift);
        p[0] = (Store ? 0.0f : p[0]) + g * a * c;
        p[1] = (Store ? 0.0f : p[1]) + g * a * sn;
    }
}

void clear_floats(float* x, int from, int to)
{
    if (to > from)
        std::memset(x + from, 0, sizeof(float) * static_cast<size_t>(to - from));
}

}  // namespace

float synthesis_db_to_amp(const synthesis_state* st, float db) { return table_db_to_amp(st->pow_table, db); }

void process_noise(synthesis_state* st, const analysis_frame* frame, const voice* v)
{
    if (v->synthesisType == SYNTH_TYPE_TIME_DOMAIN || v->skipNoise != 0)
        return;
    const setup* s = st->setup;
    const float w = window_get_analysis_hann_normalizer(st->windows);
    float gl;
    float gr;
    pan_get_compromise_mag(st->pan, &gl, &gr, apply_meta_pan(st->meta_pan, v->panData[0]));

    // Whole FFT bins: the noise is moved in the 2N-point spectrum.
    const int shift = v->noiseShiftAmount != 0.0f ? static_cast<int>(v->noiseShiftAmount / s->bin_hz) : 0;

    float cutoff = frame->vco_hz;
    switch (v->synthesisType) {
    case SYNTH_TYPE_GLOTTAL:
        if (cutoff < 4000.0f)
            cutoff = 4000.0f;
        break;
    case SYNTH_TYPE_NOISE_ONLY:
        cutoff = 0.0f;
        break;
    case SYNTH_TYPE_VOCODER:
        cutoff = 40.0f * frame->f0;
        break;
    default:
        break;
    }
    int z = 0;
    if (frame->voiced) {
        const float zf = cutoff / (static_cast<float>(s->sample_rate) / static_cast<float>(s->fft_len));
        z = zf > 0.0f ? (zf < static_cast<float>(s->fft_len) ? static_cast<int>(zf) : s->fft_len) : 0;
    }
    const float gain_db = (frame->voiced ? v->hiPassNoiseGainDb : v->unvoicedGainDb) + w + v->voiceAdjustmentDb;

    const int n = s->frame_len;  // bins of the 2N-point spectrum
    // A shift downwards would put the first bin below DC: no noise at all.
    if (shift < 0)
        return;
    const int end = s->max_bin < n - shift ? s->max_bin : n - shift;
    const float* env = frame->envelope;
    const bool formants = v->formantStrategy == 1;
    const bool panned = v->panningType >= 1 && v->panningType <= 4;
    const float* X = frame->spectrum;
    float* left = st->noise_spectrum[0];
    float* right = st->noise_spectrum[1];
    const int floats = 2 * n + 2;  // bins 0 … N of the 2N-point spectrum
    const bool fresh = st->noise_fresh != 0;
    st->noise_fresh = 0;
    if (st->noise_right_is_left && (panned || std::memcmp(&gl, &gr, sizeof gl) != 0)) {
        // This voice has a side: from here on the right spectrum is its own.
        if (!fresh)
            std::memcpy(right, left, sizeof(float) * static_cast<size_t>(floats));
        st->noise_right_is_left = 0;
    }
    const bool both = st->noise_right_is_left == 0;

    // Above a cut-off of at least 11 bins the noise fades in over ten bins.
    const int start = z >= 11 ? z + 1 : z;
    if (!formants && !panned) {
        noise_levels(st->pow_table, frame->magnitude_db, gain_db, st->noise_level, start, end);
        float* level = st->noise_level;
        if (z >= 11)
            for (int i = start; i < end && i < z + 10; ++i)
                level[i] *= static_cast<float>(i - z) * 0.1f;
        int from = start;
        const bool dc = from == 0 && shift == 0 && end > 0;
        if (fresh) {
            // Only the bins this voice writes are put in place; the rest of the spectrum, left
            // spoilt by the last transform, is cleared.
            const int lo = end > from ? 2 * (from + shift) : floats;
            const int hi = end > from ? 2 * (end + shift) : floats;
            for (float* side : {left, right}) {
                clear_floats(side, dc ? 1 : 0, dc ? 2 : lo);
                clear_floats(side, hi, floats);
                if (!both)
                    break;
            }
        }
        if (dc) {
            // DC: the real part only.
            float c;
            float sn;
            unit_direction(X[0], X[1], c, sn);
            left[0] = (fresh ? 0.0f : left[0]) + gl * level[0] * c;
            if (both)
                right[0] = (fresh ? 0.0f : right[0]) + gr * level[0] * c;
            from = 1;
        }
        if (fresh) {
            add_noise_bins<true>(X, level, left, gl, from, end, shift);
            if (both)
                add_noise_bins<true>(X, level, right, gr, from, end, shift);
        } else {
            add_noise_bins<false>(X, level, left, gl, from, end, shift);
            if (both)
                add_noise_bins<false>(X, level, right, gr, from, end, shift);
        }
        return;
    }

    if (fresh) {
        clear_floats(left, 0, floats);
        if (both)
            clear_floats(right, 0, floats);
    }
    for (int i = start; i < end; ++i) {
        const int j = i + shift;
        float m = frame->magnitude_db[i];
        if (formants) {
            const float f = static_cast<float>(i) * s->bin_hz;
            const int i0 = static_cast<int>(f * s->frame_seconds + 0.5f);
            int i1 = i0;
            if (f > v->formantPivot) {
                const float mapped = (f - v->formantPivot) * v->formantMul + v->formantConstant + v->formantPivot;
                const float p = mapped * s->frame_seconds + 0.5f;
                i1 = p < static_cast<float>(s->half_frame_last + 1) ? static_cast<int>(p) : s->half_frame_last + 1;
            }
            if (i1 > s->half_frame_last || i0 > s->half_frame_last || i1 < 0)
                continue;  // mapped beyond the envelope: the bin adds nothing
            m = m + env[i1] - env[i0];
        }
        if (panned) {
            const double pos = static_cast<double>(st->band_position[i]) + static_cast<double>(v->panLfoValue) + 0.5;
            int k = std::isfinite(pos) ? static_cast<int>(std::fmod(std::trunc(pos), 60.0)) : 0;
            if (k < 0)
                k += 60;
            pan_get_compromise_mag(st->pan, &gl, &gr, apply_meta_pan(st->meta_pan, v->panData[k]));
        }
        const float ramp = z >= 11 && i < z + 10 ? static_cast<float>(i - z) * 0.1f : 1.0f;
        const float a = table_db_to_amp(st->pow_table, m + gain_db) * ramp;
        // The bin's own direction, X/|X|, with no angle taken and turned back.
        float c;
        float sn;
        unit_direction(X[2 * i], X[2 * i + 1], c, sn);
        left[2 * j] += gl * a * c;
        if (both)
            right[2 * j] += gr * a * c;
        if (j > 0) {  // DC has no imaginary part
            left[2 * j + 1] += gl * a * sn;
            if (both)
                right[2 * j + 1] += gr * a * sn;
        }
    }
}

// ---- Partial lists ------------------------------------------------------------------------------

int process_partials(synthesis_state* st, const voice* v, const analysis_frame* frame, float ratio)
{
    const setup* s = st->setup;
    float cutoff = v->synthesisType == SYNTH_TYPE_VOCODER ? 40.0f * frame->f0 : frame->vco_hz;
    const float top = top_frequency(s);
    if (!(cutoff < top))
        cutoff = top;
    int count = frame->peak_count;
    count = count < 0 ? 0 : (count > SYNTH_MAX_PARTIALS ? SYNTH_MAX_PARTIALS : count);
    int above = 0;
    for (int i = 0; i < count; ++i) {
        const spectral_peak& pk = frame->peaks[i];
        synth_partial& p = st->partials[i];
        p.frequency = pk.freq_hz;
        p.harmonic = pk.harmonic;
        p.phase = pk.phase;
        const float e = frame->envelope[envelope_index(s, pk.freq_hz)];
        // Distance from the envelope; above the cut-off each further peak loses another 2 dB.
        if (pk.freq_hz <= cutoff)
            p.level_db = e - pk.magnitude_db;
        else
            p.level_db = e - (pk.magnitude_db - 2.0f * static_cast<float>(++above));
    }
    const int n = process_frequencies(st, v, count, ratio, frame->f0, frame->vco_hz);
    float distance[SYNTH_MAX_PARTIALS];
    for (int i = 0; i < n; ++i)
        distance[i] = st->partials[i].level_db;
    process_formants(st, frame, v, n);
    // Where the spectrum falls steeply the envelope dips far below a small peak, and the peak
    // would carry that height to wherever it moves: a -78 dB peak moved down into a formant came
    // out at +18 dB. A partial moved by a semitone or more, or read through the formant mapping,
    // ends at most 6 dB above the louder of its analysed level and the envelope where it lands.
    // (A lead kept within a semitone of the sung pitch keeps its levels to the bit.)
    const bool moved = v->formantStrategy == 1 || !(ratio > kSemitoneDown && ratio < kSemitoneUp);
    if (moved) {
        for (int i = 0; i < n; ++i) {
            synth_partial& p = st->partials[i];
            if (!(p.frequency <= kTopHz))
                continue;
            const float there = p.level_db + distance[i];
            const float most = std::max(frame->peaks[i].magnitude_db, there) + kMostAboveDb;
            if (p.level_db > most)
                p.level_db = most;
        }
    }
    process_spectral_eq(st, v, st->partials, n);
    process_harmonic_eq(v, st->partials, n);
    process_partial_panning(st, v, n);
    return n;
}

int process_partials_for_vocoder(synthesis_state* st, const voice* v, const analysis_frame* frame, int budget,
                                 float ratio)
{
    const setup* s = st->setup;
    const float top = top_frequency(s);
    const float f0 = frame->f0;
    if (budget > SYNTH_MAX_PARTIALS)
        budget = SYNTH_MAX_PARTIALS;
    int count = 0;
    if (top > 0.0f && budget >= 2) {
        for (int h = 1;; ++h) {
            const float f = static_cast<float>(h) * f0;
            synth_partial& p = st->partials[h - 1];
            p.frequency = f;
            p.level_db = frame->envelope[envelope_index(s, f)];
            p.harmonic = static_cast<float>(h);
            p.phase = vocoder_start_phase(h, ratio);
            count = h;
            if (!(f < top && h + 1 < budget))
                break;
        }
    }
    const int n = process_frequencies(st, v, count, ratio, f0, frame->vco_hz);
    process_formants(st, frame, v, n);
    process_spectral_eq(st, v, st->partials, n);
    process_harmonic_eq(v, st->partials, n);
    process_partial_panning(st, v, n);
    return n;
}

int process_frequencies(synthesis_state* st, const voice* v, int count, float ratio, float f0, float cutoff)
{
    if (count <= 0)
        return 0;
    if (count > SYNTH_MAX_PARTIALS)
        count = SYNTH_MAX_PARTIALS;
    const float q = v->synthesisType == SYNTH_TYPE_VOCODER ? 40.0f * f0 : cutoff;
    float limit = 15.0f * f0 + q;
    const float top = top_frequency(st->setup);
    if (!(limit < top))
        limit = top;
    for (int i = 0; i < count; ++i) {
        synth_partial& p = st->partials[i];
        switch (v->frequencyStrategy) {
        case 0:
            p.frequency = p.frequency * ratio;
            break;
        case 1:
            p.frequency = std::pow(p.harmonic, v->stretchCoefficient) * f0 * ratio;
            break;
        case 2:
            p.frequency = i < v->harmRatioCount ? v->harmRatios[i] * f0 * ratio : p.frequency * ratio;
            break;
        default:
            break;
        }
        if (p.frequency > limit)
            return i;
    }
    return count;
}

void process_formants(synthesis_state* st, const analysis_frame* frame, const voice* v, int n)
{
    const setup* s = st->setup;
    const float* env = frame->envelope;
    const bool vocoder = v->synthesisType == SYNTH_TYPE_VOCODER;
    for (int i = 0; i < n; ++i) {
        synth_partial& p = st->partials[i];
        const float f = p.frequency;
        if (!(f <= kTopHz))
            continue;
        const int i0 = envelope_index(s, f);
        // A partial keeps its distance from the envelope (a vocoder partial takes the envelope).
        const float d = vocoder ? 0.0f : p.level_db;
        int index = i0;
        if (v->formantStrategy == 1) {
            if (f >= v->formantPivot) {
                const float mapped = (f - v->formantPivot) * v->formantMul + v->formantConstant + v->formantPivot;
                const float pos = mapped * s->frame_seconds + 0.5f;
                if (pos >= 0.0f && pos < static_cast<float>(s->half_frame_last + 1))
                    index = static_cast<int>(pos);
            }
        } else if (v->formantStrategy != 0) {
            continue;  // unknown strategy (the preset validator refuses it)
        }
        p.level_db = env[index] - d;
    }
}

void process_spectral_eq(const synthesis_state* st, const voice* v, synth_partial* partials, int n)
{
    // A flat EQ (every band ±0) gives +0 at any position, weighted or not: skip the band lookup
    // but keep the add, so the levels keep their bits.
    bool flat = true;
    for (float e : v->eq)
        flat &= e == 0.0f;
    if (flat) {
        for (int i = 0; i < n; ++i)
            partials[i].level_db += 0.0f;
        return;
    }
    const bool weighted = v->spectralEqType == 1 || v->spectralEqType == 2;
    for (int i = 0; i < n; ++i) {
        const float u = band_with_offset(partials[i].frequency, v->eqLfoValue);
        float g = band_lookup(v->eq, u);
        // The lowest ten bands count only partly while the EQ sways or scrolls.
        if (u < 10.0f && weighted)
            g *= st->eq_low_band_weights[static_cast<int>(u)];
        partials[i].level_db += g;
    }
}

void process_harmonic_eq(const voice* v, synth_partial* partials, int n)
{
    const int m = n < 32 ? n : 32;
    for (int i = 0; i < m; ++i) {
        const float h = std::round(partials[i].harmonic);
        if (!(h <= 32.0f))
            break;
        if (h < 0.0f)
            continue;
        partials[i].level_db += v->harmonicEq[static_cast<int>(h)];
    }
}

void process_partial_panning(synthesis_state* st, const voice* v, int n)
{
    const float meta = st->meta_pan;
    if (v->panningType == 0) {
        const float x = apply_meta_pan(meta, v->panData[0]);
        for (int i = 0; i < n; ++i)
            st->partials[i].harmonic = x;
        return;
    }
    if (v->panningType < 1 || v->panningType > 4)
        return;
    for (int i = 0; i < n; ++i) {
        const float u = band_with_offset(st->partials[i].frequency, v->panLfoValue);
        float x = band_lookup(v->panData, u);
        if (meta != 0.5f) {
            x = x + meta - 0.5f;
            x = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
        }
        st->partials[i].harmonic = x;
    }
}
