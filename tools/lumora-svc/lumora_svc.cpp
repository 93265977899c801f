// lumora-svc: runs the plug-in's services in a console process, on a message loop of its own.
//
//   lumora-svc env
//   lumora-svc settings get KEY
//   lumora-svc settings set KEY VALUE      exits 1 when the value could not be stored
//   lumora-svc settings count KEY N        sets KEY to 1, 2, ... N, one write each (exits 1 when any
//                                          was not stored)
//   lumora-svc http METHOD URL [--json TEXT] [-H LINE]...
//   lumora-svc track EVENT [NAME=VALUE]...
//   lumora-svc signin [--open-with "PROGRAM ARGS"]   starts a browser sign-in and waits for its end
//   lumora-svc session                               the stored session (never its tokens)
//   lumora-svc signout
//   lumora-svc check                                 one session check
//   lumora-svc watch SECONDS                         prints the account status at every change
//   lumora-svc remote-config                         as if the first window opened: one remote-
//                                                    configuration attempt, then the messages and links
//   lumora-svc update-check                          one update check: the final state and the update
//   lumora-svc list featured|new|favorited|search TEXT   one cloud list: its state and presets
//   lumora-svc like ID on|off                        likes or unlikes a cloud preset; the count before,
//                                                    at once and after the service's answer
//   lumora-svc download ID [--version V] [-o FILE]   a cloud preset's text through the data cache
//   lumora-svc art URL OUT.png                       a cover image as the browser shows it (68 x 68)
//   lumora-svc library                               the My Presets entries, newest first: time, id, name
//   lumora-svc save-copy FILE NAME [--replace FILE]  a copy of the preset file in My Presets under NAME
//   lumora-svc trash FILE                            moves the file to the Trash: the item and its info file
//   lumora-svc restore FILE                          writes the file's newest Trash item back at its
//                                                    path, with its time, and takes it out of the
//                                                    Trash (as Undo does)
//
// The services read the same environment as the plug-in: LUMORA_CLOUD_URL (a mock cloud),
// LUMORA_SETTINGS_DIR, LUMORA_TOKEN_STORE_FILE, LUMORA_ANALYTICS.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include <dirent.h>

#include <juce_events/juce_events.h>

#include "AccountService.h"
#include "Analytics.h"
#include "CloudClient.h"
#include "CloudEnvironment.h"
#include "DeviceSettings.h"
#include "JsonGuard.h"
#include "JsonNumbers.h"
#include "Platform.h"
#include "PresetCloud.h"
#include "PresetLibrary.h"
#include "Trash.h"
#include "UpdateCheck.h"

namespace juce
{
// JUCE's Linux message loop step; this program's main thread is the message thread.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
// Each line goes out with its newline in a single write and is flushed at once. On a pipe stdout
// is fully buffered, so without the flush a reader would not see the sign-in address or a status
// change of `watch` until the program ended.
void print (const juce::String& text)
{
    std::fputs ((text + "\n").toRawUTF8(), stdout);
    std::fflush (stdout);
}

// Goes to stderr so that stdout carries results only. It returns 2 so that a command can end with
// `return usage()`, and a wrong command line stays distinct from 1, an operation that failed.
int usage()
{
    std::fputs ("usage: lumora-svc env\n"
                "       lumora-svc settings get KEY | set KEY VALUE | count KEY N\n"
                "       lumora-svc http METHOD URL [--json TEXT] [-H LINE]...\n"
                "       lumora-svc track EVENT [NAME=VALUE]...\n"
                "       lumora-svc signin [--open-with \"PROGRAM ARGS\"] | session | signout | check | watch SECONDS\n"
                "       lumora-svc remote-config | update-check\n"
                "       lumora-svc list featured|new|favorited|search TEXT\n"
                "       lumora-svc like ID on|off | download ID [--version V] [-o FILE] | art URL OUT.png\n"
                "       lumora-svc library | save-copy FILE NAME [--replace FILE]\n"
                "       lumora-svc trash FILE | restore FILE\n",
                stderr);
    return 2;
}

// Runs the message loop until the condition holds or the time is up; true when it held.
bool runMessageLoopUntil (const std::function<bool()>& done, int timeoutMs)
{
    // The millisecond counter is 32 bits wide and starts again from 0 after about 49.7 days, so
    // this sum may wrap as well; the comparison below allows for that.
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
    for (;;)
    {
        // Drains every pending message before the condition is tested, since the conditions mostly
        // wait for state that callbacks on this thread change. Even with a timeout of 0 there is
        // one such pass.
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }
        // Tested before the clock, so a condition that comes true in the last pass still counts as
        // met.
        if (done())
            return true;
        // The signed difference stays right across the wrap. With the end at 16 and the counter at
        // 4294967280, the subtraction gives -32 as a signed number, so 32 ms remain; a plain `now
        // >= end` would stop at once.
        if (static_cast<int32_t> (juce::Time::getMillisecondCounter() - end) >= 0)
            return false;
        // Keeps the wait from taking a whole core; the price is that a message or a met condition
        // may be noticed about 5 ms late.
        juce::Thread::sleep (5);
    }
}

