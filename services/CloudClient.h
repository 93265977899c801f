#pragma once
// One blocking HTTP request with the plug-in's standard headers and address policy. Every service
// request goes through here. Failures are values, never exceptions: `failed` means no complete
// answer arrived (refused address, no connection, a cut or oversized body, a deadline, a cancel).
#include <cstdint>
#include <functional>

#include <juce_core/juce_core.h>

#include "TextCoding.h"

namespace Lumora
{
struct CloudResponse
{
    int status = 0;         // HTTP status; 0 when no complete answer arrived
    juce::var json;         // the body parsed as JSON when its text begins with "[" or "{"
    juce::MemoryBlock body; // the raw body
    bool failed = false;

    bool isOk() const noexcept { return status >= 200 && status <= 299; }

    CloudResponse() = default;
    CloudResponse (const CloudResponse&) = default;
    CloudResponse (CloudResponse&&) = default;
    CloudResponse& operator= (CloudResponse&&) = default;
    // Through a copy: the framework's MemoryBlock assignment hands memcpy a null pointer when
    // both bodies are empty.
    CloudResponse& operator= (const CloudResponse& other) { return *this = CloudResponse (other); }
};

// Where the JSON text of a body begins: after a UTF-8 byte-order mark and JSON's blanks.
size_t jsonTextStart (const juce::MemoryBlock& body);

// The body as JSON when its text (from jsonTextStart) begins with "[" or "{" and is strict UTF-8
// JSON that passes the nesting guard (integers beyond 18 digits read as doubles); void otherwise.
juce::var parseResponseJson (const juce::MemoryBlock& body);

class CloudClient
{
public:
    struct Limits
    {
        int connectTimeoutMs = 10000;
        // A request that receives nothing for this long ends as failed.
        int silenceTimeoutMs = 10000;
        // The whole request, redirects included.
        int deadlineMs = 30000;
        int64_t maxBodyBytes = 8 * 1024 * 1024;
        // Asked about every 50 ms while the request runs; true ends it at once as failed.
        std::function<bool()> cancelled;
    };

    static constexpr int maxRedirects = 5;

    CloudClient() = default;
    explicit CloudClient (Limits requestLimits) : limits (std::move (requestLimits)) {}

    // Header lines are complete lines ("Authorization: Bearer …"), sent in the given order before
    // the standard ones. A GET carries no body; any other method sends the body text's bytes.
    CloudResponse send (const juce::String& method, const juce::String& address, const juce::String& body,
                        const juce::StringArray& headerLines = {}) const;
    CloudResponse get (const juce::String& address, const juce::StringArray& headerLines = {}) const;
    // POST with "Content-Type: application/json"; a void value sends an empty body.
    CloudResponse postJson (const juce::String& address, const juce::var& value,
                            const juce::StringArray& headerLines = {}) const;
    CloudResponse sendJson (const juce::String& method, const juce::String& address, const juce::var& value,
                            const juce::StringArray& headerLines = {}) const;

    // The address policy: "https://" with a host and without a user or password; "http://" only in
    // the mock environment and only to the host 127.0.0.1 or localhost. The host is the parsed one,
    // so "http://localhost@x/" or "http://127.0.0.1.x/" are other hosts.
    static bool isAllowedAddress (const juce::String& address, bool mockEnvironment);

    // The standard header lines after the caller's: Accept, Accept-Language, User-Agent.
    static juce::StringArray standardHeaderLines();
    static juce::String userAgent();

    // A value as the one-line JSON of request bodies.
    static juce::String toJsonText (const juce::var& value);

private:
    Limits limits;
};
} // namespace Lumora
