#include "vocoder/noise_reduction.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/mel_banks.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

namespace {

constexpr float kFloorDb = -120.0f;
constexpr float kTargetFloorDb = -12.0f;  // a frame's gate target never goes below this
constexpr float kBusyDb = 6.0f;           // level above threshold that counts a bin as active
constexpr float kLoudDb = 15.0f;          // from here a bin's loudness weight is 1
constexpr float kStrongControl = 0.8f;
constexpr int kStrongFrames = 3;
constexpr int kHoldFrames = 24;
constexpr float kBusyShare = 0.35f;
constexpr int kProfileSmoothing = 11;
constexpr int kSlideFrames = 24;  // frames during which the floor slides down by 1 dB per frame
constexpr float kBandEdgesHz[3] = {1500.0f, 4000.0f, 8000.0f};

float* alloc_floats(int n) { return static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float))); }

// Room before the bins the frame's scan reads and past them the span fills write.
constexpr int kPad = 4;
// Room past the bins the frame's scan reads.
constexpr int kScanPad = 17;

void fill(float* x, int n, float v)
{
    for (int i = 0; i < n; ++i)
        x[i] = v;
}

int bins_of(const noise_reduction_state* st) { return st->setup->fft_len / 2; }

// Everything learned starts over: the frame could not be reduced to finite values.
void restart_learning(noise_reduction_state* st)
{
    const int n = bins_of(st);
    fill(st->profile_raw, n, kFloorDb);
    fill(st->profile, n, kFloorDb);
    fill(st->applied, n, 0.0f);
    fill(st->gain, n, 0.0f);
    st->floor_db = 0.0f;
    st->profile_frames = 0;
    ++st->resets;
}

// What every bin of a peak region takes from its peak; bins outside every region take
// kOutsideRegions.
struct region_values {
    float target;  // twice the peak's gate target
    float eq;      // the peak's EQ, weighted by its loudness while companding
    float above;   // the peak's level above floor + threshold
    float weight;  // the peak's loudness weight
};
constexpr region_values kOutsideRegions = {0.0f, 0.0f, kTargetFloorDb, 0.0f};

// What stays the same over one frame.
struct frame_pass {
    noise_reduction_state* st;
    const float* x;
    float* out;
    float threshold;
    int band_end[4];  // band b covers band_end[b − 1] (0 for b = 0) up to band_end[b]
    float activity[4];
    bool hold;
    bool subtract;
    bool eq;
};

int band_of(const frame_pass& f, int i)
{
    int b = 0;
    while (b < 3 && i >= f.band_end[b])
        ++b;
    return b;
}

// A peak's loudness weight from its level d above floor + threshold.
inline float loudness_weight(float d) { return d >= kLoudDb ? 1.0f : d >= kBusyDb ? (d - kBusyDb) / 9.0f : 0.0f; }

// The gate target: d clamped to [kTargetFloorDb, 0], NaN to the floor, −0 kept (the forms of
// maxss and minss).
inline float gate_of(float d)
{
    const float lo = d > kTargetFloorDb ? d : kTargetFloorDb;
    return 0.0f < lo ? 0.0f : lo;
}

// How fast a region's gain moves towards its target, from its peak's level above floor + threshold
// and loudness weight, in a band that is busy (or held) or not.
inline double gain_rate(float above, float weight, bool busy_band)
{
    if (above < kBusyDb)
        return 0.2;
    if (busy_band)
        return 0.2 + 0.8 * static_cast<double>(weight);
    return above >= kLoudDb ? 0.5 : 0.15;
}

region_values peak_values(const frame_pass& f, int p)
{
    const noise_reduction_state* st = f.st;
    const float d = f.x[p] - (st->profile[p] + f.threshold);
    const float w = loudness_weight(d);
    return {2.0f * gate_of(d), f.subtract ? st->eq_curve[p] * (0.2f + 0.8f * w) : st->eq_curve[p], d, w};
}

