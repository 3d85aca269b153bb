/*
 * Drives the connection state machine through connect, retry, disconnect, helper loss and quit,
 * with a scripted helper on one side and recorded window updates, events and logs on the other. A
 * test sets the helper's reply, starts a connection, pushes state codes as the helper would, and
 * waits for the effect before checking it. Time is virtual, so retry and fallback deadlines are
 * reached by advancing the queue, and the moment just before one can be checked too. Tests that
 * loop over rows reuse one fixture, so a row has to end in Disconnected before the next begins.
 */
#include <gtest/gtest.h>

#include "core/Localization.h"
#include "tests/app/ConnectionTestSupport.h"

using namespace kova;
using kova::test::ConnectionFixture;

namespace {

class ConnectionControllerTest : public ConnectionFixture {};

TEST_F(ConnectionControllerTest, FiveFailuresRetryAfterGrowingDelaysThenGiveUp) {
    helper.setConnectReply(false, "TLS handshake failed");
    startConnect();
    // Failures while Connecting keep the state, so the window hears of no retry count.
    const auto windowUpdates = window->serviceStates.size();
    // The wait before retry n is delays[n - 1]. It doubles from 2 to 16 seconds, but the last one
    // is 30 and not 32.
    const double delays[] = {2, 4, 8, 16, 30};
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(pumpUntil([&] { return app.connectRetryCount == n; }));
        EXPECT_EQ(app.connectionState, ConnectionState::Connecting);
        EXPECT_EQ(window->serviceStates.size(), windowUpdates);
        EXPECT_TRUE(logged(format("Retrying connection (%d/5) in %.0fs...", n, delays[n - 1])));
        // Stops 0.1 s short of the deadline to show that the wait is not shorter. For n = 1 the
        // clock has moved 1.9 s and the helper has still seen one connect; the last 0.1 s brings
        // the second.
        queue.advanceSeconds(delays[n - 1] - 0.1);
        settle();
        EXPECT_EQ(helper.connectRequests(), n) << "retry started early";
        queue.advanceSeconds(0.1);
        ASSERT_TRUE(helperSaw([&] { return helper.connectRequests() == n + 1; }));
    }
    // The first try and its five retries make six failed connects. After the sixth nothing is left
    // to wait for, so the state leaves Connecting.
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    EXPECT_TRUE(logged("Connection retries exhausted"));
    EXPECT_TRUE(logged("Last error: TLS handshake failed"));
    // The window gets a general text naming the server, while the helper's own reason goes to the
    // log and the failure events.
    EXPECT_EQ(lastServiceInfo(), (Json{{"error", "Couldn’t connect to Alpha"}}));
    EXPECT_TRUE(app.lastConnectionFailed);

    auto failures = events("failure");
    ASSERT_EQ(failures.size(), 6u);
    for (std::size_t i = 0; i < failures.size(); ++i) {
        // The failures at index 0 to 4 are followed by a retry and report true; the one at index 5
        // is final and reports false.
        EXPECT_EQ(failures[i].data->at("will_failover"), i < 5) << i;
        EXPECT_EQ(failures[i].data->at("reason"), "TLS handshake failed");
        EXPECT_EQ(failures[i].data->at("stage"), "connect");
    }
    auto connects = events("connect");
    ASSERT_EQ(connects.size(), 6u);
    // Attempts are counted from 1, so the last connect carries 6, one more than the number of
    // retries.
    EXPECT_EQ(connects.back().data->at("attempt"), 6);
}

