// The daemon's service over a real socket: the delegate behind the IPC server, the
// controller on fake ports and virtual time. Clients are real connections; the test
// thread runs the controller's queue while it waits for their answers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/Files.h"
#include "core/PlatformConstants.h"
#include "core/VirtualMainQueue.h"
#include "daemon/SavedState.h"
#include "daemon/ServerDelegate.h"
#include "ipc/Frame.h"
#include "ipc/IpcConnection.h"
#include "ipc/IpcServer.h"
#include "ipc/UnixSocket.h"
#include "tests/daemon/FakeServerPorts.h"
#include "tests/daemon/FakeSystemCommands.h"
#include "tests/support/TempDir.h"

namespace kova::daemon {
namespace {

using namespace std::chrono_literals;
using namespace test;

// A user no test machine gives the service group.
constexpr uid_t kOutsiderUid = 4327;

// The info object expected from a daemon with nothing saved. Tests compare it whole, so a missing
// or additional key fails them too; the restore test expects pid and clients on top of these five.
const Json kFreshInfo = Json{
    {"state", 0}, {"configured", false}, {"portForward", "unknown"}, {"port", 0}, {"lanAccess", 1}};

// Resolves the link to the binary that is running, so the policy matches wherever the build placed
// the test.
std::string thisExecutable() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The pushes one application connection received, in order.
struct AppClient {
    explicit AppClient(const std::string& socketPath) : connection(socketPath) {
        // Installed before any call is made. Since the connection opens with its first call, the
        // push sent on accepting cannot arrive before there is a handler to record it.
        connection.setPushHandler([this](const std::string& op, const Json& args) {
            std::lock_guard lock(mutex);
            pushes.emplace_back(op, args);
        });
    }
    std::size_t pushCount() const {
        std::lock_guard lock(mutex);
        return pushes.size();
    }
    // Returns a copy, so the caller can use it after the lock is released while the reply thread
    // goes on appending. An index past the end throws.
    std::pair<std::string, Json> push(std::size_t i) const {
        std::lock_guard lock(mutex);
        return pushes.at(i);
    }

    mutable std::mutex mutex;
    std::vector<std::pair<std::string, Json>> pushes;
    ipc::IpcConnection connection;  // last: its reply thread uses the members above
};

// Passes everything to the delegate and counts closes, so a test knows when the server
// thread has seen a peer go.
struct CountingHandler final : ipc::IpcServerHandler {
    void connectionOpened(const std::shared_ptr<ipc::ServerConnection>& c) override {
        target->connectionOpened(c);
    }
    void handleRequest(const std::shared_ptr<ipc::ServerConnection>& c,
                       const ipc::Request& r) override {
        target->handleRequest(c, r);
    }
    // Forwards first and counts second: once a test reads the new count, the delegate's own
    // handler has already returned. Work that handler left on the queue still needs a
    // runPending().
    void connectionClosed(const std::shared_ptr<ipc::ServerConnection>& c) override {
        target->connectionClosed(c);
        ++closed;
    }
    // Not owned, and used without a null check, so it has to be set before the server starts
    // accepting.
    KOVAServerDelegate* target = nullptr;
    // Raised on the server thread and read on the test thread, hence atomic. It is not reset
    // between daemons of one test.
    std::atomic<int> closed{0};
};

// Holds one daemon and the fakes under it. The test thread stands in for the daemon's main thread:
// unless it runs the queue, requests that need the controller stay unanswered, so waiting goes
// through serveUntil() and not through a blocking call. Saved state has to be staged before
// startDaemon(), because the delegate restores hosting while it is being constructed.
class ServerServiceTest : public ::testing::Test {
  protected:
    // The test's own process, as the only admitted program.
    static ipc::PeerPolicy ownPolicy() {
        ipc::PeerPolicy policy;
        policy.allowedUids = {::getuid()};
        policy.allowedExecutables = {thisExecutable()};
        return policy;
    }

