// Fuzz entry point of the ".pitch" sidecar loader. scripts/fuzz-pitch.sh builds it with libFuzzer;
// the engine tests replay the committed corpus through it (PitchTrajectoryFuzzCorpus), so every
// corpus input also runs under the sanitizer build.
//
// The input is the whole file, handed to the loader through an in-memory file. Besides not
// crashing, every input must keep these promises:
//   - a file is loaded only when it is exactly 32 + 8 × frame count bytes with magic, version 2,
//     two values per frame, a rate and a hop, and at most six minutes of frames;
//   - a loaded trajectory holds the file's header fields and its frames, each either as written
//     or cleaned (f0 outside 32.7032 … 1684 Hz → −1 with strength 0; a strength that is not
//     finite → 0), and every frame is clean afterwards;
//   - written back, it loads again to the same trajectory; lookups answer −1 or a frame's pitch.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "vocoder/pitch_trajectory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

[[noreturn]] void broken(const char* promise)
{
    std::fprintf(stderr, "pitch fuzz: broken promise: %s\n", promise);
    std::abort();
}

uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

float f32(const uint8_t* p)
{
    const uint32_t bits = u32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The bytes as a file the loader opens by path.
struct memory_file {
    int fd = memfd_create("pitch-fuzz", MFD_CLOEXEC);
    std::string path;
    memory_file(const uint8_t* data, size_t size)
    {
        if (fd < 0)
            broken("no in-memory file");
        size_t done = 0;
        while (done < size) {
            const ssize_t w = write(fd, data + done, size - done);
            if (w <= 0)
                broken("writing the in-memory file");
            done += static_cast<size_t>(w);
        }
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~memory_file() { close(fd); }
};

pitch_trajectory* load(const uint8_t* data, size_t size)
{
    memory_file f(data, size);
    return pitch_trajectory_load(f.path.c_str());
}

bool clean(const pitch_trajectory_frame& f)
{
    if (f.f0 == -1.0f)
        return f.strength == 0.0f;
    return f.f0 >= 32.7032f && f.f0 <= 1684.0f && std::isfinite(f.strength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pitch_trajectory* t = load(data, size);
    const bool well_formed = size >= 32 && std::memcmp(data, "PTRJ", 4) == 0 && u32(data + 4) == 2 &&
                             u32(data + 28) == 2 && u32(data + 8) != 0 && u32(data + 12) != 0 &&
                             static_cast<uint64_t>(u32(data + 16)) * u32(data + 12) <=
                                 static_cast<uint64_t>(u32(data + 8)) * 360 &&
                             size == 32 + 8 * static_cast<uint64_t>(u32(data + 16));
    if (!t) {
        if (well_formed)
            broken("a well-formed file was refused");
        return 0;
    }
    if (!well_formed)
        broken("a malformed file was loaded");
    int64_t offset;
    std::memcpy(&offset, data + 20, sizeof offset);  // little-endian host
    if (t->sample_rate != u32(data + 8) || t->hop_size != u32(data + 12) || t->frame_count != u32(data + 16) ||
        t->start_offset != offset || t->values_per_frame != 2)
        broken("the header fields differ from the file's");
    for (uint32_t i = 0; i < t->frame_count; ++i) {
        const pitch_trajectory_frame& f = t->frames[i];
        const float f0 = f32(data + 32 + 8 * static_cast<size_t>(i));
        const float strength = f32(data + 36 + 8 * static_cast<size_t>(i));
        if (!clean(f))
            broken("a frame is not clean");
        const bool in_range = f0 >= 32.7032f && f0 <= 1684.0f;
        const bool kept = in_range && same_bits(f.f0, f0) &&
                          (std::isfinite(strength) ? same_bits(f.strength, strength) : f.strength == 0.0f);
        const bool cleaned = !in_range && f.f0 == -1.0f && f.strength == 0.0f;
        if (!kept && !cleaned)
            broken("a frame was changed beyond cleaning");
    }

    uint8_t* bytes = nullptr;
    size_t n = 0;
    if (pitch_trajectory_serialize(t, &bytes, &n) != 0 || n != size)
        broken("the trajectory does not serialize to its file's size");
    pitch_trajectory* again = load(bytes, n);
    std::free(bytes);
    if (!again || again->frame_count != t->frame_count || again->start_offset != t->start_offset ||
        (t->frame_count && std::memcmp(again->frames, t->frames, sizeof(pitch_trajectory_frame) * t->frame_count)))
        broken("the written trajectory does not load back the same");
    pitch_trajectory_destroy(again);

    // Playheads around the trajectory, wrapping (not overflowing) near the ends of the range.
    auto at = [&](uint64_t delta) { return static_cast<int64_t>(static_cast<uint64_t>(t->start_offset) + delta); };
    const uint64_t hop = t->hop_size;
    const int64_t probes[] = {0, at(0), at(hop / 2), at(hop * t->frame_count - 1), at(hop * t->frame_count), -1,
                              INT64_MAX, INT64_MIN};
    for (int64_t p : probes) {
        const float a = pitch_trajectory_lookup_f0(t, p);
        const float b = pitch_trajectory_lookup_f0_interpolated(t, p);
        if (a != -1.0f && !(a >= 32.7032f && a <= 1684.0f))
            broken("a lookup answered no frame's pitch");
        if (!(b == -1.0f || (a > 0.0f && b > 0.0f && std::isfinite(b))) || ((a == -1.0f) != (b == -1.0f)))
            broken("the interpolated lookup disagrees with the plain one");
    }
    pitch_trajectory_destroy(t);
    return 0;
}