TEST_F(ConnectionControllerTest, SuccessAfterTwoRetriesReportsThreeAttempts) {
    // A loopback base counts as local development, so the exit check is skipped. That is why the
    // state can reach Connected here without the test answering a geo request.
    geo.base = "http://127.0.0.1:8765";
    helper.setConnectReply(false, "refused");
    startConnect();
    ASSERT_TRUE(pumpUntil([&] { return app.connectRetryCount == 1; }));
    queue.advanceSeconds(2);
    ASSERT_TRUE(pumpUntil([&] { return app.connectRetryCount == 2; }));
    // Changed before the clock moves, because the retry due 4 s later is the one that has to be
    // accepted.
    helper.setConnectReply(true, std::nullopt);
    queue.advanceSeconds(4);
    ASSERT_TRUE(helperSaw([&] { return helper.connectRequests() == 3; }));
    helper.pushState(1);
    // The routes text has an empty line between its two entries; both addresses must still be
    // logged, one line apiece.
    helper.pushState(2, Json{{"routes", "0.0.0.0/1\n\n128.0.0.0/1"}, {"endpoint", "203.0.113.7"}});
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Connected; }));

    EXPECT_TRUE(logged("Establishing secure tunnel…"));
    EXPECT_TRUE(logged("route: 0.0.0.0/1"));
    EXPECT_TRUE(logged("route: 128.0.0.0/1"));
    EXPECT_TRUE(logged("connected via 203.0.113.7"));
    auto success = events("success");
    ASSERT_EQ(success.size(), 1u);
    // Two refused connects and the accepted one make 3. The retry count cannot be read for this
    // afterwards, as it is back to 0 once connected.
    EXPECT_EQ(success[0].data->at("attempts"), 3);
    EXPECT_EQ(success[0].data->at("verified"), "skipped");
    EXPECT_EQ(app.connectRetryCount, 0);
    EXPECT_FALSE(app.verificationResult);
    EXPECT_EQ(menu.items[MenuItem::Connect].title, "Disconnect");
    EXPECT_EQ(menu.items[MenuItem::Connect].symbol, "bolt.slash.fill");
    EXPECT_TRUE(menu.statusConnected);
}

TEST_F(ConnectionControllerTest, WithoutNetworkAFailureIsNotRetriedAndReasonDependsOnState) {
    struct Row {
        const char* name;
        bool tunnelUp;
        const char* reason;
    };
    // A down report without an error text gets its reason from the state: "timeout" while still
    // connecting, "unknown" once the tunnel had come up.
    const Row rows[] = {{"connecting", false, "timeout"}, {"getting ready", true, "unknown"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sink.sent.clear();
        app.networkAvailable = true;
        helper.setConnectReply(true, std::nullopt);
        startConnect();
        if (row.tunnelUp) {
            helper.pushState(2);
            // A held geo request leaves the exit check unfinished, so the attempt is short of
            // Connected when the down report arrives.
            ASSERT_TRUE(pumpUntil([&] { return geo.requests > 0 && !geo.held.empty(); }));
        }
        // Cleared only after the attempt has started, because connect itself refuses to run
        // without a network.
        app.networkAvailable = false;
        helper.pushState(0);
        ASSERT_TRUE(
            pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
        EXPECT_TRUE(logged("No network — not retrying"));
        auto failures = events("failure");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].data->at("reason"), row.reason);
        // The stage is "connect" in both rows, even after the tunnel was up; with a network
        // present, the same drop reports "handshake".
        EXPECT_EQ(failures[0].data->at("stage"), "connect");
        EXPECT_EQ(failures[0].data->at("will_failover"), false);
        EXPECT_EQ(app.connectRetryCount, 0);
        geo.held.clear();
    }
}

