// lumora-render's default mode: the plug-in's processor, driven as a host drives it (prepare,
// then blocks of audio with MIDI and a play head), over a mono or stereo sound file read and
// written block by block.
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
#include "JsonGuard.h"
#include "PluginProcessor.h"
#include "PresetCheck.h"
#include "StarterPresets.h"
#include "VocalEngine.h"
#include "kit/denormals.h"
#include "out_file.h"
#include "rates.h"
#include "render_common.h"
#include "sound_out.h"
#include "vocoder/engine_api.h"
#include "wav_io.h"

namespace juce
{
// Declared by hand so that pumpMessages can call it. The namespace, name and parameter have to
// match JUCE's definition, or the program does not link.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
using render_common::lower;

// A controller change as given to --midi-cc. The time counts from the first input sample and
// becomes a sample position only once the rendering rate is known: 0.5 s at 48000 Hz is sample
// 24000.
struct MidiCc
{
    double seconds;
    int controller;
    int value;
};

// A parameter to set over the preset. parse does not check the id, since the parameters exist only
// once the processor does; processor_main looks it up and ends the run on an unknown one.
struct ParamValue
{
    std::string id;
    float value;
};

// What the command line asks for; the values here stand for options not given. A repeated option
// overwrites its earlier value, while params and midi collect their entries in command-line order.
struct Options
{
    std::string in, out;
    std::string preset = "hard_tune";
    std::vector<ParamValue> params;
    int rate = 0; // 0: the input's rate
    // The longest block: the processor is prepared for it and the buffer is allocated for it. With
    // --jitter it is the upper bound of the random lengths.
    int block = 512;
    bool jitter = false;
    unsigned seed = 1;
    std::vector<MidiCc> midi;
    double tempo = 0.0; // 0: no play head
    bool keepLatency = false;
    bool pcm16 = false;
    bool bench = false;
    bool pitchSummary = false;
    bool help = false;
    // Zero is a valid time, a change at the very first block, so none has to be a negative value.
    double presetAt = -1.0; // < 0: no preset change
    std::string presetAfter;
};

// Returns the exit code that goes with the stream: 2 on standard error for a bad command line, 0
// on standard output when help was asked for.
int usage (FILE* to = stderr)
{
    std::fprintf (to,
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
                  "  as the window loads one\n"
                  "  A stereo IN: only its first channel is processed, as the plug-in does.\n"
                  "%s",
                  render_common::key_values().c_str(), render_common::scale_values().c_str(),
                  render_common::files_usage().c_str());
    return to == stderr ? 2 : 0;
}

// Takes the text only if the number uses it up: "0.5x" stops at the x and is refused, as are
// "inf", "nan" and a value that overflows to infinity. Empty text needs its own test, because
// there the end pointer already stands on the terminator. out is written even on false.
bool parseFloat (const std::string& s, float& out)
{
    char* end = nullptr;
    out = std::strtof (s.c_str(), &end);
    return ! s.empty() && *end == 0 && std::isfinite (out);
}

// Returns false when the command line can't be used, and the caller then prints the usage. With
// --help it returns true at once, with in and out possibly still empty, so the caller has to test
// help before using them.
bool parse (int argc, char** argv, Options& o)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        std::string v;
        // Moves i onto the value so that the loop does not read it again as an option. It takes
        // whatever comes next, even text with a leading minus, which lets "--output -6" work.
        auto value = [&] {
            if (i + 1 >= argc)
                return false;
            v = argv[++i];
            return true;
        };
        // Returns false so that a branch can report and leave in one statement. The text after the
        // colon is empty when the option had no value.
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
            // Dropping the two dashes leaves the parameter id: "--speed" sets "speed".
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
                // No break after a match, because "all" has to match each entry of the list. A
                // single name matches with its prefix put on: "eq" is compared as "bypass_eq".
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
            // Splits at the first equals sign: "key=3" gives the id "key" and the value 3.
            const auto eq = v.find ('=');
            if (eq == std::string::npos || ! parseFloat (v.substr (eq + 1), f))
                return fail ("--param takes ID=VALUE");
            o.params.push_back ({ v.substr (0, eq), f });
        }
        else if (a == "--rate")
        {
            // The message spells out kMinRate and kMaxRate as text, so it has to change along with
            // them.
            if (! value() || ! render_common::parse_int (v, render_common::kMinRate, render_common::kMaxRate, o.rate))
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
            // The trailing %c converts only if something follows the third number, so "1.5:102:7x"
            // gives 4 conversions instead of 3 and is refused. The negated range test also refuses
            // NaN, which fails both comparisons. The limit of 1.0e9 seconds keeps the later
            // product with the rate, at most 3.84e14, well inside an int64_t.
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
            // The number has to end exactly at the first colon: in "12.5:hard_tune" both are at
            // index 4. What follows is the preset as it stands, so a path with a colon of its own
            // still works. An empty preset is refused.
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
        else if (a == "--help" || a == "-h")
        {
            // Leaves at once, so the two file names are not asked for and arguments after --help
            // are not looked at.
            o.help = true;
            return true;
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
    // A file is looked for first, so one in the working directory named like a starter key takes
    // precedence over that starter. An absolute path works too, as getChildFile then ignores the
    // directory. On false, why holds the reason for the caller to print.
    const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (what));
    if (file.existsAsFile())
    {
        const auto original = file.loadFileAsString();
        // From here on the resolved text counts: it is what gets checked and what goes into the
        // record, not the file's own content.
        const auto text = Lumora::FactoryCatalog::resolveChain (original);
        // Only a chain resolves to nothing: one whose effect_uid names no factory effect.
        if (text.isEmpty() && original.isNotEmpty())
        {
            why = "a chain preset whose effect_uid \"" + Lumora::parseJsonGuarded (original)["effect_uid"].toString().toStdString()
                  + "\" is not a factory effect";
            return false;
        }
        const auto check = Lumora::checkPreset (text);
        if (! check.isOk())
        {
            // A preset for a newer engine gets a message with both version numbers; for other
            // failures the check's own message is used. Its detail is added to either.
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
    // Ids have to match in case, names need not: "hard_tune" matches the id "starter/hard_tune",
    // and "HARD TUNE" matches the name. Starters are searched before factory presets, so a name
    // found in both gives the starter, and within a list the first match wins.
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

// The transport the processor sees when --tempo is given. It has no clock of its own: the render
// loop writes samples before each block, and getPosition works out the rest from it.
struct RenderPlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setBpm (bpm);
        // The position in quarter notes is the time in seconds times the beats per second: sample
        // 48000 at 48000 Hz and 120 BPM is 1 s × 2, so 2.0.
        info.setPpqPosition (static_cast<double> (samples) / rate * bpm / 60.0);
        info.setTimeInSamples (samples);
        return info;
    }
    double bpm = 120.0;
    double rate = 44100.0;
    int64_t samples = 0;
};

// Delivers the messages waiting in JUCE's queue and returns once there are none. No message loop
// runs in this mode, so callbacks posted to the message thread are handled only where this is
// called.
void pumpMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
}

