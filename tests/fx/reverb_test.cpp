#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "fx/Reverb.h"
#include "fx_test_util.h"
#include "support/alloc_counter.h"
#include "kit/filter.h"

using namespace fx_test;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One call so that the class takes up what the test set.
void settle(Reverb& r, unsigned frames = 64)
{
    std::vector<float> silence(2 * size_t(frames), 0.0f);
    r.process(silence.data(), silence.data(), frames);
}

constexpr unsigned kComb[2][8] = {{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617},
                                  {1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640}};
constexpr unsigned kAllPass[2][4] = {{556, 441, 341, 225}, {579, 464, 364, 248}};

// The reverb run one frame at a time, as a list of combs and all-passes.
struct Model {
    std::vector<float> comb[2][8], all_pass[2][4];
    unsigned comb_pos[2][8] = {}, all_pass_pos[2][4] = {};
    float store[2][8] = {};
    Model()
    {
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < 8; ++k)
                comb[c][k].assign(kComb[c][k], 0.0f);
            for (int k = 0; k < 4; ++k)
                all_pass[c][k].assign(kAllPass[c][k], 0.0f);
        }
    }
    // The wet output of one frame.
    void step(float l, float r, float d1, float d2, float g, float out[2])
    {
        const float m = (l + r) * 0.015f;
        for (int c = 0; c < 2; ++c) {
            float sum = 0.0f;
            for (int k = 0; k < 8; ++k) {
                float& v = comb[c][k][comb_pos[c][k]];
                const float y = v;
                store[c][k] = y * d2 + store[c][k] * d1;
                v = m + store[c][k] * g;
                comb_pos[c][k] = (comb_pos[c][k] + 1) % kComb[c][k];
                sum += y;
            }
            float x = sum;
            for (int k = 0; k < 4; ++k) {
                float& v = all_pass[c][k][all_pass_pos[c][k]];
                const float b = v;
                v = x + b * 0.5f;
                x = b - x;
                all_pass_pos[c][k] = (all_pass_pos[c][k] + 1) % kAllPass[c][k];
            }
            out[c] = x;
        }
    }
};

}  // namespace

// The mix law: dry 1 up to a third, then cos((x − 1/3)·3π/4); wet cos((1 − x)·π/2); the ends snap.
TEST(Reverb, MixLaw)
{
    const struct {
        float mix, dry, wet, mixBack;
    } cases[] = {
        {0.5f, 0.9238795f, 0.7071068f, 0.5f}, {0.2f, 1.0f, 0.3090170f, 0.2f},
        {0.8f, 0.4539905f, 0.9510565f, 0.8f}, {0.995f, 0.0f, 1.0f, 1.0f},
        {0.005f, 1.0f, 0.0f, 0.0f},           {kNaN, 0.9876884f, 0.5877852f, 0.4f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mix);
        Reverb r(48000, 96000);
        r.enabled = true;
        settle(r);
        r.mix = c.mix;
        settle(r);
        EXPECT_NEAR(c.dry, r.dry, 1e-6);
        EXPECT_NEAR(c.wet, r.wet, 1e-6);
        EXPECT_EQ(c.mixBack, r.mix);
    }
    Reverb fresh(44100, 96000);
    EXPECT_FLOAT_EQ(0.9876884f, fresh.dry);
    EXPECT_FLOAT_EQ(0.5877852f, fresh.wet);
}

TEST(Reverb, ParametersAreHeldToTheirRanges)
{
    const struct {
        float Reverb::*member;
        float given, expected;
    } cases[] = {
        {&Reverb::preDelayMs, 800.0f, 500.0f}, {&Reverb::preDelayMs, kNaN, 0.0f},
        {&Reverb::lowCutHz, 0.0f, 20.0f},      {&Reverb::lowCutHz, 30000.0f, 24000.0f},
        {&Reverb::lowCutHz, kNaN, 20.0f},      {&Reverb::roomSize, 1.5f, 1.0f},
        {&Reverb::damp, -1.0f, 0.0f},          {&Reverb::width, kNaN, 1.0f},
        {&Reverb::dry, 2.0f, 1.0f},            {&Reverb::dry, kNaN, 1.0f},
        {&Reverb::wet, 3.0f, 1.0f},            {&Reverb::wet, kNaN, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.given << " -> " << c.expected);
        Reverb r(48000, 96000);
        r.enabled = true;
        settle(r);
        r.*c.member = c.given;
        settle(r);
        EXPECT_EQ(c.expected, r.*c.member);
    }
    // lowCutHz starts at 0 and is held at 20 at the first call.
    Reverb r(48000, 96000);
    EXPECT_EQ(0.0f, r.lowCutHz);
    r.enabled = true;
    settle(r);
    EXPECT_EQ(20.0f, r.lowCutHz);
}