    // Builds the delegate, points the handler at it and only then starts the server, so no
    // connection can meet an unset target. To start a second daemon in one test, stop the first
    // server beforehand, because the delegate is replaced before the server is.
    void startDaemon(std::string_view buildNumber = "7", ipc::PeerPolicy policy = ownPolicy(),
                     mode_t socketMode = 0600) {
        delegate = std::make_unique<KOVAServerDelegate>(
            ServerControllerPorts{queue, commands, launcher, iface, forwarding, awake, clients,
                                  pauses, log},
            serverDir, buildNumber);
        handler.target = delegate.get();
        ipc::IpcServerOptions options{socketPath, socketMode, std::move(policy), kServerLogPrefix};
        server = std::make_unique<ipc::IpcServer>(options, handler, log);
        ASSERT_FALSE(server->start());
    }
    void TearDown() override {
        // The pointer is null when a test was skipped or failed before starting a daemon. Stopping
        // here ends the calls into the handler while the delegate and the fakes still exist.
        if (server) server->stop();
    }

    // Runs the controller's queue (without moving its time) until `done`; a bound on
    // the wait for the other threads, not a timeline.
    template <class Pred>
    bool serveUntil(Pred done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            // Running the queue before asking means a condition met by queued work is seen in the
            // same round. The condition is also asked once more before the deadline is looked at,
            // so a late success still counts.
            queue.runPending();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    }
    Result<Json> call(AppClient& client, const std::string& op, Json args = Json::object()) {
        struct Outcome {
            std::mutex mutex;
            std::optional<Result<Json>> result;
        };
        // Shared with the callback and not kept on the stack: after a timeout this function
        // returns while the reply may still come, and the callback then needs somewhere valid to
        // write.
        auto outcome = std::make_shared<Outcome>();
        client.connection.call(op, std::move(args), [outcome](Result<Json> r) {
            std::lock_guard lock(outcome->mutex);
            outcome->result.emplace(std::move(r));
        });
        // The reply depends on work this very thread has to do, so it keeps running the queue
        // while it waits.
        const bool answered = serveUntil([&] {
            std::lock_guard lock(outcome->mutex);
            return outcome->result.has_value();
        });
        // A timeout becomes an ordinary error, so the caller's assertion fails with a message
        // naming the operation.
        if (!answered) return Error{"test", -1, "no reply to " + op};
        std::lock_guard lock(outcome->mutex);
        return *outcome->result;
    }
    // The connection opens with its first call.
    void connect(AppClient& client) { ASSERT_TRUE(call(client, "getVersion")); }
    // The client's next push, once it has `n` of them.
    Json waitForPush(const AppClient& client, std::size_t n) {
        // Counts from one: n = 3 waits for three pushes and returns the one at index 2. On a
        // timeout the failure is recorded and a null value returned, which keeps push() from being
        // asked for an index that does not exist.
        EXPECT_TRUE(serveUntil([&] { return client.pushCount() >= n; })) << "push " << n;
        if (client.pushCount() < n) return Json();
        auto [op, args] = client.push(n - 1);
        EXPECT_EQ(op, "hostStateDidChange");
        return args;
    }
    // Lays out what an earlier run would have left: the server executable and a saved state that
    // is configured, on port 1194, with LAN access 2. The helpers report differently:
    // makeDirectories gives true on success, while writeFileAtomically gives something that tests
    // false.
    void stageConfiguredServer(bool shouldRun) {
        const std::string bin = serverDir + "/bin";
        ASSERT_TRUE(makeDirectories(bin, 0700));
        ASSERT_FALSE(writeFileAtomically(bin + "/" + std::string(platform::kServerExecutableName),
                                         "#!/bin/sh\n", 0755));
        auto text = savedStateText({true, shouldRun, 1194, 2, "owner-cn"});
        ASSERT_TRUE(text);
        ASSERT_FALSE(writeFileAtomically(serverDir + "/state.plist", *text, 0600));
    }

