#include "kit/fft.h"
#include "kit/fft_wisdom.h"

#include <fftw3.h>

#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

namespace kit {

struct FFTPlans {
    fftwf_plan r2c = nullptr;
    fftwf_plan c2r = nullptr;
    fftwf_plan c2c_forward = nullptr;
    fftwf_plan c2c_inverse = nullptr;
};

// FFTW's planner is not thread-safe; plans live for the whole process and executing them is.
namespace {

std::mutex g_plan_mutex;
std::array<FFTPlans, kFFTMaxLog2 + 1> g_plans;

// The inverse real transforms feed only the output, and FFTW's estimated plans for them take about
// twice as long as measured ones from 1024 points on. Measuring anew would pick a different plan,
// and so other rounding, from run to run; the measured choice is stored instead and used for this
// one plan only (the wisdom is dropped at once, so no other plan, nor pitch detection's 512-point
// inverse, ever changes). Where it does not apply (another FFTW build or CPU family) FFTW estimates
// as before.
fftwf_plan plan_inverse(int log2n, fftwf_complex* bins, float* time)
{
    const int n = 1 << log2n;
    fftwf_forget_wisdom();  // nothing of earlier plans mixes into the stored choice
    if (log2n >= kInverseWisdomFirstLog2 && log2n <= kInverseWisdomLastLog2 &&
        fftwf_import_wisdom_from_string(kInverseWisdom)) {
        fftwf_plan p = fftwf_plan_dft_c2r_1d(n, bins, time, FFTW_ESTIMATE | FFTW_WISDOM_ONLY);
        fftwf_forget_wisdom();
        if (p)
            return p;
    }
    return fftwf_plan_dft_c2r_1d(n, bins, time, FFTW_ESTIMATE);
}

const FFTPlans* plans_for(int log2n)
{
    std::lock_guard<std::mutex> lock(g_plan_mutex);
    FFTPlans& p = g_plans[log2n];
    if (p.r2c)
        return &p;
    const int n = 1 << log2n;
    // Planned on buffers aligned like every workspace (fftwf_malloc), out of place, estimated:
    // the same plan, and so the same results, in every process.
    float* time = fftwf_alloc_real(n);
    fftwf_complex* bins = fftwf_alloc_complex(n / 2 + 1);
    fftwf_complex* a = fftwf_alloc_complex(n);
    fftwf_complex* b = fftwf_alloc_complex(n);
    if (time && bins && a && b) {
        const unsigned flags = FFTW_ESTIMATE;
        p.r2c = fftwf_plan_dft_r2c_1d(n, time, bins, flags);
        p.c2r = plan_inverse(log2n, bins, time);
        p.c2c_forward = fftwf_plan_dft_1d(n, a, b, FFTW_FORWARD, flags);
        p.c2c_inverse = fftwf_plan_dft_1d(n, a, b, FFTW_BACKWARD, flags);
    }
    fftwf_free(time);
    fftwf_free(bins);
    fftwf_free(a);
    fftwf_free(b);
    if (!p.r2c || !p.c2r || !p.c2c_forward || !p.c2c_inverse) {
        p = FFTPlans{};
        return nullptr;
    }
    return &p;
}

}  // namespace

FFT* FFT::create(int log2n) noexcept
{
    if (log2n < kFFTMinLog2 || log2n > kFFTMaxLog2)
        return nullptr;
    const FFTPlans* plans = plans_for(log2n);
    if (!plans)
        return nullptr;
    FFT* f = new (std::nothrow) FFT();
    if (!f)
        return nullptr;
    f->n_ = 1 << log2n;
    f->log2n_ = log2n;
    f->plans_ = plans;
    f->time_ = fftwf_alloc_real(f->n_);
    f->spec_ = reinterpret_cast<float*>(fftwf_alloc_complex(f->n_ / 2 + 1));
    f->cin_ = reinterpret_cast<float*>(fftwf_alloc_complex(f->n_));
    f->cout_ = reinterpret_cast<float*>(fftwf_alloc_complex(f->n_));
    if (!f->time_ || !f->spec_ || !f->cin_ || !f->cout_) {
        delete f;
        return nullptr;
    }
    return f;
}

FFT::~FFT()
{
    fftwf_free(time_);
    fftwf_free(spec_);
    fftwf_free(cin_);
    fftwf_free(cout_);
}

void FFT::real_forward(float* re, float* im) noexcept
{
    const int h = n_ / 2;
    for (int k = 0; k < h; ++k) {
        time_[2 * k] = re[k];
        time_[2 * k + 1] = im[k];
    }
    auto* spec = reinterpret_cast<fftwf_complex*>(spec_);
    fftwf_execute_dft_r2c(plans_->r2c, time_, spec);
    re[0] = 2.0f * spec_[0];
    im[0] = 2.0f * spec_[2 * h];
    for (int k = 1; k < h; ++k) {
        re[k] = 2.0f * spec_[2 * k];
        im[k] = 2.0f * spec_[2 * k + 1];
    }
}

void FFT::real_inverse(float* re, float* im) noexcept
{
    const int h = n_ / 2;
    spec_[0] = re[0];
    spec_[1] = 0.0f;
    spec_[2 * h] = im[0];
    spec_[2 * h + 1] = 0.0f;
    for (int k = 1; k < h; ++k) {
        spec_[2 * k] = re[k];
        spec_[2 * k + 1] = im[k];
    }
    auto* spec = reinterpret_cast<fftwf_complex*>(spec_);
    fftwf_execute_dft_c2r(plans_->c2r, spec, time_);
    for (int k = 0; k < h; ++k) {
        re[k] = time_[2 * k];
        im[k] = time_[2 * k + 1];
    }
}

void FFT::polar_forward(float* magnitude, float* phase) noexcept
{
    real_forward(magnitude, phase);
    const float dc = magnitude[0];
    magnitude[0] = std::fabs(dc);
    phase[0] = dc < 0.0f ? static_cast<float>(M_PI) : 0.0f;
    const int h = n_ / 2;
    for (int k = 1; k < h; ++k) {
        const float r = magnitude[k];
        const float i = phase[k];
        magnitude[k] = std::sqrt(r * r + i * i);
        phase[k] = std::atan2(i, r);
    }
}

void FFT::polar_inverse(float* magnitude, float* phase) noexcept
{
    const int h = n_ / 2;
    const float dc = magnitude[0] * std::cos(phase[0]);
    for (int k = 1; k < h; ++k) {
        const float m = magnitude[k];
        const float p = phase[k];
        magnitude[k] = m * std::cos(p);
        phase[k] = m * std::sin(p);
    }
    magnitude[0] = dc;
    phase[0] = 0.0f;  // no Nyquist component
    real_inverse(magnitude, phase);
}

namespace {
void run_complex(fftwf_plan plan, float* in, float* out, float* re, float* im, int n)
{
    for (int k = 0; k < n; ++k) {
        in[2 * k] = re[k];
        in[2 * k + 1] = im[k];
    }
    fftwf_execute_dft(plan, reinterpret_cast<fftwf_complex*>(in), reinterpret_cast<fftwf_complex*>(out));
    for (int k = 0; k < n; ++k) {
        re[k] = out[2 * k];
        im[k] = out[2 * k + 1];
    }
}
}  // namespace

namespace {
// FFTW runs a plan on other arrays only when they share the planned arrays' alignment (fftw_malloc,
// offset 0) and an out-of-place plan only out of place.
bool fftw_can_run(const float* in, const float* out) noexcept
{
    return in != out && fftwf_alignment_of(const_cast<float*>(in)) == 0 &&
           fftwf_alignment_of(const_cast<float*>(out)) == 0;
}
}  // namespace

float* fft_alloc(int count) noexcept
{
    if (count <= 0)
        return nullptr;
    float* p = fftwf_alloc_real(static_cast<size_t>(count));
    if (p)
        std::memset(p, 0, sizeof(float) * static_cast<size_t>(count));
    return p;
}

void fft_free(float* p) noexcept { fftwf_free(p); }

void FFT::forward_r2c(const float* time, float* spectrum) noexcept
{
    if (fftw_can_run(time, spectrum)) {
        fftwf_execute_dft_r2c(plans_->r2c, const_cast<float*>(time), reinterpret_cast<fftwf_complex*>(spectrum));
        return;
    }
    std::memcpy(time_, time, sizeof(float) * static_cast<size_t>(n_));
    fftwf_execute_dft_r2c(plans_->r2c, time_, reinterpret_cast<fftwf_complex*>(spec_));
    std::memcpy(spectrum, spec_, sizeof(float) * static_cast<size_t>(n_ + 2));
}

void FFT::inverse_c2r(float* spectrum, float* time) noexcept
{
    if (fftw_can_run(spectrum, time)) {
        fftwf_execute_dft_c2r(plans_->c2r, reinterpret_cast<fftwf_complex*>(spectrum), time);
        return;
    }
    std::memcpy(spec_, spectrum, sizeof(float) * static_cast<size_t>(n_ + 2));
    fftwf_execute_dft_c2r(plans_->c2r, reinterpret_cast<fftwf_complex*>(spec_), time_);
    std::memcpy(time, time_, sizeof(float) * static_cast<size_t>(n_));
}

void FFT::complex_forward(float* re, float* im) noexcept
{
    run_complex(plans_->c2c_forward, cin_, cout_, re, im, n_);
}

void FFT::complex_inverse(float* re, float* im) noexcept
{
    run_complex(plans_->c2c_inverse, cin_, cout_, re, im, n_);
}

}  // namespace kit