// Drops while getting ready have a tighter limit than refused connects: the third one ends the
// attempt although just 2 of the 5 retries have been used.
TEST_F(ConnectionControllerTest, ThirdDropWhileGettingReadyEndsTheAttempt) {
    helper.setConnectReply(true, std::nullopt);
    startConnect();
    const double delays[] = {2, 4};
    for (int drop = 1; drop <= 3; ++drop) {
        SCOPED_TRACE(drop);
        helper.pushState(2);
        ASSERT_TRUE(
            pumpUntil([&] { return app.connectionState == ConnectionState::GettingReady; }));
        helper.pushState(0);
        // No retry follows the third drop, and delays has two entries, so going on would read past
        // its end.
        if (drop == 3) break;
        ASSERT_TRUE(pumpUntil([&] { return app.connectRetryCount == drop; }));
        // Unlike a failure while Connecting, a drop out of Getting Ready does tell the window the
        // retry count and its limit.
        EXPECT_EQ(lastServiceInfo(), (Json{{"retryCount", drop}, {"maxRetries", 5}}));
        queue.advanceSeconds(delays[drop - 1]);
        ASSERT_TRUE(helperSaw([&] { return helper.connectRequests() == drop + 1; }));
        settle();
    }
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    EXPECT_TRUE(logged("Getting Ready cycles exhausted"));
    EXPECT_EQ(lastServiceInfo(), (Json{{"error", "Couldn’t connect to Alpha"}}));
    auto failures = events("failure");
    ASSERT_EQ(failures.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(failures[i].data->at("stage"), "handshake");
        EXPECT_EQ(failures[i].data->at("reason"), "unknown");
        EXPECT_EQ(failures[i].data->at("will_failover"), i < 2);
    }
}

TEST_F(ConnectionControllerTest, UserDisconnectWinsOverAWaitingRetry) {
    // With an empty list the helper sends no down report after a disconnect, so the test decides
    // when the report comes.
    helper.setDownReportsAfterDisconnect({});
    helper.setConnectReply(false, "refused");
    startConnect();
    ASSERT_TRUE(pumpUntil([&] { return app.connectRetryCount == 1; }));
    app.disconnect();
    ASSERT_TRUE(helperSaw([&] { return helper.disconnectRequests() == 1; }));
    // The down report has not come yet, so the state is still Connecting when the
    // retry would have fired.
    queue.advanceSeconds(2);
    settle();
    // The 2 s wait has run out and the count is still that of the first connect: the user's wish
    // has to hold before the down report confirms it.
    EXPECT_EQ(helper.connectRequests(), 1);
    helper.pushState(0);
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    // A minute is longer than the largest retry wait of 30 s, so a retry started by the down
    // report would show up here.
    queue.advanceSeconds(60);
    settle();
    EXPECT_EQ(helper.connectRequests(), 1);
    EXPECT_EQ(events("disconnect").back().data->at("reason"), "cancel");
    EXPECT_EQ(lastServiceInfo(), Json::object());
}