    // The paths below are derived from this directory, so it has to be declared before them.
    // Destruction runs the other way: the server goes first, then the delegate, then the handler
    // and the fakes they were using.
    kova::test::TempDir dir;
    std::string serverDir = dir.file("server");
    std::string socketPath = dir.file("server.sock");
    VirtualMainQueue queue;
    FakeSystemCommands commands;
    FakeLauncher launcher;
    FakeInterface iface;
    FakeForwarding forwarding;
    FakeAwake awake;
    FakeClients clients;
    RecordingPauses pauses;
    RecordingLog log;
    CountingHandler handler;
    std::unique_ptr<KOVAServerDelegate> delegate;
    std::unique_ptr<ipc::IpcServer> server;
};

TEST_F(ServerServiceTest, AFreshDaemonIsStoppedUnconfiguredAndSaysSoFirst) {
    startDaemon();
    AppClient app(socketPath);
    auto status = call(app, "getHostStatus");
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status.value(), (Json{{"state", 0}, {"info", kFreshInfo}}));
    // The push made on accepting came before any reply.
    EXPECT_EQ(waitForPush(app, 1), (Json{{"state", 0}, {"info", kFreshInfo}}));

    // Each of these calls succeeds as a call. That startServer cannot do its work is told inside
    // the reply, with ok false and a reason, not as a transport error.
    const struct {
        const char* op;
        Json reply;
        const char* line;
    } alwaysTrue[] = {
        {"stopServer", Json{{"ok", true}}, "net.kova.server: stopServer"},
        {"deconfigure", Json{{"ok", true}}, "net.kova.server: deconfigure"},
        {"startServer", Json{{"ok", false}, {"error", "not configured"}},
         "net.kova.server: startServer"},
    };
    for (const auto& c : alwaysTrue) {
        SCOPED_TRACE(c.op);
        auto r = call(app, c.op);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r.value(), c.reply);
        EXPECT_TRUE(log.contains(c.line));
    }
    // Stop and deconfigure say so to the application; the state stays 0.
    EXPECT_EQ(waitForPush(app, 3)["state"], 0);
    EXPECT_TRUE(log.contains("net.kova.server: host state -> 0"));
}

TEST_F(ServerServiceTest, VersionIsTheBuildNumberOrZero) {
    for (const std::string_view build : {"7", ""}) {
        SCOPED_TRACE(build);
        startDaemon(build);
        AppClient app(socketPath);
        auto r = call(app, "getVersion");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r.value(), (Json{{"version", build.empty() ? "0" : "7"}}));
        // The next round's startDaemon() destroys this delegate, so the server that calls into it
        // has to be stopped first.
        server->stop();
        queue.runPending();  // what the stop left for this delegate
    }
}

TEST_F(ServerServiceTest, OperationsReachTheControllerWithTheirLogLines) {
    startDaemon();
    AppClient app(socketPath);
    connect(app);
    waitForPush(app, 1);
    // Mode 7 is logged as it was received, while the state pushed afterwards carries the corrected
    // value 1.
    auto lan = call(app, "setLANAccess", Json{{"mode", 7}, {"ownerCN", "alice"}});
    ASSERT_TRUE(lan);
    EXPECT_EQ(lan.value(), (Json{{"ok", true}}));
    EXPECT_TRUE(log.contains("net.kova.server: setLANAccess 7"));
    // Out of range becomes "owner"; the owner is kept.
    EXPECT_EQ(waitForPush(app, 2)["info"]["lanAccess"], 1);
    EXPECT_EQ(delegate->controller().homeNetwork().ownerCN(), "alice");
    // An empty ownerCN does not erase the stored one: the mode changes to 0 and "alice" stays.
    ASSERT_TRUE(call(app, "setLANAccess", Json{{"mode", 0}, {"ownerCN", ""}}));
    EXPECT_EQ(waitForPush(app, 3)["info"]["lanAccess"], 0);
    EXPECT_EQ(delegate->controller().homeNetwork().ownerCN(), "alice");

    // Whatever configure answers, it answers once, after its log line.
    auto configure =
        call(app, "configureWithServerBinary",
             Json{{"serverBinary", "/usr/sbin/openvpn"},
                  {"config", "port 1194\n"},
                  {"pki", {{"ca", "c"}, {"cert", "c"}, {"key", "k"}, {"dh", "d"}, {"taKey", "t"}}},
                  {"port", 1194}});
    // Only the form of the answer is checked. Whether configuring succeeded is left open; the
    // reply merely has to decode.
    ASSERT_TRUE(configure) << configure.error().message;
    EXPECT_TRUE(decodeConfigureReply(configure.value()));
    EXPECT_TRUE(log.contains("net.kova.server: configure (port 1194)"));
}