// The engine's detected pitch of each 256-sample block of a signal fed as it comes, summed up for
// a one-line before/after summary: how far the voiced blocks lie from the nearest note. Measures
// nothing when no engine runs at a rate within reach.
class PitchMeter
{
public:
    // Rates up to 48000 go to the engine as they are; higher ones are resampled first, 88200 to
    // 44100 and 96000 to 48000. More than four times the target is too far: 192000 is still taken,
    // while 384000 leaves engine null, and then push and finish do nothing and describe finds no
    // voiced block.
    explicit PitchMeter (int rate)
    {
        int r = rate;
        if (r > 48000)
        {
            const int target = r % 44100 == 0 ? 44100 : 48000;
            if (r > 4 * target)
                return;
            down = std::make_unique<rates::resampler_stream> (r, target);
            r = target;
        }
        // The 256 goes with the length of in, left and right, the blocks that measure hands to the
        // engine.
        engine = Lumora::VocalEngine::create (r, 256);
        if (engine != nullptr)
            engine->loadPreset (Lumora::StarterPresets::all().back().data);
    }

    // Takes any number of samples: what does not fill a block waits in `in` for the next call. The
    // resampler appends to its output, so atRate is cleared first, or old samples would be
    // measured again.
    void push (const float* x, size_t n)
    {
        if (engine == nullptr)
            return;
        if (down == nullptr)
            return measure (x, n);
        atRate.clear();
        down->push (x, n, atRate);
        measure (atRate.data(), atRate.size());
    }

