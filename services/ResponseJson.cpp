// Reading an answer's body as JSON, apart from the transfer so that it builds with juce_core alone
// (the fuzz target links just this).
#include "CloudClient.h"
#include "JsonGuard.h"
#include "JsonNumbers.h"
#include "TextCoding.h"

namespace Lumora
{
size_t jsonTextStart (const juce::MemoryBlock& body)
{
    const auto* bytes = static_cast<const unsigned char*> (body.getData());
    const auto size = body.getSize();
    size_t i = 0;
    if (size >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf)
        i = 3;
    while (i < size && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r'))
        ++i;
    return i;
}

juce::var parseResponseJson (const juce::MemoryBlock& body)
{
    const auto start = jsonTextStart (body);
    if (start >= body.getSize() || (body[start] != '[' && body[start] != '{'))
        return {};
    const auto text = textFromUtf8 (static_cast<const char*> (body.getData()) + start, body.getSize() - start);
    if (text.isEmpty())
        return {};
    // One overlong integer, even in a member no one reads, must not cost the whole answer.
    return parseJsonGuarded (JsonNumbers::withLongIntegersAsDoubles (text));
}
} // namespace Lumora
