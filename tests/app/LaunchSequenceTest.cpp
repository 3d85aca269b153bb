// The launch sequence: the session token moved out of the settings file, launching
// offline and the one rerun when the network returns, the stored mode, the mode
// switch questions, and quitting.
#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/Kven.h"
#include "tests/app/ConnectionTestSupport.h"

namespace kova::test {
namespace {

// Turns the connection fixture, which is set up for connecting, back into an app that has not
// launched yet. Tests then prepare the secret store, settings or network before calling
// applicationDidFinishLaunching, or call loadConfiguration and reachConnected when they need a
// live connection.
class LaunchSequenceTest : public ConnectionFixture {
  protected:
    void SetUp() override {
        ConnectionFixture::SetUp();
        // A first launch: nothing loaded, the helper not yet checked.
        app.configContent.reset();
        app.currentServer.reset();
        app.helperReady = false;
    }
    void storeSession(const std::string& token) {
        ASSERT_TRUE(app.keychain().saveAuthToken(token));
    }
    // Counts over the whole recorded list, so a test that launches more than once clears the
    // requests first.
    int refreshes() const {
        return static_cast<int>(
            std::count_if(sessionEndpoints.requests.begin(), sessionEndpoints.requests.end(),
                          [](const auto& r) { return r.endpoint == "refresh"; }));
    }
    // What reachConnected needs: a configuration and a ready helper.
    void loadConfiguration() {
        app.configContent = "client\ndev tun\n";
        app.helperReady = true;
    }
    // Compares the entire line after adding the prefix, so "Network restored" does not count
    // "Network restored, refreshing profile...".
    int lineCount(const std::string& line) const {
        const auto lines = systemLog.lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), "KOVA: " + line));
    }
};

// The move happens during the launch call itself, so its results are checked without pumping; the
// refresh request comes later and has to be waited for.
TEST_F(LaunchSequenceTest, ATokenOnlyInTheSettingsFileMovesToTheSecretStore) {
    app.updateSetting("authToken", Json("T-old"));
    app.applicationDidFinishLaunching();

    EXPECT_EQ(app.keychain().retrieveAuthToken(), "T-old");
    EXPECT_FALSE(app.getSetting("authToken"));
    EXPECT_EQ(app.authToken, "T-old");
    ASSERT_FALSE(window->profileStates.empty());
    // Searched for anywhere in the list, because further states may have followed it by the time
    // the launch call returns.
    EXPECT_NE(std::find(window->profileStates.begin(), window->profileStates.end(),
                        ProfileState::Restoring),
              window->profileStates.end());
    // The update check comes first, then the session is refreshed with the moved token.
    ASSERT_TRUE(pumpUntil([&] { return refreshes() == 1; }));
    EXPECT_EQ(sessionEndpoints.requests.back().credential, "T-old");
    EXPECT_TRUE(logged("Checking for updates..."));
    EXPECT_TRUE(app.helperCheckStarted);
}

TEST_F(LaunchSequenceTest, ATokenAlreadyInTheSecretStoreLeavesTheSettingsFileAlone) {
    storeSession("T-new");
    app.updateSetting("authToken", Json("T-old"));
    app.applicationDidFinishLaunching();
    EXPECT_EQ(app.keychain().retrieveAuthToken(), "T-new");
    // The secret store wins, and the differing token in the settings is neither used nor removed.
    EXPECT_EQ(app.getSetting("authToken"), Json("T-old"));
    EXPECT_EQ(app.authToken, "T-new");
}

