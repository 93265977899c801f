#pragma once
// The one-shot local web server that receives the browser's redirect at the end of a sign-in. It
// listens on 127.0.0.1 on a port the system picks, answers every request with a small page, and
// hands the first callback carrying the attempt's state to its completion callback, then ends.
//
// Up to sixteen connections are read at once (a browser's idle pre-connection never holds back the
// real callback), each given 3 s for its whole request and cut at 64 KiB. Waiting connections are
// all taken at once, and when every slot is busy the oldest connection gives way, so no number of
// idle or trickling connections can keep a real callback waiting. The thread notices a stop at
// once, so destruction never waits on a slow client.
#include <atomic>
#include <functional>
#include <optional>

#include <juce_core/juce_core.h>

namespace Lumora
{
class LoopbackReceiver : public juce::Thread
{
public:
    struct Result
    {
        juce::String refreshToken; // the callback's "refresh_token"
        juce::String tesmarToken;  // its "tesmar_token"
        juce::String error;        // its "error", or "missing_token" when all three are empty
    };

    static constexpr int maxConnections = 16;
    // From the connection to the end of its request (line, headers and body); then it is answered
    // with what has come.
    static constexpr int requestDeadlineMs = 3000;
    static constexpr size_t maxRequestBytes = 65535; // a request is cut once it holds more
    static constexpr int readChunk = 4096;
    static constexpr int pollMs = 250;

    LoopbackReceiver (const juce::String& state, std::function<void (const Result&)> onResult);
    // Stops the thread (it notices at once) and closes every socket.
    ~LoopbackReceiver() override;

    // Listens on 127.0.0.1, port 0, with address reuse and a backlog of 128, and reads the port
    // back. False on any failure.
    bool listen();
    // −1 until listen() succeeded.
    int getPort() const noexcept { return port; }

    // What one request gets: the response's bytes and, for a callback with the right state, the
    // result to deliver.
    struct Answer
    {
        juce::MemoryBlock response;
        std::optional<Result> result;
    };
    static Answer answer (const juce::String& request, const juce::String& state);

    // Whether the bytes hold a whole request: the header end and as many body bytes as its
    // Content-Length announces.
    static bool isComplete (const char* data, size_t size);

    // The decoded fields of an application/x-www-form-urlencoded text; keys match without regard
    // to case, a repeated key keeps its last value, pieces with an empty key are skipped.
    static juce::StringPairArray parseForm (const juce::String& text);

    // One complete response: head and page.
    static juce::MemoryBlock respond (int status, const juce::String& title, const juce::String& body);

private:
    void run() override;

    const juce::String state;
    const std::function<void (const Result&)> onResult;
    int listener = -1;
    int wake = -1; // an eventfd that ends the thread's poll at once
    int port = -1;

    JUCE_DECLARE_NON_COPYABLE (LoopbackReceiver)
};
} // namespace Lumora
