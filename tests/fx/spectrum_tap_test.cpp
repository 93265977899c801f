#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "fx_test_util.h"
#include "support/alloc_counter.h"
#include "support/python.h"
#include "vocoder/spectrum_tap.h"

using namespace fx_test;

namespace {

struct TapDeleter {
    void operator()(spectrum_tap_state* t) const { spectrum_tap_destroy(t); }
};
using Tap = std::unique_ptr<spectrum_tap_state, TapDeleter>;

Tap make_tap()
{
    Tap t(spectrum_tap_init());
    EXPECT_NE(nullptr, t);
    return t;
}

// Publications so far: each one moves one buffer's sequence counter on by two.
uint32_t publications(const spectrum_tap_state* t)
{
    return (t->buffers[0].seq.load() + t->buffers[1].seq.load()) / 2;
}

void feed(spectrum_tap_state* t, const std::vector<float>& x, unsigned block)
{
    const unsigned frames = unsigned(x.size() / 2);
    for (unsigned done = 0; done < frames; done += block) {
        const unsigned n = frames - done < block ? frames - done : block;
        spectrum_tap_update_stereo_interleaved(t, x.data() + 2 * size_t(done), int(n));
    }
}

}  // namespace

// Nothing happens while disabled; once enabled the first spectrum comes after 2,048 frames and one
// more every 1,024, whatever the block size.
TEST(SpectrumTap, PublicationSchedule)
{
    for (unsigned block : {1u, 100u, 1024u, 4096u}) {
        SCOPED_TRACE(block);
        Tap t = make_tap();
        float out[SPECTRUM_TAP_BINS];
        const std::vector<float> x = stereo_sine(8192, 440.0, 48000.0, 0.5);
        feed(t.get(), x, block);
        EXPECT_EQ(0u, publications(t.get()));
        EXPECT_EQ(0, spectrum_tap_read_latest(t.get(), out, SPECTRUM_TAP_BINS));

        EXPECT_EQ(0, spectrum_tap_set_enabled(t.get(), 1));
        EXPECT_EQ(1, spectrum_tap_get_enabled(t.get()));
        const std::vector<float> first(x.begin(), x.begin() + 2 * 2047);
        feed(t.get(), first, block);
        EXPECT_EQ(0u, publications(t.get()));
        EXPECT_EQ(0, spectrum_tap_read_latest(t.get(), out, SPECTRUM_TAP_BINS));
        feed(t.get(), std::vector<float>(x.begin(), x.begin() + 2), block);
        EXPECT_EQ(1u, publications(t.get()));
        EXPECT_EQ(SPECTRUM_TAP_BINS, spectrum_tap_read_latest(t.get(), out, SPECTRUM_TAP_BINS));
        feed(t.get(), std::vector<float>(x.begin(), x.begin() + 2 * 1023), block);
        EXPECT_EQ(1u, publications(t.get()));
        feed(t.get(), std::vector<float>(x.begin(), x.begin() + 2), block);
        EXPECT_EQ(2u, publications(t.get()));
        feed(t.get(), x, block);  // 8,192 more frames: 8 more spectra
        EXPECT_EQ(10u, publications(t.get()));
    }
}

