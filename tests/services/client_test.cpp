// The cloud environment and the cloud client against the stand-in over real sockets: the address
// policy, headers, bodies, redirects, broken and endless answers, and cancelling.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CloudClient.h"
#include "CloudEnvironment.h"
#include "service_support.h"

using namespace lumora_services_test;
using Lumora::CloudClient;
using Lumora::CloudResponse;

namespace
{
juce::String echoUrl()
{
    return StandIn::get().url() + "/echo";
}

// The echoed request's header lines as "Name: value".
juce::StringArray echoedHeaders (const CloudResponse& r)
{
    juce::StringArray lines;
    // Kept in a local var so that the array stays alive while the pointer below is used.
    const auto list = r.json["headers"];
    if (auto* headers = list.getArray())
        for (const auto& h : *headers)
            lines.add (h[0].toString() + ": " + h[1].toString());
    return lines;
}

// Gives the position and not just a yes or no, so that tests can compare the order of two headers.
// The case of the name is ignored, as in HTTP itself; -1 means the header was not sent.
int indexOfHeader (const juce::StringArray& lines, const juce::String& name)
{
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].upToFirstOccurrenceOf (":", false, false).equalsIgnoreCase (name))
            return i;
    return -1;
}
} // namespace

TEST (CloudEnvironment, OverrideAddressMakesTheMockEnvironment)
{
    const auto mock = Lumora::makeEnvironment ("http://127.0.0.1:8123///");
    EXPECT_EQ (mock.kind, Lumora::CloudEnvironment::mock);
    EXPECT_EQ (mock.cloudUrl, "http://127.0.0.1:8123");
    EXPECT_EQ (mock.secureTokenUrl, "http://127.0.0.1:8123/securetoken");
    EXPECT_EQ (mock.installationsUrl, "http://127.0.0.1:8123/installations");
    EXPECT_EQ (mock.remoteConfigUrl, "http://127.0.0.1:8123/remoteconfig");
    EXPECT_EQ (mock.storageTag(), "mock");
    EXPECT_EQ (mock.analyticsUrl(), "http://127.0.0.1:8123/mixpanel");

    // An address of nothing but slashes is empty once they are stripped, so it counts as no
    // override and selects production.
    for (const char* none : { "", "/", "///" })
    {
        const auto production = Lumora::makeEnvironment (none);
        EXPECT_EQ (production.kind, Lumora::CloudEnvironment::production);
        EXPECT_EQ (production.storageTag(), "");
        // Identity values come from the deployment settings in both.
        EXPECT_EQ (production.apiKey, mock.apiKey);
        // Checks only the form of the values, so the deployment settings can change without
        // touching this test.
        EXPECT_EQ (production.apiKey.length(), 39);
        EXPECT_TRUE (production.appId.matchesWildcard ("1:*:web:*", false));
    }
    EXPECT_EQ (Lumora::CloudEnvironment::get().kind, Lumora::CloudEnvironment::mock);
    EXPECT_EQ (Lumora::CloudEnvironment::get().cloudUrl, StandIn::get().url());
}

