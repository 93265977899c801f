// Fuzz target: the sign-in receiver's request reading and answering, form decoding included, as a
// browser (or anything else on this machine) can send it.
//   - never crashes, whatever the bytes;
//   - every answer is a whole response: a known status line and a Content-Length that matches;
//   - a result comes only for "/callback" with the right state, and always names a token or an
//     error.
#include <string>

#include <juce_core/juce_core.h>

#include "LoopbackReceiver.h"
#include "TextCoding.h"
#include "fuzz_target.h"

LUMORA_FUZZ_TARGET (form)
{
    if (size > 70000)
        return 0;
    const auto* bytes = reinterpret_cast<const char*> (data);
    Lumora::LoopbackReceiver::isComplete (bytes, size);
    const juce::String state ("0123456789abcdef0123456789abcdef");
    const auto text = Lumora::textFromUtf8 (bytes, size);
    const auto answer = Lumora::LoopbackReceiver::answer (text, state);

    const std::string response (static_cast<const char*> (answer.response.getData()), answer.response.getSize());
    const auto headEnd = response.find ("\r\n\r\n");
    if (headEnd == std::string::npos)
        fuzzBroken ("form", "a response without a head");
    const auto statusLine = response.substr (0, response.find ("\r\n"));
    if (statusLine != "HTTP/1.1 200 OK" && statusLine != "HTTP/1.1 400 Bad Request" && statusLine != "HTTP/1.1 404 Not Found")
        fuzzBroken ("form", "an unknown status line");
    const auto lengthAt = response.find ("Content-Length: ");
    if (lengthAt == std::string::npos || std::stoul (response.substr (lengthAt + 16)) != response.size() - headEnd - 4)
        fuzzBroken ("form", "a Content-Length that does not match the page");

    if (answer.result.has_value())
    {
        const auto& r = *answer.result;
        if (statusLine != "HTTP/1.1 200 OK")
            fuzzBroken ("form", "a result with an error page");
        if (r.refreshToken.isEmpty() && r.tesmarToken.isEmpty() && r.error.isEmpty())
            fuzzBroken ("form", "a result with nothing in it");
        const auto target = text.upToFirstOccurrenceOf ("\r\n", false, false).fromFirstOccurrenceOf (" ", false, false);
        if (! target.startsWith ("/callback"))
            fuzzBroken ("form", "a result for another path");
    }

    const auto fields = Lumora::LoopbackReceiver::parseForm (text);
    for (const auto& key : fields.getAllKeys())
        if (key.isEmpty())
            fuzzBroken ("form", "a field with an empty key");
    return 0;
}
