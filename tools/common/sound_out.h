#pragma once
// Sound files the tools write, in blocks, in the format the output's name asks for. WAV is written
// here (32-bit float with the extended format chunk and the fact chunk that strict readers expect
// of a non-PCM format, or 16-bit PCM); AIFF, FLAC, OGG Vorbis, MP3, W64, RF64 and CAF through
// libsndfile. Formats without float samples get the signal clipped at full scale, and the clipped
// samples are counted. The file is written under a temporary name and renamed into place.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "out_file.h"

namespace sound_out {

struct format {
    const char* extensions;  // space-separated, lower case
    const char* name;
    int major;               // libsndfile's major format; 0: the WAV writer here
    int subtype;             // libsndfile's subtype without --pcm16
    int pcm16_subtype;       // 0: the format has no 16-bit form
    const char* depth;       // of `subtype`, for the summary
    bool size_limited;       // 32-bit chunk sizes: 4 GB at most
};

inline const std::vector<format>& formats()
{
    static const std::vector<format> all = {
        {"wav", "WAV", 0, SF_FORMAT_FLOAT, SF_FORMAT_PCM_16, "32-bit float", true},
        {"aiff aif aifc", "AIFF", SF_FORMAT_AIFF, SF_FORMAT_FLOAT, SF_FORMAT_PCM_16, "32-bit float", true},
        {"flac", "FLAC", SF_FORMAT_FLAC, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, "24-bit", false},
        {"ogg oga", "OGG Vorbis", SF_FORMAT_OGG, SF_FORMAT_VORBIS, 0, "lossy", false},
        {"mp3", "MP3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, 0, "lossy", false},
        {"w64", "W64", SF_FORMAT_W64, SF_FORMAT_FLOAT, SF_FORMAT_PCM_16, "32-bit float", false},
        {"rf64", "RF64", SF_FORMAT_RF64, SF_FORMAT_FLOAT, SF_FORMAT_PCM_16, "32-bit float", false},
        {"caf", "CAF", SF_FORMAT_CAF, SF_FORMAT_FLOAT, SF_FORMAT_PCM_16, "32-bit float", false},
    };
    return all;
}

// The endings taken, as the usage and the refusals list them.
inline std::string extension_list()
{
    std::string list;
    for (const format& f : formats())
        list += (list.empty() ? "." : ", .") + std::string(f.extensions).substr(0, std::strcspn(f.extensions, " "));
    return list;
}

// The format a name's ending asks for (in any case); null when none does.
inline const format* format_for(const std::string& path)
{
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos)
        return nullptr;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const format& f : formats()) {
        const std::string list = std::string(" ") + f.extensions + " ";
        if (!ext.empty() && list.find(" " + ext + " ") != std::string::npos)
            return &f;
    }
    return nullptr;
}

