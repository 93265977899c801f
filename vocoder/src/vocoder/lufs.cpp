/*
 * Measures K-weighted loudness from stereo or mono samples. Each call is cut into vectors, which
 * are filtered in the meter's own scratch, reduced to one mean square and handed to record_vector.
 * That either counts the vector in the vocal histogram or collects it into overlapping blocks. The
 * backing kind measures its ring while samples arrive, whereas the vocal and full-track results
 * are worked out when a getter asks. The partly filled block and the filters belong to the meter
 * and carry over between calls, so samples must arrive in playing order and one meter should serve
 * one signal.
 */
#include "vocoder/lufs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kit/filter.h"
#include "kit/vector.h"
#include "vocoder/biquad.h"
#include "vocoder/log.h"

namespace {

constexpr float kAbsoluteGate = -70.0f;
constexpr float kVocalFloor = -45.0f;
// Added to the two full-track integrated results after gating, so the gates compare block values
// without it.
constexpr float kIntegratedOffset = 0.25f;

// The cookbook shelf's α is sin(w0)/2·√((A + 1/A)(1/S − 1) + 2) = sin(w0)/(2Q): S from Q at A.
float shelf_slope_for_q(double db, double q)
{
    // Setting the two forms of α equal gives 1/Q² = (A + 1/A)(1/S − 1) + 2, solved here for S. At
    // Q = 1/√2 the term 1/Q² − 2 vanishes and S is 1 whatever the gain.
    const double a = std::pow(10.0, db / 40.0);
    return static_cast<float>(1.0 / (1.0 + (1.0 / (q * q) - 2.0) / (a + 1.0 / a)));
}

int block_capacity(int kind)
{
    switch (kind) {
    case LUFS_KIND_BACKING:
        return 200;
    case LUFS_KIND_VOCAL:
        return 250;
    default:
        return 21600;
    }
}

// The 32-bit sample count wraps (after about 12 hours at 48 kHz) instead of overflowing.
inline void count_samples(lufs_calc* m, int n)
{
    m->samples_processed = static_cast<int32_t>(static_cast<uint32_t>(m->samples_processed) + static_cast<uint32_t>(n));
}

// Undoes only the 10·log10, so −20 gives 0.01. The −0.691 already inside a block value stays as a
// constant factor through the averaging and comes back with the next logarithm.
inline float power_of(float lufs) { return static_cast<float>(std::pow(10.0, lufs / 10.0)); }

// The kind's step for one vector of mean square e.
void record_vector(lufs_calc* m, float e)
{
    // The vocal kind builds no 400 ms blocks: each vector is judged alone and the block code below
    // is not reached.
    if (m->kind == LUFS_KIND_VOCAL) {
        const float f = 10.0f * std::log10(e) - 0.691f;
        // Written as a negated comparison so that NaN is dropped too. A silent vector has e = 0,
        // which gives −infinity and is dropped here as well.
        if (!(f >= kVocalFloor))
            return;
        // A vector at −23.4 lands in bin 23, and anything louder than 0 is held in bin 0. With the
        // −45 floor above, bin 45 is the highest one reached.
        long b = std::lround(-f);
        b = b < 0 ? 0 : (b > LUFS_HISTOGRAM_BINS - 1 ? LUFS_HISTOGRAM_BINS - 1 : b);
        m->vocal_histogram[b] += 1.0f;
        // Advances only for vectors above the floor, so it measures time with voice and not
        // elapsed time.
        m->vocal_seconds += m->vector_seconds;
        return;
    }

    if (m->vector_counter >= LUFS_MAX_VECTORS_PER_BLOCK) {
        const char* name = m->kind == LUFS_KIND_BACKING ? "backing_track" : "full_track";
        std::fprintf(stderr, "ERROR: vector_counter (%d) >= VECTOR_MEAN_SQUARE_LEN (%d) in %s!\n",
                     m->vector_counter, LUFS_MAX_VECTORS_PER_BLOCK, name);
        std::fprintf(stderr, "  num_vectors_in_400ms=%d\n", m->vectors_per_block);
        return;
    }
    m->vector_mean_squares[m->vector_counter++] = e;
    const int v = m->vectors_per_block;
    if (m->vector_counter < v)
        return;

    float sum = 0.0f;
    for (int i = 0; i < v; ++i)
        sum += m->vector_mean_squares[i];
    // The vectors are averaged as power before the logarithm. A fully silent block becomes
    // −infinity, which the −70 gate in the later passes leaves out.
    const float loudness = 10.0f * std::log10(sum / static_cast<float>(v)) - 0.691f;
    // Keep the last three quarters: the next block starts a quarter block later.
    const int keep = static_cast<int>(0.75 * v);
    // Source and destination overlap, hence memmove. With 40 vectors per block, vectors 10 to 39
    // move to the front and ten new ones complete the next block. For one vector per block keep is
    // 0 and blocks do not overlap.
    std::memmove(m->vector_mean_squares, m->vector_mean_squares + (v - keep), static_cast<size_t>(keep) * sizeof(float));
    m->vector_counter = keep;

    if (m->kind == LUFS_KIND_FULL_TRACK) {
        // Once the history is full, further blocks are dropped and the queries describe the first
        // 21600. With blocks starting 100 ms apart that is 36 minutes.
        if (m->block_count < m->block_capacity)
            m->block_history[m->block_count++] = loudness;
        return;
    }

    // Backing track: a ring of the last 200 blocks (20 s), measured every 20 blocks once full.
    m->block_history[m->block_count] = loudness;
    m->block_count = (m->block_count + 1) % m->block_capacity;
    if (m->blocks_seen < m->block_capacity)
        ++m->blocks_seen;
    // The counter also runs while the ring fills, so the 200th block triggers the first
    // measurement at once. After the reset, before runs from 0 to 19 and the next one comes 20
    // blocks later.
    const int before = m->blocks_since_measure++;
    if (m->blocks_seen < m->block_capacity || before < 19)
        return;
    m->blocks_since_measure = 0;
    double p1 = 0.0;
    int n1 = 0;
    for (int i = 0; i < m->block_capacity; ++i)
        if (m->block_history[i] >= kAbsoluteGate) {
            p1 += power_of(m->block_history[i]);
            ++n1;
        }
    if (n1 == 0)
        return;
    // The relative gate lies 10 dB under the power mean of the blocks that passed the absolute
    // gate. Two blocks at −20 and −40 average to about −23, so the gate is near −33, the −40 block
    // falls out and the second pass yields −20.
    const double gate = 10.0 * std::log10(p1 / n1) - 10.0;
    double p2 = 0.0;
    int n2 = 0;
    for (int i = 0; i < m->block_capacity; ++i) {
        const float l = m->block_history[i];
        if (l >= kAbsoluteGate && l >= gate) {
            p2 += power_of(l);
            ++n2;
        }
    }
    if (n2 == 0)
        return;
    const float integrated = static_cast<float>(10.0 * std::log10(p2 / n2));
    if (integrated > m->loudest_20s)
        m->loudest_20s = integrated;
    ++m->loudest_count;
}

}  // namespace

