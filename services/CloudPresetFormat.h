#pragma once
// What the cloud preset service reads and writes, apart from the service so that it builds with
// juce_core alone (the fuzz targets link just this, and the cover's the system's PNG and JPEG
// libraries): one preset of a list answer, the list answers themselves, the list cache and the
// preset data cache, the cover cache's names, a look at an image's header before anything decodes
// it, and the decoding.
//
// Everything here is outside input: answers and cache files are parsed behind the nesting guard,
// and the image header is read without trusting any length it declares.
#include <cstdint>
#include <optional>
#include <vector>

#include <juce_core/juce_core.h>

namespace Lumora
{
enum class CloudList : int
{
    featured = 0,
    newest = 1,
    favorited = 2,
    search = 3
};

// "featured", "new", "favorited", "search": the list's cache file name.
juce::String cloudListName (CloudList list);

struct CloudPreset
{
    juce::String id;
    juce::String name;
    juce::String description;
    // The creator's user id. 64-bit: the service's ids pass 2^31, and a narrower read would make
    // the user's own presets look like someone else's.
    int64_t userId = 0;
    juce::String username;
    juce::String imageUrl; // "images" → "200", else "100"
    juce::String source;
    int engineVersion = 0;
    int likes = 0;
    juce::String updatedAt; // also the content version of the preset's data
    int64_t createdAt = 0;  // ms since the epoch

    // Missing members read as empty text or 0.
    static CloudPreset fromJson (const juce::var& object);

    // True when the preset's creator is the account with this user id (the account keeps it as text).
    bool isByUser (const juce::String& accountUserId) const;
};

// ISO 8601 text as ms since the epoch; 0 when empty or unreadable.
int64_t parseIsoMillis (const juce::String& text);

// One page of a list: the presets asked for, and the most a list (or its cache) holds.
inline constexpr int cloudPageSize = 100;

// The presets of a list answer (its "data" array, or for the favorited list each element's
// "preset"), in the answer's order, at most cloudPageSize of them; elements without an id are
// dropped.
juce::Array<CloudPreset> parseCloudList (const juce::var& answer, bool liked);

// True when the answer carries a "data" array: only such an answer may replace a list cache.
bool hasDataArray (const juce::var& answer);

// ---- list cache -----------------------------------------------------------------------------------

// The list cache file's text: {"user_id", "data": [eleven members per preset]} in the framework's
// multi-line layout (CR LF line ends are added when the file is written).
juce::String listCacheText (const juce::String& userId, const juce::Array<CloudPreset>& presets);

struct ListCache
{
    juce::String userId;
    juce::Array<CloudPreset> presets;
};

// A list cache file's text read back; nothing for text that is not a JSON object.
std::optional<ListCache> readListCache (const juce::String& text);

// ---- preset data cache ------------------------------------------------------------------------------

// The data cache file's text: {"id", "content_version", "data"}. The id is kept because file names
// made legal can coincide for different ids.
juce::String dataCacheText (const juce::String& id, const juce::String& contentVersion, const juce::String& data);

struct DataCache
{
    juce::String id;
    juce::String contentVersion;
    juce::String data;
};

// A data cache file's text read back; nothing unless it is an object whose "data" is a non-empty
// string.
std::optional<DataCache> readDataCache (const juce::String& text);

// The file name of a preset's data cache: the id made a legal file name + ".json". Never a path:
// separators and dots alone cannot leave the folder.
juce::String dataCacheFileName (const juce::String& id);

// The preset's download address: base + "/preset/" + the escaped id + "/download". An id of only
// dots is escaped too, so the transfer's path clean-up cannot turn it into another path.
juce::String downloadAddress (const juce::String& base, const juce::String& id);

// ---- covers -------------------------------------------------------------------------------------------

// The image key: the address up to its first "?".
juce::String artworkKey (const juce::String& address);
// The cover cache file's name: the key's 64-bit hash in lower-case hexadecimal + ".png".
juce::String artworkFileName (const juce::String& key);

struct ImageHeader
{
    enum Kind : int
    {
        png,
        jpeg,
        gif
    };
    Kind kind = png;
    int width = 0;
    int height = 0;
    int scans = 0; // JPEG: the scans the decoder would run, each over the whole image
};

// The pixel size a PNG, JPEG or GIF decoder would allocate for these bytes, read from the headers
// alone (for a GIF, the larger of the screen and the first frame), and a JPEG's scans; nothing
// when the bytes are none of the three or the header is cut short.
std::optional<ImageHeader> readImageHeader (const void* data, size_t size);

// The largest cover side decoded; a larger declared image is refused before decoding.
inline constexpr int maxArtworkSide = 4096;

// The most a JPEG cover's scans may cost, as scans × pixels: a progressive file's scans are each
// a pass over every block, and a file of empty scans would cost minutes. Sixteen scans of the
// largest cover (progressive encoders write about ten), thousands of a small one.
inline constexpr int64_t maxJpegScanPixels = int64_t { 16 } * maxArtworkSide * maxArtworkSide;

// True when the header's image may be decoded: sides of 1 to maxArtworkSide, and a JPEG's scans
// within maxJpegScanPixels.
bool coverWithinLimits (const ImageHeader& header);

// A decoded cover: premultiplied 0xAARRGGBB pixels, rows top down.
struct CoverPixels
{
    int width = 0;
    int height = 0;
    std::vector<uint32_t> argb; // width × height
};

// The first frame of a GIF, as the framework's GIF reader gives it (its size is the frame's), but
// decoded here: that reader indexes before its buffer on every file and trusts the code sizes and
// indices the file declares. Nothing when the bytes are not a GIF with a frame of at most
// maxArtworkSide × maxArtworkSide and a code size of 1 to 8 bits. Pixels the data leaves out stay
// 0; an index beyond the colour table is black.
std::optional<CoverPixels> decodeGif (const void* data, size_t size);

// A cover's image after the header check: a PNG, JPEG or GIF within coverWithinLimits, decoded
// whole. Nothing for anything else, and for an image that is damaged or cut short anywhere: the
// framework's own PNG and JPEG loaders, built against the system's libraries, crash on such bytes.
std::optional<CoverPixels> decodeCoverImage (const void* data, size_t size);
} // namespace Lumora
