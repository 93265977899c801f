/*
 * Runs the plug-in window on two sizes: a logical one, in which the sections are laid out, and the
 * real one, which is the logical size times the zoom. A host resize enters at resized(), a corner
 * drag or a zoom change goes through applySize(), and both end in the content's bounds, whose
 * change calls layout(). Service changes arrive through changeListenerCallback(), while a timer
 * drives the meters and waiting panels. Popups, tips and panels are placed in content coordinates.
 * The browser must exist before the content is first sized or a toast is shown.
 */
#include "LumoraEditor.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "AccountService.h"
#include "Platform.h"
#include "ServiceClock.h"
#include "PluginProcessor.h"
#include "SettingsMenu.h"

namespace Lumora
{
namespace
{
    constexpr int headerHeight = 52;
    constexpr int footerHeight = 22;
    // Compared with the body height after 20 pixels of margin. At the minimum window height that
    // is 420 - 52 - 22 - 20 = 326, so there the controls go compact only when the banner takes
    // more than 8 pixels.
    constexpr int compactBelow = 318; // body height under which the controls go compact
    constexpr int columnWidth = 314;
    constexpr int stripWidth = 60;
    constexpr int popupInset = 6;
    constexpr int tipInset = 4;
    constexpr const char* ownVersion = JucePlugin_VersionString;
    constexpr int firstMessageOpening = 6;