    // The signal's last samples, still in the resampler.
    void finish()
    {
        // Without a resampler nothing is held back here. Samples short of a full 256-sample block
        // stay unmeasured in both cases.
        if (engine == nullptr || down == nullptr)
            return;
        atRate.clear();
        down->finish (atRate);
        measure (atRate.data(), atRate.size());
    }

    std::string describe() const
    {
        // Also keeps the averages below from dividing by zero. Blocks 5, 5, 5 and 15 cents off
        // give off = 30, close = 3 and voiced = 4: 7.5 cents on average, 75% within 10 cents.
        if (voiced == 0)
            return "no pitch detected";
        char text[160];
        std::snprintf (text, sizeof (text), "%.1f cents off the nearest note on average, %.0f%% within 10 cents (%zu blocks)",
                       off / static_cast<double> (voiced), 100.0 * static_cast<double> (close) / static_cast<double> (voiced),
                       voiced);
        return text;
    }

private:
    // Gathers samples into full blocks and runs the engine on each. fill lives on between calls,
    // so block borders do not depend on how the caller cuts the signal.
    void measure (const float* x, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
        {
            in[fill++] = x[i];
            if (fill < in.size())
                continue;
            fill = 0;
            engine_api_process (engine->engine.get(), in.data(), left.data(), right.data(), static_cast<int> (in.size()));
            const float midi = engine_api_get_pitch_in_midi (engine->engine.get());
            // A block whose pitch is zero, negative or not finite counts as unvoiced and stays out
            // of the average. NaN fails the first comparison already.
            if (! (midi > 0.0f && std::isfinite (midi)))
                continue;
            // The distance in cents to the nearest semitone, at most 50: 57.2 is 20 cents off, and
            // 57.6 is 40 cents off because it lies nearer to 58.
            const double cents = 100.0 * std::abs (midi - std::round (midi));
            off += cents;
            close += cents <= 10.0 ? 1 : 0;
            ++voiced;
        }
    }

    // Null means that this meter measures nothing. A null down alone means that the signal is
    // already at the engine's rate.
    std::unique_ptr<Lumora::VocalEngine> engine;
    std::unique_ptr<rates::resampler_stream> down;
    std::vector<float> atRate, in = std::vector<float> (256), left = std::vector<float> (256),
                               right = std::vector<float> (256);
    size_t fill = 0, close = 0, voiced = 0;
    double off = 0.0;
};

// Hands a preset over as the window does: prepared on the loader thread, published from the message
// thread, taken over by the audio thread at its next block. Waits for the publication so that
// the block it lands on does not depend on the machine's speed.
bool handOver (Lumora::LumoraProcessor& p, const Lumora::PresetRecord& record)
{
    // Has to run on the message thread: the wait below delivers that thread's messages itself, and
    // without pumpMessages the publication it waits for would not come.
    p.prepareLoad (record, Lumora::LumoraProcessor::LoadMode::applyDefaults);
    const auto start = juce::Time::getMillisecondCounter();
    while (! p.hasDefaults.load())
    {
        // The counter is unsigned, so the difference stays right even when it wraps during the
        // wait. After 30 seconds the hand-over counts as failed.
        if (juce::Time::getMillisecondCounter() - start > 30000)
            return false;
        juce::Thread::sleep (1);
        pumpMessages();
    }
    return true;
}

