// The account's secrets over a store that behaves like the real one.
#include <gtest/gtest.h>

#include "account/KeychainHelper.h"
#include "tests/support/MemorySecretStore.h"

namespace kova::test {
namespace {

// Runs KeychainHelper over an in-memory store, in-memory defaults and a recording log, so a case
// can plant items, force a status for one account and then compare the stored items and the exact
// log lines. The token has two accounts: "authToken.2" is the current one and "authToken" the
// older one, which a read moves over once, guarded by a flag in the defaults. Googletest builds a
// new fixture for each case, so planted items, forced failures and that flag do not carry over.
// Within a case they do, and several cases depend on it.
class KeychainHelperTest : public ::testing::Test {
  protected:
    // The log lines the store's failures produced, nothing else.
    std::vector<std::string> logLines() const { return log.lines(); }

    MemorySecretStore store;
    MemoryUserDefaults defaults;
    RecordingLog log;
    // Must stay below the other three members: they are initialised in declaration order, and this
    // one is built from them.
    KeychainHelper keychain{store, defaults, log};
};

TEST_F(KeychainHelperTest, SavingTwiceKeepsOneItemWithTheLaterValue) {
    ASSERT_TRUE(keychain.saveAuthToken("first"));
    ASSERT_TRUE(keychain.saveAuthToken("second"));
    EXPECT_EQ(store.items.size(), 1u);
    EXPECT_EQ(keychain.retrieveAuthToken(), "second");
    EXPECT_TRUE(logLines().empty());
}

TEST_F(KeychainHelperTest, ItemThatSurvivesTheDeleteIsUpdatedInPlace) {
    // The delete before the add fails (the item stays), so the add finds a duplicate.
    store.put("loginEmail", "old@example.com");
    store.removeFailures["loginEmail"] = SecretStatus::Failed;
    EXPECT_TRUE(keychain.saveValue("new@example.com", "loginEmail"));
    EXPECT_EQ(store.value("loginEmail"), "new@example.com");
    EXPECT_EQ(store.items.size(), 1u);
    // The failed delete inside a save is not reported as long as the update that follows succeeds.
    EXPECT_TRUE(logLines().empty());
}

TEST_F(KeychainHelperTest, StoredValuesThatReadAsNone) {
    const struct {
        const char* name;
        std::string stored;
    } cases[] = {
        {"empty", ""},
        {"invalid UTF-8", std::string("tok\xff", 4)},
        {"overlong slash", std::string("\xc0\xaf", 2)},
        {"encoded surrogate", std::string("\xed\xa0\x80", 3)},
    };
    // Being shaped like a multi-byte sequence is not enough: overlong forms and surrogates are
    // refused as well, and an empty item counts as no value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.put("loginPassword", c.stored);
        EXPECT_EQ(keychain.retrievePassword(), std::nullopt);
    }
    // A well-formed two-byte character passes, so the cases above fail for their encoding and not
    // for being outside ASCII.
    store.put("loginPassword", "p\xc3\xa4ss");  // "päss"
    EXPECT_EQ(keychain.retrievePassword(), "p\xc3\xa4ss");
}

TEST_F(KeychainHelperTest, ValueThatIsNotUtf8IsNotSavedAndNotLogged) {
    // The planted item shows the order of steps: a save deletes before it adds, so checking the
    // text any later would lose "kept".
    store.put("authToken.2", "kept");
    EXPECT_FALSE(keychain.saveAuthToken(std::string("bad\xfe", 4)));
    EXPECT_EQ(store.value("authToken.2"), "kept");
    EXPECT_TRUE(logLines().empty());
}

TEST_F(KeychainHelperTest, FailuresAreLoggedWithAccountAndStatus) {
    store.addFailures["loginEmail"] = SecretStatus::Locked;
    store.removeFailures["loginPassword"] = SecretStatus::Failed;
    EXPECT_FALSE(keychain.saveEmail("a@example.com", "pw"));
    EXPECT_FALSE(keychain.deleteCredentials());
    // The delete failure was already set during saveEmail, yet there is one delete line, from
    // deleteCredentials. The e-mail was never stored, and deleting a missing item adds no line.
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "KOVA: Keychain save failed for loginEmail (4)",
                              "KOVA: Keychain delete failed for loginPassword (5)",
                          }));
    // The password was saved although the e-mail was not: each item stands alone.
    EXPECT_EQ(store.value("loginPassword"), "pw");
}

