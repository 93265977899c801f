// Fuzz entry point of the saved-state reader: scripts/fuzz-state.sh builds it with libFuzzer; the
// processor tests replay the committed corpus through it (SavedStateFuzzCorpus).
//
// For every input:
//   - reading never crashes, however deep the nesting or broken the UTF-8;
//   - a state it accepts keeps only https links, and a file path only when it names a readable
//     ".json" file;
//   - writing the accepted record back and reading that gives the same record: nothing a
//     project holds is lost or changed by a save after a restore.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "JsonGuard.h"
#include "PresetState.h"

namespace
{
[[noreturn]] void broken (const char* what, const juce::String& detail)
{
    std::fprintf (stderr, "saved state: %s: %s\n", what, detail.toRawUTF8());
    std::abort();
}

// Preset texts compare as JSON when they are JSON (the state nests them), else as text.
bool samePresetText (const juce::String& a, const juce::String& b)
{
    if (a == b)
        return true;
    const auto pa = Lumora::parseJsonGuarded (a), pb = Lumora::parseJsonGuarded (b);
    return ! pa.isVoid() && juce::JSON::toString (pa, true) == juce::JSON::toString (pb, true);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), static_cast<int> (size));
    const auto state = Lumora::PresetState::read (text);
    if (! state.has_value())
        return 0;

    const auto& r = state->record;
    for (const auto* link : { &r.share_url, &r.author_url, &r.artwork_url })
        if (link->isNotEmpty() && ! Lumora::PresetState::isHttpsLink (*link))
            broken ("a link that is not https kept", *link);
    if (r.file_path.isNotEmpty()
        && ! (juce::File (r.file_path).existsAsFile() && r.file_path.endsWithIgnoreCase (".json")))
        broken ("a file path kept that is no .json file", r.file_path);

    const auto again = Lumora::PresetState::read (Lumora::PresetState::write (r, state->params));
    if (! again.has_value())
        broken ("a written state not read back", text);
    const auto& s = again->record;
    if (s.id != r.id || s.name != r.name || s.author != r.author || s.description != r.description
        || s.source != r.source || s.content_version != r.content_version || s.file_path != r.file_path
        || s.share_url != r.share_url || s.author_url != r.author_url || s.artwork_url != r.artwork_url)
        broken ("a record field changed by writing and reading", text);
    if (! samePresetText (s.data, r.data))
        broken ("the preset text changed by writing and reading", r.data);
    if (again->hasParams != state->hasParams)
        broken ("the parameters object lost", text);
    return 0;
}
