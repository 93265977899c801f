#pragma once
// Finds out whether a newer build has been published: downloads the small update document,
// validates it, compares its build number with this build's and broadcasts the result. Shared by
// the windows of a process (juce::SharedResourcePointer<UpdateCheck>); its thread starts with the
// first request and never holds the lock across the download.
#include <atomic>
#include <optional>

#include <juce_events/juce_events.h>

#include "UpdateDocument.h"

namespace Lumora
{
class UpdateCheck : public juce::ChangeBroadcaster, public juce::Thread
{
public:
    enum State : int
    {
        idle = 0,
        checking = 1,
        upToDate = 2,
        updateAvailable = 3,
        failed = 4
    };

    using Update = UpdateInfo;

    static constexpr int ownBuildNumber = 6;
    static constexpr int maxDocumentBytes = maxUpdateDocumentBytes;

    UpdateCheck();
    // Stops the thread; a download under way is cancelled.
    ~UpdateCheck() override;

    // Requests a check: the state becomes `checking` at once (and is broadcast); the thread
    // fetches once more after a fetch already running.
    void checkNow();

    // Read (and `announced` written) under getLock(); every one also takes the lock itself.
    juce::CriticalSection& getLock() const noexcept { return lock; }
    int getState() const;
    std::optional<Update> getUpdate() const;
    bool isAnnounced() const;
    void setAnnounced (bool);
    // Sets the flag and returns its value before.
    bool exchangeAutoCheckStarted (bool);

    // The document's address: the mock cloud's base, else the deployment's storage base, +
    // "/lumora_update_doc.json".
    static juce::String documentAddress();
    // The product's web page, opened when an update is wanted but no document is known.
    static juce::String website();

private:
    void run() override;

    mutable juce::CriticalSection lock;
    int state = idle;
    std::optional<Update> update;
    bool announced = false;
    bool autoCheckStarted = false;
    std::atomic<bool> requested { false };

    JUCE_DECLARE_NON_COPYABLE (UpdateCheck)
};
} // namespace Lumora
