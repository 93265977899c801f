// lumora-render's default mode: the plug-in's processor, driven as a host drives it (prepare,
// then blocks of audio with MIDI and a play head), over a mono or stereo WAV file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "FactoryCatalog.h"
#include "PluginProcessor.h"
#include "PresetCheck.h"
#include "StarterPresets.h"
#include "VocalEngine.h"
#include "kit/denormals.h"
#include "render_common.h"
#include "vocoder/engine_api.h"
#include "wav_io.h"

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
using render_common::lower;

// The host rates lumora-render drives the processor at.
constexpr int minRate = 8000;
constexpr int maxRate = 384000;

struct MidiCc
{
    double seconds;
    int controller;
    int value;
};

struct ParamValue
{
    std::string id;
    float value;
};

struct Options
{
    std::string in, out;
    std::string preset = "hard_tune";
    std::vector<ParamValue> params;
    int rate = 0; // 0: the input's rate
    int block = 512;
    bool jitter = false;
    unsigned seed = 1;
    std::vector<MidiCc> midi;
    double tempo = 0.0; // 0: no play head
    bool keepLatency = false;
    bool pcm16 = false;
    bool bench = false;
    bool pitchSummary = false;
    double presetAt = -1.0; // < 0: no preset change
    std::string presetAfter;
};

int usage()
{
    std::fprintf (stderr,
                  "usage: lumora-render IN.wav OUT.wav [--preset KEY|NAME|UID|FILE] [--key K] [--scale S] [--strength X]\n"
                  "                     [--speed X] [--output DB] [--bypass fx,comp,eq,echo,reverb|all] [--param ID=V]\n"
                  "                     [--rate R] [--block N] [--jitter] [--seed N] [--midi-cc T:CC:V] [--tempo BPM]\n"
                  "                     [--keep-latency] [--pcm16] [--bench] [--pitch-summary] [--preset-at T:PRESET]\n"
                  "       lumora-render IN.wav OUT.wav --engine --preset FILE.json ...   (the bare engine)\n"
                  "  --preset: a starter key (hard_tune, ...), a starter or factory preset's name (\"Hard Tune\", ...),\n"
                  "            a factory uid or a preset file; default hard_tune\n"
                  "  K: %s\n"
                  "  S: %s\n"
                  "  --jitter: random block lengths from 1 to N; --midi-cc: controller CC set to V at T seconds\n"
                  "  (102 key, 103 scale); --preset-at: PRESET handed over at the first block from T seconds on,\n"
                  "  as the window loads one\n",
                  render_common::key_values().c_str(), render_common::scale_values().c_str());
    return 2;
}

bool parseFloat (const std::string& s, float& out)
{
    char* end = nullptr;
    out = std::strtof (s.c_str(), &end);
    return ! s.empty() && *end == 0 && std::isfinite (out);
}

