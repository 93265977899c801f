/*
 * Turns remote-configuration entries into footer messages and web links, and reads and writes the
 * installation record. Fetched entries pass through entriesToKeep, and stored text comes back
 * through parseStoredEntries, which applies the same filter, so interpret gets the same shape from
 * either. interpret falls back entry by entry: one refused link leaves the others in force.
 * Nothing is held here between calls.
 */
#include "RemoteConfig.h"

#include <cmath>

#include "CloudEnvironment.h"
#include "JsonGuard.h"
#include "LumoraDeployment.h"
#include "Platform.h"
#include "TextCoding.h"

namespace Lumora::RemoteConfig
{
namespace
{
    // The entries the plug-in reads.
    constexpr const char* footerMessagesEntry = "lumora_footer_messages";
    constexpr const char* brevantUrlEntry = "lumora_brevant_url";
    constexpr const char* accountUrlEntry = "lumora_account_url";
    constexpr const char* appUrlEntry = "lumora_app_url";

    // A number, boolean or object gives empty text, not its printed form, so a wrongly typed entry
    // is treated like a missing one.
    juce::String textOf (const juce::var& v)
    {
        return v.isString() ? v.toString() : juce::String();
    }

    // An entry's link when the opener would take it, else the default.
    juce::String linkOr (const juce::var& entries, const char* name, const juce::String& fallback)
    {
        const auto link = textOf (entries[name]).trim();
        return link.isNotEmpty() && Platform::isOpenableWebLink (link) ? link : fallback;
    }
} // namespace

Applied interpret (const juce::var& entries)
{
    // Anything but an object becomes void, whose lookups are void too, so each link below takes
    // its default.
    const auto object = entries.isObject() ? entries : juce::var();
    Applied a;
    const auto messages = parseJsonGuarded (textOf (object[footerMessagesEntry]));
    if (auto* list = messages.getArray())
    {
        for (const auto& m : *list)
        {
            // Every object gives a message, in order (anything else is no message); its fields
            // read as the answers' other text fields do (whole numbers as their digits). An address
            // the opener would refuse is dropped, the text stays.
            if (m.getDynamicObject() == nullptr)
                continue;
            FooterMessage f { jsonText (m["id"]), jsonText (m["text"]), jsonText (m["link_text"]), jsonText (m["url"]) };
            if (f.url.isNotEmpty() && ! Platform::isOpenableWebLink (f.url))
                f.url = {};
            a.footerMessages.add (f);
        }
    }
    a.brevantUrl = linkOr (object, brevantUrlEntry, Deployment::brevantUrl);
    a.accountUrl = linkOr (object, accountUrlEntry, CloudEnvironment::get().cloudUrl + "/dashboard/profile");
    a.appUrl = linkOr (object, appUrlEntry, Deployment::appUrl);
    return a;
}

juce::var entriesToKeep (const juce::var& entries)
{
    auto* kept = new juce::DynamicObject();
    // Takes its share of the object at once, so the object is freed on the void return below too.
    const juce::var result (kept);
    for (const char* name : { footerMessagesEntry, brevantUrlEntry, accountUrlEntry, appUrlEntry })
        if (const auto& value = entries[name]; value.isString())
            kept->setProperty (name, value);
    // Measured with names, quotes and escapes included. Over the limit all entries go, not just
    // the largest.
    if (juce::JSON::toString (result, true).getNumBytesAsUTF8() > static_cast<size_t> (maxKeptBytes))
        return {};
    return result;
}

juce::var parseStoredEntries (const juce::String& text)
{
    // The filter runs again here, so a file with other names or non-text values gives no more than
    // a fresh answer could.
    const auto entries = parseJsonGuarded (text);
    return entries.isObject() ? entriesToKeep (entries) : juce::var();
}

int64_t expiryFrom (const juce::var& value, int64_t now)
{
    // Going through text lets a number and a string share one path: 3600 and "3600s" both become
    // "3600".
    const auto text = value.toString().trim().trimCharactersAtEnd ("s");
    // A count of seconds, with a fraction to the millisecond ("3600.5s"; finer digits fall away);
    // anything else (or a count beyond any real date) expires now.
    const auto whole = text.upToFirstOccurrenceOf (".", false, false);
    const auto fraction = text.fromFirstOccurrenceOf (".", false, false);
    const bool hasPoint = text.containsChar ('.');
    // Digits only also refuses a sign, and "3600." fails for its empty fraction. At most 12 digits
    // keep the product below 10^15, well inside 64 bits.
    if (whole.isEmpty() || ! whole.containsOnly ("0123456789") || whole.length() > 12
        || (hasPoint && (fraction.isEmpty() || ! fraction.containsOnly ("0123456789"))))
        return now;
    // The fraction is cut or padded to three digits so that it reads as milliseconds: "5" becomes
    // 500, "1239" becomes 123, none becomes 000.
    return now + whole.getLargeIntValue() * 1000 + fraction.substring (0, 3).paddedRight ('0', 3).getLargeIntValue();
}

juce::String fidFromBytes (const unsigned char (&bytes)[17])
{
    unsigned char b[17];
    std::copy (std::begin (bytes), std::end (bytes), b);
    // The top four bits become 0111, so the first Base64 character is c, d, e or f.
    b[0] = static_cast<unsigned char> (0x70 | (b[0] & 0x0f));
    // 17 bytes are 136 bits and 22 characters carry 132, so the last byte's low four bits and the
    // padding fall away.
    return juce::Base64::toBase64 (b, sizeof b).replaceCharacter ('+', '-').replaceCharacter ('/', '_').substring (0, 22);
}

juce::String makeFid()
{
    unsigned char bytes[17] {};
    if (! Platform::randomBytes (bytes, sizeof bytes))
    {
        juce::Random r;
        for (auto& b : bytes)
            b = static_cast<unsigned char> (r.nextInt (256));
    }
    return fidFromBytes (bytes);
}

juce::String Installation::toJson() const
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("fid", fid);
    o->setProperty ("refresh_token", refreshToken);
    o->setProperty ("auth_token", authToken);
    o->setProperty ("auth_token_expires_at", static_cast<juce::int64> (authTokenExpiresAt));
    return juce::JSON::toString (juce::var (o), true);
}

// Text that is no object gives a default record; a field of the wrong type stays empty or 0 while
// the others are still read.
Installation Installation::fromJson (const juce::String& text)
{
    Installation i;
    const auto json = parseJsonGuarded (text);
    if (! json.isObject())
        return i;
    i.fid = textOf (json["fid"]);
    i.refreshToken = textOf (json["refresh_token"]);
    i.authToken = textOf (json["auth_token"]);
    // A whole number may arrive as a double. The bound lies under 2^53, up to which doubles hold
    // every integer, and with the finite test it keeps the cast defined.
    const auto at = json["auth_token_expires_at"];
    if (at.isInt() || at.isInt64())
        i.authTokenExpiresAt = static_cast<juce::int64> (at);
    else if (at.isDouble() && std::isfinite (static_cast<double> (at)) && std::abs (static_cast<double> (at)) < 9.0e15)
        i.authTokenExpiresAt = static_cast<juce::int64> (static_cast<double> (at));
    return i;
}
} // namespace Lumora::RemoteConfig
