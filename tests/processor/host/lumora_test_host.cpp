// lumora-test-host: a small plug-in host on the framework's own hosting code. It loads the built
// VST3 and LV2 bundles as a DAW does (a separate binary, its own copy of the framework, nothing of
// the plug-in linked in) and reports what a DAW sees. tests/processor/host_check.py drives it.
//
//   lumora-test-host render FORMAT PLUGIN IN.wav OUT.wav [--layout mono|stereo|default]
//                           [--mono-as centre|left|generic] [--block N] [--jitter] [--bypass]
//                           [--bypass-at S,S,...] [--play] [--positions every|changes] [--takes K]
//                           [--loop FROM:TO:PASSES] [--state FILE] [--uri URI]
//       IN.wav through the plug-in at the file's rate, blocks of N (or random lengths 1..N) on an
//       audio thread while this thread runs the message loop; OUT.wav gets the first two output
//       channels. --bypass: with the plug-in's own Bypass parameter on, as a host's bypass button
//       sets it; --bypass-at: the button pressed at those seconds of the output. A mono track
//       asks for one input channel and two outputs (--mono-as: how it names that channel) and
//       feeds the voice into the first input whatever the plug-in takes; a stereo track asks for
//       two and two. --play: a play head, the transport playing IN.wav from the timeline's start
//       at 120 bpm; it tells its position at every block (VST3's way, the default there) or only
//       where the transport starts, stops or jumps (LV2 hosts' way, the default there). --takes:
//       K takes in one instance, each after a stop, a return to the start and a stretch standing
//       there that differs from take to take; OUT.wav holds them one after the other. --loop: the
//       timeline samples FROM to TO played PASSES times (the host's blocks cut at the loop's end,
//       the input faded over 5 ms on both sides of each jump), then on for a second. --state: the
//       processor's state text given to the plug-in before it is prepared. Prints one JSON line:
//       the layout in force, the reported latency, the blocks, the length of a take.
//   lumora-test-host params FORMAT PLUGIN [--uri URI]
//       Loads and prepares the plug-in (48 kHz, 256), runs a second of silence and prints every
//       parameter as the host sees it (JSON: id, name, value, text, steps, discrete, step texts).
//   lumora-test-host vst3-info vst3 PLUGIN
//       Loads and prepares the VST3 and prints every parameter as the plug-in describes it to a
//       VST3 host, the framework's hosting aside (JSON: id, title, stepCount, the list, bypass and
//       hidden flags, and the value text at each step): read from an edit controller of the
//       module's own, connected to the loaded component.
//   lumora-test-host state-lock vst3 PLUGIN STATE
//       Restores STATE as a host does that holds a lock of its own across the component's setState
//       and the edit controller's setComponentState, a lock its restartComponent takes too: prints
//       the restart requests made while the restoring thread held it (each a hang in such a host)
//       and those made afterwards.
//   lumora-test-host load FORMAT PLUGIN [--uri URI]
//       Loads, prepares, runs a few blocks, releases: what a headless host does.
//   lumora-test-host editor FORMAT PLUGIN [--uri URI] [--seconds N]
//       Loads and prepares the plug-in and shows its window in a window of the host's for the
//       given seconds (default 3); prints that window's X id at once, for a picture of it
//       meanwhile. Needs a display.
//   lumora-test-host lv2-values BUNDLE URI
//       A host that knows the plug-in's parameter values only from its patch:Set messages (it never
//       reads lv2:default): instantiates through lilv, runs one block whose output events it drops
//       (a latency probe, as hosts run at load), then runs blocks and collects the messages until
//       every parameter has been reported or 10 s have passed. Prints the values as JSON.
//
// FORMAT: vst3 (PLUGIN: the .vst3 bundle) or lv2 (PLUGIN: the .lv2 bundle, --uri its plug-in).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <dlfcn.h>

#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
// The SDK's iteration macros put a declarator in parentheses.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wparentheses"
#include <lv2/atom/util.h>
#pragma GCC diagnostic pop
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/urid/urid.h>

namespace lumora_ui_test
{
void ignoreXErrors(); // tests/ui/support/x11_errors.cpp
} // namespace lumora_ui_test

