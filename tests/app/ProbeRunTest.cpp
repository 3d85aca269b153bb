#include <gtest/gtest.h>

#include "tests/app/ConnectionTestSupport.h"

using namespace kova;

namespace {

class ProbeRunTest : public test::ConnectionFixture {
  protected:
    void SetUp() override {
        ConnectionFixture::SetUp();
        app.cachedDirectory = Json{{"client_ip", "198.51.100.20"},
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
                                               })}};
        KOVAProbeResult near;
        near.rttMs = 20;
        near.speedKBps = 900;
        near.reach = 1;
        probe.results["127.0.0.1:1194"] = near;
    }
};

TEST_F(ProbeRunTest, RunRanksByThisRunsResultsLogsReachabilityAndAutoConnects) {
    defaults.set("AutoConnect", true);
    helper.setConnectReply(true, std::nullopt);
    app.refreshServerProbe();
    EXPECT_TRUE(app.probing);
    app.refreshServerProbe();  // one run at a time

    ASSERT_TRUE(pumpUntil([&] { return !app.probing; }));
    EXPECT_EQ(probe.calls(), 2) << "same address probed once; port 0 skipped";
    EXPECT_TRUE(logged("Reachability: 1 of 2 entry addresses"));
    EXPECT_TRUE(app.probeDate.has_value());
    ASSERT_EQ(app.probeResults.size(), 2u);
    // Ranking keeps the directory order; the results annotate the records.
    ASSERT_EQ(app.rankedServers.size(), 4u);
    EXPECT_EQ(app.rankedServers[1]["id"], 2);
    EXPECT_EQ(app.rankedServers[1]["rtt"], 20);
    EXPECT_EQ(app.rankedServers[0]["reach"], 3);

    // The finished run lets auto-connect fire, once.
    EXPECT_TRUE(app.autoConnectDone);
    EXPECT_EQ(app.connectionState, ConnectionState::Connecting);
    EXPECT_TRUE(logged("Auto-connecting..."));
}

TEST_F(ProbeRunTest, NothingToProbeStartsNoRun) {
    app.cachedDirectory = Json{{"servers", Json::array({Json{{"id", 9}, {"host", ""}}})}};
    app.refreshServerProbe();
    EXPECT_FALSE(app.probing);
    app.cachedDirectory.reset();
    app.refreshServerProbe();
    EXPECT_FALSE(app.probing);
    EXPECT_EQ(probe.calls(), 0);
}

}  // namespace
