// The header over each kind of loaded preset, its edited state, author link and heart, and the
// settings menu: geometry, actions, sign-out and its rows following the account while open.
#include <gtest/gtest.h>

#include "AccountService.h"
#include "Analytics.h"
#include "Header.h"
#include "Parameters.h"
#include "Platform.h"
#include "PresetCloud.h"
#include "SettingsMenu.h"
#include "TokenStore.h"
#include "editor_fixture.h"
#include "support/ui_test_kit.h"

namespace
{
using Lumora::Header;
using Lumora::PresetRecord;
using Lumora::SettingsMenu;
using lumora_ui_test::DesktopWindow;
using lumora_ui_test::EditorTest;
using lumora_ui_test::matchesReference;
using lumora_ui_test::pumpMessages;

using lumora_ui_test::pumpUntil;

// Fills in just what the header's line and buttons depend on. The record has no preset text, so it
// is meant for HeaderTest::show, which puts it in place without an engine; a test that needs a
// cover sets artwork_url itself.
PresetRecord recordOf (int source, const juce::String& id, const juce::String& name, const juce::String& author,
                       const juce::String& path = {}, const juce::String& authorUrl = {})
{
    PresetRecord r;
    r.source = source;
    r.id = id;
    r.name = name;
    r.author = author;
    r.file_path = path;
    r.author_url = authorUrl;
    return r;
}

// Drives the header without loading anything: show() writes the record and its defaults straight
// into the processor, signIn() commits a session to the account, and TearDown takes the session
// and the opener program back. The settings menu's tests run on this same fixture, and the picture
// tests derive from it.
struct HeaderTest : EditorTest
{
    // The record as the loaded preset, its defaults at strength and speed 0.5 with every module on.
    void show (const PresetRecord& r)
    {
        {
            // The record is swapped under presetLock, and the inner scope releases the lock before
            // applyPresetDefaults is called.
            const juce::ScopedLock sl (processor->presetLock);
            processor->currentPreset = r;
        }
        Lumora::VocalEngine::PresetDefaults d;
        // The baseline that the edits are measured against: a strength of 0.503 is 0.003 away from
        // it.
        d.strength = d.speed = 0.5f;
        processor->applyPresetDefaults (d, false);
        // show() also works before open(). With a window, the tick is run by hand instead of
        // waited for, and the explicit refresh covers a new record that the tick doesn't take for
        // a change of state.
        if (editor != nullptr)
        {
            editor->timerCallback();
            editor->getHeader().refresh();
        }
    }
    // The commit passes the session version just read from the snapshot, and it must be accepted.
    // An ASSERT in a helper leaves only the helper, so after a failure here the calling test still
    // runs on.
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
    void TearDown() override
    {
        // Both settings reach beyond one window, so they are undone after every test, also one
        // that stopped at an ASSERT. It happens before the base class's TearDown because the
        // account is reached through the processor.
        Lumora::Platform::setOpenerProgram ({});
        auto& account = *processor->account;
        account.commit ({}, account.snapshot().sessionVersion);
        EditorTest::TearDown();
    }

    // The analytics events `action` queued, when analytics runs in this build.
    juce::Array<juce::var> eventsOf (const std::function<void()>& action)
    {
        // One lock spans the count, the action and the second read, so another thread that queues
        // under this lock can't slip its events in between. The lock is re-entrant, which lets the
        // action queue events on this thread.
        const juce::ScopedLock sl (analytics->getLock());
        const int before = analytics->queuedEvents().size();
        action();
        auto events = analytics->queuedEvents();
        // Drops what was queued before the action: with 3 events before and 5 after, the last 2
        // remain. This relies on the queue not being emptied meanwhile.
        events.removeRange (0, before);
        return events;
    }

