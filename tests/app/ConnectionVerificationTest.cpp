/*
 * Checks what happens between the helper reporting the tunnel up and the controller settling on
 * connected or disconnected, and when a connection starts by itself. A test scripts the "/geo"
 * answers first, then brings the tunnel up, moves virtual time through the pauses between
 * attempts, and reads the outcome from the connection state, the sent events, the log and the
 * window. Answers must be scripted before the tunnel comes up, because a request that finds no
 * script is held unanswered. Tests that connect several times clear events and counters between
 * rounds, as the fixture keeps them for the whole test.
 */
#include <gtest/gtest.h>

#include "core/Localization.h"
#include "tests/app/ConnectionTestSupport.h"
#include "tests/support/ServerRecords.h"

using namespace kova;
using kova::test::ConnectionFixture;

namespace {

// Adds the steps shared by the verification tests. A run makes up to four attempts, and the
// verdict it ends with is read from the "success" event.
class ConnectionVerificationTest : public ConnectionFixture {
  protected:
    // Connects and reports the tunnel up; verification starts against `geo`.
    void tunnelUp() {
        helper.setConnectReply(true, std::nullopt);
        startConnect();
        helper.pushState(2);
        // Waits for any state but Connecting, because the next one depends on the setup:
        // GettingReady while an answer is awaited, or Connected at once when the check is skipped.
        ASSERT_TRUE(pumpUntil([&] { return app.connectionState != ConnectionState::Connecting; }));
        queue.runPending();  // the first answer, when one is scripted
    }
    // Waits out the pauses of 0.5, 1 and 2 s until attempt `k` (from 0) has asked.
    // Scripted answers arrive on the queue, so each wait also delivers its answer.
    void advanceToAttempt(int k) {
        // Three pauses separate four attempts, so k may be at most 3. They are advanced one by one
        // because a pause begins when the previous answer has been handled: k = 2 moves 0.5 s and
        // then 1 s, which leaves three requests made.
        const double waits[] = {0.5, 1, 2};
        for (int i = 0; i < k; ++i) queue.advanceSeconds(waits[i]);
    }
    void expectConnectedWith(const char* verdict) {
        ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Connected; }));
        auto success = events("success");
        // Exactly one success is expected since the sink was last cleared, so a test that connects
        // repeatedly must clear it before each round.
        ASSERT_EQ(success.size(), 1u);
        EXPECT_EQ(success[0].data->at("verified"), verdict);
    }
};

TEST_F(ConnectionVerificationTest, NoPublishedExitConnectsUnverifiedAfterOneReply) {
    // The record from SetUp has a host but no exit address, so there is nothing to compare this
    // reply with and one answer settles the run.
    geo.reply(Json{{"ip", "198.51.100.99"}, {"country_code", "DE"}});
    tunnelUp();
    expectConnectedWith("unverified");
    EXPECT_EQ(geo.requests, 1);
    EXPECT_TRUE(logged("Connected (exit IP not published — unverified)"));
    EXPECT_FALSE(window->countryUnverified);
}

// Connections to the backend made before the tunnel would send into it with the old
// source address: they go before verification asks, and again when the tunnel ends.
TEST_F(ConnectionVerificationTest, BackendConnectionsAreDroppedWhenTheTunnelComesUpAndGoesDown) {
    geo.reply(Json{{"ip", "198.51.100.99"}, {"country_code", "DE"}});
    tunnelUp();
    expectConnectedWith("unverified");
    // An entry holds the number of requests made before the change, so 0 places the drop ahead of
    // the first request. The one at disconnect is 1, as a single request was made in between.
    EXPECT_EQ(pathChanges, std::vector<int>{0}) << "not dropped before the first /geo request";
    app.disconnect();
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    EXPECT_EQ(pathChanges, (std::vector<int>{0, 1}));
}

