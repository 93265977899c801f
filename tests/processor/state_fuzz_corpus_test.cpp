// Replays the saved-state fuzz corpus through the fuzz entry point.
#include <cstdint>

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

TEST (SavedStateFuzzCorpus, EveryInputKeepsThePromises)
{
    const auto inputs = juce::File (juce::String (LUMORA_SOURCE_DIR) + "/tests/processor/state_corpus")
                            .findChildFiles (juce::File::findFiles, false);
    // A missing or empty directory gives an empty list, and the loop would then pass without
    // trying any input; the minimum turns that into a failure.
    ASSERT_GE (inputs.size(), 8);
    for (const auto& file : inputs)
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes));
        SCOPED_TRACE (file.getFileName().toStdString());
        // A broken promise aborts the process inside the call instead of returning a non-zero
        // value.
        EXPECT_EQ (0, LLVMFuzzerTestOneInput (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize()));
    }
}