// The header's extern declaration gives this constant external linkage. It is computed with
// std::pow rather than as a constexpr, so static initialisers in other source files must not rely
// on it being set.
const float K_SHELF_SLOPE = shelf_slope_for_q(K_SHELF_DB, K_SHELF_Q);

// ---- K-weighting ---------------------------------------------------------------------------------

k_filter* k_filter_init(int sample_rate, int vector_size)
{
    if (sample_rate <= 0 || vector_size <= 0) {
        LOG_AT(4, "invalid K-filter settings: rate %d, vector %d", sample_rate, vector_size);
        return nullptr;
    }
    // Zeroed memory lets k_filter_destroy release a half-built filter, since stages not yet made
    // are null.
    auto* f = static_cast<k_filter*>(std::calloc(1, sizeof(k_filter)));
    if (!f)
        return nullptr;
    f->vector_size = vector_size;
    f->high_pass = biquad_init();
    // The shelf is a C++ object and is paired with delete, unlike the calloc memory around it. The
    // nothrow form turns lack of memory into a null that the check below handles.
    f->shelf = new (std::nothrow) kit::Filter(kit::Filter::Type::HighShelf, static_cast<unsigned>(sample_rate));
    f->scratch = static_cast<float*>(std::calloc(2 * static_cast<size_t>(vector_size), sizeof(float)));
    if (!f->high_pass || !f->shelf || !f->scratch) {
        LOG_AT(3, "malloc failed");
        k_filter_destroy(f);
        return nullptr;
    }
    biquad_set_response(f->high_pass, BIQUAD_HIGHPASS, sample_rate, K_HIGH_PASS_HZ, K_HIGH_PASS_Q);
    f->shelf->frequency = K_SHELF_HZ;
    f->shelf->decibel = K_SHELF_DB;
    f->shelf->slope = K_SHELF_SLOPE;
    f->shelf->enabled = true;
    return f;
}

