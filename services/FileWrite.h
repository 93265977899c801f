#pragma once
// Whole-file writes that a reader never sees half done: the bytes go to a hidden temporary file
// beside the target, named so that no listing by the target's extension picks it up and locked
// while it is written, and a rename puts it in place.
#include <juce_core/juce_core.h>

namespace Lumora::FileWrite
{
enum class Mode
{
    replace,   // an existing target is replaced in one step
    createOnly // an existing target is left alone: EEXIST
};

enum class Access
{
    shared,   // as the umask allows (preset files)
    ownerOnly // 0600 from the first byte, and on disk before it takes the target's place (secrets)
};

// 0 on success, else the errno of the failing step (EEXIST for createOnly when the target
// exists). The temporary file never outlives the call.
int writeAtomically (const juce::File& target, const void* data, size_t size, Mode mode, Access access = Access::shared);

// Removes the temporary files writeAtomically left in the folder when its process was killed
// (all of them, or those of one target's name): those that no writer holds locked. Returns how
// many went.
int removeStaleTemporaries (const juce::File& folder, const juce::String& targetName = {});

// rename that never replaces an existing target (EEXIST); 0 on success, else errno.
int renameNoReplace (const juce::File& from, const juce::File& to);

// Every line end ("\n", "\r\n") as CR LF; a lone CR stays.
juce::String withCrLf (const juce::String& text);
} // namespace Lumora::FileWrite
