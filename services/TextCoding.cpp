/*
 * Checks, cuts and converts text between raw bytes, JSON values, URLs and the framework's strings.
 * isStrictUtf8 is the gate for bytes: textFromUtf8 asks it first and percentDecode ends in
 * textFromUtf8, so both give empty text for a bad sequence. withSurrogatesJoined and jsonText work
 * on text already parsed, where one character may still stand as two halves. No function keeps
 * state.
 */
#include "TextCoding.h"

#include <cmath>
#include <limits>
#include <string>

namespace Lumora
{
bool isStrictUtf8 (const void* data, size_t size) noexcept
{
    const auto* p = static_cast<const unsigned char*> (data);
    const auto* end = p + size;
    while (p < end)
    {
        const unsigned c = *p++;
        // A zero byte is valid UTF-8 but would end a null-terminated string early, so it is
        // refused.
        if (c == 0)
            return false;
        if (c < 0x80)
            continue;
        int extra = 0;
        // min is the smallest value that needs this many bytes. 0xc0 0xaf decodes to 0x2f, below
        // 0x80, and is refused as overlong.
        unsigned min = 0, value = 0;
        if ((c & 0xe0) == 0xc0)
        {
            extra = 1;
            min = 0x80;
            value = c & 0x1f;
        }
        else if ((c & 0xf0) == 0xe0)
        {
            extra = 2;
            min = 0x800;
            value = c & 0x0f;
        }
        else if ((c & 0xf8) == 0xf0)
        {
            extra = 3;
            min = 0x10000;
            value = c & 0x07;
        }
        else
        {
            return false;
        }
        // Must come before the loop, which would otherwise read past the end of a cut-off
        // character.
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
    // Empty input and refused input both give empty text, so a caller cannot tell them apart. The
    // int limit guards the cast below.
    if (size == 0 || size > static_cast<size_t> (std::numeric_limits<int>::max()) || ! isStrictUtf8 (data, size))
        return {};
    return juce::String::fromUTF8 (static_cast<const char*> (data), static_cast<int> (size));
}

bool hasControlCharacter (const juce::String& text) noexcept
{
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        if (isControlCharacter (*p))
            return true;
    return false;
}

// The range ends at U+200A, so the zero-width space U+200B is not a blank.
bool isUnicodeBlank (juce::juce_wchar c) noexcept
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a)
           || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

juce::String trimBlanks (const juce::String& text)
{
    auto start = text.getCharPointer();
    while (! start.isEmpty() && isUnicodeBlank (*start))
        ++start;
    // For text of blanks alone, start already stands at the end, so the loop does not run and the
    // result is empty.
    auto end = start.findTerminatingNull();
    while (end != start)
    {
        auto before = end;
        --before;
        if (! isUnicodeBlank (*before))
            break;
        end = before;
    }
    return juce::String (start, end);
}

juce::String firstBytesOf (const juce::String& text, size_t maxBytes)
{
    const auto* raw = text.toRawUTF8();
    auto size = text.getNumBytesAsUTF8();
    if (size <= maxBytes)
        return text;
    // raw[size] is the first byte cut off; if it continues a character, the cut splits that
    // character. "aé" (61 c3 a9) cut to 2 bytes goes back to 1 and gives "a".
    size = maxBytes;
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    while (size > 0 && (static_cast<unsigned char> (raw[size]) & 0xc0) == 0x80)
        --size;
    return juce::String::fromUTF8 (raw, static_cast<int> (size));
}

juce::String percentEncode (const juce::String& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (auto p = text.toRawUTF8(); *p != 0; ++p)
    {
        // Works byte by byte, so "é" becomes "%C3%A9". Unsigned, since a negative char would index
        // outside hex.
        const auto c = static_cast<unsigned char> (*p);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'
            || c == '~')
        {
            out += static_cast<char> (c);
        }
        else
        {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return juce::String (out);
}

juce::String percentDecode (const juce::String& text, bool plusIsSpace)
{
    auto hexValue = [] (char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    const std::string in (text.toRawUTF8());
    std::string out;
    out.reserve (in.size());
    for (size_t i = 0; i < in.size(); ++i)
    {
        const char c = in[i];
        if (c == '+' && plusIsSpace)
        {
            // Only a literal "+" becomes a space; "%2B" still gives "+", as decoded bytes are not
            // looked at again.
            out += ' ';
        }
        else if (c == '%' && i + 2 < in.size() && hexValue (in[i + 1]) >= 0 && hexValue (in[i + 2]) >= 0)
        {
            out += static_cast<char> (hexValue (in[i + 1]) * 16 + hexValue (in[i + 2]));
            i += 2;
        }
        else
        {
            // A "%" without two hex digits behind it stays as it is.
            out += c;
        }
    }
    // The check covers the whole result, so one "%00" or "%FF" empties all of it.
    return textFromUtf8 (out.data(), out.size());
}

juce::String withSurrogatesJoined (const juce::String& text)
{
    auto isSurrogate = [] (juce::juce_wchar c) { return c >= 0xd800 && c <= 0xdfff; };
    bool any = false;
    // Most text has no surrogates and is returned as it is, without being rebuilt.
    for (auto p = text.getCharPointer(); ! any && ! p.isEmpty();)
        any = isSurrogate (p.getAndAdvance());
    if (! any)
        return text;
    juce::String out;
    out.preallocateBytes (text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        auto c = p.getAndAdvance();
        if (c >= 0xd800 && c <= 0xdbff)
        {
            // At the end of the text this reads the terminating null, which is no low half, so a
            // lone high half becomes U+FFFD.
            const auto low = *p;
            if (low >= 0xdc00 && low <= 0xdfff)
            {
                ++p;
                // Each half carries ten bits: d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600.
                c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
            }
            else
            {
                c = 0xfffd;
            }
        }
        else if (isSurrogate (c))
        {
            c = 0xfffd;
        }
        out += juce::String::charToString (c);
    }
    return out;
}

juce::String jsonText (const juce::var& value)
{
    if (value.isString())
        return withSurrogatesJoined (value.toString());
    if (value.isInt() || value.isInt64())
        return value.toString();
    if (value.isDouble())
    {
        const auto d = static_cast<double> (value);
        // 12.0 gives "12", while 12.5 falls through to empty text. The bound keeps to whole
        // numbers a double holds exactly.
        if (std::isfinite (d) && std::floor (d) == d && std::abs (d) < 9.0e15)
            return juce::String (static_cast<juce::int64> (d));
    }
    return {};
}
} // namespace Lumora