    // Moves a position so that an item of `size` stays `inset` away from both edges: 700 with
    // inset 6, extent 760 and size 200 becomes 554. An item too large to fit is pinned to the near
    // inset, and the jmax keeps the range given to jlimit from turning upside down.
    int keepInside (int value, int inset, int extent, int size)
    {
        return juce::jlimit (inset, juce::jmax (inset, extent - size - inset), value);
    }
} // namespace

//==================================================================================================
LumoraEditor::Content::Content (LumoraEditor& owner) : editor (owner) { setWantsKeyboardFocus (false); }

void LumoraEditor::Content::paint (juce::Graphics& g) { g.fillAll (juce::Colour (0xff000000)); }

// layout() uses the browser without a null check, so the content must get no size before the
// constructor has made the browser.
void LumoraEditor::Content::resized() { editor.layout(); }

LumoraEditor::PopupLayer::PopupLayer()
{
    setWantsKeyboardFocus (false);
    setInterceptsMouseClicks (true, true);
}

// Only a handled Escape is consumed; returning false lets JUCE offer the key to the parent
// component next.
bool LumoraEditor::PopupLayer::keyPressed (const juce::KeyPress& key)
{
    // A key reaches the layer when a part of the popup has the focus (the scale list scrolls).
    if (key != juce::KeyPress::escapeKey || ! onDismiss)
        return false;
    onDismiss();
    return true;
}

void LumoraEditor::PopupLayer::mouseDown (const juce::MouseEvent& e)
{
    // Presses on the popup go to the popup; only the layer's own area dismisses.
    if (e.originalComponent == this && onDismiss)
        onDismiss();
}

//==================================================================================================
LumoraEditor::LumoraEditor (LumoraProcessor& p) : juce::AudioProcessorEditor (p), processor (p)
{
    setWantsKeyboardFocus (false);

    zoomPercent = juce::jlimit (minZoom, maxZoom, settings->getInt (SettingsKeys::zoomPercent, 100));
    // Taken over before anything is sized: setZoom() at the end of the constructor keeps this
    // logical size, clamps it and turns it into the window's real size.
    logicalSize = { processor.editorWidth, processor.editorHeight };

    browser = std::make_unique<Browser> (*this);
    for (auto* section : std::initializer_list<juce::Component*> { &header, &banner, browser.get(), &controls, &outputStrip,
                                                                   &footer })
    {
        section->setWantsKeyboardFocus (false);
        content.addAndMakeVisible (section);
    }
    // Added hidden, because the layer covers the whole content and takes mouse clicks: visible
    // without a popup, it would block the sections below it.
    content.addChildComponent (popupLayer);
    addAndMakeVisible (content);

    popupLayer.onDismiss = [this] { closePopup(); };
    header.onSettings = [this] { showMenu(); };
    footer.onResizeStart = [this] {
        resizing = true;
        resizeStartSize = logicalSize;
    };
    // The offset is added to the size at the start of the drag, not to the last size, so clamping
    // leaves no drift: from a width of 640, an offset of -50 stays at 640 and a following +10
    // gives 650.
    footer.onResizeDrag = [this] (juce::Point<int> offset) { applySize (resizeStartSize + offset); };
    footer.onResizeEnd = [this] {
        resizing = false;
        setSizeLabel (restingSizeLabel());
    };

    processor.changes.addChangeListener (this);
    processor.account->addChangeListener (this);
    library->addChangeListener (this);
    library->cloud->artworkChanged.addChangeListener (this);
    updates->addChangeListener (this);

    {
        // Reading and writing the count must be one step, since the settings object is shared by
        // the instances in this process; two windows could otherwise store the same number.
        const juce::ScopedLock sl (settings->lock);
        windowOpens = settings->getInt (SettingsKeys::windowOpens, 0) + 1;
        settings->setInt (SettingsKeys::windowOpens, windowOpens);
    }

    // Once per service instance, not per window: the session check while any plug-in instance
    // lives, the automatic update check while any window is open.
    processor.account->noteEditorOpened();
    // The exchange returns the earlier value, so only the first caller sees false and starts the
    // check.
    if (! updates->exchangeAutoCheckStarted (true))
        updates->checkNow();

    footer.onLinkClicked = [this] (const juce::String& url) { openUrl (url); };

    // The host resizes the window; the footer's corner is the window's own resizer.
    setResizable (true, false);

    // A device's first window, while nobody is signed in, opens on the first-run card.
    if (! settings->getBool (SettingsKeys::firstRunSeen, false) && processor.account->getStatus() == 0)
    {
        auto card = std::make_unique<FirstRunOverlay> (*this);
        card->onDone = [this] { firstRunDone(); };
        content.addAndMakeVisible (*card);
        firstRun = std::move (card);
    }

    // A check that finished before this window began to listen may send it no message, so the
    // present state is looked at once. setZoom() then gives the window its first size, and
    // refreshAll() sets the banner and lays out again.
    updatesChanged();
    setZoom (zoomPercent);
    refreshAll();
    startTimer (tickMs);
}

LumoraEditor::~LumoraEditor()
{
    // Popups and tips go first, shown or waiting for their posted deletion, while everything
    // their destructors may reach is still here; the posted calls then find the window gone.
    popupLayer.popup.reset();
    tip.reset();
    {
        // The list is emptied into a local before the components are destroyed, so a destructor
        // that closes something else adds to a valid, empty `retired` and not to the list being
        // torn down.
        const auto pending = std::exchange (retired, {});
    }

    // The browser leaves its listeners while every service it listens to is still there.
    browser.reset();
    // The processor outlives the window, and the shared services do whenever another holder
    // remains, so a listener left registered would be called after its deletion.
    processor.changes.removeChangeListener (this);
    processor.account->removeChangeListener (this);
    library->removeChangeListener (this);
    library->cloud->artworkChanged.removeChangeListener (this);
    updates->removeChangeListener (this);

    chooser.reset();
    firstRun.reset();
    panel.reset();
}

void LumoraEditor::paint (juce::Graphics& g) { g.fillAll (juce::Colour (0xff000000)); }

//==================================================================================================
void LumoraEditor::applySize (juce::Point<int> size)
{
    // Everything here is in logical pixels until the final setBounds(). The clamped size is also
    // stored in the processor, from which the next window's constructor reads it.
    const int width = juce::jlimit (minWidth, maxWidth, size.x);
    const int height = juce::jlimit (minHeight, maxHeight, size.y);
    logicalSize = { width, height };
    processor.editorWidth = width;
    processor.editorHeight = height;
    if (resizing)
        setSizeLabel (juce::String (width) + juce::String::fromUTF8 (" \xc3\x97 ") + juce::String (height));

    const double z = zoomPercent / 100.0;
    // A change of bounds runs resized(), which derives the logical size again. The zoom is at
    // least 100 %, so pixel rounding is undone: a width of 761 at 125 % gives 951 pixels, and 951
    // / 1.25 = 760.8 rounds back to 761.
    setBounds (getX(), getY(), juce::roundToInt (width * z), juce::roundToInt (height * z));
}

void LumoraEditor::resized()
{
    // The inverse of applySize(), for sizes set by the host: a window of 950 by 600 at 125 % gives
    // a logical size of 760 by 480. Past the limits the content stays at its clamped size and the
    // editor's black shows around it.
    const double z = zoomPercent / 100.0;
    const int width = juce::jlimit (minWidth, maxWidth, juce::roundToInt (getWidth() / z));
    const int height = juce::jlimit (minHeight, maxHeight, juce::roundToInt (getHeight() / z));
    logicalSize = { width, height };
    processor.editorWidth = width;
    processor.editorHeight = height;
    content.setTransform (juce::AffineTransform::scale ((float) z));
    // Content::resized(), and with it layout(), follows only when the logical size differs; a
    // change of zoom alone needs just the new transform.
    content.setBounds (0, 0, width, height);
}

void LumoraEditor::setZoom (int percent)
{
    // Saved first because setResizeLimits() can constrain the current bounds at once, which runs
    // resized() with the new zoom and overwrites logicalSize.
    const auto keep = logicalSize;
    zoomPercent = juce::jlimit (minZoom, maxZoom, percent);
    settings->setInt (SettingsKeys::zoomPercent, zoomPercent);
    const double z = zoomPercent / 100.0;
    setResizeLimits (juce::roundToInt (minWidth * z), juce::roundToInt (minHeight * z), juce::roundToInt (maxWidth * z),
                     juce::roundToInt (maxHeight * z));
    setSizeLabel (restingSizeLabel());
    applySize (keep);
}

juce::String LumoraEditor::restingSizeLabel() const
{
    return zoomPercent == 100 ? juce::String() : juce::String (zoomPercent) + "%";
}

void LumoraEditor::setSizeLabel (const juce::String& text)
{
    if (footer.sizeLabel == text)
        return;
    footer.sizeLabel = text;
    footer.repaint();
}

void LumoraEditor::layout()
{
    // Space is handed out in order: header and banner from the top, then the footer from the
    // bottom, each capped by what is left so that no height goes negative.
    const int W = content.getWidth(), H = content.getHeight();

    const int headerH = juce::jmin (H, headerHeight);
    header.setBounds (0, 0, W, headerH);
    int top = headerH;
    int rest = H - top;

    banner.setVisible (banner.kind != 0);
    if (banner.kind != 0)
    {
        // Only kind 1 is given a height, which follows from its text wrapped beside the button;
        // the width must therefore be known first.
        int height = 0;
        if (banner.kind == 1)
        {
            const float textWidth = (float) W - 39.0f - 10.0f - std::ceil (banner.buttonWidth()) - 12.0f;
            height = juce::roundToInt (banner.layoutText (textWidth).getHeight() + 16.0f + 1.0f);
        }
        height = juce::jmin (rest, height);
        banner.setBounds (0, top, W, height);
        top += height;
        rest -= height;
    }

    const int f = juce::jmin (rest, footerHeight);
    footer.setBounds (0, top + rest - f, W, f);
    rest -= f;

    const int y = top + 10;
    const int h = juce::jmax (rest - 20, 0);
    const int w = juce::jmax (W - 20, 0);
    compact = (rest - 20) < compactBelow;
    controls.setCompact (compact);

    // The right column holds the controls and, at its right edge, the strip. With W = 760, w is
    // 740: the browser spans 10 to 426, the controls 436 to 682 and the strip 690 to 750. The jmin
    // calls let the gaps shrink to zero before a width could go negative.
    const int c = juce::jmin (w, columnWidth);
    const int m = juce::jmin (w, stripWidth);
    browser->setBounds (10, y, (w - c) - juce::jmin (w - c, 10), h);
    outputStrip.setBounds (10 + w - m, y, m, h);
    controls.setBounds (10 + w - c, y, (c - m) - juce::jmin (c - m, 8), h);

    popupLayer.setBounds (0, 0, W, H);
    if (panel != nullptr)
        panel->setBounds (0, 0, W, H);
    if (firstRun != nullptr)
        firstRun->setBounds (0, 0, W, H);
}

juce::Point<int> LumoraEditor::menuPosition (int menuWidth) const { return { content.getWidth() - menuWidth - 10, 46 }; }

void LumoraEditor::showMenu()
{
    auto menu = std::make_unique<SettingsMenu> (
        *this, zoomPercent,
        [this] (int percent) {
            // Runs inside the menu's own callback. closePopup() only detaches the menu and posts
            // its deletion, so the callback can still go on to set the zoom.
            closePopup();
            setZoom (percent);
        },
        [this] { closePopup(); });
    const auto at = menuPosition (menu->getWidth());
    showPopup (std::move (menu), at);
}

void LumoraEditor::firstRunDone()
{
    settings->setBool (SettingsKeys::firstRunSeen, true);
    juce::MessageManager::callAsync ([editor = juce::Component::SafePointer<LumoraEditor> (this)] {
        if (editor != nullptr)
            editor->firstRun.reset();
    });
}

//==================================================================================================
LumoraProcessor& LumoraEditor::getProcessor() { return processor; }
AccountService& LumoraEditor::getAccount() { return *processor.account; }
DeviceSettings& LumoraEditor::getSettings() { return *settings; }

PresetLibrary& LumoraEditor::getLibrary() { return *library; }

void LumoraEditor::setHelp (const juce::String& text)
{
    if (footer.helpText == text)
        return;
    footer.helpText = text;
    footer.repaint();
}

void LumoraEditor::setFine (bool fine)
{
    if (footer.fine == fine)
        return;
    footer.fine = fine;
    footer.repaint();
}

void LumoraEditor::openPanel (Panel next)
{
    // The welcome panel waits while the host plays: it is remembered here, and timerCallback()
    // opens it once playback has stopped. The other panels open at once.
    if (next == Panel::welcome && processor.hostPlaying.load())
    {
        pendingPanel = Panel::welcome;
        panel.reset();
        return;
    }

    closePopup();
    panel.reset();
    if (next == Panel::none)
        return;
    panel = std::make_unique<PanelOverlay> (*this, next);
    content.addAndMakeVisible (*panel);
    panel->setBounds (0, 0, content.getWidth(), content.getHeight());
}

void LumoraEditor::showToast (const Toast& toast) { browser->showToast (toast); }

void LumoraEditor::checkForUpdates()
{
    // Set before the check starts, so that its result is reported even when it is "up to date" or
    // a failure; updatesChanged() clears the flag.
    manualUpdateCheck = true;
    updates->checkNow();
}

void LumoraEditor::showPopup (std::unique_ptr<juce::Component> popup, juce::Point<int> position)
{
    closePopup();
    if (popup == nullptr)
        return;
    const int W = content.getWidth(), H = content.getHeight();
    // The popup must already have its size, as the clamping uses its width and height. The
    // position is in content coordinates, the same that toWindow() returns.
    popup->setTopLeftPosition (keepInside (position.x, popupInset, W, popup->getWidth()),
                               keepInside (position.y, popupInset, H, popup->getHeight()));
    popupLayer.popup = std::move (popup);
    popupLayer.addAndMakeVisible (*popupLayer.popup);
    popupLayer.setVisible (true);
    // The layer is raised above the sections and the first-run card, then an open panel is raised
    // above the layer, so a modal panel is never covered by a popup.
    popupLayer.toFront (false);
    if (panel != nullptr)
        panel->toFront (false);
}

void LumoraEditor::closePopup()
{
    popupLayer.setVisible (false);
    // Moving the pointer out leaves `popup` null at once, so a second close finds nothing to
    // delete and showPopup() can fill the slot immediately.
    deleteLater (std::move (popupLayer.popup));
}

bool LumoraEditor::isPopupShown() { return popupLayer.isVisible(); }

void LumoraEditor::showTip (std::unique_ptr<juce::Component> newTip, juce::Point<int> position)
{
    hideTip();
    if (newTip == nullptr)
        return;
    tip = std::move (newTip);
    const int W = content.getWidth(), H = content.getHeight();
    tip->setTopLeftPosition (keepInside (position.x, tipInset, W, tip->getWidth()),
                             keepInside (position.y, tipInset, H, tip->getHeight()));
    content.addAndMakeVisible (*tip);
}

void LumoraEditor::hideTip() { deleteLater (std::move (tip)); }

void LumoraEditor::deleteLater (std::unique_ptr<juce::Component> component)
{
    if (component == nullptr)
        return;
    if (auto* parent = component->getParentComponent())
        parent->removeChildComponent (component.get());
    // The raw pointer serves only to find the entry again. The component stays alive in `retired`
    // until then, so no other component can have the same address.
    auto* closed = component.get();
    retired.push_back (std::move (component));
    juce::MessageManager::callAsync ([editor = juce::Component::SafePointer<LumoraEditor> (this), closed] {
        // A window that has gone deleted it with itself.
        if (editor == nullptr)
            return;
        auto& list = editor->retired;
        const auto it = std::find_if (list.begin(), list.end(), [closed] (const auto& c) { return c.get() == closed; });
        if (it == list.end())
            return;
        // Out of the list before its destructor runs, which may close something else.
        const auto doomed = std::move (*it);
        list.erase (it);
    });
}

bool LumoraEditor::isMouseOverTip() { return tip != nullptr && tip->isMouseOver (true); }

void LumoraEditor::showTab (BrowserTab tab) { browser->openTab (tab); }

void LumoraEditor::openUrl (const juce::String& url)
{
    // Addresses come from the network (remote configuration, cloud presets, the update
    // document): only the checked launcher may open them, never a shell.
    Platform::openWebLink (url);
}

juce::Point<int> LumoraEditor::toWindow (juce::Component& component, juce::Point<int> point)
{
    // getLocalPoint() takes the content's scale into account, so the result is in logical pixels
    // at any zoom.
    return content.getLocalPoint (&component, point);
}

juce::Rectangle<int> LumoraEditor::windowArea() { return content.getLocalBounds(); }

//==================================================================================================
void LumoraEditor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // Sources are told apart by address. Update and library changes touch only their own part; the
    // processor and the account, which fall through, can change the banner and with it the whole
    // layout.
    if (source == &updates.getObject())
    {
        updatesChanged();
        return;
    }
    if (source == &library.getObject() || source == &library->cloud->artworkChanged)
    {
        header.refresh();
        return;
    }
    refreshAll();
    chooseFooterMessage();
}

