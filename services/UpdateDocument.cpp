#include "UpdateDocument.h"

#include "CloudClient.h"
#include "JsonGuard.h"
#include "TextCoding.h"

namespace Lumora
{
std::optional<UpdateInfo> validateUpdateDocument (int status, const juce::MemoryBlock& body)
{
    if (status < 200 || status > 299)
        return std::nullopt;
    if (body.getSize() > static_cast<size_t> (maxUpdateDocumentBytes))
        return std::nullopt;
    const auto doc = parseJsonGuarded (textFromUtf8 (body.getData(), body.getSize()));
    if (! doc.isObject())
        return std::nullopt;
    // A JSON integer: not a fraction, a text or a truth value.
    const auto build = doc["buildNum"];
    if (! (build.isInt() || build.isInt64()))
        return std::nullopt;
    const auto number = static_cast<juce::int64> (build);
    if (number <= 0 || number > 2147483647)
        return std::nullopt;
    for (const char* key : { "version", "updateNotes", "updateUrl" })
        if (! doc[key].isString())
            return std::nullopt;
    const auto url = doc["updateUrl"].toString();
    if (! url.startsWithIgnoreCase ("https://") || ! CloudClient::isAllowedAddress (url, false))
        return std::nullopt;
    // The version stands in a sentence: without blanks around it or line breaks in it.
    const auto version = trimBlanks (doc["version"].toString());
    if (hasControlCharacter (version))
        return std::nullopt;
    return UpdateInfo { static_cast<int> (number), version, doc["updateNotes"].toString(), url };
}
} // namespace Lumora