// Any kind other than qa and mock is printed as production, so a kind added later needs a case of
// its own here.
juce::String kindName (int kind)
{
    switch (kind)
    {
        case Lumora::CloudEnvironment::qa:
            return "qa";
        case Lumora::CloudEnvironment::mock:
            return "mock";
        default:
            return "production";
    }
}

int commandEnv()
{
    const auto& e = Lumora::CloudEnvironment::get();
    print ("kind " + kindName (e.kind));
    print ("tag " + e.storageTag());
    print ("cloud " + e.cloudUrl);
    print ("settings " + Lumora::DeviceSettings::defaultFile().getFullPathName());
    print ("my_presets " + Lumora::DeviceSettings::getMyPresetsFolder().getFullPathName());
    // The cache folder depends on the storage tag, which is why it takes the tag printed above;
    // the settings file and the presets folder are asked for without it.
    print ("cache " + Lumora::DeviceSettings::cacheFolder (e.storageTag()).getFullPathName());
    print ("language " + Lumora::SystemInfo::languageCode());
    print ("region " + Lumora::SystemInfo::countryCode());
    print ("request_language " + Lumora::SystemInfo::requestLanguage());
    print ("host_id " + Lumora::Platform::hostId());
    print ("user_agent " + Lumora::CloudClient::userAgent());
    return 0;
}

int commandSettings (const juce::StringArray& args)
{
    // A SharedResourcePointer shares one object per type across the process: the first pointer
    // creates it and the last one to go deletes it. Holding it as a local keeps the service alive
    // for the whole command.
    const juce::SharedResourcePointer<Lumora::DeviceSettings> settings;
    if (args.size() == 2 && args[0] == "get")
    {
        print (settings->getString (args[1], {}));
        return 0;
    }
    // Built before the branches because both `set` and `count` report a failed write with it; the
    // path tells the user which file to look at.
    const auto notStored = "not stored: " + settings->getFile().getFullPathName();
    if (args.size() == 3 && args[0] == "set")
    {
        if (settings->setString (args[1], args[2]))
            return 0;
        print (notStored);
        return 1;
    }
    // Only digits are accepted for N, so a sign or a decimal point ends in the usage text. With N
    // = 0 no write takes place and the present value is printed.
    if (args.size() == 3 && args[0] == "count" && args[2].containsOnly ("0123456789"))
    {
        const int n = args[2].getIntValue();
        int failed = 0;
        // A failed write is counted and the loop goes on, so all N writes are tried. With N = 3
        // and only the second write refused, failed is 1 and the last line ends in "(1 of 3
        // writes)".
        for (int i = 1; i <= n; ++i)
            failed += settings->setInt (args[1], i) ? 0 : 1;
        // Reads the value back from the settings instead of printing n, so the output shows what
        // they hold after the last write.
        print (settings->getString (args[1], {}));
        if (failed == 0)
            return 0;
        print (notStored + " (" + juce::String (failed) + " of " + juce::String (n) + " writes)");
        return 1;
    }
    return usage();
}

int commandHttp (const juce::StringArray& args)
{
    if (args.size() < 2)
        return usage();
    // Upper case lets `post` on the command line match the comparison with "POST" further down.
    const auto method = args[0].toUpperCase();
    const auto url = args[1];
    juce::String json;
    bool hasJson = false;
    juce::StringArray headers;
    // Each option takes the argument after it by advancing i. An option that comes last, without
    // its value, matches neither branch and ends in the usage text. -H may be repeated; of several
    // --json the last one counts.
    for (int i = 2; i < args.size(); ++i)
    {
        if (args[i] == "--json" && i + 1 < args.size())
        {
            json = args[++i];
            hasJson = true;
        }
        else if (args[i] == "-H" && i + 1 < args.size())
        {
            headers.add (args[++i]);
        }
        else
        {
            return usage();
        }
    }

    Lumora::CloudClient client;
    Lumora::CloudResponse r;
    if (hasJson)
    {
        // A void value can mean either text that would not parse or the literal null, so the text
        // itself decides: `null` is sent as a JSON body, and anything else that came out void is
        // refused before a request is made.
        const auto value = Lumora::parseJsonGuarded (json);
        if (value.isVoid() && json.trim() != "null")
        {
            std::fputs ("--json: not JSON\n", stderr);
            return 2;
        }
        // POST has a call of its own in the client; the other methods pass their name to
        // sendJson().
        r = method == "POST" ? client.postJson (url, value, headers) : client.sendJson (method, url, value, headers);
    }
    else
    {
        r = client.send (method, url, {}, headers);
    }
    // The first line has the same form for every answer, so a script can read it before the body,
    // which follows only when it is not empty.
    print ("failed=" + juce::String (r.failed ? 1 : 0) + " status=" + juce::String (r.status));
    if (r.body.getSize() > 0)
        print (r.body.toString());
    // The exit code follows the failed flag alone. The HTTP status is printed but not judged here,
    // so a script that cares about a 404 has to read the status.
    return r.failed ? 1 : 0;
}