// At 48 kHz with 10 ms pre-delay an impulse after a silent block reaches the output 480 frames
// (pre-delay) + 1,116 frames (the shortest left comb) later; on the right 1,139.
TEST(Reverb, FirstWetSampleAfterPreDelayAndShortestComb)
{
    Reverb r(48000, 96000);
    r.preDelayMs = 10.0f;
    r.enabled = true;
    settle(r, 512);

    const unsigned n = 4096;
    std::vector<float> in(2 * n, 0.0f), out(2 * n);
    in[0] = in[1] = 1.0f;
    ASSERT_TRUE(r.process(in.data(), out.data(), n));
    auto first_after_zero = [&](int c) {
        for (unsigned i = 1; i < n; ++i)
            if (out[2 * i + c] != 0.0f)
                return i;
        return 0u;
    };
    EXPECT_EQ(480u + 1116u, first_after_zero(0));
    EXPECT_EQ(480u + 1139u, first_after_zero(1));
    EXPECT_FLOAT_EQ(r.dry, out[0]);
}

// Once on, the reverb is the structure it describes run one sample at a time: eight damped combs
// per channel fed (L + R)·0.015, their sum through four all-passes in series, mixed with the dry
// input by dry, w1 = wet·(width/2 + 1/2) and w2 = wet·(1 − width)/2. Bit for bit, whatever the
// block lengths (the lines wrap at every position relative to the blocks).
TEST(Reverb, MatchesTheOneSampleModel)
{
    const struct {
        float mix, width, damp, room;
        std::vector<unsigned> blocks;  // repeated; 0 is a random length up to 4,096
    } cases[] = {
        {1.0f, 1.0f, 0.5f, 0.8f, {1024}},
        {0.4f, 0.7f, 0.3f, 0.9f, {1}},
        {0.6f, 0.0f, 1.0f, 0.5f, {7, 100, 333}},
        {0.5f, 0.5f, 0.0f, 1.0f, {4096}},
        {0.8f, 0.25f, 0.6f, 0.7f, {0}},
    };
    const unsigned frames = 48000;
    const std::vector<float> in = stereo_noise(frames, 0.5, 31);
    for (const bool avx : {false, true})
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (avx ? "AVX" : "128-bit") << ", mix " << c.mix
                                        << ", first block " << c.blocks[0]);
        Reverb r(48000, 96000);
        if (r.useAvx(avx) != avx)
            continue;  // no AVX on this processor
        r.mix = c.mix;
        r.width = c.width;
        r.damp = c.damp;
        r.roomSize = c.room;
        r.enabled = true;
        // Silent chunks: the first fades in and settles the pre-delay, the second takes up the
        // mix law's dry and wet (in force from the call after the one that sees a new mix).
        settle(r, 1024);
        settle(r, 1024);
        const float dry = r.dry, wet = r.wet;
        const float d1 = c.damp * 0.4f, d2 = 1.0f - d1;
        const float g = c.room <= 0.98f ? 2.0f * c.room - c.room * c.room : 0.98f;
        const float w1 = wet * (c.width * 0.5f + 0.5f), w2 = wet * (1.0f - c.width) * 0.5f;

        Model model;
        std::vector<float> silence(2 * 1024, 0.0f);
        float unused[2];
        for (unsigned i = 0; i < 2048; ++i)
            model.step(0.0f, 0.0f, d1, d2, g, unused);

        std::vector<float> out = in;
        uint32_t seed = 5;
        for (unsigned done = 0, k = 0; done < frames; ++k) {
            unsigned n = c.blocks[k % c.blocks.size()];
            if (n == 0) {
                seed = seed * 1664525u + 1013904223u;
                n = 1 + (seed >> 8) % 4096;
            }
            n = std::min(n, frames - done);
            ASSERT_TRUE(r.process(out.data() + 2 * size_t(done), out.data() + 2 * size_t(done), n));
            done += n;
        }
        size_t mismatches = 0;
        for (unsigned i = 0; i < frames; ++i) {
            float a[2];
            model.step(in[2 * i], in[2 * i + 1], d1, d2, g, a);
            const float l = in[2 * i] * dry + (a[0] * w1 + a[1] * w2);
            const float rr = in[2 * i + 1] * dry + (a[1] * w1 + a[0] * w2);
            if ((out[2 * i] != l || out[2 * i + 1] != rr) && mismatches++ == 0)
                ADD_FAILURE() << "first difference at frame " << i;
        }
        EXPECT_EQ(0u, mismatches);
    }
}