TEST_F(ConnectionVerificationTest, PublishedExitsMatchAfterNormalisation) {
    struct Row {
        const char* name;
        Json exit4, exit6, seen;
    };
    // The seen address is matched after trimming spaces, brackets and the zone and ignoring case:
    // "[2001:DB8::1%en0]" has to equal the published "2001:db8::1". One row publishes just IPv4
    // and the other just IPv6, so a match on either is enough.
    const Row rows[] = {
        {"ipv4", "203.0.113.7", Json(), " 203.0.113.7 "},
        {"bracketed ipv6 with zone", Json(), "2001:db8::1", "[2001:DB8::1%en0]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sink.sent.clear();
        app.currentServer = test::record(
            Json{{"id", 7}, {"name", "Alpha"}, {"exit_ipv4", row.exit4}, {"exit_ipv6", row.exit6}});
        geo.reply(Json{{"ip", row.seen}, {"country_code", "NL"}});
        tunnelUp();
        expectConnectedWith("verified");
        // Ends the round in Disconnected, so that the next row begins with a fresh connect.
        app.disconnect();  // the helper reports the tunnel down
        ASSERT_TRUE(
            pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    }
}

TEST_F(ConnectionVerificationTest, LocalDevelopmentBasesSkipTheCheck) {
    struct Row {
        const char* base;
        bool local;
    };
    // For 172.x the local range is a second field of 16 to 31, hence the rows at 15, 20, 31 and
    // 32. The two huge numbers are 2^32 + 16 and 2^64 + 16, which would turn into 16 if cut to 32
    // or 64 bits. A host that stops after the second field, "172.16", still counts as local.
    const Row rows[] = {
        {"http://172.20.4.5:8765", true},
        {"http://172.32.4.5", false},
        {"http://172.15.0.1", false},
        {"https://172.31.255.1/x", true},
        {"http://127.0.0.1:8765", true},
        {"http://10.1.2.3", true},
        {"http://192.168.1.1", true},
        {"http://localhost:80", true},
        {"http://[::1]:8080", true},
        {"https://dev.kova.local", true},
        {"https://203.0.113.80", false},
        {"", false},
        // The second field must be a whole number in range, never a wrapped one.
        {"http://172.4294967312.0.1", false},
        {"http://172.18446744073709551632.0.1", false},
        {"http://172.16abc.0.1", false},
        {"http://172.-16.0.1", false},
        {"http://172..0.1", false},
        {"http://172.16", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.base);
        geo.base = row.base;
        EXPECT_EQ(app.apiBaseIsLocalDev(), row.local);
    }

    // The table asks the predicate directly; here one local base goes through a whole connection.
    // No answer is scripted, and none is requested. Unlike an unpublished exit, a skipped check
    // marks the country as unverified.
    geo.base = "http://172.20.4.5:8765";
    tunnelUp();
    expectConnectedWith("skipped");
    EXPECT_EQ(geo.requests, 0);
    EXPECT_TRUE(window->countryUnverified);
    EXPECT_TRUE(logged("Local dev backend — skipping over-VPN verification"));
}

TEST_F(ConnectionVerificationTest, FailuresOnTheFourthAttemptTearTheTunnelDown) {
    struct Row {
        const char* reason;
        const char* message;
        bool leak;
    };
    // Both rows use up four attempts and differ in what the answers show: the address the client
    // had before the tunnel, or no answer at all. The reason goes into the event and the log, the
    // message to the window.
    const Row rows[] = {{"leak", "Not connected over VPN", true},
                        {"no_path", "Connection verification failed", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason);
        sink.sent.clear();
        app.currentServer =
            test::record(Json{{"id", 7}, {"name", "Alpha"}, {"exit_ipv4", "203.0.113.7"}});
        // The leak row's replies carry this same client address, which is how traffic outside the
        // tunnel is recognised.
        app.cachedDirectory = test::directory({{"client_ip", "198.51.100.20"}});
        for (int i = 0; i < 4; ++i) {
            if (row.leak) {
                geo.reply(Json{{"ip", "198.51.100.20"}});
            } else {
                geo.fail("timed out");
            }
        }
        const int disconnectsBefore = helper.disconnectRequests();
        // Requests are counted from zero in each row, since the loop below compares them with k +
        // 1.
        geo.requests = 0;
        tunnelUp();
        const double waits[] = {0.5, 1, 2};
        for (int k = 0; k < 3; ++k) {
            // Attempt k + 1 has asked and taken its answer from the script: at k = 0 that is one
            // request and three replies left. Taking it merely posts it, so settle() has to
            // deliver it before the pause can be measured.
            ASSERT_TRUE(
                pumpUntil([&] { return geo.requests == k + 1 && geo.replies.size() == 3u - k; }));
            settle();
            // Stops 0.01 s short of the pause, 0.49 s in the first round, to show that nothing
            // starts early; the remaining 0.01 s then lets the next attempt ask.
            queue.advanceSeconds(waits[k] - 0.01);
            EXPECT_EQ(geo.requests, k + 1) << "attempt " << k + 2 << " started early";
            queue.advanceSeconds(0.01);
        }
        ASSERT_TRUE(
            pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
        EXPECT_EQ(lastServiceInfo(), (Json{{"error", row.message}}));
        EXPECT_TRUE(logged(format("verification failed (%s) — restoring routing", row.reason)));
        EXPECT_TRUE(
            helperSaw([&] { return helper.disconnectRequests() == disconnectsBefore + 1; }));
        auto failures = events("failure");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].data->at("reason"), row.reason);
        EXPECT_EQ(failures[0].data->at("stage"), "verify");
        EXPECT_TRUE(events("success").empty());
        if (row.leak) {
            EXPECT_TRUE(logged("  real IP still in use — waiting for routes to settle"));
        }
        // The helper's own down report (after the disconnect) is taken as requested.
        ASSERT_TRUE(pumpUntil([&] { return !app.userInitiatedDisconnect; }));
        settle();
        // Looked at again after the helper's down report: counting that report as a dropped
        // connection would add a second failure.
        EXPECT_EQ(events("failure").size(), 1u);
    }
}

// The address seen is neither the published exit nor a known client address. Such a run uses its
// four attempts too, but keeps the tunnel and warns, where a leak or a lack of answers ends it.
TEST_F(ConnectionVerificationTest, ExpectedExitNeverSeenConnectsWithWarningOnTheLastAttempt) {
    app.currentServer =
        test::record(Json{{"id", 7}, {"name", "Alpha"}, {"exit_ipv4", "203.0.113.7"}});
    for (int i = 0; i < 4; ++i) geo.reply(Json{{"ip", "198.51.100.55"}});
    tunnelUp();
    advanceToAttempt(3);
    expectConnectedWith("mismatch");
    EXPECT_TRUE(window->countryUnverified);
    // The expected part lists IPv4 and IPv6 in turn, with "-" for the one the record doesn't
    // publish.
    EXPECT_TRUE(logged(
        "Exit unverified: saw 198.51.100.55, expected 203.0.113.7/- — connected with warning"));
}

TEST_F(ConnectionVerificationTest, DisconnectDuringTheWaitStopsThePendingAttempt) {
    for (int i = 0; i < 4; ++i) geo.fail("timed out");
    tunnelUp();
    advanceToAttempt(2);
    EXPECT_EQ(geo.requests, 3);
    // Three attempts have failed and the fourth is already announced, so its 2 s pause is what the
    // disconnect has to cancel.
    EXPECT_TRUE(logged("Verifying connection… (4)"));
    app.disconnect();  // the helper reports the tunnel down
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
    // Covers the whole pending pause; a surviving timer would fire here and raise the count to 4.
    queue.advanceSeconds(2);
    settle();
    EXPECT_EQ(geo.requests, 3);
    EXPECT_TRUE(events("failure").empty());
}

TEST_F(ConnectionVerificationTest, CountryNameFollowsTheLanguagePreference) {
    defaults.set("Language", "ru");
    app.currentServer =
        test::record(Json{{"id", 7}, {"name", "Alpha"}, {"exit_ipv4", "203.0.113.7"}});
    geo.reply(Json{{"ip", "203.0.113.7"}, {"country_code", "GB"}});
    tunnelUp();
    expectConnectedWith("verified");
    // The elapsed time is 0.0 because tunnelUp() doesn't advance virtual time.
    EXPECT_TRUE(logged("Verified over VPN: 203.0.113.7 (Великобритания) in 0.0s"));
    EXPECT_EQ(app.localizedCountryNameForCode(std::string("DE")), "Германия");
    defaults.set("Language", "en");
    EXPECT_FALSE(app.localizedCountryNameForCode(std::nullopt));
}

TEST_F(ConnectionVerificationTest, UnknownCountryCodesLogUnknown) {
    app.currentServer = test::record({{"id", 7}, {"name", "Alpha"}, {"exit_ipv4", "203.0.113.7"}});
    geo.reply(Json{{"ip", "203.0.113.7"}, {"country_code", "XX"}});
    tunnelUp();
    expectConnectedWith("verified");
    EXPECT_TRUE(logged("Verified over VPN: 203.0.113.7 (Unknown) in 0.0s"));
    for (const char* language : {"en", "ru"}) {
        defaults.set("Language", language);
        // Unassigned, empty, malformed and overlong codes must yield no name in either language,
        // instead of echoing the input. The log line above then falls back to "Unknown".
        for (const char* code : {"XX", "", "Q1", "../x", "united"}) {
            SCOPED_TRACE(std::string(language) + " " + code);
            EXPECT_FALSE(app.localizedCountryNameForCode(std::string(code)));
        }
    }
}

// A drop during verification followed by the helper reporting the tunnel up again
// starts a new run; what the earlier run still had under way must not reach it.
TEST_F(ConnectionVerificationTest, AnEarlierRunsWaitsAndRepliesDoNotReachTheNextRun) {
    app.currentServer = test::record({{"id", 7}, {"name", "Alpha"}, {"exit_ipv4", "203.0.113.7"}});
    app.cachedDirectory = test::directory({{"client_ip", "198.51.100.20"}});
    // State 0 sends the controller back to Connecting with a retry pending, and state 2 starts a
    // new verification run. No virtual time passes in between, so that retry can't fire first.
    auto dropAndComeBack = [&] {
        helper.pushState(0);
        ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Connecting; }));
        helper.pushState(2);  // the helper's own reconnect, before the retry fires
        ASSERT_TRUE(
            pumpUntil([&] { return app.connectionState == ConnectionState::GettingReady; }));
    };

    // A wait of the first run is pending when the second starts.
    for (int i = 0; i < 3; ++i) geo.fail("timed out");
    // The first run uses up the three scripted failures, so requests of later runs are held and
    // can be answered by hand.
    tunnelUp();
    advanceToAttempt(2);
    ASSERT_EQ(geo.requests, 3);  // the third answered; its 2 s wait runs
    dropAndComeBack();
    ASSERT_EQ(geo.requests, 4);  // the second run's attempt 1 is out, unanswered
    // Reaches the moment when the first run's pause would have ended; a fifth request would give
    // it away.
    queue.advanceSeconds(2);
    settle();
    EXPECT_EQ(geo.requests, 4) << "the first run's wait started an attempt in the second";
    EXPECT_FALSE(logged("geo attempt 4/4"));

    // A reply of the second run's (now earlier) last attempt arrives in a third run.
    ASSERT_EQ(geo.held.size(), 1u);
    // Taken out of the held list so that the third run's request will be the sole entry there.
    auto late = geo.held.front();
    geo.held.clear();
    dropAndComeBack();
    // Reset after the third run has sent its first request, so a count above 0 below means an
    // extra attempt.
    geo.requests = 0;
    // In the run it belonged to, this address would count as a leak and start a 0.5 s pause.
    // Advancing 1 s below goes past that point.
    late(Json{{"ip", "198.51.100.20"}}, std::nullopt);  // the pre-tunnel address
    settle();
    queue.advanceSeconds(1);
    settle();
    EXPECT_EQ(app.connectionState, ConnectionState::GettingReady);
    EXPECT_EQ(geo.requests, 0) << "the late reply scheduled an attempt in the third run";
    EXPECT_FALSE(logged("  real IP still in use — waiting for routes to settle"));
    EXPECT_TRUE(events("failure").size() <= 2u);  // the two drops, nothing from verification
    for (const auto& failure : events("failure")) {
        EXPECT_NE(failure.data->at("stage"), "verify");
    }

    // The third run ends on its own answer.
    ASSERT_EQ(geo.held.size(), 1u);
    geo.held.front()(Json{{"ip", "203.0.113.7"}}, std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return app.connectionState == ConnectionState::Connected; }));
}

