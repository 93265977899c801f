#include "fx/FilterCascade.h"

#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define LUMORA_CASCADE_WIDE 1
#endif

namespace {

using Lanes = FilterCascade::Lanes;
using Memory = FilterCascade::Memory;
using Coefficients = FilterCascade::Coefficients;
typedef float FloatLanes __attribute__((vector_size(8)));

// Sections run together in one pass: two overlap their recursions; more spill their memories out
// of the registers and run no faster.
constexpr unsigned kGroup = 2;

#if defined(__SSE2__)
// SSE2's own conversions: GCC's generic 64-bit float vector costs an extra shuffle per section
// (and two scalar conversions per load), which this loop, bound by arithmetic throughput, feels.
using Rounded = __m128;  // two floats in the low half

inline Lanes load(const float* p) noexcept
{
    return Lanes(_mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)))));
}
inline Rounded round_to_float(Lanes v) noexcept { return _mm_cvtpd_ps(__m128d(v)); }
inline Lanes widen(Rounded f) noexcept { return Lanes(_mm_cvtps_pd(f)); }
inline void store(float* p, Rounded f) noexcept { _mm_storel_pi(reinterpret_cast<__m64*>(p), f); }
#else
using Rounded = FloatLanes;

inline Lanes load(const float* p) noexcept
{
    FloatLanes f;
    std::memcpy(&f, p, sizeof f);
    return __builtin_convertvector(f, Lanes);
}
inline Rounded round_to_float(Lanes v) noexcept { return __builtin_convertvector(v, FloatLanes); }
inline Lanes widen(Rounded f) noexcept { return __builtin_convertvector(f, Lanes); }
inline void store(float* p, Rounded f) noexcept { std::memcpy(p, &f, sizeof f); }
#endif

// Sections c[0 … N) over n frames, in → out; each section's output is rounded to float before the
// next one reads it, as a filter writing its block would.
template <unsigned N>
void run(Memory* m, const Coefficients* c, const float* in, float* out, unsigned n) noexcept
{
    Lanes x1[N], x2[N], y1[N], y2[N];
    for (unsigned j = 0; j < N; ++j) {
        x1[j] = m[j].x1;
        x2[j] = m[j].x2;
        y1[j] = m[j].y1;
        y2[j] = m[j].y2;
    }
    for (unsigned i = 0; i < n; ++i) {
        Lanes x = load(in + 2 * i);
        Rounded y_float;
#pragma GCC unroll 8
        for (unsigned j = 0; j < N; ++j) {
            const Lanes y = c[j].b0 * x + c[j].b1 * x1[j] + c[j].b2 * x2[j] - c[j].a1 * y1[j] - c[j].a2 * y2[j];
            x2[j] = x1[j];
            x1[j] = x;
            y2[j] = y1[j];
            y1[j] = y;
            y_float = round_to_float(y);
            x = widen(y_float);
        }
        store(out + 2 * i, y_float);
    }
    for (unsigned j = 0; j < N; ++j) {
        m[j].x1 = x1[j];
        m[j].x2 = x2[j];
        m[j].y1 = y1[j];
        m[j].y2 = y2[j];
    }
}

void run_group(unsigned count, Memory* const* m, const Coefficients* c, const float* in, float* out,
               unsigned n) noexcept
{
    // The memories of one group side by side, so the kernel reads and writes them as one array.
    Memory local[kGroup] = {};
    for (unsigned j = 0; j < count; ++j)
        local[j] = *m[j];
    if (count == kGroup)
        run<kGroup>(local, c, in, out, n);
    else
        run<1>(local, c, in, out, n);
    for (unsigned j = 0; j < count; ++j)
        *m[j] = local[j];
}

// One section's step on one frame: the expression and order of `run`, so both give the same bits.
inline Rounded step(Memory& m, const Coefficients& c, Lanes x) noexcept
{
    const Lanes y = c.b0 * x + c.b1 * m.x1 + c.b2 * m.x2 - c.a1 * m.y1 - c.a2 * m.y2;
    m.x2 = m.x1;
    m.x1 = x;
    m.y2 = m.y1;
    m.y1 = y;
    return round_to_float(y);
}

#if defined(LUMORA_CASCADE_WIDE)
// Four sections as a wavefront: section k works on frame t − k·kLag while section 0 works on frame
// t, reading what section k − 1 wrote to `out` kLag frames earlier. The four recursions are then
// independent within a step and fill two 256-bit vectors (two sections each). The lag covers the
// round trip of a section's output through the buffer to the next section's input; a lag of one
// would chain the steps on it. No FMA: each lane does the 128-bit path's operations.
constexpr unsigned kWave = 4;
constexpr unsigned kLag = 4;