// Logout with a keyring that stays locked: the user is told the sign-in could not be
// forgotten, and the next start removes it before anything could restore it; while it
// cannot, the session the user left is not restored either.
TEST_F(LaunchSequenceTest, ASignInTheKeyringKeptAtLogoutIsNeverRestored) {
    storeSession("T1");
    ASSERT_TRUE(app.keychain().saveEmail("ann@example.com", "pw"));
    app.authToken = "T1";
    app.updateProfileUIState(ProfileState::Account);
    // Makes removal of the stored token fail, so logout can forget it in memory but not in the
    // keyring. The pending flag in the defaults is what carries that fact over to the next start.
    secrets.removeFailures["authToken.2"] = SecretStatus::Locked;
    app.logout();
    EXPECT_FALSE(app.authToken);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Your sign-in could not be forgotten");
    EXPECT_TRUE(logged("Keychain delete failed for authToken.2 (4)"));
    EXPECT_EQ(secrets.value("authToken.2"), "T1");
    EXPECT_TRUE(defaults.boolValue(AppDelegate::kSignInRemovalPendingKey));

    // The order is fixed: the locked start must leave both token and flag behind for the unlocked
    // start to remove. Both starts share defaults and secrets with the app that logged out, while
    // each gets a new data folder.
    const struct {
        const char* name;
        bool unlocked;  // the keyring is open at this start
    } cases[] = {{"still locked", false}, {"unlocked", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unlocked) secrets.removeFailures.clear();
        TempDir home;
        RecordingMainWindow* shown = nullptr;
        AppDelegate launched{AppPorts{
            .queue = queue,
            .defaults = defaults,
            .systemLog = systemLog,
            .statusMenu = menu,
            .alerts = alerts,
            .makeMainWindow = RecordingMainWindow::factoryInto(shown),
            .dataHome = home.path(),
            .helperClient = &client,
            .secretStore = &secrets,
            .sessionEndpoints = &sessionEndpoints,
        }};
        sessionEndpoints.requests.clear();
        systemLog.clear();
        launched.applicationDidFinishLaunching();
        // With a network the launch reaches the update check, so waiting for it and then settling
        // gives a wrongly restored session the time to send its refresh before the count is taken.
        ASSERT_TRUE(pumpUntil([&] { return logged("Checking for updates..."); }));
        settle();
        EXPECT_FALSE(launched.authToken);
        EXPECT_EQ(launched.profileState, ProfileState::None);
        EXPECT_EQ(refreshes(), 0);
        // Flag and token go together: both stay after the locked start and both are gone after the
        // unlocked one.
        EXPECT_EQ(defaults.boolValue(AppDelegate::kSignInRemovalPendingKey), !c.unlocked);
        EXPECT_EQ(secrets.value("authToken.2").has_value(), !c.unlocked);
        EXPECT_TRUE(logged(
            c.unlocked ? "Removed the sign-in left in the keyring at logout"
                       : "The sign-in left in the keyring at logout still cannot be removed"));
        // This has to happen before the closing brace destroys launched, since the client belongs
        // to the fixture and outlives it.
        client.setDelegate(&app);  // the launch took the helper client over
    }
}

TEST_F(LaunchSequenceTest, OfflineLaunchShowsWhatIsCachedAndRerunsOnceWhenTheNetworkReturns) {
    const struct {
        const char* name;
        bool cached;
        const char* message;
        MessageKind kind;
    } cases[] = {
        {"cached identity", true, "READY TO CONNECT", MessageKind::OrangeUpper},
        {"nothing cached", false, "No internet connection", MessageKind::Red},
    };
    // Each case gets its own preferences, secret store and network state, declared before launched
    // so that they outlive it. Only the log, the request list and the helper client carry over
    // from the fixture.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        MemoryUserDefaults prefs;
        MemorySecretStore store;
        FakeReachability offline;
        offline.current = false;
        RecordingMainWindow* shown = nullptr;
        AppDelegate launched{AppPorts{
            .queue = queue,
            .defaults = prefs,
            .systemLog = systemLog,
            .statusMenu = menu,
            .alerts = alerts,
            .makeMainWindow = RecordingMainWindow::factoryInto(shown),
            .dataHome = home.path(),
            .helperClient = &client,
            .secretStore = &store,
            .sessionEndpoints = &sessionEndpoints,
            .reachability = &offline,
        }};
        // A cached launch needs both parts: the token gives the session to refresh later, the
        // stored identity gives something to connect with while offline.
        if (c.cached) {
            ASSERT_TRUE(launched.keychain().saveAuthToken("T1"));
            launched.saveCachedIdentity(kova_encryptProfile(R"({"cert": "C"})"));
        }
        // Without this the second case would find the first one's update check in the log and fail
        // the offline expectation below.
        systemLog.clear();
        sessionEndpoints.requests.clear();
        launched.applicationDidFinishLaunching();

        ASSERT_NE(shown, nullptr);
        ASSERT_NE(shown->lastMessage(), nullptr);
        EXPECT_EQ(shown->lastMessage()->text, c.message);
        EXPECT_EQ(shown->lastMessage()->kind, c.kind);
        EXPECT_TRUE(logged("No internet connection on startup"));
        EXPECT_TRUE(launched.needsProfileRefresh);
        EXPECT_TRUE(launched.helperCheckStarted);  // the helper check runs offline too
        EXPECT_FALSE(logged("Checking for updates..."));
        EXPECT_EQ(launched.profileState, c.cached ? ProfileState::Account : ProfileState::None);

        // The first return of the network is the one that triggers the postponed work.
        offline.report(true);
        EXPECT_TRUE(logged("Network restored"));
        EXPECT_TRUE(logged("Network restored, refreshing profile..."));
        ASSERT_TRUE(pumpUntil([&] { return lineCount("Checking for updates...") == 1; }));
        settle();
        // Without a token the rerun still checks for updates but has no session to refresh.
        EXPECT_EQ(refreshes(), c.cached ? 1 : 0);
        // Later changes only log.
        offline.report(false);
        offline.report(true);
        settle();
        EXPECT_EQ(lineCount("Network restored, refreshing profile..."), 1);
        EXPECT_EQ(lineCount("Checking for updates..."), 1);
        // Two returns of the network give two plain lines, while the refresh line and the update
        // check stay at one because the rerun is used up by the first.
        EXPECT_EQ(lineCount("Network restored"), 2);
        client.setDelegate(&app);  // the launch took the helper client over
    }
}

