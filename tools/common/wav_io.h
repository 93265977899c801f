#pragma once
// A small WAV reader and writer for the tools. Reads PCM 16, 24 and 32 bit and 32-bit float
// with any channel count (each channel, or averaged to mono); writes stereo as 32-bit float or 16-bit PCM.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace wav_io {

inline uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
inline uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Every channel of the file, one vector each. False (with a reason) when the file cannot be read
// or holds another format.
inline bool read_channels(const std::string& path, std::vector<std::vector<float>>& out, int& rate, std::string& why)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        why = "cannot open";
        return false;
    }
    std::vector<unsigned char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0) {
        why = "not a WAV file";
        return false;
    }
    int format = 0, channels = 0, bits = 0;
    size_t pos = 12;
    while (pos + 8 <= d.size()) {
        uint32_t size = le32(&d[pos + 4]);
        const size_t body = pos + 8;
        if (body + size > d.size())
            size = static_cast<uint32_t>(d.size() - body);  // a truncated last chunk: read what is there
        if (std::memcmp(&d[pos], "fmt ", 4) == 0 && size >= 16) {
            format = le16(&d[body]);
            channels = le16(&d[body + 2]);
            rate = static_cast<int>(le32(&d[body + 4]));
            bits = le16(&d[body + 14]);
            if (format == 0xFFFE && size >= 26)
                format = le16(&d[body + 24]);  // the sub-format's first two bytes
        } else if (std::memcmp(&d[pos], "data", 4) == 0) {
            if (channels < 1 || bits % 8 != 0 || bits == 0 || rate <= 0) {
                why = "no usable format chunk";
                return false;
            }
            const int bytes = bits / 8;
            const size_t frames = size / (static_cast<size_t>(bytes) * channels);
            out.assign(static_cast<size_t>(channels), std::vector<float>(frames, 0.0f));
            for (size_t i = 0; i < frames; ++i) {
                for (int c = 0; c < channels; ++c) {
                    const unsigned char* p = &d[body + (i * channels + c) * bytes];
                    double v = 0.0;
                    if (format == 1 && bits == 16)
                        v = static_cast<int16_t>(le16(p)) / 32768.0;
                    else if (format == 1 && bits == 24)
                        v = static_cast<int32_t>((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) |
                                                 (uint32_t(p[2]) << 24)) /
                            2147483648.0;
                    else if (format == 1 && bits == 32)
                        v = static_cast<int32_t>(le32(p)) / 2147483648.0;
                    else if (format == 3 && bits == 32) {
                        float fv;
                        std::memcpy(&fv, p, 4);
                        v = fv;
                    } else {
                        why = "unsupported sample format";
                        return false;
                    }
                    out[static_cast<size_t>(c)][i] = static_cast<float>(v);
                }
            }
            return true;
        }
        pos = body + size + (size & 1);
    }
    why = "no data chunk";
    return false;
}

// The channels averaged to mono.
inline bool read_mono(const std::string& path, std::vector<float>& x, int& rate, std::string& why)
{
    std::vector<std::vector<float>> ch;
    if (!read_channels(path, ch, rate, why))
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

// Interleaved stereo as 32-bit float (format 3) or 16-bit PCM (rounded, clipped). False when the
// file cannot be written.
inline bool write_stereo(const std::string& path, const std::vector<float>& left, const std::vector<float>& right,
                         int rate, bool pcm16)
{
    const size_t frames = std::min(left.size(), right.size());
    const uint32_t bytes = pcm16 ? 2 : 4;
    const uint32_t data_size = static_cast<uint32_t>(frames * 2 * bytes);
    std::vector<unsigned char> b;
    b.reserve(44 + data_size);
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    put32(b, 36 + data_size);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(b, 16);
    put16(b, pcm16 ? 1 : 3);
    put16(b, 2);
    put32(b, static_cast<uint32_t>(rate));
    put32(b, static_cast<uint32_t>(rate) * 2 * bytes);
    put16(b, static_cast<uint16_t>(2 * bytes));
    put16(b, static_cast<uint16_t>(8 * bytes));
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put32(b, data_size);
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
    if (!f)
        return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace wav_io
