/*
 * Filters one frame by multiplying its split spectrum by a response and transforming the product
 * back into output. The minimum-phase path derives the response from dB magnitudes through a
 * cepstrum, while the linear-phase paths go through a time-domain kernel that can be centred and
 * windowed. They meet in custom_fft_apply_filter_and_transform_to_td. kernel_re and kernel_im
 * carry the curve in and are overwritten by the response, so a caller refills them before each
 * filtering call that takes its curve from there. All paths share the buffers of one state, so
 * calls on the same state must not overlap.
 */
#include "vocoder/custom_fft_filter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kit/fft.h"
#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/window.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr float kDbToNeper = 0.115129255f;  // ln 10 / 20
// The lowest gain of the minimum-phase path in dB; a curve value that is not a number or
// infinite is taken as this, so one bad bin cannot spread through the cepstrum to every bin.
constexpr float kLowestGainDb = CUSTOM_FFT_LOG_GAIN_MIN / kDbToNeper;
// Curve values beyond this are held there: far outside the ±69.5 dB the response can reach, and
// small enough that no transform of the cepstrum can overflow into infinity and NaN.
constexpr float kCurveLimitDb = 10000.0f;
constexpr int kCosTableSize = 1024;

// The memory is zeroed and must be released with std::free; null means the allocation failed.
float* alloc_floats(int n) { return static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float))); }

void clear(float* x, int n) { std::memset(x, 0, sizeof(float) * static_cast<size_t>(n)); }

// x[0 … 2h − 1] → even samples in re, odd samples in im (h each); x may not be re or im.
void deinterleave(const float* x, float* re, float* im, int h)
{
    for (int k = 0; k < h; ++k) {
        re[k] = x[2 * k];
        im[k] = x[2 * k + 1];
    }
}

// re, im (h each) → y[0 … 2h − 1] times scale.
void interleave_scaled(const float* re, const float* im, float* y, int h, float scale)
{
    for (int k = 0; k < h; ++k) {
        y[2 * k] = re[k] * scale;
        y[2 * k + 1] = im[k] * scale;
    }
}

// 1/F as the single-precision value of the double quotient.
float inverse_length(const custom_fft_filter_state* st) { return static_cast<float>(1.0 / st->setup->fft_len); }

bool length_ok(custom_fft_filter_state* st, int count)
{
    if (count == st->setup->fft_len / 2)
        return true;
    // Counted, not logged: these run on the audio thread.
    ++st->length_errors;
    return false;
}

// e^w from the exp table, w held to [−8, 7.9999]; a NaN counts as the lowest gain.
float table_exp(float w)
{
    if (!(w >= CUSTOM_FFT_LOG_GAIN_MIN))
        w = CUSTOM_FFT_LOG_GAIN_MIN;
    else if (w > CUSTOM_FFT_LOG_GAIN_MAX)
        w = CUSTOM_FFT_LOG_GAIN_MAX;
    // w + 8 is never negative here, so the cast rounds down and the fraction blends entry i with
    // entry i + 1.
    const float p = (w + 8.0f) * EXP_TABLE_FACTOR;
    const int i = static_cast<int>(p);
    return exp_table[i] + (exp_table[i + 1] - exp_table[i]) * (p - static_cast<float>(i));
}

// Sine table at position q (table steps), the index wrapping as a two's-complement integer.
float table_sine_at(double q)
{
    // The negated comparison also catches NaN. The bound lies below the int64_t maximum of about
    // 9.22e18, which keeps the cast that follows defined.
    if (!(std::fabs(q) < 4.0e18))
        q = 0.0;  // a phase this far out has no meaningful value left
    // The cast truncates towards zero, so a negative q yields a negative fraction and extends the
    // line through entries j and j + 1 backwards: q = −2.25 gives j = −2 and f = −0.25. The mask
    // wraps the index correctly only while SIN_TABLE_SIZE is a power of two.
    const int64_t j = static_cast<int64_t>(q);
    const float f = static_cast<float>(q - static_cast<double>(j));
    const float a = sin_table[j & (SIN_TABLE_SIZE - 1)];
    const float b = sin_table[(j + 1) & (SIN_TABLE_SIZE - 1)];
    return a + (b - a) * f;
}

