#pragma once
// Sound files for the tools. Reading goes through libsndfile: WAV (PCM 8 to 32 bit, float, double,
// WAVE_FORMAT_EXTENSIBLE, the compressed formats it knows), AIFF, FLAC and the rest of its formats,
// with its checks of damaged headers. On top of those the reader refuses files without audio and
// reports, as warnings, a data chunk shorter than its header claims and samples that are not
// finite (read as 0). Writing is in sound_out.h.
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace wav_io {

namespace detail {

// libsndfile's log of the last open (or of the open handle): one line per header field.
inline std::string log_of(SNDFILE* f)
{
    char text[16384] = {};
    sf_command(f, SFC_GET_LOG_INFO, text, sizeof text);
    return text;
}

// The log line that starts with `field` (after spaces), without the field's name; empty if none.
inline std::string log_field(const std::string& log, const char* field)
{
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(pos, end - pos);
        line.erase(0, line.find_first_not_of(' '));
        if (line.compare(0, std::strlen(field), field) == 0) {
            const size_t colon = line.find(':');
            return colon == std::string::npos ? std::string() : line.substr(colon + 1);
        }
        pos = end + 1;
    }
    return {};
}

inline std::string trim(std::string s)
{
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

}  // namespace detail

// A sound file read in blocks, so that memory stays flat whatever its length. The first block is
// read when the file opens: a file that announces audio but yields none is refused there.
class reader {
public:
    reader() = default;
    ~reader()
    {
        if (f_)
            sf_close(f_);
    }
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    // False, with the reason in `why`, when the file cannot be read or holds no audio.
    bool open(const std::string& path, std::string& why)
    {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            why = "cannot be opened (" + std::string(std::strerror(errno)) + ")";
            return false;
        }
        if (S_ISREG(st.st_mode) && st.st_size == 0) {
            why = "is empty";
            return false;
        }
        f_ = sf_open(path.c_str(), SFM_READ, &info_);
        if (!f_) {
            const std::string error = sf_strerror(nullptr);
            // libsndfile refuses a header without a usable rate as an "incomplete" description.
            const std::string header_rate = detail::trim(detail::log_field(detail::log_of(nullptr), "Sample Rate"));
            if (!header_rate.empty() && std::atol(header_rate.c_str()) <= 0)
                why = "the header's sample rate (" + header_rate + ") is not usable";
            else
                why = "not a sound file libsndfile can read (" + error + ")";
            return false;
        }
        const std::string log = detail::log_of(f_);
        // "data : 441000 (should be 88200)": the header claims more than the file holds.
        for (const char* field : {"data", "SSND"}) {
            const std::string claim = detail::log_field(log, field);
            const size_t should = claim.find("(should be ");
            if (should != std::string::npos)
                notes_.push_back("the " + std::string(field) + " chunk claims " +
                                 detail::trim(claim.substr(0, should)) + " bytes but the file holds " +
                                 claim.substr(should + 11, claim.find(')', should) - should - 11) +
                                 "; reading what is there");
        }
        if (info_.channels < 1 || info_.samplerate < 1 || info_.frames <= 0) {
            why = info_.frames <= 0 ? "holds no audio (0 frames)" : "no usable format";
            return false;
        }
        ahead_.resize(kBlock * channels());
        ahead_frames_ = fill(ahead_.data(), kBlock);
        if (ahead_frames_ == 0) {
            why = "holds no audio (nothing could be read)";
            return false;
        }
        return true;
    }

    int channels() const { return info_.channels; }
    int rate() const { return info_.samplerate; }
    // The frames the header announces; fewer may be read (see warnings).
    uint64_t frames() const { return static_cast<uint64_t>(info_.frames); }

    // Up to n frames, interleaved, into out (room for n × channels); 0 at the end. Samples that
    // are not finite read as 0.
    size_t read(float* out, size_t n)
    {
        const auto ch = static_cast<size_t>(channels());
        if (ahead_pos_ < ahead_frames_) {
            const size_t m = std::min(n, ahead_frames_ - ahead_pos_);
            std::copy_n(ahead_.data() + ahead_pos_ * ch, m * ch, out);
            ahead_pos_ += m;
            return m;
        }
        return fill(out, n);
    }

    // Up to n frames with the channels averaged to mono.
    size_t read_mono(float* out, size_t n)
    {
        const auto ch = static_cast<size_t>(channels());
        block_.resize(std::min(n, kBlock) * ch);
        const size_t got = read(block_.data(), std::min(n, kBlock));
        for (size_t i = 0; i < got; ++i) {
            double sum = 0.0;
            for (size_t c = 0; c < ch; ++c)
                sum += block_[i * ch + c];
            out[i] = static_cast<float>(sum / static_cast<double>(ch));
        }
        return got;
    }

    // What the header showed when the file opened: a data chunk claiming more than the file holds.
    const std::vector<std::string>& header_warnings() const { return notes_; }

    // What reading found, once the end is reached: fewer frames than announced, samples that were
    // not finite.
    std::vector<std::string> read_warnings() const
    {
        std::vector<std::string> w;
        if (ended_ && done_ < frames())
            w.push_back("only " + std::to_string(done_) + " of the " + std::to_string(frames()) +
                        " frames the header announces could be read");
        if (bad_ > 0)
            w.push_back(std::to_string(bad_) + " samples are not finite (NaN or infinity); read as 0");
        return w;
    }

private:
    static constexpr size_t kBlock = 4096;

    size_t fill(float* out, size_t n)
    {
        const auto ch = static_cast<size_t>(channels());
        if (ended_ || done_ >= frames())
            return (ended_ = true, 0);
        const auto want = static_cast<sf_count_t>(std::min<uint64_t>(n, frames() - done_));
        const sf_count_t got = sf_readf_float(f_, out, want);
        if (got <= 0)
            return (ended_ = true, 0);
        for (size_t i = 0; i < static_cast<size_t>(got) * ch; ++i)
            if (!std::isfinite(out[i])) {
                out[i] = 0.0f;
                ++bad_;
            }
        done_ += static_cast<uint64_t>(got);
        return static_cast<size_t>(got);
    }

    SNDFILE* f_ = nullptr;
    SF_INFO info_{};
    std::vector<std::string> notes_;
    std::vector<float> ahead_, block_;
    size_t ahead_frames_ = 0, ahead_pos_ = 0;
    uint64_t done_ = 0, bad_ = 0;
    bool ended_ = false;
};

