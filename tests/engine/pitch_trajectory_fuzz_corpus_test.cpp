// Replays the ".pitch" loader fuzzer's committed corpus through the fuzz entry point: in the
// sanitizer build this is the CI run of every input the fuzzer kept.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(PitchTrajectoryFuzzCorpus, EveryInputKeepsThePromises)
{
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(lumora_test::source_path("tests/engine/pitch_corpus")))
        if (entry.is_regular_file())
            inputs.push_back(entry.path());
    ASSERT_GE(inputs.size(), 10u);
    for (const auto& path : inputs) {
        std::ifstream f(path, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(path.filename().string());
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
}
