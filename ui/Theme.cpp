#include "Theme.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "LumoraBinary.h"

namespace Lumora::Theme
{
namespace
{
    // One embedded font file as the framework's typeface, with what FreeType says about it: the
    // characters its character map covers and the size of its em in the framework's glyph units
    // (where ascent + descent is 1).
    struct FaceSource
    {
        juce::Typeface::Ptr typeface;
        std::vector<juce::juce_wchar> characters; // sorted
        float emPerUnit = 1.0f;
        float ascent = 0.8f;
        juce::String style;

        bool covers (juce::juce_wchar c) const
        {
            return std::binary_search (characters.begin(), characters.end(), c);
        }
    };

    std::shared_ptr<const FaceSource> loadSource (FT_Library library, const char* data, int size)
    {
        auto source = std::make_shared<FaceSource>();
        source->typeface = juce::Typeface::createSystemTypefaceFor (data, (size_t) size);

        FT_Face face = nullptr;
        if (FT_New_Memory_Face (library, reinterpret_cast<const FT_Byte*> (data), (FT_Long) size, 0, &face) == 0)
        {
            FT_UInt index = 0;
            for (auto c = FT_Get_First_Char (face, &index); index != 0; c = FT_Get_Next_Char (face, c, &index))
                source->characters.push_back ((juce::juce_wchar) c);
            std::sort (source->characters.begin(), source->characters.end());

            // The framework scales outlines by 1 / (ascender − descender) of these same values.
            const auto units = (float) (face->ascender - face->descender);
            if (units > 0.0f)
            {
                source->emPerUnit = (float) face->units_per_EM / units;
                source->ascent = (float) face->ascender / units;
            }
            source->style = face->style_name;
            FT_Done_Face (face);
        }
        return source;
    }

    // A face that takes each glyph from its primary font file when that file has the character,
    // else from the fallback file scaled to the same em, else leaves it to the framework's own
    // fallback. (The framework's FreeType faces draw a missing-glyph box for any character they
    // lack and never fall back themselves.) Glyphs are copied on first use.
    class FallbackFace : public juce::CustomTypeface
    {
    public:
        FallbackFace (std::shared_ptr<const FaceSource> primaryFace, std::shared_ptr<const FaceSource> fallbackFace)
            : primary (std::move (primaryFace)), fallback (std::move (fallbackFace))
        {
            setCharacteristics ("Lumora Manrope", primary->style, primary->ascent, L' ');
        }

        bool loadGlyphIfPossible (juce::juce_wchar c) override
        {
            for (const auto* source : { primary.get(), fallback.get() })
            {
                if (source->typeface == nullptr || ! source->covers (c))
                    continue;

                // In the framework's FreeType faces the glyph number is the character.
                juce::Path outline;
                source->typeface->getOutlineForGlyph ((int) c, outline);
                juce::Array<int> glyphNumbers;
                juce::Array<float> offsets;
                source->typeface->getGlyphPositions (juce::String::charToString (c), glyphNumbers, offsets);
                const float advance = offsets.size() > 1 ? offsets[1] : 0.0f;

                const float scale = primary->emPerUnit / source->emPerUnit;
                if (scale != 1.0f)
                    outline.applyTransform (juce::AffineTransform::scale (scale));
                addGlyph (c, outline, advance * scale);
                return true;
            }
            return false;
        }

    private:
        std::shared_ptr<const FaceSource> primary, fallback;
    };