// Gains set between calls ramp over the first chunk (up to 1,024 frames) of the next call: frame i
// of a c-frame chunk takes cur + (target − cur)/c·i. Bit for bit against the one-frame form, with
// the lines wrapping anywhere in a block and blocks of every length modulo four; no allocation.
TEST(Reverb, GainRampsMatchTheOneFrameFormWithoutAllocating)
{
    const struct {
        float dry, wet, width;
    } settings[] = {{0.2f, 0.9f, 0.3f}, {1.0f, 0.1f, 1.0f}, {0.6f, 0.6f, 0.0f}, {0.0f, 1.0f, 0.8f}};
    const std::vector<std::vector<unsigned>> blockLists = {{1}, {3, 5, 1031}, {4096, 2}, {6, 2053, 7}, {0}};
    const float damp = 0.3f, room = 0.85f;
    const float d1 = damp * 0.4f, d2 = 1.0f - d1;
    const float g = 2.0f * room - room * room;
    const unsigned frames = 30000;
    const std::vector<float> in = stereo_noise(frames, 0.5, 77);
    for (const bool avx : {false, true})
    for (const auto& blocks : blockLists) {
        SCOPED_TRACE(testing::Message() << (avx ? "AVX" : "128-bit") << ", first block " << blocks[0]);
        Reverb r(48000, 96000);
        if (r.useAvx(avx) != avx)
            continue;  // no AVX on this processor
        r.mix = 0.5f;
        r.width = 0.7f;
        r.damp = damp;
        r.roomSize = room;
        r.enabled = true;
        settle(r, 1024);
        settle(r, 1024);
        float dry = r.dry, w1 = r.wet * (0.7f * 0.5f + 0.5f), w2 = r.wet * (1.0f - 0.7f) * 0.5f;

        // Calls and the gains each one is given.
        struct Call {
            unsigned start, n;
            int setting;  // -1: unchanged
        };
        std::vector<Call> calls;
        uint32_t seed = 9;
        for (unsigned done = 0, k = 0; done < frames; ++k) {
            unsigned n = blocks[k % blocks.size()];
            if (n == 0) {
                seed = seed * 1664525u + 1013904223u;
                n = 1 + (seed >> 8) % 3000;
            }
            n = std::min(n, frames - done);
            calls.push_back({done, n, k % 3 == 1 ? int((k / 3) % 4) : -1});
            done += n;
        }

        std::vector<float> out = in;
        EXPECT_NO_ALLOCATIONS({
            for (const Call& call : calls) {
                if (call.setting >= 0) {
                    r.dry = settings[call.setting].dry;
                    r.wet = settings[call.setting].wet;
                    r.width = settings[call.setting].width;
                }
                float* x = out.data() + 2 * size_t(call.start);
                r.process(x, x, call.n);
            }
        });

        Model model;
        float unused[2];
        for (unsigned i = 0; i < 2048; ++i)
            model.step(0.0f, 0.0f, d1, d2, g, unused);
        size_t mismatches = 0;
        for (const Call& call : calls) {
            float dryEnd = dry, w1End = w1, w2End = w2;
            if (call.setting >= 0) {
                const auto& s = settings[call.setting];
                dryEnd = s.dry;
                w1End = s.wet * (s.width * 0.5f + 0.5f);
                w2End = s.wet * (1.0f - s.width) * 0.5f;
            }
            for (unsigned done = 0; done < call.n;) {
                const unsigned c = std::min(1024u, call.n - done);
                const float dDry = (dryEnd - dry) / float(c), dW1 = (w1End - w1) / float(c),
                            dW2 = (w2End - w2) / float(c);
                for (unsigned i = 0; i < c; ++i) {
                    const size_t f = call.start + done + i;
                    float a[2];
                    model.step(in[2 * f], in[2 * f + 1], d1, d2, g, a);
                    const float fi = float(i);
                    const float gd = dry + dDry * fi, g1 = w1 + dW1 * fi, g2 = w2 + dW2 * fi;
                    const float l = in[2 * f] * gd + (a[0] * g1 + a[1] * g2);
                    const float rr = in[2 * f + 1] * gd + (a[1] * g1 + a[0] * g2);
                    if ((out[2 * f] != l || out[2 * f + 1] != rr) && mismatches++ == 0)
                        ADD_FAILURE() << "first difference at frame " << f;
                }
                dry = dryEnd;
                w1 = w1End;
                w2 = w2End;
                done += c;
            }
        }
        EXPECT_EQ(0u, mismatches);
    }
}

