/*
 * Keeps an f0 track of one frame per hop in memory, stores it as a little-endian binary file and
 * answers lookups by sample position. Saving serializes the whole track, writes it to a temporary
 * file and renames that over the target. Loading checks the header and the exact file size before
 * it allocates, then decodes the frames and turns implausible ones into unvoiced frames. The
 * lookups share one function that maps a playhead to a frame index, and −1 stands both for no
 * frame and for an unvoiced one.
 */
#include "vocoder/pitch_trajectory.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vocoder/pitch_detection.h"
#include "vocoder/pitch_viterbi.h"

namespace {

constexpr unsigned char kMagic[4] = {'P', 'T', 'R', 'J'};
constexpr float kMaxInterpolationCents = 200.0f;

// Shifting byte by byte fixes the file's order whatever the host's: 0x01020304 is written as 04 03
// 02 01.
void put_u32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

uint64_t get_u64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Copies the bit pattern through memcpy, because reading an integer through a float pointer would
// break the aliasing rules.
float float_of(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

uint32_t bits_of(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Reads exactly n bytes unless the file ends or fails first; returns the bytes read.
size_t read_fully(int fd, uint8_t* p, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        // Zero means end of file and ends the loop like an error does, so callers must compare the
        // returned count with what they asked for.
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// May leave part of the data written when it returns false, so the caller has to discard the file.
bool write_fully(int fd, const uint8_t* p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Frames outside the decoder's pitch range (and not-a-number) are unvoiced; strengths finite.
void clean_frames(pitch_trajectory* t)
{
    pitch_viterbi_config c;
    pitch_viterbi_default_config(&c);
    for (uint32_t i = 0; i < t->frame_count; ++i) {
        pitch_trajectory_frame& f = t->frames[i];
        // Written as a negated range test because not-a-number fails both comparisons and so lands
        // in the unvoiced branch.
        if (!(f.f0 >= c.min_f0_hz && f.f0 <= c.max_f0_hz)) {
            f.f0 = -1.0f;
            f.strength = 0.0f;
        } else if (!std::isfinite(f.strength)) {
            f.strength = 0.0f;
        }
    }
}

// The loader after the file is open: every check before anything is allocated.
pitch_trajectory* load_from(int fd)
{
    struct stat st {};
    // Only a regular file has a size that the length check below can rely on.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    uint8_t h[PITCH_TRAJECTORY_HEADER_BYTES];
    // The 32 header bytes arrive in reads of 4, 16 and 12, so a foreign file is turned away after
    // its first four.
    if (read_fully(fd, h, 4) != 4 || std::memcmp(h, kMagic, 4) != 0)
        return nullptr;
    if (read_fully(fd, h + 4, 16) != 16)
        return nullptr;
    if (get_u32(h + 4) != PITCH_TRAJECTORY_VERSION)
        return nullptr;
    if (read_fully(fd, h + 20, 12) != 12 || get_u32(h + 28) != PITCH_TRAJECTORY_VALUES_PER_FRAME)
        return nullptr;
    const uint32_t rate = get_u32(h + 8);
    const uint32_t hop = get_u32(h + 12);
    const uint32_t count = get_u32(h + 16);
    // A zero hop would make the duration product below 0 and let any frame count through.
    if (rate == 0 || hop == 0)
        return nullptr;
    // In 64 bits: 32-bit products of the header's fields wrap, and a wrapped length would let a
    // 32-byte file ask for gigabytes.
    if (static_cast<uint64_t>(count) * hop > static_cast<uint64_t>(rate) * PITCH_TRAJECTORY_MAX_SECONDS)
        return nullptr;
    const uint64_t frame_bytes = static_cast<uint64_t>(count) * PITCH_TRAJECTORY_FRAME_BYTES;
    // The size must match exactly, so both a truncated file and trailing bytes are refused, and
    // the frame count can't ask for more frame data than the file holds: 3 frames need 32 + 24 =
    // 56 bytes.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != PITCH_TRAJECTORY_HEADER_BYTES + frame_bytes)
        return nullptr;

    pitch_trajectory* t = pitch_trajectory_create(rate, hop, count);
    if (!t)
        return nullptr;
    t->start_offset = static_cast<int64_t>(get_u64(h + 20));
    if (count > 0) {
        // The file's bytes go straight into the frame array, which requires a frame in memory to
        // be at least as large as one in the file.
        auto* raw = reinterpret_cast<uint8_t*>(t->frames);
        if (read_fully(fd, raw, static_cast<size_t>(frame_bytes)) != frame_bytes) {
            pitch_trajectory_destroy(t);
            return nullptr;
        }
        // Decoded in place: frame i's eight bytes are read before they are overwritten.
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* p = raw + static_cast<size_t>(i) * PITCH_TRAJECTORY_FRAME_BYTES;
            const float f0 = float_of(get_u32(p));
            const float strength = float_of(get_u32(p + 4));
            t->frames[i] = {f0, strength};
        }
    }
    clean_frames(t);
    return t;
}

// Shared by all threads, so that two saves in one process try different temporary names; the
// process id in the name separates processes.
std::atomic<unsigned> g_temp_serial{0};

}  // namespace

// Frames start zeroed and the start offset at 0. With a count of 0 the frame pointer stays null,
// which the other functions accept. The caller releases the result with pitch_trajectory_destroy.
pitch_trajectory* pitch_trajectory_create(uint32_t sample_rate, uint32_t hop_size, uint32_t frame_count)
{
    auto* t = static_cast<pitch_trajectory*>(std::calloc(1, sizeof(pitch_trajectory)));
    if (!t)
        return nullptr;
    if (frame_count > 0) {
        t->frames = static_cast<pitch_trajectory_frame*>(std::calloc(frame_count, sizeof(pitch_trajectory_frame)));
        if (!t->frames) {
            std::free(t);
            return nullptr;
        }
    }
    t->sample_rate = sample_rate;
    t->hop_size = hop_size;
    t->frame_count = frame_count;
    t->values_per_frame = static_cast<int32_t>(PITCH_TRAJECTORY_VALUES_PER_FRAME);
    return t;
}

void pitch_trajectory_destroy(pitch_trajectory* trajectory)
{
    if (!trajectory)
        return;
    std::free(trajectory->frames);
    std::free(trajectory);
}

pitch_trajectory* pitch_trajectory_clone(const pitch_trajectory* trajectory)
{
    if (!trajectory || (trajectory->frame_count > 0 && !trajectory->frames))
        return nullptr;
    pitch_trajectory* t =
        pitch_trajectory_create(trajectory->sample_rate, trajectory->hop_size, trajectory->frame_count);
    if (!t)
        return nullptr;
    t->start_offset = trajectory->start_offset;
    t->values_per_frame = trajectory->values_per_frame;
    if (trajectory->frame_count > 0)
        std::memcpy(t->frames, trajectory->frames, sizeof(pitch_trajectory_frame) * trajectory->frame_count);
    return t;
}

// On success the caller owns the buffer and releases it with free; on failure both outputs are
// left untouched. Frames are written as they stand, since only the loader cleans them.
int pitch_trajectory_serialize(const pitch_trajectory* trajectory, uint8_t** out, size_t* out_size)
{
    if (!trajectory || !out || !out_size || (trajectory->frame_count > 0 && !trajectory->frames))
        return -1;
    const size_t n = PITCH_TRAJECTORY_HEADER_BYTES +
                     static_cast<size_t>(trajectory->frame_count) * PITCH_TRAJECTORY_FRAME_BYTES;
    auto* p = static_cast<uint8_t*>(std::malloc(n));
    if (!p)
        return -1;
    std::memcpy(p, kMagic, 4);
    put_u32(p + 4, PITCH_TRAJECTORY_VERSION);
    put_u32(p + 8, trajectory->sample_rate);
    put_u32(p + 12, trajectory->hop_size);
    put_u32(p + 16, trajectory->frame_count);
    // A negative offset survives the cast both ways: −1 becomes eight FF bytes and is read back as
    // −1.
    put_u64(p + 20, static_cast<uint64_t>(trajectory->start_offset));
    put_u32(p + 28, PITCH_TRAJECTORY_VALUES_PER_FRAME);
    for (uint32_t i = 0; i < trajectory->frame_count; ++i) {
        uint8_t* f = p + PITCH_TRAJECTORY_HEADER_BYTES + static_cast<size_t>(i) * PITCH_TRAJECTORY_FRAME_BYTES;
        put_u32(f, bits_of(trajectory->frames[i].f0));
        put_u32(f + 4, bits_of(trajectory->frames[i].strength));
    }
    *out = p;
    *out_size = n;
    return 0;
}

int pitch_trajectory_save(const pitch_trajectory* trajectory, const char* path)
{
    if (!trajectory || !path)
        return -1;
    uint8_t* bytes = nullptr;
    size_t size = 0;
    if (pitch_trajectory_serialize(trajectory, &bytes, &size) != 0)
        return -1;

    // A unique name beside the target, so that the rename stays within one file system.
    const size_t len = std::strlen(path);
    // The suffix needs at most 37 characters with its terminator: 5 for ".tmp.", 20 for the
    // process id, 1 for the dot, 10 for the serial and 1 for the zero.
    char* temp = static_cast<char*>(std::malloc(len + 48));
    int fd = -1;
    for (int attempt = 0; temp && fd < 0 && attempt < 16; ++attempt) {
        std::snprintf(temp, len + 48, "%s.tmp.%ld.%u", path, static_cast<long>(::getpid()),
                      g_temp_serial.fetch_add(1));
        // O_EXCL refuses a name that already exists, so no other file is overwritten; that case
        // alone is retried with the next serial.
        fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    int result = -1;
    if (fd >= 0) {
        // A sidecar that was there keeps its permissions.
        struct stat st {};
        if (::stat(path, &st) == 0 && S_ISREG(st.st_mode))
            ::fchmod(fd, st.st_mode & 07777);
        // The data is flushed before the rename, so that the target's name doesn't come to stand
        // for contents that never reached the disk.
        const bool written = write_fully(fd, bytes, size) && ::fsync(fd) == 0;
        const bool closed = ::close(fd) == 0;
        // The rename replaces the target in one step, so a reader opens either the old file or the
        // complete new one. After any failure the temporary file is removed and the old target
        // remains.
        if (written && closed && ::rename(temp, path) == 0)
            result = 0;
        else
            ::unlink(temp);
    }
    std::free(temp);
    std::free(bytes);
    return result;
}

pitch_trajectory* pitch_trajectory_load(const char* path)
{
    if (!path)
        return nullptr;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    pitch_trajectory* t = load_from(fd);
    ::close(fd);
    return t;
}

int64_t pitch_trajectory_frame_index(const pitch_trajectory* trajectory, int64_t playhead)
{
    if (!trajectory || !trajectory->frames || trajectory->hop_size == 0 || playhead < 0)
        return -1;
    int64_t d = 0;
    // A very negative start offset can overflow the subtraction. Negative distances must be caught
    // before the division, which rounds toward zero and would map −1 to frame 0.
    if (__builtin_sub_overflow(playhead, trajectory->start_offset, &d) || d < 0)
        return -1;
    // With start offset 100 and hop 256, playhead 611 gives 511 / 256 = frame 1 and playhead 612
    // gives frame 2.
    const int64_t i = d / static_cast<int64_t>(trajectory->hop_size);
    return i < static_cast<int64_t>(trajectory->frame_count) ? i : -1;
}

float pitch_trajectory_lookup_f0(const pitch_trajectory* trajectory, int64_t playhead)
{
    const int64_t i = pitch_trajectory_frame_index(trajectory, playhead);
    return i < 0 ? -1.0f : trajectory->frames[i].f0;
}

float pitch_trajectory_lookup_f0_interpolated(const pitch_trajectory* trajectory, int64_t playhead)
{
    const int64_t i = pitch_trajectory_frame_index(trajectory, playhead);
    if (i < 0)
        return -1.0f;
    const auto hop = static_cast<int64_t>(trajectory->hop_size);
    // Can't overflow, because the index function has already accepted this same subtraction.
    const int64_t r = (playhead - trajectory->start_offset) % hop;
    const float a = trajectory->frames[i].f0;
    // An unvoiced frame and the last frame have nothing to glide to, so the stored value is
    // returned as it is.
    if (!(a > 0.0f) || i + 1 >= static_cast<int64_t>(trajectory->frame_count))
        return a;
    const float b = trajectory->frames[i + 1].f0;
    // Larger jumps stay a step at the frame boundary: 200 to 220 Hz is about 165 cents and is
    // interpolated, 200 to 240 Hz is about 316 cents and holds 200.
    if (!(b > 0.0f) || std::fabs(std::log2(b / a)) * 1200.0f > kMaxInterpolationCents)
        return a;
    // Interpolates the ratio, which is linear in cents: halfway from 200 to 220 Hz gives about
    // 209.8 Hz, not 210.
    return a * std::pow(b / a, static_cast<float>(r) / static_cast<float>(hop));
}

// Snaps f0 to the nearest candidate within the tolerance and returns it unchanged when none is
// close enough.
float pitch_trajectory_refine_f0(const pitch_candidates* candidates, float f0, float tolerance_cents)
{
    if (!candidates || f0 <= 0.0f)
        return f0;
    int n = candidates->count;
    // Clamped so that a bad count can't index past the candidate array.
    n = n < 0 ? 0 : (n > PITCH_MAX_CANDIDATES ? PITCH_MAX_CANDIDATES : n);
    float best = tolerance_cents;
    float answer = f0;
    for (int i = 0; i < n; ++i) {
        const float c = candidates->candidates[i].f0_hz;
        if (!(c > 0.0f))
            continue;
        const float cents = std::fabs(std::log2(c / f0)) * 1200.0f;
        // The limit shrinks to each accepted distance. A candidate exactly at the tolerance
        // counts, and of two equally near the later wins.
        if (cents <= best) {
            best = cents;
            answer = c;
        }
    }
    return answer;
}

char* pitch_trajectory_default_sidecar_path(const char* path)
{
    if (!path)
        return nullptr;
    static const char kExtension[] = ".pitch";
    size_t stem = std::strlen(path);
    const char* dot = std::strrchr(path, '.');
    // A slash after the last dot means the dot belongs to a directory: "a.b/song" becomes
    // "a.b/song.pitch", while "a/song.wav" becomes "a/song.pitch".
    if (dot && !std::strchr(dot, '/'))
        stem = static_cast<size_t>(dot - path);
    auto* out = static_cast<char*>(std::malloc(stem + sizeof kExtension));
    if (!out)
        return nullptr;
    std::memcpy(out, path, stem);
    // sizeof includes the terminating zero, so this copy also ends the string, which the caller
    // releases with free.
    std::memcpy(out + stem, kExtension, sizeof kExtension);
    return out;
}
