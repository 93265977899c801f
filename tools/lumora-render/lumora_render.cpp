// lumora-render: runs a sound file through the plug-in's processor (the default) or the bare vocal
// engine (--engine) offline, block by block, and writes the stereo result in the format the
// output's name asks for.
//
//   lumora-render IN.wav OUT.wav [--preset KEY|NAME|UID|FILE] [parameters] [--rate R] [--block N]
//                 [--jitter] [--midi-cc T:CC:V] [--tempo BPM] [--keep-latency] [--pcm16] [--bench]
//                 [--pitch-summary]
//   lumora-render IN.wav OUT.wav --engine --preset FILE.json [--key K] [--scale S] [--strength X]
//                 [--block N] [--rate R] [--tempo BPM] [--pcm16] [--keep-latency] [--bench]
//                 [--pitch-trajectory FILE.pitch] [--pitch-log FILE.csv]
//                 [--eq-correction AMOUNT]
//
// --pitch-trajectory runs the second pass of an offline correction: the engine follows the
// take's pitch trajectory (made by lumora-analyze --capture) instead of its live pitch decision,
// and chooses notes with the trajectory in view. --pitch-log writes the pitch the engine analysed
// (time_s of the hop's start, voiced, f0_hz), one row per block that completed a hop (every hop
// when blocks are no longer than a hop).
//
// --eq-correction runs an EQ analysis pass over the input file first (a second engine with the
// same preset, statistics in mode 0), hands the engine's correction estimate to the rendering engine
// with that amount and switches the noise reduction's EQ on.
//
// The processor mode is in render_processor.cpp (built when the plug-in is). In engine mode the
// input is taken as mono (channels averaged) and, like the processor, runs the engine at the
// file's rate up to 48 kHz and at half or a quarter of it above (back up to the file's rate
// afterwards); other rates pass through (rates.h). In both modes the latency is taken off the
// output by default, so that it lines up with the input.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <string>
#include <vector>

#include "kit/denormals.h"
#include "vocoder/audio_flow.h"
#include "vocoder/cjson_util.h"
#include "vocoder/engine_api.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/pitch_trajectory.h"
#include "vocoder/preset_io.h"
#include "vocoder/resampler.h"
#include "vocoder/setup.h"
#include "eq_pass.h"
#include "out_file.h"
#include "rates.h"
#include "render_common.h"
#include "sound_out.h"
#include "wav_io.h"

namespace render_common {

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool parse_int(const std::string& s, int lo, int hi, int& out)
{
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || v < lo || v > hi)
        return false;
    out = static_cast<int>(v);
    return true;
}

bool parse_key(const std::string& s, int& out)
{
    if (parse_int(s, 0, 11, out))
        return true;
    static const char* sharps[12] = {"c", "c#", "d", "d#", "e", "f", "f#", "g", "g#", "a", "a#", "b"};
    static const char* flats[12] = {"c", "db", "d", "eb", "e", "f", "gb", "g", "ab", "a", "bb", "b"};
    const std::string k = lower(s);
    for (int i = 0; i < 12; ++i)
        if (k == sharps[i] || k == flats[i]) {
            out = i;
            return true;
        }
    return false;
}

bool parse_scale(const std::string& s, int& out)
{
    if (parse_int(s, 0, PITCH_CORRECTION_SCALE_COUNT - 1, out))
        return true;
    std::string k = lower(s);
    std::replace(k.begin(), k.end(), '-', '_');
    std::replace(k.begin(), k.end(), ' ', '_');
    for (int i = 0; i < PITCH_CORRECTION_SCALE_COUNT; ++i)
        if (k == all_scales[i].name + std::strlen("scale_") || k == all_scales[i].name) {
            out = i;
            return true;
        }
    return false;
}

std::string key_values()
{
    return "C, C#/Db, D, D#/Eb, E, F, F#/Gb, G, G#/Ab, A, A#/Bb, B or 0-11, names in any case";
}

std::string scale_values()
{
    std::string names;
    for (int i = 0; i < PITCH_CORRECTION_SCALE_COUNT; ++i)
        names += std::string(all_scales[i].name + std::strlen("scale_")) +
                 (i + 1 < PITCH_CORRECTION_SCALE_COUNT ? ", " : " ");
    return names + "or 0-" + std::to_string(PITCH_CORRECTION_SCALE_COUNT - 1) + ", names in any case";
}

