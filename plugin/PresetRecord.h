#pragma once
// One preset from any source, as the browser, the editor and the processor pass it around.
// Copied by value between threads.
#include <juce_core/juce_core.h>

namespace Lumora
{
struct PresetRecord
{
    // Where a preset came from; the saved state spells these "starter", "factory", "community",
    // "mine" and "file".
    enum Source : int
    {
        starter = 0,
        factory = 1,
        community = 2,
        mine = 3,
        file = 4
    };

    juce::String id;          // "starter/" + key, "factory/" + uid, "cloud/", "file/" or "opened/" + ...
    juce::String name;        // display name
    juce::String author;      // shown in the browser
    juce::String description; // for pack presets: the pack's name
    int source = starter;
    juce::String content_version; // "1" for built-in presets
    juce::String data;            // the effect preset JSON text (or a chain preset)
    juce::String file_path;       // file sources
    juce::String share_url;
    juce::String author_url;
    juce::String artwork_url;
};
} // namespace Lumora