void k_filter_destroy(k_filter* f)
{
    if (!f) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    if (f->high_pass)
        biquad_destroy(f->high_pass);
    delete f->shelf;
    std::free(f->scratch);
    std::free(f);
}

// The high-pass runs over the whole run at once, while the shelf goes in pieces that fit the
// scratch. With a vector size of 480, 1000 samples become pieces of 480, 480 and 40.
void k_filter_process_mono(k_filter* f, float* x, int count)
{
    if (count <= 0)
        return;
    biquad_filter(f->high_pass, x, count);
    for (int done = 0; done < count;) {
        const int n = count - done < f->vector_size ? count - done : f->vector_size;
        float* part = x + done;
        // The shelf takes interleaved stereo, so the mono piece is fed to both channels and only
        // the left result is read back.
        kit::interleave(part, part, f->scratch, static_cast<unsigned>(n));
        f->shelf->process(f->scratch, f->scratch, static_cast<unsigned>(n));
        for (int i = 0; i < n; ++i)
            part[i] = f->scratch[2 * i];
        done += n;
    }
}

// ---- Meter ---------------------------------------------------------------------------------------

lufs_calc* lufs_init(int sample_rate, int vector_size, int kind)
{
    if (sample_rate <= 0 || vector_size <= 0 || kind < LUFS_KIND_BACKING || kind > LUFS_KIND_FULL_TRACK) {
        LOG_AT(4, "invalid loudness meter settings: rate %d, vector %d, kind %d", sample_rate, vector_size, kind);
        return nullptr;
    }
    auto* m = static_cast<lufs_calc*>(std::calloc(1, sizeof(lufs_calc)));
    if (!m)
        return nullptr;
    m->sample_rate = sample_rate;
    m->kind = kind;
    m->vector_size = vector_size;
    // At 48 kHz a vector of 480 samples gives 40 vectors per block. The upper clamp keeps a block
    // inside vector_mean_squares, and the lower one keeps very long vectors from giving a block of
    // zero vectors and a division by zero.
    const long per_block = std::lround(sample_rate * 0.4 / vector_size);
    m->vectors_per_block = static_cast<int32_t>(per_block > LUFS_MAX_VECTORS_PER_BLOCK ? LUFS_MAX_VECTORS_PER_BLOCK
                                                                                        : (per_block < 1 ? 1 : per_block));
    m->vector_seconds = static_cast<float>(vector_size) / static_cast<float>(sample_rate);
    // Lower than any real reading, so the first measurement replaces it. Until then the getter
    // returns this value.
    m->loudest_20s = -999999.0f;
    m->block_capacity = block_capacity(kind);
    m->left = static_cast<float*>(std::calloc(static_cast<size_t>(vector_size), sizeof(float)));
    m->right = static_cast<float*>(std::calloc(static_cast<size_t>(vector_size), sizeof(float)));
    m->block_history = static_cast<float*>(std::calloc(static_cast<size_t>(m->block_capacity), sizeof(float)));
    m->k_left = k_filter_init(sample_rate, vector_size);
    m->k_right = k_filter_init(sample_rate, vector_size);
    if (!m->left || !m->right || !m->block_history || !m->k_left || !m->k_right) {
        LOG_AT(3, "malloc failed");
        lufs_destroy(m);
        return nullptr;
    }
    return m;
}

