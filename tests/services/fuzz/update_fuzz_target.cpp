// Fuzz target: the update document validated (an answer of status 200 with these bytes).
//   - never crashes, whatever the bytes;
//   - an accepted document is at most 4,096 bytes, has a build number from 1 to 2,147,483,647, a
//     version without blanks around it or control characters in it, and an https address that the
//     cloud client would accept.
#include <juce_core/juce_core.h>

#include "CloudClient.h"
#include "TextCoding.h"
#include "UpdateDocument.h"
#include "fuzz_target.h"

LUMORA_FUZZ_TARGET (update)
{
    if (size > 70000)
        return 0;
    const juce::MemoryBlock body (data, size);
    const auto update = Lumora::validateUpdateDocument (200, body);
    if (! update.has_value())
        return 0;
    if (size > 4096)
        fuzzBroken ("update", "a document over 4,096 bytes accepted");
    if (update->buildNum < 1)
        fuzzBroken ("update", "a build number below 1 accepted");
    if (! update->url.startsWithIgnoreCase ("https://") || ! Lumora::CloudClient::isAllowedAddress (update->url, false))
        fuzzBroken ("update", "an address that is not https with a host accepted");
    if (update->version != Lumora::trimBlanks (update->version) || Lumora::hasControlCharacter (update->version))
        fuzzBroken ("update", "a version that would not stand in a sentence");
    if (Lumora::validateUpdateDocument (500, body).has_value())
        fuzzBroken ("update", "a document accepted from an error answer");
    return 0;
}