// The inverse works in place and leaves samples 2k and 2k + 1 in re[k] and im[k]. Interleaving
// restores time order, and the factor 1/F removes the gain of the transform.
void split_to_time(custom_fft_filter_state* st, float* re, float* im)
{
    st->fft->real_inverse(re, im);
    interleave_scaled(re, im, st->output, st->setup->fft_len / 2, inverse_length(st));
}

// kernel_re[k] (dB) → amplitude for k < B.
void kernel_db_to_amp(custom_fft_filter_state* st)
{
    const int b = st->setup->fft_len / 2;
    for (int k = 0; k < b; ++k)
        st->kernel_re[k] = powFastLookup(st->kernel_re[k]);
}

}  // namespace

// ---- Life cycle ---------------------------------------------------------------------------------

custom_fft_filter_state* custom_fft_filter_init(const setup* s)
{
    if (!s) {
        LOG_AT(1, "invalid pointer supplied");
        return nullptr;
    }
    // Zeroed pointers let custom_fft_filter_destroy take a state that was only partly built.
    auto* st = static_cast<custom_fft_filter_state*>(std::calloc(1, sizeof(custom_fft_filter_state)));
    if (!st)
        return nullptr;
    // The setup is kept by pointer and consulted by every filtering call, so it must outlive the
    // state.
    st->setup = s;
    const int f = s->fft_len;
    st->kernel_re = alloc_floats(f);
    st->kernel_im = alloc_floats(f);
    st->log_re = alloc_floats(f);
    st->log_im = alloc_floats(f);
    st->cepstrum_re = alloc_floats(2 * f);
    st->cepstrum_im = alloc_floats(2 * f);
    st->kernel_time = alloc_floats(f);
    st->output = alloc_floats(f);
    st->signal_re = alloc_floats(f);
    st->signal_im = alloc_floats(f);
    st->cos_table = alloc_floats(kCosTableSize + 1);
    st->scratch = alloc_floats(f);
    st->window = window_init(s);
    st->fft = kit::FFT::create(s->log2_fft_len);
    if (!st->kernel_re || !st->kernel_im || !st->log_re || !st->log_im || !st->cepstrum_re || !st->cepstrum_im ||
        !st->kernel_time || !st->output || !st->signal_re || !st->signal_im || !st->cos_table || !st->scratch ||
        !st->window || !st->fft) {
        LOG_AT(4, "custom_fft_filter: out of memory or unsupported size");
        custom_fft_filter_destroy(st);
        return nullptr;
    }
    for (int k = 0; k < kCosTableSize; ++k)
        st->cos_table[k] = static_cast<float>(std::cos(kTwoPi * k / kCosTableSize));
    // The extra entry closes the turn with the exact value of cos 2π.
    st->cos_table[kCosTableSize] = 1.0f;
    initialize_tables();
    return st;
}

void custom_fft_filter_destroy(custom_fft_filter_state* st)
{
    if (!st) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    if (st->window)
        window_destroy(st->window);
    // delete and std::free both accept null, so members that were never allocated need no test of
    // their own.
    delete st->fft;
    for (float* p : {st->kernel_re, st->kernel_im, st->log_re, st->log_im, st->cepstrum_re, st->cepstrum_im,
                     st->kernel_time, st->output, st->signal_re, st->signal_im, st->cos_table, st->scratch})
        std::free(p);
    std::free(st);
}

// ---- Minimum phase ------------------------------------------------------------------------------

