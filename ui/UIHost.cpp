/*
 * Records sign-in offers and link openings with track() before acting on them through the host's
 * own virtual openPanel and openUrl, and tells whether the cloud address gives an openable web
 * link.
 */
#include "UIHost.h"

#include "AccountService.h"
#include "Analytics.h"
#include "CloudEnvironment.h"
#include "Platform.h"

namespace Lumora
{
bool hasCloudService() { return Platform::isOpenableWebLink (CloudEnvironment::get().cloudUrl + "/search/presets"); }

void UIHost::offerSignIn (const char* from)
{
    juce::NamedValueSet properties;
    properties.set ("from", juce::String (from));
    track ("sign_in_panel_open", properties);
    openPanel (Panel::signIn);
}

void UIHost::openBrevantLink (const char* from)
{
    juce::NamedValueSet properties;
    properties.set ("from", juce::String (from));
    track ("brevant_link_open", properties);
    // Empty until remote configuration arrived: then there is nothing to open.
    const auto url = getAccount().getBrevantUrl();
    // By now the event is sent, even if no page opens.
    if (url.isNotEmpty())
        openUrl (url);
}
} // namespace Lumora
