// The window's chrome around the account: the pill, the offline banner and what the window does
// on account changes, and the footer's message link, which must stay inside the text area.
#include <set>

#include <gtest/gtest.h>

#include "AccountPill.h"
#include "AccountService.h"
#include "DeviceSettings.h"
#include "Footer.h"
#include "ServiceClock.h"
#include "TokenStore.h"
#include "Theme.h"
#include "controls_fixture.h"
#include "editor_fixture.h"
#include "support/ui_test_kit.h"

namespace
{
using lumora_ui_test::EditorTest;
using lumora_ui_test::matchesReference;
using lumora_ui_test::pumpMessages;
using Lumora::FooterMessage;

using lumora_ui_test::pumpUntil;

// A signed-in session for the window's account service; every request of the fixture fails at
// once, so a session check leaves it offline with the session kept.
struct AccountChrome : EditorTest
{
    // The commit passes the session version from a fresh snapshot and must be accepted. The tests
    // use this instead of a real sign-in, which would need the network.
    void signIn (const juce::String& name)
    {
        auto& account = *processor->account;
        Lumora::StoredSession session;
        session.firebaseRefreshToken = "refresh";
        session.tesmarToken = "token";
        session.userId = "u1";
        session.userName = name;
        ASSERT_TRUE (account.commit (session, account.snapshot().sessionVersion));
    }
    void goOffline()
    {
        auto& account = *processor->account;
        // The count is read before the request. Read afterwards, it could already include a check
        // that failed at once, and the wait would run out.
        const int before = account.snapshot().checksDone;
        account.requestSessionCheck();
        ASSERT_TRUE (pumpUntil ([&] { return account.snapshot().checksDone > before; }, 5000));
        ASSERT_TRUE (account.snapshot().offline);
    }
    void TearDown() override
    {
        // Committing an empty session signs out, so the next test doesn't start with this one's
        // user. It has to come before the base TearDown, while the processor is still there to
        // reach the account through.
        auto& account = *processor->account;
        account.commit ({}, account.snapshot().sessionVersion);
        EditorTest::TearDown();
    }
};

struct PillStage : juce::Component
{
    // showName is set before the width is asked for, because contentWidth depends on it. The stage
    // leaves 4 pixels around the pill: a nameless content width of 33 gives a pill of 43 by 30 in
    // a stage of 51 by 38.
    explicit PillStage (Lumora::UIHost& host, bool showName) : pill (host)
    {
        pill.showName = showName;
        setSize (juce::roundToInt (pill.contentWidth() + 10.0f) + 8, 38);
        pill.setBounds (4, 4, getWidth() - 8, 30);
        addAndMakeVisible (pill);
    }
    void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xff141414)); }
    Lumora::AccountPill pill;
};

