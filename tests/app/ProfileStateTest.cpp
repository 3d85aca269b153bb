// The profile state and what it drives, picking entries of a multi-profile set, an
// entry applied as the account's server profile, and testing mode.
#include <gtest/gtest.h>

#include "core/Files.h"
#include "discovery/Kven.h"
#include "discovery/ServerRecordReader.h"
#include "tests/app/ConnectionTestSupport.h"

namespace kova::test {
namespace {

// Builds a directory reply with ids 1 to `servers`: directoryPayload(3) lists S1, S2 and S3, and 0
// would give an empty list. The id is also the last part of the host, so counts should stay below
// 256 for the hosts to remain well formed.
std::string directoryPayload(int servers) {
    Json list = Json::array();
    for (int id = 1; id <= servers; ++id)
        list.push_back({{"id", id},
                        {"name", "S" + std::to_string(id)},
                        {"country", "DE"},
                        {"host", "203.0.113." + std::to_string(id)},
                        {"port", 1194}});
    // Scrambled because the tests use the result in two ways, as the backend's answer and as input
    // to kova_decryptAndParseDirectory, and both take the scrambled form.
    return kova_encryptProfile(Json{{"servers", list}}.dump());
}

class ProfileStateTest : public ConnectionFixture {
  protected:
    ProfileStateTest() : ConnectionFixture(WithDirectory{}) {}