void custom_fft_filter_minimum_phase_rect_input(custom_fft_filter_state* st, float* re, float* im)
{
    // The caller's dB curve is gone afterwards, since the finished complex response takes its
    // place in kernel_re and kernel_im.
    const int f = st->setup->fft_len;
    const int b = f / 2;
    float* lr = st->log_re;
    float* cr = st->cepstrum_re;
    float* ci = st->cepstrum_im;

    // The even log-magnitude sequence, in natural-log amplitude divided by F.
    const float c = (1.0f / static_cast<float>(f)) * kDbToNeper;
    // Dividing by F here spares a scaling after the transforms. With F = 1024, a bin at 20 dB is
    // stored as 2.3026 / 1024, about 0.00225.
    for (int k = 0; k < b; ++k) {
        float db = st->kernel_re[k];
        if (!std::isfinite(db))
            db = kLowestGainDb;
        else if (db > kCurveLimitDb)
            db = kCurveLimitDb;
        else if (db < -kCurveLimitDb)
            db = -kCurveLimitDb;
        lr[k] = db * c;
        st->log_im[k] = 0.0f;
    }
    // The caller supplies B bins, 0 … B − 1, so the Nyquist bin borrows the value of its
    // neighbour.
    lr[b] = lr[b - 1];
    st->log_im[b] = 0.0f;
    // Mirroring makes the sequence even, and so its transform real: with F = 8, entry 5 copies
    // entry 3 and entry 7 copies entry 1.
    for (int k = b + 1; k < f; ++k) {
        lr[k] = lr[f - k];
        st->log_im[k] = 0.0f;
    }

    // Real cepstrum, folded: DC and Nyquist halved, the other quefrencies keep double weight.
    deinterleave(lr, cr, ci, b);
    // real_forward yields twice the plain DFT, which already is the double weight that folding
    // needs; DC must not have it and is halved.
    st->fft->real_forward(cr, ci);
    cr[0] *= 0.5f;
    ci[0] *= 0.5f;
    // The upper half stands for negative quefrencies. Leaving it zero makes the cepstrum
    // one-sided, which is what gives the response minimum phase. It has to be cleared on each call
    // because complex_forward left F values there last time.
    clear(cr + b, f - b);
    clear(ci + b, f - b);

    // Lifter: 0 … h kept, a 19-step taper, the rest cleared.
    const int h = f / 8;
    for (int k = 1; k <= 19 && h + k < b; ++k) {
        const float g = 1.0f - 0.05f * static_cast<float>(k);
        cr[h + k] *= g;
        ci[h + k] *= g;
    }
    if (h + 20 < b) {
        clear(cr + h + 20, b - h - 20);
        clear(ci + h + 20, b - h - 20);
    }

    // The complex log response of the minimum-phase filter, then the response itself.
    st->fft->complex_forward(cr, ci);
    const double half_pi = kPi / 2.0;
    // After the transform, cr holds the log amplitude and ci the phase of each bin, so e^cr is the
    // magnitude. The cosine is read from the sine table a quarter turn ahead.
    for (int k = 0; k < f; ++k) {
        const float m = table_exp(cr[k]);
        const float phi = ci[k];
        const float cos_phi = table_sine_at((static_cast<double>(phi) + half_pi) * SIN_TABLE_FACTOR);
        const float sin_phi = table_sine_at(static_cast<double>(phi * SIN_TABLE_FACTOR));
        st->kernel_re[k] = m * cos_phi;
        st->kernel_im[k] = m * sin_phi;
    }
    custom_fft_apply_filter_and_transform_to_td(st, re, im);
}

void custom_fft_apply_filter_and_transform_to_td(custom_fft_filter_state* st, float* re, float* im)
{
    const int b = st->setup->fft_len / 2;
    const float* kre = st->kernel_re;
    const float* kim = st->kernel_im;
    // Slot 0 packs two independent real values, DC and Nyquist. A complex product would mix them,
    // so each is scaled by its own factor.
    re[0] *= kre[0];
    im[0] *= kim[0];
    for (int k = 1; k < b; ++k) {
        const float r = re[k], i = im[k];
        const float kr = kre[k], ki = kim[k];
        const float rr = r * kr;
        const float ii = i * ki;
        re[k] = rr - ii;
        // This form needs three multiplications instead of four. For (1 + 2i)(3 + 4i), rr = 3 and
        // ii = 8 give the real part −5, and 7 × 3 − 3 − 8 gives the imaginary part 10.
        im[k] = (kr + ki) * (r + i) - rr - ii;
    }
    split_to_time(st, re, im);
}

// ---- Linear phase -------------------------------------------------------------------------------

void custom_fft_filter_compute_raw_kernel_complex_polar(custom_fft_filter_state* st)
{
    // The order is fixed: polar_inverse expects linear magnitudes, and it replaces magnitude and
    // phase with time samples in the same arrays.
    const int b = st->setup->fft_len / 2;
    kernel_db_to_amp(st);
    st->fft->polar_inverse(st->kernel_re, st->kernel_im);
    interleave_scaled(st->kernel_re, st->kernel_im, st->kernel_time, b, inverse_length(st));
}