TEST (CloudClient, AddressPolicyRefusesWithoutAnyRequest)
{
    const auto port = juce::String (StandIn::get().port());
    struct Case
    {
        juce::String address;
        bool mockAllows, productionAllows;
    };
    const Case cases[] = {
        { "https://example.com/x", true, true },
        { "HTTPS://EXAMPLE.COM/x", true, true },
        { "http://127.0.0.1:" + port + "/echo", true, false },
        { "HTTP://LOCALHOST:" + port + "/echo", true, false },
        { "http://localhost:" + port + "/echo?a=b", true, false },
        { "http://example.com/", false, false },
        { "http://localhost@evil.test:" + port + "/echo", false, false },
        { "http://127.0.0.1.evil.test:" + port + "/echo", false, false },
        { "http://[::1]:" + port + "/echo", false, false },
        { "ftp://127.0.0.1:" + port + "/echo", false, false },
        { "file:///etc/passwd", false, false },
        { "javascript:alert(1)", false, false },
        { "", false, false },
        { "https://", false, false },
        { "https:///path", false, false },
        { "https://example.com\\@evil.test/", false, false },
        { "http://evil.test\\@127.0.0.1:" + port + "/echo", false, false },
        { "http://user@127.0.0.1:" + port + "/echo", false, false },
        { "https://user:pw@example.com/", false, false },
        { "https://example.com@evil.test/", false, false },
        { " https://example.com/", false, false },
        { "https://exa mple.com/", false, false },
        { "https://example.com/\r\nX: y", false, false },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (CloudClient::isAllowedAddress (c.address, true), c.mockAllows) << c.address;
        EXPECT_EQ (CloudClient::isAllowedAddress (c.address, false), c.productionAllows) << c.address;
    }

    // Sent for real: what the policy allows reaches the stand-in; a refusal sends nothing.
    for (const auto& c : cases)
    {
        if (! c.address.contains (":" + port) || c.address.startsWith ("https"))
            continue;
        const auto before = StandIn::get().count();
        // The client is built without limits or an environment of its own, so the mock column is
        // the one that applies.
        const auto r = CloudClient().get (c.address);
        if (c.mockAllows)
        {
            EXPECT_EQ (r.status, 200) << c.address;
            EXPECT_EQ (StandIn::get().count(), before + 1) << c.address;
        }
        else
        {
            EXPECT_TRUE (r.failed) << c.address;
            EXPECT_EQ (r.status, 0) << c.address;
            // The unchanged count shows that the refusal came before any request; a failed result
            // alone could also stem from a request that went wrong.
            EXPECT_EQ (StandIn::get().count(), before) << c.address;
        }
    }

    // Header lines that would split into more lines are refused too.
    const auto before = StandIn::get().count();
    // Uses an address that is allowed, so the line break inside the header is the only reason left
    // for the refusal.
    EXPECT_TRUE (CloudClient().get (echoUrl(), { "Authorization: Bearer x\r\nX-Injected: 1" }).failed);
    EXPECT_EQ (StandIn::get().count(), before);
}

TEST (CloudClient, ProductionRefusesLoopbackHttp)
{
    const auto before = StandIn::get().count();
    const auto r = runSvc ({ "http", "GET", echoUrl() }, { { "LUMORA_CLOUD_URL", "" } });
    EXPECT_NE (r.output.find ("failed=1 status=0"), std::string::npos) << r.output;
    EXPECT_EQ (StandIn::get().count(), before);
}

TEST (CloudClient, HeadersInOrderAndTheStandardLines)
{
    // The caller's headers come first, in the order given, and the client's standard lines follow.
    // The body is a bare number, which is written as "1".
    const auto r = CloudClient().postJson (echoUrl(), juce::var (1), { "X-First: 1", "Authorization: Bearer abc" });
    ASSERT_EQ (r.status, 200);
    const auto lines = echoedHeaders (r);
    const int first = indexOfHeader (lines, "X-First"), auth = indexOfHeader (lines, "Authorization"),
              contentType = indexOfHeader (lines, "Content-Type"), accept = indexOfHeader (lines, "Accept"),
              language = indexOfHeader (lines, "Accept-Language"), agent = indexOfHeader (lines, "User-Agent");
    // Only the first index needs this check. The comparisons below form a strictly rising chain
    // from it, so a missing header, at -1, breaks the chain.
    ASSERT_GE (first, 0);
    EXPECT_LT (first, auth);
    EXPECT_LT (auth, contentType);
    EXPECT_LT (contentType, accept);
    EXPECT_LT (accept, language);
    EXPECT_LT (language, agent);
    EXPECT_EQ (lines[contentType], "Content-Type: application/json");
    EXPECT_EQ (lines[accept], "Accept: application/json");
    // The language depends on the machine, so the pattern only asks for at least two characters.
    EXPECT_TRUE (lines[language].matchesWildcard ("Accept-Language: ??*", false)) << lines[language];
    EXPECT_EQ (lines[agent], "User-Agent: TesmarLumora/1.0.0 (Linux)");
    // With an Expect line the sender would hold back the body until the server gives an interim
    // answer.
    EXPECT_EQ (indexOfHeader (lines, "Expect"), -1);
    EXPECT_EQ (r.json["body"].toString(), "1");
}