// keep, pull and add over bins [a, e). Up to three bins past e are written as well: the span
// after this one starts at or before e and overwrites them, and the arrays have room past N.
// keep and pull are worked out in double and the gain update runs in float: the gains only
// shape the output, and float halves the update's work.
inline __attribute__((always_inline)) void fill_rates(float* __restrict k, float* __restrict p,
                                                     float* __restrict ad, int a, int e, double keep, double pull,
                                                     float add)
{
#if defined(__SSE2__)
    const __m128 kv = _mm_set1_ps(static_cast<float>(keep)), pv = _mm_set1_ps(static_cast<float>(pull));
    const __m128 av = _mm_set1_ps(add);
    for (int i = a; i < e; i += 4) {
        _mm_storeu_ps(k + i, kv);
        _mm_storeu_ps(p + i, pv);
        _mm_storeu_ps(ad + i, av);
    }
#else
    for (int i = a; i < e; ++i) {
        k[i] = static_cast<float>(keep);
        p[i] = static_cast<float>(pull);
        ad[i] = add;
    }
#endif
}

inline __attribute__((always_inline)) void fill_span(noise_reduction_state* st, int a, int e, double keep,
                                                    double pull, float add)
{
    fill_rates(st->keep, st->pull, st->add, a, e, keep, pull, add);
}

// Bins [a, e) of one region, possibly across band edges: how fast the gain moves towards the
// target (set by the region's loudness and the band's activity) and the EQ added.
void assign_span(const frame_pass& f, int a, int e, const region_values& v)
{
    const float add = f.eq ? v.eq : 0.0f;
    if (!f.subtract) {
        fill_span(f.st, a, e, 0.0, 0.0, add);
        return;
    }
    for (int b = band_of(f, a); a < e && b < 4; ++b) {
        const int end = f.band_end[b] < e ? f.band_end[b] : e;
        if (end > a) {
            float t = v.target;
            if (b > 0 && f.hold && t < kTargetFloorDb)
                t = kTargetFloorDb;
            const double m = gain_rate(v.above, v.weight, f.hold || f.activity[b] > kBusyShare);
            fill_span(f.st, a, end, 1.0 - m, m * static_cast<double>(t), add);
            a = end;
        }
    }
}

// Bins [a, e) outside every region: kOutsideRegions' values, the same in every band (a target of 0
// is never raised, a level below kBusyDb moves at 0.2, and its EQ is 0).
void assign_outside(const frame_pass& f, int a, int e)
{
    static_assert(kOutsideRegions.target == 0.0f && kOutsideRegions.eq == 0.0f && kOutsideRegions.above < kBusyDb);
    if (f.subtract)
        fill_span(f.st, a, e, 1.0 - 0.2, 0.2 * 0.0, 0.0f);
    else
        fill_span(f.st, a, e, 0.0, 0.0, 0.0f);
}

// ---- Bit masks over bins: bin i is bit i % 64 of word i / 64 ----

void clear_bits_from(uint64_t* w, int words, int from)
{
    if (from < 0)
        from = 0;
    int i = from >> 6;
    if (i < words && (from & 63))
        w[i++] &= (uint64_t{1} << (from & 63)) - 1;
    for (; i < words; ++i)
        w[i] = 0;
}

// Set bits in [a, e).
int count_bits(const uint64_t* w, int a, int e)
{
    int count = 0;
    for (int i = a; i < e;) {
        const int bit = i & 63;
        const int take = 64 - bit < e - i ? 64 - bit : e - i;
        uint64_t v = w[i >> 6] >> bit;
        if (take < 64)
            v &= (uint64_t{1} << take) - 1;
        count += std::popcount(v);
        i += take;
    }
    return count;
}

// The highest set bit at or below i, or −1.
__attribute__((noinline)) int last_set_at_or_below(const uint64_t* w, int i)
{
    int word = i >> 6;
    uint64_t v = w[word] & (~uint64_t{0} >> (63 - (i & 63)));
    for (;;) {
        if (v)
            return word * 64 + 63 - std::countl_zero(v);
        if (--word < 0)
            return -1;
        v = w[word];
    }
}

// How many bits from i on are set without a gap.
__attribute__((noinline)) int run_of_set_bits(const uint64_t* w, int i)
{
    int run = 0;
    for (;;) {
        const int bit = i & 63;
        const int r = std::countr_one(w[i >> 6] >> bit);
        run += r;
        if (r < 64 - bit)
            return run;
        i += r;
    }
}

