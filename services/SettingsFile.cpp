/*
 * Reads and writes the settings XML without recursion. read checks size and encoding, then hands
 * the bytes to a Reader, whose one cursor moves forward through prolog, root and elements; each
 * helper starts where the last one left it. Nesting is a counter, not a call stack, and values
 * wait in a map until the root closes, so a file that breaks off gives nothing rather than part of
 * its values. write produces the shape read expects, VALUE elements directly under PROPERTIES.
 */
#include "SettingsFile.h"

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "TextCoding.h"

namespace Lumora::SettingsFile
{
namespace
{
    bool isSpace (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    // Bytes from 0x80 up count as name characters, so a name in multi-byte UTF-8 is taken whole.
    // The unsigned copy matters: where char is signed, those bytes would compare as negative.
    bool isNameChar (char c)
    {
        const auto u = static_cast<unsigned char> (c);
        return u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-'
               || u == ':' || u == '.';
    }

    // Expects a valid code point and checks nothing itself; entityValue has already refused
    // surrogates and values past 0x10ffff. For example 0xe9 takes the second branch and gives 0xc3
    // 0xa9.
    void appendUtf8 (std::string& out, uint32_t c)
    {
        if (c < 0x80)
        {
            out += static_cast<char> (c);
        }
        else if (c < 0x800)
        {
            out += static_cast<char> (0xc0 | (c >> 6));
            out += static_cast<char> (0x80 | (c & 0x3f));
        }
        else if (c < 0x10000)
        {
            out += static_cast<char> (0xe0 | (c >> 12));
            out += static_cast<char> (0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char> (0x80 | (c & 0x3f));
        }
        else
        {
            out += static_cast<char> (0xf0 | (c >> 18));
            out += static_cast<char> (0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char> (0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char> (0x80 | (c & 0x3f));
        }
    }

    // The character of "&…;" (the text between "&" and ";"), or 0 when it names none.
    uint32_t entityValue (std::string_view name)
    {
        // Setting bit 0x20 lowers an ASCII letter, so "AMP" matches "amp" too. The word passed in
        // must be in lower case.
        auto is = [&name] (const char* word) {
            const auto n = std::strlen (word);
            if (name.size() != n)
                return false;
            for (size_t i = 0; i < n; ++i)
                if ((name[i] | 0x20) != word[i])
                    return false;
            return true;
        };
        if (is ("amp"))
            return '&';
        if (is ("quot"))
            return '"';
        if (is ("apos"))
            return '\'';
        if (is ("lt"))
            return '<';
        if (is ("gt"))
            return '>';
        // The length limit also bounds the number: at most nine decimal or eight hex digits, so
        // the sum below cannot overflow 64 bits.
        if (name.size() < 2 || name.size() > 10 || name[0] != '#')
            return 0;
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const auto digits = name.substr (hex ? 2 : 1);
        if (digits.empty())
            return 0;
        uint64_t value = 0;
        for (const char c : digits)
        {
            // Stays -1 for a character that is no digit in this base, which refuses the whole
            // entity. "#x41" runs 4, then 4 * 16 + 1 = 65, the letter A.
            int d = -1;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')
                d = (c | 0x20) - 'a' + 10;
            if (d < 0)
                return 0;
            value = value * (hex ? 16 : 10) + static_cast<uint64_t> (d);
        }
        // Zero is the answer for "no entity", so a reference to character 0 is refused with the
        // surrogates and the values beyond Unicode.
        if (value == 0 || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
            return 0;
        return static_cast<uint32_t> (value);
    }

    // The attribute text with its entities decoded; an "&" that starts none stays as it is.
    std::string decoded (std::string_view text)
    {
        std::string out;
        out.reserve (text.size());
        size_t i = 0;
        while (i < text.size())
        {
            const auto amp = text.find ('&', i);
            out.append (text.substr (i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
            if (amp == std::string_view::npos)
                break;
            // The search for ";" is limited to 12 bytes, enough for the longest name entityValue
            // takes (10). Without the limit, a value full of bare "&" would scan its whole rest
            // each time.
            const auto semi = text.substr (amp + 1, 12).find (';');
            const auto value = semi == std::string_view::npos ? 0u : entityValue (text.substr (amp + 1, semi));
            if (value == 0)
            {
                out += '&';
                // Goes on right behind the "&", not behind the ";", so an entity starting within
                // the skipped name is still found: "&&amp;" gives "&&".
                i = amp + 1;
                continue;
            }
            appendUtf8 (out, value);
            // Skips "&", the name and ";". In "a&amp;b" amp is 1 and semi 3, so i becomes 6, at
            // the "b". Decoded text is not looked at again: "&amp;lt;" gives "&lt;".
            i = amp + 2 + semi;
        }
        return out;
    }

    // One forward pass over the bytes.
    class Reader
    {
    public:
        // Keeps only a view, so the caller's bytes must outlive the Reader.
        Reader (const char* data, size_t size) : text (data, size) {}

        // Walks from "<" to "<" and ignores the text between. Only VALUE elements directly under
        // the root count; others are read for their nesting alone.
        std::optional<juce::StringPairArray> file()
        {
            if (text.substr (0, 3) == "\xef\xbb\xbf")
                at = 3;
            if (! skipProlog())
                return std::nullopt;
            Tag root;
            if (! startTag (root) || root.name != "PROPERTIES")
                return std::nullopt;
            // Gathered in a map and handed over at the end: the array's own set() searches all
            // keys, which made loading take time with the square of the keys.
            std::map<juce::String, juce::String> values;
            // The array is made with case-sensitive keys, so "Gain" and "gain" stay two settings,
            // as they are in the map.
            auto result = [&values] {
                juce::StringPairArray pairs (false);
                pairs.addMap (values);
                return pairs;
            };
            // An empty root is a valid file without settings, unlike a broken one, which gives
            // nullopt.
            if (root.selfClosing)
                return result();

            // The number of open elements, the root included: 1 means directly under the root, 2
            // inside one of its children.
            int depth = 1;
            Tag value;            // the VALUE element being read
            bool inValue = false; // inside a VALUE that has content
            bool valueHasElement = false;
            // A missing "val" counts as empty text, while a missing or empty "name" drops the
            // element. A VALUE dropped for its child element leaves an earlier value of the same
            // name in place.
            auto keep = [&] {
                const auto key = value.nameAttribute.value_or ("");
                const auto val = value.valAttribute.value_or ("");
                if (! key.empty() && ! valueHasElement)
                    values.insert_or_assign (juce::String::fromUTF8 (key.data(), static_cast<int> (key.size())),
                                             juce::String::fromUTF8 (val.data(), static_cast<int> (val.size())));
            };

            for (;;)
            {
                const auto open = text.find ('<', at);
                if (open == std::string_view::npos)
                    return std::nullopt; // the root never closes
                at = open;
                // Must come before the tag tests: a comment or CDATA section may hold text that
                // looks like a VALUE, and startTag would fail on its "<!".
                if (const auto s = skipMarkup(); s != Skip::none)
                {
                    if (s == Skip::broken)
                        return std::nullopt;
                    continue;
                }
                // The name in an end tag is not compared with the start tag's; each end tag closes
                // the innermost open element.
                if (text.substr (at, 2) == "</")
                {
                    const auto close = text.find ('>', at);
                    if (close == std::string_view::npos)
                        return std::nullopt;
                    at = close + 1;
                    // A VALUE with content is kept only here, at its end, since a child element
                    // could still rule it out until then. This must be tested before depth falls.
                    if (depth == 2 && inValue)
                    {
                        keep();
                        inValue = false;
                    }
                    // Once the root closes, the rest of the text is not read.
                    if (--depth == 0)
                        return result();
                    continue;
                }
                Tag tag;
                if (! startTag (tag))
                    return std::nullopt;
                if (depth == 1 && tag.name == "VALUE")
                {
                    value = tag;
                    valueHasElement = false;
                    if (tag.selfClosing)
                        keep();
                    else
                        inValue = true;
                }
                else if (depth == 2 && inValue)
                {
                    valueHasElement = true;
                }
                // A self-closing element adds no level, so it is accepted even at maxDepth.
                // Counting the root as 1, the 33rd open level is refused.
                if (! tag.selfClosing && ++depth > maxDepth)
                    return std::nullopt;
            }
        }

    private:
        struct Tag
        {
            // A view into the file's text, whereas the attributes are strings of their own because
            // decoding changes them. The optionals tell a missing attribute from an empty one, so
            // an empty first "name" still wins over a repeated one.
            std::string_view name;
            bool selfClosing = false;
            std::optional<std::string> nameAttribute, valAttribute;
        };

        enum class Skip
        {
            none,
            done,
            broken // it never ends
        };

        // Past a comment, a CDATA section, a processing instruction or a declaration at the current
        // place.
        Skip skipMarkup()
        {
            // "<!" stands last because it also begins the first two; tried earlier, it would end a
            // comment at the first ">" inside it.
            static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
                { "<!--", "-->" }, { "<![CDATA[", "]]>" }, { "<?", "?>" }, { "<!", ">" }
            };
            for (const auto& [opening, closing] : kinds)
            {
                if (text.substr (at, opening.size()) != opening)
                    continue;
                // Searches behind the opening so that its own characters cannot serve as the end:
                // "<!-->" does not close itself.
                const auto end = text.find (closing, at + opening.size());
                if (end == std::string_view::npos)
                    return Skip::broken;
                at = end + closing.size();
                return Skip::done;
            }
            return Skip::none;
        }

        // Blanks, the declaration, comments and a document type before the root element.
        bool skipProlog()
        {
            // Returns true with the cursor on the "<" of the first thing it does not skip, where
            // startTag expects it. Text before the root, or no element at all, gives false.
            for (;;)
            {
                while (at < text.size() && isSpace (text[at]))
                    ++at;
                if (at >= text.size() || text[at] != '<')
                    return false;
                // Tested ahead of skipMarkup, whose "<!" rule would stop at a ">" inside the
                // brackets.
                if (text.substr (at, 9) == "<!DOCTYPE")
                {
                    // An internal subset may hold ">" inside its brackets.
                    const auto bracket = text.find ('[', at);
                    const auto close = text.find ('>', at);
                    // A "[" behind the first ">" belongs to later text, not to this document type.
                    // With no ">" at all, npos is the largest value, so the bracket still counts.
                    if (bracket != std::string_view::npos && bracket < close)
                    {
                        const auto subsetEnd = text.find (']', bracket);
                        // An unclosed subset moves the cursor to the end, where the next search
                        // finds no ">" and the file is refused.
                        at = subsetEnd == std::string_view::npos ? text.size() : subsetEnd;
                    }
                    const auto end = text.find ('>', at);
                    if (end == std::string_view::npos)
                        return false;
                    at = end + 1;
                    continue;
                }
                if (const auto s = skipMarkup(); s != Skip::none)
                {
                    if (s == Skip::broken)
                        return false;
                    continue;
                }
                return true;
            }
        }

        std::string_view name()
        {
            // Without a name character here the result is empty and the cursor stays put; the
            // callers take that as an error.
            const auto start = at;
            while (at < text.size() && isNameChar (text[at]))
                ++at;
            return text.substr (start, at - start);
        }

        // "<" name, attributes, then ">" or "/>".
        bool startTag (Tag& tag)
        {
            ++at;
            tag.name = name();
            if (tag.name.empty())
                return false;
            for (;;)
            {
                while (at < text.size() && isSpace (text[at]))
                    ++at;
                if (at >= text.size())
                    return false;
                if (text[at] == '>' || text.substr (at, 2) == "/>")
                {
                    tag.selfClosing = text[at] == '/';
                    at += tag.selfClosing ? 2 : 1;
                    return true;
                }
                const auto attribute = name();
                while (at < text.size() && isSpace (text[at]))
                    ++at;
                if (attribute.empty() || at >= text.size() || text[at] != '=')
                    return false;
                ++at;
                while (at < text.size() && isSpace (text[at]))
                    ++at;
                if (at >= text.size() || (text[at] != '"' && text[at] != '\''))
                    return false;
                // Looks for the same quote that opened the value, so the other kind may stand
                // inside: val='say "hi"'.
                const auto end = text.find (text[at], at + 1);
                if (end == std::string_view::npos)
                    return false;
                // Still undecoded. Only "name" and "val" are decoded below; other attributes must
                // be well formed but are dropped.
                const auto raw = text.substr (at + 1, end - at - 1);
                at = end + 1;
                // The first of a repeated attribute counts, as for the framework's reader.
                if (attribute == "name" && ! tag.nameAttribute.has_value())
                    tag.nameAttribute = decoded (raw);
                else if (attribute == "val" && ! tag.valAttribute.has_value())
                    tag.valAttribute = decoded (raw);
            }
        }

        std::string_view text;
        size_t at = 0;
    };
} // namespace

std::optional<juce::StringPairArray> read (const void* data, size_t size)
{
    // Size comes first, so an oversized file is never scanned. Empty input skips the UTF-8 check
    // and is refused by the prolog, which finds no "<".
    if (size > static_cast<size_t> (maxBytes) || (size > 0 && ! isStrictUtf8 (data, size)))
        return std::nullopt;
    return Reader (static_cast<const char*> (data), size).file();
}

// The text's size is not measured here, while read refuses anything over maxBytes. No values give
// an empty root, which read accepts.
juce::String write (const juce::StringPairArray& values)
{
    juce::XmlElement doc ("PROPERTIES");
    // Prepended from the last: appending walks the whole list of children every time.
    for (int i = values.size(); --i >= 0;)
    {
        auto* e = new juce::XmlElement ("VALUE");
        e->setAttribute ("name", values.getAllKeys()[i]);
        e->setAttribute ("val", values.getAllValues()[i]);
        // doc takes ownership of the element. Going backwards while prepending leaves the elements
        // in the array's order.
        doc.prependChildElement (e);
    }
    return doc.toString();
}
} // namespace Lumora::SettingsFile