// How much of a stereo input's second channel the first does not carry: the processor hears only
// the first.
struct ChannelBalance
{
    // Running sums over the frames: the energy of each channel and the product of the two, from
    // which unexplained and level are worked out without keeping the signal.
    double ll = 0.0, rr = 0.0, lr = 0.0;
    uint64_t frames = 0;

    void add (float l, float r)
    {
        ll += static_cast<double> (l) * l;
        rr += static_cast<double> (r) * r;
        lr += static_cast<double> (l) * r;
        ++frames;
    }

    // The share of the second channel's energy that no scaled copy of the first explains: 0 for
    // the same signal at any level, 1 for a silent first channel or an unrelated second.
    double unexplained() const
    {
        // A silent second channel has nothing to miss, and the test keeps rr from being a zero
        // divisor. Otherwise lr * lr / ll is the energy a best-scaled copy of the first accounts
        // for: frames (1, 1) and (0, 1) give ll = 1, rr = 2, lr = 1, so half is unexplained.
        // Squaring lr makes an inverted copy count as explained, and the clamp takes off rounding
        // errors.
        if (rr <= 0.0)
            return 0.0;
        return std::clamp (1.0 - (ll > 0.0 ? lr * lr / ll : 0.0) / rr, 0.0, 1.0);
    }

    // "-23.4 dBFS RMS", or "silent".
    std::string level (double energy) const
    {
        // Keeps zero out of the logarithm; energy above zero also means that frames is not zero. A
        // mean square of 0.01 gives 10 × log10(0.01) = −20 dBFS.
        if (energy <= 0.0)
            return "silent";
        char text[32];
        std::snprintf (text, sizeof (text), "%.1f dBFS RMS", 10.0 * std::log10 (energy / static_cast<double> (frames)));
        return text;
    }

    // The processor hears only the first channel: worth a warning when the second holds sound
    // (above −60 dBFS) of which the first carries less than half.
    bool secondUnheard() const { return unexplained() > 0.5 && rr > 1.0e-6 * static_cast<double> (frames); }
};

// The input at the rendering rate, taken in blocks as the loop asks for them: the file's samples,
// resampled when --rate differs, then silence.
class InputQueue
{
public:
    // Keeps a reference, so the reader has to outlive the queue. Each channel gets its own
    // resampler, as each carries the state of one stream. With equal rates there are none, and
    // fill takes that as the sign to copy samples straight through.
    InputQueue (wav_io::reader& source, int rate) : file (source), channels (static_cast<size_t> (source.channels()))
    {
        if (rate != source.rate())
            for (size_t c = 0; c < channels; ++c)
                resamplers.push_back (std::make_unique<rates::resampler_stream> (source.rate(), rate));
        queued.resize (channels);
    }

    // To be asked once before the first fill, which uses the resamplers without testing them. True
    // when none are needed.
    bool ok() const
    {
        for (const auto& r : resamplers)
            if (! r->ok())
                return false;
        return true;
    }

    // Reads until at least `want` frames wait or the file is done.
    void fill (size_t want)
    {
        // One read may not be enough, since a resampler can give back fewer frames than it was
        // fed, so it goes on until enough wait or a read returns nothing.
        while (! ended && available() < want)
        {
            block.resize (4096 * channels);
            const size_t got = file.read (block.data(), 4096);
            // Set before the channels are handled, so the pass that finds the end still runs
            // through them with got at 0 and fetches what the resamplers hold back.
            ended = got == 0;
            for (size_t c = 0; c < channels; ++c)
            {
                auto& q = queued[c];
                // Throws away the frames already dropped. Every channel has to lose the same
                // number, which is why start goes back to 0 only after the loop over the channels.
                q.erase (q.begin(), q.begin() + static_cast<long> (start));
                side.resize (got);
                for (size_t i = 0; i < got; ++i)
                    side[i] = block[i * channels + c];
                if (resamplers.empty())
                    q.insert (q.end(), side.begin(), side.end());
                else if (got > 0)
                    resamplers[c]->push (side.data(), got, q);
                else
                    resamplers[c]->finish (q);
            }
            start = 0;
        }
    }