    // Sets the fields in memory and nothing else. The profile state does not move and no secret is
    // stored, so a test that needs a state has to enter it itself.
    void signIn() {
        app.authToken = "T1";
        app.userName = "Ann";
        app.userEmail = "ann@example.com";
    }
    // An imported two-entry set is in use, its copy saved.
    void useImportedSet() {
        // The write returns an error on failure, so a false value means success. The content is a
        // placeholder, since the tests look at whether the file exists and not at what it holds. A
        // failed ASSERT here leaves this helper but not the calling test.
        ASSERT_FALSE(writeFileAtomically(app.savedProfilePath(), "[...]", 0600));
        app.updateSetting("profileName", Json("set.kova"));
        // The two flags are kept opposite: an imported profile and a server profile are not in use
        // at the same time.
        app.usingCustomProfile = true;
        app.usingServerProfile = false;
        app.configContent = "client\nremote a 1194\n";
        app.configName = "set.kova";
        app.updateProfileUIState(ProfileState::Imported);
    }
    // Null when nothing was requested, so callers assert on that first. The pointer leads into the
    // request list and should not be kept across a call that may add a request.
    const FakeDirectoryEndpoints::Request* lastDirectoryRequest() const {
        return directory.requests.empty() ? nullptr : &directory.requests.back();
    }
};

TEST_F(ProfileStateTest, ProfileStateDrivesTheMenus) {
    // Imported appears twice because there the login title depends on the token alone, while
    // Account shows "Logout" even without one. Restoring keeps Connect off although a token is
    // present.
    const struct {
        ProfileState state;
        bool signedIn;
        bool connect, account, personalServerShown;
        const char* loginTitle;
    } cases[] = {
        {ProfileState::None, false, false, false, false, "Login"},
        {ProfileState::Restoring, true, false, false, false, "Logout"},
        {ProfileState::Testing, true, true, true, true, "Logout"},
        {ProfileState::Account, false, true, true, true, "Logout"},
        {ProfileState::Imported, false, true, false, false, "Login"},
        {ProfileState::Imported, true, true, false, false, "Logout"},
    };
    for (const auto& c : cases) {
        // The state and the sign-in flag are both traced, since the state alone would not tell the
        // two Imported rows apart in a failure.
        SCOPED_TRACE(toInt(c.state));
        SCOPED_TRACE(c.signedIn);
        // The rows share one controller. Without the reset, the token of the Testing row would
        // still be set in the Account row, which is meant to run without one.
        app.authToken.reset();
        if (c.signedIn) app.authToken = "T1";
        app.updateProfileUIState(c.state);
        EXPECT_EQ(menu.items[MenuItem::Connect].enabled, c.connect);
        EXPECT_EQ(menu.items[MenuItem::Account].enabled, c.account);
        EXPECT_EQ(menu.items[MenuItem::PersonalServer].hidden, !c.personalServerShown);
        EXPECT_EQ(menu.items[MenuItem::LoginLogout].title, c.loginTitle);
        EXPECT_EQ(window->profileStates.back(), c.state);
        // Account directly follows Testing in the table, so this also checks that the reporter's
        // test mode is switched off again on leaving Testing.
        EXPECT_EQ(reporter.testMode(), c.state == ProfileState::Testing);
    }
    // Connect stays off without a ready helper, and in server mode.
    app.helperReady = false;
    // Account had Connect enabled in the table above, so the helper flag is what makes the
    // difference here.
    app.updateProfileUIState(ProfileState::Account);
    EXPECT_FALSE(menu.items[MenuItem::Connect].enabled);
}

TEST_F(ProfileStateTest, TestingModeSwitchesToAStoredServerModeAndNoneLeavesIt) {
    // 1 is the stored form of server mode. It is set before the first state change so that the
    // Account step has a stored mode to ignore.
    defaults.set("kovaUIMode", 1);
    app.updateProfileUIState(ProfileState::Account);
    EXPECT_EQ(app.uiMode, UIMode::Client);  // a plain sign-in stays in client mode
    app.updateProfileUIState(ProfileState::Testing);
    EXPECT_EQ(app.uiMode, UIMode::Server);
    app.updateProfileUIState(ProfileState::None);
    EXPECT_EQ(app.uiMode, UIMode::Client);
    EXPECT_EQ(defaults.integer("kovaUIMode"), 1);  // never persisted
}

TEST_F(ProfileStateTest, PreferredEntryIsFoundByIntegerValue) {
    // Two ids are numbers and the last one is text, so the lookup has to compare them by value and
    // not by JSON type.
    const Json entries = Json::array({Json{{"profile", "a"}, {"server_id", 3}},
                                      Json{{"profile", "b"}, {"server_id", 12}},
                                      Json{{"profile", "c"}, {"server_id", "40"}}});
    const struct {
        const char* name;
        // An empty optional clears the setting. The "no preference" row comes right after one that
        // picked index 2, so it would fail if the old preference of 40 survived.
        std::optional<Json> preferred;
        Json profiles;
        // 0 is both the first entry and the fallback when nothing matches. For an empty set it is
        // not a valid index, so a caller has to check for entries before using it.
        std::size_t index;
    } cases[] = {
        {"text 12 matches number 12", Json("12"), entries, 1},
        {"number 40 matches text 40", Json(40), entries, 2},
        {"no preference", std::nullopt, entries, 0},
        {"no match", Json(99), entries, 0},
        {"empty set", Json(12), Json::array(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.updateSetting("preferredServerId", c.preferred);
        EXPECT_EQ(app.preferredIndexInProfiles(c.profiles), c.index);
    }
}

TEST_F(ProfileStateTest, PickingAnImportedEntryWhileDisconnectedOnlyChangesTheText) {
    useImportedSet();
    // The text is given unscrambled here and the entry has no name, which is why the window goes
    // on showing the name of the set.
    app.switchToProfile(Json{{"profile", "client\nremote b 1194\n"}, {"server_id", 12}});
    EXPECT_EQ(app.configContent, "client\nremote b 1194\n");
    EXPECT_EQ(window->configText, "client\nremote b 1194\n");
    EXPECT_EQ(window->configName, "set.kova");
    EXPECT_EQ(app.getSetting("preferredServerId"), Json(12));
    // The saved copy and the custom flag stay, because with no tunnel up the pick moves within the
    // imported set instead of turning the entry into a server profile.
    EXPECT_TRUE(fileExists(app.savedProfilePath()));
    EXPECT_TRUE(app.usingCustomProfile);
    EXPECT_EQ(app.profileState, ProfileState::Imported);
    EXPECT_EQ(helper.disconnectRequests(), 0);
}

TEST_F(ProfileStateTest, PickingAnImportedEntryWhileConnectedAppliesItAsServerProfileOnceDown) {
    useImportedSet();
    reporter.setTestMode(true);  // so that the disconnect is reported
    reachConnected();
    // The down report is sent below, so that the state in between can be seen.
    helper.setDownReportsAfterDisconnect({});
    // The profile text is scrambled, unlike in the disconnected case, so the later check of
    // configContent also covers the unscrambling.
    const Json entry = {{"profile", kova_encryptProfile("client\nremote b 1194\n")},
                        {"name", "Entry B"},
                        {"server_id", 12}};
    app.switchToProfile(entry);
    ASSERT_TRUE(helperSaw([&] { return helper.disconnectRequests() == 1; }));
    // The whole entry is parked until the tunnel is down, since its name and text are both needed
    // once it is applied.
    EXPECT_EQ(app.pendingSwitchProfile, entry);
    EXPECT_TRUE(fileExists(app.savedProfilePath()));  // nothing applied before the tunnel is down

    // This report takes the controller to Disconnected, and that transition is what applies the
    // parked entry and clears it.
    helper.pushState(0);
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    EXPECT_FALSE(app.pendingSwitchProfile);
    EXPECT_EQ(app.configContent, "client\nremote b 1194\n");  // unscrambled
    EXPECT_EQ(app.configName, "Entry B");
    EXPECT_FALSE(fileExists(app.savedProfilePath()));
    // The stored name goes together with the saved file: the entry now counts as a server profile,
    // so nothing of the import is left behind.
    EXPECT_FALSE(app.getSetting("profileName"));
    EXPECT_TRUE(logged("Removed saved imported profile"));
    EXPECT_TRUE(logged("Server profile loaded"));
    EXPECT_FALSE(app.usingCustomProfile);
    EXPECT_TRUE(app.usingServerProfile);
    EXPECT_EQ(app.profileState, ProfileState::Account);
    EXPECT_EQ(window->lastMessage()->text, "READY TO CONNECT");
    EXPECT_EQ(window->lastMessage()->kind, MessageKind::GreenUpper);
    ASSERT_FALSE(events("disconnect").empty());
    // The reason tells a switch apart from a plain drop of the tunnel, which is reported as
    // "cancel" when testing mode is entered.
    EXPECT_EQ(events("disconnect").back().data->at("reason"), "switch_server");
}

TEST_F(ProfileStateTest, ServerProfileWithoutANameIsCalledServerProfile) {
    // Empty profile text is refused before anything is loaded. The log is checked before the
    // second call, because that one has text to load and would write the line.
    app.applyProfile(Json{{"profile", ""}, {"name", "ignored"}});
    EXPECT_FALSE(logged("Server profile loaded"));
    app.applyProfile(Json{{"profile", "client\n"}, {"name", ""}});
    EXPECT_EQ(app.configName, "Server Profile");
}

TEST_F(ProfileStateTest, TestingModeNeedsASession) {
    // No token is set, so the call ends at the alert: the state stays None and the backend is not
    // asked.
    app.loadTestProfile();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Please log in first");
    EXPECT_EQ(alerts.shown[0].text, "Testing mode requires an active login session.");
    EXPECT_EQ(alerts.shown[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(app.profileState, ProfileState::None);
    EXPECT_TRUE(directory.requests.empty());
}

TEST_F(ProfileStateTest, EnteringTestingModeWhileConnectedDropsTheTunnelAsCancelled) {
    signIn();
    useImportedSet();
    reachConnected();
    // Testing also turns on the reporter's test mode, so the disconnect event can be seen below
    // without setting that mode by hand.
    app.loadTestProfile();
    // The controller is Disconnected as soon as the call returns, before the helper has reported
    // anything. A switch of entries, by contrast, waits for that report.
    EXPECT_EQ(app.connectionState, ConnectionState::Disconnected);
    ASSERT_TRUE(helperSaw([&] { return helper.disconnectRequests() == 1; }));
    helper.pushState(0);
    ASSERT_TRUE(pumpUntil([&] { return !events("disconnect").empty(); }));
    EXPECT_EQ(events("disconnect").back().data->at("reason"), "cancel");

    EXPECT_EQ(app.profileState, ProfileState::Testing);
    EXPECT_TRUE(logged("Testing mode"));
    EXPECT_FALSE(fileExists(app.savedProfilePath()));
    EXPECT_FALSE(app.configContent);
    EXPECT_TRUE(app.usingServerProfile);
    EXPECT_FALSE(app.usingCustomProfile);
    ASSERT_NE(lastDirectoryRequest(), nullptr);
    EXPECT_EQ(lastDirectoryRequest()->endpoint, "/directory");
    // Testing asks for the full list. The request made on leaving testing mode has this flag off.
    EXPECT_TRUE(lastDirectoryRequest()->all);
    EXPECT_EQ(lastDirectoryRequest()->token, "T1");

    directory.answer(directoryPayload(3));
    EXPECT_TRUE(logged("Live directory loaded (3 servers)"));
    EXPECT_EQ(app.rankedServers.size(), 3u);
    EXPECT_FALSE(app.fetchingDirectory);
}

TEST_F(ProfileStateTest, TestingModeFetchFailureKeepsTheDirectoryInUse) {
    signIn();
    app.cachedDirectory = kova_decryptAndParseDirectory(directoryPayload(2));
    app.loadTestProfile();
    directory.answer(Error{"APIClientErrorDomain", -1, "All API URLs unreachable"});
    EXPECT_TRUE(logged("Test directory fetch failed: All API URLs unreachable"));
    app.loadTestProfile();
    // An empty reply counts as a failure just like an error. Neither replaces the two servers
    // already loaded, so the ranking still has both at the end.
    directory.answer(std::string());
    EXPECT_TRUE(logged("Test directory fetch failed: empty response"));
    EXPECT_EQ(app.rankedServers.size(), 2u);
}

TEST_F(ProfileStateTest, LeavingTestingModeWithoutASessionUnloadsEverything) {
    app.cachedIdentity = Json{{"template", "client\n"}};
    app.cachedDirectory = kova_decryptAndParseDirectory(directoryPayload(2));
    app.updateSetting("importedDate", Json(1700000000));
    // The state is set directly because loadTestProfile would refuse without a token, and the
    // point here is to leave testing mode with no session.
    app.updateProfileUIState(ProfileState::Testing);
    app.exitTestMode();
    EXPECT_FALSE(app.cachedIdentity);
    EXPECT_FALSE(app.cachedDirectory);
    EXPECT_FALSE(app.usingServerProfile);
    EXPECT_FALSE(app.getSetting("importedDate"));
    EXPECT_FALSE(window->configText);
    EXPECT_EQ(app.profileState, ProfileState::None);
    // Without a token there is nothing to refetch with, so leaving ends in None with no request
    // made.
    EXPECT_TRUE(directory.requests.empty());
}

TEST_F(ProfileStateTest, LeavingTestingModeRefetchesAndFallsBackToTheCachedDirectory) {
    signIn();
    // The cached identity decides what is fetched on leaving: with it the directory is requested
    // at once, without it the identity comes first.
    app.cachedIdentity = Json{{"template", "client\n"}};
    app.loadTestProfile();
    // Six servers are adopted as the testing list, which also makes them the content of the
    // directory file that the fallback reads later.
    directory.answer(directoryPayload(6));
    ASSERT_EQ(app.rankedServers.size(), 6u);

    app.exitTestMode();
    EXPECT_EQ(app.profileState, ProfileState::Account);
    EXPECT_EQ(window->userInfos.back(),
              std::make_pair(std::optional<std::string>("Ann"),
                             std::optional<std::string>("ann@example.com")));
    ASSERT_NE(lastDirectoryRequest(), nullptr);
    EXPECT_FALSE(lastDirectoryRequest()->all);
    // The fetch fails: the directory file (the last one adopted) is used again.
    directory.answer(Error{"APIClientErrorDomain", -1, "timed out"});
    ASSERT_TRUE(app.cachedDirectory);
    EXPECT_EQ(app.rankedServers.size(), 6u);
}

TEST_F(ProfileStateTest, LeavingTestingModeWithoutAnIdentityFetchesIt) {
    signIn();
    app.updateProfileUIState(ProfileState::Testing);
    app.exitTestMode();
    ASSERT_NE(lastDirectoryRequest(), nullptr);
    EXPECT_EQ(lastDirectoryRequest()->endpoint, "/cert");
    // One request in total: the directory is not asked for alongside the identity but has to wait
    // until the identity has arrived.
    EXPECT_EQ(directory.requests.size(), 1u);
}

}  // namespace
}  // namespace kova::test
