// Signing in, refreshing the stored session, its end through expiry or logout, the
// account page, and the traffic counters: a controller with a scripted backend, a
// secret store in memory and a scripted helper on the virtual-time queue.
#include <gtest/gtest.h>

#include "core/Files.h"
#include "discovery/Kven.h"
#include "discovery/ServerRecordReader.h"
#include "tests/app/ConnectionTestSupport.h"

namespace kova::test {
namespace {

// Adds a signed-in starting point and two small probes to the connection fixture. Replies are
// given by hand, so a test can act between a request and its answer, for example log out while a
// reply is still due.
class SessionLifecycleTest : public ConnectionFixture {
  protected:
    SessionLifecycleTest() : ConnectionFixture(WithDirectory{}) {}

    // A session as the launch restores it: token and credentials stored, identity
    // and directory cached on disk and in memory.
    void restoreSession() {
        // The token is put both here and in the controller, so that a test can see whether ending
        // the session clears the store as well as the memory.
        secrets.put("authToken.2", "T1");
        secrets.put("loginEmail", "ann@example.com");
        secrets.put("loginPassword", "pw1");
        app.authToken = "T1";
        app.userEmail = "ann@example.com";
        // The texts are placeholders, not a usable identity or directory. The tests check these
        // two files for existence and do not look at their content.
        app.saveCachedIdentity("identity");
        app.saveCachedDirectory("directory");
        app.cachedIdentity = Json{{"template", "client\n"},
                                  {"ca", "CA"},
                                  {"cert", "C"},
                                  {"key", "K"},
                                  {"tls_crypt", "T"}};
        // readServerDirectory is given plain JSON, so the single server is not scrambled first as
        // a backend reply would be.
        app.cachedDirectory = readServerDirectory(Json{
            {"servers",
             Json::array({Json{{"id", 7},
                               {"name", "Alpha"},
                               {"country", "DE"},
                               {"host", "203.0.113.7"},
                               {"port", 1194}}})}}.dump());
        app.usingServerProfile = true;
        app.updateProfileUIState(ProfileState::Account);
    }
    // Taken before and after a step to show that no message was sent, which also catches a repeat
    // of the text already on screen.
    std::size_t messageCount() const { return window->messages.size(); }
    // A request that has been answered no longer counts, even if it went to the same endpoint, so
    // true means a reply is still outstanding.
    bool waitingFor(const std::string& endpoint) const {
        for (const auto& r : sessionEndpoints.requests)
            if (r.endpoint == endpoint && r.waiting()) return true;
        return false;
    }
};

TEST_F(SessionLifecycleTest, SignInStoresTheSessionAndFetchesTheIdentity) {
    // Stays empty until the callback runs, which keeps "never called" apart from "called with
    // false".
    std::optional<std::pair<bool, std::optional<std::string>>> outcome;
    app.performLoginWithEmail("ann@example.com", "secret pw",
                              [&](bool ok, std::optional<std::string> m) {
                                  outcome = {ok, m};
                              });
    ASSERT_TRUE(waitingFor("login"));
    EXPECT_EQ(sessionEndpoints.requests.back().credential, "ann@example.com");
    // The reply carries a different e-mail from the one typed. The account shows the backend's
    // address while the store keeps the typed one, and equal addresses would hide a mix-up.
    sessionEndpoints.answerSession(SessionReply{"T1", "Ann", "ann@backend.example"});

    ASSERT_TRUE(outcome);
    // Success is reported without a message.
    EXPECT_EQ(*outcome, std::make_pair(true, std::optional<std::string>()));
    EXPECT_EQ(app.authToken, "T1");
    EXPECT_EQ(app.userName, "Ann");
    EXPECT_EQ(app.userEmail, "ann@backend.example");
    EXPECT_EQ(secrets.value("authToken.2"), "T1");
    // The stored e-mail is the one typed into the form, with its password.
    EXPECT_EQ(secrets.value("loginEmail"), "ann@example.com");
    EXPECT_EQ(secrets.value("loginPassword"), "secret pw");
    EXPECT_TRUE(logged("Login successful"));
    ASSERT_FALSE(window->userInfos.empty());
    EXPECT_EQ(window->userInfos.back(),
              std::make_pair(std::optional<std::string>("Ann"),
                             std::optional<std::string>("ann@backend.example")));
    EXPECT_EQ(app.profileState, ProfileState::Account);
    ASSERT_FALSE(directory.requests.empty());
    // The identity is the first thing fetched after a sign-in, and it is requested with the token
    // just received.
    EXPECT_EQ(directory.requests.back().endpoint, "/cert");
    EXPECT_EQ(directory.requests.back().token, "T1");
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(SessionLifecycleTest, FailedSignInShowsWhyAndStoresNothing) {
    // Only the 401 row passes the backend's own text on to the user. Codes -1, 503 and 0 share one
    // general message, since they say nothing about the credentials.
    const struct {
        const char* name;
        Error error;
        std::string message;
    } cases[] = {
        {"rejected", apiError(401, "Invalid email or password"), "Invalid email or password"},
        {"unreachable", apiError(-1, "All API URLs unreachable"), "Profile Manager unavailable"},
        {"server error", apiError(503, "HTTP 503"), "Profile Manager unavailable"},
        {"malformed reply", apiError(0, "Invalid response"), "Profile Manager unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::pair<bool, std::optional<std::string>>> outcome;
        app.performLoginWithEmail("ann@example.com", "wrong",
                                  [&](bool ok, std::optional<std::string> m) {
                                      outcome = {ok, m};
                                  });
        sessionEndpoints.answerSession(c.error);
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->first);
        EXPECT_EQ(outcome->second, c.message);
        EXPECT_FALSE(app.authToken);
        // The store is empty after each failure, so a wrong password is not kept. It also means
        // the next row starts signed out again.
        EXPECT_TRUE(secrets.items.empty());
        EXPECT_EQ(app.profileState, ProfileState::None);
    }
    EXPECT_TRUE(directory.requests.empty());
}

TEST_F(SessionLifecycleTest, WithoutASecretServiceTheSessionLivesInMemoryAndTheUserIsToldOnce) {
    secrets.available = false;
    // The second sign-in is there for the alert: both attempts fail to store their secrets, with
    // tokens T0 and T1, yet the user is told a single time.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        bool ok = false;
        app.performLoginWithEmail("ann@example.com", "pw",
                                  [&](bool success, std::optional<std::string>) { ok = success; });
        sessionEndpoints.answerSession(SessionReply{"T" + std::to_string(run), "Ann", {}});
        // A failed save does not fail the sign-in. The token works from memory and the account
        // state is entered as usual.
        EXPECT_TRUE(ok);
        EXPECT_EQ(app.authToken, "T" + std::to_string(run));
        EXPECT_EQ(app.profileState, ProfileState::Account);
    }
    EXPECT_TRUE(logged("Keychain save failed for authToken.2 (3)"));
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Your sign-in will not be remembered");
    EXPECT_TRUE(secrets.items.empty());
}

TEST_F(SessionLifecycleTest, RefreshFailingWhileConnectingChangesNothingButTheLog) {
    restoreSession();
    // With this reply the attempt stays in Connecting, which has to hold until the refresh has
    // failed. The state is checked before and after for that reason.
    helper.setConnectReply(true, std::nullopt);
    startConnect();
    ASSERT_EQ(app.connectionState, ConnectionState::Connecting);
    // Both counts are taken after the connect has started, so that the messages and states of the
    // attempt itself are not held against the refresh.
    const auto messages = messageCount();
    const auto profileStates = window->profileStates.size();

    app.refreshSessionInBackground("T1");
    sessionEndpoints.answerSession(apiError(-1, "All API URLs unreachable"));

    EXPECT_TRUE(logged("Background refresh skipped (connecting): All API URLs unreachable"));
    EXPECT_EQ(messageCount(), messages);
    EXPECT_EQ(window->profileStates.size(), profileStates);
    EXPECT_EQ(app.profileState, ProfileState::Account);
    // The same failure while disconnected sets this flag. During a connection attempt it is left
    // alone, along with the token and the cached identity.
    EXPECT_FALSE(app.needsProfileRefresh);
    EXPECT_EQ(app.authToken, "T1");
    EXPECT_EQ(secrets.value("authToken.2"), "T1");
    EXPECT_TRUE(app.cachedIdentity);
    EXPECT_EQ(app.connectionState, ConnectionState::Connecting);
}

TEST_F(SessionLifecycleTest, RefreshFailingWhileDisconnectedKeepsWhatIsCachedOrSignsOut) {
    const struct {
        const char* name;
        bool identityCached;
        std::string line;
        ProfileState state;
    } cases[] = {
        {"identity cached", true, "Background refresh failed: timed out", ProfileState::Restoring},
        {"nothing cached", false, "Failed to restore session: timed out", ProfileState::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one controller, so what the first one cached has to go, or "nothing
        // cached" would find an identity.
        app.configContent.reset();
        app.cachedIdentity.reset();
        if (c.identityCached) app.cachedIdentity = Json{{"template", "client\n"}};
        // Cleared for each row, so that a true value afterwards comes from this failure and not
        // from the one before.
        app.needsProfileRefresh = false;
        app.updateProfileUIState(ProfileState::Restoring);
        app.refreshSessionInBackground("T1");
        // Shown as soon as the refresh starts, before there is any answer.
        EXPECT_EQ(window->lastMessage()->text, "Refreshing profile...");
        sessionEndpoints.answerSession(apiError(-1, "timed out"));
        EXPECT_TRUE(logged(c.line));
        // With an identity cached the state stays Restoring and the user can still connect. With
        // nothing to fall back on it drops to None.
        EXPECT_EQ(app.profileState, c.state);
        EXPECT_TRUE(app.needsProfileRefresh);
        if (c.identityCached) {
            EXPECT_EQ(window->lastMessage()->text, "READY TO CONNECT");
            // Orange marks a profile that is ready but could not be refreshed. A server profile
            // that was just applied shows the same text in green.
            EXPECT_EQ(window->lastMessage()->kind, MessageKind::OrangeUpper);
        }
    }
}

TEST_F(SessionLifecycleTest, RefreshStoresTheNewTokenAndTheReturnedEmailWithTheStoredPassword) {
    restoreSession();
    app.refreshSessionInBackground("T1");
    // A refresh identifies itself with the current token, not with the e-mail and password.
    EXPECT_EQ(sessionEndpoints.requests.back().credential, "T1");
    sessionEndpoints.answerSession(SessionReply{"T2", "Ann B", "ann.b@example.com"});
    EXPECT_EQ(app.authToken, "T2");
    EXPECT_EQ(secrets.value("authToken.2"), "T2");
    // Here the returned e-mail replaces the stored one, whereas a sign-in stores the address that
    // was typed. The reply has no password, so the stored one is carried over.
    EXPECT_EQ(secrets.value("loginEmail"), "ann.b@example.com");
    EXPECT_EQ(secrets.value("loginPassword"), "pw1");
    EXPECT_TRUE(logged("Session refreshed"));
    EXPECT_EQ(directory.requests.back().endpoint, "/cert");
    // The new token has to be in place before the identity is requested, or the request would go
    // out with T1.
    EXPECT_EQ(directory.requests.back().token, "T2");
}

TEST_F(SessionLifecycleTest, RejectedRefreshEndsTheSessionButKeepsTheSignInForm) {
    restoreSession();
    app.refreshSessionInBackground("T1");
    // A 401 ends the session, unlike the timeouts and unreachable backends above, which leave the
    // token alone or keep a cached identity in use.
    sessionEndpoints.answerSession(apiError(401, "Session expired"));

    EXPECT_EQ(window->lastMessage()->text, "Authorization error. Please log in again.");
    EXPECT_EQ(window->lastMessage()->kind, MessageKind::Red);
    EXPECT_TRUE(logged("Session expired, returning to login"));
    EXPECT_FALSE(app.authToken);
    EXPECT_FALSE(app.userEmail);
    EXPECT_FALSE(app.cachedIdentity);
    EXPECT_FALSE(app.cachedDirectory);
    EXPECT_EQ(app.profileState, ProfileState::None);
    EXPECT_FALSE(fileExists(app.identityCachePath()));
    EXPECT_FALSE(fileExists(app.directoryCachePath()));
    // Just the token leaves the store. The e-mail and password stay because an expired session is
    // not a logout, and the form needs them.
    EXPECT_FALSE(secrets.value("authToken.2"));
    // The form comes up filled in.
    EXPECT_EQ(app.keychain().retrieveEmail(), "ann@example.com");
    EXPECT_EQ(app.keychain().retrievePassword(), "pw1");
    // A pair of empty values tells the window to show no user.
    EXPECT_EQ(window->userInfos.back(),
              std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
    EXPECT_FALSE(window->configText);
}

TEST_F(SessionLifecycleTest, ExpiryWhileConnectedDisconnectsAndKeepsTheCredentials) {
    restoreSession();
    reachConnected();
    app.handleSessionExpired();
    // The tunnel belongs to the session that ended, so the helper is asked to take it down.
    ASSERT_TRUE(helperSaw([&] { return helper.disconnectRequests() == 1; }));
    EXPECT_FALSE(secrets.value("authToken.2"));
    EXPECT_EQ(secrets.value("loginEmail"), "ann@example.com");
    EXPECT_EQ(secrets.value("loginPassword"), "pw1");
    // The configuration came from the account and goes with it. An imported profile, by contrast,
    // survives a logout.
    EXPECT_FALSE(app.configContent);
    EXPECT_EQ(app.profileState, ProfileState::None);
}

// A reply that arrives after the session it belongs to has ended: nothing of it is
// adopted, nothing is written and nothing more is asked of the backend.
TEST_F(SessionLifecycleTest, RepliesOfAnEndedSessionChangeNothing) {
    // Both payloads are well formed, so a reply that was not discarded would be adopted and show
    // up in the checks.
    const std::string identity = kova_encryptProfile(R"({"template": "client\n", "cert": "C"})");
    const std::string servers = kova_encryptProfile(
        R"({"servers": [{"id": 1, "name": "S1", "country": "DE", "host": "203.0.113.1",)"
        R"( "port": 1194}]})");
    // Each row stops with one reply outstanding. The test then logs out, and only after that
    // delivers the reply.
    const struct {
        const char* name;
        // Brings the session to the point where the reply named by `endpoint` is out.
        std::function<void()> start;
        std::string endpoint;  // "/cert", "/directory", "refresh" or "login"
        std::function<void()> answer;
    } cases[] = {
        {"identity after sign-in",
         [&] {
             app.performLoginWithEmail("ann@example.com", "pw", nullptr);
             sessionEndpoints.answerSession(SessionReply{"T1", "Ann", {}});
         },
         "/cert", [&] { directory.answer(identity, "/cert"); }},
        {"directory after the identity",
         [&] {
             app.performLoginWithEmail("ann@example.com", "pw", nullptr);
             sessionEndpoints.answerSession(SessionReply{"T1", "Ann", {}});
             // Answering the identity is what sends the directory request, so the late reply in
             // this row is the second one of the sign-in.
             directory.answer(identity, "/cert");
         },
         "/directory", [&] { directory.answer(servers, "/directory"); }},
        {"refresh at launch",
         [&] {
             restoreSession();
             app.refreshSessionInBackground("T1");
         },
         "refresh",
         [&] {
             sessionEndpoints.answerSession(SessionReply{"T2", "Ann", {}});
         }},
        {"identity rejected after refresh",
         [&] {
             restoreSession();
             app.refreshSessionInBackground("T1");
             // The new token is accepted while the session still lives, and the rejection of the
             // identity is what comes late. If it were acted on, it would show the authorization
             // error, which the message count would reveal.
             sessionEndpoints.answerSession(SessionReply{"T2", "Ann", {}});
         },
         "/cert", [&] { directory.answer(apiError(401, "expired"), "/cert"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.start();
        // Names starting with a slash are looked up among the directory requests, the others among
        // the session requests. Without this check a row could pass simply because no reply was
        // due.
        ASSERT_TRUE(c.endpoint.front() == '/'
                        ? !directory.requests.empty() &&
                              directory.requests.back().endpoint == c.endpoint &&
                              directory.requests.back().completion
                        : waitingFor(c.endpoint));
        app.logout();
        ASSERT_EQ(app.profileState, ProfileState::None);
        // Counted after the logout, because the logout may send messages of its own.
        const auto requestsBefore = directory.requests.size();
        const auto messagesBefore = messageCount();
        c.answer();
        // Lets queued work run first, so that an effect which arrives a step later is not missed
        // by the checks.
        settle();

        EXPECT_FALSE(app.authToken);
        EXPECT_FALSE(app.cachedIdentity);
        EXPECT_FALSE(app.cachedDirectory);
        EXPECT_EQ(app.profileState, ProfileState::None);
        EXPECT_FALSE(fileExists(app.identityCachePath()));
        EXPECT_FALSE(fileExists(app.directoryCachePath()));
        EXPECT_TRUE(secrets.items.empty());
        EXPECT_EQ(directory.requests.size(), requestsBefore);
        EXPECT_EQ(messageCount(), messagesBefore);
        // A discarded directory reply must still clear the flag, or the fetch would seem to be
        // running after the session is gone.
        EXPECT_FALSE(app.fetchingDirectory);
        EXPECT_EQ(menu.items[MenuItem::LoginLogout].title, "Login");
    }
}

TEST_F(SessionLifecycleTest, ASignInAnsweredAfterLogoutFailsQuietlyAndStoresNothing) {
    std::optional<std::pair<bool, std::optional<std::string>>> outcome;
    app.performLoginWithEmail("ann@example.com", "pw", [&](bool ok, std::optional<std::string> m) {
        outcome = {ok, m};
    });
    // No session exists yet at this point. The logout still has to invalidate the sign-in under
    // way, or its answer would bring one up afterwards.
    app.logout();
    sessionEndpoints.answerSession(SessionReply{"T1", "Ann", {}});
    ASSERT_TRUE(outcome);
    // The callback is still called, so that its caller is not left waiting. It gets false with no
    // message, because the user ended the attempt and there is nothing to explain.
    EXPECT_EQ(*outcome, std::make_pair(false, std::optional<std::string>()));
    EXPECT_FALSE(app.authToken);
    EXPECT_TRUE(secrets.items.empty());
    EXPECT_TRUE(directory.requests.empty());
    EXPECT_EQ(app.profileState, ProfileState::None);
}

TEST_F(SessionLifecycleTest, LogoutInServerModeStoresClientModeAndForgetsEverything) {
    restoreSession();
    app.applyUIMode(UIMode::Server);
    ASSERT_EQ(defaults.integer("kovaUIMode"), 1);
    app.logout();
    EXPECT_EQ(app.uiMode, UIMode::Client);
    // The fallback of -1 tells a stored 0 from a missing value: client mode must be written, not
    // merely be what is left when the setting is gone.
    EXPECT_EQ(defaults.integer("kovaUIMode", -1), 0);
    EXPECT_EQ(window->uiModes.back(), UIMode::Client);
    // A logout clears the e-mail and password too, whereas an expired session keeps them for the
    // form.
    EXPECT_TRUE(secrets.items.empty());
    EXPECT_TRUE(logged("Logged out"));
    EXPECT_FALSE(app.authToken);
    EXPECT_EQ(app.profileState, ProfileState::None);
    EXPECT_EQ(menu.items[MenuItem::LoginLogout].title, "Login");
}

TEST_F(SessionLifecycleTest, LogoutLeavesAnImportedProfileInUse) {
    restoreSession();
    ASSERT_FALSE(writeFileAtomically(app.savedProfilePath(), "client\nremote h 1194\n", 0600));
    // Set after restoreSession, which marks the profile as the account's. With these flags the
    // configuration belongs to the user and not to the session.
    app.usingCustomProfile = true;
    app.usingServerProfile = false;
    app.configContent = "client\nremote h 1194\n";
    app.configName = "home.ovpn";
    app.logout();
    EXPECT_TRUE(fileExists(app.savedProfilePath()));
    EXPECT_EQ(app.configContent, "client\nremote h 1194\n");
    EXPECT_EQ(app.configName, "home.ovpn");
    // The state falls back to Imported instead of None, since there is still a profile to connect
    // with.
    EXPECT_EQ(app.profileState, ProfileState::Imported);
    EXPECT_TRUE(secrets.items.empty());
}

TEST_F(SessionLifecycleTest, LoginMenuCommandLogsOutWhenSignedInAndShowsTheFormOtherwise) {
    restoreSession();
    app.loginMenuAction();  // disconnected, not hosting: no question asked
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_TRUE(logged("Logged out"));

    app.configContent = "client\ndev tun\n";
    reachConnected();
    // No token is left by now, but a tunnel is up. The command takes the tunnel down without
    // asking and sends the window None, the state for a signed-out user.
    app.loginMenuAction();
    ASSERT_TRUE(helperSaw([&] { return helper.disconnectRequests() == 1; }));
    EXPECT_EQ(app.profileState, ProfileState::None);
    EXPECT_EQ(window->profileStates.back(), ProfileState::None);
}

TEST_F(SessionLifecycleTest, LogoutWhileConnectedAsksFirst) {
    restoreSession();
    reachConnected();
    // The answer is queued before the command runs, because the alert is answered while the
    // command is still being handled.
    alerts.pressNext(1);  // "Cancel"
    app.loginMenuAction();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Disconnect and log out?");
    EXPECT_EQ(app.authToken, "T1");
    alerts.pressNext(0);
    app.loginMenuAction();
    EXPECT_FALSE(app.authToken);
    // One request in total across both attempts, so the cancelled one did not touch the tunnel.
    ASSERT_TRUE(helperSaw([&] { return helper.disconnectRequests() == 1; }));
}

TEST_F(SessionLifecycleTest, AccountPageOpensSignedInWithAWebTokenElseBare) {
    app.openMyAccount();  // signed out: nothing
    EXPECT_TRUE(sessionEndpoints.requests.empty());

    restoreSession();
    app.openMyAccount();
    EXPECT_EQ(sessionEndpoints.requests.back().endpoint, "web-token");
    EXPECT_EQ(sessionEndpoints.requests.back().credential, "T1");
    // The token contains characters with a meaning of their own in a query. They have to be
    // percent-encoded, so "w/1+2&x=3" becomes "w%2F1%2B2%26x%3D3"; a bare "&" would cut the token
    // short and start a second parameter.
    sessionEndpoints.answerWebToken(std::string("w/1+2&x=3"));
    app.openMyAccount();
    // Without a web token the page is still opened, just not signed in, so a failing backend does
    // not make the command do nothing.
    sessionEndpoints.answerWebToken(apiError(-1, "unreachable"));
    EXPECT_EQ(urls.opened, (std::vector<std::string>{
                               "https://site.invalid/account.php?t=w%2F1%2B2%26x%3D3",
                               "https://site.invalid/account.php",
                           }));
}

TEST_F(SessionLifecycleTest, TrafficPollingRunsOnlyWhileConnectedAndVisible) {
    // 5,000,000,000 is above 4,294,967,295, the largest 32-bit value, so a counter narrowed
    // anywhere on its way to the window would fail the comparison.
    helper.setStatus("Connected", Json{{"bytesReceived", 5000000000ULL}, {"bytesSent", 42}});
    reachConnected();
    // Connected with the window on screen: polled at once, then every second.
    ASSERT_TRUE(pumpUntil([&] { return !window->traffic.empty(); }));
    EXPECT_EQ(window->traffic.back(),
              std::make_pair(std::uint64_t{5000000000ULL}, std::uint64_t{42}));
    // Time is virtual and moves when the test advances it, so one second gives exactly one more
    // poll.
    queue.advanceSeconds(1);
    ASSERT_TRUE(pumpUntil([&] { return window->traffic.size() == 2; }));

    // Hidden: the next tick stops the timer for good.
    window->close();
    // Closing the window does not stop the timer by itself. The next tick finds the window hidden
    // and ends the polling, hence the one second before the check.
    queue.advanceSeconds(1);
    EXPECT_FALSE(app.trafficTimer.valid());
    const int polls = helper.statusRequests();
    // Five seconds would bring five more polls if the timer were still running, so an unchanged
    // count shows that it has stopped.
    queue.advanceSeconds(5);
    settle();
    EXPECT_EQ(helper.statusRequests(), polls);

    // Shown again while Connected: polling resumes.
    app.showMainWindow();
    EXPECT_TRUE(app.trafficTimer.valid());
    ASSERT_TRUE(pumpUntil([&] { return window->traffic.size() == 3; }));

    // Leaving Connected stops it.
    helper.pushState(0, Json{{"error", "peer went away"}});
    // The report is handled asynchronously, so the timer is checked after the state has changed
    // and not right after the push.
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    EXPECT_FALSE(app.trafficTimer.valid());
    const int after = helper.statusRequests();
    queue.advanceSeconds(5);
    settle();
    EXPECT_EQ(helper.statusRequests(), after);
}

TEST_F(SessionLifecycleTest, TrafficNeedsBothCountersAsNonNegativeNumbers) {
    // Each row breaks one condition: a missing counter, a number given as text, and a value below
    // zero. Such a reply is dropped as a whole, even where the other counter is usable.
    const struct {
        const char* name;
        Json info;
    } cases[] = {
        {"sent missing", Json{{"bytesReceived", 1}}},
        {"received as text", Json{{"bytesReceived", "1"}, {"bytesSent", 2}}},
        {"negative", Json{{"bytesReceived", -1}, {"bytesSent", 2}}},
    };
    reachConnected();
    // The poll made on reaching Connected has been answered.
    ASSERT_TRUE(helperSaw([&] { return helper.statusRequests() >= 1; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper.setStatus("Connected", c.info);
        // Read anew for each row, since the earlier polls have already raised the count.
        const int before = helper.statusRequests();
        app.pollTrafficStats();
        ASSERT_TRUE(helperSaw([&] { return helper.statusRequests() == before + 1; }));
        // The list is never cleared in this test, so it being empty also means that the poll made
        // on connecting delivered no counters.
        EXPECT_TRUE(window->traffic.empty());
    }
}

}  // namespace
}  // namespace kova::test
