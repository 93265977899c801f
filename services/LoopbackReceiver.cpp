/*
 * Serves HTTP on the loopback interface from a single thread and waits for the browser's return
 * from a sign-in. The owner calls listen() first, because run() polls the two descriptors it
 * creates, and then starts the thread. run() gathers each connection's bytes until isComplete()
 * finds a whole request or a limit is reached; answer() then turns the text into a page and, for a
 * callback with the expected state, a result. The static functions touch no sockets or members.
 * The connection list lives on run()'s stack, and the destructor reaches the running thread
 * through its exit flag and the wake descriptor.
 */
#include "LoopbackReceiver.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TextCoding.h"

namespace Lumora
{
namespace
{
    // respond() appends the title, the body and the closing tags, so the tags left open here must
    // match the ones it closes. The style is inline because a request for a separate style sheet
    // would get a 404 from this server.
    const char* const pageStart = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Tesmar Lumora</title><style>"
                                  "body{background:#171717;color:#fff;font:15px -apple-system,Segoe UI,sans-serif;display:flex;"
                                  "align-items:center;justify-content:center;height:90vh;margin:0}div{max-width:420px;"
                                  "text-align:center}h1{font-size:20px}p{color:#bbb;line-height:1.5}"
                                  "</style></head><body><div><h1>";

    juce::String reasonFor (int status)
    {
        if (status == 200)
            return "OK";
        if (status == 404)
            return "Not Found";
        return "Bad Request";
    }

    // One connection being read.
    struct Connection
    {
        int fd = -1;
        // Kept as raw bytes until the request is answered, so a UTF-8 sequence split between two
        // reads is still decoded whole.
        std::string bytes;
        // Millisecond counter at the accept. It wraps after about 49 days, so ages are taken by
        // unsigned subtraction.
        juce::uint32 accepted = 0;
        bool ended = false; // the peer stopped sending (or the read failed)
        short events = 0;   // what the last poll saw
    };

    // Connections taken from the backlog in one pass, at most.
    constexpr int maxAcceptsPerPass = 256;

    // Leaves -1 behind, so a second call does nothing; closing the old number again could close a
    // descriptor opened since.
    void closeFd (int& fd)
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    }

