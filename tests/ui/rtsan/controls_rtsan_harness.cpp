// The controls of the window open while a host's audio thread applies automation to every
// parameter inside its process call (as the plug-in wrappers do) and sends the MIDI key and scale
// controllers, under RealtimeSanitizer (clang's -fsanitize=realtime): everything the views'
// parameter listeners do on that thread runs inside a [[clang::nonblocking]] function, while the
// message thread runs the window's tick. The framework's own listener locks, taken around the
// notifications by the parameter and the processor, are the wrapper's: the run lets mutexes
// through (controls_rtsan.supp; processBlock's freedom from locks is the processor harness's to
// prove). Anything else, an allocation, a free or another blocking call, ends the run with the
// sanitizer's report.
//
// Exits 0 when the whole run is clean; prints what it drove.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "ControlsColumn.h"
#include "EditorTick.h"
#include "OutputStrip.h"
#include "PluginProcessor.h"
#include "UIHost.h"

#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define LUMORA_NONBLOCKING [[clang::nonblocking]]
#endif
#endif
#ifndef LUMORA_NONBLOCKING
#define LUMORA_NONBLOCKING
#endif

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

using Lumora::LumoraProcessor;

namespace
{
// A window that answers what the controls ask and does nothing else.
struct QuietHost : Lumora::UIHost
{
    explicit QuietHost (LumoraProcessor& p) : processor (p) {}
    LumoraProcessor& getProcessor() override { return processor; }
    Lumora::AccountService& getAccount() override { std::abort(); }
    Lumora::DeviceSettings& getSettings() override { std::abort(); }
    Lumora::PresetLibrary& getLibrary() override { std::abort(); }
    void setHelp (const juce::String&) override {}
    void setFine (bool) override {}
    void openPanel (Lumora::Panel) override {}
    void showToast (const Lumora::Toast&) override {}
    void checkForUpdates() override {}
    void showPopup (std::unique_ptr<juce::Component>, juce::Point<int>) override {}
    void closePopup() override {}
    bool isPopupShown() override { return false; }
    void showTip (std::unique_ptr<juce::Component>, juce::Point<int>) override {}
    void hideTip() override {}
    bool isMouseOverTip() override { return false; }
    void loadEntry (const Lumora::PresetEntry&) override {}
    void openPresetFile() override {}
    void importPresetFiles() override {}
    void saveOpenedPreset() override {}
    void moveToTrash (const Lumora::PresetEntry&) override {}
    void saveAs (const Lumora::PresetEntry&) override {}
    void saveEditedPreset() override {}
    void showTab (Lumora::BrowserTab) override {}
    void openUrl (const juce::String&) override {}
    juce::Point<int> toWindow (juce::Component&, juce::Point<int> p) override { return p; }
    juce::Rectangle<int> windowArea() override { return { 760, 480 }; }

    LumoraProcessor& processor;
};

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunknown-warning-option"
#pragma clang diagnostic ignored "-Wfunction-effects"
#endif
// One host block: automation of every parameter, then the block with its controllers.
void blockWatched (LumoraProcessor& p, const juce::Array<juce::AudioProcessorParameter*>& parameters, int b,
                   juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) LUMORA_NONBLOCKING
{
    for (int i = 0; i < parameters.size(); ++i)
    {
        auto& parameter = *parameters.getUnchecked (i);
        const float v = (float) ((b + i) % 7) / 6.0f;
        if (parameter.getValue() != v)
        {
            parameter.setValue (v);
            parameter.sendValueChangedMessageToListeners (v);
        }
    }
    p.processBlock (buffer, midi);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
} // namespace

int main()
{
    const juce::ScopedJuceInitialiser_GUI juce;
    int blocks = 0;
    {
        LumoraProcessor p;
        p.prepareToPlay (44100.0, 256);
        QuietHost host (p);
        Lumora::ControlsColumn column (host);
        Lumora::OutputStrip strip (host);
        column.setBounds (0, 0, 246, 386);
        strip.setBounds (0, 0, 60, 386);
        Lumora::EditorTick tick (p, host, strip, column);

        std::atomic<bool> done { false };
        std::thread audio ([&] {
            juce::AudioBuffer<float> buffer (2, 256);
            juce::MidiBuffer midi;
            midi.ensureSize (256);
            const auto parameters = p.getParameters();
            for (int b = 0; b < 400; ++b)
            {
                midi.clear();
                midi.addEvent (juce::MidiMessage::controllerEvent (1, 102, (b * 5) % 12), 0);
                midi.addEvent (juce::MidiMessage::controllerEvent (1, 103, (b * 3) % 15), 1);
                for (int s = 0; s < 256; ++s)
                {
                    buffer.setSample (0, s, 0.3f * std::sin ((float) (b * 256 + s) * 0.05f));
                    buffer.setSample (1, s, 0.0f);
                }
                blockWatched (p, parameters, b, buffer, midi);
                ++blocks;
                std::this_thread::sleep_for (std::chrono::microseconds (500));
            }
            done = true;
        });

        // The message thread as a host runs it: the window's tick, the processor's timer.
        while (! done)
        {
            tick.run();
            while (juce::dispatchNextMessageOnSystemQueue (true))
            {
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (3));
        }
        audio.join();
        tick.run();
        p.releaseResources();
    }
    std::printf ("controls open: %d blocks with automation of every parameter and MIDI key and scale, clean\n", blocks);
    return 0;
}
