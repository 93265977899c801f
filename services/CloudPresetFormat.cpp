/*
 * Turns the preset service's JSON answers into CloudPreset values and back into cache text, builds
 * cache names and download addresses, and decodes cover images to premultiplied pixels. List
 * answers and list caches share one layout, so parseCloudList reads both, and listCacheText writes
 * the members that CloudPreset::fromJson looks up. A cover goes through decodeCoverImage:
 * readImageHeader measures it without decoding, coverWithinLimits judges the result, and only then
 * does decodeGif or one of the C decoders run. The C decoders write into a CoverPixels through
 * coverBuffer, and premultiply converts those bytes in place.
 */
#include "CloudPresetFormat.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "CoverDecode.h"
#include "JsonGuard.h"
#include "TextCoding.h"

namespace Lumora
{
namespace
{
    // Text of a string or number member; empty for anything else (an object's text would be its
    // address).
    juce::String textOf (const juce::var& v)
    {
        // An id sent as the number 42 and one sent as "42" give the same text here. Booleans,
        // arrays and missing members fall through to the empty text.
        if (v.isString())
            return withSurrogatesJoined (v.toString());
        if (v.isInt() || v.isInt64() || v.isDouble())
            return v.toString();
        return {};
    }

    // A number member as a 64-bit integer, clamped; a double outside the range must not reach a
    // plain conversion. Text holding a number reads as that number.
    int64_t integerOf (const juce::var& v)
    {
        if (v.isInt() || v.isInt64() || v.isBool())
            return static_cast<int64_t> (static_cast<juce::int64> (v));
        double d = 0.0;
        if (v.isDouble())
            d = static_cast<double> (v);
        else if (v.isString())
            return v.toString().trim().getLargeIntValue();
        else
            return 0;
        // NaN and the infinities read as 0. This has to come before the range tests, because NaN
        // fails both comparisons and would reach the cast.
        if (! std::isfinite (d))
            return 0;
        // The bound lies a little under 2^63 (about 9.223e18), so a double that gets past both
        // tests fits the cast below, which drops the fraction: 12.9 becomes 12.
        if (d >= 9.2e18)
            return std::numeric_limits<int64_t>::max();
        if (d <= -9.2e18)
            return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t> (d);
    }

    int intOf (const juce::var& v)
    {
        // Clamping from 64 bits makes a count of 3000000000 read as 2147483647 instead of wrapping
        // to a negative number.
        return static_cast<int> (juce::jlimit<int64_t> (std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), integerOf (v)));
    }

    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
    {
        // The object is reference-counted and the returned var holds it, so nothing here deletes
        // it. Members keep the order of the list, which fixes their order in the cache text.
        auto* o = new juce::DynamicObject();
        for (const auto& [name, value] : members)
            o->setProperty (name, value);
        return juce::var (o);
    }
} // namespace

juce::String cloudListName (CloudList list)
{
    switch (list)
    {
        case CloudList::featured:
            return "featured";
        case CloudList::newest:
            return "new";
        case CloudList::favorited:
            return "favorited";
        case CloudList::search:
            return "search";
    }
    // Reached only by a value that is none of the enumerators.
    return "search";
}

int64_t parseIsoMillis (const juce::String& text)
{
    if (text.isEmpty())
        return 0;
    // Before 1970 or past the year 9999 is no preset's time, and the framework's local-time
    // conversions do not hold there.
    const auto ms = juce::Time::fromISO8601 (text).toMilliseconds();
    // The upper bound is the first millisecond of the year 10000 in UTC. The epoch itself also
    // gives 0, so callers can treat 0 as "no known time".
    return ms > 0 && ms < 253402300800000LL ? ms : 0;
}

CloudPreset CloudPreset::fromJson (const juce::var& o)
{
    CloudPreset p;
    // Anything but an object gives a default preset, whose empty id makes parseCloudList drop it.
    if (! o.isObject())
        return p;
    p.id = textOf (o["id"]);
    p.name = textOf (o["name"]);
    p.description = textOf (o["description"]);
    p.userId = integerOf (o["user_id"]);
    // No service id is this long, and the list cache's reader refuses numbers of 19 digits.
    if (p.userId >= 1000000000000000000LL || p.userId <= -1000000000000000000LL)
        p.userId = 0;
    p.username = textOf (o["username"]);
    const auto& images = o["images"];
    p.imageUrl = textOf (images["200"]);
    if (p.imageUrl.isEmpty())
        p.imageUrl = textOf (images["100"]);
    p.source = textOf (o["source"]);
    p.engineVersion = intOf (o["engine_version"]);
    p.likes = intOf (o["like_count"]);
    p.updatedAt = textOf (o["updated_at"]);
    p.createdAt = parseIsoMillis (textOf (o["created_at"]));
    // Relies on updatedAt having been read just above. When neither time can be parsed, createdAt
    // stays 0.
    if (p.createdAt == 0)
        p.createdAt = parseIsoMillis (p.updatedAt);
    return p;
}