    // A shared resource has one instance per process, which is how events queued by the window's
    // code can be read here.
    juce::SharedResourcePointer<Lumora::Analytics> analytics;
};

// Two rows share the source `file` and differ in id and path: the preset inside My Presets offers
// no save button, the one opened from elsewhere does. The last row has a cloud id with nothing
// after the slash; it keeps its author line but gets neither heart nor cover.
TEST_F (HeaderTest, EachKindOfPresetShowsItsAuthorLineAndButtons)
{
    const auto myPresets = Lumora::DeviceSettings::getMyPresetsFolder().getChildFile ("Warm Verb.json").getFullPathName();
    struct Row
    {
        PresetRecord record;
        const char* authorLine;
        bool heart, saveToMyPresets, cover;
    } rows[] = {
        { recordOf (PresetRecord::factory, "factory/7", "Airy Pop", "Tesmar"), "By Tesmar", false, false, false },
        { recordOf (PresetRecord::starter, "starter/natural_tune", "Natural Tune", "Tesmar"), "By Tesmar", false, false, false },
        { recordOf (PresetRecord::file, "file/Warm Verb.json", "Warm Verb", {}, myPresets),
          "My Presets \xc2\xb7 Warm Verb.json", false, false, false },
        { recordOf (PresetRecord::file, "opened//tmp/Lead.json", "Lead", {}, "/tmp/Lead.json"), "From a file \xc2\xb7 Lead.json",
          false, true, false },
        { recordOf (PresetRecord::community, "cloud/abc", "Night Drive", "mira"), "By mira", true, false, true },
        { recordOf (PresetRecord::community, "cloud/", "Broken", "x"), "By x", false, false, false },
    };
    auto& window = open();
    auto& header = window.getHeader();
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.record.id);
        show (row.record);
        EXPECT_EQ (juce::String::fromUTF8 (row.authorLine), header.authorLine());
        EXPECT_EQ (row.heart, header.likeButton.isVisible());
        EXPECT_EQ (row.saveToMyPresets, header.saveToMyPresetsButton.isVisible());
        // show() has just applied the preset's own defaults, so no row counts as edited.
        EXPECT_FALSE (header.saveAsButton.isVisible());
        EXPECT_EQ (row.cover, ! header.coverArea.isEmpty());
        EXPECT_TRUE (header.signInButton.isVisible());
        EXPECT_FALSE (header.accountPill.isVisible());
        // The settings button keeps its place whatever the row shows beside it; in a window 760
        // wide its left edge is at 722.
        EXPECT_EQ (window.getWidth() - 38, header.settingsButton.getX());
    }
}

// The tolerance lies between the rows' steps: 0.502 against a default of 0.5 is still the preset,
// 0.503 is an edit, and the same holds downwards for speed. Switching a module off has no
// tolerance and counts at once.
TEST_F (HeaderTest, EditedBeyondTheToleranceSwapsTheSaveButtons)
{
    auto& window = open();
    auto& header = window.getHeader();
    auto& parameters = processor->parameters;
    struct Row
    {
        const char* what;
        std::function<void()> edit;
        bool edited;
    } rows[] = {
        { "strength +0.002", [&] { parameters.set (Lumora::ParamIDs::strength, 0.502f); }, false },
        { "speed -0.0015", [&] { parameters.set (Lumora::ParamIDs::speed, 0.4985f); }, false },
        { "strength +0.003", [&] { parameters.set (Lumora::ParamIDs::strength, 0.503f); }, true },
        { "speed -0.003", [&] { parameters.set (Lumora::ParamIDs::speed, 0.497f); }, true },
        { "echo off", [&] { parameters.set (Lumora::ParamIDs::bypass[3], 1.0f); }, true },
        { "effects off", [&] { parameters.set (Lumora::ParamIDs::bypass[0], 1.0f); }, true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        // Showing the preset again puts the parameters back on its defaults, so no row inherits
        // the edit of the one before; the ASSERT below proves it.
        show (recordOf (PresetRecord::file, "opened//tmp/Lead.json", "Lead", {}, "/tmp/Lead.json"));
        ASSERT_FALSE (header.isEdited());
        row.edit();
        window.timerCallback(); // the tick refreshes the header when the state changes
        EXPECT_EQ (row.edited, header.isEdited());
        EXPECT_EQ (row.edited, header.saveAsButton.isVisible());
        // For an opened file the two save buttons exclude each other: the plain copy is offered
        // while the preset is untouched, Save As once it is edited.
        EXPECT_EQ (! row.edited, header.saveToMyPresetsButton.isVisible());
    }

    // Without the preset's defaults nothing counts as edited.
    processor->hasDefaults = false;
    // The last row's edit is still in the parameters, so the header would count as edited if the
    // defaults were there. Their absence alone turns the state off.
    header.refresh();
    EXPECT_FALSE (header.isEdited());
}

TEST_F (HeaderTest, AuthorLinksOnlyForPublishedPresetsThroughThePeer)
{
    // The hand, the help and the click are tested with mouse input through a native window, which
    // needs a display.
    SKIP_WITHOUT_DISPLAY();
    // The desktop's opener is a script that writes down what it was asked to open.
    const auto dir = juce::File::createTempFile ("opener");
    ASSERT_TRUE (dir.createDirectory().wasOk());
    const auto log = dir.getChildFile ("opened.txt");
    const auto script = dir.getChildFile ("open.sh");
    // The line ending is given explicitly because JUCE writes \r\n by default, and a carriage
    // return after /bin/sh would keep the script from starting. The script appends, so every
    // opened address leaves its own line in the log.
    ASSERT_TRUE (script.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.getFullPathName() + "'\n", false, false, "\n"));
    ASSERT_TRUE (script.setExecutePermission (true));
    Lumora::Platform::setOpenerProgram (script.getFullPathName());

    auto& window = open();
    auto& header = window.getHeader();
    DesktopWindow desktop (window);
    // The author's area is in the header's coordinates and the mouse moves in the window's, hence
    // the added position. It is worked out at each call because the area belongs to the record
    // being shown.
    const auto author = [&] { return header.authorArea.getCentre() + header.getPosition().toFloat(); };

    // A file: help, no hand, a click opens nothing.
    show (recordOf (PresetRecord::file, "opened//tmp/Lead.json", "Lead", {}, "/tmp/Lead.json"));
    desktop.move (author());
    EXPECT_EQ ("This preset is a file on this computer", window.getFooter().helpText);
    EXPECT_TRUE (header.getMouseCursor() == juce::MouseCursor::NormalCursor);
    desktop.click (author());
    desktop.move ({ 5.0f, 200.0f });
    EXPECT_EQ ("", window.getFooter().helpText);

    // A factory preset names its author but is no link: no hand, and no help promising a page.
    show (recordOf (PresetRecord::factory, "factory/7", "Airy Pop", "Tesmar"));
    // The pause keeps the clicks on the same spot apart, as JUCE counts clicks in quick succession
    // as one multiple click.
    desktop.wait (600);
    desktop.move (author());
    EXPECT_EQ ("", window.getFooter().helpText);
    EXPECT_TRUE (header.getMouseCursor() == juce::MouseCursor::NormalCursor);
    desktop.click (author());
    desktop.move ({ 5.0f, 200.0f });

    // A published preset: the hand, the help naming the author, the page through the opener.
    show (recordOf (PresetRecord::community, "cloud/abc", "Night Drive", "mira", {}, "https://tesmar.example/u/mira"));
    desktop.wait (600);
    desktop.move (author());
    EXPECT_TRUE (window.getFooter().helpText.startsWith ("Opens mira's public presets at "));
    EXPECT_TRUE (header.getMouseCursor() == juce::MouseCursor::PointingHandCursor);
    desktop.click (author());
    // The opener is a process of its own, so its output is waited for. The file alone isn't
    // enough: the shell creates it before printf has written to it.
    ASSERT_TRUE (pumpUntil ([&] { return log.existsAsFile() && log.loadFileAsString().isNotEmpty(); }, 5000));
    // Comparing the whole log also covers the two earlier clicks: had the file or the factory
    // preset opened something, there would be another line.
    EXPECT_EQ ("https://tesmar.example/u/mira\n", log.loadFileAsString());
    dir.deleteRecursively();
}

