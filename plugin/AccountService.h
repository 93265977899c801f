#pragma once
// The process-wide account service, shared through juce::SharedResourcePointer<AccountService>.
// Every processor holds it for its whole life so that the window can reach it through the
// processor; the processor itself calls nothing on it. Sign-in, the session store and the cloud
// exchange join it with the services.
#include <juce_core/juce_core.h>

namespace Lumora
{
class AccountService
{
public:
    AccountService() = default;

private:
    JUCE_DECLARE_NON_COPYABLE (AccountService)
};
} // namespace Lumora
