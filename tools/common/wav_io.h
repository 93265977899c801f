#pragma once
// Sound files for the tools. Reading goes through libsndfile: WAV (PCM 8 to 32 bit, float, double,
// WAVE_FORMAT_EXTENSIBLE, the compressed formats it knows), AIFF, FLAC and the rest of its formats,
// with its checks of damaged headers. On top of those the reader refuses files without audio and
// reports, as warnings, a data chunk shorter than its header claims and samples that are not
// finite (read as 0). Writing makes stereo WAV as 32-bit float (with the extended format chunk and
// the fact chunk that strict readers expect of a non-PCM format) or 16-bit PCM.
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

// Every channel of the file, one vector each, and the file's rate. False, with the reason in
// `why`, when the file cannot be read or holds no audio. Warnings (a short data chunk, samples
// that are not finite) are added to `warnings` when given.
inline bool read_channels(const std::string& path, std::vector<std::vector<float>>& out, int& rate, std::string& why,
                          std::vector<std::string>* warnings = nullptr)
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
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        const std::string error = sf_strerror(nullptr);
        // libsndfile refuses a header without a usable rate as an "incomplete" description.
        const std::string header_rate = detail::trim(detail::log_field(detail::log_of(nullptr), "Sample Rate"));
        if (!header_rate.empty() && std::atol(header_rate.c_str()) <= 0)
            why = "the header's sample rate (" + header_rate + ") is not usable";
        else
            why = "not a sound file libsndfile can read (" + error + ")";
        return false;
    }
    const std::string log = detail::log_of(f);
    std::vector<std::string> notes;
    // "data : 441000 (should be 88200)": the header claims more than the file holds.
    for (const char* field : {"data", "SSND"}) {
        const std::string claim = detail::log_field(log, field);
        const size_t should = claim.find("(should be ");
        if (should != std::string::npos)
            notes.push_back("the " + std::string(field) + " chunk claims " + detail::trim(claim.substr(0, should)) +
                            " bytes but the file holds " + claim.substr(should + 11, claim.find(')', should) - should - 11) +
                            "; reading what is there");
    }
    if (info.channels < 1 || info.samplerate < 1 || info.frames <= 0) {
        why = info.frames <= 0 ? "holds no audio (0 frames)" : "no usable format";
        sf_close(f);
        return false;
    }
    const auto channels = static_cast<size_t>(info.channels);
    const auto frames = static_cast<size_t>(info.frames);
    out.assign(channels, std::vector<float>(frames, 0.0f));
    std::vector<float> block(4096 * channels);
    size_t done = 0, bad = 0;
    while (done < frames) {
        const auto want = static_cast<sf_count_t>(std::min<size_t>(4096, frames - done));
        const sf_count_t got = sf_readf_float(f, block.data(), want);
        if (got <= 0)
            break;
        for (sf_count_t i = 0; i < got; ++i)
            for (size_t c = 0; c < channels; ++c) {
                float v = block[static_cast<size_t>(i) * channels + c];
                if (!std::isfinite(v)) {
                    v = 0.0f;
                    ++bad;
                }
                out[c][done + static_cast<size_t>(i)] = v;
            }
        done += static_cast<size_t>(got);
    }
    sf_close(f);
    if (done == 0) {
        why = "holds no audio (nothing could be read)";
        return false;
    }
    if (done < frames) {
        notes.push_back("only " + std::to_string(done) + " of the " + std::to_string(frames) +
                        " frames the header announces could be read");
        for (auto& c : out)
            c.resize(done);
    }
    if (bad > 0)
        notes.push_back(std::to_string(bad) + " samples are not finite (NaN or infinity); read as 0");
    rate = info.samplerate;
    if (warnings)
        warnings->insert(warnings->end(), notes.begin(), notes.end());
    return true;
}

// The channels averaged to mono.
inline bool read_mono(const std::string& path, std::vector<float>& x, int& rate, std::string& why,
                      std::vector<std::string>* warnings = nullptr)
{
    std::vector<std::vector<float>> ch;
    if (!read_channels(path, ch, rate, why, warnings))
        return false;
    x.assign(ch[0].size(), 0.0f);
    for (size_t i = 0; i < x.size(); ++i) {
        double sum = 0.0;
        for (const auto& c : ch)
            sum += c[i];
        x[i] = static_cast<float>(sum / static_cast<double>(ch.size()));
    }
    return true;
}

// Prints each warning as "PROGRAM: PATH: warning: TEXT" on standard error.
inline void print_warnings(const char* program, const std::string& path, const std::vector<std::string>& warnings)
{
    for (const auto& w : warnings)
        std::fprintf(stderr, "%s: %s: warning: %s\n", program, path.c_str(), w.c_str());
}

inline void put16(std::vector<unsigned char>& b, uint32_t v)
{
    b.push_back(static_cast<unsigned char>(v & 0xFF));
    b.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}
inline void put32(std::vector<unsigned char>& b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// Interleaved stereo as 32-bit float (format 3) or 16-bit PCM (rounded, clipped). False, with the
// reason in `why`, when the rate or length does not fit a WAV header or the file cannot be
// written.
inline bool write_stereo(const std::string& path, const std::vector<float>& left, const std::vector<float>& right,
                         int rate, bool pcm16, std::string& why)
{
    const uint64_t frames = std::min(left.size(), right.size());
    const uint32_t bytes = pcm16 ? 2 : 4;
    const uint32_t block_align = 2 * bytes;
    const uint32_t fmt_size = pcm16 ? 16 : 18;  // a non-PCM format carries the extension's size
    const uint32_t fact_size = pcm16 ? 0 : 12;
    const uint64_t data_size = frames * block_align;
    const uint64_t riff_size = 4 + (8 + fmt_size) + fact_size + 8 + data_size;
    if (rate < 1 || static_cast<uint64_t>(rate) * block_align > UINT32_MAX) {
        why = std::to_string(rate) + " Hz does not fit a WAV header";
        return false;
    }
    if (riff_size > UINT32_MAX) {
        why = "the result is too long for a WAV file (4 GB)";
        return false;
    }
    std::vector<unsigned char> b;
    b.reserve(static_cast<size_t>(riff_size) + 8);
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    put32(b, static_cast<uint32_t>(riff_size));
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(b, fmt_size);
    put16(b, pcm16 ? 1 : 3);
    put16(b, 2);
    put32(b, static_cast<uint32_t>(rate));
    put32(b, static_cast<uint32_t>(rate) * block_align);
    put16(b, static_cast<uint16_t>(block_align));
    put16(b, static_cast<uint16_t>(8 * bytes));
    if (!pcm16) {
        put16(b, 0);  // no extension bytes
        b.insert(b.end(), {'f', 'a', 'c', 't'});
        put32(b, 4);
        put32(b, static_cast<uint32_t>(frames));
    }
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put32(b, static_cast<uint32_t>(data_size));
    for (size_t i = 0; i < frames; ++i) {
        for (float s : {left[i], right[i]}) {
            if (pcm16) {
                const float c = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
                put16(b, static_cast<uint16_t>(static_cast<int16_t>(std::lround(c * 32767.0f))));
            } else {
                uint32_t v;
                std::memcpy(&v, &s, 4);
                put32(b, v);
            }
        }
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        why = "cannot be written (" + std::string(std::strerror(errno)) + ")";
        return false;
    }
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    if (std::fclose(f) != 0 || !ok) {
        why = "could not be written completely";
        return false;
    }
    return true;
}

}  // namespace wav_io
