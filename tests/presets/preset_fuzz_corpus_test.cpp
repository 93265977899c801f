// Replays the preset fuzzer's committed corpus (and the round-trip corpus) through the fuzz entry
// point: in the sanitizer build this is the CI run of every input the fuzzer kept.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "preset_test_support.h"
#include "vocoder/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(PresetFuzzCorpus, EveryInputKeepsThePromises)
{
    std::vector<std::filesystem::path> inputs;
    for (const char* dir : {"tests/presets/corpus", "tests/presets/roundtrip"})
        for (const auto& entry : std::filesystem::directory_iterator(preset_test::source_path(dir)))
            if (entry.is_regular_file())
                inputs.push_back(entry.path());
    ASSERT_GT(inputs.size(), 20u);
    log_set_level(5);  // the rejected inputs would each log a line
    for (const auto& path : inputs) {
        const std::string text = preset_test::read_file(path.string());
        SCOPED_TRACE(path.filename().string());
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    log_set_level(2);
}
