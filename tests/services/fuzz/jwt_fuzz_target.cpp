// Fuzz target: a cloud token's payload decoded for its expiry.
//   - never crashes, whatever the token holds;
//   - an expiry is 0 or within the range of real dates (never an overflowed value).
#include <juce_core/juce_core.h>

#include "TextCoding.h"
#include "TokenPayload.h"
#include "fuzz_target.h"

LUMORA_FUZZ_TARGET (jwt)
{
    if (size > 32768)
        return 0;
    const auto token = Lumora::textFromUtf8 (data, size);
    const auto expiry = Lumora::tokenExpiryMs (token);
    if (expiry < -9000000000000000LL || expiry > 9000000000000000LL)
        fuzzBroken ("jwt", "an expiry beyond any real date");
    return 0;
}