class writer {
public:
    writer() = default;
    ~writer()
    {
        if (wav_)
            std::fclose(wav_);
        if (snd_)
            sf_close(snd_);
    }
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    // Opens `path` for `channels` at `rate`: the format its name asks for, 16-bit with pcm16.
    // `frames` is what the run will write, for the formats that hold 4 GB at most. False, with
    // the reason in `why`, when the name asks for no format written here, the format cannot hold
    // this, or the file cannot be made; nothing is left behind then.
    bool open(const std::string& path, int rate, int channels, bool pcm16, uint64_t frames, std::string& why)
    {
        fmt_ = format_for(path);
        if (!fmt_) {
            why = "the name asks for no format written here (" + extension_list() + ")";
            return false;
        }
        if (pcm16 && !fmt_->pcm16_subtype) {
            why = std::string(fmt_->name) + " is lossy: --pcm16 applies to the other formats";
            return false;
        }
        pcm16_ = pcm16;
        channels_ = channels;
        const uint64_t frame_bytes = static_cast<uint64_t>(channels) * (pcm16 ? 2 : 4);
        if (!fmt_->major && (rate < 1 || static_cast<uint64_t>(rate) * frame_bytes > UINT32_MAX)) {
            why = std::to_string(rate) + " Hz does not fit a WAV header";
            return false;
        }
        if (fmt_->size_limited && frames * frame_bytes > kMaxBytes) {
            char size[32];
            std::snprintf(size, sizeof size, "%.1f", static_cast<double>(frames * frame_bytes) / 1e9);
            why = "the result would be " + std::string(size) + " GB, more than a" +
                  (fmt_->name[0] == 'A' ? "n " : " ") + fmt_->name +
                  " file holds (4 GB): name the output .w64, .rf64, .caf or .flac";
            return false;
        }
        // libsndfile refuses the other MPEG rates only after making an encoder, which it then leaks.
        if (fmt_->major == SF_FORMAT_MPEG && std::string(" 8000 11025 12000 16000 22050 24000 32000 44100 48000 ")
                                                     .find(" " + std::to_string(rate) + " ") == std::string::npos) {
            why = "MP3 cannot hold " + std::to_string(rate) +
                  " Hz (it holds 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 and 48000 Hz)";
            return false;
        }
        if (!file_.open(path, why))
            return false;
        const int fd = file_.take_fd();
        if (!fmt_->major) {
            wav_ = fdopen(fd, "wb");
            if (!wav_ || !write_wav_header(rate)) {
                why = "cannot be written (" + std::string(std::strerror(errno)) + ")";
                if (!wav_)
                    ::close(fd);
                file_.abandon();
                return false;
            }
            return true;
        }
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = fmt_->major | (pcm16 ? fmt_->pcm16_subtype : fmt_->subtype);
        snd_ = sf_format_check(&info) ? sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE) : nullptr;
        if (!snd_) {
            why = "libsndfile cannot write " + std::string(fmt_->name) + " at " + std::to_string(rate) + " Hz (" +
                  sf_strerror(nullptr) + ")";
            ::close(fd);
            file_.abandon();
            return false;
        }
        return true;
    }

    // Appends interleaved frames; false when the file cannot take them.
    bool write(const float* x, size_t frames)
    {
        if (frames == 0)
            return true;
        const size_t n = frames * static_cast<size_t>(channels_);
        if (clips()) {
            scratch_.assign(x, x + n);
            for (float& s : scratch_) {
                const float c = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
                clipped_ += c != s && std::isfinite(s);
                s = c;
            }
            x = scratch_.data();
        }
        frames_ += frames;
        if (snd_)
            return sf_writef_float(snd_, x, static_cast<sf_count_t>(frames)) == static_cast<sf_count_t>(frames);
        if (frames_ * static_cast<uint64_t>(channels_) * (pcm16_ ? 2 : 4) > kMaxBytes)
            return false;
        if (!pcm16_)
            return std::fwrite(x, 4, n, wav_) == n;  // little-endian, as the machines we build on
        pcm_.resize(n);
        for (size_t i = 0; i < n; ++i)
            pcm_[i] = static_cast<int16_t>(std::lround(x[i] * 32767.0f));
        return std::fwrite(pcm_.data(), 2, n, wav_) == n;
    }

    // Finishes the file and renames it into place. False, with the reason, when it could not be
    // written completely (nothing is left behind then).
    bool commit(std::string& why)
    {
        bool ok = true;
        if (wav_) {
            ok = std::fseek(wav_, 0, SEEK_SET) == 0 && write_wav_header(0);
            ok = std::fclose(wav_) == 0 && ok;
            wav_ = nullptr;
        }
        if (snd_) {
            ok = sf_close(snd_) == 0;
            snd_ = nullptr;
        }
        if (!ok) {
            why = "could not be written completely";
            file_.abandon();
            return false;
        }
        return file_.commit(why);
    }

    // Whether the format holds no float samples, so that louder ones are clipped (and counted).
    bool clips() const { return pcm16_ || fmt_->subtype != SF_FORMAT_FLOAT; }
    uint64_t clipped() const { return clipped_; }
    // "WAV, 32-bit float", "FLAC, 16-bit", "MP3, lossy".
    std::string description() const { return std::string(fmt_->name) + ", " + (pcm16_ ? "16-bit" : fmt_->depth); }
    const std::string& path() const { return file_.final_path(); }

private:
    static constexpr uint64_t kMaxBytes = UINT32_MAX - 64;  // the data beside the header's chunks

    static void put16(std::vector<unsigned char>& b, uint32_t v)
    {
        b.push_back(static_cast<unsigned char>(v & 0xFF));
        b.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    }
    static void put32(std::vector<unsigned char>& b, uint32_t v)
    {
        put16(b, v & 0xFFFF);
        put16(b, v >> 16);
    }

    // The header for the frames written so far; rate 0 keeps the one written when the file opened.
    bool write_wav_header(int rate)
    {
        if (rate > 0)
            rate_ = static_cast<uint32_t>(rate);
        const uint32_t bytes = pcm16_ ? 2 : 4;
        const uint32_t block_align = static_cast<uint32_t>(channels_) * bytes;
        const uint32_t fmt_size = pcm16_ ? 16 : 18;  // a non-PCM format carries the extension's size
        const uint32_t fact_size = pcm16_ ? 0 : 12;
        const auto data_size = static_cast<uint32_t>(frames_ * block_align);
        std::vector<unsigned char> b;
        b.insert(b.end(), {'R', 'I', 'F', 'F'});
        put32(b, 4 + (8 + fmt_size) + fact_size + 8 + data_size);
        b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
        put32(b, fmt_size);
        put16(b, pcm16_ ? 1 : 3);
        put16(b, static_cast<uint32_t>(channels_));
        put32(b, rate_);
        put32(b, rate_ * block_align);
        put16(b, block_align);
        put16(b, 8 * bytes);
        if (!pcm16_) {
            put16(b, 0);  // no extension bytes
            b.insert(b.end(), {'f', 'a', 'c', 't'});
            put32(b, 4);
            put32(b, static_cast<uint32_t>(frames_));
        }
        b.insert(b.end(), {'d', 'a', 't', 'a'});
        put32(b, data_size);
        return std::fwrite(b.data(), 1, b.size(), wav_) == b.size();
    }

    out_file::temp_file file_;
    const format* fmt_ = nullptr;
    bool pcm16_ = false;
    int channels_ = 2;
    uint32_t rate_ = 0;
    std::FILE* wav_ = nullptr;
    SNDFILE* snd_ = nullptr;
    std::vector<float> scratch_;
    std::vector<int16_t> pcm_;
    uint64_t frames_ = 0, clipped_ = 0;
};

}  // namespace sound_out
