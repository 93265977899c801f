#pragma once
// The rates the tools work at, one rule for all of them: the rates at which the plug-in's
// processor runs its engine (LumoraProcessor::planFor with the engine's setups), the file's own
// rate up to 48 kHz and half or a quarter of it above. Also the streaming pieces that bring a file
// to its engine's rate, block by block, so that memory stays flat whatever the file's length.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "vocoder/biquad.h"
#include "vocoder/resampler.h"
#include "wav_io.h"

namespace rates {

// File samples per engine sample: 1, 2 or 4; 0 at a rate the plug-in passes through unprocessed.
inline int decimation(int rate)
{
    switch (rate) {
    case 22050:
    case 24000:
    case 32000:
    case 44100:
    case 48000:
        return 1;
    case 88200:
    case 96000:
        return 2;
    case 176400:
    case 192000:
        return 4;
    default:
        return 0;
    }
}

// The rule as the usages and the messages say it.
inline const char* rule()
{
    return "22050, 24000, 32000, 44100 and 48000 Hz at the file's rate, 88200 and 96000 Hz at half and 176400 "
           "and 192000 Hz at a quarter of it";
}

// The plug-in's way down to its engine's rate: a 16 kHz low-pass at the file's rate, then every
// d-th sample, the phase carried from block to block.
class decimator {
public:
    explicit decimator(int rate) : d_(std::max(1, decimation(rate)))
    {
        if (d_ > 1 && (aa_ = biquad_init()))
            biquad_set_response(aa_, BIQUAD_LOWPASS, rate, 16000.0f, 1.0f);
    }
    ~decimator() { biquad_destroy(aa_); }
    decimator(const decimator&) = delete;
    decimator& operator=(const decimator&) = delete;

    bool ok() const { return d_ == 1 || aa_; }
    int factor() const { return d_; }

    // Appends what n samples of x give at the engine's rate to out.
    void push(const float* x, size_t n, std::vector<float>& out)
    {
        if (d_ == 1) {
            out.insert(out.end(), x, x + n);
            return;
        }
        filtered_.assign(x, x + n);
        biquad_filter(aa_, filtered_.data(), static_cast<int>(n));
        size_t i = phase_;
        for (; i < n; i += static_cast<size_t>(d_))
            out.push_back(filtered_[i]);
        phase_ = i - n;
    }

private:
    int d_;
    biquad_state* aa_ = nullptr;
    std::vector<float> filtered_;
    size_t phase_ = 0;
};

// The engine's resampler over a stream (ratios up to 4), its lag of six input samples taken off:
// for n samples in, exactly round(n × to / from) come out once finish() has run.
class resampler_stream {
public:
    resampler_stream(int from, int to) : r_(resampler_init()), from_(from), to_(to)
    {
        const int g = std::gcd(from, to);
        num_ = from / g;
        den_ = to / g;
        skip_ = static_cast<uint64_t>(std::lround(6.0 * to / from));
    }
    ~resampler_stream() { resampler_destroy(r_); }
    resampler_stream(const resampler_stream&) = delete;
    resampler_stream& operator=(const resampler_stream&) = delete;

    bool ok() const { return r_; }

    // Pieces of one fixed length go through, whatever lengths arrive: the result does not depend
    // on how the stream was cut.
    void push(const float* x, size_t n, std::vector<float>& out)
    {
        in_ += n;
        for (size_t i = 0; i < n; ++i) {
            piece_.push_back(x[i]);
            if (piece_.size() == kPiece)
                run(out);
        }
    }

    // The input's last samples, still inside the interpolator, pushed out with zeros after them.
    void finish(std::vector<float>& out)
    {
        for (int i = 0; i < 16; ++i) {
            piece_.push_back(0.0f);
            if (piece_.size() == kPiece)
                run(out);
        }
        if (!piece_.empty())
            run(out);
        const auto want = static_cast<uint64_t>(std::llround(static_cast<double>(in_) * to_ / from_));
        while (out_ < want) {
            out.push_back(0.0f);
            ++out_;
        }
    }

private:
    static constexpr size_t kPiece = 4000;

    // One piece through the resampler; the lag skipped and nothing past the wanted length.
    void run(std::vector<float>& out)
    {
        buf_.resize(RESAMPLER_BUFFER);
        std::copy(piece_.begin(), piece_.end(), buf_.begin());
        const int m = resampler_resample_mono(r_, num_, den_, buf_.data(), static_cast<int>(piece_.size()));
        piece_.clear();
        const auto want = static_cast<uint64_t>(std::llround(static_cast<double>(in_) * to_ / from_));
        for (int i = 0; i < m; ++i) {
            if (skip_ > 0) {
                --skip_;
                continue;
            }
            if (out_ < want) {
                out.push_back(buf_[static_cast<size_t>(i)]);
                ++out_;
            }
        }
    }

    resampler_state* r_;
    int from_, to_, num_ = 1, den_ = 1;
    uint64_t skip_ = 0, in_ = 0, out_ = 0;
    std::vector<float> piece_, buf_;
};

// A sound file's channels averaged to mono, at `rate` (resampled when it is not the file's), then
// brought down to the engine's rate as the plug-in does.
class mono_feed {
public:
    mono_feed(wav_io::reader& file, int rate)
        : file_(file), down_(rate), resampled_(rate != file.rate())
    {
        if (resampled_)
            resample_ = std::make_unique<resampler_stream>(file.rate(), rate);
    }

    bool ok() const { return down_.ok() && (!resampled_ || resample_->ok()); }
    // Samples at `rate` so far, before the decimation.
    uint64_t frames_at_rate() const { return at_rate_; }

    // Appends the next piece at the engine's rate to out; false once the file is done.
    bool next(std::vector<float>& out)
    {
        if (done_)
            return false;
        block_.resize(4096);
        const size_t got = file_.read_mono(block_.data(), block_.size());
        block_.resize(got);
        if (resampled_) {
            std::vector<float> at_rate;
            if (got > 0)
                resample_->push(block_.data(), got, at_rate);
            else
                resample_->finish(at_rate);
            block_.swap(at_rate);
        }
        at_rate_ += block_.size();
        down_.push(block_.data(), block_.size(), out);
        done_ = got == 0;
        return !block_.empty() || !done_;
    }

private:
    wav_io::reader& file_;
    decimator down_;
    bool resampled_;
    std::unique_ptr<resampler_stream> resample_;
    std::vector<float> block_;
    uint64_t at_rate_ = 0;
    bool done_ = false;
};

}  // namespace rates
