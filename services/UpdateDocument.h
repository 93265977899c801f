#pragma once
// The update document: at most 4,096 bytes of JSON object with "buildNum" (a JSON integer from 1
// to 2,147,483,647), "version", "updateNotes" and "updateUrl" (texts; the version kept without
// blanks around it and refused with a control character in it, the address https with a host and
// without a user or password). Built with juce_core and the address policy alone, so that the fuzz target links just this.
#include <optional>

#include <juce_core/juce_core.h>

namespace Lumora
{
struct UpdateInfo
{
    int buildNum = 0;
    juce::String version;
    juce::String notes;
    juce::String url;

    bool operator== (const UpdateInfo&) const = default;
};

inline constexpr int maxUpdateDocumentBytes = 4096;

// The document in an answer, when the answer is 2xx and the document passes every check, in order:
// the status, the size, a JSON object, the build number, the three texts, the address.
std::optional<UpdateInfo> validateUpdateDocument (int status, const juce::MemoryBlock& body);
} // namespace Lumora