namespace
{
constexpr double paramsRate = 48000.0;
constexpr int paramsBlock = 256;

struct Args
{
    juce::StringArray positional;
    juce::String layout = "default";
    juce::String monoAs = "centre";
    int block = 256;
    int seconds = 3;
    bool jitter = false;
    bool bypass = false;
    juce::String uri;
    bool play = false;
    juce::String positions; // "every", "changes", or empty for the format's usual
    int takes = 0;
    int64_t loopFrom = 0, loopTo = 0;
    int loopPasses = 0;
    juce::Array<double> bypassAt; // seconds of the recorded output
    juce::String state;
};

bool parse (int argc, char** argv, Args& a)
{
    for (int i = 1; i < argc; ++i)
    {
        const juce::String s (argv[i]);
        const bool hasValue = i + 1 < argc;
        if (s == "--layout" && hasValue)
            a.layout = argv[++i];
        else if (s == "--block" && hasValue)
            a.block = juce::String (argv[++i]).getIntValue();
        else if (s == "--seconds" && hasValue)
            a.seconds = juce::String (argv[++i]).getIntValue();
        else if (s == "--mono-as" && hasValue)
            a.monoAs = argv[++i];
        else if (s == "--jitter")
            a.jitter = true;
        else if (s == "--bypass")
            a.bypass = true;
        else if (s == "--uri" && hasValue)
            a.uri = argv[++i];
        else if (s == "--play")
            a.play = true;
        else if (s == "--positions" && hasValue)
            a.positions = argv[++i];
        else if (s == "--takes" && hasValue)
            a.takes = juce::String (argv[++i]).getIntValue();
        else if (s == "--loop" && hasValue)
        {
            const auto parts = juce::StringArray::fromTokens (argv[++i], ":", "");
            if (parts.size() != 3)
                return false;
            a.loopFrom = parts[0].getLargeIntValue();
            a.loopTo = parts[1].getLargeIntValue();
            a.loopPasses = parts[2].getIntValue();
        }
        else if (s == "--bypass-at" && hasValue)
        {
            for (const auto& t : juce::StringArray::fromTokens (argv[++i], ",", ""))
                a.bypassAt.add (t.getDoubleValue());
        }
        else if (s == "--state" && hasValue)
            a.state = argv[++i];
        else if (s.startsWith ("--"))
            return false;
        else
            a.positional.add (s);
    }
    return a.block > 0 && (a.layout == "mono" || a.layout == "stereo" || a.layout == "default")
           && (a.monoAs == "centre" || a.monoAs == "left" || a.monoAs == "generic")
           && (a.positions.isEmpty() || a.positions == "every" || a.positions == "changes") && a.takes >= 0
           && (a.loopPasses == 0 || (a.loopPasses > 0 && a.loopFrom >= 0 && a.loopTo > a.loopFrom));
}

// The one-channel input a mono track asks for, as hosts name it: the framework's mono (VST3's
// mono speaker), a lone left speaker (hosts that build arrangements from channel bits) or a
// channel with no speaker at all.
juce::AudioChannelSet monoChannelSet (const juce::String& name)
{
    if (name == "left")
        return juce::AudioChannelSet::channelSetWithChannels ({ juce::AudioChannelSet::left });
    if (name == "generic")
        return juce::AudioChannelSet::discreteChannels (1);
    return juce::AudioChannelSet::mono();
}

void fail (const juce::String& why)
{
    std::fprintf (stderr, "lumora-test-host: %s\n", why.toRawUTF8());
}

void printJson (const juce::var& v)
{
    std::printf ("%s\n", juce::JSON::toString (v, true).toRawUTF8());
    std::fflush (stdout);
}

// The format and the instance it made: the instance goes first.
struct Loaded
{
    std::unique_ptr<juce::AudioPluginFormat> format;
    std::unique_ptr<juce::AudioPluginInstance> instance;

