// The audio path with the plug-in's window open: the window's views and its tick run on the
// message thread between blocks and must leave the audio thread's path free of the heap.
#include <gtest/gtest.h>

#include <memory>

#include "LumoraEditor.h"
#include "PluginProcessor.h"
#include "processor_fixture.h"
#include "support/alloc_counter.h"

namespace
{
using Lumora::LumoraProcessor;
using namespace lumora_processor_test;

TEST (ProcessorWithWindow, BlocksAllocateNothingWhileTheWindowIsOpen)
{
    LumoraProcessor p;
    ScriptedPlayHead head;
    p.setPlayHead (&head);
    std::unique_ptr<juce::AudioProcessorEditor> window (p.createEditorIfNeeded());
    ASSERT_NE (nullptr, dynamic_cast<Lumora::LumoraEditor*> (window.get()));

    p.prepareToPlay (44100.0, 512);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    const auto x = voiceLike (512 * 8, 44100.0);
    auto fill = [&] (int block) {
        buffer.copyFrom (0, 0, x.data() + 512 * block, 512);
        buffer.copyFrom (1, 0, x.data() + 512 * block, 512);
    };
    fill (0);
    p.processBlock (buffer, midi); // the engine's first block
    pumpMessages();

    auto* editor = dynamic_cast<Lumora::LumoraEditor*> (window.get());
    for (int block = 1; block < 8; ++block)
    {
        // The window's tick and a resize between blocks, as on the message thread.
        editor->timerCallback();
        editor->applySize ({ 700 + 10 * block, 480 });
        head.playing = (block % 2) == 0;
        fill (block);
        EXPECT_NO_ALLOCATIONS (p.processBlock (buffer, midi));
    }
    window.reset();
    pumpMessages();
}
} // namespace