TEST_F (HeaderTest, TheHeartSendsItsEventAndTurnsPink)
{
    SKIP_WITHOUT_DISPLAY();
    auto& window = open();
    auto& header = window.getHeader();
    auto& cloud = *window.getLibrary().cloud;
    show (recordOf (PresetRecord::community, "cloud/heart1", "Night Drive", "mira"));
    ASSERT_TRUE (header.likeButton.isVisible());
    ASSERT_FALSE (cloud.isLiked ("heart1"));
    EXPECT_FALSE (header.likeButton.iconColour.has_value());

    DesktopWindow desktop (window);
    // The button's bounds are in the header's coordinates and are used as the window's, which
    // holds as long as the header sits at the window's top left corner.
    const auto events = eventsOf ([&] { desktop.click (header.likeButton.getBounds().getCentre().toFloat()); });
    // Where analytics is off the queue says nothing, so the events are checked only when it runs;
    // the checks of the like itself don't depend on it.
    if (analytics->isEnabled())
    {
        ASSERT_EQ (1, events.size());
        EXPECT_EQ ("preset_favorite", events[0]["event"].toString());
        EXPECT_EQ ("header", events[0]["properties"]["list"].toString());
        EXPECT_EQ ("heart1", events[0]["properties"]["preset_id"].toString());
    }
    // Liked at once, before the service answers (here it cannot: the like is then taken back).
    EXPECT_TRUE (cloud.isLiked ("heart1"));
    header.refresh();
    ASSERT_TRUE (header.likeButton.iconColour.has_value());
    EXPECT_EQ (Lumora::Theme::Colours::pink, *header.likeButton.iconColour);
    EXPECT_TRUE (pumpUntil ([&] { return ! cloud.isLiked ("heart1"); }, 5000));
}