void lufs_destroy(lufs_calc* m)
{
    if (!m) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    // The guards matter after a failed lufs_init, when a filter may be null: k_filter_destroy
    // would log an error for it. free accepts null by itself.
    if (m->k_left)
        k_filter_destroy(m->k_left);
    if (m->k_right)
        k_filter_destroy(m->k_right);
    std::free(m->left);
    std::free(m->right);
    std::free(m->block_history);
    std::free(m);
}

void lufs_process(lufs_calc* m, const float* interleaved, int frames)
{
    // The scratch holds one vector: a longer call is measured vector by vector.
    for (int done = 0; done < frames;) {
        const int n = frames - done < m->vector_size ? frames - done : m->vector_size;
        count_samples(m, n);
        kit::deinterleave(interleaved + 2 * done, m->left, m->right, static_cast<unsigned>(n));
        k_filter_process_mono(m->k_left, m->left, n);
        k_filter_process_mono(m->k_right, m->right, n);
        // The channel powers are summed, not averaged, so one signal on both sides reads about 3
        // dB above the same signal through lufs_process_mono. Dividing by n keeps the mean right
        // for a shorter last vector.
        const float e = kit::dot_product(m->left, m->left, static_cast<unsigned>(n)) / static_cast<float>(n) +
                        kit::dot_product(m->right, m->right, static_cast<unsigned>(n)) / static_cast<float>(n);
        record_vector(m, e);
        done += n;
    }
}

void lufs_process_mono(lufs_calc* m, const float* x, int count)
{
    for (int done = 0; done < count;) {
        const int n = count - done < m->vector_size ? count - done : m->vector_size;
        count_samples(m, n);
        // The filter works in place, so the samples are copied to leave the caller's const buffer
        // untouched.
        std::memcpy(m->left, x + done, static_cast<size_t>(n) * sizeof(float));
        k_filter_process_mono(m->k_left, m->left, n);
        record_vector(m, kit::dot_product(m->left, m->left, static_cast<unsigned>(n)) / static_cast<float>(n));
        done += n;
    }
}

float lufs_get_vocal_result(const lufs_calc* m)
{
    if (m->vocal_seconds < 0.5f)
        return 1001.0f;
    double count = 0.0, weighted = 0.0;
    for (int b = 0; b < LUFS_HISTOGRAM_BINS; ++b) {
        // The bins are float counters, and truncation makes them whole counts. The mean is taken
        // over bin numbers, that is over decibels and not over power.
        const double c = std::trunc(m->vocal_histogram[b]);
        count += c;
        weighted += b * c;
    }
    if (count <= 0.0)
        return 999.0f;
    // Bins from cut upwards are left out of the second mean. With 30 vectors in bin 20 and 10 in
    // bin 40 the mean is 25 and cut is 35, so only bin 20 remains and the result is −20.
    const long cut = std::lround(weighted / count + 10.0);
    if (cut <= 0)
        return 999.0f;
    const int top = cut < LUFS_HISTOGRAM_BINS ? static_cast<int>(cut) : LUFS_HISTOGRAM_BINS;
    double n = 0.0, s = 0.0;
    for (int b = 0; b < top; ++b) {
        const double c = std::trunc(m->vocal_histogram[b]);
        n += c;
        s += b * c;
    }
    if (n <= 0.0)
        return 999.0f;
    return static_cast<float>(-s / n);
}

// Bins and seconds must be cleared together, because lufs_get_vocal_result trusts the seconds
// before it looks at the bins. The filter state is kept, so metering can go on without a break.
void lufs_reset_vocal_histogram(lufs_calc* m)
{
    std::memset(m->vocal_histogram, 0, sizeof m->vocal_histogram);
    m->vocal_seconds = 0.0f;
}

float lufs_get_loudest_20_seconds_integrated_lufs(const lufs_calc* m) { return m->loudest_20s; }

