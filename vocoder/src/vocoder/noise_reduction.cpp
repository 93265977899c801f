#include "vocoder/noise_reduction.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/mel_banks.h"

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

region_values peak_values(const frame_pass& f, int p)
{
    const noise_reduction_state* st = f.st;
    const float d = f.x[p] - (st->profile[p] + f.threshold);
    const float w = d >= kLoudDb ? 1.0f : d >= kBusyDb ? (d - kBusyDb) / 9.0f : 0.0f;
    const float gate = d > 0.0f ? 0.0f : (d > kTargetFloorDb ? d : kTargetFloorDb);
    return {2.0f * gate, f.subtract ? st->eq_curve[p] * (0.2f + 0.8f * w) : st->eq_curve[p], d, w};
}

// Bins [a, e) of one band, all with the same region values: how fast the gain moves towards the
// target (set by the region's loudness and the band's activity) and the EQ added.
void assign_band(const frame_pass& f, int a, int e, int band, const region_values& v)
{
    noise_reduction_state* st = f.st;
    const float add = f.eq ? v.eq : 0.0f;
    double keep = 0.0, pull = 0.0;
    if (f.subtract) {
        float t = v.target;
        if (band > 0 && f.hold && t < kTargetFloorDb)
            t = kTargetFloorDb;
        double m;
        if (v.above < kBusyDb)
            m = 0.2;
        else if (f.hold || f.activity[band] > kBusyShare)
            m = 0.2 + 0.8 * static_cast<double>(v.weight);
        else
            m = v.above >= kLoudDb ? 0.5 : 0.15;
        keep = 1.0 - m;
        pull = m * static_cast<double>(t);
    }
    for (int i = a; i < e; ++i) {
        st->keep[i] = keep;
        st->pull[i] = pull;
        st->add[i] = add;
    }
}

// Bins [a, e), possibly across band edges.
void assign_span(const frame_pass& f, int a, int e, const region_values& v)
{
    for (int b = band_of(f, a); a < e && b < 4; ++b) {
        const int end = f.band_end[b] < e ? f.band_end[b] : e;
        if (end > a) {
            assign_band(f, a, end, b, v);
            a = end;
        }
    }
}

// Every bin from a peak's left valley up to (not including) its right valley takes the peak's
// values; the rest take kOutsideRegions. A region ends where the next one can start at the
// earliest (a valley), so regions never overlap.
//
// Read as a scan over p = 2 … n − 3: a peak is x[p − 1] ≤ x[p] ≥ x[p + 1]; its left valley is the
// last q ≤ p that does not rise (!(x[q − 1] < x[q])), else 1; its right valley the end of the
// strictly falling run after it (stopping before n − 2). No peak lies on that falling run, so the
// peaks can be taken in order from flags computed for all bins at once, and each valley search
// walks only its own run.
void assign_regions(const frame_pass& f, int n)
{
    const float* x = f.x;
    int done = 0;
    if (n >= 5) {
        const int limit = n - 2;  // the last index a right valley may reach plus 2
        const int last = n - 3;   // the last peak position
        uint8_t* __restrict peak = f.st->peak_flags;
        uint8_t* __restrict flat = f.st->no_rise_flags;
        // Branch-free so that the flags are set several bins at a time. A peak that does not rise
        // into its bin and does not fall after it (a plateau) spans no bins: it is not flagged.
        for (int p = 2; p <= last; ++p) {
            const int no_rise = !(x[p - 1] < x[p]);
            const int top = static_cast<int>(x[p - 1] <= x[p]) & static_cast<int>(x[p] >= x[p + 1]);
            const int falls = x[p + 1] < x[p];
            peak[p] = static_cast<uint8_t>(top & (static_cast<int>(!no_rise) | falls));
            flat[p] = static_cast<uint8_t>(no_rise);
        }
        peak[0] = peak[1] = 0;
        if (flat[last])
            peak[last] = 0;  // its falling run may not start: it would reach the limit
        for (int p = last + 1; p < n; ++p)
            peak[p] = 0;
        for (int word = 0; word < n; word += 8) {
            uint64_t bits = 0;
            if (std::endian::native == std::endian::little && word + 8 <= n) {
                std::memcpy(&bits, peak + word, sizeof bits);  // byte j of the word at bits 8j
            } else {
                for (int j = word; j < n; ++j)
                    bits |= static_cast<uint64_t>(peak[j]) << (8 * (j - word));
            }
            while (bits) {
                const int p = word + (std::countr_zero(bits) >> 3);
                bits &= bits - 1;
                int left = p;
                while (left >= 2 && !flat[left])
                    --left;
                if (left < 2)
                    left = 1;
                int right = p;
                if (p + 1 < limit && x[p + 1] < x[p]) {
                    int k = p + 1;
                    while (k + 1 < limit && x[k + 1] < x[k])
                        ++k;
                    right = k;
                }
                if (right <= left)
                    continue;
                if (left > done)
                    assign_span(f, done, left, kOutsideRegions);
                assign_span(f, left, right, peak_values(f, p));
                done = right;
            }
        }
    }
    assign_span(f, done, n, kOutsideRegions);
}

