// What the audio thread must not do, seen from outside: write to standard output or error
// (engine messages included), and tell the host about MIDI key and scale changes itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "EngineLog.h"
#include "PluginProcessor.h"
#include "PresetCheck.h"
#include "StarterPresets.h"
#include "processor_fixture.h"
#include "vocoder/log.h"

using Lumora::LumoraProcessor;
using Lumora::PresetRecord;
using Lumora::StarterPresets;
using Lumora::VocalEngine;
namespace EngineLog = Lumora::EngineLog;
using namespace lumora_processor_test;

namespace
{
// Everything written to file descriptors 1 and 2 while it lives (stdio, iostreams and raw writes).
class CapturedOutput
{
public:
    CapturedOutput()
    {
        std::fflush (nullptr);
        file = std::tmpfile();
        savedOut = dup (1);
        savedErr = dup (2);
        dup2 (fileno (file), 1);
        dup2 (fileno (file), 2);
    }

    ~CapturedOutput() { finish(); }

    std::string finish()
    {
        if (file == nullptr)
            return text;
        std::fflush (nullptr);
        dup2 (savedOut, 1);
        dup2 (savedErr, 2);
        close (savedOut);
        close (savedErr);
        std::rewind (file);
        char buffer[4096];
        for (size_t n; (n = std::fread (buffer, 1, sizeof (buffer), file)) > 0;)
            text.append (buffer, n);
        std::fclose (file);
        file = nullptr;
        return text;
    }

private:
    std::FILE* file = nullptr;
    int savedOut = -1, savedErr = -1;
    std::string text;
};

// A starter preset whose first voice sings every scale degree 30 steps lower: a valid preset that
// takes the voice below the pitch grid on every voiced hop.
PresetRecord harmonyBelowTheGrid()
{
    PresetRecord r = StarterPresets::all().front();
    juce::var data = juce::JSON::parse (r.data);
    auto* voice = data["voices"][0].getDynamicObject();
    juce::Array<juce::var> harmony;
    for (int i = 0; i < 12; ++i)
        harmony.add (-30);
    voice->setProperty ("harmony", harmony);
    r.data = juce::JSON::toString (data, true);
    r.id = "test/harmony-30";
    r.name = "Harmony -30";
    return r;
}

// A sung C4 (the tonic of the default key): 30 major-scale steps below it lie under the grid.
std::vector<float> sungC4 (double rate)
{
    std::vector<float> x (static_cast<size_t> (rate));
    double phase = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double f0 = 261.63 * (1.0 + 0.005 * std::sin (2.0 * juce::MathConstants<double>::pi * 5.0 * static_cast<double> (i) / rate));
        phase += f0 / rate;
        phase -= std::floor (phase);
        double v = 0.0;
        for (int h = 1; h <= 8; ++h)
            v += std::sin (2.0 * juce::MathConstants<double>::pi * h * phase) / h;
        x[i] = static_cast<float> (0.25 * v);
    }
    return x;
}
} // namespace

TEST (AudioThreadOutput, EngineMessagesAreHeldBackOnAudioThreadsAndWrittenElsewhere)
{
    LumoraProcessor p; // installs the plug-in's callback
    EngineLog::reportHeldBack();

    const uint32_t before = EngineLog::heldBackCount();
    CapturedOutput onAudio;
    {
        const EngineLog::AudioThreadScope audioThread;
        for (int i = 0; i < 3; ++i)
            LOG_AT (4, "invalid index: %d", -31 - i);
    }
    EXPECT_EQ (onAudio.finish(), "");
    EXPECT_EQ (EngineLog::heldBackCount() - before, 3u);

    // The message thread's report: one line with the count and where the last one came from.
    CapturedOutput report;
    EXPECT_EQ (EngineLog::reportHeldBack(), 3u);
    EXPECT_EQ (EngineLog::reportHeldBack(), 0u);
    const auto reported = report.finish();
    EXPECT_NE (reported.find ("3 messages logged on the audio thread"), std::string::npos) << reported;
    EXPECT_NE (reported.find ("audio_thread_test.cpp:"), std::string::npos) << reported;
    EXPECT_NE (reported.find ("invalid index: %d"), std::string::npos) << reported;

    // Off the audio thread a message is written at once, formatted, to standard error.
    CapturedOutput offAudio;
    LOG_AT (4, "Bad sample rate: %d", 12000);
    const auto written = offAudio.finish();
    EXPECT_NE (written.find ("Bad sample rate: 12000"), std::string::npos) << written;
    EXPECT_EQ (EngineLog::heldBackCount() - before, 3u);
}