bool parse (int argc, char** argv, Options& o)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        std::string v;
        auto value = [&] {
            if (i + 1 >= argc)
                return false;
            v = argv[++i];
            return true;
        };
        auto fail = [&] (const char* what) {
            std::fprintf (stderr, "%s: %s\n", what, v.c_str());
            return false;
        };
        float f = 0.0f;
        int n = 0;
        if (a == "--preset")
        {
            if (! value())
                return false;
            o.preset = v;
        }
        else if (a == "--key")
        {
            if (! render_common::parse_key_arg (value() ? v.c_str() : nullptr, n))
                return false;
            o.params.push_back ({ "key", static_cast<float> (n) });
        }
        else if (a == "--scale")
        {
            if (! render_common::parse_scale_arg (value() ? v.c_str() : nullptr, n))
                return false;
            o.params.push_back ({ "scale", static_cast<float> (n) });
        }
        else if (a == "--strength" || a == "--speed")
        {
            if (! value() || ! parseFloat (v, f) || f < 0.0f || f > 1.0f)
                return fail ("strength and speed must be 0-1");
            o.params.push_back ({ a.substr (2), f });
        }
        else if (a == "--output")
        {
            if (! value() || ! parseFloat (v, f))
                return fail ("bad output level");
            o.params.push_back ({ "output", f });
        }
        else if (a == "--bypass")
        {
            if (! value())
                return false;
            const juce::StringArray modules = juce::StringArray::fromTokens (juce::String (v), ",", "");
            for (const auto& m : modules)
            {
                const auto name = m.trim().toLowerCase();
                bool known = false;
                for (const char* id : Lumora::ParamIDs::bypass)
                    if (name == "all" || ("bypass_" + name) == id)
                    {
                        o.params.push_back ({ id, 1.0f });
                        known = true;
                    }
                if (! known)
                    return fail ("unknown module (fx, comp, eq, echo, reverb or all)");
            }
        }
        else if (a == "--param")
        {
            if (! value())
                return false;
            const auto eq = v.find ('=');
            if (eq == std::string::npos || ! parseFloat (v.substr (eq + 1), f))
                return fail ("--param takes ID=VALUE");
            o.params.push_back ({ v.substr (0, eq), f });
        }
        else if (a == "--rate")
        {
            if (! value() || ! render_common::parse_int (v, minRate, maxRate, o.rate))
                return fail ("--rate takes 8000 to 384000 Hz");
        }
        else if (a == "--block")
        {
            if (! value() || ! render_common::parse_int (v, 1, 65536, o.block))
                return fail ("block must be 1-65536");
        }
        else if (a == "--jitter")
        {
            o.jitter = true;
        }
        else if (a == "--seed")
        {
            if (! value() || ! render_common::parse_int (v, 0, 1 << 30, n))
                return fail ("bad seed");
            o.seed = static_cast<unsigned> (n);
        }
        else if (a == "--midi-cc")
        {
            if (! value())
                return false;
            MidiCc cc {};
            char extra = 0;
            if (std::sscanf (v.c_str(), "%lf:%d:%d%c", &cc.seconds, &cc.controller, &cc.value, &extra) != 3
                || ! (cc.seconds >= 0.0 && cc.seconds <= 1.0e9) || cc.controller < 0 || cc.controller > 127 || cc.value < 0 || cc.value > 127)
                return fail ("--midi-cc takes SECONDS:CONTROLLER:VALUE");
            o.midi.push_back (cc);
        }
        else if (a == "--preset-at")
        {
            if (! value())
                return false;
            const auto colon = v.find (':');
            char* end = nullptr;
            const double t = colon == std::string::npos ? -1.0 : std::strtod (v.c_str(), &end);
            if (colon == std::string::npos || end != v.c_str() + colon || ! (t >= 0.0 && t <= 1.0e9) || colon + 1 == v.size())
                return fail ("--preset-at takes SECONDS:PRESET");
            o.presetAt = t;
            o.presetAfter = v.substr (colon + 1);
        }
        else if (a == "--tempo")
        {
            if (! value() || ! parseFloat (v, f) || f <= 0.0f)
                return fail ("bad tempo");
            o.tempo = f;
        }
        else if (a == "--keep-latency")
        {
            o.keepLatency = true;
        }
        else if (a == "--pcm16")
        {
            o.pcm16 = true;
        }
        else if (a == "--bench")
        {
            o.bench = true;
        }
        else if (a == "--pitch-summary")
        {
            o.pitchSummary = true;
        }
        else if (! a.empty() && a[0] == '-')
        {
            std::fprintf (stderr, "unknown option: %s\n", a.c_str());
            return false;
        }
        else
        {
            positional.push_back (a);
        }
    }
    if (positional.size() != 2)
        return false;
    o.in = positional[0];
    o.out = positional[1];
    return true;
}

// A starter key or name, a factory uid, or a preset file (chain presets resolved).
bool resolvePreset (const std::string& what, Lumora::PresetRecord& record, std::string& why)
{
    const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (what));
    if (file.existsAsFile())
    {
        const auto text = Lumora::FactoryCatalog::resolveChain (file.loadFileAsString());
        const auto check = Lumora::checkPreset (text);
        if (! check.isOk())
        {
            auto reason = check.status == Lumora::PresetCheck::Status::newerEngine
                            ? juce::String ("written for a newer engine (engineVersion ") + juce::String (check.engineVersion)
                                  + ", this one reads up to " + juce::String (Lumora::supportedEngineVersion) + ")"
                            : check.message;
            if (check.detail.isNotEmpty())
                reason << ": " << check.detail;
            why = reason.toStdString();
            return false;
        }
        record.id = "opened/" + file.getFullPathName();
        record.name = file.getFileNameWithoutExtension();
        record.source = Lumora::PresetRecord::file;
        record.file_path = file.getFullPathName();
        record.data = text;
        return true;
    }
    const auto wanted = juce::String (what).trim();
    for (const auto& s : Lumora::StarterPresets::all())
        if (s.id == "starter/" + wanted || s.name.equalsIgnoreCase (wanted))
        {
            record = s;
            return true;
        }
    for (const auto& f : Lumora::FactoryCatalog::packPresets())
        if (f.id == "factory/" + wanted || f.name.equalsIgnoreCase (wanted))
        {
            record = f;
            return true;
        }
    why = "not a file, starter preset or factory preset (starter keys: hard_tune, natural_tune, big_chorus, "
          "super_vocoder, clean)";
    return false;
}