// Switched off while ringing: the dry part ramps to full level over the first chunk, the tail
// decays on silence, and the reverb stops writing only after the wet peak of a chunk has fallen
// below 0.0001 (one more chunk fades the wet gain to 0).
TEST(Reverb, TailRingsOutAfterSwitchingOff)
{
    const unsigned n = 512;
    // Two reverbs with the same history.
    Reverb c(48000, 96000), d(48000, 96000);
    for (Reverb* r : {&c, &d}) {
        r->mix = 0.5f;
        r->roomSize = 0.9f;
        r->enabled = true;
    }
    const std::vector<float> noise = stereo_noise(48000, 0.5);
    for (unsigned t = 0; t + n <= 48000; t += n) {
        std::vector<float> x(noise.begin() + 2 * t, noise.begin() + 2 * (t + n));
        std::vector<float> y = x;
        c.process(x.data(), x.data(), n);
        d.process(y.data(), y.data(), n);
    }
    const float dryOn = c.dry;
    ASSERT_NEAR(0.9238795f, dryOn, 1e-6);
    c.enabled = d.enabled = false;

    // c hears a signal, d silence; in the tail both reverbs hear silence, so the difference of the
    // outputs is the dry part alone.
    std::vector<float> sig = stereo_sine(n, 300.0, 48000.0, 0.5);
    std::vector<float> oc(2 * n), od(2 * n), zeros(2 * n, 0.0f);
    ASSERT_TRUE(c.process(sig.data(), oc.data(), n));
    ASSERT_TRUE(d.process(zeros.data(), od.data(), n));
    for (unsigned i = 1; i < n; ++i) {
        if (std::fabs(sig[2 * i]) < 0.05f)
            continue;
        const double gd = (oc[2 * i] - od[2 * i]) / sig[2 * i];
        ASSERT_NEAR(dryOn + (1.0 - dryOn) * i / n, gd, 1e-4) << "frame " << i;
    }
    ASSERT_TRUE(c.process(sig.data(), oc.data(), n));
    ASSERT_TRUE(d.process(zeros.data(), od.data(), n));
    for (unsigned i = 0; i < n; ++i)
        ASSERT_NEAR(sig[2 * i], oc[2 * i] - od[2 * i], 1e-6);

    // d rings out on silence.
    std::vector<float> peaks;
    for (int call = 0; call < 2000; ++call) {
        std::fill(od.begin(), od.end(), 0.0f);
        if (!d.process(zeros.data(), od.data(), n))
            break;
        peaks.push_back(peak(od.data(), od.size()));
    }
    ASSERT_GE(peaks.size(), 3u);
    ASSERT_LT(peaks.size(), 2000u);
    // The last call faded out; the one before it was the first chunk under the threshold.
    EXPECT_LT(peaks[peaks.size() - 2], 1e-4f);
    for (size_t k = 0; k + 2 < peaks.size(); ++k)
        ASSERT_GE(peaks[k], 1e-4f) << "call " << k;
    EXPECT_LE(peaks.back(), peaks[peaks.size() - 2]);

    // Stopped: output untouched.
    std::vector<float> untouched(2 * n, 3.0f);
    EXPECT_FALSE(d.process(zeros.data(), untouched.data(), n));
    for (float v : untouched)
        ASSERT_EQ(3.0f, v);
}

