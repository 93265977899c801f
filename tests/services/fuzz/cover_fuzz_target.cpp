// Fuzz target: the header look of a downloaded cover, before any decoder sees the bytes, and the
// GIF decoder.
//   - never reads outside the bytes, whatever they are;
//   - a PNG's size is the one its IHDR states, and no size is negative;
//   - a decoded GIF frame has one pixel per point of its size, within the cover limit.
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
    if (const auto frame = Lumora::decodeGif (bytes.get(), size))
        if (frame->width <= 0 || frame->height <= 0 || frame->width > Lumora::maxArtworkSide || frame->height > Lumora::maxArtworkSide
            || frame->argb.size() != static_cast<size_t> (frame->width) * static_cast<size_t> (frame->height))
            fuzzBroken ("cover", "a GIF frame whose pixels do not fit its size");
    return 0;
}