TEST_F (HeaderTest, SignedInShowsThePillWhichOpensTheAccountPage)
{
    auto& window = open();
    auto& header = window.getHeader();
    signIn ("Mira");
    window.refreshAll();
    EXPECT_FALSE (header.signInButton.isVisible());
    ASSERT_TRUE (header.accountPill.isVisible());
    // The pill ends 10 pixels left of the settings button.
    EXPECT_EQ (header.settingsButton.getX() - 10, header.accountPill.getRight());
}

//==================================================================================================
using SettingsMenuTest = HeaderTest;

TEST_F (SettingsMenuTest, RowsSizeAndHitTesting)
{
    auto& window = open();
    // Built directly on the window as its host, outside the popup layer, with empty callbacks:
    // this test only measures and never releases the mouse on an item.
    SettingsMenu menu (window, 125, {}, {});
    EXPECT_EQ (juce::Point<int> (240, 236), juce::Point<int> (menu.getWidth(), menu.getHeight()));
    // Items 0 to 2 are the zoom segments and are not among the rows. Item 8, the sign-out, is
    // listed only while someone is signed in, and the same menu object reports it right after the
    // session is committed.
    EXPECT_EQ ((std::vector<int> { 3, 4, 5, 6 }), menu.rows());
    signIn ("Mira");
    EXPECT_EQ ((std::vector<int> { 3, 4, 5, 6, 8 }), menu.rows());
    // One row more than the four of the signed-out menu: 236 + 30 = 266.
    EXPECT_EQ (266, SettingsMenu::sizeFor (5).y);

    // Points on both sides of the edges; a left or top edge belongs to the item, a right or bottom
    // edge doesn't. The segments are 68 wide with gaps of 4: 14 to 82, 86 to 154, 158 to 226. The
    // rows are 30 high from y = 79, so five of them end at 229, where nothing is hit any more.
    struct Hit
    {
        float x, y;
        int item;
    } hits[] = {
        { 14.0f, 36.0f, 0 },   { 81.9f, 50.0f, 0 },  { 82.0f, 50.0f, -1 }, // the 4-pixel gap
        { 85.9f, 50.0f, -1 },  { 86.0f, 50.0f, 1 },  { 226.0f, 63.9f, -1 }, { 200.0f, 63.9f, 2 },
        { 5.9f, 90.0f, -1 },   { 6.0f, 79.0f, 3 },   { 233.9f, 108.9f, 3 }, { 234.0f, 100.0f, -1 }, // the margin
        { 100.0f, 109.0f, 4 }, { 100.0f, 169.0f, 6 }, { 100.0f, 199.0f, 8 }, { 100.0f, 229.0f, -1 },
        { 100.0f, 70.0f, -1 },
    };
    for (const auto& hit : hits)
        EXPECT_EQ (hit.item, menu.itemAt ({ hit.x, hit.y })) << hit.x << ", " << hit.y;
    // Compared in full, so the expected text has to follow every change of the app's version, the
    // engine's number or the cloud named in it.
    EXPECT_EQ (juce::String::fromUTF8 ("Tesmar Lumora 1.0.0 \xc2\xb7 Engine 16 \xc2\xb7 Mock cloud"), SettingsMenu::versionLine());
}