// Enabling again withdraws the spectrum and restarts the frame; disabling keeps the last spectrum
// readable and stops the writer.
TEST(SpectrumTap, EnableRestartsAndDisableFreezes)
{
    Tap t = make_tap();
    float out[SPECTRUM_TAP_BINS];
    spectrum_tap_set_enabled(t.get(), 1);
    feed(t.get(), stereo_sine(3000, 1000.0, 48000.0, 0.5), 256);
    ASSERT_EQ(1u, publications(t.get()));

    EXPECT_EQ(1, spectrum_tap_set_enabled(t.get(), 1));
    EXPECT_EQ(0, spectrum_tap_read_latest(t.get(), out, SPECTRUM_TAP_BINS));
    feed(t.get(), stereo_sine(2047, 1000.0, 48000.0, 0.5), 256);
    EXPECT_EQ(1u, publications(t.get()));  // the 952 frames held before count no more
    feed(t.get(), stereo_sine(1, 1000.0, 48000.0, 0.5), 1);
    EXPECT_EQ(2u, publications(t.get()));
    ASSERT_EQ(SPECTRUM_TAP_BINS, spectrum_tap_read_latest(t.get(), out, SPECTRUM_TAP_BINS));
    const float bin = out[43];  // 1 kHz at 48 kHz: bin 42.7

    EXPECT_EQ(1, spectrum_tap_set_enabled(t.get(), 0));
    feed(t.get(), std::vector<float>(2 * 8192, 0.0f), 512);
    EXPECT_EQ(2u, publications(t.get()));
    ASSERT_EQ(SPECTRUM_TAP_BINS, spectrum_tap_read_latest(t.get(), out, SPECTRUM_TAP_BINS));
    EXPECT_EQ(bin, out[43]);
}

TEST(SpectrumTap, SilenceGivesTheFloor)
{
    Tap t = make_tap();
    spectrum_tap_set_enabled(t.get(), 1);
    std::vector<float> x(2 * 6144, 0.0f);
    x[2 * 10] = 1e-30f;  // far below the floor
    feed(t.get(), x, 333);
    float out[SPECTRUM_TAP_BINS];
    ASSERT_EQ(SPECTRUM_TAP_BINS, spectrum_tap_read_latest(t.get(), out, SPECTRUM_TAP_BINS));
    for (int k = 0; k < SPECTRUM_TAP_BINS; ++k)
        ASSERT_EQ(-120.0f, out[k]) << "bin " << k;
}

// Sines, a sweep and noise on the two channels, smoothed over several spectra, against numpy.
TEST(SpectrumTap, MatchesNumpyReference)
{
    const double rate = 44100.0;
    const unsigned frames = 2048 + 5 * 1024 + 300;
    std::vector<float> x = stereo_noise(frames, 0.1);
    for (unsigned i = 0; i < frames; ++i) {
        const double t = i / rate;
        x[2 * i] += float(0.6 * std::sin(2.0 * kPi * 1234.5 * t) + 0.01 * std::sin(2.0 * kPi * 9000.0 * t));
        x[2 * i + 1] = float(0.2 * std::sin(2.0 * kPi * 300.0 * t * (1.0 + t)) + 0.001);
    }
    Tap t = make_tap();
    spectrum_tap_set_enabled(t.get(), 1);
    feed(t.get(), x, 700);
    ASSERT_EQ(6u, publications(t.get()));
    float out[SPECTRUM_TAP_BINS];
    ASSERT_EQ(SPECTRUM_TAP_BINS, spectrum_tap_read_latest(t.get(), out, SPECTRUM_TAP_BINS));

    std::ostringstream in;
    in.precision(9);
    for (unsigned i = 0; i < 2 * (frames - 300); ++i)  // the last 300 frames are not analysed yet
        in << x[i] << '\n';
    bool ok = false;
    std::istringstream ref(lumora_test::run_python("tests/fx/spectrum_tap_ref.py", "", in.str(), &ok));
    ASSERT_TRUE(ok);
    int checked = 0;
    for (int k = 0; k < SPECTRUM_TAP_BINS; ++k) {
        double r;
        ASSERT_TRUE(ref >> r) << "bin " << k;
        // Single-precision leakage far below the peaks is noisier than the strong bins.
        const double tol = r > -80.0 ? 0.01 : (r > -100.0 ? 0.5 : 3.0);
        EXPECT_NEAR(r, out[k], tol) << "bin " << k;
        checked += r > -80.0;
    }
    EXPECT_GT(checked, 900);
}

