#pragma once
// Remote configuration: the footer messages and the three web links fetched from the identity
// service's remote-configuration endpoint, and the installation record used to call it. The
// account service runs the fetch on its thread; what is here reads and checks the answers.
//
// Everything from the network is treated as outside input: the messages' JSON text and the stored
// entries are parsed behind the nesting guard, and a link or a message's address is kept only when
// the desktop opener would accept it (https with a host; loopback http only with the mock cloud).
#include <cstdint>

#include <juce_core/juce_core.h>

namespace Lumora
{
struct FooterMessage
{
    juce::String id;
    juce::String text;
    juce::String link_text;
    juce::String url;

    bool operator== (const FooterMessage&) const = default;
};

namespace RemoteConfig
{
    inline constexpr int64_t refetchAfterMs = 43200000; // 12 hours
    inline constexpr int64_t authTokenMarginMs = 3600000;
    inline constexpr int64_t retryAfterMs = 60000;
    inline constexpr const char* sdkVersion = "w:0.6.13";

    // What the entries give the account service.
    struct Applied
    {
        juce::Array<FooterMessage> footerMessages;
        juce::String brevantUrl;
        juce::String accountUrl;
        juce::String appUrl;
    };

    // The entries (an object of entry name → text; anything else counts as no entries) applied
    // over the defaults: the desktop application's page and the family's site from the
    // deployment, the cloud's "/dashboard/profile" for the account.
    Applied interpret (const juce::var& entries);

    // What of the fetched entries is kept (stored and applied): the entries the plug-in reads,
    // those that are text. Void when they take more than maxKeptBytes as one-line JSON: the
    // settings file holds them and every start reads them.
    juce::var entriesToKeep (const juce::var& entries);
    inline constexpr int maxKeptBytes = 64 * 1024;

    // The stored "remote_config" text as entries: what entriesToKeep keeps of it, else void.
    juce::var parseStoredEntries (const juce::String& text);

    // now + the seconds in the value's text once trailing "s" characters are gone, to the
    // millisecond ("3600s" and 3600 read the same; "3600.5s" is 3,600,500 ms).
    int64_t expiryFrom (const juce::var& value, int64_t now);

    // An installation identifier: 17 random bytes, the first one 0x70 | its low four bits,
    // Base64 with "-" and "_", the first 22 characters.
    juce::String makeFid();
    juce::String fidFromBytes (const unsigned char (&bytes)[17]);

    struct Installation
    {
        juce::String fid;
        juce::String refreshToken;
        juce::String authToken;
        int64_t authTokenExpiresAt = 0;

        // One-line JSON with "fid", "refresh_token", "auth_token", "auth_token_expires_at" in order.
        juce::String toJson() const;
        static Installation fromJson (const juce::String& text);
    };
} // namespace RemoteConfig
} // namespace Lumora