TEST_F (SettingsMenuTest, EachRowClosesTheMenuThenActs)
{
    // Stands in for the window and writes down what the menu asks of it, so no file chooser opens.
    lumora_ui_test::RecordingHost host;
    host.account = &processor->account.getObject();
    host.settings = &settings.getObject();
    // The folder is made when missing (a folder of this test's own); the desktop's opener here
    // is one that does nothing.
    Lumora::Platform::setOpenerProgram ("true");
    const auto previous = juce::SystemStats::getEnvironmentVariable ("LUMORA_SETTINGS_DIR", {});
    // createTempFile only picks an unused path and creates nothing. The folder found at the end of
    // the test was therefore made by the showFolder row.
    const auto own = juce::File::createTempFile ("menu-folder");
    setenv ("LUMORA_SETTINGS_DIR", own.getFullPathName().toRawUTF8(), 1);
    // Each text is the full list of calls in order, so an extra or missing one fails too. The zoom
    // row has no "close": the menu only reports the percentage, and closing is left to whoever
    // receives it.
    struct Row
    {
        int item;
        const char* calls; // in order, "close" for onClose
    } rows[] = {
        { SettingsMenu::openFile, "close openPresetFile" },
        { SettingsMenu::importFiles, "close importPresetFiles" },
        { SettingsMenu::checkUpdates, "close checkForUpdates" },
        { SettingsMenu::showFolder, "close" },
        { SettingsMenu::zoom150, "zoom 150" },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.item);
        host.calls.clear();
        host.updateChecks = 0;
        SettingsMenu menu (
            host, 100, [&] (int percent) { host.calls.add ("zoom " + juce::String (percent)); }, [&] { host.calls.add ("close"); });
        const auto at = menu.itemBounds (row.item).getCentre();
        // A release handed straight to the menu, with the press at the same point and no drag. It
        // needs no native window, so this test also runs without a display.
        const juce::MouseEvent release (juce::Desktop::getInstance().getMainMouseSource(), at, {}, 1.0f, 0.0f, 0.0f, 0.0f,
                                        0.0f, &menu, &menu, juce::Time::getCurrentTime(), at, juce::Time::getCurrentTime(), 1,
                                        false);
        menu.mouseUp (release);
        // The host counts update checks in a number of their own, so the word is added to the list
        // after the release.
        if (host.updateChecks > 0)
            host.calls.add ("checkForUpdates");
        EXPECT_EQ (row.calls, host.calls.joinIntoString (" "));
    }
    EXPECT_TRUE (Lumora::DeviceSettings::getMyPresetsFolder().isDirectory());
    own.deleteRecursively();
    // Everything above is an EXPECT, which doesn't end the test, so a failed check still gets to
    // this restoring of the environment.
    setenv ("LUMORA_SETTINGS_DIR", previous.toRawUTF8(), 1);
}

TEST_F (SettingsMenuTest, ASignOutTheStoreCannotTakeIsSaid)
{
    lumora_ui_test::RecordingHost host;
    host.account = &processor->account.getObject();
    auto& account = *processor->account;
    const auto store = Lumora::TokenStore::overrideFile();
    // Releases the mouse on the sign-out row of a new menu. The row exists only for a signed-in
    // account, so signIn() has to come before every call.
    const auto signOut = [&] {
        SettingsMenu menu (host, 100, {}, [&] { host.calls.add ("close"); });
        const auto at = menu.itemBounds (SettingsMenu::signOut).getCentre();
        const juce::MouseEvent release (juce::Desktop::getInstance().getMainMouseSource(), at, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                        &menu, &menu, juce::Time::getCurrentTime(), at, juce::Time::getCurrentTime(), 1, false);
        menu.mouseUp (release);
    };

    // Stored: nothing to say.
    signIn ("Mira");
    signOut();
    EXPECT_EQ (0, account.getStatus());
    EXPECT_TRUE (host.toasts.empty());

    // A folder where the store's file should be: the session can be neither written over nor
    // emptied there, even by root, and would come back at the next start.
    signIn ("Mira");
    // The session is stored first, while the path can still be written; only then does a folder
    // take the file's place.
    ASSERT_TRUE (store.deleteFile());
    ASSERT_TRUE (store.createDirectory());
    signOut();
    // The account is signed out in memory even though the store failed; the toast concerns only
    // what stayed on the disk.
    EXPECT_EQ (0, account.getStatus());
    ASSERT_EQ (1u, host.toasts.size());
    EXPECT_EQ (0, host.toasts[0].kind);
    EXPECT_EQ ("Couldn't finish signing out", host.toasts[0].title);
    EXPECT_TRUE (host.toasts[0].message.startsWith ("Lumora couldn't remove your sign-in from this computer."));
    // One "close" for each of the two sign-outs: the failure doesn't keep the menu open.
    EXPECT_EQ ("close close", host.calls.joinIntoString (" "));
    // The folder has to go, or the commit in TearDown and the sign-ins of later tests would find
    // it in place of the store's file.
    ASSERT_TRUE (store.deleteRecursively());
}

