// The session store: its stored form, the keychain stand-in's items, the override file, owner-only
// writes, and a store that exists but cannot be read.
#include <gtest/gtest.h>

#include <cstring>

#include "Platform.h"
#include "TokenStore.h"
#include "service_support.h"

using namespace lumora_services_test;
using Lumora::StoredSession;
namespace TokenStore = Lumora::TokenStore;

namespace
{
const StoredSession someone { "refresh-1", "cloud-1", "u-1", "Ada", 1700000000123 };
} // namespace

TEST (TokenStore, StoredFormHasTheFiveKeysInOrderAndReadsLeniently)
{
    EXPECT_EQ (TokenStore::toStoredForm (someone),
               "{\"firebase_refresh_token\": \"refresh-1\", \"tesmar_token\": \"cloud-1\", \"user_id\": \"u-1\", "
               "\"user_name\": \"Ada\", \"signed_in_at\": 1700000000123}");
    EXPECT_EQ (TokenStore::fromStoredForm (TokenStore::toStoredForm (someone)), someone);
    // A name beyond the basic plane is written as a surrogate pair and read back as its
    // character; a lone surrogate reads as U+FFFD.
    const StoredSession withMic { "", "t", "u", "Ada " + juce::String::charToString (0x1f3a4), 1 };
    EXPECT_TRUE (TokenStore::toStoredForm (withMic).contains ("\\ud83c\\udfa4"));
    EXPECT_EQ (TokenStore::fromStoredForm (TokenStore::toStoredForm (withMic)), withMic);
    EXPECT_EQ (TokenStore::fromStoredForm (R"({"user_name": "a\ud800b"})").userName, "a" + juce::String::charToString (0xfffd) + "b");
    EXPECT_EQ (TokenStore::toStoredForm ({}),
               "{\"firebase_refresh_token\": \"\", \"tesmar_token\": \"\", \"user_id\": \"\", \"user_name\": \"\", \"signed_in_at\": 0}");

    struct Case
    {
        const char* text;
        StoredSession expected;
    };
    const Case cases[] = {
        { R"({"tesmar_token": "t", "user_id": "u", "user_name": "n"})", { "", "t", "u", "n", 0 } },
        { "", {} },
        { "not json", {} },
        { "[1, 2]", {} },
        { R"({"tesmar_token": 12, "user_id": null, "signed_in_at": "5"})", {} },
        { R"({"signed_in_at": 1.7e12})", { "", "", "", "", 1700000000000 } },
        { R"({"signed_in_at": 1e300})", {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ (TokenStore::fromStoredForm (c.text), c.expected) << c.text;
    EXPECT_FALSE (StoredSession {}.isSignedIn());
    EXPECT_TRUE ((StoredSession { "r", "", "", "", 0 }).isSignedIn());
    EXPECT_TRUE ((StoredSession { "", "t", "", "", 0 }).isSignedIn());
}

TEST (TokenStore, AStoreLargerThanTheReaderTakesIsNeverWritten)
{
    ASSERT_TRUE (TokenStore::save (someone));
    auto huge = someone;
    huge.userName = juce::String::repeatedString ("x", static_cast<int> (TokenStore::maxStoreBytes));
    EXPECT_TRUE (TokenStore::tooLarge (huge));
    EXPECT_FALSE (TokenStore::tooLarge (someone));
    EXPECT_FALSE (TokenStore::save (huge));
    EXPECT_EQ (TokenStore::load(), someone);
    TokenStore::save ({});
}

TEST (TokenStore, KeychainItemPerAccountAddedThenUpdatedNeverDeleted)
{
    EXPECT_EQ (TokenStore::accountName ("com.host.B", ""), "session/com.host.B");
    EXPECT_EQ (TokenStore::accountName ("com.host.B", "mock"), "session/com.host.B/mock");
    EXPECT_EQ (TokenStore::itemLabel ("com.host.B"), "Tesmar Lumora (com.host.B)");
    // The account never names another path.
    EXPECT_EQ (TokenStore::itemFile ("session/../x").getParentDirectory(), TokenStore::keychainFolder());
    EXPECT_EQ (TokenStore::itemFile ("session/B/mock").getFileName(), "session%2FB%2Fmock.item");

    const ScopedEnv noOverride ("LUMORA_TOKEN_STORE_FILE", "");
    const auto item = TokenStore::itemFile ("session/services_tests/mock");
    EXPECT_EQ (TokenStore::load(), StoredSession {});
    ASSERT_TRUE (TokenStore::save (someone));
    ASSERT_TRUE (item.existsAsFile());
    EXPECT_EQ (modeOf (item), 0600);
    EXPECT_EQ (modeOf (TokenStore::keychainFolder()), 0700);
    auto stored = juce::JSON::parse (item.loadFileAsString());
    EXPECT_EQ (stored["service"].toString(), "com.ostrelworks.TesmarLumora");
    EXPECT_EQ (stored["account"].toString(), "session/services_tests/mock");
    EXPECT_EQ (stored["label"].toString(), "Tesmar Lumora (services_tests)");
    EXPECT_EQ (TokenStore::load(), someone);

    // An update keeps what the item was added with; a sign-out writes the empty session.
    stored.getDynamicObject()->setProperty ("label", "Kept label");
    item.replaceWithText (juce::JSON::toString (stored, true));
    ASSERT_TRUE (TokenStore::save ({}));
    stored = juce::JSON::parse (item.loadFileAsString());
    EXPECT_EQ (stored["label"].toString(), "Kept label");
    EXPECT_EQ (stored["data"].toString(), TokenStore::toStoredForm ({}));
    EXPECT_EQ (TokenStore::load(), StoredSession {});
}

TEST (TokenStore, OverrideFileIsOwnerOnlyFromTheFirstByte)
{
    const auto file = freshFolder ("override").getChildFile ("deeper/session.json");
    const ScopedEnv env ("LUMORA_TOKEN_STORE_FILE", file.getFullPathName().toRawUTF8());
    EXPECT_EQ (TokenStore::read(), std::optional<StoredSession> (StoredSession {}));
    EXPECT_FALSE (file.exists());

    // Every file that appears in the folder is looked at the moment it appears, with an open
    // umask: none may ever be readable by others.
    ASSERT_TRUE (TokenStore::save (someone));
    const auto created = modesOfFilesCreatedDuring (file.getParentDirectory(), [] {
        for (int i = 0; i < 200; ++i)
            TokenStore::save ({ "r", juce::String (i), "u", "n", i });
    });
    EXPECT_GT (created.seen, 0);
    EXPECT_EQ (created.widest, 0600);
    EXPECT_EQ (modeOf (file), 0600);
    EXPECT_EQ (TokenStore::load().tesmarToken, "199");
    // No temporary file is left behind.
    for (const auto& f : file.getParentDirectory().findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no))
        EXPECT_TRUE (f == file || f.getFileName() == "session.json.lock") << f.getFileName();
}

TEST (TokenStore, OnAFullDiskASignOutEmptiesTheStoreInPlace)
{
    // The override file and the keychain stand-in's item: a session cannot be written there, but
    // the empty one ends the stored session all the same (the item stays, emptied).
    const auto file = freshFolder ("full-disk").getChildFile ("session.json");
    for (const auto* store : { file.getFullPathName().toRawUTF8(), "" })
    {
        SCOPED_TRACE (*store != 0 ? "override file" : "keychain item");
        const ScopedEnv env ("LUMORA_TOKEN_STORE_FILE", store);
        ASSERT_TRUE (TokenStore::save (someone));
        {
            const FullDisk full;
            EXPECT_FALSE (TokenStore::save ({ "r", "another", "u", "n", 1 }));
            EXPECT_EQ (TokenStore::load(), someone);
            EXPECT_TRUE (TokenStore::save ({}));
        }
        EXPECT_EQ (TokenStore::read(), std::optional<StoredSession> (StoredSession {}));
        const auto item = *store != 0 ? file : TokenStore::itemFile ("session/services_tests/mock");
        EXPECT_TRUE (item.existsAsFile());
        EXPECT_EQ (modeOf (item), 0600);
        // The next session goes in as ever.
        ASSERT_TRUE (TokenStore::save (someone));
        EXPECT_EQ (TokenStore::load(), someone);
    }
}

TEST (TokenStore, AStoreThatExistsButCannotBeReadIsUnavailableNotSignedOut)
{
    // CI runs as root, so no mode keeps a file from it: a folder where the file should be does.
    const auto folder = freshFolder ("unreadable").getChildFile ("session.json");
    ASSERT_TRUE (folder.createDirectory());
    const ScopedEnv env ("LUMORA_TOKEN_STORE_FILE", folder.getFullPathName().toRawUTF8());
    EXPECT_FALSE (TokenStore::read().has_value());
    EXPECT_EQ (TokenStore::load(), StoredSession {});
    EXPECT_FALSE (TokenStore::save (someone));
    EXPECT_FALSE (TokenStore::save ({}));
    EXPECT_TRUE (folder.isDirectory());

    // Missing, empty and non-JSON stores are answers: the default session.
    const auto file = freshFolder ("answers").getChildFile ("session.json");
    const ScopedEnv env2 ("LUMORA_TOKEN_STORE_FILE", file.getFullPathName().toRawUTF8());
    EXPECT_EQ (TokenStore::read(), std::optional<StoredSession> (StoredSession {}));
    for (const char* content : { "", "garbage", "\xff\xfe" })
    {
        file.replaceWithData (content, std::strlen (content));
        EXPECT_EQ (TokenStore::read(), std::optional<StoredSession> (StoredSession {})) << content;
    }
}
