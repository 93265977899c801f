#include "JsonNumbers.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "JsonGuard.h"

namespace Lumora::JsonNumbers
{
namespace
{
    bool isDigit (char c) { return c >= '0' && c <= '9'; }
    // The parser's white space.
    bool isSpace (char c) { return c == ' ' || (c >= 9 && c <= 13); }

    // Where a strict JSON number that starts at `at` ends, filling the token; `at` itself when
    // none does (or when something other than a delimiter follows it).
    size_t numberAt (const char* t, size_t n, size_t at, Token& token)
    {
        size_t p = at;
        if (t[p] == '-')
            ++p;
        if (p >= n || ! isDigit (t[p]))
            return at;
        const auto digitsStart = p;
        if (t[p] == '0')
            ++p;
        else
            while (p < n && isDigit (t[p]))
                ++p;
        token.integerDigits = p - digitsStart;
        token.plainInteger = true;
        if (p < n && t[p] == '.')
        {
            if (++p >= n || ! isDigit (t[p]))
                return at;
            while (p < n && isDigit (t[p]))
                ++p;
            token.plainInteger = false;
        }
        if (p < n && (t[p] == 'e' || t[p] == 'E'))
        {
            if (++p < n && (t[p] == '+' || t[p] == '-'))
                ++p;
            if (p >= n || ! isDigit (t[p]))
                return at;
            while (p < n && isDigit (t[p]))
                ++p;
            token.plainInteger = false;
        }
        if (p < n && ! isSpace (t[p]) && t[p] != ',' && t[p] != ']' && t[p] != '}')
            return at;
        return p;
    }

    // Numbers one after another in an array, standing for them all in the parsed value.
    struct Run
    {
        uint32_t first = 0, count = 0; // in the text's numbers
    };

    // Whether only a comma and blanks lie between two numbers: then they are neighbours in one
    // array.
    bool onlyCommaBetween (const char* t, size_t from, size_t to)
    {
        int commas = 0;
        for (auto i = from; i < to; ++i)
        {
            if (t[i] == ',')
                ++commas;
            else if (t[i] != ' ' && t[i] != '\t' && t[i] != '\n' && t[i] != '\r')
                return false;
        }
        return commas == 1;
    }

    // The framework's multi-line JSON layout (juce::JSON::toString with allOnOneLine false), with
    // every number an index into the runs of the text's own numbers: written as those characters.
    struct Layout
    {
        const char* text;
        size_t size;
        const std::vector<uint32_t>& numberStarts;
        const std::vector<Run>& runs;
        juce::juce_wchar nulStandIn; // written as \u0000; 0 for none
        std::string out;
        size_t nulsWritten = 0;

        void escaped (uint32_t unit)
        {
            static constexpr char hex[] = "0123456789abcdef";
            const char chars[] = { '\\', 'u', hex[(unit >> 12) & 15], hex[(unit >> 8) & 15], hex[(unit >> 4) & 15], hex[unit & 15] };
            out.append (chars, sizeof chars);
        }

        void string (juce::String::CharPointerType p)
        {
            out += '"';
            for (;;)
            {
                const auto c = static_cast<uint32_t> (p.getAndAdvance());
                if (nulStandIn != 0 && c == static_cast<uint32_t> (nulStandIn))
                {
                    out += "\\u0000";
                    ++nulsWritten;
                    continue;
                }
                switch (c)
                {
                    case 0: out += '"'; return;
                    case '"': out += "\\\""; break;
                    case '\\': out += "\\\\"; break;
                    case '\a': out += "\\a"; break;
                    case '\b': out += "\\b"; break;
                    case '\f': out += "\\f"; break;
                    case '\t': out += "\\t"; break;
                    case '\r': out += "\\r"; break;
                    case '\n': out += "\\n"; break;
                    default:
                        if (c >= 32 && c < 127)
                        {
                            out += static_cast<char> (c);
                        }
                        else if (c > 0xffff)
                        {
                            escaped (0xd800 + ((c - 0x10000) >> 10));
                            escaped (0xdc00 + ((c - 0x10000) & 0x3ff));
                        }
                        else
                        {
                            escaped (c);
                        }
                        break;
                }
            }
        }

        void newLine (int indent)
        {
            out += "\r\n";
            out.append (static_cast<size_t> (indent), ' ');
        }

