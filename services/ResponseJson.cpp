// Reading an answer's body as JSON, apart from the transfer so that it builds with juce_core alone
// (the fuzz target links just this).
#include "CloudClient.h"
#include "JsonGuard.h"
#include "JsonNumbers.h"
#include "TextCoding.h"

namespace Lumora
{
bool CloudResponse::bodyRefused() const
{
    const auto* bytes = static_cast<const char*> (body.getData());
    return json.isVoid() && body.getSize() > 0 && (bytes[0] == '[' || bytes[0] == '{');
}

juce::var parseResponseJson (const juce::MemoryBlock& body)
{
    if (body.getSize() == 0)
        return {};
    const auto* bytes = static_cast<const char*> (body.getData());
    if (bytes[0] != '[' && bytes[0] != '{')
        return {};
    const auto text = textFromUtf8 (bytes, body.getSize());
    if (text.isEmpty())
        return {};
    // One overlong integer, even in a member no one reads, must not cost the whole answer.
    return parseJsonGuarded (JsonNumbers::withLongIntegersAsDoubles (text));
}
} // namespace Lumora