// With a mix below 0.01 the wet gain is exactly 0, so the wet peak is 0: the tail still ends.
TEST(Reverb, TailEndsWithNoWetGain)
{
    for (unsigned block : {512u, 4096u}) {
        SCOPED_TRACE(block);
        Reverb r(48000, 96000);
        r.mix = 0.0f;
        r.enabled = true;
        std::vector<float> x = stereo_noise(block, 0.5);
        for (int k = 0; k < 4; ++k)
            ASSERT_TRUE(r.process(x.data(), x.data(), block));
        r.enabled = false;
        int calls = 0;
        while (calls < 10 && r.process(x.data(), x.data(), block))
            ++calls;
        // Tail chunk, fading-out chunk: within one 4,096-frame call, or two 512-frame calls.
        EXPECT_EQ(block > 1024 ? 1 : 2, calls);
    }
}

// Room sizes above 0.98 all give the comb feedback 0.98.
TEST(Reverb, RoomSizeAboveLimitGivesTheSameFeedback)
{
    const std::vector<float> in = stereo_noise(24000, 0.5);
    auto render = [&](float roomSize) {
        Reverb r(48000, 96000);
        r.roomSize = roomSize;
        r.enabled = true;
        return run_blocks([&](float* i, float* o, unsigned n) { r.process(i, o, n); }, in, 1000);
    };
    const std::vector<float> a = render(0.99f), b = render(1.0f), c = render(0.98f);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
    EXPECT_NE(0, std::memcmp(a.data(), c.data(), a.size() * sizeof(float)));
}

// The low cut is the cookbook low shelf (slope 0.1, −12 dB) on the signal entering the pre-delay:
// fully wet, it sounds the same as a reverb without low cut fed the shelved signal.
TEST(Reverb, LowCutShelvesTheReverbInput)
{
    const unsigned rate = 48000, frames = 24000, block = 500;
    const std::vector<float> in = stereo_noise(frames, 0.5);
    auto make = [&](float lowCut) {
        auto r = std::make_unique<Reverb>(rate, 96000);
        r->mix = 1.0f;
        r->lowCutHz = lowCut;
        r->enabled = true;
        settle(*r);  // takes up the mix; the derived gains follow at the next call
        settle(*r);
        return r;
    };
    const auto withCut = make(100.0f);
    const auto without = make(0.0f);
    EXPECT_EQ(20.0f, without->lowCutHz);

    kit::Filter shelf(kit::Filter::Type::LowShelf, rate);
    shelf.enabled = true;
    shelf.frequency = 100.0f;
    shelf.slope = 0.1f;
    shelf.decibel = -12.0f;
    std::vector<float> shelved = in;
    shelf.process(in.data(), shelved.data(), frames);

    const std::vector<float> a =
        run_blocks([&](float* i, float* o, unsigned n) { withCut->process(i, o, n); }, in, block);
    const std::vector<float> b =
        run_blocks([&](float* i, float* o, unsigned n) { without->process(i, o, n); }, shelved, block);
    for (size_t k = 0; k < a.size(); ++k)
        ASSERT_NEAR(a[k], b[k], 1e-6) << "sample " << k;
    EXPECT_GT(peak(a.data(), a.size()), 1e-3f);
}

// A null input is read as silence.
TEST(Reverb, NullInputIsSilence)
{
    const unsigned n = 2048;
    Reverb a(44100, 96000), b(44100, 96000);
    a.enabled = b.enabled = true;
    std::vector<float> zeros(2 * n, 0.0f), oa(2 * n, 5.0f), ob(2 * n, 5.0f);
    ASSERT_TRUE(a.process(nullptr, oa.data(), n));
    ASSERT_TRUE(b.process(zeros.data(), ob.data(), n));
    EXPECT_EQ(oa, ob);
}