TEST_F (AccountChrome, PillOnlineNamelessAndOfflineWithTheBannerAndRetry)
{
    signIn ("Maren Holt");
    lumora_ui_test::RecordingHost host;
    host.account = &processor->account.getObject();
    {
        // Both stages are drawn from the same account, so the name is the one difference between
        // them. They must be built before goOffline, as the online pictures need a connected
        // state.
        PillStage online (host, true), nameless (host, false);
        ASSERT_FALSE (processor->account->snapshot().offline);
        EXPECT_GT (online.pill.contentWidth(), nameless.pill.contentWidth() + 40.0f);
        EXPECT_FLOAT_EQ (33.0f, nameless.pill.contentWidth());
        for (const float scale : { 1.0f, 2.0f })
        {
            EXPECT_TRUE (matchesReference (online, "account_pill_online", scale));
            EXPECT_TRUE (matchesReference (nameless, "account_pill_nameless", scale));
        }
    }
    auto& window = open();
    // Measured while no banner is shown. It is the base for two checks below: the banner pushes
    // the browser down by exactly its own height, and signing out brings it back here.
    const int browserTop = window.getBrowser().getY();

    goOffline();
    pumpMessages(); // the account's broadcast reaches the window
    // Kind 1 is the offline notice; 0, checked at the end, means no banner.
    EXPECT_EQ (1, window.getBanner().kind);
    EXPECT_TRUE (window.getBanner().isVisible());
    EXPECT_TRUE (window.getBanner().retryButton.isVisible());
    EXPECT_EQ (window.getHeader().getBottom(), window.getBanner().getY());
    EXPECT_TRUE (window.getBanner().getLocalBounds().contains (window.getBanner().retryButton.getBounds()));
    EXPECT_EQ (browserTop + window.getBanner().getHeight(), window.getBrowser().getY());
    {
        PillStage offline (host, true);
        for (const float scale : { 1.0f, 2.0f })
            EXPECT_TRUE (matchesReference (offline, "account_pill_offline", scale));
    }

    // The banner at the default width and the smallest one: one line in both, the button inside.
    for (const auto& [width, name] : { std::pair { 760, "banner_760" }, std::pair { 640, "banner_640" } })
    {
        // The banner is laid out again by the window's own resize, so its width must follow the
        // window's.
        window.applySize ({ width, 480 });
        auto& banner = window.getBanner();
        EXPECT_EQ (width, banner.getWidth());
        EXPECT_LE (banner.retryButton.getRight(), width - 12);
        // The text gets the width less 150 pixels, so 610 at 760 and 490 at 640, and must fit on
        // one line in both.
        EXPECT_EQ (1, banner.layoutText ((float) width - 150.0f).getNumLines()) << width;
        for (const float scale : { 1.0f, 2.0f })
            EXPECT_TRUE (matchesReference (banner, name, scale));
    }
    // Narrow text areas wrap the notice onto more 16-pixel lines.
    const auto narrow = window.getBanner().layoutText (200.0f);
    EXPECT_GE (narrow.getNumLines(), 3);
    // Three lines should come to about 48 pixels; the tolerance of 4 is well below one line, so a
    // missing or extra line still fails.
    EXPECT_NEAR (16.0f * (float) narrow.getNumLines(), narrow.getHeight(), 4.0f);

    // Retry starts a session check at once.
    const int before = processor->account->snapshot().checksDone;
    // Calls the button's handler directly, so this part needs no mouse events. As in goOffline,
    // the count was read first so that the new check can't be missed.
    window.getBanner().retryButton.onClick();
    EXPECT_TRUE (pumpUntil ([&] { return processor->account->snapshot().checksDone > before; }, 5000));

    // Signed out: the banner gives its height back.
    processor->account->commit ({}, processor->account->snapshot().sessionVersion);
    // Refreshes the window directly instead of waiting for the account's broadcast to be
    // delivered.
    window.refreshAll();
    EXPECT_EQ (0, window.getBanner().kind);
    EXPECT_FALSE (window.getBanner().isVisible());
    EXPECT_EQ (browserTop, window.getBrowser().getY());
}

TEST (PillMouse, HelpOnHoverAndClickOnlyWithoutDrag)
{
    SKIP_WITHOUT_DISPLAY();
    // Keeps the shared account alive for the whole test, since the host holds just a raw pointer
    // to it. It is declared first and therefore destroyed last, after the window and the stage.
    juce::SharedResourcePointer<Lumora::AccountService> account;
    lumora_ui_test::RecordingHost host;
    host.account = &account.getObject();
    PillStage stage (host, true);
    int clicks = 0;
    stage.pill.onClick = [&] { ++clicks; };
    lumora_ui_test::DesktopWindow window (stage);
    // The point is half way down the 38-pixel stage and inside the pill, which starts at 4, 4. The
    // move comes first so that the hover sets the help text before any click.
    window.move ({ 20.0f, 19.0f });
    window.click ({ 20.0f, 19.0f });
    EXPECT_EQ (1, clicks);
    window.press ({ 20.0f, 19.0f });
    // The pointer moves 12 pixels with the button down and is released still over the pill; that
    // counts as a drag, so clicks stays at 1.
    window.drag ({ 32.0f, 19.0f });
    window.release ({ 32.0f, 19.0f });
    EXPECT_EQ (1, clicks);
    window.leave();
    // Guards the indexing below. The first entry comes from the hover, and the last must be empty
    // because leaving clears the help.
    ASSERT_GE (host.help.size(), 2);
    EXPECT_EQ (juce::String ("Opens your Tesmar account on the Tesmar website"), host.help[0]);
    EXPECT_EQ (juce::String(), host.help[host.help.size() - 1]);
}