// Per bin p of x[0 … n): rise = x[p − 1] < x[p]; top = x[p − 1] ≤ x[p] ≥ x[p + 1];
// fall = x[p + 1] < x[p]; active = x[p] − (profile[p] + threshold) ≥ kBusyDb. Bits of bins whose
// neighbours lie outside the frame are left for the caller to clear. x has room for kPad values
// before and kScanPad after, profile for kScanPad after.
void scan_bins(const float* x, const float* profile, float threshold, int n, uint64_t* rise, uint64_t* top,
               uint64_t* fall, uint64_t* active)
{
    const int words = (n + 63) / 64;
#if defined(__SSE2__)
    const __m128 th = _mm_set1_ps(threshold), busy = _mm_set1_ps(kBusyDb);
    // Sixteen bins a step: each test's four lane masks packed to bytes, one bit per bin.
    struct tests {
        __m128i r, t, f, a;
    };
    auto four = [&](int p) {
        const __m128 prev = _mm_loadu_ps(x + p - 1);
        const __m128 cur = _mm_loadu_ps(x + p);
        const __m128 next = _mm_loadu_ps(x + p + 1);
        const __m128 d = _mm_sub_ps(cur, _mm_add_ps(_mm_loadu_ps(profile + p), th));
        return tests{_mm_castps_si128(_mm_cmplt_ps(prev, cur)),
                     _mm_castps_si128(_mm_and_ps(_mm_cmple_ps(prev, cur), _mm_cmpge_ps(cur, next))),
                     _mm_castps_si128(_mm_cmplt_ps(next, cur)), _mm_castps_si128(_mm_cmpge_ps(d, busy))};
    };
    auto bits16 = [](__m128i m0, __m128i m1, __m128i m2, __m128i m3) {
        return static_cast<uint64_t>(static_cast<uint32_t>(
            _mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(m0, m1), _mm_packs_epi32(m2, m3)))));
    };
    for (int w = 0; w < words; ++w) {
        uint64_t r = 0, t = 0, f = 0, a = 0;
        const int base = w * 64;
        const int steps = n - base >= 64 ? 4 : (n - base + 15) / 16;
        for (int c = 0; c < steps; ++c) {
            const int p = base + 16 * c;
            const tests q0 = four(p), q1 = four(p + 4), q2 = four(p + 8), q3 = four(p + 12);
            const int sh = 16 * c;
            r |= bits16(q0.r, q1.r, q2.r, q3.r) << sh;
            t |= bits16(q0.t, q1.t, q2.t, q3.t) << sh;
            f |= bits16(q0.f, q1.f, q2.f, q3.f) << sh;
            a |= bits16(q0.a, q1.a, q2.a, q3.a) << sh;
        }
        rise[w] = r;
        top[w] = t;
        fall[w] = f;
        active[w] = a;
    }
#else
    for (int w = 0; w < words; ++w)
        rise[w] = top[w] = fall[w] = active[w] = 0;
    for (int p = 0; p < n; ++p) {
        const uint64_t bit = uint64_t{1} << (p & 63);
        const int w = p >> 6;
        if (x[p - 1] < x[p])
            rise[w] |= bit;
        if (x[p - 1] <= x[p] && x[p] >= x[p + 1])
            top[w] |= bit;
        if (x[p + 1] < x[p])
            fall[w] |= bit;
        if (x[p] - (profile[p] + threshold) >= kBusyDb)
            active[w] |= bit;
    }
#endif
}

// The peak loop of assign_regions while companding, with everything it reads in locals: the span
// fills' float stores would otherwise make the compiler reload the frame's fields per peak.
struct peak_spans {
    float* __restrict keep;
    float* __restrict pull;
    float* __restrict add;
    const float* x;
    const float* profile;
    const float* eq_curve;
    float threshold;
    bool eq_on;
    int band_end[4];
    float t_floor[4];    // lowest target per band: kTargetFloorDb under the hold above band 0
    bool busy_band[4];
};

