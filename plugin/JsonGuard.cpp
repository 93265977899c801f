#include "JsonGuard.h"

namespace Lumora
{
bool jsonNestingIsWithin (const juce::String& text, int limit) noexcept
{
    int depth = 0;
    juce::juce_wchar quote = 0; // the quote of the string being read, 0 outside strings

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
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c == '-')
        {
            // The parser reads the first character after a minus (and any whitespace) as the
            // start of a number, even a quote: it opens no string there.
            p = p.findEndOfWhitespace();
            if (! p.isEmpty())
                p.getAndAdvance();
        }
        else if (c == '[' || c == '{')
        {
            if (++depth > limit)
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
    if (! jsonNestingIsWithin (text))
        return {};

    juce::var result;
    if (juce::JSON::parse (text, result).failed())
        return {};

    return result;
}
} // namespace Lumora
