// lumora-test-host: a small plug-in host on the framework's own hosting code. It loads the built
// VST3 and LV2 bundles as a DAW does (a separate binary, its own copy of the framework, nothing of
// the plug-in linked in) and reports what a DAW sees. tests/processor/host_check.py drives it.
//
//   lumora-test-host render FORMAT PLUGIN IN.wav OUT.wav [--layout mono|stereo|default]
//                           [--mono-as centre|left|generic] [--block N] [--jitter] [--bypass] [--uri URI]
//       IN.wav through the plug-in at the file's rate, blocks of N (or random lengths 1..N) on an
//       audio thread while this thread runs the message loop; OUT.wav gets the first two output
//       channels. --bypass: with the plug-in's own Bypass parameter on, as a host's bypass button
//       sets it. A mono track asks for one input channel and two outputs (--mono-as: how it
//       names that channel) and feeds the voice into the first input whatever the plug-in takes;
//       a stereo track asks for two and two. Prints one JSON line: the layout in force, the
//       reported latency, the blocks.
//   lumora-test-host params FORMAT PLUGIN [--uri URI]
//       Loads and prepares the plug-in (48 kHz, 256), runs a second of silence and prints every
//       parameter as the host sees it (JSON: id, name, value, text, steps, discrete, step texts).
//   lumora-test-host vst3-info vst3 PLUGIN
//       Loads and prepares the VST3 and prints every parameter as the plug-in describes it to a
//       VST3 host, the framework's hosting aside (JSON: id, title, stepCount, the list, bypass and
//       hidden flags, and the value text at each step): read from an edit controller of the
//       module's own, connected to the loaded component.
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
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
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
        else if (s.startsWith ("--"))
            return false;
        else
            a.positional.add (s);
    }
    return a.block > 0 && (a.layout == "mono" || a.layout == "stereo" || a.layout == "default")
           && (a.monoAs == "centre" || a.monoAs == "left" || a.monoAs == "generic");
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

    plugin.setNonRealtime (false);
    plugin.prepareToPlay (rate, a.block);
    if (a.bypass)
    {
        auto* bypass = plugin.getBypassParameter();
        if (bypass == nullptr)
        {
            fail ("the plug-in offers the host no Bypass parameter");
            return 1;
        }
        bypass->setValueNotifyingHost (1.0f);
    }

    const int total = frames + static_cast<int> (rate); // and a second of tail
    juce::AudioBuffer<float> result (2, total);
    result.clear();
    int blocks = 0;
    runOnAudioThread ([&] {
        juce::AudioBuffer<float> buffer (std::max (ins, outs), a.block);
        juce::MidiBuffer midi;
        std::mt19937 rng (7);
        std::uniform_int_distribution<int> lengths (1, a.block);
        for (int pos = 0; pos < total;)
        {
            const int n = std::min (a.jitter ? lengths (rng) : a.block, total - pos);
            buffer.setSize (buffer.getNumChannels(), n, false, false, true);
            buffer.clear();
            for (int ch = 0; ch < ins; ++ch)
            {
                if (monoTrack && ch > 0)
                    break;
                const int from = std::min (ch, source.getNumChannels() - 1);
                const int count = std::clamp (frames - pos, 0, n);
                if (count > 0)
                    buffer.copyFrom (ch, 0, source, from, pos, count);
            }
            midi.clear();
            plugin.processBlock (buffer, midi);
            for (int ch = 0; ch < std::min (2, outs); ++ch)
                result.copyFrom (ch, pos, buffer, ch, 0, n);
            pos += n;
            ++blocks;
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

// What a VST3 host reads of the parameters. The framework's host keeps its edit controller to
// itself, so a second one comes from the module's factory and is connected to the loaded
// component, as a host connects the two.
int vst3Info (const juce::String& bundle, juce::AudioPluginInstance* plugin)
{
    using namespace Steinberg;
    struct ComponentOf : juce::ExtensionsVisitor
    {
        Vst::IComponent* component = nullptr;
        void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
    } visitor;
    plugin->getExtensions (visitor);

    // What this function takes hold of, let go in reverse order on every way out.
    struct Held
    {
        void* module = nullptr;
        IPluginFactory* factory = nullptr;
        Vst::IEditController* controller = nullptr;
        FUnknownPtr<Vst::IConnectionPoint> componentPoint, controllerPoint;

        ~Held()
        {
            if (componentPoint != nullptr && controllerPoint != nullptr)
                controllerPoint->disconnect (componentPoint);
            if (controller != nullptr)
            {
                controller->terminate();
                controller->release();
            }
            if (factory != nullptr)
                factory->release();
            if (module != nullptr)
                dlclose (module);
        }
    } held;

    const auto libraries =
        juce::File (bundle).getChildFile ("Contents").findChildFiles (juce::File::findFiles, true, "*.so");
    // The library the host loaded: RTLD_NOLOAD finds it and opens nothing new.
    if (! libraries.isEmpty())
        held.module = dlopen (libraries.getFirst().getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
    using GetFactory = IPluginFactory* (*) ();
    if (auto getFactory = held.module != nullptr ? reinterpret_cast<GetFactory> (dlsym (held.module, "GetPluginFactory"))
                                                 : nullptr)
        held.factory = getFactory();
    TUID controllerClass {};
    if (visitor.component == nullptr || held.factory == nullptr
        || visitor.component->getControllerClassId (controllerClass) != kResultOk
        || held.factory->createInstance (controllerClass, Vst::IEditController::iid,
                                         reinterpret_cast<void**> (&held.controller))
               != kResultOk
        || held.controller == nullptr || held.controller->initialize (nullptr) != kResultOk)
    {
        fail ("no edit controller for " + bundle);
        return 1;
    }
    held.componentPoint = FUnknownPtr<Vst::IConnectionPoint> (visitor.component);
    held.controllerPoint = FUnknownPtr<Vst::IConnectionPoint> (held.controller);
    if (held.componentPoint == nullptr || held.controllerPoint == nullptr
        || held.controllerPoint->connect (held.componentPoint) != kResultOk)
    {
        fail ("the edit controller does not connect to the component of " + bundle);
        return 1;
    }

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
        list.add (juce::var (o));
    }
    plugin->releaseResources();
    printJson (juce::var (list));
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
        std::fprintf (stderr, "usage: lumora-test-host render|params|vst3-info|load|editor|lv2-values ... (see the source's head)\n");
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juceRunning;
    const auto& mode = a.positional[0];
    int result = 2;
    if (mode == "render")
        result = render (a);
    else if ((mode == "params" || mode == "load" || mode == "editor" || (mode == "vst3-info" && a.positional[1] == "vst3"))
             && a.positional.size() == 3)
    {
        Loaded loaded;
        auto* plugin = loadAndPrepare (a, loaded);
        if (plugin == nullptr)
            result = 1;
        else if (mode == "vst3-info")
            result = vst3Info (a.positional[2], plugin);
        else
            result = mode == "params" ? params (plugin) : mode == "load" ? loadOnly (plugin) : editor (a, *plugin);
    }
    else if (mode == "lv2-values")
        result = lv2Values (a);
    if (result == 2)
        std::fprintf (stderr, "usage: lumora-test-host render|params|vst3-info|load|editor|lv2-values ... (see the source's head)\n");
    return result;
}