    ~Loaded() { instance.reset(); }
};

bool load (const juce::String& formatName, const juce::String& path, const juce::String& uri, double rate, int block,
           Loaded& out)
{
    juce::OwnedArray<juce::PluginDescription> found;
    if (formatName == "vst3")
    {
        out.format = std::make_unique<juce::VST3PluginFormat>();
        out.format->findAllTypesForFile (found, path);
    }
    else if (formatName == "lv2")
    {
        auto lv2 = std::make_unique<juce::LV2PluginFormat>();
        // Only the folder holding the bundle is added to what the format reads by default.
        lv2->searchPathsForPlugins (juce::FileSearchPath (juce::File (path).getParentDirectory().getFullPathName()),
                                    false, false);
        lv2->findAllTypesForFile (found, uri);
        out.format = std::move (lv2);
    }
    else
    {
        fail ("unknown format " + formatName);
        return false;
    }
    if (found.isEmpty())
    {
        fail ("no plug-in found in " + path);
        return false;
    }
    juce::String error;
    out.instance = out.format->createInstanceFromDescription (*found.getFirst(), rate, block, error);
    if (out.instance == nullptr)
    {
        fail ("cannot load " + path + ": " + error);
        return false;
    }
    return true;
}

// Runs `work` on an audio thread while this (the message) thread dispatches messages, as a DAW's
// threads run side by side.
template <typename Work>
void runOnAudioThread (Work&& work)
{
    std::atomic<bool> done { false };
    std::thread audio ([&] {
        work();
        done = true;
    });
    while (! done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    audio.join();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
}

juce::String channelSetName (const juce::AudioChannelSet& set)
{
    if (set == juce::AudioChannelSet::mono())
        return "mono";
    if (set == juce::AudioChannelSet::stereo())
        return "stereo";
    if (set.isDisabled())
        return "disabled";
    return set.getDescription();
}

// The host's transport as the render plays it: runs of the timeline, each played (or standing)
// from a timeline sample for a number of samples, recorded into the output or not.
struct Run
{
    bool playing = true;
    int64_t from = 0;
    int length = 0;
    bool recorded = true;
};

// What the render's play head tells the plug-in before a block. Set by the audio thread between
// blocks; read by the hosting code inside processBlock on the same thread.
struct HostPlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override { return now; }
    juce::Optional<PositionInfo> now;
};

juce::AudioPlayHead::PositionInfo positionAt (int64_t sample, bool playing, double rate)
{
    constexpr double bpm = 120.0;
    juce::AudioPlayHead::PositionInfo info;
    const double ppq = static_cast<double> (sample) / rate * bpm / 60.0;
    info.setIsPlaying (playing);
    info.setTimeInSamples (sample);
    info.setTimeInSeconds (static_cast<double> (sample) / rate);
    info.setPpqPosition (ppq);
    info.setPpqPositionOfLastBarStart (4.0 * std::floor (ppq / 4.0));
    info.setBarCount (static_cast<int64_t> (std::floor (ppq / 4.0)));
    info.setBpm (bpm);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
    return info;
}

// The transport's runs: one take from the timeline's start (told to the plug-in or not);
// `takes` of them in one instance, each after a stop, a return to the start and a different stretch
// standing there; or a loop of [loopFrom, loopTo) played `passes` times, then on past its end.
std::vector<Run> transportRuns (const Args& a, int total, double rate)
{
    if (a.loopPasses > 0)
    {
        std::vector<Run> runs;
        for (int i = 0; i < a.loopPasses; ++i)
            runs.push_back ({ true, a.loopFrom, static_cast<int> (a.loopTo - a.loopFrom), true });
        runs.push_back ({ true, a.loopTo, static_cast<int> (rate), true });
        return runs;
    }
    if (a.takes == 0)
        return { { true, 0, total, true } };
    std::vector<Run> runs;
    for (int k = 0; k < a.takes; ++k)
    {
        if (k > 0)
            runs.push_back ({ false, total, a.block, false }); // the stop at the take's end
        runs.push_back ({ false, 0, a.block * (3 + 17 * k) + 29 * k, false });
        runs.push_back ({ true, 0, total, true });
    }
    return runs;
}

// The component the framework's host loaded for a VST3 (null for an LV2).
Steinberg::Vst::IComponent* componentOf (juce::AudioPluginInstance& plugin)
{
    struct ComponentOf : juce::ExtensionsVisitor
    {
        Steinberg::Vst::IComponent* component = nullptr;
        void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
    } visitor;
    plugin.getExtensions (visitor);
    return visitor.component;
}

// Gives the plug-in a saved state of its own (the processor's state text): through the component
// for a VST3, through a host state whose one property holds it for an LV2.
bool applyState (const juce::String& formatName, juce::AudioPluginInstance& plugin, const juce::MemoryBlock& state)
{
    if (formatName == "vst3")
    {
        auto* component = componentOf (plugin);
        if (component == nullptr)
            return false;
        Steinberg::MemoryStream stream (const_cast<void*> (state.getData()),
                                        static_cast<Steinberg::TSize> (state.getSize()));
        return component->setState (&stream) == Steinberg::kResultOk;
    }
    // The host's own state of the plug-in, its plug-in state string swapped for ours.
    juce::MemoryBlock hostState;
    plugin.getStateInformation (hostState);
    const auto text = hostState.toString();
    const auto key = text.indexOf ("StateString");
    const auto open = key >= 0 ? text.indexOfChar (key, '"') : -1;
    const auto close = open >= 0 ? text.indexOfChar (open + 1, '"') : -1;
    if (close < 0)
        return false;
    const auto replaced = text.substring (0, open + 1) + state.toBase64Encoding() + text.substring (close);
    plugin.setStateInformation (replaced.toRawUTF8(), static_cast<int> (replaced.getNumBytesAsUTF8()));
    return true;
}

int render (const Args& a)
{
    if (a.positional.size() != 5)
        return 2;
    const auto& formatName = a.positional[1];
    const auto& pluginPath = a.positional[2];
    const juce::File inFile (a.positional[3]), outFile (a.positional[4]);

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (inFile.createInputStream().release(), true));
    if (reader == nullptr)
    {
        fail ("cannot read " + inFile.getFullPathName());
        return 1;
    }
    const double rate = reader->sampleRate;
    const auto frames = static_cast<int> (reader->lengthInSamples);
    juce::AudioBuffer<float> source (static_cast<int> (reader->numChannels), frames);
    reader->read (&source, 0, frames, 0, true, true);

    Loaded loaded;
    if (! load (formatName, pluginPath, a.uri, rate, a.block, loaded))
        return 1;
    auto& plugin = *loaded.instance;

    // What the track asks for: a mono track has one input and two outputs, a stereo track two and two.
    bool layoutTaken = true;
    if (a.layout != "default")
    {
        juce::AudioProcessor::BusesLayout wanted;
        wanted.inputBuses.add (a.layout == "mono" ? monoChannelSet (a.monoAs) : juce::AudioChannelSet::stereo());
        wanted.outputBuses.add (juce::AudioChannelSet::stereo());
        layoutTaken = plugin.setBusesLayout (wanted);
    }
    const int ins = plugin.getTotalNumInputChannels();
    const int outs = plugin.getTotalNumOutputChannels();
    // A mono track whose plug-in keeps two inputs feeds the voice into the first one only.
    const bool monoTrack = a.layout == "mono";

    if (a.state.isNotEmpty())
    {
        juce::MemoryBlock state;
        if (! juce::File (a.state).loadFileAsData (state) || ! applyState (formatName, plugin, state))
        {
            fail ("cannot give the plug-in the state in " + a.state);
            return 1;
        }
    }

    plugin.setNonRealtime (false);
    plugin.prepareToPlay (rate, a.block);
    auto* bypass = plugin.getBypassParameter();
    if ((a.bypass || ! a.bypassAt.isEmpty()) && bypass == nullptr)
    {
        fail ("the plug-in offers the host no Bypass parameter");
        return 1;
    }
    if (a.bypass)
        bypass->setValueNotifyingHost (1.0f);

    // Positions at every block, as VST3 hosts give them, or only where the transport starts, stops
    // or jumps, as LV2 hosts send theirs.
    const bool everyBlock = a.positions == "every" || (a.positions.isEmpty() && formatName == "vst3");
    HostPlayHead head;
    const bool playHead = a.play || a.takes > 0 || a.loopPasses > 0;
    if (playHead)
        plugin.setPlayHead (&head);

