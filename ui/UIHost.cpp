#include "UIHost.h"

#include "Analytics.h"

namespace Lumora
{
void UIHost::offerSignIn (const char* from)
{
    juce::NamedValueSet properties;
    properties.set ("from", juce::String (from));
    track ("sign_in_panel_open", properties);
    openPanel (Panel::signIn);
}
} // namespace Lumora
