#pragma once
// A cloud token is an unsigned-to-us JWT: three Base64url parts joined by "."; the middle one is a
// JSON payload whose "exp" (seconds since the epoch) says when it expires.
#include <cstdint>

#include <juce_core/juce_core.h>

namespace Lumora
{
// The token's expiry in ms since the epoch; 0 when the payload cannot be read, has no "exp" or an
// "exp" beyond any real date.
int64_t tokenExpiryMs (const juce::String& token);
} // namespace Lumora