    // The five faces, made once and dropped when the framework shuts down (fonts still in use
    // keep theirs alive).
    class Typefaces : public juce::DeletedAtShutdown
    {
    public:
        Typefaces()
        {
            const std::array<std::pair<const char*, int>, 5> files { {
                { LumoraBinary::Manrope3_Regular_400_otf, LumoraBinary::Manrope3_Regular_400_otfSize },
                { LumoraBinary::Manrope3_Medium_500_otf, LumoraBinary::Manrope3_Medium_500_otfSize },
                { LumoraBinary::Manrope3_Semibold_600_otf, LumoraBinary::Manrope3_Semibold_600_otfSize },
                { LumoraBinary::Manrope3_Bold_700_otf, LumoraBinary::Manrope3_Bold_700_otfSize },
                { LumoraBinary::Manrope3_ExtraBold_800_otf, LumoraBinary::Manrope3_ExtraBold_800_otfSize },
            } };

            FT_Library library = nullptr;
            if (FT_Init_FreeType (&library) != 0)
            {
                // Without the character maps: the plain faces, missing-glyph boxes and all.
                for (size_t i = 0; i < files.size(); ++i)
                    faces[i] = juce::Typeface::createSystemTypefaceFor (files[i].first, (size_t) files[i].second);
                return;
            }

            // DejaVu Sans for the regular weights, its bold for 600 and up.
            const auto book = loadSource (library, LumoraBinary::DejaVuSans_Book_ttf, LumoraBinary::DejaVuSans_Book_ttfSize);
            const auto bold = loadSource (library, LumoraBinary::DejaVuSans_Bold_ttf, LumoraBinary::DejaVuSans_Bold_ttfSize);
            for (size_t i = 0; i < files.size(); ++i)
                faces[i] = new FallbackFace (loadSource (library, files[i].first, files[i].second), i < 2 ? book : bold);
            FT_Done_FreeType (library);
        }

        ~Typefaces() override { clearSingletonInstance(); }

        juce::Typeface::Ptr forWeight (int weight) const
        {
            const int bucket = juce::jlimit (0, 4, weight / 100 - 4);
            return faces[(size_t) bucket];
        }

        JUCE_DECLARE_SINGLETON (Typefaces, false)

    private:
        std::array<juce::Typeface::Ptr, 5> faces;
    };

    JUCE_IMPLEMENT_SINGLETON (Typefaces)

    juce::TextLayout layOut (const juce::String& text, float width, const juce::Font& font, juce::Colour colour,
                             float lineHeight, juce::Justification justification)
    {
        juce::AttributedString string;
        string.append (text, font, colour);
        string.setJustification (justification);
        string.setWordWrap (juce::AttributedString::byWord);
        // Every line advances by the font's height plus this.
        string.setLineSpacing (juce::jmax (0.0f, lineHeight - font.getHeight()));

        juce::TextLayout layout;
        layout.createLayout (string, width);
        return layout;
    }

    // Blurred shadow masks by card size and pixel density: the blur is the costly part, and
    // views draw the same few card sizes at every paint. On a denser screen the mask is blown up
    // once to the screen's pixels, as the framework's shadow would be resampled at every paint,
    // so that drawing it is a plain copy.
    class ShadowCache : public juce::DeletedAtShutdown
    {
    public:
        static constexpr int blurRadius = 24;
        static constexpr int margin = blurRadius + 1; // logical pixels around the shape

        ~ShadowCache() override { clearSingletonInstance(); }

        const juce::Image& maskFor (float width, float height, float scale)
        {
            const auto key = std::make_tuple (width, height, scale);
            if (auto found = masks.find (key); found != masks.end())
                return found->second;

            if (masks.size() >= maxEntries) // sizes that change with the window: start over
                masks.clear();

            juce::Path shape;
            shape.addRoundedRectangle ((float) margin, (float) margin, width, height, 5.0f);
            juce::Image mask (juce::Image::SingleChannel, (int) std::ceil (width) + 2 * margin,
                              (int) std::ceil (height) + 2 * margin, true);
            {
                juce::Graphics g (mask);
                juce::DropShadow (juce::Colours::white, blurRadius, {}).drawForPath (g, shape);
            }
            if (scale != 1.0f)
                mask = mask.rescaled (juce::roundToInt ((float) mask.getWidth() * scale),
                                      juce::roundToInt ((float) mask.getHeight() * scale),
                                      juce::Graphics::mediumResamplingQuality);
            return masks.emplace (key, std::move (mask)).first->second;
        }

        JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (ShadowCache)

