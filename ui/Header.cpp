/*
 * Shows the loaded preset and offers the actions that fit its state. refresh() is the way in: it
 * copies the processor's current preset into record, works out edited, sets which buttons are
 * visible and then calls resized(), which turns the visible parts and measured texts into
 * rectangles. paint() and the mouse handlers work from that copy and those rectangles, so a change
 * of preset, account or like shows up here after the next refresh(). Clicks go out through the
 * host, except the like, which goes to the library's cloud part, and the settings button, which
 * calls onSettings.
 */
#include "Header.h"

#include <cmath>

#include "AccountService.h"
#include "Analytics.h"
#include "Click.h"
#include "PluginProcessor.h"
#include "PresetLibrary.h"
#include "UIHost.h"
#include "UpdateCheck.h"

namespace Lumora
{
namespace
{
    constexpr float wordmarkHeight = 21.0f;
    // Made up of the 6-pixel gap and the 46-pixel badge in paint(); the three numbers have to
    // change together.
    constexpr float badgeWidth = 52.0f; // the "EDITED" badge with its gap
    constexpr const char* productLabel = "LUMORA";
    // EditorTick.h holds the same value; a change belongs in both, or the two edited checks could
    // disagree.
    constexpr float editedTolerance = 0.002f;

    juce::Font nameFont() { return Theme::font (800, 15.0f, 0.2f); }
    juce::Font authorFont() { return Theme::font (600, 11.0f, 0.2f); }
    juce::Font labelFont() { return Theme::font (700, 12.0f, 1.3f); }

    // Measures with the button's own font, so a button's font has to be set before resized() runs.
    float captionWidth (const DesignButton& b) { return b.font.getStringWidthFloat (b.text); }