    const int take = frames + static_cast<int> (rate); // and a second of tail
    const auto loopFade = static_cast<int> (0.005 * rate);
    const auto runs = transportRuns (a, take, rate);
    int total = 0;
    for (const auto& run : runs)
        total += run.recorded ? run.length : 0;
    juce::AudioBuffer<float> result (2, total);
    result.clear();
    int blocks = 0;
    runOnAudioThread ([&] {
        juce::AudioBuffer<float> buffer (std::max (ins, outs), a.block);
        juce::MidiBuffer midi;
        std::mt19937 rng (7);
        std::uniform_int_distribution<int> lengths (1, a.block);
        int recorded = 0;
        int nextToggle = 0;
        bool bypassed = a.bypass;
        auto follows = [] (const Run& before, const Run& after) {
            return before.playing == after.playing && before.from + before.length == after.from;
        };
        for (size_t r = 0; r < runs.size(); ++r)
        {
            // The host cuts its blocks where the transport changes or jumps.
            const auto& run = runs[r];
            const bool continues = r > 0 && follows (runs[r - 1], run);
            const bool jumpsAfter = r + 1 < runs.size() && ! follows (run, runs[r + 1]);
            for (int pos = 0; pos < run.length;)
            {
                const int n = std::min (a.jitter ? lengths (rng) : a.block, run.length - pos);
                const int64_t at = run.from + pos;
                if (playHead)
                {
                    const bool tell = everyBlock || (pos == 0 && ! continues);
                    head.now = juce::nullopt;
                    if (tell)
                        head.now = positionAt (at, run.playing, rate);
                }
                while (nextToggle < a.bypassAt.size() && run.recorded
                       && recorded + pos >= static_cast<int> (a.bypassAt[nextToggle] * rate))
                {
                    bypassed = ! bypassed;
                    bypass->setValue (bypassed ? 1.0f : 0.0f);
                    ++nextToggle;
                }
                buffer.setSize (buffer.getNumChannels(), n, false, false, true);
                buffer.clear();
                for (int ch = 0; ch < ins && run.playing; ++ch)
                {
                    if (monoTrack && ch > 0)
                        break;
                    const int from = std::min (ch, source.getNumChannels() - 1);
                    const int count = static_cast<int> (std::clamp<int64_t> (frames - at, 0, n));
                    if (count > 0)
                        buffer.copyFrom (ch, 0, source, from, static_cast<int> (at), count);
                }
                // Where the loop jumps, both sides faded as hosts declick them, so that the input
                // itself does not click.
                if (a.loopPasses > 0 && run.playing)
                    for (int i = 0; i < n; ++i)
                    {
                        const int k = pos + i;
                        const int fromStart = continues ? loopFade : k;
                        const int toEnd = jumpsAfter ? run.length - 1 - k : loopFade;
                        const int edge = std::min (fromStart, toEnd);
                        const float gain = static_cast<float> (edge) / static_cast<float> (loopFade);
                        if (edge < loopFade)
                            for (int ch = 0; ch < ins; ++ch)
                                buffer.setSample (ch, i, buffer.getSample (ch, i) * gain);
                    }
                midi.clear();
                plugin.processBlock (buffer, midi);
                if (run.recorded)
                    for (int ch = 0; ch < std::min (2, outs); ++ch)
                        result.copyFrom (ch, recorded + pos, buffer, ch, 0, n);
                pos += n;
                ++blocks;
            }
            recorded += run.recorded ? run.length : 0;
        }
    });
    const int latency = plugin.getLatencySamples();
    plugin.releaseResources();

    outFile.deleteFile();
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (outFile.createOutputStream().release(), rate, 2, 32, {}, 0));
    if (writer == nullptr || ! writer->writeFromAudioSampleBuffer (result, 0, total))
    {
        fail ("cannot write " + outFile.getFullPathName());
        return 1;
    }

    auto* o = new juce::DynamicObject();
    o->setProperty ("layout_taken", layoutTaken);
    o->setProperty ("input", channelSetName (plugin.getChannelLayoutOfBus (true, 0)));
    o->setProperty ("output", channelSetName (plugin.getChannelLayoutOfBus (false, 0)));
    o->setProperty ("inputs", ins);
    o->setProperty ("outputs", outs);
    o->setProperty ("latency", latency);
    o->setProperty ("rate", rate);
    o->setProperty ("blocks", blocks);
    o->setProperty ("bypassed", a.bypass);
    o->setProperty ("take", take);
    o->setProperty ("positions", playHead ? (everyBlock ? "every block" : "at changes") : "none");
    printJson (juce::var (o));
    return 0;
}

// Loads the plug-in of a params, load or editor command (48 kHz, blocks of 256) and prepares it.
juce::AudioPluginInstance* loadAndPrepare (const Args& a, Loaded& loaded)
{
    if (! load (a.positional[1], a.positional[2], a.uri, paramsRate, paramsBlock, loaded))
        return nullptr;
    loaded.instance->prepareToPlay (paramsRate, paramsBlock);
    return loaded.instance.get();
}

