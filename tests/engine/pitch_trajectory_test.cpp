/*
 * Tests pitch trajectories both as sidecar files and in memory. The file tests turn one
 * hand-written hex fixture into bytes, patch fields at their byte offsets, write the result into a
 * temporary folder and load it by path, then compare fields, frames or the bytes written back. The
 * lookup and refinement tests skip the disk and run tables of rows against trajectories or
 * candidate lists built in place. Trajectories made or loaded here belong to the test and end in
 * pitch_trajectory_destroy, while serialized buffers and sidecar paths are released with
 * std::free.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "support/alloc_counter.h"
#include "vocoder/pitch_detection.h"
#include "vocoder/pitch_trajectory.h"

namespace {

using bytes = std::vector<uint8_t>;

// Characters that are not hex digits are dropped first, so the fixture may group its digits
// freely. The rest is read two digits at a time.
bytes from_hex(const std::string& hex)
{
    bytes out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    // Comparing i + 1 avoids subtracting from an unsigned size, which would wrap for a string
    // without digits. An odd last digit is ignored: "50 5" gives the single byte 0x50.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// A folder of its own, removed with everything in it.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array,
        // not a string literal.
        char p[] = "/tmp/lumora-pitch-file-XXXXXX";
        path = mkdtemp(p) ? p : "";
    }
    // Runs on an early return from a failed ASSERT as well, so the folder does not outlive its
    // test.
    ~temp_dir() { std::system(("rm -rf " + path).c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    // Entries starting with a dot are skipped, which covers "." and "..". The order is whatever
    // readdir gives, so sort before comparing.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    out.emplace_back(e->d_name);
            closedir(d);
        }
        return out;
    }
};

// Opening truncates, so a shorter file written over a longer one keeps no old tail. The stream
// closes on return, which flushes the bytes before a loader opens the path.
void write_file(const std::string& path, const bytes& b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A file that cannot be opened reads as empty bytes, not as an error.
bytes read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Stores the low byte first whatever the host's byte order: 480 (0x1E0) becomes E0 01 00 00. It
// overwrites in place, so b must already reach at + 4.
void put_u32(bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies the bit pattern, so NaN and infinity reach the file as they are. 100.0f is 0x42C80000 and
// lands as 00 00 C8 42, as in the fixture.
void put_f32(bytes& b, size_t at, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put_u32(b, at, v);
}

// Ten frames of 100 Hz at strength 0.5, 48 kHz, hop 480, frame 0 at playhead −480 (the signed
// offset sits unaligned at byte 20).
const std::string kFixtureHex =
    "50 54 52 4A"                // "PTRJ"
    "02 00 00 00"                // version 2
    "80 BB 00 00"                // 48000 Hz
    "E0 01 00 00"                // hop 480
    "0A 00 00 00"                // 10 frames
    "20 FE FF FF FF FF FF FF"    // start offset −480
    "02 00 00 00"                // two values per frame
    "0000C842 0000003F 0000C842 0000003F 0000C842 0000003F 0000C842 0000003F 0000C842 0000003F"
    "0000C842 0000003F 0000C842 0000003F 0000C842 0000003F 0000C842 0000003F 0000C842 0000003F";

// Voiced frames get strength 1 and the others 0, the same form the loader gives an unvoiced frame,
// so an f0 of −1 survives a round trip unchanged. The caller owns the result.
pitch_trajectory* make(uint32_t rate, uint32_t hop, std::vector<float> f0)
{
    pitch_trajectory* t = pitch_trajectory_create(rate, hop, static_cast<uint32_t>(f0.size()));
    for (size_t i = 0; i < f0.size(); ++i)
        t->frames[i] = {f0[i], f0[i] > 0 ? 1.0f : 0.0f};
    return t;
}

}  // namespace

// The fixture written by hand loads with every header field and frame in place.
TEST(PitchTrajectoryFile, HexFixtureLoads)
{
    temp_dir dir;
    const bytes fixture = from_hex(kFixtureHex);
    // A 32-byte header plus 10 frames of 8 bytes. from_hex drops stray characters silently, so
    // this catches a slip in the hex text before the loader is blamed.
    ASSERT_EQ(fixture.size(), 32u + 80u);
    write_file(dir.file("take.pitch"), fixture);
    pitch_trajectory* t = pitch_trajectory_load(dir.file("take.pitch").c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->sample_rate, 48000u);
    EXPECT_EQ(t->hop_size, 480u);
    EXPECT_EQ(t->frame_count, 10u);
    EXPECT_EQ(t->start_offset, -480);
    EXPECT_EQ(t->values_per_frame, 2);
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(t->frames[i].f0, 100.0f);
        EXPECT_EQ(t->frames[i].strength, 0.5f);
    }
    // Written back, it is the same bytes.
    uint8_t* out = nullptr;
    size_t size = 0;
    ASSERT_EQ(pitch_trajectory_serialize(t, &out, &size), 0);
    EXPECT_EQ(bytes(out, out + size), fixture);
    std::free(out);
    pitch_trajectory_destroy(t);
}

// Every malformed file is refused before anything is allocated, the crafted headers whose 32-bit
// sizes wrap among them.
TEST(PitchTrajectoryFile, BadFilesAreRefused)
{
    temp_dir dir;
    const bytes good = from_hex(kFixtureHex);
    struct row {
        const char* name;
        bytes file;
    };
    // Changes one 32-bit field of the good file: version at 4, rate at 8, hop at 12, frame count
    // at 16, values per frame at 28.
    auto with = [&](size_t at, uint32_t v) {
        bytes b = good;
        put_u32(b, at, v);
        return b;
    };
    // The arithmetic is signed so that delta may shrink the file. The cut header row uses −112 +
    // 30, leaving 30 bytes, two short of a header.
    auto resized = [&](long delta) {
        bytes b = good;
        b.resize(static_cast<size_t>(static_cast<long>(b.size()) + delta), 0);
        return b;
    };
    // 2^29 frames of hop 8 at 48 kHz: 32-bit products wrap to 0, so the six-minute and length
    // checks would pass and ask for 4 GiB. At the largest rate the six minutes hold, and only the
    // length (4 GiB, not 0) refuses it.
    bytes wrap = good;
    // Only the header stays, because a wrapped length would be 32 + 8 × 2^29 mod 2^32 = 32,
    // exactly this file's size.
    wrap.resize(32);
    put_u32(wrap, 12, 8);
    put_u32(wrap, 16, 1u << 29);
    bytes wrap_fast = wrap;
    put_u32(wrap_fast, 8, 0xFFFFFFFFu);
    put_u32(wrap_fast, 12, 1);
    bytes bad_magic = good;
    bad_magic[3] = 'K';
    const row rows[] = {
        {"wrong magic", bad_magic},
        {"version 1", with(4, 1)},
        {"three values per frame", with(28, 3)},
        {"rate 0", with(8, 0)},
        {"hop 0", with(12, 0)},
        {"over six minutes (36001 frames of 10 ms)", with(16, 36001)},
        {"one byte more", resized(1)},
        {"one byte less", resized(-1)},
        {"the last frame short", resized(-4)},
        {"a header cut short", resized(-(long)good.size() + 30)},
        {"an empty file", bytes{}},
        {"2^29 frames, sizes wrapping in 32 bits", wrap},
        {"2^29 frames at the largest rate", wrap_fast},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.file("bad.pitch");
        write_file(path, r.file);
        pitch_trajectory* t = nullptr;
        // The path string is built beforehand, so its own allocation falls outside the counted
        // expression.
        EXPECT_NO_ALLOCATIONS(t = pitch_trajectory_load(path.c_str()));
        EXPECT_EQ(t, nullptr);
        // Gets null when the load refuses as expected, and frees the trajectory if a bad file
        // loads after all.
        pitch_trajectory_destroy(t);
    }
    EXPECT_EQ(pitch_trajectory_load(nullptr), nullptr);
    EXPECT_EQ(pitch_trajectory_load(dir.file("missing.pitch").c_str()), nullptr);
    EXPECT_EQ(pitch_trajectory_load(dir.path.c_str()), nullptr);  // a folder
    // Exactly six minutes loads.
    bytes six = good;
    // 36000 × 480 samples equals 48000 × 360, so the limit is inclusive. The frames added by the
    // resize are zeros, and an f0 of 0 does not stop the file from loading.
    put_u32(six, 16, 36000);
    six.resize(32 + 8 * 36000, 0);
    write_file(dir.file("six.pitch"), six);
    pitch_trajectory* t = pitch_trajectory_load(dir.file("six.pitch").c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->frame_count, 36000u);
    pitch_trajectory_destroy(t);
}

// Frames outside the decoder's pitch range become unvoiced; strengths become finite.
TEST(PitchTrajectoryFile, FramesAreCleaned)
{
    temp_dir dir;
    struct row {
        float f0, strength, f0_after, strength_after;
    };
    // Ten rows, one for each frame of the fixture. Both ends of the pitch range are kept, and
    // strengths of 2 and 3.5 show that finite values are not capped at 1. No expected value is
    // NaN, so plain equality works.
    const row rows[] = {
        {20.0f, 1.0f, -1.0f, 0.0f},        {2000.0f, 1.0f, -1.0f, 0.0f},  {NAN, 1.0f, -1.0f, 0.0f},
        {INFINITY, 1.0f, -1.0f, 0.0f},     {-1.0f, 0.0f, -1.0f, 0.0f},    {32.7032f, 2.0f, 32.7032f, 2.0f},
        {1684.0f, 2.0f, 1684.0f, 2.0f},    {200.0f, NAN, 200.0f, 0.0f},   {200.0f, -INFINITY, 200.0f, 0.0f},
        {200.0f, 3.5f, 200.0f, 3.5f},
    };
    bytes file = from_hex(kFixtureHex);
    for (size_t i = 0; i < std::size(rows); ++i) {
        // Frame i starts at 32 + 8i with its strength four bytes later; the last one ends at byte
        // 112, the fixture's size.
        put_f32(file, 32 + 8 * i, rows[i].f0);
        put_f32(file, 36 + 8 * i, rows[i].strength);
    }
    write_file(dir.file("dirty.pitch"), file);
    pitch_trajectory* t = pitch_trajectory_load(dir.file("dirty.pitch").c_str());
    ASSERT_NE(t, nullptr);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t->frames[i].f0, rows[i].f0_after);
        EXPECT_EQ(t->frames[i].strength, rows[i].strength_after);
    }
    pitch_trajectory_destroy(t);
}

// save → load and serialize → file bytes are round trips; a clone is deep; a save that cannot be
// completed leaves the sidecar it would have replaced as it was, and no temporary file.
TEST(PitchTrajectoryFile, RoundTripsAndSafeSave)
{
    temp_dir dir;
    pitch_trajectory* t = make(44100, 512, {100.0f, -1.0f, 220.5f, 1000.0f});
    // Negative and wider than 32 bits, so an offset cut to 32 bits anywhere on the way would come
    // back as 0.
    t->start_offset = -(INT64_C(1) << 40);
    const std::string path = dir.file("take.pitch");
    ASSERT_EQ(pitch_trajectory_save(t, path.c_str()), 0);
    pitch_trajectory* back = pitch_trajectory_load(path.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->start_offset, t->start_offset);
    uint8_t* a = nullptr;
    size_t na = 0;
    ASSERT_EQ(pitch_trajectory_serialize(back, &a, &na), 0);
    EXPECT_EQ(bytes(a, a + na), read_file(path));
    std::free(a);

    pitch_trajectory* copy = pitch_trajectory_clone(t);
    ASSERT_NE(copy, nullptr);
    // Distinct pointers alone could still hide shared data, so the copy is also written to and the
    // source checked.
    EXPECT_NE(copy->frames, t->frames);
    copy->frames[0].f0 = 300.0f;
    EXPECT_EQ(t->frames[0].f0, 100.0f);
    // No frames means a null frame array, and such a trajectory must still save and load as a bare
    // header.
    pitch_trajectory* empty = pitch_trajectory_create(48000, 480, 0);
    EXPECT_EQ(empty->frames, nullptr);
    ASSERT_EQ(pitch_trajectory_save(empty, dir.file("empty.pitch").c_str()), 0);
    pitch_trajectory* empty_back = pitch_trajectory_load(dir.file("empty.pitch").c_str());
    ASSERT_NE(empty_back, nullptr);
    EXPECT_EQ(empty_back->frame_count, 0u);

    EXPECT_EQ(pitch_trajectory_save(nullptr, path.c_str()), -1);
    EXPECT_EQ(pitch_trajectory_save(t, nullptr), -1);
    EXPECT_EQ(pitch_trajectory_serialize(nullptr, &a, &na), -1);
    EXPECT_EQ(pitch_trajectory_save(t, dir.file("no/such/folder/take.pitch").c_str()), -1);

    // A write that falls short (files limited to 100 bytes) over a good sidecar: −1, the old file
    // intact, nothing left beside it.
    const bytes before = read_file(path);
    // Takes 32 + 8 × 1000 = 8032 bytes, far over the 100-byte limit set below.
    pitch_trajectory* big = make(44100, 512, std::vector<float>(1000, 150.0f));
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ kills the process. Ignored, it lets the oversized write fail with an
    // error that the save can report.
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit drops; with the hard limit untouched, the process may raise it again
    // afterwards.
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int result = pitch_trajectory_save(big, path.c_str());
    // The limit covers every file the process writes, so it is lifted before any check can run and
    // report.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(read_file(path), before);
    std::vector<std::string> names = dir.names();
    std::sort(names.begin(), names.end());
    // Folders are listed too, so this also shows that the failed save into no/such/folder did not
    // create "no".
    EXPECT_EQ(names, (std::vector<std::string>{"empty.pitch", "take.pitch"}));

    for (pitch_trajectory* p : {t, back, copy, empty, empty_back, big})
        pitch_trajectory_destroy(p);
}

// Only the part after the last dot of the file name is replaced: "take.1.aif" keeps its ".1", and
// the dot in the folder "b.dir" does not count. Without an extension, ".pitch" is appended.
TEST(PitchTrajectoryFile, SidecarPaths)
{
    const std::pair<const char*, const char*> rows[] = {
        {"/a/b/take1.wav", "/a/b/take1.pitch"}, {"/a/b.dir/take", "/a/b.dir/take.pitch"},
        {"take", "take.pitch"},                 {"take.1.aif", "take.1.pitch"},
        {"take.", "take.pitch"},                {"", ".pitch"},
    };
    for (const auto& [in, want] : rows) {
        char* out = pitch_trajectory_default_sidecar_path(in);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, want) << in;
        std::free(out);
    }
    EXPECT_EQ(pitch_trajectory_default_sidecar_path(nullptr), nullptr);
}

// Lookups: the frame holding the playhead, geometric interpolation towards the next voiced frame
// within 200 cents, −1 outside the trajectory.
TEST(PitchTrajectory, Lookups)
{
    pitch_trajectory* t = make(48000, 480, {100, 100, 100, 100, 100, 100, 100, 100, 100, 100});
    struct row {
        const char* name;
        int frame;
        float f0;         // set on that frame first (0: leave)
        int64_t offset;
        int64_t playhead;
        float plain, interpolated;
    };
    // The expected value halfway from 100 to 110 Hz: √(100 × 110) ≈ 104.88, not the arithmetic
    // 105. The two are about 165 cents apart, inside the 200-cent limit.
    const float mid = 100.0f * std::sqrt(1.1f);
    // With hop 480, playhead 720 is 240 samples into frame 1, hence halfway to frame 2. The ten
    // frames cover 0 to 4799 from the start offset, so 4799 is in frame 9 and 4800 is outside.
    const row rows[] = {
        {"sample 720 is in frame 1", 0, 0, 0, 720, 100, 100},
        {"frame 2 at 200 Hz: no interpolation across 1200 cents", 2, 200, 0, 720, 100, 100},
        {"frame 1's start", 2, 200, 0, 480, 100, 100},
        {"frame 2 itself", 2, 200, 0, 960, 200, 200},
        {"110 Hz next: halfway is the geometric mean", 2, 110, 0, 720, 100, mid},
        {"unvoiced next frame", 2, -1, 0, 720, 100, 100},
        {"the last frame does not interpolate", 0, 0, 0, 4799, 100, 100},
        {"past the last frame", 0, 0, 0, 4800, -1, -1},
        {"a negative playhead", 0, 0, 0, -1, -1, -1},
        {"before the start offset", 0, 0, 1000, 999, -1, -1},
        {"the start offset moves frame 0", 0, 0, 1000, 1000, 100, 100},
        {"an offset that would overflow the difference", 0, 0, INT64_MIN, INT64_MAX, -1, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Rows share one trajectory, so the pitch set by the previous row is undone first.
        for (uint32_t i = 0; i < 10; ++i)
            t->frames[i].f0 = 100.0f;
        if (r.f0 != 0)
            t->frames[r.frame].f0 = r.f0;
        t->start_offset = r.offset;
        EXPECT_EQ(pitch_trajectory_lookup_f0(t, r.playhead), r.plain);
        // The plain lookup returns a stored value and is compared exactly; the interpolated one is
        // computed, so it gets a tolerance.
        EXPECT_NEAR(pitch_trajectory_lookup_f0_interpolated(t, r.playhead), r.interpolated, 1e-3);
    }
    EXPECT_EQ(pitch_trajectory_lookup_f0(nullptr, 0), -1.0f);
    // A hop of 0 gives frames no length to locate a playhead in, so the answer is −1. This comes
    // last because it spoils t for the rows above.
    t->hop_size = 0;
    EXPECT_EQ(pitch_trajectory_lookup_f0_interpolated(t, 0), -1.0f);
    pitch_trajectory_destroy(t);
}

// Refinement: the closest candidate within the tolerance, the later of equal distances, else f0.
TEST(PitchTrajectory, Refine)
{
    // Entries beyond the given list stay zero. Nothing bounds the count, so the list must fit the
    // candidates array.
    auto rec = [](std::initializer_list<float> f0s) {
        pitch_candidates r{};
        for (float f : f0s)
            r.candidates[r.count++] = {f, 1.0f};
        return r;
    };
    struct row {
        const char* name;
        pitch_candidates r;
        float f0, want;
    };
    // About 211.88 Hz, just under the 100-cent tolerance, so float rounding at the exact limit
    // cannot decide the result.
    const float up99 = 200.0f * std::exp2(99.9f / 1200.0f);
    // Distance is measured in cents: from 200 Hz, 195 is about 44 away and 202 about 17. For the
    // tie, 198 and 200²/198 ≈ 202.02 lie the same ratio below and above.
    const row rows[] = {
        {"98 and 230 Hz are both beyond 100 cents of 200", rec({98, 230}), 200, 200},
        {"202 Hz is within", rec({98, 202, 230}), 200, 202},
        {"the closest of two within", rec({195, 202}), 200, 202},
        {"equal distances: the later", rec({198, 200.0f * 200.0f / 198.0f}), 200, 200.0f * 200.0f / 198.0f},
        {"99.9 cents counts", rec({up99}), 200, up99},
        {"no candidates", rec({}), 200, 200},
        {"unvoiced f0 stays", rec({202}), -1, -1},
        {"non-positive candidates are skipped", rec({0, -200}), 200, 200},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_FLOAT_EQ(pitch_trajectory_refine_f0(&r.r, r.f0, 100.0f), r.want);
    }
    EXPECT_EQ(pitch_trajectory_refine_f0(nullptr, 200.0f, 100.0f), 200.0f);
    pitch_candidates many = rec({150});
    // The 23 entries after the first are zero and get skipped as non-positive, so 150 Hz, about 23
    // cents from 152, is the one match.
    many.count = 1000;  // read as 24
    EXPECT_EQ(pitch_trajectory_refine_f0(&many, 152.0f, 100.0f), 150.0f);
}