void LumoraEditor::refreshAll()
{
    header.refresh();
    const auto account = processor.account->snapshot();
    const bool offline = account.offline && (account.hasRefreshToken || account.hasTesmarToken);
    // The kind must be set before layout() runs, because layout() reads it to reserve the banner's
    // height. The layout is called directly since the content's size has not changed and would not
    // trigger it.
    banner.kind = offline ? 1 : 0;
    banner.resized();
    banner.repaint();
    layout();
    repaint();
}

void LumoraEditor::updatesChanged()
{
    const int state = updates->getState();
    if (state == UpdateCheck::idle || state == UpdateCheck::checking)
        return;
    // Cleared only after the idle and checking states have returned above, so a request by the
    // user survives until a final result arrives.
    const bool manual = std::exchange (manualUpdateCheck, false);
    if (manual)
    {
        const auto update = updates->getUpdate();
        if (state == UpdateCheck::updateAvailable && update.has_value())
        {
            showUpdate (*update);
            return;
        }
        Toast toast;
        if (state == UpdateCheck::upToDate)
        {
            toast.kind = 1;
            toast.title = "Tesmar Lumora is up to date";
            toast.message = juce::String ("Version ") + ownVersion + " is the latest.";
        }
        else
        {
            toast.title = "Couldn't check for updates";
            // A build without an update address (the default one) has nothing to reach.
            toast.message = Platform::isOpenableWebLink (UpdateCheck::documentAddress())
                                ? "Check your connection and try again."
                                : "This build of Lumora has no update service.";
        }
        showToast (toast);
        return;
    }

    // Two windows may see the same result: the flag is tested and set in one step, and the toast
    // is built once the lock is released.
    std::optional<UpdateCheck::Update> announce;
    {
        const juce::ScopedLock sl (updates->getLock());
        if (updates->getState() == UpdateCheck::updateAvailable && ! updates->isAnnounced())
        {
            announce = updates->getUpdate();
            if (announce.has_value())
                updates->setAnnounced (true);
        }
    }
    if (announce.has_value())
        showUpdate (*announce);
}