// last_set_at_or_below and run_of_set_bits for the common case of an answer in bin i's own word;
// the rest go to the loops.
inline int last_set_at_or_below_fast(const uint64_t* w, int i)
{
    const uint64_t v = w[i >> 6] & (~uint64_t{0} >> (63 - (i & 63)));
    return v ? (i | 63) - std::countl_zero(v) : last_set_at_or_below(w, i);
}

inline int run_of_set_bits_fast(const uint64_t* w, int i)
{
    const int bit = i & 63;
    const int r = std::countr_one(w[i >> 6] >> bit);
    return r < 64 - bit ? r : run_of_set_bits(w, i);
}

// The peaks p in [from, to) of one band, b, as assign_regions takes them while companding; done is
// the end of the last region so far, and the new one is returned. A region that reaches out of
// the band takes the general path.
int companded_band(const frame_pass& f, const peak_spans& s, const uint64_t* flat, const uint64_t* peak,
                   const uint64_t* fall, int from, int to, int b, int done)
{
    if (from >= to)
        return done;
    const float t_floor = s.t_floor[b];
    const bool busy_band = s.busy_band[b];
    const int first_word = from >> 6, last_word = (to - 1) >> 6;
    for (int w = first_word; w <= last_word; ++w) {
        uint64_t bits = peak[w];
        if (w == first_word)
            bits &= ~uint64_t{0} << (from & 63);
        if (w == last_word && (to & 63))
            bits &= (uint64_t{1} << (to & 63)) - 1;
        while (bits) {
            const int p = w * 64 + std::countr_zero(bits);
            bits &= bits - 1;
            int left = last_set_at_or_below_fast(flat, p);
            left = left < 2 ? 1 : left;
            const int right = p + run_of_set_bits_fast(fall, p);
            if (right <= left)
                continue;
            if (left > done)
                fill_rates(s.keep, s.pull, s.add, done, left, 1.0 - 0.2, 0.2 * 0.0, 0.0f);
            done = right;
            if (left < from || right > to) {
                assign_span(f, left, right, peak_values(f, p));
                continue;
            }
            const float d = s.x[p] - (s.profile[p] + s.threshold);
            float t = 2.0f * gate_of(d);
            t = t < t_floor ? t_floor : t;
            const float eq = s.eq_on ? s.eq_curve[p] : 0.0f;
            if (d < kBusyDb) {
                // Most peaks of a frame are noise below the busy level: weight 0, rate 0.2.
                fill_rates(s.keep, s.pull, s.add, left, right, 1.0 - 0.2, 0.2 * static_cast<double>(t), eq * 0.2f);
                continue;
            }
            const float wt = loudness_weight(d);
            const double m = gain_rate(d, wt, busy_band);
            fill_rates(s.keep, s.pull, s.add, left, right, 1.0 - m, m * static_cast<double>(t), eq * (0.2f + 0.8f * wt));
        }
    }
    return done;
}

// The peaks of assign_regions while companding, band by band; returns the end of the last region.
int companded_peaks(const frame_pass& f, const peak_spans& s, int n, const uint64_t* flat, const uint64_t* peak,
                    const uint64_t* fall)
{
    int done = 0;
    for (int b = 0, from = 0; b < 4; from = s.band_end[b++])
        done = companded_band(f, s, flat, peak, fall, from, b < 3 ? s.band_end[b] : n, b, done);
    return done;
}

