// The probe against the real responder on loopback.
#include <gtest/gtest.h>

#include <chrono>

#include "discovery/UdpEchoProbe.h"
#include "tests/discovery/ProbeTestSupport.h"
#include "tools/kova-echo/EchoResponder.h"

using namespace std::chrono_literals;
using kova::EchoBehaviour;
using kova::KOVAProbeResult;
using kova::ReplyTamper;

namespace {

// Short enough to keep the suite quick where no full echo comes back.
constexpr kova::Duration kShortWindow = 300ms;

// Runs a single probe against a responder started for the test. The keys of an exchange depend on
// secret, ballast, epoch and constants, so both sides get the same clock and constants, and a test
// decides whether secret and ballast match.
class UdpEchoProbeTest : public testing::Test {
  protected:
    // Returns null if the responder cannot start, so callers assert on the result before using it.
    // With port 0 the system picks the port, which callers read from ports()[0].
    std::unique_ptr<kova::EchoResponder> startResponder(kova::EchoPort port,
                                                        EchoBehaviour behaviour = {}) {
        kova::EchoResponderOptions options;
        options.ports = {port};
        options.behaviour = behaviour;
        options.constants = kova::test::kTestProbeConstants;
        auto started = kova::EchoResponder::start(options, clock_);
        // The error is read only when the start failed, since a successful result holds none.
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
        return started.ok() ? std::move(started.value()) : nullptr;
    }

    // Builds a new probe for each call, so no state passes from one row to the next. The window
    // limits how long it waits for replies.
    KOVAProbeResult probe(const std::string& host, long port, std::int32_t secret,
                          std::int32_t ballast, kova::Duration window = kShortWindow) {
        const kova::UdpEchoProbe prober(resolver_, clock_, kova::test::kTestProbeConstants, window);
        return prober.probeHost(host, port, secret, ballast);
    }