// Every bin's gain moves by its region's rate; the EQ comes on top.
void blend(const frame_pass& f, int n)
{
    noise_reduction_state* st = f.st;
    float* __restrict gain = st->gain;
    float* __restrict applied = st->applied;
    float* __restrict out = f.out;
    const float* __restrict x = f.x;
    const double* __restrict keep = st->keep;
    const double* __restrict pull = st->pull;
    const float* __restrict add = st->add;
    if (!f.subtract) {
        for (int i = 0; i < n; ++i) {
            gain[i] = 0.0f;
            applied[i] = 0.0f + add[i];
            out[i] = x[i] + 0.0f + add[i];
        }
        return;
    }
    for (int i = 0; i < n; ++i) {
        const float g = static_cast<float>(keep[i] * static_cast<double>(gain[i]) + pull[i]);
        gain[i] = g;
        applied[i] = g + add[i];
        out[i] = x[i] + g + add[i];
    }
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
    for (float** p : {&st->profile_raw, &st->profile, &st->eq_curve, &st->applied, &st->gain, &st->input, &st->add})
        ok = ok && (*p = alloc_floats(n)) != nullptr;
    for (double** p : {&st->keep, &st->pull})
        ok = ok && (*p = static_cast<double*>(std::calloc(static_cast<size_t>(n), sizeof(double)))) != nullptr;
    for (uint8_t** p : {&st->peak_flags, &st->no_rise_flags})
        ok = ok && (*p = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(n), 1))) != nullptr;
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
    std::free(st->peak_flags);
    std::free(st->no_rise_flags);
    if (st->floor_banks)
        mel_banks_destroy(st->floor_banks);
    std::free(st);
}

// ---- Learning -----------------------------------------------------------------------------------

void noise_reduction_update_profile(noise_reduction_state* st, const float* magnitude, float level)
{
    if (st->bypass || !st->update_profile || !std::isfinite(level) || level <= kFloorDb ||
        level > st->floor_db + st->update_margin_db)
        return;
    const int n = bins_of(st);
    // One value that is not finite would stay in the average for good (and the moving average
    // spreads it): such a frame is not learned from.
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(magnitude[i]))
            return;
    const float rate = st->profile_rate;
    for (int i = 0; i < n; ++i)
        st->profile_raw[i] = rate * magnitude[i] + (1.0f - rate) * st->profile_raw[i];
    // profile[k] follows the bins around k + 1; the last bin keeps its value.
    kesh_util_mov_avg_filter(st->profile_raw + 1, n - 1, st->profile, kProfileSmoothing);
    const int64_t learned = st->profile_frames++;
    if (level < st->floor_db)
        st->floor_db = learned > kSlideFrames ? level : st->floor_db - 1.0f;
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
    float* x = st->input;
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

    // Share of each band's bins that rise kBusyDb above floor + threshold.
    const float* profile = st->profile;
    for (int b = 0, a = 0; b < 4; a = f.band_end[b++]) {
        int active = 0;
        for (int i = a; i < f.band_end[b]; ++i)
            active += x[i] - (profile[i] + threshold) >= kBusyDb ? 1 : 0;
        const int size = f.band_end[b] - a;
        f.activity[b] = size > 0 ? static_cast<float>(active) / static_cast<float>(size) : 0.0f;
    }

    assign_regions(f, n);
    blend(f, n);
    fill(st->applied + n, bins - n, 0.0f);
    // Summed in bin order: only whether the sum is finite matters, and it must not depend on how
    // the bins were grouped.
    float total = 0.0f;
    for (int i = 0; i < n; ++i)
        total += st->applied[i];
    if (!std::isfinite(total)) {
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
