/*
 * Sends HTTP requests through libcurl and follows redirects itself, so that each address passes
 * the policy before it is contacted. send() checks the method, address and header lines, then
 * calls perform() once per hop until an answer is not a redirect to follow; get(), postJson() and
 * sendJson() prepare its arguments. perform() drives one transfer with the multi interface, which
 * lets it ask about cancellation while it waits, and returns a Hop plus the received bytes. The
 * policy check and the transfer use the same libcurl parser, so both see the same host. All hops
 * share one absolute deadline.
 */
#include "CloudClient.h"

#include <memory>
#include <mutex>
#include <string>

#include <curl/curl.h>

#include "CloudEnvironment.h"
#include "Platform.h"

namespace Lumora
{
namespace
{
    // Must run before other libcurl use. curl_easy_init() would otherwise do the global set-up
    // implicitly, which is not guaranteed to be thread-safe when several threads make their first
    // request together.
    void startCurl()
    {
        static std::once_flag once;
        std::call_once (once, [] { curl_global_init (CURL_GLOBAL_DEFAULT); });
    }

    struct UrlDeleter
    {
        void operator() (CURLU* u) const noexcept { curl_url_cleanup (u); }
    };
    using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

    struct EasyDeleter
    {
        void operator() (CURL* c) const noexcept { curl_easy_cleanup (c); }
    };
    struct MultiDeleter
    {
        void operator() (CURLM* m) const noexcept { curl_multi_cleanup (m); }
    };
    struct ListDeleter
    {
        void operator() (curl_slist* l) const noexcept { curl_slist_free_all (l); }
    };

    // Where an address points, as the transfer itself will read it.
    struct ParsedAddress
    {
        bool ok = false;
        juce::String scheme, host, port;
        bool hasUser = false;

        // Ports compare correctly because parseAddress() fills in the scheme's default: an https
        // address without a port equals the same one with ":443".
        bool sameOrigin (const ParsedAddress& other) const
        {
            return scheme == other.scheme && host.equalsIgnoreCase (other.host) && port == other.port;
        }
        bool isLoopback() const { return host.equalsIgnoreCase ("127.0.0.1") || host.equalsIgnoreCase ("localhost"); }
    };

    // A part that is absent gives an empty string. The text belongs to libcurl, so it is copied
    // before curl_free().
    juce::String urlPart (CURLU* u, CURLUPart part, unsigned int flags = 0)
    {
        char* text = nullptr;
        if (curl_url_get (u, part, &text, flags) != CURLUE_OK || text == nullptr)
            return {};
        juce::String result = juce::String::fromUTF8 (text);
        curl_free (text);
        return result;
    }

    bool hasControlOrSpace (const juce::String& text)
    {
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            if (c <= 0x20 || c == 0x7f)
                return true;
        }
        return false;
    }