bool CloudPreset::isByUser (const juce::String& accountUserId) const
{
    // The comparison is between texts, so the account's id has to be in plain decimal form: "042"
    // does not match 42.
    return accountUserId.isNotEmpty() && juce::String (userId) == accountUserId;
}

juce::Array<CloudPreset> parseCloudList (const juce::var& answer, bool liked)
{
    juce::Array<CloudPreset> presets;
    if (! answer.isObject())
        return presets;
    // The pointer refers to the array inside the answer, which has to outlive the loop. It is null
    // when "data" is missing or is not an array.
    const auto* data = answer["data"].getArray();
    if (data == nullptr)
        return presets;
    for (const auto& element : *data)
    {
        // Indexing an element that is not an object, or has no "preset", yields a void var.
        // fromJson turns that into a preset without an id, so malformed elements need no test of
        // their own.
        auto p = CloudPreset::fromJson (liked ? element["preset"] : element);
        if (p.id.isNotEmpty())
            presets.add (std::move (p));
        // Tested against the presets kept, not the elements read: with 5 elements lacking an id
        // among 120, the first 100 usable ones are still returned.
        if (presets.size() == cloudPageSize)
            break;
    }
    return presets;
}

bool hasDataArray (const juce::var& answer)
{
    return answer.isObject() && answer["data"].isArray();
}

juce::String listCacheText (const juce::String& userId, const juce::Array<CloudPreset>& presets)
{
    juce::Array<juce::var> data;
    for (const auto& p : presets)
    {
        // An unknown time (0) is written as the epoch, which parseIsoMillis reads back as 0. A
        // preset without updatedAt gets this text as its "updated_at" too, so it comes back from
        // the cache with a non-empty one.
        const auto created = juce::Time (p.createdAt).toISO8601 (true);
        data.add (object ({ { "id", p.id },
                            { "name", p.name },
                            { "description", p.description },
                            { "user_id", juce::var (static_cast<juce::int64> (p.userId)) },
                            { "username", p.username },
                            { "images", object ({ { "200", p.imageUrl } }) },
                            { "source", p.source },
                            { "engine_version", p.engineVersion },
                            { "like_count", p.likes },
                            { "created_at", created },
                            { "updated_at", p.updatedAt.isNotEmpty() ? p.updatedAt : created } }));
    }
    return juce::JSON::toString (object ({ { "user_id", userId }, { "data", data } }), false);
}

std::optional<ListCache> readListCache (const juce::String& text)
{
    // Text that fails to parse and text whose top level is not an object both end at the test
    // below. An object without a "data" array still gives a cache, with no presets in it.
    const auto json = parseJsonGuarded (text);
    if (! json.isObject())
        return std::nullopt;
    ListCache cache;
    cache.userId = textOf (json["user_id"]);
    cache.presets = parseCloudList (json, false);
    return cache;
}

juce::String dataCacheText (const juce::String& id, const juce::String& contentVersion, const juce::String& data)
{
    return juce::JSON::toString (object ({ { "id", id }, { "content_version", contentVersion }, { "data", data } }), false);
}

std::optional<DataCache> readDataCache (const juce::String& text)
{
    const auto json = parseJsonGuarded (text);
    // An empty "data" counts as no cache at all, so a DataCache that is returned was read from a
    // file with content in it.
    if (! json.isObject() || ! json["data"].isString() || json["data"].toString().isEmpty())
        return std::nullopt;
    DataCache cache;
    // Unlike the other members, the id has to be a real string; a numeric one reads as empty,
    // since dataCacheText writes it as text.
    cache.id = json["id"].isString() ? textOf (json["id"]) : juce::String();
    cache.contentVersion = textOf (json["content_version"]);
    cache.data = textOf (json["data"]);
    return cache;
}

// Different ids can end up with one name: "a/b" and "ab" both give "ab.json". A reader therefore
// has to compare the id stored in the file with the one it wants.
juce::String dataCacheFileName (const juce::String& id)
{
    // createLegalFileName drops every separator; what is left is one name inside the folder (the
    // folder's getChildFile only climbs for ".." followed by a separator or the end).
    return juce::File::createLegalFileName (id) + ".json";
}