// Every bin from a peak's left valley up to (not including) its right valley takes the peak's
// values; the rest take kOutsideRegions. A region ends where the next one can start at the
// earliest (a valley), so regions never overlap.
//
// Read as a scan over p = 2 … n − 3: a peak is x[p − 1] ≤ x[p] ≥ x[p + 1]; its left valley is the
// last q ≤ p that does not rise (!(x[q − 1] < x[q])), else 1; its right valley the end of the
// strictly falling run after it (stopping before n − 2). No peak lies on that falling run, so the
// peaks can be taken in order from masks computed for all bins at once, and each valley is a bit
// search.
void assign_regions(const frame_pass& f, int n)
{
    int done = 0;
    if (n >= 5) {
        noise_reduction_state* st = f.st;
        const int words = (n + 63) / 64;
        uint64_t* flat = st->rise_bits;  // turned into "does not rise" below
        uint64_t* peak = st->top_bits;
        uint64_t* fall = st->fall_bits;
        const int last = n - 3;  // the last peak position
        // A peak that does not rise into its bin and does not fall after it (a plateau) spans no
        // bins: it is not taken.
        for (int w = 0; w < words; ++w) {
            flat[w] = ~flat[w];
            peak[w] &= ~flat[w] | fall[w];
        }
        // Valleys are searched from bin 2 on; a falling run stops before n − 2.
        flat[0] &= ~uint64_t{3};
        peak[0] &= ~uint64_t{3};
        clear_bits_from(flat, words, last + 1);
        clear_bits_from(peak, words, last + 1);
        clear_bits_from(fall, words, n - 3);
        if (f.subtract) {
            peak_spans s{st->keep, st->pull, st->add, f.x, st->profile, st->eq_curve, f.threshold, f.eq,
                         {f.band_end[0], f.band_end[1], f.band_end[2], f.band_end[3]}, {}, {}};
            for (int b = 0; b < 4; ++b) {
                s.t_floor[b] = b > 0 && f.hold ? kTargetFloorDb : -FLT_MAX;
                s.busy_band[b] = f.hold || f.activity[b] > kBusyShare;
            }
            done = companded_peaks(f, s, n, flat, peak, fall);
            assign_outside(f, done, n);
            return;
        }
        for (int w = 0; w < words; ++w) {
            uint64_t bits = peak[w];
            while (bits) {
                const int p = w * 64 + std::countr_zero(bits);
                bits &= bits - 1;
                int left = last_set_at_or_below(flat, p);
                if (left < 2)
                    left = 1;
                const int right = (fall[p >> 6] >> (p & 63)) & 1 ? p + 1 + run_of_set_bits(fall, p + 1) : p;
                if (right <= left)
                    continue;
                if (left > done)
                    assign_outside(f, done, left);
                assign_span(f, left, right, peak_values(f, p));
                done = right;
            }
        }
    }
    assign_outside(f, done, n);
}

// Every bin's gain moves by its region's rate; the EQ comes on top. True when the sum of the
// applied changes in bin order is finite (it cannot overflow when every term is below
// FLT_MAX/(4n)).
bool blend(const frame_pass& f, int n)
{
    noise_reduction_state* st = f.st;
    float* __restrict gain = st->gain;
    float* __restrict applied = st->applied;
    float* __restrict out = f.out;
    const float* __restrict x = f.x;
    const float* __restrict keep = st->keep;
    const float* __restrict pull = st->pull;
    const float* __restrict add = st->add;
    if (!f.subtract) {
        for (int i = 0; i < n; ++i) {
            gain[i] = 0.0f;
            applied[i] = 0.0f + add[i];
            out[i] = x[i] + 0.0f + add[i];
        }
    } else {
        int i = 0;
#if defined(__SSE4_1__)
        const __m128i abs_mask = _mm_set1_epi32(0x7fffffff);
        __m128i largest = _mm_setzero_si128();
        for (; i + 4 <= n; i += 4) {
            const __m128 g0 = _mm_loadu_ps(gain + i);
            // keep and pull come from calloc (16-byte aligned) and i is a multiple of 4.
            const __m128 g = _mm_add_ps(_mm_mul_ps(_mm_load_ps(keep + i), g0), _mm_load_ps(pull + i));
            const __m128 ad = _mm_loadu_ps(add + i);
            const __m128 a = _mm_add_ps(g, ad);
            _mm_storeu_ps(gain + i, g);
            _mm_storeu_ps(applied + i, a);
            _mm_storeu_ps(out + i, _mm_add_ps(_mm_add_ps(_mm_loadu_ps(x + i), g), ad));
            largest = _mm_max_epu32(largest, _mm_and_si128(_mm_castps_si128(a), abs_mask));
        }
        largest = _mm_max_epu32(largest, _mm_shuffle_epi32(largest, _MM_SHUFFLE(1, 0, 3, 2)));
        largest = _mm_max_epu32(largest, _mm_shuffle_epi32(largest, _MM_SHUFFLE(2, 3, 0, 1)));
        bool bounded = std::bit_cast<float>(static_cast<uint32_t>(_mm_cvtsi128_si32(largest))) <=
                       FLT_MAX / (4.0f * static_cast<float>(n > 0 ? n : 1));
#else
        bool bounded = false;
#endif
        for (; i < n; ++i) {
            const float g = keep[i] * gain[i] + pull[i];
            gain[i] = g;
            applied[i] = g + add[i];
            out[i] = x[i] + g + add[i];
            bounded = bounded && std::fabs(applied[i]) <= FLT_MAX / (4.0f * static_cast<float>(n));
        }
        if (bounded)
            return true;
    }
    // Summed in bin order: only whether the sum is finite matters, and it must not depend on how
    // the bins were grouped.
    float total = 0.0f;
    for (int i = 0; i < n; ++i)
        total += applied[i];
    return std::isfinite(total);
}

}  // namespace

