// Fuzz target: the session store's content read back (what another process, or a damaged file,
// left there).
//   - never crashes, however deep, long or broken the text is;
//   - whatever it reads survives storing and reading again unchanged.
#include <juce_core/juce_core.h>

#include "TextCoding.h"
#include "TokenStore.h"
#include "fuzz_target.h"

LUMORA_FUZZ_TARGET (store)
{
    if (size > (1u << 20))
        return 0;
    const auto text = Lumora::textFromUtf8 (data, size);
    const auto session = Lumora::TokenStore::fromStoredForm (text);
    const auto again = Lumora::TokenStore::fromStoredForm (Lumora::TokenStore::toStoredForm (session));
    if (! (again == session))
        fuzzBroken ("store", "a session that does not survive storing and reading");
    if (text.isEmpty() && session.isSignedIn())
        fuzzBroken ("store", "a signed-in session from nothing");
    return 0;
}