namespace {

// One option's value through its parser; a refusal lists what the option takes.
bool parse_listed_arg(const char* v, int& out, bool (*parse)(const std::string&, int&), const char* what,
                      const std::string& values)
{
    if (v && parse(v, out))
        return true;
    if (v)
        std::fprintf(stderr, "unknown %s: %s (%ss: %s)\n", what, v, what, values.c_str());
    else
        std::fprintf(stderr, "--%s needs a %s (%s)\n", what, what, values.c_str());
    return false;
}

}  // namespace

bool parse_key_arg(const char* v, int& out)
{
    return parse_listed_arg(v, out, parse_key, "key", key_values());
}

bool parse_scale_arg(const char* v, int& out)
{
    return parse_listed_arg(v, out, parse_scale, "scale", scale_values());
}

bool render_rate(const std::string& in, int in_rate, int rate_option, int& rate)
{
    if (rate_option == 0 && (in_rate < kMinRate || in_rate > kMaxRate)) {
        std::fprintf(stderr, "lumora-render: %s: %d Hz; the plug-in renders at %d to %d Hz (--rate resamples)\n",
                     in.c_str(), in_rate, kMinRate, kMaxRate);
        return false;
    }
    rate = rate_option > 0 ? rate_option : in_rate;
    // In 64 bits: a damaged header may give any rate up to 2^31 − 1.
    if (int64_t{rate} > 4 * int64_t{in_rate} || int64_t{in_rate} > 4 * int64_t{rate}) {
        std::fprintf(stderr, "lumora-render: resampling from %d to %d Hz is too far (4 times at most)\n", in_rate,
                     rate);
        return false;
    }
    return true;
}

void warn_pass_through(const std::string& what, int rate)
{
    std::fprintf(stderr,
                 "lumora-render: warning: %s: the plug-in does not process %d Hz, so the input passes through "
                 "unprocessed (it processes %s; --rate resamples)\n",
                 what.c_str(), rate, rates::rule());
}

std::string files_usage()
{
    return "  IN: any file libsndfile reads. OUT: " + sound_out::extension_list() +
           ", as its name says: 32-bit float, or 16-bit\n"
           "  with --pcm16 (FLAC 24-bit; OGG and MP3 lossy); where a format holds no float samples the clipped ones\n"
           "  are counted. Rates: " + rates::rule() + ";\n"
           "  at any other rate from " + std::to_string(kMinRate) + " to " + std::to_string(kMaxRate) +
           " Hz the input passes through unprocessed, and\n"
           "  outside those a file is refused (--rate R resamples first).\n";
}

std::string written_text(const sound_out::writer& out)
{
    std::string text = out.description();
    if (out.clips())
        text += "; " + std::to_string(out.clipped()) + (out.clipped() == 1 ? " sample" : " samples") +
                " clipped at full scale";
    return text;
}

}  // namespace render_common