TEST_F(LaunchSequenceTest, AStoredServerModeSurvivesALaunchWithoutASession) {
    // Stored value 1 stands for server mode and 0 for client mode, as the switching test shows.
    defaults.set("kovaUIMode", 1);
    reachability.current = false;
    app.applicationDidFinishLaunching();
    EXPECT_EQ(app.uiMode, UIMode::Client);
    // The launch falls back to client mode without saving it. The fallback passed here is 0, so a
    // deleted setting would fail the check instead of passing unnoticed.
    EXPECT_EQ(defaults.integer("kovaUIMode", 0), 1);
    EXPECT_TRUE(app.helperCheckStarted);
    // Testing mode later brings the stored choice back while disconnected, unsaved.
    app.updateProfileUIState(ProfileState::Testing);
    EXPECT_EQ(app.uiMode, UIMode::Server);
    EXPECT_EQ(defaults.integer("kovaUIMode", 0), 1);
}

TEST_F(LaunchSequenceTest, AStoredServerModeWithASessionStartsInServerMode) {
    storeSession("T1");
    defaults.set("kovaUIMode", 1);
    // Being offline does not matter for the mode: the stored session alone decides that server
    // mode may start.
    reachability.current = false;
    app.applicationDidFinishLaunching();
    EXPECT_EQ(app.uiMode, UIMode::Server);
    EXPECT_EQ(personalServer.refreshes, 1);
    EXPECT_FALSE(app.helperCheckStarted);  // no helper check in server mode
    EXPECT_TRUE(menu.items[MenuItem::Connect].hidden);
}

// Covers both directions in one run, because the second half needs the server mode that the first
// half ends in.
TEST_F(LaunchSequenceTest, SwitchingModesAsksFirstWhenTheOtherSideIsActive) {
    loadConfiguration();
    reachConnected();
    alerts.pressNext(1);  // "Cancel"
    app.requestUIMode(UIMode::Server);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "You are connected to a VPN");
    EXPECT_EQ(alerts.shown[0].text,
              "This computer can connect to a VPN or host your personal server — not both at "
              "once. Disconnect and switch to server mode?");
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Disconnect & Switch", "Cancel"}));
    EXPECT_EQ(app.uiMode, UIMode::Client);

    // The mode changes and is saved during the call, while the disconnect request travels to the
    // helper and is waited for separately.
    alerts.pressNext(0);
    app.toggleUIMode();
    EXPECT_EQ(app.uiMode, UIMode::Server);
    EXPECT_EQ(defaults.integer("kovaUIMode", 0), 1);
    EXPECT_TRUE(helperSaw([&] { return helper.disconnectRequests() >= 1; }));

    // Back to client while hosting: the server stops first.
    personalServer.hosting = true;
    // Holding the stop open makes the interval visible: the mode must stay on server until
    // finishStops lets the stop complete.
    personalServer.holdStops = true;
    alerts.pressNext(0);
    app.requestUIMode(UIMode::Client);
    EXPECT_EQ(alerts.shown.back().title, "Your personal server is running");
    EXPECT_TRUE(logged("Stopping personal server before switching to client mode…"));
    EXPECT_EQ(app.uiMode, UIMode::Server);
    personalServer.finishStops();
    EXPECT_EQ(app.uiMode, UIMode::Client);
    // The fallback is 1 this time, so only a stored 0 can pass.
    EXPECT_EQ(defaults.integer("kovaUIMode", 1), 0);
}