TEST_F(ServerServiceTest, ANewerConnectionTakesThePushesAndAReplacedOnesLateCloseLeavesIt) {
    startDaemon();
    // On the heap so that it can be closed in the middle of the test, while the second connection
    // stays open.
    auto first = std::make_unique<AppClient>(socketPath);
    ASSERT_TRUE(call(*first, "getVersion"));
    waitForPush(*first, 1);
    AppClient second(socketPath);
    ASSERT_TRUE(call(second, "getVersion"));
    EXPECT_EQ(waitForPush(second, 1), (Json{{"state", 0}, {"info", kFreshInfo}}));

    ASSERT_TRUE(call(second, "setLANAccess", Json{{"mode", 2}, {"ownerCN", ""}}));
    EXPECT_EQ(waitForPush(second, 2)["info"]["lanAccess"], 2);
    // The replaced connection still gets its own replies, and no pushes.
    ASSERT_TRUE(call(*first, "setLANAccess", Json{{"mode", 0}, {"ownerCN", ""}}));
    EXPECT_EQ(waitForPush(second, 3)["info"]["lanAccess"], 0);
    // Checked once the first client has its reply and the second its third push. By then the state
    // change has been sent out, so a push wrongly sent to the first connection had its chance to
    // show.
    EXPECT_EQ(first->pushCount(), 1u);

    first.reset();
    // Waits until the delegate has been told of the close, then runs what that left on the queue.
    // Had the late close cleared the current connection, the fourth push below would never reach
    // the second client.
    ASSERT_TRUE(serveUntil([&] { return handler.closed.load() == 1; }));
    queue.runPending();
    ASSERT_TRUE(call(second, "stopServer"));
    EXPECT_EQ(waitForPush(second, 4)["state"], 0);
}

TEST_F(ServerServiceTest, PushesWithNobodyConnectedAreDropped) {
    startDaemon();
    {
        // Leaving this scope destroys the client, which closes its connection.
        AppClient gone(socketPath);
        ASSERT_TRUE(call(gone, "getVersion"));
    }
    ASSERT_TRUE(serveUntil([&] { return handler.closed.load() == 1; }));
    queue.runPending();
    // Called directly because no client is left to ask for it. The change is still logged as a
    // host state, but there is nobody to send it to, and that must not be logged as a failed push.
    delegate->setLANAccess(2, "", [](bool) {});
    queue.runPending();
    EXPECT_TRUE(log.contains("net.kova.server: host state -> 0"));
    EXPECT_FALSE(log.contains("push state failed"));
    // The next application learns the state on connecting.
    AppClient app(socketPath);
    connect(app);
    EXPECT_EQ(waitForPush(app, 1)["info"]["lanAccess"], 2);
}

TEST_F(ServerServiceTest, HostingIsRestoredBeforeAnyConnectionAndTheFirstPushCarriesIt) {
    stageConfiguredServer(/*shouldRun=*/true);
    startDaemon();
    // Launched while the delegate was made, before the listener existed.
    ASSERT_EQ(launcher.runs.size(), 1u);
    EXPECT_EQ(delegate->controller().state(), kStarting);
    // Virtual time, so nothing really waits. Until it advances the controller stays in kStarting;
    // after these 2.5 seconds it is in kRunning.
    queue.advanceSeconds(2.5);
    EXPECT_EQ(delegate->controller().state(), kRunning);

    AppClient app(socketPath);
    connect(app);
    const Json first = waitForPush(app, 1);
    EXPECT_EQ(first, (Json{{"state", 2},
                           {"info",
                            {{"state", 2},
                             {"configured", true},
                             {"portForward", "open"},
                             {"port", 1194},
                             {"lanAccess", 2},
                             {"pid", 4242},
                             {"clients", 3}}}}));
    // The changes from starting to running happened before anyone was connected. They are not
    // saved up for the newcomer, who gets one push with the present state.
    EXPECT_EQ(app.pushCount(), 1u);
}