// Ready spectra: at most 1,024 bins, smoothed 0.6 old + 0.4 new, bins that are not numbers floored;
// a reader copies no more than it asks for.
TEST(SpectrumTap, ReadySpectra)
{
    Tap t = make_tap();
    std::vector<float> db(1500, -20.0f);
    float out[SPECTRUM_TAP_BINS];
    spectrum_tap_publish_mag_db(t.get(), db.data(), 1500);
    EXPECT_EQ(0, spectrum_tap_read_latest(t.get(), out, SPECTRUM_TAP_BINS));

    spectrum_tap_set_enabled(t.get(), 1);
    spectrum_tap_publish_mag_db(t.get(), db.data(), 1500);
    EXPECT_EQ(SPECTRUM_TAP_BINS, spectrum_tap_read_latest(t.get(), out, SPECTRUM_TAP_BINS));
    EXPECT_EQ(1024, t->published_bins.load());
    EXPECT_EQ(-20.0f, out[1023]);

    std::fill(db.begin(), db.end(), -70.0f);
    db[5] = std::numeric_limits<float>::quiet_NaN();
    spectrum_tap_publish_mag_db(t.get(), db.data(), 300);
    float few[10];
    EXPECT_EQ(10, spectrum_tap_read_latest(t.get(), few, 10));
    EXPECT_FLOAT_EQ(-40.0f, few[0]);
    EXPECT_FLOAT_EQ(-20.0f * 0.6f - 120.0f * 0.4f, few[5]);
    EXPECT_EQ(300, spectrum_tap_read_latest(t.get(), out, SPECTRUM_TAP_BINS));

    // Enabling again starts the smoothing afresh.
    spectrum_tap_set_enabled(t.get(), 1);
    spectrum_tap_publish_mag_db(t.get(), db.data(), 4);
    EXPECT_EQ(4, spectrum_tap_read_latest(t.get(), out, SPECTRUM_TAP_BINS));
    EXPECT_EQ(-70.0f, out[0]);
}

TEST(SpectrumTap, WriterDoesNotAllocate)
{
    Tap t = make_tap();
    spectrum_tap_set_enabled(t.get(), 1);
    const std::vector<float> x = stereo_noise(8192, 0.5);
    std::vector<float> db(1024, -50.0f);
    float out[SPECTRUM_TAP_BINS];
    EXPECT_NO_ALLOCATIONS(feed(t.get(), x, 512); spectrum_tap_publish_mag_db(t.get(), db.data(), 1024);
                          spectrum_tap_read_latest(t.get(), out, SPECTRUM_TAP_BINS));
}

// One writer publishing spectra that are constant across their bins, one reader checking that
// every copy it gets is constant too (no torn read) and enabling the tap now and then while
// publications are in flight. Run it under ThreadSanitizer as well.
TEST(SpectrumTap, ConcurrentReaderNeverSeesATornSpectrum)
{
    Tap t = make_tap();
    spectrum_tap_set_enabled(t.get(), 1);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::vector<float> db(SPECTRUM_TAP_BINS);
        float v = -100.0f;
        while (!stop.load(std::memory_order_relaxed)) {
            v = v >= 0.0f ? -100.0f : v + 0.25f;
            std::fill(db.begin(), db.end(), v);
            spectrum_tap_publish_mag_db(t.get(), db.data(), SPECTRUM_TAP_BINS);
        }
    });
    std::vector<float> out(SPECTRUM_TAP_BINS);
    long reads = 0, torn = 0, short_reads = 0;
    for (long i = 0; reads < 100000; ++i) {
        if (i % 5000 == 4999)
            spectrum_tap_set_enabled(t.get(), 1);
        const int n = spectrum_tap_read_latest(t.get(), out.data(), SPECTRUM_TAP_BINS);
        if (n == 0)
            continue;
        ++reads;
        short_reads += n != SPECTRUM_TAP_BINS;
        for (int k = 1; k < n; ++k)
            if (out[k] != out[0]) {
                ++torn;
                break;
            }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(0, torn);
    EXPECT_EQ(0, short_reads);
}
