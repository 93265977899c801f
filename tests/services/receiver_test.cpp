// The loopback sign-in receiver over real sockets: curl and a small socket client against its port.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LoopbackReceiver.h"
#include "service_support.h"

using namespace lumora_services_test;
using Lumora::LoopbackReceiver;

namespace
{
// Every receiver here is built with this value, and a callback counts only when it brings the same
// one back. The table below also tries a wrong one of equal length, an empty one and none at all.
const juce::String state = "0123456789abcdef0123456789abcdef";

// A listening receiver that collects what it delivers.
struct Receiver
{
    // The lambda captures this object's address, so a Receiver must stay where it was built.
    // Deliveries can come from another thread than the test's, hence the lock around the list.
    Receiver()
        : rx (state, [this] (const LoopbackReceiver::Result& r) {
              const std::lock_guard<std::mutex> g (m);
              results.push_back (r);
          })
    {
        // The order matters: the port can be read only once listening has succeeded, and the
        // thread starts only when both went well. A constructor cannot use ASSERT, so each test
        // checks ok first.
        ok = rx.listen() && rx.getPort() > 0 && rx.startThread();
    }

    // Returns a copy made under the lock, so a test can index into it while the receiver's thread
    // may still be adding results.
    std::vector<LoopbackReceiver::Result> delivered()
    {
        const std::lock_guard<std::mutex> g (m);
        return results;
    }
    // Polls every millisecond. The list is looked at once more after the loop, so a result that
    // arrives right at the deadline still counts.
    bool waitForResult (int timeoutMs)
    {
        const auto end = nowMs() + timeoutMs;
        while (delivered().empty() && nowMs() < end)
            ::usleep (1000);
        return ! delivered().empty();
    }