//==================================================================================================
struct FooterStage : juce::Component
{
    explicit FooterStage (int width)
    {
        // The height is fixed at 22, so 11 is the middle of the row for the clicks further down;
        // only the width varies between cases.
        setSize (width, 22);
        footer.setBounds (getLocalBounds());
        addAndMakeVisible (footer);
    }
    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }
    Lumora::Footer footer;
};

const FooterMessage longMessage { "m1",
                                  "Tesmar Brevant is now part of the plug-in bundle with every preset pack from the "
                                  "community ready to browse, like and download in one place",
                                  "Learn more", "https://tesmar.example/bundle" };

TEST (FooterLink, StaysInsideTheTextAreaOrIsNotOffered)
{
    struct Case
    {
        const char* name;
        int width;
        FooterMessage message;
        juce::String sizeLabel;
        bool fine;
        // Whether messageLink must return a non-empty area.
        bool linked;
    };
    const FooterMessage shortMessage { "m2", "New presets every week.", "See them", "https://tesmar.example/new" };
    // The long message is tried with shrinking room: at 760 and at 640 beside the size label and
    // FINE the link must survive, while at 120 it has to disappear. A message without link text
    // never offers one, however wide the footer.
    const Case cases[] = {
        { "short", 760, shortMessage, {}, false, true },
        { "long", 760, longMessage, {}, false, true },
        { "long beside 125% and FINE", 640, longMessage, "125%", true, true },
        { "no room for the link", 120, longMessage, "125%", true, false },
        { "no link text", 760, { "m3", "Only text.", {}, {} }, {}, false, false },
    };
    for (const auto& c : cases)
    {
        FooterStage stage (c.width);
        auto& footer = stage.footer;
        footer.message = c.message;
        footer.sizeLabel = c.sizeLabel;
        footer.fine = c.fine;
        // The area is worked out from the message, the size label, the fine flag and the width, so
        // all of them are set before it is asked for.
        const auto link = footer.messageLink();
        EXPECT_EQ (c.linked, ! link.isEmpty()) << c.name;
        if (link.isEmpty())
            continue;
        EXPECT_GE (link.getX(), 12.0f) << c.name;
        // The text area starts 12 pixels from the left, so its right edge is 12 plus its width;
        // 0.01 allows for float rounding.
        EXPECT_LE (link.getRight(), 12.0f + footer.textAreaWidth() + 0.01f) << c.name;
        // The link is never narrower than its text: the message gives way instead.
        EXPECT_GE (link.getWidth(), Lumora::Theme::font (700, 10.5f, 0.2f).getStringWidthFloat (c.message.link_text))
            << c.name;
    }

    // Help hides the link.
    FooterStage stage (760);
    stage.footer.message = shortMessage;
    stage.footer.helpText = "Some help";
    EXPECT_TRUE (stage.footer.messageLink().isEmpty());
}

