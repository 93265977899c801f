#pragma once
// How a view reaches its window: views keep a UIHost and never the window itself, which is the
// one implementation. Operations are added here as views come to need them.
#include <juce_core/juce_core.h>

namespace Lumora
{
class UIHost
{
public:
    virtual ~UIHost() = default;

    // The footer's help line; an empty text gives the footer back its default hints.
    virtual void setHelp (const juce::String& text) = 0;
};
} // namespace Lumora