void LumoraEditor::showUpdate (const UpdateCheck::Update& update)
{
    Toast toast;
    toast.kind = 0;
    toast.title = "Tesmar Lumora " + update.version + " is available";
    toast.message = (update.notes.isNotEmpty() ? update.notes + " " : juce::String())
                    + "You have version " + ownVersion + ".";
    toast.actionLabel = "Download Update";
    // The address is copied into the action because `update` is a reference that may be gone when
    // the button is pressed; the pointer turns null if the window is.
    toast.action = [editor = juce::Component::SafePointer<LumoraEditor> (this), url = update.url] {
        if (editor != nullptr)
            editor->openUrl (url);
    };
    toast.action2Label = "Not Now";
    showToast (toast);
}

void LumoraEditor::chooseFooterMessage()
{
    // windowOpens is this window's own number, taken in the constructor: the fifth opening stops
    // here, the sixth goes on. The shown flag is set only after a message was found, so later
    // changes try again.
    if (footerMessageShown || windowOpens < firstMessageOpening)
        return;
    const auto messages = processor.account->getFooterMessages();
    if (messages.isEmpty())
        return;
    const auto today = juce::Time (ServiceClock::now()).formatted ("%Y-%m-%d");
    FooterMessage chosen;
    {
        const juce::ScopedLock sl (settings->lock);
        chosen = pickFooterMessage (messages, *settings, today, juce::Random::getSystemRandom());
    }
    // A stored id no longer offered leaves the footer without a message for the rest of the day.
    if (chosen.text.isEmpty())
        return;
    footerMessageShown = true;
    footer.message = chosen;
    footer.repaint();
}

void LumoraEditor::timerCallback()
{
    // Meters, clip light, pitch readout, chain level, the views whose parameters moved, and
    // whether the loaded preset was edited.
    if (tick.run())
    {
        edited = tick.isEdited();
        header.refresh();
    }

    if (pendingPanel != Panel::none && ! processor.hostPlaying.load())
    {
        const auto waiting = pendingPanel;
        // Cleared before openPanel(), which stores the panel as pending again if the host has
        // started playing since the test above; clearing afterwards would lose it.
        pendingPanel = Panel::none;
        openPanel (waiting);
    }
}
} // namespace Lumora
