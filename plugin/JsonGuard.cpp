#include "JsonGuard.h"

#include <cstring>
#include <limits>

namespace Lumora
{
namespace
{
    // Digits in a row that the parser's integer arithmetic holds: a 64-bit accumulator for the
    // digits before a fraction or exponent, a 32-bit exponent, and after a minus a first "digit"
    // that may be any character (up to U+10FFFF, seven decimal digits' worth).
    constexpr int maxMantissaDigits = 18;
    constexpr int maxExponentDigits = 9;
    constexpr int maxDigitsAfterMinusCharacter = 12;

    bool isDigit (juce::juce_wchar c) noexcept { return c >= '0' && c <= '9'; }
} // namespace

bool jsonIsSafeToParse (const juce::String& text, int nestingLimit) noexcept
{
    // A juce::String made from outside bytes may hold malformed UTF-8, over which the parser's
    // whitespace skipping steps past the end of the text.
    // The byte count comes from the terminator, not from decoding: a lead byte such as 0xF9 makes
    // JUCE's decoder step over the terminator and read past the end of the text.
    const auto* raw = text.toRawUTF8();
    const auto bytes = std::strlen (raw);
    if (bytes > static_cast<size_t> (std::numeric_limits<int>::max())
        || ! juce::CharPointer_UTF8::isValidString (raw, static_cast<int> (bytes)))
        return false;

    int depth = 0;
    juce::juce_wchar quote = 0; // the quote of the string being read, 0 outside strings
    int run = 0;                // digits in a row
    int runLimit = maxMantissaDigits;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (quote != 0)
        {
            if (c == '\\')
            {
                if (p.isEmpty())
                    break;
                p.getAndAdvance();
            }
            else if (c == quote)
            {
                quote = 0;
            }
            continue;
        }

        if (isDigit (c))
        {
            if (++run > runLimit)
                return false;
            continue;
        }

        run = 0;
        runLimit = maxMantissaDigits;

        if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c == '.')
        {
            // Fractions are read as doubles, which keep only the leading digits.
            runLimit = std::numeric_limits<int>::max();
        }
        else if (c == 'e' || c == 'E')
        {
            if (*p == '+' || *p == '-')
                ++p;
            runLimit = maxExponentDigits;
        }
        else if (c == '-')
        {
            // The parser reads the first character after a minus (and any whitespace) as the
            // first digit of a number, whatever it is: a quote there opens no string, and the
            // end of the text is read over.
            p = p.findEndOfWhitespace();
            if (p.isEmpty())
                return false;
            const auto first = p.getAndAdvance();
            if (isDigit (first))
                run = 1;
            else
                runLimit = maxDigitsAfterMinusCharacter;
        }
        else if (c == '[' || c == '{')
        {
            if (++depth > nestingLimit)
                return false;
        }
        else if ((c == ']' || c == '}') && depth > 0)
        {
            // Never below zero: a stray closer must not hide the openers after it.
            --depth;
        }
    }

    return true;
}

juce::var parseJsonGuarded (const juce::String& text)
{
    if (! jsonIsSafeToParse (text))
        return {};

    juce::var result;
    if (juce::JSON::parse (text, result).failed())
        return {};

    return result;
}
} // namespace Lumora
