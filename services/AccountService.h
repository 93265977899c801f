#pragma once
// The process-wide owner of the user's sign-in to the family's cloud service, shared through
// juce::SharedResourcePointer<AccountService> (every processor holds it for its whole life).
//
// It starts the browser sign-in with a one-shot loopback receiver, exchanges the browser's tokens
// with the identity service and the cloud, keeps the session in the token store, renews it and
// checks it daily with back-off, follows sign-ins and sign-outs of other processes through the
// store, and broadcasts every change views must show. Its thread "Lumora account" does all
// network work; views read its state under its lock and call its operations from the message
// thread, which never wait on the network.
#include <atomic>
#include <memory>
#include <optional>

#include <juce_events/juce_events.h>

#include "Analytics.h"
#include "CloudClient.h"
#include "DeviceSettings.h"
#include "LoopbackReceiver.h"
#include "RemoteConfig.h"
#include "TokenStore.h"

namespace Lumora
{
class AccountService : public juce::ChangeBroadcaster, public juce::Thread
{
public:
    enum SignInPhase : int
    {
        idle = 0,
        waiting = 1,    // for the browser
        completing = 2, // exchanging the tokens
        failed = 3
    };

    static constexpr int passMs = 250;
    static constexpr int64_t storeSyncMs = 3000;
    static constexpr int64_t signInWaitMs = 600000;
    static constexpr int64_t dayMs = 86400000;
    static constexpr int64_t renewBeforeMs = 518400000; // a cloud token is renewed within 6 days of its expiry
    static constexpr int stopTimeoutMs = 22000;

    AccountService();
    ~AccountService() override;

    // Starts a browser sign-in: returns the sign-in page's address for the caller to open, or
    // empty text when the receiver could not be set up (the phase is then failed with its message).
    juce::String startSignIn();
    // Ends the running sign-in attempt, if any: phase idle, no link, no message. Without
    // `broadcast` the caller's own next change (a sign-out) tells the listeners.
    void cancelSignIn (bool broadcast = true);
    // Signs out, or ends an expired session; a message is shown when no sign-in is running. The
    // session in memory ends at once. False when the store could not be written: it still holds
    // the session, which this process then keeps writing over at every store sync (and never
    // takes back from there) until it can.
    bool endSession (const juce::String& message);
    // Asks for a session check at the next pass of the thread.
    void requestSessionCheck();
    // The first call in the process also asks for a session check; remote configuration is
    // fetched only after it.
    void noteEditorOpened();

    // What views read, copied under the lock.
    struct Snapshot
    {
        int status = 0; // 1 while either token is stored
        bool offline = false;
        juce::String userName, userId;
        int signInPhase = idle;
        juce::String signInUrl;
        juce::String message;
        int sessionVersion = 0;
        int64_t nextSessionCheck = 0;
        int64_t lastSessionCheck = 0;
        int sessionRetries = 0;
        bool hasRefreshToken = false;
        bool hasTesmarToken = false;
        int checksDone = 0; // session checks finished (or given up) in this process
        bool configDone = false;
        int configAttempts = 0;        // remote-configuration attempts finished in this process
        juce::StringArray configSteps; // what the last attempt did: "skipped", "refresh", "register", "fetch", …
        int64_t nextConfigFetch = 0;
        bool signOutUnsaved = false; // a sign-out the store has not taken yet
    };
    Snapshot snapshot() const;

    int getStatus() const;
    bool isOffline() const;
    juce::String getUserName() const;
    juce::String getUserId() const;
    int getSignInPhase() const;
    juce::String getSignInUrl() const;
    juce::String getMessage() const;
    // The cloud's bearer token, for the cloud preset service's requests.
    juce::String getTesmarToken() const;
    // Web links and footer messages from remote configuration, already checked: open them with
    // Platform::openWebLink.
    juce::String getBrevantUrl() const;
    juce::String getAccountUrl() const;
    juce::String getAppUrl() const;
    juce::Array<FooterMessage> getFooterMessages() const;

    // The lock that guards everything above; held across several reads they stay consistent.
    juce::CriticalSection& getLock() const noexcept { return lock; }