// Blocks of silence on an audio thread while this thread runs the message loop; `paced`: at about
// the pace of an audio device, so that the plug-in's own timers run meanwhile.
void runSilence (juce::AudioPluginInstance& plugin, int blocks, bool paced)
{
    runOnAudioThread ([&] {
        juce::AudioBuffer<float> buffer (std::max (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels()),
                                         paramsBlock);
        juce::MidiBuffer midi;
        for (int i = 0; i < blocks; ++i)
        {
            buffer.clear();
            plugin.processBlock (buffer, midi);
            if (paced)
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });
}

int params (juce::AudioPluginInstance* plugin)
{
    // A second, so that whatever the plug-in reports after loading has reached the host.
    runSilence (*plugin, static_cast<int> (paramsRate) / paramsBlock, true);

    juce::Array<juce::var> list;
    for (auto* p : plugin->getParameters())
    {
        auto* o = new juce::DynamicObject();
        auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p);
        o->setProperty ("id", hosted != nullptr ? hosted->getParameterID() : juce::String());
        o->setProperty ("name", p->getName (64));
        o->setProperty ("value", p->getValue());
        o->setProperty ("text", p->getText (p->getValue(), 64));
        o->setProperty ("steps", p->getNumSteps());
        o->setProperty ("discrete", p->isDiscrete());
        juce::Array<juce::var> texts;
        if (p->isDiscrete() && p->getNumSteps() > 1 && p->getNumSteps() <= 64)
            for (int i = 0; i < p->getNumSteps(); ++i)
                texts.add (p->getText (static_cast<float> (i) / static_cast<float> (p->getNumSteps() - 1), 64));
        o->setProperty ("step_texts", texts);
        list.add (juce::var (o));
    }
    plugin->releaseResources();
    printJson (juce::var (list));
    return 0;
}

// An edit controller of the module's own, connected to the component the framework's host loaded,
// as a host connects the two: the framework's host keeps its edit controller to itself. Given a
// component handler, the controller reports to it.
struct SecondController
{
    void* module = nullptr;
    Steinberg::IPluginFactory* factory = nullptr;
    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IEditController* controller = nullptr;
    Steinberg::FUnknownPtr<Steinberg::Vst::IConnectionPoint> componentPoint, controllerPoint;

    // False, after saying why, when there is none.
    bool open (const juce::String& bundle, juce::AudioPluginInstance& plugin,
               Steinberg::Vst::IComponentHandler* handler = nullptr)
    {
        using namespace Steinberg;
        component = componentOf (plugin);

        const auto libraries =
            juce::File (bundle).getChildFile ("Contents").findChildFiles (juce::File::findFiles, true, "*.so");
        // The library the host loaded: RTLD_NOLOAD finds it and opens nothing new.
        if (! libraries.isEmpty())
            module = dlopen (libraries.getFirst().getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
        using GetFactory = IPluginFactory* (*) ();
        if (auto getFactory = module != nullptr ? reinterpret_cast<GetFactory> (dlsym (module, "GetPluginFactory"))
                                                : nullptr)
            factory = getFactory();
        TUID controllerClass {};
        if (component == nullptr || factory == nullptr || component->getControllerClassId (controllerClass) != kResultOk
            || factory->createInstance (controllerClass, Vst::IEditController::iid,
                                        reinterpret_cast<void**> (&controller))
                   != kResultOk
            || controller == nullptr || controller->initialize (nullptr) != kResultOk
            || (handler != nullptr && controller->setComponentHandler (handler) != kResultOk))
        {
            fail ("no edit controller for " + bundle);
            return false;
        }
        componentPoint = FUnknownPtr<Vst::IConnectionPoint> (component);
        controllerPoint = FUnknownPtr<Vst::IConnectionPoint> (controller);
        if (componentPoint == nullptr || controllerPoint == nullptr
            || controllerPoint->connect (componentPoint) != kResultOk)
        {
            fail ("the edit controller does not connect to the component of " + bundle);
            return false;
        }
        return true;
    }

    // Let go in reverse order.
    ~SecondController()
    {
        if (componentPoint != nullptr && controllerPoint != nullptr)
            controllerPoint->disconnect (componentPoint);
        if (controller != nullptr)
        {
            controller->setComponentHandler (nullptr);
            controller->terminate();
            controller->release();
        }
        if (factory != nullptr)
            factory->release();
        if (module != nullptr)
            dlclose (module);
    }
};

// What a VST3 host reads of the parameters, from a second edit controller.
int vst3Info (const juce::String& bundle, juce::AudioPluginInstance* plugin)
{
    using namespace Steinberg;
    SecondController held;
    if (! held.open (bundle, *plugin))
        return 1;

    auto text = [] (const Vst::String128 s) {
        return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (s)));
    };
    auto& controller = *held.controller;
    juce::Array<juce::var> list;
    for (int32 i = 0; i < controller.getParameterCount(); ++i)
    {
        Vst::ParameterInfo info {};
        if (controller.getParameterInfo (i, info) != kResultOk)
            continue;
        auto* o = new juce::DynamicObject();
        o->setProperty ("id", static_cast<juce::int64> (info.id));
        o->setProperty ("title", text (info.title));
        o->setProperty ("stepCount", static_cast<int> (info.stepCount));
        o->setProperty ("list", (info.flags & Vst::ParameterInfo::kIsList) != 0);
        o->setProperty ("bypass", (info.flags & Vst::ParameterInfo::kIsBypass) != 0);
        o->setProperty ("hidden", (info.flags & Vst::ParameterInfo::kIsHidden) != 0);
        juce::Array<juce::var> texts;
        for (int32 step = 0; info.stepCount > 0 && info.stepCount <= 64 && step <= info.stepCount; ++step)
        {
            Vst::String128 s {};
            controller.getParamStringByValue (info.id, static_cast<Vst::ParamValue> (step) / info.stepCount, s);
            texts.add (text (s));
        }
        o->setProperty ("step_texts", texts);
        // The plain range a host offers, and the value text at each whole plain value in it.
        const auto plainMin = controller.normalizedParamToPlain (info.id, 0.0);
        const auto plainMax = controller.normalizedParamToPlain (info.id, 1.0);
        o->setProperty ("plain_min", plainMin);
        o->setProperty ("plain_max", plainMax);
        juce::Array<juce::var> plainTexts;
        for (int32 plain = 0; info.stepCount > 1 && info.stepCount <= 64 && plain <= info.stepCount; ++plain)
        {
            Vst::String128 s {};
            controller.getParamStringByValue (info.id, controller.plainParamToNormalized (info.id, plain), s);
            plainTexts.add (text (s));
        }
        o->setProperty ("plain_texts", plainTexts);
        list.add (juce::var (o));
    }
    plugin->releaseResources();
    printJson (juce::var (list));
    return 0;
}

