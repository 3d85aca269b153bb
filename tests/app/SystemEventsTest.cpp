// System events: the helper state synchronisation table, reconnecting after wake,
// network reachability changes, and the main window becoming visible.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/app/ConnectionTestSupport.h"

namespace kova::test {
namespace {

class SystemEventsTest : public ConnectionFixture {
  protected:
    // Runs syncStateWithHelper from `start` with the helper answering `status`.
    ConnectionState syncFrom(ConnectionState start, const std::string& status) {
        helper.setStatus(status, Json::object());
        app.connectionState = start;
        bool done = false;
        app.syncStateWithHelper([&] { done = true; });
        EXPECT_TRUE(pumpUntil([&] { return done; }));
        return app.connectionState;
    }
};

TEST_F(SystemEventsTest, SyncMapsTheHelperStatusOntoTheConnectionState) {
    using S = ConnectionState;
    const struct {
        const char* status;
        S from, to;
    } cases[] = {
        {"Connected", S::Connected, S::Connected},
        {"Connected", S::GettingReady, S::GettingReady},
        {"Connected", S::Disconnected, S::GettingReady},
        {"Connected", S::Connecting, S::GettingReady},
        {"Connecting", S::Disconnected, S::Connecting},
        {"Connecting", S::Connecting, S::Connecting},
        {"Connecting", S::GettingReady, S::GettingReady},
        {"Connecting", S::Connected, S::Connected},
        {"Disconnected", S::Connected, S::Disconnected},
        {"Error", S::Connecting, S::Disconnected},
        {"Reconnecting", S::GettingReady, S::Disconnected},
        {"Disconnected", S::Disconnected, S::Disconnected},
        {"Error", S::Disconnected, S::Disconnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " from " + std::to_string(toInt(c.from)));
        const std::size_t states = window->serviceStates.size();
        EXPECT_EQ(syncFrom(c.from, c.status), c.to);
        if (c.from != c.to) {
            ASSERT_EQ(window->serviceStates.size(), states + 1);
            EXPECT_FALSE(lastServiceInfo().contains("error"));
        } else {
            EXPECT_EQ(window->serviceStates.size(), states);
        }
    }
}

TEST_F(SystemEventsTest, WakeReconnectsOnlyATunnelThatWasUpAndWanted) {
    using S = ConnectionState;
    const struct {
        const char* name;
        S atSleep;
        bool wantedDownAtSleep;    // the user had chosen to be disconnected
        bool disconnectedInSleep;  // the user chose to be disconnected before the wake
        bool reconnects;
    } cases[] = {
        {"connected", S::Connected, false, false, true},
        {"connecting", S::Connecting, false, false, true},
        {"verifying", S::GettingReady, false, false, true},
        {"disconnected", S::Disconnected, false, false, false},
        {"user wanted it down", S::Connected, true, false, false},
        {"user disconnected meanwhile", S::Connected, false, true, false},
    };
    app.setupSleepWakeNotifications();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        systemLog.clear();
        app.connectionState = c.atSleep;
        app.userWantsDisconnected = c.wantedDownAtSleep;
        app.wasActiveBeforeSleep = false;
        const int disconnects = helper.disconnectRequests();
        sleepWake.sleep();
        EXPECT_TRUE(app.systemIsSleeping);
        if (c.atSleep != S::Disconnected) {
            EXPECT_TRUE(logged("System going to sleep, disconnecting..."));
            EXPECT_TRUE(helperSaw([&] { return helper.disconnectRequests() == disconnects + 1; }));
        } else {
            EXPECT_FALSE(logged("System going to sleep, disconnecting..."));
        }
        // The tunnel went down for the sleep.
        app.connectionState = S::Disconnected;
        if (c.disconnectedInSleep) app.userWantsDisconnected = true;
        helper.setStatus("Disconnected", Json::object());
        app.connectRetryCount = 3;
        app.lastConnectionFailed = true;

        const int connects = helper.connectRequests();
        sleepWake.wake();
        EXPECT_FALSE(app.systemIsSleeping);
        EXPECT_TRUE(pumpUntil([&] { return logged("System woke up"); }));
        if (c.reconnects) {
            EXPECT_TRUE(pumpUntil([&] { return logged("Reconnecting after wake..."); }));
            EXPECT_TRUE(helperSaw([&] { return helper.connectRequests() == connects + 1; }));
            EXPECT_EQ(app.connectRetryCount, 0);
            EXPECT_FALSE(app.lastConnectionFailed);
            EXPECT_FALSE(app.wasActiveBeforeSleep);
            // Back to a quiet state for the next row.
            app.userWantsDisconnected = true;
            const int before = helper.disconnectRequests();
            app.disconnect();
            ASSERT_TRUE(helperSaw([&] { return helper.disconnectRequests() == before + 1; }));
            helper.pushState(0);
            ASSERT_TRUE(pumpUntil([&] { return app.connectionState == S::Disconnected; }));
        } else {
            settle();
            EXPECT_FALSE(logged("Reconnecting after wake..."));
            EXPECT_EQ(helper.connectRequests(), connects);
            EXPECT_EQ(app.connectionState, S::Disconnected);
        }
    }
}

// While a tunnel is up sleep is held back, and the hold goes once the helper has
// answered the will-sleep disconnect, or after the bound when it stays silent.
TEST_F(SystemEventsTest, SleepWaitsForTheHelperToAnswerTheDisconnect) {
    app.setupSleepWakeNotifications();
    EXPECT_FALSE(sleepWake.held);
    reachConnected();
    EXPECT_TRUE(sleepWake.held);

    const struct {
        const char* name;
        bool helperAnswers;
    } cases[] = {{"helper answers", true}, {"helper silent", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (app.connectionState != ConnectionState::Connected) reachConnected();
        ASSERT_TRUE(sleepWake.held);
        const int disconnects = helper.disconnectRequests();
        helper.setStalled(!c.helperAnswers);
        sleepWake.sleep();
        ASSERT_TRUE(helperSaw([&] { return helper.disconnectRequests() == disconnects + 1; }));
        if (!c.helperAnswers) {
            EXPECT_TRUE(sleepWake.held);
            queue.advance(AppDelegate::kSleepHoldBound - std::chrono::milliseconds(1));
            settle();
            EXPECT_TRUE(sleepWake.held);
            queue.advance(std::chrono::milliseconds(1));
            settle();
            EXPECT_TRUE(logged("No answer from the VPN service before sleep"));
            helper.setStalled(false);
            helper.releaseStalled();
            settle();
        }
        EXPECT_FALSE(sleepWake.held);
        // Nothing is taken again while the system sleeps.
        ASSERT_TRUE(
            pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
        EXPECT_FALSE(sleepWake.held);
        app.userWantsDisconnected = true;  // no reconnect: the next case connects itself
        sleepWake.wake();
        settle();
        app.userWantsDisconnected = false;
    }
    // A user disconnect lets sleep go as well.
    reachConnected();
    EXPECT_TRUE(sleepWake.held);
    app.disconnect();
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    EXPECT_FALSE(sleepWake.held);
}

// The down report of the will-sleep disconnect arrives only after the wake: it is the
// sleep's, not a failure of the reconnect, and no second connect goes out while the
// helper still reports the old tunnel.
TEST_F(SystemEventsTest, TheOldTunnelsDownReportAfterWakeIsNoFailedAttempt) {
    const struct {
        const char* name;
        bool downReportComes;
    } cases[] = {{"down report after wake", true}, {"no down report", false}};
    app.setupSleepWakeNotifications();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reachConnected();
        const auto failures = events("failure").size();
        const int connects = helper.connectRequests();
        helper.setDownReportsAfterDisconnect({});
        sleepWake.sleep();
        ASSERT_TRUE(helperSaw([&] { return helper.disconnectRequests() >= 1; }));
        EXPECT_EQ(app.connectionState, ConnectionState::Connected);

        helper.setStatus("Connected", Json::object());
        sleepWake.wake();
        ASSERT_TRUE(pumpUntil(
            [&] { return logged("Waiting for the tunnel from before the sleep to go down"); }));
        settle();
        EXPECT_EQ(helper.connectRequests(), connects);
        EXPECT_EQ(app.connectionState, ConnectionState::Connected);  // not adopted anew

        helper.setStatus("Disconnected", Json::object());
        if (c.downReportComes) {
            helper.pushState(0, Json{{"error", "process exited"}});
        } else {
            queue.advance(AppDelegate::kSleepTeardownBound);
        }
        // The report reaches the controller through the queue, which brings the reconnect.
        ASSERT_TRUE(pumpUntil([&] { return helper.connectRequests() == connects + 1; }));
        EXPECT_TRUE(logged("Reconnecting after wake..."));
        EXPECT_EQ(app.connectionState, ConnectionState::Connecting);
        EXPECT_EQ(app.connectRetryCount, 0);
        EXPECT_FALSE(app.lastConnectionFailed);
        EXPECT_EQ(events("failure").size(), failures);
        EXPECT_FALSE(lastServiceInfo().contains("error"));

        // Quiet again for the next case.
        helper.setDownReportsAfterDisconnect({0});
        app.disconnect();
        ASSERT_TRUE(
            pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
        systemLog.clear();
    }
}

TEST_F(SystemEventsTest, ReachabilityChangesAreLoggedAndTheMonitorMayBeMissing) {
    // A monitor that cannot start: one line, and the network stays available.
    reachability.canStart = false;
    app.setupReachability();
    EXPECT_TRUE(systemLog.contains(
        "KOVA: Failed to create reachability ref — network monitoring disabled"));
    EXPECT_TRUE(app.networkAvailable);

    // Unreadable at first: still available.
    reachability.canStart = true;
    reachability.current = std::nullopt;
    app.setupReachability();
    EXPECT_TRUE(app.networkAvailable);

    reachability.report(false);
    EXPECT_FALSE(app.networkAvailable);
    EXPECT_TRUE(logged("Network lost"));
    reachability.report(false);  // no change, nothing logged
    const auto lines = systemLog.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "KOVA: Network lost"), 1);
    reachability.report(true);
    EXPECT_TRUE(app.networkAvailable);
    EXPECT_TRUE(logged("Network restored"));
    // Nothing was deferred, so nothing reruns.
    EXPECT_FALSE(logged("Network restored, refreshing profile..."));
}

TEST_F(SystemEventsTest, TheWindowComingBackIntoViewRestartsTrafficPolling) {
    reachConnected();
    window->close();
    app.stopTrafficPolling();
    app.handleOcclusionStateChange();
    EXPECT_FALSE(app.trafficTimer.valid());  // still hidden
    window->visible = true;
    app.handleOcclusionStateChange();
    EXPECT_TRUE(app.trafficTimer.valid());
}

}  // namespace
}  // namespace kova::test