// ---- Life cycle ---------------------------------------------------------------------------------

noise_reduction_state* noise_reduction_init(const setup* s)
{
    if (!s) {
        LOG_AT(1, "invalid pointer supplied");
        return nullptr;
    }
    auto* st = static_cast<noise_reduction_state*>(std::calloc(1, sizeof(noise_reduction_state)));
    if (!st)
        return nullptr;
    st->setup = s;
    const int n = s->fft_len / 2;
    bool ok = true;
    for (float** p : {&st->profile_raw, &st->eq_curve, &st->applied, &st->gain})
        ok = ok && (*p = alloc_floats(n)) != nullptr;
    ok = ok && (st->add = alloc_floats(n + kPad)) != nullptr;
    ok = ok && (st->profile = alloc_floats(n + kScanPad)) != nullptr;
    ok = ok && (st->input = alloc_floats(kPad + n + kScanPad)) != nullptr;
    for (float** p : {&st->keep, &st->pull})
        ok = ok && (*p = alloc_floats(n + kPad)) != nullptr;
    const size_t words = static_cast<size_t>((n + 63) / 64 + 1);
    for (uint64_t** p : {&st->rise_bits, &st->top_bits, &st->fall_bits, &st->active_bits})
        ok = ok && (*p = static_cast<uint64_t*>(std::calloc(words, sizeof(uint64_t)))) != nullptr;
    // The floor report must not allocate when it is asked for, so its bank is built here.
    ok = ok && (st->floor_banks = mel_banks_init(s->sample_rate, MEL_BANKS_NORM_UNIT_SUM, s->fft_len,
                                                 NOISE_REDUCTION_FLOOR_BANDS, s->bin_hz,
                                                 NOISE_REDUCTION_FLOOR_TOP_HZ)) != nullptr;
    if (!ok) {
        LOG_AT(4, "noise_reduction: out of memory");
        noise_reduction_destroy(st);
        return nullptr;
    }
    st->subtraction_enabled = 1;
    st->eq_enabled = 1;
    st->update_profile = 1;
    st->floor_db = 0.0f;
    st->update_margin_db = 4.0f;
    st->profile_rate = 0.1f;
    fill(st->profile_raw, n, kFloorDb);
    fill(st->profile, n, kFloorDb);
    return st;
}

void noise_reduction_destroy(noise_reduction_state* st)
{
    if (!st) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    for (float* p : {st->profile_raw, st->profile, st->eq_curve, st->applied, st->gain, st->input, st->add})
        std::free(p);
    std::free(st->keep);
    std::free(st->pull);
    for (uint64_t* p : {st->rise_bits, st->top_bits, st->fall_bits, st->active_bits})
        std::free(p);
    if (st->floor_banks)
        mel_banks_destroy(st->floor_banks);
    std::free(st);
}

// ---- Learning -----------------------------------------------------------------------------------