juce::String downloadAddress (const juce::String& base, const juce::String& id)
{
    // Escaping as a parameter also covers "/", so an id cannot add path segments. Dots are legal
    // characters and pass unchanged, which is why the case below exists: ".." becomes "%2E%2E".
    auto escaped = juce::URL::addEscapeChars (id, true, true);
    if (id.isNotEmpty() && id.containsOnly ("."))
        escaped = id.replace (".", "%2E");
    return base + "/preset/" + escaped + "/download";
}

juce::String artworkKey (const juce::String& address)
{
    // An address without "?" is its own key. Addresses that differ only in their query share one
    // key, and so one cache file.
    return address.upToFirstOccurrenceOf ("?", false, false);
}

juce::String artworkFileName (const juce::String& key)
{
    // The hexadecimal text has no leading zeros, so the length of the name varies.
    return juce::String::toHexString (key.hashCode64()) + ".png";
}

std::optional<ImageHeader> readImageHeader (const void* data, size_t size)
{
    const auto* b = static_cast<const uint8_t*> (data);
    auto be16 = [b] (size_t i) { return static_cast<int> ((b[i] << 8) | b[i + 1]); };
    auto le16 = [b] (size_t i) { return static_cast<int> (b[i] | (b[i + 1] << 8)); };
    auto be32 = [b] (size_t i) {
        const auto v = (static_cast<uint32_t> (b[i]) << 24) | (static_cast<uint32_t> (b[i + 1]) << 16)
                       | (static_cast<uint32_t> (b[i + 2]) << 8) | static_cast<uint32_t> (b[i + 3]);
        // Clamped so that a declared side of 2^31 or more stays positive instead of turning
        // negative; coverWithinLimits then refuses it as too large.
        return static_cast<int> (std::min<uint32_t> (v, static_cast<uint32_t> (std::numeric_limits<int>::max())));
    };

    static constexpr uint8_t pngSignature[] = { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a };
    if (size >= 8 && std::memcmp (b, pngSignature, 8) == 0)
    {
        // The first chunk must be IHDR: width and height, big-endian.
        if (size < 24 || std::memcmp (b + 12, "IHDR", 4) != 0)
            return std::nullopt;
        return ImageHeader { ImageHeader::png, be32 (16), be32 (20) };
    }

    // Walks the markers from just after the start marker to the end of the file. The first frame
    // header gives the size, and every scan header adds to the count, so the result is complete
    // only once the walk ends.
    if (size >= 3 && b[0] == 0xff && b[1] == 0xd8)
    {
        std::optional<ImageHeader> h;
        size_t i = 2;
        for (;;)
        {
            // Markers may be padded with any number of 0xff bytes; in a scan's data, 0xff 0x00 is
            // a data byte and 0xff 0xd0 … 0xd7 a restart, as the decoder reads them.
            while (i < size && b[i] != 0xff)
                ++i;
            while (i < size && b[i] == 0xff)
                ++i;
            if (i >= size)
                return h; // the decoder ends the data here as if the end marker came
            // Takes the marker byte and leaves i at the segment's two length bytes, the position
            // the offsets below are counted from.
            const auto marker = b[i++];
            if (marker == 0xd8 || marker == 0x01 || marker == 0x00 || (marker >= 0xd0 && marker <= 0xd7))
                continue; // no length
            if (marker == 0xd9)
                return h;
            if (marker == 0xda && ! h.has_value())
                return std::nullopt; // image data before any frame header
            if (i + 2 > size)
                return h;
            const auto length = static_cast<size_t> (be16 (i));
            // The length includes its own two bytes, so less than 2 is malformed. The walk stops
            // there with whatever frame was found.
            if (length < 2)
                return h.has_value() ? h : std::nullopt;
            // 0xc0 to 0xcf are frame headers except for three: 0xc4 defines Huffman tables, 0xc8
            // is reserved and 0xcc defines arithmetic coding.
            const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
            if (frame && ! h.has_value())
            {
                // The segment holds the length (2 bytes), the sample precision (1), the height (2)
                // and the width (2). Height comes before width, hence the swapped offsets.
                if (i + 7 > size)
                    return std::nullopt;
                h = ImageHeader { ImageHeader::jpeg, be16 (i + 5), be16 (i + 3) };
            }
            // Every scan, even an empty one, costs the decoder a pass over the whole image: the
            // rest of the file is read for them.
            if (marker == 0xda)
                ++h->scans;
            // After a scan header this lands in the compressed data, which the search at the top
            // of the loop steps through to the next real marker.
            i += length;
        }
    }

    if (size >= 6 && (std::memcmp (b, "GIF87a", 6) == 0 || std::memcmp (b, "GIF89a", 6) == 0))
    {
        if (size < 13)
            return std::nullopt;
        ImageHeader h { ImageHeader::gif, le16 (6), le16 (8) };
        size_t i = 13;
        // The low three bits give the table's size: 7 means 2 << 7 = 256 colours, or 768 bytes, so
        // the blocks start at 781. A table running past the end merely skips the loop.
        if ((b[10] & 0x80) != 0)
            i += 3u * (2u << (b[10] & 7));
        // The decoder sizes its image by the first frame's descriptor.
        while (i < size)
        {
            const auto c = b[i++];
            if (c == ';')
                break;
            if (c == '!')
            {
                if (i >= size)
                    return std::nullopt;
                ++i; // the label
                for (;;)
                {
                    if (i >= size)
                        return std::nullopt;
                    const auto blockSize = b[i++];
                    if (blockSize == 0)
                        break;
                    // This may jump past the end; the test at the top of the loop catches that
                    // before the next read.
                    i += blockSize;
                }
                continue;
            }
            if (c != ',')
                continue;
            // The descriptor is nine bytes: left, top, width and height of two bytes each, then
            // the flags.
            if (i + 9 > size)
                return std::nullopt;
            h.width = std::max (h.width, le16 (i + 4));
            h.height = std::max (h.height, le16 (i + 6));
            break;
        }
        // A file that ends or reaches its trailer before a frame still reports its screen size;
        // decodeGif is what refuses it for having no frame.
        return h;
    }
    return std::nullopt;
}

