#pragma once
// The engine's shared numeric utilities: conversions, lookup tables with interpolation, the
// windowed-sinc table, the cepstral sinc lifter, small array operations and sanity checks.
//
// Everything is stateless except the process-wide tables (fast dB table, exp/sin tables, static
// cosine table, lifter table). Each of those is filled exactly once per process under a one-time
// guard and is read-only afterwards, so engines created on different threads may fill and read
// them concurrently.
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

// ---- Types --------------------------------------------------------------------------------------

// 1024-step cosine and sine lookup over one period; entry 1024 closes the period.
struct cos_table {
    float* cos;          // [1025]
    float* sin;          // [1025]
    float phase_scale;   // 1024 / 2π: table steps per radian
    int32_t size;        // 1024
};

// One side of a windowed sinc, 4097 entries, for fractional-delay interpolation.
struct sinc_table {
    float* table;        // [size + 1]
    int32_t size;        // 4096
    float steps;         // table steps per sinc zero crossing
    int32_t taps;
};

// One breakpoint of a piecewise-linear function; tables are sorted by increasing x.
struct bpf_point {
    float x;
    float y;
};

// ---- Process-wide tables ------------------------------------------------------------------------

constexpr int EXP_TABLE_SIZE = 1025;
constexpr float EXP_TABLE_FACTOR = 64.0f;     // steps per unit of x; entry k is e^(k/64 − 8)
constexpr int SIN_TABLE_SIZE = 1024;
constexpr float SIN_TABLE_FACTOR = 162.97466f; // steps per radian; entry k is sin(2πk/1024)
constexpr int FAST_POW_TABLE_SIZE = 2049;
constexpr int LIFTER_TABLE_SIZE = 1025;
constexpr int SINC_TABLE_MAX_TAPS = 22;

// Filled by initialize_tables(); read-only afterwards.
extern const float (&exp_table)[EXP_TABLE_SIZE];
extern const float (&sin_table)[SIN_TABLE_SIZE];

namespace kesh_util_detail {
// 1/(k+1) rounded to six decimal places, as the edge divisors of the moving average use it.
constexpr std::array<float, 256> make_reciprocals()
{
    std::array<float, 256> r{};
    for (int k = 0; k < 256; ++k)
        r[static_cast<std::size_t>(k)] = static_cast<float>(static_cast<double>(static_cast<long long>(1e6 / (k + 1) + 0.5)) / 1e6);
    return r;
}
}  // namespace kesh_util_detail

inline constexpr std::array<float, 256> RECIPROCALS_256 = kesh_util_detail::make_reciprocals();

// ---- Conversions --------------------------------------------------------------------------------

float kesh_util_db_to_amp(float db);
float kesh_util_amp_to_db(float x);            // exactly 0 gives −120
float kesh_util_rms(const float* x, int n);    // dB, floored at −120
// x's mean when it is larger than what varies around it (an input offset that outweighs the voice:
// a converter's DC, an edit), else 0.
float kesh_util_dominant_offset(const float* x, int n);
// Takes that offset off x; returns whether there was one. Without one x stays exactly as it was.
bool kesh_util_remove_dominant_offset(float* x, int n);

// The direction (c, s) = z/|z| of z = re + i·im, scaled by its larger part first so that neither
// tiny nor huge values underflow or overflow in the squares. A z of length 0 or not finite points
// along its real part's sign: (−1, 0) for a negative real part or −0, else (1, 0), as the angle
// of such a value is π or 0.
inline void kesh_util_unit_direction(float re, float im, float* c, float* s)
{
    const float big = std::fabs(re) > std::fabs(im) ? std::fabs(re) : std::fabs(im);
    if (big > 0.0f && big <= FLT_MAX) {
        const float inv = 1.0f / big;
        const float u = re * inv;
        const float v = im * inv;
        const float r = std::sqrt(u * u + v * v);
        *c = u / r;
        *s = v / r;
        return;
    }
    *c = re < 0.0f || (re == 0.0f && std::signbit(re)) ? -1.0f : 1.0f;
    *s = 0.0f;
}
// log2(x) within a float rounding or two of the exact value: 0 gives −∞, +∞ itself, a negative
// value or NaN gives NaN (subnormals count as 0 where the FPU treats them so). Plain arithmetic on
// the float's bits, so a loop over it vectorises where libm's logarithm is a call per value, and
// every instruction-set level gives the same result.
inline float kesh_util_log2(float x)
{
    // x = 2^e · m with m in [√½, √2): the series below then needs only five terms.
    const bool tiny = x < FLT_MIN;
    const float xs = tiny ? x * 0x1p24f : x;
    const uint32_t bits = std::bit_cast<uint32_t>(xs);
    float m = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f800000u);
    int32_t e = static_cast<int32_t>((bits >> 23) & 0xffu) - (tiny ? 151 : 127);
    const bool high = m > 1.41421356f;
    m = high ? m * 0.5f : m;
    e = high ? e + 1 : e;
    // log2(m) = (2/ln 2)·atanh(s), s = (m − 1)/(m + 1), |s| ≤ 0.172: the odd series to s⁹ leaves
    // less than 2e-9.
    const float s = (m - 1.0f) / (m + 1.0f);
    const float s2 = s * s;
    const float p =
        2.88539008f + s2 * (0.961796694f + s2 * (0.577078016f + s2 * (0.412198583f + s2 * 0.320598898f)));
    const float r = static_cast<float>(e) + s * p;
    const bool normal = x > 0.0f && x <= FLT_MAX;
    const float special = x == 0.0f ? -std::numeric_limits<float>::infinity()
                                    : (x > 0.0f ? x : std::numeric_limits<float>::quiet_NaN());
    return normal ? r : special;
}
// log10(x) rounded once to float: the same value on every platform, whatever its C library's
// log10f rounds to. Spectra compare neighbouring bins in dB, so the engine's analysis must not
// depend on which library it runs on. Not a positive normal number: std::log10.
float kesh_util_log10f(float x);
// y[i] = kesh_util_log2(x[i]) for n values (the same bits), four at a time where the instruction
// set allows; y may be x.
void kesh_util_log2_array(const float* x, float* y, int n);
// kesh_util_log2_array, and in the same pass *weighted += (i·hz)·x[i] and *total += x[i] for i = from
// … to − 1 (a spectrum's first moment and sum), added bin by bin in order (the plain loop's bits):
// those chains of additions then wait in the shadow of the logarithms. y must not overlap x.
void kesh_util_log2_array_and_moment(const float* x, float* y, int n, int from, int to, float hz, float* weighted,
                                     float* total);