TEST_F(LaunchSequenceTest, QuittingWhileConnectedWaitsForTheHelpersAnswer) {
    loadConfiguration();
    reachConnected();
    alerts.pressNext(1);
    app.quitApp();
    EXPECT_EQ(alerts.shown.back().title, "Disconnect and quit?");
    // Cancelling leaves the app running and the tunnel untouched, which lets the second attempt
    // start from the same connection.
    EXPECT_EQ(terminations, 0);

    alerts.pressNext(0);
    app.quitApp();
    // Still zero right after the call, although the user agreed: quitting waits until the helper
    // has answered the disconnect and the queue has handled it.
    EXPECT_EQ(terminations, 0);
    ASSERT_TRUE(helperSaw([&] { return helper.disconnectRequests() >= 1; }));
    ASSERT_TRUE(pumpUntil([&] { return terminations == 1; }));
}

TEST_F(LaunchSequenceTest, QuittingWhileHostingAsksWhatToDoWithTheServer) {
    personalServer.hosting = true;
    personalServer.holdStops = true;
    // Button 0 keeps the server and quits at once, 2 cancels, and 1 asks for a stop and waits.
    // Button 1 comes last because its stop stays held open after the loop.
    const struct {
        int button;
        int terminationsAtOnce;
        int stops;
    } cases[] = {{0, 1, 0}, {2, 0, 0}, {1, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // Both counters restart for each case; the last reset is also why the single termination
        // after the loop can be credited to the finished stop.
        terminations = 0;
        personalServer.stopRequests = 0;
        alerts.pressNext(c.button);
        app.quitApp();
        EXPECT_EQ(alerts.shown.back().text,
                  "It will keep serving after KOVA quits, and start again with your computer.");
        EXPECT_EQ(alerts.shown.back().buttons,
                  (std::vector<std::string>{"Keep Running", "Stop and Quit", "Cancel"}));
        EXPECT_EQ(terminations, c.terminationsAtOnce);
        EXPECT_EQ(personalServer.stopRequests, c.stops);
    }
    // Completing the held stop is what lets the quit from the last case go through, taking the
    // count from 0 to 1.
    personalServer.finishStops();
    EXPECT_EQ(terminations, 1);
}

TEST_F(LaunchSequenceTest, ConnectingWhileHostingAsksToStopTheServerFirst) {
    loadConfiguration();
    personalServer.hosting = true;
    // The stop never completes here, so the test covers the question and the stop request and ends
    // before any connection is attempted.
    personalServer.holdStops = true;
    alerts.pressNext(1);  // "Cancel"
    app.connect();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].text,
              "This computer can host your personal server or connect to a VPN — not both at "
              "once. Stop the server and connect?");
    EXPECT_EQ(alerts.shown[0].buttons,
              (std::vector<std::string>{"Stop Server & Connect", "Cancel"}));
    // Cancelling must leave the server alone, so the 1 after the second attempt comes from the
    // accepted question.
    EXPECT_EQ(personalServer.stopRequests, 0);
    alerts.pressNext(0);
    app.connect();
    EXPECT_EQ(personalServer.stopRequests, 1);
    EXPECT_TRUE(logged("Stopping personal server before connecting…"));
}

TEST_F(LaunchSequenceTest, ToggleConnectionDropsAPendingSwitchAndDisconnects) {
    loadConfiguration();
    reachConnected();
    // Stands for a switch to another profile still waiting its turn. A disconnect asked for by the
    // user has to discard it, and userWantsDisconnected records that the disconnect was
    // deliberate.
    app.pendingSwitchProfile = Json{{"profile", "x"}};
    app.toggleConnection();
    EXPECT_FALSE(app.pendingSwitchProfile);
    EXPECT_TRUE(app.userWantsDisconnected);
    EXPECT_TRUE(helperSaw([&] { return helper.disconnectRequests() >= 1; }));
}

}  // namespace
}  // namespace kova::test
