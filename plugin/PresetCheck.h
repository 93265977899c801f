#pragma once
// Whether this engine can load a preset text, and if not, why, in a sentence for the user.
#include <juce_core/juce_core.h>

namespace Lumora
{
struct PresetCheck
{
    enum class Status : int
    {
        ok = 0,
        invalid = 1,
        newerEngine = 2
    };

    Status status = Status::invalid;
    int engineVersion = 0; // the preset's "engineVersion"; 10 when it has none; 0 for a non-object
    juce::String message;  // the first problem; empty for ok and newerEngine
    // Where exactly, when the message alone does not say: why the text is not a JSON object
    // (position, NaN, nesting), or the engine validator's own reason for refusing it. Else empty.
    juce::String detail;

    bool isOk() const noexcept { return status == Status::ok; }
};

// The newest preset format this engine reads.
constexpr int supportedEngineVersion = 16;

// Pure: parses its own copy of the text and finishes with the engine's validator, so a text it
// calls ok is one the engine loads. Never throws; any thread.
PresetCheck checkPreset (const juce::String& presetText);
} // namespace Lumora