// y[i] = kesh_util_log10f(x[i]) for n values, four at a time where the instruction set allows;
// y may be x.
void kesh_util_log10f_array(const float* x, float* y, int n);
// kesh_util_log10f_array, and in the same pass s + a[0] + a[1] + … + a[m − 1] added one at a time in
// order (the plain loop's bits), returned: that chain of additions then waits in the shadow of the
// logarithms instead of on its own. a must not overlap y.
float kesh_util_log10f_array_and_sum(const float* x, float* y, int n, const float* a, int m, float s);
// The log arrays, the analyzer's spectrum passes and the phase vocoder's batch arctangent take
// eight values (four doubles) at a time on processors with AVX2 (on by default there; the same bits as the four-lane path). Off forces the four-lane
// path. Returns whether the wide path is in use. Not while another thread runs them.
bool kesh_util_use_wide_lanes(bool on);
bool kesh_util_wide_lanes();
// The same level from Σ x² of n values, summed in order by the caller.
float kesh_util_rms_of_sum(float sum_of_squares, int n);
float freq_to_midi(float hz);
float midi_to_freq(float note);
float semitones_to_freq_ratio(float semitones);
float freq_to_mel(float hz);
float mel_to_freq(float mel);
float kesh_util_get_erb(float hz);
double samples_to_time_secs(int samples, int rate);   // 0 for rate 0
int time_secs_to_samples(int rate, double seconds);
float tesmar_util_convert_slider_val_to_db(float position);
float tesmar_util_convert_db_to_slider_val(float db);
int kesh_util_calc_log_fft_size(int n);               // 6 … 13 for 64 … 8192; anything else 1024
int kesh_util_constrain_int_val(int x, int low, int high);
int tesmar_wrap_int_in_range(int a, int n);           // 0 for n ≤ 0
bool tesmar_util_is_close_enough(float a, float b, float tolerance);
const char* get_platform_name();

// ---- Tables and interpolation -------------------------------------------------------------------

// Fills the process-wide fast dB table for [lower, upper] once. A later call with the same range
// finds it filled; a call with another range is logged and ignored (lookups outside the filled
// range fall back to the exact power, so results stay right).
void powFastSetTable(float lower, float upper);
float powFastLookup(float db);
// 10^(dB/20) at FAST_POW_TABLE_SIZE points over [lower, upper]: the fast lookup's table.
void powFastFillTable(float* table, float lower, float upper);
// The fast lookup on a table that powFastFillTable filled over [lower, upper]; outside the table,
// std::pow.
inline float powFastInterpolate(const float* table, float lower, float upper, float db)
{
    if (db > lower && db < upper - 1.0f) {
        const float p = (db - lower) * (2048.0f / (upper - lower));
        const int i = static_cast<int>(p);
        const double f = static_cast<double>(p - static_cast<float>(i));
        return static_cast<float>((1.0 - f) * table[i] + f * table[i + 1]);
    }
    return static_cast<float>(std::pow(10.0, static_cast<double>(db) * 0.05));
}
void initialize_tables();

cos_table* init_cos_table();                   // null when memory runs out
const cos_table* get_static_cos_table();       // process-wide; never freed
void free_cos_table(cos_table* table);