typedef double Wide __attribute__((vector_size(32)));

__attribute__((target("avx"))) inline Wide join(Lanes lo, Lanes hi) noexcept
{
    return Wide(_mm256_insertf128_pd(_mm256_castpd128_pd256(__m128d(lo)), __m128d(hi), 1));
}
__attribute__((target("avx"))) inline Lanes low(Wide v) noexcept { return Lanes(_mm256_castpd256_pd128(__m256d(v))); }
__attribute__((target("avx"))) inline Lanes high(Wide v) noexcept
{
    return Lanes(_mm256_extractf128_pd(__m256d(v), 1));
}

// The sections active at step t that the vectors do not cover (the wavefront filling or draining).
inline void edge(Memory* m, const Coefficients* c, const float* in, float* out, unsigned n, unsigned t0,
                 unsigned t1) noexcept
{
    for (unsigned t = t0; t < t1; ++t)
        for (unsigned k = 0; k < kWave; ++k) {
            if (t < k * kLag || t - k * kLag >= n)
                continue;
            const size_t s = t - k * kLag;
            store(out + 2 * s, step(m[k], c[k], load((k == 0 ? in : out) + 2 * s)));
        }
}

__attribute__((target("avx"))) void run_wave(Memory* const* mem, const Coefficients* c, const float* in, float* out,
                                             unsigned n) noexcept
{
    Memory m[kWave];
    for (unsigned k = 0; k < kWave; ++k)
        m[k] = *mem[k];
    constexpr unsigned fill = (kWave - 1) * kLag;
    if (n <= fill) {
        edge(m, c, in, out, n, 0, n + fill);
    } else {
        edge(m, c, in, out, n, 0, fill);
        const Wide b0a = join(c[0].b0, c[1].b0), b1a = join(c[0].b1, c[1].b1), b2a = join(c[0].b2, c[1].b2);
        const Wide a1a = join(c[0].a1, c[1].a1), a2a = join(c[0].a2, c[1].a2);
        const Wide b0b = join(c[2].b0, c[3].b0), b1b = join(c[2].b1, c[3].b1), b2b = join(c[2].b2, c[3].b2);
        const Wide a1b = join(c[2].a1, c[3].a1), a2b = join(c[2].a2, c[3].a2);
        Wide x1a = join(m[0].x1, m[1].x1), x2a = join(m[0].x2, m[1].x2);
        Wide y1a = join(m[0].y1, m[1].y1), y2a = join(m[0].y2, m[1].y2);
        Wide x1b = join(m[2].x1, m[3].x1), x2b = join(m[2].x2, m[3].x2);
        Wide y1b = join(m[2].y1, m[3].y1), y2b = join(m[2].y2, m[3].y2);
        for (size_t t = fill; t < n; ++t) {
            float* o0 = out + 2 * t;
            float* o1 = o0 - 2 * kLag;
            float* o2 = o1 - 2 * kLag;
            float* o3 = o2 - 2 * kLag;
            __m128 fa = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 2 * t)));
            fa = _mm_loadh_pi(fa, reinterpret_cast<const __m64*>(o1));
            __m128 fb = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(o2)));
            fb = _mm_loadh_pi(fb, reinterpret_cast<const __m64*>(o3));
            const Wide xa = Wide(_mm256_cvtps_pd(fa)), xb = Wide(_mm256_cvtps_pd(fb));
            const Wide ya = b0a * xa + b1a * x1a + b2a * x2a - a1a * y1a - a2a * y2a;
            const Wide yb = b0b * xb + b1b * x1b + b2b * x2b - a1b * y1b - a2b * y2b;
            x2a = x1a;
            x1a = xa;
            y2a = y1a;
            y1a = ya;
            x2b = x1b;
            x1b = xb;
            y2b = y1b;
            y1b = yb;
            const __m128 ra = _mm256_cvtpd_ps(__m256d(ya)), rb = _mm256_cvtpd_ps(__m256d(yb));
            _mm_storel_pi(reinterpret_cast<__m64*>(o0), ra);
            _mm_storeh_pi(reinterpret_cast<__m64*>(o1), ra);
            _mm_storel_pi(reinterpret_cast<__m64*>(o2), rb);
            _mm_storeh_pi(reinterpret_cast<__m64*>(o3), rb);
        }
        m[0] = {low(x1a), low(x2a), low(y1a), low(y2a)};
        m[1] = {high(x1a), high(x2a), high(y1a), high(y2a)};
        m[2] = {low(x1b), low(x2b), low(y1b), low(y2b)};
        m[3] = {high(x1b), high(x2b), high(y1b), high(y2b)};
        edge(m, c, in, out, n, n, n + fill);
    }
    for (unsigned k = 0; k < kWave; ++k)
        *mem[k] = m[k];
}
#endif

