// Fuzz target: the whole cover path up to the pixels, as the cover service runs it on downloaded
// and cached bytes: the header look before any decoder sees them, then the PNG, JPEG or GIF
// decoder.
//   - never reads outside the bytes, and never crashes, whatever they are;
//   - a PNG's size is the one its IHDR states, and no size is negative;
//   - a decoded cover has the size its header states (a GIF's first frame may differ), within
//     the cover limit, one pixel per point, and premultiplied pixels (no colour above its alpha).
#include <algorithm>
#include <cstring>
#include <memory>

#include <juce_core/juce_core.h>

#include "CloudPresetFormat.h"
#include "fuzz_target.h"

LUMORA_FUZZ_TARGET (cover)
{
    if (size > (1u << 20))
        return 0;
    // A copy of exactly this size, so that any read past the end is caught.
    std::unique_ptr<uint8_t[]> bytes (new uint8_t[size > 0 ? size : 1]);
    if (size > 0)
        std::memcpy (bytes.get(), data, size);
    const auto header = Lumora::readImageHeader (bytes.get(), size);
    if (! header.has_value())
        return 0;
    if (header->width < 0 || header->height < 0)
        fuzzBroken ("cover", "a negative size");
    if (header->kind == Lumora::ImageHeader::png)
    {
        const auto be = [&] (size_t i) {
            return (uint32_t (bytes[i]) << 24) | (uint32_t (bytes[i + 1]) << 16) | (uint32_t (bytes[i + 2]) << 8) | bytes[i + 3];
        };
        if (size < 24 || uint32_t (header->width) != std::min<uint32_t> (be (16), 0x7fffffffu)
            || uint32_t (header->height) != std::min<uint32_t> (be (20), 0x7fffffffu))
            fuzzBroken ("cover", "a PNG size other than its IHDR's");
    }

    const auto cover = Lumora::decodeCoverImage (bytes.get(), size);
    if (! cover.has_value())
        return 0;
    if (! Lumora::coverWithinLimits (*header))
        fuzzBroken ("cover", "a cover decoded past the header's limits");
    if (cover->width <= 0 || cover->height <= 0 || cover->width > Lumora::maxArtworkSide || cover->height > Lumora::maxArtworkSide
        || cover->argb.size() != static_cast<size_t> (cover->width) * static_cast<size_t> (cover->height))
        fuzzBroken ("cover", "a cover whose pixels do not fit its size");
    if (header->kind != Lumora::ImageHeader::gif && (cover->width != header->width || cover->height != header->height))
        fuzzBroken ("cover", "a cover of another size than its header's");
    for (const auto p : cover->argb)
        if (((p >> 16) & 0xff) > (p >> 24) || ((p >> 8) & 0xff) > (p >> 24) || (p & 0xff) > (p >> 24))
            fuzzBroken ("cover", "a pixel that is not premultiplied");
    return 0;
}