TEST_F (SettingsMenuTest, TheHeaderButtonOpensItAndItsItemsActThroughThePeer)
{
    SKIP_WITHOUT_DISPLAY();
    auto& window = open();
    DesktopWindow desktop (window);
    auto& header = window.getHeader();
    // Returns a pointer to a menu that the popup layer owns. It is good only until that menu
    // closes, so the test fetches a new one after each click that closes it.
    const auto openMenu = [&]() -> SettingsMenu* {
        desktop.wait (600);
        desktop.click (header.settingsButton.getBounds().getCentre().toFloat());
        return dynamic_cast<SettingsMenu*> (window.getPopupLayer().popup.get());
    };
    auto* menu = openMenu();
    ASSERT_NE (nullptr, menu);
    // The menu is 240 wide, so starting 250 from the right leaves a margin of 10; in a window of
    // 760 it starts at 510.
    EXPECT_EQ (juce::Point<int> (window.getWidth() - 250, 46), menu->getPosition());

    // Hovering the 100 segment; the 125 segment picks the zoom and closes the menu.
    desktop.move (menu->getPosition().toFloat() + menu->itemBounds (0).getCentre());
    EXPECT_EQ (0, menu->hovered);
    desktop.click (menu->getPosition().toFloat() + menu->itemBounds (1).getCentre());
    EXPECT_EQ (125, window.getZoomPercent());
    EXPECT_FALSE (window.getPopupLayer().isVisible());
    pumpMessages();
    // Back to the zoom the test began with, before the menu is opened and aimed at again.
    window.setZoom (100);

    // "Open File…" closes the menu first, then asks for a file.
    int chooserCalls = 0;
    // Replaces the native file dialog. The callback is dropped unused, so nothing is loaded and
    // the count is the whole result.
    window.presetFileChooser = [&] (std::function<void (const juce::File&)>) { ++chooserCalls; };
    menu = openMenu();
    ASSERT_NE (nullptr, menu);
    desktop.click (menu->getPosition().toFloat() + menu->itemBounds (SettingsMenu::openFile).getCentre());
    EXPECT_EQ (1, chooserCalls);
    EXPECT_FALSE (window.getPopupLayer().isVisible());

    // A click in a gap keeps the menu open.
    menu = openMenu();
    ASSERT_NE (nullptr, menu);
    // x = 84 lies in the gap between the first two zoom segments, which runs from 82 to 86.
    desktop.click (menu->getPosition().toFloat() + juce::Point<float> (84.0f, 50.0f));
    EXPECT_TRUE (window.getPopupLayer().isVisible());
}

TEST_F (SettingsMenuTest, SignOutDuringAWaitingSignInBroadcastsOnce)
{
    auto& window = open();
    auto& account = *processor->account;
    signIn ("Mira");
    // Starting a sign-in while a session exists leaves two things for the sign-out to end: the
    // session and the waiting sign-in. Both must go in a single broadcast.
    const auto url = account.startSignIn();
    ASSERT_TRUE (url.isNotEmpty());
    ASSERT_EQ (Lumora::AccountService::waiting, account.getSignInPhase());
    pumpMessages();

    struct Counter : juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
        int count = 0;
    } counter;
    account.addChangeListener (&counter);
    // The window's first pass of the account thread (configuration, a session check) broadcasts
    // too; let it finish and go quiet before counting the sign-out's own broadcast.
    pumpUntil ([&] { return account.snapshot().configAttempts > 0; }, 5000);
    // Each round without a new broadcast adds 20 to `quiet`, and a broadcast puts it back to 0, so
    // the loop ends after 15 silent rounds in a row. `waited` stops it after 250 rounds if the
    // account never goes quiet.
    for (int quiet = 0, seen = counter.count, waited = 0; quiet < 300 && waited < 5000; waited += 20)
    {
        pumpMessages();
        juce::Thread::sleep (20);
        quiet = counter.count == seen ? quiet + 20 : 0;
        seen = counter.count;
    }
    counter.count = 0;
    bool closed = false;
    window.showMenu();
    auto* menu = dynamic_cast<SettingsMenu*> (window.getPopupLayer().popup.get());
    ASSERT_NE (nullptr, menu);
    // Takes the place of the window's own handler, so the release only sets the flag and the menu
    // stays in the popup layer until closePopup() at the end.
    menu->onClose = [&] { closed = true; };
    // The sign-out row, released on.
    const auto at = menu->itemBounds (SettingsMenu::signOut).getCentre();
    const juce::MouseEvent release (juce::Desktop::getInstance().getMainMouseSource(), at, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                    menu, menu, juce::Time::getCurrentTime(), at, juce::Time::getCurrentTime(), 1, false);
    const auto events = eventsOf ([&] { menu->mouseUp (release); });
    EXPECT_TRUE (closed);
    EXPECT_EQ (0, account.getStatus());
    // The waiting sign-in is cancelled along with the session: its phase is idle again and its
    // address is gone.
    EXPECT_EQ (Lumora::AccountService::idle, account.getSignInPhase());
    EXPECT_EQ ("", account.getSignInUrl());
    // Waiting for the first broadcast alone would miss a second one. The short sleep and another
    // pump give it time to arrive before the count is compared.
    pumpUntil ([&] { return counter.count > 0; }, 1000);
    juce::Thread::sleep (50);
    pumpMessages();
    EXPECT_EQ (1, counter.count);
    if (analytics->isEnabled())
    {
        ASSERT_GE (events.size(), 1);
        EXPECT_EQ ("sign_out", events[0]["event"].toString());
    }
    // The counter lives on this test's stack while the account goes on, so it must be unregistered
    // before the test returns.
    account.removeChangeListener (&counter);
    window.closePopup();
}