    // Stores the session when `version` is still the session's version; false, storing nothing,
    // when another writer replaced the session meanwhile. With `adoptNewer` (the session check's
    // commits) the store is read first, and a session another process wrote since this one last
    // read or wrote it is adopted instead of overwritten.
    bool commit (const StoredSession& session, int version, bool adoptNewer = false);

    // A cloud token's expiry in ms: the "exp" of its Base64url JSON payload × 1000; 0 when the
    // token has no readable payload or no "exp".
    static int64_t tokenExpiryMs (const juce::String& token);
    // 32 lower-case hex digits from the system's random device.
    static juce::String makeState();
    // Cloud base + "/dashboard/plugin/signin?redirect_uri=…&state=…" for a receiver's port.
    static juce::String signInAddress (const juce::String& cloudBase, int port, const juce::String& state);

private:
    void run() override;
    void syncFromStore();
    // Under the lock, after a change the windows must hear of.
    void changedWhileLocked();
    // Under the lock: the session and the status that follows from it, changed together.
    void setSession (const StoredSession& s);
    // The status's listeners and analytics, after a change.
    void recompute();
    // commit; with forAttempt >= 0 also ends that sign-in attempt in the same step, or stores
    // nothing when the attempt ended meanwhile. A session the store cannot take changes nothing.
    enum class Stored
    {
        committed,
        stale,     // another writer or an ended attempt came first
        unwritable // the store could not be written
    };
    Stored store (const StoredSession& s, int version, bool adoptNewer, int forAttempt);
    // Writes the empty session over the one a failed sign-out left in the store, if it is still there.
    void retryUnsavedSignOut();
    void failSignIn (const juce::String& message, const juce::String& reason, int attempt);
    bool signInWithFirebase (StoredSession& session, CloudResponse& failing, const CloudClient& client);
    bool readProfile (StoredSession& session, const CloudResponse& response);
    void renewIfDue (StoredSession& session, const CloudClient& client);
    void completeSignIn (const LoopbackReceiver::Result& result, int attempt);
    void checkSession();
    // One remote-configuration attempt, and applying entries (a JSON object) under the lock.
    void fetchConfig();
    void applyConfig (const juce::var& entries);
    void track (const juce::String& name, const juce::NamedValueSet& properties);
    // A client whose requests end when the thread is asked to exit (or the attempt ends).
    CloudClient client (int attempt = -1) const;
    std::unique_ptr<LoopbackReceiver> takeReceiver();

    mutable juce::CriticalSection lock;
    juce::SharedResourcePointer<Analytics> analytics;
    juce::SharedResourcePointer<DeviceSettings> settings;

    StoredSession session;
    int sessionVersion = 0;
    int status = 0;
    int broadcastStatus = 0; // the status listeners and analytics last heard of
    bool offline = false;
    int signInPhase = idle;
    juce::String signInUrl;
    juce::String message;
    std::unique_ptr<LoopbackReceiver> receiver;
    std::optional<LoopbackReceiver::Result> pendingResult;
    int pendingAttempt = 0;
    int64_t signInDeadline = 0;
    juce::String brevantUrl, accountUrl, appUrl;
    juce::Array<FooterMessage> footerMessages;

    // Written by the account thread (and the constructor) only; atomic because snapshot() reads them.
    std::atomic<int64_t> nextSessionCheck { 0 };
    std::atomic<int64_t> lastSessionCheck { 0 };
    std::atomic<int64_t> lastStoreSync { 0 };
    std::atomic<int> sessionRetries { 0 };
    std::atomic<int64_t> nextConfigFetch { 0 };
    std::atomic<bool> configDone { false };
    std::atomic<int> checksDone { 0 };
    std::atomic<int> configAttempts { 0 };
    juce::StringArray configSteps; // under `lock`

    // What this process last read from or wrote to the store (under `lock`).
    std::optional<StoredSession> lastKnownStore;
    // The session left in the store by a sign-out that could not be written (under `lock`).
    std::optional<StoredSession> unsavedSignOut;
    // The sign-in attempt: startSignIn, cancelSignIn and an endSession that cuts a completion
    // short end the current one; a result or completion of an ended attempt does nothing.
    std::atomic<int> attempt { 0 };

    std::atomic<bool> renewRequested { false };
    std::atomic<bool> editorOpened { false };

    JUCE_DECLARE_NON_COPYABLE (AccountService)
};
} // namespace Lumora
