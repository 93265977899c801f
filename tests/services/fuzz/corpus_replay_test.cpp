// Replays every fuzz target's committed corpus (tests/services/fuzz/corpus/<target>) through its
// entry point; scripts/fuzz-services.sh grows them.
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include "fuzz_target.h"

// Each test hands replay a corpus folder's name, a target's entry point and the fewest files that
// folder must hold; replay then feeds the files to the target one at a time. The entry points are
// declared by hand outside the unnamed namespace, since inside it they would have internal linkage
// and could not link to the targets' own definitions.
int lumora_fuzz_response (const uint8_t* data, size_t size);

namespace
{
using Target = int (*) (const uint8_t*, size_t);

// A failed ASSERT here returns from replay only, so the calling test still goes on to its next
// target.
void replay (const char* name, Target target, int minimumInputs)
{
    const auto dir = juce::File (juce::String (LUMORA_SOURCE_DIR) + "/tests/services/fuzz/corpus/" + name);
    const auto inputs = dir.findChildFiles (juce::File::findFiles, false);
    // Without this floor a missing or empty folder would pass, as the loop would run zero times.
    // With a minimum of 8, seven files fail and nine pass, so a growing corpus needs no change
    // here.
    ASSERT_GE (inputs.size(), minimumInputs) << dir.getFullPathName();
    for (const auto& file : inputs)
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes));
        SCOPED_TRACE (file.getFileName().toStdString());
        // Zero means the call finished, not that the input was examined: config and cover, for
        // example, also return 0 for input they skip as too large.
        EXPECT_EQ (0, target (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize()));
    }
}
} // namespace

TEST (ServicesFuzzCorpus, ResponseBodies)
{
    replay ("response", lumora_fuzz_response, 8);
}

int lumora_fuzz_form (const uint8_t* data, size_t size);
int lumora_fuzz_store (const uint8_t* data, size_t size);
int lumora_fuzz_jwt (const uint8_t* data, size_t size);

TEST (ServicesFuzzCorpus, SignInRequestsStoredSessionsAndTokenPayloads)
{
    replay ("form", lumora_fuzz_form, 8);
    replay ("store", lumora_fuzz_store, 6);
    replay ("jwt", lumora_fuzz_jwt, 6);
}

int lumora_fuzz_update (const uint8_t* data, size_t size);
int lumora_fuzz_config (const uint8_t* data, size_t size);

TEST (ServicesFuzzCorpus, UpdateDocumentsAndRemoteConfiguration)
{
    replay ("update", lumora_fuzz_update, 6);
    replay ("config", lumora_fuzz_config, 6);
}

int lumora_fuzz_lists (const uint8_t* data, size_t size);
int lumora_fuzz_list_cache (const uint8_t* data, size_t size);
int lumora_fuzz_data_cache (const uint8_t* data, size_t size);
int lumora_fuzz_cover (const uint8_t* data, size_t size);

TEST (ServicesFuzzCorpus, CloudListsCachesAndCovers)
{
    replay ("lists", lumora_fuzz_lists, 6);
    replay ("list_cache", lumora_fuzz_list_cache, 5);
    replay ("data_cache", lumora_fuzz_data_cache, 6);
    replay ("cover", lumora_fuzz_cover, 5);
}

int lumora_fuzz_settings (const uint8_t* data, size_t size);
int lumora_fuzz_copy (const uint8_t* data, size_t size);

TEST (ServicesFuzzCorpus, SettingsFilesAndPresetCopies)
{
    replay ("settings", lumora_fuzz_settings, 6);
    replay ("copy", lumora_fuzz_copy, 6);
}

int lumora_fuzz_trash_info (const uint8_t* data, size_t size);

TEST (ServicesFuzzCorpus, TrashInfoFiles)
{
    // The name must match the corpus subfolder exactly, or no files are found and the minimum
    // fails.
    replay ("trash_info", lumora_fuzz_trash_info, 6);
}
