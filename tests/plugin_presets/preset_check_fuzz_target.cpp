// Differential fuzz entry point of the preset check: scripts/fuzz-preset-check.sh builds it with
// libFuzzer; the presets tests replay the committed corpus through it (PresetCheckFuzzCorpus).
//
// For every input, and for the chain resolution of it:
//   - a text the check calls ok loads into the engine, and one it calls invalid does not;
//   - ok and newerEngine carry no message, invalid always names a problem;
//   - resolving a full preset (an object with "voices") returns it unchanged, and whatever a chain
//     resolves to is judged by the same rules;
//   - nothing crashes, however deep the nesting (the JUCE parser sits behind the nesting guard).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FactoryCatalog.h"
#include "JsonGuard.h"
#include "PresetCheck.h"
#include "vocoder/engine_api.h"
#include "vocoder/log.h"
#include "vocoder/preset_io.h"
#include "vocoder/setup.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

namespace
{
[[noreturn]] void broken (const char* promise, const juce::String& text)
{
    std::fprintf (stderr, "preset check fuzz: broken promise: %s\n%s\n", promise, text.substring (0, 2000).toRawUTF8());
    std::abort();
}

bool engineLoads (const juce::String& text)
{
    static engine_api_state* const engine = engine_api_init (setup_builder_get_standard_setup (48000));
    if (engine == nullptr)
        std::abort();
    return preset_io_load_preset_from_json_string (engine, text.toRawUTF8()) == PRESET_LOADED;
}

void judge (const juce::String& text)
{
    const auto verdict = Lumora::checkPreset (text);
    using Status = Lumora::PresetCheck::Status;

    if ((verdict.status == Status::invalid) == verdict.message.isEmpty())
        broken ("a message on an accepted preset, or a refusal without one", text);
    if (verdict.status == Status::newerEngine)
    {
        if (verdict.engineVersion <= Lumora::supportedEngineVersion)
            broken ("newerEngine for a version this engine reads", text);
        return;
    }
    if (verdict.isOk() != engineLoads (text))
        broken (verdict.isOk() ? "the check accepts what the engine refuses"
                               : "the check refuses what the engine accepts",
                text);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // JUCE's UTF-8 decoding looks one byte past a truncated sequence: give it a terminator.
    const std::string bytes (reinterpret_cast<const char*> (data), size);
    const auto text = juce::String::fromUTF8 (bytes.c_str(), (int) size);
    judge (text);

    const auto resolved = Lumora::FactoryCatalog::resolveChain (text);
    const auto parsed = Lumora::parseJsonGuarded (text);
    if (parsed.getDynamicObject() != nullptr && parsed.getDynamicObject()->hasProperty ("voices") && resolved != text)
        broken ("a full preset changed by the chain resolution", text);
    if (resolved.isNotEmpty() && resolved != text)
        judge (resolved);
    return 0;
}

#ifdef LUMORA_FUZZING
extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    log_set_level (5); // the engine's refusals would drown libFuzzer's output
    return 0;
}
#endif
