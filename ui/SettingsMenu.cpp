/*
 * Runs a settings popup as a single component whose zoom segments and rows are just rectangles.
 * rows() works out the current row list from the account's status on every call, and sizing, hit
 * testing and painting all start from it, so they follow a sign-in or sign-out together. Mouse
 * releases go through itemAt to a callback, the host or the account. The menu listens to the
 * account from construction to destruction, and each change refits its height. The account must
 * therefore outlive the menu.
 */
#include "SettingsMenu.h"

#include "AccountService.h"
#include "Analytics.h"
#include "Click.h"
#include "CloudEnvironment.h"
#include "DeviceSettings.h"
#include "Platform.h"
#include "PresetCheck.h"
#include "Theme.h"
#include "UIHost.h"

namespace Lumora
{
namespace
{
    constexpr float rowsTop = 79.0f;
    constexpr float rowHeight = 30.0f;
    constexpr int popupInset = 6;
    // Indexed by the item values zoom100 to zoom150 (0 to 2), so the order here must match the
    // enum.
    constexpr int zoomValues[] = { 100, 125, 150 };
} // namespace

SettingsMenu::SettingsMenu (UIHost& h, int zoom, std::function<void (int)> zoomCallback, std::function<void()> closeCallback)
    : host (h), zoomPercent (zoom), onZoom (std::move (zoomCallback)), onClose (std::move (closeCallback))
{
    setWantsKeyboardFocus (false);
    // rows() already reads the account through host, which the initialiser list has set by now.
    const auto size = sizeFor ((int) rows().size());
    setSize (size.x, size.y);
    host.getAccount().addChangeListener (this);
}

SettingsMenu::~SettingsMenu() { host.getAccount().removeChangeListener (this); }

std::vector<int> SettingsMenu::rows() const
{
    std::vector<int> list { openFile, importFiles, showFolder, checkUpdates };
    if (host.getAccount().getStatus() == 1)
        list.push_back (signOut);
    return list;
}

// 79 above the first row and 37 below the last make the 116. Four rows give 236, five with "Sign
// Out" give 266. The literal 30 has to stay equal to rowHeight, which itemBounds uses.
juce::Point<int> SettingsMenu::sizeFor (int rowCount) { return { width, 30 * rowCount + 116 }; }

juce::Rectangle<float> SettingsMenu::itemBounds (int item) const
{
    const float W = (float) getWidth();
    if (item >= zoom100 && item <= zoom150)
    {
        // Margins of 14 on both sides (12 + 16) and two gaps of 4 come off the width. At 240 each
        // segment is 68 wide, starting at 14, 86 and 158 and ending at 226. The item value doubles
        // as the column number.
        const float sw = (W - 12.0f - 16.0f - 8.0f) / 3.0f;
        return { 14.0f + (float) item * (sw + 4.0f), 36.0f, sw, 28.0f };
    }
    const auto list = rows();
    size_t k = 0;
    // Rows are placed by their position in the list, not by their enum value: signOut is 8 but
    // stands fifth, at 79 + 4 × 30 = 199. An item missing from the list gets the slot just past
    // the last row, so callers pass items taken from rows().
    while (k < list.size() && list[k] != item)
        ++k;
    return { 6.0f, rowsTop + rowHeight * (float) k, W - 12.0f, rowHeight };
}

int SettingsMenu::itemAt (juce::Point<float> p) const
{
    // Half-open areas: the gaps between segments and the margins beside rows hit nothing.
    const auto inside = [p] (juce::Rectangle<float> r) {
        return r.getX() <= p.x && p.x < r.getRight() && r.getY() <= p.y && p.y < r.getBottom();
    };
    for (int item : { (int) zoom100, (int) zoom125, (int) zoom150 })
        if (inside (itemBounds (item)))
            return item;
    for (int item : rows())
        if (inside (itemBounds (item)))
            return item;
    return none;
}

juce::String SettingsMenu::versionLine()
{
    // The middle dot is UTF-8 bytes, which a plain juce::String constructor would not decode;
    // hence fromUTF8 here and for the ellipses in labelOf.
    auto line = juce::String::fromUTF8 ("Tesmar Lumora " JucePlugin_VersionString " \xc2\xb7 Engine ") + juce::String (supportedEngineVersion);
    const int kind = CloudEnvironment::get().kind;
    if (kind == CloudEnvironment::qa)
        line << juce::String::fromUTF8 (" \xc2\xb7 QA");
    else if (kind == CloudEnvironment::mock)
        line << juce::String::fromUTF8 (" \xc2\xb7 Mock cloud");
    return line;
}

juce::String SettingsMenu::labelOf (int item)
{
    switch (item)
    {
        case openFile: return juce::String::fromUTF8 ("Open File\xe2\x80\xa6");
        case importFiles: return juce::String::fromUTF8 ("Import to My Presets\xe2\x80\xa6");
        case showFolder: return "Show Preset Folder";
        case checkUpdates: return "Check for Updates";
        case signOut: return "Sign Out";
        // Zoom segments have no label here; paint writes their percentage from zoomValues.
        default: return {};
    }
}

void SettingsMenu::mouseMove (const juce::MouseEvent& e)
{
    const int item = itemAt (e.position);
    // Repaints only when the pointer crosses into another item, not on every move.
    if (item == hovered)
        return;
    hovered = item;
    repaint();
}

void SettingsMenu::mouseExit (const juce::MouseEvent&)
{
    hovered = none;
    repaint();
}

void SettingsMenu::mouseUp (const juce::MouseEvent& e)
{
    // The popup layer deletes the menu later, so `host` stays usable after onClose.
    auto& h = host;
    switch (itemAt (e.position))
    {
        case zoom100:
        case zoom125:
        case zoom150:
            // The segments are a control, not menu items: a press dragged onto one does not pick it.
            if (onZoom && isClick (e))
                onZoom (zoomValues[itemAt (e.position)]);
            break;
        // Rows, unlike the segments, skip the isClick test: a press dragged onto a row and
        // released there picks it. The two file rows and the update check close the menu before
        // the host starts its work.
        case openFile:
            if (onClose)
                onClose();
            h.openPresetFile();
            break;
        case importFiles:
            if (onClose)
                onClose();
            h.importPresetFiles();
            break;
        case showFolder:
        {
            // Created when missing; shown whatever the creation said.
            const auto folder = DeviceSettings::getMyPresetsFolder();
            folder.createDirectory();
            Platform::revealInFileManager (folder);
            if (onClose)
                onClose();
            break;
        }
        case checkUpdates:
            if (onClose)
                onClose();
            h.checkForUpdates();
            break;
        case signOut:
            // Runs before onClose because signOutNow works through this menu's own host member.
            signOutNow();
            if (onClose)
                onClose();
            break;
        default:
            break;
    }
}

void SettingsMenu::signOutNow()
{
    track ("sign_out", {});
    auto& account = host.getAccount();
    // A waiting browser sign-in ends with the session; the session's end is the one broadcast.
    account.cancelSignIn (false);
    // A true result needs no message; the account's change broadcast takes care of the rows.
    if (account.endSession ({}))
        return;
    // Signed out in this process, but the store still holds the session: say so, or the next
    // start would sign the user in again without a word.
    Toast toast;
    toast.kind = 0;
    toast.title = "Couldn't finish signing out";
    toast.message = "Lumora couldn't remove your sign-in from this computer. It keeps trying while Lumora is open; until then "
                    "your sign-in may come back when Lumora starts again.";
    host.showToast (toast);
}

void SettingsMenu::changeListenerCallback (juce::ChangeBroadcaster*) { fitRows(); }

// Called for any account change, so the height is compared first and the bounds are left alone
// when the row count is the same. The repaint happens either way.
void SettingsMenu::fitRows()
{
    const auto size = sizeFor ((int) rows().size());
    if (size.y != getHeight())
    {
        int y = getY();
        // Keeps 6 pixels free at the window's top and bottom. In a parent 300 tall, a menu at y 60
        // growing to 266 may start no lower than 300 - 266 - 6 = 28, so it moves up to 28. The
        // inner jmax keeps the upper limit from falling below the lower one; in a window too short
        // for the menu the top edge wins.
        if (auto* parent = getParentComponent())
            y = juce::jlimit (popupInset, juce::jmax (popupInset, parent->getHeight() - size.y - popupInset), y);
        setBounds (getX(), y, size.x, size.y);
    }
    repaint();
}

void SettingsMenu::paint (juce::Graphics& g)
{
    const float W = (float) getWidth(), H = (float) getHeight();
    const juce::Rectangle<float> area (0.0f, 0.0f, W, H);
    Theme::drawShadow (g, area);
    g.setColour (Theme::Colours::raised2);
    g.fillRoundedRectangle (area, 5.0f);
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x1a));
    // Inset by half a pixel so that the 1-pixel stroke falls inside the component's edge instead
    // of being half clipped.
    g.drawRoundedRectangle (0.5f, 0.5f, juce::jmax (0.0f, W - 1.0f), juce::jmax (0.0f, H - 1.0f), 5.0f, 1.0f);

    g.setFont (Theme::font (700, 12.0f, 0.2f));
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0xe6));
    g.drawText ("Zoom", juce::Rectangle<float> (14.0f, 6.0f, 100.0f, 30.0f), juce::Justification::centredLeft, false);

    for (int item : { (int) zoom100, (int) zoom125, (int) zoom150 })
    {
        const auto r = itemBounds (item);
        const int value = zoomValues[item];
        // The current zoom outranks hovering, so its segment stays pink under the pointer. A zoom
        // other than 100, 125 or 150 leaves no segment marked.
        g.setColour (value == zoomPercent ? Theme::Colours::pink
                     : hovered == item    ? Theme::Colours::hover
                                          : Theme::Colours::raised);
        g.fillRoundedRectangle (r, 4.0f);
        g.setColour (juce::Colours::white);
        g.setFont (Theme::font (700, 11.0f, 0.2f));
        g.drawText (juce::String (value) + "%", r, juce::Justification::centred, false);
    }

    g.setColour (Theme::Colours::divider);
    g.fillRect (8.0f, 74.0f, W - 16.0f, 1.0f);

    // Follows the last row's lower edge so the footer moves with the row count. With four rows it
    // ends at 199: the divider is at 203, the version line runs from 208 to 228, and 8 pixels
    // remain of the 236.
    float bottom = rowsTop;
    for (int item : rows())
    {
        const auto r = itemBounds (item);
        if (hovered == item)
        {
            g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x14));
            g.fillRoundedRectangle (r, 4.0f);
        }
        g.setColour (juce::Colours::white);
        g.setFont (Theme::font (600, 12.0f, 0.2f));
        g.drawText (labelOf (item), juce::Rectangle<float> (r.getX() + 8.0f, r.getY(), juce::jmax (0.0f, r.getWidth() - 8.0f), 30.0f),
                    juce::Justification::centredLeft, true);
        bottom = r.getBottom();
    }

    g.setColour (Theme::Colours::divider);
    g.fillRect (8.0f, bottom + 4.0f, W - 16.0f, 1.0f);
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x73));
    g.setFont (Theme::font (500, 10.5f, 0.2f));
    g.drawText (versionLine(), juce::Rectangle<float> (14.0f, bottom + 9.0f, W - 28.0f, 20.0f),
                juce::Justification::centredLeft, true);
}
} // namespace Lumora