TEST_F(ServerServiceTest, ARestoreThatFailsIsWhatTheFirstConnectionHears) {
    stageConfiguredServer(/*shouldRun=*/true);
    startDaemon();
    // The 1 is the exit status, which comes back in the lastError text below.
    launcher.exit(0, 1);
    // Lets the controller digest the exit before anyone connects; otherwise the first push could
    // still describe a server that is starting.
    queue.runPending();
    AppClient app(socketPath);
    connect(app);
    const Json first = waitForPush(app, 1);
    EXPECT_EQ(first["state"], 3);
    EXPECT_EQ(first["info"]["lastError"], "server exited (1)");
}

// A forked child under another user connects, asks for the version and reads what
// comes back. Its exit status: 0 when the server closed without a byte. System calls
// only after fork.
int outsiderGetsNothing(const std::string& socketPath, uid_t uid) {
    // Address and frame are prepared before the fork because building them may allocate. The
    // process has other threads, and a lock one of them held at the fork, such as the allocator's,
    // would stay locked in the child.
    auto address = ipc::makeSocketAddress(socketPath);
    if (!address) return 90;
    const sockaddr_un addr = address.value();
    const auto frame = ipc::encodeMessage(ipc::Request{1, "getVersion", Json::object()});
    if (!frame) return 91;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: once the user id is no longer root, changing groups would be refused.
        // Raw system calls are used because the C library's wrappers for the ids also try to reach
        // the process's other threads, which do not exist in the child.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, uid) != 0 ||
            ::syscall(SYS_setuid, uid) != 0) {
            ::_exit(70);
        }
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::_exit(71);
        }
        // The result is ignored because the server may already have closed the connection.
        // MSG_NOSIGNAL keeps that from killing the child with SIGPIPE, which would hide the real
        // outcome.
        [[maybe_unused]] auto sent = ::send(s, frame->data(), frame->size(), MSG_NOSIGNAL);
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 20'000) != 1) ::_exit(72);
        char byte;
        // A server that closes with the request still unread makes this end see ECONNRESET instead
        // of a plain end of stream. Both mean that no byte was sent; receiving one gives 73.
        const auto n = ::recv(s, &byte, 1, 0);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 73);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The number tells where it stopped: 90 and 91 come before the fork, 70 to 73 from the child's
    // steps, and 128 plus the signal when the child was killed, for example 139 for SIGSEGV (11).
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(ServerServiceTest, APeerOutsideTheUsersIsRefusedWithoutAPushAndChangesNothing) {
    if (!kova::test::runningAsRoot()) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    // Other users reach the socket; the policy alone turns them away.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    startDaemon("7", ownPolicy(), 0666);
    AppClient app(socketPath);
    connect(app);
    waitForPush(app, 1);

    // Stays at -1 until the child has finished; every result of the function is zero or more. It
    // runs on its own thread because it blocks in waitpid, while this thread has to keep the queue
    // going.
    std::atomic<int> outsider{-1};
    // The forked child still runs the admitted executable, so what sets it apart from the
    // application is its user.
    std::thread child([&] { outsider = outsiderGetsNothing(socketPath, kOutsiderUid); });
    EXPECT_TRUE(serveUntil([&] { return outsider.load() >= 0; }));
    child.join();
    EXPECT_EQ(outsider.load(), 0);

    // The admitted application is still the one told.
    ASSERT_TRUE(call(app, "setLANAccess", Json{{"mode", 0}, {"ownerCN", ""}}));
    EXPECT_EQ(waitForPush(app, 2)["info"]["lanAccess"], 0);
    // The refused peer was never reported to the handler as a closed connection, and the
    // application's connection is still open.
    EXPECT_EQ(handler.closed.load(), 0);
}

