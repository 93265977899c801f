/*
 * Keeps the user's signed-in session in step with a store shared between processes, runs the
 * sign-in through the browser, checks the session against the cloud and fetches the remote
 * configuration. Network work happens on the service's own thread in passes of run(); other
 * threads change state under `lock`, leave a result or a request, and wake it. Two counters decide
 * whether slow work still counts: `attempt` numbers the sign-ins, `sessionVersion` the sessions,
 * and a result that carries an old number is dropped. Where both locks are needed, the store lock
 * is taken first and `lock` inside it, while receivers and the analytics are dealt with after
 * `lock` is released.
 */
#include "AccountService.h"

#include "CloudEnvironment.h"
#include "JsonGuard.h"
#include "LumoraDeployment.h"
#include "Platform.h"
#include "ServiceClock.h"
#include "TextCoding.h"
#include "TokenPayload.h"

namespace Lumora
{
namespace
{
    const char* const listenFailedText = "Lumora couldn't get ready for the browser. Try again.";
    // Goes out only for a session without a Firebase refresh token: once the server answers 401 to
    // its Tesmar token, there is nothing left to exchange for a new one.
    const char* const expiredText = "Your sign-in ran out after a week unused. Sign in again.";
    const char* const storeFailedText = "Lumora couldn't save your sign-in on this computer. Try again.";
    const char* const profileTooLargeText = "Your Tesmar profile is too large for Lumora to keep on this computer.";
    const char* const noServiceText = "This build of Lumora has no sign-in service.";
    const char* const signInPath = "/dashboard/plugin/signin";

    // Builds a JSON object from name and value pairs. The returned var holds the reference that
    // keeps the DynamicObject alive, so nobody deletes it by hand, and a call may be nested as a
    // value to get an object within an object.
    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
    {
        auto* o = new juce::DynamicObject();
        for (const auto& [name, value] : members)
            o->setProperty (name, value);
        return juce::var (o);
    }

    juce::String bearer (const juce::String& token)
    {
        return "Authorization: Bearer " + token;
    }

    // A token the answer names; empty, as if it named none, when it holds a control character:
    // it could never go into a header line, so a session keeping it could make no request again.
    juce::String tokenOf (const juce::var& value)
    {
        const auto token = jsonText (value);
        return hasControlCharacter (token) ? juce::String() : token;
    }