    // Mid-epoch, so nothing here depends on when the test runs.
    kova::test::PinnedWallClock clock_{kova::test::unixSeconds(1'800'000'015)};
    // Knows only echo.test, so another name such as nowhere.test fails to resolve without a real
    // lookup.
    kova::test::FakeResolver resolver_{{{"echo.test", "127.0.0.1"}}};
};

}  // namespace

TEST_F(UdpEchoProbeTest, FullEchoGivesReachLatencyAndSpeedWithoutWaitingForTheDeadline) {
    struct Row {
        const char* name;
        std::string host;
        std::int32_t secret;
        std::int32_t ballast;
    };
    const Row rows[] = {
        {"no secret", "127.0.0.1", 0, 0},
        {"no secret ignores the ballast", "127.0.0.1", 0, 500},
        {"secret with ballast", "127.0.0.1", 77, 600},
        {"negative secret", "127.0.0.1", -123456, 40},
        {"host name through the resolver", "echo.test", 5, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto responder = startResponder({0, row.secret, row.ballast});
        ASSERT_TRUE(responder);
        // Measured on the steady clock, because clock_ is pinned and would show no time passing.
        const auto started = std::chrono::steady_clock::now();
        // Uses the full reply window instead of the short one, so the elapsed time below can tell
        // an early finish from a timeout.
        const auto result = probe(row.host, responder->ports()[0], row.secret, row.ballast,
                                  kova::UdpEchoProbe::kReplyWindow);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(responder->validRequests(), 64u);
        EXPECT_EQ(result.reach, KOVAProbeResult::kReachable);
        // Zero is allowed, as a loopback round trip can take less than a millisecond.
        EXPECT_GE(result.rttMs, 0);
        EXPECT_LT(result.rttMs, 1000);
        EXPECT_GT(result.speedKBps, 0);
        // All 64 echoes in: the probe ends without sitting out its reply window.
        EXPECT_LT(elapsed, kova::UdpEchoProbe::kReplyWindow);
    }
}

TEST_F(UdpEchoProbeTest, OnlyValidDistinctRepliesCount) {
    struct Row {
        const char* name;
        EchoBehaviour behaviour;
        std::int64_t reach;
    };
    // With tamperAfter = 1 the first reply is genuine and the later ones are spoiled, so exactly
    // one may count. Valid sequence numbers run from 0 to 63, which puts any number raised by 64
    // out of range. In the last row even the first reply is spoiled, and the server counts as
    // unreachable.
    const Row rows[] = {
        // One counted reply: reach and latency, but no spread to measure speed over.
        {"one reply only", {.answerLimit = 1}, KOVAProbeResult::kReachable},
        {"then wrong tags",
         {.tamper = ReplyTamper::kCorruptTag, .tamperAfter = 1},
         KOVAProbeResult::kReachable},
        {"then foreign nonces",
         {.tamper = ReplyTamper::kForeignNonce, .tamperAfter = 1},
         KOVAProbeResult::kReachable},
        {"then sequence 64 and up",
         {.tamper = ReplyTamper::kSequencePlus64, .tamperAfter = 1},
         KOVAProbeResult::kReachable},
        {"then sequence 0 again",
         {.tamper = ReplyTamper::kRepeatSequenceZero, .tamperAfter = 1},
         KOVAProbeResult::kReachable},
        {"only wrong tags", {.tamper = ReplyTamper::kCorruptTag}, KOVAProbeResult::kUnreachable},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto responder = startResponder({0, 77, 100}, row.behaviour);
        ASSERT_TRUE(responder);
        const auto result = probe("127.0.0.1", responder->ports()[0], 77, 100);
        EXPECT_EQ(result.reach, row.reach);
        // This is the check that catches a spoiled reply being counted: a second arrival would
        // give a spread to measure a speed over.
        EXPECT_EQ(result.speedKBps, -1);
        if (row.reach == KOVAProbeResult::kReachable) {
            EXPECT_GE(result.rttMs, 0);
        } else {
            EXPECT_EQ(result.rttMs, -1);
        }
    }
}

TEST_F(UdpEchoProbeTest, FailuresGiveTheirReach) {
    // Stays up for the whole table, so a row that fails does so because of its own host, port or
    // secret.
    auto responder = startResponder({0, 77, 0});
    ASSERT_TRUE(responder);
    const long port = responder->ports()[0];
    // A port nobody listens on: bind one, note it, close it.
    long closedPort = 0;
    {
        auto other = startResponder({0, 0, 0});
        ASSERT_TRUE(other);
        closedPort = other->ports()[0];
    }
    struct Row {
        const char* name;
        std::string host;
        long port;
        std::int32_t secret;
        std::int32_t ballast;
        std::int64_t reach;
    };
    // Cut to 16 bits, 65536 + port would be the live port again, and with the right secret 77 it
    // would answer, so this row shows that the port is not wrapped. An unresolvable name is
    // reported differently from the rest because nothing could be sent.
    const Row rows[] = {
        {"unresolvable name is not attempted", "nowhere.test", port, 77, 0,
         KOVAProbeResult::kNotAttempted},
        {"closed port", "127.0.0.1", closedPort, 0, 0, KOVAProbeResult::kUnreachable},
        {"server with another secret", "127.0.0.1", port, 78, 0, KOVAProbeResult::kUnreachable},
        {"port beyond 65535", "127.0.0.1", 65536 + port, 77, 0, KOVAProbeResult::kUnreachable},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto started = std::chrono::steady_clock::now();
        const auto result = probe(row.host, row.port, row.secret, row.ballast);
        EXPECT_EQ(result, (KOVAProbeResult{-1, -1, row.reach}));
        if (std::string(row.name) == "closed port") {
            // A closed port can make the system report an error on the socket at once. The probe
            // must still wait out its window instead of ending early.
            EXPECT_GE(std::chrono::steady_clock::now() - started, kShortWindow);
        }
    }
    // Covers all rows together: neither the wrong secret nor the oversized port drew a reply from
    // the live responder.
    EXPECT_EQ(responder->repliesSent(), 0u);
}

TEST_F(UdpEchoProbeTest, FillerTooLargeForADatagramSendsNothing) {
    // The pinned clock fixes the epoch, so the filler length is known in advance.
    const auto keys = kova::probeKeys(
        77, INT32_MAX, kova::probeEpoch(clock_.nowSystem(), kova::test::kTestProbeConstants),
        kova::test::kTestProbeConstants);
    // Checks the premise of the test. If changed constants gave a filler that fits, the checks
    // below would no longer be about size.
    ASSERT_GT(keys.fillerLength, kova::kMaxUdpPayload);
    // Secret and ballast match the probe's, so only the size of the datagram can explain why no
    // request arrives.
    auto responder = startResponder({0, 77, INT32_MAX});
    ASSERT_TRUE(responder);
    const auto result = probe("127.0.0.1", responder->ports()[0], 77, INT32_MAX);
    EXPECT_EQ(result.reach, KOVAProbeResult::kUnreachable);
    EXPECT_EQ(responder->validRequests(), 0u);
}

TEST_F(UdpEchoProbeTest, LatencyIncludesTheServersDelay) {
    auto responder = startResponder({0, 9, 0}, {.delay = 30ms});
    ASSERT_TRUE(responder);
    const auto result = probe("127.0.0.1", responder->ports()[0], 9, 0);
    EXPECT_EQ(result.reach, KOVAProbeResult::kReachable);
    // Only a lower bound is checked, since a busy machine can add to the 30 ms but not take away
    // from it.
    EXPECT_GE(result.rttMs, 30);
}

TEST(EchoResponder, BindsOnlyLoopbackUnlessAllowed) {
    const kova::test::PinnedWallClock clock{kova::test::unixSeconds(1'800'000'015)};
    struct Row {
        const char* address;
        bool starts;
    };
    const Row rows[] = {{"127.0.0.1", true},  {"127.0.0.2", true}, {"0.0.0.0", false},
                        {"192.0.2.1", false}, {"::1", false},      {"localhost", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        kova::EchoResponderOptions options;
        options.bindAddress = row.address;
        options.ports = {{0, 0, 0}};
        // The responder is a temporary that is gone at the end of this statement, so no row leaves
        // a port bound for the next.
        EXPECT_EQ(kova::EchoResponder::start(options, clock).ok(), row.starts);
    }
}