// Raw frames on a connection of the test's own, for what a client library would not send.
class RawPeer {
  public:
    // A constructor cannot use the fatal assertions, so failure is kept in connected_ and the
    // tests check it before going on.
    explicit RawPeer(const std::string& socketPath) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = ipc::makeSocketAddress(socketPath);
        connected_ = fd_ >= 0 && address &&
                     ::connect(fd_, reinterpret_cast<const sockaddr*>(&address.value()),
                               sizeof(sockaddr_un)) == 0;
    }
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    // True only when the whole batch was taken. A peer that has closed gives false and not a
    // SIGPIPE.
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Frames read so far; false once the server closed.
    bool read(std::vector<ipc::Message>& into) {
        char chunk[4096];
        // Takes whatever has arrived without blocking, so it can be called from inside
        // serveUntil(). A negative result, normally just nothing to read yet, ends the loop and
        // leaves the peer counted as open.
        for (;;) {
            const auto n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0) return false;
            if (n < 0) break;
            reader_.feed(chunk, static_cast<std::size_t>(n));
        }
        std::string body;
        // A frame that has only partly arrived stays in the reader and is completed by a later
        // call. New messages are appended, so the caller's vector keeps the full history.
        while (reader_.next(body) == ipc::FrameReader::Status::Frame) {
            auto m = ipc::parseMessage(body);
            if (m) into.push_back(std::move(m.value()));
        }
        return true;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    ipc::FrameReader reader_;
};

std::string framed(std::string_view body) {
    return ipc::encodeFrame(body).value_or(std::string());
}

std::string request(std::uint64_t id, const std::string& op, const Json& args) {
    return ipc::encodeMessage(ipc::Request{id, op, args}).value_or(std::string());
}

TEST_F(ServerServiceTest, GarbageAndMalformedArgumentsLeaveTheDaemonServingAndEveryReplyComesOnce) {
    startDaemon();
    AppClient app(socketPath);
    connect(app);
    waitForPush(app, 1);

    // 100 connections of 100 frames each: random bytes, JSON that is no message, and
    // requests whose arguments do not decode. The first bad frame ends a connection.
    std::mt19937 random(26);
    std::size_t frames = 0;
    // All are well framed requests, each with one thing wrong: missing arguments, an unknown pki
    // key, text where a number belongs, an argument too many, or an unknown operation.
    const std::vector<std::string> malformed = {
        request(1, "configureWithServerBinary", Json{{"serverBinary", "/bin/sh"}}),
        request(1, "configureWithServerBinary",
                Json{{"serverBinary", "/x"}, {"config", ""}, {"pki", {{"up", "x"}}}, {"port", 1}}),
        request(1, "setLANAccess", Json{{"mode", "all"}, {"ownerCN", ""}}),
        request(1, "stopServer", Json{{"now", true}}),
        request(1, "rm -rf", Json::object()),
    };
    for (int c = 0; c < 100; ++c) {
        RawPeer peer(socketPath);
        ASSERT_TRUE(peer.connected());
        std::string batch;
        for (int f = 0; f < 100; ++f, ++frames) {
            // Adding the connection number rotates which kind comes first: connection 0 opens with
            // random bytes, 1 with the non-message, 2 with a malformed request. As the first bad
            // frame ends a connection, this is what gives all three kinds their turn.
            switch ((c + f) % 3) {
                case 0: {
                    // Between 1 and 200 bytes. The generator has a fixed seed, so a failing run
                    // can be repeated.
                    std::string junk(random() % 200 + 1, '\0');
                    for (auto& ch : junk) ch = static_cast<char>(random());
                    batch += framed(junk);
                    break;
                }
                case 1:
                    batch += framed(R"({"kind":"request","id":1,"op":"getVersion","args":[]})");
                    break;
                default:
                    batch += malformed[random() % malformed.size()];
            }
        }
        (void)peer.send(batch);
        std::vector<ipc::Message> got;
        ASSERT_TRUE(serveUntil([&] { return !peer.read(got); })) << "connection " << c;
        // Pushes are allowed here, since a connection may get one on being accepted; a reply to
        // any of these frames is not.
        for (const auto& m : got) EXPECT_FALSE(std::holds_alternative<ipc::Reply>(m));
    }
    EXPECT_EQ(frames, 10000u);
    EXPECT_EQ(launcher.runs.size(), 0u);
    // Refusals are logged, but not one line each.
    std::size_t refusals = 0;
    // The comparison adds one for each line that mentions a refusal.
    for (const auto& line : log.lines()) refusals += line.find("refused") != std::string::npos;
    EXPECT_LT(refusals, 100u);

    // Still serving: every request of a fresh peer is answered exactly once, in order.
    RawPeer peer(socketPath);
    ASSERT_TRUE(peer.connected());
    const char* ops[] = {"getVersion", "getHostStatus", "stopServer", "deconfigure", "startServer"};
    std::string batch;
    // Ten rounds of six requests use the ids 100 to 159, and the replies are matched against
    // exactly that sequence.
    std::uint64_t id = 100;
    for (int round = 0; round < 10; ++round) {
        for (const char* op : ops) batch += request(id++, op, Json::object());
        batch += request(id++, "setLANAccess", Json{{"mode", round % 3}, {"ownerCN", "o"}});
    }
    ASSERT_TRUE(peer.send(batch));
    std::vector<ipc::Message> got;
    std::vector<std::uint64_t> replies;
    ASSERT_TRUE(serveUntil([&] {
        EXPECT_TRUE(peer.read(got));
        // Rebuilt from the full history on each round, because read() only appends; without the
        // clear, earlier replies would be counted again.
        replies.clear();
        for (const auto& m : got) {
            if (auto* r = std::get_if<ipc::Reply>(&m)) replies.push_back(r->id);
        }
        return replies.size() >= 60;
    }));
    // Sixty replies are in, but a second answer to some request might still be queued. One more
    // run and read brings it out, and the list would then be longer than expected.
    queue.runPending();
    EXPECT_TRUE(peer.read(got));
    replies.clear();
    for (const auto& m : got) {
        if (auto* r = std::get_if<ipc::Reply>(&m)) replies.push_back(r->id);
    }
    std::vector<std::uint64_t> expected(60);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = 100 + i;
    EXPECT_EQ(replies, expected);
    // The application connected before all this is no longer current: the raw peer is.
    EXPECT_GT(got.size(), replies.size());
}

}  // namespace
}  // namespace kova::daemon