TEST (CloudClient, AnswersAndBodies)
{
    auto& s = StandIn::get();
    const auto base = s.url();

    // An error status is an answer, not a failure, with its JSON.
    s.script ("/a404", { answerJson (404, object ({ { "error", "x" } })) });
    // The same variable takes every answer below, so each group of checks has to stay directly
    // after its request.
    auto r = CloudClient().get (base + "/a404");
    EXPECT_EQ (r.status, 404);
    EXPECT_FALSE (r.failed);
    EXPECT_EQ (r.json["error"].toString(), "x");

    // Text that is not JSON stays raw.
    s.script ("/ok", { answerBody (200, "OK") });
    r = CloudClient().get (base + "/ok");
    EXPECT_EQ (r.status, 200);
    EXPECT_TRUE (r.json.isVoid());
    EXPECT_EQ (r.body.toString(), "OK");

    // postJson of a void value: a POST with an empty body and the content type.
    r = CloudClient().postJson (echoUrl(), juce::var());
    EXPECT_EQ (r.json["method"].toString(), "POST");
    EXPECT_EQ (r.json["body"].toString(), "");
    EXPECT_GE (indexOfHeader (echoedHeaders (r), "Content-Type"), 0);

    // Other methods carry their body; a GET none.
    r = CloudClient().sendJson ("DELETE", echoUrl(), object ({ { "id", "p1" } }));
    EXPECT_EQ (r.json["method"].toString(), "DELETE");
    EXPECT_EQ (juce::JSON::parse (r.json["body"].toString())["id"].toString(), "p1");
    // b is put in before a on purpose: the body must keep the order of insertion and not sort the
    // names.
    r = CloudClient().sendJson ("PUT", echoUrl(), object ({ { "b", 2 }, { "a", 1 } }));
    EXPECT_EQ (r.json["method"].toString(), "PUT");
    EXPECT_TRUE (r.json["body"].toString().startsWith ("{\"b\""));
    r = CloudClient().send ("GET", echoUrl(), "ignored");
    EXPECT_EQ (r.json["body"].toString(), "");
    // Query parameters stay in the address.
    r = CloudClient().postJson (echoUrl() + "?key=k1&x=%2B", juce::var (1));
    EXPECT_EQ (r.json["query"].toString(), "key=k1&x=%2B");
}

TEST (CloudClient, BodiesAreJsonAfterBlanksAndAByteOrderMarkAndNothingElse)
{
    const std::string bom = "\xef\xbb\xbf";
    // The body is a std::string so that its exact bytes and length are passed on, including those
    // that are not valid UTF-8.
    struct Case
    {
        std::string body;
        const char* json; // the value written on one line; empty: no JSON
    };
    // Only an object or an array counts as JSON. A lone null or string gives void just like plain
    // text, and so does a body that is empty after its blanks or its mark.
    const Case cases[] = {
        { "{\"a\": 1}", "{\"a\": 1}" },
        { " \r\n\t[1, 2]", "[1, 2]" },
        { bom + "{\"data\": []}", "{\"data\": []}" },
        { bom + "\n  [true]", "[true]" },
        { "", "" },
        { "   ", "" },
        { bom, "" },
        { "null", "" },
        { " \"text\"", "" },
        { "<html><body>Sign in to the Wi-Fi</body></html>", "" },
        { "\xef\xbb{}", "" },    // a cut byte-order mark is no text
        { bom + bom + "{}", "" }, // one mark, not two
        { "\v{}", "" },           // not a JSON blank
    };
    for (const auto& c : cases)
    {
        // The trace shows the bytes in hex, as several bodies hold invisible or invalid
        // characters.
        SCOPED_TRACE (juce::String::toHexString (c.body.data(), static_cast<int> (c.body.size())).toStdString());
        const auto json = Lumora::parseResponseJson (juce::MemoryBlock (c.body.data(), c.body.size()));
        // Void is turned into an empty string first, because JSON::toString would write it as
        // "null" and so hide the difference.
        EXPECT_EQ (json.isVoid() ? juce::String() : juce::JSON::toString (json, true), c.json);
    }
}