float lufs_get_full_track_integrated_lufs(const lufs_calc* m)
{
    // Ten blocks are the least it will judge. At 40 vectors per block that is 1.3 seconds of
    // sound: 400 ms for the first block and 100 ms for each further one.
    if (m->kind != LUFS_KIND_FULL_TRACK || m->block_count < 10)
        return -999.0f;
    double p1 = 0.0;
    int n1 = 0;
    for (int i = 0; i < m->block_count; ++i)
        if (m->block_history[i] >= kAbsoluteGate) {
            p1 += power_of(m->block_history[i]);
            ++n1;
        }
    if (n1 == 0)
        return -999.0f;
    const double gate = 10.0 * std::log10(p1 / n1) - 10.0;
    double p2 = 0.0;
    int n2 = 0;
    for (int i = 0; i < m->block_count; ++i) {
        const float l = m->block_history[i];
        if (l >= kAbsoluteGate && l >= gate) {
            p2 += power_of(l);
            ++n2;
        }
    }
    if (n2 == 0)
        return -999.0f;
    return static_cast<float>(10.0 * std::log10(p2 / n2)) + kIntegratedOffset;
}

float lufs_get_full_track_integrated_lufs_above(const lufs_calc* m, float threshold)
{
    if (m->kind != LUFS_KIND_FULL_TRACK || m->block_count <= 0)
        return -999.0f;
    // The caller's threshold takes the place of the relative gate, so one pass is enough. It can
    // only raise the absolute gate: −50 is used as given, −90 becomes −70.
    const float gate = threshold > kAbsoluteGate ? threshold : kAbsoluteGate;
    double p = 0.0;
    int n = 0;
    for (int i = 0; i < m->block_count; ++i)
        if (m->block_history[i] >= gate) {
            p += power_of(m->block_history[i]);
            ++n;
        }
    if (n == 0)
        return -999.0f;
    return static_cast<float>(10.0 * std::log10(p / n)) + kIntegratedOffset;
}

float lufs_get_full_track_block_stddev_db(const lufs_calc* m)
{
    if (m->kind != LUFS_KIND_FULL_TRACK || m->block_count < 2)
        return -1.0f;
    double sum = 0.0;
    int n = 0;
    for (int i = 0; i < m->block_count; ++i)
        if (m->block_history[i] >= kAbsoluteGate) {
            sum += m->block_history[i];
            ++n;
        }
    if (n < 2)
        return -1.0f;
    const double mean = sum / n;
    double var = 0.0;
    for (int i = 0; i < m->block_count; ++i)
        if (m->block_history[i] >= kAbsoluteGate) {
            const double d = m->block_history[i] - mean;
            var += d * d;
        }
    // Population deviation of the block values in decibels, dividing by n: blocks at −20 and −24
    // give 2. A deviation is never negative, so −1 is free to signal failure.
    return static_cast<float>(std::sqrt(var / n));
}

// For the backing kind block_count is a ring position and not a number of blocks, hence the 0.
int lufs_get_full_track_num_blocks(const lufs_calc* m) { return m->kind == LUFS_KIND_FULL_TRACK ? m->block_count : 0; }

int lufs_get_full_track_content_blocks(const lufs_calc* m, float* out, int capacity)
{
    if (!out || capacity <= 0 || m->kind != LUFS_KIND_FULL_TRACK)
        return 0;
    const int v = m->vectors_per_block > 1 ? m->vectors_per_block : 1;
    const int hop = v - static_cast<int>(0.75 * v);
    // Stepping by about one block length in hops picks blocks that share little or no sound. With
    // v = 40 the hop is 10 and step is 4, so blocks 0, 4, 8 and so on are looked at. One below the
    // gate is skipped, not replaced by a neighbour.
    long step = std::lround(static_cast<double>(v) / (hop > 1 ? hop : 1));
    if (step < 1)
        step = 1;
    int copied = 0;
    for (long i = 0; i < m->block_count && copied < capacity; i += step)
        if (m->block_history[i] >= kAbsoluteGate)
            out[copied++] = m->block_history[i];
    return copied;
}
