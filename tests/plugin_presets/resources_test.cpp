// The embedded resources: the table against the files it was made from, the checked lookup, and
// that the fonts, the wordmark and the icon are usable by the interface.
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "LumoraBinary.h"

namespace
{
// The files listed by the build, by file name.
std::map<juce::String, juce::File> resourceFiles()
{
    std::map<juce::String, juce::File> files;
    juce::StringArray lines;
    // A list that cannot be read loads as empty text, so the map comes back empty and the size
    // check against the table fails, not this helper.
    lines.addLines (juce::File (LUMORA_RESOURCE_LIST).loadFileAsString());
    // A blank line would otherwise become an entry with an empty file name and upset the count.
    lines.removeEmptyStrings();
    // The map is keyed by file name without its folder, so two listed paths ending in the same
    // name collapse into one entry and the map gets smaller than the list.
    for (const auto& line : lines)
        files[juce::File (line).getFileName()] = juce::File (line);
    return files;
}

// A name other than `name` with the same hash under multiplier m: two neighbouring characters
// (a, b) become (a + 1, b − m).
std::string collidingName (const std::string& name, int m)
{
    // Written as i + 1 < size() because size() - 1 would wrap round for an empty name. A name of
    // fewer than two characters skips the loop and gives an empty result.
    for (size_t i = 0; i + 1 < name.size(); ++i)
    {
        // The pair adds m * a + b to the hash, and m * (a + 1) + (b - m) is the same sum. For "fa"
        // with m = 31, 31 * 102 + 97 = 3259, and "gB" gives 31 * 103 + 66 = 3259.
        const int b = (unsigned char) name[i + 1] - m;
        // Both new characters must stay printable ASCII: b from 33 to 126, and a at most 125 so
        // that a + 1 is at most 126. A pair that fails is passed over for the next one.
        if (b > 32 && b < 127 && name[i] < 126)
        {
            auto other = name;
            other[i] = (char) (name[i] + 1);
            other[i + 1] = (char) b;
            return other;
        }
    }
    return {};
}

unsigned int hashWith (const std::string& name, unsigned int m)
{
    // Unsigned arithmetic wraps on overflow, which is well defined, and an empty name hashes to 0.
    unsigned int h = 0;
    for (char c : name)
        h = m * h + (unsigned int) (signed char) c;
    return h;
}
} // namespace

TEST (Resources, TableMatchesTheFiles)
{
    const auto files = resourceFiles();
    // The count catches a listed file that has no table entry, which the loop below could not see
    // because it walks only the table.
    ASSERT_EQ ((size_t) LumoraBinary::namedResourceListSize, files.size());

    std::set<unsigned int> hashes;
    for (int i = 0; i < LumoraBinary::namedResourceListSize; ++i)
    {
        const char* name = LumoraBinary::namedResourceList[i];
        const juce::String fileName (LumoraBinary::originalFilenames[i]);
        SCOPED_TRACE (name);

        // insert() reports false when the hash is already in the set, so a repeated name fails
        // here as well as a true collision.
        EXPECT_TRUE (hashes.insert (LumoraBinary::resourceNameHash (name)).second) << "hash shared with another name";
        EXPECT_STREQ (LumoraBinary::originalFilenames[i], LumoraBinary::getNamedResourceOriginalFilename (name));

        // This must stop the test, since files.at() throws for a missing key.
        ASSERT_EQ (1u, files.count (fileName));
        juce::MemoryBlock expected;
        ASSERT_TRUE (files.at (fileName).loadFileAsData (expected));

        // Starting from -1 shows that the lookup wrote the size, even for an empty file, where 0
        // is expected.
        int size = -1;
        const char* bytes = LumoraBinary::getNamedResource (name, size);
        ASSERT_NE (nullptr, bytes);
        EXPECT_EQ ((int) expected.getSize(), size);
        EXPECT_EQ (0, std::memcmp (expected.getData(), bytes, expected.getSize()));
    }
}

TEST (Resources, NamesFollowTheFileNames)
{
    // These names are written out by hand, so renaming a file in both the build list and the table
    // still fails here, though the test above would pass.
    for (const char* fileName : { "Manrope3_Regular_400.otf", "Manrope3_Medium_500.otf", "Manrope3_Semibold_600.otf",
                                  "Manrope3_Bold_700.otf", "Manrope3_ExtraBold_800.otf", "factory_catalog.json",
                                  "tesmar_wordmark.svg", "brevant_icon.png", "hard_tune.json", "natural_tune.json",
                                  "big_chorus.json", "super_vocoder.json", "clean.json" })
    {
        // Only the dot changes: "clean.json" is looked up as "clean_json".
        const auto name = juce::String (fileName).replaceCharacters (".", "_");
        SCOPED_TRACE (fileName);
        EXPECT_STREQ (fileName, LumoraBinary::getNamedResourceOriginalFilename (name.toRawUTF8()));
    }
}