        // False for a value the text's own parse cannot have given (nothing but a refusal).
        bool value (const juce::var& v, int indent)
        {
            if (v.isString())
            {
                string (v.toString().getCharPointer());
            }
            else if (v.isVoid())
            {
                out += "null";
            }
            else if (v.isBool())
            {
                out += static_cast<bool> (v) ? "true" : "false";
            }
            else if (v.isInt() || v.isInt64())
            {
                const auto index = static_cast<juce::int64> (v);
                if (index < 0 || index >= static_cast<juce::int64> (runs.size()))
                    return false;
                const auto& run = runs[static_cast<size_t> (index)];
                for (auto k = run.first; k < run.first + run.count; ++k)
                {
                    // Each number of a run as the array element it is.
                    if (k > run.first)
                    {
                        out += ',';
                        newLine (indent);
                    }
                    const auto begin = numberStarts[k];
                    Token token;
                    out.append (text + begin, numberAt (text, size, begin, token) - begin);
                }
            }
            else if (const auto* array = v.getArray())
            {
                out += '[';
                if (! array->isEmpty())
                {
                    for (int i = 0; i < array->size(); ++i)
                    {
                        newLine (indent + 2);
                        if (! value (array->getReference (i), indent + 2))
                            return false;
                        if (i < array->size() - 1)
                            out += ',';
                    }
                    newLine (indent);
                }
                out += ']';
            }
            else if (auto* object = v.getDynamicObject())
            {
                const auto& properties = object->getProperties();
                out += '{';
                for (int i = 0; i < properties.size(); ++i)
                {
                    newLine (indent + 2);
                    string (properties.getName (i).getCharPointer());
                    out += ": ";
                    if (! value (properties.getValueAt (i), indent + 2))
                        return false;
                    if (i < properties.size() - 1)
                        out += ',';
                }
                newLine (indent);
                out += '}';
            }
            else
            {
                return false;
            }
            return true;
        }
    };

    // The parser ends a string at a \u0000 escape and so refuses the whole text. Such escapes
    // (inside strings) are replaced by the escape of a private-use character that the text holds
    // nowhere, of the same length, so every other byte keeps its offset; the layout writes that
    // character back as \u0000. Returns the character, or 0 when there is no such escape (or no
    // free character).
    juce::juce_wchar replaceNulEscapes (std::string& t)
    {
        if (t.find ("\\u0000") == std::string::npos)
            return 0;
        auto hex = [&t] (size_t at, uint32_t& value) {
            value = 0;
            for (size_t k = 0; k < 4; ++k)
            {
                const auto digit = at + k < t.size() ? juce::CharacterFunctions::getHexDigitValue (static_cast<juce::juce_wchar> (t[at + k])) : -1;
                if (digit < 0)
                    return false;
                value = value * 16 + static_cast<uint32_t> (digit);
            }
            return true;
        };
        // Private-use characters already there, as themselves or escaped.
        constexpr uint32_t firstPrivate = 0xe000, lastPrivate = 0xf8ff;
        std::vector<bool> used (lastPrivate - firstPrivate + 1);
        for (auto p = juce::CharPointer_UTF8 (t.c_str()); ! p.isEmpty();)
            if (const auto c = static_cast<uint32_t> (p.getAndAdvance()); c >= firstPrivate && c <= lastPrivate)
                used[c - firstPrivate] = true;
        std::vector<size_t> nuls;
        char quote = 0;
        for (size_t i = 0; i < t.size(); ++i)
        {
            if (quote == 0)
            {
                if (t[i] == '"' || t[i] == '\'')
                    quote = t[i];
                continue;
            }
            if (t[i] == quote)
            {
                quote = 0;
            }
            else if (t[i] == '\\' && i + 1 < t.size())
            {
                uint32_t value = 0;
                if (t[i + 1] == 'u' && hex (i + 2, value))
                {
                    if (value == 0)
                        nuls.push_back (i);
                    else if (value >= firstPrivate && value <= lastPrivate)
                        used[value - firstPrivate] = true;
                }
                ++i;
            }
        }
        const auto free = std::find (used.begin(), used.end(), false);
        if (nuls.empty() || free == used.end())
            return 0;
        const auto standIn = firstPrivate + static_cast<uint32_t> (free - used.begin());
        const auto escape = "\\u" + juce::String::toHexString (static_cast<int> (standIn)).toStdString();
        for (const auto at : nuls)
            t.replace (at, escape.size(), escape);
        return static_cast<juce::juce_wchar> (standIn);
    }

    // How often the character stands in the value's strings and keys.
    size_t countOf (const juce::var& v, juce::juce_wchar c)
    {
        auto inText = [c] (const juce::String& text) {
            size_t n = 0;
            for (auto p = text.getCharPointer(); ! p.isEmpty();)
                n += p.getAndAdvance() == c ? 1u : 0u;
            return n;
        };
        if (v.isString())
            return inText (v.toString());
        size_t n = 0;
        if (const auto* array = v.getArray())
            for (const auto& e : *array)
                n += countOf (e, c);
        if (auto* object = v.getDynamicObject())
            for (const auto& [name, value] : object->getProperties())
                n += inText (name.toString()) + countOf (value, c);
        return n;
    }
} // namespace

void forEachNumber (const char* t, size_t n, const std::function<void (const Token&)>& visit, bool* stray)
{
    std::vector<bool> inObject; // the open containers, innermost last
    bool keyNext = false;
    char quote = 0;
    char previous = ' ';
    for (size_t i = 0; i < n; ++i)
    {
        const char c = t[i];
        if (quote != 0)
        {
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
            previous = c;
            continue;
        }
        if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c == '{' || c == '[')
        {
            inObject.push_back (c == '{');
            keyNext = c == '{';
        }
        else if (c == '}' || c == ']')
        {
            if (! inObject.empty())
                inObject.pop_back();
            keyNext = false;
        }
        else if (c == ':')
        {
            keyNext = false;
        }
        else if (c == ',')
        {
            keyNext = ! inObject.empty() && inObject.back();
        }
        else if (c == '-' || isDigit (c))
        {
            Token token;
            token.begin = i;
            const bool delimited = isSpace (previous) || previous == '[' || previous == '{' || previous == ',' || previous == ':';
            token.end = delimited ? numberAt (t, n, i, token) : i;
            if (token.end > i)
            {
                token.valuePosition = ! keyNext;
                visit (token);
                i = token.end - 1;
            }
            else if (stray != nullptr && ! inObject.empty())
            {
                *stray = true;
            }
        }
        previous = t[i];
    }
}