namespace {

using render_common::lower;
using render_common::parse_int;
using render_common::parse_key_arg;
using render_common::parse_scale_arg;

struct options {
    std::string in, out, preset;
    int key = -1;    // -1: the engine's default (C)
    int scale = -1;  // -1: the engine's default (major)
    float strength = -1.0f;
    int block = 512;
    int rate = 0;    // 0: the input's rate
    float tempo = 120.0f;
    bool pcm16 = false;
    bool keep_latency = false;
    bool bench = false;
    std::string trajectory;  // a ".pitch" sidecar for the second pass
    std::string pitch_log;   // CSV of the analysed pitch per hop
    float eq_amount = std::nanf("");  // not a number: no EQ correction
    bool help = false;
};

int usage(FILE* to = stderr)
{
    std::fprintf(to,
                 "usage: lumora-render IN.wav OUT.wav --preset FILE.json [--key K] [--scale S] [--strength X]\n"
                 "                     [--block N] [--rate R] [--tempo BPM] [--pcm16] [--keep-latency] [--bench]\n"
                 "                     [--engine] [--pitch-trajectory FILE.pitch] [--pitch-log FILE.csv]\n"
                 "                     [--eq-correction AMOUNT]\n"
                 "  K: %s\n"
                 "  S: %s\n"
                 "  X: 0-1\n"
                 "  A stereo IN: its channels are averaged.\n"
                 "%s",
                 render_common::key_values().c_str(), render_common::scale_values().c_str(),
                 render_common::files_usage().c_str());
    return to == stderr ? 2 : 0;
}

bool parse(int argc, char** argv, options& o)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& v) {
            if (i + 1 >= argc)
                return false;
            v = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--preset") {
            if (!value(o.preset))
                return false;
        } else if (a == "--key") {
            if (!parse_key_arg(i + 1 < argc ? argv[++i] : nullptr, o.key))
                return false;
        } else if (a == "--scale") {
            if (!parse_scale_arg(i + 1 < argc ? argv[++i] : nullptr, o.scale))
                return false;
        } else if (a == "--strength") {
            char* end = nullptr;
            if (!value(v) || (o.strength = std::strtof(v.c_str(), &end), *end) || !(o.strength >= 0.0f) ||
                o.strength > 1.0f) {
                std::fprintf(stderr, "strength must be 0-1: %s\n", v.c_str());
                return false;
            }
        } else if (a == "--block") {
            if (!value(v) || !parse_int(v, 1, 8192, o.block)) {
                std::fprintf(stderr, "block must be 1-8192: %s\n", v.c_str());
                return false;
            }
        } else if (a == "--rate") {
            if (!value(v) || !parse_int(v, render_common::kMinRate, render_common::kMaxRate, o.rate)) {
                std::fprintf(stderr, "--rate takes %d to %d Hz: %s\n", render_common::kMinRate,
                             render_common::kMaxRate, v.c_str());
                return false;
            }
        } else if (a == "--tempo") {
            char* end = nullptr;
            if (!value(v) || (o.tempo = std::strtof(v.c_str(), &end), *end) || !(o.tempo > 0.0f)) {
                std::fprintf(stderr, "bad tempo: %s\n", v.c_str());
                return false;
            }
        } else if (a == "--pcm16") {
            o.pcm16 = true;
        } else if (a == "--keep-latency") {
            o.keep_latency = true;
        } else if (a == "--bench") {
            o.bench = true;
        } else if (a == "--pitch-trajectory") {
            if (!value(o.trajectory))
                return false;
        } else if (a == "--pitch-log") {
            if (!value(o.pitch_log))
                return false;
        } else if (a == "--eq-correction") {
            char* end = nullptr;
            if (!value(v) || (o.eq_amount = std::strtof(v.c_str(), &end), *end) || !std::isfinite(o.eq_amount)) {
                std::fprintf(stderr, "bad EQ correction amount: %s\n", v.c_str());
                return false;
            }
        } else if (a == "--help" || a == "-h") {
            o.help = true;
            return true;
        } else if (a == "--engine") {
            // Selects this mode; see main.
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "unknown option: %s\n", a.c_str());
            return false;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2 || o.preset.empty())
        return false;
    o.in = positional[0];
    o.out = positional[1];
    return true;
}

// Whether the file holds a preset the engine takes; else the reason, in words.
bool check_preset_file(const std::string& path, std::string& why)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        why = std::string("cannot be opened (") + std::strerror(errno) + ")";
        return false;
    }
    std::string text;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    std::fclose(f);
    char json_problem[160];
    if (text.find('\0') != std::string::npos) {
        why = "not a preset: the file holds a zero byte";
        return false;
    }
    if (cjson_describe_object_problem(text.c_str(), json_problem, static_cast<int>(sizeof json_problem))) {
        why = std::string("not a preset: ") + json_problem;
        return false;
    }
    cJSON* document = cJSON_Parse(text.c_str());
    preset_problem problem{};
    const bool valid = preset_io_preset_check(document, &problem);
    cJSON_Delete(document);
    if (!valid) {
        why = std::string("the engine refuses the preset: ") + (problem.found ? problem.text : "it is not valid");
        return false;
    }
    return true;
}

// The analysis pass's engine: the rate and block with the preset loaded; null (reported) when it
// cannot be made.
engine_api_state* make_analysis_engine(const options& o, int rate)
{
    setup_builder* b = setup_builder_init();
    if (!b)
        return nullptr;
    setup_builder_set_sample_rate(b, rate);
    setup_builder_set_vector_size(b, o.block);
    setup_builder_set_overlap(b, 2);
    ::setup* s = setup_builder_build(b);
    setup_builder_free(b);
    engine_api_state* e = s ? engine_api_init(s) : nullptr;
    if (!e) {
        std::fprintf(stderr, "no engine for %d Hz with blocks of %d\n", rate, o.block);
        return nullptr;
    }
    const int loaded = engine_api_load_preset_from_file(e, o.preset.c_str());
    if (loaded != PRESET_LOADED) {
        std::fprintf(stderr, "%s: %s\n", o.preset.c_str(),
                     loaded == PRESET_INVALID ? "not a valid preset" : "cannot be read as JSON");
        engine_api_destroy(e);
        return nullptr;
    }
    return e;
}