    bool isOpenedFile (const PresetRecord& r) { return r.source == PresetRecord::file && r.id.startsWith ("opened/"); }
} // namespace

Header::Header (UIHost& h) : host (h), accountPill (h)
{
    setWantsKeyboardFocus (false);

    likeButton.icon = Icon::heart;
    likeButton.iconSize = { 14.0f, 12.0f };
    likeButton.cornerRadius = 5.0f;
    likeButton.onClick = [this] { toggleLike(); };

    for (auto* save : { &saveToMyPresetsButton, &saveAsButton })
    {
        save->font = Theme::font (700, 11.0f, 0.2f);
        save->host = &host;
    }
    saveToMyPresetsButton.help = juce::String::fromUTF8 (
        "Copy this file into Documents \xe2\x80\xba Tesmar \xe2\x80\xba My Presets so it shows up in your library and "
        "Tesmar Brevant");
    saveToMyPresetsButton.onClick = [this] { host.saveOpenedPreset(); };
    saveAsButton.help = "Save this preset with your Strength, Speed and chain settings to My Presets";
    saveAsButton.onClick = [this] { host.saveEditedPreset(); };

    signInButton.font = Theme::font (700, 12.0f, 0.2f);
    signInButton.onClick = [this] { host.offerSignIn ("header"); };

    settingsButton.icon = Icon::more;
    settingsButton.iconSize = { 16.0f, 16.0f };
    settingsButton.cornerRadius = 5.0f;
    settingsButton.onClick = [this] {
        if (onSettings)
            onSettings();
    };

    // The account page's address comes from remote configuration, checked there; the window's
    // opener refuses anything that is not a web link.
    accountPill.onClick = [this] { host.openUrl (host.getAccount().getAccountUrl()); };

    // addChildComponent adds a child without showing it, so the two save buttons stay hidden until
    // refresh() finds a reason for them.
    for (auto* b : { &likeButton, &saveToMyPresetsButton, &saveAsButton, &signInButton, &settingsButton })
        addChildComponent (b);
    addChildComponent (accountPill);
    likeButton.setVisible (true);
    signInButton.setVisible (true);
    settingsButton.setVisible (true);
    accountPill.setVisible (true);

    // Comes last because it lays out with the fonts set above. It also asks the host for the
    // processor, the account and the library, so the host must be able to hand these out while a
    // Header is being constructed.
    refresh();
}

bool Header::computeEdited (LumoraProcessor& processor)
{
    if (! processor.hasDefaults.load())
        return false;
    // The flag is read before and after this copy, so defaults fetched while the flag went down
    // are not compared.
    const auto d = processor.getPresetDefaults();
    if (! processor.hasDefaults.load()) // a load began meanwhile
        return false;
    // The difference has to exceed the tolerance: with a default of 0.500 a strength of 0.501
    // counts as untouched and 0.503 as edited.
    if (std::abs (processor.raw.strength->load() - d.strength) > editedTolerance
        || std::abs (processor.raw.speed->load() - d.speed) > editedTolerance)
        return true;
    // The order has to match that of raw.bypass, since the loop pairs the two by index.
    const bool on[] = { d.fxOn, d.compOn, d.eqOn, d.echoOn, d.reverbOn };
    for (size_t i = 0; i < 5; ++i)
        if ((processor.raw.bypass[i]->load() >= 0.5f) == on[i])
            return true;
    return false;
}

juce::String Header::cloudId() const
{
    // "cloud/42" gives "42". A bare "cloud/" gives an empty string just like an id of another
    // kind, so callers need to test for emptiness alone.
    return record.id.startsWith ("cloud/") ? record.id.substring (6) : juce::String();
}

bool Header::hasCover() const { return cloudId().isNotEmpty(); }

juce::String Header::authorLine() const
{
    if (record.source == PresetRecord::file)
    {
        // The name is all that is needed from the path, so the File is made without the checks of
        // its usual constructor.
        const auto fileName = juce::File::createFileWithoutCheckingPath (record.file_path).getFileName();
        return juce::String::fromUTF8 (isOpenedFile (record) ? "From a file \xc2\xb7 " : "My Presets \xc2\xb7 ") + fileName;
    }
    return "By " + record.author;
}

bool Header::authorIsLink() const { return record.source != PresetRecord::file && record.author_url.isNotEmpty(); }

void Header::refresh()
{
    auto& processor = host.getProcessor();
    // Has to come first: cloudId() and isOpenedFile() below, and the layout after them, read this
    // copy.
    record = processor.getCurrentPreset();
    edited = computeEdited (processor);

    const bool signedIn = host.getAccount().getStatus() != 0;
    signInButton.setVisible (! signedIn);
    accountPill.setVisible (signedIn);

    const auto id = cloudId();
    // The cloud library is asked only when there is a cloud id.
    const bool liked = id.isNotEmpty() && host.getLibrary().cloud->isLiked (id);
    likeButton.setVisible (id.isNotEmpty());
    likeButton.icon = Icon::heart;
    likeButton.iconSize = { 14.0f, 12.0f };
    // The colour has to be cleared again, or the pink of a liked preset would stay for the next
    // one.
    if (liked)
        likeButton.iconColour = Theme::Colours::pink;
    else
        likeButton.iconColour.reset();
    likeButton.textColour = juce::Colours::white.withAlpha ((juce::uint8) 0xbf);
    likeButton.repaint();

    // The two save buttons exclude each other: an opened file offers "Save to My Presets" while
    // untouched and "Save As…" once edited.
    saveAsButton.setVisible (edited);
    saveToMyPresetsButton.setVisible (! edited && isOpenedFile (record));

    // Called by hand because visibility and text widths may have changed while the strip's own
    // size has not, and then the framework would not call it.
    resized();
    repaint();
}

void Header::toggleLike()
{
    const auto id = cloudId();
    if (id.isEmpty())
        return;
    auto& cloud = *host.getLibrary().cloud;
    // The state before the click: it names the event, and its opposite is what gets stored. The
    // heart's colour is set in refresh(), not here.
    const bool liked = cloud.isLiked (id);
    PresetEntry entry;
    entry.record = host.getProcessor().getCurrentPreset();
    entry.cloud.id = id;
    auto eventProperties = analyticsProperties (entry);
    eventProperties.set ("list", "header");
    track (liked ? "preset_unfavorite" : "preset_favorite", eventProperties);
    cloud.setLiked (id, ! liked);
}

// Works inwards from both ends. The settings button and the account parts are placed from the
// right and move limit to the left; the mark, the label and the cover move left to the right. The
// name block and its buttons share what remains between the two.
void Header::resized()
{
    const float W = (float) getWidth(), H = (float) getHeight();
    const float cy = H / 2.0f;

    // The centre line of the settings button. At a width of 900, R is 876, the button covers 862
    // to 890 and limit starts at 852; a pill 130 wide then covers 722 to 852 and moves limit to
    // 712.
    const float R = juce::jmax (juce::jmax (W - 14.0f, 0.0f) - 10.0f, 0.0f);
    settingsButton.setBounds (juce::roundToInt (R - 14.0f), juce::roundToInt (cy - 14.0f), 28, 28);
    float limit = R - 24.0f;

    if (accountPill.isVisible())
    {
        const auto account = host.getAccount().snapshot();
        const bool offlineSession = account.offline && (account.hasRefreshToken || account.hasTesmarToken);
        // Set before contentWidth() is asked, so that the width can take it into account.
        accountPill.showName = W >= 700.0f && ! offlineSession;
        const int p = juce::roundToInt (accountPill.contentWidth() + 10.0f);
        accountPill.setBounds (juce::roundToInt (limit - (float) p), juce::roundToInt (cy - 15.0f), p, 30);
        limit -= (float) p + 10.0f;
    }
    if (signInButton.isVisible())
    {
        const int s = juce::roundToInt (captionWidth (signInButton) + 28.0f);
        signInButton.setBounds (juce::roundToInt (limit - (float) s), juce::roundToInt (cy - 14.0f), s, 28);
        limit -= (float) s + 10.0f;
    }

    const float markWidth = wordmarkHeight * Theme::Wordmark::aspectWidth / Theme::Wordmark::aspectHeight;
    const float labelX = 14.0f + markWidth + 8.0f;
    // The 23 pixels are the 12 before the separator, its own 1 and a gap of 10; paint() draws the
    // separator from the same 12.
    float left = labelX + labelFont().getStringWidthFloat (productLabel) + 23.0f;

    if (hasCover())
    {
        coverArea = { left, cy - 16.0f, 32.0f, 32.0f };
        left += 42.0f;
    }
    else
        coverArea = {};

    // Buttons after the name block, in this order.
    DesignButton* buttons[] = { &saveToMyPresetsButton, &saveAsButton, &likeButton };
    float buttonsWidth = 0.0f;
    int widths[3] {};
    for (size_t i = 0; i < 3; ++i)
    {
        auto* b = buttons[i];
        // The like button has an icon and no caption to measure, hence its fixed width.
        widths[i] = b == &likeButton ? 30 : juce::roundToInt (captionWidth (*b) + 20.0f);
        if (b->isVisible())
            buttonsWidth += (float) widths[i] + 10.0f;
    }

    const float authorWidth = authorFont().getStringWidthFloat (authorLine());
    const float nameWidth = nameFont().getStringWidthFloat (record.name);
    // The block is as wide as its longer line, the badge counted with the name, but gives way to
    // the buttons. With left = 200, limit = 712 and 40 for the like button the room is 468; a name
    // of 180 with the badge needs 234 and gets it. Below 40 the minimum wins over the room.
    const float n = juce::jmin (juce::jmax (authorWidth, nameWidth + (edited ? badgeWidth : 0.0f)) + 2.0f,
                                juce::jmax (limit - 4.0f - buttonsWidth - left, 40.0f));
    nameArea = { left, cy - 16.0f, n, 19.0f };
    // Kept to the width of the text, so that empty space beside a short author line neither hovers
    // nor clicks.
    authorArea = { left, cy + 4.0f, juce::jmin (authorWidth + 2.0f, n), 14.0f };

    float x = left + n + 10.0f;
    for (size_t i = 0; i < 3; ++i)
        if (buttons[i]->isVisible())
        {
            buttons[i]->setBounds (juce::roundToInt (x), juce::roundToInt (cy - 13.0f), widths[i], 26);
            x += (float) widths[i] + 10.0f;
        }
}

void Header::paint (juce::Graphics& g)
{
    const float W = (float) getWidth(), H = (float) getHeight();
    const float cy = H / 2.0f;

    g.setColour (Theme::Colours::divider);
    g.fillRect (0.0f, H - 1.0f, W, 1.0f);

    const float markWidth = wordmark->draw (g, { 14.0f, cy - wordmarkHeight / 2.0f }, wordmarkHeight);
    const float labelX = 14.0f + markWidth + 8.0f;
    const auto label = labelFont();
    g.setFont (label);
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x99));
    g.drawText (productLabel, juce::Rectangle<float> (labelX, cy - 4.0f, 120.0f, 14.0f),
                juce::Justification::centredLeft, false);
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x24));
    g.fillRect (labelX + label.getStringWidthFloat (productLabel) + 12.0f, cy - 12.0f, 1.0f, 24.0f);

    if (hasCover())
    {
        // Asked for at each paint, so the cover replaces the placeholder at the first paint that
        // gets a valid image.
        const auto art = host.getLibrary().cloud->getArtwork (record.artwork_url);
        if (art.isValid())
        {
            // Confines the rounded clip to this block; otherwise the name and the author line
            // would be clipped to the cover.
            const juce::Graphics::ScopedSaveState save (g);
            juce::Path clip;
            clip.addRoundedRectangle (coverArea, 3.0f);
            g.reduceClipRegion (clip);
            // drawImage takes the current colour's alpha: the separator's would dim the cover.
            g.setOpacity (1.0f);
            g.drawImage (art, coverArea, juce::RectanglePlacement::stretchToFit);
        }
        else
            drawPlaceholderArt (g, coverArea, record.name);
    }

    const auto nf = nameFont();
    // The name gives way to the badge, which follows right behind it. In an area of 234 the name
    // may take 182; one of 180 is given 181, so the badge runs from 187 to 233 and still fits.
    const float w = juce::jmax (0.0f, juce::jmin (nf.getStringWidthFloat (record.name) + 1.0f,
                                                  nameArea.getWidth() - (edited ? badgeWidth : 0.0f)));
    g.setFont (nf);
    g.setColour (juce::Colours::white);
    g.drawText (record.name, juce::Rectangle<float> (nameArea.getX(), nameArea.getY(), w, nameArea.getHeight()),
                juce::Justification::centredLeft, true);

    if (edited)
    {
        const juce::Rectangle<float> badge (nameArea.getX() + w + 6.0f, nameArea.getCentreY() - 8.0f, 46.0f, 16.0f);
        g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x1f));
        g.fillRoundedRectangle (badge, 3.0f);
        g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0xbf));
        g.setFont (Theme::font (700, 9.0f, 0.4f));
        g.drawText ("EDITED", badge, juce::Justification::centred, false);
    }

    const auto af = authorFont();
    const auto line = authorLine();
    const bool link = authorIsLink();
    g.setFont (af);
    g.setColour (link && authorHover ? juce::Colours::white : juce::Colours::white.withAlpha ((juce::uint8) 0xb2));
    g.drawText (line, authorArea, juce::Justification::centredLeft, true);
    if (link && authorHover)
        g.fillRect (authorArea.getX(), authorArea.getBottom() - 2.0f,
                    juce::jmin (af.getStringWidthFloat (line), authorArea.getWidth()), 1.0f);
}