    private:
        static constexpr size_t maxEntries = 32;
        std::map<std::tuple<float, float, float>, juce::Image> masks;
    };

    JUCE_IMPLEMENT_SINGLETON (ShadowCache)
} // namespace

juce::Font font (int weight, float height, float tracking)
{
    const auto typeface = Typefaces::getInstance()->forWeight (weight);
    return juce::Font (typeface).withHeight (height).withExtraKerningFactor (height > 0.0f ? tracking / height : 0.0f);
}

float drawWrapped (juce::Graphics& g, const juce::String& text, juce::Rectangle<float> area, const juce::Font& font,
                   juce::Colour colour, float lineHeight, juce::Justification justification)
{
    const auto layout = layOut (text, area.getWidth(), font, colour, lineHeight, justification);
    const float height = layout.getHeight();
    layout.draw (g, { area.getX(), area.getY(), area.getWidth(), juce::jmax (height, area.getHeight(), 0.0f) });
    return height;
}

float wrappedHeight (const juce::String& text, float width, const juce::Font& font, float lineHeight)
{
    return layOut (text, width, font, juce::Colours::white, lineHeight, juce::Justification::topLeft).getHeight();
}

void drawShadow (juce::Graphics& g, juce::Rectangle<float> area)
{
    if (area.getWidth() <= 0.0f || area.getHeight() <= 0.0f)
        return;

    // Densities between the usual ones share the next one up.
    const float density = g.getInternalContext().getPhysicalPixelScaleFactor();
    const float scale = density <= 1.0f ? 1.0f : std::ceil (density * 2.0f) / 2.0f;
    const auto& mask = ShadowCache::getInstance()->maskFor (area.getWidth(), area.getHeight(), scale);

    // The shape sits 8 pixels below the card.
    const juce::Rectangle<float> bounds (area.getX() - (float) ShadowCache::margin,
                                         area.getY() + 8.0f - (float) ShadowCache::margin,
                                         std::ceil (area.getWidth()) + 2.0f * (float) ShadowCache::margin,
                                         std::ceil (area.getHeight()) + 2.0f * (float) ShadowCache::margin);
    const juce::Graphics::ScopedSaveState state (g);
    g.reduceClipRegion (bounds.getSmallestIntegerContainer());
    g.setColour (juce::Colour (0x80000000));
    // The mask is made at the device's density, so it lands about one to one: plain sampling looks
    // the same and skips the renderer's slow filtered path.
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    g.drawImageTransformed (mask,
                            juce::AffineTransform::scale (bounds.getWidth() / (float) mask.getWidth(),
                                                          bounds.getHeight() / (float) mask.getHeight())
                                .translated (bounds.getPosition()),
                            true);
}

//==================================================================================================
namespace
{
    std::unique_ptr<juce::Drawable> parseSvg (const juce::String& text)
    {
        if (const auto xml = juce::XmlDocument::parse (text))
            return juce::Drawable::createFromSVG (*xml);
        return nullptr;
    }
} // namespace

Wordmark::Wordmark()
    : Wordmark (juce::String::createStringFromData (LumoraBinary::tesmar_wordmark_svg,
                                                    LumoraBinary::tesmar_wordmark_svgSize))
{
}

Wordmark::Wordmark (const juce::String& svgText) : drawable (parseSvg (svgText)) {}

Wordmark::~Wordmark() = default;

float Wordmark::draw (juce::Graphics& g, juce::Point<float> topLeft, float height) const
{
    const float width = aspectWidth * height / aspectHeight;

    if (drawable != nullptr)
    {
        const auto bounds = drawable->getDrawableBounds();
        if (bounds.getWidth() > 0.0f && bounds.getHeight() > 0.0f)
            drawable->draw (g, 1.0f,
                            juce::AffineTransform::translation (-bounds.getX(), -bounds.getY())
                                .scaled (width / bounds.getWidth(), height / bounds.getHeight())
                                .translated (topLeft));
    }
    return width;
}
} // namespace Lumora::Theme