// A host lock as some DAWs hold one across a state restore, which their component handler's
// restartComponent takes too. The thread that holds it and asks for it again would wait for good;
// here that is counted instead.
// The SDK's interfaces leave their destructors non-virtual by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class StateLockHost : public Steinberg::Vst::IComponentHandler
{
public:
    void lock()
    {
        mutex.lock();
        owner = std::this_thread::get_id();
    }

    void unlock()
    {
        owner = std::thread::id();
        mutex.unlock();
    }

    Steinberg::tresult PLUGIN_API restartComponent (Steinberg::int32 flags) override
    {
        if (owner.load() == std::this_thread::get_id())
        {
            ++inside;
            insideFlags |= flags;
            return Steinberg::kResultOk;
        }
        const std::lock_guard<std::mutex> held (mutex);
        ++after;
        afterFlags |= flags;
        return Steinberg::kResultOk;
    }

    Steinberg::tresult PLUGIN_API beginEdit (Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }
    Steinberg::tresult PLUGIN_API performEdit (Steinberg::Vst::ParamID, Steinberg::Vst::ParamValue) override
    {
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API endEdit (Steinberg::Vst::ParamID) override { return Steinberg::kResultOk; }

    // Owned by the caller: the counts only.
    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID wanted, void** object) override
    {
        if (Steinberg::FUnknownPrivate::iidEqual (wanted, Steinberg::Vst::IComponentHandler::iid)
            || Steinberg::FUnknownPrivate::iidEqual (wanted, Steinberg::FUnknown::iid))
        {
            *object = this;
            return Steinberg::kResultOk;
        }
        *object = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    std::atomic<int> inside { 0 }, after { 0 };
    std::atomic<int> insideFlags { 0 }, afterFlags { 0 };

private:
    std::mutex mutex;
    std::atomic<std::thread::id> owner {};
};
#pragma GCC diagnostic pop

// Restores STATE (the processor's state text) as such a host does: its lock held across the
// component's setState and the edit controller's setComponentState, then released, and the message
// loop run for a second. Prints how many restart requests came while this thread held the lock
// (each one a hang in such a host), how many came afterwards, their flags, and the Key value the
// edit controller shows afterwards.
int stateLock (const juce::String& bundle, juce::AudioPluginInstance* plugin, const juce::File& stateFile)
{
    using namespace Steinberg;
    juce::MemoryBlock state;
    if (! stateFile.loadFileAsData (state))
    {
        fail ("cannot read " + stateFile.getFullPathName());
        return 1;
    }
    StateLockHost host;
    SecondController held;
    if (! held.open (bundle, *plugin, &host))
        return 1;
    runSilence (*plugin, 8, false);

    MemoryStream stream (state.getData(), static_cast<TSize> (state.getSize()));
    host.lock();
    const auto componentResult = held.component->setState (&stream);
    stream.seek (0, IBStream::kIBSeekSet, nullptr);
    const auto controllerResult = held.controller->setComponentState (&stream);
    host.unlock();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1000);

    double key = -1.0;
    for (int32 i = 0; i < held.controller->getParameterCount(); ++i)
    {
        Vst::ParameterInfo info {};
        const auto* title = reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (info.title);
        if (held.controller->getParameterInfo (i, info) == kResultOk
            && juce::String (juce::CharPointer_UTF16 (title)) == "Key")
            key = held.controller->getParamNormalized (info.id);
    }
    auto* o = new juce::DynamicObject();
    o->setProperty ("set_state", componentResult == kResultOk);
    o->setProperty ("set_component_state", controllerResult == kResultOk);
    o->setProperty ("restarts_inside", host.inside.load());
    o->setProperty ("flags_inside", host.insideFlags.load());
    o->setProperty ("restarts_after", host.after.load());
    o->setProperty ("flags_after", host.afterFlags.load());
    o->setProperty ("key_after", key);
    plugin->releaseResources();
    printJson (juce::var (o));
    return 0;
}

int loadOnly (juce::AudioPluginInstance* plugin)
{
    runSilence (*plugin, 16, false);
    plugin->releaseResources();
    std::printf ("loaded: %s\n", plugin->getName().toRawUTF8());
    return 0;
}

int editor (const Args& a, juce::AudioPluginInstance& plugin)
{
    // As a host does: a bare display without a window manager answers some requests with errors.
    lumora_ui_test::ignoreXErrors();
    auto* view = plugin.createEditorIfNeeded();
    if (view == nullptr)
    {
        fail ("the plug-in made no window");
        return 1;
    }
    {
        juce::DocumentWindow window ("Lumora Test Host", juce::Colours::black, 0);
        window.setContentNonOwned (view, true);
        window.setTopLeftPosition (20, 20);
        window.setVisible (true);
        // The window's X id, for a picture of it meanwhile.
        if (auto* peer = window.getPeer())
            std::printf ("window-id: 0x%lx\n", static_cast<unsigned long> (reinterpret_cast<uintptr_t> (peer->getNativeHandle())));
        std::fflush (stdout);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1000 * a.seconds);
        std::printf ("window: %d x %d\n", view->getWidth(), view->getHeight());
        window.clearContentComponent();
    }
    delete view;
    plugin.releaseResources();
    return 0;
}