TEST (FooterLink, ClickOpensOnlyInsideTheLinkAndPictures)
{
    FooterStage stage (640);
    auto& footer = stage.footer;
    footer.message = longMessage;
    footer.sizeLabel = "125%";
    footer.fine = true;
    EXPECT_TRUE (matchesReference (stage, "footer_long_message", 1.0f));
    EXPECT_TRUE (matchesReference (stage, "footer_long_message", 2.0f));
    // Set by hand so that the hover picture needs no pointer, and cleared again because the same
    // footer is used for the clicks below.
    footer.linkHover = true;
    EXPECT_TRUE (matchesReference (stage, "footer_link_hover", 1.0f));
    footer.linkHover = false;

    FooterStage narrow (120);
    narrow.footer.message = longMessage;
    narrow.footer.sizeLabel = "125%";
    narrow.footer.fine = true;
    EXPECT_TRUE (matchesReference (narrow, "footer_no_room", 1.0f));

    FooterStage hints (760);
    // With neither a message nor help text set, the footer shows its hints.
    EXPECT_TRUE (matchesReference (hints, "footer_hints", 1.0f));
    hints.footer.helpText = "Opens your Tesmar account on the Tesmar website";
    EXPECT_TRUE (matchesReference (hints, "footer_help", 1.0f));

    // Stands after the pictures, so that they are compared even where there is no display; just
    // the mouse part is skipped.
    SKIP_WITHOUT_DISPLAY();
    juce::StringArray opened;
    // Records the address instead of opening a browser, so the test can compare exactly what was
    // opened.
    footer.onLinkClicked = [&] (const juce::String& url) { opened.add (url); };
    lumora_ui_test::DesktopWindow window (stage);
    const auto link = footer.messageLink();
    // 20 pixels left of the link, on the same row: a click on the message text itself must open
    // nothing.
    window.click ({ link.getX() - 20.0f, 11.0f });
    EXPECT_TRUE (opened.isEmpty());
    window.click (link.getCentre());
    EXPECT_EQ (juce::StringArray { longMessage.url }, opened);
    footer.helpText = "help";
    // The area was taken before the help text was set, so this click lands where the link used to
    // be. The count stays at 1 because help hides the link from the mouse too.
    window.click (link.getCentre());
    EXPECT_EQ (1, opened.size());
}

//==================================================================================================
TEST (FooterMessageChoice, OneMessageADaySharedByEveryWindow)
{
    juce::SharedResourcePointer<Lumora::DeviceSettings> settings;
    // The day and id live in shared settings. Left over from elsewhere, they could decide the
    // first choice, so both are cleared.
    settings->setString (Lumora::SettingsKeys::footerMessageDay, {});
    settings->setString (Lumora::SettingsKeys::footerMessageId, {});
    juce::Array<FooterMessage> messages;
    for (const auto* id : { "a", "b", "c", "d" })
        messages.add ({ id, juce::String ("Message ") + id, "Open", "https://tesmar.example/" + juce::String (id) });

    // Two different seeds: if the second still gives the same message, the choice came from the
    // settings and not from the random numbers.
    juce::Random first (1), second (2);
    const auto chosen = Lumora::pickFooterMessage (messages, *settings, "2026-12-16", first);
    ASSERT_TRUE (chosen.id.isNotEmpty());
    // Another window the same day, whatever its random numbers, shows the same message.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (chosen, Lumora::pickFooterMessage (messages, *settings, "2026-12-16", second));

    // The next day a new choice is stored; over many days every message comes up.
    std::set<juce::String> seen;
    // 28 days give four messages plenty of chances to come up, and the fixed seed makes the
    // sequence the same in every run.
    for (int day = 1; day <= 28; ++day)
    {
        const auto today = juce::String::formatted ("2027-01-%02d", day);
        const auto m = Lumora::pickFooterMessage (messages, *settings, today, first);
        // The day and the id are stored together; a later call on that day finds the day unchanged
        // and looks up the id.
        EXPECT_EQ (today, settings->getString (Lumora::SettingsKeys::footerMessageDay, {}));
        EXPECT_EQ (m.id, settings->getString (Lumora::SettingsKeys::footerMessageId, {}));
        seen.insert (m.id);
    }
    EXPECT_EQ (4u, seen.size());

    // A stored id that is no longer offered: no message for the rest of that day; none offered at all.
    settings->setString (Lumora::SettingsKeys::footerMessageId, "gone");
    // The loop ended on 2027-01-28, so that day is still stored and no new choice is made. The id
    // "gone" matches nothing in the list, and the result is an empty message.
    EXPECT_TRUE (Lumora::pickFooterMessage (messages, *settings, "2027-01-28", first).text.isEmpty());
    // A new day, so a choice would be due, but an empty list must also give an empty message.
    EXPECT_TRUE (Lumora::pickFooterMessage ({}, *settings, "2027-01-29", first).text.isEmpty());
}
} // namespace