TEST_F(KeychainHelperTest, DeletingAMissingItemSucceedsSilently) {
    EXPECT_TRUE(keychain.deleteValueForAccount("loginEmail"));
    EXPECT_TRUE(keychain.deleteAuthToken());
    EXPECT_TRUE(keychain.deleteAll());
    EXPECT_TRUE(logLines().empty());
}

TEST_F(KeychainHelperTest, DeleteAuthTokenAnswersTheSecondDeletion) {
    store.put("authToken", "old");
    store.put("authToken.2", "new");
    store.removeFailures["authToken"] = SecretStatus::Failed;
    EXPECT_TRUE(keychain.deleteAuthToken());
    EXPECT_FALSE(store.value("authToken.2"));

    // The old item is still stored, because its removal was made to fail above. Now the current
    // item fails instead, and that one decides the result.
    store.removeFailures.clear();
    store.put("authToken.2", "new");
    store.removeFailures["authToken.2"] = SecretStatus::Failed;
    EXPECT_FALSE(keychain.deleteAuthToken());
    EXPECT_FALSE(store.value("authToken"));  // the first deletion still ran
}

TEST_F(KeychainHelperTest, DeleteAllClearsEverythingAndFailsWhenAnyPartFails) {
    store.put("authToken.2", "t");
    store.put("loginEmail", "e");
    store.put("loginPassword", "p");
    EXPECT_TRUE(keychain.deleteAll());
    EXPECT_TRUE(store.items.empty());

    // The token and password are already gone and count as deleted, so the false comes from the
    // e-mail alone.
    store.put("loginEmail", "e");
    store.removeFailures["loginEmail"] = SecretStatus::Locked;
    EXPECT_FALSE(keychain.deleteAll());
}

TEST_F(KeychainHelperTest, OldTokenMovesOnceToTheCurrentItem) {
    store.put("authToken", "legacy");
    EXPECT_EQ(keychain.retrieveAuthToken(), "legacy");
    EXPECT_EQ(store.value("authToken.2"), "legacy");
    EXPECT_FALSE(store.value("authToken"));
    EXPECT_TRUE(defaults.boolValue("kovaKeychainTokenMigrated"));

    // The next read comes from the current item.
    store.put("authToken.2", "current");
    EXPECT_EQ(keychain.retrieveAuthToken(), "current");
}

TEST_F(KeychainHelperTest, OldTokenAfterTheMigrationIsIgnoredAndDeletedWithTheToken) {
    EXPECT_EQ(keychain.retrieveAuthToken(), std::nullopt);  // nothing there: flag set anyway
    EXPECT_TRUE(defaults.boolValue("kovaKeychainTokenMigrated"));
    // The flag stops the move but not the cleanup: reads leave this item where it is, while
    // deleteAuthToken still removes it.
    store.put("authToken", "reappeared");
    EXPECT_EQ(keychain.retrieveAuthToken(), std::nullopt);
    EXPECT_EQ(store.value("authToken"), "reappeared");
    EXPECT_TRUE(keychain.deleteAuthToken());
    EXPECT_FALSE(store.value("authToken"));
}

TEST_F(KeychainHelperTest, MigrationIsTriedOnceEvenWhenTheMoveFails) {
    store.put("authToken", "legacy");
    store.addFailures["authToken.2"] = SecretStatus::Locked;
    // The old token is still handed back for this run.
    EXPECT_EQ(keychain.retrieveAuthToken(), "legacy");
    EXPECT_TRUE(defaults.boolValue("kovaKeychainTokenMigrated"));
    // The current item was never written and the flag rules out a second try, so the same call
    // that gave "legacy" now gives nothing.
    EXPECT_EQ(keychain.retrieveAuthToken(), std::nullopt);
}

TEST_F(KeychainHelperTest, WithoutAServiceReadsAreNoneAndSavesFail) {
    store.available = false;
    EXPECT_FALSE(keychain.storeAvailable());
    EXPECT_EQ(keychain.retrieveAuthToken(), std::nullopt);
    EXPECT_EQ(keychain.retrieveEmail(), std::nullopt);
    EXPECT_FALSE(keychain.saveAuthToken("t"));
    // The two reads before the save add no line; the missing service is logged for the save alone.
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"KOVA: Keychain save failed for authToken.2 (3)"}));
    EXPECT_TRUE(store.items.empty());
}

}  // namespace
}  // namespace kova::test
