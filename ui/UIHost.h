#pragma once
// How a view reaches its window: views keep a UIHost and never the window itself, which is the
// one implementation. Everything here runs on the message thread.
#include <functional>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Lumora
{
class LumoraProcessor;
class AccountService;
class DeviceSettings;
class PresetLibrary;
struct PresetEntry;
enum class BrowserTab : int;

// A transient message for the browser's toast strip.
struct Toast
{
    int kind = 0; // 0 warning, 1 success
    juce::String title;
    juce::String message;
    juce::String actionLabel; // empty hides the first button
    juce::String action2Label { "Dismiss" };
    std::function<void()> action;
    std::function<void()> action2;
};

// Whether this build has a cloud to reach: the default one has no address, so neither sign-in nor
// the community lists.
bool hasCloudService();
// What the first-run and sign-in cards of such a build say instead of offering sign-in.
inline constexpr const char* noSignInServiceText = "This build of Lumora has no sign-in service. Every factory preset "
                                                   "and your files in My Presets work without one.";

// What the single modal panel shows.
enum class Panel : int
{
    none = 0,
    signIn = 2,
    welcome = 3,
    saveAs = 5
};

class UIHost
{
public:
    virtual ~UIHost() = default;

    virtual LumoraProcessor& getProcessor() = 0;
    virtual AccountService& getAccount() = 0;
    virtual DeviceSettings& getSettings() = 0;
    virtual PresetLibrary& getLibrary() = 0;

    // The footer's help line; an empty text gives the footer back its default hints.
    virtual void setHelp (const juce::String& text) = 0;
    // The footer's fine-adjustment badge (Shift held during a drag or wheel step).
    virtual void setFine (bool fine) = 0;

    // Replaces the modal panel (Panel::none closes it). A welcome panel asked for while the host
    // plays opens once it stops.
    virtual void openPanel (Panel panel) = 0;
    // Shows the toast in the browser's strip, replacing the one shown.
    virtual void showToast (const Toast& toast) = 0;
    // A check the user asked for: every outcome is reported, not only a newer build.
    virtual void checkForUpdates() = 0;

    // The single popup, kept 6 logical pixels inside the window where it fits; a press outside it
    // closes it. Closing never deletes it synchronously, so a menu may close itself from its own
    // callback. Positions are in window (logical) coordinates: see toWindow.
    virtual void showPopup (std::unique_ptr<juce::Component> popup, juce::Point<int> position) = 0;
    virtual void closePopup() = 0;
    // Escape closes an open popup before anything else it would do.
    virtual bool isPopupShown() = 0;
    // The single hover tip, kept 4 logical pixels inside the window; deleted by a posted call.
    virtual void showTip (std::unique_ptr<juce::Component> tip, juce::Point<int> position) = 0;
    virtual void hideTip() = 0;
    // True when a tip exists and the mouse is over it or one of its children.
    virtual bool isMouseOverTip() = 0;

    // The preset actions.
    virtual void loadEntry (const PresetEntry& entry) = 0;
    virtual void openPresetFile() = 0;
    virtual void importPresetFiles() = 0;
    virtual void saveOpenedPreset() = 0;
    virtual void moveToTrash (const PresetEntry& entry) = 0;
    virtual void saveAs (const PresetEntry& entry) = 0;
    virtual void saveEditedPreset() = 0;
    virtual void showTab (BrowserTab tab) = 0;

    // Opens a web address in the user's browser; addresses that are not plain https (or the
    // loopback stand-in's http) are refused without feedback.
    virtual void openUrl (const juce::String& url) = 0;

    // A point of the component in window (logical) coordinates, for showPopup and showTip.
    virtual juce::Point<int> toWindow (juce::Component& component, juce::Point<int> point) = 0;
    // The window's own content in those coordinates, (0, 0, W, H): the room popups and tips have.
    // A host may put the window inside a larger one of its own (title, notices), which is not
    // room for them.
    virtual juce::Rectangle<int> windowArea() = 0;

    // Sends "sign_in_panel_open" with "from" and opens the sign-in panel. `from` names the place
    // that offers it: "header", "first_run", "download" or "save_as".
    void offerSignIn (const char* from);
    // Sends "brevant_link_open" with "from" and opens the sibling application's page from remote
    // configuration. `from`: "empty_my_presets", "chain_tip" or "welcome".
    void openBrevantLink (const char* from);
};
} // namespace Lumora