namespace {

// kesh_util_mov_avg_filter(src, n, dst, kProfileSmoothing) with every full window summed on its own
// instead of as one running sum through the bins: no chain of a thousand dependent additions, and
// no rounding drift along it. The values agree to rounding; the edges are computed as there.
void smooth_profile(const float* __restrict src, int n, float* __restrict dst)
{
    constexpr int width = kProfileSmoothing, half = (width - 1) / 2;
    static_assert(width == 11, "the window sum below is written out for 11 bins");
    if (n < 2 * width) {
        kesh_util_mov_avg_filter(src, n, dst, width);
        return;
    }
    // Leading edge: growing windows from the first bin.
    float sum = 0.0f;
    for (int j = 0; j < width; ++j) {
        sum += src[j];
        dst[j / 2] = sum * RECIPROCALS_256[static_cast<size_t>(j)];
    }
    dst[half] = sum / static_cast<float>(width);
    // Middle: dst[m] is the mean of src[m − half … m + half].
    const float inv = 1.0f / static_cast<float>(width);
    const int from = half + 1, to = n - half - 2;
    int m = from;
#if defined(__SSE2__)
    const __m128 iv = _mm_set1_ps(inv);
    for (; m + 3 <= to; m += 4) {
        const float* w = src + m - half;
        auto at = [w](int k) { return _mm_loadu_ps(w + k); };
        const __m128 a = _mm_add_ps(_mm_add_ps(at(0), at(1)), _mm_add_ps(at(2), at(3)));
        const __m128 b = _mm_add_ps(_mm_add_ps(at(4), at(5)), _mm_add_ps(at(6), at(7)));
        const __m128 c = _mm_add_ps(_mm_add_ps(at(8), at(9)), at(10));
        _mm_storeu_ps(dst + m, _mm_mul_ps(_mm_add_ps(_mm_add_ps(a, b), c), iv));
    }
#endif
    for (; m <= to; ++m) {
        const float* w = src + m - half;
        const float a = (w[0] + w[1]) + (w[2] + w[3]);
        const float b = (w[4] + w[5]) + (w[6] + w[7]);
        const float c = (w[8] + w[9]) + w[10];
        dst[m] = ((a + b) + c) * inv;
    }
    // Trailing edge: centred on i, the window loses the bins past the end.
    const int first = n - half - 1;
    float tail = 0.0f;
    for (int k = first - half; k < n; ++k)
        tail += src[k];
    for (int i = first; i < n; ++i) {
        dst[i] = tail * RECIPROCALS_256[static_cast<size_t>(n - (i - half) - 1)];
        tail -= src[i - half];
    }
}

bool learns_from(const noise_reduction_state* st, float level)
{
    return !st->bypass && st->update_profile && std::isfinite(level) && level > kFloorDb &&
           level <= st->floor_db + st->update_margin_db;
}

void slide_floor(noise_reduction_state* st, float level)
{
    const int64_t learned = st->profile_frames++;
    if (level < st->floor_db)
        st->floor_db = learned > kSlideFrames ? level : st->floor_db - 1.0f;
}

}  // namespace

void noise_reduction_follow_level(noise_reduction_state* st, float level)
{
    if (learns_from(st, level))
        slide_floor(st, level);
}

void noise_reduction_update_profile(noise_reduction_state* st, const float* magnitude, float level)
{
    if (!learns_from(st, level))
        return;
    const int n = bins_of(st);
    // One value that is not finite would stay in the average for good (and the moving average
    // spreads it): such a frame is not learned from.
    // Branch-free so the test runs four bins at a time (NaN fails the comparison too).
    int bad = 0;
    for (int i = 0; i < n; ++i)
        bad |= static_cast<int>(!(std::fabs(magnitude[i]) <= FLT_MAX));
    if (bad)
        return;
    const float rate = st->profile_rate;
    for (int i = 0; i < n; ++i)
        st->profile_raw[i] = rate * magnitude[i] + (1.0f - rate) * st->profile_raw[i];
    // profile[k] follows the bins around k + 1; the last bin keeps its value.
    smooth_profile(st->profile_raw + 1, n - 1, st->profile);
    slide_floor(st, level);
}

void noise_reduction_reset_profiler(noise_reduction_state* st)
{
    st->floor_db = 0.0f;
    st->profile_frames = 0;
}

// ---- Reduction ----------------------------------------------------------------------------------

