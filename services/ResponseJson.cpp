// Reading outside bytes as text and an answer's body as JSON, apart from the transfer so that it
// builds with juce_core alone (the fuzz targets link just this).
#include <limits>

#include "CloudClient.h"
#include "JsonGuard.h"

namespace Lumora
{
bool isStrictUtf8 (const void* data, size_t size) noexcept
{
    const auto* p = static_cast<const unsigned char*> (data);
    const auto* end = p + size;
    while (p < end)
    {
        const unsigned c = *p++;
        if (c == 0)
            return false;
        if (c < 0x80)
            continue;
        int extra;
        unsigned min, value;
        if ((c & 0xe0) == 0xc0)
        {
            extra = 1, min = 0x80, value = c & 0x1f;
        }
        else if ((c & 0xf0) == 0xe0)
        {
            extra = 2, min = 0x800, value = c & 0x0f;
        }
        else if ((c & 0xf8) == 0xf0)
        {
            extra = 3, min = 0x10000, value = c & 0x07;
        }
        else
        {
            return false;
        }
        if (end - p < extra)
            return false;
        for (int i = 0; i < extra; ++i)
        {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            value = (value << 6) | (p[i] & 0x3fu);
        }
        p += extra;
        // No overlong forms, no surrogates, nothing beyond U+10FFFF.
        if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
            return false;
    }
    return true;
}

juce::String textFromUtf8 (const void* data, size_t size)
{
    if (size == 0 || size > static_cast<size_t> (std::numeric_limits<int>::max()) || ! isStrictUtf8 (data, size))
        return {};
    return juce::String::fromUTF8 (static_cast<const char*> (data), static_cast<int> (size));
}

juce::var parseResponseJson (const juce::MemoryBlock& body)
{
    if (body.getSize() == 0)
        return {};
    const auto* bytes = static_cast<const char*> (body.getData());
    if (bytes[0] != '[' && bytes[0] != '{')
        return {};
    // JUCE's text classes expect valid UTF-8 and read past the end of anything else.
    const auto text = textFromUtf8 (bytes, body.getSize());
    if (text.isEmpty())
        return {};
    return parseJsonGuarded (text);
}
} // namespace Lumora