    // The first channel's length stands for all, because the channels are fed and trimmed in step.
    size_t available() const { return queued[0].size() - start; }
    // True once the file is read to its end; frames may still be waiting in the queue.
    bool done() const { return ended; }

    // Frame i of what waits, channel c (the first channel when the input has fewer), or 0 past it.
    float at (size_t c, size_t i) const
    {
        const auto& q = queued[std::min (c, channels - 1)];
        return start + i < q.size() ? q[start + i] : 0.0f;
    }

    // Only moves the read position, never past what waits; fill removes the frames at its next
    // read.
    void drop (size_t n) { start += std::min (n, available()); }

private:
    wav_io::reader& file;
    size_t channels;
    std::vector<std::unique_ptr<rates::resampler_stream>> resamplers;
    std::vector<std::vector<float>> queued;
    std::vector<float> block, side;
    size_t start = 0;
    bool ended = false;
};
} // namespace

// Returns 0 on success, 2 for a bad command line and 1 for other failures. Arguments, input,
// presets and output are checked before the processor is built. Then the loop renders block by
// block, and the output is committed last, after the summary.
int processor_main (int argc, char** argv)
{
    Options o;
    if (! parse (argc, argv, o))
        return usage();
    if (o.help)
        return usage (stdout);

    // Before anything is read: an output that is one of the inputs would destroy it.
    std::string why;
    std::vector<out_file::role> inputs { { "the input", o.in } };
    // The same test resolvePreset uses to take the preset for a file; a starter or factory name is
    // no file to protect.
    if (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (o.preset)).existsAsFile())
        inputs.push_back ({ "the preset", o.preset });
    if (! out_file::check_distinct (inputs, { { "the output", o.out } }, why))
    {
        std::fprintf (stderr, "lumora-render: %s\n", why.c_str());
        return 1;
    }

    wav_io::reader file;
    if (! file.open (o.in, why))
    {
        std::fprintf (stderr, "lumora-render: %s: %s\n", o.in.c_str(), why.c_str());
        return 1;
    }
    wav_io::print_warnings ("lumora-render", o.in, file.header_warnings());
    const int inRate = file.rate();
    if (file.channels() > 2)
    {
        std::fprintf (stderr, "lumora-render: %s: %d channels; the plug-in takes mono or stereo\n", o.in.c_str(),
                      file.channels());
        return 1;
    }
    int rate = 0;
    if (! render_common::render_rate (o.in, inRate, o.rate, rate))
        return 1;
    const bool mono = file.channels() == 1;

    // Makes this thread JUCE's message thread. Declared before the processor, so it is still there
    // when the processor is destroyed, on the early returns as well.
    const juce::ScopedJuceInitialiser_GUI juceRunning;
    Lumora::PresetRecord record;
    if (! resolvePreset (o.preset, record, why))
    {
        std::fprintf (stderr, "lumora-render: %s: %s\n", o.preset.c_str(), why.c_str());
        return 1;
    }

    Lumora::PresetRecord nextRecord;
    // Resolved before rendering, so a mistyped second preset ends the run at once and not in the
    // middle of the loop.
    if (o.presetAt >= 0.0 && ! resolvePreset (o.presetAfter, nextRecord, why))
    {
        std::fprintf (stderr, "lumora-render: %s: %s\n", o.presetAfter.c_str(), why.c_str());
        return 1;
    }

    // The output opens before rendering: a name asking for no format written here, a missing or
    // read-only folder or a result too long for the format is refused now, not after the render.
    const auto expected = static_cast<uint64_t> (std::llround (static_cast<double> (file.frames()) * rate / inRate));
    sound_out::writer out;
    // The expected length is the input's at the new rate: 44100 frames at 44100 Hz rendered at
    // 48000 Hz make 48000. The output has two channels even for a mono input.
    if (! out.open (o.out, rate, 2, o.pcm16, expected, why))
    {
        std::fprintf (stderr, "lumora-render: %s: %s\n", o.out.c_str(), why.c_str());
        return 1;
    }

    auto processor = std::make_unique<Lumora::LumoraProcessor>();
    auto& p = *processor;
    // The layout is settled before prepareToPlay, as JUCE wants it changed only on a processor
    // that is not prepared.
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
    // Set after the messages are delivered, or the preset's defaults would overwrite what the
    // command line asks for.
    for (const auto& pv : o.params)
    {
        if (p.parameters.getParameter (pv.id) == nullptr)
        {
            std::fprintf (stderr, "unknown parameter: %s\n", pv.id.c_str());
            return 1;
        }
        p.parameters.set (pv.id, pv.value);
    }
    // Known only after prepareToPlay. Without an engine the render still goes on and writes the
    // input through, with a warning.
    const bool engineRuns = p.audio.engineRate > 0 && p.audio.engine != nullptr;
    if (! engineRuns)
        render_common::warn_pass_through (o.rate > 0 ? "--rate" : o.in, rate);
    RenderPlayHead head;
    head.rate = rate;
    if (o.tempo > 0.0)
    {
        head.bpm = o.tempo;
        p.setPlayHead (&head);
    }

    // Read after prepareToPlay, since the latency can depend on the rate.
    const int latency = p.getLatencySamples();
    // Extra frames of silence to run at the end, matched by as many cut from the start. The output
    // is as long as the input either way: 48000 frames with a latency of 1024 run 49024 and lose
    // 1024, while --keep-latency runs 48000 and keeps them all.
    const size_t tail = o.keepLatency ? 0u : static_cast<size_t> (latency);
    InputQueue input (file, rate);
    if (! input.ok())
    {
        std::fprintf (stderr, "lumora-render: out of memory\n");
        return 1;
    }
    // A fixed seed repeats the same block lengths from run to run, so a result found with --jitter
    // can be reproduced with the same build.
    std::mt19937 rng (o.seed);
    std::uniform_int_distribution<int> lengths (1, o.block);
    juce::AudioBuffer<float> buffer (2, o.block);
    std::vector<float> interleaved;
    juce::MidiBuffer midi;
    std::vector<std::pair<int64_t, MidiCc>> events;
    for (const auto& cc : o.midi)
        events.emplace_back (static_cast<int64_t> (std::llround (cc.seconds * rate)), cc);
    // The loop walks the events once, from front to back, so they have to be in time order however
    // the options were given.
    std::sort (events.begin(), events.end(), [] (auto& a, auto& b) { return a.first < b.first; });
    size_t nextEvent = 0;
    std::unique_ptr<PitchMeter> before, after;
    if (o.pitchSummary)
    {
        before = std::make_unique<PitchMeter> (rate);
        after = std::make_unique<PitchMeter> (rate);
    }
    ChannelBalance balance;
    size_t frames = 0, nonFinite = 0;
    bool written = true;
    // The first whole sample at or after the time asked for. The change lands on the first block
    // starting there or later: 1 s at 48000 Hz in blocks of 512 is sample 48128.
    const double changeAt = o.presetAt >= 0.0 ? std::ceil (o.presetAt * rate) : -1.0;
    int64_t changedAt = -1;

    // Decaying signals end in denormal numbers, which many processors handle far more slowly; that
    // would slow the render and distort the --bench figure.
    kit::set_no_denormals_for_thread();
    // CPU time of the whole loop: reading the process clock costs a system call (over a microsecond
    // on some machines), which timed around every block would count in the processor's figure. The
    // loop's own copies in and out are what a host does too.
    const std::clock_t c0 = std::clock();
    // No end condition here, because the length is not known until the input is read out; the
    // break below ends the loop.
    for (size_t pos = 0;;)
    {
        // The file's length is known once it is read to the end, before the last block needs it.
        input.fill (static_cast<size_t> (o.block));
        // Until the file ends only the block length limits a block: fill has then supplied a whole
        // one. Afterwards the sum stays the same from block to block, as frames grows by just what
        // leaves the queue.
        const size_t total = input.done() ? frames + input.available() + tail : SIZE_MAX;
        if (pos >= total)
            break;
        const int n = static_cast<int> (std::min<size_t> (static_cast<size_t> (o.jitter ? lengths (rng) : o.block), total - pos));
        // The part of the block that is input. The rest is silence that pushes the latency out,
        // and in the tail this is 0.
        const size_t real = std::min<size_t> (static_cast<size_t> (n), input.available());
        // The content need not be kept or cleared, since the loop below writes every sample. The
        // last argument keeps the memory allocated for the longest block.
        buffer.setSize (2, n, false, false, true);
        for (int ch = 0; ch < 2; ++ch)
        {
            float* dst = buffer.getWritePointer (ch);
            for (int i = 0; i < n; ++i)
                dst[i] = input.at (static_cast<size_t> (ch), static_cast<size_t> (i));
        }
        // Counts only real input, so the silent tail does not pull the levels down.
        if (! mono)
            for (size_t i = 0; i < real; ++i)
                balance.add (buffer.getSample (0, static_cast<int> (i)), buffer.getSample (1, static_cast<int> (i)));
        // Has to come before processBlock, which works in place and replaces the input in this
        // buffer.
        if (before != nullptr)
            before->push (buffer.getReadPointer (0), real);
        frames += real;
        input.drop (real);
        midi.clear();
        // Sends what falls before the end of this block, each at its offset: an event at sample
        // 24000 in the block from 23552 to 24064 gets offset 448. Events after the last block are
        // not sent.
        while (nextEvent < events.size() && events[nextEvent].first < static_cast<int64_t> (pos) + n)
        {
            const auto& e = events[nextEvent++];
            midi.addEvent (juce::MidiMessage::controllerEvent (1, e.second.controller, e.second.value),
                           static_cast<int> (std::max<int64_t> (0, e.first - static_cast<int64_t> (pos))));
        }
        head.samples = static_cast<int64_t> (pos);
        // Done before processBlock so that this very block takes the preset over; changedAt makes
        // it happen once.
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
        // The first `tail` frames are the latency, taken off so that the output lines up with the input.
        const size_t skip = pos < tail ? std::min (tail - pos, static_cast<size_t> (n)) : 0;
        // With a tail of 1000 and blocks of 512, the first block keeps nothing, the second skips
        // 488 and keeps 24, and later ones are kept whole.
        const size_t keep = static_cast<size_t> (n) - skip;
        interleaved.resize (2 * keep);
        for (size_t i = 0; i < keep; ++i)
        {
            const float l = buffer.getSample (0, static_cast<int> (skip + i));
            const float r = buffer.getSample (1, static_cast<int> (skip + i));
            // Counted per frame, not per sample, and still written as it is; the count leads to a
            // warning and an exit code of 1.
            nonFinite += (std::isfinite (l) && std::isfinite (r)) ? 0 : 1;
            interleaved[2 * i] = l;
            interleaved[2 * i + 1] = r;
        }
        // Measures only what is written, so both meters see the same stretch of the signal. With
        // nothing kept, skip would point past the end of the buffer.
        if (after != nullptr && keep > 0)
            after->push (buffer.getReadPointer (0, static_cast<int> (skip)), keep);
        // The write stands first so that it is tried even after an earlier failure; one failure
        // keeps written false until the end.
        written = out.write (interleaved.data(), keep) && written;
        pos += static_cast<size_t> (n);
    }
    const double cpu = static_cast<double> (std::clock() - c0) / CLOCKS_PER_SEC;
    // What the host would hear of from the message thread: MIDI key and scale, and the engine's
    // audio-thread findings.
    p.publishMidiChanges();
    p.reportAudioThreadDiagnostics();
    wav_io::print_warnings ("lumora-render", o.in, file.read_warnings());

    // The input's length at the rendering rate, without the tail, so --bench is not flattered by
    // the added silence.
    const double seconds = static_cast<double> (frames) / rate;
    const auto engineRate = p.audio.engineRate;
    const std::string inputText = mono ? "mono input"
                                  : engineRuns ? "stereo input: only its first channel is processed"
                                               : "stereo input";
    std::printf ("mode: processor (%s), preset \"%s\" (%s)\n", inputText.c_str(), record.name.toRawUTF8(),
                 record.id.toRawUTF8());
    // Without an engine both channels pass through, so there is nothing to warn of.
    if (! mono && engineRuns && balance.secondUnheard())
    {
        char text[320];
        std::snprintf (text, sizeof (text),
                       "only the first channel is processed, and the second carries sound the first does not (%.0f%% "
                       "of its energy; first channel %s, second %s)",
                       100.0 * balance.unexplained(), balance.level (balance.ll).c_str(), balance.level (balance.rr).c_str());
        wav_io::print_warnings ("lumora-render", o.in, { text });
    }
    std::printf ("latency: %d samples (%.3f ms)%s\n", latency, 1000.0 * latency / rate,
                 o.keepLatency ? ", kept in the output" : ", taken off the output");
    // Key and scale are read after publishMidiChanges, so the line can show what MIDI set during
    // the render. The temporary string with the engine rate lives until printf returns, which
    // keeps its c_str valid.
    std::printf ("rendered: %.3f s at %d Hz (engine %s), blocks of %s%d, key %s, scale %d, strength %.2f, "
                 "speed %.2f, output %.1f dB\n",
                 seconds, rate,
                 engineRuns ? (std::to_string (engineRate) + " Hz, 1/" + std::to_string (p.audio.decimation)).c_str()
                            : "none: passed through unprocessed, the plug-in does not process this rate",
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
    // The two figures are reciprocals: 0.02 s per second of audio is 50 times real time. The tests
    // guard against an empty input and a time too short for the clock.
    if (o.bench)
        std::printf ("cpu: %.4f s per second of audio (%.1fx real time)\n", seconds > 0.0 ? cpu / seconds : 0.0,
                     cpu > 0.0 ? seconds / cpu : 0.0);
    if (o.pitchSummary)
    {
        // The resamplers still hold the last samples, so both meters are finished before they are
        // described.
        before->finish();
        after->finish();
        // Measured by the engine's own detector, the one that drives the correction: a fault of
        // the detector cannot show here. The set-up's main job adds Praat's figure beside it.
        std::printf ("pitch (the engine's own detector, which also drives the correction): before %s; after %s\n",
                     before->describe().c_str(), after->describe().c_str());
    }
    // head is a local declared after the processor and would be destroyed first, so the processor
    // must not keep its address.
    p.setPlayHead (nullptr);
    processor.reset();

    // Commits only if every write succeeded. why is filled by commit alone here, so a failed write
    // needs its own text.
    if (! written || ! out.commit (why))
    {
        std::fprintf (stderr, "lumora-render: %s: %s\n", o.out.c_str(), written ? why.c_str() : "could not be written completely");
        return 1;
    }
    std::printf ("wrote: %s (stereo, %s)\n", o.out.c_str(), render_common::written_text (out).c_str());
    // Output with frames that are not finite stays written, but a script can tell from the exit
    // code.
    return nonFinite == 0 ? 0 : 1;
}