void noise_reduction_compand2(noise_reduction_state* st, const float* in, float* out, int n, float threshold,
                              float ratio, float control)
{
    (void)ratio;
    const int bins = bins_of(st);
    if (st->bypass) {
        fill(st->applied, bins, 0.0f);
        return;
    }
    if (n > bins)
        n = bins;
    if (n < 0)
        n = 0;
    float* x = st->input + kPad;
    std::memcpy(x, in, sizeof(float) * static_cast<size_t>(n));

    // Strong voicing for three frames in a row protects the upper bands for the next 24 frames.
    if (control > kStrongControl) {
        if (st->strong_frames < kStrongFrames)
            ++st->strong_frames;
        if (st->strong_frames >= kStrongFrames)
            st->hold = kHoldFrames;
    } else {
        st->strong_frames = 0;
        if (st->hold > 0)
            --st->hold;
    }

    frame_pass f{};
    f.st = st;
    f.x = x;
    f.out = out;
    f.threshold = threshold;
    for (int b = 0; b < 3; ++b) {
        const int e = static_cast<int>(kBandEdgesHz[b] / st->setup->bin_hz);
        f.band_end[b] = e < n ? e : n;
    }
    f.band_end[3] = n;
    f.hold = st->hold > 0;
    f.subtract = st->subtraction_enabled != 0;
    f.eq = st->eq_enabled != 0;

    scan_bins(x, st->profile, threshold, n, st->rise_bits, st->top_bits, st->fall_bits, st->active_bits);
    // Share of each band's bins that rise kBusyDb above floor + threshold.
    for (int b = 0, a = 0; b < 4; a = f.band_end[b++]) {
        const int size = f.band_end[b] - a;
        f.activity[b] = size > 0 ? static_cast<float>(count_bits(st->active_bits, a, f.band_end[b])) /
                                       static_cast<float>(size)
                                 : 0.0f;
    }

    assign_regions(f, n);
    const bool finite = blend(f, n);
    fill(st->applied + n, bins - n, 0.0f);
    if (!finite) {
        // A value that is not finite would reach the resynthesis and, through the gains, every
        // later frame: learning starts over and this frame passes as it came in.
        restart_learning(st);
        std::memcpy(out, x, sizeof(float) * static_cast<size_t>(n));
    }
}

// ---- Settings -----------------------------------------------------------------------------------

void noise_reduction_set_update_profile(noise_reduction_state* st, int on) { st->update_profile = on; }
int noise_reduction_get_update_profile(const noise_reduction_state* st) { return st->update_profile; }
void noise_reduction_set_bypass(noise_reduction_state* st, int on) { st->bypass = on; }
int noise_reduction_get_bypass(const noise_reduction_state* st) { return st->bypass; }
void noise_reduction_set_subtraction_enabled(noise_reduction_state* st, int on) { st->subtraction_enabled = on; }
int noise_reduction_get_subtraction_enabled(const noise_reduction_state* st) { return st->subtraction_enabled; }
void noise_reduction_set_eq_enabled(noise_reduction_state* st, int on) { st->eq_enabled = on; }
int noise_reduction_get_eq_enabled(const noise_reduction_state* st) { return st->eq_enabled; }

void noise_reduction_set_eq_corection(noise_reduction_state* st, const float* curve)
{
    // The reset after a non-finite frame leaves the curve alone, so a bad entry would repeat
    // every hop: it becomes no correction instead.
    const int n = bins_of(st);
    for (int i = 0; i < n; ++i)
        st->eq_curve[i] = std::isfinite(curve[i]) ? curve[i] : 0.0f;
}

void noise_reduction_set_profile(noise_reduction_state* st, const float* profile)
{
    const int n = bins_of(st);
    for (int i = 0; i < n; ++i) {
        const float v = std::isfinite(profile[i]) ? profile[i] : kFloorDb;
        st->profile_raw[i] = v;
        st->profile[i] = v;
    }
}

void noise_reduction_reduce_and_copy_noise_floor(noise_reduction_state* st, float* out)
{
    fill(out, NOISE_REDUCTION_FLOOR_BANDS, kFloorDb);
    mel_banks_compute_mel_spectrum(st->floor_banks, st->profile, out);
}