// A valid preset with harmony 30 scale steps down, rendered through processBlock as a host does:
// nothing reaches standard output or error from the audio thread, the engine logs nothing there,
// and the grid clamps it counted are reported once, from the message thread.
TEST (AudioThreadOutput, HarmonyBelowTheGridWritesNothingFromTheAudioThread)
{
    const auto record = harmonyBelowTheGrid();
    ASSERT_TRUE (Lumora::checkPreset (record.data).isOk()) << Lumora::checkPreset (record.data).message;

    for (const double rate : { 44100.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        LumoraProcessor p;
        p.prepareLoad (record, LumoraProcessor::LoadMode::applyDefaults);
        p.prepareToPlay (rate, 256);
        pumpMessages();
        p.reportAudioThreadDiagnostics(); // anything from before this render
        ASSERT_NE (p.audio.engine, nullptr);

        const uint32_t heldBefore = EngineLog::heldBackCount();
        const auto x = sungC4 (rate);
        std::vector<float> outL, outR;
        CapturedOutput output;
        runBlocks (p, x, x, outL, outR, [] { return 256; });
        EXPECT_EQ (output.finish(), "");
        EXPECT_EQ (EngineLog::heldBackCount(), heldBefore) << "the engine logged on the audio thread";
        EXPECT_GT (p.gridClamps.load(), 0u) << "the preset never left the grid: the test shows nothing";
        EXPECT_LT (p.gridClampIndex.load(), 0);

        CapturedOutput report;
        p.reportAudioThreadDiagnostics();
        runBlocks (p, x, x, outL, outR, [] { return 256; });
        p.reportAudioThreadDiagnostics(); // the same preset: not again
        const auto reported = report.finish();
        EXPECT_NE (reported.find ("past the pitch grid"), std::string::npos) << reported;
        EXPECT_EQ (reported.find ("past the pitch grid"), reported.rfind ("past the pitch grid")) << reported;
    }
}

// Key and scale from MIDI controllers: the block that carries them already plays them, the host
// hears of them only from the message thread, once per change, and later changes win.
TEST (AudioThreadMidi, ControllerKeyAndScaleReachTheHostFromTheMessageThread)
{
    struct Listener : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override
        {
            ++counts[index];
            offMessageThread += juce::MessageManager::getInstance()->isThisTheMessageThread() ? 0 : 1;
        }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
        std::map<int, int> counts;
        int offMessageThread = 0;
    };

    LumoraProcessor p;
    p.prepareToPlay (44100.0, 256);
    Listener host;
    p.addListener (&host);
    const int keyIndex = p.keyParameter->getParameterIndex();
    const int scaleIndex = p.scaleParameter->getParameterIndex();
    juce::AudioBuffer<float> buffer (2, 256);

    // The blocks run on their own thread, as a host's do.
    auto block = [&] (std::initializer_list<std::pair<int, int>> controllers) {
        juce::MidiBuffer midi;
        int at = 0;
        for (const auto& [cc, value] : controllers)
        {
            midi.addEvent (juce::MidiMessage::controllerEvent (1 + at % 16, cc, value), at);
            ++at;
        }
        std::thread audio ([&] {
            buffer.clear();
            p.processBlock (buffer, midi);
        });
        audio.join();
    };

    block ({ { 102, 4 }, { 102, 127 }, { 103, 20 }, { 7, 100 } });
    EXPECT_EQ (p.audio.engine->lastKey, 11);
    EXPECT_EQ (p.audio.engine->lastScale, 14);
    EXPECT_TRUE (host.counts.empty());
    EXPECT_EQ (p.raw.key->load(), 0.0f);

    // The saved state already holds them.
    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    const auto state = juce::JSON::parse (saved.toString());
    EXPECT_EQ (static_cast<int> (state["params"]["key"]), 11);
    EXPECT_EQ (static_cast<int> (state["params"]["scale"]), 14);

    p.publishMidiChanges();
    EXPECT_EQ (p.raw.key->load(), 11.0f);
    EXPECT_EQ (p.raw.scale->load(), 14.0f);
    EXPECT_EQ (host.counts[keyIndex], 1);
    EXPECT_EQ (host.counts[scaleIndex], 1);
    EXPECT_EQ (host.offMessageThread, 0);
    EXPECT_EQ (p.midiKey.load(), -1);

    // The same values again change nothing and notify nothing.
    block ({ { 102, 11 }, { 103, 14 } });
    p.publishMidiChanges();
    EXPECT_EQ (host.counts[keyIndex], 1);
    EXPECT_EQ (host.counts[scaleIndex], 1);

    // A host change after a published controller value wins; so does a restored state over a
    // controller value still waiting.
    p.parameters.set ("key", 3.0f);
    block ({});
    EXPECT_EQ (p.audio.engine->lastKey, 3);
    block ({ { 102, 6 } });
    EXPECT_EQ (p.audio.engine->lastKey, 6);
    auto restored = state;
    restored.getDynamicObject()->getProperty ("params").getDynamicObject()->setProperty ("key", 2);
    const auto text = juce::JSON::toString (restored, true);
    p.setStateInformation (text.toRawUTF8(), static_cast<int> (text.getNumBytesAsUTF8()));
    p.publishMidiChanges();
    block ({});
    EXPECT_EQ (p.raw.key->load(), 2.0f);
    EXPECT_EQ (p.audio.engine->lastKey, 2);
    EXPECT_EQ (host.offMessageThread, 0);
    p.removeListener (&host);
}