TEST_F(ConnectionControllerTest, RequestedDisconnectReasons) {
    struct Row {
        const char* reason;
        bool connected;
        bool pendingSwitch;
    };
    // Ending an attempt that has not reached Connected gives "cancel", ending a live connection
    // gives "user", and a profile waiting to replace the current one turns "user" into
    // "switch_server".
    const Row rows[] = {
        {"cancel", false, false}, {"user", true, false}, {"switch_server", true, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        sink.sent.clear();
        if (row.connected) {
            reachConnected();
        } else {
            helper.setConnectReply(true, std::nullopt);
            startConnect();
            helper.pushState(2);
            ASSERT_TRUE(
                pumpUntil([&] { return app.connectionState == ConnectionState::GettingReady; }));
        }
        if (row.pendingSwitch) {
            app.pendingSwitchProfile = Json{{"profile", "client\nremote b\n"}, {"name", "B"}};
        }
        // The down report carries code 3 here, which has to end the connection just as code 0 does
        // in other tests.
        helper.setDownReportsAfterDisconnect({3});
        app.disconnect();
        ASSERT_TRUE(
            pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
        auto disconnects = events("disconnect");
        ASSERT_EQ(disconnects.size(), 1u);
        EXPECT_EQ(disconnects[0].data->at("reason"), row.reason);
        // The waiting profile is used up by the disconnect: its name becomes the current one and
        // nothing stays pending, so a later disconnect is not taken for a switch.
        EXPECT_FALSE(app.pendingSwitchProfile);
        if (row.pendingSwitch) {
            EXPECT_EQ(app.configName, "B");
        }
        EXPECT_TRUE(app.userWantsDisconnected);
        geo.held.clear();
        // Puts back the base address and the profile, so that a row does not inherit what the one
        // before it left behind.
        geo.base = "https://203.0.113.80";
        app.configContent = "client\ndev tun\n";
    }
}

TEST_F(ConnectionControllerTest, SleepWhileConnectedReportsSleepWithoutError) {
    reachConnected();
    // Set before the down report, because the same report while awake counts as a lost connection.
    // The error text it carries must reach neither the window nor the events.
    app.systemIsSleeping = true;
    helper.pushState(0, Json{{"error", "tunnel closed"}});
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    EXPECT_EQ(lastServiceInfo(), Json::object());
    EXPECT_EQ(events("disconnect").back().data->at("reason"), "sleep");
    EXPECT_TRUE(events("error").empty());
    EXPECT_FALSE(app.lastConnectionFailed);
}

// Retries belong to an attempt that has not succeeded yet. A drop after Connected is reported as
// an "error" event instead of a "failure", and the helper gets no second connect.
TEST_F(ConnectionControllerTest, BrokenTunnelAfterConnectedIsNotRetried) {
    reachConnected();
    helper.pushState(0);
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    EXPECT_EQ(lastServiceInfo(), (Json{{"error", "Connection lost"}}));
    EXPECT_EQ(events("error").back().data->at("reason"), "unknown");
    queue.advanceSeconds(60);
    settle();
    EXPECT_EQ(helper.connectRequests(), 1);
    EXPECT_TRUE(app.lastConnectionFailed);
}

TEST_F(ConnectionControllerTest, OutdatedVersionIsNeverRetried) {
    helper.setConnectReply(true, std::nullopt);
    startConnect();
    helper.pushState(0, Json{{"error", "VERSION_OUTDATED"}});
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    // This text reaches the window unchanged, whereas exhausted retries show a sentence naming the
    // server.
    EXPECT_EQ(lastServiceInfo(), (Json{{"error", "VERSION_OUTDATED"}}));
    queue.advanceSeconds(60);
    settle();
    EXPECT_EQ(helper.connectRequests(), 1);
    auto failures = events("failure");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].data->at("reason"), "VERSION_OUTDATED");
    EXPECT_EQ(failures[0].data->at("will_failover"), false);
}

TEST_F(ConnectionControllerTest, DisconnectFallbackFiresFiveSecondsAfterTheHelperAnswered) {
    helper.setDownReportsAfterDisconnect({});
    reachConnected();
    app.disconnect();
    ASSERT_TRUE(helperSaw([&] { return helper.disconnectRequests() == 1; }));
    // The five seconds run from the helper's answer, so that answer has to be processed before the
    // clock moves; otherwise the timer would start late and the checks at 4.9 s and 5 s would be
    // off.
    settle();
    queue.advanceSeconds(4.9);
    // Until a down report or the fallback comes, the state stays Connected even though the user
    // has asked to disconnect.
    EXPECT_EQ(app.connectionState, ConnectionState::Connected);
    queue.advanceSeconds(0.1);
    EXPECT_EQ(app.connectionState, ConnectionState::Disconnected);
    EXPECT_TRUE(logged("Disconnect fallback (no push event received)"));
    // The fallback must clear this flag as well, since no report will come to do it.
    EXPECT_FALSE(app.userInitiatedDisconnect);
}

