#pragma once
// The popup a browser row opens for one preset: its name as a dim title over a column of items.
// Choosing an item closes the popup first, then runs the item's action.
#include <functional>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Lumora
{
class PresetMenu : public juce::Component
{
public:
    struct Item
    {
        juce::String label;
        std::function<void()> action;
        bool destructive = false;    // drawn in the accent
        bool separatorAbove = false; // a divider and 9 more pixels above
    };

    static constexpr int width = 220;
    // 33 for the title and margins plus 28 per item, 37 with a divider.
    static int heightFor (const std::vector<Item>& items);

    PresetMenu() = default;
    ~PresetMenu() override;

    void mouseMove (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;

    // Top of item k; every item is 28 high.
    float itemTop (int k) const;
    int itemAt (juce::Point<float> p) const; // -1 for none

    std::function<void()> onDeleted;
    juce::String title;
    std::vector<Item> items;
    std::function<void()> onClose;
    int hovered = -1;
};
} // namespace Lumora
