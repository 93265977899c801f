// The session's stored form, apart from the store so that it builds with juce_core alone (the
// fuzz target links just this).
#include <cmath>

#include "JsonGuard.h"
#include "TextCoding.h"
#include "TokenStore.h"

namespace Lumora::TokenStore
{
// The property names are the stored format: fromStoredForm looks up the same ones, so a rename on
// one side loses that field.
juce::String toStoredForm (const StoredSession& s)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("firebase_refresh_token", s.firebaseRefreshToken);
    o->setProperty ("tesmar_token", s.tesmarToken);
    o->setProperty ("user_id", s.userId);
    o->setProperty ("user_name", s.userName);
    o->setProperty ("signed_in_at", static_cast<juce::int64> (s.signedInAt));
    return juce::JSON::toString (juce::var (o), true);
}

// Text that is no object gives a default session, and a field that is not text is left empty.
StoredSession fromStoredForm (const juce::String& text)
{
    StoredSession s;
    const auto json = parseJsonGuarded (text);
    if (! json.isObject())
        return s;
    // Joins surrogate halves, as an escaped character beyond U+FFFF may come out of the JSON as
    // two.
    auto textOf = [&json] (const char* key) {
        const auto v = json[key];
        return v.isString() ? withSurrogatesJoined (v.toString()) : juce::String();
    };
    s.firebaseRefreshToken = textOf ("firebase_refresh_token");
    s.tesmarToken = textOf ("tesmar_token");
    s.userId = textOf ("user_id");
    s.userName = textOf ("user_name");
    // A double is accepted only when finite and below 9.0e18, just under the 64-bit limit of about
    // 9.22e18, because casting a larger one is undefined. Otherwise the default stays.
    const auto at = json["signed_in_at"];
    if (at.isInt() || at.isInt64())
        s.signedInAt = static_cast<juce::int64> (at);
    else if (at.isDouble() && std::isfinite (static_cast<double> (at)) && std::abs (static_cast<double> (at)) < 9.0e18)
        s.signedInAt = static_cast<juce::int64> (static_cast<double> (at));
    return s;
}
} // namespace Lumora::TokenStore