juce::String withLongIntegersAsDoubles (const juce::String& text)
{
    // Digits the parser's 64-bit arithmetic holds, as the nesting guard counts them.
    constexpr size_t maxIntegerDigits = 18;
    const auto* raw = text.toRawUTF8();
    std::string out;
    size_t copied = 0;
    forEachNumber (raw, text.getNumBytesAsUTF8(), [&] (const Token& token) {
        if (! token.plainInteger || token.integerDigits <= maxIntegerDigits)
            return;
        out.append (raw + copied, token.begin - copied);
        auto d = token.begin;
        if (raw[d] == '-')
            out += raw[d++];
        out += raw[d];
        out += '.';
        out.append (raw + d + 1, token.end - d - 1);
        out += 'e' + std::to_string (token.integerDigits - 1);
        copied = token.end;
    });
    if (copied == 0)
        return text;
    out.append (raw + copied);
    return juce::String::fromUTF8 (out.data(), static_cast<int> (out.size()));
}

Relayout relayout (const juce::String& text, const std::function<void (juce::var&)>& edit)
{
    Relayout result;
    const auto first = *text.getCharPointer().findEndOfWhitespace();
    if (first != '{' && first != '[')
        return result;
    std::string source (text.toRawUTF8(), text.getNumBytesAsUTF8());
    const auto nulStandIn = replaceNulEscapes (source);
    const auto* raw = source.c_str();
    const auto size = source.size();
    if (size > std::numeric_limits<uint32_t>::max())
    {
        result.kind = Relayout::refused;
        return result;
    }

    // Every run of numbers in value positions (one number, or neighbours in an array) becomes its
    // index, one integer the parser holds without an allocation of its own; the layout writes
    // the numbers' characters in its place. So the parsed value stays small however many numbers
    // the text holds (the parser's arrays grow by moving every element), and the copy costs time
    // and memory in proportion to the text.
    std::vector<uint32_t> numberStarts;
    std::vector<Run> runs;
    bool stray = false;
    juce::var parsed;
    {
        std::string marked;
        marked.reserve (size / 2 + 64);
        size_t copied = 0;
        bool afterNumber = false; // the last token was a number in a value position
        forEachNumber (
            raw, size,
            [&] (const Token& token) {
                if (! token.valuePosition)
                {
                    afterNumber = false;
                    return;
                }
                numberStarts.push_back (static_cast<uint32_t> (token.begin));
                if (afterNumber && onlyCommaBetween (raw, copied, token.begin))
                {
                    ++runs.back().count;
                }
                else
                {
                    marked.append (raw + copied, token.begin - copied);
                    char digits[24];
                    const auto end = std::to_chars (digits, digits + sizeof digits, runs.size()).ptr;
                    marked.append (digits, end);
                    runs.push_back ({ static_cast<uint32_t> (numberStarts.size() - 1), 1 });
                }
                copied = token.end;
                afterNumber = true;
            },
            &stray);
        marked.append (raw + copied, size - copied);
        const auto markedText = juce::String::fromUTF8 (marked.data(), static_cast<int> (marked.size()));
        marked = {};
        if (! jsonIsSafeToParse (markedText))
        {
            result.kind = Relayout::refused;
            return result;
        }
        if (juce::JSON::parse (markedText, parsed).failed() || ! (parsed.isObject() || parsed.isArray()))
            return result;
    }
    // A number not in the strict form was read by the parser: its value would be the parser's,
    // not the text's.
    if (stray)
    {
        result.kind = Relayout::refused;
        return result;
    }

    const auto nulsParsed = nulStandIn != 0 ? countOf (parsed, nulStandIn) : 0;
    if (edit)
        edit (parsed);
    Layout layout { raw, size, numberStarts, runs, nulStandIn, {} };
    // Room for the text with a line of its own for every number: pages never written cost nothing.
    layout.out.reserve (size + size / 2 + numberStarts.size() * 16);
    // A stand-in the edit brought in would be written as \u0000: refused instead.
    if (! layout.value (parsed, 0) || layout.nulsWritten > nulsParsed)
    {
        result.kind = Relayout::refused;
        return result;
    }
    result.kind = Relayout::done;
    result.text = juce::String::fromUTF8 (layout.out.data(), static_cast<int> (layout.out.size()));
    return result;
}
} // namespace Lumora::JsonNumbers