int commandTrack (const juce::StringArray& args)
{
    if (args.isEmpty())
        return usage();
    juce::NamedValueSet properties;
    // Starts at 1 because args[0] is the event name. One argument without '=' rejects the whole
    // command before anything is queued.
    for (int i = 1; i < args.size(); ++i)
    {
        if (! args[i].containsChar ('='))
            return usage();
        // Splits at the first '=' only, so `query=a=b` gives the name `query` and the value `a=b`.
        const auto name = args[i].upToFirstOccurrenceOf ("=", false, false);
        // The length limit below counts the sign too and keeps the number inside a 32-bit int:
        // 999999999 travels as a number, while 1234567890, with ten characters, stays text.
        const auto value = args[i].fromFirstOccurrenceOf ("=", false, false);
        // Whole numbers travel as numbers, everything else as text.
        if (value.isNotEmpty() && value.trimCharactersAtStart ("-").containsOnly ("0123456789") && value.length() < 10)
            properties.set (name, value.getIntValue());
        else
            properties.set (name, value);
    }

    const juce::SharedResourcePointer<Lumora::Analytics> analytics;
    // Analytics being switched off is a valid setting and not a failure, hence exit code 0.
    if (! analytics->isEnabled())
    {
        print ("analytics off");
        return 0;
    }
    // Asked before the event is queued, so an address that is not allowed gets its own message at
    // once and does not end as a plain "not sent" after the wait.
    if (! Lumora::CloudClient::isAllowedAddress (analytics->getBaseUrl() + "/track",
                                                  Lumora::CloudEnvironment::get().kind == Lumora::CloudEnvironment::mock))
    {
        print ("not sent: this build has no analytics address");
        return 1;
    }
    // An idle queue does not say whether the event arrived or was given up. The failure count is
    // therefore taken before the event is queued, and "sent" needs both an idle queue and an
    // unchanged count.
    const auto failedBefore = analytics->failedRequests();
    analytics->track (args[0], properties);
    // Two passes at most: the queue empties at the next one.
    const bool sent = runMessageLoopUntil ([&] { return analytics->isIdle(); }, 2500 + Lumora::Analytics::passMs)
                      && analytics->failedRequests() == failedBefore;
    print (sent ? "sent" : "not sent");
    return sent ? 0 : 1;
}
// Phases without a case of their own print as idle, the same word as for no sign-in under way.
juce::String phaseName (int phase)
{
    switch (phase)
    {
        case Lumora::AccountService::waiting:
            return "waiting";
        case Lumora::AccountService::completing:
            return "completing";
        case Lumora::AccountService::failed:
            return "failed";
        default:
            return "idle";
    }
}

// The account as the window would show it; never a token.
void printAccount (const Lumora::AccountService::Snapshot& s)
{
    print ("status=" + juce::String (s.status) + " user=" + s.userName);
    print ("user_id " + s.userId);
    print ("offline " + juce::String (s.offline ? 1 : 0));
    print ("phase " + phaseName (s.signInPhase));
    // This line appears only when there is a message, so a reader of the output should go by the
    // first word of a line and not by its position.
    if (s.message.isNotEmpty())
        print ("message " + s.message);
    // Tokens are reported as present or none, from flags in the snapshot. Keep it so when adding
    // fields, because this output ends up in terminals and logs.
    print ("refresh_token " + juce::String (s.hasRefreshToken ? "present" : "none"));
    print ("cloud_token " + juce::String (s.hasTesmarToken ? "present" : "none"));
}