void custom_fft_filter_shift_and_window_kernel(custom_fft_filter_state* st, int a)
{
    const int f = st->setup->fft_len;
    if (a < 1 || a > f / 2)
        return;
    float* t = st->kernel_time;
    float* s = st->scratch;
    // Time zero sits at index 0 with the negative times wrapped to the end, so the last a samples
    // go in front of the first a. With F = 1024 and a = 256, samples 768 … 1023 land at 0 … 255
    // and sample 0 at 256, which delays the output by 256 samples. Assembling in scratch keeps the
    // source intact while the pieces swap places.
    std::memcpy(s, t + (f - a), sizeof(float) * static_cast<size_t>(a));
    std::memcpy(s + a, t, sizeof(float) * static_cast<size_t>(a));
    const int taps = 2 * a;
    std::memcpy(t, s, sizeof(float) * static_cast<size_t>(taps));
    clear(t + taps, f - taps);
    for (int i = 0; i < taps; ++i) {
        // The window has period 2a, so its peak of 1.0 falls exactly on the centre tap i = a,
        // while tap 0 is weighted 0.08.
        const auto angle = static_cast<float>(kTwoPi * i / taps);
        const double w = 0.54 - 0.46 * static_cast<double>(std::cos(angle));
        t[i] = static_cast<float>(static_cast<double>(t[i]) * w);
    }
}

void custom_fft_filter_tranform_kernel_to_frequency_domain(custom_fft_filter_state* st)
{
    const int b = st->setup->fft_len / 2;
    deinterleave(st->kernel_time, st->kernel_re, st->kernel_im, b);
    st->fft->real_forward(st->kernel_re, st->kernel_im);
    // real_forward returns twice the DFT. Without the halving, the filter would be 6 dB too loud.
    for (int k = 0; k < b; ++k) {
        st->kernel_re[k] *= 0.5f;
        st->kernel_im[k] *= 0.5f;
    }
}

void custom_fft_filter_convolve(custom_fft_filter_state* st, const float* kernel_db, const float* kernel_phase,
                                const float* signal_db, const float* signal_phase, int count)
{
    if (!length_ok(st, count))
        return;
    const int f = st->setup->fft_len;
    const int b = f / 2;
    clear(st->kernel_re, f);
    clear(st->kernel_im, f);
    std::memcpy(st->kernel_re, kernel_db, sizeof(float) * static_cast<size_t>(count));
    std::memcpy(st->kernel_im, kernel_phase, sizeof(float) * static_cast<size_t>(count));
    custom_fft_filter_compute_raw_kernel_complex_polar(st);
    // The centre at F/4 keeps F/2 taps. A frame confined to its first B samples then spreads over
    // at most F − 1 samples, so the circular product does not wrap.
    custom_fft_filter_shift_and_window_kernel(st, f / 4);
    custom_fft_filter_tranform_kernel_to_frequency_domain(st);
    for (int k = 0; k < count; ++k)
        st->signal_re[k] = powFastLookup(signal_db[k]);
    // signal_re is both the magnitude input and the real output, so the conversion has to keep
    // working in place.
    tesmar_util_pol_to_rect(st->cos_table, st->signal_re, signal_phase, st->signal_re, st->signal_im, b);
    custom_fft_apply_filter_and_transform_to_td(st, st->signal_re, st->signal_im);
}

void custom_fft_filter_convolve_rect_input(custom_fft_filter_state* st, float* re, float* im, int count)
{
    if (!length_ok(st, count))
        return;
    custom_fft_filter_compute_raw_kernel_complex_polar(st);
    // The centre at F/8 halves both the kernel length and the added delay compared with
    // custom_fft_filter_convolve.
    custom_fft_filter_shift_and_window_kernel(st, st->setup->fft_len / 8);
    custom_fft_filter_tranform_kernel_to_frequency_domain(st);
    custom_fft_apply_filter_and_transform_to_td(st, re, im);
}

void custom_fft_filter_convolve_rect_input_no_shift(custom_fft_filter_state* st, float* re, float* im, int count)
{
    if (!length_ok(st, count))
        return;
    // The kernel stays around time zero and adds no centring delay, but its negative times remain
    // wrapped, so parts of the filtered frame can wrap around its ends.
    custom_fft_filter_compute_raw_kernel_complex_polar(st);
    custom_fft_filter_tranform_kernel_to_frequency_domain(st);
    custom_fft_apply_filter_and_transform_to_td(st, re, im);
}

