/*
 * Runs update checks on one background thread, which callers steer through an atomic flag and
 * observe through lock-guarded fields. A request marks the state, raises the flag and wakes the
 * loop. The loop downloads and validates without the lock, then stores the document and the state
 * together under it.
 */
#include "UpdateCheck.h"

#include "CloudClient.h"
#include "CloudEnvironment.h"
#include "LumoraDeployment.h"

namespace Lumora
{
UpdateCheck::UpdateCheck() : juce::Thread ("Lumora update check") {}

UpdateCheck::~UpdateCheck()
{
    // The exit signal also ends the idle wait and, through `cancelled`, a download; run() uses
    // members, so it has to finish before they go.
    stopThread (12000);
}

juce::String UpdateCheck::documentAddress()
{
    const auto& env = CloudEnvironment::get();
    const auto base = env.kind == CloudEnvironment::mock ? env.cloudUrl : juce::String (Deployment::updateUrl);
    return base + "/lumora_update_doc.json";
}

juce::String UpdateCheck::website()
{
    return Deployment::websiteUrl;
}

void UpdateCheck::checkNow()
{
    {
        const juce::ScopedLock sl (lock);
        state = checking;
    }
    sendChangeMessage();
    // Raised before the thread is started or woken, so the loop finds it.
    requested = true;
    if (! isThreadRunning())
        startThread (juce::Thread::Priority::low);
    notify();
}

int UpdateCheck::getState() const
{
    const juce::ScopedLock sl (lock);
    return state;
}

std::optional<UpdateCheck::Update> UpdateCheck::getUpdate() const
{
    const juce::ScopedLock sl (lock);
    return update;
}

bool UpdateCheck::isAnnounced() const
{
    const juce::ScopedLock sl (lock);
    return announced;
}

void UpdateCheck::setAnnounced (bool value)
{
    const juce::ScopedLock sl (lock);
    announced = value;
}

// Of several callers passing true, only the first gets false back, until someone resets it.
bool UpdateCheck::exchangeAutoCheckStarted (bool value)
{
    const juce::ScopedLock sl (lock);
    return std::exchange (autoCheckStarted, value);
}

void UpdateCheck::run()
{
    while (! threadShouldExit())
    {
        // Cleared before the download: requests arriving during it leave the flag set and together
        // cause one more pass.
        if (! requested.exchange (false))
        {
            wait (1000);
            continue;
        }

        CloudClient::Limits limits;
        // One byte more than a document may have: enough to tell that a body is too long.
        limits.maxBodyBytes = maxDocumentBytes + 1;
        limits.cancelled = [this] { return threadShouldExit(); };
        const auto r = CloudClient (limits).get (documentAddress());
        // A cancelled download must not be recorded as a failed check.
        if (threadShouldExit())
            break;
        const auto valid = validateUpdateDocument (r.status, r.body);
        {
            const juce::ScopedLock sl (lock);
            if (valid.has_value())
            {
                update = valid;
                // With own build 6, a document naming 7 gives updateAvailable; 6 or 5 gives
                // upToDate.
                state = valid->buildNum > ownBuildNumber ? updateAvailable : upToDate;
            }
            else
            {
                // A failure keeps the last good document.
                state = failed;
            }
            // Queued before the lock is released: whoever sees the result can count on the
            // message being on its way.
            sendChangeMessage();
        }
    }
}
} // namespace Lumora