float fast_cosine(const cos_table* table, float phase_cycles);
float safer_faster_cosine_1024(const cos_table* table, float phase_cycles);
float linear_interp_safe_1024(const float* table, float position);
float fast_cosine_from_phase(const cos_table* table, float phase);
float fast_sine_from_phase(const cos_table* table, float phase);
// magnitude/phase → re/im per bin; re may be the magnitude array and im the phase array.
void tesmar_util_pol_to_rect(const float* cos, const float* magnitude, const float* phase, float* re,
                             float* im, int n);
float linear_interp_float(const float* table, float position);
double linear_interp_double(const double* table, float position);
float linear_interp_two_values(float t, float a, float b);
float kesh_util_parabolic_interpolation(int index, float left, float centre, float right);
float kesh_util_bpf_lookup(const bpf_point* points, int count, float x);

// ---- Windowed sinc and lifter -------------------------------------------------------------------

// taps: even, 2 … 22; anything else is refused (null).
sinc_table* init_sync_table(int taps);
void tesmar_util_sinc_destroy(sinc_table* table);
// x points at sample trunc(position) − taps/2 + 1 of the signal.
float tesmar_sinc_interpolate(const sinc_table* table, const float* x, float position);
void tesmar_calculate_sinc_coefs_interp(const sinc_table* table, float* c, float position);
void tesmar_calculate_sinc_coefs(const sinc_table* table, float* c, float position);
void kesh_util_init_sinc_table(const cos_table* table);
int kesh_util_sinc_lifter(float* c, int n, int rate, float f0);
// The weights kesh_util_sinc_lifter multiplies by, alone: w[0 … r − 1] for the r it returns (r ≤ 0:
// nothing written). The rest of w is not touched.
int kesh_util_sinc_lifter_weights(float* w, int n, int rate, float f0);
// The lifter length len those two derive (they return len − 1); 0 when n ≤ 0.
int kesh_util_sinc_lifter_length(int n, int rate, float f0);

// ---- Array operations ---------------------------------------------------------------------------

void kesh_util_copy_array(const float* src, int src_index, float* dst, int dst_index, int n);
void kesh_util_fill_array(float* x, int n, float value);
void kesh_util_scale_array(float* x, int n, float factor);
void halve_array(float* x, int n);
void kesh_util_apply_ramp(float* x, int n, int ramp, float from, float to);
float kesh_util_dot_product(const float* a, const float* b, int n);
float kesh_util_dot_product_4mul(const float* a, const float* b, int n);  // arrays hold n rounded up to 4
float kesh_util_get_abs_max(const float* x, int n);
float kesh_util_get_max(const float* x, int n);
float kesh_util_get_min(const float* x, int n);
float kesh_util_find_min_value(const float* x, int n);
int tesmar_util_get_index_of_minimum(const float* x, int n);
int kesh_util_find_max_positive_peak(const float* x, int n);
int kesh_util_find_min_negative_peak(const float* x, int n);
int kesh_util_find_first_negative_peak(const float* x, int n);
float kesh_util_get_avg_val_for_spectrum_range(const float* x, float bin_hz, float f_low, float f_high);
float kesh_util_get_max_val_for_spectrum_range(const float* x, float bin_hz, float f_low, float f_high);
float kesh_util_get_min_val_for_spectrum_range(const float* x, float bin_hz, float f_low, float f_high);
// Centred moving average; src and dst must not overlap.
void kesh_util_mov_avg_filter(const float* src, int n, float* dst, int width);
void kesh_util_rect_filter(float* x, int n);
void kesh_util_stereo_to_mid_side(const float* interleaved, float* mid, float* side, int frames);
void kesh_util_mid_side_to_stereo(const float* mid, const float* side, float* interleaved, int frames);
void swap(int* a, int* b);
void bubble_sort(int* x, int n);
void bubble_sort_descending(int* x, int n);
float tesmar_util_compute_euclidean_distance(const float* a, const float* b, int n);
float tesmar_util_evaluate_magnitude_for_impulse_reponse(const float* h, int n, float f, float rate);
float tesmar_util_evaluate_phase_for_impulse_reponse(const float* h, int n, float f, float rate);
void generate_pan_data(float* out, float cycles, float depth);   // out holds 60 values
void tesmar_util_fill_buffer_with_gaussian_noise(float* x, int n);
void free_ip(void* p);
void safe_strcpy(char* dst, const char* src, size_t size);

// ---- Checks and debug output --------------------------------------------------------------------

bool kesh_util_contains_corruption(const float* x, int n);
bool kesh_util_contains_corruption_double(const double* x, int n);
void log_array(const float* x, int n);
bool bad_val_check(const float* x, int n);
bool bad_crazy_val_check(const float* x, int n, float limit);
void bad_crazy_val_describe(const float* x, int n, int* has_nan, int* has_inf, float* max_abs);
bool tesmar_util_sample_exceeds_max(const float* x, int n, float limit);
void kesh_util_print_array(const float* x, int n);
void kesh_util_print_short_array(const int16_t* x, int n);
