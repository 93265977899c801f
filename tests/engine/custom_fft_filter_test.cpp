/*
 * Checks a block filter that turns dB curves and phases into FFT kernels and applies them to
 * frames, comparing it with NumPy and SciPy results or with closed-form expectations. A test
 * builds a Filter, writes the curve into the state's kernel arrays, calls one operation and reads
 * the answer back from the same state. The minimum-phase path uses kernel_re for the curve and
 * then for the response, so the arrays are loaded again before each case. Reference numbers come
 * from a Python script as tagged lines, found either by tag or by position. Frames go in either as
 * time samples or as split half spectra of B bins.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_util.h"
#include "kit/fft.h"
#include "support/alloc_counter.h"
#include "support/python.h"
#include "vocoder/custom_fft_filter.h"

namespace {

using Records = std::vector<std::pair<std::string, std::vector<double>>>;

// Each line the script prints becomes one record: its first word is the tag, the numbers after it
// the values. Order and repeated tags are kept, because some tests find records by position. A
// failed run is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value; callers therefore check the sizes they rely on.
Records run_ref(const std::string& args)
{
    bool ok = false;
    const std::string out = lumora_test::run_python("tests/engine/custom_fft_filter_ref.py", args, {}, &ok);
    EXPECT_TRUE(ok) << "custom_fft_filter_ref.py " << args;
    Records r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string tag;
        l >> tag;
        std::vector<double> v;
        double d;
        // Reading stops at the first word that is not a number, so a damaged line gives a shorter
        // record instead of an error here.
        while (l >> d)
            v.push_back(d);
        r.emplace_back(tag, std::move(v));
    }
    return r;
}

// Returns the first record with the tag. The reference points into r, so r must outlive its use.
const std::vector<double>& find(const Records& r, const std::string& tag)
{
    for (const auto& [t, v] : r)
        if (t == tag)
            return v;
    // Static, so that the reference returned for an absent tag stays valid after the call; the
    // failure is recorded and the caller sees an empty vector.
    static const std::vector<double> none;
    ADD_FAILURE() << "no reference record " << tag;
    return none;
}

struct setup_deleter {
    void operator()(::setup* s) const { std::free(s); }
};
struct filter_deleter {
    void operator()(custom_fft_filter_state* f) const { custom_fft_filter_destroy(f); }
};

// Owns a setup and the filter made from it. Members are destroyed in reverse order of declaration,
// so f goes before s and the setup still exists while the filter is torn down; keep s first. If
// either allocation fails, f stays null and F and B stay 0, which is why the tests assert get()
// before they use the arrow operator.
struct Filter {
    std::unique_ptr<::setup, setup_deleter> s;
    std::unique_ptr<custom_fft_filter_state, filter_deleter> f;
    // F is the transform length and B half of it, the number of bins callers pass: 2,048 and 1,024
    // at 44,100 Hz.
    int F = 0, B = 0;

    explicit Filter(int rate) : s(engine_test::make_setup(rate))
    {
        if (s)
            f.reset(custom_fft_filter_init(s.get()));
        if (f) {
            F = s->fft_len;
            B = F / 2;
        }
    }
    custom_fft_filter_state* operator->() const { return f.get(); }
    custom_fft_filter_state* get() const { return f.get(); }
};

// The plain DFT of x (F samples) in the kit's split layout, as the glottal synthesizer hands a
// frame's spectrum over: forward transform halved.
void split_spectrum(int log2f, const std::vector<float>& x, std::vector<float>& re, std::vector<float>& im)
{
    std::unique_ptr<kit::FFT> fft(kit::FFT::create(log2f));
    const size_t b = x.size() / 2;
    re.assign(b, 0.0f);
    im.assign(b, 0.0f);
    // The real transform works in place on F real samples packed into two halves, even samples in
    // re and odd ones in im: {a, b, c, d} becomes re {a, c} and im {b, d}. x must hold exactly
    // 2^log2f samples.
    for (size_t k = 0; k < b; ++k) {
        re[k] = x[2 * k];
        im[k] = x[2 * k + 1];
    }
    fft->real_forward(re.data(), im.data());
    for (size_t k = 0; k < b; ++k) {
        re[k] *= 0.5f;
        im[k] *= 0.5f;
    }
}

// Uniform noise in −1 … 1 that fills all bins. A given seed repeats the frame on one standard
// library; the distribution's numbers may differ on another, which does no harm because the tests
// compare with the frame itself and not with stored values.
std::vector<float> random_frame(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(n));
    for (float& v : x)
        v = u(rng);
    return x;
}

// Magnitude of one response bin in dB: 3 + 4i has magnitude 5, or 13.98 dB. A bin of zero gives
// minus infinity, which fails the lower bound in the gain test.
double response_db(const custom_fft_filter_state* f, int k)
{
    return 20.0 * std::log10(std::hypot(static_cast<double>(f->kernel_re[k]), static_cast<double>(f->kernel_im[k])));
}

// Folds an angle into −π … π, so phases on either side of the cut count as close: a difference of
// 6.2 becomes −0.083.
double wrapped(double a)
{
    return std::remainder(a, 2.0 * M_PI);
}

// Largest magnitude, used to scale tolerances to the size of the reference; 0 for an empty vector.
double max_abs(const std::vector<double>& v)
{
    double m = 0.0;
    for (double x : v)
        m = std::max(m, std::fabs(x));
    return m;
}

}  // namespace

// A flat 0 dB curve is the response 1 + 0i in every bin: the frame comes back whole except for its
// Nyquist component, which the response's imaginary part at bin 0 (0) removes.
TEST(CustomFftFilter, FlatCurveReturnsTheFrameWithoutItsNyquistValue)
{
    for (int rate : {22050, 44100, 48000}) {
        SCOPED_TRACE(rate);
        Filter f(rate);
        ASSERT_TRUE(f.get());
        const std::vector<float> x = random_frame(f.F, 11);
        std::vector<float> re, im;
        split_spectrum(f.s->log2_fft_len, x, re, im);
        // The curve goes into kernel_re in dB. The call replaces it with the real part of the
        // response and puts the imaginary part into kernel_im.
        std::fill(f->kernel_re, f->kernel_re + f.B, 0.0f);
        custom_fft_filter_minimum_phase_rect_input(f.get(), re.data(), im.data());
        // The Nyquist component is the mean of the samples with alternating signs. Taking it out
        // subtracts it from even samples and adds it to odd ones: the frame {1, 0, 0, 0} has 0.25
        // and should come back as {0.75, 0.25, −0.25, 0.25}.
        double nyquist = 0.0;
        for (int n = 0; n < f.F; ++n)
            nyquist += (n % 2 ? -1.0 : 1.0) * x[static_cast<size_t>(n)];
        nyquist /= f.F;
        for (int n = 0; n < f.F; ++n)
            ASSERT_NEAR(f->output[n], x[static_cast<size_t>(n)] - (n % 2 ? -nyquist : nyquist), 1e-5) << n;
    }
}

// Smooth curves of ±20 dB: the response keeps the curve's magnitude and has the minimum phase,
// −Hilbert{ln|H|} (scipy), at 1,024- and 2,048-point transforms.
TEST(CustomFftFilter, SmoothCurvesGetTheirMinimumPhase)
{
    for (int rate : {22050, 48000}) {
        Filter f(rate);
        ASSERT_TRUE(f.get());
        const Records ref = run_ref("minphase " + std::to_string(f.F));
        // Five pairs of curve and phase; the fixed count also keeps the access to record c + 1 in
        // range.
        ASSERT_EQ(ref.size(), 10u);
        for (size_t c = 0; c < ref.size(); c += 2) {
            SCOPED_TRACE(testing::Message() << "F " << f.F << ", curve " << c / 2);
            const std::vector<double>& curve = ref[c].second;
            const std::vector<double>& phase = ref[c + 1].second;
            ASSERT_EQ(curve.size(), static_cast<size_t>(f.B));
            for (int k = 0; k < f.B; ++k)
                f->kernel_re[k] = static_cast<float>(curve[static_cast<size_t>(k)]);
            // A silent frame is enough, since this test looks at the response left in the kernel
            // arrays and not at the output.
            std::vector<float> re(static_cast<size_t>(f.B), 0.0f), im(static_cast<size_t>(f.B), 0.0f);
            custom_fft_filter_minimum_phase_rect_input(f.get(), re.data(), im.data());
            double worst_db = 0.0, worst_phase = 0.0;
            // Bin 0 is left out: its imaginary part acts on the Nyquist component, so it does not
            // form a phase with the real part.
            for (int k = 1; k < f.B; ++k) {
                const double phi = std::atan2(f->kernel_im[k], f->kernel_re[k]);
                worst_db = std::max(worst_db, std::fabs(response_db(f.get(), k) - curve[static_cast<size_t>(k)]));
                // Compared after wrapping, because atan2 returns −π … π while the reference phase
                // may lie a whole turn away.
                worst_phase = std::max(worst_phase, std::fabs(wrapped(phi - phase[static_cast<size_t>(k)])));
            }
            EXPECT_LT(worst_db, 0.5);
            EXPECT_LT(worst_phase, 0.05);
        }
    }
}

// The gain is held to e^−8 … e^7.9999 (±69.49 dB). Values that are not numbers, infinite or absurdly
// large count as the lowest gain or are held, so every response and frame stays finite.
TEST(CustomFftFilter, GainLimitsAndBadCurveValues)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The limits are natural logarithms of the gain; one unit is 20·log10(e), about 8.686 dB, so
    // 7.9999 gives 69.486 dB.
    const double top = 20.0 * std::log10(std::exp(7.9999));
    const double bottom = 20.0 * std::log10(std::exp(-8.0));
    struct Case {
        const char* name;
        float value;          // written into every bin …
        float spot;           // … except every 37th bin, which gets this
        double expect_db;     // flat response expected, NaN: only finite
    };
    const Case cases[] = {
        {"+100 dB", 100.0f, 100.0f, top},
        {"-100 dB", -100.0f, -100.0f, bottom},
        {"all NaN", nan, nan, bottom},
        {"all +inf", inf, inf, bottom},
        {"NaN spots", 0.0f, nan, std::nan("")},
        {"+inf spots", 0.0f, inf, std::nan("")},
        {"-inf spots", 6.0f, -inf, std::nan("")},
        {"huge spots", 0.0f, 3.0e38f, std::nan("")},
        {"huge negative", -3.0e38f, -3.0e38f, bottom},
    };
    Filter f(48000);
    ASSERT_TRUE(f.get());
    const std::vector<float> x = random_frame(f.F, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Spots fall on bins 5, 42, 79 and so on, so each bad value stands among ordinary ones and
        // its effect on the neighbours is tested too.
        for (int k = 0; k < f.B; ++k)
            f->kernel_re[k] = k % 37 == 5 ? c.spot : c.value;
        std::vector<float> re, im;
        // The spectrum is built anew for each case, so none depends on what the previous call left
        // in re and im.
        split_spectrum(f.s->log2_fft_len, x, re, im);
        custom_fft_filter_minimum_phase_rect_input(f.get(), re.data(), im.data());
        // The curve has B bins, but the response is checked over all F, the whole period of the
        // spectrum.
        for (int k = 0; k < f.F; ++k) {
            ASSERT_TRUE(std::isfinite(f->kernel_re[k]) && std::isfinite(f->kernel_im[k])) << k;
            const double db = response_db(f.get(), k);
            ASSERT_LE(db, top + 1e-3) << k;
            ASSERT_GE(db, bottom - 1e-3) << k;
            // A NaN expectation marks cases where the spots bend the response, so just finiteness
            // and the limits are checked. It has to be tested with isnan because NaN compares
            // unequal to itself.
            if (!std::isnan(c.expect_db) && k > 0) {
                ASSERT_NEAR(db, c.expect_db, 0.01) << k;
            }
        }
        for (int n = 0; n < f.F; ++n)
            ASSERT_TRUE(std::isfinite(f->output[n])) << n;
    }
}

// The lifter at F = 2,048: a curve that is one cosine in quefrency q comes out scaled by the
// lifter's weight at q: 1 up to F/8 = 256, a 5 % step taper over 257 … 275, nothing from 276 on.
TEST(CustomFftFilter, LifterKeepsTapersAndClears)
{
    Filter f(44100);
    ASSERT_TRUE(f.get());
    ASSERT_EQ(f.F, 2048);
    const double amp = 1.0;  // nepers
    // The values crowd around both edges of the taper, 256/257 and 275/276, to catch a limit that
    // is off by one. All lie below F/2 = 1,024.
    for (int q : {1, 100, 255, 256, 257, 258, 266, 275, 276, 300, 700, 1000}) {
        SCOPED_TRACE(q);
        // Dividing by ln(10)/20 turns nepers into dB, so the cosine swings by ±8.686 dB. That is
        // far inside the gain limits, so clamping cannot distort the measured weight.
        for (int k = 0; k < f.B; ++k)
            f->kernel_re[k] = static_cast<float>(amp * std::cos(2.0 * M_PI * q * k / f.F) / (std::log(10.0) / 20.0));
        std::vector<float> re(static_cast<size_t>(f.B), 0.0f), im(static_cast<size_t>(f.B), 0.0f);
        custom_fft_filter_minimum_phase_rect_input(f.get(), re.data(), im.data());
        // Project ln|H| onto the cosine over the whole period.
        double dot = 0.0, norm = 0.0;
        // For these q the cosine is orthogonal to the other whole-number cosines over F bins, so
        // dot/norm is the amplitude left at q alone. Summing over just B bins would let the others
        // leak in.
        for (int k = 0; k < f.F; ++k) {
            const double c = std::cos(2.0 * M_PI * q * k / f.F);
            dot += std::log(std::hypot(static_cast<double>(f->kernel_re[k]), static_cast<double>(f->kernel_im[k]))) * c;
            norm += c * c;
        }
        // The taper falls by 0.05 a step: 0.95 at 257, 0.5 at 266, 0.05 at 275, and 0 from 276.
        const double weight = q <= 256 ? 1.0 : q < 276 ? 1.0 - 0.05 * (q - 256) : 0.0;
        EXPECT_NEAR(dot / norm / amp, weight, 0.01);
    }
}

// The kernel paths against numpy: linear-phase filtering of a polar signal (F/2 taps), of a split
// spectrum (F/4 taps), the raw kernel without centring (a circular convolution), the magnitude-only
// path, the direct convolution and the signal transform.
TEST(CustomFftFilter, KernelPathsMatchNumpy)
{
    for (int rate : {22050, 48000}) {
        Filter f(rate);
        ASSERT_TRUE(f.get());
        SCOPED_TRACE(f.F);
        const Records ref = run_ref("kernels " + std::to_string(f.F));
        const auto floats = [&](const std::string& tag) {
            const std::vector<double>& v = find(ref, tag);
            return std::vector<float>(v.begin(), v.end());
        };
        const std::vector<float> sdb = floats("signal_db"), sph = floats("signal_phase");
        const std::vector<float> kdb = floats("kernel_db"), kph = floats("kernel_phase");
        // Checked before load_kernel copies the vector, as an absent record would come back empty.
        ASSERT_EQ(kdb.size(), static_cast<size_t>(f.B));
        // An ASSERT in a lambda leaves just the lambda, so after a mismatch the test goes on to
        // the next path. The tolerance is 1e-4 of the largest reference sample, but at least 1e-4:
        // a peak of 50 allows 5e-3, a peak of 0.2 still 1e-4.
        const auto expect_output = [&](const std::string& tag) {
            const std::vector<double>& want = find(ref, tag);
            ASSERT_EQ(want.size(), static_cast<size_t>(f.F));
            const double tol = 1e-4 * std::max(1.0, max_abs(want));
            for (int n = 0; n < f.F; ++n)
                ASSERT_NEAR(f->output[n], want[static_cast<size_t>(n)], tol) << tag << " sample " << n;
        };
        // The calls with split input take their kernel, dB and phase, from the state's arrays,
        // while custom_fft_filter_convolve gets it as arguments. It is loaded before each of them
        // so that one path's result cannot become the next one's kernel.
        const auto load_kernel = [&] {
            std::copy(kdb.begin(), kdb.end(), f->kernel_re);
            std::copy(kph.begin(), kph.end(), f->kernel_im);
        };

        custom_fft_filter_convolve(f.get(), kdb.data(), kph.data(), sdb.data(), sph.data(), f.B);
        expect_output("convolve");

        std::vector<float> re = floats("signal_re"), im = floats("signal_im");
        load_kernel();
        custom_fft_filter_convolve_rect_input(f.get(), re.data(), im.data(), f.B);
        expect_output("rect");

        // The signal is copied again as well, so each path starts from the same spectrum.
        re = floats("signal_re");
        im = floats("signal_im");
        load_kernel();
        custom_fft_filter_convolve_rect_input_no_shift(f.get(), re.data(), im.data(), f.B);
        expect_output("no_shift");

        re = floats("signal_re");
        im = floats("signal_im");
        load_kernel();
        custom_fft_filter_convolve_rect_input_no_kernel(f.get(), re.data(), im.data(), f.B);
        expect_output("no_kernel");

        const std::vector<float> taps = floats("taps"), signal = floats("signal");
        // The direct convolution takes its taps from kernel_time, so they are written there just
        // before the call.
        std::copy(taps.begin(), taps.end(), f->kernel_time);
        custom_fft_slow_td_convolution(f.get(), signal.data());
        expect_output("slow");

        std::vector<float> frame = floats("frame");
        custom_fft_window_and_transform_time_signal(f.get(), frame.data(), f.B);
        const std::vector<double>& fre = find(ref, "frame_re");
        const std::vector<double>& fim = find(ref, "frame_im");
        const double tol = 1e-5 * max_abs(fre);
        for (int k = 0; k < f.B; ++k) {
            ASSERT_NEAR(f->signal_re[k], fre[static_cast<size_t>(k)], tol) << k;
            ASSERT_NEAR(f->signal_im[k], fim[static_cast<size_t>(k)], tol) << k;
        }
        // All calls passed B, so none may have been refused; a refusal would have left the
        // previous path's output in place.
        EXPECT_EQ(0u, f->length_errors);
    }
}

// The direct convolution with one unit tap is a copy of the B signal samples.
TEST(CustomFftFilter, UnitTapCopiesTheSignal)
{
    Filter f(48000);
    ASSERT_TRUE(f.get());
    std::fill(f->kernel_time, f->kernel_time + f.F, 0.0f);
    f->kernel_time[0] = 1.0f;
    const std::vector<float> x = random_frame(f.F, 9);
    // Filled with 7 so that samples the convolution fails to write show up, above all the upper
    // half, which must be set to 0.
    std::fill(f->output, f->output + f.F, 7.0f);
    custom_fft_slow_td_convolution(f.get(), x.data());
    // Exact equality holds, since multiplying by 1 and adding zeros does not round.
    for (int n = 0; n < f.F; ++n)
        ASSERT_EQ(f->output[n], n < f.B ? x[static_cast<size_t>(n)] : 0.0f) << n;
}

// Every length-checked operation refuses a count other than B: nothing it would write changes
// (the output, the kernel and signal arrays, the caller's buffers), and the refusal is counted.
TEST(CustomFftFilter, WrongLengthTouchesNothing)
{
    Filter f(48000);
    ASSERT_TRUE(f.get());
    const int F = f.F, B = f.B;
    // Ramps instead of constants, so that moved or partly overwritten data shows as well. F values
    // are copied into each of the six state arrays, so each must have room for that many.
    std::vector<float> a(static_cast<size_t>(F)), b(static_cast<size_t>(F));
    for (int i = 0; i < F; ++i) {
        a[static_cast<size_t>(i)] = 0.25f + 0.001f * static_cast<float>(i);
        b[static_cast<size_t>(i)] = -0.5f + 0.002f * static_cast<float>(i);
    }
    using Call = void (*)(custom_fft_filter_state*, float*, float*, int);
    // Lambdas without captures convert to plain function pointers, which gives operations with
    // different parameters one signature. A new length-checked operation needs an entry here to be
    // covered.
    const std::pair<const char*, Call> calls[] = {
        {"convolve", [](custom_fft_filter_state* s, float* x, float* y, int n) { custom_fft_filter_convolve(s, x, y, x, y, n); }},
        {"rect", [](custom_fft_filter_state* s, float* x, float* y, int n) { custom_fft_filter_convolve_rect_input(s, x, y, n); }},
        {"no_shift", [](custom_fft_filter_state* s, float* x, float* y, int n) { custom_fft_filter_convolve_rect_input_no_shift(s, x, y, n); }},
        {"no_kernel", [](custom_fft_filter_state* s, float* x, float* y, int n) { custom_fft_filter_convolve_rect_input_no_kernel(s, x, y, n); }},
        {"signal", [](custom_fft_filter_state* s, float* x, float*, int n) { custom_fft_window_and_transform_time_signal(s, x, n); }},
    };
    // Counts across the whole test, because the state's counter is not reset between calls: 5
    // operations times 4 counts end at 20.
    uint32_t refused = 0;
    for (const auto& [name, call] : calls) {
        // One below and one above B, zero, and a negative count whose magnitude is right.
        for (int count : {B - 1, B + 1, 0, -B}) {
            SCOPED_TRACE(testing::Message() << name << ", count " << count);
            float* arrays[] = {f->output, f->kernel_re, f->kernel_im, f->kernel_time, f->signal_re, f->signal_im};
            for (float* p : arrays)
                std::copy(a.begin(), a.end(), p);
            std::vector<float> x = b, y = a;
            call(f.get(), x.data(), y.data(), count);
            ++refused;
            for (float* p : arrays)
                ASSERT_TRUE(std::equal(a.begin(), a.end(), p));
            EXPECT_EQ(x, b);
            EXPECT_EQ(y, a);
            EXPECT_EQ(refused, f->length_errors);
        }
    }
}

// The O(n²) transforms against numpy.fft, in double and single precision, and dft → idft as a
// round trip.
TEST(CustomFftFilter, DftRoutinesMatchNumpy)
{
    const Records ref = run_ref("dft");
    ASSERT_FALSE(ref.empty());
    for (size_t r = 0; r + 6 < ref.size() + 1; r += 7) {
        // Seven records in a row form one case: the size n, the real and imaginary input, the
        // forward result at offsets 3 and 4, and the inverse result at 5 and 6.
        const int n = static_cast<int>(ref[r].second.at(0));
        SCOPED_TRACE(n);
        const std::vector<double>& in_re = ref[r + 1].second;
        const std::vector<double>& in_im = ref[r + 2].second;
        std::vector<double> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
        std::vector<double> back_re(static_cast<size_t>(n)), back_im(static_cast<size_t>(n));
        std::vector<float> fin_re(in_re.begin(), in_re.end()), fin_im(in_im.begin(), in_im.end());
        std::vector<float> fre(static_cast<size_t>(n)), fim(static_cast<size_t>(n));
        // Angle, sine and cosine are single precision, so the error of one output value grows like
        // a random walk over the n terms: it is measured against the input's norm.
        double norm = 0.0;
        for (int i = 0; i < n; ++i)
            norm += in_re[static_cast<size_t>(i)] * in_re[static_cast<size_t>(i)] +
                    in_im[static_cast<size_t>(i)] * in_im[static_cast<size_t>(i)];
        norm = std::sqrt(norm);
        double worst = 0.0, worst_float = 0.0;
        struct Pass {
            const char* name;
            size_t ref;
            bool inverse;
        };
        for (const Pass& p : {Pass{"dft", 3, false}, Pass{"idft", 5, true}}) {
            const std::vector<double>& want_re = ref[r + p.ref].second;
            const std::vector<double>& want_im = ref[r + p.ref + 1].second;
            (p.inverse ? idft : dft)(in_re.data(), in_im.data(), re.data(), im.data(), n);
            (p.inverse ? idft_float : dft_float)(fin_re.data(), fin_im.data(), fre.data(), fim.data(), n);
            // The inverse divides by n, so its values and errors are n times smaller. With norm 10
            // and n = 100 the forward error is measured against 10 and the inverse error against
            // 0.1.
            const double scale = p.inverse ? norm / n : norm;
            for (int i = 0; i < n; ++i) {
                const size_t u = static_cast<size_t>(i);
                worst = std::max({worst, std::fabs(re[u] - want_re[u]) / scale, std::fabs(im[u] - want_im[u]) / scale});
                worst_float = std::max({worst_float, std::fabs(fre[u] - want_re[u]) / scale,
                                        std::fabs(fim[u] - want_im[u]) / scale});
            }
        }
        EXPECT_LT(worst, 1e-6);
        EXPECT_LT(worst_float, 2e-6);
        std::printf("n %d: largest error %.2g (double sums), %.2g (float sums) of the input norm\n", n, worst, worst_float);
        // The forward transform is run again because the loop's last pass left the inverse result
        // in re and im.
        dft(in_re.data(), in_im.data(), re.data(), im.data(), n);
        idft(re.data(), im.data(), back_re.data(), back_im.data(), n);
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(back_re[static_cast<size_t>(i)], in_re[static_cast<size_t>(i)], 1e-6);
            EXPECT_NEAR(back_im[static_cast<size_t>(i)], in_im[static_cast<size_t>(i)], 1e-6);
        }
    }
}

// The per-hop path allocates nothing.
TEST(CustomFftFilter, MinimumPhasePathDoesNotAllocate)
{
    Filter f(48000);
    ASSERT_TRUE(f.get());
    std::vector<float> re(static_cast<size_t>(f.B), 0.1f), im(static_cast<size_t>(f.B), 0.1f);
    // A gentle slope from 0 dB to just above −10 dB. The curve and both buffers are prepared
    // outside the check, so their own allocations do not count.
    for (int k = 0; k < f.B; ++k)
        f->kernel_re[k] = -10.0f * static_cast<float>(k) / static_cast<float>(f.B);
    EXPECT_NO_ALLOCATIONS(custom_fft_filter_minimum_phase_rect_input(f.get(), re.data(), im.data()));
}
