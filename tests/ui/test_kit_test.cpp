// The snapshot comparison itself: what counts as a pixel off, the 0.2 % allowance, and the
// pictures a failure leaves behind.
#include <cstdlib>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "support/ui_test_kit.h"

namespace
{
using lumora_ui_test::compareImages;

juce::Image grey (int w, int h)
{
    // The last argument leaves the pixels unset, so the clear on the next line is what makes two
    // of these pictures equal.
    juce::Image image (juce::Image::ARGB, w, h, false);
    image.clear (image.getBounds(), juce::Colour (0xff808080));
    return image;
}

TEST (UiTestKit, CountsPixelsMoreThanTheToleranceOff)
{
    struct Case
    {
        const char* name;
        juce::Colour changed; // the colour of pixel (3, 4); grey is unchanged
        int off;
    };
    // A channel may differ by 16 levels and still match: 0x80 to 0x90 is 16, 0x91 is 17. 0x6f is
    // 17 below 0x80 and 0xee is 17 below 0xff, so falling values and alpha count as well.
    const Case cases[] = {
        { "unchanged", juce::Colour (0xff808080), 0 },
        { "16 levels of red", juce::Colour (0xff908080), 0 },
        { "17 levels of red", juce::Colour (0xff918080), 1 },
        { "17 levels of blue, down", juce::Colour (0xff80806f), 1 },
        { "alpha 17 levels", juce::Colour (0xee808080), 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto actual = grey (10, 8);
        actual.setPixelAt (3, 4, c.changed);
        const auto difference = compareImages (actual, grey (10, 8));
        ASSERT_TRUE (difference.sameSize);
        EXPECT_EQ (80, difference.pixels);
        EXPECT_EQ (c.off, difference.pixelsOff);
        // Comparing two bools checks both directions: red where the pixel is off, and not red
        // where it is within tolerance.
        EXPECT_EQ (c.off > 0, difference.difference.getPixelAt (3, 4) == juce::Colours::red);
    }
    // Both pictures hold 80 pixels, so this only passes if width and height are compared, not the
    // pixel count.
    EXPECT_FALSE (compareImages (grey (10, 8), grey (8, 10)).sameSize);
}

// 100 × 100 grey with `changed` pixels of its first rows white.
struct Swatch : juce::Component
{
    Swatch() { setSize (100, 100); }
    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colour (0xff808080));
        g.setColour (juce::Colours::white);
        // Fills row by row from the left: with 21 changed, the white pixels are (0, 0) to (20, 0).
        for (int i = 0; i < changed; ++i)
            g.fillRect (i % 100, i / 100, 1, 1);
    }
    int changed = 0;
};

TEST (UiTestKit, AllowsTwoPerThousandPixelsOffAndLeavesPicturesOfAFailure)
{
    // These references are made here, not by scripts/ui-references.sh.
    const juce::String update = std::getenv ("LUMORA_UI_UPDATE_REFERENCES") != nullptr
                                    ? juce::String (std::getenv ("LUMORA_UI_UPDATE_REFERENCES"))
                                    : juce::String();
    // The value was copied into a String first, because the pointer from getenv need not stay
    // valid after unsetenv.
    unsetenv ("LUMORA_UI_UPDATE_REFERENCES");
    // A guard, so the variable also comes back when an ASSERT returns early. It is declared before
    // the folder's guard and therefore runs after it.
    const juce::ScopeGuard restore { [update] {
        if (update.isNotEmpty())
            setenv ("LUMORA_UI_UPDATE_REFERENCES", update.toRawUTF8(), 1);
    } };

    const auto references = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getNonexistentChildFile ("lumora-ui-kit-references", {});
    ASSERT_TRUE (references.createDirectory());
    const juce::ScopeGuard cleanUp { [references] { references.deleteRecursively(); } };
    Swatch swatch;

    // The file names repeat the name and scale passed to matchesReference below. Leftovers of an
    // earlier run are deleted so that the exists checks speak only of this one.
    const auto actual = lumora_ui_test::snapshotDirectory().getChildFile ("kit-swatch@1x-actual.png");
    const auto diff = lumora_ui_test::snapshotDirectory().getChildFile ("kit-swatch@1x-diff.png");
    actual.deleteFile();
    diff.deleteFile();

    // Without a reference: a failure that says how to make one.
    const auto missing = lumora_ui_test::matchesReference (swatch, "kit-swatch", 1.0f, references);
    EXPECT_FALSE (missing);
    EXPECT_NE (std::string (missing.message()).find ("ui-references.sh"), std::string::npos);

    // The reference is taken while changed is still 0, so it is plain grey. The stream is a
    // temporary that is destroyed with this statement, which closes the file before it is read
    // below.
    ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (
        lumora_ui_test::snapshot (swatch, 1.0f), *references.getChildFile ("kit-swatch@1x.png").createOutputStream()));

    swatch.changed = 20; // 0.2 % of 10,000
    EXPECT_TRUE (lumora_ui_test::matchesReference (swatch, "kit-swatch", 1.0f, references));
    // A match within the allowance must not leave a picture behind.
    EXPECT_FALSE (actual.exists());

    // One pixel past the allowance: 21 of 10,000 is 0.21 %.
    swatch.changed = 21;
    const auto failed = lumora_ui_test::matchesReference (swatch, "kit-swatch", 1.0f, references);
    EXPECT_FALSE (failed);
    EXPECT_NE (std::string (failed.message()).find ("21 of 10000 pixels"), std::string::npos) << failed.message();
    ASSERT_TRUE (actual.existsAsFile());
    ASSERT_TRUE (diff.existsAsFile());
    const auto diffImage = juce::ImageFileFormat::loadFrom (diff);
    // Pixel 20 is the last white one and 21 the first unchanged one, so the marking has to end
    // exactly between them.
    EXPECT_EQ (juce::Colours::red, diffImage.getPixelAt (20, 0));
    EXPECT_NE (juce::Colours::red, diffImage.getPixelAt (21, 0));
    // The actual picture shows the component as painted, without the red marks.
    EXPECT_EQ (juce::Colours::white, juce::ImageFileFormat::loadFrom (actual).getPixelAt (20, 0));

    // A picture of another size fails too.
    swatch.setSize (100, 101);
    EXPECT_FALSE (lumora_ui_test::matchesReference (swatch, "kit-swatch", 1.0f, references));
}
} // namespace