int commandSignIn (const juce::StringArray& args)
{
    juce::StringArray opener;
    for (int i = 0; i < args.size(); ++i)
    {
        // Splits the value at spaces but not inside quotes, so a program path that contains a
        // space can be given as one quoted part.
        if (args[i] == "--open-with" && i + 1 < args.size())
            opener = juce::StringArray::fromTokens (args[++i], " ", "\"'");
        else
            return usage();
    }
    // Two spaces in a row leave an empty token, which would reach the program as an empty
    // argument. A value of nothing but spaces becomes an empty list and so falls back to the
    // platform's browser.
    opener.removeEmptyStrings();

    const juce::SharedResourcePointer<Lumora::AccountService> account;
    // An empty address means the sign-in could not start; the reason is then in the account's
    // message.
    const auto address = account->startSignIn();
    if (address.isEmpty())
    {
        print ("failed: " + account->getMessage());
        return 1;
    }
    // Printed before the browser is started, so that the address is there to be opened by hand if
    // the launch fails.
    print ("sign-in page " + address);
    bool started = false;
    if (opener.isEmpty())
    {
        started = Lumora::Platform::openWebLink (address);
    }
    else
    {
        // The address goes last, after the program and its own arguments: `firefox --new-window`
        // is run as `firefox --new-window ADDRESS`.
        opener.add (address);
        started = Lumora::Platform::launchDetached (opener);
    }
    // A browser that did not start does not end the command: the sign-in is still waiting and can
    // be finished in a browser opened by hand.
    if (! started)
        print ("could not start the browser; open the address above by hand");

    // Ends when the sign-in has failed, or when the phase is idle and the status is 1. Idle alone
    // is not enough, as it is also the phase without any sign-in. The limit is 5 s longer than the
    // service's own signInWaitMs, which leaves time for the service to report its own timeout.
    runMessageLoopUntil (
        [&] {
            const auto s = account->snapshot();
            return s.signInPhase == Lumora::AccountService::failed
                   || (s.signInPhase == Lumora::AccountService::idle && s.status == 1);
        },
        static_cast<int> (Lumora::AccountService::signInWaitMs) + 5000);
    // The wait's result is not needed: after success, failure or time running out, the latest
    // snapshot is printed and its status alone decides the exit code.
    const auto s = account->snapshot();
    printAccount (s);
    return s.status == 1 ? 0 : 1;
}

// Shows the session as the service holds it at start. No message loop runs and no check is asked
// for, and the exit code is 0 whether or not anyone is signed in.
int commandSession()
{
    const juce::SharedResourcePointer<Lumora::AccountService> account;
    printAccount (account->snapshot());
    return 0;
}

int commandSignOut()
{
    const juce::SharedResourcePointer<Lumora::AccountService> account;
    account->cancelSignIn();
    // The result is kept for the end, so the event is tracked and the account printed even when
    // the store could not be written; only then does the exit code tell of it.
    const bool stored = account->endSession ({});
    Lumora::track ("sign_out", {});
    printAccount (account->snapshot());
    if (stored)
        return 0;
    print ("sign-out not stored: the session store could not be written");
    return 1;
}

int commandCheck()
{
    const juce::SharedResourcePointer<Lumora::AccountService> account;
    // Status 0 is the signed-out state. Returning here avoids a wait of up to two minutes for a
    // check of a session that does not exist.
    if (account->getStatus() == 0)
    {
        print ("not signed in");
        printAccount (account->snapshot());
        return 1;
    }
    // The count is read before the request, so the check is noticed however quickly it ends. Read
    // afterwards, it might already include that check, and the wait would run to its limit.
    const auto before = account->snapshot().checksDone;
    account->requestSessionCheck();
    const bool done = runMessageLoopUntil ([&] { return account->snapshot().checksDone > before; }, 120000);
    const auto s = account->snapshot();
    printAccount (s);
    print ("retries " + juce::String (s.sessionRetries));
    // Whole seconds, with the fraction cut off: 59900 ms prints as 59. The number is negative when
    // the planned time has already passed.
    print ("next_check_in_s " + juce::String ((s.nextSessionCheck - juce::Time::currentTimeMillis()) / 1000));
    // Tells whether a check came to an end within 120 s, not what it found; the result of the
    // check is in the printed status.
    return done ? 0 : 1;
}

