#pragma once
// Outside bytes as text, and the percent coding of query values and form fields. Built with
// juce_core alone, so that the fuzz targets link just this.
#include <cstddef>

#include <juce_core/juce_core.h>

namespace Lumora
{
// True for well-formed UTF-8 without zero bytes, overlong forms or surrogates.
bool isStrictUtf8 (const void* data, size_t size) noexcept;

// Outside bytes as text; empty when they are not strict UTF-8 (JUCE's text classes expect valid
// UTF-8 and read past the end of anything else).
juce::String textFromUtf8 (const void* data, size_t size);

// Unicode's control characters (Cc): C0, DEL and C1.
constexpr bool isControlCharacter (juce::juce_wchar c) noexcept { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// True when any character of the text is a control character.
bool hasControlCharacter (const juce::String& text) noexcept;

// Unicode's White_Space characters (the no-break and ideographic spaces among them), which
// juce::String::trim does not all know.
bool isUnicodeBlank (juce::juce_wchar c) noexcept;

// The text without Unicode blanks at either end.
juce::String trimBlanks (const juce::String& text);

// Unicode's noncharacters: U+FDD0 to U+FDEF and the last two code points of every plane.
constexpr bool isNoncharacter (juce::juce_wchar c) noexcept { return (c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe; }

// The longest start of the text that takes at most maxBytes of UTF-8, whole characters only.
juce::String firstBytesOf (const juce::String& text, size_t maxBytes);

// Every byte of the text's UTF-8 outside A-Z, a-z, 0-9 and "-._~" as %XX (upper-case hex).
juce::String percentEncode (const juce::String& text);

// The framework's JSON writer spells a character beyond U+FFFF as two \u escapes, and its reader
// keeps them as two separate surrogates, which no UTF-8 reader accepts again (a file holding one is
// refused whole, and a name read back differs from the one written). Pairs become their character
// again; a lone surrogate becomes U+FFFD.
juce::String withSurrogatesJoined (const juce::String& text);

// A JSON member as text: a string (its surrogates joined), a whole number as its digits
// (identifiers and the like may arrive as either); empty for anything else.
juce::String jsonText (const juce::var& value);

// "%XX" sequences (two hex digits) back to bytes, "+" to a space first when asked; a "%" not
// followed by two hex digits stays as it is. Bytes that are not strict UTF-8 give empty text.
juce::String percentDecode (const juce::String& text, bool plusIsSpace);
} // namespace Lumora