class AutoConnectTest : public ConnectionFixture {
  protected:
    // The base SetUp() ends by marking the helper ready, so readiness is withdrawn after it,
    // leaving the tests to choose when it comes.
    void SetUp() override {
        ConnectionFixture::SetUp();
        defaults.set("AutoConnect", true);
        helper.setConnectReply(true, std::nullopt);
        app.helperReady = false;
    }
};

TEST_F(AutoConnectTest, FiresOnceAtTheLaterOfHelperReadyAndFirstProbe) {
    // Auto-connect needs both a ready helper and a probe date. Both orders are tried: the first
    // call, with one of them present, must do nothing and leave autoConnectDone false, so that the
    // second call can still connect.
    for (bool probeFirst : {true, false}) {
        SCOPED_TRACE(probeFirst ? "probe first" : "helper first");
        app.autoConnectDone = false;
        app.helperReady = false;
        app.probeDate.reset();
        if (probeFirst) {
            app.probeDate = queue.nowSystem();
        } else {
            app.helperReady = true;
        }
        app.autoConnectIfEnabled();
        EXPECT_FALSE(app.autoConnectDone);
        if (probeFirst) {
            app.helperReady = true;
        } else {
            app.probeDate = queue.nowSystem();
        }
        const int connects = helper.connectRequests();
        app.autoConnectIfEnabled();
        EXPECT_TRUE(app.autoConnectDone);
        EXPECT_EQ(app.connectionState, ConnectionState::Connecting);
        ASSERT_TRUE(helperSaw([&] { return helper.connectRequests() == connects + 1; }));
        settle();
        app.disconnect();  // the helper reports the tunnel down
        ASSERT_TRUE(
            pumpUntil([&] { return app.connectionState == ConnectionState::Disconnected; }));
        // Both conditions still hold, yet a further call must not reconnect after the disconnect.
        app.autoConnectIfEnabled();
        EXPECT_EQ(app.connectionState, ConnectionState::Disconnected);
        // Cleared for the second order, because a recorded user disconnect would itself block
        // auto-connect.
        app.userWantsDisconnected = false;
    }
}