struct RenderPlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setBpm (bpm);
        info.setPpqPosition (static_cast<double> (samples) / rate * bpm / 60.0);
        info.setTimeInSamples (samples);
        return info;
    }
    double bpm = 120.0;
    double rate = 44100.0;
    int64_t samples = 0;
};

void pumpMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
}

// The engine's detected pitch of each 256-sample block, as MIDI note numbers (voiced blocks only),
// for a one-line before/after summary. Empty when no engine runs at a rate within reach.
std::vector<float> pitchTrack (const std::vector<float>& x, int rate)
{
    int r = rate;
    std::vector<float> y = x;
    if (r > 48000)
    {
        const int target = r % 44100 == 0 ? 44100 : 48000;
        if (r > 4 * target)
            return {};
        y = render_common::resample (x, r, target);
        r = target;
    }
    auto engine = Lumora::VocalEngine::create (r, 256);
    if (engine == nullptr)
        return {};
    const auto& clean = Lumora::StarterPresets::all().back();
    engine->loadPreset (clean.data);
    std::vector<float> in (256), l (256), rr (256), track;
    for (size_t pos = 0; pos + 256 <= y.size(); pos += 256)
    {
        std::copy (y.begin() + static_cast<long> (pos), y.begin() + static_cast<long> (pos) + 256, in.begin());
        engine_api_process (engine->engine.get(), in.data(), l.data(), rr.data(), 256);
        const float midi = engine_api_get_pitch_in_midi (engine->engine.get());
        if (midi > 0.0f && std::isfinite (midi))
            track.push_back (midi);
    }
    return track;
}

// Hands a preset over as the window does: prepared on the loader thread, published from the message
// thread, taken over by the audio thread at its next block. Waits for the publication so that
// the block it lands on does not depend on the machine's speed.
bool handOver (Lumora::LumoraProcessor& p, const Lumora::PresetRecord& record)
{
    p.prepareLoad (record, Lumora::LumoraProcessor::LoadMode::applyDefaults);
    const auto start = juce::Time::getMillisecondCounter();
    while (! p.hasDefaults.load())
    {
        if (juce::Time::getMillisecondCounter() - start > 30000)
            return false;
        juce::Thread::sleep (1);
        pumpMessages();
    }
    return true;
}

std::string describePitch (const std::vector<float>& track)
{
    if (track.empty())
        return "no pitch detected";
    double off = 0.0;
    int close = 0;
    for (const float m : track)
    {
        const double cents = 100.0 * std::abs (m - std::round (m));
        off += cents;
        close += cents <= 10.0 ? 1 : 0;
    }
    char text[160];
    std::snprintf (text, sizeof (text), "%.1f cents off the nearest note on average, %.0f%% within 10 cents (%zu blocks)",
                   off / static_cast<double> (track.size()), 100.0 * close / static_cast<double> (track.size()),
                   track.size());
    return text;
}
} // namespace