    // Compares beginnings because the service may add detail after the code: "TOKEN_EXPIRED :
    // details" still counts. A match makes signInWithFirebase report 401, on which checkSession
    // ends the session, so a prefix added here signs users out.
    bool beginsWithRefusal (const juce::String& message)
    {
        for (const char* prefix : { "TOKEN_EXPIRED", "USER_DISABLED", "USER_NOT_FOUND", "INVALID_REFRESH_TOKEN",
                                    "INVALID_GRANT_TYPE", "MISSING_REFRESH_TOKEN" })
            if (message.startsWith (prefix))
                return true;
        return false;
    }
} // namespace

AccountService::AccountService() : juce::Thread ("Lumora account")
{
    TokenStore::removeStaleCopies();
    setSession (TokenStore::load());
    // The stored entries are in force from the start, before any request.
    applyConfig (RemoteConfig::parseStoredEntries (settings->getString (StoredKeys::key (SettingsKeys::remoteConfig), {})));
    // The baseline for store() and syncFromStore: only a stored session that differs from this one
    // counts as news from another process.
    lastKnownStore = session;
    // The first timed check comes a day after the start; the first opening of an editor asks for
    // one earlier.
    nextSessionCheck = ServiceClock::now() + dayMs;
    recompute();
    // Last, because run() reads the session, the configuration and the check time set above, which
    // were written without the lock while no other thread of the service existed.
    startThread (juce::Thread::Priority::low);
}

AccountService::~AccountService()
{
    // The receiver goes first: its callback reaches into this service.
    takeReceiver().reset();
    // Requests of the thread watch threadShouldExit, so this returns within a poll.
    stopThread (stopTimeoutMs);
}

// Hands the receiver out under the lock and leaves its destruction to the caller, once the lock is
// free again. startSignIn, cancelSignIn, failSignIn and completeSignIn follow the same order of
// moving out first and resetting later.
std::unique_ptr<LoopbackReceiver> AccountService::takeReceiver()
{
    const juce::ScopedLock sl (lock);
    return std::move (receiver);
}

// Builds a client whose requests give up once `cancelled` returns true. With an attempt number
// they also end when that attempt does: a client made for attempt 3 stops as soon as cancelSignIn
// has moved the counter to 4. A negative number ties it to the thread's end alone.
CloudClient AccountService::client (int forAttempt) const
{
    CloudClient::Limits limits;
    limits.cancelled = [this, forAttempt] { return threadShouldExit() || (forAttempt >= 0 && attempt.load() != forAttempt); };
    return CloudClient (limits);
}

void AccountService::track (const juce::String& name, const juce::NamedValueSet& properties)
{
    analytics->track (name, properties);
}

// ---- readers -----------------------------------------------------------------------------------

AccountService::Snapshot AccountService::snapshot() const
{
    // One lock over the whole copy, so that session, phase, link and message belong to the same
    // moment. The check times, the retry count and the configuration's progress are also written
    // outside this lock, so they may already be a step ahead of the rest.
    const juce::ScopedLock sl (lock);
    Snapshot s;
    s.status = status;
    s.offline = offline;
    s.userName = session.userName;
    s.userId = session.userId;
    s.signInPhase = signInPhase;
    s.signInUrl = signInUrl;
    s.message = message;
    s.sessionVersion = sessionVersion;
    s.nextSessionCheck = nextSessionCheck;
    s.lastSessionCheck = lastSessionCheck;
    s.sessionRetries = sessionRetries;
    // Only the presence of the tokens goes into the snapshot, not their text.
    s.hasRefreshToken = session.firebaseRefreshToken.isNotEmpty();
    s.hasTesmarToken = session.tesmarToken.isNotEmpty();
    s.checksDone = checksDone.load();
    s.configDone = configDone.load();
    s.configAttempts = configAttempts.load();
    s.configSteps = configSteps;
    s.nextConfigFetch = nextConfigFetch;
    s.signOutUnsaved = unsavedSignOut.has_value();
    return s;
}

// This reader and those below return copies made under the lock, since another thread may replace
// the session or the configuration right afterwards. Two calls in a row can therefore see two
// states; fields that must fit together, such as phase and message, are better read from one
// snapshot().
int AccountService::getStatus() const
{
    const juce::ScopedLock sl (lock);
    return status;
}

bool AccountService::isOffline() const
{
    const juce::ScopedLock sl (lock);
    return offline;
}

juce::String AccountService::getUserName() const
{
    const juce::ScopedLock sl (lock);
    return session.userName;
}

juce::String AccountService::getUserId() const
{
    const juce::ScopedLock sl (lock);
    return session.userId;
}

int AccountService::getSignInPhase() const
{
    const juce::ScopedLock sl (lock);
    return signInPhase;
}

juce::String AccountService::getSignInUrl() const
{
    const juce::ScopedLock sl (lock);
    return signInUrl;
}

juce::String AccountService::getMessage() const
{
    const juce::ScopedLock sl (lock);
    return message;
}

juce::String AccountService::getTesmarToken() const
{
    const juce::ScopedLock sl (lock);
    return session.tesmarToken;
}

juce::String AccountService::getBrevantUrl() const
{
    const juce::ScopedLock sl (lock);
    return brevantUrl;
}

juce::String AccountService::getAccountUrl() const
{
    const juce::ScopedLock sl (lock);
    return accountUrl;
}

juce::String AccountService::getAppUrl() const
{
    const juce::ScopedLock sl (lock);
    return appUrl;
}

juce::Array<FooterMessage> AccountService::getFooterMessages() const
{
    const juce::ScopedLock sl (lock);
    return footerMessages;
}

// ---- operations of other parts -----------------------------------------------------------------

juce::String AccountService::makeState()
{
    unsigned char bytes[16] {};
    if (! Platform::randomBytes (bytes, sizeof bytes))
    {
        juce::Random r;
        for (auto& b : bytes)
            b = static_cast<unsigned char> (r.nextInt (256));
    }
    // Group size 0 leaves out the spaces between bytes, so 16 bytes become 32 hex digits, which
    // can stand in a query without escaping.
    return juce::String::toHexString (bytes, sizeof bytes, 0).toLowerCase();
}

// The callback address holds colons and slashes and has to be encoded to stand as a query value;
// `state` comes from makeState as plain hex and is appended as it is.
juce::String AccountService::signInAddress (const juce::String& cloudBase, int port, const juce::String& state)
{
    return cloudBase + signInPath + "?redirect_uri="
           + percentEncode ("http://127.0.0.1:" + juce::String (port) + "/callback") + "&state=" + state;
}

// Returns the address for the browser, or an empty string when no sign-in could start, with the
// reason in `message`. The new attempt number comes first, so that whatever the previous attempt
// still has under way is cancelled or dropped before the new receiver exists.
juce::String AccountService::startSignIn()
{
    int thisAttempt = 0;
    std::unique_ptr<LoopbackReceiver> old;
    {
        const juce::ScopedLock sl (lock);
        old = std::move (receiver);
        thisAttempt = ++attempt;
    }
    old.reset(); // outside the lock: its callback takes the lock

    // A build without a cloud address has no sign-in page: nothing to open, nothing to wait for.
    if (! Platform::isOpenableWebLink (CloudEnvironment::get().cloudUrl + signInPath))
    {
        failSignIn (noServiceText, "browser_error", thisAttempt);
        return {};
    }

    const auto state = makeState();
    // The callback only leaves the result with its attempt number and wakes the thread; run()
    // picks it up and completeSignIn does the requests. The number is captured by value, so a late
    // answer still carries the attempt it was meant for.
    auto fresh = std::make_unique<LoopbackReceiver> (state, [this, thisAttempt] (const LoopbackReceiver::Result& r) {
        {
            const juce::ScopedLock sl (lock);
            pendingResult = r;
            pendingAttempt = thisAttempt;
        }
        notify();
    });

    // The port is known only after listen() succeeded and is needed for the address, hence the
    // order. The receiver's thread must run before the address is handed out, or the browser's
    // answer could find nobody there.
    if (! fresh->listen() || fresh->getPort() <= 0 || ! fresh->startThread())
    {
        {
            const juce::ScopedLock sl (lock);
            signInPhase = failed;
            signInUrl = {};
            message = listenFailedText;
        }
        track ("sign_in_failed", { { "reason", "listen_failed" } });
        sendChangeMessage();
        fresh.reset();
        return {};
    }

    const auto address = signInAddress (CloudEnvironment::get().cloudUrl, fresh->getPort(), state);
    {
        const juce::ScopedLock sl (lock);
        old = std::move (receiver); // another start raced this one: its receiver goes
        receiver = std::move (fresh);
        // A result still waiting here belongs to an earlier attempt, as this one's address has not
        // been handed out yet.
        pendingResult.reset();
        signInPhase = waiting;
        signInUrl = address;
        message = {};
        // run() compares the deadline only while the phase is `waiting`, so a completion that has
        // begun cannot time out.
        signInDeadline = ServiceClock::now() + signInWaitMs;
    }
    old.reset();
    sendChangeMessage();
    return address;
}

// Ends the attempt whatever its stage: the raised number stops the requests of a completion under
// way and makes its result worthless. With `broadcast` false the phase changes without a message
// to the listeners.
void AccountService::cancelSignIn (bool broadcast)
{
    std::unique_ptr<LoopbackReceiver> old;
    {
        const juce::ScopedLock sl (lock);
        old = std::move (receiver);
        ++attempt;
    }
    old.reset();
    {
        // A second locked stretch, after the receiver is gone: its callback could otherwise store
        // a result after the clearing and leave it behind for the next pass.
        const juce::ScopedLock sl (lock);
        signInPhase = idle;
        signInUrl = {};
        message = {};
        pendingResult.reset();
    }
    if (broadcast)
        sendChangeMessage();
}

// Signs out in memory and then in the store, both under the store lock. `text` is the reason to
// show; an empty one means a quiet sign-out. Returns whether the store is free of the session; if
// not, the sign-out still holds in this process and syncFromStore keeps trying to write it.
bool AccountService::endSession (const juce::String& text)
{
    bool stored = false;
    TokenStore::withStoreLock ([&] {
        {
            const juce::ScopedLock sl (lock);
            setSession ({});
            // Makes the copy of a session check under way stale, so its commit cannot bring the
            // ended session back.
            ++sessionVersion;
            offline = false;
            if (signInPhase == completing)
            {
                // The completion under way belongs to the session that just ended: it commits
                // nothing and sends nothing.
                ++attempt;
                signInPhase = text.isNotEmpty() ? failed : idle;
                signInUrl = {};
                message = text;
            }
            else if (text.isNotEmpty() && (signInPhase == idle || signInPhase == failed))
            {
                signInPhase = failed;
                signInUrl = {};
                message = text;
            }
            // While waiting for the browser the attempt goes on: phase, link and message stay.
        }
        const StoredSession empty;
        // Read before the write, because after a failed write this is the record of which session
        // was ended; retryUnsavedSignOut overwrites only that one.
        const auto before = TokenStore::read();
        // A failed write still counts as stored when the store held no signed-in session anyway. A
        // store that could not be read gives no such assurance.
        stored = TokenStore::save (empty) || (before.has_value() && ! before->isSignedIn());
        const juce::ScopedLock sl (lock);
        if (stored)
        {
            lastKnownStore = empty;
            unsavedSignOut.reset();
        }
        else
        {
            // The store still holds the session: it is not taken back from there, and the empty
            // one is written at every store sync until it goes in.
            unsavedSignOut = before.value_or (lastKnownStore.value_or (StoredSession {}));
        }
    });
    recompute();
    // recompute reports only a changed status, but phase and message may have changed alone.
    sendChangeMessage();
    return stored;
}

void AccountService::requestSessionCheck()
{
    // Set before notify(), so that the woken thread finds it. Several requests before the next
    // pass merge into one check.
    renewRequested = true;
    notify();
}

void AccountService::noteEditorOpened()
{
    // exchange lets only the first call through; later openings ask for nothing. The flag also
    // opens the way to the configuration fetch in run().
    if (! editorOpened.exchange (true))
        requestSessionCheck();
}

// ---- the session -------------------------------------------------------------------------------

bool AccountService::commit (const StoredSession& s, int version, bool adoptNewer)
{
    // Attempt -1 belongs to no sign-in, so phase and message stay as they are. A stale copy and a
    // failed write both come back as false.
    return store (s, version, adoptNewer, -1) == Stored::committed;
}

// Writes `s` to the store and makes it the session, provided the session still has the version
// under which the caller made its copy. If a check copies version 4 and a sign-out raises it to 5
// meanwhile, the call with 4 returns `stale` and the user stays signed out. With `adoptNewer` a
// session another process stored since takes the place of `s`.
AccountService::Stored AccountService::store (const StoredSession& s, int version, bool adoptNewer, int forAttempt)
{
    bool committed = false, adopted = false, unwritable = false;
    // Held from the read to the write, so that no other holder of the store lock can write in
    // between. `lock` is taken only inside it and for short stretches, as in endSession; the
    // opposite order anywhere could deadlock.
    TokenStore::withStoreLock ([&] {
        {
            const juce::ScopedLock sl (lock);
            if (version != sessionVersion)
                return;
        }
        if (adoptNewer)
        {
            // Another process's sign-out (or sign-in) since our last look wins over a copy that
            // was made before it.
            const auto stored = TokenStore::read();
            const juce::ScopedLock sl (lock);
            // Compared with what the store held last, not with the session: `s` may differ from
            // the store simply because its token was renewed. Without a readable store or a
            // baseline there is no sign of news, and the write goes ahead.
            if (stored.has_value() && lastKnownStore.has_value() && *stored != *lastKnownStore)
            {
                lastKnownStore = *stored;
                // When the session already equals the stored one, the version stays and copies
                // made under it remain valid.
                if (*stored != session)
                {
                    setSession (*stored);
                    ++sessionVersion;
                }
                adopted = true;
                return;
            }
        }
        {
            // Checked again because the lock was free during the read, and both numbers can move
            // without the store lock: startSignIn and cancelSignIn raise the attempt.
            const juce::ScopedLock sl (lock);
            if (version != sessionVersion || (forAttempt >= 0 && forAttempt != attempt.load()))
                return;
        }
        // A session the store did not take is not this process's either: the next sync would
        // take the stored one back.
        if (! TokenStore::save (s))
        {
            unwritable = true;
            return;
        }
        // The store holds it now (nothing else here writes it while the store is locked), so the
        // session, its status and a completed sign-in's phase change together, after the write:
        // a view never sees the attempt ended with the old session, nor a status the store does
        // not hold yet.
        const juce::ScopedLock sl (lock);
        // An attempt cancelled during the write no longer owns the phase, so that stays as the
        // cancel left it, while the session, already in the store, still comes into force.
        if (forAttempt >= 0 && forAttempt == attempt.load())
        {
            signInPhase = idle;
            signInUrl = {};
            message = {};
            offline = false;
            sessionRetries = 0;
            nextSessionCheck = ServiceClock::now() + dayMs;
        }
        setSession (s);
        lastKnownStore = s;
        unsavedSignOut.reset();
        committed = true;
        changedWhileLocked();
    });
    if (committed || adopted)
        recompute();
    // Whatever returned early without a failed write is `stale`, the adoption of another process's
    // session included.
    return committed ? Stored::committed : unwritable ? Stored::unwritable : Stored::stale;
}

// Takes over what other processes stored. run() calls it at intervals and checkSession before its
// requests, so that a check starts from the latest token.
void AccountService::syncFromStore()
{
    // Noted before anything can fail, so a store that cannot be read waits a full interval too
    // instead of being tried in every pass.
    lastStoreSync = ServiceClock::now();
    // Goes before the read: if the empty session gets in now, the read below already finds it.
    retryUnsavedSignOut();
    const auto loaded = TokenStore::read();
    // A store that cannot be read says nothing about the session: it is kept.
    if (! loaded.has_value())
        return;
    bool changed = false;
    {
        const juce::ScopedLock sl (lock);
        if (unsavedSignOut.has_value())
        {
            // Still the session this process signed out of: no news. Anything else is another
            // writer's, newer than the sign-out.
            if (*loaded == *unsavedSignOut)
                return;
            unsavedSignOut.reset();
        }
        lastKnownStore = *loaded;
        if (*loaded != session)
        {
            setSession (*loaded);
            ++sessionVersion;
            changed = true;
        }
    }
    if (changed)
        recompute();
}

// Tries again to write the sign-out that endSession could not store. Comparison and write share
// one hold of the store lock, so a session another process puts there cannot slip between them. An
// unreadable store compares as different from the ended session and is left alone.
void AccountService::retryUnsavedSignOut()
{
    TokenStore::withStoreLock ([this] {
        std::optional<StoredSession> ended;
        {
            const juce::ScopedLock sl (lock);
            ended = unsavedSignOut;
        }
        // Only over the session that was signed out of: another writer's newer one stands.
        if (! ended.has_value() || TokenStore::read() != ended || ! TokenStore::save ({}))
            return;
        const juce::ScopedLock sl (lock);
        // The lock was free during the write, so the record goes only if it is still the one just
        // dealt with.
        if (unsavedSignOut == ended)
        {
            unsavedSignOut.reset();
            lastKnownStore = StoredSession {};
        }
    });
}

void AccountService::changedWhileLocked()
{
    // Queued before the lock is released, so whoever sees the new state can count on the message
    // being on its way (posting takes only the message queue's own lock).
    sendChangeMessage();
}

// Changes session and status together, so that the two cannot disagree. Callers hold `lock`,
// except the constructor, which runs before the thread; raising sessionVersion is left to them.
void AccountService::setSession (const StoredSession& s)
{
    session = s;
    status = session.isSignedIn() ? 1 : 0;
}

// Compares the status with the one last broadcast, not with its previous value. So it may be
// called at any time, as run() does in every pass, and listeners still hear of each difference
// once.
void AccountService::recompute()
{
    int newStatus = 0;
    bool changed = false;
    {
        const juce::ScopedLock sl (lock);
        newStatus = status;
        changed = newStatus != broadcastStatus;
        broadcastStatus = newStatus;
    }
    // The analytics lock only after ours is released.
    analytics->noteAccountStatus (newStatus);
    if (changed)
        sendChangeMessage();
}

int64_t AccountService::tokenExpiryMs (const juce::String& token)
{
    // The namespace picks the free function; without it the member would call itself.
    return Lumora::tokenExpiryMs (token);
}

// Turns the Firebase refresh token into an ID token and that into a Tesmar token. `s` changes only
// after both steps worked, so after a failure the caller's copy still holds its old tokens.
// `failing` then tells the causes apart: `failed` for the connection, 401 for a refused refresh
// token, or the cloud's own answer from the second step.
bool AccountService::signInWithFirebase (StoredSession& s, CloudResponse& failing, const CloudClient& http)
{
    const auto& env = CloudEnvironment::get();
    const auto form = percentEncode ("grant_type") + "=" + percentEncode ("refresh_token") + "&" + percentEncode ("refresh_token")
                      + "=" + percentEncode (s.firebaseRefreshToken);
    const auto exchange = http.send ("POST", env.secureTokenUrl + "/v1/token?key=" + env.apiKey, form,
                                     { "Content-Type: application/x-www-form-urlencoded" });
    if (! exchange.isOk())
    {
        // The error comes either as an object or as the first item of an array; both carry the
        // code in `message`.
        const auto errors = exchange.json["errors"];
        const auto error = errors.isArray() && errors.size() > 0 ? errors[0] : exchange.json["error"];
        const auto text = error["message"].isString() ? error["message"].toString() : juce::String();
        failing = {};
        // A 400 alone may mean a malformed request and must not sign anyone out. With
        // "TOKEN_EXPIRED" it becomes 401, which ends the session in checkSession; a 400 with an
        // unknown message, or a 500, becomes 0 and leads to a retry.
        failing.status = exchange.status == 400 && beginsWithRefusal (text) ? 401 : 0;
        failing.failed = exchange.failed;
        return false;
    }
    const auto idToken = tokenOf (exchange.json["id_token"]);
    // Read without tokenOf, which would turn a token with a control character into an empty one.
    // Empty is allowed here and keeps the old token, whereas an unusable token has to fail the
    // exchange.
    const auto refreshToken = jsonText (exchange.json["refresh_token"]);
    if (idToken.isEmpty() || hasControlCharacter (refreshToken))
    {
        failing = {};
        failing.failed = exchange.failed;
        return false;
    }

    const auto signin = http.postJson (env.cloudUrl + "/user/signin",
                                       object ({ { "type", "FIREBASE" }, { "token", idToken }, { "app_version", JucePlugin_VersionString } }));
    const auto token = tokenOf (signin.json["token"]);
    if (! signin.isOk() || token.isEmpty())
    {
        failing = signin;
        return false;
    }
    // An exchange that names no new refresh token leaves the one that worked.
    if (refreshToken.isNotEmpty())
        s.firebaseRefreshToken = refreshToken;
    s.tesmarToken = token;
    s.userId = jsonText (signin.json["user_id"]);
    s.userName = jsonText (signin.json["username"]);
    return true;
}

// Reports whether the profile could be fetched. An answer without a name leaves the name known so
// far.
bool AccountService::readProfile (StoredSession& s, const CloudResponse& response)
{
    if (! response.isOk())
        return false;
    if (const auto name = jsonText (response.json["username"]); name.isNotEmpty())
        s.userName = name;
    return true;
}

// Replaces the Tesmar token once less than renewBeforeMs of its life is left. A failure is not
// reported: the old token stays, and in checkSession the profile request that follows shows
// whether the server still takes it.
void AccountService::renewIfDue (StoredSession& s, const CloudClient& http)
{
    if (tokenExpiryMs (s.tesmarToken) - ServiceClock::now() >= renewBeforeMs)
        return;
    const auto r = http.postJson (CloudEnvironment::get().cloudUrl + "/user/refresh_token", object ({ { "app_version", JucePlugin_VersionString } }),
                                  { bearer (s.tesmarToken) });
    if (const auto token = tokenOf (r.json["token"]); r.isOk() && token.isNotEmpty())
        s.tesmarToken = token;
}

// ---- sign-in -----------------------------------------------------------------------------------

void AccountService::failSignIn (const juce::String& text, const juce::String& reason, int failingAttempt)
{
    // An attempt ended meanwhile has nothing to report.
    if (failingAttempt != attempt.load())
        return;
    track ("sign_in_failed", { { "reason", reason } });
    std::unique_ptr<LoopbackReceiver> old;
    {
        // The attempt is compared again under the lock, since a new start may have come in while
        // the event was tracked; its phase and receiver must not be overwritten by the old
        // failure.
        const juce::ScopedLock sl (lock);
        if (failingAttempt != attempt.load())
            return;
        old = std::move (receiver);
        signInPhase = failed;
        signInUrl = {};
        message = text;
        changedWhileLocked();
    }
    old.reset();
}

// Runs on the service's thread with the browser's answer. A Firebase refresh token is exchanged
// for a session; otherwise the Tesmar token itself is tried out on the profile. The attempt is
// compared before the work, after the requests and again in store(), because the user can cancel
// or sign out at any point.
void AccountService::completeSignIn (const LoopbackReceiver::Result& result, int resultAttempt)
{
    if (result.error.isNotEmpty())
    {
        if (result.error == "access_denied")
            failSignIn ("Sign-in was cancelled in the browser.", "cancelled", resultAttempt);
        else
            failSignIn ("Sign-in didn't finish in the browser. Try again.", "browser_error", resultAttempt);
        return;
    }
    // A token with a line break (any control character) cannot even be sent: the browser's
    // answer is what failed, not the connection.
    if (hasControlCharacter (result.refreshToken) || hasControlCharacter (result.tesmarToken))
    {
        failSignIn ("Sign-in didn't finish in the browser. Try again.", "browser_error", resultAttempt);
        return;
    }

    {
        const juce::ScopedLock sl (lock);
        if (resultAttempt != attempt.load())
            return;
        // From here endSession treats the attempt as part of the session it ends, while in
        // `waiting` it lets the attempt go on.
        signInPhase = completing;
        changedWhileLocked();
    }

    const auto http = client (resultAttempt);
    const auto& env = CloudEnvironment::get();
    StoredSession fresh;
    CloudResponse failing;
    bool ok = false;
    if (result.refreshToken.isNotEmpty())
    {
        fresh.firebaseRefreshToken = result.refreshToken;
        ok = signInWithFirebase (fresh, failing, http);
        // The exchange has already proved the sign-in; the profile only supplies a better name, so
        // its failure is not one of the sign-in.
        if (ok)
            readProfile (fresh, http.get (env.cloudUrl + "/user/profile", { bearer (fresh.tesmarToken) }));
    }
    else
    {
        const auto profile = http.get (env.cloudUrl + "/user/profile", { bearer (result.tesmarToken) });
        const auto userId = jsonText (profile.json["user_id"]);
        // Here the profile is the only proof that the token works, and it must also name the user,
        // as no other answer does.
        ok = profile.isOk() && userId.isNotEmpty();
        if (ok)
        {
            fresh.tesmarToken = result.tesmarToken;
            fresh.userId = userId;
            readProfile (fresh, profile);
            renewIfDue (fresh, http);
        }
        else
        {
            failing = profile;
        }
    }

    if (! ok)
    {
        // The connection is looked at first: without an answer the status says nothing about the
        // account.
        if (failing.failed)
            failSignIn ("Couldn't reach Tesmar. Check your connection and try again.", "network", resultAttempt);
        else if (failing.status == 403)
            failSignIn ("Finish creating your Tesmar account in the browser, then sign in again.", "needs_signup", resultAttempt);
        else
            failSignIn ("Tesmar didn't accept that sign-in. Try again.", "rejected", resultAttempt);
        return;
    }
    // Set before the size test, so that the test sees the session exactly as it will be written.
    fresh.signedInAt = ServiceClock::now();
    // A store the next start could not read would report a sign-in that does not last.
    if (TokenStore::tooLarge (fresh))
    {
        failSignIn (profileTooLargeText, "profile_too_large", resultAttempt);
        return;
    }

    std::unique_ptr<LoopbackReceiver> old;
    // store() gets the version raised below. A sign-out between the two raises it once more, and
    // the new session is then refused as stale.
    int version = 0;
    {
        const juce::ScopedLock sl (lock);
        if (resultAttempt != attempt.load())
            return; // cancelled or signed out while completing
        old = std::move (receiver);
        // A check under way now commits nothing over the new session.
        version = ++sessionVersion;
    }
    old.reset();
    // The phase ends together with the session's change, unless the attempt ended meanwhile.
    const auto stored = store (fresh, version, false, resultAttempt);
    if (stored == Stored::unwritable)
        failSignIn (storeFailedText, "store_failed", resultAttempt);
    // A stale result ends silently: whatever overtook it has already set the phase.
    if (stored != Stored::committed)
        return;

    track ("sign_in_complete", { { "method", fresh.firebaseRefreshToken.isNotEmpty() ? "firebase" : "vevavoraz" } });
    sendChangeMessage();
}

// ---- the session check -------------------------------------------------------------------------

void AccountService::checkSession()
{
    lastSessionCheck = ServiceClock::now();
    syncFromStore();
    // The requests work on a copy, so the lock is not held while the network is slow. `version`
    // tells at the end whether the session is still the one that was copied.
    StoredSession copy;
    int version = 0;
    {
        const juce::ScopedLock sl (lock);
        copy = session;
        version = sessionVersion;
    }
    if (! copy.isSignedIn())
        return;

    const auto http = client();
    const auto& env = CloudEnvironment::get();
    renewIfDue (copy, http);
    auto profile = http.get (env.cloudUrl + "/user/profile", { bearer (copy.tesmarToken) });
    // A request cut short by the thread's end says nothing about the session, so it must neither
    // end it nor count as a failed try.
    if (threadShouldExit())
        return;

    bool ending = false;
    // The server no longer takes the token. Without a refresh token that is final; with one, a new
    // token is fetched and the profile asked for again. Only a clear refusal of the exchange, 401
    // or 403, ends the session. Other failures take the profile's place and go through the retry
    // branch below, as does a second 401.
    if (profile.status == 401)
    {
        if (copy.firebaseRefreshToken.isEmpty())
        {
            ending = true;
        }
        else
        {
            CloudResponse exchange;
            if (signInWithFirebase (copy, exchange, http))
                profile = http.get (env.cloudUrl + "/user/profile", { bearer (copy.tesmarToken) });
            else if ((exchange.status == 401 || exchange.status == 403) && ! exchange.failed)
                ending = true;
            else
                profile = exchange;
        }
    }
    if (threadShouldExit())
        return;

    if (ending)
    {
        bool current = false;
        {
            // A sign-in or sign-out during the requests has raised the version; the refusal then
            // concerned the old session and must not end the new one.
            const juce::ScopedLock sl (lock);
            current = sessionVersion == version;
        }
        if (current)
            endSession (copy.firebaseRefreshToken.isNotEmpty() ? juce::String() : juce::String (expiredText));
        return;
    }

    if (readProfile (copy, profile))
    {
        {
            const juce::ScopedLock sl (lock);
            offline = false;
        }
        commit (copy, version, true);
        sessionRetries = 0;
        nextSessionCheck = ServiceClock::now() + dayMs;
    }
    else
    {
        // The copy may hold a renewed token.
        commit (copy, version, true);
        {
            const juce::ScopedLock sl (lock);
            // Only a missing connection counts as offline; a server that answers with an error
            // does not.
            offline = profile.failed;
        }
        // The wait doubles with each failure in a row: try 1 gives 30 s, try 2 gives 60 s, try 7
        // gives 30 << 6 = 1920 s, and try 8 gives 3840 s, cut to 3600. Holding the count at 8
        // keeps the shift small however long the failures last.
        sessionRetries = std::min (sessionRetries.load() + 1, 8);
        const int64_t seconds = std::min<int64_t> (30LL << (sessionRetries.load() - 1), 3600);
        nextSessionCheck = ServiceClock::now() + seconds * 1000;
    }
    sendChangeMessage();
}

// ---- remote configuration ---------------------------------------------------------------------

void AccountService::applyConfig (const juce::var& entries)
{
    // Interpreted before the lock is taken; the results then replace the old ones in one go, so
    // readers wait only for the assignments.
    auto applied = RemoteConfig::interpret (entries);
    const juce::ScopedLock sl (lock);
    footerMessages = std::move (applied.footerMessages);
    brevantUrl = applied.brevantUrl;
    accountUrl = applied.accountUrl;
    appUrl = applied.appUrl;
}

// Fetches the remote configuration in up to three steps: get a valid installation token, by
// refresh or by a new registration, ask for the entries, then store and apply them. `configDone`
// stops run() from calling again; only a missing connection leaves it false. The steps taken are
// published for snapshot() on finishing.
void AccountService::fetchConfig()
{
    const auto& env = CloudEnvironment::get();
    const auto now = ServiceClock::now();
    juce::StringArray steps;
    auto finishSteps = [&] {
        const juce::ScopedLock sl (lock);
        configSteps = steps;
    };

    // A fetch time after now (the clock was set back, or written under a wrong one) counts as none.
    auto fetchedAt = settings->getString (StoredKeys::key (SettingsKeys::remoteConfigFetchedAt), {}).getLargeIntValue();
    if (fetchedAt > now)
        fetchedAt = 0;
    // A missing time reads as 0, which makes the difference large and leads to a fetch.
    if (now - fetchedAt < RemoteConfig::refetchAfterMs)
    {
        configDone = true;
        steps.add ("skipped");
        finishSteps();
        return;
    }

    auto record = RemoteConfig::Installation::fromJson (settings->getString (StoredKeys::key (SettingsKeys::firebaseInstallation), {}));
    const auto http = client();
    const auto keyLine = "x-goog-api-key: " + env.apiKey;
    const auto installations = env.installationsUrl + "/v1/projects/" + env.projectId + "/installations";
    CloudResponse failing;
    bool ok = false, haveToken = false;

    if (record.fid.isNotEmpty())
    {
        // The margin keeps a token from running out between this test and the request that uses
        // it.
        if (record.authTokenExpiresAt - now > RemoteConfig::authTokenMarginMs)
        {
            haveToken = true;
        }
        else
        {
            steps.add ("refresh");
            const auto body = object ({ { "installation", object ({ { "sdkVersion", RemoteConfig::sdkVersion }, { "appId", env.appId } }) } });
            const auto r = http.postJson (installations + "/" + record.fid + "/authTokens:generate", body,
                                          { keyLine, "Authorization: FIS_v2 " + record.refreshToken });
            const auto token = jsonText (r.json["token"]);
            if (r.isOk() && token.isNotEmpty())
            {
                record.authToken = token;
                record.authTokenExpiresAt = RemoteConfig::expiryFrom (r.json["expiresIn"], ServiceClock::now());
                haveToken = true;
            }
            else if (r.failed)
            {
                // Kept only for a missing connection, which blocks the registration below and so
                // saves the record for the next try. A refused refresh leaves `failing` untouched
                // and leads to a new registration.
                failing = r;
            }
        }
    }

    if (! haveToken && ! failing.failed)
    {
        // A new installation: the old record is gone whatever happens next.
        steps.add ("register");
        record = {};
        const auto body = object ({ { "fid", RemoteConfig::makeFid() }, { "authVersion", "FIS_v2" }, { "appId", env.appId },
                                    { "sdkVersion", RemoteConfig::sdkVersion } });
        const auto r = http.postJson (installations, body, { keyLine });
        if (r.isOk())
        {
            // The identifier in the answer counts, not the one proposed in the request.
            record.fid = jsonText (r.json["fid"]);
            record.refreshToken = jsonText (r.json["refreshToken"]);
            record.authToken = jsonText (r.json["authToken"]["token"]);
            record.authTokenExpiresAt = RemoteConfig::expiryFrom (r.json["authToken"]["expiresIn"], ServiceClock::now());
            haveToken = record.fid.isNotEmpty() && record.authToken.isNotEmpty();
        }
        if (! haveToken)
            failing = r;
    }

    juce::var entries;
    if (haveToken)
    {
        steps.add ("fetch");
        const auto body = object ({ { "sdk_version", "0.6.0" }, { "app_instance_id", record.fid }, { "app_instance_id_token", record.authToken },
                                    { "app_id", env.appId }, { "language_code", SystemInfo::requestLanguage() } });
        const auto r = http.postJson (env.remoteConfigUrl + "/v1/projects/" + env.projectId + "/namespaces/firebase:fetch?key=" + env.apiKey, body);
        // Entries larger than the settings may hold count as a refusal.
        entries = r.isOk() ? RemoteConfig::entriesToKeep (r.json["entries"]) : juce::var();
        // Void stands for a refused request as well as for entries too large to keep. In the
        // second case `failing` is an answered request, so the fetch ends as refused and is not
        // repeated in this process.
        ok = ! entries.isVoid();
        if (! ok)
            failing = r;
    }

    // Stored in every case, even when the thread is ending: a record just registered would
    // otherwise be lost and the next process would register again.
    settings->setString (StoredKeys::key (SettingsKeys::firebaseInstallation), record.toJson());
    if (threadShouldExit())
        return;
    if (! ok)
    {
        // Refused: no further attempt in this process. No connection: another one in a minute.
        configDone = ! failing.failed;
        nextConfigFetch = ServiceClock::now() + RemoteConfig::retryAfterMs;
        steps.add (failing.failed ? "no connection" : "refused");
        finishSteps();
        return;
    }
    configDone = true;
    // The entries go in before their time: a fresh time beside old entries could hold back the
    // next fetch if the process ended in between.
    settings->setString (StoredKeys::key (SettingsKeys::remoteConfig), CloudClient::toJsonText (entries));
    settings->setString (StoredKeys::key (SettingsKeys::remoteConfigFetchedAt), juce::String (ServiceClock::now()));
    applyConfig (entries);
    finishSteps();
    sendChangeMessage();
}

// ---- the thread --------------------------------------------------------------------------------

void AccountService::run()
{
    while (! threadShouldExit())
    {
        if (ServiceClock::now() - lastStoreSync > storeSyncMs)
            syncFromStore();

        std::optional<LoopbackReceiver::Result> result;
        int resultAttempt = 0, currentAttempt = 0;
        bool timedOut = false, signedIn = false;
        {
            // Takes everything the pass decides on in one look. The swap empties pendingResult, so
            // each result is handled once.
            const juce::ScopedLock sl (lock);
            std::swap (result, pendingResult);
            resultAttempt = pendingAttempt;
            currentAttempt = attempt.load();
            timedOut = signInPhase == waiting && signInDeadline < ServiceClock::now();
            signedIn = session.isSignedIn();
        }

        // A result goes before the timeout, so an answer that arrives just as the deadline passes
        // is still used. One from an earlier attempt is dropped inside by its number.
        if (result.has_value())
            completeSignIn (*result, resultAttempt);
        else if (timedOut)
            failSignIn ("Sign-in timed out. Try again.", "timeout", currentAttempt);

        if (threadShouldExit())
            break;

        // Nothing is fetched until an editor has been opened; after a failed connection
        // nextConfigFetch spaces out the tries.
        if (editorOpened.load() && ! configDone.load() && ServiceClock::now() >= nextConfigFetch)
        {
            fetchConfig();
            ++configAttempts;
        }

        // A request made while signed out waits for the first pass after a sign-in.
        if (signedIn && (renewRequested.exchange (false) || ServiceClock::now() >= nextSessionCheck))
        {
            checkSession();
            ++checksDone;
        }

        recompute();
        // notify() cuts the wait short, so a browser result or a requested check need not wait for
        // the next regular pass.
        wait (passMs);
    }
}
} // namespace Lumora