int commandWatch (const juce::StringArray& args)
{
    if (args.size() != 1 || ! args[0].containsOnly ("0123456789"))
        return usage();
    const juce::SharedResourcePointer<Lumora::AccountService> account;
    auto last = account->snapshot();
    auto report = [] (const Lumora::AccountService::Snapshot& s) {
        print ("status=" + juce::String (s.status) + " user=" + s.userName
               + " at=" + juce::String (juce::Time::currentTimeMillis()));
    };
    // The first line gives the state at the start, so that later lines can be read as changes from
    // it.
    report (last);
    // The condition does the work here and returns false each time, so the loop lasts for the full
    // number of seconds. Only the status and the user name are compared: a change of phase or of
    // the offline flag prints nothing, and a change undone between two passes goes unseen.
    runMessageLoopUntil (
        [&] {
            const auto s = account->snapshot();
            if (s.status != last.status || s.userName != last.userName)
                report (s);
            last = s;
            return false;
        },
        args[0].getIntValue() * 1000);
    return 0;
}
int commandRemoteConfig()
{
    const juce::SharedResourcePointer<Lumora::AccountService> account;
    // Taken before the service is told of the window, for the same reason as the check count in
    // commandCheck(): an attempt that ends quickly must still raise it.
    const auto before = account->snapshot().configAttempts;
    account->noteEditorOpened();
    const bool done = runMessageLoopUntil ([&] { return account->snapshot().configAttempts > before; }, 120000);
    const auto s = account->snapshot();
    // The steps are joined on one line; "nothing" stands for an empty list, so the line is never
    // left without a value.
    print ("requested " + (s.configSteps.isEmpty() ? juce::String ("nothing") : s.configSteps.joinIntoString (" ")));
    print ("config_done " + juce::String (s.configDone ? 1 : 0));
    print ("account_url " + account->getAccountUrl());
    print ("brevant_url " + account->getBrevantUrl());
    print ("app_url " + account->getAppUrl());
    for (const auto& m : account->getFooterMessages())
        print ("footer id=" + m.id + " text=" + m.text + " link_text=" + m.link_text + " url=" + m.url);
    // Success means that an attempt ended in time. Whether the configuration is complete is a
    // separate answer, printed as config_done.
    return done ? 0 : 1;
}

juce::String updateStateName (int state)
{
    switch (state)
    {
        case Lumora::UpdateCheck::checking:
            return "checking";
        case Lumora::UpdateCheck::upToDate:
            return "upToDate";
        case Lumora::UpdateCheck::updateAvailable:
            return "updateAvailable";
        case Lumora::UpdateCheck::failed:
            return "failed";
        default:
            return "idle";
    }
}

int commandUpdateCheck()
{
    const juce::SharedResourcePointer<Lumora::UpdateCheck> check;
    check->checkNow();
    // Waits only while the state is checking. If checkNow() leaves another state behind, the wait
    // ends on its first pass and that state is reported.
    runMessageLoopUntil ([&] { return check->getState() != Lumora::UpdateCheck::checking; }, 60000);
    const auto update = check->getUpdate();
    juce::String line = updateStateName (check->getState());
    // The build number, the version and the address are added only when there is an update, so
    // otherwise the line is the state's name alone.
    if (update.has_value())
        line << " " << update->buildNum << " " << update->version << " " << update->url;
    print (line);
    // Only the failed state exits 1. Finding an update is not an error, so a script has to read
    // the printed state to tell it from being up to date.
    return check->getState() == Lumora::UpdateCheck::failed ? 1 : 0;
}

juce::String listStatusName (int status)
{
    switch (status)
    {
        case Lumora::PresetCloud::loading:
            return "loading";
        case Lumora::PresetCloud::loaded:
            return "loaded";
        case Lumora::PresetCloud::failed:
            return "failed";
        default:
            return "idle";
    }
}

// Fetches a list and waits for its answer (or its refusal to start).
Lumora::PresetCloud::List loadList (Lumora::PresetCloud& cloud, Lumora::CloudList list, const juce::String& query)
{
    cloud.fetch (list, query);
    runMessageLoopUntil ([&] { return cloud.get (list).status != Lumora::PresetCloud::loading; }, 60000);
    // Read again after the wait, since the answer arrives while the messages run. After 60 s
    // without an answer the list comes back with its status still at loading, which the callers
    // can test.
    return cloud.get (list);
}

// The lists that tell the service a preset's likes and content version.
void learnPresets (Lumora::PresetCloud& cloud)
{
    // The lists are loaded one after another, so each has its own limit of 60 s. Their results are
    // dropped: what counts is that findPreset() can afterwards look presets up. Search is left out
    // because it needs a query.
    for (const auto list : { Lumora::CloudList::featured, Lumora::CloudList::newest, Lumora::CloudList::favorited })
        loadList (cloud, list, {});
}

