#pragma once
// The rounded pill in the header that stands for the signed-in account: initial, name and the
// offline state. A click (without a drag) runs onClick, which opens the account page.
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Lumora
{
class UIHost;

class AccountPill : public juce::Component
{
public:
    explicit AccountPill (UIHost& host);

    // Width of what the pill draws; the header makes the pill round(this + 10) wide.
    float contentWidth() const;

    void paint (juce::Graphics& g) override;
    void mouseEnter (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;

    std::function<void()> onClick;
    UIHost& host;
    bool showName = true;

private:
    struct State
    {
        juce::String name;
        bool offlineSession = false;
    };
    State readState() const;

    JUCE_DECLARE_NON_COPYABLE (AccountPill)
};
} // namespace Lumora
