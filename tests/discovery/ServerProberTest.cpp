/*
 * Runs the prober that measures many servers in parallel, over loopback against a real echo
 * responder for its results, and with a blocking fake probe for its limit and shutdown. Results
 * arrive through callbacks on the main queue, so a test has to pump that queue with runUntil
 * before it can see them. runToCompletion wraps the sequence of starting, pumping and collecting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "core/EventLoopMainQueue.h"
#include "discovery/ServerProber.h"
#include "discovery/UdpEchoProbe.h"
#include "tests/discovery/ProbeTestSupport.h"
#include "tools/kova-echo/EchoResponder.h"

using namespace std::chrono_literals;
using kova::Json;
using kova::KOVAProbeResult;
using kova::ProbeResults;
using kova::ProbeTarget;

namespace {

// Collects what the callbacks of one run deliver. They write to it by reference, so it must
// outlive the run. It has no lock and relies on both callbacks running on the main queue, which
// offMainQueue checks.
struct Recorded {
    std::vector<std::pair<std::string, KOVAProbeResult>> progress;
    std::optional<ProbeResults> completion;
    // Counted apart from the optional, which would look the same after a second completion.
    int completions = 0;
    bool offMainQueue = false;
};

ProbeResults runToCompletion(kova::EventLoopMainQueue& queue, kova::ServerProber& prober,
                             const std::vector<ProbeTarget>& targets, Recorded& seen) {
    const bool started = prober.probeTargets(
        targets,
        [&](const std::string& key, const KOVAProbeResult& result) {
            // The |= keeps a breach once seen; a later call on the right queue cannot clear it.
            seen.offMainQueue |= !queue.isCurrent();
            seen.progress.emplace_back(key, result);
        },
        [&](const ProbeResults& results) {
            seen.offMainQueue |= !queue.isCurrent();
            ++seen.completions;
            seen.completion = results;
        });
    // ASSERT_TRUE needs a void function, so failures here are recorded and the run goes on.
    EXPECT_TRUE(started);
    EXPECT_TRUE(queue.runUntil([&] { return seen.completion.has_value(); }, 20s));
    // After a timeout this gives an empty map, so the caller fails on its own checks instead of on
    // an exception.
    return seen.completion.value_or(ProbeResults{});
}

class ServerProberTest : public testing::Test {
  protected:
    void SetUp() override {
        kova::EchoResponderOptions options;
        // Each triple is port, secret and ballast. Port 0 lets the system pick a free port, read
        // back through ports() below. A target for the second port has to carry the same 42 and
        // 200.
        options.ports = {{0, 0, 0}, {0, 42, 200}};
        options.constants = kova::test::kTestProbeConstants;
        auto started = kova::EchoResponder::start(options, clock_);
        ASSERT_TRUE(started.ok());
        responder_ = std::move(started.value());
        plainPort_ = responder_->ports()[0];
        secretPort_ = responder_->ports()[1];
    }

    // The order of these members matters: probe_ is built from resolver_ and clock_, and
    // responder_, which was started with clock_, is destroyed before it.
    kova::test::PinnedWallClock clock_{kova::test::unixSeconds(1'800'000'015)};
    kova::test::FakeResolver resolver_{{{"echo.test", "127.0.0.1"}}};
    kova::UdpEchoProbe probe_{resolver_, clock_, kova::test::kTestProbeConstants, 300ms};
    kova::EventLoopMainQueue queue_;
    std::unique_ptr<kova::EchoResponder> responder_;
    long plainPort_ = 0;
    long secretPort_ = 0;
};

// A probe that blocks until released, counting how many run at once.
class GatedProbe final : public kova::HostProbe {
  public:
    // Reports its arrival, then holds the calling thread until release(). The port is returned as
    // the latency, so a test can tell which probe's result was filed under which key.
    KOVAProbeResult probeHost(const std::string&, long port, std::int32_t,
                              std::int32_t) const override {
        std::unique_lock lock(mutex_);
        ++started_;
        ++running_;
        // Updated under the same lock as running_, so no short peak is missed.
        maxRunning_ = std::max(maxRunning_, running_);
        changed_.notify_all();
        // Waiting gives up the mutex, which lets further probes enter and be counted. Once
        // released_ is set it stays set, so later probes pass straight through.
        changed_.wait(lock, [&] { return released_; });
        --running_;
        return {port, -1, KOVAProbeResult::kReachable};
    }
    // Call this before release(), because running_ falls again afterwards. There is no time limit:
    // if fewer than count probes ever run together, it blocks.
    void waitForRunning(int count) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return running_ >= count; });
    }
    void release() const {
        const std::lock_guard lock(mutex_);
        released_ = true;
        // Probes and waitForRunning share one condition variable, so all waiters must wake and
        // check their own condition.
        changed_.notify_all();
    }
    int maxRunning() const {
        const std::lock_guard lock(mutex_);
        return maxRunning_;
    }
    int started() const {
        const std::lock_guard lock(mutex_);
        return started_;
    }

  private:
    // Mutable because probeHost is const in the interface, yet has to count and block.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int running_ = 0;
    mutable int maxRunning_ = 0;
    mutable int started_ = 0;
    mutable bool released_ = false;
};

ProbeTarget target(const std::string& host, long port, std::int32_t secret = 0,
                   std::int32_t ballast = 0) {
    return ProbeTarget{.host = host, .port = port, .secret = secret, .ballast = ballast};
}

}  // namespace

TEST_F(ServerProberTest, ProbesEachDistinctUsableTargetOnceAndReportsOnTheMainQueue) {
    kova::ServerProber prober(queue_, probe_);
    const std::string plainKey = kova::keyForHost("127.0.0.1", plainPort_, "echo");
    const std::string secretKey = kova::keyForHost("echo.test", secretPort_, "echo");
    const std::string unresolvedKey = kova::keyForHost("nowhere.test", plainPort_, "echo");
    // Six targets give three results: the repeated one shares a key with the first, and those
    // without a port or a host are dropped. The unresolvable name is kept and reported as not
    // attempted.
    const std::vector<ProbeTarget> targets = {
        target("127.0.0.1", plainPort_), target("echo.test", secretPort_, 42, 200),
        target("127.0.0.1", plainPort_),  // a second record of the same server
        target("127.0.0.1", 0),           // no port to probe
        target("", plainPort_),          target("nowhere.test", plainPort_),
    };
    Recorded seen;
    const ProbeResults results = runToCompletion(queue_, prober, targets, seen);

    EXPECT_EQ(seen.completions, 1);
    EXPECT_FALSE(seen.offMainQueue);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results.at(plainKey).reach, KOVAProbeResult::kReachable);
    EXPECT_EQ(results.at(secretKey).reach, KOVAProbeResult::kReachable);
    EXPECT_EQ(results.at(unresolvedKey), (KOVAProbeResult{-1, -1, 0}));
    // Both records of the first server were served by one probe of 64 requests.
    EXPECT_EQ(responder_->validRequests(), 2 * 64u);
    ASSERT_EQ(seen.progress.size(), 3u);
    // Each of the three progress calls must carry the value that the final map holds for its key.
    for (const auto& [key, result] : seen.progress) EXPECT_EQ(results.at(key), result);
    EXPECT_FALSE(prober.isRunning());
}

TEST_F(ServerProberTest, RefusesASecondRunAndStartsTheNextOneEmpty) {
    kova::ServerProber prober(queue_, probe_);
    Recorded first;
    bool refusedCalled = false;
    const bool started =
        prober.probeTargets({target("127.0.0.1", plainPort_)}, nullptr,
                            [&](const ProbeResults& results) { first.completion = results; });
    ASSERT_TRUE(started);
    // The queue has not been pumped yet, so the completion is still undelivered here, however fast
    // the probe is.
    EXPECT_TRUE(prober.isRunning());
    // Tried twice, so that a first refusal which disturbed the running state would show in the
    // second.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(prober.probeTargets(
            {target("127.0.0.1", secretPort_, 42, 200)},
            [&](auto&, auto&) { refusedCalled = true; }, [&](auto&) { refusedCalled = true; }));
    }
    // Pumping the queue would also run any callback wrongly queued by the refused calls, which
    // refusedCalled then shows.
    ASSERT_TRUE(queue_.runUntil([&] { return first.completion.has_value(); }, 20s));
    EXPECT_EQ(first.completion->size(), 1u);

    Recorded second;
    const ProbeResults next =
        runToCompletion(queue_, prober, {target("127.0.0.1", secretPort_, 42, 200)}, second);
    ASSERT_EQ(next.size(), 1u);
    // With a size of one, this key proves that the first run's result was not carried over.
    EXPECT_TRUE(next.contains(kova::keyForHost("127.0.0.1", secretPort_, "echo")));
    EXPECT_FALSE(refusedCalled);
    // Two accepted runs of 64 requests each; a refused call that probed anyway would raise the
    // count.
    EXPECT_EQ(responder_->validRequests(), 2 * 64u);
}

TEST_F(ServerProberTest, NothingToProbeCompletesEmptyOnTheMainQueue) {
    kova::ServerProber prober(queue_, probe_);
    // Both targets lack a usable port or host, yet the run must still count as started and report
    // its completion.
    Recorded seen;
    const ProbeResults results =
        runToCompletion(queue_, prober, {target("127.0.0.1", 0), ProbeTarget{}}, seen);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(seen.completions, 1);
    EXPECT_FALSE(seen.offMainQueue);
}

TEST(ServerProberLimit, RunsAtMostEightProbesAtOnce) {
    kova::EventLoopMainQueue queue;
    GatedProbe gated;
    std::vector<ProbeTarget> targets;
    // Different ports make 20 distinct keys, so none is merged as a duplicate. The gated probe
    // sends no traffic.
    for (long port = 1; port <= 20; ++port) targets.push_back(target("127.0.0.1", port));
    std::optional<ProbeResults> done;
    {
        kova::ServerProber prober(queue, gated);
        ASSERT_TRUE(prober.probeTargets(targets, nullptr, [&](auto& r) { done = r; }));
        // Reaching eight proves the lower bound. The peak read after all 20 have finished proves
        // the upper one.
        gated.waitForRunning(8);
        gated.release();
        ASSERT_TRUE(queue.runUntil([&] { return done.has_value(); }, 20s));
    }
    EXPECT_EQ(gated.maxRunning(), 8);
    ASSERT_EQ(done->size(), 20u);
    // The latency equals the port, so 17 under the key for port 17 shows that results are not
    // mixed up between workers.
    EXPECT_EQ(done->at(kova::keyForHost("127.0.0.1", 17, "echo")).rttMs, 17);
}

// Quitting with a long list queued waits for the probes under way, never for the rest.
TEST(ServerProberLimit, DestroyingTheProberStartsNoQueuedProbe) {
    kova::EventLoopMainQueue queue;
    GatedProbe gated;
    std::vector<ProbeTarget> targets;
    for (long port = 1; port <= 100; ++port) targets.push_back(target("127.0.0.1", port));
    bool reported = false;
    auto prober = std::make_unique<kova::ServerProber>(queue, gated);
    ASSERT_TRUE(prober->probeTargets(
        targets, [&](auto&, auto&) { reported = true; }, [&](auto&) { reported = true; }));
    gated.waitForRunning(8);
    // Stopped while all eight workers are still held at the gate, so none is free to take a ninth
    // target once it opens.
    prober->stop();
    // Destruction blocks until the gate opens. Done on this thread ahead of release(), it would
    // wait forever.
    std::thread quit([&] { prober.reset(); });  // waits for the eight under way
    gated.release();
    quit.join();
    EXPECT_EQ(gated.started(), 8);
    // The condition is never true, so this pumps for the full 50 ms and gives any leftover
    // callback the chance to show itself.
    queue.runUntil([] { return false; }, 50ms);
    EXPECT_FALSE(reported);
}