// The analysis pass of --eq-correction, a first pass over the input file, and the hand-over of its
// estimate to the rendering engine.
bool apply_eq_correction(engine_api_state* e, const options& o, int rate, int engine_rate)
{
    engine_api_state* a = make_analysis_engine(o, engine_rate);
    if (!a)
        return false;
    wav_io::reader file;
    std::string why;
    if (!file.open(o.in, why)) {
        std::fprintf(stderr, "lumora-render: %s: %s\n", o.in.c_str(), why.c_str());
        engine_api_destroy(a);
        return false;
    }
    rates::mono_feed feed(file, rate);
    eq_pass::feeder pass(a);
    for (std::vector<float> x; feed.next(x); x.clear())
        pass.push(x.data(), x.size());
    pass.finish();
    float estimate[EQ_ANALYZER_BANDS];
    const int status = engine_api_compute_eq_correction(a, estimate);
    const int hops = eq_pass::running_analyzer(a)->total_records;
    engine_api_destroy(a);
    engine_api_set_eq_correction(e, estimate);
    engine_api_set_eq_correction_amount(e, o.eq_amount);
    engine_api_set_eq_correction_enabled(e, 1);
    std::vector<float> response(static_cast<size_t>(engine_api_get_setup(e)->fft_len / 2));
    engine_api_get_eq_correction_response_unscaled(e, response.data(), static_cast<int>(response.size()));
    const float bin_hz = engine_api_get_setup(e)->bin_hz;
    std::printf("eq correction: %s from %d hops, amount %.2f; curve", status == 0 ? "estimated" : "not enough material",
                hops, static_cast<double>(engine_api_get_eq_correction_amount(e)));
    for (float hz : {250.0f, 1000.0f, 3000.0f, 6000.0f}) {
        const size_t k = std::min(response.size() - 1, static_cast<size_t>(std::lround(hz / bin_hz)));
        std::printf(" %.4g dB at %g Hz%s", static_cast<double>(response[k] * o.eq_amount), static_cast<double>(hz),
                    hz < 6000.0f ? "," : "\n");
    }
    return true;
}

}  // namespace