    // Blocks its caller for about a second at most, during which run() serves no other connection.
    void sendAll (int fd, const juce::MemoryBlock& bytes)
    {
        const auto* p = static_cast<const char*> (bytes.getData());
        size_t left = bytes.getSize();
        // The page is small; a client that does not take it within a moment does not get it.
        const auto end = juce::Time::getMillisecondCounter() + 1000;
        // The difference is read as signed so that a counter wrap does no harm: with end at 5 and
        // the counter still at 4294967290, it is -11, which is before the deadline.
        while (left > 0 && static_cast<int32_t> (juce::Time::getMillisecondCounter() - end) < 0)
        {
            // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would by default
            // end the whole host process.
            const auto n = ::send (fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
            {
                p += n;
                left -= static_cast<size_t> (n);
            }
            else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            {
                // Waits up to 50 ms for room in the socket buffer, then lets the loop check the
                // deadline again.
                pollfd out { fd, POLLOUT, 0 };
                ::poll (&out, 1, 50);
            }
            else
            {
                return;
            }
        }
    }
} // namespace

// Opens no socket and starts no thread. The callback will run on the receiver's own thread.
LoopbackReceiver::LoopbackReceiver (const juce::String& attemptState, std::function<void (const Result&)> callback)
    : juce::Thread ("Lumora sign-in"), state (attemptState), onResult (std::move (callback))
{
}

// The exit flag is set before the wake-up write, so run() finds it when poll returns. The
// descriptors are closed only after the thread has stopped, as it may still be polling them. The
// callback must not delete the receiver, since a thread cannot wait for its own end.
LoopbackReceiver::~LoopbackReceiver()
{
    signalThreadShouldExit();
    if (wake >= 0)
    {
        // An eventfd takes its value as an 8-byte integer. Nothing reads it back, so it stays
        // readable and a later poll returns at once too.
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (wake, &one, sizeof one);
    }
    // Longer than sendAll's one-second limit, so a page being written can finish before stopThread
    // resorts to force.
    stopThread (4000);
    closeFd (listener);
    closeFd (wake);
}

// Call it once, before starting the thread. After a failure the descriptors already opened stay in
// the members until the destructor closes them.
bool LoopbackReceiver::listen()
{
    wake = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
    listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (wake < 0 || listener < 0)
        return false;
    const int yes = 1;
    ::setsockopt (listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::bind (listener, reinterpret_cast<sockaddr*> (&addr), sizeof addr) != 0 || ::listen (listener, 128) != 0)
        return false;
    // Port 0 let the system choose at bind; getsockname tells which port it took.
    socklen_t length = sizeof addr;
    if (::getsockname (listener, reinterpret_cast<sockaddr*> (&addr), &length) != 0)
        return false;
    // The port is stored in network byte order: 8080 is the bytes 1F 90, which a little-endian
    // machine would read as 36895 without ntohs.
    port = ntohs (addr.sin_port);
    return port > 0;
}

// Title and body go into the HTML unescaped, so pass fixed text, as answer() does, and nothing
// taken from a request.
juce::MemoryBlock LoopbackReceiver::respond (int status, const juce::String& title, const juce::String& body)
{
    const auto page = juce::String (pageStart) + title + "</h1><p>" + body + "</p></div></body></html>";
    // The length in bytes, not characters: an "é" counts as two, and a smaller Content-Length
    // would cut the page short.
    const auto pageBytes = page.getNumBytesAsUTF8();
    const auto head = "HTTP/1.1 " + juce::String (status) + " " + reasonFor (status) + "\r\n"
                      + "Content-Type: text/html; charset=utf-8\r\n"
                      + "Content-Length: " + juce::String (static_cast<juce::int64> (pageBytes)) + "\r\n"
                      + "Cache-Control: no-store\r\n"
                      + "Connection: close\r\n\r\n";
    juce::MemoryBlock out;
    out.append (head.toRawUTF8(), head.getNumBytesAsUTF8());
    out.append (page.toRawUTF8(), pageBytes);
    return out;
}

// Splits at "&" and "=" before decoding, so an encoded separator stays inside its value. Only the
// first "=" divides a piece: "k=a=b" gives k the value "a=b", and a bare "k" gives it an empty
// one.
juce::StringPairArray LoopbackReceiver::parseForm (const juce::String& text)
{
    juce::StringPairArray fields (true);
    juce::StringArray pieces;
    pieces.addTokens (text, "&", "");
    for (const auto& piece : pieces)
    {
        const bool hasValue = piece.containsChar ('=');
        const auto key = percentDecode (hasValue ? piece.upToFirstOccurrenceOf ("=", false, false) : piece, true);
        const auto value = hasValue ? percentDecode (piece.fromFirstOccurrenceOf ("=", false, false), true) : juce::String();
        if (key.isNotEmpty())
            fields.set (key, value);
    }
    return fields;
}

// Scans from the start on each call, so it keeps nothing between reads.
bool LoopbackReceiver::isComplete (const char* data, size_t size)
{
    const std::string_view bytes (data, size);
    const auto end = bytes.find ("\r\n\r\n");
    if (end == std::string_view::npos)
        return false;
    // Stays -1 without a Content-Length and then counts as no body, so such a request is complete
    // at its blank line. If the header is repeated, the last one counts.
    long long length = -1;
    size_t lineStart = 0;
    while (lineStart < end)
    {
        auto lineEnd = bytes.find ("\r\n", lineStart);
        if (lineEnd == std::string_view::npos || lineEnd > end)
            lineEnd = end;
        const auto line = bytes.substr (lineStart, lineEnd - lineStart);
        constexpr std::string_view name = "content-length:";
        if (line.size() >= name.size())
        {
            bool matches = true;
            // Header names ignore case. The cast is needed because tolower is undefined for
            // negative values, which bytes above 127 would be where char is signed.
            for (size_t i = 0; i < name.size() && matches; ++i)
                matches = std::tolower (static_cast<unsigned char> (line[i])) == name[i];
            if (matches)
            {
                // The integer after the ":", trimmed; anything unreadable counts as none.
                const auto value = juce::String (std::string (line.substr (name.size()))).trim();
                // Nine digits at most keep the number small: "12" gives 12, while "+5", "5x" or a
                // ten-digit number gives 0.
                length = value.isNotEmpty() && value.containsOnly ("0123456789") && value.length() <= 9 ? value.getLargeIntValue() : 0;
            }
        }
        lineStart = lineEnd + 2;
    }
    // The blank line's four bytes are not body: with the header end at 40 and 54 bytes in all, the
    // body has 10.
    const auto bodyBytes = static_cast<long long> (size - (end + 4));
    return bodyBytes >= std::max (0LL, length);
}

// Checks the path, then the state, and only then reads tokens, so a request failing either check
// carries no result and run() keeps waiting.
LoopbackReceiver::Answer LoopbackReceiver::answer (const juce::String& request, const juce::String& expectedState)
{
    Answer a;
    const auto requestLine = request.upToFirstOccurrenceOf ("\r\n", false, false);
    const auto method = requestLine.upToFirstOccurrenceOf (" ", false, false);
    const int firstSpace = requestLine.indexOfChar (' ');
    const int lastSpace = requestLine.lastIndexOfChar (' ');
    // "GET /callback?state=x HTTP/1.1" gives "/callback?state=x". A line with fewer than two
    // spaces, such as one cut off early, gives an empty target and so a 404.
    const auto target = firstSpace >= 0 && lastSpace > firstSpace ? requestLine.substring (firstSpace + 1, lastSpace) : juce::String();
    const auto path = target.upToFirstOccurrenceOf ("?", false, false);

    if (path != "/callback")
    {
        a.response = respond (404, "Not found", {});
        return a;
    }

    // Only a POST is read from its body; other methods are read from the query.
    const auto formText = method == "POST" ? request.fromFirstOccurrenceOf ("\r\n\r\n", false, false)
                                           : target.fromFirstOccurrenceOf ("?", false, false);
    const auto form = parseForm (formText);
    const auto givenState = form.getValue ("state", {});
    // The empty check stands on its own so that a request without a state cannot match an expected
    // state that is empty.
    if (givenState.isEmpty() || givenState != expectedState)
    {
        a.response = respond (400, "This sign-in link is out of date", "Go back to Tesmar Lumora and click Sign In to start again.");
        return a;
    }

    // Fields are passed on as they came: if an error arrives along with tokens, the page reports
    // the error and the result holds them all.
    Result r;
    r.refreshToken = form.getValue ("refresh_token", {});
    r.tesmarToken = form.getValue ("tesmar_token", {});
    r.error = form.getValue ("error", {});
    if (r.refreshToken.isEmpty() && r.tesmarToken.isEmpty() && r.error.isEmpty())
        r.error = "missing_token";
    // The tokens are checked only after this page is on its way: it cannot say the sign-in worked,
    // only that Lumora has it now and shows how it ends.
    if (r.error.isNotEmpty())
        a.response = respond (200, "Sign-in didn't finish", "Go back to Tesmar Lumora to try again.");
    else
        a.response = respond (200, "Tesmar Lumora is finishing your sign-in", "You can close this tab and go back to your DAW.");
    a.result = r;
    return a;
}

// Ends after one delivered result, on a stop, or when poll or the listener fails; in the last
// three cases the callback is not called.
void LoopbackReceiver::run()
{
    std::vector<Connection> connections;
    bool delivered = false;

    while (! threadShouldExit() && ! delivered)
    {
        // Rebuilt on each pass in a fixed order: wake at 0, the listener at 1, connection i at i +
        // 2.
        std::vector<pollfd> fds;
        fds.push_back ({ wake, POLLIN, 0 });
        fds.push_back ({ listener, POLLIN, 0 });
        for (const auto& c : connections)
            fds.push_back ({ c.fd, POLLIN, 0 });

        // Wake for a new connection or bytes, for the stop, and in time for the next deadline.
        int timeout = pollMs;
        auto now = juce::Time::getMillisecondCounter();
        // A connection 2900 ms old shortens the wait to 100 ms. The lower bound of 0 matters
        // because poll takes a negative timeout as no limit.
        for (const auto& c : connections)
            timeout = std::min (timeout, std::max (0, requestDeadlineMs - static_cast<int> (now - c.accepted)));
        const int ready = ::poll (fds.data(), fds.size(), timeout);
        if (threadShouldExit())
            break;
        if (ready < 0 && errno != EINTR)
            break;
        // Copied before accepting, since dropping the oldest connection shifts the indices away
        // from those in fds.
        for (size_t i = 0; i < connections.size(); ++i)
            connections[i].events = fds[i + 2].revents;

        // Everything waiting is taken now; when every slot is busy the oldest connection, the one
        // that has had the longest to send its request, gives way.
        bool listenerGone = false;
        now = juce::Time::getMillisecondCounter();
        for (int n = 0; n < maxAcceptsPerPass && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0; ++n)
        {
            // Linux does not pass the listener's non-blocking flag on to accepted sockets, so it
            // is asked for again.
            const int fd = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
            {
                // These errors mean an empty backlog, an interruption or a client that gave up,
                // and the next poll tries again. Any other one ends the thread.
                listenerGone = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED;
                break;
            }
            // New connections go to the back, so the front one is the oldest. It is closed without
            // an answer.
            if (connections.size() >= static_cast<size_t> (maxConnections))
            {
                closeFd (connections.front().fd);
                connections.erase (connections.begin());
            }
            // A browser's request usually arrives with its connection: read at once.
            connections.push_back ({ fd, {}, now, false, POLLIN });
        }
        if (listenerGone)
            break;

        for (size_t i = 0; i < connections.size() && ! delivered;)
        {
            auto& c = connections[i];
            if ((c.events & (POLLIN | POLLERR | POLLHUP)) != 0 && ! c.ended)
            {
                char buffer[readChunk];
                // Never beyond the cap: a request is cut once it holds more than maxRequestBytes.
                const auto room = std::min (sizeof buffer, maxRequestBytes + 1 - c.bytes.size());
                // Connections over the cap are answered and removed in the same pass, so at most
                // 65535 bytes are held here and room is at least 1. A return of 0 therefore means
                // the peer has finished sending, not that the buffer was full.
                const auto n = ::recv (c.fd, buffer, room, MSG_DONTWAIT);
                if (n > 0)
                    c.bytes.append (buffer, static_cast<size_t> (n));
                else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    c.ended = true;
            }

            const bool late = static_cast<int> (juce::Time::getMillisecondCounter() - c.accepted) >= requestDeadlineMs;
            // An incomplete request is answered too. A GET callback can still succeed then, since
            // answer() needs only its request line.
            if (c.ended || late || c.bytes.size() > maxRequestBytes || isComplete (c.bytes.data(), c.bytes.size()))
            {
                const auto text = textFromUtf8 (c.bytes.data(), c.bytes.size());
                const auto reply = answer (text, state);
                sendAll (c.fd, reply.response);
                closeFd (c.fd);
                // Erasing moves the next connection to index i, hence the continue without an
                // increment. The reference c must not be used after this.
                connections.erase (connections.begin() + static_cast<long> (i));
                if (reply.result.has_value())
                {
                    // The page is written before the result goes out.
                    delivered = true;
                    // Called on this thread while the listener is still open; the remaining
                    // connections are closed unanswered once it returns.
                    onResult (*reply.result);
                }
                continue;
            }
            ++i;
        }
    }

    // The listener and wake stay open for the destructor, which may still write to wake.
    for (auto& c : connections)
        closeFd (c.fd);
}
} // namespace Lumora