bool is_identity(const double k[5]) noexcept { return k[0] == 1.0 && k[1] == k[3] && k[2] == k[4]; }

// An identity section whose outputs have caught up with its inputs: what is left is far below
// anything a float block can show.
bool settled(const Memory& m) noexcept
{
    for (int c = 0; c < 2; ++c) {
        if (!(std::fabs(m.y1[c] - m.x1[c]) <= 1e-12 * std::fabs(m.x1[c]) + 1e-20))
            return false;
        if (!(std::fabs(m.y2[c] - m.x2[c]) <= 1e-12 * std::fabs(m.x2[c]) + 1e-20))
            return false;
    }
    return true;
}

Lanes rounded(Lanes v) noexcept { return widen(round_to_float(v)); }

}  // namespace

FilterCascade::FilterCascade(unsigned capacity) noexcept
{
    const unsigned windows = (capacity + kWindow - 1) / kWindow;
    memory_ = new (std::nothrow) Memory[capacity]();
    entered_ = new (std::nothrow) Lanes[2 * size_t(windows)]();
    if (memory_ && entered_)
        capacity_ = capacity;
    setWide(true);
}

void FilterCascade::setWide(bool on) noexcept
{
#if defined(LUMORA_CASCADE_WIDE)
    wide_ = on && __builtin_cpu_supports("avx");
#else
    wide_ = false;
    (void)on;
#endif
}

FilterCascade::~FilterCascade()
{
    delete[] memory_;
    delete[] entered_;
}

bool FilterCascade::process(kit::Filter* const* sections, unsigned count, const float* input, float* output,
                            unsigned frames) noexcept
{
    if (!input || !output || frames == 0)
        return false;
    if (count > capacity_)
        count = capacity_;
    bool wrote = false;
    for (unsigned w = 0; w * kWindow < count; ++w) {
        const unsigned first = w * kWindow;
        const unsigned n = count - first < kWindow ? count - first : kWindow;
        if (processWindow(sections + first, n, memory_ + first, entered_[2 * w], entered_[2 * w + 1],
                          wrote ? output : input, output, frames))
            wrote = true;
    }
    return wrote;
}

bool FilterCascade::processWindow(kit::Filter* const* sections, unsigned count, Memory* memory, Lanes& in1,
                                  Lanes& in2, const float* input, float* output, unsigned frames) noexcept
{
    enum Role : unsigned char { Off, Skip, Run };
    Role role[kWindow];
    Coefficients coef[kWindow];
    Memory* mem[kWindow];
    unsigned running = 0;
    bool any = false;
    for (unsigned j = 0; j < count; ++j) {
        kit::Filter* f = sections[j];
        if (!f || !f->enabled) {
            role[j] = Off;
            continue;
        }
        any = true;
        double k[5];
        f->coefficients(k);
        if (is_identity(k) && settled(memory[j])) {
            role[j] = Skip;
            continue;
        }
        role[j] = Run;
        coef[running] = {Lanes{k[0], k[0]}, Lanes{k[1], k[1]}, Lanes{k[2], k[2]}, Lanes{k[3], k[3]},
                         Lanes{k[4], k[4]}};
        mem[running] = &memory[j];
        ++running;
    }
    if (!any)
        return false;

    // What entered last, before an in-place block overwrites it.
    const Lanes last1 = load(input + 2 * size_t(frames - 1));
    const Lanes last2 = frames >= 2 ? load(input + 2 * size_t(frames - 2)) : in1;

    const float* from = input;
    for (unsigned done = 0; done < running;) {
#if defined(LUMORA_CASCADE_WIDE)
        if (wide_ && running - done >= kWave) {
            run_wave(mem + done, coef + done, from, output, frames);
            done += kWave;
            from = output;
            continue;
        }
#endif
        const unsigned group = running - done < kGroup ? running - done : kGroup;
        run_group(group, mem + done, coef + done, from, output, frames);
        done += group;
        from = output;
    }
    if (running == 0 && input != output)
        std::memmove(output, input, 2 * sizeof(float) * size_t(frames));

    // A skipped section passed its input on unchanged: its memory holds the last two frames that
    // reached it, outputs equal to inputs.
    Lanes f1 = last1, f2 = last2;
    for (unsigned j = 0; j < count; ++j) {
        Memory& m = memory[j];
        if (role[j] == Skip) {
            m.x1 = m.y1 = f1;
            m.x2 = m.y2 = f2;
        } else if (role[j] == Run) {
            f1 = rounded(m.y1);
            f2 = rounded(m.y2);
        }
    }
    in1 = last1;
    in2 = last2;
    return true;
}