//==============================================================================
// lv2-values: lilv straight, without the framework's LV2 host in between.

struct UridTable
{
    std::vector<std::string> uris;

    static LV2_URID map (LV2_URID_Map_Handle h, const char* uri)
    {
        auto& t = *static_cast<UridTable*> (h);
        for (size_t i = 0; i < t.uris.size(); ++i)
            if (t.uris[i] == uri)
                return static_cast<LV2_URID> (i + 1);
        t.uris.emplace_back (uri);
        return static_cast<LV2_URID> (t.uris.size());
    }

    static const char* unmap (LV2_URID_Unmap_Handle h, LV2_URID urid)
    {
        auto& t = *static_cast<UridTable*> (h);
        return urid > 0 && urid <= t.uris.size() ? t.uris[urid - 1].c_str() : nullptr;
    }
};

int lv2Values (const Args& a)
{
    if (a.positional.size() != 3)
        return 2;
    const auto bundle = juce::File (a.positional[1]);
    const auto uri = a.positional[2];
    constexpr uint32_t block = paramsBlock;
    constexpr uint32_t atomCapacity = 65536;

    UridTable table;
    LV2_URID_Map map { &table, UridTable::map };
    LV2_URID_Unmap unmap { &table, UridTable::unmap };
    const int32_t maxBlock = block, seqSize = atomCapacity;
    const LV2_URID atomInt = UridTable::map (&table, LV2_ATOM__Int);
    const LV2_Options_Option options[] = {
        { LV2_OPTIONS_INSTANCE, 0, UridTable::map (&table, LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), atomInt,
          &maxBlock },
        { LV2_OPTIONS_INSTANCE, 0, UridTable::map (&table, LV2_BUF_SIZE__minBlockLength), sizeof (int32_t), atomInt,
          &maxBlock },
        { LV2_OPTIONS_INSTANCE, 0, UridTable::map (&table, LV2_BUF_SIZE__sequenceSize), sizeof (int32_t), atomInt,
          &seqSize },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };
    const LV2_Feature mapFeature { LV2_URID__map, &map };
    const LV2_Feature unmapFeature { LV2_URID__unmap, &unmap };
    const LV2_Feature optionsFeature { LV2_OPTIONS__options, const_cast<LV2_Options_Option*> (options) };
    const LV2_Feature boundedFeature { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    const LV2_Feature* features[] = { &mapFeature, &unmapFeature, &optionsFeature, &boundedFeature, nullptr };

    LilvWorld* world = lilv_world_new();
    const auto bundlePath = juce::File::addTrailingSeparator (bundle.getFullPathName());
    LilvNode* bundleUri = lilv_new_file_uri (world, nullptr, bundlePath.toRawUTF8());
    lilv_world_load_bundle (world, bundleUri);
    LilvNode* pluginUri = lilv_new_uri (world, uri.toRawUTF8());
    const LilvPlugin* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), pluginUri);
    LilvInstance* instance = plugin != nullptr ? lilv_plugin_instantiate (plugin, paramsRate, features) : nullptr;
    if (instance == nullptr)
    {
        fail ("cannot instantiate " + uri);
        return 1;
    }

    // The parameters the plug-in declares writable: what a host shows as its controls.
    std::map<LV2_URID, std::string> declared;
    {
        LilvNode* writable = lilv_new_uri (world, LV2_PATCH__writable);
        LilvNodes* nodes = lilv_world_find_nodes (world, pluginUri, writable, nullptr);
        LILV_FOREACH (nodes, i, nodes)
        {
            const std::string property = lilv_node_as_uri (lilv_nodes_get (nodes, i));
            declared[UridTable::map (&table, property.c_str())] = property;
        }
        lilv_nodes_free (nodes);
        lilv_node_free (writable);
    }

    LilvNode* audioPort = lilv_new_uri (world, LV2_CORE__AudioPort);
    LilvNode* atomPort = lilv_new_uri (world, LV2_ATOM__AtomPort);
    LilvNode* inputPort = lilv_new_uri (world, LV2_CORE__InputPort);
    const uint32_t numPorts = lilv_plugin_get_num_ports (plugin);
    std::vector<std::vector<float>> audio (numPorts);
    std::vector<float> controls (numPorts, 0.0f);
    // Atom buffers as 8-byte words, aligned as LV2 asks.
    std::vector<uint64_t> atomIn (atomCapacity / 8), atomOut (atomCapacity / 8);
    auto* inSeq = reinterpret_cast<LV2_Atom_Sequence*> (atomIn.data());
    auto* outSeq = reinterpret_cast<LV2_Atom_Sequence*> (atomOut.data());
    uint32_t outPort = UINT32_MAX;
    const LV2_URID sequence = UridTable::map (&table, LV2_ATOM__Sequence);
    const LV2_URID chunk = UridTable::map (&table, LV2_ATOM__Chunk);
    for (uint32_t p = 0; p < numPorts; ++p)
    {
        const LilvPort* port = lilv_plugin_get_port_by_index (plugin, p);
        const bool input = lilv_port_is_a (plugin, port, inputPort);
        if (lilv_port_is_a (plugin, port, audioPort))
        {
            audio[p].assign (block, 0.0f);
            lilv_instance_connect_port (instance, p, audio[p].data());
        }
        else if (lilv_port_is_a (plugin, port, atomPort))
        {
            lilv_instance_connect_port (instance, p, input ? atomIn.data() : atomOut.data());
            if (! input)
                outPort = p;
        }
        else
        {
            LilvNode* def = nullptr;
            lilv_port_get_range (plugin, port, &def, nullptr, nullptr);
            controls[p] = def != nullptr ? lilv_node_as_float (def) : 0.0f;
            lilv_node_free (def);
            lilv_instance_connect_port (instance, p, &controls[p]);
        }
    }

    const LV2_URID patchSet = UridTable::map (&table, LV2_PATCH__Set);
    const LV2_URID patchProperty = UridTable::map (&table, LV2_PATCH__property);
    const LV2_URID patchValue = UridTable::map (&table, LV2_PATCH__value);
    const LV2_URID atomFloat = UridTable::map (&table, LV2_ATOM__Float);
    const LV2_URID atomObject = UridTable::map (&table, LV2_ATOM__Object);
    const LV2_URID atomUrid = UridTable::map (&table, LV2_ATOM__URID);
    std::map<std::string, float> reported;
    int messages = 0;

    auto runBlock = [&] (bool readEvents) {
        inSeq->atom.type = sequence;
        inSeq->atom.size = sizeof (LV2_Atom_Sequence_Body);
        inSeq->body.unit = 0;
        inSeq->body.pad = 0;
        outSeq->atom.type = chunk;
        outSeq->atom.size = atomCapacity - sizeof (LV2_Atom);
        lilv_instance_run (instance, block);
        if (! readEvents || outPort == UINT32_MAX || outSeq->atom.type != sequence)
            return;
        for (auto* ev = lv2_atom_sequence_begin (&outSeq->body);
             ! lv2_atom_sequence_is_end (&outSeq->body, outSeq->atom.size, ev); ev = lv2_atom_sequence_next (ev))
        {
            if (ev->body.type != atomObject)
                continue;
            const auto* obj = reinterpret_cast<const LV2_Atom_Object*> (&ev->body);
            if (obj->body.otype != patchSet)
                continue;
            const LV2_Atom* property = nullptr;
            const LV2_Atom* value = nullptr;
            lv2_atom_object_get (obj, patchProperty, &property, patchValue, &value, 0);
            if (property == nullptr || value == nullptr || property->type != atomUrid || value->type != atomFloat)
                continue;
            const auto key = reinterpret_cast<const LV2_Atom_URID*> (property)->body;
            if (declared.count (key) > 0)
            {
                reported[declared[key]] = reinterpret_cast<const LV2_Atom_Float*> (value)->body;
                ++messages;
            }
        }
    };

    // The latency probe: one block, its output events unread.
    lilv_instance_activate (instance);
    runBlock (false);
    lilv_instance_deactivate (instance);

    lilv_instance_activate (instance);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    int blocks = 0;
    while (reported.size() < declared.size() && std::chrono::steady_clock::now() < deadline)
    {
        runBlock (true);
        ++blocks;
        std::this_thread::sleep_for (std::chrono::microseconds (1000000 * block / static_cast<int> (paramsRate)));
    }
    // A second more: what the plug-in reports after the first round counts too.
    for (int i = 0; i < static_cast<int> (paramsRate) / static_cast<int> (block); ++i)
    {
        runBlock (true);
        std::this_thread::sleep_for (std::chrono::microseconds (1000000 * block / static_cast<int> (paramsRate)));
    }
    lilv_instance_deactivate (instance);
    lilv_instance_free (instance);

    auto* values = new juce::DynamicObject();
    for (const auto& [property, value] : reported)
        values->setProperty (juce::String (property).fromLastOccurrenceOf (":", false, false), value);
    juce::Array<juce::var> names;
    for (const auto& [urid, property] : declared)
        names.add (juce::String (property).fromLastOccurrenceOf (":", false, false));
    auto* o = new juce::DynamicObject();
    o->setProperty ("declared", names);
    o->setProperty ("reported", juce::var (values));
    o->setProperty ("messages", messages);
    o->setProperty ("blocks_until_all", blocks);

    for (LilvNode* n : { audioPort, atomPort, inputPort, pluginUri, bundleUri })
        lilv_node_free (n);
    lilv_world_free (world);
    printJson (juce::var (o));
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    Args a;
    if (! parse (argc, argv, a) || a.positional.isEmpty())
    {
        std::fprintf (stderr, "usage: lumora-test-host render|params|vst3-info|state-lock|load|editor|lv2-values ... (see the source's head)\n");
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juceRunning;
    const auto& mode = a.positional[0];
    int result = 2;
    if (mode == "render")
        result = render (a);
    else if (((mode == "params" || mode == "load" || mode == "editor" || (mode == "vst3-info" && a.positional[1] == "vst3"))
              && a.positional.size() == 3)
             || (mode == "state-lock" && a.positional[1] == "vst3" && a.positional.size() == 4))
    {
        Loaded loaded;
        auto* plugin = loadAndPrepare (a, loaded);
        if (plugin == nullptr)
            result = 1;
        else if (mode == "vst3-info")
            result = vst3Info (a.positional[2], plugin);
        else if (mode == "state-lock")
            result = stateLock (a.positional[2], plugin, juce::File (a.positional[3]));
        else
            result = mode == "params" ? params (plugin) : mode == "load" ? loadOnly (plugin) : editor (a, *plugin);
    }
    else if (mode == "lv2-values")
        result = lv2Values (a);
    if (result == 2)
        std::fprintf (stderr, "usage: lumora-test-host render|params|vst3-info|state-lock|load|editor|lv2-values ... (see the source's head)\n");
    return result;
}