TEST (CloudClient, RedirectsPassThePolicyAtEveryHop)
{
    auto& s = StandIn::get();
    const auto base = s.url();
    const auto other = "http://localhost:" + juce::String (s.port());
    auto redirect = [] (const juce::String& to, int status = 302) {
        return object ({ { "status", status }, { "redirect", to } });
    };

    // To a plain-http host elsewhere: refused before it is followed.
    s.script ("/r-away", { redirect ("http://example.com/") });
    auto r = CloudClient().get (base + "/r-away");
    EXPECT_TRUE (r.failed);

    // Five hops are followed, a sixth is not.
    juce::Array<juce::var> five, six;
    // Four redirects from /hop5 to itself and a fifth to /echo make five hops. Scripted answers
    // are used up one per request, so the same path can stand for the whole chain.
    for (int i = 0; i < 4; ++i)
        five.add (redirect (base + "/hop5"));
    five.add (redirect (base + "/echo"));
    s.script ("/hop5", five);
    r = CloudClient().get (base + "/hop5");
    EXPECT_EQ (r.status, 200);
    EXPECT_EQ (r.json["path"].toString(), "/echo");
    // Five redirects to itself this time, so the one that leads to /echo is the sixth.
    for (int i = 0; i < 5; ++i)
        six.add (redirect (base + "/hop6"));
    six.add (redirect (base + "/echo"));
    s.script ("/hop6", six);
    const auto echoes = s.count ("/echo");
    r = CloudClient().get (base + "/hop6");
    EXPECT_TRUE (r.failed);
    // If the sixth hop were followed it would reach /echo, so an unchanged count shows that the
    // client stopped before sending it.
    EXPECT_EQ (s.count ("/echo"), echoes);
    s.reset();

    // Credentials stay with their host: kept on the same host, dropped when the host changes.
    struct Case
    {
        juce::String target;
        bool keepsCredentials;
    };
    // Both cases send the same headers, so the target's host alone decides whether the credentials
    // arrive.
    for (const auto& c : { Case { base + "/echo", true }, Case { other + "/echo", false } })
    {
        // 307 is used because a POST must stay a POST here; the method and body checks at the end
        // of the loop depend on it.
        s.script ("/r-cred", { redirect (c.target, 307) });
        r = CloudClient().postJson (base + "/r-cred", juce::var (1),
                                    { "Authorization: Bearer secret", "x-goog-api-key: key", "X-Other: 1" });
        ASSERT_EQ (r.status, 200) << c.target;
        const auto lines = echoedHeaders (r);
        EXPECT_EQ (indexOfHeader (lines, "Authorization") >= 0, c.keepsCredentials) << c.target;
        EXPECT_EQ (indexOfHeader (lines, "x-goog-api-key") >= 0, c.keepsCredentials) << c.target;
        // A header that is no credential has to arrive on both hosts, so dropping all headers on a
        // change of host would fail here.
        EXPECT_GE (indexOfHeader (lines, "X-Other"), 0);
        // 307 keeps the method and the body.
        EXPECT_EQ (r.json["method"].toString(), "POST");
        EXPECT_EQ (r.json["body"].toString(), "1");
    }

    // 303 after a POST continues with a GET without a body.
    s.script ("/r-see", { redirect (base + "/echo", 303) });
    r = CloudClient().postJson (base + "/r-see", juce::var (1));
    EXPECT_EQ (r.json["method"].toString(), "GET");
    EXPECT_EQ (r.json["body"].toString(), "");
}

TEST (CloudClient, BrokenOversizedDeepAndEndlessAnswersFail)
{
    auto& s = StandIn::get();
    const auto base = s.url();
    const juce::String thousand = juce::String::repeatedString ("x", 1000);

    // The scripted status is 200, yet the checks below want status 0 and no bytes: an answer that
    // breaks off must not hand over the part that did arrive.
    s.script ("/cut", { object ({ { "status", 200 }, { "body", thousand }, { "cut", 100 } }) });
    auto r = CloudClient().get (base + "/cut");
    EXPECT_TRUE (r.failed);
    EXPECT_EQ (r.status, 0);
    EXPECT_EQ (r.body.getSize(), 0u);

    CloudClient::Limits small;
    // One byte less than the body. The second try with 1000 succeeds, so the limit itself is still
    // allowed.
    small.maxBodyBytes = 999;
    // Two answers are scripted because the path is requested twice, once for each limit.
    s.script ("/big", { answerBody (200, thousand), answerBody (200, thousand) });
    EXPECT_TRUE (CloudClient (small).get (base + "/big").failed);
    small.maxBodyBytes = 1000;
    EXPECT_EQ (CloudClient (small).get (base + "/big").body.getSize(), 1000u);

    // The default cap: 8 MiB.
    s.script ("/huge", { answerBody (200, juce::String::repeatedString ("y", 8 * 1024 * 1024 + 1)) });
    EXPECT_TRUE (CloudClient().get (base + "/huge").failed);

    // 100 levels of nesting never reach the parser; the raw body stays.
    const auto deep = juce::String::repeatedString ("[", 100) + juce::String::repeatedString ("]", 100);
    s.script ("/deep", { answerBody (200, deep) });
    r = CloudClient().get (base + "/deep");
    // Unlike the cases above this is a complete answer, so it is no failure; only the parsed value
    // is missing.
    EXPECT_FALSE (r.failed);
    EXPECT_TRUE (r.json.isVoid());
    EXPECT_EQ (r.body.toString(), deep);

    // A trickle that keeps the connection alive is ended by the request's deadline.
    CloudClient::Limits quick;
    quick.deadlineMs = 1500;
    s.script ("/trickle", { object ({ { "status", 200 }, { "body", thousand }, { "trickle", juce::Array<juce::var> { 10, 0.1 } } }) });
    const auto start = nowMs();
    r = CloudClient (quick).get (base + "/trickle");
    const auto took = nowMs() - start;
    EXPECT_TRUE (r.failed);
    // The lower bound shows that the deadline ended the request and not some earlier error; its
    // 100 ms below the limit allow for clock differences. The upper bound leaves a second for the
    // client to notice.
    EXPECT_GE (took, 1400);
    EXPECT_LT (took, 2500);
}