int commandList (const juce::StringArray& args)
{
    const std::pair<const char*, Lumora::CloudList> names[] = { { "featured", Lumora::CloudList::featured },
                                                                 { "new", Lumora::CloudList::newest },
                                                                 { "favorited", Lumora::CloudList::favorited },
                                                                 { "search", Lumora::CloudList::search } };
    if (args.isEmpty())
        return usage();
    std::optional<Lumora::CloudList> list;
    for (const auto& [name, value] : names)
        if (args[0] == name)
            list = value;
    // Search needs exactly one more argument and the other lists take none. `search` alone gives
    // true != false and is refused, as is `new x` with false != true. `new x y` passes that
    // comparison, because its size is 3, and is caught by the last test.
    if (! list.has_value() || (*list == Lumora::CloudList::search) != (args.size() == 2) || args.size() > 2)
        return usage();

    const juce::SharedResourcePointer<Lumora::PresetCloud> cloud;
    // For the lists without a query args[1] lies past the end; a JUCE StringArray answers that
    // with an empty string, so no separate case is needed.
    const auto result = loadList (*cloud, *list, args[1]);
    print ("status=" + listStatusName (result.status) + " presets=" + juce::String (result.presets.size())
           + " from_cache=" + juce::String (result.fromCache ? 1 : 0) + (result.query.isNotEmpty() ? " query=" + result.query : juce::String()));
    // Tabs separate the fields because names may contain spaces. The liked flag comes from the
    // service and not from the list's entry.
    for (const auto& p : result.presets)
        print (p.id + "\t" + p.name + "\tby " + p.username + "\tlikes " + juce::String (p.likes) + "\tliked "
               + juce::String (cloud->isLiked (p.id) ? 1 : 0) + "\tengine " + juce::String (p.engineVersion));
    return result.status == Lumora::PresetCloud::loaded ? 0 : 1;
}

int commandLike (const juce::StringArray& args)
{
    if (args.size() != 2 || (args[1] != "on" && args[1] != "off"))
        return usage();
    const auto id = args[0];
    const bool wish = args[1] == "on";
    const juce::SharedResourcePointer<Lumora::PresetCloud> cloud;
    // Must come before the first report: without the lists findPreset() would have nothing to go
    // by, and the count would print as "?".
    learnPresets (*cloud);
    auto report = [&] (const juce::String& when) {
        const auto p = cloud->findPreset (id);
        print (when + " liked=" + juce::String (cloud->isLiked (id) ? 1 : 0) + " likes="
               + (p.has_value() ? juce::String (p->likes) : juce::String ("?")));
    };
    report ("before");
    cloud->setLiked (id, wish);
    // No message has been handled between setLiked() and this line, so it shows the state before
    // any answer handled by the loop below.
    report ("now");
    runMessageLoopUntil ([&] { return ! cloud->isLikePending (id); }, 60000);
    report ("after");
    // Compares the final state with the wish, so a like that did not last until the end exits 1.
    return cloud->isLiked (id) == wish ? 0 : 1;
}

int commandDownload (const juce::StringArray& args)
{
    if (args.isEmpty())
        return usage();
    juce::String version, output;
    bool versionGiven = false;
    for (int i = 1; i < args.size(); ++i)
    {
        if (args[i] == "--version" && i + 1 < args.size())
        {
            version = args[++i];
            // A flag of its own, because `--version ""` is a valid way to ask for an empty version
            // and must not trigger the lookup in the lists.
            versionGiven = true;
        }
        else if (args[i] == "-o" && i + 1 < args.size())
        {
            output = args[++i];
        }
        else
        {
            return usage();
        }
    }
    const juce::SharedResourcePointer<Lumora::PresetCloud> cloud;
    Lumora::CloudPreset preset;
    preset.id = args[0];
    if (! versionGiven)
    {
        learnPresets (*cloud);
        // Takes over the whole list entry, including updatedAt, the content version passed on with
        // the request. An id found in no list is still requested, with that field left empty.
        if (const auto known = cloud->findPreset (preset.id))
            preset = *known;
        else
            print ("not in any list: content version empty");
    }
    else
    {
        preset.updatedAt = version;
    }
    std::optional<Lumora::PresetCloud::DataResult> result;
    // The optional separates "no answer yet" from an answer that reports an error. An answer given
    // before fetchData() returns is also caught, on the first pass of the wait.
    cloud->fetchData (preset, [&result] (const Lumora::PresetCloud::DataResult& r) { result = r; });
    runMessageLoopUntil ([&] { return result.has_value(); }, 120000);
    if (! result.has_value())
    {
        print ("no answer");
        return 1;
    }
    // Counts the text's bytes in UTF-8, not its characters: an "é" counts as 2.
    print ("code=" + juce::String (result->code) + " bytes=" + juce::String (result->data.getNumBytesAsUTF8())
           + " version=" + preset.updatedAt + (result->message.isNotEmpty() ? " message=" + result->message : juce::String()));
    // The file is touched only after a successful answer, so a failed download leaves an older
    // file of that name as it was. A relative path starts at the working directory.
    if (output.isNotEmpty() && result->code == Lumora::PresetCloud::DataResult::ok)
        juce::File::getCurrentWorkingDirectory().getChildFile (output).replaceWithText (result->data);
    return result->code == Lumora::PresetCloud::DataResult::ok ? 0 : 1;
}