void custom_fft_filter_convolve_rect_input_no_kernel(custom_fft_filter_state* st, float* re, float* im, int count)
{
    if (!length_ok(st, count))
        return;
    const int b = st->setup->fft_len / 2;
    kernel_db_to_amp(st);
    // One real factor for both parts changes the magnitude and keeps the phase. The loop starts at
    // 1 to leave the packed DC and Nyquist values alone.
    for (int k = 1; k < b; ++k) {
        re[k] *= st->kernel_re[k];
        im[k] *= st->kernel_re[k];
    }
    split_to_time(st, re, im);
}

// ---- Signal transform and direct convolution ----------------------------------------------------

void custom_fft_window_and_transform_time_signal(custom_fft_filter_state* st, float* signal, int length)
{
    // A short buffer would be windowed and read past its end: refused like the other paths.
    if (!length_ok(st, length))
        return;
    const int b = st->setup->fft_len / 2;
    // The window is applied to the caller's own buffer, so passing the same frame twice would
    // window it twice.
    window_apply_hann_window(st->window, signal);
    deinterleave(signal, st->signal_re, st->signal_im, b);
    st->fft->real_forward(st->signal_re, st->signal_im);
    for (int k = 0; k < b; ++k) {
        st->signal_re[k] *= 0.5f;
        st->signal_im[k] *= 0.5f;
    }
}

void custom_fft_slow_td_convolution(custom_fft_filter_state* st, const float* signal)
{
    const int f = st->setup->fft_len;
    const int b = f / 2;
    // The sums below accumulate, so output must start at zero. The highest index reached is 2B −
    // 2, which leaves the last sample 0: with F = 8, seven values are written.
    clear(st->output, f);
    if (f < 2)
        return;
    for (int i = 0; i < b; ++i)
        for (int j = 0; j < b; ++j)
            st->output[i + j] += st->kernel_time[j] * signal[i];
}

// ---- O(n²) transforms ---------------------------------------------------------------------------

namespace {

// The angle ±2π·i·j/n, reduced to one turn before it is rounded to single precision.
inline float dft_angle(int64_t i, int64_t j, int n, double sign)
{
    // The product is formed in 64 bits because i·j exceeds an int for large n. Whole turns drop
    // out exactly: i = 3, j = 5, n = 8 gives 15 mod 8 = 7, or 7/8 of a turn.
    const int64_t r = (i * j) % n;
    return static_cast<float>(sign * kTwoPi * static_cast<double>(r) / static_cast<double>(n));
}

template <class T>
void dft_sums(const T* in_re, const T* in_im, T* out_re, T* out_im, int n, double sign)
{
    for (int i = 0; i < n; ++i) {
        // Each output is cleared before the inputs are summed, so sharing an array with the input
        // would destroy samples still needed.
        out_re[i] = 0;
        out_im[i] = 0;
        for (int j = 0; j < n; ++j) {
            const float theta = dft_angle(i, j, n, sign);
            const T c = static_cast<T>(std::cos(theta));
            const T s = static_cast<T>(std::sin(theta));
            out_re[i] += in_re[j] * c - in_im[j] * s;
            out_im[i] += in_re[j] * s + in_im[j] * c;
        }
    }
}

template <class T>
void scale_by(T* re, T* im, int n)
{
    for (int i = 0; i < n; ++i) {
        re[i] /= static_cast<T>(n);
        im[i] /= static_cast<T>(n);
    }
}

}  // namespace

void dft(const double* in_re, const double* in_im, double* out_re, double* out_im, int n)
{
    dft_sums(in_re, in_im, out_re, out_im, n, -1.0);
}

void idft(const double* in_re, const double* in_im, double* out_re, double* out_im, int n)
{
    dft_sums(in_re, in_im, out_re, out_im, n, 1.0);
    // The forward and inverse sums together multiply the data by n; dividing once here makes idft
    // undo dft up to rounding.
    scale_by(out_re, out_im, n);
}

void dft_float(const float* in_re, const float* in_im, float* out_re, float* out_im, int n)
{
    dft_sums(in_re, in_im, out_re, out_im, n, -1.0);
}

void idft_float(const float* in_re, const float* in_im, float* out_re, float* out_im, int n)
{
    dft_sums(in_re, in_im, out_re, out_im, n, 1.0);
    scale_by(out_re, out_im, n);
}
