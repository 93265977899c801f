#pragma once
// The signed-in session, kept between runs and shared by the processes of one host program: in an
// owner-only keychain stand-in (one item file per account) or, when LUMORA_TOKEN_STORE_FILE names
// a file, in that file. Every write goes to a new 0600 temporary file that is renamed over the
// target, so no reader ever sees a partial or more widely readable store.
#include <cstdint>
#include <functional>
#include <optional>

#include <juce_core/juce_core.h>

namespace Lumora
{
struct StoredSession
{
    juce::String firebaseRefreshToken;
    juce::String tesmarToken;
    juce::String userId;
    juce::String userName;
    int64_t signedInAt = 0;

    // Signed in while either token is there.
    bool isSignedIn() const { return firebaseRefreshToken.isNotEmpty() || tesmarToken.isNotEmpty(); }
    bool operator== (const StoredSession&) const = default;
};

namespace TokenStore
{
    // The session in the store. A missing store, or one whose content is empty or not a JSON
    // object, gives the default session; nothing (std::nullopt) means a store exists but could
    // not be read at all, which is no reason to sign anyone out.
    std::optional<StoredSession> read();
    // read(), with an unreadable store counting as signed out.
    StoredSession load();
    // The most a store holds: read() takes a larger one for no session, so none is written.
    inline constexpr size_t maxStoreBytes = 1 << 20;

    // Writes the session; false when it could not be written, or would be larger than
    // maxStoreBytes. The empty session (a sign-out) that cannot be written ends the stored one
    // anyway: the store is emptied in place, or removed, which needs no free space.
    bool save (const StoredSession& session);
    // True when the session's store would be larger than maxStoreBytes (a profile's fields can be
    // any length).
    bool tooLarge (const StoredSession& session);

    // Removes the temporary copies of the store that writes killed midway left (each may hold a
    // token); a sign-out and the account service's start call it.
    void removeStaleCopies();

    // Runs the action while holding the store's lock between processes (and threads).
    void withStoreLock (const std::function<void()>& action);

    // The one-line JSON of the five keys in order, and its reading.
    juce::String toStoredForm (const StoredSession& session);
    StoredSession fromStoredForm (const juce::String& text);

    // The keychain stand-in: the account of the item ("session/" + host id, + "/" + tag when the
    // tag is not empty), its label, its folder and its file.
    juce::String accountName (const juce::String& hostId, const juce::String& storageTag);
    juce::String itemLabel (const juce::String& hostId);
    juce::File keychainFolder();
    juce::File itemFile (const juce::String& account);

    // The file LUMORA_TOKEN_STORE_FILE names, or none when unset or empty.
    juce::File overrideFile();

    inline constexpr const char* service = "com.ostrelworks.TesmarLumora";
} // namespace TokenStore
} // namespace Lumora