bool coverWithinLimits (const ImageHeader& header)
{
    if (header.width <= 0 || header.height <= 0 || header.width > maxArtworkSide || header.height > maxArtworkSide)
        return false;
    // The sides are bounded by now, so the product is at most 4096 × 4096 = 16777216. A 1000 ×
    // 1000 JPEG passes with 268 scans and fails with 269, since the limit is 268435456.
    const auto pixels = static_cast<int64_t> (header.width) * header.height;
    return header.kind != ImageHeader::jpeg || static_cast<int64_t> (header.scans) * pixels <= maxJpegScanPixels;
}

std::optional<CoverPixels> decodeGif (const void* data, size_t size)
{
    const auto* b = static_cast<const uint8_t*> (data);
    if (size < 13 || (std::memcmp (b, "GIF87a", 6) != 0 && std::memcmp (b, "GIF89a", 6) != 0))
        return std::nullopt;
    size_t i = 13;
    // The subtraction is unsigned, so i must never pass size. Every advance below is preceded by a
    // check that keeps this true.
    auto left = [&] { return size - i; };
    auto le16 = [b] (size_t at) { return static_cast<int> (b[at] | (b[at + 1] << 8)); };

    std::array<uint32_t, 256> palette {};
    auto readPalette = [&] (uint8_t flags) {
        // Black goes in first, so that indices beyond a short table, or left from an earlier one,
        // have a defined colour.
        palette.fill (0xff000000u);
        const size_t count = 2u << (flags & 7);
        if (left() < 3 * count)
            return false;
        for (size_t c = 0; c < count; ++c, i += 3)
            palette[c] = 0xff000000u | (uint32_t (b[i]) << 16) | (uint32_t (b[i + 1]) << 8) | b[i + 2];
        return true;
    };
    std::array<uint32_t, 256> global {};
    global.fill (0xff000000u);
    if ((b[10] & 0x80) != 0)
    {
        if (! readPalette (b[10]))
            return std::nullopt;
        global = palette;
    }

    // -1 equals no index, so nothing is transparent until a graphic control block says so.
    int transparent = -1;
    while (i < size)
    {
        const auto c = b[i++];
        if (c == ';')
            return std::nullopt;
        if (c == '!')
        {
            if (left() < 1)
                return std::nullopt;
            const auto label = b[i++];
            for (bool first = true;; first = false)
            {
                if (left() < 1)
                    return std::nullopt;
                const size_t n = b[i++];
                if (n == 0)
                    break;
                if (left() < n)
                    return std::nullopt;
                // Graphic control: flags, delay (2 bytes), transparent index.
                if (label == 0xf9 && first && n >= 4)
                    transparent = (b[i] & 1) != 0 ? b[i + 3] : -1;
                i += n;
            }
            continue;
        }
        if (c != ',')
            continue; // the framework's reader steps over stray bytes too
        // Nine bytes of descriptor and the code size that has to follow them.
        if (left() < 10)
            return std::nullopt;
        CoverPixels frame;
        frame.width = le16 (i + 4);
        frame.height = le16 (i + 6);
        const auto flags = b[i + 8];
        i += 9;
        if (frame.width <= 0 || frame.height <= 0 || frame.width > maxArtworkSide || frame.height > maxArtworkSide)
            return std::nullopt;
        // Each frame starts from the global table; a local one replaces it entirely.
        palette = global;
        if ((flags & 0x80) != 0 && ! readPalette (flags))
            return std::nullopt;
        const bool interlaced = (flags & 0x40) != 0;
        // Checked again because a local colour table may have used up the bytes counted above.
        if (left() < 1)
            return std::nullopt;
        const int minCodeSize = b[i++];
        // With at most 8 bits, every root code fits the one-byte suffix table and the 256 palette
        // entries.
        if (minCodeSize < 1 || minCodeSize > 8)
            return std::nullopt;

        // The image data's sub-blocks as one stream of codes.
        std::vector<uint8_t> codes;
        while (left() >= 1)
        {
            const size_t n = b[i++];
            if (n == 0)
                break;
            // A last block that is cut short gives the bytes it has, and the image is decoded as
            // far as they reach.
            const auto take = std::min (n, left());
            codes.insert (codes.end(), b + i, b + i + take);
            i += take;
        }

        const auto pixels = static_cast<size_t> (frame.width) * static_cast<size_t> (frame.height);
        frame.argb.assign (pixels, 0);
        size_t written = 0;
        int row = 0, pass = 0, x = 0;
        // Writes one pixel and moves to the next position. The test on written is what keeps row
        // inside the buffer, including for the rest of a string that runs past the last pixel.
        auto put = [&] (int index) {
            if (written >= pixels)
                return;
            const auto colour = index == transparent ? 0u : palette[static_cast<size_t> (index)];
            frame.argb[static_cast<size_t> (row) * static_cast<size_t> (frame.width) + static_cast<size_t> (x)] = colour;
            ++written;
            if (++x < frame.width)
                return;
            x = 0;
            if (! interlaced)
            {
                ++row;
                return;
            }
            // Rows 0, 8, 16 …; then 4, 12 …; then 2, 6 …; then 1, 3 …
            static constexpr int start[] = { 0, 4, 2, 1 }, step[] = { 8, 8, 4, 2 };
            row += step[pass];
            // A loop, because a low image has passes without rows. With height 3 the rows come as
            // 0, 2, 1: row 8 is too far, pass 1 would start at row 4, pass 2 gives row 2 and pass
            // 3 gives row 1.
            while (row >= frame.height && ++pass < 4)
                row = start[pass];
            // All rows are done; this also ends the decoding loop.
            if (pass >= 4)
                written = pixels;
        };

        // LZW with the code width growing to 12 bits; a code the table does not hold yet ends
        // the image where it stands.
        constexpr int maxCodes = 4096;
        std::array<uint16_t, maxCodes> prefix {};
        std::array<uint8_t, maxCodes> suffix {};
        std::array<uint8_t, maxCodes + 1> stack {};
        // Codes below clear stand for single indices, then come clear and end, and strings are
        // numbered from clear + 2. With a code size of 2 these are 0 to 3, 4, 5 and 6 onwards.
        const int clear = 1 << minCodeSize, end = clear + 1;
        int codeSize = minCodeSize + 1, next = clear + 2, previous = -1;
        uint8_t firstOfPrevious = 0;
        for (int code = 0; code < clear; ++code)
            suffix[static_cast<size_t> (code)] = static_cast<uint8_t> (code);
        size_t bit = 0;
        while (written < pixels && bit + static_cast<size_t> (codeSize) <= codes.size() * 8)
        {
            int code = 0;
            // Codes are packed lowest bit first and may straddle bytes: a 9-bit code at bit 0
            // takes all of the first byte and the lowest bit of the second.
            for (int k = 0; k < codeSize; ++k, ++bit)
                code |= ((codes[bit >> 3] >> (bit & 7)) & 1) << k;
            if (code == clear)
            {
                codeSize = minCodeSize + 1;
                next = clear + 2;
                previous = -1;
                continue;
            }
            if (code == end)
                break;
            // The first code after a reset has no predecessor to extend, so it adds no table
            // entry. It must be a single index, as the table holds no strings yet.
            if (previous < 0)
            {
                if (code > clear)
                    break;
                put (code);
                previous = code;
                firstOfPrevious = static_cast<uint8_t> (code);
                continue;
            }
            if (code > next || (code == next && next >= maxCodes))
                break;
            // The string of the code (or, for the code about to be made, of the previous one
            // and its own first byte), last byte first.
            size_t depth = 0;
            if (code == next)
                stack[depth++] = firstOfPrevious;
            // With code size 2, the codes 1 then 6 meet this case: 6 is not made yet, so it is the
            // string of 1 followed by that string's first byte, giving 1, 1.
            int walk = code == next ? previous : code;
            // A prefix is always a smaller code than its entry, so the walk ends at a single index
            // and the stack cannot overflow.
            while (walk > end)
            {
                stack[depth++] = suffix[static_cast<size_t> (walk)];
                walk = prefix[static_cast<size_t> (walk)];
            }
            stack[depth++] = static_cast<uint8_t> (walk);
            const auto first = static_cast<uint8_t> (walk);
            while (depth > 0)
                put (stack[--depth]);
            // A full table takes no more entries, but its strings stay usable until a clear code.
            if (next < maxCodes)
            {
                prefix[static_cast<size_t> (next)] = static_cast<uint16_t> (previous);
                suffix[static_cast<size_t> (next)] = first;
                // The width grows as soon as the next code to assign needs another bit. With code
                // size 2, filling entries 6 and 7 makes next 8, and codes go from 3 to 4 bits.
                if (++next == (1 << codeSize) && codeSize < 12)
                    ++codeSize;
            }
            previous = code;
            firstOfPrevious = first;
        }
        return frame;
    }
    return std::nullopt;
}

