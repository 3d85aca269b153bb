/*
 * Runs server probes against scripted answers and checks what a run logs, publishes and sets off.
 * A test fills app.cachedDirectory and probe.results (keyed "host:port"), calls
 * refreshServerProbe(), and pumps the main queue until app.probing turns false. Re-ranks are
 * counted through window->availableServersUpdates, read as a difference from an earlier value.
 * Spacing is tested in virtual queue time, so a test has to call queue.advance() to reach the next
 * slot.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/app/ConnectionTestSupport.h"
#include "tests/support/ServerRecords.h"

using namespace kova;

namespace {

class ProbeRunTest : public test::ConnectionFixture {
  protected:
    void SetUp() override {
        ConnectionFixture::SetUp();
        app.cachedDirectory = test::directory({{"client_ip", "198.51.100.20"},
                                               {"servers", Json::array({
                                                               Json{{"id", 1},
                                                                    {"name", "Far"},
                                                                    {"country", "nl"},
                                                                    {"host", "127.0.0.2"},
                                                                    {"port", 1195}},
                                                               Json{{"id", 2},
                                                                    {"name", "Near"},
                                                                    {"country", "de"},
                                                                    {"host", "127.0.0.1"},
                                                                    {"port", 1194}},
                                                               Json{{"id", 3},
                                                                    {"name", "Near too"},
                                                                    {"country", "de"},
                                                                    {"host", "127.0.0.1"},
                                                                    {"port", 1194}},
                                                               Json{{"id", 4},
                                                                    {"name", "No port"},
                                                                    {"country", "fr"},
                                                                    {"host", "127.0.0.3"},
                                                                    {"port", 0}},
                                                           })}});
        KOVAProbeResult near;
        near.rttMs = 20;
        near.speedKBps = 900;
        near.reach = 1;
        probe.results["127.0.0.1:1194"] = near;
    }
};

TEST_F(ProbeRunTest, RunRanksByThisRunsResultsLogsReachabilityAndAutoConnects) {
    defaults.set("AutoConnect", true);
    // The reply has to be in place before the run, because the end of the run starts the connect
    // without another call from the test.
    helper.setConnectReply(true, std::nullopt);
    app.refreshServerProbe();
    EXPECT_TRUE(app.probing);
    app.refreshServerProbe();  // one run at a time

    ASSERT_TRUE(pumpUntil([&] { return !app.probing; }));
    EXPECT_EQ(probe.calls(), 2) << "same address probed once; port 0 skipped";
    // Addresses are counted here, not records: ids 2 and 3 are both reachable but add one to the
    // total.
    EXPECT_TRUE(logged("Reachability: 1 of 2 entry addresses"));
    EXPECT_TRUE(app.probeDate.has_value());
    ASSERT_EQ(app.probeResults.size(), 2u);
    // Ranking keeps the directory order; the results annotate the records.
    ASSERT_EQ(app.rankedServers.size(), 4u);
    // Id 2 is still at index 1, although it has a round-trip time and the record before it has
    // none.
    EXPECT_EQ(app.rankedServers[1]->id, 2);
    EXPECT_EQ(app.rankedServers[1].rtt, 20);
    // The address without an answer ends with reach 3, against the 1 scripted for the one that
    // answered.
    EXPECT_EQ(app.rankedServers[0].reach, 3);

    // The finished run lets auto-connect fire, once.
    EXPECT_TRUE(app.autoConnectDone);
    EXPECT_EQ(app.connectionState, ConnectionState::Connecting);
    EXPECT_TRUE(logged("Auto-connecting..."));
}

// Two ways to have no address: a record with an empty host, and no directory at all. The flag is
// checked right after each call, without pumping, so a run that started and ended quickly could
// not hide.
TEST_F(ProbeRunTest, NothingToProbeStartsNoRun) {
    app.cachedDirectory =
        test::directory({{"servers", Json::array({Json{{"id", 9}, {"host", ""}}})}});
    app.refreshServerProbe();
    EXPECT_FALSE(app.probing);
    app.cachedDirectory.reset();
    app.refreshServerProbe();
    EXPECT_FALSE(app.probing);
    EXPECT_EQ(probe.calls(), 0);
}

// Results arrive one task each. Re-ranking the list for every one of them made a run
// quadratic; reports that come together share a re-rank, re-ranks are at least 100 ms
// apart, and the completion always publishes the whole result.
TEST_F(ProbeRunTest, LiveReRankingIsCoalescedAndTheFinalOneAlwaysHappens) {
    Json servers = Json::array();
    for (int i = 1; i <= 40; ++i) {
        const std::string host = "127.0.1." + std::to_string(i);
        servers.push_back({{"id", i}, {"host", host}, {"port", 1194}});
        KOVAProbeResult result;
        // The round-trip time equals the id, so the last loop can tell that each record got its
        // own result and not a neighbour's.
        result.rttMs = i;
        result.speedKBps = 100;
        result.reach = 1;
        probe.results[host + ":1194"] = result;
    }
    app.cachedDirectory = test::directory({{"servers", servers}});
    // Read before the run starts, so an update made by the start itself would also count towards
    // the limit of 2.
    const int before = window->availableServersUpdates;
    app.refreshServerProbe();
    ASSERT_TRUE(pumpUntil([&] { return !app.probing; }));
    // Virtual time stands still: at most one live re-rank, then the final one.
    EXPECT_LE(window->availableServersUpdates - before, 2);
    ASSERT_EQ(window->availableServers.size(), 40u);
    for (const auto& server : window->availableServers) EXPECT_EQ(server.rtt, *server->id);
    EXPECT_TRUE(logged("Reachability: 40 of 40 entry addresses"));
}

// Re-ranks during a run are at least 100 ms of main-queue time apart: reports that
// arrive sooner wait for the next slot and share it.
TEST_F(ProbeRunTest, LiveReRanksAreSpacedByAHundredMilliseconds) {
    Json servers = Json::array();
    for (int i = 1; i <= 6; ++i) {
        const std::string host = "127.0.2." + std::to_string(i);
        servers.push_back({{"id", i}, {"host", host}, {"port", 1194}});
        KOVAProbeResult result;
        result.rttMs = i;
        result.reach = 1;
        probe.results[host + ":1194"] = result;
    }
    app.cachedDirectory = test::directory({{"servers", servers}});
    // Holding must come before the refresh; otherwise answers could arrive before the test
    // releases them one by one.
    probe.hold();
    app.refreshServerProbe();
    // Taken after the start, so the counts below cover only what reports and the completion cause.
    const int before = window->availableServersUpdates;
    auto answered = [&](std::size_t n) {
        // A stored result does not mean a re-ranked list, so the callers run settle() after this
        // wait to let a re-rank that is due happen.
        return pumpUntil([&] { return app.probeResults.size() == n; });
    };

    probe.release(1);
    ASSERT_TRUE(answered(1));
    settle();
    EXPECT_EQ(window->availableServersUpdates - before, 1) << "the first report re-ranks at once";

    probe.release(2);
    ASSERT_TRUE(answered(3));
    settle();
    EXPECT_EQ(window->availableServersUpdates - before, 1) << "too soon after the last re-rank";
    // 99 ms and then 1 ms pin the limit: nothing at 99, the shared re-rank at exactly 100 after
    // the last one.
    queue.advance(std::chrono::milliseconds(99));
    EXPECT_EQ(window->availableServersUpdates - before, 1);
    queue.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(window->availableServersUpdates - before, 2) << "both reports share one re-rank";
    // Three of the six records have an answer by now (1 + 2 released); the others must still fail
    // rtt >= 0.
    EXPECT_EQ(std::count_if(window->availableServers.begin(), window->availableServers.end(),
                            [](const ServerRecord& server) { return server.rtt >= 0; }),
              3);

    // A report after a long pause re-ranks at once again.
    queue.advance(std::chrono::seconds(1));
    probe.release(1);
    ASSERT_TRUE(answered(4));
    settle();
    EXPECT_EQ(window->availableServersUpdates - before, 3);

    // The completion publishes at once even inside the spacing, and cancels a waiting re-rank.
    probe.release(1);
    // This fifth report falls inside the 100 ms after the third re-rank, so it is left waiting
    // when the run ends.
    ASSERT_TRUE(answered(5));
    probe.releaseAll();
    ASSERT_TRUE(pumpUntil([&] { return !app.probing; }));
    const int atEnd = window->availableServersUpdates;
    // Four in all: the first report, the shared pair, the one after the pause, and the completion.
    // The fifth report added none of its own.
    EXPECT_EQ(atEnd - before, 4);
    // One second is well past the next slot, so a waiting re-rank that survived the completion
    // would raise the count here.
    queue.advance(std::chrono::seconds(1));
    EXPECT_EQ(window->availableServersUpdates, atEnd);
    for (const auto& server : window->availableServers) EXPECT_EQ(server.rtt, *server->id);
}

}  // namespace