namespace kova::daemon {
namespace {

TEST_F(ServerServiceTest, APeerWithTooMuchWaitingIsClosedAndOthersAreServed) {
    startDaemon();
    // Sent while the queue is busy elsewhere (here: not run): the daemon holds at most a
    // bounded number of them, then drops the connection.
    const auto closedWithoutQueue = [](RawPeer& peer, std::vector<ipc::Message>& got) {
        // Has its own wait loop because serveUntil() would run the queue and so work off the very
        // requests that are meant to pile up.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (peer.read(got)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };
    // Two ways to have too much waiting: one request more than the permitted number, each tiny, or
    // just four that carry a mebibyte of config each.
    const struct {
        const char* name;
        std::size_t count;
        Json args;
        const char* op;
    } floods[] = {
        {"many small", KOVAServerDelegate::kMaxPendingRequests + 1, Json::object(),
         "getHostStatus"},
        {"a few large", 4,
         Json{{"serverBinary", "/usr/sbin/openvpn"},
              {"config", std::string(1024 * 1024, '#')},
              {"pki", Json::object()},
              {"port", 1194}},
         "configureWithServerBinary"},
    };
    for (const auto& f : floods) {
        SCOPED_TRACE(f.name);
        RawPeer peer(socketPath);
        ASSERT_TRUE(peer.connected());
        std::string batch;
        for (std::size_t i = 0; i < f.count; ++i) batch += request(i + 1, f.op, f.args);
        ASSERT_TRUE(peer.send(batch));
        std::vector<ipc::Message> got;
        EXPECT_TRUE(closedWithoutQueue(peer, got));
        // Runs whatever was held for the connection that is already gone. Neither a reply nor the
        // push on accepting is expected, because the queue did not run while the connection was
        // open.
        queue.runPending();
        EXPECT_TRUE(got.empty());
    }
    EXPECT_TRUE(log.contains("request refused: too many requests waiting"));

    // A connection made after both floods gets a normal answer, so the limit costs only the peer
    // that exceeded it.
    AppClient app(socketPath);
    auto status = call(app, "getHostStatus");
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status.value()["state"], 0);
}

}  // namespace
}  // namespace kova::daemon