TEST (Resources, LookupNeedsTheExactName)
{
    // Names sharing a hash with a real resource: under the resource hash (31) and under the
    // multiplier of JUCE's generated lookup (33).
    const std::string real = "factory_catalog_json";
    const auto collision31 = collidingName (real, 31);
    const auto collision33 = collidingName (real, 33);
    // Guards the helper: had it found no pair, the empty name would hash to 0 and the lookups
    // below would not be testing a collision.
    ASSERT_EQ (hashWith (real, 31), hashWith (collision31, 31));
    ASSERT_EQ (LumoraBinary::resourceNameHash (real.c_str()), LumoraBinary::resourceNameHash (collision31.c_str()));
    ASSERT_EQ (hashWith (real, 33), hashWith (collision33, 33));

    // Besides the two collisions, the list tries the file name with its dot, an empty name, the
    // wrong case, a name one character short and null. The cast on null is needed because a bare
    // nullptr would stop the list's element type from being deduced.
    for (const char* name : { collision31.c_str(), collision33.c_str(), "factory_catalog.json", "", "FACTORY_CATALOG_JSON",
                              "factory_catalog_jso", (const char*) nullptr })
    {
        SCOPED_TRACE (name != nullptr ? name : "(null)");
        // A nonzero start proves that a failed lookup resets the size to 0.
        int size = 123;
        EXPECT_EQ (nullptr, LumoraBinary::getNamedResource (name, size));
        EXPECT_EQ (0, size);
        EXPECT_EQ (nullptr, LumoraBinary::getNamedResourceOriginalFilename (name));
    }
}

TEST (Resources, FontsWordmarkAndIconAreUsable)
{
    for (const char* name : { "Manrope3_Regular_400_otf", "Manrope3_Medium_500_otf", "Manrope3_Semibold_600_otf",
                              "Manrope3_Bold_700_otf", "Manrope3_ExtraBold_800_otf" })
    {
        SCOPED_TRACE (name);
        int size = 0;
        const char* data = LumoraBinary::getNamedResource (name, size);
        const auto typeface = juce::Typeface::createSystemTypefaceFor (data, (size_t) size);
        ASSERT_NE (nullptr, typeface);
        // All five weights must report the same family name, without the 3 that the resource names
        // carry.
        EXPECT_EQ (juce::String ("Manrope"), typeface->getName());
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (juce::Font (typeface).withHeight (20.0f), "Lumora", 0.0f, 0.0f);
        // A count of -1 takes in all glyphs from index 0. Six letters at height 20 must span more
        // than 20 units, so a face that yields empty or zero-width glyphs fails.
        EXPECT_GT (glyphs.getBoundingBox (0, -1, true).getWidth(), 20.0f);
    }

    const auto wordmark = juce::Drawable::createFromImageData (LumoraBinary::tesmar_wordmark_svg,
                                                               (size_t) LumoraBinary::tesmar_wordmark_svgSize);
    // An SVG loads as a composite, a bitmap as another drawable type. The cast also gives null
    // when loading failed, so one assertion covers both. The wordmark still owns the object.
    auto* composite = dynamic_cast<juce::DrawableComposite*> (wordmark.get());
    ASSERT_NE (nullptr, composite);
    const auto box = composite->getContentArea();
    // The ratio is about 4.563. The image below is 306 by 67, twice 153 by 33.53 in whole pixels,
    // so the centred drawing nearly fills it.
    EXPECT_NEAR (153.0 / 33.53, box.getWidth() / box.getHeight(), 0.01);

    // Something is drawn across the wordmark's width.
    juce::Image image (juce::Image::ARGB, 306, 67, true);
    {
        // The inner scope ends the graphics context before the pixels are read, so pending drawing
        // is finished by then.
        juce::Graphics g (image);
        wordmark->drawWithin (g, image.getBounds().toFloat(), juce::RectanglePlacement::centred, 1.0f);
    }
    int inkColumns = 0;
    for (int x = 0; x < image.getWidth(); ++x)
        for (int y = 0; y < image.getHeight(); ++y)
            if (image.getPixelAt (x, y).getAlpha() > 128)
            {
                // A column counts once, at its first pixel that is more than half opaque. The
                // image starts cleared, so such a pixel can only come from the drawing.
                ++inkColumns;
                break;
            }
    // At least 154 of the 306 columns need ink, which a single stray shape at one end would not
    // reach.
    EXPECT_GT (inkColumns, image.getWidth() / 2);

    const auto icon = juce::ImageFileFormat::loadFrom (LumoraBinary::brevant_icon_png, (size_t) LumoraBinary::brevant_icon_pngSize);
    // Data that cannot be decoded gives an invalid image, so the test stops before reading its
    // size and pixels.
    ASSERT_TRUE (icon.isValid());
    EXPECT_EQ (64, icon.getWidth());
    EXPECT_EQ (64, icon.getHeight());
    EXPECT_EQ (0, icon.getPixelAt (0, 0).getAlpha()); // rounded corner
    EXPECT_EQ (255, icon.getPixelAt (32, 10).getAlpha());
}
