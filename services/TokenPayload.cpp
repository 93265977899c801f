// Reading a cloud token's payload, apart from the account service so that it builds with
// juce_core alone (the fuzz target links just this).
#include "TokenPayload.h"

#include <cmath>

#include "JsonGuard.h"
#include "TextCoding.h"

namespace Lumora
{
int64_t tokenExpiryMs (const juce::String& token)
{
    const auto afterFirst = token.fromFirstOccurrenceOf (".", false, false);
    if (afterFirst.isEmpty() || ! afterFirst.containsChar ('.') || afterFirst.length() > 16384)
        return 0;
    auto payload = afterFirst.upToFirstOccurrenceOf (".", false, false).replaceCharacter ('-', '+').replaceCharacter ('_', '/');
    while (payload.length() % 4 != 0)
        payload << "=";
    juce::MemoryOutputStream bytes;
    if (! juce::Base64::convertFromBase64 (bytes, payload))
        return 0;
    const auto json = parseJsonGuarded (textFromUtf8 (bytes.getData(), bytes.getDataSize()));
    const auto exp = json["exp"];
    double seconds = 0;
    if (exp.isInt() || exp.isInt64())
        seconds = static_cast<double> (static_cast<juce::int64> (exp));
    else if (exp.isDouble())
        seconds = static_cast<double> (exp);
    else
        return 0;
    // Beyond any real date (or not a number): no usable expiry.
    if (! std::isfinite (seconds) || std::abs (seconds) > 9.0e12)
        return 0;
    return static_cast<int64_t> (seconds * 1000.0);
}
} // namespace Lumora