// Every preset the check accepts, from the starters, the round-trip set and both fuzz corpora,
// handed over to a playing processor (at the lowest engine rate, where a mastering or de-esser
// frequency is closest to Nyquist, and at 48 kHz) with changing key, scale and tempo: the engine
// logs nothing on the audio thread (the plug-in's callback would count it), and nothing reaches
// standard output or error.
TEST (AudioThreadOutput, NoAcceptedPresetMakesTheEngineLogOnTheAudioThread)
{
    std::vector<juce::String> texts;
    for (const auto& s : StarterPresets::all())
        texts.push_back (s.data);
    const juce::File root (LUMORA_SOURCE_DIR);
    for (const char* folder : { "tests/presets/roundtrip", "tests/presets/corpus", "tests/plugin_presets/corpus" })
        for (const auto& f : root.getChildFile (folder).findChildFiles (juce::File::findFiles, false))
            if (f.getSize() < 1 << 20)
                if (const auto text = f.loadFileAsString(); Lumora::checkPreset (text).isOk())
                    texts.push_back (text);
    ASSERT_GT (texts.size(), 20u);
    std::printf ("[audio thread] %zu accepted presets\n", texts.size());

    for (const double rate : { 22050.0, 48000.0 })
    {
        SCOPED_TRACE (rate);
        LumoraProcessor p;
        ScriptedPlayHead head;
        p.setPlayHead (&head);
        p.prepareToPlay (rate, 512);
        ASSERT_NE (p.audio.engine, nullptr);
        const auto x = sungC4 (rate);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        const uint32_t heldBefore = EngineLog::heldBackCount();
        int step = 0;
        CapturedOutput output;
        for (const auto& text : texts)
        {
            VocalEngine::PresetDefaults defaults;
            PresetRecord record;
            record.data = text;
            auto prepared = LumoraProcessor::preparePreset (record, p.audio.engineRate, p.audio.engineBlock, defaults);
            if (prepared == nullptr)
                continue;
            p.audio.publish (std::move (prepared), p.generation.load());
            for (int b = 0; b < 6; ++b, ++step)
            {
                midi.clear();
                midi.addEvent (juce::MidiMessage::controllerEvent (1, 102, step % 12), 0);
                midi.addEvent (juce::MidiMessage::controllerEvent (1, 103, step % 15), 1);
                head.bpm = 60.0 + step % 140;
                head.ppq += 0.25;
                for (int ch = 0; ch < 2; ++ch)
                    buffer.copyFrom (ch, 0, x.data() + (step % 40) * 512, 512);
                p.processBlock (buffer, midi);
            }
            p.audio.collectGarbage();
        }
        EXPECT_EQ (output.finish(), "");
        EXPECT_EQ (EngineLog::heldBackCount(), heldBefore) << "the engine logged on the audio thread";
        p.setPlayHead (nullptr);
    }
}