TEST_F(AutoConnectTest, NeverAfterAFailureOrAUserDisconnectOrWhenOff) {
    app.helperReady = true;
    app.probeDate = queue.nowSystem();
    struct Row {
        const char* name;
        std::function<void()> block;
    };
    // Starting from a state that is otherwise ready, a row changes one condition, and that alone
    // must prevent the connection.
    const Row rows[] = {
        {"failed", [&] { app.lastConnectionFailed = true; }},
        {"user disconnected", [&] { app.userWantsDisconnected = true; }},
        {"preference off", [&] { defaults.set("AutoConnect", false); }},
        {"server mode", [&] { app.uiMode = UIMode::Server; }},
        {"offline", [&] { app.networkAvailable = false; }},
        {"nothing to connect with", [&] { app.configContent.reset(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.block();
        app.autoConnectIfEnabled();
        // A blocked call must not use up the one automatic connect; it stays available for when
        // the obstacle is gone.
        EXPECT_FALSE(app.autoConnectDone);
        EXPECT_EQ(app.connectionState, ConnectionState::Disconnected);
        // Restores what any of the rows may have changed, so that the next row is stopped by its
        // own condition and not by a leftover.
        app.lastConnectionFailed = false;
        app.userWantsDisconnected = false;
        defaults.set("AutoConnect", true);
        app.uiMode = UIMode::Client;
        app.networkAvailable = true;
        app.configContent = "client\n";
    }
}

}  // namespace
