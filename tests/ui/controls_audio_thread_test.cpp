// With the controls open, what the audio thread does to parameters stays allocation-free: a host
// applying automation inside its process call notifies the views' listeners on that thread, and
// MIDI controllers 102 and 103 set key and scale inside processBlock. The views' listeners only
// raise flags; the window's tick repaints from them.
#include <thread>

#include <gtest/gtest.h>

#include "ControlsColumn.h"
#include "EditorTick.h"
#include "OutputStrip.h"
#include "controls_fixture.h"
#include "support/alloc_counter.h"

namespace
{
// As a plug-in wrapper applies a host's automation inside its process call.
void automate (juce::AudioProcessorParameter& p, float normalised)
{
    if (p.getValue() == normalised)
        return;
    p.setValue (normalised);
    p.sendValueChangedMessageToListeners (normalised);
}

struct AudioThread : lumora_controls_test::Controls
{
    // Blocks of 256 with controllers 102 and 103 and automation of every parameter, on a thread
    // of their own; returns the allocations and frees that thread made.
    size_t play (int blocks)
    {
        size_t counted = 0;
        std::thread audio ([&] {
            juce::AudioBuffer<float> buffer (2, 256);
            juce::MidiBuffer midi;
            midi.ensureSize (64);
            auto parameters = processor.getParameters();
            // Warm up once outside the count (first-use statics of the framework).
            processor.processBlock (buffer, midi);
            lumora_test::alloc_counting_begin();
            for (int b = 0; b < blocks; ++b)
            {
                midi.clear();
                midi.addEvent (juce::MidiMessage::controllerEvent (1, 102, (b * 5) % 12), 0);
                midi.addEvent (juce::MidiMessage::controllerEvent (1, 103, (b * 3) % 15), 1);
                for (int i = 0; i < parameters.size(); ++i)
                    automate (*parameters[i], (float) ((b + i) % 7) / 6.0f);
                for (int s = 0; s < 256; ++s)
                    buffer.setSample (0, s, 0.3f * std::sin ((float) (b * 256 + s) * 0.05f)), buffer.setSample (1, s, 0.0f);
                processor.processBlock (buffer, midi);
            }
            counted = lumora_test::alloc_counting_end();
        });
        audio.join();
        return counted;
    }
};

TEST_F (AudioThread, AutomationAndControllersWithTheControlsOpenAllocateNothing)
{
    processor.prepareToPlay (44100.0, 256);
    lumora_ui_test::pumpMessages();

    // Without a window first: what the framework's own path costs (nothing, by the processor's
    // tests), so that the comparison below is about the views.
    const size_t withoutWindow = play (20);
    EXPECT_EQ (0u, withoutWindow);

    Lumora::ControlsColumn column (host);
    Lumora::OutputStrip strip (host);
    column.setBounds (0, 0, 246, 386);
    strip.setBounds (0, 0, 60, 386);
    Lumora::EditorTick tick (processor, host, strip, column);
    EXPECT_EQ (0u, play (50));

    // The flags the listeners raised reach the views on the message thread.
    EXPECT_TRUE (strip.takeParameterMoved());
    tick.run();
    EXPECT_FALSE (strip.takeParameterMoved());
    processor.releaseResources();
}
} // namespace