TEST (CloudClient, SilentServerFailsAfterAboutTenSeconds)
{
    auto& s = StandIn::get();
    s.script ("/silent", { object ({ { "never", true } }) });
    const auto start = nowMs();
    const auto r = CloudClient().get (s.url() + "/silent");
    const auto took = nowMs() - start;
    EXPECT_TRUE (r.failed);
    EXPECT_EQ (r.status, 0);
    // The client has its default limits here. The wide range allows for a slow machine, but an
    // immediate error or a wait without end falls outside it.
    EXPECT_GE (took, 9000);
    EXPECT_LT (took, 13000);
}

TEST (CloudClient, CancelEndsARequestWithin250Ms)
{
    auto& s = StandIn::get();
    s.script ("/held", { object ({ { "never", true } }) });
    // Written by the canceller thread and read by the request on this one, hence atomic. Both are
    // declared before the thread and outlive it, since it is joined below.
    std::atomic<bool> stop { false };
    std::atomic<double> stoppedAt { 0 };
    std::thread canceller ([&] {
        // Cancelling before the request has arrived would not test a running one. If this
        // assertion fails it leaves only the lambda: stop stays false, and get has to end by its
        // own limits.
        ASSERT_TRUE (s.waitForCount ("/held", 1, 5000));
        // Stored before stop is set. The other way round, the request could return before the time
        // was taken and the measured span would come out too short.
        stoppedAt = nowMs();
        stop = true;
    });
    CloudClient::Limits limits;
    limits.cancelled = [&] { return stop.load(); };
    const auto r = CloudClient (limits).get (s.url() + "/held");
    // Taken before the join, so that the end of the other thread does not count towards the 250
    // ms.
    const auto returned = nowMs();
    canceller.join();
    EXPECT_TRUE (r.failed);
    EXPECT_LT (returned - stoppedAt.load(), 250);
}

TEST (StandIn, IngestionRoutesRefuseWrongShapes)
{
    // The analytics tests lean on the stand-in's 200: it must say 400 to anything else.
    const auto base = StandIn::get().url() + "/mixpanel";
    const auto event = object ({ { "event", "x" }, { "properties", object ({ { "token", "t" }, { "distinct_id", "d" } }) } });
    const auto update = object ({ { "$token", "t" }, { "$distinct_id", "d" }, { "$set", object ({}) } });
    struct Case
    {
        juce::String path;
        juce::var body;
        int status;
    };
    // Each refused case differs from an accepted one in a single respect: the missing query, an
    // object without its array, an empty array, or the shape that belongs to the other route.
    const Case cases[] = {
        { "/track?verbose=1", juce::Array<juce::var> { event }, 200 },
        { "/track", juce::Array<juce::var> { event }, 400 },
        { "/track?verbose=1", event, 400 },
        { "/track?verbose=1", juce::Array<juce::var> {}, 400 },
        { "/track?verbose=1", juce::Array<juce::var> { update }, 400 },
        { "/engage?verbose=1", juce::Array<juce::var> { update }, 200 },
        { "/engage?verbose=1", juce::Array<juce::var> { event }, 400 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (CloudClient().postJson (base + c.path, c.body).status, c.status) << c.path << " " << juce::JSON::toString (c.body, true);
}
