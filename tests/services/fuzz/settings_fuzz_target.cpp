// Fuzz target: a settings file as read from disk.
//   - never crashes or runs away, however deep, long or broken the bytes are;
//   - what it reads, written again and read back, reads the same.
#include <juce_core/juce_core.h>

#include "SettingsFile.h"
#include "fuzz_target.h"

LUMORA_FUZZ_TARGET (settings)
{
    if (size > (1u << 20))
        return 0;
    const auto first = Lumora::SettingsFile::read (data, size);
    if (! first.has_value())
        return 0;
    const auto text = Lumora::SettingsFile::write (*first);
    const auto second = Lumora::SettingsFile::read (text.toRawUTF8(), text.getNumBytesAsUTF8());
    if (! second.has_value() || second->getAllKeys() != first->getAllKeys() || second->getAllValues() != first->getAllValues())
        fuzzBroken ("settings", "a settings file written again does not read back the same");
    return 0;
}
