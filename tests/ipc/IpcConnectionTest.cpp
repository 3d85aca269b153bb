/*
 * Runs IpcConnection against a live IpcServer on a Unix socket in a temporary folder and checks
 * what a caller sees: replies, pushes, drops, invalidation, refused peers and malformed frames.
 * EchoService sits behind the server and records what reached it in atomics and a locked list.
 * callAndWait turns the callback interface into a blocking one, and eventually polls for work done
 * on other threads. Tests that need a call pending wait for heldCount before they end the
 * connection, since otherwise the service might not have the request yet.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <random>

#include "ipc/Frame.h"
#include "ipc/IpcConnection.h"
#include "ipc/IpcError.h"
#include "ipc/IpcServer.h"
#include "ipc/UnixSocket.h"
#include "tests/support/FakeHelper.h"
#include "tests/support/TempDir.h"

using namespace kova;
using namespace kova::ipc;
using namespace std::chrono_literals;

namespace {

// "echo" replies with its arguments, "hold" is answered by release(), "notify"
// pushes "note" before replying.
class EchoService final : public IpcServerHandler {
  public:
    void handleRequest(const std::shared_ptr<ServerConnection>& c, const Request& r) override {
        // Counted before the operation is looked at, so held requests count too, and a test can
        // tell that a request arrived whether or not it was answered.
        ++requests;
        if (r.operation == "hold") {
            std::lock_guard lock(mutex);
            held.emplace_back(c, r.id);
            // Stored after the entry is in the list and under the same lock, so a test that has
            // seen heldCount reach 1 can call closeAll() and be sure to find that entry.
            heldCount.store(static_cast<int>(held.size()));
            return;
        }
        if (r.operation == "notify") c->push("note", r.arguments);
        c->reply(r.id, r.arguments);
    }
    void connectionOpened(const std::shared_ptr<ServerConnection>&) override { ++opened; }
    // Ends held calls by closing their connections without a reply, which the client sees as a
    // drop in mid-call. heldCount keeps its last value.
    void closeAll() {
        std::lock_guard lock(mutex);
        for (auto& [c, id] : held) c->close();
        held.clear();
    }

    std::atomic<int> requests{0};
    std::atomic<int> opened{0};
    std::atomic<int> heldCount{0};
    std::mutex mutex;
    // The shared pointers keep each held connection object alive until closeAll() or the end of
    // the service.
    std::vector<std::pair<std::shared_ptr<ServerConnection>, std::uint64_t>> held;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
    // Bounded wait for another thread's work; no timeline depends on it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is tested before the deadline, so it runs at least once even with a timeout of
    // zero.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Blocks until the completion hands its result to the promise. After 10 seconds without one it
// returns an error of domain "test" and code -1, so a lost completion fails the test instead of
// hanging it.
Result<Json> callAndWait(IpcConnection& connection, const std::string& op, Json args) {
    std::promise<Result<Json>> done;
    auto future = done.get_future();
    connection.call(op, std::move(args), [&done](Result<Json> r) { done.set_value(std::move(r)); });
    if (future.wait_for(10s) != std::future_status::ready) {
        return Error{"test", -1, "no completion"};
    }
    return future.get();
}

class IpcConnectionTest : public ::testing::Test {
  protected:
    // start() returns an error if there is one, so a false value means the server is up.
    void SetUp() override { ASSERT_FALSE(server->start()); }

    test::TempDir dir;
    RecordingLog log;
    EchoService service;
    std::string path = dir.file("s.sock");
    // Must stay the last member: options() reads path, which in turn needs dir, and members are
    // initialized in order of declaration. Destruction runs in reverse, so the server goes while
    // the service and the log it was given still exist.
    std::unique_ptr<IpcServer> server = std::make_unique<IpcServer>(options(), service, log);

    // Batches of a hundred garbage peers from this one user: above the usual caps,
    // which have tests of their own.
    IpcServerOptions options() const {
        IpcServerOptions o{path, 0600, test::FakeHelper::policyForThisProcess(), "test: "};
        o.limits.maxConnections = 1000;
        o.limits.maxConnectionsPerUser = 1000;
        return o;
    }
};

}  // namespace

TEST_F(IpcConnectionTest, RepliesAndPushesArriveInOrderOnOneConnection) {
    IpcConnection connection(path);
    std::vector<std::string> seen;
    std::mutex m;
    connection.setPushHandler([&](const std::string& op, const Json& args) {
        std::lock_guard lock(m);
        seen.push_back(op + ":" + args.dump());
    });
    auto r = callAndWait(connection, "notify", Json{{"n", 1}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r.value(), (Json{{"n", 1}}));
    // No wait is needed before looking at seen: the service pushes before it replies, so with
    // delivery in order the handler has run by the time the reply is here.
    std::lock_guard lock(m);
    EXPECT_EQ(seen, std::vector<std::string>{"note:{\"n\":1}"});
    EXPECT_EQ(service.opened.load(), 1);
}

TEST_F(IpcConnectionTest, ManyConcurrentCallsEachCompleteOnceWithTheirOwnReply) {
    IpcConnection connection(path);
    constexpr int kCalls = 500;
    std::atomic<int> completed{0}, matched{0};
    for (int i = 0; i < kCalls; ++i) {
        // i is captured by copy because the loop changes it while earlier calls are still pending.
        connection.call("echo", Json{{"i", i}}, [&, i](Result<Json> r) {
            // The default -1 matches no i from 0 to 499, so a reply without the field counts as a
            // mismatch. matched is raised before completed, so it is final once completed reaches
            // 500.
            if (r && r.value().value("i", -1) == i) ++matched;
            ++completed;
        });
    }
    ASSERT_TRUE(eventually([&] { return completed.load() == kCalls; }));
    EXPECT_EQ(matched.load(), kCalls);
}

TEST_F(IpcConnectionTest, UnreachableServiceIsInvalidOnceAndStaysDead) {
    server->stop();
    IpcConnection connection(path);
    std::atomic<int> invalidations{0}, interruptions{0};
    connection.setInvalidationHandler([&] { ++invalidations; });
    connection.setInterruptionHandler([&] { ++interruptions; });
    // The first call finds nobody listening and the second meets a connection that is already
    // invalid. Both must fail alike, yet the invalidation handler runs for the first alone.
    for (int i = 0; i < 2; ++i) {
        auto r = callAndWait(connection, "echo", Json::object());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().domain, kConnectionErrorDomain);
        EXPECT_EQ(r.error().code, kConnectionInvalid);
    }
    EXPECT_EQ(invalidations.load(), 1);
    EXPECT_EQ(interruptions.load(), 0);
}

TEST_F(IpcConnectionTest, ServiceDroppingMidCallInterruptsAndTheNextCallReconnects) {
    IpcConnection connection(path);
    std::atomic<int> interruptions{0};
    connection.setInterruptionHandler([&] { ++interruptions; });
    std::promise<Result<Json>> held;
    connection.call("hold", Json::object(), [&](Result<Json> r) { held.set_value(std::move(r)); });
    // Without this wait closeAll() could find an empty list, and the call would then stay pending.
    ASSERT_TRUE(eventually([&] { return service.heldCount.load() == 1; }));
    service.closeAll();
    // Taking the future after the completion may have run is fine, as the promise keeps the value.
    auto future = held.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto r = future.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, kConnectionInterrupted);
    // Waited for separately, because the call's completion does not show that the interruption
    // handler has run too.
    ASSERT_TRUE(eventually([&] { return interruptions.load() == 1; }));

    EXPECT_TRUE(callAndWait(connection, "echo", Json::object()));
    // One connection for the held call and a second one for the echo after the drop.
    EXPECT_EQ(service.opened.load(), 2);
}

TEST_F(IpcConnectionTest, InvalidateFailsPendingCallsAndRemovedHandlersStaySilent) {
    IpcConnection connection(path);
    std::atomic<int> events{0};
    connection.setInterruptionHandler([&] { ++events; });
    connection.setInvalidationHandler([&] { ++events; });
    // A finished call proves the connection is established, so the later invalidate() acts on a
    // live one.
    ASSERT_TRUE(callAndWait(connection, "echo", Json::object()));
    std::promise<Result<Json>> held;
    connection.call("hold", Json::object(), [&](Result<Json> r) { held.set_value(std::move(r)); });
    ASSERT_TRUE(eventually([&] { return service.heldCount.load() == 1; }));
    // Has to come before invalidate(), or the invalidation handler could still raise events.
    connection.removeHandlers();
    connection.invalidate();
    auto r = held.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, kConnectionInvalid);
    EXPECT_EQ(callAndWait(connection, "echo", Json::object()).error().code, kConnectionInvalid);
    EXPECT_EQ(events.load(), 0);
}

TEST_F(IpcConnectionTest, DestroyingTheConnectionCompletesWhatIsPending) {
    std::promise<Result<Json>> held;
    {
        IpcConnection connection(path);
        connection.call("hold", Json::object(),
                        [&](Result<Json> r) { held.set_value(std::move(r)); });
        ASSERT_TRUE(eventually([&] { return service.heldCount.load() == 1; }));
    }
    auto future = held.get_future();
    // A wait of zero seconds: the destructor must have run the completion before it returned, not
    // left it to another thread.
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(future.get().error().code, kConnectionInvalid);
}

// The disconnect sent at quit: the owner lets go of the connection at once, and the
// request must still reach the service.
TEST_F(IpcConnectionTest, ACallMadeJustBeforeTheConnectionGoesIsStillWritten) {
    for (int run = 0; run < 30; ++run) {
        SCOPED_TRACE(run);
        // The service outlives every run and its counter keeps growing, so each run compares with
        // its own starting value.
        const int before = service.requests.load();
        std::atomic<int> completions{0};
        {
            IpcConnection connection(path);
            connection.call("echo", Json::object(), [&](Result<Json>) { ++completions; });
        }
        EXPECT_TRUE(eventually([&] { return service.requests.load() == before + 1; }, 5s));
        // Read without waiting, since destruction completes the call. The result itself is
        // ignored: a reply and a failure both count, but exactly one must come.
        EXPECT_EQ(completions.load(), 1);
    }
}

TEST_F(IpcConnectionTest, SocketPathsLongerThanSunPathAreRefused) {
    // 5 + 110 = 115 bytes, beyond the 107 that fit.
    const std::string longPath = "/tmp/" + std::string(110, 'p');
    auto listened = listenUnix(longPath, 0600);
    ASSERT_FALSE(listened);
    EXPECT_NE(listened.error().message.find("sun_path"), std::string::npos);
    IpcConnection connection(longPath);
    EXPECT_EQ(callAndWait(connection, "echo", Json::object()).error().code, kConnectionInvalid);
    // 107 bytes plus the NUL is the most sun_path holds.
    EXPECT_TRUE(makeSocketAddress("/" + std::string(106, 'p')));
    EXPECT_FALSE(makeSocketAddress("/" + std::string(107, 'p')));
}

struct PeerCase {
    const char* name;
    // Changes a policy that admits this very process, so each case spells out only what differs
    // from being allowed.
    std::function<void(PeerPolicy&)> adjust;
    bool served;
};

class PeerCheckTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerCheckTest, OnlyAllowedPeersAreServed) {
    test::TempDir dir;
    RecordingLog log;
    EchoService service;
    PeerPolicy policy = test::FakeHelper::policyForThisProcess();
    GetParam().adjust(policy);
    // Mode 0666 lets any user open the socket file, which leaves the decision to the policy under
    // test.
    IpcServer server({dir.file("p.sock"), 0666, policy, "test: "}, service, log);
    ASSERT_FALSE(server.start());
    IpcConnection connection(dir.file("p.sock"));
    auto r = callAndWait(connection, "echo", Json{{"x", 1}});
    EXPECT_EQ(bool(r), GetParam().served);
    if (!GetParam().served) {
        // A refused peer does get connected and is then dropped, hence interrupted and not invalid
        // as with an unreachable service.
        EXPECT_EQ(r.error().code, kConnectionInterrupted);
        EXPECT_EQ(service.requests.load(), 0);
        EXPECT_EQ(service.opened.load(), 0);
        // The log is read at once, so the refusal has to be written before the client sees its
        // connection close.
        EXPECT_FALSE(log.lines().empty());
        EXPECT_NE(log.lines().front().find("test: refused peer"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerCheckTest,
    ::testing::Values(PeerCase{"AllowedUserAndProgram", [](PeerPolicy&) {}, true},
                      PeerCase{"WrongExecutable",
                               [](PeerPolicy& p) { p.allowedExecutables = {"/usr/bin/kova"}; },
                               false},
                      PeerCase{"WrongUser", [](PeerPolicy& p) { p.allowedUids = {54321}; }, false},
                      PeerCase{"AnyProgramOfTheUserWithoutProgramCheck",
                               [](PeerPolicy& p) {
                                   p.allowedExecutables = {"/usr/bin/kova"};
                                   // The same executable list refuses the peer in
                                   // "WrongExecutable"; with the check off it no longer matters.
                                   p.checkProgram = false;
                               },
                               true},
                      PeerCase{"WrongUserWithoutProgramCheck",
                               [](PeerPolicy& p) {
                                   p.allowedUids = {54321};
                                   p.checkProgram = false;
                               },
                               false},
                      PeerCase{"GroupMember",
                               [](PeerPolicy& p) {
                                   p.allowedUids = {54321};
                                   // The user id does not match, so the process's own group is
                                   // what admits it.
                                   p.allowedGroup = ::getegid();
                               },
                               true},
                      PeerCase{"GroupMemberWithWrongExecutable",
                               [](PeerPolicy& p) {
                                   p.allowedUids = {54321};
                                   p.allowedGroup = ::getegid();
                                   // Group membership stands in for the user check only; the
                                   // program must still be on the list.
                                   p.allowedExecutables = {"/usr/bin/kova"};
                               },
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IpcConnectionTest, TenThousandGarbageFramesLeaveTheServerServing) {
    // A peer stuck half-way through a frame must not hold up anyone else.
    auto stalled = connectUnix(path);
    ASSERT_TRUE(stalled);
    // The header announces 0x100 = 256 bytes and 7 follow, so the server keeps waiting for 249
    // more. The explicit length 11 is needed because the text starts with NUL bytes, where a plain
    // C string would end.
    ASSERT_TRUE(sendAll(stalled.value().get(), std::string("\x00\x00\x01\x00{\"kind\"", 11)));

    // A fixed seed gives the same bytes on every run.
    std::mt19937 rng(1234);
    auto garbage = [&](int i) -> std::string {
        switch (i % 5) {
            case 0: {  // random bytes in a valid frame
                // Between 0 and 199 bytes, so empty bodies occur as well.
                std::string b(rng() % 200, '\0');
                for (auto& c : b) c = static_cast<char>(rng());
                return *encodeFrame(b);
            }
            case 1:  // a length above the limit
                return std::string("\xff\xff\xff\xff", 4) + "junk";
            case 2:  // JSON of the wrong shape
                return *encodeFrame(R"({"kind":"request","id":"x","op":1})");
            case 3:  // a reply sent to the server
                return *encodeFrame(R"({"kind":"reply","id":1,"values":{}})");
            default:  // an unknown kind
                // The extra field "z" is what makes this otherwise complete request unacceptable.
                return *encodeFrame(R"({"kind":"request","id":1,"op":"x","args":{},"z":0})");
        }
    };
    constexpr int kFrames = 10000;
    constexpr int kBatch = 100;
    // 100 batches of 100, each kind of garbage sent 2000 times. A whole batch is sent before
    // anything is read, so up to 101 connections are open at once, counting the stalled one.
    for (int start = 0; start < kFrames; start += kBatch) {
        std::vector<FileDescriptor> batch;
        for (int i = start; i < start + kBatch; ++i) {
            auto fd = connectUnix(path);
            ASSERT_TRUE(fd) << fd.error().message;
            ASSERT_TRUE(sendAll(fd.value().get(), garbage(i)));
            batch.push_back(std::move(fd.value()));
        }
        for (auto& fd : batch) {
            char buf[64];
            // The server answers garbage by closing: reading ends with EOF.
            EXPECT_EQ(::recv(fd.get(), buf, sizeof(buf), 0), 0);
        }
    }
    EXPECT_EQ(service.requests.load(), 0);
    // Every bad frame gave its input back: only the stalled peer's is held.
    EXPECT_EQ(server->heldInput(), 11u);
    // One line per kind and second, never one per frame.
    EXPECT_GE(log.lines().size(), 1u);
    EXPECT_LT(log.lines().size(), 100u);

    // The stalled peer is still connected here, so this call also shows that it blocks nobody.
    IpcConnection connection(path);
    auto r = callAndWait(connection, "echo", Json{{"still", "here"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r.value()["still"], "here");
}