TEST_F (SettingsMenuTest, ASignInWhileOpenGrowsTheMenuInsideTheWindow)
{
    auto& window = open();
    window.applySize ({ 760, 420 });
    window.showMenu();
    auto* menu = dynamic_cast<SettingsMenu*> (window.getPopupLayer().popup.get());
    ASSERT_NE (nullptr, menu);
    ASSERT_EQ (236, menu->getHeight());
    signIn ("Mira");
    // Nothing here tells the menu about the session. It hears of it from the account while the
    // messages are pumped, and grows by one row of 30.
    ASSERT_TRUE (pumpUntil ([&] { return menu->getHeight() == 266; }, 2000));
    EXPECT_LE (menu->getBottom(), window.getContent().getHeight() - 6);
    EXPECT_EQ (46, menu->getY()); // 46 + 266 fits into 420 − 6
    // The way back: an empty session removes the sign-out row from the open menu again.
    processor->account->commit ({}, processor->account->snapshot().sessionVersion);
    ASSERT_TRUE (pumpUntil ([&] { return menu->getHeight() == 236; }, 2000));
    window.closePopup();
}

//==================================================================================================
// Pictures of the header and the menu.
struct HeaderSnapshots : HeaderTest
{
    // The header on the window's black, alone; it goes back into the window afterwards.
    void shoot (const juce::String& name, int width = 760)
    {
        // A plain black background of the picture's exact size. Adding the header to it takes the
        // header out of the window, since a component has one parent at a time.
        struct Stage : juce::Component
        {
            void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xff000000)); }
        } stage;
        auto& header = editor->getHeader();
        stage.setSize (width, 52);
        stage.addAndMakeVisible (header);
        header.setBounds (0, 0, width, 52);
        // Brings the header up to date with parameters set since the last tick, as the
        // "header-edited" picture needs.
        header.refresh();
        EXPECT_TRUE (matchesReference (stage, name, 1.0f));
        EXPECT_TRUE (matchesReference (stage, name, 2.0f));
        // Has to happen before the stage goes out of scope. Index 0 puts the header behind its
        // siblings, and layout() gives it back the bounds that were changed for the picture.
        editor->getContent().addAndMakeVisible (header, 0);
        editor->layout();
    }
};

TEST_F (HeaderSnapshots, HeaderStates)
{
    open();
    show (recordOf (PresetRecord::factory, "factory/7", "Airy Pop", "Tesmar"));
    shoot ("header-factory");
    show (recordOf (PresetRecord::file, "file/Warm Verb.json", "Warm Verb", {},
                    Lumora::DeviceSettings::getMyPresetsFolder().getChildFile ("Warm Verb.json").getFullPathName()));
    shoot ("header-my-presets");
    show (recordOf (PresetRecord::file, "opened//tmp/Lead.json", "Lead", {}, "/tmp/Lead.json"));
    shoot ("header-opened");
    // 0.8 against the default of 0.5 makes the opened preset an edited one; the next show() takes
    // that back.
    processor->parameters.set (Lumora::ParamIDs::strength, 0.8f);
    shoot ("header-edited");
    show (recordOf (PresetRecord::community, "cloud/snap1", "Night Drive", "mira"));
    editor->getLibrary().cloud->setLiked ("snap1", true);
    shoot ("header-cloud-liked");
    // Undone before the signed-in picture, which shows the same preset without its like.
    editor->getLibrary().cloud->setLiked ("snap1", false);
    signIn ("Mira Sol");
    editor->refreshAll();
    shoot ("header-signed-in");
    // Offline: the session check finds no answer (every request of these tests fails at once).
    auto& account = *processor->account;
    // Read before the request, so the wait below ends only once a further check has finished.
    const int checks = account.snapshot().checksDone;
    account.requestSessionCheck();
    ASSERT_TRUE (pumpUntil ([&] { return account.snapshot().checksDone > checks; }, 5000));
    ASSERT_TRUE (account.snapshot().offline);
    show (recordOf (PresetRecord::factory, "factory/9",
                    "A Very Long Preset Name That Will Not Fit In A Narrow Window At All", "Someone With A Long Name"));
    processor->parameters.set (Lumora::ParamIDs::speed, 0.9f);
    // The tightest case in one picture: long name and author, an edited speed, a signed-in account
    // that is offline, and a header of only 640.
    shoot ("header-640-long-name-offline", 640);
}