int commandArt (const juce::StringArray& args)
{
    if (args.size() != 2)
        return usage();
    const juce::SharedResourcePointer<Lumora::PresetCloud> cloud;
    // Turns the change message into a flag that the wait can poll. JUCE delivers change messages
    // asynchronously on the message thread, so the flag can only rise while the loop runs.
    struct Done : juce::ChangeListener
    {
        bool done = false;
        void changeListenerCallback (juce::ChangeBroadcaster*) override { done = true; }
    } finished;
    // Registered before the first request, so that a change caused by that request cannot be
    // missed.
    cloud->artworkChanged.addChangeListener (&finished);
    auto image = cloud->getArtwork (args[0]);
    if (! image.isValid())
        runMessageLoopUntil ([&] { return finished.done; }, 60000);
    // The broadcaster holds only a pointer to the listener, so it has to be removed before this
    // function returns and the local goes away.
    cloud->artworkChanged.removeChangeListener (&finished);
    // The image is asked for again because the change message does not carry it. It is still
    // invalid when the load failed or the time ran out.
    image = cloud->getArtwork (args[0]);
    if (! image.isValid())
    {
        print ("no image");
        return 1;
    }
    const auto out = juce::File::getCurrentWorkingDirectory().getChildFile (args[1]);
    // A JUCE FileOutputStream appends to a file that exists; without this the new PNG would follow
    // the old bytes and a viewer would still show the old picture.
    out.deleteFile();
    juce::FileOutputStream stream (out);
    if (! stream.openedOk() || ! juce::PNGImageFormat().writeImageToStream (image, stream))
    {
        print ("cannot write " + out.getFullPathName());
        return 1;
    }
    print (juce::String (image.getWidth()) + "x" + juce::String (image.getHeight()) + " " + out.getFullPathName());
    print ("cached " + Lumora::PresetCloud::artworkCacheFile (Lumora::artworkKey (args[0])).getFullPathName());
    return 0;
}

// getChildFile() returns an absolute path unchanged and places a relative one under the working
// directory, so both forms work for every file argument.
juce::File fileArgument (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

int commandLibrary()
{
    // A folder that cannot be listed lists nothing, like an empty one: say which it is.
    const auto folder = Lumora::DeviceSettings::getMyPresetsFolder();
    // A folder that does not exist is no error: the command then prints no entries and exits 0.
    if (folder.exists())
    {
        // Opened only to learn whether the folder can be read, and closed again without reading an
        // entry; the listing itself comes from the library.
        DIR* listing = ::opendir (folder.getFullPathName().toRawUTF8());
        if (listing == nullptr)
        {
            print ("cannot read My Presets at " + folder.getFullPathName() + ": " + juce::String (std::strerror (errno)));
            return 1;
        }
        ::closedir (listing);
    }
    const juce::SharedResourcePointer<Lumora::PresetLibrary> library;
    for (const auto& e : library->entries)
        print (juce::String (e.time) + " " + e.record.id + " " + e.record.name);
    return 0;
}

// Why PresetLibrary::saveCopy refused a copy: its checks again, in its order, the first that fails.
juce::String copyRefusal (const juce::String& text, const juce::String& name, const juce::File& replaceable)
{
    const auto legal = Lumora::PresetLibrary::legalName (name);
    if (legal.isEmpty())
        return "The name has nothing a file name can keep.";
    // A preset of the same name is an obstacle only when it is not the file to be replaced.
    // Without --replace the replaceable file is empty, so any existing preset of that name refuses
    // the copy.
    const auto named = Lumora::PresetLibrary::filesNamed (name);
    if (! named.isEmpty() && ! named.contains (replaceable))
        return "My Presets already has a preset named " + legal + " (" + named.getFirst().getFullPathName() + ").";
    const auto folder = Lumora::DeviceSettings::getMyPresetsFolder();
    if (! folder.isDirectory())
        return "There is no My Presets folder at " + folder.getFullPathName() + ", and it can't be made.";
    const auto copy = Lumora::JsonNumbers::relayout (text, {});
    if (copy.kind == Lumora::JsonNumbers::Relayout::refused)
        return "Its JSON can't be copied as written: it nests too deeply or holds a number JSON doesn't allow.";
    // Valid JSON is not enough, since a preset has to be an object: `[1, 2]` passes as JSON but
    // does not begin with '{'. Leading blanks are ignored.
    if (copy.kind == Lumora::JsonNumbers::Relayout::notJson || ! copy.text.trimStart().startsWithChar ('{'))
        return "It isn't a preset: the text isn't a JSON object.";
    // Reached when all the checks above pass, which leaves writing the file as the remaining
    // cause.
    return "Lumora couldn't write to My Presets at " + folder.getFullPathName() + ".";
}

int commandSaveCopy (const juce::StringArray& args)
{
    // Accepts either two arguments or exactly four with --replace in third place; the option has
    // no other position.
    if (args.size() != 2 && ! (args.size() == 4 && args[2] == "--replace"))
        return usage();
    const auto source = fileArgument (args[0]);
    if (! source.existsAsFile())
    {
        print ("no such file: " + source.getFullPathName());
        return 1;
    }
    const auto replaceable = args.size() == 4 ? fileArgument (args[3]) : juce::File();
    const juce::SharedResourcePointer<Lumora::PresetLibrary> library;
    juce::String refusal;
    const auto entry = library->saveCopy (source.loadFileAsString(), args[1], replaceable, &refusal);
    // A reason given by the library goes first. Only when it leaves the text empty is the cause
    // worked out by copyRefusal() below.
    if (entry.isEmpty() && refusal.isNotEmpty())
    {
        print ("failed: " + refusal);
        return 1;
    }
    if (entry.isEmpty())
    {
        print ("failed: " + copyRefusal (source.loadFileAsString(), args[1], replaceable));
        return 1;
    }
    print ("saved " + entry.file.getFullPathName());
    return 0;
}

int commandTrash (const juce::String& path)
{
    const auto result = Lumora::moveToTrash (fileArgument (path));
    if (! result.trashed)
    {
        print ("failed " + result.error);
        return 1;
    }
    print ("trashed " + result.item.getFullPathName());
    print ("info " + result.info.getFullPathName());
    return 0;
}

int commandRestore (const juce::String& path)
{
    const auto file = fileArgument (path);
    const auto found = Lumora::findTrashed (file);
    if (! found.trashed)
    {
        print ("not in the Trash: " + file.getFullPathName());
        return 1;
    }
    // What Undo would have kept: the bytes and the time, which the move into the Trash kept.
    auto record = Lumora::TrashedFile::capture (found.item);
    // The record was captured from the item inside the Trash, so its file has to be pointed at the
    // original path before restoring.
    record.file = file;
    // Connects the record with the Trash item that was found, which the restore step needs in
    // order to know which item it is bringing back.
    record.noteTrashed (found);
    // Tested before restoring, so that a file over the size limit gets advice of its own and stays
    // in the Trash.
    if (record.tooLarge)
    {
        print ("too large to restore here (over " + juce::String (Lumora::TrashedFile::maxKeptBytes / (1024 * 1024))
               + " MB): restore it from the Trash");
        return 1;
    }
    switch (Lumora::restoreTrashed (record))
    {
        case Lumora::RestoreResult::restored:
            print ("restored " + file.getFullPathName());
            return 0;
        case Lumora::RestoreResult::pathTaken:
            print ("path taken: " + file.getFullPathName());
            return 1;
        case Lumora::RestoreResult::nothingKept:
            print ("nothing kept (an empty file)");
            return 1;
        // The default shares this case, so a result added later counts as a failure and every path
        // returns a value.
        case Lumora::RestoreResult::writeFailed:
        default:
            print ("write failed: " + file.getFullPathName());
            return 1;
    }
}
} // namespace

