// The guard in front of juce::JSON: it counts the levels the parser would recurse into and the
// digits it would accumulate, not the characters that the parser reads inside strings.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JsonGuard.h"

namespace
{
std::string nested (int depth, const std::string& open = "[", const std::string& close = "]")
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += open;
    for (int i = 0; i < depth; ++i)
        text += close;
    return text;
}

std::string openers (int depth) { return std::string ((size_t) depth, '['); }
} // namespace

TEST (JsonGuard, CountsTheLevelsTheParserEnters)
{
    using Lumora::maxJsonNesting;
    struct Case
    {
        const char* name;
        std::string text;
        bool within;
    };
    const std::vector<Case> cases = {
        { "arrays at the limit", nested (maxJsonNesting), true },
        { "arrays one deeper", nested (maxJsonNesting + 1), false },
        { "objects one deeper", nested (maxJsonNesting + 1, "{\"a\":", "}"), false },
        { "mixed at the limit", nested (maxJsonNesting / 2, "[{\"k\":", "}]"), true },
        { "unclosed openers", openers (maxJsonNesting + 1), false },
        { "brackets inside a string", "[\"" + openers (500) + "\"]", true },
        { "brackets inside a single-quoted string", "['" + openers (500) + "']", true },
        { "an escaped quote keeps the string open", "[\"\\\"" + openers (500) + "\"]", true },
        { "an escaped backslash ends before the quote", "[\"\\\\\"," + openers (maxJsonNesting) + "]", false },
        { "a double quote inside a single-quoted string", "['\"', " + openers (maxJsonNesting) + "]", false },
        // The parser reads the character after a minus as a number, so this quote opens no string.
        { "a quote after a minus", "[-\", " + openers (maxJsonNesting) + "]", false },
        { "a quote after a minus and spaces", "[- \n\"," + openers (maxJsonNesting) + "]", false },
        { "stray closers first", "]]]]]]]]" + openers (maxJsonNesting + 1), false },
        { "closed levels do not add up", nested (40) + "," + nested (40), true },

        // digits the parser accumulates in a 64-bit integer, or a 32-bit exponent
        { "18 digits", "[123456789012345678]", true },
        { "19 digits", "[1234567890123456789]", false },
        { "19 digits before a fraction", "[1234567890123456789.5]", false },
        { "a long fraction", "[0.12345678901234567890123e5]", true },
        { "9 exponent digits", "[1e123456789, 2E-123456789]", true },
        { "10 exponent digits", "[1.5e+1234567890]", false },
        { "digits inside a string", "[\"12345678901234567890123\"]", true },
        { "12 digits after a minus and a letter", "[-x123456789012]", true },
        { "13 digits after a minus and a letter", "[-x1234567890123]", false },
        { "a negative 18-digit number", "[-123456789012345678]", true },

        // texts whose end the parser reads over
        { "a minus at the end", "{\"a\": -", false },
        { "a minus and spaces at the end", "[1, -  \n", false },
        { "a backslash at the end", "[\"abc\\", true },
        // malformed UTF-8, whose truncated sequences the parser's whitespace skip steps over
        { "a truncated two-byte sequence", ",-\xC9", false },
        { "a five-byte lead at the end", "[\xF0\xFF\x54\x28,,\xF9\xF9\xF9\xF9", false },
        { "valid multi-byte characters", "[\"\xC3\xA9\xE2\x99\xAF\xF0\x9F\x8E\xA4\"]", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (c.within, Lumora::jsonIsSafeToParse (juce::String::fromUTF8 (c.text.data(), (int) c.text.size())));
    }
}

TEST (JsonGuard, ParsesWhatPassesAndRefusesTheRest)
{
    const auto object = Lumora::parseJsonGuarded (R"({"a": [1, {"b": "x"}], "c": -2.5})");
    ASSERT_TRUE (object.isObject());
    EXPECT_EQ (juce::var ("x"), object["a"][1]["b"]);
    EXPECT_DOUBLE_EQ (-2.5, (double) object["c"]);

    const auto deepest = nested (Lumora::maxJsonNesting);
    EXPECT_TRUE (Lumora::parseJsonGuarded (deepest).isArray());

    // Deep enough to overflow the stack of an unguarded parse.
    for (const auto& text : { nested (200000), "[-\"," + openers (200000), openers (200000) })
        EXPECT_TRUE (Lumora::parseJsonGuarded (juce::String (text)).isVoid());

    EXPECT_EQ (juce::var ((juce::int64) 123456789012345678), Lumora::parseJsonGuarded ("[123456789012345678]")[0]);
    EXPECT_TRUE (Lumora::parseJsonGuarded ("{\"reverb_preset\": 18446744073709551616}").isVoid());

    for (const char* broken : { "", "{\"a\": }", "[1, 2", "{'a': 1}" })
        EXPECT_TRUE (Lumora::parseJsonGuarded (broken).isVoid()) << broken;
}