void Header::mouseMove (const juce::MouseEvent& e)
{
    const bool over = authorArea.contains (e.position);
    // Cursor, help and repaint change when the pointer crosses the edge of the author line, not
    // with each move inside it.
    if (over == authorHover)
        return;
    authorHover = over;
    setMouseCursor (over && authorIsLink() ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    repaint();
    if (! over)
        host.setHelp ({});
    else if (record.source == PresetRecord::file)
        host.setHelp ("This preset is a file on this computer");
    else if (! authorIsLink()) // a factory preset's author has no page to open
        host.setHelp ({});
    else
        host.setHelp ("Opens " + record.author + "'s public presets at " + juce::URL (UpdateCheck::website()).getDomain()
                      + " in your browser");
}

void Header::mouseExit (const juce::MouseEvent&)
{
    // Help is cleared only if the author line was hovered, so leaving the strip does not wipe a
    // text set from elsewhere.
    if (! authorHover)
        return;
    authorHover = false;
    setMouseCursor (juce::MouseCursor::NormalCursor);
    repaint();
    host.setHelp ({});
}

void Header::mouseUp (const juce::MouseEvent& e)
{
    // The position is checked again, because a press on the author line may be released beside it.
    if (isClick (e) && authorArea.contains (e.position) && authorIsLink())
        host.openUrl (record.author_url);
}
} // namespace Lumora