int main (int argc, char** argv)
{
    // Has to come first and live until the end of main(): it sets up JUCE's message system on this
    // thread, and the services created inside the commands depend on it until they are destroyed.
    const juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    // Skips the program name and decodes the arguments as UTF-8, so that preset names and paths
    // outside ASCII arrive intact.
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
    if (args.isEmpty())
        return usage();

    const auto command = args[0];
    // With the command's name removed, args[0] is the first real argument in each handler.
    args.remove (0);
    if (command == "env")
        return commandEnv();
    if (command == "settings")
        return commandSettings (args);
    if (command == "http")
        return commandHttp (args);
    if (command == "track")
        return commandTrack (args);
    if (command == "signin")
        return commandSignIn (args);
    // Commands that take no arguments test for that here, since their handlers receive none. Extra
    // words fail the test and fall through to the usage text at the end.
    if (command == "session" && args.isEmpty())
        return commandSession();
    if (command == "signout" && args.isEmpty())
        return commandSignOut();
    if (command == "check" && args.isEmpty())
        return commandCheck();
    if (command == "watch")
        return commandWatch (args);
    if (command == "remote-config" && args.isEmpty())
        return commandRemoteConfig();
    if (command == "update-check" && args.isEmpty())
        return commandUpdateCheck();
    if (command == "list")
        return commandList (args);
    if (command == "like")
        return commandLike (args);
    if (command == "download")
        return commandDownload (args);
    if (command == "art")
        return commandArt (args);
    if (command == "library" && args.isEmpty())
        return commandLibrary();
    if (command == "save-copy")
        return commandSaveCopy (args);
    // The count is tested here because the handler gets a single path; a missing path or a second
    // one ends in the usage text.
    if (command == "trash" && args.size() == 1)
        return commandTrash (args[0]);
    if (command == "restore" && args.size() == 1)
        return commandRestore (args[0]);
    return usage();
}