// The bare engine over a sound file, its channels averaged (the --engine mode).
int engine_main(int argc, char** argv)
{
    options o;
    if (!parse(argc, argv, o))
        return usage();
    if (o.help)
        return usage(stdout);

    // Before anything is read: an output that is one of the inputs would destroy it.
    std::string why;
    if (!out_file::check_distinct({{"the input", o.in}, {"the preset", o.preset}, {"--pitch-trajectory", o.trajectory}},
                                  {{"the output", o.out}, {"--pitch-log", o.pitch_log}}, why)) {
        std::fprintf(stderr, "lumora-render: %s\n", why.c_str());
        return 1;
    }

    wav_io::reader file;
    if (!file.open(o.in, why)) {
        std::fprintf(stderr, "lumora-render: %s: %s\n", o.in.c_str(), why.c_str());
        return 1;
    }
    wav_io::print_warnings("lumora-render", o.in, file.header_warnings());
    const int in_rate = file.rate();
    int rate = 0;
    if (!render_common::render_rate(o.in, in_rate, o.rate, rate))
        return 1;
    const int d = rates::decimation(rate);
    const int engine_rate = d > 0 ? rate / d : 0;

    // The preset first, so that a refusal says why: the JSON reader's or the validator's reason.
    if (!check_preset_file(o.preset, why)) {
        std::fprintf(stderr, "lumora-render: %s: %s\n", o.preset.c_str(), why.c_str());
        return 1;
    }

    // The outputs open before rendering, so that what keeps them from being written is said now.
    const auto expected = static_cast<uint64_t>(std::llround(static_cast<double>(file.frames()) * rate / in_rate));
    sound_out::writer out;
    if (!out.open(o.out, rate, 2, o.pcm16, expected, why)) {
        std::fprintf(stderr, "lumora-render: %s: %s\n", o.out.c_str(), why.c_str());
        return 1;
    }
    out_file::temp_file log_file;
    FILE* pitch_log = nullptr;
    why.clear();
    if (!o.pitch_log.empty()) {
        if (log_file.open(o.pitch_log, why))
            pitch_log = fdopen(log_file.take_fd(), "w");
        if (!pitch_log) {
            std::fprintf(stderr, "lumora-render: %s: %s\n", o.pitch_log.c_str(),
                         why.empty() ? std::strerror(errno) : why.c_str());
            return 1;
        }
        std::fprintf(pitch_log, "time_s,voiced,f0_hz\n");
    }

    engine_api_state* e = nullptr;
    pitch_trajectory* trajectory = nullptr;
    if (d == 0) {
        render_common::warn_pass_through(o.rate ? "--rate" : o.in, rate);
    } else {
        setup_builder* b = setup_builder_init();
        if (!b)
            return 1;
        setup_builder_set_sample_rate(b, engine_rate);
        setup_builder_set_vector_size(b, o.block);
        setup_builder_set_overlap(b, 2);
        ::setup* s = setup_builder_build(b);
        setup_builder_free(b);
        e = s ? engine_api_init(s) : nullptr;
        if (!e) {
            std::fprintf(stderr, "no engine for %d Hz with blocks of %d\n", engine_rate, o.block);
            return 1;
        }
        const int loaded = engine_api_load_preset_from_file(e, o.preset.c_str());
        if (loaded != PRESET_LOADED) {
            std::fprintf(stderr, "lumora-render: %s: the engine refused the preset\n", o.preset.c_str());
            engine_api_destroy(e);
            return 1;
        }
        if (std::isfinite(o.eq_amount) && !apply_eq_correction(e, o, rate, engine_rate)) {
            engine_api_destroy(e);
            return 1;
        }
        if (o.key >= 0)
            engine_api_set_key(e, &all_keys[o.key]);
        if (o.scale >= 0)
            engine_api_set_scale(e, &all_scales[o.scale]);
        if (o.strength >= 0.0f)
            engine_api_set_pitch_correction_strength(e, o.strength);
        engine_api_set_tempo(e, o.tempo);
        engine_api_set_use_internal_sequencer(e, 1);
        if (!o.trajectory.empty()) {
            trajectory = pitch_trajectory_load(o.trajectory.c_str());
            if (!trajectory) {
                std::fprintf(stderr, "%s: not a pitch trajectory (.pitch) file\n", o.trajectory.c_str());
                engine_api_destroy(e);
                return 1;
            }
            engine_api_set_pitch_trajectory(e, trajectory);
        }
    }

    const int latency = e ? engine_api_get_latency_samples(e) : 0;
    const size_t tail = o.keep_latency ? 0 : static_cast<size_t>(latency);
    rates::mono_feed feed(file, rate);
    // Above 48 kHz the engine runs at half or a quarter rate; its output comes back up to the file's.
    std::unique_ptr<rates::resampler_stream> up[2];
    if (d > 1)
        for (auto& u : up)
            u = std::make_unique<rates::resampler_stream>(engine_rate, rate);
    if (!feed.ok() || (d > 1 && (!up[0]->ok() || !up[1]->ok()))) {
        std::fprintf(stderr, "lumora-render: out of memory\n");
        engine_api_destroy(e);
        return 1;
    }

    kit::set_no_denormals_for_thread();
    const std::clock_t c0 = std::clock();
    int result = 0;
    int64_t logged = -1;
    std::vector<float> pending, left(static_cast<size_t>(o.block)), right(static_cast<size_t>(o.block));
    std::vector<float> out_left, out_right, interleaved;
    size_t start = 0, frames = 0, written = 0;
    bool more = true, wrote_all = true;
    // What the engine gives, its latency taken off, back at the file's rate and no longer than the input.
    auto emit = [&](const float* l, const float* r, size_t n, bool last) {
        out_left.clear();
        out_right.clear();
        if (d > 1) {
            up[0]->push(l, n, out_left);
            up[1]->push(r, n, out_right);
            if (last) {
                up[0]->finish(out_left);
                up[1]->finish(out_right);
            }
        } else {
            out_left.assign(l, l + n);
            out_right.assign(r, r + n);
        }
        const uint64_t limit = feed.frames_at_rate();
        const size_t m = std::min<size_t>(out_left.size(), limit > written ? limit - written : 0);
        interleaved.resize(2 * m);
        for (size_t i = 0; i < m; ++i) {
            interleaved[2 * i] = out_left[i];
            interleaved[2 * i + 1] = out_right[i];
        }
        wrote_all = out.write(interleaved.data(), m) && wrote_all;
        written += m;
    };
    for (size_t pos = 0; result == 0;) {
        while (more && pending.size() - start < static_cast<size_t>(o.block)) {
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(start));
            start = 0;
            more = feed.next(pending);
        }
        const size_t total = more ? SIZE_MAX : frames + (pending.size() - start) + tail;
        if (pos >= total)
            break;
        const size_t n = std::min<size_t>(static_cast<size_t>(o.block), total - pos);
        const size_t real = std::min(n, pending.size() - start);
        pending.resize(std::max(pending.size(), start + n), 0.0f);  // the latency's silence after the input
        float* in = pending.data() + start;
        if (!e) {
            emit(in, in, real, false);
        } else {
            result = engine_api_process(e, in, left.data(), right.data(), static_cast<int>(n));
            const analysis_summary* hop = engine_api_get_analysis_summary(e);
            if (pitch_log && hop && e->flow->hop_counter > 0 && hop->position != logged) {
                logged = hop->position;
                std::fprintf(pitch_log, "%.6f,%d,%.3f\n", static_cast<double>(hop->position) / engine_rate,
                             hop->voiced, hop->voiced ? static_cast<double>(hop->f0) : 0.0);
            }
            const size_t skip = pos < tail ? std::min(tail - pos, n) : 0;
            emit(left.data() + skip, right.data() + skip, n - skip, pos + n >= total);
        }
        frames += real;
        start += n;
        pos += n;
    }
    const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    wav_io::print_warnings("lumora-render", o.in, file.read_warnings());
    if (pitch_log && (std::fclose(pitch_log) != 0 || !log_file.commit(why)))
        std::fprintf(stderr, "%s: cannot write\n", o.pitch_log.c_str());
    if (result != 0)
        std::fprintf(stderr, "lumora-render: the engine stopped with code %d\n", result);

    const double seconds = static_cast<double>(feed.frames_at_rate()) / rate;
    std::printf("mode: engine (%s)\n", file.channels() == 1 ? "mono input" : "its channels averaged");
    if (e) {
        engine_api_diagnostics diagnostics;
        engine_api_get_diagnostics(e, &diagnostics);
        if (diagnostics.pitch_grid_clamps > 0)
            std::fprintf(stderr,
                         "lumora-render: warning: the preset's harmony took a voice past the pitch grid %u times (grid "
                         "index %d); the voice was held at the grid's end\n",
                         diagnostics.pitch_grid_clamps, diagnostics.pitch_grid_clamp_index);
        std::printf("latency: %d samples (%.3f ms)%s\n", latency, 1000.0 * engine_api_get_latency_seconds(e),
                    o.keep_latency ? ", kept in the output" : ", taken off the output");
        std::printf("rendered: %.3f s at %d Hz%s, blocks of %d, key %s, scale %s, strength %.2f\n", seconds, rate,
                    d > 1 ? (" (the engine at " + std::to_string(engine_rate) + " Hz, 1/" + std::to_string(d) + ")").c_str()
                          : "",
                    o.block, all_keys[engine_api_get_key(e)].name + std::strlen("key_"),
                    engine_api_get_scale(e)->name + std::strlen("scale_"), engine_api_get_pitch_correction_strength(e));
    } else {
        std::printf("rendered: %.3f s at %d Hz (engine none: passed through unprocessed, the plug-in does not "
                    "process this rate)\n",
                    seconds, rate);
    }
    if (trajectory)
        std::printf("pitch trajectory: %s (%u frames, %u Hz, hop %u)\n", o.trajectory.c_str(), trajectory->frame_count,
                    trajectory->sample_rate, trajectory->hop_size);
    if (o.bench)
        std::printf("cpu: %.4f s per second of audio\n", seconds > 0.0 ? cpu / seconds : 0.0);
    if (e)
        engine_api_destroy(e);
    pitch_trajectory_destroy(trajectory);

    if (!wrote_all || !out.commit(why)) {
        std::fprintf(stderr, "lumora-render: %s: %s\n", o.out.c_str(),
                     wrote_all ? why.c_str() : "could not be written completely");
        return 1;
    }
    std::printf("wrote: %s (stereo, %s)\n", o.out.c_str(), render_common::written_text(out).c_str());
    return result == 0 ? 0 : 1;
}

#ifdef LUMORA_RENDER_PROCESSOR
int processor_main(int argc, char** argv);
#endif

int main(int argc, char** argv)
{
#ifdef LUMORA_RENDER_PROCESSOR
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--engine") == 0)
            return engine_main(argc, argv);
    return processor_main(argc, argv);
#else
    // Built without the plug-in (engine-only build): the engine is the only mode.
    return engine_main(argc, argv);
#endif
}
