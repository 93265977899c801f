#include "JsonNumbers.h"

#include <string>
#include <string_view>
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

    bool holdsNumber (const juce::var& v)
    {
        if (v.isInt() || v.isInt64() || v.isDouble())
            return true;
        if (const auto* array = v.getArray())
        {
            for (const auto& element : *array)
                if (holdsNumber (element))
                    return true;
        }
        else if (auto* object = v.getDynamicObject())
        {
            for (const auto& property : object->getProperties())
                if (holdsNumber (property.value))
                    return true;
        }
        return false;
    }
} // namespace

void forEachNumber (const char* t, size_t n, const std::function<void (const Token&)>& visit)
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
        else if ((c == '-' || isDigit (c)) && (isSpace (previous) || previous == '[' || previous == '{' || previous == ','
                                               || previous == ':'))
        {
            Token token;
            token.begin = i;
            token.end = numberAt (t, n, i, token);
            if (token.end > i)
            {
                token.valuePosition = ! keyNext;
                visit (token);
                i = token.end - 1;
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

    // Every number in a value position becomes a string that stands for it, one the text cannot
    // hold already; the framework lays the rest out, and the strings give way to the numbers.
    juce::String nonce;
    do
        nonce = juce::String::toHexString (juce::Random::getSystemRandom().nextInt64());
    while (text.contains (nonce));
    const auto markerStart = ("\"\\u0001N" + nonce + "_").toStdString();
    const std::string markerEnd = "\\u0001\"";

    const auto* raw = text.toRawUTF8();
    std::vector<std::string_view> numbers;
    std::string marked;
    size_t copied = 0;
    forEachNumber (raw, text.getNumBytesAsUTF8(), [&] (const Token& token) {
        if (! token.valuePosition)
            return;
        marked.append (raw + copied, token.begin - copied);
        marked += markerStart + std::to_string (numbers.size()) + markerEnd;
        numbers.emplace_back (raw + token.begin, token.end - token.begin);
        copied = token.end;
    });
    marked.append (raw + copied);
    const auto markedText = juce::String::fromUTF8 (marked.data(), static_cast<int> (marked.size()));

    if (! jsonIsSafeToParse (markedText))
    {
        result.kind = Relayout::refused;
        return result;
    }
    juce::var parsed;
    if (juce::JSON::parse (markedText, parsed).failed() || ! (parsed.isObject() || parsed.isArray()))
        return result;
    // A number the parser still read was not in the strict form: its value would be the
    // parser's, not the text's.
    if (holdsNumber (parsed))
    {
        result.kind = Relayout::refused;
        return result;
    }

    edit (parsed);
    const auto laidOut = juce::JSON::toString (parsed, false).toStdString();
    std::string out;
    out.reserve (laidOut.size());
    size_t at = 0;
    for (auto found = laidOut.find (markerStart); found != std::string::npos; found = laidOut.find (markerStart, at))
    {
        out.append (laidOut, at, found - at);
        const auto indexStart = found + markerStart.size();
        const auto indexEnd = laidOut.find (markerEnd, indexStart);
        const auto index = indexEnd == std::string::npos ? std::string() : laidOut.substr (indexStart, indexEnd - indexStart);
        if (index.empty() || index.size() > 9 || index.find_first_not_of ("0123456789") != std::string::npos
            || std::stoul (index) >= numbers.size())
        {
            result.kind = Relayout::refused;
            return result;
        }
        out += numbers[std::stoul (index)];
        at = indexEnd + markerEnd.size();
    }
    out.append (laidOut, at);
    result.kind = Relayout::done;
    result.text = juce::String::fromUTF8 (out.data(), static_cast<int> (out.size()));
    return result;
}
} // namespace Lumora::JsonNumbers