    // Leaves ok false for an empty, unparsable or hostless address, and for one with a blank or
    // control character, which is refused before the parser sees it.
    ParsedAddress parseAddress (const juce::String& address)
    {
        ParsedAddress parsed;
        if (address.isEmpty() || hasControlOrSpace (address))
            return parsed;
        startCurl();
        UrlHandle u (curl_url());
        if (u == nullptr || curl_url_set (u.get(), CURLUPART_URL, address.toRawUTF8(), 0) != CURLUE_OK)
            return parsed;
        parsed.scheme = urlPart (u.get(), CURLUPART_SCHEME).toLowerCase();
        parsed.host = urlPart (u.get(), CURLUPART_HOST);
        parsed.port = urlPart (u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
        // Only the text between "://" and the first "/", "?" or "#" counts, so an "@" in a path or
        // query is no user. An empty user name still counts, as in the authority "@a.example".
        const auto authority = address.fromFirstOccurrenceOf ("://", false, false)
                                   .initialSectionNotContaining ("/?#");
        parsed.hasUser = authority.containsChar ('@');
        parsed.ok = parsed.host.isNotEmpty();
        return parsed;
    }

    bool isRedirect (long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

    // A line break inside a line would start a further header in the request.
    bool isHeaderLineSafe (const juce::String& line)
    {
        return line.containsChar (':') && ! line.containsAnyOf ("\r\n") && ! line.containsChar (0);
    }

    // The method goes into the request line as it stands, so a blank or line break must not get
    // in. Lower case is refused too, since send() compares with "GET" and "POST" exactly.
    bool isMethodSafe (const juce::String& method)
    {
        return method.isNotEmpty() && method.length() <= 16 && method.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    }

    // Compares the trimmed name before the first colon without regard to case, so "authorization :
    // x" matches "Authorization".
    bool headerIs (const juce::String& line, const char* name)
    {
        return line.upToFirstOccurrenceOf (":", false, false).trim().equalsIgnoreCase (name);
    }

    // What one hop of a request brought back.
    struct Hop
    {
        bool complete = false; // the transfer ended without any error
        long status = 0;
        juce::String location;
    };

    struct Sink
    {
        juce::MemoryBlock* body = nullptr;
        int64_t cap = 0;
        bool overflow = false;
    };

    size_t writeBody (char* data, size_t size, size_t count, void* user)
    {
        auto& sink = *static_cast<Sink*> (user);
        const auto bytes = size * count;
        // A body of exactly the cap is accepted. With a cap of 8388608, 8380000 bytes held and a
        // chunk of 16384, the sum 8396384 is too large, and none of that chunk is stored.
        if (static_cast<int64_t> (sink.body->getSize() + bytes) > sink.cap)
        {
            sink.overflow = true;
            return 0; // ends the transfer with a write error
        }
        sink.body->append (data, bytes);
        return bytes;
    }

    // Runs a single request without following redirects. Any early return leaves complete false,
    // which send() turns into a failed response. The body and the limits are borrowed and must
    // outlive the call.
    Hop perform (const juce::String& method, const juce::String& address, const ParsedAddress& where,
                 const juce::StringArray& lines, const std::string* body, const CloudClient::Limits& limits,
                 int64_t deadline, juce::MemoryBlock& received)
    {
        Hop hop;
        // Keeps a redirect's own body from ending up in front of the final answer.
        received.reset();
        const auto remaining = deadline - juce::Time::currentTimeMillis();
        // Also needed because libcurl takes a timeout of 0 as no timeout at all.
        if (remaining <= 0)
            return hop;

        UrlHandle url (curl_url());
        std::unique_ptr<CURL, EasyDeleter> easy (curl_easy_init());
        std::unique_ptr<CURLM, MultiDeleter> multi (curl_multi_init());
        if (url == nullptr || easy == nullptr || multi == nullptr
            || curl_url_set (url.get(), CURLUPART_URL, address.toRawUTF8(), 0) != CURLUE_OK)
            return hop;

        curl_slist* rawList = nullptr;
        bool hasContentType = false;
        for (const auto& line : lines)
        {
            hasContentType = hasContentType || headerIs (line, "Content-Type");
            rawList = curl_slist_append (rawList, line.toRawUTF8());
        }
        // No "Expect: 100-continue" round trip, and no content type the caller did not give.
        rawList = curl_slist_append (rawList, "Expect:");
        // A name with nothing after the colon tells libcurl to leave that header out. With
        // POSTFIELDS it would otherwise announce a form-encoded body.
        if (! hasContentType)
            rawList = curl_slist_append (rawList, "Content-Type:");
        // The list must stay alive until the transfer has ended, because the handle only keeps a
        // pointer to it.
        std::unique_ptr<curl_slist, ListDeleter> headers (rawList);

        Sink sink { &received, limits.maxBodyBytes, false };
        CURL* c = easy.get();
        // libcurl counts whole seconds here, so the value is rounded up: 10000 ms gives 10 and
        // 1500 ms gives 2. The minimum of 1 matters because 0 would switch the check off.
        const long silenceSeconds = std::max (1L, static_cast<long> ((limits.silenceTimeoutMs + 999) / 1000));
        curl_easy_setopt (c, CURLOPT_CURLU, url.get());
        curl_easy_setopt (c, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with
        // several threads.
        curl_easy_setopt (c, CURLOPT_NOSIGNAL, 1L);
        // send() must see each redirect so that it can check the new address and drop credentials.
        curl_easy_setopt (c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt (c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long> (limits.connectTimeoutMs));
        // Only what is left of the shared deadline: if the first hop used 12 of 30 seconds, the
        // second gets 18.
        curl_easy_setopt (c, CURLOPT_TIMEOUT_MS, static_cast<long> (remaining));
        curl_easy_setopt (c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt (c, CURLOPT_LOW_SPEED_TIME, silenceSeconds);
        curl_easy_setopt (c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt (c, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt (c, CURLOPT_WRITEDATA, &sink);
        if (where.isLoopback())
            curl_easy_setopt (c, CURLOPT_NOPROXY, "*"); // a loopback service is never reached through a proxy
        if (body == nullptr)
        {
            curl_easy_setopt (c, CURLOPT_HTTPGET, 1L);
            if (method != "GET")
                curl_easy_setopt (c, CURLOPT_CUSTOMREQUEST, method.toRawUTF8());
        }
        else
        {
            // The explicit size lets an empty body or one with zero bytes go out correctly.
            // POSTFIELDS does not copy, so the string must stay unchanged until the transfer ends.
            curl_easy_setopt (c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t> (body->size()));
            curl_easy_setopt (c, CURLOPT_POSTFIELDS, body->data());
            if (method != "POST")
                curl_easy_setopt (c, CURLOPT_CUSTOMREQUEST, method.toRawUTF8());
        }

        if (curl_multi_add_handle (multi.get(), c) != CURLM_OK)
            return hop;

        bool stopped = false;
        for (;;)
        {
            int running = 0;
            if (curl_multi_perform (multi.get(), &running) != CURLM_OK)
            {
                stopped = true;
                break;
            }
            if (running == 0)
                break;
            // The timeout given to libcurl normally fires first; the extra 250 ms leave it room,
            // and this test is the backstop.
            if ((limits.cancelled && limits.cancelled()) || juce::Time::currentTimeMillis() > deadline + 250)
            {
                stopped = true;
                break;
            }
            // Returns as soon as there is socket activity, and after 50 ms at the latest, which
            // sets how quickly a cancel is noticed.
            curl_multi_poll (multi.get(), nullptr, 0, 50, nullptr);
        }

        // Starts as an error, so a transfer that reports no final message cannot pass for a
        // success.
        CURLcode result = CURLE_FAILED_INIT;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read (multi.get(), &queued))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == c)
                result = msg->data.result;

        // An HTTP error such as 404 is still a complete transfer; its status and body go back to
        // the caller.
        if (! stopped && ! sink.overflow && result == CURLE_OK)
        {
            hop.complete = true;
            curl_easy_getinfo (c, CURLINFO_RESPONSE_CODE, &hop.status);
            char* location = nullptr;
            // libcurl gives the absolute target even when the Location header was relative: "/b"
            // comes back with the current scheme and host. The text belongs to the handle, so it
            // is copied here.
            if (curl_easy_getinfo (c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
                hop.location = juce::String::fromUTF8 (location);
        }
        // The easy handle has to leave the multi handle before either is cleaned up.
        curl_multi_remove_handle (multi.get(), c);
        return hop;
    }
} // namespace

bool CloudClient::isAllowedAddress (const juce::String& address, bool mockEnvironment)
{
    const bool https = address.startsWithIgnoreCase ("https://");
    const bool http = address.startsWithIgnoreCase ("http://");
    if (! https && ! http)
        return false;
    // An empty authority ("https:///x") names no host, whatever a lenient parser makes of it; a
    // backslash is a path separator to browsers but not to the transfer, so the two would see
    // different hosts.
    const auto rest = address.fromFirstOccurrenceOf ("://", false, false);
    if (rest.isEmpty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#' || address.containsChar ('\\'))
        return false;
    const auto parsed = parseAddress (address);
    // No user or password: "https://tesmar.example@other.example/" shows one host and goes to
    // another, and no address of ours carries credentials.
    if (! parsed.ok || parsed.scheme != (https ? "https" : "http") || parsed.hasUser)
        return false;
    // Https is accepted in every environment and for any host that passed the checks above.
    if (https)
        return true;
    // Plain http only to this machine.
    return mockEnvironment && parsed.isLoopback();
}

juce::String CloudClient::userAgent()
{
    return "TesmarLumora/" JucePlugin_VersionString " (" + SystemInfo::osType() + ")";
}

juce::StringArray CloudClient::standardHeaderLines()
{
    return { "Accept: application/json", "Accept-Language: " + SystemInfo::requestLanguage(), "User-Agent: " + userAgent() };
}

juce::String CloudClient::toJsonText (const juce::var& value)
{
    return juce::JSON::toString (value, true);
}

CloudResponse CloudClient::send (const juce::String& method, const juce::String& address, const juce::String& body,
                                 const juce::StringArray& headerLines) const
{
    CloudResponse response;
    // Clears what earlier hops left in the response, so a failure carries status 0 and no partial
    // body.
    auto fail = [&response] {
        response = {};
        response.failed = true;
        return response;
    };

    const bool mock = CloudEnvironment::get().kind == CloudEnvironment::mock;
    if (! isMethodSafe (method) || ! isAllowedAddress (address, mock))
        return fail();
    for (const auto& line : headerLines)
        if (! isHeaderLineSafe (line))
            return fail();

    startCurl();
    auto lines = headerLines;
    lines.addArray (standardHeaderLines());

    auto currentMethod = method;
    auto currentAddress = address;
    auto where = parseAddress (address);
    // Kept outside the loop because perform() passes its address to libcurl, and a 307 or 308
    // sends the same bytes again.
    std::string bodyBytes = body.toStdString();
    bool withBody = method != "GET";
    // Fixed once, so a chain of redirects cannot extend the total time.
    const auto deadline = juce::Time::currentTimeMillis() + limits.deadlineMs;

    // hops counts the redirects already followed. With maxRedirects at 5 there are at most six
    // requests, and a redirect in the sixth answer fails.
    for (int hops = 0;; ++hops)
    {
        const auto hop = perform (currentMethod, currentAddress, where, lines, withBody ? &bodyBytes : nullptr, limits,
                                  deadline, response.body);
        if (! hop.complete)
            return fail();

        // A redirect status without a target is not followed but returned as an ordinary answer.
        if (isRedirect (hop.status) && hop.location.isNotEmpty())
        {
            // Every hop passes the policy, and credentials stay with the origin they were meant for.
            if (hops == maxRedirects || ! isAllowedAddress (hop.location, mock))
                return fail();
            const auto next = parseAddress (hop.location);
            // The lines are removed for the rest of the request, so a later hop back to the first
            // origin goes without them too. Counting down keeps the remaining indexes valid after
            // a removal.
            if (! next.sameOrigin (where))
                for (int i = lines.size(); --i >= 0;)
                    if (headerIs (lines[i], "Authorization") || headerIs (lines[i], "x-goog-api-key"))
                        lines.remove (i);
            // A 303 turns any method into GET, while 301 and 302 do so only for POST. A PUT
            // answered with 302 is repeated as PUT with its body, as is any method after 307 or
            // 308.
            if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && currentMethod == "POST"))
            {
                currentMethod = "GET";
                withBody = false;
            }
            currentAddress = hop.location;
            where = next;
            continue;
        }

        response.status = static_cast<int> (hop.status);
        // Only the lack of an HTTP status counts as failed here; a 500 has failed false, so
        // callers need isOk() to tell success.
        response.failed = response.status == 0;
        response.json = parseResponseJson (response.body);
        return response;
    }
}

CloudResponse CloudClient::get (const juce::String& address, const juce::StringArray& headerLines) const
{
    return send ("GET", address, {}, headerLines);
}

// The content type is appended without looking for one, so callers should not pass their own.
CloudResponse CloudClient::postJson (const juce::String& address, const juce::var& value, const juce::StringArray& headerLines) const
{
    auto lines = headerLines;
    lines.add ("Content-Type: application/json");
    return send ("POST", address, value.isVoid() ? juce::String() : toJsonText (value), lines);
}

// Unlike postJson(), a void value is not turned into an empty body but goes through toJsonText().
// With "GET", send() leaves the text out.
CloudResponse CloudClient::sendJson (const juce::String& method, const juce::String& address, const juce::var& value,
                                     const juce::StringArray& headerLines) const
{
    auto lines = headerLines;
    lines.add ("Content-Type: application/json");
    return send (method, address, toJsonText (value), lines);
}
} // namespace Lumora