// The whole file with its channels averaged to mono, and its rate: for short files only (the
// corpora). False, with the reason in `why`, when the file cannot be read or holds no audio.
// Warnings (a short data chunk, samples that are not finite) are added to `warnings` when given.
inline bool read_mono(const std::string& path, std::vector<float>& x, int& rate, std::string& why,
                      std::vector<std::string>* warnings = nullptr)
{
    reader r;
    if (!r.open(path, why))
        return false;
    x.clear();
    std::vector<float> block(4096);
    for (size_t got; (got = r.read_mono(block.data(), block.size())) > 0;)
        x.insert(x.end(), block.begin(), block.begin() + static_cast<long>(got));
    rate = r.rate();
    if (warnings) {
        const std::vector<std::string> w = r.read_warnings();
        warnings->insert(warnings->end(), r.header_warnings().begin(), r.header_warnings().end());
        warnings->insert(warnings->end(), w.begin(), w.end());
    }
    return true;
}

// Prints each warning as "PROGRAM: PATH: warning: TEXT" on standard error.
inline void print_warnings(const char* program, const std::string& path, const std::vector<std::string>& warnings)
{
    for (const auto& w : warnings)
        std::fprintf(stderr, "%s: %s: warning: %s\n", program, path.c_str(), w.c_str());
}

}  // namespace wav_io
