// Every effect class at every rate the plug-in may run, with blocks from 1 to 4,096 frames,
// switched on and off and retuned on the way: the output stays finite and processing never
// allocates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fx/Compressor.h"
#include "fx/Compressor2.h"
#include "fx/Delay.h"
#include "fx/Limiter.h"
#include "fx/NBandEQ.h"
#include "fx/Reverb.h"
#include "fx_test_util.h"
#include "support/alloc_counter.h"

using namespace fx_test;

namespace {

// Seven band frequencies and a closing 0. The loops in make_eq count to seven, so they must change
// along with this list.
const float kBandFreqs[] = {200, 500, 1000, 2000, 3000, 4500, 8000, 0};

// An effect under test: `process` as the class offers it, `toggle` switches it, `retune` moves
// its parameters to other in-range values.
struct Subject {
    // Takes interleaved stereo and a frame count. A false result means the output was not written,
    // and the caller has to fill it.
    std::function<bool(float*, float*, unsigned)> process;
    std::function<void(bool)> toggle;
    std::function<void(int)> retune;
    // Keeps the effect alive: the three functions above hold only a raw pointer to it. The type is
    // erased, but the shared pointer still destroys the object as its real class.
    std::shared_ptr<void> owner;
};

using Factory = Subject (*)(unsigned rate);

// Wraps a class that has an `enabled` member and a three-argument `process`. T is named at each
// call, since a lambda cannot be deduced as the std::function parameter.
template <class T>
Subject fx_subject(std::shared_ptr<T> p, std::function<void(T&, int)> retune)
{
    Subject s;
    T* raw = p.get();
    s.process = [raw](float* i, float* o, unsigned n) { return raw->process(i, o, n); };
    s.toggle = [raw](bool on) { raw->enabled = on; };
    // The function object is copied here, while the subject is being built, so a copy that
    // allocates does so outside the counted block.
    s.retune = [raw, retune](int k) { retune(*raw, k); };
    s.owner = p;
    return s;
}

Subject make_compressor(unsigned rate)
{
    auto c = std::make_shared<Compressor>(rate);
    c->thresholdDb = -30.0f;
    c->ratio = 10.0f;
    c->hpCutoff = 150.0f;
    c->inputGain = 12.0f;
    // Odd and even k select opposite settings. The first test retunes at blocks 3, 8, 13 and so
    // on; steps of five alternate the parity, so each retune is a full jump.
    return fx_subject<Compressor>(c, [](Compressor& x, int k) {
        x.thresholdDb = k % 2 ? -40.0f : -10.0f;
        x.hpCutoff = k % 2 ? 10000.0f : 1.0f;
        x.attackSec = k % 2 ? 0.0001f : 1.0f;
        x.release = k % 2 ? 0.1f : 4.0f;
        x.wetDry = k % 2 ? 0.3f : 1.0f;
        x.outputGain = k % 2 ? 24.0f : -24.0f;
    });
}

Subject make_compressor2(unsigned rate)
{
    auto c = std::make_shared<Compressor2>(rate);
    c->thresholdDb = -40.0f;
    // The shortest attack the class accepts, only about 0.22 of a frame at 22,050 Hz.
    c->attackSec = 0.00001f;
    // Each setting jumps between the two ends of its accepted range. Odd k combines a zero knee
    // with a 0 dB threshold, which makes the knee a step at full scale.
    return fx_subject<Compressor2>(c, [](Compressor2& x, int k) {
        x.kneeDb = k % 2 ? 0.0f : 12.0f;
        x.thresholdDb = k % 2 ? 0.0f : -60.0f;
        x.ratio = k % 2 ? 1000.0f : 1.0f;
        x.holdSec = k % 2 ? 0.0f : 1.0f;
        x.releaseSec = k % 2 ? 0.00001f : 10.0f;
        x.makeupDb = k % 2 ? 24.0f : -24.0f;
        x.autoMakeup = k % 2;
    });
}

Subject make_limiter(unsigned rate)
{
    auto c = std::make_shared<Limiter>(rate);
    c->thresholdDb = -20.0f;
    // Odd k puts the ceiling 40 dB below the threshold, even k the other way round.
    return fx_subject<Limiter>(c, [](Limiter& x, int k) {
        x.ceilingDb = k % 2 ? -40.0f : 0.0f;
        x.thresholdDb = k % 2 ? 0.0f : -40.0f;
        x.releaseSec = k % 2 ? 0.001f : 1.0f;
    });
}

Subject make_reverb(unsigned rate)
{
    // The mastering chain's maximum rate: 176,400 and 192,000 Hz run beyond it.
    auto c = std::make_shared<Reverb>(rate, 96000);
    c->mix = 0.7f;
    // At 192,000 Hz this is 96,000 frames, twice the 48,000 it takes at the 96,000 Hz maximum
    // given above.
    c->preDelayMs = 500.0f;
    c->lowCutHz = 300.0f;
    return fx_subject<Reverb>(c, [rate](Reverb& x, int k) {
        x.mix = k % 2 ? 1.0f : 0.0f;
        x.roomSize = k % 2 ? 1.0f : 0.0f;
        x.damp = k % 2 ? 0.0f : 1.0f;
        x.width = k % 2 ? 0.0f : 1.0f;
        x.preDelayMs = k % 2 ? 0.0f : 500.0f;
        // Odd k puts the cutoff at half the sample rate, the highest frequency the rate can carry.
        x.lowCutHz = k % 2 ? float(rate / 2) : 20.0f;
    });
}

Subject make_eq(unsigned rate)
{
    auto c = std::make_shared<NBandEQ>(rate, kBandFreqs);
    for (unsigned j = 0; j < 7; ++j)
        c->setGainDb(j, j % 2 ? 12.0f : -12.0f);
    // Neighbouring bands get opposite gains, and a change in the parity of k swings every band by
    // 96 dB.
    return fx_subject<NBandEQ>(c, [](NBandEQ& x, int k) {
        for (unsigned j = 0; j < 7; ++j)
            x.setGainDb(j, (k + j) % 2 ? 48.0f : -48.0f);
    });
}

Subject make_delay(unsigned rate)
{
    // The 500 equals the longest delay that retune sets, and the 4096 equals the largest entry of
    // kBlocks.
    auto d = std::make_shared<Delay>(500, 96000, 4096, rate);
    d->delayMs = 250.0f;
    Delay* raw = d.get();
    Subject s;
    // Delay returns a pointer to its result instead of filling a buffer, so the wrapper copies 2·n
    // floats and turns a null pointer into false, giving the same contract as the other effects.
    s.process = [raw](float* i, float* o, unsigned n) {
        const float* y = raw->process(i, int(n));
        if (!y)
            return false;
        std::memcpy(o, y, 2 * sizeof(float) * n);
        return true;
    };
    // There is no switch to set; the fade test skips this effect by name.
    s.toggle = [](bool) {};
    s.retune = [raw](int k) { raw->delayMs = k % 2 ? 0.0f : 500.0f; };
    s.owner = d;
    return s;
}

// Both tests walk this table. The fade test also compares the names: an effect without a branch of
// its own there is expected to write exactly one more block once switched off.
const struct {
    const char* name;
    Factory make;
} kEffects[] = {
    {"Compressor", make_compressor}, {"Compressor2", make_compressor2}, {"Limiter", make_limiter},
    {"Reverb", make_reverb},         {"NBandEQ", make_eq},              {"Delay", make_delay},
};

const unsigned kRates[] = {22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
// Includes odd lengths, a single frame and both neighbours of 1,024, so that work done in
// fixed-size pieces meets remainders.
const unsigned kBlocks[] = {1, 2, 17, 64, 512, 1023, 1025, 4096};

}  // namespace

TEST(AllEffects, FiniteOutputWithoutAllocationAtEveryRateAndBlockSize)
{
    for (const auto& effect : kEffects) {
        for (unsigned rate : kRates) {
            for (unsigned block : kBlocks) {
                SCOPED_TRACE(::testing::Message() << effect.name << " at " << rate << " Hz, blocks of "
                                                  << block);
                // A fresh effect for each combination, so no state carries over from another rate
                // or block size.
                Subject s = effect.make(rate);
                // At least 16 blocks and 0.1 s; loud enough to drive every dynamics stage.
                const unsigned blocks = std::max(16u, (rate / 10 + block - 1) / block);
                // The division rounds up: at 44,100 Hz blocks of 512 need 4,410/512, so 9, and the
                // minimum makes that 16; blocks of 1 need 4,410.
                const unsigned frames = blocks * block;
                std::vector<float> in = stereo_noise(frames, 1.5, rate + block);
                const std::vector<float> tone = stereo_sine(frames, 97.0, rate, 1.0);
                for (size_t i = 0; i < in.size(); ++i)
                    in[i] += tone[i];
                std::vector<float> out(in.size(), 0.0f);

                // Switched on, retuned mid-way, off for a stretch (fades and tails), on again.
                EXPECT_NO_ALLOCATIONS({
                    for (unsigned b = 0; b < blocks; ++b) {
                        // With 16 blocks the effect is on from block 0, off from 8 and on again
                        // from 12. Block 8 is also a retuning block, so parameters change while
                        // the effect is off.
                        if (b == 0 || b == blocks * 3 / 4)
                            s.toggle(true);
                        if (b == blocks / 2)
                            s.toggle(false);
                        if (b % 5 == 3)
                            s.retune(int(b));
                        float* x = in.data() + 2 * size_t(b) * block;
                        float* y = out.data() + 2 * size_t(b) * block;
                        // Stands in for a caller that passes the input through when the effect
                        // declines to write.
                        if (!s.process(x, y, block))
                            std::memcpy(y, x, 2 * sizeof(float) * block);
                    }
                });
                // Checked once the run is over, outside the counted block.
                ASSERT_TRUE(all_finite(out));
            }
        }
    }
}

// Once switched off and faded, `process` returns false and leaves the output buffer as it is.
TEST(AllEffects, SwitchedOffStopsWritingAfterTheFade)
{
    for (const auto& effect : kEffects) {
        if (std::string(effect.name) == "Delay")
            continue;  // no switch
        SCOPED_TRACE(effect.name);
        Subject s = effect.make(48000);
        const unsigned n = 512;
        std::vector<float> in = stereo_noise(n, 0.5), out(2 * n);
        s.toggle(true);
        // Twenty blocks, about 0.21 s, let the gains move away from unity and the reverb fill up,
        // so that there is something to fade.
        for (int k = 0; k < 20; ++k)
            ASSERT_TRUE(s.process(in.data(), out.data(), n));
        s.toggle(false);
        // Silence after the switch leaves only the effect's own fade or tail to keep it writing.
        std::vector<float> zeros(2 * n, 0.0f);
        int writing = 0;
        // The limit, about 21 s of sound, ends the loop if an effect never stops; the check
        // against 2000 below then fails.
        while (writing < 2000 && s.process(zeros.data(), out.data(), n))
            ++writing;
        // Compressor and limiter fade out in one call, Compressor2 ramps back to unity in one; the
        // equaliser stops at once; the reverb rings out first.
        const std::string name = effect.name;
        if (name == "NBandEQ")
            EXPECT_EQ(0, writing);
        else if (name == "Reverb")
            EXPECT_GE(writing, 2);
        else
            EXPECT_EQ(1, writing);
        EXPECT_LT(writing, 2000);
        std::vector<float> untouched(2 * n, 4.0f);
        // A real signal must not wake an effect that is off, and the 4.0 fill would reveal any
        // write.
        EXPECT_FALSE(s.process(in.data(), untouched.data(), n));
        for (float v : untouched)
            ASSERT_EQ(4.0f, v);
    }
}
