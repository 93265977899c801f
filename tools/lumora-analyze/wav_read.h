/*
 * Loads a whole WAV file into memory, walks its chunks once from front to back and decodes the
 * first data chunk into mono floats. The fmt chunk has to come before data, because decoding
 * starts as soon as data is met and ends the walk. On failure the reason is set, but the rate and
 * samples may already have been overwritten.
 */
#pragma once
// A small WAV reader for the analysis tools: PCM 16, 24 and 32 bit and 32-bit float, any channel
// count (channels are averaged to mono).
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace wav_read {

// The top byte is widened before its shift because a value of 0x80 or more would otherwise move
// into the sign bit of int.
inline uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
inline uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// False (with a reason) when the file cannot be read or holds another format.
inline bool read_mono(const std::string& path, std::vector<float>& x, int& rate, std::string& why)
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
            // Also catches data arriving before fmt, when all three fields are still zero, and
            // keeps the frame division below from dividing by zero.
            if (channels < 1 || bits % 8 != 0 || bits == 0) {
                why = "no usable format chunk";
                return false;
            }
            const int bytes = bits / 8;
            // Rounds down, so an incomplete last frame is dropped: 10 bytes of 16-bit stereo give
            // 10 / 4 = 2 frames.
            const size_t frames = size / (static_cast<size_t>(bytes) * channels);
            x.assign(frames, 0.0f);
            for (size_t i = 0; i < frames; ++i) {
                double sum = 0.0;
                for (int c = 0; c < channels; ++c) {
                    const unsigned char* p = &d[body + (i * channels + c) * bytes];
                    // 24-bit samples go into the top three bytes so their sign bit lands in bit
                    // 31; 0x400000 becomes 0x40000000, which scales to 0.5.
                    if (format == 1 && bits == 16)
                        sum += static_cast<int16_t>(le16(p)) / 32768.0;
                    else if (format == 1 && bits == 24)
                        sum += static_cast<int32_t>((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 24)) /
                               2147483648.0;
                    else if (format == 1 && bits == 32)
                        sum += static_cast<int32_t>(le32(p)) / 2147483648.0;
                    else if (format == 3 && bits == 32) {
                        float v;
                        // Copied bytewise because p may not be aligned for a float.
                        std::memcpy(&v, p, 4);
                        sum += v;
                    } else {
                        why = "unsupported sample format";
                        return false;
                    }
                }
                x[i] = static_cast<float>(sum / channels);
            }
            return true;
        }
        // Chunks are padded to an even length: a 5-byte body at 20 puts the next header at 26.
        pos = body + size + (size & 1);
    }
    why = "no data chunk";
    return false;
}

}  // namespace wav_read
