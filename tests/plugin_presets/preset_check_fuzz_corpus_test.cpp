// Replays the preset check's fuzz corpus, the engine loader's corpora and the embedded presets
// through the differential fuzz entry point.
#include <cstdint>

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include "vocoder/log.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

TEST (PresetCheckFuzzCorpus, EveryInputKeepsThePromises)
{
    juce::Array<juce::File> inputs;
    for (const char* dir : { "tests/plugin_presets/corpus", "tests/presets/corpus", "tests/presets/roundtrip", "resources/presets" })
        inputs.addArray (juce::File (juce::String (LUMORA_SOURCE_DIR) + "/" + dir).findChildFiles (juce::File::findFiles, false));
    ASSERT_GT (inputs.size(), 300);

    log_set_level (5);
    for (const auto& file : inputs)
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes));
        SCOPED_TRACE (file.getFileName().toStdString());
        EXPECT_EQ (0, LLVMFuzzerTestOneInput (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize()));
    }
    log_set_level (2);
}