namespace
{
    // The decoders' buffer: the pixels' own storage, written as R, G, B, A bytes.
    unsigned char* coverBuffer (void* context, int width, int height)
    {
        // Called by the C decoders once they know the size. The returned pointer stays valid only
        // while argb is not resized, and a null one makes the decoder fail.
        auto& pixels = *static_cast<CoverPixels*> (context);
        if (width <= 0 || height <= 0 || width > maxArtworkSide || height > maxArtworkSide)
            return nullptr;
        // No exception may pass through the C decoder's frames.
        try
        {
            pixels.argb.assign (static_cast<size_t> (width) * static_cast<size_t> (height), 0);
        }
        catch (const std::bad_alloc&)
        {
            return nullptr;
        }
        pixels.width = width;
        pixels.height = height;
        return reinterpret_cast<unsigned char*> (pixels.argb.data());
    }

    // R, G, B, A bytes in place as premultiplied 0xAARRGGBB.
    void premultiply (std::vector<uint32_t>& argb)
    {
        for (auto& p : argb)
        {
            uint8_t c[4];
            // Copying the bytes out gives R, G, B, A in memory order whatever the machine's byte
            // order, and the shifts below then build the value.
            std::memcpy (c, &p, 4);
            const uint32_t a = c[3];
            // Adding 127 rounds to nearest: 200 at alpha 128 gives 25727 / 255 = 100. Alpha 255
            // leaves a colour unchanged and alpha 0 clears it.
            auto scaled = [a] (uint32_t v) { return (v * a + 127) / 255; };
            p = (a << 24) | (scaled (c[0]) << 16) | (scaled (c[1]) << 8) | scaled (c[2]);
        }
    }
} // namespace

std::optional<CoverPixels> decodeCoverImage (const void* data, size_t size)
{
    const auto header = readImageHeader (data, size);
    if (! header.has_value() || ! coverWithinLimits (*header))
        return std::nullopt;
    // No premultiply for a GIF: its pixels are either opaque or 0, which is already the
    // premultiplied form.
    if (header->kind == ImageHeader::gif)
        return decodeGif (data, size);
    CoverPixels pixels;
    const auto* bytes = static_cast<const unsigned char*> (data);
    // Both decoders get the limits again and apply them to what they read themselves, so the
    // header scan is not the only guard.
    const bool decoded = header->kind == ImageHeader::png
                             ? lumora_decode_png (bytes, size, maxArtworkSide, coverBuffer, &pixels) != 0
                             : lumora_decode_jpeg (bytes, size, maxArtworkSide, maxJpegScanPixels, coverBuffer, &pixels) != 0;
    if (! decoded)
        return std::nullopt;
    premultiply (pixels.argb);
    return pixels;
}
} // namespace Lumora
