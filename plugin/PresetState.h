#pragma once
// The plug-in state the host keeps in its project: one line of UTF-8 JSON
//   {"lumora_state": 1, "preset": {the current record's fields, "data" as a JSON value}, "params": {id: value}}
// and its reader. The reader treats the text as outside input: it parses behind the nesting guard,
// and keeps a file path or a link from the project only when later actions can use it safely.
#include <optional>

#include <juce_core/juce_core.h>

#include "PresetRecord.h"

namespace Lumora
{
// The user's My Presets folder: "My Presets" inside LUMORA_SETTINGS_DIR when that is set and not
// empty, else Documents › Tesmar › My Presets. Only names the folder; neither creates nor checks it.
juce::File myPresetsFolder();

namespace PresetState
{
    // The saved spelling of a record's source kind; an unknown kind is written as "starter".
    juce::String sourceName (int source);
    // The kind a saved spelling names, matched exactly; anything else is the starter kind.
    int sourceFromName (const juce::String& name);

    // The state text for a record and the parameters' plain values (an object var, members in the
    // processor's parameter order). A preset text that is JSON is written as a nested value; one
    // that is not (it never is) is kept as a string so that nothing is lost.
    juce::String write (const PresetRecord& record, const juce::var& params);

    struct Restored
    {
        PresetRecord record;   // empty `data` when the state named no preset text
        juce::var params;      // the "params" object, or void when the state had none
        bool hasParams = false;
    };

    // The state in a text, or nothing when it is not JSON (or fails the nesting guard), not an
    // object, or has no "lumora_state" above 0. The record's file path and links are sanitised.
    std::optional<Restored> read (const juce::String& text);

    // The record's file path stays only when it names a readable ".json" file, and, for a
    // "file/" record, one inside the My Presets folder; otherwise the path is cleared and a
    // "file/" or "opened/" id (which names that file) with it. Links stay only when they are https.
    void sanitise (PresetRecord& record, const juce::File& myPresets);

    // True for an absolute "https://" link with a host and no spaces or control characters.
    bool isHttpsLink (const juce::String& link);
} // namespace PresetState
} // namespace Lumora
