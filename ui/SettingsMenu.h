#pragma once
// The popup of the header's settings button: the zoom as three segments, the file actions,
// "Show Preset Folder", "Check for Updates", "Sign Out" while signed in, and the version line.
// Items are areas of this one component, found by hit testing. Message thread only.
#include <functional>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Lumora
{
class UIHost;

class SettingsMenu : public juce::Component, private juce::ChangeListener
{
public:
    enum Item : int
    {
        none = -1,
        zoom100 = 0,
        zoom125 = 1,
        zoom150 = 2,
        openFile = 3,
        importFiles = 4,
        showFolder = 5,
        checkUpdates = 6,
        signOut = 8
    };

    static constexpr int width = 240;

    SettingsMenu (UIHost& host, int zoomPercent, std::function<void (int)> onZoom, std::function<void()> onClose);
    ~SettingsMenu() override;

    // The rows in order: the four fixed ones, then "Sign Out" while an account is signed in.
    std::vector<int> rows() const;
    // 240 × (30 × rows + 116).
    static juce::Point<int> sizeFor (int rowCount);

    juce::Rectangle<float> itemBounds (int item) const;
    int itemAt (juce::Point<float> p) const;
    // "Tesmar Lumora 1.0.0 · Engine 16", plus " · QA" or " · Mock cloud" outside production.
    static juce::String versionLine();
    static juce::String labelOf (int item);

    void mouseMove (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;

    UIHost& host;
    int zoomPercent;
    std::function<void (int)> onZoom;
    std::function<void()> onClose;
    int hovered = none;

private:
    // A sign-in or sign-out while the menu is open changes its rows: it takes the new height and
    // stays inside the window.
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void fitRows();
    void signOutNow();

    JUCE_DECLARE_NON_COPYABLE (SettingsMenu)
};
} // namespace Lumora
