// Fuzz target: a Trash info file, which any program (or a damaged disk) may have written.
//   - never crashes, whatever the bytes;
//   - the path is strict UTF-8 (the framework's text classes read past the end of anything
//     else), and is empty unless the text has a "Path=" line;
//   - a path read back from its own percent escapes is the same path.
#include <string_view>

#include <juce_core/juce_core.h>

#include "TextCoding.h"
#include "Trash.h"
#include "fuzz_target.h"

LUMORA_FUZZ_TARGET (trash_info)
{
    if (size > (1u << 16))
        return 0;
    const auto info = Lumora::readTrashInfo (data, size);
    const auto* path = info.path.toRawUTF8();
    const auto bytes = info.path.getNumBytesAsUTF8();
    if (! Lumora::isStrictUtf8 (path, bytes))
        fuzzBroken ("trash_info", "a path that is not strict UTF-8");
    if (bytes > 0 && std::string_view (reinterpret_cast<const char*> (data), size).find ("Path=") == std::string_view::npos)
        fuzzBroken ("trash_info", "a path without a Path line");
    if (bytes > 0)
    {
        const auto line = "Path=" + Lumora::percentEncode (info.path);
        const auto again = Lumora::readTrashInfo (line.toRawUTF8(), line.getNumBytesAsUTF8());
        if (again.path != info.path)
            fuzzBroken ("trash_info", "a path that does not survive its percent escapes");
    }
    return 0;
}