// A down report that arrives when nothing is under way belongs to a teardown already
// handled: it must never start a connection the user did not ask for.
TEST_F(ConnectionControllerTest, DownReportsWhileDisconnectedStartNothing) {
    struct Row {
        const char* name;
        // Added to the count taken before the row, because the helper's counter runs on through
        // the rows: it stands at 1 after the first, at 2 after the second, and has to stay at 2 in
        // the third.
        int connects;  // made by the row itself
        std::function<void()> run;
    };
    const Row rows[] = {
        {"report later than the disconnect fallback", 1,
         [&] {
             helper.setDownReportsAfterDisconnect({});
             reachConnected();
             app.disconnect();
             ASSERT_TRUE(helperSaw([&] { return helper.disconnectRequests() >= 1; }));
             // Lets the fallback finish the disconnect first, so the report pushed below, error
             // text included, meets a state that is already Disconnected.
             queue.advanceSeconds(5);
             ASSERT_EQ(app.connectionState, ConnectionState::Disconnected);
             helper.pushState(0, Json{{"error", "process exited"}});
         }},
        {"both codes for one teardown", 1,
         [&] {
             // Codes 0 and 3 both arrive for one disconnect. The first ends the connection, and
             // the second must find nothing left to do.
             helper.setDownReportsAfterDisconnect({0, 3});
             reachConnected();
             app.disconnect();
         }},
        {"cleanup disconnect when the helper becomes ready", 0,
         [&] {
             helper.setDownReportsAfterDisconnect({0});
             // Becoming ready sends the helper a disconnect although nothing is connected here,
             // and the down report that follows must not look like a failed attempt.
             app.helperBecameReady();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sink.sent.clear();
        systemLog.clear();
        const int connectsBefore = helper.connectRequests();
        const int disconnectsBefore = helper.disconnectRequests();
        row.run();
        ASSERT_TRUE(helperSaw([&] { return helper.disconnectRequests() > disconnectsBefore; }));
        settle();
        queue.advanceSeconds(60);
        settle();
        EXPECT_EQ(app.connectionState, ConnectionState::Disconnected);
        EXPECT_EQ(helper.connectRequests(), connectsBefore + row.connects);
        EXPECT_FALSE(systemLog.contains("Retrying connection"));
        EXPECT_TRUE(events("failure").empty());
        EXPECT_TRUE(events("error").empty());
        // An upper bound serves all the rows, as they differ in what they disconnect; the point is
        // that a second report for the same teardown adds no second event.
        EXPECT_LE(events("disconnect").size(), 1u);
        EXPECT_FALSE(app.lastConnectionFailed);
        // The next connect starts from scratch.
        app.connectRetryCount = 0;
        geo.held.clear();
    }
}

TEST_F(ConnectionControllerTest, HelperUnreachableDuringConnectIsRetried) {
    helper.die();
    // Called directly, as a dead helper will never see the request. Being unreachable counts as a
    // failed try like a refusal, so the first retry is set up.
    app.connect();
    ASSERT_TRUE(pumpUntil([&] { return app.connectRetryCount == 1; }));
    EXPECT_TRUE(
        logged("Connection failed: VPN service is not running — restart KOVA to repair it"));
}

// Both refusals come before anything is sent, so the helper's count is still 0 at the end. A
// missing network is shown as a status message in the window, a missing profile as an alert.
TEST_F(ConnectionControllerTest, ConnectRefusals) {
    app.networkAvailable = false;
    app.connect();
    EXPECT_EQ(app.connectionState, ConnectionState::Disconnected);
    EXPECT_EQ(app.lastErrorMessage, "No internet connection");
    EXPECT_EQ(lastServiceInfo(), (Json{{"statusMessage", "No internet connection"}}));

    app.networkAvailable = true;
    app.configContent.reset();
    app.connect();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "No Configuration");
    EXPECT_EQ(alerts.shown[0].text, "VPN configuration file not found.");
    EXPECT_EQ(helper.connectRequests(), 0);
}

// A repeated state is dropped unless it brings a message: the second call adds no window update,
// while the third adds one for "again".
TEST_F(ConnectionControllerTest, SameStateWithoutMessageChangesNothing) {
    app.transitionToState(ConnectionState::Connecting, std::nullopt);
    const auto updates = window->serviceStates.size();
    app.transitionToState(ConnectionState::Connecting, std::nullopt);
    EXPECT_EQ(window->serviceStates.size(), updates);
    app.transitionToState(ConnectionState::Connecting, std::string("again"));
    EXPECT_EQ(window->serviceStates.size(), updates + 1);
}

TEST_F(ConnectionControllerTest, HelperConnectionLossEndsTheAttemptOnce) {
    helper.setConnectReply(true, std::nullopt);
    startConnect();
    // Losing the link to the helper during an attempt ends it with an error, unlike a helper that
    // cannot be reached when the connect is made, which leads to a retry.
    helper.dropConnections();
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    EXPECT_EQ(lastServiceInfo(), (Json{{"error", "Helper connection lost"}}));
    EXPECT_EQ(events("error").back().data->at("reason"), "helper_connection_lost");
}

// The helper's option filter turns the profile down: the same text would be refused
// again, so the reason shows at once and nothing is retried. A failure of the helper's
// own machine is still retried.
TEST_F(ConnectionControllerTest, AProfileTheHelperRefusesIsNotRetried) {
    const std::string reason =
        "The VPN profile uses the option \"up\", which is not allowed: it runs a program.";
    // The last argument marks the reply as a refusal of the profile itself. It decides about the
    // retry, as both replies in this test are failed connects with a reason text.
    helper.setConnectReply(false, reason, true);
    startConnect();
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    EXPECT_EQ(lastServiceInfo(), (Json{{"error", reason}}));
    EXPECT_TRUE(app.lastConnectionFailed);
    EXPECT_EQ(app.connectRetryCount, 0);
    queue.advanceSeconds(60);
    settle();
    EXPECT_EQ(helper.connectRequests(), 1);
    ASSERT_EQ(events("failure").size(), 1u);
    EXPECT_EQ(events("failure")[0].data->at("will_failover"), false);

    // The same kind of failure without the mark: the count goes to 1 and the state stays
    // Connecting, which also shows that the earlier refusal does not block a new attempt.
    helper.setConnectReply(false, "OpenVPN could not be started: fork failed", false);
    startConnect();
    ASSERT_TRUE(pumpUntil([&] { return app.connectRetryCount == 1; }));
    EXPECT_EQ(app.connectionState, ConnectionState::Connecting);
}

// Quitting with a tunnel up: the application ends only once the helper has answered
// the disconnect, or when it stays silent past the bound.
TEST_F(ConnectionControllerTest, QuitWaitsForTheDisconnectWithinABound) {
    const struct {
        const char* name;
        bool viaMenu;  // "Quit" and its question, else the session ending
        bool helperAnswers;
    } cases[] = {
        {"menu, helper answers", true, true},
        {"menu, helper silent", true, false},
        {"session end, helper answers", false, true},
        {"session end, helper silent", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        terminations = 0;
        // Reaching Connected needs a helper that answers, so a stall left by the previous case is
        // lifted first.
        helper.setStalled(false);
        reachConnected();
        // The helper's counter runs on through the cases, so the quit is measured against the
        // value just before it.
        const int disconnects = helper.disconnectRequests();
        // Stalled only once connected, so that it is the disconnect that goes unanswered.
        helper.setStalled(!c.helperAnswers);
        if (c.viaMenu) {
            // The button has to be chosen before quitApp puts its question.
            alerts.pressNext(0);  // "Disconnect and Quit"
            app.quitApp();
        } else {
            app.applicationShouldTerminate([this] { ++terminations; });
        }
        ASSERT_TRUE(helperSaw([&] { return helper.disconnectRequests() == disconnects + 1; }));
        if (c.helperAnswers) {
            EXPECT_EQ(terminations, 1);
        } else {
            EXPECT_EQ(terminations, 0);
            // One millisecond short of the bound the application must still be waiting, and the
            // final millisecond lets it go. Together the two steps pin the bound exactly.
            queue.advance(AppDelegate::kQuitDisconnectBound - std::chrono::milliseconds(1));
            settle();
            EXPECT_EQ(terminations, 0);
            queue.advance(std::chrono::milliseconds(1));
            settle();
            EXPECT_EQ(terminations, 1);
            EXPECT_TRUE(logged("No answer from the VPN service to the disconnect; quitting"));
            // The held answer now arrives after the quit has already gone ahead; it must not end
            // the application a second time.
            helper.releaseStalled();
            settle();
            EXPECT_EQ(terminations, 1);
        }
        // Whatever the helper said, the state goes down for the next case.
        helper.pushState(0);
        ASSERT_TRUE(
            pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
        // Ten seconds is past the 5 s disconnect fallback, so a timer of this case cannot fire
        // during the next one.
        queue.advanceSeconds(10);
        settle();
    }
    // With nothing up, the end is not held.
    int proceeded = 0;
    app.applicationShouldTerminate([&] { ++proceeded; });
    // Checked without running the queue: with no connection the callback has to be called before
    // applicationShouldTerminate returns.
    EXPECT_EQ(proceeded, 1);
}

// Between retries the helper truly has no tunnel; showing the window asks it and must
// not end the attempt that waits for its next try.
TEST_F(ConnectionControllerTest, ShowingTheWindowDuringARetryWaitKeepsTheAttempt) {
    helper.setConnectReply(false, "TLS handshake failed");
    startConnect();
    ASSERT_TRUE(pumpUntil([&] { return app.connectRetryCount == 1; }));
    helper.setStatus("Disconnected", Json::object());
    // Polls are counted from here, so that requests made earlier do not matter and showing the
    // window accounts for exactly one.
    const int polls = helper.statusRequests();
    app.showMainWindow();
    ASSERT_TRUE(helperSaw([&] { return helper.statusRequests() == polls + 1; }));
    EXPECT_EQ(app.connectionState, ConnectionState::Connecting);

    helper.setConnectReply(true, std::nullopt);
    queue.advanceSeconds(2);
    ASSERT_TRUE(helperSaw([&] { return helper.connectRequests() == 2; }));
    EXPECT_EQ(app.connectionState, ConnectionState::Connecting);

    // With the retry under way the helper's word counts again.
    app.showMainWindow();
    // The scripted status still says "Disconnected" from above. The same answer that was ignored
    // during the wait now ends the attempt, because the wait is over.
    ASSERT_TRUE(helperSaw([&] { return helper.statusRequests() == polls + 2; }));
    EXPECT_EQ(app.connectionState, ConnectionState::Disconnected);
}

// The helper dies with a status request out: the request's failure and the loss report
// reach the controller in either order, and the user sees the loss both ways.
class HelperLossOrderTest : public ConnectionFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(HelperLossOrderTest, TheLossIsShown) {
    const bool statusFailureFirst = GetParam();
    helper.setConnectReply(true, std::nullopt);
    startConnect();
    if (statusFailureFirst) {
        // The request's failure is posted before the loss report.
        helper.setStalled(true);
        app.syncStateWithHelper(nullptr);
        // The request must have arrived before the helper goes, or there would be nothing
        // outstanding to fail.
        ASSERT_TRUE(helper.waitFor([&] { return helper.statusRequests() == 1; }));
        helper.die();
    } else {
        helper.die();
        ASSERT_TRUE(
            pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
        // The loss has been handled in full by now. This request fails against a dead helper and
        // must neither replace the error shown nor report another.
        app.syncStateWithHelper(nullptr);
    }
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    settle();
    EXPECT_EQ(lastServiceInfo(), (Json{{"error", "Helper connection lost"}}));
    // Two signals tell of the same loss, yet one event is expected, whichever comes first.
    ASSERT_EQ(events("error").size(), 1u);
    EXPECT_EQ(events("error").back().data->at("reason"), "helper_connection_lost");
}

// Bool() supplies false and true, which become LossFirst and StatusFailureFirst, so the test name
// tells which order failed.
INSTANTIATE_TEST_SUITE_P(Orders, HelperLossOrderTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? "StatusFailureFirst" : "LossFirst";
});

}  // namespace