int processor_main (int argc, char** argv)
{
    Options o;
    if (! parse (argc, argv, o))
        return usage();

    std::vector<std::vector<float>> channels;
    int inRate = 0;
    std::string why;
    std::vector<std::string> warnings;
    if (! wav_io::read_channels (o.in, channels, inRate, why, &warnings))
    {
        std::fprintf (stderr, "lumora-render: %s: %s\n", o.in.c_str(), why.c_str());
        return 1;
    }
    wav_io::print_warnings ("lumora-render", o.in, warnings);
    if (channels.size() > 2)
    {
        std::fprintf (stderr, "lumora-render: %s: %zu channels; the plug-in takes mono or stereo\n", o.in.c_str(),
                      channels.size());
        return 1;
    }
    if (o.rate == 0 && (inRate < minRate || inRate > maxRate))
    {
        std::fprintf (stderr, "lumora-render: %s: %d Hz; the plug-in renders at %d to %d Hz (--rate resamples)\n",
                      o.in.c_str(), inRate, minRate, maxRate);
        return 1;
    }
    const int rate = o.rate > 0 ? o.rate : inRate;
    if (rate != inRate)
    {
        // In 64 bits: a damaged header may give any rate up to 2^31 − 1.
        if (static_cast<int64_t> (rate) > 4 * static_cast<int64_t> (inRate)
            || static_cast<int64_t> (inRate) > 4 * static_cast<int64_t> (rate))
        {
            std::fprintf (stderr, "lumora-render: resampling from %d to %d Hz is too far (4 times at most)\n", inRate,
                          rate);
            return 1;
        }
        for (auto& c : channels)
            c = render_common::resample (c, inRate, rate);
    }
    const bool mono = channels.size() == 1;

    const juce::ScopedJuceInitialiser_GUI juceRunning;
    Lumora::PresetRecord record;
    if (! resolvePreset (o.preset, record, why))
    {
        std::fprintf (stderr, "lumora-render: %s: %s\n", o.preset.c_str(), why.c_str());
        return 1;
    }

    Lumora::PresetRecord nextRecord;
    if (o.presetAt >= 0.0 && ! resolvePreset (o.presetAfter, nextRecord, why))
    {
        std::fprintf (stderr, "lumora-render: %s: %s\n", o.presetAfter.c_str(), why.c_str());
        return 1;
    }

    auto processor = std::make_unique<Lumora::LumoraProcessor>();
    auto& p = *processor;
    if (mono)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::mono());
        layout.outputBuses.add (juce::AudioChannelSet::stereo());
        p.setBusesLayout (layout);
    }
    p.prepareLoad (record, Lumora::LumoraProcessor::LoadMode::applyDefaults);
    p.prepareToPlay (rate, o.block);
    pumpMessages(); // the preset's defaults reach the parameters
    for (const auto& pv : o.params)
    {
        if (p.parameters.getParameter (pv.id) == nullptr)
        {
            std::fprintf (stderr, "unknown parameter: %s\n", pv.id.c_str());
            return 1;
        }
        p.parameters.set (pv.id, pv.value);
    }
    RenderPlayHead head;
    head.rate = rate;
    if (o.tempo > 0.0)
    {
        head.bpm = o.tempo;
        p.setPlayHead (&head);
    }

    const int latency = p.getLatencySamples();
    const size_t frames = channels[0].size();
    const size_t total = frames + (o.keepLatency ? 0u : static_cast<size_t> (latency));
    std::vector<float> left (total, 0.0f), right (total, 0.0f);
    std::mt19937 rng (o.seed);
    std::uniform_int_distribution<int> lengths (1, o.block);
    juce::AudioBuffer<float> buffer (2, o.jitter ? o.block : o.block);
    juce::MidiBuffer midi;
    std::vector<std::pair<int64_t, MidiCc>> events;
    for (const auto& cc : o.midi)
        events.emplace_back (static_cast<int64_t> (std::llround (cc.seconds * rate)), cc);
    std::sort (events.begin(), events.end(), [] (auto& a, auto& b) { return a.first < b.first; });
    size_t nextEvent = 0;
    const double changeAt = o.presetAt >= 0.0 ? std::ceil (o.presetAt * rate) : -1.0;
    int64_t changedAt = -1;

    kit::set_no_denormals_for_thread();
    // CPU time of the whole loop: reading the process clock costs a system call (over a microsecond
    // on some machines), which timed around every block would count in the processor's figure. The
    // loop's own copies in and out are what a host does too.
    const std::clock_t c0 = std::clock();
    for (size_t pos = 0; pos < total;)
    {
        const int n = static_cast<int> (std::min<size_t> (static_cast<size_t> (o.jitter ? lengths (rng) : o.block), total - pos));
        buffer.setSize (2, n, false, false, true);
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto& src = channels[mono ? 0 : static_cast<size_t> (ch)];
            float* dst = buffer.getWritePointer (ch);
            for (int i = 0; i < n; ++i)
                dst[i] = pos + static_cast<size_t> (i) < frames ? src[pos + static_cast<size_t> (i)] : 0.0f;
        }
        midi.clear();
        while (nextEvent < events.size() && events[nextEvent].first < static_cast<int64_t> (pos) + n)
        {
            const auto& e = events[nextEvent++];
            midi.addEvent (juce::MidiMessage::controllerEvent (1, e.second.controller, e.second.value),
                           static_cast<int> (std::max<int64_t> (0, e.first - static_cast<int64_t> (pos))));
        }
        head.samples = static_cast<int64_t> (pos);
        if (changeAt >= 0.0 && changedAt < 0 && static_cast<double> (pos) >= changeAt)
        {
            if (! handOver (p, nextRecord))
            {
                std::fprintf (stderr, "lumora-render: %s: the processor did not take the preset\n", o.presetAfter.c_str());
                return 1;
            }
            changedAt = static_cast<int64_t> (pos);
        }
        p.processBlock (buffer, midi);
        std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + n, left.begin() + static_cast<long> (pos));
        std::copy (buffer.getReadPointer (1), buffer.getReadPointer (1) + n, right.begin() + static_cast<long> (pos));
        pos += static_cast<size_t> (n);
    }
    const double cpu = static_cast<double> (std::clock() - c0) / CLOCKS_PER_SEC;
    // What the host would hear of from the message thread: MIDI key and scale, and the engine's
    // audio-thread findings.
    p.publishMidiChanges();
    p.reportAudioThreadDiagnostics();

    const size_t tail = o.keepLatency ? 0u : static_cast<size_t> (latency);
    left.erase (left.begin(), left.begin() + static_cast<long> (tail));
    right.erase (right.begin(), right.begin() + static_cast<long> (tail));

    size_t nonFinite = 0;
    for (size_t i = 0; i < left.size(); ++i)
        nonFinite += (std::isfinite (left[i]) && std::isfinite (right[i])) ? 0 : 1;

    const double seconds = static_cast<double> (frames) / rate;
    const auto engineRate = p.audio.engineRate;
    std::printf ("mode: processor (%s input), preset \"%s\" (%s)\n", mono ? "mono" : "stereo",
                 record.name.toRawUTF8(), record.id.toRawUTF8());
    std::printf ("latency: %d samples (%.3f ms)%s\n", latency, 1000.0 * latency / rate,
                 o.keepLatency ? ", kept in the output" : ", taken off the output");
    std::printf ("rendered: %.3f s at %d Hz (engine %s), blocks of %s%d, key %s, scale %d, strength %.2f, "
                 "speed %.2f, output %.1f dB\n",
                 seconds, rate,
                 engineRate > 0 && p.audio.engine != nullptr
                     ? (std::to_string (engineRate) + " Hz, 1/" + std::to_string (p.audio.decimation)).c_str()
                     : "none: pass-through",
                 o.jitter ? "1 to " : "", o.block,
                 p.parameters.getParameter ("key")->getCurrentValueAsText().toRawUTF8(),
                 static_cast<int> (p.raw.scale->load()), p.raw.strength->load(), p.raw.speed->load(),
                 p.raw.output->load());
    if (changedAt >= 0)
        std::printf ("preset change: \"%s\" (%s) taken over at the block from sample %lld (%.4f s)\n",
                     nextRecord.name.toRawUTF8(), nextRecord.id.toRawUTF8(), static_cast<long long> (changedAt),
                     static_cast<double> (changedAt) / rate);
    else if (o.presetAt >= 0.0)
        std::printf ("preset change: none, the render ends before %.4f s\n", o.presetAt);
    if (nonFinite > 0)
        std::printf ("warning: %zu output frames are not finite\n", nonFinite);
    if (o.bench)
        std::printf ("cpu: %.4f s per second of audio (%.1fx real time)\n", seconds > 0.0 ? cpu / seconds : 0.0,
                     cpu > 0.0 ? seconds / cpu : 0.0);
    if (o.pitchSummary)
    {
        std::vector<float> monoIn (frames, 0.0f);
        for (size_t i = 0; i < frames; ++i)
            monoIn[i] = mono ? channels[0][i] : 0.5f * (channels[0][i] + channels[1][i]);
        // Measured by the engine's own detector, the one that drives the correction: a fault of
        // the detector cannot show here. The set-up's main job adds Praat's figure beside it.
        std::printf ("pitch (the engine's own detector, which also drives the correction): before %s; after %s\n",
                     describePitch (pitchTrack (monoIn, rate)).c_str(), describePitch (pitchTrack (left, rate)).c_str());
    }
    p.setPlayHead (nullptr);
    processor.reset();

    if (! wav_io::write_stereo (o.out, left, right, rate, o.pcm16, why))
    {
        std::fprintf (stderr, "lumora-render: %s: %s\n", o.out.c_str(), why.c_str());
        return 1;
    }
    std::printf ("wrote: %s (stereo, %s)\n", o.out.c_str(), o.pcm16 ? "16-bit" : "32-bit float");
    return nonFinite == 0 ? 0 : 1;
}