// A cloud preset whose cover is in the artwork cache, written as the cloud client writes covers:
// the header draws the picture itself (quarters in their places), not the placeholder.
TEST_F (HeaderSnapshots, CloudPresetWithItsCover)
{
    open();
    const juce::String address = "https://tesmar.example/covers/header-cover-q.png?v=2";
    // Top left and bottom right get colours of their own on a blue ground, so a shifted, mirrored
    // or missing picture shows in single pixels.
    juce::Image cover (juce::Image::RGB, 68, 68, true);
    {
        juce::Graphics g (cover);
        g.fillAll (juce::Colour (0xff2060d0));
        g.setColour (juce::Colour (0xffe04040));
        g.fillRect (0, 0, 34, 34);
        g.setColour (juce::Colour (0xfff0d040));
        g.fillRect (34, 34, 34, 34);
    }
    // The cache file's name is derived from the address, so the record's artwork_url must be this
    // very string for the cover to be found.
    const auto file = Lumora::PresetCloud::artworkCacheFile (Lumora::artworkKey (address));
    ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
    {
        // FileOutputStream adds to the end of an existing file, so an older one is deleted first.
        // The scope then closes the stream before the cloud client reads the picture.
        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (cover, out));
    }

    auto record = recordOf (PresetRecord::community, "cloud/cover1", "Night Drive", "mira");
    record.artwork_url = address;
    show (record);
    auto& cloud = *editor->getLibrary().cloud;
    // The cover isn't expected at the first call: asking again while messages are pumped gives it
    // time to be read from the cache.
    ASSERT_TRUE (pumpUntil ([&] { return cloud.getArtwork (address).isValid(); }, 5000));
    const auto art = cloud.getArtwork (address);
    EXPECT_EQ (juce::Colour (0xffe04040), art.getPixelAt (10, 10));
    EXPECT_EQ (juce::Colour (0xfff0d040), art.getPixelAt (57, 57));
    shoot ("header-cloud-cover");

    // The cover keeps its own colours: nothing drawn before it lends it a faint alpha.
    auto& header = editor->getHeader();
    // An opaque image that starts out black: a cover drawn with less than full alpha would come
    // out darker than the colours expected below.
    juce::Image picture (juce::Image::RGB, header.getWidth(), header.getHeight(), true);
    {
        juce::Graphics g (picture);
        header.paintEntireComponent (g, false);
    }
    const auto c = header.coverArea;
    ASSERT_FALSE (c.isEmpty());
    // A quarter of the way in is the middle of the cover's top left quarter, and three quarters is
    // the middle of the bottom right one, far from edges where scaling mixes colours.
    EXPECT_EQ (juce::Colour (0xffe04040), picture.getPixelAt ((int) (c.getX() + c.getWidth() * 0.25f), (int) (c.getY() + c.getHeight() * 0.25f)));
    EXPECT_EQ (juce::Colour (0xfff0d040), picture.getPixelAt ((int) (c.getX() + c.getWidth() * 0.75f), (int) (c.getY() + c.getHeight() * 0.75f)));
    // Removed so that a later run doesn't find this cover in the cache.
    file.deleteFile();
}

TEST_F (HeaderSnapshots, MenuSignedOutSignedInAndAtZoom125)
{
    auto& window = open();
    struct Stage : juce::Component
    {
        // Leaves a black margin of 12 on every side: a menu of 240 by 236 gives a picture of 264
        // by 260.
        explicit Stage (juce::Component& menu)
        {
            setSize (menu.getWidth() + 24, menu.getHeight() + 24);
            menu.setTopLeftPosition (12, 12);
            addAndMakeVisible (menu);
        }
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xff000000)); }
    };
    {
        SettingsMenu menu (window, 100, {}, {});
        // Set directly, so the highlighted row gets into the picture without a mouse.
        menu.hovered = SettingsMenu::importFiles;
        Stage stage (menu);
        EXPECT_TRUE (matchesReference (stage, "settings-menu-signed-out", 1.0f));
        EXPECT_TRUE (matchesReference (stage, "settings-menu-signed-out", 2.0f));
    }
    signIn ("Mira");
    {
        // Built after the sign-in, so it has its fifth row from the start. The chosen zoom, 125,
        // and the hovered segment, 100, differ, so the picture shows both states side by side.
        SettingsMenu menu (window, 125, {}, {});
        menu.hovered = SettingsMenu::zoom100;
        Stage stage (menu);
        EXPECT_EQ (266, menu.getHeight());
        EXPECT_TRUE (matchesReference (stage, "settings-menu-signed-in-125", 1.0f));
        EXPECT_TRUE (matchesReference (stage, "settings-menu-signed-in-125", 2.0f));
    }
}
} // namespace