    // The blank line at the end completes the request, so the receiver has no reason to wait for
    // more bytes.
    std::string get (const std::string& target) { return rawExchange (rx.getPort(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"); }

    // The lock and the list are declared before rx, so they are built before it and destroyed
    // after it. A delivery during rx's destruction would still find both alive.
    std::mutex m;
    std::vector<LoopbackReceiver::Result> results;
    LoopbackReceiver rx;
    bool ok = false;
};

// Without a line break find() gives npos and the whole text comes back. An empty response
// therefore gives an empty line, which fails the comparison instead of throwing.
std::string statusLine (const std::string& response)
{
    return response.substr (0, response.find ("\r\n"));
}

// Looks for the heading, not the title element, because the page's title element holds only the
// product's name and would not tell the outcomes apart.
bool hasTitle (const std::string& response, const std::string& title)
{
    return response.find ("<h1>" + title + "</h1>") != std::string::npos;
}

// Connects over loopback and sends nothing. The caller owns the descriptor and closes it; -1 means
// the connection failed. SOCK_CLOEXEC keeps programs started meanwhile, such as curl, from
// inheriting the socket and holding it open.
int openSilentConnection (int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons (static_cast<uint16_t> (port));
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    return ::connect (fd, reinterpret_cast<sockaddr*> (&addr), sizeof addr) == 0 ? fd : -1;
}
} // namespace

TEST (LoopbackReceiver, CallbackWithTheRightStateAnswersAndDeliversOnce)
{
    Receiver r;
    ASSERT_TRUE (r.ok);
    // curl, as a browser would come.
    const auto out = runProcess ({ "curl", "-s", "-i", "http://127.0.0.1:" + juce::String (r.rx.getPort())
                                                          + "/callback?state=" + state + "&tesmar_token=T0k%2Ben" });
    ASSERT_EQ (out.exitCode, 0) << out.output;
    const auto page = std::string ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Tesmar Lumora</title><style>"
                                   "body{background:#171717;color:#fff;font:15px -apple-system,Segoe UI,sans-serif;display:flex;"
                                   "align-items:center;justify-content:center;height:90vh;margin:0}div{max-width:420px;"
                                   "text-align:center}h1{font-size:20px}p{color:#bbb;line-height:1.5}</style></head><body><div>"
                                   "<h1>Tesmar Lumora is finishing your sign-in</h1><p>You can close this tab and go back to your DAW."
                                   "</p></div></body></html>");
    // With -i curl prints the headers as well, so this compares the response byte for byte. The
    // length comes from the page's own size and follows any change to the text above.
    EXPECT_EQ (out.output, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                               + std::to_string (page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page);
    // The answer can reach curl before the result is in the list, so the test waits for it before
    // indexing.
    ASSERT_TRUE (r.waitForResult (2000));
    const auto result = r.delivered()[0];
    // The %2B in the query is decoded to a plus sign: T0k%2Ben becomes T0k+en.
    EXPECT_EQ (result.tesmarToken, "T0k+en");
    EXPECT_EQ (result.refreshToken, "");
    EXPECT_EQ (result.error, "");
    // Delivered once, then the receiver has ended.
    EXPECT_TRUE (pumpUntil ([&] { return ! r.rx.isThreadRunning(); }, 2000));
    EXPECT_EQ (rawExchange (r.rx.getPort(), "GET /callback?state=" + state.toStdString() + "&tesmar_token=again HTTP/1.1\r\n\r\n", 500), "");
    EXPECT_EQ (r.delivered().size(), 1u);
}

TEST (LoopbackReceiver, RequestTable)
{
    const auto s = state.toStdString();
    struct Case
    {
        // The last three fields are compared only for rows that deliver, so refused rows stop
        // after false and leave them empty.
        std::string target;
        std::string status, title;
        bool delivers;
        std::string refresh = {}, tesmar = {}, error = {};
    };
    // With the right state the answer is 200 even when sign-in failed, and the error is delivered.
    // Names match in any case and the last duplicate wins, so first and last give last. The path
    // must match exactly: a trailing slash or a capital C gives 404. A state that differs, is
    // empty or is absent gives 400 and delivers nothing.
    const Case cases[] = {
        { "/callback?state=" + s, "HTTP/1.1 200 OK", "Sign-in didn't finish", true, "", "", "missing_token" },
        { "/callback?state=" + s + "&error=access_denied", "HTTP/1.1 200 OK", "Sign-in didn't finish", true, "", "", "access_denied" },
        { "/callback?STATE=" + s + "&Tesmar_Token=a+b%2Bc&x", "HTTP/1.1 200 OK", "Tesmar Lumora is finishing your sign-in", true, "", "a b+c", "" },
        { "/callback?state=" + s + "&tesmar_token=first&tesmar_token=last&=empty", "HTTP/1.1 200 OK",
          "Tesmar Lumora is finishing your sign-in", true, "", "last", "" },
        { "/callback?state=ffffffffffffffffffffffffffffffff&tesmar_token=T", "HTTP/1.1 400 Bad Request",
          "This sign-in link is out of date", false },
        { "/callback?tesmar_token=T", "HTTP/1.1 400 Bad Request", "This sign-in link is out of date", false },
        { "/callback?state=&tesmar_token=T", "HTTP/1.1 400 Bad Request", "This sign-in link is out of date", false },
        { "/favicon.ico", "HTTP/1.1 404 Not Found", "Not found", false },
        { "/callback/?state=" + s + "&tesmar_token=T", "HTTP/1.1 404 Not Found", "Not found", false },
        { "/Callback?state=" + s + "&tesmar_token=T", "HTTP/1.1 404 Not Found", "Not found", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.target);
        // Each row needs its own receiver, because one delivery ends it.
        Receiver r;
        ASSERT_TRUE (r.ok);
        const auto response = r.get (c.target);
        EXPECT_EQ (statusLine (response), c.status);
        EXPECT_TRUE (hasTitle (response, c.title)) << response;
        if (c.delivers)
        {
            ASSERT_TRUE (r.waitForResult (2000));
            EXPECT_EQ (r.delivered()[0].refreshToken.toStdString(), c.refresh);
            EXPECT_EQ (r.delivered()[0].tesmarToken.toStdString(), c.tesmar);
            EXPECT_EQ (r.delivered()[0].error.toStdString(), c.error);
        }
        else
        {
            // Still listening: the right callback after it is delivered.
            const auto next = r.get ("/callback?state=" + s + "&tesmar_token=next");
            EXPECT_EQ (statusLine (next), "HTTP/1.1 200 OK");
            ASSERT_TRUE (r.waitForResult (2000));
            EXPECT_EQ (r.delivered()[0].tesmarToken, "next");
            // One result in all shows that the refused request before it delivered nothing.
            EXPECT_EQ (r.delivered().size(), 1u);
        }
    }
}

TEST (LoopbackReceiver, PostBodySplitOverPacketsAndCutAtTheCap)
{
    {
        Receiver r;
        ASSERT_TRUE (r.ok);
        // 60 bytes, sent below as 10, 15 and 35. Both cuts fall inside the state value, so the
        // receiver has to join the pieces before it can compare the state.
        const std::string body = "state=" + state.toStdString() + "&refresh_token=R%20one";
        const int fd = openSilentConnection (r.rx.getPort());
        ASSERT_GE (fd, 0);
        // The header name is in lower case here and in mixed case in the second block; both must
        // be understood.
        const std::string head = "POST /callback HTTP/1.1\r\nHost: x\r\ncontent-length: " + std::to_string (body.size()) + "\r\n\r\n";
        // The pause after each piece lets it arrive on its own. Without it the system could hand
        // several pieces over in one read, and the joining would not be tested.
        for (const auto& piece : { head, body.substr (0, 10), body.substr (10, 15), body.substr (25) })
        {
            ASSERT_EQ (::send (fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t> (piece.size()));
            ::usleep (100000);
        }
        ASSERT_TRUE (r.waitForResult (2000));
        ::close (fd);
        EXPECT_EQ (r.delivered()[0].refreshToken, "R one");
        EXPECT_EQ (r.delivered()[0].tesmarToken, "");
        EXPECT_EQ (r.delivered()[0].error, "");
    }
    {
        // 70 KiB announced and sent: what lies beyond 64 KiB is never read, so the late field
        // is not there.
        Receiver r;
        ASSERT_TRUE (r.ok);
        std::string body = "state=" + state.toStdString() + "&pad=";
        // The front part is 43 bytes, so 71,617 bytes of padding bring the body to 71,660. The
        // token field starts there, well past the 65,536 that are read.
        body += std::string (70 * 1024 - body.size() - 20, 'x');
        body += "&tesmar_token=LATE";
        const auto response = rawExchange (r.rx.getPort(), "POST /callback HTTP/1.1\r\nContent-Length: " + std::to_string (body.size())
                                                               + "\r\n\r\n" + body);
        EXPECT_EQ (statusLine (response), "HTTP/1.1 200 OK");
        ASSERT_TRUE (r.waitForResult (2000));
        // The state lies within the part that is read, so the callback is accepted, but without
        // its token it counts as a failed sign-in.
        EXPECT_EQ (r.delivered()[0].error, "missing_token");
        EXPECT_EQ (r.delivered()[0].tesmarToken, "");
    }
}

TEST (LoopbackReceiver, SilentConnectionsNeitherHoldBackTheCallbackNorTheDestruction)
{
    {
        Receiver r;
        ASSERT_TRUE (r.ok);
        // A browser's idle pre-connections, opened first.
        const int silent1 = openSilentConnection (r.rx.getPort());
        const int silent2 = openSilentConnection (r.rx.getPort());
        ASSERT_GE (silent1, 0);
        ::usleep (50000);
        // The limit covers both the answer and the delivery, with the two silent connections still
        // open.
        const auto start = nowMs();
        const auto response = r.get ("/callback?state=" + state.toStdString() + "&tesmar_token=T");
        ASSERT_TRUE (r.waitForResult (3000));
        EXPECT_LT (nowMs() - start, 1000);
        EXPECT_EQ (statusLine (response), "HTTP/1.1 200 OK");
        ::close (silent1);
        ::close (silent2);
    }
    {
        // Held by pointer so that the destruction can be timed on its own.
        auto r = std::make_unique<Receiver>();
        ASSERT_TRUE (r->ok);
        const int silent = openSilentConnection (r->rx.getPort());
        ASSERT_GE (silent, 0);
        ::send (silent, "GET /callb", 10, MSG_NOSIGNAL); // a request that stops half-way
        ::usleep (300000);
        const auto start = nowMs();
        r.reset();
        EXPECT_LT (nowMs() - start, 500);
        ::close (silent);
    }
}

TEST (LoopbackReceiver, TricklingOrIdleConnectionsNeverKeepTheCallbackWaiting)
{
    const auto callback = "/callback?state=" + state.toStdString() + "&tesmar_token=T";
    {
        // Eight connections that send a byte every 3 s for as long as the test runs.
        Receiver r;
        ASSERT_TRUE (r.ok);
        std::vector<int> trickling;
        for (int i = 0; i < 8; ++i)
            trickling.push_back (openSilentConnection (r.rx.getPort()));
        std::atomic<bool> stop { false };
        std::thread trickle ([&] {
            // One request line without the blank line that would end the request, so however long
            // the bytes trickle, no connection ever completes one.
            const std::string request = "GET /callback?state=" + state.toStdString() + "&tesmar_token=slow HTTP/1.1\r\n";
            for (size_t step = 0; ! stop; ++step)
            {
                // A connection may have been closed by the receiver in the meantime. MSG_NOSIGNAL
                // turns that into a failed send instead of a signal that would end the test
                // program.
                for (const int fd : trickling)
                    ::send (fd, request.data() + step % request.size(), 1, MSG_NOSIGNAL);
                // Three seconds in steps of 10 ms, so that the thread notices stop quickly and
                // join() does not take the full interval.
                for (int i = 0; i < 300 && ! stop; ++i)
                    ::usleep (10000);
            }
        });
        ::usleep (3500000); // past the first trickled bytes
        const auto start = nowMs();
        const auto response = r.get (callback);
        const auto answeredMs = nowMs() - start;
        // Stop and join come before the first ASSERT: it leaves the function on failure, and
        // destroying a thread that was not joined ends the program.
        stop = true;
        trickle.join();
        EXPECT_EQ (statusLine (response), "HTTP/1.1 200 OK");
        ASSERT_TRUE (r.waitForResult (2000));
        // The token is T and not slow, so the result came from the complete request.
        EXPECT_EQ (r.delivered()[0].tesmarToken, "T");
        RecordProperty ("callback_ms_with_8_trickling", static_cast<int> (answeredMs));
        std::printf ("callback answered in %.1f ms with 8 trickling connections\n", answeredMs);
        for (const int fd : trickling)
            ::close (fd);
    }
    {
        // More idle connections than the listening backlog holds.
        Receiver r;
        ASSERT_TRUE (r.ok);
        std::vector<int> idle;
        for (int i = 0; i < 137; ++i)
            idle.push_back (openSilentConnection (r.rx.getPort()));
        const auto start = nowMs();
        const auto response = r.get (callback);
        const auto answeredMs = nowMs() - start;
        EXPECT_EQ (statusLine (response), "HTTP/1.1 200 OK");
        ASSERT_TRUE (r.waitForResult (2000));
        // The time is only printed here; the test asks for the right answer and a delivery, not
        // for a speed.
        std::printf ("callback answered in %.1f ms after 137 idle connections\n", answeredMs);
        for (const int fd : idle)
            ::close (fd);
    }
}

TEST (LoopbackReceiver, ListensOnLoopbackOnly)
{
    Receiver r;
    ASSERT_TRUE (r.ok);
    EXPECT_GT (r.rx.getPort(), 0);
    // Another address of this machine, if it has one, does not reach it.
    const auto out = runProcess ({ "sh", "-c", "hostname -I 2>/dev/null | cut -d' ' -f1" });
    const auto other = juce::String (out.output).trim();
    // Where hostname gives nothing or only loopback, there is no other address to try and the
    // check is skipped.
    if (other.isNotEmpty() && other != "127.0.0.1")
    {
        // The page is thrown away, so the output is the status code alone. curl writes 000 when it
        // got no HTTP response; over loopback the same path answers 404.
        const auto reached = runProcess ({ "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                                           "http://" + other + ":" + juce::String (r.rx.getPort()) + "/favicon.ico" });
        EXPECT_EQ (reached.output, "000");
    }
}

TEST (LoopbackReceiver, FormDecoding)
{
    // Empty names and empty pieces are dropped, which leaves six: a, b, novalue, pct, utf and bad.
    // Broken escapes such as %zz and %4 stay as written, while bytes that are not valid UTF-8
    // empty the value but keep its name.
    const auto f = LoopbackReceiver::parseForm ("a=1&B=x+y%2Bz&a=2&&=skip&novalue&pct=%zz%4&utf=%C3%A9&bad=%ff");
    EXPECT_EQ (f.getValue ("A", {}), "2");
    EXPECT_EQ (f.getValue ("b", {}), "x y+z");
    // The fallback differs from the expected value on purpose: an empty answer shows the name is
    // present without a value, not missing.
    EXPECT_EQ (f.getValue ("novalue", "absent"), "");
    EXPECT_TRUE (f.containsKey ("novalue"));
    EXPECT_EQ (f.getValue ("pct", {}), "%zz%4");
    EXPECT_EQ (f.getValue ("utf", {}), juce::String (juce::CharPointer_UTF8 ("\xc3\xa9")));
    EXPECT_EQ (f.getValue ("bad", "x"), "");
    EXPECT_EQ (f.getValue ("missing", {}), "");
    EXPECT_EQ (f.size(), 6);
}
